// Document normalisation: one input document (an HTML page, a PDF or a plain text file) becomes
// one or two text files in an output directory, ready for ingest, each with a metadata sidecar,
// plus one manifest for the run.
//
// Conversion is delegated to outside programs run through process_runner (never a shell for the
// converters): pandoc for HTML (or the built-in stripper when pandoc is not installed), pdftotext
// for PDF text layers, ocrmypdf or a user's command template for scans. On request, text that
// mixes French and Dutch is split line by line by counting marker words.
//
// Nothing outside the caller's options steers a command line or a path: relative paths that
// begin with "-" reach the programs as "./-...", so they are never read as options; the user's
// command template gets every value as a shell argument, never as script text (inside a quoted
// here-document, where sh reads no code, as the value's own bytes); a language code that could
// name another directory is refused before anything is created.
//
// Stateless and single-threaded per call; failures raise `Failure` (errors.hpp). A failed run
// leaves none of its outputs in place (each is written beside its place and all are renamed at
// the end) and no output folder it made that is still empty.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace document_normalize {

enum class PdfBackend : std::uint8_t {
    auto_ = 0,
    pdftotext = 1,
    ocrmypdf = 2,
    deepseek = 3,
    none = 4
};
enum class HtmlBackend : std::uint8_t { pandoc = 0, builtin_strip = 1 };
enum class DocumentKind : std::uint8_t { html = 0, pdf = 1, text = 2, unknown = 3 };

// "html", "pdf", "text" or "unknown".
std::string_view label(DocumentKind kind) noexcept;

// The largest document text the tool takes whole: a file it normalises, ingests or profiles, and
// what a converter writes for one. Far above any real document (the SQLite row limit is near
// 1 GB), low enough that /dev/zero or a runaway converter ends with StreamTooLong instead of
// exhausting memory.
inline constexpr std::size_t kMaxDocumentTextBytes = 134217728;

// What one run is asked to do. The caller supplies every value; nothing here has a default the
// run relies on.
struct Options {
    std::string input_path;
    // Created with its missing parents, as the kernel resolves the path: a ".." after a missing
    // folder is FileNotFound, never a folder made only to be passed through.
    std::string output_dir;
    // Language codes the caller expects: they decide the split, label a single output and form
    // the OCR language argument.
    std::vector<std::string> languages;
    // The command template of the `deepseek` PDF backend.
    std::optional<std::string> deepseek_command;
    // Under the `auto` PDF backend, pdftotext output counts only with at least this many
    // non-whitespace bytes.
    std::uint64_t min_text_chars = 0;
    // Cap on each of standard output and standard error of every outside program, and on every
    // text the run reads whole (the input itself, an OCR sidecar, a converter's output file):
    // StreamTooLong past it.
    std::uint64_t max_process_output_bytes = 0;
    bool split_by_language = false;
    PdfBackend pdf_backend = PdfBackend::auto_;
    HtmlBackend html_backend = HtmlBackend::pandoc;
};

// What an extractor produced.
struct Extracted {
    std::string text;
    // "pandoc", "builtin_strip", "pdftotext", "ocrmypdf", "deepseek" or "copy".
    std::string extractor;
};

// One text to write.
struct LangText {
    // "fr", "nl", "und", or a code taken from the options' languages.
    std::string language;
    std::string text;
    bool needs_language_split = false;
};

// One written file.
struct Output {
    std::string path;
    std::string metadata_path;
    std::string language;
    std::string extractor;
    bool needs_language_split = false;
};

struct Result {
    std::string input_path;
    std::string manifest_path;
    // In writing order.
    std::vector<Output> outputs;
    DocumentKind kind = DocumentKind::unknown;
};

struct MetadataJsonInput {
    std::string_view source_path;
    std::string_view output_path;
    // The kind's label.
    std::string_view kind;
    std::string_view extractor;
    std::string_view language;
    bool split_by_language = false;
    bool needs_language_split = false;
};

// Runs the whole conversion for one document. Raises InvalidArguments for a language code holding
// "/" or a NUL byte, FileNotFound for a missing input and IsDir for a folder as input (these three
// before anything is created), FileNotFound for a missing outside program that has no fallback,
// UnsupportedExtractor for a PDF under `none` (or `deepseek` without a template),
// ExternalCommandFailed when a program fails, StreamTooLong when it prints more than the cap, and
// the file system's error when a directory or file cannot be made (WriteFailed for an output name
// longer than the folder takes).
Result normalize(const Options& options);

// The kind by the extension of the input's base name, ASCII case-insensitively; the content is
// never looked at.
DocumentKind detectKind(std::string_view input_path) noexcept;

// Step 3 of a run: the text of the input by its kind and the options' backends.
Extracted extract(const Options& options, DocumentKind kind);

