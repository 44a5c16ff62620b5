// End-to-end tests of the answer artifact routes: the real backend on a loopback port, rows seeded
// and read back with the sqlite3 shell. Covers the read, the refresh with its event and its
// refusals (nothing written, writer left usable), the event list and its limit, the busy reply
// under a SQL session and the token gate.
#include "support/backend_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace backend_artifacts_test {
namespace {

using backend_process::Backend;
using backend_process::HttpClient;
using backend_process::HttpReply;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Ids are appended to this prefix as they stand, with no escaping, so a test decides exactly which
// characters go into the request path.
const std::string kArt = "/api/loomcore/quellfin/artifact/";

// acme: 3 live entities, 2 live relations and 1 deprecated; lv1 a live view at version 1, snap1
// an answer snapshot, arch an archived live view, "a%20b" an id written with an escape.
constexpr const char* kSeedRows = R"sql(
INSERT OR IGNORE INTO workspaces(id, workspace_id) VALUES ('acme', 'acme');
INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, deprecated_at) VALUES
  (1, 'acme', 'T', 'a', NULL), (2, 'acme', 'T', 'b', NULL), (3, 'acme', 'T', 'c', NULL);
INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, target_id,
    deprecated_at) VALUES
  (1, 'acme', 'r', 1, 2, NULL), (2, 'acme', 'r', 2, 3, NULL), (3, 'acme', 'r', 1, 3, 9);
INSERT INTO loomcore_answer_artifacts(artifact_id, slug, workspace_id, artifact_kind,
    public_label, lifecycle, state, current_version, payload_json) VALUES
  ('lv1', 'lv1', 'acme', 'live_answer_view', 'Live', 'active', 'fresh', 1, '{}'),
  ('snap1', 'snap1', 'acme', 'answer_snapshot', 'Snap', 'active', 'fresh', 1, '{}'),
  ('arch', 'arch', 'acme', 'live_answer_view', 'Arch', 'archived', 'old', 1, '{}'),
  ('a%20b', 'ab', 'acme', 'live_answer_view', 'Esc', 'active', 'fresh', 1, '{}'),
  ('ev', 'ev', 'acme', 'answer_snapshot', 'Ev', 'active', 'fresh', 3, '{}');
INSERT INTO loomcore_answer_events(event_id, artifact_id, event_kind, from_version, to_version,
    signal_json, created_at_unix) VALUES
  ('e1', 'ev', 'answer_update_event', NULL, 1, '{"k":1}', 100),
  ('e2', 'ev', 'answer_update_event', 1, 2, '{}', 100),
  ('e0', 'ev', 'answer_update_event', 2, 3, '{}', 50);
)sql";

// A snapshot of both tables as one text, compared before and after a step. UNION ALL pairs columns
// by position, so both halves must keep five columns, and the ORDER BY makes two snapshots of the
// same rows equal as strings. A column left out here, such as created_at_unix, can change without
// the comparison noticing.
constexpr const char* kEverything =
    "SELECT artifact_id, lifecycle, state, current_version, payload_json FROM "
    "loomcore_answer_artifacts UNION ALL SELECT event_id, artifact_id, from_version, to_version, "
    "signal_json FROM loomcore_answer_events ORDER BY 1, 2";

constexpr const char* kBusy =
    R"({"ok":false,"error":{"code":"sql_session_busy","message":"a SQL write session is already active"}})";

// GoogleTest builds a new fixture object for each test, so every test has its own directory,
// database file and backend, and no rows or counters carry over.
class BackendArtifacts : public ::testing::Test {
  protected:
    void SetUp() override { start({}); }

    // Both old objects are released before the new backend is built. Assigning over backend_ alone
    // would construct the second backend on q.sqlite while the first still existed. The client
    // comes last because it needs the new port.
    void start(std::vector<std::string> env) {
        client_.reset();
        backend_.reset();
        backend_ = std::make_unique<Backend>(dir_.file("q.sqlite"), dir_.file("stderr.txt"),
                                             std::vector<std::string>{}, std::move(env));
        client_ = std::make_unique<HttpClient>(backend_->port(), 60s);
    }

    // Goes to the database file through the shell and not through the backend, so it sees only
    // committed rows and its own changes are not counted by completed().
    std::string q(const std::string& sql) const {
        return test_support::sqliteShell(backend_->dbPath(), sql);
    }

    HttpReply refresh(const std::string& id) { return client_->post(kArt + id + "/refresh", ""); }
    // The backend's running count of completed writes. Tests compare differences from an earlier
    // reading, never absolute values. A reply without the key makes the conversion to a number
    // throw, which fails the test.
    std::uint64_t completed() {
        return json::parse(client_->get("/api/loomcore/sql/write-status").body)["completed"];
    }
    // Writes into acme, the workspace of the seeded artifacts, so a successful call also marks its
    // active live views stale.
    HttpReply writeFact(const std::string& content) {
        return client_->post(
            "/api/loomcore/facts/write",
            json{{"workspace_id", "acme"}, {"schema_id", "s"}, {"content", content}}.dump());
    }

