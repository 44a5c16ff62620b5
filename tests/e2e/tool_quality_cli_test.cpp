// End-to-end tests of "graph-gap-rules-import", "graph-diagnostics" and the rule-evaluation
// commands: the real quellfin-document on temporary files, its output compared byte for byte.
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tool_quality_cli_test {
namespace {

namespace fs = std::filesystem;
using facet_sqlite::Database;
using test_support::expectToolFailure;
using test_support::expectToolSuccess;
using test_support::runDocumentTool;

// The trailing slash lets callers append a bare file name, as in kFixtures + "F1.sql".
const std::string kFixtures = std::string(QUELLFIN_FIXTURES_DIR) + "/quality/";

// The raw string pieces join into one line, and the last piece adds the newline that ends the
// output. issues_total is 1 while all seven category counters are 0, because a missing default
// ontology is reported as an issue but belongs to none of the counted categories.
constexpr std::string_view kMissingOntologyReport =
    R"({"kind":"graph_diagnostics_report","summary":{"workspace_id":"ws1",)"
    R"("ontology_id":"ws1::default","rules_evaluated":0,"issues_total":1,)"
    R"("missing_required_relations":0,"cardinality_violations":0,"isolated_entities":0,)"
    R"("small_components":0,"relation_type_mismatches":0,"evidence_gaps":0,)"
    R"("ontology_coverage_gaps":0},"issues":[{"kind":"workspace_default_ontology_missing",)"
    R"("severity":"error","label":"Workspace ws1 has no default ontology configured or imported )"
    R"(for ws1::default","suggested_action":"set_workspace_default_ontology_or_import_ontology",)"
    R"("entity_id":null,"relation_id":null,"rule_id":null,"observed_count":null,)"
    R"("expected_min":null,"expected_max":null}]})"
    "\n";

// Both option lists must give the same report, so a limit of 0 does not hide the missing-ontology
// issue. Each pass has its own TempDir, so the tool starts without a database both times.
TEST(ToolQualityCli, DiagnosticsOfANewFile) {
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--limit", "0"}}) {
        test_support::TempDir dir;
        // The id goes in as "WS1" and the expected report says "ws1", which also pins that the
        // tool lower-cases workspace ids.
        std::vector<std::string> args = {
            "graph-diagnostics", "--db", dir.file("t.db"), "--workspace-id", "WS1",
            "--format",          "json"};
        args.insert(args.end(), extra.begin(), extra.end());
        expectToolSuccess(runDocumentTool(args), kMissingOntologyReport);
    }
}

