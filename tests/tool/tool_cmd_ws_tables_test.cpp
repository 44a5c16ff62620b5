// The workspace-table commands in-process: their options, which of them wins, and which mistakes
// are caught before a database file is created. The output of the real binary is covered in
// tests/e2e/ws_tables_cli_test.cpp.
#include "base/errors.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"
#include "tool/tool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tool_cmd_ws_tables_test {
namespace {

using test_support::errorOf;

// Runs one command and returns its error, or nullopt on success. Output is not captured here, so a
// test that checks the printed line has to set up its own capture before calling. The views point
// into args, which must stay alive until the handler returns.
std::optional<Error> run(void (*handler)(tool::Args), const std::vector<std::string>& args) {
    const std::vector<std::string_view> views(args.begin(), args.end());
    return errorOf([&] { handler(views); });
}

// Goes through four commands with one shared database path that must still be unused after each
// case. The expected errors also fix which check comes first: an empty workspace id, for example,
// is InvalidWorkspaceId and not a missing option.
TEST(WsTablesCommands, OptionErrorsCreateNoDatabase) {
    test_support::TempDir dir;
    const std::string db = dir.file("never.sqlite");
    const std::string model = dir.file("m.json");
    const std::string list = dir.file("list.json");
    const std::string mapping = dir.file("map.json");
    test_support::writeFile(model, R"({"workspace_id":"w1","entity_types":[]})");
    // Valid JSON of the wrong shape. The same file is refused as InvalidModel when passed as a
    // proposal and as InvalidMapping when passed as a mapping.
    test_support::writeFile(list, "[]");
    // The mapping itself is well formed, but the a.csv it names is not written. The last case
    // therefore gets through the mapping and ends in FileNotFound for the table.
    test_support::writeFile(mapping, R"({"entities":{"a":{"csv":"a.csv"}}})");
    const auto reg = tool::runStructuredImportRegisterSemanticsCommand;
    const auto propose = tool::runStructuredImportDdlProposeCommand;
    const auto execute = tool::runStructuredImportDdlExecuteCommand;
    const auto load = tool::runStructuredImportLoadWsCommand;
    const struct {
        void (*handler)(tool::Args);
        std::vector<std::string> args;
        Error error;
    } cases[] = {
        {reg, {}, Error::InvalidArguments},
        {reg, {"--db", db, "--model", model}, Error::InvalidArguments},
        {reg, {"--workspace-id", "w1", "--model", model}, Error::InvalidArguments},
        {reg, {"--db", db, "--workspace-id", "w1"}, Error::InvalidArguments},
        {reg, {"--db", db, "--workspace-id", "w1", "--model"}, Error::InvalidArguments},
        {reg, {"--db", db, "--workspace-id", "w1", "--input", model}, Error::InvalidArguments},
        {reg, {"--db", db, "--workspace-id", "", "--model", model}, Error::InvalidWorkspaceId},
        // A proposal that is not an object is refused before the database is opened.
        {reg, {"--db", db, "--workspace-id", "w1", "--proposal", list}, Error::InvalidModel},
        {reg,
         {"--db", db, "--workspace-id", "w1", "--proposal", dir.file("no.json")},
         Error::FileNotFound},
        {propose, {"--db", db}, Error::InvalidArguments},
        {propose, {"--workspace-id", "w1"}, Error::InvalidArguments},
        {execute, {"--db", db}, Error::InvalidArguments},
        {execute, {"--sql", model}, Error::InvalidArguments},
        {execute, {"--db", db, "--sql", dir.file("no.sql")}, Error::FileNotFound},
        {load,
         {"--db", db, "--workspace-id", "w1", "--mapping", mapping, "--mode", "replace"},
         Error::InvalidArguments},
        {load, {"--db", db, "--mapping", mapping}, Error::InvalidArguments},
        {load, {"--workspace-id", "w1", "--mapping", mapping}, Error::InvalidArguments},
        {load, {"--db", db, "--workspace-id", "w1"}, Error::InvalidArguments},
        {load,
         {"--db", db, "--workspace-id", "w1", "--mapping", mapping, "--bogus", "1"},
         Error::InvalidArguments},
        // Mappings and tables refused for what they hold or lack: the database is not needed.
        {load,
         {"--db", db, "--workspace-id", "w1", "--mapping", dir.file("no.json")},
         Error::FileNotFound},
        {load, {"--db", db, "--workspace-id", "w1", "--mapping", list}, Error::InvalidMapping},
        {load, {"--db", db, "--workspace-id", "w1", "--mapping", mapping}, Error::FileNotFound},
    };
    for (const auto& c : cases) {
        // Many cases share their last argument, so the trace shows the whole command line to tell
        // them apart.
        std::string joined;
        for (const std::string& arg : c.args) {
            joined += arg + " ";
        }
        SCOPED_TRACE(joined);
        EXPECT_EQ(run(c.handler, c.args), c.error);
        // Must hold after each case, also after those that fail on the content of a file and not
        // on an option.
        EXPECT_FALSE(std::filesystem::exists(db));
    }
}

// Passes both sources with different table names, so the stored name tells which one was
// registered.
TEST(WsTablesCommands, ProposalWinsOverModel) {
    test_support::TempDir dir;
    const std::string db = dir.file("w.sqlite");
    const std::string proposal = dir.file("p.json");
    test_support::writeFile(proposal, R"({"table_semantics":[{"table_name":"from_proposal"}]})");
    test_support::writeFile(dir.file("m.json"),
                            R"({"workspace_id":"w1","entity_types":[{"name":"from_model"}]})");
    // Descriptor 1 is standard output, so despite its name this capture takes the command's result
    // line.
    test_support::StderrCapture out(1);
    EXPECT_EQ(run(tool::runStructuredImportRegisterSemanticsCommand,
                  {"--db", db, "--workspace-id", "W 1", "--model", dir.file("m.json"), "--proposal",
                   proposal}),
              std::nullopt);
    // One table in total: the entity of the model is not added to the table of the proposal. The
    // proposal lists no columns, relations or source mappings, so those counts stay 0.
    EXPECT_EQ(out.take(), "{\"tables\":1,\"columns\":0,\"relations\":0,\"source_mappings\":0}\n");
    // Reads the file back through a separate connection, so the check covers what the command left
    // on disk. "W 1" is expected as "w-1", lower case and with a hyphen for the space.
    const facet_sqlite::Database check = facet_sqlite::Database::openExisting(db);
    // The id is canonicalised for registration.
    EXPECT_EQ(test_support::lines(check, "SELECT workspace_id, table_name FROM table_semantics"),
              (std::vector<std::string>{"'w-1'|'from_proposal'"}));
}

// Registers a model together with a mapping and expects success although the mapped table is
// absent. The load command in the option test above fails with FileNotFound for a mapping like
// this, so the two must not come to share that check.
TEST(WsTablesCommands, ModelNeedsNoInputFiles) {
    test_support::TempDir dir;
    test_support::writeFile(dir.file("m.json"),
                            R"({"workspace_id":"w1","entity_types":[{"name":"t"}]})");
    // The mapping names a table file that does not exist; registration never reads it.
    test_support::writeFile(dir.file("map.json"),
                            R"({"workspace_id":"w1","entities":{"t":{"csv":"gone.csv"}}})");
    test_support::StderrCapture out(1);
    EXPECT_EQ(run(tool::runStructuredImportRegisterSemanticsCommand,
                  {"--db", dir.file("w.sqlite"), "--workspace-id", "w1", "--model",
                   dir.file("m.json"), "--mapping", dir.file("map.json")}),
              std::nullopt);
    // The table comes from the model, and the one source mapping from the entry for "t" in the
    // mapping file.
    EXPECT_EQ(out.take(), "{\"tables\":1,\"columns\":0,\"relations\":0,\"source_mappings\":1}\n");
}

} // namespace
} // namespace tool_cmd_ws_tables_test
