// N-Triples: parsing throughput against serd on the same generated text, the import (replace,
// merge, with the raw graph) against a bare loop of the same row writes in one transaction, and
// the export. The generated ontology has classes, object properties, typed instances, links
// between instances and labelled literals, in a fixed mix and with a fixed seed.
//
// The pair measured for the ratio: the import as the tool's ontology-import runs it (a file
// database, the text read from a file) beside the serdi program parsing and writing back the
// same file, in the same run (`BM_ImportFile`, `BM_SerdiFile`; /usr/bin/serdi).
//
// Peak memory is reported as the process's maximum resident set size after each benchmark (it
// only grows); the import's own figure is measured on the real tool, see bench/README.md.
#include "base/fd_io.hpp"
#include "ontology/owl2_import.hpp"
#include "peak_memory.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>
#include <serd/serd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using facet_sqlite::Database;

namespace {

constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
constexpr std::string_view kOwlClass = "http://www.w3.org/2002/07/owl#Class";
constexpr std::string_view kOwlObjectProperty = "http://www.w3.org/2002/07/owl#ObjectProperty";
constexpr std::string_view kLabel = "http://www.w3.org/2000/01/rdf-schema#label";

std::string iri(std::string_view kind, std::uint64_t n) {
    return "<http://example.org/" + std::string(kind) + "/" + std::to_string(n) + ">";
}

// `triples` lines: 1 % class declarations, 1 % property declarations, and for the rest a third
// each of instance typings, links between instances and language-tagged labels.
std::string generate(std::size_t triples) {
    std::mt19937_64 rng(20261214);
    const std::uint64_t classes = std::max<std::uint64_t>(triples / 100, 1);
    const std::uint64_t properties = std::max<std::uint64_t>(triples / 100, 1);
    const std::uint64_t instances = std::max<std::uint64_t>(triples / 3, 1);
    std::string out;
    out.reserve(triples * 110);
    const auto line = [&out](const std::string& s, std::string_view p, const std::string& o) {
        out += s;
        out += " <";
        out += p;
        out += "> ";
        out += o;
        out += " .\n";
    };
    std::size_t written = 0;
    for (std::uint64_t c = 0; c < classes && written < triples; ++c, ++written) {
        line(iri("Class", c), kRdfType, "<" + std::string(kOwlClass) + ">");
    }
    for (std::uint64_t p = 0; p < properties && written < triples; ++p, ++written) {
        line(iri("prop", p), kRdfType, "<" + std::string(kOwlObjectProperty) + ">");
    }
    for (std::uint64_t i = 0; written < triples; ++i, ++written) {
        const std::uint64_t subject = rng() % instances;
        switch (i % 3) {
        case 0:
            line(iri("item", subject), kRdfType, iri("Class", rng() % classes));
            break;
        case 1: {
            const std::string predicate = iri("prop", rng() % properties);
            line(iri("item", subject), predicate.substr(1, predicate.size() - 2),
                 iri("item", rng() % instances));
            break;
        }
        default:
            line(iri("item", subject), kLabel,
                 "\"label \\\"" + std::to_string(rng() % 100000) + "\\\" caf\\u00e9\"@fr");
            break;
        }
    }
    return out;
}

const std::string& text(std::size_t triples) {
    static std::size_t cached_size = 0;
    static std::string cached;
    if (cached_size != triples) {
        cached = generate(triples);
        cached_size = triples;
    }
    return cached;
}

void reportPeak(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// ---------------------------------------------------------------------------------------------
// Parsing

void BM_ParseOurs(benchmark::State& state) {
    const std::string& input = text(static_cast<std::size_t>(state.range(0)));
    std::size_t parsed = 0;
    for (auto _ : state) {
        owl2_import::StringSource source(input);
        owl2_import::LineReader reader(source);
        owl2_import::Triple triple;
        parsed = 0;
        while (const auto line = reader.next()) {
            const std::string_view trimmed = owl2_import::trimLine(*line);
            if (owl2_import::isSkippedLine(trimmed)) {
                continue;
            }
            owl2_import::parseNTripleLine(trimmed, triple);
            ++parsed;
        }
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * parsed));
    reportPeak(state);
}

SerdStatus countStatement(void* handle, SerdStatementFlags, const SerdNode*, const SerdNode*,
                          const SerdNode*, const SerdNode*, const SerdNode*, const SerdNode*) {
    ++*static_cast<std::size_t*>(handle);
    return SERD_SUCCESS;
}

void BM_ParseSerd(benchmark::State& state) {
    const std::string& input = text(static_cast<std::size_t>(state.range(0)));
    std::size_t parsed = 0;
    for (auto _ : state) {
        parsed = 0;
        SerdReader* reader = serd_reader_new(SERD_NTRIPLES, &parsed, nullptr, nullptr, nullptr,
                                             countStatement, nullptr);
        const SerdStatus status =
            serd_reader_read_string(reader, reinterpret_cast<const std::uint8_t*>(input.c_str()));
        serd_reader_free(reader);
        if (status != SERD_SUCCESS) {
            state.SkipWithError("serd rejected the generated text");
            return;
        }
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * parsed));
    reportPeak(state);
}

