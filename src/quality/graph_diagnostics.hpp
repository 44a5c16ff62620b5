// Gap rules and the graph diagnostics report of one workspace.
//
// A gap rule (a row of graph_gap_rules) says how many relations of one type an entity of one type
// must have. This module owns the loaded rule record and its loading, the choice of the ontology a
// workspace is judged against, a rule's entity filter and the prepared relation counters, the
// report builder with its nine issue kinds, the report's JSON and TOON documents, the import
// of a gap-rules file, and rule evaluations: per (rule, entity) states, their transition events,
// the run rows and remediation proposals they leave, and their documents. It prints nothing: the
// tool and the backend call the same operations.
//
// Every function runs on the caller's connection and thread and raises `Failure`. A failed SQLite
// step is always an error (StepFailed), never taken for the end of a scan: a report that quietly
// stopped early would look like a clean graph, and a run that committed half its pairs would
// record transitions that never happened. Only the import and the evaluation run write, each
// inside one transaction that joins the caller's when one is open.
#pragma once

#include "base/json_reader.hpp"
#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace json_writer {
class Writer;
}

namespace graph_diagnostics {

// The texts of the statements the module runs, for the query-plan checks of the tests.
namespace sql {

inline constexpr std::string_view kWorkspaceDefaultOntology =
    "SELECT default_ontology_id FROM workspace_settings WHERE workspace_id = ?1 AND "
    "default_ontology_id IS NOT NULL";

inline constexpr std::string_view kFallbackOntology =
    "SELECT ontology_id FROM ontologies WHERE workspace_id = ?1 ORDER BY CASE "
    "WHEN ontology_id = ?1 THEN 0 WHEN ontology_id = ?2 THEN 1 WHEN ontology_id = ?3 THEN 2 "
    "ELSE 3 END, ontology_id LIMIT 1";

inline constexpr std::string_view kLoadRules =
    "SELECT rule_id, ontology_id, workspace_id, entity_type, relation_type, direction, "
    "target_entity_type, min_count, max_count, severity, label, enabled, metadata_json "
    "FROM graph_gap_rules WHERE ontology_id = ?1 AND enabled != 0 AND workspace_id = ?2 "
    "ORDER BY rule_id";

inline constexpr std::string_view kCountOut =
    "SELECT COUNT(*) FROM graph_relation r JOIN graph_entity target ON target.entity_id = "
    "r.target_id WHERE r.workspace_id = ?1 AND r.source_id = ?2 AND r.relation_type = ?3 AND "
    "r.deprecated_at IS NULL AND (?4 IS NULL OR target.entity_type = ?4)";

inline constexpr std::string_view kCountIn =
    "SELECT COUNT(*) FROM graph_relation r JOIN graph_entity source ON source.entity_id = "
    "r.source_id WHERE r.workspace_id = ?1 AND r.target_id = ?2 AND r.relation_type = ?3 AND "
    "r.deprecated_at IS NULL AND (?4 IS NULL OR source.entity_type = ?4)";

// The unary plus keeps the planner off the workspace index, which would read every relation of
// the workspace per subject, and on the two endpoint indexes of the OR.
inline constexpr std::string_view kCountEither =
    "SELECT COUNT(*) FROM graph_relation r JOIN graph_entity source ON source.entity_id = "
    "r.source_id JOIN graph_entity target ON target.entity_id = r.target_id WHERE "
    "+r.workspace_id = ?1 AND (r.source_id = ?2 OR r.target_id = ?2) AND r.relation_type = ?3 AND "
    "r.deprecated_at IS NULL AND (?4 IS NULL OR source.entity_type = ?4 OR target.entity_type = "
    "?4)";

inline constexpr std::string_view kOntologyExists =
    "SELECT 1 FROM ontologies WHERE ontology_id = ?1 LIMIT 1";

inline constexpr std::string_view kRuleSubjects =
    "SELECT entity_id, metadata_json FROM graph_entity WHERE workspace_id = ?1 AND "
    "entity_type = ?2 AND deprecated_at IS NULL ORDER BY entity_id";

inline constexpr std::string_view kRelationTypeMismatches =
    "SELECT r.relation_id, r.relation_type, s.entity_type, t.entity_type, "
    "oe.source_entity_type, oe.target_entity_type FROM graph_relation r "
    "JOIN graph_entity s ON s.entity_id = r.source_id "
    "JOIN graph_entity t ON t.entity_id = r.target_id "
    "JOIN ontology_edge_types oe ON oe.ontology_id = ?1 AND oe.edge_type = r.relation_type "
    "WHERE r.workspace_id = ?2 AND r.deprecated_at IS NULL AND "
    "((oe.source_entity_type IS NOT NULL AND oe.source_entity_type <> s.entity_type) OR "
    "(oe.target_entity_type IS NOT NULL AND oe.target_entity_type <> t.entity_type)) "
    "ORDER BY r.relation_id LIMIT ?3";

// A relation at either end keeps an entity out; the two ends are asked separately so that each
// lookup has an index of its own.
inline constexpr std::string_view kIsolatedEntities =
    "SELECT e.entity_id, e.name FROM graph_entity e WHERE e.workspace_id = ?1 AND "
    "e.deprecated_at IS NULL AND NOT EXISTS (SELECT 1 FROM graph_relation r WHERE "
    "r.source_id = e.entity_id AND r.workspace_id = e.workspace_id AND r.deprecated_at IS NULL) "
    "AND NOT EXISTS (SELECT 1 FROM graph_relation r WHERE r.target_id = e.entity_id AND "
    "r.workspace_id = e.workspace_id AND r.deprecated_at IS NULL) ORDER BY e.entity_id LIMIT ?2";

inline constexpr std::string_view kComponentNodes =
    "SELECT entity_id, name FROM graph_entity WHERE workspace_id = ?1 AND deprecated_at IS NULL "
    "ORDER BY entity_id";

inline constexpr std::string_view kComponentEdges =
    "SELECT source_id, target_id FROM graph_relation WHERE workspace_id = ?1 AND "
    "deprecated_at IS NULL";

inline constexpr std::string_view kEntitiesWithoutEvidence =
    "SELECT e.entity_id, e.name FROM graph_entity e WHERE e.workspace_id = ?1 AND "
    "e.deprecated_at IS NULL AND NOT EXISTS (SELECT 1 FROM graph_entity_chunk c WHERE "
    "c.entity_id = e.entity_id AND c.workspace_id = e.workspace_id) AND NOT EXISTS (SELECT 1 "
    "FROM graph_entity_document d WHERE d.entity_id = e.entity_id) ORDER BY e.entity_id "
    "LIMIT ?2";

inline constexpr std::string_view kRelationsWithoutEvidence =
    "SELECT r.relation_id, r.relation_type FROM graph_relation r WHERE r.workspace_id = ?1 AND "
    "r.deprecated_at IS NULL AND NOT EXISTS (SELECT 1 FROM graph_relation_property p WHERE "
    "p.relation_id = r.relation_id AND p.ref_doc_id IS NOT NULL) ORDER BY r.relation_id "
    "LIMIT ?2";

inline constexpr std::string_view kOntologyEntityTypeExists =
    "SELECT 1 FROM ontology_entity_types WHERE ontology_id = ?1 AND entity_type = ?2 LIMIT 1";

inline constexpr std::string_view kOntologyEdgeTypeExists =
    "SELECT 1 FROM ontology_edge_types WHERE ontology_id = ?1 AND edge_type = ?2 LIMIT 1";

inline constexpr std::string_view kDeleteRules =
    "DELETE FROM graph_gap_rules WHERE ontology_id = ?1 AND workspace_id = ?2";

// The backend's rule list and rule delete.
inline constexpr std::string_view kListRules =
    "SELECT rule_id, ontology_id, workspace_id, entity_type, relation_type, direction,\n"
    "       target_entity_type, min_count, max_count, severity, label, enabled, metadata_json\n"
    "FROM graph_gap_rules\n"
    "WHERE ontology_id = ?1\n"
    "  AND workspace_id = ?2\n"
    "ORDER BY rule_id";

inline constexpr std::string_view kDeleteRuleInOntology =
    "DELETE FROM graph_gap_rules WHERE rule_id = ?1 AND ontology_id = ?2 AND workspace_id = ?3";

inline constexpr std::string_view kDeleteRuleInWorkspace =
    "DELETE FROM graph_gap_rules WHERE rule_id = ?1 AND workspace_id = ?2";

// An existing rule is rewritten only from its own workspace; a rule id held by another
// workspace changes nothing, which the import turns into WorkspaceMismatch.
inline constexpr std::string_view kUpsertRule =
    "INSERT INTO graph_gap_rules (rule_id, ontology_id, workspace_id, entity_type, "
    "relation_type, direction, target_entity_type, min_count, max_count, severity, label, "
    "enabled, metadata_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12, ?13, CURRENT_TIMESTAMP) ON CONFLICT(rule_id) DO UPDATE SET "
    "ontology_id = excluded.ontology_id, workspace_id = excluded.workspace_id, "
    "entity_type = excluded.entity_type, relation_type = excluded.relation_type, "
    "direction = excluded.direction, target_entity_type = excluded.target_entity_type, "
    "min_count = excluded.min_count, max_count = excluded.max_count, "
    "severity = excluded.severity, label = excluded.label, enabled = excluded.enabled, "
    "metadata_json = excluded.metadata_json, updated_at = CURRENT_TIMESTAMP "
    "WHERE graph_gap_rules.workspace_id = excluded.workspace_id";

// Rule evaluations: the run's own statements.
inline constexpr std::string_view kCurrentUnix = "SELECT unixepoch()";

inline constexpr std::string_view kEventClockAndToken =
    "SELECT unixepoch(), lower(hex(randomblob(8)))";

inline constexpr std::string_view kEvaluationState =
    "SELECT state FROM graph_rule_evaluations WHERE workspace_id = ?1 AND ontology_id = ?2 AND "
    "rule_id = ?3 AND subject_entity_id = ?4 LIMIT 1";

inline constexpr std::string_view kUpsertEvaluation =
    "INSERT INTO graph_rule_evaluations (workspace_id, ontology_id, rule_id, subject_entity_id, "
    "state, observed_count, expected_min, expected_max, last_evaluated_at_unix, updated_at_unix) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, unixepoch(), unixepoch()) ON CONFLICT(workspace_id, "
    "ontology_id, rule_id, subject_entity_id) DO UPDATE SET state = excluded.state, "
    "observed_count = excluded.observed_count, expected_min = excluded.expected_min, "
    "expected_max = excluded.expected_max, last_evaluated_at_unix = unixepoch(), "
    "updated_at_unix = unixepoch()";

// No conflict clause: a transition key met twice is an error, never a silent skip.
// ?1 workspace, ?2 a key prefix, ?3 the first text after every key with that prefix.
inline constexpr std::string_view kTransitionKeyTaken =
    "SELECT 1 FROM graph_rule_events WHERE workspace_id = ?1 AND idempotency_key >= ?2 AND "
    "idempotency_key < ?3 LIMIT 1";

inline constexpr std::string_view kInsertRuleEvent =
    "INSERT INTO graph_rule_events (event_id, workspace_id, ontology_id, rule_id, "
    "subject_entity_id, from_state, to_state, observed_count, expected_min, expected_max, "
    "idempotency_key, created_at_unix) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

// ?1 run id, ?2 workspace, ?3 ontology, ?4 fingerprint, ?5 run kind, ?6 status, ?7 layer. A row
// of another workspace is left as it is, which the caller turns into WorkspaceMismatch.
inline constexpr std::string_view kUpsertRuleEvaluationRun =
    "INSERT INTO quality_convergence_run (run_id, workspace_id, ontology_id, run_kind, status, "
    "canonical_layer, input_fingerprint, summary_json, report_json) VALUES (?1, ?2, ?3, ?5, ?6, "
    "?7, ?4, '{}', '{}') ON CONFLICT(run_id) DO UPDATE SET status = excluded.status, "
    "updated_at_unix = unixepoch() WHERE quality_convergence_run.workspace_id = "
    "excluded.workspace_id";

// ?14 issue type, ?15 status; the others as the proposal binds them. A re-proposal keeps the
// row's status, decision and result; a row of another workspace is left as it is.
inline constexpr std::string_view kUpsertRemediationAction =
    "INSERT INTO quality_remediation_action (action_id, run_id, workspace_id, ontology_id, "
    "issue_type, severity, confidence, reason, schema_id, entity_type, projection_id, "
    "evidence_json, mcp_tool, tool_args_json, execution_mode, idempotency_key, status) VALUES "
    "(?1, ?2, ?3, ?4, ?14, ?5, ?6, ?7, NULL, ?8, NULL, ?9, ?10, ?11, ?12, ?13, ?15) "
    "ON CONFLICT(action_id) DO UPDATE SET run_id = excluded.run_id, severity = excluded.severity, "
    "confidence = excluded.confidence, reason = excluded.reason, "
    "evidence_json = excluded.evidence_json, mcp_tool = excluded.mcp_tool, "
    "tool_args_json = excluded.tool_args_json, execution_mode = excluded.execution_mode, "
    "idempotency_key = excluded.idempotency_key, updated_at_unix = unixepoch() "
    "WHERE quality_remediation_action.workspace_id = excluded.workspace_id";

// The upsert's insert alone, bound the same way: a statement that writes one row and no other
// runs without a statement journal and checks its foreign keys at once, so a new action costs
// less through it. Any constraint it meets (an action id or key that exists) leaves the word to
// the upsert.
inline constexpr std::string_view kInsertRemediationAction =
    "INSERT INTO quality_remediation_action (action_id, run_id, workspace_id, ontology_id, "
    "issue_type, severity, confidence, reason, schema_id, entity_type, projection_id, "
    "evidence_json, mcp_tool, tool_args_json, execution_mode, idempotency_key, status) VALUES "
    "(?1, ?2, ?3, ?4, ?14, ?5, ?6, ?7, NULL, ?8, NULL, ?9, ?10, ?11, ?12, ?13, ?15)";
static_assert(kUpsertRemediationAction.starts_with(kInsertRemediationAction));

inline constexpr std::string_view kListRuleEvaluations =
    "SELECT rule_id, subject_entity_id, state, observed_count, expected_min, expected_max, "
    "last_evaluated_at_unix, updated_at_unix FROM graph_rule_evaluations WHERE workspace_id = ?1 "
    "AND ontology_id = ?2 ORDER BY updated_at_unix DESC, rule_id, subject_entity_id LIMIT ?3";

// Newest first. Several runs of one second may each record a transition of the same pair, and an
// event id ends in a random token: within a second the later insert (the higher rowid, which
// rows written by any earlier version have as well) comes first.
inline constexpr std::string_view kListRuleEvents =
    "SELECT event_id, rule_id, subject_entity_id, from_state, to_state, observed_count, "
    "expected_min, expected_max, idempotency_key, created_at_unix FROM graph_rule_events WHERE "
    "workspace_id = ?1 AND ontology_id = ?2 ORDER BY created_at_unix DESC, rowid DESC LIMIT ?3";

} // namespace sql

// ---------------------------------------------------------------------------------------------
// Gap rules

// Which end of a counted relation the subject is. Text forms "out", "in", "either".
class Direction {
  public:
    enum Value : std::uint8_t { out, in, either };
    constexpr Direction(Value value) : value_(value) {} // NOLINT: used like the enum it wraps
    constexpr operator Value() const { return value_; } // NOLINT
    // Byte-exact and case-sensitive; anything but the three words gives nothing.
    static std::optional<Direction> parse(std::string_view text);
    std::string_view text() const;

