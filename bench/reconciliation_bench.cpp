// The ontology reconciliation report over a generated drift (200k raw entities, 1M raw
// relations, 50k runtime entities, 100k runtime relations, 2k gap rules, 100k facet assignments,
// a few hundred undeclared types in each area): the whole report capped at 200 issues and
// unbounded, and beside them the fifteen check statements stepped bare (no labels, no JSON) in
// the same run; then the workspace list over 10k workspaces and 1M graph entities. Deterministic
// data (fixed seed), in-memory databases.
#include "backend/routes/routes_workspace.hpp"
#include "quality/graph_diagnostics.hpp"
#include "quality/graph_reconciliation.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <random>
#include <string>

namespace {

namespace gd = graph_diagnostics;
using facet_sqlite::Database;
using facet_sqlite::Statement;

// These counts are also the id ranges: rows are numbered from 1 to n, and the relations draw their
// endpoints from 1 to the entity count, so every endpoint exists.
constexpr std::int64_t kRawEntities = 200000;
constexpr std::int64_t kRawRelations = 1000000;
constexpr std::int64_t kRuntimeEntities = 50000;
constexpr std::int64_t kRuntimeRelations = 100000;
constexpr std::int64_t kGapRules = 2000;
constexpr std::int64_t kFacetRows = 100000;
// The same 50 bounds both the declaration loop in driftDb and the draws in typeName, so a drawn
// "T", "E" or "D" name, whose suffix runs from 0 to 49, has been declared.
constexpr int kDeclaredTypes = 50;
// Undeclared names per area; one row in a hundred uses one.
constexpr int kUndeclared = 300;

// A declared name most of the time, an undeclared one ("U" prefix) one time in a hundred.
std::string typeName(std::mt19937_64& rng, const char* declared, const char* undeclared) {
    // Each name takes two draws, one to choose the kind and one for the suffix. For 200,000 raw
    // entities, about 2,000 rows take an undeclared name, spread over 300 suffixes, so each such
    // name covers six or seven rows on average.
    if (rng() % 100 == 0) {
        return undeclared + std::to_string(rng() % kUndeclared);
    }
    return declared + std::to_string(rng() % kDeclaredTypes);
}

// Runs one prepared statement n times, handing bind the statement and a row number that starts at
// 1. The callback sets the parameters and nothing more, because the step and the reset happen
// here. Callers keep a transaction open around it; otherwise SQLite would commit each row on its
// own.
template <typename Bind>
void insertRows(const Database& db, std::string_view sql, std::int64_t n, Bind&& bind) {
    Statement stmt(db, sql);
    for (std::int64_t i = 1; i <= n; ++i) {
        bind(stmt, i);
        stmt.stepDone();
        stmt.reset();
    }
}

// Builds the drifted workspace on the first call and returns the same database afterwards. Google
// Benchmark may enter a benchmark function several times while it settles on an iteration count,
// so without the cache the million-row fill would be repeated. Callers fetch it before their
// timing loop, which keeps the fill out of the measurement. The pointer check has no lock, so call
// it from one thread at a time, as the benchmarks here do.
const Database& driftDb() {
    static std::unique_ptr<Database> db;
    if (db) {
        return *db;
    }
    db = std::make_unique<Database>(Database::openInMemory());
    db->applyStandaloneSchema();
    // One generator feeds all the inserts below in sequence. Adding, removing or moving a single
    // draw changes all the data after it, and results are then no longer comparable with earlier
    // runs.
    std::mt19937_64 rng(42);
    facet_sqlite::Transaction tx(*db);
    db->exec("INSERT INTO workspaces (id, workspace_id) VALUES ('b', 'b');"
             "INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('b::core', 'b', "
             "'core');"
             "INSERT INTO workspace_settings (workspace_id, default_ontology_id) VALUES ('b', "
             "'b::core');"
             "INSERT INTO ontology_namespaces (ontology_id, namespace) VALUES ('b::core', 'n')");
    // Declared types; the first five edge types constrain both endpoints, so about a tenth of the
    // relations contradict them.
    for (int i = 0; i < kDeclaredTypes; ++i) {
        const std::string t = std::to_string(i);
        db->exec("INSERT INTO ontology_entity_types (ontology_id, entity_type) VALUES ('b::core', "
                 "'T" +
                 t + "')");
        // For i = 0 this gives 'T0', 'T1' and for i = 4 it gives 'T4', 'T5'; from 5 on both ends
        // are NULL. Five of 50 edge types are thus constrained, and a random pair of entities fits
        // such a constraint only about once in 2,500, so nearly all relations of those types
        // contradict it.
        const std::string endpoints =
            i < 5 ? "'T" + t + "', 'T" + std::to_string((i + 1) % kDeclaredTypes) + "'"
                  : "NULL, NULL";
        db->exec("INSERT INTO ontology_edge_types (ontology_id, edge_type, source_entity_type, "
                 "target_entity_type) VALUES ('b::core', 'E" +
                 t + "', " + endpoints + ")");
        db->exec("INSERT INTO ontology_dimensions (ontology_id, namespace, dimension) VALUES "
                 "('b::core', 'n', 'D" +
                 t + "')");
        db->exec("INSERT INTO ontology_values (ontology_id, namespace, dimension, value_id, value) "
                 "VALUES ('b::core', 'n', 'D" +
                 t + "', 1, 'V')");
    }
    insertRows(*db,
               "INSERT INTO entities_raw (entity_id, workspace_id, ontology_id, entity_type, name) "
               "VALUES (?1, 'b', 'b::core', ?2, ?3)",
               kRawEntities, [&](Statement& s, std::int64_t i) {
                   s.bindInt64(1, i)
                       .bindText(2, typeName(rng, "T", "U"))
                       .bindText(3, "e" + std::to_string(i));
               });
    insertRows(*db,
               "INSERT INTO relations_raw (relation_id, workspace_id, ontology_id, edge_type, "
               "source_entity_id, target_entity_id) VALUES (?1, 'b', 'b::core', ?2, ?3, ?4)",
               kRawRelations, [&](Statement& s, std::int64_t i) {
                   // Chained calls evaluate their arguments from left to right since C++17, so the
                   // type, the source and the target take their draws in a fixed order. The two
                   // ends are drawn independently, so self-loops and repeated pairs can occur.
                   s.bindInt64(1, i)
                       .bindText(2, typeName(rng, "E", "X"))
                       .bindInt64(3, static_cast<std::int64_t>(1 + rng() % kRawEntities))
                       .bindInt64(4, static_cast<std::int64_t>(1 + rng() % kRawEntities));
               });
    insertRows(*db,
               "INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name) VALUES (?1, "
               "'b', ?2, ?3)",
               kRuntimeEntities, [&](Statement& s, std::int64_t i) {
                   s.bindInt64(1, i)
                       .bindText(2, typeName(rng, "T", "U"))
                       .bindText(3, "g" + std::to_string(i));
               });
    insertRows(*db,
               "INSERT INTO graph_relation (relation_id, workspace_id, relation_type, source_id, "
               "target_id) VALUES (?1, 'b', ?2, ?3, ?4)",
               kRuntimeRelations, [&](Statement& s, std::int64_t i) {
                   // Endpoints are drawn from the runtime entity range, 1 to 50,000, and not from
                   // the larger raw range, so they refer to rows of graph_entity.
                   s.bindInt64(1, i)
                       .bindText(2, typeName(rng, "E", "X"))
                       .bindInt64(3, static_cast<std::int64_t>(1 + rng() % kRuntimeEntities))
                       .bindInt64(4, static_cast<std::int64_t>(1 + rng() % kRuntimeEntities));
               });
    insertRows(*db,
               "INSERT INTO graph_gap_rules (rule_id, ontology_id, workspace_id, entity_type, "
               "relation_type, direction, target_entity_type, label) VALUES (?1, 'b::core', 'b', "
               "?2, ?3, 'out', ?4, 'r')",
               kGapRules, [&](Statement& s, std::int64_t i) {
                   // The three names are drawn independently, so each column is undeclared in
                   // about 20 of the 2,000 rules, and about 59 rules have at least one undeclared
                   // name.
                   s.bindText(1, "r" + std::to_string(i))
                       .bindText(2, typeName(rng, "T", "U"))
                       .bindText(3, typeName(rng, "E", "X"))
                       .bindText(4, typeName(rng, "T", "U"));
               });
    // Only c0 and c1 are linked to the ontology. The facet rows below spread evenly over all four
    // collections and all name b::core, so about half of the 100,000 sit in a collection without
    // that link.
    db->exec("INSERT INTO collections (collection_id, workspace_id, name) VALUES ('c0', 'b', "
             "'c0'), ('c1', 'b', 'c1'), ('c2', 'b', 'c2'), ('c3', 'b', 'c3');"
             "INSERT INTO collection_ontologies (workspace_id, collection_id, ontology_id) VALUES "
             "('b', 'c0', 'b::core'), ('b', 'c1', 'b::core')");
    insertRows(*db,
               "INSERT INTO facet_assignments_raw (workspace_id, collection_id, target_kind, "
               "doc_id, ontology_id, namespace, dimension, value) VALUES ('b', ?1, 'doc', ?2, "
               "'b::core', 'n', ?3, ?4)",
               kFacetRows, [&](Statement& s, std::int64_t i) {
                   s.bindText(1, "c" + std::to_string(rng() % 4))
                       .bindInt64(2, i)
                       .bindText(3, typeName(rng, "D", "UD"))
                       .bindText(4, typeName(rng, "V", "UV"));
               });
    // Twenty schema facts that claim to be generated from ontology "old", which has no row in
    // ontologies. Each has its own schema_id, old0 to old19, so they stay distinct.
    for (int i = 0; i < 20; ++i) {
        db->exec("INSERT INTO agent_facts (id, schema_id, content, facets_json, workspace_id) "
                 "VALUES ('p" +
                 std::to_string(i) +
                 "', 'loomcore:schema', 's', "
                 "'{\"schema_id\":\"old" +
                 std::to_string(i) +
                 "\",\"generated_from\":\"ontology\",\"ontology_id\":\"old\"}', 'b')");
    }
    tx.commit();
    return *db;
}

// Times the building of the whole JSON body for one issue limit. The byte counter is overwritten
// on each pass, so it shows the size of one report and not a sum over iterations.
void report(benchmark::State& state, std::size_t limit) {
    const Database& db = driftDb();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string body = gd::reconciliationJson(db, {.workspace_id = "b", .limit = limit});
        bytes = body.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ReportLimit200(benchmark::State& state) {
    report(state, 200);
}
BENCHMARK(BM_ReportLimit200)->Unit(benchmark::kMillisecond);

void BM_ReportUnbounded(benchmark::State& state) {
    // SIZE_MAX is larger than any possible number of issues, so the limit never cuts the report.
    report(state, SIZE_MAX);
}
BENCHMARK(BM_ReportUnbounded)->Unit(benchmark::kMillisecond);

// The position in this table matters: stepBare binds entry 0 differently from the rest, and
// BM_StatementBare selects entries by index. The first member is used as the benchmark label.
const std::array<std::pair<const char*, std::string_view>, 15> kChecks{{
    {"ontology_present", gd::sql::kOntologyExists},
    {"registry_present", gd::sql::kReconcileRegistryProjectionPresent},
    {"registry_orphans", gd::sql::kReconcileRegistryProjectionOrphans},
    {"raw_entity_types", gd::sql::kReconcileRawEntityTypes},
    {"raw_edge_types", gd::sql::kReconcileRawEdgeTypes},
    {"raw_endpoints", gd::sql::kReconcileRawEndpointMismatches},
    {"runtime_entity_types", gd::sql::kReconcileRuntimeEntityTypes},
    {"runtime_relation_types", gd::sql::kReconcileRuntimeRelationTypes},
    {"runtime_endpoints", gd::sql::kReconcileRuntimeEndpointMismatches},
    {"gap_entity_types", gd::sql::kReconcileGapRuleEntityTypes},
    {"gap_relation_types", gd::sql::kReconcileGapRuleRelationTypes},
    {"gap_target_types", gd::sql::kReconcileGapRuleTargetTypes},
    {"facet_dimensions", gd::sql::kReconcileFacetDimensions},
    {"facet_values", gd::sql::kReconcileFacetValues},
    {"collection_bindings", gd::sql::kReconcileCollectionBindings},
}};

// Every row of one check's statement, stepped without building anything.
std::int64_t stepBare(const Database& db, std::size_t check) {
    // The statement is prepared anew on each call, so the timings include SQLite's compilation of
    // the SQL as well as the stepping.
    Statement stmt(db, kChecks[check].second);
    // The first check takes only the ontology id, as ?1. The others take the workspace as ?1 and
    // the ontology as ?2, and a check added to the table must follow that order.
    if (check == 0) {
        stmt.bindText(1, "b::core");
    } else {
        stmt.bindText(1, "b").bindText(2, "b::core");
    }
    std::int64_t rows = 0;
    while (stmt.step()) {
        ++rows;
    }
    return rows;
}

// All fifteen statements stepped to their end: the floor under the unbounded report.
void BM_StatementsBare(benchmark::State& state) {
    const Database& db = driftDb();
    std::int64_t rows = 0;
    for (auto _ : state) {
        // Starting from zero on each pass leaves the row count of a single pass, which is then
        // multiplied by the iterations to give the items. This holds because the data does not
        // change between passes.
        rows = 0;
        for (std::size_t i = 0; i < kChecks.size(); ++i) {
            rows += stepBare(db, i);
        }
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_StatementsBare)->Unit(benchmark::kMillisecond);

void BM_StatementBare(benchmark::State& state) {
    const Database& db = driftDb();
    const auto check = static_cast<std::size_t>(state.range(0));
    state.SetLabel(kChecks[check].first);
    std::int64_t rows = 0;
    for (auto _ : state) {
        rows = stepBare(db, check);
    }
    state.counters["rows"] = static_cast<double>(rows);
}
// DenseRange includes both ends, so 0 to 14 covers the 15 entries. Change it together with the
// size of kChecks, because the index is used without a bounds check.
BENCHMARK(BM_StatementBare)->DenseRange(0, 14)->Unit(benchmark::kMillisecond);

constexpr std::int64_t kWorkspaces = 10000;
constexpr std::int64_t kListEntities = 1000000;

// Built once and kept like driftDb, but as a separate database with its own seed, so changes to
// the drift data leave the list figures alone. Each workspace holds about 100 entities on average
// (1,000,000 over 10,000).
const Database& listDb() {
    static std::unique_ptr<Database> db;
    if (db) {
        return *db;
    }
    db = std::make_unique<Database>(Database::openInMemory());
    db->applyStandaloneSchema();
    std::mt19937_64 rng(7);
    facet_sqlite::Transaction tx(*db);
    // ?1 appears three times, so one bind fills the id, the workspace_id and the label.
    insertRows(*db, "INSERT INTO workspaces (id, workspace_id, label) VALUES (?1, ?1, ?1)",
               kWorkspaces,
               [&](Statement& s, std::int64_t i) { s.bindText(1, "w" + std::to_string(i)); });
    // Doubling the row number gives w2, w4 and so on up to w10000. Even workspaces therefore have
    // a settings row with a NULL ontology and odd ones have none, so the list meets both cases.
    insertRows(*db,
               "INSERT INTO workspace_settings (workspace_id, default_ontology_id) VALUES (?1, "
               "NULL)",
               kWorkspaces / 2,
               [&](Statement& s, std::int64_t i) { s.bindText(1, "w" + std::to_string(i * 2)); });
    insertRows(*db,
               "INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name) VALUES (?1, "
               "?2, 'T', ?3)",
               kListEntities, [&](Statement& s, std::int64_t i) {
                   s.bindInt64(1, i)
                       .bindText(2, "w" + std::to_string(1 + rng() % kWorkspaces))
                       .bindText(3, "n" + std::to_string(i));
               });
    tx.commit();
    return *db;
}

// Calls the body builder directly, without a server or a request. Items are counted as workspaces,
// so the rate reads as workspaces listed per second and compares directly with the bare statement
// below.
void BM_WorkspaceList(benchmark::State& state) {
    const Database& db = listDb();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string body = http_app::workspaceListBody(db);
        bytes = body.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations() * kWorkspaces);
}
BENCHMARK(BM_WorkspaceList)->Unit(benchmark::kMillisecond);

// The list statement stepped bare, for comparison.
void BM_WorkspaceListStatementBare(benchmark::State& state) {
    const Database& db = listDb();
    for (auto _ : state) {
        // Preparing inside the loop makes each iteration pay for compiling the SQL as well as for
        // reading the rows.
        Statement stmt(db, collections_sqlite::sql::kWorkspaceListSql);
        std::int64_t rows = 0;
        while (stmt.step()) {
            ++rows;
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * kWorkspaces);
}
BENCHMARK(BM_WorkspaceListStatementBare)->Unit(benchmark::kMillisecond);

} // namespace
