// The graph re-projection from raw records and the full reindex of a collection: counts, the rows
// they write, what a failure leaves behind, transactions joined or owned, and a property check
// against set-based references on random raw graphs.
#include "base/errors.hpp"
#include "bundles/import_pipeline.hpp"
#include "bundles/reindex_http.hpp"
#include "graph/graph_sqlite.hpp"
#include "graph/graph_sqlite_adjacency.hpp"
#include "ontology/owl2_import.hpp"
#include "quality/graph_diagnostics.hpp"
#include "search/facet_sqlite_facets.hpp"
#include "search/search_sqlite.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "store/roaring.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace import_pipeline_test {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;
using test_support::errorOf;
using test_support::lines;
using test_support::scalar;
using test_support::schemaDb;
using test_support::text;

// Workspace w2: three entities, an alias, two relations (the first with a readable and an
// unreadable bound), a property and an orphan property, document links of entity 1 to doc 5 in
// two collections, two chunk links, documents 5 and 9 of collection docs with document-level
// assignments topic.kind = x (doc 9 twice, under two ontologies) and one chunk-level one. Workspace
// w3: two entities and a relation. Rule rows in both.
constexpr std::string_view kRawSql = R"sql(
PRAGMA foreign_keys = OFF;
INSERT INTO entities_raw(workspace_id, ontology_id, entity_id, entity_type, name, confidence,
    metadata_json) VALUES
  ('w2', 'o', 1, 'Company', 'Acme', 1.0, '{}'),
  ('w2', 'o', 2, 'Company', 'Beta', 0.1, '{"k":1}'),
  ('w2', 'o', 3, 'Company', 'Gamma', 1.0, '{}'),
  ('w3', 'o', 10, 'Company', 'Other', 1.0, '{}'),
  ('w3', 'o', 11, 'Company', 'Other2', 1.0, '{}');
INSERT INTO entity_aliases_raw(workspace_id, entity_id, term, confidence)
  VALUES ('w2', 1, 'ACME', 0.5);
INSERT INTO relations_raw(workspace_id, ontology_id, relation_id, edge_type, source_entity_id,
    target_entity_id, valid_from, valid_to, confidence, metadata_json) VALUES
  ('w2', 'o', 1, 'owns', 1, 2, '2020-01-02', 'not a date', 0.75, '{}'),
  ('w2', 'o', 2, 'supplies', 2, 3, NULL, NULL, 1.0, '{"m":2}'),
  ('w3', 'o', 10, 'owns', 10, 11, NULL, NULL, 1.0, '{}');
INSERT INTO relation_properties_raw(workspace_id, relation_id, property_key, value_type,
    value_number) VALUES ('w2', 1, 'share', 'number', 0.5), ('w2', 99, 'orphan', 'number', 1);
INSERT INTO entity_documents_raw(workspace_id, entity_id, collection_id, doc_id, role, confidence)
  VALUES ('w2', 1, 'docs', 5, 'mention', 0.9), ('w2', 1, 'other', 5, 'subject', 0.95),
         ('w2', 2, 'docs', 9, NULL, 0.5);
INSERT INTO entity_chunks_raw(workspace_id, entity_id, collection_id, doc_id, chunk_index, role,
    confidence) VALUES ('w2', 1, 'docs', 5, 0, NULL, 0.8), ('w2', 3, 'docs', 9, 0, 'r', 0.8);
INSERT INTO documents_raw(workspace_id, collection_id, doc_id, content, language) VALUES
  ('w2', 'docs', 5, 'Acme buys Beta', 'english'), ('w2', 'docs', 9, 'Beta supplies Gamma', NULL);
INSERT INTO facet_assignments_raw(workspace_id, collection_id, target_kind, doc_id, chunk_index,
    ontology_id, namespace, dimension, value) VALUES
  ('w2', 'docs', 'doc', 5, -1, 'o', 'topic', 'kind', 'x'),
  ('w2', 'docs', 'doc', 9, -1, 'o', 'topic', 'kind', 'x'),
  ('w2', 'docs', 'doc', 9, -1, 'o2', 'topic', 'kind', 'x'),
  ('w2', 'docs', 'chunk', 5, 0, 'o', 'topic', 'kind', 'y');
INSERT INTO graph_rule_evaluations(workspace_id, ontology_id, rule_id, subject_entity_id, state,
    observed_count, expected_min) VALUES ('w2', 'o', 'r', 1, 'valid', 1, 1),
                                         ('w3', 'o', 'r', 10, 'valid', 1, 1);
PRAGMA foreign_keys = ON;
)sql";

// Table 7 "docs" with the search sync switched on.
void addTable(const Database& db, bool bm25 = true, std::string_view name = "docs",
              std::uint64_t table_id = 7) {
    // The width 8 given at registration has to agree with the 8 that posting() hands to
    // uniteShiftedChunk. A table registered with another value would be read back with the wrong
    // document ids, although its postings were right.
    facet_sqlite::upsertFacetTable(db, table_id, "public", name, 8);
    if (bm25) {
        // Without this trigger the search pass still walks and counts the raw documents, but no
        // row reaches search_documents. TableWithoutSearchTriggerOrRows passes `bm25 = false` to
        // show exactly that difference.
        search_sqlite::bm25CreateSyncTrigger(db, {table_id, "doc_id", "content", "english"});
    }
}

// Fills the raw tables and the rule evaluations only. The graph tables stay empty until a test
// calls reindexGraph, so a count of graph rows right after this call is zero.
Database seeded() {
    Database db = schemaDb();
    // The script switches foreign key checks off around its inserts, because it creates no
    // workspace or ontology rows and one property names relation 99, which has no raw record.
    // Checks are on again when the database is handed to the test.
    db.exec(kRawSql);
    return db;
}

// Every graph row of every workspace; `stamps` keeps the creation times.
std::vector<std::string> graphRows(const Database& db, bool stamps = true) {
    // A repeated projection may write its rows with new creation times, so tests that compare two
    // successful runs pass false. Tests of a rollback keep the stamps, because a row deleted and
    // written again would then show up as a difference.
    const std::string created = stamps ? ", created_at_unix" : "";
    // Each query starts with a one-letter literal, so equal cells of two tables can't be mistaken
    // for each other and a caller can drop one table's rows by prefix. Each ORDER BY makes two
    // snapshots comparable element by element, and printf keeps small differences between
    // confidences visible.
    const std::string queries[] = {
        "SELECT 'e', entity_id, workspace_id, entity_type, name, printf('%.17g', confidence), "
        "deprecated_at, metadata_json" +
            created + " FROM graph_entity ORDER BY entity_id",
        "SELECT 'a', term, entity_id, printf('%.17g', confidence) FROM graph_entity_alias ORDER "
        "BY term, entity_id",
        "SELECT 'r', relation_id, workspace_id, relation_type, source_id, target_id, "
        "valid_from_unix, valid_to_unix, printf('%.17g', confidence), deprecated_at, "
        "metadata_json" +
            created + " FROM graph_relation ORDER BY relation_id",
        "SELECT 'p', * FROM graph_relation_property ORDER BY relation_id, property_key",
        "SELECT 'd', entity_id, doc_id, table_id, role, printf('%.17g', confidence) FROM "
        "graph_entity_document ORDER BY entity_id, doc_id, table_id",
        "SELECT 'c', entity_id, workspace_id, collection_id, doc_id, chunk_index, role, "
        "printf('%.17g', confidence), metadata_json FROM graph_entity_chunk ORDER BY 2, 3, 4, 5, 6",
        "SELECT 'o', entity_id, hex(relation_ids_blob) FROM graph_lj_out ORDER BY entity_id",
        "SELECT 'i', entity_id, hex(relation_ids_blob) FROM graph_lj_in ORDER BY entity_id",
        "SELECT 'g', * FROM graph_entity_degree ORDER BY entity_id",
        "SELECT 'v', workspace_id, subject_entity_id FROM graph_rule_evaluations ORDER BY 2, 3",
    };
    std::vector<std::string> out;
    for (const std::string& sql : queries) {
        // A table dropped to imitate an older database has no rows to show.
        if (errorOf([&] { Statement probe(db, sql); }) == Error::PrepareFailed) {
            // The case that drops graph_entity_chunk relies on this: the snapshots before and
            // after the failed call both leave the table out, so the remaining rows can still be
            // compared.
            continue;
        }
        for (std::string& line : lines(db, sql)) {
            out.push_back(std::move(line));
        }
    }
    return out;
}

