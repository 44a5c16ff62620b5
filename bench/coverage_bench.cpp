// The ontology coverage report over 100k declared nodes and 100k live entities with 10% gaps
// (half of them matched to an entity by label, so their decay is read), beside one SQL statement
// that computes only the covered count (identity by json_extract, joined to the entity names);
// value-node ids on a cache hit, a stored-node lookup and a create; and the projection ranking of
// 100k records beside the loader's ORDER BY in SQLite. Deterministic data (fixed seed),
// in-memory databases.
#include "ontology/ontology_sqlite.hpp"
#include "search/facet_sqlite_facets.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace os = ontology_sqlite;
using facet_sqlite::Database;
using facet_sqlite::Statement;

// Three groups of benchmarks, each with its own in-memory fixture. coverageDb() and projectionDb()
// fill a database once and share it among the benchmarks of their group, while valueNodeDb()
// builds a new one per call because the create case adds nodes to it. The two coverage benchmarks
// publish a "covered" counter, so their results can be compared as well as their times. The
// projection group times sorting in memory, reading with an ORDER BY and reading without one over
// the same rows.
constexpr std::int64_t kNodes = 100000;
constexpr std::int64_t kEntities = 100000;

// Node i is covered unless i % 10 == 0; of the gaps, those with i % 20 == 0 carry a label that
// names an entity of their type. Entities beyond the covering ones fill up to kEntities.
const Database& coverageDb() {
    static std::unique_ptr<Database> db;
    if (db) {
        return *db;
    }
    db = std::make_unique<Database>(Database::openInMemory());
    db->applyStandaloneSchema();
    std::mt19937_64 rng(11);
    facet_sqlite::Transaction tx(*db);
    {
        // Parameter ?3 appears twice, so a single bind fills both facets and facets_json.
        Statement fact(*db, "INSERT INTO agent_facts(id, schema_id, content, facets, facets_json, "
                            "workspace_id, doc_id) VALUES (?1, 'quellfin:taxonomy', ?2, ?3, ?3, "
                            "'w', ?4)");
        for (std::int64_t i = 0; i < kNodes; ++i) {
            const std::string node = "node-" + std::to_string(i);
            // Node 20 gets "label-20", which an entity below also bears; node 30 gets "Label 30",
            // which none does. Node 21 gets "Label 21" but is matched by its node id instead.
            const std::string label =
                i % 20 == 0 ? "label-" + std::to_string(i) : "Label " + std::to_string(i);
            // The JSON is joined without escaping, which works because these values hold only
            // letters, digits, hyphens and spaces. About a quarter of the nodes draw "high".
            const std::string facets = R"({"node_id":")" + node + R"(","label":")" + label +
                                       R"(","entity_type":"Concept","criticality":")" +
                                       (rng() % 4 == 0 ? "high" : "normal") + R"("})";
            fact.bindText(1, "f" + std::to_string(i))
                .bindText(2, "content " + std::to_string(i))
                .bindText(3, facets)
                .bindInt64(4, i + 1);
            fact.stepDone();
            fact.reset();
        }
    }
    {
        Statement entity(*db, "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, "
                              "name, confidence) VALUES (?1, 'w', 'Concept', ?2, 0.9)");
        // Runs apart from i because some nodes yield no entity: node 9 gets id 10, node 10 is
        // skipped and node 11 gets id 11.
        std::int64_t id = 1;
        // Yields 90000 entities named after nodes and 5000 named after labels; the 5000 nodes with
        // i % 20 == 10 are skipped. With these constants the id bound is never reached.
        for (std::int64_t i = 0; i < kNodes && id <= kEntities; ++i) {
            std::string name;
            if (i % 10 != 0) {
                name = "node-" + std::to_string(i);
            } else if (i % 20 == 0) {
                name = "label-" + std::to_string(i);
            } else {
                continue;
            }
            entity.bindInt64(1, id++).bindText(2, name);
            entity.stepDone();
            entity.reset();
        }
        // Adds the remaining 5000, ids 95001 to 100000, under names that match no node id or
        // label.
        for (; id <= kEntities; ++id) {
            entity.bindInt64(1, id).bindText(2, "extra-" + std::to_string(id));
            entity.stepDone();
            entity.reset();
        }
    }
    tx.commit();
    return *db;
}

void BM_CoverageReport(benchmark::State& state) {
    const Database& db = coverageDb();
    std::size_t covered = 0;
    for (auto _ : state) {
        const os::CoverageReport report = os::coverageReport(db, "w");
        covered = report.summary.covered_nodes;
        benchmark::DoNotOptimize(report.gaps.data());
    }
    state.counters["covered"] = static_cast<double>(covered);
    state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_CoverageReport)->Unit(benchmark::kMillisecond);