// The absent database shows that the options are checked before anything is opened. "1x" fails as
// a number, "JSON" shows that format names are case-sensitive, and "--colour" is an unknown
// option.
TEST(ToolQualityCli, OptionErrorsCreateNoFile) {
    test_support::TempDir dir;
    const std::string db = dir.file("t.db");
    const std::pair<std::vector<std::string>, std::string_view> cases[] = {
        {{"--limit", "1x"}, "InvalidCharacter"},
        {{"--format", "JSON"}, "InvalidArguments"},
        {{"--colour", "red"}, "InvalidArguments"},
    };
    for (const auto& [extra, name] : cases) {
        std::vector<std::string> args = {"graph-diagnostics", "--db", db, "--workspace-id", "ws1"};
        // The wrong option is added to an otherwise complete command line, so that it alone can
        // cause the failure.
        args.insert(args.end(), extra.begin(), extra.end());
        expectToolFailure(runDocumentTool(args), name);
        EXPECT_FALSE(fs::exists(db)) << name;
    }
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// directory and a database filled from the schema and F1.sql. Tests that need the rule R1 import
// it themselves.
class ToolQualityF1 : public ::testing::Test {
  protected:
    void SetUp() override {
        // The handle is local and ends with SetUp, before a test starts the tool as a separate
        // process on the same file.
        const Database db = Database::open(db_);
        db.applyStandaloneSchema();
        db.exec(test_support::readFile(kFixtures + "F1.sql"));
    }
    // Every stored rule with its timestamps, so that a failed import visibly changed nothing.
    std::vector<std::string> rules() const {
        const Database db = Database::open(db_);
        return test_support::lines(db, "SELECT * FROM graph_gap_rules ORDER BY rule_id");
    }
    // Returns the outcome unchecked, so one helper serves both the imports that must succeed and
    // those that must be refused.
    test_support::Outcome import(const std::string& path) const {
        return runDocumentTool({"graph-gap-rules-import", "--db", db_, "--input", path});
    }
    // Has to stay above db_: members are initialised in declaration order, and the initialiser of
    // db_ calls dir_.file().
    test_support::TempDir dir_;
    std::string db_ = dir_.file("f1.db");
};

// The steps build on each other: a first import, a second one over an aged row, an empty one, then
// the refusals, which are all compared with the rows kept in `stored`.
TEST_F(ToolQualityF1, ImportR1AndItsRefusals) {
    expectToolSuccess(import(kFixtures + "R1.json"), "{\"ok\":true,\"imported\":1}\n");
    {
        const Database db = Database::open(db_);
        // The helper renders a row as SQL literals joined by "|": text in single quotes, numbers
        // and NULL bare.
        EXPECT_EQ(test_support::lines(db,
                                      "SELECT direction, min_count, max_count, severity, enabled, "
                                      "metadata_json FROM graph_gap_rules"),
                  (std::vector<std::string>{
                      "'out'|1|NULL|'warning'|1|"
                      "'{\"remediation_action\":{\"mcp_tool\":\"link_employer\"}}'"}));
        // The creation time is set to a date that a new import would not write, so the next import
        // of the same rule shows whether it keeps the value or stamps a new one.
        db.exec("UPDATE graph_gap_rules SET created_at = '2001-01-01 00:00:00';"
                "INSERT INTO workspaces (id, workspace_id) VALUES ('ws2', 'ws2');"
                "INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES "
                "('ws2::core', 'ws2', 'core');"
                // The same types as ws1's, so that a strict import aimed at ws2 passes its
                // type tests and meets the rule of another workspace.
                "INSERT INTO ontology_entity_types (ontology_id, entity_type) SELECT 'ws2::core', "
                "entity_type FROM ontology_entity_types WHERE ontology_id = 'ws1::core';"
                "INSERT INTO ontology_edge_types (ontology_id, edge_type) VALUES "
                "('ws2::core', 'works_for')");
    }
    // The count is of rules in the input, not of new rows: it is 1 again although the rule already
    // exists.
    expectToolSuccess(import(kFixtures + "R1.json"), "{\"ok\":true,\"imported\":1}\n");
    const std::vector<std::string> stored = rules();
    ASSERT_EQ(stored.size(), 1U);
    // The old date is still in the row, so the existing rule was updated with its creation time
    // kept.
    EXPECT_NE(stored[0].find("'2001-01-01 00:00:00'"), std::string::npos);

    const std::string file = dir_.file("rules.json");
    // An empty list with "replace" could be taken as a request to delete every rule; the
    // comparison below pins that the stored rule stays.
    test_support::writeFile(file, R"({"rules":[],"replace":true})");
    expectToolSuccess(import(file), "{\"ok\":true,\"imported\":0}\n");
    EXPECT_EQ(rules(), stored);

    const std::string r1 = test_support::readFile(kFixtures + "R1.json");
    // Works on a copy and replaces the first occurrence only. If `from` is absent, find returns
    // npos and replace throws std::out_of_range, so a changed fixture stops the test instead of
    // quietly importing the unedited text.
    const auto edited = [&r1](std::string_view from, std::string_view to) {
        std::string text = r1;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // All but the last are R1.json with one edit. The last is 16 * 1024 * 1024 + 1 = 16777217
    // blanks, one byte over 16 MiB, and its error name shows that the length is judged before the
    // content.
    const std::pair<std::string, std::string_view> refusals[] = {
        {edited(R"("strict")", R"("Strict")"), "InvalidArguments"},
        {edited(R"("label")", R"("direction":"both","label")"), "InvalidArguments"},
        {edited(R"("Person needs employer")", R"("")"), "InvalidArguments"},
        {edited(R"("entity_type":"Person")", R"("entity_type":"Robot")"), "InvalidArguments"},
        {edited(R"("label")", R"("colour":"red","label")"), "UnknownField"},
        {edited(R"("workspace_id":"ws1",)", R"("replace":true,)"), "MissingWorkspace"},
        {edited(R"("ontology_id":"ws1::core","workspace_id":"ws1")",
                R"("ontology_id":"ws2::core","workspace_id":"ws2")"),
         "WorkspaceMismatch"},
        {std::string(16777217, ' '), "StreamTooLong"},
    };
    for (const auto& [text, name] : refusals) {
        test_support::writeFile(file, text);
        expectToolFailure(import(file), name);
        EXPECT_EQ(rules(), stored) << name;
    }
}

TEST_F(ToolQualityF1, DiagnosticsOfF1WithR1) {
    expectToolSuccess(import(kFixtures + "R1.json"), "{\"ok\":true,\"imported\":1}\n");
    const test_support::Outcome json = runDocumentTool(
        {"graph-diagnostics", "--db", db_, "--workspace-id", "ws1", "--format", "json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const json_reader::Value doc = json_reader::parse(json.out);
    std::string summary;
    // Writing the summary back out as text compares its members, their order and their values in
    // one step.
    json_writer::Writer writer(summary);
    json_reader::write(writer, *doc.find("summary"));
    // The counters add up to the total: 1 + 0 + 1 + 1 + 0 + 4 + 0 = 7. The four evidence gaps are
    // entities 1, 2 and 3 and relation 10 in the list further down.
    EXPECT_EQ(summary,
              R"({"workspace_id":"ws1","ontology_id":"ws1::core","rules_evaluated":1,)"
              R"("issues_total":7,"missing_required_relations":1,"cardinality_violations":0,)"
              R"("isolated_entities":1,"small_components":1,"relation_type_mismatches":0,)"
              R"("evidence_gaps":4,"ontology_coverage_gaps":0})");
    std::vector<std::string> issues;
    // Each issue becomes "kind entity relation observed", with "-" for null: "small_component 1 -
    // 2" is an issue on entity 1, without a relation, with an observed count of 2. The three
    // members must be present in every issue, if only as null, because the lookup result is
    // dereferenced.
    for (const json_reader::Value& issue : doc.find("issues")->items) {
        std::string line = issue.find("kind")->text;
        for (const std::string_view key : {"entity_id", "relation_id", "observed_count"}) {
            const json_reader::Value* v = issue.find(key);
            line += " " + (v->isNull() ? std::string("-") : v->text);
        }
        issues.push_back(line);
    }
    // The list is compared unsorted, so the order of the issues is pinned too; the capped runs
    // below depend on it.
    EXPECT_EQ(issues, (std::vector<std::string>{
                          "missing_required_relation 3 - 0", "isolated_entity 3 - -",
                          "small_component 1 - 2", "entity_without_evidence 1 - -",
                          "entity_without_evidence 2 - -", "entity_without_evidence 3 - -",
                          "relation_without_evidence - 10 -"}));
    EXPECT_EQ(doc.find("issues")->items[2].find("label")->text,
              "Small disconnected component of 2 entities around Ada");

    // With a limit of 2 the first two issues of the list above remain, and the counters describe
    // only those: issues_total falls from 7 to 2, and small_components and evidence_gaps drop to 0
    // although the graph is the same.
    const test_support::Outcome capped =
        runDocumentTool({"graph-diagnostics", "--db", db_, "--workspace-id", "ws1", "--format",
                         "json", "--limit", "2"});
    ASSERT_EQ(capped.status, 0) << capped.err;
    EXPECT_NE(capped.out.find(R"("issues_total":2,"missing_required_relations":1,)"
                              R"("cardinality_violations":0,"isolated_entities":1,)"
                              R"("small_components":0,"relation_type_mismatches":0,)"
                              R"("evidence_gaps":0,"ontology_coverage_gaps":0})"),
              std::string::npos);

    // Without --format the tool prints indented text. It says less than the JSON: the category
    // counters are left out, and so is the observed count of 0 that the JSON gave for this same
    // issue. A blank line ends the output.
    expectToolSuccess(runDocumentTool({"graph-diagnostics", "--db", db_, "--workspace-id", "ws1",
                                       "--limit", "1"}),
                      "kind: graph_diagnostics_report\n"
                      "summary:\n"
                      "  workspace_id: ws1\n"
                      "  ontology_id: ws1::core\n"
                      "  rules_evaluated: 1\n"
                      "  issues_total: 1\n"
                      "issues:\n"
                      "  - kind: missing_required_relation\n"
                      "    severity: warning\n"
                      "    label: Person needs employer\n"
                      "    entity_id: 3\n"
                      "    rule_id: r1\n"
                      "    suggested_action: add_or_confirm_required_relation\n"
                      "\n");
}

TEST_F(ToolQualityF1, ALineBreakInANameStaysInsideOneIssue) {
    {
        const Database db = Database::open(db_);
        // C++ turns \n into a real line break before SQLite sees the statement, so the stored name
        // spans two lines. Printed raw, the second would look like another item of the issue list.
        db.exec("UPDATE graph_entity SET name = 'Bob\n  - kind: forged' WHERE entity_id = 3");
    }
    const test_support::Outcome o =
        runDocumentTool({"graph-diagnostics", "--db", db_, "--workspace-id", "ws1", "--limit", "1",
                         "--ontology-id", "ws1::core"});
    ASSERT_EQ(o.status, 0) << o.err;
    // Without rules the first issue is Bob's isolation.
    EXPECT_NE(o.out.find("    label: \"Entity Bob\\n  - kind: forged has no graph relations\"\n"),
              std::string::npos)
        << o.out;
    // The label expected above holds a backslash and an n as two characters inside double quotes;
    // here no output line may begin with the text taken from the name.
    EXPECT_EQ(o.out.find("\n  - kind: forged"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Rule evaluations

// Runs that must not share a run id (it carries the second) are started in different seconds.
void waitForNextSecond() {
    // Polling every 20 ms returns soon after the clock's second changes, so a call normally costs
    // about a second at most.
    const std::time_t start = std::time(nullptr);
    while (std::time(nullptr) == start) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// evaluated changed events_created invalid_count remediation_actions_created
std::string runCounters(const json_reader::Value& doc) {
    std::string out;
    // The fixed key order gives the string its meaning: "2 2 2 1 0" is 2 evaluated, 2 changed, 2
    // events created, 1 invalid and 0 remediation actions.
    for (const char* key : {"evaluated", "changed", "events_created", "invalid_count",
                            "remediation_actions_created"}) {
        out += (out.empty() ? "" : " ") + doc.find(key)->text;
    }
    return out;
}

// entity from to observed min max
std::vector<std::string> runEvents(const json_reader::Value& doc) {
    std::vector<std::string> out;
    for (const json_reader::Value& e : doc.find("events")->items) {
        // The maximum may be null, for a rule without an upper bound. "3 unknown invalid 0 1 null"
        // is entity 3 going from unknown to invalid with 0 observed, at least 1 expected and no
        // maximum.
        const json_reader::Value* max = e.find("expected_max");
        out.push_back(e.find("subject_entity_id")->text + " " + e.find("from_state")->text + " " +
                      e.find("to_state")->text + " " + e.find("observed_count")->text + " " +
                      e.find("expected_min")->text + " " +
                      (max->isNull() ? std::string("null") : max->text));
    }
    return out;
}

class ToolRuleEvaluationsF1 : public ToolQualityF1 {
  protected:
    // No ontology is passed by default, so the tool has to find the one of the workspace,
    // ws1::core; tests add further options through `extra`.
    test_support::Outcome evaluate(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"graph-rule-evaluations-run", "--db", db_,
                                         "--workspace-id", "ws1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return runDocumentTool(args);
    }
    // Uses EXPECT because the ASSERT macros work only in functions that return void, so a failed
    // run still reaches the parser. The newline count of 1 pins that the whole document is on a
    // single line.
    json_reader::Value evaluateOk(std::vector<std::string> extra = {}) const {
        const test_support::Outcome o = evaluate(std::move(extra));
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1);
        return json_reader::parse(o.out);
    }
    std::vector<std::string> query(std::string_view sql) const {
        const Database db = Database::open(db_);
        return test_support::lines(db, sql);
    }
    // Gives one row in the order evaluations, events, runs, actions, such as "2|2|1|0". Comparing
    // it before and after a call shows a changed number of rows, not changed values.
    std::vector<std::string> rowCounts() const {
        return query("SELECT (SELECT count(*) FROM graph_rule_evaluations), (SELECT count(*) FROM "
                     "graph_rule_events), (SELECT count(*) FROM quality_convergence_run), "
                     "(SELECT count(*) FROM quality_remediation_action)");
    }
};

// Three runs follow one rule: both subjects leave "unknown", then nothing changes, then entity 3
// gains a relation and goes from invalid to valid. Only the third run proposes an action.
TEST_F(ToolRuleEvaluationsF1, RunsTransitionsAndProposals) {
    expectToolSuccess(
        runDocumentTool({"graph-rule-evaluations", "--db", db_, "--workspace-id", "ws1"}),
        R"({"kind":"graph_rule_evaluations","workspace_id":"ws1","ontology_id":"ws1::core",)"
        R"("evaluations":[]})"
        "\n");
    expectToolSuccess(import(kFixtures + "R1.json"), "{\"ok\":true,\"imported\":1}\n");

    const json_reader::Value first = evaluateOk();
    EXPECT_EQ(first.find("kind")->text, "graph_rule_evaluation_run");
    EXPECT_EQ(first.find("ontology_id")->text, "ws1::core");
    // Entity 1 has the one relation the rule asks for and entity 3 has none. Neither had a stored
    // state, so both count as changes from "unknown". Entity 1 becoming valid that way proposes no
    // action.
    EXPECT_EQ(runCounters(first), "2 2 2 1 0");
    EXPECT_EQ(runEvents(first),
              (std::vector<std::string>{"1 unknown valid 1 1 null", "3 unknown invalid 0 1 null"}));
    for (const json_reader::Value& e : first.find("events")->items) {
        EXPECT_TRUE(std::regex_match(e.find("event_id")->text,
                                     std::regex("graph_rule_event__ws1__r1__[13]__[0-9a-f]{16}")))
            << e.find("event_id")->text;
        // The key is built from the run id, the workspace, the rule, the subject and both states.
        // regex_match has to cover the whole string, so extra text at either end fails.
        EXPECT_TRUE(std::regex_match(
            e.find("idempotency_key")->text,
            std::regex("graph_rule_transition__graph_rule_eval__ws1__[0-9]+__ws1__r1__[13]__"
                       "unknown__(in)?valid")))
            << e.find("idempotency_key")->text;
    }

    waitForNextSecond();
    const json_reader::Value second = evaluateOk();
    // invalid_count stays 1 because it counts current states, whereas changed and events_created
    // count transitions.
    EXPECT_EQ(runCounters(second), "2 0 0 1 0");
    EXPECT_TRUE(second.find("events")->items.empty());
    // A run without changes leaves a record too, hence two equal rows. In SQLite the comparison
    // input_fingerprint = run_id yields 1 when both are equal.
    EXPECT_EQ(
        query("SELECT run_kind || '|' || status || '|' || canonical_layer || '|' || "
              "summary_json || '|' || report_json, input_fingerprint = run_id FROM "
              "quality_convergence_run"),
        (std::vector<std::string>(2, "'graph_rule_evaluation|completed|runtime_graph|{}|{}'|1")));

    {
        const Database db = Database::open(db_);
        db.exec("INSERT INTO graph_relation (relation_id, workspace_id, relation_type, source_id, "
                "target_id) VALUES (11, 'ws1', 'works_for', 3, 2)");
    }
    waitForNextSecond();
    // Calls evaluate rather than evaluateOk because the raw output is needed below for the byte
    // comparison with the events listing.
    const test_support::Outcome third_out = evaluate();
    ASSERT_EQ(third_out.status, 0) << third_out.err;
    const json_reader::Value third = json_reader::parse(third_out.out);
    EXPECT_EQ(runCounters(third), "2 1 1 0 1");
    EXPECT_EQ(runEvents(third), (std::vector<std::string>{"3 invalid valid 1 1 null"}));
    const std::string key = third.find("events")->items.at(0).find("idempotency_key")->text;
    // Eleven columns are joined into one SQL text. A NULL among them would make the whole text
    // NULL, so the comparison also shows that each is set. The evidence points to the event
    // through the key read from the third run.
    EXPECT_EQ(query("SELECT action_id || '|' || issue_type || '|' || severity || '|' || "
                    "confidence || '|' || reason || '|' || entity_type || '|' || mcp_tool || '|' "
                    "|| tool_args_json || '|' || execution_mode || '|' || idempotency_key || '|' "
                    "|| status, evidence_json FROM quality_remediation_action"),
              (std::vector<std::string>{
                  "'graph_rule_action__r1__3|graph_rule_valid_transition|warning|0.75|Person "
                  "needs employer|Person|link_employer|{}|manual|"
                  "graph_rule_action__ws1__ws1::core__r1__3|proposed'|"
                  "'{\"rule_id\":\"r1\",\"subject_entity_id\":3,\"event_idempotency_key\":\"" +
                  key + "\"}'"}));

    // The newest event alone, written as the run wrote it.
    const std::string third_events = third_out.out.substr(third_out.out.find("\"events\":") + 9);
    // third_events starts 9 characters after the position of "events": in the output, the length
    // of that text with its quotes and colon, and runs to the end. It brings the closing brace and
    // newline along, which works because events is the run document's last member.
    expectToolSuccess(runDocumentTool({"graph-rule-events", "--db", db_, "--workspace-id", "ws1",
                                       "--limit", "1"}),
                      R"({"kind":"graph_rule_events","workspace_id":"ws1",)"
                      R"("ontology_id":"ws1::core","events":)" +
                          third_events);
    const test_support::Outcome listing =
        runDocumentTool({"graph-rule-evaluations", "--db", db_, "--workspace-id", "ws1"});
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::vector<std::string> pairs;
    const json_reader::Value listed = json_reader::parse(listing.out);
    for (const json_reader::Value& e : listed.find("evaluations")->items) {
        pairs.push_back(e.find("rule_id")->text + " " + e.find("subject_entity_id")->text + " " +
                        e.find("state")->text);
    }
    // Sorting keeps the test independent of the order in which the listing returns its rows.
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(pairs, (std::vector<std::string>{"r1 1 valid", "r1 3 valid"}));

    // A requested ontology without a row: the empty run, and nothing written.
    const std::vector<std::string> counts = rowCounts();
    expectToolSuccess(
        evaluate({"--ontology-id", "nope"}),
        R"({"kind":"graph_rule_evaluation_run","workspace_id":"ws1","ontology_id":"nope",)"
        R"("evaluated":0,"changed":0,"events_created":0,"invalid_count":0,)"
        R"("remediation_actions_created":0,"events":[]})"
        "\n");
    // The counts include quality_convergence_run, so not even a record of the empty run is stored.
    EXPECT_EQ(rowCounts(), counts);
}

TEST_F(ToolRuleEvaluationsF1, LimitAndSwitch) {
    expectToolSuccess(import(kFixtures + "R1.json"), "{\"ok\":true,\"imported\":1}\n");
    {
        const Database db = Database::open(db_);
        // Entity 1 is stored as invalid beforehand, so the run moves it from invalid to valid, the
        // transition that proposes an action in the test above. Without this row the switch would
        // have nothing to suppress.
        db.exec("INSERT INTO graph_rule_evaluations (workspace_id, ontology_id, rule_id, "
                "subject_entity_id, state, observed_count, expected_min) VALUES "
                "('ws1', 'ws1::core', 'r1', 1, 'invalid', 0, 1)");
    }
    // The limit of 0 empties only the printed list: two events are still created, one for entity 1
    // and one for entity 3 going from unknown to invalid.
    const json_reader::Value doc = evaluateOk({"--limit", "0", "--no-remediation-actions"});
    EXPECT_EQ(runCounters(doc), "2 2 2 1 0");
    EXPECT_TRUE(doc.find("events")->items.empty());
    // Two evaluations, since the seeded row was updated and entity 3 got a new one, then two
    // events, one run and no action.
    EXPECT_EQ(rowCounts(), (std::vector<std::string>{"2|2|1|0"}));
    // The events listing with limit 1 shows one of the two, and both are stored.
    const test_support::Outcome one = runDocumentTool(
        {"graph-rule-events", "--db", db_, "--workspace-id", "ws1", "--limit", "1"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(json_reader::parse(one.out).find("events")->items.size(), 1U);
}

TEST_F(ToolRuleEvaluationsF1, ErrorsCreateNoFileAndLeaveNoRows) {
    const std::string fresh = dir_.file("fresh.db");
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold, and its
    // error differs from that of text that is no number. The third case lacks the value of its
    // option, and the fourth gives the events listing a switch that the run command accepts.
    const std::pair<std::vector<std::string>, std::string_view> cases[] = {
        {{"graph-rule-evaluations-run", "--db", fresh, "--workspace-id", "ws1", "--limit", "abc"},
         "InvalidCharacter"},
        {{"graph-rule-evaluations-run", "--db", fresh, "--workspace-id", "ws1", "--limit",
          "18446744073709551616"},
         "Overflow"},
        {{"graph-rule-evaluations", "--db", fresh, "--workspace-id", "ws1", "--limit"},
         "InvalidArguments"},
        {{"graph-rule-events", "--db", fresh, "--workspace-id", "ws1", "--no-remediation-actions"},
         "InvalidArguments"},
    };
    for (const auto& [args, name] : cases) {
        expectToolFailure(runDocumentTool(args), name);
        EXPECT_FALSE(fs::exists(fresh)) << name;
    }

    expectToolSuccess(import(kFixtures + "R1.json"), "{\"ok\":true,\"imported\":1}\n");
    // A good run first fills the tables, so the later failure is measured against existing rows.
    evaluateOk();
    std::string r1 = test_support::readFile(kFixtures + "R1.json");
    // The metadata is JSON text inside a JSON string, hence the backslashes before the inner
    // quotes; the raw literal matches them as they stand in R1.json.
    const std::string from = R"({\"remediation_action\":{\"mcp_tool\":\"link_employer\"}})";
    // The new rule metadata filters subjects by a member of their own metadata, so a run has to
    // parse what is stored for entity 3.
    r1.replace(r1.find(from), from.size(),
               R"({\"entity_filter\":{\"metadata\":{\"k\":{\"eq\":\"v\"}}}})");
    const std::string file = dir_.file("r1-filter.json");
    test_support::writeFile(file, r1);
    expectToolSuccess(import(file), "{\"ok\":true,\"imported\":1}\n");
    // Text that is not JSON at all cannot be stored in graph_entity (its json_extract indexes
    // refuse it); a repeated member passes SQLite and is refused by the reader.
    {
        const Database db = Database::open(db_);
        db.exec(
            R"(UPDATE graph_entity SET metadata_json = '{"k":"v","k":"w"}' WHERE entity_id = 3)");
    }
    const std::vector<std::string> counts = rowCounts();
    // A new second gives this run its own id, so a clash with the first run cannot be what makes
    // it fail.
    waitForNextSecond();
    expectToolFailure(evaluate(), "DuplicateField");
    EXPECT_EQ(rowCounts(), counts);
}

} // namespace
} // namespace tool_quality_cli_test
