#include "base/json_writer.hpp"

#include "base/errors.hpp"
#include "base/growth_watch.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace json_writer {

namespace {

// The longest an integer is written: "-9223372036854775808", "18446744073709551615".
constexpr std::size_t kIntegerBytes = 20;
// The longest a float is written positionally, with room to spare: a sign and "0." before 323
// zeros and the digits of the smallest values, or the 309 digits of the largest.
constexpr std::size_t kFloatBytes = 340;

// Bytes that cannot stand unescaped inside a JSON string.
constexpr std::array<bool, 256> kNeedsEscape = [] {
    std::array<bool, 256> table{};
    for (int b = 0; b < 0x20; ++b) {
        table[b] = true;
    }
    table['"'] = true;
    table['\\'] = true;
    return table;
}();

void appendEscape(std::string& out, unsigned char byte, ShortEscapes escapes) {
    switch (byte) {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\b':
        if (escapes == ShortEscapes::Standard) {
            out += "\\b";
            return;
        }
        break;
    case '\f':
        if (escapes == ShortEscapes::Standard) {
            out += "\\f";
            return;
        }
        break;
    default:
        break;
    }
    constexpr std::string_view kHex = "0123456789abcdef";
    const char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0F]};
    out.append(escape, sizeof escape);
}

template <typename T> void appendDecimal(std::string& out, T value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Texts are looked at eight bytes at a time where they hold nothing to escape or to check, which
// is most of most texts.
constexpr std::uint64_t kEveryByte = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

std::uint64_t eightBytes(const char* at) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// Whether any of the eight bytes is below 0x20, a quotation mark or a backslash: a byte below a
// value shows as a borrow into its high bit, a byte equal to one as a zero after the XOR.
bool anyNeedsEscape(std::uint64_t word) {
    const std::uint64_t quote = word ^ (kEveryByte * '"');
    const std::uint64_t backslash = word ^ (kEveryByte * '\\');
    const std::uint64_t below_space = (word - kEveryByte * 0x20) & ~word;
    const std::uint64_t is_quote = (quote - kEveryByte) & ~quote;
    const std::uint64_t is_backslash = (backslash - kEveryByte) & ~backslash;
    return ((below_space | is_quote | is_backslash) & kHighBits) != 0;
}

} // namespace

bool isWellFormedUtf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    while (p < end) {
        if (end - p >= 8 && (eightBytes(reinterpret_cast<const char*>(p)) & kHighBits) == 0) {
            p += 8;
            continue;
        }
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        // The second byte's range carries the rules that a plain continuation check misses:
        // overlongs (E0, F0), surrogates (ED) and values beyond U+10FFFF (F4).
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) {
                low = 0xA0;
            } else if (lead == 0xED) {
                high = 0x9F;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) {
                low = 0x90;
            } else if (lead == 0xF4) {
                high = 0x8F;
            }
        } else {
            // 0x80..0xC1 (stray continuation or overlong two-byte lead) and 0xF5..0xFF.
            return false;
        }
        if (static_cast<std::size_t>(end - p) < length) {
            return false;
        }
        if (p[1] < low || p[1] > high) {
            return false;
        }
        for (std::size_t i = 2; i < length; ++i) {
            if (!isContinuation(p[i])) {
                return false;
            }
        }
        p += length;
    }
    return true;
}

namespace {

// The inside of a JSON string, after room for `bytes` as they stand and one byte more has been
// made: an escape, which takes up to six bytes for one, makes room for itself, the rest and that
// one byte (the closing quotation mark of a string), so that the buffer only grows where its
// watch was asked.
void appendEscapedWithinRoom(std::string& out, std::string_view bytes, ShortEscapes escapes) {
    const char* const text = bytes.data();
    const std::size_t size = bytes.size();
    // Most texts hold nothing to escape: found so in steps of eight bytes, and copied whole.
    std::size_t i = 0;
    while (size - i >= 8 && !anyNeedsEscape(eightBytes(text + i))) {
        i += 8;
    }
    while (i < size && !kNeedsEscape[static_cast<unsigned char>(text[i])]) {
        ++i;
    }
    if (i == size) {
        out.append(text, size);
        return;
    }
    std::size_t run_start = 0;
    while (i < size) {
        if (size - i >= 8 && !anyNeedsEscape(eightBytes(text + i))) {
            i += 8;
            continue;
        }
        // Eight bytes (or the last few) one at a time, as many as the step above would take.
        for (const std::size_t stop = std::min(size, i + 8); i < stop; ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            if (!kNeedsEscape[byte]) {
                continue;
            }
            out.append(text + run_start, i - run_start);
            growth_watch::reserveFor(out, 6 + (size - i - 1) + 1);
            appendEscape(out, byte, escapes);
            run_start = i + 1;
        }
    }
    out.append(text + run_start, size - run_start);
}

// A JSON string, quotation marks included, after room for it unescaped has been made.
void appendQuotedWithinRoom(std::string& out, std::string_view bytes) {
    out.push_back('"');
    appendEscapedWithinRoom(out, bytes, ShortEscapes::Standard);
    out.push_back('"');
}

} // namespace

