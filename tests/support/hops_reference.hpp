// The HOPS plan as one recursive statement over (entity, depth) pairs: what the walk answered
// before it visited each entity once, kept as the reference the walk is compared with (in the
// tests, on random graphs) and measured against (in the pattern benchmark). On a cycle it yields
// a new pair at every depth up to the maximum, so it is only ever run with small maxima.
#pragma once

#include "graph/graph_pattern.hpp"
#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace hops_reference {

// The statement for a query that passed the HOPS plan's preconditions, with its relation types
// `types` (n of them): ?1 workspace, ?2 source type, ?3 source name, ?4 .. ?(n+3) the types,
// ?(n+4) the maximum, ?(n+5) the minimum, ?(n+6) the limit, ?(n+7) the target type.
inline std::string statementText(const graph_pattern::Query& query, std::size_t n) {
    const auto& edge = std::get<graph_pattern::EdgePattern>(query.match);
    std::string placeholders;
    for (std::size_t i = 0; i < n; ++i) {
        placeholders += (i > 0 ? ",?" : "?") + std::to_string(4 + i);
    }
    std::string extra;
    graph_pattern::appendProjectedNodeMetadataSelects(extra, query, edge.target.variable, "e");
    return "WITH RECURSIVE walk(entity_id, depth) AS (\n"
           "  SELECT entity_id, 0 FROM graph_entity\n"
           "  WHERE workspace_id = ?1 AND entity_type = ?2 AND name = ?3 AND deprecated_at IS "
           "NULL\n"
           "  UNION\n"
           "  SELECT r.target_id, walk.depth + 1\n"
           "  FROM walk\n"
           "  JOIN graph_relation r ON r.source_id = walk.entity_id\n"
           "  WHERE r.workspace_id = ?1 AND r.deprecated_at IS NULL\n"
           "    AND r.relation_type IN (" +
           placeholders + ")\n    AND walk.depth < ?" + std::to_string(n + 4) +
           "\n)\nSELECT e.entity_id, e.entity_type, e.name, e.confidence, e.metadata_json" + extra +
           "\nFROM walk\nJOIN graph_entity e ON e.entity_id = walk.entity_id\nWHERE walk.depth "
           ">= ?" +
           std::to_string(n + 5) + " AND e.workspace_id = ?1 AND e.entity_type = ?" +
           std::to_string(n + 7) +
           " AND e.deprecated_at IS NULL\nGROUP BY e.entity_id\nORDER BY MIN(walk.depth), "
           "e.entity_id\nLIMIT ?" +
           std::to_string(n + 6);
}

// The statement prepared and bound for `query`, whose first predicate is the relation-type list.
inline facet_sqlite::Statement statement(const facet_sqlite::Database& db,
                                         const graph_pattern::Query& query) {
    const auto& edge = std::get<graph_pattern::EdgePattern>(query.match);
    const auto& types = std::get<std::vector<std::string>>(query.predicates.front().value);
    const int n = static_cast<int>(types.size());
    facet_sqlite::Statement stmt(db, statementText(query, types.size()));
    stmt.bindText(1, query.workspace_id)
        .bindText(2, edge.source.entity_type)
        .bindText(3, *edge.source.inline_name);
    for (int i = 0; i < n; ++i) {
        stmt.bindText(4 + i, types[static_cast<std::size_t>(i)]);
    }
    stmt.bindInt64(n + 4, static_cast<std::int64_t>(query.hops->max))
        .bindInt64(n + 5, static_cast<std::int64_t>(query.hops->min))
        .bindInt64(n + 6, static_cast<std::int64_t>(query.limit))
        .bindText(n + 7, edge.target.entity_type);
    return stmt;
}

} // namespace hops_reference
