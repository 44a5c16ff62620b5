// The user documents as tests: every command of docs/guide.md and every example of docs/api.md is
// run, in the order written, against the real programs in a scratch folder, and what it printed is
// compared with the output written beside it. A change that makes a document wrong fails here.
// The README's commands for pattern queries on PostgreSQL are run too, as one shell session
// against the tests' throw-away cluster (PostgresReadme, at the end); there the address is written
// only into a variable, which every command takes it from.
//
// Markup. A fenced block whose info string has "run" as its second word ("```sh run") is a command;
// the next fenced block, when its second word is "output" ("```json output"), is what the command
// prints. Every command must succeed, and one without an output block must print nothing. Commands:
//   - "quellfin-backend ... &" starts the backend in the background (here: on a free loopback
//     port, "--addr" added unless given); its output block, if any, is its log up to the line that
//     says it listens;
//   - "curl ..." is sent by an in-process client (options -s, -S, -X, -H, -d/--data/--data-binary/
//     --data-raw with a text or @file); an output block that starts with "HTTP/" shows the status
//     line, optionally header lines that must be present, a blank line and the body, otherwise the
//     body alone (what `curl -s` prints), which only a reply of status 2xx may have;
//   - "NAME=value" alone sets a shell variable for the commands after it: "$NAME" and "${NAME}"
//     in the two kinds above are expanded as sh would, and the others find it in their
//     environment;
//   - anything else runs through /bin/sh in the scratch folder, with both programs on the PATH;
//     its output is standard output followed by standard error.
// "127.0.0.1:8091" in commands, variables and outputs stands for the port the backend really
// listens on. Once a variable holds that address, the commands must take it from there (the
// backend with "--addr $NAME"), so that a reader who changes the variable moves every command; and
// a run id in a command (they hold the time of their run: "quality::acme::1700000000000",
// "graph_rule_eval__acme__1700000000") for the latest id of that kind a reply gave.
//
// Comparison. A reply whose content type is JSON (or an output block tagged "json") is compared
// without the white space between tokens, so documents may show replies indented. Placeholders
// in outputs match what changes from run to run: <id> (letters, digits, "_" and "-"), <time> (a
// plausible time: a count of seconds or milliseconds of at least 9 digits, or an ISO date and time
// such as "2026-12-14 17:31:12" or "2026-12-14T17:31:12.5Z"), <n> (a number: an optional minus,
// digits, an optional fraction and exponent) and <...> (any text, as little as possible).
//
// QUELLFIN_DOCS_REWRITE=1 writes the outputs that did not match back into the document (JSON
// replies indented when long), for the author to read, put placeholders in and commit.
#include "support/backend_runner.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

namespace docs_examples_test {

using namespace std::chrono_literals;

constexpr std::string_view kDocPort = "127.0.0.1:8091";

// ---------------------------------------------------------------------------------------------
// Fenced blocks

struct Fence {
    std::vector<std::string> info; // the words of the info string
    std::string text;              // the lines between the fences, without the last line feed
    std::size_t line = 0;          // of the opening fence, from 1
    std::size_t text_begin = 0;    // byte offsets of `text` in the document
    std::size_t text_end = 0;
};

std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> words;
    std::istringstream in{std::string(text)};
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

std::vector<Fence> fencesOf(const std::string& doc) {
    std::vector<Fence> fences;
    std::optional<Fence> open;
    std::size_t at = 0;
    std::size_t line = 0;
    while (at < doc.size()) {
        const std::size_t end = std::min(doc.find('\n', at), doc.size());
        const std::string_view text(doc.data() + at, end - at);
        ++line;
        if (!open && text.starts_with("```")) {
            open = Fence{splitWords(text.substr(3)), {}, line, end + 1, end + 1};
        } else if (open && text == "```") {
            open->text_end = std::max(open->text_begin, at == 0 ? 0 : at - 1);
            open->text = doc.substr(open->text_begin, open->text_end - open->text_begin);
            fences.push_back(std::move(*open));
            open.reset();
        }
        at = end + 1;
    }
    return fences;
}

std::string_view secondWord(const Fence& fence) {
    return fence.info.size() > 1 ? std::string_view(fence.info[1]) : std::string_view();
}

std::string_view language(const Fence& fence) {
    return fence.info.empty() ? std::string_view() : std::string_view(fence.info[0]);
}

struct Step {
    Fence command;
    std::optional<Fence> output;
};

std::vector<Step> stepsOf(const std::string& doc) {
    const std::vector<Fence> fences = fencesOf(doc);
    std::vector<Step> steps;
    for (std::size_t i = 0; i < fences.size(); ++i) {
        if (secondWord(fences[i]) != "run") {
            continue;
        }
        Step step{fences[i], std::nullopt};
        if (i + 1 < fences.size() && secondWord(fences[i + 1]) == "output") {
            step.output = fences[++i];
        }
        steps.push_back(std::move(step));
    }
    return steps;
}

// ---------------------------------------------------------------------------------------------
// Texts

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Run ids hold the time of their run: "quality::<workspace>::<milliseconds>" and
// "graph_rule_eval__<workspace>__<seconds>". Each occurrence in `text`, as its position and length.
std::vector<std::pair<std::size_t, std::size_t>> timedIds(std::string_view text) {
    struct Shape {
        std::string_view marker;
        std::string_view separator;
        std::size_t min_digits;
    };
    static constexpr Shape kShapes[] = {{"quality::", "::", 13}, {"graph_rule_eval__", "__", 10}};
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (const Shape& shape : kShapes) {
        for (std::size_t at = text.find(shape.marker); at != std::string_view::npos;
             at = text.find(shape.marker, at + 1)) {
            std::size_t end = at + shape.marker.size();
            while (end < text.size() &&
                   std::string_view("abcdefghijklmnopqrstuvwxyz0123456789_:-").find(text[end]) !=
                       std::string_view::npos) {
                ++end;
            }
            std::size_t digits = end;
            while (digits > at && text[digits - 1] >= '0' && text[digits - 1] <= '9') {
                --digits;
            }
            const std::string_view before = text.substr(at, digits - at);
            if (end - digits >= shape.min_digits && before.size() > shape.marker.size() &&
                before.ends_with(shape.separator)) {
                found.emplace_back(at, end - at);
            }
        }
    }
    return found;
}

// The id without its time: what tells runs of different kinds and workspaces apart.
std::string timedIdKind(std::string_view id) {
    std::size_t digits = id.size();
    while (digits > 0 && id[digits - 1] >= '0' && id[digits - 1] <= '9') {
        --digits;
    }
    return std::string(id.substr(0, digits));
}

std::string withoutTrailingNewlines(std::string text) {
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// JSON text without the white space outside strings.
std::string compactJson(std::string_view text) {
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) {
                out += text[++i];
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
            out += c;
        } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
            out += c;
        }
    }
    return out;
}

