// Backup bundles: export of a workspace of 10k documents with 8 chunks each (with and without a
// 32-float embedding per chunk), the bundle writer and reader over that text, and two anchors on
// the same rows: nlohmann's DOM parse of the text, and SQLite building the same rows as JSON
// with json_group_array(json_object(...)).
//
// Rows/s counts the documents, chunks and vectors exported. peak_rss_mb is the process's peak
// resident size after the benchmark, a high-water mark: run one benchmark per process to read
// each one's own peak, e.g. --benchmark_filter=BM_Export/1.
//
// BM_ToolExport and BM_SqliteDump run the tool's "backup-export" and, as the plain anchor, the
// sqlite3 shell's ".dump" on a file copy of the same corpus, each as its own process writing to a
// file, timed wall-clock (QUELLFIN_DOCUMENT_BIN names the tool; default: the one beside this
// build's bench directory).
#include "bench_binary.hpp"
#include "bundles/collections_io.hpp"
#include "peak_memory.hpp"
#include "store/facet_sqlite.hpp"
#include "support/process.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

// With these sizes the corpus holds 10000 documents, 80000 chunks and 80000 vectors.
// exportedRows() computes its totals from the same constants, so a change here carries through to
// the reported rows/s.
constexpr int kDocuments = 10000;
constexpr int kChunksPerDocument = 8;
// Also the vector length in graphCorpus(); at 32 floats a blob is 128 bytes.
constexpr int kDimensions = 32;

// Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB. RUSAGE_SELF leaves child processes
// out, which is why the benchmarks that run a child report the peak measured by runChild()
// instead.
double peakRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Built on the first call and kept until the process exits. Callers fetch it before their timing
// loop, so that the seeding is not measured.
const Database& corpus() {
    static const Database db = [] {
        Database d = Database::openInMemory();
        d.applyStandaloneSchema();
        d.exec("INSERT INTO workspaces (id, workspace_id, label) VALUES ('w1', 'w1', 'w1');"
               "INSERT INTO collections (collection_id, workspace_id, name) "
               "VALUES ('docs', 'w1', 'Docs')");
        // The fixed seed gives every run the same vector values, which keeps bundle sizes and
        // timings comparable between runs.
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> unit(-1.0F, 1.0F);
        // One transaction spans all 170000 inserts; SQLite would otherwise open and commit one for
        // every statement.
        facet_sqlite::Transaction tx(d);
        Statement doc(d, "INSERT INTO documents_raw (workspace_id, collection_id, doc_id, "
                         "doc_nanoid, content, language, metadata_json) "
                         "VALUES ('w1', 'docs', ?1, ?2, ?3, 'english', '{\"source\":\"bench\"}')");
        Statement chunk(d, "INSERT INTO chunks_raw (workspace_id, collection_id, doc_id, "
                           "chunk_index, content, language, offset_start, offset_end, strategy, "
                           "token_count, metadata_json) VALUES ('w1', 'docs', ?1, ?2, ?3, "
                           "'english', ?4, ?5, 'recursive_character', 40, '{}')");
        // No column list, so the values go by the table's column order: workspace, collection,
        // document, chunk index, dimension, blob. SQLite rejects the statement if the table gains
        // a column.
        Statement vector(d, "INSERT INTO chunks_raw_vector VALUES ('w1', 'docs', ?1, ?2, ?3, ?4)");
        // The quotes force the JSON writer to escape and the readers to unescape, and the two-byte
        // é brings in text beyond ASCII. The sentence is 83 bytes long, though only 82 characters.
        const std::string sentence = "The quarterly report lists revenue, costs and the "
                                     "caf\xc3\xa9 chain's \"expansion\" plans. ";
        // A document's content is its eight chunks joined, 8 x 83 = 664 bytes, so the chunk texts
        // and their offsets agree with the document they belong to.
        for (int i = 1; i <= kDocuments; ++i) {
            std::string content;
            for (int c = 0; c < kChunksPerDocument; ++c) {
                content += sentence;
            }
            doc.bindInt64(1, i).bindText(2, "n" + std::to_string(i)).bindText(3, content);
            doc.stepDone();
            // SQLite refuses new bindings on a statement that has been stepped but not reset, so
            // the reset has to come before the next document's binds.
            doc.reset();
            for (int c = 0; c < kChunksPerDocument; ++c) {
                // Offsets count bytes, with the end exclusive: chunk 0 is 0 to 83, chunk 2 is 166
                // to 249, and chunk 7 ends at 664, the length of the content.
                const auto start = static_cast<std::int64_t>(c * sentence.size());
                chunk.bindInt64(1, i).bindInt64(2, c).bindText(3, sentence);
                chunk.bindInt64(4, start).bindInt64(5, start + std::int64_t(sentence.size()));
                chunk.stepDone();
                chunk.reset();
                // The floats are copied in as raw bytes in the host's byte order, 4 bytes each;
                // value k starts at byte 4k.
                std::string blob(kDimensions * sizeof(float), '\0');
                for (int k = 0; k < kDimensions; ++k) {
                    const float value = unit(rng);
                    std::memcpy(blob.data() + k * sizeof(float), &value, sizeof value);
                }
                vector.bindInt64(1, i).bindInt64(2, c).bindInt64(3, kDimensions).bindBlob(4, blob);
                vector.stepDone();
                vector.reset();
            }
        }
        tx.commit();
        return d;
    }();
    return db;
}

