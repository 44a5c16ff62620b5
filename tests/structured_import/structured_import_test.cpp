// The structured-import inputs: the CSV dialect byte for byte, the JSON and TOON table shapes,
// the dispatch by file name, the mapping contract, the hand-built JSON escaper and the profile
// document.
#include "structured_import/structured_import.hpp"

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace structured_import_test {
namespace {

using structured_import::CsvTable;
using structured_import::Row;
using test_support::errorOf;
using test_support::TempDir;
using test_support::writeFile;

using Headers = std::vector<std::string>;
using Rows = std::vector<Row>;

// What a reader gives: headers and rows of one table, or the error it raised.
struct Expected {
    Headers headers;
    // Row width is not tied to the header width: CSV rows keep the cells they came with, while
    // JSON and TOON rows are expected already cut or padded.
    Rows rows;
};

// The input is a std::string rather than a C string so that a case can hold a zero byte. The
// raw-bytes case depends on this and passes an explicit length of 4.
struct CsvCase {
    const char* name;
    std::string bytes;
    std::optional<Expected> table; // nullopt: EmptyCsv
};

// In the "mixed" case, " a " is trimmed to "a", and the blank before the opening quote of "b " is
// dropped while the one inside stays. The last line has no line end, but its trailing comma still
// yields an empty second cell, so the row is {"q r", ""}.
const std::vector<CsvCase> kCsvCases = {
    {"lf", "a,b\n1,2\n", Expected{{"a", "b"}, {{"1", "2"}}}},
    {"crlf", "a,b\r\n1,2\r\n", Expected{{"a", "b"}, {{"1", "2"}}}},
    {"no final line end", "a,b\n1,2", Expected{{"a", "b"}, {{"1", "2"}}}},
    {"empty lines anywhere", "\n\r\na,b\n\n\r\n1,2\n\n", Expected{{"a", "b"}, {{"1", "2"}}}},
    {"unquoted cells trimmed", " a ,\tb \n", Expected{{"a", "b"}, {}}},
    {"quoted header keeps its blanks", "\" a \",b\n", Expected{{" a ", "b"}, {}}},
    {"doubled quote", "q\n\"x\"\"y\"\n", Expected{{"q"}, {{"x\"y"}}}},
    {"quote inside an unquoted cell", "q\nab\"c\"d\n", Expected{{"q"}, {{"ab\"c\"d"}}}},
    {"text after the closing quote is kept untrimmed", "q\n\"ab\" c \n",
     Expected{{"q"}, {{"ab c "}}}},
    {"quote after a closing quote is ordinary", "q\n\"a\" \"b\"\n", Expected{{"q"}, {{"a \"b\""}}}},
    {"blanks before an opening quote are dropped", "q\n \t\"a\"\n", Expected{{"q"}, {{"a"}}}},
    {"a quote after blanks and text is ordinary", "q\n  x \"a\"\n", Expected{{"q"}, {{"x \"a\""}}}},
    {"a quote opens again in the next cell", "q,r\nx\",\"y\"\n",
     Expected{{"q", "r"}, {{"x\"", "y"}}}},
    {"line feed, carriage return and comma inside quotes", "q,r\n\"a\r\n,b\",c\n",
     Expected{{"q", "r"}, {{"a\r\n,b", "c"}}}},
    {"unclosed quote runs to the end", "q\n\"ab,\nc\nd", Expected{{"q"}, {{"ab,\nc\nd"}}}},
    {"quote as the very last byte", "q\n\"ab\"", Expected{{"q"}, {{"ab"}}}},
    {"rows keep their width", "x,y\n1\n1,2,3\n", Expected{{"x", "y"}, {{"1"}, {"1", "2", "3"}}}},
    {"trailing comma and two commas", "a,\n,,\n", Expected{{"a", ""}, {{"", "", ""}}}},
    {"line of blanks is a row of one empty cell", "a\n \t\n", Expected{{"a"}, {{""}}}},
    {"line of blanks as the header", " \n1\n", Expected{{""}, {{"1"}}}},
    {"quoted empty and quoted blank", "a,b\n\"\",\" \"\n", Expected{{"a", "b"}, {{"", " "}}}},
    {"header only", "a,b\n", Expected{{"a", "b"}, {}}},
    {"lone carriage return dropped inside a line", "a\rb\n", Expected{{"ab"}, {}}},
    {"byte-order mark stays in the first name", "\xEF\xBB\xBFid,x\n",
     Expected{{"\xEF\xBB\xBFid", "x"}, {}}},
    {"byte-order mark before a quote keeps the quotes", "\xEF\xBB\xBF\"id\",x\n",
     Expected{{"\xEF\xBB\xBF\"id\"", "x"}, {}}},
    {"raw bytes pass through", std::string("\xFF\0z\n", 4),
     Expected{{std::string("\xFF\0z", 3)}, {}}},
    {"mixed", " a , \"b \"\r\n1,\"\"\r\n\"x\"\"y\",  \n\"q\" r,",
     Expected{{"a", "b "}, {{"1", ""}, {"x\"y", ""}, {"q r", ""}}}},
    {"empty input", "", std::nullopt},
    {"only line ends", "\r\n\r\n\n", std::nullopt},
};

// Both checks are non-fatal, so a wrong header does not hide wrong rows. The context string tells
// which reader or table gave the mismatch.
void expectTable(const CsvTable& table, const Expected& expected, const std::string& context) {
    EXPECT_EQ(table.headers, expected.headers) << context;
    EXPECT_EQ(table.rows, expected.rows) << context;
}

// Every input goes through two entries, parseCsv on the bytes in memory and readTabularBundle on a
// file with the same bytes. The two must agree on the table or on EmptyCsv, so reading from disk
// may not change a byte.
TEST(CsvReader, DialectCases) {
    TempDir dir;
    for (const CsvCase& c : kCsvCases) {
        SCOPED_TRACE(c.name);
        // The path is the same for each case, so writeFile has to replace the previous content.
        // The stem "case" is what the CSV branch must report as the table name below.
        const std::string path = dir.file("case.csv");
        writeFile(path, c.bytes);
        if (!c.table) {
            EXPECT_EQ(errorOf([&] { structured_import::parseCsv(c.bytes); }), Error::EmptyCsv);
            EXPECT_EQ(errorOf([&] { structured_import::readTabularBundle(path); }),
                      Error::EmptyCsv);
            // Needed because the code below dereferences c.table, which holds nothing in an
            // EmptyCsv case.
            continue;
        }
        expectTable(structured_import::parseCsv(c.bytes), *c.table, "parseCsv");
        const structured_import::TabularBundle bundle = structured_import::readTabularBundle(path);
        // Fatal on purpose: tables[0] is read next and would be out of range if the bundle were
        // empty.
        ASSERT_EQ(bundle.tables.size(), 1U);
        EXPECT_EQ(bundle.tables[0].name, "case");
        expectTable(bundle.tables[0].table, *c.table, "readTabularBundle");
    }
}

// Drives the two steps of the parser by hand: appendCsvCell turns the buffer into a cell and
// empties it, then finishCsvRow turns the collected cells into the header or a row. The last
// argument of appendCsvCell says whether the cell was quoted, and that alone decides about
// trimming.
TEST(CsvReader, CellStepsKeepQuotedBlanksAndReuseTheBuffer) {
    Row fields;
    std::string buf = " \tx y\t ";
    // Puts the text in a large allocation. If appendCsvCell moved the buffer into the cell instead
    // of copying out of it, the capacity would normally fall back to the small inline size and the
    // last capacity check would fail.
    buf.reserve(64);
    const std::size_t capacity = buf.capacity();
    structured_import::appendCsvCell(fields, buf, false);
    buf = " q ";
    structured_import::appendCsvCell(fields, buf, true);
    EXPECT_EQ(fields, (Row{"x y", " q "}));
    EXPECT_TRUE(buf.empty());
    EXPECT_GE(buf.capacity(), capacity);

    std::vector<std::string> headers;
    Rows rows;
    // In and out flag: while it is true the finished row becomes the headers, and finishCsvRow
    // clears it. The caller must keep the same variable across calls, or a later row would replace
    // the headers.
    bool first_row = true;
    structured_import::finishCsvRow(headers, rows, fields, first_row);
    EXPECT_FALSE(first_row);
    EXPECT_EQ(headers, (Headers{"x y", " q "}));
    EXPECT_TRUE(fields.empty());
    // The cell list is reused for the next row, which works only because finishCsvRow left it
    // empty. One cell under two headers stays one cell, without padding.
    fields = {"1"};
    structured_import::finishCsvRow(headers, rows, fields, first_row);
    EXPECT_EQ(rows, (Rows{{"1"}}));
    EXPECT_EQ(headers, (Headers{"x y", " q "}));
}

TEST(CsvTableLookups, ColumnIndexAndCell) {
    // The header repeats "x" and ends with a name made only of the three mark bytes. Row 0 has a
    // single cell, and row 1 has an empty one under "y", which sets up the difference between an
    // absent cell and an empty one.
    const CsvTable table = structured_import::parseCsv("x,y,x,\xEF\xBB\xBF\n1\n1,,3\n");
    // With a repeated name the first column wins, so the "x" at index 2 cannot be reached by name.
    // Matching is exact: neither case nor blanks are folded.
    EXPECT_EQ(table.columnIndex("x"), 0U);
    EXPECT_EQ(table.columnIndex("y"), 1U);
    EXPECT_EQ(table.columnIndex("X"), std::nullopt);
    EXPECT_EQ(table.columnIndex(" x"), std::nullopt);
    EXPECT_EQ(table.columnIndex(""), std::nullopt); // the mark is part of the last name
    EXPECT_EQ(table.cell(0, "x"), "1");
    EXPECT_EQ(table.cell(0, "y"), std::nullopt); // the row is too short
    EXPECT_EQ(table.cell(1, "y"), "");           // empty, not absent
    EXPECT_EQ(table.cell(1, "z"), std::nullopt);

    // A leading byte-order mark is not stripped, so a lookup of "id" finds nothing and the caller
    // has to pass the name with the mark.
    const CsvTable marked = structured_import::parseCsv("\xEF\xBB\xBFid\n7\n");
    EXPECT_EQ(marked.columnIndex("id"), std::nullopt);
    EXPECT_EQ(marked.cell(0, "\xEF\xBB\xBFid"), "7");
}

// ---------------------------------------------------------------------------------------------
// Table files

struct NamedExpected {
    std::string name;
    Expected table;
};

struct FileCase {
    const char* name;
    // The name matters as much as the bytes: its suffix selects the reader, and for CSV its stem
    // becomes the table name.
    std::string file;
    std::string bytes;
    std::vector<NamedExpected> tables; // empty: `error` is expected
    // A case that lists no tables and forgets its error would expect Unexpected, so it fails
    // unless the reader really raises that.
    Error error = Error::Unexpected;
};

// Runs each case through readTabularBundle, which returns all tables of a file, and readTableFile,
// which returns one. On failure both must raise the same error; on success the single table must
// equal the first of the bundle.
void runFileCases(const std::vector<FileCase>& cases) {
    TempDir dir;
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.file);
        writeFile(path, c.bytes);
        if (c.tables.empty()) {
            EXPECT_EQ(errorOf([&] { structured_import::readTabularBundle(path); }), c.error);
            EXPECT_EQ(errorOf([&] { structured_import::readTableFile(path); }), c.error);
            continue;
        }
        const structured_import::TabularBundle bundle = structured_import::readTabularBundle(path);
        // Guards the indexing in the loop. A fatal failure here leaves this helper, so the
        // remaining cases of the list are not run.
        ASSERT_EQ(bundle.tables.size(), c.tables.size());
        for (std::size_t i = 0; i < c.tables.size(); ++i) {
            EXPECT_EQ(bundle.tables[i].name, c.tables[i].name);
            expectTable(bundle.tables[i].table, c.tables[i].table, c.tables[i].name);
        }
        // front() is valid because cases without tables have already gone to the next iteration.
        expectTable(structured_import::readTableFile(path), c.tables.front().table,
                    "readTableFile");
    }
}