// The covered count alone, as one statement.
void BM_CoveredCountSql(benchmark::State& state) {
    const Database& db = coverageDb();
    // NULLIF turns an empty string into NULL, so COALESCE picks the first non-empty of node_id,
    // entity_id, name, label and finally the content. Every fact here has a node_id, so a gap
    // whose label names an entity still isn't counted. EXISTS counts a fact once however many
    // entities match.
    static constexpr std::string_view kSql = R"sql(
SELECT COUNT(*) FROM agent_facts f
WHERE f.workspace_id = ?1
  AND f.schema_id IN ('loomcore:ontology', 'quellfin:ontology', 'quellfin:taxonomy')
  AND EXISTS (
    SELECT 1 FROM graph_entity e
    WHERE e.workspace_id = ?1 AND e.deprecated_at IS NULL
      AND e.name = COALESCE(NULLIF(json_extract(f.facets_json, '$.node_id'), ''),
                            NULLIF(json_extract(f.facets_json, '$.entity_id'), ''),
                            NULLIF(json_extract(f.facets_json, '$.name'), ''),
                            NULLIF(json_extract(f.facets_json, '$.label'), ''),
                            f.content))
)sql";
    std::int64_t covered = 0;
    for (auto _ : state) {
        // Prepared anew in each iteration, so the time includes compiling the SQL, and no reset is
        // needed.
        Statement stmt(db, kSql);
        stmt.bindText(1, "w");
        // COUNT(*) without GROUP BY gives exactly one row, even when nothing matches, so column 0
        // can be read straight after.
        stmt.stepRow();
        covered = stmt.columnInt64(0);
    }
    state.counters["covered"] = static_cast<double>(covered);
    state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_CoveredCountSql)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Value nodes

constexpr std::uint64_t kTable = 3;

// The caller owns the result. Google Benchmark may call a benchmark function several times while
// it settles the iteration count, and each call then starts from the same 10000 nodes.
std::unique_ptr<Database> valueNodeDb() {
    auto db = std::make_unique<Database>(Database::openInMemory());
    db->applyStandaloneSchema();
    facet_sqlite::upsertFacetTable(*db, kTable, "public", "docs", 8);
    facet_sqlite::upsertFacetDefinition(*db, kTable, 1, "topic");
    facet_sqlite::Transaction tx(*db);
    // Node id i carries the text "value-i", for ids 1 to 10000 under facet 1, the facet defined
    // just above.
    for (std::uint32_t i = 1; i <= 10000; ++i) {
        facet_sqlite::upsertFacetValueNode(*db, kTable, i, 1, "value-" + std::to_string(i),
                                           std::nullopt);
    }
    tx.commit();
    return db;
}

