/*
 * Checks the SQLite message queue through its public calls and then through the rows those calls
 * leave behind. Most tests build a fresh schema database, put a QueueStore on it, send, read, and
 * compare the returned batch with a direct SQL count, so a wrong answer and a wrong row are caught
 * apart. The state they share is the row's read_ct and vt_until_unix: a read raises the first and
 * sets the second, and the message stays hidden until that second is reached. The last test uses a
 * file and two forked processes, and there the parent closes its connection before forking and
 * checks the children's output after both have ended.
 */
#include "base/errors.hpp"
#include "base/logging.hpp"
#include "store/facet_sqlite.hpp"
#include "store/queue_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace queue_sqlite_test {
using facet_sqlite::Database;
using facet_sqlite::Statement;
using queue_sqlite::Message;
using queue_sqlite::QueueStore;

namespace {

using test_support::errorOf;
using test_support::scalar;
using test_support::schemaDb;

// The ids keep the order of the batch, so comparing them with an ordered vector checks delivery
// order as well as membership.
std::vector<std::int64_t> idsOf(const std::vector<Message>& messages) {
    std::vector<std::int64_t> ids;
    for (const auto& m : messages) {
        ids.push_back(m.msg_id);
    }
    return ids;
}

// Payload for sendJson, which takes its JSON from writeJson. Both members are written in a fixed
// order, path then priority, so a test can compare the stored text as a whole.
struct ProfileJob {
    std::string path;
    // An empty priority is written as null and not left out, which keeps "no priority" apart from
    // a priority of 0.
    std::optional<std::int64_t> priority;
    void writeJson(json_writer::Writer& w) const {
        w.beginObject();
        w.key("path");
        w.string(path);
        w.key("priority");
        if (priority) {
            w.integer(*priority);
        } else {
            w.null();
        }
        w.endObject();
    }
};

} // namespace

// Five messages go in and three reads take them out: limit 3 gives m0 to m2, limit 10 gives the
// remaining two, and the last read gives nothing because all five are hidden for 60 seconds.
TEST(QueueSqlite, ReadDeliversOldestVisibleMessagesOncePerWindow) {
    Database db = schemaDb();
    QueueStore queue(db);
    std::vector<std::int64_t> sent;
    for (int i = 0; i < 5; ++i) {
        sent.push_back(queue.sendText("jobs", "m" + std::to_string(i)));
    }
    // The second read asks for more messages than "jobs" has left, so a read that ignored the
    // queue name would pick this one up.
    queue.sendText("other", "not mine");
    // The range comparisons below take the order of sending as the expected order of delivery,
    // which holds only if ids do not go down.
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));

    // The clock is taken on both sides of the read because a second may pass in between. With
    // before = 1000 and after = 1001 a deadline of 1060 or 1061 is right, and anything else is
    // not.
    const std::int64_t before = queue_sqlite::unixTimestamp();
    const auto first = queue.read("jobs", 60, 3);
    const std::int64_t after = queue_sqlite::unixTimestamp();
    // Fatal on purpose: the checks that follow index into the batch, and the SQL below
    // dereferences first[0].
    ASSERT_EQ(idsOf(first), std::vector<std::int64_t>(sent.begin(), sent.begin() + 3));
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].read_ct, 1);
        EXPECT_EQ(first[i].message, "m" + std::to_string(i));
        ASSERT_TRUE(first[i].vt_until_unix.has_value());
        EXPECT_GE(*first[i].vt_until_unix, before + 60);
        EXPECT_LE(*first[i].vt_until_unix, after + 60);
        // The sends ran before the clock was sampled, so up to five seconds of delay are allowed
        // for them.
        EXPECT_GE(first[i].enqueued_at_unix, before - 5);
    }
    // The rows carry what the messages say.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM queue_messages WHERE queue_name = 'jobs' AND "
                         "read_ct = 1 AND vt_until_unix = " +
                             std::to_string(*first[0].vt_until_unix)),
              3);

    const auto second = queue.read("jobs", 60, 10);
    EXPECT_EQ(idsOf(second), std::vector<std::int64_t>(sent.begin() + 3, sent.end()));
    EXPECT_TRUE(queue.read("jobs", 60, 10).empty());
    // A read must leave the connection outside any transaction, also when it found nothing.
    EXPECT_TRUE(db.inAutocommit());
}