void appendEscapedContent(std::string& out, std::string_view bytes, ShortEscapes escapes) {
    growth_watch::reserveFor(out, bytes.size() + 1);
    appendEscapedWithinRoom(out, bytes, escapes);
}

void appendEscapedString(std::string& out, std::string_view bytes) {
    growth_watch::reserveFor(out, bytes.size() + 2);
    appendQuotedWithinRoom(out, bytes);
}

void appendCompactText(std::string& out, std::string_view bytes, ShortEscapes escapes) {
    if (isWellFormedUtf8(bytes)) {
        growth_watch::reserveFor(out, bytes.size() + 2);
        out.push_back('"');
        appendEscapedWithinRoom(out, bytes, escapes);
        out.push_back('"');
        return;
    }
    // Up to three digits and a comma a byte.
    growth_watch::reserveFor(out, 4 * bytes.size() + 2);
    out.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        appendDecimal(out, static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
    }
    out.push_back(']');
}

std::size_t compactTextBytes(std::string_view bytes) noexcept {
    if (isWellFormedUtf8(bytes)) {
        std::size_t size = bytes.size() + 2;
        for (const char c : bytes) {
            switch (static_cast<unsigned char>(c)) {
            case '"':
            case '\\':
            case '\t':
            case '\n':
            case '\r':
            case '\b':
            case '\f':
                size += 1;
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    size += 5; // \u00xx
                }
            }
        }
        return size;
    }
    // "[" and "]", a comma between two values (a malformed text is never empty), one to three
    // digits a byte.
    std::size_t size = 2 * bytes.size() + 1;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        size += (byte >= 10 ? 1 : 0) + (byte >= 100 ? 1 : 0);
    }
    return size;
}

namespace {

// Lays out what std::to_chars gives in scientific form, [-]d[.ddd]e(+|-)xx[x], positionally. The
// scientific form carries the shortest round-trip digits with one digit before the point, which is
// the easiest shape to take apart.
void appendScientificAsPositional(std::string& out, const char* p, const char* const end) {
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[20];
    int count = 0;
    for (; p < end && *p != 'e'; ++p) {
        if (*p != '.') {
            digits[count++] = *p;
        }
    }
    ++p; // the 'e'
    if (*p == '+') {
        ++p; // from_chars takes a minus sign but not a plus sign
    }
    int exponent = 0;
    std::from_chars(p, end, exponent);
    // Number of digits before the decimal point in positional form.
    const int point = exponent + 1;
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits, static_cast<std::size_t>(count));
    } else if (point < count) {
        out.append(digits, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits + point, static_cast<std::size_t>(count - point));
    } else {
        out.append(digits, static_cast<std::size_t>(count));
        out.append(static_cast<std::size_t>(point - count), '0');
    }
}

} // namespace

void appendPositionalFloat(std::string& out, double value) {
    if (!std::isfinite(value)) {
        raise(Error::InvalidArguments, "a positional float must be finite");
    }
    char buffer[32];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    appendScientificAsPositional(out, buffer, result.ptr);
}

void appendPositionalFloat32(std::string& out, float value) {
    if (!std::isfinite(value)) {
        raise(Error::InvalidArguments, "a positional float must be finite");
    }
    // The float overload picks the shortest digits that read back as the same 32-bit value, which
    // a widening to double would lose (0.2f would come out as 0.20000000298023224).
    char buffer[32];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    appendScientificAsPositional(out, buffer, result.ptr);
}

Writer::Writer(std::string& out, Mode mode) : out_(out), mode_(mode) {}

void Writer::newLineAndIndent() {
    out_.push_back('\n');
    out_.append(2 * open_.size(), ' ');
}

