// The business extraction envelope: reading, writing and sanitising a large envelope beside a
// bare parse of the same text, the merge of eight overlapping batch envelopes, and the apply to
// the raw graph (statements prepared per call) beside the store's cached writers on the same rows.
#include "base/json_reader.hpp"
#include "extraction/business_envelope.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cs = collections_sqlite;
using facet_sqlite::Database;

namespace {

// Twice as many relations as entities, so the r / 2 arithmetic gives every entity exactly two
// outgoing relations. setBytes counts both, 300,000 items an iteration.
constexpr std::size_t kEntities = 100000;
constexpr std::size_t kRelations = 200000;

// `entities` entities ("u<i>", type unit) from `first`, and two relations per entity to its two
// successors, all as the writer writes them.
tool::BusinessExtractionEnvelope makeEnvelope(std::size_t first, std::size_t entities,
                                              std::size_t relations) {
    tool::BusinessExtractionEnvelope e;
    e.entities_raw.reserve(entities);
    for (std::size_t i = first; i < first + entities; ++i) {
        e.entities_raw.push_back({.external_id = "u" + std::to_string(i),
                                  .entity_type = "unit",
                                  .name = "Unit " + std::to_string(i),
                                  .confidence = 0.85,
                                  .metadata_json = std::nullopt});
    }
    e.relations_raw.reserve(relations);
    for (std::size_t r = 0; r < relations; ++r) {
        // Consecutive pairs of r share a source: with first 0, r = 4 and r = 5 both start at u2. A
        // call that asks for relations needs entities above zero, since it is the divisor here.
        const std::size_t source = first + (r / 2) % entities;
        // The offset within this envelope is wrapped, not the absolute number, so a target is
        // always one of the envelope's own entities. With first 0 and 100,000 entities, r = 5 goes
        // from u2 to u4, and r = 199999 wraps from u99999 to u1.
        const std::size_t target = first + (source - first + 1 + r % 2) % entities;
        // Numbering from first * 2 gives a source entity the same relation ids in whichever
        // envelope it appears: u12500 owns r25000 and r25001 whether first is 0 or 12500. The
        // overlapping merge parts depend on this to share ids.
        e.relations_raw.push_back({.external_id = "r" + std::to_string(first * 2 + r),
                                   .edge_type = "contains",
                                   .source_external_id = "u" + std::to_string(source),
                                   .target_external_id = "u" + std::to_string(target),
                                   .valid_from = std::nullopt,
                                   .valid_to = std::nullopt,
                                   .confidence = 0.9,
                                   .metadata_json = std::nullopt});
    }
    return e;
}

const std::string& envelopeText() {
    // Built once, on the first call, and then shared by the benchmarks that need it. They call it
    // outside their timed loops, so the building is never measured.
    static const std::string text =
        tool::writeBusinessExtractionEnvelope(makeEnvelope(0, kEntities, kRelations));
    return text;
}

// The same graph as a model tends to answer it: alternative member names, numbers as strings,
// no relation ids.
const std::string& modelAnswerText() {
    static const std::string text = [] {
        std::string out = R"({"entities_raw":[)";
        for (std::size_t i = 0; i < kEntities; ++i) {
            // The std::string in the middle is needed: the conditional yields a plain character
            // pointer, and two of those cannot be joined with +.
            out += (i > 0 ? "," : "") + std::string(R"({"external_id":"u)") + std::to_string(i) +
                   R"(","type":"unit","confidence":"0.85"})";
        }
        out += R"(],"relations_raw":[)";
        for (std::size_t r = 0; r < kRelations; ++r) {
            const std::size_t source = (r / 2) % kEntities;
            // Same wrap as in makeEnvelope with first = 0, so the endpoints are those of
            // envelopeText, relation by relation.
            const std::size_t target = (source + 1 + r % 2) % kEntities;
            out += (r > 0 ? "," : "") + std::string(R"({"from":"u)") + std::to_string(source) +
                   R"(","to":"u)" + std::to_string(target) + R"(","type":"contains"})";
        }
        return out + "]}";
    }();
    return text;
}

