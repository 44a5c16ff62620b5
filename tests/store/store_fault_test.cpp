// Crash faults of the store: a process killed in the middle of its work must leave a file that
// the next process opens, brings to the current schema and finds consistent.
#include "store/facet_sqlite.hpp"
#include "store/queue_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using facet_sqlite::Database;
using test_support::scalar;

namespace {

using test_support::text;

// Runs `work` in a child process and kills it with SIGKILL once `ready` holds (polled, for at
// most ten seconds) and `delay` has passed, or lets it finish.
void runAndKill(
    const std::function<void()>& work, std::chrono::microseconds delay,
    const std::function<bool()>& ready = [] { return true; }) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            work();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
}

void expectCompleteSchema(const Database& db) {
    EXPECT_EQ(text(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM loomcore_schema_migrations"), 7);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM bm25_stopwords"), 6232);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM projection_types"), 5);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                         "('workspaces', 'agent_facts', 'graph_gap_rules', "
                         "'loomcore_answer_artifacts', 'queue_messages', 'search_fts')"),
              6);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

} // namespace

TEST(StoreFault, InstallerKilledAtAnyPointIsCompletedByTheNextRun) {
    // Kill points spread over a new file's installation (a few hundred milliseconds under the
    // sanitizers), so some land inside the structure transaction, some in the seed, some after.
    const int delays_us[] = {0, 2000, 10000, 30000, 60000, 100000, 150000, 250000, 400000};
    for (int delay : delays_us) {
        SCOPED_TRACE(delay);
        test_support::TempDir dir;
        const std::string path = dir.file("killed.sqlite");
        runAndKill(
            [&] {
                Database db = Database::open(path);
                db.applyStandaloneSchema();
            },
            std::chrono::microseconds(delay));
        Database db = Database::open(path);
        test_support::StderrCapture quiet;
        db.applyStandaloneSchema();
        quiet.take();
        expectCompleteSchema(db);
    }
}

TEST(StoreFault, KilledQueueWriterLosesNoAcknowledgedMessage) {
    test_support::TempDir dir;
    const std::string path = dir.file("queue.sqlite");
    {
        Database db = Database::open(path);
        db.applyStandaloneSchema();
    }
    // The child records each message id it got back in a side file, after the send returned:
    // every id in that file must be in the database after the kill.
    const std::string acks = dir.file("acks.txt");
    runAndKill(
        [&] {
            Database db = Database::open(path);
            queue_sqlite::QueueStore store(db);
            std::FILE* out = std::fopen(acks.c_str(), "w");
            for (int i = 0; i < 100000; ++i) {
                const auto id = store.sendText("jobs", "message " + std::to_string(i));
                std::fprintf(out, "%lld\n", static_cast<long long>(id));
                std::fflush(out);
            }
            std::fclose(out);
        },
        std::chrono::milliseconds(50),
        // Kill it in the middle of its stream: once some sends have been acknowledged.
        [&] {
            std::error_code ec;
            const auto size = std::filesystem::file_size(acks, ec);
            return !ec && size > 200;
        });
    Database db = Database::open(path);
    db.applyStandaloneSchema();
    EXPECT_EQ(text(db, "PRAGMA integrity_check"), "ok");
    std::FILE* in = std::fopen(acks.c_str(), "r");
    ASSERT_NE(in, nullptr);
    long long id = 0;
    int acknowledged = 0;
    while (std::fscanf(in, "%lld", &id) == 1) {
        ++acknowledged;
        EXPECT_EQ(
            scalar(db, "SELECT COUNT(*) FROM queue_messages WHERE msg_id = " + std::to_string(id)),
            1)
            << "acknowledged message " << id << " is missing";
    }
    std::fclose(in);
    EXPECT_GT(acknowledged, 0);
}
