// The database benchmark in-process: the statistics, the savepoint scope of one timed write, and a
// whole run on a small database, which must leave every row as it found it.
#include "base/errors.hpp"
#include "db_benchmark/db_benchmark.hpp"
#include "graph/graph_sqlite_adjacency.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace db_benchmark_test {
namespace {

using facet_sqlite::Database;
using test_support::errorOf;
using test_support::lines;
using test_support::scalar;

// Every row of every table but the ones the schema installer fills, sorted per table.
std::map<std::string, std::vector<std::string>> contents(const Database& db) {
    // Takes a snapshot that two points of a test can compare. Virtual tables are left out, as are
    // the tables the installer fills.
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& row : test_support::rows(
             db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                 "AND name NOT IN ('loomcore_schema_migrations', 'bm25_stopwords', "
                 "'projection_types') AND sql NOT LIKE 'CREATE VIRTUAL%'")) {
        const std::string& table = *row[0];
        std::vector<std::string> table_rows = lines(db, "SELECT * FROM \"" + table + "\"");
        // A SELECT without ORDER BY promises no order, and a row that was deleted and put back may
        // sit elsewhere. Sorting makes the comparison depend on the values alone.
        std::sort(table_rows.begin(), table_rows.end());
        out[table] = std::move(table_rows);
    }
    return out;
}

TEST(DbBenchmarkStats, NearestRankPercentilesAndTruncatedMean) {
    struct Case {
        std::size_t n;
        std::uint64_t p50; // the rank (from 1) of the median among 1..n
        std::uint64_t p95;
    };
    // The rank is p * n rounded up. For n = 25 the median is 12.5, so rank 13, and the 95th
    // percentile is 23.75, so rank 24. For n = 2 the ranks are 1 and 2, without averaging the two
    // samples.
    const Case cases[] = {{1, 1, 1}, {2, 1, 2}, {20, 10, 19}, {25, 13, 24}};
    // A fixed seed keeps the shuffled order the same from run to run. The shuffle itself shows
    // that statsOf does not need sorted input.
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        // Samples 10, 20, ... shuffled, so the rank shows in the value.
        std::vector<std::uint64_t> samples(c.n);
        std::iota(samples.begin(), samples.end(), 1);
        for (auto& s : samples) {
            s *= 10;
        }
        std::shuffle(samples.begin(), samples.end(), rng);
        const db_benchmark::TimingStats stats = db_benchmark::statsOf(samples);
        EXPECT_EQ(stats.min_ns, 10U);
        EXPECT_EQ(stats.max_ns, c.n * 10);
        EXPECT_EQ(stats.p50_ns, c.p50 * 10);
        EXPECT_EQ(stats.p95_ns, c.p95 * 10);
        // The samples are 10 to 10n, whose mean is 10 * (n + 1) / 2. For n = 20 that is 105.
        EXPECT_EQ(stats.mean_ns, (c.n + 1) * 5);
    }
    std::vector<std::uint64_t> uneven = {2, 1, 2};
    EXPECT_EQ(db_benchmark::statsOf(uneven).mean_ns, 1U); // 5 / 3, remainder dropped
    std::vector<std::uint64_t> none;
    EXPECT_EQ(db_benchmark::statsOf(none), db_benchmark::TimingStats{});
    // With zero iterations the operation must not run even once, and the result equals the
    // statistics of an empty sample list.
    EXPECT_EQ(db_benchmark::measure(0, [] { FAIL() << "ran with zero iterations"; }),
              db_benchmark::TimingStats{});
}

TEST(DbBenchmarkStats, MeasureStopsAtTheFirstFailure) {
    int runs = 0;
    EXPECT_EQ(errorOf([&] {
                  db_benchmark::measure(5, [&] {
                      // The second of five runs fails. The error must reach the caller unchanged
                      // and the remaining three runs must not happen, so the counter stays at 2.
                      if (++runs == 2) {
                          raise(Error::StepFailed);
                      }
                  });
              }),
              Error::StepFailed);
    EXPECT_EQ(runs, 2);
}

TEST(DbBenchmarkSavepoint, FailedOperationKeepsNothingAndLeavesAutocommit) {
    const Database db = test_support::schemaDb();
    const auto writeThen = [&](std::optional<Error> failure) {
        // The failure is captured by value because the returned closure outlives this call's
        // parameter. The insert comes before the raise, so there is a written row that the
        // rollback has to remove.
        return [&db, failure] {
            db.exec("INSERT INTO workspaces(id, workspace_id) VALUES ('w-bench', 'w-bench')");
            if (failure) {
                raise(*failure);
            }
        };
    };
    EXPECT_EQ(errorOf([&] {
                  db_benchmark::runSavepointScoped(db, "graph_benchmark_mutation",
                                                   writeThen(Error::MissingRow));
              }),
              Error::MissingRow);
    // In SQLite a savepoint opened outside a transaction starts one, and rolling back to it leaves
    // it open. Autocommit is back only once the savepoint has been released as well.
    EXPECT_TRUE(db.inAutocommit());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM workspaces WHERE workspace_id = 'w-bench'"), 0);

    // A successful operation is rolled back all the same.
    db_benchmark::runSavepointScoped(db, "facet_benchmark_mutation", writeThen(std::nullopt));
    EXPECT_TRUE(db.inAutocommit());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM workspaces WHERE workspace_id = 'w-bench'"), 0);
}

