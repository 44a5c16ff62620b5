// Breadth-first traversal over graph_entity / graph_relation, and the neighbour queries that the
// shortest path search shares with it.
#include "graph/graph_sqlite_traverse.hpp"

#include "base/errors.hpp"
#include "base/growth_watch.hpp"
#include "graph/graph_sqlite.hpp"

#include <algorithm>
#include <deque>
#include <utility>

namespace graph_sqlite {

using facet_sqlite::Database;
using facet_sqlite::Statement;

namespace {

// Columns 0..4 of the summary queries (or 7..11 of the neighbour queries).
TraverseEntitySummary readSummary(const Statement& stmt, int first) {
    growth_watch::gatherKeptRow(
        sizeof(TraverseEntitySummary) + stmt.columnTextView(first + 1).size() +
        stmt.columnTextView(first + 2).size() + stmt.columnTextView(first + 3).size() +
        stmt.columnTextView(first + 4).size());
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
    Statement stmt(db, sql::kEntityByNameSql, Statement::Reuse::keep);
    stmt.bindText(1, workspace_id).bindText(2, name);
    if (!stmt.step()) {
        return std::nullopt;
    }
    return readSummary(stmt, 0);
}

// The entity ids a walk has reached. Open addressing over a flat table: a walk inserts once per
// neighbour row, and a node-based set's allocation per entity cost as much as the row itself.
class VisitedIds {
  public:
    VisitedIds() : slots_(64, kEmpty) {}

    // True when `id` was not there before.
    bool insert(std::uint32_t id) {
        if (id == kEmpty) {
            return !std::exchange(has_empty_id_, true);
        }
        if ((size_ + 1) * 2 > slots_.size()) {
            grow();
        }
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = slotOf(id, mask);; i = (i + 1) & mask) {
            if (slots_[i] == id) {
                return false;
            }
            if (slots_[i] == kEmpty) {
                slots_[i] = id;
                ++size_;
                return true;
            }
        }
    }

  private:
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFU;

    static std::size_t slotOf(std::uint32_t id, std::size_t mask) noexcept {
        return static_cast<std::size_t>((std::uint64_t{id} * 0x9e3779b97f4a7c15ULL) >> 32) & mask;
    }

    void grow() {
        std::vector<std::uint32_t> old(slots_.size() * 2, kEmpty);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const std::uint32_t id : old) {
            if (id == kEmpty) {
                continue;
            }
            std::size_t i = slotOf(id, mask);
            while (slots_[i] != kEmpty) {
                i = (i + 1) & mask;
            }
            slots_[i] = id;
        }
    }

    std::vector<std::uint32_t> slots_;
    std::size_t size_ = 0;
    bool has_empty_id_ = false;
};

// One entity reached by a walk, kept as its neighbour row read it: the rows are built from these
// without reading any entity or relation a second time.
struct Discovered {
    TraverseEntitySummary summary;
    std::optional<std::string> edge_label; // type of the relation it was reached through
    std::size_t depth = 0;
    std::size_t from = 0; // position of its predecessor; unused for the start (depth 0)
};

TraverseRow rowOf(TraverseEntitySummary summary, std::optional<std::string> edge_label,
                  std::size_t depth, std::vector<std::string> path) {
    TraverseRow row;
    row.node_id = std::move(summary.name);
    row.node_label = std::move(summary.node_label);
    row.node_type = std::move(summary.node_type);
    row.metadata_json = std::move(summary.metadata_json);
    row.edge_label = std::move(edge_label);
    row.depth = depth;
    row.path = std::move(path);
    return row;
}

// Asks the gathering open on this thread, if any, for a copy of `path` and `name` (the path a row
// of the walk carries): a walk among entities of long names repeats each name in the path of
// every row below it.
void gatherPath(const std::vector<std::string>& path, std::string_view name) {
    if (!growth_watch::gathering()) {
        return;
    }
    std::size_t bytes = (path.size() + 1) * sizeof(std::string) + name.size();
    for (const std::string& step : path) {
        bytes += step.size();
    }
    growth_watch::gather(bytes);
}

// One row per discovered entity, in discovery order. A predecessor is always discovered (and so
// given its row) before its successors, whose paths extend the predecessor's.
std::vector<TraverseRow> rowsOfDiscovery(std::deque<Discovered> found) {
    std::vector<TraverseRow> rows;
    rows.reserve(found.size());
    for (Discovered& entity : found) {
        std::vector<std::string> path;
        if (entity.depth > 0) {
            gatherPath(rows[entity.from].path, entity.summary.name);
            path.reserve(entity.depth + 1);
            path = rows[entity.from].path;
        } else {
            gatherPath({}, entity.summary.name);
        }
        path.push_back(entity.summary.name);
        rows.push_back(rowOf(std::move(entity.summary), std::move(entity.edge_label), entity.depth,
                             std::move(path)));
    }
    return rows;
}

