// The subgraph stream: the full-row lookup maps, the breadth-first event list with its payloads,
// and the failures a stream reports instead of a shorter list.
#include "base/errors.hpp"
#include "graph/graph_sqlite_stream.hpp"
#include "graph/graph_sqlite_traverse.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace graph_sqlite_stream_test {
namespace {

using facet_sqlite::Database;
using graph_sqlite::GraphStreamEvent;
using graph_sqlite::TraverseNeighbor;
using test_support::errorOf;
using json = nlohmann::json;
using Ids = std::vector<std::uint32_t>;

// Sets only relation_id and leaves the other fields as TraverseNeighbor initialises them. The
// entity ids expected from loadStreamLookupMaps must therefore come from the relation rows it
// reads: a neighbour naming only relation 100 has to yield entities 1 and 2.
std::vector<TraverseNeighbor> neighboursOver(const Ids& relation_ids) {
    std::vector<TraverseNeighbor> neighbours;
    for (const std::uint32_t id : relation_ids) {
        TraverseNeighbor neighbour;
        neighbour.relation_id = id;
        neighbours.push_back(neighbour);
    }
    return neighbours;
}

// Copies the keys into an ordered set, so a comparison with the expected ids doesn't depend on the
// order in which the map yields its records.
template <typename Map> std::set<std::uint32_t> keysOf(const Map& map) {
    std::set<std::uint32_t> keys;
    for (const auto& [id, record] : map) {
        keys.insert(id);
    }
    return keys;
}

// ---------------------------------------------------------------------------------------------
// Lookup maps

// Workspace "w" unless said otherwise. Foreign keys are off so that an endpoint can be missing.
constexpr const char* kMapRows = R"SQL(
INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, confidence, metadata_json,
                         deprecated_at, created_at_unix) VALUES
  (1, 'w', 't', 'hub', 0.9, '{"a":1}', NULL, 7),
  (2, 'w', 't', 'e2', 1.0, '{}', NULL, 7), (3, 'w', 't', 'e3', 1.0, '{}', NULL, 7),
  (4, 'w', 't', 'e4', 1.0, '{}', NULL, 7), (5, 'w', 't', 'e5', 1.0, '{}', NULL, 7),
  (6, 'w', 't', 'e6', 1.0, '{}', NULL, 7), (7, 'w', 't', 'e7', 1.0, '{}', NULL, 7),
  (8, 'w', 't', 'e8', 1.0, '{}', NULL, 7), (9, 'w', 't', 'e9', 1.0, '{}', NULL, 7),
  (10, 'w', 't', 'e10', 1.0, '{}', NULL, 7), (11, 'w', 't', 'e11', 1.0, '{}', NULL, 7),
  (12, 'w', 't', 'old', 1.0, '{}', 99, 7), (13, 'other', 't', 'far', 1.0, '{}', NULL, 7);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9)
INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, target_id,
                           confidence, created_at_unix)
  SELECT 100 + i, 'w', 'R', 1, 2 + i, 1.0, 7 FROM n;
INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, target_id,
                           confidence, deprecated_at, run_id, patch_id, metadata_json,
                           created_at_unix) VALUES
  (200, 'w', 'GONE', 1, 999, 1.0, NULL, NULL, NULL, '{}', 7),
  (201, 'w', 'OLD', 12, 2, 0.9, 55, 4294967301, NULL, '{"m":"x"}', 8),
  (202, 'other', 'FAR', 13, 1, 1.0, NULL, NULL, 3, '{}', 7),
  (203, 'w', 'WIDE', 1, 4294967296, 1.0, NULL, NULL, NULL, '{}', 7);
)SQL";

// Foreign keys go off before the rows go in, because relation 200 points at entity 999 and
// relation 203 at 4294967296, and neither entity exists. With enforcement on, those rows would be
// refused and the cases built on them could not be set up.
Database mapDb() {
    Database db = test_support::schemaDb();
    db.exec("PRAGMA foreign_keys = OFF");
    db.exec(kMapRows);
    return db;
}

