/*
 * These tests pin down what each collections_sqlite writer leaves in SQLite and which Error it
 * reports when it refuses. Each test opens its own database, mostly through freshStore, drives the
 * store through cs:: calls, then reads the tables back with plain SQL and compares text rows,
 * where std::nullopt stands for SQL NULL. Refusals go through errorOf, which gives the Error
 * thrown, or nothing when the call succeeds. Calls that accept a statement cache are run with and
 * without one, because the cache may change how statements are prepared but not the rows written.
 * Parents must exist before children, so the helpers build workspace, collection, documents and
 * chunks in that order, and seedGraph adds entities before the relation that names them.
 */
#include "base/errors.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace collections_sqlite_test {
namespace cs = collections_sqlite;
using facet_sqlite::Database;
using facet_sqlite::Statement;

namespace {

using test_support::errorOf;
using test_support::row;
using test_support::Row;
using test_support::rows;
using test_support::scalar;

// Two bootstrapped workspaces, a collection of w1 with two documents, and two chunks of the
// first document: enough parents for every write under foreign keys.
Database freshStore(std::string_view path = {}) {
    // An empty path gives a database private to this connection. A path gives a file that a second
    // connection can open too, which the locking test needs.
    Database db = path.empty() ? Database::openInMemory() : Database::open(path);
    if (!path.empty()) {
        // Only locking matters to the tests on files; skipping fsync keeps them quick.
        db.exec("PRAGMA synchronous = OFF");
    }
    // The schema must exist before the first ensure call, and each later write needs the rows of
    // the one before it: a collection names its workspace, a document its collection, a chunk its
    // document. Bootstrapping both workspaces also makes 'w1::default' and 'w2::default', the
    // ontology ids that the helpers below put in their specs.
    db.applyStandaloneSchema();
    cs::ensureWorkspace(db, {.workspace_id = "w1", .bootstrap_default_ontology = true});
    cs::ensureWorkspace(db, {.workspace_id = "w2", .bootstrap_default_ontology = true});
    cs::ensureCollection(db, {.workspace_id = "w1", .collection_id = "c1", .name = "Docs"});
    // Neither document is given a nanoid, so both hold the empty one; the nanoid lookup test
    // counts on finding exactly two such rows.
    for (std::uint64_t doc : {1, 2}) {
        cs::upsertDocumentRaw(
            db, {.workspace_id = "w1", .collection_id = "c1", .doc_id = doc, .content = "text"});
    }
    // Only document 1 gets chunks, with indexes 0 and 1. Document 2 stays without them, so a case
    // that writes chunk 0 of document 2 starts from a real insert.
    for (std::uint32_t chunk : {0u, 1u}) {
        cs::upsertChunkRaw(db, {.workspace_id = "w1",
                                .collection_id = "c1",
                                .doc_id = 1,
                                .chunk_index = chunk,
                                .content = "part"});
    }
    return db;
}

// Builds an entity spec with the defaults that most tests share. The text arguments come in as
// views, so a caller that passes a std::string, as the failed bind test does, keeps it alive until
// the write is done.
cs::EntityRawAutoSpec entity(std::string_view external_id, std::string_view type,
                             std::string_view name, double confidence = 1.0,
                             std::string_view metadata = "{}", std::string_view workspace = "w1") {
    // The ontology follows the workspace by a two-way choice: "w1" gets 'w1::default' and any
    // other name gets 'w2::default'. A test that adds a third workspace has to extend this, or its
    // entities will name the ontology of w2.
    return {.workspace_id = workspace,
            .ontology_id = workspace == "w1" ? "w1::default" : "w2::default",
            .external_id = external_id,
            .entity_type = type,
            .name = name,
            .confidence = confidence,
            .metadata_json = metadata};
}

// Builds a relation spec in w1. The endpoints are entity ids, not external ids, so the caller has
// to know which ids its earlier entity writes received. An absent bound is passed on as absent and
// ends up as NULL, which matters for matching: NULL bounds match each other but not a set date.
cs::RelationRawAutoSpec relation(std::string_view external_id, std::string_view type,
                                 std::uint64_t source, std::uint64_t target,
                                 std::optional<std::string_view> from = std::nullopt,
                                 std::optional<std::string_view> to = std::nullopt,
                                 double confidence = 1.0) {
    return {.workspace_id = "w1",
            .ontology_id = "w1::default",
            .external_id = external_id,
            .edge_type = type,
            .source_entity_id = source,
            .target_entity_id = target,
            .valid_from = from,
            .valid_to = to,
            .confidence = confidence,
            .metadata_json = "{}"};
}

// Two entities (ids 1 and 2) and one relation (id 1) between them in w1.
void seedGraph(const Database& db) {
    // The ids 1 and 2 hold only while entities_raw is empty, since SQLite numbers the rows from 1
    // in insertion order. The relation below names those ids as its endpoints, so this must run
    // before a test adds entities of its own, and the entities must be written before the
    // relation.
    cs::upsertEntityRawAuto(db, entity("e-a", "Person", "Ada"));
    cs::upsertEntityRawAuto(db, entity("e-b", "Org", "Acme"));
    cs::upsertRelationRawAuto(db, relation("r-1", "works_at", 1, 2));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Workspaces and the default ontology

TEST(CollectionsSqliteWorkspace, NewWorkspaceDefaults) {
    // This test starts from the bare schema and not from freshStore, so that the single row in
    // each table is the one the call under test wrote.
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    cs::ensureWorkspace(db, {.workspace_id = "acme"});
    // With only an id given, the label falls back to the id, the description to empty text and the
    // profile to "generic". The JSON column holds the same profile wrapped as an object, so the
    // two profile columns differ even for defaults.
    EXPECT_EQ(row(db, "SELECT id, workspace_id, label, description, domain_profile, "
                      "domain_profile_json, status FROM workspaces"),
              (Row{"acme", "acme", "acme", "", "generic", R"({"domain":"generic"})", "active"}));
    // Without the bootstrap flag the settings row is still written, but its default ontology is
    // NULL and the ontologies table stays empty. That separates "workspace exists" from "workspace
    // has a default ontology".
    EXPECT_EQ(row(db, "SELECT workspace_id, default_ontology_id, metadata_json "
                      "FROM workspace_settings"),
              (Row{"acme", std::nullopt, "{}"}));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM ontologies"), 0);
}

// Whatever the profile, the JSON column stays JSON and names the domain.
TEST(CollectionsSqliteWorkspace, KeepsOrReplacesLabelDescriptionAndProfile) {
    // One row of the table: the spec of the second ensure and the four columns expected after it.
    // The first ensure is the same for each case, so a value such as "L" or "navy" in the expected
    // row means the stored one was kept.
    struct Case {
        const char* name;
        cs::WorkspaceSpec second;
        Row expected; // label, description, domain_profile, domain_profile_json
    };
    // An absent field keeps the stored value, while a present one replaces it even when it is
    // empty, as the empty description shows. For the profile, a plain word such as retail becomes
    // {"domain":"retail"} in the JSON column, and an acceptable object is stored there unchanged.
    // Any other text is wrapped as the domain value: as an escaped string when it is valid UTF-8,
    // or as its byte values when it is not, so "ab\xff" becomes [97,98,255].
    const Case cases[] = {
        {"nothing given keeps all",
         {.workspace_id = "w"},
         {"L", "D", "navy", R"({"domain":"navy"})"}},
        {"label only",
         {.workspace_id = "w", .label = "L2"},
         {"L2", "D", "navy", R"({"domain":"navy"})"}},
        {"description only",
         {.workspace_id = "w", .description = ""},
         {"L", "", "navy", R"({"domain":"navy"})"}},
        {"profile word",
         {.workspace_id = "w", .domain_profile = "retail"},
         {"L", "D", "retail", R"({"domain":"retail"})"}},
        {"profile that is a JSON object",
         {.workspace_id = "w", .domain_profile = R"({"domain":"bank","x":1})"},
         {"L", "D", R"({"domain":"bank","x":1})", R"({"domain":"bank","x":1})"}},
        // SQLite's json_valid takes all three; the readers of the column do not.
        {"profile object with a lone surrogate escape",
         {.workspace_id = "w", .domain_profile = R"({"domain":"\ud800"})"},
         {"L", "D", R"({"domain":"\ud800"})", R"({"domain":"{\"domain\":\"\\ud800\"}"})"}},
        {"profile object with a repeated member",
         {.workspace_id = "w", .domain_profile = R"({"domain":"a","domain":"b"})"},
         {"L", "D", R"({"domain":"a","domain":"b"})",
          R"({"domain":"{\"domain\":\"a\",\"domain\":\"b\"}"})"}},
        {"profile word that is not UTF-8",
         {.workspace_id = "w", .domain_profile = "ab\xff"},
         {"L", "D", "ab\xff", R"({"domain":[97,98,255]})"}},
    };
    for (const auto& c : cases) {
        Database db = Database::openInMemory();
        db.applyStandaloneSchema();
        // The baseline write fills each optional column with a recognisable value; without it,
        // "kept" could not be told from "set to the default".
        cs::ensureWorkspace(
            db, {.workspace_id = "w", .label = "L", .description = "D", .domain_profile = "navy"});
        cs::ensureWorkspace(db, c.second);
        EXPECT_EQ(row(db, "SELECT label, description, domain_profile, domain_profile_json "
                          "FROM workspaces"),
                  c.expected)
            << c.name;
        // The count checks that the second ensure updated the row and did not add another, and
        // that no case moved the status away from active.
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM workspaces WHERE id = 'w' AND status = "
                             "'active'"),
                  1)
            << c.name;
    }
}

// Files written before the JSON column was kept valid hold the bare profile word there; the
// next ensure repairs it instead of keeping text that breaks every json_extract over the table.
TEST(CollectionsSqliteWorkspace, ReEnsureRepairsAProfileColumnThatIsNotJson) {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    // The row is inserted directly because ensureWorkspace would not leave bare text in the JSON
    // column. The following ensure passes no profile at all, so the repaired object must come from
    // the stored profile word: generic becomes {"domain":"generic"}.
    db.exec("INSERT INTO workspaces(id, domain_profile, domain_profile_json) "
            "VALUES('old', 'generic', 'generic')");
    cs::ensureWorkspace(db, {.workspace_id = "old", .label = "Old"});
    EXPECT_EQ(row(db, "SELECT label, domain_profile, domain_profile_json FROM workspaces"),
              (Row{"Old", "generic", R"({"domain":"generic"})"}));
}

// Runs the same bootstrap twice and then looks for duplicates in each table it touches. Ingest can
// call the bootstrap again for a workspace that already exists, so a second run must neither fail
// nor add rows.
TEST(CollectionsSqliteWorkspace, BootstrapTwiceGivesOneOfEverything) {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    for (int i = 0; i < 2; ++i) {
        cs::ensureWorkspace(db, {.workspace_id = "acme", .bootstrap_default_ontology = true});
    }
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM workspaces"), 1);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM workspace_settings"), 1);
    // The default setting names the ontology by the workspace id followed by "::default". Other
    // tests write such ids as literals, so a change to the format breaks them as well.
    EXPECT_EQ(row(db, "SELECT default_ontology_id FROM workspace_settings"),
              (Row{"acme::default"}));
    EXPECT_EQ(row(db, "SELECT ontology_id, workspace_id, name, version, frozen, source_kind, "
                      "metadata_json FROM ontologies"),
              (Row{"acme::default", "acme", "default", "1.0.0", "0", "auto", "{}"}));
    EXPECT_EQ(row(db, "SELECT ontology_id, namespace, label, parent_namespace, metadata_json "
                      "FROM ontology_namespaces"),
              (Row{"acme::default", "source", "Source-derived facets", std::nullopt, "{}"}));
    // Ordering by rowid checks the sequence in which the eight dimensions were inserted, not just
    // their presence. Two other tests lean on this list: one counts eight rows, and one places its
    // fault at the third entry, 'filename'. Only 'dir' has a tree hierarchy; the other seven are
    // flat.
    EXPECT_EQ(rows(db, "SELECT dimension, value_type, is_multi, hierarchy_kind, metadata_json "
                       "FROM ontology_dimensions WHERE ontology_id = 'acme::default' AND "
                       "namespace = 'source' ORDER BY rowid"),
              (std::vector<Row>{
                  {"path", "text", "0", "flat", "{}"},
                  {"dir", "text", "0", "tree", "{}"},
                  {"filename", "text", "0", "flat", "{}"},
                  {"extension", "text", "0", "flat", "{}"},
                  {"ingested_at", "text", "0", "flat", "{}"},
                  {"chunk_index", "text", "0", "flat", "{}"},
                  {"chunk_count", "text", "0", "flat", "{}"},
                  {"strategy", "text", "0", "flat", "{}"},
              }));
}