// Compact JSON laid out with two-space indents; tokens (numbers above all) stay as they are.
std::string indentJson(std::string_view compact) {
    std::string out;
    int depth = 0;
    bool in_string = false;
    const auto newline = [&] {
        out += '\n' + std::string(static_cast<std::size_t>(depth) * 2, ' ');
    };
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < compact.size()) {
                out += compact[++i];
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            out += c;
            break;
        case '{':
        case '[':
            out += c;
            if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
                out += compact[++i];
            } else {
                ++depth;
                newline();
            }
            break;
        case '}':
        case ']':
            --depth;
            newline();
            out += c;
            break;
        case ',':
            out += c;
            newline();
            break;
        case ':':
            out += ": ";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string layoutJson(std::string_view text) {
    const std::string compact = compactJson(text);
    return compact.size() <= 90 ? compact : indentJson(compact);
}

// ---------------------------------------------------------------------------------------------
// Placeholders

struct Piece {
    bool placeholder = false;
    std::string text; // the literal, or the placeholder's name
};

std::vector<Piece> piecesOf(std::string_view expected) {
    static const std::vector<std::string_view> kNames{"<id>", "<time>", "<n>", "<...>"};
    std::vector<Piece> pieces;
    std::string literal;
    for (std::size_t i = 0; i < expected.size();) {
        bool found = false;
        for (const std::string_view name : kNames) {
            if (expected.substr(i, name.size()) == name) {
                if (!literal.empty()) {
                    pieces.push_back({false, std::move(literal)});
                    literal.clear();
                }
                pieces.push_back({true, std::string(name)});
                i += name.size();
                found = true;
                break;
            }
        }
        if (!found) {
            literal += expected[i++];
        }
    }
    if (!literal.empty()) {
        pieces.push_back({false, std::move(literal)});
    }
    return pieces;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The bytes a placeholder's text may hold; `placeholderFits` then decides on the whole text.
bool placeholderChar(std::string_view name, char c, bool first) {
    const bool digit = isDigit(c);
    if (name == "<id>") {
        return digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    }
    if (name == "<time>") {
        return digit || (!first && (c == ':' || c == '-' || c == '+' || c == '.' || c == 'T' ||
                                    c == 'Z' || c == ' '));
    }
    if (name == "<n>") {
        return digit || c == '-' || (!first && (c == '.' || c == 'e' || c == 'E' || c == '+'));
    }
    return true;
}

// Takes `count` digits (at least `count` with `or_more`) from the front of `text`.
bool takeDigits(std::string_view& text, std::size_t count, bool or_more = false) {
    std::size_t n = 0;
    while (n < text.size() && isDigit(text[n]) && (or_more || n < count)) {
        ++n;
    }
    if (n < count) {
        return false;
    }
    text.remove_prefix(n);
    return true;
}

// Takes `c` from the front of `text` when it is there.
bool take(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) {
        return false;
    }
    text.remove_prefix(1);
    return true;
}

// A count of seconds or milliseconds since 1970 that a clock of these years gives (9 digits at
// least, so no 0 and no small number), perhaps with a fraction; or an ISO 8601 date and time
// (YYYY-MM-DD, "T" or a space, hh:mm, optional :ss and fraction, optional "Z" or offset).
bool isPlausibleTime(std::string_view text) {
    std::string_view rest = text;
    if (takeDigits(rest, 9, true)) {
        return rest.empty() || (take(rest, '.') && takeDigits(rest, 1, true) && rest.empty());
    }
    rest = text;
    if (!(takeDigits(rest, 4) && take(rest, '-') && takeDigits(rest, 2) && take(rest, '-') &&
          takeDigits(rest, 2) && (take(rest, 'T') || take(rest, ' ')) && takeDigits(rest, 2) &&
          take(rest, ':') && takeDigits(rest, 2))) {
        return false;
    }
    if (take(rest, ':') && !takeDigits(rest, 2)) {
        return false;
    }
    if (take(rest, '.') && !takeDigits(rest, 1, true)) {
        return false;
    }
    if (take(rest, 'Z')) {
        return rest.empty();
    }
    if (take(rest, '+') || take(rest, '-')) {
        if (!takeDigits(rest, 2)) {
            return false;
        }
        take(rest, ':');
        return rest.empty() || (takeDigits(rest, 2) && rest.empty());
    }
    return rest.empty();
}

// A JSON number: an optional minus, digits, an optional fraction and an optional exponent.
bool isNumber(std::string_view text) {
    std::string_view rest = text;
    take(rest, '-');
    if (!takeDigits(rest, 1, true)) {
        return false;
    }
    if (take(rest, '.') && !takeDigits(rest, 1, true)) {
        return false;
    }
    if (take(rest, 'e') || take(rest, 'E')) {
        if (!take(rest, '+')) {
            take(rest, '-');
        }
        if (!takeDigits(rest, 1, true)) {
            return false;
        }
    }
    return rest.empty();
}

// Whether `text`, made of placeholderChar bytes, is a value the placeholder stands for.
bool placeholderFits(std::string_view name, std::string_view text) {
    if (name == "<time>") {
        return isPlausibleTime(text);
    }
    if (name == "<n>") {
        return isNumber(text);
    }
    return !text.empty();
}

