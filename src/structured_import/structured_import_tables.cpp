// The table readers: the CSV byte state machine, the JSON and TOON table shapes, and the choice
// between them by file name.
#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/json_writer.hpp"
#include "base/text_hash.hpp"
#include "structured_import/structured_import.hpp"
#include "toon/decoder.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <unordered_map>

namespace structured_import {

// Compares names byte for byte, case included, and returns the first match, so a repeated header
// name always resolves to its leftmost column. Each call scans the headers again; a caller that
// walks many rows does better to call this once and pass the result to `cellAt`.
std::optional<std::size_t> CsvTable::columnIndex(std::string_view name) const {
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (headers[i] == name) {
            return i;
        }
    }
    return std::nullopt;
}

// Resolves the column name on every call, then leaves the bounds handling to `cellAt`.
std::optional<std::string_view> CsvTable::cell(std::size_t row_index,
                                               std::string_view column) const {
    return cellAt(row_index, columnIndex(column));
}

// `row_index` must be below `rows.size()`, as it is not checked here. The view points into the
// table's own string, so it lasts only as long as that row stays unchanged.
std::optional<std::string_view> CsvTable::cellAt(std::size_t row_index,
                                                 std::optional<std::size_t> column) const {
    const Row& row = rows[row_index];
    // Rows keep the width they were read with, so a short row gives no value rather than an empty
    // one. With headers a,b,c and the line `1,2`, column 2 yields nullopt, while the line `1,2,`
    // yields an empty string.
    if (!column || *column >= row.size()) {
        return std::nullopt;
    }
    return std::string_view(row[*column]);
}

// ---------------------------------------------------------------------------------------------
// CSV

namespace {

// Outside quotes only these four bytes change the state; every other byte extends the cell.
constexpr std::array<bool, 256> kCsvSpecial = [] {
    std::array<bool, 256> table{};
    table['\n'] = true;
    table['\r'] = true;
    table['"'] = true;
    table[','] = true;
    return table;
}();

} // namespace

// Ends the current cell. Unquoted text loses its outer spaces and tabs, while a quoted cell keeps
// them: ` x ` becomes `x`, but `" x "` stays as written between the quotes.
void appendCsvCell(Row& fields, std::string& buf, bool quoted) {
    std::string_view text(buf);
    if (!quoted) {
        text = ascii::trim(text, ascii::kSpaceAndTab);
    }
    // `text` is a view of `buf`, so the copy into `fields` has to happen before `buf` is cleared.
    fields.emplace_back(text);
    buf.clear();
}

// The first row to end becomes the headers and each later one a data row. No row is padded or cut
// to the header width.
void finishCsvRow(std::vector<std::string>& headers, std::vector<Row>& rows, Row& fields,
                  bool& first_row) {
    // Read before the move below, which leaves the size of `fields` unspecified.
    const std::size_t width = fields.size();
    if (first_row) {
        first_row = false;
        headers = std::move(fields);
    } else {
        rows.push_back(std::move(fields));
    }
    // Puts the moved-from vector back into a known empty state before it takes the next row's
    // cells.
    fields = Row();
    // Rows of a file are usually as wide as the last one.
    fields.reserve(width);
}

