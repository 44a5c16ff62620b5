// The TOON documents of the graph walks: "graph_traverse" for a breadth-first walk and
// "graph_path" for a shortest path.
//
// The builders are pure. The documents that read the database run on the caller's connection and
// thread, each from one snapshot, and write nothing. Failures raise `Failure`.
#pragma once

#include "graph/graph_sqlite_path.hpp"
#include "graph/graph_sqlite_traverse.hpp"
#include "store/facet_sqlite.hpp"
#include "toon/value.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace graph_sqlite {

// The "graph_traverse" document's root object and its rows array.
toon::value::Value buildTraverseResultValue(std::string_view start_name,
                                            TraverseDirection direction,
                                            const TraverseResult& result);
toon::value::Value buildTraverseRowsValue(std::span<const TraverseRow> rows);

// The "graph_path" document's root object (no result: not found) and its segments array.
toon::value::Value buildGraphPathValue(std::string_view source_name, std::string_view target_name,
                                       const GraphPathResult* result);
toon::value::Value buildGraphPathSegments(const GraphPathResult& result);

// The "graph_traverse" document of one outbound/inbound walk in the workspace "default".
std::string traverseToon(const facet_sqlite::Database& db, std::string_view start_name,
                         TraverseDirection direction,
                         const std::optional<std::vector<std::string>>& edge_types,
                         std::size_t depth, std::optional<std::string_view> target_name);

// The "graph_path" document of a shortest path between two references.
std::string shortestPathToonWorkspace(const facet_sqlite::Database& db,
                                      std::string_view workspace_id, std::string_view source_ref,
                                      std::string_view target_ref,
                                      const std::optional<std::vector<std::string>>& edge_types,
                                      std::size_t max_depth);
std::string shortestPathToon(const facet_sqlite::Database& db, std::string_view source_ref,
                             std::string_view target_ref,
                             const std::optional<std::vector<std::string>>& edge_types,
                             std::size_t max_depth);

} // namespace graph_sqlite
