// Quality convergence runs over 1M agent facts (a tenth of them schema and facet-definition
// records) beside the diagnostics benchmark's graph (100k entities, 300k relations, 10 gap
// rules): a whole run without and with persisting, and in the same program the diagnostics
// report alone and the sixteen counts alone, to show where a run's time goes; and the listing of
// a run that holds 10k actions. Deterministic data (fixed seed), in-memory databases.
#include "bench_data.hpp"
#include "quality/graph_diagnostics.hpp"
#include "quality/quality_convergence.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

namespace {

namespace qc = quality_convergence;
using facet_sqlite::Database;
using facet_sqlite::Statement;

constexpr std::int64_t kFacts = 1000000;
constexpr std::int64_t kEntities = 100000;
constexpr std::int64_t kRelations = 300000;
constexpr int kTypes = bench_data::kTypes;

const char* const kStatus[] = {"active", "inactive", "pending"};

// The diagnostics benchmark's graph and rules, with an ontology of the five entity and edge
// types so the native counts are not all 0.
void insertGraph(const Database& db, std::mt19937_64& rng) {
    for (int t = 0; t < kTypes; ++t) {
        db.exec("INSERT INTO ontology_entity_types (ontology_id, entity_type) VALUES ('b::core', "
                "'T" +
                std::to_string(t) +
                "');"
                "INSERT INTO ontology_edge_types (ontology_id, edge_type) VALUES ('b::core', 'R" +
                std::to_string(t) + "')");
    }
    {
        Statement entity(db, "INSERT INTO graph_entity (entity_id, workspace_id, entity_type, "
                             "name, metadata_json) VALUES (?1, 'b', ?2, ?3, ?4)");
        for (std::int64_t i = 1; i <= kEntities; ++i) {
            entity.bindInt64(1, i)
                .bindText(2, "T" + std::to_string(i % kTypes))
                .bindText(3, "entity " + std::to_string(i))
                .bindText(4, std::string(R"({"status":")") + kStatus[rng() % 3] + R"("})");
            entity.stepDone();
            entity.reset();
        }
    }
    {
        Statement relation(db, "INSERT INTO graph_relation (relation_id, workspace_id, "
                               "relation_type, source_id, target_id) VALUES (?1, 'b', ?2, ?3, ?4)");
        for (std::int64_t i = 1; i <= kRelations; ++i) {
            relation.bindInt64(1, i)
                .bindText(2, "R" + std::to_string(rng() % kTypes))
                .bindInt64(3, static_cast<std::int64_t>(1 + rng() % kEntities))
                .bindInt64(4, static_cast<std::int64_t>(1 + rng() % kEntities));
            relation.stepDone();
            relation.reset();
        }
    }
    Statement rule(db, "INSERT INTO graph_gap_rules (rule_id, ontology_id, workspace_id, "
                       "entity_type, relation_type, direction, min_count, label, metadata_json) "
                       "VALUES (?1, 'b::core', 'b', ?2, ?3, ?4, ?5, 'rule label', ?6)");
    const char* const directions[] = {"out", "in", "either"};
    for (int i = 0; i < 10; ++i) {
        rule.bindText(1, "rule" + std::to_string(i))
            .bindText(2, "T" + std::to_string(i % kTypes))
            .bindText(3, "R" + std::to_string((i * 3) % kTypes))
            .bindText(4, directions[i % 3])
            .bindInt64(5, 1 + i % 3)
            .bindText(6, i % 2 == 1
                             ? R"({"entity_filter":{"metadata":{"status":{"one_of":["active"]}}}})"
                             : "{}");
        rule.stepDone();
        rule.reset();
    }
}

const Database& benchDb() {
    static std::unique_ptr<Database> db;
    if (db) {
        return *db;
    }
    db = std::make_unique<Database>(Database::openInMemory());
    db->applyStandaloneSchema();
    std::mt19937_64 rng(42);
    facet_sqlite::Transaction tx(*db);
    db->exec("INSERT INTO workspaces (id, workspace_id) VALUES ('b', 'b');"
             "INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('b::core', 'b', "
             "'core')");
    bench_data::insertFacts(*db, rng, kFacts);
    insertGraph(*db, rng);
    tx.commit();
    return *db;
}

void runWith(benchmark::State& state, bool persist) {
    const Database& db = benchDb();
    std::size_t actions = 0;
    for (auto _ : state) {
        const qc::RunResult result = qc::runConvergence(
            db, {.workspace_id = "b", .limit = 200, .component_small_max = 2, .persist = persist});
        actions = result.actions_total;
        benchmark::DoNotOptimize(result.report_json.data());
    }
    state.counters["actions"] = static_cast<double>(actions);
    state.SetItemsProcessed(state.iterations() * (kFacts + kEntities + kRelations));
}

void BM_RunWithoutPersisting(benchmark::State& state) {
    runWith(state, false);
}
BENCHMARK(BM_RunWithoutPersisting)->Unit(benchmark::kMillisecond);

// Every iteration adds a run row (a new millisecond, a new id) and moves the same actions to it.
void BM_RunPersisting(benchmark::State& state) {
    runWith(state, true);
}
BENCHMARK(BM_RunPersisting)->Unit(benchmark::kMillisecond);

void BM_DiagnosticsReportAlone(benchmark::State& state) {
    const Database& db = benchDb();
    for (auto _ : state) {
        const graph_diagnostics::Report report = graph_diagnostics::buildReport(
            db, {.workspace_id = "b", .ontology_id = "b::core", .limit = 200});
        benchmark::DoNotOptimize(report.issues.size());
    }
}
BENCHMARK(BM_DiagnosticsReportAlone)->Unit(benchmark::kMillisecond);

void BM_SixteenCountsAlone(benchmark::State& state) {
    const Database& db = benchDb();
    for (auto _ : state) {
        const qc::Counts counts = qc::loadCounts(db, "b", "b::core");
        benchmark::DoNotOptimize(counts.registry_schemas);
    }
    state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_SixteenCountsAlone)->Unit(benchmark::kMillisecond);

// A run holding 10k actions of mixed severities and statuses among 100k actions of other runs.
void BM_List10kActions(benchmark::State& state) {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    db.exec("INSERT INTO workspaces (id, workspace_id) VALUES ('b', 'b')");
    bench_data::insertRemediationActions(db, 11, 10000);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string doc = qc::actionsJson(db, "run5", std::nullopt);
        bytes = doc.size();
        benchmark::DoNotOptimize(doc.data());
    }
    state.SetItemsProcessed(state.iterations() * 10000);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_List10kActions)->Unit(benchmark::kMillisecond);

} // namespace
