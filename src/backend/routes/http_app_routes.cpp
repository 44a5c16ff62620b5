// The routing table and the routes of the server core that need no writer: health,
// capabilities, schema status and the dashboard's static files.
//
// Every route of the API is listed here, also those whose handler has not been written yet: a
// route with a null handler keeps its method rules (405 for a wrong method) and otherwise answers
// as a path that no route names would. A new handler plugs in by replacing its null entry.
#include "backend/http_app.hpp"

#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "store/schema_column_migrations.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace http_app {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

constexpr std::string_view kApi = "/api/loomcore/";
constexpr std::string_view kArtifactPrefix = "/api/loomcore/quellfin/artifact/";
constexpr std::string_view kConvergenceRunPath = "/api/loomcore/quality/convergence/run";
constexpr std::string_view kWriteStatusPath = "/api/loomcore/sql/write-status";
constexpr std::string_view kSimulatePath = "/api/loomcore/simulate";
constexpr std::string_view kHealthBody =
    R"({"kind":"loomcore_health","status":"ok","loomcore_version":"1.7.6"})";

struct Route {
    std::string_view path; // after "/api/loomcore/"
    Handler handler;
};

Response capabilitiesRoute(LoomcoreHttpApp& app, RouteRequest&) {
    return LoomcoreHttpApp::handleCapabilities(app.graph_bitmap_mode);
}

Response schemaStatusRoute(LoomcoreHttpApp& app, RouteRequest&) {
    return app.handleSchemaStatus();
}

Response factWriteRoute(LoomcoreHttpApp& app, RouteRequest& request) {
    return app.handleFactWrite(request);
}

Response searchEmbeddingUpsertRoute(LoomcoreHttpApp& app, RouteRequest& request) {
    return app.handleSearchEmbeddingUpsert(request);
}

Response sqlRoute(LoomcoreHttpApp& app, RouteRequest& request) {
    return app.handleSqlRequest(request, false);
}

Response sqlSessionOpenRoute(LoomcoreHttpApp& app, RouteRequest&) {
    return app.handleSqlSessionOpen();
}

Response sqlSessionCloseRoute(LoomcoreHttpApp& app, RouteRequest& request) {
    return app.handleSqlSessionClose(request);
}

Response sqlSessionQueryRoute(LoomcoreHttpApp& app, RouteRequest& request) {
    return app.handleSqlRequest(request, true);
}

Response writeStatusRoute(LoomcoreHttpApp& app, RouteRequest&) {
    return app.handleSqlWriteStatus();
}

Response simulateRoute(LoomcoreHttpApp& app, RouteRequest&) {
    return app.handleSimulate();
}

// POST routes, in matching order.
const std::array<Route, 24> kPostRoutes{{
    {"facts/write", factWriteRoute},
    {"search-embedding-upsert", searchEmbeddingUpsertRoute},
    {"sql", sqlRoute},
    {"sql/session/open", sqlSessionOpenRoute},
    {"sql/session/close", sqlSessionCloseRoute},
    {"sql/session/query", sqlSessionQueryRoute},
    {"quellfin/search", nullptr},              // handleQuellfinSearch
    {"reindex/graph", nullptr},                // handleReindexGraph
    {"reindex/all", nullptr},                  // handleReindexAll
    {"ontology/import", nullptr},              // handleOntologyImportPost
    {"ontology/compile-linkml", nullptr},      // handleOntologyCompileLinkmlPost
    {"ontology/taxonomy/dimension", nullptr},  // handleOntologyTaxonomyDimensionPost
    {"ontology/taxonomy/value", nullptr},      // handleOntologyTaxonomyValuePost
    {"ontology/entity-type", nullptr},         // handleOntologyEntityTypePost
    {"ontology/edge-type", nullptr},           // handleOntologyEdgeTypePost
    {"ontology/property", nullptr},            // handleOntologyPropertyPost
    {"ontology/triple", nullptr},              // handleOntologyTriplePost
    {"graph/gap-rules/import", nullptr},       // handleGraphGapRulesImport
    {"graph/gap-rules/delete", nullptr},       // handleGraphGapRulesDelete
    {"graph/rule-evaluations/run", nullptr},   // handleGraphRuleEvaluationsRun
    {"graph/pattern-query", nullptr},          // handleGraphPatternQuery
    {"quality/convergence/run", nullptr},      // handleQualityConvergenceRun (GET: see below)
    {"quality/remediation/decision", nullptr}, // handleQualityRemediationDecision
    {"quality/remediation/status", nullptr},   // handleQualityRemediationStatus
}};