// The first element decides whether an array counts as a table: ["x"] is passed over, but
// [{"k":1},2] is taken as a table and then refused for its second row. An empty top-level array is
// EmptyCsv, whereas an empty object is InvalidJsonTable.
TEST(JsonTables, ShapesCellsAndErrors) {
    // Number cells are written from the value, not copied from the source: 2.50 gives "2.5", 1E2
    // gives "100", and 1e-7 is spelled out without an exponent. An integer one past the signed
    // 64-bit range is refused, not rounded. Only cells under a known header are converted, so an
    // array under an unknown key does no harm, while a repeated key is an error even in a member
    // that is no table.
    runFileCases({
        {"array of row objects: first object's keys decide",
         "t.json",
         R"([{"a":1,"b":"x"},{"a":2,"c":3}])",
         {{"default", {{"a", "b"}, {{"1", "x"}, {"2", ""}}}}}},
        {"tables object: rows cut and padded to the headers",
         "t.json",
         R"({"tables":{"t":{"headers":["a","b"],"rows":[["1"],["1","2","3"],[]]},"u":{"headers":[],"rows":[]}}})",
         {{"t", {{"a", "b"}, {{"1", ""}, {"1", "2"}, {"", ""}}}}, {"u", {{}, {}}}}},
        {"members: only arrays whose first element is an object",
         "t.json",
         R"({"s":["x"],"e":[],"n":1,"o":[{"k":1}],"p":[{"m":null}]})",
         {{"o", {{"k"}, {{"1"}}}}, {"p", {{"m"}, {{""}}}}}},
        {"tables member that is not an object is an ordinary member",
         "t.json",
         R"({"tables":[{"a":1}]})",
         {{"tables", {{"a"}, {{"1"}}}}}},
        {"scalar cells",
         "t.json",
         R"([{"i":9223372036854775807,"n":-9223372036854775808,"f":1.0,"g":2.50,"h":1E2,"s":-0.0,"t":1e-7,"u":5e-324,"x":null,"y":true,"z":false,"w":"a\"\u00e9\n"}])",
         {{"default",
           {{"i", "n", "f", "g", "h", "s", "t", "u", "x", "y", "z", "w"},
            {{"9223372036854775807", "-9223372036854775808", "1", "2.5", "100", "-0", "0.0000001",
              "0." + std::string(323, '0') + "5", "", "true", "false", "a\"\xC3\xA9\n"}}}}}},
        {"integer above the signed range",
         "t.json",
         R"([{"a":9223372036854775808}])",
         {},
         Error::UnsupportedJsonCell},
        {"integer below the signed range",
         "t.json",
         R"([{"a":-9223372036854775809}])",
         {},
         Error::UnsupportedJsonCell},
        {"number beyond the double range",
         "t.json",
         R"([{"a":1e400}])",
         {},
         Error::UnsupportedJsonCell},
        {"array cell", "t.json", R"([{"a":[1]}])", {}, Error::UnsupportedJsonCell},
        {"array under a key the table does not have",
         "t.json",
         R"([{"a":1},{"b":[1],"a":2}])",
         {{"default", {{"a"}, {{"1"}, {"2"}}}}}},
        {"object cell",
         "t.json",
         R"({"tables":{"t":{"headers":["a"],"rows":[[{}]]}}})",
         {},
         Error::UnsupportedJsonCell},
        {"empty array", "t.json", "[]", {}, Error::EmptyCsv},
        {"empty object", "t.json", "{}", {}, Error::InvalidJsonTable},
        {"string", "t.json", R"("x")", {}, Error::InvalidJsonTable},
        {"number", "t.json", "1", {}, Error::InvalidJsonTable},
        {"null", "t.json", "null", {}, Error::InvalidJsonTable},
        {"first row not an object", "t.json", "[1]", {}, Error::InvalidJsonTable},
        {"later row not an object", "t.json", R"([{"a":1},2])", {}, Error::InvalidJsonTable},
        {"later member row not an object",
         "t.json",
         R"({"m":[{"a":1},[]]})",
         {},
         Error::InvalidJsonTable},
        {"no member qualifies", "t.json", R"({"m":[1],"n":"x"})", {}, Error::InvalidJsonTable},
        {"tables without members", "t.json", R"({"tables":{}})", {}, Error::InvalidJsonTable},
        {"table not an object", "t.json", R"({"tables":{"t":[]}})", {}, Error::InvalidJsonTable},
        {"table without rows",
         "t.json",
         R"({"tables":{"t":{"headers":[]}}})",
         {},
         Error::InvalidJsonTable},
        {"headers not an array",
         "t.json",
         R"({"tables":{"t":{"headers":"a","rows":[]}}})",
         {},
         Error::InvalidJsonTable},
        {"header not a string",
         "t.json",
         R"({"tables":{"t":{"headers":[1],"rows":[]}}})",
         {},
         Error::InvalidJsonTable},
        {"row not an array",
         "t.json",
         R"({"tables":{"t":{"headers":["a"],"rows":[{}]}}})",
         {},
         Error::InvalidJsonTable},
        {"repeated key in a row", "t.json", R"([{"a":1,"a":2}])", {}, Error::DuplicateField},
        {"repeated key anywhere",
         "t.json",
         R"({"x":{"y":1,"y":2},"t":[{"a":1}]})",
         {},
         Error::DuplicateField},
        {"deeper than the reader's limit", "t.json", std::string(600, '['), {}, Error::Overflow},
        {"not JSON", "t.json", R"([{"a":1})", {}, Error::UnexpectedEndOfInput},
    });
}

