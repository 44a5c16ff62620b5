// The one strict JSON reader: parses a complete JSON text into a dynamic value tree, and reads
// records out of objects member by member.
//
// Numbers are kept as the text they were written with until a record field types them, so no
// precision is lost before the caller decides between an integer and a float. Objects keep their
// members in document order. A repeated member name is refused unless the caller allows it. Text
// fields also accept an array of byte values (0-255), the form the JSON writer uses for text that
// is not valid UTF-8. Every failure raises `Failure` with the reader's error names. Thread-safe:
// no state is shared between calls.
#pragma once

#include "base/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json_writer {
class Writer;
}

namespace json_reader {

enum class Kind : std::uint8_t { null_value, boolean, number, string, array, object };

struct Value {
    Kind kind = Kind::null_value;
    bool boolean = false;
    // number: the lexeme as written; string: the decoded bytes.
    std::string text;
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;

    // Defined out of line: a member list of pairs holding the still incomplete Value cannot be
    // instantiated inside the class by every compiler, and the destructor takes a deep tree apart
    // level by level instead of recursing once per level.
    Value() = default;
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    bool isNull() const { return kind == Kind::null_value; }
    // The first member named `key`, or null when there is none (or this is not an object).
    const Value* find(std::string_view key) const;
};

// The byte a two-character escape "\<letter>" stands for; none for 'u', whose four hex digits
// follow, and for every letter JSON does not define.
constexpr std::optional<char> shortEscapeByte(char letter) noexcept {
    switch (letter) {
    case '"':
        return '"';
    case '\\':
        return '\\';
    case '/':
        return '/';
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    default:
        return std::nullopt;
    }
}

struct ParseOptions {
    // False: a repeated member name fails with DuplicateField.
    bool allow_duplicate_members = false;
    // Nesting deeper than this fails (arrays and objects count one level each).
    std::size_t max_depth = 512;
};

// Parses exactly one JSON text (white space around it allowed). Raises SyntaxError,
// UnexpectedToken, UnexpectedEndOfInput, InvalidNumber, DuplicateField and the like.
Value parse(std::string_view text, const ParseOptions& options = {});

// Whether `text` is one well-formed JSON text with no repeated member names.
bool isValid(std::string_view text);

// Reads one JSON text value by value, without building a tree: the caller walks the text in
// order and takes each value as the type it expects. The byte rules and error names are those of
// `parse`, checked as far as the caller has read; repeated member names are not looked for and
// nesting has no depth limit (one byte of the cursor's own stack per open level). Each typed
// read first skips white space and raises UnexpectedEndOfInput at the end of the text and
// UnexpectedToken when the next value is of another kind. The text must outlive the cursor.
class Cursor {
  public:
    explicit Cursor(std::string_view text);
    ~Cursor();
    Cursor(Cursor&&) noexcept;
    Cursor& operator=(Cursor&&) noexcept;
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    // The kind of the next value. A byte that starts no value reads as a number, whose reading
    // then raises SyntaxError.
    Kind peek();

    // Opens the object that is the next value. `nextMember` then moves to each member in turn:
    // true with the member's name decoded into `key` (and its colon taken), so that its value
    // is next; false once the object has closed.
    void enterObject();
    bool nextMember(std::string& key);

    // Opens the array that is the next value; `nextItem` is true while another item follows.
    void enterArray();
    bool nextItem();

    // The next value: a string decoded into `out` (replacing its content), a number's lexeme
    // (valid until the cursor moves on), a boolean, a null.
    void string(std::string& out);
    std::string_view number();
    bool boolean();
    void null();

    // Steps over the next value whole, checking it as `parse` would.
    void skip();

