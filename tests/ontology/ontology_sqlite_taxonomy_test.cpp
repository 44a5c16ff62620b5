// The taxonomy import into facet tables and the projections of taxonomy facts, on small in-memory
// databases: postings, value nodes and children, the transaction behaviour on failures, and the
// projection sentence.
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "ontology/ontology_sqlite.hpp"
#include "search/facet_sqlite_facets.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <string>
#include <vector>

namespace ontology_sqlite_taxonomy_test {
namespace {

using facet_sqlite::Database;
using ontology_sqlite::TaxonomyFacetLevel;
using ontology_sqlite::TaxonomyNodeImport;
using test_support::errorOf;
using test_support::lines;
using test_support::scalar;
using test_support::text;

// The SQL strings in these tests spell the id out as 7001, so a change here must reach those
// literals too.
constexpr std::uint64_t kTable = 7001;

// Builds an import record that is valid as it stands. The node id and the label derive from
// doc_id, so node("n1", 1) carries "player:1" and "Node 1", and the expected strings below rely on
// that. Without explicit levels a node gets category=search and region=eu, which makes any two
// default nodes share both values.
TaxonomyNodeImport node(std::string id, std::uint64_t doc_id,
                        std::vector<TaxonomyFacetLevel> levels = {{"category", "search", 1},
                                                                  {"region", "eu", 2}}) {
    TaxonomyNodeImport n;
    n.id = std::move(id);
    n.workspace_id = "default";
    n.doc_id = doc_id;
    n.node_id = "player:" + std::to_string(doc_id);
    n.label = "Node " + std::to_string(doc_id);
    n.levels = std::move(levels);
    n.schema_id = "quellfin:taxonomy";
    n.entity_type = "taxonomy_node";
    return n;
}

// Fixes the schema, the table name and the table id, so that the tests differ only in the nodes
// they pass. Calling it twice on one database is a re-import into the same facet table.
void import(const Database& db, const std::vector<TaxonomyNodeImport>& nodes) {
    ontology_sqlite::importTaxonomyIntoFacets(db, "public", "taxo", kTable, 4, nodes);
}

// Snapshot of both facet tables as text, postings first and value nodes after them. The blobs go
// through hex(), so comparing two snapshots compares stored bytes and not just the decoded sets.
// The ORDER BY clauses keep the rows comparable between calls.
std::vector<std::string> facetState(const Database& db) {
    std::vector<std::string> out =
        lines(db, "SELECT facet_id, facet_value, chunk_id, "
                  "hex(posting_blob) FROM facet_postings ORDER BY 1, 2, 3");
    for (auto& l : lines(db, "SELECT value_id, facet_id, facet_value, hex(children_blob) FROM "
                             "facet_value_nodes ORDER BY 1")) {
        out.push_back(std::move(l));
    }
    return out;
}

// Decodes one stored posting into its doc ids. The loaded bitmap is dereferenced at once, so ask
// only for a facet value that has been imported.
std::vector<std::uint32_t> postingOf(const Database& db, std::uint32_t facet, std::string value) {
    return facet_sqlite::loadPostingBitmap(db, kTable, facet, value, 0)->toArray();
}

// Two nodes with equal levels must meet in the same rows. The value ids handed out here (search 1,
// eu 2) are what the later child checks refer to, so the order of the imports in this test
// matters.
TEST(TaxonomyImport, SharedLevelsShareOnePostingAndOneChildLink) {
    const Database db = test_support::schemaDb();
    import(db, {node("n1", 1), node("n3", 3)});
    // The array holds doc ids: n1 has doc id 1 and n3 has 3, and both sit under "search" as well
    // as under "eu".
    EXPECT_EQ(postingOf(db, 1, "search"), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(postingOf(db, 2, "eu"), (std::vector<std::uint32_t>{1, 3}));
    // Two nodes with two levels make four pairs, but they fall on two distinct facet values, hence
    // two rows and not four.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM facet_postings"), 2);
    EXPECT_EQ(lines(db, "SELECT value_id, facet_id, facet_value FROM facet_value_nodes ORDER BY 1"),
              (std::vector<std::string>{"1|1|'search'", "2|2|'eu'"}));
    // Children are value ids, not facet ids or doc ids: the 2 is the value node of "eu", linked
    // once although both nodes name it.
    EXPECT_EQ(facet_sqlite::loadFacetChildren(db, kTable, 1)->toArray(),
              (std::vector<std::uint32_t>{2}));
    // A value with nothing below it stores NULL for its children, not a serialized empty set.
    EXPECT_EQ(text(db, "SELECT children_blob IS NULL FROM facet_value_nodes WHERE value_id = 2"),
              "1");
    // Compared as text, so the member order counts: the three fixed members come first, then one
    // member for each level in level order.
    EXPECT_EQ(text(db, "SELECT facets_json FROM agent_facts WHERE id = 'n1'"),
              R"({"node_id":"player:1","label":"Node 1","entity_type":"taxonomy_node",)"
              R"("category":"search","region":"eu"})");
    EXPECT_EQ(lines(db, "SELECT facet_id, facet_name FROM facet_definitions WHERE table_id = 7001 "
                        "ORDER BY 1"),
              (std::vector<std::string>{"1|'category'", "2|'region'"}));

    // A re-import updates the facts in place and leaves postings and children byte for byte.
    const std::vector<std::string> before = facetState(db);
    // Id and doc id stay the same, so the import meets the stored fact n1 again. Only the label
    // differs, and it must reach the fact's content without touching the facet tables.
    TaxonomyNodeImport relabelled = node("n1", 1);
    relabelled.label = "Renamed";
    import(db, {relabelled, node("n3", 3)});
    EXPECT_EQ(facetState(db), before);
    EXPECT_EQ(text(db, "SELECT content FROM agent_facts WHERE id = 'n1'"), "Renamed");
    // Still two facts: n1 and n3 were updated, not added a second time.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM agent_facts"), 2);

    // A single level makes no value node; a third level chains under the second.
    import(db, {node("n5", 5,
                     {{ "category",
                        "solo",
                        1 }}),
                node("n6", 6, {{"category", "search", 1}, {"region", "us", 2}, {
                                   "city",
                                   "x",
                                   3
                               }})});
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM facet_value_nodes WHERE facet_value = 'solo'"), 0);
    // "search" keeps value id 1 and gains "us" as a second child. As "solo" took no value id, "us"
    // gets 3, the next after "eu" with 2.
    EXPECT_EQ(facet_sqlite::loadFacetChildren(db, kTable, 1)->toArray(),
              (std::vector<std::uint32_t>{2, 3}));
    // The third level "x" becomes value id 4 and hangs under "us" (3), not directly under "search"
    // (1).
    EXPECT_EQ(facet_sqlite::loadFacetChildren(db, kTable, 3)->toArray(),
              (std::vector<std::uint32_t>{4}));
}

// Runs each failure twice, once in autocommit and once inside a transaction of the caller. In the
// first run the import has to undo everything itself; in the second it must leave the open
// transaction and its earlier writes alone.
TEST(TaxonomyImport, FailuresRollBackOnlyWhatTheImportBegan) {
    struct Case {
        std::string name;
        // May be empty when a bare schema is enough. Calling an empty std::function throws, so
        // both runs test it first.
        std::function<void(const Database&)> prepare;
        std::vector<TaxonomyNodeImport> nodes;
        Error expected;
    };
    // Takes the id n1 for workspace w9. Its doc id is 50, so it does not clash with doc id 1 of
    // the imported n1, and the workspace is the one thing left to object to.
    const auto otherWorkspaceFact = [](const Database& db) {
        db.exec(
            "INSERT INTO agent_facts(id, schema_id, content, facets_json, workspace_id, doc_id) "
            "VALUES ('n1', 'quellfin:taxonomy', 'theirs', '{}', 'w9', 50)");
    };
    // The reverse setup: same workspace and a different fact id, but doc id 1 is already in use,
    // so the import of n1 collides on the doc id alone.
    const auto docIdHolder = [](const Database& db) {
        db.exec(
            "INSERT INTO agent_facts(id, schema_id, content, facets_json, workspace_id, doc_id) "
            "VALUES ('other', 's', 'c', '{}', 'default', 1)");
    };
    // Each list starts with the valid node n0, so there is something written by the time the
    // second node fails. Cut to 32 bits, 2^32 and 2^36 would both become 0, which is the doc id of
    // n0, so without the range check the big node would pass for n0 in the postings.
    const std::vector<Case> cases = {
        {"id of 2^32",
         nullptr,
         {node("n0", 0), node("big", std::uint64_t{1} << 32)},
         Error::ValueOutOfRange},
        {"id of 2^36",
         nullptr,
         {node("n0", 0), node("big", std::uint64_t{1} << 36)},
         Error::ValueOutOfRange},
        {"fact of another workspace",
         otherWorkspaceFact,
         {node("n0", 0), node("n1", 1)},
         Error::WorkspaceMismatch},
        {"doc id held by another fact",
         docIdHolder,
         {node("n0", 0), node("n1", 1)},
         Error::FactDocIdConflict},
        // Copied as it is, the byte would leave a facets_json no reader accepts.
        {"label not UTF-8",
         nullptr,
         {node("n0", 0),
          [] {
              TaxonomyNodeImport bad = node("bad", 1);
              // In UTF-8 the byte 0xE9 opens a three-byte sequence, and here nothing follows it.
              bad.label = "caf\xe9";
              return bad;
          }()},
         Error::InvalidArguments},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            const Database db = test_support::schemaDb();
            if (c.prepare) {
                c.prepare(db);
            }
            // Taken after prepare, so the prepared fact belongs to the state that must survive
            // unchanged.
            const auto facts = lines(db, "SELECT * FROM agent_facts ORDER BY id");
            EXPECT_EQ(errorOf([&] { import(db, c.nodes); }), c.expected);
            // Back in autocommit: the import closed the transaction it had begun, even though it
            // failed.
            EXPECT_TRUE(db.inAutocommit());
            EXPECT_EQ(lines(db, "SELECT * FROM agent_facts ORDER BY id"), facts);
            EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM facet_postings"), 0);
            // The registration of the facet table is undone as well, not only its postings.
            EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM facet_tables WHERE table_id = 7001"), 0);
        }
        {
            // Inside the caller's transaction the import's writes stay for the caller to decide.
            const Database db = test_support::schemaDb();
            if (c.prepare) {
                c.prepare(db);
            }
            db.exec("BEGIN");
            EXPECT_EQ(errorOf([&] { import(db, c.nodes); }), c.expected);
            // The caller's BEGIN is still in force, so the import neither committed nor rolled
            // back.
            EXPECT_FALSE(db.inAutocommit());
            // The row of n0, written before the failing node, is visible here, which also proves
            // that the first run above had something to undo.
            EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM agent_facts WHERE id = 'n0'"), 1);
            db.exec("ROLLBACK");
        }
    }
}

// A posting that cannot be decoded or read must stop the import. Treating it as empty would write
// back a posting that holds just the new doc id and lose the stored ones.
TEST(TaxonomyImport, UnreadableStoredPostingIsNeverOverwritten) {
    const Database db = test_support::schemaDb();
    import(db, {node("n1", 1)});
    // Damages the "eu" posting only. Node n2 shares that value, so its import has to read these
    // four bytes before it can add doc id 2.
    db.exec("UPDATE facet_postings SET posting_blob = x'00112233' WHERE facet_value = 'eu'");
    EXPECT_EQ(errorOf([&] { import(db, {node("n2", 2)}); }), Error::DeserializeFailed);
    EXPECT_EQ(text(db, "SELECT hex(posting_blob) FROM facet_postings WHERE facet_value = 'eu'"),
              "00112233");

    const std::string stored =
        text(db, "SELECT hex(posting_blob) FROM facet_postings WHERE facet_value = 'search'");
    // Interrupt every statement: the posting read fails instead of passing for an empty posting.
    sqlite3_progress_handler(
        db.handle(), 1, [](void*) { return 1; }, nullptr);
    // A progress handler that returns non-zero makes SQLite interrupt the running statement, and
    // the interval of 1 gives it the earliest chance to do so.
    EXPECT_EQ(errorOf([&] { ontology_sqlite::appendPostingDoc(db, kTable, 1, "search", 4, 9); }),
              Error::StepFailed);
    // The handler has to go before the next query, which would be interrupted too.
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
    EXPECT_EQ(text(db, "SELECT hex(posting_blob) FROM facet_postings WHERE facet_value = 'search'"),
              stored);
}

// Round trip of random strings: what renderTaxonomyFacetsJson writes, the JSON reader must return
// unchanged, member names included.
TEST(TaxonomyImport, FacetsJsonOfAnyTextParsesBack) {
    // A fixed seed repeats the same 200 inputs in every run, so a failure can be reproduced.
    std::mt19937 rng(41);
    // Code points from control bytes to four-byte characters, encoded as UTF-8.
    const auto randomText = [&rng] {
        static const std::vector<std::uint32_t> pool = {0x00, 0x01, 0x08,   0x09,   0x0A, 0x0D,
                                                        0x1F, '"',  '\\',   '/',    'a',  ' ',
                                                        0x7F, 0xE9, 0x20AC, 0x1F600};
        std::string out;
        // Lengths run from 0 to 7, so empty strings are covered too.
        const std::size_t len = rng() % 8;
        for (std::size_t i = 0; i < len; ++i) {
            test_support::appendUtf8(out, pool[rng() % pool.size()]);
        }
        return out;
    };
    for (int i = 0; i < 200; ++i) {
        // The leading "f" keeps the facet name from being empty or equal to node_id, label or
        // entity_type.
        TaxonomyNodeImport n = node("n", 1, {{"f" + randomText(), randomText(), 1}});
        n.node_id = randomText();
        n.label = randomText();
        n.entity_type = randomText();
        const std::string json = ontology_sqlite::renderTaxonomyFacetsJson(n);
        SCOPED_TRACE(json);
        json_reader::ParseOptions options;
        options.allow_duplicate_members = true;
        const json_reader::Value value = json_reader::parse(json, options);
        // Three fixed members plus one level make four. This is an ASSERT because the checks below
        // index into members.
        ASSERT_EQ(value.members.size(), 4U);
        EXPECT_EQ(value.members[0].second.text, n.node_id);
        EXPECT_EQ(value.members[1].second.text, n.label);
        EXPECT_EQ(value.members[2].second.text, n.entity_type);
        EXPECT_EQ(value.members[3].first, n.levels[0].facet_name);
        EXPECT_EQ(value.members[3].second.text, n.levels[0].facet_value);
    }
}

TEST(TaxonomyProjections, ContentPhrasesAndRecords) {
    struct Case {
        std::string facets_json;
        std::string content;
        std::string expected;
    };
    // The node is named by node_id, entity_id, name or label, and by the fact's content when
    // facets_json offers none of them or is not JSON at all. A label equal to that name is not
    // repeated, as the first case shows, and a numeric category is printed as its digits.
    const std::vector<Case> cases = {
        {R"({"node_id":"p:1","label":"p:1"})", "c", "Taxonomy node p:1"},
        {R"({"node_id":"p:1","label":"Ada"})", "c", "Taxonomy node p:1 labeled Ada"},
        {R"({"entity_id":"e:2","domain":"sport","category":"search","main_category":"games"})", "c",
         "Taxonomy node e:2 in domain sport under category search with main category games"},
        {R"({"name":"n","category":42})", "c", "Taxonomy node n under category 42"},
        {R"({"label":"Only label"})", "c", "Taxonomy node Only label"},
        {R"({"category":"x"})", "Fallback", "Taxonomy node Fallback under category x"},
        {"not json", "Fallback", "Taxonomy node Fallback"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.facets_json);
        ontology_sqlite::FacetRecord fact;
        fact.facets_json = c.facets_json;
        fact.content = c.content;
        EXPECT_EQ(ontology_sqlite::renderTaxonomyProjectionContent(
                      fact, ontology_sqlite::extractFacetIdentity(fact)),
                  c.expected);
    }

    const Database db = test_support::schemaDb();
    TaxonomyNodeImport typed = node("n2", 2);
    TaxonomyNodeImport untyped = node("n1", 1);
    import(db, {typed, untyped});
    // Leaves n1 without label, category and entity_type. Its sentence then shrinks to "Taxonomy
    // node u", and its source_type falls back to 'taxonomy', while n2 keeps 'taxonomy_node' from
    // its own JSON.
    db.exec("UPDATE agent_facts SET facets_json = '{\"node_id\":\"u\"}' WHERE id = 'n1'");
    // Same schema but workspace w9: no projection may appear for it when "default" is
    // materialized.
    db.exec("INSERT INTO agent_facts(id, schema_id, content, facets_json, workspace_id, doc_id) "
            "VALUES ('elsewhere', 'quellfin:taxonomy', 'x', '{}', 'w9', 9)");
    ontology_sqlite::materializeTaxonomyProjections(db, "default", "agent-1");
    // The region of n2 is stored in its facets but has no phrase in the sentence; of its two
    // levels only the category shows.
    EXPECT_EQ(lines(db, "SELECT id, agent_id, scope, proj_type, content, weight, source_ref, "
                        "source_type, status FROM projections ORDER BY id"),
              (std::vector<std::string>{
                  "'taxonomy-proj:n1'|'agent-1'|'default'|'FACT'|'Taxonomy node u'|"
                  "r3fe99999a0000000|'n1'|'taxonomy'|'active'",
                  "'taxonomy-proj:n2'|'agent-1'|'default'|'FACT'|'Taxonomy node player:2 "
                  "labeled Node 2 under category search'|r3fe99999a0000000|'n2'|"
                  "'taxonomy_node'|'active'"}));
}

TEST(TaxonomyImport, StatementsUseTheirIndexes) {
    const Database db = test_support::schemaDb();
    // SQLite itself names the sqlite_autoindex entries after the table and the position of the
    // PRIMARY KEY or UNIQUE constraint, so reordering constraints in the schema changes the names
    // expected here.
    const test_support::IndexedPlan plans[] = {
        {std::string(ontology_sqlite::sql::kFactWorkspaceSql), "agent_facts",
         "sqlite_autoindex_agent_facts_1", false},
        {std::string(ontology_sqlite::sql::kValueNodeChildrenSql), "facet_value_nodes",
         "sqlite_autoindex_facet_value_nodes_1", false},
        {std::string(ontology_sqlite::sql::kTaxonomyFactsSql), "agent_facts",
         "agent_facts_workspace_schema_idx", true},
    };
    test_support::expectIndexedPlans(db, plans);
}

} // namespace
} // namespace ontology_sqlite_taxonomy_test
