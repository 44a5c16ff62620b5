// The graph health and quality routes: the diagnostics report, gap rules (list, import, delete),
// rule evaluations (run, states, events), quality convergence runs (run, read one, list) and
// remediation actions (list, decision, status).
//
// The read routes open a connection of their own, take no lock and also answer while a SQL write
// session owns the writer. The write routes read and check their body without any lock, then run
// on the writer lane: the busy reply while a SQL session owns the writer, and only a successful
// write counts as completed. Gap-rule imports and deletes record nothing when they fail; the
// rule-evaluation run, a persisting convergence run and the two remediation updates count and
// record their failures under their own operation names, except a decision or status word that
// is not one of the allowed ones, which is the client's mistake (BadRequest) and touches nothing.
//
// Thread-safety: the parsers are pure; the handlers may run on any connection thread.
#pragma once

#include "backend/routes/http_app_context.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http_app {

// The operation names under which the writer status records a failed quality write.
inline constexpr std::string_view kRuleEvaluationsRunOperation = "graph.rule_evaluations.run";
inline constexpr std::string_view kConvergenceRunOperation = "quality.convergence.run";
inline constexpr std::string_view kRemediationDecisionOperation = "quality.remediation.decision";
inline constexpr std::string_view kRemediationStatusOperation = "quality.remediation.status";

// Request records. The parsers are strict (UnknownField, DuplicateField, MissingField and the
// reader's type and syntax errors) and fill the defaults. Integer members also come as a string
// holding one.

struct GraphRuleEvaluationRunRequest {
    std::string workspace_id;
    std::optional<std::string> ontology_id;
    std::uint64_t limit = 200;
    bool create_remediation_actions = true;
};

struct QualityConvergenceRunRequest {
    std::string workspace_id;
    std::optional<std::string> ontology_id;
    std::uint64_t limit = 200;
    std::uint64_t component_small_max = 2;
    bool persist = true;
};

struct QualityRemediationDecisionRequest {
    std::string action_id;
    std::string decision;
    std::optional<std::string> actor;
    std::optional<std::string> note;
};

struct QualityRemediationStatusRequest {
    std::string action_id;
    std::string status;
    std::string result_json = "{}";
};

GraphRuleEvaluationRunRequest parseGraphRuleEvaluationRunRequest(std::string_view body);
QualityConvergenceRunRequest parseQualityConvergenceRunRequest(std::string_view body);
QualityRemediationDecisionRequest parseQualityRemediationDecisionRequest(std::string_view body);
QualityRemediationStatusRequest parseQualityRemediationStatusRequest(std::string_view body);

// Handlers.
Response handleGraphDiagnostics(const AppContext& app, RouteRequest& request);
Response handleGraphGapRules(const AppContext& app, RouteRequest& request);
Response handleGraphGapRulesImport(const AppContext& app, RouteRequest& request);
Response handleGraphGapRulesDelete(const AppContext& app, RouteRequest& request);
Response handleGraphRuleEvaluationsRun(const AppContext& app, RouteRequest& request);
Response handleGraphRuleEvaluations(const AppContext& app, RouteRequest& request);
Response handleGraphRuleEvents(const AppContext& app, RouteRequest& request);
Response handleQualityConvergenceRun(const AppContext& app, RouteRequest& request);
Response handleQualityConvergenceGet(const AppContext& app, RouteRequest& request);
Response handleQualityConvergenceRuns(const AppContext& app, RouteRequest& request);
Response handleQualityRemediationActions(const AppContext& app, RouteRequest& request);
Response handleQualityRemediationDecision(const AppContext& app, RouteRequest& request);
Response handleQualityRemediationStatus(const AppContext& app, RouteRequest& request);

} // namespace http_app
