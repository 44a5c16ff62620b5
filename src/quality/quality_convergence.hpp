// Quality convergence runs and the remediation actions they propose.
//
// A run counts three descriptions of one workspace's knowledge (the registry of schema and
// facet-definition facts, the native ontology tables, the live graph), adds the ontology coverage
// report and the graph diagnostics report, fingerprints its input, derives up to five remediation
// actions naming the agent tool to call, and renders three compact JSON documents (summary,
// report, actions). When asked it keeps the run in quality_convergence_run and its actions in
// quality_remediation_action. This module also owns the meaning of those rows (statuses,
// execution modes, issue types), the listing of a run's actions and the decision and status
// updates people and agents make on them, and the writers that copy stored JSON columns into a
// document, so the backend's routes answer with the same bytes as the tool.
//
// Every function runs on the caller's connection and thread and raises `Failure`; it prints
// nothing but warnings. Only `runConvergence` with persisting, `decideAction` and
// `updateActionStatus` write.
#pragma once

#include "store/facet_sqlite.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json_writer {
class Writer;
}

namespace quality_convergence {

// The texts of the statements the module runs, for the query-plan checks of the tests.
namespace sql {

inline constexpr std::string_view kRegistrySchemas =
    "SELECT COUNT(*) FROM agent_facts WHERE workspace_id = ?1 AND schema_id = 'loomcore:schema'";
inline constexpr std::string_view kRegistryGraphNodeSchemas =
    "SELECT COUNT(*) FROM agent_facts WHERE workspace_id = ?1 AND schema_id = 'loomcore:schema' "
    "AND json_extract(facets_json, '$.target') = 'graph_node'";
inline constexpr std::string_view kRegistryGraphEdgeSchemas =
    "SELECT COUNT(*) FROM agent_facts WHERE workspace_id = ?1 AND schema_id = 'loomcore:schema' "
    "AND json_extract(facets_json, '$.target') = 'graph_edge'";
inline constexpr std::string_view kRegistryFacetDefinitions =
    "SELECT COUNT(*) FROM agent_facts WHERE workspace_id = ?1 AND "
    "schema_id = 'loomcore:facet-definition'";
inline constexpr std::string_view kRegistryPropertyFacets =
    "SELECT COUNT(*) FROM agent_facts WHERE workspace_id = ?1 AND "
    "schema_id = 'loomcore:facet-definition' AND "
    "json_extract(facets_json, '$.facet_name') LIKE '%.property.%'";
inline constexpr std::string_view kNativeOntologies =
    "SELECT COUNT(*) FROM ontologies WHERE workspace_id = ?1";
inline constexpr std::string_view kNativeEntityTypes =
    "SELECT COUNT(*) FROM ontology_entity_types WHERE ontology_id = ?1";
inline constexpr std::string_view kNativeEdgeTypes =
    "SELECT COUNT(*) FROM ontology_edge_types WHERE ontology_id = ?1";
inline constexpr std::string_view kNativeUniqueEdgeLabels =
    "SELECT COUNT(DISTINCT edge_type) FROM ontology_edge_types WHERE ontology_id = ?1";
inline constexpr std::string_view kNativeValues =
    "SELECT COUNT(*) FROM ontology_values WHERE ontology_id = ?1";
inline constexpr std::string_view kNativeTriples =
    "SELECT COUNT(*) FROM ontology_triples_raw WHERE ontology_id = ?1";
inline constexpr std::string_view kGraphEntities =
    "SELECT COUNT(*) FROM graph_entity WHERE workspace_id = ?1 AND deprecated_at IS NULL";
inline constexpr std::string_view kGraphRelations =
    "SELECT COUNT(*) FROM graph_relation WHERE workspace_id = ?1 AND deprecated_at IS NULL";
inline constexpr std::string_view kGraphRelationProperties =
    "SELECT COUNT(*) FROM graph_relation_property grp JOIN graph_relation gr ON "
    "gr.relation_id = grp.relation_id WHERE gr.workspace_id = ?1 AND gr.deprecated_at IS NULL";
inline constexpr std::string_view kProjections =
    "SELECT COUNT(*) FROM projections WHERE scope = ?1 OR scope IS NULL";
inline constexpr std::string_view kProjectionResults =
    "SELECT COUNT(*) FROM graph_entity WHERE workspace_id = ?1 AND "
    "entity_type = 'ProjectionResult' AND deprecated_at IS NULL";

// A run id or action id already held by another workspace is left alone; the run then fails
// with WorkspaceMismatch instead of moving that workspace's row.
inline constexpr std::string_view kUpsertRun =
    "INSERT INTO quality_convergence_run (run_id, workspace_id, ontology_id, run_kind, status, "
    "canonical_layer, input_fingerprint, summary_json, report_json) VALUES (?1, ?2, ?3, "
    "'convergence', 'completed', 'quellfin_runtime_registry', ?4, ?5, ?6) "
    "ON CONFLICT(run_id) DO UPDATE SET status = excluded.status, "
    "summary_json = excluded.summary_json, report_json = excluded.report_json, "
    "updated_at_unix = unixepoch() "
    "WHERE quality_convergence_run.workspace_id = excluded.workspace_id";

inline constexpr std::string_view kUpsertAction =
    "INSERT INTO quality_remediation_action (action_id, run_id, workspace_id, ontology_id, "
    "issue_type, severity, confidence, reason, schema_id, entity_type, projection_id, "
    "evidence_json, mcp_tool, tool_args_json, execution_mode, idempotency_key, status) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, 'proposed') "
    "ON CONFLICT(action_id) DO UPDATE SET run_id = excluded.run_id, "
    "severity = excluded.severity, confidence = excluded.confidence, reason = excluded.reason, "
    "evidence_json = excluded.evidence_json, mcp_tool = excluded.mcp_tool, "
    "tool_args_json = excluded.tool_args_json, execution_mode = excluded.execution_mode, "
    "updated_at_unix = unixepoch() "
    "WHERE quality_remediation_action.workspace_id = excluded.workspace_id";

// "medium" and "warning" rank alike; any other severity word comes last.
inline constexpr std::string_view kListActions =
    "SELECT action_id, issue_type, severity, confidence, reason, schema_id, entity_type, "
    "projection_id, evidence_json, mcp_tool, tool_args_json, execution_mode, idempotency_key, "
    "status, decision_actor, decision_note, result_json, created_at_unix, updated_at_unix "
    "FROM quality_remediation_action WHERE run_id = ?1"
    " ORDER BY CASE severity WHEN 'critical' THEN 0 WHEN 'high' THEN 1 "
    "WHEN 'medium' THEN 2 WHEN 'warning' THEN 2 ELSE 3 END, action_id";
inline constexpr std::string_view kListActionsWithStatus =
    "SELECT action_id, issue_type, severity, confidence, reason, schema_id, entity_type, "
    "projection_id, evidence_json, mcp_tool, tool_args_json, execution_mode, idempotency_key, "
    "status, decision_actor, decision_note, result_json, created_at_unix, updated_at_unix "
    "FROM quality_remediation_action WHERE run_id = ?1 AND status = ?2"
    " ORDER BY CASE severity WHEN 'critical' THEN 0 WHEN 'high' THEN 1 "
    "WHEN 'medium' THEN 2 WHEN 'warning' THEN 2 ELSE 3 END, action_id";

inline constexpr std::string_view kGetRunReport =
    "SELECT report_json FROM quality_convergence_run WHERE run_id = ?1";
// Where the report is stored and whether it is a text or blob, whose size the row gives without
// the report being read.
inline constexpr std::string_view kRunReportPlace =
    "SELECT rowid, typeof(report_json) IN ('text', 'blob') FROM quality_convergence_run WHERE "
    "run_id = ?1";
inline constexpr std::string_view kListRuns =
    "SELECT run_id, workspace_id, ontology_id, run_kind, status, canonical_layer,\n"
    "       summary_json, created_at_unix, updated_at_unix\n"
    "FROM quality_convergence_run\n"
    "WHERE workspace_id = ?1\n"
    "ORDER BY created_at_unix DESC\n"
    "LIMIT ?2";
inline constexpr std::string_view kDecideAction =
    "UPDATE quality_remediation_action SET status = ?2, decision_actor = ?3, decision_note = ?4, "
    "decided_at_unix = unixepoch(), updated_at_unix = unixepoch() WHERE action_id = ?1 AND "
    "status IN ('proposed', 'approved', 'rejected')";

inline constexpr std::string_view kUpdateActionStatus =
    "UPDATE quality_remediation_action SET status = ?2, result_json = ?3, "
    "updated_at_unix = unixepoch(), applied_at_unix = CASE WHEN ?2 = 'applied' THEN unixepoch() "
    "ELSE applied_at_unix END WHERE action_id = ?1";

} // namespace sql

// ---------------------------------------------------------------------------------------------
// Vocabulary of the rows

// The statuses of an action row. Every insert writes "proposed"; decisions set "approved" or
// "rejected"; outcomes reported later set any of the six.
inline constexpr std::array<std::string_view, 6> kActionStatuses = {
    "proposed", "approved", "rejected", "applied", "failed", "skipped"};

// The execution modes the table accepts. Convergence actions use "manual", and "diagnostic_only"
// for the relation materialisation gap; nothing in the system acts on the mode.
inline constexpr std::string_view kModeDiagnosticOnly = "diagnostic_only";
inline constexpr std::string_view kModeManual = "manual";
inline constexpr std::string_view kModeAutoSafe = "auto_safe";
inline constexpr std::string_view kModeAutoAllowed = "auto_allowed";
inline constexpr std::array<std::string_view, 4> kExecutionModes = {
    kModeDiagnosticOnly, kModeManual, kModeAutoSafe, kModeAutoAllowed};

// The issue types: the five of the convergence rules, and the one rule evaluations write.
inline constexpr std::string_view kIssueEntityRegistryMismatch = "native_entity_registry_mismatch";
inline constexpr std::string_view kIssueEdgeGranularityMismatch =
    "native_edge_registry_granularity_mismatch";
inline constexpr std::string_view kIssueRelationMaterializationGap =
    "runtime_graph_relation_materialization_gap";
inline constexpr std::string_view kIssueOntologyCoverageGap = "ontology_coverage_gap";
inline constexpr std::string_view kIssueGraphDiagnostics = "graph_diagnostics_issues";
inline constexpr std::string_view kIssueRuleValidTransition = "graph_rule_valid_transition";
inline constexpr std::array<std::string_view, 6> kIssueTypes = {
    kIssueEntityRegistryMismatch, kIssueEdgeGranularityMismatch, kIssueRelationMaterializationGap,
    kIssueOntologyCoverageGap,    kIssueGraphDiagnostics,        kIssueRuleValidTransition};

// Run kinds and the layer each takes as reference.
inline constexpr std::string_view kRunKindConvergence = "convergence";
inline constexpr std::string_view kRunKindRuleEvaluation = "graph_rule_evaluation";
inline constexpr std::string_view kCanonicalLayer = "quellfin_runtime_registry";
inline constexpr std::string_view kRuleEvaluationCanonicalLayer = "runtime_graph";

// The agent tools convergence actions name.
inline constexpr std::string_view kToolSchemaSyncPreview = "quellfin_schema_sync_preview";
inline constexpr std::string_view kToolGraphDiagnostics = "quellfin_graph_diagnostics";
inline constexpr std::string_view kToolCoverage = "quellfin_coverage";

// ---------------------------------------------------------------------------------------------
// Records

// The layer counts of one run.
struct Counts {
    std::uint64_t registry_schemas = 0;
    std::uint64_t registry_graph_node_schemas = 0;
    std::uint64_t registry_graph_edge_schemas = 0;
    std::uint64_t registry_facet_definitions = 0;
    std::uint64_t registry_property_facets = 0;
    std::uint64_t native_ontologies = 0;
    std::uint64_t native_entity_types = 0;
    std::uint64_t native_edge_types = 0;
    std::uint64_t native_unique_edge_labels = 0;
    std::uint64_t native_values = 0;
    std::uint64_t native_triples = 0;
    std::uint64_t graph_entities = 0;
    std::uint64_t graph_relations = 0;
    std::uint64_t graph_relation_properties = 0;
    std::uint64_t projections = 0;
    std::uint64_t projection_results = 0;
    // 0 when the coverage report is unavailable.
    std::uint64_t coverage_total_nodes = 0;
    std::uint64_t coverage_covered_nodes = 0;
    std::uint64_t coverage_gaps = 0;
    // 0 when the diagnostics report is unavailable.
    std::uint64_t diagnostics_issues = 0;
    bool coverage_available = true;
    bool diagnostics_available = true;

