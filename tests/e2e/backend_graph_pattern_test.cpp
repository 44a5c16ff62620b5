// Pattern queries against the real backend on a loopback port, over a file whose schema the
// backend installed and whose rows the sqlite3 shell loaded from the small graph fixture.
#include "support/backend_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace backend_graph_pattern_test {
namespace {

using json = nlohmann::json;

// The expected bad_request bodies below spell this path out once more, so the two have to change
// together.
constexpr const char* kPath = "/api/loomcore/graph/pattern-query";
// A small body limit, so the too-large case stays small.
constexpr int kMaxBody = 4096;

class BackendGraphPattern : public ::testing::Test {
  protected:
    // The rows are loaded before the backend starts serving the file. The same server then answers
    // every test of the suite, which works because the queries only read.
    static void SetUpTestSuite() {
        backend_ = new backend_process::ServedDatabase("graph.sqlite");
        test_support::sqliteShell(
            backend_->dbPath(),
            test_support::sqliteRead(std::string(QUELLFIN_FIXTURES_DIR) + "/graph_small.sql"));
        // A client that does not exist, so the PostgreSQL route fails the same way on every
        // machine.
        backend_->start({"--max-body-bytes", std::to_string(kMaxBody)},
                        backend_process::childEnvironment(
                            {"PSQL=" + backend_->dir().file("no-psql")}, {"PSQL="}));
    }
    static void TearDownTestSuite() {
        delete backend_;
        backend_ = nullptr;
    }

    // A body of the query text alone, its clauses on lines of their own.
    static std::string body(const std::vector<std::string>& clauses) {
        std::string text;
        for (const auto& clause : clauses) {
            // The newline goes in front of every clause but the first, so {"A", "B"} gives "A\nB"
            // with no newline at the end.
            text += (text.empty() ? "" : "\n") + clause;
        }
        return json{{"query", text}}.dump();
    }

