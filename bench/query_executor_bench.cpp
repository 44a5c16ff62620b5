// The composite query runtime on the generated graph of graph_bench (100k entities, 1M
// relations), with a faceted table of 10^6 documents, one fact per document and 10^5 projections
// of the queried agent written into the same file.
//
// Documents: document i has category "search" when i mod 10 is 0 (else "cat-<i mod 10>") and
// region "eu" when i mod 3 is 0 (else "us"), so the query's two filters match one document in
// thirty (33,334). Fact "fact-<i>" holds document i with source reference "src-<i>". Projection k
// of agent "agent-q" (scope "default") names "src-<10k>" and holds "Ada" when k mod 10 is 0.
//
// Benchmarks: loading the runtime; the whole query (facets, counts, source references, a 2-hop
// walk over type "a" from four entities, projections); the query without its graph and
// projection parts; the projection part alone; and the source references of the 33,334 matched
// documents read one statement per document (one statement prepared once and reset) beside the
// module's batches of 500 numbers. Fixed seeds; the setup takes about a minute.
#include "ontology/query_executor.hpp"
#include "search/facet_sqlite_facets.hpp"
#include "store/facet_sqlite.hpp"

#include "generated_graph.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

constexpr std::uint64_t kTable = 1;
constexpr std::uint8_t kChunkBits = 16;
constexpr std::uint32_t kDocuments = 1'000'000;
constexpr std::uint32_t kProjections = 100'000;

std::string categoryOf(std::uint32_t doc) {
    return doc % 10 == 0 ? std::string("search") : "cat-" + std::to_string(doc % 10);
}
std::string regionOf(std::uint32_t doc) {
    return doc % 3 == 0 ? "eu" : "us";
}

void writePostings(const Database& db) {
    const std::vector<facet_sqlite::FacetDefinitionSpec> facets = {{"category", 1}, {"region", 2}};
    facet_sqlite::setupFacetTable(db, kTable, "main", "docs", kChunkBits, facets);
    // (facet id, value, chunk) -> positions within the chunk.
    std::map<std::tuple<std::uint32_t, std::string, std::uint32_t>, roaring::Bitmap> postings;
    const std::uint32_t mask = (1U << kChunkBits) - 1;
    for (std::uint32_t doc = 0; doc < kDocuments; ++doc) {
        const std::uint32_t chunk = doc >> kChunkBits;
        postings[{1, categoryOf(doc), chunk}].add(doc & mask);
        postings[{2, regionOf(doc), chunk}].add(doc & mask);
    }
    for (auto& [key, bitmap] : postings) {
        bitmap.runOptimize();
        facet_sqlite::upsertPostingBitmap(db, kTable, std::get<0>(key), std::get<1>(key),
                                          std::get<2>(key), bitmap);
    }
}

struct Fixture {
    generated_graph::TempGraph graph{"quellfin-query-executor-bench"};
    Database db;
    std::optional<query_executor::Runtime> runtime;
    query_executor::CompositeQuery query;
    roaring::Bitmap matched;

