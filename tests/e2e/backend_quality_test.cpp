// End-to-end tests of the graph health and quality routes: the real backend on a loopback port,
// a small acme graph seeded with the sqlite3 shell, and the documents compared with the tool's
// commands on the same file. Covers gap rules, rule evaluations and events, convergence runs,
// remediation actions, the writer gate during a SQL session, the writer counters, and a bounded
// run of concurrent quality and fact writes.
#include "support/backend_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace backend_quality_test {
namespace {

using backend_process::Backend;
using backend_process::childEnvironment;
using backend_process::HttpClient;
using backend_process::HttpReply;
using json = nlohmann::json;
using namespace std::chrono_literals;

// acme owns acme::core (Company, OWNS); Alpha and Beta own each other, Gamma owns nothing, Old is
// deprecated. "other" is a second workspace with nothing in it.
constexpr const char* kSeedRows = R"sql(
INSERT INTO workspaces(workspace_id) VALUES ('acme'), ('other');
INSERT INTO ontologies(ontology_id, workspace_id, name) VALUES ('acme::core', 'acme', 'Core');
INSERT INTO ontology_entity_types(ontology_id, entity_type) VALUES ('acme::core', 'Company');
INSERT INTO ontology_edge_types(ontology_id, edge_type, source_entity_type, target_entity_type)
  VALUES ('acme::core', 'OWNS', 'Company', 'Company');
INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, deprecated_at) VALUES
  (1, 'acme', 'Company', 'Alpha', NULL), (2, 'acme', 'Company', 'Beta', NULL),
  (3, 'acme', 'Company', 'Gamma', NULL), (4, 'acme', 'Company', 'Old', 1);
INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, target_id) VALUES
  (1, 'acme', 'OWNS', 1, 2), (2, 'acme', 'OWNS', 2, 1);
)sql";

// A run R with five actions of mixed severities.
constexpr const char* kSeedActions = R"sql(
INSERT INTO quality_convergence_run(run_id, workspace_id, ontology_id, input_fingerprint)
  VALUES ('R', 'acme', 'acme::core', 'f');
INSERT INTO quality_remediation_action(action_id, run_id, workspace_id, ontology_id, issue_type,
    severity, reason, execution_mode, idempotency_key) VALUES
  ('a1', 'R', 'acme', 'acme::core', 'graph_diagnostics_issues', 'low', 'r', 'manual', 'k1'),
  ('a2', 'R', 'acme', 'acme::core', 'graph_diagnostics_issues', 'critical', 'r', 'manual', 'k2'),
  ('a3', 'R', 'acme', 'acme::core', 'graph_diagnostics_issues', 'warning', 'r', 'manual', 'k3'),
  ('a4', 'R', 'acme', 'acme::core', 'graph_diagnostics_issues', 'high', 'r', 'manual', 'k4'),
  ('a5', 'R', 'acme', 'acme::core', 'graph_diagnostics_issues', 'medium', 'r', 'manual', 'k5');
)sql";

// Direction, min_count, max_count, severity and enabled are left out on purpose: the gap rule test
// expects the listing to fill them in as "out", 1, null, "warning" and true. That test also cuts
// the "workspace_id":"acme" member out of this text by its exact spelling, so a space added there
// breaks it.
constexpr const char* kRuleR1 =
    R"({"ontology_id":"acme::core","workspace_id":"acme","rules":[{"rule_id":"r1","entity_type":"Company","relation_type":"OWNS","label":"owns something"}]})";

// Compared as text with the reply to each write sent during a SQL session, so the member order and
// spacing here are part of the check.
constexpr const char* kBusyBody =
    R"({"ok":false,"error":{"code":"sql_session_busy","message":"a SQL write session is already active"}})";

