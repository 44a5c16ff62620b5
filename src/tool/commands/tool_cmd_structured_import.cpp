// The structured-import commands that only read: the table profile, the semantics proposal, the
// validations (drift, provenance, bundle) and the dry run. Only the provenance check installs the
// schema; the others never create or change a database file.
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "base/logging.hpp"
#include "structured_import/structured_import.hpp"
#include "structured_import/structured_import_drift.hpp"
#include "structured_import/structured_import_semantics.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

namespace tool {
// Profiles one table file and writes the result to a file of its own. Both options are checked
// first and the table is read whole before the output is written, so a missing option or a table
// that fails to read ends the command by an exception with writeDocument not yet reached.
void runStructuredImportProfileCommand(Args args) {
    std::optional<std::string_view> input;
    std::optional<std::string_view> output;
    readOptions(args, {Option::text("--input", &input), Option::text("--output", &output)});
    const std::string input_path(requiredOption(input, "--input"));
    const std::string output_path(requiredOption(output, "--output"));

    const structured_import::CsvTable table = structured_import::readTableFile(input_path);
    writeDocument(output, structured_import::buildProfileDocument(input_path, table),
                  StdoutEnding::as_is);
    // Comes after the write on purpose: a write that throws skips it, so the line is not printed
    // for a profile that failed. The profile goes to the output file and this notice to standard
    // output, so the two don't mix.
    writeStdout("profile written to " + output_path);
}

// Needs --model alone; the mapping and both kinds of input may be left out and are then passed on
// as absent, not as empty paths. The command opens no database.
void runStructuredImportInferCommand(Args args) {
    std::optional<std::string_view> model;
    std::optional<std::string_view> mapping;
    std::optional<std::string_view> input;
    std::optional<std::string_view> input_dir;
    std::optional<std::string_view> output;
    readOptions(args, {
                          Option::text("--model", &model),
                          Option::text("--mapping", &mapping),
                          Option::text("--input", &input),
                          Option::text("--input-dir", &input_dir),
                          Option::text("--output", &output),
                      });
    // input_profiles stays at its default here, while the register command, which runs the same
    // inference, sets it to false. A change of that default therefore shows in this command and
    // not in the other.
    structured_import_semantics::InferOptions options;
    options.model_path = std::string(requiredOption(model, "--model"));
    options.mapping_path = owned(mapping);
    options.input_path = owned(input);
    options.input_dir = owned(input_dir);

    // The proposal is complete in memory before any output starts, so an inference that throws
    // leaves no partial document behind.
    const std::string proposal = structured_import_semantics::inferSemanticsJson(options);
    // "-" is standard output, as no option at all.
    writeDocument(output == "-" ? std::nullopt : output, proposal, StdoutEnding::line_feed);
}

// Compares an input with the model and reports in three steps: warnings to the log, counts as one
// JSON object, then an error if the report is not ok. With two errors and one warning in a report
// that is not ok, the output is {"ok":false,"errors":2,"warnings":1}, followed by
// InvalidArguments.
void runStructuredImportValidateDriftCommand(Args args) {
    std::optional<std::string_view> model;
    std::optional<std::string_view> mapping;
    std::optional<std::string_view> input;
    std::optional<std::string_view> input_dir;
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    // Declared ahead of readOptions because --strict writes straight into options.strict; the
    // other members are filled once the options have been read.
    structured_import_drift::DriftOptions options;
    readOptions(args, {
                          Option::text("--model", &model),
                          Option::text("--mapping", &mapping),
                          Option::text("--input", &input),
                          Option::text("--input-dir", &input_dir),
                          Option::text("--db", &db_path),
                          Option::text("--workspace-id", &workspace),
                          Option::flag("--strict", &options.strict),
                      });
    // Runs before the check for --model, so an id that cannot be made canonical is reported ahead
    // of a missing model. An absent id stays absent.
    options.workspace_id = canonicalWorkspaceIdIfGiven(workspace);
    options.model_path = std::string(requiredOption(model, "--model"));
    options.mapping_path = owned(mapping);
    options.input_path = owned(input);
    options.input_dir = owned(input_dir);
    options.db_path = owned(db_path);

    const structured_import_drift::DriftReport report =
        structured_import_drift::validateDrift(options);
    for (const std::string& warning : report.warnings) {
        logging::warn(warning);
    }
    // Only the counts: the errors' texts name columns a script compares with its own list, and
    // the warnings above already name the softer ones.
    std::string out;
    // The writer builds its text in out, so out has to be declared first and is printed after
    // endObject has closed the object.
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("ok");
    writer.boolean(report.ok());
    writer.key("errors");
    writer.integer(report.errors.size());
    writer.key("warnings");
    writer.integer(report.warnings.size());
    writer.endObject();
    writeStdout(out);
    // Raised after the counts are printed, so a caller gets the JSON as well as the failure.
    // Raising earlier would lose the numbers in the very case where they matter.
    if (!report.ok()) {
        raise(Error::InvalidArguments, "the input has drifted from the model");
    }
}

// Checks the facts and provenance rows of one workspace under one source tag. Without --source-tag
// it looks for "structured_import", so rows stored under another tag need that tag named here.
void runStructuredImportValidateProvenanceCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> source_tag;
    bool strict_table_id = false;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--workspace-id", &workspace),
                          Option::text("--source-tag", &source_tag),
                          Option::flag("--strict-table-id", &strict_table_id),
                      });
    // Both required options are checked before openWithSchema, so a command line that lacks either
    // one does not touch the database file.
    const std::string_view path = requiredOption(db_path, "--db");
    // Taken as written: the provenance rows are looked up under the id the import stored.
    const std::string_view workspace_id = requiredOption(workspace, "--workspace-id");

    const facet_sqlite::Database db = openWithSchema(path);
    const structured_import::ProvenanceValidationReport report =
        structured_import::validateImportProvenance(
            db, workspace_id, source_tag.value_or("structured_import"), strict_table_id);
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("ok");
    writer.boolean(report.ok());
    writer.key("provenance_rows");
    writer.integer(report.provenance_rows);
    writer.key("tagged_facts");
    writer.integer(report.tagged_facts);
    writer.key("facts_without_provenance");
    writer.integer(report.facts_without_provenance);
    writer.key("provenance_without_fact");
    writer.integer(report.provenance_without_fact);
    writer.key("provenance_without_table_id");
    writer.integer(report.provenance_without_table_id);
    writer.endObject();
    writeStdout(out);
    // As in the drift check, the report is printed first and the failure raised second, so the
    // five counts reach the caller in both outcomes.
    if (!report.ok()) {
        raise(Error::InvalidArguments, "the provenance has gaps");
    }
}

