/*
 * Turns calls about tables, columns, relations and source mappings into single-row SQLite writes,
 * with fixed SQL texts whose numbered parameters must match the bind calls below. The column,
 * relation and mapping writers first look for a holder of the id in another workspace, and the
 * column and relation writers also copy names from the `table_semantics` rows they point to, so
 * those table rows must be written first. Only then does an INSERT OR REPLACE run. Table rows take
 * another path: a lookup by natural key chooses between an UPDATE and a plain INSERT. Short-form
 * functions fill in defaults and pass through the full ones.
 */
#include "workspace_sqlite.hpp"

#include "errors.hpp"

#include <limits>
#include <sqlite3.h>
#include <string>

namespace workspace_sqlite {
namespace {

// The workspace is part of the key, so the same schema and table described in two workspaces are
// two rows with two ids.
constexpr std::string_view kLookupTableIdSql =
    R"sql(SELECT table_id FROM table_semantics WHERE workspace_id = ?1 AND table_schema = ?2 AND table_name = ?3 LIMIT 1)sql";

// Gives no row when the id is free. Otherwise the single value is 1 if the holder has the same
// schema and table name and 0 if not; the workspace is left out of the comparison on purpose of
// telling those two conflicts apart.
constexpr std::string_view kTableIdHolderSql =
    R"sql(SELECT (table_schema = ?2 AND table_name = ?3) FROM table_semantics WHERE table_id = ?1)sql";

// Sixteen columns from fifteen parameters, because ?3 fills both `table_schema` and `schema_name`.
// A plain INSERT, not OR REPLACE, so a taken id fails the statement and does not delete the row
// that holds it.
constexpr std::string_view kInsertTableSql =
    R"sql(INSERT INTO table_semantics(table_id, workspace_id, table_schema, table_name, business_role, generation_strategy, emit_facets, emit_graph_entity, emit_graph_relation, notes, schema_name, key_column, content_column, metadata_column, vector_column, language) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?3, ?11, ?12, ?13, ?14, ?15))sql";

// Numbers its parameters exactly as the insert does, which lets one bind function serve both; a
// change to one text has to be made in the other and in `bindTableRow`. The id appears only in the
// WHERE clause, so a row keeps its id through an update.
constexpr std::string_view kUpdateTableSql =
    R"sql(UPDATE table_semantics SET workspace_id = ?2, table_schema = ?3, table_name = ?4, business_role = ?5, generation_strategy = ?6, emit_facets = ?7, emit_graph_entity = ?8, emit_graph_relation = ?9, notes = ?10, schema_name = ?3, key_column = ?11, content_column = ?12, metadata_column = ?13, vector_column = ?14, language = ?15, updated_at = CURRENT_TIMESTAMP WHERE table_id = ?1)sql";

// The column order is the field order of `TableRow`, which is read by position.
constexpr std::string_view kTableRowSql =
    R"sql(SELECT workspace_id, table_schema, table_name FROM table_semantics WHERE table_id = ?1)sql";

// ?7 appears twice so that both role columns get the same value. Since a replace is a delete plus
// an insert, a column of the table not named here goes back to its default when a row is replaced.
constexpr std::string_view kUpsertColumnSql =
    R"sql(INSERT OR REPLACE INTO column_semantics(column_semantic_id, workspace_id, table_id, table_schema, table_name, column_name, column_role, semantic_role, data_type, is_nullable, rich_meta) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?8, ?9, ?10))sql";

// Thirteen parameters, with the foreign-key column at ?7. Use it only with a foreign-key value, or
// the positions bound after it will be off by one.
constexpr std::string_view kUpsertRelationWithFkSql =
    R"sql(INSERT OR REPLACE INTO relation_semantics(relation_semantic_id, workspace_id, from_schema, from_table, to_schema, to_table, fk_column, relation_kind, relation_name, source_table_id, target_table_id, edge_type, metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13))sql";

// Twelve parameters: '' stands in the text where the long form has ?7, so the relation kind moves
// from ?8 to ?7 and the metadata from ?13 to ?12.
constexpr std::string_view kUpsertRelationSql =
    R"sql(INSERT OR REPLACE INTO relation_semantics(relation_semantic_id, workspace_id, from_schema, from_table, to_schema, to_table, fk_column, relation_kind, relation_name, source_table_id, target_table_id, edge_type, metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '', ?7, ?8, ?9, ?10, ?11, ?12))sql";

constexpr std::string_view kUpsertSourceMappingSql =
    R"sql(INSERT OR REPLACE INTO source_mappings(source_mapping_id, workspace_id, source_key, source_kind, target_table_id, metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6))sql";

// INSERT OR REPLACE deletes whatever row holds the id first; these find a holder in another
// workspace, whose row the write must not take over.
constexpr std::string_view kForeignColumnHolderSql =
    R"sql(SELECT 1 FROM column_semantics WHERE column_semantic_id = ?1 AND workspace_id <> ?2 LIMIT 1)sql";
constexpr std::string_view kForeignRelationHolderSql =
    R"sql(SELECT 1 FROM relation_semantics WHERE relation_semantic_id = ?1 AND workspace_id <> ?2 LIMIT 1)sql";
constexpr std::string_view kForeignMappingHolderSql =
    R"sql(SELECT 1 FROM source_mappings WHERE source_mapping_id = ?1 AND workspace_id <> ?2 LIMIT 1)sql";

// MAX over an empty table is NULL, which COALESCE turns into 0, so the first id is 1. Gaps are not
// refilled: with ids 3 and 7 stored the result is 8.
constexpr std::string_view kNextTableIdSql =
    R"sql(SELECT COALESCE(MAX(table_id), 0) + 1 FROM table_semantics)sql";
constexpr std::string_view kNextColumnSemanticIdSql =
    R"sql(SELECT COALESCE(MAX(column_semantic_id), 0) + 1 FROM column_semantics)sql";
constexpr std::string_view kNextRelationSemanticIdSql =
    R"sql(SELECT COALESCE(MAX(relation_semantic_id), 0) + 1 FROM relation_semantics)sql";
constexpr std::string_view kNextSourceMappingIdSql =
    R"sql(SELECT COALESCE(MAX(source_mapping_id), 0) + 1 FROM source_mappings)sql";

// Ids are unsigned in memory but SQLite INTEGER is signed: an id above the signed range would be
// stored negative and then fail every later read, so it is refused up front.
std::int64_t sqlId(std::uint64_t id) {
    // 9223372036854775807 is the last id that passes; 9223372036854775808 is refused.
    if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        raise(Error::ValueOutOfRange, "id above the signed 64-bit range");
    }
    return static_cast<std::int64_t>(id);
}

// The way back from `sqlId`. Without the check a stored -1 would come out as 18446744073709551615,
// an id that `sqlId` would then refuse.
std::uint64_t storedId(std::int64_t value) {
    if (value < 0) {
        raise(Error::ValueOutOfRange, "negative stored id");
    }
    return static_cast<std::uint64_t>(value);
}

int flag(bool value) {
    return value ? 1 : 0;
}

// ?1 row id and ?2..?15 of the table insert and update.
void bindTableRow(facet_sqlite::Statement& stmt, std::uint64_t row_id,
                  const TableSemanticUpsert& row) {
    // `row_id` is passed apart from `row` because an update targets the id found in the database,
    // which can differ from `row.table_id`. The optional texts go through `bindOptionalText`, so
    // an absent one differs from an empty one.
    stmt.bindInt64(1, sqlId(row_id))
        .bindText(2, row.workspace_id)
        .bindText(3, row.schema_name)
        .bindText(4, row.table_name)
        .bindOptionalText(5, row.business_role)
        .bindText(6, row.generation_strategy)
        .bindInt64(7, flag(row.emit_facets))
        .bindInt64(8, flag(row.emit_graph_entity))
        .bindInt64(9, flag(row.emit_graph_relation))
        .bindOptionalText(10, row.notes)
        .bindText(11, row.key_column)
        .bindText(12, row.content_column)
        .bindText(13, row.metadata_column)
        .bindOptionalText(14, row.vector_column)
        .bindText(15, row.language);
}

// Owns its strings, because SQLite's column text does not outlive the statement, and the statement
// ends when `tableRow` returns.
struct TableRow {
    std::string workspace_id;
    std::string table_schema;
    std::string table_name;
};

// Serves as the existence check for the column and relation writers as well as their source of
// names: they call it before they prepare their write, so an unknown table id stops them with
// nothing written.
TableRow tableRow(const facet_sqlite::Database& db, std::uint64_t table_id) {
    facet_sqlite::Statement stmt(db, kTableRowSql);
    stmt.bindInt64(1, sqlId(table_id));
    // step() raises StepFailed itself, so only a real miss reads as NotFound.
    if (!stmt.step()) {
        raise(Error::NotFound, "no table_semantics row " + std::to_string(table_id));
    }
    // Only NULL is refused; an empty string passes and is copied as it is.
    if (stmt.columnIsNull(0) || stmt.columnIsNull(1) || stmt.columnIsNull(2)) {
        raise(Error::MissingRow, "table_semantics row without workspace, schema or table");
    }
    return TableRow{stmt.columnText(0), stmt.columnText(1), stmt.columnText(2)};
}

// `sql` must take the id as ?1 and the workspace as ?2 and give a row only for a foreign holder. A
// free id and an id held in the same workspace both give no row, so the caller may go on to insert
// or replace.
void refuseForeignHolder(const facet_sqlite::Database& db, std::string_view sql, std::int64_t id,
                         std::string_view workspace_id) {
    facet_sqlite::Statement stmt(db, sql);
    stmt.bindInt64(1, id).bindText(2, workspace_id);
    if (stmt.step()) {
        raise(Error::TableIdConflict,
              "id " + std::to_string(id) + " belongs to a row of another workspace");
    }
}

// `sql` must be an aggregate without GROUP BY. Such a query gives one row even for an empty table,
// so a missing row is an error and not the empty case.
std::uint64_t nextId(const facet_sqlite::Database& db, std::string_view sql) {
    facet_sqlite::Statement stmt(db, sql);
    if (!stmt.step()) {
        raise(Error::StepFailed, "next-id query gave no row");
    }
    // MAX + 1 past the signed range turns into a REAL; that is no usable id.
    if (stmt.columnType(0) != SQLITE_INTEGER) {
        raise(Error::ValueOutOfRange, "next id outside the signed 64-bit range");
    }
    return storedId(stmt.columnInt64(0));
}

// Shared body of both relation writers. `sql` and `fk_column` must be chosen together: the long
// text with a value, the short text with `std::nullopt`.
void upsertRelation(const facet_sqlite::Database& db, std::string_view sql,
                    std::uint64_t relation_semantic_id, std::string_view workspace_id,
                    std::uint64_t source_table_id, std::uint64_t target_table_id,
                    std::optional<std::string_view> fk_column, std::string_view relation_kind,
                    std::string_view relation_name, std::optional<std::string_view> edge_type,
                    std::string_view metadata_json) {
    // The range check, both table lookups and the holder check can each raise, and all come before
    // the replace is prepared, so a refused relation leaves the old row in place.
    const std::int64_t id = sqlId(relation_semantic_id);
    const TableRow source = tableRow(db, source_table_id);
    const TableRow target = tableRow(db, target_table_id);
    refuseForeignHolder(db, kForeignRelationHolderSql, id, workspace_id);

    facet_sqlite::Statement stmt(db, sql);
    stmt.bindInt64(1, id)
        .bindText(2, workspace_id)
        .bindText(3, source.table_schema)
        .bindText(4, source.table_name)
        .bindText(5, target.table_schema)
        .bindText(6, target.table_name);
    // The short form has the empty foreign-key column in its text, and every later parameter
    // one position lower.
    int next = 7;
    // With a foreign key, `next` goes from 7 to 8 and the kind to metadata values land on ?8 to
    // ?13. Without one it stays 7 and they land on ?7 to ?12.
    if (fk_column) {
        stmt.bindText(next++, *fk_column);
    }
    stmt.bindText(next, relation_kind)
        .bindText(next + 1, relation_name)
        .bindInt64(next + 2, sqlId(source_table_id))
        .bindInt64(next + 3, sqlId(target_table_id))
        .bindOptionalText(next + 4, edge_type)
        .bindText(next + 5, metadata_json);
    stmt.stepDone();
}

} // namespace

