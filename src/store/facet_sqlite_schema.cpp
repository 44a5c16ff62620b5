// The schema installer: brings an empty, current or old file to the current schema.
//
// Order matters on old files: tables first, then the missing columns, then the values and the
// uniqueness those columns could not bring along, and only then the indexes and triggers that
// may name them and the dated steps that rely on them.
#include "store/facet_sqlite.hpp"

#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "store/facet_sqlite_cache.hpp"
#include "store/schema_column_migrations.hpp"
#include "store/sqlite_schema.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sqlite3.h>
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

// ---------------------------------------------------------------------------------------------
// The stopword seed. Deleting and re-inserting its rows costs thousands of page writes; where the
// file's bundled rows already are the rows the seed would leave, the rewrite would change nothing
// but their created_at and rowids, so it is skipped and they keep the time they were first
// seeded.
//
// Triggers on bm25_stopwords note in bm25_stopwords_edits that a row was written; the installer
// empties it in the transaction that finds the rows seeded or seeds them, so it holds a row
// whenever the table may have changed since.

constexpr std::string_view kStopwordsTable = "bm25_stopwords";

// The install script's triggers on bm25_stopwords. Each full run drops and creates them again
// before the table is looked at, so the triggers of these names are the script's own.
constexpr std::string_view kStopwordEditTriggersSql =
    "'trg_bm25_stopwords_edited_after_insert', 'trg_bm25_stopwords_edited_after_update', "
    "'trg_bm25_stopwords_edited_after_delete'";

// Whether a rewrite could change anything but the bundled rows' created_at and rowids. It could
// when a trigger would see it (other than the edit triggers, whose note the run clears), when a
// column outside the seed's would take its default, or when the table's unique keys differ from
// the seed's (language, normalized_word) compared as bytes: the seed's own replacements, and what
// they leave, depend on exactly that key.
bool stopwordsRewriteOnlyRenews(const Database& db) {
    {
        Statement triggers(db, "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND tbl_name = "
                               "?1 COLLATE NOCASE AND name NOT IN (" +
                                   std::string(kStopwordEditTriggersSql) +
                                   ") UNION ALL SELECT 1 FROM sqlite_temp_master WHERE type = "
                                   "'trigger' AND tbl_name = ?1 COLLATE NOCASE");
        triggers.bindText(1, kStopwordsTable);
        if (triggers.step()) {
            return false;
        }
    }
    {
        Statement table(db, "SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = ?1 "
                            "AND type = 'table'");
        table.bindText(1, kStopwordsTable);
        if (!table.step() || table.columnInt64(0) != 0) {
            return false;
        }
    }
    {
        Statement columns(db, "SELECT name FROM pragma_table_info(?1)");
        columns.bindText(1, kStopwordsTable);
        std::set<std::string> names;
        while (columns.step()) {
            names.insert(columns.columnText(0));
        }
        if (names !=
            std::set<std::string>{"created_at", "language", "normalized_word", "source", "word"}) {
            return false;
        }
    }
    Statement unique(db, "SELECT name, partial FROM pragma_index_list(?1) WHERE \"unique\"");
    unique.bindText(1, kStopwordsTable);
    std::optional<std::string> key_index;
    while (unique.step()) {
        if (key_index || unique.columnInt64(1) != 0) {
            return false;
        }
        key_index = unique.columnText(0);
    }
    if (!key_index) {
        return false;
    }
    Statement key(db, "SELECT name, coll FROM pragma_index_xinfo(?1) WHERE key");
    key.bindText(1, *key_index);
    std::set<std::string> key_columns;
    while (key.step()) {
        if (key.columnIsNull(0) || key.columnTextView(1) != "BINARY") {
            return false;
        }
        key_columns.insert(key.columnText(0));
    }
    return key_columns == std::set<std::string>{"language", "normalized_word"};
}