// Follows one message through three deliveries. The first window ends by the real clock, the later
// deadlines are moved by SQL so that the test does not have to wait for them.
TEST(QueueSqlite, ExpiredMessageIsDeliveredAgainWithHigherReadCount) {
    Database db = schemaDb();
    QueueStore queue(db);
    EXPECT_FALSE(queue.hasVisible("jobs"));
    const std::int64_t id = queue.sendText("jobs", "payload");
    EXPECT_TRUE(queue.hasVisible("jobs"));
    EXPECT_FALSE(queue.hasVisible("other"));

    // One second is the shortest window that hides a message, so the polling loop below ends soon.
    const auto first = queue.read("jobs", 1, 1);
    ASSERT_EQ(first.size(), 1u);
    // Wait for the real deadline: the message must come back by itself.
    while (queue_sqlite::unixTimestamp() < *first[0].vt_until_unix) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(queue.hasVisible("jobs"));
    // The hour-long window cannot run out during the rest of the test. The limit of 5 would also
    // show a second copy of the message if there were one.
    const auto again = queue.read("jobs", 3600, 5);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].msg_id, id);
    EXPECT_EQ(again[0].read_ct, 2);
    EXPECT_EQ(again[0].message, "payload");
    // Hidden for the new window.
    EXPECT_FALSE(queue.hasVisible("jobs"));
    EXPECT_TRUE(queue.read("jobs", 3600, 5).empty());

    // A deadline in the current second counts as passed; one in the future does not.
    db.exec("UPDATE queue_messages SET vt_until_unix = unixepoch() + 100");
    EXPECT_FALSE(queue.hasVisible("jobs"));
    EXPECT_TRUE(queue.read("jobs", 3600, 5).empty());
    // The comparison is with whole seconds, and time only moves on from here, so the message stays
    // visible however slowly the next lines run.
    db.exec("UPDATE queue_messages SET vt_until_unix = unixepoch()");
    EXPECT_TRUE(queue.hasVisible("jobs"));
    const auto third = queue.read("jobs", 3600, 5);
    ASSERT_EQ(third.size(), 1u);
    // Three deliveries give a count of 3: the reads in between that came back empty must not have
    // raised it.
    EXPECT_EQ(third[0].read_ct, 3);
}

// A window of zero or less ends no later than it starts, so the same message can be read twice in
// a row, and each delivery still counts in read_ct.
TEST(QueueSqlite, TimeoutBelowOneDeliversWithoutHiding) {
    // A new database for each timeout starts read_ct from zero again, so the expected count of 2
    // holds in both rounds.
    for (const std::int64_t timeout : {std::int64_t{0}, std::int64_t{-30}}) {
        Database db = schemaDb();
        QueueStore queue(db);
        queue.sendText("jobs", "x");
        const auto first = queue.read("jobs", timeout, 1);
        ASSERT_EQ(first.size(), 1u);
        const auto second = queue.read("jobs", timeout, 1);
        ASSERT_EQ(second.size(), 1u) << timeout;
        EXPECT_EQ(second[0].read_ct, 2);
        EXPECT_LE(*second[0].vt_until_unix, queue_sqlite::unixTimestamp());
    }
}