bool matchFrom(const std::vector<Piece>& pieces, std::size_t p, std::string_view actual) {
    if (p == pieces.size()) {
        return actual.empty();
    }
    const Piece& piece = pieces[p];
    if (!piece.placeholder) {
        return actual.starts_with(piece.text) &&
               matchFrom(pieces, p + 1, actual.substr(piece.text.size()));
    }
    if (piece.text == "<...>") {
        for (std::size_t n = 0; n <= actual.size(); ++n) {
            if (matchFrom(pieces, p + 1, actual.substr(n))) {
                return true;
            }
        }
        return false;
    }
    std::size_t longest = 0;
    while (longest < actual.size() && placeholderChar(piece.text, actual[longest], longest == 0)) {
        ++longest;
    }
    for (std::size_t n = longest; n > 0; --n) {
        if (placeholderFits(piece.text, actual.substr(0, n)) &&
            matchFrom(pieces, p + 1, actual.substr(n))) {
            return true;
        }
    }
    return false;
}

bool matchesExpected(std::string_view expected, std::string_view actual) {
    return matchFrom(piecesOf(expected), 0, actual);
}

// Whether what a command printed is what its output block shows: as JSON without the white space
// between tokens, or as text without the line feeds that end it.
bool outputMatches(std::string_view expected, std::string_view actual, bool json) {
    return json ? matchesExpected(compactJson(expected), compactJson(actual))
                : matchesExpected(withoutTrailingNewlines(std::string(expected)),
                                  withoutTrailingNewlines(std::string(actual)));
}

// ---------------------------------------------------------------------------------------------
// Shell words (for the commands the test runs itself)

// The shell variables a document has set ("QF=127.0.0.1:8091"), by name, as the commands see them.
using Variables = std::map<std::string, std::string>;

bool variableNameChar(char c, bool first) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (!first && c >= '0' && c <= '9');
}

// The value of the reference "$NAME" or "${NAME}" at text[at] (a '$'), with the length of the
// reference; nullopt when it names no variable of `vars`, or when its value would be split or
// globbed unquoted (the documents' values are plain words).
std::optional<std::pair<std::string, std::size_t>> variableAt(std::string_view text, std::size_t at,
                                                              const Variables& vars, bool quoted) {
    const bool braced = at + 1 < text.size() && text[at + 1] == '{';
    const std::size_t begin = at + (braced ? 2 : 1);
    std::size_t end = begin;
    while (end < text.size() && variableNameChar(text[end], end == begin)) {
        ++end;
    }
    if (end == begin || (braced && (end >= text.size() || text[end] != '}'))) {
        return std::nullopt;
    }
    const auto found = vars.find(std::string(text.substr(begin, end - begin)));
    if (found == vars.end() ||
        (!quoted && found->second.find_first_of(" \t\n*?[") != std::string::npos)) {
        return std::nullopt;
    }
    return std::make_pair(found->second, end + (braced ? 1 : 0) - at);
}

// The words of a command as sh would split it: blanks, backslash-newline continuations, single
// and double quotes, backslash escapes, and references to the variables of `vars`. Anything that
// would make sh do more (other expansions, redirections, pipes, lists) is refused, "&" alone
// excepted. Nullopt when refused.
std::optional<std::vector<std::string>> shellWords(std::string_view text,
                                                   const Variables& vars = {}) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '$') {
            const auto value = variableAt(text, i, vars, false);
            if (!value) {
                return std::nullopt;
            }
            word += value->first;
            i += value->second - 1;
            in_word = true;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) {
                words.push_back(std::move(word));
                word.clear();
                in_word = false;
            }
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= text.size()) {
                return std::nullopt;
            }
            if (text[++i] != '\n') {
                word += text[i];
                in_word = true;
            }
            continue;
        }
        if (c == '\'') {
            const std::size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            word += text.substr(i + 1, close - i - 1);
            i = close;
            in_word = true;
            continue;
        }
        if (c == '"') {
            std::size_t j = i + 1;
            for (; j < text.size() && text[j] != '"'; ++j) {
                if (text[j] == '$') {
                    const auto value = variableAt(text, j, vars, true);
                    if (!value) {
                        return std::nullopt;
                    }
                    word += value->first;
                    j += value->second - 1;
                    continue;
                }
                if (text[j] == '`') {
                    return std::nullopt;
                }
                if (text[j] == '\\' && j + 1 < text.size() &&
                    std::string_view("\"\\$`\n").find(text[j + 1]) != std::string_view::npos) {
                    if (text[++j] != '\n') {
                        word += text[j];
                    }
                    continue;
                }
                word += text[j];
            }
            if (j >= text.size()) {
                return std::nullopt;
            }
            i = j;
            in_word = true;
            continue;
        }
        if (std::string_view("$`|;<>()*?[]{}~#").find(c) != std::string_view::npos) {
            return std::nullopt;
        }
        if (c == '&' && !in_word &&
            (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n')) {
            words.emplace_back("&");
            continue;
        }
        if (c == '&') {
            return std::nullopt;
        }
        word += c;
        in_word = true;
    }
    if (in_word) {
        words.push_back(std::move(word));
    }
    return words;
}

// "NAME=value" alone: a shell variable the later commands use.
std::optional<std::pair<std::string, std::string>> assignmentOf(std::string_view text) {
    const auto words = shellWords(text);
    if (!words || words->size() != 1) {
        return std::nullopt;
    }
    const std::string& word = words->front();
    const std::size_t equals = word.find('=');
    if (equals == 0 || equals == std::string::npos) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < equals; ++i) {
        if (!variableNameChar(word[i], i == 0)) {
            return std::nullopt;
        }
    }
    return std::make_pair(word.substr(0, equals), word.substr(equals + 1));
}

// The lines of a shell text that write the backend's address out. A line that only assigns it to a
// variable is none: the commands take it from there, so that a reader who changes the variable
// moves every command.
std::vector<std::string> linesWritingOutAddress(std::string_view text) {
    std::vector<std::string> found;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        if (line.find(kDocPort) != std::string::npos && !assignmentOf(line)) {
            found.push_back(line);
        }
    }
    return found;
}

// ---------------------------------------------------------------------------------------------
// curl

struct CurlCall {
    std::string method;
    std::string target;
    std::string body;
    bool has_body = false;
    std::vector<std::string> headers;
};

