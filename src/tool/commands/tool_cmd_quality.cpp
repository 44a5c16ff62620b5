// The graph quality commands: "graph-diagnostics" prints the diagnostics report of a workspace as
// JSON or TOON, "graph-gap-rules-import" loads a gap-rules file into the store,
// "graph-rule-evaluations-run" evaluates the rules and prints the run, and
// "graph-rule-evaluations" and "graph-rule-events" list what earlier runs stored.
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/json_writer.hpp"
#include "quality/graph_diagnostics.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

namespace tool {

void runGraphDiagnosticsCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> ontology_id;
    std::string_view format = "toon";
    graph_diagnostics::DiagnosticsOptions options;
    // Every check comes before the open, which would create a missing database file.
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--workspace-id", &workspace),
                          Option::text("--ontology-id", &ontology_id),
                          Option::number("--limit", &options.limit),
                          Option::number("--component-small-max", &options.component_small_max),
                          Option::text("--format", &format),
                      });
    const std::string workspace_id =
        canonicalWorkspaceId(requiredOption(workspace, "--workspace-id"));
    const std::string_view path = requiredOption(db_path, "--db");
    if (format != "json" && format != "toon") {
        raise(Error::InvalidArguments, "--format must be json or toon");
    }
    options.workspace_id = workspace_id;
    options.ontology_id = ontology_id;

    const facet_sqlite::Database db = openWithSchema(path);
    const graph_diagnostics::Report report = graph_diagnostics::buildReport(db, options);
    writeStdout(format == "json" ? graph_diagnostics::reportJson(report)
                                 : graph_diagnostics::reportToon(report));
}

void runGraphGapRulesImportCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> input;
    readOptions(args, {Option::text("--db", &db_path), Option::text("--input", &input)});
    if (!db_path || !input) {
        raise(Error::InvalidArguments, "--db and --input are required");
    }
    // A file refused for what it holds is refused before the open, which would create a missing
    // database file.
    const std::string text = fd_io::readWholeFile(std::string(*input), fd_io::kFileErrors,
                                                  graph_diagnostics::kMaxRulesFileBytes);
    graph_diagnostics::checkRulesEnvelope(graph_diagnostics::parseRulesJson(text));
    const facet_sqlite::Database db = openWithSchema(*db_path);
    const std::uint64_t imported = graph_diagnostics::importRulesJson(db, text);
    std::string line;
    json_writer::Writer writer(line);
    writer.beginObject();
    writer.key("ok");
    writer.boolean(true);
    writer.key("imported");
    writer.integer(imported);
    writer.endObject();
    writeStdout(line);
}

namespace {

// Options shared by the three rule-evaluation commands, checked before the database is opened
// (the open would create a missing file).
struct RuleEvaluationCommand {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::string workspace_id;
    graph_diagnostics::RuleEvaluationOptions options;

    // The four valued options every one of the commands takes.
    std::vector<Option> table() {
        return {
            Option::text("--db", &db_path),
            Option::text("--workspace-id", &workspace),
            Option::text("--ontology-id", &options.ontology_id),
            Option::number("--limit", &options.limit),
        };
    }

    void finish() {
        workspace_id = canonicalWorkspaceId(requiredOption(workspace, "--workspace-id"));
        options.workspace_id = workspace_id;
        requiredOption(db_path, "--db");
    }
};

} // namespace

void runGraphRuleEvaluationsRunCommand(Args args) {
    RuleEvaluationCommand command;
    std::vector<Option> table = command.table();
    table.push_back(Option::flag("--no-remediation-actions",
                                 &command.options.create_remediation_actions, false));
    readOptions(args, table);
    command.finish();

    const facet_sqlite::Database db = openWithSchema(*command.db_path);
    const graph_diagnostics::RuleEvaluationRun run =
        graph_diagnostics::runRuleEvaluations(db, command.options);
    writeStdout(graph_diagnostics::ruleEvaluationRunJson(run));
}

void runGraphRuleEvaluationReadCommand(Args args, GraphRuleEvaluationReadMode mode) {
    RuleEvaluationCommand command;
    readOptions(args, command.table());
    command.finish();

    const facet_sqlite::Database db = openWithSchema(*command.db_path);
    writeStdout(mode == GraphRuleEvaluationReadMode::events
                    ? graph_diagnostics::ruleEventsJson(db, command.options)
                    : graph_diagnostics::ruleEvaluationsJson(db, command.options));
}

} // namespace tool
