// End-to-end tests of the graph read routes: the real backend on a loopback port over a file
// whose schema it installed and whose rows the sqlite3 shell loaded from the small graph fixture.
#include "store/facet_sqlite.hpp"
#include "support/backend_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace backend_graph_test {
namespace {

using backend_process::childEnvironment;
using facet_sqlite::Database;
using json = nlohmann::json;

// The fixture's graph, once more under the workspace "default" that the backend made (ids
// shifted by 100), which the
// tool's graph-path searches; and rows for the limits: twelve facts naming Gamma, facts naming
// Acme through each arm, a hub of "other" with 120 relations and a relation whose target is gone.
constexpr const char* kExtraRows = R"sql(
INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, confidence, deprecated_at,
    metadata_json, created_at_unix)
  SELECT entity_id + 100, 'default', entity_type, name, confidence, deprecated_at, metadata_json,
    created_at_unix FROM graph_entity WHERE workspace_id = 'acme';
INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, target_id,
    confidence, created_at_unix)
  SELECT relation_id + 100, 'default', relation_type, source_id + 100, target_id + 100,
    confidence, created_at_unix FROM graph_relation WHERE workspace_id = 'acme';
-- Every fact gets a document id of its own: a fact without one is given the next free id, which
-- would name an entity of the fixture.
INSERT INTO agent_facts(id, schema_id, content, facets_json, source_ref, doc_id, workspace_id,
    created_at_unix, updated_at_unix) VALUES
  ('by-ref-and-facet', 's', 'c', '{"entity_id":"1"}', '1', 1001, 'acme', 1, 5),
  ('by-doc', 's', 'c', '{}', NULL, 1, 'acme', 1, 4),
  ('by-facet', 's', 'c', '{"entity_id":"1"}', NULL, 1002, 'acme', 1, 3),
  ('by-number', 's', 'c', '{"entity_id":1}', NULL, 1004, 'acme', 1, 9),
  ('elsewhere', 's', 'c', '{}', '1', 1005, 'other', 1, 9);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12)
INSERT INTO agent_facts(id, schema_id, content, facets_json, source_ref, doc_id, workspace_id,
    created_at_unix, updated_at_unix)
  SELECT 'gamma-' || printf('%02d', i), 's', 'c', '{"entity_id":"3"}', NULL, 2000 + i, 'acme', 1,
    i FROM n;
INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, created_at_unix) VALUES
  (200, 'other', 'Hub', 'hub', 1), (201, 'other', 'Hub', 'spoke', 1);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 119)
INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, target_id,
    deprecated_at, created_at_unix)
  SELECT 1000 + i, 'other', 'R', CASE WHEN i % 2 = 0 THEN 200 ELSE 201 END,
    CASE WHEN i % 2 = 0 THEN 201 ELSE 200 END, CASE WHEN i % 3 = 0 THEN 5 END, 1 FROM n;
PRAGMA foreign_keys = OFF;
INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, target_id,
    created_at_unix) VALUES (2000, 'other', 'R', 200, 999, 1);
)sql";

// All tests share one backend and one file and only read from them, so they can run in any order.
class BackendGraph : public ::testing::Test {
  protected:
    // The order matters: the fixture comes first because kExtraRows copies its "acme" rows into
    // "default", and the backend is started once all rows are in place.
    static void SetUpTestSuite() {
        backend_ = new backend_process::ServedDatabase("graph.sqlite");
        const std::string& db = backend_->dbPath();
        test_support::sqliteShell(
            db, test_support::sqliteRead(std::string(QUELLFIN_FIXTURES_DIR) + "/graph_small.sql"));
        // The Database object is a temporary that is gone before the backend starts. Switching
        // foreign keys off inside kExtraRows, needed for the relation with the missing target,
        // holds for this connection alone.
        Database::open(db).exec(kExtraRows);
        backend_->start();
    }
    static void TearDownTestSuite() {
        delete backend_;
        backend_ = nullptr;
    }

    // Opens a new connection for each call, and takes the route without its common prefix but with
    // its query string.
    test_support::HttpReply get(const std::string& route) {
        test_support::HttpClient client(backend_->port());
        return client.get("/api/loomcore/" + route);
    }
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. After a
    // wrong status the body is still parsed, and a body that is no JSON throws, which fails the
    // test as well.
    json getJson(const std::string& route) {
        const auto reply = get(route);
        EXPECT_EQ(reply.status, 200) << route << "\n" << reply.body;
        return json::parse(reply.body);
    }

    static backend_process::ServedDatabase* backend_;
};

backend_process::ServedDatabase* BackendGraph::backend_ = nullptr;

struct Exact {
    const char* route;
    int status;
    const char* body;
};

