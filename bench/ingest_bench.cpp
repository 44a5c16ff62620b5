// Document ingest as the ingest command writes it: a 1 MB document cut by each strategy, every
// chunk upserted with its source facets, all in one transaction on a file database. Beside it
// the same rows written by a bare loop over three prepared statements reset between rows: the
// floor that SQLite itself sets, so the gap is what the typed writers and the facet derivation
// cost. Counters: chunks/s and facet rows/s.
//
// Then a corpus of 3,000 small files (about 3 KB each, two chunks) ingested one document per
// command, as a script does it: the real quellfin-document once per file, beside the same rows
// written in process against the SQLite C API with one transaction per document (the anchor),
// and the typed writers in process with one transaction per document, which splits the gap
// into the process start and the statements. QUELLFIN_DOCUMENT_BIN names the tool, by default
// the one beside this program; BENCH_INGEST_FILES overrides the file count.
#include "bench_binary.hpp"
#include "documents/chunker.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "support/process.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace cs = collections_sqlite;
using facet_sqlite::Database;
using facet_sqlite::Statement;

namespace {

// Measures what writing documents with their chunks and source facets into SQLite costs, from bare
// prepared statements up to one tool process per document. A single generated text feeds it all:
// whole for the strategy benchmarks, and cut into small files for the corpus ones. writeDocument
// holds the typed write path that BM_Ingest and BM_CorpusTypedInProcess share, each inside a
// transaction of its own. The bare variants derive chunks and facets before the clock starts, so
// their loops time SQLite work. Databases are set up fresh, and document ids count up from 1 in
// each.
constexpr std::string_view kSourceRef = "file:///srv/docs/2024/q1/Report.PDF";

// About 1 MB of prose: sentences of generated words in paragraphs, fixed seed.
const std::string& document() {
    // Built once, so the benchmarks read the same bytes. The standard fixes the output of
    // mt19937_64, and plain remainders are used instead of library distributions, so the text does
    // not depend on the standard library.
    static const std::string text = [] {
        std::mt19937_64 rng(20250131);
        std::string out;
        // The size is checked between paragraphs, so the text runs past 1,000,000 bytes by less
        // than 1.5 KB.
        while (out.size() < 1000000) {
            // The remainders give 3 to 7 sentences of 6 to 19 words, each word 2 to 10 letters
            // long.
            const std::size_t sentences = 3 + rng() % 5;
            for (std::size_t s = 0; s < sentences; ++s) {
                const std::size_t words = 6 + rng() % 14;
                for (std::size_t w = 0; w < words; ++w) {
                    const std::size_t len = 2 + rng() % 9;
                    for (std::size_t i = 0; i < len; ++i) {
                        out += static_cast<char>('a' + rng() % 26);
                    }
                    // With 6 words, w = 5 is the last and gets the full stop. A blank follows that
                    // one too, so blanks occur at short intervals throughout, which the corpus
                    // cuts depend on.
                    out += w + 1 == words ? ". " : " ";
                }
            }
            out += "\n\n";
        }
        return out;
    }();
    return text;
}

// The file and connection of one strategy benchmark, set up before its loop and removed after it.
struct BenchDb {
    std::string path;
    Database db;
    BenchDb() {
        // The pid keeps parallel processes apart. Inside one process the name is the same each
        // time, so two of these must not be alive at once.
        path = (std::filesystem::temp_directory_path() /
                ("ingest_bench_" + std::to_string(::getpid()) + ".sqlite"))
                   .string();
        std::filesystem::remove(path);
        db = Database::open(path);
        db.applyStandaloneSchema();
        // Workspace and collection are registered here, outside the timed loop. writeDocument does
        // not create them and expects them to be present.
        cs::ensureWorkspace(db, {.workspace_id = "bench", .bootstrap_default_ontology = true});
        cs::ensureCollection(db, {.workspace_id = "bench", .collection_id = "c"});
    }
    ~BenchDb() {
        // Members are destroyed after this body, so without an explicit close the file would be
        // removed while its connection is still open.
        db.close();
        std::filesystem::remove(path);
    }
};

// The same sizes for each strategy, so that results differ by the strategy alone. The values are
// positional and must follow the member order of chunker::Options.
chunker::Options optionsFor(chunker::Strategy strategy) {
    return {2048, 32, 256, 32, strategy};
}

// The date every benchmark's source facets carry.
constexpr std::string_view kIngestedAt = "2025-01-31";

// Counts of what one document handed to the writers, which the caller adds up over its iterations.
struct Written {
    std::size_t chunks = 0;
    std::size_t facet_rows = 0;
};

// One document's rows as the ingest command writes them, inside the caller's transaction: the
// document, the default ontology, the chunks with their source facets, and no chunk past the
// last.
Written writeDocument(const Database& db, std::uint64_t doc_id, std::string_view text,
                      std::string_view source_ref, chunker::Strategy strategy,
                      cs::StatementCache& statements) {
    cs::upsertDocumentRaw(db,
                          {.workspace_id = "bench",
                           .collection_id = "c",
                           .doc_id = doc_id,
                           .doc_nanoid = "",
                           .content = text,
                           .language = "english",
                           .source_ref = source_ref},
                          &statements);
    // The facets below carry this id, so it has to be known before the context is built.
    const std::string ontology = cs::ensureDefaultOntology(db, "bench", &statements);
    // Clears the source facets of an earlier ingest of this document. It has to come before the
    // loop, since a delete afterwards would hit the rows just written. With fresh document ids, as
    // here, there is nothing to clear.
    cs::deleteWriterChunkFacets(db, "bench", "c", doc_id, chunker::kSourceFacetNamespace,
                                chunker::kSourceFacetWriter, &statements);
    const auto chunks = chunker::chunk(text, optionsFor(strategy));
    const chunker::SourceFacetContext ctx{"bench", "c", ontology, doc_id, kIngestedAt, source_ref};
    Written written;
    for (const auto& chunk : chunks) {
        cs::upsertChunkRaw(db,
                           {.workspace_id = "bench",
                            .collection_id = "c",
                            .doc_id = doc_id,
                            .chunk_index = chunk.index,
                            .content = chunk.content,
                            .language = "english",
                            .offset_start = chunk.offset_start,
                            .offset_end = chunk.offset_end,
                            .strategy = chunk.strategy,
                            .token_count = chunk.token_count},
                           &statements);
        // The derivation takes the total number of chunks, so the whole document is cut before the
        // first facet row is made.
        const auto facets =
            chunker::deriveSourceFacets(ctx, chunk, static_cast<std::uint32_t>(chunks.size()));
        for (const auto& row : facets.rows) {
            cs::upsertFacetAssignmentRaw(db, row, &statements);
        }
        written.facet_rows += facets.rows.size();
    }
    // The new count is the first index to drop: after writing five chunks, 0 to 4 stay and a
    // longer earlier version loses the rest.
    cs::deleteChunksFrom(db, "bench", "c", doc_id, static_cast<std::uint32_t>(chunks.size()),
                         &statements);
    written.chunks = chunks.size();
    return written;
}

void BM_Ingest(benchmark::State& state) {
    const auto strategy = static_cast<chunker::Strategy>(state.range(0));
    BenchDb store;
    const std::string& text = document();
    std::uint64_t doc_id = 0;
    std::size_t chunks_written = 0;
    std::size_t facets_written = 0;
    for (auto _ : state) {
        // A new id per iteration, so each pass adds a document instead of updating one, as the
        // plain INSERTs of BM_BareLoop do. The database grows over the run in both.
        ++doc_id;
        // One command run: its own statement cache.
        cs::StatementCache statements;
        // One transaction around the whole document, so the cost of a commit is paid once and not
        // per row.
        facet_sqlite::Transaction tx(store.db);
        const Written written =
            writeDocument(store.db, doc_id, text, kSourceRef, strategy, statements);
        chunks_written += written.chunks;
        facets_written += written.facet_rows;
        tx.commit();
    }
    // kIsRate divides by the measured time, so the counter takes the raw sum over all iterations.
    state.counters["chunks/s"] =
        benchmark::Counter(static_cast<double>(chunks_written), benchmark::Counter::kIsRate);
    state.counters["facet_rows/s"] =
        benchmark::Counter(static_cast<double>(facets_written), benchmark::Counter::kIsRate);
    // The argument appears in the benchmark's name as the bare enum number; the label gives it a
    // readable form.
    state.SetLabel(std::string(chunker::strategyName(strategy)));
}

// The same rows through three statements prepared once and reset per row.
void BM_BareLoop(benchmark::State& state) {
    const auto strategy = static_cast<chunker::Strategy>(state.range(0));
    BenchDb store;
    const std::string& text = document();
    // Cutting and deriving happen once, before the clock. The gap to BM_Ingest therefore includes
    // both of them as well as the typed writers.
    const auto chunks = chunker::chunk(text, optionsFor(strategy));
    const std::string ontology = cs::ensureDefaultOntology(store.db, "bench");
    // Document id 0 is a placeholder: the loop binds its own id and takes just dimension and value
    // from the derived rows.
    chunker::SourceFacetContext ctx{"bench", "c", ontology, 0, "2025-01-31", kSourceRef};
    std::vector<chunker::SourceFacets> facets;
    for (const auto& chunk : chunks) {
        facets.push_back(
            chunker::deriveSourceFacets(ctx, chunk, static_cast<std::uint32_t>(chunks.size())));
    }
    // Values that stay the same are written into the SQL, and the rest is bound per row. There is
    // no conflict clause, so the loop must supply a new doc_id each time.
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
        // SQLite rejects a bind on a statement that was stepped and not reset. A reset keeps the
        // old bindings, so each row has to bind all its parameters anew.
        doc.reset();
        // facets was filled in the order of chunks, so one index gives a chunk and its own rows.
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

// Registers one run per strategy. Arguments are integers, so the enum is cast here and cast back
// from state.range(0) in the benchmark.
void strategies(benchmark::internal::Benchmark* b) {
    for (const auto s :
         {chunker::Strategy::fixed_token, chunker::Strategy::sentence, chunker::Strategy::paragraph,
          chunker::Strategy::recursive_character, chunker::Strategy::structure_aware}) {
        b->Arg(static_cast<int>(s));
    }
    b->Unit(benchmark::kMillisecond);
}

// ---------------------------------------------------------------------------------------------
// A corpus of small files, one document per command

std::size_t corpusFiles() {
    // Read each time it is called, though the corpus calls it once. Text that does not start with
    // a number parses as 0 and gives an empty corpus.
    const char* count = std::getenv("BENCH_INGEST_FILES");
    return count != nullptr ? std::strtoull(count, nullptr, 10) : 3000;
}

// path is for the tool, which reads the file itself, and text for the benchmarks in this process.
// source_ref is an invented location that is stored with the document, not the file's real path.
struct CorpusFile {
    std::string path;
    std::string source_ref;
    std::string text;
};

// About 3 KB of the generated prose per file, each from its own offset, cut at blanks.
class Corpus {
  public:
    Corpus() {
        const std::string& prose = document();
        const std::size_t files = corpusFiles();
        std::mt19937_64 rng(20250214);
        for (std::size_t i = 0; i < files; ++i) {
            // The 8,000 bytes held back leave room for the longest cut, roughly 3,400 bytes, so
            // both searches for a blank succeed before the text ends.
            std::size_t start = rng() % (prose.size() - 8000);
            // Moves to just after the next blank, so that a file does not begin in the middle of a
            // word.
            start = prose.find(' ', start) + 1;
            // The length is 2,600 to 3,399 bytes plus what is left of the word there. A draw of
            // 250 searches from start + 2850, and the blank found is left out.
            const std::size_t end = prose.find(' ', start + 2600 + rng() % 800);
            CorpusFile file;
            file.path = dir_.file("doc" + std::to_string(i) + ".txt");
            file.source_ref = "file:///srv/corpus/2025/doc" + std::to_string(i) + ".txt";
            file.text = prose.substr(start, end - start);
            // Written while the corpus is built, so creating the input files is not part of a
            // measured time. The text is used here before the move below empties the entry.
            test_support::writeFile(file.path, file.text);
            files_.push_back(std::move(file));
        }
    }
    const std::vector<CorpusFile>& files() const { return files_; }

  private:
    // The paths in files_ lie in this directory, so it has to live as long as they are used.
    test_support::TempDir dir_;
    std::vector<CorpusFile> files_;
};

const Corpus& corpus() {
    // Shared by the three corpus benchmarks, so they ingest identical files and the disk copies
    // are made once.
    static const Corpus c;
    return c;
}

// A file database with the schema installed and nothing else, as the first command finds it.
std::string freshCorpusDb(const test_support::TempDir& dir) {
    const std::string path = dir.file("corpus.sqlite");
    std::filesystem::remove(path);
    // This connection ends with the function, so the caller gets a path to a closed database and
    // opens it in its own way.
    Database db = Database::open(path);
    db.applyStandaloneSchema();
    return path;
}

// Takes the total over all iterations. The rate is per measured second, which is wall-clock time
// for the corpus benchmarks.
void reportDocuments(benchmark::State& state, std::size_t documents) {
    state.SetItemsProcessed(static_cast<std::int64_t>(documents));
    state.counters["docs/s"] =
        benchmark::Counter(static_cast<double>(documents), benchmark::Counter::kIsRate);
}

// The real tool, one process per file.
void BM_CorpusToolPerFile(benchmark::State& state) {
    const Corpus& files = corpus();
    // The tool's path and the environment are settled once before the loop, so they add nothing to
    // the time per file.
    const std::string tool = bench_binary::documentTool();
    const std::vector<std::string> env = test_support::inheritedEnvironment({});
    std::size_t documents = 0;
    for (auto _ : state) {
        // The new directory and empty database are made with the clock stopped. Each iteration
        // gets its own, so ids can start at 1 again.
        state.PauseTiming();
        test_support::TempDir dir;
        const std::string db = freshCorpusDb(dir);
        state.ResumeTiming();
        std::uint64_t doc_id = 0;
        for (const CorpusFile& file : files.files()) {
            // The files go one after another, since the exit status is needed before the next
            // start. No strategy is passed, so the tool cuts with its own default. The prefix
            // increment gives the first file id 1.
            const auto outcome = test_support::run(
                {.argv = {tool, "document-ingest", "--db", db, "--workspace-id", "bench",
                          "--collection-id", "c", "--doc-id", std::to_string(++doc_id),
                          "--source-ref", file.source_ref, "--ingested-at",
                          std::string(kIngestedAt), "--content-file", file.path},
                 .env = env,
                 .cwd = {},
                 .stdout_path = {},
                 .stderr_path = {}});
            // A failed ingest would make the rate meaningless, so the benchmark is marked as
            // failed with the tool's message. The return leaves the loop, as SkipWithError does
            // not do so itself, and no rate is reported.
            if (outcome.status != 0) {
                state.SkipWithError(("ingest failed: " + outcome.err).c_str());
                return;
            }
        }
        documents += files.files().size();
    }
    reportDocuments(state, documents);
}

// The typed writers in this process, one transaction per document: the tool's work without its
// process start (and without reading the option list and the file).
void BM_CorpusTypedInProcess(benchmark::State& state) {
    const Corpus& files = corpus();
    std::size_t documents = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test_support::TempDir dir;
        // One connection for the whole corpus, opened while the clock is stopped, whereas the tool
        // has to open the database for each file.
        const Database db = Database::open(freshCorpusDb(dir));
        state.ResumeTiming();
        std::uint64_t doc_id = 0;
        for (const CorpusFile& file : files.files()) {
            ++doc_id;
            // One command run: its own statement cache.
            cs::StatementCache statements;
            facet_sqlite::Transaction tx(db);
            // Repeated for each document, as separate commands would do it. After the first
            // document both rows exist, and the calls remain as a cost per command.
            cs::ensureWorkspace(db, {.workspace_id = "bench", .bootstrap_default_ontology = true},
                                &statements);
            cs::ensureCollection(db,
                                 {.workspace_id = "bench",
                                  .collection_id = "c",
                                  .name = "c",
                                  .key_kind = "integer",
                                  .default_language = "english",
                                  .metadata_json = "{}",
                                  .chunk_bits = 8},
                                 &statements);
            // The same strategy as in BM_CorpusAnchorCApi, so both cut the files into the same
            // chunks.
            writeDocument(db, doc_id, file.text, file.source_ref,
                          chunker::Strategy::recursive_character, statements);
            tx.commit();
        }
        documents += files.files().size();
    }
    reportDocuments(state, documents);
}

// The anchor: the same rows against the SQLite C API, three INSERTs prepared once, one
// transaction per document, on the same kind of file with SQLite's default journal and syncs.
// The chunks and facet rows are made before the clock starts.
void BM_CorpusAnchorCApi(benchmark::State& state) {
    const Corpus& files = corpus();
    // What the timed loop needs for one file: facets[i] belongs to chunks[i], and the vector of
    // these follows the order of the files.
    struct Prepared {
        std::vector<chunker::Chunk> chunks;
        std::vector<chunker::SourceFacets> facets;
    };
    std::vector<Prepared> prepared;
    std::string ontology;
    {
        // The default ontology id as the command resolves it.
        test_support::TempDir dir;
        const Database db = Database::open(freshCorpusDb(dir));
        cs::ensureWorkspace(db, {.workspace_id = "bench", .bootstrap_default_ontology = true});
        // Read from a throwaway database and bound later in others, so this relies on the
        // workspace getting the same default ontology id there.
        ontology = cs::ensureDefaultOntology(db, "bench");
    }
    std::uint64_t doc_id = 0;
    for (const CorpusFile& file : files.files()) {
        Prepared p;
        p.chunks = chunker::chunk(file.text, optionsFor(chunker::Strategy::recursive_character));
        // The ids run 1, 2, 3 in file order and so match i + 1 in the timed loop.
        const chunker::SourceFacetContext ctx{"bench",  "c",         ontology,
                                              ++doc_id, kIngestedAt, file.source_ref};
        for (const auto& chunk : p.chunks) {
            p.facets.push_back(chunker::deriveSourceFacets(
                ctx, chunk, static_cast<std::uint32_t>(p.chunks.size())));
        }
        prepared.push_back(std::move(p));
    }
    // Accepts SQLITE_DONE because an INSERT without results ends a step that way. Other codes,
    // SQLITE_ROW among them, throw with the connection's message and end the run.
    const auto check = [](int rc, sqlite3* db) {
        if (rc != SQLITE_OK && rc != SQLITE_DONE) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
    };
    std::size_t documents = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test_support::TempDir dir;
        const std::string path = freshCorpusDb(dir);
        {
            // The registry rows the tool's first command would have made.
            const Database db = Database::open(path);
            // The raw loop has no statements for these rows, so they are made before the clock
            // runs, through a connection that closes at the end of this block.
            cs::ensureWorkspace(db, {.workspace_id = "bench", .bootstrap_default_ontology = true});
            cs::ensureCollection(db, {.workspace_id = "bench", .collection_id = "c", .name = "c"});
        }
        // From here on the clock covers opening, preparing and closing the connection, each once
        // for the whole corpus.
        state.ResumeTiming();
        sqlite3* db = nullptr;
        // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
        check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
        sqlite3_stmt* doc = nullptr;
        sqlite3_stmt* chunk_row = nullptr;
        sqlite3_stmt* facet_row = nullptr;
        check(sqlite3_prepare_v2(db,
                                 "INSERT INTO documents_raw(workspace_id, collection_id, doc_id, "
                                 "doc_nanoid, content, language, source_ref) VALUES('bench', "
                                 "'c', ?1, ?2, ?3, 'english', ?4)",
                                 -1, &doc, nullptr),
              db);
        check(sqlite3_prepare_v2(db,
                                 "INSERT INTO chunks_raw(workspace_id, collection_id, doc_id, "
                                 "chunk_index, content, language, offset_start, offset_end, "
                                 "strategy, token_count) VALUES('bench', 'c', ?1, ?2, ?3, "
                                 "'english', ?4, ?5, ?6, ?7)",
                                 -1, &chunk_row, nullptr),
              db);
        check(sqlite3_prepare_v2(db,
                                 "INSERT INTO facet_assignments_raw(workspace_id, collection_id, "
                                 "target_kind, doc_id, chunk_index, ontology_id, namespace, "
                                 "dimension, value, weight, source) VALUES('bench', 'c', "
                                 "'chunk', ?1, ?2, ?3, 'source', ?4, ?5, 1.0, "
                                 "'chunker.deriveSourceFacets')",
                                 -1, &facet_row, nullptr),
              db);
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the bind, so the argument may be a
        // temporary. The length is passed because a string_view need not end in a zero byte.
        const auto text = [](sqlite3_stmt* stmt, int index, std::string_view value) {
            sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()),
                              SQLITE_TRANSIENT);
        };
        for (std::size_t i = 0; i < files.files().size(); ++i) {
            const CorpusFile& file = files.files()[i];
            const Prepared& p = prepared[i];
            const auto id = static_cast<sqlite3_int64>(i + 1);
            // IMMEDIATE takes the write lock at the start, so the first INSERT does not have to
            // turn a read lock into a write lock.
            check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
            sqlite3_bind_int64(doc, 1, id);
            // The string built here is gone at the end of this line, before the step that stores
            // it, which works because text() has it copied.
            text(doc, 2, "nanoid-" + std::to_string(id));
            text(doc, 3, file.text);
            text(doc, 4, file.source_ref);
            check(sqlite3_step(doc), db);
            // Needed before the next file can bind its values. The chunk and facet statements
            // follow the same pattern of bind, step and reset.
            sqlite3_reset(doc);
            for (std::size_t c = 0; c < p.chunks.size(); ++c) {
                const chunker::Chunk& chunk = p.chunks[c];
                sqlite3_bind_int64(chunk_row, 1, id);
                sqlite3_bind_int64(chunk_row, 2, chunk.index);
                text(chunk_row, 3, chunk.content);
                sqlite3_bind_int64(chunk_row, 4, static_cast<sqlite3_int64>(chunk.offset_start));
                sqlite3_bind_int64(chunk_row, 5, static_cast<sqlite3_int64>(chunk.offset_end));
                text(chunk_row, 6, chunk.strategy);
                sqlite3_bind_int64(chunk_row, 7, static_cast<sqlite3_int64>(chunk.token_count));
                check(sqlite3_step(chunk_row), db);
                sqlite3_reset(chunk_row);
                // The second index of facets follows the chunk loop, and chunk.index ties each
                // facet row to the chunk row written just above.
                for (const auto& row : p.facets[c].rows) {
                    sqlite3_bind_int64(facet_row, 1, id);
                    sqlite3_bind_int64(facet_row, 2, chunk.index);
                    text(facet_row, 3, ontology);
                    text(facet_row, 4, row.dimension);
                    text(facet_row, 5, row.value);
                    check(sqlite3_step(facet_row), db);
                    sqlite3_reset(facet_row);
                }
            }
            // Each document gets its own commit, with the journal work and syncs that go with it:
            // 3,000 commits for the default corpus, as with one command per file.
            check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
        }
        // sqlite3_close refuses to close a connection that still has statements, so all three are
        // finalized first.
        sqlite3_finalize(doc);
        sqlite3_finalize(chunk_row);
        sqlite3_finalize(facet_row);
        sqlite3_close(db);
        documents += files.files().size();
    }
    reportDocuments(state, documents);
}

} // namespace

// Both take the same strategies in the same order, which puts each typed result next to the bare
// loop it is measured against.
BENCHMARK(BM_Ingest)->Apply(strategies);
BENCHMARK(BM_BareLoop)->Apply(strategies);
// One pass over the corpus is the whole sample. Wall-clock time is needed because waiting for
// syncs and for the tool's processes does not show in this process's CPU time.
BENCHMARK(BM_CorpusAnchorCApi)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CorpusTypedInProcess)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CorpusToolPerFile)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