// Call this after the timed loop, when the iteration count is final. The item count is fixed to
// the full-size graph, so benchmarks over other sizes set their own counters.
void setBytes(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(
        static_cast<std::int64_t>(state.iterations() * (kEntities + kRelations)));
}

void BM_BareJsonParse(benchmark::State& state) {
    const std::string& text = envelopeText();
    for (auto _ : state) {
        // DoNotOptimize keeps the compiler from dropping an unused result. The parsed value is a
        // temporary that dies at the end of this statement, so freeing it is part of the measured
        // time, as it is for the reader below.
        benchmark::DoNotOptimize(json_reader::parse(text));
    }
    setBytes(state, text.size());
}
BENCHMARK(BM_BareJsonParse)->Unit(benchmark::kMillisecond);

void BM_ReadEnvelope(benchmark::State& state) {
    const std::string& text = envelopeText();
    for (auto _ : state) {
        benchmark::DoNotOptimize(tool::readBusinessExtractionEnvelope(text));
    }
    setBytes(state, text.size());
}
BENCHMARK(BM_ReadEnvelope)->Unit(benchmark::kMillisecond);

void BM_WriteEnvelope(benchmark::State& state) {
    // The structs are built before the loop, so only turning them into text is timed.
    const tool::BusinessExtractionEnvelope envelope = makeEnvelope(0, kEntities, kRelations);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tool::writeBusinessExtractionEnvelope(envelope));
    }
    // The written text is discarded in the loop, so its size comes from the shared text, which was
    // made from the same arguments.
    setBytes(state, envelopeText().size());
}
BENCHMARK(BM_WriteEnvelope)->Unit(benchmark::kMillisecond);

void BM_SanitiseModelAnswer(benchmark::State& state) {
    const std::string& text = modelAnswerText();
    for (auto _ : state) {
        benchmark::DoNotOptimize(tool::sanitizeBusinessExtractionJson(text));
    }
    // The rate is over the model-style input, whose length differs from envelopeText, so compare
    // times or items per second with the other benchmarks rather than bytes.
    setBytes(state, text.size());
}
BENCHMARK(BM_SanitiseModelAnswer)->Unit(benchmark::kMillisecond);

