#include "documents/document_normalize.hpp"

#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/json_writer.hpp"
#include "base/process_runner.hpp"

#include <array>
#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>

namespace document_normalize {
namespace {

constexpr std::array<std::string_view, 18> kFrenchWords{
    "le",  "la",    "les",     "des",     "du",      "de",  "et",   "article", "arrete",
    "loi", "royal", "federal", "commune", "service", "est", "sont", "pour",    "dans"};
constexpr std::array<std::string_view, 16> kDutchWords{
    "de",       "het",      "een",    "en", "artikel", "besluit", "wet", "koninklijk",
    "federaal", "gemeente", "dienst", "is", "zijn",    "voor",    "van", "in"};

template <std::size_t N>
bool inTable(const std::array<std::string_view, N>& table, std::string_view token) noexcept {
    // Every marker word is 2 to 10 bytes long; most tokens of a text are ruled out by length.
    if (token.size() < 2 || token.size() > 10) {
        return false;
    }
    for (const std::string_view word : table) {
        if (ascii::equalsIgnoringCase(token, word)) {
            return true;
        }
    }
    return false;
}

constexpr std::array<bool, 256> tokenDelimiters() {
    std::array<bool, 256> table{};
    for (const unsigned char c : std::string_view("\t\n\r !\"'(),.:;?[]{}")) {
        table[c] = true;
    }
    return table;
}
constexpr std::array<bool, 256> kDelimiter = tokenDelimiters();

// The base name: the last path component, trailing "/" ignored.
std::string_view baseName(std::string_view path) noexcept {
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Where the extension of a base name starts: at its last ".", unless that is the first byte or
// there is none (then the name has no extension and npos comes back).
std::size_t extensionStart(std::string_view base) noexcept {
    const std::size_t dot = base.rfind('.');
    return (dot == std::string_view::npos || dot == 0) ? std::string_view::npos : dot;
}

// The names for directory creation; ENOTDIR and EEXIST mean a path component is not a directory.
Error mkdirError(int err) noexcept {
    switch (err) {
    case ENOENT:
        return Error::FileNotFound;
    case ENOTDIR:
    case EEXIST:
        return Error::NotDir;
    case EACCES:
    case EPERM:
    case EROFS:
        return Error::AccessDenied;
    case ENOSPC:
    case EDQUOT:
        return Error::NoSpaceLeft;
    default:
        return Error::WriteFailed;
    }
}

// The output folder and its missing parents, created as the kernel resolves the path: the part up
// to the last ".." must exist already (folding "a/../b" as text would create "a", which the path
// only passes through; the kernel, like every other path the tool takes, answers FileNotFound for
// a ".." after a missing folder), and each folder after it is made in turn. Existing folders are
// fine, anything else in the way is an error. Returns the folders it made, outermost first.
std::vector<std::string> createDirectories(const std::string& dir) {
    if (dir.empty()) {
        raise(Error::FileNotFound, "empty output directory");
    }
    std::size_t pos = fd_io::resolveUpToLastDotDot(dir);
    std::vector<std::string> made;
    while (pos <= dir.size()) {
        std::size_t next = dir.find('/', pos);
        if (next == std::string::npos) {
            next = dir.size();
        }
        const std::string_view component = std::string_view(dir).substr(pos, next - pos);
        if (!component.empty() && component != ".") {
            const std::string prefix = dir.substr(0, next);
            if (::mkdir(prefix.c_str(), 0777) == 0) {
                made.push_back(prefix);
            } else {
                const int err = errno;
                struct stat st {};
                if (err != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                    raise(mkdirError(err), prefix);
                }
            }
        }
        pos = next + 1;
    }
    return made;
}

// The folders a run made, removed again (innermost first, and only while empty) when the run
// fails, so that a failed run leaves no empty output folder behind.
class MadeFolders {
  public:
    explicit MadeFolders(std::vector<std::string> folders) : folders_(std::move(folders)) {}
    ~MadeFolders() {
        for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
            // A folder that something was put in meanwhile (a converter's own files) is kept:
            // rmdir removes only empty ones, and its failure then is the intended outcome.
            ::rmdir(it->c_str());
        }
    }
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    void keep() noexcept { folders_.clear(); }

  private:
    std::vector<std::string> folders_;
};

// A missing input is reported as such, not as whatever a converter makes of it (pandoc and
// pdftotext exit non-zero, and under `auto` the failure would even send it on to OCR), and before
// the output folder is made.
void refuseMissingInput(const std::string& input_path) {
    struct stat st {};
    if (::stat(input_path.c_str(), &st) != 0) {
        raise(fd_io::fileError(errno, fd_io::kFileErrors), input_path);
    }
    if (S_ISDIR(st.st_mode)) {
        raise(Error::IsDir, input_path);
    }
}

// A language code becomes part of a file name; one that holds "/" would put the output and its
// sidecar in another directory, and a NUL byte would cut the name short.
void refuseUnsafeLanguages(const std::vector<std::string>& languages) {
    for (const std::string& language : languages) {
        if (language.find('/') != std::string::npos || language.find('\0') != std::string::npos) {
            raise(Error::InvalidArguments, "language code holds a path separator: " + language);
        }
    }
}

std::vector<std::string> argv(std::initializer_list<std::string> args) {
    return std::vector<std::string>(args);
}

} // namespace

std::string_view label(DocumentKind kind) noexcept {
    switch (kind) {
    case DocumentKind::html:
        return "html";
    case DocumentKind::pdf:
        return "pdf";
    case DocumentKind::text:
        return "text";
    case DocumentKind::unknown:
        break;
    }
    return "unknown";
}

DocumentKind detectKind(std::string_view input_path) noexcept {
    const std::string_view base = baseName(input_path);
    const std::size_t dot = extensionStart(base);
    if (dot == std::string_view::npos) {
        return DocumentKind::unknown;
    }
    const std::string_view ext = base.substr(dot);
    if (ascii::equalsIgnoringCase(ext, ".html") || ascii::equalsIgnoringCase(ext, ".htm")) {
        return DocumentKind::html;
    }
    if (ascii::equalsIgnoringCase(ext, ".pdf")) {
        return DocumentKind::pdf;
    }
    if (ascii::equalsIgnoringCase(ext, ".txt") || ascii::equalsIgnoringCase(ext, ".md") ||
        ascii::equalsIgnoringCase(ext, ".markdown")) {
        return DocumentKind::text;
    }
    return DocumentKind::unknown;
}

bool usefulText(std::string_view text, std::uint64_t minimum) noexcept {
    if (text.empty()) {
        return false;
    }
    if (minimum == 0) {
        return true;
    }
    std::uint64_t count = 0;
    for (const char c : text) {
        if (!ascii::isSpace(c) && ++count >= minimum) {
            return true;
        }
    }
    return false;
}

bool isFrenchWord(std::string_view token) noexcept {
    return inTable(kFrenchWords, token);
}

bool isDutchWord(std::string_view token) noexcept {
    return inTable(kDutchWords, token);
}

FrenchDutchScore scoreFrenchDutch(std::string_view line) noexcept {
    FrenchDutchScore score;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && kDelimiter[static_cast<unsigned char>(line[i])]) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && !kDelimiter[static_cast<unsigned char>(line[i])]) {
            ++i;
        }
        if (i > start) {
            const std::string_view token = line.substr(start, i - start);
            score.french += isFrenchWord(token) ? 1 : 0;
            score.dutch += isDutchWord(token) ? 1 : 0;
        }
    }
    return score;
}

