// The workspace semantic model: which source tables a workspace describes (table semantics),
// the role of their columns, the foreign-key relations between them and the outside source keys
// that feed them. This module owns the typed writers of those rows, the lookup of a table id by
// its natural key and the next-free-id queries, and the export of the model.
//
// Everything runs on the caller's connection and inside the caller's transaction; nothing here
// begins, commits or rolls back. Ids are caller-chosen and share one id space per table across all
// workspaces, and a writer never changes a row that belongs to another workspace. The next-id
// queries are only safe when the caller allocates and writes inside one write transaction.
#pragma once

#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "toon/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace workspace_sqlite {

// The texts of the statements whose query plans the tests check; the module runs exactly these.
namespace sql {

inline constexpr std::string_view kSignalColumnRolesSql =
    R"sql(SELECT semantic_role FROM column_semantics WHERE table_id = ?1)sql";

inline constexpr std::string_view kSignalRelationCountSql =
    R"sql(SELECT COUNT(*) FROM relation_semantics WHERE source_table_id = ?1 OR target_table_id = ?1)sql";

inline constexpr std::string_view kSignalSourceKindsSql =
    R"sql(SELECT source_kind FROM source_mappings WHERE target_table_id = ?1)sql";

// A workspace id is matched as a literal prefix of the scope: '%', '_' and the escape character
// inside an id are escaped, since canonical ids keep '_' and an unescaped one would let "w_1"
// claim the scope "wa1:plan". LIKE keeps its case-insensitive ASCII comparison after the id.
inline constexpr std::string_view kWorkspaceForScopeSql =
    "SELECT workspace_id FROM workspaces WHERE ?1 = workspace_id OR ?1 LIKE "
    "replace(replace(replace(workspace_id, '\\', '\\\\'), '%', '\\%'), '_', '\\_') || ':%' "
    "ESCAPE '\\' ORDER BY length(workspace_id) DESC, workspace_id ASC LIMIT 1";

} // namespace sql

// The id of the workspace a scope text names: the workspace whose id equals `scope` or is
// followed in it by ':' ("w1" for "w1:agent-7:plan"); the longest such id wins, among equally
// long ones the smallest. Raises MissingWorkspace when none matches, MissingRow for a NULL id,
// PrepareFailed, BindFailed, StepFailed.
std::string workspaceForScope(const facet_sqlite::Database& db, std::string_view scope);

// Inserts or refreshes a workspace row with a domain profile; the registry writers own it.
using collections_sqlite::upsertWorkspace;

// ---------------------------------------------------------------------------------------------
// Semantic model writers

// A full table write. Texts are bound as copies; they need only live for the call.
struct TableSemanticUpsert {
    std::uint64_t table_id = 0;
    std::string_view workspace_id;
    // Stored in both `table_schema` and `schema_name`.
    std::string_view schema_name;
    std::string_view table_name;
    std::string_view key_column;
    std::string_view content_column;
    std::string_view metadata_column;
    std::optional<std::string_view> vector_column;
    std::string_view language;
    std::optional<std::string_view> business_role;
    std::string_view generation_strategy;
    std::optional<std::string_view> notes;
    bool emit_facets = true;
    bool emit_graph_entity = false;
    bool emit_graph_relation = false;
};

// A full column write. The workspace, schema and table are copied from the table row `table_id`.
struct ColumnSemanticUpsert {
    std::uint64_t column_semantic_id = 0;
    std::uint64_t table_id = 0;
    std::string_view column_name;
    // Stored in both `column_role` and `semantic_role`.
    std::string_view column_role;
    std::optional<std::string_view> data_type;
    std::optional<std::string_view> rich_meta;
    bool is_nullable = true;
};

// The id of the table row with this natural key, if any. Raises PrepareFailed, BindFailed,
// StepFailed, ValueOutOfRange (a negative stored id).
std::optional<std::uint64_t> lookupTableId(const facet_sqlite::Database& db,
                                           std::string_view workspace_id,
                                           std::string_view schema_name,
                                           std::string_view table_name);

// Creates or updates one table row. The natural key (workspace, schema, table) wins over the
// caller's id: a known table is updated under its own id. An unknown table is inserted under
// `row.table_id`, unless that id is already taken by any row (another table of this workspace,
// or any table of another workspace): then TableIdConflict and nothing is written. Other errors:
// those of lookupTableId, PrepareFailed, BindFailed, StepFailed, ValueOutOfRange (an id above
// the signed 64-bit range).
void upsertTableSemanticFull(const facet_sqlite::Database& db, const TableSemanticUpsert& row);