// Runs a table of relation id lists through loadStreamLookupMaps and checks three things for each:
// the error, the ids of the loaded rows and the number of distinct statements. A last check looks
// at the text of a single batched read.
TEST(StreamLookupMaps, LoadsEveryNamedRowOnce) {
    const Database db = mapDb();
    struct Case {
        const char* name;
        Ids relation_ids;
        std::set<std::uint32_t> relations;
        std::set<std::uint32_t> entities;
        // nullopt means that the load must succeed. When an error is expected, the two sets above
        // are not compared and stay empty in the table.
        std::optional<Error> error;
    };
    // In the ten-relation case, relations 100 to 109 all start at entity 1 and end at 2 to 11, so
    // 20 ends reduce to 11 entities. In the last case relation 100 is sound, but 203 ends at
    // 4294967296, one more than a 32-bit id can hold, and the load as a whole must fail rather
    // than return the good row alone.
    const Case cases[] = {
        {"empty list", {}, {}, {}, std::nullopt},
        {"repeated relation", {100, 100, 100}, {100}, {1, 2}, std::nullopt},
        {"ten relations from one entity",
         {100, 101, 102, 103, 104, 105, 106, 107, 108, 109},
         {100, 101, 102, 103, 104, 105, 106, 107, 108, 109},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
         std::nullopt},
        {"vanished endpoint", {200}, {200}, {1}, std::nullopt},
        {"deprecated rows", {201}, {201}, {2, 12}, std::nullopt},
        {"another workspace", {202}, {202}, {1, 13}, std::nullopt},
        {"unknown relation", {777}, {}, {}, std::nullopt},
        {"endpoint beyond 32 bits", {100, 203}, {}, {}, Error::ValueOutOfRange},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto neighbours = neighboursOver(c.relation_ids);
        graph_sqlite::StreamLookupMaps maps;
        // A set of texts, so its size counts distinct statements. One that ran twice with the same
        // text would count once.
        std::set<std::string> statements;
        const auto error = errorOf([&] {
            statements = test_support::statementsRunBy(
                db, [&] { maps = graph_sqlite::loadStreamLookupMaps(db, neighbours); });
        });
        EXPECT_EQ(error, c.error);
        // A failed load leaves no result in maps or statements, so the checks below apply to
        // successful cases only.
        if (c.error) {
            continue;
        }
        EXPECT_EQ(keysOf(maps.relations), c.relations);
        EXPECT_EQ(keysOf(maps.entities), c.entities);
        // No statement for an empty list; one per table otherwise (none for the entities when no
        // relation came back).
        const std::size_t want_statements = c.relation_ids.empty() ? 0
                                            : c.relations.empty()  ? 1
                                                                   : 2;
        // For example, the list 100, 100, 100 needs two statements, one for the relation and one
        // for entities 1 and 2, while the unknown id 777 needs only the relation read because it
        // leaves no ends to look up.
        EXPECT_EQ(statements.size(), want_statements);
    }

    // The ids go into the text as listed, repetitions included.
    const auto statements = test_support::statementsRunBy(db, [&] {
        graph_sqlite::loadRelationFullMap(db, Ids{7, 3, 7});
    });
    ASSERT_EQ(statements.size(), 1U);
    // Comparing the end of the text shows that the ids are neither sorted nor made unique, and
    // also that no further clause follows the list.
    EXPECT_TRUE(statements.begin()->ends_with("IN (7,3,7)")) << *statements.begin();
}

// Checks single columns of the loaded records, then the release of the maps. The 64-bit values are
// treated differently by column: run_id 4294967301 is cut to 5 here, whereas an endpoint id beyond
// 32 bits fails the load in the test above.
TEST(StreamLookupMaps, RecordsKeepTheStoredValues) {
    const Database db = mapDb();
    graph_sqlite::StreamLookupMaps maps =
        graph_sqlite::loadStreamLookupMaps(db, neighboursOver({201, 202}));

    // This reference, like hub further down, points into maps. Neither may be used after
    // maps.deinit(), which empties both containers, so all checks on the records have to come
    // first.
    const graph_sqlite::RelationRecordFull& old = maps.relations.at(201);
    EXPECT_EQ(old.workspace_id, "w");
    EXPECT_EQ(old.relation_type, "OLD");
    EXPECT_EQ(old.source_id, 12U);
    EXPECT_EQ(old.target_id, 2U);
    EXPECT_EQ(old.valid_from_unix, std::nullopt);
    // The stored 0.9 is a double, and the record holds it as a float, hence the F suffix. Compared
    // with the double 0.9, the value would differ.
    EXPECT_EQ(old.confidence, 0.9F);
    EXPECT_EQ(old.deprecated_at_unix, 55);
    // Only the low 32 bits of a stored 2^32 + 5.
    EXPECT_EQ(old.run_id, 5U);
    EXPECT_EQ(old.patch_id, std::nullopt);
    EXPECT_EQ(old.metadata_json, R"({"m":"x"})");
    EXPECT_EQ(old.created_at_unix, 8);
    // Relation 202 supplies the case of a patch_id that is present, since relation 201 stores NULL
    // there.
    EXPECT_EQ(maps.relations.at(202).patch_id, 3U);

    const graph_sqlite::EntityRecordFull& hub = maps.entities.at(1);
    EXPECT_EQ(hub.entity_type, "t");
    EXPECT_EQ(hub.name, "hub");
    // Widening the float back to double makes the rounding visible: 0.9 became 0.8999999761581421.
    // The stream's payloads print the same digits.
    EXPECT_EQ(static_cast<double>(hub.confidence), 0.8999999761581421);
    EXPECT_EQ(hub.metadata_json, R"({"a":1})");
    EXPECT_EQ(hub.deprecated_at_unix, std::nullopt);
    EXPECT_EQ(maps.entities.at(12).deprecated_at_unix, 99);

    // Releasing leaves nothing behind, and releasing again is harmless.
    maps.deinit();
    EXPECT_TRUE(maps.relations.empty());
    EXPECT_TRUE(maps.entities.empty());
    maps.deinit();
    // The entity map can also be loaded and released on its own, through free functions. Releasing
    // it twice must work just as it does for the pair of maps.
    graph_sqlite::EntityFullMap entities = graph_sqlite::loadEntityFullMap(db, Ids{1, 2});
    graph_sqlite::deinitEntityFullMap(entities);
    graph_sqlite::deinitEntityFullMap(entities);
    EXPECT_TRUE(entities.empty());
}

