// The agent-memory views: which of an agent's projections bear on an entity ("relevance"), the
// constraints-first list an agent plans with ("pack-projections"), one frozen projection result
// with its evidence and deltas ("projection-get"), and a user's context pack as TOON ("pack").
//
// Each request reads on a connection of its own and takes no lock of the server, so the views
// answer while a SQL write session holds the writer. The projection results and their evidence
// are the graph library's rows (`graph/graph_sqlite_views.hpp`).
#pragma once

#include "backend/routes/http_app_context.hpp"

namespace http_app {

Response handleQuellfinProjectionsRelevance(const AppContext& app, RouteRequest& request);
Response handleQuellfinPackProjections(const AppContext& app, RouteRequest& request);
Response handleQuellfinProjectionGet(const AppContext& app, RouteRequest& request);
Response handlePack(const AppContext& app, RouteRequest& request);

} // namespace http_app
