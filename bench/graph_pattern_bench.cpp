// Graph pattern queries: parse and validation alone; the node plan over 10^5 entities of one
// type; the edge plan with 0, 1 and 4 property joins, and with no end named (beside the same rows
// written by hand), with ranges on both ends' names, a named target with a range on the source,
// both ends named, and a number too long for a double compared with a confidence; HOPS 1..3, 1..10
// and 1..2^63-1 over a dense cyclic core (10^5 entities, 10^6 relations), beside the single
// recursive statement the walk replaced, to show how the cost grows with the maximum; and the
// bundle look-up at 10^4 and 10^6 entities. Each query runs beside its own statement text prepared
// and stepped directly, without parsing or JSON. In-memory databases, fixed data.
#include "graph/graph_pattern.hpp"
#include "store/facet_sqlite.hpp"
#include "support/hops_reference.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>

namespace {

namespace gp = graph_pattern;
using facet_sqlite::Database;
using facet_sqlite::Statement;

constexpr std::int64_t kEntities = 100000;
constexpr std::int64_t kRelations = 1000000;

// Workspace "w": kEntities companies; each owns ten others chosen at random, so every walk meets
// cycles; each relation carries four integer properties.
const Database& patternDb() {
    static std::unique_ptr<Database> db;
    if (db) {
        return *db;
    }
    db = std::make_unique<Database>(Database::openInMemory());
    db->applyStandaloneSchema();
    db->exec("INSERT INTO workspaces(id, workspace_id) VALUES ('w', 'w')");
    std::mt19937_64 rng(5);
    facet_sqlite::Transaction tx(*db);
    {
        Statement entity(*db, "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, "
                              "name, confidence, metadata_json) VALUES (?1, 'w', 'Company', ?2, "
                              "?3, '{\"country\":\"DE\"}')");
        for (std::int64_t id = 1; id <= kEntities; ++id) {
            entity.bindInt64(1, id)
                .bindText(2, "c" + std::to_string(id))
                .bindDouble(3, static_cast<double>(rng() % 100) / 100.0);
            entity.stepDone();
            entity.reset();
        }
    }
    {
        Statement relation(*db, "INSERT INTO graph_relation(relation_id, workspace_id, "
                                "relation_type, source_id, target_id, confidence) VALUES (?1, "
                                "'w', 'OWNS', ?2, ?3, 1.0)");
        Statement property(*db, "INSERT INTO graph_relation_property(relation_id, property_key, "
                                "value_type, value_integer) VALUES (?1, ?2, 'number', ?3)");
        for (std::int64_t id = 1; id <= kRelations; ++id) {
            const auto source = static_cast<std::int64_t>((id - 1) / 10 + 1);
            const auto target = static_cast<std::int64_t>(rng() % kEntities + 1);
            relation.bindInt64(1, id).bindInt64(2, source).bindInt64(3, target);
            relation.stepDone();
            relation.reset();
            // Properties only on the first relations keep the file's size reasonable; the edge
            // plans below start from c1, whose relations are among them.
            if (id <= 100000) {
                for (const char* key : {"p0", "p1", "p2", "p3"}) {
                    property.bindInt64(1, id).bindText(2, key).bindInt64(
                        3, static_cast<std::int64_t>(rng() % 100));
                    property.stepDone();
                    property.reset();
                }
            }
        }
    }
    tx.commit();
    return *db;
}

// Workspaces with `count` projection results, one per projection id.
const Database& bundleDb(std::int64_t count) {
    static std::map<std::int64_t, std::unique_ptr<Database>> dbs;
    auto& db = dbs[count];
    if (db) {
        return *db;
    }
    db = std::make_unique<Database>(Database::openInMemory());
    db->applyStandaloneSchema();
    db->exec("INSERT INTO workspaces(id, workspace_id) VALUES ('w', 'w')");
    facet_sqlite::Transaction tx(*db);
    Statement entity(*db, "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, "
                          "confidence, metadata_json) VALUES (?1, 'w', 'ProjectionResult', ?2, "
                          "0.5, ?3)");
    for (std::int64_t id = 1; id <= count; ++id) {
        entity.bindInt64(1, id)
            .bindText(2, "r" + std::to_string(id))
            .bindText(3, R"({"projection_id":"p)" + std::to_string(id) + R"("})");
        entity.stepDone();
        entity.reset();
    }
    tx.commit();
    return *db;
}

const std::string kNodeQuery = "WORKSPACE w\nMATCH (n:Company)\nWHERE n.confidence >= 0.5\n"
                               "PROJECT n.name, n.confidence, n.metadata.country\nLIMIT 1000";

std::string edgeQuery(int property_joins) {
    std::string text = "WORKSPACE w\nMATCH (a:Company {name: 'c1'})-[r:OWNS]->(b:Company)\n";
    std::string where;
    std::string project = "PROJECT a.name, b.name";
    for (int i = 0; i < property_joins; ++i) {
        where +=
            (i == 0 ? "WHERE " : " AND ") + std::string("r.prop.p") + std::to_string(i) + " >= 0";
        project += ", r.prop.p" + std::to_string(i);
    }
    if (!where.empty()) {
        text += where + "\n";
    }
    return text + project;
}

std::string hopsQuery(std::int64_t max_hops) {
    return "WORKSPACE w\nMATCH (a:Company {name: 'c1'})-[r:OWNS]->(b:Company)\nWHERE "
           "r.relation_type IN ('OWNS')\nHOPS 1.." +
           std::to_string(max_hops) + "\nPROJECT b.name\nLIMIT 1000";
}

void BM_ParseAndValidate(benchmark::State& state) {
    const std::string text = edgeQuery(4);
    for (auto _ : state) {
        gp::Query query = gp::parse(text);
        gp::validateQuery(query);
        benchmark::DoNotOptimize(query);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndValidate);

void runQuery(benchmark::State& state, const Database& db, const std::string& text) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string document = gp::executeSqlite(db, text);
        bytes = document.size();
        benchmark::DoNotOptimize(document);
    }
    state.counters["document_bytes"] = static_cast<double>(bytes);
}

