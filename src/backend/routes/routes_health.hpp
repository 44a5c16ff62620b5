// The routes of the server core that write nothing of a client's: health, capabilities, schema
// status and the dashboard's static files.
#pragma once

#include "backend/routes/http_app_context.hpp"

#include <string_view>

namespace http_app {

// Carried by the health, capabilities and schema-status replies.
inline constexpr std::string_view kLoomcoreVersion = "1.7.6";

// "/health": no database, the query is ignored.
Response handleHealth(const AppContext& app, RouteRequest& request);
Response handleCapabilities(const AppContext& app, RouteRequest& request);
// Installs whatever the schema lacks, through the writer lane (its busy and overloaded replies
// when the writer is not free), and describes the result from a read connection.
Response handleSchemaStatus(const AppContext& app, RouteRequest& request);
// Every path no route names.
Response handleStatic(const AppContext& app, RouteRequest& request);

} // namespace http_app