// Returns the documents of one facet value in ascending order, read from the merged postings
// alone. Deltas that are still queued in facet_deltas don't appear here, so a test must run a
// reindex or a merge before it asks.
std::vector<std::uint32_t> posting(const Database& db, std::uint64_t table, std::string_view facet,
                                   std::string_view value) {
    const std::uint32_t facet_id = facet_sqlite::loadFacetId(db, table, facet);
    std::vector<std::uint32_t> docs;
    Statement stmt(db, "SELECT chunk_id, posting_blob FROM facet_postings WHERE table_id = ?1 AND "
                       "facet_id = ?2 AND facet_value = ?3 ORDER BY chunk_id");
    stmt.bindUint64(1, table).bindInt64(2, facet_id).bindText(3, value);
    while (stmt.step()) {
        // A fresh bitmap per chunk keeps documents of an earlier chunk from being appended twice.
        // Since chunks arrive by ascending chunk_id and toArray() is sorted, `docs` ends up sorted
        // as a whole and can be compared with a literal such as {5, 9}.
        roaring::Bitmap united;
        facet_sqlite::uniteShiftedChunk(united,
                                        roaring::Bitmap::deserializePortable(stmt.columnBlob(1)),
                                        static_cast<std::uint32_t>(stmt.columnInt64(0)), 8);
        for (const std::uint32_t doc : united.toArray()) {
            docs.push_back(doc);
        }
    }
    return docs;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Graph re-projection

TEST(GraphReprojection, ProjectsRawRecordsUnderTheirIds) {
    const Database db = seeded();
    // No addTable call comes before this one: the graph pass takes 7 as the id to write on
    // document links. The registration checks are exercised through reindexAll instead.
    const reindex_http::ReindexGraphResult result = reindex_http::reindexGraph(db, "w2", 7);
    // 3 entities, 1 alias, 2 relations, 1 property, 2 document links, 2 chunk links.
    EXPECT_EQ(result.projected_count, 11U);
    EXPECT_EQ(result.document_table_id, std::optional<std::uint64_t>(7));
    EXPECT_TRUE(result.adjacency_rebuilt);
    EXPECT_EQ(lines(db, "SELECT entity_id, workspace_id, name, printf('%.17g', confidence), "
                        "metadata_json FROM graph_entity ORDER BY entity_id"),
              (std::vector<std::string>{"1|'w2'|'Acme'|'1'|'{}'",
                                        // 0.1 is stored at 32-bit float precision.
                                        "2|'w2'|'Beta'|'0.1000000014901161'|'{\"k\":1}'",
                                        "3|'w2'|'Gamma'|'1'|'{}'"}));
    // 0.5 has an exact 32-bit float form, so the short %g format is enough here, unlike for Beta's
    // 0.1 above.
    EXPECT_EQ(lines(db, "SELECT term, entity_id, printf('%g', confidence) FROM graph_entity_alias"),
              std::vector<std::string>{"'ACME'|1|'0.5'"});
    // A date text becomes its Unix seconds; an unreadable one an absent bound.
    EXPECT_EQ(lines(db,
                    "SELECT relation_id, relation_type, source_id, target_id, "
                    "valid_from_unix, valid_to_unix, printf('%g', confidence), metadata_json FROM "
                    "graph_relation ORDER BY relation_id"),
              (std::vector<std::string>{"1|'owns'|1|2|1577923200|NULL|'0.75'|'{}'",
                                        "2|'supplies'|2|3|NULL|NULL|'1'|'{\"m\":2}'"}));
    // The orphan property has no graph relation: neither written nor counted.
    EXPECT_EQ(lines(db, "SELECT relation_id, property_key FROM graph_relation_property"),
              std::vector<std::string>{"1|'share'"});
    // One link per (entity, document) over both collections: the higher confidence and its role.
    EXPECT_EQ(
        lines(db, "SELECT entity_id, doc_id, table_id, role, printf('%.17g', confidence) "
                  "FROM graph_entity_document ORDER BY entity_id"),
        (std::vector<std::string>{"1|5|7|'subject'|'0.949999988079071'", "2|9|7|NULL|'0.5'"}));
    // Chunk links carry their collection id and no table id. That is why they are still projected,
    // and counted, when the call gets no document table.
    EXPECT_EQ(lines(db, "SELECT entity_id, collection_id, doc_id, chunk_index, role, "
                        "metadata_json FROM graph_entity_chunk ORDER BY entity_id"),
              (std::vector<std::string>{"1|'docs'|5|0|NULL|'{}'", "3|'docs'|9|0|'r'|'{}'"}));
    // The relations are 1 to 2 and 2 to 3. Entity 2 is the target of the first and the source of
    // the second, which gives it one out, one in and two in total, while the ends of the chain
    // have one each.
    EXPECT_EQ(lines(db, "SELECT entity_id, out_degree, in_degree, total_degree FROM "
                        "graph_entity_degree ORDER BY entity_id"),
              (std::vector<std::string>{"1|1|0|1", "2|1|1|2", "3|0|1|1"}));
    // Rule evaluations of the workspace are dropped, not rebuilt; w3's stay.
    EXPECT_EQ(lines(db, "SELECT workspace_id FROM graph_rule_evaluations"),
              std::vector<std::string>{"'w3'"});

    // Again, now without a table: the same graph, and no document link of any table remains.
    db.exec("INSERT INTO graph_entity_document(entity_id, doc_id, table_id) VALUES (2, 5, 8)");
    // Taken without creation times, since the next call writes the workspace's rows anew. The
    // snapshot still holds the links of table 7 and the stray one of table 8.
    std::vector<std::string> before = graphRows(db, false);
    // Text cells are printed in quotes, so the tag of a document link reads 'd' with its quotes.
    // Removing these rows turns the snapshot into the expected result of a call without a table.
    std::erase_if(before, [](const std::string& row) { return row.starts_with("'d'"); });
    // The 11 rows of the first run less the 2 document links, which need a table id to be written.
    EXPECT_EQ(reindex_http::reindexGraph(db, "w2", std::nullopt).projected_count, 9U);
    EXPECT_EQ(graphRows(db, false), before);
    // A third run on an already projected graph shows that the result doesn't depend on what was
    // there before: nothing is added twice and nothing is lost.
    EXPECT_EQ(reindex_http::reindexGraph(db, "w2", std::nullopt).projected_count, 9U);
    EXPECT_EQ(graphRows(db, false), before);
}

// An empty raw side is a valid input and not an error. The call has to purge the old graph even
// though there is nothing to put in its place.
TEST(GraphReprojection, WorkspaceWithoutRawRecordsLosesItsGraph) {
    const Database db = seeded();
    // Gives w3 two entities and a relation in the graph first. Without this step the purge below
    // would have nothing to remove and the test would pass trivially.
    reindex_http::reindexGraph(db, "w3", std::nullopt);
    db.exec("PRAGMA foreign_keys = OFF; DELETE FROM relations_raw WHERE workspace_id = 'w3'; "
            "DELETE FROM entities_raw WHERE workspace_id = 'w3'; PRAGMA foreign_keys = ON;");
    const reindex_http::ReindexGraphResult result =
        reindex_http::reindexGraph(db, "w3", std::nullopt);
    EXPECT_EQ(result.projected_count, 0U);
    // Adjacency counts as rebuilt even with no rows projected, because the bitmaps and degrees of
    // the removed entities have to go as well. The empty graph snapshot below confirms that they
    // do.
    EXPECT_TRUE(result.adjacency_rebuilt);
    // Only w2's rule row is left: w2 was never projected.
    EXPECT_EQ(graphRows(db), std::vector<std::string>{"'v'|'w2'|1"});
}

// Each failure rolls the whole call back: the graph projected before stays exactly as it was.
TEST(GraphReprojection, FailuresLeaveTheEarlierGraph) {
    // `sql` runs after both workspaces have been projected once, so the damage is met by the
    // second projection of w2 and there is an earlier graph to preserve. `table` is the document
    // table passed to that second call.
    struct Case {
        const char* name;
        const char* sql;
        std::optional<std::uint64_t> table;
        Error error;
    };
    // Only the negative document id case passes table 7: document links are skipped without a
    // table, so the bad id would go unread. The other cases fail in passes that run with or
    // without one. In the first case relation 2 runs from entity 2 of w2 to entity 10 of w3, which
    // the projection refuses.
    const Case cases[] = {
        {"target in another workspace",
         "UPDATE relations_raw SET target_entity_id = 10 WHERE relation_id = 2", std::nullopt,
         Error::CrossWorkspaceRelation},
        {"entity id of 2^32", "UPDATE entities_raw SET entity_id = 4294967296 WHERE entity_id = 3",
         std::nullopt, Error::ValueOutOfRange},
        {"negative relation end",
         "UPDATE relations_raw SET source_entity_id = -1 WHERE relation_id = 2", std::nullopt,
         Error::ValueOutOfRange},
        {"negative document id", "UPDATE entity_documents_raw SET doc_id = -5 WHERE entity_id = 2",
         7, Error::ValueOutOfRange},
        {"chunk index beyond 32 bits",
         "UPDATE entity_chunks_raw SET chunk_index = 4294967296 WHERE entity_id = 3", std::nullopt,
         Error::ValueOutOfRange},
        // A raw id that another workspace's graph already holds: the writers refuse to take it.
        {"entity id held by another workspace",
         "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name) VALUES (4, 'w9', "
         "'T', 'n'); INSERT INTO entities_raw(workspace_id, ontology_id, entity_id, entity_type, "
         "name) VALUES ('w2', 'o', 4, 'T', 'n')",
         std::nullopt, Error::WorkspaceMismatch},
        {"relation id held by another workspace",
         "INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, "
         "target_id) VALUES (3, 'w9', 'r', 10, 11); INSERT INTO relations_raw(workspace_id, "
         "ontology_id, relation_id, edge_type, source_entity_id, target_entity_id) VALUES ('w2', "
         "'o', 3, 'r', 1, 3)",
         std::nullopt, Error::WorkspaceMismatch},
        {"alias on another workspace's entity",
         "INSERT INTO entity_aliases_raw VALUES ('w2', 10, 'x', 1.0)", std::nullopt,
         Error::WorkspaceMismatch},
        {"link to another workspace's entity",
         "INSERT INTO entity_chunks_raw(workspace_id, entity_id, collection_id, doc_id, "
         "chunk_index) VALUES ('w2', 11, 'docs', 5, 1)",
         std::nullopt, Error::WorkspaceMismatch},
        // A temporary table shadows the raw one, so a NULL can reach the reader.
        {"NULL name",
         "CREATE TEMP TABLE entities_raw AS SELECT workspace_id, entity_id, entity_type, NULL AS "
         "name, confidence, metadata_json FROM main.entities_raw",
         std::nullopt, Error::MissingRow},
        {"no chunk link table", "DROP TABLE graph_entity_chunk", std::nullopt,
         Error::PrepareFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new database per case, since several cases drop or shadow tables and would spoil the
        // ones after them.
        const Database db = seeded();
        // w3 goes first so that entities 10 and 11 are in the graph under their owner. The alias
        // and chunk link cases need that: they point w2's raw rows at those ids and expect
        // WorkspaceMismatch.
        reindex_http::reindexGraph(db, "w3", std::nullopt);
        reindex_http::reindexGraph(db, "w2", 7);
        // A bystander in a workspace that is never projected. It has no raw record, so a purge or
        // rollback that reached beyond w2 would lose it and change the snapshot.
        db.exec("INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name) VALUES "
                "(50, 'w9', 'T', 'kept')");
        // Foreign key checks are off while the case's SQL runs, as it may leave rows that point at
        // a missing or foreign record. They are on again for the call under test.
        db.exec(std::string("PRAGMA foreign_keys = OFF;") + c.sql + ";PRAGMA foreign_keys = ON;");
        // Must come after the case's SQL, because some cases write graph rows themselves, such as
        // entity 4 or relation 3 of w9. Those rows belong to the state that the failed call has to
        // restore.
        const std::vector<std::string> before = graphRows(db);
        EXPECT_EQ(errorOf([&] { reindex_http::reindexGraph(db, "w2", c.table); }), c.error);
        EXPECT_EQ(graphRows(db), before);
        // The call opened its own transaction here, so it also has to close it on failure. A
        // transaction left open would swallow the caller's next writes.
        EXPECT_TRUE(db.inAutocommit());
    }
}

// An artifact's legacy reference "graph_entity:<id>" names an entity that the re-projection gives
// its raw id: the reference follows it, and is never left naming another entity. One whose new
// text an artifact outside the move holds is cleared, which frees its old text for the move
// behind it. w2's raw entities are Acme 1, Beta 2, Gamma 3 and Delta 7.
TEST(GraphReprojection, ArtifactLegacyReferencesFollowTheirEntity) {
    // `graph` and `artifacts` are the bodies of VALUES lists that get pasted into the set-up
    // script, so they must stay valid SQL rows without a trailing comma.
    struct Case {
        const char* name;
        // Graph entities before the call.
        std::string graph;
        // Artifacts as "(artifact_id, workspace_id, legacy_ref)" rows.
        std::string artifacts;
        // The expected (artifact_id, legacy_ref) rows in order of artifact id, with text cells in
        // quotes and a cleared reference as a bare NULL.
        std::vector<std::string> after;
        std::string warnings;
    };
    // Builds the exact text expected on standard error. `count` is the number of cleared
    // references, and `named` lists each artifact with the text it held before it was cleared, not
    // the one it was meant to get.
    const auto cleared = [](const char* count, const char* named) {
        return std::string("warning: graph re-projection of workspace 'w2': cleared ") + count +
               " legacy reference(s) that could not follow their entity: " + named + "\n";
    };
    // Entities are matched by type and name, not by id. In the first case Acme is 7 in the graph
    // and 1 in the raw table, so graph_entity:7 becomes graph_entity:1. The text graph_entity:07
    // is not the form an id is written in and stays, as does one with another prefix. In the
    // second case Lost has no raw record and nothing takes id 8, so its reference stays, while id
    // 3 goes to Gamma and the reference to Gone is cleared.
    const Case cases[] = {
        {"a new id",
         "(7, 'w2', 'Company', 'Acme')",
         "('a1', 'w2', 'graph_entity:7'), ('a2', 'w2', 'graph_entity:07'), "
         "('a3', 'w2', 'projection:7')",
         {"'a1'|'graph_entity:1'", "'a2'|'graph_entity:07'", "'a3'|'projection:7'"},
         ""},
        {"entities not projected again, one of whose ids another entity takes, and another "
         "workspace's entity",
         "(8, 'w2', 'Company', 'Lost'), (3, 'w2', 'Company', 'Gone')",
         "('a1', 'w2', 'graph_entity:8'), ('a2', 'w2', 'graph_entity:50'), "
         "('a3', 'w2', 'graph_entity:3')",
         {"'a1'|'graph_entity:8'", "'a2'|'graph_entity:50'", "'a3'|NULL"},
         cleared("1", "'a3' (graph_entity:3)")},
        {"two entities trade ids",
         "(1, 'w2', 'Company', 'Beta'), (2, 'w2', 'Company', 'Acme')",
         "('a1', 'w2', 'graph_entity:2'), ('a2', 'w2', 'graph_entity:1')",
         {"'a1'|'graph_entity:1'", "'a2'|'graph_entity:2'"},
         ""},
        {"a new text held by a stale reference of another workspace, and a move onto the cleared "
         "one",
         "(7, 'w2', 'Company', 'Acme'), (8, 'w2', 'Company', 'Delta'), (9, 'w2', 'Company', "
         "'Gamma')",
         "('a1', 'w2', 'graph_entity:7'), ('a2', 'w2', 'graph_entity:8'), "
         "('a3', 'w2', 'graph_entity:9'), ('z', 'w3', 'graph_entity:1')",
         {"'a1'|NULL", "'a2'|'graph_entity:7'", "'a3'|'graph_entity:3'", "'z'|'graph_entity:1'"},
         cleared("1", "'a1' (graph_entity:7)")},
        // Each id shifts by one and the top new one is held outside: only the top reference is
        // lost, the chain behind it follows, and none names its neighbour.
        {"ids shifted by one, the top new one held by another workspace",
         "(0, 'w2', 'Company', 'Acme'), (1, 'w2', 'Company', 'Beta'), (2, 'w2', 'Company', "
         "'Gamma')",
         "('a1', 'w2', 'graph_entity:0'), ('a2', 'w2', 'graph_entity:1'), "
         "('a3', 'w2', 'graph_entity:2'), ('z', 'w3', 'graph_entity:3')",
         {"'a1'|'graph_entity:1'", "'a2'|'graph_entity:2'", "'a3'|NULL", "'z'|'graph_entity:3'"},
         cleared("1", "'a3' (graph_entity:2)")},
        // A reference of the workspace that named no entity must not come to name the one the
        // rebuild puts at its id; clearing it frees the text for the move onto it.
        {"a stale reference of the workspace whose id the rebuild gives to an entity",
         "(7, 'w2', 'Company', 'Acme')",
         "('a1', 'w2', 'graph_entity:7'), ('old', 'w2', 'graph_entity:1'), "
         "('older', 'w2', 'graph_entity:60')",
         {"'a1'|'graph_entity:1'", "'old'|NULL", "'older'|'graph_entity:60'"},
         cleared("1", "'old' (graph_entity:1)")},
    };
    // The (type, name) each of w2's artifacts names through its reference.
    const char* kNamed = "SELECT a.artifact_id, e.entity_type, e.name FROM "
                         "loomcore_answer_artifacts a JOIN graph_entity e ON a.legacy_ref = "
                         "'graph_entity:' || e.entity_id WHERE a.workspace_id = 'w2' ORDER BY 1";
    // Each case is checked in three ways: the warning text, the stored references, and the entity
    // that each surviving reference names. The last check would catch a reference that has a
    // plausible text but points at the wrong entity.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Database db = seeded();
        // Adds Delta as raw entity 7 and an entity of w9 at id 50, then the case's own graph rows
        // and artifacts. SQLite names the columns of a bare VALUES list column1, column2 and so
        // on. The artifact id also serves as the slug, which keeps slugs distinct within a case.
        db.exec("PRAGMA foreign_keys = OFF;"
                "INSERT INTO entities_raw(workspace_id, ontology_id, entity_id, entity_type, name) "
                "VALUES ('w2', 'o', 7, 'Company', 'Delta');"
                "PRAGMA foreign_keys = ON;"
                "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name) VALUES "
                "(50, 'w9', 'Company', 'Elsewhere'), " +
                c.graph +
                ";INSERT INTO loomcore_answer_artifacts(artifact_id, workspace_id, legacy_ref, "
                "slug, artifact_kind, public_label, lifecycle, state) SELECT column1, column2, "
                "column3, column1, 'answer_snapshot', 'L', 'frozen', 'frozen' FROM (VALUES " +
                c.artifacts + ")");
        // Has to be read before the call, while the graph still holds the old ids. Afterwards the
        // old text of a reference could join to another entity or to none.
        const std::vector<std::string> named_before = lines(db, kNamed);
        // Capturing starts just before the call, so the comparison covers only what the
        // re-projection prints. Cases that clear nothing expect an empty string.
        test_support::StderrCapture err;
        reindex_http::reindexGraph(db, "w2", std::nullopt);
        EXPECT_EQ(err.take(), c.warnings);
        EXPECT_EQ(lines(db, "SELECT artifact_id, legacy_ref FROM loomcore_answer_artifacts "
                            "ORDER BY artifact_id"),
                  c.after);
        // The check is for a subset and not for equality. A cleared reference, or one whose entity
        // is gone, drops out of the join, which is allowed. A pair of artifact and entity that
        // wasn't there before means that a reference has changed its meaning.
        const std::set<std::string> before(named_before.begin(), named_before.end());
        for (const std::string& named : lines(db, kNamed)) {
            EXPECT_TRUE(before.contains(named)) << named << " names another entity than before";
        }
    }
}

// The purge has to cope with a database that lacks the rule tables. The count stays at 9, the same
// as for a full schema without a document table, so skipping them affects no other pass.
TEST(GraphReprojection, OlderDatabaseWithoutRuleTables) {
    const Database db = seeded();
    db.exec("DROP TABLE graph_rule_evaluations; DROP TABLE graph_rule_events");
    EXPECT_EQ(reindex_http::reindexGraph(db, "w2", std::nullopt).projected_count, 9U);
}

// Rule rows of another workspace cost a rebuild, or the deletion of a rule, nothing: the foreign
// key checks behind removing an entity or a rule find the rows that still name it by index, not
// by reading every workspace's evaluations and events.
TEST(GraphReprojection, RuleRowsOfOtherWorkspacesAddNoWork) {
    // `run` is a plain function pointer, so the lambdas below can't capture anything. What they
    // need has to come from the database passed in.
    struct Case {
        const char* name;
        void (*run)(const Database&);
    };
    const Case cases[] = {
        {"the rebuild of w2",
         [](const Database& db) { reindex_http::reindexGraph(db, "w2", std::nullopt); }},
        {"deleting a rule of w2",
         [](const Database& db) {
             // Rule r2 is inserted by `steps` on each fresh database, so exactly one rule is
             // deleted in each measurement. A result of 0 would mean that the step count was taken
             // from a call that did no work.
             EXPECT_EQ(graph_diagnostics::deleteRulesJson(
                           db, R"({"workspace_id":"w2","rule_ids":["r2"]})"),
                       1U);
         }},
    };
    // Virtual machine steps of `run` on a seeded file with `others` evaluations and as many
    // events of a rule of w3.
    const auto steps = [](const Case& c, int others) {
        const Database db = seeded();
        // Projects w2 once outside the measurement. The measured rebuild then has entities to
        // remove, and it is their removal that sets off the foreign key checks in question.
        reindex_http::reindexGraph(db, "w2", std::nullopt);
        // The recursive part counts i upwards until it reaches the bound value. With 2000 bound, i
        // runs from 1 to 2000 and the subjects are 1001 to 3000, ids which none of the seeded
        // entities has.
        Statement others_sql(db, R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)
INSERT INTO graph_rule_evaluations(workspace_id, ontology_id, rule_id, subject_entity_id, state,
    observed_count, expected_min)
SELECT 'w3', 'o', 'r3', 1000 + i, 'valid', 1, 1 FROM n)sql");
        Statement events_sql(db, R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)
INSERT INTO graph_rule_events(event_id, workspace_id, ontology_id, rule_id, subject_entity_id,
    from_state, to_state, observed_count, expected_min, idempotency_key)
SELECT 'e' || i, 'w3', 'o', 'r3', 1000 + i, 'unknown', 'valid', 1, 1, 'k' || i FROM n)sql");
        // The subjects of the generated rows name no graph entity, so the checks are off while
        // they are inserted. They must be on again before `run`, because the cost of these checks
        // is what the test measures.
        db.exec("PRAGMA foreign_keys = OFF");
        // r2 belongs to w2 and is the rule that the second case deletes. r3 belongs to w3 and is
        // the one that the generated evaluations and events name, so no generated row refers to
        // r2.
        db.exec("INSERT INTO graph_gap_rules(rule_id, ontology_id, workspace_id, entity_type, "
                "relation_type, direction, label) VALUES ('r2', 'o', 'w2', 'Company', 'owns', "
                "'out', 'r2'), ('r3', 'o', 'w3', 'Company', 'owns', 'out', 'r3')");
        // An INSERT without a result set runs to its end in a single step, so one call writes all
        // generated rows.
        others_sql.bindInt64(1, others);
        others_sql.step();
        events_sql.bindInt64(1, others);
        events_sql.step();
        db.exec("PRAGMA foreign_keys = ON");
        // Counts virtual machine steps and not time, so the comparison doesn't depend on the
        // machine or its load. The set-up above lies outside the measured call.
        return test_support::vmStepsOf(db, [&] { c.run(db); });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t alone = steps(c, 0);
        // Reading a row costs at least one step, so a scan over 2000 added evaluations or events
        // would cost at least 2000 steps more. The margin of 200 lies far below that and still
        // leaves room for deeper index trees.
        const std::uint64_t beside = steps(c, 2000);
        // A few index look-ups more, not thousands of rows read.
        EXPECT_LT(beside, alone + 200) << alone << " steps alone, " << beside << " beside";
    }
}

