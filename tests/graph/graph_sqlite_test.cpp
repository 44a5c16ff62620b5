// Graph writes and checks, adjacency bitmap and degree rebuilds, and the in-memory store loaders.
#include "base/errors.hpp"
#include "graph/graph_sqlite.hpp"
#include "graph/graph_sqlite_adjacency.hpp"
#include "graph/graph_sqlite_path.hpp"
#include "graph/graph_sqlite_traverse.hpp"
#include "store/facet_sqlite.hpp"
#include "store/roaring.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace graph_sqlite_test {
using facet_sqlite::Database;
using facet_sqlite::Statement;
using graph_sqlite::AdjacencyTable;

namespace {

using test_support::errorOf;
using test_support::scalar;
using test_support::schemaDb;
using test_support::text;

// The name is built from the id, so entities added in one workspace never share the natural key of
// workspace, type and name. With a fixed name the second call would replace the first entity
// instead of adding another. Id 3 gives "n3", and the expected rows further down rely on that.
void addEntity(const Database& db, std::uint32_t id, const std::string& ws = "default") {
    graph_sqlite::upsertEntityFull(db, id, ws, "node", "n" + std::to_string(id), 1.0F, "{}");
}

// Both endpoints must have been added first, because the schema has foreign keys on and a missing
// entity makes the write fail. The two empty optionals leave the relation without validity bounds.
void addRelation(const Database& db, std::uint32_t id, std::uint32_t source, std::uint32_t target,
                 const std::string& ws = "default") {
    graph_sqlite::upsertRelationFull(db, id, ws, "rel", source, target, std::nullopt, std::nullopt,
                                     1.0F, "{}");
}

// entity id -> relation ids of one bitmap table.
std::map<std::uint32_t, std::vector<std::uint32_t>> bitmapRows(const Database& db,
                                                               AdjacencyTable table) {
    // The query has no ORDER BY, so the map supplies the order and expected rows can be compared
    // directly. An entity without a row is absent from the map, while a row holding an empty
    // bitmap appears with an empty vector; several tests depend on that difference.
    std::map<std::uint32_t, std::vector<std::uint32_t>> rows;
    Statement stmt(db, "SELECT entity_id, relation_ids_blob FROM " +
                           std::string(graph_sqlite::adjacencyTableName(table)));
    while (stmt.step()) {
        // Decoding goes through the real bitmap format, so an unreadable blob fails here instead
        // of comparing as wrong ids. The array comes back ascending and without duplicates: ids
        // written as 5, 3, 5 are read as 3, 5.
        rows[static_cast<std::uint32_t>(stmt.columnInt64(0))] =
            roaring::Bitmap::deserializePortable(stmt.columnBlob(1)).toArray();
    }
    return rows;
}

// Equality is defaulted so that whole maps of degrees can be compared in one expectation. The
// total is read from its own column, not computed here, so a total that disagrees with its two
// parts shows up as a mismatch.
struct Degree {
    std::int64_t out = 0, in = 0, total = 0;
    bool operator==(const Degree&) const = default;
};

// As with the bitmaps, a missing row and a row of zeros are different results: the first leaves
// the entity out of the map, the second gives {0, 0, 0}.
std::map<std::uint32_t, Degree> degreeRows(const Database& db) {
    std::map<std::uint32_t, Degree> rows;
    Statement stmt(db, "SELECT entity_id, out_degree, in_degree, total_degree FROM "
                       "graph_entity_degree");
    while (stmt.step()) {
        rows[static_cast<std::uint32_t>(stmt.columnInt64(0))] =
            Degree{stmt.columnInt64(1), stmt.columnInt64(2), stmt.columnInt64(3)};
    }
    return rows;
}

using Rows = std::map<std::uint32_t, std::vector<std::uint32_t>>;

} // namespace

// ---------------------------------------------------------------------------------------------
// Entity and relation writes

TEST(GraphSqliteWrites, UpsertEntityFullReplacesByIdAndByNaturalKeyAndRevives) {
    const Database db = schemaDb();
    graph_sqlite::upsertEntityFull(db, 1, "default", "person", "Ada", 0.9F, "{}");
    // These values are markers. If the next write updated the old row in place, deprecated_at 5 or
    // created_at_unix 7 could survive and the checks below would see it.
    db.exec("UPDATE graph_entity SET deprecated_at = 5, created_at_unix = 7 WHERE entity_id = 1");
    // Same natural key under a new id: the old row goes, the new one is live with a fresh time.
    graph_sqlite::upsertEntityFull(db, 2, "default", "person", "Ada", 0.9F, "{\"a\":1}");
    // One row with id 2 shows that the natural key decided the conflict: the row under id 1 was
    // removed, not left beside the new one.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM graph_entity"), 1);
    EXPECT_EQ(scalar(db, "SELECT entity_id FROM graph_entity"), 2);
    EXPECT_EQ(scalar(db, "SELECT deprecated_at IS NULL FROM graph_entity"), 1);
    EXPECT_GT(scalar(db, "SELECT created_at_unix FROM graph_entity"), 7);
    // Confidences travel as 32-bit floats.
    EXPECT_EQ(text(db, "SELECT printf('%.16g', confidence) FROM graph_entity"),
              "0.8999999761581421");

    // The short form names only id, type and name, so this pins the defaults it fills in:
    // workspace "default", empty metadata and full confidence.
    graph_sqlite::upsertEntity(db, 3, "thing", "X");
    EXPECT_EQ(text(db, "SELECT workspace_id || '|' || metadata_json || '|' || confidence "
                       "FROM graph_entity WHERE entity_id = 3"),
              "default|{}|1.0");
}

