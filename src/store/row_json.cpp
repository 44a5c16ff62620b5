/*
 * Turns SQLite result rows into JSON objects, guided by a list of column descriptions. The row
 * loop steps the statement and writes each row as an object, whose members are written in list
 * order, each value chosen by the column's kind. The functions for a single row or its fields do
 * not step, so the caller must already stand on a row. Output goes straight to the writer, so an
 * exception leaves the part already written there.
 */
#include "store/row_json.hpp"

#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

#include <limits>
#include <string>

namespace row_json {
namespace {

void writeValue(json_writer::Writer& w, const facet_sqlite::Statement& stmt,
                const ColumnField& field, std::string_view log_scope) {
    const int col = field.column;
    switch (field.kind) {
    case Kind::text:
        w.string(stmt.columnTextView(col));
        return;
    case Kind::optional_text:
        w.optionalString(stmt.columnOptionalTextView(col));
        return;
    case Kind::integer:
        w.integer(stmt.columnInt64(col));
        return;
    case Kind::optional_integer:
        w.optionalInteger(stmt.columnOptionalInt64(col));
        return;
    case Kind::row_id32: {
        const std::int64_t value = stmt.columnInt64(col);
        // 0 and 4294967295 pass; -1 and 4294967296 raise instead of being cut to 32 bits.
        if (value < 0 ||
            value > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
            raise(Error::InvalidRowId, "row id " + std::to_string(value) + " outside 32 bits");
        }
        w.integer(value);
        return;
    }
    case Kind::real:
        w.floating(stmt.columnDouble(col));
        return;
    case Kind::optional_real:
        w.optionalFloating(stmt.columnOptionalDouble(col));
        return;
    case Kind::real32:
        // Going through float drops digits beyond single precision: a stored 0.1 becomes about
        // 0.100000001490116.
        w.floating(static_cast<double>(static_cast<float>(stmt.columnDouble(col))));
        return;
    case Kind::flag:
        w.boolean(stmt.columnInt64(col) != 0);
        return;
    case Kind::stored_json:
        json_reader::writeStoredJson(w, stmt.columnTextView(col), {}, log_scope);
        return;
    case Kind::prefixed_text: {
        // Here field.text is the prefix: "doc:" with a column value of "7" gives "doc:7".
        std::string text(field.text);
        text += stmt.columnTextView(col);
        w.string(text);
        return;
    }
    case Kind::constant:
        // The column is not read, so field.column has no effect for this kind.
        w.string(field.text);
        return;
    case Kind::custom:
        if (field.write == nullptr) {
            raise(Error::InvalidArguments, "a custom column without its writer");
        }
        field.write(w, stmt, col);
        return;
    }
    // Every case above returns, so only a kind without a case gets here.
    raise(Error::InvalidArguments, "unknown column kind");
}

} // namespace

// Writes no braces, so a caller can add members of its own to the same object.
void writeFields(json_writer::Writer& writer, const facet_sqlite::Statement& stmt,
                 std::span<const ColumnField> fields, std::string_view log_scope) {
    for (const ColumnField& field : fields) {
        writer.key(field.member);
        writeValue(writer, stmt, field, log_scope);
    }
}

void writeRow(json_writer::Writer& writer, const facet_sqlite::Statement& stmt,
              std::span<const ColumnField> fields, std::string_view log_scope) {
    writer.beginObject();
    writeFields(writer, stmt, fields, log_scope);
    writer.endObject();
}

// Consumes the statement to its end and returns the number of objects, 0 for an empty result. It
// opens no array; that is left to the caller.
std::uint64_t writeRows(json_writer::Writer& writer, facet_sqlite::Statement& stmt,
                        std::span<const ColumnField> fields, std::string_view log_scope) {
    std::uint64_t rows = 0;
    while (stmt.step()) {
        writeRow(writer, stmt, fields, log_scope);
        ++rows;
    }
    return rows;
}

} // namespace row_json
