// Rule evaluation runs: per (rule, entity) states, transition events, the run row, remediation
// proposals, and the run and listing documents.
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "quality/graph_diagnostics.hpp"
#include "store/collections_sqlite.hpp"
#include "store/row_json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

namespace graph_diagnostics {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;
using json_reader::Kind;
using json_reader::Value;

// Entity ids are INTEGER PRIMARY KEYs; their bits are kept both ways so a negative id (possible
// only by hand) still names its row.
std::int64_t idBits(std::uint64_t id) {
    return static_cast<std::int64_t>(id);
}

std::int64_t currentUnix(const Database& db) {
    Statement stmt(db, sql::kCurrentUnix);
    if (!stmt.step()) {
        raise(Error::StepFailed, "unixepoch() gave no row");
    }
    return stmt.columnInt64(0);
}

// ---------------------------------------------------------------------------------------------
// Template fields

std::optional<std::string_view> metadataStringField(const Value& object, std::string_view name) {
    const Value* member = object.find(name);
    if (member == nullptr || member->kind != Kind::string) {
        return std::nullopt;
    }
    return member->text;
}

double metadataFloatField(const Value& object, std::string_view name, double fallback) {
    const Value* member = object.find(name);
    if (member == nullptr || member->kind != Kind::number) {
        return fallback;
    }
    try {
        const double value = json_reader::asDouble(*member);
        return std::isfinite(value) ? value : fallback;
    } catch (const Failure&) {
        // A literal beyond the double range is no usable confidence; the default stands.
        return fallback;
    }
}

// The evidence of one proposal into `out`, which is cleared first.
void writeEvidenceJson(std::string& out, std::string_view rule_id, std::uint64_t entity_id,
                       std::string_view event_idempotency_key) {
    out.clear();
    json_writer::Writer writer(out);
    writer.beginObject();
    writeJsonField(writer, "rule_id", rule_id);
    writer.key("subject_entity_id");
    writer.integer(entity_id);
    writeJsonField(writer, "event_idempotency_key", event_idempotency_key);
    writer.endObject();
}

void appendEntityDigits(std::string& out, std::uint64_t value) {
    char digits[std::numeric_limits<std::uint64_t>::digits10 + 1];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    out.append(digits, end);
}

// The action id and the action idempotency key without their final entity id.
std::string actionIdPrefix(std::string_view base) {
    std::string id = "graph_rule_action__";
    id += base;
    id += "__";
    return id;
}

std::string actionKeyPrefix(std::string_view workspace_id, std::string_view ontology_id,
                            std::string_view rule_id) {
    std::string key = "graph_rule_action__";
    for (const std::string_view piece : {workspace_id, ontology_id, rule_id}) {
        key += piece;
        key += "__";
    }
    return key;
}

// A rule's remediation template, read once: every proposal of the rule in a run shares it, and
// the beginnings of its action ids and keys.
struct ActionTemplate {
    std::string reason;
    std::string execution_mode;
    std::optional<std::string> mcp_tool;
    std::string tool_args;
    double confidence = kDefaultActionConfidence;
    std::string id_prefix;
    std::string key_prefix;
};

// Nothing when the rule's metadata is not JSON or carries no template object.
std::optional<ActionTemplate> readActionTemplate(const GapRule& rule, std::string_view workspace_id,
                                                 std::string_view ontology_id) {
    Value metadata;
    try {
        metadata = json_reader::parse(rule.metadata_json);
    } catch (const Failure&) {
        // A rule whose metadata cannot be read proposes nothing; within a run its filter has
        // already failed the run on the same text.
        return std::nullopt;
    }
    const Value* action_template = metadata.find("remediation_action");
    if (action_template == nullptr || action_template->kind != Kind::object) {
        return std::nullopt;
    }
    ActionTemplate read;
    read.id_prefix =
        actionIdPrefix(metadataStringField(*action_template, "action_id").value_or(rule.rule_id));
    read.key_prefix = actionKeyPrefix(workspace_id, ontology_id, rule.rule_id);
    read.reason = metadataStringField(*action_template, "reason").value_or(rule.label);
    read.execution_mode =
        metadataStringField(*action_template, "execution_mode").value_or(kExecutionModeManual);
    if (const auto tool = metadataStringField(*action_template, "mcp_tool")) {
        read.mcp_tool = std::string(*tool);
    }
    read.tool_args = templateToolArgsJson(*action_template);
    read.confidence = metadataFloatField(*action_template, "confidence", kDefaultActionConfidence);
    return read;
}

// The action writes of one run, prepared once and bound per proposal. A run can propose an action
// for every entity it evaluates, so each proposal builds its three texts in buffers kept here and
// binds them, and the texts shared by the run or the rule, without copies. A new action id goes
// through the plain insert; the upsert, prepared at its first use, takes over whenever the insert
// meets a constraint, and so decides every other outcome just as it would alone. The workspace,
// ontology and run ids must outlive the proposer; the run row they name must exist before the
// first proposal.
class RemediationProposer {
  public:
    RemediationProposer(const Database& db, std::string_view workspace_id,
                        std::string_view ontology_id, std::string_view run_id)
        : db_(db), workspace_id_(workspace_id), ontology_id_(ontology_id), run_id_(run_id),
          insert_(db, sql::kInsertRemediationAction) {}