// Whether the bundled rows, in rowid order, are the seed's rows in the order it inserts them,
// byte for byte and as text. Any other order, a missing, extra or changed row, makes it false
// and the seed rewrites them, which also brings the order back.
bool storedStopwordsAreSeeded(const Database& db) {
    Statement stored(db, "SELECT language, word, normalized_word, source FROM bm25_stopwords "
                         "WHERE source LIKE 'bundled:%' ORDER BY rowid");
    std::string_view expected = sqlite_schema::kSeededStopwordRows;
    while (stored.step()) {
        for (int column = 0; column < 4; ++column) {
            const char separator = column < 3 ? '\x1f' : '\n';
            const std::size_t end = expected.find(separator);
            if (end == std::string_view::npos || stored.columnType(column) != SQLITE_TEXT ||
                stored.columnTextView(column) != expected.substr(0, end)) {
                return false;
            }
            expected.remove_prefix(end + 1);
        }
    }
    return expected.empty();
}

// Whether the seed can be skipped: the bundled rows are already the ones it would leave.
bool stopwordsAreSeeded(const Database& db) {
    return stopwordsRewriteOnlyRenews(db) && storedStopwordsAreSeeded(db);
}

void forgetStopwordEdits(const Database& db) {
    db.exec("DELETE FROM bm25_stopwords_edits");
}

// Whether the seed can be skipped; when it can, the edits noted so far are forgotten in the same
// transaction as the comparison (the caller's, when one is open), so that a row written after it
// is noted again.
bool stopwordsAreSeededForgettingEdits(const Database& db) {
    Transaction tx(db);
    const bool seeded = stopwordsAreSeeded(db);
    if (seeded) {
        forgetStopwordEdits(db);
    }
    tx.commit();
    return seeded;
}

// The seed's statements without the "BEGIN;" and "COMMIT;" around them.
std::string_view stopwordSeedStatements() {
    constexpr std::string_view kBegin = "BEGIN;\n";
    constexpr std::string_view kCommit = "COMMIT;\n";
    std::string_view sql = sqlite_schema::kStopwordSeedSql;
    if (!sql.starts_with(kBegin) || !sql.ends_with(kCommit)) {
        raise(Error::ExecFailed, "stopword seed is not one transaction");
    }
    sql.remove_prefix(kBegin.size());
    sql.remove_suffix(kCommit.size());
    return sql;
}

// Deletes and re-inserts every bundled row, and forgets the edits (its own writes among them) in
// the same transaction. A failure rolls it all back.
void applyStandaloneStopwordsSeed(const Database& db) {
    Transaction tx(db);
    db.exec(stopwordSeedStatements());
    forgetStopwordEdits(db);
    tx.commit();
}

// ---------------------------------------------------------------------------------------------
// Uniqueness that a column migration broke. A column added by ALTER TABLE cannot carry UNIQUE, and
// it gives every old row the same default. Until the uniqueness is back, every upsert whose
// ON CONFLICT names it fails at prepare, and a column that child tables reference is no valid
// parent key: any foreign-key check that passes through it (the raw-graph rebuild's, the
// answer-artifacts guard's lookup of workspaces) fails. So the added columns are filled and
// indexed before the install script's indexes and the dated steps that rely on them.

std::set<std::string> addedColumnIds(const Database& db) {
    std::set<std::string> ids;
    Statement stmt(db, "SELECT id FROM loomcore_schema_migrations WHERE id LIKE 'add-col-%'");
    while (stmt.step()) {
        ids.insert(stmt.columnText(0));
    }
    return ids;
}

std::string addedColumnId(std::string_view table, std::string_view column) {
    std::string id = "add-col-";
    id += table;
    id += "-";
    id += column;
    return id;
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

bool indexExists(const Database& db, std::string_view table, std::string_view index) {
    Statement stmt(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1 AND "
                       "tbl_name = ?2 LIMIT 1");
    stmt.bindText(1, index);
    stmt.bindText(2, table);
    return stmt.step();
}

std::string quotedIdentifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    out += '"';
    return out;
}

// The row's key as text, from the primary key the table has in this file (its rowid when it
// declares none): "k1:k2".
std::string rowKeyText(const Database& db, std::string_view table) {
    std::string sql = "SELECT name FROM pragma_table_info('";
    sql += table;
    sql += "') WHERE pk > 0 ORDER BY pk";
    Statement stmt(db, sql);
    std::string key;
    while (stmt.step()) {
        if (!key.empty()) {
            key += " || ':' || ";
        }
        key += "ifnull(" + quotedIdentifier(stmt.columnTextView(0)) + ", '')";
    }
    return key.empty() ? std::string("rowid") : key;
}

