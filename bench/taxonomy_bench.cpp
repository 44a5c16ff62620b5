// Taxonomy import into the facet tables and the projections materialised from taxonomy facts.
//
// Import: up to 10^5 three-level nodes (10 domains, 100 categories, 1,000 subcategories; node i
// sits under subcategory i mod 1000, whose category is that mod 100, whose domain is that mod
// 10), one document each, at chunk_bits 8 and 16, beside the same postings (three per node)
// queued in the delta queue and folded in by one merge (the facet layer's usual write path,
// without the facts and value nodes the import also writes).
//
// Materialisation: the projections of the 10^5 imported facts, beside one INSERT ... SELECT that
// writes the same rows (content built with json_extract), whose rows are compared with the
// routine's after the run ("rows_differing" must be 0).
//
// Deterministic data, in-memory databases, one iteration per import.
#include "ontology/ontology_sqlite.hpp"
#include "search/facet_sqlite_facets.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

constexpr std::uint64_t kTable = 1;
constexpr std::uint32_t kNodes = 100'000;
constexpr std::string_view kWorkspace = "default";
constexpr std::string_view kAgent = "agent-t";

struct Level {
    const char* name;
    std::uint32_t facet_id;
    std::uint32_t values;
};
constexpr Level kLevels[] = {{"domain", 1, 10}, {"category", 2, 100}, {"subcategory", 3, 1000}};

std::string levelValue(const Level& level, std::uint32_t node) {
    // The subcategory decides the others, so every value has exactly one parent.
    return std::string(level.name) + "-" + std::to_string(node % 1000 % level.values);
}

const std::vector<ontology_sqlite::TaxonomyNodeImport>& nodes() {
    static const std::vector<ontology_sqlite::TaxonomyNodeImport> all = [] {
        std::vector<ontology_sqlite::TaxonomyNodeImport> out;
        out.reserve(kNodes);
        for (std::uint32_t i = 0; i < kNodes; ++i) {
            ontology_sqlite::TaxonomyNodeImport node;
            node.id = "tax-" + std::to_string(i);
            node.workspace_id = std::string(kWorkspace);
            node.doc_id = i + 1;
            node.node_id = "node:" + std::to_string(i);
            // Every tenth label equals the identity, which the projection content leaves out.
            node.label = i % 10 == 0 ? node.node_id : "Node " + std::to_string(i);
            node.schema_id = "quellfin:taxonomy";
            node.entity_type = "taxonomy_node";
            for (const Level& level : kLevels) {
                node.levels.push_back({level.name, levelValue(level, i), level.facet_id});
            }
            out.push_back(std::move(node));
        }
        return out;
    }();
    return all;
}

Database emptyDb() {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    return db;
}

std::int64_t count(const Database& db, const std::string& sql) {
    Statement stmt(db, sql);
    stmt.step();
    return stmt.columnInt64(0);
}

