// In-memory copy of the knowledge graph's relations and adjacency lists, and the k-hop expansion
// that runs over it.
//
// A Store is built per call (filled by the reindex pipeline, or loaded from the adjacency bitmap
// tables by graph_sqlite::loadStore) and dropped by its builder; it is never written back. It is
// plain memory: no database handle is kept. One thread at a time; the store is move-only because
// its entries own roaring bitmaps.
#pragma once

#include "store/interfaces.hpp"
#include "store/roaring.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace graph_store {

// One directed edge as the in-memory graph and the edge filters see it.
struct RelationRecord {
    std::uint32_t relation_id = 0;
    std::uint32_t source_id = 0;
    std::uint32_t target_id = 0;
    std::string relation_type;
    std::optional<std::int64_t> valid_from_unix;
    std::optional<std::int64_t> valid_to_unix;
    float confidence = 1.0F;
};

// One hop of a found path.
struct PathEdge {
    std::uint32_t from_node = 0;
    std::uint32_t to_node = 0;
    std::uint32_t relation_id = 0;
    bool operator==(const PathEdge&) const = default;
};

// The relation ids of one side (outgoing or incoming) of one entity. `relation_ids` keeps the
// order of addition (duplicates included); `bitmap` holds the same ids as a set. `capacity` is
// the number of ids the list was sized for, grown 1, 4, 8, 16 ... on appends and set to the exact
// count on a whole replacement.
struct AdjacencyEntry {
    std::uint32_t entity_id = 0;
    std::vector<std::uint32_t> relation_ids;
    std::size_t capacity = 0;
    roaring::Bitmap bitmap;
};

// Id -> position in a list whose entries are only appended, so positions never move. SQLite
// hands out entity and relation ids densely from 1, so ids below a bound that grows with the
// number of entries are kept in a flat table (a look-up per relation of a k-hop is then one
// array read, not a hash probe); ids beyond it, which only sparse numbering produces, go to a
// hash map.
class IdIndex {
  public:
    // The position of `id`, or npos when it is absent.
    std::size_t find(std::uint32_t id) const noexcept {
        if (id < dense_.size() && dense_[id] != 0) {
            return dense_[id] - 1;
        }
        if (sparse_.empty()) {
            return npos;
        }
        const auto found = sparse_.find(id);
        return found == sparse_.end() ? npos : found->second;
    }
    // Sets or replaces the position of `id`.
    void set(std::uint32_t id, std::size_t position);
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  private:
    // position + 1; 0 marks an absent id.
    std::vector<std::uint32_t> dense_;
    std::unordered_map<std::uint32_t, std::size_t> sparse_;
    std::size_t size_ = 0;
};

// Entity id -> position in the entry list.
using AdjacencyIndex = IdIndex;

// The edge filter on the values it reads. A present `edge_types` must hold the type byte for byte
// (a present empty list rejects everything); the confidence range and the validity window are
// inclusive, and an absent validity bound is open. Members the graph layer does not honour
// (doc_types, jurisdictions, property_predicates, sort_by_property) are ignored.
bool edgePasses(std::string_view relation_type, std::optional<std::int64_t> valid_from_unix,
                std::optional<std::int64_t> valid_to_unix, float confidence,
                const interfaces::GraphEdgeFilter& filter);
bool passesFilter(const RelationRecord& relation, const interfaces::GraphEdgeFilter& filter);

// Adds one relation id to an entity's entry, creating the entry (capacity 1) when missing.
void appendAdjacencyRelation(std::vector<AdjacencyEntry>& entries, AdjacencyIndex& index,
                             std::uint32_t entity_id, std::uint32_t relation_id);
// Replaces an entity's whole id list and bitmap (capacity = count), creating the entry if needed.
void upsertAdjacency(std::vector<AdjacencyEntry>& entries, AdjacencyIndex& index,
                     std::uint32_t entity_id, std::span<const std::uint32_t> relation_ids);

using EntitySet = std::unordered_set<std::uint32_t>;

class Store {
  public:
    Store() = default;
    Store(Store&&) noexcept = default;
    Store& operator=(Store&&) noexcept = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Appends the record; a repeated relation id keeps both records and indexes the later one.
    void addRelation(RelationRecord relation);
    void appendOutgoing(std::uint32_t entity_id, std::uint32_t relation_id);
    void appendIncoming(std::uint32_t entity_id, std::uint32_t relation_id);
    void setOutgoing(std::uint32_t entity_id, std::span<const std::uint32_t> relation_ids);
    void setIncoming(std::uint32_t entity_id, std::span<const std::uint32_t> relation_ids);

    // Null when the id is unknown. Valid until the next addRelation.
    const RelationRecord* findRelationConst(std::uint32_t relation_id) const;
    // Null when the entity has no entry on that side. Valid until the next change of that side.
    const AdjacencyEntry* findOutgoing(std::uint32_t entity_id) const;
    const AdjacencyEntry* findIncoming(std::uint32_t entity_id) const;

    const std::vector<AdjacencyEntry>& outgoing() const { return outgoing_; }
    const std::vector<AdjacencyEntry>& incoming() const { return incoming_; }
    const std::vector<RelationRecord>& relations() const { return relations_; }

    // One expansion step over one entry's relation ids: every filter-passing relation whose far
    // end (target when `outgoing`, else source) is not yet visited marks that end visited, adds it
    // to `reached` and appends it to `next_frontier`. Ids without a record are skipped.
    void appendReachableNeighborsForAdjacency(std::span<const std::uint32_t> relation_ids,
                                              bool outgoing,
                                              const interfaces::GraphEdgeFilter& filter,
                                              EntitySet& visited,
                                              std::vector<std::uint32_t>& next_frontier,
                                              roaring::Bitmap& reached) const;

    // Every entity joined to one of `start_nodes` by a chain of at most `max_hops` filter-passing
    // relations, in either direction; the start nodes are always included.
    roaring::Bitmap kHopsFast(std::span<const std::uint32_t> start_nodes, std::size_t max_hops,
                              const interfaces::GraphEdgeFilter& filter) const;

  private:
    std::vector<AdjacencyEntry> outgoing_;
    AdjacencyIndex outgoing_index_;
    std::vector<AdjacencyEntry> incoming_;
    AdjacencyIndex incoming_index_;
    std::vector<RelationRecord> relations_;
    IdIndex relation_index_;
    // One past the largest entity id named by a relation or an adjacency entry: the size of the
    // flat visited set of a k-hop expansion.
    std::uint64_t entity_id_end_ = 0;
    void noteEntity(std::uint32_t entity_id) noexcept;
};

} // namespace graph_store