    bool operator==(const Counts&) const = default;
};

// One remediation proposal. Convergence actions leave schema_id, entity_type and projection_id
// absent.
struct Action {
    std::string action_id;
    std::string_view issue_type;
    std::string_view severity;
    double confidence = 0.0;
    std::string reason;
    std::optional<std::string> schema_id;
    std::optional<std::string> entity_type;
    std::optional<std::string> projection_id;
    // Compact JSON objects.
    std::string evidence_json;
    std::optional<std::string_view> mcp_tool;
    std::string tool_args_json;
    std::string_view execution_mode;
    // For convergence actions the 64 hex digits of `hashText(issue_type, evidence_json)`.
    std::string idempotency_key;
};

// What a rule proposes before `appendAction` gives it its key and id.
struct PartialAction {
    std::string_view issue_type;
    std::string_view severity;
    double confidence = 0.0;
    std::string reason;
    std::string evidence_json;
    std::optional<std::string_view> mcp_tool;
    std::string tool_args_json;
    std::string_view execution_mode;
};

struct RunOptions {
    // Already canonical.
    std::string_view workspace_id{};
    // Absent: the ontology the diagnostics report would pick.
    std::optional<std::string_view> ontology_id{};
    // Passed unchanged to the diagnostics report.
    std::uint64_t limit = 200;
    std::uint64_t component_small_max = 2;
    bool persist = true;
};

struct RunResult {
    std::string run_id;
    std::string workspace_id;
    // Always set by a run.
    std::optional<std::string> ontology_id;
    std::string summary_json;
    std::string report_json;
    std::string actions_json;
    std::size_t actions_total = 0;
    bool persisted = false;
};

// ---------------------------------------------------------------------------------------------
// The run

// Counts, reports, actions, documents and, when `options.persist`, the run row and its action
// rows in one transaction (joining the caller's when one is open). A failing coverage or
// diagnostics report only logs a warning and marks itself unavailable. Raises the ontology
// resolution's and the counts' errors (PrepareFailed, BindFailed, StepFailed), and when
// persisting ExecFailed, StepFailed (a foreign key, check or unique index refusing a row) and
// WorkspaceMismatch (an ontology, run id or action id of another workspace); then nothing of the
// run is kept.
RunResult runConvergence(const facet_sqlite::Database& db, const RunOptions& options);

// One COUNT statement with ?1 bound to the workspace id (or, for `countForOntology`, the
// ontology id): its first column, a negative value read as 0, no row as 0. Raises
// PrepareFailed, BindFailed, StepFailed.
std::uint64_t count(const facet_sqlite::Database& db, std::string_view statement,
                    std::string_view workspace_id);
std::uint64_t countForOntology(const facet_sqlite::Database& db, std::string_view statement,
                               std::string_view ontology_id);

// The sixteen counts, in the record's order; the coverage and diagnostics fields untouched.
Counts loadCounts(const facet_sqlite::Database& db, std::string_view workspace_id,
                  std::string_view ontology_id);

// The SHA-256 of `first`, "|", `second` as 64 lowercase hex digits.
std::string hashText(std::string_view first, std::string_view second);

// "quality::<workspace>::<milliseconds since the epoch>".
std::string makeRunId(std::string_view workspace_id, std::uint64_t unix_millis);
std::string makeRunId(std::string_view workspace_id);

// The hash of "quality" and workspace|ontology|registry_schemas|registry_facet_definitions|
// native_entity_types|native_edge_types|graph_entities|graph_relations: the counters that say
// what the run was given, not what the reports found.
std::string makeFingerprint(std::string_view workspace_id, std::string_view ontology_id,
                            const Counts& counts);

// Keys the proposal by its issue type and evidence, names it "quality::<ws>::<12 hex>" and
// appends it.
void appendAction(std::vector<Action>& actions, std::string_view workspace_id,
                  PartialAction partial);

// The five rules, in order: entity registry mismatch, edge granularity mismatch, relation
// materialisation gap, coverage gaps, diagnostics issues.
std::vector<Action> buildActions(const Counts& counts, std::string_view workspace_id,
                                 std::string_view ontology_id);

// The two upserts of a persisted run, each one statement. The caller holds the transaction.
// Raise PrepareFailed, BindFailed, StepFailed, WorkspaceMismatch.
void persistRun(const facet_sqlite::Database& db, std::string_view run_id,
                std::string_view workspace_id, std::string_view ontology_id,
                std::string_view fingerprint, std::string_view summary_json,
                std::string_view report_json);
void persistAction(const facet_sqlite::Database& db, std::string_view run_id,
                   std::string_view workspace_id, std::string_view ontology_id,
                   const Action& action);

// ---------------------------------------------------------------------------------------------
// Documents (compact JSON, no final line feed)

std::string renderSummaryJson(const Counts& counts);
void renderLayerCounts(json_writer::Writer& writer, const Counts& counts);
std::string renderReportJson(std::string_view run_id, std::string_view workspace_id,
                             std::string_view ontology_id, std::string_view fingerprint,
                             const Counts& counts, const std::vector<Action>& actions);
std::string renderActionsJson(const std::vector<Action>& actions);
void writeActionsArray(json_writer::Writer& writer, const std::vector<Action>& actions);

// A stored JSON column as a value: an empty text is {} silently; otherwise the text trimmed of
// spaces, tabs, CR and LF when it is one complete JSON object or array (repeated member names
// allowed), else {} with a warning naming the stored length, so one damaged row never makes a
// listing unreadable.
void writeRawJsonObject(json_writer::Writer& writer, std::string_view json_text);

// A column of a row: NULL as null, else its text up to the first zero byte as a JSON string.
void writeOptionalColumnString(json_writer::Writer& writer, const facet_sqlite::Statement& stmt,
                               int column);

// ---------------------------------------------------------------------------------------------
// Remediation actions: listing, decisions and status reports

// {"kind":"quality_remediation_actions","run_id":...,"actions":[...]} with the run's actions
// (only those of `status` when given), most severe first ("critical", "high", "medium" and
// "warning" alike, anything else last), then by action id. Raises PrepareFailed, BindFailed,
// StepFailed.
std::string actionsJson(const facet_sqlite::Database& db, std::string_view run_id,
                        std::optional<std::string_view> status);

// One row of the listing statement as an object.
void writeActionRowJson(json_writer::Writer& writer, const facet_sqlite::Statement& stmt);

// A text column up to its first zero byte; NULL reads as empty.
std::string_view columnText(const facet_sqlite::Statement& stmt, int column);

// Records "approved" or "rejected" (exactly) with its actor and note, both NULL when absent, on
// an action that is still proposed or decided. Raises InvalidArguments for another decision,
// NotFound when no such open action exists, and the store's errors.
void decideAction(const facet_sqlite::Database& db, std::string_view action_id,
                  std::string_view decision, std::optional<std::string_view> actor,
                  std::optional<std::string_view> note);

bool isActionStatus(std::string_view text);

// Sets any of the six statuses and the result text (stored as given once it is one JSON text);
// "applied" also stamps applied_at_unix. Raises InvalidArguments for another status,
// json_reader::StoredJsonRefusal for a result that is not JSON, NotFound for an unknown action,
// and the store's errors; a refusal writes nothing.
void updateActionStatus(const facet_sqlite::Database& db, std::string_view action_id,
                        std::string_view status, std::string_view result_json);

// ---------------------------------------------------------------------------------------------
// Stored runs, as the backend reads them

// The stored report of one run, byte for byte (a NULL column is the empty text). The copy takes
// its room through growth_watch.hpp before any of the report is read, so that a watch on the
// thread can refuse a report too large for it. Raises NotFound for an unknown run, and
// PrepareFailed, BindFailed, StepFailed.
std::string getRunJson(const facet_sqlite::Database& db, std::string_view run_id);

// {"kind":"quality_convergence_runs","workspace_id",...,"runs":[...]}: the workspace's newest
// `limit` runs (a limit beyond the signed 64-bit range reads as its largest value), each with
// its stored summary. Runs of the same second keep SQLite's order. Raises PrepareFailed,
// BindFailed, StepFailed.
std::string listRunsJson(const facet_sqlite::Database& db, std::string_view workspace_id,
                         std::uint64_t limit);

} // namespace quality_convergence
