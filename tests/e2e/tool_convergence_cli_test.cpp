// End-to-end tests of "quality-convergence" and the three remediation commands: the real
// quellfin-document on a fresh F1 store with the R1 rules, its output compared byte for byte and
// its rows read back.
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tool_convergence_cli_test {
namespace {

namespace fs = std::filesystem;
using facet_sqlite::Database;
using test_support::expectToolFailure;
using test_support::expectToolSuccess;
using test_support::lines;
using test_support::runDocumentTool;

// Ends in a slash because file names such as "F1.sql" are appended to it directly.
const std::string kFixtures = std::string(QUELLFIN_FIXTURES_DIR) + "/quality/";

// Spliced into both expected actions as a raw object, so tool_args must appear as nested JSON and
// not as a quoted string.
constexpr std::string_view kWorkspaceArgs = R"({"workspace_id":"ws1","ontology_id":"ws1::core"})";

// Compared byte for byte, so member order and spacing count. The last part of action_id is the
// first 12 hex digits of idempotency_key, and the evidence (0 schemas, 2 entity types) repeats the
// registry and native_ontology counts in report(). Change these together.
const std::string kRegistryAction =
    R"({"action_id":"quality::ws1::939ed840c1a4","issue_type":"native_entity_registry_mismatch",)"
    R"("severity":"high","confidence":0.9,"reason":"Registry has 0 graph_node schemas while )"
    R"(native ontology has 2 entity types.","schema_id":null,"entity_type":null,)"
    R"("projection_id":null,"evidence":{"registry_graph_node_schemas":0,"native_entity_types":2},)"
    R"("mcp_tool":"quellfin_schema_sync_preview","tool_args":)" +
    std::string(kWorkspaceArgs) +
    R"(,"execution_mode":"manual","idempotency_key":)"
    R"("939ed840c1a484ce3d35cc406d94d9da10452c584f0a3cc70ce92d97f00e1f0f"})";

// Follows the same pattern: 236ae8fbc55f opens the idempotency_key. The 7 issues recur in the
// reason, the evidence, the graph_diagnostics layer of report() and the stored summary, so a
// fixture change that alters the count touches all four.
const std::string kDiagnosticsAction =
    R"({"action_id":"quality::ws1::236ae8fbc55f","issue_type":"graph_diagnostics_issues",)"
    R"("severity":"high","confidence":0.9,"reason":"Graph diagnostics reported 7 issues.",)"
    R"("schema_id":null,"entity_type":null,"projection_id":null,)"
    R"("evidence":{"diagnostics_issues":7},"mcp_tool":"quellfin_graph_diagnostics","tool_args":)" +
    std::string(kWorkspaceArgs) +
    R"(,"execution_mode":"manual","idempotency_key":)"
    R"("236ae8fbc55fc4fe1afbbde0172b488582217f95f1fc8e46498c041fc5921698"})";

// Builds the complete expected stdout, final newline included. `actions` is the whole remediation
// object, with actions_total and its own closing brace, and is inserted unquoted; the brace added
// here closes the report itself.
std::string report(std::string_view run_id, std::string_view actions) {
    return R"({"kind":"quality_convergence_report","run_id":")" + std::string(run_id) +
           R"(","workspace_id":"ws1","ontology_id":"ws1::core",)"
           R"("canonical_layer":"quellfin_runtime_registry","input_fingerprint":)"
           R"("4dcbfc0f2aa52e51ed4ca2cd4938e54dab7d2ba44dd55c09fa0124c6ff75b839","layers":)"
           R"({"registry":{"schemas":0,"graph_node_schemas":0,"graph_edge_schemas":0,)"
           R"("facet_definitions":0,"property_facets":0},"native_ontology":{"ontologies":1,)"
           R"("entity_types":2,"edge_types":1,"unique_edge_labels":1,"values":0,"triples":0},)"
           R"("runtime_graph":{"entities":3,"relations":1,"relation_properties":0},)"
           R"("coverage":{"total_nodes":0,"covered_nodes":0,"gaps":0},)"
           R"("graph_diagnostics":{"issues":7},"projections":{"rows":0,"projection_results":0}},)"
           R"("remediation":)" +
           std::string(actions) + "}\n";
}

