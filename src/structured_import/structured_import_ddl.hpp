// The workspace tables: one physical table "ws_<name>" per registered structured table of a
// workspace, its key column TEXT PRIMARY KEY and every other registered column TEXT. This module
// writes the DDL script that creates them, runs such a script under a guard that lets it create,
// extend and fill workspace tables and their indexes and nothing else, and loads the tables from
// the tabular files a mapping names.
//
// The workspace tables carry no workspace column: two workspaces that register a table of the
// same name would share one physical table, so a load refuses a name that another workspace has
// registered. Single-threaded, on the caller's connection; no state is kept between calls.
#pragma once

#include "store/facet_sqlite.hpp"
#include "structured_import/structured_import.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace structured_import_ddl {

// Non-empty, and only ASCII letters, digits and "_" (a leading digit passes). Such a name can be
// spliced into SQL unquoted.
bool isPlainIdentifier(std::string_view name);

// "ws_" and the table name.
std::string wsTableName(std::string_view table_name);

namespace sql {

// ?1 the workspace, as given.
inline constexpr std::string_view kStructuredTables =
    "SELECT table_id, table_name, key_column FROM table_semantics "
    "WHERE workspace_id = ?1 AND table_schema = 'structured' ORDER BY table_name";
// ?1 the workspace, ?2 the registered table name.
inline constexpr std::string_view kTableColumns =
    "SELECT column_name, column_role FROM column_semantics "
    "WHERE workspace_id = ?1 AND table_schema = 'structured' AND table_name = ?2 "
    "ORDER BY column_name";
inline constexpr std::string_view kKeyColumn =
    "SELECT key_column FROM table_semantics "
    "WHERE workspace_id = ?1 AND table_schema = 'structured' AND table_name = ?2 LIMIT 1";
// Another workspace than ?1 that holds the workspace table of structured table ?2: by its own
// structured table of that name, or by the search table it registered over it (which stays when
// its structured row is gone). SQLite matches table names ignoring ASCII case, so "Orders" and
// "orders" share "ws_orders": compared the same way here (NOCASE folds ASCII only, as SQLite does
// for names).
inline constexpr std::string_view kOtherWorkspaceTable =
    "SELECT workspace_id FROM table_semantics "
    "WHERE ((table_schema = 'structured' AND table_name = ?2 COLLATE NOCASE) "
    "OR (table_schema = 'ws' AND table_name = ('ws_' || ?2) COLLATE NOCASE)) "
    "AND workspace_id <> ?1 LIMIT 1";
inline constexpr std::string_view kFacetTables =
    "SELECT table_id, table_name, key_column, content_column, metadata_column, language, "
    "emit_facets FROM table_semantics "
    "WHERE workspace_id = ?1 AND table_schema = 'structured' AND emit_facets = 1";
// Names compared as SQLite resolves them in a statement.
inline constexpr std::string_view kTableExists =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE";

} // namespace sql

// ---------------------------------------------------------------------------------------------
// Proposal

struct ColumnSpec {
    std::string name;
    std::string role;
};

struct DdlProposeReport {
    std::string sql;
    std::uint64_t tables = 0;
    std::uint64_t indexes = 0;
};

// The registered columns of structured table `table_name` in ascending name order. Raises
// MissingRow for a NULL name or role, PrepareFailed, BindFailed, StepFailed.
std::vector<ColumnSpec> loadColumnSemantics(const facet_sqlite::Database& db,
                                            std::string_view workspace_id,
                                            std::string_view table_name);

// The script creating the workspace tables of `workspace_id` (as given, not canonicalised), in
// table name order: per table a CREATE TABLE, an index on the key column and one per column whose
// role is exactly "fk"; statements end with ";" and are separated by one line feed, nothing after
// the last. Only reads. Raises InvalidColumnName (checked before the table name),
// InvalidTableName, ValueOutOfRange (a negative table id), MissingRow, and the store's errors.
DdlProposeReport ddlPropose(const facet_sqlite::Database& db, std::string_view workspace_id);

// ---------------------------------------------------------------------------------------------
// Execution

struct DdlExecuteReport {
    std::uint64_t statements_executed = 0;
};

