// The agent-memory views: which of an agent's projections bear on an entity ("relevance"), the
// constraints-first list an agent plans with ("pack-projections"), one frozen projection result
// with its evidence and deltas ("projection-get"), and a user's context pack as TOON ("pack").
//
// Each request reads on a connection of its own and takes no lock of the server, so the views
// answer while a SQL write session holds the writer.
#pragma once

#include "backend/routes/http_app_context.hpp"
#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http_app {

namespace sql {

// The metadata member is written into the text (after a character check) so that the
// json_extract expression is the one the partial expression indexes hold.
inline constexpr std::string_view kProjectionEntitiesHeadSql =
    "SELECT entity_id, entity_type, name, confidence, metadata_json FROM graph_entity WHERE "
    "workspace_id = ?1 AND entity_type = ?2 AND json_extract(metadata_json, '$.";
inline constexpr std::string_view kProjectionEntitiesTailSql =
    "') = ?3 AND (?4 IS NULL OR json_extract(metadata_json, '$.collection_id') = ?4) AND "
    "deprecated_at IS NULL ORDER BY confidence DESC, entity_id ASC";

inline constexpr std::string_view kProjectionEvidenceSql =
    "SELECT r.relation_id, r.relation_type, r.source_id, r.target_id, r.metadata_json, "
    "e.entity_id, e.entity_type, e.name, e.confidence, e.metadata_json FROM graph_entity p JOIN "
    "graph_relation r ON r.source_id = p.entity_id JOIN graph_entity e ON e.entity_id = "
    "r.target_id WHERE p.workspace_id = ?1 AND p.entity_type = 'ProjectionResult' AND "
    "json_extract(p.metadata_json, '$.projection_id') = ?2 AND (?3 IS NULL OR "
    "json_extract(p.metadata_json, '$.collection_id') = ?3) AND p.deprecated_at IS NULL AND "
    "r.deprecated_at IS NULL AND e.deprecated_at IS NULL ORDER BY r.relation_id ASC, e.entity_id "
    "ASC";

// The entity statement for one metadata member, which must be ASCII letters, digits and '_'
// (BadRequest otherwise).
std::string projectionEntitiesSql(std::string_view metadata_key);

} // namespace sql

struct QuellfinProjectionEntityRow {
    std::uint32_t entity_id = 0;
    std::string entity_type;
    std::string name;
    float confidence = 0.0F;
    std::string metadata_json;
};

struct QuellfinProjectionEvidenceRow {
    std::uint32_t relation_id = 0;
    std::string relation_type;
    std::uint32_t source_id = 0;
    std::uint32_t target_id = 0;
    std::string relation_metadata_json;
    std::uint32_t evidence_entity_id = 0;
    std::string evidence_entity_type;
    std::string evidence_name;
    float evidence_confidence = 0.0F;
    std::string evidence_metadata_json;
};

// A row id column as an unsigned 32-bit id. Raises InvalidRowId outside 0..4294967295.
std::uint32_t colIdU32(const facet_sqlite::Statement& stmt, int col);

// Live entities of the type whose metadata member `metadata_key` is the text `match_value` (and
// whose "collection_id" member is `collection_id` when one is given), most confident first.
// Raises BadRequest for a key outside [A-Za-z0-9_], InvalidRowId, and the statement errors.
std::vector<QuellfinProjectionEntityRow>
loadQuellfinProjectionEntities(const facet_sqlite::Database& db, std::string_view workspace_id,
                               std::string_view match_value,
                               std::optional<std::string_view> collection_id,
                               std::string_view entity_type, std::string_view metadata_key);

// The live relations from the projection's live results to live evidence entities.
std::vector<QuellfinProjectionEvidenceRow>
loadQuellfinProjectionEvidence(const facet_sqlite::Database& db, std::string_view workspace_id,
                               std::string_view projection_id,
                               std::optional<std::string_view> collection_id);

Response handleQuellfinProjectionsRelevance(const AppContext& app, RouteRequest& request);
Response handleQuellfinPackProjections(const AppContext& app, RouteRequest& request);
Response handleQuellfinProjectionGet(const AppContext& app, RouteRequest& request);
Response handlePack(const AppContext& app, RouteRequest& request);

} // namespace http_app