// TOON differs from JSON on two points. A repeated key in an object is accepted, not refused, and
// an array of plain scalars is an error, not skipped; only empty arrays and non-array fields are
// passed over.
TEST(ToonTables, ShapesCellsAndErrors) {
    // Cells hold the decoded value, so 007 becomes "7", Infinity becomes "inf" and null becomes an
    // empty cell. In the repeated-key case the headers are a, b, a, and each column looks up the
    // first field of its name: the second object b 4, a 5, a 6 gives "5", "4", "5". The last case
    // declares two rows and supplies one, hence ArrayLengthMismatch.
    runFileCases({
        {"tabular array and a plain field",
         "t.toon",
         "title: x\norders[2]{id,name,price}:\n  007,Nan,1.50\n  2,\"bob\",-inf\n",
         {{"orders", {{"id", "name", "price"}, {{"7", "nan", "1.5"}, {"2", "bob", "-inf"}}}}}},
        {"several tables in document order, empty arrays skipped",
         "t.toon",
         "a[1]{k}:\n  Infinity\nnone[0]:\nb[1]{m,n}:\n  null,true\n",
         {{"a", {{"k"}, {{"inf"}}}}, {"b", {{"m", "n"}, {{"", "true"}}}}}},
        {"list of objects: a later object lacking a key gives an empty cell",
         "t.toon",
         "t[2]:\n  -\n    a: 1\n    b: x\n  -\n    a: 2\n    c: y\n",
         {{"t", {{"a", "b"}, {{"1", "x"}, {"2", ""}}}}}},
        {"a key repeated in the first object: both columns take the first field",
         "t.toon",
         "t[2]:\n  -\n    a: 1\n    b: 2\n    a: 3\n  -\n    b: 4\n    a: 5\n    a: 6\n",
         {{"t", {{"a", "b", "a"}, {{"1", "2", "1"}, {"5", "4", "5"}}}}}},
        {"only scalars in the array",
         "t.toon",
         "tags[2]:\n  - a\n  - b\n",
         {},
         Error::InvalidToonTable},
        {"later element not an object",
         "t.toon",
         "t[2]:\n  -\n    a: 1\n  - b\n",
         {},
         Error::InvalidToonTable},
        {"no array at all", "t.toon", "title: x\n", {}, Error::InvalidToonTable},
        {"empty document", "t.toon", "", {}, Error::InvalidToonTable},
        {"cell holding an array",
         "t.toon",
         "t[1]:\n  -\n    a[2]:\n      - 1\n      - 2\n",
         {},
         Error::UnsupportedToonCell},
        {"decoder error passes through",
         "t.toon",
         "t[2]{a}:\n  1\n",
         {},
         Error::ArrayLengthMismatch},
    });
}

