// Document qualification: applying a model's envelope, the vocabulary it is shown and the
// prompts of a collection.
//
// One collection of 10^4 documents (about 400 bytes each, chunk 0 each) under one attached
// taxonomy with 1,000 dimensions of 10 values each. The envelope holds 10^5 assignments, one per
// (document, dimension) for ten allowed dimensions, every other one on chunk 0; it is applied
// (read, checked, written in one transaction), run dry (read and checked), and its rows are
// written beside it by bare `upsertFacetAssignmentRaw` calls in one transaction (no reading, no
// checks), all in the same run. The vocabulary lists the 1,000 dimensions; the prompts cover
// the 10^4 documents within the default budget. Fixed data, in-memory databases.
#include "extraction/qualification.hpp"
#include "extraction/qualification_apply.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace cs = collections_sqlite;
namespace qa = qualification_apply;
using facet_sqlite::Database;

constexpr std::uint32_t kDocuments = 10'000;
constexpr std::uint32_t kDimensions = 1'000;
// The values of a dimension are v0 to v9. The envelope takes its values modulo this same constant,
// so it names only values the fixture has defined.
constexpr std::uint32_t kValues = 10;
// Must not exceed kDimensions: the filter and the envelope use the first kAllowed dimensions,
// which the fixture has to have created.
constexpr std::uint32_t kAllowed = 10;
constexpr std::uint32_t kAssignments = kDocuments * kAllowed;

// The fixture, the facet filter and the envelope all take their names from here, so they agree.
// Padding to four digits (7 gives d0007) makes text order equal numeric order up to 9999, and 16
// bytes hold even the longest 32-bit number.
std::string dimensionName(std::uint32_t d) {
    char name[16];
    std::snprintf(name, sizeof name, "d%04u", d);
    return name;
}

// Gives "domain.d0000,domain.d0001" and so on up to d0009, with a comma before each name but the
// first.
std::string allowedFacets() {
    std::string out;
    for (std::uint32_t d = 0; d < kAllowed; ++d) {
        out += (d == 0 ? "" : ",") + std::string("domain.") + dimensionName(d);
    }
    return out;
}

// Assignment 25 is for document 3 (1 + 25 / 10) and dimension d0005, on chunk 0 because 25 is odd,
// with value v8 ((3 + 5) % 10). As kAllowed is even, odd dimensions are always on the chunk and
// even ones on the document. No document and dimension pair occurs twice, so writing the envelope
// into an empty table makes inserts, never updates.
std::string envelopeText() {
    std::string out = R"({"assignments":[)";
    for (std::uint32_t k = 0; k < kAssignments; ++k) {
        const std::uint32_t doc = 1 + k / kAllowed;
        const std::uint32_t d = k % kAllowed;
        out += k == 0 ? "" : ",";
        out += R"({"doc_id":)" + std::to_string(doc);
        if (k % 2 == 1) {
            out += R"(,"target_kind":"chunk","chunk_index":0)";
        }
        out += R"(,"namespace":"domain","dimension":")" + dimensionName(d) + R"(","value":"v)" +
               std::to_string((doc + d) % kValues) + R"(","weight":0.75})";
    }
    out += "]}";
    return out;
}

