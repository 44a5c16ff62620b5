// Semantics inference: from a model contract (and optionally a mapping contract and input
// tables) derive the proposal of table, column and relation semantics and source mappings that
// an operator reviews, edits and registers; and the registration of a proposal in a workspace's
// semantic model.
//
// The proposal is edited by hand and compared across runs, so the same input files always give
// the same bytes: entries follow the contracts' document order and nothing is merged or sorted.
// Inference only reads files and never opens a database. Registration writes only the workspace
// row and the table, column, relation and source mapping rows of its workspace, all inside one
// transaction. No state is kept between calls.
#pragma once

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "store/facet_sqlite.hpp"
#include "structured_import/structured_import.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace structured_import_semantics {

struct InferOptions {
    std::string model_path;
    std::optional<std::string> mapping_path;
    std::optional<std::string> input_path;
    std::optional<std::string> input_dir;
    // Off: no table file is read and the proposal holds no input profiles, for a proposal that is
    // registered on the spot and whose profiles nothing would look at.
    bool input_profiles = true;
};

struct EntityMappingHints {
    std::string key_column = "record_id";
    std::string content_column = "content";
};

struct ColumnProfile {
    std::string name;
    std::int64_t non_empty = 0;
};

// A table's row count and column fill, with where it came from.
struct InputProfile {
    std::string path;
    std::string table_name;
    std::int64_t row_count = 0;
    std::vector<ColumnProfile> columns;

    // {"path":...,"table_name":...,"row_count":...,"columns":[{"name":...,"non_empty":...}]}
    void write(json_writer::Writer& writer) const;
};

InputProfile buildInputProfile(std::string_view path, std::string_view table_name,
                               const structured_import::CsvTable& table);

struct TableSemantics {
    std::string table_name;
    std::string notes;
    std::string key_column;
    std::string content_column;
};

struct ColumnSemantics {
    std::string table_name;
    std::string column_name;
    std::string column_role;
    std::string semantic_type;
    bool is_nullable = true;
    std::optional<std::string> graph_usage;
};

struct RelationSemantics {
    std::string from_table;
    std::string to_table;
    std::string fk_column;
    std::string graph_label;
};

struct SourceMapping {
    std::string source_key;
    std::string source_kind;
    std::optional<std::string> target_table;
    std::string metadata_json;
};

// "fk" for the types ref and ref_list; "id" for the names id and record_id; "status" for a name
// holding statut or status; "label" for one holding nom, label or libelle; else "attribute".
// Case-sensitive, first rule wins.
std::string_view inferColumnRole(std::string_view name, std::string_view type);

// {"source":"structured_import"} plus "schema_id" and "entity_family" where the entity type
// names them, assembled with `structured_import::jsonAppendEscaped`.
std::string buildEntityNotesJson(const json_reader::Value& entity_type);

// Raise InvalidModel when "entity_types" is present but not an array.
std::vector<TableSemantics> buildTableSemantics(const json_reader::Value& model,
                                                const json_reader::Value* mapping);
std::vector<ColumnSemantics> buildColumnSemantics(const json_reader::Value& model);

void appendRelationRow(std::vector<RelationSemantics>& rows, std::string_view source_type,
                       std::string_view target_type, std::string_view fk_column,
                       std::string_view label);
// The mapping's contract relations, then the model's graph relations; nothing deduplicated.
std::vector<RelationSemantics> buildRelationSemantics(const json_reader::Value& model,
                                                      const json_reader::Value* mapping);
std::vector<SourceMapping> buildSourceMappings(std::string_view workspace_id,
                                               const json_reader::Value* mapping);

// A file name without its last dot and what follows; a name without a dot stays whole.
std::string stripExtension(std::string_view name);

// Paths as the input walks build them. `joinPath` puts exactly one "/" at the seam (dropping one
// when both sides bring it); `lastComponent` is what follows the last "/"; `directoryOf` is the
// directory part as dirname gives it, nullopt when the path has none.
std::string joinPath(std::string_view dir, std::string_view name);
std::string_view lastComponent(std::string_view path);
std::optional<std::string> directoryOf(std::string_view path);

// One profile per table file directly in `dir` (regular files only, as the listing reports
// them: links are skipped even when they point at a file), in listing order.
void appendInputProfilesFromDir(std::vector<InputProfile>& profiles, const std::string& dir,
                                const json_reader::Value* mapping);
// One profile per mapping entity whose file can be read; unreadable files are skipped.
void appendInputProfilesFromMapping(std::vector<InputProfile>& profiles,
                                    const std::string& mapping_path,
                                    const json_reader::Value& mapping);

// The proposal as one compact JSON text. Raises the file layer's errors, StreamTooLong, the JSON
// reader's errors, InvalidModel (no string "workspace_id", a non-array "entity_types", or a model
// that is not an object), InvalidMapping (a mapping that is not an object: its contract
// relations cannot be read), and the table readers' errors for "--input" and "--input-dir".
std::string inferSemanticsJson(const InferOptions& options);

// ---------------------------------------------------------------------------------------------
// Registration

// How many entries of each list were written.
struct RegisterReport {
    std::uint64_t tables = 0;
    std::uint64_t columns = 0;
    std::uint64_t relations = 0;
    std::uint64_t source_mappings = 0;
};

namespace sql {

// The one statement registration writes itself; ?1 to ?13 in column order.
inline constexpr std::string_view kUpsertRelation =
    "INSERT OR REPLACE INTO relation_semantics (relation_semantic_id, workspace_id, from_schema, "
    "from_table, to_schema, to_table, fk_column, relation_kind, relation_name, source_table_id, "
    "target_table_id, edge_type, metadata_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
inline constexpr std::string_view kTableNaturalKey =
    "SELECT workspace_id, table_schema, table_name FROM table_semantics WHERE table_id = ?1";

} // namespace sql

// Appends `"name":"value"` (value escaped with `structured_import::jsonAppendEscaped`), preceded
// by a comma when `written` says a member is already there, and sets `written`.
void appendJsonField(std::string& out, bool& written, std::string_view name,
                     std::string_view value);

// The rich-meta text of a column entry: its string "public_column_role", "semantic_type",
// "facet_key", "graph_usage" and "projection_signal", then a boolean "is_nullable", in that
// order; nullopt when the entry has none of them.
std::optional<std::string> buildColumnRichMetaJson(const json_reader::Value& entry);

// {"source":"structured_import"} plus the entry's string "graph_label" and "relation_kind".
std::string buildRelationRichMetaJson(const json_reader::Value& entry);

// Parses a proposal text. Raises the JSON reader's errors, and InvalidModel when the top level is
// not an object (any other document would register as an empty proposal and hide a wrong file).
json_reader::Value parseProposal(std::string_view proposal_json);

// Registers a parsed proposal for `workspace_id` (used exactly as given) inside one transaction,
// joining the caller's when one is open; on any failure everything it wrote is rolled back (when
// it began the transaction). Tables are written before columns, relations and source mappings,
// so those may name any table of the proposal. Raises UnknownTable (logged) for a reference to a
// table the workspace has not registered, InvalidModel for a "metadata_json" text that is not
// JSON, InvalidModel for a proposal that is not an object, InvalidArguments for a source key
// holding a NUL byte (no file path does), and the store's errors.
RegisterReport registerSemantics(const facet_sqlite::Database& db, std::string_view workspace_id,
                                 const json_reader::Value& proposal);

// `parseProposal`, then `registerSemantics`; nothing is touched when the text does not parse.
RegisterReport registerSemanticsJson(const facet_sqlite::Database& db,
                                     std::string_view workspace_id, std::string_view proposal_json);

} // namespace structured_import_semantics
