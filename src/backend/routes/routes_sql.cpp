/*
 * Serves the SQL endpoint, the write sessions and the writer status by passing each request to the
 * application's reader and writer; no SQL is run in these functions themselves. Plain and session
 * queries share one path and differ only in whether a session id is demanded. A session is opened
 * first, and its id then goes with each of its queries and with the close.
 */
#include "backend/routes/routes_sql.hpp"

#include "backend/routes/http_app_helpers.hpp"
#include "base/errors.hpp"
#include "base/json_writer.hpp"

#include <string>

namespace http_app {
namespace {

// Both the plain endpoint and a session's query: a session's query must name its session.
Response runSqlRoute(const AppContext& app, RouteRequest& request, bool session_required) {
    const SqlRequest req = parseSqlRequest(app, request);
    // A request without a body arrives here with empty SQL and is refused by the same test.
    if (req.sql.empty() || (session_required && !req.session_id)) {
        raise(Error::BadRequest);
    }
    return runSqlRequest(req, SqlLanes{app.reads, app.writer, clientSocket(request)});
}

} // namespace

SqlRequest parseSqlRequest(const AppContext& app, RouteRequest& request) {
    const auto length = request.head.content_length;
    // Decided from the declared length, so an absent body is neither read nor parsed. What the
    // empty request lacks is left to the callers to refuse.
    if (!length || *length == 0) {
        return {};
    }
    return parseSqlRequestBody(app.readPostBody(request));
}

Response handleSql(const AppContext& app, RouteRequest& request) {
    return runSqlRoute(app, request, false);
}

Response handleSqlSessionQuery(const AppContext& app, RouteRequest& request) {
    return runSqlRoute(app, request, true);
}

Response handleSqlSessionOpen(const AppContext& app, RouteRequest& request) {
    return app.writer.openSession(clientSocket(request));
}

Response handleSqlSessionClose(const AppContext& app, RouteRequest& request) {
    const SqlRequest req = parseSqlRequest(app, request);
    if (!req.session_id) {
        raise(Error::BadRequest);
    }
    // Closing commits unless the body says otherwise: only an explicit false for commit passes
    // false on.
    return app.writer.closeSession(*req.session_id, req.commit.value_or(true),
                                   clientSocket(request));
}

Response handleSqlWriteStatus(const AppContext& app, RouteRequest&) {
    const WriterStatus status = app.writer.status();
    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("ok");
    w.boolean(true);
    w.key("mode");
    w.string("serialized-writer");
    w.key("active_session_id");
    w.optionalInteger(status.active_session_id);
    w.key("completed");
    w.integer(status.completed);
    w.key("failed");
    w.integer(status.failed);
    w.key("busy_timeout_ms");
    w.integer(app.config.sqlite_busy_timeout_ms);
    w.key("last_error");
    // The error kind decides whether there is an error to show; operation and message may each be
    // absent beside it.
    if (status.last_error_kind) {
        w.beginObject();
        w.key("operation");
        w.optionalString(status.last_error_operation);
        w.key("kind");
        w.string(*status.last_error_kind);
        w.key("message");
        w.optionalString(status.last_error_message);
        w.endObject();
    } else {
        w.null();
    }
    w.endObject();
    return jsonResponse(200, std::move(body));
}

} // namespace http_app