TEST(GraphSqliteWrites, UpsertEntityNaturalKeepsIdHigherConfidenceAndMetadataRule) {
    // Each case writes the same natural key twice. The confidences are 0.4 and 0.7 in either
    // order, so keeping the higher one must end at 0.7 in all of them. The metadata columns show
    // that an empty object does not overwrite what is stored, while a non-empty one does.
    struct Case {
        float first_conf, second_conf;
        const char* first_meta;
        const char* second_meta;
        const char* expected_meta;
    };
    const Case cases[] = {
        {0.4F, 0.7F, "{}", "{\"m\":1}", "{\"m\":1}"},
        {0.7F, 0.4F, "{\"m\":1}", "{}", "{\"m\":1}"},
        {0.4F, 0.7F, "{\"m\":1}", "{\"m\":2}", "{\"m\":2}"},
    };
    for (const Case& c : cases) {
        // A fresh database per case makes the first call a true insert; with a shared one it would
        // meet the row left by the case before.
        const Database db = schemaDb();
        const auto first =
            graph_sqlite::upsertEntityNatural(db, "default", "t", "n", c.first_conf, c.first_meta);
        // Deprecating the row between the calls checks that the second write revives it, even in
        // the case where its confidence is lower and its metadata empty.
        db.exec("UPDATE graph_entity SET deprecated_at = 1");
        const auto second = graph_sqlite::upsertEntityNatural(db, "default", "t", "n",
                                                              c.second_conf, c.second_meta);
        // The id must survive the second write, since relations and links refer to the entity by
        // it.
        EXPECT_EQ(first, second);
        EXPECT_EQ(text(db, "SELECT metadata_json FROM graph_entity"), c.expected_meta);
        // 0.7F widened to a double is not 0.7; at 16 significant digits it prints as
        // 0.699999988079071.
        EXPECT_EQ(text(db, "SELECT printf('%.16g', confidence) FROM graph_entity"),
                  "0.699999988079071");
        EXPECT_EQ(scalar(db, "SELECT deprecated_at IS NULL FROM graph_entity"), 1);
    }
}

TEST(GraphSqliteWrites, RelationWritesAndDeletes) {
    const Database db = schemaDb();
    // The endpoints live in "other" although the relation later moves to "default", so the plain
    // upsert is also seen not to insist that endpoints share the relation's workspace.
    addEntity(db, 1, "other");
    addEntity(db, 2, "other");
    graph_sqlite::upsertRelationFull(db, 10, "other", "knows", 1, 2, 5, 9, 0.5F, "{\"k\":1}");
    // Both columns are set by hand so that the reset is visible; the full upsert above takes no
    // argument for either.
    db.exec("UPDATE graph_relation SET deprecated_at = 3, run_id = 4");
    // The plain upsert moves the relation to "default" and resets everything it does not name.
    graph_sqlite::upsertRelation(db, {10, 1, 2, "likes", std::nullopt, 20, 1.0F});
    // In SQL, joining NULL with || makes the whole string NULL, so the nullable columns are
    // replaced by words first. The start bound goes from 5 to null and the end bound from 9 to 20,
    // which shows that an omitted bound is cleared, not kept.
    EXPECT_EQ(text(db, "SELECT workspace_id || '|' || metadata_json || '|' || relation_type || "
                       "'|' || IFNULL(valid_from_unix, 'null') || '|' || valid_to_unix || '|' "
                       "|| IFNULL(deprecated_at, 'live') || '|' || IFNULL(run_id, 'none') "
                       "FROM graph_relation"),
              "default|{}|likes|null|20|live|none");

    // Deleting an unknown id is a quiet no-op: no error, and the existing relation stays.
    graph_sqlite::deleteRelation(db, 999);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM graph_relation"), 1);
    graph_sqlite::deleteRelation(db, 10);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM graph_relation"), 0);

    // Foreign keys are on: a relation to a missing entity is refused.
    EXPECT_EQ(errorOf([&] { addRelation(db, 11, 1, 99); }), Error::StepFailed);
}

// Ids are keys of the whole database: a full upsert under an id that another workspace's row
// holds is refused and that row, with the relations that lean on it, stays as it was.
TEST(GraphSqliteWrites, FullUpsertsRefuseIdsOfAnotherWorkspace) {
    // Joins the lines of an entity query and a relation query into one list, so a single
    // comparison covers both tables. Entities come first, which fixes the order of the expected
    // lines at the end of the test.
    const auto both = [](const Database& db, std::string_view entities,
                         std::string_view relations) {
        std::vector<std::string> out = test_support::lines(db, entities);
        for (std::string& line : test_support::lines(db, relations)) {
            out.push_back(std::move(line));
        }
        return out;
    };
    // Ordering by id makes the lists before and after comparable line by line. The creation time
    // is included so that a row rewritten with a new time counts as changed, even if its other
    // columns match.
    const auto snapshot = [&](const Database& db) {
        return both(db,
                    "SELECT entity_id, workspace_id, name, created_at_unix FROM graph_entity "
                    "ORDER BY 1",
                    "SELECT relation_id, workspace_id, relation_type, source_id FROM "
                    "graph_relation ORDER BY 1");
    };
    // The write is a callable because the three refusals go through different functions; the name
    // labels a failure with the case it came from.
    struct Case {
        const char* name;
        std::function<void(const Database&)> write;
    };
    const Case cases[] = {
        {"entity", [](const Database& db) { addEntity(db, 1, "w2"); }},
        {"entity in default",
         [](const Database& db) { graph_sqlite::upsertEntity(db, 2, "T", "x"); }},
        {"relation", [](const Database& db) { addRelation(db, 10, 1, 1, "w2"); }},
    };
    // In each case only the id clashes. Entity 1 in "w2" has a natural key that is free there, and
    // relation 10 points at entity 1, which exists, so a foreign key error cannot stand in for the
    // workspace refusal.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Database db = schemaDb();
        addEntity(db, 1, "w3");
        addEntity(db, 2, "w3");
        addRelation(db, 10, 1, 2, "w3");
        const auto before = snapshot(db);
        EXPECT_EQ(errorOf([&] { c.write(db); }), Error::WorkspaceMismatch);
        EXPECT_EQ(snapshot(db), before);
    }

    // Within its own workspace the upserts still replace, and a free id is taken.
    const Database db = schemaDb();
    addEntity(db, 1, "w3");
    addEntity(db, 2, "w3");
    addRelation(db, 10, 1, 2, "w3");
    // Relation 10 leans on entity 1 while that entity is renamed. The final rows still contain the
    // relation, so replacing an entity in its own workspace does not take its relations with it.
    graph_sqlite::upsertEntityFull(db, 1, "w3", "T", "renamed", 1.0F, "{}");
    graph_sqlite::upsertRelationFull(db, 10, "w3", "other", 2, 1, std::nullopt, std::nullopt, 1.0F,
                                     "{}");
    addEntity(db, 3, "w2");
    // The helper prints text values in quotes and integers bare, hence 'w3' beside a plain 1.
    EXPECT_EQ(
        both(db, "SELECT entity_id, workspace_id, name FROM graph_entity ORDER BY 1",
             "SELECT relation_id, relation_type FROM graph_relation"),
        (std::vector<std::string>{"1|'w3'|'renamed'", "2|'w3'|'n2'", "3|'w2'|'n3'", "10|'other'"}));
}

