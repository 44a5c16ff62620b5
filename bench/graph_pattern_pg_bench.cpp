// One pattern query through `graph_pattern_bridge::execute` on each back end, in the same run:
// PostgreSQL (a new psql process per query: start, connect, call the graph function, print) and
// SQLite (in process, over a small in-memory graph). Started by bench/graph_pattern_pg_bench.sh,
// which stands up a throw-away server and sets PGHOST, PGUSER, PGDATABASE and PSQLRC; without
// PGHOST the PostgreSQL case is skipped with an error naming that script.
#include "graph/graph_pattern_bridge.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

using graph_pattern_bridge::Backend;

const std::string kQuery = "WORKSPACE w\n"
                           "MATCH (c:Company {name: 'c1'})-[r:OWNS]->(s:Company)\n"
                           "WHERE s.confidence >= 0.5\n"
                           "PROJECT c.name, s.name\n"
                           "LIMIT 20";

// Workspace "w": 1000 companies, each owning the next ten.
const facet_sqlite::Database& smallGraph() {
    static const facet_sqlite::Database db = [] {
        facet_sqlite::Database opened = facet_sqlite::Database::openInMemory();
        opened.applyStandaloneSchema();
        opened.exec("INSERT INTO workspaces(id, workspace_id) VALUES ('w', 'w')");
        {
            facet_sqlite::Transaction tx(opened);
            facet_sqlite::Statement entity(
                opened, "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, "
                        "confidence, metadata_json) VALUES (?1, 'w', 'Company', ?2, ?3, '{}')");
            for (std::int64_t id = 1; id <= 1000; ++id) {
                entity.bindInt64(1, id)
                    .bindText(2, "c" + std::to_string(id))
                    .bindDouble(3, static_cast<double>(id % 100) / 100.0);
                entity.stepDone();
                entity.reset();
            }
            facet_sqlite::Statement relation(
                opened, "INSERT INTO graph_relation(relation_id, workspace_id, relation_type, "
                        "source_id, target_id, confidence) VALUES (?1, 'w', 'OWNS', ?2, ?3, 1.0)");
            std::int64_t next = 1;
            for (std::int64_t source = 1; source <= 1000; ++source) {
                for (std::int64_t k = 1; k <= 10; ++k) {
                    relation.bindInt64(1, next++).bindInt64(2, source).bindInt64(
                        3, (source + k) % 1000 + 1);
                    relation.stepDone();
                    relation.reset();
                }
            }
            tx.commit();
        }
        return opened;
    }();
    return db;
}

void runQuery(benchmark::State& state, Backend backend) {
    const facet_sqlite::Database& db = smallGraph();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string result = graph_pattern_bridge::execute(
            db, {.query = kQuery, .options_json = "{}", .backend = backend, .debug = false});
        bytes += result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["result_bytes"] =
        benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}

void BM_PatternQueryPostgres(benchmark::State& state) {
    const char* host = std::getenv("PGHOST");
    if (host == nullptr || *host == '\0') {
        state.SkipWithError("PGHOST is not set: run bench/graph_pattern_pg_bench.sh");
        return;
    }
    runQuery(state, Backend::postgres);
}

void BM_PatternQuerySqlite(benchmark::State& state) {
    runQuery(state, Backend::sqlite);
}

BENCHMARK(BM_PatternQueryPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PatternQuerySqlite)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
