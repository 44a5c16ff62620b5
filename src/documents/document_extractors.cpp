// The extractors a normalisation run calls when it does not just run pandoc or pdftotext: the
// built-in HTML stripper and the two OCR routes (ocrmypdf and the user's command template).
#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/process_runner.hpp"
#include "documents/document_normalize.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace document_normalize {
namespace {

// What the stripper's main loop must stop at; every other byte is copied as it stands.
constexpr std::array<bool, 256> stripStops() {
    std::array<bool, 256> table{};
    for (const unsigned char c : std::string_view(" \t\n\v\f\r<")) {
        table[c] = true;
    }
    return table;
}
constexpr std::array<bool, 256> kStripStop = stripStops();

// Where `needle` first occurs in `hay` from `from` on, ignoring ASCII case. `needle` is lower case
// and begins with "<", which has no case, so memchr can do the scanning.
std::size_t findClosingTag(std::string_view hay, std::string_view needle, std::size_t from) {
    while (from < hay.size()) {
        const void* hit = std::memchr(hay.data() + from, '<', hay.size() - from);
        if (hit == nullptr) {
            return std::string_view::npos;
        }
        const std::size_t i = static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
        if (hay.size() - i < needle.size()) {
            return std::string_view::npos;
        }
        if (ascii::startsWithIgnoringCase(hay.substr(i), needle)) {
            return i;
        }
        from = i + 1;
    }
    return std::string_view::npos;
}

// True when `entry` is exactly the two-letter `code`, ignoring ASCII case.
bool isCode(std::string_view entry, std::string_view code) noexcept {
    return entry.size() == 2 && ascii::equalsIgnoringCase(entry, code);
}

class Stripper {
  public:
    explicit Stripper(std::string_view html) : html_(html) { out_.reserve(html.size()); }

    std::string run() {
        std::size_t i = 0;
        const std::size_t n = html_.size();
        while (i < n) {
            const unsigned char c = static_cast<unsigned char>(html_[i]);
            if (!kStripStop[c]) {
                std::size_t j = i + 1;
                while (j < n && !kStripStop[static_cast<unsigned char>(html_[j])]) {
                    ++j;
                }
                out_.append(html_.substr(i, j - i));
                last_space_ = false;
                i = j;
                continue;
            }
            if (c != '<') {
                space();
                ++i;
                continue;
            }
            if (html_.substr(i).starts_with("<!--")) {
                space();
                const std::size_t end = html_.find("-->", i + 4);
                if (end == std::string_view::npos) {
                    break;
                }
                i = end + 3;
                continue;
            }
            const std::size_t close = html_.find('>', i + 1);
            const std::size_t content_end = close == std::string_view::npos ? n : close;
            const std::string_view content = html_.substr(i + 1, content_end - i - 1);
            const std::size_t after = close == std::string_view::npos ? n : close + 1;
            if (const std::string_view name = skippedContainer(content, content_end);
                !name.empty()) {
                space();
                // "</script" or "</style", searched from after the opening tag.
                std::string closing = "</";
                closing += name;
                const std::size_t match = findClosingTag(html_, closing, after);
                if (match == std::string_view::npos) {
                    break;
                }
                const std::size_t end = html_.find('>', match + closing.size());
                if (end == std::string_view::npos) {
                    break;
                }
                i = end + 1;
                continue;
            }
            if (htmlTagAddsBreak(content)) {
                if (!out_.empty() && out_.back() != '\n') {
                    out_.push_back('\n');
                }
                last_space_ = true;
            } else {
                space();
            }
            i = after;
        }
        return std::move(out_);
    }

  private:
    void space() {
        if (!last_space_) {
            out_.push_back(' ');
        }
        last_space_ = true;
    }

    // "script" or "style" when the tag opens a container whose body is dropped; empty otherwise.
    // A self-closing <script/> has no body to skip.
    std::string_view skippedContainer(std::string_view content, std::size_t content_end) const {
        std::size_t k = 0;
        while (k < content.size() && content[k] == ' ') {
            ++k;
        }
        if (k == content.size() || html_[content_end - 1] == '/') {
            return {};
        }
        const std::string_view rest = content.substr(k);
        if (startsWithTag(rest, "script")) {
            return "script";
        }
        if (startsWithTag(rest, "style")) {
            return "style";
        }
        return {};
    }

