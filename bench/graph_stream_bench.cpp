// The subgraph event stream on the generated graph of graph_bench (100k entities, 1M relations,
// ten hubs of out-degree 10k, the rest random; same seed, so the same graph): streamSubgraph at
// hops 2 and 3 from seeds beside a hub, and in the same run the same walk loading each relation
// and each entity with a statement execution of its own, the cost the batched lookups avoid.
//
// Reported per call: events/s (items), statements run, the event-stream body's bytes, and the
// peak resident memory (VmHWM, reset before each benchmark through /proc/self/clear_refs).
#include "backend/routes/routes_graph_subgraph.hpp"
#include "graph/graph_sqlite_stream.hpp"
#include "graph/graph_sqlite_traverse.hpp"
#include "store/facet_sqlite.hpp"

#include "generated_graph.hpp"
#include "peak_memory.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;
using graph_sqlite::GraphStreamEvent;

using generated_graph::kEntities;
using generated_graph::kHubs;
using generated_graph::kRelations;

// Times one-seed walks over a generated graph in two ways, batched through streamSubgraph and row
// by row through streamPerRow, so that their difference is the cost of separate lookups. A
// process-wide fixture writes the database on first use, notes a start node near the hubs, and
// removes the file at exit. Each benchmark opens its own connection to that file. It first makes
// one traced walk outside the clock for statement and body counts, then resets the peak memory and
// loops over the start nodes.
class Fixture {
  public:
    Fixture()
        : path_(std::filesystem::temp_directory_path() /
                ("quellfin-graph-stream-bench-" + std::to_string(::getpid()) + ".sqlite")) {
        // Rows left under the same name by an earlier process with this pid would otherwise mix
        // with the new graph.
        std::filesystem::remove(path_);
        const auto started = std::chrono::steady_clock::now();
        Database db = Database::open(path_.string());
        db.applyStandaloneSchema();
        // A negative cache_size counts KiB, so this is 512 MiB. It holds for this connection
        // alone; the connections from open() do not inherit it.
        db.exec("PRAGMA cache_size = -524288");
        generate(db);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "generated %u entities, %u relations in %.1f s\n", kEntities,
                     kRelations, seconds);
    }
    ~Fixture() {
        std::filesystem::remove(path_);
        std::filesystem::remove(path_.string() + "-journal");
    }
    Database open() const { return Database::open(path_.string()); }

    // Targets of the hubs' first relations: one level from a hub, so a walk of two levels or
    // more runs through a 10k fan-out.
    std::vector<std::uint32_t> beside_hubs;

  private:
    // The generator of graph_bench, so that both measure the same graph (without the adjacency,
    // which the stream does not read).
    void generate(const Database& db) {
        generated_graph::generate(db);
        // Hub ids are 1 to kHubs, so target_id > kHubs passes over relations from hub to hub and
        // takes the non-hub target with the lowest relation id.
        Statement first(db, "SELECT target_id FROM graph_relation WHERE source_id = ?1 AND "
                            "target_id > ?2 ORDER BY relation_id LIMIT 1");
        for (std::uint32_t hub = 1; hub <= kHubs; ++hub) {
            // The previous hub's query stopped on its row, and SQLite refuses new bindings until
            // the statement is reset.
            first.reset();
            first.bindInt64(1, hub).bindInt64(2, kHubs);
            // A hub without such a target adds nothing, and two hubs may add the same one. run()
            // takes front() and a modulus by size(), so at least one entry must exist.
            if (first.step()) {
                beside_hubs.push_back(static_cast<std::uint32_t>(first.columnInt64(0)));
            }
        }
    }

    std::filesystem::path path_;
};

Fixture& fixture() {
    // Built on the first call, so generation falls outside the timed loops and happens once for
    // all benchmarks in the process.
    static Fixture instance;
    return instance;
}

using bench_memory::peakMemoryMb;
using bench_memory::resetPeakMemory;

// Statement executions (each start of stepping counts once) while `fn` runs.
template <typename Fn> std::int64_t statementsRun(const Database& db, Fn&& fn) {
    std::int64_t count = 0;
    // The callback must be a plain function pointer, hence a lambda without captures that gets the
    // counter through the context argument. A statement that is reset and stepped again counts
    // again.
    sqlite3_trace_v2(
        db.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void*, void*) -> int {
            ++*static_cast<std::int64_t*>(ctx);
            return 0;
        },
        &count);
    fn();
    // The hook holds the address of a local, so it must be removed before this function returns.
    sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
    return count;
}