// Built on first use and shared by the benchmarks below. The taxonomy and the documents stay as
// built; only the assignments change, and the writing benchmarks empty that table before each
// pass, not after, so the rows of the last pass remain.
const Database& fixtureDb() {
    static const std::unique_ptr<Database> db = [] {
        auto out = std::make_unique<Database>(Database::openInMemory());
        const Database& d = *out;
        d.applyStandaloneSchema();
        facet_sqlite::Transaction tx(d);
        // From here on each row follows the ones it refers to: the workspace first, then the
        // collection and the ontology, then the link between them, and the namespace before its
        // dimensions and their values.
        cs::ensureWorkspace(d, {.workspace_id = "ws"});
        cs::ensureCollection(d, {.workspace_id = "ws", .collection_id = "c", .name = "c"});
        cs::ensureOntology(
            d, {.ontology_id = "ws::t", .workspace_id = std::string_view("ws"), .name = "t"});
        cs::attachOntologyToCollection(d, "ws", "c", "ws::t", "primary");
        cs::ensureNamespace(d, {.ontology_id = "ws::t", .namespace_ = "domain"});
        for (std::uint32_t i = 0; i < kDimensions; ++i) {
            const std::string dim = dimensionName(i);
            cs::ensureDimension(d,
                                {.ontology_id = "ws::t", .namespace_ = "domain", .dimension = dim});
            for (std::uint32_t v = 0; v < kValues; ++v) {
                const std::string value = "v" + std::to_string(v);
                // The names v0 to v9 repeat in each dimension, but the ids do not: dimension 3,
                // value 4 gets 3 * 10 + 4 + 1 = 35, and the ids run from 1 to 10,000 over the
                // whole ontology.
                cs::ensureValue(d, {.ontology_id = "ws::t",
                                    .namespace_ = "domain",
                                    .dimension = dim,
                                    .value = value,
                                    .value_id = i * kValues + v + 1});
            }
        }
        std::string content;
        // The sentence is 68 bytes long, so the loop stops after six copies, at 408 bytes.
        while (content.size() < 400) {
            content += "Lot 2 of block A, Residence Les Tilleuls, annual charges statement. ";
        }
        // Ids start at 1, as they do in envelopeText; the two ranges must match for the
        // assignments to name existing documents.
        for (std::uint32_t doc = 1; doc <= kDocuments; ++doc) {
            const std::string ref = "archive/2024/doc-" + std::to_string(doc) + ".txt";
            cs::upsertDocumentRaw(d, {.workspace_id = "ws",
                                      .collection_id = "c",
                                      .doc_id = doc,
                                      .content = content,
                                      .source_ref = std::string_view(ref),
                                      .summary = std::string_view("summary")});
            // The single chunk repeats the whole document. Its index 0 is the one that half of the
            // envelope's assignments point to.
            cs::upsertChunkRaw(d, {.workspace_id = "ws",
                                   .collection_id = "c",
                                   .doc_id = doc,
                                   .chunk_index = 0,
                                   .content = content});
        }
        tx.commit();
        return out;
    }();
    return *db;
}

// Arg: 0 applied, 1 dry run.
void BM_ApplyEnvelope(benchmark::State& state) {
    const Database& db = fixtureDb();
    // The envelope and the filter are built before the loop, so making the text is not timed,
    // while reading it is.
    const std::string json = envelopeText();
    const std::string facets = allowedFacets();
    const bool dry_run = state.range(0) == 1;
    std::uint64_t accepted = 0;
    for (auto _ : state) {
        // Emptying the table is kept off the clock. Without it, from the second pass on, an
        // applied envelope would meet its own earlier rows and time updates instead of inserts.
        state.PauseTiming();
        db.exec("DELETE FROM facet_assignments_raw");
        state.ResumeTiming();
        accepted = qa::applyQualificationEnvelope(db, {.workspace_id = "ws",
                                                       .collection_id = "c",
                                                       .ontology_id = "ws::t",
                                                       .facet_filter = facets,
                                                       .source = "bench",
                                                       .json = json,
                                                       .dry_run = dry_run});
    }
    state.counters["accepted"] = static_cast<double>(accepted);
    state.counters["envelope_MB"] = static_cast<double>(json.size()) / 1e6;
    // Items are assignments here and in the two benchmarks after this one, so their rates can be
    // compared directly.
    state.SetItemsProcessed(state.iterations() * kAssignments);
}
BENCHMARK(BM_ApplyEnvelope)->ArgName("dry_run")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The rows the application writes, through the bare upsert alone.
void BM_BareUpserts(benchmark::State& state) {
    const Database& db = fixtureDb();
    // Read once, ahead of the loop, so the time below holds no JSON reading.
    const qa::QualificationEnvelope envelope = qa::readQualificationEnvelope(envelopeText());
    for (auto _ : state) {
        state.PauseTiming();
        db.exec("DELETE FROM facet_assignments_raw");
        state.ResumeTiming();
        // One transaction for each pass, opened and committed while the clock runs, so the commit
        // is part of the measured cost.
        facet_sqlite::Transaction tx(db);
        for (const auto& row : envelope.assignments) {
            const bool chunk = row.target_kind == "chunk";
            // The envelope's target kind is text and becomes the enum here. A document row passes
            // no chunk index at all, whatever the envelope holds.
            cs::upsertFacetAssignmentRaw(
                db, {.workspace_id = "ws",
                     .collection_id = "c",
                     .target_kind = chunk ? cs::TargetKind::chunk : cs::TargetKind::doc,
                     .doc_id = row.doc_id,
                     .chunk_index = chunk ? row.chunk_index : std::nullopt,
                     .ontology_id = "ws::t",
                     .namespace_ = row.namespace_,
                     .dimension = row.dimension,
                     .value = row.value,
                     .weight = row.weight,
                     .source = std::string_view("bench")});
        }
        tx.commit();
    }
    state.SetItemsProcessed(state.iterations() * kAssignments);
}
BENCHMARK(BM_BareUpserts)->Unit(benchmark::kMillisecond);

