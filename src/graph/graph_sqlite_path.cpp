// Endpoint resolution and the breadth-first shortest path search over the SQLite graph.
#include "graph/graph_sqlite_path.hpp"

#include "base/decimal.hpp"
#include "base/errors.hpp"
#include "base/growth_watch.hpp"
#include "graph/graph_sqlite.hpp"
#include "graph/graph_sqlite_traverse.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

namespace graph_sqlite {

using facet_sqlite::Database;
using facet_sqlite::Statement;

namespace {

// The active entity of that id in the workspace; none when there is no such entity.
std::optional<TraverseEntitySummary>
loadTraverseEntityByIdInWorkspace(const Database& db, std::string_view workspace_id,
                                  std::uint32_t entity_id) {
    Statement stmt(db, sql::kEntityByIdInWorkspaceSql, Statement::Reuse::keep);
    stmt.bindText(1, workspace_id).bindInt64(2, entity_id);
    // An id that does not exist, one in another workspace and a deprecated one all give no row, so
    // the caller cannot tell them apart.
    if (!stmt.step()) {
        return std::nullopt;
    }
    TraverseEntitySummary summary;
    // The indexes follow the select list of kEntityByIdInWorkspaceSql. Label and type need no
    // fallback here, because the statement already puts the name in for a missing label and
    // 'entity' for a missing type.
    summary.entity_id = columnU32(stmt, 0);
    summary.name = dupeColumnText(stmt, 1);
    summary.node_label = dupeColumnText(stmt, 2);
    summary.node_type = dupeColumnText(stmt, 3);
    summary.metadata_json = dupeColumnText(stmt, 4);
    return summary;
}

} // namespace

std::optional<std::uint32_t> parseEntityIdRef(std::string_view ref) {
    // The upper limit keeps the cast below from losing bits: 4294967295 is still an id, while
    // 4294967296 is refused and so can only be looked up as a name.
    const decimal::Unsigned parsed =
        decimal::parseUnsigned(ref, std::numeric_limits<std::uint32_t>::max());
    if (!parsed.ok()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(parsed.value);
}

TraverseEntitySummary loadTraverseEntityByRef(const Database& db, std::string_view workspace_id,
                                              std::string_view ref) {
    // The id reading wins over the name: with an active entity 42 in the workspace, "42" means
    // that one, and an entity named "42" is found only when id 42 misses.
    if (const auto id = parseEntityIdRef(ref)) {
        // Only a true miss falls back to the name; a failing query is reported, never retried
        // as something else.
        if (auto summary = loadTraverseEntityByIdInWorkspace(db, workspace_id, *id)) {
            return std::move(*summary);
        }
    }
    return loadTraverseEntityByName(db, workspace_id, ref);
}

// Follows the predecessor edges back from the target and turns them round at the end. With source
// 1, target 3 and the edges 1 to 2 and 2 to 3, it collects 2 to 3, then 1 to 2, and returns them
// reversed. The chain must lead to the source without a cycle, or the loop would not end; the
// search below keeps to this by recording one edge per entity, at its first visit.
std::vector<graph_store::PathEdge> buildSqlFallbackPath(const PredecessorMap& predecessors,
                                                        std::uint32_t source_id,
                                                        std::uint32_t target_id) {
    std::vector<graph_store::PathEdge> path;
    std::uint32_t current = target_id;
    while (current != source_id) {
        const auto edge = predecessors.find(current);
        if (edge == predecessors.end()) {
            raise(Error::MissingRow, "no predecessor for entity " + std::to_string(current));
        }
        path.push_back(edge->second);
        current = edge->second.from_node;
    }
    std::reverse(path.begin(), path.end());
    return path;
}

std::optional<std::vector<graph_store::PathEdge>>
shortestPathSqlFallback(const Database& db, std::string_view workspace_id, std::uint32_t source_id,
                        std::uint32_t target_id,
                        const std::optional<std::vector<std::string>>& edge_types,
                        std::size_t max_depth) {
    // Comes before the depth test, so equal ids give an empty path even with a `max_depth` of 0.
    // No query runs, so the entity's existence is not checked.
    if (source_id == target_id) {
        return std::vector<graph_store::PathEdge>{};
    }
    if (max_depth == 0) {
        return std::nullopt;
    }
    std::vector<std::uint32_t> frontier{source_id};
    std::vector<std::uint32_t> next_frontier;
    // The source counts as visited from the start, so it never gets a predecessor and the walk
    // back ends there.
    std::unordered_set<std::uint32_t> visited{source_id};
    PredecessorMap predecessors;

    TraverseNeighborStmts stmts(db, workspace_id);
    interfaces::GraphEdgeFilter filter;
    filter.edge_types = edge_types;

    // Each round expands one level, so a target found in round `level` is `level + 1` hops away.
    // With a `max_depth` of 2, rounds 0 and 1 run and paths of one or two edges can be found.
    for (std::size_t level = 0; level < max_depth && !frontier.empty(); ++level) {
        next_frontier.clear();
        for (const std::uint32_t entity : frontier) {
            // One entity's neighbours at a time: a document gathering the search counts them
            // while they are held.
            const growth_watch::Transient held;
            for (const TraverseNeighbor& neighbour :
                 stmts.load(entity, TraverseDirection::outbound, filter)) {
                const std::uint32_t id = neighbour.entity.entity_id;
                // The first visit wins. Levels are expanded in order, so that visit has the fewest
                // hops; overwriting the edge later could lengthen the path or close a cycle.
                if (!visited.insert(id).second) {
                    continue;
                }
                predecessors.emplace(id, graph_store::PathEdge{entity, id, neighbour.relation_id});
                // Tested on discovery rather than on expansion, which spares the queries for the
                // rest of the level. The predecessor has to be recorded first, since the path is
                // built from the map.
                if (id == target_id) {
                    return buildSqlFallbackPath(predecessors, source_id, target_id);
                }
                next_frontier.push_back(id);
            }
        }
        // The old frontier becomes the buffer that the next round clears and refills.
        std::swap(frontier, next_frontier);
    }
    return std::nullopt;
}

graph_store::RelationRecord loadRelation(const Database& db, std::uint32_t relation_id) {
    Statement stmt(db, sql::kPathRelationSql, Statement::Reuse::keep);
    stmt.bindInt64(1, relation_id);
    stmt.stepRow();
    graph_store::RelationRecord relation;
    relation.relation_id = columnU32(stmt, 0);
    relation.source_id = columnU32(stmt, 1);
    relation.target_id = columnU32(stmt, 2);
    relation.relation_type = dupeColumnText(stmt, 3);
    relation.valid_from_unix = stmt.columnOptionalInt64(4);
    relation.valid_to_unix = stmt.columnOptionalInt64(5);
    relation.confidence = static_cast<float>(stmt.columnDouble(6));
    return relation;
}

EntityRecord loadEntity(const Database& db, std::uint32_t entity_id) {
    Statement stmt(db, sql::kPathEntitySql, Statement::Reuse::keep);
    stmt.bindInt64(1, entity_id);
    stmt.stepRow();
    EntityRecord entity;
    entity.entity_id = columnU32(stmt, 0);
    entity.entity_type = dupeColumnText(stmt, 1);
    entity.name = dupeColumnText(stmt, 2);
    return entity;
}

// Keeps the order of the edges. Each edge costs three reads by id, and an entity in the middle of
// the path is read twice, as the target of one segment and the source of the next. An empty path
// gives no segments and 0 hops.
GraphPathResult buildPathResult(const Database& db, std::span<const graph_store::PathEdge> path) {
    GraphPathResult result;
    result.segments.reserve(path.size());
    for (const graph_store::PathEdge& edge : path) {
        graph_store::RelationRecord relation = loadRelation(db, edge.relation_id);
        PathSegment segment;
        segment.source = loadEntity(db, edge.from_node);
        segment.target = loadEntity(db, edge.to_node);
        segment.relation_type = std::move(relation.relation_type);
        segment.relation_id = edge.relation_id;
        segment.confidence = relation.confidence;
        result.segments.push_back(std::move(segment));
    }
    result.hops = result.segments.size();
    return result;
}

} // namespace graph_sqlite