// Checks that a NULL in a required column, or an id too large for 32 bits, surfaces as an error
// and never as a record with a made-up value.
TEST(StreamLookupMaps, DamagedRowsFailTheLoad) {
    // Tables as a damaged file may hold them: no NOT NULL, no integer key.
    Database db = Database::openInMemory();
    // The inserts name no columns, so their values follow the column order declared here. Each
    // damaged row has one fault: entity 2 has no metadata_json, relation 11 has no workspace_id,
    // and the entity named big has the id 2^32.
    db.exec("CREATE TABLE graph_entity(entity_id, entity_type, name, confidence, metadata_json, "
            "deprecated_at, created_at_unix);"
            "CREATE TABLE graph_relation(relation_id, workspace_id, relation_type, source_id, "
            "target_id, valid_from_unix, valid_to_unix, confidence, deprecated_at, run_id, "
            "patch_id, metadata_json, created_at_unix);"
            "INSERT INTO graph_entity VALUES (1, 't', 'a', 1.0, '{}', NULL, 1),"
            "  (2, 't', 'b', 1.0, NULL, NULL, 1), (4294967296, 't', 'big', 1.0, '{}', NULL, 1);"
            "INSERT INTO graph_relation VALUES (10, 'w', 'R', 1, 2, NULL, NULL, 1.0, NULL, NULL,"
            "  NULL, '{}', 1), (11, NULL, 'R', 1, 1, NULL, NULL, 1.0, NULL, NULL, NULL, '{}', 1);");
    // Relation 10 itself is sound. The failure comes from the second read, where its target,
    // entity 2, has NULL metadata.
    EXPECT_EQ(errorOf([&] { graph_sqlite::loadStreamLookupMaps(db, neighboursOver({10})); }),
              Error::MissingRow);
    // Both ends of relation 11 are the intact entity 1, so only the relation's own NULL
    // workspace_id can cause this error.
    EXPECT_EQ(errorOf([&] { graph_sqlite::loadStreamLookupMaps(db, neighboursOver({11})); }),
              Error::MissingRow);
    EXPECT_EQ(errorOf([&] { graph_sqlite::loadEntityFull(db, 2); }), Error::MissingRow);
    // The row is picked by name because its id doesn't fit the 32-bit ids that the loaders take.
    // The statement is prepared by hand so that the row reader can be tested directly.
    facet_sqlite::Statement big(db, "SELECT entity_id, entity_type, name, confidence, "
                                    "metadata_json, deprecated_at, created_at_unix FROM "
                                    "graph_entity WHERE name = 'big'");
    // The statement must stand on a row before loadEntityFullFromStmt reads from it. The assertion
    // ends the test here if the row isn't found.
    ASSERT_TRUE(big.step());
    EXPECT_EQ(errorOf([&] { graph_sqlite::loadEntityFullFromStmt(big); }), Error::ValueOutOfRange);
}

TEST(StreamLookupMaps, EveryStatementReadsThroughAnIndex) {
    const Database db = test_support::schemaDb();
    namespace sql = graph_sqlite::sql;
    // Each entry gives a query, a table name or alias in it, and a fragment in the wording of
    // SQLite's query plan. The neighbour queries appear twice because they read both r and n. In
    // "(source_id=?" the opening bracket matters: it makes source_id the first column that the
    // index search uses.
    const test_support::IndexedPlan plans[] = {
        {sql::relationFullByIdsSql(Ids{1, 2, 3}), "graph_relation", "INTEGER PRIMARY KEY"},
        {sql::entityFullByIdsSql(Ids{1, 2, 3}), "graph_entity", "INTEGER PRIMARY KEY"},
        {std::string(sql::kEntityFullByIdSql), "graph_entity", "INTEGER PRIMARY KEY"},
        {std::string(sql::kOutboundNeighboursAnyWorkspaceSql), "r", "(source_id=?"},
        {std::string(sql::kOutboundNeighboursAnyWorkspaceSql), "n", "INTEGER PRIMARY KEY"},
        {std::string(sql::kInboundNeighboursAnyWorkspaceSql), "r", "(target_id=?"},
        {std::string(sql::kInboundNeighboursAnyWorkspaceSql), "n", "INTEGER PRIMARY KEY"},
    };
    test_support::expectIndexedPlans(db, plans);
}