TEST_F(BackendGraph, RepliesByteForByte) {
    // The walk gives metadata as a string of JSON, the entity and relation routes as a nested
    // object. The path document prints 0.8999999761581421 where the others say 0.9, the value 0.9
    // has after passing through a 32-bit float. Gamma is two hops away, so max_depth=1 ends with
    // target_found false and hops null. One raw string needs the delimiter j because its text
    // "Company (org)" contains the two characters that would end a plain one.
    const Exact cases[] = {
        {"traverse?workspace_id=acme&start=Acme&target=Gamma", 200,
         R"({"target_found":true,"rows":[{"node_id":"Acme","node_label":"ACME Corp","node_type":"entity","metadata_json":"{\"country\":\"DE\",\"label\":\"ACME Corp\"}","edge_label":null,"depth":0,"path":["Acme"]},{"node_id":"Beta","node_label":"Beta","node_type":"entity","metadata_json":"{}","edge_label":"OWNS","depth":1,"path":["Acme","Beta"]},{"node_id":"Gamma","node_label":"Gamma","node_type":"entity","metadata_json":"{}","edge_label":"OWNS","depth":2,"path":["Acme","Beta","Gamma"]}]})"},
        {"graph-path?workspace_id=acme&source=Acme&target=Gamma", 200,
         "kind: graph_path\nsource_name: Acme\ntarget_name: Gamma\ntarget_found: true\nhops: "
         "2\nsegments[2\t]{relation_id\trelation_type\tsource_id\tsource_name\ttarget_id\ttarget_"
         "name\tconfidence}:\n  10\tOWNS\t1\tAcme\t2\tBeta\t0.8999999761581421\n  "
         "11\tOWNS\t2\tBeta\t3\tGamma\t0.800000011920929"},
        {"graph-path?workspace_id=acme&source=Acme&target=Gamma&max_depth=1", 200,
         "kind: graph_path\nsource_name: Acme\ntarget_name: Gamma\ntarget_found: false\nhops: "
         "null\nsegments[0\t]:"},
        {"graph/entity?entity_id=2", 200,
         R"({"workspace_id":"acme","entity":{"entity_id":2,"workspace_id":"acme","entity_type":"Company","name":"Beta","confidence":0.5,"metadata":{},"deprecated_at_unix":null,"created_at_unix":1700000000},"facets":[],"incident_relations":[{"relation_id":10,"relation_type":"OWNS","source_id":1,"target_id":2,"valid_from_unix":null,"valid_to_unix":null,"confidence":0.9,"metadata":{}},{"relation_id":11,"relation_type":"OWNS","source_id":2,"target_id":3,"valid_from_unix":null,"valid_to_unix":null,"confidence":0.8,"metadata":{}}],"evidence_links":[]})"},
        {"graph/relation?relation_id=10", 200,
         R"({"workspace_id":"acme","relation":{"relation_id":10,"workspace_id":"acme","relation_type":"OWNS","source_id":1,"target_id":2,"valid_from_unix":null,"valid_to_unix":null,"confidence":0.9,"deprecated_at_unix":null,"run_id":null,"patch_id":null,"metadata":{},"created_at_unix":1700000000},"source":{"entity_id":1,"workspace_id":"acme","entity_type":"Company","name":"Acme","confidence":1,"metadata":{"country":"DE","label":"ACME Corp"}},"target":{"entity_id":2,"workspace_id":"acme","entity_type":"Company","name":"Beta","confidence":0.5,"metadata":{}},"properties":[{"property_key":"share","value_type":"number","value_text":null,"value_number":null,"value_integer":51,"ref_doc_id":null,"currency":null}]})"},
        {"graph/type-counts?workspace_id=ACME", 200,
         R"j({"workspace_id":"acme","types":[{"entity_type":"Company","count":4,"label":"Company (org)"},{"entity_type":"ProjectionResult","count":1,"label":null}]})j"},
        {"graph/type-counts?workspace_id=other", 200,
         R"({"workspace_id":"other","types":[{"entity_type":"Hub","count":2,"label":null}]})"},
    };
    for (const Exact& c : cases) {
        const auto reply = get(c.route);
        EXPECT_EQ(reply.status, c.status) << c.route;
        EXPECT_EQ(reply.body, c.body) << c.route;
    }
}