TEST(GraphSqliteWrites, AliasAndLinkConflictRules) {
    const Database db = schemaDb();
    addEntity(db, 1);
    graph_sqlite::insertEntityAlias(db, "ada", 1, 0.7F);
    // The repeated alias has a lower confidence and must not pull the stored value down: 0.7 then
    // 0.2 stays 0.700.
    graph_sqlite::insertEntityAlias(db, "ada", 1, 0.2F);
    EXPECT_EQ(text(db, "SELECT printf('%.3f', confidence) FROM graph_entity_alias"), "0.700");

    graph_sqlite::upsertEntityDocument(db, 1, 5, 6, std::string_view("author"), 0.5F);
    // Links follow another rule than aliases: the latest write wins in full. The missing role
    // clears "author", and 0.25 replaces the higher 0.5.
    graph_sqlite::upsertEntityDocument(db, 1, 5, 6, std::nullopt, 0.25F);
    EXPECT_EQ(text(db, "SELECT IFNULL(role, 'null') || '|' || confidence FROM "
                       "graph_entity_document"),
              "null|0.25");
    // The insert form does not resolve conflicts. Document 7 is new, so the first call succeeds,
    // and the identical second call hits the existing key and fails.
    graph_sqlite::insertEntityDocument(db, 1, 7, 6, "cited", 1.0F);
    EXPECT_EQ(errorOf([&] { graph_sqlite::insertEntityDocument(db, 1, 7, 6, "cited", 1.0F); }),
              Error::StepFailed);

    graph_sqlite::upsertEntityChunk(db, 1, "default", "c", 5, 2, std::string_view("r"), 0.5F, "{}");
    // The chunk upsert overwrites like the document upsert, metadata included, so role "r" ends as
    // null.
    graph_sqlite::upsertEntityChunk(db, 1, "default", "c", 5, 2, std::nullopt, 0.75F, "{\"x\":1}");
    EXPECT_EQ(text(db, "SELECT IFNULL(role, 'null') || '|' || confidence || '|' || "
                       "metadata_json FROM graph_entity_chunk"),
              "null|0.75|{\"x\":1}");
}

// The row writers a bundle load shares: a restored alias takes the saved confidence where a
// projection keeps the higher one, a property that changes type keeps no value of the old one,
// links take signed ids as they are, and a statement cache changes no row.
TEST(GraphSqliteWrites, SharedRowWritersGiveTheSameRowsWithAndWithoutACache) {
    using graph_sqlite::AliasConfidence;
    // The whole sequence runs once without and once with a cache against the same expected rows. A
    // cached statement that kept a bound value from its previous use, such as the currency or a
    // role, would differ only in the second pass.
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached" : "uncached");
        const Database db = schemaDb();
        // Declared after the database, so it is destroyed before it; statements must not outlive
        // the connection they were prepared on.
        collections_sqlite::StatementCache statements;
        collections_sqlite::StatementCache* cache = cached ? &statements : nullptr;
        addEntity(db, 1);
        addEntity(db, 2);
        addRelation(db, 10, 1, 2);

        // The confidences fall on purpose, since a rising pair would give the same result under
        // both policies. With 0.75 then 0.25, keep_higher stays at 0.75 and replace ends at 0.25.
        // Both are exact in binary, so they print without rounding digits.
        for (const double confidence : {0.75, 0.25}) {
            graph_sqlite::insertEntityAlias(db, "kept", 1, confidence, AliasConfidence::keep_higher,
                                            cache);
            graph_sqlite::insertEntityAlias(db, "restored", 1, confidence, AliasConfidence::replace,
                                            cache);
        }
        // The ordered subquery makes the terms reach group_concat as "kept" then "restored"; the
        // table alone promises no order.
        EXPECT_EQ(text(db, "SELECT group_concat(term || ':' || confidence, ' ') FROM "
                           "(SELECT * FROM graph_entity_alias ORDER BY term)"),
                  "kept:0.75 restored:0.25");

        graph_sqlite::upsertRelationProperty(db,
                                             {.relation_id = 10,
                                              .property_key = "amount",
                                              .value_type = "money_minor",
                                              .value_integer = 1250,
                                              .currency = std::string_view("EUR")},
                                             cache);
        // Same relation and key, new type. The fields left out here must be written as NULL, or
        // the integer 1250 and the currency of the money value would remain beside the number 2.5.
        graph_sqlite::upsertRelationProperty(db,
                                             {.relation_id = 10,
                                              .property_key = "amount",
                                              .value_type = "number",
                                              .value_number = 2.5},
                                             cache);
        EXPECT_EQ(text(db, "SELECT value_type || '|' || IFNULL(value_text, 'null') || '|' || "
                           "IFNULL(value_number, 'null') || '|' || IFNULL(value_integer, 'null') "
                           "|| '|' || IFNULL(ref_doc_id, 'null') || '|' || IFNULL(currency, "
                           "'null') FROM graph_relation_property"),
                  "number|null|2.5|null|null|null");

        // This form takes signed ids and stores -5 and -6 unchanged, unlike the form with separate
        // arguments, which takes unsigned ids and refuses those above the signed range.
        graph_sqlite::upsertEntityDocument(
            db, {.entity_id = 2, .doc_id = -5, .table_id = -6, .role = "r", .confidence = 0.5},
            cache);
        graph_sqlite::upsertEntityDocument(
            db, {.entity_id = 2, .doc_id = -5, .table_id = -6, .confidence = 0.125}, cache);
        EXPECT_EQ(text(db, "SELECT entity_id || '|' || doc_id || '|' || table_id || '|' || "
                           "IFNULL(role, 'null') || '|' || confidence FROM graph_entity_document"),
                  "2|-5|-6|null|0.125");

        // The chunk index is 2 to the power 32, the first value that does not fit 32 bits. Cut to
        // 32 bits it would be stored as 0.
        graph_sqlite::upsertEntityChunk(db,
                                        {.entity_id = 2,
                                         .workspace_id = "default",
                                         .collection_id = "c",
                                         .doc_id = -5,
                                         .chunk_index = 4294967296,
                                         .role = "r",
                                         .confidence = 0.5,
                                         .metadata_json = R"({"x":1})"},
                                        cache);
        EXPECT_EQ(text(db, "SELECT doc_id || '|' || chunk_index || '|' || role || '|' || "
                           "confidence || '|' || metadata_json FROM graph_entity_chunk"),
                  R"(-5|4294967296|r|0.5|{"x":1})");
    }
}

