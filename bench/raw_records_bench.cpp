// Raw-graph resolution as structured import runs it: many entity and relation upserts inside one
// transaction, with the per-connection statement cache and without it (every statement prepared
// and finalised per call). Two shapes: a batch of new rows (select, select, insert, select per
// entity) and the same batch applied again (select, update per entity).
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace cs = collections_sqlite;
using facet_sqlite::Database;

namespace {

// Also the upper bound for relation endpoints in makeBatch, so changing it moves both the number
// of entities and the ids that relations may name.
constexpr std::size_t kEntities = 2000;
constexpr std::size_t kRelations = 2000;

// Parallel lists: external_ids and names share the entity index, relation_ids and endpoints the
// relation index. Each endpoints pair is source id, then target id.
struct Batch {
    std::vector<std::string> external_ids;
    std::vector<std::string> names;
    std::vector<std::string> relation_ids;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> endpoints;
};

// The fixed seed gives every benchmark argument the same rows, so cached and uncached timings
// compare equal work.
Batch makeBatch() {
    std::mt19937_64 rng(20240611);
    Batch b;
    for (std::size_t i = 0; i < kEntities; ++i) {
        b.external_ids.push_back("ext-" + std::to_string(i));
        // The index suffix keeps names distinct even when two random parts coincide.
        b.names.push_back("name-" + std::to_string(rng() % 1000000000ULL) + "-" +
                          std::to_string(i));
    }
    // Both bounds are inclusive, so ids run from 1 to 2000. They are drawn here rather than taken
    // from the entity upserts, which relies on a new store numbering its entities from 1. Pairs
    // may repeat or join an entity to itself; the external id still tells the relations apart.
    std::uniform_int_distribution<std::uint64_t> pick(1, kEntities);
    for (std::size_t i = 0; i < kRelations; ++i) {
        b.relation_ids.push_back("rel-" + std::to_string(i));
        b.endpoints.emplace_back(pick(rng), pick(rng));
    }
    return b;
}

Database freshStore() {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    cs::ensureWorkspace(db, {.workspace_id = "bench", .bootstrap_default_ontology = true});
    return db;
}

void applyBatch(const Database& db, const Batch& b, bool cached) {
    facet_sqlite::Transaction tx(db);
    // Built in place only when wanted; otherwise the upserts get a null pointer and prepare their
    // statements per call. Declared after the transaction, it is also destroyed before it if an
    // upsert throws.
    std::optional<cs::RawGraphUpsertCache> cache;
    if (cached) {
        cache.emplace(db);
    }
    cs::RawGraphUpsertCache* c = cache ? &*cache : nullptr;
    // Entities go first because the relations below refer to them by id.
    for (std::size_t i = 0; i < kEntities; ++i) {
        benchmark::DoNotOptimize(
            cs::upsertEntityRawAutoWith(db, c,
                                        {.workspace_id = "bench",
                                         .ontology_id = "bench::default",
                                         .external_id = b.external_ids[i],
                                         .entity_type = (i % 2 == 0) ? "Person" : "Org",
                                         .name = b.names[i],
                                         .confidence = 0.5,
                                         .metadata_json = "{}"}));
    }
    for (std::size_t i = 0; i < kRelations; ++i) {
        benchmark::DoNotOptimize(
            cs::upsertRelationRawAutoWith(db, c,
                                          {.workspace_id = "bench",
                                           .ontology_id = "bench::default",
                                           .external_id = b.relation_ids[i],
                                           .edge_type = "related_to",
                                           .source_entity_id = b.endpoints[i].first,
                                           .target_entity_id = b.endpoints[i].second,
                                           .confidence = 0.5,
                                           .metadata_json = "{}"}));
    }
    // Ends the cache before the commit, so its setup and teardown both count in each timed batch.
    cache.reset();
    tx.commit();
}

void BM_RawGraphUpsertNewRows(benchmark::State& state) {
    const bool cached = state.range(0) != 0;
    const Batch batch = makeBatch();
    for (auto _ : state) {
        state.PauseTiming();
        Database db = freshStore();
        state.ResumeTiming();
        applyBatch(db, batch, cached);
        state.PauseTiming();
        // Drops the filled in-memory store while the clock is stopped; left to the end of the loop
        // body, its teardown would be timed.
        db = Database();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(
        static_cast<std::int64_t>(state.iterations() * (kEntities + kRelations)));
    state.SetLabel(cached ? "statement cache" : "prepared per call");
}
BENCHMARK(BM_RawGraphUpsertNewRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RawGraphUpsertExistingRows(benchmark::State& state) {
    const bool cached = state.range(0) != 0;
    const Batch batch = makeBatch();
    Database db = freshStore();
    // This untimed pass inserts the rows, so every timed pass finds them all present. Statements
    // don't carry over, as each call builds its own cache.
    applyBatch(db, batch, cached);
    for (auto _ : state) {
        applyBatch(db, batch, cached);
    }
    state.SetItemsProcessed(
        static_cast<std::int64_t>(state.iterations() * (kEntities + kRelations)));
    state.SetLabel(cached ? "statement cache" : "prepared per call");
}
BENCHMARK(BM_RawGraphUpsertExistingRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