// Appends the statements that give rows predating an added unique column a value the constraint
// accepts; false when the column has no rule of its own.
bool appendBackfill(std::string& script, std::string_view table, std::string_view column) {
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
    } else {
        return false;
    }
    return true;
}

// Appends the statement that gives `fill` (an added column still holding its default) the value
// 'legacy:<table>:<row key>' in every row where the default collides with another row's under
// the uniqueness. Rows where the default holds keep it. A row with NULL in another column of the
// uniqueness collides with no row today, but that NULL may still be derived (the answer-artifacts
// rebuild takes workspaces from scopes), so such a row is filled as soon as any other row holds
// the default too.
void appendCollisionFill(std::string& script, const Database& db,
                         const sqlite_schema::UniqueConstraint& u,
                         const sqlite_schema::FillColumn& fill) {
    std::string holds_default = std::string(fill.column) + " = " + std::string(fill.default_value);
    if (!u.where.empty()) {
        holds_default += " AND (" + std::string(u.where) + ")";
    }
    std::string columns;
    std::string any_null;
    for (std::string_view column : u.columns) {
        columns += columns.empty() ? "" : ", ";
        columns += column;
        if (column != fill.column) {
            any_null += any_null.empty() ? "" : " OR ";
            any_null += std::string(column) + " IS NULL";
        }
    }
    const std::string table(u.table);
    script += "UPDATE " + table + " SET " + std::string(fill.column) + " = 'legacy:" + table +
              ":' || " + rowKeyText(db, table) + "\nWHERE " + holds_default + " AND (";
    if (!any_null.empty()) {
        script += "((" + any_null + ") AND (SELECT COUNT(*) FROM " + table + " WHERE " +
                  holds_default + ") > 1) OR ";
    }
    script += "(" + columns + ") IN (SELECT " + columns + " FROM " + table + " WHERE " +
              holds_default + " GROUP BY " + columns + " HAVING COUNT(*) > 1));\n";
}

// Tables that a dated step rebuilds into a shape declaring their uniqueness. Their collisions are
// filled by that step, inside its rebuild: the graph entity step first moves entities to the
// workspace their metadata names, which changes what collides.
bool rebuiltByDatedStep(std::string_view table) {
    return table == "graph_entity" || table == "entities_raw" || table == "relations_raw";
}

enum class Repair {
    // Every table but those the dated steps rebuild: fill, and create the indexes the install
    // script does not create itself. Runs before the install script's indexes.
    BeforeIndexes,
    // The given table only, fills only: its rebuild declares the uniqueness.
    BeforeRebuild,
    // Whatever is still not enforced, filled and indexed.
    Remaining,
};

