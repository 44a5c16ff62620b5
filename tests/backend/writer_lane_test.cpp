// The writer lane on its own: what one `run` does with each outcome of a write under each set of
// rules (reply, counters, last error, the writer's transaction state), the gates in front of it,
// and the bounded wait for the writer.
#include "backend/writer/writer_lane.hpp"

#include "base/errors.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace writer_lane_test {
using namespace http_app;
using namespace std::chrono_literals;

namespace {

using test_support::errorOf;

constexpr std::array<Error, 1> kPrepareReplied{Error::PrepareFailed};
constexpr std::array<Error, 1> kExecReplied{Error::ExecFailed};
// The socket of a write no client waits on.
constexpr int kNoClient = -1;

enum class Outcome { ok, prepare_fails, raises_bad_request, leaves_transaction };

struct Case {
    const char* name;
    WriterOperation operation;
    Outcome outcome;
    int status;                  // 0: the run raises
    std::optional<Error> raised; // when status is 0
    std::uint64_t completed;
    std::uint64_t failed;
    std::optional<std::string> last_kind;
};

class Lane : public ::testing::Test {
  protected:
    void SetUp() override { freshLane(); }

    // A lane on a new database file of its own, whose requests wait at most `wait_limit` for
    // the writer.
    void freshLane(std::chrono::milliseconds wait_limit = WriterLane::kDefaultWaitLimit) {
        lane_.reset();
        facet_sqlite::Database db =
            facet_sqlite::Database::open(dir_.file("w" + std::to_string(++files_) + ".sqlite"));
        applyWriterConnectionPragmas(db, 1000);
        db.exec("CREATE TABLE t(x)");
        lane_ = std::make_unique<WriterLane>(std::move(db), wait_limit);
    }

    static Response write(HeldWriter& writer, Outcome outcome) {
        switch (outcome) {
        case Outcome::ok:
            writer.db().exec("INSERT INTO t VALUES (1)");
            break;
        case Outcome::prepare_fails:
            facet_sqlite::Statement(writer.db(), "SELECT * FROM missing");
            break;
        case Outcome::raises_bad_request:
            writer.db().exec("BEGIN; INSERT INTO t VALUES (2)");
            raise(Error::BadRequest);
        case Outcome::leaves_transaction:
            writer.db().exec("BEGIN; INSERT INTO t VALUES (3)");
            break;
        }
        return jsonResponse(200, "{}");
    }

    test_support::TempDir dir_;
    int files_ = 0;
    std::unique_ptr<WriterLane> lane_;
};

TEST_F(Lane, EachOutcomeIsRepliedCountedAndLeavesTheWriterInAutocommit) {
    const std::vector<Case> cases = {
        {"ok", {.name = "op"}, Outcome::ok, 200, {}, 1, 0, {}},
        {"replied error",
         {.name = "op", .replied_errors = kPrepareReplied},
         Outcome::prepare_fails,
         500,
         {},
         0,
         1,
         "PrepareFailed"},
        {"raised and counted",
         {.name = "op"},
         Outcome::prepare_fails,
         0,
         Error::PrepareFailed,
         0,
         1,
         "PrepareFailed"},
        {"raised uncounted, its transaction rolled back",
         {.name = "op", .count_raised = false},
         Outcome::raises_bad_request,
         0,
         Error::BadRequest,
         0,
         0,
         "ExecFailed"},
        {"left open fails the request",
         {.name = "op"},
         Outcome::leaves_transaction,
         0,
         Error::ExecFailed,
         0,
         1,
         "ExecFailed"},
        {"left open only counted",
         {.name = "op", .fail_when_left_open = false},
         Outcome::leaves_transaction,
         200,
         {},
         1,
         1,
         "ExecFailed"},
    };
    for (const auto& c : cases) {
        freshLane();
        Response reply;
        const auto raised = errorOf([&] {
            reply = lane_->run(c.operation, kNoClient,
                               [&](HeldWriter& writer) { return write(writer, c.outcome); });
        });
        EXPECT_EQ(raised, c.raised) << c.name;
        if (c.status != 0) {
            EXPECT_EQ(reply.status, c.status) << c.name;
        }
        const WriterStatus status = lane_->status();
        EXPECT_EQ(status.completed, c.completed) << c.name;
        EXPECT_EQ(status.failed, c.failed) << c.name;
        EXPECT_EQ(status.last_error_kind, c.last_kind) << c.name;
        if (c.last_kind) {
            EXPECT_EQ(status.last_error_operation, "op") << c.name;
        }
        EXPECT_TRUE(lane_->db().inAutocommit()) << c.name;
        // Only the plain write's row survives; an abandoned transaction is rolled back.
        EXPECT_EQ(test_support::scalar(lane_->db(), "SELECT COUNT(*) FROM t"),
                  c.outcome == Outcome::ok ? 1 : 0)
            << c.name;
    }
}

TEST_F(Lane, GatesRefuseWithoutRunningTheWrite) {
    bool ran = false;
    auto mark = [&](HeldWriter&) {
        ran = true;
        return jsonResponse(200, "{}");
    };
    // A session's query needs a session that exists and owns the writer.
    EXPECT_EQ(errorOf([&] { lane_->run({.name = "q", .session_id = 5}, kNoClient, mark); }),
              Error::NotFound);
    lane_->registerInactiveSession(5);
    EXPECT_EQ(lane_->run({.name = "q", .session_id = 5}, kNoClient, mark).status, 409);
    // Nor does a write whose client left while it waited for the writer; nothing is counted.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    EXPECT_EQ(errorOf([&] { lane_->run({.name = "w"}, fds[0], mark); }),
              Error::ConnectionResetByPeer);
    ::close(fds[0]);
    EXPECT_EQ(lane_->status().failed, 0u);