// Inside a caller's transaction the call neither commits nor rolls back, on success or failure.
TEST(GraphReprojection, JoinsTheCallersTransaction) {
    // Covers both outcomes on one database: first a successful call that the caller rolls back,
    // then a failing one that leaves the decision to the caller.
    const Database db = seeded();
    db.exec("BEGIN");
    reindex_http::reindexGraph(db, "w2", std::nullopt);
    // Still inside the BEGIN above. Had the call committed, autocommit would be on again and the
    // ROLLBACK below would have nothing to undo.
    EXPECT_FALSE(db.inAutocommit());
    db.exec("ROLLBACK");
    // The seed puts no entity in the graph, so zero means that all the work of the call went with
    // the caller's rollback.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM graph_entity"), 0);

    // Runs in autocommit mode, between the two transactions, so the damage is permanent and the
    // second call meets it: relation 2 now ends in entity 10 of w3.
    db.exec("UPDATE relations_raw SET target_entity_id = 10 WHERE relation_id = 2");
    db.exec("BEGIN");
    // Entities are written before relations, so w2's three entities are already in the graph when
    // the relation is refused. This shows in the count of 3 below, which a call with its own
    // transaction would have brought back to 0.
    EXPECT_EQ(errorOf([&] { reindex_http::reindexGraph(db, "w2", std::nullopt); }),
              Error::CrossWorkspaceRelation);
    EXPECT_FALSE(db.inAutocommit());
    // The work done before the failure is the caller's to keep or drop.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM graph_entity WHERE workspace_id = 'w2'"), 3);
    db.exec("ROLLBACK");
}

