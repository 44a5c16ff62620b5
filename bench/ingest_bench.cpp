// Document ingest as the ingest command writes it: a 1 MB document cut by each strategy, every
// chunk upserted with its source facets, all in one transaction on a file database. Beside it
// the same rows written by a bare loop over three prepared statements reset between rows: the
// floor that SQLite itself sets, so the gap is what the typed writers and the facet derivation
// cost. Counters: chunks/s and facet rows/s.
#include "documents/chunker.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace cs = collections_sqlite;
using facet_sqlite::Database;
using facet_sqlite::Statement;

namespace {

constexpr std::string_view kSourceRef = "file:///srv/docs/2024/q1/Report.PDF";

// About 1 MB of prose: sentences of generated words in paragraphs, fixed seed.
const std::string& document() {
    static const std::string text = [] {
        std::mt19937_64 rng(20250131);
        std::string out;
        while (out.size() < 1000000) {
            const std::size_t sentences = 3 + rng() % 5;
            for (std::size_t s = 0; s < sentences; ++s) {
                const std::size_t words = 6 + rng() % 14;
                for (std::size_t w = 0; w < words; ++w) {
                    const std::size_t len = 2 + rng() % 9;
                    for (std::size_t i = 0; i < len; ++i) {
                        out += static_cast<char>('a' + rng() % 26);
                    }
                    out += w + 1 == words ? ". " : " ";
                }
            }
            out += "\n\n";
        }
        return out;
    }();
    return text;
}

struct BenchDb {
    std::string path;
    Database db;
    BenchDb() {
        path = (std::filesystem::temp_directory_path() /
                ("ingest_bench_" + std::to_string(::getpid()) + ".sqlite"))
                   .string();
        std::filesystem::remove(path);
        db = Database::open(path);
        db.applyStandaloneSchema();
        cs::ensureWorkspace(db, {.workspace_id = "bench", .bootstrap_default_ontology = true});
        cs::ensureCollection(db, {.workspace_id = "bench", .collection_id = "c"});
    }
    ~BenchDb() {
        db.close();
        std::filesystem::remove(path);
    }
};

chunker::Options optionsFor(chunker::Strategy strategy) {
    return {2048, 32, 256, 32, strategy};
}

void BM_Ingest(benchmark::State& state) {
    const auto strategy = static_cast<chunker::Strategy>(state.range(0));
    BenchDb store;
    const std::string& text = document();
    std::uint64_t doc_id = 0;
    std::size_t chunks_written = 0;
    std::size_t facets_written = 0;
    for (auto _ : state) {
        ++doc_id;
        facet_sqlite::Transaction tx(store.db);
        cs::upsertDocumentRaw(store.db, {.workspace_id = "bench",
                                         .collection_id = "c",
                                         .doc_id = doc_id,
                                         .doc_nanoid = "",
                                         .content = text,
                                         .language = "english",
                                         .source_ref = kSourceRef});
        const std::string ontology = cs::ensureDefaultOntology(store.db, "bench");
        const auto chunks = chunker::chunk(text, optionsFor(strategy));
        chunker::SourceFacetContext ctx{"bench", "c", ontology, doc_id, "2025-01-31", kSourceRef};
        for (const auto& chunk : chunks) {
            cs::upsertChunkRaw(store.db, {.workspace_id = "bench",
                                          .collection_id = "c",
                                          .doc_id = doc_id,
                                          .chunk_index = chunk.index,
                                          .content = chunk.content,
                                          .language = "english",
                                          .offset_start = chunk.offset_start,
                                          .offset_end = chunk.offset_end,
                                          .strategy = chunk.strategy,
                                          .token_count = chunk.token_count});
            const auto facets =
                chunker::deriveSourceFacets(ctx, chunk, static_cast<std::uint32_t>(chunks.size()));
            for (const auto& row : facets.rows) {
                cs::upsertFacetAssignmentRaw(store.db, row);
            }
            facets_written += facets.rows.size();
        }
        chunks_written += chunks.size();
        tx.commit();
    }
    state.counters["chunks/s"] =
        benchmark::Counter(static_cast<double>(chunks_written), benchmark::Counter::kIsRate);
    state.counters["facet_rows/s"] =
        benchmark::Counter(static_cast<double>(facets_written), benchmark::Counter::kIsRate);
    state.SetLabel(std::string(chunker::strategyName(strategy)));
}

// The same rows through three statements prepared once and reset per row.
void BM_BareLoop(benchmark::State& state) {
    const auto strategy = static_cast<chunker::Strategy>(state.range(0));
    BenchDb store;
    const std::string& text = document();
    const auto chunks = chunker::chunk(text, optionsFor(strategy));
    const std::string ontology = cs::ensureDefaultOntology(store.db, "bench");
    chunker::SourceFacetContext ctx{"bench", "c", ontology, 0, "2025-01-31", kSourceRef};
    std::vector<chunker::SourceFacets> facets;
    for (const auto& chunk : chunks) {
        facets.push_back(
            chunker::deriveSourceFacets(ctx, chunk, static_cast<std::uint32_t>(chunks.size())));
    }
    Statement doc(store.db, "INSERT INTO documents_raw(workspace_id, collection_id, doc_id, "
                            "content, language, source_ref) VALUES('bench', 'c', ?1, ?2, "
                            "'english', ?3)");
    Statement chunk_row(store.db,
                        "INSERT INTO chunks_raw(workspace_id, collection_id, doc_id, chunk_index, "
                        "content, language, offset_start, offset_end, strategy, token_count) "
                        "VALUES('bench', 'c', ?1, ?2, ?3, 'english', ?4, ?5, ?6, ?7)");
    Statement facet_row(store.db,
                        "INSERT INTO facet_assignments_raw(workspace_id, collection_id, "
                        "target_kind, doc_id, chunk_index, ontology_id, namespace, dimension, "
                        "value, weight, source) VALUES('bench', 'c', 'chunk', ?1, ?2, ?3, "
                        "'source', ?4, ?5, 1.0, 'chunker.deriveSourceFacets')");
    std::int64_t doc_id = 0;
    std::size_t chunks_written = 0;
    std::size_t facets_written = 0;
    for (auto _ : state) {
        ++doc_id;
        facet_sqlite::Transaction tx(store.db);
        doc.bindInt64(1, doc_id).bindText(2, text).bindText(3, kSourceRef).stepDone();
        doc.reset();
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const auto& c = chunks[i];
            chunk_row.bindInt64(1, doc_id)
                .bindInt64(2, c.index)
                .bindText(3, c.content)
                .bindInt64(4, static_cast<std::int64_t>(c.offset_start))
                .bindInt64(5, static_cast<std::int64_t>(c.offset_end))
                .bindText(6, c.strategy)
                .bindInt64(7, static_cast<std::int64_t>(c.token_count))
                .stepDone();
            chunk_row.reset();
            for (const auto& row : facets[i].rows) {
                facet_row.bindInt64(1, doc_id)
                    .bindInt64(2, c.index)
                    .bindText(3, ontology)
                    .bindText(4, row.dimension)
                    .bindText(5, row.value)
                    .stepDone();
                facet_row.reset();
            }
            facets_written += facets[i].rows.size();
        }
        chunks_written += chunks.size();
        tx.commit();
    }
    state.counters["chunks/s"] =
        benchmark::Counter(static_cast<double>(chunks_written), benchmark::Counter::kIsRate);
    state.counters["facet_rows/s"] =
        benchmark::Counter(static_cast<double>(facets_written), benchmark::Counter::kIsRate);
    state.SetLabel(std::string(chunker::strategyName(strategy)));
}

void strategies(benchmark::internal::Benchmark* b) {
    for (const auto s :
         {chunker::Strategy::fixed_token, chunker::Strategy::sentence, chunker::Strategy::paragraph,
          chunker::Strategy::recursive_character, chunker::Strategy::structure_aware}) {
        b->Arg(static_cast<int>(s));
    }
    b->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_Ingest)->Apply(strategies);
BENCHMARK(BM_BareLoop)->Apply(strategies);
