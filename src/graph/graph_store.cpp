#include "graph/graph_store.hpp"

#include <algorithm>
#include <bit>
#include <limits>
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
    const std::size_t found = index.find(entity_id);
    if (found == IdIndex::npos) {
        AdjacencyEntry entry;
        entry.entity_id = entity_id;
        entry.relation_ids.reserve(1);
        entry.relation_ids.push_back(relation_id);
        entry.capacity = 1;
        entry.bitmap.add(relation_id);
        entries.push_back(std::move(entry));
        index.set(entity_id, entries.size() - 1);
        return;
    }
    AdjacencyEntry& entry = entries[found];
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
    const std::size_t found = index.find(entity_id);
    if (found != IdIndex::npos) {
        AdjacencyEntry& entry = entries[found];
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
    index.set(entity_id, entries.size() - 1);
}

void IdIndex::set(std::uint32_t id, std::size_t position) {
    constexpr std::size_t kSlotLimit = std::numeric_limits<std::uint32_t>::max();
    // A position the table's 32-bit slots cannot hold (never in practice) stays in the map.
    const bool fits = position < kSlotLimit;
    if (fits && id >= dense_.size()) {
        // The table covers at most four ids per entry beyond a first stretch of 4096, so sparse
        // numbering costs no more memory than the map would.
        const std::size_t bound = 4 * (size_ + 1) + 4096;
        if (id < bound) {
            dense_.resize(
                std::min(bound, std::max<std::size_t>(std::size_t{id} + 1, dense_.size() * 2)), 0);
            for (auto it = sparse_.begin(); it != sparse_.end();) {
                if (it->first < dense_.size() && it->second < kSlotLimit) {
                    dense_[it->first] = static_cast<std::uint32_t>(it->second + 1);
                    it = sparse_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    if (fits && id < dense_.size()) {
        if (dense_[id] == 0 && sparse_.erase(id) == 0) {
            ++size_;
        }
        dense_[id] = static_cast<std::uint32_t>(position + 1);
        return;
    }
    if (id < dense_.size() && dense_[id] != 0) {
        dense_[id] = 0;
        --size_;
    }
    if (sparse_.insert_or_assign(id, position).second) {
        ++size_;
    }
}

void Store::noteEntity(std::uint32_t entity_id) noexcept {
    entity_id_end_ = std::max<std::uint64_t>(entity_id_end_, std::uint64_t{entity_id} + 1);
}

void Store::addRelation(RelationRecord relation) {
    const std::uint32_t id = relation.relation_id;
    noteEntity(relation.source_id);
    noteEntity(relation.target_id);
    relations_.push_back(std::move(relation));
    relation_index_.set(id, relations_.size() - 1);
}

void Store::appendOutgoing(std::uint32_t entity_id, std::uint32_t relation_id) {
    noteEntity(entity_id);
    appendAdjacencyRelation(outgoing_, outgoing_index_, entity_id, relation_id);
}

void Store::appendIncoming(std::uint32_t entity_id, std::uint32_t relation_id) {
    noteEntity(entity_id);
    appendAdjacencyRelation(incoming_, incoming_index_, entity_id, relation_id);
}

void Store::setOutgoing(std::uint32_t entity_id, std::span<const std::uint32_t> relation_ids) {
    noteEntity(entity_id);
    upsertAdjacency(outgoing_, outgoing_index_, entity_id, relation_ids);
}

void Store::setIncoming(std::uint32_t entity_id, std::span<const std::uint32_t> relation_ids) {
    noteEntity(entity_id);
    upsertAdjacency(incoming_, incoming_index_, entity_id, relation_ids);
}

const RelationRecord* Store::findRelationConst(std::uint32_t relation_id) const {
    const std::size_t found = relation_index_.find(relation_id);
    return found == IdIndex::npos ? nullptr : &relations_[found];
}

const AdjacencyEntry* Store::findOutgoing(std::uint32_t entity_id) const {
    const std::size_t found = outgoing_index_.find(entity_id);
    return found == IdIndex::npos ? nullptr : &outgoing_[found];
}

const AdjacencyEntry* Store::findIncoming(std::uint32_t entity_id) const {
    const std::size_t found = incoming_index_.find(entity_id);
    return found == IdIndex::npos ? nullptr : &incoming_[found];
}

namespace {

// The visited set of one k-hop expansion: a flat bitset over the entity ids the store names,
// and a hash set for the rest (start nodes the store does not know, ids beyond the bitset's
// bound). The bitset is sized once per expansion, so marking an entity allocates nothing.
class VisitedSet {
  public:
    explicit VisitedSet(std::size_t bits) : bits_(bits), words_((bits + 63) / 64, 0) {}

    // True when `id` was not yet visited; it is visited afterwards.
    bool insert(std::uint32_t id) {
        if (id < bits_) {
            std::uint64_t& word = words_[id >> 6];
            const std::uint64_t bit = std::uint64_t{1} << (id & 63);
            if ((word & bit) != 0) {
                return false;
            }
            word |= bit;
            return true;
        }
        return beyond_.insert(id).second;
    }

    // Every visited id in ascending order, for a cheap sorted bulk load of the result bitmap.
    // `visited` lists the same ids in any order; only the cheaper of sorting it and scanning the
    // bitset is done.
    std::vector<std::uint32_t> ascending(std::vector<std::uint32_t> visited) const {
        if (visited.size() * 8 < words_.size()) {
            std::sort(visited.begin(), visited.end());
            return visited;
        }
        std::vector<std::uint32_t> ids;
        ids.reserve(visited.size());
        for (std::size_t w = 0; w < words_.size(); ++w) {
            for (std::uint64_t word = words_[w]; word != 0; word &= word - 1) {
                ids.push_back(static_cast<std::uint32_t>(w * 64 + std::countr_zero(word)));
            }
        }
        // Every id of the hash set lies beyond the bitset's ids.
        const std::size_t in_bitset = ids.size();
        ids.insert(ids.end(), beyond_.begin(), beyond_.end());
        std::sort(ids.begin() + static_cast<std::ptrdiff_t>(in_bitset), ids.end());
        return ids;
    }

  private:
    std::size_t bits_;
    std::vector<std::uint64_t> words_;
    std::unordered_set<std::uint32_t> beyond_;
};

bool filterIsOpen(const interfaces::GraphEdgeFilter& filter) noexcept {
    return !filter.edge_types && !filter.confidence_min && !filter.confidence_max &&
           !filter.after_unix_seconds && !filter.before_unix_seconds;
}

} // namespace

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
    // The bitset covers every id the store names unless the numbering is very sparse; its size
    // is then bounded by the store's size and the rest falls to the hash set.
    const std::uint64_t bound =
        32 * (std::uint64_t{relations_.size()} + outgoing_.size() + incoming_.size()) + 65536;
    VisitedSet visited(static_cast<std::size_t>(std::min(entity_id_end_, bound)));
    // Every reached entity, level after level: the slice of one level is the frontier of the
    // next, so no separate frontier lists are needed.
    std::vector<std::uint32_t> order;
    for (const std::uint32_t start : start_nodes) {
        if (visited.insert(start)) {
            order.push_back(start);
        }
    }
    const bool open = filterIsOpen(filter);
    const auto expand = [&](const AdjacencyEntry* entry, bool outgoing) {
        if (entry == nullptr) {
            return;
        }
        for (const std::uint32_t relation_id : entry->relation_ids) {
            const std::size_t position = relation_index_.find(relation_id);
            // Bitmaps date from the last rebuild and may name relations deleted since.
            if (position == IdIndex::npos) {
                continue;
            }
            const RelationRecord& relation = relations_[position];
            if (!open && !passesFilter(relation, filter)) {
                continue;
            }
            const std::uint32_t neighbour = outgoing ? relation.target_id : relation.source_id;
            if (visited.insert(neighbour)) {
                order.push_back(neighbour);
            }
        }
    };
    std::size_t level_begin = 0;
    for (std::size_t depth = 0; depth < max_hops && level_begin < order.size(); ++depth) {
        const std::size_t level_end = order.size();
        for (std::size_t i = level_begin; i < level_end; ++i) {
            expand(findOutgoing(order[i]), true);
            expand(findIncoming(order[i]), false);
        }
        level_begin = level_end;
    }
    return roaring::Bitmap::fromSlice(visited.ascending(std::move(order)));
}

} // namespace graph_store
