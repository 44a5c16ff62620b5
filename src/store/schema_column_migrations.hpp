// Additive column migrations: the columns an older file lacks are appended with ALTER TABLE, each
// recorded in the ledger so it is never added twice; plus the probes the backup loader's
// preflight and the schema-status endpoint use.
//
// Runs on the caller's connection and thread; no state is kept between calls.
#pragma once

#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace schema_column_migrations {

struct MissingColumn {
    std::string table;
    std::string column;
};

// Whether `table` has a column named exactly `column` (byte-for-byte, case-sensitive). A table
// that does not exist gives false. Raises PrepareFailed / StepFailed.
bool columnExists(const facet_sqlite::Database& db, std::string_view table,
                  std::string_view column);

// The columns of the current schema that existing tables lack (tables that do not exist are not
// reported). Does not look at the ledger.
std::vector<MissingColumn> findMissingColumns(const facet_sqlite::Database& db);

// Adds every missing column whose id is not yet recorded, records its id and writes
// "[loomcore] schema column added: <table>.<column>" to the diagnostics.
void applyAdditiveColumnMigrations(const facet_sqlite::Database& db);

// The ids the ledger records, in the order they were applied (ties by id). A NULL id is
// ExecFailed.
std::vector<std::string> appliedMigrationIds(const facet_sqlite::Database& db);

// The number of the file's own tables (SQLite's internal ones left out). StepFailed when the
// count gives no row.
std::int64_t countSchemaTables(const facet_sqlite::Database& db);

// Ledger helpers shared by the installer's steps.
void ensureLedger(const facet_sqlite::Database& db);
bool ledgerHas(const facet_sqlite::Database& db, std::string_view id);
void ledgerRecord(const facet_sqlite::Database& db, std::string_view id);
bool tableExists(const facet_sqlite::Database& db, std::string_view table);

} // namespace schema_column_migrations
