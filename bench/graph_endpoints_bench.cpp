// The graph read routes' handlers run in process (no socket) on one generated graph, each beside
// the bare library call or statements it wraps, so that the cost of the reply shows: traverse at
// depths 3 and 10, graph path, entity detail of a hub and of a plain entity, and type counts.
//
// The graph (100k entities of one workspace, 1M relations, ten hubs of out-degree 10k, the rest
// spread by integer hashes of the row number, 100k facts naming entities spread alike) is built
// once per process in a temporary file, the same in every process, so that two builds meet the
// same paths.
#include "backend/routes/routes_graph.hpp"
#include "graph/graph_sqlite_toon.hpp"
#include "graph/graph_sqlite_traverse.hpp"
#include "graph/graph_sqlite_views.hpp"
#include "ontology/ontology_sqlite_views.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "store/facts_sqlite.hpp"

#include "handler_fixture.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

constexpr const char* kWorkspace = "bench";

using Fixture = handler_fixture::HandlerFixture;

Fixture& fixture() {
    static Fixture f(
        "quellfin-graph-endpoints-bench",
        [](const Database& db) {
            db.exec("PRAGMA cache_size = -524288");
            collections_sqlite::ensureWorkspace(db, {.workspace_id = kWorkspace});
            db.exec("BEGIN");
            // Entity 1..10 are the hubs: relations 1..100k go out of them.
            db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                    "100000) INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, "
                    "metadata_json, created_at_unix) SELECT i, 'bench', 't' || (i % 4), 'e' || i, "
                    "'{\"label\":\"E' || i || '\"}', 1 FROM n");
            db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                    "1000000) INSERT INTO graph_relation(relation_id, workspace_id, "
                    "relation_type, source_id, target_id, confidence, created_at_unix) SELECT i, "
                    "'bench', 'r' || (i % 3), CASE WHEN i <= 100000 THEN 1 + (i - 1) / 10000 ELSE "
                    "1 + (i * 2654435761) % 1000003 % 100000 END, "
                    "1 + ((i * i) % 999983 * 7919 + i) % 100000, 0.5, 1 FROM n");
            db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                    "100000) INSERT INTO agent_facts(id, schema_id, content, facets_json, "
                    "source_ref, doc_id, workspace_id, created_at_unix, updated_at_unix) SELECT "
                    "'f' || i, 's', 'c', json_object('entity_id', CAST(1 + (i * 3266489917) % "
                    "1000003 % 100000 "
                    "AS TEXT)), NULL, 1000000 + i, 'bench', i, i FROM n");
            db.exec("COMMIT");
        },
        kWorkspace);
    return f;
}

void BM_TraverseHandler(benchmark::State& state) {
    const std::string query = "workspace_id=bench&start=e" + std::to_string(50000) +
                              "&depth=" + std::to_string(state.range(0));
    Fixture& f = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.call(http_app::handleTraverse, query));
    }
}
BENCHMARK(BM_TraverseHandler)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_TraverseLibrary(benchmark::State& state) {
    const Database db = Database::openExisting(fixture().path());
    for (auto _ : state) {
        benchmark::DoNotOptimize(graph_sqlite::traverseWorkspace(
            db, kWorkspace, "e50000", std::nullopt, graph_sqlite::TraverseDirection::outbound,
            static_cast<std::size_t>(state.range(0)), std::nullopt));
    }
}
BENCHMARK(BM_TraverseLibrary)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_GraphPathHandler(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            f.call(http_app::handleGraphPath, "workspace_id=bench&source=e50000&target=e60000"));
    }
}
BENCHMARK(BM_GraphPathHandler)->Unit(benchmark::kMillisecond);

void BM_GraphPathLibrary(benchmark::State& state) {
    const Database db = Database::openExisting(fixture().path());
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            graph_sqlite::shortestPathToonWorkspace(db, kWorkspace, "e50000", "e60000", {}, 4));
    }
}
BENCHMARK(BM_GraphPathLibrary)->Unit(benchmark::kMillisecond);

// Entity 1 is a hub (10k relations out, some in); entity 50000 has about twenty.
void BM_EntityDetailHandler(benchmark::State& state) {
    const std::string query = "entity_id=" + std::to_string(state.range(0));
    Fixture& f = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.call(http_app::handleGraphEntityDetail, query));
    }
}
BENCHMARK(BM_EntityDetailHandler)->Arg(1)->Arg(50000)->Unit(benchmark::kMicrosecond);

// The four statements alone, stepped to their end.
void BM_EntityDetailStatements(benchmark::State& state) {
    const Database db = Database::openExisting(fixture().path());
    const auto id = state.range(0);
    for (auto _ : state) {
        std::size_t rows = 0;
        Statement entity(db, graph_sqlite::sql::kEntityDetailSql);
        entity.bindInt64(1, id);
        rows += entity.step() ? 1 : 0;
        Statement facts(db, facts_sqlite::sql::kEntityFactsSql);
        facts.bindText(1, kWorkspace).bindText(2, std::to_string(id)).bindInt64(3, id);
        Statement relations(db, graph_sqlite::sql::kIncidentRelationsSql);
        relations.bindText(1, kWorkspace).bindInt64(2, id);
        Statement evidence(db, graph_sqlite::sql::kEvidenceLinksSql);
        evidence.bindText(1, kWorkspace).bindInt64(2, id);
        for (Statement* stmt : {&facts, &relations, &evidence}) {
            while (stmt->step()) {
                ++rows;
            }
        }
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_EntityDetailStatements)->Arg(1)->Arg(50000)->Unit(benchmark::kMicrosecond);

void BM_TypeCountsHandler(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.call(http_app::handleGraphTypeCounts, "workspace_id=bench"));
    }
}
BENCHMARK(BM_TypeCountsHandler)->Unit(benchmark::kMillisecond);

void BM_TypeCountsStatement(benchmark::State& state) {
    const Database db = Database::openExisting(fixture().path());
    for (auto _ : state) {
        Statement stmt(db, ontology_sqlite::sql::kTypeCountsSql);
        stmt.bindText(1, kWorkspace);
        std::size_t rows = 0;
        while (stmt.step()) {
            ++rows;
        }
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_TypeCountsStatement)->Unit(benchmark::kMillisecond);

} // namespace