std::optional<std::uint64_t> lookupTableId(const facet_sqlite::Database& db,
                                           std::string_view workspace_id,
                                           std::string_view schema_name,
                                           std::string_view table_name) {
    facet_sqlite::Statement stmt(db, kLookupTableIdSql);
    stmt.bindText(1, workspace_id).bindText(2, schema_name).bindText(3, table_name);
    // A step error raises StepFailed here; it must not pass for "no such table", which would
    // send the caller on to insert a duplicate.
    if (!stmt.step()) {
        return std::nullopt;
    }
    return storedId(stmt.columnInt64(0));
}

void upsertTableSemanticFull(const facet_sqlite::Database& db, const TableSemanticUpsert& row) {
    // On this path `row.table_id` is never read: if the table is stored under 4 and the caller
    // passes 9, row 4 is updated and 9 stays unused.
    if (const auto found = lookupTableId(db, row.workspace_id, row.schema_name, row.table_name)) {
        updateTableSemanticRow(db, *found, row);
        return;
    }
    {
        // The block ends the life of the holder query before the insert is prepared. Falling out
        // of it means that the id is free.
        facet_sqlite::Statement holder(db, kTableIdHolderSql);
        holder.bindInt64(1, sqlId(row.table_id))
            .bindText(2, row.schema_name)
            .bindText(3, row.table_name);
        if (holder.step()) {
            // The natural key is unknown in this workspace, so whoever holds the id is either
            // another table or this table of another workspace; both stay untouched.
            const bool same_table = holder.columnInt64(0) != 0;
            raise(Error::TableIdConflict,
                  "table id " + std::to_string(row.table_id) +
                      (same_table ? " holds the same table in another workspace"
                                  : " holds another table"));
        }
    }
    facet_sqlite::Statement insert(db, kInsertTableSql);
    bindTableRow(insert, row.table_id, row);
    insert.stepDone();
}

