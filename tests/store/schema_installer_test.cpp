/*
 * Runs the schema installer over new files, files in older shapes, current files and files with
 * one thing changed, and inspects what it leaves in SQLite. A typical test writes an old shape in
 * plain SQL, calls applyStandaloneSchema, checks the migrated rows and calls it again to see that
 * nothing moves. Snapshots of the schema and row counts serve for the comparisons before and
 * after, and the health check covers file integrity and foreign keys. The tests on current files
 * copy one installed file that is made on first use, so that shared file must stay unchanged. The
 * last group plants triggers and checks which statements the time limit stops.
 */
#include "base/errors.hpp"
#include "store/facet_sqlite.hpp"
#include "store/schema_column_migrations.hpp"
#include "store/sqlite_schema.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <sqlite3.h>
#include <sstream>
#include <thread>

namespace schema_installer_test {

using facet_sqlite::Database;
using facet_sqlite::Statement;

namespace {

using test_support::scalar;
using test_support::text;

// Collects the first column of every row as text, in the order the query gives, so a caller that
// compares lists has to sort in SQL.
std::vector<std::string> column(const Database& db, const std::string& sql) {
    Statement stmt(db, sql);
    std::vector<std::string> out;
    while (stmt.step()) {
        out.push_back(stmt.columnText(0));
    }
    return out;
}

// integrity_check answers a single row "ok" for a sound file, while foreign_key_check gives one
// row for each violation and none when all is well. The two are needed together, since the
// integrity check does not look at foreign keys.
void expectHealthy(const Database& db) {
    EXPECT_EQ(text(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(column(db, "PRAGMA foreign_key_check").size(), 0u);
}

// Everything the schema holds, as stored: object definitions and row counts of every table.
std::map<std::string, std::string> snapshot(const Database& db) {
    // Definitions are stored under "type:name" and counts under "rows:table", so the two cannot
    // collide. A value edited in place changes neither, and tests that care about contents have to
    // compare them on their own.
    std::map<std::string, std::string> out;
    // Indexes that SQLite makes for UNIQUE and PRIMARY KEY have no SQL text, hence the IFNULL.
    Statement stmt(db, "SELECT type, name, IFNULL(sql, '') FROM sqlite_master ORDER BY name");
    std::vector<std::string> tables;
    while (stmt.step()) {
        out[stmt.columnText(0) + ":" + stmt.columnText(1)] = stmt.columnText(2);
        if (stmt.columnText(0) == "table") {
            tables.push_back(stmt.columnText(1));
        }
    }
    for (const auto& t : tables) {
        // The name is quoted so that a table name which is no plain identifier still gives a valid
        // query.
        out["rows:" + t] = std::to_string(scalar(db, "SELECT COUNT(*) FROM \"" + t + "\""));
    }
    return out;
}

// Turns the expected Failure into its error code for a plain comparison.
Error installError(const Database& db) {
    try {
        db.applyStandaloneSchema();
    } catch (const Failure& f) {
        return f.code();
    }
    ADD_FAILURE() << "installer succeeded";
    // Reached only when nothing was thrown. The failure is already recorded by then, and the value
    // returned differs from the code the callers expect.
    return Error::OutOfMemory;
}

const std::vector<std::string>& kDatedIds = test_support::kDatedMigrationIds;

} // namespace

// A new file goes straight to the full schema. Success is silent: a line on standard error would
// mean that the installer took an empty file for an old one to migrate.
TEST(SchemaInstaller, NewFileGetsTheWholeSchemaSilently) {
    test_support::TempDir dir;
    Database db = Database::open(dir.file("new.sqlite"));
    test_support::StderrCapture capture;
    db.applyStandaloneSchema();
    EXPECT_EQ(capture.take(), "");

    // The count leaves out SQLite's own tables, the tables FTS5 keeps behind search_fts, and the
    // installer's migration record. Adding a table to the schema means changing this number.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT "
                         "LIKE 'sqlite_%' AND name NOT IN ('search_fts_data', 'search_fts_idx', "
                         "'search_fts_content', 'search_fts_docsize', 'search_fts_config', "
                         "'loomcore_schema_migrations')"),
              79);
    // A new file is marked with all dated migrations, although it had nothing to migrate, and with
    // no added column. A later run therefore has none of them left to do.
    EXPECT_EQ(column(db, "SELECT id FROM loomcore_schema_migrations ORDER BY id"), kDatedIds);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM bm25_stopwords"), 6232);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM projection_types"), 5);
    EXPECT_TRUE(schema_column_migrations::findMissingColumns(db).empty());
    EXPECT_TRUE(db.inAutocommit());
    expectHealthy(db);
}

// Tells the installer's rows from the user's: a second run puts edited seed values back and keeps
// rows that were added.
TEST(SchemaInstaller, SecondRunOnlyResetsSeedRows) {
    test_support::TempDir dir;
    Database db = Database::open(dir.file("twice.sqlite"));
    db.applyStandaloneSchema();
    // One seeded row is changed, and one row is added to each of two seeded tables. Only the first
    // of these may be undone.
    db.exec("UPDATE projection_types SET rank_bias = 9, pack_priority = 99 WHERE type_name = "
            "'FACT'; INSERT INTO projection_types (type_name) VALUES ('CUSTOM');"
            "INSERT INTO bm25_stopwords (language, word, normalized_word, source) VALUES "
            "('english', 'zzz', 'zzz', 'user');");
    auto before = snapshot(db);
    // The stopword insert was noted; the run finds the bundled rows as seeded and forgets it.
    EXPECT_EQ(before["rows:bm25_stopwords_edits"], "1");
    // This is the one difference the second run may make. Everything else in the snapshot has to
    // be equal, including the counts with the two added rows.
    before["rows:bm25_stopwords_edits"] = "0";
    test_support::StderrCapture capture;
    db.applyStandaloneSchema();
    EXPECT_EQ(capture.take(), "");
    EXPECT_EQ(snapshot(db), before);
    // The edits to the seeded row are gone: 99 is back to 1 here, and 9 back to 1.3 below.
    EXPECT_EQ(scalar(db, "SELECT pack_priority FROM projection_types WHERE type_name = 'FACT'"), 1);
    EXPECT_EQ(text(db, "SELECT CAST(rank_bias AS TEXT) FROM projection_types WHERE type_name = "
                       "'FACT'"),
              "1.3");
    // The five seeded types and CUSTOM.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM projection_types"), 6);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM bm25_stopwords WHERE source = 'user'"), 1);
}

TEST(SchemaInstaller, MissingColumnIsAddedOnceAndRecorded) {
    test_support::TempDir dir;
    Database db = Database::open(dir.file("old.sqlite"));
    // An old workspaces table with one row. Of the columns the installer looks for, it lacks
    // domain_profile_json, so exactly one line is expected in the log.
    db.exec("CREATE TABLE workspaces (id TEXT PRIMARY KEY, workspace_id TEXT UNIQUE, label TEXT "
            "NOT NULL DEFAULT 'QuellFin Operating Model', pg_schema TEXT NOT NULL DEFAULT 'main', "
            "description TEXT, created_by TEXT, status TEXT NOT NULL DEFAULT 'active', "
            "domain_profile TEXT, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at "
            "TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
            "INSERT INTO workspaces (id, workspace_id) VALUES ('w1', 'w1');");
    {
        // This capture ends with the block, so the second run further down can be captured by
        // itself.
        test_support::StderrCapture capture;
        db.applyStandaloneSchema();
        EXPECT_EQ(capture.take(),
                  "[loomcore] schema column added: workspaces.domain_profile_json\n");
    }
    // An added column is recorded under an id made of "add-col", the table and the column.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM loomcore_schema_migrations WHERE id = "
                         "'add-col-workspaces-domain_profile_json'"),
              1);
    // The row written before the migration has to show the new column's default, not NULL.
    EXPECT_EQ(text(db, "SELECT domain_profile_json FROM workspaces WHERE id = 'w1'"), "{}");
    EXPECT_TRUE(schema_column_migrations::findMissingColumns(db).empty());
    // The column is there now, so a second run must neither add nor announce it.
    test_support::StderrCapture capture;
    db.applyStandaloneSchema();
    EXPECT_EQ(capture.take(), "");
    expectHealthy(db);
}

