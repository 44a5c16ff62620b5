#include "backend/routes/routes_graph.hpp"

#include "backend/routes/http_app_helpers.hpp"
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "graph/graph_sqlite.hpp"
#include "store/collections_sqlite.hpp"

#include <optional>
#include <string>
#include <vector>

namespace http_app {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

constexpr std::uint64_t kMaxDepth = 10;

// "workspace_id" where the configured default stands in for an absent key and an empty value is
// refused.
std::string workspaceOrDefault(const AppContext& app, std::string_view query) {
    const std::optional<std::string> given = queryValue(query, "workspace_id");
    if (!given) {
        return app.config.default_workspace.id;
    }
    return canonicalizeRequiredWorkspaceId(*given);
}

std::uint64_t depthValue(std::string_view query, std::string_view key, std::uint64_t fallback) {
    const std::optional<std::string> given = queryValue(query, key);
    if (!given) {
        return fallback;
    }
    const auto depth = parseQueryInt<std::uint64_t>(*given);
    if (depth > kMaxDepth) {
        raise(Error::BadRequest, std::string(key) + " above " + std::to_string(kMaxDepth));
    }
    return depth;
}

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
    return parseQueryInt<std::uint32_t>(*given);
}

// Steps a detail statement (bound to the row's id, the workspace in column 1) onto its row and
// returns the row's workspace. A row of another workspace than the one asked for answers exactly
// like a missing one, so the reply tells a caller nothing about other workspaces' ids.
std::string stepDetailRow(Statement& stmt, const std::optional<std::string>& requested,
                          std::string_view what, std::uint32_t id) {
    if (!stmt.step()) {
        raise(Error::NotFound, "no " + std::string(what) + " " + std::to_string(id));
    }
    std::string workspace = stmt.columnText(1);
    if (requested && *requested != workspace) {
        raise(Error::NotFound, std::string(what) + " of another workspace");
    }
    return workspace;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Walks

Response handleTraverse(const AppContext& app, RouteRequest& request) {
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
        if (*given == "inbound") {
            direction = graph_sqlite::TraverseDirection::inbound;
        } else if (*given != "outbound") {
            raise(Error::BadRequest, "direction must be outbound or inbound");
        }
    }
    const std::uint64_t depth = depthValue(query, "depth", 3);
    const std::optional<std::string> target = queryValue(query, "target");
    const auto labels = edgeLabels(query);

    const graph_sqlite::TraverseResult result = graph_sqlite::traverseWorkspace(
        db, workspace, *start, target ? std::optional<std::string_view>(*target) : std::nullopt,
        direction, static_cast<std::size_t>(depth), labels);

    std::string body;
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
    const std::uint64_t max_depth = depthValue(query, "max_depth", 4);
    const auto labels = edgeLabels(query);
    const std::string workspace = workspaceOrDefault(app, query);
    return Response{"text/plain; charset=utf-8",
                    graph_sqlite::shortestPathToonWorkspace(db, workspace, *source, *target, labels,
                                                            static_cast<std::size_t>(max_depth)),
                    200};
}

// ---------------------------------------------------------------------------------------------
// Entity and relation detail

void writeCompactEntity(json_writer::Writer& w, const Database& db, std::string_view workspace_id,
                        std::uint32_t entity_id) {
    Statement stmt(db, sql::kCompactEntitySql, Statement::Reuse::keep);
    stmt.bindText(1, workspace_id).bindInt64(2, entity_id);
    if (!stmt.step()) {
        raise(Error::NotFound, "no entity " + std::to_string(entity_id) + " in the workspace");
    }
    w.beginObject();
    w.key("entity_id");
    writeColumnInt(w, stmt, 0);
    w.key("workspace_id");
    writeColumnText(w, stmt, 1);
    w.key("entity_type");
    writeColumnText(w, stmt, 2);
    w.key("name");
    writeColumnText(w, stmt, 3);
    w.key("confidence");
    writeColumnReal(w, stmt, 4);
    w.key("metadata");
    writeColumnRawJson(w, stmt, 5);
    w.endObject();
}