  private:
    Value value_;
};

struct GapRule {
    std::string rule_id;
    std::string ontology_id;
    std::optional<std::string> workspace_id;
    std::string entity_type;
    std::string relation_type;
    Direction direction = Direction::out;
    std::optional<std::string> target_entity_type;
    std::int64_t min_count = 0;
    std::optional<std::int64_t> max_count;
    std::string severity;
    std::string label;
    bool enabled = true;
    std::string metadata_json;
};

// The ontology a workspace's diagnostics use: the requested id as given; else the workspace's
// configured default; else the workspace's own ontology ranked (workspace id itself, "<ws>::core",
// "<ws>::default", then the others by id); else "<ws>::default" although it does not exist.
// Raises PrepareFailed, BindFailed, StepFailed.
std::string resolveOntologyId(const facet_sqlite::Database& db, std::string_view workspace_id,
                              std::optional<std::string_view> requested);

// The enabled rules of exactly this ontology and workspace, by rule_id. A NULL text column reads
// as empty, a NULL min_count as 0. Raises InvalidArguments for a stored direction that is not one
// of the three words, and PrepareFailed, BindFailed, StepFailed.
std::vector<GapRule> loadRules(const facet_sqlite::Database& db, std::string_view ontology_id,
                               std::string_view workspace_id);

// ---------------------------------------------------------------------------------------------
// Rule filters and relation counters

// The text form a filter compares: a string itself, "true"/"false", an integer literal within
// the signed 64-bit range in decimal, another finite number as its shortest positional digits
// (3.0 and 3e0 read "3"). Null, arrays, objects, integers out of range and numbers beyond the
// double range have none.
std::optional<std::string> textForm(const json_reader::Value& value);

// True when some item is a JSON string byte-equal to `needle`; other kinds never match.
bool stringInList(std::string_view needle, std::span<const json_reader::Value> items);

// The compiled entity filter of one rule: metadata_json → "entity_filter" → "metadata", an object
// of conditions ("one_of", "not_one_of", "eq") on the subject's own metadata, checked in document
// order. Without such an object the filter matches every entity. Move-only.
class RuleFilter {
  public:
    // Raises the JSON reader's error when `metadata_json` is not JSON (the empty text included).
    static RuleFilter init(std::string_view metadata_json);
    // The filter of a stored rule, or nothing, with one warning naming the rule, when its
    // metadata_json is not JSON. Imports refuse such text; a file written before they did may
    // still hold it, and one such rule is left out rather than failing every report and run of
    // its workspace.
    static std::optional<RuleFilter> forRule(const GapRule& rule);