    ASSERT_EQ(lane_->openSession().body, R"({"ok":true,"session_id":1})");
    EXPECT_EQ(lane_->run({.name = "w"}, kNoClient, mark).status, 503);
    EXPECT_FALSE(ran);

    // Inside the session the write runs on the open transaction, which stays open.
    EXPECT_EQ(lane_
                  ->run({.name = "q", .session_id = 1}, kNoClient,
                        [](HeldWriter& writer) {
                            writer.db().exec("INSERT INTO t VALUES (1)");
                            return jsonResponse(200, "{}");
                        })
                  .status,
              200);
    EXPECT_FALSE(lane_->db().inAutocommit());
    EXPECT_EQ(lane_->closeSession(1, false).status, 200);
    EXPECT_EQ(test_support::scalar(lane_->db(), "SELECT COUNT(*) FROM t"), 0);
    const WriterStatus status = lane_->status();
    EXPECT_EQ(status.completed, 3u); // open, query, close
    EXPECT_EQ(status.failed, 0u);
    EXPECT_FALSE(status.active_session_id);
}

// How a write goes on after its client hangs up: for ever, in one transaction of its own or
// after one it committed while the client was there; or straight to a commit, inside a
// transaction or by a statement in autocommit mode, in too few steps for the watch between steps
// to look at the client (as when the hang-up comes after its last look).
enum class AfterHangUp { endless, endless_after_a_commit, commit, autocommit_statement };