constexpr std::string_view kRelationByIdSql =
    "SELECT relation_id, workspace_id, relation_type, source_id, target_id, valid_from_unix, "
    "valid_to_unix, confidence, deprecated_at, run_id, patch_id, metadata_json, created_at_unix "
    "FROM graph_relation WHERE relation_id = ?1";

// The same walk as streamSubgraph without a workspace, but each relation and each entity read by
// an execution of its own (statements prepared once per walk): what the batched maps replace.
std::vector<GraphStreamEvent>
streamPerRow(const Database& db, const std::vector<std::uint32_t>& seeds, std::uint64_t max_hops) {
    Statement outbound(db, graph_sqlite::sql::kOutboundNeighboursAnyWorkspaceSql);
    Statement inbound(db, graph_sqlite::sql::kInboundNeighboursAnyWorkspaceSql);
    Statement relation_stmt(db, kRelationByIdSql);
    Statement entity_stmt(db, graph_sqlite::sql::kEntityFullByIdSql);
    const auto entityById = [&](std::uint32_t id) -> std::optional<graph_sqlite::EntityRecordFull> {
        // One statement serves both ends of a relation in turn, so each lookup starts with a reset
        // before it binds the next id.
        entity_stmt.reset();
        entity_stmt.bindInt64(1, id);
        if (!entity_stmt.step()) {
            return std::nullopt;
        }
        return graph_sqlite::loadEntityFullFromStmt(entity_stmt);
    };

    std::vector<GraphStreamEvent> events;
    // Both sets are filled when an id is first met, not when it is expanded. A node therefore
    // enters at most one frontier, and a relation found from both of its ends gives one edge
    // event.
    std::unordered_set<std::uint32_t> seen_nodes;
    std::unordered_set<std::uint32_t> seen_edges;
    std::vector<std::uint32_t> frontier;
    for (const std::uint32_t seed : seeds) {
        if (!seen_nodes.insert(seed).second) {
            continue;
        }
        frontier.push_back(seed);
        const auto record = graph_sqlite::loadEntityFull(db, seed);
        // The number passed is the list's length before the append, so the first event gets 0.
        graph_sqlite::appendJsonEvent(
            events, static_cast<std::uint32_t>(events.size()),
            graph_sqlite::SeedNodePayload{graph_sqlite::buildEntityPayload(record)});
    }
    std::vector<std::uint32_t> next;
    // The body raises depth before use, so the first level reports depth 1. With max_hops 0 the
    // stream is just seeds and the closing event; an empty frontier ends the walk early.
    for (std::uint64_t depth = 0; depth < max_hops && !frontier.empty();) {
        ++depth;
        next.clear();
        for (const std::uint32_t id : frontier) {
            for (const auto direction : {graph_sqlite::TraverseDirection::outbound,
                                         graph_sqlite::TraverseDirection::inbound}) {
                Statement& stmt =
                    direction == graph_sqlite::TraverseDirection::outbound ? outbound : inbound;
                stmt.reset();
                stmt.bindInt64(1, id);
                // The neighbour query is read to its end before the lookups start, so a hub puts
                // some 10,000 pairs here. Column 0 is the relation id and column 7 the node at its
                // other end.
                std::vector<std::pair<std::uint32_t, std::uint32_t>> neighbours;
                while (stmt.step()) {
                    neighbours.emplace_back(static_cast<std::uint32_t>(stmt.columnInt64(0)),
                                            static_cast<std::uint32_t>(stmt.columnInt64(7)));
                }
                for (const auto& [relation_id, other] : neighbours) {
                    // Marked before the row is loaded: a relation skipped below is not tried
                    // again, yet still counts in the edge total of the closing event.
                    if (!seen_edges.insert(relation_id).second) {
                        continue;
                    }
                    relation_stmt.reset();
                    relation_stmt.bindInt64(1, relation_id);
                    if (!relation_stmt.step()) {
                        continue;
                    }
                    const auto relation = graph_sqlite::loadRelationFullFromStmt(relation_stmt);
                    // Both ends are read even when an earlier edge already loaded them. With the
                    // relation itself that makes three executions per new edge, about 30,000 for a
                    // hub with 10,000 relations.
                    const auto source = entityById(relation.source_id);
                    const auto target = entityById(relation.target_id);
                    if (!source || !target) {
                        continue;
                    }
                    graph_sqlite::appendJsonEvent(
                        events, static_cast<std::uint32_t>(events.size()),
                        graph_sqlite::EdgePayload{direction, depth,
                                                  graph_sqlite::buildRelationPayload(relation),
                                                  graph_sqlite::buildEntityPayload(*source),
                                                  graph_sqlite::buildEntityPayload(*target)});
                    // The edge event is already out at this point. A node reached before gets no
                    // second node event and is not expanded again.
                    if (seen_nodes.insert(other).second) {
                        next.push_back(other);
                        const auto& reached = direction == graph_sqlite::TraverseDirection::outbound
                                                  ? *target
                                                  : *source;
                        graph_sqlite::appendJsonEvent(
                            events, static_cast<std::uint32_t>(events.size()),
                            graph_sqlite::NodePayload{depth,
                                                      graph_sqlite::buildEntityPayload(reached)});
                    }
                }
            }
        }
        // The old frontier becomes the buffer that the next level clears and refills, which keeps
        // its capacity.
        std::swap(frontier, next);
    }
    // seeds.size() counts the seeds as given, duplicates included, while the node total counts
    // distinct ids.
    graph_sqlite::appendJsonEvent(
        events, static_cast<std::uint32_t>(events.size()),
        graph_sqlite::DonePayload{seeds.size(), max_hops,
                                  static_cast<std::uint32_t>(seen_nodes.size()),
                                  static_cast<std::uint32_t>(seen_edges.size())});
    return events;
}

