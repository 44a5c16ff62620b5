// The workspace routes' bodies without a server: the errors of every bad request, the workspace
// list's grouping and order, the by-domain resolution of export and coverage, the entity types
// handed to the coverage report, and the plan of the list statement.
#include "backend/routes/routes_workspace.hpp"
#include "ontology/coverage_toon.hpp"
#include "ontology/ontology_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "store/workspace_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace routes_workspace_test {
namespace {

using facet_sqlite::Database;
using test_support::errorOf;

// "a" and "b" share the domain "retail", "B" has "a" as its domain, "g" a profile that is not
// JSON; "a" has a live and a deprecated entity, "B" a settings row without a default.
constexpr const char* kRows = R"sql(
INSERT INTO workspaces(id, workspace_id, label, domain_profile_json) VALUES
  ('b', 'b', 'Bee', '{"domain":"retail"}'),
  ('a', 'a', 'Ay', '{"domain":"retail"}'),
  ('B', 'B', 'Big bee', '{"domain":"a"}');
INSERT INTO workspaces(id, workspace_id, label, domain_profile) VALUES ('g', 'g', 'Gee', 'generic');
INSERT INTO ontologies(ontology_id, workspace_id, name) VALUES ('a::o', 'a', 'O');
INSERT INTO workspace_settings(workspace_id, default_ontology_id) VALUES ('a', 'a::o'), ('B', NULL);
INSERT INTO graph_entity(workspace_id, entity_type, name, deprecated_at) VALUES
  ('a', 'Person', 'Ann', NULL), ('a', 'Person', 'Old', 5), ('b', 'Thing', 'T', NULL);
)sql";

// Each test calls this for a database of its own, so rows that one test adds or tables it changes
// cannot reach another. The schema has to come first, since the inserts name its tables.
Database fixture() {
    Database db = test_support::schemaDb();
    db.exec(kRows);
    return db;
}

// Runs every route body through one table of query strings. The rows that expect no error matter
// as much as the failing ones: they mark where a refusal must stop, for instance that an unknown
// but well-formed id such as "nobody" still gets a document by id, while an unknown key by domain
// is NotFound.
TEST(RoutesWorkspace, BadRequestsRaiseTheirError) {
    const Database db = fixture();
    using Body = std::function<void(std::string_view)>;
    // Wrapping each route in the same function type lets one table hold routes whose parameters
    // differ. The returned text is dropped, because only the error raised counts here.
    const Body reconciliation = [&](std::string_view q) { http_app::reconciliationBody(db, q); };
    const Body exportById = [&](std::string_view q) {
        http_app::workspaceExportBody(db, q, false);
    };
    const Body exportByDomain = [&](std::string_view q) {
        http_app::workspaceExportBody(db, q, true);
    };
    const Body coverageById = [&](std::string_view q) { http_app::coverageBody(db, q, false); };
    const Body coverageByDomain = [&](std::string_view q) { http_app::coverageBody(db, q, true); };
    struct Case {
        const char* name;
        // Points at one of the wrappers declared above, which therefore have to outlive the table.
        const Body* body;
        const char* query;
        // Empty when the request must succeed, which is also how errorOf reports a call that
        // raised nothing.
        std::optional<Error> error;
    };
    // Bad escapes and bad values fail differently: "%21%21" decodes to "!!", a readable but
    // unacceptable id, so InvalidWorkspaceId, while "a%2" is cut off inside its escape, so
    // BadRequest. An empty workspace_id counts as a bad request, but an empty domain_or_workspace
    // is looked up and gives NotFound; only its absence is a BadRequest. For limit, 0 and
    // 18446744073709551615, the largest unsigned 64-bit value, are both accepted, whereas an
    // empty, negative or fractional one is not.
    const Case cases[] = {
        {"reconciliation", &reconciliation, "", Error::BadRequest},
        {"reconciliation", &reconciliation, "workspace_id=", Error::BadRequest},
        {"reconciliation", &reconciliation, "workspace_id=%21%21", Error::InvalidWorkspaceId},
        {"reconciliation", &reconciliation, "workspace_id=a%2", Error::BadRequest},
        {"reconciliation", &reconciliation, "workspace_id=a&limit=", Error::BadRequest},
        {"reconciliation", &reconciliation, "workspace_id=a&limit=abc", Error::BadRequest},
        {"reconciliation", &reconciliation, "workspace_id=a&limit=-1", Error::BadRequest},
        {"reconciliation", &reconciliation, "workspace_id=a&limit=1.5", Error::BadRequest},
        {"reconciliation", &reconciliation, "workspace_id=a&ontology_id=%zz", Error::BadRequest},
        {"reconciliation", &reconciliation, "workspace_id=a&limit=0", std::nullopt},
        {"reconciliation", &reconciliation, "workspace_id=a&limit=18446744073709551615",
         std::nullopt},
        {"workspace-export", &exportById, "", Error::BadRequest},
        {"workspace-export", &exportById, "workspace_id=", Error::BadRequest},
        {"workspace-export", &exportById, "workspace_id=%21%21", Error::InvalidWorkspaceId},
        {"workspace-export", &exportById, "workspace_id=%", Error::BadRequest},
        {"workspace-export", &exportById, "workspace_id=nobody", std::nullopt},
        {"workspace-export-by-domain", &exportByDomain, "", Error::BadRequest},
        {"workspace-export-by-domain", &exportByDomain, "workspace_id=a", Error::BadRequest},
        {"workspace-export-by-domain", &exportByDomain, "domain_or_workspace=", Error::NotFound},
        {"workspace-export-by-domain", &exportByDomain, "domain_or_workspace=nope",
         Error::NotFound},
        {"workspace-export-by-domain", &exportByDomain, "domain_or_workspace=%4",
         Error::BadRequest},
        {"coverage", &coverageById, "", Error::BadRequest},
        {"coverage", &coverageById, "workspace_id=", Error::BadRequest},
        {"coverage", &coverageById, "workspace_id=%21", Error::InvalidWorkspaceId},
        {"coverage", &coverageById, "workspace_id=a&entity_type=%x", Error::BadRequest},
        {"coverage", &coverageById, "workspace_id=nobody", std::nullopt},
        {"coverage-by-domain", &coverageByDomain, "", Error::BadRequest},
        {"coverage-by-domain", &coverageByDomain, "domain_or_workspace=", Error::NotFound},
        {"coverage-by-domain", &coverageByDomain, "domain_or_workspace=A", Error::NotFound},
        {"coverage-by-domain", &coverageByDomain, "domain_or_workspace=retail", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf([&] { (*c.body)(c.query); }), c.error) << c.name << "?" << c.query;
    }
}