TEST(SchemaInstaller, AddedUniqueColumnIsBackfilledAndUnique) {
    test_support::TempDir dir;
    Database db = Database::open(dir.file("old.sqlite"));
    // Both tables lack a column that is unique in the current schema: workspace_id in workspaces
    // and doc_id in agent_facts. Two rows in each mean that one shared default would break the
    // uniqueness.
    db.exec("CREATE TABLE workspaces (id TEXT PRIMARY KEY, label TEXT NOT NULL DEFAULT 'x');"
            "INSERT INTO workspaces (id) VALUES ('a'), ('b');"
            "CREATE TABLE agent_facts (id TEXT PRIMARY KEY, schema_id TEXT NOT NULL, content TEXT "
            "NOT NULL);"
            "INSERT INTO agent_facts VALUES ('f1', 's', 'one'), ('f2', 's', 'two');");
    {
        test_support::StderrCapture quiet;
        db.applyStandaloneSchema();
    }
    // The missing workspace_id is filled from the row's own id, which is unique already.
    EXPECT_EQ(column(db, "SELECT workspace_id FROM workspaces ORDER BY id"),
              (std::vector<std::string>{"a", "b"}));
    // COUNT(DISTINCT) passes over NULL, so 2 means that both old facts got a number and that the
    // numbers differ.
    EXPECT_EQ(scalar(db, "SELECT COUNT(DISTINCT doc_id) FROM agent_facts WHERE doc_id IS NOT "
                         "NULL"),
              2);
    // Upserts that name the restored uniqueness in ON CONFLICT must prepare.
    db.exec("INSERT INTO workspaces (id, workspace_id, label) VALUES ('a2', 'a', 'y') "
            "ON CONFLICT(workspace_id) DO UPDATE SET label = excluded.label");
    // The insert of a2 met the workspace_id of row a, so it updated that row and added none.
    EXPECT_EQ(text(db, "SELECT label FROM workspaces WHERE workspace_id = 'a'"), "y");
    // No doc_id is given here, and the count below still goes from 2 to 3, so new rows are
    // numbered as well.
    db.exec("INSERT INTO agent_facts (id, schema_id, content) VALUES ('f3', 's', 'three')");
    EXPECT_EQ(scalar(db, "SELECT COUNT(DISTINCT doc_id) FROM agent_facts"), 3);
    expectHealthy(db);
}

// When a column with a CHECK is added, SQLite tests the rows already in the table against it. An
// empty table would let a default pass that the constraint refuses, so the fixture has to hold a
// row.
TEST(SchemaInstaller, ColumnWithCheckConstraintMigratesOnNonEmptyTable) {
    test_support::TempDir dir;
    Database db = Database::open(dir.file("old.sqlite"));
    db.exec("CREATE TABLE facet_assignments_raw (workspace_id TEXT NOT NULL, collection_id TEXT "
            "NOT NULL, doc_id INTEGER NOT NULL, ontology_id TEXT NOT NULL, namespace TEXT NOT "
            "NULL, dimension TEXT NOT NULL, value TEXT NOT NULL);"
            "INSERT INTO facet_assignments_raw VALUES ('w', 'c', 1, 'o', 'n', 'd', 'v');");
    {
        test_support::StderrCapture quiet;
        db.applyStandaloneSchema();
    }
    // The old row must come out with the defaults, "doc" and -1, which also satisfy the
    // constraints.
    EXPECT_EQ(text(db, "SELECT target_kind FROM facet_assignments_raw"), "doc");
    EXPECT_EQ(scalar(db, "SELECT chunk_index FROM facet_assignments_raw"), -1);
}

TEST(SchemaInstaller, LegacyFacetsTableIsRenamed) {
    test_support::TempDir dir;
    Database db = Database::open(dir.file("old.sqlite"));
    // The old name stands in four places: the table, its index, and one row each in
    // table_semantics and facet_tables. All of them have to be dealt with in one run.
    db.exec("CREATE TABLE facets (id TEXT PRIMARY KEY, schema_id TEXT NOT NULL, content TEXT NOT "
            "NULL, facets TEXT NOT NULL DEFAULT '{}', workspace_id TEXT NOT NULL DEFAULT "
            "'default', source_ref TEXT);"
            "CREATE INDEX facets_workspace_id_idx ON facets(workspace_id);"
            "INSERT INTO facets (id, schema_id, content, source_ref) VALUES ('f1', 's', 'c', "
            "'r1');"
            "CREATE TABLE table_semantics (table_id INTEGER PRIMARY KEY, workspace_id TEXT NOT "
            "NULL, table_schema TEXT NOT NULL DEFAULT 'public', table_name TEXT NOT NULL);"
            "INSERT INTO table_semantics (table_id, workspace_id, table_name) VALUES (1, "
            "'default', 'facets');"
            "CREATE TABLE facet_tables (table_id INTEGER PRIMARY KEY, schema_name TEXT NOT NULL, "
            "table_name TEXT NOT NULL, chunk_bits INTEGER NOT NULL);"
            "INSERT INTO facet_tables VALUES (1, 'public', 'facets', 8);");
    {
        test_support::StderrCapture quiet;
        db.applyStandaloneSchema();
    }
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'facets'"), 0);
    EXPECT_EQ(text(db, "SELECT content FROM agent_facts WHERE id = 'f1'"), "c");
    // These two tables refer to other tables by name in ordinary text. SQLite's rename does not
    // touch such text, so the installer has to update it.
    EXPECT_EQ(text(db, "SELECT table_name FROM table_semantics"), "agent_facts");
    EXPECT_EQ(text(db, "SELECT table_name FROM facet_tables"), "agent_facts");
    // The unique index and the two triggers that belong to the table under its new name must exist
    // after the rename.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                         "('agent_facts_source_ref_workspace_uniq', "
                         "'trg_sync_agent_facts_compat_after_insert', "
                         "'trg_sync_agent_facts_compat_after_update')"),
              3);
    // The index under the old name must be gone, or the table would keep it beside the one of the
    // current schema.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = "
                         "'facets_workspace_id_idx'"),
              0);
    expectHealthy(db);
}

// Rebuilds the raw graph tables with new ids. The rows are chosen so that each rule shows: two
// entities of workspace w share the external id "dup", one relation has two known endpoints, and
// the other points at entity 99, which does not exist.
TEST(SchemaInstaller, OldRawGraphGetsAutoincrementAndLegacyExternalIds) {
    test_support::TempDir dir;
    Database db = Database::open(dir.file("old.sqlite"));
    db.exec("CREATE TABLE workspaces (id TEXT PRIMARY KEY, workspace_id TEXT UNIQUE);"
            "INSERT INTO workspaces (id, workspace_id) VALUES ('w', 'w'), ('v', 'v');"
            "CREATE TABLE ontologies (ontology_id TEXT PRIMARY KEY, workspace_id TEXT, name TEXT "
            "NOT NULL);"
            "INSERT INTO ontologies VALUES ('o', NULL, 'o');"
            "CREATE TABLE entities_raw (workspace_id TEXT NOT NULL, ontology_id TEXT NOT NULL, "
            "entity_id INTEGER PRIMARY KEY, external_id TEXT, entity_type TEXT NOT NULL, name "
            "TEXT NOT NULL, confidence REAL NOT NULL DEFAULT 1.0, metadata_json TEXT NOT NULL "
            "DEFAULT '{}', created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
            "INSERT INTO entities_raw (workspace_id, ontology_id, entity_id, external_id, "
            "entity_type, name) VALUES "
            "('w', 'o', 10, 'dup', 'T', 'a'), ('w', 'o', 5, 'dup', 'T', 'b'), "
            "('v', 'o', 7, 'solo', 'T', 'c'), ('w', 'o', 20, 'x', 'T', 'd');"
            "CREATE TABLE relations_raw (workspace_id TEXT NOT NULL, ontology_id TEXT NOT NULL, "
            "relation_id INTEGER PRIMARY KEY, external_id TEXT, edge_type TEXT NOT NULL, "
            "source_entity_id INTEGER NOT NULL, target_entity_id INTEGER NOT NULL, valid_from "
            "TEXT, valid_to TEXT, confidence REAL NOT NULL DEFAULT 1.0, metadata_json TEXT NOT "
            "NULL DEFAULT '{}', created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
            "INSERT INTO relations_raw (workspace_id, ontology_id, relation_id, external_id, "
            "edge_type, source_entity_id, target_entity_id) VALUES "
            "('w', 'o', 3, 'r', 'E', 10, 20), ('w', 'o', 4, 'gone', 'E', 10, 99);");
    {
        test_support::StderrCapture quiet;
        db.applyStandaloneSchema();
    }
    // SQLite cannot add AUTOINCREMENT to a table in place, so finding it in the stored SQL shows
    // that the table was rebuilt.
    EXPECT_TRUE(
        db.tableCreateSqlContains("entities_raw", "entity_id INTEGER PRIMARY KEY AUTOINCREMENT"));
    // New ids follow (workspace, old id): v/7, w/5, w/10, w/20.
    EXPECT_EQ(
        column(db, "SELECT entity_id || ':' || external_id FROM entities_raw ORDER BY "
                   "entity_id"),
        (std::vector<std::string>{"1:solo", "2:legacy:entity:w:5", "3:legacy:entity:w:10", "4:x"}));
    // The relation keeps its mapped endpoints; the one with an unknown endpoint is dropped.
    EXPECT_EQ(column(db, "SELECT external_id || ':' || source_entity_id || '>' || "
                         "target_entity_id FROM relations_raw"),
              (std::vector<std::string>{"r:3>4"}));
    expectHealthy(db);
}

