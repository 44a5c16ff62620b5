// End-to-end tests of the workspace routes: the real backend on a loopback port over files whose
// schema it installed and whose rows the sqlite3 shell loaded, compared with the tool's matching
// commands on the same file. Covers the reconciliation report (exact replies, limit, bad input,
// failed steps while the backend runs), the workspace list, and export and coverage by id and by
// domain as TOON text.
#include "ontology/coverage_toon.hpp"
#include "ontology/ontology_sqlite.hpp"
#include "quality/graph_reconciliation.hpp"
#include "store/facet_sqlite.hpp"
#include "store/workspace_sqlite.hpp"
#include "support/backend_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace backend_workspace_test {
namespace {

using facet_sqlite::Database;

// A backend on a database whose schema its --init-only installed and into which the sqlite3 shell
// ran `sql` (each item one argument: a statement list or a dot command).
std::unique_ptr<backend_process::ServedDatabase> serve(const std::string& name,
                                                       const std::vector<std::string>& sql) {
    auto backend = std::make_unique<backend_process::ServedDatabase>(name);
    // With no statements the shell is not run, and the database keeps just what the installed
    // schema put there.
    if (!sql.empty()) {
        test_support::sqliteShell(backend->dbPath(), sql);
    }
    // Started only after the rows are loaded, so the backend never answers from a half-filled
    // file.
    backend->start();
    return backend;
}

// The head is kept whole, up to and including the blank line, so that the heads of GET and HEAD
// can be compared byte for byte.
struct Reply {
    int status = -1;
    std::string content_type;
    std::string head;
    std::string body;
};

// One request with "connection: close"; the whole reply read to the end.
Reply exchange(std::uint16_t port, const std::string& method, const std::string& route) {
    const std::string request = method + " /api/loomcore/" + route +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                (method == "POST" ? "Content-Length: 2\r\n\r\n{}" : "\r\n");
    const std::string raw = test_support::exchangeRaw(port, request);
    Reply reply;
    const auto end = raw.find("\r\n\r\n");
    // Anything that is not a complete HTTP reply keeps status -1 and goes into the body as
    // received, so that failure messages which print the body show it.
    if (!raw.starts_with("HTTP/1.1 ") || end == std::string::npos) {
        reply.body = raw;
        return reply;
    }
    reply.status = std::stoi(raw.substr(9, 3));
    reply.head = raw.substr(0, end + 4);
    reply.body = raw.substr(end + 4);
    // The search runs on a lower-case copy, so the header's name may be written in any case. The
    // copy has the same length, so offsets found in it also hold in the original, from which the
    // value is cut with its case kept.
    std::string lower = reply.head;
    for (char& c : lower) {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF, which a plain char may hold.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (const auto at = lower.find("\r\ncontent-type: "); at != std::string::npos) {
        // Sixteen is the length of the text searched for: the line break, "content-type", the
        // colon and the space (2 + 12 + 2).
        const auto from = at + 16;
        reply.content_type = reply.head.substr(from, reply.head.find("\r\n", from) - from);
    }
    return reply;
}

// The list and the report, as well as refused requests, are JSON; exports and coverage are TOON
// sent as plain text. The charset is part of the comparison.
constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kToon = "text/plain; charset=utf-8";

// The first of the two findings for "empty-ws". Its ontology id is derived from the workspace,
// "empty-ws::default", as the tests name none. The order is fixed too: a limit of 1 keeps this one
// and drops the next.
constexpr const char* kEmptyWsIssue1 =
    R"({"kind":"workspace_default_ontology_missing","severity":"error","section":"workspace","label":"Workspace empty-ws resolves to missing ontology empty-ws::default","suggested_action":"set_workspace_default_ontology_or_import_ontology"})";
constexpr const char* kEmptyWsIssue2 =
    R"({"kind":"registry_projection_missing","severity":"warning","section":"mcp_schema_registry","label":"MCP schema registry projection is missing for ontology empty-ws::default","suggested_action":"generate_ontology_registry_projection"})";

// `count` must be the number of findings in `issues`, since nothing here derives one from the
// other. The total follows the limit: with limit=1 the report says 1, with limit=0 it says 0 and
// the list is empty.
std::string emptyWsReport(const std::string& ontology, int count, const std::string& issues) {
    return R"({"kind":"ontology_reconciliation_report","summary":{"workspace_id":"empty-ws","ontology_id":")" +
           ontology + R"(","issues_total":)" + std::to_string(count) + R"(},"issues":[)" + issues +
           "]}";
}

