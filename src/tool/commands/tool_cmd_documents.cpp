// The document commands: "document-ingest" (one document, its chunks and their source facets in
// one transaction), "document-by-nanoid" (where a nanoid's document lives) and
// "document-normalize" (one source file to text files).
//
// Every option is read, and every option error raised, before a file or database is touched.
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/json_writer.hpp"
#include "base/logging.hpp"
#include "base/nanoid.hpp"
#include "documents/document_normalize.hpp"
#include "store/collections_sqlite.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

#include <cstdint>
#include <limits>

namespace tool {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Transaction;

struct IngestOptions {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> collection_id;
    std::optional<std::uint64_t> doc_id;
    std::string_view nanoid;
    std::optional<std::string_view> source_ref;
    std::string_view language = "english";
    std::optional<std::string_view> ingested_at;
    std::optional<std::string_view> ontology_id;
    std::optional<std::string_view> content;
    std::optional<std::string_view> content_file;
    chunker::Options chunking;
};

// The chunking defaults of the ingest command.
constexpr chunker::Options kIngestChunking{2048, 32, 256, 32,
                                           chunker::Strategy::recursive_character};

chunker::Strategy strategyOption(std::string_view word) {
    const auto strategy = parseChunkerStrategy(word);
    if (!strategy) {
        raise(Error::InvalidArguments, "unknown strategy " + std::string(word));
    }
    return *strategy;
}

IngestOptions readIngestOptions(Args args) {
    IngestOptions o;
    o.chunking = kIngestChunking;
    // Any malformed number is the user's argument at fault.
    constexpr NumberRule kNumbers = NumberRule::usage_errors;
    readOptions(args, {
                          Option::text("--db", &o.db_path),
                          Option::text("--workspace-id", &o.workspace),
                          Option::text("--collection-id", &o.collection_id),
                          Option::number("--doc-id", &o.doc_id, kNumbers),
                          Option::text("--nanoid", &o.nanoid),
                          Option::text("--source-ref", &o.source_ref),
                          Option::text("--language", &o.language),
                          Option::text("--ingested-at", &o.ingested_at),
                          Option::text("--ontology-id", &o.ontology_id),
                          Option::parsed("--strategy", &o.chunking.strategy, strategyOption),
                          Option::number("--target-tokens", &o.chunking.target_tokens, kNumbers),
                          Option::number("--overlap-tokens", &o.chunking.overlap_tokens, kNumbers),
                          Option::number("--max-chars", &o.chunking.max_chars, kNumbers),
                          Option::number("--min-chars", &o.chunking.min_chars, kNumbers),
                          Option::text("--content", &o.content),
                          Option::text("--content-file", &o.content_file),
                      });
    return o;
}

std::uint32_t chunkCount(const std::vector<chunker::Chunk>& chunks) {
    // The chunkers number their chunks with 32-bit indexes and refuse longer lists.
    return static_cast<std::uint32_t>(chunks.size());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// document-ingest

std::optional<chunker::Strategy> parseChunkerStrategy(std::string_view word) {
    using chunker::Strategy;
    for (const Strategy strategy : {Strategy::fixed_token, Strategy::sentence, Strategy::paragraph,
                                    Strategy::recursive_character, Strategy::structure_aware}) {
        if (word == chunker::strategyName(strategy)) {
            return strategy;
        }
    }
    return std::nullopt;
}

void runDocumentIngestCommand(Args args) {
    const IngestOptions o = readIngestOptions(args);
    const std::string workspace_id =
        canonicalWorkspaceId(requiredOption(o.workspace, "--workspace-id"));
    const std::string_view db_path = requiredOption(o.db_path, "--db");
    const std::string_view collection_id = requiredOption(o.collection_id, "--collection-id");
    requiredOption(o.doc_id, "--doc-id");
    if (o.content.has_value() == o.content_file.has_value()) {
        raise(Error::InvalidArguments, "give exactly one of --content and --content-file");
    }
    std::string file_text;
    if (o.content_file) {
        file_text = fd_io::readWholeFile(std::string(*o.content_file), fd_io::kFileErrors,
                                         document_normalize::kMaxDocumentTextBytes);
    }
    const std::string_view content = o.content ? *o.content : std::string_view(file_text);

    const Database db = Database::open(db_path);
    // A concurrent writer fails this command at once rather than making it wait: ingest is run
    // by scripts that retry on their own terms.
    db.setBusyTimeout(0);
    installSchema(db);
    const std::string nanoid = o.nanoid.empty() ? nanoid::generateDefault() : std::string(o.nanoid);
    // Each statement text is prepared once for the run: the workspace and the default ontology
    // are ensured twice with the same statements, and every chunk repeats the chunk and facet
    // writes.
    collections_sqlite::StatementCache statements;

    Transaction tx(db);
    // A nanoid is unique over the whole file: one that another workspace's document holds would
    // fail the document's write as a bare constraint error. Looked up under the write lock, so no
    // other writer can take it between the look-up and the write.
    if (const std::optional<collections_sqlite::DocLookup> holder =
            collections_sqlite::lookupDocByNanoid(db, nanoid);
        holder && holder->workspace_id != workspace_id) {
        raise(Error::WorkspaceMismatch,
              "nanoid '" + nanoid + "' belongs to a document of another workspace");
    }
    // Facets filed under another workspace's ontology would make this workspace's backup
    // impossible to load.
    if (o.ontology_id) {
        collections_sqlite::refuseOntologyOfAnotherWorkspace(db, *o.ontology_id, workspace_id,
                                                             &statements);
    }
    collections_sqlite::ensureIngestTarget(db, workspace_id, collection_id, o.language,
                                           &statements);

    collections_sqlite::DocumentRawSpec document;
    document.workspace_id = workspace_id;
    document.collection_id = collection_id;
    document.doc_id = *o.doc_id;
    document.doc_nanoid = nanoid;
    document.content = content;
    document.language = o.language;
    document.source_ref = o.source_ref;
    document.metadata_json = "{}";
    collections_sqlite::upsertDocumentRaw(db, document, &statements);

    const std::string ontology_id =
        o.ontology_id ? std::string(*o.ontology_id)
                      : collections_sqlite::ensureDefaultOntology(db, workspace_id, &statements);

    // The source facets are derived afresh for every chunk: what an earlier ingest of the
    // document derived (another chunk count, source reference, ingestion time or default
    // ontology) goes first, or a chunk would hold both values.
    collections_sqlite::deleteWriterChunkFacets(db, workspace_id, collection_id, *o.doc_id,
                                                chunker::kSourceFacetNamespace,
                                                chunker::kSourceFacetWriter, &statements);
    const std::vector<chunker::Chunk> chunks = chunker::chunk(content, o.chunking);
    const std::uint32_t total = chunkCount(chunks);
    chunker::SourceFacetContext facet_context;
    facet_context.workspace_id = workspace_id;
    facet_context.collection_id = collection_id;
    facet_context.ontology_id = ontology_id;
    facet_context.doc_id = *o.doc_id;
    facet_context.ingested_at = o.ingested_at;
    facet_context.source_ref = o.source_ref;
    for (const chunker::Chunk& chunk : chunks) {
        const collections_sqlite::ChunkRawSpec row =
            chunker::chunkRow(chunk, workspace_id, collection_id, *o.doc_id, o.language);
        collections_sqlite::upsertChunkRaw(db, row, &statements);
        // One chunk's facets at a time, so memory stays bounded by the chunk list.
        const chunker::SourceFacets facets =
            chunker::deriveSourceFacets(facet_context, chunk, total);
        for (const auto& facet : facets.rows) {
            collections_sqlite::upsertFacetAssignmentRaw(db, facet, &statements);
        }
    }
    // A re-ingest of a text that cuts into fewer chunks than before: the chunks past the new end
    // hold text the document no longer has.
    collections_sqlite::deleteChunksFrom(db, workspace_id, collection_id, *o.doc_id, total,
                                         &statements);
    tx.commit();
    writeStdout("ingested doc_id=" + std::to_string(*o.doc_id) + " nanoid=" + nanoid +
                " chunks=" + std::to_string(total));
}

// ---------------------------------------------------------------------------------------------
// document-by-nanoid

void runDocumentByNanoidCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> nanoid;
    readOptions(args, {Option::text("--db", &db_path), Option::text("--nanoid", &nanoid)});
    const std::string_view path = requiredOption(db_path, "--db");
    const std::string_view wanted = requiredOption(nanoid, "--nanoid");
    // A lookup only reads: a mistyped path must not leave an empty database file behind.
    const Database db = openExistingDatabase(path);
    const auto found = collections_sqlite::lookupDocByNanoid(db, wanted);
    if (!found) {
        writeStdout("not found");
        return;
    }
    writeStdout("workspace_id=" + found->workspace_id + " collection_id=" + found->collection_id +
                " doc_id=" + std::to_string(found->doc_id));
}

// ---------------------------------------------------------------------------------------------
// document-normalize

namespace {

using document_normalize::HtmlBackend;
using document_normalize::PdfBackend;

struct WordChoice {
    std::string_view word;
    PdfBackend backend;
};

PdfBackend pickBackend(std::string_view option, std::string_view word,
                       std::initializer_list<WordChoice> choices) {
    for (const WordChoice& choice : choices) {
        if (choice.word == word) {
            return choice.backend;
        }
    }
    raise(Error::InvalidArguments, std::string(option) + ": unknown backend " + std::string(word));
}

PdfBackend parseNormalizePdfBackend(std::string_view word) {
    return pickBackend("--pdf-backend", word,
                       {{"auto", PdfBackend::auto_},
                        {"pdftotext", PdfBackend::pdftotext},
                        {"ocrmypdf", PdfBackend::ocrmypdf},
                        {"deepseek", PdfBackend::deepseek},
                        {"none", PdfBackend::none}});
}

PdfBackend parseNormalizeOcrBackend(std::string_view word) {
    return pickBackend("--ocr-backend", word,
                       {{"none", PdfBackend::none},
                        {"ocrmypdf", PdfBackend::ocrmypdf},
                        {"deepseek", PdfBackend::deepseek}});
}

HtmlBackend parseNormalizeHtmlBackend(std::string_view word) {
    if (word == "pandoc") {
        return HtmlBackend::pandoc;
    }
    if (word == "builtin-strip" || word == "builtin_strip") {
        return HtmlBackend::builtin_strip;
    }
    raise(Error::InvalidArguments, "--html-backend: unknown backend " + std::string(word));
}

// What a converter cannot do is only visible in the failure's detail (the program that is
// missing and the package that provides it, or the program's own complaint); the error line
// carries just the name, so the detail goes out first as a warning.
bool detailWorthWarning(Error code) {
    return code == Error::FileNotFound || code == Error::ExternalCommandFailed;
}

std::string normalizeSummaryJson(const document_normalize::Result& result) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("input_path");
    writer.string(result.input_path);
    writer.key("manifest_path");
    writer.string(result.manifest_path);
    writer.key("source_kind");
    writer.string(document_normalize::label(result.kind));
    writer.key("outputs");
    writer.beginArray();
    for (const auto& output : result.outputs) {
        writer.beginObject();
        writer.key("path");
        writer.string(output.path);
        writer.key("metadata_path");
        writer.string(output.metadata_path);
        writer.key("language");
        writer.string(output.language);
        writer.key("extractor");
        writer.string(output.extractor);
        writer.key("needs_language_split");
        writer.boolean(output.needs_language_split);
        writer.endObject();
    }
    writer.endArray();
    writer.endObject();
    return out;
}

} // namespace