// The run id a report names.
std::string runIdOf(const std::string& report_line) {
    // The marker takes in the opening quote of the value, so the id runs from its end to the next
    // quote. In {"run_id":"r1", the marker is found at 1, start is 11, the next quote is at 13,
    // and the result is "r1". The line must contain a run_id.
    const std::string marker = R"("run_id":")";
    const std::size_t start = report_line.find(marker) + marker.size();
    return report_line.substr(start, report_line.find('"', start) - start);
}

// The string values of every member named `key`, in document order.
std::vector<std::string> stringMembers(const std::string& doc, std::string_view key) {
    // Because the marker includes the value's opening quote, members that are null or numbers are
    // skipped without leaving a gap in the result. A value ends at the next quote, so this suits
    // plain ids and words, not text with escaped quotes.
    const std::string marker = "\"" + std::string(key) + "\":\"";
    std::vector<std::string> values;
    for (std::size_t at = doc.find(marker); at != std::string::npos;
         at = doc.find(marker, at + 1)) {
        const std::size_t start = at + marker.size();
        values.push_back(doc.substr(start, doc.find('"', start) - start));
    }
    return values;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// directory and database and may change rows freely.
class ToolConvergenceCli : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            // The schema must exist before the fixture rows go in. The inner block ends this
            // handle's life before the tool opens the same file.
            const Database db = Database::open(db_);
            db.applyStandaloneSchema();
            db.exec(test_support::readFile(kFixtures + "F1.sql"));
        }
        // The reply is checked here so that a rule import gone wrong shows up in the setup and not
        // just as an odd issue count in a later report.
        expectToolSuccess(runDocumentTool({"graph-gap-rules-import", "--db", db_, "--input",
                                           kFixtures + "R1.json"}),
                          "{\"ok\":true,\"imported\":1}\n");
    }

    // Puts --db right after the command name, which must therefore be the first element:
    // {"quality-convergence", "--workspace-id", "ws1"} becomes "quality-convergence --db <path>
    // --workspace-id ws1". Calls that must lack --db or name another file use runDocumentTool
    // directly.
    test_support::Outcome tool(std::vector<std::string> args) {
        args.insert(args.begin() + 1, {"--db", db_});
        return runDocumentTool(args);
    }

    // Opens the file anew for each query, so it sees what the tool has stored by then. A row comes
    // back as one string, with text in single quotes and columns joined by a bar, as in
    // 'applied'|'alice'|'{}'|1.
    std::vector<std::string> query(std::string_view sql) const {
        const Database db = Database::open(db_);
        return lines(db, sql);
    }

    // Must stay declared before db_, whose initializer calls it; members are initialized in
    // declaration order.
    test_support::TempDir dir_;
    std::string db_ = dir_.file("t.db");
};

