// The SQL endpoint, explicit SQL write sessions and the writer status.
#pragma once

#include "backend/routes/http_app_context.hpp"
#include "backend/writer/http_app_sql.hpp"

namespace http_app {

// The SQL request of a POST; an empty request when there is no body.
SqlRequest parseSqlRequest(const AppContext& app, RouteRequest& request);

Response handleSql(const AppContext& app, RouteRequest& request);
Response handleSqlSessionOpen(const AppContext& app, RouteRequest& request);
Response handleSqlSessionQuery(const AppContext& app, RouteRequest& request);
Response handleSqlSessionClose(const AppContext& app, RouteRequest& request);
Response handleSqlWriteStatus(const AppContext& app, RouteRequest& request);

} // namespace http_app
