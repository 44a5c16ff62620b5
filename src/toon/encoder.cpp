#include "toon/encoder.hpp"

#include "base/errors.hpp"
#include "base/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace toon::encoder {

using value::Tag;
using value::Value;

namespace {

// Floats are laid out in a fixed area of this size; anything longer is refused rather than
// switched to exponent notation, which the readers of these reports do not expect.
constexpr std::size_t kFloatTextLimit = 128;
// The longest positional text of a double, with room to spare: a sign and "0." before 323 zeros
// and the digits of the smallest values.
constexpr std::size_t kFloatTextRoom = 340;

constexpr std::size_t kFirstReserve = 4096;

// What each byte asks of a string it appears in: quotes (the structural bytes: space, the
// quote, colon, brackets, braces, backslash and every control byte) and, for five of them, a
// backslash escape inside the quotes. Every escaped byte is also structural, so the bytes before
// the first structural one of a string never need an escape.
constexpr std::uint8_t kQuote = 1;
constexpr std::uint8_t kEscape = 2;

constexpr std::array<std::uint8_t, 256> kByteClass = [] {
    std::array<std::uint8_t, 256> table{};
    for (std::size_t byte = 0; byte < 0x20; ++byte) {
        table[byte] = kQuote;
    }
    for (const char byte : {' ', '"', ':', '[', '\\', ']', '{', '}'}) {
        table[static_cast<unsigned char>(byte)] = kQuote;
    }
    for (const char byte : {'\t', '\n', '\r', '"', '\\'}) {
        table[static_cast<unsigned char>(byte)] = kQuote | kEscape;
    }
    return table;
}();

// The letter after the backslash for the five escaped bytes; the quote and the backslash stand
// for themselves.
constexpr std::array<char, 256> kEscapeLetter = [] {
    std::array<char, 256> table{};
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

// The bytes that force quotes: the structural ones, and with them the delimiter where it
// separates cells (the tab is structural already). One table for each, so that the scan looks at
// one table entry a byte.
using QuotingBytes = std::array<bool, 256>;

constexpr QuotingBytes quotingBytes(char also) {
    QuotingBytes table{};
    for (std::size_t byte = 0; byte < 256; ++byte) {
        table[byte] = (kByteClass[byte] & kQuote) != 0;
    }
    table[static_cast<unsigned char>(also)] = true;
    return table;
}

constexpr QuotingBytes kStructural = quotingBytes('"');
constexpr QuotingBytes kStructuralOrComma = quotingBytes(',');
constexpr QuotingBytes kStructuralOrPipe = quotingBytes('|');

// The position of the first byte that forces quotes (a structural byte, or the delimiter where
// it separates cells), or the text's size when there is none.
std::size_t firstQuotingByte(std::string_view text, char sep, bool delimiter_sensitive) noexcept {
    const QuotingBytes& quoting = !delimiter_sensitive ? kStructural
                                  : sep == ','         ? kStructuralOrComma
                                  : sep == '|'         ? kStructuralOrPipe
                                                       : kStructural;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n && !quoting[bytes[i]]) {
        ++i;
    }
    return i;
}

} // namespace

bool needsQuoting(std::string_view text, writer::Delimiter delimiter, bool delimiter_sensitive,
                  bool is_key) noexcept {
    if (text.empty()) {
        return true;
    }
    if (is_key && text == "-") {
        return true;
    }
    return firstQuotingByte(text, writer::separator(delimiter), delimiter_sensitive) < text.size();
}

std::string encodeAlloc(const Value& value) {
    Encoder encoder(EncodeOptions{});
    // Enough for a typical reply in one allocation. Sizing larger documents up front by a walk
    // over the tree was tried: the walk cost what the buffer's doubling saved.
    encoder.reserve(kFirstReserve);
    encoder.writeNode(std::nullopt, value);
    return encoder.finish();
}

Encoder::Encoder(EncodeOptions options)
    : writer_(options.indent_width), options_(options), sep_(writer::separator(options.delimiter)) {
    if (options.key_folding) {
        raise(Error::UnsupportedKeyFolding);
    }
}

void Encoder::writeNode(std::optional<std::string_view> key, const Value& value) {
    switch (value.tag()) {
    case Tag::object:
        writeObject(key, value.asObject());
        return;
    case Tag::array:
        writeArray(key, value.asArray());
        return;
    default:
        writeScalarField(key, value);
        return;
    }
}

void Encoder::writeObject(std::optional<std::string_view> key, const Value::Object& fields) {
    if (key) {
        writeKey(*key);
        writer_.writeByte(':');
        if (fields.empty()) {
            return;
        }
        writer_.newline();
        writer_.pushIndent();
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            writer_.newline();
        }
        writeNode(fields[i].key, fields[i].value);
    }
    if (key) {
        writer_.popIndent();
    }
}

void Encoder::writeArray(std::optional<std::string_view> key, const Value::Array& items) {
    if (const Value::Object* columns = tabular::headerFields(items)) {
        writeArrayHeader(key, items.size(), columns);
        writer_.newline();
        writer_.pushIndent();
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) {
                writer_.newline();
            }
            writeTabularRow(items[i].asObject());
        }
        writer_.popIndent();
        return;
    }
    writeArrayHeader(key, items.size(), nullptr);
    if (items.empty()) {
        return;
    }
    writer_.newline();
    writer_.pushIndent();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            writer_.newline();
        }
        writeListItem(items[i]);
    }
    writer_.popIndent();
}

