// The convergence and remediation commands in-process: option reading and where it fails against
// the database open, the switch among valued options, and the lines printed. The real binary
// runs the whole flow in tests/e2e/tool_convergence_cli_test.cpp.
#include "base/errors.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"
#include "tool/tool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace tool_cmd_convergence_test {
namespace {

namespace fs = std::filesystem;
using facet_sqlite::Database;
using test_support::errorOf;

// Runs whole command lines through tool::main in this process and checks the error, the printed
// text and the rows left in the database. runTool wraps one such call and returns what it produced
// as a ToolRun. The first test feeds it refused command lines that name an absent database; the
// second works on one real file, where a run without saving, a saved run and two status updates
// follow each other, so the order of those calls matters.
struct ToolRun {
    // Empty when the command succeeded.
    std::optional<Error> error;
    std::string out;
    std::string err;
};

// The words start with the command; the program name is added here.
ToolRun runTool(const std::vector<std::string>& words) {
    // tool::main expects the program name first, as in a real argument vector.
    std::vector<std::string_view> argv{"quellfin-document"};
    for (const std::string& w : words) {
        // The views point into words, which stays alive until the call has returned.
        argv.emplace_back(w);
    }
    // Despite its name the helper captures the descriptor it is given: 1 is standard output, 2
    // standard error. Both must be in place before the command runs.
    test_support::StderrCapture out(1);
    test_support::StderrCapture err(2);
    ToolRun run;
    // errorOf turns the thrown error into a value, so the captures below are read on failure as
    // well.
    run.error = errorOf([&] { tool::main(argv); });
    run.out = out.take();
    run.err = err.take();
    return run;
}

TEST(ToolConvergence, OptionErrorsComeBeforeTheOpen) {
    test_support::TempDir dir;
    // The folder exists, so a command that opened with creation would leave a file behind.
    const std::string missing = dir.file("never.db");
    // Each row breaks one rule of reading options. 18446744073709551616 is 2^64, one past the
    // largest unsigned 64-bit number, hence Overflow, while "x" is no number at all. A valued
    // option standing last without its value is InvalidArguments, as is an unknown word such as
    // "--persist".
    const std::pair<std::vector<std::string>, Error> cases[] = {
        {{"quality-convergence"}, Error::InvalidArguments},
        {{"quality-convergence", "--db", missing}, Error::InvalidArguments},
        {{"quality-convergence", "--workspace-id", "ws1", "--no-persist"}, Error::InvalidArguments},
        {{"quality-convergence", "--db", missing, "--workspace-id", "ws1", "--limit", "x"},
         Error::InvalidCharacter},
        {{"quality-convergence", "--db", missing, "--workspace-id", "ws1", "--limit",
          "18446744073709551616"},
         Error::Overflow},
        {{"quality-convergence", "--db", missing, "--workspace-id", "ws1", "--limit"},
         Error::InvalidArguments},
        {{"quality-convergence", "--db", missing, "--workspace-id", "ws1", "--persist"},
         Error::InvalidArguments},
        {{"quality-convergence", "--db", missing, "--workspace-id", "::"},
         Error::InvalidWorkspaceId},
        {{"quality-remediation-list"}, Error::InvalidArguments},
        {{"quality-remediation-list", "--db", missing}, Error::InvalidArguments},
        {{"quality-remediation-list", "--run-id", "r"}, Error::InvalidArguments},
        {{"quality-remediation-list", "--db", missing, "--run-id", "r", "--limit", "1"},
         Error::InvalidArguments},
        {{"quality-remediation-decision", "--db", missing, "--action-id", "a"},
         Error::InvalidArguments},
        {{"quality-remediation-decision", "--db", missing, "--action-id", "a", "--decision",
          "approved", "--note"},
         Error::InvalidArguments},
        {{"quality-remediation-status", "--db", missing, "--status", "applied"},
         Error::InvalidArguments},
        {{"quality-remediation-status", "--db", missing, "--action-id", "a", "--status", "applied",
          "--no-persist", "x"},
         Error::InvalidArguments},
        // Words and results the commands refuse anyway: a mistyped path must not become a file.
        {{"quality-remediation-decision", "--db", missing, "--action-id", "a", "--decision",
          "Approved"},
         Error::InvalidArguments},
        {{"quality-remediation-status", "--db", missing, "--action-id", "a", "--status", "done"},
         Error::InvalidArguments},
        {{"quality-remediation-status", "--db", missing, "--action-id", "a", "--status", "failed",
          "--result-json", "oops"},
         Error::SyntaxError},
    };
    for (const auto& [words, expected] : cases) {
        const ToolRun run = runTool(words);
        EXPECT_EQ(run.error, expected) << words.size() << " " << words.back();
        // A refused command must leave standard output empty, as its reader expects a document
        // there; what goes to standard error is not compared.
        EXPECT_EQ(run.out, "") << words.back();
        // Checked after every command and not once at the end, so the message points to the row
        // that created the file.
        EXPECT_FALSE(fs::exists(missing)) << words.back();
    }
}

TEST(ToolConvergence, RunsPrintOneReportLineAndTheSwitchMayStandAnywhere) {
    test_support::TempDir dir;
    const std::string db = dir.file("t.db");
    {
        // The block closes this connection before the tool opens the same file.
        const Database setup = Database::open(db);
        setup.applyStandaloneSchema();
        // The schema is applied first, then the fixture's SQL is run on top of it.
        setup.exec(test_support::readFile(std::string(QUELLFIN_FIXTURES_DIR) + "/quality/F1.sql"));
    }
    // The switch stands before every valued option here, so it must not swallow the word after it.
    // "WS1" is given in capitals, yet the run id below holds "ws1": the workspace id is put into
    // its canonical form.
    const ToolRun first = runTool({"quality-convergence", "--no-persist", "--db", db,
                                   "--workspace-id", "WS1", "--limit", "0"});
    // ASSERT, since the checks of the text mean nothing after a failed run; the captured standard
    // error explains the failure.
    ASSERT_EQ(first.error, std::nullopt) << first.err;
    EXPECT_TRUE(
        first.out.starts_with(R"({"kind":"quality_convergence_report","run_id":"quality::ws1::)"));
    EXPECT_TRUE(first.out.ends_with("]}}\n"));
    // Together with the ending checked above, a count of one means that the only line break is the
    // last character.
    EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 1);
    // Limit 0 leaves the diagnostics report without issues: only the registry action remains.
    EXPECT_NE(first.out.find(R"("remediation":{"actions_total":1,)"), std::string::npos);

    // Without the switch and with the default limit, this run stores its actions; the status
    // commands below name one by its id.
    const ToolRun persisted = runTool(
        {"quality-convergence", "--db", db, "--workspace-id", "ws1", "--ontology-id", "ws1::core"});
    ASSERT_EQ(persisted.error, std::nullopt) << persisted.err;
    // A connection of its own, so the count covers what the tool really wrote to the file. It
    // stays open during the status commands, and the query at the end sees their result.
    const Database check = Database::open(db);
    EXPECT_EQ(test_support::scalar(check, "SELECT COUNT(*) FROM quality_remediation_action"), 2);

    // Status without a result overwrites an earlier one with {}.
    ASSERT_EQ(runTool({"quality-remediation-status", "--db", db, "--action-id",
                       "quality::ws1::939ed840c1a4", "--status", "skipped", "--result-json",
                       R"({"x":1})"})
                  .error,
              std::nullopt);
    // Same action and same status as before; only "--result-json" is left out, so a change in the
    // stored result comes from its absence.
    const ToolRun status = runTool({"quality-remediation-status", "--db", db, "--action-id",
                                    "quality::ws1::939ed840c1a4", "--status", "skipped"});
    EXPECT_EQ(status.out,
              R"({"ok":true,"action_id":"quality::ws1::939ed840c1a4","status":"skipped"})"
              "\n");
    EXPECT_EQ(test_support::text(check, "SELECT result_json FROM quality_remediation_action "
                                        "WHERE action_id = 'quality::ws1::939ed840c1a4'"),
              "{}");
}

} // namespace
} // namespace tool_cmd_convergence_test