// The suffix test is case-sensitive and anything not recognised falls to CSV, so a wrongly spelled
// suffix gives an odd table instead of an error.
TEST(TableFiles, SuffixChoosesTheReaderExactly) {
    // The same bytes give two results. As orders.json they are a table "default" with the cell
    // "1"; as orders.JSON they are one CSV line without commas, whose quotes are ordinary because
    // the cell does not begin with one, so the whole text becomes the only header.
    const std::string json = R"([{"id":1.0}])";
    runFileCases({
        {"json", "orders.json", json, {{"default", {{"id"}, {{"1"}}}}}},
        {"capital JSON is CSV", "orders.JSON", json, {{"orders", {{"[{\"id\":1.0}]"}, {}}}}},
        {"capital TOON is CSV", "x.TOON", "a,b\n", {{"x", {{"a", "b"}, {}}}}},
        {"no extension is CSV", "plain", "a\n1\n", {{"plain", {{"a"}, {{"1"}}}}}},
        {"last dot only", "data.backup.csv", "a\n", {{"data.backup", {{"a"}, {}}}}},
        {"dot file", ".csv", "a\n", {{"", {{"a"}, {}}}}},
    });
}

// Trailing slashes go first, then the directories, then everything from the last dot of what
// remains. Thus "x.csv/" gives "x", and the dot in "dir.d/plain" is not touched. For ".csv" the
// result is empty, unlike std::filesystem::path::stem, which would keep the whole name.
TEST(TableFiles, StripFileExtension) {
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"customers.csv", "customers"},
        {"dir/data.backup.csv", "data.backup"},
        {"dir.d/plain", "plain"},
        {"x.csv/", "x"},
        {"a/b//", "b"},
        {".csv", ""},
        {"noext", "noext"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(structured_import::stripFileExtension(c.path), c.name) << c.path;
    }
}

