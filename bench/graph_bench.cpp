// The graph's hot paths on one generated graph: breadth-first traversal at depths 1 to 4,
// shortest path, the whole-database adjacency rebuild, the incremental rebuild, loading the
// in-memory store and its k-hop expansion. Each SQL walk is paired with the same walk written as a
// recursive CTE, the obvious alternative.
//
// The graph (100k entities, 1M relations, ten hubs of out-degree 10k, the rest random) is built
// once per process in a temporary file with a fixed seed. Each benchmark reports its peak
// resident memory (VmHWM, reset before the benchmark through /proc/self/clear_refs).
#include "graph/graph_sqlite_adjacency.hpp"
#include "graph/graph_sqlite_path.hpp"
#include "graph/graph_sqlite_traverse.hpp"
#include "store/facet_sqlite.hpp"

#include "generated_graph.hpp"
#include "peak_memory.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

using generated_graph::entityName;
using generated_graph::kEntities;
using generated_graph::kHubs;
using generated_graph::kRelations;

struct Fixture : generated_graph::TempGraph {
    Fixture() : TempGraph("quellfin-graph-bench") {}
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

using bench_memory::peakMemoryMb;
using bench_memory::resetPeakMemory;

void finish(benchmark::State& state, std::int64_t items) {
    state.SetItemsProcessed(items);
    state.counters["peak_rss_MB"] = peakMemoryMb();
}

// ---------------------------------------------------------------------------------------------
// Traversal

void BM_Traverse(benchmark::State& state) {
    Fixture& fx = fixture();
    const Database db = fx.open();
    const auto depth = static_cast<std::size_t>(state.range(0));
    const bool hub = state.range(1) != 0;
    resetPeakMemory();
    std::int64_t rows = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        const std::uint32_t start = hub ? 1 + i % kHubs : fx.starts[i % fx.starts.size()];
        ++i;
        const auto result =
            graph_sqlite::traverse(db, entityName(start), graph_sqlite::TraverseDirection::outbound,
                                   std::nullopt, depth, std::nullopt);
        rows += static_cast<std::int64_t>(result.rows.size());
    }
    state.counters["rows_per_walk"] =
        static_cast<double>(rows) / static_cast<double>(state.iterations());
    finish(state, rows);
}
BENCHMARK(BM_Traverse)
    ->ArgNames({"depth", "hub"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({3, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond);

// The same walk (live relations and entities of the workspace, outbound, up to the depth) as one
// recursive CTE: it yields each reached entity and its smallest depth, without paths or labels.
// The statement is prepared once for all walks, or, with `prepare_each_walk`, once per walk as
// the traversal prepares its own statements.
constexpr std::string_view kTraverseCteSql = R"SQL(
WITH RECURSIVE walk(entity_id, depth) AS (
  SELECT entity_id, 0 FROM graph_entity
   WHERE workspace_id = 'default' AND name = ?1 AND deprecated_at IS NULL
  UNION
  SELECT r.target_id, w.depth + 1 FROM walk w
    JOIN graph_relation r ON r.source_id = w.entity_id
    JOIN graph_entity n ON n.entity_id = r.target_id
   WHERE w.depth < ?2 AND +r.workspace_id = 'default' AND +n.workspace_id = 'default'
     AND r.deprecated_at IS NULL AND n.deprecated_at IS NULL)
SELECT entity_id, MIN(depth) FROM walk GROUP BY entity_id)SQL";

void BM_TraverseRecursiveCte(benchmark::State& state) {
    Fixture& fx = fixture();
    const Database db = fx.open();
    const auto depth = state.range(0);
    const bool hub = state.range(1) != 0;
    const bool prepare_each_walk = state.range(2) != 0;
    std::optional<Statement> shared;
    if (!prepare_each_walk) {
        shared.emplace(db, kTraverseCteSql);
    }
    resetPeakMemory();
    std::int64_t rows = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        const std::uint32_t start = hub ? 1 + i % kHubs : fx.starts[i % fx.starts.size()];
        ++i;
        std::optional<Statement> own;
        Statement& walk = prepare_each_walk ? own.emplace(db, kTraverseCteSql) : *shared;
        walk.reset();
        walk.bindText(1, entityName(start)).bindInt64(2, depth);
        while (walk.step()) {
            ++rows;
        }
    }
    state.counters["rows_per_walk"] =
        static_cast<double>(rows) / static_cast<double>(state.iterations());
    finish(state, rows);
}
BENCHMARK(BM_TraverseRecursiveCte)
    ->ArgNames({"depth", "hub", "prepare_each_walk"})
    ->Args({1, 0, 0})
    ->Args({2, 0, 0})
    ->Args({3, 0, 0})
    ->Args({4, 0, 0})
    ->Args({1, 1, 0})
    ->Args({2, 1, 0})
    ->Args({1, 0, 1})
    ->Args({2, 0, 1})
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Shortest path

void BM_ShortestPath(benchmark::State& state) {
    Fixture& fx = fixture();
    const Database db = fx.open();
    const auto max_depth = static_cast<std::size_t>(state.range(0));
    resetPeakMemory();
    std::int64_t found = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto [source, target] = fx.pairs[i++ % fx.pairs.size()];
        const auto path = graph_sqlite::shortestPathSqlFallback(db, "default", source, target,
                                                                std::nullopt, max_depth);
        found += path ? 1 : 0;
    }
    state.counters["found_ratio"] =
        static_cast<double>(found) / static_cast<double>(state.iterations());
    finish(state, static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ShortestPath)->ArgName("max_depth")->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

// Shortest hop count by a recursive CTE: the walk goes on to the bound even after the target is
// met, since SQL cannot stop a recursion on a row of another branch.
void BM_ShortestPathRecursiveCte(benchmark::State& state) {
    Fixture& fx = fixture();
    const Database db = fx.open();
    const auto max_depth = state.range(0);
    Statement walk(db, R"SQL(
WITH RECURSIVE walk(entity_id, depth) AS (
  SELECT ?1, 0
  UNION
  SELECT r.target_id, w.depth + 1 FROM walk w
    JOIN graph_relation r ON r.source_id = w.entity_id
    JOIN graph_entity n ON n.entity_id = r.target_id
   WHERE w.depth < ?3 AND +r.workspace_id = 'default' AND +n.workspace_id = 'default'
     AND r.deprecated_at IS NULL AND n.deprecated_at IS NULL)
SELECT MIN(depth) FROM walk WHERE entity_id = ?2)SQL");
    resetPeakMemory();
    std::int64_t found = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto [source, target] = fx.pairs[i++ % fx.pairs.size()];
        walk.reset();
        walk.bindInt64(1, source).bindInt64(2, target).bindInt64(3, max_depth);
        walk.stepRow();
        found += walk.columnIsNull(0) ? 0 : 1;
    }
    state.counters["found_ratio"] =
        static_cast<double>(found) / static_cast<double>(state.iterations());
    finish(state, static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ShortestPathRecursiveCte)
    ->ArgName("max_depth")
    ->Arg(3)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Adjacency rebuilds

void BM_RebuildAdjacencyWholeDatabase(benchmark::State& state) {
    Fixture& fx = fixture();
    const Database db = fx.open();
    resetPeakMemory();
    for (auto _ : state) {
        graph_sqlite::rebuildAdjacency(db);
    }
    finish(state, static_cast<std::int64_t>(state.iterations()) * kRelations);
}
BENCHMARK(BM_RebuildAdjacencyWholeDatabase)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RebuildAdjacencyIncremental(benchmark::State& state) {
    Fixture& fx = fixture();
    const Database db = fx.open();
    std::vector<std::uint32_t> listed;
    for (std::uint32_t id = 1; listed.size() < static_cast<std::size_t>(state.range(0)); id += 7) {
        listed.push_back(kHubs + id);
    }
    resetPeakMemory();
    for (auto _ : state) {
        graph_sqlite::rebuildAdjacencyForWorkspace(db, "default", listed);
    }
    finish(state, static_cast<std::int64_t>(state.iterations() * listed.size()));
}
BENCHMARK(BM_RebuildAdjacencyIncremental)
    ->ArgName("entities")
    ->Arg(100)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// In-memory store

void BM_LoadStore(benchmark::State& state) {
    Fixture& fx = fixture();
    const Database db = fx.open();
    resetPeakMemory();
    for (auto _ : state) {
        const graph_sqlite::InMemoryRuntime runtime = graph_sqlite::loadRuntime(db);
        benchmark::DoNotOptimize(runtime.store.relations().size());
    }
    finish(state, static_cast<std::int64_t>(state.iterations()) * kRelations);
}
BENCHMARK(BM_LoadStore)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_KHops(benchmark::State& state) {
    Fixture& fx = fixture();
    const graph_sqlite::InMemoryRuntime runtime = [&] {
        const Database db = fx.open();
        return graph_sqlite::loadRuntime(db);
    }();
    const auto max_hops = static_cast<std::size_t>(state.range(0));
    interfaces::GraphEdgeFilter filter;
    if (state.range(1) != 0) {
        filter.edge_types = std::vector<std::string>{"a"};
    }
    resetPeakMemory();
    std::int64_t reached = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        const std::uint32_t start = fx.starts[i++ % fx.starts.size()];
        const std::vector<std::uint32_t> starts{start};
        reached += static_cast<std::int64_t>(runtime.kHops(starts, max_hops, filter).cardinality());
    }
    state.counters["reached_per_query"] =
        static_cast<double>(reached) / static_cast<double>(state.iterations());
    finish(state, reached);
}
BENCHMARK(BM_KHops)
    ->ArgNames({"hops", "one_type"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({3, 0})
    ->Args({2, 1})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond);

// The k-hop neighbourhood (both directions, up to the bound) as a recursive CTE over the
// relation table.
void BM_KHopsRecursiveCte(benchmark::State& state) {
    Fixture& fx = fixture();
    const Database db = fx.open();
    const auto max_hops = state.range(0);
    Statement walk(db, R"SQL(
WITH RECURSIVE walk(entity_id, depth) AS (
  SELECT ?1, 0
  UNION
  SELECT r.target_id, w.depth + 1 FROM walk w JOIN graph_relation r ON r.source_id = w.entity_id
   WHERE w.depth < ?2
  UNION
  SELECT r.source_id, w.depth + 1 FROM walk w JOIN graph_relation r ON r.target_id = w.entity_id
   WHERE w.depth < ?2)
SELECT COUNT(DISTINCT entity_id) FROM walk)SQL");
    resetPeakMemory();
    std::int64_t reached = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        walk.reset();
        walk.bindInt64(1, fx.starts[i++ % fx.starts.size()]).bindInt64(2, max_hops);
        walk.stepRow();
        reached += walk.columnInt64(0);
    }
    state.counters["reached_per_query"] =
        static_cast<double>(reached) / static_cast<double>(state.iterations());
    finish(state, reached);
}
BENCHMARK(BM_KHopsRecursiveCte)
    ->ArgNames({"hops", "one_type"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({3, 0})
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Degree statements with and without the live-relation indexes (source_id, deprecated_at) and
// (target_id, deprecated_at): without them every counted relation is a table row read. The
// indexes are dropped for the "without" runs and built again afterwards (outside the timing).

void BM_DegreeLiveIndexes(benchmark::State& state) {
    Fixture& fx = fixture();
    const Database db = fx.open();
    const bool whole = state.range(0) == 0;
    const bool indexed = state.range(1) != 0;
    if (!indexed) {
        db.exec("DROP INDEX graph_relation_source_live_idx; DROP INDEX "
                "graph_relation_target_live_idx");
    }
    std::vector<std::uint32_t> listed;
    for (std::uint32_t id = 1; listed.size() < 5000; id += 7) {
        listed.push_back(kHubs + id);
    }
    resetPeakMemory();
    for (auto _ : state) {
        if (whole) {
            graph_sqlite::rebuildAdjacency(db);
        } else {
            graph_sqlite::rebuildAdjacencyForWorkspace(db, "default", listed);
        }
    }
    finish(state, static_cast<std::int64_t>(state.iterations()) *
                      (whole ? kRelations : static_cast<std::int64_t>(listed.size())));
    if (!indexed) {
        db.applyStandaloneSchema();
    }
}
BENCHMARK(BM_DegreeLiveIndexes)
    ->ArgNames({"incremental_5000", "indexed"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

} // namespace
