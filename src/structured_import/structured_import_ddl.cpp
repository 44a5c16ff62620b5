// The DDL script of the workspace tables, and its guarded execution.
#include "structured_import/structured_import_ddl.hpp"

#include "base/ascii.hpp"
#include "base/diagnostics.hpp"
#include "base/errors.hpp"

#include <memory>
#include <optional>
#include <set>
#include <sqlite3.h>
#include <string_view>

namespace structured_import_ddl {

bool isPlainIdentifier(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (const char c : name) {
        if (!ascii::isWordChar(c)) {
            return false;
        }
    }
    return true;
}

std::string wsTableName(std::string_view table_name) {
    return "ws_" + std::string(table_name);
}

// ---------------------------------------------------------------------------------------------
// Proposal

namespace {

std::string requiredText(const facet_sqlite::Statement& stmt, int column, std::string_view what) {
    if (stmt.columnIsNull(column)) {
        raise(Error::MissingRow, std::string(what) + " is NULL");
    }
    return stmt.columnText(column);
}

} // namespace

std::vector<ColumnSpec> loadColumnSemantics(const facet_sqlite::Database& db,
                                            std::string_view workspace_id,
                                            std::string_view table_name) {
    facet_sqlite::Statement stmt(db, sql::kTableColumns);
    stmt.bindText(1, workspace_id).bindText(2, table_name);
    std::vector<ColumnSpec> specs;
    while (stmt.step()) {
        ColumnSpec spec;
        spec.name = requiredText(stmt, 0, "column_name");
        spec.role = requiredText(stmt, 1, "column_role");
        specs.push_back(std::move(spec));
    }
    return specs;
}

DdlProposeReport ddlPropose(const facet_sqlite::Database& db, std::string_view workspace_id) {
    DdlProposeReport report;
    facet_sqlite::Statement tables(db, sql::kStructuredTables);
    tables.bindText(1, workspace_id);
    while (tables.step()) {
        if (tables.columnInt64(0) < 0) {
            raise(Error::ValueOutOfRange, "negative table id");
        }
        const std::string name = requiredText(tables, 1, "table_name");
        const std::string key = requiredText(tables, 2, "key_column");
        if (!isPlainIdentifier(key)) {
            raise(Error::InvalidColumnName, key);
        }
        if (!isPlainIdentifier(name)) {
            raise(Error::InvalidTableName, name);
        }
        const std::string ws_table = wsTableName(name);
        if (report.tables > 0) {
            report.sql += '\n';
        }
        report.sql +=
            "CREATE TABLE IF NOT EXISTS " + ws_table + " (\n  " + key + " TEXT PRIMARY KEY";
        const std::vector<ColumnSpec> specs = loadColumnSemantics(db, workspace_id, name);
        for (const ColumnSpec& spec : specs) {
            if (!isPlainIdentifier(spec.name)) {
                raise(Error::InvalidColumnName, spec.name);
            }
            if (spec.name != key) {
                report.sql += ",\n  " + spec.name + " TEXT";
            }
        }
        report.sql += "\n);\n";
        report.sql +=
            "CREATE INDEX IF NOT EXISTS idx_" + name + "_pk ON " + ws_table + "(" + key + ");";
        ++report.indexes;
        for (const ColumnSpec& spec : specs) {
            if (spec.role == "fk") {
                report.sql += "\nCREATE INDEX IF NOT EXISTS idx_" + name + "_" + spec.name +
                              " ON " + ws_table + "(" + spec.name + ");";
                ++report.indexes;
            }
        }
        ++report.tables;
    }
    return report;
}

// ---------------------------------------------------------------------------------------------
// Execution

namespace {

bool isSchemaTable(const char* name) {
    const std::string_view n = name ? name : "";
    return n == "sqlite_master" || n == "sqlite_schema";
}

bool isMain(const char* database) {
    return database && std::string_view(database) == "main";
}

bool isWsTable(const char* name) {
    const std::string_view n = name ? name : "";
    return n.starts_with("ws_") && isPlainIdentifier(n.substr(3));
}

bool isTempSchemaTable(const char* name, const char* database) {
    const std::string_view n = name ? name : "";
    return database && std::string_view(database) == "temp" &&
           (n == "sqlite_temp_master" || n == "sqlite_temp_schema");
}

// What the authorizer has seen of the statement being prepared.
struct Guard {
    // Our own checks between statements run unguarded.
    bool bypass = false;
    bool created = false;
    bool schema_insert = false;
    // An INSERT into a workspace table: the SELECT that feeds it may run.
    bool inserting = false;
    // SQLite turns some refusals (a function) into a plain error rather than SQLITE_AUTH.
    bool denied = false;
    // The workspace table an ALTER TABLE names; its effect is checked after the step.
    std::optional<std::string> altered;
    std::set<std::string> indexes;
    std::set<std::string> tables;

