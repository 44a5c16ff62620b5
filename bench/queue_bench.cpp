// Queue send and read throughput on a file that already holds a million archived messages in the
// same queue: the read must stay on the active-message index, so that history does not slow it
// down.
//
// Connections use WAL with synchronous=NORMAL so the figures show the statements' cost rather
// than the disk's fsync latency. Data is generated deterministically (fixed seed).
#include "base/errors.hpp"
#include "store/facet_sqlite.hpp"
#include "store/queue_sqlite.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using facet_sqlite::Database;
using facet_sqlite::Statement;
using queue_sqlite::QueueStore;

constexpr int kArchived = 1'000'000;
constexpr const char* kQueue = "bench";

fs::path benchDir() {
    static const fs::path dir = [] {
        fs::path d =
            fs::temp_directory_path() / ("quellfin-queue-bench-" + std::to_string(::getpid()));
        fs::create_directories(d);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() /
                               ("quellfin-queue-bench-" + std::to_string(::getpid())),
                           ec);
        });
        return d;
    }();
    return dir;
}

// Payloads of 40 to 200 bytes, the same on every run.
std::string payload(std::mt19937_64& rng) {
    std::uniform_int_distribution<int> len(40, 200);
    std::uniform_int_distribution<int> ch('a', 'z');
    std::string s(static_cast<std::size_t>(len(rng)), ' ');
    for (char& c : s) {
        c = static_cast<char>(ch(rng));
    }
    return s;
}

// The million archived messages, built once per process and copied for each benchmark.
const fs::path& templateFile() {
    static const fs::path path = [] {
        fs::path p = benchDir() / "template.sqlite";
        Database db = Database::open(p.string());
        db.applyStandaloneSchema();
        db.exec("PRAGMA journal_mode = DELETE");
        db.exec("BEGIN");
        queue_sqlite::ensureQueue(db, kQueue);
        db.exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                std::to_string(kArchived) +
                ") INSERT INTO queue_messages(queue_name, read_ct, enqueued_at_unix, "
                "vt_until_unix, archived, archived_at_unix, deleted, deleted_at_unix, message) "
                "SELECT 'bench', 1, 1700000000 + x, NULL, 1, 1700000100 + x, 0, NULL, "
                "printf('archived payload %08d', x) FROM n");
        db.exec("COMMIT");
        return p;
    }();
    return path;
}

// A private copy of the template with `backlog` visible messages queued after the history.
Database openWorkingCopy(const std::string& name, int backlog) {
    const fs::path path = benchDir() / (name + ".sqlite");
    fs::remove(path);
    fs::copy_file(templateFile(), path);
    Database db = Database::open(path.string());
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("PRAGMA synchronous = NORMAL");
    QueueStore queue(db);
    std::mt19937_64 rng(42);
    db.exec("BEGIN");
    for (int i = 0; i < backlog; ++i) {
        queue.sendText(kQueue, payload(rng));
    }
    db.exec("COMMIT");
    return db;
}

bool readUsesIndex(const Database& db) {
    Statement plan(db, "EXPLAIN QUERY PLAN " + std::string(queue_sqlite::sql::kSelectVisibleSql));
    bool indexed = false;
    while (plan.step()) {
        const std::string detail = plan.columnText(3);
        if (detail.find("SCAN queue_messages") != std::string::npos) {
            return false;
        }
        indexed = indexed || detail.find("idx_queue_messages_") != std::string::npos;
    }
    return indexed;
}

void BM_QueueSendText(benchmark::State& state) {
    Database db = openWorkingCopy("send", 0);
    QueueStore queue(db);
    std::mt19937_64 rng(7);
    const std::string message = payload(rng);
    for (auto _ : state) {
        benchmark::DoNotOptimize(queue.sendText(kQueue, message));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueSendText)->Unit(benchmark::kMicrosecond);

// Steady-state delivery: a timeout of 0 counts each delivery but leaves the messages visible, so
// every iteration selects and leases the same `limit` oldest messages out of `backlog`.
void BM_QueueRead(benchmark::State& state) {
    const auto limit = static_cast<std::uint64_t>(state.range(0));
    const auto backlog = static_cast<int>(state.range(1));
    Database db = openWorkingCopy("read", backlog);
    if (!readUsesIndex(db)) {
        state.SkipWithError("queue read does not use idx_queue_messages_active");
        return;
    }
    QueueStore queue(db);
    std::size_t delivered = 0;
    for (auto _ : state) {
        const auto batch = queue.read(kQueue, 0, limit);
        delivered += batch.size();
        benchmark::DoNotOptimize(batch.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
}
BENCHMARK(BM_QueueRead)
    ->ArgNames({"limit", "backlog"})
    ->Args({1, 1000})
    ->Args({10, 1000})
    ->Args({100, 1000})
    ->Args({10, 100000})
    ->Unit(benchmark::kMicrosecond);

// A consumer's full cycle: send `limit` messages, read them with a real lease, archive each.
void BM_QueueSendReadArchive(benchmark::State& state) {
    const auto limit = static_cast<std::uint64_t>(state.range(0));
    Database db = openWorkingCopy("cycle", 0);
    QueueStore queue(db);
    std::mt19937_64 rng(11);
    const std::string message = payload(rng);
    std::size_t handled = 0;
    for (auto _ : state) {
        for (std::uint64_t i = 0; i < limit; ++i) {
            queue.sendText(kQueue, message);
        }
        const auto batch = queue.read(kQueue, 30, limit);
        for (const auto& m : batch) {
            queue.archive(kQueue, m.msg_id);
        }
        handled += batch.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(handled));
}
BENCHMARK(BM_QueueSendReadArchive)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// The read, a send and a full cycle with and without idx_queue_messages_visible, the index that
// keeps visible messages in msg_id order; without it the read sorts every visible message.
// Args: operation (0 read limit 10, 1 send, 2 send + read + archive of 10), backlog, indexed.
void BM_QueueVisibleIndex(benchmark::State& state) {
    const auto operation = state.range(0);
    const auto backlog = static_cast<int>(state.range(1));
    Database db = openWorkingCopy("visible", backlog);
    if (state.range(2) == 0) {
        db.exec("DROP INDEX idx_queue_messages_visible");
    }
    QueueStore queue(db);
    std::mt19937_64 rng(13);
    const std::string message = payload(rng);
    std::size_t items = 0;
    for (auto _ : state) {
        if (operation == 1) {
            benchmark::DoNotOptimize(queue.sendText(kQueue, message));
            ++items;
            continue;
        }
        if (operation == 2) {
            for (int i = 0; i < 10; ++i) {
                queue.sendText(kQueue, message);
            }
        }
        const auto batch = queue.read(kQueue, operation == 2 ? 30 : 0, 10);
        if (operation == 2) {
            for (const auto& m : batch) {
                queue.archive(kQueue, m.msg_id);
            }
        }
        items += batch.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(items));
}
BENCHMARK(BM_QueueVisibleIndex)
    ->ArgNames({"op", "backlog", "indexed"})
    ->Args({0, 100000, 0})
    ->Args({0, 100000, 1})
    ->Args({0, 1000, 0})
    ->Args({0, 1000, 1})
    ->Args({1, 0, 0})
    ->Args({1, 0, 1})
    ->Args({2, 0, 0})
    ->Args({2, 0, 1})
    ->Unit(benchmark::kMicrosecond);

} // namespace