// Failures to open or read must reach the caller under their own codes and not be turned into
// EmptyCsv or InvalidMapping, so that a missing file can be told from a bad one.
TEST(TableFiles, FileLayerErrorsPassThrough) {
    TempDir dir;
    EXPECT_EQ(errorOf([&] { structured_import::readTableFile(dir.file("missing.csv")); }),
              Error::FileNotFound);
    EXPECT_EQ(errorOf([&] { structured_import::readTableFile(dir.path().string()); }),
              Error::IsDir);
    EXPECT_EQ(errorOf([&] { structured_import::readMappingContract(dir.file("m.json")); }),
              Error::FileNotFound);
}

// Sparse files: the size is there without the disk blocks.
void writeSparse(const std::string& path, std::size_t size) {
    // truncate works only on an existing file, so an empty one is created first. The extended part
    // reads back as zero bytes.
    writeFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

TEST(TableFiles, ReadLimits) {
    TempDir dir;
    // Each file is one byte over the limit of its kind. The content would not parse as JSON or
    // TOON, so StreamTooLong also shows that the size is judged before the text.
    const struct {
        const char* file;
        std::size_t size;
    } over[] = {{"t.csv", structured_import::kMaxTableFileBytes + 1},
                {"t.toon", structured_import::kMaxTableFileBytes + 1},
                {"t.json", structured_import::kMaxJsonFileBytes + 1}};
    for (const auto& c : over) {
        const std::string path = dir.file(c.file);
        writeSparse(path, c.size);
        EXPECT_EQ(errorOf([&] { structured_import::readTableFile(path); }), Error::StreamTooLong)
            << c.file;
    }
    // A CSV table may be larger than any JSON file.
    const std::string csv = dir.file("big.csv");
    // The zero bytes contain no comma, quote or line end, so the file is one header cell. Its
    // length must equal the file size, which shows that nothing was cut or trimmed.
    writeSparse(csv, structured_import::kMaxJsonFileBytes + 1);
    EXPECT_EQ(structured_import::readTableFile(csv).headers.front().size(),
              structured_import::kMaxJsonFileBytes + 1);
    // The mapping contract is held to the JSON limit, not to the larger one for tables.
    const std::string mapping = dir.file("m.json");
    writeSparse(mapping, structured_import::kMaxJsonFileBytes + 1);
    EXPECT_EQ(errorOf([&] { structured_import::readMappingContract(mapping); }),
              Error::StreamTooLong);
}

// JSON and TOON rows are padded to the header width, so a file of a few hundred kilobytes (many
// headers, many empty rows) would ask for more cells than the largest CSV file holds: refused
// before any row is built, over all the tables of the file.
TEST(TableFiles, PaddedCellsAreBounded) {
    const std::size_t side = 8193; // side * side is just past the limit
    // These two checks tie the test to the limit: it must lie from 8192 * 8192 = 67108864 up to,
    // but not including, 8193 * 8193 = 67125249. If the constant changes, they fail first and side
    // has to be chosen again.
    ASSERT_GT(side * side, structured_import::kMaxTableCells);
    ASSERT_LE((side - 1) * (side - 1), structured_import::kMaxTableCells);
    std::string names;
    std::string members;
    std::string toon_first;
    // Builds the same header names in three spellings: a JSON list of strings, the members of a
    // JSON object, and the fields of a TOON list item. The four blanks before each TOON field
    // place it inside the item opened by the "  -" line.
    for (std::size_t i = 0; i < side; ++i) {
        const std::string name = "h" + std::to_string(i);
        names += (i ? ",\"" : "\"") + name + "\"";
        members += (i ? ",\"" : "\"") + name + "\":1";
        toon_first += "    " + name + ": 1\n";
    }
    // Joins count copies with the separator between them only, so "[]" three times with a comma
    // gives [],[],[] without a trailing comma, which JSON would refuse.
    auto repeated = [](std::string_view item, std::size_t count, std::string_view separator) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            out += i ? separator : "";
            out += item;
        }
        return out;
    };
    // Two tables of half the limit each, plus one row: neither alone is too large.
    const std::string half_headers = names.substr(0, names.find(",\"h" + std::to_string(side - 1)));
    // This gives 4097 rows, so one table needs 8192 * 4097 = 33562624 cells and passes alone. Two
    // need 67125248, which is too many only if the count runs on from one table to the next.
    const std::string half_rows = repeated("[]", (side - 1) / 2 + 1, ",");
    // Each of the first three files asks for side rows of side cells. Where the first object
    // supplies the headers it is itself a row, so only side - 1 short ones follow; the TOON count
    // in brackets must match that total, or the decoder would raise ArrayLengthMismatch instead.
    const struct {
        const char* file;
        std::string bytes;
    } cases[] = {
        {"headers.json", R"({"tables":{"t":{"headers":[)" + names + R"(],"rows":[)" +
                             repeated("[]", side, ",") + "]}}}"},
        {"objects.json", "[{" + members + "}," + repeated("{}", side - 1, ",") + "]"},
        {"items.toon", "t[" + std::to_string(side) + "]:\n  -\n" + toon_first +
                           repeated("  -\n    h0: 1\n", side - 1, "")},
        {"two.json", R"({"tables":{"a":{"headers":[)" + half_headers + R"(],"rows":[)" + half_rows +
                         R"(]},"b":{"headers":[)" + half_headers + R"(],"rows":[)" + half_rows +
                         "]}}}"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.file(c.file);
        writeFile(path, c.bytes);
        EXPECT_EQ(errorOf([&] { structured_import::readTabularBundle(path); }),
                  Error::StreamTooLong)
            << c.file;
    }
    // Below the limit the padding stays.
    const std::string small = dir.file("small.json");
    writeFile(small, R"({"tables":{"t":{"headers":["a","b","c"],"rows":[[],["1"]]}}})");
    const structured_import::CsvTable table = structured_import::readTableFile(small);
    EXPECT_EQ(table.rows, (std::vector<structured_import::Row>{{"", "", ""}, {"1", "", ""}}));
}

