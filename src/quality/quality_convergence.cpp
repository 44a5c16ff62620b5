// The convergence run: counts, reports, fingerprint, the five action rules and persistence; and
// the decision and status updates of remediation actions. The documents are in
// quality_convergence_output.cpp.
#include "quality/quality_convergence.hpp"

#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/sha256.hpp"
#include "ontology/ontology_sqlite.hpp"
#include "quality/graph_diagnostics.hpp"
#include "store/collections_sqlite.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace quality_convergence {

namespace {

// Runs a statement that counts rows for one bound id and gives its first column. A statement
// without a row counts as 0. The cast at the end would turn -1 into 18446744073709551615, so a
// negative value is clamped to 0 first. A step that raises is not caught here, so it is not
// mistaken for a zero count.
std::uint64_t countBound(const facet_sqlite::Database& db, std::string_view statement,
                         std::string_view bound) {
    facet_sqlite::Statement stmt(db, statement);
    stmt.bindText(1, bound);
    if (!stmt.step()) {
        return 0;
    }
    const std::int64_t value = stmt.columnInt64(0);
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// A compact object of named counts, in the order given.
std::string evidenceJson(std::initializer_list<std::pair<std::string_view, std::uint64_t>> items) {
    // The order of the items is part of the result: {{"a", 1}, {"b", 2}} gives {"a":1,"b":2}.
    // appendAction hashes this text into the action's key, so renaming, adding or reordering items
    // in buildActions gives the same finding a new key and a new action id.
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    for (const auto& [name, value] : items) {
        writer.key(name);
        writer.integer(value);
    }
    writer.endObject();
    return out;
}

// Arguments for the schema sync preview and graph diagnostics tools. They stay out of the hash in
// appendAction, so a change here leaves action ids as they were.
std::string workspaceOntologyArgs(std::string_view workspace_id, std::string_view ontology_id) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("workspace_id");
    writer.string(workspace_id);
    writer.key("ontology_id");
    writer.string(ontology_id);
    writer.endObject();
    return out;
}

// The coverage tool is given the workspace id under the name "domain"; runConvergence passes the
// same id to coverageReport, so the suggested call asks about the same subject as the count behind
// it.
std::string domainArgs(std::string_view workspace_id) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("domain");
    writer.string(workspace_id);
    writer.endObject();
    return out;
}

std::string decimal(std::uint64_t value) {
    return std::to_string(value);
}

} // namespace

// For statements that filter by workspace. This and countForOntology run the same code and differ
// only in the id the caller has to pass. Both ids are string views, so mixing them up compiles and
// simply counts against the wrong id.
std::uint64_t count(const facet_sqlite::Database& db, std::string_view statement,
                    std::string_view workspace_id) {
    return countBound(db, statement, workspace_id);
}

std::uint64_t countForOntology(const facet_sqlite::Database& db, std::string_view statement,
                               std::string_view ontology_id) {
    return countBound(db, statement, ontology_id);
}

// Fills the registry, native and graph counts, one query each. Ontologies, registry, graph and
// projections are counted by workspace, while types, labels, values and triples are counted within
// the one ontology. The coverage and diagnostics fields are left at their initial values;
// runConvergence sets them later from the two reports.
Counts loadCounts(const facet_sqlite::Database& db, std::string_view workspace_id,
                  std::string_view ontology_id) {
    Counts c;
    c.registry_schemas = count(db, sql::kRegistrySchemas, workspace_id);
    c.registry_graph_node_schemas = count(db, sql::kRegistryGraphNodeSchemas, workspace_id);
    c.registry_graph_edge_schemas = count(db, sql::kRegistryGraphEdgeSchemas, workspace_id);
    c.registry_facet_definitions = count(db, sql::kRegistryFacetDefinitions, workspace_id);
    c.registry_property_facets = count(db, sql::kRegistryPropertyFacets, workspace_id);
    c.native_ontologies = count(db, sql::kNativeOntologies, workspace_id);
    c.native_entity_types = countForOntology(db, sql::kNativeEntityTypes, ontology_id);
    c.native_edge_types = countForOntology(db, sql::kNativeEdgeTypes, ontology_id);
    c.native_unique_edge_labels = countForOntology(db, sql::kNativeUniqueEdgeLabels, ontology_id);
    c.native_values = countForOntology(db, sql::kNativeValues, ontology_id);
    c.native_triples = countForOntology(db, sql::kNativeTriples, ontology_id);
    c.graph_entities = count(db, sql::kGraphEntities, workspace_id);
    c.graph_relations = count(db, sql::kGraphRelations, workspace_id);
    c.graph_relation_properties = count(db, sql::kGraphRelationProperties, workspace_id);
    c.projections = count(db, sql::kProjections, workspace_id);
    c.projection_results = count(db, sql::kProjectionResults, workspace_id);
    return c;
}

