// The one place where JSON text is produced. Every reply, result line, diagnostic and bundle file
// goes through `Writer`, so the rules for strings, integers and floats live only here:
//
// - Text that is well-formed UTF-8 becomes a JSON string; only the quotation mark, the backslash
//   and bytes below 0x20 are escaped ("\b \t \n \f \r" short forms, other control bytes as
//   "\u00xx" in lower-case hex). Non-ASCII bytes, "/" and 0x7F are copied unchanged. Text that is
//   not well-formed UTF-8 becomes an array of its byte values, so no byte is ever lost or
//   replaced.
// - Integers cover the whole signed and unsigned 64-bit ranges as bare digits.
// - Finite floats are written with the shortest digits that read back to the same double, laid
//   out positionally (never with an exponent). NaN and the infinities, which JSON cannot hold as
//   numbers, become the strings "nan"/"-nan" and "inf"/"-inf".
//
// The writer appends to a caller-owned std::string; it keeps no state between documents apart
// from what one `Writer` object holds. Not thread-safe: one Writer, one thread at a time.
// Memory exhaustion while the buffer grows surfaces as std::bad_alloc with a leading part of the
// document left in the buffer. The buffer grows only through growth_watch.hpp, room for each
// value made before the value is written, so the thread's watch is asked before the memory is
// taken; an error the watch raises ends the document the same way.
#pragma once

#include "base/growth_watch.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace json_writer {

enum class Mode {
    // No whitespace at all: {"a":1,"b":[true,null]}
    Compact,
    // Each member or element on its own line, two spaces per nesting level, one blank after the
    // colon; empty containers stay "{}" and "[]"; no line feed after the final bracket.
    Indented,
};

// Writes one JSON value (normally an object) into `out`, tracking commas, colons and indentation
// itself so the result is always well-formed structure.
//
// Misuse is a programming error and raises `InvalidArguments` (see errors.hpp) before anything is
// appended: a value where a member key is expected, a key outside an object or twice in a row, a
// close that does not match the open container (or closes an object whose last key has no value),
// and a second value after the top-level value is complete.
class Writer {
  public:
    // `out` must remain live while this Writer is in use; text is appended after whatever it
    // already holds.
    explicit Writer(std::string& out, Mode mode = Mode::Compact);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();

    // A member key. Always written as a JSON string, escaped like any text but never turned into a
    // byte array: keys are the system's own ASCII names.
    void key(std::string_view name);

    // A text value: a JSON string when `bytes` is well-formed UTF-8 (the empty text included),
    // otherwise an array of its byte values laid out like any other array.
    void string(std::string_view bytes);

    // Any integer type over its whole range, as bare decimal digits.
    template <std::integral T>
    requires(!std::same_as<T, bool>) void integer(T value) {
        if constexpr (std::is_signed_v<T>) {
            signedInteger(static_cast<std::int64_t>(value));
        } else {
            unsignedInteger(static_cast<std::uint64_t>(value));
        }
    }

    // A finite value as positional shortest round-trip digits; NaN and infinities as strings.
    void floating(double value);
    // A 32-bit value as the shortest digits that read back as the same 32-bit value (0.2f is
    // written 0.2), laid out like `floating`; for settings that are 32-bit floats by nature.
    void floating32(float value);

    void boolean(bool value);
    void null();

    // A value that may be absent (a nullable column, an optional field): null when there is none,
    // else what `string`, `floating` or `integer` writes for it.
    void optionalString(std::optional<std::string_view> bytes);
    void optionalFloating(std::optional<double> value);
    template <std::integral T>
    requires(!std::same_as<T, bool>) void optionalInteger(const std::optional<T>& value) {
        if (value) {
            integer(*value);
        } else {
            null();
        }
    }

    // Inserts an already-serialised JSON value verbatim in value position (stored JSON columns).
    // The text is not checked beyond being non-empty; the caller vouches that it is exactly one
    // JSON value. In the indented mode it is not re-indented.
    void raw(std::string_view json);
    // The same for a value too long to be built apart first: writes what goes before a value in
    // this place and hands over the buffer, to which the caller appends exactly one JSON value,
    // growing it through growth_watch.hpp.
    std::string& rawInPlace();

    // True once one top-level value has been written and every container is closed again.
    bool complete() const noexcept;

  private:
    enum class State : std::uint8_t { Start, First, Next, AfterKey };

    void signedInteger(std::int64_t value);
    void unsignedInteger(std::uint64_t value);
    // Checks that a value may stand here, makes room for the separator and indentation it needs
    // and `bytes` more, and writes the separator.
    void beforeValue(std::size_t bytes);
    void separate();
    // The most a separator with its indentation takes here: "," or ":", and in the indented form
    // a blank or a line feed and the indentation.
    std::size_t separatorBytes() const noexcept {
        return mode_ == Mode::Compact ? 1 : 2 + 2 * open_.size();
    }
    // Room for a separator and `bytes` more.
    void room(std::size_t bytes) { growth_watch::reserveFor(out_, separatorBytes() + bytes); }
    void newLineAndIndent();
    void open(char kind);
    void close(char kind);

    std::string& out_;
    Mode mode_;
    State state_ = State::Start;
    // One '{' or '[' per open container, innermost last.
    std::vector<char> open_;
};

// True when `bytes` is well-formed UTF-8: no overlong forms, no encoded surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF and no sequence cut short by the end. Empty text is
// well-formed.
bool isWellFormedUtf8(std::string_view bytes) noexcept;

// The short escapes a string may use. Texts that other tools assemble by hand and compare byte
// for byte need the narrower set.
enum class ShortEscapes {
    // \b \t \n \f \r
    Standard,
    // \t \n \r only; backspace and form feed are written as \u0008 and \u000c.
    TabNewlineReturn,
};

// The functions below grow `out` as the writer does, through growth_watch.hpp.

// Appends `bytes` as a JSON string, quotation marks included, escaping only what JSON requires.
// Does not check UTF-8: bytes of a malformed sequence are copied unchanged.
void appendEscapedString(std::string& out, std::string_view bytes);

// A text value in compact form by the writer's rule, for JSON that is assembled by hand: a JSON
// string (escaped with the given short escapes) when `bytes` is well-formed UTF-8, else the
// array of its byte values ("[255,104]"), so that the document stays JSON and loses no byte.
void appendCompactText(std::string& out, std::string_view bytes, ShortEscapes escapes);

// How many bytes `Writer::string` (compact, standard short escapes) writes for `bytes`, without
// the separator before it: for reserving room before a long text is written.
std::size_t compactTextBytes(std::string_view bytes) noexcept;

// The inside of a JSON string, without the quotation marks, with the given short escapes. Bytes
// from 0x20 up (0x7F and non-ASCII included) are copied unchanged, without a UTF-8 check.
void appendEscapedContent(std::string& out, std::string_view bytes, ShortEscapes escapes);

// Appends a finite double as the shortest digits that read back to the same value, laid out
// positionally: 1.0 -> "1", 1e21 -> "1" and 21 zeros, 1e-7 -> "0.0000001", -0.0 -> "-0". Raises
// `InvalidArguments` for NaN or an infinity, which have no positional form.
void appendPositionalFloat(std::string& out, double value);

// The same for a 32-bit value, with the shortest digits that read back as that 32-bit value.
void appendPositionalFloat32(std::string& out, float value);

} // namespace json_writer