// Materialised N-Triples rows keep small, local raw ids, so both workspaces re-project.
TEST(GraphReprojection, MaterialisedNTriplesImportReprojects) {
    const Database db = schemaDb();
    owl2_import::StringSource source("<a> <b> <c> .\n<http://ex.org/x> "
                                     "<http://www.w3.org/1999/02/22-rdf-syntax-ns#type> "
                                     "<http://ex.org/Person> .\n");
    owl2_import::LineReader reader(source);
    owl2_import::ImportOptions options;
    // Asks the importer for rows that can be projected. The four rows counted for w1 at the end
    // come from this import alone, and the two statements yield a single relation among them.
    options.materialize_graph = true;
    owl2_import::importNTriplesReader(db, "w1", "w1::o", reader, options);
    collections_sqlite::WorkspaceSpec w2;
    w2.workspace_id = "w2";
    collections_sqlite::ensureWorkspace(db, w2);
    // Raw entity ids come from one AUTOINCREMENT key shared by all workspaces, so this row gets an
    // id above any the import has used. Had the import stored ids beyond 32 bits, this entity
    // would get one too, and projecting w2 would fail with ValueOutOfRange.
    collections_sqlite::EntityRawAutoSpec manual;
    manual.workspace_id = "w2";
    manual.ontology_id = "w1::o";
    manual.external_id = "manual";
    manual.entity_type = "Thing";
    manual.name = "manual";
    collections_sqlite::upsertEntityRawAuto(db, manual);

    // The single hand-made entity of w2 is the whole count. It shares the ontology id w1::o with
    // the import, yet it is picked by workspace, so nothing of w1 comes along.
    EXPECT_EQ(reindex_http::reindexGraph(db, "w2", std::nullopt).projected_count, 1U);
    EXPECT_EQ(reindex_http::reindexGraph(db, "w1", std::nullopt).projected_count, 4U);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM graph_relation WHERE workspace_id = 'w1'"), 1);
}