TEST_F(BackendGraph, WalksAndPaths) {
    // Inbound follows relations from target to source: Gamma supplies Acme, and Beta owns Gamma.
    // Without a target parameter target_found stays false.
    const json inbound = getJson("traverse?workspace_id=acme&start=Acme&direction=inbound");
    EXPECT_FALSE(inbound["target_found"]);
    std::vector<std::string> names;
    std::vector<json> labels;
    for (const auto& row : inbound["rows"]) {
        names.push_back(row["node_id"]);
        labels.push_back(row["edge_label"]);
    }
    // The order is that of the walk. The start has no relation leading to it, hence the null label
    // in front.
    EXPECT_EQ(names, (std::vector<std::string>{"Acme", "Gamma", "Beta"}));
    EXPECT_EQ(labels, (std::vector<json>{nullptr, "SUPPLIES", "OWNS"}));

    // Start and target lookups that find nothing are an empty walk, not an error.
    for (const char* route :
         {"traverse?workspace_id=acme&start=", "traverse?workspace_id=acme&start=Old",
          "traverse?workspace_id=other&start=Acme"}) {
        EXPECT_EQ(get(route).body, R"({"target_found":false,"rows":[]})") << route;
    }
    // Depth 0 leaves only the start itself.
    EXPECT_EQ(getJson("traverse?workspace_id=acme&start=Acme&depth=0")["rows"].size(), 1U);
    // The one SUPPLIES relation near Acme points at it, so an outbound walk limited to that type
    // finds nothing beyond the start.
    EXPECT_EQ(getJson("traverse?workspace_id=acme&start=Acme&edge_label=SUPPLIES")["rows"].size(),
              1U);
    // A repeated edge_label widens the filter instead of replacing it: OWNS leads to Beta and
    // Gamma, and SUPPLIES leads back to Acme, which is not listed twice, so there are 3 rows.
    EXPECT_EQ(
        getJson("traverse?workspace_id=acme&start=Acme&edge_label=SUPPLIES&edge_label=OWNS")["rows"]
            .size(),
        3U);

    // By id first; the document keeps the reference as given.
    const auto by_id = get("graph-path?workspace_id=acme&source=1&target=Gamma");
    EXPECT_EQ(by_id.status, 200);
    EXPECT_NE(by_id.body.find("source_name: 1\n"), std::string::npos) << by_id.body;
    EXPECT_NE(by_id.body.find("hops: 2\n"), std::string::npos) << by_id.body;
    // A node is its own target at zero hops, so this is a found path without segments, unlike a
    // path not found, where hops is null.
    EXPECT_EQ(get("graph-path?workspace_id=acme&source=Gamma&target=Gamma&max_depth=0").body,
              "kind: graph_path\nsource_name: Gamma\ntarget_name: Gamma\ntarget_found: "
              "true\nhops: 0\nsegments[0\t]:");

    // Without workspace_id the route searches the configured default, as the tool does.
    const auto tool =
        test_support::run({.argv = {QUELLFIN_DOCUMENT_BIN, "graph-path", "--db", backend_->dbPath(),
                                    "--source", "Acme", "--target", "Gamma"},
                           .env = childEnvironment(),
                           .cwd = {},
                           .stdout_path = {},
                           .stderr_path = {}});
    ASSERT_EQ(tool.status, 0) << tool.err;
    // The copies in "default" have 100 added to their ids, so relation 110 from entity 101 shows
    // that the tool did not search "acme", where they are 10 and 1.
    EXPECT_NE(tool.out.find("110\tOWNS\t101\tAcme"), std::string::npos) << tool.out;
    // Tool and route give the same document; the tool only adds a newline at its end.
    EXPECT_EQ(get("graph-path?source=Acme&target=Gamma").body + "\n", tool.out);
}

TEST_F(BackendGraph, EntityFactsRelationsAndLimits) {
    const json acme = getJson("graph/entity?entity_id=1");
    // The three arms are a source_ref of '1', a doc_id of 1 and a facet entity_id of "1". The
    // facts 'by-number' and 'elsewhere' both have the latest update time, 9, so either would stand
    // first if it were wrongly taken in; 'elsewhere' matches by source_ref but belongs to another
    // workspace.
    std::vector<std::string> facts;
    for (const auto& fact : acme["facets"]) {
        facts.push_back(fact["id"]);
    }
    // Each arm, a fact matching two arms once, a numeric entity_id not at all; newest first.
    EXPECT_EQ(facts, (std::vector<std::string>{"by-ref-and-facet", "by-doc", "by-facet"}));
    // facets_json is stored as text but comes back as an object, with the id still a string.
    EXPECT_EQ(acme["facets"][2]["facets"], json::parse(R"({"entity_id":"1"})"));
    EXPECT_EQ(acme["facets"][1]["doc_id"], 1);
    EXPECT_EQ(acme["facets"][1]["source_ref"], nullptr);

    const json gamma = getJson("graph/entity?entity_id=3");
    // Twelve facts name Gamma with update times 1 to 12 and the reply holds the ten newest, so it
    // runs from 12 down to 3.
    ASSERT_EQ(gamma["facets"].size(), 10U);
    EXPECT_EQ(gamma["facets"][0]["id"], "gamma-12");
    EXPECT_EQ(gamma["facets"][9]["id"], "gamma-03");

    // An entity marked as deprecated can still be read by its id, and the reply carries the time.
    const json old = getJson("graph/entity?entity_id=4");
    EXPECT_EQ(old["entity"]["deprecated_at_unix"], 1700000500);

    const json hub = getJson("graph/entity?entity_id=200");
    // Relations 1000 to 1119 have the hub at one end or the other, and the reply stops after 100
    // of them in order of id, at 1099. Every third one is deprecated, beginning with 1000, so
    // finding 1000 in front shows that deprecated relations are listed too.
    ASSERT_EQ(hub["incident_relations"].size(), 100U);
    EXPECT_EQ(hub["incident_relations"][0]["relation_id"], 1000);
    EXPECT_EQ(hub["incident_relations"][99]["relation_id"], 1099);

    // Both ends are read in the relation's workspace; a missing end is a missing relation.
    EXPECT_EQ(get("graph/relation?relation_id=2000").status, 404);
    // A relation without properties gives an empty list, not null.
    EXPECT_EQ(getJson("graph/relation?relation_id=1000")["properties"], json::array());
}