TEST(QueueSqlite, HugeTimeoutSaturatesInsteadOfWrapping) {
    // now + INT64_MAX would overflow into the past and make the message visible at once.
    Database db = schemaDb();
    QueueStore queue(db);
    queue.sendText("jobs", "x");
    const auto first = queue.read("jobs", std::numeric_limits<std::int64_t>::max(), 1);
    ASSERT_EQ(first.size(), 1u);
    // The sum is held at the largest value exactly, a deadline no clock reaches, and the read
    // below therefore finds nothing.
    EXPECT_EQ(*first[0].vt_until_unix, std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(queue.read("jobs", 60, 1).empty());
}

// Sending, archiving and deleting add the queue's name to queue_registry; asking for messages must
// not, or a mistyped name in a reader would create a queue.
TEST(QueueSqlite, ReadNeverRegistersAQueue) {
    Database db = schemaDb();
    QueueStore queue(db);
    EXPECT_TRUE(queue.read("nobody", 30, 10).empty());
    EXPECT_TRUE(queue.read("nobody", 30, 0).empty());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM queue_registry"), 0);
    EXPECT_TRUE(db.inAutocommit());
}

// SQLite does not nest BEGIN, so a read called while the caller has a transaction open reports
// ExecFailed. The caller's transaction is not the read's to end, and it must still be open
// afterwards.
TEST(QueueSqlite, ReadInsideAnOpenTransactionFailsAndLeavesItOpen) {
    Database db = schemaDb();
    QueueStore queue(db);
    queue.sendText("jobs", "x");
    db.exec("BEGIN");
    EXPECT_EQ(errorOf([&] { queue.read("jobs", 30, 1); }), Error::ExecFailed);
    EXPECT_FALSE(db.inAutocommit());
    // A zero limit does not touch the database at all.
    EXPECT_TRUE(queue.read("jobs", 30, 0).empty());
    // Ends the transaction begun above, which the failed read left in place.
    db.exec("ROLLBACK");
}

TEST(QueueSqlite, FailedLeaseRollsTheReadBack) {
    Database db = schemaDb();
    QueueStore queue(db);
    queue.sendText("jobs", "a");
    queue.sendText("jobs", "b");
    // The trigger fires when read_ct is about to change, which is the moment a message is leased.
    // ABORT undoes that statement but keeps the transaction open, so the read itself has to roll
    // back.
    db.exec("CREATE TRIGGER refuse_lease BEFORE UPDATE OF read_ct ON queue_messages "
            "BEGIN SELECT RAISE(ABORT, 'no lease'); END");
    EXPECT_EQ(errorOf([&] { queue.read("jobs", 30, 5); }), Error::StepFailed);
    EXPECT_TRUE(db.inAutocommit());
    // Both rows must look as they did after sending: no delivery counted and no deadline set.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM queue_messages WHERE read_ct = 0 AND "
                         "vt_until_unix IS NULL"),
              2);
    db.exec("DROP TRIGGER refuse_lease");
    // With the trigger gone both messages come at once, which shows that the failed read hid
    // neither of them.
    EXPECT_EQ(queue.read("jobs", 30, 5).size(), 2u);
}

// A lease that ends the transaction itself leaves nothing to roll back: no ROLLBACK is tried (it
// could only fail and warn), and the caller still gets the lease's error with the queue as it was.
TEST(QueueSqlite, ALeaseEndedBySqliteIsNotRolledBackAgain) {
    Database db = schemaDb();
    QueueStore queue(db);
    queue.sendText("jobs", "a");
    // Unlike ABORT in the test above, RAISE(ROLLBACK) ends the whole transaction inside SQLite, so
    // the connection is back in autocommit before the read sees the error.
    db.exec("CREATE TRIGGER drop_lease BEFORE UPDATE OF read_ct ON queue_messages "
            "BEGIN SELECT RAISE(ROLLBACK, 'no lease'); END");
    // Without colour the captured log is plain text, whatever terminal the test runs in.
    logging::setColourForTesting(false);
    testing::internal::CaptureStderr();
    const auto error = errorOf([&] { queue.read("jobs", 30, 5); });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, Error::StepFailed);
    EXPECT_EQ(log.find("rollback"), std::string::npos) << log;
    EXPECT_TRUE(db.inAutocommit());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM queue_messages WHERE read_ct = 0 AND "
                         "vt_until_unix IS NULL"),
              1);
}