// Takes off one line feed at most: "a\n\n" becomes "a\n", so a surplus blank line in the tool's
// output still shows as a difference. The empty check comes first because back() on an empty
// string is undefined.
std::string withoutFinalLineFeed(std::string text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// A reading of the writer's two totals. Tests take one before a step and compare differences,
// since earlier steps such as an import have already raised the totals. The defaulted comparison
// covers both members, so one EXPECT_EQ shows that neither moved.
struct Counters {
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    bool operator==(const Counters&) const = default;
};

// googletest builds a new fixture object for each test, so each gets its own directory, database
// file and backend process; rules, runs and counters do not carry over from one test to the next.
class BackendQuality : public ::testing::Test {
  protected:
    // The order matters. The client needs the port of a backend that exists, and the seed consists
    // of INSERTs only, so its tables have to be in the file before it runs.
    void SetUp() override {
        backend_ = std::make_unique<Backend>(dir_.file("q.sqlite"), dir_.file("stderr.txt"),
                                             std::vector<std::string>{}, childEnvironment());
        client_ = std::make_unique<HttpClient>(backend_->port(), 60s);
        q(kSeedRows);
    }

    // The sqlite3 shell's output for `sql` on the backend's file, without the last line feed.
    std::string q(const std::string& sql) const { return test_support::sqliteShell(db(), sql); }
    const std::string& db() const { return backend_->dbPath(); }

    // The tool's standard output for `args` on the backend's file, without the last line feed.
    std::string tool(std::vector<std::string> args) const {
        // The command name has to stay first, so the database option goes in right after it:
        // {"graph-rule-events", "--limit", "2"} becomes {"graph-rule-events", "--db", path,
        // "--limit", "2"}. An empty list is not allowed, as begin() + 1 would then lie past the
        // end. The vector is a copy, so the caller's tables stay unchanged.
        args.insert(args.begin() + 1, {"--db", db()});
        const auto outcome = test_support::runDocumentTool(args);
        // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and
        // this function has to return a string. A failed command is reported with its error text
        // and the caller's comparison still runs.
        EXPECT_EQ(outcome.status, 0) << args.front() << ": " << outcome.err;
        return withoutFinalLineFeed(outcome.out);
    }

    // The route is given without a leading slash, since the prefix ends in one. All requests made
    // through these helpers go over the fixture's single client; the concurrent test opens one
    // client per thread instead.
    HttpReply post(std::string_view route, std::string_view body) {
        return client_->post("/api/loomcore/" + std::string(route), body);
    }
    // The target is the route with its query, appended exactly as written. Characters that need
    // percent-encoding must already be encoded by the caller, as in "workspace_id=%21%21".
    HttpReply get(std::string_view target) {
        return client_->get("/api/loomcore/" + std::string(target));
    }
    json writeStatus() { return json::parse(get("sql/write-status").body); }
    // Both numbers are taken from one reply, so they describe the same moment. Two separate
    // requests could straddle a write and give a pair that never existed. The document is const,
    // so both members must be present: indexing a missing key of a const json object is undefined.
    Counters counters() {
        const json status = writeStatus();
        return {status["completed"], status["failed"]};
    }
    // Compares the body as text and not as parsed JSON, so member order and spacing count. Both
    // checks are EXPECTs: a loop over a table carries on after a bad row, and the label tells
    // which row it was.
    static void expectReply(const HttpReply& reply, int status, const std::string& body,
                            const std::string& label) {
        EXPECT_EQ(reply.status, status) << label << ": " << reply.body;
        EXPECT_EQ(reply.body, body) << label;
    }
    // The long error form, which these tests expect with status 400. It echoes the path and the
    // raw query; for a POST without a query the last argument is "". Nothing is escaped here, so
    // the arguments must not contain quotes or backslashes.
    static std::string badRequest(const std::string& message, const std::string& path,
                                  const std::string& query) {
        return R"({"ok":false,"error":{"code":"bad_request","message":")" + message +
               R"("},"path":"/api/loomcore/)" + path + R"(","query":")" + query + R"("})";
    }
    // The short error form, with a bare name and no path or query. The tests expect it with 403,
    // 404 and 500.
    static std::string error(const std::string& name) { return R"({"error":")" + name + "\"}"; }

    // Members are destroyed in reverse order: first the client, then the backend, and last the
    // directory that holds the backend's database and stderr file. Moving dir_ down would take the
    // directory away while the backend object still exists.
    test_support::TempDir dir_;
    std::unique_ptr<Backend> backend_;
    std::unique_ptr<HttpClient> client_;
};

