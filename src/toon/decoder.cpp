#include "toon/decoder.hpp"

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/errors.hpp"
#include "toon/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace toon::decoder {

using value::Field;
using value::Value;
using writer::Delimiter;

namespace {

constexpr std::size_t kIndentWidth = 2;

// Every level below an array header or a list item's hyphen is one call deeper, so this bounds
// the machine stack a document can take; it is the JSON reader's depth too.
constexpr std::size_t kMaxLevel = 512;

// Every row of a tabular block holds its own copy of each column name, so the names are copied
// once per row. A real table's names are not many times longer than its rows; this bounds the
// copies at that many bytes per byte of input, so that a long header over many short rows cannot
// take memory out of all proportion to the text. A small file with long names over empty cells
// may still copy up to the floor, which no real table's memory notices.
constexpr std::size_t kColumnNameCopiesPerInputByte = 64;
constexpr std::size_t kColumnNameCopiesFloor = std::size_t{16} << 20;

struct LineView {
    // Nesting level: leading spaces divided by the indent width, rounded down.
    std::size_t indent = 0;
    std::string_view content;

    bool blank() const noexcept { return content.empty(); }
};

struct ArrayHeader {
    std::string key;
    std::size_t count = 0;
    // Present for the tabular form.
    std::optional<std::vector<std::string>> columns;
    Delimiter delimiter = Delimiter::comma;
};

struct ParsedQuoted {
    std::string value;
    std::size_t consumed = 0;
};

// LF-separated lines, each without one trailing CR. Runs of empty lines shrink to one and empty
// lines at the end go; a line of spaces is kept as it is (it is blank, not empty).
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (true) {
        const std::size_t lf = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!(line.empty() && !lines.empty() && lines.back().empty())) {
            lines.push_back(line);
        }
        if (lf == std::string_view::npos) {
            break;
        }
        pos = lf + 1;
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

LineView lineView(std::string_view line, std::size_t indent_width) noexcept {
    std::size_t spaces = 0;
    while (spaces < line.size() && line[spaces] == ' ') {
        ++spaces;
    }
    return LineView{spaces / indent_width, line.substr(spaces)};
}

// Position of the first `target` byte at or after `from` that lies outside a quoted stretch; a
// quote opens a stretch, a backslash inside one skips the byte after it, the next quote closes
// it.
std::size_t findOutsideQuotes(std::string_view text, char target, std::size_t from = 0) noexcept {
    bool quoted = false;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == target) {
            return i;
        }
    }
    return std::string_view::npos;
}

std::optional<std::size_t> findFieldColon(std::string_view content) noexcept {
    const std::size_t colon = findOutsideQuotes(content, ':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    return colon;
}

ParsedQuoted parseQuotedToken(std::string_view text) {
    if (text.size() == 1) {
        raise(Error::InvalidQuotedString, "a lone double quote");
    }
    ParsedQuoted parsed;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            parsed.consumed = i + 1;
            return parsed;
        }
        if (c != '\\') {
            parsed.value.push_back(c);
            continue;
        }
        if (i + 1 >= text.size()) {
            raise(Error::InvalidQuotedString, "backslash at the end of a quoted token");
        }
        switch (text[++i]) {
        case 'n':
            parsed.value.push_back('\n');
            break;
        case 't':
            parsed.value.push_back('\t');
            break;
        case 'r':
            parsed.value.push_back('\r');
            break;
        case '"':
            parsed.value.push_back('"');
            break;
        case '\\':
            parsed.value.push_back('\\');
            break;
        default:
            raise(Error::InvalidQuotedString, "unknown escape in a quoted token");
        }
    }
    raise(Error::InvalidQuotedString, "quoted token without closing quote");
}

// Removes one level of quoting; text after the closing quote is ignored.
std::string parseToken(std::string_view text) {
    if (text.empty() || text.front() != '"') {
        return std::string(text);
    }
    return parseQuotedToken(text).value;
}

// Cuts at the separator outside quoted stretches and unquotes every trimmed cell once. Inside
// a stretch a backslash keeps the byte after it inside (so an escaped quote does not close it,
// as in the encoder's own output) and a doubled quote stays inside. A cell cut short by the end
// of the text while still quoted is dropped.
std::vector<std::string> splitDelimited(std::string_view text, Delimiter delimiter) {
    const char sep = writer::separator(delimiter);
    std::vector<std::string> cells;
    std::size_t cellStart = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    ++i;
                } else {
                    quoted = false;
                }
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == sep) {
            cells.push_back(parseToken(ascii::trim(text.substr(cellStart, i - cellStart), " ")));
            cellStart = i + 1;
        }
    }
    if (!quoted) {
        cells.push_back(parseToken(ascii::trim(text.substr(cellStart), " ")));
    }
    return cells;
}