TEST(GraphSqliteWrites, ProjectRelationPropertiesStaysInsideTheWorkspace) {
    const Database db = schemaDb();
    db.exec("INSERT INTO workspaces(id, workspace_id) VALUES ('a', 'a'), ('b', 'b')");
    addEntity(db, 1, "a");
    addEntity(db, 2, "a");
    addEntity(db, 3, "b");
    addEntity(db, 4, "b");
    // The workspaces hold disjoint entities and one relation each, so a property of workspace a
    // can land properly on relation 10 and nowhere else.
    addRelation(db, 10, 1, 2, "a");
    addRelation(db, 20, 3, 4, "b");
    // The raw relations themselves play no part here.
    db.exec("PRAGMA foreign_keys = OFF");
    db.exec("INSERT INTO relation_properties_raw(workspace_id, relation_id, property_key, "
            "value_type, value_text) VALUES "
            "('a', 10, 'note', 'text', 'mine'),"
            // Relation 20 exists, but belongs to workspace b: must not receive a's property.
            "('a', 20, 'note', 'text', 'intruder'),"
            // Never projected into the graph.
            "('a', 30, 'note', 'text', 'orphan')");

    // Of the three raw rows of workspace a, one finds its relation in that workspace, so the count
    // is 1. The repeated call returns 1 again and the table still holds a single row, so
    // projecting twice adds no duplicate.
    EXPECT_EQ(graph_sqlite::projectRelationProperties(db, "a"), 1);
    EXPECT_EQ(graph_sqlite::projectRelationProperties(db, "a"), 1);
    EXPECT_EQ(text(db, "SELECT group_concat(relation_id || ':' || value_text) FROM "
                       "graph_relation_property"),
              "10:mine");
}

TEST(GraphSqliteWrites, WorkspaceMembershipChecks) {
    const Database db = schemaDb();
    addEntity(db, 1, "a");
    addEntity(db, 2, "a");
    addEntity(db, 3, "b");
    db.exec("UPDATE graph_entity SET deprecated_at = 1 WHERE entity_id = 2");

    EXPECT_TRUE(graph_sqlite::entityInWorkspace(db, 1, "a"));
    EXPECT_TRUE(graph_sqlite::entityInWorkspace(db, 2, "a")); // deprecated still counts
    // An entity of another workspace and an id that does not exist give the same answer, so a
    // caller cannot tell the two apart from the result.
    EXPECT_FALSE(graph_sqlite::entityInWorkspace(db, 3, "a"));
    EXPECT_FALSE(graph_sqlite::entityInWorkspace(db, 99, "a"));

    // Passing means not throwing. Entity 2 is deprecated, so a deprecated endpoint is accepted
    // here as well.
    graph_sqlite::assertRelationEndpointsInWorkspace(db, 1, 2, "a");
    // The foreign entity is tried first as target, then as source, because a check of one side
    // alone would pass one of the two calls.
    EXPECT_EQ(errorOf([&] { graph_sqlite::assertRelationEndpointsInWorkspace(db, 1, 3, "a"); }),
              Error::CrossWorkspaceRelation);
    EXPECT_EQ(errorOf([&] { graph_sqlite::assertRelationEndpointsInWorkspace(db, 3, 1, "a"); }),
              Error::CrossWorkspaceRelation);
}

