// End-to-end tests of the agent-memory views: the real backend on a loopback port over a file
// whose schema it installed and whose rows the sqlite3 shell loaded from a small fixture.
#include "support/backend_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace backend_projections_test {
namespace {

// One backend serves the whole suite. The tests leave the loaded rows alone, and the one that
// opens a write session closes it again, so they do not depend on the order they run in.
class BackendProjections : public ::testing::Test {
  protected:
    // The rows go into the file before the server starts, so the first request already sees the
    // complete fixture.
    static void SetUpTestSuite() {
        backend_ = new backend_process::ServedDatabase("views.sqlite");
        const std::string& db = backend_->dbPath();
        test_support::sqliteShell(
            db, test_support::sqliteRead(std::string(QUELLFIN_FIXTURES_DIR) + "/projections.sql"));
        backend_->start();
    }
    static void TearDownTestSuite() {
        delete backend_;
        backend_ = nullptr;
    }

    test_support::HttpReply get(const std::string& route) {
        test_support::HttpClient client(backend_->port());
        return client.get("/api/loomcore/" + route);
    }

    // Static, since GoogleTest creates a fixture object per test and the process must survive from
    // one to the next.
    static backend_process::ServedDatabase* backend_;
};

backend_process::ServedDatabase* BackendProjections::backend_ = nullptr;

struct Exact {
    std::string route;
    int status;
    std::string body;
};

// Joins on right after the quote that closes the status value and stops just before the value of
// public_label, which packRow supplies.
const std::string kPackRowTail =
    R"(,"artifact_kind":"analysis_plan","legacy_kind":"projection_type_a","public_label":)";

// Builds one row of a pack-projections reply. Weight and source go in as raw JSON, so the caller
// chooses between null and a quoted string: "0" and R"("doc:1")" become
// "weight":0,"source_ref":"doc:1". The other arguments are quoted here but not escaped, so they
// must not contain quotes or backslashes. The content is written twice, as public_label repeats
// it.
std::string packRow(const std::string& id, const std::string& type, const std::string& content,
                    const std::string& weight, const std::string& source,
                    const std::string& status) {
    return R"({"id":")" + id + R"(","proj_type":")" + type + R"(","content":")" + content +
           R"(","weight":)" + weight + R"(,"source_ref":)" + source + R"(,"status":")" + status +
           "\"" + kPackRowTail + "\"" + content + "\"}";
}

