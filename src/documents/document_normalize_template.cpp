// Command templates: the user's own shell text for a PDF backend, made into a script that sh runs
// with the file names as its arguments. The scanner follows the shell's reading of the template
// just far enough to know, for each placeholder, which reference expands to the value as one
// word, and where each here-document's body runs.
#include "base/errors.hpp"
#include "documents/document_normalize.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace document_normalize {
namespace {

// Where a placeholder of a command template stands, as sh reads the template: the innermost of
// the nested pieces of shell text that are open at that point.
enum class ShellContext {
    plain,        // the script itself, outside any quotes
    single_quote, // '...'
    double_quote, // "..."
    command_sub,  // $(...), read afresh as a script of its own
    backquote,    // `...`, read afresh as a script of its own
    parameter,    // ${...}
    heredoc_body, // the body of a here-document whose delimiter is not quoted
};

// A here-document whose operator has been read; its body starts after the next line break of
// the piece of script that holds the operator.
struct HereDoc {
    std::string delimiter;   // as sh compares it with each line: its quotes removed
    bool quoted = false;     // sh expands nothing in the body
    bool strip_tabs = false; // <<-: each line's leading tabs go, the delimiter line's too
    // The operator stands in the script itself, outside any substitution, after a delimiter word
    // without expansions or line breaks: every shell reads the body from the same lines.
    bool certain = false;
};

struct ShellFrame {
    explicit ShellFrame(ShellContext where) : context(where) {}

    ShellContext context;
    // Open "(" inside a $( ... ), so that its own ")" is not taken for the end of it.
    int parens = 0;
    // A ${...} inside double quotes or a document's body: there "'" is an ordinary byte.
    bool in_double_quotes = false;
    // A $(( ... )): arithmetic, where "<<" is a shift and "#" begins no comment.
    bool arithmetic = false;
    // Here-documents opened in this piece of script, waiting for its next line break.
    std::vector<HereDoc> pending;
};

// Appends a reference to positional parameter `number` that expands to exactly its value, as
// one word, at a place of context `where`: "$1" outside quotes, ${1} inside double quotes and in
// a document's body (where quotes are ordinary bytes), and '"$1"' inside single quotes (the
// quotes closed, the reference, the quotes opened again).
void appendParameterReference(std::string& script, int number, ShellContext where) {
    const std::string n = std::to_string(number);
    switch (where) {
    case ShellContext::single_quote:
        script += "'\"$" + n + "\"'";
        break;
    case ShellContext::double_quote:
    case ShellContext::heredoc_body:
        script += "${" + n + "}";
        break;
    default:
        script += "\"$" + n + "\"";
        break;
    }
}

constexpr std::string_view kTemplatePlaceholders[] = {"{input}", "{output_dir}", "{output_text}"};

// The placeholder `text` begins with, as its parameter number (1 to 3), or 0.
int templatePlaceholderAt(std::string_view text) {
    for (std::size_t k = 0; k < std::size(kTemplatePlaceholders); ++k) {
        if (text.starts_with(kTemplatePlaceholders[k])) {
            return static_cast<int>(k) + 1;
        }
    }
    return 0;
}

// Where sh reads commands: there "#" may begin a comment, "<<" a here-document, and a line
// break ends a command.
bool readsCommands(const ShellFrame& frame) {
    return !frame.arithmetic &&
           (frame.context == ShellContext::plain || frame.context == ShellContext::command_sub ||
            frame.context == ShellContext::backquote);
}

// Bytes after which a new word begins where sh reads commands.
bool endsWord(char c) {
    return std::string_view(" \t\n;&|<>()").find(c) != std::string_view::npos;
}

std::string_view withoutLeadingTabs(std::string_view line) {
    const std::size_t k = line.find_first_not_of('\t');
    return k == std::string_view::npos ? std::string_view() : line.substr(k);
}

class TemplateScanner {
  public:
    explicit TemplateScanner(const TemplateValues& values) : values_(values) {}

    std::string run(std::string_view command_template) {
        scan(command_template, ShellContext::plain);
        return std::move(script_);
    }

  private:
    void scan(std::string_view text, ShellContext base);
    std::size_t comment(std::string_view text, std::size_t at, bool in_backquotes);
    std::size_t hereDocOperator(std::string_view text, std::size_t at,
                                std::vector<ShellFrame>& stack);
    std::size_t hereDocBody(std::string_view text, std::size_t at, const HereDoc& doc);
    void quotedBodyLine(std::string_view line, const HereDoc& doc);