TEST(GraphSqliteWrites, ConfidenceDecay) {
    const Database db = schemaDb();
    // The stored confidence of 0.8 is the starting value for every figure below; the last argument
    // of the decay call is the half-life in days.
    graph_sqlite::upsertEntityFull(db, 1, "default", "t", "a", 0.8F, "{}");
    addEntity(db, 2);
    addRelation(db, 10, 1, 2);
    // No successful run: the floor, whatever the stored confidence.
    EXPECT_FLOAT_EQ(graph_sqlite::confidenceDecay(db, 1, 90), 0.1F);
    // A run that did not succeed counts like no run at all: once the relation is tied to it, the
    // result is still the floor of 0.1.
    db.exec("INSERT INTO graph_execution_run(id, run_key, domain, outcome, created_at_unix) VALUES "
            "(1, 'failed', 'd', 'failure', unixepoch())");
    db.exec("UPDATE graph_relation SET run_id = 1");
    EXPECT_FLOAT_EQ(graph_sqlite::confidenceDecay(db, 1, 90), 0.1F);

    // Puts one successful run at the given distance from now and ties the relation to it. Run id 2
    // is reused each time, so an earlier time is replaced and cannot affect the next check.
    const auto set_run = [&](std::int64_t offset_seconds) {
        db.exec("INSERT OR REPLACE INTO graph_execution_run(id, run_key, domain, outcome, "
                "created_at_unix) VALUES (2, 'ok', 'd', 'success', " +
                std::to_string(graph_sqlite::unixTimestamp() + offset_seconds) + ")");
        db.exec("UPDATE graph_relation SET run_id = 2");
    };
    // An age of 90 days is exactly one half-life, so 0.8 becomes 0.4. The check allows a small
    // tolerance because the clock may move on between writing the run and reading it.
    set_run(-90 * 86400);
    EXPECT_NEAR(graph_sqlite::confidenceDecay(db, 1, 90), 0.4F, 1e-5);
    set_run(3600); // a run in the future does not raise the confidence
    EXPECT_FLOAT_EQ(graph_sqlite::confidenceDecay(db, 1, 90), 0.8F);

    // A zero half-life is the limit of the decay, never NaN.
    EXPECT_FLOAT_EQ(graph_sqlite::confidenceDecay(db, 1, 0), 0.8F);
    // At a half-life of zero the age decides: the future run above left 0.8 untouched, while any
    // positive age, here one day, drops the result to 0.
    set_run(-86400);
    EXPECT_FLOAT_EQ(graph_sqlite::confidenceDecay(db, 1, 0), 0.0F);
    EXPECT_FALSE(std::isnan(graph_sqlite::confidenceDecay(db, 1, 0)));

    // The run is found through a relation whose entity row is gone (foreign keys off).
    db.exec("PRAGMA foreign_keys = OFF");
    db.exec("DELETE FROM graph_entity WHERE entity_id = 1");
    // A missing entity is an error and does not fall back to the floor of 0.1, which is kept for
    // entities without a successful run.
    EXPECT_EQ(errorOf([&] { graph_sqlite::confidenceDecay(db, 1, 90); }), Error::MissingRow);
}

TEST(GraphSqliteWrites, ColumnU32RejectsIdsOutsideTheRange) {
    // No schema is needed, as the statements select bound or literal values.
    const Database db = Database::openInMemory();
    // The two values sit just outside the range on either side: -1 below zero, and 4294967296, one
    // more than the largest 32-bit id. A plain cast would turn them into 4294967295 and 0, which
    // are valid-looking ids.
    for (const std::int64_t value : {std::int64_t{-1}, std::int64_t{4294967296}}) {
        Statement stmt(db, "SELECT ?1");
        stmt.bindInt64(1, value);
        stmt.stepRow();
        EXPECT_EQ(errorOf([&] { graph_sqlite::columnU32(stmt, 0); }), Error::ValueOutOfRange);
    }
    // The largest 32-bit value must still pass, so the limit is inclusive. The second column is
    // NULL, which the text reader reports as a missing row instead of returning an empty string.
    Statement stmt(db, "SELECT 4294967295, NULL");
    stmt.stepRow();
    EXPECT_EQ(graph_sqlite::columnU32(stmt, 0), 4294967295U);
    EXPECT_EQ(errorOf([&] { graph_sqlite::dupeColumnText(stmt, 1); }), Error::MissingRow);
}

TEST(GraphSqliteWrites, DocumentLinksRefuseIdsAboveTheSignedRangeBeforeWriting) {
    const Database db = schemaDb();
    addEntity(db, 1);
    // 2 to the power 63 is the first value a signed 64-bit column cannot hold; a cast would store
    // it as a negative id.
    constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 63;
    // Each call puts the large id in one position and keeps the other arguments valid, so every
    // checked argument is tested by itself.
    const std::function<void()> writes[] = {
        [&] { graph_sqlite::upsertEntityDocument(db, 1, kTooLarge, 1, std::nullopt, 1.0F); },
        [&] { graph_sqlite::upsertEntityDocument(db, 1, 1, kTooLarge, std::nullopt, 1.0F); },
        [&] { graph_sqlite::insertEntityDocument(db, 1, kTooLarge, 1, "r", 1.0F); },
        [&] { graph_sqlite::insertEntityDocument(db, 1, 1, kTooLarge, "r", 1.0F); },
        [&] {
            graph_sqlite::upsertEntityChunk(db, 1, "default", "c", kTooLarge, 0, std::nullopt, 1.0F,
                                            "{}");
        },
    };
    for (const auto& write : writes) {
        EXPECT_EQ(errorOf(write), Error::ValueOutOfRange);
    }
    // The range check has to come before the insert: the calls not only report the error, they
    // leave no row behind.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM graph_entity_document"), 0);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM graph_entity_chunk"), 0);
}

// ---------------------------------------------------------------------------------------------
// Adjacency bitmaps and degrees

TEST(GraphAdjacency, RowWritesUseOnlyTheFixedTables) {
    const Database db = schemaDb();
    addEntity(db, 1);
    // Unsorted and with a duplicate, to show that the stored form is a set whatever order the
    // caller passes.
    const std::vector<std::uint32_t> ids{5, 3, 5};
    graph_sqlite::upsertAdjacency(db, AdjacencyTable::out, 1, ids);
    // An empty list still writes a row, one that holds an empty bitmap. Removing the row takes
    // deleteAdjacency, as shown below.
    graph_sqlite::upsertAdjacency(db, AdjacencyTable::in, 1, {});
    EXPECT_EQ(bitmapRows(db, AdjacencyTable::out), (Rows{{1, {3, 5}}}));
    EXPECT_EQ(bitmapRows(db, AdjacencyTable::in), (Rows{{1, {}}}));
    // The stored bytes are the stable form.
    EXPECT_EQ(text(db, "SELECT hex(relation_ids_blob) FROM graph_lj_out"),
              text(
                  db, "SELECT hex(X'" + [&] {
                      // Spells the expected bytes as upper-case hex, high half first, so byte 0x3A
                      // becomes "3A". The loop variable is unsigned because a negative char would
                      // give a negative index into the digits.
                      std::string hex;
                      for (unsigned char c :
                           roaring::Bitmap::fromSlice(ids).serializePortableStable()) {
                          static const char* digits = "0123456789ABCDEF";
                          hex += digits[c >> 4];
                          hex += digits[c & 15];
                      }
                      return hex;
                  }() + "')"));

    graph_sqlite::deleteAdjacency(db, AdjacencyTable::in, 1);
    graph_sqlite::deleteAdjacency(db, AdjacencyTable::in, 42); // no row: fine
    EXPECT_TRUE(bitmapRows(db, AdjacencyTable::in).empty());
    EXPECT_EQ(graph_sqlite::adjacencyTableName(AdjacencyTable::out), "graph_lj_out");
    EXPECT_EQ(graph_sqlite::adjacencyTableName(AdjacencyTable::in), "graph_lj_in");
}

