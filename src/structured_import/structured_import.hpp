// The inputs of every structured import: the tables (CSV, JSON and TOON table files, all held as
// headers and rows of cell texts), the mapping contract, and the bounded file read that the
// contracts and proposals share.
//
// Cell texts are raw bytes: nothing is decoded, validated or typed at this level, because a cell
// read against anything but the documented dialect later becomes a wrong fact in the store. The
// readers keep no state between calls and may run on any number of threads at once. Every
// failure raises `Failure` with the error names of errors.hpp; the records own all their texts
// and never point into the file bytes.
#pragma once

#include "base/json_reader.hpp"
#include "store/facet_sqlite.hpp"
#include "toon/value.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace structured_import {

// Read limits: contracts, proposals and JSON tables; CSV and TOON tables.
inline constexpr std::size_t kMaxJsonFileBytes = 33554432;
inline constexpr std::size_t kMaxTableFileBytes = 67108864;
// JSON and TOON rows are padded to their table's header width: the cells of one file, padding
// included, are held to about what the largest CSV file can give.
inline constexpr std::size_t kMaxTableCells = kMaxTableFileBytes;

using Row = std::vector<std::string>;

struct CsvTable {
    // The first row's cells in file order; duplicate and empty names are kept.
    std::vector<std::string> headers;
    // A CSV row keeps the width it had in the file; the JSON and TOON readers give rows of
    // exactly header width.
    std::vector<Row> rows;

    // The position of the first header equal to `name` byte for byte.
    std::optional<std::size_t> columnIndex(std::string_view name) const;
    // The cell of row `row_index` (which must exist) in the column named `column`; nullopt when
    // the column is unknown or the row is too short to reach it. An empty cell is "", not
    // nullopt. Borrowed from the table.
    std::optional<std::string_view> cell(std::size_t row_index, std::string_view column) const;
    // The same with the column's position already found (by `columnIndex`, once per table: looked
    // for at every row, a column past the end of short rows costs a pass over all the headers).
    std::optional<std::string_view> cellAt(std::size_t row_index,
                                           std::optional<std::size_t> column) const;
};

struct NamedTable {
    std::string name;
    CsvTable table;
};

struct TabularBundle {
    // In input order; a reader always returns at least one.
    std::vector<NamedTable> tables;
};

// ---------------------------------------------------------------------------------------------
// CSV

// The two steps of the CSV parser, public so that their contract can be tested on its own.
// Closes the cell held in `buf`: an unquoted cell loses its leading and trailing spaces and tabs,
// a quoted one is copied verbatim. `buf` is emptied but keeps its capacity.
void appendCsvCell(Row& fields, std::string& buf, bool quoted);
// Closes the row in `fields`: the first row becomes the headers, every later one a row.
// `fields` is left empty.
void finishCsvRow(std::vector<std::string>& headers, std::vector<Row>& rows, Row& fields,
                  bool& first_row);

// Parses CSV bytes: comma-separated, LF or CR LF line ends, doubled quotes inside quoted cells.
// Raises EmptyCsv when the bytes hold no row at all.
CsvTable parseCsv(std::string_view bytes);

// Reads and parses the file at `path` (relative to the working directory). Raises the file
// layer's errors (FileNotFound, AccessDenied, IsDir, ReadFailed), StreamTooLong past 64 MiB,
// EmptyCsv.
CsvTable readCsvFile(const std::string& path);

// ---------------------------------------------------------------------------------------------
// Table files

// A cell text from a JSON scalar: null "", booleans, 64-bit integers in decimal, other numbers
// as shortest positional decimals, strings unescaped. Raises UnsupportedJsonCell for arrays,
// objects and numbers outside the 64-bit integer or the double range.
std::string jsonScalarToString(const json_reader::Value& value);

// A cell text from a decoded TOON scalar, written as `jsonScalarToString` writes the same kinds.
// Non-finite floats become "nan", "inf" and "-inf". Raises UnsupportedToonCell for arrays and
// objects.
std::string scalarToString(const toon::value::Value& value);

// Headers from the first row object's keys; each row gives one cell per header ("" where the row
// lacks the key). Raises InvalidJsonTable for a row that is not an object.
CsvTable csvTableFromJsonRows(const std::vector<json_reader::Value>& rows);
// {"headers":[...],"rows":[[...],...]} with every row cut or padded to the header width. Raises
// InvalidJsonTable for any other shape.
CsvTable csvTableFromHeadersRowsObject(const json_reader::Value& table);
// As `csvTableFromJsonRows` for decoded TOON array items. Raises InvalidToonTable for an item
// that is not an object.
CsvTable csvTableFromToonRows(const std::vector<toon::value::Value>& rows);

