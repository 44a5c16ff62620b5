// The graph quality commands in-process: option reading and its order against the database
// open, the documents printed, and the rules file's size limit. The real binary runs in
// tests/e2e/tool_quality_cli_test.cpp.
#include "base/errors.hpp"
#include "quality/graph_diagnostics.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"
#include "tool/tool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tool_cmd_quality_test {
namespace {

namespace fs = std::filesystem;
using facet_sqlite::Database;
using test_support::errorOf;

// The error is empty when the command returned normally. The output is kept in both cases, so a
// test can also check that a refused command printed nothing.
struct ToolRun {
    std::optional<Error> error;
    std::string out;
};

// Goes through tool::main, so the choice of the command by its first word is tested along with its
// options. The views in argv borrow from the caller's strings, which outlive the call.
ToolRun runTool(const std::vector<std::string>& words) {
    std::vector<std::string_view> argv{"quellfin-document"};
    for (const std::string& w : words) {
        argv.emplace_back(w);
    }
    // The capture takes a descriptor number: 1 is standard output, in spite of the class name, and
    // 2 is standard error. Both must be in place before the command runs.
    test_support::StderrCapture out(1);
    test_support::StderrCapture err(2);
    ToolRun run;
    run.error = errorOf([&] { tool::main(argv); });
    run.out = out.take();
    // Error text is taken and dropped; the tests judge the error code and the standard output.
    err.take();
    return run;
}

// Each test gets its own directory, database and rules files, so an import or a changed row in one
// test can't reach another.
class ToolQuality : public ::testing::Test {
  protected:
    // The schema goes in before the fixture rows, which need its tables. The handle is local and
    // gone when the test body starts, so the commands open the file by its path on their own.
    void SetUp() override {
        const Database db = Database::open(db_);
        db.applyStandaloneSchema();
        db.exec(test_support::readFile(std::string(QUELLFIN_FIXTURES_DIR) + "/quality/F1.sql"));
    }
    // Must stay the first member: the initialisers below run in order of declaration, and they
    // call file() on it directly or through written().
    test_support::TempDir dir_;
    std::string db_ = dir_.file("t.db");
    std::string r1_ = std::string(QUELLFIN_FIXTURES_DIR) + "/quality/R1.json";
    // The array and the object are left open, so the parser runs out of text. That is reported as
    // UnexpectedEndOfInput, not as a bad argument.
    std::string bad_syntax_ = written("syntax.json", R"({"rules":[)");
    // Complete JSON with all the names in place; the direction "OUT" is what gets it refused, as
    // InvalidArguments.
    std::string bad_direction_ = written(
        "direction.json",
        R"({"ontology_id":"o","workspace_id":"w","rules":[{"rule_id":"a","entity_type":"P",)"
        R"("relation_type":"k","label":"x","direction":"OUT"}]})");
    // Names an ontology but no workspace. The case that uses it gives no workspace option either,
    // so there is nothing to fall back on and MissingWorkspace results.
    std::string no_workspace_ =
        written("workspace.json", R"({"ontology_id":"o","rules":[{"rule_id":"a","entity_type":"P",)"
                                  R"("relation_type":"k","label":"x"}]})");

