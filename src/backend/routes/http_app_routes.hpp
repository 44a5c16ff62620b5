// The routing table: every route of the API with its method rules, and the handler of each (null
// for a route whose handler has not been written yet). A route with a null handler keeps its
// method rules (405 for a wrong method) and otherwise answers as a path that no route names would.
// A new handler plugs in by replacing its null entry; the handler itself lives in the file of its
// API area (routes_<area>).
#pragma once

#include "backend/routes/http_app_context.hpp"
#include "backend/server/http_app_connection.hpp"
#include "backend/server/http_app_head.hpp"

#include <optional>
#include <string_view>

namespace http_app {

// Chooses the route for the request and returns its handler's reply, or lets its error through.
// Paths that no route names are the dashboard's static files.
Response dispatch(const AppContext& app, RouteRequest& request);

// The routes that take over their connection (the lab event stream while the lab routes are
// on): true when `path` is one of them and it has been served. Never raises.
bool dispatchStream(const AppContext& app, Connection& connection, const RequestHead& head,
                    std::string_view path);

// The artifact id of an artifact route path ending in `suffix`; nothing for any other path.
std::optional<std::string_view> artifactRouteId(std::string_view path, std::string_view suffix);

} // namespace http_app
