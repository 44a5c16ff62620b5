// Breadth-first traversal, shortest path, endpoint resolution and their TOON documents.
#include "base/errors.hpp"
#include "graph/graph_sqlite_path.hpp"
#include "graph/graph_sqlite_toon.hpp"
#include "graph/graph_sqlite_traverse.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"
#include "toon/encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace graph_traverse_test {
using facet_sqlite::Database;
using graph_sqlite::TraverseDirection;
using graph_sqlite::TraverseResult;
using Names = std::vector<std::string>;
using Types = std::optional<std::vector<std::string>>;

namespace {

using test_support::errorOf;

// Workspace "default" unless said otherwise:
//   A -3:T3-> C, A -7:T7-> B, A -8:T8-> B, B -9:bt-> T, C -10:back-> A, A -14:self-> A
//   A -11-> D (D deprecated), A -12-> X (X in workspace "other"),
//   B -13-> Y (relation in workspace "other"), C -15-> T (relation deprecated)
//   "42" is the name of entity 21.
constexpr const char* kFixture = R"SQL(
INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, metadata_json, deprecated_at)
VALUES
  (1, 'default', 'company', 'A', '{"label":"Alpha","node_type":"company"}', NULL),
  (2, 'default', 'company', 'B', '{}', NULL),
  (3, 'default', 'company', 'C', '{}', NULL),
  (4, 'default', 'company', 'T', '{"label":null}', NULL),
  (5, 'default', 'company', 'D', '{}', 1),
  (6, 'other', 'company', 'X', '{}', NULL),
  (21, 'default', 'company', '42', '{}', NULL),
  (23, 'default', 'company', 'Y', '{}', NULL);
INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, target_id,
                           confidence, deprecated_at)
VALUES
  (3, 'default', 'T3', 1, 3, 1.0, NULL),
  (7, 'default', 'T7', 1, 2, 0.8999999761581421, NULL),
  (8, 'default', 'T8', 1, 2, 1.0, NULL),
  (9, 'default', 'bt', 2, 4, 1.0, NULL),
  (10, 'default', 'back', 3, 1, 1.0, NULL),
  (11, 'default', 'gone', 1, 5, 1.0, NULL),
  (12, 'default', 'far', 1, 6, 1.0, NULL),
  (13, 'other', 'far', 2, 23, 1.0, NULL),
  (14, 'default', 'self', 1, 1, 1.0, NULL),
  (15, 'default', 'old', 3, 4, 1.0, 1);
)SQL";

Database fixtureDb() {
    // The schema has to exist before the fixture rows go in, and each test gets its own in-memory
    // database, so changes made by one do not reach another.
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    db.exec(kFixture);
    return db;
}

// The expression indexes on metadata_json refuse malformed JSON; without them (a damaged or
// hand-edited file) it can be stored, and the walk's json_extract fails on it.
void dropMetadataIndexes(const Database& db) {
    db.exec("DROP INDEX graph_entity_projection_id_idx; DROP INDEX graph_entity_metric_idx");
}

// Holds the parts of a row that the discovery rules decide: which entity, through which relation
// type, at what depth and along which path. Labels, node types and metadata are left to other
// tests, which keeps the case tables short.
struct RowView {
    std::string node_id;
    std::optional<std::string> edge_label;
    std::size_t depth;
    Names path;
    bool operator==(const RowView&) const = default;
};

// Lets a failed comparison print readable rows. A start row for A shows as A/-/0/[A,], with the
// dash for the missing edge label.
std::ostream& operator<<(std::ostream& os, const RowView& row) {
    os << row.node_id << "/" << row.edge_label.value_or("-") << "/" << row.depth << "/[";
    for (const auto& name : row.path) {
        os << name << ",";
    }
    return os << "]";
}

// The row order is kept, so comparing two views also checks the order in which the walk discovered
// the entities.
std::vector<RowView> view(const TraverseResult& result) {
    std::vector<RowView> rows;
    for (const auto& row : result.rows) {
        rows.push_back({row.node_id, row.edge_label, row.depth, row.path});
    }
    return rows;
}