// ---------------------------------------------------------------------------------------------
// The stream

// Workspace "w" unless said otherwise. Relation types: OWNS unless said otherwise.
//   1 -10-> 2, 3 -11:SUPPLIES-> 1                          (the worked example)
//   20 (deprecated) -22-> 21, 20 -25 (deprecated)-> 21, 21 -24-> 23 (deprecated)
//   30 -32-> 31                                            (two seeds joined)
//   40 -41-> 40                                            (self-loop)
//   50 -53-> 51, 50 -52-> 51                               (parallel, inserted high id first)
//   70 -72-> 71 (71 in "o")                                (other end elsewhere)
//   80 -83-> 81 -84-> 82, 80 -85-> 82                      (met again one level down)
//   90 in "o"
constexpr const char* kStreamRows = R"SQL(
INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, confidence, metadata_json,
                         deprecated_at, created_at_unix) VALUES
  (1, 'w', 'Company', 'one', 1.0, '{"a":1}', NULL, 1700000000),
  (2, 'w', 'Company', 'two', 0.5, '{}', NULL, 1700000000),
  (3, 'w', 'Company', 'three', 0.9, '{}', NULL, -5),
  (20, 'w', 't', 'd20', 1.0, '{}', 9, 1), (21, 'w', 't', 'e21', 1.0, '{}', NULL, 1),
  (23, 'w', 't', 'd23', 1.0, '{}', 9, 1),
  (30, 'w', 't', 'e30', 1.0, '{}', NULL, 1), (31, 'w', 't', 'e31', 1.0, '{}', NULL, 1),
  (40, 'w', 't', 'e40', 1.0, '{}', NULL, 1),
  (50, 'w', 't', 'e50', 1.0, '{}', NULL, 1), (51, 'w', 't', 'e51', 1.0, '{}', NULL, 1),
  (70, 'w', 't', 'e70', 1.0, '{}', NULL, 1), (71, 'o', 't', 'e71', 1.0, '{}', NULL, 1),
  (80, 'w', 't', 'e80', 1.0, '{}', NULL, 1), (81, 'w', 't', 'e81', 1.0, '{}', NULL, 1),
  (82, 'w', 't', 'e82', 1.0, '{}', NULL, 1), (90, 'o', 't', 'e90', 1.0, '{}', NULL, 1);
INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, target_id,
                           confidence, deprecated_at, created_at_unix) VALUES
  (10, 'w', 'OWNS', 1, 2, 0.9, NULL, 1700000000), (11, 'w', 'SUPPLIES', 3, 1, 1.0, NULL, 2),
  (22, 'w', 'OWNS', 20, 21, 1.0, NULL, 1), (25, 'w', 'OWNS', 20, 21, 1.0, 9, 1),
  (24, 'w', 'OWNS', 21, 23, 1.0, NULL, 1),
  (32, 'w', 'OWNS', 30, 31, 1.0, NULL, 1), (41, 'w', 'OWNS', 40, 40, 1.0, NULL, 1),
  (53, 'w', 'OWNS', 50, 51, 1.0, NULL, 1), (52, 'w', 'OWNS', 50, 51, 1.0, NULL, 1),
  (72, 'w', 'OWNS', 70, 71, 1.0, NULL, 1),
  (83, 'w', 'OWNS', 80, 81, 1.0, NULL, 1), (84, 'w', 'OWNS', 81, 82, 1.0, NULL, 1),
  (85, 'w', 'OWNS', 80, 82, 1.0, NULL, 1);
)SQL";

// Unlike mapDb, this leaves the foreign key setting as schemaDb made it. Every relation in
// kStreamRows has both ends in the table, and the entities are inserted before the relations that
// refer to them.
Database streamDb() {
    Database db = test_support::schemaDb();
    db.exec(kStreamRows);
    return db;
}

