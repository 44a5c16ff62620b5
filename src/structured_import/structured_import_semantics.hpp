// Semantics inference: from a model contract (and optionally a mapping contract and input
// tables) derive the proposal of table, column and relation semantics and source mappings that
// an operator reviews, edits and registers.
//
// The proposal is edited by hand and compared across runs, so the same input files always give
// the same bytes: entries follow the contracts' document order and nothing is merged or sorted.
// Inference only reads files and never opens a database. No state is kept between calls.
#pragma once

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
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

// The key and content column hints the mapping gives the entity type `entity` (defaults
// record_id and content). `mapping` is null without a mapping.
EntityMappingHints entityMappingHints(const json_reader::Value* mapping, std::string_view entity);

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

} // namespace structured_import_semantics