// Eight batches of 25,000 entities and 50,000 relations, each sharing half of its rows with the
// batch before it: 112,500 distinct entities survive.
void BM_MergeEightOverlappingParts(benchmark::State& state) {
    std::vector<std::string> parts;
    std::size_t bytes = 0;
    // Each part starts 12,500 entities after the last and holds 25,000: part 0 covers u0 to
    // u24999, part 1 covers u12500 to u37499, and part 7 ends at u112499.
    for (std::size_t b = 0; b < 8; ++b) {
        parts.push_back(
            tool::writeBusinessExtractionEnvelope(makeEnvelope(b * 12500, 25000, 50000)));
        // Sums the input parts, shared rows included, so the reported rate is text read by the
        // merge and not text it returns.
        bytes += parts.back().size();
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(tool::mergeBusinessExtractionEnvelopes(parts));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MergeEightOverlappingParts)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Apply

constexpr std::size_t kApplyEntities = 10000;
constexpr std::size_t kApplyRelations = 20000;

// The schema has to be in place before the ensure calls write to it. The workspace, ontology and
// entity type names must match those used by the two apply benchmarks and by makeEnvelope.
Database freshStore() {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    cs::ensureWorkspace(db, {.workspace_id = "bench"});
    cs::ensureOntology(db, {.ontology_id = "bench::o", .name = "o"});
    cs::ensureEntityType(db, {.ontology_id = "bench::o", .entity_type = "unit"});
    return db;
}

void BM_ApplyEnvelope(benchmark::State& state) {
    const std::string text =
        tool::writeBusinessExtractionEnvelope(makeEnvelope(0, kApplyEntities, kApplyRelations));
    for (auto _ : state) {
        // A new store for each iteration, made with the clock stopped, means the rows are inserted
        // each time rather than matched against those of the previous round.
        state.PauseTiming();
        Database db = freshStore();
        state.ResumeTiming();
        // The input is JSON text, so reading it counts towards the time here, whereas the
        // cached-writer benchmark starts from structs already in memory.
        benchmark::DoNotOptimize(
            tool::applyBusinessExtractionEnvelope(db, {.workspace_id = "bench",
                                                       .collection_id = "c",
                                                       .ontology_id = "bench::o",
                                                       .json = text,
                                                       .expected_json = std::nullopt}));
        state.PauseTiming();
        // Replacing the filled database while the clock is stopped leaves only an empty one to
        // destroy at the end of the loop body, where timing is running again.
        db = Database{};
        state.ResumeTiming();
    }
    state.SetItemsProcessed(
        static_cast<std::int64_t>(state.iterations() * (kApplyEntities + kApplyRelations)));
}
BENCHMARK(BM_ApplyEnvelope)->Unit(benchmark::kMillisecond);

// The same rows through the cached writers: what the apply would cost with a statement cache
// and its ids already resolved.
void BM_CachedWritersSameRows(benchmark::State& state) {
    const tool::BusinessExtractionEnvelope e = makeEnvelope(0, kApplyEntities, kApplyRelations);
    for (auto _ : state) {
        state.PauseTiming();
        Database db = freshStore();
        state.ResumeTiming();
        {
            // One transaction spans all the rows, and its commit is timed. The enclosing braces
            // end the cache and then the transaction, in reverse order of declaration, before db
            // is replaced below.
            facet_sqlite::Transaction tx(db);
            cs::RawGraphUpsertCache cache(db);
            // Holds the numeric id of each entity at its position in the envelope. Relations are
            // written with numeric ids, so the entities must go in first.
            std::vector<std::uint64_t> ids;
            ids.reserve(e.entities_raw.size());
            for (const auto& row : e.entities_raw) {
                ids.push_back(cs::upsertEntityRawAutoWith(db, &cache,
                                                          {.workspace_id = "bench",
                                                           .ontology_id = "bench::o",
                                                           .external_id = row.external_id,
                                                           .entity_type = row.entity_type,
                                                           .name = row.name,
                                                           .confidence = row.confidence,
                                                           .metadata_json = "{}"}));
            }
            for (std::size_t r = 0; r < e.relations_raw.size(); ++r) {
                // Repeats makeEnvelope's formula for first = 0 to find the endpoints by position,
                // which avoids a lookup by external id. For r = 5 that is ids[2] to ids[4]. Change
                // the two formulas together, or the rows will no longer match those of
                // BM_ApplyEnvelope.
                const std::size_t source = (r / 2) % kApplyEntities;
                const std::size_t target = (source + 1 + r % 2) % kApplyEntities;
                cs::upsertRelationRawAutoCached(db, cache,
                                                {.workspace_id = "bench",
                                                 .ontology_id = "bench::o",
                                                 .external_id = e.relations_raw[r].external_id,
                                                 .edge_type = "contains",
                                                 .source_entity_id = ids[source],
                                                 .target_entity_id = ids[target],
                                                 .valid_from = std::nullopt,
                                                 .valid_to = std::nullopt,
                                                 .confidence = 0.9,
                                                 .metadata_json = "{}"});
            }
            tx.commit();
        }
        state.PauseTiming();
        db = Database{};
        state.ResumeTiming();
    }
    // Same 30,000 rows an iteration as BM_ApplyEnvelope, so the two item rates compare directly.
    state.SetItemsProcessed(
        static_cast<std::int64_t>(state.iterations() * (kApplyEntities + kApplyRelations)));
}
BENCHMARK(BM_CachedWritersSameRows)->Unit(benchmark::kMillisecond);

} // namespace
