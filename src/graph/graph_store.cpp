#include "graph/graph_store.hpp"

#include <algorithm>
#include <utility>

namespace graph_store {

bool edgePasses(std::string_view relation_type, std::optional<std::int64_t> valid_from_unix,
                std::optional<std::int64_t> valid_to_unix, float confidence,
                const interfaces::GraphEdgeFilter& filter) {
    if (filter.edge_types) {
        const auto& types = *filter.edge_types;
        if (std::find(types.begin(), types.end(), relation_type) == types.end()) {
            return false;
        }
    }
    if (filter.confidence_min && *filter.confidence_min > confidence) {
        return false;
    }
    if (filter.confidence_max && *filter.confidence_max < confidence) {
        return false;
    }
    if (filter.after_unix_seconds && valid_to_unix && *valid_to_unix < *filter.after_unix_seconds) {
        return false;
    }
    if (filter.before_unix_seconds && valid_from_unix &&
        *valid_from_unix > *filter.before_unix_seconds) {
        return false;
    }
    return true;
}

bool passesFilter(const RelationRecord& relation, const interfaces::GraphEdgeFilter& filter) {
    return edgePasses(relation.relation_type, relation.valid_from_unix, relation.valid_to_unix,
                      relation.confidence, filter);
}

void appendAdjacencyRelation(std::vector<AdjacencyEntry>& entries, AdjacencyIndex& index,
                             std::uint32_t entity_id, std::uint32_t relation_id) {
    const auto found = index.find(entity_id);
    if (found == index.end()) {
        AdjacencyEntry entry;
        entry.entity_id = entity_id;
        entry.relation_ids.reserve(1);
        entry.relation_ids.push_back(relation_id);
        entry.capacity = 1;
        entry.bitmap.add(relation_id);
        entries.push_back(std::move(entry));
        index.emplace(entity_id, entries.size() - 1);
        return;
    }
    AdjacencyEntry& entry = entries[found->second];
    if (entry.relation_ids.size() == entry.capacity) {
        const std::size_t doubled = entry.relation_ids.size() * 2;
        entry.capacity = doubled < 5 ? 4 : doubled;
        entry.relation_ids.reserve(entry.capacity);
    }
    entry.relation_ids.push_back(relation_id);
    entry.bitmap.add(relation_id);
}

void upsertAdjacency(std::vector<AdjacencyEntry>& entries, AdjacencyIndex& index,
                     std::uint32_t entity_id, std::span<const std::uint32_t> relation_ids) {
    std::vector<std::uint32_t> ids(relation_ids.begin(), relation_ids.end());
    roaring::Bitmap bitmap = roaring::Bitmap::fromSlice(relation_ids);
    const auto found = index.find(entity_id);
    if (found != index.end()) {
        AdjacencyEntry& entry = entries[found->second];
        entry.relation_ids = std::move(ids);
        entry.capacity = relation_ids.size();
        entry.bitmap = std::move(bitmap);
        return;
    }
    AdjacencyEntry entry;
    entry.entity_id = entity_id;
    entry.relation_ids = std::move(ids);
    entry.capacity = relation_ids.size();
    entry.bitmap = std::move(bitmap);
    entries.push_back(std::move(entry));
    index.emplace(entity_id, entries.size() - 1);
}

void Store::addRelation(RelationRecord relation) {
    const std::uint32_t id = relation.relation_id;
    relations_.push_back(std::move(relation));
    relation_index_[id] = relations_.size() - 1;
}

void Store::appendOutgoing(std::uint32_t entity_id, std::uint32_t relation_id) {
    appendAdjacencyRelation(outgoing_, outgoing_index_, entity_id, relation_id);
}

void Store::appendIncoming(std::uint32_t entity_id, std::uint32_t relation_id) {
    appendAdjacencyRelation(incoming_, incoming_index_, entity_id, relation_id);
}

void Store::setOutgoing(std::uint32_t entity_id, std::span<const std::uint32_t> relation_ids) {
    upsertAdjacency(outgoing_, outgoing_index_, entity_id, relation_ids);
}

void Store::setIncoming(std::uint32_t entity_id, std::span<const std::uint32_t> relation_ids) {
    upsertAdjacency(incoming_, incoming_index_, entity_id, relation_ids);
}

const RelationRecord* Store::findRelationConst(std::uint32_t relation_id) const {
    const auto found = relation_index_.find(relation_id);
    return found == relation_index_.end() ? nullptr : &relations_[found->second];
}

const AdjacencyEntry* Store::findOutgoing(std::uint32_t entity_id) const {
    const auto found = outgoing_index_.find(entity_id);
    return found == outgoing_index_.end() ? nullptr : &outgoing_[found->second];
}

const AdjacencyEntry* Store::findIncoming(std::uint32_t entity_id) const {
    const auto found = incoming_index_.find(entity_id);
    return found == incoming_index_.end() ? nullptr : &incoming_[found->second];
}

void Store::appendReachableNeighborsForAdjacency(std::span<const std::uint32_t> relation_ids,
                                                 bool outgoing,
                                                 const interfaces::GraphEdgeFilter& filter,
                                                 EntitySet& visited,
                                                 std::vector<std::uint32_t>& next_frontier,
                                                 roaring::Bitmap& reached) const {
    if (relation_ids.empty() || relation_index_.empty()) {
        return;
    }
    for (const std::uint32_t relation_id : relation_ids) {
        const RelationRecord* relation = findRelationConst(relation_id);
        // Bitmaps date from the last rebuild and may name relations deleted since.
        if (relation == nullptr || !passesFilter(*relation, filter)) {
            continue;
        }
        const std::uint32_t neighbour = outgoing ? relation->target_id : relation->source_id;
        if (visited.insert(neighbour).second) {
            reached.add(neighbour);
            next_frontier.push_back(neighbour);
        }
    }
}

roaring::Bitmap Store::kHopsFast(std::span<const std::uint32_t> start_nodes, std::size_t max_hops,
                                 const interfaces::GraphEdgeFilter& filter) const {
    roaring::Bitmap reached;
    EntitySet visited;
    std::vector<std::uint32_t> frontier;
    std::vector<std::uint32_t> next_frontier;
    for (const std::uint32_t start : start_nodes) {
        if (visited.insert(start).second) {
            reached.add(start);
            frontier.push_back(start);
        }
    }
    for (std::size_t depth = 0; depth < max_hops && !frontier.empty(); ++depth) {
        next_frontier.clear();
        for (const std::uint32_t node : frontier) {
            if (const AdjacencyEntry* out = findOutgoing(node)) {
                appendReachableNeighborsForAdjacency(out->relation_ids, true, filter, visited,
                                                     next_frontier, reached);
            }
            if (const AdjacencyEntry* in = findIncoming(node)) {
                appendReachableNeighborsForAdjacency(in->relation_ids, false, filter, visited,
                                                     next_frontier, reached);
            }
        }
        std::swap(frontier, next_frontier);
    }
    return reached;
}

} // namespace graph_store