// Follows the stored rules through imports, refusals and deletes on one database. Later checks
// depend on earlier steps: r1 has to survive every refusal, because the final list and the counter
// total both assume it.
TEST_F(BackendQuality, GapRulesImportListAndDelete) {
    const std::string listed =
        R"({"kind":"graph_gap_rules","ontology_id":"acme::core","workspace_id":"acme","rules":[{"rule_id":"r1","ontology_id":"acme::core","workspace_id":"acme","entity_type":"Company","relation_type":"OWNS","direction":"out","target_entity_type":null,"min_count":1,"max_count":null,"severity":"warning","label":"owns something","enabled":true,"metadata":{}}]})";
    const Counters before = counters();
    expectReply(post("graph/gap-rules/import", kRuleR1), 200, R"({"ok":true,"imported":1})",
                "import r1");
    // Three ways to ask for the same rule. The last shows that "ACME" is read as "acme" and that
    // an ontology of "nil" counts as none given, so it filters nothing.
    for (const char* query : {"workspace_id=acme&ontology_id=acme::core", "workspace_id=acme",
                              "workspace_id=ACME&ontology_id=nil"}) {
        expectReply(get(std::string("graph/gap-rules?") + query), 200, listed, query);
    }

    // A rule id held by another workspace is never moved: 403, and r1 stays as it was.
    std::string foreign = kRuleR1;
    // 21 is the length of "workspace_id":"acme" with its quotes: 14 for the key, 1 for the colon,
    // 6 for the value. The rule id stays r1, which makes the import collide with the rule acme
    // already holds. If the text were not found, replace would throw instead of sending the
    // document unchanged.
    foreign.replace(foreign.find(R"("workspace_id":"acme")"), 21, R"("workspace_id":"other")");
    // The listing does not show updated_at, so the column is read directly. It would reveal a row
    // rewritten with the same values, which the listing alone could not.
    const std::string updated_at = q("SELECT updated_at FROM graph_gap_rules WHERE rule_id='r1'");
    expectReply(post("graph/gap-rules/import", foreign), 403, error("WorkspaceMismatch"),
                "foreign import");
    expectReply(get("graph/gap-rules?workspace_id=acme"), 200, listed, "after the refusal");
    EXPECT_EQ(q("SELECT updated_at FROM graph_gap_rules WHERE rule_id='r1'"), updated_at);
    // The refusal is an answer to the client only; its name must not turn up in the backend's log.
    EXPECT_EQ(backend_->log().find("WorkspaceMismatch"), std::string::npos);

    // Documents that are cut short, lack a member or carry a wrong one get 500 with a short error
    // name, while an entirely empty body gets the long 400 form. The rows run in order against the
    // same database, and the check after the loop covers their combined effect.
    const struct {
        std::string route;
        std::string body;
        int status;
        std::string reply;
    } refused[] = {
        {"graph/gap-rules/import",
         R"({"ontology_id":"acme::core","workspace_id":"acme","validation_mode":"Strict","rules":[{"rule_id":"r9","entity_type":"Company","relation_type":"OWNS","label":"x"}]})",
         500, error("InvalidArguments")},
        {"graph/gap-rules/import", R"({"ontology_id":"acme::core","rules":[],"extra":1})", 500,
         error("UnknownField")},
        {"graph/gap-rules/import", R"({"rules":)", 500, error("UnexpectedEndOfInput")},
        {"graph/gap-rules/delete", R"({"rule_ids":["r1"]})", 500, error("MissingWorkspace")},
        {"graph/gap-rules/delete", R"({"rule_ids":"r1","workspace_id":"acme"})", 500,
         error("UnexpectedToken")},
        {"graph/gap-rules/delete", R"({"workspace_id":"acme"})", 500, error("MissingField")},
        {"graph/gap-rules/delete", "", 400, badRequest("BadRequest", "graph/gap-rules/delete", "")},
        // Another workspace's delete counts nothing and removes nothing.
        {"graph/gap-rules/delete", R"({"rule_ids":["r1"],"workspace_id":"other"})", 200,
         R"({"ok":true,"deleted":0})"},
    };
    for (const auto& c : refused) {
        expectReply(post(c.route, c.body), c.status, c.reply, c.body);
    }
    // One row left means both that no refused import stored r9 and that no refused or foreign
    // delete took r1.
    EXPECT_EQ(q("SELECT rule_id FROM graph_gap_rules"), "r1");

    // An ontology without a workspace has its own error, MissingWorkspace with 500. A workspace of
    // "null" is read as absent, so that next request names neither and gets a plain 400. The value
    // "..." is present but yields no usable id, hence InvalidWorkspaceId.
    expectReply(get("graph/gap-rules?ontology_id=acme::core"), 500, error("MissingWorkspace"),
                "ontology alone");
    expectReply(get("graph/gap-rules?workspace_id=null"), 400,
                badRequest("BadRequest", "graph/gap-rules", "workspace_id=null"), "neither");
    expectReply(get("graph/gap-rules?workspace_id=..."), 400,
                badRequest("InvalidWorkspaceId", "graph/gap-rules", "workspace_id=..."),
                "empty slug");

    // Importing adds to the stored rules and does not replace them, so r1 is still there
    // afterwards. r3 passes its metadata as a string holding JSON, and the listing must return it
    // as an object.
    expectReply(
        post(
            "graph/gap-rules/import",
            R"({"ontology_id":"acme::core","workspace_id":"acme","rules":[{"rule_id":"r2","entity_type":"Company","relation_type":"OWNS","label":"two","enabled":false},{"rule_id":"r3","entity_type":"Company","relation_type":"OWNS","label":"three","enabled":false,"metadata_json":"{ \"a\" : 1 }"}]})"),
        200, R"({"ok":true,"imported":2})", "import r2 r3");
    const json rules = json::parse(get("graph/gap-rules?workspace_id=acme").body)["rules"];
    // ASSERT, because the lines below index element 2 and a const json array must not be read past
    // its end.
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[2]["enabled"], false);
    EXPECT_EQ(rules[2]["metadata"], json::parse(R"({"a":1})"));
    // A stored object is copied as stored, spacing included.
    EXPECT_NE(get("graph/gap-rules?workspace_id=acme").body.find(R"("metadata":{ "a" : 1 })"),
              std::string::npos);

    // The reply counts rows removed, not ids sent: the second r2 finds nothing left, so the result
    // is 1.
    expectReply(post("graph/gap-rules/delete", R"({"rule_ids":["r2","r2"],"workspace_id":"acme"})"),
                200, R"({"ok":true,"deleted":1})", "delete r2 twice");
    // A refused delete deletes nothing, not even the ids before the one refused.
    expectReply(post("graph/gap-rules/delete", R"({"rule_ids":["r3",""],"workspace_id":"acme"})"),
                500, error("InvalidArguments"), "delete r3 and an empty id");
    EXPECT_EQ(q("SELECT group_concat(rule_id) FROM graph_gap_rules"), "r1,r3");

    // Successes count as completed; the import and delete failures touch neither counter.
    const Counters after = counters();
    // The four are the import of r1, the delete for "other" that removed nothing, the import of r2
    // and r3, and the delete of r2. A request that succeeds without changing a row still counts.
    EXPECT_EQ(after.completed, before.completed + 4);
    EXPECT_EQ(after.failed, before.failed);
    EXPECT_TRUE(writeStatus()["last_error"].is_null());
}

