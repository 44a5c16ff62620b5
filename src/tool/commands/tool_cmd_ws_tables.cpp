// The commands of the workspace semantic model and the workspace tables: registering a semantics
// proposal, writing the DDL script of the workspace tables, running such a script under its
// guard, and loading the tables. Each installs the schema; each prints one JSON line on success
// and nothing on failure.
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "structured_import/structured_import.hpp"
#include "structured_import/structured_import_ddl.hpp"
#include "structured_import/structured_import_semantics.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

#include <utility>

namespace tool {
namespace {

// One compact object of unsigned counts, members in the given order.
void printCounts(std::initializer_list<std::pair<std::string_view, std::uint64_t>> counts) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    for (const auto& [name, value] : counts) {
        writer.key(name);
        writer.integer(value);
    }
    writer.endObject();
    writeStdout(out);
}

} // namespace

void runStructuredImportRegisterSemanticsCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> proposal_path;
    std::optional<std::string_view> model;
    std::optional<std::string_view> mapping;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--workspace-id", &workspace),
                          Option::text("--proposal", &proposal_path),
                          Option::text("--model", &model),
                          Option::text("--mapping", &mapping),
                      });
    const std::string workspace_id =
        canonicalWorkspaceId(requiredOption(workspace, "--workspace-id"));
    const std::string_view path = requiredOption(db_path, "--db");

    std::string text;
    if (proposal_path) {
        text = structured_import::readJsonFile(std::string(*proposal_path));
    } else if (model) {
        structured_import_semantics::InferOptions options;
        options.model_path = std::string(*model);
        if (mapping) {
            options.mapping_path = std::string(*mapping);
        }
        options.input_profiles = false;
        text = structured_import_semantics::inferSemanticsJson(options);
    } else {
        raise(Error::InvalidArguments, "--proposal or --model is required");
    }
    // Parsed and checked before the database file is opened, so a wrong file creates nothing.
    const json_reader::Value proposal = structured_import_semantics::parseProposal(text);

    const facet_sqlite::Database db = openWithSchema(path);
    const structured_import_semantics::RegisterReport report =
        structured_import_semantics::registerSemantics(db, workspace_id, proposal);
    printCounts({{"tables", report.tables},
                 {"columns", report.columns},
                 {"relations", report.relations},
                 {"source_mappings", report.source_mappings}});
}

void runStructuredImportDdlProposeCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> output;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--workspace-id", &workspace),
                          Option::text("--output", &output),
                      });
    const std::string_view path = requiredOption(db_path, "--db");
    // As given: the script is asked for under the id the tables were registered with.
    const std::string_view workspace_id = requiredOption(workspace, "--workspace-id");

    // Opened before the schema is installed, which may create or upgrade the database file.
    DocumentOutput document(output);
    const facet_sqlite::Database db = openWithSchema(path);
    const structured_import_ddl::DdlProposeReport report =
        structured_import_ddl::ddlPropose(db, workspace_id);
    document.write(report.sql, StdoutEnding::line_feed);
    printCounts({{"tables", report.tables}, {"indexes", report.indexes}});
}

void runStructuredImportDdlExecuteCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> sql_path;
    readOptions(args, {Option::text("--db", &db_path), Option::text("--sql", &sql_path)});
    const std::string_view path = requiredOption(db_path, "--db");
    const std::string script =
        structured_import::readJsonFile(std::string(requiredOption(sql_path, "--sql")));

    const facet_sqlite::Database db = openWithSchema(path);
    const structured_import_ddl::DdlExecuteReport report =
        structured_import_ddl::ddlExecute(db, script);
    printCounts({{"statements_executed", report.statements_executed}});
}

void runStructuredImportLoadWsCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> mapping;
    std::optional<std::string_view> input;
    std::optional<std::string_view> mode_text;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--workspace-id", &workspace),
                          Option::text("--mapping", &mapping),
                          Option::text("--input", &input),
                          Option::text("--mode", &mode_text),
                      });
    const std::optional<structured_import_ddl::LoadMode> mode =
        structured_import_ddl::parseLoadMode(mode_text.value_or("append"));
    if (!mode) {
        raise(Error::InvalidArguments, "unknown --mode " + std::string(*mode_text));
    }
    const std::string workspace_id =
        canonicalWorkspaceId(requiredOption(workspace, "--workspace-id"));
    const std::string_view path = requiredOption(db_path, "--db");
    const std::string mapping_path(requiredOption(mapping, "--mapping"));
    const std::optional<std::string> base_dir = owned(input);
    // Read whole before the open, which would create a missing database file, so a mapping or a
    // table refused for what it holds leaves the path as it was.
    const structured_import::TabularBundle bundle =
        structured_import_ddl::readTabularBundleFromMappingBase(mapping_path, base_dir);

    const facet_sqlite::Database db = openWithSchema(path);
    const structured_import_ddl::LoadWsReport report =
        structured_import_ddl::loadWsTables(db, workspace_id, bundle, *mode);
    printCounts({{"rows_loaded", report.rows_loaded}, {"tables_loaded", report.tables_loaded}});
}

} // namespace tool