  private:
    // Runs while the members are still being initialised, so it may use dir_ but no member
    // declared after the one it is filling.
    std::string written(const std::string& name, const std::string& text) {
        const std::string path = dir_.file(name);
        test_support::writeFile(path, text);
        return path;
    }
};

TEST_F(ToolQuality, DiagnosticsOptionErrorsComeBeforeTheOpen) {
    // Only a path is formed here. If a command opened the database before it had checked its
    // options, the file could appear, and the existence check below would show it.
    const std::string missing = dir_.file("never.db");
    // The error tells how far the reading got. "1x" and "-1" hold a character no unsigned number
    // may have, while 18446744073709551616 is well formed but one more than 64 bits can hold,
    // hence Overflow. Unknown options, unknown formats and options without a value are
    // InvalidArguments. The word "--" after "--workspace-id" is taken as its value and then fails
    // as an id.
    const std::pair<std::vector<std::string>, Error> cases[] = {
        {{"graph-diagnostics"}, Error::InvalidArguments},
        {{"graph-diagnostics", "--db", missing, "--workspace-id", "w", "--limit", "1x"},
         Error::InvalidCharacter},
        {{"graph-diagnostics", "--db", missing, "--workspace-id", "w", "--limit",
          "18446744073709551616"},
         Error::Overflow},
        {{"graph-diagnostics", "--db", missing, "--workspace-id", "w", "--component-small-max",
          "-1"},
         Error::InvalidCharacter},
        {{"graph-diagnostics", "--db", missing, "--workspace-id", "w", "--format", "JSON"},
         Error::InvalidArguments},
        {{"graph-diagnostics", "--db", missing, "--workspace-id", "w", "--verbose", "1"},
         Error::InvalidArguments},
        {{"graph-diagnostics", "--db", missing, "--workspace-id", "w", "--limit"},
         Error::InvalidArguments},
        {{"graph-diagnostics", "--db", missing}, Error::InvalidArguments},
        {{"graph-diagnostics", "--workspace-id", "w"}, Error::InvalidArguments},
        {{"graph-diagnostics", "--db", missing, "--workspace-id", "--"}, Error::InvalidWorkspaceId},
        {{"graph-gap-rules-import"}, Error::InvalidArguments},
        {{"graph-gap-rules-import", "--db", missing}, Error::InvalidArguments},
        {{"graph-gap-rules-import", "--input", r1_, "--db", missing, "--force", "1"},
         Error::InvalidArguments},
        // Rules files refused for what they hold: a mistyped path must not become a file.
        {{"graph-gap-rules-import", "--db", missing, "--input", dir_.file("nope.json")},
         Error::FileNotFound},
        {{"graph-gap-rules-import", "--db", missing, "--input", bad_syntax_},
         Error::UnexpectedEndOfInput},
        {{"graph-gap-rules-import", "--db", missing, "--input", bad_direction_},
         Error::InvalidArguments},
        {{"graph-gap-rules-import", "--db", missing, "--input", no_workspace_},
         Error::MissingWorkspace},
    };
    // The rows share one missing path, so a row that creates the file makes the existence check of
    // the rows after it fail too; look at the first failure.
    for (const auto& [words, expected] : cases) {
        const ToolRun run = runTool(words);
        EXPECT_EQ(run.error, expected) << words.back();
        EXPECT_EQ(run.out, "") << words.back();
        EXPECT_FALSE(fs::exists(missing)) << words.back();
    }
}

TEST_F(ToolQuality, DiagnosticsOptionsReachTheReport) {
    // The import has to come first, because the report evaluates the rules stored in the database.
    ASSERT_EQ(runTool({"graph-gap-rules-import", "--input", r1_, "--db", db_}).error, std::nullopt);
    // Repeated options keep their last value; the workspace id is canonicalised.
    const ToolRun run = runTool({"graph-diagnostics", "--db", db_, "--workspace-id", "x", "--limit",
                                 "1", "--format", "toon", "--workspace-id", "WS1", "--limit",
                                 "+1_0", "--component-small-max", "1", "--format", "json"});
    // Success also shows that "+1_0" is read as a number: a plus sign and an underscore between
    // digits are allowed.
    ASSERT_EQ(run.error, std::nullopt);
    const json_reader::Value doc = json_reader::parse(run.out);
    const json_reader::Value& summary = *doc.find("summary");
    // Had the first value "x" been kept, or the case of "WS1", this would differ.
    EXPECT_EQ(summary.find("workspace_id")->text, "ws1");
    EXPECT_EQ(summary.find("issues_total")->text, "6"); // no small component below 2
    EXPECT_EQ(summary.find("small_components")->text, "0");
    EXPECT_EQ(run.out.back(), '\n');
    // With the check above, this pins the JSON form to a single line whose only line break is the
    // last character.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);

    // A requested ontology is judged as given.
    const ToolRun other = runTool({"graph-diagnostics", "--db", db_, "--workspace-id", "ws1",
                                   "--ontology-id", "ws1::none", "--limit", "0"});
    // No format is given here, so the indented text form is the default.
    ASSERT_EQ(other.error, std::nullopt);
    // The limit of 0 does not hide the one issue, and no rule is evaluated for this ontology. The
    // whole text is compared, down to the blank line at the end.
    EXPECT_EQ(other.out, "kind: graph_diagnostics_report\n"
                         "summary:\n"
                         "  workspace_id: ws1\n"
                         "  ontology_id: ws1::none\n"
                         "  rules_evaluated: 0\n"
                         "  issues_total: 1\n"
                         "issues:\n"
                         "  - kind: workspace_default_ontology_missing\n"
                         "    severity: error\n"
                         "    label: Workspace ws1 has no default ontology configured or imported "
                         "for ws1::none\n"
                         "    suggested_action: set_workspace_default_ontology_or_import_ontology\n"
                         "\n");
}

TEST_F(ToolQuality, RulesFileSizeLimitAndFileErrors) {
    // Exactly the limit is read (and then refused as JSON by its content); one byte more is not.
    const std::string at_limit = dir_.file("at.json");
    const std::string over_limit = dir_.file("over.json");
    std::string padded = R"({"rules":[]})";
    // The JSON text is 12 bytes long and blanks fill the rest, so the file has exactly the
    // permitted size. The subtraction is unsigned and relies on the limit being no smaller than
    // the text.
    padded.append(graph_diagnostics::kMaxRulesFileBytes - padded.size(), ' ');
    test_support::writeFile(at_limit, padded);
    test_support::writeFile(over_limit, padded + " ");
    const ToolRun ok = runTool({"graph-gap-rules-import", "--db", db_, "--input", at_limit});
    // Blanks after the JSON value are accepted, and an empty rule list is a success that imports 0
    // rules, even with no workspace named.
    EXPECT_EQ(ok.error, std::nullopt);
    EXPECT_EQ(ok.out, "{\"ok\":true,\"imported\":0}\n");
    // The extra byte is one more blank, so the content is as valid as before and the size alone
    // causes the refusal.
    EXPECT_EQ(runTool({"graph-gap-rules-import", "--db", db_, "--input", over_limit}).error,
              Error::StreamTooLong);
    EXPECT_EQ(
        runTool({"graph-gap-rules-import", "--db", db_, "--input", dir_.file("nope.json")}).error,
        Error::FileNotFound);
}

TEST_F(ToolQuality, RuleEvaluationOptionErrorsComeBeforeTheOpen) {
    const std::string missing = dir_.file("never.db");
    const std::string run = "graph-rule-evaluations-run";
    const std::string evaluations = "graph-rule-evaluations";
    const std::string events = "graph-rule-events";
    // Complete and well formed on its own, so whatever a case appends is the only reason for its
    // error.
    const std::vector<std::string> base = {"--db", missing, "--workspace-id", "w"};
    // Puts the command word first, then the base options, then the extra words: with(run,
    // {"--limit", "abc"}) ends in "--workspace-id w --limit abc". It holds base by reference and
    // must not outlive it.
    const auto with = [&base](const std::string& word, std::vector<std::string> extra) {
        std::vector<std::string> words{word};
        words.insert(words.end(), base.begin(), base.end());
        words.insert(words.end(), extra.begin(), extra.end());
        return words;
    };
    // The three commands share their option rules but for one switch: "--no-remediation-actions"
    // belongs to the run command, and both listings refuse it. It takes no value, so in the row
    // where it stands before "--workspace-id" the error comes from the absent "--db". The ids "--"
    // and "..." are accepted as option values and refused later, as workspace ids.
    const std::pair<std::vector<std::string>, Error> cases[] = {
        {{run}, Error::InvalidArguments},
        {{evaluations}, Error::InvalidArguments},
        {{events}, Error::InvalidArguments},
        {with(run, {"--limit", "abc"}), Error::InvalidCharacter},
        {with(events, {"--limit", "-1"}), Error::InvalidCharacter},
        {with(evaluations, {"--limit", "18446744073709551616"}), Error::Overflow},
        {with(run, {"--limit"}), Error::InvalidArguments},
        {with(events, {"--ontology-id"}), Error::InvalidArguments},
        {with(run, {"--verbose"}), Error::InvalidArguments},
        {with(evaluations, {"--verbose", "1"}), Error::InvalidArguments},
        {with(events, {"--no-remediation-actions"}), Error::InvalidArguments},
        {with(evaluations, {"--no-remediation-actions", "x"}), Error::InvalidArguments},
        {{run, "--db", missing}, Error::InvalidArguments},
        {{events, "--workspace-id", "w"}, Error::InvalidArguments},
        {{run, "--no-remediation-actions", "--workspace-id", "w"}, Error::InvalidArguments},
        {{run, "--db", missing, "--workspace-id", "--"}, Error::InvalidWorkspaceId},
        {{evaluations, "--db", missing, "--workspace-id", "..."}, Error::InvalidWorkspaceId},
    };
    for (const auto& [words, expected] : cases) {
        const ToolRun result = runTool(words);
        // Both ends of the word list are printed, since different commands have rows that end in
        // the same word.
        EXPECT_EQ(result.error, expected) << words.front() << " " << words.back();
        EXPECT_EQ(result.out, "") << words.front() << " " << words.back();
        EXPECT_FALSE(fs::exists(missing)) << words.front() << " " << words.back();
    }
}

TEST_F(ToolQuality, RuleEvaluationRunAndListings) {
    ASSERT_EQ(runTool({"graph-gap-rules-import", "--input", r1_, "--db", db_}).error, std::nullopt);
    {
        // A stored "invalid" for the Person with an employer, so that it turns "valid".
        const Database db = Database::open(db_);
        // A run compares its fresh result with the stored state. This row claims 0 observed where
        // 1 is expected, so finding the employer counts as a change.
        db.exec("INSERT INTO graph_rule_evaluations (workspace_id, ontology_id, rule_id, "
                "subject_entity_id, state, observed_count, expected_min) VALUES "
                "('ws1', 'ws1::core', 'r1', 1, 'invalid', 0, 1)");
    }
    // Defaults: limit 200 and remediation actions on; the switch may stand anywhere.
    const ToolRun first =
        runTool({"graph-rule-evaluations-run", "--workspace-id", "WS1", "--db", db_});
    ASSERT_EQ(first.error, std::nullopt);
    const json_reader::Value doc = json_reader::parse(first.out);
    EXPECT_EQ(doc.find("workspace_id")->text, "ws1");
    // One action for two events: an event does not always bring a remediation action with it.
    EXPECT_EQ(doc.find("remediation_actions_created")->text, "1");
    EXPECT_EQ(doc.find("events")->items.size(), 2U);
    EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 1);
    EXPECT_EQ(first.out.back(), '\n');