// NULL has to stay distinct from every number, as an absent validity bound is not the same as time
// 0. The negative and the largest value show that the sign and the full 64 bits survive.
TEST(GraphReprojection, ColumnOptionalI64) {
    const Database db = schemaDb();
    Statement stmt(db, "SELECT NULL, -7, 9223372036854775807");
    stmt.stepRow();
    EXPECT_EQ(stmt.columnOptionalInt64(0), std::nullopt);
    EXPECT_EQ(stmt.columnOptionalInt64(1), std::optional<std::int64_t>(-7));
    EXPECT_EQ(stmt.columnOptionalInt64(2), std::optional<std::int64_t>(INT64_MAX));
}

// The pass queries over the raw tables and the graph purge go through indexes.
TEST(GraphReprojection, PassQueriesUseIndexes) {
    const Database db = schemaDb();
    namespace q = import_pipeline::sql;
    // Each entry gives the statement, the table or alias to look for in its plan, and the index
    // expected there. Names with sqlite_autoindex come from SQLite itself, numbered per table for
    // its key constraints, so reordering those constraints in the schema changes them. The purge
    // statement is taken by position, so adding one before it means adjusting the 9.
    const test_support::IndexedPlan plans[] = {
        {std::string(q::kRawEntitiesSql), "entities_raw", "entities_raw_ontology_idx", true},
        {std::string(q::kRawAliasesSql), "entity_aliases_raw",
         "sqlite_autoindex_entity_aliases_raw_1", false},
        {std::string(q::kRawRelationsSql), "relations_raw", "relations_raw_target_idx", true},
        {std::string(q::kRawDocumentLinksSql), "entity_documents_raw",
         "sqlite_autoindex_entity_documents_raw_1", true},
        {std::string(q::kRawChunkLinksSql), "entity_chunks_raw",
         "sqlite_autoindex_entity_chunks_raw_1", false},
        {std::string(q::kRawDocumentsSql), "documents_raw", "sqlite_autoindex_documents_raw_1",
         false},
        {std::string(q::kRawDocumentAssignmentsSql), "facet_assignments_raw",
         "sqlite_autoindex_facet_assignments_raw_1", false},
        {std::string(q::kDeleteChunkLinksSql), "graph_entity_chunk", "graph_entity_chunk", true},
        {std::string(q::kPurgeStatements[9].sql), "graph_relation",
         "graph_relation_workspace_id_idx", false},
        // Legacy references of the workspace's artifacts, followed to their entities' new ids.
        {std::string(q::kArtifactEntityRefsSql), "a", "loomcore_answer_artifacts_workspace_idx",
         false},
        {std::string(q::kArtifactEntityRefsSql), "e", "INTEGER PRIMARY KEY", false},
        {std::string(q::kEntityIdOfKeySql), "graph_entity", "sqlite_autoindex_graph_entity_1",
         false},
        {std::string(q::kLegacyRefHolderIdSql), "loomcore_answer_artifacts",
         "loomcore_answer_artifacts_legacy_uidx", false},
        {std::string(q::kSetLegacyRefSql), "loomcore_answer_artifacts",
         "sqlite_autoindex_loomcore_answer_artifacts_1", false},
        // The writers' check that no other workspace holds the id.
        {std::string(graph_sqlite::sql::kUpsertEntityFullSql), "graph_entity",
         "INTEGER PRIMARY KEY", false},
        {std::string(graph_sqlite::sql::kUpsertRelationFullSql), "graph_relation",
         "INTEGER PRIMARY KEY", false},
    };
    test_support::expectIndexedPlans(db, plans);
}

// ---------------------------------------------------------------------------------------------
// Full reindex

TEST(FullReindex, RebuildsSearchRowsPostingsAndGraph) {
    // reindexAll runs the search, facet and graph passes in that order. The checks below take
    // their counts from the result and then look at the rows that each pass has left.
    const Database db = seeded();
    addTable(db);
    // Occupies id 4 in advance, so that a new definition has to take 5. With an empty table,
    // numbering from the largest id could not be told from numbering by count.
    db.exec("INSERT INTO facet_definitions VALUES (7, 4, 'a.b')");
    const reindex_http::ReindexAllResult result = reindex_http::reindexAll(db, "w2", "docs", 7);
    EXPECT_EQ(result.graph_projected, 11U);
    // The three document-level rows: one for document 5 and two for document 9 under different
    // ontologies. The count is of raw assignments, not of distinct documents, so it is larger than
    // the posting of two.
    EXPECT_EQ(result.facet_assignments, 3U);
    EXPECT_EQ(result.bm25_documents, 2U);
    // A new facet takes the largest id of the table plus one; chunk assignments are not read.
    EXPECT_EQ(lines(db, "SELECT facet_id, facet_name FROM facet_definitions ORDER BY facet_id"),
              (std::vector<std::string>{"4|'a.b'", "5|'topic.kind'"}));
    // The pass queues its assignments as deltas and then merges them into the postings. An empty
    // queue shows that the merge has taken place within the same call.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM facet_deltas"), 0);
    EXPECT_EQ(posting(db, 7, "topic.kind", "x"), (std::vector<std::uint32_t>{5, 9}));
    // The value y occurs only on the chunk-level assignment, so a single posting for it would mean
    // that the pass had read beyond target kind 'doc'.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM facet_postings WHERE facet_value = 'y'"), 0);
    // A NULL language is synchronised as english.
    EXPECT_EQ(lines(db, "SELECT table_id, doc_id, language FROM search_documents ORDER BY doc_id"),
              (std::vector<std::string>{"7|5|'english'", "7|9|'english'"}));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM graph_entity_document WHERE table_id = 7"), 2);

    // Postings only grow: a value whose raw assignment is gone keeps its documents.
    db.exec("DELETE FROM facet_assignments_raw WHERE doc_id = 5");
    // The delete takes both rows of document 5, the one at document level and the one at chunk
    // level. What remains are the two rows of document 9.
    EXPECT_EQ(reindex_http::reindexAll(db, "w2", "docs", 7).facet_assignments, 2U);
    EXPECT_EQ(posting(db, 7, "topic.kind", "x"), (std::vector<std::uint32_t>{5, 9}));
}