    RuleFilter() = default;
    RuleFilter(RuleFilter&&) noexcept = default;
    RuleFilter& operator=(RuleFilter&&) noexcept = default;
    RuleFilter(const RuleFilter&) = delete;
    RuleFilter& operator=(const RuleFilter&) = delete;

    bool hasConditions() const { return metadata_ != nullptr; }
    // Whether an entity with this metadata_json passes. The entity's metadata is read only when
    // there is a condition; then text that is not JSON raises the reader's error.
    bool matches(std::string_view entity_metadata_json) const;

  private:
    // Owns the tree that `metadata_` points into; a heap node keeps the pointer valid on moves.
    std::unique_ptr<json_reader::Value> parsed_;
    const json_reader::Value* metadata_ = nullptr;
};

// The three counting statements of one run, prepared once and rebound per rule and entity: live
// relations of the rule's type at the subject's end(s), inner-joined to the other end's entity
// row, parallel relations each counted, a self relation counted once. Move-only; the connection
// must outlive it.
class RuleRelationCounter {
  public:
    // Raises PrepareFailed.
    explicit RuleRelationCounter(const facet_sqlite::Database& db);

    // Counts for the rule's workspace. Raises BindFailed, StepFailed.
    std::int64_t count(std::uint64_t entity_id, const GapRule& rule);

