// The demo fixture and what runs on it, in-process: the composite query on the seeded fixture and
// on variants of the query, the batching of its source-reference look-ups, and the simulation.
#include "base/errors.hpp"
#include "ontology/ontology_sqlite.hpp"
#include "ontology/query_executor.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"
#include "tool/tool.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tool_cmd_demo_test {
namespace {

using facet_sqlite::Database;
using query_executor::CompositeQuery;
using query_executor::Result;

// Runs the composite query on a seeded demo database and checks its parts: documents, facet
// counts, source references, reachable nodes and projections. seeded() applies the schema before
// the demo rows, and the variants change either the rows or the query to show how the parts depend
// on each other. The other tests record the SQL statements of the source-reference look-up to
// check its batches, and compare the summary of a complete simulation run.
Database seeded() {
    Database db = test_support::schemaDb();
    tool::seedStandaloneSimulation(db);
    return db;
}

// An absent bitmap and an empty one both give an empty list, so a test that cares about the
// difference must also check has_value().
std::vector<std::uint32_t> members(const std::optional<roaring::Bitmap>& bitmap) {
    return bitmap ? bitmap->toArray() : std::vector<std::uint32_t>{};
}

// Keeps the order of the result, so comparing the ids also checks the ranking.
std::vector<std::string> projectionIds(const Result& result) {
    std::vector<std::string> ids;
    for (const auto& p : result.projections) {
        ids.push_back(p.id);
    }
    return ids;
}

// Agent, type, content and status are the same for every added row, so whether it appears in a
// result depends on the scope, source and weight passed in.
void addProjection(const Database& db, std::string id, std::optional<std::string> scope,
                   std::optional<std::string> source_ref, float weight = 0.5F) {
    ontology_sqlite::ProjectionRecord record;
    record.id = std::move(id);
    record.agent_id = "agent-q";
    record.scope = std::move(scope);
    record.proj_type = "FACT";
    record.content = "about ada";
    record.source_ref = std::move(source_ref);
    record.status = "active";
    record.weight = weight;
    ontology_sqlite::insertProjection(db, record);
}

TEST(CompositeQuery, FixtureQueryOnTheSeededFixture) {
    const Database db = seeded();
    const Result result = query_executor::Runtime::init(db).execute();
    EXPECT_EQ(result.workspace_id, "default");
    // The other parts fit these two documents: the facet value is counted twice, and there is one
    // source reference for each.
    EXPECT_EQ(members(result.documents), (std::vector<std::uint32_t>{1, 3}));
    ASSERT_EQ(result.facet_counts.size(), 1U);
    EXPECT_EQ(result.facet_counts[0].facet_name, "category");
    ASSERT_EQ(result.facet_counts[0].counts.size(), 1U);
    EXPECT_EQ(result.facet_counts[0].counts[0].facet_value, "search");
    EXPECT_EQ(result.facet_counts[0].counts[0].cardinality, 2U);
    EXPECT_EQ(result.facet_counts[0].counts[0].facet_id, 1U);
    EXPECT_EQ(result.source_refs, (std::vector<std::string>{"facet-doc-1", "facet-doc-3"}));
    // Node 2 is reached from node 1; the start node itself belongs to the set.
    EXPECT_EQ(members(result.reachable_nodes), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(projectionIds(result),
              (std::vector<std::string>{"proj-2", "taxonomy-proj:facet-doc-1"}));
}

TEST(CompositeQuery, QueryVariants) {
    struct Case {
        std::string name;
        // May be null when the seeded rows are enough; the loop tests it before calling.
        std::function<void(const Database&)> prepare;
        // Called for every case without a test, so a case that changes nothing passes an empty
        // lambda.
        std::function<void(CompositeQuery&)> vary;
        std::vector<std::uint32_t> documents;
        std::vector<std::string> source_refs;
        // Empty means that the query has no graph part, which differs from a walk that finds
        // nothing.
        std::optional<std::vector<std::uint32_t>> reachable;
        std::vector<std::string> projections;
    };
    // No seeded document has the source "elsewhere". The row therefore shows up only when the
    // query matched no documents and the projections are not filtered by source.
    const auto unrestrictedSource = [](const Database& db) {
        addProjection(db, "p-other-source", "default", "elsewhere");
    };
    const std::vector<std::string> fixture_projections = {"proj-2", "taxonomy-proj:facet-doc-1"};
    // In the walk cases the start node always counts as reached: 99 without edges gives {99}, and
    // an edge type that matches nothing leaves {1}. Starting from 2 gives {1, 2}, so edges are
    // followed against their direction too.
    const std::vector<Case> cases = {
        {"undefined facet",
         unrestrictedSource,
         [](CompositeQuery& q) { q.filters[1].facet_name = "colour"; },
         {},
         {},
         {{1, 2}},
         {"proj-2", "taxonomy-proj:facet-doc-1", "p-other-source"}},
        {"value without postings",
         unrestrictedSource,
         [](CompositeQuery& q) { q.filters[0].values = {"nothing"}; },
         {},
         {},
         {{1, 2}},
         {"proj-2", "taxonomy-proj:facet-doc-1", "p-other-source"}},
        {"source filter applies",
         unrestrictedSource,
         [](CompositeQuery&) {},
         {1, 3},
         {"facet-doc-1", "facet-doc-3"},
         {{1, 2}},
         fixture_projections},
        {"isolated start node",
         nullptr,
         [](CompositeQuery& q) { q.graph->start_nodes = {99}; },
         {1, 3},
         {"facet-doc-1", "facet-doc-3"},
         {{99}},
         fixture_projections},
        {"other edge type",
         nullptr,
         [](CompositeQuery& q) { q.graph->filter.edge_types = std::vector<std::string>{"x"}; },
         {1, 3},
         {"facet-doc-1", "facet-doc-3"},
         {{1}},
         fixture_projections},
        {"inbound walk",
         nullptr,
         [](CompositeQuery& q) { q.graph->start_nodes = {2}; },
         {1, 3},
         {"facet-doc-1", "facet-doc-3"},
         {{1, 2}},
         fixture_projections},
        {"sub-scope passes, prefix does not",
         [](const Database& db) {
             // A scope below "default" is separated by a colon. Comparing bare prefixes would let
             // "defaultish" in as well.
             addProjection(db, "p-sub", "default:team", "facet-doc-3");
             addProjection(db, "p-prefix", "defaultish", "facet-doc-3");
         },
         [](CompositeQuery&) {},
         {1, 3},
         {"facet-doc-1", "facet-doc-3"},
         {{1, 2}},
         {"proj-2", "taxonomy-proj:facet-doc-1", "p-sub"}},
        {"limit",
         [](const Database& db) {
             // With the two seeded projections this makes six candidates for five places. The
             // weight of 0.9 lifts the new rows above "taxonomy-proj:facet-doc-1", which drops
             // out, while "proj-2" stays first. Their missing scope does not exclude them, and
             // rows of equal weight come out in the order of their ids.
             for (const std::string id : {"p-a", "p-b", "p-c", "p-d"}) {
                 addProjection(db, id, std::nullopt, "facet-doc-1", 0.9F);
             }
         },
         [](CompositeQuery&) {},
         {1, 3},
         {"facet-doc-1", "facet-doc-3"},
         {{1, 2}},
         {"proj-2", "p-a", "p-b", "p-c", "p-d"}},
        {"no graph or projection part",
         nullptr,
         [](CompositeQuery& q) {
             // Without these parts the reachable nodes are absent and the projections empty;
             // documents and source references stay as they were.
             q.graph.reset();
             q.projection.reset();
         },
         {1, 3},
         {"facet-doc-1", "facet-doc-3"},
         std::nullopt,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new database for each case, so rows added by one cannot show up in the next.
        const Database db = seeded();
        // Calling an empty std::function throws, hence the test.
        if (c.prepare) {
            c.prepare(db);
        }
        // Every case starts from an unchanged fixture query.
        CompositeQuery query = query_executor::fixtureQuery();
        c.vary(query);
        const Result result = query_executor::Runtime::init(db).execute(query);
        EXPECT_EQ(members(result.documents), c.documents);
        // No match is reported as an absent bitmap and not as an empty one, a difference that
        // members() hides.
        EXPECT_EQ(result.documents.has_value(), !c.documents.empty());
        EXPECT_EQ(result.source_refs, c.source_refs);
        // Compared before the members, so that an absent set cannot pass for an empty one.
        EXPECT_EQ(result.reachable_nodes.has_value(), c.reachable.has_value());
        if (c.reachable) {
            EXPECT_EQ(members(result.reachable_nodes), *c.reachable);
        }
        EXPECT_EQ(projectionIds(result), c.projections);
        // Counts cover every document of the table when nothing matched.
        ASSERT_EQ(result.facet_counts.size(), 1U);
        ASSERT_EQ(result.facet_counts[0].counts.size(), 1U);
        EXPECT_EQ(result.facet_counts[0].counts[0].cardinality, 2U);
    }

    const Database db = seeded();
    CompositeQuery missing = query_executor::fixtureQuery();
    // An unknown table is an error, whereas the unknown facet in the first variant only leads to
    // an empty match.
    missing.table_name = "no_such_table";
    EXPECT_EQ(test_support::errorOf([&] { query_executor::Runtime::init(db).execute(missing); }),
              Error::MissingRow);
}

TEST(CompositeQuery, SourceRefsAreLookedUpFiveHundredAtATime) {
    const Database db = test_support::schemaDb();
    // Documents 0, 500 and 1000 fall into three different batches when ids are taken in order.
    // f500 has no source reference and is expected under its own id. Document 7 is among the ids
    // asked for but belongs to another workspace, so "x" must not appear.
    db.exec("INSERT INTO agent_facts(id, schema_id, content, workspace_id, doc_id, source_ref) "
            "VALUES ('f0', 's', 'c', 'default', 0, 'z-ref'), ('f500', 's', 'c', 'default', 500, "
            "NULL), ('f1000', 's', 'c', 'default', 1000, 'a-ref'), ('w9', 's', 'c', 'w9', 7, 'x')");
    roaring::Bitmap documents;
    // The upper bound is included, which makes 1001 documents: two full batches and one with a
    // single id.
    for (std::uint32_t d = 0; d <= 1000; ++d) {
        documents.add(d);
    }
    std::vector<std::string> statements;
    // SQLite calls back for each statement that starts running. The lambda captures nothing, as a
    // C callback requires, so the list is handed over through the context pointer.
    sqlite3_trace_v2(
        db.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) {
            // sqlite3_sql returns the text with its placeholders and not the bound values, which
            // is what makes counting the question marks below possible.
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
            static_cast<std::vector<std::string>*>(ctx)->emplace_back(sql != nullptr ? sql : "");
            return 0;
        },
        &statements);
    const std::vector<std::string> refs =
        query_executor::loadSourceRefsForDocs(db, "default", documents);
    // Tracing must end here, or the plan check at the end would add its own statements to the
    // list.
    sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
    // Sorted over all batches: "a-ref" comes from the last document and still stands first.
    EXPECT_EQ(refs, (std::vector<std::string>{"a-ref", "f500", "z-ref"}));
    std::vector<std::size_t> batch_sizes;
    for (const std::string& sql : statements) {
        // Any other statement run during the look-up would fail here before its placeholders are
        // counted as a batch.
        ASSERT_TRUE(sql.starts_with(query_executor::sql::kSourceRefsPrefixSql)) << sql;
        // One placeholder is not a document id but the workspace, so 501 question marks mean a
        // batch of 500.
        batch_sizes.push_back(static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?')) -
                              1);
    }
    EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{500, 500, 1}));
    // The prefix ends inside an open list, so two ids and the bracket complete it. The index name
    // is the one SQLite gives to an index it creates for a constraint, so changing the table's
    // constraints can change it. The final false means that a sort in the plan fails the check.
    const test_support::IndexedPlan plans[] = {
        {std::string(query_executor::sql::kSourceRefsPrefixSql) + "?2,?3)", "agent_facts",
         "sqlite_autoindex_agent_facts_2", false}};
    test_support::expectIndexedPlans(db, plans);
}

TEST(Simulation, SummaryOfTheFixtureRun) {
    // An empty database without a schema: the simulation has to create all it needs by itself.
    const Database db = Database::openInMemory();
    const tool::SimulationSummary summary = tool::runStandaloneSimulation(db);
    // Comparing the whole string also fixes the order of the fields. The three query counts of 2
    // agree with the fixture query above: documents 1 and 3, nodes 1 and 2, and two projections.
    EXPECT_EQ(tool::simulationSummaryJson(summary),
              R"({"queue_msg_id":1,"query_docs":2,"query_reachable_nodes":2,)"
              R"("query_projections":2,"workspace_tables":1,"pack_rows":1,"traverse_rows":1,)"
              R"("export_tables":1})");
}

} // namespace
} // namespace tool_cmd_demo_test