// The separator keeps the boundary between the two parts in the hash: "ab" with "c" hashes "ab|c",
// while "a" with "bc" hashes "a|bc". Stored keys and fingerprints depend on this exact layout.
std::string hashText(std::string_view first, std::string_view second) {
    std::string input;
    // The extra 1 is room for the separator, so the appends below need no second allocation.
    input.reserve(first.size() + 1 + second.size());
    input.append(first);
    input.push_back('|');
    input.append(second);
    return sha256::hex(input);
}

// Workspace "w" at 1500 ms gives "quality::w::1500". Taking the time as an argument makes the id
// repeatable for a given input; the overload below supplies the clock.
std::string makeRunId(std::string_view workspace_id, std::uint64_t unix_millis) {
    std::string id = "quality::";
    id.append(workspace_id);
    id.append("::");
    id.append(decimal(unix_millis));
    return id;
}

std::string makeRunId(std::string_view workspace_id) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // A clock set before 1970 gives negative milliseconds, which the unsigned cast would turn into
    // a huge number; they become 0 instead.
    return makeRunId(workspace_id, static_cast<std::uint64_t>(std::max<std::int64_t>(millis, 0)));
}

// Equal ids and equal values of these six counts give the same fingerprint, whatever the run id or
// time. The coverage and diagnostics results do not enter it, so a run whose reports failed still
// matches one where they succeeded. The position of each value matters: for workspace "w",
// ontology "o" and counts 3, 2, 5, 4, 10, 7 the text is "w|o|3|2|5|4|10|7", hashed behind
// "quality|".
std::string makeFingerprint(std::string_view workspace_id, std::string_view ontology_id,
                            const Counts& counts) {
    std::string text(workspace_id);
    text.push_back('|');
    text.append(ontology_id);
    for (const std::uint64_t value :
         {counts.registry_schemas, counts.registry_facet_definitions, counts.native_entity_types,
          counts.native_edge_types, counts.graph_entities, counts.graph_relations}) {
        text.push_back('|');
        text.append(decimal(value));
    }
    return hashText("quality", text);
}

// Completes a rule's partial action with its identity and appends it. The identity comes from the
// issue type and the evidence, not from the run or the wording: the same finding with the same
// counts gets the same id in a later run, while a coverage gap count going from 3 to 2 changes the
// evidence and so the id. Reason, severity and confidence can change without touching it.
void appendAction(std::vector<Action>& actions, std::string_view workspace_id,
                  PartialAction partial) {
    Action action;
    // This has to come before the moves below, because evidence_json is handed over to the action
    // there and its text could no longer be hashed.
    action.idempotency_key = hashText(partial.issue_type, partial.evidence_json);
    action.action_id = "quality::";
    action.action_id.append(workspace_id);
    action.action_id.append("::");
    // The id carries the first 12 of the 64 hex digits, which keeps it short; the full hash stays
    // in idempotency_key.
    action.action_id.append(std::string_view(action.idempotency_key).substr(0, 12));
    action.issue_type = partial.issue_type;
    action.severity = partial.severity;
    action.confidence = partial.confidence;
    action.reason = std::move(partial.reason);
    action.evidence_json = std::move(partial.evidence_json);
    action.mcp_tool = partial.mcp_tool;
    action.tool_args_json = std::move(partial.tool_args_json);
    action.execution_mode = partial.execution_mode;
    actions.push_back(std::move(action));
}