std::optional<std::size_t> parseCount(std::string_view text) {
    const decimal::Unsigned count =
        decimal::parseUnsigned(text, std::numeric_limits<std::size_t>::max());
    if (!count.ok()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(count.value);
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    const decimal::Signed integer = decimal::parseInt64(text);
    if (!integer.ok()) {
        return std::nullopt;
    }
    return integer.value();
}

// Converts validated literal text (no sign, no underscores, hex without its "0x").
double convertFloat(const std::string& literal, bool hex) {
    double number = 0;
    const auto format = hex ? std::chars_format::hex : std::chars_format::general;
    const auto result =
        std::from_chars(literal.data(), literal.data() + literal.size(), number, format);
    if (result.ec == std::errc()) {
        return number;
    }
    // Out of range: strtod gives the infinity or the (sub)zero the literal rounds to.
    const std::string prefixed = hex ? "0x" + literal : literal;
    return std::strtod(prefixed.c_str(), nullptr);
}

// Decimal floats with optional fraction and exponent, hexadecimal floats with "0x", the words
// inf, infinity and nan in any case, each with an optional sign; "_" between digits.
std::optional<double> parseFloat(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    const auto signedResult = [negative](double magnitude) {
        return negative ? -magnitude : magnitude;
    };
    if (ascii::equalsIgnoringCase(text, "inf") || ascii::equalsIgnoringCase(text, "infinity")) {
        return signedResult(std::numeric_limits<double>::infinity());
    }
    if (ascii::equalsIgnoringCase(text, "nan")) {
        return signedResult(std::numeric_limits<double>::quiet_NaN());
    }
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex) {
        text.remove_prefix(2);
    }
    const auto isMantissaDigit = hex ? ascii::isHexDigit : ascii::isDigit;
    const char exponentMark = hex ? 'p' : 'e';
    std::size_t i = 0;
    while (i < text.size() && (isMantissaDigit(text[i]) || text[i] == '_')) {
        ++i;
    }
    const std::string_view integral = text.substr(0, i);
    std::string_view fraction;
    if (i < text.size() && text[i] == '.') {
        const std::size_t start = ++i;
        while (i < text.size() && (isMantissaDigit(text[i]) || text[i] == '_')) {
            ++i;
        }
        fraction = text.substr(start, i - start);
    }
    if (integral.empty() && fraction.empty()) {
        return std::nullopt;
    }
    std::string literal = "0";
    if (!integral.empty()) {
        auto digits = decimal::withoutSeparators(integral, isMantissaDigit);
        if (!digits) {
            return std::nullopt;
        }
        literal = std::move(*digits);
    }
    if (!fraction.empty()) {
        const auto digits = decimal::withoutSeparators(fraction, isMantissaDigit);
        if (!digits) {
            return std::nullopt;
        }
        literal += '.';
        literal += *digits;
    }
    const char upperMark = hex ? 'P' : 'E';
    if (i < text.size() && (text[i] == exponentMark || text[i] == upperMark)) {
        literal += exponentMark;
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            literal += text[i];
            ++i;
        }
        const auto digits = decimal::withoutSeparators(text.substr(i), ascii::isDigit);
        if (!digits) {
            return std::nullopt;
        }
        literal += *digits;
        i = text.size();
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    return signedResult(convertFloat(literal, hex));
}

// Types an already unquoted text.
Value typeScalar(std::string text) {
    if (text == "true") {
        return Value::boolean(true);
    }
    if (text == "false") {
        return Value::boolean(false);
    }
    if (text == "null") {
        return Value::null();
    }
    if (const auto integer = parseInteger(text)) {
        return Value::integer(*integer);
    }
    if (const auto number = parseFloat(text)) {
        return Value::floating(*number);
    }
    return Value::string(std::move(text));
}

std::pair<Delimiter, std::string_view> detectDelimiterFromCount(std::string_view text) noexcept {
    if (!text.empty() && text.back() == '|') {
        return {Delimiter::pipe, text.substr(0, text.size() - 1)};
    }
    if (!text.empty() && text.back() == '\t') {
        return {Delimiter::tab, text.substr(0, text.size() - 1)};
    }
    return {Delimiter::comma, text};
}