// Runs the rule on the seeded graph, compares the resulting lists with the tool, then checks
// refused and failing runs. The order matters: the last part alters r1 and Gamma so that
// evaluation fails, so nothing that needs a working rule can follow it.
TEST_F(BackendQuality, RuleEvaluationRunsAndLists) {
    ASSERT_EQ(post("graph/gap-rules/import", kRuleR1).status, 200);
    const Counters before = counters();
    const HttpReply first = post("graph/rule-evaluations/run",
                                 R"({"workspace_id":"acme","ontology_id":"acme::core","limit":0})");
    ASSERT_EQ(first.status, 200) << first.body;
    // Three companies are evaluated, as the deprecated Old is left out. None had a state before,
    // so all three count as changed and create an event. Alpha and Beta each own one company and
    // meet min_count 1; Gamma owns none and is the one invalid. With limit 0 the events are
    // counted but not listed.
    EXPECT_EQ(
        first.body,
        R"({"kind":"graph_rule_evaluation_run","workspace_id":"acme","ontology_id":"acme::core","evaluated":3,"changed":3,"events_created":3,"invalid_count":1,"remediation_actions_created":0,"events":[]})");
    // A string of digits is an integer; nothing changed since, so no event.
    const json second = json::parse(
        post("graph/rule-evaluations/run", R"({"workspace_id":"Acme","limit":"0"})").body);
    EXPECT_EQ(second["events_created"], 0);
    // The second request names no ontology, yet the reply reports the one belonging to the
    // workspace. "Acme" is also accepted as another spelling of "acme".
    EXPECT_EQ(second["ontology_id"], "acme::core");
    EXPECT_EQ(second["events"], json::array());
    // Both runs count, including the second one that changed no state.
    EXPECT_EQ(counters().completed, before.completed + 2);

    // Three events are stored by now, so a single one in the reply shows that the limit is
    // applied.
    const json events = json::parse(get("graph/rule-events?workspace_id=acme&limit=1").body);
    EXPECT_EQ(events["kind"], "graph_rule_events");
    EXPECT_EQ(events["events"].size(), 1u);
    const json evaluations = json::parse(get("graph/rule-evaluations?workspace_id=acme").body);
    EXPECT_EQ(evaluations["ontology_id"], "acme::core");
    ASSERT_EQ(evaluations["evaluations"].size(), 3u);
    // The subquery sorts by entity id before group_concat joins the rows, which gives the text a
    // predictable order. Each item is the id followed directly by the state, so "3invalid" is
    // Gamma.
    EXPECT_EQ(q("SELECT group_concat(subject_entity_id || state, ' ') FROM (SELECT * FROM "
                "graph_rule_evaluations ORDER BY subject_entity_id)"),
              "1valid 2valid 3invalid");

    // The lists are the tool's documents, byte for byte.
    const struct {
        std::string target;
        std::vector<std::string> args;
    } same[] = {
        {"graph/rule-events?workspace_id=acme&limit=2",
         {"graph-rule-events", "--workspace-id", "acme", "--limit", "2"}},
        {"graph/rule-evaluations?workspace_id=acme&ontology_id=acme::core",
         {"graph-rule-evaluations", "--workspace-id", "acme", "--ontology-id", "acme::core"}},
        {"graph/diagnostics?workspace_id=acme",
         {"graph-diagnostics", "--workspace-id", "acme", "--format", "json"}},
        {"graph/diagnostics?workspace_id=acme&limit=1&component_small_max=5",
         {"graph-diagnostics", "--workspace-id", "acme", "--limit", "1", "--component-small-max",
          "5", "--format", "json"}},
    };
    // The tool opens the file while the backend is running on it. Its final line feed is removed
    // before comparing, so the HTTP body must come without one.
    for (const auto& c : same) {
        const HttpReply reply = get(c.target);
        EXPECT_EQ(reply.status, 200) << c.target;
        EXPECT_EQ(reply.body, tool(c.args)) << c.target;
    }

    const struct {
        std::string target;
        std::string message;
    } bad_queries[] = {
        {"graph/rule-events?workspace_id=acme&limit=abc", "BadRequest"},
        {"graph/rule-evaluations?limit=1", "BadRequest"},
        {"graph/rule-evaluations?workspace_id=", "BadRequest"},
        {"graph/diagnostics?workspace_id=acme&component_small_max=-1", "BadRequest"},
        {"graph/diagnostics?ontology_id=acme::core", "BadRequest"},
        {"graph/diagnostics?workspace_id=%21%21", "InvalidWorkspaceId"},
    };
    for (const auto& c : bad_queries) {
        // Splits the target into the two parts the error echoes: "graph/rule-evaluations?limit=1"
        // gives the path "graph/rule-evaluations" and the query "limit=1". The query comes back
        // undecoded, so "%21%21" is expected as sent. Every target in the table needs its '?'.
        const std::size_t mark = c.target.find('?');
        expectReply(get(c.target), 400,
                    badRequest(c.message, c.target.substr(0, mark), c.target.substr(mark + 1)),
                    c.target);
    }

    // Three kinds of bad input have three answers: a missing workspace is a 500 for the document,
    // an empty one a 400, and a negative limit a 500 named Overflow. None of them reaches either
    // counter.
    const Counters settled = counters();
    expectReply(post("graph/rule-evaluations/run", R"({"ontology_id":"acme::core"})"), 500,
                error("MissingField"), "no workspace");
    expectReply(post("graph/rule-evaluations/run", R"({"workspace_id":""})"), 400,
                badRequest("BadRequest", "graph/rule-evaluations/run", ""), "empty workspace");
    expectReply(post("graph/rule-evaluations/run", R"({"workspace_id":"acme","limit":-1})"), 500,
                error("Overflow"), "negative limit");
    EXPECT_EQ(counters(), settled);

    // A failing run is rolled back whole, counted and recorded under its operation.
    // Gamma's metadata repeats the member that r1 filters on, which the reader refuses.
    q(R"(UPDATE graph_gap_rules SET metadata_json = '{"entity_filter":{"metadata":{"k":{"eq":"x"}}}}' WHERE rule_id = 'r1';)"
      R"(UPDATE graph_entity SET metadata_json = '{"k":1,"k":2}' WHERE entity_id = 3)");
    const std::string states = q("SELECT COUNT(*) FROM graph_rule_evaluations");
    EXPECT_EQ(post("graph/rule-evaluations/run", R"({"workspace_id":"acme"})").status, 500);
    const json status = writeStatus();
    // Unlike the refusals above, this request was well formed and failed during the run itself, so
    // it raises failed by one and leaves completed alone.
    EXPECT_EQ(status["failed"], settled.failed + 1);
    EXPECT_EQ(status["completed"], settled.completed);
    EXPECT_EQ(status["last_error"]["operation"], "graph.rule_evaluations.run");
    EXPECT_EQ(q("SELECT COUNT(*) FROM graph_rule_evaluations"), states);
}