TEST_F(ToolConvergenceCli, RunsAndTheirActions) {
    // Counts cannot be negative, so a sum of 0 shows that both tables were empty before the dry
    // run.
    const std::vector<std::string> tables_before =
        query("SELECT (SELECT COUNT(*) FROM quality_convergence_run) + "
              "(SELECT COUNT(*) FROM quality_remediation_action)");

    const auto dry = tool({"quality-convergence", "--workspace-id", "ws1", "--no-persist"});
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(dry.err, "");
    // The run id differs from run to run, so it is taken from the output under test; everything
    // around it must match exactly.
    EXPECT_EQ(dry.out,
              report(runIdOf(dry.out), R"({"actions_total":2,"actions":[)" + kRegistryAction + "," +
                                           kDiagnosticsAction + "]}"));
    EXPECT_EQ(query("SELECT COUNT(*) FROM quality_convergence_run"),
              (std::vector<std::string>{"0"}));
    EXPECT_EQ(tables_before, (std::vector<std::string>{"0"}));

    const auto first = tool({"quality-convergence", "--workspace-id", "ws1"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string first_id = runIdOf(first.out);
    // Expecting a single row also shows that the dry run stored nothing. The summary flattens the
    // layer counts and adds two availability flags that the printed report lacks.
    EXPECT_EQ(query("SELECT run_kind, canonical_layer, input_fingerprint, summary_json FROM "
                    "quality_convergence_run"),
              (std::vector<std::string>{
                  "'convergence'|'quellfin_runtime_registry'|"
                  "'4dcbfc0f2aa52e51ed4ca2cd4938e54dab7d2ba44dd55c09fa0124c6ff75b839'|"
                  R"('{"registry_schemas":0,"registry_graph_node_schemas":0,)"
                  R"("registry_graph_edge_schemas":0,"registry_facet_definitions":0,)"
                  R"("native_entity_types":2,"native_edge_types":1,"native_unique_edge_labels":1,)"
                  R"("graph_entities":3,"graph_relations":1,"coverage_gaps":0,)"
                  R"("coverage_available":true,"diagnostics_issues":7,)"
                  R"("diagnostics_available":true,"projection_results":0}')"}));
    // The stored report is the printed line without its newline; the outer single quotes come from
    // the way query() renders text.
    EXPECT_EQ(query("SELECT report_json FROM quality_convergence_run"),
              (std::vector<std::string>{"'" + first.out.substr(0, first.out.size() - 1) + "'"}));

    const auto listing = tool({"quality-remediation-list", "--run-id", first_id});
    ASSERT_EQ(listing.status, 0) << listing.err;
    EXPECT_EQ(listing.err, "");
    // Both actions are high, so the listing falls back to action_id order and 236a comes before
    // 939e, the reverse of the report.
    const std::size_t diag = listing.out.find("quality::ws1::236ae8fbc55f");
    const std::size_t registry = listing.out.find("quality::ws1::939ed840c1a4");
    // npos is the largest size_t, so diag < registry also fails when the diagnostics action is
    // missing; only registry needs its own check.
    EXPECT_TRUE(diag < registry && registry != std::string::npos) << listing.out;
    EXPECT_TRUE(listing.out.starts_with(R"({"kind":"quality_remediation_actions","run_id":")" +
                                        first_id + R"(","actions":[{"action_id":)"));
    for (const std::string_view part :
         {R"("mcp_tool":"quellfin_graph_diagnostics")",
          R"("mcp_tool":"quellfin_schema_sync_preview")",
          R"("status":"proposed","decision_actor":null,"decision_note":null,"result":{},)"}) {
        EXPECT_NE(listing.out.find(part), std::string::npos) << part;
    }

    // The second run may fall in the same millisecond; wait until its id must differ.
    std::string second_id;
    // A failed ASSERT returns from the test, so a tool that keeps failing cannot hold this loop
    // forever.
    do {
        const auto second = tool({"quality-convergence", "--workspace-id", "ws1"});
        ASSERT_EQ(second.status, 0) << second.err;
        second_id = runIdOf(second.out);
    } while (second_id == first_id);
    // Stays at 2 however often the loop ran, since a repeat within the same millisecond reuses the
    // first id and must not add a row.
    EXPECT_EQ(query("SELECT COUNT(*) FROM quality_convergence_run"),
              (std::vector<std::string>{"2"}));
    // GROUP BY gives one row per distinct run_id, so this shows that no action still belongs to
    // the first run. That run keeps its own row but lists no actions.
    EXPECT_EQ(query("SELECT run_id FROM quality_remediation_action GROUP BY run_id"),
              (std::vector<std::string>{"'" + second_id + "'"}));
    expectToolSuccess(tool({"quality-remediation-list", "--run-id", first_id}),
                      R"({"kind":"quality_remediation_actions","run_id":")" + first_id +
                          R"(","actions":[]})"
                          "\n");
}

TEST_F(ToolConvergenceCli, DecisionsAndStatusesOfOneAction) {
    ASSERT_EQ(tool({"quality-convergence", "--workspace-id", "ws1"}).status, 0);
    const std::string a = "quality::ws1::236ae8fbc55f";
    // The time of application varies, so only whether it is set is read, as 1 or 0.
    const auto state = [&] {
        return query("SELECT status, decision_actor, result_json, applied_at_unix IS NOT NULL "
                     "FROM quality_remediation_action WHERE action_id = '" +
                     a + "'");
    };
    expectToolSuccess(
        tool({"quality-remediation-decision", "--action-id", a, "--decision", "approved", "--actor",
              "alice"}),
        R"({"ok":true,"action_id":"quality::ws1::236ae8fbc55f","decision":"approved"})"
        "\n");
    // Decision words are case-sensitive.
    expectToolFailure(
        tool({"quality-remediation-decision", "--action-id", a, "--decision", "Approved"}),
        "InvalidArguments");
    expectToolSuccess(tool({"quality-remediation-status", "--action-id", a, "--status", "applied"}),
                      R"({"ok":true,"action_id":"quality::ws1::236ae8fbc55f","status":"applied"})"
                      "\n");
    // Marking the action applied sets the time, keeps the actor from the earlier decision and
    // leaves the result at {}.
    EXPECT_EQ(state(), (std::vector<std::string>{"'applied'|'alice'|'{}'|1"}));
    // An action that is already applied can no longer be decided, and is reported just like the
    // unknown id below.
    expectToolFailure(
        tool({"quality-remediation-decision", "--action-id", a, "--decision", "rejected"}),
        "NotFound");
    expectToolFailure(
        tool({"quality-remediation-decision", "--action-id", "nope", "--decision", "rejected"}),
        "NotFound");
    expectToolFailure(tool({"quality-remediation-status", "--action-id", a, "--status", "done"}),
                      "InvalidArguments");
    EXPECT_EQ(state(), (std::vector<std::string>{"'applied'|'alice'|'{}'|1"}));

    // A result that is not JSON is refused; one stored by an older program is listed as {}.
    expectToolFailure(tool({"quality-remediation-status", "--action-id", a, "--status", "failed",
                            "--result-json", "oops"}),
                      "SyntaxError");
    EXPECT_EQ(state(), (std::vector<std::string>{"'applied'|'alice'|'{}'|1"}));
    const Database db = Database::open(db_);
    // Written straight to the table because the command refuses such a value. The four letters of
    // oops are the "4 bytes" in the warning expected below.
    db.exec("UPDATE quality_remediation_action SET status = 'failed', result_json = 'oops' WHERE "
            "action_id = '" +
            a + "'");
    const std::string run_id = test_support::text(db, "SELECT run_id FROM quality_convergence_run");
    const auto listing =
        tool({"quality-remediation-list", "--run-id", run_id, "--status", "failed"});
    EXPECT_EQ(listing.status, 0);
    EXPECT_NE(
        listing.out.find(
            R"("status":"failed","decision_actor":"alice","decision_note":null,"result":{},)"),
        std::string::npos)
        << listing.out;
    // The registry action was never touched, so the status filter must leave it out.
    EXPECT_EQ(listing.out.find("939ed840c1a4"), std::string::npos);
    EXPECT_EQ(
        listing.err,
        "warning: quality_convergence: stored JSON column is invalid (4 bytes), emitting {}\n");
}

TEST_F(ToolConvergenceCli, AFailingDiagnosticsReportOnlyWarns) {
    // Bob's metadata repeats the member that r2 filters on, which the reader refuses.
    const std::string rules = dir_.file("r2.json");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool reads it. metadata_json is a JSON document inside a JSON string, hence
    // the escaped quotes.
    std::ofstream(rules)
        << R"({"ontology_id":"ws1::core","workspace_id":"ws1","validation_mode":"warn",)"
           R"("rules":[{"rule_id":"r2","entity_type":"Person","relation_type":"works_for",)"
           R"("label":"broken","metadata_json":)"
           R"("{\"entity_filter\":{\"metadata\":{\"k\":{\"eq\":\"x\"}}}}"}]})";
    ASSERT_EQ(tool({"graph-gap-rules-import", "--input", rules}).status, 0);
    Database::open(db_).exec(
        R"(UPDATE graph_entity SET metadata_json = '{"k":1,"k":2}' WHERE entity_id = 3)");

    const auto run = tool({"quality-convergence", "--workspace-id", "ws1"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.starts_with("warning: convergence diagnostics report unavailable: "))
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
    // An issue count of 0 here does not mean that diagnostics found nothing. The stored summary
    // tells the two apart through diagnostics_available, which json_extract returns as 0 for
    // false.
    EXPECT_NE(run.out.find(R"("graph_diagnostics":{"issues":0})"), std::string::npos);
    EXPECT_EQ(query("SELECT json_extract(summary_json, '$.diagnostics_available'), "
                    "json_extract(summary_json, '$.diagnostics_issues') FROM "
                    "quality_convergence_run"),
              (std::vector<std::string>{"0|0"}));
    // With no issue count to act on, the diagnostics action is absent while the registry action is
    // still proposed.
    EXPECT_EQ(query("SELECT issue_type FROM quality_remediation_action"),
              (std::vector<std::string>{"'native_entity_registry_mismatch'"}));
}