// One output per text unless a French/Dutch split is asked for and both languages are expected.
std::vector<LangText> splitForLanguages(std::string_view text,
                                        const std::vector<std::string>& languages,
                                        bool split_by_language);

// Splits line by line into a French and a Dutch text, or gives back the whole text as "und"
// when either side would hold too little to be worth its own file.
std::vector<LangText> splitFrenchDutch(std::string_view text);

struct FrenchDutchScore {
    std::uint32_t french = 0;
    std::uint32_t dutch = 0;
};
FrenchDutchScore scoreFrenchDutch(std::string_view line) noexcept;
bool isFrenchWord(std::string_view token) noexcept;
bool isDutchWord(std::string_view token) noexcept;

// True when `languages` holds an entry of exactly two bytes equal to `code`, ignoring ASCII case.
bool hasLanguage(const std::vector<std::string>& languages, std::string_view code) noexcept;

// True once `text` holds `minimum` bytes that are not whitespace; empty text never is.
bool usefulText(std::string_view text, std::uint64_t minimum) noexcept;

// The file-name stem of `input_path`: its base name without extension, reduced to [a-z0-9-].
std::string outputStem(std::string_view input_path);
// The stem rule on a base name already without its extension.
std::string sanitizeStem(std::string_view name);

// ".md" for HTML input or the deepseek extractor, ".txt" otherwise.
std::string_view outputExtension(DocumentKind kind, std::string_view extractor) noexcept;

// The sidecar and the manifest, indented by two spaces, no final line feed.
std::string metadataJson(const MetadataJsonInput& input);
std::string manifestJson(std::string_view input_path, DocumentKind kind,
                         const std::vector<Output>& outputs);

// ---- Extractors used when a run does not just call pandoc or pdftotext.

// Visible text of an HTML document: tags become a space or a line break, script and style
// bodies and comments vanish, whitespace runs collapse to one space. Character references are
// kept as written.
std::string stripHtml(std::string_view html);
// True when a tag's content begins with `name` (ASCII case-insensitively) followed by its end,
// whitespace, "/" or ">".
bool startsWithTag(std::string_view content, std::string_view name) noexcept;
// True for the tags that end a line of text (p, br, div, h1 to h6, tr, li).
bool htmlTagAddsBreak(std::string_view content) noexcept;

// The file at `input_path`, at most `max_bytes` of it (StreamTooLong past it), stripped of markup.
Extracted extractHtmlBuiltin(const std::string& input_path, std::size_t max_bytes);
// ocrmypdf, or the command template under the `deepseek` backend.
Extracted extractPdfOcr(const Options& options);
Extracted extractPdfOcrmypdf(const Options& options);
Extracted extractPdfDeepseek(const Options& options);

// The OCR language argument: "eng" without languages, else the codes joined by "+", with "fr"
// and "nl" given as "fra" and "nld".
std::string ocrLanguageArg(const std::vector<std::string>& languages);

// The values a command template's placeholders stand for, as the shell receives them: $1 the
// input path, $2 the output directory, $3 the output text path.
using TemplateValues = std::array<std::string, 3>;

// The shell script that runs the user's command template: each "{input}", "{output_dir}" and
// "{output_text}" becomes a reference to the positional parameter $1, $2 or $3 that carries its
// value, written for where the placeholder stands so that it expands to one word: "$1" outside
// quotes, ${1} inside the template's double quotes and in a here-document's body, '"$1"' inside
// its single quotes. Quotes, backquotes, $( ... ), ${...}, comments and here-documents are
// followed as sh nests them (each substitution is read afresh, so "$(realpath "{input}")"
// works); a backslash outside single quotes keeps the next byte as written.
//
// The one place a value is written into the script is the body of a here-document whose
// delimiter is quoted (<<'EOF'), where sh expands nothing: there the value's bytes stand as they
// are. That is refused (InvalidArguments) for a value holding a line break or one that would
// make its line the delimiter line or lose leading tabs to <<-, since those change where the
// document ends, and for a document whose body sh may read from other lines than the scanner
// does (inside a substitution, or after a construct that shells read differently).
std::string commandTemplateScript(std::string_view command_template, const TemplateValues& values);

// The argument vector that runs a command template: "sh", "-c", the script, "sh" (the script's
// $0), then the input path, the output directory and the output text path as $1, $2 and $3, a
// relative path that begins with "-" given as "./-...".
std::vector<std::string> commandTemplate(std::string_view command_template,
                                         std::string_view input_path, std::string_view output_dir,
                                         std::string_view output_text_path);

// `path` as an argument to a program that reads options: a relative path beginning with "-"
// becomes "./-...", anything else is unchanged.
std::string programPathArgument(std::string_view path);

} // namespace document_normalize