// A single pass over the bytes: `buf` collects the current cell, `fields` the current row, and
// both are flushed at a comma, a line feed or the end of input. The flags carry everything else
// from one byte to the next.
CsvTable parseCsv(std::string_view bytes) {
    CsvTable table;
    Row fields;
    std::string buf;
    bool first_row = true;
    bool in_quotes = false;
    // Set at the opening quote and kept after the closing one until the cell ends, so the cell is
    // not trimmed and a later quote in it is literal text.
    bool cell_quoted = false;
    // Tells a blank line from a row. It turns true at the first comma, opening quote or ordinary
    // byte, so an empty line is skipped, while a line of spaces is a row with one empty cell.
    bool row_started = false;
    bool any_row = false;
    // Whether `buf` holds only spaces and tabs, kept up to date instead of rescanned at every
    // quote, so that a long blank run followed by many quotes stays linear.
    bool buf_blank = true;

    const char* const data = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (in_quotes) {
            // Everything up to the next quote belongs to the cell, line ends and commas included.
            const void* quote = std::memchr(data + i, '"', n - i);
            const std::size_t stop =
                quote ? static_cast<std::size_t>(static_cast<const char*>(quote) - data) : n;
            buf.append(data + i, stop - i);
            i = stop;
            // An unclosed quote runs to the end of the input; what was gathered still becomes the
            // last cell, in the flush after the loop.
            if (i == n) {
                break;
            }
            // A doubled quote stands for one quote character, so `"a""b"` reads as `a"b`. The
            // bound on `i + 1` makes a quote in the very last byte a closing one.
            if (i + 1 < n && data[i + 1] == '"') {
                buf.push_back('"');
                i += 2;
            } else {
                // Text may still follow the closing quote and joins the same cell: `"ab"cd` gives
                // `abcd`.
                in_quotes = false;
                ++i;
            }
            continue;
        }
        std::size_t stop = i;
        // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
        while (stop < n && !kCsvSpecial[static_cast<unsigned char>(data[stop])]) {
            ++stop;
        }
        if (stop > i) {
            const std::string_view run(data + i, stop - i);
            // Only the new run is examined, and not even that once the cell has shown other text.
            buf_blank = buf_blank && ascii::trim(run, ascii::kSpaceAndTab).empty();
            buf.append(run);
            row_started = true;
            i = stop;
            if (i == n) {
                break;
            }
        }
        switch (data[i]) {
        case '\n':
            // A line feed with no row started is a blank line and adds nothing, so blank lines
            // ahead of the headers are passed over too.
            if (row_started) {
                appendCsvCell(fields, buf, cell_quoted);
                buf_blank = true;
                finishCsvRow(table.headers, table.rows, fields, first_row);
                any_row = true;
                row_started = false;
                cell_quoted = false;
            }
            break;
        // Dropped without starting a row, so CRLF ends a line just as LF does and an empty CRLF
        // line still counts as blank. Inside quotes the byte is kept, as that branch never reaches
        // this switch.
        case '\r':
            break;
        case ',':
            appendCsvCell(fields, buf, cell_quoted);
            buf_blank = true;
            cell_quoted = false;
            // A comma promises another cell, so `a,` ends as two cells, the second one empty, even
            // at the end of the input.
            row_started = true;
            break;
        default: // the double quote
            // A quote opens a quoted cell only when nothing but blanks came before it, and those
            // blanks are discarded. In `  "x"` the cell is `x`; in `a "x"` both quotes are kept as
            // text.
            if (!cell_quoted && buf_blank) {
                buf.clear();
                in_quotes = true;
                cell_quoted = true;
                row_started = true;
            } else {
                buf.push_back('"');
                buf_blank = false;
            }
            break;
        }
        ++i;
    }
    // Flushes a last line that has no line feed. After a final line feed `row_started` is false,
    // so no extra row appears.
    if (row_started) {
        appendCsvCell(fields, buf, cell_quoted);
        finishCsvRow(table.headers, table.rows, fields, first_row);
        any_row = true;
    }
    // Input that is empty or holds only blank lines is refused. A header line alone is enough and
    // gives a table without rows.
    if (!any_row) {
        raise(Error::EmptyCsv);
    }
    return table;
}

// The cells are copies, so the table does not depend on `bytes` once this returns.
CsvTable readCsvFile(const std::string& path) {
    const std::string bytes = fd_io::readWholeFile(path, fd_io::kFileErrors, kMaxTableFileBytes);
    return parseCsv(bytes);
}

// ---------------------------------------------------------------------------------------------
// Rows of objects

