// The rebuilds from raw records: the graph re-projection of one workspace (100k raw entities, 1M
// raw relations) beside the same projection written as set-based INSERT ... SELECT statements,
// and the full reindex of a collection (search rows, facet postings, graph) at 10k and 100k
// documents, with the delta merge measured on its own.
//
// Data is generated once per fixture in a temporary file with a fixed seed. The re-projection
// holds SQLite's write lock from its BEGIN IMMEDIATE to its COMMIT, so its wall time per
// iteration is the lock hold time. Peak resident memory is reported per benchmark.
#include "bench_data.hpp"
#include "bundles/import_pipeline.hpp"
#include "bundles/reindex_http.hpp"
#include "graph/graph_sqlite_adjacency.hpp"
#include "search/facet_sqlite_facets.hpp"
#include "search/search_sqlite.hpp"
#include "store/facet_sqlite.hpp"

#include "peak_memory.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using bench_data::collectionDb;
using bench_data::removeDb;
using bench_data::seedWorkspace;
using facet_sqlite::Database;
using facet_sqlite::Statement;

// Entity ids run from 1 to this count, and relation endpoints are drawn from the same range.
constexpr std::uint32_t kEntities = 100'000;
constexpr std::uint32_t kRelations = 1'000'000;

// The process id keeps concurrent runs apart, but within one process a tag yields one path. Both
// sizes of a benchmark therefore use the same file name, one after the other, and each removes the
// file when it ends.
std::filesystem::path tempPath(const std::string& tag) {
    return std::filesystem::temp_directory_path() /
           ("quellfin-reindex-bench-" + tag + "-" + std::to_string(::getpid()) + ".sqlite");
}

// One workspace with the raw graph and no runtime graph yet.
class GraphFixture {
  public:
    GraphFixture() : path_(tempPath("graph")) {
        removeDb(path_);
        const Database db = Database::open(path_.string());
        db.applyStandaloneSchema();
        // A negative cache_size is in KiB, so this is 512 MiB. The setting belongs to this
        // connection alone; connections from open() do not inherit it, so the measured runs use
        // their own cache size.
        db.exec("PRAGMA cache_size = -524288");
        seedWorkspace(db);
        std::mt19937 rng(20261214);
        // Both bounds are inclusive, so each endpoint is an entity inserted below. Self-loops and
        // repeated pairs can occur, and an entity has ten outgoing relations on average (1,000,000
        // / 100,000).
        std::uniform_int_distribution<std::uint32_t> any(1, kEntities);
        // One transaction spans both loops; in autocommit each of the 1.1 million inserts would be
        // a commit of its own.
        facet_sqlite::Transaction tx(db);
        {
            Statement insert(db, "INSERT INTO entities_raw(workspace_id, ontology_id, entity_id, "
                                 "entity_type, name, confidence) VALUES ('w', 'o', ?1, 'T', ?2, "
                                 "0.9)");
            for (std::uint32_t id = 1; id <= kEntities; ++id) {
                insert.bindInt64(1, id).bindText(2, "e" + std::to_string(id));
                insert.stepDone();
                insert.reset();
            }
        }
        {
            Statement insert(db, "INSERT INTO relations_raw(workspace_id, ontology_id, "
                                 "relation_id, edge_type, source_entity_id, target_entity_id, "
                                 "confidence) VALUES ('w', 'o', ?1, 'r', ?2, ?3, 0.5)");
            for (std::uint32_t id = 1; id <= kRelations; ++id) {
                // The chained calls are evaluated left to right since C++17, so the source is
                // drawn before the target. Reordering the draws would change the generated graph.
                insert.bindInt64(1, id).bindInt64(2, any(rng)).bindInt64(3, any(rng));
                insert.stepDone();
                insert.reset();
            }
        }
        tx.commit();
    }
    // The fixture is a function-local static, so this runs at process exit, after the benchmarks'
    // local connections are gone.
    ~GraphFixture() { removeDb(path_); }
    Database open() const { return Database::open(path_.string()); }

  private:
    std::filesystem::path path_;
};

// Built on the first call, so a run filtered to the other benchmarks does not pay for the seeding.
// Both graph benchmarks share the file, and what one commits is there for the next.
GraphFixture& graphFixture() {
    static GraphFixture fixture;
    return fixture;
}

// `rows` is the count of one iteration, while `seconds` is the sum over the iterations. With 2
// iterations of 1,100,000 rows taking 8 s together, this gives 275,000 rows/s and a lock hold of 4
// s. Call it after the timing loop, since the iteration count is zero before it.
void report(benchmark::State& state, std::uint64_t rows, double seconds) {
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["lock_hold_s"] = seconds / static_cast<double>(state.iterations());
    state.counters["peak_MiB"] = bench_memory::peakMemoryMb();
}

