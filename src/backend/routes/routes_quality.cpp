// The diagnostics, gap-rule, rule-evaluation, convergence and remediation routes.
#include "backend/routes/routes_quality.hpp"

#include "backend/routes/http_app_helpers.hpp"
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "quality/graph_diagnostics.hpp"
#include "quality/quality_convergence.hpp"

#include <functional>
#include <utility>

namespace http_app {
namespace {

using facet_sqlite::Database;
using json_reader::ObjectReader;

// Integer members also take a string of digits, as clients that build bodies from form fields
// send them.
constexpr json_reader::ObjectReaderOptions kRecordOptions{
    .ignore_unknown = false, .integers_from_strings = true, .whole_numbers_as_integers = false};

// Gives nullopt both when the parameter is absent and when normalising drops its value. The result
// is copied into a string because the normalised view may point into given, which ends with this
// function.
std::optional<std::string> optionalQueryOntology(std::string_view query) {
    const std::optional<std::string> given = queryValue(query, "ontology_id");
    const std::optional<std::string_view> normalized = normalizeOptionalQueryValue(given);
    if (!normalized) {
        return std::nullopt;
    }
    return std::string(*normalized);
}

// Only an absent key takes the fallback. No range is applied here, so a given 0 is passed on as 0.
std::uint64_t queryLimit(std::string_view query, std::string_view key, std::uint64_t fallback) {
    const std::optional<std::string> given = queryValue(query, key);
    return given ? parseQueryInt<std::uint64_t>(*given) : fallback;
}

// A write whose failures are neither counted nor recorded (the gap-rule import and delete).
Response runUncountedWrite(const AppContext& app, const RouteRequest& request,
                           std::string_view operation, const WriterLane::Write& write) {
    // count_raised is off, so the lane itself counts no failure raised by the write. The
    // remediation updates build on this and count chosen failures themselves.
    const WriterOperation settings{.name = operation,
                                   .session_id = std::nullopt,
                                   .replied_errors = {},
                                   .count_raised = false,
                                   .fail_when_left_open = true};
    return app.runWrite(request, settings, write);
}

// A write whose every raised failure is counted and recorded under `operation`.
Response runCountedWrite(const AppContext& app, const RouteRequest& request,
                         std::string_view operation, const WriterLane::Write& write) {
    // Differs from the uncounted settings only in count_raised. It covers what is raised inside
    // the write; errors from parsing a body before this call never get here.
    const WriterOperation settings{.name = operation,
                                   .session_id = std::nullopt,
                                   .replied_errors = {},
                                   .count_raised = true,
                                   .fail_when_left_open = true};
    return app.runWrite(request, settings, write);
}

// A remediation update: a word outside the allowed ones is BadRequest and leaves the writer
// status alone; every other failure, NotFound included, is counted and recorded.
Response runRemediationUpdate(const AppContext& app, const RouteRequest& request,
                              std::string_view operation, bool word_allowed,
                              const std::function<void(const Database&)>& update,
                              std::string reply) {
    // Runs as an uncounted write so that the code below can decide, failure by failure, what is
    // counted. With the counted variant a refused word would be recorded as well.
    return runUncountedWrite(app, request, operation, [&](HeldWriter& writer) {
        // Checked behind the gate: during a SQL session every request gets the busy reply.
        if (!word_allowed) {
            // Raised outside the try block, so the counting handler below never sees it.
            raise(Error::BadRequest, "not an allowed value");
        }
        // Handlers are tried in order, so the one for refused JSON must stay ahead of the general
        // Failure one; behind it, a client's malformed result text would be counted as a failed
        // write.
        try {
            update(writer.db());
        } catch (const json_reader::StoredJsonRefusal&) {
            // A result text that is not JSON is the client's mistake, as a word outside the
            // allowed ones is; nothing was written.
            throw;
        } catch (const Failure&) {
            // Must be called inside the handler, while the exception is still the current one. The
            // bare throw then passes the same error on to the client, and as the surrounding write
            // counts nothing, it is recorded once.
            writer.countCurrentFailure(operation);
            throw;
        }
        // The reply was built by the caller before the update and is moved out here, so this write
        // can produce it only once. If the update throws, it is simply dropped.
        return jsonResponse(200, std::move(reply));
    });
}

// The count's key is chosen by the caller: okReply("imported", 3) gives an object with ok true and
// imported 3.
std::string okReply(std::string_view count_name, std::uint64_t count) {
    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("ok");
    w.boolean(true);
    w.key(count_name);
    w.integer(count);
    w.endObject();
    return body;
}

// Echoes the word under the key it was sent with, for example action_id "a1", decision "approved".
// The callers build this before the word is judged, so the text alone doesn't mean that anything
// was stored.
std::string okActionReply(std::string_view action_id, std::string_view word_name,
                          std::string_view word) {
    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("ok");
    w.boolean(true);
    w.key("action_id");
    w.string(action_id);
    w.key(word_name);
    w.string(word);
    w.endObject();
    return body;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Parsers

GraphRuleEvaluationRunRequest parseGraphRuleEvaluationRunRequest(std::string_view body) {
    const json_reader::Value root = json_reader::parse(body);
    ObjectReader reader(root, kRecordOptions);
    // The record owns its strings, so it may outlive both the parsed value and the body, which the
    // handler passes as a temporary.
    GraphRuleEvaluationRunRequest out;
    // Kept as the client sent it; the handler makes it canonical before use.
    out.workspace_id = reader.text("workspace_id");
    out.ontology_id = reader.optionalText("ontology_id");
    // The has check keeps the record's default when the member is absent, here 200. Reading
    // without it would turn an optional member into a required one.
    if (reader.has("limit")) {
        out.limit = reader.uint64("limit");
    }
    if (reader.has("create_remediation_actions")) {
        out.create_remediation_actions = reader.boolean("create_remediation_actions");
    }
    // Has to follow the last read: unknown members are refused, and a member added below this call
    // would not yet have been asked for when the check is made.
    reader.finish();
    return out;
}

// A body naming only the workspace gives limit 200, component_small_max 2 and persist true, which
// means a run that stores its outcome through the writer lane.
QualityConvergenceRunRequest parseQualityConvergenceRunRequest(std::string_view body) {
    const json_reader::Value root = json_reader::parse(body);
    ObjectReader reader(root, kRecordOptions);
    QualityConvergenceRunRequest out;
    out.workspace_id = reader.text("workspace_id");
    out.ontology_id = reader.optionalText("ontology_id");
    if (reader.has("limit")) {
        out.limit = reader.uint64("limit");
    }
    if (reader.has("component_small_max")) {
        out.component_small_max = reader.uint64("component_small_max");
    }
    if (reader.has("persist")) {
        out.persist = reader.boolean("persist");
    }
    reader.finish();
    return out;
}

// Checks the shape of the body but not the decision word. The word is judged later, behind the
// writer gate, so that a SQL session's busy reply comes first.
QualityRemediationDecisionRequest parseQualityRemediationDecisionRequest(std::string_view body) {
    const json_reader::Value root = json_reader::parse(body);
    ObjectReader reader(root, kRecordOptions);
    QualityRemediationDecisionRequest out;
    out.action_id = reader.text("action_id");
    out.decision = reader.text("decision");
    out.actor = reader.optionalText("actor");
    out.note = reader.optionalText("note");
    reader.finish();
    return out;
}

QualityRemediationStatusRequest parseQualityRemediationStatusRequest(std::string_view body) {
    const json_reader::Value root = json_reader::parse(body);
    ObjectReader reader(root, kRecordOptions);
    QualityRemediationStatusRequest out;
    out.action_id = reader.text("action_id");
    out.status = reader.text("status");
    // This is a text member whose content is JSON, not a nested object. The content isn't examined
    // here: a malformed one surfaces during the update as the refusal that goes uncounted. When
    // absent, the default "{}" stays.
    if (reader.has("result_json")) {
        out.result_json = reader.text("result_json");
    }
    reader.finish();
    return out;
}

// ---------------------------------------------------------------------------------------------
// Diagnostics

Response handleGraphDiagnostics(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    const std::string workspace = requiredQueryWorkspace(request.query);
    const std::optional<std::string> ontology = optionalQueryOntology(request.query);
    // The fallbacks 200 and 2 equal the defaults of the convergence request record, so a report
    // and a run without settings use the same bounds.
    const std::uint64_t limit = queryLimit(request.query, "limit", 200);
    const std::uint64_t small_max = queryLimit(request.query, "component_small_max", 2);
    // The ontology view borrows from the local string above, which has to outlive this call. An
    // absent ontology is handed on as such, unlike in the gap-rule listing, which resolves one
    // first.
    const graph_diagnostics::Report report =
        graph_diagnostics::buildReport(db, {.workspace_id = workspace,
                                            .ontology_id = view(ontology),
                                            .limit = limit,
                                            .component_small_max = small_max});
    return jsonResponse(200, graph_diagnostics::reportJson(report));
}

// ---------------------------------------------------------------------------------------------
// Gap rules

Response handleGraphGapRules(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    const std::optional<std::string> workspace = optionalQueryWorkspace(request.query);
    const std::optional<std::string> ontology = optionalQueryOntology(request.query);
    // Never the configured default workspace: a list always names whose rules it shows.
    if (!workspace) {
        // Both cases lack a workspace but get different errors: ontology_id alone raises
        // MissingWorkspace, neither parameter raises BadRequest.
        if (ontology) {
            raise(Error::MissingWorkspace, "an ontology without a workspace");
        }
        raise(Error::BadRequest, "missing workspace_id");
    }
    // A given ontology is used without a lookup; the workspace's own is resolved only when none
    // was named.
    const std::string ontology_id =
        ontology ? *ontology : graph_diagnostics::resolveOntologyId(db, *workspace, std::nullopt);
    // The ontology comes before the workspace here, the reverse of the resolve call. Both are
    // plain strings, so the compiler would not notice a swap.
    return jsonResponse(200, graph_diagnostics::rulesJson(db, ontology_id, *workspace));
}

Response handleGraphGapRulesImport(const AppContext& app, RouteRequest& request) {
    // Read whole now, parsed only behind the gate: during a SQL session even a malformed
    // document gets the busy reply.
    const std::string body = app.readPostBody(request);
    // Parsing happens within the import itself, so a malformed document raises inside the write,
    // where it is neither counted nor recorded.
    return runUncountedWrite(app, request, "graph.gap_rules.import", [&](HeldWriter& writer) {
        return jsonResponse(
            200, okReply("imported", graph_diagnostics::importRulesJson(writer.db(), body)));
    });
}

Response handleGraphGapRulesDelete(const AppContext& app, RouteRequest& request) {
    // Read before entering the lane, so the writer isn't held while the client is still sending.
    // The document itself is only interpreted inside the write, as for an import.
    const std::string body = app.readPostBody(request);
    return runUncountedWrite(app, request, "graph.gap_rules.delete", [&](HeldWriter& writer) {
        return jsonResponse(
            200, okReply("deleted", graph_diagnostics::deleteRulesJson(writer.db(), body)));
    });
}

// ---------------------------------------------------------------------------------------------
// Rule evaluations

Response handleGraphRuleEvaluationsRun(const AppContext& app, RouteRequest& request) {
    // Parsed ahead of the lane, unlike the gap-rule documents: a malformed body gets its own error
    // even while a SQL session owns the writer, and it is never counted as a failed run.
    const GraphRuleEvaluationRunRequest req =
        parseGraphRuleEvaluationRunRequest(app.readPostBody(request));
    const std::string workspace = canonicalizeRequiredWorkspaceId(req.workspace_id);
    return runCountedWrite(app, request, kRuleEvaluationsRunOperation, [&](HeldWriter& writer) {
        // The canonical workspace is used, not the text in req. Remediation actions are asked for
        // unless the body turns them off, because the record defaults to true.
        const graph_diagnostics::RuleEvaluationRun run = graph_diagnostics::runRuleEvaluations(
            writer.db(), {.workspace_id = workspace,
                          .ontology_id = view(req.ontology_id),
                          .limit = req.limit,
                          .create_remediation_actions = req.create_remediation_actions});
        return jsonResponse(200, graph_diagnostics::ruleEvaluationRunJson(run));
    });
}

namespace {

// The returned options hold a view of the ontology, so the strings belong to the caller and are
// filled through the references. Locals here would be gone before the options are used; the caller
// must also leave both unchanged until then.
graph_diagnostics::RuleEvaluationOptions listingOptions(std::string_view query,
                                                        std::string& workspace,
                                                        std::optional<std::string>& ontology) {
    workspace = requiredQueryWorkspace(query);
    ontology = optionalQueryOntology(query);
    const std::uint64_t limit = queryLimit(query, "limit", 200);
    return {.workspace_id = workspace,
            .ontology_id = view(ontology),
            .limit = limit,
            .create_remediation_actions = false};
}

} // namespace

Response handleGraphRuleEvaluations(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    std::string workspace;
    std::optional<std::string> ontology;
    // The two strings are declared first so that they outlive the options that borrow from them.
    const auto options = listingOptions(request.query, workspace, ontology);
    return jsonResponse(200, graph_diagnostics::ruleEvaluationsJson(db, options));
}

// Takes the same parameters and the same fallback limit as the state listing; only the library
// call at the end differs.
Response handleGraphRuleEvents(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    std::string workspace;
    std::optional<std::string> ontology;
    const auto options = listingOptions(request.query, workspace, ontology);
    return jsonResponse(200, graph_diagnostics::ruleEventsJson(db, options));
}

// ---------------------------------------------------------------------------------------------
// Convergence runs

Response handleQualityConvergenceRun(const AppContext& app, RouteRequest& request) {
    const QualityConvergenceRunRequest req =
        parseQualityConvergenceRunRequest(app.readPostBody(request));
    const std::string workspace = canonicalizeRequiredWorkspaceId(req.workspace_id);
    // Shared by both branches below. The options borrow from workspace and req, which stay alive
    // until the write has returned.
    const quality_convergence::RunOptions options{.workspace_id = workspace,
                                                  .ontology_id = view(req.ontology_id),
                                                  .limit = req.limit,
                                                  .component_small_max = req.component_small_max,
                                                  .persist = req.persist};
    // Errors of a dry run go straight to the client, while the same computation in the persisting
    // branch has its failures counted.
    if (!req.persist) {
        // A dry run never waits for the writer and leaves the writer status alone.
        const auto read = app.readConnection(request);
        const Database& db = read.db();
        return jsonResponse(200, quality_convergence::runConvergence(db, options).report_json);
    }
    // Calls the same function as the dry run, but on the writer's connection; the persist flag in
    // the options is what tells the two apart inside it.
    return runCountedWrite(app, request, kConvergenceRunOperation, [&](HeldWriter& writer) {
        return jsonResponse(200,
                            quality_convergence::runConvergence(writer.db(), options).report_json);
    });
}

Response handleQualityConvergenceGet(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    const std::optional<std::string> run_id = queryValue(request.query, "run_id");
    // Only an absent parameter is refused here. A run is looked up by its id alone, without a
    // workspace.
    if (!run_id) {
        raise(Error::BadRequest, "missing run_id");
    }
    return jsonResponse(200, quality_convergence::getRunJson(db, *run_id));
}

Response handleQualityConvergenceRuns(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    const std::string workspace = requiredQueryWorkspace(request.query);
    // Falls back to 20 entries, not the 200 used by the diagnostics and rule listings.
    const std::uint64_t limit = queryLimit(request.query, "limit", 20);
    return jsonResponse(200, quality_convergence::listRunsJson(db, workspace, limit));
}

// ---------------------------------------------------------------------------------------------
// Remediation actions

Response handleQualityRemediationActions(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    const std::optional<std::string> run_id = queryValue(request.query, "run_id");
    if (!run_id) {
        raise(Error::BadRequest, "missing run_id");
    }
    const std::optional<std::string> status_given = queryValue(request.query, "status");
    // The view may point into status_given, hence the named local. A status word is passed on
    // without being checked against the allowed ones, and an absent one goes on as nullopt.
    const std::optional<std::string_view> status = normalizeOptionalQueryValue(status_given);
    return jsonResponse(200, quality_convergence::actionsJson(db, *run_id, status));
}

Response handleQualityRemediationDecision(const AppContext& app, RouteRequest& request) {
    const QualityRemediationDecisionRequest req =
        parseQualityRemediationDecisionRequest(app.readPostBody(request));
    // An exact comparison, so "Approved" is not allowed. The outcome is only computed here and
    // acted on behind the writer gate.
    const bool allowed = req.decision == "approved" || req.decision == "rejected";
    return runRemediationUpdate(
        app, request, kRemediationDecisionOperation, allowed,
        [&](const Database& db) {
            // An absent actor or note is passed as nullopt, which keeps it distinct from an empty
            // text.
            quality_convergence::decideAction(db, req.action_id, req.decision, view(req.actor),
                                              view(req.note));
        },
        okActionReply(req.action_id, "decision", req.decision));
}

Response handleQualityRemediationStatus(const AppContext& app, RouteRequest& request) {
    const QualityRemediationStatusRequest req =
        parseQualityRemediationStatusRequest(app.readPostBody(request));
    // The allowed status words come from the quality library, while the two decision words are
    // listed in the handler above. A new status therefore needs no change here.
    return runRemediationUpdate(
        app, request, kRemediationStatusOperation, quality_convergence::isActionStatus(req.status),
        [&](const Database& db) {
            // A request without result_json passes the record's default "{}", not an absent value.
            quality_convergence::updateActionStatus(db, req.action_id, req.status, req.result_json);
        },
        okActionReply(req.action_id, "status", req.status));
}

} // namespace http_app