std::vector<std::string> parseLanguageList(std::optional<std::string_view> text) {
    std::vector<std::string> items;
    if (!text) {
        return items;
    }
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t start = 0;
    while (start <= text->size()) {
        std::size_t end = text->find(',', start);
        if (end == std::string_view::npos) {
            end = text->size();
        }
        std::string_view part = text->substr(start, end - start);
        while (!part.empty() && blank(part.front())) {
            part.remove_prefix(1);
        }
        while (!part.empty() && blank(part.back())) {
            part.remove_suffix(1);
        }
        if (!part.empty()) {
            items.emplace_back(part);
        }
        start = end + 1;
    }
    return items;
}

void runDocumentNormalizeCommand(Args args) {
    std::optional<std::string_view> input;
    std::optional<std::string_view> output_dir;
    std::optional<std::string_view> languages;
    document_normalize::Options options;
    options.min_text_chars = 128;
    options.max_process_output_bytes = document_normalize::kMaxDocumentTextBytes;
    readOptions(
        args,
        {
            Option::flag("--split-by-language", &options.split_by_language),
            Option::text("--input", &input),
            Option::text("--output-dir", &output_dir),
            Option::text("--languages", &languages),
            Option::parsed("--pdf-backend", &options.pdf_backend, parseNormalizePdfBackend),
            // The same setting as --pdf-backend under the words an OCR choice takes.
            Option::parsed("--ocr-backend", &options.pdf_backend, parseNormalizeOcrBackend),
            Option::parsed("--html-backend", &options.html_backend, parseNormalizeHtmlBackend),
            Option::text("--deepseek-command", &options.deepseek_command),
            Option::number("--min-text-chars", &options.min_text_chars, NumberRule::usage_errors),
        });
    options.input_path = std::string(requiredOption(input, "--input"));
    options.output_dir = std::string(requiredOption(output_dir, "--output-dir"));
    options.languages = parseLanguageList(languages);

    document_normalize::Result result;
    try {
        result = document_normalize::normalize(options);
    } catch (const Failure& failure) {
        if (detailWorthWarning(failure.code()) && !failure.detail().empty()) {
            logging::warn(failure.detail());
        }
        throw;
    }
    writeStdout(normalizeSummaryJson(result));
}

} // namespace tool