const std::optional<std::string> none;
// Turns a literal into an optional string, so that rows in the tables can be written with nested
// braces beside the typed empty value none.
std::optional<std::string> label(const char* text) {
    return std::string(text);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Traversal

TEST(GraphTraverse, WalksLevelByLevelWithFirstDiscoveryRules) {
    const Database db = fixtureDb();
    struct Case {
        const char* name;
        const char* start;
        std::optional<std::string_view> target;
        TraverseDirection direction;
        std::size_t depth;
        Types edge_types;
        bool found;
        std::vector<RowView> rows;
    };
    // The start row is the one without an edge label, because no relation led to it. Its path
    // holds just itself.
    const RowView a{"A", none, 0, {"A"}};
    // A found target cuts the result to the rows on its path, so "target on level 2" lists A, B
    // and T but not C. When the target is not found, all rows reached within the depth come back.
    // An unknown or deprecated start yields no rows and no error, and an empty type list leaves
    // the start alone.
    const Case cases[] = {
        {"depth 0", "A", std::nullopt, TraverseDirection::outbound, 0, std::nullopt, false, {a}},
        // C through relation 3 comes before B; of the two A->B relations the lower id names B.
        {"depth 1",
         "A",
         std::nullopt,
         TraverseDirection::outbound,
         1,
         std::nullopt,
         false,
         {a, {"C", label("T3"), 1, {"A", "C"}}, {"B", label("T7"), 1, {"A", "B"}}}},
        // Cycles and the self-loop never repeat A; D (deprecated), X (other workspace), Y (through
        // another workspace's relation) and the deprecated C->T are never followed.
        {"depth 3",
         "A",
         std::nullopt,
         TraverseDirection::outbound,
         3,
         std::nullopt,
         false,
         {a,
          {"C", label("T3"), 1, {"A", "C"}},
          {"B", label("T7"), 1, {"A", "B"}},
          {"T", label("bt"), 2, {"A", "B", "T"}}}},
        {"target on level 2",
         "A",
         "T",
         TraverseDirection::outbound,
         5,
         std::nullopt,
         true,
         {a, {"B", label("T7"), 1, {"A", "B"}}, {"T", label("bt"), 2, {"A", "B", "T"}}}},
        {"target beyond depth",
         "A",
         "T",
         TraverseDirection::outbound,
         1,
         std::nullopt,
         false,
         {a, {"C", label("T3"), 1, {"A", "C"}}, {"B", label("T7"), 1, {"A", "B"}}}},
        {"target is the start", "A", "A", TraverseDirection::outbound, 0, std::nullopt, true, {a}},
        {"unknown target",
         "A",
         "nobody",
         TraverseDirection::outbound,
         1,
         std::nullopt,
         false,
         {a, {"C", label("T3"), 1, {"A", "C"}}, {"B", label("T7"), 1, {"A", "B"}}}},
        {"deprecated target",
         "A",
         "D",
         TraverseDirection::outbound,
         1,
         std::nullopt,
         false,
         {a, {"C", label("T3"), 1, {"A", "C"}}, {"B", label("T7"), 1, {"A", "B"}}}},
        {"unknown start", "nobody", "A", TraverseDirection::outbound, 3, std::nullopt, false, {}},
        {"deprecated start",
         "D",
         std::nullopt,
         TraverseDirection::outbound,
         3,
         std::nullopt,
         false,
         {}},
        {"inbound",
         "T",
         std::nullopt,
         TraverseDirection::inbound,
         2,
         std::nullopt,
         false,
         {{"T", none, 0, {"T"}},
          {"B", label("bt"), 1, {"T", "B"}},
          {"A", label("T7"), 2, {"T", "B", "A"}}}},
        {"edge types",
         "A",
         std::nullopt,
         TraverseDirection::outbound,
         3,
         std::vector<std::string>{"T8", "bt"},
         false,
         {a, {"B", label("T8"), 1, {"A", "B"}}, {"T", label("bt"), 2, {"A", "B", "T"}}}},
        {"empty edge types",
         "A",
         std::nullopt,
         TraverseDirection::outbound,
         3,
         std::vector<std::string>{},
         false,
         {a}},
    };
    for (const Case& c : cases) {
        const TraverseResult result =
            graph_sqlite::traverse(db, c.start, c.direction, c.edge_types, c.depth, c.target);
        EXPECT_EQ(result.target_found, c.found) << c.name;
        EXPECT_EQ(view(result), c.rows) << c.name;
    }
}

TEST(GraphTraverse, EarlierFrontierEntityWinsOverLowerRelationId) {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    // S -2-> P and S -1-> Q put Q first in the frontier; Z is then reached from Q (relation 4)
    // although P reaches it through the lower relation 3.
    db.exec("INSERT INTO graph_entity(entity_id, entity_type, name) VALUES (1, 't', 'S'), "
            "(2, 't', 'P'), (3, 't', 'Q'), (4, 't', 'Z');"
            "INSERT INTO graph_relation(relation_id, relation_type, source_id, target_id) VALUES "
            "(2, 'sp', 1, 2), (1, 'sq', 1, 3), (3, 'pz', 2, 4), (4, 'qz', 3, 4)");
    // The order of the frontier is decided first and the relation id second. Q precedes P because
    // relation 1 is lower than 2, and Z is then claimed while Q is expanded, before P gets its
    // turn.
    const std::vector<RowView> expected{{"S", none, 0, {"S"}},
                                        {"Q", label("sq"), 1, {"S", "Q"}},
                                        {"P", label("sp"), 1, {"S", "P"}},
                                        {"Z", label("qz"), 2, {"S", "Q", "Z"}}};
    EXPECT_EQ(view(graph_sqlite::traverse(db, "S", TraverseDirection::outbound, std::nullopt, 2,
                                          std::nullopt)),
              expected);
    const TraverseResult to_z =
        graph_sqlite::traverse(db, "S", TraverseDirection::outbound, std::nullopt, 2, "Z");
    EXPECT_TRUE(to_z.target_found);
    // With Z as the target, P is left out although it was discovered, since it is not on the path
    // S, Q, Z.
    EXPECT_EQ(view(to_z), (std::vector<RowView>{expected[0], expected[1], expected[3]}));
}

TEST(GraphTraverse, RowsCarryLabelsTypesAndMetadata) {
    const Database db = fixtureDb();
    // Target T cuts the walk to A, B and T, which carry three metadata shapes: both members
    // present, an empty object, and a null label.
    const TraverseResult result =
        graph_sqlite::traverse(db, "A", TraverseDirection::outbound, std::nullopt, 2, "T");
    ASSERT_EQ(result.rows.size(), 3U);
    EXPECT_EQ(result.rows[0].node_label, "Alpha");
    EXPECT_EQ(result.rows[0].node_type, "company");
    EXPECT_EQ(result.rows[0].metadata_json, R"({"label":"Alpha","node_type":"company"})");
    EXPECT_EQ(result.rows[1].node_label, "B");
    // The node type comes from the metadata and falls back to "entity". The entity_type column,
    // which is "company" for B, is not used for it.
    EXPECT_EQ(result.rows[1].node_type, "entity");
    EXPECT_EQ(result.rows[2].node_label, "T"); // a JSON null label falls back to the name
}

TEST(GraphTraverse, WorkspaceBoundsTheWalk) {
    const Database db = fixtureDb();
    // In workspace "other" only X exists; B is not found there.
    EXPECT_TRUE(graph_sqlite::traverseWorkspace(db, "other", "B", std::nullopt,
                                                TraverseDirection::outbound, 3, std::nullopt)
                    .rows.empty());
    // Relation 12 does lead into X, but the relation and its source A belong to "default", so the
    // inbound walk from "other" ends at its start.
    const TraverseResult x = graph_sqlite::traverseWorkspace(
        db, "other", "X", std::nullopt, TraverseDirection::inbound, 3, std::nullopt);
    EXPECT_EQ(view(x), (std::vector<RowView>{{"X", none, 0, {"X"}}}));
}

TEST(GraphTraverse, FailedQueriesAreReportedNotTreatedAsAbsent) {
    const Database db = fixtureDb();
    dropMetadataIndexes(db);
    // Entity 30 has valid metadata, so the walk from S gets past its start and fails on its
    // neighbour 31. S2 has no relations at all, so its failure comes from reading the start.
    db.exec("INSERT INTO graph_entity(entity_id, entity_type, name, metadata_json) VALUES "
            "(30, 't', 'S', '{}'), (31, 't', 'Bad', 'not json'), (32, 't', 'S2', 'not json')");
    db.exec("INSERT INTO graph_relation(relation_id, relation_type, source_id, target_id) VALUES "
            "(30, 'r', 30, 31)");
    // A malformed neighbour, a malformed start and a malformed target all fail the query.
    EXPECT_EQ(errorOf([&] {
                  graph_sqlite::traverse(db, "S", TraverseDirection::outbound, std::nullopt, 1,
                                         std::nullopt);
              }),
              Error::StepFailed);
    EXPECT_EQ(errorOf([&] {
                  graph_sqlite::traverse(db, "S2", TraverseDirection::outbound, std::nullopt, 1,
                                         std::nullopt);
              }),
              Error::StepFailed);
    EXPECT_EQ(errorOf([&] { graph_sqlite::loadTraverseEntityByName(db, "default", "Bad"); }),
              Error::StepFailed);
    // A name that does not exist gives MissingRow, while a row that cannot be read gives
    // StepFailed. Callers can thus tell an absent entity from a failed query.
    EXPECT_EQ(errorOf([&] { graph_sqlite::loadTraverseEntityByName(db, "default", "zz"); }),
              Error::MissingRow);

    // A stored id beyond 32 bits in a row the walk reads.
    db.exec("PRAGMA foreign_keys = OFF");
    // Relation ids are held in 32 bits, whose largest value is 4294967295. Cutting 5000000000 down
    // would give 705032704, another relation's possible id, so the walk must report the value
    // instead. Both ends are live "default" entities, which makes sure the row is read.
    db.exec("INSERT INTO graph_relation(relation_id, relation_type, source_id, target_id) VALUES "
            "(5000000000, 'r', 2, 23)");
    EXPECT_EQ(errorOf([&] {
                  graph_sqlite::traverse(db, "B", TraverseDirection::outbound, std::nullopt, 1,
                                         std::nullopt);
              }),
              Error::ValueOutOfRange);
}

namespace {

// The walk keeps what its neighbour rows read. The reference below walks the same graph with
// plain queries and builds its rows by reading every entity and relation again, as the row
// builder does; both documents must agree byte for byte.

constexpr std::uint32_t kRandomEntities = 40;

std::string document(const std::string& start, TraverseDirection direction,
                     const TraverseResult& result) {
    // Encoding the whole result puts every row member, the row order and target_found into one
    // string, so one comparison covers them all.
    return toon::encoder::encodeAlloc(
        graph_sqlite::buildTraverseResultValue(start, direction, result));
}

// Two workspaces, deprecated entities and relations, parallel relations, self-loops and
// cycles, relation ids out of insertion order, and every metadata shape the rows read.
Database randomGraphDb(std::uint32_t seed) {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    std::mt19937 rng(seed);
    // The shapes cover absent, null, numeric and string labels, and one label has a tab and a
    // colon, which the document encoder has to escape or quote.
    const char* const metadata[] = {"{}",
                                    R"({"label":"L"})",
                                    R"({"node_type":"kind"})",
                                    R"({"label":null,"node_type":"t"})",
                                    R"({"label":7})",
                                    R"({"label":"a\tb: c","node_type":"x y","more":[1,2]})"};
    facet_sqlite::Statement entity(
        db, "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, metadata_json, "
            "deprecated_at) VALUES (?1, ?2, 't', ?3, ?4, ?5)");
    for (std::uint32_t i = 0; i < kRandomEntities; ++i) {
        // One prepared statement serves all rows. It has to be reset after each run before new
        // values are bound.
        entity.reset();
        // Entity ids run 1, 4, 7 up to 118, so an id is not the same as a position in the name
        // list. Entities n8, n17, n26 and n35 go to workspace "other", and about one in eight is
        // deprecated.
        entity.bindInt64(1, 3 * i + 1)
            .bindText(2, i % 9 == 8 ? "other" : "default")
            .bindText(3, "n" + std::to_string(i))
            .bindText(4, metadata[rng() % 6])
            .bindOptionalInt64(5, rng() % 8 == 0 ? std::optional<std::int64_t>(1) : std::nullopt);
        entity.stepDone();
    }
    std::vector<std::int64_t> ids;
    for (std::int64_t id = 1; id <= 170; ++id) {
        ids.push_back(5 * id);
    }
    // The rows go in shuffled while their ids are multiples of 5 up to 850. A walk that took
    // relations in order of insertion instead of by id would then give different rows.
    std::shuffle(ids.begin(), ids.end(), rng);
    facet_sqlite::Statement relation(
        db, "INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, "
            "target_id, deprecated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    const char* const types[] = {"a", "b", "c"};
    for (const std::int64_t id : ids) {
        relation.reset();
        // Both ends use the same 3 * k + 1 formula as the entities, so each relation joins
        // existing rows. Drawing the ends independently, 170 relations over 40 entities, makes
        // self-loops, parallel relations and cycles possible.
        relation.bindInt64(1, id)
            .bindText(2, rng() % 10 == 0 ? "other" : "default")
            .bindText(3, types[rng() % 3])
            .bindInt64(4, 3 * (rng() % kRandomEntities) + 1)
            .bindInt64(5, 3 * (rng() % kRandomEntities) + 1)
            .bindOptionalInt64(6, rng() % 10 == 0 ? std::optional<std::int64_t>(1) : std::nullopt);
        relation.stepDone();
    }
    return db;
}

TraverseResult referenceWalk(const Database& db, const std::string& start,
                             const std::optional<std::string>& target, TraverseDirection direction,
                             std::size_t depth, const Types& types) {
    // Gives nothing for a name that is absent, deprecated or in another workspace, so the walk
    // treats the three alike.
    const auto idOf = [&](const std::string& name) -> std::optional<std::uint32_t> {
        facet_sqlite::Statement stmt(db, "SELECT entity_id FROM graph_entity WHERE workspace_id "
                                         "= 'default' AND name = ?1 AND deprecated_at IS NULL");
        stmt.bindText(1, name);
        if (!stmt.step()) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(stmt.columnInt64(0));
    };
    const auto start_id = idOf(start);
    if (!start_id) {
        return {};
    }
    // An unknown target becomes an empty optional, which equals no entity id below. The walk then
    // runs to its full depth and reports the target as not found.
    const auto target_id = target ? idOf(*target) : std::nullopt;
    graph_sqlite::TraverseVisitMap visits;
    visits.emplace(*start_id, graph_sqlite::TraverseVisit{0, std::nullopt});
    std::vector<std::uint32_t> order{*start_id};
    // Checked before the loop so that a start that is its own target counts as found even at depth
    // 0. Without a target the comparison is false, because start_id holds a value here.
    if (target_id == start_id) {
        return {graph_sqlite::buildTraverseRows(db, visits, order), true};
    }
    const std::string near = direction == TraverseDirection::outbound ? "source_id" : "target_id";
    const std::string far = direction == TraverseDirection::outbound ? "target_id" : "source_id";
    // The conditions cover the relation and its far entity. The near entity needs no check, as it
    // passed the same tests when it entered the frontier. Sorting by relation id lets the lowest
    // relation name the edge when several lead to the same neighbour.
    const std::string sql = "SELECT r.relation_id, r.relation_type, r." + far +
                            " FROM graph_relation r JOIN graph_entity n ON n.entity_id = r." + far +
                            " WHERE r." + near +
                            " = ?1 AND r.workspace_id = 'default' AND n.workspace_id = 'default' "
                            "AND r.deprecated_at IS NULL AND n.deprecated_at IS NULL ORDER BY "
                            "r.relation_id";
    facet_sqlite::Statement stmt(db, sql);
    std::vector<std::uint32_t> frontier{*start_id};
    for (std::size_t level = 0; level < depth && !frontier.empty(); ++level) {
        std::vector<std::uint32_t> next;
        for (const std::uint32_t from : frontier) {
            stmt.reset();
            stmt.bindInt64(1, from);
            while (stmt.step()) {
                const auto relation_id = static_cast<std::uint32_t>(stmt.columnInt64(0));
                const std::string type = stmt.columnText(1);
                const auto id = static_cast<std::uint32_t>(stmt.columnInt64(2));
                // The type is tested here and not in the SQL, so a set but empty list rejects
                // every relation. A visited entity is skipped, which keeps its first depth and
                // predecessor.
                if ((types && std::find(types->begin(), types->end(), type) == types->end()) ||
                    visits.contains(id)) {
                    continue;
                }
                // The depth is the level just entered, and the predecessor holds both the entity
                // and the relation it came through. The path and the edge label of the row are
                // later rebuilt from these.
                visits.emplace(
                    id, graph_sqlite::TraverseVisit{
                            level + 1, graph_sqlite::TraversePredecessor{from, relation_id}});
                order.push_back(id);
                // The search stops at the first relation that reaches the target. Rows are built
                // from the path ids alone, so other entities already in visits do not appear.
                if (target_id == id) {
                    return {graph_sqlite::buildTraverseRows(
                                db, visits, graph_sqlite::buildTraversePathIds(visits, id)),
                            true};
                }
                next.push_back(id);
            }
        }
        // The next level keeps the order of discovery, which is what lets an earlier frontier
        // entity win over a lower relation id.
        frontier = std::move(next);
    }
    return {graph_sqlite::buildTraverseRows(db, visits, order), false};
}

} // namespace

TEST(GraphTraverse, WalkMatchesAPlainReadingOfARandomGraph) {
    const Database db = randomGraphDb(20240607);
    std::mt19937 rng(7);
    const Types type_sets[] = {std::nullopt, std::vector<std::string>{"b", "c"},
                               std::vector<std::string>{}};
    std::size_t rows = 0;
    std::size_t found = 0;
    // The eleven starts are n0, n4 and so on up to n40. Besides the missing n40, n8 lies in
    // workspace "other", so starts that give no rows are compared as well.
    for (std::uint32_t i = 0; i <= kRandomEntities; i += 4) {
        // One name past the last entity, which the walk does not find.
        const std::string start = "n" + std::to_string(i);
        for (const auto direction : {TraverseDirection::outbound, TraverseDirection::inbound}) {
            for (const std::size_t depth : {0U, 1U, 3U}) {
                for (const Types& types : type_sets) {
                    for (const bool with_target : {false, true}) {
                        // Targets are drawn at random, so some are unreachable, deprecated or in
                        // the other workspace, and both the found and the not found results get
                        // compared.
                        const std::optional<std::string> target =
                            with_target ? std::optional<std::string>(
                                              "n" + std::to_string(rng() % kRandomEntities))
                                        : std::nullopt;
                        const TraverseResult walked =
                            graph_sqlite::traverse(db, start, direction, types, depth, target);
                        const TraverseResult expected =
                            referenceWalk(db, start, target, direction, depth, types);
                        ASSERT_EQ(document(start, direction, walked),
                                  document(start, direction, expected))
                            << start << " depth " << depth << " target " << target.value_or("-");
                        rows += walked.rows.size();
                        found += walked.target_found ? 1 : 0;
                    }
                }
            }
        }
    }
    // The graph is dense enough for long walks and reached targets.
    EXPECT_GT(rows, 1000U);
    EXPECT_GT(found, 10U);
}

TEST(GraphTraverse, ReadsInsideTheCallersTransactionAndLeavesNoneOpen) {
    const Database db = fixtureDb();
    const auto names = [&](const TraverseResult& result) {
        Names out;
        for (const auto& row : result.rows) {
            out.push_back(row.node_id);
        }
        return out;
    };
    EXPECT_EQ(names(graph_sqlite::traverse(db, "T", TraverseDirection::inbound, std::nullopt, 1,
                                           std::nullopt)),
              (Names{"T", "B"}));
    // Back in autocommit means that any transaction the walk opened for its reads has ended, so a
    // later write or BEGIN on this connection is not caught inside it.
    EXPECT_TRUE(db.inAutocommit());

    // The caller's uncommitted relation is followed, and the caller's transaction stays open.
    db.exec("BEGIN");
    // The new relation runs from entity 21, named "42", to T. It has a higher id than relation 9,
    // so "42" is listed after B.
    db.exec("INSERT INTO graph_relation(relation_id, relation_type, source_id, target_id) VALUES "
            "(40, 'new', 21, 4)");
    EXPECT_EQ(names(graph_sqlite::traverse(db, "T", TraverseDirection::inbound, std::nullopt, 1,
                                           std::nullopt)),
              (Names{"T", "B", "42"}));
    // The walk must neither commit nor roll back work it did not begin. The ROLLBACK that follows
    // still finds the caller's transaction and removes relation 40.
    EXPECT_FALSE(db.inAutocommit());
    db.exec("ROLLBACK");

    // A failed walk leaves no transaction behind either.
    dropMetadataIndexes(db);
    // B is the one neighbour the inbound walk from T reads, so the start is read successfully and
    // the failure comes in the middle of the walk. That is where a transaction could be left open.
    db.exec("UPDATE graph_entity SET metadata_json = 'not json' WHERE name = 'B'");
    EXPECT_EQ(errorOf([&] {
                  graph_sqlite::traverse(db, "T", TraverseDirection::inbound, std::nullopt, 1,
                                         std::nullopt);
              }),
              Error::StepFailed);
    // The error path has to end the read transaction just as the normal return does.
    EXPECT_TRUE(db.inAutocommit());
}

// ---------------------------------------------------------------------------------------------
// Shortest path

TEST(GraphPath, SearchFollowsRelationDirectionsAndPrefersFirstDiscovery) {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    // S -2-> P -3-> Z and S -1-> Q -4-> Z: Q is met first (lower relation id), so the path
    // goes through Q.
    db.exec("INSERT INTO graph_entity(entity_id, entity_type, name) VALUES (1, 't', 'S'), "
            "(2, 't', 'P'), (3, 't', 'Q'), (4, 't', 'Z');"
            "INSERT INTO graph_relation(relation_id, relation_type, source_id, target_id) VALUES "
            "(2, 'r', 1, 2), (1, 'r', 1, 3), (3, 'r', 2, 4), (4, 'r', 3, 4)");
    using Path = std::vector<graph_store::PathEdge>;
    const auto search = [&](std::uint32_t from, std::uint32_t to, std::size_t depth) {
        // Works on entity ids, without resolving names, so the search is tested apart from
        // reference lookup and document building.
        return graph_sqlite::shortestPathSqlFallback(db, "default", from, to, std::nullopt, depth);
    };
    // Each edge reads as source, target and relation id: 1 to 3 through relation 1, then 3 to 4
    // through relation 4.
    EXPECT_EQ(search(1, 4, 4), (Path{{1, 3, 1}, {3, 4, 4}}));
    EXPECT_EQ(search(1, 4, 1), std::nullopt);
    EXPECT_EQ(search(4, 1, 4), std::nullopt); // only against the directions
    // An empty path means that both ends are the same entity, while an empty optional means no
    // path was found. The two must stay apart, because one is reported as found with zero hops and
    // the other as not found.
    EXPECT_EQ(search(2, 2, 0), Path{});
    EXPECT_EQ(search(1, 2, 0), std::nullopt);
    EXPECT_EQ(graph_sqlite::shortestPathSqlFallback(db, "other", 1, 4, std::nullopt, 4),
              std::nullopt);

    // The map says that 4 was reached from 3, but has no entry for 3. Following it back from 4
    // cannot arrive at 1, and this must raise an error instead of returning a partial path.
    graph_sqlite::PredecessorMap broken{{4, {3, 4, 4}}};
    EXPECT_EQ(errorOf([&] { graph_sqlite::buildSqlFallbackPath(broken, 1, 4); }),
              Error::MissingRow);
}

TEST(GraphPath, ParsesNumericReferences) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
    };
    // A plus sign, leading zeros and underscores between digits are accepted, even doubled ones.
    // An underscore at either end, a minus sign, spaces, letters and values above 4294967295 are
    // not numbers here, so such a text can still be looked up as a name.
    const Case cases[] = {
        {"42", 42},
        {"+42", 42},
        {"0042", 42},
        {"4_2", 42},
        {"4__2", 42},
        {"4294967295", 4294967295U},
        {"4294967296", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"1a", std::nullopt},
        {" 1", std::nullopt},
        {"0x1", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(graph_sqlite::parseEntityIdRef(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(GraphPath, ResolvesReferencesByIdThenName) {
    const Database db = fixtureDb();
    dropMetadataIndexes(db);
    // Entity 22 exists with metadata that cannot be parsed, so a lookup by its id finds a row and
    // then fails, which is different from finding none.
    db.exec("INSERT INTO graph_entity(entity_id, entity_type, name, metadata_json) VALUES "
            "(22, 't', 'M', 'not json')");
    const auto resolve = [&](const char* ref) {
        return graph_sqlite::loadTraverseEntityByRef(db, "default", ref).entity_id;
    };
    EXPECT_EQ(resolve("1"), 1U);
    // The text parses to 1 after the sign, the zero and the underscore are dropped, so it names
    // the same entity as "1".
    EXPECT_EQ(resolve("+0_1"), 1U);
    EXPECT_EQ(resolve("B"), 2U);
    EXPECT_EQ(resolve("42"), 21U);                                // no entity 42: the name "42"
    EXPECT_EQ(errorOf([&] { resolve("5"); }), Error::MissingRow); // deprecated, no such name
    EXPECT_EQ(errorOf([&] { resolve("6"); }), Error::MissingRow); // other workspace
    // The id lookup fails on entity 22's metadata: reported, not retried as the name "22".
    EXPECT_EQ(errorOf([&] { resolve("22"); }), Error::StepFailed);
}

TEST(GraphPath, ReadsThePathItFoundFromTheSameStateOfTheFile) {
    // A -7-> B -9-> T in "default". A writer that gives one of the path's ids to another
    // workspace's row between the search and the reads of the path's rows must not put that row
    // into the document: the document is the one of the state the search walked.
    struct Case {
        const char* name;
        const char* prefix; // the read of the path the commit lands before
        const char* sql;
    };
    // Each case reuses an id of the found path for a row in workspace "other": relation 9, then
    // end entity 4. A read that fetched the row by id from the newer state would print SECRET or
    // Secret in place of the values the search saw.
    const Case cases[] = {
        {"relation", "SELECT relation_id, source_id, target_id, relation_type",
         "DELETE FROM graph_relation WHERE relation_id = 9; "
         "INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, "
         "target_id, confidence) VALUES (9, 'other', 'SECRET', 6, 6, 0.25)"},
        {"end entity", "SELECT entity_id, entity_type, name FROM graph_entity",
         "DELETE FROM graph_entity WHERE entity_id = 4; "
         "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name) "
         "VALUES (4, 'other', 'secret', 'Secret')"},
    };
    // Both cases share this one document, which describes the state before the commit: relations 7
    // and 9 with their original names and confidences.
    const std::string expected =
        "kind: graph_path\nsource_name: A\ntarget_name: T\ntarget_found: true\nhops: 2\n"
        "segments[2\t]{relation_id\trelation_type\tsource_id\tsource_name\ttarget_id\t"
        "target_name\tconfidence}:\n  7\tT7\t1\tA\t2\tB\t0.8999999761581421\n  "
        "9\tbt\t2\tB\t4\tT\t1";
    for (const Case& c : cases) {
        std::string document;
        const test_support::CommitOutcome commit =
            test_support::readAcrossACommit(kFixture, c.prefix, c.sql, [&](const Database& db) {
                document = graph_sqlite::shortestPathToonWorkspace(db, "default", "A", "T",
                                                                   std::nullopt, 4);
            });
        EXPECT_EQ(document, expected) << c.name;
        // Shows that the write really happened during the read. If the prefix no longer matched a
        // query, the document would be right without having tested anything, and this check fails
        // instead.
        EXPECT_TRUE(commit.fired) << c.name;
        // The writer's commit must go through, so the reader keeps its view of the file without
        // making the other connection fail.
        EXPECT_EQ(commit.error, std::nullopt) << c.name;
        EXPECT_TRUE(commit.reader_in_autocommit) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Documents

TEST(GraphDocuments, TraverseDocumentIsExact) {
    const Database db = fixtureDb();
    // The type list leaves out T3, so C is not visited, and the depth of 4 is more than the two
    // levels needed. Rows are written as expanded items because each holds a nested path list.
    // Metadata stays the stored JSON text, quoted with its inner quotes escaped.
    EXPECT_EQ(
        graph_sqlite::traverseToon(db, "A", TraverseDirection::outbound,
                                   std::vector<std::string>{"T7", "bt"}, 4, "T"),
        "kind: graph_traverse\n"
        "start_name: A\n"
        "direction: outbound\n"
        "target_found: true\n"
        "rows[3\t]:\n"
        "  -\n"
        "    node_id: A\n"
        "    node_label: Alpha\n"
        "    node_type: company\n"
        "    metadata_json: \"{\\\"label\\\":\\\"Alpha\\\",\\\"node_type\\\":\\\"company\\\"}\"\n"
        "    edge_label: null\n"
        "    depth: 0\n"
        "    path[1\t]:\n"
        "      - A\n"
        "  -\n"
        "    node_id: B\n"
        "    node_label: B\n"
        "    node_type: entity\n"
        "    metadata_json: \"{}\"\n"
        "    edge_label: T7\n"
        "    depth: 1\n"
        "    path[2\t]:\n"
        "      - A\n"
        "      - B\n"
        "  -\n"
        "    node_id: T\n"
        "    node_label: T\n"
        "    node_type: entity\n"
        "    metadata_json: \"{\\\"label\\\":null}\"\n"
        "    edge_label: bt\n"
        "    depth: 2\n"
        "    path[3\t]:\n"
        "      - A\n"
        "      - B\n"
        "      - T");

    // An unknown start still yields a complete document: the name is echoed as it was given,
    // target_found is false and the row list is empty.
    EXPECT_EQ(graph_sqlite::traverseToon(db, "no such", TraverseDirection::inbound, std::nullopt, 2,
                                         std::nullopt),
              "kind: graph_traverse\n"
              "start_name: \"no such\"\n"
              "direction: inbound\n"
              "target_found: false\n"
              "rows[0\t]:");

    // At depth 0 no relation is followed, yet the target counts as found because it is the start,
    // and its one row has a null edge label.
    EXPECT_EQ(
        graph_sqlite::traverseToon(db, "B", TraverseDirection::outbound, std::nullopt, 0, "B"),
        "kind: graph_traverse\n"
        "start_name: B\n"
        "direction: outbound\n"
        "target_found: true\n"
        "rows[1\t]:\n"
        "  -\n"
        "    node_id: B\n"
        "    node_label: B\n"
        "    node_type: entity\n"
        "    metadata_json: \"{}\"\n"
        "    edge_label: null\n"
        "    depth: 0\n"
        "    path[1\t]:\n"
        "      - B");
}

TEST(GraphDocuments, PathDocumentIsExact) {
    const Database db = fixtureDb();
    // Segments hold plain values alone, so they are written as a table: the header names the
    // columns once, and each line below is a tab-separated row.
    const std::string header = "segments[2\t]{relation_id\trelation_type\tsource_id\tsource_name\t"
                               "target_id\ttarget_name\tconfidence}:\n";
    struct Case {
        const char* name;
        const char* source;
        const char* target;
        Types edge_types;
        std::size_t max_depth;
        std::string expected;
    };
    // An unreachable target has null hops, whereas an entity compared with itself has 0 hops. Both
    // have an empty segment list, so a reader must look at target_found or hops to tell them
    // apart.
    const std::string not_found_tail = "target_found: false\nhops: null\nsegments[0\t]:";
    // The source_name and target_name lines echo the references as given, so "1" stays 1, while
    // the segments show the resolved name A. Limiting the types to T8 and bt swaps relation 7 for
    // its parallel 8. The confidence 0.8999999761581421 is 0.9 in single precision written out as
    // a double, and 1.0 is written as 1.
    const Case cases[] = {
        {"found", "A", "T", std::nullopt, 4,
         "kind: graph_path\nsource_name: A\ntarget_name: T\ntarget_found: true\nhops: 2\n" +
             header + "  7\tT7\t1\tA\t2\tB\t0.8999999761581421\n  9\tbt\t2\tB\t4\tT\t1"},
        {"edge labels", "1", "T", std::vector<std::string>{"T8", "bt"}, 4,
         "kind: graph_path\nsource_name: 1\ntarget_name: T\ntarget_found: true\nhops: 2\n" +
             header + "  8\tT8\t1\tA\t2\tB\t1\n  9\tbt\t2\tB\t4\tT\t1"},
        {"depth bound", "A", "T", std::nullopt, 1,
         "kind: graph_path\nsource_name: A\ntarget_name: T\n" + not_found_tail},
        {"against the directions", "T", "A", std::nullopt, 4,
         "kind: graph_path\nsource_name: T\ntarget_name: A\n" + not_found_tail},
        {"self by id and name", "1", "A", std::nullopt, 0,
         "kind: graph_path\nsource_name: 1\ntarget_name: A\ntarget_found: true\nhops: 0\n"
         "segments[0\t]:"},
        {"different entities at depth 0", "A", "B", std::nullopt, 0,
         "kind: graph_path\nsource_name: A\ntarget_name: B\n" + not_found_tail},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(graph_sqlite::shortestPathToon(db, c.source, c.target, c.edge_types, c.max_depth),
                  c.expected)
            << c.name;
    }
    // An endpoint that cannot be resolved is an error here, unlike a pair without a path, which
    // gives a document, and unlike traverseToon, which answers an unknown start with empty rows.
    EXPECT_EQ(errorOf([&] { graph_sqlite::shortestPathToon(db, "A", "nobody", std::nullopt, 4); }),
              Error::MissingRow);
}

} // namespace graph_traverse_test
