// Breadth-first traversal of the knowledge graph held in SQLite: the walk from one named entity
// over `graph_entity` / `graph_relation`, its neighbour queries and the rows of its result.
//
// Everything runs on the caller's connection and thread and writes nothing; a walk reads one
// snapshot of the file. TraverseNeighborStmts borrows the connection for its lifetime. Failures
// raise `Failure`.
#pragma once

#include "graph/graph_store.hpp"
#include "store/facet_sqlite.hpp"
#include "store/interfaces.hpp"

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

// The walks' statements: the start by name, the neighbours of one entity in either direction and
// the rows a walk's result names.
inline constexpr std::string_view kEntityByNameSql =
    "SELECT entity_id, name, COALESCE(json_extract(metadata_json, '$.label'), name), "
    "COALESCE(json_extract(metadata_json, '$.node_type'), 'entity'), metadata_json FROM "
    "graph_entity WHERE workspace_id = ?1 AND name = ?2 AND deprecated_at IS NULL LIMIT 1";

inline constexpr std::string_view kEntityIdByNameSql =
    "SELECT entity_id FROM graph_entity WHERE workspace_id = ?1 AND name = ?2 AND deprecated_at "
    "IS NULL LIMIT 1";

inline constexpr std::string_view kOutboundNeighboursSql =
    "SELECT r.relation_id, r.relation_type, r.source_id, r.target_id, r.valid_from_unix, "
    "r.valid_to_unix, r.confidence, n.entity_id, n.name, COALESCE(json_extract(n.metadata_json, "
    "'$.label'), n.name), COALESCE(json_extract(n.metadata_json, '$.node_type'), 'entity'), "
    "n.metadata_json FROM graph_relation r JOIN graph_entity n ON n.entity_id = r.target_id WHERE "
    "r.source_id = ?1 AND r.workspace_id = ?2 AND n.workspace_id = ?2 AND r.deprecated_at IS NULL "
    "AND n.deprecated_at IS NULL ORDER BY r.relation_id ASC";

inline constexpr std::string_view kInboundNeighboursSql =
    "SELECT r.relation_id, r.relation_type, r.source_id, r.target_id, r.valid_from_unix, "
    "r.valid_to_unix, r.confidence, n.entity_id, n.name, COALESCE(json_extract(n.metadata_json, "
    "'$.label'), n.name), COALESCE(json_extract(n.metadata_json, '$.node_type'), 'entity'), "
    "n.metadata_json FROM graph_relation r JOIN graph_entity n ON n.entity_id = r.source_id WHERE "
    "r.target_id = ?1 AND r.workspace_id = ?2 AND n.workspace_id = ?2 AND r.deprecated_at IS NULL "
    "AND n.deprecated_at IS NULL ORDER BY r.relation_id ASC";

inline constexpr std::string_view kRowEntitySql =
    "SELECT entity_id, name, COALESCE(json_extract(metadata_json, '$.label'), name), "
    "COALESCE(json_extract(metadata_json, '$.node_type'), 'entity'), metadata_json FROM "
    "graph_entity WHERE entity_id = ?1";

inline constexpr std::string_view kRowRelationTypeSql =
    "SELECT relation_type FROM graph_relation WHERE relation_id = ?1";

} // namespace sql

enum class TraverseDirection { outbound = 0, inbound = 1 };
// "outbound" or "inbound".
std::string_view directionName(TraverseDirection direction);

struct TraverseEntitySummary {
    std::string name;
    std::string node_label;    // "$.label" of the metadata, else the name
    std::string node_type;     // "$.node_type" of the metadata, else "entity"
    std::string metadata_json; // as stored
    std::uint32_t entity_id = 0;
};

struct TraverseNeighbor {
    TraverseEntitySummary entity;
    std::uint32_t relation_id = 0;
};

struct TraversePredecessor {
    std::uint32_t from_node = 0;
    std::uint32_t relation_id = 0;
};

struct TraverseVisit {
    std::size_t depth = 0;
    std::optional<TraversePredecessor> predecessor; // absent only for the start
};

using TraverseVisitMap = std::unordered_map<std::uint32_t, TraverseVisit>;

struct TraverseRow {
    std::string node_id; // the entity's name
    std::string node_label;
    std::string node_type;
    std::string metadata_json;
    std::optional<std::string> edge_label; // absent for the start
    std::size_t depth = 0;
    std::vector<std::string> path; // names from the start to this entity, both included
};

struct TraverseResult {
    std::vector<TraverseRow> rows;
    bool target_found = false;
};

// Walks the workspace's live graph breadth-first from the active entity named `start_name`.
// An unknown start gives no rows. An absent `edge_types` follows every relation type; a present
// empty list follows none. With a target the walk stops as soon as the target is discovered and
// the rows are its path.
TraverseResult traverseWorkspace(const facet_sqlite::Database& db, std::string_view workspace_id,
                                 std::string_view start_name,
                                 std::optional<std::string_view> target_name,
                                 TraverseDirection direction, std::size_t depth,
                                 const std::optional<std::vector<std::string>>& edge_types);
// traverseWorkspace in the workspace "default".
TraverseResult traverse(const facet_sqlite::Database& db, std::string_view start_name,
                        TraverseDirection direction,
                        const std::optional<std::vector<std::string>>& edge_types,
                        std::size_t depth, std::optional<std::string_view> target_name);

// The first active entity of that name in the workspace. Raises MissingRow when there is none,
// StepFailed when the query fails (for instance on malformed metadata JSON).
TraverseEntitySummary loadTraverseEntityByName(const facet_sqlite::Database& db,
                                               std::string_view workspace_id,
                                               std::string_view name);
// The same lookup answering only the id; absent when there is no such entity. A failed query
// raises StepFailed rather than reading as absent.
std::optional<std::uint32_t> loadTraverseEntityIdByName(const facet_sqlite::Database& db,
                                                        std::string_view workspace_id,
                                                        std::string_view name);

// The two prepared neighbour queries of one walk, bound to one workspace: only relations and
// neighbours of that workspace, both live, are followed. Borrows the connection.
class TraverseNeighborStmts {
  public:
    TraverseNeighborStmts(const facet_sqlite::Database& db, std::string_view workspace_id);

    // The filter-passing neighbours of `entity_id`, in ascending relation id. An entity reached
    // through several relations appears once per relation.
    std::vector<TraverseNeighbor> load(std::uint32_t entity_id, TraverseDirection direction,
                                       const interfaces::GraphEdgeFilter& filter);

  private:
    facet_sqlite::Statement outbound_;
    facet_sqlite::Statement inbound_;
    std::string workspace_id_;
};

// Only the record's relation_type, validity bounds and confidence are consulted.
bool passesFilter(const graph_store::RelationRecord& relation,
                  const interfaces::GraphEdgeFilter& filter);

// Entity ids from the start to `node_id`. Raises MissingRow when a visit is missing.
std::vector<std::uint32_t> buildTraversePathIds(const TraverseVisitMap& visits,
                                                std::uint32_t node_id);
// One row per id, in order.
std::vector<TraverseRow> buildTraverseRows(const facet_sqlite::Database& db,
                                           const TraverseVisitMap& visits,
                                           std::span<const std::uint32_t> ids);

} // namespace graph_sqlite