// The rows of the path from the start to `found[at]`, start first.
std::vector<TraverseRow> rowsOfPath(const std::deque<Discovered>& found, std::size_t at) {
    std::vector<std::size_t> chain;
    for (std::size_t i = at;; i = found[i].from) {
        chain.push_back(i);
        if (found[i].depth == 0) {
            break;
        }
    }
    std::reverse(chain.begin(), chain.end());
    std::vector<TraverseRow> rows;
    rows.reserve(chain.size());
    std::vector<std::string> path;
    for (const std::size_t i : chain) {
        const TraverseEntitySummary& summary = found[i].summary;
        // The row copies the entity's texts as well as the path.
        growth_watch::gather(summary.name.size() + summary.node_label.size() +
                             summary.node_type.size() + summary.metadata_json.size());
        gatherPath(path, summary.name);
        path.push_back(found[i].summary.name);
        rows.push_back(rowOf(found[i].summary, found[i].edge_label, found[i].depth, path));
    }
    return rows;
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
    Statement stmt(db, sql::kEntityIdByNameSql, Statement::Reuse::keep);
    stmt.bindText(1, workspace_id).bindText(2, name);
    if (!stmt.step()) {
        return std::nullopt;
    }
    return columnU32(stmt, 0);
}

// ---------------------------------------------------------------------------------------------
// Neighbour statements

TraverseNeighborStmts::TraverseNeighborStmts(const Database& db, std::string_view workspace_id)
    : outbound_(db, sql::kOutboundNeighboursSql, Statement::Reuse::keep),
      inbound_(db, sql::kInboundNeighboursSql, Statement::Reuse::keep),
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
    Statement entity_stmt(db, sql::kRowEntitySql, Statement::Reuse::keep);
    Statement relation_stmt(db, sql::kRowRelationTypeSql, Statement::Reuse::keep);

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

namespace {

TraverseResult walk(const Database& db, std::string_view workspace_id, std::string_view start_name,
                    std::optional<std::string_view> target_name, TraverseDirection direction,
                    std::size_t depth, const std::optional<std::vector<std::string>>& edge_types) {
    auto start = findTraverseEntityByName(db, workspace_id, start_name);
    if (!start) {
        return {};
    }
    std::optional<std::uint32_t> target_id;
    if (target_name) {
        target_id = loadTraverseEntityIdByName(db, workspace_id, *target_name);
    }

    // A deque: discoveries are never moved as the walk grows.
    std::deque<Discovered> found;
    found.push_back(Discovered{std::move(*start), std::nullopt, 0, 0});
    VisitedIds visited;
    visited.insert(found.front().summary.entity_id);

    TraverseResult result;
    if (target_id && *target_id == found.front().summary.entity_id) {
        result.rows = rowsOfPath(found, 0);
        result.target_found = true;
        return result;
    }

    // The neighbour query of the walk's direction only; its rows are stepped here, so that
    // nothing but new discoveries is copied.
    Statement stmt(db,
                   direction == TraverseDirection::outbound ? sql::kOutboundNeighboursSql
                                                            : sql::kInboundNeighboursSql,
                   Statement::Reuse::keep);
    interfaces::GraphEdgeFilter filter;
    filter.edge_types = edge_types;

    // Positions in `found`, so a discovery records its predecessor without a look-up.
    std::vector<std::size_t> frontier{0};
    std::vector<std::size_t> next_frontier;
    std::optional<std::size_t> target_at;
    for (std::size_t level = 0; level < depth && !frontier.empty(); ++level) {
        next_frontier.clear();
        for (const std::size_t from : frontier) {
            stmt.reset();
            stmt.bindInt64(1, found[from].summary.entity_id).bindText(2, workspace_id);
            // Every row of the entity is stepped and checked even after the target turns up, so a
            // bad row fails the walk wherever it sits among them.
            while (stmt.step()) {
                columnU32(stmt, 0);
                columnU32(stmt, 2);
                columnU32(stmt, 3);
                const std::string_view relation_type = stmt.columnTextView(1);
                if (!graph_store::edgePasses(relation_type, stmt.columnOptionalInt64(4),
                                             stmt.columnOptionalInt64(5),
                                             static_cast<float>(stmt.columnDouble(6)), filter)) {
                    continue;
                }
                const std::uint32_t id = columnU32(stmt, 7);
                // First discovery wins: smallest level, earliest frontier entity, lowest
                // relation id.
                if (target_at || !visited.insert(id)) {
                    continue;
                }
                std::string edge_label(relation_type);
                found.push_back(
                    Discovered{readSummary(stmt, 7), std::move(edge_label), level + 1, from});
                if (target_id && id == *target_id) {
                    target_at = found.size() - 1;
                } else {
                    next_frontier.push_back(found.size() - 1);
                }
            }
            if (target_at) {
                result.rows = rowsOfPath(found, *target_at);
                result.target_found = true;
                return result;
            }
        }
        std::swap(frontier, next_frontier);
    }

    result.rows = rowsOfDiscovery(std::move(found));
    result.target_found = false;
    return result;
}

} // namespace

TraverseResult traverseWorkspace(const Database& db, std::string_view workspace_id,
                                 std::string_view start_name,
                                 std::optional<std::string_view> target_name,
                                 TraverseDirection direction, std::size_t depth,
                                 const std::optional<std::vector<std::string>>& edge_types) {
    // Every query of the walk reads the same state of the file, and the connection takes its
    // shared lock (and looks for a hot journal) once, not once per neighbour query: on small
    // walks that cost as much as the rows themselves.
    const facet_sqlite::ReadSnapshot snapshot(db);
    return walk(db, workspace_id, start_name, target_name, direction, depth, edge_types);
}

TraverseResult traverse(const Database& db, std::string_view start_name,
                        TraverseDirection direction,
                        const std::optional<std::vector<std::string>>& edge_types,
                        std::size_t depth, std::optional<std::string_view> target_name) {
    return traverseWorkspace(db, "default", start_name, target_name, direction, depth, edge_types);
}

} // namespace graph_sqlite