TEST(FullReindex, TableWithoutSearchTriggerOrRows) {
    const Database db = seeded();
    addTable(db, false);
    // Pending deltas of the table are merged even when the collection has nothing to add.
    facet_sqlite::upsertFacetDefinition(db, 7, 1, "t.k");
    // Queues document 3 for value z of facet 1 with a delta of +1. It stays pending until a merge,
    // and the next call has to perform it although workspace w5 has no raw rows at all.
    facet_sqlite::queueFacetDelta(db, 7, 1, "z", 3, 1);
    const reindex_http::ReindexAllResult empty = reindex_http::reindexAll(db, "w5", "docs", 7);
    EXPECT_EQ(empty.bm25_documents, 0U);
    EXPECT_EQ(empty.facet_assignments, 0U);
    EXPECT_EQ(empty.graph_projected, 0U);
    // Document 3 comes from the queued delta alone, so its presence proves that the merge doesn't
    // depend on the pass having added something itself.
    EXPECT_EQ(posting(db, 7, "t.k", "z"), std::vector<std::uint32_t>{3});

    // The result counts the raw documents that the pass went through, not the rows in the search
    // table. With no sync trigger on table 7 the count is 2 while search_documents stays empty.
    EXPECT_EQ(reindex_http::reindexAll(db, "w2", "docs", 7).bm25_documents, 2U);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM search_documents"), 0);
}

TEST(FullReindex, TwoDeltasForOneValueAddUp) {
    const Database db = seeded();
    addTable(db);
    facet_sqlite::upsertFacetDefinition(db, 7, 1, "topic.kind");
    const import_pipeline::Pipeline pipeline{db, "w2", "docs"};
    // The same facet and value twice, as the facet pass sees it when two ontologies assign one
    // value to one document.
    std::vector<import_pipeline::FacetAssignment> pending{{"topic.kind", "x", 1},
                                                          {"topic.kind", "x", 1}};
    // Gives the buffer a known capacity before the flush. The check below then shows that the
    // flush empties the vector in place and leaves its memory for the next document.
    pending.reserve(8);
    import_pipeline::flushFacetGroup(pipeline, 7, 9, pending);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(pending.capacity(), 8U);
    // Both entries share table, facet, value and document, so they end up in one row whose delta
    // is the sum, 1 + 1 = 2. Keeping only the last one would show 1.
    EXPECT_EQ(lines(db, "SELECT * FROM facet_deltas"), std::vector<std::string>{"7|1|'x'|9|2"});
    // The queue already holds +2 for document 9 when the pass adds its own rows on top. The
    // posting is a set, so the document still appears once after the merge.
    EXPECT_EQ(pipeline.reindexFacets(7), 3U);
    EXPECT_EQ(posting(db, 7, "topic.kind", "x"), (std::vector<std::uint32_t>{5, 9}));
}