TEST(DbBenchmarkRun, ReportsTheFixtureAndLeavesEveryRow) {
    const Database db = test_support::schemaDb();
    // Taken before the run, since the fixture, the timed writes and the clean-up all happen inside
    // it.
    const auto before = contents(db);
    db_benchmark::Options options;
    // With one iteration there is a single sample, so the minimum, both percentiles, the maximum
    // and the mean must all be that same number.
    options.query_iterations = 1;
    options.mutation_iterations = 1;
    const db_benchmark::Report report = db_benchmark::run(db, options);

    EXPECT_EQ(report.graph_entity_count, 4U);
    EXPECT_EQ(report.graph_relation_count, 3U);
    EXPECT_EQ(report.graph_alias_count, 0U);
    EXPECT_EQ(report.facet_toon,
              "kind: facet_counts\ntable_name: imdb_benchmark_facets\nfacet_name: category\n"
              "counts[2\t]{facet_name\tfacet_value\tcardinality\tfacet_id}:\n"
              "  category\talpha\t683\t1\n  category\tbeta\t683\t1");
    for (const std::string_view node : {"bench-start", "bench-mid-a", "bench-mid-b", "bench-end"}) {
        EXPECT_NE(report.graph_toon.find(node), std::string::npos) << node;
    }
    for (const db_benchmark::TimingStats& s :
         {report.facet_query, report.graph_query, report.facet_single_add,
          report.facet_single_remove, report.facet_single_update, report.facet_batch_update,
          report.graph_single_add, report.graph_single_remove, report.graph_single_update,
          report.graph_batch_update}) {
        EXPECT_GT(s.min_ns, 0U);
        EXPECT_EQ(s.p50_ns, s.min_ns);
        EXPECT_EQ(s.p95_ns, s.min_ns);
        EXPECT_EQ(s.max_ns, s.min_ns);
        EXPECT_EQ(s.mean_ns, s.min_ns);
    }
    EXPECT_TRUE(db.inAutocommit());
    // The run has inserted entities, relations and facets of its own by now, and none of them may
    // remain.
    EXPECT_EQ(contents(db), before);
}

// Rows that share the fixture's ids are overwritten during the run and must come back.
TEST(DbBenchmarkRun, RowsSharingTheFixtureIdsComeBack) {
    const Database db = test_support::schemaDb();
    // Entity 7 has the workspace, type and name of the fixture's start node, so the run meets an
    // existing row, and its confidence of 0.5 must return. Relation 88101 holds an id the fixture
    // uses, but joins two entities of another workspace.
    db.exec(R"(
        INSERT INTO workspaces(id, workspace_id) VALUES ('w9', 'w9');
        INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, confidence)
          VALUES (7, 'default', 'benchmark_node', 'bench-start', 0.5),
                 (8, 'w9', 'person', 'w9-a', 1.0), (9, 'w9', 'person', 'w9-b', 1.0);
        INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, target_id)
          VALUES (88101, 'w9', 'knows', 8, 9);
    )");
    const std::array<std::uint32_t, 1> ids{88101};
    // Stores the adjacency of entity 8 by hand, so the snapshot also covers the list that refers
    // to relation 88101.
    graph_sqlite::upsertAdjacency(db, graph_sqlite::AdjacencyTable::out, 8, ids);
    const auto before = contents(db);
    db_benchmark::Options options;
    options.query_iterations = 2;
    options.mutation_iterations = 2;
    const db_benchmark::Report report = db_benchmark::run(db, options);
    // Three entities existed before. The fixture has four but shares bench-start with entity 7, so
    // it adds three, and the count takes in the whole table: 3 + 3 = 6.
    EXPECT_EQ(report.graph_entity_count, 6U);
    EXPECT_EQ(contents(db), before);
}

TEST(DbBenchmarkRun, TableIdOfAnotherTableIsAConflictAndRollsBack) {
    const Database db = test_support::schemaDb();
    // Table id 88001, which the benchmark needs for itself, already belongs to a table with
    // another name in workspace w9.
    db.exec(R"(
        INSERT INTO workspaces(id, workspace_id) VALUES ('w9', 'w9');
        INSERT INTO table_semantics(table_id, workspace_id, table_schema, schema_name, table_name)
          VALUES (88001, 'w9', 'public', 'public', 'other_table');
    )");
    const auto before = contents(db);
    // The run must refuse and not take over the registered id. The checks after it show that its
    // transaction was closed and that w9's row is intact.
    EXPECT_EQ(errorOf([&] { db_benchmark::run(db, db_benchmark::Options{}); }),
              Error::TableIdConflict);
    EXPECT_TRUE(db.inAutocommit());
    EXPECT_EQ(contents(db), before);
}

TEST(DbBenchmarkRun, StatementsUseTheirIndexes) {
    const Database db = test_support::schemaDb();
    // Deleting a relation has to go straight to the row by its integer key. A scan would make the
    // timed removals depend on the size of the table.
    const test_support::IndexedPlan plans[] = {
        {std::string(db_benchmark::sql::kDeleteRelationSql), "graph_relation",
         "INTEGER PRIMARY KEY", false},
    };
    test_support::expectIndexedPlans(db, plans);
}

} // namespace
} // namespace db_benchmark_test