namespace {

// Where each header's cell comes from in a row object: the first field with its key. Looking
// every field up once keeps a wide table linear, where searching the row for every header would
// cost headers times fields per row.
class HeaderIndex {
  public:
    // The map's keys are views of the header strings, so `headers` must outlive the index and stay
    // unmodified while it is in use.
    explicit HeaderIndex(const std::vector<std::string>& headers) : first_(headers.size()) {
        positions_.reserve(headers.size());
        for (std::size_t i = 0; i < headers.size(); ++i) {
            // `try_emplace` leaves an existing entry alone and returns it, so a repeated name gets
            // its first position. Headers a,b,a give `first_` = 0,1,0.
            first_[i] = positions_.try_emplace(headers[i], i).first->second;
        }
    }

    // One entry per header: the value of its key's first field, or null.
    template <typename Value, typename Fields, typename KeyOf, typename ValueOf>
    void match(const Fields& fields, KeyOf keyOf, ValueOf valueOf,
               std::vector<const Value*>& found) const {
        // The caller's vector is reused from row to row, so the pointers of the previous row have
        // to be wiped first.
        found.assign(first_.size(), nullptr);
        for (const auto& field : fields) {
            const auto it = positions_.find(keyOf(field));
            // Fields without a header are ignored, and of several fields with the same key the
            // first one wins.
            if (it != positions_.end() && !found[it->second]) {
                found[it->second] = valueOf(field);
            }
        }
        // Copies the match to repeated headers, whose own slots the loop above never fills. Doing
        // it in place works because `first_[i]` is never above `i` and a first occurrence points
        // at itself. With headers a,b,a, slot 2 takes the pointer from slot 0.
        for (std::size_t i = 0; i < first_.size(); ++i) {
            found[i] = found[first_[i]];
        }
    }