// The request a curl command line sends, for the options the documents use; an error text for
// anything else.
std::variant<CurlCall, std::string> curlCall(const std::vector<std::string>& words,
                                             const std::filesystem::path& cwd) {
    CurlCall call;
    std::optional<std::string> method;
    std::optional<std::string> url;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= words.size()) {
                return std::nullopt;
            }
            return words[++i];
        };
        if (word == "-s" || word == "-S" || word == "-sS" || word == "--silent") {
            continue;
        }
        if (word == "-X" || word == "--request") {
            method = value();
            if (!method) {
                return "-X without a method";
            }
        } else if (word == "-H" || word == "--header") {
            const auto header = value();
            if (!header) {
                return "-H without a header";
            }
            call.headers.push_back(*header);
        } else if (word == "-d" || word == "--data" || word == "--data-binary" ||
                   word == "--data-raw") {
            const auto data = value();
            if (!data || call.has_body) {
                return "one data option with a value is supported";
            }
            if (word != "--data-raw" && data->starts_with("@")) {
                if (word != "--data-binary") {
                    return "a file body needs --data-binary";
                }
                call.body = test_support::readFile((cwd / data->substr(1)).string());
            } else {
                call.body = *data;
            }
            call.has_body = true;
        } else if (word.starts_with("http://") && !url) {
            url = word;
        } else {
            return "unsupported curl argument: " + word;
        }
    }
    if (!url) {
        return "no URL";
    }
    const std::size_t slash = url->find('/', 7);
    call.target = slash == std::string::npos ? "/" : url->substr(slash);
    call.method = method ? *method : (call.has_body ? "POST" : "GET");
    return call;
}

// ---------------------------------------------------------------------------------------------
// Running one document

struct Mismatch {
    std::size_t line = 0;
    std::string command;
    std::string expected;
    std::string actual;
};