  private:
    facet_sqlite::Statement out_stmt_;
    facet_sqlite::Statement in_stmt_;
    facet_sqlite::Statement either_stmt_;
};

// ---------------------------------------------------------------------------------------------
// The diagnostics report

struct DiagnosticsOptions {
    // Already canonical.
    std::string_view workspace_id{};
    std::optional<std::string_view> ontology_id{};
    // The cap on the number of issues over all kinds (the missing-ontology issue is exempt).
    std::uint64_t limit = 200;
    // The largest component reported as small; below 2 the check is off.
    std::uint64_t component_small_max = 2;
};

// An issue as a step proposes it; the texts are borrowed until `appendIssue` copies them.
struct IssueSeed {
    std::string_view kind{};
    std::string_view severity{};
    std::string_view label{};
    std::string_view suggested_action{};
    std::optional<std::uint64_t> entity_id{};
    std::optional<std::uint64_t> relation_id{};
    std::optional<std::string_view> rule_id{};
    std::optional<std::int64_t> observed_count{};
    std::optional<std::int64_t> expected_min{};
    std::optional<std::int64_t> expected_max{};
};

struct Issue {
    std::string kind{};
    std::string severity{};
    std::string label{};
    std::string suggested_action{};
    std::optional<std::uint64_t> entity_id{};
    std::optional<std::uint64_t> relation_id{};
    std::optional<std::string> rule_id{};
    std::optional<std::int64_t> observed_count{};
    std::optional<std::int64_t> expected_min{};
    std::optional<std::int64_t> expected_max{};

