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

#include "collections_sqlite.hpp"
#include "facet_sqlite.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace workspace_sqlite {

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
// (that row lacks its workspace, schema or table), TableIdConflict (the id belongs to a column
// of another workspace), PrepareFailed, BindFailed, StepFailed, ValueOutOfRange.
void upsertColumnSemanticFull(const facet_sqlite::Database& db, const ColumnSemanticUpsert& row);

// Short form without rich metadata.
void upsertColumnSemantic(const facet_sqlite::Database& db, std::uint64_t column_semantic_id,
                          std::uint64_t table_id, std::string_view column_name,
                          std::string_view column_role, std::optional<std::string_view> data_type,
                          bool is_nullable);

// Inserts or replaces one relation of `workspace_id` between two table rows, whose schema and
// table names are copied. A relation of the same workspace with the same id or the same natural
// key is replaced. Raises NotFound (either table id unknown), MissingRow, TableIdConflict (the id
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
// source key is replaced. Raises TableIdConflict (the id belongs to a mapping of another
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

} // namespace workspace_sqlite