    // Raises WorkspaceMismatch when the action id belongs to another workspace's row.
    void propose(const GapRule& rule, const ActionTemplate& action, std::uint64_t subject_entity_id,
                 std::string_view event_idempotency_key) {
        action_id_.assign(action.id_prefix);
        appendEntityDigits(action_id_, subject_entity_id);
        key_.assign(action.key_prefix);
        appendEntityDigits(key_, subject_entity_id);
        writeEvidenceJson(evidence_, rule.rule_id, subject_entity_id, event_idempotency_key);
        bindProposal(insert_, rule, action);
        if (insert_.stepDoneUnlessConstraint()) {
            return;
        }
        if (!upsert_) {
            upsert_.emplace(db_, sql::kUpsertRemediationAction);
        }
        bindProposal(*upsert_, rule, action);
        upsert_->stepDone();
        if (db_.changes() == 0) {
            raise(Error::WorkspaceMismatch,
                  "action id " + action_id_ + " belongs to another workspace's action");
        }
    }

  private:
    void bindProposal(Statement& stmt, const GapRule& rule, const ActionTemplate& action) const {
        stmt.reset();
        stmt.bindTextStatic(1, action_id_);
        stmt.bindTextStatic(2, run_id_);
        stmt.bindTextStatic(3, workspace_id_);
        stmt.bindTextStatic(4, ontology_id_);
        stmt.bindTextStatic(5, rule.severity);
        stmt.bindDouble(6, action.confidence);
        stmt.bindTextStatic(7, action.reason);
        stmt.bindTextStatic(8, rule.entity_type);
        stmt.bindTextStatic(9, evidence_);
        if (action.mcp_tool) {
            stmt.bindTextStatic(10, *action.mcp_tool);
        } else {
            stmt.bindNull(10);
        }
        stmt.bindTextStatic(11, action.tool_args);
        stmt.bindTextStatic(12, action.execution_mode);
        stmt.bindTextStatic(13, key_);
        stmt.bindTextStatic(14, kRuleValidTransitionIssueType);
        stmt.bindTextStatic(15, kActionStatusProposed);
    }

    const Database& db_;
    std::string_view workspace_id_;
    std::string_view ontology_id_;
    std::string_view run_id_;
    Statement insert_;
    std::optional<Statement> upsert_;
    // Bound without copies: each keeps its text until the next proposal binds the statements
    // again.
    std::string action_id_;
    std::string key_;
    std::string evidence_;
};

// ---------------------------------------------------------------------------------------------
// The run

class EvaluationRunner {
  public:
    EvaluationRunner(const Database& db, const RuleEvaluationOptions& options,
                     RuleEvaluationRun& run, std::string run_id)
        : db_(db), options_(options), run_(run), run_id_(std::move(run_id)),
          subjects_(db, sql::kRuleSubjects), state_(db, sql::kEvaluationState),
          upsert_(db, sql::kUpsertEvaluation), clock_(db, sql::kEventClockAndToken),
          insert_event_(db, sql::kInsertRuleEvent), counter_(db),
          proposer_(db, options_.workspace_id, run_.ontology_id, run_id_) {}