// Overwrites every column the full write owns on row `row_id` (absent optionals with NULL).
// Succeeds whether or not the row exists. Raises PrepareFailed, BindFailed, StepFailed.
void updateTableSemanticRow(const facet_sqlite::Database& db, std::uint64_t row_id,
                            const TableSemanticUpsert& row);

// Short form: no business role or notes, generation strategy "unknown", emits facets only.
void upsertTableSemantic(const facet_sqlite::Database& db, std::uint64_t table_id,
                         std::string_view workspace_id, std::string_view schema_name,
                         std::string_view table_name, std::string_view key_column,
                         std::string_view content_column, std::string_view metadata_column,
                         std::optional<std::string_view> vector_column, std::string_view language);

// Inserts or replaces one column row; a row of the same workspace that holds the same id or the
// same (schema, table, column) is replaced. Raises NotFound (no table row `table_id`), MissingRow
// (that row lacks its workspace, schema or table), WorkspaceMismatch (the id belongs to a
// column of another workspace), PrepareFailed, BindFailed, StepFailed, ValueOutOfRange.
void upsertColumnSemanticFull(const facet_sqlite::Database& db, const ColumnSemanticUpsert& row);

// Short form without rich metadata.
void upsertColumnSemantic(const facet_sqlite::Database& db, std::uint64_t column_semantic_id,
                          std::uint64_t table_id, std::string_view column_name,
                          std::string_view column_role, std::optional<std::string_view> data_type,
                          bool is_nullable);

// Inserts or replaces one relation of `workspace_id` between two table rows, whose schema and
// table names are copied. A relation of the same workspace with the same id or the same natural
// key is replaced. Raises NotFound (either table id unknown), MissingRow, WorkspaceMismatch (the id
// belongs to a relation of another workspace), PrepareFailed, BindFailed, StepFailed,
// ValueOutOfRange.
void upsertRelationSemanticWithFk(const facet_sqlite::Database& db,
                                  std::uint64_t relation_semantic_id, std::string_view workspace_id,
                                  std::uint64_t source_table_id, std::uint64_t target_table_id,
                                  std::string_view fk_column, std::string_view relation_kind,
                                  std::string_view relation_name,
                                  std::optional<std::string_view> edge_type,
                                  std::string_view metadata_json);

// The same with the empty foreign-key column, so a second such relation between the same two
// tables of a workspace replaces the first.
void upsertRelationSemantic(const facet_sqlite::Database& db, std::uint64_t relation_semantic_id,
                            std::string_view workspace_id, std::uint64_t source_table_id,
                            std::uint64_t target_table_id, std::string_view relation_kind,
                            std::string_view relation_name,
                            std::optional<std::string_view> edge_type,
                            std::string_view metadata_json);

// Inserts or replaces one source mapping; a mapping of the same workspace with the same id or
// source key is replaced. Raises WorkspaceMismatch (the id belongs to a mapping of another
// workspace), PrepareFailed, BindFailed, StepFailed, ValueOutOfRange.
void upsertSourceMapping(const facet_sqlite::Database& db, std::uint64_t source_mapping_id,
                         std::string_view workspace_id, std::string_view source_key,
                         std::string_view source_kind, std::optional<std::uint64_t> target_table_id,
                         std::string_view metadata_json);

// One more than the largest id of the whole table (all workspaces); 1 for an empty table.
// Raise PrepareFailed, StepFailed, ValueOutOfRange.
std::uint64_t nextTableId(const facet_sqlite::Database& db);
std::uint64_t nextColumnSemanticId(const facet_sqlite::Database& db);
std::uint64_t nextRelationSemanticId(const facet_sqlite::Database& db);
std::uint64_t nextSourceMappingId(const facet_sqlite::Database& db);

// ---------------------------------------------------------------------------------------------
// Model export
//
// Reads one workspace's semantic model and enriches every table with values derived from counts
// of its column roles, relations and source mappings (never from the described tables' data):
// a role, a volume class, a generation strategy, a notes document and four emit flags, plus
// generation hints for the whole workspace. The export only reads and opens no transaction; on a
// connection in autocommit mode each statement sees the committed state of its own moment.

inline constexpr std::string_view kWorkspaceExportSchemaVersion = "1.0.0";
inline constexpr std::uint32_t kWorkspaceExportTimeWindowDays = 90;

struct WorkspaceMetadata {
    std::string workspace_id;
    // The workspace id again: the export does not read the stored label.
    std::string label;
    std::string description;
    // `domain_profile_json` exactly as stored, not parsed.
    std::string domain_profile;
    std::string schema_name = "main";
};