// A convergence run is stored unless the request says otherwise. The test goes from a run that is
// not stored, to a stored one read back by id and by list, to bad rows, limits and requests.
TEST_F(BackendQuality, ConvergenceRunsAreStoredAndReadBack) {
    const Counters before = counters();
    const HttpReply dry =
        post("quality/convergence/run", R"({"workspace_id":"acme","persist":false})");
    ASSERT_EQ(dry.status, 200) << dry.body;
    EXPECT_EQ(json::parse(dry.body)["kind"], "quality_convergence_report");
    EXPECT_EQ(q("SELECT COUNT(*) FROM quality_convergence_run"), "0");
    // A run with persist false returns its report but does not count as a write, which agrees with
    // the empty table checked just before.
    EXPECT_EQ(counters(), before);

    // Leaves persist out to show that storing is the default, and gives the limit as the string
    // "50", which is accepted like a number.
    const HttpReply run = post("quality/convergence/run",
                               R"({"workspace_id":"ACME","limit":"50","component_small_max":2})");
    ASSERT_EQ(run.status, 200) << run.body;
    const json report = json::parse(run.body);
    EXPECT_EQ(report["kind"], "quality_convergence_report");
    const std::string run_id = report["run_id"];
    EXPECT_EQ(counters().completed, before.completed + 1);

    // The stored report must come back as the very bytes the run returned, so run.body serves as
    // the expected text.
    expectReply(get("quality/convergence/run?run_id=" + run_id), 200, run.body, "read back");
    const json runs = json::parse(get("quality/convergence/runs?workspace_id=acme").body);
    EXPECT_EQ(runs["kind"], "quality_convergence_runs");
    EXPECT_EQ(runs["workspace_id"], "acme");
    // One entry proves that the earlier run without persist is not listed, and makes the [0]
    // accesses below valid.
    ASSERT_EQ(runs["runs"].size(), 1u);
    EXPECT_EQ(runs["runs"][0]["run_id"], run_id);
    EXPECT_EQ(runs["runs"][0]["run_kind"], "convergence");
    EXPECT_EQ(runs["runs"][0]["workspace_id"], "acme");
    EXPECT_TRUE(runs["runs"][0]["summary"].is_object());

    // Two more runs, one with a summary that is no JSON: listed by membership, since runs of one
    // second have no fixed order.
    q("INSERT INTO quality_convergence_run(run_id, workspace_id, input_fingerprint, summary_json) "
      "VALUES ('old', 'acme', 'f', 'broken')");
    const json both = json::parse(get("quality/convergence/runs?workspace_id=acme").body);
    std::set<std::string> ids;
    for (const json& r : both["runs"]) {
        ids.insert(r["run_id"].get<std::string>());
        // An unreadable summary becomes an empty object, so one bad row does not spoil the whole
        // list. The INSERT gave no ontology, which is why that member is null.
        if (r["run_id"] == "old") {
            EXPECT_EQ(r["summary"], json::object());
            EXPECT_TRUE(r["ontology_id"].is_null());
        }
    }
    EXPECT_EQ(ids, (std::set<std::string>{"old", run_id}));
    EXPECT_EQ(
        json::parse(get("quality/convergence/runs?workspace_id=acme&limit=1").body)["runs"].size(),
        1u);
    // The value is 2^64 - 1, too large for a signed 64-bit integer. Both runs come back, so it
    // does not wrap round to -1, which the same route refuses with 400 further down.
    EXPECT_EQ(
        json::parse(get("quality/convergence/runs?workspace_id=acme&limit=18446744073709551615")
                        .body)["runs"]
            .size(),
        2u)
        << "a limit beyond the signed range reads as its largest value";

    const Counters settled = counters();
    const struct {
        std::string body;
        int status;
        std::string reply;
    } refused[] = {
        {R"({"workspace_id":"acme","persist":"no"})", 500, error("UnexpectedToken")},
        {R"({"persist":true})", 500, error("MissingField")},
        {R"({"workspace_id":"acme","limit":1,"limit":2})", 500, error("DuplicateField")},
        {R"({"workspace_id":"acme","mode":1})", 500, error("UnknownField")},
        {R"({"workspace_id":""})", 400, badRequest("BadRequest", "quality/convergence/run", "")},
    };
    // Repeated and unknown members are errors here, not ignored, and persist must be a real
    // boolean: the string "no" is refused although limit accepts a string of digits.
    for (const auto& c : refused) {
        expectReply(post("quality/convergence/run", c.body), c.status, c.reply, c.body);
    }
    EXPECT_EQ(counters(), settled);

    expectReply(get("quality/convergence/run"), 400,
                badRequest("BadRequest", "quality/convergence/run", ""), "no run id");
    // A missing run id is a bad request, while a well-formed id that matches no run is a 404.
    expectReply(get("quality/convergence/run?run_id=nope"), 404, error("NotFound"), "unknown");
    expectReply(get("quality/convergence/runs?workspace_id=acme&limit=-1"), 400,
                badRequest("BadRequest", "quality/convergence/runs", "workspace_id=acme&limit=-1"),
                "negative limit");
    expectReply(get("quality/convergence/runs"), 400,
                badRequest("BadRequest", "quality/convergence/runs", ""), "no workspace");
}

