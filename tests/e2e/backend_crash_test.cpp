// Crash recovery of the backend: killed with SIGKILL while clients write, restarted on the same
// file, it must hold every write it acknowledged and nothing of a session it never committed.
#include "store/facet_sqlite.hpp"
#include "support/backend_process.hpp"
#include "support/test_support.hpp"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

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

} // namespace
} // namespace backend_crash_test
