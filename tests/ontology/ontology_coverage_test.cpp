// The coverage report and the agent-fact readers behind it: identities, facet rendering, the
// entity-type filter, gap fall-backs and order, projection counts, decay and the failures that
// must end the report.
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "graph/graph_sqlite.hpp"
#include "ontology/coverage_toon.hpp"
#include "ontology/ontology_sqlite.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "store/facts_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace ontology_coverage_test {
namespace {

namespace os = ontology_sqlite;
using facet_sqlite::Database;
using facet_sqlite::Statement;
using test_support::errorOf;

// Facts written here pass the checks of the fact writer, so their facets have to be an object
// without repeated keys. The views in the record are needed just until writeFact returns, and the
// workspace defaults to the one that the reports below ask for.
void addFact(const Database& db, std::string_view id, std::string_view schema_id,
             std::string_view content, std::string_view facets_json,
             std::string_view workspace_id = "w9") {
    facts_sqlite::FactWrite fact;
    fact.id = id;
    fact.workspace_id = workspace_id;
    fact.schema_id = schema_id;
    fact.content = content;
    fact.facets_json = facets_json;
    facts_sqlite::writeFact(db, fact);
}

// Facets the fact writer refuses (not an object, repeated keys) go in directly.
void addRawFact(const Database& db, std::string_view id, std::string_view content,
                std::string_view facets_json) {
    // The schema and workspace are fixed in the SQL, so each row added this way counts as a
    // declared node of w9. The columns that are not named keep their defaults.
    Statement stmt(db, "INSERT INTO agent_facts(id, schema_id, content, facets_json, workspace_id) "
                       "VALUES (?1, 'quellfin:taxonomy', ?2, ?3, 'w9')");
    stmt.bindText(1, id).bindText(2, content).bindText(3, facets_json);
    stmt.stepDone();
}

// Entities start live and with full confidence. The id is 32 bits wide here, so the test for a
// larger id has to insert its row with plain SQL.
void addEntity(const Database& db, std::uint32_t id, std::string_view type, std::string_view name,
               float confidence = 1.0F, std::string_view workspace_id = "w9") {
    graph_sqlite::upsertEntityFull(db, id, workspace_id, type, name, confidence, "{}");
}

// A small taxonomy: n1 is covered, n2 is a gap whose label names entity 2.
Database fixtureDb() {
    Database db = test_support::schemaDb();
    collections_sqlite::ensureWorkspace(db, {.workspace_id = "w9", .domain_profile = "finance"});
    // The node_id equals the name of entity 1, and this match is what makes the node covered.
    addFact(db, "f1", "quellfin:taxonomy", "Alpha", R"({"node_id":"n1","entity_type":"Concept"})");
    // No entity is called "n2", so this node is a gap. Its label does match entity 2, which does
    // not cover the node but gives the gap a confidence.
    addFact(db, "f2", "quellfin:taxonomy", "Beta",
            R"({"node_id":"n2","label":"Beta","entity_type":"Concept","criticality":"high"})");
    // The schema "agent:note" does not declare nodes: this row adds to the count of facets but not
    // to the total of nodes, which is why reports on this fixture show 3 rows and 2 nodes.
    addFact(db, "f3", "agent:note", "Gamma", R"({"node_id":"n3"})");
    addEntity(db, 1, "Concept", "n1");
    addEntity(db, 2, "Concept", "Beta");
    return db;
}

// Parses a JSON text and renders it in one step. The texts passed in have to be valid JSON, since
// malformed input is the subject of the extraction test instead.
std::optional<std::string> render(std::string_view json) {
    return os::jsonScalarToOwnedString(json_reader::parse(json));
}

TEST(OntologyFacets, ScalarRendering) {
    struct Case {
        std::string_view json;
        std::optional<std::string> text;
    };
    // Integers that fit 64 signed bits keep their digits, and fractions and exponents are written
    // out without an exponent, so 1e-7 becomes "0.0000001". Null, arrays and objects have no text
    // at all, which is different from the empty text of an empty string.
    const Case cases[] = {
        {"2.5", "2.5"},
        {"2.0", "2"},
        {"1e-7", "0.0000001"},
        {"1E2", "100"},
        {"-0.5", "-0.5"},
        {"42", "42"},
        {"-0", "0"},
        {"-9223372036854775808", "-9223372036854775808"},
        // Beyond 64 bits or beyond the double range: as written.
        {"9223372036854775808", "9223372036854775808"},
        {"-9223372036854775809", "-9223372036854775809"},
        {"1e400", "1e400"},
        {"-1.5e400", "-1.5e400"},
        // Below the double range the nearest double is a zero.
        {"1e-400", "0"},
        {"true", "true"},
        {"false", "false"},
        {R"("a\u0041\n")", "aA\n"},
        {R"("")", ""},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
        {R"({"a":1})", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(render(c.json), c.text) << c.json;
    }
}

// Facets come from stored rows, so a broken text has to mean "no value" and not an error. The
// cases cover a missing brace, empty input, a byte that is not valid UTF-8, and JSON that is no
// object.
TEST(OntologyFacets, MemberExtractionNeverFails) {
    struct Case {
        std::string_view facets;
        std::string_view key;
        std::optional<std::string> value;
    };
    // A number is rendered from its value and not from its spelling, so 1.50 gives "1.5". A
    // present empty string is returned as such, while null counts as absent, and a repeated key
    // yields neither of its values.
    const Case cases[] = {
        {R"({"label":"L","n":1.50})", "label", "L"},
        {R"({"label":"L","n":1.50})", "n", "1.5"},
        {R"({"label":""})", "label", ""},
        {R"({"label":null})", "label", std::nullopt},
        {R"({"other":"x"})", "label", std::nullopt},
        {R"({"label":"a","label":"b"})", "label", std::nullopt}, // repeated key
        {R"(["label"])", "label", std::nullopt},
        {R"("label")", "label", std::nullopt},
        {R"({"label":"x")", "label", std::nullopt},
        {"", "label", std::nullopt},
        {"\xff", "label", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(os::extractFacetJsonValue(c.facets, c.key), c.value) << c.facets;
    }
}

// The identity is the first usable member in the order node_id, entity_id, name, label, and the
// fact's content when none of them is usable.
TEST(OntologyFacets, IdentityMembersInOrder) {
    struct Case {
        std::string_view facets;
        std::string identity;
    };
    // Empty strings, null, arrays and objects are passed over, but other scalars count: false
    // gives "false" and 42 gives "42". Facets that cannot be read as one object with distinct keys
    // go straight to the content, even if a node_id can be seen in them.
    const Case cases[] = {
        {R"({"label":"L","name":"N","entity_id":"E","node_id":"I"})", "I"},
        {R"({"label":"L","name":"N","entity_id":"E"})", "E"},
        {R"({"label":"L","name":"N"})", "N"},
        {R"({"label":"L"})", "L"},
        {R"({"node_id":"","name":"N"})", "N"},
        {R"({"node_id":null,"entity_id":[1],"name":{},"label":false})", "false"},
        {R"({"entity_id":42})", "42"},
        {R"({"node_id":""})", "content"},
        {R"({})", "content"},
        {R"({"node_id":"a","node_id":"b"})", "content"},
        {"not json", "content"},
        {R"([{"node_id":"a"}])", "content"},
    };
    for (const Case& c : cases) {
        // The content is the same in all cases, so a result of "content" proves that no member was
        // used.
        const os::FacetRecord fact{.id = "f",
                                   .schema_id = "quellfin:taxonomy",
                                   .content = "content",
                                   .facets_json = std::string(c.facets),
                                   .workspace_id = "w9",
                                   .source_ref = std::nullopt};
        EXPECT_EQ(os::extractFacetIdentity(fact), c.identity) << c.facets;
    }
}

// An empty list accepts every type, even the empty one. A list with entries compares bytes
// exactly, without folding case or trimming, so "concept" and "Concept " both miss "Concept".
TEST(OntologyFacets, EntityTypeFilter) {
    const std::vector<std::string> none;
    const std::vector<std::string> some = {"Concept", "Other"};
    EXPECT_TRUE(os::matchesEntityTypes(none, "anything"));
    EXPECT_TRUE(os::matchesEntityTypes(none, ""));
    EXPECT_TRUE(os::matchesEntityTypes(some, "Other"));
    EXPECT_FALSE(os::matchesEntityTypes(some, "concept"));
    EXPECT_FALSE(os::matchesEntityTypes(some, "Concept "));
}

TEST(OntologyFacets, FactRows) {
    const Database db = test_support::schemaDb();
    // Constant rows stand in for table rows. facetFromRow reads by position, so the seven columns
    // must stay in this order: id, schema, content, facets, workspace, document id, source
    // reference.
    const auto read = [&](std::string_view select) {
        Statement stmt(db, select);
        // The statement has to stand on a row before any column is read, so the step comes first.
        EXPECT_TRUE(stmt.step());
        return os::facetFromRow(stmt);
    };
    const os::FacetRecord full = read("SELECT 'i', 's', 'c', '{}', 'w', 7, 'ref'");
    EXPECT_EQ(full.id, "i");
    EXPECT_EQ(full.schema_id, "s");
    EXPECT_EQ(full.content, "c");
    EXPECT_EQ(full.facets_json, "{}");
    EXPECT_EQ(full.workspace_id, "w");
    EXPECT_EQ(full.doc_id, 7U);
    EXPECT_EQ(full.source_ref, "ref");
    // The last two columns may be NULL: a missing document id reads as 0, and a missing source
    // reference stays absent and does not become an empty text.
    const os::FacetRecord bare = read("SELECT 'i', 's', 'c', '{}', 'w', NULL, NULL");
    EXPECT_EQ(bare.doc_id, 0U);
    EXPECT_EQ(bare.source_ref, std::nullopt);

    // The id, the facets and the workspace are required. Each row here has NULL in one of them and
    // nothing else out of order, so the error can be traced to that column.
    for (const std::string_view select :
         {"SELECT NULL, 's', 'c', '{}', 'w', 1, NULL", "SELECT 'i', 's', 'c', NULL, 'w', 1, NULL",
          "SELECT 'i', 's', 'c', '{}', NULL, 1, NULL"}) {
        Statement stmt(db, select);
        ASSERT_TRUE(stmt.step());
        EXPECT_EQ(errorOf([&] { os::facetFromRow(stmt); }), Error::MissingRow) << select;
    }
    // A negative document id is refused, in contrast to NULL, which reads as 0.
    Statement negative(db, "SELECT 'i', 's', 'c', '{}', 'w', -1, NULL");
    ASSERT_TRUE(negative.step());
    EXPECT_EQ(errorOf([&] { os::facetFromRow(negative); }), Error::ValueOutOfRange);
}

// ---------------------------------------------------------------------------------------------
// The report

TEST(OntologyCoverage, FixtureReportAndDocument) {
    const Database db = fixtureDb();
    const os::CoverageReport report = os::coverageReport(db, "w9");
    EXPECT_EQ(report.summary.workspace_id, "w9");
    // Of the two declared nodes n1 has an entity of its name and n2 has none, which gives 1 of 2
    // and a ratio of exactly 0.5.
    EXPECT_EQ(report.summary.covered_nodes, 1U);
    EXPECT_EQ(report.summary.total_nodes, 2U);
    EXPECT_EQ(report.summary.graph_entities, 2U);
    EXPECT_EQ(report.summary.facet_rows, 3U);
    EXPECT_EQ(report.summary.projection_rows, 0U);
    EXPECT_EQ(report.summary.coverage_ratio, 0.5);
    ASSERT_EQ(report.gaps.size(), 1U);
    EXPECT_EQ(report.gaps[0].id, "n2");
    EXPECT_EQ(report.gaps[0].label, "Beta");
    EXPECT_EQ(report.gaps[0].entity_type, "Concept");
    EXPECT_EQ(report.gaps[0].criticality, "high");
    // Entity 2 matches by label and type but has no successful run: 0.1 in single precision.
    EXPECT_EQ(report.gaps[0].decayed_confidence, static_cast<double>(0.1F));

    // The whole document is compared, so the order of keys, the indentation, the tab delimiter in
    // the table header and the missing line feed at the end are all part of the contract. The
    // confidence prints with the digits of the single-precision 0.1 widened to a double.
    EXPECT_EQ(toon_exports::encodeCoverageReportAlloc(report),
              "kind: coverage_report\n"
              "summary:\n"
              "  workspace_id: w9\n"
              "  covered_nodes: 1\n"
              "  total_nodes: 2\n"
              "  graph_entities: 2\n"
              "  facet_rows: 3\n"
              "  projection_rows: 0\n"
              "  coverage_ratio: 0.5\n"
              "gaps[1\t]{id\tlabel\tentity_type\tcriticality\tdecayed_confidence}:\n"
              "  n2\tBeta\tConcept\thigh\t0.10000000149011612");

    // Another workspace sees none of it.
    const os::CoverageReport other = os::coverageReport(db, "w8");
    EXPECT_EQ(other.summary.facet_rows, 0U);
    EXPECT_EQ(other.summary.graph_entities, 0U);
    // With no nodes there is no ratio: it is absent rather than 0, which would claim that nothing
    // is covered.
    EXPECT_EQ(other.summary.coverage_ratio, std::nullopt);
}

// The filter narrows nodes and entities but not the number of facet rows, which stays at 3. The
// ratio is absent because no node is left to divide by.
TEST(OntologyCoverage, FilterThatMatchesNothingPrintsNulls) {
    const Database db = fixtureDb();
    const std::vector<std::string> types = {"Other"};
    const os::CoverageReport report = os::coverageReport(db, "w9", types);
    EXPECT_EQ(report.summary.total_nodes, 0U);
    EXPECT_EQ(report.summary.covered_nodes, 0U);
    EXPECT_EQ(report.summary.graph_entities, 0U);
    EXPECT_EQ(report.summary.facet_rows, 3U);
    EXPECT_EQ(report.summary.coverage_ratio, std::nullopt);
    EXPECT_TRUE(report.gaps.empty());
    const std::string doc = toon_exports::encodeCoverageReportAlloc(report);
    // The line feeds on both sides make the search match the complete line, so the null is known
    // to be the whole value.
    EXPECT_NE(doc.find("\n  coverage_ratio: null\n"), std::string::npos) << doc;

    // An empty list is no filter at all.
    const std::vector<std::string> empty;
    EXPECT_EQ(os::coverageReport(db, "w9", empty).summary.total_nodes, 2U);
}

// One fixture holding each rule of the node loop; every gap's fields are compared.
TEST(OntologyCoverage, NodeRules) {
    Database db = test_support::schemaDb();
    // Covered by name alone, whatever the entity's type.
    addFact(db, "c1", "loomcore:ontology", "x", R"({"node_id":"Acme","entity_type":"Company"})");
    // The fact says Company and the entity is a Person. Without a filter the types are not
    // compared for coverage, so the node counts as covered.
    addEntity(db, 10, "Person", "Acme");
    // A deprecated entity covers nothing.
    addFact(db, "c2", "quellfin:ontology", "x", R"({"node_id":"Gone","entity_type":"Company"})");
    addEntity(db, 11, "Company", "Gone");
    // The entity has both the name and the type of its node, so the deprecation mark is the one
    // thing that keeps it from covering.
    db.exec("UPDATE graph_entity SET deprecated_at = 1 WHERE entity_id = 11");
    // No entity_type: "unknown"; no label: the content; no criticality: "normal".
    addFact(db, "c3", "quellfin:taxonomy", "plain", R"({"node_id":"k"})");
    // A present but empty label stays empty.
    addFact(db, "c4", "quellfin:taxonomy", "content4",
            R"({"node_id":"m","label":"","criticality":""})");
    // Unparsable facets: the content serves as identity and label. The current schema's
    // expression index refuses such rows; files from before it may hold them.
    db.exec("DROP INDEX agent_facts_entity_ref_idx");
    addRawFact(db, "c5", "Broken", R"({"node_id":"zz")");
    // The JSON is well formed, but the repeated key makes it unusable as a whole, so this node is
    // called "Twice" after its content and not "a" or "b".
    addRawFact(db, "c6", "Twice", R"({"node_id":"a","node_id":"b"})");
    // A label naming an entity of another type matches nothing; a number renders as digits.
    addFact(db, "c7", "quellfin:taxonomy", "c",
            R"({"entity_id":7,"label":"Acme","entity_type":"Company","criticality":2.50})");
    // Another workspace, and facts of other schemas, are not nodes.
    addFact(db, "c8", "quellfin:taxonomy", "x", R"({"node_id":"elsewhere"})", "w8");
    addFact(db, "c9", "quellfin:taxonomies", "x", R"({"node_id":"near"})");

    const os::CoverageReport report = os::coverageReport(db, "w9");
    // The nodes are c1 to c7. The fact c9 is left out because its schema only starts like a
    // declaring one, but it still counts as a facet row, which makes 8; c8 belongs to w8 and
    // counts in neither. Acme is the one live entity.
    EXPECT_EQ(report.summary.total_nodes, 7U);
    EXPECT_EQ(report.summary.covered_nodes, 1U);
    EXPECT_EQ(report.summary.facet_rows, 8U);
    EXPECT_EQ(report.summary.graph_entities, 1U);
    EXPECT_DOUBLE_EQ(*report.summary.coverage_ratio, 1.0 / 7.0);

    struct Gap {
        std::string id, label, type, criticality;
    };
    // The order is by bytes: digits before capitals, capitals before small letters. "Gone" takes
    // its label "x" from the content, while "m" keeps its empty label and criticality, because a
    // fall-back applies to a missing member and not to an empty one.
    const std::vector<Gap> expected = {
        {"7", "Acme", "Company", "2.5"},     {"Broken", "Broken", "unknown", "normal"},
        {"Gone", "x", "Company", "normal"},  {"Twice", "Twice", "unknown", "normal"},
        {"k", "plain", "unknown", "normal"}, {"m", "", "unknown", ""},
    };
    // The loop below indexes both lists by the same position, so different lengths have to end the
    // test first.
    ASSERT_EQ(report.gaps.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(report.gaps[i].id, expected[i].id);
        EXPECT_EQ(report.gaps[i].label, expected[i].label);
        EXPECT_EQ(report.gaps[i].entity_type, expected[i].type);
        EXPECT_EQ(report.gaps[i].criticality, expected[i].criticality);
        // A confidence needs a live entity that fits both the label and the type. For "7" the
        // label names Acme, but that is a Person and the node is a Company, so the value stays
        // absent.
        EXPECT_EQ(report.gaps[i].decayed_confidence, std::nullopt);
    }

    // With a filter a node without a type counts nowhere, and an entity of a filtered-out type
    // neither counts nor covers.
    const std::vector<std::string> companies = {"Company"};
    // Under the filter the Person entity Acme is skipped, so c1 turns from covered into a gap. The
    // sorted ids are then 7, Acme and Gone, which puts Acme at index 1.
    const os::CoverageReport filtered = os::coverageReport(db, "w9", companies);
    EXPECT_EQ(filtered.summary.total_nodes, 3U); // c1, c2, c7
    EXPECT_EQ(filtered.summary.covered_nodes, 0U);
    EXPECT_EQ(filtered.summary.graph_entities, 0U);
    ASSERT_EQ(filtered.gaps.size(), 3U);
    EXPECT_EQ(filtered.gaps[1].id, "Acme");
}

TEST(OntologyCoverage, GapsSortByIdBytesAndKeepFactOrderOnTies) {
    Database db = test_support::schemaDb();
    // The two nodes called "a" test ties, "B" tests that capitals sort before small letters, and
    // the two-byte character tests that bytes above ASCII sort last.
    const std::pair<std::string_view, std::string_view> nodes[] = {
        {"ab", "1"}, {"a", "first"}, {"\xc3\xa9", "2"}, {"B", "3"}, {"a", "second"}, {"", "4"}};
    int n = 0;
    for (const auto& [id, label] : nodes) {
        // The JSON is put together without escaping, which works as long as ids and labels hold no
        // quotes or backslashes. The running number gives each fact its own id.
        addFact(db, "f" + std::to_string(n++), "quellfin:taxonomy", "c",
                R"({"node_id":")" + std::string(id) + R"(","label":")" + std::string(label) +
                    R"("})");
    }
    const os::CoverageReport report = os::coverageReport(db, "w9");
    std::vector<std::string> order;
    for (const os::CoverageGap& gap : report.gaps) {
        // The label joins the id in the text compared, since the two gaps called "a" could not be
        // told apart by id.
        order.push_back(gap.id + "/" + gap.label);
    }
    // The empty node_id falls back to the label.
    EXPECT_EQ(order, (std::vector<std::string>{"4/4", "B/3", "a/first", "a/second", "ab/1",
                                               "\xc3\xa9/2"}));
}

TEST(OntologyCoverage, ProjectionScopes) {
    Database db = test_support::schemaDb();
    // The near misses mark the edges of the match. ";" is the byte right after ":", so 'w9;x' lies
    // just past the range of sub-scopes; 'w92' shares the prefix but has no colon; 'W9' differs in
    // case, and 'w' is shorter than the workspace id.
    db.exec("INSERT INTO projections(id, agent_id, scope, proj_type, content) VALUES "
            "('p1', 'a', 'w9', 't', 'c'), ('p2', 'b', 'w9:x', 't', 'c'), "
            "('p3', 'c', NULL, 't', 'c'), ('p4', 'a', 'w9:', 't', 'c'), "
            "('p5', 'a', 'w9;x', 't', 'c'), ('p6', 'a', 'w92', 't', 'c'), "
            "('p7', 'a', 'w8', 't', 'c'), ('p8', 'a', 'W9', 't', 'c'), ('p9', 'a', 'w', 't', 'c')");
    // The 4 is made of p1 by equal scope, p2 and p4 as sub-scopes, and p3, which has no scope and
    // so counts for every workspace.
    EXPECT_EQ(os::coverageReport(db, "w9").summary.projection_rows, 4U);
    // The sub-scope statement on its own finds p2 and p4. A bare colon with nothing after it is
    // enough, and the exact scope is left to a different statement, so no row is counted twice.
    EXPECT_EQ(os::countProjectionsBound(db, os::sql::kProjectionsInSubScopesSql, "w9"), 2U);
    // The condition is false for "yes", so the statement returns no row at all, and that is read
    // as a count of 0.
    EXPECT_EQ(os::countProjectionsBound(db, "SELECT 5 WHERE ?1 = 'no'", "yes"), 0U);
    // A count that fails is an error, never 0.
    sqlite3_progress_handler(
        db.handle(), 1, [](void*) { return 1; }, nullptr);
    EXPECT_EQ(
        errorOf([&] { os::countProjectionsBound(db, os::sql::kProjectionsInScopeSql, "w9"); }),
        Error::StepFailed);
    // The handler stays with the connection until it is removed, and would interrupt every later
    // statement.
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
}

TEST(OntologyCoverage, FailuresEndTheReport) {
    {
        Database db = test_support::schemaDb();
        addFact(db, "f1", "quellfin:taxonomy", "c", R"({"node_id":"x"})");
        // The value is set behind the writer's back. The report fails although it prints no
        // document id, because each declared node is read as a full record.
        db.exec("UPDATE agent_facts SET doc_id = -1");
        EXPECT_EQ(errorOf([&] { os::coverageReport(db, "w9"); }), Error::ValueOutOfRange);
        // Only declared nodes are read as records.
        db.exec("UPDATE agent_facts SET schema_id = 'note'");
        EXPECT_EQ(errorOf([&] { os::coverageReport(db, "w9"); }), std::nullopt);
    }
    {
        Database db = test_support::schemaDb();
        // The id is 2 to the power of 32, one more than 32 unsigned bits can hold. It has to end
        // in an error, since cutting it to 32 bits would turn it into 0.
        db.exec("INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name) "
                "VALUES (4294967296, 'w9', 'T', 'big')");
        EXPECT_EQ(errorOf([&] { os::coverageReport(db, "w9"); }), Error::ValueOutOfRange);
        // A filter that skips the row skips its id check too.
        const std::vector<std::string> other = {"U"};
        EXPECT_EQ(errorOf([&] { os::coverageReport(db, "w9", other); }), std::nullopt);
    }
    {
        // A failed step is an error, never "no rows".
        Database db = test_support::schemaDb();
        addFact(db, "f1", "quellfin:taxonomy", "c", R"({"node_id":"x"})");
        // Here the interruption hits the report itself, so the first statement that it steps has
        // to pass the failure on.
        sqlite3_progress_handler(
            db.handle(), 1, [](void*) { return 1; }, nullptr);
        EXPECT_EQ(errorOf([&] { os::coverageReport(db, "w9"); }), Error::StepFailed);
        sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
    }
}

// ---------------------------------------------------------------------------------------------
// Decay

class OntologyCoverageDecay : public ::testing::Test {
  protected:
    // The gap n2 is tied by label and type to entity 2, whose confidence is 0.8. The relation from
    // entity 1 to entity 2 is the link through which a run reaches that entity; it has no run yet.
    void SetUp() override {
        addFact(db_, "f2", "quellfin:taxonomy", "Beta",
                R"({"node_id":"n2","label":"Beta","entity_type":"Concept"})");
        addEntity(db_, 1, "Concept", "n1");
        addEntity(db_, 2, "Concept", "Beta", 0.8F);
        db_.exec("INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, "
                 "target_id) VALUES (1, 'w9', 'rel', 1, 2)");
    }
    // Adds a run at the given distance from the current time, negative for the past, and attaches
    // the relation to it. The relation holds one run, so each call replaces the previous one:
    // after a call the report can see just that run.
    void runAt(std::int64_t offset_seconds, std::string_view outcome = "success") {
        Statement stmt(db_, "INSERT INTO graph_execution_run(id, run_key, domain, outcome, "
                            "created_at_unix) VALUES (?1, ?2, 'd', ?3, unixepoch() + ?4)");
        // The counter goes up before it is used, so ids start at 1 and the run keys, made from the
        // same number, are distinct within a test.
        ++runs_;
        stmt.bindInt64(1, runs_)
            .bindText(2, "run" + std::to_string(runs_))
            .bindText(3, outcome)
            .bindInt64(4, offset_seconds);
        stmt.stepDone();
        // The statement needs no condition, because SetUp creates a single relation.
        Statement link(db_, "UPDATE graph_relation SET run_id = ?1");
        link.bindInt64(1, runs_);
        link.stepDone();
    }
    // Computes the whole report each time, so a test sees the effect of the last runAt. A result
    // of -1 means that there was no gap or no confidence; it equals none of the expected values,
    // so it fails the comparison without reading a missing element.
    double decayed() {
        const os::CoverageReport report = os::coverageReport(db_, "w9");
        EXPECT_EQ(report.gaps.size(), 1U);
        return report.gaps.empty() ? -1.0 : report.gaps[0].decayed_confidence.value_or(-1.0);
    }