// Takes action a2 from proposed to approved to applied and then shows that it accepts no further
// decision. The failures at the end are sent in a chosen order, because last_error keeps only the
// latest one.
TEST_F(BackendQuality, RemediationActionsListDecideAndReport) {
    q(kSeedActions);
    // Returns the action ids in reply order, each followed by a space, so an empty list gives "".
    // The parsed document is held in a variable because looping over a member of a temporary would
    // leave the loop reading a destroyed object before C++23.
    auto order = [&](const std::string& query) {
        std::string ids;
        const json listing = json::parse(get("quality/remediation/actions?" + query).body);
        for (const json& a : listing["actions"]) {
            ids += a["action_id"].get<std::string>() + " ";
        }
        return ids;
    };
    // Sorted by severity and not by id: a2 critical, a4 high, a3 warning, a5 medium, a1 low. Note
    // that warning ranks above medium.
    EXPECT_EQ(order("run_id=R"), "a2 a4 a3 a5 a1 ");
    // "NIL" in any case stands for no filter, so all five are listed. "done" is taken as a real
    // filter that matches nothing, whereas the status route below refuses the same word with 400.
    EXPECT_EQ(order("run_id=R&status=NIL"), "a2 a4 a3 a5 a1 ");
    EXPECT_EQ(order("run_id=R&status=done"), "");
    expectReply(get("quality/remediation/actions?run_id=R"), 200,
                tool({"quality-remediation-list", "--run-id", "R"}), "the tool's list");
    expectReply(get("quality/remediation/actions?status=proposed"), 400,
                badRequest("BadRequest", "quality/remediation/actions", "status=proposed"),
                "no run id");

    const Counters before = counters();
    // A word outside the accepted set, such as "Approved" with a capital, gets 400, while a
    // missing or unknown member gets 500. Neither reaches the counters.
    const struct {
        std::string route;
        std::string body;
        int status;
        std::string reply;
    } refused[] = {
        {"quality/remediation/decision", R"({"action_id":"a2","decision":"Approved"})", 400,
         badRequest("BadRequest", "quality/remediation/decision", "")},
        {"quality/remediation/status", R"({"action_id":"a2","status":"done"})", 400,
         badRequest("BadRequest", "quality/remediation/status", "")},
        {"quality/remediation/decision", R"({"action_id":"a2"})", 500, error("MissingField")},
        {"quality/remediation/status", R"({"action_id":"a2","status":"applied","x":1})", 500,
         error("UnknownField")},
    };
    for (const auto& c : refused) {
        expectReply(post(c.route, c.body), c.status, c.reply, c.body);
    }
    EXPECT_EQ(counters(), before);
    // The seed sets no status, so "proposed" is the column's default, and all five rows must still
    // have it.
    EXPECT_EQ(q("SELECT group_concat(status) FROM quality_remediation_action"),
              "proposed,proposed,proposed,proposed,proposed");

    expectReply(post("quality/remediation/decision",
                     R"({"action_id":"a2","decision":"approved","actor":"rev","note":"ok"})"),
                200, R"({"ok":true,"action_id":"a2","decision":"approved"})", "approve a2");
    // The shell separates columns with '|' and prints a true comparison as 1. The times vary from
    // run to run, so only their presence is checked.
    EXPECT_EQ(q("SELECT status, decision_actor, decision_note, decided_at_unix IS NOT NULL FROM "
                "quality_remediation_action WHERE action_id = 'a2'"),
              "approved|rev|ok|1");
    expectReply(post("quality/remediation/status", R"({"action_id":"a2","status":"applied"})"), 200,
                R"({"ok":true,"action_id":"a2","status":"applied"})", "apply a2");
    // The request carried no result, and the stored result is an empty JSON object, not null.
    EXPECT_EQ(q("SELECT status, result_json, applied_at_unix IS NOT NULL FROM "
                "quality_remediation_action WHERE action_id = 'a2'"),
              "applied|{}|1");
    EXPECT_EQ(counters().completed, before.completed + 2);

    // An applied action takes no decision: 404, counted and recorded.
    expectReply(post("quality/remediation/decision", R"({"action_id":"a2","decision":"rejected"})"),
                404, error("NotFound"), "decide an applied action");
    expectReply(post("quality/remediation/status", R"({"action_id":"zz","status":"failed"})"), 404,
                error("NotFound"), "unknown action");
    json status = writeStatus();
    EXPECT_EQ(status["failed"], before.failed + 2);
    EXPECT_EQ(status["completed"], before.completed + 2);
    // The decision on a2 failed first and the status change of zz second, so the status route is
    // the one recorded.
    EXPECT_EQ(status["last_error"]["operation"], "quality.remediation.status");
    EXPECT_EQ(status["last_error"]["kind"], "NotFound");
    // A third failure, sent to show that last_error is replaced by each new one. It repeats the
    // decision a2 already has, which is still refused now that the action is applied.
    EXPECT_EQ(
        post("quality/remediation/decision", R"({"action_id":"a2","decision":"approved"})").status,
        404);
    status = writeStatus();
    EXPECT_EQ(status["failed"], before.failed + 3);
    EXPECT_EQ(status["last_error"]["operation"], "quality.remediation.decision");
    EXPECT_EQ(status["last_error"]["kind"], "NotFound");
    // The actor from the one accepted decision is still there, so the refused ones wrote nothing
    // to the row.
    EXPECT_EQ(q("SELECT decision_actor FROM quality_remediation_action WHERE action_id = 'a2'"),
              "rev");
}