// ---------------------------------------------------------------------------------------------
// Import and export

Database freshStore() {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    return db;
}

owl2_import::ImportSummary importOnce(const Database& db, const std::string& input, bool merge,
                                      bool materialize) {
    owl2_import::StringSource source(input);
    owl2_import::LineReader reader(source);
    owl2_import::ImportOptions options;
    options.merge = merge;
    options.materialize_graph = materialize;
    return owl2_import::importNTriplesReader(db, "bench", "bench::o", reader, options);
}

// range(1): 0 replace into an empty ontology, 1 merge over a full earlier import of the same
// text, 2 replace with the raw graph.
void BM_Import(benchmark::State& state) {
    const std::string& input = text(static_cast<std::size_t>(state.range(0)));
    const bool merge = state.range(1) == 1;
    const bool materialize = state.range(1) == 2;
    std::size_t triples = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Database db = freshStore();
        if (merge) {
            importOnce(db, input, false, false);
        }
        state.ResumeTiming();
        triples = importOnce(db, input, merge, materialize).triples;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * triples));
    reportPeak(state);
}

// A replace with the raw graph of workspace "bench" beside workspace "other", whose raw graph
// holds range(1) relations among a tenth as many entities (inserted directly, before the first
// import). Timed: the second replace of the same text, which removes the raw entities and
// relations of the first.
void BM_ReplaceBesideAnotherWorkspace(benchmark::State& state) {
    const std::string& input = text(static_cast<std::size_t>(state.range(0)));
    const std::int64_t others = state.range(1);
    std::size_t triples = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Database db = freshStore();
        facet_sqlite::Statement graph(db, R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 WHERE ?1 > 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1)
INSERT INTO entities_raw(workspace_id, ontology_id, external_id, entity_type, name)
SELECT 'other', 'other::default', 'e' || i, 'T', 'n' || i FROM n)sql");
        facet_sqlite::Statement relations(db, R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 WHERE ?1 > 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1)
INSERT INTO relations_raw(workspace_id, ontology_id, external_id, edge_type, source_entity_id,
    target_entity_id)
SELECT 'other', 'other::default', 'r' || i, 'E', first + i % ?2, first + (i * 7) % ?2
FROM n, (SELECT min(entity_id) AS first FROM entities_raw WHERE workspace_id = 'other'))sql");
        db.exec("INSERT INTO workspaces(id, workspace_id) VALUES ('other', 'other');"
                "INSERT INTO ontologies(ontology_id, workspace_id, name) "
                "VALUES ('other::default', 'other', 'o')");
        db.exec("BEGIN");
        graph.bindInt64(1, std::max<std::int64_t>(others / 10, 1)).stepDone();
        relations.bindInt64(1, others).bindInt64(2, std::max<std::int64_t>(others / 10, 1));
        relations.stepDone();
        db.exec("COMMIT");
        importOnce(db, input, false, true);
        state.ResumeTiming();
        triples = importOnce(db, input, false, true).triples;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * triples));
}

// The rows a replace import without the raw graph writes, inserted directly: one triple row per
// line, and for each link its two ontology entities and its relation. No parsing, no names, no
// metadata documents, no projection: what is left is SQLite's own cost for these rows.
void BM_BareRowLoop(benchmark::State& state) {
    const std::string& input = text(static_cast<std::size_t>(state.range(0)));
    std::vector<owl2_import::Triple> triples;
    {
        owl2_import::StringSource source(input);
        owl2_import::LineReader reader(source);
        while (const auto line = reader.next()) {
            triples.push_back(owl2_import::parseNTripleLine(owl2_import::trimLine(*line)));
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        Database db = freshStore();
        db.exec("INSERT INTO workspaces(id, workspace_id, label) VALUES('bench', 'bench', 'b');"
                "INSERT INTO ontologies(ontology_id, workspace_id, name) "
                "VALUES('bench::o', 'bench', 'o')");
        state.ResumeTiming();
        db.exec("BEGIN");
        facet_sqlite::Statement triple_row(db, owl2_import::sql::kUpsertTripleSql);
        facet_sqlite::Statement entity_row(db, owl2_import::sql::kUpsertOntologyEntitySql);
        facet_sqlite::Statement relation_row(db, owl2_import::sql::kUpsertOntologyRelationSql);
        std::uint64_t index = 0;
        for (const auto& t : triples) {
            triple_row.reset();
            triple_row.bindText(1, "bench::o")
                .bindUint64(2, ++index)
                .bindText(3, "iri")
                .bindText(4, t.subject.value)
                .bindText(5, t.predicate)
                .bindText(6, owl2_import::label(t.object.kind))
                .bindText(7, t.object.value)
                .bindOptionalText(8, t.object.datatype)
                .bindOptionalText(9, t.object.language)
                .bindText(10, t.source_line)
                .bindText(11, "{}");
            triple_row.stepDone();
            if (t.object.kind != owl2_import::TermKind::iri || t.predicate == kRdfType) {
                continue;
            }
            for (const std::string* node : {&t.subject.value, &t.object.value}) {
                entity_row.reset();
                entity_row.bindText(1, "bench::o")
                    .bindUint64(2, std::hash<std::string>{}(*node) >> 1)
                    .bindText(3, "owl_resource")
                    .bindText(4, *node)
                    .bindText(5, "{}");
                entity_row.stepDone();
            }
            relation_row.reset();
            relation_row.bindText(1, "bench::o")
                .bindUint64(2, index)
                .bindText(3, "p")
                .bindUint64(4, 1)
                .bindUint64(5, 2)
                .bindText(6, "{}");
            relation_row.stepDone();
        }
        db.exec("COMMIT");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * triples.size()));
    reportPeak(state);
}