class DocumentRun {
  public:
    explicit DocumentRun(std::string doc_name)
        : doc_path_(std::string(QUELLFIN_SOURCE_DIR) + "/docs/" + doc_name),
          doc_(test_support::readFile(doc_path_)) {
        std::filesystem::create_directories(bin_dir());
        std::filesystem::create_symlink(QUELLFIN_BACKEND_BIN, bin_dir() / "quellfin-backend");
        std::filesystem::create_symlink(QUELLFIN_DOCUMENT_BIN, bin_dir() / "quellfin-document");
        env_ = {"PATH=" + bin_dir().string() + ":/usr/bin:/bin", "HOME=" + scratch().string()};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                env_.push_back(std::string(name) + "=" + value);
            }
        }
    }

    void runAll() {
        ASSERT_FALSE(doc_.empty()) << doc_path_ << " is missing or empty";
        const std::vector<Step> steps = stepsOf(doc_);
        ASSERT_FALSE(steps.empty()) << doc_path_ << " has no command to run";
        for (const Step& step : steps) {
            runStep(step);
        }
        backend_.reset();
        if (!rewrites_.empty() && std::getenv("QUELLFIN_DOCS_REWRITE") != nullptr) {
            rewriteDocument();
        }
    }

  private:
    std::filesystem::path scratch() const { return scratch_.path(); }
    std::filesystem::path bin_dir() const { return harness_.path() / "bin"; }

    std::string local(std::string text) const {
        return port_ == 0
                   ? text
                   : replaceAll(std::move(text), kDocPort, "127.0.0.1:" + std::to_string(port_));
    }

    void runStep(const Step& step) {
        if (const auto assignment = assignmentOf(step.command.text)) {
            if (step.output) {
                ADD_FAILURE() << doc_path_ << ":" << step.command.line
                              << ": a variable's assignment prints nothing";
            }
            variables_[assignment->first] = assignment->second;
            return;
        }
        // Once a variable holds the backend's address, a command that writes the address out
        // would bypass it: changing the variable would not move that command.
        if (const auto name = addressVariable();
            name && step.command.text.find(kDocPort) != std::string::npos) {
            ADD_FAILURE() << doc_path_ << ":" << step.command.line << ": " << step.command.text
                          << "\nwrites out " << kDocPort << " instead of taking it from $" << *name;
        }
        const std::string command = withLatestRunIds(local(step.command.text));
        const std::optional<std::vector<std::string>> words = shellWords(command, variables());
        if (words && !words->empty() && words->front() == "quellfin-backend") {
            startBackend(step);
        } else if (words && !words->empty() && words->front() == "curl") {
            runCurl(step, *words);
        } else {
            runShell(step, command);
        }
    }

    // The variable that holds the backend's address, if the document set one.
    std::optional<std::string> addressVariable() const {
        for (const auto& [name, value] : variables_) {
            if (value.find(kDocPort) != std::string::npos) {
                return name;
            }
        }
        return std::nullopt;
    }

    // The variables as the commands see them: the address is the one the backend listens on.
    Variables variables() const {
        Variables local_values;
        for (const auto& [name, value] : variables_) {
            local_values[name] = local(value);
        }
        return local_values;
    }

    // A document shows the run id its own run answered; the commands use the latest one seen.
    std::string withLatestRunIds(std::string command) const {
        const auto found = timedIds(command);
        for (auto it = found.rbegin(); it != found.rend(); ++it) {
            const std::string id = command.substr(it->first, it->second);
            if (const auto latest = latest_run_ids_.find(timedIdKind(id));
                latest != latest_run_ids_.end()) {
                command.replace(it->first, it->second, latest->second);
            }
        }
        return command;
    }

    void noteRunIds(std::string_view reply) {
        for (const auto& [at, size] : timedIds(reply)) {
            const std::string id(reply.substr(at, size));
            latest_run_ids_[timedIdKind(id)] = id;
        }
    }

    void startBackend(const Step& step) {
        const std::string log_path = (harness_.path() / "backend.log").string();
        std::string log;
        // freePort's port is free when chosen, not when the backend binds it: another test may
        // take it in between, and then a fresh one is tried.
        for (int attempt = 1;; ++attempt) {
            backend_.reset();
            port_ = test_support::freePort();
            // The command as it reads with this port (written out, or through a variable).
            std::vector<std::string> words =
                shellWords(withLatestRunIds(local(step.command.text)), variables()).value();
            if (words.back() != "&") {
                ADD_FAILURE() << doc_path_ << ":" << step.command.line
                              << ": the backend must be started in the background (\"&\")";
                return;
            }
            words.pop_back();
            if (std::find(words.begin(), words.end(), "--addr") == words.end()) {
                if (const auto name = addressVariable()) {
                    ADD_FAILURE() << doc_path_ << ":" << step.command.line
                                  << ": the backend must listen where $" << *name
                                  << " says (--addr $" << *name << ")";
                    return;
                }
                words.insert(words.begin() + 1, {"--addr", "127.0.0.1:" + std::to_string(port_)});
            }
            words.front() = QUELLFIN_BACKEND_BIN;
            std::filesystem::remove(log_path);
            backend_ = std::make_unique<test_support::Process>(
                test_support::ProcessSpec{.argv = words,
                                          .env = env_,
                                          .cwd = scratch().string(),
                                          .stdout_path = {},
                                          .stderr_path = log_path});
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            bool listening = false;
            while (!listening && backend_->running() &&
                   std::chrono::steady_clock::now() <= deadline) {
                std::this_thread::sleep_for(5ms);
                log = test_support::readFile(log_path);
                if (const auto at = log.find(" listening on "); at != std::string::npos) {
                    log = log.substr(0, log.find('\n', at));
                    listening = true;
                }
            }
            if (listening) {
                break;
            }
            log = test_support::readFile(log_path);
            if (backend_->running() || attempt == 5 ||
                log.find("AddressInUse") == std::string::npos) {
                FAIL() << doc_path_ << ":" << step.command.line << ": the backend did not start\n"
                       << log;
            }
        }
        if (step.output) {
            compare(step, withoutTrailingNewlines(log), false);
        }
    }

    void runCurl(const Step& step, const std::vector<std::string>& words) {
        const auto parsed = curlCall(words, scratch());
        if (const auto* problem = std::get_if<std::string>(&parsed)) {
            ADD_FAILURE() << doc_path_ << ":" << step.command.line << ": " << *problem;
            return;
        }
        if (!backend_) {
            ADD_FAILURE() << doc_path_ << ":" << step.command.line << ": no backend started yet";
            return;
        }
        const CurlCall& call = std::get<CurlCall>(parsed);
        // A connection of its own, as curl opens one: a kept one would be closed by the backend
        // once it idles past the head deadline, as it may while slow tool steps run between two
        // requests.
        test_support::HttpClient client(port_, 60s);
        const test_support::HttpReply reply =
            client.request(call.method, call.target, call.body, call.has_body, call.headers);
        if (reply.status < 0) {
            ADD_FAILURE() << doc_path_ << ":" << step.command.line << ": no reply";
            return;
        }
        noteRunIds(reply.body);
        const std::string head = replaceAll(reply.head, "\r\n", "\n");
        const bool json = head.find("content-type: application/json") != std::string::npos;
        const std::string body = json ? layoutJson(reply.body) : reply.body;
        if (!step.output) {
            ADD_FAILURE() << doc_path_ << ":" << step.command.line
                          << ": a curl example needs its output block; it printed\n"
                          << body;
            return;
        }
        const std::string expected = local(step.output->text);
        if (language(*step.output) != "http" && !expected.starts_with("HTTP/")) {
            // A reply shown without its status line reads as a success; an error shows its status.
            if (reply.status < 200 || reply.status > 299) {
                mismatch(step, head.substr(0, head.find('\n')) + "\n\n" + body);
                return;
            }
            compare(step, body, json);
            return;
        }
        // Status line, the header lines the document names, then the body.
        const std::string status_line = head.substr(0, head.find('\n'));
        std::string shown_head = status_line;
        if (!json) {
            const auto at = head.find("content-type: ");
            shown_head += "\n" + head.substr(at, head.find('\n', at) - at);
        }
        const std::size_t split = expected.find("\n\n");
        const std::string expected_head = expected.substr(0, split);
        bool head_ok = expected_head.substr(0, expected_head.find('\n')) == status_line;
        std::istringstream lines(expected_head);
        std::string header;
        std::getline(lines, header);
        while (std::getline(lines, header)) {
            head_ok = head_ok && head.find("\n" + header + "\n") != std::string::npos;
        }
        const std::string expected_body =
            split == std::string::npos ? std::string() : expected.substr(split + 2);
        const bool body_ok = outputMatches(expected_body, body, json);
        if (!head_ok || !body_ok) {
            mismatch(step, shown_head + "\n\n" + body);
        }
    }

    void runShell(const Step& step, const std::string& command) {
        std::vector<std::string> env = env_;
        for (const auto& [name, value] : variables()) {
            env.push_back(name + "=" + value);
        }
        const test_support::Outcome outcome =
            test_support::run(test_support::ProcessSpec{.argv = {"/bin/sh", "-c", command},
                                                        .env = env,
                                                        .cwd = scratch().string(),
                                                        .stdout_path = {},
                                                        .stderr_path = {}});
        const std::string printed = withoutTrailingNewlines(outcome.out + outcome.err);
        // A command the document shows failing makes its status part of what it prints
        // ("... || echo "exit status $?""), so a failure is never read as the printed success.
        if (!step.output || outcome.status != 0) {
            if (outcome.status != 0 || !printed.empty()) {
                ADD_FAILURE() << doc_path_ << ":" << step.command.line << ": " << step.command.text
                              << "\nended with status " << outcome.status << " and printed\n"
                              << printed;
            }
            return;
        }
        compare(step, printed, language(*step.output) == "json");
    }

    void compare(const Step& step, const std::string& actual, bool json) {
        if (!outputMatches(local(step.output->text), actual, json)) {
            mismatch(step, json ? layoutJson(actual) : actual);
        }
    }

    void mismatch(const Step& step, std::string actual) {
        // The document shows the port it names, not ours.
        if (port_ != 0) {
            actual = replaceAll(std::move(actual), "127.0.0.1:" + std::to_string(port_), kDocPort);
        }
        ADD_FAILURE() << doc_path_ << ":" << step.command.line << ": " << step.command.text
                      << "\n--- written beside it (line " << step.output->line << "):\n"
                      << step.output->text << "\n--- printed:\n"
                      << actual;
        rewrites_.push_back({step.output->text_begin, step.output->text_end, std::move(actual)});
    }

    void rewriteDocument() {
        std::string doc = doc_;
        std::sort(rewrites_.begin(), rewrites_.end(),
                  [](const Rewrite& a, const Rewrite& b) { return a.begin > b.begin; });
        for (const Rewrite& r : rewrites_) {
            // An empty block has no line of its own to replace: the closing fence follows.
            doc.replace(r.begin, r.end - r.begin, r.begin == r.end ? r.text + "\n" : r.text);
        }
        test_support::writeFile(doc_path_, doc);
    }

    struct Rewrite {
        std::size_t begin;
        std::size_t end;
        std::string text;
    };

    std::string doc_path_;
    std::string doc_;
    test_support::TempDir scratch_;
    test_support::TempDir harness_;
    std::vector<std::string> env_;
    std::uint16_t port_ = 0;
    std::unique_ptr<test_support::Process> backend_;
    std::vector<Rewrite> rewrites_;
    std::map<std::string, std::string> latest_run_ids_;
    // As the document sets them, the address as it writes it.
    Variables variables_;
};

