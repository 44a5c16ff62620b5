// The SQL texts of the database schema: the install script (split into the tables and, after the
// column migrations have run, the indexes, triggers and seed rows), the ledger, the dated
// migration scripts, the generated column-migration list and the built-in stopword seed with the
// rows it leaves.
//
// Everything here is constant data; `facet_sqlite::Database::applyStandaloneSchema` decides what
// runs when. Thread-safe: nothing here is mutable.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace sqlite_schema {

// "CREATE TABLE IF NOT EXISTS" for every ordinary table and the FTS5 table, in install order.
// Creates no index and no trigger, so it runs on old files before their columns are migrated.
extern const std::string_view kInstallTablesSql;

// Every index, trigger and data statement of the install script (the facet_value_nodes
// de-duplication before its unique index, the projection_types seed rows), in install order.
// Runs after the column migrations, so every column it names exists.
extern const std::string_view kInstallIndexesSql;

// The ledger of applied migrations.
extern const std::string_view kLedgerCreateSql;

// Drops the legacy indexes and the facts insert trigger (re-created by kInstallIndexesSql).
extern const std::string_view kLegacyCleanupSql;

// Renames the old `facets` table to `agent_facts` (run as a guarded rebuild).
extern const std::string_view kAgentFactsRenameSql;

// Moves graph entities of the default workspace to the workspace their metadata names.
extern const std::string_view kGraphEntityWorkspaceMoveSql;
// Rebuilds graph_entity with UNIQUE(workspace_id, entity_type, name).
extern const std::string_view kGraphEntityWorkspaceRebuildSql;

// Gives raw entities and relations AUTOINCREMENT ids and workspace-unique external ids.
extern const std::string_view kRawGraphRebuildSql;

// Creates graph_gap_rules and its lookup index.
extern const std::string_view kGraphGapRulesCreateSql;
// Rebuilds graph_gap_rules with a NOT NULL workspace_id; fails on a CHECK while a rule has none.
extern const std::string_view kGraphGapRulesRebuildSql;

// Creates graph_rule_evaluations, graph_rule_events and their indexes.
extern const std::string_view kGraphRuleEvaluationEventsCreateSql;

// Rebuilds loomcore_answer_artifacts (NOT NULL workspace_id) and loomcore_answer_events.
extern const std::string_view kAnswerArtifactsRebuildSql;

// Counts the five built-in rows of projection_types that hold the values the install script's
// upsert gives them: 5 when every one does.
extern const std::string_view kProjectionTypeSeedRowsHeldSql;

// The built-in stopword seed: "BEGIN;", the delete of the bundled rows, the inserts, "COMMIT;".
extern const std::string_view kStopwordSeedSql;

// The bundled rows the seed leaves in a table keyed on (language, normalized_word), in the order
// it inserts them: one line per row, "language", "word", "normalized_word" and "source" separated
// by '\x1f', each line ending in '\n'.
extern const std::string_view kSeededStopwordRows;

// FNV-1a (64 bits) over the bytes of `text`, continuing from `state`. Usable in constant
// expressions, so that the compiler hashes the schema's texts.
inline constexpr std::uint64_t kFingerprintBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t fingerprintText(std::string_view text,
                                        std::uint64_t state = kFingerprintBasis) {
    for (const char c : text) {
        state ^= static_cast<unsigned char>(c);
        state *= 0x100000001b3ULL;
    }
    return state;
}

// Changes whenever a text that decides what the installer leaves in a file changes: the install
// script, the ledger, the legacy clean-up, the dated scripts and the seed-row check. The column
// migrations and unique-constraint lists are generated from the install script, so it covers them.
extern const std::uint64_t kSchemaTextsFingerprint;

// fingerprintText(kStopwordSeedSql), computed by the seed's generator.
extern const std::uint64_t kStopwordSeedFingerprint;

// One additive column migration: "ALTER TABLE <table> ADD COLUMN <column> <definition>".
struct ColumnMigration {
    std::string_view table;
    std::string_view column;
    std::string_view definition;
    std::string_view id; // "add-col-<table>-<column>"
};

// Every migratable column of the install script, sorted by table then column (byte order).
extern const std::span<const ColumnMigration> kColumnMigrations;

// A column of a uniqueness that a column migration may have added with one fixed default for
// every old row, and that may instead take a value derived from the row's key where that default
// would break the uniqueness.
struct FillColumn {
    std::string_view column;
    std::string_view default_value; // the SQL literal the column migration gave old rows
};

// A uniqueness the install script declares (a UNIQUE column, a table-level UNIQUE, or a
// unique index). A table that gained one of these columns through a column migration does not
// carry the constraint; the installer restores it as a unique index under `index_name`.
struct UniqueConstraint {
    std::string_view table;
    std::span<const std::string_view> columns;
    std::string_view index_name;
    std::string_view where; // the condition of a partial unique index; empty otherwise
    std::span<const FillColumn> fill_columns;
};

// Every non-partial uniqueness, in install-script order.
extern const std::span<const UniqueConstraint> kUniqueConstraints;

// The partial unique indexes of kInstallIndexesSql, which the install script and the dated
// rebuilds create themselves.
extern const std::span<const UniqueConstraint> kPartialUniqueIndexes;

} // namespace sqlite_schema