// The drift fixture of the report's unit tests, and workspaces for the list and the domain
// lookups: "B" and "a" share the domain "shop", "z" has the domain "a", "g" a profile that is not
// JSON; two ontology nodes of "drift" for its coverage.
constexpr const char* kWorkspaceRows = R"sql(
INSERT INTO workspaces(id, workspace_id, label, domain_profile_json) VALUES
  ('z', 'z', 'Zed', '{"domain":"a"}'),
  ('a', 'a', 'Small', '{"domain":"shop"}'),
  ('B', 'B', 'Big', '{"domain":"shop"}');
INSERT INTO workspaces(id, workspace_id, label, domain_profile) VALUES ('g', 'g', 'Gee', 'generic');
INSERT INTO workspace_settings(workspace_id, default_ontology_id) VALUES ('B', NULL);
INSERT INTO graph_entity(workspace_id, entity_type, name, deprecated_at) VALUES ('a', 'T', 't', 1);
INSERT INTO agent_facts(id, schema_id, content, facets_json, workspace_id) VALUES
  ('n1', 'loomcore:ontology', 'Ann', '{"entity_type":"Person","name":"Ann"}', 'drift'),
  ('n2', 'loomcore:ontology', 'Mars', '{"entity_type":"Planet","name":"Mars","criticality":"high"}', 'drift');
)sql";

// The suite shares one backend, and its tests only read from it. The test that swaps tables for
// views therefore serves a database of its own.
class BackendWorkspace : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The two items are loaded in this order: first the drift fixture, then the extra rows,
        // two of which belong to its workspace "drift". release() hands the backend to the static
        // pointer, so TearDownTestSuite() must delete it.
        backend_ = serve("workspace.sqlite",
                         {test_support::sqliteRead(std::string(QUELLFIN_FIXTURES_DIR) +
                                                   "/quality/reconciliation_drift.sql"),
                          kWorkspaceRows})
                       .release();
    }
    static void TearDownTestSuite() {
        delete backend_;
        backend_ = nullptr;
    }

    // `route` is the part after "/api/loomcore/", with its query if it has one.
    static Reply get(const std::string& route) { return exchange(backend_->port(), "GET", route); }

    static backend_process::ServedDatabase* backend_;
};

backend_process::ServedDatabase* BackendWorkspace::backend_ = nullptr;

// One request and its expected answer, checked by expectReplies().
struct Exact {
    std::string route;
    int status;
    // Empty: only the status is checked.
    std::string body;
};

// Takes the fixture's get() as a plain function pointer, which works because that method is
// static. The checks are EXPECTs, so one wrong reply does not hide the cases after it.
void expectReplies(const std::vector<Exact>& cases, Reply (*get)(const std::string&)) {
    for (const Exact& c : cases) {
        const Reply reply = get(c.route);
        EXPECT_EQ(reply.status, c.status) << c.route << "\n" << reply.body;
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body) << c.route;
        }
    }
}

// The body of a 400. `query` is the text as sent, without the question mark and still
// percent-encoded, for example "workspace_id=%21%21". Nothing is escaped here, so the arguments
// must not contain quotes or backslashes.
std::string badRequest(const std::string& path, const std::string& query,
                       const std::string& message = "BadRequest") {
    return R"({"ok":false,"error":{"code":"bad_request","message":")" + message +
           R"("},"path":"/api/loomcore/)" + path + R"(","query":")" + query + R"("})";
}

