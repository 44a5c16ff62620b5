// Breadth-first traversal over graph_entity / graph_relation, and the neighbour queries that the
// shortest path search shares with it.
#include "graph/graph_sqlite.hpp"

#include "base/errors.hpp"

#include <algorithm>
#include <utility>

namespace graph_sqlite {

using facet_sqlite::Database;
using facet_sqlite::Statement;

namespace {

constexpr std::string_view kEntityByNameSql =
    "SELECT entity_id, name, COALESCE(json_extract(metadata_json, '$.label'), name), "
    "COALESCE(json_extract(metadata_json, '$.node_type'), 'entity'), metadata_json FROM "
    "graph_entity WHERE workspace_id = ?1 AND name = ?2 AND deprecated_at IS NULL LIMIT 1";

constexpr std::string_view kEntityIdByNameSql =
    "SELECT entity_id FROM graph_entity WHERE workspace_id = ?1 AND name = ?2 AND deprecated_at "
    "IS NULL LIMIT 1";

constexpr std::string_view kOutboundNeighboursSql =
    "SELECT r.relation_id, r.relation_type, r.source_id, r.target_id, r.valid_from_unix, "
    "r.valid_to_unix, r.confidence, n.entity_id, n.name, COALESCE(json_extract(n.metadata_json, "
    "'$.label'), n.name), COALESCE(json_extract(n.metadata_json, '$.node_type'), 'entity'), "
    "n.metadata_json FROM graph_relation r JOIN graph_entity n ON n.entity_id = r.target_id WHERE "
    "r.source_id = ?1 AND r.workspace_id = ?2 AND n.workspace_id = ?2 AND r.deprecated_at IS NULL "
    "AND n.deprecated_at IS NULL ORDER BY r.relation_id ASC";

constexpr std::string_view kInboundNeighboursSql =
    "SELECT r.relation_id, r.relation_type, r.source_id, r.target_id, r.valid_from_unix, "
    "r.valid_to_unix, r.confidence, n.entity_id, n.name, COALESCE(json_extract(n.metadata_json, "
    "'$.label'), n.name), COALESCE(json_extract(n.metadata_json, '$.node_type'), 'entity'), "
    "n.metadata_json FROM graph_relation r JOIN graph_entity n ON n.entity_id = r.source_id WHERE "
    "r.target_id = ?1 AND r.workspace_id = ?2 AND n.workspace_id = ?2 AND r.deprecated_at IS NULL "
    "AND n.deprecated_at IS NULL ORDER BY r.relation_id ASC";

constexpr std::string_view kRowEntitySql =
    "SELECT entity_id, name, COALESCE(json_extract(metadata_json, '$.label'), name), "
    "COALESCE(json_extract(metadata_json, '$.node_type'), 'entity'), metadata_json FROM "
    "graph_entity WHERE entity_id = ?1";

constexpr std::string_view kRowRelationTypeSql =
    "SELECT relation_type FROM graph_relation WHERE relation_id = ?1";

// Columns 0..4 of the summary queries (or 7..11 of the neighbour queries).
TraverseEntitySummary readSummary(const Statement& stmt, int first) {
    TraverseEntitySummary summary;
    summary.entity_id = columnU32(stmt, first);
    summary.name = dupeColumnText(stmt, first + 1);
    summary.node_label = dupeColumnText(stmt, first + 2);
    summary.node_type = dupeColumnText(stmt, first + 3);
    summary.metadata_json = dupeColumnText(stmt, first + 4);
    return summary;
}

// Absent when no active entity of that name is in the workspace; a failing step is StepFailed.
std::optional<TraverseEntitySummary>
findTraverseEntityByName(const Database& db, std::string_view workspace_id, std::string_view name) {
    Statement stmt(db, kEntityByNameSql);
    stmt.bindText(1, workspace_id).bindText(2, name);
    if (!stmt.step()) {
        return std::nullopt;
    }
    return readSummary(stmt, 0);
}

} // namespace

std::string_view directionName(TraverseDirection direction) {
    return direction == TraverseDirection::outbound ? "outbound" : "inbound";
}

TraverseEntitySummary loadTraverseEntityByName(const Database& db, std::string_view workspace_id,
                                               std::string_view name) {
    auto summary = findTraverseEntityByName(db, workspace_id, name);
    if (!summary) {
        raise(Error::MissingRow, "no active entity named " + std::string(name));
    }
    return std::move(*summary);
}

std::optional<std::uint32_t> loadTraverseEntityIdByName(const Database& db,
                                                        std::string_view workspace_id,
                                                        std::string_view name) {
    Statement stmt(db, kEntityIdByNameSql);
    stmt.bindText(1, workspace_id).bindText(2, name);
    if (!stmt.step()) {
        return std::nullopt;
    }
    return columnU32(stmt, 0);
}

// ---------------------------------------------------------------------------------------------
// Neighbour statements

TraverseNeighborStmts::TraverseNeighborStmts(const Database& db, std::string_view workspace_id)
    : outbound_(db, kOutboundNeighboursSql), inbound_(db, kInboundNeighboursSql),
      workspace_id_(workspace_id) {}

std::vector<TraverseNeighbor>
TraverseNeighborStmts::load(std::uint32_t entity_id, TraverseDirection direction,
                            const interfaces::GraphEdgeFilter& filter) {
    Statement& stmt = direction == TraverseDirection::outbound ? outbound_ : inbound_;
    stmt.reset();
    stmt.bindInt64(1, entity_id).bindText(2, workspace_id_);
    std::vector<TraverseNeighbor> neighbours;
    while (stmt.step()) {
        const std::uint32_t relation_id = columnU32(stmt, 0);
        columnU32(stmt, 2);
        columnU32(stmt, 3);
        const std::string_view relation_type = stmt.columnTextView(1);
        const auto valid_from = stmt.columnOptionalInt64(4);
        const auto valid_to = stmt.columnOptionalInt64(5);
        const auto confidence = static_cast<float>(stmt.columnDouble(6));
        if (!graph_store::edgePasses(relation_type, valid_from, valid_to, confidence, filter)) {
            continue;
        }
        neighbours.push_back(TraverseNeighbor{readSummary(stmt, 7), relation_id});
    }
    return neighbours;
}

bool passesFilter(const graph_store::RelationRecord& relation,
                  const interfaces::GraphEdgeFilter& filter) {
    return graph_store::passesFilter(relation, filter);
}

// ---------------------------------------------------------------------------------------------
// Rows

std::vector<std::uint32_t> buildTraversePathIds(const TraverseVisitMap& visits,
                                                std::uint32_t node_id) {
    std::vector<std::uint32_t> ids;
    std::uint32_t current = node_id;
    for (;;) {
        ids.push_back(current);
        const auto visit = visits.find(current);
        if (visit == visits.end()) {
            raise(Error::MissingRow, "no visit for entity " + std::to_string(current));
        }
        if (!visit->second.predecessor) {
            break;
        }
        current = visit->second.predecessor->from_node;
    }
    std::reverse(ids.begin(), ids.end());
    return ids;
}

std::vector<TraverseRow> buildTraverseRows(const Database& db, const TraverseVisitMap& visits,
                                           std::span<const std::uint32_t> ids) {
    Statement entity_stmt(db, kRowEntitySql);
    Statement relation_stmt(db, kRowRelationTypeSql);

    std::unordered_map<std::uint32_t, TraverseEntitySummary> cache;
    for (const std::uint32_t id : ids) {
        if (cache.contains(id)) {
            continue;
        }
        entity_stmt.reset();
        entity_stmt.bindInt64(1, id);
        entity_stmt.stepRow();
        cache.emplace(id, readSummary(entity_stmt, 0));
    }

    std::vector<TraverseRow> rows;
    rows.reserve(ids.size());
    for (const std::uint32_t id : ids) {
        const auto summary = cache.find(id);
        const auto visit = visits.find(id);
        if (summary == cache.end() || visit == visits.end()) {
            raise(Error::MissingRow, "no visit or summary for entity " + std::to_string(id));
        }
        TraverseRow row;
        for (const std::uint32_t path_id : buildTraversePathIds(visits, id)) {
            const auto path_summary = cache.find(path_id);
            if (path_summary == cache.end()) {
                raise(Error::MissingRow, "no summary for path entity " + std::to_string(path_id));
            }
            row.path.push_back(path_summary->second.name);
        }
        if (visit->second.predecessor) {
            relation_stmt.reset();
            relation_stmt.bindInt64(1, visit->second.predecessor->relation_id);
            relation_stmt.stepRow();
            row.edge_label = dupeColumnText(relation_stmt, 0);
        }
        row.node_id = summary->second.name;
        row.node_label = summary->second.node_label;
        row.node_type = summary->second.node_type;
        row.metadata_json = summary->second.metadata_json;
        row.depth = visit->second.depth;
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Traversal

TraverseResult traverseWorkspace(const Database& db, std::string_view workspace_id,
                                 std::string_view start_name,
                                 std::optional<std::string_view> target_name,
                                 TraverseDirection direction, std::size_t depth,
                                 const std::optional<std::vector<std::string>>& edge_types) {
    const auto start = findTraverseEntityByName(db, workspace_id, start_name);
    if (!start) {
        return {};
    }
    std::optional<std::uint32_t> target_id;
    if (target_name) {
        target_id = loadTraverseEntityIdByName(db, workspace_id, *target_name);
    }

    const std::uint32_t start_id = start->entity_id;
    TraverseVisitMap visits;
    visits.emplace(start_id, TraverseVisit{0, std::nullopt});
    std::vector<std::uint32_t> discovery{start_id};

    TraverseResult result;
    if (target_id && *target_id == start_id) {
        result.rows = buildTraverseRows(db, visits, discovery);
        result.target_found = true;
        return result;
    }

    TraverseNeighborStmts stmts(db, workspace_id);
    interfaces::GraphEdgeFilter filter;
    filter.edge_types = edge_types;

    std::vector<std::uint32_t> frontier{start_id};
    std::vector<std::uint32_t> next_frontier;
    for (std::size_t level = 0; level < depth && !frontier.empty(); ++level) {
        next_frontier.clear();
        for (const std::uint32_t entity : frontier) {
            for (const TraverseNeighbor& neighbour : stmts.load(entity, direction, filter)) {
                const std::uint32_t id = neighbour.entity.entity_id;
                // First discovery wins: smallest level, earliest frontier entity, lowest
                // relation id.
                if (visits.contains(id)) {
                    continue;
                }
                visits.emplace(id, TraverseVisit{level + 1, TraversePredecessor{
                                                                entity, neighbour.relation_id}});
                discovery.push_back(id);
                if (target_id && id == *target_id) {
                    const auto path = buildTraversePathIds(visits, id);
                    result.rows = buildTraverseRows(db, visits, path);
                    result.target_found = true;
                    return result;
                }
                next_frontier.push_back(id);
            }
        }
        std::swap(frontier, next_frontier);
    }

    result.rows = buildTraverseRows(db, visits, discovery);
    result.target_found = false;
    return result;
}

TraverseResult traverse(const Database& db, std::string_view start_name,
                        TraverseDirection direction,
                        const std::optional<std::vector<std::string>>& edge_types,
                        std::size_t depth, std::optional<std::string_view> target_name) {
    return traverseWorkspace(db, "default", start_name, target_name, direction, depth, edge_types);
}

} // namespace graph_sqlite