TEST_F(BackendGraph, Refusals) {
    // Cut off just before the path, which differs from route to route, so one string fits them
    // all.
    const std::string bad =
        R"({"ok":false,"error":{"code":"bad_request","message":"BadRequest"},"path":)";
    struct Case {
        std::string route;
        int status;
        std::string body_start;
    };
    // The largest depth is 10, so 11 is refused. An entity_id of 4294967296 is 2^32, one more than
    // 32 unsigned bits can hold. "%21%21" decodes to "!!", which is refused by a message of its
    // own, unlike an empty workspace. A source nobody knows is an error for graph-path, whereas
    // traverse answers an unknown start with an empty walk. An entity of another workspace gets
    // the same 404 as one that does not exist.
    const Case cases[] = {
        {"traverse?workspace_id=acme", 400, bad},
        {"traverse?workspace_id=acme&start=Acme&depth=11", 400, bad},
        {"traverse?workspace_id=acme&start=Acme&depth=-1", 400, bad},
        {"traverse?workspace_id=acme&start=Acme&depth=abc", 400, bad},
        {"traverse?workspace_id=acme&start=Acme&direction=INBOUND", 400, bad},
        {"traverse?workspace_id=&start=Acme", 400, bad},
        {"traverse?workspace_id=%21%21&start=Acme", 400,
         R"({"ok":false,"error":{"code":"bad_request","message":"InvalidWorkspaceId"})"},
        {"graph-path?workspace_id=acme&target=Gamma", 400, bad},
        {"graph-path?workspace_id=acme&source=Acme", 400, bad},
        {"graph-path?workspace_id=acme&source=Acme&target=Gamma&max_depth=11", 400, bad},
        {"graph-path?workspace_id=acme&source=Nobody&target=Gamma", 500,
         R"({"error":"MissingRow"})"},
        {"graph/entity", 400, bad},
        {"graph/entity?entity_id=abc", 400, bad},
        {"graph/entity?entity_id=-5", 400, bad},
        {"graph/entity?entity_id=4294967296", 400, bad},
        {"graph/entity?entity_id=1&workspace_id=other", 404, R"({"error":"NotFound"})"},
        {"graph/entity?entity_id=77", 404, R"({"error":"NotFound"})"},
        {"graph/relation?relation_id=10&workspace_id=other", 404, R"({"error":"NotFound"})"},
        {"graph/relation?relation_id=x", 400, bad},
        {"graph/type-counts", 400, bad},
        {"graph/type-counts?workspace_id=", 400, bad},
    };
    for (const Case& c : cases) {
        const auto reply = get(c.route);
        EXPECT_EQ(reply.status, c.status) << c.route;
        // substr(0, n) returns what there is when the body is shorter than n, so a short reply
        // fails the comparison instead of throwing.
        EXPECT_EQ(reply.body.substr(0, c.body_start.size()), c.body_start) << c.route;
    }
    // A decoded "+2" and digits with an underscore name entity 2; null and absent workspaces
    // take the entity wherever it is.
    for (const char* route : {"graph/entity?entity_id=%2B2", "graph/entity?entity_id=0_2",
                              "graph/entity?entity_id=2&workspace_id=null"}) {
        EXPECT_EQ(getJson(route)["entity"]["name"], "Beta") << route;
    }

    // These routes answer reads only, so a POST to any of them is 405 whatever its body.
    test_support::HttpClient client(backend_->port());
    for (const char* route :
         {"traverse", "graph-path", "graph/entity", "graph/relation", "graph/type-counts"}) {
        EXPECT_EQ(client.post(std::string("/api/loomcore/") + route, "{}").status, 405) << route;
    }
    // HEAD gets the status that GET would get, with nothing in the body.
    const auto head = client.request("HEAD", "/api/loomcore/graph/entity?entity_id=2", {}, false);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
}

} // namespace
} // namespace backend_graph_test
