// The pattern query route: one query of the graph pattern language, answered by the back end the
// body names, on a read connection of the request's own. It writes nothing and takes no lock of
// the backend although it is a POST.
#pragma once

#include "backend/routes/http_app_context.hpp"
#include "graph/graph_pattern_bridge.hpp"

#include <optional>
#include <string_view>

namespace http_app {

// The body of a pattern query: unknown members are skipped.
struct GraphPatternQueryRequest {
    std::string query;
    // "{}" without options (or with null); otherwise the value written back compact.
    std::string options_json;
    graph_pattern_bridge::Backend backend = graph_pattern_bridge::Backend::sqlite;
    bool debug = false;
};

// "sqlite" or "postgres" in any ASCII letter case; nullopt for anything else.
std::optional<graph_pattern_bridge::Backend> parseGraphPatternBackend(std::string_view name);

// Raises the JSON reader's errors (DuplicateField, MissingField for "query", UnexpectedToken for
// a wrong type, ...) and BadRequest for an unknown back end.
GraphPatternQueryRequest parseGraphPatternQueryBody(std::string_view body);

// 200 with the result document; 400 {"error":"unsupported_query",...} for a query no plan can
// run, whichever back end is asked; 503 {"error":"postgres_backend_unavailable",...} when
// PostgreSQL fails the query. Every other error is raised for the router.
Response handleGraphPatternQuery(const AppContext& app, RouteRequest& request);

} // namespace http_app