void run(benchmark::State& state, bool batched) {
    Fixture& fx = fixture();
    const Database db = fx.open();
    const auto hops = static_cast<std::uint64_t>(state.range(0));
    const auto walk = [&](std::uint32_t seed) {
        const std::vector<std::uint32_t> seeds{seed};
        return batched ? graph_sqlite::streamSubgraph(db, seeds, hops, std::nullopt, std::nullopt)
                       : streamPerRow(db, seeds, hops);
    };
    // Statements and body size of one call, measured outside the timed loop.
    std::size_t events_one = 0;
    std::size_t body_bytes = 0;
    // The trace hook costs a call per statement, so the counted walk stays apart from the timed
    // ones. It also warms this connection's page cache before the clock starts.
    const std::int64_t statements = statementsRun(db, [&] {
        const auto events = walk(fx.beside_hubs.front());
        events_one = events.size();
        body_bytes = http_app::encodeGraphSubgraphSseBody(events).size();
    });
    // Placed after the first walk and its encoded body, so that their peak does not show in the
    // figure for the timed loop.
    resetPeakMemory();
    std::int64_t events_total = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        // Seeds are taken in rotation from the first one, so a run with fewer iterations than
        // seeds covers just the front of the list.
        const auto events = walk(fx.beside_hubs[i++ % fx.beside_hubs.size()]);
        events_total += static_cast<std::int64_t>(events.size());
        benchmark::DoNotOptimize(events.data());
    }
    state.SetItemsProcessed(events_total);
    // An average, since seeds reach subgraphs of different sizes. The first_call counters below
    // belong to the first seed alone.
    state.counters["events_per_call"] =
        static_cast<double>(events_total) / static_cast<double>(state.iterations());
    state.counters["statements_first_call"] = static_cast<double>(statements);
    state.counters["events_first_call"] = static_cast<double>(events_one);
    state.counters["sse_body_MB_first_call"] = static_cast<double>(body_bytes) / 1048576.0;
    state.counters["peak_rss_MB"] = peakMemoryMb();
}

void BM_StreamSubgraph(benchmark::State& state) {
    run(state, true);
}
void BM_StreamSubgraphPerRowLookups(benchmark::State& state) {
    run(state, false);
}

// The argument reaches run() as state.range(0). Both benchmarks register hops 2 and 3, so their
// results compare pair by pair.
BENCHMARK(BM_StreamSubgraph)->ArgName("hops")->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamSubgraphPerRowLookups)
    ->ArgName("hops")
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond);

} // namespace