TEST(RoutesWorkspace, ReconciliationReadsItsKeys) {
    const Database db = fixture();
    // Cuts the summary object out of the reply, so that the cases need not spell out the issues.
    // Ending at the first closing brace works because the summary holds only plain values; a
    // nested object in it would cut the text short. If the key is absent, substr throws
    // std::out_of_range and the test fails.
    const auto summary = [&](std::string_view query) {
        const std::string body = http_app::reconciliationBody(db, query);
        const auto at = body.find(R"("summary":)");
        // The added 1 keeps the closing brace in the result.
        return body.substr(at, body.find('}', at) - at + 1);
    };
    // Among repeated keys the first one counts: "NIL" followed by "x" still means the default
    // ontology, and "limit=1" followed by "limit=abc" neither fails nor changes the limit. "null"
    // and "NIL" stand for no ontology given. The limit also caps issues_total, so 0 reports 0
    // issues and 1 reports 1. "Big Shop" has no row in the fixture, yet becomes "big-shop" with
    // the ontology "big-shop::default".
    const std::pair<const char*, const char*> cases[] = {
        // The id is canonicalised and the workspace's default ontology used: a missing registry
        // projection and the undeclared runtime type Person (issue 1 too for another ontology).
        {"workspace_id=A",
         R"("summary":{"workspace_id":"a","ontology_id":"a::o","issues_total":2})"},
        {"workspace_id=a&ontology_id=null",
         R"("summary":{"workspace_id":"a","ontology_id":"a::o","issues_total":2})"},
        {"workspace_id=a&ontology_id=NIL&ontology_id=x",
         R"("summary":{"workspace_id":"a","ontology_id":"a::o","issues_total":2})"},
        {"workspace_id=a&ontology_id=x%3A%3Ay",
         R"("summary":{"workspace_id":"a","ontology_id":"x::y","issues_total":3})"},
        {"workspace_id=a&limit=0",
         R"("summary":{"workspace_id":"a","ontology_id":"a::o","issues_total":0})"},
        {"workspace_id=a&ontology_id=x&limit=1&limit=abc",
         R"("summary":{"workspace_id":"a","ontology_id":"x","issues_total":1})"},
        {"workspace_id=Big%20Shop",
         R"("summary":{"workspace_id":"big-shop","ontology_id":"big-shop::default","issues_total":2})"},
    };
    for (const auto& [query, expected] : cases) {
        EXPECT_EQ(summary(query), expected) << query;
    }
}