bool hasLanguage(const std::vector<std::string>& languages, std::string_view code) noexcept {
    for (const std::string& language : languages) {
        if (language.size() == 2 && code.size() == 2 && ascii::equalsIgnoringCase(language, code)) {
            return true;
        }
    }
    return false;
}

std::vector<LangText> splitFrenchDutch(std::string_view text) {
    constexpr std::uint64_t kMinimumPerLanguage = 32;
    // The lines are first only assigned, so that each buffer can then be allocated once at its
    // final size: growing two buffers of a large text step by step costs more than the scoring.
    std::vector<bool> to_dutch;
    std::size_t french_size = 0;
    std::size_t dutch_size = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const FrenchDutchScore score = scoreFrenchDutch(text.substr(pos, end - pos));
        bool dutch = false;
        if (score.french != score.dutch) {
            dutch = score.dutch > score.french;
        } else {
            dutch = dutch_size < french_size;
        }
        to_dutch.push_back(dutch);
        (dutch ? dutch_size : french_size) += end - pos + 1;
        pos = end + 1;
    }
    std::string french;
    std::string dutch;
    french.reserve(french_size);
    dutch.reserve(dutch_size);
    std::size_t line_index = 0;
    for (std::size_t pos = 0; pos < text.size(); ++line_index) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string& target = to_dutch[line_index] ? dutch : french;
        target.append(text.substr(pos, end - pos));
        target.push_back('\n');
        pos = end + 1;
    }
    std::vector<LangText> out;
    if (usefulText(french, kMinimumPerLanguage) && usefulText(dutch, kMinimumPerLanguage)) {
        out.push_back(LangText{"fr", std::move(french), false});
        out.push_back(LangText{"nl", std::move(dutch), false});
    } else {
        out.push_back(LangText{"und", std::string(text), true});
    }
    return out;
}

