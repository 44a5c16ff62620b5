// The quality convergence command and the three remediation action commands: run a convergence
// pass and print its report; list a run's actions; record a decision; report a status.
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "quality/quality_convergence.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

#include <string>

namespace tool {

namespace {

// {"ok":true,"action_id":...,"<field>":...}
std::string okLine(std::string_view action_id, std::string_view field, std::string_view value) {
    std::string line;
    json_writer::Writer writer(line);
    writer.beginObject();
    writer.key("ok");
    writer.boolean(true);
    writer.key("action_id");
    writer.string(action_id);
    // The caller picks this key, so both action commands share one shape: action "a1" with field
    // "decision" and value "approved" gives {"ok":true,"action_id":"a1","decision":"approved"}.
    writer.key(field);
    writer.string(value);
    writer.endObject();
    return line;
}

} // namespace

void runQualityConvergenceCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> ontology_id;
    // Filled in two steps: readOptions writes the persist flag and the limit straight into it,
    // while the workspace and ontology wait in locals until the checks below have passed. An
    // option that is not given leaves the struct's own default in place.
    quality_convergence::RunOptions options;
    // Everything is checked before the open, which would create a missing database file.
    readOptions(args, {
                          Option::flag("--no-persist", &options.persist, false),
                          Option::text("--db", &db_path),
                          Option::text("--workspace-id", &workspace),
                          Option::text("--ontology-id", &ontology_id),
                          Option::number("--limit", &options.limit),
                      });
    // The canonical text is kept in a local that lives to the end of the function, so it is still
    // there while the convergence pass runs. This check comes before the one for "--db", so a call
    // lacking both options fails on the workspace.
    const std::string workspace_id =
        canonicalWorkspaceId(requiredOption(workspace, "--workspace-id"));
    const std::string_view path = requiredOption(db_path, "--db");
    options.workspace_id = workspace_id;
    // Handed on as an optional: without "--ontology-id" it stays empty, and no default ontology is
    // chosen here.
    options.ontology_id = ontology_id;
    // Set after the options are read, and no option writes it, so the command line cannot change
    // this bound.
    options.component_small_max = 2;

    const facet_sqlite::Database db = openWithSchema(path);
    const quality_convergence::RunResult result = quality_convergence::runConvergence(db, options);
    writeStdout(result.report_json);
}

void runQualityRemediationListCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> run_id;
    std::optional<std::string_view> status;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--run-id", &run_id),
                          Option::text("--status", &status),
                      });
    const std::string_view path = requiredOption(db_path, "--db");
    const std::string_view run = requiredOption(run_id, "--run-id");

    const facet_sqlite::Database db = openWithSchema(path);
    // Only the run id is required. The status filter goes on as an optional, so "not given" stays
    // distinct from an empty word.
    writeStdout(quality_convergence::actionsJson(db, run, status));
}

void runQualityRemediationDecisionCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> action_id;
    std::optional<std::string_view> decision;
    std::optional<std::string_view> actor;
    std::optional<std::string_view> note;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--action-id", &action_id),
                          Option::text("--decision", &decision),
                          Option::text("--actor", &actor),
                          Option::text("--note", &note),
                      });
    const std::string_view path = requiredOption(db_path, "--db");
    const std::string_view action = requiredOption(action_id, "--action-id");
    const std::string_view word = requiredOption(decision, "--decision");
    // Refused before the open, which would create a missing database file.
    if (word != "approved" && word != "rejected") {
        // The words are compared exactly, so "Approved" and an empty word end here too.
        raise(Error::InvalidArguments, "decision must be approved or rejected");
    }

    const facet_sqlite::Database db = openWithSchema(path);
    quality_convergence::decideAction(db, action, word, actor, note);
    // Printed only once decideAction has returned; if it throws, standard output carries no "ok"
    // line for a decision that was not recorded.
    writeStdout(okLine(action, "decision", word));
}

void runQualityRemediationStatusCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> action_id;
    std::optional<std::string_view> status;
    std::optional<std::string_view> result_json;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--action-id", &action_id),
                          Option::text("--status", &status),
                          Option::text("--result-json", &result_json),
                      });
    const std::string_view path = requiredOption(db_path, "--db");
    const std::string_view action = requiredOption(action_id, "--action-id");
    const std::string_view word = requiredOption(status, "--status");
    // Refused before the open, which would create a missing database file.
    if (!quality_convergence::isActionStatus(word)) {
        raise(Error::InvalidArguments, "unknown action status " + std::string(word));
    }
    // Checked while the database is still untouched. An option that is not given counts as "{}",
    // an object, and so passes; an array such as [1] is accepted as well, but a bare 5 is neither
    // kind.
    json_reader::checkStoredJson(result_json.value_or("{}"),
                                 json_reader::StoredJsonKinds::object_or_array);

    const facet_sqlite::Database db = openWithSchema(path);
    // The fallback "{}" must stay the same as in the check above, so that the text handed to the
    // update is the very text that was checked.
    quality_convergence::updateActionStatus(db, action, word, result_json.value_or("{}"));
    writeStdout(okLine(action, "status", word));
}

} // namespace tool