// While a SQL session is open, writing requests get 503 at once and reading requests are answered
// as usual.
TEST_F(BackendQuality, WritesWaitForTheSqlSessionReadsDoNot) {
    // The rule and the actions go in before the session opens, because an import sent afterwards
    // would itself be refused, and the requests below need these rows.
    ASSERT_EQ(post("graph/gap-rules/import", kRuleR1).status, 200);
    q(kSeedActions);
    ASSERT_EQ(post("sql/session/open", "").status, 200);
    const Counters before = counters();
    const struct {
        std::string route;
        std::string body;
    } writes[] = {
        {"graph/gap-rules/import", kRuleR1},
        // The document is read behind the gate: even a malformed one is refused as busy.
        {"graph/gap-rules/import", "{not json"},
        {"graph/gap-rules/delete", R"({"rule_ids":["r1"],"workspace_id":"acme"})"},
        {"graph/gap-rules/delete", "[1,2"},
        {"graph/rule-evaluations/run", R"({"workspace_id":"acme"})"},
        {"quality/convergence/run", R"({"workspace_id":"acme"})"},
        {"quality/remediation/decision", R"({"action_id":"a1","decision":"approved"})"},
        {"quality/remediation/decision", R"({"action_id":"a1","decision":"Approved"})"},
        {"quality/remediation/status", R"({"action_id":"a1","status":"applied"})"},
    };
    // The "Approved" decision, a 400 when no session is open, must also come back as busy. The
    // label joins route and body because several routes appear twice.
    for (const auto& w : writes) {
        expectReply(post(w.route, w.body), 503, kBusyBody, w.route + " " + w.body);
    }
    // A write turned away at the gate did not run, so it counts neither as completed nor as
    // failed.
    EXPECT_EQ(counters(), before);

    // Run R was inserted with SQL and not made by a convergence run, and reading it by id must
    // still succeed.
    for (const char* target :
         {"graph/diagnostics?workspace_id=acme", "graph/gap-rules?workspace_id=acme",
          "graph/rule-evaluations?workspace_id=acme", "graph/rule-events?workspace_id=acme",
          "quality/convergence/runs?workspace_id=acme", "quality/remediation/actions?run_id=R",
          "quality/convergence/run?run_id=R"}) {
        EXPECT_EQ(get(target).status, 200) << target;
    }
    // With persist false the same route only reads, so it passes while the session is open,
    // although the stored form was refused above.
    EXPECT_EQ(post("quality/convergence/run", R"({"workspace_id":"acme","persist":false})").status,
              200);
    EXPECT_EQ(counters(), before);
    // This is the first session of a freshly started backend, hence id 1.
    ASSERT_EQ(post("sql/session/close", R"({"session_id":1,"commit":false})").status, 200);
    // Just the r1 and the run R that were there before the session: neither the refused writes nor
    // the unstored run left a row.
    EXPECT_EQ(q("SELECT COUNT(*) FROM graph_gap_rules"), "1");
    EXPECT_EQ(q("SELECT COUNT(*) FROM quality_convergence_run"), "1");
}