    static backend_process::ServedDatabase* backend_;
};

backend_process::ServedDatabase* BackendGraphPattern::backend_ = nullptr;

// One request body with the status and the exact reply it must get; both tests run through tables
// of these.
struct Exchange {
    std::string body;
    int status;
    std::string reply;
};

// Replies are compared as text, so member order and number format are part of what is checked: a
// confidence of 1 is written as 1, not 1.0.
TEST_F(BackendGraphPattern, AnswersByteForByte) {
    const std::string hop_start = "MATCH (a:Company {name: 'Acme'})-[r:OWNS]->(b:Company)";
    const std::string both = "WHERE r.relation_type IN ('OWNS', 'SUPPLIES')";
    const std::string owns = "WHERE r.relation_type IN ('OWNS')";
    // Acme owns Beta, Beta owns Gamma, and a SUPPLIES relation leads from Gamma back to Acme. With
    // both types allowed, three hops return to the start, which is then listed as a result. Going
    // up to ten hops gives the same three rows, because a node already reached is not listed
    // again.
    const std::string cycle =
        R"({"workspace_id":"acme","backend":"sqlite","limit":100,"columns":["b.name"],"rows":[{"b.name":"Beta"},{"b.name":"Gamma"},{"b.name":"Acme"}],"returned":3})";
    // With OWNS alone the walk ends at Gamma, so even the largest signed 64-bit hop count,
    // 9223372036854775807, gives two rows and comes to an end.
    const std::string no_cycle =
        R"({"workspace_id":"acme","backend":"sqlite","limit":100,"columns":["b.name"],"rows":[{"b.name":"Beta"},{"b.name":"Gamma"}],"returned":2})";
    // A path missing from an entity's metadata is projected as null and the row is kept, as with
    // Gamma's country. In the last case the member "limit": 3 is ignored, so the reply still
    // reports 100; only a LIMIT clause in the query text sets it.
    const Exchange cases[] = {
        {body({"WORKSPACE acme", "MATCH (c:Company {name: 'Acme'})-[r:OWNS]->(s:Company)",
               "PROJECT c.name, s.name, r.prop.share"}),
         200,
         R"({"workspace_id":"acme","backend":"sqlite","limit":100,"columns":["c.name","s.name","r.prop.share"],"rows":[{"c.name":"Acme","s.name":"Beta","r.prop.share":51}],"returned":1})"},
        {body({"WORKSPACE acme", "MATCH (n:Company)", "WHERE n.confidence >= 0.9",
               "PROJECT n.name, n.confidence, n.metadata.country", "LIMIT 5"}),
         200,
         R"({"workspace_id":"acme","backend":"sqlite","limit":5,"columns":["n.name","n.confidence","n.metadata.country"],"rows":[{"n.name":"Acme","n.confidence":1,"n.metadata.country":"DE"},{"n.name":"Gamma","n.confidence":0.9,"n.metadata.country":null}],"returned":2})"},
        {body({"WORKSPACE acme", hop_start, both, "HOPS 1..3", "PROJECT b.name"}), 200, cycle},
        {body({"WORKSPACE acme", hop_start, both, "HOPS 1..10", "PROJECT b.name"}), 200, cycle},
        {body({"WORKSPACE acme", hop_start, owns, "HOPS 1..3", "PROJECT b.name"}), 200, no_cycle},
        {body({"WORKSPACE acme", hop_start, owns, "HOPS 1..9223372036854775807", "PROJECT b.name"}),
         200, no_cycle},
        {body({"WORKSPACE acme", "MATCH (p:ProjectionResult)",
               "WHERE p.metadata.projection_id = 'p1'", "PROJECT BUNDLE projection_get"}),
         200,
         R"({"workspace_id":"acme","backend":"sqlite","bundle":"projection_get","projection_id":"p1","projection_results":[{"entity_id":5,"entity_type":"ProjectionResult","name":"pr1","confidence":0.7,"metadata":{"projection_id":"p1"}}]})"},
        // Unknown members are skipped; the back end's name is read in any letter case; the
        // options and the debug switch change nothing on SQLite.
        {json{{"backend", "SQLITE"},
              {"limit", 3},
              {"options", {{"a", 1}}},
              {"debug", true},
              {"query", "WORKSPACE acme\r\nMATCH (n:Company {name: 'Beta'})\r\nPROJECT n.name"}}
             .dump(),
         200,
         R"({"workspace_id":"acme","backend":"sqlite","limit":100,"columns":["n.name"],"rows":[{"n.name":"Beta"}],"returned":1})"},
    };
    test_support::HttpClient client(backend_->port());
    for (const Exchange& c : cases) {
        const auto reply = client.post(kPath, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.reply) << c.body;
    }
}

// Refusals come in three shapes: a bare error name with 500 where the request or query text is
// faulty, "unsupported_query" with 400 where the query is well formed but cannot be run, and the
// bad_request envelope with 400.
TEST_F(BackendGraphPattern, RefusalsByteForByte) {
    const std::string node = "WORKSPACE acme\nMATCH (n:Company)\n";
    const std::string hops =
        "WORKSPACE acme\nMATCH (a:Company {name: 'Acme'})-[r:OWNS]->(b:Company)\nWHERE "
        "r.relation_type IN ('OWNS')\nPROJECT b.name\n";
    const std::string unsupported = R"({"error":"unsupported_query","message":"UnsupportedQuery"})";
    // Builds the envelope around the message. The query member is empty because these requests
    // have no query string in their URL.
    const auto bad_request = [](std::string_view message) {
        return R"({"ok":false,"error":{"code":"bad_request","message":")" + std::string(message) +
               R"("},"path":"/api/loomcore/graph/pattern-query","query":""})";
    };
    // Some cases sit right at a limit: LIMIT 1001, a hop count of 9223372036854775808, one above
    // the value accepted in the other test, and a body of 4097 blanks against a maximum of 4096.
    // The repeated "query" member is written as raw text, because a json object can hold a key
    // only once. The valid postgres query ends in FileNotFound since PSQL names a program that is
    // not there.
    const Exchange cases[] = {
        {json{{"query", "MATCH (n:Company)\nPROJECT n.name"}}.dump(), 500,
         R"({"error":"MissingWorkspace"})"},
        {json{{"query", node + "PROJECT n.name\nLIMIT 1001"}}.dump(), 500,
         R"({"error":"InvalidLimit"})"},
        {json{{"query", node + "WHERE n.metadata.a'b = 1\nPROJECT n.name"}}.dump(), 500,
         R"({"error":"InvalidPredicate"})"},
        {json{{"query", node + "WHERE n.title = 'x'\nPROJECT n.name"}}.dump(), 400, unsupported},
        {json{{"query", node + "WHERE n.name IN ('Acme')\nPROJECT n.name"}}.dump(), 400,
         unsupported},
        {json{{"query", hops + "HOPS 2..3"}}.dump(), 400, unsupported},
        {json{{"query", hops + "HOPS 1..9223372036854775808"}}.dump(), 400, unsupported},
        {json{{"query", node + "PROJECT n.name"}, {"backend", "pg"}}.dump(), 400,
         bad_request("BadRequest")},
        {json{{"query", node + "PROJECT n.name"}, {"backend", "postgres"}}.dump(), 500,
         R"({"error":"FileNotFound"})"},
        {json{{"backend", "sqlite"}}.dump(), 500, R"({"error":"MissingField"})"},
        {R"({"query":"q","query":"q"})", 500, R"({"error":"DuplicateField"})"},
        {json{{"query", node + "PROJECT n.name"}, {"debug", true}, {"options", {1}}}.dump(), 500,
         R"({"error":"InvalidRequest"})"},
        {std::string(kMaxBody + 1, ' '), 400, bad_request("RequestTooLarge")},
    };
    test_support::HttpClient client(backend_->port());
    for (const Exchange& c : cases) {
        const auto reply = client.post(kPath, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.reply) << c.body;
    }
    // A POST without a body is refused with the same reply as an unknown back end name.
    const auto no_body = client.request("POST", kPath, {}, false);
    EXPECT_EQ(no_body.status, 400);
    EXPECT_EQ(no_body.body, bad_request("BadRequest"));
    // The path exists for POST, so another method gets 405 and not 404.
    const auto get = client.get(kPath);
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.body, R"({"error":"MethodNotAllowed"})");
}

} // namespace
} // namespace backend_graph_pattern_test
