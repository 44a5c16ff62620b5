// The in-memory graph store: adjacency entries, the edge filter and the k-hop expansion.
#include "graph/graph_sqlite_traverse.hpp"
#include "graph/graph_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace graph_store_test {
using graph_store::RelationRecord;
using graph_store::Store;
using interfaces::GraphEdgeFilter;
using Ids = std::vector<std::uint32_t>;

namespace {

// Adds a relation and both of its adjacency ids, as the reindex pipeline does.
void link(Store& store, std::uint32_t id, std::uint32_t source, std::uint32_t target,
          const std::string& type = "rel", std::optional<std::int64_t> valid_to = std::nullopt) {
    // The record and the adjacency ids are stored separately, so all three calls are needed: the
    // expansion finds relation ids through the adjacency entries and then looks up each record.
    // The valid-from bound stays open and the confidence is 1.0.
    store.addRelation(RelationRecord{id, source, target, type, std::nullopt, valid_to, 1.0F});
    store.appendOutgoing(source, id);
    store.appendIncoming(target, id);
}

Ids hops(const Store& store, const Ids& start, std::size_t max_hops,
         const GraphEdgeFilter& filter = {}) {
    // toArray lists the ids in ascending order, so expected results are written sorted and say
    // nothing about the order of discovery.
    return store.kHopsFast(start, max_hops, filter).toArray();
}

// Even types({}) sets the list, which differs from a default filter: a set but empty list admits
// no relation, while an unset one admits every type.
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
    // Capacity is tracked apart from length: three ids sit in room for four. The repeated 10 below
    // fills the fourth slot, and 13 as fifth entry forces the step to 8.
    EXPECT_EQ(entry->capacity, 4U);
    EXPECT_EQ(entry->relation_ids, (Ids{10, 11, 12}));
    EXPECT_EQ(entry->bitmap.toArray(), (Ids{10, 11, 12}));

    store.appendOutgoing(1, 10); // listed twice, counted once
    store.appendOutgoing(1, 13); // full at 4: doubles
    EXPECT_EQ(store.findOutgoing(1)->capacity, 8U);
    EXPECT_EQ(store.findOutgoing(1)->relation_ids, (Ids{10, 11, 12, 10, 13}));
    // The list keeps its five entries in arrival order, while the bitmap holds the distinct ids
    // 10, 11, 12 and 13.
    EXPECT_EQ(store.findOutgoing(1)->bitmap.cardinality(), 4U);

    const Ids replacement{3, 4};
    store.setOutgoing(1, replacement);
    EXPECT_EQ(store.findOutgoing(1)->relation_ids, replacement);
    // Replacing sizes the entry to the new list, so the capacity falls from 8 to 2 instead of
    // keeping the room grown earlier.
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
    // Each case moves one limit to or just past a value of rel, which is valid from 50 to 100 with
    // confidence 0.5. All the limits are inclusive, and the time limits ask for overlap: valid_to
    // must reach after, and valid_from must not lie beyond before.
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
        // The in-memory store and the SQLite side each have their own passesFilter. Running both
        // over one table keeps their rules the same, so a change to one has to be made in the
        // other.
        EXPECT_EQ(graph_store::passesFilter(rel, c.filter), c.passes) << c.name;
        EXPECT_EQ(graph_sqlite::passesFilter(rel, c.filter), c.passes) << c.name;
    }
    // An open validity bound never rejects.
    const RelationRecord open{2, 1, 2, "t", std::nullopt, std::nullopt, 1.0F};
    // Both limits would reject any dated relation on one side or the other, as after is 1000 and
    // before is -1000. The record passes because a missing bound is not compared at all.
    EXPECT_TRUE(graph_store::passesFilter(open, with([](auto& f) {
                                              f.after_unix_seconds = 1000;
                                              f.before_unix_seconds = -1000;
                                          })));
}

