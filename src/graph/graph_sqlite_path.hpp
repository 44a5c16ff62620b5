// The shortest path between two entities of the knowledge graph held in SQLite: the endpoints by
// reference, the breadth-first search along relation directions and the path's segments.
//
// Everything runs on the caller's connection and thread, writes nothing and keeps no statement
// between calls. Failures raise `Failure`.
#pragma once

#include "graph/graph_sqlite_traverse.hpp"
#include "graph/graph_store.hpp"
#include "store/facet_sqlite.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace graph_sqlite {

// The texts of the statements whose query plans the tests check; the module runs exactly these.
namespace sql {

// The shortest path's statements: an endpoint by id in the workspace and the segment reads.
inline constexpr std::string_view kEntityByIdInWorkspaceSql =
    "SELECT entity_id, name, COALESCE(json_extract(metadata_json, '$.label'), name), "
    "COALESCE(json_extract(metadata_json, '$.node_type'), 'entity'), metadata_json FROM "
    "graph_entity WHERE workspace_id = ?1 AND entity_id = ?2 AND deprecated_at IS NULL LIMIT 1";

inline constexpr std::string_view kPathRelationSql =
    "SELECT relation_id, source_id, target_id, relation_type, valid_from_unix, valid_to_unix, "
    "confidence FROM graph_relation WHERE relation_id = ?1";

inline constexpr std::string_view kPathEntitySql =
    "SELECT entity_id, entity_type, name FROM graph_entity WHERE entity_id = ?1";

} // namespace sql

struct EntityRecord {
    std::string entity_type;
    std::string name;
    std::uint32_t entity_id = 0;
};

using PathNode = EntityRecord;

struct PathSegment {
    std::string relation_type;
    PathNode source;
    PathNode target;
    std::uint32_t relation_id = 0;
    float confidence = 0.0F;
};

struct GraphPathResult {
    std::size_t hops = 0;
    std::vector<PathSegment> segments;
};

// A reference that reads as an unsigned 32-bit decimal (optional "+", leading zeros, "_" between
// digits) is tried as an active entity id of the workspace first, then as a name. Raises
// MissingRow when neither matches; a failed query raises its own error and is never retried.
TraverseEntitySummary loadTraverseEntityByRef(const facet_sqlite::Database& db,
                                              std::string_view workspace_id, std::string_view ref);
// The decimal reading of a reference, or absent when it is not an unsigned 32-bit number.
std::optional<std::uint32_t> parseEntityIdRef(std::string_view ref);

// Breadth-first search along relation directions only (source to target) in the workspace's
// live graph. Absent when no path of at most `max_depth` hops exists; an empty path when the two
// ids are equal.
std::optional<std::vector<graph_store::PathEdge>>
shortestPathSqlFallback(const facet_sqlite::Database& db, std::string_view workspace_id,
                        std::uint32_t source_id, std::uint32_t target_id,
                        const std::optional<std::vector<std::string>>& edge_types,
                        std::size_t max_depth);

using PredecessorMap = std::unordered_map<std::uint32_t, graph_store::PathEdge>;
// The edges from the source to the target. Raises MissingRow on a broken predecessor chain.
std::vector<graph_store::PathEdge> buildSqlFallbackPath(const PredecessorMap& predecessors,
                                                        std::uint32_t source_id,
                                                        std::uint32_t target_id);

// By id alone, whatever the workspace or deprecation. Raise MissingRow when absent.
graph_store::RelationRecord loadRelation(const facet_sqlite::Database& db,
                                         std::uint32_t relation_id);
EntityRecord loadEntity(const facet_sqlite::Database& db, std::uint32_t entity_id);
GraphPathResult buildPathResult(const facet_sqlite::Database& db,
                                std::span<const graph_store::PathEdge> path);

} // namespace graph_sqlite
