// Crash faults of the store: a process killed in the middle of its work must leave a file that
// the next process opens, brings to the current schema and finds consistent.
#include "store/facet_sqlite.hpp"
#include "store/queue_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace store_fault_test {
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

// Builds, at `path`, the file that tests/fixtures/very_old_schema.sql describes.
void buildVeryOldFile(const std::string& path) {
    std::ifstream in(std::string(QUELLFIN_FIXTURES_DIR) + "/very_old_schema.sql");
    ASSERT_TRUE(in) << "missing fixture very_old_schema.sql";
    std::stringstream script;
    script << in.rdbuf();
    Database db = Database::open(path);
    db.exec(script.str());
}

// The whole file as text: every object's definition, then every table's rows (sorted), leaving
// out the columns that take the clock's time.
std::vector<std::string> contents(const Database& db) {
    std::vector<std::string> out;
    std::vector<std::string> tables;
    {
        facet_sqlite::Statement stmt(db, "SELECT type, name, IFNULL(sql, '') FROM sqlite_master "
                                         "ORDER BY type, name");
        while (stmt.step()) {
            out.push_back(stmt.columnText(0) + " " + stmt.columnText(1) + ": " +
                          stmt.columnText(2));
            if (stmt.columnText(0) == "table") {
                tables.push_back(stmt.columnText(1));
            }
        }
    }
    for (const auto& table : tables) {
        std::string values;
        facet_sqlite::Statement info(db, "SELECT name FROM pragma_table_info(?1)");
        info.bindText(1, table);
        while (info.step()) {
            const std::string name = info.columnText(0);
            if (name.ends_with("_at") || name.ends_with("_at_unix")) {
                continue;
            }
            values += (values.empty() ? "quote(\"" : " || '|' || quote(\"") + name + "\")";
        }
        if (values.empty()) {
            continue;
        }
        std::vector<std::string> rows;
        facet_sqlite::Statement stmt(db, "SELECT " + values + " FROM \"" + table + "\"");
        while (stmt.step()) {
            rows.push_back(table + " " + stmt.columnText(0));
        }
        std::sort(rows.begin(), rows.end());
        out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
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

namespace {

// A point of the installer's work: just before the `ordinal`-th statement (from 1) whose text
// starts with `prefix`.
struct KillPoint {
    std::string prefix;
    int ordinal;
};

struct StatementTrace {
    const KillPoint* kill = nullptr;
    std::map<std::string, int> seen; // statements seen per prefix of interest
    std::vector<std::string> prefixes;
};

int traceStatement(unsigned /*type*/, void* context, void* /*stmt*/, void* text) {
    auto& trace = *static_cast<StatementTrace*>(context);
    const std::string_view sql(static_cast<const char*>(text));
    for (const auto& prefix : trace.prefixes) {
        if (sql.starts_with(prefix)) {
            const int n = ++trace.seen[prefix];
            if (trace.kill != nullptr && trace.kill->prefix == prefix && trace.kill->ordinal == n) {
                ::kill(::getpid(), SIGKILL);
            }
        }
    }
    return 0;
}

// Statements the kill points are placed at, each one a different state to recover from.
constexpr const char* kColumnAdd = "ALTER TABLE";
constexpr const char* kRepairIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS workspaces_workspace_id_migrated_uidx";
constexpr const char* kRawGraphCheck = "PRAGMA foreign_key_check";
constexpr const char* kArtifactsRename = "ALTER TABLE loomcore_answer_events RENAME";
constexpr const char* kLedgerRecord = "INSERT OR IGNORE INTO loomcore_schema_migrations";
const std::vector<std::string> kTracedPrefixes = {kColumnAdd, kRepairIndex, kRawGraphCheck,
                                                  kArtifactsRename, kLedgerRecord};

} // namespace

TEST(StoreFault, InstallerKilledWhileUpgradingAnOldFileIsCompletedByTheNextRun) {
    test_support::TempDir dir;
    // One uninterrupted upgrade gives the expected file and counts the statements the kill
    // points are placed at.
    const std::string reference = dir.file("reference.sqlite");
    buildVeryOldFile(reference);
    StatementTrace counted;
    counted.prefixes = kTracedPrefixes;
    std::vector<std::string> expected;
    {
        Database db = Database::open(reference);
        sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, traceStatement, &counted);
        test_support::StderrCapture quiet;
        db.applyStandaloneSchema();
        quiet.take();
        sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
        expected = contents(db);
    }
    for (const auto& prefix : kTracedPrefixes) {
        ASSERT_GT(counted.seen[prefix], 0) << prefix;
    }
    const std::vector<KillPoint> points = {
        // Half-way through the column migrations: the structure rolls back.
        {kColumnAdd, counted.seen[kColumnAdd] / 2},
        // With the columns committed, in the middle of filling and indexing what they broke.
        {kRepairIndex, 1},
        // After the raw-graph rebuild committed, before its foreign-key check and its record.
        {kRawGraphCheck, 1},
        // Inside the last dated rebuild.
        {kArtifactsRename, 1},
        // With everything done but the last record.
        {kLedgerRecord, counted.seen[kLedgerRecord]},
    };

    for (const KillPoint& point : points) {
        SCOPED_TRACE(point.prefix + " #" + std::to_string(point.ordinal));
        const std::string path = dir.file("killed.sqlite");
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-journal");
        buildVeryOldFile(path);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The killed run's column lines would only clutter the test's output.
            const int null_fd = ::open("/dev/null", O_WRONLY);
            ::dup2(null_fd, 2);
            StatementTrace trace;
            trace.prefixes = kTracedPrefixes;
            trace.kill = &point;
            try {
                Database db = Database::open(path);
                sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, traceStatement, &trace);
                db.applyStandaloneSchema();
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed";

        Database db = Database::open(path);
        test_support::StderrCapture quiet;
        EXPECT_NO_THROW(db.applyStandaloneSchema());
        quiet.take();
        EXPECT_EQ(text(db, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
        EXPECT_EQ(contents(db), expected);
    }
}
} // namespace store_fault_test