    void startStatement() {
        created = false;
        schema_insert = false;
        inserting = false;
        denied = false;
        altered.reset();
        indexes.clear();
        tables.clear();
    }
};

// Actions SQLite announces without a database name.
int decideUnscoped(Guard& guard, int action, const char* arg1, const char* arg2,
                   const char* database) {
    switch (action) {
    case SQLITE_FUNCTION:
        return arg2 && !facet_sqlite::isUnsafeSqlFunction(arg2) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_SELECT:
        // The query of an INSERT ... SELECT, or the schema queries of an ALTER TABLE; a
        // statement that is only a SELECT is no DDL.
        return guard.inserting || guard.altered ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_ALTER_TABLE:
        // arg1 is the database, arg2 the table; a dropped column is named in the last slot.
        // ADD COLUMN and RENAME COLUMN are told from RENAME TO after the step.
        if (arg1 && std::string_view(arg1) == "main" && isWsTable(arg2) && database == nullptr) {
            guard.altered = arg2;
            guard.tables.insert(arg2);
            return SQLITE_OK;
        }
        return SQLITE_DENY;
    default:
        return SQLITE_DENY;
    }
}

int decide(Guard& guard, int action, const char* arg1, const char* arg2, const char* database) {
    if (action == SQLITE_FUNCTION || action == SQLITE_SELECT || action == SQLITE_ALTER_TABLE) {
        return decideUnscoped(guard, action, arg1, arg2, database);
    }
    // RENAME COLUMN rewrites the temporary schema's entries too (it holds none: nothing here
    // may create one).
    if (guard.altered && isTempSchemaTable(arg1, database) &&
        (action == SQLITE_READ || action == SQLITE_UPDATE)) {
        return SQLITE_OK;
    }
    if (!isMain(database)) {
        return SQLITE_DENY;
    }
    switch (action) {
    case SQLITE_CREATE_TABLE:
        if (isWsTable(arg1)) {
            guard.created = true;
            guard.tables.insert(arg1);
            return SQLITE_OK;
        }
        return SQLITE_DENY;
    case SQLITE_CREATE_INDEX:
        // The automatic index of a key or UNIQUE constraint is reported here too.
        if (arg1 && isWsTable(arg2)) {
            guard.created = true;
            guard.indexes.insert(arg1);
            return SQLITE_OK;
        }
        return SQLITE_DENY;
    case SQLITE_INSERT:
        // SQLite reports the schema row's insert before the creation it belongs to; a statement
        // that writes the schema without creating anything allowed is refused after the prepare.
        if (isSchemaTable(arg1)) {
            guard.schema_insert = true;
            return SQLITE_OK;
        }
        if (isWsTable(arg1)) {
            guard.inserting = true;
            return SQLITE_OK;
        }
        return SQLITE_DENY;
    case SQLITE_UPDATE:
        return isSchemaTable(arg1) && (guard.created || guard.altered) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_READ:
        return isSchemaTable(arg1) || isWsTable(arg1) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_REINDEX:
        return arg1 && guard.indexes.count(arg1) ? SQLITE_OK : SQLITE_DENY;
    default:
        return SQLITE_DENY;
    }
}

int authorize(void* user, int action, const char* arg1, const char* arg2, const char* database,
              const char* /*trigger_or_view*/) {
    Guard& guard = *static_cast<Guard*>(user);
    if (guard.bypass) {
        return SQLITE_OK;
    }
    const int verdict = decide(guard, action, arg1, arg2, database);
    if (verdict != SQLITE_OK) {
        guard.denied = true;
    }
    return verdict;
}

// Installed after the transaction began and removed before it ends, so the guard never sees
// (and never refuses) the COMMIT or ROLLBACK of its own transaction.
class AuthorizerScope {
  public:
    AuthorizerScope(const facet_sqlite::Database& db, Guard& guard) : db_(db) {
        sqlite3_set_authorizer(db_.handle(), authorize, &guard);
    }
    ~AuthorizerScope() { sqlite3_set_authorizer(db_.handle(), nullptr, nullptr); }
    AuthorizerScope(const AuthorizerScope&) = delete;
    AuthorizerScope& operator=(const AuthorizerScope&) = delete;

