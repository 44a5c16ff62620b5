// End-to-end tests of "graph-gap-rules-import" and "graph-diagnostics": the real
// quellfin-document on temporary files, its output compared byte for byte.
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using facet_sqlite::Database;
using test_support::expectToolFailure;
using test_support::expectToolSuccess;
using test_support::runDocumentTool;

const std::string kFixtures = std::string(QUELLFIN_FIXTURES_DIR) + "/quality/";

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

TEST(ToolQualityCli, DiagnosticsOfANewFile) {
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--limit", "0"}}) {
        test_support::TempDir dir;
        std::vector<std::string> args = {
            "graph-diagnostics", "--db", dir.file("t.db"), "--workspace-id", "WS1",
            "--format",          "json"};
        args.insert(args.end(), extra.begin(), extra.end());
        expectToolSuccess(runDocumentTool(args), kMissingOntologyReport);
    }
}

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
        args.insert(args.end(), extra.begin(), extra.end());
        expectToolFailure(runDocumentTool(args), name);
        EXPECT_FALSE(fs::exists(db)) << name;
    }
}

class ToolQualityF1 : public ::testing::Test {
  protected:
    void SetUp() override {
        const Database db = Database::open(db_);
        db.applyStandaloneSchema();
        db.exec(test_support::readFile(kFixtures + "F1.sql"));
    }
    // Every stored rule with its timestamps, so that a failed import visibly changed nothing.
    std::vector<std::string> rules() const {
        const Database db = Database::open(db_);
        return test_support::lines(db, "SELECT * FROM graph_gap_rules ORDER BY rule_id");
    }
    test_support::Outcome import(const std::string& path) const {
        return runDocumentTool({"graph-gap-rules-import", "--db", db_, "--input", path});
    }
    test_support::TempDir dir_;
    std::string db_ = dir_.file("f1.db");
};

TEST_F(ToolQualityF1, ImportR1AndItsRefusals) {
    expectToolSuccess(import(kFixtures + "R1.json"), "{\"ok\":true,\"imported\":1}\n");
    {
        const Database db = Database::open(db_);
        EXPECT_EQ(test_support::lines(db,
                                      "SELECT direction, min_count, max_count, severity, enabled, "
                                      "metadata_json FROM graph_gap_rules"),
                  (std::vector<std::string>{
                      "'out'|1|NULL|'warning'|1|"
                      "'{\"remediation_action\":{\"mcp_tool\":\"link_employer\"}}'"}));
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
    expectToolSuccess(import(kFixtures + "R1.json"), "{\"ok\":true,\"imported\":1}\n");
    const std::vector<std::string> stored = rules();
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_NE(stored[0].find("'2001-01-01 00:00:00'"), std::string::npos);

    const std::string file = dir_.file("rules.json");
    test_support::writeFile(file, R"({"rules":[],"replace":true})");
    expectToolSuccess(import(file), "{\"ok\":true,\"imported\":0}\n");
    EXPECT_EQ(rules(), stored);

    const std::string r1 = test_support::readFile(kFixtures + "R1.json");
    const auto edited = [&r1](std::string_view from, std::string_view to) {
        std::string text = r1;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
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
    json_writer::Writer writer(summary);
    json_reader::write(writer, *doc.find("summary"));
    EXPECT_EQ(summary,
              R"({"workspace_id":"ws1","ontology_id":"ws1::core","rules_evaluated":1,)"
              R"("issues_total":7,"missing_required_relations":1,"cardinality_violations":0,)"
              R"("isolated_entities":1,"small_components":1,"relation_type_mismatches":0,)"
              R"("evidence_gaps":4,"ontology_coverage_gaps":0})");
    std::vector<std::string> issues;
    for (const json_reader::Value& issue : doc.find("issues")->items) {
        std::string line = issue.find("kind")->text;
        for (const std::string_view key : {"entity_id", "relation_id", "observed_count"}) {
            const json_reader::Value* v = issue.find(key);
            line += " " + (v->isNull() ? std::string("-") : v->text);
        }
        issues.push_back(line);
    }
    EXPECT_EQ(issues, (std::vector<std::string>{
                          "missing_required_relation 3 - 0", "isolated_entity 3 - -",
                          "small_component 1 - 2", "entity_without_evidence 1 - -",
                          "entity_without_evidence 2 - -", "entity_without_evidence 3 - -",
                          "relation_without_evidence - 10 -"}));
    EXPECT_EQ(doc.find("issues")->items[2].find("label")->text,
              "Small disconnected component of 2 entities around Ada");

    const test_support::Outcome capped =
        runDocumentTool({"graph-diagnostics", "--db", db_, "--workspace-id", "ws1", "--format",
                         "json", "--limit", "2"});
    ASSERT_EQ(capped.status, 0) << capped.err;
    EXPECT_NE(capped.out.find(R"("issues_total":2,"missing_required_relations":1,)"
                              R"("cardinality_violations":0,"isolated_entities":1,)"
                              R"("small_components":0,"relation_type_mismatches":0,)"
                              R"("evidence_gaps":0,"ontology_coverage_gaps":0})"),
              std::string::npos);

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
    EXPECT_EQ(o.out.find("\n  - kind: forged"), std::string::npos);
}

} // namespace