// "Empty%20WS" is normalised to "empty-ws" and gives the same report, and an ontology_id of "null"
// counts as none given. "%21%21" decodes to "!!", which yields no workspace id and has an error
// name of its own. A limit must be a whole number from 0 up; an empty one is refused, not taken as
// the default.
TEST_F(BackendWorkspace, ReconciliationOfAWorkspaceWithoutOntology) {
    const std::string both = std::string(kEmptyWsIssue1) + "," + kEmptyWsIssue2;
    const std::string path = "ontology/reconciliation";
    expectReplies(
        {
            {path + "?workspace_id=empty-ws", 200, emptyWsReport("empty-ws::default", 2, both)},
            {path + "?workspace_id=Empty%20WS", 200, emptyWsReport("empty-ws::default", 2, both)},
            {path + "?workspace_id=empty-ws&limit=1", 200,
             emptyWsReport("empty-ws::default", 1, kEmptyWsIssue1)},
            {path + "?workspace_id=empty-ws&limit=0", 200,
             emptyWsReport("empty-ws::default", 0, "")},
            {path + "?workspace_id=empty-ws&ontology_id=null", 200,
             emptyWsReport("empty-ws::default", 2, both)},
            {path + "?workspace_id=empty-ws&limit=abc", 400,
             badRequest(path, "workspace_id=empty-ws&limit=abc")},
            {path + "?workspace_id=empty-ws&limit=", 400,
             badRequest(path, "workspace_id=empty-ws&limit=")},
            {path + "?workspace_id=empty-ws&limit=-1", 400,
             badRequest(path, "workspace_id=empty-ws&limit=-1")},
            {path + "?workspace_id=empty-ws&limit=%2", 400, ""},
            {path, 400, ""},
            {path + "?ontology_id=x", 400, ""},
            {path + "?workspace_id=", 400, ""},
            {path + "?workspace_id=%21%21", 400,
             badRequest(path, "workspace_id=%21%21", "InvalidWorkspaceId")},
        },
        get);

    // The placeholder's text as an ontology id is kept beside the right count.
    const Reply odd = get(path + "?workspace_id=empty-ws&ontology_id=__ISSUES_TOTAL__");
    EXPECT_EQ(odd.status, 200);
    EXPECT_TRUE(odd.body.starts_with(
        R"({"kind":"ontology_reconciliation_report","summary":{"workspace_id":"empty-ws","ontology_id":"__ISSUES_TOTAL__","issues_total":2},"issues":[)"))
        << odd.body;
    EXPECT_NE(odd.body.find("resolves to missing ontology __ISSUES_TOTAL__"), std::string::npos);
}

// The drift fixture over HTTP is the library's report on the same file, every issue kind in it.
TEST_F(BackendWorkspace, ReconciliationOfTheDriftFixture) {
    // A second, read-only connection to the file being served, so that the library call and the
    // backend see the same rows.
    const Database db = Database::openReadOnly(backend_->dbPath());
    // The fixture has 21 findings, so a limit of 200 returns them all and a limit of 5 cuts the
    // list short; both must match the library.
    for (const std::size_t limit : {std::size_t{200}, std::size_t{5}}) {
        const Reply reply =
            get("ontology/reconciliation?workspace_id=drift&limit=" + std::to_string(limit));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.content_type, kJson);
        EXPECT_EQ(reply.body, graph_diagnostics::reconciliationJson(
                                  db, {.workspace_id = "drift", .limit = limit}));
    }
    // Without a limit the default applies, which must be large enough for all 21 findings checked
    // below.
    const Reply all = get("ontology/reconciliation?workspace_id=drift");
    for (const char* kind :
         {"workspace_default_ontology_missing", "registry_projection_missing",
          "registry_projection_orphan", "raw_entity_unknown_type", "raw_relation_unknown_edge_type",
          "raw_relation_endpoint_mismatch", "runtime_entity_unknown_type",
          "runtime_relation_unknown_edge_type", "runtime_relation_endpoint_mismatch",
          "gap_rule_unknown_entity_type", "gap_rule_unknown_relation_type",
          "gap_rule_target_type_mismatch", "facet_assignment_unknown_dimension",
          "facet_assignment_unknown_value", "collection_ontology_missing"}) {
        // The search text includes the opening brace and the closing quote, so a kind is found
        // only as the whole first member of a finding, not as part of a longer name.
        EXPECT_NE(all.body.find(std::string(R"({"kind":")") + kind + "\""), std::string::npos)
            << kind;
    }
    // The closing brace ends the number, so 21 cannot match the start of a longer one such as 210.
    // There are 15 kinds above, so some occur more than once.
    EXPECT_NE(all.body.find(R"("issues_total":21})"), std::string::npos) << all.body;
}