    void evaluate(const GapRule& rule) {
        const std::optional<RuleFilter> built = RuleFilter::forRule(rule);
        if (!built) {
            return;
        }
        const RuleFilter& filter = *built;
        action_ = options_.create_remediation_actions
                      ? readActionTemplate(rule, options_.workspace_id, run_.ontology_id)
                      : std::nullopt;
        subjects_.reset();
        subjects_.bindText(1, options_.workspace_id);
        subjects_.bindText(2, rule.entity_type);
        // A failed step raises: a scan that ended early would commit a partial run as complete.
        while (subjects_.step()) {
            const auto entity_id = static_cast<std::uint64_t>(subjects_.columnInt64(0));
            if (!filter.matches(subjects_.columnTextView(1))) {
                continue;
            }
            evaluatePair(rule, entity_id);
        }
    }

  private:
    void evaluatePair(const GapRule& rule, std::uint64_t entity_id) {
        const std::int64_t observed = counter_.count(entity_id, rule);
        const std::string_view state = ruleState(rule, observed);
        if (state == kStateInvalid) {
            ++run_.invalid_count;
        }
        const std::optional<std::string> previous = loadEvaluationState(rule, entity_id);
        upsertEvaluationState(rule, entity_id, state, observed);
        ++run_.evaluated;
        if (previous && *previous == state) {
            return;
        }
        const std::string from_state = previous ? *previous : std::string(kStateUnknown);
        ++run_.changed;
        RuleEvent event = insertRuleEvent(rule, entity_id, from_state, state, observed);
        if (action_ && from_state == kStateInvalid && state == kStateValid) {
            proposer_.propose(rule, *action_, entity_id, event.idempotency_key);
            ++run_.remediation_actions_created;
        }
        ++run_.events_created;
        if (run_.events.size() < options_.limit) {
            run_.events.push_back(std::move(event));
        }
    }

    std::optional<std::string> loadEvaluationState(const GapRule& rule, std::uint64_t entity_id) {
        state_.reset();
        state_.bindText(1, options_.workspace_id);
        state_.bindText(2, run_.ontology_id);
        state_.bindText(3, rule.rule_id);
        state_.bindInt64(4, idBits(entity_id));
        if (!state_.step()) {
            return std::nullopt;
        }
        return state_.columnText(0);
    }

    void upsertEvaluationState(const GapRule& rule, std::uint64_t entity_id, std::string_view state,
                               std::int64_t observed) {
        upsert_.reset();
        upsert_.bindText(1, options_.workspace_id);
        upsert_.bindText(2, run_.ontology_id);
        upsert_.bindText(3, rule.rule_id);
        upsert_.bindInt64(4, idBits(entity_id));
        upsert_.bindText(5, state);
        upsert_.bindInt64(6, observed);
        upsert_.bindInt64(7, rule.min_count);
        upsert_.bindOptionalInt64(8, rule.max_count);
        upsert_.stepDone();
    }

    RuleEvent insertRuleEvent(const GapRule& rule, std::uint64_t entity_id,
                              std::string_view from_state, std::string_view to_state,
                              std::int64_t observed) {
        clock_.reset();
        if (!clock_.step()) {
            raise(Error::StepFailed, "the event clock gave no row");
        }
        RuleEvent event;
        event.created_at_unix = clock_.columnInt64(0);
        const std::string token = clock_.columnText(1);
        event.event_id = ruleEventId(options_.workspace_id, rule.rule_id, entity_id, token);
        event.rule_id = rule.rule_id;
        event.subject_entity_id = entity_id;
        event.from_state = from_state;
        event.to_state = to_state;
        event.observed_count = observed;
        event.expected_min = rule.min_count;
        event.expected_max = rule.max_count;
        event.idempotency_key = ruleEventIdempotencyKey(
            run_key_, options_.workspace_id, rule.rule_id, entity_id, from_state, to_state);
        insert_event_.reset();
        insert_event_.bindText(1, event.event_id);
        insert_event_.bindText(2, options_.workspace_id);
        insert_event_.bindText(3, run_.ontology_id);
        insert_event_.bindText(4, event.rule_id);
        insert_event_.bindInt64(5, idBits(entity_id));
        insert_event_.bindText(6, event.from_state);
        insert_event_.bindText(7, event.to_state);
        insert_event_.bindInt64(8, event.observed_count);
        insert_event_.bindInt64(9, event.expected_min);
        insert_event_.bindOptionalInt64(10, event.expected_max);
        insert_event_.bindText(11, event.idempotency_key);
        insert_event_.bindInt64(12, event.created_at_unix);
        insert_event_.stepDone();
        return event;
    }