void writeEntityFacets(json_writer::Writer& w, const Database& db, std::string_view workspace_id,
                       std::uint32_t entity_id) {
    Statement stmt(db, sql::kEntityFactsSql, Statement::Reuse::keep);
    stmt.bindText(1, workspace_id).bindText(2, std::to_string(entity_id)).bindInt64(3, entity_id);
    while (stmt.step()) {
        w.beginObject();
        w.key("id");
        writeColumnText(w, stmt, 0);
        w.key("schema_id");
        writeColumnText(w, stmt, 1);
        w.key("content");
        writeColumnText(w, stmt, 2);
        w.key("facets");
        writeColumnRawJson(w, stmt, 3);
        w.key("source_ref");
        w.optionalString(stmt.columnOptionalTextView(4));
        w.key("doc_id");
        w.optionalInteger(stmt.columnOptionalInt64(5));
        w.endObject();
    }
}

void writeIncidentRelations(json_writer::Writer& w, const Database& db,
                            std::string_view workspace_id, std::uint32_t entity_id) {
    Statement stmt(db, sql::kIncidentRelationsSql, Statement::Reuse::keep);
    stmt.bindText(1, workspace_id).bindInt64(2, entity_id);
    while (stmt.step()) {
        w.beginObject();
        w.key("relation_id");
        writeColumnInt(w, stmt, 0);
        w.key("relation_type");
        writeColumnText(w, stmt, 1);
        w.key("source_id");
        writeColumnInt(w, stmt, 2);
        w.key("target_id");
        writeColumnInt(w, stmt, 3);
        w.key("valid_from_unix");
        w.optionalInteger(stmt.columnOptionalInt64(4));
        w.key("valid_to_unix");
        w.optionalInteger(stmt.columnOptionalInt64(5));
        w.key("confidence");
        writeColumnReal(w, stmt, 6);
        w.key("metadata");
        writeColumnRawJson(w, stmt, 7);
        w.endObject();
    }
}

void writeEntityEvidenceLinks(json_writer::Writer& w, const Database& db,
                              std::string_view workspace_id, std::uint32_t entity_id) {
    Statement stmt(db, sql::kEvidenceLinksSql, Statement::Reuse::keep);
    stmt.bindText(1, workspace_id).bindInt64(2, entity_id);
    while (stmt.step()) {
        w.beginObject();
        w.key("collection_id");
        writeColumnText(w, stmt, 0);
        w.key("doc_id");
        writeColumnInt(w, stmt, 1);
        w.key("chunk_index");
        writeColumnInt(w, stmt, 2);
        w.key("role");
        w.optionalString(stmt.columnOptionalTextView(3));
        w.key("confidence");
        writeColumnReal(w, stmt, 4);
        w.key("metadata");
        writeColumnRawJson(w, stmt, 5);
        w.endObject();
    }
}

Response handleGraphEntityDetail(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    const std::uint32_t entity_id = requiredId(request.query, "entity_id");
    const std::optional<std::string> requested = optionalQueryWorkspace(request.query);

    // Stays open until the reply is complete: the later reads share its snapshot.
    Statement entity(db, sql::kEntityDetailSql, Statement::Reuse::keep);
    entity.bindInt64(1, entity_id);
    const std::string workspace = stepDetailRow(entity, requested, "entity", entity_id);

    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("workspace_id");
    w.string(workspace);
    w.key("entity");
    w.beginObject();
    w.key("entity_id");
    w.integer(entity_id);
    w.key("workspace_id");
    writeColumnText(w, entity, 1);
    w.key("entity_type");
    writeColumnText(w, entity, 2);
    w.key("name");
    writeColumnText(w, entity, 3);
    w.key("confidence");
    writeColumnReal(w, entity, 4);
    w.key("metadata");
    writeColumnRawJson(w, entity, 5);
    w.key("deprecated_at_unix");
    w.optionalInteger(entity.columnOptionalInt64(6));
    w.key("created_at_unix");
    writeColumnInt(w, entity, 7);
    w.endObject();
    w.key("facets");
    w.beginArray();
    writeEntityFacets(w, db, workspace, entity_id);
    w.endArray();
    w.key("incident_relations");
    w.beginArray();
    writeIncidentRelations(w, db, workspace, entity_id);
    w.endArray();
    w.key("evidence_links");
    w.beginArray();
    writeEntityEvidenceLinks(w, db, workspace, entity_id);
    w.endArray();
    w.endObject();
    return jsonResponse(200, std::move(body));
}