TEST(RoutesWorkspace, ListGroupsCountsAndOrdersWorkspaces) {
    const Database db = fixture();
    // The order is by bytes, not by alphabet or insertion: "B" (0x42) precedes "a" (0x61). The
    // count of 2 for "a" includes its deprecated entity. A null default comes out alike for "B",
    // whose settings row holds NULL, and for "b", which has no settings row.
    EXPECT_EQ(http_app::workspaceListBody(db),
              R"({"workspaces":[)"
              R"({"id":"B","label":"Big bee","entity_count":0,"default_ontology_id":null},)"
              R"({"id":"a","label":"Ay","entity_count":2,"default_ontology_id":"a::o"},)"
              R"({"id":"b","label":"Bee","entity_count":1,"default_ontology_id":null},)"
              R"({"id":"g","label":"Gee","entity_count":0,"default_ontology_id":null}]})");

    // Rows without an id come first, as one element when their label and default agree.
    db.exec("INSERT INTO workspaces(id, workspace_id, label) VALUES (NULL, NULL, 'Nameless'), "
            "(NULL, NULL, 'Nameless')");
    // The expected prefix runs on into the element for "B", which proves that the two nameless
    // rows gave a single element and not two in a row.
    EXPECT_TRUE(http_app::workspaceListBody(db).starts_with(
        R"({"workspaces":[{"id":"","label":"Nameless","entity_count":0,"default_ontology_id":null},{"id":"B",)"))
        << http_app::workspaceListBody(db);

    // Built by hand with three small tables rather than from the full schema, so that one of them
    // can be dropped below.
    const Database empty = Database::openInMemory();
    empty.exec("CREATE TABLE workspaces(workspace_id TEXT, label TEXT);"
               "CREATE TABLE workspace_settings(workspace_id TEXT, default_ontology_id TEXT);"
               "CREATE TABLE graph_entity(entity_id INTEGER PRIMARY KEY, workspace_id TEXT)");
    // With no workspaces the reply is still a complete document with an empty array.
    EXPECT_EQ(http_app::workspaceListBody(empty), R"({"workspaces":[]})");
    empty.exec("DROP TABLE graph_entity");
    // SQLite resolves table names while preparing, so the missing table has to surface as an error
    // there and not pass for an empty list.
    EXPECT_EQ(errorOf([&] { http_app::workspaceListBody(empty); }), Error::PrepareFailed);
}

// By domain: an exact id wins over another workspace's domain, the smaller id wins a shared
// domain, a profile that is not JSON is matched by its bare text; the text is not canonicalised.
TEST(RoutesWorkspace, ByDomainResolvesLikeTheStore) {
    const Database db = fixture();
    // Each pair is the text asked for and the id of the workspace that must answer. "a" is both an
    // id and the domain of "B", and "retail" belongs to both "a" and "b".
    const std::pair<const char*, const char*> cases[] = {
        {"a", "a"}, {"retail", "a"}, {"B", "B"}, {"g", "g"}, {"generic", "g"},
    };
    for (const auto& [key, workspace] : cases) {
        const std::string query = std::string("domain_or_workspace=") + key;
        // The expected text comes from the store, called with the resolved id, so this checks
        // which workspace was chosen and leaves the format of the document to the encoder.
        EXPECT_EQ(http_app::workspaceExportBody(db, query, true),
                  workspace_sqlite::exportWorkspaceModelToon(db, workspace))
            << key;
        EXPECT_EQ(
            http_app::coverageBody(db, query, true),
            toon_exports::encodeCoverageReportAlloc(ontology_sqlite::coverageReport(db, workspace)))
            << key;
    }
    // The plain routes canonicalise: "B" reaches the workspace "b".
    EXPECT_EQ(http_app::workspaceExportBody(db, "workspace_id=B", false),
              workspace_sqlite::exportWorkspaceModelToon(db, "b"));
}

