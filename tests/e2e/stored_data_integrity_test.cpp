// End-to-end tests of what keeps one workspace's stored data its own and every `*_json` column
// readable: the legacy-answer migration beside another workspace's artifacts, transition events
// of rule runs within one second, the two ontology file routes and the editors' metadata, JSON
// texts given on requests and options, and writes that name another workspace's collection,
// table, ontology or fact, or the agent facts' search table under the demo fixture. The real
// quellfin-document as a process and the real quellfin-backend on a loopback port; every refusal
// is checked against the rows before and after.
#include "store/facet_sqlite.hpp"
#include "support/backend_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace stored_data_integrity_test {
namespace {

using backend_process::Backend;
using backend_process::childEnvironment;
using backend_process::HttpClient;
using backend_process::HttpReply;
using facet_sqlite::Database;
using json = nlohmann::json;
using test_support::expectToolFailure;
using test_support::lines;
using test_support::Outcome;
using test_support::runDocumentTool;
using namespace std::chrono_literals;

// A new file `name` in `dir` holding the schema and `rows`, closed again.
std::string fileWithRows(const test_support::TempDir& dir, const std::string& name,
                         const std::string& rows) {
    const std::string path = dir.file(name);
    const Database d = Database::open(path);
    d.applyStandaloneSchema();
    d.exec(rows);
    return path;
}

std::vector<std::string> tableRows(const std::string& db, std::string_view sql) {
    return lines(Database::open(db), sql);
}

std::string badRequest(const std::string& name, const std::string& route) {
    return R"({"ok":false,"error":{"code":"bad_request","message":")" + name +
           R"("},"path":"/api/loomcore/)" + route + R"(","query":""})";
}

// ---------------------------------------------------------------------------------------------
// Legacy answers

// ws1 has a plan projection and a "ProjectionResult" entity; ws2 has its own artifacts.
constexpr const char* kLegacyRows =
    "INSERT INTO workspaces(workspace_id) VALUES ('ws1'), ('ws2');"
    "INSERT INTO projections(id, agent_id, scope, proj_type, content, status) VALUES "
    "('p1', 'agent-a', 'ws1', 'plan', '{\"name\":\"Weekly Plan\"}', 'active');"
    "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, metadata_json) VALUES "
    "(20, 'ws1', 'ProjectionResult', 'Q3 Review', '{\"x\":1}');";

std::string heldByWs2(const std::string& artifact_id, const std::string& legacy_ref) {
    return "INSERT INTO loomcore_answer_artifacts(artifact_id, slug, workspace_id, artifact_kind, "
           "public_label, lifecycle, state, legacy_ref) VALUES ('" +
           artifact_id + "', '" + artifact_id +
           "', 'ws2', 'answer_snapshot', 'Theirs', 'frozen', "
           "'frozen', '" +
           legacy_ref + "');";
}

std::string skippedLine(const std::string& legacy_ref) {
    return "warning: legacy record " + legacy_ref +
           " skipped: its reference is held by an artifact of workspace 'ws2'\n";
}

TEST(StoredDataIntegrity, LegacyRepairSkipsReferencesOfOtherWorkspaces) {
    struct Case {
        const char* name;
        std::string setup;
        std::string out;
        std::string err;
        // Legacy references of ws1's artifacts after the repair.
        std::vector<std::string> filed;
    };
    const auto line = [](int written, int skipped) {
        return R"({"ok":true,"dry_run":false,"repair":true,"projection_rows":1,)"
               R"("projection_result_rows":1,"inserted_or_updated":)" +
               std::to_string(written) + R"(,"skipped":)" + std::to_string(skipped) + "}\n";
    };
    const Case cases[] = {
        {"entity reference held by another workspace",
         heldByWs2("theirs", "graph_entity:20"),
         line(1, 1),
         skippedLine("graph_entity:20"),
         {"'projection:p1'"}},
        {"both references held by another workspace",
         heldByWs2("theirs", "graph_entity:20") + heldByWs2("plan", "projection:p1"),
         line(0, 2),
         skippedLine("projection:p1") + skippedLine("graph_entity:20"),
         {}},
        {"nothing held elsewhere", "", line(2, 0), "", {"'graph_entity:20'", "'projection:p1'"}},
    };
    constexpr const char* kWs2 =
        "SELECT * FROM loomcore_answer_artifacts WHERE workspace_id = 'ws2' ORDER BY 1";
    constexpr const char* kWs1 = "SELECT legacy_ref FROM loomcore_answer_artifacts WHERE "
                                 "workspace_id = 'ws1' ORDER BY 1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const std::string db = fileWithRows(dir, "t.sqlite", std::string(kLegacyRows) + c.setup);
        const std::vector<std::string> theirs = tableRows(db, kWs2);
        // Again at any time: the second run files the same records the same way.
        for (int run = 0; run < 2; ++run) {
            const Outcome o = runDocumentTool({"artifact-migrate", "--db", db, "--repair"});
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.out, c.out);
            EXPECT_EQ(o.err, c.err);
        }
        EXPECT_EQ(tableRows(db, kWs2), theirs);
        EXPECT_EQ(tableRows(db, kWs1), c.filed);
    }
}

// ---------------------------------------------------------------------------------------------
// Rule events within one second

// Entity 1 of ws1 has no relation; rule r1 asks for at least min_count OWNS relations.
constexpr const char* kRuleRows =
    "INSERT INTO workspaces(workspace_id) VALUES ('ws1');"
    "INSERT INTO ontologies(ontology_id, workspace_id, name) VALUES ('ws1::core', 'ws1', 'Core');"
    "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name) VALUES "
    "(1, 'ws1', 'Company', 'Alpha');"
    "INSERT INTO graph_gap_rules(rule_id, ontology_id, workspace_id, entity_type, relation_type, "
    "direction, label, min_count) VALUES ('r1', 'ws1::core', 'ws1', 'Company', 'OWNS', 'out', "
    "'owns', 1);";

// The key the first run of second `unix` gives a transition of entity 1 under r1.
std::string firstRunKey(std::int64_t unix, const std::string& from, const std::string& to) {
    return "graph_rule_transition__graph_rule_eval__ws1__" + std::to_string(unix) +
           "__ws1__r1__1__" + from + "__" + to;
}

// Runs that are to share a second start at the beginning of one.
void waitForNextSecond() {
    const std::time_t start = std::time(nullptr);
    while (std::time(nullptr) == start) {
        std::this_thread::sleep_for(20ms);
    }
}

