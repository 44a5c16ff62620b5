// The schema installer: brings an empty, current or old file to the current schema.
//
// Order matters on old files: tables first, then the missing columns, and only then the indexes
// and triggers that may name those columns; the dated rebuilds come after, and uniqueness that
// an added column could not carry is restored last.
#include "store/facet_sqlite.hpp"

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "store/schema_column_migrations.hpp"
#include "store/sqlite_schema.hpp"

#include <set>
#include <string>

namespace facet_sqlite {
namespace {

using schema_column_migrations::ensureLedger;
using schema_column_migrations::ledgerHas;
using schema_column_migrations::ledgerRecord;
using schema_column_migrations::tableExists;

constexpr std::string_view kFactsRenameId = "2026-05-30-facets-to-agent-facts-applied";
constexpr std::string_view kGraphEntityWorkspaceId =
    "2026-05-23-graph-entity-workspace-unique-applied";
constexpr std::string_view kRawGraphAutoincrementId = "2026-05-24-raw-graph-autoincrement-applied";
constexpr std::string_view kGraphGapRulesId = "2026-05-26-graph-gap-rules-applied";
constexpr std::string_view kGapRulesStrictId =
    "2026-06-16-graph-gap-rules-workspace-strict-applied";
constexpr std::string_view kRuleEvaluationEventsId =
    "2026-06-17-graph-rule-evaluation-events-applied";
constexpr std::string_view kAnswerArtifactsStrictId =
    "2026-06-16-answer-artifacts-workspace-strict-applied";

void applyAgentFactsTableRenameMigration(const Database& db) {
    ensureLedger(db);
    if (ledgerHas(db, kFactsRenameId)) {
        return;
    }
    if (!tableExists(db, "agent_facts") && tableExists(db, "facets")) {
        db.execRebuildScript(sqlite_schema::kAgentFactsRenameSql);
        if (tableExists(db, "table_semantics")) {
            db.exec("UPDATE table_semantics SET table_name = 'agent_facts' WHERE table_name = "
                    "'facets'");
        }
        if (tableExists(db, "facet_tables")) {
            db.exec(
                "UPDATE facet_tables SET table_name = 'agent_facts' WHERE table_name = 'facets'");
        }
    }
    ledgerRecord(db, kFactsRenameId);
}

void applyStandaloneStopwordsSeed(const Database& db) {
    try {
        db.exec(sqlite_schema::kStopwordSeedSql);
    } catch (const Failure&) {
        // The seed opens its own transaction; a failure inside it must not leave the caller's
        // connection holding a write transaction nobody owns.
        if (!db.inAutocommit()) {
            try {
                db.exec("ROLLBACK");
            } catch (const Failure&) {
                logging::warn("migration rollback failed");
            }
        }
        throw;
    }
}

// Reads one table's stored CREATE text; nullopt for no table or a NULL text.
std::optional<std::string> storedCreateSql(const Database& db, std::string_view table) {
    Statement stmt(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1 LIMIT 1");
    stmt.bindText(1, table);
    if (!stmt.step()) {
        return std::nullopt;
    }
    return stmt.columnOptionalText(0);
}

bool textContains(const std::optional<std::string>& text, std::string_view needle) {
    return text && text->find(needle) != std::string::npos;
}

void applyGraphEntityWorkspaceMigration(const Database& db) {
    ensureLedger(db);
    if (ledgerHas(db, kGraphEntityWorkspaceId)) {
        return;
    }
    db.exec(sqlite_schema::kGraphEntityWorkspaceMoveSql);
    if (!textContains(storedCreateSql(db, "graph_entity"),
                      "UNIQUE(workspace_id, entity_type, name)")) {
        db.execRebuildScript(sqlite_schema::kGraphEntityWorkspaceRebuildSql);
    }
    ledgerRecord(db, kGraphEntityWorkspaceId);
}

std::int64_t foreignKeyViolationCount(const Database& db) {
    Statement stmt(db, "PRAGMA foreign_key_check");
    std::int64_t count = 0;
    while (stmt.step()) {
        ++count;
    }
    return count;
}

void applyRawGraphAutoincrementMigration(const Database& db) {
    ensureLedger(db);
    const bool ready =
        db.tableCreateSqlContains("entities_raw", "entity_id INTEGER PRIMARY KEY AUTOINCREMENT") &&
        db.tableCreateSqlContains("entities_raw", "UNIQUE(workspace_id, external_id)") &&
        db.tableCreateSqlContains("relations_raw",
                                  "relation_id INTEGER PRIMARY KEY AUTOINCREMENT") &&
        db.tableCreateSqlContains("relations_raw", "UNIQUE(workspace_id, external_id)");
    if (!ready) {
        db.execRebuildScript(sqlite_schema::kRawGraphRebuildSql);
        const std::int64_t violations = foreignKeyViolationCount(db);
        if (violations > 0) {
            logging::warn("raw graph autoincrement migration left " + std::to_string(violations) +
                          " foreign key violations");
        }
    }
    ledgerRecord(db, kRawGraphAutoincrementId);
}

void applyGraphGapRulesMigration(const Database& db) {
    ensureLedger(db);
    if (ledgerHas(db, kGraphGapRulesId)) {
        return;
    }
    db.exec(sqlite_schema::kGraphGapRulesCreateSql);
    ledgerRecord(db, kGraphGapRulesId);
}

void applyGraphGapRulesWorkspaceStrictMigration(const Database& db) {
    ensureLedger(db);
    if (!textContains(storedCreateSql(db, "graph_gap_rules"), "workspace_id TEXT NOT NULL")) {
        db.execRebuildScript(sqlite_schema::kGraphGapRulesRebuildSql);
    }
    ledgerRecord(db, kGapRulesStrictId);
}

void applyGraphRuleEvaluationEventsMigration(const Database& db) {
    ensureLedger(db);
    if (ledgerHas(db, kRuleEvaluationEventsId)) {
        return;
    }
    db.exec(sqlite_schema::kGraphRuleEvaluationEventsCreateSql);
    ledgerRecord(db, kRuleEvaluationEventsId);
}

void applyAnswerArtifactsWorkspaceStrictMigration(const Database& db) {
    ensureLedger(db);
    const auto text = storedCreateSql(db, "loomcore_answer_artifacts");
    const bool strict =
        textContains(text, "workspace_id TEXT NOT NULL") &&
        !textContains(text, "artifact_kind = 'analysis_plan' AND workspace_id IS NULL");
    if (!strict) {
        db.execRebuildScript(sqlite_schema::kAnswerArtifactsRebuildSql);
    }
    ledgerRecord(db, kAnswerArtifactsStrictId);
}

// ---------------------------------------------------------------------------------------------
// Uniqueness restoration. A column added by ALTER TABLE cannot carry UNIQUE, so on a file that
// gained such a column the constraint is missing and every upsert whose ON CONFLICT names it fails
// at prepare. Where that happened, the values are backfilled and the uniqueness re-created as a
// unique index.

std::set<std::string> addedColumnIds(const Database& db) {
    std::set<std::string> ids;
    Statement stmt(db, "SELECT id FROM loomcore_schema_migrations WHERE id LIKE 'add-col-%'");
    while (stmt.step()) {
        ids.insert(stmt.columnText(0));
    }
    return ids;
}

// Whether some unique index (a declared constraint, a primary key or a created index) of the
// table covers exactly `columns`, in any order.
bool uniquenessEnforced(const Database& db, std::string_view table,
                        std::span<const std::string_view> columns) {
    std::string list_sql = "PRAGMA index_list(";
    list_sql += table;
    list_sql += ")";
    Statement list(db, list_sql);
    std::set<std::string> wanted(columns.begin(), columns.end());
    while (list.step()) {
        const bool unique = list.columnInt64(2) != 0;
        const bool partial = list.columnInt64(4) != 0;
        if (!unique || partial) {
            continue;
        }
        std::string info_sql = "PRAGMA index_info(\"";
        info_sql += list.columnTextView(1);
        info_sql += "\")";
        Statement info(db, info_sql);
        std::set<std::string> have;
        while (info.step()) {
            have.insert(info.columnText(2));
        }
        if (have == wanted) {
            return true;
        }
    }
    return false;
}

// Appends the statements that give rows predating an added unique column a value the constraint
// accepts.
void appendBackfill(std::string& script, std::string_view table, std::string_view column) {
    if (table == "workspaces" && column == "workspace_id") {
        script += "UPDATE workspaces SET workspace_id = id WHERE workspace_id IS NULL;\n";
    } else if (table == "agent_facts" && column == "doc_id") {
        // New facts get MAX(doc_id) + 1 from their insert trigger; older rows take distinct
        // numbers above every existing one.
        script += "UPDATE agent_facts SET doc_id = (SELECT COALESCE(MAX(doc_id), 0) FROM "
                  "agent_facts) + rowid WHERE doc_id IS NULL;\n";
    } else if (table == "graph_execution_run" && column == "run_key") {
        script += "UPDATE graph_execution_run SET run_key = 'legacy:run:' || id WHERE run_key = "
                  "'';\n";
    } else if (table == "graph_knowledge_patch" && column == "patch_key") {
        script += "UPDATE graph_knowledge_patch SET patch_key = 'legacy:patch:' || id WHERE "
                  "patch_key = '';\n";
    }
}

void restoreMigratedUniqueness(const Database& db) {
    const std::set<std::string> added = addedColumnIds(db);
    if (added.empty()) {
        return;
    }
    std::string script;
    for (const auto& constraint : sqlite_schema::kUniqueConstraints) {
        bool touched = false;
        for (std::string_view column : constraint.columns) {
            std::string id = "add-col-";
            id += constraint.table;
            id += "-";
            id += column;
            if (added.count(id) != 0) {
                touched = true;
                break;
            }
        }
        if (!touched || !tableExists(db, constraint.table) ||
            uniquenessEnforced(db, constraint.table, constraint.columns)) {
            continue;
        }
        if (constraint.columns.size() == 1) {
            appendBackfill(script, constraint.table, constraint.columns[0]);
        }
        script += "CREATE UNIQUE INDEX IF NOT EXISTS ";
        script += constraint.index_name;
        script += " ON ";
        script += constraint.table;
        script += " (";
        for (std::size_t i = 0; i < constraint.columns.size(); ++i) {
            if (i != 0) {
                script += ", ";
            }
            script += constraint.columns[i];
        }
        script += ");\n";
    }
    if (!script.empty()) {
        // Until the index exists, a column that child tables reference is not a valid parent key
        // and every write to the table fails with a foreign key mismatch: run it as a rebuild,
        // with foreign keys off.
        db.execRebuildScript(script);
    }
}

} // namespace

void Database::applyStandaloneSchema() const {
    applyAgentFactsTableRenameMigration(*this);
    {
        // One transaction for the structure: a new file is created in one commit instead of one
        // per statement, and a failure leaves no half-installed step behind.
        Transaction tx(*this);
        exec(sqlite_schema::kLegacyCleanupSql);
        exec(sqlite_schema::kInstallTablesSql);
        schema_column_migrations::applyAdditiveColumnMigrations(*this);
        exec(sqlite_schema::kInstallIndexesSql);
        tx.commit();
    }
    applyStandaloneStopwordsSeed(*this);
    applyGraphEntityWorkspaceMigration(*this);
    applyRawGraphAutoincrementMigration(*this);
    applyGraphGapRulesMigration(*this);
    applyGraphGapRulesWorkspaceStrictMigration(*this);
    applyGraphRuleEvaluationEventsMigration(*this);
    applyAnswerArtifactsWorkspaceStrictMigration(*this);
    restoreMigratedUniqueness(*this);
}

} // namespace facet_sqlite
