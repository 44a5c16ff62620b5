// The one row writer: every kind of column value as replies show it, members in the table's
// order whatever the columns' order, and the failures a row can raise.
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "store/facet_sqlite.hpp"
#include "store/row_json.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace row_json_test {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;
using row_json::ColumnField;
using row_json::Kind;
using test_support::errorOf;

// The one value `field` writes for the first row of `select`.
std::string valueOf(const Database& db, const std::string& select, const ColumnField& field) {
    // The statement has to be stepped before writing, because writeRow takes the values of the
    // current row and does not advance.
    Statement stmt(db, select);
    EXPECT_TRUE(stmt.step()) << select;
    std::string out;
    json_writer::Writer w(out);
    const std::array<ColumnField, 1> fields{field};
    row_json::writeRow(w, stmt, fields);
    return out;
}

// Stands in for a caller's own column writer. Doubling the text shows that the function ran and
// was given the right statement and column.
void writeTwice(json_writer::Writer& w, const Statement& stmt, int column) {
    w.string(stmt.columnText(column) + stmt.columnText(column));
}

// Each case selects one literal and compares the whole object written for it. The pairs with NULL
// show the difference between the kinds: text, integer, real and flag fall back to an empty or
// zero value, and the optional kinds write null.
TEST(RowJson, EachKindWritesItsValueForm) {
    const Database db = Database::openInMemory();
    // The field holds the member name, the column index and the kind, then the prefix or constant
    // where the kind uses one, and last the function for a custom column.
    const struct {
        const char* value;
        ColumnField field;
        const char* member_value;
    } cases[] = {
        {"'abc'", {"m", 0, Kind::text}, R"("abc")"},
        {"NULL", {"m", 0, Kind::text}, R"("")"},
        // Not UTF-8: the bytes, as the JSON writer keeps them.
        {"CAST(x'ff41' AS TEXT)", {"m", 0, Kind::text}, "[255,65]"},
        {"'abc'", {"m", 0, Kind::optional_text}, R"("abc")"},
        {"NULL", {"m", 0, Kind::optional_text}, "null"},
        {"-9223372036854775808", {"m", 0, Kind::integer}, "-9223372036854775808"},
        {"NULL", {"m", 0, Kind::integer}, "0"},
        {"7", {"m", 0, Kind::optional_integer}, "7"},
        {"NULL", {"m", 0, Kind::optional_integer}, "null"},
        {"0", {"m", 0, Kind::row_id32}, "0"},
        {"4294967295", {"m", 0, Kind::row_id32}, "4294967295"},
        {"1.0", {"m", 0, Kind::real}, "1"},
        {"0.1", {"m", 0, Kind::real}, "0.1"},
        {"1e23", {"m", 0, Kind::real}, "100000000000000000000000"},
        {"NULL", {"m", 0, Kind::real}, "0"},
        {"0.25", {"m", 0, Kind::optional_real}, "0.25"},
        {"NULL", {"m", 0, Kind::optional_real}, "null"},
        {"0.9", {"m", 0, Kind::real32}, "0.8999999761581421"},
        {"0.5", {"m", 0, Kind::real32}, "0.5"},
        {"2", {"m", 0, Kind::flag}, "true"},
        {"0", {"m", 0, Kind::flag}, "false"},
        {"NULL", {"m", 0, Kind::flag}, "false"},
        {"' {\"a\":[1,2]}\n'", {"m", 0, Kind::stored_json}, R"({"a":[1,2]})"},
        {"'[1]'", {"m", 0, Kind::stored_json}, "[1]"},
        {"'{\"a\":1,\"a\":2}'", {"m", 0, Kind::stored_json}, R"({"a":1,"a":2})"},
        {"' '", {"m", 0, Kind::stored_json}, "{}"},
        {"NULL", {"m", 0, Kind::stored_json}, "{}"},
        {"'abc'", {"m", 0, Kind::prefixed_text, "entity_type:"}, R"("entity_type:abc")"},
        {"NULL", {"m", 0, Kind::prefixed_text, "p:"}, R"("p:")"},
        {"'ignored'", {"m", 0, Kind::constant, "seed_entity"}, R"("seed_entity")"},
        {"'ab'", {"m", 0, Kind::custom, {}, writeTwice}, R"("abab")"},
    };
    for (const auto& c : cases) {
        // 0.9 as real32 shows the detour through a 32-bit float: the nearest float is written with
        // the digits of a double, 0.8999999761581421. 0.5 has an exact float and stays as it is.
        EXPECT_EQ(valueOf(db, std::string("SELECT ") + c.value, c.field),
                  std::string(R"({"m":)") + c.member_value + "}")
            << c.value;
    }
}