// One line per event, from its parsed payload; also checks that seq runs without gaps.
std::vector<std::string> outline(const std::vector<GraphStreamEvent>& events) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const GraphStreamEvent& event = events[i];
        // seq starts at 0 and has to equal the event's position in the list, across all kinds of
        // event.
        EXPECT_EQ(event.seq, i);
        const json p = json::parse(event.payload);
        std::string line(event.kind);
        if (event.kind == "seed_node") {
            line += " " + p["entity"]["entity_id"].dump();
        } else if (event.kind == "edge") {
            // An outbound edge at level 1 becomes "edge out d1 r10 1>2". Any direction other than
            // "outbound" is written as "in".
            line += std::string(p["direction"] == "outbound" ? " out" : " in") + " d" +
                    p["depth"].dump() + " r" + p["relation"]["relation_id"].dump() + " " +
                    p["source"]["entity_id"].dump() + ">" + p["target"]["entity_id"].dump();
            // Source and target follow the stored relation, not the direction of travel. Relation
            // 11, reached from its target 1, still reads "3>1" and is marked "in".
            EXPECT_EQ(p["source"]["entity_id"], p["relation"]["source_id"]);
            EXPECT_EQ(p["target"]["entity_id"], p["relation"]["target_id"]);
        } else if (event.kind == "node") {
            line += " d" + p["depth"].dump() + " " + p["entity"]["entity_id"].dump();
        } else {
            // Any kind not handled above is taken to be the closing event, and its payload must
            // then name "subgraph".
            EXPECT_EQ(p["kind"], "subgraph");
            line += " seeds=" + p["seed_count"].dump() + " hops=" + p["hops"].dump() +
                    " nodes=" + p["node_count"].dump() + " edges=" + p["edge_count"].dump();
        }
        lines.push_back(line);
    }
    return lines;
}

using Lines = std::vector<std::string>;
using Types = std::optional<std::vector<std::string>>;