// Needs a backend without the shared rows. It has a suite name of its own because gtest does not
// allow TEST and TEST_F in one suite. The only workspace listed is the one that comes with the
// schema.
TEST(BackendWorkspaceFresh, ListOfAFreshDatabase) {
    const auto backend = serve("fresh.sqlite", {});
    const Reply reply = exchange(backend->port(), "GET", "workspace/list");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, kJson);
    EXPECT_EQ(
        reply.body,
        R"({"workspaces":[{"id":"default","label":"QuellFin Operating Model","entity_count":0,"default_ontology_id":null}]})");
}

// Byte order puts "B" (0x42) before "a" (0x61). The one entity of "a" has deprecated_at set and is
// still counted. "B" has a settings row whose default ontology is NULL, which is listed as null.
TEST_F(BackendWorkspace, ListInByteOrderWithEveryEntityCounted) {
    expectReplies(
        {{"workspace/list", 200,
          R"({"workspaces":[)"
          R"({"id":"B","label":"Big","entity_count":0,"default_ontology_id":null},)"
          R"({"id":"a","label":"Small","entity_count":1,"default_ontology_id":null},)"
          R"({"id":"default","label":"QuellFin Operating Model","entity_count":0,"default_ontology_id":null},)"
          R"({"id":"drift","label":"Drift","entity_count":4,"default_ontology_id":"drift::core"},)"
          R"({"id":"g","label":"Gee","entity_count":0,"default_ontology_id":null},)"
          R"({"id":"other","label":"Other","entity_count":1,"default_ontology_id":null},)"
          R"({"id":"z","label":"Zed","entity_count":0,"default_ontology_id":null}]})"}},
        get);
}

// A missing parameter is a 400 on these routes, but an empty domain_or_workspace is looked up like
// any other value and ends in a 404. An empty workspace_id is a 400. The domain lookup does not
// fold case, so "A" does not find "a", and "%G1" is refused as a broken escape.
TEST_F(BackendWorkspace, ExportAndCoverageRequests) {
    const std::string not_found = R"({"error":"NotFound"})";
    expectReplies(
        {
            {"workspace-export", 400, badRequest("workspace-export", "")},
            {"workspace-export?workspace_id=", 400, ""},
            {"workspace-export-by-domain", 400, ""},
            {"workspace-export-by-domain?workspace_id=a", 400, ""},
            {"workspace-export-by-domain?domain_or_workspace=", 404, not_found},
            {"workspace-export-by-domain?domain_or_workspace=A", 404, not_found},
            {"coverage-by-domain?domain_or_workspace=nope", 404, not_found},
            {"coverage-by-domain?domain_or_workspace=", 404, not_found},
            {"coverage", 400, ""},
            {"coverage?workspace_id=", 400, ""},
            {"coverage?workspace_id=default&entity_type=%G1", 400, ""},
            {"workspace-export?workspace_id=%21%21", 400,
             badRequest("workspace-export", "workspace_id=%21%21", "InvalidWorkspaceId")},
            {"coverage?workspace_id=%21%21", 400,
             badRequest("coverage", "workspace_id=%21%21", "InvalidWorkspaceId")},
        },
        get);

    // Exporting an unknown workspace is not an error: the reply is a 200 whose text says so, with
    // the id in its normalised form, "nope-x" for "Nope X".
    const Reply missing = get("workspace-export?workspace_id=Nope%20X");
    EXPECT_EQ(missing.status, 200);
    EXPECT_EQ(missing.content_type, kToon);
    EXPECT_NE(missing.body.find("Workspace nope-x does not exist"), std::string::npos)
        << missing.body;

    // "quellfin" is not an id but leads to the workspace "default", so both routes must give the
    // same text.
    const Reply by_domain = get("workspace-export-by-domain?domain_or_workspace=quellfin");
    EXPECT_EQ(by_domain.status, 200);
    EXPECT_EQ(by_domain.content_type, kToon);
    EXPECT_EQ(by_domain.body, get("workspace-export?workspace_id=default").body);

    const Reply coverage = get("coverage?workspace_id=default");
    EXPECT_EQ(coverage.status, 200);
    EXPECT_EQ(coverage.content_type, kToon);
    // Just the first line is checked here; the tests below compare whole coverage bodies with the
    // library and with the tool.
    EXPECT_TRUE(coverage.body.starts_with("kind: coverage_report\n")) << coverage.body;
}