// Tests five independent conditions in a fixed order, and each adds at most one action, so the
// result holds between none and five. It reads nothing but its arguments. The coverage and
// diagnostics rules therefore depend on runConvergence having put the report results into the
// counts beforehand.
std::vector<Action> buildActions(const Counts& c, std::string_view workspace_id,
                                 std::string_view ontology_id) {
    std::vector<Action> actions;
    // No guard against zero: a registry without node schemas next to a typed ontology is
    // exactly the gap the sync preview closes.
    if (c.registry_graph_node_schemas != c.native_entity_types) {
        appendAction(actions, workspace_id,
                     {.issue_type = kIssueEntityRegistryMismatch,
                      .severity = "high",
                      .confidence = 0.9,
                      .reason = "Registry has " + decimal(c.registry_graph_node_schemas) +
                                " graph_node schemas while native ontology has " +
                                decimal(c.native_entity_types) + " entity types.",
                      .evidence_json = evidenceJson(
                          {{"registry_graph_node_schemas", c.registry_graph_node_schemas},
                           {"native_entity_types", c.native_entity_types}}),
                      .mcp_tool = kToolSchemaSyncPreview,
                      .tool_args_json = workspaceOntologyArgs(workspace_id, ontology_id),
                      .execution_mode = kModeManual});
    }
    // Registry edge schemas are compared with unique labels, not with edge types, since several
    // types can share a label. With 4 schemas, 4 labels and 9 edge types nothing is raised; with 5
    // schemas and 4 labels it is. A zero on either side also raises nothing, unlike the node rule
    // above. The edge type count still goes into the evidence, so a change in it alone gives the
    // action a new id.
    if (c.registry_graph_edge_schemas > 0 && c.native_unique_edge_labels > 0 &&
        c.registry_graph_edge_schemas != c.native_unique_edge_labels) {
        appendAction(actions, workspace_id,
                     {.issue_type = kIssueEdgeGranularityMismatch,
                      .severity = "medium",
                      .confidence = 0.85,
                      .reason = "Registry has " + decimal(c.registry_graph_edge_schemas) +
                                " graph_edge schemas while native ontology has " +
                                decimal(c.native_unique_edge_labels) + " unique edge labels.",
                      .evidence_json = evidenceJson(
                          {{"registry_graph_edge_schemas", c.registry_graph_edge_schemas},
                           {"native_unique_edge_labels", c.native_unique_edge_labels},
                           {"native_edge_types", c.native_edge_types}}),
                      .mcp_tool = kToolSchemaSyncPreview,
                      .tool_args_json = workspaceOntologyArgs(workspace_id, ontology_id),
                      .execution_mode = kModeManual});
    }
    // Edge schemas and entities must both exist before missing relations count as a gap: 12
    // entities, 3 edge schemas and 0 relations raise it, and a single relation ends it. The
    // relation count in the evidence is thus 0 whenever this action appears.
    if (c.registry_graph_edge_schemas > 0 && c.graph_entities > 0 && c.graph_relations == 0) {
        appendAction(
            actions, workspace_id,
            {.issue_type = kIssueRelationMaterializationGap,
             .severity = "critical",
             .confidence = 0.95,
             .reason = "Runtime graph has " + decimal(c.graph_entities) +
                       " entities but no materialized relations while " +
                       decimal(c.registry_graph_edge_schemas) + " graph_edge schemas exist.",
             .evidence_json =
                 evidenceJson({{"graph_entities", c.graph_entities},
                               {"graph_relations", c.graph_relations},
                               {"registry_graph_edge_schemas", c.registry_graph_edge_schemas}}),
             .mcp_tool = kToolGraphDiagnostics,
             .tool_args_json = workspaceOntologyArgs(workspace_id, ontology_id),
             .execution_mode = kModeDiagnosticOnly});
    }
    // If the coverage report failed, the gap count was never assigned, so this rule does not take
    // the failure for a finding; the availability flag in the counts records it instead.
    if (c.coverage_gaps > 0) {
        appendAction(
            actions, workspace_id,
            {.issue_type = kIssueOntologyCoverageGap,
             .severity = "high",
             .confidence = 0.9,
             .reason = "Coverage report has " + decimal(c.coverage_gaps) + " ontology gaps.",
             .evidence_json = evidenceJson({{"coverage_gaps", c.coverage_gaps},
                                            {"covered_nodes", c.coverage_covered_nodes},
                                            {"total_nodes", c.coverage_total_nodes}}),
             .mcp_tool = kToolCoverage,
             .tool_args_json = domainArgs(workspace_id),
             .execution_mode = kModeManual});
    }
    if (c.diagnostics_issues > 0) {
        appendAction(
            actions, workspace_id,
            {.issue_type = kIssueGraphDiagnostics,
             .severity = "high",
             .confidence = 0.9,
             .reason = "Graph diagnostics reported " + decimal(c.diagnostics_issues) + " issues.",
             .evidence_json = evidenceJson({{"diagnostics_issues", c.diagnostics_issues}}),
             .mcp_tool = kToolGraphDiagnostics,
             .tool_args_json = workspaceOntologyArgs(workspace_id, ontology_id),
             .execution_mode = kModeManual});
    }
    return actions;
}