// The floor: the upsert's own statement prepared once and reset per row (the store's writer
// prepares it on every call).
void BM_UpsertStatementPreparedOnce(benchmark::State& state) {
    const Database& db = fixtureDb();
    const qa::QualificationEnvelope envelope = qa::readQualificationEnvelope(envelopeText());
    for (auto _ : state) {
        state.PauseTiming();
        db.exec("DELETE FROM facet_assignments_raw");
        state.ResumeTiming();
        facet_sqlite::Transaction tx(db);
        // Prepared once for each pass, inside the timed part, so its cost is spread over 100,000
        // rows.
        facet_sqlite::Statement stmt(
            db, "INSERT INTO facet_assignments_raw(workspace_id, collection_id, target_kind, "
                "doc_id, chunk_index, ontology_id, namespace, dimension, value, value_id, weight, "
                "source) VALUES('ws', 'c', ?1, ?2, ?3, 'ws::t', ?4, ?5, ?6, NULL, ?7, 'bench') "
                "ON CONFLICT(workspace_id, collection_id, target_kind, doc_id, chunk_index, "
                "ontology_id, namespace, dimension, value) DO UPDATE SET value_id = "
                "excluded.value_id, weight = excluded.weight, source = excluded.source");
        for (const auto& row : envelope.assignments) {
            const bool chunk = row.target_kind == "chunk";
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            // Before the first row this changes nothing. A reset keeps the old bindings, so all
            // seven are set again for each row.
            stmt.reset();
            // Document rows store -1 as their chunk index, not NULL: the column is part of the
            // conflict key, and SQLite treats NULLs in a unique key as distinct, so a repeated row
            // would never conflict. The index is dereferenced only for chunk rows, which
            // envelopeText always gives one.
            stmt.bindText(1, chunk ? "chunk" : "doc")
                .bindUint64(2, row.doc_id)
                .bindInt64(3, chunk ? static_cast<std::int64_t>(*row.chunk_index) : -1)
                .bindText(4, row.namespace_)
                .bindText(5, row.dimension)
                .bindText(6, row.value)
                .bindDouble(7, row.weight);
            stmt.stepDone();
        }
        tx.commit();
    }
    state.SetItemsProcessed(state.iterations() * kAssignments);
}
BENCHMARK(BM_UpsertStatementPreparedOnce)->Unit(benchmark::kMillisecond);

void BM_Vocabulary(benchmark::State& state) {
    const Database& db = fixtureDb();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A fresh string in each iteration, since the call appends; the time therefore includes
        // growing it from nothing.
        std::string out;
        tool::appendQualificationVocabulary(out, db, "ws", std::string_view("c"),
                                            std::string_view("ws::t"), "");
        bytes = out.size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    // Items are dimensions, not values: each one counted stands for ten values.
    state.SetItemsProcessed(state.iterations() * kDimensions);
}
BENCHMARK(BM_Vocabulary)->Unit(benchmark::kMillisecond);

void BM_Prompts(benchmark::State& state) {
    const Database& db = fixtureDb();
    const std::string facets = allowedFacets();
    const tool::PromptBudgetContext context{"openai",     "gpt-5-mini", std::nullopt,
                                            std::nullopt, std::nullopt, false};
    std::size_t bytes = 0;
    for (auto _ : state) {
        const tool::PromptPair prompts = tool::buildQualificationPrompts(
            db, "ws", "c", "ws::t", facets, "doc", kDocuments, context);
        bytes = prompts.system.size() + prompts.user.size();
    }
    state.counters["prompt_bytes"] = static_cast<double>(bytes);
    // The rate counts the 10,000 documents of the collection, however many the budget lets into
    // the text; prompt_bytes shows how large the two prompts really are.
    state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_Prompts)->Unit(benchmark::kMillisecond);

} // namespace