// Every "entity_type" in order, an empty one included, goes to the report; none means no limit.
// A writer that commits while the report is read changes none of it: the nodes, the entities
// that cover them and the counts come from one state of the file, here the one before the
// commit. Read half before and half after, node n1 would be a gap that no state ever had.
TEST(RoutesWorkspace, ACoverageReportIsNotHalfSeenAcrossACommit) {
    // Hides the outer rows of the same name within this test. Its one fact declares node n1 and
    // its one entity, named n1, covers it, so losing either between two reads would show in the
    // report.
    constexpr std::string_view kRows = R"sql(
INSERT INTO workspaces (id, workspace_id, label) VALUES ('w9', 'w9', 'w9');
INSERT INTO agent_facts (id, schema_id, content, facets_json, workspace_id, doc_id)
    VALUES ('f1', 'quellfin:taxonomy', 'Alpha', '{"node_id":"n1","entity_type":"Concept"}',
            'w9', 1);
INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name) VALUES (1, 'w9', 'Concept', 'n1');
)sql";
    const Database before = test_support::schemaDb();
    before.exec(kRows);
    // Taken from a separate database that no writer touches, as the report of the state before the
    // commit.
    const std::string expected = http_app::coverageBody(before, "workspace_id=w9", false);
    struct Case {
        std::string name;
        std::string prefix;
        std::string sql;
    };
    // The prefix, the first 40 characters of a statement the report runs, picks the moment of the
    // commit. Both kinds of tearing are tried: rows that vanish, and a new node n2 that no entity
    // covers.
    const std::vector<Case> cases = {
        {"the node and its entity go before the entities are read",
         std::string(ontology_sqlite::sql::kLiveEntitiesSql).substr(0, 40),
         "DELETE FROM graph_entity; DELETE FROM agent_facts"},
        {"a second fact arrives before the nodes are read",
         std::string(ontology_sqlite::sql::kDeclaredNodesSql).substr(0, 40),
         "INSERT INTO agent_facts (id, schema_id, content, facets_json, workspace_id, doc_id) "
         "VALUES ('f2', 'quellfin:taxonomy', 'Beta', '{\"node_id\":\"n2\"}', 'w9', 2)"},
    };
    for (const Case& c : cases) {
        std::string document;
        const test_support::CommitOutcome commit =
            test_support::readAcrossACommit(kRows, c.prefix, c.sql, [&](const Database& db) {
                document = http_app::coverageBody(db, "workspace_id=w9", false);
            });
        EXPECT_EQ(document, expected) << c.name;
        // Without this, a prefix that no longer matched any statement would let the comparison
        // above pass with no commit having taken place.
        EXPECT_TRUE(commit.fired) << c.name;
        // A commit that failed would leave the rows as they were, and equal documents would then
        // prove nothing.
        EXPECT_EQ(commit.error, std::nullopt) << c.name;
        // The report must end the transaction it reads in, or the connection would go on seeing
        // the old state.
        EXPECT_TRUE(commit.reader_in_autocommit) << c.name;
    }
}

TEST(RoutesWorkspace, CoverageHandsOverEveryEntityType) {
    const Database db = fixture();
    db.exec("INSERT INTO ontology_entity_types(ontology_id, entity_type, label) VALUES "
            "('a::o', 'Person', 'Ann'), ('a::o', 'Place', 'Home')");
    // The types are listed in query order, repeats of the key included. An empty value is a type
    // of its own, so {""} and {} are different requests.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"workspace_id=a", {}},
        {"workspace_id=a&entity_type=Person", {"Person"}},
        {"workspace_id=a&entity_type=Place&entity_type=Person", {"Place", "Person"}},
        {"workspace_id=a&entity_type=&entity_type=Person", {"", "Person"}},
        {"workspace_id=a&entity_type=", {""}},
    };
    for (const auto& [query, types] : cases) {
        EXPECT_EQ(http_app::coverageBody(db, query, false),
                  toon_exports::encodeCoverageReportAlloc(
                      ontology_sqlite::coverageReport(db, "a", types)))
            << query;
    }
    // Shows that the two requests really produce different reports; otherwise the loop above could
    // not tell a dropped empty value from one handed over.
    EXPECT_NE(http_app::coverageBody(db, "workspace_id=a&entity_type=", false),
              http_app::coverageBody(db, "workspace_id=a", false));
}

TEST(RoutesWorkspace, ListJoinsEntitiesByWorkspace) {
    const Database db = test_support::schemaDb();
    // SQLite itself gives such a name to the index behind a UNIQUE or PRIMARY KEY constraint,
    // numbered within the table, so changing the constraints of graph_entity can break this
    // expectation even when the statement is untouched.
    const test_support::IndexedPlan plans[] = {
        {std::string(collections_sqlite::sql::kWorkspaceListSql), "ge",
         "sqlite_autoindex_graph_entity_1", true},
    };
    test_support::expectIndexedPlans(db, plans);
}

} // namespace
} // namespace routes_workspace_test