TEST(GraphAdjacency, IncrementalRebuildOfListedEntities) {
    const Database db = schemaDb();
    for (std::uint32_t id = 1; id <= 6; ++id) {
        addEntity(db, id);
    }
    // Entity 7 exists only as an endpoint in another workspace, and 5 and 6 are left out of the
    // list, so each way of being outside the rebuild has its own entity.
    addEntity(db, 7, "other");
    addRelation(db, 7, 1, 2);           // A -> B
    addRelation(db, 8, 2, 2);           // self-loop on B
    addRelation(db, 9, 3, 1);           // deprecated below
    addRelation(db, 12, 1, 7, "other"); // other workspace: no bits, but counted in degrees
    addRelation(db, 13, 4, 5);          // 4 deprecated entity, 5 unlisted
    db.exec("UPDATE graph_relation SET deprecated_at = 1 WHERE relation_id = 9");
    db.exec("UPDATE graph_entity SET deprecated_at = 1 WHERE entity_id = 4");
    // Stale rows of a listed entity go; rows of unlisted entities stay as they were.
    graph_sqlite::upsertAdjacency(db, AdjacencyTable::in, 1, std::vector<std::uint32_t>{99});
    // Relation 98 does not exist; the made-up id marks a row the rebuild must leave alone, since
    // entity 6 is not listed.
    graph_sqlite::upsertAdjacency(db, AdjacencyTable::in, 6, std::vector<std::uint32_t>{98});

    const std::vector<std::uint32_t> listed{1, 2, 3, 4};
    graph_sqlite::rebuildAdjacencyForWorkspace(db, "default", listed);

    // Entity 1 has bit 7 but not 12, which belongs to the other workspace. Entity 4 is deprecated
    // yet keeps its live relation 13, so the bitmaps follow the state of the relation, not of the
    // entity.
    EXPECT_EQ(bitmapRows(db, AdjacencyTable::out), (Rows{{1, {7}}, {2, {8}}, {4, {13}}}));
    // Entity 1 has no row at all: stale id 99 is gone, and its one real incoming relation, 9, is
    // deprecated. Entity 5 is the target of 13 but is unlisted, so no row is made for it.
    EXPECT_EQ(bitmapRows(db, AdjacencyTable::in), (Rows{{2, {7, 8}}, {6, {98}}}));
    // Entity 4 gets bitmap bits but no degree row, because degrees are kept for live entities.
    // Entity 3 is live without live relations and gets a row of zeros instead of none.
    EXPECT_EQ(degreeRows(db), (std::map<std::uint32_t, Degree>{
                                  {1, {2, 0, 2}}, // 7 and the other workspace's 12
                                  {2, {1, 2, 3}}, // the self-loop counts on both sides
                                  {3, {0, 0, 0}}, // only a deprecated relation
                              }));
    // Called outside a transaction, the rebuild has to finish the one it opens.
    EXPECT_TRUE(db.inAutocommit());

    // An empty list touches nothing.
    db.exec("DELETE FROM graph_lj_out");
    graph_sqlite::rebuildAdjacencyForWorkspace(db, "default", {});
    EXPECT_TRUE(bitmapRows(db, AdjacencyTable::out).empty());
}

TEST(GraphAdjacency, IncrementalRebuildAcrossChunksCountsEachRelationOnce) {
    const Database db = schemaDb();
    std::vector<std::uint32_t> listed;
    {
        // One transaction for the whole setup avoids a commit for each of the 503 writes. The
        // inner block ends it before the rebuild starts its own.
        facet_sqlite::Transaction tx(db);
        for (std::uint32_t id = 1; id <= 501; ++id) {
            addEntity(db, id);
            listed.push_back(id);
        }
        // Entity 501 lies one past the first chunk of 500. Both relations cross that border, one
        // in each direction, so each belongs to two chunks and must still end up once per side.
        addRelation(db, 1, 1, 501);   // first chunk -> second chunk
        addRelation(db, 2, 501, 500); // second chunk -> first chunk
        tx.commit();
    }
    graph_sqlite::rebuildAdjacencyForWorkspace(db, "default", listed);
    EXPECT_EQ(bitmapRows(db, AdjacencyTable::out), (Rows{{1, {1}}, {501, {2}}}));
    EXPECT_EQ(bitmapRows(db, AdjacencyTable::in), (Rows{{500, {2}}, {501, {1}}}));
    // Each listed entity gets a degree row, including the 498 that no relation touches.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM graph_entity_degree"), 501);
}

TEST(GraphAdjacency, IncrementalRebuildJoinsTheCallersTransaction) {
    const Database db = schemaDb();
    addEntity(db, 1);
    addEntity(db, 2);
    addRelation(db, 7, 1, 2);
    // With a transaction already open, the rebuild must neither start a second one, which SQLite
    // refuses inside another, nor commit the caller's.
    db.exec("BEGIN");
    const std::vector<std::uint32_t> listed{1, 2};
    graph_sqlite::rebuildAdjacencyForWorkspace(db, "default", listed);
    EXPECT_FALSE(db.inAutocommit());
    // The rollback removes the bitmaps and degrees, which shows that nothing was committed on the
    // way.
    db.exec("ROLLBACK");
    EXPECT_TRUE(bitmapRows(db, AdjacencyTable::out).empty());
    EXPECT_TRUE(degreeRows(db).empty());
}