// Refusals before any write, and a failing pass that keeps the passes before it.
TEST(FullReindex, FailuresKeepWhatEarlierPassesCommitted) {
    // Yields one row with four counts, in the order search rows, facet definitions, postings and
    // graph entities, so a case can state the whole outcome as one short string.
    const auto counts = [](const Database& db) {
        return lines(db, "SELECT (SELECT COUNT(*) FROM search_documents), (SELECT COUNT(*) FROM "
                         "facet_definitions), (SELECT COUNT(*) FROM facet_postings), (SELECT "
                         "COUNT(*) FROM graph_entity)");
    };
    struct Case {
        const char* name;
        const char* sql;
        std::uint64_t table;
        Error error;
        const char* after; // search rows | definitions | postings | graph entities
    };
    // The string shows how far the call got. With a bad id in the facet pass the two search rows
    // stay, but no definition is left, as that pass rolls back as a whole: 2|0|0|0. When the graph
    // pass fails, both earlier passes have committed: 2|1|1|0.
    const Case cases[] = {
        {"unknown table", "", 9, Error::MissingRow, "0|0|0|0"},
        {"table of another collection", "", 8, Error::TableNotFound, "0|0|0|0"},
        // Named after w2's collection, yet registered in w3's semantic model: w3's rows.
        {"table registered by another workspace",
         "UPDATE table_semantics SET workspace_id = 'w3' WHERE table_id = 7", 7,
         Error::WorkspaceMismatch, "0|0|0|0"},
        {"negative document id in the search pass",
         "UPDATE documents_raw SET doc_id = -9 WHERE doc_id = 9", 7, Error::ValueOutOfRange,
         "0|0|0|0"},
        {"negative document id in the facet pass",
         "UPDATE facet_assignments_raw SET doc_id = -9 WHERE doc_id = 9", 7, Error::ValueOutOfRange,
         "2|0|0|0"},
        {"graph pass fails", "UPDATE relations_raw SET target_entity_id = 10 WHERE relation_id = 2",
         7, Error::CrossWorkspaceRelation, "2|1|1|0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Database db = seeded();
        addTable(db);
        // Table 8 stands for another collection. It exists only so that the second case can ask
        // for a registered table that doesn't belong to `docs`, which gives TableNotFound, whereas
        // the unregistered 9 gives MissingRow.
        addTable(db, true, "other", 8);
        db.exec(std::string("PRAGMA foreign_keys = OFF;") + c.sql + ";PRAGMA foreign_keys = ON;");
        EXPECT_EQ(errorOf([&] { reindex_http::reindexAll(db, "w2", "docs", c.table); }), c.error);
        EXPECT_EQ(counts(db), std::vector<std::string>{c.after});
        // Deltas queued by a failed facet pass must go with its rollback. If they stayed, a later
        // merge of the table would write part of a run that was reported as failed.
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM facet_deltas"), 0);
    }

    // Inside a caller's transaction the three passes join it: the caller's rollback drops all.
    const Database db = seeded();
    addTable(db);
    db.exec("BEGIN");
    reindex_http::reindexAll(db, "w2", "docs", 7);
    EXPECT_FALSE(db.inAutocommit());
    db.exec("ROLLBACK");
    // Outside a transaction each pass commits on its own, so the same database would now show rows
    // of all three. Zeros throughout mean that none of them committed while the caller's
    // transaction was open.
    EXPECT_EQ(counts(db), std::vector<std::string>{"0|0|0|0"});
}

// ---------------------------------------------------------------------------------------------
// Property: random raw graphs over several workspaces

namespace {

// What the generator has to hand on to the test. `workspaces` has a fixed order, so the seed can
// choose one by index. `assignments` is a second record of the document-level values, kept apart
// from the database, and its sets fold equal values of two ontologies into one.
struct RandomStore {
    std::vector<std::string> workspaces{"wa", "wb", "wc"};
    // doc-level assignments of (wa, docs): doc -> values of topic.kind
    std::map<std::uint32_t, std::set<std::string>> assignments;
};

// Raw ids are global (AUTOINCREMENT keys): each workspace gets its own ids, interleaved.
RandomStore fillRandom(const Database& db, std::mt19937& rng) {
    RandomStore store;
    // Draws from 0 to n - 1. `n` must not be 0, as n - 1 would wrap around to the largest size.
    // The calls with ids.size() keep to this, because a workspace enters the map only together
    // with its first entity.
    const auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    std::string sql = "PRAGMA foreign_keys = OFF;";
    std::map<std::string, std::vector<std::uint32_t>> entities;
    std::uint32_t next_entity = 1;
    std::uint32_t next_relation = 1;
    // These are finished SQL literals with their quotes, so they can be pasted into a statement as
    // they are and NULL stays a real NULL.
    const char* roles[] = {"NULL", "'a'", "'b'"};
    for (int i = 0; i < 24; ++i) {
        const std::string& w = store.workspaces[pick(3)];
        // Skips up to two ids before each entity, which leaves gaps. From 4 a draw of 2 gives
        // entity 6, and the next search starts at 7. Ids stay unique and ascending across the
        // workspaces.
        next_entity += static_cast<std::uint32_t>(pick(3));
        entities[w].push_back(next_entity);
        sql += "INSERT INTO entities_raw(workspace_id, ontology_id, entity_id, entity_type, name, "
               "confidence) VALUES ('" +
               w + "', 'o', " + std::to_string(next_entity) + ", 'T', 'n" +
               std::to_string(next_entity) + "', " + std::to_string(pick(10) / 10.0 + 0.05) + ");";
        ++next_entity;
    }
    // Visits only workspaces that got an entity, in order of name. One that drew none has no raw
    // graph, and its projection is then an empty one.
    for (const auto& [w, ids] : entities) {
        for (int i = 0; i < 40; ++i) {
            // Source and target are drawn independently from the same workspace, so self-loops and
            // parallel relations can occur, while CrossWorkspaceRelation cannot.
            const std::uint32_t s = ids[pick(ids.size())];
            const std::uint32_t t = ids[pick(ids.size())];
            const std::string id = std::to_string(next_relation++);
            sql += "INSERT INTO relations_raw(workspace_id, ontology_id, relation_id, edge_type, "
                   "source_entity_id, target_entity_id, valid_from, confidence) VALUES ('" +
                   w + "', 'o', " + id + ", 'r" + std::to_string(pick(3)) + "', " +
                   std::to_string(s) + ", " + std::to_string(t) + ", " +
                   (pick(2) != 0U ? "'2021-03-0" + std::to_string(1 + pick(9)) + "'" : "NULL") +
                   ", 0.3);";
            // About a quarter of the relations get a property. The test later deletes some
            // relations but not their properties, which creates orphans for the projection to
            // leave out.
            if (pick(4) == 0) {
                sql += "INSERT INTO relation_properties_raw(workspace_id, relation_id, "
                       "property_key, value_type, value_integer) VALUES ('" +
                       w + "', " + id + ", 'k', 'number', " + std::to_string(pick(100)) + ");";
            }
        }
        for (int i = 0; i < 12; ++i) {
            const std::string e = std::to_string(ids[pick(ids.size())]);
            // Six documents and two collections are few enough for an entity to be linked to the
            // same document through both, which is the case where the projection has to merge
            // links.
            const std::string doc = std::to_string(pick(6));
            const std::string conf = std::to_string(pick(10) / 10.0);
            const char* role = roles[pick(3)];
            // Few terms and entities make repeated keys likely. OR IGNORE keeps the first row of a
            // key and drops later ones, so the script doesn't stop at a duplicate.
            sql += "INSERT OR IGNORE INTO entity_aliases_raw VALUES ('" + w + "', " + e + ", 't" +
                   std::to_string(pick(4)) + "', " + conf + ");";
            sql += "INSERT OR IGNORE INTO entity_documents_raw VALUES ('" + w + "', " + e + ", 'c" +
                   std::to_string(pick(2)) + "', " + doc + ", " + role + ", " + conf + ");";
            sql += "INSERT OR IGNORE INTO entity_chunks_raw VALUES ('" + w + "', " + e + ", 'c" +
                   std::to_string(pick(2)) + "', " + doc + ", " + std::to_string(pick(3)) + ", " +
                   role + ", " + conf + ");";
        }
    }
    // Starts at document 0, an edge case of its own, and moves on by 1 to 20 up to at most 299.
    // The documents are thus spread unevenly over the chunks that the postings are split into.
    for (std::uint32_t doc = 0; doc < 300; doc += 1 + static_cast<std::uint32_t>(pick(20))) {
        sql += "INSERT INTO documents_raw(workspace_id, collection_id, doc_id, content) VALUES "
               "('wa', 'docs', " +
               std::to_string(doc) + ", 'text');";
        for (int i = 0; i < 3; ++i) {
            const std::string value = "v" + std::to_string(pick(4));
            // About one draw in five becomes a chunk-level row. It is written to the raw table but
            // not to the model, so a facet pass that reads such rows fails the comparison.
            const std::string kind = pick(5) == 0 ? "chunk" : "doc";
            sql += "INSERT OR IGNORE INTO facet_assignments_raw(workspace_id, collection_id, "
                   "target_kind, doc_id, chunk_index, ontology_id, namespace, dimension, value) "
                   "VALUES ('wa', 'docs', '" +
                   kind + "', " + std::to_string(doc) + ", " + (kind == "doc" ? "-1" : "0") +
                   ", 'o" + std::to_string(pick(2)) + "', 'topic', 'kind', '" + value + "');";
            if (kind == "doc") {
                // Runs even if the INSERT above was ignored as a duplicate. That does no harm,
                // since an equal row is already stored and the set takes a value once.
                store.assignments[doc].insert(value);
            }
        }
    }
    sql += "PRAGMA foreign_keys = ON;";
    db.exec(sql);
    return store;
}

// Rounds to 32-bit float and prints enough digits to tell two floats apart: 0.1 becomes
// 0.10000000149011612. Applying it to a value that has already been rounded changes nothing, so
// raw and projected confidences can go through the same function.
std::string f32(double value) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", static_cast<double>(static_cast<float>(value)));
    return buffer;
}

// Appends each row of `sql` (run with `w` as ?1) as `tag` and its cells joined by '|': NULL, the
// cell at `confidence_col` as the float it is stored as, the others as text.
void appendTaggedRows(const Database& db, const std::string& w, const std::string& tag,
                      const std::string& sql, int confidence_col, std::vector<std::string>& out) {
    Statement stmt(db, sql);
    stmt.bindText(1, w);
    while (stmt.step()) {
        std::string row = tag;
        for (int i = 0; i < stmt.columnCount(); ++i) {
            row += "|";
            // NULL is tested first, so that an absent cell can't pass for a zero or an empty text.
            // A confidence_col of -1 matches no column, which suits tables without a confidence.
            row += stmt.columnIsNull(i)  ? "NULL"
                   : i == confidence_col ? f32(stmt.columnDouble(i))
                                         : stmt.columnText(i);
        }
        out.push_back(row);
    }
}

// The graph of one workspace as the re-projection must leave it, built with set-based SQL over
// the raw tables and the same column forms as `projected`.
std::vector<std::string> reference(const Database& db, const std::string& w, std::uint64_t table) {
    std::vector<std::string> out;
    const auto add = [&](const std::string& tag, const std::string& sql, int confidence_col) {
        appendTaggedRows(db, w, tag, sql, confidence_col, out);
    };
    add("e",
        "SELECT entity_id, entity_type, name, confidence, metadata_json FROM entities_raw "
        "WHERE workspace_id = ?1 ORDER BY entity_id",
        3);
    add("a",
        "SELECT term, entity_id, confidence FROM entity_aliases_raw WHERE workspace_id = ?1 "
        "ORDER BY term, entity_id",
        2);
    // unixepoch gives NULL for a missing or unreadable date, which is the rule that the projection
    // follows too. The column order has to match the same block in `projected`, since rows are
    // compared as joined text.
    add("r",
        "SELECT relation_id, edge_type, source_entity_id, target_entity_id, "
        "unixepoch(valid_from), unixepoch(valid_to), confidence, metadata_json FROM "
        "relations_raw WHERE workspace_id = ?1 ORDER BY relation_id",
        6);
    // The inner query leaves out properties whose relation no longer exists in the raw table, as
    // the projection doesn't write those either.
    add("p",
        "SELECT relation_id, property_key, value_type, value_text, value_number, "
        "value_integer, ref_doc_id, currency FROM relation_properties_raw WHERE workspace_id "
        "= ?1 AND relation_id IN (SELECT relation_id FROM relations_raw WHERE workspace_id = "
        "?1) ORDER BY relation_id, property_key",
        -1);
    // In SQLite a plain column next to a single MAX() takes its value from the row that holds the
    // maximum. The role therefore belongs to the link with the highest confidence, without a join
    // back to the raw table.
    add("d",
        "SELECT entity_id, doc_id, " + std::to_string(table) +
            ", role, MAX(confidence) FROM entity_documents_raw WHERE workspace_id = ?1 GROUP "
            "BY entity_id, doc_id ORDER BY entity_id, doc_id",
        4);
    add("c",
        "SELECT entity_id, collection_id, doc_id, chunk_index, role, MAX(confidence) FROM "
        "entity_chunks_raw WHERE workspace_id = ?1 GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4",
        5);
    return out;
}

std::vector<std::string> projected(const Database& db, const std::string& w) {
    std::vector<std::string> out;
    const auto add = [&](const std::string& tag, const std::string& sql, int confidence_col) {
        appendTaggedRows(db, w, tag, sql, confidence_col, out);
    };
    add("e",
        "SELECT entity_id, entity_type, name, confidence, metadata_json FROM graph_entity "
        "WHERE workspace_id = ?1 AND deprecated_at IS NULL ORDER BY entity_id",
        3);
    // Aliases have no workspace column in the graph, so the rows of a workspace are found through
    // the owner of the entity. Document links and relation properties are selected in the same
    // way.
    add("a",
        "SELECT term, entity_id, confidence FROM graph_entity_alias WHERE entity_id IN "
        "(SELECT entity_id FROM graph_entity WHERE workspace_id = ?1) ORDER BY term, "
        "entity_id",
        2);
    add("r",
        "SELECT relation_id, relation_type, source_id, target_id, valid_from_unix, "
        "valid_to_unix, confidence, metadata_json FROM graph_relation WHERE workspace_id = ?1 "
        "AND deprecated_at IS NULL ORDER BY relation_id",
        6);
    // Takes the columns in table order, so the column list for properties in `reference` has to
    // name them in that order. A column added to the table needs one there as well.
    add("p",
        "SELECT * FROM graph_relation_property WHERE relation_id IN (SELECT relation_id FROM "
        "graph_relation WHERE workspace_id = ?1) ORDER BY relation_id, property_key",
        -1);
    add("d",
        "SELECT entity_id, doc_id, table_id, role, confidence FROM graph_entity_document "
        "WHERE entity_id IN (SELECT entity_id FROM graph_entity WHERE workspace_id = ?1) "
        "ORDER BY entity_id, doc_id",
        4);
    add("c",
        "SELECT entity_id, collection_id, doc_id, chunk_index, role, confidence FROM "
        "graph_entity_chunk WHERE workspace_id = ?1 ORDER BY 1, 2, 3, 4",
        5);
    return out;
}

// Non-empty bitmaps and the degree table.
std::vector<std::string> adjacency(const Database& db) {
    std::vector<std::string> out;
    for (const char* table : {"graph_lj_out", "graph_lj_in"}) {
        Statement stmt(db, std::string("SELECT entity_id, relation_ids_blob FROM ") + table +
                               " ORDER BY entity_id");
        while (stmt.step()) {
            const auto ids = roaring::Bitmap::deserializePortable(stmt.columnBlob(1)).toArray();
            // Skips a stored bitmap without ids, so that it compares equal to no row at all. An
            // incremental update and a full rebuild may differ in that without describing
            // different graphs.
            if (ids.empty()) {
                continue;
            }
            std::string row = std::string(table) + " " + stmt.columnText(0) + ":";
            for (const std::uint32_t id : ids) {
                row += " " + std::to_string(id);
            }
            out.push_back(row);
        }
    }
    for (std::string& line : lines(db, "SELECT * FROM graph_entity_degree ORDER BY entity_id")) {
        out.push_back(std::move(line));
    }
    return out;
}

// Every graph row that belongs to a workspace other than `w`, creation times included.
std::vector<std::string> rowsOutside(const Database& db, const std::string& w) {
    // Selects entities by their current owner in graph_entity, for the tables that don't store a
    // workspace themselves.
    const std::string others_e = "entity_id IN (SELECT entity_id FROM graph_entity WHERE "
                                 "workspace_id <> '" +
                                 w + "')";
    const std::string queries[] = {
        "SELECT * FROM graph_entity WHERE workspace_id <> '" + w + "' ORDER BY entity_id",
        "SELECT * FROM graph_entity_alias WHERE " + others_e + " ORDER BY term, entity_id",
        "SELECT * FROM graph_relation WHERE workspace_id <> '" + w + "' ORDER BY relation_id",
        "SELECT * FROM graph_relation_property WHERE relation_id IN (SELECT relation_id FROM "
        "graph_relation WHERE workspace_id <> '" +
            w + "') ORDER BY relation_id, property_key",
        "SELECT * FROM graph_entity_document WHERE " + others_e + " ORDER BY 1, 2, 3",
        "SELECT * FROM graph_entity_chunk WHERE workspace_id <> '" + w + "' ORDER BY 1, 3, 4, 5",
        "SELECT * FROM graph_lj_out WHERE " + others_e + " ORDER BY entity_id",
        "SELECT * FROM graph_lj_in WHERE " + others_e + " ORDER BY entity_id",
        "SELECT * FROM graph_entity_degree WHERE " + others_e + " ORDER BY entity_id",
    };
    std::vector<std::string> out;
    for (const std::string& sql : queries) {
        for (std::string& line : lines(db, sql)) {
            out.push_back(std::move(line));
        }
    }
    return out;
}

} // namespace

