// Structured-import validations at the sizes operators run them: bundle validation of a
// 10^6-row facets file beside the dry run's read of the same file (the difference is the
// source_ref checks), the five provenance counts over 10^6 tagged facts and provenance rows with
// 10^6 facts of another workspace beside them, and drift over a directory of 1,000 small files.
// Data is generated from fixed seeds; files live in one temporary directory per run.
#include "store/facet_sqlite.hpp"
#include "structured_import/structured_import.hpp"
#include "structured_import/structured_import_drift.hpp"
#include "support/process.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

constexpr std::int64_t kFacetRows = 1'000'000;
constexpr std::int64_t kFacts = 1'000'000;
constexpr int kDriftFiles = 1000;

test_support::TempDir& scratch() {
    static test_support::TempDir dir;
    return dir;
}

// source_ref and four more columns, every reference distinct so the run ends clean.
const std::string& facetsDir() {
    static const std::string dir = [] {
        std::mt19937_64 random(37);
        std::string csv = "source_ref,entity_type,name,amount,status\n";
        csv.reserve(static_cast<std::size_t>(kFacetRows) * 48);
        for (std::int64_t i = 0; i < kFacetRows; ++i) {
            csv += "orders:" + std::to_string(i) + ",orders,name " +
                   std::to_string(random() % 100000) + "," + std::to_string(random() % 1000) +
                   (i % 3 == 0 ? ",open\n" : ",closed\n");
        }
        test_support::writeFile(scratch().file("bundle/kwz_facets_import.csv"), csv);
        test_support::writeFile(scratch().file("model.json"), R"({"entity_types":[]})");
        return scratch().file("bundle");
    }();
    return dir;
}

void BM_ValidateBundle(benchmark::State& state) {
    const std::string dir = facetsDir();
    for (auto _ : state) {
        structured_import::validateBundle(scratch().file("model.json"), std::nullopt, dir);
    }
    state.SetItemsProcessed(state.iterations() * kFacetRows);
}
BENCHMARK(BM_ValidateBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DryRunCountsSameFile(benchmark::State& state) {
    const std::string path = facetsDir() + "/kwz_facets_import.csv";
    for (auto _ : state) {
        benchmark::DoNotOptimize(structured_import::dryRunCounts(path, std::nullopt));
    }
    state.SetItemsProcessed(state.iterations() * kFacetRows);
}
BENCHMARK(BM_DryRunCountsSameFile)->Unit(benchmark::kMillisecond)->UseRealTime();

const facet_sqlite::Database& provenanceDb() {
    static const facet_sqlite::Database db = [] {
        facet_sqlite::Database opened = facet_sqlite::Database::open(scratch().file("p.sqlite"));
        opened.applyStandaloneSchema();
        opened.exec("PRAGMA foreign_keys = OFF");
        opened.exec("BEGIN");
        // Every tenth fact of w1 lacks provenance and every tenth provenance row its table id,
        // so the counts are not all zero.
        opened.exec(R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 1000000)
INSERT INTO agent_facts(id, schema_id, content, facets_json, workspace_id, source_ref)
SELECT 'w1-' || i, 's', '', '{"source":"structured_import"}', 'w1', 'r' || i FROM n
UNION ALL
SELECT 'w2-' || i, 's', '', '{"source":"structured_import"}', 'w2', 'r' || i FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 1000000)
INSERT INTO structured_import_provenance(workspace_id, source_ref, source_tag, table_id, fact_id)
SELECT 'w1', CASE WHEN i % 10 = 0 THEN 'other' || i ELSE 'r' || i END, 'structured_import',
       CASE WHEN i % 10 = 5 THEN NULL ELSE 1 END, 'w1-' || i FROM n;
)sql");
        opened.exec("COMMIT");
        opened.exec("ANALYZE");
        return opened;
    }();
    return db;
}

void BM_ProvenanceCounts(benchmark::State& state) {
    const facet_sqlite::Database& db = provenanceDb();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            structured_import::validateImportProvenance(db, "w1", "structured_import", false));
    }
    state.SetItemsProcessed(state.iterations() * kFacts);
}
BENCHMARK(BM_ProvenanceCounts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DriftOverSmallFiles(benchmark::State& state) {
    static const std::string dir = [] {
        for (int i = 0; i < kDriftFiles; ++i) {
            test_support::writeFile(scratch().file("drift/t" + std::to_string(i) + ".csv"),
                                    "id,name,amount\n1,a,2\n2,b,3\n");
        }
        test_support::writeFile(scratch().file("drift-model.json"),
                                R"({"entity_types":[{"name":"t0","facets":[{"name":"id"}]}]})");
        return scratch().file("drift");
    }();
    structured_import_drift::DriftOptions options;
    options.model_path = scratch().file("drift-model.json");
    options.input_dir = dir;
    for (auto _ : state) {
        benchmark::DoNotOptimize(structured_import_drift::validateDrift(options));
    }
    state.SetItemsProcessed(state.iterations() * kDriftFiles);
}
BENCHMARK(BM_DriftOverSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