// A migration that cannot decide something by itself stops and leaves the file as it was. Here a
// rule without a workspace meets a column that must have one. The user supplies the value, and the
// next run goes through.
TEST(SchemaInstaller, GapRulesWithoutWorkspaceStopTheInstallerUntilFixed) {
    test_support::TempDir dir;
    const std::string path = dir.file("old.sqlite");
    Database db = Database::open(path);
    // The file is installed in full first, so the surrounding tables are current and only
    // graph_gap_rules has its old shape.
    db.applyStandaloneSchema();
    // Turn the file back into one written before rules needed a workspace.
    db.exec("PRAGMA foreign_keys = OFF;"
            "DROP TABLE graph_gap_rules;"
            "CREATE TABLE graph_gap_rules (rule_id TEXT PRIMARY KEY, ontology_id TEXT NOT NULL, "
            "workspace_id TEXT, entity_type TEXT NOT NULL, relation_type TEXT NOT NULL, "
            "direction TEXT NOT NULL CHECK(direction IN ('out', 'in', 'either')), "
            "target_entity_type TEXT, min_count INTEGER NOT NULL DEFAULT 1, max_count INTEGER, "
            "severity TEXT NOT NULL DEFAULT 'warning', label TEXT NOT NULL, enabled INTEGER NOT "
            "NULL DEFAULT 1, metadata_json TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL "
            "DEFAULT CURRENT_TIMESTAMP, updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
            "FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id), FOREIGN "
            "KEY(workspace_id) REFERENCES workspaces(workspace_id));"
            "CREATE INDEX graph_gap_rules_lookup_idx ON graph_gap_rules(ontology_id, "
            "workspace_id, enabled);"
            "INSERT INTO workspaces (id) VALUES ('w');"
            "INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('o', 'w', 'o');"
            "INSERT INTO graph_gap_rules (rule_id, ontology_id, workspace_id, entity_type, "
            "relation_type, direction, label) VALUES ('r1', 'o', NULL, 'T', 'R', 'out', 'l');"
            "PRAGMA foreign_keys = ON;");
    // Taken after the old shape is in place and before the failing run, to compare with the file
    // after the failure.
    const auto before = snapshot(db);
    {
        test_support::StderrCapture capture;
        EXPECT_EQ(installError(db), Error::ExecFailed);
        EXPECT_NE(capture.take().find("CHECK constraint failed"), std::string::npos);
    }
    // After the failure the connection has to be usable: no transaction left open, the file
    // unchanged, and foreign keys enforced again.
    EXPECT_TRUE(db.inAutocommit());
    EXPECT_EQ(snapshot(db), before);
    EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), 1);

    // This is the repair a user would make by hand. The installer does not guess the workspace.
    db.exec("UPDATE graph_gap_rules SET workspace_id = 'w'");
    db.applyStandaloneSchema();
    EXPECT_TRUE(db.tableCreateSqlContains("graph_gap_rules", "workspace_id TEXT NOT NULL"));
    // The child tables must still reference the live rules table.
    db.exec("INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name) VALUES (1, "
            "'w', 'T', 'n');"
            "INSERT INTO graph_rule_evaluations (workspace_id, ontology_id, rule_id, "
            "subject_entity_id, state, observed_count, expected_min) VALUES ('w', 'o', 'r1', 1, "
            "'valid', 1, 1);"
            "INSERT INTO graph_rule_events (event_id, workspace_id, ontology_id, rule_id, "
            "subject_entity_id, from_state, to_state, observed_count, expected_min, "
            "idempotency_key) VALUES ('e1', 'w', 'o', 'r1', 1, 'unknown', 'valid', 1, 1, 'k');");
    // The rule kept its id and its repaired value through the rebuild, and the two child rows
    // above could be inserted against it.
    EXPECT_EQ(text(db, "SELECT workspace_id FROM graph_gap_rules WHERE rule_id = 'r1'"), "w");
    expectHealthy(db);
    // Closed here so that the next connection reads the schema from the file and not from anything
    // this one still holds.
    db.close();
    // And so must a fresh connection on the same file.
    Database again = Database::open(path);
    again.applyStandaloneSchema();
    expectHealthy(again);
}

TEST(SchemaInstaller, AnswerArtifactsWithoutWorkspaceTakeItFromTheirScope) {
    test_support::TempDir dir;
    Database db = Database::open(dir.file("old.sqlite"));
    // As in the test before, a full schema comes first and the two answer tables are then put back
    // into their old shape.
    db.applyStandaloneSchema();
    db.exec("PRAGMA foreign_keys = OFF;"
            "DROP TABLE loomcore_answer_events; DROP TABLE loomcore_answer_artifacts;"
            "CREATE TABLE loomcore_answer_artifacts (artifact_id TEXT PRIMARY KEY, slug TEXT NOT "
            "NULL, workspace_id TEXT, agent_id TEXT, scope TEXT, artifact_kind TEXT NOT NULL, "
            "public_label_key TEXT, public_label TEXT NOT NULL, lifecycle TEXT NOT NULL, state "
            "TEXT NOT NULL, current_version INTEGER NOT NULL DEFAULT 1, payload_json TEXT NOT "
            "NULL DEFAULT '{}', legacy_ref TEXT, created_at_unix INTEGER NOT NULL DEFAULT 0, "
            "updated_at_unix INTEGER NOT NULL DEFAULT 0);"
            "CREATE TABLE loomcore_answer_events (event_id TEXT PRIMARY KEY, artifact_id TEXT NOT "
            "NULL, event_kind TEXT NOT NULL, from_version INTEGER, to_version INTEGER, "
            "signal_json TEXT NOT NULL, created_at_unix INTEGER NOT NULL DEFAULT 0, FOREIGN "
            "KEY(artifact_id) REFERENCES loomcore_answer_artifacts(artifact_id));"
            "INSERT INTO workspaces (id) VALUES ('w'), ('w:sub');"
            "INSERT INTO loomcore_answer_artifacts (artifact_id, slug, workspace_id, scope, "
            "artifact_kind, public_label, lifecycle, state) VALUES "
            "('a1', 's', NULL, 'w:sub:x', 'live_answer_view', 'L', 'active', 'ok');"
            "INSERT INTO loomcore_answer_events (event_id, artifact_id, event_kind, signal_json) "
            "VALUES ('e1', 'a1', 'answer_update_event', '{}');"
            "PRAGMA foreign_keys = ON;");
    // The artifact has no workspace, only the scope "w:sub:x", while both "w" and "w:sub" exist as
    // workspaces.
    db.applyStandaloneSchema();
    // The longest workspace that matches the scope wins: "w:sub", not "w".
    EXPECT_EQ(text(db, "SELECT workspace_id FROM loomcore_answer_artifacts"), "w:sub");
    // The event points at the rebuilt table and must survive the rebuild. The insert below shows
    // that its foreign key still finds the artifact.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM loomcore_answer_events"), 1);
    db.exec("INSERT INTO loomcore_answer_events (event_id, artifact_id, event_kind, signal_json) "
            "VALUES ('e2', 'a1', 'answer_update_event', '{}')");
    expectHealthy(db);
}