// Ensuring the default ontology also resets it: a changed name, version, source kind or metadata
// and a set frozen flag all go back to the bootstrap values. Both entry points must do so, the
// workspace ensure with the bootstrap flag and ensureDefaultOntology called directly.
TEST(CollectionsSqliteWorkspace, BootstrapRestoresTheDefaultOntology) {
    Database db = freshStore();
    const std::function<void()> restorers[] = {
        [&] {
            cs::ensureWorkspace(db, {.workspace_id = "w1", .bootstrap_default_ontology = true});
        },
        [&] { EXPECT_EQ(cs::ensureDefaultOntology(db, "w1"), "w1::default"); },
    };
    for (const auto& restore : restorers) {
        // The damage is done again inside the loop, since the first restorer has already put the
        // row right; otherwise the second one would be checked against a row that needed no work.
        // Each changed column differs from the value expected below.
        db.exec("UPDATE ontologies SET frozen = 1, name = 'renamed', version = '9', "
                "source_kind = 'manual', metadata_json = '{\"x\":1}' "
                "WHERE ontology_id = 'w1::default'");
        restore();
        EXPECT_EQ(row(db, "SELECT name, version, frozen, source_kind, metadata_json "
                          "FROM ontologies WHERE ontology_id = 'w1::default'"),
                  (Row{"default", "1.0.0", "0", "auto", "{}"}));
    }
}

TEST(CollectionsSqliteWorkspace, ADefaultSetElsewhereIsKept) {
    Database db = freshStore();
    // The ontology has to be there before it becomes the default, because the setting refers to it
    // under foreign keys.
    cs::ensureOntology(db, {.ontology_id = "custom", .workspace_id = "w1", .name = "custom"});
    cs::setDefaultOntology(db, "w1", "custom");
    // Removing the dimensions of the unused 'w1::default' gives the next ensure something to
    // restore. The count of eight at the end can then only come from that call, not from
    // freshStore.
    db.exec("DELETE FROM ontology_dimensions WHERE ontology_id = 'w1::default'");

    cs::ensureWorkspace(db, {.workspace_id = "w1", .bootstrap_default_ontology = true});
    // Bootstrapping fills in a default only where none is set. A workspace pointed at "custom"
    // keeps it, and ensureDefaultOntology returns the id in force, not the one it could have
    // formatted.
    EXPECT_EQ(cs::defaultOntology(db, "w1"), "custom");
    EXPECT_EQ(cs::ensureDefaultOntology(db, "w1"), "custom");
    // The "::default" ontology and its source namespace are ensured all the same.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM ontology_dimensions "
                         "WHERE ontology_id = 'w1::default'"),
              8);
}

TEST(CollectionsSqliteWorkspace, DefaultOntologyIdLength) {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    // The suffix "::default" has 9 characters, so a 247-character workspace id gives 247 + 9 =
    // 256, the longest accepted id. With 248 characters the result would be 257, and formatting is
    // refused with ValueOutOfRange.
    const std::string fits(247, 'a');
    const std::string too_long(248, 'b');
    EXPECT_EQ(cs::formatDefaultOntologyId(fits).size(), 256u);
    EXPECT_EQ(errorOf([&] { cs::formatDefaultOntologyId(too_long); }), Error::ValueOutOfRange);

    // The longest id is also stored and read back, which shows that the limit holds for the whole
    // write and not merely for the formatting function.
    cs::ensureWorkspace(db, {.workspace_id = fits, .bootstrap_default_ontology = true});
    EXPECT_EQ(cs::defaultOntology(db, fits), fits + "::default");

    // Here the length error surfaces in the middle of a bootstrap, after rows have been written,
    // so it tests the undo as well as the check.
    EXPECT_EQ(errorOf([&] {
                  cs::ensureWorkspace(
                      db, {.workspace_id = too_long, .bootstrap_default_ontology = true});
              }),
              Error::ValueOutOfRange);
    // The workspace and settings rows, written before the id was built, are taken back with it.
    EXPECT_FALSE(cs::workspaceExists(db, too_long));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM workspace_settings"), 1);
    // Autocommit being on again means that the failed call left no transaction open; otherwise
    // later writes would silently join it and stay uncommitted.
    EXPECT_TRUE(db.inAutocommit());
    EXPECT_EQ(errorOf([&] { cs::ensureDefaultOntology(db, too_long); }), Error::ValueOutOfRange);
}

// A write refused part-way through making workspace "n" (by a trigger standing for a kill, a full
// disk or a constraint) leaves no row of it, whether the call commits on its own or runs inside a
// caller's transaction; there only its own writes go back, and the caller's stay.
TEST(CollectionsSqliteWorkspace, ANewWorkspaceIsWrittenWholeOrNotAtAll) {
    // Lists what exists of workspace "n" across the five tables a bootstrap writes, one line per
    // row. A complete workspace gives 1 workspace, 1 settings, 1 ontology, 1 namespace and 8
    // dimension rows, which is the 12 expected at the end.
    constexpr const char* kRowsOfN = R"sql(
SELECT 'ws', label FROM workspaces WHERE workspace_id = 'n' UNION ALL
SELECT 'set', default_ontology_id FROM workspace_settings WHERE workspace_id = 'n' UNION ALL
SELECT 'ont', ontology_id FROM ontologies WHERE workspace_id = 'n' UNION ALL
SELECT 'ns', namespace FROM ontology_namespaces WHERE ontology_id = 'n::default' UNION ALL
SELECT 'dim', dimension FROM ontology_dimensions WHERE ontology_id = 'n::default'
)sql";
    // The faults strike at successive depths of the bootstrap. The settings fault comes after the
    // workspace row, the ontology fault after the settings row, and the last one after 'path' and
    // 'dir' are in place, so each has more earlier rows to take back than the one before it.
    const struct {
        const char* fault;
        const char* trigger;
    } faults[] = {
        {"the settings row", "BEFORE INSERT ON workspace_settings WHEN NEW.workspace_id = 'n'"},
        {"the default ontology", "BEFORE INSERT ON ontologies WHEN NEW.ontology_id = 'n::default'"},
        {"the third source dimension",
         "BEFORE INSERT ON ontology_dimensions WHEN NEW.ontology_id = 'n::default' AND "
         "NEW.dimension = 'filename'"},
    };
    for (const auto& fault : faults) {
        for (const bool in_callers_transaction : {false, true}) {
            SCOPED_TRACE(std::string(fault.fault) +
                         (in_callers_transaction ? ", in a transaction" : ", on its own"));
            Database db = freshStore();
            // RAISE(ABORT) undoes just the statement that fired the trigger and leaves the
            // surrounding transaction and its earlier rows alone. Rows of "n" written by previous
            // statements therefore vanish only if ensureWorkspace takes them back itself. The WHEN
            // clause limits the fault to "n", so "m" can be written while the trigger exists.
            db.exec(std::string("CREATE TRIGGER fault ") + fault.trigger +
                    " BEGIN SELECT RAISE(ABORT, 'fault'); END");
            const cs::WorkspaceSpec n{.workspace_id = "n", .bootstrap_default_ontology = true};
            if (in_callers_transaction) {
                // Workspace "m" is written first in the same transaction, then "n" fails, and the
                // commit must still succeed. Undoing the failure by rolling back the whole
                // transaction would lose "m" too; its eight dimensions after the commit show that
                // it survived.
                facet_sqlite::Transaction tx(db);
                cs::ensureWorkspace(db, {.workspace_id = "m", .bootstrap_default_ontology = true});
                EXPECT_EQ(errorOf([&] { cs::ensureWorkspace(db, n); }), Error::StepFailed);
                tx.commit();
                EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM ontology_dimensions "
                                     "WHERE ontology_id = 'm::default'"),
                          8);
            } else {
                EXPECT_EQ(errorOf([&] { cs::ensureWorkspace(db, n); }), Error::StepFailed);
            }
            // Holds for both variants: on its own the failed call has to end what it began, and in
            // the other variant the caller's commit has ended the transaction.
            EXPECT_TRUE(db.inAutocommit());
            EXPECT_EQ(test_support::lines(db, kRowsOfN), std::vector<std::string>{});

            // Nothing half-made stands in the way of the next try.
            db.exec("DROP TRIGGER fault");
            cs::ensureWorkspace(db, n);
            EXPECT_EQ(test_support::lines(db, kRowsOfN).size(), 12u);
        }
    }
}

TEST(CollectionsSqliteWorkspace, DefaultOntologyIsUnsetAndWorkspaceExists) {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    // An empty-text default names no ontology, so it only exists with foreign keys off.
    db.exec("PRAGMA foreign_keys = OFF");
    // upsertWorkspace writes the workspace without a settings row, while ensureWorkspace writes
    // one with a NULL default. With the empty text set below, the test has the three states that
    // the readers must tell apart: no row, NULL and ''.
    cs::upsertWorkspace(db, "no-settings", R"({"domain":"x"})");
    cs::ensureWorkspace(db, {.workspace_id = "null-default"});
    cs::ensureWorkspace(db, {.workspace_id = "empty-default"});
    cs::setDefaultOntology(db, "empty-default", "");

    // A missing settings row and a NULL default both count as unset. Empty text counts as set, and
    // defaultOntology hands it back as an empty string and not as an absent value, so a caller
    // must not treat the two as the same.
    EXPECT_TRUE(cs::defaultOntologyIsUnset(db, "no-settings"));
    EXPECT_TRUE(cs::defaultOntologyIsUnset(db, "null-default"));
    EXPECT_FALSE(cs::defaultOntologyIsUnset(db, "empty-default"));
    EXPECT_EQ(cs::defaultOntology(db, "empty-default"), "");
    EXPECT_EQ(cs::defaultOntology(db, "null-default"), std::nullopt);

    EXPECT_TRUE(cs::workspaceExists(db, "no-settings"));
    // Workspace ids are compared by exact case, and an empty id simply does not exist; neither is
    // an error.
    EXPECT_FALSE(cs::workspaceExists(db, "No-Settings"));
    EXPECT_FALSE(cs::workspaceExists(db, ""));
}