// 10000 + 80000 = 90000 rows without vectors, 170000 with them. The single workspace and
// collection rows are not counted.
std::int64_t exportedRows(bool vectors) {
    const std::int64_t chunks = std::int64_t{kDocuments} * kChunksPerDocument;
    return kDocuments + chunks + (vectors ? chunks : 0);
}

// The first call builds both texts, whichever is asked for, and both stay in memory until exit.
// The peak_rss_mb of BM_Read therefore includes the two of them, and the export that made them,
// for either argument.
const std::string& bundleText(bool vectors) {
    static const std::string with = collections_io::exportToJsonWithOptions(
        corpus(), collections_io::WorkspaceScope{"w1"}, {true});
    static const std::string without = collections_io::exportToJsonWithOptions(
        corpus(), collections_io::WorkspaceScope{"w1"}, {false});
    return vectors ? with : without;
}

// arg 0: vectors left out, 1: included.
void BM_Export(benchmark::State& state) {
    const bool vectors = state.range(0) != 0;
    const Database& db = corpus();
    // Declared outside the loop because the counters need the size after the last iteration. The
    // data does not change, so one iteration's size stands for all of them.
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The string is created and destroyed within the iteration, so the time includes
        // allocating and freeing the text.
        const std::string text = collections_io::exportToJsonWithOptions(
            db, collections_io::WorkspaceScope{"w1"}, {vectors});
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations() * exportedRows(vectors));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    // Decimal megabytes (10^6 bytes), whereas peak_rss_mb is in units of 2^20 bytes.
    state.counters["text_mb"] = static_cast<double>(bytes) / 1e6;
    state.counters["peak_rss_mb"] = peakRssMb();
}
// A fixed iteration count spares the trial runs with which the library would otherwise search for
// one.
BENCHMARK(BM_Export)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Two workspaces of the same shape, w1 exported: 10^5 raw entities in two ontologies with 3x10^5
// relations, their graph projection (same ids), and 10^4 agent facts with a 32-float vector each
// in fact search. Entity ids interleave the ontologies and relation ids interleave their targets,
// so neither the ontology index nor the target index hands the rows out in id order.
constexpr int kGraphEntities = 100000;
// Per workspace this makes 300000 raw relations, and as many again in the graph projection.
constexpr int kGraphRelationsPerEntity = 3;
constexpr int kFacts = 10000;