// GET and HEAD routes, in matching order. "simulate" answers 404 while the lab routes are off.
const std::array<Route, 32> kGetRoutes{{
    {"capabilities", capabilitiesRoute},
    {"schema/status", schemaStatusRoute},
    {"simulate", nullptr},                       // handleSimulate (lab routes only)
    {"search-compact-info", nullptr},            // handleSearchCompactInfo
    {"coverage", nullptr},                       // handleCoverage, by_domain = false
    {"coverage-by-domain", nullptr},             // handleCoverage, by_domain = true
    {"workspace-export", nullptr},               // handleWorkspaceExport, by_domain = false
    {"workspace-export-by-domain", nullptr},     // handleWorkspaceExport, by_domain = true
    {"ontology/list", nullptr},                  // handleOntologyList
    {"ontology/graph", nullptr},                 // handleOntologyGraph
    {"ontology/type", nullptr},                  // handleOntologyType
    {"ontology/taxonomy", nullptr},              // handleOntologyTaxonomyGet
    {"ontology/inspect", nullptr},               // handleOntologyInspect
    {"ontology/reconciliation", nullptr},        // handleOntologyReconciliation
    {"workspace/list", nullptr},                 // handleWorkspaceList
    {"graph/type-counts", nullptr},              // handleGraphTypeCounts
    {"graph/diagnostics", nullptr},              // handleGraphDiagnostics
    {"graph/gap-rules", nullptr},                // handleGraphGapRules
    {"graph/rule-evaluations", nullptr},         // handleGraphRuleEvaluations
    {"graph/rule-events", nullptr},              // handleGraphRuleEvents
    {"quality/convergence/runs", nullptr},       // handleQualityConvergenceRuns
    {"quality/convergence/run", nullptr},        // handleQualityConvergenceGet
    {"quality/remediation/actions", nullptr},    // handleQualityRemediationActions
    {"graph/entity", nullptr},                   // handleGraphEntityDetail
    {"graph/relation", nullptr},                 // handleGraphRelationDetail
    {"graph-path", nullptr},                     // handleGraphPath
    {"graph/subgraph", nullptr},                 // handleGraphSubgraph
    {"traverse", nullptr},                       // handleTraverse
    {"pack", nullptr},                           // handlePack
    {"quellfin/pack-projections", nullptr},      // handleQuellfinPackProjections
    {"quellfin/projections/relevance", nullptr}, // handleQuellfinProjectionsRelevance
    {"quellfin/projection-get", nullptr},        // handleQuellfinProjectionGet
}};

// Routes after the artifact ones in the GET order.
const std::array<Route, 2> kGetRoutesAfterArtifacts{{
    {"quellfin/graph-search", nullptr},    // handleQuellfinGraphSearch
    {"collections/facet-search", nullptr}, // handleCollectionFacetSearch
}};

constexpr Handler kArtifactRefreshHandler = nullptr; // handleQuellfinArtifactRefresh (POST)
constexpr Handler kArtifactEventsHandler = nullptr;  // handleQuellfinArtifactEvents
constexpr Handler kArtifactGetHandler = nullptr;     // handleQuellfinArtifactGet
constexpr Handler kWriteStatusHandler = writeStatusRoute;
constexpr Handler kSimulateHandler = simulateRoute;

bool isApiPath(std::string_view path, std::string_view rest) {
    return path.size() == kApi.size() + rest.size() && path.substr(0, kApi.size()) == kApi &&
           path.substr(kApi.size()) == rest;
}

