// The laboratory routes, on only when the lab routes are switched on: the simulation route, which
// posts a snapshot event onto the queue "demo_firehose", and the event stream that drains it.
#pragma once

#include "backend/routes/http_app_context.hpp"
#include "backend/server/http_app_connection.hpp"
#include "backend/server/http_app_head.hpp"

namespace http_app {

Response handleSimulate(const AppContext& app, RouteRequest& request);

// Serves the queue "demo_firehose" as an event stream on the connection until a write or a queue
// call fails. Never raises; the connection is to be closed afterwards.
void handleLabEventStream(const AppContext& app, Connection& connection, const RequestHead& head);

} // namespace http_app