    Fixture() {
        const auto started = std::chrono::steady_clock::now();
        db = graph.open();
        {
            facet_sqlite::Transaction tx(db);
            writePostings(db);
            // facets equal to facets_json and a doc_id given: the compatibility trigger stays
            // quiet.
            db.exec("WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < " +
                    std::to_string(kDocuments - 1) +
                    ") INSERT INTO agent_facts(id, schema_id, content, facets, facets_json, "
                    "workspace_id, source_ref, doc_id) SELECT 'fact-' || i, 'document', "
                    "'document ' || i, '{}', '{}', 'default', 'src-' || i, i FROM s");
            db.exec("WITH RECURSIVE s(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM s WHERE k < " +
                    std::to_string(kProjections - 1) +
                    ") INSERT INTO projections(id, agent_id, scope, proj_type, content, weight, "
                    "source_ref, source_type, status) SELECT printf('proj-%06d', k), 'agent-q', "
                    "'default', 'FACT', CASE WHEN k % 10 = 0 THEN 'Ada note ' ELSE 'note ' END "
                    "|| k, (k % 97) / 97.0, 'src-' || (k * 10), 'document', 'active' FROM s");
            tx.commit();
        }
        db.exec("ANALYZE");
        runtime = query_executor::Runtime::init(db);
        query.workspace_id = "default";
        query.table_name = "docs";
        query.filters = {{"category", {"search"}}, {"region", {"eu"}}};
        query.count_facets = {"category"};
        query_executor::GraphQuery walk;
        walk.start_nodes = {graph.starts[0], graph.starts[1], graph.starts[2], graph.starts[3]};
        walk.max_hops = 2;
        walk.filter.edge_types = std::vector<std::string>{"a"};
        query.graph = std::move(walk);
        query.projection = query_executor::ProjectionQuery{"agent-q", "Ada", 5};
        for (std::uint32_t doc = 0; doc < kDocuments; doc += 30) {
            matched.add(doc);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "added %u documents and %u projections in %.1f s\n", kDocuments,
                     kProjections, seconds);
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_RuntimeInit(benchmark::State& state) {
    Fixture& fx = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(query_executor::Runtime::init(fx.db));
    }
    state.SetItemsProcessed(state.iterations() * generated_graph::kRelations);
}
BENCHMARK(BM_RuntimeInit)->Iterations(3)->Unit(benchmark::kMillisecond);

// Arg: 0 the whole query, 1 without its graph and projection parts.
void BM_Execute(benchmark::State& state) {
    Fixture& fx = fixture();
    query_executor::CompositeQuery query = fx.query;
    if (state.range(0) == 1) {
        query.graph.reset();
        query.projection.reset();
    }
    query_executor::Result result;
    for (auto _ : state) {
        result = fx.runtime->execute(query);
    }
    state.counters["documents"] =
        static_cast<double>(result.documents ? result.documents->cardinality() : 0);
    state.counters["source_refs"] = static_cast<double>(result.source_refs.size());
    state.counters["reachable"] =
        static_cast<double>(result.reachable_nodes ? result.reachable_nodes->cardinality() : 0);
    state.counters["projections"] = static_cast<double>(result.projections.size());
    state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_Execute)->ArgName("part")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Arg: 1 with the matched documents' source references as the filter (as the query runs it),
// 0 without a filter.
void BM_ProjectionPart(benchmark::State& state) {
    Fixture& fx = fixture();
    const std::vector<std::string> refs =
        state.range(0) == 1 ? query_executor::loadSourceRefsForDocs(fx.db, "default", fx.matched)
                            : std::vector<std::string>{};
    std::size_t kept = 0;
    for (auto _ : state) {
        kept = query_executor::materializeProjections(fx.db, *fx.query.projection, "default", refs)
                   .size();
    }
    state.counters["kept"] = static_cast<double>(kept);
    state.SetItemsProcessed(state.iterations() * kProjections);
}
BENCHMARK(BM_ProjectionPart)
    ->ArgName("source_filter")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

void BM_SourceRefsBatched(benchmark::State& state) {
    Fixture& fx = fixture();
    std::size_t refs = 0;
    for (auto _ : state) {
        refs = query_executor::loadSourceRefsForDocs(fx.db, "default", fx.matched).size();
    }
    state.counters["refs"] = static_cast<double>(refs);
    state.SetItemsProcessed(state.iterations() * fx.matched.cardinality());
}
BENCHMARK(BM_SourceRefsBatched)->Unit(benchmark::kMillisecond);

// The same result from one point statement per document, prepared once and reset.
void BM_SourceRefsPerDocument(benchmark::State& state) {
    Fixture& fx = fixture();
    const std::vector<std::uint32_t> ids = fx.matched.toArray();
    std::size_t count = 0;
    for (auto _ : state) {
        Statement stmt(fx.db, "SELECT COALESCE(source_ref, id) FROM agent_facts WHERE "
                              "workspace_id = ?1 AND doc_id = ?2");
        std::vector<std::string> refs;
        std::unordered_set<std::string> seen;
        for (const std::uint32_t id : ids) {
            stmt.reset();
            stmt.bindText(1, "default").bindInt64(2, id);
            while (stmt.step()) {
                std::string ref = stmt.columnText(0);
                if (seen.insert(ref).second) {
                    refs.push_back(std::move(ref));
                }
            }
        }
        std::sort(refs.begin(), refs.end());
        count = refs.size();
    }
    state.counters["refs"] = static_cast<double>(count);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ids.size()));
}
BENCHMARK(BM_SourceRefsPerDocument)->Unit(benchmark::kMillisecond);

} // namespace