TEST(SchemaInstaller, FailedStopwordSeedLeavesNoTransactionOpen) {
    test_support::TempDir dir;
    Database db = Database::open(dir.file("seed.sqlite"));
    db.applyStandaloneSchema();
    // The trigger refuses one word, so seeding fails part of the way through and not at its first
    // statement or its end.
    db.exec("CREATE TRIGGER refuse_stopwords BEFORE INSERT ON bm25_stopwords WHEN "
            "NEW.normalized_word = 'the' BEGIN SELECT RAISE(ABORT, 'no'); END;");
    {
        test_support::StderrCapture quiet;
        EXPECT_EQ(installError(db), Error::ExecFailed);
    }
    EXPECT_TRUE(db.inAutocommit());
    // The full count shows that the failed run took back whatever it had done to the stopwords.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM bm25_stopwords"), 6232);
}

TEST(SchemaInstaller, HotStatementIndexesReachOldFiles) {
    test_support::TempDir dir;
    Database db = Database::open(dir.file("old.sqlite"));
    // Shapes from before the columns the indexes name: deprecated_at and vt_until_unix arrive
    // through the column migrations, in the same run.
    db.exec("CREATE TABLE graph_entity (entity_id INTEGER PRIMARY KEY, entity_type TEXT NOT NULL, "
            "name TEXT NOT NULL);"
            "INSERT INTO graph_entity VALUES (1, 't', 'a'), (2, 't', 'b');"
            "CREATE TABLE graph_relation (relation_id INTEGER PRIMARY KEY, relation_type TEXT NOT "
            "NULL, source_id INTEGER NOT NULL, target_id INTEGER NOT NULL);"
            "INSERT INTO graph_relation VALUES (1, 'r', 1, 2), (2, 'r', 2, 1);"
            "CREATE TABLE queue_registry (queue_name TEXT PRIMARY KEY);"
            "INSERT INTO queue_registry VALUES ('jobs');"
            "CREATE TABLE queue_messages (msg_id INTEGER PRIMARY KEY AUTOINCREMENT, queue_name "
            "TEXT NOT NULL, enqueued_at_unix INTEGER NOT NULL, archived INTEGER NOT NULL DEFAULT "
            "0, deleted INTEGER NOT NULL DEFAULT 0, message TEXT NOT NULL);"
            "INSERT INTO queue_messages (queue_name, enqueued_at_unix, message) VALUES ('jobs', "
            "1, 'a'), ('jobs', 2, 'b');"
            "CREATE TABLE facet_deltas (table_id INTEGER NOT NULL, facet_id INTEGER NOT NULL, "
            "facet_value TEXT NOT NULL, posting INTEGER NOT NULL, delta INTEGER NOT NULL, "
            "PRIMARY KEY(table_id, facet_id, facet_value, posting));"
            "INSERT INTO facet_deltas VALUES (1, 1, 'x', 5, 1), (1, 1, 'x', 6, -1);");
    {
        test_support::StderrCapture column_added;
        db.applyStandaloneSchema();
    }
    // Each index with the columns it must have, in index order. The order is part of the check,
    // since SQLite can use an index only from its first column on.
    const std::pair<const char*, const char*> indexes[] = {
        {"graph_relation_source_live_idx", "source_id,deprecated_at"},
        {"graph_relation_target_live_idx", "target_id,deprecated_at"},
        {"idx_queue_messages_visible", "queue_name,archived,deleted,msg_id,vt_until_unix"},
        {"facet_deltas_pending_idx", "table_id"},
    };
    // The inner query sorts by seqno before the names are joined, so the result reads in the order
    // of the index columns.
    const auto indexColumns = [&](const std::string& index) {
        return text(db,
                    "SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info('" +
                        index + "') ORDER BY seqno)");
    };
    for (const auto& [index, columns] : indexes) {
        EXPECT_EQ(indexColumns(index), columns) << index;
    }
    // The old relations keep their ids and endpoints. The added deprecated_at is NULL, shown as
    // "-", so old rows count as live.
    EXPECT_EQ(column(db, "SELECT relation_id || ':' || source_id || '>' || target_id || ':' || "
                         "IFNULL(deprecated_at, '-') FROM graph_relation ORDER BY relation_id"),
              (std::vector<std::string>{"1:1>2:-", "2:2>1:-"}));
    // Likewise the old messages come without a deadline, which leaves them visible to readers.
    EXPECT_EQ(column(db, "SELECT message || ':' || IFNULL(vt_until_unix, '-') FROM queue_messages "
                         "ORDER BY msg_id"),
              (std::vector<std::string>{"a:-", "b:-"}));
    EXPECT_EQ(column(db, "SELECT posting || ':' || delta FROM facet_deltas ORDER BY posting"),
              (std::vector<std::string>{"5:1", "6:-1"}));
    EXPECT_EQ(text(db, "PRAGMA integrity_check"), "ok");

    // With all the indexes in place a second run has to be silent and change nothing, also for
    // tables that began in an old shape.
    const auto before = snapshot(db);
    test_support::StderrCapture capture;
    db.applyStandaloneSchema();
    EXPECT_EQ(capture.take(), "");
    EXPECT_EQ(snapshot(db), before);
    for (const auto& [index, columns] : indexes) {
        EXPECT_EQ(indexColumns(index), columns) << index;
    }
}

// The file holds one table, and one of its columns differs from the schema's only in case. This
// shows both rules: names are compared exactly, and a table that does not exist is not reported as
// lacking columns.
TEST(SchemaColumnMigrations, ColumnProbesAreExactAndSkipMissingTables) {
    Database db = Database::openInMemory();
    db.exec("CREATE TABLE workspaces (id TEXT PRIMARY KEY, Label TEXT)");
    EXPECT_TRUE(schema_column_migrations::columnExists(db, "workspaces", "id"));
    // The table has Label with a capital, so the probe for "label" must answer no, although SQLite
    // itself would accept either spelling.
    EXPECT_FALSE(schema_column_migrations::columnExists(db, "workspaces", "label"));
    EXPECT_FALSE(schema_column_migrations::columnExists(db, "absent_table", "id"));
    const auto missing = schema_column_migrations::findMissingColumns(db);
    ASSERT_FALSE(missing.empty());
    // A new table gets its columns when it is created, so only the table that already exists may
    // appear in the list.
    for (const auto& m : missing) {
        EXPECT_EQ(m.table, "workspaces");
    }
    EXPECT_EQ(missing.front().column, "created_at");
}

// ---------------------------------------------------------------------------------------------
// Old files that combine several old shapes must upgrade in one run.

