#include "backend/routes/routes_projections.hpp"

#include "backend/routes/http_app_helpers.hpp"
#include "backend/server/http_app_reply.hpp"
#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "ontology/ontology_sqlite.hpp"
#include "search/pack_toon.hpp"
#include "search/pragma_sqlite.hpp"

#include <cmath>

namespace http_app {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;
using json_writer::Writer;
using ontology_sqlite::ProjectionRecord;

constexpr std::uint64_t kDefaultLimit = 15;
constexpr std::uint64_t kMaxLimit = 500;
constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

std::uint64_t limitOf(std::string_view query) {
    const std::optional<std::string> given = queryValue(query, "limit");
    if (!given) {
        return kDefaultLimit;
    }
    const auto limit = parseQueryInt<std::uint64_t>(*given);
    if (limit == 0 || limit > kMaxLimit) {
        raise(Error::BadRequest, "limit must lie in 1..500");
    }
    return limit;
}

// A weight beyond the single-precision range narrows to infinity: it ranks as the extreme it is,
// but JSON has no such number, so it is written null (as the SQL endpoint writes a non-finite
// REAL) rather than as text no client reads.
void writeWeight(Writer& w, float weight) {
    if (std::isfinite(weight)) {
        w.floating(static_cast<double>(weight));
    } else {
        w.null();
    }
}

void writeProjectionRow(Writer& w, const ProjectionRecord& record) {
    w.key("id");
    w.string(record.id);
    w.key("proj_type");
    w.string(record.proj_type);
    w.key("content");
    w.string(record.content);
    w.key("weight");
    writeWeight(w, record.weight);
    w.key("source_ref");
    w.optionalString(view(record.source_ref));
    w.key("status");
    w.string(record.status);
}

void writeEntity(Writer& w, const QuellfinProjectionEntityRow& row) {
    w.beginObject();
    w.key("entity_id");
    w.integer(row.entity_id);
    w.key("entity_type");
    w.string(row.entity_type);
    w.key("name");
    w.string(row.name);
    w.key("confidence");
    w.floating(static_cast<double>(row.confidence));
    w.key("metadata_json");
    w.string(row.metadata_json);
    w.endObject();
}

void writeEntities(Writer& w, const std::vector<QuellfinProjectionEntityRow>& rows) {
    w.beginArray();
    for (const QuellfinProjectionEntityRow& row : rows) {
        writeEntity(w, row);
    }
    w.endArray();
}

void writeEvidence(Writer& w, const QuellfinProjectionEvidenceRow& row) {
    w.beginObject();
    w.key("relation_id");
    w.integer(row.relation_id);
    w.key("relation_type");
    w.string(row.relation_type);
    w.key("source_id");
    w.integer(row.source_id);
    w.key("target_id");
    w.integer(row.target_id);
    w.key("relation_metadata_json");
    w.string(row.relation_metadata_json);
    w.key("evidence_entity_id");
    w.integer(row.evidence_entity_id);
    w.key("evidence_entity_type");
    w.string(row.evidence_entity_type);
    w.key("evidence_name");
    w.string(row.evidence_name);
    w.key("evidence_confidence");
    w.floating(static_cast<double>(row.evidence_confidence));
    w.key("evidence_metadata_json");
    w.string(row.evidence_metadata_json);
    w.endObject();
}

void bindOptionalText(Statement& stmt, int index, std::optional<std::string_view> value) {
    stmt.bindOptionalText(index, value);
}

} // namespace

std::string sql::projectionEntitiesSql(std::string_view metadata_key) {
    if (metadata_key.empty() ||
        !std::all_of(metadata_key.begin(), metadata_key.end(), ascii::isWordChar)) {
        raise(Error::BadRequest, "metadata key outside [A-Za-z0-9_]");
    }
    std::string text(kProjectionEntitiesHeadSql);
    text += metadata_key;
    text += kProjectionEntitiesTailSql;
    return text;
}