    // A here-document still waiting when its substitution closes is read from the lines after
    // it by one shell and dropped by another.
    void pop(std::vector<ShellFrame>& stack) {
        if (!stack.back().pending.empty()) {
            certain_ = false;
        }
        stack.pop_back();
    }

    const TemplateValues& values_;
    std::string script_;
    // False from the first thing in the template that shells read in more than one way: from
    // there on the scanner cannot be sure where a document's body is, and no value may be
    // written into the script.
    bool certain_ = true;
};

void TemplateScanner::scan(std::string_view text, ShellContext base) {
    // The template is the user's own shell text. No value is ever written into it outside a
    // quoted here-document: each placeholder becomes a reference to the positional parameter
    // that carries its value, so a file name is data to the shell whatever it holds. The
    // reference still has to suit the quoting around it to stay one word, so the nesting of
    // quotes and substitutions is followed the way sh reads it; a wrong guess can split a value,
    // never run it.
    std::vector<ShellFrame> stack{ShellFrame{base}};
    const auto backquote_open = [&stack] {
        return std::any_of(stack.begin(), stack.end(), [](const ShellFrame& frame) {
            return frame.context == ShellContext::backquote;
        });
    };
    const auto arithmetic_open = [&stack] {
        return std::any_of(stack.begin(), stack.end(),
                           [](const ShellFrame& frame) { return frame.arithmetic; });
    };
    bool word_start = true;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::string_view rest = text.substr(i);
        if (const int number = templatePlaceholderAt(rest); number != 0) {
            appendParameterReference(script_, number, stack.back().context);
            i += kTemplatePlaceholders[number - 1].size();
            word_start = false;
            continue;
        }
        const char c = rest[0];
        const ShellContext where = stack.back().context;
        // sh finds the end of a backquoted command before it reads what is inside: the first
        // backquote not taken by a backslash ends it, whatever quotes stand in between, and a
        // backslash there takes the next byte even inside single quotes.
        if (c == '\\' && rest.size() > 1 &&
            (where != ShellContext::single_quote || backquote_open())) {
            script_.append(rest.substr(0, 2));
            i += 2;
            // A backslash and a line break join two lines: a word not yet begun is still to come.
            word_start = word_start && rest[1] == '\n';
            continue;
        }
        const bool commands = readsCommands(stack.back());
        // A case pattern's ")" inside a substitution is taken here for the end of it.
        if (commands && word_start && stack.size() > 1 && rest.starts_with("case") &&
            (rest.size() == 4 || endsWord(rest[4]))) {
            certain_ = false;
        }
        if (commands && word_start && c == '#') {
            i = comment(text, i, backquote_open());
            continue;
        }
        if (commands && rest.starts_with("<<")) {
            if (rest.starts_with("<<<")) {
                // bash's here-string: no document follows it.
                const std::size_t run = std::min(rest.find_first_not_of('<'), rest.size());
                script_.append(rest.substr(0, run));
                i += run;
            } else {
                i = hereDocOperator(text, i, stack);
            }
            word_start = true;
            continue;
        }
        script_.push_back(c);
        ++i;
        word_start = false;
        if (c == '\n') {
            // Arithmetic over two lines, or a substitution left open at the end of a line of a
            // document's body: shells differ on where that body ends.
            if (arithmetic_open() || (base == ShellContext::heredoc_body && stack.size() > 1)) {
                certain_ = false;
            }
            if (commands) {
                word_start = true;
                // The bodies of the documents opened on the line that ends here follow it, in
                // the order their operators stand.
                const std::vector<HereDoc> docs = std::move(stack.back().pending);
                stack.back().pending.clear();
                for (const HereDoc& doc : docs) {
                    i = hereDocBody(text, i, doc);
                }
                continue;
            }
        }
        if (c == '`' && backquote_open()) {
            while (stack.back().context != ShellContext::backquote) {
                pop(stack);
            }
            pop(stack);
            continue;
        }
        if (where == ShellContext::single_quote) {
            if (c == '\'') {
                stack.pop_back();
            }
            continue;
        }
        if (c == '$' && i < text.size() &&
            (text[i] == '(' || (text[i] == '{' && templatePlaceholderAt(rest.substr(1)) == 0))) {
            // A $( ... ) is a script of its own wherever it stands; a ${...} is not.
            const bool command_sub = text[i] == '(';
            ShellFrame frame{command_sub ? ShellContext::command_sub : ShellContext::parameter};
            frame.in_double_quotes = !command_sub && (where == ShellContext::double_quote ||
                                                      where == ShellContext::heredoc_body ||
                                                      stack.back().in_double_quotes);
            frame.arithmetic = command_sub && i + 1 < text.size() && text[i + 1] == '(';
            stack.push_back(std::move(frame));
            script_.push_back(text[i]);
            ++i;
            word_start = command_sub;
            continue;
        }
        ShellFrame& top = stack.back();
        if (c == '`') {
            stack.push_back(ShellFrame{ShellContext::backquote});
            word_start = true;
        } else if (c == '"' && where != ShellContext::heredoc_body) {
            if (where == ShellContext::double_quote) {
                stack.pop_back();
            } else {
                stack.push_back(ShellFrame{ShellContext::double_quote});
            }
        } else if (where == ShellContext::double_quote || where == ShellContext::heredoc_body) {
            // Inside double quotes and a document's body only "$", backquotes and (for the
            // quotes) the closing quote mean anything.
        } else if (c == '\'' && !top.in_double_quotes) {
            stack.push_back(ShellFrame{ShellContext::single_quote});
        } else if (where == ShellContext::command_sub && c == '(') {
            ++top.parens;
            word_start = commands;
        } else if (where == ShellContext::command_sub && c == ')') {
            if (top.parens == 0) {
                pop(stack);
            } else {
                --top.parens;
                word_start = commands;
            }
        } else if (where == ShellContext::parameter && c == '}') {
            stack.pop_back();
        } else if (commands && endsWord(c)) {
            word_start = true;
        }
    }
}