// Args: chunk_bits, nodes (the first of the 10^5), foreign keys on (as every connection opens)
// or off. The import redefines each level's facet for every node with INSERT OR REPLACE; with
// foreign keys on, each replaced definition makes SQLite step through every posting, delta and
// value node of that facet, so the import grows with the square of the nodes: at 10^5 nodes it
// does not finish in reasonable time, and that size runs with foreign keys off only.
void BM_ImportTaxonomy(benchmark::State& state) {
    const auto chunk_bits = static_cast<std::uint8_t>(state.range(0));
    const std::span<const ontology_sqlite::TaxonomyNodeImport> all =
        std::span(nodes()).first(static_cast<std::size_t>(state.range(1)));
    std::int64_t postings = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Database db = emptyDb();
        if (state.range(2) == 0) {
            db.exec("PRAGMA foreign_keys = OFF");
        }
        state.ResumeTiming();
        ontology_sqlite::importTaxonomyIntoFacets(db, "main", "taxonomy", kTable, chunk_bits, all);
        state.PauseTiming();
        postings = count(db, "SELECT COUNT(*) FROM facet_postings");
        db.close();
        state.ResumeTiming();
    }
    state.counters["posting_rows"] = static_cast<double>(postings);
    state.SetItemsProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_ImportTaxonomy)
    ->ArgNames({"chunk_bits", "nodes", "foreign_keys"})
    ->Args({8, 10'000, 1})
    ->Args({8, 30'000, 1})
    ->Args({8, 10'000, 0})
    ->Args({8, 30'000, 0})
    ->Args({8, kNodes, 0})
    ->Args({16, kNodes, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The same postings through the delta queue and one merge, in one transaction.
void BM_SamePostingsThroughDeltas(benchmark::State& state) {
    const auto chunk_bits = static_cast<std::uint8_t>(state.range(0));
    const std::span<const ontology_sqlite::TaxonomyNodeImport> all =
        std::span(nodes()).first(static_cast<std::size_t>(state.range(1)));
    std::uint64_t postings = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Database db = emptyDb();
        facet_sqlite::upsertFacetTable(db, kTable, "main", "taxonomy", chunk_bits);
        for (const Level& level : kLevels) {
            facet_sqlite::upsertFacetDefinition(db, kTable, level.facet_id, level.name);
        }
        state.ResumeTiming();
        facet_sqlite::Transaction tx(db);
        for (const auto& node : all) {
            for (const auto& level : node.levels) {
                facet_sqlite::queueFacetDelta(db, kTable, level.facet_id, level.facet_value,
                                              node.doc_id, 1);
            }
        }
        postings = facet_sqlite::mergeDeltasSafe(db, kTable);
        tx.commit();
        state.PauseTiming();
        db.close();
        state.ResumeTiming();
    }
    state.counters["posting_rows"] = static_cast<double>(postings);
    state.SetItemsProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_SamePostingsThroughDeltas)
    ->ArgNames({"chunk_bits", "nodes"})
    ->Args({8, 10'000})
    ->Args({8, 30'000})
    ->Args({8, kNodes})
    ->Args({16, kNodes})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The imported facts, and the routine's projections of them kept aside for the comparison.
const Database& importedDb() {
    static const std::unique_ptr<Database> db = [] {
        auto out = std::make_unique<Database>(emptyDb());
        // Foreign keys off for the import alone: see BM_ImportTaxonomy.
        out->exec("PRAGMA foreign_keys = OFF");
        ontology_sqlite::importTaxonomyIntoFacets(*out, "main", "taxonomy", kTable, 8, nodes());
        out->exec("PRAGMA foreign_keys = ON");
        ontology_sqlite::materializeTaxonomyProjections(*out, kWorkspace, kAgent);
        out->exec("CREATE TABLE expected_projections AS SELECT id, agent_id, scope, proj_type, "
                  "content, weight, source_ref, source_type, status FROM projections");
        return out;
    }();
    return *db;
}

void BM_MaterializeProjections(benchmark::State& state) {
    const Database& db = importedDb();
    for (auto _ : state) {
        state.PauseTiming();
        db.exec("DELETE FROM projections");
        state.ResumeTiming();
        ontology_sqlite::materializeTaxonomyProjections(db, kWorkspace, kAgent);
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_MaterializeProjections)->Iterations(3)->Unit(benchmark::kMillisecond);

// The identity is the first non-empty of node_id, entity_id, name and label, else the content.
constexpr const char* kInsertSelectSql = R"(
INSERT OR REPLACE INTO projections(id, agent_id, scope, proj_type, content, weight, source_ref,
                                   source_type, status)
SELECT 'taxonomy-proj:' || id, ?2, ?1, 'FACT',
       'Taxonomy node ' || identity
         || CASE WHEN label IS NOT NULL AND label <> identity THEN ' labeled ' || label ELSE '' END
         || COALESCE(' in domain ' || domain, '')
         || COALESCE(' under category ' || category, '')
         || COALESCE(' with main category ' || main_category, ''),
       0.800000011920929, id, COALESCE(entity_type, 'taxonomy'), 'active'
FROM (SELECT id, doc_id,
             COALESCE(NULLIF(json_extract(facets_json, '$.node_id'), ''),
                      NULLIF(json_extract(facets_json, '$.entity_id'), ''),
                      NULLIF(json_extract(facets_json, '$.name'), ''),
                      NULLIF(json_extract(facets_json, '$.label'), ''), content) AS identity,
             json_extract(facets_json, '$.label') AS label,
             json_extract(facets_json, '$.domain') AS domain,
             json_extract(facets_json, '$.category') AS category,
             json_extract(facets_json, '$.main_category') AS main_category,
             json_extract(facets_json, '$.entity_type') AS entity_type
      FROM agent_facts WHERE workspace_id = ?1 AND schema_id = 'quellfin:taxonomy')
ORDER BY doc_id)";

void BM_MaterializeInsertSelect(benchmark::State& state) {
    const Database& db = importedDb();
    for (auto _ : state) {
        state.PauseTiming();
        db.exec("DELETE FROM projections");
        state.ResumeTiming();
        facet_sqlite::Transaction tx(db);
        Statement stmt(db, kInsertSelectSql);
        stmt.bindText(1, kWorkspace).bindText(2, kAgent);
        stmt.stepDone();
        tx.commit();
    }
    const std::string columns =
        "id, agent_id, scope, proj_type, content, weight, source_ref, source_type, status";
    state.counters["rows_differing"] = static_cast<double>(
        count(db, "SELECT COUNT(*) FROM (SELECT " + columns + " FROM projections EXCEPT SELECT " +
                      columns + " FROM expected_projections)") +
        count(db, "SELECT COUNT(*) FROM (SELECT " + columns +
                      " FROM expected_projections EXCEPT SELECT " + columns +
                      " FROM projections)"));
    state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_MaterializeInsertSelect)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