// Runs the combined validation of a bundle. Just --model is required; each strict flag writes
// directly into options, which is why options exists before the command line is read.
void runStructuredImportValidateCommand(Args args) {
    std::optional<std::string_view> model;
    std::optional<std::string_view> mapping;
    std::optional<std::string_view> input;
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    structured_import::ValidateBundleOptions options;
    readOptions(args, {
                          Option::text("--model", &model),
                          Option::text("--mapping", &mapping),
                          Option::text("--input", &input),
                          Option::text("--db", &db_path),
                          Option::text("--workspace-id", &workspace),
                          Option::flag("--strict-drift", &options.strict_drift),
                          Option::flag("--strict-provenance", &options.strict_provenance),
                      });
    options.workspace_id = canonicalWorkspaceIdIfGiven(workspace);
    options.model_path = std::string(requiredOption(model, "--model"));
    options.mapping_path = owned(mapping);
    // Here --input names a directory, whereas the drift and infer commands take a path in --input
    // and the directory in --input-dir.
    options.input_dir = owned(input);
    options.db_path = owned(db_path);

    // Nothing is returned to this command, so a failed validation has to arrive as an exception.
    // Reaching the next line is what makes "ok" true.
    structured_import::validateBundleWithOptions(options);
    writeStdout("structured-import validate: ok");
}

// Counts the rows of the given files and prints the two numbers; it opens no database here.
void runStructuredImportDryRunCommand(Args args) {
    std::optional<std::string_view> facets;
    std::optional<std::string_view> edges;
    readOptions(args, {Option::text("--facets", &facets), Option::text("--edges", &edges)});
    const std::string facets_path(requiredOption(facets, "--facets"));

    // A missing --edges is handed over as nullopt, not as an empty path. The object below has both
    // keys either way, so a script can read edge_rows without testing for it.
    const structured_import::DryRunReport report =
        structured_import::dryRunCounts(facets_path, owned(edges));
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("facet_rows");
    writer.integer(report.facet_rows);
    writer.key("edge_rows");
    writer.integer(report.edge_rows);
    writer.endObject();
    writeStdout(out);
}

} // namespace tool