// Parameter numbers must follow the order in the statement. Nothing is committed here: the
// caller's transaction covers this row and its actions together.
void persistRun(const facet_sqlite::Database& db, std::string_view run_id,
                std::string_view workspace_id, std::string_view ontology_id,
                std::string_view fingerprint, std::string_view summary_json,
                std::string_view report_json) {
    facet_sqlite::Statement stmt(db, sql::kUpsertRun);
    stmt.bindText(1, run_id)
        .bindText(2, workspace_id)
        .bindText(3, ontology_id)
        .bindText(4, fingerprint)
        .bindText(5, summary_json)
        .bindText(6, report_json);
    stmt.stepDone();
    // No changed row means that the id already exists under another workspace. Raising keeps the
    // caller from going on to write actions for a run that was not stored.
    if (db.changes() == 0) {
        raise(Error::WorkspaceMismatch,
              "run id " + std::string(run_id) + " belongs to another workspace");
    }
}

// The same ownership rule as for the run row, applied to the action id. The schema, entity type
// and projection fields are optional; appendAction leaves them unset.
void persistAction(const facet_sqlite::Database& db, std::string_view run_id,
                   std::string_view workspace_id, std::string_view ontology_id,
                   const Action& action) {
    facet_sqlite::Statement stmt(db, sql::kUpsertAction);
    stmt.bindText(1, action.action_id)
        .bindText(2, run_id)
        .bindText(3, workspace_id)
        .bindText(4, ontology_id)
        .bindText(5, action.issue_type)
        .bindText(6, action.severity)
        .bindDouble(7, action.confidence)
        .bindText(8, action.reason)
        .bindOptionalText(9, action.schema_id)
        .bindOptionalText(10, action.entity_type)
        .bindOptionalText(11, action.projection_id)
        .bindText(12, action.evidence_json)
        .bindOptionalText(13, action.mcp_tool)
        .bindText(14, action.tool_args_json)
        .bindText(15, action.execution_mode)
        .bindText(16, action.idempotency_key);
    stmt.stepDone();
    if (db.changes() == 0) {
        raise(Error::WorkspaceMismatch,
              "action id " + action.action_id + " belongs to another workspace");
    }
}