// Walks three messages through archive and delete. A call answers true only when it marks a row
// for the first time, so a repeated or misdirected call is told apart from a successful one.
TEST(QueueSqlite, ArchiveAndDeleteMarkMessagesOnce) {
    Database db = schemaDb();
    QueueStore queue(db);
    const std::int64_t a = queue.sendText("jobs", "a");
    const std::int64_t b = queue.sendText("jobs", "b");
    const std::int64_t c = queue.sendText("jobs", "c");
    ASSERT_EQ(queue.read("jobs", 3600, 1).size(), 1u); // a is in flight

    // One call with its expected answer. The call is kept as a function so that it runs in the
    // loop, not while the table is being built.
    struct Step {
        const char* what;
        std::function<bool()> call;
        bool expected;
    };
    // The order matters, because the steps share the same rows: a can be deleted after it was
    // archived, but b cannot be archived once it was deleted. The step on c names the wrong queue
    // and must leave c live for the read below.
    const Step steps[] = {
        {"archive in-flight a", [&] { return queue.archive("jobs", a); }, true},
        {"archive a again", [&] { return queue.archive("jobs", a); }, false},
        {"delete archived a", [&] { return queue.deleteMessage("jobs", a); }, true},
        {"delete a again", [&] { return queue.deleteMessage("jobs", a); }, false},
        {"delete b", [&] { return queue.deleteMessage("jobs", b); }, true},
        {"archive deleted b", [&] { return queue.archive("jobs", b); }, false},
        {"archive c in another queue", [&] { return queue.archive("elsewhere", c); }, false},
        {"archive unknown id", [&] { return queue.archive("jobs", 999); }, false},
        {"delete unknown id", [&] { return queue.deleteMessage("jobs", 999); }, false},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(s.call(), s.expected) << s.what;
    }
    // Row a went through both calls, so it carries both marks with their times. Its deadline from
    // the first read is cleared, although it was in flight when archived.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM queue_messages WHERE msg_id = " + std::to_string(a) +
                             " AND archived = 1 AND deleted = 1 AND vt_until_unix IS NULL AND "
                             "archived_at_unix IS NOT NULL AND deleted_at_unix IS NOT NULL"),
              1);
    // Archive and delete register the queue they name, even on a miss.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM queue_registry WHERE queue_name = 'elsewhere'"), 1);
    // Only c is still live; the marked rows stay in the table.
    EXPECT_EQ(idsOf(queue.read("jobs", 3600, 10)), std::vector<std::int64_t>{c});
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM queue_messages"), 3);
}

TEST(QueueSqlite, SendJsonWritesAbsentMembersAsNull) {
    Database db = schemaDb();
    QueueStore queue(db);
    // The quotes in the path must come out escaped, and the missing priority as null. The second
    // message has neither peculiarity and serves as the plain case.
    queue.sendJson("profile", ProfileJob{"docs/a \"b\".txt", std::nullopt});
    queue.sendJson("profile", ProfileJob{"c.txt", 7});
    const auto got = queue.read("profile", 30, 5);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].message, R"({"path":"docs/a \"b\".txt","priority":null})");
    EXPECT_EQ(got[1].message, R"({"path":"c.txt","priority":7})");
}

// A send joins the transaction its caller has open and does not commit by itself. The rollback
// must take back both the message and the registration of the queue.
TEST(QueueSqlite, SendInsideCallerTransactionIsUndoneByItsRollback) {
    Database db = schemaDb();
    QueueStore queue(db);
    db.exec("BEGIN");
    queue.sendText("jobs", "x");
    db.exec("ROLLBACK");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM queue_messages"), 0);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM queue_registry"), 0);
}

TEST(QueueSqlite, ReadStaysOnTheActiveIndexWithArchivedHistory) {
    Database db = schemaDb();
    QueueStore queue(db);
    queue.sendText("jobs", "seed");
    // Adds 5000 archived rows beside the one live message. They are inserted directly, already
    // archived, and with a read count, as a long-used queue would hold them.
    db.exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5000) "
            "INSERT INTO queue_messages(queue_name, read_ct, enqueued_at_unix, archived, message) "
            "SELECT 'jobs', 1, 0, 1, 'old' FROM n");

    // The select and the batch lease; neither may walk the archived history, nor the whole
    // backlog: the select reads live messages in msg_id order (never sorted), the lease finds
    // its messages by msg_id.
    const std::string index =
        "idx_queue_messages_visible (queue_name=? AND archived=? AND deleted=?";
    // The expected text includes the closing parenthesis for the two selects, so they are bound to
    // the three equality columns. The lease adds msg_id as a fourth. Its SQL is a prefix ending in
    // an open list, which the test completes with "1,2,3)".
    const test_support::IndexedPlan plans[] = {
        {std::string(queue_sqlite::sql::kSelectVisibleSql), "queue_messages", index + ")"},
        {std::string(queue_sqlite::sql::kAnyVisibleSql), "queue_messages", index + ")"},
        {std::string(queue_sqlite::sql::kLeasePrefixSql) + "1,2,3)", "queue_messages",
         index + " AND msg_id=?)"},
    };
    test_support::expectIndexedPlans(db, plans);
    EXPECT_EQ(queue.read("jobs", 30, 10).size(), 1u);
}