void Writer::separate() {
    switch (state_) {
    case State::Start:
        break;
    case State::First:
        if (mode_ == Mode::Indented) {
            newLineAndIndent();
        }
        break;
    case State::Next:
        out_.push_back(',');
        if (mode_ == Mode::Indented) {
            newLineAndIndent();
        }
        break;
    case State::AfterKey:
        out_.push_back(':');
        if (mode_ == Mode::Indented) {
            out_.push_back(' ');
        }
        break;
    }
}

void Writer::beforeValue(std::size_t bytes) {
    if (open_.empty()) {
        if (state_ != State::Start) {
            raise(Error::InvalidArguments, "JSON writer: a second top-level value");
        }
    } else if (open_.back() == '{' && state_ != State::AfterKey) {
        raise(Error::InvalidArguments, "JSON writer: an object member needs a key first");
    }
    room(bytes);
    separate();
}

void Writer::open(char kind) {
    beforeValue(1);
    out_.push_back(kind);
    open_.push_back(kind);
    state_ = State::First;
}

void Writer::close(char kind) {
    if (open_.empty() || open_.back() != kind) {
        raise(Error::InvalidArguments, "JSON writer: close without a matching open");
    }
    if (state_ == State::AfterKey) {
        raise(Error::InvalidArguments, "JSON writer: a member key without a value");
    }
    room(1);
    open_.pop_back();
    if (state_ == State::Next && mode_ == Mode::Indented) {
        newLineAndIndent();
    }
    out_.push_back(kind == '{' ? '}' : ']');
    state_ = State::Next;
}

void Writer::beginObject() {
    open('{');
}
void Writer::endObject() {
    close('{');
}
void Writer::beginArray() {
    open('[');
}
void Writer::endArray() {
    close('[');
}

void Writer::key(std::string_view name) {
    if (open_.empty() || open_.back() != '{') {
        raise(Error::InvalidArguments, "JSON writer: a key outside an object");
    }
    if (state_ == State::AfterKey) {
        raise(Error::InvalidArguments, "JSON writer: two keys in a row");
    }
    room(name.size() + 2);
    separate();
    appendQuotedWithinRoom(out_, name);
    state_ = State::AfterKey;
}

void Writer::string(std::string_view bytes) {
    if (!isWellFormedUtf8(bytes)) {
        beginArray();
        for (const char c : bytes) {
            unsignedInteger(static_cast<unsigned char>(c));
        }
        endArray();
        return;
    }
    beforeValue(bytes.size() + 2);
    appendQuotedWithinRoom(out_, bytes);
    state_ = State::Next;
}

void Writer::signedInteger(std::int64_t value) {
    beforeValue(kIntegerBytes);
    appendDecimal(out_, value);
    state_ = State::Next;
}

void Writer::unsignedInteger(std::uint64_t value) {
    beforeValue(kIntegerBytes);
    appendDecimal(out_, value);
    state_ = State::Next;
}

void Writer::floating(double value) {
    beforeValue(kFloatBytes);
    if (std::isnan(value)) {
        out_ += std::signbit(value) ? "\"-nan\"" : "\"nan\"";
    } else if (std::isinf(value)) {
        out_ += value < 0 ? "\"-inf\"" : "\"inf\"";
    } else {
        appendPositionalFloat(out_, value);
    }
    state_ = State::Next;
}

void Writer::floating32(float value) {
    beforeValue(kFloatBytes);
    if (std::isnan(value)) {
        out_ += std::signbit(value) ? "\"-nan\"" : "\"nan\"";
    } else if (std::isinf(value)) {
        out_ += value < 0 ? "\"-inf\"" : "\"inf\"";
    } else {
        appendPositionalFloat32(out_, value);
    }
    state_ = State::Next;
}

void Writer::boolean(bool value) {
    beforeValue(5);
    out_ += value ? "true" : "false";
    state_ = State::Next;
}

void Writer::null() {
    beforeValue(4);
    out_ += "null";
    state_ = State::Next;
}

void Writer::optionalString(std::optional<std::string_view> bytes) {
    if (bytes) {
        string(*bytes);
    } else {
        null();
    }
}

void Writer::optionalFloating(std::optional<double> value) {
    if (value) {
        floating(*value);
    } else {
        null();
    }
}

void Writer::raw(std::string_view json) {
    if (json.empty()) {
        raise(Error::InvalidArguments, "JSON writer: empty raw value");
    }
    beforeValue(json.size());
    out_.append(json);
    state_ = State::Next;
}

std::string& Writer::rawInPlace() {
    beforeValue(0);
    state_ = State::Next;
    return out_;
}

bool Writer::complete() const noexcept {
    return open_.empty() && state_ == State::Next;
}

} // namespace json_writer