TEST(GraphStore, KHopsFollowsBothDirectionsWithinTheBound) {
    Store store;
    // Without directions the links form the chain 3 - 1 - 2 - 4 - 5. From 1, entities 2 and 3 are
    // one hop away, 4 is two and 5 is three, which gives the growing results below.
    link(store, 1, 1, 2, "works_for");
    link(store, 2, 3, 1, "knows");
    link(store, 3, 2, 4, "works_for");
    link(store, 4, 4, 5, "works_for", 99); // expired for after = 100
    link(store, 5, 2, 2, "works_for");     // self-loop
    store.appendOutgoing(1, 77);           // adjacency id without a relation record

    EXPECT_EQ(hops(store, {1}, 0), (Ids{1}));
    EXPECT_EQ(hops(store, {1, 1}, 2), hops(store, {1}, 2));
    // A start without any adjacency stays in the result, since the starts themselves count as
    // reached at hop 0.
    EXPECT_EQ(hops(store, {99}, 3), (Ids{99}));
    EXPECT_EQ(hops(store, {1}, 1), (Ids{1, 2, 3}));
    EXPECT_EQ(hops(store, {1}, 2), (Ids{1, 2, 3, 4}));
    EXPECT_EQ(hops(store, {1}, 3), (Ids{1, 2, 3, 4, 5}));
    // Relation 2 is of type "knows", so 3 drops out, while 2 and 4 are still reached through
    // relations 1 and 3.
    EXPECT_EQ(hops(store, {1}, 2, types({"works_for"})), (Ids{1, 2, 4}));
    EXPECT_EQ(hops(store, {1}, 5, types({})), (Ids{1}));
    // From 5 only its incoming relation leads anywhere: back to that relation's source.
    EXPECT_EQ(hops(store, {5}, 1), (Ids{4, 5}));

    GraphEdgeFilter window;
    window.after_unix_seconds = 100;
    // Relation 4 ends at 99, before the window opens at 100, so 5 stays out of reach although five
    // hops are allowed.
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
    // With true the ids are read as outgoing and the far end is the target. Relation 1 fails the
    // type filter, the second 2 finds entity 3 already reached, and 9 has no record, so 3 is added
    // once.
    store.appendReachableNeighborsForAdjacency(ids, true, types({"b"}), visited, next, reached);
    EXPECT_EQ(next, (Ids{3}));
    EXPECT_EQ(reached.toArray(), (Ids{3}));
    // A neighbour behind a rejected relation must stay unmarked, or a later passing relation could
    // no longer reach it.
    EXPECT_FALSE(visited.contains(2));
    // Incoming side: the far end is the source.
    next.clear();
    store.appendReachableNeighborsForAdjacency(ids, false, {}, visited, next, reached);
    EXPECT_TRUE(next.empty()); // 1 is already visited
}