// A comment runs to the end of its line; inside backquotes the closing backquote ends it too,
// since sh cuts the backquoted command out before it reads it. Copied as written: whatever a
// placeholder there would have been, the shell ignores it.
std::size_t TemplateScanner::comment(std::string_view text, std::size_t at, bool in_backquotes) {
    std::size_t k = at;
    while (k < text.size() && text[k] != '\n' &&
           !(in_backquotes && text[k] == '`' && text[k - 1] != '\\')) {
        ++k;
    }
    script_.append(text.substr(at, k - at));
    return k;
}

// Reads "<<" or "<<-" and the delimiter word after it, copies both as written and files the
// document with the piece of script it stands in. The word loses its quotes as sh removes them;
// a quote anywhere in it makes the document quoted.
std::size_t TemplateScanner::hereDocOperator(std::string_view text, std::size_t at,
                                             std::vector<ShellFrame>& stack) {
    const std::size_t n = text.size();
    std::size_t k = at + 2;
    HereDoc doc;
    if (k < n && text[k] == '-') {
        doc.strip_tabs = true;
        ++k;
    }
    while (k < n && (text[k] == ' ' || text[k] == '\t')) {
        ++k;
    }
    const std::size_t word = k;
    // A delimiter sh reads differently from the scanner, or that different shells read
    // differently: one with an expansion, a line break or a line continuation in it, or a
    // placeholder (which the script never fills in there).
    bool plain_word = true;
    while (k < n && !endsWord(text[k])) {
        const char d = text[k];
        if (templatePlaceholderAt(text.substr(k)) != 0 || d == '$' || d == '`') {
            plain_word = false;
            doc.delimiter.push_back(d);
            ++k;
        } else if (d == '\'') {
            doc.quoted = true;
            const std::size_t close = text.find('\'', k + 1);
            const std::size_t end = std::min(close, n);
            const std::string_view part = text.substr(k + 1, end - k - 1);
            plain_word = plain_word && close != std::string_view::npos &&
                         part.find('\n') == std::string_view::npos;
            doc.delimiter.append(part);
            k = close == std::string_view::npos ? n : close + 1;
        } else if (d == '"') {
            doc.quoted = true;
            ++k;
            while (k < n && text[k] != '"') {
                if (text[k] == '\\' && k + 1 < n &&
                    std::string_view("$`\"\\\n").find(text[k + 1]) != std::string_view::npos) {
                    ++k;
                }
                if (text[k] == '$' || text[k] == '`' || text[k] == '\n') {
                    plain_word = false;
                }
                doc.delimiter.push_back(text[k]);
                ++k;
            }
            plain_word = plain_word && k < n;
            k = std::min(k + 1, n);
        } else if (d == '\\') {
            doc.quoted = true;
            if (k + 1 >= n || text[k + 1] == '\n') {
                plain_word = false;
            } else {
                doc.delimiter.push_back(text[k + 1]);
            }
            k = std::min(k + 2, n);
        } else {
            doc.delimiter.push_back(d);
            ++k;
        }
    }
    script_.append(text.substr(at, k - at));
    if (k == word) {
        // No word: sh refuses the whole script.
        certain_ = false;
        return k;
    }
    if (!plain_word) {
        certain_ = false;
    }
    doc.certain = plain_word && stack.size() == 1 && stack.front().context == ShellContext::plain;
    stack.back().pending.push_back(std::move(doc));
    return k;
}