TEST_F(Lane, AWriteWhoseClientHungUpEndsRolledBackRecordedAndLeavesNoWatchBehind) {
    struct HangUpCase {
        const char* name;
        AfterHangUp write;
        Error raised;
        std::int64_t rows_kept;
        const char* message;
        // The write's errors are answered with the error reply rather than raised.
        bool replied = false;
    };
    // Interrupted in its insert, which SQLite answers by ending the transaction itself, and the
    // record still shows why the write ended. A commit after the hang-up is turned into a
    // roll-back (SQLite fails it as a constraint) and recorded as what ended it, the hang-up: the
    // COMMIT, and a statement of five steps in autocommit mode (a delete kept from the row
    // committed before), run too few steps for the watch to look.
    const std::vector<HangUpCase> cases = {
        {"one transaction", AfterHangUp::endless, Error::ExecFailed, 0, "interrupted"},
        {"after a commit", AfterHangUp::endless_after_a_commit, Error::ExecFailed, 1,
         "interrupted"},
        {"a commit", AfterHangUp::commit, Error::ExecFailed, 0, "interrupted"},
        {"autocommit", AfterHangUp::autocommit_statement, Error::ExecFailed, 1, "interrupted"},
        {"a commit answered with the error reply", AfterHangUp::commit, Error::ExecFailed, 0,
         "interrupted", true},
    };
    for (const auto& c : cases) {
        freshLane();
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        const auto endless = [&](HeldWriter& writer) {
            if (c.write == AfterHangUp::endless_after_a_commit ||
                c.write == AfterHangUp::autocommit_statement) {
                writer.db().exec("INSERT INTO t VALUES (0)");
            }
            // The client hangs up once its write is under way.
            if (c.write != AfterHangUp::commit) {
                ::close(fds[1]);
            }
            if (c.write == AfterHangUp::autocommit_statement) {
                writer.db().exec("DELETE FROM t");
                return jsonResponse(200, "{}");
            }
            facet_sqlite::Transaction transaction(writer.db());
            writer.db().exec("INSERT INTO t VALUES (1)");
            if (c.write == AfterHangUp::commit) {
                ::close(fds[1]);
            } else {
                writer.db().exec("INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                                 "SELECT x + 1 FROM c) SELECT x FROM c");
            }
            transaction.commit();
            return jsonResponse(200, "{}");
        };
        if (c.replied) {
            EXPECT_EQ(
                lane_->run({.name = "op", .replied_errors = kExecReplied}, fds[0], endless).status,
                500)
                << c.name;
        } else {
            EXPECT_EQ(errorOf([&] { lane_->run({.name = "op"}, fds[0], endless); }), c.raised)
                << c.name;
        }
        ::close(fds[0]);
        EXPECT_TRUE(lane_->db().inAutocommit()) << c.name;
        EXPECT_EQ(test_support::scalar(lane_->db(), "SELECT COUNT(*) FROM t"), c.rows_kept)
            << c.name;
        const WriterStatus status = lane_->status();
        EXPECT_EQ(status.failed, 1u) << c.name;
        EXPECT_EQ(status.last_error_operation, "op") << c.name;
        EXPECT_EQ(status.last_error_kind, "ExecFailed") << c.name;
        EXPECT_EQ(status.last_error_message, c.message) << c.name;
        // The closed socket would interrupt every later statement if its watch were still there.
        EXPECT_EQ(lane_
                      ->run({.name = "op"}, kNoClient,
                            [](HeldWriter& writer) {
                                writer.db().exec("INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 "
                                                 "UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
                                                 "SELECT x FROM c");
                                return jsonResponse(200, "{}");
                            })
                      .status,
                  200)
            << c.name;
        EXPECT_EQ(test_support::scalar(lane_->db(), "SELECT COUNT(*) FROM t"), c.rows_kept + 100000)
            << c.name;
    }
}

// A session whose client hangs up before its COMMIT runs keeps nothing of itself: the COMMIT
// rolls back instead, the session ends, and the writer is free for the next write. SQLite has
// rolled back by itself, so no rollback is tried, and none is reported or logged as failed. The
// reply, which nobody reads, is the failed COMMIT's; the record says what ended it.
TEST_F(Lane, ASessionCommitWhoseClientHungUpRollsBackInstead) {
    ASSERT_EQ(lane_->openSession().status, 200);
    const std::uint64_t id = lane_->activeSessionId().value();
    ASSERT_EQ(lane_
                  ->run({.name = "sql.session.query", .session_id = id}, kNoClient,
                        [](HeldWriter& writer) {
                            writer.db().exec("INSERT INTO t VALUES (1)");
                            return jsonResponse(200, "{}");
                        })
                  .status,
              200);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    test_support::StderrCapture log;
    const Response closed = lane_->closeSession(id, true, fds[0]);
    ::close(fds[0]);
    EXPECT_EQ(closed.status, 500) << closed.body;
    EXPECT_EQ(closed.body,
              R"({"ok":false,"error":{"kind":"ExecFailed","operation":"COMMIT","sqlite_code":19,)"
              R"("sqlite_extended_code":531,"sqlite_message":"constraint failed"}})");
    EXPECT_EQ(log.take(), "sqlite exec failed: constraint failed\n");
    const WriterStatus status = lane_->status();
    EXPECT_EQ(status.last_error_operation, "COMMIT");
    EXPECT_EQ(status.last_error_message, "interrupted");
    EXPECT_TRUE(lane_->db().inAutocommit());
    EXPECT_EQ(test_support::scalar(lane_->db(), "SELECT COUNT(*) FROM t"), 0);
    EXPECT_FALSE(lane_->activeSessionId());
    EXPECT_EQ(lane_->openSessionCount(), 0u);
    EXPECT_EQ(lane_
                  ->run({.name = "op"}, kNoClient,
                        [](HeldWriter& writer) {
                            writer.db().exec("INSERT INTO t VALUES (2)");
                            return jsonResponse(200, "{}");
                        })
                  .status,
              200);
    EXPECT_EQ(test_support::scalar(lane_->db(), "SELECT COUNT(*) FROM t"), 1);
}

