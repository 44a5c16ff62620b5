/*
 * Answers graph read requests by turning query text into checked values, calling one graph or
 * ontology function on a read connection, and wrapping what comes back as a reply. The helpers in
 * the unnamed namespace decide what an absent key means, a fallback, no filter or an error, so the
 * handlers keep the same rules for shared keys. The traverse and type-count handlers build their
 * JSON here, the detail handlers pass on finished JSON, and the path handler replies in plain
 * text. In each handler the connection object is a local that the database reference comes from,
 * so it has to stay in scope until the last read.
 */
#include "backend/routes/routes_graph.hpp"

#include "backend/routes/http_app_helpers.hpp"
#include "backend/server/http_app_reply.hpp"
#include "base/errors.hpp"
#include "base/growth_watch.hpp"
#include "base/json_writer.hpp"
#include "graph/graph_sqlite_toon.hpp"
#include "graph/graph_sqlite_traverse.hpp"
#include "graph/graph_sqlite_views.hpp"
#include "ontology/ontology_sqlite_views.hpp"
#include "store/collections_sqlite.hpp"

#include <optional>
#include <string>
#include <vector>

namespace http_app {
namespace {

using facet_sqlite::Database;

// Inclusive limit shared by both walk routes, whatever name the key has there.
constexpr std::uint64_t kMaxDepth = 10;

// "workspace_id" where the configured default stands in for an absent key and an empty value is
// refused.
std::string workspaceOrDefault(const AppContext& app, std::string_view query) {
    const std::optional<std::string> given = queryValue(query, "workspace_id");
    if (!given) {
        // The configured id is returned as it stands; only a value from the client goes through
        // the canonical form.
        return app.config.default_workspace.id;
    }
    return canonicalizeRequiredWorkspaceId(*given);
}

// Reads a walk depth. The fallback is returned without the limit check, so a caller must pass one
// that is no greater than kMaxDepth; the handlers pass 3 and 4.
std::uint64_t depthValue(std::string_view query, std::string_view key, std::uint64_t fallback) {
    const std::optional<std::string> given = queryValue(query, key);
    if (!given) {
        return fallback;
    }
    const auto depth = parseQueryInt<std::uint64_t>(*given);
    // Too deep a walk is refused, not clamped: 10 is accepted, while 11 raises an error that names
    // the key, such as "max_depth above 10".
    if (depth > kMaxDepth) {
        raise(Error::BadRequest, std::string(key) + " above " + std::to_string(kMaxDepth));
    }
    return depth;
}

// Gives either nullopt or a list with at least one label, never an empty list, so that "no filter
// asked for" keeps a form of its own when it is handed to the walk.
std::optional<std::vector<std::string>> edgeLabels(std::string_view query) {
    std::vector<std::string> labels = queryValues(query, "edge_label");
    if (labels.empty()) {
        return std::nullopt;
    }
    return labels;
}

std::uint32_t requiredId(std::string_view query, std::string_view key) {
    const std::optional<std::string> given = queryValue(query, key);
    if (!given) {
        raise(Error::BadRequest, "missing " + std::string(key));
    }
    // Parsed directly as 32 bits, the width the detail functions are called with, so no narrowing
    // cast follows.
    return parseQueryInt<std::uint32_t>(*given);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Walks

Response handleTraverse(const AppContext& app, RouteRequest& request) {
    // Taken before the query keys are looked at, so a failure to get a connection is reported
    // ahead of a missing "start".
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    const std::string_view query = request.query;
    const std::optional<std::string> start = queryValue(query, "start");
    if (!start) {
        raise(Error::BadRequest, "missing start");
    }
    const std::string workspace = workspaceOrDefault(app, query);
    graph_sqlite::TraverseDirection direction = graph_sqlite::TraverseDirection::outbound;
    if (const auto given = queryValue(query, "direction")) {
        // The match is exact and case-sensitive: "Inbound" or an empty value is refused, while
        // "outbound" merely confirms the default set above.
        if (*given == "inbound") {
            direction = graph_sqlite::TraverseDirection::inbound;
        } else if (*given != "outbound") {
            raise(Error::BadRequest, "direction must be outbound or inbound");
        }
    }
    const std::uint64_t depth = depthValue(query, "depth", 3);
    const std::optional<std::string> target = queryValue(query, "target");
    const auto labels = edgeLabels(query);

    // The entities the walk reaches count as the reply is built from them; the rows it reads
    // and passes over (entities it has reached before) do not.
    const growth_watch::Gathering gathering(growth_watch::Gathering::Rows::kept);
    // The target is passed as a view into the local string, which therefore has to outlive this
    // call.
    const graph_sqlite::TraverseResult result = graph_sqlite::traverseWorkspace(
        db, workspace, *start, target ? std::optional<std::string_view>(*target) : std::nullopt,
        direction, static_cast<std::size_t>(depth), labels);

    std::string body;
    // The writer appends to `body` by reference, so the string may be moved into the reply only
    // after the last endObject.
    json_writer::Writer w(body);
    w.beginObject();
    w.key("target_found");
    w.boolean(result.target_found);
    w.key("rows");
    w.beginArray();
    for (const graph_sqlite::TraverseRow& row : result.rows) {
        w.beginObject();
        w.key("node_id");
        w.string(row.node_id);
        w.key("node_label");
        w.string(row.node_label);
        w.key("node_type");
        w.string(row.node_type);
        w.key("metadata_json");
        // Written as a JSON string, not as a nested object: metadata {"a":1} reaches the client
        // with its quotes escaped and has to be parsed a second time.
        w.string(row.metadata_json);
        w.key("edge_label");
        w.optionalString(row.edge_label);
        w.key("depth");
        w.integer(static_cast<std::uint64_t>(row.depth));
        w.key("path");
        w.beginArray();
        for (const std::string& name : row.path) {
            w.string(name);
        }
        w.endArray();
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return jsonResponse(200, std::move(body));
}

Response handleGraphPath(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    const std::string_view query = request.query;
    const std::optional<std::string> source = queryValue(query, "source");
    if (!source) {
        raise(Error::BadRequest, "missing source");
    }
    const std::optional<std::string> target = queryValue(query, "target");
    if (!target) {
        raise(Error::BadRequest, "missing target");
    }
    // Only the key and the default differ from the traverse route; the limit is the same. The
    // workspace is checked after the depth here, so a request with both wrong reports the depth.
    const std::uint64_t max_depth = depthValue(query, "max_depth", 4);
    const auto labels = edgeLabels(query);
    const std::string workspace = workspaceOrDefault(app, query);
    // Built by hand because the path is text, not JSON; the members are content type, body and
    // status, in that order.
    return Response{"text/plain; charset=utf-8",
                    graph_sqlite::shortestPathToonWorkspace(db, workspace, *source, *target, labels,
                                                            static_cast<std::size_t>(max_depth)),
                    200};
}

// ---------------------------------------------------------------------------------------------
// Entity and relation detail

Response handleGraphEntityDetail(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    const std::uint32_t entity_id = requiredId(request.query, "entity_id");
    // No default is filled in, unlike in the walks: without a workspace the empty optional itself
    // goes to the detail function.
    const std::optional<std::string> requested = optionalQueryWorkspace(request.query);
    return jsonResponse(200, graph_sqlite::entityDetailJson(db, entity_id, requested, kHttpScope));
}

Response handleGraphRelationDetail(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    const std::uint32_t relation_id = requiredId(request.query, "relation_id");
    // Read by the same rule as for an entity, so both detail routes treat an absent workspace
    // alike.
    const std::optional<std::string> requested = optionalQueryWorkspace(request.query);
    return jsonResponse(200,
                        graph_sqlite::relationDetailJson(db, relation_id, requested, kHttpScope));
}

// ---------------------------------------------------------------------------------------------
// Type counts

Response handleGraphTypeCounts(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    // null and nil name workspaces of those names here.
    const std::string workspace = requiredQueryWorkspace(request.query);
    // A workspace may have no default ontology; the counts are then asked for without one. The
    // string must outlive the view taken of it below.
    const std::optional<std::string> ontology = collections_sqlite::defaultOntology(db, workspace);

    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("workspace_id");
    w.string(workspace);
    w.key("types");
    w.beginArray();
    // Writes straight into the array opened above, so it has to be called between beginArray and
    // endArray on the same writer.
    ontology_sqlite::writeEntityTypeCounts(w, db, workspace, view(ontology));
    w.endArray();
    w.endObject();
    return jsonResponse(200, std::move(body));
}

} // namespace http_app