// The statements that bring back the uniqueness broken by added columns; empty when there is
// nothing to do (always on a file that never gained a column).
std::string uniquenessRepairScript(const Database& db, Repair repair,
                                   std::string_view only_table = {}) {
    const std::set<std::string> added = addedColumnIds(db);
    if (added.empty()) {
        return {};
    }
    std::string script;
    const auto consider = [&](const sqlite_schema::UniqueConstraint& u, bool partial) {
        if (repair == Repair::BeforeRebuild
                ? u.table != only_table
                : repair == Repair::BeforeIndexes && rebuiltByDatedStep(u.table)) {
            return;
        }
        const bool touched = std::any_of(u.columns.begin(), u.columns.end(), [&](auto column) {
            return added.count(addedColumnId(u.table, column)) != 0;
        });
        if (!touched || !tableExists(db, u.table)) {
            return;
        }
        if (partial ? indexExists(db, u.table, u.index_name)
                    : uniquenessEnforced(db, u.table, u.columns)) {
            return;
        }
        if (u.columns.size() != 1 || !appendBackfill(script, u.table, u.columns[0])) {
            // One column that no longer collides is enough; take the last one the file lacked.
            for (auto fill = u.fill_columns.rbegin(); fill != u.fill_columns.rend(); ++fill) {
                if (added.count(addedColumnId(u.table, fill->column)) != 0) {
                    appendCollisionFill(script, db, u, *fill);
                    break;
                }
            }
        }
        // The install script creates its own named indexes right after the first repair, and
        // the rebuilds declare theirs.
        const bool own_index = u.index_name.ends_with("_migrated_uidx");
        if (partial || repair == Repair::BeforeRebuild ||
            (repair == Repair::BeforeIndexes && !own_index)) {
            return;
        }
        script += "CREATE UNIQUE INDEX IF NOT EXISTS ";
        script += u.index_name;
        script += " ON ";
        script += u.table;
        script += " (";
        for (std::size_t i = 0; i < u.columns.size(); ++i) {
            script += i != 0 ? ", " : "";
            script += u.columns[i];
        }
        script += ");\n";
    };
    for (const auto& u : sqlite_schema::kUniqueConstraints) {
        consider(u, false);
    }
    for (const auto& u : sqlite_schema::kPartialUniqueIndexes) {
        consider(u, true);
    }
    return script;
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
        db.execRebuildScript(uniquenessRepairScript(db, Repair::BeforeRebuild, "graph_entity") +
                             std::string(sqlite_schema::kGraphEntityWorkspaceRebuildSql));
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
        db.execRebuildScript(uniquenessRepairScript(db, Repair::BeforeRebuild, "entities_raw") +
                             uniquenessRepairScript(db, Repair::BeforeRebuild, "relations_raw") +
                             std::string(sqlite_schema::kRawGraphRebuildSql));
        const std::int64_t violations = foreignKeyViolationCount(db);
        if (violations > 0) {
            diagnostics::warning("raw graph autoincrement migration left " +
                                 std::to_string(violations) + " foreign key violations");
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

// Restores, last, any uniqueness the earlier repairs left to a dated step that did not run.
void restoreRemainingUniqueness(const Database& db) {
    const std::string script = uniquenessRepairScript(db, Repair::Remaining);
    if (!script.empty()) {
        // Until the index exists, a column that child tables reference is not a valid parent key
        // and every write to it fails with a foreign key mismatch: run it with foreign keys off.
        db.execRebuildScript(script);
    }
}

// ---------------------------------------------------------------------------------------------
// The installed-schema tag. Almost every command runs the installer on a file it already brought
// up to date; running the steps again there rewrites the facts trigger and takes the write lock,
// so even a read-only command would commit. Instead, a run that completes records in the
// header's user_version a tag of this build's schema texts, its stopword seed, the schema cookie
// it left and a mark of the bm25_stopwords rows it left; a later run that finds the same tag, no
// stopword edit noted (and the built-in projection types at their seed values, which are rows,
// not schema) has nothing to do and returns without writing. Any schema change by anyone moves
// the cookie and so voids the tag; so does a build with other texts.
//
// A row of bm25_stopwords written in any way, bundled or not (inserted, deleted, replaced or
// edited in place), is noted in bm25_stopwords_edits by the table's triggers, and the next run
// compares the bundled rows with the seed's in full: it rewrites them where they differ and
// leaves the user's own rows alone (where only a user's row was added, it leaves every row as it
// is, forgets the note and tags the file again). Reading every row instead would take over a
// millisecond at each start: some half of what a read-only command takes in all.
// The stopword mark is what can be read of the rows without decoding one: how many there are and
// the highest rowid. It sees most writes made where the triggers did not run (a connection that
// switched triggers off): a row deleted or inserted changes the count, a row replaced takes a
// rowid above every other.
//
// The tag keeps the two apart, so that a file this connection cannot write (its mode, the file
// system, or a connection opened to read) and whose schema part holds is served as it stands when
// only its stopword rows changed: there is nothing else to do, and restoring them must wait for a
// run that can write. A changed schema part still sends such a file to the full run, which fails
// there, since an upgrade has to write.
// Of user_version's 31 positive bits:
// - the high 23 are the schema part, a hash of the build's texts, seed and installer revision and
//   of the schema cookie: a changed schema, or another build, goes unseen with a chance of one in
//   2^23 (8.4 million) per change;
// - the low 8 are the stopword part, (row count + 14 x highest rowid) mod 256. Not a hash, so that
//   small changes are always seen: every change of the count by an odd number, and every change
//   that moves the count by at most 13 and the highest rowid by at most 8; any other change goes
//   unseen when its weighted sum is a multiple of 256, about one in 256.

// Bump when the steps below change what they leave in a file, or what the tag stands for, without
// a text of the schema changing with them, so that files tagged by the earlier build get the full
// run once.
constexpr std::uint64_t kInstallerRevision = 3;

// Adds `value` to the running hash `state` (the splitmix64 finaliser after each value).
std::uint64_t mixInto(std::uint64_t state, std::uint64_t value) {
    std::uint64_t x = state ^ (value + 0x9e3779b97f4a7c15ULL);
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

struct StopwordRowsMark {
    std::int64_t rows = 0;
    // 0 when the table is empty.
    std::int64_t highest_rowid = 0;
};

constexpr int kStopwordPartBits = 8;
constexpr std::int64_t kStopwordPartMask = (std::int64_t{1} << kStopwordPartBits) - 1;
constexpr int kSchemaPartBits = 31 - kStopwordPartBits;

std::int64_t installedSchemaTag(std::int64_t schema_cookie, const StopwordRowsMark& stopwords) {
    std::uint64_t x =
        mixInto(sqlite_schema::kSchemaTextsFingerprint, sqlite_schema::kStopwordSeedFingerprint);
    x = mixInto(x, kInstallerRevision);
    x = mixInto(x, static_cast<std::uint64_t>(schema_cookie));
    // 0 is what every file starts with, so the schema part is never 0 and no tag is.
    auto schema_part = static_cast<std::int64_t>(x >> (64 - kSchemaPartBits));
    schema_part = schema_part == 0 ? 1 : schema_part;
    // Unsigned, so that the sum wraps instead of overflowing.
    const std::uint64_t weighted = static_cast<std::uint64_t>(stopwords.rows) +
                                   14U * static_cast<std::uint64_t>(stopwords.highest_rowid);
    const auto stopword_part = static_cast<std::int64_t>(weighted) & kStopwordPartMask;
    return (schema_part << kStopwordPartBits) | stopword_part;
}

// Whether two tags have the same schema part.
bool sameSchemaPart(std::int64_t found, std::int64_t expected) {
    return (found >> kStopwordPartBits) == (expected >> kStopwordPartBits);
}

// Whether this connection may not write the file: SQLite opens a file the user may not write, or
// one on a read-only file system, for reading, as it does when asked to.
bool connectionCannotWrite(const Database& db) {
    return sqlite3_db_readonly(db.handle(), "main") == 1;
}

struct SchemaHeader {
    std::int64_t user_version = 0;
    std::int64_t schema_cookie = 0;
};

// Both values come from the file header in one statement, so they belong to one state of it.
SchemaHeader readSchemaHeader(const Database& db) {
    Statement stmt(db, "SELECT user_version, schema_version FROM pragma_user_version, "
                       "pragma_schema_version");
    stmt.stepRow();
    return SchemaHeader{stmt.columnInt64(0), stmt.columnInt64(1)};
}

// Whether bm25_stopwords, which the stopword mark reads, and bm25_stopwords_edits are tables with
// rowids. The schema SQLite has already loaded answers it, without a statement; a schema that
// cannot be read answers no, and the full run that follows reports why.
bool stopwordTablesHaveRowids(const Database& db) {
    for (const char* table : {"bm25_stopwords", "bm25_stopwords_edits"}) {
        if (sqlite3_table_column_metadata(db.handle(), "main", table, "rowid", nullptr, nullptr,
                                          nullptr, nullptr, nullptr) != SQLITE_OK) {
            return false;
        }
    }
    return true;
}

struct InstalledState {
    SchemaHeader header;
    StopwordRowsMark stopwords;
    // Whether bm25_stopwords_edits holds a row.
    bool stopwords_edited = false;
};

// The header, the stopword mark and the edit note, in one statement so that they belong to one
// state of the file. The count goes page by page through the smallest index of bm25_stopwords
// without decoding a row, the highest rowid is one descent of the table, and the note one page.
InstalledState readInstalledState(const Database& db) {
    Statement stmt(db, "SELECT user_version, schema_version, (SELECT count(*) FROM "
                       "bm25_stopwords), (SELECT max(rowid) FROM bm25_stopwords), EXISTS (SELECT "
                       "1 FROM bm25_stopwords_edits) FROM pragma_user_version, "
                       "pragma_schema_version");
    stmt.stepRow();
    return InstalledState{SchemaHeader{stmt.columnInt64(0), stmt.columnInt64(1)},
                          StopwordRowsMark{stmt.columnInt64(2), stmt.columnInt64(3)},
                          stmt.columnInt64(4) != 0};
}

// The page cache the check runs with. The count passes some 70 pages through the cache; on a
// connection just opened each would take new heap memory, a page fault apiece and as many frees
// at close, which costs a short command more than reading them. A few pages, recycled, serve as
// well: the count holds only its path from the root.
constexpr std::int64_t kCheckPageCacheKib = 64;

// Whether the file is tagged as this build installed it. Stopword rows changed since count only
// where `stopwords_count` says so: a connection that cannot write could not put them back.
bool installedTagHolds(const Database& db, bool stopwords_count) {
    const InstalledState state = readInstalledState(db);
    const std::int64_t tag = installedSchemaTag(state.header.schema_cookie, state.stopwords);
    const bool stopwords_hold = state.header.user_version == tag && !state.stopwords_edited;
    return sameSchemaPart(state.header.user_version, tag) && (stopwords_hold || !stopwords_count);
}

// The schema part holds, so the schema is the one this build installed, columns included.
bool projectionTypeSeedsHeld(const Database& db) {
    Statement seeds(db, sqlite_schema::kProjectionTypeSeedRowsHeldSql);
    seeds.stepRow();
    return seeds.columnInt64(0) == 5;
}

bool installedSchemaIsCurrent(const Database& db) {
    if (!stopwordTablesHaveRowids(db)) {
        return false;
    }
    {
        const PageCacheScope cache(db, kCheckPageCacheKib, PageCacheScope::Bound::atMost);
        if (!installedTagHolds(db, !connectionCannotWrite(db))) {
            return false;
        }
    }
    return projectionTypeSeedsHeld(db);
}

// Tags the file when its schema is still the one the run's structure transaction committed
// (`installed_cookie`). A dated step that rebuilt a table, or another connection that changed
// the schema since, leaves it untagged, and the next run checks everything again.
void recordInstalledSchema(const Database& db, std::int64_t installed_cookie) {
    Transaction tx(db);
    if (!stopwordTablesHaveRowids(db)) {
        return;
    }
    const InstalledState state = readInstalledState(db);
    if (state.header.schema_cookie != installed_cookie) {
        return;
    }
    const std::int64_t tag = installedSchemaTag(state.header.schema_cookie, state.stopwords);
    if (state.header.user_version != tag) {
        db.exec("PRAGMA user_version = " + std::to_string(tag));
    }
    tx.commit();
}

// ---------------------------------------------------------------------------------------------
// Triggers the installer did not create.

// Each trigger of the install script as SQLite stores it: "CREATE TRIGGER " and the script's
// text from the trigger's name to its END, without the IF NOT EXISTS. Name to text.
std::map<std::string_view, std::string, std::less<>> installScriptTriggers() {
    constexpr std::string_view kCreate = "CREATE TRIGGER IF NOT EXISTS ";
    constexpr std::string_view kEnd = "\nEND;";
    std::map<std::string_view, std::string, std::less<>> triggers;
    const std::string_view script = sqlite_schema::kInstallIndexesSql;
    for (std::size_t at = script.find(kCreate); at != std::string_view::npos;
         at = script.find(kCreate, at)) {
        at += kCreate.size();
        const std::size_t name_end = script.find('\n', at);
        const std::size_t end = script.find(kEnd, at);
        if (name_end == std::string_view::npos || end == std::string_view::npos) {
            raise(Error::ExecFailed, "install script trigger without an end");
        }
        // Up to and with the "END", without its ";".
        triggers.emplace(script.substr(at, name_end - at),
                         "CREATE TRIGGER " + std::string(script.substr(at, end + 4 - at)));
    }
    return triggers;
}

// How often SQLite calls the limit's progress handler, in virtual machine steps: as often as the
// hang-up watch, since a few long calls can fill a statement's time as well as many steps.
constexpr int kLimitCheckSteps = InterruptWhenGone::kCheckSteps;

} // namespace

bool Database::standaloneSchemaIsCurrent() const {
    // No page cache bound: setting one is a change of the connection, which the caller's rules
    // may refuse, and a connection kept for other work would lose the pages it holds.
    return stopwordTablesHaveRowids(*this) && installedTagHolds(*this, true) &&
           projectionTypeSeedsHeld(*this);
}

void Database::applyStandaloneSchema(PlantedTriggerLimit* limit) const {
    if (installedSchemaIsCurrent(*this)) {
        return;
    }
    if (limit != nullptr) {
        limit->watch(*this);
    }
    applyAgentFactsTableRenameMigration(*this);
    bool stopwords_current = false;
    std::int64_t installed_cookie = -1;
    {
        // One transaction for the structure: a new file is created in one commit instead of one
        // per statement, and a failure leaves no half-installed step behind.
        Transaction tx(*this);
        exec(sqlite_schema::kLegacyCleanupSql);
        exec(sqlite_schema::kInstallTablesSql);
        schema_column_migrations::applyAdditiveColumnMigrations(*this);
        const std::string repair = uniquenessRepairScript(*this, Repair::BeforeIndexes);
        if (repair.empty()) {
            exec(sqlite_schema::kInstallIndexesSql);
            stopwords_current = stopwordsAreSeededForgettingEdits(*this);
            installed_cookie = readSchemaHeader(*this).schema_cookie;
            tx.commit();
        } else {
            // Filling a referenced column before its index exists needs foreign keys off, which
            // only a new transaction can switch; the columns stay committed if the repair fails,
            // and the next run finds them in the ledger and repairs again.
            tx.commit();
            execRebuildScript(repair + std::string(sqlite_schema::kInstallIndexesSql));
            stopwords_current = stopwordsAreSeededForgettingEdits(*this);
            // No cookie read outside a transaction is known to be this run's own: the file is
            // tagged by the next run, which finds nothing to repair.
            installed_cookie = -1;
        }
    }
    if (!stopwords_current) {
        applyStandaloneStopwordsSeed(*this);
    }
    applyGraphEntityWorkspaceMigration(*this);
    applyRawGraphAutoincrementMigration(*this);
    applyGraphGapRulesMigration(*this);
    applyGraphGapRulesWorkspaceStrictMigration(*this);
    applyGraphRuleEvaluationEventsMigration(*this);
    applyAnswerArtifactsWorkspaceStrictMigration(*this);
    restoreRemainingUniqueness(*this);
    recordInstalledSchema(*this, installed_cookie);
}

// ---------------------------------------------------------------------------------------------
// PlantedTriggerLimit

struct PlantedTriggerLimit::Watch {
    // Whether the file's triggers have been read.
    bool read = false;
    sqlite3* handle = nullptr;
    std::chrono::steady_clock::duration limit{};
    // Name to table, for every trigger of the file the installer did not create.
    std::map<std::string, std::string, std::less<>> planted;
    // Of the statement running: the first planted trigger that fired in it, and when.
    const std::pair<const std::string, std::string>* fired = nullptr;
    std::chrono::steady_clock::time_point fired_at{};
    std::optional<Overrun> overrun;

    // SQLite announces each statement the program runs with its own text, each run of a
    // trigger's program with "-- TRIGGER <name>", and the statements a module such as FTS5 runs
    // within a statement with "-- " in front of theirs (triggers those fire included).
    static int trace(unsigned type, void* self, void* statement, void* text) {
        if (type != SQLITE_TRACE_STMT || text == nullptr) {
            return 0;
        }
        auto& watch = *static_cast<Watch*>(self);
        const char* announced = static_cast<const char*>(text);
        const char* own = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (own != nullptr && std::strcmp(announced, own) == 0) {
            // A statement of the program's own begins: a new limit for it, once a trigger fires.
            watch.fired = nullptr;
            return 0;
        }
        if (watch.fired != nullptr) {
            return 0;
        }
        std::string_view event(announced);
        while (event.starts_with("-- ")) {
            event.remove_prefix(3);
        }
        constexpr std::string_view kTrigger = "TRIGGER ";
        if (!event.starts_with(kTrigger)) {
            return 0;
        }
        const auto found = watch.planted.find(event.substr(kTrigger.size()));
        if (found != watch.planted.end()) {
            watch.fired = &*found;
            watch.fired_at = std::chrono::steady_clock::now();
        }
        return 0;
    }

    static int progress(void* self) {
        auto& watch = *static_cast<Watch*>(self);
        if (watch.fired == nullptr) {
            return 0;
        }
        if (std::chrono::steady_clock::now() - watch.fired_at < watch.limit) {
            return 0;
        }
        if (!watch.overrun) {
            try {
                watch.overrun = Overrun{
                    watch.fired->first, watch.fired->second,
                    std::chrono::duration_cast<std::chrono::milliseconds>(watch.limit).count()};
            } catch (...) {
                // Without memory for the names the statement still stops.
            }
        }
        return 1;
    }
};

PlantedTriggerLimit::PlantedTriggerLimit(const Database& db, std::int64_t limit_ms)
    : PlantedTriggerLimit(limit_ms) {
    watch(db);
}

PlantedTriggerLimit::PlantedTriggerLimit(std::int64_t limit_ms)
    : watch_(std::make_unique<Watch>()) {
    watch_->limit = std::chrono::milliseconds(limit_ms);
}

void PlantedTriggerLimit::watch(const Database& db) {
    if (watch_->read) {
        return;
    }
    watch_->read = true;
    const auto own = installScriptTriggers();
    Statement triggers(db, "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'trigger'");
    while (triggers.step()) {
        const auto found = own.find(triggers.columnTextView(0));
        if (found == own.end() || found->second != triggers.columnTextView(2)) {
            watch_->planted.emplace(triggers.columnText(0), triggers.columnText(1));
        }
    }
    if (watch_->planted.empty()) {
        return;
    }
    watch_->handle = db.handle();
    sqlite3_trace_v2(watch_->handle, SQLITE_TRACE_STMT, Watch::trace, watch_.get());
    sqlite3_progress_handler(watch_->handle, kLimitCheckSteps, Watch::progress, watch_.get());
}

PlantedTriggerLimit::~PlantedTriggerLimit() {
    if (watch_->handle != nullptr) {
        sqlite3_progress_handler(watch_->handle, 0, nullptr, nullptr);
        sqlite3_trace_v2(watch_->handle, 0, nullptr, nullptr);
    }
}

std::int64_t plantedTriggerLimitMs() noexcept {
#ifdef QUELLFIN_TEST_HOOKS
    if (const char* text = std::getenv("QUELLFIN_TEST_PLANTED_TRIGGER_LIMIT_MS")) {
        std::int64_t ms = 0;
        const char* end = text + std::strlen(text);
        const auto [ptr, ec] = std::from_chars(text, end, ms);
        if (ec == std::errc() && ptr == end && ms > 0 && ms < kPlantedTriggerLimitMs) {
            return ms;
        }
    }
#endif
    return kPlantedTriggerLimitMs;
}

std::string PlantedTriggerLimit::Overrun::text() const {
    const std::string name = quotedIdentifier(trigger);
    return "trigger " + name + " on table " + quotedIdentifier(table) +
           " fired while the database was set up and ran past " + std::to_string(limit_ms) +
           " ms; it was stopped, and nothing of that write was kept. Remove it with the sqlite3 "
           "shell (DROP TRIGGER " +
           name + ";) and try again";
}

const PlantedTriggerLimit::Overrun* PlantedTriggerLimit::overrun() const noexcept {
    return watch_->overrun ? &*watch_->overrun : nullptr;
}

} // namespace facet_sqlite