void BM_Export(benchmark::State& state) {
    const std::string& input = text(static_cast<std::size_t>(state.range(0)));
    const Database db = freshStore();
    const std::size_t triples = importOnce(db, input, false, false).triples;
    std::string out;
    for (auto _ : state) {
        out.clear();
        owl2_import::StringSink sink(out);
        owl2_import::exportNTriplesWriter(db, "bench::o", sink);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * triples));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
    reportPeak(state);
}

// ---------------------------------------------------------------------------------------------
// The tool's import on files beside serdi

std::filesystem::path scratchDir() {
    return std::filesystem::temp_directory_path() /
           ("quellfin_ntriples_bench_" + std::to_string(::getpid()));
}

struct ScratchCleanup {
    ~ScratchCleanup() {
        std::error_code ignored;
        std::filesystem::remove_all(scratchDir(), ignored);
    }
} g_scratch_cleanup;

// The generated text of `triples` lines as a file, written once per size.
std::string textFile(std::size_t triples) {
    const std::filesystem::path path = scratchDir() / ("input_" + std::to_string(triples) + ".nt");
    if (!std::filesystem::exists(path)) {
        std::filesystem::create_directories(scratchDir());
        std::ofstream(path, std::ios::binary) << text(triples);
    }
    return path.string();
}

// A fresh file with the schema installed, as the first command leaves it.
std::string freshStoreFile() {
    const std::string path = (scratchDir() / "import.sqlite").string();
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-journal");
    Database::open(path).applyStandaloneSchema();
    return path;
}

// What ontology-import does after reading its options: open the file, run the installer (which
// finds the file current), stream the input file into a replace import.
void BM_ImportFile(benchmark::State& state) {
    const std::string input = textFile(static_cast<std::size_t>(state.range(0)));
    std::size_t triples = 0;
    for (auto _ : state) {
        const std::string path = freshStoreFile();
        const auto start = std::chrono::steady_clock::now();
        {
            const Database db = Database::open(path);
            db.applyStandaloneSchema();
            const fd_io::OpenedFile file = fd_io::openForReading(input, fd_io::InputKind::any);
            owl2_import::FdSource source(file.fd.get());
            owl2_import::LineReader reader(source, owl2_import::kLineBufferSize);
            triples = owl2_import::importNTriplesReader(db, "bench", "bench::o", reader,
                                                        owl2_import::ImportOptions{})
                          .triples;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * triples));
}

// The anchor: "serdi -i ntriples -o ntriples FILE" to /dev/null, as a process.
void BM_SerdiFile(benchmark::State& state) {
    const std::string input = textFile(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const bench_memory::ChildRun run =
            bench_memory::runProgram({"/usr/bin/serdi", "-i", "ntriples", "-o", "ntriples", input});
        if (run.exit_status != 0) {
            state.SkipWithError("serdi failed");
            return;
        }
        state.SetIterationTime(run.seconds);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

constexpr std::int64_t kParseTriples = 200000;
constexpr std::int64_t kFileTriples = 100000;
constexpr std::int64_t kImportTriples = 1000000;

} // namespace

BENCHMARK(BM_ParseOurs)->Arg(kParseTriples)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSerd)->Arg(kParseTriples)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRowLoop)->Arg(kImportTriples)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import)
    ->ArgNames({"triples", "mode"})
    ->Args({kImportTriples, 0})
    ->Args({kImportTriples, 1})
    ->Args({kImportTriples, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceBesideAnotherWorkspace)
    ->ArgNames({"triples", "other_relations"})
    ->Args({60000, 0})
    ->Args({60000, 320000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Export)->Arg(kImportTriples)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportFile)->Arg(kFileTriples)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SerdiFile)->Arg(kFileTriples)->Unit(benchmark::kMillisecond)->UseManualTime();