    // Declared first so that it is destroyed last: members go in reverse order, client, then
    // backend, then the directory holding the database and log.
    test_support::TempDir dir_;
    std::unique_ptr<Backend> backend_;
    std::unique_ptr<HttpClient> client_;
};

TEST_F(BackendArtifacts, RefreshAfterFactWritesThenRead) {
    // The seed creates no tables, so it can run only once the backend has been started and the
    // schema is there.
    q(kSeedRows);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(writeFact("fact " + std::to_string(i)).status, 200);
    }
    // The fact writes alone have moved lv1 from active and fresh to this, before any refresh was
    // asked for.
    EXPECT_EQ(q("SELECT lifecycle, state FROM loomcore_answer_artifacts WHERE artifact_id = 'lv1'"),
              "stale|dirty");
    // Read after the five fact writes so that they don't count. From here each refresh adds one,
    // two by the first check and four by the last, and the GET and HEAD requests between them add
    // nothing.
    const std::uint64_t before = completed();

    HttpReply reply = refresh("lv1");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true,"artifact_id":"lv1","artifact_kind":"live_answer_view",)"
                          R"("current_version":2,"state":"refreshed"})");
    // The event id ends in the artifact id and the version reached, so going from 1 to 2 gives
    // lv1__2 and the next refresh gets a different id.
    EXPECT_EQ(q("SELECT event_id, from_version, to_version, signal_json FROM "
                "loomcore_answer_events WHERE artifact_id = 'lv1'"),
              R"(answer_update_event__lv1__2|1|2|{"refresh":"explicit","to_version":2})");
    reply = client_->get(kArt + "lv1");
    EXPECT_EQ(reply.status, 200);
    // The seeded payload '{}' has been replaced by counts: 3 entities, 2 relations because the
    // third has deprecated_at set, and the 5 facts written above. The payload is a string holding
    // JSON, hence the escaped quotes.
    EXPECT_EQ(reply.body,
              R"({"artifact_id":"lv1","slug":"lv1","workspace_id":"acme","agent_id":null,)"
              R"("scope":null,"artifact_kind":"live_answer_view","public_label":"Live",)"
              R"("lifecycle":"active","state":"refreshed","current_version":2,)"
              R"("payload_json":"{\"workspace_id\":\"acme\",\"graph_entities\":3,)"
              R"(\"graph_relations\":2,\"facts\":5}","legacy_ref":null})");
    EXPECT_EQ(client_->request("HEAD", kArt + "lv1", {}, false).status, 200);

    // Nothing has changed since the last refresh, yet the version still rises and a second event
    // is stored.
    reply = refresh("lv1");
    EXPECT_EQ(json::parse(reply.body)["current_version"], 3);
    EXPECT_EQ(q("SELECT COUNT(*) FROM loomcore_answer_events WHERE artifact_id = 'lv1'"), "2");
    EXPECT_EQ(completed(), before + 2);

    // An archived view becomes active; an id with an escape is looked up as written.
    EXPECT_EQ(refresh("arch").status, 200);
    EXPECT_EQ(q("SELECT lifecycle, current_version FROM loomcore_answer_artifacts WHERE "
                "artifact_id = 'arch'"),
              "active|2");
    EXPECT_EQ(refresh("a%20b").status, 200);
    EXPECT_EQ(json::parse(client_->get(kArt + "a%20b").body)["current_version"], 2);
    EXPECT_EQ(completed(), before + 4);
}

TEST_F(BackendArtifacts, RefusalsWriteNothingAndLeaveTheWriterUsable) {
    q(kSeedRows);
    const std::string everything = q(kEverything);
    const std::uint64_t before = completed();
    // snap1 exists but is a snapshot, so it gets 400 where an unknown id gets 404. LV1 shows that
    // ids match by case. Decoding a%2520b once would give the seeded a%20b, so its 404 shows that
    // the path is not decoded before the lookup.
    const struct {
        std::string method;
        std::string target;
        int status;
        std::string body;
    } cases[] = {
        {"POST", kArt + "snap1/refresh", 400,
         R"({"ok":false,"error":{"code":"bad_request","message":"BadRequest"},)"
         R"("path":"/api/loomcore/quellfin/artifact/snap1/refresh","query":""})"},
        {"POST", kArt + "nope/refresh", 404, R"({"error":"NotFound"})"},
        {"POST", kArt + "LV1/refresh", 404, R"({"error":"NotFound"})"},
        {"GET", kArt + "lv1/refresh", 405, R"({"error":"MethodNotAllowed"})"},
        {"PUT", kArt + "lv1/refresh", 405, R"({"error":"MethodNotAllowed"})"},
        {"POST", kArt + "lv1", 405, R"({"error":"MethodNotAllowed"})"},
        {"GET", kArt + "nope", 404, R"({"error":"NotFound"})"},
        {"GET", kArt + "LV1", 404, R"({"error":"NotFound"})"},
        {"GET", kArt + "a%2520b", 404, R"({"error":"NotFound"})"},
    };
    for (const auto& c : cases) {
        // The refresh ignores a body.
        const bool post = c.method == "POST";
        const HttpReply reply =
            client_->request(c.method, c.target, post ? R"({"x":1})" : "", c.method != "GET");
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
        // A refusal that kept hold of the writer would show here, as this write could not succeed.
        EXPECT_EQ(writeFact("after").status, 200) << c.method << " " << c.target;
        // Empties the table so that the next round's identical fact is again the only one.
        q("DELETE FROM agent_facts");
    }
    // The fact writes mark lv1 stale; the refusals themselves wrote nothing.
    q("UPDATE loomcore_answer_artifacts SET lifecycle = 'active', state = 'fresh' WHERE "
      "artifact_id IN ('lv1', 'a%20b')");
    // Only lifecycle and state were put back, so a version, payload or event changed by a refusal
    // would still show.
    EXPECT_EQ(q(kEverything), everything);
    // One completed write per case, the fact write, so no refusal was counted.
    EXPECT_EQ(completed(), before + std::size(cases));
}