Error fileError(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return Error::NotFound;
    case EISDIR:
        return Error::IsDir;
    case EACCES:
    case EPERM:
        return Error::AccessDenied;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
        return Error::SystemResources;
    default:
        return Error::Unexpected;
    }
}

std::string readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        raise(fileError(errno));
    }
    struct FdGuard {
        int fd;
        ~FdGuard() { ::close(fd); }
    } guard{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        raise(fileError(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        raise(Error::IsDir);
    }
    std::string out;
    char chunk[65536];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            raise(fileError(errno));
        }
        if (n == 0) {
            return out;
        }
        if (out.size() + static_cast<std::size_t>(n) > kMaxStaticFileBytes) {
            raise(Error::StreamTooLong);
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

} // namespace

std::optional<std::string_view> artifactRouteId(std::string_view path, std::string_view suffix) {
    if (path.size() < kArtifactPrefix.size() ||
        path.substr(0, kArtifactPrefix.size()) != kArtifactPrefix) {
        return std::nullopt;
    }
    std::string_view rest = path.substr(kArtifactPrefix.size());
    if (!suffix.empty()) {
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

Response LoomcoreHttpApp::dispatch(RouteRequest& request) {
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
            break;
        }
        if (method != Method::POST || route.handler == nullptr) {
            raise(Error::MethodNotAllowed);
        }
        return route.handler(*this, request);
    }

    // 2. Artifact refresh.
    if (const auto id = artifactRouteId(path, "/refresh")) {
        if (method != Method::POST || kArtifactRefreshHandler == nullptr) {
            raise(Error::MethodNotAllowed);
        }
        request.artifact_id = *id;
        return kArtifactRefreshHandler(*this, request);
    }

    // 3. Writer status: GET only, HEAD included in the refusal.
    if (path == kWriteStatusPath) {
        if (method != Method::GET) {
            raise(Error::MethodNotAllowed);
        }
        return kWriteStatusHandler(*this, request);
    }

    // 4. Method gate: nothing below answers anything but GET and HEAD.
    if (!is_get) {
        raise(Error::MethodNotAllowed);
    }

    // 5. Health: no database, query ignored.
    if (path == "/health") {
        return jsonResponse(200, std::string(kHealthBody));
    }

    // 6. GET and HEAD routes.
    if (path == kSimulatePath) {
        if (!enable_lab_routes) {
            raise(Error::NotFound);
        }
        return kSimulateHandler(*this, request);
    }
    if (path.substr(0, kApi.size()) == kApi) {
        for (const auto& route : kGetRoutes) {
            if (isApiPath(path, route.path)) {
                if (route.handler != nullptr) {
                    return route.handler(*this, request);
                }
                break;
            }
        }
        if (const auto id = artifactRouteId(path, "/events"); id && kArtifactEventsHandler) {
            request.artifact_id = *id;
            return kArtifactEventsHandler(*this, request);
        }
        if (const auto id = artifactRouteId(path, ""); id && kArtifactGetHandler) {
            request.artifact_id = *id;
            return kArtifactGetHandler(*this, request);
        }
        for (const auto& route : kGetRoutesAfterArtifacts) {
            if (isApiPath(path, route.path) && route.handler != nullptr) {
                return route.handler(*this, request);
            }
        }
    }

    // 7. The dashboard's files.
    return handleStatic(path);
}

// ---------------------------------------------------------------------------------------------
// Static files

std::string_view mimeTypeForPath(std::string_view path) noexcept {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "application/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
    }};
    for (const auto& [ending, type] : kTypes) {
        if (path.size() >= ending.size() && path.substr(path.size() - ending.size()) == ending) {
            return type;
        }
    }
    return "application/octet-stream";
}