// Pins the complete event list for small graphs. Seeds come first. Within a level, the outbound
// edges of an entity precede its inbound ones and run by ascending relation id, and a node event
// follows directly on the edge that first reached it. The closing event comes last, even when
// there are no seeds.
TEST(StreamSubgraph, EventsFollowTheGraphInAFixedOrder) {
    const Database db = streamDb();
    struct Case {
        const char* name;
        // seed_count in the closing event is the length of this list as given, while node_count
        // counts entities actually sent. Seeds 1, 1 give seeds=2 and nodes=1, and 90, 1, 999
        // within "w" give seeds=3 and nodes=1.
        Ids seeds;
        // The closing event repeats the requested number, not the depth reached: from seed 80 with
        // 5 hops the last edge is at depth 2, yet it says hops=5.
        std::uint64_t hops;
        // nullopt means no filter, whereas an empty list lets no relation through. The names are
        // case-sensitive, so "owns" does not select the OWNS relation 10.
        Types edge_types;
        // With a workspace, seeds that are elsewhere or don't exist are skipped, and a relation
        // whose other end lies elsewhere gives neither edge nor node. Without one, relation 72 is
        // followed from 70 in "w" to 71 in "o".
        std::optional<std::string> workspace;
        Lines events;
    };
    // A relation gives one edge event however often it is met. Relation 32 is outbound from seed
    // 30 and inbound to seed 31 but appears once, with no node event because 31 was already sent
    // as a seed. Seed 20 is sent although deprecated, while the deprecated relation 25 is left
    // out, and so is relation 24, because its far end 23 is deprecated.
    const Case cases[] = {
        {"worked example, one level",
         {1},
         1,
         std::nullopt,
         std::nullopt,
         {"seed_node 1", "edge out d1 r10 1>2", "node d1 2", "edge in d1 r11 3>1", "node d1 3",
          "done seeds=1 hops=1 nodes=3 edges=2"}},
        {"worked example, two levels",
         {1},
         2,
         std::nullopt,
         std::nullopt,
         {"seed_node 1", "edge out d1 r10 1>2", "node d1 2", "edge in d1 r11 3>1", "node d1 3",
          "done seeds=1 hops=2 nodes=3 edges=2"}},
        {"no level",
         {1},
         0,
         std::nullopt,
         std::nullopt,
         {"seed_node 1", "done seeds=1 hops=0 nodes=1 edges=0"}},
        {"no seeds", {}, 2, std::nullopt, std::nullopt, {"done seeds=0 hops=2 nodes=0 edges=0"}},
        {"repeated seed",
         {1, 1},
         0,
         std::nullopt,
         std::nullopt,
         {"seed_node 1", "done seeds=2 hops=0 nodes=1 edges=0"}},
        {"seeds outside the workspace or naming nothing",
         {90, 1, 999},
         0,
         std::nullopt,
         "w",
         {"seed_node 1", "done seeds=3 hops=0 nodes=1 edges=0"}},
        {"deprecated seed, deprecated relation and neighbour",
         {20},
         3,
         std::nullopt,
         std::nullopt,
         {"seed_node 20", "edge out d1 r22 20>21", "node d1 21",
          "done seeds=1 hops=3 nodes=2 edges=1"}},
        {"two seeds joined by one relation",
         {30, 31},
         2,
         std::nullopt,
         std::nullopt,
         {"seed_node 30", "seed_node 31", "edge out d1 r32 30>31",
          "done seeds=2 hops=2 nodes=2 edges=1"}},
        {"self-loop",
         {40},
         2,
         std::nullopt,
         std::nullopt,
         {"seed_node 40", "edge out d1 r41 40>40", "done seeds=1 hops=2 nodes=1 edges=1"}},
        {"parallel relations",
         {50},
         1,
         std::nullopt,
         std::nullopt,
         {"seed_node 50", "edge out d1 r52 50>51", "node d1 51", "edge out d1 r53 50>51",
          "done seeds=1 hops=1 nodes=2 edges=2"}},
        {"met again one level down",
         {80},
         5,
         std::nullopt,
         std::nullopt,
         {"seed_node 80", "edge out d1 r83 80>81", "node d1 81", "edge out d1 r85 80>82",
          "node d1 82", "edge out d2 r84 81>82", "done seeds=1 hops=5 nodes=3 edges=3"}},
        {"empty edge-type list",
         {1},
         2,
         std::vector<std::string>{},
         std::nullopt,
         {"seed_node 1", "done seeds=1 hops=2 nodes=1 edges=0"}},
        {"edge types byte for byte",
         {1},
         1,
         std::vector<std::string>{"SUPPLIES", "owns"},
         std::nullopt,
         {"seed_node 1", "edge in d1 r11 3>1", "node d1 3", "done seeds=1 hops=1 nodes=2 edges=1"}},
        {"other end in another workspace, with the workspace",
         {70},
         2,
         std::nullopt,
         "w",
         {"seed_node 70", "done seeds=1 hops=2 nodes=1 edges=0"}},
        {"other end in another workspace, without one",
         {70},
         2,
         std::nullopt,
         std::nullopt,
         {"seed_node 70", "edge out d1 r72 70>71", "node d1 71",
          "done seeds=1 hops=2 nodes=2 edges=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The string_view passed for the workspace points into the string held by the case, which
        // outlives the call.
        const auto events = graph_sqlite::streamSubgraph(
            db, c.seeds, c.hops, c.edge_types,
            c.workspace ? std::optional<std::string_view>(*c.workspace) : std::nullopt);
        EXPECT_EQ(outline(events), c.events);
    }

    // Without a workspace every seed must name an entity.
    EXPECT_EQ(errorOf([&] {
                  graph_sqlite::streamSubgraph(db, Ids{1, 999}, 1, std::nullopt, std::nullopt);
              }),
              Error::MissingRow);
}

// Compares payloads byte for byte, which fixes the order of the keys, the form of numbers and
// nulls, and the escaping, none of which outline can see after parsing.
TEST(StreamSubgraph, PayloadsCarryTheWholeRows) {
    const Database db = streamDb();
    // The values are chosen for their edge cases: a negative time, a run_id of 2^32 + 1 that must
    // come out as 1, and metadata with a backslash. SQL keeps that backslash as it is. In the
    // payload, metadata_json is a string rather than a nested object, so its quotes are escaped
    // and the backslash is doubled.
    db.exec("UPDATE graph_relation SET valid_from_unix = -3, run_id = 4294967297, metadata_json = "
            "'{\"q\":\"a\\b\"}' WHERE relation_id = 10");
    const auto events = graph_sqlite::streamSubgraph(db, Ids{1}, 1, std::nullopt, std::nullopt);
    // One seed, two edges each followed by a node, and the closing event make six. The assertion
    // must hold before the events are read by index.
    ASSERT_EQ(events.size(), 6U);
    EXPECT_EQ(events[0].payload,
              R"({"entity":{"entity_id":1,"name":"one","entity_type":"Company","confidence":1,)"
              R"("metadata_json":"{\"a\":1}","deprecated_at":null,"created_at":1700000000}})");
    EXPECT_EQ(
        events[1].payload,
        R"({"direction":"outbound","depth":1,"relation":{"relation_id":10,"workspace_id":"w",)"
        R"("relation_type":"OWNS","source_id":1,"target_id":2,"valid_from_unix":-3,)"
        R"("valid_to_unix":null,"confidence":0.8999999761581421,"deprecated_at":null,"run_id":1,)"
        R"("patch_id":null,"metadata_json":"{\"q\":\"a\\b\"}","created_at":1700000000},)"
        R"("source":{"entity_id":1,"name":"one","entity_type":"Company","confidence":1,)"
        R"("metadata_json":"{\"a\":1}","deprecated_at":null,"created_at":1700000000},)"
        R"("target":{"entity_id":2,"name":"two","entity_type":"Company","confidence":0.5,)"
        R"("metadata_json":"{}","deprecated_at":null,"created_at":1700000000}})");
    EXPECT_EQ(events[4].payload,
              R"({"depth":1,"entity":{"entity_id":3,"name":"three","entity_type":"Company",)"
              R"("confidence":0.8999999761581421,"metadata_json":"{}","deprecated_at":null,)"
              R"("created_at":-5}})");
    EXPECT_EQ(events[5].payload,
              R"({"kind":"subgraph","seed_count":1,"hops":1,"node_count":3,"edge_count":2})");
    // Payloads are compact JSON without spaces or line breaks. The check works on whole payloads
    // only because none of the stored texts used here contains a space.
    for (const auto& event : events) {
        EXPECT_EQ(event.payload.find_first_of(" \n"), std::string::npos) << event.payload;
    }
}