void writeRelationProperties(json_writer::Writer& w, const Database& db,
                             std::uint32_t relation_id) {
    Statement stmt(db, sql::kRelationPropertiesSql, Statement::Reuse::keep);
    stmt.bindInt64(1, relation_id);
    while (stmt.step()) {
        w.beginObject();
        w.key("property_key");
        writeColumnText(w, stmt, 0);
        w.key("value_type");
        writeColumnText(w, stmt, 1);
        w.key("value_text");
        w.optionalString(stmt.columnOptionalTextView(2));
        w.key("value_number");
        w.optionalFloating(stmt.columnOptionalDouble(3));
        w.key("value_integer");
        w.optionalInteger(stmt.columnOptionalInt64(4));
        w.key("ref_doc_id");
        w.optionalInteger(stmt.columnOptionalInt64(5));
        w.key("currency");
        w.optionalString(stmt.columnOptionalTextView(6));
        w.endObject();
    }
}

Response handleGraphRelationDetail(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    const std::uint32_t relation_id = requiredId(request.query, "relation_id");
    const std::optional<std::string> requested = optionalQueryWorkspace(request.query);

    // Stays open until the reply is complete: the later reads share its snapshot.
    Statement relation(db, sql::kRelationDetailSql, Statement::Reuse::keep);
    relation.bindInt64(1, relation_id);
    const std::string workspace = stepDetailRow(relation, requested, "relation", relation_id);
    const auto endId = [&](int col) {
        const std::int64_t id = relation.columnInt64(col);
        if (id < 0 || id > static_cast<std::int64_t>(UINT32_MAX)) {
            raise(Error::InvalidRowId, "relation end id outside 32 bits");
        }
        return static_cast<std::uint32_t>(id);
    };
    const std::uint32_t source_id = endId(3);
    const std::uint32_t target_id = endId(4);

    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("workspace_id");
    w.string(workspace);
    w.key("relation");
    w.beginObject();
    w.key("relation_id");
    w.integer(relation_id);
    w.key("workspace_id");
    writeColumnText(w, relation, 1);
    w.key("relation_type");
    writeColumnText(w, relation, 2);
    w.key("source_id");
    w.integer(source_id);
    w.key("target_id");
    w.integer(target_id);
    w.key("valid_from_unix");
    w.optionalInteger(relation.columnOptionalInt64(5));
    w.key("valid_to_unix");
    w.optionalInteger(relation.columnOptionalInt64(6));
    w.key("confidence");
    writeColumnReal(w, relation, 7);
    w.key("deprecated_at_unix");
    w.optionalInteger(relation.columnOptionalInt64(8));
    w.key("run_id");
    w.optionalInteger(relation.columnOptionalInt64(9));
    w.key("patch_id");
    w.optionalInteger(relation.columnOptionalInt64(10));
    w.key("metadata");
    writeColumnRawJson(w, relation, 11);
    w.key("created_at_unix");
    writeColumnInt(w, relation, 12);
    w.endObject();
    w.key("source");
    writeCompactEntity(w, db, workspace, source_id);
    w.key("target");
    writeCompactEntity(w, db, workspace, target_id);
    w.key("properties");
    w.beginArray();
    writeRelationProperties(w, db, relation_id);
    w.endArray();
    w.endObject();
    return jsonResponse(200, std::move(body));
}

// ---------------------------------------------------------------------------------------------
// Type counts

Response handleGraphTypeCounts(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    // null and nil name workspaces of those names here.
    const std::string workspace = requiredQueryWorkspace(request.query);
    const std::optional<std::string> ontology = collections_sqlite::defaultOntology(db, workspace);

    Statement stmt(db, ontology ? sql::kTypeCountsWithOntologySql : sql::kTypeCountsSql,
                   Statement::Reuse::keep);
    stmt.bindText(1, workspace);
    if (ontology) {
        stmt.bindText(2, *ontology);
    }
    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("workspace_id");
    w.string(workspace);
    w.key("types");
    w.beginArray();
    while (stmt.step()) {
        w.beginObject();
        w.key("entity_type");
        writeColumnText(w, stmt, 0);
        w.key("count");
        writeColumnInt(w, stmt, 1);
        w.key("label");
        w.optionalString(stmt.columnOptionalTextView(2));
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return jsonResponse(200, std::move(body));
}

} // namespace http_app
