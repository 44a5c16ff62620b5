// The writing structured-import commands in-process: which option mistakes they refuse before a
// database file is created, and how the project command reads the table paths of its mapping.
// The real binary's results, rows and exit status are covered in
// tests/e2e/structured_import_apply_cli_test.cpp.
#include "base/errors.hpp"
#include "support/test_support.hpp"
#include "tool/tool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tool_cmd_structured_apply_test {
namespace {

using test_support::errorOf;

// Runs one command and hands back its error, or nullopt if it succeeds. The string views borrow
// from args, so args must outlive the handler call. errorOf turns a failure into a value, so both
// captures are closed on that path too. GoogleTest allows one open capture per stream, and one
// left open here would abort the next call. The captured text is dropped because these tests look
// at the error and the file system.
std::optional<Error> run(void (*handler)(tool::Args), const std::vector<std::string>& args) {
    const std::vector<std::string_view> views(args.begin(), args.end());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::optional<Error> error = errorOf([&] { handler(views); });
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return error;
}

// One database path serves all cases, so a file created by one of them would also fail the check
// in those that follow. Names such as f.csv and m.json are not written by the test. Where they
// appear with InvalidArguments or InvalidWorkspaceId, the option mistake has to be reported ahead
// of the missing file.
TEST(StructuredApplyOptions, MistakesAreRefusedBeforeTheDatabaseIsCreated) {
    test_support::TempDir dir;
    const std::string db = dir.file("never.sqlite");
    const std::string ws_mapping = dir.file("ws.json");
    test_support::writeFile(ws_mapping, R"({"workspace_id":"w1","data_plane":"ws"})");
    // A real facets table, so that the case with a missing edges file gets past --facets and fails
    // on --edges.
    const std::string facets = dir.file("facets.csv");
    test_support::writeFile(facets, "source_ref,content\nr1,x\n");
    // The expected error is a plain Error and not an optional, so this table can hold refusals but
    // no successful run.
    const struct {
        void (*handler)(tool::Args);
        std::vector<std::string> args;
        Error error;
    } cases[] = {
        {tool::runStructuredImportApplyCommand, {}, Error::InvalidArguments},
        {tool::runStructuredImportApplyCommand,
         {"--db", db, "--workspace-id", "w1", "--facets", "f.csv", "--mode", "Reset"},
         Error::InvalidArguments},
        {tool::runStructuredImportApplyCommand,
         {"--db", db, "--facets", "f.csv"},
         Error::InvalidArguments},
        {tool::runStructuredImportApplyCommand,
         {"--workspace-id", "w1", "--facets", "f.csv"},
         Error::InvalidArguments},
        {tool::runStructuredImportApplyCommand,
         {"--db", db, "--workspace-id", "!!!", "--facets", "f.csv"},
         Error::InvalidWorkspaceId},
        // The ws plane needs no facets file, but a mapping that is really there.
        {tool::runStructuredImportApplyCommand,
         {"--db", db, "--workspace-id", "w1", "--mapping", dir.file("missing.json")},
         Error::FileNotFound},
        // Table files the apply would read and cannot: a mistyped path must not become a file.
        {tool::runStructuredImportApplyCommand,
         {"--db", db, "--workspace-id", "w1", "--facets", dir.file("missing.csv")},
         Error::FileNotFound},
        {tool::runStructuredImportApplyCommand,
         {"--db", db, "--workspace-id", "w1", "--facets", dir.path().string()},
         Error::IsDir},
        {tool::runStructuredImportApplyCommand,
         {"--db", db, "--workspace-id", "w1", "--facets", facets, "--edges", dir.file("no.csv")},
         Error::FileNotFound},
        {tool::runStructuredImportProjectCommand,
         {"--db", db, "--workspace-id", "w1", "--model", "m.json"},
         Error::InvalidArguments},
        {tool::runStructuredImportProjectCommand,
         {"--db", db, "--workspace-id", "w1", "--model", "m.json", "--mapping", ws_mapping,
          "--require-semantics"},
         Error::InvalidArguments},
        {tool::runStructuredImportReindexCommand,
         {"--db", db, "--workspace-id", "w1", "--scope", "everything"},
         Error::InvalidArguments},
        {tool::runStructuredImportReindexCommand, {"--db", db}, Error::InvalidArguments},
        {tool::runStructuredImportAuditOrphansCommand,
         {"--db", db, "--workspace-id", "w1", "--max-ratio", "0.5x"},
         Error::InvalidArguments},
        {tool::runStructuredImportAuditOrphansCommand,
         {"--db", db, "--workspace-id", "w1", "--max-ratio", ""},
         Error::InvalidArguments},
        {tool::runStructuredImportAuditOrphansCommand,
         {"--db", db, "--workspace-id", "w1", "--max-ratio"},
         Error::InvalidArguments},
        {tool::runStructuredImportAuditOrphansCommand,
         {"--workspace-id", "w1"},
         Error::InvalidArguments},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.back());
        EXPECT_EQ(run(c.handler, c.args), c.error);
        // Checked inside the loop so that the trace names the case that created the file.
        EXPECT_FALSE(std::filesystem::exists(db));
    }
}

// The model and the facets table both exist and are named correctly, which leaves the import_ready
// member of the mapping as the reason for the refusal.
TEST(StructuredApplyOptions, ProjectRefusesTablePathsThatAreNotStrings) {
    test_support::TempDir dir;
    const std::string model = dir.file("model.json");
    test_support::writeFile(model, R"({"entity_types":[]})");
    test_support::writeFile(dir.file("kwz_facets_import.csv"),
                            "workspace_id,source_ref,schema_id,content,facets\n");
    const std::string mapping = dir.file("mapping.json");
    // Each text is spliced in behind the workspace_id member and so brings its own leading comma.
    // The empty one leaves import_ready out altogether. The last has a good facets path, so its
    // null edges path alone must be enough for a refusal.
    const char* import_ready[] = {
        "",
        R"(,"import_ready":[])",
        R"(,"import_ready":{})",
        R"(,"import_ready":{"facets_csv":1})",
        R"(,"import_ready":{"facets_csv":"kwz_facets_import.csv","edges_csv":null})",
    };
    for (const char* member : import_ready) {
        SCOPED_TRACE(member);
        // Rewrites the same mapping file on each round. The third member, for example, gives
        // {"workspace_id":"w1","import_ready":{}}.
        test_support::writeFile(mapping, std::string(R"({"workspace_id":"w1")") + member + "}");
        // The path is the same on each round, and the check at the end of the round shows that it
        // is still unused when the next one starts.
        const std::string db = dir.file("s.sqlite");
        EXPECT_EQ(run(tool::runStructuredImportProjectCommand,
                      {"--db", db, "--workspace-id", "w1", "--model", model, "--mapping", mapping,
                       "--input", dir.path().string()}),
                  Error::InvalidArguments);
        // Refused before the open: no rows, and no database file at a path that named none.
        EXPECT_FALSE(std::filesystem::exists(db));
    }
}

} // namespace
} // namespace tool_cmd_structured_apply_test
