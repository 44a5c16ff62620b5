#include "store/schema_column_migrations.hpp"

#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "store/sqlite_schema.hpp"

namespace schema_column_migrations {

using facet_sqlite::Database;
using facet_sqlite::Statement;

void ensureLedger(const Database& db) {
    db.exec(sqlite_schema::kLedgerCreateSql);
}

bool ledgerHas(const Database& db, std::string_view id) {
    Statement stmt(db, "SELECT 1 FROM loomcore_schema_migrations WHERE id = ?1 LIMIT 1");
    stmt.bindText(1, id);
    return stmt.step();
}

void ledgerRecord(const Database& db, std::string_view id) {
    Statement stmt(db, "INSERT OR IGNORE INTO loomcore_schema_migrations (id) VALUES (?1)");
    stmt.bindText(1, id);
    stmt.stepDone();
}

std::vector<std::string> appliedMigrationIds(const Database& db) {
    Statement stmt(db, R"sql(
SELECT id FROM loomcore_schema_migrations ORDER BY applied_at, id
)sql");
    std::vector<std::string> applied;
    while (stmt.step()) {
        if (stmt.columnIsNull(0)) {
            raise(Error::ExecFailed, "NULL migration id");
        }
        applied.push_back(stmt.columnText(0));
    }
    return applied;
}

std::int64_t countSchemaTables(const Database& db) {
    Statement stmt(db, R"sql(
SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'
)sql");
    if (!stmt.step()) {
        raise(Error::StepFailed);
    }
    return stmt.columnInt64(0);
}

bool tableExists(const Database& db, std::string_view table) {
    Statement stmt(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 LIMIT 1");
    stmt.bindText(1, table);
    return stmt.step();
}

bool columnExists(const Database& db, std::string_view table, std::string_view column) {
    // The table name comes from the schema's own fixed list, never from outside input.
    std::string sql = "PRAGMA table_info(";
    sql += table;
    sql += ")";
    Statement stmt(db, sql);
    while (stmt.step()) {
        if (stmt.columnTextView(1) == column) {
            return true;
        }
    }
    return false;
}

namespace {

// The column names of one table, read once: the installer probes every column of every table on
// each run, and one PRAGMA per table instead of one per column keeps that cheap.
std::vector<std::string> tableColumns(const Database& db, std::string_view table) {
    std::string sql = "PRAGMA table_info(";
    sql += table;
    sql += ")";
    Statement stmt(db, sql);
    std::vector<std::string> names;
    while (stmt.step()) {
        names.push_back(stmt.columnText(1));
    }
    return names;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    for (const auto& n : names) {
        if (n == name) {
            return true;
        }
    }
    return false;
}

// Walks the migration rows table by table, calling fn(row) for each column the table (which
// exists) lacks.
template <typename Fn> void forEachMissingColumn(const Database& db, Fn&& fn) {
    std::string_view current;
    bool present = false;
    std::vector<std::string> names;
    for (const auto& row : sqlite_schema::kColumnMigrations) {
        if (row.table != current) {
            current = row.table;
            present = tableExists(db, row.table);
            names = present ? tableColumns(db, row.table) : std::vector<std::string>{};
        }
        if (present && !contains(names, row.column)) {
            fn(row);
        }
    }
}

} // namespace

std::vector<MissingColumn> findMissingColumns(const Database& db) {
    std::vector<MissingColumn> missing;
    forEachMissingColumn(db, [&](const sqlite_schema::ColumnMigration& row) {
        missing.push_back({std::string(row.table), std::string(row.column)});
    });
    return missing;
}

void applyAdditiveColumnMigrations(const Database& db) {
    ensureLedger(db);
    forEachMissingColumn(db, [&](const sqlite_schema::ColumnMigration& row) {
        // A recorded column is never added again, even if it has gone missing since.
        if (ledgerHas(db, row.id)) {
            return;
        }
        std::string sql = "ALTER TABLE ";
        sql += row.table;
        sql += " ADD COLUMN ";
        sql += row.column;
        sql += " ";
        sql += row.definition;
        db.exec(sql);
        ledgerRecord(db, row.id);
        std::string line = "[loomcore] schema column added: ";
        line += row.table;
        line += ".";
        line += row.column;
        line += "\n";
        diagnostics::plainLine(line);
    });
}

} // namespace schema_column_migrations
