// Crash recovery of the backend: killed with SIGKILL while clients write, restarted on the same
// file, it must hold every write it acknowledged and nothing of a session it never committed. And
// its database file deleted, renamed away or replaced under it: no write acknowledged after that,
// and nothing of the old file carried into the one a restart finds at the path.
#include "store/facet_sqlite.hpp"
#include "support/backend_process.hpp"
#include "support/test_support.hpp"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace backend_crash_test {
namespace {

using backend_process::Backend;
using backend_process::HttpClient;
using backend_process::HttpReply;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::set<std::string> storedSourceRefs(const std::string& db_path) {
    auto db = facet_sqlite::Database::openReadOnly(db_path);
    facet_sqlite::Statement stmt(db, "SELECT source_ref FROM agent_facts");
    std::set<std::string> out;
    while (stmt.step()) {
        out.insert(stmt.columnText(0));
    }
    return out;
}

TEST(BackendCrash, AcknowledgedWritesSurviveSigkill) {
    test_support::TempDir dir;
    Backend backend(dir.file("q.sqlite"), dir.file("stderr.txt"));
    std::mutex mutex;
    std::set<std::string> acknowledged;

    for (int round = 0; round < 2; ++round) {
        {
            HttpClient setup(backend.port());
            ASSERT_EQ(setup
                          .post("/api/loomcore/sql",
                                R"J({"sql":"CREATE TABLE IF NOT EXISTS uncommitted(x)"})J")
                          .status,
                      200);
        }
        std::atomic<bool> stop{false};
        auto writer = [&](int id) {
            HttpClient client(backend.port(), 2000ms);
            for (int i = 0; !stop; ++i) {
                const std::string ref =
                    std::to_string(round) + "-" + std::to_string(id) + "-" + std::to_string(i);
                const HttpReply r = client.post(
                    "/api/loomcore/facts/write",
                    json({{"schema_id", "s"}, {"content", "fact " + ref}, {"source_ref", ref}})
                        .dump());
                if (r.status == 200) {
                    std::lock_guard lock(mutex);
                    acknowledged.insert(ref);
                } else if (r.status < 0) {
                    return; // the backend is gone
                }
            }
        };
        std::vector<std::thread> threads;
        for (int w = 0; w < 3; ++w) {
            threads.emplace_back(writer, w);
        }
        std::this_thread::sleep_for(600ms);
        // In the second round a session with work in it is open when the process dies.
        if (round == 1) {
            HttpClient client(backend.port());
            const HttpReply open = client.post("/api/loomcore/sql/session/open", "");
            if (open.status == 200) {
                const auto id = json::parse(open.body)["session_id"];
                EXPECT_EQ(client
                              .post("/api/loomcore/sql/session/query",
                                    json({{"session_id", id},
                                          {"sql", "INSERT INTO uncommitted VALUES (1)"}})
                                        .dump())
                              .status,
                          200);
            }
        }
        backend.kill();
        stop = true;
        for (auto& t : threads) {
            t.join();
        }
        backend.start();

        const auto stored = storedSourceRefs(backend.dbPath());
        EXPECT_GT(acknowledged.size(), 0u);
        for (const auto& ref : acknowledged) {
            EXPECT_TRUE(stored.count(ref)) << "acknowledged fact lost: " << ref;
        }
        HttpClient client(backend.port());
        EXPECT_EQ(
            client.post("/api/loomcore/sql", R"J({"sql":"PRAGMA integrity_check"})J").body,
            R"J({"ok":true,"columns":["integrity_check"],"rows":[["ok"]],"changes":0,"last_insert_rowid":0})J");
        EXPECT_EQ(
            client.post("/api/loomcore/sql", R"J({"sql":"SELECT COUNT(*) FROM uncommitted"})J")
                .body,
            R"J({"ok":true,"columns":["COUNT(*)"],"rows":[[0]],"changes":0,"last_insert_rowid":0})J");
        // Document numbers stay unique across the crash.
        EXPECT_EQ(
            client
                .post("/api/loomcore/sql",
                      R"J({"sql":"SELECT COUNT(*) = COUNT(DISTINCT doc_id) FROM agent_facts"})J")
                .body,
            R"J({"ok":true,"columns":["COUNT(*) = COUNT(DISTINCT doc_id)"],"rows":[[1]],"changes":0,"last_insert_rowid":0})J");
    }
}

// The database file swapped under a running backend. The backend keeps the file it opened, but
// anything that opens the path meets another file (or none), and the write-ahead log and its index
// go by the path: left holding the old file's pages, they would be applied to whatever a later
// start finds there.
enum class Swap { remove, replace_with_copy, replace_with_other, rename_away };
// Which request meets the swap first: a write checks the path each time, a read only now and then.
enum class SeenBy { write, read };

struct SwapCase {
    const char* name;
    Swap swap;
    SeenBy seen_by;
};

constexpr SwapCase kSwapCases[] = {
    {"deleted", Swap::remove, SeenBy::write},
    {"replaced by a copy made before the writes", Swap::replace_with_copy, SeenBy::read},
    {"replaced by another database", Swap::replace_with_other, SeenBy::write},
    {"renamed away", Swap::rename_away, SeenBy::write},
};

constexpr std::string_view kOpenFailed = R"({"error":"OpenFailed"})";
constexpr std::string_view kCountFacts =
    R"J({"sql":"SELECT COUNT(*) FROM agent_facts WHERE source_ref LIKE 'before-%'"})J";

constexpr std::string_view kSessionInsert =
    R"J({"session_id":1,"sql":"INSERT INTO workspaces(id, workspace_id) VALUES ('s', 's')"})J";

std::string factWrite(const std::string& ref) {
    return json({{"schema_id", "s"}, {"content", "fact " + ref}, {"source_ref", ref}}).dump();
}

std::string countReply(int count) {
    return R"J({"ok":true,"columns":["COUNT(*)"],"rows":[[)J" + std::to_string(count) +
           R"J(]],"changes":0,"last_insert_rowid":0})J";
}

std::string integrity(const std::string& path) {
    auto db = facet_sqlite::Database::open(path);
    return test_support::text(db, "PRAGMA integrity_check");
}

// SIGTERM, as a service manager stops the backend, and its end awaited.
void terminate(test_support::BackendProcess& backend) {
    ASSERT_EQ(::kill(backend.pid(), SIGTERM), 0);
    for (int i = 0; i < 2000 && !test_support::processEnded(backend.pid()); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(test_support::processEnded(backend.pid()));
    backend.kill();
}

TEST(BackendFileSwap, NoWriteAcknowledgedAfterTheFileIsGoneAndTheFileAtThePathStaysAsPut) {
    for (const SwapCase& c : kSwapCases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const std::string db = dir.file("x.db");
        const std::string put = dir.file("put.db");
        backend_process::installSchema(db);
        if (c.swap == Swap::replace_with_copy) {
            std::filesystem::copy_file(db, put);
        } else if (c.swap == Swap::replace_with_other) {
            // The same schema, so that the old file's pages land where they break it.
            backend_process::installSchema(put);
            auto other = facet_sqlite::Database::open(put);
            other.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)");
        }
        const std::string put_bytes = test_support::readFile(put);

        test_support::BackendProcess backend({.binary = QUELLFIN_BACKEND_BIN,
                                              .db_path = db,
                                              .log_path = dir.file("stderr.txt"),
                                              .args = {},
                                              .env = backend_process::childEnvironment(),
                                              .cwd = dir.path().string()});
        ASSERT_EQ(backend.start(), std::nullopt);
        HttpClient client(backend.port());
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(
                client.post("/api/loomcore/facts/write", factWrite("before-" + std::to_string(i)))
                    .status,
                200);
        }
        ASSERT_EQ(client.post("/api/loomcore/sql", kCountFacts).body, countReply(3));
        // A session with work in it, which can be committed nowhere once the file has gone.
        ASSERT_EQ(client.post("/api/loomcore/sql/session/open", "").body,
                  R"({"ok":true,"session_id":1})");
        ASSERT_EQ(client.post("/api/loomcore/sql/session/query", kSessionInsert).status, 200);

        switch (c.swap) {
        case Swap::remove:
            std::filesystem::remove(db);
            break;
        case Swap::replace_with_copy:
        case Swap::replace_with_other:
            std::filesystem::rename(put, db);
            break;
        case Swap::rename_away:
            std::filesystem::rename(db, dir.file("away.db"));
            break;
        }

        if (c.seen_by == SeenBy::write) {
            const HttpReply r = client.post("/api/loomcore/facts/write", factWrite("after"));
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(r.body, kOpenFailed);
        } else {
            // Reads served from connections on the old file answer from it until the backend
            // looks at the path again, which it does at least once a second.
            HttpReply r;
            for (int i = 0; i < 500; ++i) {
                r = client.post("/api/loomcore/sql", kCountFacts);
                if (r.status != 200) {
                    break;
                }
                EXPECT_EQ(r.body, countReply(3));
                std::this_thread::sleep_for(20ms);
            }
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(r.body, kOpenFailed);
        }

        // Every request that needs the database gets the same answer; the health check does not
        // need it.
        const struct {
            const char* method;
            const char* path;
            std::string body;
        } requests[] = {
            {"POST", "/api/loomcore/facts/write", factWrite("after-2")},
            {"POST", "/api/loomcore/sql",
             R"J({"sql":"INSERT INTO workspaces(id, workspace_id) VALUES ('w', 'w')"})J"},
            {"POST", "/api/loomcore/sql", std::string(kCountFacts)},
            {"POST", "/api/loomcore/sql/session/query", std::string(kSessionInsert)},
            {"POST", "/api/loomcore/sql/session/close", R"({"session_id":1})"},
            {"POST", "/api/loomcore/sql/session/open", ""},
            {"GET", "/api/loomcore/workspace/list", ""},
            {"GET", "/api/loomcore/schema/status", ""},
        };
        for (const auto& request : requests) {
            const HttpReply r = client.request(request.method, request.path, request.body,
                                               std::string_view(request.method) == "POST");
            EXPECT_EQ(r.status, 500) << request.path << " " << r.body;
            EXPECT_EQ(r.body, kOpenFailed) << request.path;
        }
        const HttpReply health = client.get("/health");
        EXPECT_EQ(health.status, 200);
        EXPECT_EQ(health.body,
                  R"({"kind":"loomcore_health","status":"ok","loomcore_version":"1.7.6"})");

        // One line says what happened, once the old file's log has been emptied into it.
        const std::string line = "was moved or replaced since the backend opened it";
        for (int i = 0; i < 2000 && backend.log().find(line) == std::string::npos; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        const std::string log = backend.log();
        const auto first = log.find(line);
        ASSERT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
        terminate(backend);

        // The log left at the path, which the next open of the path reads, holds nothing.
        const std::string wal = db + "-wal";
        EXPECT_EQ(std::filesystem::exists(wal) ? std::filesystem::file_size(wal) : 0u, 0u);
        switch (c.swap) {
        case Swap::remove:
            EXPECT_FALSE(std::filesystem::exists(db));
            break;
        case Swap::replace_with_copy:
        case Swap::replace_with_other:
            EXPECT_EQ(test_support::readFile(db), put_bytes);
            break;
        case Swap::rename_away: {
            // The backend's file, now elsewhere, holds every write it acknowledged.
            const std::string away = dir.file("away.db");
            EXPECT_EQ(integrity(away), "ok");
            auto moved = facet_sqlite::Database::open(away);
            EXPECT_EQ(test_support::scalar(moved, "SELECT COUNT(*) FROM agent_facts"), 3);
            EXPECT_EQ(test_support::scalar(moved, "SELECT COUNT(*) FROM workspaces WHERE id = 's'"),
                      0);
            break;
        }
        }
        if (c.swap == Swap::replace_with_copy || c.swap == Swap::replace_with_other) {
            // What a reader of the path sees, the write-ahead log left there included.
            EXPECT_EQ(integrity(db), "ok");
            auto now = facet_sqlite::Database::open(db);
            if (c.swap == Swap::replace_with_other) {
                EXPECT_EQ(test_support::text(now, "SELECT group_concat(x) FROM t"), "1,2");
            }
            EXPECT_EQ(test_support::scalar(now, "SELECT COUNT(*) FROM agent_facts"), 0);
        }

        // And a backend starts on the path again, with nothing of the old file in it.
        ASSERT_EQ(backend.start(), std::nullopt);
        HttpClient again(backend.port());
        EXPECT_EQ(
            again.post("/api/loomcore/sql", R"J({"sql":"PRAGMA integrity_check"})J").body,
            R"J({"ok":true,"columns":["integrity_check"],"rows":[["ok"]],"changes":0,"last_insert_rowid":0})J");
        EXPECT_EQ(again.post("/api/loomcore/sql", kCountFacts).body, countReply(0));
        EXPECT_EQ(again.post("/api/loomcore/facts/write", factWrite("later")).status, 200);
        backend.kill();
    }
}

} // namespace
} // namespace backend_crash_test