void Encoder::writeScalarField(std::optional<std::string_view> key, const Value& value) {
    if (key) {
        writeKey(*key);
        writer_.writeAll(": ");
    }
    writeScalarInline(value, false);
}

void Encoder::writeKey(std::string_view key) {
    writeToken(key, true);
}

void Encoder::writeToken(std::string_view text, bool is_key) {
    writeText(text, true, is_key);
}

void Encoder::writeArrayHeader(std::optional<std::string_view> key, std::size_t count,
                               const Value::Object* fields) {
    if (key) {
        writeKey(*key);
    }
    writer_.writeByte('[');
    writeUnsigned(count);
    writer_.writeAll(writer::headerSuffix(options_.delimiter));
    writer_.writeByte(']');
    if (fields != nullptr) {
        writer_.writeByte('{');
        const char sep = writer::separator(options_.delimiter);
        for (std::size_t i = 0; i < fields->size(); ++i) {
            if (i > 0) {
                writer_.writeByte(sep);
            }
            writeKey((*fields)[i].key);
        }
        writer_.writeByte('}');
    }
    writer_.writeByte(':');
}

void Encoder::writeTabularRow(const Value::Object& fields) {
    const char sep = writer::separator(options_.delimiter);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            writer_.writeByte(sep);
        }
        writeScalarInline(fields[i].value, true);
    }
}

void Encoder::writeListItem(const Value& item) {
    if (item.isScalar()) {
        writer_.writeAll("- ");
        writeScalarInline(item, false);
        return;
    }
    writer_.writeByte('-');
    writer_.newline();
    writer_.pushIndent();
    writeNode(std::nullopt, item);
    writer_.popIndent();
}

void Encoder::writeScalarInline(const Value& value, bool delimiter_sensitive) {
    switch (value.tag()) {
    case Tag::null:
        writer_.writeAll("null");
        return;
    case Tag::bool_:
        writer_.writeAll(value.asBool() ? "true" : "false");
        return;
    case Tag::integer: {
        char digits[64];
        const auto result = std::to_chars(digits, digits + sizeof digits, value.asInteger());
        writer_.writeAll(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
        return;
    }
    case Tag::float_:
        writeFloat(value.asFloat());
        return;
    case Tag::string:
        writeString(value.asString(), delimiter_sensitive);
        return;
    case Tag::array:
    case Tag::object:
        break;
    }
    raise(Error::ExpectedScalarValue);
}

void Encoder::writeString(std::string_view text, bool delimiter_sensitive) {
    writeText(text, delimiter_sensitive, false);
}

void Encoder::writeText(std::string_view text, bool delimiter_sensitive, bool is_key) {
    // One pass over the text: the scan for a byte that forces quotes stops at the first one, and
    // the escaping loop takes over from there.
    const std::size_t first = firstQuotingByte(text, sep_, delimiter_sensitive);
    if (first == text.size() && !text.empty() && !(is_key && text == "-")) {
        writer_.writeAll(text);
        return;
    }
    writer_.writeIndentIfNeeded();
    // Room for the worst case (every remaining byte escaped), trimmed to what was written.
    std::string& out = writer_.buffer;
    const std::size_t at = out.size();
    const std::size_t most = first + 2 * (text.size() - first) + 2;
    writer_.makeRoom(most);
    out.resize(at + most);
    char* p = out.data() + at;
    *p++ = '"';
    std::memcpy(p, text.data(), first);
    p += first;
    for (std::size_t i = first; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((kByteClass[byte] & kEscape) != 0) {
            *p++ = '\\';
            *p++ = kEscapeLetter[byte];
        } else {
            *p++ = text[i];
        }
    }
    *p++ = '"';
    out.resize(static_cast<std::size_t>(p - out.data()));
    writer_.wrote(out.size() - at);
}

void Encoder::writeUnsigned(std::size_t number) {
    char digits[32];
    const auto result = std::to_chars(digits, digits + sizeof digits, number);
    writer_.writeAll(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

void Encoder::writeFloat(double number) {
    // Negative zero has no distinct positional text, and NaN and the infinities have none at
    // all; writing them as something else would change the value silently.
    if (std::isnan(number) || std::isinf(number) || (number == 0.0 && std::signbit(number))) {
        raise(Error::UnsupportedFloatValue);
    }
    writer_.writeIndentIfNeeded();
    // Formatted straight into the output; on overflow the whole encoding fails anyway, so the
    // partial text never escapes.
    const std::size_t start = writer_.buffer.size();
    // Room for the longest positional text, which may pass the limit before it is refused.
    writer_.makeRoom(kFloatTextRoom);
    json_writer::appendPositionalFloat(writer_.buffer, number);
    writer_.wrote(writer_.buffer.size() - start);
    if (writer_.buffer.size() - start > kFloatTextLimit) {
        raise(Error::NoSpaceLeft, "TOON float text longer than 128 characters");
    }
}

} // namespace toon::encoder

namespace toon::tabular {

const value::Value::Object* headerFields(const value::Value::Array& items) noexcept {
    if (items.empty() || items.front().tag() != value::Tag::object) {
        return nullptr;
    }
    const value::Value::Object& first = items.front().asObject();
    if (first.empty()) {
        return nullptr;
    }
    for (const value::Value& item : items) {
        if (item.tag() != value::Tag::object) {
            return nullptr;
        }
        const value::Value::Object& fields = item.asObject();
        if (fields.size() != first.size()) {
            return nullptr;
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != first[i].key || !fields[i].value.isScalar()) {
                return nullptr;
            }
        }
    }
    return &first;
}

} // namespace toon::tabular