// A write that holds the writer until the test lets it go, on a thread of its own.
class HeldWrite {
  public:
    // Holds the writer in a session's query when `session_id` is given, else in a plain write.
    explicit HeldWrite(WriterLane& lane, std::optional<std::uint64_t> session_id = std::nullopt)
        : thread_([this, &lane, session_id] {
              lane.run({.name = "hold", .session_id = session_id}, -1, [this](HeldWriter&) {
                  held_.set_value();
                  release_.get_future().wait();
                  return jsonResponse(200, "{}");
              });
          }) {
        held_.get_future().wait();
    }
    ~HeldWrite() { release(); }
    HeldWrite(const HeldWrite&) = delete;
    HeldWrite& operator=(const HeldWrite&) = delete;

    void release() {
        if (thread_.joinable()) {
            release_.set_value();
            thread_.join();
        }
    }

  private:
    std::promise<void> held_;
    std::promise<void> release_;
    std::thread thread_;
};

// The outcome of `request`, run on a thread of its own while `hold` holds the writer. One still
// waiting after `within` fails the test, and `hold` lets the writer go so that it ends.
template <typename Request>
auto whileHeld(HeldWrite& hold, Request request, std::chrono::milliseconds within,
               std::string_view what) {
    auto outcome = std::async(std::launch::async, request);
    if (outcome.wait_for(within) != std::future_status::ready) {
        ADD_FAILURE() << what << ": still waiting for the writer";
        hold.release();
    }
    return outcome.get();
}

constexpr std::string_view kOverloaded = R"({"error":"server overloaded"})";

TEST_F(Lane, NoRequestWaitsForTheWriterPastTheLimitAndNothingOfItRuns) {
    constexpr auto kLimit = 200ms;
    freshLane(kLimit);
    bool ran = false;
    auto mark = [&](HeldWriter&) {
        ran = true;
        return jsonResponse(200, "{}");
    };
    // Each request that needs the writer, tried while another write holds it.
    struct WaitCase {
        const char* name;
        std::function<Response()> request;
    };
    const std::vector<WaitCase> cases = {
        {"write", [&] { return lane_->run({.name = "w"}, kNoClient, mark); }},
        {"session open", [&] { return lane_->openSession(); }},
    };
    {
        HeldWrite hold(*lane_);
        for (const auto& c : cases) {
            const auto start = std::chrono::steady_clock::now();
            const Response reply = whileHeld(hold, c.request, 10s, c.name);
            EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit) << c.name;
            EXPECT_EQ(reply.status, 503) << c.name;
            EXPECT_EQ(reply.body, kOverloaded) << c.name;
        }
    }
    EXPECT_FALSE(ran);
    EXPECT_FALSE(lane_->activeSessionId());
    EXPECT_EQ(lane_->status().completed, 1u); // the holding write alone

    // A session's close that cannot have the writer leaves the session open and usable.
    ASSERT_EQ(lane_->openSession().body, R"({"ok":true,"session_id":1})");
    {
        HeldWrite hold(*lane_, 1);
        for (const bool commit : {true, false}) {
            const Response reply = whileHeld(
                hold, [&] { return lane_->closeSession(1, commit); }, 10s, "close");
            EXPECT_EQ(reply.status, 503) << commit;
            EXPECT_EQ(reply.body, kOverloaded) << commit;
        }
        const Response query = whileHeld(
            hold, [&] { return lane_->run({.name = "q", .session_id = 1}, kNoClient, mark); }, 10s,
            "session query");
        EXPECT_EQ(query.body, kOverloaded);
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(lane_->activeSessionId(), 1u);
    EXPECT_EQ(lane_->openSessionCount(), 1u);
    EXPECT_EQ(lane_->closeSession(1, true).status, 200);
    EXPECT_EQ(lane_->status().failed, 0u);
}