TEST(RowJson, StoredTextThatIsNoJsonIsAnEmptyObjectWithOneWarning) {
    const Database db = Database::openInMemory();
    // Three ways to be invalid: no JSON at all, an object that is never closed, and two complete
    // objects in a row. The last would pass a check that stops after the first value.
    for (const char* stored : {"'not json'", "'{\"a\":1'", "'{\"a\":1}{\"b\":2}'"}) {
        // A new capture for each text, so the comparison below also proves that one bad value
        // gives one warning and no more.
        test_support::StderrCapture capture;
        Statement stmt(db, std::string("SELECT ") + stored);
        ASSERT_TRUE(stmt.step());
        std::string out;
        json_writer::Writer w(out);
        const std::array<ColumnField, 1> fields{{{"metadata", 0, Kind::stored_json}}};
        // The last argument names the place for the warning and comes back in its parentheses.
        row_json::writeRow(w, stmt, fields, "scope");
        EXPECT_EQ(out, R"({"metadata":{}})") << stored;
        EXPECT_EQ(capture.take(),
                  "warning(scope): stored JSON text is not valid JSON; answered as {}\n")
            << stored;
    }
}

TEST(RowJson, RowsFollowTheTableNotTheColumns) {
    const Database db = Database::openInMemory();
    Statement stmt(db, "SELECT column1, column2, column3 FROM (VALUES (1, 'a', NULL), "
                       "(2, 'b', 'x'))");
    // The fields name columns 1, 0, 0 and 2, and the output follows this table from top to bottom.
    // The constant also carries a column index, but its value comes from the table, not from the
    // row.
    static constexpr std::array<ColumnField, 4> kFields{{
        {"type", 1, Kind::text},
        {"kind", 0, Kind::constant, "k"},
        {"id", 0, Kind::integer},
        {"label", 2, Kind::optional_text},
    }};
    std::string out;
    json_writer::Writer w(out);
    w.beginArray();
    // writeRows steps the statement to its end and returns the number of rows. The array around
    // the rows belongs to the caller, which opens and closes it.
    EXPECT_EQ(row_json::writeRows(w, stmt, kFields), 2U);
    w.endArray();
    EXPECT_EQ(out, R"([{"type":"a","kind":"k","id":1,"label":null},)"
                   R"({"type":"b","kind":"k","id":2,"label":"x"}])");
}

TEST(RowJson, FailuresOfARow) {
    const Database db = Database::openInMemory();
    // Runs the whole path from preparing the statement to writing the rows, and gives the error it
    // ended in, or nothing when it succeeded.
    const auto write = [&](const char* select, const ColumnField& field) {
        return errorOf([&] {
            Statement stmt(db, select);
            std::string out;
            json_writer::Writer w(out);
            w.beginArray();
            const std::array<ColumnField, 1> fields{field};
            row_json::writeRows(w, stmt, fields);
        });
    };
    // 4294967296 is one more than a 32-bit row id can hold, and -1 is one less than the lowest. A
    // custom field without a function is refused as an argument error. The last case must succeed,
    // so that the helper is seen to report no error as well.
    const struct {
        const char* select;
        ColumnField field;
        std::optional<Error> error;
    } cases[] = {
        {"SELECT 4294967296", {"id", 0, Kind::row_id32}, Error::InvalidRowId},
        {"SELECT -1", {"id", 0, Kind::row_id32}, Error::InvalidRowId},
        {"SELECT 1", {"v", 0, Kind::custom}, Error::InvalidArguments},
        // A step that fails is a failure, never the end of the rows.
        {"SELECT abs(-9223372036854775807 - 1)", {"v", 0, Kind::integer}, Error::StepFailed},
        {"SELECT 1", {"v", 0, Kind::integer}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write(c.select, c.field), c.error) << c.select;
    }
}

} // namespace
} // namespace row_json_test
