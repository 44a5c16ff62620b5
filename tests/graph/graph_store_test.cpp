// The in-memory graph store: adjacency entries, the edge filter and the k-hop expansion.
#include "graph/graph_sqlite.hpp"
#include "graph/graph_store.hpp"

#include <gtest/gtest.h>

#include <vector>

using graph_store::RelationRecord;
using graph_store::Store;
using interfaces::GraphEdgeFilter;
using Ids = std::vector<std::uint32_t>;

namespace {

// Adds a relation and both of its adjacency ids, as the reindex pipeline does.
void link(Store& store, std::uint32_t id, std::uint32_t source, std::uint32_t target,
          const std::string& type = "rel", std::optional<std::int64_t> valid_to = std::nullopt) {
    store.addRelation(RelationRecord{id, source, target, type, std::nullopt, valid_to, 1.0F});
    store.appendOutgoing(source, id);
    store.appendIncoming(target, id);
}

Ids hops(const Store& store, const Ids& start, std::size_t max_hops,
         const GraphEdgeFilter& filter = {}) {
    return store.kHopsFast(start, max_hops, filter).toArray();
}

GraphEdgeFilter types(std::vector<std::string> edge_types) {
    GraphEdgeFilter filter;
    filter.edge_types = std::move(edge_types);
    return filter;
}

} // namespace

TEST(GraphStore, AdjacencyEntriesGrowAndAreReplacedWhole) {
    Store store;
    for (std::uint32_t id : {10U, 11U, 12U}) {
        store.appendOutgoing(1, id);
    }
    const graph_store::AdjacencyEntry* entry = store.findOutgoing(1);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->capacity, 4U);
    EXPECT_EQ(entry->relation_ids, (Ids{10, 11, 12}));
    EXPECT_EQ(entry->bitmap.toArray(), (Ids{10, 11, 12}));

    store.appendOutgoing(1, 10); // listed twice, counted once
    store.appendOutgoing(1, 13); // full at 4: doubles
    EXPECT_EQ(store.findOutgoing(1)->capacity, 8U);
    EXPECT_EQ(store.findOutgoing(1)->relation_ids, (Ids{10, 11, 12, 10, 13}));
    EXPECT_EQ(store.findOutgoing(1)->bitmap.cardinality(), 4U);

    const Ids replacement{3, 4};
    store.setOutgoing(1, replacement);
    EXPECT_EQ(store.findOutgoing(1)->relation_ids, replacement);
    EXPECT_EQ(store.findOutgoing(1)->capacity, 2U);
    EXPECT_EQ(store.findOutgoing(1)->bitmap.toArray(), replacement);
    EXPECT_EQ(store.outgoing().size(), 1U);
    EXPECT_EQ(store.findIncoming(1), nullptr);

    // A repeated relation id keeps both records; lookups see the later one.
    store.addRelation(RelationRecord{7, 1, 2, "old", std::nullopt, std::nullopt, 1.0F});
    store.addRelation(RelationRecord{7, 1, 3, "new", std::nullopt, std::nullopt, 1.0F});
    EXPECT_EQ(store.relations().size(), 2U);
    EXPECT_EQ(store.findRelationConst(7)->relation_type, "new");
    EXPECT_EQ(store.findRelationConst(8), nullptr);
}

TEST(GraphStore, EdgeFilterRules) {
    const RelationRecord rel{1, 1, 2, "works_for", 50, 100, 0.5F};
    struct Case {
        const char* name;
        GraphEdgeFilter filter;
        bool passes;
    };
    const auto with = [](auto setter) {
        GraphEdgeFilter f;
        setter(f);
        return f;
    };
    const Case cases[] = {
        {"no filter", {}, true},
        {"type listed", types({"x", "works_for"}), true},
        {"type differs in case", types({"Works_For"}), false},
        {"empty type list", types({}), false},
        {"confidence at min", with([](auto& f) { f.confidence_min = 0.5F; }), true},
        {"confidence below min", with([](auto& f) { f.confidence_min = 0.6F; }), false},
        {"confidence at max", with([](auto& f) { f.confidence_max = 0.5F; }), true},
        {"confidence above max", with([](auto& f) { f.confidence_max = 0.4F; }), false},
        {"valid to == after", with([](auto& f) { f.after_unix_seconds = 100; }), true},
        {"valid to < after", with([](auto& f) { f.after_unix_seconds = 101; }), false},
        {"valid from == before", with([](auto& f) { f.before_unix_seconds = 50; }), true},
        {"valid from > before", with([](auto& f) { f.before_unix_seconds = 49; }), false},
        {"unread members", with([](auto& f) { f.doc_types = std::vector<std::string>{}; }), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(graph_store::passesFilter(rel, c.filter), c.passes) << c.name;
        EXPECT_EQ(graph_sqlite::passesFilter(rel, c.filter), c.passes) << c.name;
    }
    // An open validity bound never rejects.
    const RelationRecord open{2, 1, 2, "t", std::nullopt, std::nullopt, 1.0F};
    EXPECT_TRUE(graph_store::passesFilter(open, with([](auto& f) {
                                              f.after_unix_seconds = 1000;
                                              f.before_unix_seconds = -1000;
                                          })));
}

TEST(GraphStore, KHopsFollowsBothDirectionsWithinTheBound) {
    Store store;
    link(store, 1, 1, 2, "works_for");
    link(store, 2, 3, 1, "knows");
    link(store, 3, 2, 4, "works_for");
    link(store, 4, 4, 5, "works_for", 99); // expired for after = 100
    link(store, 5, 2, 2, "works_for");     // self-loop
    store.appendOutgoing(1, 77);           // adjacency id without a relation record

    EXPECT_EQ(hops(store, {1}, 0), (Ids{1}));
    EXPECT_EQ(hops(store, {1, 1}, 2), hops(store, {1}, 2));
    EXPECT_EQ(hops(store, {99}, 3), (Ids{99}));
    EXPECT_EQ(hops(store, {1}, 1), (Ids{1, 2, 3}));
    EXPECT_EQ(hops(store, {1}, 2), (Ids{1, 2, 3, 4}));
    EXPECT_EQ(hops(store, {1}, 3), (Ids{1, 2, 3, 4, 5}));
    EXPECT_EQ(hops(store, {1}, 2, types({"works_for"})), (Ids{1, 2, 4}));
    EXPECT_EQ(hops(store, {1}, 5, types({})), (Ids{1}));
    // From 5 only its incoming relation leads anywhere: back to that relation's source.
    EXPECT_EQ(hops(store, {5}, 1), (Ids{4, 5}));

    GraphEdgeFilter window;
    window.after_unix_seconds = 100;
    EXPECT_EQ(hops(store, {1}, 5, window), (Ids{1, 2, 3, 4}));
}

TEST(GraphStore, ExpansionStepMarksOnlyNeighboursOfPassingRelations) {
    Store store;
    link(store, 1, 1, 2, "a");
    link(store, 2, 1, 3, "b");
    graph_store::EntitySet visited{1};
    Ids next;
    roaring::Bitmap reached;
    const Ids ids{1, 2, 2, 9};
    store.appendReachableNeighborsForAdjacency(ids, true, types({"b"}), visited, next, reached);
    EXPECT_EQ(next, (Ids{3}));
    EXPECT_EQ(reached.toArray(), (Ids{3}));
    EXPECT_FALSE(visited.contains(2));
    // Incoming side: the far end is the source.
    next.clear();
    store.appendReachableNeighborsForAdjacency(ids, false, {}, visited, next, reached);
    EXPECT_TRUE(next.empty()); // 1 is already visited
}