// The route paths of the routing table, each as the document must name it in a heading.
std::vector<std::string> routingTablePaths() {
    const std::string source = test_support::readFile(std::string(QUELLFIN_SOURCE_DIR) +
                                                      "/src/backend/routes/http_app_routes.cpp");
    std::vector<std::string> paths;
    std::istringstream lines(source);
    for (std::string line; std::getline(lines, line);) {
        // Table rows: {"facts/write", handleFactWrite},
        const auto open = line.find("{\"");
        if (open == std::string::npos || line.find("\", ") == std::string::npos) {
            continue;
        }
        const auto close = line.find('"', open + 2);
        paths.push_back("/api/loomcore/" + line.substr(open + 2, close - open - 2));
    }
    return paths;
}

// The paths the dispatcher answers outside the two tables, from its path constants: each route
// must have a heading, while the lab event streams (no route of their own, described with the
// simulation) need only be named.
struct DispatcherPaths {
    std::vector<std::string> routes;
    std::vector<std::string> streams;
};

DispatcherPaths dispatcherPaths() {
    const std::string source = test_support::readFile(std::string(QUELLFIN_SOURCE_DIR) +
                                                      "/src/backend/routes/http_app_routes.cpp");
    DispatcherPaths paths;
    std::istringstream lines(source);
    for (std::string line; std::getline(lines, line);) {
        // constexpr std::string_view kWriteStatusPath = "/api/loomcore/sql/write-status";
        const auto name_at = line.find("std::string_view k");
        const auto open = line.find("= \"/");
        if (line.find("path == \"/health\"") != std::string::npos) {
            paths.routes.emplace_back("/health");
        }
        if (!line.starts_with("constexpr") || name_at == std::string::npos ||
            open == std::string::npos) {
            continue;
        }
        const std::string name =
            line.substr(name_at + 17, line.find(' ', name_at + 17) - name_at - 17);
        const std::string value = line.substr(open + 3, line.find('"', open + 3) - open - 3);
        if (name == "kApi") {
            continue;
        }
        if (name == "kArtifactPrefix") {
            for (const char* suffix : {"", "/refresh", "/events"}) {
                paths.routes.push_back(value + "{artifact_id}" + suffix);
            }
        } else if (name.find("Events") != std::string::npos) {
            paths.streams.push_back(value);
        } else {
            paths.routes.push_back(value);
        }
    }
    return paths;
}

// ---------------------------------------------------------------------------------------------

TEST(DocsExamples, PlaceholdersMatchWhatVariesAndNothingElse) {
    struct Case {
        std::string_view expected;
        std::string_view actual;
        bool matches;
    };
    const Case cases[] = {
        {R"({"id":"<id>","n":1})", R"({"id":"V1StGXR8_Z5jdHi6B-myT","n":1})", true},
        {R"({"id":"<id>","n":1})", R"({"id":"a b","n":1})", false},
        {R"({"id":"<id>","n":1})", R"({"id":"","n":1})", false},
        {R"({"at":"<time>"})", R"({"at":"2026-12-14 17:31:12"})", true},
        {R"({"at":<time>})", R"({"at":1765733472})", true},
        {R"({"at":"<time>"})", R"({"at":"soon"})", false},
        {R"({"at":"<time>"})", R"({"at":"2026-12-14T17:31:12.250+01:00"})", true},
        {R"({"at":"<time>"})", R"({"at":"2026-12-14Z"})", false},
        {R"({"at":<time>})", R"({"at":1797270225698})", true},
        // A clock that never ran, or a count too small to be one.
        {R"({"at":<time>})", R"({"at":0})", false},
        {R"({"at":<time>})", R"({"at":17652})", false},
        {R"({"at":"<time>"})", R"({"at":"0-0"})", false},
        {"(pid <n>)", "(pid 4242)", true},
        {"(pid <n>)", "(pid x)", false},
        {"(pid <n>)", "(pid -)", false},
        {"[<n>,<n>]", "[-1.5e+3,0]", true},
        {"[<n>]", "[1.]", false},
        {"a<...>z", "a, b and z", true},
        {"a<...>z", "a, b and y", false},
        {"exact", "exact ", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matchesExpected(c.expected, c.actual), c.matches)
            << c.expected << " against " << c.actual;
    }
    EXPECT_EQ(compactJson("{\n  \"a b\": [1, 2]\n}"), R"({"a b":[1,2]})");
    // Run ids hold their time; an action id of the same prefix (12 hex digits) is no run id.
    const std::string ids = "quality::shop::1797270225698 quality::shop::939ed840c1a4 "
                            "graph_rule_eval__acme__1797270179 quality::x::12";
    const auto found = timedIds(ids);
    ASSERT_EQ(found.size(), 2U);
    EXPECT_EQ(ids.substr(found[0].first, found[0].second), "quality::shop::1797270225698");
    EXPECT_EQ(ids.substr(found[1].first, found[1].second), "graph_rule_eval__acme__1797270179");
    EXPECT_EQ(timedIdKind("quality::shop::1797270225698"), "quality::shop::");
    EXPECT_EQ(indentJson(R"({"a":[1,{}],"b":"x,y"})"),
              "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": \"x,y\"\n}");
}