// ---------------------------------------------------------------------------------------------
// Mapping contract

TEST(MappingContract, EdgesModeParsesExactlyThreeWords) {
    using structured_import::EdgesMode;
    EXPECT_EQ(EdgesMode::parse("provided"), EdgesMode::provided);
    EXPECT_EQ(EdgesMode::parse("derived"), EdgesMode::derived);
    EXPECT_EQ(EdgesMode::parse("merge"), EdgesMode::merge);
    // A different case, a trailing blank, the empty string and an unknown word all give nullopt.
    // The parser itself has no default; the fallback to merge shows only in the contract reader.
    for (const char* other : {"Derived", "MERGE", "merge ", "", "none"}) {
        EXPECT_EQ(EdgesMode::parse(other), std::nullopt) << other;
    }
    EXPECT_EQ(EdgesMode::name(EdgesMode::derived), "derived");
}

TEST(MappingContract, MembersDefaultsAndRefusals) {
    using structured_import::ContractRelation;
    using structured_import::EdgesMode;
    using structured_import::MappingContract;
    struct Case {
        const char* name;
        std::string json;
        std::optional<MappingContract> contract; // nullopt: `error`
        // Set for refused contracts as well, because readDataPlane does not depend on the contract
        // being valid.
        std::string data_plane;
        Error error = Error::Unexpected;
    };
    const ContractRelation r1{"orders", "customers", "placed_by", "customer_id"};
    // The relation expected after the malformed ones. It proves that skipping an entry neither
    // ends the list nor changes the order of the rest.
    const ContractRelation r3{"a", "b", "c", "d"};
    // A missing ontology_id takes the value of workspace_id, yet one of the wrong type is refused,
    // whereas source_tag, edges_mode and data_plane fall back when unusable. An empty workspace_id
    // is accepted. Of the five relations, the second lacks edge_label, the third is a number and
    // the fourth has a numeric label, so r1 and r3 remain; the extra member "x" does not
    // disqualify r1.
    const std::vector<Case> cases = {
        {"only a workspace", R"({"workspace_id":"w1"})",
         MappingContract{"w1", "w1", "structured_import", {}, EdgesMode::merge}, "import_ready"},
        {"every member",
         R"({"workspace_id":"w1","ontology_id":"o","source_tag":"t","edges_mode":"derived","data_plane":"ws","contract_relations":[{"source_type":"orders","target_type":"customers","edge_label":"placed_by","source_ref_column":"customer_id"}]})",
         MappingContract{"w1", "o", "t", {r1}, EdgesMode::derived}, "ws"},
        {"malformed relations skipped in order",
         R"({"workspace_id":"","edges_mode":"Derived","data_plane":"elsewhere","contract_relations":[{"source_type":"orders","target_type":"customers","edge_label":"placed_by","source_ref_column":"customer_id","x":1},{"source_type":"a","target_type":"b","source_ref_column":"d"},1,{"source_type":"a","target_type":"b","edge_label":5,"source_ref_column":"d"},{"source_type":"a","target_type":"b","edge_label":"c","source_ref_column":"d"}]})",
         MappingContract{"", "", "structured_import", {r1, r3}, EdgesMode::merge}, "elsewhere"},
        {"unusable optional members fall back",
         R"({"workspace_id":"w","source_tag":7,"edges_mode":2,"data_plane":3,"contract_relations":{}})",
         MappingContract{"w", "w", "structured_import", {}, EdgesMode::merge}, "import_ready"},
        {"no workspace", R"({"ontology_id":"o"})", std::nullopt, "import_ready",
         Error::InvalidMapping},
        {"workspace not a string", R"({"workspace_id":1})", std::nullopt, "import_ready",
         Error::InvalidMapping},
        {"ontology not a string", R"({"workspace_id":"w","ontology_id":1})", std::nullopt,
         "import_ready", Error::InvalidMapping},
        {"array at the top", R"([{"workspace_id":"w","data_plane":"ws"}])", std::nullopt,
         "import_ready", Error::InvalidMapping},
        {"string at the top", R"("ws")", std::nullopt, "import_ready", Error::InvalidMapping},
    };
    TempDir dir;
    const std::string path = dir.file("mapping.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.json);
        // Checked before the branch so that it also covers the refused contracts: with no
        // workspace_id, or with an array at the top, the data plane is still answered with its
        // default.
        EXPECT_EQ(structured_import::readDataPlane(path), c.data_plane);
        if (!c.contract) {
            EXPECT_EQ(errorOf([&] { structured_import::readMappingContract(path); }), c.error);
            continue;
        }
        const MappingContract got = structured_import::readMappingContract(path);
        // Compared member by member so that a failure names the one that differs.
        EXPECT_EQ(got.workspace_id, c.contract->workspace_id);
        EXPECT_EQ(got.ontology_id, c.contract->ontology_id);
        EXPECT_EQ(got.source_tag, c.contract->source_tag);
        EXPECT_EQ(got.contract_relations, c.contract->contract_relations);
        EXPECT_EQ(got.edges_mode, c.contract->edges_mode);
    }
}