// The two projection views rank differently. Pack-projections puts constraints first whatever
// their weight, then goes by falling weight: p2 leads with 0, ahead of P5 with 1. Relevance gives
// constraints no such lead: for a2, cons with 0.1 comes last there but first in the pack. Ties
// differ too: p3 and P5 both weigh 1, and relevance lists p3 first while the pack lists P5 first.
TEST_F(BackendProjections, RepliesByteForByte) {
    // The long weight is 0.6 held in single precision and printed as a double. The same widening
    // turns 0.1 into 0.10000000149011612 and 0.9 into 0.8999999761581421, while 0.5 is exact and
    // stays short.
    const std::string p1 =
        packRow("p1", "NOTE", "Acme ships widgets", "0.6000000238418579", "null", "active");
    const std::string p2 =
        packRow("p2", "CONSTRAINT", "budget rule", "0", R"("doc:1")", "blocking");
    // Belongs to the reply for agent a1 when the workspace is NULL, but drops out once the
    // workspace is acme.
    const std::string p3 = packRow("p3", "NOTE", "acme legacy", "1", "null", "active");
    const std::string p5 = packRow("P5", "NOTE", "query only widgets", "1", "null", "active");
    // With limit=2 the pack keeps p2 and P5 and loses p1, so the cut is made after ranking. In
    // projection-get, Yes, 1 and on all switch a flag on, stored metadata is returned as an
    // escaped string, and an id without results gives 200 with has_projection false. The pack
    // route answers in tab-separated text instead of JSON: rows go by rising rank_hint with null
    // last, alpha also finds "ALPHA fact", and an empty query or a scope containing a colon is
    // written in quotes.
    const std::vector<Exact> cases = {
        {"quellfin/projections/relevance?agent_id=a1&entity_name=acme&query=widgets", 200,
         R"({"agent_id":"a1","entity_name":"acme","query":"widgets","scope":null,"rows":[{"id":"p3","proj_type":"NOTE","content":"acme legacy","weight":1,"source_ref":null,"status":"active"},{"id":"P5","proj_type":"NOTE","content":"query only widgets","weight":1,"source_ref":null,"status":"active"},{"id":"p1","proj_type":"NOTE","content":"Acme ships widgets","weight":0.6000000238418579,"source_ref":null,"status":"active"}]})"},
        {"quellfin/projections/"
         "relevance?agent_id=a1&entity_name=acme&query=widgets&scope=acme:plans",
         200,
         R"({"agent_id":"a1","entity_name":"acme","query":"widgets","scope":"acme:plans","rows":[{"id":"P5","proj_type":"NOTE","content":"query only widgets","weight":1,"source_ref":null,"status":"active"},{"id":"p1","proj_type":"NOTE","content":"Acme ships widgets","weight":0.6000000238418579,"source_ref":null,"status":"active"}]})"},
        {"quellfin/pack-projections?agent_id=a1&workspace_id=ACME", 200,
         R"({"agent_id":"a1","workspace_id":"acme","query":"","scope":null,"rows":[)" + p2 + "," +
             p5 + "," + p1 + "]}"},
        {"quellfin/pack-projections?agent_id=a1&workspace_id=ACME&limit=2", 200,
         R"({"agent_id":"a1","workspace_id":"acme","query":"","scope":null,"rows":[)" + p2 + "," +
             p5 + "]}"},
        {"quellfin/pack-projections?agent_id=a1&workspace_id=NULL", 200,
         R"({"agent_id":"a1","workspace_id":null,"query":"","scope":null,"rows":[)" + p2 + "," +
             p5 + "," + p3 + "," + p1 + "]}"},
        // A weight beyond single precision ranks as infinite and is written null.
        {"quellfin/pack-projections?agent_id=a2", 200,
         R"({"agent_id":"a2","workspace_id":null,"query":"","scope":null,"rows":[)" +
             packRow("cons", "CONSTRAINT", "acme rule", "0.10000000149011612", "null", "active") +
             "," + packRow("huge", "NOTE", "acme huge", "null", "null", "active") + "," +
             packRow("small", "NOTE", "acme small", "0.5", "null", "active") + "]}"},
        {"quellfin/projections/relevance?agent_id=a2&entity_name=acme", 200,
         R"({"agent_id":"a2","entity_name":"acme","query":"","scope":null,"rows":[{"id":"huge","proj_type":"NOTE","content":"acme huge","weight":null,"source_ref":null,"status":"active"},{"id":"small","proj_type":"NOTE","content":"acme small","weight":0.5,"source_ref":null,"status":"active"},{"id":"cons","proj_type":"CONSTRAINT","content":"acme rule","weight":0.10000000149011612,"source_ref":null,"status":"active"}]})"},
        {"quellfin/projection-get?workspace_id=W1&projection_id=pr1&include_evidence=Yes&include_"
         "deltas=1",
         200,
         R"({"workspace_id":"w1","collection_id":null,"projection_id":"pr1","artifact_kind":"answer_snapshot","legacy_kind":"projection_type_b","projection_results":[{"entity_id":1,"entity_type":"ProjectionResult","name":"r1","confidence":0.8999999761581421,"metadata_json":"{\"projection_id\":\"pr1\"}"}],"linked_evidence":[{"relation_id":10,"relation_type":"supports","source_id":1,"target_id":2,"relation_metadata_json":"{\"why\":\"x\"}","evidence_entity_id":2,"evidence_entity_type":"Evidence","evidence_name":"e1","evidence_confidence":0.5,"evidence_metadata_json":"{}"}],"deltas":[{"entity_id":3,"entity_type":"DeltaFinding","name":"d1","confidence":0.10000000149011612,"metadata_json":"{\"metric\":\"pr1\"}"}],"report":{"workspace_id":"w1","collection_id":null,"projection_id":"pr1","artifact_kind":"answer_snapshot","legacy_kind":"projection_type_b","frozen":true,"terminal":true,"projection_result_count":1,"linked_evidence_count":1,"delta_count":1,"has_projection":true}})"},
        {"quellfin/projection-get?workspace_id=w1&projection_id=7&include_evidence=on&collection_"
         "id=NULL",
         200,
         R"({"workspace_id":"w1","collection_id":null,"projection_id":"7","artifact_kind":"answer_snapshot","legacy_kind":"projection_type_b","projection_results":[],"linked_evidence":[],"deltas":[],"report":{"workspace_id":"w1","collection_id":null,"projection_id":"7","artifact_kind":"answer_snapshot","legacy_kind":"projection_type_b","frozen":true,"terminal":true,"projection_result_count":0,"linked_evidence_count":0,"delta_count":0,"has_projection":false}})"},
        {"pack?user_id=u1&query=alpha", 200,
         "kind: pack_context\nuser_id: u1\nquery: alpha\nscope: null\nrows[2\t]{id\titem_id\t"
         "projection_type\tcontent\trank_hint\tconfidence}:\n  m2\ti1\tfact\t\"ALPHA "
         "fact\"\t0.1\t1\n  m1\ti1\tNOTE\t\"alpha note\"\t0.9\t1"},
        {"pack?user_id=u1&query=&scope=player:42", 200,
         "kind: pack_context\nuser_id: u1\nquery: \"\"\nscope: \"player:42\"\nrows[2\t]{id\t"
         "item_id\tprojection_type\tcontent\trank_hint\tconfidence}:\n  m2\ti1\tfact\t\"ALPHA "
         "fact\"\t0.1\t1\n  m4\ti1\tCanonical\t\"beta canon\"\tnull\t0.5"},
        // A literal '+' must be escaped: query decoding turns a bare one into a space.
        {"pack?user_id=nobody&query=alpha&limit=%2B7", 200,
         "kind: pack_context\nuser_id: nobody\nquery: alpha\nscope: null\nrows[0\t]:"},
    };
    // Both checks are EXPECTs, so a mismatch in one view still lets the remaining cases run.
    for (const Exact& c : cases) {
        const auto reply = get(c.route);
        EXPECT_EQ(reply.status, c.status) << c.route;
        EXPECT_EQ(reply.body, c.body) << c.route;
    }
}