  private:
    // Header names are the file's text: keyed hash.
    std::unordered_map<std::string_view, std::size_t, text_hash::Hash> positions_;
    // For each header, the position of the first header with the same name.
    std::vector<std::size_t> first_;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Cell texts

namespace {

// Shortest positional digits; a value outside the double range never gets here.
std::string positional(double value) {
    std::string out;
    json_writer::appendPositionalFloat(out, value);
    return out;
}

} // namespace

// Null becomes an empty string, which the finished table cannot tell from a missing key or an
// empty text.
std::string jsonScalarToString(const json_reader::Value& value) {
    using json_reader::Kind;
    switch (value.kind) {
    case Kind::null_value:
        return {};
    case Kind::boolean:
        return value.boolean ? "true" : "false";
    case Kind::string:
        return value.text;
    case Kind::number: {
        const std::string& lexeme = value.text;
        // Integers are tried before floating point so that large ones keep every digit instead of
        // being rounded to a double.
        if (const auto integer = json_reader::integerOf(lexeme)) {
            return std::to_string(*integer);
        }
        // An integer literal that did not fit is refused here, since going on to `strtod` would
        // silently round it. A 1 followed by thirty zeros ends here.
        if (json_reader::writtenAsInteger(lexeme)) {
            raise(Error::UnsupportedJsonCell, "integer outside the 64-bit range");
        }
        // strtod rounds a literal too small for a double to zero or a subnormal, which is a
        // value; only one too large for the double range (an infinity) has no cell text.
        const double number = std::strtod(lexeme.c_str(), nullptr);
        if (!std::isfinite(number)) {
            raise(Error::UnsupportedJsonCell, "number outside the double range");
        }
        return positional(number);
    }
    case Kind::array:
    case Kind::object:
        break;
    }
    raise(Error::UnsupportedJsonCell, "a cell holds an array or an object");
}

// The TOON counterpart of `jsonScalarToString`, with the same empty text for null. It works from
// typed values, so no number is parsed again here.
std::string scalarToString(const toon::value::Value& value) {
    using toon::value::Tag;
    switch (value.tag()) {
    case Tag::null:
        return {};
    case Tag::bool_:
        return value.asBool() ? "true" : "false";
    case Tag::string:
        return value.asString();
    case Tag::integer:
        return std::to_string(value.asInteger());
    case Tag::float_: {
        // The decoder types the words nan, inf and infinity as floats; they have no positional
        // form, and refusing them would refuse a name column that happens to hold "Nan".
        const double number = value.asFloat();
        if (std::isnan(number)) {
            return "nan";
        }
        // `positional` takes finite values only, so both infinities are handled before it; the
        // sign is kept.
        if (std::isinf(number)) {
            return number < 0 ? "-inf" : "inf";
        }
        return positional(number);
    }
    case Tag::array:
    case Tag::object:
        break;
    }
    raise(Error::UnsupportedToonCell, "a cell holds an array or an object");
}

// ---------------------------------------------------------------------------------------------
// JSON tables

CsvTable csvTableFromJsonRows(const std::vector<json_reader::Value>& rows) {
    CsvTable table;
    if (rows.empty()) {
        return table;
    }
    // Checked ahead of the loop because the headers are read from this row before the loop looks
    // at any kind.
    if (rows.front().kind != json_reader::Kind::object) {
        raise(Error::InvalidJsonTable, "a row is not an object");
    }
    for (const auto& member : rows.front().members) {
        table.headers.push_back(member.first);
    }
    // Built only after the last header is in place, as growing the vector later would invalidate
    // the index's views.
    const HeaderIndex index(table.headers);
    std::vector<const json_reader::Value*> found;
    table.rows.reserve(rows.size());
    for (const json_reader::Value& row : rows) {
        if (row.kind != json_reader::Kind::object) {
            raise(Error::InvalidJsonTable, "a row is not an object");
        }
        index.match(
            row.members, [](const auto& member) { return std::string_view(member.first); },
            [](const auto& member) { return &member.second; }, found);
        Row cells;
        cells.reserve(found.size());
        for (const json_reader::Value* cell : found) {
            cells.push_back(cell ? jsonScalarToString(*cell) : std::string());
        }
        table.rows.push_back(std::move(cells));
    }
    return table;
}

// Reads the shape in which `headers` is an array of strings and `rows` an array of arrays, matched
// by position instead of by key.
CsvTable csvTableFromHeadersRowsObject(const json_reader::Value& value) {
    using json_reader::Kind;
    if (value.kind != Kind::object) {
        raise(Error::InvalidJsonTable, "a table is not an object");
    }
    const json_reader::Value* headers = value.find("headers");
    const json_reader::Value* rows = value.find("rows");
    if (!headers || !rows || headers->kind != Kind::array || rows->kind != Kind::array) {
        raise(Error::InvalidJsonTable, "a table needs the arrays headers and rows");
    }
    CsvTable table;
    for (const json_reader::Value& header : headers->items) {
        if (header.kind != Kind::string) {
            raise(Error::InvalidJsonTable, "a header is not a string");
        }
        table.headers.push_back(header.text);
    }
    const std::size_t width = table.headers.size();
    table.rows.reserve(rows->items.size());
    for (const json_reader::Value& row : rows->items) {
        if (row.kind != Kind::array) {
            raise(Error::InvalidJsonTable, "a row is not an array");
        }
        Row cells;
        cells.reserve(width);
        // Every row is brought to the header width. With three headers, `[1, 2]` becomes 1, 2 and
        // an empty cell. Cells past the width are never converted, so an array or object there
        // raises no error.
        for (std::size_t c = 0; c < width; ++c) {
            cells.push_back(c < row.items.size() ? jsonScalarToString(row.items[c])
                                                 : std::string());
        }
        table.rows.push_back(std::move(cells));
    }
    return table;
}

namespace {

// The cells the tables of one file will hold, padding included, counted before any is built: a
// few hundred kilobytes of headers and empty rows would otherwise ask for billions of cells.
class CellCount {
  public:
    void add(std::size_t rows, std::size_t width) {
        // Dividing avoids an overflow in `rows * width`. The subtraction cannot wrap because
        // `cells_` never exceeds the limit. If 60 cells were left and the width were 7, 60 / 7
        // gives 8, so 8 rows (56 cells) pass and 9 (63) are refused. Zero width adds no cells and
        // must skip the division.
        if (width != 0 && rows > (kMaxTableCells - cells_) / width) {
            raise(Error::StreamTooLong, "the tables of the file hold more than " +
                                            std::to_string(kMaxTableCells) + " cells");
        }
        cells_ += rows * width;
    }