// The table name a CSV path gives: its last component (trailing slashes ignored) cut before the
// last ".", whole when there is none.
std::string stripFileExtension(std::string_view path);

// The JSON and TOON table shapes read from bytes already in memory, with the errors of
// `readTabularBundle` but the file layer's.
TabularBundle parseJsonTabularBundle(std::string_view bytes);
TabularBundle parseToonTabularBundle(std::string_view bytes);

// Reads a table file, choosing the reader by the exact, case-sensitive end of the path: ".toon"
// TOON, ".json" JSON, anything else CSV. Raises the file layer's errors, StreamTooLong (also for
// JSON or TOON tables whose padded rows would hold more than kMaxTableCells cells), the JSON
// reader's and the TOON decoder's errors, EmptyCsv, InvalidJsonTable, UnsupportedJsonCell,
// InvalidToonTable, UnsupportedToonCell.
TabularBundle readTabularBundle(const std::string& path);

// The first table of `readTabularBundle`; the others are dropped.
CsvTable readTableFile(const std::string& path);

// ---------------------------------------------------------------------------------------------
// Contracts

// The whole file at `path`, at most 32 MiB. Raises the file layer's errors and StreamTooLong.
std::string readJsonFile(const std::string& path);

// `readJsonFile` and the strict JSON reader (DuplicateField for a member named twice anywhere,
// Overflow past its depth limit, its syntax errors).
json_reader::Value readJsonValue(const std::string& path);

struct ContractRelation {
    std::string source_type;
    std::string target_type;
    std::string edge_label;
    std::string source_ref_column;

    bool operator==(const ContractRelation&) const = default;
};

struct EdgesMode {
    enum Value : std::uint8_t { provided = 0, derived = 1, merge = 2 };

    // Exactly "provided", "derived" or "merge", case-sensitive; nullopt for anything else.
    static std::optional<Value> parse(std::string_view text);
    static std::string_view name(Value mode);
};

struct MappingContract {
    std::string workspace_id;
    std::string ontology_id;
    std::string source_tag;
    std::vector<ContractRelation> contract_relations;
    EdgesMode::Value edges_mode = EdgesMode::merge;
};

// The contract a parsed mapping document describes. Raises InvalidMapping when the document is
// not an object, lacks a string "workspace_id", or has an "ontology_id" that is not a string.
MappingContract mappingContractFromValue(const json_reader::Value& mapping);

// Reads the mapping file at `path` into a contract. Raises what `readJsonValue` raises and what
// `mappingContractFromValue` raises.
MappingContract readMappingContract(const std::string& path);

// The "data_plane" text of a parsed mapping, unchecked; "import_ready" when it is absent, not a
// string, or the document is not an object.
std::string dataPlaneFromMappingValue(const json_reader::Value& mapping);
std::string readDataPlane(const std::string& path);

// ---------------------------------------------------------------------------------------------
// Hand-built JSON

// Appends `text` escaped for the inside of a JSON string (no quotes): only tab, line feed and
// carriage return have short forms, every other byte below 0x20 becomes \u00xx, and every byte
// from 0x20 up (0x7F and non-ASCII included) is copied, without any UTF-8 check.
void jsonAppendEscaped(std::string& out, std::string_view text);

// For every header's column, in header order, the number of rows holding a non-empty cell
// there; one pass over the cells.
std::vector<std::int64_t> countNonEmptyColumns(const CsvTable& table);

// The profile document of a table read from `path`: its row count and the fill of every column,
// one compact JSON object whose texts are escaped as `jsonAppendEscaped` escapes them, and a path
// or header that is not UTF-8 written as the array of its byte values.
std::string buildProfileDocument(std::string_view path, const CsvTable& table);

// ---------------------------------------------------------------------------------------------
// Validation of what an import will write and what it wrote

// The tags besides the configured one under which older imports wrote their rows; rows under
// them count as written by every import.
inline constexpr std::string_view kLegacySourceTags[] = {"fake_data", "varnel_structured_import"};

// How well a workspace's tagged facts and its provenance rows agree.
struct ProvenanceValidationReport {
    // Informative: tagged provenance rows and tagged facts of the workspace.
    std::uint64_t provenance_rows = 0;
    std::uint64_t tagged_facts = 0;
    // Tagged facts that no provenance row of the workspace names by source_ref (a fact without
    // source_ref always counts).
    std::uint64_t facts_without_provenance = 0;
    // Provenance rows of the workspace, whatever their tag, whose fact_id names no fact.
    std::uint64_t provenance_without_fact = 0;
    // Tagged provenance rows that were never tied to a registered table.
    std::uint64_t provenance_without_table_id = 0;