// The row is chosen by `row_id` alone. An UPDATE that matches nothing still completes normally in
// SQLite, so a missing row is not reported.
void updateTableSemanticRow(const facet_sqlite::Database& db, std::uint64_t row_id,
                            const TableSemanticUpsert& row) {
    facet_sqlite::Statement stmt(db, kUpdateTableSql);
    bindTableRow(stmt, row_id, row);
    stmt.stepDone();
}

void upsertTableSemantic(const facet_sqlite::Database& db, std::uint64_t table_id,
                         std::string_view workspace_id, std::string_view schema_name,
                         std::string_view table_name, std::string_view key_column,
                         std::string_view content_column, std::string_view metadata_column,
                         std::optional<std::string_view> vector_column, std::string_view language) {
    TableSemanticUpsert row;
    row.table_id = table_id;
    row.workspace_id = workspace_id;
    row.schema_name = schema_name;
    row.table_name = table_name;
    row.key_column = key_column;
    row.content_column = content_column;
    row.metadata_column = metadata_column;
    row.vector_column = vector_column;
    row.language = language;
    // These defaults are written on an update too. Calling the short form for a table that already
    // has a business role, notes or another strategy sets them to NULL, NULL and "unknown", and
    // resets the emit flags.
    row.business_role = std::nullopt;
    row.generation_strategy = "unknown";
    row.notes = std::nullopt;
    row.emit_facets = true;
    row.emit_graph_entity = false;
    row.emit_graph_relation = false;
    upsertTableSemanticFull(db, row);
}