TEST(GraphAdjacency, WholeDatabaseRebuild) {
    const Database db = schemaDb();
    for (std::uint32_t id = 1; id <= 4; ++id) {
        addEntity(db, id);
    }
    addEntity(db, 5, "other");
    addEntity(db, 6, "other");
    addRelation(db, 3, 1, 2);
    addRelation(db, 4, 2, 1); // deprecated: in the bitmaps, not in the degrees
    addRelation(db, 5, 1, 3);
    addRelation(db, 9, 5, 6, "other");
    db.exec("UPDATE graph_relation SET deprecated_at = 1 WHERE relation_id = 4");
    db.exec("UPDATE graph_entity SET deprecated_at = 1 WHERE entity_id = 3");
    // Entity 4 has stale rows but no relations any more.
    graph_sqlite::upsertAdjacency(db, AdjacencyTable::out, 4, std::vector<std::uint32_t>{77});
    graph_sqlite::upsertAdjacency(db, AdjacencyTable::in, 4, std::vector<std::uint32_t>{78});
    // The row claims 9 in, 9 out and 18 in total for an entity without relations; the rebuild has
    // to bring it to zeros.
    db.exec("INSERT INTO graph_entity_degree VALUES (4, 'x', 'y', 1, 9, 9, 18)");

    graph_sqlite::rebuildAdjacency(db);

    // Deprecated relation 4 is present here, while the rebuild of listed entities leaves
    // deprecated relations out. The stale rows of entity 4 are gone, and relations of both
    // workspaces appear, since this rebuild takes no workspace.
    EXPECT_EQ(bitmapRows(db, AdjacencyTable::out), (Rows{{1, {3, 5}}, {2, {4}}, {5, {9}}}));
    EXPECT_EQ(bitmapRows(db, AdjacencyTable::in), (Rows{{1, {4}}, {2, {3}}, {3, {5}}, {6, {9}}}));
    // Entity 3 is deprecated and has no row, but relation 5 towards it still counts for entity 1,
    // which therefore has 2 outgoing. Entity 2 shows 0 outgoing because its one outgoing relation,
    // 4, is deprecated.
    EXPECT_EQ(degreeRows(db), (std::map<std::uint32_t, Degree>{
                                  {1, {2, 0, 2}},
                                  {2, {0, 1, 1}},
                                  {4, {0, 0, 0}},
                                  {5, {1, 0, 1}},
                                  {6, {0, 1, 1}},
                              }));
    EXPECT_TRUE(db.inAutocommit());
}

TEST(GraphAdjacency, FailedWholeDatabaseRebuildRollsBack) {
    const Database db = schemaDb();
    addEntity(db, 1);
    addEntity(db, 2);
    addRelation(db, 3, 1, 2);
    // The first rebuild succeeds and gives the state that the failed one has to restore.
    graph_sqlite::rebuildAdjacency(db);
    const Rows before = bitmapRows(db, AdjacencyTable::out);

    // An id beyond 32 bits stops the rebuild after the tables were emptied.
    db.exec(
        "INSERT INTO graph_entity(entity_id, entity_type, name) VALUES (5000000000, 't', 'big')");
    db.exec("INSERT INTO graph_relation(relation_id, relation_type, source_id, target_id) VALUES "
            "(4, 'r', 5000000000, 1)");
    // 5000000000 exceeds the 32-bit limit of 4294967295. SQLite stores it without complaint, so
    // the error comes up when the rebuild reads the id back.
    EXPECT_EQ(errorOf([&] { graph_sqlite::rebuildAdjacency(db); }), Error::ValueOutOfRange);
    EXPECT_TRUE(db.inAutocommit());
    // Old bitmaps and exactly two degree rows show that the emptying of the tables was undone
    // together with the partial refill; the big entity has left no trace.
    EXPECT_EQ(bitmapRows(db, AdjacencyTable::out), before);
    EXPECT_EQ(degreeRows(db).size(), 2U);
}

TEST(GraphAdjacency, HotStatementsUseTheRelationIndexes) {
    namespace sql = graph_sqlite::sql;
    const Database db = schemaDb();
    // The ids become part of the statement text, so a short sample list is enough to get a plan
    // for it.
    const std::string incremental = sql::relationsTouchingSql("1,2");
    const std::string degree(sql::kDegreeInsertOneSql);
    // Each entry gives a statement, the table name or alias to look for in its query plan, and the
    // index access expected there. Statements that read both directions are listed twice, once per
    // endpoint index, because an index on the source cannot serve a search by target.
    const test_support::IndexedPlan plans[] = {
        // deprecated_at IS NULL is answered inside the endpoint indexes that carry it.
        {incremental, "graph_relation",
         "graph_relation_source_live_idx (source_id=? AND deprecated_at=?", true},
        {incremental, "graph_relation",
         "graph_relation_target_live_idx (target_id=? AND deprecated_at=?", true},
        {degree, "r", "COVERING INDEX graph_relation_source_live_idx"},
        {degree, "r", "COVERING INDEX graph_relation_target_live_idx"},
        // The walks and the shortest path: every step reads one entity's live relations in id
        // order from the endpoint index, so no step sorts.
        {std::string(sql::kOutboundNeighboursSql), "r",
         "graph_relation_source_live_idx (source_id=? AND deprecated_at=?"},
        {std::string(sql::kOutboundNeighboursSql), "n", "INTEGER PRIMARY KEY"},
        {std::string(sql::kInboundNeighboursSql), "r",
         "graph_relation_target_live_idx (target_id=? AND deprecated_at=?"},
        {std::string(sql::kInboundNeighboursSql), "n", "INTEGER PRIMARY KEY"},
        // A walk's start by name: the name index, the workspace checked on its few rows.
        {std::string(sql::kEntityByNameSql), "graph_entity", "graph_entity_name_idx (name=?)"},
        {std::string(sql::kEntityIdByNameSql), "graph_entity", "graph_entity_name_idx (name=?)"},
        {std::string(sql::kEntityByIdInWorkspaceSql), "graph_entity", "INTEGER PRIMARY KEY"},
        {std::string(sql::kRowEntitySql), "graph_entity", "INTEGER PRIMARY KEY"},
        {std::string(sql::kRowRelationTypeSql), "graph_relation", "INTEGER PRIMARY KEY"},
        {std::string(sql::kPathEntitySql), "graph_entity", "INTEGER PRIMARY KEY"},
        {std::string(sql::kPathRelationSql), "graph_relation", "INTEGER PRIMARY KEY"},
    };
    test_support::expectIndexedPlans(db, plans);
}