TEST_F(ToolConvergenceCli, SeverityOrderAndBadInvocations) {
    {
        const Database db = Database::open(db_);
        db.exec("INSERT INTO quality_convergence_run (run_id, workspace_id, input_fingerprint) "
                "VALUES ('r', 'ws1', 'f')");
        // The rows go in out of order, so insertion order cannot pass for sorting. Sorting by id
        // alone would put a0 first, and sorting severities alphabetically would put other before
        // warning. The two high rows test the tie, which action_id settles.
        for (const auto& [id, severity] :
             std::vector<std::pair<std::string, std::string>>{{"a5", "other"},
                                                              {"a4", "warning"},
                                                              {"a1", "high"},
                                                              {"a3", "medium"},
                                                              {"a2", "critical"},
                                                              {"a0", "high"}}) {
            db.exec("INSERT INTO quality_remediation_action (action_id, run_id, workspace_id, "
                    "issue_type, severity, reason, execution_mode, idempotency_key) VALUES ('" +
                    id + "', 'r', 'ws1', 'graph_diagnostics_issues', '" + severity +
                    "', 'x', 'manual', '" + id + "')");
        }
    }
    const auto listing = tool({"quality-remediation-list", "--run-id", "r"});
    ASSERT_EQ(listing.status, 0);
    std::string order;
    const std::vector<std::string> ids = stringMembers(listing.out, "action_id");
    const std::vector<std::string> severities = stringMembers(listing.out, "severity");
    // The loop below pairs the lists by position, so they must be equally long before it indexes
    // both.
    ASSERT_EQ(ids.size(), severities.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        order += ids[i] + ":" + severities[i] + " ";
    }
    EXPECT_EQ(order, "a2:critical a0:high a1:high a3:medium a4:warning a5:other ");

    const std::string missing = dir_.file("none.db");
    // Each case must be refused from its arguments alone: a missing required option, a limit that
    // is not a number, or a --note with no value after it.
    const std::pair<std::vector<std::string>, std::string_view> bad[] = {
        {{"quality-convergence"}, "InvalidArguments"},
        {{"quality-convergence", "--db", missing}, "InvalidArguments"},
        {{"quality-convergence", "--db", missing, "--workspace-id", "ws1", "--limit", "x"},
         "InvalidCharacter"},
        {{"quality-remediation-list"}, "InvalidArguments"},
        {{"quality-remediation-decision", "--db", missing, "--action-id", "a", "--decision",
          "approved", "--note"},
         "InvalidArguments"},
    };
    for (const auto& [args, name] : bad) {
        expectToolFailure(runDocumentTool(args), name);
        // The refusal must come before the database is opened, or the file could be created as a
        // side effect. The last argument identifies the failing case.
        EXPECT_FALSE(fs::exists(missing)) << args.back();
    }
}

} // namespace
} // namespace tool_convergence_cli_test