// Two processes, each with its own connection to one file, drain one queue at the same time.
// Every message must reach exactly one of them, once.
TEST(QueueSqlite, TwoProcessesNeverShareAMessageInOneWindow) {
    test_support::TempDir dir;
    const std::string path = dir.file("queue.sqlite");
    // With batches of five this makes 48 non-empty reads between the two processes, enough for
    // them to meet at the lock many times.
    constexpr int kMessages = 240;
    {
        Database db = Database::open(path);
        db.applyStandaloneSchema();
        QueueStore queue(db);
        // One transaction around all the sends avoids 240 separate commits to the file.
        db.exec("BEGIN");
        for (int i = 0; i < kMessages; ++i) {
            queue.sendText("shared", std::to_string(i));
        }
        db.exec("COMMIT");
    } // closed before fork: a child must not inherit a live SQLite connection

    // The pipe serves as a starting gate. Nothing is ever written to it: a reader blocks until
    // every write end is closed and then sees end of file.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int reader = 0; reader < 2; ++reader) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The exit status tells the parent what went wrong: 0 is success, 2 an exception and 3
            // a failed write of the result file.
            int status = 0;
            try {
                ::close(start[1]);
                // The child closed its own copy of the write end first. If it kept that copy open,
                // end of file would never come and it would wait for itself.
                char go = 0;
                // Both readers start together once the parent closes the pipe.
                (void)!::read(start[0], &go, 1);
                Database db = Database::open(path);
                // While the other process holds the lock, SQLite keeps trying for up to 30 seconds
                // before it reports the database as busy.
                sqlite3_busy_timeout(db.handle(), 30000);
                // Only the locking matters here, not durability.
                db.exec("PRAGMA synchronous = OFF");
                QueueStore queue(db);
                std::ofstream out(dir.file("reader" + std::to_string(reader) + ".txt"));
                for (;;) {
                    // An empty batch means the queue is drained: leases last an hour, so no
                    // message can come back while the test runs.
                    const auto batch = queue.read("shared", 3600, 5);
                    if (batch.empty()) {
                        break;
                    }
                    for (const auto& m : batch) {
                        out << m.msg_id << ' ' << m.read_ct << '\n';
                    }
                }
                // Flushing before the check brings a write error to light in time for the exit
                // status.
                out.flush();
                status = out.good() ? 0 : 3;
            } catch (...) {
                status = 2;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    // Both children must have ended normally before their files are read, or the counts below
    // could be taken from half-written output.
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }

    // A multiset keeps duplicates. 240 entries here together with 240 distinct ids in the set
    // below mean that no message was lost and none was delivered twice.
    std::multiset<std::int64_t> delivered;
    for (int reader = 0; reader < 2; ++reader) {
        std::ifstream in(dir.file("reader" + std::to_string(reader) + ".txt"));
        std::int64_t id = 0;
        std::int64_t read_ct = 0;
        while (in >> id >> read_ct) {
            EXPECT_EQ(read_ct, 1) << "message " << id;
            delivered.insert(id);
        }
    }
    EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kMessages));
    EXPECT_EQ(std::set<std::int64_t>(delivered.begin(), delivered.end()).size(),
              static_cast<std::size_t>(kMessages));

    Database db = Database::open(path);
    // The table must agree with the files: every message leased exactly once, also as seen by a
    // new connection.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM queue_messages WHERE read_ct = 1"), kMessages);
}
} // namespace queue_sqlite_test
