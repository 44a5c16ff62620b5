#include "toon/encoder.hpp"

#include "base/errors.hpp"
#include "base/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace toon::encoder {

using value::Tag;
using value::Value;

namespace {

// Floats are laid out in a fixed area of this size; anything longer is refused rather than
// switched to exponent notation, which the readers of these reports do not expect.
constexpr std::size_t kFloatTextLimit = 128;

bool isStructuralByte(unsigned char byte) noexcept {
    switch (byte) {
    case ' ':
    case '"':
    case ':':
    case '[':
    case '\\':
    case ']':
    case '{':
    case '}':
        return true;
    default:
        return byte < 0x20;
    }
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
    const char sep = writer::separator(delimiter);
    for (const char c : text) {
        if (isStructuralByte(static_cast<unsigned char>(c))) {
            return true;
        }
        if (delimiter_sensitive && c == sep) {
            return true;
        }
    }
    return false;
}

std::string encodeAlloc(const Value& value) {
    Encoder encoder(EncodeOptions{});
    encoder.writeNode(std::nullopt, value);
    return encoder.finish();
}

Encoder::Encoder(EncodeOptions options) : writer_(options.indent_width), options_(options) {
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
    if (needsQuoting(text, options_.delimiter, true, is_key)) {
        writeQuoted(text);
        return;
    }
    writer_.writeAll(text);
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
    if (!needsQuoting(text, options_.delimiter, delimiter_sensitive, false)) {
        writer_.writeAll(text);
        return;
    }
    writeQuoted(text);
}

void Encoder::writeQuoted(std::string_view text) {
    writer_.writeByte('"');
    std::size_t run = 0; // start of the bytes not yet written
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view escape;
        switch (text[i]) {
        case '\t':
            escape = "\\t";
            break;
        case '\n':
            escape = "\\n";
            break;
        case '\r':
            escape = "\\r";
            break;
        case '"':
            escape = "\\\"";
            break;
        case '\\':
            escape = "\\\\";
            break;
        default:
            continue;
        }
        writer_.writeAll(text.substr(run, i - run));
        writer_.writeAll(escape);
        run = i + 1;
    }
    writer_.writeAll(text.substr(run));
    writer_.writeByte('"');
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
    json_writer::appendPositionalFloat(writer_.buffer, number);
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