TEST(DocsExamples, CurlCommandsBecomeRequests) {
    const auto words = shellWords("curl -s http://127.0.0.1:8091/api/loomcore/sql \\\n"
                                  "  -d '{\"sql\":\"SELECT '\\''a'\\''\"}' -H \"X-A: b\"");
    ASSERT_TRUE(words);
    const auto call = curlCall(*words, "/");
    ASSERT_TRUE(std::holds_alternative<CurlCall>(call));
    EXPECT_EQ(std::get<CurlCall>(call).method, "POST");
    EXPECT_EQ(std::get<CurlCall>(call).target, "/api/loomcore/sql");
    EXPECT_EQ(std::get<CurlCall>(call).body, R"({"sql":"SELECT 'a'"})");
    EXPECT_EQ(std::get<CurlCall>(call).headers, std::vector<std::string>{"X-A: b"});
    EXPECT_FALSE(shellWords("curl $URL"));
    // A variable of the document's is expanded where sh would expand it, and only there.
    const Variables vars{{"QF", "127.0.0.1:9"}};
    struct Expansion {
        std::string_view command;
        std::optional<std::vector<std::string>> words;
    };
    const Expansion expansions[] = {
        {"curl -s http://$QF/health",
         std::vector<std::string>{"curl", "-s", "http://127.0.0.1:9/health"}},
        {R"(curl "http://${QF}/a?b=1&c=2")",
         std::vector<std::string>{"curl", "http://127.0.0.1:9/a?b=1&c=2"}},
        {"x --addr $QF &", std::vector<std::string>{"x", "--addr", "127.0.0.1:9", "&"}},
        {"echo '$QF'", std::vector<std::string>{"echo", "$QF"}},
        {"curl http://$QFX/", std::nullopt},
        {"curl http://${QF/", std::nullopt},
        {"curl http://$(echo)/", std::nullopt},
    };
    for (const Expansion& e : expansions) {
        EXPECT_EQ(shellWords(e.command, vars), e.words) << e.command;
    }
    EXPECT_FALSE(shellWords("curl x | jq"));
    // The address is written once, into a variable, and every command takes it from there.
    EXPECT_EQ(linesWritingOutAddress("QF=127.0.0.1:8091\nquellfin-backend --addr $QF &"),
              std::vector<std::string>{});
    EXPECT_EQ(linesWritingOutAddress("QF=127.0.0.1:8091\ncurl http://127.0.0.1:8091/health"),
              std::vector<std::string>{"curl http://127.0.0.1:8091/health"});
    EXPECT_EQ(linesWritingOutAddress("QF=127.0.0.1:8091 quellfin-backend --addr $QF &"),
              std::vector<std::string>{"QF=127.0.0.1:8091 quellfin-backend --addr $QF &"});
    EXPECT_TRUE(std::holds_alternative<std::string>(
        curlCall(*shellWords("curl -k http://127.0.0.1:8091/health"), "/")));
}

TEST(DocsExamples, ApiReferenceNamesEveryRouteInAHeading) {
    const std::string doc =
        test_support::readFile(std::string(QUELLFIN_SOURCE_DIR) + "/docs/api.md");
    std::vector<std::string> headings;
    std::istringstream lines(doc);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("### ")) {
            headings.push_back(line);
        }
    }
    std::vector<std::string> paths = routingTablePaths();
    ASSERT_GT(paths.size(), 50U);
    const DispatcherPaths dispatched = dispatcherPaths();
    ASSERT_GE(dispatched.routes.size(),
              6U); // health, write status, simulate, three artifact routes
    paths.insert(paths.end(), dispatched.routes.begin(), dispatched.routes.end());
    for (const std::string& stream : dispatched.streams) {
        EXPECT_NE(doc.find("`" + stream + "`"), std::string::npos)
            << stream << " is not named in docs/api.md";
    }
    for (const std::string& path : paths) {
        const bool named = std::any_of(headings.begin(), headings.end(), [&](const auto& h) {
            const auto at = h.find(path);
            return at != std::string::npos &&
                   (at + path.size() == h.size() || h[at + path.size()] == ' ' ||
                    h[at + path.size()] == '`');
        });
        EXPECT_TRUE(named) << path << " has no heading in docs/api.md";
    }
}

TEST(DocsExamples, ApiReferenceExamplesAnswerAsWritten) {
    DocumentRun("api.md").runAll();
}

TEST(DocsExamples, GuideCommandsPrintWhatItSays) {
    DocumentRun("guide.md").runAll();
}

// ---------------------------------------------------------------------------------------------
// The README's way to pattern queries on PostgreSQL

// The fenced blocks of one section ("## <title>" up to the next "## ") of a document.
std::vector<Step> sectionSteps(const std::string& doc, std::string_view title) {
    const std::string heading = "\n## " + std::string(title) + "\n";
    const std::size_t begin = doc.find(heading);
    if (begin == std::string::npos) {
        return {};
    }
    const std::size_t end = doc.find("\n## ", begin + heading.size());
    std::vector<Step> steps =
        stepsOf(doc.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    // Lines of the document, not of the section.
    const auto lines_before =
        static_cast<std::size_t>(std::count(doc.begin(), doc.begin() + begin, '\n'));
    for (Step& step : steps) {
        step.command.line += lines_before;
        if (step.output) {
            step.output->line += lines_before;
        }
    }
    return steps;
}

// The user this test runs as, as `id -un` names it.
std::string userName() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry == nullptr ? std::string() : std::string(entry->pw_name);
}

// Runs `sql` as the throw-away cluster's administrator, on its database "postgres".
test_support::Outcome clusterAdmin(const std::string& socket_dir, const std::string& sql) {
    return test_support::run(
        {.argv = {"/bin/sh", "-c", "psql -X -q -v ON_ERROR_STOP=1 -d postgres -c \"$1\"", "sh",
                  sql},
         .env = {"PATH=/usr/bin:/bin", "PGHOST=" + socket_dir, "PGUSER=quellfin",
                 "PSQLRC=/dev/null"},
         .cwd = {},
         .stdout_path = {},
         .stderr_path = {}});
}

// Stands in for "sudo -u postgres" and "runuser -u postgres --": the cluster's administrator is
// the role "quellfin", which initdb made, and no account switch is needed to be it.
constexpr std::string_view kAdminStandIn = R"(#!/bin/sh
[ "$1" = -u ] && [ "$2" = postgres ] || { echo "$0: unexpected arguments: $*" >&2; exit 2; }
shift 2
[ "$1" != -- ] || shift
PGUSER=quellfin exec "$@"
)";

