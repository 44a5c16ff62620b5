// The structured-import validation commands in-process: how their options are stepped through
// one at a time, where a switch stands alone but a valued option takes whatever follows it. The
// real binary's output and exit status are covered in
// tests/e2e/structured_import_validation_cli_test.cpp.
#include "base/errors.hpp"
#include "support/test_support.hpp"
#include "tool/tool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tool_cmd_structured_import_test {
namespace {

using test_support::errorOf;

std::optional<Error> run(void (*handler)(tool::Args), const std::vector<std::string>& args) {
    const std::vector<std::string_view> views(args.begin(), args.end());
    return errorOf([&] { handler(views); });
}

TEST(StructuredImportValidationOptions, ValuesAndSwitchesAreToldApart) {
    test_support::TempDir dir;
    const std::string model = dir.file("m.json");
    test_support::writeFile(model, R"({"entity_types":[]})");
    const std::string missing_db = dir.file("never.sqlite");
    const struct {
        void (*handler)(tool::Args);
        std::vector<std::string> args;
        std::optional<Error> error;
    } cases[] = {
        // A value that looks like a switch is still the value: here a model file "--strict".
        {tool::runStructuredImportValidateDriftCommand,
         {"--model", "--strict"},
         Error::FileNotFound},
        {tool::runStructuredImportValidateCommand,
         {"--model", "--strict-drift"},
         Error::FileNotFound},
        // Switches may come anywhere, also twice, and never swallow the next option.
        {tool::runStructuredImportValidateCommand,
         {"--strict-provenance", "--model", model, "--strict-provenance", "--strict-drift"},
         std::nullopt},
        {tool::runStructuredImportValidateDriftCommand,
         {"--strict", "--model", model, "--strict"},
         std::nullopt},
        // A switch of one command is an unknown token to another.
        {tool::runStructuredImportValidateDriftCommand,
         {"--model", model, "--strict-drift"},
         Error::InvalidArguments},
        {tool::runStructuredImportValidateCommand,
         {"--model", model, "--strict"},
         Error::InvalidArguments},
        {tool::runStructuredImportValidateProvenanceCommand,
         {"--db", missing_db, "--workspace-id", "w1", "--strict-drift"},
         Error::InvalidArguments},
        {tool::runStructuredImportValidateProvenanceCommand,
         {"--strict-table-id"},
         Error::InvalidArguments},
        // The dry run reads pairs only: a lone name in value position is a value.
        {tool::runStructuredImportDryRunCommand, {"--facets", "--edges"}, Error::FileNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(run(c.handler, c.args), c.error);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }
    EXPECT_FALSE(std::filesystem::exists(missing_db));
}

} // namespace
} // namespace tool_cmd_structured_import_test