namespace {

// One old file, described as data: how to build it, what it must look like after the upgrade, and
// one write that must then fail.
struct CombinedShapeCase {
    // Becomes part of the test's name, so it has to be unique among the cases and made of letters,
    // digits and underscores.
    const char* name;
    // Points into one of the strings below, which live as long as the program. A temporary string
    // here would leave the pointer dangling.
    const char* fixture;
    // A query over the upgraded file and the rows it must give.
    const char* query;
    // Compared as a whole and in order, so the query needs an ORDER BY as soon as it can give more
    // than one row.
    std::vector<std::string> rows;
    // A write the restored constraints must refuse.
    const char* refused;
    // The foreign-key violations the fixture's own rows leave, as "child>parent".
    std::vector<std::string> dangling = {};
};

// Lets GoogleTest name a case in its messages by its name and not by the bytes of the struct.
void PrintTo(const CombinedShapeCase& c, std::ostream* os) {
    *os << c.name;
}

// The common first half of the fixtures: a workspaces table without workspace_id. Each fixture
// adds a second old shape whose migration depends on that column being there.
constexpr const char* kWorkspacesWithoutWorkspaceId =
    "CREATE TABLE workspaces(id TEXT PRIMARY KEY, label TEXT NOT NULL DEFAULT 'x');"
    "INSERT INTO workspaces(id) VALUES('w');";

// The entity names the ontology "o", which the fixture does not create. The violation this leaves
// is listed as expected in the case that uses it.
const std::string kRawGraphFixture =
    std::string(kWorkspacesWithoutWorkspaceId) +
    "CREATE TABLE entities_raw(workspace_id TEXT NOT NULL, ontology_id TEXT NOT NULL, entity_id "
    "INTEGER PRIMARY KEY, external_id TEXT, entity_type TEXT NOT NULL, name TEXT NOT NULL);"
    "INSERT INTO entities_raw VALUES('w','o',1,'e','T','a');";

// The artifact can get its workspace only by looking up its scope "w" in workspaces, and the
// column for that lookup is missing as well.
const std::string kArtifactScopeFixture =
    std::string(kWorkspacesWithoutWorkspaceId) +
    "CREATE TABLE loomcore_answer_artifacts(artifact_id TEXT PRIMARY KEY, workspace_id TEXT, "
    "scope TEXT, artifact_kind TEXT NOT NULL DEFAULT 'live_answer_view');"
    "INSERT INTO loomcore_answer_artifacts(artifact_id, workspace_id, scope) "
    "VALUES('a1', NULL, 'w');";

// c1 and c2 share workspace w, and c3 is alone in v. Only the first two would clash over a common
// default name.
const std::string kCollectionsFixture =
    std::string(kWorkspacesWithoutWorkspaceId) +
    "INSERT INTO workspaces(id) VALUES('v');"
    "CREATE TABLE collections(collection_id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL);"
    "INSERT INTO collections VALUES('c1','w'),('c2','w'),('c3','v');";

// Two actions of the same run and workspace lack the key that has to be unique, so one default for
// both would make the unique index fail.
const std::string kRemediationFixture =
    std::string(kWorkspacesWithoutWorkspaceId) +
    "CREATE TABLE quality_convergence_run(run_id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, "
    "input_fingerprint TEXT NOT NULL);"
    "INSERT INTO quality_convergence_run VALUES('q', 'w', 'fp');"
    "CREATE TABLE quality_remediation_action(action_id TEXT PRIMARY KEY, run_id TEXT NOT NULL, "
    "workspace_id TEXT NOT NULL, issue_type TEXT NOT NULL, severity TEXT NOT NULL, reason TEXT "
    "NOT NULL, execution_mode TEXT NOT NULL);"
    "INSERT INTO quality_remediation_action VALUES('x1', 'q', 'w', 'gap', 'high', 'r', "
    "'manual'), ('x2', 'q', 'w', 'gap', 'low', 'r', 'manual');";

class SchemaInstallerCombinedShapes : public testing::TestWithParam<CombinedShapeCase> {};

// Follows each case from the old file to a settled one: upgrade, check the rows and the migration
// record, run again without effect, and try the write that must be refused.
TEST_P(SchemaInstallerCombinedShapes, UpgradeInOneRunAndStayUpgraded) {
    const CombinedShapeCase& c = GetParam();
    test_support::TempDir dir;
    const std::string path = dir.file("old.sqlite");
    {
        // The inner block closes the file again, so the upgrade starts on a connection that did
        // not build it.
        Database old = Database::open(path);
        old.exec(c.fixture);
    }
    Database db = Database::open(path);
    {
        test_support::StderrCapture quiet;
        // Fatal, because nothing below means anything after a failed upgrade. The captured log
        // goes into the message, since it would otherwise be lost.
        ASSERT_NO_THROW(db.applyStandaloneSchema()) << quiet.take();
    }
    EXPECT_EQ(column(db, c.query), c.rows);
    // Column additions differ from case to case, so they are filtered out and only the dated
    // migrations are compared.
    EXPECT_EQ(column(db, "SELECT id FROM loomcore_schema_migrations WHERE id NOT LIKE "
                         "'add-col-%' ORDER BY id"),
              kDatedIds);
    EXPECT_TRUE(schema_column_migrations::findMissingColumns(db).empty());
    EXPECT_EQ(text(db, "PRAGMA integrity_check"), "ok");
    // Compared with the expected list and not simply with none: the upgrade must neither add
    // violations nor hide those the fixture brought along.
    EXPECT_EQ(column(db, "SELECT \"table\" || '>' || parent FROM pragma_foreign_key_check"),
              c.dangling);

    // Taken after the first run, so the comparison below covers only what the second run does.
    const auto upgraded = snapshot(db);
    {
        test_support::StderrCapture capture;
        db.applyStandaloneSchema();
        EXPECT_EQ(capture.take(), "");
    }
    EXPECT_EQ(snapshot(db), upgraded);

    test_support::StderrCapture quiet;
    // Comes last because it tries to write. The refusal shows that the constraint exists in the
    // upgraded table and was not only satisfied by the rows at hand.
    EXPECT_THROW(db.exec(c.refused), Failure);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, SchemaInstallerCombinedShapes,
    testing::Values(
        // The raw-graph rebuild checks foreign keys, which name workspaces.workspace_id.
        CombinedShapeCase{"RawGraphOverWorkspacesWithoutWorkspaceId",
                          kRawGraphFixture.c_str(),
                          "SELECT e.entity_id || ':' || e.external_id || ':' || w.id FROM "
                          "entities_raw AS e JOIN workspaces AS w ON w.workspace_id = "
                          "e.workspace_id",
                          {"1:e:w"},
                          "INSERT INTO workspaces (id, workspace_id) VALUES ('w2', 'w')",
                          // The fixture names an ontology it does not hold.
                          {"entities_raw>ontologies"}},
        // The answer-artifacts guard looks the scope up in workspaces.workspace_id.
        CombinedShapeCase{"ArtifactScopeOverWorkspacesWithoutWorkspaceId",
                          kArtifactScopeFixture.c_str(),
                          "SELECT artifact_id || ':' || workspace_id FROM "
                          "loomcore_answer_artifacts",
                          {"a1:w"},
                          "INSERT INTO loomcore_answer_artifacts (artifact_id, slug, "
                          "workspace_id, artifact_kind, public_label, lifecycle, state) VALUES "
                          "('a2', 's', NULL, 'live_answer_view', 'L', 'draft', 'ok')"},
        // Two collections of one workspace would both get the default name.
        CombinedShapeCase{"CollectionsWithoutName",
                          kCollectionsFixture.c_str(),
                          "SELECT collection_id || ':' || name FROM collections ORDER BY "
                          "collection_id",
                          {"c1:legacy:collections:c1", "c2:legacy:collections:c2", "c3:"},
                          "INSERT INTO collections (collection_id, workspace_id, name) VALUES "
                          "('c4', 'w', 'legacy:collections:c1')"},
        // The install script's own unique index over a column the file lacked.
        CombinedShapeCase{
            "RemediationActionsWithoutIdempotencyKey",
            kRemediationFixture.c_str(),
            "SELECT action_id || ':' || idempotency_key FROM "
            "quality_remediation_action ORDER BY action_id",
            {"x1:legacy:quality_remediation_action:x1", "x2:legacy:quality_remediation_action:x2"},
            "INSERT INTO quality_remediation_action (action_id, run_id, "
            "workspace_id, issue_type, severity, reason, execution_mode, "
            "idempotency_key) VALUES ('x3', 'q', 'w', 'gap', 'low', 'r', 'manual', "
            "'legacy:quality_remediation_action:x1')"}),
    [](const testing::TestParamInfo<CombinedShapeCase>& info) { return info.param.name; });

// Builds, at `path`, the file that tests/fixtures/very_old_schema.sql describes.
void buildVeryOldFile(const std::string& path) {
    std::ifstream in(std::string(QUELLFIN_FIXTURES_DIR) + "/very_old_schema.sql");
    // A fatal assertion in a helper leaves only the helper. The test goes on, but with the failure
    // recorded and its cause named.
    ASSERT_TRUE(in) << "missing fixture very_old_schema.sql";
    std::stringstream script;
    script << in.rdbuf();
    Database db = Database::open(path);
    db.exec(script.str());
}

// Leaves out names beginning with "sqlite_", which SQLite gives to its own tables and automatic
// indexes.
std::vector<std::string> objectNames(const Database& db) {
    return column(db, "SELECT type || ':' || name FROM sqlite_master WHERE type IN ('table', "
                      "'index', 'trigger') AND name NOT LIKE 'sqlite_%' ORDER BY 1");
}

} // namespace