std::uint32_t colIdU32(const Statement& stmt, int col) {
    const std::int64_t value = stmt.columnInt64(col);
    if (value < 0 || value > static_cast<std::int64_t>(UINT32_MAX)) {
        raise(Error::InvalidRowId, "row id " + std::to_string(value) + " outside 32 bits");
    }
    return static_cast<std::uint32_t>(value);
}

std::vector<QuellfinProjectionEntityRow>
loadQuellfinProjectionEntities(const Database& db, std::string_view workspace_id,
                               std::string_view match_value,
                               std::optional<std::string_view> collection_id,
                               std::string_view entity_type, std::string_view metadata_key) {
    Statement stmt(db, sql::projectionEntitiesSql(metadata_key));
    stmt.bindText(1, workspace_id).bindText(2, entity_type).bindText(3, match_value);
    bindOptionalText(stmt, 4, collection_id);
    std::vector<QuellfinProjectionEntityRow> rows;
    while (stmt.step()) {
        rows.push_back({
            .entity_id = colIdU32(stmt, 0),
            .entity_type = stmt.columnText(1),
            .name = stmt.columnText(2),
            .confidence = static_cast<float>(stmt.columnDouble(3)),
            .metadata_json = stmt.columnText(4),
        });
    }
    return rows;
}

std::vector<QuellfinProjectionEvidenceRow>
loadQuellfinProjectionEvidence(const Database& db, std::string_view workspace_id,
                               std::string_view projection_id,
                               std::optional<std::string_view> collection_id) {
    Statement stmt(db, sql::kProjectionEvidenceSql);
    stmt.bindText(1, workspace_id).bindText(2, projection_id);
    bindOptionalText(stmt, 3, collection_id);
    std::vector<QuellfinProjectionEvidenceRow> rows;
    while (stmt.step()) {
        rows.push_back({
            .relation_id = colIdU32(stmt, 0),
            .relation_type = stmt.columnText(1),
            .source_id = colIdU32(stmt, 2),
            .target_id = colIdU32(stmt, 3),
            .relation_metadata_json = stmt.columnText(4),
            .evidence_entity_id = colIdU32(stmt, 5),
            .evidence_entity_type = stmt.columnText(6),
            .evidence_name = stmt.columnText(7),
            .evidence_confidence = static_cast<float>(stmt.columnDouble(8)),
            .evidence_metadata_json = stmt.columnText(9),
        });
    }
    return rows;
}