std::optional<std::string> LoomcoreHttpApp::resolveStaticPath(std::string_view path) {
    // ".." anywhere is refused outright rather than normalised: no path may leave the directory.
    if (path.find("..") != std::string_view::npos || path.empty()) {
        return std::nullopt;
    }
    if (path == "/") {
        return "index.html";
    }
    if (path.front() != '/') {
        return std::nullopt;
    }
    // Client-side routes of the dashboard have no dot in their last segment.
    if (path.substr(path.rfind('/') + 1).find('.') == std::string_view::npos) {
        return "index.html";
    }
    return std::string(path.substr(1));
}

Response LoomcoreHttpApp::handleStatic(std::string_view path) const {
    if (static_dir.empty()) {
        raise(Error::NotFound);
    }
    const auto relative = resolveStaticPath(path);
    if (!relative) {
        raise(Error::NotFound);
    }
    std::string joined = static_dir;
    const bool dir_slash = joined.back() == '/';
    const bool rel_slash = !relative->empty() && relative->front() == '/';
    if (dir_slash && rel_slash) {
        joined.pop_back();
    } else if (!dir_slash && !rel_slash) {
        joined += '/';
    }
    joined += *relative;
    return Response{std::string(mimeTypeForPath(*relative)), readWholeFile(joined), 200};
}

// ---------------------------------------------------------------------------------------------
// Capabilities and schema status

Response LoomcoreHttpApp::handleCapabilities(http_server_config::GraphBitmapMode mode) {
    static constexpr std::array<std::string_view, 14> kFeatures{
        "graph_diagnostics",      "graph_gap_rules",
        "graph_gap_rules_import", "graph_gap_rules_delete",
        "graph_rule_evaluations", "graph_rule_evaluations_run",
        "graph_rule_events",      "graph_pattern_query",
        "ontology_import",        "ontology_compile_linkml",
        "ontology_inspect",       "ontology_reconciliation",
        "quality_convergence",    "quality_remediation_actions",
    };
    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("kind");
    w.string("loomcore_capabilities");
    w.key("loomcore_version");
    w.string(kLoomcoreVersion);
    w.key("features");
    w.beginObject();
    for (const auto feature : kFeatures) {
        w.key(feature);
        w.boolean(true);
    }
    w.endObject();
    w.key("bitmap");
    w.beginObject();
    w.key("bitmap_mode_configured");
    w.string(http_server_config::text(mode));
    w.key("bitmap_mode_effective");
    w.string(http_server_config::effectiveText(mode));
    w.key("direct64_supported");
    w.boolean(false);
    w.key("bitmap_element_domain");
    w.string("u32_dense_ids");
    w.endObject();
    w.endObject();
    return jsonResponse(200, std::move(body));
}

Response LoomcoreHttpApp::handleSchemaStatus() const {
    // Deliberately on a connection of its own and without the writer lock: the reply describes
    // the schema after installing whatever is missing.
    Database db = openDb();
    db.applyStandaloneSchema();

    std::vector<std::string> applied;
    {
        Statement stmt(db, "SELECT id FROM loomcore_schema_migrations ORDER BY applied_at, id");
        while (stmt.step()) {
            if (stmt.columnIsNull(0)) {
                raise(Error::ExecFailed, "NULL migration id");
            }
            applied.push_back(stmt.columnText(0));
        }
    }
    const auto missing = schema_column_migrations::findMissingColumns(db);
    std::int64_t tables = 0;
    {
        Statement stmt(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT "
                           "LIKE 'sqlite_%'");
        if (!stmt.step()) {
            raise(Error::StepFailed);
        }
        tables = stmt.columnInt64(0);
    }

    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("kind");
    w.string("loomcore_schema_status");
    w.key("loomcore_version");
    w.string(kLoomcoreVersion);
    w.key("schema_tables_count");
    w.integer(static_cast<std::uint64_t>(tables));
    w.key("applied_migrations");
    w.beginArray();
    for (const auto& id : applied) {
        w.string(id);
    }
    w.endArray();
    w.key("missing_columns");
    w.beginArray();
    for (const auto& column : missing) {
        w.beginObject();
        w.key("table");
        w.string(column.table);
        w.key("column");
        w.string(column.column);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return jsonResponse(200, std::move(body));
}

} // namespace http_app