    // After the one top-level value: anything but white space raises SyntaxError.
    void finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes a parsed value back through `writer`: members in document order, numbers as the text
// they were written with, strings by the writer's rule.
void write(json_writer::Writer& writer, const Value& value);

// A stored JSON text written as one value, as it is stored: trimmed of spaces, tabs, CR and LF;
// blank is {}. Any JSON value passes, a bare number, string or null as much as an object, since
// the writers that check their texts store any JSON value (repeated member names are JSON too).
// A text that is not JSON is written as {} with a warning that names `subject` (the column it came
// from, when the caller knows it) and is reported to the diagnostics under `log_scope` (the
// backend's own; the tool and the libraries report without one), so one damaged row never makes a
// whole document unreadable.
void writeStoredJson(json_writer::Writer& writer, std::string_view text, std::string_view subject,
                     std::string_view log_scope = {});

// The failure `checkStoredJson` raises: the reader's own error name, in a type of its own so that
// a caller can tell a bad JSON text given inside a member or an option from a bad document
// around it (the backend answers the first as the client's mistake, 400).
class StoredJsonRefusal : public Failure {
  public:
    using Failure::Failure;
};

// The kinds of JSON value a `*_json` column takes: any, as writeStoredJson shows them, or only
// those that the column's own readers show (the others they answer as {}).
enum class StoredJsonKinds : std::uint8_t { any, object_or_array, object };

// The write-side counterpart of writeStoredJson: a text meant for a `*_json` column must be one
// JSON text (repeated member names refused as the strict reader refuses them), else
// StoredJsonRefusal with the reader's error (SyntaxError, UnexpectedEndOfInput, DuplicateField,
// Overflow); a value of a kind outside `kinds` is refused with UnexpectedToken, the reader's name
// for a value of the wrong kind. OutOfMemory passes through as it is.
void checkStoredJson(std::string_view text, StoredJsonKinds kinds = StoredJsonKinds::any);

// Typing a single value. Each raises UnexpectedToken for a value of the wrong JSON kind (null
// included), InvalidNumber for a number that is not an integer where one is asked for, and
// Overflow for an integer outside the asked range.
std::string asText(const Value& value); // a string, or an array of byte values 0-255
std::int64_t asInt64(const Value& value);
std::uint64_t asUint64(const Value& value);
double asDouble(const Value& value);
bool asBool(const Value& value);

// Sorting a number into "an integer, else a double", for values stored or compared as an
// integer when they are one. `writtenAsInteger`: the lexeme has neither fraction nor exponent.
// `integerOf`: the value of a number so written when it fits the signed 64-bit range ("-0" is
// 0); nullopt for any other number, and for every other kind of value. Neither raises.
bool writtenAsInteger(std::string_view lexeme) noexcept;
std::optional<std::int64_t> integerOf(std::string_view lexeme) noexcept;
std::optional<std::int64_t> integerOf(const Value& value) noexcept;

struct ObjectReaderOptions {
    // True: members the record never asks for are skipped instead of failing `finish`.
    bool ignore_unknown = false;
    // True: an integer member also accepts a string holding exactly one JSON integer ("2"), typed
    // by the same rules as the number itself; any other string fails with InvalidNumber.
    bool integers_from_strings = false;
    // True: an integer member also accepts a number written with a fraction or an exponent when
    // its value is whole ("12.0", "1.2e1", "1200e-2" read as 12); a value with a fractional part
    // still fails with InvalidNumber. With `integers_from_strings` the same holds inside strings.
    bool whole_numbers_as_integers = false;
};

// Reads one record out of an object. Required members that are absent fail with MissingField;
// optional members take nullopt when absent or null. `finish` fails with UnknownField when the
// object holds a member that was never asked for (unless unknown members are ignored).
class ObjectReader {
  public:
    // Raises UnexpectedToken when `object` is not an object.
    explicit ObjectReader(const Value& object, bool ignore_unknown = false);
    ObjectReader(const Value& object, ObjectReaderOptions options);

    bool has(std::string_view key) const;
    const Value& value(std::string_view key);
    const Value* optionalValue(std::string_view key);

    std::string text(std::string_view key);
    std::int64_t int64(std::string_view key);
    std::uint64_t uint64(std::string_view key);
    double number(std::string_view key);
    bool boolean(std::string_view key);

    std::optional<std::string> optionalText(std::string_view key);
    std::optional<std::int64_t> optionalInt64(std::string_view key);
    std::optional<std::uint64_t> optionalUint64(std::string_view key);
    std::optional<double> optionalNumber(std::string_view key);
    std::optional<bool> optionalBoolean(std::string_view key);

    void finish() const;

  private:
    // The integer member's value, a string turned into its number and a whole number written
    // with a fraction or exponent into its plain integer form, as far as the options allow.
    Value integerValue(const Value& found) const;

    const Value& object_;
    bool ignore_unknown_;
    bool integers_from_strings_ = false;
    bool whole_numbers_as_integers_ = false;
    std::vector<bool> seen_;
};

} // namespace json_reader
