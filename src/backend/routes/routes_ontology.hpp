// The ontology read routes: the list of ontologies ("ontology/list"), one ontology whole with two
// integrity counts ("ontology/inspect"), its taxonomy alone ("ontology/taxonomy"), one entity or
// edge type with the raw triples that mention it ("ontology/type"), and the ontology as a
// drawable graph ("ontology/graph"); with what they share: which ontology a request means. The
// rows come from the ontology library's views (`ontology/ontology_sqlite_views.hpp`).
//
// Each request reads on a connection of its own, without locks and outside any transaction, so
// two statements of one reply may see a write that commits between them. Replies show what is
// stored, in a stable order; stored JSON that is not an object or array is written as {}.
#pragma once

#include "backend/routes/http_app_context.hpp"
#include "store/facet_sqlite.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace http_app {

// The routes' handlers: each opens its read connection, writes its reply body and closes the
// connection on every path.
Response handleOntologyList(const AppContext& app, RouteRequest& request);
Response handleOntologyInspect(const AppContext& app, RouteRequest& request);
Response handleOntologyTaxonomyGet(const AppContext& app, RouteRequest& request);
Response handleOntologyType(const AppContext& app, RouteRequest& request);
Response handleOntologyGraph(const AppContext& app, RouteRequest& request);

// The same replies' bodies from a raw query string, on a connection the caller owns.
std::string ontologyListBody(const facet_sqlite::Database& db, std::string_view query);
std::string ontologyInspectBody(const facet_sqlite::Database& db, std::string_view query);
std::string ontologyTaxonomyBody(const facet_sqlite::Database& db, std::string_view query);
std::string ontologyTypeBody(const facet_sqlite::Database& db, std::string_view query);
std::string ontologyGraphBody(const facet_sqlite::Database& db, std::string_view query);

// The workspace's default ontology; absent without a settings row or with a NULL default (an
// empty text is an empty id).
std::optional<std::string> loadDefaultOntologyId(const facet_sqlite::Database& db,
                                                 std::string_view workspace_id);

// The ontology a request means: the given id (normalised, not looked up), else the workspace's
// default. BadRequest with neither, NotFound for a workspace without a default.
std::string resolveOntologyIdForRequest(const facet_sqlite::Database& db,
                                        std::optional<std::string_view> ontology_id,
                                        std::optional<std::string_view> workspace_id);

} // namespace http_app