// The caller gives no workspace: it comes from the table row, so a column is always filed under
// the workspace of its table.
void upsertColumnSemanticFull(const facet_sqlite::Database& db, const ColumnSemanticUpsert& row) {
    const std::int64_t id = sqlId(row.column_semantic_id);
    const TableRow table = tableRow(db, row.table_id);
    refuseForeignHolder(db, kForeignColumnHolderSql, id, table.workspace_id);

    facet_sqlite::Statement stmt(db, kUpsertColumnSql);
    stmt.bindInt64(1, id)
        .bindText(2, table.workspace_id)
        .bindInt64(3, sqlId(row.table_id))
        .bindText(4, table.table_schema)
        .bindText(5, table.table_name)
        .bindText(6, row.column_name)
        .bindText(7, row.column_role)
        .bindOptionalText(8, row.data_type)
        .bindInt64(9, flag(row.is_nullable))
        .bindOptionalText(10, row.rich_meta);
    stmt.stepDone();
}

void upsertColumnSemantic(const facet_sqlite::Database& db, std::uint64_t column_semantic_id,
                          std::uint64_t table_id, std::string_view column_name,
                          std::string_view column_role, std::optional<std::string_view> data_type,
                          bool is_nullable) {
    ColumnSemanticUpsert row;
    row.column_semantic_id = column_semantic_id;
    row.table_id = table_id;
    row.column_name = column_name;
    row.column_role = column_role;
    row.data_type = data_type;
    // Because the full write replaces the row, metadata stored earlier under this column is
    // dropped and not kept.
    row.rich_meta = std::nullopt;
    row.is_nullable = is_nullable;
    upsertColumnSemanticFull(db, row);
}

void upsertRelationSemanticWithFk(const facet_sqlite::Database& db,
                                  std::uint64_t relation_semantic_id, std::string_view workspace_id,
                                  std::uint64_t source_table_id, std::uint64_t target_table_id,
                                  std::string_view fk_column, std::string_view relation_kind,
                                  std::string_view relation_name,
                                  std::optional<std::string_view> edge_type,
                                  std::string_view metadata_json) {
    // `fk_column` turns into an engaged optional even when it is empty, so ?7 is still bound and
    // the long text's positions hold.
    upsertRelation(db, kUpsertRelationWithFkSql, relation_semantic_id, workspace_id,
                   source_table_id, target_table_id, fk_column, relation_kind, relation_name,
                   edge_type, metadata_json);
}

void upsertRelationSemantic(const facet_sqlite::Database& db, std::uint64_t relation_semantic_id,
                            std::string_view workspace_id, std::uint64_t source_table_id,
                            std::uint64_t target_table_id, std::string_view relation_kind,
                            std::string_view relation_name,
                            std::optional<std::string_view> edge_type,
                            std::string_view metadata_json) {
    upsertRelation(db, kUpsertRelationSql, relation_semantic_id, workspace_id, source_table_id,
                   target_table_id, std::nullopt, relation_kind, relation_name, edge_type,
                   metadata_json);
}

void upsertSourceMapping(const facet_sqlite::Database& db, std::uint64_t source_mapping_id,
                         std::string_view workspace_id, std::string_view source_key,
                         std::string_view source_kind, std::optional<std::uint64_t> target_table_id,
                         std::string_view metadata_json) {
    // No table row is read for a mapping, so the workspace comes from the caller and the target is
    // stored as an id alone, without copied names.
    const std::int64_t id = sqlId(source_mapping_id);
    refuseForeignHolder(db, kForeignMappingHolderSql, id, workspace_id);

    facet_sqlite::Statement stmt(db, kUpsertSourceMappingSql);
    stmt.bindInt64(1, id)
        .bindText(2, workspace_id)
        .bindText(3, source_key)
        .bindText(4, source_kind);
    // No target is stored as NULL, which stays distinct from a target id of 0. Both branches fill
    // ?5, so the metadata is ?6 either way.
    if (target_table_id) {
        stmt.bindInt64(5, sqlId(*target_table_id));
    } else {
        stmt.bindNull(5);
    }
    stmt.bindText(6, metadata_json);
    stmt.stepDone();
}

// Reserves nothing: two calls with no insert between them give the same id. The same holds for the
// three functions below, which differ only in the table they query.
std::uint64_t nextTableId(const facet_sqlite::Database& db) {
    return nextId(db, kNextTableIdSql);
}

std::uint64_t nextColumnSemanticId(const facet_sqlite::Database& db) {
    return nextId(db, kNextColumnSemanticIdSql);
}

std::uint64_t nextRelationSemanticId(const facet_sqlite::Database& db) {
    return nextId(db, kNextRelationSemanticIdSql);
}

std::uint64_t nextSourceMappingId(const facet_sqlite::Database& db) {
    return nextId(db, kNextSourceMappingIdSql);
}

} // namespace workspace_sqlite
