// Rows to JSON objects. Each kind of row a reply lists has one table of (member, column, kind),
// kept beside the statement whose columns it names, and every such row is written by the one
// writer here, so the value forms below are decided once: a module never reads positional
// columns into a reply by hand.
//
// Text that is not well-formed UTF-8 is written as the array of its byte values (the JSON
// writer's rule). Pure functions of the statement's current row; one thread at a time, as the
// statement.
#pragma once

#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace json_writer {
class Writer;
}

namespace row_json {

enum class Kind : std::uint8_t {
    // The column's text; NULL is the empty string.
    text,
    // The column's text; NULL is null.
    optional_text,
    // A signed 64-bit integer; NULL is 0.
    integer,
    // NULL is null.
    optional_integer,
    // A row id the system keeps in 32 bits: InvalidRowId for a value outside 0..4294967295.
    row_id32,
    // A double in shortest positional notation (1.0 is written 1); NULL is 0.
    real,
    // NULL is null.
    optional_real,
    // A double held in single precision, written widened: 0.9 reads 0.8999999761581421, as
    // everywhere else such a float is shown as a double.
    real32,
    // true for a non-zero integer, false otherwise (NULL included).
    flag,
    // A stored JSON text as a value (`json_reader::writeStoredJson`): blank (NULL included) is
    // {}, a text that is not JSON is {} with one warning.
    stored_json,
    // The field's `text` followed by the column's text, as one string.
    prefixed_text,
    // The field's `text` as a string; no column is read.
    constant,
    // Whatever the field's `write` writes for the column.
    custom,
};

// Writes one value for `column` of the statement's current row.
using ValueWriter = void (*)(json_writer::Writer& writer, const facet_sqlite::Statement& stmt,
                             int column);

struct ColumnField {
    std::string_view member;
    int column = 0;
    Kind kind = Kind::text;
    // The prefix of `prefixed_text`, the value of `constant`.
    std::string_view text = {};
    // The writer of `custom`.
    ValueWriter write = nullptr;
};

// The members of the current row, in the table's order, into an object the caller has opened.
// `log_scope` is the scope of the warning about a stored JSON text that is not JSON. Raises
// InvalidRowId (`row_id32`) and InvalidArguments for a `custom` field without a writer.
void writeFields(json_writer::Writer& writer, const facet_sqlite::Statement& stmt,
                 std::span<const ColumnField> fields, std::string_view log_scope = {});

// The current row as one object.
void writeRow(json_writer::Writer& writer, const facet_sqlite::Statement& stmt,
              std::span<const ColumnField> fields, std::string_view log_scope = {});

// Every remaining row of the statement, one object each, into an array the caller has opened;
// the number of rows. A failed step raises (StepFailed): it never ends the list early.
std::uint64_t writeRows(json_writer::Writer& writer, facet_sqlite::Statement& stmt,
                        std::span<const ColumnField> fields, std::string_view log_scope = {});

} // namespace row_json