    // The framework builds a new fixture object for each test, so the database and the counter
    // start fresh every time.
    Database db_ = test_support::schemaDb();
    std::int64_t runs_ = 0;
};

TEST_F(OntologyCoverageDecay, FollowsTheLatestSuccessfulRun) {
    // Without any run the value is the floor of 0.1 and not the entity's own 0.8. A failed run,
    // added next, leaves it there.
    EXPECT_EQ(decayed(), 0.10000000149011612);
    runAt(3600, "failure");
    EXPECT_EQ(decayed(), 0.10000000149011612);
    // The run lies an hour in the future, so its age cannot become positive while the test runs.
    // The confidence stays exactly 0.8 in single precision and does not rise above it, which
    // permits an exact comparison.
    runAt(3600);
    EXPECT_EQ(decayed(), 0.800000011920929);
    // 90 days halve the confidence from 0.8 to 0.4, and 180 days halve it again to 0.2. The
    // tolerance absorbs the seconds that may pass between adding the run and reading the report;
    // one second shifts the value by far less than 1e-4.
    runAt(-90 * 86400);
    EXPECT_NEAR(decayed(), 0.4, 1e-4);
    runAt(-180 * 86400);
    EXPECT_NEAR(decayed(), 0.2, 1e-4);
}

// ---------------------------------------------------------------------------------------------
// Plans

TEST(OntologyCoverage, HotStatementsUseIndexes) {
    const Database db = test_support::schemaDb();
    // Each entry names a statement, the table it reads and the index its plan has to use, so a
    // change to a statement or to the schema that loses the index fails here. The names starting
    // with sqlite_autoindex belong to indexes that SQLite makes itself for key and unique
    // constraints.
    const test_support::IndexedPlan plans[] = {
        {std::string(os::sql::kFacetRowCountSql), "agent_facts",
         "agent_facts_workspace_schema_idx"},
        {std::string(os::sql::kDeclaredNodesSql), "agent_facts",
         "agent_facts_workspace_schema_idx"},
        {std::string(os::sql::kLiveEntitiesSql), "graph_entity", "sqlite_autoindex_graph_entity_1"},
        {std::string(os::sql::kProjectionsInScopeSql), "projections", "idx_proj_scope"},
        {std::string(os::sql::kProjectionsInSubScopesSql), "projections", "idx_proj_scope"},
        {std::string(os::sql::kProjectionsUnscopedSql), "projections", "idx_proj_scope_null"},
        {std::string(os::sql::kValueNodeLookupSql), "facet_value_nodes",
         "facet_value_nodes_value_uidx"},
        {std::string(os::sql::kNextValueIdSql), "facet_value_nodes",
         "sqlite_autoindex_facet_value_nodes_1"},
    };
    test_support::expectIndexedPlans(db, plans);
    // Each gap matched to an entity reads its latest run: both ends of the OR through an index.
    const std::vector<std::string> decay =
        test_support::queryPlan(db, graph_sqlite::sql::kLatestSuccessfulRunSql);
    // Looks for a piece of text in any line of the plan, since an OR that is served by two indexes
    // spreads over several lines.
    const auto uses = [&](std::string_view index) {
        return std::any_of(decay.begin(), decay.end(), [&](const std::string& line) {
            return line.find(index) != std::string::npos;
        });
    };
    EXPECT_TRUE(uses("graph_relation_source")) << ::testing::PrintToString(decay);
    EXPECT_TRUE(uses("graph_relation_target")) << ::testing::PrintToString(decay);
    // Finding both indexes is not quite enough: a SCAN line would mean that a table is read row by
    // row, and that work would be repeated for each matched gap.
    EXPECT_FALSE(uses("SCAN r")) << ::testing::PrintToString(decay);
}

} // namespace
} // namespace ontology_coverage_test