// A limit must be a whole number from 1 to 500: 0, 501, ten and x are refused, and an empty limit
// is an error rather than a request for the default. The "+7" case fails because the server sees a
// space before the 7. A pack request must carry the query parameter, although an empty query is
// accepted elsewhere in this suite. A workspace_id that is empty counts as missing for
// projection-get.
TEST_F(BackendProjections, BadQueriesAnswer400) {
    const std::vector<std::string> routes = {
        "quellfin/projections/relevance?entity_name=acme",
        "quellfin/projections/relevance?agent_id=a1",
        "quellfin/projections/relevance?agent_id=a1&entity_name=acme&limit=0",
        "quellfin/projections/relevance?agent_id=a1&entity_name=acme&limit=501",
        "quellfin/pack-projections?workspace_id=acme",
        "quellfin/pack-projections?agent_id=a1&limit=0",
        "quellfin/pack-projections?agent_id=a1&limit=501",
        "quellfin/pack-projections?agent_id=a1&limit=",
        "quellfin/pack-projections?agent_id=a1&limit=ten",
        "quellfin/pack-projections?agent_id=a1&workspace_id=!!!",
        "quellfin/projection-get?projection_id=pr1",
        "quellfin/projection-get?workspace_id=&projection_id=pr1",
        "quellfin/projection-get?workspace_id=w1",
        "quellfin/projection-get?workspace_id=!!!&projection_id=pr1",
        "pack",
        "pack?user_id=u1",
        "pack?user_id=u1&query=a&limit=0",
        "pack?user_id=u1&query=a&limit=501",
        "pack?user_id=u1&query=a&limit=x",
        "pack?user_id=u1&query=a&limit=+7",
    };
    // Only the status is compared, so the wording of the error bodies can change without touching
    // this test.
    for (const std::string& route : routes) {
        EXPECT_EQ(get(route).status, 400) << route;
    }
    // The largest limit is accepted.
    EXPECT_EQ(get("pack?user_id=u1&query=a&limit=500").status, 200);
    // Paired with the 501 cases above, this pins the exact upper bound of 500 for this view as
    // well.
    EXPECT_EQ(get("quellfin/pack-projections?agent_id=a1&limit=500").status, 200);
}

// Reading must not wait for or be refused because of the open session. The session is opened
// before the loop and closed after it, so the GET and HEAD requests of all four views fall inside
// it.
TEST_F(BackendProjections, EveryViewReadsWhileAWriteSessionIsOpenAndHeadHasNoBody) {
    test_support::HttpClient session(backend_->port());
    // An ASSERT, because without an open session the reads below would prove nothing.
    ASSERT_EQ(session.post("/api/loomcore/sql/session/open", "").status, 200);
    for (const char* route : {"quellfin/projections/relevance?agent_id=a1&entity_name=acme",
                              "quellfin/pack-projections?agent_id=a1",
                              "quellfin/projection-get?workspace_id=w1&projection_id=pr1",
                              "pack?user_id=u1&query=alpha"}) {
        // The get helper creates its own client, so the read does not go through the one that
        // opened the session.
        const test_support::HttpReply got = get(route);
        EXPECT_EQ(got.status, 200) << route << "\n" << got.body;
        test_support::HttpClient client(backend_->port());
        const test_support::HttpReply head =
            client.request("HEAD", std::string("/api/loomcore/") + route, {}, false);
        EXPECT_EQ(head.status, 200) << route;
        EXPECT_EQ(head.body, "") << route;
    }
    // The id is written as 1 because this is the first session opened on the suite's backend; a
    // further test that opens one would have to take the id from the reply to the open request.
    // Closing it leaves the shared backend without a pending write session.
    EXPECT_EQ(session.post("/api/loomcore/sql/session/close", R"({"session_id":1})").status, 200);
}

} // namespace
} // namespace backend_projections_test