std::optional<ArrayHeader> parseArrayHeader(std::string_view content) {
    if (content.empty() || content.back() != ':') {
        return std::nullopt;
    }
    const std::string_view text = ascii::trim(content.substr(0, content.size() - 1), " ");
    // The bracket must lie outside quotes, so that a quoted key holding "[" (which the encoder
    // writes that way) still reads as a key.
    const std::size_t open = findOutsideQuotes(text, '[');
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t close = text.find(']', open + 1);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    ArrayHeader header;
    header.key = parseToken(ascii::trim(text.substr(0, open), " "));
    const auto [delimiter, countText] =
        detectDelimiterFromCount(text.substr(open + 1, close - open - 1));
    header.delimiter = delimiter;
    const auto count = parseCount(countText);
    if (!count) {
        raise(Error::InvalidArrayHeader, "array count is not an unsigned integer");
    }
    header.count = *count;
    if (close + 1 < text.size() && text[close + 1] == '{') {
        const std::size_t end = findOutsideQuotes(text, '}', close + 2);
        if (end == std::string_view::npos) {
            raise(Error::InvalidArrayHeader, "column list without closing brace");
        }
        header.columns = splitDelimited(text.substr(close + 2, end - close - 2), delimiter);
    }
    return header;
}

class Decoder {
  public:
    explicit Decoder(std::string_view text)
        : columnNameBudget_(
              text.size() > SIZE_MAX / kColumnNameCopiesPerInputByte
                  ? SIZE_MAX
                  : std::max(text.size() * kColumnNameCopiesPerInputByte, kColumnNameCopiesFloor)) {
        {
            // Released before the index below is built, so the two never add up.
            const std::vector<std::string_view> lines = splitLines(text);
            views_.reserve(lines.size());
            for (const std::string_view line : lines) {
                views_.push_back(lineView(line, kIndentWidth));
            }
        }
        nextContent_.resize(views_.size() + 1, views_.size());
        for (std::size_t i = views_.size(); i-- > 0;) {
            nextContent_[i] = views_[i].blank() ? nextContent_[i + 1] : i;
        }
    }

    Value decode() {
        if (views_.empty()) {
            return Value::object();
        }
        return Value::object(parseObjectFields(0, views_.size(), 0));
    }

  private:
    Value::Object parseObjectFields(std::size_t start, std::size_t end, std::size_t depth) {
        if (depth > kMaxLevel) {
            raise(Error::Overflow, "TOON nested deeper than " + std::to_string(kMaxLevel) +
                                       " levels, line " + std::to_string(start));
        }
        Value::Object fields;
        std::size_t i = start;
        while (i < end) {
            const LineView& line = views_[i];
            if (line.blank()) {
                ++i;
                continue;
            }
            if (line.indent < depth) {
                break;
            }
            if (line.indent > depth) {
                raise(Error::UnexpectedIndent, "line " + std::to_string(i + 1));
            }
            if (auto header = parseArrayHeader(line.content)) {
                const std::size_t blockEnd = findBlockEnd(i + 1, end, depth + 1);
                Value array = parseArrayBody(i + 1, blockEnd, depth + 1, *header);
                fields.push_back(Field{std::move(header->key), std::move(array)});
                i = blockEnd;
                continue;
            }
            const auto colon = findFieldColon(line.content);
            if (!colon) {
                raise(Error::InvalidFieldLine, "line " + std::to_string(i + 1));
            }
            std::string key = parseToken(ascii::trim(line.content.substr(0, *colon), " "));
            const std::string_view rest = ascii::trim(line.content.substr(*colon + 1), " ");
            fields.push_back(
                Field{std::move(key), rest.empty() ? Value::object() : parseScalar(rest)});
            ++i;
        }
        return fields;
    }

    // Blank lines never end a block; the first non-blank line above `depth` does. Runs of blank
    // lines are stepped over whole: every enclosing block looks for its end through the same
    // lines, so reading them one by one would cost their number times the nesting depth.
    std::size_t findBlockEnd(std::size_t start, std::size_t end, std::size_t depth) const {
        for (std::size_t i = nextContent_[start]; i < end; i = nextContent_[i + 1]) {
            if (views_[i].indent < depth) {
                return i;
            }
        }
        return end;
    }