TEST_F(BackendArtifacts, BusyWhileASessionHoldsTheWriterAndReadsStillAnswer) {
    q(kSeedRows);
    const std::string everything = q(kEverything);
    ASSERT_EQ(client_->post("/api/loomcore/sql/session/open", "").status, 200);
    const HttpReply busy = refresh("lv1");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, kBusy);
    EXPECT_EQ(client_->get(kArt + "lv1").status, 200);
    EXPECT_EQ(client_->get(kArt + "ev/events").status, 200);
    // The id is 1 because this is the first session opened on this backend.
    ASSERT_EQ(client_->post("/api/loomcore/sql/session/close", R"({"session_id":1})").status, 200);
    // Must come before the last refresh, which does change these rows.
    EXPECT_EQ(q(kEverything), everything);
    EXPECT_EQ(refresh("lv1").status, 200);
}

TEST_F(BackendArtifacts, EventListNewestFirstWithinItsLimit) {
    q(kSeedRows);
    HttpReply reply = client_->get(kArt + "ev/events");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json all = json::parse(reply.body);
    EXPECT_EQ(all["artifact_id"], "ev");
    EXPECT_EQ(all["event_kind"], "answer_update_event");
    std::vector<std::string> ids;
    for (const json& row : all["rows"]) {
        ids.push_back(row["event_id"]);
    }
    // e0 has the highest version but the oldest time, 50, so time decides the order. e1 and e2
    // share time 100, and the later one comes first.
    EXPECT_EQ(ids, (std::vector<std::string>{"e2", "e1", "e0"}));
    // dump() prints keys in alphabetical order, so this checks the values only. The search in the
    // raw body below checks the order in which the backend sent them.
    EXPECT_EQ(all["rows"][1].dump(), R"({"artifact_id":"ev","created_at_unix":100,"event_id":"e1",)"
                                     R"("event_kind":"answer_update_event","from_version":null,)"
                                     R"("signal_json":"{\"k\":1}","to_version":1})");
    EXPECT_NE(reply.body.find(R"("from_version":null,"to_version":1,"signal_json":"{\"k\":1}")"),
              std::string::npos);

    reply = client_->get(kArt + "ev/events?limit=1");
    EXPECT_EQ(json::parse(reply.body)["rows"].size(), 1U);
    EXPECT_EQ(json::parse(reply.body)["rows"][0]["event_id"], "e2");
    // The values just outside the accepted range, then a negative one and one that is not a
    // number.
    for (const char* bad : {"0", "501", "-1", "x"}) {
        reply = client_->get(kArt + "ev/events?limit=" + bad);
        EXPECT_EQ(reply.status, 400) << bad;
    }
    // Unlike the artifact read, the event list does not answer 404 for an unknown id but gives an
    // empty list.
    reply = client_->get(kArt + "nope/events");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"artifact_id":"nope","event_kind":"answer_update_event","rows":[]})");
    reply = client_->get(kArt + "a%20b/events");
    EXPECT_EQ(reply.body,
              R"({"artifact_id":"a%20b","event_kind":"answer_update_event","rows":[]})");
    EXPECT_EQ(client_->post(kArt + "ev/events", "{}").status, 405);
}

TEST_F(BackendArtifacts, TokenGatesTheRefresh) {
    // Replaces the backend SetUp started, so the seed has to follow. It goes in through the shell
    // and needs no token, while refresh() passes none and is refused.
    start({"QUELLFIN_API_TOKEN=secret-token"});
    q(kSeedRows);
    const std::string everything = q(kEverything);
    EXPECT_EQ(refresh("lv1").status, 401);
    EXPECT_EQ(q(kEverything), everything);
}

} // namespace
} // namespace backend_artifacts_test