// A second database, separate from corpus() and likewise built once on first use. The rows of w2
// are there for an export of w1 to pass over.
const Database& graphCorpus() {
    static const Database db = [] {
        Database d = Database::openInMemory();
        d.applyStandaloneSchema();
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> unit(-1.0F, 1.0F);
        facet_sqlite::Transaction tx(d);
        Statement entity(d, "INSERT INTO entities_raw (entity_id, workspace_id, ontology_id, "
                            "entity_type, name) VALUES (?1, ?2, ?3, 'T', 'e' || ?1)");
        // The parameters are numbered, not positional: the ontology is ?5 although it stands
        // third, and the binds below follow the numbers.
        Statement relation(d, "INSERT INTO relations_raw (relation_id, workspace_id, ontology_id, "
                              "edge_type, source_entity_id, target_entity_id) "
                              "VALUES (?1, ?2, ?5, 'r', ?3, ?4)");
        Statement fact(d, "INSERT INTO agent_facts (id, schema_id, content, workspace_id, doc_id) "
                          "VALUES ('f' || ?1, 's', 'fact ' || ?1, ?2, ?1)");
        Statement document(d, "INSERT INTO search_documents (table_id, doc_id, content, language) "
                              "VALUES (1, ?1, 'fact ' || ?1, 'english')");
        Statement vector(d, "INSERT INTO search_embeddings VALUES (1, ?1, ?2, ?3)");
        // Runs on across both workspaces, so the ids stay unique: w1 gets 1 to 300000 and w2 gets
        // 300001 to 600000.
        std::int64_t relation_id = 0;
        for (const int w : {1, 2}) {
            const std::string workspace = "w" + std::to_string(w);
            d.exec("INSERT INTO workspaces (id, workspace_id, label) VALUES ('" + workspace +
                   "', '" + workspace + "', '" + workspace +
                   "'); INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('o" +
                   std::to_string(2 * w) + "', '" + workspace + "', 'a'), ('o" +
                   std::to_string(2 * w + 1) + "', '" + workspace + "', 'b')");
            // w1 holds entities 1 to 100000 and w2 holds 100001 to 200000.
            const std::int64_t first = std::int64_t{w - 1} * kGraphEntities + 1;
            for (std::int64_t i = 0; i < kGraphEntities; ++i) {
                entity.bindInt64(1, first + i).bindText(2, workspace);
                // Entities alternate between the workspace's two ontologies: in w1, entity 1 goes
                // to o2, entity 2 to o3, entity 3 to o2 again; w2 uses o4 and o5 in the same way.
                entity.bindText(3, "o" + std::to_string(2 * w + (i % 2))).stepDone();
                entity.reset();
            }
            // A separate loop after the entities, because a relation may point to an entity with a
            // higher id than its source, and that row should exist by then.
            for (std::int64_t i = 0; i < kGraphEntities; ++i) {
                for (int k = 1; k <= kGraphRelationsPerEntity; ++k) {
                    relation.bindInt64(1, ++relation_id).bindText(2, workspace);
                    // All relations of a workspace are filed under its first ontology, o2 or o4,
                    // while their sources alternate between both.
                    relation.bindInt64(3, first + i).bindText(5, "o" + std::to_string(2 * w));
                    // 7919 shares no factor with 100000, so for a fixed k the targets are a
                    // permutation of the entities and each entity receives exactly three
                    // relations. In w1, entity 1 (i = 0) points to 2, 3 and 4, entity 2 to 7921,
                    // 7922 and 7923, and for i = 13 the product wraps round, giving 2949 for k =
                    // 1.
                    relation.bindInt64(4, first + (i * 7919 + k) % kGraphEntities).stepDone();
                    relation.reset();
                }
            }
            for (int i = 1; i <= kFacts; ++i) {
                // The search rows written below carry no workspace, so the document numbers must
                // not overlap: w1 has 1 to 10000, w2 has 10001 to 20000.
                const std::int64_t doc_id = std::int64_t{w - 1} * kFacts + i;
                fact.bindInt64(1, doc_id).bindText(2, workspace).stepDone();
                fact.reset();
                document.bindInt64(1, doc_id).stepDone();
                document.reset();
                std::string blob(kDimensions * sizeof(float), '\0');
                for (int k = 0; k < kDimensions; ++k) {
                    const float value = unit(rng);
                    std::memcpy(blob.data() + k * sizeof(float), &value, sizeof value);
                }
                vector.bindInt64(1, doc_id).bindInt64(2, kDimensions).bindBlob(3, blob);
                vector.stepDone();
                vector.reset();
            }
        }
        // Copied from the raw tables once both workspaces are complete, which gives the projection
        // the same ids and the same endpoints.
        d.exec("INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name) "
               "SELECT entity_id, workspace_id, entity_type, name FROM entities_raw; "
               "INSERT INTO graph_relation (relation_id, workspace_id, relation_type, source_id, "
               "target_id) SELECT relation_id, workspace_id, edge_type, source_entity_id, "
               "target_entity_id FROM relations_raw");
        tx.commit();
        return d;
    }();
    return db;
}