std::vector<LangText> splitForLanguages(std::string_view text,
                                        const std::vector<std::string>& languages,
                                        bool split_by_language) {
    if (split_by_language && hasLanguage(languages, "fr") && hasLanguage(languages, "nl")) {
        return splitFrenchDutch(text);
    }
    std::vector<LangText> out;
    out.push_back(LangText{languages.size() == 1 ? languages.front() : std::string("und"),
                           std::string(text), split_by_language && languages.size() >= 2});
    return out;
}

std::string sanitizeStem(std::string_view name) {
    std::string stem;
    stem.reserve(name.size());
    bool previous_dash = false;
    for (const char c : name) {
        if (ascii::isAlnum(c)) {
            stem.push_back(ascii::toLower(c));
            previous_dash = false;
        } else if (!previous_dash) {
            stem.push_back('-');
            previous_dash = true;
        }
    }
    while (!stem.empty() && stem.back() == '-') {
        stem.pop_back();
    }
    if (stem.empty()) {
        stem = "document";
    }
    return stem;
}

std::string outputStem(std::string_view input_path) {
    std::string_view base = baseName(input_path);
    if (const std::size_t dot = extensionStart(base); dot != std::string_view::npos) {
        base = base.substr(0, dot);
    }
    return sanitizeStem(base);
}

std::string joinPath(std::string_view dir, std::string_view name) {
    std::string path(dir);
    path += '/';
    path += name;
    return path;
}

std::string_view outputExtension(DocumentKind kind, std::string_view extractor) noexcept {
    return (kind == DocumentKind::html || extractor == "deepseek") ? ".md" : ".txt";
}

std::string programPathArgument(std::string_view path) {
    if (!path.empty() && path.front() == '-') {
        return "./" + std::string(path);
    }
    return std::string(path);
}

std::string metadataJson(const MetadataJsonInput& input) {
    std::string out;
    json_writer::Writer w(out, json_writer::Mode::Indented);
    w.beginObject();
    w.key("source_path");
    w.string(input.source_path);
    w.key("output_path");
    w.string(input.output_path);
    w.key("source_kind");
    w.string(input.kind);
    w.key("extractor");
    w.string(input.extractor);
    w.key("language");
    w.string(input.language);
    w.key("split_by_language");
    w.boolean(input.split_by_language);
    w.key("needs_language_split");
    w.boolean(input.needs_language_split);
    w.endObject();
    return out;
}