// Five threads write through one backend for a fixed time: one runs convergence, one rule
// evaluations, three write facts. Afterwards the stored facts and the completed counter must agree
// exactly with the replies the clients received.
TEST_F(BackendQuality, QualityRunsAndFactWritesShareTheWriter) {
    ASSERT_EQ(post("graph/gap-rules/import", kRuleR1).status, 200);
    const Counters before = counters();
    // Checked between requests only. A request already sent is allowed to finish, so its reply is
    // still tallied before the thread ends.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> successes{0};
    std::atomic<int> unanswered{0};
    std::mutex acked_mutex;
    std::vector<std::string> acked_sources;

    // Starts a thread that repeats `once` with a rising index from 0. The callable is copied into
    // the thread because the parameter is gone when this lambda returns; the rest is captured by
    // reference and stays valid because the test joins all threads before leaving. Each thread has
    // its own client, so requests overlap and do not queue on one connection.
    auto loop = [&](auto&& once) {
        return std::thread([&, once] {
            HttpClient client(backend_->port(), 60s);
            for (int i = 0; !stop.load(); ++i) {
                once(client, i);
            }
        });
    };
    // A status of -1 is counted as no reply at all. Any other status is left uncounted: a refusal
    // under load is tolerated here, a lost answer is not.
    auto tally = [&](const HttpReply& reply) {
        if (reply.status == 200) {
            ++successes;
        } else if (reply.status == -1) {
            ++unanswered;
        }
    };
    std::vector<std::thread> threads;
    threads.push_back(loop([&](HttpClient& c, int) {
        tally(c.post("/api/loomcore/quality/convergence/run", R"({"workspace_id":"acme"})"));
    }));
    threads.push_back(loop([&](HttpClient& c, int) {
        tally(c.post("/api/loomcore/graph/rule-evaluations/run", R"({"workspace_id":"acme"})"));
    }));
    for (int t = 0; t < 3; ++t) {
        // t is captured by value, since the loop changes it while the threads are already running.
        threads.push_back(loop([&, t](HttpClient& c, int i) {
            // Unique across threads and rounds: "t1-7" is the eighth request of thread 1. That
            // lets the final comparison match each stored fact to one request.
            const std::string source = "t" + std::to_string(t) + "-" + std::to_string(i);
            const HttpReply reply =
                c.post("/api/loomcore/facts/write",
                       R"({"workspace_id":"acme","schema_id":"s","content":"c","source_ref":")" +
                           source + "\"}");
            tally(reply);
            // Recorded only after a 200, so the list holds exactly the facts the backend
            // acknowledged. The lock is needed because three threads append to the same vector.
            if (reply.status == 200) {
                std::lock_guard lock(acked_mutex);
                acked_sources.push_back(source);
            }
        }));
    }
    // Bounds the run by time, so the number of requests varies and the checks below compare totals
    // instead of fixed numbers. After the joins no thread is left, so acked_sources can be read
    // without the lock.
    std::this_thread::sleep_for(1500ms);
    stop = true;
    for (std::thread& t : threads) {
        t.join();
    }

    // Checked first because the comparison below relies on it: a write without a reply may have
    // been stored or not, and either could upset the match.
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_GT(acked_sources.size(), 0u);
    // A multiset keeps duplicates, so the comparison catches a fact stored twice as well as one
    // lost or one stored without a 200. The seed holds no facts for acme, so these threads are
    // their only source.
    std::multiset<std::string> stored;
    std::istringstream listing(q("SELECT source_ref FROM agent_facts WHERE workspace_id = 'acme'"));
    for (std::string line; std::getline(listing, line);) {
        stored.insert(line);
    }
    EXPECT_EQ(stored, std::multiset<std::string>(acked_sources.begin(), acked_sources.end()));
    // Each 200 from any of the five threads must have raised completed by exactly one, including
    // evaluations that changed nothing.
    EXPECT_EQ(counters().completed, before.completed + successes.load());
}

} // namespace
} // namespace backend_quality_test