TEST(StoredDataIntegrity, RuleRunsWithinOneSecondEachRecordTheirTransition) {
    struct Transition {
        const char* from;
        const char* to;
    };
    struct Case {
        const char* name;
        // min_count of r1 for each run in turn; each run makes exactly one transition.
        std::vector<int> min_counts;
        std::vector<Transition> made;
        // Transitions an earlier run recorded under the run id of every second of the test, in
        // this order; within a second their event ids sort against that order.
        std::vector<Transition> recorded;
    };
    const Case cases[] = {
        {"a first transition an earlier run of the second recorded",
         {1},
         {{"unknown", "invalid"}},
         {{"unknown", "invalid"}}},
        {"invalid, valid, invalid, valid in a row",
         {1, 0, 1, 0},
         {{"unknown", "invalid"}, {"invalid", "valid"}, {"valid", "invalid"}, {"invalid", "valid"}},
         {{"valid", "invalid"}, {"invalid", "valid"}, {"unknown", "invalid"}}},
        {"valid, invalid, valid with nothing stored",
         {0, 1, 0},
         {{"unknown", "valid"}, {"valid", "invalid"}, {"invalid", "valid"}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const std::string db = dir.file("t.sqlite");
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // Every event as (created_at_unix, order of insertion, event id).
        std::vector<std::tuple<std::int64_t, std::size_t, std::string>> written;
        {
            const Database d = Database::open(db);
            d.applyStandaloneSchema();
            d.exec(kRuleRows);
            // Rows of stored runs, keyed as every run was before: one per second around now, so
            // that whichever second the runs below fall in, its first-run keys are taken.
            facet_sqlite::Statement insert(
                d, "INSERT INTO graph_rule_events(event_id, workspace_id, ontology_id, rule_id, "
                   "subject_entity_id, from_state, to_state, observed_count, expected_min, "
                   "idempotency_key, created_at_unix) VALUES (?1, 'ws1', 'ws1::core', 'r1', 1, "
                   "?2, ?3, 0, 1, ?4, ?5)");
            for (std::int64_t unix = now - 2; unix <= now + 60; ++unix) {
                for (const Transition& t : c.recorded) {
                    const std::string event_id =
                        "old__" + std::to_string(unix) + "__" + t.from + "__" + t.to;
                    insert.reset();
                    insert.bindText(1, event_id);
                    insert.bindText(2, t.from).bindText(3, t.to);
                    insert.bindText(4, firstRunKey(unix, t.from, t.to));
                    insert.bindInt64(5, unix);
                    insert.stepDone();
                    written.emplace_back(unix, written.size(), event_id);
                }
            }
        }
        const std::vector<std::string> old_rows =
            tableRows(db, "SELECT * FROM graph_rule_events ORDER BY event_id");

        // Without stored rows the runs share a second only by starting early in one (mostly they
        // do); the order checked below holds either way.
        if (c.recorded.empty()) {
            waitForNextSecond();
        }
        std::set<std::string> keys;
        for (std::size_t i = 0; i < c.min_counts.size(); ++i) {
            Database::open(db).exec("UPDATE graph_gap_rules SET min_count = " +
                                    std::to_string(c.min_counts[i]));
            const Outcome o =
                runDocumentTool({"graph-rule-evaluations-run", "--db", db, "--workspace-id", "ws1",
                                 "--ontology-id", "ws1::core"});
            ASSERT_EQ(o.status, 0) << "run " << i << ": " << o.err;
            const json run = json::parse(o.out);
            EXPECT_EQ(run["changed"], 1) << i;
            ASSERT_EQ(run["events"].size(), 1U) << i;
            const json& event = run["events"][0];
            EXPECT_EQ(event["from_state"], c.made[i].from) << i;
            EXPECT_EQ(event["to_state"], c.made[i].to) << i;
            const std::string key = event["idempotency_key"];
            EXPECT_TRUE(keys.insert(key).second) << key;
            EXPECT_EQ(key.find("graph_rule_transition__graph_rule_eval__ws1__"), 0U) << key;
            EXPECT_TRUE(
                key.ends_with(std::string("__ws1__r1__1__") + c.made[i].from + "__" + c.made[i].to))
                << key;
            written.emplace_back(event["created_at_unix"].get<std::int64_t>(), written.size(),
                                 event["event_id"].get<std::string>());
        }

        // The stored rows stay as they were, and the listing shows old and new events, newest
        // second first and, within a second, the later write first; --limit 1 shows the newest.
        EXPECT_EQ(tableRows(db, "SELECT * FROM graph_rule_events WHERE event_id LIKE 'old\\_\\_%' "
                                "ESCAPE '\\' ORDER BY event_id"),
                  old_rows);
        std::sort(written.rbegin(), written.rend());
        std::vector<std::string> newest_first;
        for (const auto& [unix, order, event_id] : written) {
            newest_first.push_back(event_id);
        }
        for (const std::size_t limit : {newest_first.size(), std::size_t{1}}) {
            SCOPED_TRACE("--limit " + std::to_string(limit));
            const Outcome listed =
                runDocumentTool({"graph-rule-events", "--db", db, "--workspace-id", "ws1",
                                 "--ontology-id", "ws1::core", "--limit", std::to_string(limit)});
            ASSERT_EQ(listed.status, 0) << listed.err;
            const json doc = json::parse(listed.out);
            std::vector<std::string> ids;
            for (const json& event : doc["events"]) {
                ids.push_back(event["event_id"]);
            }
            EXPECT_EQ(ids, std::vector<std::string>(newest_first.begin(),
                                                    newest_first.begin() +
                                                        static_cast<std::ptrdiff_t>(limit)));
        }
        if (c.recorded.empty()) {
            // Nothing stored lies ahead: the newest event is the pair's state.
            const Outcome state =
                runDocumentTool({"graph-rule-evaluations", "--db", db, "--workspace-id", "ws1",
                                 "--ontology-id", "ws1::core"});
            ASSERT_EQ(state.status, 0) << state.err;
            EXPECT_EQ(json::parse(state.out)["evaluations"][0]["state"], c.made.back().to);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Ontology file routes and editor metadata

// v owns v::o, w owns w::o, and shared::o belongs to no workspace.
constexpr const char* kOntologyRows =
    "INSERT INTO workspaces(workspace_id) VALUES ('w'), ('v');"
    "INSERT INTO ontologies(ontology_id, workspace_id, name) VALUES ('v::o', 'v', 'V'), "
    "('w::o', 'w', 'W'), ('shared::o', NULL, 'Shared');";

constexpr const char* kMiniSchema = R"(id: https://example.org/mini
name: mini
classes:
  Unit:
    description: A flat
)";

constexpr const char* kOneTriple =
    "<http://ex.org/Unit> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> "
    "<http://www.w3.org/2002/07/owl#Class> .\n";

// Every row an ontology route can write.
constexpr const char* kOntologyState = R"sql(
SELECT 'ws', workspace_id, NULL, NULL FROM workspaces UNION ALL
SELECT 'set', workspace_id, default_ontology_id, NULL FROM workspace_settings UNION ALL
SELECT 'ont', ontology_id, workspace_id, name FROM ontologies UNION ALL
SELECT 'ns', ontology_id, namespace, NULL FROM ontology_namespaces UNION ALL
SELECT 'dim', ontology_id, dimension, metadata_json FROM ontology_dimensions UNION ALL
SELECT 'et', ontology_id, entity_type, metadata_json FROM ontology_entity_types UNION ALL
SELECT 'tri', ontology_id, triple_index, subject FROM ontology_triples_raw
ORDER BY 1, 2, 3, 4
)sql";

TEST(StoredDataIntegrity, OntologyRoutesKeepOneRuleForOtherAndSharedOntologies) {
    test_support::TempDir dir;
    const std::string db = fileWithRows(dir, "o.sqlite", kOntologyRows);
    const std::string schema = dir.file("mini.yaml");
    const std::string triples = dir.file("one.nt");
    test_support::writeFile(schema, kMiniSchema);
    test_support::writeFile(triples, kOneTriple);
    Backend backend(db, dir.file("stderr.txt"), {}, childEnvironment());
    HttpClient client(backend.port(), 60s);

    const auto load = [](const std::string& workspace, const std::string& ontology,
                         const std::string& path) {
        return json({{"workspace_id", workspace}, {"ontology_id", ontology}, {"input_path", path}})
            .dump();
    };
    const auto edit = [](const std::string& extra, const std::string& metadata) {
        return R"({"ontology_id":"w::o",)" + extra + R"(,"metadata_json":)" +
               json(metadata).dump() + "}";
    };
    struct Case {
        const char* name;
        // A POST of `body` to `route`, or else the tool with these arguments (`status` is then
        // its exit status and `reply` its standard output).
        std::string route;
        std::string body;
        int status;
        std::string reply;
        // After a refusal: nothing changed. After a write: this query gives `written`.
        std::string check;
        std::string written;
        std::vector<std::string> tool = {};
        // After a write: the ontology's inspection shows this, and no warning is logged.
        std::string shown = "";
    };
    const std::string mismatch = R"({"error":"WorkspaceMismatch"})";
    const Case cases[] = {
        {"import into another workspace's ontology", "ontology/import", load("w", "v::o", triples),
         403, mismatch, "", ""},
        {"compile into another workspace's ontology", "ontology/compile-linkml",
         load("w", "v::o", schema), 403, mismatch, "", ""},
        {"compile into a shared ontology by a new workspace", "ontology/compile-linkml",
         load("n", "shared::o", schema), 200, "",
         "SELECT o.workspace_id IS NULL, s.default_ontology_id, (SELECT count(*) FROM "
         "ontology_entity_types WHERE ontology_id = 'shared::o') FROM ontologies o, "
         "workspace_settings s WHERE o.ontology_id = 'shared::o' AND s.workspace_id = 'n'",
         "1|'shared::o'|1"},
        {"import into a shared ontology", "ontology/import", load("w", "shared::o", triples), 200,
         "", "SELECT workspace_id FROM ontologies WHERE ontology_id = 'shared::o'", "NULL"},
        {"the tool's compile into a shared ontology",
         "",
         "",
         0,
         "",
         "SELECT o.workspace_id IS NULL, s.default_ontology_id FROM ontologies o, "
         "workspace_settings s WHERE o.ontology_id = 'shared::o' AND s.workspace_id = 't'",
         "1|'shared::o'",
         {"ontology-compile-linkml", "--workspace-id", "t", "--ontology-id", "shared::o", "--input",
          schema, "--db", db}},
        {"editor metadata that is a JSON array",
         "ontology/taxonomy/dimension",
         edit(R"("namespace":"n","dimension":"d")", "[1,2]"),
         200,
         R"({"ok":true})",
         "SELECT metadata_json FROM ontology_dimensions WHERE ontology_id = 'w::o'",
         "'[1,2]'",
         {},
         R"("dimension":"d","value_type":"text","is_multi":false,"hierarchy_kind":"flat",)"
         R"("metadata":[1,2]})"},
        {"editor metadata that is a JSON number",
         "ontology/taxonomy/dimension",
         edit(R"("namespace":"n","dimension":"d")", " 5 "),
         200,
         R"({"ok":true})",
         "SELECT metadata_json FROM ontology_dimensions WHERE ontology_id = 'w::o'",
         "' 5 '",
         {},
         R"("hierarchy_kind":"flat","metadata":5})"},
        {"editor metadata that is null",
         "ontology/entity-type",
         edit(R"("entity_type":"Unit")", "null"),
         200,
         R"({"ok":true})",
         "SELECT metadata_json FROM ontology_entity_types WHERE ontology_id = 'w::o'",
         "'null'",
         {},
         R"("entity_type":"Unit","label":null,"metadata":null})"},
        {"editor metadata that is not JSON", "ontology/entity-type",
         edit(R"("entity_type":"Unit")", "}"), 400,
         badRequest("SyntaxError", "ontology/entity-type"), "", ""},
        {"editor metadata that is empty", "ontology/taxonomy/value",
         edit(R"("namespace":"n","dimension":"d","value_id":1,"value":"x")", ""), 400,
         badRequest("UnexpectedEndOfInput", "ontology/taxonomy/value"), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> before = tableRows(db, kOntologyState);
        if (c.tool.empty()) {
            const HttpReply reply = client.post("/api/loomcore/" + c.route, c.body);
            EXPECT_EQ(reply.status, c.status) << reply.body;
            if (!c.reply.empty()) {
                EXPECT_EQ(reply.body, c.reply);
            }
        } else {
            const Outcome o = runDocumentTool(c.tool);
            EXPECT_EQ(o.status, c.status) << o.err;
        }
        if (c.check.empty()) {
            EXPECT_EQ(tableRows(db, kOntologyState), before);
        } else {
            EXPECT_EQ(tableRows(db, c.check), std::vector<std::string>{c.written});
        }
        if (!c.shown.empty()) {
            const HttpReply inspected =
                client.get("/api/loomcore/ontology/inspect?ontology_id=w::o");
            EXPECT_EQ(inspected.status, 200);
            EXPECT_NE(inspected.body.find(c.shown), std::string::npos) << inspected.body;
            EXPECT_EQ(backend.log().find("not valid JSON"), std::string::npos) << backend.log();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// New workspaces

// Every command and route that makes a workspace, refused part-way through making it: right after
// the workspace row (its settings row is refused for ids "s-*") or in the middle of its default
// ontology's source dimensions (the third is refused for ids "d-*"). The triggers stand for a
// process killed there, a full disk, a constraint; readers must never meet the workspace half
// made, so the file then holds no row of it at all.
TEST(StoredDataIntegrity, ANewWorkspaceIsMadeWholeOrNotAtAll) {
    test_support::TempDir dir;
    const std::string db =
        fileWithRows(dir, "n.sqlite",
                     "CREATE TRIGGER refuse_settings BEFORE INSERT ON workspace_settings "
                     "WHEN NEW.workspace_id GLOB 's-*' BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                     "CREATE TRIGGER refuse_dimension BEFORE INSERT ON ontology_dimensions "
                     "WHEN NEW.ontology_id GLOB 'd-*::default' AND NEW.dimension = 'filename' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                     "CREATE TRIGGER refuse_compiled BEFORE INSERT ON ontologies "
                     "WHEN NEW.ontology_id GLOB 'b-*::o' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const std::string schema = dir.file("mini.yaml");
    const std::string triples = dir.file("one.nt");
    const std::string facets = dir.file("facets.csv");
    test_support::writeFile(schema, kMiniSchema);
    test_support::writeFile(triples, kOneTriple);
    test_support::writeFile(facets, "workspace_id,source_ref,schema_id,content,facets\n");
    Backend backend(db, dir.file("stderr.txt"), {}, childEnvironment());
    HttpClient client(backend.port(), 60s);

    // Every row that is workspace `ws`'s or one of its ontologies'.
    const auto rowsOf = [&](const std::string& ws) {
        const std::string own = "'" + ws + "'";
        const std::string ontologies = "'" + ws + "::*'";
        return tableRows(
            db,
            "SELECT 'workspace' FROM workspaces WHERE workspace_id = " + own +
                " UNION ALL SELECT 'settings' FROM workspace_settings WHERE workspace_id = " + own +
                " UNION ALL SELECT collection_id FROM collections WHERE workspace_id = " + own +
                " UNION ALL SELECT ontology_id FROM ontologies WHERE workspace_id = " + own +
                " OR ontology_id GLOB " + ontologies +
                " UNION ALL SELECT namespace FROM ontology_namespaces WHERE ontology_id GLOB " +
                ontologies +
                " UNION ALL SELECT dimension FROM ontology_dimensions WHERE ontology_id GLOB " +
                ontologies);
    };
    struct Case {
        // The workspace id after its prefix.
        const char* id;
        // A POST to this route that loads the file `args[0]`, or else the tool with `args`. An
        // argument starting with "@" has the workspace id in its place.
        const char* route;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"create", "", {"workspace-create", "--db", db, "--workspace-id", "@"}},
        {"ingest",
         "",
         {"document-ingest", "--db", db, "--workspace-id", "@", "--collection-id", "@-c",
          "--doc-id", "1", "--content", "Some text."}},
        {"nt-tool",
         "",
         {"ontology-import", "--db", db, "--workspace-id", "@", "--ontology-id", "@::o", "--input",
          triples}},
        {"apply",
         "",
         {"structured-import-apply", "--db", db, "--workspace-id", "@", "--facets", facets}},
        {"linkml-tool",
         "",
         {"ontology-compile-linkml", "--workspace-id", "@", "--ontology-id", "@::o", "--input",
          schema, "--db", db}},
        {"nt-route", "ontology/import", {triples}},
        {"linkml-route", "ontology/compile-linkml", {schema}},
    };
    for (const Case& c : cases) {
        for (const char* prefix : {"s-", "d-"}) {
            const std::string ws = prefix + std::string(c.id);
            SCOPED_TRACE(ws);
            std::vector<std::string> args = c.args;
            for (std::string& arg : args) {
                if (arg.starts_with('@')) {
                    arg.replace(0, 1, ws);
                }
            }
            if (std::string_view(c.route).empty()) {
                expectToolFailure(runDocumentTool(args), "StepFailed");
            } else {
                const HttpReply reply = client.post("/api/loomcore/" + std::string(c.route),
                                                    json({{"workspace_id", ws},
                                                          {"ontology_id", ws + "::o"},
                                                          {"input_path", args[0]}})
                                                        .dump());
                EXPECT_EQ(reply.status, 500) << reply.body;
            }
            EXPECT_EQ(rowsOf(ws), std::vector<std::string>{});
        }
    }

    // A compiled LinkML bundle refused once its workspace is made takes the workspace back with
    // it, and leaves an existing workspace's row as it was.
    ASSERT_EQ(runDocumentTool({"workspace-create", "--db", db, "--workspace-id", "b-old"}).status,
              0);
    const auto oldRow = [&] {
        return tableRows(db, "SELECT * FROM workspaces WHERE workspace_id = 'b-old'");
    };
    const std::vector<std::string> old_row = oldRow();
    for (const std::string ws : {"b-tool", "b-route", "b-old"}) {
        SCOPED_TRACE(ws);
        const std::vector<std::string> before = rowsOf(ws);
        if (ws == "b-route") {
            const HttpReply reply = client.post(
                "/api/loomcore/ontology/compile-linkml",
                json({{"workspace_id", ws}, {"ontology_id", ws + "::o"}, {"input_path", schema}})
                    .dump());
            EXPECT_EQ(reply.status, 500) << reply.body;
        } else {
            expectToolFailure(
                runDocumentTool({"ontology-compile-linkml", "--workspace-id", ws, "--ontology-id",
                                 ws + "::o", "--input", schema, "--db", db}),
                "StepFailed");
        }
        EXPECT_EQ(rowsOf(ws), before);
    }
    EXPECT_EQ(oldRow(), old_row);
}

// ---------------------------------------------------------------------------------------------
// JSON texts given on requests and options

// acme's rule "old" comes from a file written before imports checked metadata_json; run R has one
// action a1, whose result "old-action" stored is not JSON either.
constexpr const char* kQualityRows =
    "INSERT INTO workspaces(workspace_id) VALUES ('acme');"
    "INSERT INTO ontologies(ontology_id, workspace_id, name) VALUES ('acme::core', 'acme', 'C');"
    "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name) VALUES "
    "(1, 'acme', 'Company', 'Alpha');"
    "INSERT INTO graph_gap_rules(rule_id, ontology_id, workspace_id, entity_type, relation_type, "
    "direction, label, metadata_json) VALUES "
    "('old', 'acme::core', 'acme', 'Company', 'OWNS', 'out', 'o', '{'),"
    "('r0', 'acme::core', 'acme', 'Company', 'OWNS', 'out', 'r', '{}');"
    "INSERT INTO quality_convergence_run(run_id, workspace_id, ontology_id, input_fingerprint) "
    "VALUES ('R', 'acme', 'acme::core', 'f');"
    "INSERT INTO quality_remediation_action(action_id, run_id, workspace_id, ontology_id, "
    "issue_type, severity, reason, execution_mode, idempotency_key, result_json) VALUES "
    "('a1', 'R', 'acme', 'acme::core', 'graph_diagnostics_issues', 'high', 'r', 'manual', 'k1', "
    "'{}'), ('a2', 'R', 'acme', 'acme::core', 'graph_diagnostics_issues', 'high', 'r', 'manual', "
    "'k2', 'not json');";

// Every rule and action row as stored.
std::vector<std::string> qualityState(const std::string& db) {
    std::vector<std::string> state = tableRows(db, "SELECT * FROM graph_gap_rules ORDER BY 1");
    for (std::string& row : tableRows(db, "SELECT * FROM quality_remediation_action ORDER BY 1")) {
        state.push_back(std::move(row));
    }
    return state;
}

TEST(StoredDataIntegrity, JsonColumnsTakeOnlyJsonAndOldValuesStayReadable) {
    test_support::TempDir dir;
    const std::string db = fileWithRows(dir, "q.sqlite", kQualityRows);
    // Replaces the workspace's rules, so a refused import that deleted first would show.
    const std::string bad_rules =
        R"({"ontology_id":"acme::core","workspace_id":"acme","replace":true,"rules":[)"
        R"({"rule_id":"r2","entity_type":"Company","relation_type":"OWNS","label":"x",)"
        R"("metadata_json":"{\"entity_filter\":"}]})";
    const std::string rules_file = dir.file("rules.json");
    test_support::writeFile(rules_file, bad_rules);
    const std::string log = dir.file("stderr.txt");
    Backend backend(db, log, {}, childEnvironment());
    HttpClient client(backend.port(), 60s);

    const std::string old_rule_warning =
        "gap rule old: stored metadata_json is not valid JSON (UnexpectedEndOfInput); the rule "
        "is skipped";
    const std::string old_result_warning =
        "quality_convergence: stored JSON column is invalid (8 bytes), emitting {}";
    struct Case {
        const char* name;
        // The tool's arguments, or else a POST of `body` to `route` (a GET without a body).
        std::vector<std::string> tool;
        std::string route;
        std::string body;
        // Exit status or HTTP status.
        int status;
        // A refusal's error name, or a text the output must hold.
        std::string expected;
        // A warning the tool's standard error or the backend's log must hold.
        std::string warning;
        bool unchanged;
    };
    const Case cases[] = {
        {"rules file with metadata that is not JSON",
         {"graph-gap-rules-import", "--db", db, "--input", rules_file},
         "",
         "",
         1,
         "UnexpectedEndOfInput",
         "",
         true},
        {"rules request with metadata that is not JSON",
         {},
         "graph/gap-rules/import",
         bad_rules,
         400,
         badRequest("UnexpectedEndOfInput", "graph/gap-rules/import"),
         "",
         true},
        {"status option with a result that is not JSON",
         {"quality-remediation-status", "--db", db, "--action-id", "a1", "--status", "applied",
          "--result-json", "done"},
         "",
         "",
         1,
         "SyntaxError",
         "",
         true},
        {"status option with a result that the listing cannot show",
         {"quality-remediation-status", "--db", db, "--action-id", "a1", "--status", "applied",
          "--result-json", "5"},
         "",
         "",
         1,
         "UnexpectedToken",
         "",
         true},
        {"rules request with metadata that the listing cannot show",
         {},
         "graph/gap-rules/import",
         R"({"ontology_id":"acme::core","workspace_id":"acme","replace":true,"rules":[)"
         R"({"rule_id":"r2","entity_type":"Company","relation_type":"OWNS","label":"x",)"
         R"("metadata_json":"[1]"}]})",
         400,
         badRequest("UnexpectedToken", "graph/gap-rules/import"),
         "",
         true},
        {"status request with a result that is not JSON",
         {},
         "quality/remediation/status",
         R"({"action_id":"a1","status":"applied","result_json":"[1,"})",
         400,
         badRequest("UnexpectedEndOfInput", "quality/remediation/status"),
         "",
         true},
        {"diagnostics over a stored rule that is not JSON",
         {"graph-diagnostics", "--db", db, "--workspace-id", "acme", "--ontology-id", "acme::core",
          "--format", "json"},
         "",
         "",
         0,
         R"("rule_id":"r0")",
         old_rule_warning,
         true},
        {"rule run over a stored rule that is not JSON",
         {},
         "graph/rule-evaluations/run",
         R"({"workspace_id":"acme","ontology_id":"acme::core"})",
         200,
         R"("evaluated":1,)",
         old_rule_warning,
         false},
        {"action listing over a stored result that is not JSON",
         {"quality-remediation-list", "--db", db, "--run-id", "R"},
         "",
         "",
         0,
         R"("action_id":"a2",)",
         old_result_warning,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> before = qualityState(db);
        if (!c.tool.empty()) {
            const Outcome o = runDocumentTool(c.tool);
            if (c.status != 0) {
                expectToolFailure(o, c.expected);
            } else {
                EXPECT_EQ(o.status, 0) << o.err;
                EXPECT_NE(o.out.find(c.expected), std::string::npos) << o.out;
                EXPECT_NE(o.err.find(c.warning), std::string::npos) << o.err;
            }
        } else {
            const HttpReply reply = client.post("/api/loomcore/" + c.route, c.body);
            EXPECT_EQ(reply.status, c.status) << reply.body;
            if (c.status == 400) {
                EXPECT_EQ(reply.body, c.expected);
            } else {
                EXPECT_NE(reply.body.find(c.expected), std::string::npos) << reply.body;
            }
            EXPECT_NE(backend.log().find(c.warning), std::string::npos) << backend.log();
        }
        if (c.unchanged) {
            EXPECT_EQ(qualityState(db), before);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Writes naming another workspace's collection, table, ontology or fact

// wa owns collection ca (document 1, nanoid na1), table 10, ontology wa::default (entity type
// Company) and fact fact-a; wb owns cb (document 1, nanoid nb1), table 20, wb::default, wb-owl,
// the frozen wd::default (the default id of a workspace wd not yet made) and fact-b; "shared"
// belongs to no workspace. we's ontology we-other is named "default", the name its own
// we::default gets back whenever its default is bootstrapped.
constexpr const char* kTwoWorkspaceRows =
    "INSERT INTO workspaces(workspace_id) VALUES ('wa'), ('wb'), ('we');"
    "INSERT INTO collections(collection_id, workspace_id, name) VALUES ('ca', 'wa', 'ca'), "
    "('cb', 'wb', 'cb');"
    "INSERT INTO ontologies(ontology_id, workspace_id, name) VALUES ('wa::default', 'wa', 'A'), "
    "('wb::default', 'wb', 'B'), ('wb-owl', 'wb', 'B OWL'), ('shared', NULL, 'Shared'), "
    "('we::default', 'we', 'E'), ('we-other', 'we', 'default');"
    "INSERT INTO ontologies(ontology_id, workspace_id, name, version, source_kind, frozen) VALUES "
    "('wd::default', 'wb', 'wb special', '9.9', 'curated', 1);"
    "INSERT INTO ontology_entity_types(ontology_id, entity_type) VALUES ('wa::default', "
    "'Company');"
    "INSERT INTO documents_raw(workspace_id, collection_id, doc_id, doc_nanoid, content) VALUES "
    "('wa', 'ca', 1, 'na1', 'Alpha'), ('wb', 'cb', 1, 'nb1', 'Bravo');"
    "INSERT INTO table_semantics(table_id, workspace_id, table_name) VALUES (10, 'wa', 'ca'), "
    "(20, 'wb', 'cb');"
    "INSERT INTO facet_tables(table_id, schema_name, table_name, chunk_bits) VALUES "
    "(10, 'public', 'ca', 16), (20, 'public', 'cb', 16);"
    "INSERT INTO entities_raw(workspace_id, ontology_id, entity_id, entity_type, name) VALUES "
    "('wa', 'wa::default', 1, 'Company', 'Alpha');"
    "INSERT INTO entity_documents_raw(workspace_id, entity_id, collection_id, doc_id) VALUES "
    "('wa', 1, 'ca', 1);"
    "INSERT INTO agent_facts(id, schema_id, content, workspace_id, doc_id) VALUES "
    "('fact-a', 's', 'a', 'wa', 1), ('fact-b', 's', 'b', 'wb', 2);";

TEST(StoredDataIntegrity, WritesNamingAnotherWorkspacesRowsAreRefusedBeforeWriting) {
    test_support::TempDir dir;
    const std::string db = fileWithRows(dir, "w.sqlite", kTwoWorkspaceRows);
    const std::string schema = dir.file("mini.yaml");
    test_support::writeFile(schema, kMiniSchema);
    const std::string triples = dir.file("one.nt");
    test_support::writeFile(triples, kOneTriple);
    const std::string envelope = dir.file("envelope.json");
    test_support::writeFile(
        envelope,
        R"({"assignments":[{"doc_id":1,"namespace":"topic","dimension":"name","value":"x"}]})");
    const std::string bundle_out = dir.file("bundle.json");
    const std::string triples_out = dir.file("out.nt");
    // wa's entity x1, alone and linked to document 1 of the collection named.
    const std::string entity_env = dir.file("entity.json");
    test_support::writeFile(
        entity_env,
        R"({"entities_raw":[{"external_id":"x1","entity_type":"Company","name":"Zed"}]})");
    const std::string linked_env = dir.file("linked.json");
    test_support::writeFile(
        linked_env,
        R"({"entities_raw":[{"external_id":"x1","entity_type":"Company","name":"Zed"}],)"
        R"("entity_documents_raw":[{"entity_external_id":"x1","doc_id":1}]})");
    // A bundle of a third workspace, wc, to load with a rebuild aimed at wb's rows.
    const std::string wc_bundle = dir.file("wc.json");
    {
        const std::string wc_db = dir.file("wc.sqlite");
        ASSERT_EQ(
            runDocumentTool({"workspace-create", "--db", wc_db, "--workspace-id", "wc"}).status, 0);
        ASSERT_EQ(runDocumentTool({"backup-export", "--db", wc_db, "--workspace-id", "wc",
                                   "--output", wc_bundle})
                      .status,
                  0);
    }
    Backend backend(db, dir.file("stderr.txt"), {}, childEnvironment());
    HttpClient client(backend.port(), 60s);

    const auto tool = [&db](std::vector<std::string> args) {
        args.insert(args.begin() + 1, {"--db", db});
        return args;
    };
    const std::string mismatch = R"({"error":"WorkspaceMismatch"})";
    struct Case {
        const char* name;
        // The tool's arguments (`expected` is then its error name), or else a POST of `body` to
        // `route` (`status` and `expected`, the whole reply body).
        std::vector<std::string> tool;
        std::string route;
        std::string body;
        int status;
        std::string expected;
    };
    const Case cases[] = {
        {"attach an ontology to another workspace's collection",
         tool({"ontology-attach", "--workspace-id", "wa", "--collection-id", "cb", "--ontology-id",
               "wa::default"}),
         "", "", 1, "WorkspaceMismatch"},
        {"attach another workspace's ontology",
         tool({"ontology-attach", "--workspace-id", "wa", "--collection-id", "ca", "--ontology-id",
               "wb-owl"}),
         "", "", 1, "WorkspaceMismatch"},
        {"attach to another workspace's collection for a new workspace",
         tool({"ontology-attach", "--workspace-id", "wnew", "--collection-id", "cb",
               "--ontology-id", "shared"}),
         "", "", 1, "WorkspaceMismatch"},
        // Nothing on standard output and no file written: checked for every row below.
        {"compile into another workspace's ontology",
         tool({"ontology-compile-linkml", "--workspace-id", "wa", "--ontology-id", "wb-owl",
               "--input", schema, "--output", bundle_out, "--ntriples", triples_out}),
         "", "", 1, "WorkspaceMismatch"},
        {"compile into another workspace's ontology to standard output",
         tool({"ontology-compile-linkml", "--workspace-id", "wa", "--ontology-id", "wb-owl",
               "--input", schema}),
         "", "", 1, "WorkspaceMismatch"},
        {"full reindex of another workspace's collection and table",
         {},
         "reindex/all",
         R"({"workspace_id":"wa","collection_id":"cb","table_id":20})",
         403,
         mismatch},
        {"full reindex of an own collection with another workspace's table",
         {},
         "reindex/all",
         R"({"workspace_id":"wa","collection_id":"ca","table_id":20})",
         403,
         mismatch},
        {"graph reindex linking into another workspace's table",
         {},
         "reindex/graph",
         R"({"workspace_id":"wa","document_table_id":20})",
         403,
         mismatch},
        {"load, then a graph rebuild linking into another workspace's table",
         tool({"backup-load", "--bundle", wc_bundle, "--reindex", "graph", "--document-table-id",
               "20"}),
         "", "", 1, "WorkspaceMismatch"},
        {"load, then a full reindex of another workspace's collection",
         tool({"backup-load", "--bundle", wc_bundle, "--reindex", "all", "--collection-id", "cb",
               "--table-id", "20"}),
         "", "", 1, "WorkspaceMismatch"},
        {"link from a document of another workspace's collection",
         tool({"external-link-add", "--workspace-id", "wa", "--source-collection-id", "cb",
               "--source-doc-id", "1", "--target-uri", "https://example.org"}),
         "", "", 1, "WorkspaceMismatch"},
        {"link from a missing document of an own collection",
         tool({"external-link-add", "--workspace-id", "wa", "--source-collection-id", "ca",
               "--source-doc-id", "9", "--target-uri", "https://example.org"}),
         "", "", 1, "StepFailed"},
        {"business extraction into another workspace's collection",
         tool({"document-business-extract", "--workspace-id", "wa", "--collection-id", "cb",
               "--ontology-id", "wa::default", "--input-json", entity_env}),
         "", "", 1, "WorkspaceMismatch"},
        {"business extraction linking a document of another workspace's collection",
         tool({"document-business-extract", "--workspace-id", "wa", "--collection-id", "cb",
               "--ontology-id", "wa::default", "--input-json", linked_env}),
         "", "", 1, "WorkspaceMismatch"},
        {"business extraction under another workspace's ontology",
         tool({"document-business-extract", "--workspace-id", "wb", "--collection-id", "cb",
               "--ontology-id", "wa::default", "--input-json", entity_env}),
         "", "", 1, "WorkspaceMismatch"},
        {"ingest under a nanoid of another workspace's document",
         tool({"document-ingest", "--workspace-id", "wa", "--collection-id", "ca", "--doc-id", "5",
               "--nanoid", "nb1", "--content", "Charlie"}),
         "", "", 1, "WorkspaceMismatch"},
        {"ingest for a new workspace under a nanoid of another workspace's document",
         tool({"document-ingest", "--workspace-id", "wnew", "--collection-id", "cnew", "--doc-id",
               "1", "--nanoid", "nb1", "--content", "Charlie"}),
         "", "", 1, "WorkspaceMismatch"},
        // The workspace's own nanoid on another of its documents stays the table's to refuse.
        {"ingest under a nanoid of another document of the workspace",
         tool({"document-ingest", "--workspace-id", "wa", "--collection-id", "ca", "--doc-id", "5",
               "--nanoid", "na1", "--content", "Charlie"}),
         "", "", 1, "StepFailed"},
        {"qualify another workspace's collection",
         tool({"document-qualify", "--workspace-id", "wa", "--collection-id", "cb", "--taxonomies",
               "wa::default", "--facets", "topic.name", "--mock-qualification-json", envelope}),
         "", "", 1, "WorkspaceMismatch"},
        // A workspace without its row fails on the run row's foreign key, even with a shared
        // ontology (another workspace's is refused before that).
        {"rule run of a new workspace",
         {},
         "graph/rule-evaluations/run",
         R"({"workspace_id":"wnew","ontology_id":"shared"})",
         500,
         R"({"error":"StepFailed"})"},
        {"the tool's rule run of a new workspace",
         tool({"graph-rule-evaluations-run", "--workspace-id", "wnew", "--ontology-id", "shared"}),
         "", "", 1, "StepFailed"},
        {"convergence run of a new workspace",
         {},
         "quality/convergence/run",
         R"({"workspace_id":"wnew","ontology_id":"shared"})",
         500,
         R"({"error":"StepFailed"})"},
        {"the tool's convergence run of a new workspace",
         tool({"quality-convergence", "--workspace-id", "wnew", "--ontology-id", "shared"}), "", "",
         1, "StepFailed"},
        // Every writer that makes a workspace makes its "::default" ontology too.
        {"create a workspace whose default id another workspace's ontology holds",
         tool({"workspace-create", "--workspace-id", "wd"}), "", "", 1, "WorkspaceMismatch"},
        {"ingest into a new workspace whose default id another workspace's ontology holds",
         tool({"document-ingest", "--workspace-id", "wd", "--collection-id", "cd", "--doc-id", "1",
               "--content", "Delta"}),
         "", "", 1, "WorkspaceMismatch"},
        {"compile for a new workspace whose default id another workspace's ontology holds",
         tool({"ontology-compile-linkml", "--workspace-id", "wd", "--ontology-id", "wd-owl",
               "--input", schema, "--output", bundle_out, "--ntriples", triples_out}),
         "", "", 1, "WorkspaceMismatch"},
        {"import for a new workspace whose default id another workspace's ontology holds",
         {},
         "ontology/import",
         json({{"workspace_id", "wd"}, {"ontology_id", "owl_wd"}, {"input_path", triples}}).dump(),
         403,
         mismatch},
        {"compile route for a new workspace whose default id another workspace's ontology holds",
         {},
         "ontology/compile-linkml",
         json({{"workspace_id", "wd"}, {"ontology_id", "wd-owl"}, {"input_path", schema}}).dump(),
         403,
         mismatch},
        // Its label is written before the default fails on the name: both or neither.
        {"re-create a workspace whose default's name another of its ontologies holds",
         tool({"workspace-create", "--workspace-id", "we", "--label", "renamed"}), "", "", 1,
         "StepFailed"},
        {"fact under another workspace's fact id",
         {},
         "facts/write",
         R"({"workspace_id":"wa","id":"fact-b","schema_id":"s","content":"c"})",
         403,
         mismatch},
        {"fact under an id the workspace holds",
         {},
         "facts/write",
         R"({"workspace_id":"wa","id":"fact-a","schema_id":"s","content":"c"})",
         500,
         R"J({"ok":false,"error":{"kind":"StepFailed","operation":"facts.write","sqlite_code":19,"sqlite_extended_code":1555,"sqlite_message":"UNIQUE constraint failed: agent_facts.id"}})J"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = test_support::tableContents(db);
        if (!c.tool.empty()) {
            expectToolFailure(runDocumentTool(c.tool), c.expected);
        } else {
            const HttpReply reply = client.post("/api/loomcore/" + c.route, c.body);
            EXPECT_EQ(reply.status, c.status) << reply.body;
            EXPECT_EQ(reply.body, c.expected);
        }
        EXPECT_EQ(test_support::tableContents(db), before);
        EXPECT_FALSE(std::filesystem::exists(bundle_out));
        EXPECT_FALSE(std::filesystem::exists(triples_out));
    }

    // A shared ontology stays attachable by every workspace.
    test_support::expectToolSuccess(
        runDocumentTool(tool({"ontology-attach", "--workspace-id", "wa", "--collection-id", "ca",
                              "--ontology-id", "shared"})),
        "ontology shared attached to ca (primary)\n");
    EXPECT_EQ(tableRows(db, "SELECT workspace_id, collection_id, ontology_id FROM "
                            "collection_ontologies"),
              std::vector<std::string>{"'wa'|'ca'|'shared'"});
}

// ---------------------------------------------------------------------------------------------
// Writers that read before they write, under another connection's short write lock

// Before each request or command, an outside connection takes the file's write lock, and only
// once it holds it is the request sent; it lets go about 300 ms later, well inside the busy
// timeout (1000 ms in both programs). Every writer waits for it and stores its rows. The imports
// and the business apply check ownership before their first write; a transaction that takes the
// write lock only at that write is refused at once as busy, without waiting.
TEST(StoredDataIntegrity, WritersThatReadFirstWaitOutAShortWriteLock) {
    test_support::TempDir dir;
    const std::string db = fileWithRows(dir, "w.sqlite", kTwoWorkspaceRows);
    const std::string triples = dir.file("one.nt");
    test_support::writeFile(triples, kOneTriple);
    const std::string entity_env = dir.file("entity.json");
    test_support::writeFile(
        entity_env,
        R"({"entities_raw":[{"external_id":"x1","entity_type":"Company","name":"Zed"}]})");
    // The backend puts the file in WAL mode, the mode the fault was found in.
    Backend backend(db, dir.file("stderr.txt"), {}, childEnvironment());
    HttpClient client(backend.port(), 60s);

    const auto tool = [&db](std::vector<std::string> args) {
        args.insert(args.begin() + 1, {"--db", db});
        return args;
    };
    const auto import = [&triples](const std::string& workspace, const std::string& ontology) {
        return json({{"workspace_id", workspace},
                     {"ontology_id", ontology},
                     {"input_path", triples}})
            .dump();
    };
    const auto summary = [](const std::string& ontology) {
        return R"({"ontology_id":")" + ontology +
               R"(","triples":1,"classes":1,"object_properties":0,"datatype_properties":0,)"
               R"("ontology_relations":0,"graph_relations":0})";
    };
    const auto stored = [](const std::string& workspace, const std::string& ontology) {
        return std::vector<std::string>{"'" + workspace + "'|'" + ontology +
                                        "'|'http://ex.org/Unit'"};
    };
    const auto triplesOf = [](const std::string& ontology) {
        return "SELECT o.workspace_id, t.ontology_id, t.subject FROM ontology_triples_raw t JOIN "
               "ontologies o USING (ontology_id) WHERE t.ontology_id = '" +
               ontology + "'";
    };
    struct Case {
        const char* name;
        // The tool's arguments (`expected` is then its standard output), or else a POST of `body`
        // to `route` (`expected` is the reply body, with status 200).
        std::vector<std::string> tool;
        std::string route;
        std::string body;
        std::string expected;
        // What `sql` reads afterwards.
        std::string sql;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"import route into an existing workspace",
         {},
         "ontology/import",
         import("wa", "wa-route"),
         summary("wa-route"),
         triplesOf("wa-route"),
         stored("wa", "wa-route")},
        {"import route into a new workspace",
         {},
         "ontology/import",
         import("wr", "wr-route"),
         summary("wr-route"),
         triplesOf("wr-route"),
         stored("wr", "wr-route")},
        {"import command into an existing workspace",
         tool({"ontology-import", "--workspace-id", "wa", "--ontology-id", "wa-tool", "--input",
               triples}),
         "", "", summary("wa-tool") + "\n", triplesOf("wa-tool"), stored("wa", "wa-tool")},
        {"import command into a new workspace",
         tool({"ontology-import", "--workspace-id", "wt", "--ontology-id", "wt-tool", "--input",
               triples}),
         "", "", summary("wt-tool") + "\n", triplesOf("wt-tool"), stored("wt", "wt-tool")},
        {"business extraction from an envelope file",
         tool({"document-business-extract", "--workspace-id", "wa", "--collection-id", "ca",
               "--ontology-id", "wa::default", "--input-json", entity_env}),
         "",
         "",
         test_support::readFile(entity_env) + "\n",
         "SELECT workspace_id, ontology_id, entity_type, name FROM entities_raw WHERE "
         "external_id = 'x1'",
         {"'wa'|'wa::default'|'Company'|'Zed'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Database holder = Database::open(db);
        holder.exec("BEGIN IMMEDIATE");
        std::thread release([&holder] {
            std::this_thread::sleep_for(300ms);
            holder.exec("COMMIT");
        });
        if (!c.tool.empty()) {
            const Outcome o = runDocumentTool(c.tool);
            release.join();
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.out, c.expected);
        } else {
            const HttpReply reply = client.post("/api/loomcore/" + c.route, c.body);
            release.join();
            EXPECT_EQ(reply.status, 200) << reply.body;
            EXPECT_EQ(reply.body, c.expected);
        }
        EXPECT_EQ(lines(holder, c.sql), c.rows);
    }
}

// Runs `run` while another connection holds the file's write lock: taken before `run` starts and
// let go once `run` has answered, or after 30 s, far past the busy timeout of both programs
// (1000 ms) and past what starting a sanitizer-built process takes on a loaded machine. True when
// `run` ended while the lock was still held; the holder raises its flag just before it lets go, so
// a `run` that had to wait for the lock always sees it raised.
template <typename Run> bool endedUnderWriteLock(const std::string& db, Run&& run) {
    std::promise<void> held;
    std::atomic<bool> released{false};
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::thread holder([&] {
        try {
            const Database connection = Database::open(db);
            connection.exec("BEGIN IMMEDIATE");
            held.set_value();
            {
                std::unique_lock lock(mutex);
                answered.wait_for(lock, 30s, [&] { return done; });
            }
            released = true;
            connection.exec("COMMIT");
        } catch (...) {
            held.set_exception(std::current_exception());
        }
    });
    std::future<void> lock_taken = held.get_future();
    try {
        lock_taken.get();
    } catch (...) {
        holder.join();
        throw;
    }
    run();
    const bool under_lock = !released;
    {
        const std::lock_guard lock(mutex);
        done = true;
    }
    answered.notify_one();
    holder.join();
    return under_lock;
}

// Answers that need no write, given while another process holds the write lock for longer than
// the busy timeout: each is the answer given without the lock, byte for byte, and comes while the
// lock is still held. A refusal the import or the apply reaches from reads alone, and an envelope
// with nothing to write, never ask for the lock; asking would fail them as "database is locked".
TEST(StoredDataIntegrity, AnswersThatNeedNoWriteDoNotWaitForTheWriteLock) {
    test_support::TempDir dir;
    const std::string db = fileWithRows(dir, "w.sqlite", kTwoWorkspaceRows);
    const std::string triples = dir.file("one.nt");
    test_support::writeFile(triples, kOneTriple);
    const auto envelope = [&dir](const std::string& name, const std::string& text) {
        const std::string path = dir.file(name);
        test_support::writeFile(path, text);
        return path;
    };
    const auto extract = [&db](const std::string& input) {
        return std::vector<std::string>{"document-business-extract",
                                        "--db",
                                        db,
                                        "--workspace-id",
                                        "wa",
                                        "--collection-id",
                                        "ca",
                                        "--ontology-id",
                                        "wa::default",
                                        "--input-json",
                                        input};
    };
    const auto import = [&db, &triples](const std::string& workspace, const std::string& ontology) {
        return std::vector<std::string>{"ontology-import", "--db",    db,
                                        "--workspace-id",  workspace, "--ontology-id",
                                        ontology,          "--input", triples};
    };
    Backend backend(db, dir.file("stderr.txt"), {}, childEnvironment());
    HttpClient client(backend.port(), 60s);
    struct Case {
        const char* name;
        // The tool's arguments, or else a POST of `body` to the import route.
        std::vector<std::string> tool;
        std::string body;
        // The tool's status and standard output and the last line of its standard error, or the
        // reply's status and body.
        int status;
        std::string out;
        std::string last_err;
    };
    const Case cases[] = {
        {"import into another workspace's ontology", import("wa", "wb-owl"), "", 1, "",
         "error: WorkspaceMismatch\n"},
        {"import for a new workspace whose default id another workspace's ontology holds",
         import("wd", "wd-tool"), "", 1, "", "error: WorkspaceMismatch\n"},
        {"import route for a new workspace whose default id another workspace's ontology holds",
         {},
         json({{"workspace_id", "wd"}, {"ontology_id", "wd-route"}, {"input_path", triples}})
             .dump(),
         403,
         R"({"error":"WorkspaceMismatch"})",
         ""},
        {"business extraction of an envelope with nothing to write",
         extract(envelope("empty.json", "{}")), "", 0, "{}\n", ""},
        {"business extraction of an entity of an unknown type",
         extract(envelope("unknown.json",
                          R"({"entities_raw":[{"external_id":"x1","entity_type":"Planet",)"
                          R"("name":"Zed"}]})")),
         "", 1, "", "error: InvalidEntityType\n"},
        {"business extraction of an alias of an unknown entity",
         extract(envelope("alias.json", R"({"entity_aliases_raw":[{"entity_external_id":"nobody",)"
                                        R"("term":"Z"}]})")),
         "", 1, "", "error: NotFound\n"},
    };
    const auto answer = [&](const Case& c) {
        if (!c.tool.empty()) {
            return runDocumentTool(c.tool);
        }
        const HttpReply reply = client.post("/api/loomcore/ontology/import", c.body);
        return Outcome{reply.status, reply.body, ""};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = test_support::tableContents(db);
        const Outcome unlocked = answer(c);
        EXPECT_EQ(unlocked.status, c.status) << unlocked.err;
        EXPECT_EQ(unlocked.out, c.out);
        EXPECT_TRUE(unlocked.err.ends_with(c.last_err)) << unlocked.err;
        Outcome locked;
        EXPECT_TRUE(endedUnderWriteLock(db, [&] { locked = answer(c); }));
        EXPECT_EQ(locked.status, unlocked.status) << locked.err;
        EXPECT_EQ(locked.out, unlocked.out);
        EXPECT_EQ(locked.err, unlocked.err);
        EXPECT_EQ(test_support::tableContents(db), before);
    }
}

// ---------------------------------------------------------------------------------------------
// The demo fixture over another workspace's rows

TEST(StoredDataIntegrity, DemoSeedingWritesTheWholeFixtureOrNothing) {
    // wa exists and has a projection of its own; each case adds the rows it is about.
    constexpr const char* kWaRows =
        "INSERT INTO workspaces(workspace_id) VALUES ('wa');"
        "INSERT INTO projections(id, agent_id, scope, proj_type, content) VALUES "
        "('wa-own', 'agent-a', 'wa', 'plan', 'mine');";
    const std::string seeded = "{\"seeded\":true}\n";
    const std::string skipped = "{\"seeded\":false,\"skipped\":true}\n";
    struct Case {
        const char* name;
        std::string rows;
        // The error name, or else the standard output of a run that succeeds.
        std::string error;
        std::string out;
    };
    const Case cases[] = {
        {"a fixture projection of another workspace",
         "INSERT INTO projections(id, agent_id, scope, proj_type, content) VALUES "
         "('proj-1', 'agent-a', 'wa', 'plan', 'theirs');",
         "WorkspaceMismatch", ""},
        {"a taxonomy projection of another workspace",
         "INSERT INTO projections(id, agent_id, scope, proj_type, content) VALUES "
         "('taxonomy-proj:facet-doc-1', 'agent-a', 'wa', 'plan', 'theirs');",
         "WorkspaceMismatch", ""},
        {"a taxonomy projection of another workspace for an earlier fact of 'default'",
         "INSERT INTO agent_facts(id, schema_id, content, workspace_id, doc_id) VALUES "
         "('old-node', 'quellfin:taxonomy', 'o', 'default', 40);"
         "INSERT INTO projections(id, agent_id, scope, proj_type, content) VALUES "
         "('taxonomy-proj:old-node', 'agent-a', 'wa', 'plan', 'theirs');",
         "WorkspaceMismatch", ""},
        {"a fixture fact id of another workspace",
         "INSERT INTO agent_facts(id, schema_id, content, workspace_id, doc_id) VALUES "
         "('facet-doc-1', 'notes', 'theirs', 'wa', 77);",
         "WorkspaceMismatch", ""},
        {"a fixture document id held by a fact of another workspace",
         "INSERT INTO agent_facts(id, schema_id, content, workspace_id, doc_id) VALUES "
         "('fact-a', 'notes', 'theirs', 'wa', 1);",
         "WorkspaceMismatch", ""},
        {"the fixture table id of another workspace",
         "INSERT INTO table_semantics(table_id, workspace_id, table_name) VALUES (1, 'wa', 't');",
         "WorkspaceMismatch", ""},
        {"the fixture facet table name of another workspace",
         "INSERT INTO table_semantics(table_id, workspace_id, table_name) VALUES "
         "(7, 'wa', 'docs_fixture');"
         "INSERT INTO facet_tables(table_id, schema_name, table_name, chunk_bits) VALUES "
         "(7, 'public', 'docs_fixture', 4);",
         "WorkspaceMismatch", ""},
        {"the fixture source mapping id of another workspace",
         "INSERT INTO source_mappings(source_mapping_id, workspace_id, source_key, source_kind) "
         "VALUES (1, 'wa', 'k', 'x');",
         "WorkspaceMismatch", ""},
        // Refused by the last item: nothing of the items before it stays.
        {"the entity-document link the fixture inserts last",
         "PRAGMA foreign_keys = OFF;"
         "INSERT INTO graph_entity_document(entity_id, doc_id, table_id) VALUES (1, 1, 1);",
         "StepFailed", ""},
        {"a fixture fact id of another workspace beside an entity",
         "INSERT INTO agent_facts(id, schema_id, content, workspace_id, doc_id) VALUES "
         "('facet-doc-1', 'notes', 'theirs', 'wa', 77);"
         "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name) VALUES "
         "(5, 'wa', 'person', 'Old');",
         "", skipped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const std::string db = fileWithRows(dir, "s.sqlite", std::string(kWaRows) + c.rows);
        const auto before = test_support::tableContents(db);
        const Outcome o = runDocumentTool({"seed-demo", "--db", db});
        if (c.error.empty()) {
            test_support::expectToolSuccess(o, c.out);
        } else {
            expectToolFailure(o, c.error);
        }
        EXPECT_EQ(test_support::tableContents(db), before);
    }

    // Rows of no workspace, of "default" and scopes that name no workspace take the fixture's
    // values; wa's own projection stays.
    test_support::TempDir dir;
    const std::string db = fileWithRows(
        dir, "s.sqlite",
        std::string(kWaRows) +
            "INSERT INTO projections(id, agent_id, scope, proj_type, content) VALUES "
            "('proj-1', 'agent-a', 'player:7', 'plan', 'old'), "
            "('proj-2', 'agent-a', 'default', 'plan', 'old');"
            "INSERT INTO memory_items(id, user_id, content) VALUES ('mem-1', 'u', 'old');");
    test_support::expectToolSuccess(runDocumentTool({"seed-demo", "--db", db}), seeded);
    EXPECT_EQ(tableRows(db, "SELECT id, agent_id, scope, content FROM projections UNION ALL "
                            "SELECT id, user_id, NULL, content FROM memory_items ORDER BY 1"),
              (std::vector<std::string>{
                  "'mem-1'|'agent-q'|NULL|'Ada works for Acme'",
                  "'proj-1'|'agent-q'|'player:7'|'Ada works for Acme'",
                  "'proj-2'|'agent-q'|'default'|'Ada works for Acme'",
                  "'taxonomy-proj:facet-doc-1'|'agent-q'|'default'|'Taxonomy node player:7 "
                  "labeled Ada works for Acme under category search'",
                  "'taxonomy-proj:facet-doc-3'|'agent-q'|'default'|'Taxonomy node player:9 "
                  "labeled Graph doc under category search'",
                  "'wa-own'|'agent-a'|'wa'|'mine'"}));
}

// ---------------------------------------------------------------------------------------------
// The agent facts' search table, registered by the demo fixture as a table of 'default'

// A file `name` in `dir` with a sync trigger on search table 1 and, as asked, the demo fixture
// (which registers table 1 as the facet table docs_fixture of 'default', with facts 1 and 3 of
// 'default', indexed in table 1, and documents 3 and 4 of its collection docs_fixture) and fact 4
// of wb, indexed in table 1 with an embedding.
std::string factSearchFile(const test_support::TempDir& dir, const std::string& name, bool demo,
                           bool fact_of_wb) {
    const std::string db = dir.file(name);
    const auto run = [&db](std::vector<std::string> args) {
        args.insert(args.begin() + 1, {"--db", db});
        const Outcome o = runDocumentTool(args);
        EXPECT_EQ(o.status, 0) << args[0] << ": " << o.err;
    };
    run({"workspace-create", "--workspace-id", "wb"});
    if (demo) {
        run({"seed-demo"});
        run({"collection-create", "--workspace-id", "default", "--collection-id", "docs_fixture",
             "--name", "docs_fixture"});
        for (const char* doc_id : {"3", "4"}) {
            run({"document-ingest", "--workspace-id", "default", "--collection-id", "docs_fixture",
                 "--doc-id", doc_id, "--content", "default collection text"});
        }
    }
    Database::open(db).exec("INSERT INTO bm25_sync_triggers(table_id, id_column, content_column) "
                            "VALUES (1, 'doc_id', 'content');");
    if (demo) {
        run({"structured-import-reindex", "--workspace-id", "default", "--scope", "facets"});
    }
    if (fact_of_wb) {
        Database::open(db).exec("INSERT INTO agent_facts(id, schema_id, content, workspace_id, "
                                "doc_id) VALUES ('fact-b', 'n', 'fact of wb', 'wb', 4);");
        run({"structured-import-reindex", "--workspace-id", "wb", "--scope", "facets"});
        Database::open(db).exec("INSERT INTO search_embeddings(table_id, doc_id, dimensions, "
                                "embedding_blob) VALUES (1, 4, 2, X'0000803F00000000');");
    }
    return db;
}

TEST(StoredDataIntegrity, FactSearchTableKeepsOtherWorkspacesRows) {
    test_support::TempDir bases;
    const std::string demo_alone = factSearchFile(bases, "demo.sqlite", true, false);
    const std::string demo_and_wb = factSearchFile(bases, "demo-wb.sqlite", true, true);
    const std::string wb_alone = factSearchFile(bases, "wb.sqlite", false, true);
    const std::string wb_without_facts = factSearchFile(bases, "wb-empty.sqlite", false, false);
    // The bundle of 'default' as the demo fixture leaves it: facet table 1 with its sync trigger.
    const std::string bundle = bases.file("default.json");
    ASSERT_EQ(runDocumentTool({"backup-export", "--db", demo_alone, "--workspace-id", "default",
                               "--output", bundle})
                  .status,
              0);
    const std::string refused_load =
        "warning: bundle import: search table 1 of workspace 'default' holds agent facts of other "
        "workspaces, which an overwrite would remove from the search index\n"
        "error: WorkspaceMismatch\n";
    const std::string reindex_body =
        R"({"workspace_id":"default","collection_id":"docs_fixture","table_id":1})";
    constexpr const char* kTable1 =
        "SELECT 'document', doc_id, content FROM search_documents WHERE table_id = 1 "
        "UNION ALL SELECT 'embedding', doc_id, dimensions FROM search_embeddings WHERE table_id = "
        "1 "
        "UNION ALL SELECT 'trigger', id_column, content_column FROM bm25_sync_triggers "
        "ORDER BY 1, 2";
    struct Case {
        const char* name;
        // The file the case starts from, and what it runs on a copy of it first.
        std::string base;
        std::string extra_sql;
        // backup-load's arguments after the file and the bundle, or else a POST of `reindex_body`
        // to reindex/all.
        std::vector<std::string> load;
        int status;
        // A refusal's standard error or reply body: the file stays as it was. Otherwise the
        // standard output or a part of the reply, and the rows of table 1 afterwards.
        std::string expected;
        std::vector<std::string> table1;
    };
    const Case cases[] = {
        {"overwrite of 'default'",
         demo_and_wb,
         "",
         {"--overwrite", "--confirm"},
         1,
         refused_load,
         {}},
        {"overwrite of 'default', then a full reindex of table 1",
         demo_and_wb,
         "",
         {"--overwrite", "--confirm", "--reindex", "all", "--collection-id", "docs_fixture",
          "--table-id", "1"},
         1,
         "error: WorkspaceMismatch\n",
         {}},
        {"full reindex of docs_fixture into table 1",
         demo_and_wb,
         "",
         {},
         403,
         R"({"error":"WorkspaceMismatch"})",
         {}},
        // The only facts in table 1 are the workspace's own, which its reindex may replace.
        {"full reindex of docs_fixture into table 1 of 'default' alone",
         demo_alone,
         "",
         {},
         200,
         R"("bm25_documents":2})",
         {"'document'|1|'Ada works for Acme'", "'document'|3|'default collection text'",
          "'document'|4|'default collection text'", "'trigger'|'doc_id'|'content'"}},
        // Without a trigger the document pass writes nothing into table 1.
        {"full reindex of docs_fixture into table 1 without a trigger",
         demo_and_wb,
         "DELETE FROM bm25_sync_triggers;",
         {},
         200,
         R"("bm25_documents":2})",
         {"'document'|1|'Ada works for Acme'", "'document'|3|'Graph doc'",
          "'document'|4|'fact of wb'", "'embedding'|4|2"}},
        // The load indexes the facts it brings back, as their writes had.
        {"overwrite of 'default' with no fact of another workspace in table 1",
         demo_alone,
         "",
         {"--overwrite", "--confirm"},
         0,
         "loaded backup bundle from " + bundle + "\n",
         {"'document'|1|'Ada works for Acme'", "'document'|3|'Graph doc'",
          "'trigger'|'id'|'content'"}},
        // Refused before the import, so the load changes nothing either.
        {"load of 'default', then a full reindex of table 1 holding wb's fact",
         wb_alone,
         "",
         {"--reindex", "all", "--collection-id", "docs_fixture", "--table-id", "1"},
         1,
         "error: WorkspaceMismatch\n",
         {}},
        {"load of 'default', then a full reindex of table 1 with no other workspace's fact",
         wb_without_facts,
         "",
         {"--reindex", "all", "--collection-id", "docs_fixture", "--table-id", "1"},
         0,
         "loaded backup bundle from " + bundle +
             "\nreindexed all for workspace default: graph=0 facets=0 bm25=2\n",
         {"'document'|1|'Ada works for Acme'", "'document'|3|'default collection text'",
          "'document'|4|'default collection text'", "'trigger'|'id'|'content'"}},
        {"load of 'default' into a file where table 1 holds wb's fact",
         wb_alone,
         "",
         {},
         0,
         "loaded backup bundle from " + bundle + "\n",
         {"'document'|1|'Ada works for Acme'", "'document'|3|'Graph doc'",
          "'document'|4|'fact of wb'", "'embedding'|4|2", "'trigger'|'doc_id'|'content'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const std::string db = dir.file("f.sqlite");
        std::filesystem::copy_file(c.base, db);
        if (!c.extra_sql.empty()) {
            Database::open(db).exec(c.extra_sql);
        }
        const bool refused = c.status == 1 || c.status == 403;
        std::optional<Backend> backend;
        if (c.status >= 100) {
            backend.emplace(db, dir.file("stderr.txt"), std::vector<std::string>{},
                            childEnvironment());
        }
        const auto before = test_support::tableContents(db);
        if (!backend) {
            std::vector<std::string> args = {"backup-load", "--db", db, "--bundle", bundle};
            args.insert(args.end(), c.load.begin(), c.load.end());
            const Outcome o = runDocumentTool(args);
            EXPECT_EQ(o.status, c.status);
            EXPECT_EQ(refused ? o.err : o.out, c.expected);
        } else {
            HttpClient client(backend->port(), 60s);
            const HttpReply reply = client.post("/api/loomcore/reindex/all", reindex_body);
            EXPECT_EQ(reply.status, c.status);
            if (refused) {
                EXPECT_EQ(reply.body, c.expected);
            } else {
                EXPECT_TRUE(reply.body.ends_with(c.expected)) << reply.body;
            }
        }
        if (refused) {
            EXPECT_EQ(test_support::tableContents(db), before);
        } else {
            EXPECT_EQ(tableRows(db, kTable1), c.table1);
        }
    }
}

} // namespace
} // namespace stored_data_integrity_test