namespace {

enum class Numbering { dense, sparse, mixed };

// The k-hop expansion and the store's look-ups against a plain breadth-first search over maps
// the test keeps itself. The numberings cover the loader's (ascending from 1), ids spread over
// the whole 32-bit range (0 and the largest included), and ids of a few thousand arriving in
// random order (some too far ahead for the flat index at first, covered by it later) mixed with
// huge ones.
struct RandomStore {
    Store store;
    std::map<std::uint32_t, RelationRecord> relations; // the latest record of each id
    // These two maps mirror the store's adjacency lists entry by entry, repeats included, so each
    // change to the store below is paired with the same change here.
    std::map<std::uint32_t, Ids> out;
    std::map<std::uint32_t, Ids> in;
    std::vector<std::uint32_t> entities;
};

RandomStore randomStore(Numbering numbering, std::uint32_t seed) {
    RandomStore r;
    std::mt19937 rng(seed);
    for (std::uint32_t i = 0; i < 60; ++i) {
        switch (numbering) {
        case Numbering::dense:
            r.entities.push_back(i + 1);
            break;
        case Numbering::sparse:
            // The first two entities pin both ends of the 32-bit range, so 0 and the largest value
            // are tested as ordinary ids whatever the generator yields.
            r.entities.push_back(i == 0   ? 0
                                 : i == 1 ? 0xFFFFFFFFU
                                          : static_cast<std::uint32_t>(rng()));
            break;
        case Numbering::mixed:
            // Every tenth entity is huge, such as 4000000009 for i = 9. The others are multiples
            // of 75, up to 4350 for i = 58.
            r.entities.push_back(i % 10 == 9 ? 4'000'000'000U + i : i * 75);
            break;
        }
    }
    std::vector<std::uint32_t> relation_ids;
    for (std::uint32_t i = 1; i <= 150; ++i) {
        // For mixed numbering every 25th id lies near the top of the range and the rest are
        // multiples of 31, up to 4619. Neither these nor the dense ids 1 to 150 meet 77777, which
        // stands for a relation that has no record.
        relation_ids.push_back(numbering == Numbering::sparse ? static_cast<std::uint32_t>(rng())
                               : numbering == Numbering::mixed
                                   ? (i % 25 == 0 ? 0xFFFFFFF0U - i : i * 31)
                                   : i);
    }
    if (numbering == Numbering::mixed) {
        std::shuffle(relation_ids.begin(), relation_ids.end(), rng);
    }
    const char* const types[] = {"a", "b", "c"};
    for (std::size_t i = 0; i < relation_ids.size(); ++i) {
        // Braced initialisation evaluates from left to right, so the random draws happen in a
        // fixed order. About one relation in four gets an end between 0 and 99, and confidences
        // run from 0.0 to 0.9, which gives the time and confidence filters something to reject.
        const RelationRecord relation{relation_ids[i],
                                      r.entities[rng() % r.entities.size()],
                                      r.entities[rng() % r.entities.size()],
                                      types[rng() % 3],
                                      std::nullopt,
                                      rng() % 4 == 0 ? std::optional<std::int64_t>(rng() % 100)
                                                     : std::nullopt,
                                      static_cast<float>(rng() % 10) / 10.0F};
        r.store.addRelation(relation);
        r.relations.insert_or_assign(relation.relation_id, relation);
        r.store.appendOutgoing(relation.source_id, relation.relation_id);
        r.out[relation.source_id].push_back(relation.relation_id);
        r.store.appendIncoming(relation.target_id, relation.relation_id);
        r.in[relation.target_id].push_back(relation.relation_id);
        // Now and then a bitmap id whose relation has gone, and a relation given again.
        if (i % 17 == 3) {
            r.store.appendOutgoing(relation.target_id, 77'777);
            r.out[relation.target_id].push_back(77'777);
        }
        if (i % 23 == 5) {
            RelationRecord again = relation;
            // The new record points elsewhere, but no adjacency list is touched. The old target
            // still lists the id as incoming and the new one may not, so a correct walk takes the
            // far end from the latest record and the ids from the lists.
            again.target_id = r.entities[rng() % r.entities.size()];
            r.store.addRelation(again);
            r.relations.insert_or_assign(again.relation_id, again);
        }
    }
    // One side replaced whole, as the loader does.
    const Ids replacement{relation_ids[0], relation_ids[1], 5};
    // The replacement discards whatever was appended for this entity, and its ids need not name
    // relations that end there. The map entry is overwritten too, or the reference would walk the
    // old list.
    r.store.setIncoming(r.entities[3], replacement);
    r.in[r.entities[3]] = replacement;
    return r;
}

Ids referenceHops(const RandomStore& r, const Ids& starts, std::size_t max_hops,
                  const GraphEdgeFilter& filter) {
    // A set drops repeated starts and keeps the ids ascending, which matches the order of toArray
    // when the result is returned.
    std::set<std::uint32_t> visited(starts.begin(), starts.end());
    Ids frontier(visited.begin(), visited.end());
    for (std::size_t hop = 0; hop < max_hops; ++hop) {
        Ids next;
        for (const std::uint32_t node : frontier) {
            for (const bool outgoing : {true, false}) {
                const auto& side = outgoing ? r.out : r.in;
                const auto ids = side.find(node);
                if (ids == side.end()) {
                    continue;
                }
                for (const std::uint32_t id : ids->second) {
                    const auto relation = r.relations.find(id);
                    // The reference shares the store's passesFilter, so the comparison tests the
                    // walk itself. The filter rules are pinned separately by EdgeFilterRules.
                    if (relation == r.relations.end() ||
                        !graph_store::passesFilter(relation->second, filter)) {
                        continue;
                    }
                    const std::uint32_t far =
                        outgoing ? relation->second.target_id : relation->second.source_id;
                    // insert reports whether the entity is new. Just the new ones enter the next
                    // frontier, so cycles and self-loops end by themselves.
                    if (visited.insert(far).second) {
                        next.push_back(far);
                    }
                }
            }
        }
        frontier = std::move(next);
    }
    return Ids(visited.begin(), visited.end());
}

} // namespace

TEST(GraphStore, KHopsMatchesAPlainBreadthFirstSearch) {
    GraphEdgeFilter confident;
    confident.confidence_min = 0.5F;
    GraphEdgeFilter window;
    window.after_unix_seconds = 50;
    const GraphEdgeFilter filters[] = {{},        types({"a"}), types({"b", "c"}),
                                       types({}), confident,    window};
    for (const Numbering numbering : {Numbering::dense, Numbering::sparse, Numbering::mixed}) {
        // The seed is fixed per numbering, so a failure can be repeated, and the number printed as
        // name tells which numbering failed.
        const RandomStore r = randomStore(numbering, 20240608 + static_cast<int>(numbering));
        const auto name = static_cast<int>(numbering);

        // The look-ups the expansion relies on.
        for (const auto& [id, relation] : r.relations) {
            const RelationRecord* found = r.store.findRelationConst(id);
            ASSERT_NE(found, nullptr) << name << " relation " << id;
            EXPECT_EQ(found->target_id, relation.target_id) << name << " relation " << id;
        }
        EXPECT_EQ(r.store.findRelationConst(77'777), nullptr) << name;
        for (const auto& [entity, ids] : r.out) {
            ASSERT_NE(r.store.findOutgoing(entity), nullptr) << name << " entity " << entity;
            EXPECT_EQ(r.store.findOutgoing(entity)->relation_ids, ids) << name << " " << entity;
        }
        for (const auto& [entity, ids] : r.in) {
            ASSERT_NE(r.store.findIncoming(entity), nullptr) << name << " entity " << entity;
            EXPECT_EQ(r.store.findIncoming(entity)->relation_ids, ids) << name << " " << entity;
        }

        std::size_t reached = 0;
        for (std::size_t s = 0; s < r.entities.size(); s += 7) {
            // A single start, a repeated pair, and a start the store does not know.
            const std::vector<Ids> start_sets = {
                {r.entities[s]},
                {r.entities[s], r.entities[(s + 31) % 60], r.entities[s]},
                {r.entities[s], 123'456'789U}};
            for (const Ids& starts : start_sets) {
                for (const GraphEdgeFilter& filter : filters) {
                    for (const std::size_t max_hops : {0U, 1U, 2U, 4U}) {
                        const Ids expected = referenceHops(r, starts, max_hops, filter);
                        ASSERT_EQ(hops(r.store, starts, max_hops, filter), expected)
                            << name << " start " << starts.front() << " hops " << max_hops;
                        reached += expected.size();
                    }
                }
            }
        }
        // Nine starts, six filters and four depths with at most 1 + 2 + 2 distinct starts per
        // round give at most 1080 entities from the starts alone. Passing 3000 therefore shows
        // that relations were followed.
        EXPECT_GT(reached, 3000U) << name; // the walks reach well beyond their starts
        EXPECT_EQ(hops(r.store, {}, 3), Ids{}) << name;
    }
}
} // namespace graph_store_test