// The texts of the batched whole-row reads that `fn` runs on `db`, in their order.
std::vector<std::string> batchedReadsBy(const Database& db, const std::function<void()>& fn) {
    std::vector<std::string> reads;
    // SQLite takes a plain function pointer, so the lambda captures nothing and receives the reads
    // vector through ctx. For SQLITE_TRACE_STMT, p is the prepared statement about to run.
    const auto trace = [](unsigned, void* ctx, void* p, void*) -> int {
        const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
        if (text != nullptr &&
            (std::string_view(text).starts_with(graph_sqlite::sql::kRelationFullByIdsPrefix) ||
             std::string_view(text).starts_with(graph_sqlite::sql::kEntityFullByIdsPrefix))) {
            static_cast<std::vector<std::string>*>(ctx)->push_back(text);
        }
        return 0;
    };
    sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, trace, &reads);
    fn();
    // The callback holds a pointer to the local reads vector, so it is removed before the function
    // returns.
    sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
    return reads;
}

TEST(StreamSubgraph, ARelationMetAgainIsNotReadAgain) {
    // 80 -83-> 81 -84-> 82 and 80 -85-> 82, two levels from 80: one level down, 81 meets 83
    // again (inbound) and 82 meets 84 and 85 again. Those add no event, so their rows and ends
    // are not read again: one read of the relations and one of their ends per batch that has a
    // relation not met before.
    const Database db = streamDb();
    std::vector<GraphStreamEvent> events;
    const std::vector<std::string> reads = batchedReadsBy(db, [&] {
        events = graph_sqlite::streamSubgraph(db, Ids{80}, 2, std::nullopt, std::nullopt);
    });
    // The events are checked along with the reads, so that saving a read cannot go unnoticed if it
    // also drops or reorders an event.
    EXPECT_EQ(
        outline(events),
        (Lines{"seed_node 80", "edge out d1 r83 80>81", "node d1 81", "edge out d1 r85 80>82",
               "node d1 82", "edge out d2 r84 81>82", "done seeds=1 hops=2 nodes=3 edges=3"}));
    // Two batches bring new relations, 83 and 85 at level one and 84 at level two, and each costs
    // one relation read and one entity read. Batches with nothing but known relations add none.
    ASSERT_EQ(reads.size(), 4U);
    EXPECT_EQ(reads[0], std::string(graph_sqlite::sql::kRelationFullByIdsPrefix) + "83,85)");
    EXPECT_TRUE(reads[1].starts_with(graph_sqlite::sql::kEntityFullByIdsPrefix)) << reads[1];
    EXPECT_EQ(reads[2], std::string(graph_sqlite::sql::kRelationFullByIdsPrefix) + "84)");
    EXPECT_TRUE(reads[3].starts_with(graph_sqlite::sql::kEntityFullByIdsPrefix)) << reads[3];
}