// By domain: an exact id wins over another workspace's domain, the smaller id wins a shared
// domain, and a profile that is not JSON neither breaks the lookup nor hides its own workspace.
TEST_F(BackendWorkspace, ByDomainPicksTheWorkspace) {
    const Database db = Database::openReadOnly(backend_->dbPath());
    // Each key with the workspace it must lead to. "a" is an id and also the domain of "z", and
    // the id wins. "shop" belongs to "B" and "a", and "B" is the smaller in byte order. "generic"
    // leads to "g", whose profile is that bare word and not JSON.
    const std::pair<const char*, const char*> cases[] = {
        {"a", "a"}, {"shop", "B"}, {"generic", "g"}, {"drift", "drift"}};
    for (const auto& [key, workspace] : cases) {
        const Reply export_reply =
            get(std::string("workspace-export-by-domain?domain_or_workspace=") + key);
        EXPECT_EQ(export_reply.status, 200) << key;
        // The expected text is made by the library for the workspace named in the case, so a
        // lookup that picked another one shows up as a different body.
        EXPECT_EQ(export_reply.body, workspace_sqlite::exportWorkspaceModelToon(db, workspace))
            << key;
        const Reply coverage = get(std::string("coverage-by-domain?domain_or_workspace=") + key);
        EXPECT_EQ(coverage.status, 200) << key;
        EXPECT_EQ(coverage.body, toon_exports::encodeCoverageReportAlloc(
                                     ontology_sqlite::coverageReport(db, workspace)))
            << key;
    }
}