void BM_ReprojectGraph(benchmark::State& state) {
    const Database db = graphFixture().open();
    // The reset follows graphFixture(), which may have just seeded the whole file, so that the
    // seeding's peak is not reported as the projection's.
    bench_memory::resetPeakMemory();
    double seconds = 0;
    std::uint64_t rows = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        rows = reindex_http::reindexGraph(db, "w", std::nullopt).projected_count;
        seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    report(state, rows, seconds);
}
// A fixed iteration count stops the library from calibrating with extra runs, and real time makes
// the rates include waits on the disk, which CPU time would leave out.
BENCHMARK(BM_ReprojectGraph)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// The same rows written by set-based statements, with the same purge and adjacency rebuild.
void BM_ReprojectGraphSetBased(benchmark::State& state) {
    const Database db = graphFixture().open();
    bench_memory::resetPeakMemory();
    double seconds = 0;
    std::uint64_t rows = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        facet_sqlite::Transaction tx(db);
        const import_pipeline::Pipeline pipeline{db, std::string("w"), std::nullopt};
        // The purge has to precede the inserts: the second iteration would otherwise insert the
        // same entity and relation ids again. It is inside the timed span.
        pipeline.purgeWorkspaceGraph();
        db.exec("INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, confidence, "
                "metadata_json) SELECT entity_id, workspace_id, entity_type, name, confidence, "
                "metadata_json FROM entities_raw WHERE workspace_id = 'w'");
        // The change count covers only the latest INSERT, so it is read before the next statement
        // replaces it. Assigning here and adding after the relations restarts the sum in each
        // iteration.
        rows = static_cast<std::uint64_t>(db.changes());
        db.exec("INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, "
                "target_id, valid_from_unix, valid_to_unix, confidence, metadata_json) SELECT "
                "relation_id, workspace_id, edge_type, source_entity_id, target_entity_id, "
                "unixepoch(valid_from), unixepoch(valid_to), confidence, metadata_json FROM "
                "relations_raw WHERE workspace_id = 'w'");
        rows += static_cast<std::uint64_t>(db.changes());
        std::vector<std::uint32_t> ids;
        {
            // Read inside the same transaction, so it sees the entities just inserted and not yet
            // committed. The block ends the SELECT before the adjacency rebuild starts.
            Statement stmt(db, "SELECT entity_id FROM graph_entity WHERE workspace_id = 'w' ORDER "
                               "BY entity_id");
            while (stmt.step()) {
                ids.push_back(static_cast<std::uint32_t>(stmt.columnInt64(0)));
            }
        }
        graph_sqlite::rebuildAdjacencyForWorkspace(db, "w", ids);
        tx.commit();
        seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    report(state, rows, seconds);
}
BENCHMARK(BM_ReprojectGraphSetBased)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

void BM_FullReindex(benchmark::State& state) {
    const auto documents = static_cast<std::uint32_t>(state.range(0));
    const std::filesystem::path path = tempPath("all");
    double seconds = 0;
    for (auto _ : state) {
        // Generating the collection is left out of the measured time, and the memory peak is reset
        // only once it exists.
        state.PauseTiming();
        const auto db = collectionDb(path, documents);
        bench_memory::resetPeakMemory();
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(reindex_http::reindexAll(*db, "w", "docs", 7));
        seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    // The connection is local to the loop body, so it is destroyed before the file is removed.
    removeDb(path);
    state.counters["documents/s"] =
        benchmark::Counter(static_cast<double>(documents) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["peak_MiB"] = bench_memory::peakMemoryMb();
}
// One iteration per size, because each one builds a whole collection first, and that untimed work
// would be repeated too.
BENCHMARK(BM_FullReindex)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// The single merge at the end of the facet pass, once every document's deltas are queued.
void BM_FacetPassMerge(benchmark::State& state) {
    // The setup replays the facet pass by hand with the timer paused: it numbers the facets,
    // queues the deltas and commits. Only the merge call after ResumeTiming is measured.
    const auto documents = static_cast<std::uint32_t>(state.range(0));
    const std::filesystem::path path = tempPath("merge");
    for (auto _ : state) {
        state.PauseTiming();
        const auto db = collectionDb(path, documents);
        {
            facet_sqlite::Transaction tx(*db);
            const import_pipeline::Pipeline pipeline{*db, std::string("w"), std::string("docs")};
            Statement rows(*db, import_pipeline::sql::kRawDocumentAssignmentsSql);
            rows.bindText(1, "w").bindText(2, "docs");
            std::vector<import_pipeline::FacetAssignment> pending;
            std::uint32_t next_id = 1;
            std::vector<std::string> names;
            while (rows.step()) {
                const std::string name = rows.columnText(1) + "." + rows.columnText(2);
                std::uint32_t id = 0;
                // A facet's id is its position in `names` plus one, and 0 means not seen yet. The
                // first name is stored at index 0 and gets id 1; when it comes again, i = 0 gives
                // 1 once more. This holds only while `names` and `next_id` advance together.
                for (std::uint32_t i = 0; i < names.size(); ++i) {
                    if (names[i] == name) {
                        id = i + 1;
                    }
                }
                if (id == 0) {
                    names.push_back(name);
                    id = next_id++;
                    // Runs once per distinct name, before the first assignment that carries its id
                    // is flushed.
                    facet_sqlite::upsertFacetDefinition(*db, 7, id, name);
                }
                pending.push_back({name, rows.columnText(3), id});
                import_pipeline::flushFacetGroup(
                    pipeline, 7, static_cast<std::uint64_t>(rows.columnInt64(0)), pending);
            }
            // Committed while the timer is paused, so the merge starts from stored deltas and the
            // cost of queueing them stays out of its time.
            tx.commit();
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(facet_sqlite::mergeDeltasSafe(*db, 7));
    }
    removeDb(path);
    // The factor 2.0 stands for two facet assignments per document, so 10,000 documents count as
    // 20,000 deltas. It is not counted from the rows read, so it must follow a change in the
    // generated collection.
    state.counters["deltas/s"] = benchmark::Counter(2.0 * static_cast<double>(documents) *
                                                        static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FacetPassMerge)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

} // namespace