// The fixture combines many old shapes in one file. Migrations that each work alone can still fail
// together when one needs a column or table that another has yet to provide, so all of them have
// to pass in a single run.
TEST(SchemaInstaller, VeryOldFileUpgradesInOneRun) {
    test_support::TempDir dir;
    const std::string path = dir.file("very_old.sqlite");
    buildVeryOldFile(path);
    Database db = Database::open(path);
    std::string log;
    // The error is kept and reported after the capture has ended, so that the failure message can
    // show the log with it.
    std::optional<Error> failed;
    {
        test_support::StderrCapture capture;
        try {
            db.applyStandaloneSchema();
        } catch (const Failure& f) {
            failed = f.code();
        }
        log = capture.take();
    }
    // Fatal, since every check below needs the upgraded file.
    ASSERT_FALSE(failed) << errorName(*failed) << "\n" << log;
    // Neither a foreign key mismatch nor a violation left by the raw-graph rebuild.
    EXPECT_EQ(log.find("foreign key"), std::string::npos) << log;
    expectHealthy(db);
    EXPECT_TRUE(db.inAutocommit());
    // The rebuild of tables may need foreign keys switched off for a while; they have to be on
    // again when the run is over.
    EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(column(db, "SELECT id FROM loomcore_schema_migrations WHERE id NOT LIKE "
                         "'add-col-%' ORDER BY id"),
              kDatedIds);
    EXPECT_TRUE(schema_column_migrations::findMissingColumns(db).empty());

    // Everything a new file holds is there; of the old names and work tables nothing is left.
    const auto upgraded_objects = objectNames(db);
    // Compares in one direction: everything in a newly made schema must be in the upgraded file.
    // Leftovers on the other side are looked for in the next query.
    for (const auto& name : objectNames(test_support::schemaDb())) {
        EXPECT_TRUE(std::find(upgraded_objects.begin(), upgraded_objects.end(), name) !=
                    upgraded_objects.end())
            << name;
    }
    // In LIKE an underscore matches any character, so the ones that are meant literally are
    // escaped. The patterns cover the old facets names, names with a double underscore and the old
    // graph_entity indexes.
    EXPECT_EQ(column(db, "SELECT name FROM sqlite_master WHERE name LIKE '%facets%' OR name LIKE "
                         "'%\\_\\_%' ESCAPE '\\' OR name LIKE 'graph\\_entity\\_workspace%' "
                         "ESCAPE '\\' OR name IN ('graph_entity_chunk_entity_idx', "
                         "'ontology_values_value_idx')"),
              std::vector<std::string>{});

    // What each old shape became.
    const std::vector<std::pair<std::string, std::vector<std::string>>> outcomes = {
        {"SELECT id || ':' || workspace_id FROM workspaces ORDER BY id", {"v:v", "w:w"}},
        {"SELECT collection_id || ':' || name FROM collections ORDER BY collection_id",
         {"c1:legacy:collections:c1", "c2:legacy:collections:c2", "c3:"}},
        {"SELECT id || ':' || doc_id || ':' || IFNULL(source_ref, '-') FROM agent_facts ORDER BY "
         "id",
         {"f1:1:r1", "f2:2:-"}},
        {"SELECT table_name FROM table_semantics UNION ALL SELECT table_name FROM facet_tables",
         {"agent_facts", "agent_facts"}},
        {"SELECT value_id || ':' || facet_value FROM facet_value_nodes ORDER BY value_id",
         {"11:red", "12:blue"}},
        {"SELECT entity_id || ':' || workspace_id FROM graph_entity ORDER BY entity_id",
         {"1:w", "2:v", "3:default"}},
        {"SELECT entity_id FROM graph_entity_chunk", {"1"}},
        {"SELECT run_key FROM graph_execution_run ORDER BY id", {"legacy:run:1", "legacy:run:2"}},
        // New ids follow (workspace, old id): v/7, w/5, w/10, w/20.
        {"SELECT entity_id || ':' || external_id FROM entities_raw ORDER BY entity_id",
         {"1:solo", "2:legacy:entity:w:5", "3:legacy:entity:w:10", "4:x"}},
        {"SELECT external_id || ':' || source_entity_id || '>' || target_entity_id FROM "
         "relations_raw",
         {"r:3>4"}},
        {"SELECT entity_id || ':' || term FROM entity_aliases_raw", {"3:A"}},
        {"SELECT rule_id || ':' || workspace_id || ':' || direction FROM graph_gap_rules",
         {"r1:w:out"}},
        {"SELECT artifact_id || ':' || workspace_id || ':' || slug FROM "
         "loomcore_answer_artifacts ORDER BY artifact_id",
         {"a1:w:legacy:loomcore_answer_artifacts:a1", "a2:w:legacy:loomcore_answer_artifacts:a2",
          "a3:v:"}},
        {"SELECT word FROM bm25_stopwords WHERE source NOT LIKE 'bundled:stopwords\\_%' ESCAPE "
         "'\\'",
         {"quellfin"}},
        {"SELECT type_name || ':' || rank_bias FROM projection_types WHERE type_name IN "
         "('FACT', 'CUSTOM') ORDER BY type_name",
         {"CUSTOM:2.0", "FACT:1.3"}},
    };
    // The query itself is the failure message, so a wrong result can be traced to its old shape
    // without a separate label.
    for (const auto& [query, rows] : outcomes) {
        EXPECT_EQ(column(db, query), rows) << query;
    }
    // Some old tables can hold the right rows and still lack the right definition. These are
    // checked in the stored SQL.
    for (const auto& [table, needle] : std::vector<std::pair<const char*, const char*>>{
             {"graph_entity", "UNIQUE(workspace_id, entity_type, name)"},
             {"entities_raw", "entity_id INTEGER PRIMARY KEY AUTOINCREMENT"},
             {"graph_gap_rules", "workspace_id TEXT NOT NULL"},
             {"loomcore_answer_artifacts", "workspace_id TEXT NOT NULL"}}) {
        EXPECT_TRUE(db.tableCreateSqlContains(table, needle)) << table;
    }

    // The restored constraints hold and the writers' upserts prepare.
    for (const char* refused :
         {"INSERT INTO collections (collection_id, workspace_id, name) VALUES ('c4', 'w', "
          "'legacy:collections:c1')",
          "INSERT INTO workspaces (id, workspace_id) VALUES ('w2', 'w')",
          "INSERT INTO loomcore_answer_artifacts (artifact_id, slug, workspace_id, public_label, "
          "lifecycle, state, artifact_kind) VALUES ('a4', '', 'v', 'L', 'draft', 'ok', "
          "'live_answer_view')"}) {
        test_support::StderrCapture quiet;
        // Each statement breaks another constraint: a name used twice in a workspace, a
        // workspace_id used twice, and an empty slug that a3 already holds in workspace v.
        EXPECT_THROW(db.exec(refused), Failure) << refused;
    }
    // Preparing this upsert needs a unique constraint on exactly (workspace_id, name). Without one
    // SQLite refuses the statement, even when no row conflicts.
    db.exec("INSERT INTO collections (collection_id, workspace_id, name) VALUES ('c4', 'v', "
            "'docs') ON CONFLICT(workspace_id, name) DO NOTHING");

    // Taken after the writes above, so the last run is measured against the file as a user would
    // leave it.
    const auto before = snapshot(db);
    test_support::StderrCapture capture;
    db.applyStandaloneSchema();
    EXPECT_EQ(capture.take(), "");
    EXPECT_EQ(snapshot(db), before);
    expectHealthy(db);
}

// ---------------------------------------------------------------------------------------------
// A file the installer already brought up to date: the run writes nothing, until something the
// installer owns has changed.

namespace {

// In one read: a file of the full schema, taken a character at a time through a stream iterator
// in the sanitizer build, was a fifth of these tests' time.
std::string fileBytes(const std::string& path) {
    return test_support::readFile(path);
}

// A current file, made once and copied by each test.
const std::string& installedFile() {
    // Both statics are made at the first call. The directory is declared first because the path is
    // built inside it, and it has to last as long as the path is used.
    static test_support::TempDir dir;
    static const std::string path = [] {
        std::string p = dir.file("installed.sqlite");
        // The connection closes when the function returns, so the file is complete on disk before
        // a test copies it.
        Database db = Database::open(p);
        db.applyStandaloneSchema();
        return p;
    }();
    return path;
}

} // namespace