// Runs the statements of `script` one at a time inside one transaction (joining the caller's when
// one is open), empty ones skipped and not counted. While they run, SQLite's authorizer allows in
// the main database only: creating a table "ws_" + plain identifier (no foreign keys) and indexes
// on such a table (the automatic key indexes included), adding and renaming columns of such a
// table (ALTER TABLE ... ADD COLUMN, RENAME COLUMN), inserting into such tables, reading those
// tables, function calls (but for the few that reach memory or files), and the schema table
// writes, reads and REINDEX that SQLite reports while doing so. Anything else, such as a DROP, a
// DELETE or UPDATE, a write to a store table, renaming a table or dropping a column, a PRAGMA, an
// ATTACH, a trigger, a view, a transaction statement or a SELECT of its own, raises
// DestructiveSqlRejected. A statement SQLite rejects otherwise
// reports "sqlite exec failed: " and SQLite's message to the diagnostics and raises ExecFailed
// (VACUUM is one: it cannot run inside the transaction). Either way the whole script is rolled
// back.
DdlExecuteReport ddlExecute(const facet_sqlite::Database& db, std::string_view script);

// ---------------------------------------------------------------------------------------------
// Loading

enum class LoadMode : std::uint8_t { append, reset };

// "reset"; "append", "ignore-duplicates" and "ignore_duplicates" (which load alike); nullopt for
// anything else.
std::optional<LoadMode> parseLoadMode(std::string_view text);

struct LoadWsReport {
    std::uint64_t rows_loaded = 0;
    std::uint64_t tables_loaded = 0;
};

// The tables a mapping file names: each member of its "entities" object whose value is an object
// with a string "csv", read from that path joined below `base_dir` (the mapping's own directory
// when absent), in member order. Raises the file and JSON readers' errors, the table readers'
// errors, and InvalidMapping (no "entities" object, or no entity with a "csv" string).
structured_import::TabularBundle
readTabularBundleFromMappingBase(const std::string& mapping_path,
                                 const std::optional<std::string>& base_dir);

// Raises WorkspaceMismatch when another workspace than `workspace_id` registered a structured
// table, or a search table, whose workspace table is the same physical table as that of
// `table_name` (names equal but for ASCII case): the workspace tables carry no workspace column,
// so its rows are that workspace's. Reads only.
void refuseTableOfAnotherWorkspace(const facet_sqlite::Database& db, std::string_view workspace_id,
                                   std::string_view table_name);

// The registered key column of structured table `table_name`, "record_id" when it has none.
// Raises MissingRow for a NULL one and StepFailed when the query cannot be stepped.
std::string lookupKeyColumn(const facet_sqlite::Database& db, std::string_view workspace_id,
                            std::string_view table_name);

// Writes every row of every table into its workspace table with INSERT OR REPLACE, all in one
// transaction (joining the caller's), after emptying each table first with `LoadMode::reset`.
// Cells are bound as text, empty ones as empty texts. Raises WorkspaceMismatch (another workspace
// registered that table name), InvalidTableName, MissingPrimaryKey (key column not a header, or
// an empty key cell), InvalidColumnName, PrepareFailed (no such workspace table, unknown column),
// WsRowShapeMismatch, and the store's errors; nothing is written then.
LoadWsReport loadWsFromBundle(const facet_sqlite::Database& db, std::string_view workspace_id,
                              const structured_import::TabularBundle& bundle, LoadMode mode);

// Registers the workspace table of every facet-emitting structured table of the workspace as a
// search table in schema "ws" (no search artifacts built). The "ws" row keeps the id it has;
// a new one takes the next free table id. Runs in autocommit mode, one short transaction per
// table. Raises ValueOutOfRange, MissingRow, InvalidTableName, WorkspaceMismatch (another
// workspace registered one of those tables; checked before anything is written) and the store's
// errors.
void setupWsSearchTables(const facet_sqlite::Database& db, std::string_view workspace_id);

// Refuses another workspace's facet tables as `setupWsSearchTables` does, then loads the tables
// of `bundle` (loadWsFromBundle), then registers the search tables.
LoadWsReport loadWsTables(const facet_sqlite::Database& db, std::string_view workspace_id,
                          const structured_import::TabularBundle& bundle, LoadMode mode);

} // namespace structured_import_ddl
