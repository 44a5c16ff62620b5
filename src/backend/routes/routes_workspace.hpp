// The workspace routes: the ontology reconciliation report of one workspace
// ("ontology/reconciliation"), the list of every workspace ("workspace/list"), and one workspace's
// semantic model and ontology coverage report as TOON text, named by workspace id
// ("workspace-export", "coverage") or by a workspace id or domain name
// ("workspace-export-by-domain", "coverage-by-domain").
//
// All of them only read, each on a connection of its own that is opened before any query key is
// read and closed on every path; no application lock is taken. A failed statement fails the whole
// reply: no route answers a shorter report than the data holds.
#pragma once

#include "backend/routes/http_app_context.hpp"
#include "store/facet_sqlite.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace http_app {

inline constexpr std::string_view kToonContentType = "text/plain; charset=utf-8";

// The limit of the reconciliation report without a "limit" key.
inline constexpr std::size_t kDefaultReconciliationLimit = 200;

Response handleOntologyReconciliation(const AppContext& app, RouteRequest& request);
Response handleWorkspaceList(const AppContext& app, RouteRequest& request);
// `by_domain` false reads "workspace_id" (canonicalised); true reads "domain_or_workspace",
// resolved against the stored workspaces as received.
Response handleWorkspaceExport(const AppContext& app, RouteRequest& request, bool by_domain);
Response handleCoverage(const AppContext& app, RouteRequest& request, bool by_domain);

// The four export and coverage routes as the routing table holds them.
Response handleWorkspaceExportById(const AppContext& app, RouteRequest& request);
Response handleWorkspaceExportByDomain(const AppContext& app, RouteRequest& request);
Response handleCoverageById(const AppContext& app, RouteRequest& request);
Response handleCoverageByDomain(const AppContext& app, RouteRequest& request);

// The same replies' bodies from a raw query string, on a connection the caller owns. Each raises
// the error its route answers: BadRequest (a missing or empty "workspace_id", a missing
// "domain_or_workspace", an unparsable "limit", a malformed escape), InvalidWorkspaceId, NotFound
// (nothing resolves by domain) and the store's errors.
std::string reconciliationBody(const facet_sqlite::Database& db, std::string_view query);
std::string workspaceListBody(const facet_sqlite::Database& db);
std::string workspaceExportBody(const facet_sqlite::Database& db, std::string_view query,
                                bool by_domain);
std::string coverageBody(const facet_sqlite::Database& db, std::string_view query, bool by_domain);

} // namespace http_app