  private:
    const facet_sqlite::Database& db_;
};

[[noreturn]] void rejectStatement(std::uint64_t index, std::string_view why) {
    diagnostics::error(
        "ddl-execute: statement " + std::to_string(index) +
        " refused: only CREATE TABLE ws_<name>, indexes on such tables, ALTER TABLE "
        "ws_<name> ADD COLUMN or RENAME COLUMN and INSERT into such tables may run (" +
        std::string(why) + ")");
    raise(Error::DestructiveSqlRejected, std::string(why));
}

[[noreturn]] void execFailed(const facet_sqlite::Database& db) {
    const std::string message = sqlite3_errmsg(db.handle());
    diagnostics::plainLine("sqlite exec failed: " + message + "\n");
    raise(facet_sqlite::failureError(db.handle(), Error::ExecFailed), message);
}

// Whether the statement resolves a conflict by replacing: INSERT OR REPLACE and REPLACE INTO (the
// words "REPLACE INTO"), or a table constraint ON CONFLICT REPLACE, which makes every later
// insert into the table do the same. Replacing deletes the conflicting row, and SQLite's
// authorizer announces that delete as nothing but the insert, so the words themselves are read,
// by SQLite's rules: comments and quoted strings or names are no words, and what separates two
// words (blanks, comments) does not matter. A call of the function replace() is neither.
bool replacesRows(std::string_view sql) {
    std::string_view previous;
    std::size_t i = 0;
    while (i < sql.size()) {
        const char c = sql[i];
        if (ascii::isSpace(c)) {
            ++i;
            continue;
        }
        if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            const std::size_t line_end = sql.find('\n', i + 2);
            i = line_end == std::string_view::npos ? sql.size() : line_end + 1;
            continue;
        }
        if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            const std::size_t close = sql.find("*/", i + 2);
            i = close == std::string_view::npos ? sql.size() : close + 2;
            continue;
        }
        std::string_view word;
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            // A doubled quote inside reads as two quoted tokens in a row: no word either way.
            const std::size_t close = sql.find(c == '[' ? ']' : c, i + 1);
            i = close == std::string_view::npos ? sql.size() : close + 1;
        } else if (ascii::isSqlWordByte(c)) {
            const std::size_t start = i;
            while (i < sql.size() && ascii::isSqlWordByte(sql[i])) {
                ++i;
            }
            word = sql.substr(start, i - start);
        } else {
            ++i;
        }
        const bool replace = ascii::equalsIgnoringCase(word, "replace");
        if ((replace && ascii::equalsIgnoringCase(previous, "conflict")) ||
            (ascii::equalsIgnoringCase(previous, "replace") &&
             ascii::equalsIgnoringCase(word, "into"))) {
            return true;
        }
        previous = word;
    }
    return false;
}