TEST(ReindexProperty, RandomRawGraphsMatchSetBasedReferences) {
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // The same seed repeats the same graph on one standard library. The output of
        // uniform_int_distribution is left to the implementation, so a failing seed may describe
        // another graph elsewhere.
        std::mt19937 rng(seed);
        const Database db = schemaDb();
        const RandomStore store = fillRandom(db, rng);
        addTable(db, false, "docs", 3);
        for (const std::string& w : store.workspaces) {
            // All workspaces are projected first, so the second projection below takes place
            // beside neighbours whose rows and adjacency must survive.
            reindex_http::reindexGraph(db, w, 3);
        }
        // Change one workspace's raw graph and project it again.
        const std::string& w = store.workspaces[seed % 3];
        // Dropping each third relation leaves some properties without an owner, and setting the
        // confidences to 0.1 gives a value that float rounding changes. A projection that kept old
        // rows would differ from the reference in both respects.
        db.exec("PRAGMA foreign_keys = OFF; DELETE FROM relations_raw WHERE workspace_id = '" + w +
                "' AND relation_id % 3 = 0; UPDATE entities_raw SET confidence = 0.1 WHERE "
                "workspace_id = '" +
                w + "'; PRAGMA foreign_keys = ON;");
        // Read after the raw change and before the second projection, with creation times, so even
        // neighbouring rows rewritten with equal content could show up.
        const std::vector<std::string> others = rowsOutside(db, w);
        reindex_http::reindexGraph(db, w, 3);
        EXPECT_EQ(projected(db, w), reference(db, w, 3));
        EXPECT_EQ(rowsOutside(db, w), others);

        // Has to be saved before rebuildAdjacency, which replaces the tables it was read from. It
        // holds the adjacency of all workspaces, so an error in a neighbour's bitmap counts as
        // well.
        const std::vector<std::string> incremental = adjacency(db);
        graph_sqlite::rebuildAdjacency(db);
        // The bitmaps and degrees maintained by single-workspace projections have to equal those
        // computed from the whole graph at once.
        EXPECT_EQ(incremental, adjacency(db));

        // The generator writes assignments for workspace wa and collection docs alone, so the
        // plain count by target kind is the right reference without further filters.
        EXPECT_EQ(reindex_http::reindexAll(db, "wa", "docs", 3).facet_assignments,
                  static_cast<std::uint64_t>(scalar(
                      db, "SELECT COUNT(*) FROM facet_assignments_raw WHERE target_kind = 'doc'")));
        // Turns the model round, from document to values into value to documents. The outer map is
        // visited by ascending document id, so each list is sorted in the way that posting()
        // returns it. Documents assigned a value twice appear once.
        std::map<std::string, std::vector<std::uint32_t>> model;
        for (const auto& [doc, values] : store.assignments) {
            for (const std::string& value : values) {
                model[value].push_back(doc);
            }
        }
        for (const auto& [value, docs] : model) {
            EXPECT_EQ(posting(db, 3, "topic.kind", value), docs) << value;
        }
    }
}
} // namespace import_pipeline_test