// The plan's own statement text, bound as the plan binds it and stepped to the end: what the
// query costs without parsing, validation and the result document. `bind` fills the parameters.
template <typename Bind>
void runStatementOnly(benchmark::State& state, const Database& db, const std::string& sql,
                      int parameters, Bind&& bind) {
    {
        Statement probe(db, sql);
        if (sqlite3_bind_parameter_count(probe.raw()) != parameters) {
            state.SkipWithError("the plan numbers its parameters differently");
            return;
        }
    }
    std::int64_t rows = 0;
    for (auto _ : state) {
        Statement stmt(db, sql);
        bind(stmt);
        rows = 0;
        while (stmt.step()) {
            ++rows;
        }
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(rows);
}

std::string statementOf(const std::string& text, std::string (*plan)(const gp::Query&)) {
    gp::Query query = gp::parse(text);
    gp::validateQuery(query);
    return plan(query);
}

void BM_NodePlan(benchmark::State& state) {
    runQuery(state, patternDb(), kNodeQuery);
}
BENCHMARK(BM_NodePlan)->Unit(benchmark::kMillisecond);

void BM_NodeStatementOnly(benchmark::State& state) {
    runStatementOnly(
        state, patternDb(), statementOf(kNodeQuery, gp::nodeStatementText), 3,
        [](Statement& stmt) { stmt.bindText(1, "w").bindText(2, "Company").bindDouble(3, 0.5); });
}
BENCHMARK(BM_NodeStatementOnly)->Unit(benchmark::kMillisecond);

void BM_EdgePlan(benchmark::State& state) {
    runQuery(state, patternDb(), edgeQuery(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_EdgePlan)->Arg(0)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_EdgeStatementOnly(benchmark::State& state) {
    runStatementOnly(state, patternDb(), statementOf(edgeQuery(0), gp::edgeStatementText), 5,
                     [](Statement& stmt) {
                         stmt.bindText(1, "w")
                             .bindText(2, "Company")
                             .bindText(3, "OWNS")
                             .bindText(4, "Company")
                             .bindText(5, "c1");
                     });
}
BENCHMARK(BM_EdgeStatementOnly)->Unit(benchmark::kMicrosecond);

// No end named: the sources are chosen by a condition on their confidence (1% of the companies,
// about 10^4 relations before the LIMIT).
const std::string kUnanchoredEdgeQuery =
    "WORKSPACE w\nMATCH (a:Company)-[r:OWNS]->(b:Company)\nWHERE a.confidence >= 0.99\n"
    "PROJECT a.name, b.name";

void BM_EdgeUnanchoredPlan(benchmark::State& state) {
    runQuery(state, patternDb(), kUnanchoredEdgeQuery);
}
BENCHMARK(BM_EdgeUnanchoredPlan)->Unit(benchmark::kMicrosecond);

void BM_EdgeUnanchoredStatementOnly(benchmark::State& state) {
    runStatementOnly(state, patternDb(), statementOf(kUnanchoredEdgeQuery, gp::edgeStatementText),
                     5, [](Statement& stmt) {
                         stmt.bindText(1, "w")
                             .bindText(2, "Company")
                             .bindText(3, "OWNS")
                             .bindText(4, "Company")
                             .bindDouble(5, 0.99);
                     });
}
BENCHMARK(BM_EdgeUnanchoredStatementOnly)->Unit(benchmark::kMicrosecond);

// The same rows written by hand: the sources by workspace and type, their live relations by the
// source index, the targets by key.
void BM_EdgeUnanchoredHandWritten(benchmark::State& state) {
    runStatementOnly(
        state, patternDb(),
        "SELECT a.entity_id, a.entity_type, a.name, a.confidence, a.metadata_json, "
        "r.relation_id, r.relation_type, r.confidence, r.metadata_json, b.entity_id, "
        "b.entity_type, b.name, b.confidence, b.metadata_json FROM graph_entity a "
        "CROSS JOIN graph_relation r ON r.source_id = a.entity_id AND r.deprecated_at IS NULL "
        "CROSS JOIN graph_entity b ON b.entity_id = r.target_id WHERE a.workspace_id = ?1 AND "
        "a.entity_type = ?2 AND a.deprecated_at IS NULL AND a.confidence >= ?5 AND "
        "r.workspace_id = ?1 AND r.relation_type = ?3 AND b.workspace_id = ?1 AND b.entity_type "
        "= ?4 AND b.deprecated_at IS NULL ORDER BY r.confidence DESC, r.relation_id LIMIT 100",
        5, [](Statement& stmt) {
            stmt.bindText(1, "w")
                .bindText(2, "Company")
                .bindText(3, "OWNS")
                .bindText(4, "Company")
                .bindDouble(5, 0.99);
        });
}
BENCHMARK(BM_EdgeUnanchoredHandWritten)->Unit(benchmark::kMicrosecond);

// Ranges on both ends' names and no end named (1,110 companies on each side, about 11k relations
// leave the chosen sources, about 120 of them reach a chosen target): the join must read one
// end, its relations and the other end by key, not every pair of the two ranges.
void BM_EdgeRangesOnBothEnds(benchmark::State& state) {
    runQuery(state, patternDb(),
             "WORKSPACE w\nMATCH (a:Company)-[r:OWNS]->(b:Company)\nWHERE a.name > 'c99' AND "
             "b.name > 'c99'\nPROJECT a.name, b.name\nLIMIT 1000");
}
BENCHMARK(BM_EdgeRangesOnBothEnds)->Unit(benchmark::kMillisecond);

// The target named, a range on the source's names (about 11k companies).
void BM_EdgeNamedTargetRangeOnSource(benchmark::State& state) {
    runQuery(state, patternDb(),
             "WORKSPACE w\nMATCH (a:Company)-[r:OWNS]->(b:Company {name: 'c5'})\nWHERE a.name > "
             "'c9'\nPROJECT a.name, b.name");
}
BENCHMARK(BM_EdgeNamedTargetRangeOnSource)->Unit(benchmark::kMicrosecond);

// Both ends named: the relations of c1 (whose first target is named, whoever it is).
void BM_EdgeBothEndsNamed(benchmark::State& state) {
    const Database& db = patternDb();
    static const std::string target = [&db] {
        Statement stmt(db, "SELECT 'c' || target_id FROM graph_relation WHERE source_id = 1 "
                           "ORDER BY relation_id LIMIT 1");
        stmt.stepRow();
        return stmt.columnText(0);
    }();
    runQuery(state, db,
             "WORKSPACE w\nMATCH (a:Company {name: 'c1'})-[r:OWNS]->(b:Company {name: '" + target +
                 "'})\nPROJECT a.name, b.name");
}
BENCHMARK(BM_EdgeBothEndsNamed)->Unit(benchmark::kMicrosecond);

// A wide range on the source's names (about 10^5 companies) and a narrow one on the target's (11
// companies, about 110 relations): arg 0 the whole query, which counts both ranges and starts
// from the target; arg 1 the mirror (the narrow range on the source). The plan that starts from
// the source whatever the ranges, as it did on a tie before the count, runs beside it.
const std::string kWideSourceNarrowTarget[] = {
    "WORKSPACE w\nMATCH (a:Company)-[r:OWNS]->(b:Company)\nWHERE a.name >= 'c1' AND b.name >= "
    "'c9999'\nPROJECT a.name, b.name\nLIMIT 100",
    "WORKSPACE w\nMATCH (a:Company)-[r:OWNS]->(b:Company)\nWHERE a.name >= 'c9999' AND b.name >= "
    "'c1'\nPROJECT a.name, b.name\nLIMIT 100"};

void BM_EdgeRangesOfUnequalWidth(benchmark::State& state) {
    runQuery(state, patternDb(), kWideSourceNarrowTarget[state.range(0)]);
}
BENCHMARK(BM_EdgeRangesOfUnequalWidth)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_EdgeRangesOfUnequalWidthFromSource(benchmark::State& state) {
    const bool mirror = state.range(0) == 1;
    runStatementOnly(state, patternDb(),
                     statementOf(kWideSourceNarrowTarget[state.range(0)], gp::edgeStatementText), 6,
                     [mirror](Statement& stmt) {
                         stmt.bindText(1, "w")
                             .bindText(2, "Company")
                             .bindText(3, "OWNS")
                             .bindText(4, "Company")
                             .bindText(5, mirror ? "c9999" : "c1")
                             .bindText(6, mirror ? "c1" : "c9999");
                     });
}
BENCHMARK(BM_EdgeRangesOfUnequalWidthFromSource)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A number of n digits that is no finite double ("1" and n - 1 zeros), compared with every
// company's confidence and, in the edge plan, with each relation's confidence after the
// unanchored query's 1% of sources.
std::string longNumber(std::int64_t digits) {
    return "1" + std::string(static_cast<std::size_t>(digits - 1), '0');
}

void BM_NodeLongNumber(benchmark::State& state) {
    runQuery(state, patternDb(),
             "WORKSPACE w\nMATCH (n:Company)\nWHERE n.confidence >= " + longNumber(state.range(0)) +
                 "\nPROJECT n.name\nLIMIT 10");
}
BENCHMARK(BM_NodeLongNumber)->Arg(400)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_EdgeLongNumber(benchmark::State& state) {
    runQuery(state, patternDb(),
             "WORKSPACE w\nMATCH (a:Company)-[r:OWNS]->(b:Company)\nWHERE a.confidence >= 0.99 "
             "AND r.confidence >= " +
                 longNumber(state.range(0)) + "\nPROJECT a.name, b.name\nLIMIT 10");
}
BENCHMARK(BM_EdgeLongNumber)->Arg(400)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_HopsPlan(benchmark::State& state) {
    runQuery(state, patternDb(), hopsQuery(state.range(0)));
}
BENCHMARK(BM_HopsPlan)
    ->Arg(3)
    ->Arg(10)
    ->Arg(std::numeric_limits<std::int64_t>::max())
    ->Unit(benchmark::kMillisecond);

// The single recursive statement the walk replaced, over (entity, depth) pairs, with the same
// answer: the anchor the walk is measured against.
void BM_HopsRecursiveStatement(benchmark::State& state) {
    gp::Query query = gp::parse(hopsQuery(state.range(0)));
    gp::validateQuery(query);
    const Database& db = patternDb();
    std::size_t bytes = 0;
    for (auto _ : state) {
        Statement stmt = hops_reference::statement(db, query);
        const std::string document = gp::rowsToJson(stmt, query, nullptr);
        bytes = document.size();
        benchmark::DoNotOptimize(document);
    }
    state.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HopsRecursiveStatement)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_BundleLookup(benchmark::State& state) {
    const Database& db = bundleDb(state.range(0));
    runQuery(state, db,
             "WORKSPACE w\nMATCH (p:ProjectionResult)\nWHERE p.metadata.projection_id = "
             "'p77'\nPROJECT BUNDLE projection_get");
}
BENCHMARK(BM_BundleLookup)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// The bundle statement alone, bound and stepped directly.
void BM_BundleStatementOnly(benchmark::State& state) {
    const Database& db = bundleDb(state.range(0));
    for (auto _ : state) {
        Statement stmt(db, gp::sql::kBundleProjectionGetSql);
        stmt.bindText(1, "w").bindText(2, "p77").bindInt64(3, 100);
        std::int64_t rows = 0;
        while (stmt.step()) {
            ++rows;
        }
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_BundleStatementOnly)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

} // namespace