TEST(CollectionsSqliteWorkspace, OntologyOfAnotherWorkspaceIsRefused) {
    Database db = freshStore();
    // This ontology is given no workspace, so it belongs to none in particular, and w2 may use it
    // in the table below.
    cs::ensureOntology(db, {.ontology_id = "shared", .name = "Shared"});
    struct Case {
        const char* ontology;
        const char* workspace;
        std::optional<Error> error;
    };
    // The check refuses only an ontology that is known to belong to a different workspace. One
    // without an owner passes, and so does an id that is not stored at all: this function does not
    // report unknown ontologies, so a caller that needs the ontology to exist must find that out
    // elsewhere.
    const Case cases[] = {
        {"w1::default", "w1", std::nullopt},
        {"w1::default", "w2", Error::WorkspaceMismatch},
        // Letter case names another workspace.
        {"w1::default", "W1", Error::WorkspaceMismatch},
        {"shared", "w2", std::nullopt},
        {"unknown", "w2", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            errorOf([&] { cs::refuseOntologyOfAnotherWorkspace(db, c.ontology, c.workspace); }),
            c.error)
            << c.ontology << " " << c.workspace;
    }
}

// ---------------------------------------------------------------------------------------------
// Collections

TEST(CollectionsSqliteCollection, AnotherWorkspaceCannotRewriteACollection) {
    Database db = freshStore();
    // The whole row is taken as a snapshot, so a change to any column would show, including
    // columns that the refused call does not name.
    const Row before = row(db, "SELECT * FROM collections WHERE collection_id = 'c1'");
    const auto error = errorOf([&] {
        // Each setting passed here differs from what is stored, so even a partial update before
        // the refusal would be caught by the comparison with the snapshot.
        cs::ensureCollection(db, {.workspace_id = "w2",
                                  .collection_id = "c1",
                                  .name = "Hijacked",
                                  .key_kind = "text",
                                  .metadata_json = R"({"evil":true})",
                                  .chunk_bits = 4});
    });
    EXPECT_EQ(error, Error::WorkspaceMismatch);
    EXPECT_EQ(row(db, "SELECT * FROM collections WHERE collection_id = 'c1'"), before);

    // The owner still updates it.
    cs::ensureCollection(db, {.workspace_id = "w1", .collection_id = "c1", .name = "Renamed"});
    EXPECT_EQ(row(db, "SELECT workspace_id, name FROM collections"), (Row{"w1", "Renamed"}));
}

// A collection name is unique within its workspace, and it is the database that refuses the second
// "Docs", hence StepFailed and not a dedicated error. The refused call leaves no 'c2' behind: had
// it done so, the next call, which creates 'c2' for w2, would end in WorkspaceMismatch.
TEST(CollectionsSqliteCollection, NameUsedByAnotherCollectionOfTheWorkspace) {
    Database db = freshStore();
    EXPECT_EQ(errorOf([&] {
                  cs::ensureCollection(
                      db, {.workspace_id = "w1", .collection_id = "c2", .name = "Docs"});
              }),
              Error::StepFailed);
    // Another workspace may use the name.
    cs::ensureCollection(db, {.workspace_id = "w2", .collection_id = "c2", .name = "Docs"});
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM collections"), 2);
}

// The one set-up of both ingest roads: the workspace with its default ontology, then an
// integer-keyed collection named after its id; again (cached or not) it changes nothing, and a
// collection of another workspace is still refused.
TEST(CollectionsSqliteCollection, IngestTargetIsTheWorkspaceAndAnIntegerCollection) {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    // Joins each collection with the settings of its workspace, so one row shows both halves of
    // the set-up: the collection's own columns and the default ontology its workspace ended up
    // with.
    const auto stored = [&] {
        return rows(db, "SELECT c.collection_id, c.workspace_id, c.name, c.key_kind, "
                        "c.chunk_bits, c.default_language, c.metadata_json, "
                        "s.default_ontology_id FROM collections c JOIN workspace_settings s "
                        "USING (workspace_id)");
    };
    // The call passes only the workspace, the collection id and the language. The name repeats the
    // id, and the integer key kind, 8 chunk bits and empty metadata object are supplied by
    // ensureIngestTarget.
    const std::vector<Row> expected = {
        {"docs", "acme", "docs", "integer", "8", "german", "{}", "acme::default"}};

    cs::ensureIngestTarget(db, "acme", "docs", "german");
    EXPECT_EQ(stored(), expected);
    // The cached repeat starts with an empty cache, so it both prepares and uses its statements in
    // this call. Same rows and a single ontology mean the repeat was an update in place.
    cs::StatementCache cache;
    cs::ensureIngestTarget(db, "acme", "docs", "german", &cache);
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM ontologies"), 1);

    // The collection id is already taken by "acme", so asking for it under another workspace is
    // refused, and the stored language stays "german" although the refused call named "english".
    EXPECT_EQ(errorOf([&] { cs::ensureIngestTarget(db, "other", "docs", "english"); }),
              Error::WorkspaceMismatch);
    EXPECT_EQ(stored(), expected);
}

// ---------------------------------------------------------------------------------------------
// Keep/replace rules: a first write, a second write over the same key, and the stored row.

