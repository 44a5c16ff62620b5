#include "backend/routes/routes_workspace.hpp"

#include "backend/routes/http_app_helpers.hpp"
#include "backend/server/http_app_reply.hpp"
#include "base/errors.hpp"
#include "base/growth_watch.hpp"
#include "base/json_writer.hpp"
#include "ontology/coverage_toon.hpp"
#include "ontology/ontology_sqlite.hpp"
#include "ontology/workspace_export_by_domain.hpp"
#include "quality/graph_reconciliation.hpp"
#include "store/collections_sqlite.hpp"
#include "store/workspace_sqlite.hpp"

#include <optional>
#include <vector>

namespace http_app {
namespace {

using facet_sqlite::Database;

// The workspace a by-domain request names, compared as received. NotFound when nothing
// resolves, the empty text included.
std::string workspaceByDomain(const Database& db, std::string_view query) {
    const std::string key = requiredQueryValue(query, "domain_or_workspace");
    std::optional<std::string> resolved = ontology_sqlite::resolveWorkspace(db, key);
    if (!resolved) {
        raise(Error::NotFound, "no workspace for the domain or id");
    }
    return std::move(*resolved);
}

Response toonResponse(std::string body) {
    return Response{std::string(kToonContentType), std::move(body), 200};
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Reconciliation

std::string reconciliationBody(const Database& db, std::string_view query) {
    const std::string workspace_id = requiredQueryWorkspace(query);
    const std::optional<std::string> given = queryValue(query, "ontology_id");
    const std::optional<std::string_view> ontology_id =
        normalizeOptionalQueryValue(given ? std::optional<std::string_view>(*given) : std::nullopt);
    std::size_t limit = kDefaultReconciliationLimit;
    if (const std::optional<std::string> text = queryValue(query, "limit")) {
        limit = parseQueryInt<std::size_t>(*text);
    }
    return graph_diagnostics::reconciliationJson(
        db, {.workspace_id = workspace_id, .ontology_id = ontology_id, .limit = limit});
}

Response handleOntologyReconciliation(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    return jsonResponse(200, reconciliationBody(db, request.query));
}

// ---------------------------------------------------------------------------------------------
// Workspace list

std::string workspaceListBody(const Database& db) {
    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("workspaces");
    w.beginArray();
    collections_sqlite::writeWorkspaceList(w, db);
    w.endArray();
    w.endObject();
    return body;
}

Response handleWorkspaceList(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    return jsonResponse(200, workspaceListBody(db));
}

// ---------------------------------------------------------------------------------------------
// Workspace export and coverage

std::string workspaceExportBody(const Database& db, std::string_view query, bool by_domain) {
    // The model's records and its tree count as the reply is built from them.
    const growth_watch::Gathering gathering;
    if (by_domain) {
        // Raises NotFound itself when nothing resolves.
        return workspace_sqlite::exportWorkspaceModelToonByDomain(
            db, requiredQueryValue(query, "domain_or_workspace"));
    }
    // A workspace without a row is not an error: its export is an empty model with a warning.
    return workspace_sqlite::exportWorkspaceModelToon(db, requiredQueryWorkspace(query));
}

std::string coverageBody(const Database& db, std::string_view query, bool by_domain) {
    // The report's counts, nodes and covering entities are read by several statements; a writer
    // committing between two of them would report gaps (or counts) no state of the file had.
    const facet_sqlite::ReadSnapshot snapshot(db);
    const growth_watch::Gathering gathering;
    const std::string workspace_id =
        by_domain ? workspaceByDomain(db, query) : requiredQueryWorkspace(query);
    // Every occurrence in order, an empty one included; none means no type limit.
    const std::vector<std::string> entity_types = queryValues(query, "entity_type");
    return toon_exports::encodeCoverageReportAlloc(
        ontology_sqlite::coverageReport(db, workspace_id, entity_types));
}

Response handleWorkspaceExport(const AppContext& app, RouteRequest& request, bool by_domain) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    return toonResponse(workspaceExportBody(db, request.query, by_domain));
}

Response handleCoverage(const AppContext& app, RouteRequest& request, bool by_domain) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    return toonResponse(coverageBody(db, request.query, by_domain));
}

Response handleWorkspaceExportById(const AppContext& app, RouteRequest& request) {
    return handleWorkspaceExport(app, request, false);
}

Response handleWorkspaceExportByDomain(const AppContext& app, RouteRequest& request) {
    return handleWorkspaceExport(app, request, true);
}

Response handleCoverageById(const AppContext& app, RouteRequest& request) {
    return handleCoverage(app, request, false);
}

Response handleCoverageByDomain(const AppContext& app, RouteRequest& request) {
    return handleCoverage(app, request, true);
}

} // namespace http_app
