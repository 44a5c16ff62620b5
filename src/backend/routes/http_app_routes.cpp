// The routing table. Every route of the API is listed here, also those whose handler has not been
// written yet; see the header for what a null handler means.
#include "backend/routes/http_app_routes.hpp"

#include "backend/routes/routes_artifacts.hpp"
#include "backend/routes/routes_facts.hpp"
#include "backend/routes/routes_graph.hpp"
#include "backend/routes/routes_graph_pattern.hpp"
#include "backend/routes/routes_graph_subgraph.hpp"
#include "backend/routes/routes_health.hpp"
#include "backend/routes/routes_lab.hpp"
#include "backend/routes/routes_ontology.hpp"
#include "backend/routes/routes_ontology_edit.hpp"
#include "backend/routes/routes_projections.hpp"
#include "backend/routes/routes_quality.hpp"
#include "backend/routes/routes_reindex.hpp"
#include "backend/routes/routes_search.hpp"
#include "backend/routes/routes_sql.hpp"
#include "backend/routes/routes_workspace.hpp"
#include "base/errors.hpp"

#include <array>

namespace http_app {
namespace {

// Ends in a slash, so the table paths carry no leading one: this prefix plus "sql" gives
// "/api/loomcore/sql". A path without that slash, such as "/api/loomcore", lies outside the
// prefix.
constexpr std::string_view kApi = "/api/loomcore/";
// Must keep starting with kApi: dispatch tries the artifact reads inside the block that has
// already checked for kApi, and with another prefix they would never be reached.
constexpr std::string_view kArtifactPrefix = "/api/loomcore/quellfin/artifact/";
// The full spelling of "quality/convergence/run", which stands in both the POST and the GET table.
// Change all three together: if this one differs, a GET of the run is refused with 405 by the POST
// loop.
constexpr std::string_view kConvergenceRunPath = "/api/loomcore/quality/convergence/run";
constexpr std::string_view kWriteStatusPath = "/api/loomcore/sql/write-status";
// Matched before the GET table is searched, so the table's null "simulate" entry is not reached by
// way of dispatch.
constexpr std::string_view kSimulatePath = "/api/loomcore/simulate";
// This path and the next are matched in dispatchStream. Neither is in a table, so while the lab
// routes are off a GET of either ends at the static files.
constexpr std::string_view kEventsPath = "/api/events";
constexpr std::string_view kApiEventsPath = "/api/loomcore/events";

// The paths are views of string literals, which live as long as the program. An entry built from a
// temporary string would dangle.
struct Route {
    std::string_view path; // after "/api/loomcore/"
    Handler handler;
};

// POST routes, in matching order.
const std::array<Route, 24> kPostRoutes{{
    {"facts/write", handleFactWrite},
    {"search-embedding-upsert", handleSearchEmbeddingUpsert},
    {"sql", handleSql},
    {"sql/session/open", handleSqlSessionOpen},
    {"sql/session/close", handleSqlSessionClose},
    {"sql/session/query", handleSqlSessionQuery},
    {"quellfin/search", handleQuellfinSearch},
    {"reindex/graph", handleReindexGraph},
    {"reindex/all", handleReindexAll},
    {"ontology/import", handleOntologyImportPost},
    {"ontology/compile-linkml", handleOntologyCompileLinkmlPost},
    {"ontology/taxonomy/dimension", handleOntologyTaxonomyDimensionPost},
    {"ontology/taxonomy/value", handleOntologyTaxonomyValuePost},
    {"ontology/entity-type", handleOntologyEntityTypePost},
    {"ontology/edge-type", handleOntologyEdgeTypePost},
    {"ontology/property", handleOntologyPropertyPost},
    {"ontology/triple", handleOntologyTriplePost},
    {"graph/gap-rules/import", handleGraphGapRulesImport},
    {"graph/gap-rules/delete", handleGraphGapRulesDelete},
    {"graph/rule-evaluations/run", handleGraphRuleEvaluationsRun},
    {"graph/pattern-query", handleGraphPatternQuery},
    {"quality/convergence/run", handleQualityConvergenceRun},
    {"quality/remediation/decision", handleQualityRemediationDecision},
    {"quality/remediation/status", handleQualityRemediationStatus},
}};

// GET and HEAD routes, in matching order. "simulate" answers 404 while the lab routes are off.
const std::array<Route, 32> kGetRoutes{{
    {"capabilities", handleCapabilities},
    {"schema/status", handleSchemaStatus},
    {"simulate", nullptr}, // handleSimulate (lab routes only)
    {"search-compact-info", handleSearchCompactInfo},
    {"coverage", handleCoverageById},
    {"coverage-by-domain", handleCoverageByDomain},
    {"workspace-export", handleWorkspaceExportById},
    {"workspace-export-by-domain", handleWorkspaceExportByDomain},
    {"ontology/list", handleOntologyList},
    {"ontology/graph", handleOntologyGraph},
    {"ontology/type", handleOntologyType},
    {"ontology/taxonomy", handleOntologyTaxonomyGet},
    {"ontology/inspect", handleOntologyInspect},
    {"ontology/reconciliation", handleOntologyReconciliation},
    {"workspace/list", handleWorkspaceList},
    {"graph/type-counts", handleGraphTypeCounts},
    {"graph/diagnostics", handleGraphDiagnostics},
    {"graph/gap-rules", handleGraphGapRules},
    {"graph/rule-evaluations", handleGraphRuleEvaluations},
    {"graph/rule-events", handleGraphRuleEvents},
    {"quality/convergence/runs", handleQualityConvergenceRuns},
    {"quality/convergence/run", handleQualityConvergenceGet},
    {"quality/remediation/actions", handleQualityRemediationActions},
    {"graph/entity", handleGraphEntityDetail},
    {"graph/relation", handleGraphRelationDetail},
    {"graph-path", handleGraphPath},
    {"graph/subgraph", handleGraphSubgraph},
    {"traverse", handleTraverse},
    {"pack", handlePack},
    {"quellfin/pack-projections", handleQuellfinPackProjections},
    {"quellfin/projections/relevance", handleQuellfinProjectionsRelevance},
    {"quellfin/projection-get", handleQuellfinProjectionGet},
}};

// Routes after the artifact ones in the GET order.
const std::array<Route, 2> kGetRoutesAfterArtifacts{{
    {"quellfin/graph-search", handleQuellfinGraphSearch},
    {"collections/facet-search", handleCollectionFacetSearch},
}};

// These handlers stand outside the tables because their paths carry an id, or because their
// method, switch or fallback rules differ from those of the table loops.
constexpr Handler kArtifactRefreshHandler = handleQuellfinArtifactRefresh; // POST
constexpr Handler kArtifactEventsHandler = handleQuellfinArtifactEvents;
constexpr Handler kArtifactGetHandler = handleQuellfinArtifactGet;
constexpr Handler kWriteStatusHandler = handleSqlWriteStatus;
constexpr Handler kSimulateHandler = handleSimulate;
constexpr Handler kHealthHandler = handleHealth;
constexpr Handler kStaticHandler = handleStatic;

// Compares the whole path without building a string. The length test comes first:
// "/api/loomcore/sql" is 14 + 3 = 17 characters, so the longer "/api/loomcore/sql/session/open"
// cannot match "sql", and neither can a trailing slash. It also guarantees that the last substr
// starts within the path.
bool isApiPath(std::string_view path, std::string_view rest) {
    return path.size() == kApi.size() + rest.size() && path.substr(0, kApi.size()) == kApi &&
           path.substr(kApi.size()) == rest;
}

} // namespace

// Cuts the prefix and the suffix off and accepts what is left if it is a single non-empty segment.
// With "/refresh", the remainder "a1/refresh" gives "a1"; with an empty suffix the same remainder
// is refused for its slash. The result is a view into `path` and must not outlive its text.
std::optional<std::string_view> artifactRouteId(std::string_view path, std::string_view suffix) {
    if (path.size() < kArtifactPrefix.size() ||
        path.substr(0, kArtifactPrefix.size()) != kArtifactPrefix) {
        return std::nullopt;
    }
    std::string_view rest = path.substr(kArtifactPrefix.size());
    if (!suffix.empty()) {
        // The length test also keeps the subtraction from wrapping below zero. Equal lengths are
        // refused because no id would be left. The remainder "refresh" has 7 characters against
        // the 8 of "/refresh", so it is no refresh route but can be read as an artifact with that
        // id.
        if (rest.size() <= suffix.size() || rest.substr(rest.size() - suffix.size()) != suffix) {
            return std::nullopt;
        }
        rest.remove_suffix(suffix.size());
    }
    if (rest.empty() || rest.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    return rest;
}

// The order of the steps carries the method rules: routes that accept POST come before the gate,
// since a POST that reaches the gate is refused whatever its path. An unknown path therefore
// answers 405 to a POST, while a GET of it goes on to the static files.
Response dispatch(const AppContext& app, RouteRequest& request) {
    const std::string_view path = request.path;
    const Method method = request.head.method;
    const bool is_get = method == Method::GET || method == Method::HEAD;

    // 1. POST routes: a wrong method is 405, not a static file.
    for (const auto& route : kPostRoutes) {
        if (!isApiPath(path, route.path)) {
            continue;
        }
        // The one POST path that also has a GET route: other methods go on to the gate below.
        if (path == kConvergenceRunPath && method != Method::POST) {
            // A GET or HEAD passes the gate and finds the run again in kGetRoutes; a PUT is
            // refused at the gate.
            break;
        }
        // A null handler gives 405 even for a POST, the same answer the gate gives to a POST on a
        // path that no route names.
        if (method != Method::POST || route.handler == nullptr) {
            raise(Error::MethodNotAllowed);
        }
        return route.handler(app, request);
    }

    // 2. Artifact refresh.
    if (const auto id = artifactRouteId(path, "/refresh")) {
        if (method != Method::POST) {
            raise(Error::MethodNotAllowed);
        }
        // Set before the call, because the handler takes the id from the request and not as an
        // argument.
        request.artifact_id = *id;
        return kArtifactRefreshHandler(app, request);
    }

    // 3. Writer status: GET only, HEAD included in the refusal.
    if (path == kWriteStatusPath) {
        // Tests for GET itself, not `is_get`, which would let HEAD through.
        if (method != Method::GET) {
            raise(Error::MethodNotAllowed);
        }
        return kWriteStatusHandler(app, request);
    }

    // 4. Method gate: nothing below answers anything but GET and HEAD.
    if (!is_get) {
        raise(Error::MethodNotAllowed);
    }

    // 5. Health: no database, query ignored.
    if (path == "/health") {
        return kHealthHandler(app, request);
    }

    // 6. GET and HEAD routes.
    if (path == kSimulatePath) {
        // Raised here because falling through would hand the path to the static file handler
        // instead of answering 404.
        if (!app.config.enable_lab_routes) {
            raise(Error::NotFound);
        }
        return kSimulateHandler(app, request);
    }
    // substr shortens the view when the path is shorter than the prefix, so a short path compares
    // unequal and does not throw.
    if (path.substr(0, kApi.size()) == kApi) {
        for (const auto& route : kGetRoutes) {
            if (isApiPath(path, route.path)) {
                if (route.handler != nullptr) {
                    return route.handler(app, request);
                }
                // Leaves the table search, not the function: a route without a handler goes on to
                // the checks below and ends at the static files.
                break;
            }
        }
        // This form and the next cannot both match: "a1/events" has a slash, which the plain form
        // refuses. The plain path "events" directly after the prefix is an artifact id.
        if (const auto id = artifactRouteId(path, "/events")) {
            request.artifact_id = *id;
            return kArtifactEventsHandler(app, request);
        }
        if (const auto id = artifactRouteId(path, "")) {
            request.artifact_id = *id;
            return kArtifactGetHandler(app, request);
        }
        for (const auto& route : kGetRoutesAfterArtifacts) {
            if (isApiPath(path, route.path) && route.handler != nullptr) {
                return route.handler(app, request);
            }
        }
    }

    // 7. The dashboard's files.
    return kStaticHandler(app, request);
}

// False means the connection has not been touched, so the caller can still answer through
// dispatch. True means the handler has had it and no further reply belongs on it. The method is
// not examined here; the handler receives the head.
bool dispatchStream(const AppContext& app, Connection& connection, const RequestHead& head,
                    std::string_view path) {
    if (!app.config.enable_lab_routes || (path != kEventsPath && path != kApiEventsPath)) {
        return false;
    }
    handleLabEventStream(app, connection, head);
    return true;
}

} // namespace http_app
