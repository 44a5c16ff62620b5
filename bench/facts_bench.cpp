// One-fact write transactions as the backend runs them on its writer connection: the fact write
// (its own "BEGIN IMMEDIATE" .. "COMMIT") followed by the live-view staleness mark of the
// workspace, beside the anchor of raw SQLite one-row write transactions on a table of the same
// shape. Each write commits on its own; nothing is batched.
//
// Files use WAL with synchronous=NORMAL, as the backend does. Data is generated deterministically
// (fixed seed).
#include "quality/answer_artifacts.hpp"
#include "store/facet_sqlite.hpp"
#include "store/facts_sqlite.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using facet_sqlite::Database;
using facet_sqlite::Statement;

constexpr std::string_view kWorkspace = "bench";

fs::path benchDir() {
    static const fs::path dir = [] {
        fs::path d =
            fs::temp_directory_path() / ("quellfin-facts-bench-" + std::to_string(::getpid()));
        fs::create_directories(d);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() /
                               ("quellfin-facts-bench-" + std::to_string(::getpid())),
                           ec);
        });
        return d;
    }();
    return dir;
}

// A fresh schema file. Other workspaces hold live views, so the staleness mark has an index to
// search, while the benchmark's own workspace has none: the usual case of a fact write.
Database openBenchDb(const std::string& name) {
    const fs::path path = benchDir() / (name + ".sqlite");
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::remove(path.string() + suffix);
    }
    Database db = Database::open(path.string());
    db.applyStandaloneSchema();
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("PRAGMA synchronous = NORMAL");
    db.exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 200) "
            "INSERT INTO loomcore_answer_artifacts(artifact_id, slug, workspace_id, "
            "artifact_kind, public_label, lifecycle, state) "
            "SELECT 'view-' || x, 'view-' || x, 'other-' || (x % 20), 'live_answer_view', 'L', "
            "'active', 'fresh' FROM n");
    return db;
}

// Twelve words of a small vocabulary, the same on every run.
std::string content(std::mt19937_64& rng) {
    static constexpr std::array<std::string_view, 16> kWords = {
        "harbour", "invoice", "contract", "river",  "supplier", "delivery", "north", "quarter",
        "signed",  "pending", "renewal",  "budget", "meeting",  "customer", "late",  "review"};
    std::string out;
    for (int i = 0; i < 12; ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += kWords[rng() % kWords.size()];
    }
    return out;
}

struct FactInput {
    std::string content, facets_json, source_ref;
};

// A new fact per call: a source reference not seen before (so the write tries the update, then
// inserts) and facets naming its number.
FactInput nextFact(std::mt19937_64& rng, std::int64_t n) {
    return FactInput{content(rng), "{\"n\":" + std::to_string(n) + "}", "ref-" + std::to_string(n)};
}

facts_sqlite::FactWrite factWrite(const FactInput& in) {
    facts_sqlite::FactWrite fact;
    fact.workspace_id = kWorkspace;
    fact.schema_id = "bench";
    fact.content = in.content;
    fact.facets_json = in.facets_json;
    fact.source_ref = in.source_ref;
    return fact;
}

// The anchor: BEGIN IMMEDIATE, one INSERT, COMMIT, each statement prepared once.
void BM_RawOneRowWriteTransaction(benchmark::State& state) {
    Database db = openBenchDb("raw");
    db.exec("CREATE TABLE raw_anchor(id TEXT PRIMARY KEY, schema_id TEXT NOT NULL, content TEXT "
            "NOT NULL, facets_json TEXT NOT NULL, workspace_id TEXT NOT NULL, source_ref TEXT, "
            "doc_id INTEGER UNIQUE)");
    Statement begin(db, "BEGIN IMMEDIATE");
    Statement insert(db, "INSERT INTO raw_anchor(id, schema_id, content, facets_json, "
                         "workspace_id, source_ref, doc_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    Statement commit(db, "COMMIT");
    std::mt19937_64 rng(42);
    std::int64_t n = 0;
    for (auto _ : state) {
        const FactInput in = nextFact(rng, ++n);
        begin.stepDone();
        begin.reset();
        insert.bindText(1, "id-" + std::to_string(n))
            .bindText(2, "bench")
            .bindText(3, in.content)
            .bindText(4, in.facets_json)
            .bindText(5, kWorkspace)
            .bindText(6, in.source_ref)
            .bindInt64(7, n);
        insert.stepDone();
        insert.reset();
        commit.stepDone();
        commit.reset();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawOneRowWriteTransaction);

// The statements of one connection, or none: every statement prepared per call.
struct Caches {
    std::optional<facts_sqlite::FactWriteCache> facts;
    std::optional<answer_artifacts::LiveViewStaleCache> views;

    Caches(const Database& db, bool cached) {
        if (cached) {
            facts.emplace(db);
            views.emplace(db);
        }
    }
    facts_sqlite::FactWriteCache* factCache() { return facts ? &*facts : nullptr; }
    answer_artifacts::LiveViewStaleCache* viewCache() { return views ? &*views : nullptr; }
};

// A new fact per write, then the staleness mark, as the backend's fact write route does.
void BM_FactWriteNew(benchmark::State& state, bool cached) {
    Database db = openBenchDb("new");
    Caches caches(db, cached);
    std::mt19937_64 rng(42);
    std::int64_t n = 0;
    for (auto _ : state) {
        const FactInput in = nextFact(rng, ++n);
        benchmark::DoNotOptimize(facts_sqlite::writeFact(db, caches.factCache(), factWrite(in)));
        benchmark::DoNotOptimize(
            answer_artifacts::markWorkspaceLiveViewsStale(db, caches.viewCache(), kWorkspace));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_FactWriteNew, uncached, false);
BENCHMARK_CAPTURE(BM_FactWriteNew, cached, true);

// The same source reference every time: the write updates the stored fact in place.
void BM_FactWriteUpdate(benchmark::State& state, bool cached) {
    Database db = openBenchDb("update");
    Caches caches(db, cached);
    std::mt19937_64 rng(42);
    FactInput in = nextFact(rng, 1);
    facts_sqlite::writeFact(db, factWrite(in));
    for (auto _ : state) {
        in.content = content(rng);
        benchmark::DoNotOptimize(facts_sqlite::writeFact(db, caches.factCache(), factWrite(in)));
        benchmark::DoNotOptimize(
            answer_artifacts::markWorkspaceLiveViewsStale(db, caches.viewCache(), kWorkspace));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_FactWriteUpdate, uncached, false);
BENCHMARK_CAPTURE(BM_FactWriteUpdate, cached, true);

// The staleness mark alone, for a workspace without live views.
void BM_StaleMarkNothingToMark(benchmark::State& state, bool cached) {
    Database db = openBenchDb("stale");
    Caches caches(db, cached);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            answer_artifacts::markWorkspaceLiveViewsStale(db, caches.viewCache(), kWorkspace));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_StaleMarkNothingToMark, uncached, false);
BENCHMARK_CAPTURE(BM_StaleMarkNothingToMark, cached, true);

} // namespace