TEST(GraphAdjacency, DegreeStatementsReadOnlyTheLiveIndexes) {
    const Database db = schemaDb();
    for (std::uint32_t id = 1; id <= 3; ++id) {
        addEntity(db, id);
    }
    addRelation(db, 1, 1, 2);
    addRelation(db, 2, 2, 3);
    addRelation(db, 3, 1, 3);
    db.exec("UPDATE graph_relation SET deprecated_at = 1 WHERE relation_id = 3");
    // Entity 2 is left out of the list, so its degrees at the end come from the whole rebuild,
    // while 1 and 3 go through both.
    const std::vector<std::uint32_t> listed = {1, 3};
    // The statements are captured while the rebuilds run, so the plans checked are those of the
    // SQL in actual use and not of a constant that could drift from it. The set keeps one copy of
    // a text that runs several times.
    const std::set<std::string> texts = test_support::statementsRunBy(db, [&] {
        graph_sqlite::rebuildAdjacency(db);
        graph_sqlite::rebuildAdjacencyForWorkspace(db, "default", listed);
    });

    std::size_t degree_statements = 0;
    for (const std::string& sql : texts) {
        if (sql.find("INSERT INTO graph_entity_degree") == std::string::npos) {
            continue;
        }
        ++degree_statements;
        std::string details;
        std::size_t relation_reads = 0;
        for (const std::string& line : test_support::queryPlan(db, sql)) {
            details += line + "\n";
            // A plan line may name the table or just its alias r, so both spellings are looked
            // for.
            if (line.find("graph_relation") != std::string::npos ||
                line.find(" r ") != std::string::npos) {
                ++relation_reads;
                // Counting live relations must not touch a table row.
                EXPECT_NE(line.find("USING COVERING INDEX graph_relation_"), std::string::npos)
                    << line;
                EXPECT_NE(line.find("_live_idx"), std::string::npos) << line;
            }
        }
        // Outgoing and incoming relations are counted through separate indexes, so a degree
        // statement must show at least two reads, with both index names among its plan lines.
        EXPECT_GE(relation_reads, 2U) << sql << "\n" << details;
        EXPECT_NE(details.find("graph_relation_source_live_idx"), std::string::npos) << details;
        EXPECT_NE(details.find("graph_relation_target_live_idx"), std::string::npos) << details;
    }
    // Without this the test would pass without checking anything if no captured text matched the
    // search above.
    EXPECT_GE(degree_statements, 1U);
    // The deprecated relation 1 -> 3 counts nowhere.
    EXPECT_EQ(degreeRows(db),
              (std::map<std::uint32_t, Degree>{{1, {1, 0, 1}}, {2, {1, 1, 2}}, {3, {0, 1, 1}}}));
}

// ---------------------------------------------------------------------------------------------
// Loading the in-memory store

TEST(GraphStoreLoad, LoadsRelationsAndBitmapsAsOfTheLastRebuild) {
    const Database db = schemaDb();
    for (std::uint32_t id = 1; id <= 3; ++id) {
        addEntity(db, id);
    }
    // Type, end bound and confidence differ from the helper's defaults, so a field the loader
    // dropped or swapped would be noticed.
    graph_sqlite::upsertRelationFull(db, 1, "default", "works_for", 1, 2, std::nullopt, 50, 0.5F,
                                     "{}");
    addRelation(db, 2, 3, 1);
    graph_sqlite::rebuildAdjacency(db);
    graph_sqlite::deleteRelation(db, 2); // its id stays in the bitmaps until the next rebuild

    const graph_sqlite::InMemoryRuntime runtime = graph_sqlite::loadRuntime(db);
    // Relation records come from the relation table, so the deleted relation 2 is missing here
    // even though the bitmaps still name it.
    ASSERT_EQ(runtime.store.relations().size(), 1U);
    // Asserted before use, because the lines below dereference the pointer and a missing record
    // should end the test, not crash it.
    const graph_store::RelationRecord* rel = runtime.store.findRelationConst(1);
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(rel->relation_type, "works_for");
    EXPECT_EQ(rel->valid_to_unix, std::optional<std::int64_t>(50));
    EXPECT_FALSE(rel->valid_from_unix.has_value());
    EXPECT_FLOAT_EQ(rel->confidence, 0.5F);
    ASSERT_NE(runtime.store.findIncoming(1), nullptr);
    // The store takes the bitmaps as they are saved: entity 1 still lists relation 2, which no
    // longer has a record. Code that walks these ids must cope with one it cannot resolve.
    EXPECT_EQ(runtime.store.findIncoming(1)->relation_ids, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(runtime.store.findIncoming(1)->capacity, 1U);

    const std::vector<std::uint32_t> start{1};
    // Two hops from entity 1 give the start itself and entity 2. Entity 3 was connected through
    // relation 2 alone, so with that record gone it must not appear.
    EXPECT_EQ(runtime.kHops(start, 2, {}).toArray(), (std::vector<std::uint32_t>{1, 2}));
}

TEST(GraphStoreLoad, RejectsBadBitmapRows) {
    struct Case {
        const char* blob_sql;
        Error expected;
    };
    // The two failures are kept apart: a blob of length zero is reported as a missing row, while
    // bytes that are present but do not form a bitmap are a decoding error.
    const Case cases[] = {{"X''", Error::MissingRow}, {"X'0102030405'", Error::DeserializeFailed}};
    for (const Case& c : cases) {
        const Database db = schemaDb();
        addEntity(db, 1);
        // The row is written with plain SQL because upsertAdjacency encodes the ids itself and
        // could not produce such a blob.
        db.exec(std::string("INSERT INTO graph_lj_in(entity_id, relation_ids_blob) VALUES (1, ") +
                c.blob_sql + ")");
        EXPECT_EQ(errorOf([&] { graph_sqlite::loadStore(db); }), c.expected) << c.blob_sql;
    }
}
} // namespace graph_sqlite_test