// Each TOON body and a line feed is what the tool's matching command prints for the same file.
TEST_F(BackendWorkspace, BodiesMatchTheToolCommands) {
    const std::string& db = backend_->dbPath();
    struct Case {
        std::string route;
        std::vector<std::string> args;
    };
    // Each pair writes the same request twice, as a query and as arguments. The HTTP side is
    // percent-encoded where the tool gets plain text ("Nope%20X" and "Nope X"), and repeated or
    // empty entity types are passed on unchanged, so both sides have to treat them alike.
    const Case cases[] = {
        {"workspace-export?workspace_id=drift", {"workspace-export", "--workspace-id", "drift"}},
        {"workspace-export?workspace_id=Nope%20X",
         {"workspace-export", "--workspace-id", "Nope X"}},
        {"workspace-export-by-domain?domain_or_workspace=shop",
         {"workspace-export-by-domain", "--domain-or-workspace", "shop"}},
        {"coverage?workspace_id=Drift", {"coverage", "--workspace-id", "Drift"}},
        {"coverage?workspace_id=drift&entity_type=Planet&entity_type=&entity_type=Planet",
         {"coverage", "--workspace-id", "drift", "--entity-type", "Planet", "--entity-type", "",
          "--entity-type", "Planet"}},
        {"coverage?workspace_id=drift&entity_type=Person&entity_type=Planet",
         {"coverage", "--workspace-id", "drift", "--entity-type", "Person", "--entity-type",
          "Planet"}},
        {"coverage-by-domain?domain_or_workspace=generic&entity_type=Spaceship",
         {"coverage-by-domain", "--domain-or-workspace", "generic", "--entity-type", "Spaceship"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // The option goes in after the command name, which must stay first: {"coverage",
        // "--workspace-id", "Drift"} becomes {"coverage", "--db", db, "--workspace-id", "Drift"}.
        args.insert(args.begin() + 1, {"--db", db});
        const test_support::Outcome tool = test_support::runDocumentTool(args);
        // ASSERT, since the output of a failed command is nothing to compare the reply with.
        ASSERT_EQ(tool.status, 0) << c.route << ": " << tool.err;
        const Reply reply = get(c.route);
        EXPECT_EQ(reply.status, 200) << c.route;
        EXPECT_EQ(reply.content_type, kToon) << c.route;
        EXPECT_EQ(reply.body + "\n", tool.out) << c.route;
    }
    // The drift coverage names its gap, so the comparisons above compare a real report.
    EXPECT_NE(get("coverage?workspace_id=drift").body.find("Mars"), std::string::npos);
}

// HEAD answers GET's status and head without the body; POST is refused on every route.
TEST_F(BackendWorkspace, HeadAndPost) {
    const char* routes[] = {
        "ontology/reconciliation?workspace_id=drift",
        "workspace/list",
        "workspace-export?workspace_id=drift",
        "workspace-export-by-domain?domain_or_workspace=shop",
        "coverage?workspace_id=drift",
        "coverage-by-domain?domain_or_workspace=shop",
    };
    for (const char* route : routes) {
        const Reply got = get(route);
        const Reply head = exchange(backend_->port(), "HEAD", route);
        EXPECT_EQ(got.status, 200) << route;
        // The whole heads are compared, including any length header. A header whose value changes
        // from one request to the next would break this check.
        EXPECT_EQ(head.head, got.head) << route;
        EXPECT_EQ(head.body, "") << route;
        const Reply post = exchange(backend_->port(), "POST", route);
        EXPECT_EQ(post.status, 405) << route;
        EXPECT_EQ(post.body, R"({"error":"MethodNotAllowed"})") << route;
    }
}

// While the backend runs, a table a check reads becomes a view whose column fails when it is
// evaluated: the report answers 500 StepFailed, both for the ontology presence check and for a
// listing check reached after earlier findings, instead of a report that looks shorter.
TEST(BackendWorkspaceFaults, FailedStepAnswersStepFailed) {
    // Has its own backend because it changes the schema underneath it, which would disturb the
    // tests that share one.
    const auto backend =
        serve("faults.sqlite", {test_support::sqliteRead(std::string(QUELLFIN_FIXTURES_DIR) +
                                                         "/quality/reconciliation_drift.sql")});
    const std::string& path = backend->dbPath();
    const std::string route = "ontology/reconciliation?workspace_id=drift&ontology_id=drift::core";
    // The route must work before anything is broken, or the failures below would prove nothing.
    ASSERT_EQ(exchange(backend->port(), "GET", route).status, 200);

    // A writable connection beside the backend's own, through which the tables are swapped while
    // it keeps running.
    const Database db = Database::open(path);
    struct Case {
        const char* table;
        const char* view_columns;
    };
    // '{' is malformed JSON, so json_extract raises an error, but only when a row is evaluated:
    // creating the view succeeds. The other columns keep their names, so a query on them still
    // finds them and fails in the step, not earlier.
    const Case cases[] = {
        {"ontologies", "json_extract('{', '$') AS ontology_id, workspace_id"},
        {"graph_gap_rules", "ontology_id, workspace_id, json_extract('{', '$') AS entity_type, "
                            "relation_type, target_entity_type"},
    };
    for (const Case& c : cases) {
        const std::string table = c.table;
        // The table is renamed and not dropped, which keeps its rows for the repair and frees its
        // name for the view. The view reads from the renamed table, so it has a row to fail on
        // only if that table has one.
        db.exec("PRAGMA foreign_keys = OFF; ALTER TABLE " + table + " RENAME TO " + table +
                "_kept; CREATE VIEW " + table + " AS SELECT " + c.view_columns + " FROM " + table +
                "_kept");
        const Reply reply = exchange(backend->port(), "GET", route);
        EXPECT_EQ(reply.status, 500) << table << ": " << reply.body;
        EXPECT_EQ(reply.body, R"({"error":"StepFailed"})") << table;
        // Undone in reverse: the view goes first, because the table cannot take its name back
        // while the view holds it. Each case thus starts with only its own table replaced.
        db.exec("DROP VIEW " + table + "; ALTER TABLE " + table + "_kept RENAME TO " + table +
                "; PRAGMA foreign_keys = ON");
    }
    // The same process answers again once the tables are back, so a failed step leaves nothing
    // behind that spoils later reports.
    EXPECT_EQ(exchange(backend->port(), "GET", route).status, 200);
}

} // namespace
} // namespace backend_workspace_test