    bool hasContent(std::size_t start, std::size_t end) const { return nextContent_[start] < end; }

    Value parseArrayBody(std::size_t start, std::size_t end, std::size_t level,
                         const ArrayHeader& header) {
        if (header.columns) {
            return parseTabularArray(start, end, level, header);
        }
        return parseListArray(start, end, level, header);
    }

    // The header's count comes from the input, so it only bounds the reservation.
    std::size_t reservation(const ArrayHeader& header, std::size_t start, std::size_t end) const {
        return std::min(header.count, end - start);
    }

    Value parseTabularArray(std::size_t start, std::size_t end, std::size_t level,
                            const ArrayHeader& header) {
        const std::vector<std::string>& columns = *header.columns;
        std::size_t nameBytes = 0;
        for (const std::string& column : columns) {
            nameBytes += column.size();
        }
        Value::Array rows;
        rows.reserve(reservation(header, start, end));
        for (std::size_t i = start; i < end; ++i) {
            const LineView& line = views_[i];
            if (line.blank()) {
                // A trailing blank line closes the block; one with rows after it would silently
                // lose those rows.
                if (hasContent(i + 1, end)) {
                    raise(Error::InvalidTabularRow,
                          "blank line inside a tabular block, line " + std::to_string(i + 1));
                }
                break;
            }
            if (line.indent != level) {
                raise(Error::UnexpectedIndent, "line " + std::to_string(i + 1));
            }
            std::vector<std::string> cells = splitDelimited(line.content, header.delimiter);
            if (cells.size() != columns.size()) {
                raise(Error::InvalidTabularRow, "line " + std::to_string(i + 1));
            }
            if (nameBytes > columnNameBudget_) {
                raise(Error::Overflow, "column names of tabular array \"" + header.key +
                                           "\" copied beyond " +
                                           std::to_string(kColumnNameCopiesPerInputByte) +
                                           " bytes per input byte, line " + std::to_string(i + 1));
            }
            columnNameBudget_ -= nameBytes;
            Value::Object row;
            row.reserve(columns.size());
            for (std::size_t k = 0; k < columns.size(); ++k) {
                // The cell was unquoted by the split; unquoting it again would strip quotes that
                // belong to the value.
                row.push_back(Field{columns[k], typeScalar(std::move(cells[k]))});
            }
            rows.push_back(Value::object(std::move(row)));
        }
        if (rows.size() != header.count) {
            raise(Error::ArrayLengthMismatch, "tabular array \"" + header.key + "\"");
        }
        return Value::array(std::move(rows));
    }

    Value parseListArray(std::size_t start, std::size_t end, std::size_t level,
                         const ArrayHeader& header) {
        Value::Array items;
        items.reserve(reservation(header, start, end));
        std::size_t i = start;
        while (i < end) {
            const LineView& line = views_[i];
            if (line.blank()) {
                if (hasContent(i + 1, end)) {
                    raise(Error::ExpectedListItem,
                          "blank line inside a list block, line " + std::to_string(i + 1));
                }
                break;
            }
            if (line.indent != level) {
                raise(Error::UnexpectedIndent, "line " + std::to_string(i + 1));
            }
            if (line.content.front() != '-') {
                raise(Error::ExpectedListItem, "line " + std::to_string(i + 1));
            }
            if (line.content.size() == 1) {
                const std::size_t objectEnd = findBlockEnd(i + 1, end, level + 1);
                items.push_back(Value::object(parseObjectFields(i + 1, objectEnd, level + 1)));
                i = objectEnd;
                continue;
            }
            if (line.content[1] != ' ') {
                raise(Error::InvalidListItem, "line " + std::to_string(i + 1));
            }
            items.push_back(parseScalar(line.content.substr(2)));
            ++i;
        }
        if (items.size() != header.count) {
            raise(Error::ArrayLengthMismatch, "list array \"" + header.key + "\"");
        }
        return Value::array(std::move(items));
    }

    std::vector<LineView> views_;
    // For every line index (and the end), the index of the first non-blank line from there on,
    // or the number of lines when there is none.
    std::vector<std::size_t> nextContent_;
    // What is left of the bytes that column names may still be copied into rows.
    std::size_t columnNameBudget_;
};

} // namespace

Value parseScalar(std::string_view text) {
    return typeScalar(parseToken(text));
}

Value decodeAlloc(std::string_view text) {
    return Decoder(text).decode();
}

} // namespace toon::decoder
