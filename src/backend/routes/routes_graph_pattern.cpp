/*
 * Turns a posted pattern query into one call of the bridge, and the outcome into a reply. The body
 * is parsed and checked in full before a connection is taken, so a malformed request never costs
 * one. Parsing also stands outside the try block: only failures from running the query can become
 * the two fixed error replies, and the rest travel on to the caller.
 */
#include "backend/routes/routes_graph_pattern.hpp"

#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace http_app {
namespace {

Response errorReply(int status, std::string_view error, std::string_view message) {
    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("error");
    w.string(error);
    w.key("message");
    w.string(message);
    w.endObject();
    return jsonResponse(status, std::move(body));
}

} // namespace

std::optional<graph_pattern_bridge::Backend> parseGraphPatternBackend(std::string_view name) {
    if (ascii::equalsIgnoringCase(name, "sqlite")) {
        return graph_pattern_bridge::Backend::sqlite;
    }
    if (ascii::equalsIgnoringCase(name, "postgres")) {
        return graph_pattern_bridge::Backend::postgres;
    }
    return std::nullopt;
}

GraphPatternQueryRequest parseGraphPatternQueryBody(std::string_view body) {
    const json_reader::Value value = json_reader::parse(body);
    json_reader::ObjectReader reader(value, true);
    GraphPatternQueryRequest request;
    request.query = reader.text("query");
    const std::optional<std::string> backend = reader.optionalText("backend");
    // Points into `value`, so it can be used only while the parsed document is alive; the text is
    // written out before this function returns.
    const json_reader::Value* options = reader.optionalValue("options");
    request.debug = reader.optionalBoolean("debug").value_or(false);
    reader.finish();
    // Checked after finish(), so a fault in the shape of the body is reported before an unknown
    // back end. An absent name keeps the default already in the request.
    if (backend) {
        const auto chosen = parseGraphPatternBackend(*backend);
        if (!chosen) {
            raise(Error::BadRequest, "backend is neither sqlite nor postgres");
        }
        request.backend = *chosen;
    }
    if (options == nullptr || options->isNull()) {
        request.options_json = "{}";
    } else {
        // The writer appends to the request's own string, which is still empty here.
        json_writer::Writer w(request.options_json);
        json_reader::write(w, *options);
    }
    return request;
}

Response handleGraphPatternQuery(const AppContext& app, RouteRequest& request) {
    const GraphPatternQueryRequest body = parseGraphPatternQueryBody(app.readPostBody(request));
    // Opened only once the body is accepted, for both back ends.
    const auto read = app.readConnection(request);
    const facet_sqlite::Database& db = read.db();
    try {
        return jsonResponse(
            200, graph_pattern_bridge::execute(db, {.query = body.query,
                                                    .options_json = body.options_json,
                                                    .backend = body.backend,
                                                    .debug = body.debug,
                                                    .hang_up_fd = clientSocket(request)}));
    } catch (const Failure& failure) {
        if (failure.code() == Error::UnsupportedQuery) {
            return errorReply(400, "unsupported_query", "UnsupportedQuery");
        }
        if (failure.code() == Error::PostgresExecutionFailed) {
            return errorReply(503, "postgres_backend_unavailable", "PostgresExecutionFailed");
        }
        // Rethrows the original failure with its code intact, for the caller to map.
        throw;
    }
}

} // namespace http_app