std::string manifestJson(std::string_view input_path, DocumentKind kind,
                         const std::vector<Output>& outputs) {
    std::string out;
    json_writer::Writer w(out, json_writer::Mode::Indented);
    w.beginObject();
    w.key("input_path");
    w.string(input_path);
    w.key("source_kind");
    w.string(label(kind));
    w.key("outputs");
    w.beginArray();
    for (const Output& o : outputs) {
        w.beginObject();
        w.key("path");
        w.string(o.path);
        w.key("metadata_path");
        w.string(o.metadata_path);
        w.key("language");
        w.string(o.language);
        w.key("extractor");
        w.string(o.extractor);
        w.key("needs_language_split");
        w.boolean(o.needs_language_split);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return out;
}

Extracted extract(const Options& options, DocumentKind kind) {
    const std::size_t cap = static_cast<std::size_t>(options.max_process_output_bytes);
    refuseMissingInput(options.input_path);
    const std::string input_arg = programPathArgument(options.input_path);
    switch (kind) {
    case DocumentKind::html:
        if (options.html_backend == HtmlBackend::builtin_strip) {
            return extractHtmlBuiltin(options.input_path, cap);
        }
        try {
            return Extracted{process_runner::runProcess(
                                 argv({"pandoc", "-f", "html", "-t", "markdown", input_arg}), cap),
                             "pandoc"};
        } catch (const Failure& failure) {
            if (failure.code() != Error::FileNotFound) {
                throw;
            }
        }
        // pandoc is not installed: the built-in stripper still gives usable text.
        return extractHtmlBuiltin(options.input_path, cap);
    case DocumentKind::pdf: {
        const std::vector<std::string> pdftotext = argv({"pdftotext", "-layout", input_arg, "-"});
        switch (options.pdf_backend) {
        case PdfBackend::none:
            raise(Error::UnsupportedExtractor, "no PDF backend");
        case PdfBackend::ocrmypdf:
        case PdfBackend::deepseek:
            return extractPdfOcr(options);
        case PdfBackend::pdftotext:
            return Extracted{process_runner::runProcess(pdftotext, cap), "pdftotext"};
        case PdfBackend::auto_:
            break;
        }
        std::string text;
        try {
            text = process_runner::runProcess(pdftotext, cap);
        } catch (const Failure&) {
            // Any failure of the text layer (no pdftotext, a PDF it cannot read, too much output)
            // leaves OCR, which reads the pages as images, as the way to get text.
            text.clear();
        }
        if (usefulText(text, options.min_text_chars)) {
            return Extracted{std::move(text), "pdftotext"};
        }
        return extractPdfOcr(options);
    }
    case DocumentKind::text:
    case DocumentKind::unknown:
        break;
    }
    return Extracted{fd_io::readWholeFile(options.input_path, fd_io::kFileErrors, cap), "copy"};
}

Result normalize(const Options& options) {
    refuseUnsafeLanguages(options.languages);
    refuseMissingInput(options.input_path);
    MadeFolders made(createDirectories(options.output_dir));
    const DocumentKind kind = detectKind(options.input_path);
    Extracted extracted = extract(options, kind);
    std::vector<LangText> texts =
        splitForLanguages(extracted.text, options.languages, options.split_by_language);
    // The whole text is copied into the LangTexts; the extraction is no longer needed.
    extracted.text = std::string();
    const std::string stem = outputStem(options.input_path);
    const std::string_view extension = outputExtension(kind, extracted.extractor);

    // Every file is written beside its place first and renamed into it only once all are: a name
    // too long or a full disk fails the run with none of its files in place.
    std::vector<std::unique_ptr<fd_io::AtomicFileWriter>> files;
    const auto writeBeside = [&files](const std::string& path, std::string_view bytes) {
        files.push_back(std::make_unique<fd_io::AtomicFileWriter>(path));
        files.back()->write(bytes);
        files.back()->finishWriting();
    };
    Result result;
    result.input_path = options.input_path;
    result.kind = kind;
    for (LangText& lang : texts) {
        std::string name = stem;
        if (!lang.language.empty() && lang.language != "und") {
            name += '-';
            name += lang.language;
        }
        name += extension;
        Output output;
        output.path = joinPath(options.output_dir, name);
        writeBeside(output.path, lang.text);
        output.metadata_path = output.path + ".metadata.json";
        writeBeside(output.metadata_path,
                    metadataJson(MetadataJsonInput{
                        options.input_path, output.path, label(kind), extracted.extractor,
                        lang.language, options.split_by_language, lang.needs_language_split}));
        output.language = lang.language;
        output.extractor = extracted.extractor;
        output.needs_language_split = lang.needs_language_split;
        result.outputs.push_back(std::move(output));
        lang.text = std::string();
    }
    result.manifest_path = joinPath(options.output_dir, "manifest.json");
    writeBeside(result.manifest_path, manifestJson(options.input_path, kind, result.outputs));
    for (const std::unique_ptr<fd_io::AtomicFileWriter>& file : files) {
        file->commit();
    }
    made.keep();
    return result;
}

} // namespace document_normalize