TEST_F(Lane, AWaiterWhoseClientHangsUpStopsWaitingAndTheStatusNeverWaits) {
    // Far longer than the test waits for anything: only the hang-up can end these waits.
    freshLane(std::chrono::minutes(10));
    bool ran = false;
    auto mark = [&](HeldWriter&) {
        ran = true;
        return jsonResponse(200, "{}");
    };
    struct HangUpCase {
        const char* name;
        std::function<Response(int client_fd)> request;
    };
    const std::vector<HangUpCase> cases = {
        {"write", [&](int fd) { return lane_->run({.name = "w"}, fd, mark); }},
        {"session open", [&](int fd) { return lane_->openSession(fd); }},
    };
    HeldWrite hold(*lane_);
    // Read while the write holds the writer, which it does until released below.
    EXPECT_EQ(whileHeld(
                  hold, [&] { return lane_->status(); }, 10s, "status")
                  .completed,
              0u);

    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        auto waiting =
            std::async(std::launch::async, [&] { return errorOf([&] { c.request(fds[0]); }); });
        // Still waiting while its client is there.
        EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << c.name;
        ::close(fds[1]);
        const bool stopped = waiting.wait_for(10s) == std::future_status::ready;
        EXPECT_TRUE(stopped) << c.name << ": still waiting after its client hung up";
        if (!stopped) {
            // Let it through, so that the test ends.
            hold.release();
        }
        EXPECT_EQ(waiting.get(), Error::ConnectionResetByPeer) << c.name;
        ::close(fds[0]);
    }
    hold.release();
    EXPECT_FALSE(ran);
    EXPECT_FALSE(lane_->activeSessionId());
    const WriterStatus after = lane_->status();
    EXPECT_EQ(after.completed, 1u);
    EXPECT_EQ(after.failed, 0u);
}

// A connection opened on the path while another file stood there reads that file's pages through
// the writer's log, even when the writer's file is back at the path by the time anyone looks: it
// is judged by the file it opened, and the first sight of the move is reported once.
TEST(DatabaseFileWatchTest, AConnectionOpenedOnAnotherFileAtThePathIsRefused) {
    test_support::TempDir dir;
    const std::string path = dir.file("w.sqlite");
    facet_sqlite::Database writer = facet_sqlite::Database::open(path);
    applyWriterConnectionPragmas(writer, 1000);
    writer.exec("CREATE TABLE t(x)");
    int seen = 0;
    DatabaseFileWatch watch(writer, [&] { ++seen; });
    watch.checkOpened(facet_sqlite::Database::openReadOnly(path));

    facet_sqlite::Database::open(dir.file("other.sqlite")).exec("CREATE TABLE o(x)");
    ASSERT_EQ(::link(path.c_str(), dir.file("kept.sqlite").c_str()), 0);
    std::filesystem::rename(dir.file("other.sqlite"), path);
    const facet_sqlite::Database other = facet_sqlite::Database::openReadOnly(path);
    std::filesystem::rename(dir.file("kept.sqlite"), path);
    watch.check();
    EXPECT_EQ(seen, 0);

    EXPECT_EQ(errorOf([&] { watch.checkOpened(other); }), Error::OpenFailed);
    EXPECT_TRUE(watch.moved());
    EXPECT_EQ(errorOf([&] { watch.check(); }), Error::OpenFailed);
    EXPECT_EQ(errorOf([&] { watch.checkNowAndThen(); }), Error::OpenFailed);
    EXPECT_EQ(errorOf([&] { watch.checkOpened(facet_sqlite::Database::openReadOnly(path)); }),
              Error::OpenFailed);
    EXPECT_EQ(seen, 1);
}

} // namespace
} // namespace writer_lane_test