    bool ok() const {
        return facts_without_provenance == 0 && provenance_without_fact == 0 &&
               provenance_without_table_id == 0;
    }
};

namespace sql {

// ?1 the workspace; ?2 the configured tag, ?3 and ?4 the legacy tags.
inline constexpr std::string_view kProvenanceRows =
    "SELECT count(*) FROM structured_import_provenance "
    "WHERE workspace_id = ?1 AND source_tag IN (?2, ?3, ?4)";
inline constexpr std::string_view kTaggedFacts =
    "SELECT count(*) FROM agent_facts "
    "WHERE workspace_id = ?1 AND json_extract(facets_json, '$.source') IN (?2, ?3, ?4)";
inline constexpr std::string_view kFactsWithoutProvenance =
    "SELECT count(*) FROM agent_facts f "
    "WHERE f.workspace_id = ?1 AND json_extract(f.facets_json, '$.source') IN (?2, ?3, ?4) "
    "AND NOT EXISTS (SELECT 1 FROM structured_import_provenance p "
    "WHERE p.workspace_id = f.workspace_id AND p.source_ref = f.source_ref)";
// Only ?1: a provenance row pointing at a deleted fact is broken whatever import wrote it.
inline constexpr std::string_view kProvenanceWithoutFact =
    "SELECT count(*) FROM structured_import_provenance p "
    "WHERE p.workspace_id = ?1 AND p.fact_id IS NOT NULL "
    "AND NOT EXISTS (SELECT 1 FROM agent_facts f WHERE f.id = p.fact_id)";
inline constexpr std::string_view kProvenanceWithoutTableId =
    "SELECT count(*) FROM structured_import_provenance "
    "WHERE workspace_id = ?1 AND table_id IS NULL AND source_tag IN (?2, ?3, ?4)";

} // namespace sql

// Counts the agreement of workspace `workspace_id` (as given, not canonicalised) under the tag
// `source_tag` and the legacy tags. Only reads. Raises PrepareFailed (no schema), BindFailed,
// StepFailed, ValueOutOfRange for a negative count, and with `strict_table_id`
// MissingTableSemantics when a tagged provenance row has no table id.
ProvenanceValidationReport validateImportProvenance(const facet_sqlite::Database& db,
                                                    std::string_view workspace_id,
                                                    std::string_view source_tag,
                                                    bool strict_table_id);

struct ValidateBundleOptions {
    std::string model_path;
    std::optional<std::string> mapping_path;
    // Holds the import-ready facets file.
    std::optional<std::string> input_dir;
    // Used only by the strict checks.
    std::optional<std::string> db_path;
    // Canonical.
    std::optional<std::string> workspace_id;
    bool strict_drift = false;
    bool strict_provenance = false;
};

// Checks a bundle before it is applied, writing nothing: every "ref"/"ref_list" target names a
// declared entity type, the mapping names its workspace, and every row of the import-ready
// facets file has a source_ref of its own. All such findings are logged at level error, in that
// order, before one ValidationFailed. Only then, on request, strict drift (DriftValidationFailed)
// and, with db_path and workspace_id, the strict provenance check on a database that must exist
// (OpenFailed, MissingTableSemantics).
//
// Raises the file and JSON readers' errors for the contracts at once (nothing logged),
// InvalidModel (a model that is not an object, "entity_types" absent or not an array, a name
// that is not a string where a finding needs it), InvalidMapping (a mapping that is not an
// object), FileNotFound when neither facets file location exists, and the CSV reader's errors.
void validateBundleWithOptions(const ValidateBundleOptions& options);

// Without database and strict checks.
void validateBundle(const std::string& model_path, const std::optional<std::string>& mapping_path,
                    const std::optional<std::string>& input_dir);

// The import-ready facets file inside a bundle's input directory, and where it is looked for
// when that one does not exist.
inline constexpr std::string_view kFacetsFile = "import_ready/kwz_facets_import.csv";
inline constexpr std::string_view kFacetsFileFallback = "kwz_facets_import.csv";

struct DryRunReport {
    std::uint64_t facet_rows = 0;
    std::uint64_t edge_rows = 0;
};

// The data rows of a facets file and (when given) an edges file. Raises the CSV reader's errors.
DryRunReport dryRunCounts(const std::string& facets_path,
                          const std::optional<std::string>& edges_path);

} // namespace structured_import