TEST(MappingContract, ReaderErrorsReachBothReaders) {
    TempDir dir;
    const std::string path = dir.file("mapping.json");
    // The faults sit in members outside the contract, or in the syntax, and still count because
    // the whole document is parsed before anything is looked up. readDataPlane therefore falls
    // back to its default only for a well-formed document and never hides one that cannot be read.
    const struct {
        std::string json;
        Error error;
    } cases[] = {
        {R"({"workspace_id":"w","entities":{"a":{"csv":"x","csv":"y"}}})", Error::DuplicateField},
        {R"({"workspace_id":"w","x":)" + std::string(600, '[') + "}", Error::Overflow},
        {R"({"workspace_id":"w",})", Error::SyntaxError},
    };
    for (const auto& c : cases) {
        writeFile(path, c.json);
        EXPECT_EQ(errorOf([&] { structured_import::readMappingContract(path); }), c.error)
            << c.json;
        EXPECT_EQ(errorOf([&] { structured_import::readDataPlane(path); }), c.error) << c.json;
    }
}

// ---------------------------------------------------------------------------------------------
// Hand-built JSON

TEST(JsonAppendEscaped, EveryByte) {
    for (int b = 0; b < 256; ++b) {
        // Built with a length of one so that byte 0 is a real character and not the end of an
        // empty string.
        const std::string in(1, static_cast<char>(b));
        std::string expected;
        if (b == '\t') {
            expected = "\\t";
        } else if (b == '\n') {
            expected = "\\n";
        } else if (b == '\r') {
            expected = "\\r";
        } else if (b == '"' || b == '\\') {
            expected = "\\" + in;
        } else if (b < 0x20) {
            // The escape takes six characters and the terminating zero, seven in all, so eight
            // bytes are enough.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", b);
            expected = hex;
        } else {
            // Everything from 0x20 up, apart from the quote and the backslash, passes unchanged.
            // That includes 0x7F and lone bytes above it: the escaper works byte by byte and does
            // not check UTF-8.
            expected = in;
        }
        // The prefix shows that the function appends to the string and does not overwrite it.
        std::string out = "<";
        structured_import::jsonAppendEscaped(out, in);
        EXPECT_EQ(out, "<" + expected) << "byte " << b;
    }
}