TEST(CollectionsSqliteUpsertRules, SecondWriteKeepsOrReplacesColumns) {
    using Write = std::function<void(const Database&)>;
    // Two writes over one key, then a query for the columns that the rule in the name speaks of.
    // Both writes are plain functions of the connection, so a case can prepare extra rows inside
    // its first write.
    struct Case {
        const char* name;
        Write first;
        Write second;
        const char* select;
        Row expected;
    };
    // The length is passed explicitly so that the string holds exactly these four raw bytes. One
    // case below stores them as a vector, and hex() should then read 01020304.
    const std::string blob4("\x01\x02\x03\x04", 4);
    // The rules differ from table to table, and that is what this list records. Some columns keep
    // the stored value when the second write leaves them out, such as a namespace's label, while
    // others are erased, such as a value's label. A field with a default is written like any
    // other, so leaving out metadata_json commonly resets the column to {}. A new column needs a
    // decision for one of these rules and a case that shows it.
    const Case cases[] = {
        {"collection: settings replaced, workspace and status kept",
         [](const Database& db) {
             cs::ensureCollection(db, {.workspace_id = "w1", .collection_id = "c9", .name = "A"});
         },
         [](const Database& db) {
             // Changes each setting the writer takes, down to the chunk bits. The workspace stays
             // the same here, because a different one would be refused and not updated. Status is
             // not part of the spec, so the stored "active" must come through untouched.
             cs::ensureCollection(db, {.workspace_id = "w1",
                                       .collection_id = "c9",
                                       .name = "B",
                                       .key_kind = "text",
                                       .default_language = "french",
                                       .metadata_json = R"({"a":1})",
                                       .chunk_bits = 10});
         },
         "SELECT workspace_id, name, key_kind, chunk_bits, default_language, status, "
         "metadata_json FROM collections WHERE collection_id = 'c9'",
         {"w1", "B", "text", "10", "french", "active", R"({"a":1})"}},
        {"collection attachment: role replaced",
         [](const Database& db) {
             cs::attachOntologyToCollection(db, "w1", "c1", "w1::default", "primary");
         },
         [](const Database& db) {
             // Collection, ontology and workspace identify the attachment and the role is just
             // data, so a second attach changes the role on the one row and does not add a second
             // row for the new role.
             cs::attachOntologyToCollection(db, "w1", "c1", "w1::default", "secondary");
         },
         "SELECT role, COUNT(*) FROM collection_ontologies",
         {"secondary", "1"}},
        {"ontology: workspace kept, the rest replaced",
         [](const Database& db) {
             cs::ensureOntology(db, {.ontology_id = "o9",
                                     .workspace_id = "w1",
                                     .name = "n1",
                                     .version = "1",
                                     .source_kind = "x",
                                     .frozen = true});
         },
         [](const Database& db) {
             // The absent workspace must not release the ontology from w1, or another workspace
             // could then use it. The frozen flag is left out too, but it has a plain default, so
             // the stored 1 goes back to 0.
             cs::ensureOntology(db, {.ontology_id = "o9",
                                     .workspace_id = std::nullopt,
                                     .name = "n2",
                                     .version = "2",
                                     .source_kind = "y",
                                     .metadata_json = R"({"m":1})"});
         },
         "SELECT workspace_id, name, version, frozen, source_kind, metadata_json FROM ontologies "
         "WHERE ontology_id = 'o9'",
         {"w1", "n2", "2", "0", "y", R"({"m":1})"}},
        {"settings: default replaced, metadata kept",
         [](const Database& db) {
             // The ontology comes first because the second write makes it the default. The update
             // has no WHERE clause and marks the settings of both workspaces, so the query below
             // picks out w1.
             cs::ensureOntology(db, {.ontology_id = "o9", .workspace_id = "w1", .name = "o9"});
             db.exec(R"(UPDATE workspace_settings SET metadata_json = '{"k":1}')");
         },
         [](const Database& db) { cs::setDefaultOntology(db, "w1", "o9"); },
         "SELECT default_ontology_id, metadata_json FROM workspace_settings "
         "WHERE workspace_id = 'w1'",
         {"o9", R"({"k":1})"}},
        {"namespace: absent label and parent keep the stored ones",
         [](const Database& db) {
             cs::ensureNamespace(db, {.ontology_id = "w1::default",
                                      .namespace_ = "topic",
                                      .label = "Topics",
                                      .parent_namespace = "root",
                                      .metadata_json = R"({"a":1})"});
         },
         [](const Database& db) {
             // Label and parent are absent and survive from the first write. The metadata is also
             // left out, yet it becomes {}, because that field carries a default and is written
             // each time.
             cs::ensureNamespace(db, {.ontology_id = "w1::default", .namespace_ = "topic"});
         },
         "SELECT label, parent_namespace, metadata_json FROM ontology_namespaces "
         "WHERE namespace = 'topic'",
         {"Topics", "root", "{}"}},
        {"namespace created by a dimension takes a later label",
         [](const Database& db) {
             // Nothing ensures the namespace "topic" beforehand: ensureDimension creates the
             // missing parent itself. The later ensureNamespace then has to fill in the label on
             // that row without disturbing the dimension under it.
             cs::ensureDimension(
                 db, {.ontology_id = "w1::default", .namespace_ = "topic", .dimension = "d"});
         },
         [](const Database& db) {
             cs::ensureNamespace(
                 db, {.ontology_id = "w1::default", .namespace_ = "topic", .label = "Topics"});
         },
         "SELECT (SELECT label FROM ontology_namespaces WHERE namespace = 'topic'), "
         "(SELECT COUNT(*) FROM ontology_dimensions WHERE namespace = 'topic')",
         {"Topics", "1"}},
        {"dimension: replaced; its existing namespace untouched",
         [](const Database& db) {
             cs::ensureNamespace(
                 db, {.ontology_id = "w1::default", .namespace_ = "topic", .label = "Topics"});
             cs::ensureDimension(
                 db, {.ontology_id = "w1::default", .namespace_ = "topic", .dimension = "d"});
         },
         [](const Database& db) {
             // Creating a missing namespace must not turn into rewriting an existing one: the
             // dimension is replaced in full, while the label "Topics" of its namespace stays.
             cs::ensureDimension(db, {.ontology_id = "w1::default",
                                      .namespace_ = "topic",
                                      .dimension = "d",
                                      .value_type = "integer",
                                      .hierarchy_kind = "tree",
                                      .metadata_json = R"({"b":2})",
                                      .is_multi = true});
         },
         "SELECT n.label, d.value_type, d.is_multi, d.hierarchy_kind, d.metadata_json "
         "FROM ontology_dimensions d JOIN ontology_namespaces n USING (ontology_id, namespace) "
         "WHERE d.dimension = 'd'",
         {"Topics", "integer", "1", "tree", R"({"b":2})"}},
        {"value: absent label and parent erase",
         [](const Database& db) {
             cs::ensureValue(db, {.ontology_id = "w1::default",
                                  .namespace_ = "source",
                                  .dimension = "path",
                                  .value = "v",
                                  .label = "L",
                                  .metadata_json = R"({"a":1})",
                                  .value_id = 1,
                                  .parent_value_id = 7});
         },
         [](const Database& db) {
             // The row is found by value_id, not by its text, so "v" turns into "v2" on the same
             // row. Unlike a namespace, a value loses its label and parent when the second write
             // leaves them out.
             cs::ensureValue(db, {.ontology_id = "w1::default",
                                  .namespace_ = "source",
                                  .dimension = "path",
                                  .value = "v2",
                                  .value_id = 1});
         },
         "SELECT value, parent_value_id, label, metadata_json FROM ontology_values",
         {"v2", std::nullopt, std::nullopt, "{}"}},
        {"entity type: absent label kept, metadata replaced",
         [](const Database& db) {
             cs::ensureEntityType(db, {.ontology_id = "w1::default",
                                       .entity_type = "Person",
                                       .label = "People",
                                       .metadata_json = R"({"a":1})"});
         },
         [](const Database& db) {
             // Keeps the label as a namespace does, but resets the metadata to {}. A caller that
             // wants to keep metadata has to pass it again.
             cs::ensureEntityType(db, {.ontology_id = "w1::default", .entity_type = "Person"});
         },
         "SELECT label, metadata_json FROM ontology_entity_types",
         {"People", "{}"}},
        {"edge type: everything replaced, absent endpoints erase",
         [](const Database& db) {
             cs::ensureEdgeType(db, {.ontology_id = "w1::default",
                                     .edge_type = "works_at",
                                     .source_entity_type = "Person",
                                     .target_entity_type = "Org",
                                     .metadata_json = R"({"a":1})"});
         },
         [](const Database& db) {
             // Leaving out the endpoint types clears them to NULL, so the edge type no longer
             // names a source or target type. A caller that only wants to flip the direction must
             // repeat both types.
             cs::ensureEdgeType(
                 db, {.ontology_id = "w1::default", .edge_type = "works_at", .directed = false});
         },
         "SELECT directed, source_entity_type, target_entity_type, metadata_json "
         "FROM ontology_edge_types",
         {"0", std::nullopt, std::nullopt, "{}"}},
        {"triple: every column replaced",
         [](const Database& db) {
             cs::upsertOntologyTriple(db, {.ontology_id = "w1::default",
                                           .triple_index = 3,
                                           .subject_kind = "iri",
                                           .subject = "s",
                                           .predicate = "p",
                                           .object_kind = "literal",
                                           .object_value = "o",
                                           .object_datatype = "xsd:string",
                                           .object_language = "en",
                                           .source_line = "<s> <p> \"o\"@en ."});
         },
         [](const Database& db) {
             // The triple is addressed by its ontology and index 3. The datatype and language of
             // the old literal are cleared, as the new object is an IRI and neither would describe
             // it.
             cs::upsertOntologyTriple(db, {.ontology_id = "w1::default",
                                           .triple_index = 3,
                                           .subject_kind = "blank",
                                           .subject = "_:b",
                                           .predicate = "p2",
                                           .object_kind = "iri",
                                           .object_value = "o2",
                                           .source_line = "line2",
                                           .metadata_json = R"({"l":2})"});
         },
         "SELECT subject_kind, subject, predicate, object_kind, object_value, object_datatype, "
         "object_language, source_line, metadata_json FROM ontology_triples_raw",
         {"blank", "_:b", "p2", "iri", "o2", std::nullopt, std::nullopt, "line2", R"({"l":2})"}},
        {"ontology individual: replaced",
         [](const Database& db) {
             cs::upsertOntologyEntity(db, {.ontology_id = "w1::default",
                                           .entity_id = 5,
                                           .entity_type = "Person",
                                           .name = "Ada"});
         },
         [](const Database& db) {
             // The same entity id takes a new type and name, so the ontology's own individuals are
             // keyed by number. The raw graph entities further down are matched by external id or
             // by type and name instead.
             cs::upsertOntologyEntity(db, {.ontology_id = "w1::default",
                                           .entity_id = 5,
                                           .entity_type = "Org",
                                           .name = "Acme",
                                           .metadata_json = R"({"x":1})"});
         },
         "SELECT entity_type, name, metadata_json FROM ontology_entities_raw",
         {"Org", "Acme", R"({"x":1})"}},
        {"ontology relation: replaced",
         [](const Database& db) {
             cs::upsertOntologyRelation(db, {.ontology_id = "w1::default",
                                             .relation_id = 5,
                                             .edge_type = "a",
                                             .source_entity_id = 1,
                                             .target_entity_id = 2});
         },
         [](const Database& db) {
             // The endpoints 1 to 4 have no entities behind them in this store, so the order in
             // which an ontology's relations and individuals are loaded does not matter to this
             // write.
             cs::upsertOntologyRelation(db, {.ontology_id = "w1::default",
                                             .relation_id = 5,
                                             .edge_type = "b",
                                             .source_entity_id = 3,
                                             .target_entity_id = 4,
                                             .metadata_json = R"({"y":1})"});
         },
         "SELECT edge_type, source_entity_id, target_entity_id, metadata_json "
         "FROM ontology_relations_raw",
         {"b", "3", "4", R"({"y":1})"}},
        {"workspace profile upsert: both columns replaced, label kept",
         [](const Database& db) { cs::upsertWorkspace(db, "w9", R"({"domain":"navy"})"); },
         [](const Database& db) { cs::upsertWorkspace(db, "w9", R"({"domain":"bank"})"); },
         "SELECT id, label, domain_profile, domain_profile_json FROM workspaces "
         "WHERE workspace_id = 'w9'",
         {"w9", "QuellFin Operating Model", R"({"domain":"bank"})", R"({"domain":"bank"})"}},
        {"document: empty nanoid and absent summary keep, absent language erases",
         [](const Database& db) {
             // Fills the optional columns so that the second write can show three different
             // outcomes on one row: kept, erased and reset to a default.
             cs::upsertDocumentRaw(db, {.workspace_id = "w1",
                                        .collection_id = "c1",
                                        .doc_id = 7,
                                        .doc_nanoid = "n1",
                                        .content = "one",
                                        .language = "english",
                                        .source_ref = "file.txt",
                                        .summary = "S",
                                        .metadata_json = R"({"a":1})"});
         },
         [](const Database& db) {
             // An empty nanoid means "none given" and leaves "n1" in place, so rewriting a
             // document's content does not break lookups by its nanoid. The absent summary is kept
             // as well, but language and source_ref go to NULL and the metadata to {}.
             cs::upsertDocumentRaw(db, {.workspace_id = "w1",
                                        .collection_id = "c1",
                                        .doc_id = 7,
                                        .doc_nanoid = "",
                                        .content = "two"});
         },
         "SELECT doc_nanoid, content, language, source_ref, summary, metadata_json "
         "FROM documents_raw WHERE doc_id = 7",
         {"n1", "two", std::nullopt, std::nullopt, "S", "{}"}},
        {"document: a new nanoid and summary replace",
         [](const Database& db) {
             cs::upsertDocumentRaw(db, {.workspace_id = "w1",
                                        .collection_id = "c1",
                                        .doc_id = 7,
                                        .doc_nanoid = "n1",
                                        .content = "one",
                                        .summary = "S"});
         },
         [](const Database& db) {
             // The counterpart of the case above: values that are given do replace the stored
             // ones, so keeping applies only to an empty nanoid and an absent summary.
             cs::upsertDocumentRaw(db, {.workspace_id = "w1",
                                        .collection_id = "c1",
                                        .doc_id = 7,
                                        .doc_nanoid = "n2",
                                        .content = "one",
                                        .summary = "T"});
         },
         "SELECT doc_nanoid, summary FROM documents_raw WHERE doc_id = 7",
         {"n2", "T"}},
        {"chunk: absent offsets write NULL",
         [](const Database& db) {
             // The start offset is 0 on purpose. It is a real value, distinct from an absent one,
             // and the second write must turn it into NULL and not into 0.
             cs::upsertChunkRaw(db, {.workspace_id = "w1",
                                     .collection_id = "c1",
                                     .doc_id = 2,
                                     .chunk_index = 0,
                                     .content = "a",
                                     .language = "english",
                                     .offset_start = 0,
                                     .offset_end = 10,
                                     .strategy = "fixed",
                                     .token_count = 3,
                                     .parent_chunk_index = 4,
                                     .metadata_json = R"({"a":1})"});
         },
         [](const Database& db) {
             // Nothing of the first chunk remains except its key. Offsets, token count and parent
             // index describe the old text "a", so keeping them beside the new text "b" would make
             // the row contradict itself.
             cs::upsertChunkRaw(db, {.workspace_id = "w1",
                                     .collection_id = "c1",
                                     .doc_id = 2,
                                     .chunk_index = 0,
                                     .content = "b"});
         },
         "SELECT content, language, offset_start, offset_end, strategy, token_count, "
         "parent_chunk_index, metadata_json FROM chunks_raw WHERE doc_id = 2",
         {"b", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
          "{}"}},
        {"document vector: dim and blob replaced, a length mismatch stored as given",
         [](const Database& db) {
             // Eight bytes for dimension 2 makes four bytes per component. The chunk_index 5 given
             // here is absent from the second write, which still replaces this row, so it takes no
             // part in the key of a document vector.
             cs::upsertDocumentVector(db, {.workspace_id = "w1",
                                           .collection_id = "c1",
                                           .doc_id = 1,
                                           .chunk_index = 5,
                                           .dim = 2,
                                           .embedding_blob = "12345678"});
         },
         [blob4](const Database& db) {
             // Four bytes do not fit dimension 3 at the four bytes per component used above, and
             // the writer stores both as given. Checking the length against the dimension is thus
             // left to whoever calls the writer or reads the row. The lambda holds its own copy of
             // the bytes.
             cs::upsertDocumentVector(db, {.workspace_id = "w1",
                                           .collection_id = "c1",
                                           .doc_id = 1,
                                           .dim = 3,
                                           .embedding_blob = blob4});
         },
         "SELECT dim, length(embedding_blob), hex(embedding_blob), typeof(embedding_blob) "
         "FROM documents_raw_vector",
         {"3", "4", "01020304", "blob"}},
        {"chunk vector: dim and blob replaced",
         [](const Database& db) {
             cs::upsertChunkVector(db, {.workspace_id = "w1",
                                        .collection_id = "c1",
                                        .doc_id = 1,
                                        .chunk_index = 1,
                                        .dim = 1,
                                        .embedding_blob = "abcd"});
         },
         [](const Database& db) {
             // The chunk index is part of the key here, in contrast to the document vector, so
             // both writes have to name chunk 1 to meet on one row.
             cs::upsertChunkVector(db, {.workspace_id = "w1",
                                        .collection_id = "c1",
                                        .doc_id = 1,
                                        .chunk_index = 1,
                                        .dim = 2,
                                        .embedding_blob = "abcdefgh"});
         },
         "SELECT chunk_index, dim, embedding_blob FROM chunks_raw_vector",
         {"1", "2", "abcdefgh"}},
        {"facet assignment: one row with the second weight, absent value id and source erase",
         [](const Database& db) {
             cs::upsertFacetAssignmentRaw(db, {.workspace_id = "w1",
                                               .collection_id = "c1",
                                               .doc_id = 1,
                                               .ontology_id = "w1::default",
                                               .namespace_ = "source",
                                               .dimension = "path",
                                               .value = "/a",
                                               .value_id = 3,
                                               .weight = 0.5,
                                               .source = "ingest"});
         },
         [](const Database& db) {
             // The value "/a" is part of what identifies an assignment, while weight, value id and
             // source are data. With no target given, the row is stored as kind "doc" with chunk
             // index -1, and the count of 1 shows that the new weight did not add a second row.
             cs::upsertFacetAssignmentRaw(db, {.workspace_id = "w1",
                                               .collection_id = "c1",
                                               .doc_id = 1,
                                               .ontology_id = "w1::default",
                                               .namespace_ = "source",
                                               .dimension = "path",
                                               .value = "/a",
                                               .weight = 0.25});
         },
         "SELECT target_kind, chunk_index, value_id, weight, source, COUNT(*) "
         "FROM facet_assignments_raw",
         {"doc", "-1", std::nullopt, "0.25", std::nullopt, "1"}},
        {"document link: every column but created_at replaced",
         [](const Database& db) {
             cs::upsertDocumentLinkRaw(db, {.workspace_id = "w1",
                                            .link_id = 1,
                                            .ontology_id = "w1::default",
                                            .edge_type = "cites",
                                            .source_collection_id = "c1",
                                            .source_doc_id = 1,
                                            .source_chunk_index = 0,
                                            .target_collection_id = "c1",
                                            .target_doc_id = 2,
                                            .target_chunk_index = 1,
                                            .weight = 0.5,
                                            .source = "x"});
         },
         [](const Database& db) {
             // The link id alone, within the workspace, decides which row is rewritten, so even
             // the ontology and both ends may change. Omitted chunk indexes become NULL, which
             // turns a link between chunks into one between whole documents. The integer 2 reads
             // back as 2.0 because the column holds reals.
             cs::upsertDocumentLinkRaw(db, {.workspace_id = "w1",
                                            .link_id = 1,
                                            .ontology_id = "w2::default",
                                            .edge_type = "refutes",
                                            .source_collection_id = "c1",
                                            .source_doc_id = 2,
                                            .target_collection_id = "c1",
                                            .target_doc_id = 1,
                                            .weight = 2,
                                            .metadata_json = R"({"z":1})"});
         },
         "SELECT ontology_id, edge_type, source_doc_id, source_chunk_index, target_doc_id, "
         "target_chunk_index, weight, metadata_json, source FROM document_links_raw",
         {"w2::default", "refutes", "2", std::nullopt, "1", std::nullopt, "2.0", R"({"z":1})",
          std::nullopt}},
        {"external link: replaced",
         [](const Database& db) {
             cs::upsertExternalLinkRaw(db, {.workspace_id = "w1",
                                            .link_id = 1,
                                            .source_collection_id = "c1",
                                            .source_doc_id = 1,
                                            .source_chunk_index = 0,
                                            .target_uri = "https://a"});
         },
         [](const Database& db) {
             // The target address is replaceable data as well; the link keeps its identity through
             // link_id. The omitted source chunk index becomes NULL, as with links between
             // documents.
             cs::upsertExternalLinkRaw(db, {.workspace_id = "w1",
                                            .link_id = 1,
                                            .source_collection_id = "c1",
                                            .source_doc_id = 2,
                                            .target_uri = "https://b",
                                            .edge_type = "see_also",
                                            .weight = 0.5,
                                            .metadata_json = R"({"q":1})"});
         },
         "SELECT source_doc_id, source_chunk_index, target_uri, edge_type, weight, metadata_json "
         "FROM external_links_raw",
         {"2", std::nullopt, "https://b", "see_also", "0.5", R"({"q":1})"}},
        {"alias: confidence replaced",
         [](const Database& db) {
             // freshStore holds no entities, so the cases about aliases, relation properties and
             // entity links seed the graph in their first write. It must not be seeded again in
             // the second one, which is meant to be a single write over the same key.
             seedGraph(db);
             cs::upsertEntityAliasRaw(
                 db, {.workspace_id = "w1", .entity_id = 1, .term = "ada", .confidence = 0.5});
         },
         [](const Database& db) {
             cs::upsertEntityAliasRaw(
                 db, {.workspace_id = "w1", .entity_id = 1, .term = "ada", .confidence = 0.75});
         },
         "SELECT term, confidence, COUNT(*) FROM entity_aliases_raw",
         {"ada", "0.75", "1"}},
        {"relation property: a new type keeps no value of the old one",
         [](const Database& db) {
             seedGraph(db);
             cs::upsertRelationPropertyRaw(
                 db, {.workspace_id = "w1",
                      .relation_id = 1,
                      .property_key = "salary",
                      .value_type = cs::RelationPropertyValueType::money_minor,
                      .value_text = "t",
                      .value_integer = 500000,
                      .ref_doc_id = 1,
                      .currency = "EUR"});
         },
         [](const Database& db) {
             // Only value_number is given, and the text, integer, document reference and currency
             // of the old money value all become NULL. A leftover currency would even make the
             // write fail, because a currency is accepted only together with money_minor.
             cs::upsertRelationPropertyRaw(db, {.workspace_id = "w1",
                                                .relation_id = 1,
                                                .property_key = "salary",
                                                .value_type = cs::RelationPropertyValueType::number,
                                                .value_number = 1.5});
         },
         "SELECT value_type, value_text, value_number, value_integer, ref_doc_id, currency "
         "FROM relation_properties_raw",
         {"number", std::nullopt, "1.5", std::nullopt, std::nullopt, std::nullopt}},
        {"entity-document link: absent role erases, confidence replaced",
         [](const Database& db) {
             seedGraph(db);
             cs::linkEntityDocumentRaw(db, {.workspace_id = "w1",
                                            .entity_id = 1,
                                            .collection_id = "c1",
                                            .doc_id = 1,
                                            .role = "author",
                                            .confidence = 0.5});
         },
         [](const Database& db) {
             // An absent role is an instruction to clear it, not to keep it: "author" becomes NULL
             // while the confidence moves from 0.5 to 0.25 on the same row.
             cs::linkEntityDocumentRaw(db, {.workspace_id = "w1",
                                            .entity_id = 1,
                                            .collection_id = "c1",
                                            .doc_id = 1,
                                            .confidence = 0.25});
         },
         "SELECT role, confidence FROM entity_documents_raw",
         {std::nullopt, "0.25"}},
        {"entity-chunk link: role and confidence replaced",
         [](const Database& db) {
             seedGraph(db);
             cs::linkEntityChunkRaw(db, {.workspace_id = "w1",
                                         .entity_id = 1,
                                         .collection_id = "c1",
                                         .doc_id = 1,
                                         .role = "subject",
                                         .chunk_index = 1});
         },
         [](const Database& db) {
             // The first write leaves the confidence out and the second sets 0.5. The chunk index
             // is part of the link's key and is therefore repeated, while the role may change
             // without creating a second link.
             cs::linkEntityChunkRaw(db, {.workspace_id = "w1",
                                         .entity_id = 1,
                                         .collection_id = "c1",
                                         .doc_id = 1,
                                         .role = "object",
                                         .confidence = 0.5,
                                         .chunk_index = 1});
         },
         "SELECT chunk_index, role, confidence FROM entity_chunks_raw",
         {"1", "object", "0.5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case keeps the fixed keys and the row counts of one case from
        // affecting another, and lets the queries go without a filter where the table starts out
        // empty.
        Database db = freshStore();
        // A throw from either write ends the whole test and not just the case, so the cases after
        // it are not run; the trace names the one that stopped it.
        ASSERT_NO_THROW(c.first(db));
        ASSERT_NO_THROW(c.second(db));
        EXPECT_EQ(row(db, c.select), c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Raw documents

TEST(CollectionsSqliteDocuments, NanoidsAndLookup) {
    Database db = freshStore();
    // freshStore's two documents both have no nanoid, and an empty nanoid addresses neither.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM documents_raw WHERE doc_nanoid = ''"), 2);
    // An absent result alone would not show how the empty nanoid was handled, so the test counts
    // the statements that SQLite starts. The lambda captures nothing, as it has to convert to a C
    // function pointer, and the counter travels through the context argument instead.
    int statements = 0;
    sqlite3_trace_v2(
        db.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void*, void*) {
            ++*static_cast<int*>(ctx);
            return 0;
        },
        &statements);
    EXPECT_EQ(cs::lookupDocByNanoid(db, ""), std::nullopt);
    // Tracing is turned off before the next lookup, which does run a statement and would raise the
    // count. It also means that SQLite no longer holds the address of the local counter.
    sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
    EXPECT_EQ(statements, 0) << "an empty nanoid must not reach the database";
    EXPECT_EQ(cs::lookupDocByNanoid(db, "unknown"), std::nullopt);

    cs::ensureCollection(db, {.workspace_id = "w1", .collection_id = "c2", .name = "Other"});
    // Writes over the existing document 1 and gives it a nanoid, which is the way a stored
    // document without one becomes addressable.
    cs::upsertDocumentRaw(
        db, {.workspace_id = "w1", .collection_id = "c1", .doc_id = 1, .doc_nanoid = "abc"});
    const auto found = cs::lookupDocByNanoid(db, "abc");
    // Must be an ASSERT, since the following lines read through the optional and would have
    // nothing to read after a miss.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->workspace_id, "w1");
    EXPECT_EQ(found->collection_id, "c1");
    EXPECT_EQ(found->doc_id, 1u);

    // A nanoid is unique over the whole table, across collections.
    EXPECT_EQ(errorOf([&] {
                  cs::upsertDocumentRaw(db, {.workspace_id = "w1",
                                             .collection_id = "c2",
                                             .doc_id = 1,
                                             .doc_nanoid = "abc"});
              }),
              Error::StepFailed);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM documents_raw WHERE collection_id = 'c2'"), 0);
}

// A chunk vector without a chunk index is refused while the values are being bound, before the
// statement runs. It is not taken as chunk 0, which would silently overwrite the vector of the
// first chunk.
TEST(CollectionsSqliteDocuments, ChunkVectorNeedsAChunkIndex) {
    Database db = freshStore();
    EXPECT_EQ(errorOf([&] {
                  cs::upsertChunkVector(db, {.workspace_id = "w1",
                                             .collection_id = "c1",
                                             .doc_id = 1,
                                             .dim = 1,
                                             .embedding_blob = "abcd"});
              }),
              Error::BindFailed);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks_raw_vector"), 0);
}

TEST(CollectionsSqliteDocuments, WholeDocumentAndChunkZeroAssignmentsAreSeparateRows) {
    Database db = freshStore();
    // The spec names no target and no chunk index at first, which means the whole document. The
    // same spec is then pointed at chunk 0, so the two rows differ in target alone.
    cs::FacetAssignmentRawSpec spec{.workspace_id = "w1",
                                    .collection_id = "c1",
                                    .doc_id = 1,
                                    .ontology_id = "w1::default",
                                    .namespace_ = "source",
                                    .dimension = "path",
                                    .value = "/a"};
    cs::upsertFacetAssignmentRaw(db, spec);
    spec.target_kind = cs::TargetKind::chunk;
    spec.chunk_index = 0;
    cs::upsertFacetAssignmentRaw(db, spec);
    // The whole document is stored with index -1, outside the range of real chunk indexes, which
    // start at 0. Were it stored as 0, only the target kind would keep the two rows apart.
    EXPECT_EQ(rows(db, "SELECT target_kind, chunk_index FROM facet_assignments_raw "
                       "ORDER BY chunk_index"),
              (std::vector<Row>{{"doc", "-1"}, {"chunk", "0"}}));
}

// ---------------------------------------------------------------------------------------------
// Raw graph resolution

namespace {

// The ways a step may resolve an incoming record. Merge looks for the external id, then for the
// natural key of workspace, type and name, and updates what it finds. Ensure searches the same way
// but leaves a found row alone. Strict updates by external id and refuses a known name under a new
// one. Relation merges as entities do, but with edge type, endpoints and time bounds as the
// natural key. Each of them inserts when nothing matches.
enum class Resolve { merge, ensure, strict, relation };

// One call in a scripted sequence and its outcome. A step fills either the entity spec or the
// relation spec, according to how, and leaves the other empty. It also gives either acceptable ids
// or an error.
struct GraphStep {
    const char* name;
    Resolve how;
    cs::EntityRawAutoSpec entity_spec{};
    cs::RelationRawAutoSpec relation_spec{};
    // Acceptable ids (several where the choice is left to SQLite), or the failure.
    std::set<std::uint64_t> ids{};
    // When this is set, ids stays empty and is not looked at, because the call throws before it
    // can return an id.
    std::optional<Error> error{};
};

// Sends a step to the function it names. A null cache selects the uncached path, so one script
// serves both runs. The strict variant takes no cache and runs the same way in each.
std::uint64_t runStep(const Database& db, cs::RawGraphUpsertCache* cache, const GraphStep& s) {
    switch (s.how) {
    case Resolve::merge:
        return cs::upsertEntityRawAutoWith(db, cache, s.entity_spec);
    case Resolve::ensure:
        return cs::ensureEntityRawAutoWith(db, cache, s.entity_spec);
    case Resolve::strict:
        return cs::upsertEntityRawByExternalIdStrict(db, s.entity_spec);
    case Resolve::relation:
        return cs::upsertRelationRawAutoWith(db, cache, s.relation_spec);
    }
    // Reached only for a value outside the enum. No row is expected to have id 0, since the ids in
    // these tests start at 1, so such a step would fail its id check.
    return 0;
}

// Sorted by id so that two stores can be compared row by row. The column order matters to the
// tests, which also address relation columns by position, with confidence at index 8.
const char* const kEntityDump = "SELECT workspace_id, ontology_id, entity_id, external_id, "
                                "entity_type, name, confidence, metadata_json "
                                "FROM entities_raw ORDER BY entity_id";
// Index 2 is the external id, 6 and 7 are the two time bounds and 8 is the confidence; the checks
// on single cells below depend on that order.
const char* const kRelationDump = "SELECT workspace_id, relation_id, external_id, edge_type, "
                                  "source_entity_id, target_entity_id, valid_from, valid_to, "
                                  "confidence FROM relations_raw ORDER BY relation_id";

} // namespace

TEST(CollectionsSqliteRawGraph, ResolutionRulesWithAndWithoutTheCache) {
    using R = Resolve;
    // The steps build on each other, so one cannot be moved or dropped alone. Step 2 renames
    // entity 1 to "Ada L.", which is why "e2" finds it by name in step 3. The row keeps "e1" as
    // its external id, so in step 4 "e2" is still unknown and takes the same detour again. Strict
    // renames it back to "Ada" later, through "e1". Entity ids run on across workspaces, so the
    // first entity of w2 gets 4.
    const GraphStep steps[] = {
        {"new entity", R::merge, entity("e1", "Person", "Ada", 0.5, R"({"v":1})"), {}, {1}},
        {"same external id rewrites", R::merge, entity("e1", "Person", "Ada L.", 0.625), {}, {1}},
        {"natural key match keeps its external id",
         R::merge,
         entity("e2", "Person", "Ada L.", 0.75, R"({"v":3})"),
         {},
         {1}},
        {"the new external id again goes through the natural key",
         R::merge,
         entity("e2", "Person", "Ada L.", 0.875, R"({"v":4})"),
         {},
         {1}},
        {"ensure inserts", R::ensure, entity("e3", "Org", "Acme", 0.5, R"({"o":1})"), {}, {2}},
        {"ensure by external id writes nothing",
         R::ensure,
         entity("e3", "Org", "Acme", 0.125, R"({"o":2})"),
         {},
         {2}},
        {"ensure by natural key writes nothing",
         R::ensure,
         entity("e4", "Org", "Acme", 0.25, R"({"o":3})"),
         {},
         {2}},
        {"strict refuses a new identity for a known name",
         R::strict,
         entity("e5", "Org", "Acme", 0.25),
         {},
         {},
         Error::EntityNaturalKeyCollision},
        {"strict updates a known external id",
         R::strict,
         entity("e1", "Person", "Ada", 0.9375, R"({"v":5})"),
         {},
         {1}},
        {"strict inserts", R::strict, entity("e6", "Person", "Grace"), {}, {3}},
        {"update onto another entity's name",
         R::merge,
         entity("e1", "Org", "Acme"),
         {},
         {},
         Error::StepFailed},
        {"same external id in another workspace",
         R::merge,
         entity("e1", "Person", "Ada", 1.0, "{}", "w2"),
         {},
         {4}},
        {"new relation", R::relation, {}, relation("r1", "works_at", 1, 2), {1}},
        {"relation natural key with absent bounds",
         R::relation,
         {},
         relation("r2", "works_at", 1, 2, std::nullopt, std::nullopt, 0.5),
         {1}},
        {"a set bound does not match a NULL one",
         R::relation,
         {},
         relation("r3", "works_at", 1, 2, "2020-01-01"),
         {2}},
        {"by external id, now sharing the natural key",
         R::relation,
         {},
         relation("r3", "works_at", 1, 2, std::nullopt, std::nullopt, 0.25),
         {2}},
        {"a third external id updates one of the two",
         R::relation,
         {},
         relation("r9", "works_at", 1, 2, std::nullopt, std::nullopt, 0.125),
         {1, 2}},
        {"relation with an end bound",
         R::relation,
         {},
         relation("r4", "knows", 3, 1, std::nullopt, "2030-12-31"),
         {3}},
    };

    // Keyed by whether the cache was in use, each entry holding the entity rows and then the
    // relation rows of that run.
    std::map<bool, std::pair<std::vector<Row>, std::vector<Row>>> dumps;
    for (const bool cached : {false, true}) {
        Database db = freshStore();
        // Without the cache this stays empty and the steps get a null pointer. It is declared
        // after the database, so its statements are released before the connection they belong to.
        std::optional<cs::RawGraphUpsertCache> cache;
        if (cached) {
            cache.emplace(db);
        }
        // Captures standard error for the whole run, as one step is expected to print a warning.
        // Comparing the complete text afterwards also shows that no other step printed anything,
        // including the ones that merge by name without complaint.
        test_support::StderrCapture capture;
        for (const auto& s : steps) {
            SCOPED_TRACE(std::string(s.name) + (cached ? " (cached)" : ""));
            std::optional<std::uint64_t> id;
            // The id is assigned inside the lambda and stays empty when the call throws, so a
            // failed step cannot be checked against an id left over from an earlier one.
            const auto error = errorOf([&] { id = runStep(db, cache ? &*cache : nullptr, s); });
            EXPECT_EQ(error, s.error);
            if (!s.error && id) {
                EXPECT_TRUE(s.ids.count(*id)) << "got id " << *id;
            }
        }
        EXPECT_EQ(capture.take(),
                  "warning: bundle import: entity external_id 'e5' is new, but workspace 'w1' "
                  "already has a 'Org' named 'Acme' (entity_id 2) under a different identity; "
                  "refusing to merge them\n");
        dumps[cached] = {rows(db, kEntityDump), rows(db, kRelationDump)};
    }

    // The cache changes how statements are prepared, never what is written.
    EXPECT_EQ(dumps[true], dumps[false]);
    // Each row can be traced to the step that last wrote it. Entity 1 has 0.9375 from the strict
    // update, because the later attempt to rename it to "Acme" failed and changed nothing. Entity
    // 2 still has 0.5 and {"o":1} from its insert, which shows that both ensure steps, with 0.125
    // and 0.25, wrote nothing.
    EXPECT_EQ(dumps[false].first,
              (std::vector<Row>{
                  {"w1", "w1::default", "1", "e1", "Person", "Ada", "0.9375", R"({"v":5})"},
                  {"w1", "w1::default", "2", "e3", "Org", "Acme", "0.5", R"({"o":1})"},
                  {"w1", "w1::default", "3", "e6", "Person", "Grace", "1.0", "{}"},
                  {"w2", "w2::default", "4", "e1", "Person", "Ada", "1.0", "{}"},
              }));
    const auto& relations = dumps[false].second;
    // The rows are addressed by index from here on, so a wrong count has to stop the test first.
    ASSERT_EQ(relations.size(), 3u);
    EXPECT_EQ(relations[0][2], "r1");
    EXPECT_EQ(relations[1][2], "r3");
    // Relation 2 was inserted with the start date 2020-01-01 and then rewritten through its
    // external id without one. The absent bound erases the date, and this leaves relations 1 and 2
    // with the same natural key.
    EXPECT_EQ(relations[1][6], std::nullopt);
    EXPECT_EQ(relations[2],
              (Row{"w1", "3", "r4", "knows", "3", "1", std::nullopt, "2030-12-31", "1.0"}));
    // Step 17 rewrote one of the two rows sharing the natural key.
    EXPECT_TRUE(relations[0][8] == "0.125" || relations[1][8] == "0.125");
}

// The select functions return a bare id, so a miss has to arrive as the error NotFound and not as
// some special number. The misses are near ones: a right external id in the wrong workspace, a
// known name under another type, and a relation that differs only in its start bound.
TEST(CollectionsSqliteRawGraph, SelectsReportAMissAsNotFound) {
    Database db = freshStore();
    seedGraph(db);
    cs::RawGraphUpsertCache cache(db);
    // The cast gives the null pointer the same type as the second element, which the compiler
    // needs to deduce the type of the list. The null entry takes the uncached path and the other
    // the cached one, and both must answer alike.
    for (cs::RawGraphUpsertCache* c : {static_cast<cs::RawGraphUpsertCache*>(nullptr), &cache}) {
        EXPECT_EQ(cs::selectEntityRawIdByExternalIdWith(db, c, "w1", "e-b"), 2u);
        EXPECT_EQ(cs::selectEntityRawIdByNaturalKeyWith(db, c, "w1", "Person", "Ada"), 1u);
        EXPECT_EQ(cs::selectRelationRawIdByExternalIdWith(db, c, "w1", "r-1"), 1u);
        EXPECT_EQ(cs::selectRelationRawIdByNaturalKeyWith(db, c, relation("x", "works_at", 1, 2)),
                  1u);
        EXPECT_EQ(errorOf([&] { cs::selectEntityRawIdByExternalIdWith(db, c, "w2", "e-b"); }),
                  Error::NotFound);
        EXPECT_EQ(
            errorOf([&] { cs::selectEntityRawIdByNaturalKeyWith(db, c, "w1", "Org", "Ada"); }),
            Error::NotFound);
        EXPECT_EQ(errorOf([&] { cs::selectRelationRawIdByExternalIdWith(db, c, "w1", "r-2"); }),
                  Error::NotFound);
        EXPECT_EQ(errorOf([&] {
                      cs::selectRelationRawIdByNaturalKeyWith(
                          db, c, relation("x", "works_at", 1, 2, "2020"));
                  }),
                  Error::NotFound);
    }
}

TEST(CollectionsSqliteRawGraph, MoneyCurrencyOnlyWithMoneyMinor) {
    Database db = freshStore();
    seedGraph(db);
    // The valid money property goes in first, to show that the spec is acceptable as it stands.
    // After that only the key and the value type change.
    cs::RelationPropertyRawSpec spec{.workspace_id = "w1",
                                     .relation_id = 1,
                                     .property_key = "amount",
                                     .value_type = cs::RelationPropertyValueType::money_minor,
                                     .value_integer = 100,
                                     .currency = "USD"};
    cs::upsertRelationPropertyRaw(db, spec);
    // A new key makes the second write an insert of its own. The currency "USD" stays in the spec,
    // and together with the type number that is what the database refuses, so just the first
    // property is stored.
    spec.property_key = "other";
    spec.value_type = cs::RelationPropertyValueType::number;
    EXPECT_EQ(errorOf([&] { cs::upsertRelationPropertyRaw(db, spec); }), Error::StepFailed);
    EXPECT_EQ(rows(db, "SELECT property_key, value_type, currency FROM relation_properties_raw"),
              (std::vector<Row>{{"amount", "money_minor", "USD"}}));
}

TEST(CollectionsSqliteRawGraph, CachedStatementRecoversFromAFailedBind) {
    Database db = freshStore();
    cs::RawGraphUpsertCache cache(db);
    // A text longer than the connection's length limit fails to bind (SQLITE_TOOBIG).
    sqlite3_limit(db.handle(), SQLITE_LIMIT_LENGTH, 1000);
    const std::string long_id(2000, 'x');
    EXPECT_EQ(
        errorOf([&] { cs::upsertEntityRawAutoWith(db, &cache, entity(long_id, "Person", "Ada")); }),
        Error::BindFailed);
    // Looks at the first statement of a merge, the select by external id, as the failed call left
    // it. It must not be busy, since a statement that is still in use cannot take new bindings.
    sqlite3_stmt* select = cache.entity_select_by_external.raw();
    EXPECT_EQ(sqlite3_stmt_busy(select), 0);
    // SQLite writes parameters without a value as NULL in the expanded text. The workspace id had
    // been bound before the long external id failed, so seeing NULL for both shows that the
    // earlier binding was cleared as well and cannot leak into the next call.
    char* expanded = sqlite3_expanded_sql(select);
    ASSERT_NE(expanded, nullptr);
    EXPECT_EQ(
        std::string(expanded),
        "SELECT entity_id FROM entities_raw WHERE workspace_id = NULL AND external_id = NULL");
    // The expanded text is allocated by SQLite and belongs to the caller, who has to give it back
    // with sqlite3_free.
    sqlite3_free(expanded);

    // The same cache now serves an insert, an ensure and a relation. Id 1 for the entity shows
    // that the failed call had stored none.
    EXPECT_EQ(cs::upsertEntityRawAutoWith(db, &cache, entity("e1", "Person", "Ada")), 1u);
    EXPECT_EQ(cs::ensureEntityRawAutoCached(db, cache, entity("e2", "Org", "Acme")), 2u);
    EXPECT_EQ(cs::upsertRelationRawAutoCached(db, cache, relation("r1", "works_at", 1, 2)), 1u);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM entities_raw"), 2);
}

// A prepared statement belongs to the connection it was prepared on. Used with a different one it
// would read and write the wrong database without any sign, so the mismatch has to be reported
// before the first statement runs; both stores are checked to be still empty.
TEST(CollectionsSqliteRawGraph, CacheOfAnotherConnectionIsRefused) {
    Database db = freshStore();
    Database other = freshStore();
    cs::RawGraphUpsertCache cache(other);
    EXPECT_EQ(errorOf([&] { cs::upsertEntityRawAutoWith(db, &cache, entity("e1", "P", "A")); }),
              Error::PrepareFailed);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM entities_raw"), 0);
    EXPECT_EQ(scalar(other, "SELECT COUNT(*) FROM entities_raw"), 0);
}

// One statement per text for a run of writes: the writers lease it from the cache, a nested
// lease of the same text gets a statement of its own, a failed write leaves the cached statement
// usable, and a cache filled on another connection is refused.
TEST(CollectionsSqliteStatementCache, LeasesOneStatementPerText) {
    Database db = freshStore();
    cs::StatementCache cache;
    const std::string_view sql = "SELECT count(*) FROM workspaces WHERE workspace_id = ?1";
    // Keeps the address of the cached statement beyond the first lease. This works because the
    // cache, not the lease, owns that statement, so it stays alive for the comparison in the next
    // block.
    sqlite3_stmt* first = nullptr;
    {
        cs::StmtLease outer(db, &cache, sql);
        first = outer.stmt().raw();
        EXPECT_FALSE(outer.owned());
        // The outer lease still holds the cached statement. Handing it out again would reset the
        // outer query and replace its parameters, so the inner lease prepares one of its own and
        // owned() tells the two apart.
        cs::StmtLease inner(db, &cache, sql);
        EXPECT_TRUE(inner.owned());
        EXPECT_NE(inner.stmt().raw(), first);
    }
    {
        // After both leases have ended, the cached statement is free again and the same pointer
        // comes back, with no new preparation.
        cs::StmtLease again(db, &cache, sql);
        EXPECT_EQ(again.stmt().raw(), first);
    }
    cs::ensureWorkspace(db, {.workspace_id = "w1"}, &cache);
    // A collection of another workspace is refused by the cached statement, which then serves the
    // next row as before.
    cs::ensureWorkspace(db, {.workspace_id = "w2"}, &cache);
    cs::ensureCollection(db, {.workspace_id = "w1", .collection_id = "c", .name = "C"}, &cache);
    // The refusal is thrown while a cached statement is leased, so the lease has to hand the
    // statement back in a usable state as the exception passes. The write of "d" directly below
    // would fail otherwise.
    EXPECT_EQ(errorOf([&] {
                  cs::ensureCollection(
                      db, {.workspace_id = "w2", .collection_id = "c", .name = "D"}, &cache);
              }),
              Error::WorkspaceMismatch);
    cs::ensureCollection(db, {.workspace_id = "w2", .collection_id = "d", .name = "D"}, &cache);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM collections WHERE collection_id IN ('c', 'd')"), 2);

    Database other = freshStore();
    // The cache now holds statements of the first database. Using it with another connection gives
    // PrepareFailed, and workspace "w3" appears in neither its rows nor a partial write.
    EXPECT_EQ(errorOf([&] { cs::ensureWorkspace(other, {.workspace_id = "w3"}, &cache); }),
              Error::PrepareFailed);
    EXPECT_EQ(scalar(other, "SELECT count(*) FROM workspaces WHERE workspace_id = 'w3'"), 0);
}

// The default ontology's bootstrap (ontology, default setting, source namespace and dimensions)
// leases every statement from the cache: a second ensure prepares nothing, and the rows are those
// of the uncached writers.
TEST(CollectionsSqliteStatementCache, TheDefaultOntologyBootstrapPreparesEachTextOnce) {
    // Walks the list that SQLite keeps of the statements prepared on a connection and not yet
    // finalized. Statements made for a single call are gone once it returns, so growth between two
    // counts comes from what the cache has kept.
    const auto liveStatements = [](const Database& db) {
        int count = 0;
        for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s != nullptr;
             s = sqlite3_next_stmt(db.handle(), s)) {
            ++count;
        }
        return count;
    };
    // Collects the text of the rows that a bootstrap writes, table after table, so that two
    // databases can be compared with a single equality check.
    const auto registry = [](const Database& db) {
        std::vector<std::string> rows;
        for (const char* sql :
             {"SELECT ontology_id, workspace_id, name, version, frozen, source_kind, metadata_json "
              "FROM ontologies ORDER BY ontology_id",
              "SELECT workspace_id, default_ontology_id FROM workspace_settings",
              "SELECT ontology_id, namespace, label, metadata_json FROM ontology_namespaces "
              "ORDER BY 1, 2",
              "SELECT * FROM ontology_dimensions ORDER BY ontology_id, namespace, dimension"}) {
            for (std::string& row : test_support::lines(db, sql)) {
                rows.push_back(std::move(row));
            }
        }
        return rows;
    };
    Database cached = freshStore();
    Database plain = freshStore();
    cs::StatementCache cache;
    // freshStore may leave statements behind on the connection, so the counts are compared with
    // this starting value and not with zero.
    const int before = liveStatements(cached);
    cs::ensureWorkspace(cached, {.workspace_id = "w", .bootstrap_default_ontology = true}, &cache);
    EXPECT_EQ(cs::ensureDefaultOntology(cached, "w", &cache), "w::default");
    const int kept = liveStatements(cached);
    // The cache must have kept something. Without this check, a bootstrap that ignored the cache
    // would also pass the equality below, with the same count before and after.
    EXPECT_GT(kept, before);
    cs::ensureWorkspace(cached, {.workspace_id = "w", .bootstrap_default_ontology = true}, &cache);
    EXPECT_EQ(cs::ensureDefaultOntology(cached, "w", &cache), "w::default");
    // The second round goes through the same two calls and finds each statement text already in
    // the cache, so the number of live statements stays where it was.
    EXPECT_EQ(liveStatements(cached), kept);

    cs::ensureWorkspace(plain, {.workspace_id = "w", .bootstrap_default_ontology = true});
    EXPECT_EQ(cs::ensureDefaultOntology(plain, "w"), "w::default");
    EXPECT_EQ(registry(cached), registry(plain));
}

// ---------------------------------------------------------------------------------------------
// A failed step is an error, never a miss

TEST(CollectionsSqliteFaults, LockedDatabaseFailsTheStepInsteadOfMissing) {
    // Declared first and so destroyed last: the connections to the file are closed before the
    // directory is removed. A file is needed because an in-memory database is private to its
    // connection and could not be locked by another.
    test_support::TempDir dir;
    const std::string path = dir.file("store.sqlite");
    Database db = freshStore(path);
    seedGraph(db);
    cs::upsertDocumentRaw(
        db, {.workspace_id = "w1", .collection_id = "c1", .doc_id = 1, .doc_nanoid = "nano"});
    // Created while the file is still free, so that the cached and the uncached paths meet the
    // lock with their set-up already done.
    cs::RawGraphUpsertCache cache(db);

    Database locker = Database::open(path);
    // The exclusive transaction keeps the first connection from reading, so even a plain select
    // cannot take its step. Nothing is written under it, and the rollback later simply releases
    // the lock.
    locker.exec("BEGIN EXCLUSIVE");
    // Most of these functions have an ordinary answer for "not there", such as false, an empty
    // optional or NotFound, and a lock must not be mistaken for it. For the merging writers that
    // mistake would be costly: an unread entity would look new and be inserted a second time. They
    // are listed here because their first action is a select.
    const std::pair<const char*, std::function<void()>> reads[] = {
        {"lookupDocByNanoid", [&] { cs::lookupDocByNanoid(db, "nano"); }},
        {"workspaceExists", [&] { cs::workspaceExists(db, "w1"); }},
        {"defaultOntologyIsUnset", [&] { cs::defaultOntologyIsUnset(db, "w1"); }},
        {"defaultOntology", [&] { cs::defaultOntology(db, "w1"); }},
        {"select by external id",
         [&] { cs::selectEntityRawIdByExternalIdWith(db, nullptr, "w1", "e-a"); }},
        {"select by external id, cached",
         [&] { cs::selectEntityRawIdByExternalIdWith(db, &cache, "w1", "e-a"); }},
        {"merge", [&] { cs::upsertEntityRawAutoWith(db, nullptr, entity("e-new", "P", "N")); }},
        {"merge, cached",
         [&] { cs::upsertEntityRawAutoWith(db, &cache, entity("e-new", "P", "N")); }},
        {"ensure, cached",
         [&] { cs::ensureEntityRawAutoCached(db, cache, entity("e-a", "P", "N")); }},
        {"strict", [&] { cs::upsertEntityRawByExternalIdStrict(db, entity("e-new", "P", "N")); }},
        {"relation, cached",
         [&] { cs::upsertRelationRawAutoCached(db, cache, relation("r-new", "x", 1, 2)); }},
    };
    for (const auto& [name, read] : reads) {
        EXPECT_EQ(errorOf(read), Error::StepFailed) << name;
    }
    locker.exec("ROLLBACK");

    // The cache was left usable.
    EXPECT_EQ(cs::upsertEntityRawAutoWith(db, &cache, entity("e-new", "P", "N")), 3u);
    // The document is found again once the lock is gone, so the earlier failure was about the lock
    // and left no lasting mark on the connection.
    EXPECT_EQ(cs::lookupDocByNanoid(db, "nano")->doc_id, 1u);
}

// ---------------------------------------------------------------------------------------------
// Query plans of the hot statements

TEST(CollectionsSqlitePlans, HotStatementsUseAnIndex) {
    Database db = freshStore();
    seedGraph(db);
    // Records the text of the statements that these calls run. The calls are chosen to take each
    // branch once, so that the selects and updates behind them all turn up in the set.
    const std::set<std::string> statements = test_support::statementsRunBy(db, [&] {
        // "e-new" is unknown but "Ada" is not, so this runs both entity selects and the update by
        // id. The next call matches nothing and ends in an insert.
        cs::upsertEntityRawAuto(db, entity("e-new", "Person", "Ada"));
        cs::upsertEntityRawAuto(db, entity("e-other", "Person", "Bob"));
        // The start bound "2020" matches no stored relation, so both relation selects run and an
        // insert follows. The call after it finds "r-1" by external id and runs the update,
        // turning the relation round from 1 to 2 into 2 to 1.
        cs::upsertRelationRawAuto(db, relation("r-new", "works_at", 1, 2, "2020"));
        cs::upsertRelationRawAuto(db, relation("r-1", "works_at", 2, 1));
        // No document has this nanoid, which does not matter here: the statement runs all the
        // same, and its text is what counts.
        cs::lookupDocByNanoid(db, "nano");
    });

    namespace sql = cs::sql;
    const auto text = [](std::string_view s) { return std::string(s); };
    // Each entry pairs a statement with its table and the index its plan should name. Where key
    // columns are listed too, they show how far into the index the search reaches: a final
    // chunk_index>? means that only the tail of one document is visited and not all of its chunks.
    // The delete statements are not run by the calls above and are checked by plan alone.
    const test_support::IndexedPlan plans[] = {
        {text(sql::kEntitySelectByExternalSql), "entities_raw", "sqlite_autoindex_entities_raw_1"},
        {text(sql::kEntitySelectByNaturalSql), "entities_raw", "sqlite_autoindex_entities_raw_2"},
        {text(sql::kEntityUpdateByIdSql), "entities_raw", "INTEGER PRIMARY KEY"},
        {text(sql::kRelationSelectByExternalSql), "relations_raw",
         "sqlite_autoindex_relations_raw_1"},
        // One edge type covers much of a workspace; an endpoint narrows to a few rows.
        {text(sql::kRelationSelectByNaturalSql), "relations_raw",
         "relations_raw_target_idx (workspace_id=? AND target_entity_id=?"},
        {text(sql::kRelationUpdateByIdSql), "relations_raw", "INTEGER PRIMARY KEY"},
        {text(sql::kLookupDocByNanoidSql), "documents_raw", "documents_raw_nanoid_uidx"},
        // A shortened document's tail: a range on the chunk index behind the document's key.
        {text(sql::kDeleteEntityChunksFromSql), "entity_chunks_raw",
         "entity_chunks_raw_chunk_idx (workspace_id=? AND collection_id=? AND doc_id=? AND "
         "chunk_index>?)"},
        {text(sql::kDeleteChunkVectorsFromSql), "chunks_raw_vector",
         "sqlite_autoindex_chunks_raw_vector_1 (workspace_id=? AND collection_id=? AND doc_id=? "
         "AND chunk_index>?)"},
        {text(sql::kDeleteChunkFacetsFromSql), "facet_assignments_raw",
         "sqlite_autoindex_facet_assignments_raw_1 (workspace_id=? AND collection_id=? AND "
         "target_kind=? AND doc_id=? AND chunk_index>?)"},
        {text(sql::kDeleteChunksFromSql), "chunks_raw",
         "sqlite_autoindex_chunks_raw_1 (workspace_id=? AND collection_id=? AND doc_id=? AND "
         "chunk_index>?)"},
        // One writer's facets of a document: the document's chunk rows, filtered.
        {text(sql::kDeleteWriterChunkFacetsSql), "facet_assignments_raw",
         "sqlite_autoindex_facet_assignments_raw_1 (workspace_id=? AND collection_id=? AND "
         "target_kind=? AND doc_id=?)"},
    };
    test_support::expectIndexedPlans(db, plans);

    // The table above covers every select and update the calls ran.
    int checked = 0;
    for (const std::string& run : statements) {
        // The statement texts may begin with spaces or line breaks, so the verb is taken from the
        // first other character. Six characters are enough, as SELECT, UPDATE and INSERT all have
        // that length. Inserts are passed over because they do not search for a row.
        const auto start = run.find_first_not_of(" \n");
        const std::string verb = run.substr(start, 6);
        if (verb != "SELECT" && verb != "UPDATE") {
            continue;
        }
        ++checked;
        EXPECT_TRUE(std::any_of(std::begin(plans), std::end(plans),
                                [&](const test_support::IndexedPlan& p) { return p.sql == run; }))
            << "no plan expectation for: " << run;
    }
    // Seven distinct texts: two selects and one update for entities, the same three for relations,
    // and the nanoid lookup. The exact number guards the loop, which would otherwise pass with
    // nothing to check, and it has to change when the calls above run another select or update.
    EXPECT_EQ(checked, 7);
}

// ---------------------------------------------------------------------------------------------
// Ids above the signed 64-bit range

// SQLite stores integers signed: an unsigned id of 2^63 or more would land as a negative id
// (document 2^63 as -9223372036854775808), so every writer refuses it before writing anything.
TEST(CollectionsSqliteRanges, IdsAboveTheSignedRangeAreRefusedBeforeAnyWrite) {
    Database db = freshStore();
    seedGraph(db);
    // The smallest value that no longer fits: 2^63 is one more than the largest signed 64-bit
    // integer. kLargest is the other end, 2^64 - 1, which would come out as -1 if its bits were
    // read as signed.
    constexpr std::uint64_t kTooBig = std::uint64_t{1} << 63;
    constexpr std::uint64_t kLargest = ~std::uint64_t{0};
    // Covers more than primary ids: offsets, token counts, relation endpoints and document
    // references are stored as signed integers too. The other fields of each spec are meant to be
    // acceptable, so the oversized number is what the refusal is about.
    const std::pair<const char*, std::function<void()>> writes[] = {
        {"document",
         [&] {
             cs::upsertDocumentRaw(
                 db,
                 {.workspace_id = "w1", .collection_id = "c1", .doc_id = kTooBig, .content = "x"});
         }},
        {"chunk offset",
         [&] {
             // Sizes and positions go through the same range check as ids, although they do not
             // identify anything. The stored offset would otherwise turn negative.
             cs::upsertChunkRaw(db, {.workspace_id = "w1",
                                     .collection_id = "c1",
                                     .doc_id = 2,
                                     .content = "x",
                                     .offset_start = kTooBig});
         }},
        {"chunk token count",
         [&] {
             cs::upsertChunkRaw(db, {.workspace_id = "w1",
                                     .collection_id = "c1",
                                     .doc_id = 2,
                                     .content = "x",
                                     .token_count = kLargest});
         }},
        {"ontology entity",
         [&] {
             cs::upsertOntologyEntity(db, {.ontology_id = "w1::default",
                                           .entity_id = kTooBig,
                                           .entity_type = "T",
                                           .name = "n"});
         }},
        {"ontology triple",
         [&] {
             cs::upsertOntologyTriple(db, {.ontology_id = "w1::default",
                                           .triple_index = kLargest,
                                           .subject_kind = "iri",
                                           .subject = "s",
                                           .predicate = "p",
                                           .object_kind = "iri",
                                           .object_value = "o"});
         }},
        {"relation endpoint",
         [&] { cs::upsertRelationRawAuto(db, relation("r-big", "works_at", 1, kTooBig)); }},
        {"entity document link",
         [&] {
             cs::linkEntityDocumentRaw(
                 db,
                 {.workspace_id = "w1", .entity_id = kTooBig, .collection_id = "c1", .doc_id = 1});
         }},
        {"relation property reference",
         [&] {
             // The referenced document is only a value in this row, yet it has to fit as well, or
             // the property would point to a negative document id.
             cs::upsertRelationPropertyRaw(db,
                                           {.workspace_id = "w1",
                                            .relation_id = 1,
                                            .property_key = "source",
                                            .value_type = cs::RelationPropertyValueType::doc_ref,
                                            .ref_doc_id = kTooBig});
         }},
        {"document link",
         [&] {
             cs::upsertDocumentLinkRaw(db, {.workspace_id = "w1",
                                            .link_id = kTooBig,
                                            .ontology_id = "w1::default",
                                            .edge_type = "cites",
                                            .source_collection_id = "c1",
                                            .source_doc_id = 1,
                                            .target_collection_id = "c1",
                                            .target_doc_id = 2});
         }},
    };
    // SQLite counts the rows changed on a connection since it was opened. Taking the count after
    // the seeding and comparing it after the loop shows that none of the refused calls changed a
    // row in any table, without having to query each one.
    const std::int64_t changes_before = sqlite3_total_changes64(db.handle());
    for (const auto& [name, write] : writes) {
        EXPECT_EQ(errorOf(write), Error::ValueOutOfRange) << name;
    }
    EXPECT_EQ(sqlite3_total_changes64(db.handle()), changes_before);
    // A negative id is the trace that a wrapped number would leave, so this looks for the damage
    // itself, next to the general count above.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM documents_raw WHERE doc_id < 0"), 0);
}
} // namespace collections_sqlite_test