// Copies one document's body and its delimiter line, from `at` (the start of the line after the
// operator's line); returns where the script goes on. The body ends before the first line that
// is the delimiter (without its leading tabs under <<-), or at the end of the template. Without
// quotes on the delimiter a backslash before a line break joins two lines first, as sh does,
// and the body is read like double-quoted text whose quotes are ordinary bytes.
std::size_t TemplateScanner::hereDocBody(std::string_view text, std::size_t at,
                                         const HereDoc& doc) {
    const std::size_t n = text.size();
    std::size_t body_end = n;
    std::size_t after = n;
    std::size_t k = at;
    while (k < n) {
        std::string line;
        std::size_t j = k;
        while (j < n && text[j] != '\n') {
            if (!doc.quoted && text[j] == '\\' && j + 1 < n) {
                if (text[j + 1] != '\n') {
                    line.append(text.substr(j, 2));
                }
                j += 2;
                continue;
            }
            line.push_back(text[j]);
            ++j;
        }
        const std::string_view compared =
            doc.strip_tabs ? withoutLeadingTabs(line) : std::string_view(line);
        if (compared == doc.delimiter) {
            body_end = k;
            after = std::min(j + 1, n);
            break;
        }
        k = std::min(j + 1, n);
    }
    const std::string_view body = text.substr(at, body_end - at);
    if (doc.quoted) {
        std::size_t line_begin = 0;
        while (line_begin < body.size()) {
            const std::size_t line_end = std::min(body.find('\n', line_begin), body.size());
            quotedBodyLine(body.substr(line_begin, line_end - line_begin), doc);
            if (line_end < body.size()) {
                script_.push_back('\n');
            }
            line_begin = line_end + 1;
        }
    } else {
        scan(body, ShellContext::heredoc_body);
    }
    script_.append(text.substr(body_end, after - body_end));
    return after;
}

// One line of a quoted document's body: sh expands nothing there, so a placeholder's value can
// only stand in it as its own bytes. Each value is checked against what would change the
// document around it.
void TemplateScanner::quotedBodyLine(std::string_view line, const HereDoc& doc) {
    std::string written;
    bool filled = false;
    std::size_t k = 0;
    while (k < line.size()) {
        const int number = templatePlaceholderAt(line.substr(k));
        if (number == 0) {
            written.push_back(line[k]);
            ++k;
            continue;
        }
        const std::string_view placeholder = kTemplatePlaceholders[number - 1];
        if (!doc.certain || !certain_) {
            raise(Error::InvalidArguments,
                  "command template: " + std::string(placeholder) +
                      " stands in a here-document with a quoted delimiter whose body shells may "
                      "read from other lines; put the document outside substitutions, or leave "
                      "its delimiter unquoted");
        }
        const std::string& value = values_[static_cast<std::size_t>(number) - 1];
        if (value.find('\n') != std::string::npos) {
            raise(Error::InvalidArguments,
                  "command template: the value of " + std::string(placeholder) +
                      " holds a line break, which could end the here-document it stands in; "
                      "leave the document's delimiter unquoted to take such a value");
        }
        written.append(value);
        filled = true;
        k += placeholder.size();
    }
    if (filled) {
        const std::string_view kept =
            doc.strip_tabs ? withoutLeadingTabs(written) : std::string_view(written);
        if (doc.strip_tabs &&
            written.size() - kept.size() > line.size() - withoutLeadingTabs(line).size()) {
            raise(Error::InvalidArguments,
                  "command template: a value at the start of a line of a <<- here-document "
                  "would lose its leading tabs");
        }
        if (kept == doc.delimiter) {
            raise(Error::InvalidArguments,
                  "command template: a value would make its line the here-document's delimiter");
        }
    }
    script_.append(written);
}

} // namespace

std::string commandTemplateScript(std::string_view command_template, const TemplateValues& values) {
    return TemplateScanner(values).run(command_template);
}

std::vector<std::string> commandTemplate(std::string_view command_template,
                                         std::string_view input_path, std::string_view output_dir,
                                         std::string_view output_text_path) {
    // The values as the shell receives them, so that a document's body holds the same bytes.
    TemplateValues values{programPathArgument(input_path), programPathArgument(output_dir),
                          programPathArgument(output_text_path)};
    std::string script = commandTemplateScript(command_template, values);
    // "sh" again as the script's own name ($0), so that the shell's messages read as before.
    return {"sh",
            "-c",
            std::move(script),
            "sh",
            std::move(values[0]),
            std::move(values[1]),
            std::move(values[2])};
}

} // namespace document_normalize