// Rows/s counts the raw and graph entities and relations and the facts of w1 exported.
void BM_ExportGraph(benchmark::State& state) {
    const Database& db = graphCorpus();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text =
            collections_io::exportToJson(db, collections_io::WorkspaceScope{"w1"});
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    // 2 x 100000 x (1 + 3) + 10000 = 810000. The facts' search documents and vectors are not
    // counted.
    const std::int64_t rows =
        2 * std::int64_t{kGraphEntities} * (1 + kGraphRelationsPerEntity) + kFacts;
    state.SetItemsProcessed(state.iterations() * rows);
    state.counters["text_mb"] = static_cast<double>(bytes) / 1e6;
    state.counters["peak_rss_mb"] = peakRssMb();
}
BENCHMARK(BM_ExportGraph)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Write(benchmark::State& state) {
    // The bundle is read from the database once, before the loop, so only its serialisation is
    // timed.
    const collections_io::Bundle bundle = collections_io::exportBundle(
        corpus(), collections_io::WorkspaceScope{"w1"}, {state.range(0) != 0});
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A new string for every iteration, so the cost of growing it is part of the measured
        // time.
        std::string out;
        collections_io::writeBundleJson(bundle, out);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Write)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Read(benchmark::State& state) {
    const std::string& text = bundleText(state.range(0) != 0);
    for (auto _ : state) {
        // The parsed bundle is also destroyed within the iteration, as is the DOM in
        // BM_NlohmannParse, so both times include the teardown.
        const collections_io::ParsedBundle parsed = collections_io::parseBundleJson(text);
        benchmark::DoNotOptimize(parsed.value.chunks_raw.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["peak_rss_mb"] = peakRssMb();
}
BENCHMARK(BM_Read)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Runs over the same text as BM_Read and BM_NlohmannParse, so the bytes/s of the three can be
// compared directly.
void BM_Summary(benchmark::State& state) {
    const std::string& text = bundleText(state.range(0) != 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(collections_io::summarizeBundleJson(text).chunk_count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Summary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Anchor: a DOM parse of the same text, which neither checks nor types anything.
void BM_NlohmannParse(benchmark::State& state) {
    const std::string& text = bundleText(state.range(0) != 0);
    for (auto _ : state) {
        const nlohmann::json doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Anchor: SQLite turning the same documents and chunks into compact JSON arrays (blobs as hex,
// since its JSON functions take no blobs).
void BM_SqliteJsonGroupArray(benchmark::State& state) {
    const Database& db = corpus();
    const bool vectors = state.range(0) != 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Restarted in every iteration because the queries add to it; the total is multiplied by
        // the iteration count at the end.
        bytes = 0;
        for (const char* sql :
             {"SELECT json_group_array(json_object('workspace_id', workspace_id, "
              "'collection_id', collection_id, 'doc_id', doc_id, 'doc_nanoid', doc_nanoid, "
              "'content', content, 'language', language, 'source_ref', source_ref, 'summary', "
              "summary, 'metadata_json', metadata_json)) FROM documents_raw WHERE workspace_id = "
              "'w1'",
              "SELECT json_group_array(json_object('workspace_id', workspace_id, "
              "'collection_id', collection_id, 'doc_id', doc_id, 'chunk_index', chunk_index, "
              "'content', content, 'language', language, 'offset_start', offset_start, "
              "'offset_end', offset_end, 'strategy', strategy, 'token_count', token_count, "
              "'parent_chunk_index', parent_chunk_index, 'metadata_json', metadata_json)) FROM "
              "chunks_raw WHERE workspace_id = 'w1'",
              "SELECT json_group_array(json_object('workspace_id', workspace_id, "
              "'collection_id', collection_id, 'doc_id', doc_id, 'chunk_index', chunk_index, "
              "'dim', dim, 'embedding_blob', hex(embedding_blob))) FROM chunks_raw_vector "
              "WHERE workspace_id = 'w1'"}) {
            // Only the query on chunks_raw_vector contains the word "vector", so this test drops
            // that one and keeps the other two. A query added to the list is subject to the same
            // match on its text.
            if (!vectors && std::string_view(sql).find("vector") != std::string_view::npos) {
                continue;
            }
            // Prepared anew in every iteration, so compiling the query is part of the time.
            Statement stmt(db, sql);
            // An aggregate without GROUP BY returns exactly one row, even when nothing matches, so
            // there is a row to read here.
            stmt.stepRow();
            bytes += stmt.columnTextView(0).size();
        }
    }
    state.SetItemsProcessed(state.iterations() * exportedRows(vectors));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SqliteJsonGroupArray)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The corpus as a file, written once.
const test_support::TempDir& corpusFileDir() {
    static const test_support::TempDir dir;
    static const bool written = [] {
        // VACUUM INTO fails when the target already holds data, and it cannot run inside a
        // transaction. It therefore sits in a static initialiser that runs once, after corpus()
        // has committed.
        Statement(corpus(), "VACUUM INTO ?1").bindText(1, dir.file("corpus.db")).stepDone();
        return true;
    }();
    (void)written;
    return dir;
}

// One run of a child per iteration; false (the benchmark skipped) when it failed.
bool timeChild(benchmark::State& state, const bench_memory::ChildRun& run, double& peak_mb) {
    if (run.exit_status != 0) {
        // This only marks the benchmark as failed and does not leave the caller's loop, so callers
        // must return when they get false.
        state.SkipWithError("the program failed");
        return false;
    }
    // In seconds, as measured around the child. It takes effect only because the callers are
    // registered with UseManualTime().
    state.SetIterationTime(run.seconds);
    peak_mb = std::max(peak_mb, run.peak_mb);
    return true;
}

// Call it after the loop and only when the runs succeeded: it takes the size of the file the last
// run left, and file_size() throws when there is none.
void reportChildren(benchmark::State& state, bool vectors, const std::string& output,
                    double peak_mb) {
    state.SetItemsProcessed(state.iterations() * exportedRows(vectors));
    // In units of 2^20 bytes, unlike the decimal text_mb of BM_Export.
    state.counters["output_mb"] =
        static_cast<double>(std::filesystem::file_size(output)) / (1024.0 * 1024.0);
    state.counters["peak_mb"] = peak_mb;
}

// arg 0: vectors left out, 1: included.
void BM_ToolExport(benchmark::State& state) {
    const bool vectors = state.range(0) != 0;
    const test_support::TempDir& dir = corpusFileDir();
    const std::string output = dir.file("export.json");
    double peak = 0;
    for (auto _ : state) {
        std::vector<std::string> argv = {bench_binary::documentTool(),
                                         "backup-export",
                                         "--db",
                                         dir.file("corpus.db"),
                                         "--workspace-id",
                                         "w1",
                                         "--output",
                                         output};
        // The tool exports the vectors unless told otherwise, so only the run without them needs a
        // flag.
        if (!vectors) {
            argv.emplace_back("--no-vectors");
        }
        if (!timeChild(state, bench_memory::runChild(argv), peak)) {
            return;
        }
    }
    reportChildren(state, vectors, output, peak);
}
// Without manual time the library would go by this process's own CPU time, which hardly advances
// while it waits for the child.
BENCHMARK(BM_ToolExport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// The anchor: "sqlite3 FILE .dump" of the whole file, embeddings included.
void BM_SqliteDump(benchmark::State& state) {
    const test_support::TempDir& dir = corpusFileDir();
    const std::string output = dir.file("dump.sql");
    double peak = 0;
    for (auto _ : state) {
        // The shell runs its command arguments in order, so .output has to precede .dump for the
        // dump to reach the file.
        if (!timeChild(state,
                       bench_memory::runChild({"/usr/bin/sqlite3", dir.file("corpus.db"),
                                               ".output " + output, ".dump"}),
                       peak)) {
            return;
        }
    }
    // Passes true because the dump holds the embeddings too, which makes 170000 rows, the count to
    // set against BM_ToolExport/1.
    reportChildren(state, true, output, peak);
}
BENCHMARK(BM_SqliteDump)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace
