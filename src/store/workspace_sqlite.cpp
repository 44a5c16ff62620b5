/*
 * Stores the description of a workspace's tables, columns, relations and source mappings in
 * SQLite, and turns it back into one export document. A table is looked up by workspace, schema
 * and name before it is written; the other three kinds replace the row under a caller-given id
 * once no other workspace is found holding that id. Columns and relations copy names from
 * table_semantics, so their tables must be registered first. The export reads under one snapshot,
 * derives signals per table from column roles, relation counts and mapping kinds, sums row
 * estimates from those signals and builds a toon value tree. An unknown workspace yields a
 * document with a warning instead of an error.
 */
#include "store/workspace_sqlite.hpp"

#include "base/errors.hpp"
#include "base/growth_watch.hpp"
#include "base/json_writer.hpp"
#include "toon/toon_exports.hpp"

#include <cstddef>
#include <sqlite3.h>
#include <string>
#include <utility>

namespace workspace_sqlite {

// Reads only the first row of the query. A scope without a row raises MissingWorkspace, while a
// row whose id is NULL raises MissingRow, so callers can tell an unknown scope from damaged data
// and never get an empty id in place of either.
std::string workspaceForScope(const facet_sqlite::Database& db, std::string_view scope) {
    facet_sqlite::Statement stmt(db, sql::kWorkspaceForScopeSql);
    stmt.bindText(1, scope);
    if (!stmt.step()) {
        raise(Error::MissingWorkspace, "no workspace for scope '" + std::string(scope) + "'");
    }
    if (stmt.columnIsNull(0)) {
        raise(Error::MissingRow, "workspace with a NULL id");
    }
    return stmt.columnText(0);
}
namespace {

// The natural key of a table is workspace, schema and name together, so the same schema and name
// may be registered in several workspaces under different ids.
constexpr std::string_view kLookupTableIdSql =
    R"sql(SELECT table_id FROM table_semantics WHERE workspace_id = ?1 AND table_schema = ?2 AND table_name = ?3 LIMIT 1)sql";

// Gives no row when the id is free. Otherwise the single column is 1 if the holder has the schema
// and name in ?2 and ?3, and 0 if it describes a different table; the workspace is deliberately
// not compared.
constexpr std::string_view kTableIdHolderSql =
    R"sql(SELECT (table_schema = ?2 AND table_name = ?3) FROM table_semantics WHERE table_id = ?1)sql";

// Sixteen columns from fifteen parameters: ?3 fills both table_schema and its mirror schema_name,
// which the export reads. It is a plain INSERT, so it cannot displace an existing row the way
// INSERT OR REPLACE would.
constexpr std::string_view kInsertTableSql =
    R"sql(INSERT INTO table_semantics(table_id, workspace_id, table_schema, table_name, business_role, generation_strategy, emit_facets, emit_graph_entity, emit_graph_relation, notes, schema_name, key_column, content_column, metadata_column, vector_column, language) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?3, ?11, ?12, ?13, ?14, ?15))sql";

// Uses the same parameter numbers as the insert, so bindTableRow serves both; renumbering one
// means renumbering the other. ?3 again keeps table_schema and schema_name equal, and updated_at
// is moved by hand because an UPDATE does not reapply a column default.
constexpr std::string_view kUpdateTableSql =
    R"sql(UPDATE table_semantics SET workspace_id = ?2, table_schema = ?3, table_name = ?4, business_role = ?5, generation_strategy = ?6, emit_facets = ?7, emit_graph_entity = ?8, emit_graph_relation = ?9, notes = ?10, schema_name = ?3, key_column = ?11, content_column = ?12, metadata_column = ?13, vector_column = ?14, language = ?15, updated_at = CURRENT_TIMESTAMP WHERE table_id = ?1)sql";

constexpr std::string_view kTableRowSql =
    R"sql(SELECT workspace_id, table_schema, table_name FROM table_semantics WHERE table_id = ?1)sql";

// ?7 is written to both column_role and semantic_role, so the two agree in every row this
// statement writes. The export reads only semantic_role.
constexpr std::string_view kUpsertColumnSql =
    R"sql(INSERT OR REPLACE INTO column_semantics(column_semantic_id, workspace_id, table_id, table_schema, table_name, column_name, column_role, semantic_role, data_type, is_nullable, rich_meta) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?8, ?9, ?10))sql";

// Thirteen parameters, with the foreign-key column at ?7. Must be paired with a present fk_column
// in upsertRelation, since the positions after it depend on that.
constexpr std::string_view kUpsertRelationWithFkSql =
    R"sql(INSERT OR REPLACE INTO relation_semantics(relation_semantic_id, workspace_id, from_schema, from_table, to_schema, to_table, fk_column, relation_kind, relation_name, source_table_id, target_table_id, edge_type, metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13))sql";

// Twelve parameters: fk_column is the literal '' and everything from relation_kind on sits one
// number lower than in the form with a foreign key.
constexpr std::string_view kUpsertRelationSql =
    R"sql(INSERT OR REPLACE INTO relation_semantics(relation_semantic_id, workspace_id, from_schema, from_table, to_schema, to_table, fk_column, relation_kind, relation_name, source_table_id, target_table_id, edge_type, metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '', ?7, ?8, ?9, ?10, ?11, ?12))sql";

// INSERT OR REPLACE writes a whole new row, so nothing of an earlier row under the same id
// survives, including columns that are not named here.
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

// An empty table gives 1 through the COALESCE. With ids 3 and 7 stored the result is 8: gaps are
// not filled. The maximum runs over the rows of all workspaces, because ids are shared between
// them. Nothing is reserved by asking, so two calls without an insert between them give the same
// number.
constexpr std::string_view kNextTableIdSql =
    R"sql(SELECT COALESCE(MAX(table_id), 0) + 1 FROM table_semantics)sql";
constexpr std::string_view kNextColumnSemanticIdSql =
    R"sql(SELECT COALESCE(MAX(column_semantic_id), 0) + 1 FROM column_semantics)sql";
constexpr std::string_view kNextRelationSemanticIdSql =
    R"sql(SELECT COALESCE(MAX(relation_semantic_id), 0) + 1 FROM relation_semantics)sql";
constexpr std::string_view kNextSourceMappingIdSql =
    R"sql(SELECT COALESCE(MAX(source_mapping_id), 0) + 1 FROM source_mappings)sql";

using facet_sqlite::checkedInt64;

// SQLite integers are signed while ids are unsigned here. Without the check a stored -1 would turn
// into 18446744073709551615 and be passed on as a real id.
std::uint64_t storedId(std::int64_t value) {
    if (value < 0) {
        raise(Error::ValueOutOfRange, "negative stored id");
    }
    return static_cast<std::uint64_t>(value);
}

// SQLite has no boolean storage class, so flags are kept as the integers 1 and 0.
int flag(bool value) {
    return value ? 1 : 0;
}

// ?1 row id and ?2..?15 of the table insert and update.
void bindTableRow(facet_sqlite::Statement& stmt, std::uint64_t row_id,
                  const TableSemanticUpsert& row) {
    // The id comes from `row_id`, not from row.table_id: on an update the row found by its natural
    // key may have a different id from the one the caller proposed.
    stmt.bindUint64(1, row_id)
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

// The identity behind a table id, copied out of the statement so that it outlives it. Column and
// relation rows repeat these values.
struct TableRow {
    std::string workspace_id;
    std::string table_schema;
    std::string table_name;
};

// Resolves a table id for the writers of columns and relations. An unknown id raises NotFound,
// which is how a column or relation of an unregistered table is refused.
TableRow tableRow(const facet_sqlite::Database& db, std::uint64_t table_id) {
    facet_sqlite::Statement stmt(db, kTableRowSql);
    stmt.bindUint64(1, table_id);
    // step() raises StepFailed itself, so only a real miss reads as NotFound.
    if (!stmt.step()) {
        raise(Error::NotFound, "no table_semantics row " + std::to_string(table_id));
    }
    // The three values are copied into dependent rows, so a NULL is stopped here rather than
    // spread into them as an empty text.
    if (stmt.columnIsNull(0) || stmt.columnIsNull(1) || stmt.columnIsNull(2)) {
        raise(Error::MissingRow, "table_semantics row without workspace, schema or table");
    }
    return TableRow{stmt.columnText(0), stmt.columnText(1), stmt.columnText(2)};
}

// `sql` must be one of the kForeign...HolderSql texts, which take the id as ?1 and the workspace
// as ?2. A holder in the same workspace gives no row and passes, so rewriting one's own row stays
// possible. Has to run before the INSERT OR REPLACE, which would already have deleted the other
// workspace's row.
void refuseForeignHolder(const facet_sqlite::Database& db, std::string_view sql, std::int64_t id,
                         std::string_view workspace_id) {
    facet_sqlite::Statement stmt(db, sql);
    stmt.bindInt64(1, id).bindText(2, workspace_id);
    if (stmt.step()) {
        raise(Error::WorkspaceMismatch,
              "id " + std::to_string(id) + " belongs to a row of another workspace");
    }
}

// Shared by the four next-id functions; `sql` must give one integer in its first column.
std::uint64_t nextId(const facet_sqlite::Database& db, std::string_view sql) {
    facet_sqlite::Statement stmt(db, sql);
    // An aggregate without GROUP BY yields a row even for an empty table, so getting none is
    // treated as a failure and not as "start at 1".
    if (!stmt.step()) {
        raise(Error::StepFailed, "next-id query gave no row");
    }
    // MAX + 1 past the signed range turns into a REAL; that is no usable id.
    if (stmt.columnType(0) != SQLITE_INTEGER) {
        raise(Error::ValueOutOfRange, "next id outside the signed 64-bit range");
    }
    // A table whose largest id is -5 would give -4 here; storedId raises for it instead of
    // wrapping it into a huge unsigned id.
    return storedId(stmt.columnInt64(0));
}

// Common path of both public relation writers. `sql` and `fk_column` must match: the form with a
// foreign key needs a value, the short form needs nullopt, or the parameters after position 6 land
// in the wrong columns. All checks come before the write, so a refused relation leaves the stored
// row as it was.
void upsertRelation(const facet_sqlite::Database& db, std::string_view sql,
                    std::uint64_t relation_semantic_id, std::string_view workspace_id,
                    std::uint64_t source_table_id, std::uint64_t target_table_id,
                    std::optional<std::string_view> fk_column, std::string_view relation_kind,
                    std::string_view relation_name, std::optional<std::string_view> edge_type,
                    std::string_view metadata_json) {
    const std::int64_t id = checkedInt64(relation_semantic_id);
    // Both ends are resolved from their ids, so the schema and table names stored in the relation
    // come from table_semantics and not from the caller. An unknown source or target raises
    // NotFound at this point.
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
    // With a foreign key it takes position 7, relation_kind follows at 8 and metadata_json ends at
    // 13. Without one, `next` stays 7, so relation_kind is at 7 and metadata_json at 12.
    if (fk_column) {
        stmt.bindText(next++, *fk_column);
    }
    stmt.bindText(next, relation_kind)
        .bindText(next + 1, relation_name)
        .bindUint64(next + 2, source_table_id)
        .bindUint64(next + 3, target_table_id)
        .bindOptionalText(next + 4, edge_type)
        .bindText(next + 5, metadata_json);
    stmt.stepDone();
}

} // namespace

// Finds the id under which a table is already registered in this workspace. nullopt means only
// that no row matched; a negative stored id raises through storedId.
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

// The natural key decides first and the proposed id second. If the table is already stored under
// id 4 and row.table_id is 9, row 4 is updated and 9 is not used, so rows that refer to id 4 keep
// their target. Only for an unknown key does row.table_id matter, and then it must be free: a
// taken id raises TableIdConflict.
void upsertTableSemanticFull(const facet_sqlite::Database& db, const TableSemanticUpsert& row) {
    if (const auto found = lookupTableId(db, row.workspace_id, row.schema_name, row.table_name)) {
        updateTableSemanticRow(db, *found, row);
        return;
    }
    {
        // The block ends the holder statement before the insert is prepared, so no read on
        // table_semantics is still open during the write.
        facet_sqlite::Statement holder(db, kTableIdHolderSql);
        holder.bindUint64(1, row.table_id).bindText(2, row.schema_name).bindText(3, row.table_name);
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
    // Reached only when the natural key is unknown in the workspace and no row holds the id.
    facet_sqlite::Statement insert(db, kInsertTableSql);
    bindTableRow(insert, row.table_id, row);
    insert.stepDone();
}

// Overwrites every described column of the row `row_id`, including its workspace, schema and name;
// row.table_id is not read. An id that matches no row changes nothing and is not reported here, so
// callers should have looked the id up first, as upsertTableSemanticFull does.
void updateTableSemanticRow(const facet_sqlite::Database& db, std::uint64_t row_id,
                            const TableSemanticUpsert& row) {
    facet_sqlite::Statement stmt(db, kUpdateTableSql);
    bindTableRow(stmt, row_id, row);
    stmt.stepDone();
}

// Short form that fills in fixed values for what the caller does not give. Because an update
// writes all those columns, calling it for a table that is already registered also resets its
// business role and notes to NULL, its strategy to "unknown" and its emit flags to the values
// below.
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
    row.business_role = std::nullopt;
    // These stored values do not shape the export: exportTables derives strategy and emit flags
    // afresh from the signals of the table.
    row.generation_strategy = "unknown";
    row.notes = std::nullopt;
    row.emit_facets = true;
    row.emit_graph_entity = false;
    row.emit_graph_relation = false;
    upsertTableSemanticFull(db, row);
}

// The caller names the table only by id; workspace, schema and table name come from its stored
// row, so a column cannot be filed under a workspace other than its table's. The table must exist,
// or tableRow raises NotFound.
void upsertColumnSemanticFull(const facet_sqlite::Database& db, const ColumnSemanticUpsert& row) {
    const std::int64_t id = checkedInt64(row.column_semantic_id);
    const TableRow table = tableRow(db, row.table_id);
    // Compared with the workspace of the owning table, since that is the workspace the new row
    // will carry.
    refuseForeignHolder(db, kForeignColumnHolderSql, id, table.workspace_id);

    facet_sqlite::Statement stmt(db, kUpsertColumnSql);
    stmt.bindInt64(1, id)
        .bindText(2, table.workspace_id)
        .bindUint64(3, row.table_id)
        .bindText(4, table.table_schema)
        .bindText(5, table.table_name)
        .bindText(6, row.column_name)
        .bindText(7, row.column_role)
        .bindOptionalText(8, row.data_type)
        .bindInt64(9, flag(row.is_nullable))
        .bindOptionalText(10, row.rich_meta);
    stmt.stepDone();
}

// Leaves rich_meta NULL. As the row is replaced as a whole, using this form on a column that was
// written with rich_meta drops that text; use the full form to keep it.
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
    row.rich_meta = std::nullopt;
    row.is_nullable = is_nullable;
    upsertColumnSemanticFull(db, row);
}

// Passes the thirteen-parameter text together with a present fk_column, which is the pairing
// upsertRelation relies on. An empty `fk_column` still counts as present and is bound as an empty
// text.
void upsertRelationSemanticWithFk(const facet_sqlite::Database& db,
                                  std::uint64_t relation_semantic_id, std::string_view workspace_id,
                                  std::uint64_t source_table_id, std::uint64_t target_table_id,
                                  std::string_view fk_column, std::string_view relation_kind,
                                  std::string_view relation_name,
                                  std::optional<std::string_view> edge_type,
                                  std::string_view metadata_json) {
    upsertRelation(db, kUpsertRelationWithFkSql, relation_semantic_id, workspace_id,
                   source_table_id, target_table_id, fk_column, relation_kind, relation_name,
                   edge_type, metadata_json);
}

// Stores an empty text as the foreign-key column. Replacing a relation that was written with a
// foreign key through this form therefore clears that column.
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

// Unlike the relation writers, this does not look the target table up: the id is stored as given,
// and the export later joins it to table_semantics and leaves the target out where no row matches.
void upsertSourceMapping(const facet_sqlite::Database& db, std::uint64_t source_mapping_id,
                         std::string_view workspace_id, std::string_view source_key,
                         std::string_view source_kind, std::optional<std::uint64_t> target_table_id,
                         std::string_view metadata_json) {
    const std::int64_t id = checkedInt64(source_mapping_id);
    refuseForeignHolder(db, kForeignMappingHolderSql, id, workspace_id);

    facet_sqlite::Statement stmt(db, kUpsertSourceMappingSql);
    stmt.bindInt64(1, id)
        .bindText(2, workspace_id)
        .bindText(3, source_key)
        .bindText(4, source_kind);
    // A mapping may have no target. That is stored as NULL, not as 0, which would read as a table
    // id.
    if (target_table_id) {
        stmt.bindUint64(5, *target_table_id);
    } else {
        stmt.bindNull(5);
    }
    stmt.bindText(6, metadata_json);
    stmt.stepDone();
}

// The result is the proposal for TableSemanticUpsert::table_id; it is consumed only if the table
// turns out to be new in its workspace.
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

// ---------------------------------------------------------------------------------------------
// Model export

namespace {

constexpr std::string_view kExportWorkspaceSql =
    R"sql(SELECT workspace_id, domain_profile_json FROM workspaces WHERE workspace_id = ?1)sql";

// This order is also the order of the document's table list and of table_order in the hints.
// SQLite sorts NULL before any text, so rows without a schema_name come first.
constexpr std::string_view kExportTablesSql =
    R"sql(SELECT table_id, schema_name, table_name, key_column, content_column, language, vector_column FROM table_semantics WHERE workspace_id = ?1 ORDER BY schema_name, table_name)sql";

// The workspace is taken from the table row, not from the column's own workspace_id, and the inner
// join leaves out a column whose table row is gone. Both keep the listed columns within the listed
// tables.
constexpr std::string_view kExportColumnsSql =
    R"sql(SELECT ts.schema_name, ts.table_name, cs.column_name, cs.semantic_role, cs.data_type, cs.is_nullable FROM column_semantics cs JOIN table_semantics ts ON ts.table_id = cs.table_id WHERE ts.workspace_id = ?1 ORDER BY ts.schema_name, ts.table_name, cs.column_name)sql";

// Both joins are inner, so a relation is listed only while the source and the target table still
// have a row. Here the workspace filter is on the relation itself.
constexpr std::string_view kExportRelationsSql =
    R"sql(SELECT src.schema_name, src.table_name, dst.schema_name, dst.table_name, rs.relation_name, rs.edge_type FROM relation_semantics rs JOIN table_semantics src ON src.table_id = rs.source_table_id JOIN table_semantics dst ON dst.table_id = rs.target_table_id WHERE rs.workspace_id = ?1 ORDER BY src.schema_name, src.table_name, dst.schema_name, dst.table_name, rs.relation_name)sql";

// The LEFT JOIN keeps mappings that have no target or whose target row is gone; they come back
// with NULL table columns, which exportSourceMappings tests.
constexpr std::string_view kExportSourceMappingsSql =
    R"sql(SELECT sm.source_key, sm.source_kind, ts.schema_name, ts.table_name, sm.metadata_json FROM source_mappings sm LEFT JOIN table_semantics ts ON ts.table_id = sm.target_table_id WHERE sm.workspace_id = ?1 ORDER BY sm.source_key)sql";

// For values the document cannot do without. A single NULL raises MissingRow and ends the whole
// export; `what` names the column in the message.
std::string requiredText(const facet_sqlite::Statement& stmt, int index, std::string_view what) {
    if (stmt.columnIsNull(index)) {
        raise(Error::MissingRow, std::string(what) + " is NULL");
    }
    return stmt.columnText(index);
}

// Registering a facet table inserts a bare table_semantics row that leaves the schema-name
// mirror, key column and content column NULL until a full write fills them. Those rows are real
// tables of the workspace, so they are exported with empty texts rather than failing the whole
// export.
std::string placeholderText(const facet_sqlite::Statement& stmt, int index) {
    return stmt.columnText(index);
}

// "sales" and "orders" give "sales.orders". A placeholder row with an empty schema gives
// ".orders": the dot is written regardless, so the text after it is still the table name.
std::string qualifiedName(std::string_view schema_name, std::string_view table_name) {
    // A copy of what a row gave: a document gathering its records counts it as well.
    growth_watch::gather(schema_name.size() + 1 + table_name.size());
    std::string name;
    name.reserve(schema_name.size() + 1 + table_name.size());
    name.append(schema_name).append(".").append(table_name);
    return name;
}

// What the three queries of loadTableSignals gather about one table. label_or_status_columns
// includes the status columns, so one label and one status column give 2 there and 1 in
// status_columns. The wants_ flags are raised by words inside the mapping kinds and are not
// lowered again.
struct SignalAccumulator {
    std::size_t label_or_status_columns = 0;
    std::size_t fk_columns = 0;
    std::size_t status_columns = 0;
    std::size_t relation_count = 0;
    std::size_t source_mapping_count = 0;
    bool wants_facets = false;
    bool wants_graph = false;
    bool wants_projection = false;
};

// Records the counts behind the derived values. The foreign-key count and the wants_ flags also
// feed the decision but are not listed, so the notes alone do not always explain an emit flag.
std::string signalNotesJson(const SignalAccumulator& acc) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("source_mapping_count");
    writer.integer(acc.source_mapping_count);
    writer.key("relation_count");
    writer.integer(acc.relation_count);
    writer.key("label_or_status_columns");
    writer.integer(acc.label_or_status_columns);
    writer.key("status_columns");
    writer.integer(acc.status_columns);
    writer.endObject();
    return out;
}

// Turns the counts into the exported decisions without touching the database. A table with one fk
// column, a content column, and no relation or mapping gets graph relations, graph entities and
// projections but no facets, with volume "low" and strategy "static_ref".
TableSignals deriveTableSignals(const SignalAccumulator& acc, bool has_vector_column,
                                bool has_content_column) {
    const std::size_t rc = acc.relation_count;
    const std::size_t sm = acc.source_mapping_count;
    TableSignals signals;
    signals.emit_facets = acc.wants_facets || acc.label_or_status_columns > 0;
    signals.emit_graph_relations = rc > 0 || acc.wants_graph || acc.fk_columns > 0;
    // A relation needs entities at its ends, so whatever switches relations on switches entities
    // on too. Since wants_graph is also part of the relation test, the two flags come out equal.
    signals.emit_graph_entities = acc.wants_graph || signals.emit_graph_relations;
    signals.emit_projections = acc.wants_projection || has_vector_column || has_content_column;
    // Two mappings or two relations make "high", and this is tested first. A single mapping, or
    // any label or status column, makes "medium". A single relation by itself is not enough and
    // leaves the table at "low".
    if (sm >= 2 || rc >= 2) {
        signals.volume_driver = "high";
    } else if (sm == 1 || acc.label_or_status_columns > 0) {
        signals.volume_driver = "medium";
    } else {
        signals.volume_driver = "low";
    }
    // Mappings take precedence over relations: one mapping and three relations give
    // "source_mapped", although it was the relations that made the volume "high".
    if (sm > 0) {
        signals.generation_strategy = "source_mapped";
    } else if (rc > 0) {
        signals.generation_strategy = "relational";
    } else {
        signals.generation_strategy = "static_ref";
    }
    signals.notes_json = signalNotesJson(acc);
    return signals;
}

// An ordinary result rather than an error: `workspace` stays unset, which is written as null, and
// the warning says why the document is empty.
WorkspaceExport missingWorkspaceExport(std::string_view workspace_id) {
    WorkspaceExport model;
    std::string warning = "Workspace ";
    warning.append(workspace_id).append(" does not exist");
    model.validation_warnings.push_back(std::move(warning));
    return model;
}

// One pass over the tables of the workspace, with three further queries per table through
// loadTableSignals while this statement is still open. Fields not set below, such as entity_family
// and primary_time_column, keep their defaults.
std::vector<TableExport> exportTables(const facet_sqlite::Database& db,
                                      std::string_view workspace_id) {
    std::vector<TableExport> tables;
    facet_sqlite::Statement stmt(db, kExportTablesSql);
    stmt.bindText(1, workspace_id);
    while (stmt.step()) {
        const std::uint64_t table_id = storedId(stmt.columnInt64(0));
        const std::string key_column = placeholderText(stmt, 3);
        const std::string content_column = placeholderText(stmt, 4);
        // Read for its NULL check only: the language drives none of the derived values.
        requiredText(stmt, 5, "table_semantics.language");
        // The two presence tests differ: a vector column counts as soon as it is not NULL, whereas
        // a content column must also be non-empty.
        const bool has_vector_column = !stmt.columnIsNull(6);

        TableSignals signals =
            loadTableSignals(db, table_id, has_vector_column, !content_column.empty());

        TableExport table;
        table.schema_name = placeholderText(stmt, 1);
        table.table_name = requiredText(stmt, 2, "table_semantics.table_name");
        // A placeholder row has an empty key column and is therefore exported as "association"
        // until a full write names its key.
        table.table_role = std::string(inferTableRole(key_column));
        table.volume_driver = std::move(signals.volume_driver);
        table.generation_strategy = std::move(signals.generation_strategy);
        table.emit_facets = signals.emit_facets;
        table.emit_graph_entities = signals.emit_graph_entities;
        table.emit_graph_relations = signals.emit_graph_relations;
        table.emit_projections = signals.emit_projections;
        table.notes_json = std::move(signals.notes_json);
        tables.push_back(std::move(table));
    }
    return tables;
}

std::vector<ColumnExport> exportColumns(const facet_sqlite::Database& db,
                                        std::string_view workspace_id) {
    std::vector<ColumnExport> columns;
    facet_sqlite::Statement stmt(db, kExportColumnsSql);
    stmt.bindText(1, workspace_id);
    while (stmt.step()) {
        ColumnExport column;
        column.schema_name = placeholderText(stmt, 0);
        column.table_name = requiredText(stmt, 1, "table_semantics.table_name");
        column.column_name = requiredText(stmt, 2, "column_semantics.column_name");
        // The stored role is narrowed to the five exported ones. mapColumnRole returns a view of
        // its own literals, not of the temporary text passed in, and the copy makes the field own
        // its characters.
        column.column_role =
            std::string(mapColumnRole(requiredText(stmt, 3, "column_semantics.semantic_role")));
        // The stored data type is exported as semantic_type. It may be absent, and absent is kept
        // distinct from an empty text.
        column.semantic_type = stmt.columnOptionalText(4);
        column.is_nullable = stmt.columnInt64(5) != 0;
        columns.push_back(std::move(column));
    }
    return columns;
}

// The stored names change on the way out: relation_name becomes relation_role and edge_type
// becomes graph_label. The column names, cardinality and hierarchical flag are not read from the
// database and keep their defaults.
std::vector<RelationExport> exportRelations(const facet_sqlite::Database& db,
                                            std::string_view workspace_id) {
    std::vector<RelationExport> relations;
    facet_sqlite::Statement stmt(db, kExportRelationsSql);
    stmt.bindText(1, workspace_id);
    while (stmt.step()) {
        RelationExport relation;
        relation.source_schema = placeholderText(stmt, 0);
        relation.source_table = requiredText(stmt, 1, "source table_name");
        relation.target_schema = placeholderText(stmt, 2);
        relation.target_table = requiredText(stmt, 3, "target table_name");
        relation.relation_role = requiredText(stmt, 4, "relation_semantics.relation_name");
        relation.graph_label = stmt.columnOptionalText(5);
        relations.push_back(std::move(relation));
    }
    return relations;
}

std::vector<SourceMappingExport> exportSourceMappings(const facet_sqlite::Database& db,
                                                      std::string_view workspace_id) {
    std::vector<SourceMappingExport> mappings;
    facet_sqlite::Statement stmt(db, kExportSourceMappingsSql);
    stmt.bindText(1, workspace_id);
    while (stmt.step()) {
        SourceMappingExport mapping;
        mapping.source_key = requiredText(stmt, 0, "source_mappings.source_key");
        mapping.source_kind = requiredText(stmt, 1, "source_mappings.source_kind");
        // table_name is NOT NULL in every table row, so a NULL here means the join found no row;
        // a NULL schema name alone is a placeholder row, which is still a target.
        if (!stmt.columnIsNull(3)) {
            // columnTextView points into the statement's current row, which the next step() may
            // overwrite; qualifiedName copies it into a string of its own before that.
            mapping.target_table = qualifiedName(placeholderText(stmt, 2), stmt.columnTextView(3));
        }
        mapping.metadata_json = requiredText(stmt, 4, "source_mappings.metadata_json");
        mappings.push_back(std::move(mapping));
    }
    return mappings;
}

using toon::value::Field;
using toon::value::Value;

Value str(std::string_view text) {
    return Value::string(text);
}

// The cast gives both branches of the conditional the same type. A missing text is passed on as
// missing and does not become "".
Value optionalStr(const std::optional<std::string>& text) {
    return toon_exports::optionalStringValue(text ? std::optional<std::string_view>(*text)
                                                  : std::nullopt);
}

// Null stands for a workspace that was not found, so a reader can tell it from a workspace that
// exists but has no tables.
Value buildWorkspaceMetadataValue(const std::optional<WorkspaceMetadata>& workspace) {
    if (!workspace) {
        return Value::null();
    }
    return Value::object({
        {"workspace_id", str(workspace->workspace_id)},
        {"label", str(workspace->label)},
        {"description", str(workspace->description)},
        {"domain_profile", str(workspace->domain_profile)},
        {"schema_name", str(workspace->schema_name)},
    });
}

// Keys are given in the order they should appear in the document. notes_json is passed as a plain
// string holding JSON, not as a nested object.
Value buildTableExports(const std::vector<TableExport>& tables) {
    Value::Array items;
    items.reserve(tables.size());
    for (const TableExport& t : tables) {
        items.push_back(Value::object({
            {"schema_name", str(t.schema_name)},
            {"table_name", str(t.table_name)},
            {"table_role", str(t.table_role)},
            {"entity_family", optionalStr(t.entity_family)},
            {"primary_time_column", optionalStr(t.primary_time_column)},
            {"volume_driver", str(t.volume_driver)},
            {"generation_strategy", str(t.generation_strategy)},
            {"emit_facets", Value::boolean(t.emit_facets)},
            {"emit_graph_entities", Value::boolean(t.emit_graph_entities)},
            {"emit_graph_relations", Value::boolean(t.emit_graph_relations)},
            {"emit_projections", Value::boolean(t.emit_projections)},
            {"notes_json", str(t.notes_json)},
        }));
    }
    return Value::array(std::move(items));
}

Value buildColumnExports(const std::vector<ColumnExport>& columns) {
    Value::Array items;
    items.reserve(columns.size());
    for (const ColumnExport& c : columns) {
        items.push_back(Value::object({
            {"schema_name", str(c.schema_name)},
            {"table_name", str(c.table_name)},
            {"column_name", str(c.column_name)},
            {"column_role", str(c.column_role)},
            {"semantic_type", optionalStr(c.semantic_type)},
            {"facet_key", optionalStr(c.facet_key)},
            {"graph_usage", optionalStr(c.graph_usage)},
            {"projection_signal", optionalStr(c.projection_signal)},
            {"is_nullable", Value::boolean(c.is_nullable)},
        }));
    }
    return Value::array(std::move(items));
}

Value buildRelationExports(const std::vector<RelationExport>& relations) {
    Value::Array items;
    items.reserve(relations.size());
    for (const RelationExport& r : relations) {
        items.push_back(Value::object({
            {"source_schema", str(r.source_schema)},
            {"source_table", str(r.source_table)},
            {"source_column", str(r.source_column)},
            {"target_schema", str(r.target_schema)},
            {"target_table", str(r.target_table)},
            {"target_column", str(r.target_column)},
            {"relation_role", optionalStr(r.relation_role)},
            {"hierarchical", Value::boolean(r.hierarchical)},
            {"graph_label", optionalStr(r.graph_label)},
            {"cardinality", str(r.cardinality)},
        }));
    }
    return Value::array(std::move(items));
}

// metadata_json is passed through as stored, as one string; it is not parsed, so malformed JSON in
// it does not fail the export.
Value buildSourceMappingExports(const std::vector<SourceMappingExport>& mappings) {
    Value::Array items;
    items.reserve(mappings.size());
    for (const SourceMappingExport& m : mappings) {
        items.push_back(Value::object({
            {"source_key", str(m.source_key)},
            {"source_kind", str(m.source_kind)},
            {"target_table", optionalStr(m.target_table)},
            {"metadata_json", str(m.metadata_json)},
        }));
    }
    return Value::array(std::move(items));
}

Value stringArray(const std::vector<std::string>& texts) {
    Value::Array items;
    items.reserve(texts.size());
    for (const std::string& text : texts) {
        items.push_back(str(text));
    }
    return Value::array(std::move(items));
}

// time_window_days is not computed by buildGenerationHints, so its default is what appears here.
Value buildGenerationHintsValue(const GenerationHints& hints) {
    return Value::object({
        {"table_order", stringArray(hints.table_order)},
        {"estimated_total_rows", toon_exports::intValue(hints.estimated_total_rows)},
        {"domain_profile", str(hints.domain_profile)},
        {"time_window_days", Value::integer(hints.time_window_days)},
    });
}

} // namespace

// An exact comparison: "id" gives "reference", while "ID", "order_id" and an empty key all give
// "association".
std::string_view inferTableRole(std::string_view key_column) noexcept {
    return key_column == "id" ? "reference" : "association";
}

// "fk" stays "fk", and anything outside the four kept roles, for example "email", becomes "label".
// The result refers to a literal and so outlives the argument. loadTableSignals does not use this
// mapping: it compares roles as its query returns them, so "email" is exported as a label but not
// counted as one.
std::string_view mapColumnRole(std::string_view semantic_role) noexcept {
    for (const std::string_view kept : {"id", "fk", "status", "timestamp"}) {
        if (semantic_role == kept) {
            return kept;
        }
    }
    return "label";
}

// An unrecognised text falls back to medium instead of failing. deriveTableSignals produces only
// "low", "medium" and "high"; "tiny" is accepted for models filled in some other way.
VolumeClass classifyVolumeDriver(std::string_view volume_driver) noexcept {
    if (volume_driver == "tiny") {
        return VolumeClass::tiny;
    }
    if (volume_driver == "low") {
        return VolumeClass::low;
    }
    if (volume_driver == "high") {
        return VolumeClass::high;
    }
    return VolumeClass::medium;
}

std::uint64_t estimatedRows(VolumeClass volume) noexcept {
    switch (volume) {
    case VolumeClass::tiny:
        return 20;
    case VolumeClass::low:
        return 200;
    case VolumeClass::medium:
        return 2000;
    case VolumeClass::high:
        return 10000;
    }
    // Reached only for a value outside the enumerators, which a cast can produce; it gets the same
    // estimate as medium.
    return 2000;
}

// Runs three queries on the table id, each in its own block so that its statement is finished
// before the next is prepared, and hands the totals to deriveTableSignals. The two column flags
// come from the caller, which has already read them. An id without any matching rows is not an
// error and ends up with zero counts.
TableSignals loadTableSignals(const facet_sqlite::Database& db, std::uint64_t table_id,
                              bool has_vector_column, bool has_content_column) {
    const std::int64_t id = checkedInt64(table_id);
    SignalAccumulator acc;
    {
        facet_sqlite::Statement stmt(db, sql::kSignalColumnRolesSql);
        stmt.bindInt64(1, id);
        while (stmt.step()) {
            const std::string role = requiredText(stmt, 0, "column_semantics.semantic_role");
            // The tests are separate rather than an else chain because a status column has to
            // raise both counters.
            if (role == "label" || role == "status") {
                ++acc.label_or_status_columns;
            }
            if (role == "status") {
                ++acc.status_columns;
            }
            if (role == "fk") {
                ++acc.fk_columns;
            }
        }
    }
    {
        facet_sqlite::Statement stmt(db, sql::kSignalRelationCountSql);
        stmt.bindInt64(1, id);
        // Without a row the count stays 0, the same as for a table with no relations.
        if (stmt.step()) {
            acc.relation_count = static_cast<std::size_t>(stmt.columnInt64(0));
        }
    }
    {
        facet_sqlite::Statement stmt(db, sql::kSignalSourceKindsSql);
        stmt.bindInt64(1, id);
        while (stmt.step()) {
            const std::string kind = requiredText(stmt, 0, "source_mappings.source_kind");
            // Every row counts, whatever its kind, because the number of mappings drives volume
            // and strategy; the kind only decides the flags below.
            ++acc.source_mapping_count;
            // The kind is searched for the word anywhere in it, in lower case only. One kind can
            // raise several flags: "graph_projection" asks for both graph and projections, while
            // "Graph" asks for nothing.
            acc.wants_facets = acc.wants_facets || kind.find("facet") != std::string::npos;
            acc.wants_graph = acc.wants_graph || kind.find("graph") != std::string::npos;
            acc.wants_projection =
                acc.wants_projection || kind.find("projection") != std::string::npos;
        }
    }
    return deriveTableSignals(acc, has_vector_column, has_content_column);
}

// Works only from the exported tables, so it needs their volume_driver filled in. One "low" and
// one "high" table add 200 + 10000 = 10200 estimated rows.
GenerationHints buildGenerationHints(const std::vector<TableExport>& tables,
                                     std::string_view domain_profile) {
    GenerationHints hints;
    hints.table_order.reserve(tables.size());
    for (const TableExport& table : tables) {
        // Keeps the order of `tables`, which from exportTables is by schema and name; relations
        // between the tables do not influence it.
        hints.table_order.push_back(qualifiedName(table.schema_name, table.table_name));
        hints.estimated_total_rows += estimatedRows(classifyVolumeDriver(table.volume_driver));
    }
    // The copy made on the next line is reported to the growth watch beforehand, as in
    // qualifiedName.
    growth_watch::gather(domain_profile.size());
    hints.domain_profile = std::string(domain_profile);
    return hints;
}

// Checks for the workspace first, and only then reads the lists. Any NULL in a required column
// raises, so the result is either complete or not returned at all.
WorkspaceExport exportWorkspaceModel(const facet_sqlite::Database& db,
                                     std::string_view workspace_id) {
    // The tables, their columns, relations and mappings are read by several statements; a writer
    // committing between two of them would give columns of a table the document does not list.
    const facet_sqlite::ReadSnapshot snapshot(db);
    WorkspaceMetadata metadata;
    {
        facet_sqlite::Statement stmt(db, kExportWorkspaceSql);
        stmt.bindText(1, workspace_id);
        // A step error is raised rather than taken for a missing workspace: reporting a busy or
        // broken database as "does not exist" would hide the failure behind a valid document.
        if (!stmt.step()) {
            return missingWorkspaceExport(workspace_id);
        }
        metadata.workspace_id = requiredText(stmt, 0, "workspaces.workspace_id");
        // The query reads no separate label, so the id serves as one.
        metadata.label = metadata.workspace_id;
        metadata.domain_profile = requiredText(stmt, 1, "workspaces.domain_profile_json");
    }

    WorkspaceExport model;
    model.tables = exportTables(db, workspace_id);
    model.columns = exportColumns(db, workspace_id);
    model.relations = exportRelations(db, workspace_id);
    model.source_mappings = exportSourceMappings(db, workspace_id);
    // Has to come after exportTables, whose result it sums up, and before `metadata` is moved into
    // the model, since it still reads the domain profile from it.
    model.generation_hints = buildGenerationHints(model.tables, metadata.domain_profile);
    model.workspace = std::move(metadata);
    return model;
}

// Only arranges the model and reads no database, so it can be used on a model built by hand. The
// lists are written even when empty, which gives a missing workspace a document of the same shape.
Value buildWorkspaceExportValue(const WorkspaceExport& model) {
    return Value::object({
        {"kind", str("workspace_export")},
        {"schema_version", str(model.schema_version)},
        {"workspace", buildWorkspaceMetadataValue(model.workspace)},
        {"tables", buildTableExports(model.tables)},
        {"columns", buildColumnExports(model.columns)},
        {"relations", buildRelationExports(model.relations)},
        {"source_mappings", buildSourceMappingExports(model.source_mappings)},
        {"generation_hints", buildGenerationHintsValue(model.generation_hints)},
        {"validation_warnings", stringArray(model.validation_warnings)},
    });
}

// The temporary model lives until the end of the full expression, so it outlasts the encoding even
// if a Value refers to its texts. Storing the value first and encoding it later would lose that.
// An unknown workspace still returns a document here, so callers must look at its warnings.
std::string exportWorkspaceModelToon(const facet_sqlite::Database& db,
                                     std::string_view workspace_id) {
    return toon_exports::encodeValueAlloc(
        buildWorkspaceExportValue(exportWorkspaceModel(db, workspace_id)));
}

} // namespace workspace_sqlite
