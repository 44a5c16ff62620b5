// The structured-import commands that only read files: the table profile and the semantics
// proposal. Neither opens a database.
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "structured_import/structured_import.hpp"
#include "structured_import/structured_import_semantics.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

namespace tool {
namespace {

std::string_view requiredOption(const std::optional<std::string_view>& value,
                                std::string_view name) {
    if (!value) {
        raise(Error::InvalidArguments, "missing option " + std::string(name));
    }
    return *value;
}

std::optional<std::string> owned(const std::optional<std::string_view>& value) {
    return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
}

} // namespace

void runStructuredImportProfileCommand(Args args) {
    if (args.empty()) {
        raise(Error::InvalidArguments);
    }
    std::optional<std::string_view> input;
    std::optional<std::string_view> output;
    readTextOptions(args, {{"--input", &input}, {"--output", &output}});
    const std::string input_path(requiredOption(input, "--input"));
    const std::string output_path(requiredOption(output, "--output"));

    const structured_import::CsvTable table = structured_import::readTableFile(input_path);
    fd_io::writeFileAtomically(output_path,
                               structured_import::buildProfileDocument(input_path, table));
    writeStdout("profile written to " + output_path);
}

void runStructuredImportInferCommand(Args args) {
    if (args.empty()) {
        raise(Error::InvalidArguments);
    }
    std::optional<std::string_view> model;
    std::optional<std::string_view> mapping;
    std::optional<std::string_view> input;
    std::optional<std::string_view> input_dir;
    std::optional<std::string_view> output;
    readTextOptions(args, {{"--model", &model},
                           {"--mapping", &mapping},
                           {"--input", &input},
                           {"--input-dir", &input_dir},
                           {"--output", &output}});
    structured_import_semantics::InferOptions options;
    options.model_path = std::string(requiredOption(model, "--model"));
    options.mapping_path = owned(mapping);
    options.input_path = owned(input);
    options.input_dir = owned(input_dir);

    const std::string proposal = structured_import_semantics::inferSemanticsJson(options);
    const std::string_view destination = output.value_or("-");
    if (destination == "-") {
        writeStdout(proposal);
    } else {
        fd_io::writeFileAtomically(std::string(destination), proposal);
    }
}

} // namespace tool