    {
        // Opened in a block of its own, so that the handle is gone before the next command opens
        // the file.
        const Database db = Database::open(db_);
        // The events go too: a run of the same second would repeat the transition's key.
        db.exec("DELETE FROM quality_remediation_action; DELETE FROM graph_rule_events; "
                "UPDATE graph_rule_evaluations SET state = 'invalid' WHERE subject_entity_id = 1");
    }
    const ToolRun quiet =
        runTool({"graph-rule-evaluations-run", "--no-remediation-actions", "--db", db_,
                 "--workspace-id", "ws1", "--limit", "0", "--ontology-id", "ws1::core"});
    ASSERT_EQ(quiet.error, std::nullopt);
    // The limit of 0 empties the printed list only. The counts still cover the whole run: one
    // state changed and one event was stored.
    EXPECT_NE(quiet.out.find(R"("changed":1,"events_created":1,"invalid_count":1,)"
                             R"("remediation_actions_created":0,"events":[]})"),
              std::string::npos)
        << quiet.out;
    {
        const Database db = Database::open(db_);
        // The table was emptied before the quiet run, so 0 rows means that run added none.
        EXPECT_EQ(test_support::scalar(db, "SELECT count(*) FROM quality_remediation_action"), 0);
    }

    // Listings: the same documents as the library writes, with the resolved ontology.
    const Database db = Database::open(db_);
    // Must match the words of the events command below, or the two documents could differ in their
    // rows.
    const graph_diagnostics::RuleEvaluationOptions options{.workspace_id = "ws1", .limit = 2};
    const ToolRun events =
        runTool({"graph-rule-events", "--db", db_, "--workspace-id", "ws1", "--limit", "2"});
    ASSERT_EQ(events.error, std::nullopt);
    EXPECT_EQ(events.out, graph_diagnostics::ruleEventsJson(db, options) + "\n");
    // The earlier events were deleted, which leaves the one the quiet run stored although it did
    // not print it.
    EXPECT_EQ(json_reader::parse(events.out).find("events")->items.size(), 1U);
    const ToolRun evaluations =
        runTool({"graph-rule-evaluations", "--db", db_, "--workspace-id", "ws1"});
    ASSERT_EQ(evaluations.error, std::nullopt);
    // Neither side names a limit, so the command's default is held against the default of the
    // options structure.
    EXPECT_EQ(evaluations.out,
              graph_diagnostics::ruleEvaluationsJson(db, {.workspace_id = "ws1"}) + "\n");
}

} // namespace
} // namespace tool_cmd_quality_test