// Looks at the same promise from three sides: a read-only connection succeeds, the statements that
// ran are reads, and the file's bytes are the same afterwards.
TEST(SchemaInstallerOnCurrentFile, WritesNothingAndNeedsNoWriteAccess) {
    test_support::TempDir dir;
    const std::string path = dir.file("current.sqlite");
    // Works on a copy, since the installed file is shared by the other tests in the program.
    std::filesystem::copy_file(installedFile(), path);
    const std::string before = fileBytes(path);
    {
        // A connection that cannot write fails at the first write the installer would make.
        Database reader = Database::openReadOnly(path);
        EXPECT_NO_THROW(reader.applyStandaloneSchema());
        // Asked without installing, it finds the file current with reads alone, changing no
        // setting of the connection (not even its page cache size for the while).
        bool current = false;
        // Records the SQL run during the call, so the test sees how the answer was reached and not
        // just the answer.
        for (const std::string& sql : test_support::statementsRunBy(
                 reader, [&] { current = reader.standaloneSchemaIsCurrent(); })) {
            // Statements from a longer script may begin with line breaks. They are cut off so that
            // the comparison starts at the first word.
            const std::string_view text = std::string_view(sql).substr(sql.find_first_not_of('\n'));
            EXPECT_TRUE(text.starts_with("SELECT") || text == "PRAGMA schema_version" ||
                        text == "PRAGMA user_version")
                << sql;
        }
        EXPECT_TRUE(current);
    }
    {
        Database db = Database::open(path);
        // An unusual size, so that finding it again below can only mean that it was put back and
        // not that some default was set.
        db.exec("PRAGMA cache_size = -12345");
        // A limit on planted triggers given along reads no trigger of a file found current.
        facet_sqlite::PlantedTriggerLimit limit(1);
        const auto statements =
            test_support::statementsRunBy(db, [&] { db.applyStandaloneSchema(&limit); });
        // The connection keeps its own page cache size.
        EXPECT_EQ(scalar(db, "PRAGMA cache_size"), -12345);
        // Only reads: the header's two values, the stopword rows' count and highest rowid and the
        // seed rows of projection_types, with the connection's page cache held small meanwhile.
        for (const std::string& sql : statements) {
            const std::string_view text = std::string_view(sql).substr(sql.find_first_not_of('\n'));
            EXPECT_TRUE(text.starts_with("SELECT") || text == "PRAGMA schema_version" ||
                        text == "PRAGMA user_version" || text.starts_with("PRAGMA cache_size"))
                << sql;
            // Reading sqlite_master means going through the whole schema. A current file has to be
            // recognised without that.
            EXPECT_EQ(sql.find("sqlite_master"), std::string::npos) << sql;
        }
        // Counts rows inserted, updated or deleted on this connection since it was opened. Changes
        // to the schema do not count here, but the comparison of the bytes below would show them.
        EXPECT_EQ(sqlite3_total_changes(db.handle()), 0);
    }
    EXPECT_EQ(fileBytes(path), before);
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
}

// One change to a current file, with a query that tells whether it has been put right. The query
// has to give 0 after the change and 1 after the installer ran.
struct ChangedFileCase {
    const char* name;
    // Applied to a current file.
    const char* change;
    // Holds once the installer has run again: 1.
    const char* restored;
};

void PrintTo(const ChangedFileCase& c, std::ostream* os) {
    *os << c.name;
}

class SchemaInstallerOnChangedFile : public testing::TestWithParam<ChangedFileCase> {};

// The first run has to notice the change and repair it; the second has to find nothing to do.
// Together they show that the repair also brings the file's mark of being current up to date.
TEST_P(SchemaInstallerOnChangedFile, RunsInFullOnceAndThenWritesNothing) {
    const ChangedFileCase& c = GetParam();
    test_support::TempDir dir;
    const std::string path = dir.file("changed.sqlite");
    std::filesystem::copy_file(installedFile(), path);
    // The reference is the shared installed file itself. It is only read here.
    const Database fresh = Database::open(installedFile());
    {
        Database db = Database::open(path);
        db.exec(c.change);
        // Proves that the change took effect. Otherwise the check after the installer would pass
        // even if the installer had done nothing.
        ASSERT_EQ(scalar(db, c.restored), 0) << "the change leaves nothing to restore";
        // Seen as a change also where the installer could not write (stopwords included).
        EXPECT_FALSE(Database::openReadOnly(path).standaloneSchemaIsCurrent());
        test_support::StderrCapture capture;
        db.applyStandaloneSchema();
        EXPECT_EQ(capture.take(), "");
        EXPECT_EQ(scalar(db, c.restored), 1);
        EXPECT_TRUE(Database::openReadOnly(path).standaloneSchemaIsCurrent());
        // The snapshot holds definitions and counts only, so the stopwords are compared row by row
        // below. An edit in place would not show in a count.
        EXPECT_EQ(snapshot(db), snapshot(fresh));
        const std::string stopwords = "SELECT language, word, normalized_word, source FROM "
                                      "bm25_stopwords ORDER BY language, normalized_word";
        EXPECT_EQ(test_support::lines(db, stopwords), test_support::lines(fresh, stopwords));
        expectHealthy(db);
    }
    // Read after the connection has closed, so the bytes include everything the first run wrote.
    const std::string after = fileBytes(path);
    {
        Database db = Database::open(path);
        db.applyStandaloneSchema();
    }
    // Equal bytes show that a second run not only gives the same contents but does not write at
    // all.
    EXPECT_EQ(fileBytes(path), after);
}

// The cases cover what the installer has to watch: objects dropped or replaced, the tag in the
// file header, seed rows edited or deleted, and stopwords changed so that a count alone would miss
// it.
INSTANTIATE_TEST_SUITE_P(
    ChangedFileCases, SchemaInstallerOnChangedFile,
    testing::Values(
        ChangedFileCase{"IndexDropped", "DROP INDEX ontology_triples_raw_subject_idx",
                        "SELECT count(*) FROM sqlite_master WHERE name = "
                        "'ontology_triples_raw_subject_idx'"},
        ChangedFileCase{
            "TriggerBodyReplaced",
            "DROP TRIGGER trg_sync_agent_facts_compat_after_insert; CREATE TRIGGER "
            "trg_sync_agent_facts_compat_after_insert AFTER INSERT ON agent_facts BEGIN SELECT "
            "1; END",
            "SELECT count(*) FROM sqlite_master WHERE name = "
            "'trg_sync_agent_facts_compat_after_insert' AND sql NOT LIKE '%SELECT 1; END'"},
        ChangedFileCase{"TableDropped", "DROP TABLE graph_gap_rules",
                        "SELECT count(*) FROM sqlite_master WHERE name = 'graph_gap_rules'"},
        // As a file an earlier build installed, or one whose header another program set.
        ChangedFileCase{"TagOfAnotherBuild", "PRAGMA user_version = 12345",
                        "SELECT user_version NOT IN (0, 12345) FROM pragma_user_version"},
        ChangedFileCase{"SeedRowEdited",
                        "UPDATE projection_types SET rank_bias = 9 WHERE type_name = 'FACT'",
                        "SELECT count(*) FROM projection_types WHERE type_name = 'FACT' AND "
                        "rank_bias = 1.3"},
        ChangedFileCase{"SeedRowDeleted", "DELETE FROM projection_types WHERE type_name = 'NOTE'",
                        "SELECT count(*) FROM projection_types WHERE type_name = 'NOTE'"},
        // Edits in place keep the stopword rows' count and rowids.
        ChangedFileCase{"StopwordKeyEditedInPlace",
                        "UPDATE bm25_stopwords SET normalized_word = 'psi' WHERE language = "
                        "'english' AND normalized_word = 'the'",
                        "SELECT count(*) = 1 AND sum(normalized_word = 'the') = 1 FROM "
                        "bm25_stopwords WHERE language = 'english' AND normalized_word IN "
                        "('the', 'psi')"},
        ChangedFileCase{"StopwordWordEditedInPlace",
                        "UPDATE bm25_stopwords SET word = 'THE' WHERE language = 'english' AND "
                        "normalized_word = 'the'",
                        "SELECT count(*) FROM bm25_stopwords WHERE language = 'english' AND "
                        "normalized_word = 'the' AND word = 'the'"},
        // The new row takes the rowid the deleted one had: same count, same highest rowid.
        ChangedFileCase{"LastStopwordReplacedByAnother",
                        "DELETE FROM bm25_stopwords WHERE rowid = (SELECT max(rowid) FROM "
                        "bm25_stopwords); INSERT INTO bm25_stopwords (language, word, "
                        "normalized_word, source) VALUES ('english', 'psi', 'psi', "
                        "'bundled:stopwords_en.csv')",
                        "SELECT count(*) = 0 FROM bm25_stopwords WHERE normalized_word = 'psi'"}),
    [](const testing::TestParamInfo<ChangedFileCase>& info) {
        return std::string(info.param.name);
    });