// The section's "sh run" blocks, in order, in one shell as a reader pastes them (so a variable
// one block exports, or the `$!` of a backend it starts, reaches the blocks after it), in a
// folder laid out like the checkout after the quick start, against the tests' throw-away cluster.
// Each block's standard output is compared with its output block, or must be empty. Only the
// account switch of the block that makes the role and database is played by a stand-in; every
// program and script is the real one, and the reply comes through psql from PostgreSQL.
TEST(PostgresReadme, PatternQueriesSectionRunsAsWritten) {
    const std::string doc = test_support::readFile(std::string(QUELLFIN_SOURCE_DIR) + "/README.md");
    const std::vector<Step> steps = sectionSteps(doc, "Pattern queries on PostgreSQL");
    ASSERT_GE(steps.size(), 4U) << "README.md: the PostgreSQL section has lost its commands";
    for (const Step& step : steps) {
        for (const std::string& line : linesWritingOutAddress(step.command.text)) {
            ADD_FAILURE() << "README.md:" << step.command.line << ": " << line << "\nwrites out "
                          << kDocPort << " instead of taking it from a variable";
        }
    }
    const std::string socket_dir = test_support::postgresSocketDir(QUELLFIN_PG_DIR);
    ASSERT_FALSE(socket_dir.empty())
        << "no PostgreSQL server at " << QUELLFIN_PG_DIR
        << ": run the tests through ctest, whose postgres_cluster_start test starts it";
    const std::string user = userName();
    // The section makes a role named after the user: the cluster's own administrator is taken.
    ASSERT_TRUE(!user.empty() && user != "quellfin") << "run as another user than '" << user << "'";

    const test_support::TempDir checkout;
    const test_support::TempDir harness;
    const std::filesystem::path root = checkout.path();
    std::filesystem::create_directory_symlink(std::string(QUELLFIN_SOURCE_DIR) + "/postgres",
                                              root / "postgres");
    std::filesystem::create_directories(root / "build/release");
    std::filesystem::create_symlink(QUELLFIN_BACKEND_BIN, root / "build/release/quellfin-backend");
    std::filesystem::create_symlink(QUELLFIN_DOCUMENT_BIN,
                                    root / "build/release/quellfin-document");
    const std::filesystem::path stand_ins = harness.path() / "bin";
    for (const char* name : {"sudo", "runuser"}) {
        test_support::writeFile((stand_ins / name).string(), kAdminStandIn);
        ::chmod((stand_ins / name).c_str(), 0755);
    }
    std::vector<std::string> env = {"PATH=" + stand_ins.string() + ":/usr/local/bin:/usr/bin:/bin",
                                    "HOME=" + harness.path().string(), "PGHOST=" + socket_dir};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            env.push_back(std::string(name) + "=" + value);
        }
    }
    const std::string pid_file = (harness.path() / "backend.pid").string();
    test_support::Outcome outcome;
    // The port is free when chosen, not necessarily when the backend binds it: then again.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // The file the quick start's backend leaves behind.
        std::filesystem::remove_all(root / "data");
        const test_support::Outcome quick_start = test_support::run(
            {.argv = {QUELLFIN_BACKEND_BIN, "--db", "data/quellfin.sqlite", "--init-only"},
             .env = env,
             .cwd = root.string(),
             .stdout_path = {},
             .stderr_path = {}});
        ASSERT_EQ(quick_start.status, 0) << quick_start.err;
        const test_support::Outcome cleared =
            clusterAdmin(socket_dir, "DROP DATABASE IF EXISTS quellfin WITH (FORCE)");
        ASSERT_EQ(cleared.status, 0) << cleared.err;
        const test_support::Outcome dropped =
            clusterAdmin(socket_dir, "DROP ROLE IF EXISTS \"" + user + "\"");
        ASSERT_EQ(dropped.status, 0) << dropped.err;
        const std::string address = "127.0.0.1:" + std::to_string(test_support::freePort());
        std::string script;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            script += replaceAll(steps[i].command.text, kDocPort, address) +
                      "\nprintf '\\n@@block " + std::to_string(i) + "@@\\n'\n";
        }
        std::vector<std::string> script_env = env;
        // The backend the section starts listens there, and says where its pid is.
        script_env.push_back("QUELLFIN_BACKEND_ADDR=" + address);
        script_env.push_back("QUELLFIN_PID_FILE=" + pid_file);
        std::filesystem::remove(pid_file);
        outcome = test_support::run({.argv = {"/bin/sh", "-e", "-c", script},
                                     .env = script_env,
                                     .cwd = root.string(),
                                     .stdout_path = {},
                                     .stderr_path = {}});
        // A backend the section left running is stopped here, and counts against the section.
        // Its `kill $!` sends a signal, which the backend may still be dying of.
        const pid_t pid = static_cast<pid_t>(std::atol(test_support::readFile(pid_file).c_str()));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (pid > 0 && !test_support::processEnded(pid) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        if (pid > 0 && !test_support::processEnded(pid)) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "README.md: the section leaves its backend running";
        }
        if (outcome.err.find("AddressInUse") == std::string::npos) {
            break;
        }
    }

    std::string out = outcome.out;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string marker = "\n@@block " + std::to_string(i) + "@@\n";
        const std::size_t at = out.find(marker);
        if (at == std::string::npos) {
            ADD_FAILURE() << "README.md:" << steps[i].command.line << ": " << steps[i].command.text
                          << "\nfailed (status " << outcome.status << "); standard output:\n"
                          << out << "\nstandard error:\n"
                          << outcome.err;
            return;
        }
        const std::string actual = withoutTrailingNewlines(out.substr(0, at));
        out = out.substr(at + marker.size());
        const std::string expected = steps[i].output ? steps[i].output->text : std::string();
        const bool json = steps[i].output && language(*steps[i].output) == "json";
        EXPECT_TRUE(outputMatches(expected, actual, json))
            << "README.md:" << steps[i].command.line << ": " << steps[i].command.text
            << "\n--- written beside it:\n"
            << expected << "\n--- printed:\n"
            << actual << "\n--- standard error:\n"
            << outcome.err;
    }
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    clusterAdmin(socket_dir, "DROP DATABASE IF EXISTS quellfin WITH (FORCE)");
    clusterAdmin(socket_dir, "DROP ROLE IF EXISTS \"" + user + "\"");
}

} // namespace docs_examples_test