struct StatementCloser {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using OwnedStatement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// A foreign key on a workspace table would let its rows block deletes in the table it names.
void refuseForeignKeys(const facet_sqlite::Database& db, Guard& guard, std::uint64_t index) {
    guard.bypass = true;
    std::uint64_t count = 0;
    for (const std::string& table : guard.tables) {
        facet_sqlite::Statement stmt(db, "SELECT count(*) FROM pragma_foreign_key_list('" + table +
                                             "')");
        stmt.stepRow();
        count += static_cast<std::uint64_t>(stmt.columnInt64(0));
    }
    guard.bypass = false;
    if (count > 0) {
        rejectStatement(index, "a workspace table may not hold foreign keys");
    }
}

// The number of columns of `table`, or nothing when no such table exists.
std::optional<std::int64_t> wsColumnCount(const facet_sqlite::Database& db, Guard& guard,
                                          const std::string& table) {
    guard.bypass = true;
    facet_sqlite::Statement stmt(db, "SELECT (SELECT count(*) FROM pragma_table_info(?1)) FROM "
                                     "sqlite_master WHERE type = 'table' AND name = ?1");
    stmt.bindText(1, table);
    std::optional<std::int64_t> count;
    if (stmt.step()) {
        count = stmt.columnInt64(0);
    }
    guard.bypass = false;
    return count;
}

} // namespace

DdlExecuteReport ddlExecute(const facet_sqlite::Database& db, std::string_view script) {
    if (script.find('\0') != std::string_view::npos) {
        diagnostics::plainLine("sqlite exec failed: the script holds a NUL byte\n");
        raise(Error::ExecFailed, "NUL byte in the script");
    }
    const std::string text(script);
    DdlExecuteReport report;
    facet_sqlite::Transaction tx(db);
    {
        Guard guard;
        AuthorizerScope scope(db, guard);
        const char* rest = text.c_str();
        const char* const end = text.c_str() + text.size();
        while (rest < end) {
            const char* const start = rest;
            guard.startStatement();
            sqlite3_stmt* raw = nullptr;
            const char* tail = nullptr;
            const int rc =
                sqlite3_prepare_v2(db.handle(), rest, static_cast<int>(end - rest), &raw, &tail);
            OwnedStatement stmt(raw);
            const std::uint64_t index = report.statements_executed + 1;
            if (rc != SQLITE_OK &&
                (rc == SQLITE_AUTH || guard.denied || (guard.schema_insert && !guard.created))) {
                rejectStatement(index, sqlite3_errmsg(db.handle()));
            }
            if (rc != SQLITE_OK) {
                execFailed(db);
            }
            if (tail == nullptr || tail <= rest) {
                break;
            }
            rest = tail;
            if (!stmt) {
                continue; // blanks, comments or a lone ";"
            }
            if (guard.schema_insert && !guard.created) {
                rejectStatement(index, "a schema write without a workspace table");
            }
            if (replacesRows(std::string_view(start, static_cast<std::size_t>(tail - start)))) {
                rejectStatement(index, "a conflict resolved by REPLACE deletes rows");
            }
            // SQLite announces RENAME TO and DROP COLUMN as the same action as ADD COLUMN and
            // RENAME COLUMN: what the table looks like afterwards tells them apart.
            const std::optional<std::int64_t> columns_before =
                guard.altered ? wsColumnCount(db, guard, *guard.altered) : std::nullopt;
            int step = SQLITE_ROW;
            while (step == SQLITE_ROW) {
                step = sqlite3_step(stmt.get());
            }
            if (step == SQLITE_AUTH || (step != SQLITE_DONE && guard.denied)) {
                rejectStatement(index, sqlite3_errmsg(db.handle()));
            }
            if (step != SQLITE_DONE) {
                execFailed(db);
            }
            stmt.reset();
            if (guard.altered) {
                const std::optional<std::int64_t> columns_after =
                    wsColumnCount(db, guard, *guard.altered);
                if (!columns_after || !columns_before || *columns_after < *columns_before) {
                    rejectStatement(index, "a workspace table may gain or rename columns only");
                }
            }
            refuseForeignKeys(db, guard, index);
            ++report.statements_executed;
        }
    }
    tx.commit();
    return report;
}

} // namespace structured_import_ddl