struct TableExport {
    std::string schema_name;
    std::string table_name;
    std::string table_role;
    std::optional<std::string> entity_family;
    std::optional<std::string> primary_time_column;
    std::string volume_driver;
    std::string generation_strategy;
    bool emit_facets = false;
    bool emit_graph_entities = false;
    bool emit_graph_relations = false;
    bool emit_projections = false;
    // A compact JSON object of the counts the derived values came from.
    std::string notes_json;
};

struct ColumnExport {
    std::string schema_name;
    std::string table_name;
    std::string column_name;
    std::string column_role;
    std::optional<std::string> semantic_type;
    std::optional<std::string> facet_key;
    std::optional<std::string> graph_usage;
    std::optional<std::string> projection_signal;
    bool is_nullable = true;
};

struct RelationExport {
    std::string source_schema;
    std::string source_table;
    std::string source_column = "id";
    std::string target_schema;
    std::string target_table;
    std::string target_column = "id";
    std::optional<std::string> relation_role;
    bool hierarchical = false;
    std::optional<std::string> graph_label;
    std::string cardinality = "1:n";
};

struct SourceMappingExport {
    std::string source_key;
    std::string source_kind;
    // "schema.table" of the target table row; absent without a target or when the row is gone.
    std::optional<std::string> target_table;
    std::string metadata_json;
};

struct GenerationHints {
    // "schema.table" of every exported table, in table list order.
    std::vector<std::string> table_order;
    std::uint64_t estimated_total_rows = 0;
    std::string domain_profile;
    std::uint32_t time_window_days = kWorkspaceExportTimeWindowDays;
};

struct WorkspaceExport {
    std::string_view schema_version = kWorkspaceExportSchemaVersion;
    // Absent only when the workspace row does not exist.
    std::optional<WorkspaceMetadata> workspace;
    std::vector<TableExport> tables;
    std::vector<ColumnExport> columns;
    std::vector<RelationExport> relations;
    std::vector<SourceMappingExport> source_mappings;
    GenerationHints generation_hints;
    std::vector<std::string> validation_warnings;
};

enum class VolumeClass : std::uint8_t { tiny = 0, low = 1, medium = 2, high = 3 };

// The values derived for one table.
struct TableSignals {
    std::string volume_driver;
    std::string generation_strategy;
    std::string notes_json;
    bool emit_facets = false;
    bool emit_graph_entities = false;
    bool emit_graph_relations = false;
    bool emit_projections = false;
};

// "reference" for a table keyed by "id", "association" otherwise.
std::string_view inferTableRole(std::string_view key_column) noexcept;

// "id", "fk", "status" and "timestamp" pass through (exact, case-sensitive); all else is "label".
std::string_view mapColumnRole(std::string_view semantic_role) noexcept;

// "tiny", "low" and "high" exactly; every other text is medium.
VolumeClass classifyVolumeDriver(std::string_view volume_driver) noexcept;

// The row estimate the generation hints count for a table of this class.
std::uint64_t estimatedRows(VolumeClass volume) noexcept;

// Counts the column roles, relations and source mappings of table `table_id` and derives its
// signals. Raises PrepareFailed, BindFailed, StepFailed, MissingRow (a NULL role or source kind),
// ValueOutOfRange (an id above the signed 64-bit range).
TableSignals loadTableSignals(const facet_sqlite::Database& db, std::uint64_t table_id,
                              bool has_vector_column, bool has_content_column);

// Table order, estimated rows over the tables' volume classes, the domain profile and the time
// window.
GenerationHints buildGenerationHints(const std::vector<TableExport>& tables,
                                     std::string_view domain_profile);

// The model of `workspace_id`, used verbatim (callers canonicalise it). An unknown workspace is
// not an error: the record then has no metadata, empty lists, empty hints and the one warning
// "Workspace <id> does not exist". A table row that still lacks its schema name, key column or
// content column (the placeholder a facet table registration leaves behind) reads them as empty.
// Raises PrepareFailed, BindFailed, StepFailed, MissingRow (another required NULL),
// ValueOutOfRange (a negative table id).
WorkspaceExport exportWorkspaceModel(const facet_sqlite::Database& db,
                                     std::string_view workspace_id);

// The "workspace_export" document tree: every key always present in its fixed order, absent
// optionals as null. The tree copies its texts, so it may outlive `model`.
toon::value::Value buildWorkspaceExportValue(const WorkspaceExport& model);

// The model of `workspace_id` as TOON text (no final LF). Raises the export's errors and the
// encoder's.
std::string exportWorkspaceModelToon(const facet_sqlite::Database& db,
                                     std::string_view workspace_id);

} // namespace workspace_sqlite