void BM_ValueNodeCacheHit(benchmark::State& state) {
    const auto db = valueNodeDb();
    os::FacetValueNodeCache cache;
    // Fills the cache before timing starts, so that the timed calls find "value-77" already there.
    os::ensureFacetValueNodeId(*db, cache, kTable, 1, "value-77");
    for (auto _ : state) {
        benchmark::DoNotOptimize(os::ensureFacetValueNodeId(*db, cache, kTable, 1, "value-77"));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValueNodeCacheHit);

// A stored node, asked for through a fresh cache each time.
void BM_ValueNodeLookup(benchmark::State& state) {
    const auto db = valueNodeDb();
    // Cycles through "value-1" to "value-10000", all of them stored, so no call needs to create a
    // node. Unsigned wrap-around of the counter still leaves a name in that range.
    std::uint32_t i = 0;
    for (auto _ : state) {
        // Must be constructed inside the loop: a cache kept across iterations would hold the
        // values after the first cycle and turn lookups into hits.
        os::FacetValueNodeCache cache;
        const std::string value = "value-" + std::to_string(1 + (i++ % 10000));
        benchmark::DoNotOptimize(os::ensureFacetValueNodeId(*db, cache, kTable, 1, value));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValueNodeLookup);

// A new node each time, one cache, inside one transaction (as a seeding run writes).
void BM_ValueNodeCreate(benchmark::State& state) {
    const auto db = valueNodeDb();
    os::FacetValueNodeCache cache;
    // Never committed here, so the time covers creating nodes but no commit. It is declared after
    // db and therefore destroyed before it.
    facet_sqlite::Transaction tx(*db);
    // Restarts at 0 with each call, which is fine because the database is new too; within a run no
    // name repeats.
    std::uint64_t i = 0;
    for (auto _ : state) {
        const std::string value = "new-" + std::to_string(i++);
        benchmark::DoNotOptimize(os::ensureFacetValueNodeId(*db, cache, kTable, 1, value));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValueNodeCreate);

// ---------------------------------------------------------------------------------------------
// Projection ranking

constexpr std::int64_t kProjections = 100000;

const Database& projectionDb() {
    static std::unique_ptr<Database> db;
    if (db) {
        return *db;
    }
    db = std::make_unique<Database>(Database::openInMemory());
    db->applyStandaloneSchema();
    std::mt19937_64 rng(5);
    facet_sqlite::Transaction tx(*db);
    for (std::int64_t i = 0; i < kProjections; ++i) {
        // The random prefix makes id order differ from insertion order, and the suffix i keeps ids
        // unique when two prefixes coincide. Weights take only 1000 values, 0.000 to 0.999, so
        // about 100 records share each one and the tie-break on id has work to do. Braced
        // initializers are evaluated left to right, so the id draws before the weight and the data
        // stays reproducible.
        os::ProjectionRecord record{.id = "p" + std::to_string(rng() % 1000000) + "-" +
                                          std::to_string(i),
                                    .agent_id = "agent",
                                    .scope = "w:" + std::to_string(i % 50),
                                    .proj_type = "note",
                                    .content = "projection " + std::to_string(i),
                                    .weight = static_cast<float>(rng() % 1000) / 1000.0F,
                                    .source_ref = std::nullopt,
                                    .source_type = std::nullopt,
                                    .status = "active"};
        os::insertProjection(*db, record);
    }
    tx.commit();
    return *db;
}

// Selects the same nine columns in the same order as loadUnordered(), so projectionFromRow()
// serves both. Every record has the agent id "agent", so the filter keeps all 100000.
constexpr std::string_view kLoaderSql =
    "SELECT id, agent_id, scope, proj_type, content, weight, source_ref, source_type, status "
    "FROM projections WHERE agent_id = ?1 ORDER BY weight DESC, id";

// Without an ORDER BY, SQLite promises no row order, so callers can't rely on one.
std::vector<os::ProjectionRecord> loadUnordered(const Database& db) {
    Statement stmt(db, "SELECT id, agent_id, scope, proj_type, content, weight, source_ref, "
                       "source_type, status FROM projections WHERE agent_id = ?1");
    stmt.bindText(1, "agent");
    std::vector<os::ProjectionRecord> out;
    while (stmt.step()) {
        out.push_back(os::projectionFromRow(stmt));
    }
    return out;
}

// Sorting records already in memory (the copy made per iteration is included).
void BM_RankProjections(benchmark::State& state) {
    const std::vector<os::ProjectionRecord> input = loadUnordered(projectionDb());
    for (auto _ : state) {
        // Ranking works in place; without a fresh copy, each iteration after the first would sort
        // a list already in order.
        std::vector<os::ProjectionRecord> records = input;
        os::rankProjections(records);
        benchmark::DoNotOptimize(records.data());
    }
    state.SetItemsProcessed(state.iterations() * kProjections);
}
BENCHMARK(BM_RankProjections)->Unit(benchmark::kMillisecond);

// The loader's ORDER BY, reading every row into records.
void BM_LoaderOrderBySql(benchmark::State& state) {
    const Database& db = projectionDb();
    for (auto _ : state) {
        // Preparing, sorting and building the records all fall inside the timing. The unordered
        // case below also prepares its statement per iteration, so the two differ by the ordering.
        Statement stmt(db, kLoaderSql);
        stmt.bindText(1, "agent");
        std::vector<os::ProjectionRecord> records;
        while (stmt.step()) {
            records.push_back(os::projectionFromRow(stmt));
        }
        benchmark::DoNotOptimize(records.data());
    }
    state.SetItemsProcessed(state.iterations() * kProjections);
}
BENCHMARK(BM_LoaderOrderBySql)->Unit(benchmark::kMillisecond);

// Reading the same rows without the ORDER BY: what the sort itself costs in SQLite.
void BM_LoaderUnorderedSql(benchmark::State& state) {
    const Database& db = projectionDb();
    for (auto _ : state) {
        std::vector<os::ProjectionRecord> records = loadUnordered(db);
        benchmark::DoNotOptimize(records.data());
    }
    state.SetItemsProcessed(state.iterations() * kProjections);
}
BENCHMARK(BM_LoaderUnorderedSql)->Unit(benchmark::kMillisecond);

} // namespace