    std::string_view html_;
    std::string out_;
    bool last_space_ = false;
};

// Removes a work file that a run must write afresh, so that a command which succeeds without
// writing it cannot pass off the previous run's text as this document's.
void removeStale(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        constexpr fd_io::FileErrors kRemoveErrors{Error::FileNotFound, Error::AccessDenied,
                                                  Error::IsDir,        Error::SystemResources,
                                                  Error::WriteFailed,  Error::WriteFailed};
        raise(fd_io::fileError(errno, kRemoveErrors), path);
    }
}

std::string extractorJoinPath(std::string_view dir, std::string_view name) {
    std::string path(dir);
    path += '/';
    path += name;
    return path;
}

} // namespace

bool startsWithTag(std::string_view content, std::string_view name) noexcept {
    if (!ascii::startsWithIgnoringCase(content, name)) {
        return false;
    }
    if (content.size() == name.size()) {
        return true;
    }
    const char next = content[name.size()];
    return ascii::isSpace(next) || next == '/' || next == '>';
}

bool htmlTagAddsBreak(std::string_view content) noexcept {
    std::size_t k = 0;
    while (k < content.size() && (content[k] == '/' || content[k] == ' ')) {
        ++k;
    }
    const std::string_view rest = content.substr(k);
    static constexpr std::array<std::string_view, 11> kBreakTags{
        "p", "br", "div", "h1", "h2", "h3", "h4", "h5", "h6", "tr", "li"};
    for (const std::string_view tag : kBreakTags) {
        if (startsWithTag(rest, tag)) {
            return true;
        }
    }
    return false;
}

std::string stripHtml(std::string_view html) {
    return Stripper(html).run();
}

Extracted extractHtmlBuiltin(const std::string& input_path, std::size_t max_bytes) {
    return Extracted{stripHtml(fd_io::readWholeFile(input_path, fd_io::kFileErrors, max_bytes)),
                     "builtin_strip"};
}

std::string ocrLanguageArg(const std::vector<std::string>& languages) {
    if (languages.empty()) {
        return "eng";
    }
    std::string arg;
    for (std::size_t i = 0; i < languages.size(); ++i) {
        if (i > 0) {
            arg += '+';
        }
        if (isCode(languages[i], "fr")) {
            arg += "fra";
        } else if (isCode(languages[i], "nl")) {
            arg += "nld";
        } else {
            arg += languages[i];
        }
    }
    return arg;
}

Extracted extractPdfOcr(const Options& options) {
    if (options.pdf_backend == PdfBackend::deepseek) {
        return extractPdfDeepseek(options);
    }
    return extractPdfOcrmypdf(options);
}

Extracted extractPdfOcrmypdf(const Options& options) {
    const std::string stem = outputStem(options.input_path);
    const std::string sidecar = extractorJoinPath(options.output_dir, stem + ".ocr.txt");
    const std::string ocr_pdf = extractorJoinPath(options.output_dir, stem + ".ocr.pdf");
    const std::vector<std::string> args{"ocrmypdf",
                                        "-l",
                                        ocrLanguageArg(options.languages),
                                        "--sidecar",
                                        programPathArgument(sidecar),
                                        "--output-type",
                                        "pdf",
                                        programPathArgument(options.input_path),
                                        programPathArgument(ocr_pdf)};
    // ocrmypdf's own messages are progress and warnings; only the sidecar it writes matters.
    process_runner::runProcess(args, static_cast<std::size_t>(options.max_process_output_bytes));
    return Extracted{
        fd_io::readWholeFile(sidecar, fd_io::kFileErrors,
                             static_cast<std::size_t>(options.max_process_output_bytes)),
        "ocrmypdf"};
}

Extracted extractPdfDeepseek(const Options& options) {
    if (!options.deepseek_command) {
        raise(Error::UnsupportedExtractor, "the deepseek backend needs a command template");
    }
    const std::string output_text = extractorJoinPath(options.output_dir, "deepseek-output.md");
    // A template that refuses its values does so before the last run's text is touched.
    const std::vector<std::string> args = commandTemplate(
        *options.deepseek_command, options.input_path, options.output_dir, output_text);
    removeStale(output_text);
    process_runner::runProcess(args, static_cast<std::size_t>(options.max_process_output_bytes));
    return Extracted{
        fd_io::readWholeFile(output_text, fd_io::kFileErrors,
                             static_cast<std::size_t>(options.max_process_output_bytes)),
        "deepseek"};
}

} // namespace document_normalize