TEST(StreamSubgraph, AWorkspacesStreamReadsOneStateOfTheFile) {
    // Seed 1 of "w", one level: 1 -10-> 2 and 3 -11-> 1. The seeds, and the relations and entities
    // the neighbour queries named, are read again by id. A writer that gives one of those ids to a
    // row of "o" in between must not put that row into the stream of "w".
    namespace sql = graph_sqlite::sql;
    struct Case {
        const char* name;
        // Matched by prefix because the batched reads carry their ids in the text after it.
        std::string_view prefix; // the read the commit lands before
        const char* sql;
    };
    const Case cases[] = {
        {"seed", sql::kEntityFullByIdSql,
         "DELETE FROM graph_entity WHERE entity_id = 1; "
         "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name) "
         "VALUES (1, 'o', 't', 'secret')"},
        {"relations", sql::kRelationFullByIdsPrefix,
         "DELETE FROM graph_relation WHERE relation_id = 10; "
         "INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, "
         "target_id) VALUES (10, 'o', 'SECRET', 90, 90)"},
        {"entities", sql::kEntityFullByIdsPrefix,
         "DELETE FROM graph_entity WHERE entity_id = 2; "
         "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name) "
         "VALUES (2, 'o', 't', 'secret')"},
    };
    // Puts the kind in front of the payload, so that two events with equal payloads but different
    // kinds don't compare as equal. The strings are copies and don't depend on the events or the
    // database.
    const auto payloads = [](const std::vector<GraphStreamEvent>& events) {
        std::vector<std::string> out;
        for (const GraphStreamEvent& event : events) {
            out.push_back(std::string(event.kind) + " " + event.payload);
        }
        return out;
    };
    // The reference list comes from a separate database with the same rows and no writer. Every
    // case must reproduce it exactly, as if the commit had not happened.
    const auto expected =
        payloads(graph_sqlite::streamSubgraph(streamDb(), Ids{1}, 1, std::nullopt, "w"));
    // Guards against a reference list that is empty or cut short, which would make the comparisons
    // below meaningless.
    ASSERT_EQ(expected.size(), 6U);
    for (const Case& c : cases) {
        std::vector<std::string> events;
        const test_support::CommitOutcome commit = test_support::readAcrossACommit(
            kStreamRows, std::string(c.prefix), c.sql, [&](const Database& db) {
                events = payloads(graph_sqlite::streamSubgraph(db, Ids{1}, 1, std::nullopt, "w"));
            });
        EXPECT_EQ(events, expected) << c.name;
        // Without this check the case would also pass if no statement matched the prefix and the
        // commit never took place.
        EXPECT_TRUE(commit.fired) << c.name;
        // The writer must have succeeded as well, since a refused commit would leave the rows
        // unchanged and prove nothing.
        EXPECT_EQ(commit.error, std::nullopt) << c.name;
        // The connection must be back in autocommit mode afterwards, so a transaction that the
        // stream uses to hold one state of the file may not stay open.
        EXPECT_TRUE(commit.reader_in_autocommit) << c.name;
    }
}

// A progress handler that interrupts the connection at its `fail_at`-th call.
struct Interrupter {
    // Interrupter{0, fail_at} fills the two counters by position, so their order matters.
    int calls = 0;
    int fail_at = 0;
    static int onProgress(void* self) {
        auto* it = static_cast<Interrupter*>(self);
        // A non-zero result makes SQLite interrupt the running statement. Counting starts at 1,
        // and testing for equality means that just one call interrupts while later ones let the
        // work go on.
        return ++it->calls == it->fail_at ? 1 : 0;
    }
};

TEST(StreamSubgraph, AFailingStepFailsTheWholeStream) {
    const Database db = streamDb();
    const std::optional<std::string_view> workspaces[] = {std::nullopt, "w"};
    for (const auto workspace : workspaces) {
        SCOPED_TRACE(workspace ? "with a workspace" : "without a workspace");
        // The uninterrupted result, taken before a handler is installed, gives the length that the
        // first undisturbed round must reach.
        const auto whole = graph_sqlite::streamSubgraph(db, Ids{80, 1}, 3, std::nullopt, workspace);
        // Interrupt every statement of the stream in turn, at a point that moves through it: each
        // must fail the stream with StepFailed, none may shorten the list or read as no row.
        int failures = 0;
        // The interruption point moves through calls 1, 4, 7 and so on. The loop has no upper
        // bound of its own: it ends once fail_at lies beyond the last call the stream causes, so
        // that the stream completes. All rounds share one connection, so a failed stream must
        // leave it usable for the next.
        for (int fail_at = 1;; fail_at += 3) {
            Interrupter interrupter{0, fail_at};
            // The interval of 1 asks for a call after about every virtual machine instruction, so
            // that even short statements can be hit.
            sqlite3_progress_handler(db.handle(), 1, &Interrupter::onProgress, &interrupter);
            std::vector<GraphStreamEvent> events;
            const auto error = errorOf([&] {
                events = graph_sqlite::streamSubgraph(db, Ids{80, 1}, 3, std::nullopt, workspace);
            });
            // Removed before interrupter goes out of scope, since SQLite keeps only a pointer to
            // it.
            sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
            // No error means that the interruption point was never reached, so the list must be
            // complete.
            if (!error) {
                ASSERT_EQ(events.size(), whole.size());
                break;
            }
            ASSERT_EQ(error, Error::StepFailed) << "interrupted at call " << fail_at;
            ++failures;
        }
        // Ensures that the loop really interrupted streams. If the handler had no effect, the
        // first round would succeed and the test would otherwise pass with zero failures.
        EXPECT_GT(failures, 10);
    }
}

} // namespace
} // namespace graph_sqlite_stream_test