// Measures first, then renders, and writes last. Counts and reports are gathered before the
// actions are built, because the rules read them, and all three documents are finished before the
// transaction opens. Without options.persist the documents are still returned in full, and the run
// and its actions are not stored.
RunResult runConvergence(const facet_sqlite::Database& db, const RunOptions& options) {
    const std::string workspace_id(options.workspace_id);
    // An ontology id from the caller is used as given; the resolver is asked only when there is
    // none. Whether the ontology belongs to another workspace is checked further down, and only
    // for runs that persist.
    const std::string ontology_id =
        options.ontology_id ? std::string(*options.ontology_id)
                            : graph_diagnostics::resolveOntologyId(db, workspace_id, std::nullopt);

    Counts counts = loadCounts(db, workspace_id, ontology_id);

    // The two reports are outside judgements: a run without them still says how the three
    // layers compare, so their failure is a warning and an availability flag, never the run's.
    try {
        // The three coverage counts are assigned after the report has returned, so a failing
        // report leaves all of them untouched rather than half filled. Only Failure is caught; any
        // other exception still ends the run.
        const ontology_sqlite::CoverageReport coverage =
            ontology_sqlite::coverageReport(db, workspace_id);
        counts.coverage_total_nodes = coverage.summary.total_nodes;
        counts.coverage_covered_nodes = coverage.summary.covered_nodes;
        counts.coverage_gaps = coverage.gaps.size();
    } catch (const Failure& failure) {
        diagnostics::warning("convergence coverage report unavailable: " +
                             std::string(errorName(failure.code())));
        counts.coverage_available = false;
    }
    // A separate try block, so that a failed coverage report does not stop the diagnostics report
    // from being built, and the other way round.
    try {
        const graph_diagnostics::Report report = graph_diagnostics::buildReport(
            db, {.workspace_id = workspace_id,
                 .ontology_id = ontology_id,
                 .limit = options.limit,
                 .component_small_max = options.component_small_max});
        counts.diagnostics_issues = report.issues.size();
    } catch (const Failure& failure) {
        diagnostics::warning("convergence diagnostics report unavailable: " +
                             std::string(errorName(failure.code())));
        counts.diagnostics_available = false;
    }

    RunResult result;
    result.run_id = makeRunId(workspace_id);
    const std::string fingerprint = makeFingerprint(workspace_id, ontology_id, counts);
    result.summary_json = renderSummaryJson(counts);
    const std::vector<Action> actions = buildActions(counts, workspace_id, ontology_id);
    result.actions_json = renderActionsJson(actions);
    result.report_json =
        renderReportJson(result.run_id, workspace_id, ontology_id, fingerprint, counts, actions);

    if (options.persist) {
        facet_sqlite::Transaction transaction(db);
        // A run and its actions naming another workspace's ontology would tie this workspace's
        // backup to that workspace: loaded anywhere, it would be refused.
        collections_sqlite::refuseOntologyOfAnotherWorkspace(db, ontology_id, workspace_id);
        // The run row is written before the actions that carry its id. If any of these writes
        // raises, commit is not reached, so a run is not committed with only some of its actions.
        persistRun(db, result.run_id, workspace_id, ontology_id, fingerprint, result.summary_json,
                   result.report_json);
        for (const Action& action : actions) {
            persistAction(db, result.run_id, workspace_id, ontology_id, action);
        }
        transaction.commit();
    }

    result.workspace_id = workspace_id;
    result.ontology_id = ontology_id;
    result.actions_total = actions.size();
    // Reached only after a successful commit when persisting was asked for, since every failure
    // above leaves by exception; the option's value is therefore also the outcome.
    result.persisted = options.persist;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Decisions and status reports

bool isActionStatus(std::string_view text) {
    // The comparison is exact, so a different case or a stray space makes the status unknown.
    return std::find(kActionStatuses.begin(), kActionStatuses.end(), text) != kActionStatuses.end();
}

void decideAction(const facet_sqlite::Database& db, std::string_view action_id,
                  std::string_view decision, std::optional<std::string_view> actor,
                  std::optional<std::string_view> note) {
    // Narrower than isActionStatus: a decision is one of these two words, whatever other statuses
    // the list holds. The check runs before the statement is prepared, so a bad word changes
    // nothing.
    if (decision != "approved" && decision != "rejected") {
        raise(Error::InvalidArguments, "decision must be approved or rejected");
    }
    facet_sqlite::Statement stmt(db, sql::kDecideAction);
    stmt.bindText(1, action_id)
        .bindText(2, decision)
        .bindOptionalText(3, actor)
        .bindOptionalText(4, note);
    stmt.stepDone();
    // An update that matches no row is not an error to SQLite, so the change count is what tells
    // the caller that the decision was not recorded.
    if (db.changes() == 0) {
        raise(Error::NotFound, "no open action " + std::string(action_id));
    }
}

void updateActionStatus(const facet_sqlite::Database& db, std::string_view action_id,
                        std::string_view status, std::string_view result_json) {
    if (!isActionStatus(status)) {
        raise(Error::InvalidArguments, "unknown action status " + std::string(status));
    }
    // The result must be a JSON object or array, so {"ok":true} passes while a bare number or
    // string is refused. Checking before the update keeps the stored status and result as they
    // were when the text is refused.
    json_reader::checkStoredJson(result_json, json_reader::StoredJsonKinds::object_or_array);
    facet_sqlite::Statement stmt(db, sql::kUpdateActionStatus);
    stmt.bindText(1, action_id).bindText(2, status).bindText(3, result_json);
    stmt.stepDone();
    if (db.changes() == 0) {
        raise(Error::NotFound, "no action " + std::string(action_id));
    }
}

} // namespace quality_convergence