Response handleQuellfinProjectionsRelevance(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    const std::string agent_id = requiredQueryValue(request.query, "agent_id");
    const std::string entity_name = requiredQueryValue(request.query, "entity_name");
    const std::string query = queryValue(request.query, "query").value_or("");
    const std::optional<std::string> scope = queryValue(request.query, "scope");
    const std::uint64_t limit = limitOf(request.query);

    const std::vector<ProjectionRecord> ranked = ontology_sqlite::materializeRelevanceProjections(
        db, agent_id, entity_name, query, view(scope), static_cast<std::size_t>(limit));
    std::string body;
    Writer w(body);
    w.beginObject();
    w.key("agent_id");
    w.string(agent_id);
    w.key("entity_name");
    w.string(entity_name);
    w.key("query");
    w.string(query);
    w.key("scope");
    w.optionalString(view(scope));
    w.key("rows");
    w.beginArray();
    for (const ProjectionRecord& record : ranked) {
        w.beginObject();
        writeProjectionRow(w, record);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return jsonResponse(200, std::move(body));
}

Response handleQuellfinPackProjections(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    const std::string agent_id = requiredQueryValue(request.query, "agent_id");
    const std::string query = queryValue(request.query, "query").value_or("");
    const std::optional<std::string> workspace = optionalQueryWorkspace(request.query);
    const std::optional<std::string> scope = queryValue(request.query, "scope");
    const std::uint64_t limit = limitOf(request.query);

    const std::vector<ProjectionRecord> listed = ontology_sqlite::materializePackProjections(
        db, agent_id, view(workspace), view(scope), query, static_cast<std::size_t>(limit));
    std::string body;
    Writer w(body);
    w.beginObject();
    w.key("agent_id");
    w.string(agent_id);
    w.key("workspace_id");
    w.optionalString(view(workspace));
    w.key("query");
    w.string(query);
    w.key("scope");
    w.optionalString(view(scope));
    w.key("rows");
    w.beginArray();
    for (const ProjectionRecord& record : listed) {
        w.beginObject();
        writeProjectionRow(w, record);
        w.key("artifact_kind");
        w.string("analysis_plan");
        w.key("legacy_kind");
        w.string("projection_type_a");
        w.key("public_label");
        w.string(record.content);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return jsonResponse(200, std::move(body));
}

Response handleQuellfinProjectionGet(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    // null and nil are ordinary workspace names here.
    const std::string workspace = requiredQueryWorkspace(request.query);
    const std::string projection_id = requiredQueryValue(request.query, "projection_id");
    const std::optional<std::string> given_collection = queryValue(request.query, "collection_id");
    const std::optional<std::string_view> collection =
        normalizeOptionalQueryValue(view(given_collection));
    const std::optional<std::string> evidence_flag = queryValue(request.query, "include_evidence");
    const std::optional<std::string> deltas_flag = queryValue(request.query, "include_deltas");
    const bool include_evidence = evidence_flag && parseBoolQuery(*evidence_flag);
    const bool include_deltas = deltas_flag && parseBoolQuery(*deltas_flag);

    const std::vector<QuellfinProjectionEntityRow> results = loadQuellfinProjectionEntities(
        db, workspace, projection_id, collection, "ProjectionResult", "projection_id");
    const std::vector<QuellfinProjectionEvidenceRow> evidence =
        include_evidence ? loadQuellfinProjectionEvidence(db, workspace, projection_id, collection)
                         : std::vector<QuellfinProjectionEvidenceRow>{};
    const std::vector<QuellfinProjectionEntityRow> deltas =
        include_deltas ? loadQuellfinProjectionEntities(db, workspace, projection_id, collection,
                                                        "DeltaFinding", "metric")
                       : std::vector<QuellfinProjectionEntityRow>{};

    std::string body;
    Writer w(body);
    const auto writeHead = [&] {
        w.key("workspace_id");
        w.string(workspace);
        w.key("collection_id");
        w.optionalString(collection);
        w.key("projection_id");
        w.string(projection_id);
        w.key("artifact_kind");
        w.string("answer_snapshot");
        w.key("legacy_kind");
        w.string("projection_type_b");
    };
    w.beginObject();
    writeHead();
    w.key("projection_results");
    writeEntities(w, results);
    w.key("linked_evidence");
    w.beginArray();
    for (const QuellfinProjectionEvidenceRow& row : evidence) {
        writeEvidence(w, row);
    }
    w.endArray();
    w.key("deltas");
    writeEntities(w, deltas);
    w.key("report");
    w.beginObject();
    writeHead();
    w.key("frozen");
    w.boolean(true);
    w.key("terminal");
    w.boolean(true);
    w.key("projection_result_count");
    w.integer(static_cast<std::int64_t>(results.size()));
    w.key("linked_evidence_count");
    w.integer(static_cast<std::int64_t>(evidence.size()));
    w.key("delta_count");
    w.integer(static_cast<std::int64_t>(deltas.size()));
    w.key("has_projection");
    w.boolean(!results.empty());
    w.endObject();
    w.endObject();
    return jsonResponse(200, std::move(body));
}

Response handlePack(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    const std::string user_id = requiredQueryValue(request.query, "user_id");
    const std::string query = requiredQueryValue(request.query, "query");
    const std::optional<std::string> scope = queryValue(request.query, "scope");
    const std::uint64_t limit = limitOf(request.query);

    const std::vector<pragma_sqlite::PackedContextRow> rows = pragma_sqlite::packContextScoped(
        db, user_id, query, view(scope), static_cast<std::size_t>(limit));
    return Response{std::string(kTextContentType),
                    toon_exports::encodePackContextAlloc(user_id, query, view(scope), rows), 200};
}

} // namespace http_app