    const Database& db_;
    const RuleEvaluationOptions& options_;
    RuleEvaluationRun& run_;
    std::string run_id_;
    // Taken when the runner is made, inside the run's transaction.
    std::string run_key_ = transitionRunKey(db_, options_.workspace_id, run_id_);
    // Prepared once per run and rebound per pair; the clock and token come from the connection
    // so that every event of a run reads the same clock as its SQL defaults.
    Statement subjects_;
    Statement state_;
    Statement upsert_;
    Statement clock_;
    Statement insert_event_;
    RuleRelationCounter counter_;
    // The template of the rule being evaluated, when it proposes actions in this run.
    std::optional<ActionTemplate> action_;
    RemediationProposer proposer_;
};

// The rows of the two listings.
constexpr std::array<row_json::ColumnField, 8> kEvaluationFields{{
    {"rule_id", 0, row_json::Kind::text},
    {"subject_entity_id", 1, row_json::Kind::integer},
    {"state", 2, row_json::Kind::text},
    {"observed_count", 3, row_json::Kind::integer},
    {"expected_min", 4, row_json::Kind::integer},
    {"expected_max", 5, row_json::Kind::optional_integer},
    {"last_evaluated_at_unix", 6, row_json::Kind::integer},
    {"updated_at_unix", 7, row_json::Kind::integer},
}};

constexpr std::array<row_json::ColumnField, 10> kEventFields{{
    {"event_id", 0, row_json::Kind::text},
    {"rule_id", 1, row_json::Kind::text},
    {"subject_entity_id", 2, row_json::Kind::integer},
    {"from_state", 3, row_json::Kind::text},
    {"to_state", 4, row_json::Kind::text},
    {"observed_count", 5, row_json::Kind::integer},
    {"expected_min", 6, row_json::Kind::integer},
    {"expected_max", 7, row_json::Kind::optional_integer},
    {"idempotency_key", 8, row_json::Kind::text},
    {"created_at_unix", 9, row_json::Kind::integer},
}};

// Writes one listing: the head, then one object per row, written through `fields`.
std::string listingJson(const Database& db, const RuleEvaluationOptions& options,
                        std::string_view kind, std::string_view array_name, std::string_view sql,
                        std::span<const row_json::ColumnField> fields) {
    const std::string ontology_id =
        resolveOntologyId(db, options.workspace_id, options.ontology_id);
    Statement stmt(db, sql);
    stmt.bindText(1, options.workspace_id);
    stmt.bindText(2, ontology_id);
    stmt.bindInt64(3, facet_sqlite::sqlLimit(options.limit));
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writeJsonField(writer, "kind", kind);
    writeJsonField(writer, "workspace_id", options.workspace_id);
    writeJsonField(writer, "ontology_id", ontology_id);
    writer.key(array_name);
    writer.beginArray();
    // A failed step raises: a listing that stopped early would pass for the whole history.
    row_json::writeRows(writer, stmt, fields);
    writer.endArray();
    writer.endObject();
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Identifiers

std::string ruleEvaluationRunId(std::string_view workspace_id, std::int64_t unix_seconds) {
    std::string id = "graph_rule_eval__";
    id += workspace_id;
    id += "__";
    id += std::to_string(unix_seconds);
    return id;
}

std::string ruleEventId(std::string_view workspace_id, std::string_view rule_id,
                        std::uint64_t entity_id, std::string_view token) {
    std::string id = "graph_rule_event__";
    id += workspace_id;
    id += "__";
    id += rule_id;
    id += "__";
    id += std::to_string(entity_id);
    id += "__";
    id += token;
    return id;
}

std::string ruleEventIdempotencyKey(std::string_view run_key, std::string_view workspace_id,
                                    std::string_view rule_id, std::uint64_t entity_id,
                                    std::string_view from_state, std::string_view to_state) {
    std::string key = "graph_rule_transition__";
    for (const std::string_view piece : {run_key, workspace_id, rule_id}) {
        key += piece;
        key += "__";
    }
    key += std::to_string(entity_id);
    key += "__";
    key += from_state;
    key += "__";
    key += to_state;
    return key;
}

std::string transitionRunKey(const Database& db, std::string_view workspace_id,
                             std::string_view run_id) {
    Statement taken(db, sql::kTransitionKeyTaken);
    // One probe per earlier run of this second that recorded a transition.
    for (std::uint64_t n = 1;; ++n) {
        std::string run_key(run_id);
        if (n > 1) {
            run_key += '.';
            run_key += std::to_string(n);
        }
        // Every key of the run starts with this prefix and no key of another run does: the run
        // id's seconds end in a digit, followed by "__" for this run key and by "." or more
        // digits for any other.
        const std::string prefix = "graph_rule_transition__" + run_key + "__";
        std::string past = prefix;
        past.back() = static_cast<char>('_' + 1);
        taken.reset();
        taken.bindText(1, workspace_id);
        taken.bindText(2, prefix);
        taken.bindText(3, past);
        if (!taken.step()) {
            return run_key;
        }
    }
}

std::string remediationActionId(std::string_view base, std::uint64_t entity_id) {
    std::string id = actionIdPrefix(base);
    appendEntityDigits(id, entity_id);
    return id;
}

std::string remediationActionIdempotencyKey(std::string_view workspace_id,
                                            std::string_view ontology_id, std::string_view rule_id,
                                            std::uint64_t entity_id) {
    std::string key = actionKeyPrefix(workspace_id, ontology_id, rule_id);
    appendEntityDigits(key, entity_id);
    return key;
}

std::string_view ruleState(const GapRule& rule, std::int64_t observed_count) {
    if (observed_count < rule.min_count) {
        return kStateInvalid;
    }
    if (rule.max_count && observed_count > *rule.max_count) {
        return kStateInvalid;
    }
    return kStateValid;
}

// ---------------------------------------------------------------------------------------------
// The run

RuleEvaluationRun runRuleEvaluations(const Database& db, const RuleEvaluationOptions& options) {
    RuleEvaluationRun run;
    run.workspace_id = std::string(options.workspace_id);
    run.ontology_id = resolveOntologyId(db, options.workspace_id, options.ontology_id);
    // A failed step of this check raises rather than passing for a missing ontology: an empty run
    // reported as success would hide that nothing was evaluated.
    if (!rowExists1(db, sql::kOntologyExists, run.ontology_id)) {
        return run;
    }
    const std::vector<GapRule> rules = loadRules(db, run.ontology_id, options.workspace_id);
    const std::string run_id = ruleEvaluationRunId(options.workspace_id, currentUnix(db));

    facet_sqlite::Transaction transaction(db);
    // The run row and its actions naming another workspace's ontology would tie this workspace's
    // backup to that workspace: loaded anywhere, it would be refused.
    collections_sqlite::refuseOntologyOfAnotherWorkspace(db, run.ontology_id, options.workspace_id);
    ensureQualityRunForRuleEvaluation(db, options.workspace_id, run.ontology_id, run_id);
    {
        EvaluationRunner runner(db, options, run, run_id);
        for (const GapRule& rule : rules) {
            runner.evaluate(rule);
        }
    }
    // Each proposal refreshed the run row when it was written one statement at a time; once,
    // after the last, leaves the same row (and does not rewrite it for every action).
    if (run.remediation_actions_created > 0) {
        ensureQualityRunForRuleEvaluation(db, options.workspace_id, run.ontology_id, run_id);
    }
    transaction.commit();
    return run;
}

void ensureQualityRunForRuleEvaluation(const Database& db, std::string_view workspace_id,
                                       std::string_view ontology_id, std::string_view run_id) {
    Statement stmt(db, sql::kUpsertRuleEvaluationRun);
    stmt.bindText(1, run_id);
    stmt.bindText(2, workspace_id);
    stmt.bindText(3, ontology_id);
    stmt.bindText(4, run_id);
    stmt.bindText(5, kRuleEvaluationRunKind);
    stmt.bindText(6, kRunStatusCompleted);
    stmt.bindText(7, kRuleEvaluationCanonicalLayer);
    stmt.stepDone();
    if (db.changes() == 0) {
        raise(Error::WorkspaceMismatch,
              "run id " + std::string(run_id) + " belongs to another workspace's run row");
    }
}

std::string templateToolArgsJson(const Value& action_template) {
    const Value* member = action_template.find("tool_args_json");
    if (member == nullptr) {
        return "{}";
    }
    if (member->kind == Kind::string && json_reader::isValid(member->text)) {
        return member->text;
    }
    std::string out;
    json_writer::Writer writer(out);
    json_reader::write(writer, *member);
    return out;
}

bool maybeCreateRemediationAction(const Database& db, std::string_view workspace_id,
                                  std::string_view ontology_id, std::string_view run_id,
                                  const GapRule& rule, std::uint64_t subject_entity_id,
                                  std::string_view event_idempotency_key) {
    const std::optional<ActionTemplate> action =
        readActionTemplate(rule, workspace_id, ontology_id);
    if (!action) {
        return false;
    }
    ensureQualityRunForRuleEvaluation(db, workspace_id, ontology_id, run_id);
    RemediationProposer(db, workspace_id, ontology_id, run_id)
        .propose(rule, *action, subject_entity_id, event_idempotency_key);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Documents

void writeRuleEventJson(json_writer::Writer& writer, const RuleEvent& event) {
    writer.beginObject();
    writeJsonField(writer, "event_id", event.event_id);
    writeJsonField(writer, "rule_id", event.rule_id);
    writer.key("subject_entity_id");
    writer.integer(event.subject_entity_id);
    writeJsonField(writer, "from_state", event.from_state);
    writeJsonField(writer, "to_state", event.to_state);
    writer.key("observed_count");
    writer.integer(event.observed_count);
    writer.key("expected_min");
    writer.integer(event.expected_min);
    writer.key("expected_max");
    writer.optionalInteger(event.expected_max);
    writeJsonField(writer, "idempotency_key", event.idempotency_key);
    writer.key("created_at_unix");
    writer.integer(event.created_at_unix);
    writer.endObject();
}

std::string ruleEvaluationRunJson(const RuleEvaluationRun& run) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writeJsonField(writer, "kind", "graph_rule_evaluation_run");
    writeJsonField(writer, "workspace_id", run.workspace_id);
    writeJsonField(writer, "ontology_id", run.ontology_id);
    const std::pair<std::string_view, std::uint64_t> counters[] = {
        {"evaluated", run.evaluated},
        {"changed", run.changed},
        {"events_created", run.events_created},
        {"invalid_count", run.invalid_count},
        {"remediation_actions_created", run.remediation_actions_created},
    };
    for (const auto& [name, value] : counters) {
        writer.key(name);
        writer.integer(value);
    }
    writer.key("events");
    writer.beginArray();
    for (const RuleEvent& event : run.events) {
        writeRuleEventJson(writer, event);
    }
    writer.endArray();
    writer.endObject();
    return out;
}

std::string ruleEvaluationsJson(const Database& db, const RuleEvaluationOptions& options) {
    return listingJson(db, options, "graph_rule_evaluations", "evaluations",
                       sql::kListRuleEvaluations, kEvaluationFields);
}

std::string ruleEventsJson(const Database& db, const RuleEvaluationOptions& options) {
    return listingJson(db, options, "graph_rule_events", "events", sql::kListRuleEvents,
                       kEventFields);
}

} // namespace graph_diagnostics