// Ends whatever runs on its connection once `after` has passed, so that a statement nothing else
// stops fails its test instead of holding it for ever.
class Watchdog {
  public:
    // The thread starts in the constructor and uses the mutex, the condition variable and the flag
    // at once. It is therefore declared last among the members, since they are initialised in that
    // order.
    Watchdog(const Database& db, std::chrono::seconds after)
        : thread_([this, handle = db.handle(), after] {
              std::unique_lock lock(mutex_);
              // With a predicate, wait_for returns its value at the end: true when the destructor
              // has set the flag, false when the time ran out first. Waking up without cause does
              // not end the wait.
              if (!done_cv_.wait_for(lock, after, [this] { return done_; })) {
                  // Makes the running statement end with an interrupt error. It may be called from
                  // another thread as long as the connection is still open, so the Watchdog must
                  // not outlive its database.
                  sqlite3_interrupt(handle);
              }
          }) {}
    // Wakes the thread and waits for it, so a test that ends early does not wait for the full time
    // and no thread is left using the connection.
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock. Otherwise the thread could test the flag, miss the change and
            // then sleep through the notification.
            done_ = true;
        }
        done_cv_.notify_one();
        thread_.join();
    }
    // The thread holds a pointer to this object, so a copy would have no thread of its own to
    // speak for.
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

// The recursion has no end condition, and count(*) needs every row before it can answer. The
// statement therefore never gives a row and runs until it is interrupted.
constexpr const char* kEndless =
    "SELECT count(*) FROM (WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) "
    "SELECT i FROM c)";

// The installation's writes fire what was planted on the tables they write; nobody is there to
// stop a trigger without end when a program starts. A statement in which a planted trigger fires
// stops once the limit has passed since it fired, keeping nothing, and the limit says which
// trigger on which table; the installer's own triggers, and statements that fire no planted one,
// run as long as they take, after a stopped statement too.
TEST(SchemaInstallerPlantedTriggerLimit, StopsAStatementOnlyOnceAPlantedTriggerFiredInIt) {
    const std::string endless = kEndless;
    // Each longer than the limit many times over in any build.
    const auto rows = [](const std::string& table, int count) {
        // Gives the end of an insert that fills a one-column table with 1 to count, made by the
        // statement itself without a source table.
        return "INSERT INTO " + table +
               " WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
               std::to_string(count) + ") SELECT i FROM c";
    };
    // 20000 rows into a table with triggers of the installer's own. The words are made from the
    // row number, so none of them clashes with another.
    const std::string many_stopwords =
        "INSERT INTO bm25_stopwords (language, word, normalized_word, source) SELECT 'x', 'w' || "
        "i, 'w' || i, 'user' FROM (WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c "
        "WHERE i < 20000) SELECT i FROM c)";
    // Each case plants something, runs one statement and names the trigger that must be reported.
    // An empty trigger name means that the statement has to finish.
    const struct {
        const char* name;
        std::string plant;
        std::string run;
        // Empty: the statement runs to its end.
        const char* trigger;
        const char* table;
        // One millisecond is enough where a trigger never ends. The case with a trigger at every
        // row uses 100, so that no single firing reaches the limit and only the sum of them does.
        std::int64_t limit_ms = 1;
    } cases[] = {
        {"a trigger without end",
         "CREATE TRIGGER spin AFTER INSERT ON bm25_stopwords BEGIN " + endless + "; END",
         "INSERT INTO bm25_stopwords (language, word, normalized_word, source) VALUES ('x', 'y', "
         "'y', 'user')",
         "spin", "bm25_stopwords"},
        {"another body under the installer's name",
         "INSERT INTO workspaces (id) VALUES ('w'); DROP TRIGGER "
         "trg_sync_workspace_compat_after_update; CREATE TRIGGER "
         "trg_sync_workspace_compat_after_update AFTER UPDATE ON workspaces BEGIN " +
             endless + "; END",
         "UPDATE workspaces SET label = 'l'", "trg_sync_workspace_compat_after_update",
         "workspaces"},
        // Each firing takes far less than the limit, all of them together far more: firing again
        // must not give the statement a new limit.
        {"a slow trigger at every row",
         "CREATE TABLE t(x); " + rows("t", 200) +
             "; CREATE TRIGGER each_row AFTER UPDATE ON t BEGIN SELECT count(*) FROM (WITH "
             "RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 2000) SELECT i "
             "FROM c); END",
         "UPDATE t SET x = x + 1", "each_row", "t", 100},
        // FTS5 writes its tables through statements of its own, inside the one that runs.
        {"a trigger fired by a statement of the full-text module",
         "CREATE VIRTUAL TABLE f USING fts5(a); CREATE TRIGGER shadow AFTER INSERT ON f_data "
         "BEGIN " +
             endless + "; END",
         "INSERT INTO f VALUES ('a b c')", "shadow", "f_data"},
        {"the installer's own triggers", "", many_stopwords, "", ""},
        {"a planted trigger that does not fire",
         "CREATE TABLE t(x); CREATE TRIGGER idle AFTER DELETE ON t BEGIN " + endless + "; END",
         many_stopwords, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const std::string path = dir.file("planted.sqlite");
        std::filesystem::copy_file(installedFile(), path);
        const Database db = Database::open(path);
        // Planted before the limit exists, so the set-up itself is not timed.
        db.exec(c.plant);
        // Includes the planted objects, so the later comparison shows only what the stopped
        // statement left.
        const auto before = snapshot(db);
        const facet_sqlite::PlantedTriggerLimit limit(db, c.limit_ms);
        // The report is expected exactly when the case names a trigger.
        const bool stops = *c.trigger != '\0';
        {
            // A safety net far above any limit in the table. If the limit failed to work, the
            // endless statement would end here and the test would go on to its remaining checks.
            const Watchdog watchdog(db, std::chrono::seconds(60));
            test_support::StderrCapture capture;
            if (stops) {
                // The stop is an ordinary interrupt, so the caller sees ExecFailed with SQLite's
                // own message. Which trigger was to blame comes from the limit below.
                EXPECT_EQ(test_support::errorOf([&] { db.exec(c.run); }), Error::ExecFailed);
                EXPECT_EQ(capture.take(), "sqlite exec failed: interrupted\n");
            } else {
                EXPECT_NO_THROW(db.exec(c.run));
            }
        }
        // Null as long as the limit has stopped nothing, which is how a caller tells such a stop
        // from another error.
        const auto* overrun = limit.overrun();
        ASSERT_EQ(overrun != nullptr, stops);
        if (stops) {
            EXPECT_EQ(overrun->trigger, c.trigger);
            EXPECT_EQ(overrun->table, c.table);
            EXPECT_EQ(overrun->limit_ms, c.limit_ms);
            // The stopped statement is undone as a whole, including the row whose insertion or
            // update fired the trigger.
            EXPECT_EQ(snapshot(db), before);
            // The next statement, which fires nothing planted, is not held to it.
            EXPECT_NO_THROW(db.exec("CREATE TABLE plain(x); " + rows("plain", 20000)));
        }
    }
}

TEST(SchemaInstallerOnCurrentFile, SeedFingerprintMatchesTheSeed) {
    // The generator computes the seed's hash; a seed edited by hand without it would go unseen
    // by every file tagged before.
    EXPECT_EQ(sqlite_schema::fingerprintText(sqlite_schema::kStopwordSeedSql),
              sqlite_schema::kStopwordSeedFingerprint);
}
} // namespace schema_installer_test