  private:
    // Running total over all tables of one file, so many modest tables reach the limit just as one
    // large table does.
    std::size_t cells_ = 0;
};

// Rows of objects take their width from the first row; other shapes are refused when built.
std::size_t objectRowsWidth(const std::vector<json_reader::Value>& rows) {
    return rows.empty() || rows.front().kind != json_reader::Kind::object
               ? 0
               : rows.front().members.size();
}

// Follows the same choice of shapes as `jsonBundleFromValue`; a shape added there must be counted
// here too. Malformed entries are passed over without an error, since the builders report them.
void countJsonBundleCells(const json_reader::Value& root) {
    using json_reader::Kind;
    CellCount count;
    if (root.kind == Kind::array) {
        count.add(root.items.size(), objectRowsWidth(root.items));
        return;
    }
    if (root.kind != Kind::object) {
        return;
    }
    const json_reader::Value* tables = root.find("tables");
    if (tables && tables->kind == Kind::object) {
        for (const auto& member : tables->members) {
            const json_reader::Value& table = member.second;
            const json_reader::Value* headers =
                table.kind == Kind::object ? table.find("headers") : nullptr;
            const json_reader::Value* rows =
                table.kind == Kind::object ? table.find("rows") : nullptr;
            if (headers && rows && headers->kind == Kind::array && rows->kind == Kind::array) {
                count.add(rows->items.size(), headers->items.size());
            }
        }
        return;
    }
    for (const auto& member : root.members) {
        if (member.second.kind == Kind::array) {
            count.add(member.second.items.size(), objectRowsWidth(member.second.items));
        }
    }
}

TabularBundle jsonBundleFromValue(const json_reader::Value& root) {
    using json_reader::Kind;
    // Has to come before any table is built, because the padding is what takes the memory.
    countJsonBundleCells(root);
    TabularBundle bundle;
    if (root.kind == Kind::array) {
        if (root.items.empty()) {
            raise(Error::EmptyCsv, "the table array is empty");
        }
        bundle.tables.push_back({"default", csvTableFromJsonRows(root.items)});
        return bundle;
    }
    if (root.kind != Kind::object) {
        raise(Error::InvalidJsonTable, "the top level is neither an array nor an object");
    }
    const json_reader::Value* tables = root.find("tables");
    // `tables` selects the named form only when it is an object. With any other kind it is treated
    // as an ordinary member in the scan below, so an array of objects under that name becomes a
    // table called `tables`.
    if (tables && tables->kind == Kind::object) {
        for (const auto& [name, table] : tables->members) {
            bundle.tables.push_back({name, csvTableFromHeadersRowsObject(table)});
        }
    } else {
        for (const auto& [name, member] : root.members) {
            // Only the first element decides whether a member is a table.
            if (member.kind == Kind::array && !member.items.empty() &&
                member.items.front().kind == Kind::object) {
                bundle.tables.push_back({name, csvTableFromJsonRows(member.items)});
            }
        }
    }
    if (bundle.tables.empty()) {
        raise(Error::InvalidJsonTable, "no member holds a table");
    }
    return bundle;
}

} // namespace

TabularBundle parseJsonTabularBundle(std::string_view bytes) {
    return jsonBundleFromValue(json_reader::parse(bytes));
}

// ---------------------------------------------------------------------------------------------
// TOON tables

CsvTable csvTableFromToonRows(const std::vector<toon::value::Value>& rows) {
    using toon::value::Tag;
    CsvTable table;
    if (rows.empty()) {
        return table;
    }
    if (rows.front().tag() != Tag::object) {
        raise(Error::InvalidToonTable, "a row is not an object");
    }
    for (const auto& field : rows.front().asObject()) {
        table.headers.push_back(field.key);
    }
    const HeaderIndex index(table.headers);
    std::vector<const toon::value::Value*> found;
    table.rows.reserve(rows.size());
    for (const toon::value::Value& row : rows) {
        if (row.tag() != Tag::object) {
            raise(Error::InvalidToonTable, "a row is not an object");
        }
        index.match(
            row.asObject(), [](const auto& field) { return std::string_view(field.key); },
            [](const auto& field) { return &field.value; }, found);
        Row cells;
        cells.reserve(found.size());
        for (const toon::value::Value* cell : found) {
            cells.push_back(cell ? scalarToString(*cell) : std::string());
        }
        table.rows.push_back(std::move(cells));
    }
    return table;
}

TabularBundle parseToonTabularBundle(std::string_view bytes) {
    const toon::value::Value root = toon::decoder::decodeAlloc(bytes);
    // The decoder's top level is always an object.
    CellCount count;
    // A complete counting pass before the building pass, so the limit applies to the sum of all
    // tables before the first one is allocated.
    for (const auto& field : root.asObject()) {
        if (field.value.tag() != toon::value::Tag::array || field.value.asArray().empty()) {
            continue;
        }
        const toon::value::Value& first = field.value.asArray().front();
        count.add(field.value.asArray().size(),
                  first.tag() == toon::value::Tag::object ? first.asObject().size() : 0);
    }
    TabularBundle bundle;
    for (const auto& field : root.asObject()) {
        // Scalars, objects and empty arrays are passed over. A non-empty array whose first element
        // is not an object is not: `csvTableFromToonRows` refuses it, and the whole file with it,
        // where the JSON reader would skip such a member.
        if (field.value.tag() != toon::value::Tag::array || field.value.asArray().empty()) {
            continue;
        }
        bundle.tables.push_back({field.key, csvTableFromToonRows(field.value.asArray())});
    }
    if (bundle.tables.empty()) {
        raise(Error::InvalidToonTable, "no field holds a table");
    }
    return bundle;
}

// ---------------------------------------------------------------------------------------------
// Dispatch

std::string stripFileExtension(std::string_view path) {
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    const std::size_t slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Searched in the last component only, so a dot in a directory name cuts nothing. A name whose
    // only dot comes first, like `.csv`, yields an empty string.
    const std::size_t dot = base.rfind('.');
    if (dot != std::string_view::npos) {
        base = base.substr(0, dot);
    }
    return std::string(base);
}

// The suffix comparison is case-sensitive, and any name without one of the two suffixes is read as
// CSV, `x.JSON` included.
TabularBundle readTabularBundle(const std::string& path) {
    const std::string_view p(path);
    if (p.ends_with(".toon")) {
        return parseToonTabularBundle(
            fd_io::readWholeFile(path, fd_io::kFileErrors, kMaxTableFileBytes));
    }
    if (p.ends_with(".json")) {
        return parseJsonTabularBundle(readJsonFile(path));
    }
    TabularBundle bundle;
    // CSV has no table name of its own, so the bundle's single table is named after the file.
    bundle.tables.push_back({stripFileExtension(path), readCsvFile(path)});
    return bundle;
}

// Returns the first table and drops the others, in the order the reader found them. `front()`
// relies on each reader raising an error rather than returning a bundle without tables.
CsvTable readTableFile(const std::string& path) {
    TabularBundle bundle = readTabularBundle(path);
    return std::move(bundle.tables.front().table);
}

} // namespace structured_import