TEST(JsonAppendEscaped, TextsAndTheWriterKeepsItsOwnForms) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"\b\f\x0c\x1f", "\\u0008\\u000c\\u000c\\u001f"},
        {"a/b\x7F\xC3\xA9\xFF\xC3", "a/b\x7F\xC3\xA9\xFF\xC3"},
        {"say \"hi\"\\\t", "say \\\"hi\\\"\\\\\\t"},
    };
    for (const auto& c : cases) {
        std::string out;
        structured_import::jsonAppendEscaped(out, c.in);
        EXPECT_EQ(out, c.out);
    }
    std::string quoted;
    json_writer::appendEscapedString(quoted, "\b\f");
    EXPECT_EQ(quoted, "\"\\b\\f\"");
}

TEST(ProfileDocument, CountsAndEscaping) {
    // In the second case the rows are {1}, {"", " ", x} and {"", 2}. Column a has one non-empty
    // cell and column b two, since a quoted blank counts; x lies past the headers and is ignored.
    // Text that is not valid UTF-8 is written as an array of byte values, so the path a"b followed
    // by 0xC3 becomes [97,34,98,195].
    const struct {
        const char* name;
        std::string csv;
        std::string path;
        std::string document;
    } cases[] = {
        {"header only", "a,b\n", "t.csv",
         R"({"path":"t.csv","row_count":0,"columns":[{"name":"a","non_empty":0},{"name":"b","non_empty":0}]})"},
        {"short and long rows, quoted empty and blank", "a,b\n1\n,\" \",x\n\"\",2\n", "dir/t.csv",
         R"({"path":"dir/t.csv","row_count":3,"columns":[{"name":"a","non_empty":1},{"name":"b","non_empty":2}]})"},
        {"escaped header bytes, a header and a path that are not UTF-8",
         "\"q\"\"\\\t\x01\x0c\",\x7F\xFF,\xC3\xA9\n", "a\"b\xC3",
         "{\"path\":[97,34,98,195],\"row_count\":0,\"columns\":[{\"name\":"
         "\"q\\\"\\\\\\t\\u0001\\u000c\","
         "\"non_empty\":0},{\"name\":[127,255],\"non_empty\":0},{\"name\":\"\xC3\xA9\","
         "\"non_empty\":0}]}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            structured_import::buildProfileDocument(c.path, structured_import::parseCsv(c.csv)),
            c.document)
            << c.name;
    }
}

TEST(ProfileDocument, ManyHeadersAndShortRowsTakeLinearTime) {
    // Each column was counted over every row, the short ones included: a 1 MB file took four
    // seconds, a few megabytes minutes.
    const auto seconds = [](std::size_t count) {
        // Makes count headers, all named "x", and count rows of one cell: for 3 the text is x,x,x
        // and then three lines with a. The file grows linearly, but headers times rows grows with
        // the square.
        std::string csv = "x";
        for (std::size_t i = 1; i < count; ++i) {
            csv += ",x";
        }
        for (std::size_t i = 0; i < count; ++i) {
            csv += "\na";
        }
        const structured_import::CsvTable table = structured_import::parseCsv(csv);
        std::string document;
        // Only the building of the document is timed. Parsing happens before, so its cost cannot
        // blur the ratio.
        const double spent = test_support::threadCpuSeconds(
            [&] { document = structured_import::buildProfileDocument("t", table); });
        const std::string rows = std::to_string(count);
        // Makes sure the timed work gave the right counts. Columns are counted by position: the
        // second "x" has 0 although it shares its name with the first, so a lookup by name would
        // be wrong here.
        EXPECT_TRUE(document.starts_with(R"({"path":"t","row_count":)" + rows +
                                         R"(,"columns":[{"name":"x","non_empty":)" + rows +
                                         R"(},{"name":"x","non_empty":0},)"));
        return spent;
    };
    // For eight times the size, linear work costs about 8 times as much and quadratic work about
    // 64 times. The bound of 24 lies between them and leaves room for noisy timing.
    EXPECT_LT(test_support::cpuGrowth(seconds, 10000, 8), 24.0)
        << "the profile is counted in quadratic time";
}

} // namespace
} // namespace structured_import_test