    bool operator==(const Issue&) const = default;
};

struct Summary {
    std::string workspace_id{};
    std::optional<std::string> ontology_id{};
    std::uint64_t rules_evaluated = 0;
    std::uint64_t issues_total = 0;
    std::uint64_t missing_required_relations = 0;
    std::uint64_t cardinality_violations = 0;
    std::uint64_t isolated_entities = 0;
    std::uint64_t small_components = 0;
    std::uint64_t relation_type_mismatches = 0;
    std::uint64_t evidence_gaps = 0;
    std::uint64_t ontology_coverage_gaps = 0;

    bool operator==(const Summary&) const = default;
};

struct Report {
    Summary summary;
    // In the order the steps produced them; never sorted.
    std::vector<Issue> issues;
};

// One graph entity of the small-component check.
struct EntityNode {
    std::uint64_t id = 0;
    std::string name;
};

// Copies the seed's texts and appends it. Does not look at the cap.
void appendIssue(std::vector<Issue>& issues, const IssueSeed& seed);

// Whether `sql` with ?1 (and ?2) bound as texts yields a row. Raises PrepareFailed, BindFailed,
// StepFailed.
bool rowExists1(const facet_sqlite::Database& db, std::string_view sql, std::string_view first);
bool rowExists2(const facet_sqlite::Database& db, std::string_view sql, std::string_view first,
                std::string_view second);

// The report of one workspace: the missing-ontology check, the rule checks, relation type
// mismatches, isolated entities, small components, evidence gaps and ontology coverage gaps, in
// that order, capped over all kinds. Only reads; opens no transaction. Raises the errors of the
// operations above, of the coverage report, and PrepareFailed, BindFailed, StepFailed.
Report buildReport(const facet_sqlite::Database& db, const DiagnosticsOptions& options);

// ---------------------------------------------------------------------------------------------
// Documents

// `"name":` (the name as given) and the value as a JSON string (or byte array).
void writeJsonField(json_writer::Writer& writer, std::string_view name, std::string_view value);
void writeSummaryJson(json_writer::Writer& writer, const Summary& summary);
void writeIssueJson(json_writer::Writer& writer, const Issue& issue);

// The compact JSON document, without a final line feed.
std::string reportJson(const Report& report);

// The TOON document: one "key: value" line per field, each ending in LF. Values are written
// verbatim, except that a value holding a line feed or carriage return is written in TOON's
// quoted, escaped form: a name taken from ingested text must not be able to forge lines.
std::string reportToon(const Report& report);

// ---------------------------------------------------------------------------------------------
// The gap-rules file

struct RuleImportRow {
    std::string rule_id;
    std::optional<std::string> ontology_id;
    std::optional<std::string> workspace_id;
    std::string entity_type;
    std::string relation_type;
    std::string direction = "out";
    std::optional<std::string> target_entity_type;
    std::int64_t min_count = 1;
    std::optional<std::int64_t> max_count;
    std::string severity = "warning";
    std::string label;
    std::string metadata_json = "{}";
    bool enabled = true;
};

struct RuleImportEnvelope {
    std::optional<std::string> ontology_id;
    std::optional<std::string> workspace_id;
    std::string validation_mode = "warn";
    std::vector<RuleImportRow> rules;
    bool replace = false;
};

// The largest gap-rules file the tool reads.
inline constexpr std::size_t kMaxRulesFileBytes = 16U * 1024U * 1024U;

// Reads a gap-rules document. Raises the JSON reader's errors (SyntaxError and the like),
// UnexpectedToken (a root or member of the wrong kind), UnknownField, DuplicateField,
// MissingField, InvalidNumber (a count with a non-zero fraction) and Overflow, and
// json_reader::StoredJsonRefusal (the reader's error name) for a "metadata_json" text that is not
// JSON.
RuleImportEnvelope parseRulesJson(std::string_view text);

// A count as the file gives it: a JSON number or a string holding one, integral in value (3.0
// and 3e0 are 3). Raises InvalidNumber, Overflow, UnexpectedToken.
std::int64_t ruleCount(const json_reader::Value& value);

// Whether the row's entity, relation and (when given) target types exist in `ontology_id`.
bool gapRuleReferencesOntology(const facet_sqlite::Database& db, const RuleImportRow& row,
                               std::string_view ontology_id);

// The checks of an import that need no database: an ontology for the batch and for every rule, a
// known validation mode, a workspace for "replace" and for every rule, the required texts and the
// direction. Nothing for an empty rule list. Raises InvalidArguments, MissingWorkspace.
void checkRulesEnvelope(const RuleImportEnvelope& envelope);

// Parses, validates and writes the rules in one transaction; returns the number of rules. An
// empty rule list returns 0 with nothing checked or written. Raises the reading errors,
// InvalidArguments (no ontology, an unknown validation mode, an empty required text, an unknown
// direction, a type missing in strict mode), MissingWorkspace, WorkspaceMismatch (a rule id
// owned by another workspace), and the store's errors; on any failure nothing is written.
std::uint64_t importRulesJson(const facet_sqlite::Database& db, std::string_view text);

// The list document of the backend: {"kind":"graph_gap_rules","ontology_id","workspace_id",
// "rules":[...]} with every rule of exactly this ontology and workspace, disabled ones included,
// by rule_id. "metadata" is the stored text unchanged when it is one JSON object, else {}.
// Raises PrepareFailed, BindFailed, StepFailed (also after some rows: a list cut short by a
// failing step would pass for the whole set).
std::string rulesJson(const facet_sqlite::Database& db, std::string_view ontology_id,
                      std::string_view workspace_id);

// A delete document: {"rule_ids":[...], "ontology_id": text or null, "workspace_id": text or
// null}, read strictly.
struct RuleDeleteEnvelope {
    std::vector<std::string> rule_ids;
    std::optional<std::string> ontology_id;
    std::optional<std::string> workspace_id;
};

// Raises the JSON reader's errors, UnexpectedToken, UnknownField, DuplicateField, MissingField.
RuleDeleteEnvelope parseRuleDeleteJson(std::string_view text);

// Deletes the listed rules of the document's workspace (and ontology, when given), one statement
// per id in order inside one transaction, and returns how many ids deleted a row. A failure
// deletes nothing. An empty list returns 0 with nothing checked. Raises ExecFailed (the
// transaction), the reading errors, MissingWorkspace, InvalidArguments (an empty id),
// PrepareFailed, BindFailed, StepFailed (a rule that evaluations or events still refer to).
std::uint64_t deleteRulesJson(const facet_sqlite::Database& db, std::string_view text);

// ---------------------------------------------------------------------------------------------
// Rule evaluations

// The words rule evaluations write into quality_convergence_run and quality_remediation_action.
inline constexpr std::string_view kRuleEvaluationRunKind = "graph_rule_evaluation";
inline constexpr std::string_view kRunStatusCompleted = "completed";
inline constexpr std::string_view kRuleEvaluationCanonicalLayer = "runtime_graph";
inline constexpr std::string_view kRuleValidTransitionIssueType = "graph_rule_valid_transition";
inline constexpr std::string_view kActionStatusProposed = "proposed";
inline constexpr std::string_view kExecutionModeManual = "manual";
inline constexpr double kDefaultActionConfidence = 0.75;

// The states of a (rule, entity) pair; "unknown" only ever appears as a from state.
inline constexpr std::string_view kStateValid = "valid";
inline constexpr std::string_view kStateInvalid = "invalid";
inline constexpr std::string_view kStateUnknown = "unknown";

struct RuleEvaluationOptions {
    // Already canonical.
    std::string_view workspace_id{};
    // Absent: resolved as `resolveOntologyId` does.
    std::optional<std::string_view> ontology_id{};
    // The run: the most events its result carries (the evaluation and what is written are not
    // bounded). The listings: the most rows listed.
    std::uint64_t limit = 200;
    bool create_remediation_actions = true;
};

// One transition of one (rule, entity) pair, as stored in graph_rule_events.
struct RuleEvent {
    std::string event_id;
    std::string rule_id;
    std::uint64_t subject_entity_id = 0;
    std::string from_state;
    std::string to_state;
    std::int64_t observed_count = 0;
    std::int64_t expected_min = 0;
    std::optional<std::int64_t> expected_max;
    std::string idempotency_key;
    std::int64_t created_at_unix = 0;
};

struct RuleEvaluationRun {
    std::string workspace_id;
    std::string ontology_id;
    // Pairs that passed their rule's filter and were written.
    std::uint64_t evaluated = 0;
    // Transitions, first evaluations included.
    std::uint64_t changed = 0;
    std::uint64_t events_created = 0;
    // Pairs of this run whose state is "invalid", changed or not.
    std::uint64_t invalid_count = 0;
    std::uint64_t remediation_actions_created = 0;
    // The first `limit` transitions, in rule_id then entity_id order.
    std::vector<RuleEvent> events;
};

// "graph_rule_eval__<workspace>__<unix seconds>": two runs of a workspace in one second share it.
std::string ruleEvaluationRunId(std::string_view workspace_id, std::int64_t unix_seconds);
// "graph_rule_event__<workspace>__<rule>__<entity>__<token>".
std::string ruleEventId(std::string_view workspace_id, std::string_view rule_id,
                        std::uint64_t entity_id, std::string_view token);
// "graph_rule_transition__<run key>__<workspace>__<rule>__<entity>__<from>__<to>", the run key
// being the one transitionRunKey gives the run.
std::string ruleEventIdempotencyKey(std::string_view run_key, std::string_view workspace_id,
                                    std::string_view rule_id, std::uint64_t entity_id,
                                    std::string_view from_state, std::string_view to_state);
// The run's part of its transition keys: the run id for the first run of its second that records
// a transition, "<run id>.<n>" (n = 2, 3, ...) for each later one. Runs within one second share
// their run id, and a pair may make the same transition again in that second; this keeps every
// run's keys apart, while keys already stored keep their form. Call it inside the run's write
// transaction, so that no other run can take the same key meanwhile.
std::string transitionRunKey(const facet_sqlite::Database& db, std::string_view workspace_id,
                             std::string_view run_id);
// "graph_rule_action__<base>__<entity>", the base being the template's action_id or the rule id.
std::string remediationActionId(std::string_view base, std::uint64_t entity_id);
// "graph_rule_action__<workspace>__<ontology>__<rule>__<entity>": the same for every run.
std::string remediationActionIdempotencyKey(std::string_view workspace_id,
                                            std::string_view ontology_id, std::string_view rule_id,
                                            std::uint64_t entity_id);

// "invalid" below min_count or above a set max_count, else "valid"; both bounds inclusive.
std::string_view ruleState(const GapRule& rule, std::int64_t observed_count);

// Evaluates every enabled rule of the workspace and its (resolved) ontology against the live
// entities of the rule's type that pass its filter, keeping one state row per pair and one event
// per transition, and proposing a remediation action on an "invalid" to "valid" transition when
// asked and the rule has a template. A requested ontology without an ontologies row gives the
// empty run and writes nothing. Everything else happens in one transaction (joined when the
// caller has one open): the run row, states, events and actions are all stored, or none.
// Raises the errors of rule loading, filters and counters (the JSON reader's error for metadata
// that is not JSON), WorkspaceMismatch (an ontology of another workspace, a run or action id
// another workspace holds), ExecFailed, PrepareFailed, BindFailed, StepFailed.
RuleEvaluationRun runRuleEvaluations(const facet_sqlite::Database& db,
                                     const RuleEvaluationOptions& options);

// Upserts the run row of a rule evaluation; an existing row only gets its status and updated
// time again. Raises WorkspaceMismatch when the run id is held by another workspace's row, and
// PrepareFailed, BindFailed, StepFailed.
void ensureQualityRunForRuleEvaluation(const facet_sqlite::Database& db,
                                       std::string_view workspace_id, std::string_view ontology_id,
                                       std::string_view run_id);

// Proposes the rule's "remediation_action" template for one entity under the run: upserts the
// action row by its id, keeping the status, decision and result of an existing one. Returns
// false, writing nothing, when the rule's metadata is not JSON or carries no template object;
// true when a row was written. Raises WorkspaceMismatch when the action id belongs to another
// workspace's row, StepFailed when the table refuses the row (an unknown execution mode, an
// idempotency key held by another action), and PrepareFailed, BindFailed.
bool maybeCreateRemediationAction(const facet_sqlite::Database& db, std::string_view workspace_id,
                                  std::string_view ontology_id, std::string_view run_id,
                                  const GapRule& rule, std::uint64_t subject_entity_id,
                                  std::string_view event_idempotency_key);

// The template's "tool_args_json" as stored: "{}" when absent; a string holding JSON as it is;
// any other value, and a string that is not JSON, as its compact JSON (the column only ever
// holds JSON).
std::string templateToolArgsJson(const json_reader::Value& action_template);

// The run document, compact, without a final line feed.
std::string ruleEvaluationRunJson(const RuleEvaluationRun& run);
void writeRuleEventJson(json_writer::Writer& writer, const RuleEvent& event);

// The stored states and events of the workspace and its (resolved) ontology as compact documents,
// at most `limit` rows, most recent first. Raises PrepareFailed, BindFailed, StepFailed (also
// after some rows: a listing is never cut short silently).
std::string ruleEvaluationsJson(const facet_sqlite::Database& db,
                                const RuleEvaluationOptions& options);
std::string ruleEventsJson(const facet_sqlite::Database& db, const RuleEvaluationOptions& options);

} // namespace graph_diagnostics
