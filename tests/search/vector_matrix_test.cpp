// The exact vector channel over decoded matrices kept in memory: it must give the very matches,
// scores and errors of the scan through SQLite, see every commit made before a search, and hold
// no more than its budget.
#include "base/errors.hpp"
#include "search/search_sqlite.hpp"
#include "search/vector_matrix.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vector_matrix_test {
namespace {

using facet_sqlite::Database;
using interfaces::VectorSearchMatch;
using test_support::errorOf;

constexpr auto kCosine = interfaces::VectorDistanceMetric::cosine;

// Matches as exact text: ids and the bits of both scores.
std::vector<std::string> exactly(const std::vector<VectorSearchMatch>& matches) {
    std::vector<std::string> out;
    for (const VectorSearchMatch& m : matches) {
        out.push_back(std::to_string(m.doc_id) + " " +
                      std::to_string(std::bit_cast<std::uint64_t>(m.similarity)) + " " +
                      std::to_string(std::bit_cast<std::uint64_t>(m.distance)));
    }
    return out;
}

// A file in WAL mode, as the backend keeps it, with the schema; the cache reads it through a
// connection of its own, so every write here is another connection's commit to it.
struct VectorFile {
    test_support::TempDir dir;
    std::string path = dir.file("vectors.sqlite");
    Database db = open(path);

    static Database open(const std::string& path) {
        Database db = Database::open(path);
        db.applyStandaloneSchema();
        db.exec("PRAGMA journal_mode = WAL");
        return db;
    }

    void add(std::uint64_t table, std::uint64_t doc, const std::vector<float>& embedding) {
        db.exec("INSERT OR IGNORE INTO search_documents(table_id, doc_id, content) VALUES (" +
                std::to_string(table) + ", " + std::to_string(doc) + ", '')");
        search_sqlite::upsertSearchEmbedding(db, table, doc, embedding);
    }
    void fact(std::uint64_t doc, const std::string& workspace, const std::string& valid_until) {
        db.exec("INSERT OR REPLACE INTO agent_facts(id, schema_id, content, doc_id, workspace_id, "
                "valid_until_unix) VALUES ('f" +
                std::to_string(doc) + "', 's', 'c', " + std::to_string(doc) + ", '" + workspace +
                "', " + valid_until + ")");
    }
};

// Both variants, through the cache and through SQLite, for several limits: the same text.
void expectSameAsSqlite(const Database& db, vector_matrix::MatrixCache& cache, std::uint64_t table,
                        const std::vector<float>& query,
                        const std::vector<std::string>& workspaces) {
    for (const std::size_t limit : {1, 3, 10, 1000}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        ASSERT_EQ(
            exactly(
                search_sqlite::searchEmbeddingExactTopK(db, &cache, table, query, limit, kCosine)),
            exactly(search_sqlite::searchEmbeddingExactTopK(db, table, query, limit, kCosine)));
        for (const std::string& workspace : workspaces) {
            SCOPED_TRACE("workspace " + workspace);
            ASSERT_EQ(exactly(search_sqlite::searchEmbeddingExactTopKWorkspace(
                          db, &cache, table, workspace, query, limit, kCosine)),
                      exactly(search_sqlite::searchEmbeddingExactTopKWorkspace(
                          db, table, workspace, query, limit, kCosine)));
        }
    }
}

// Awkward values a stored vector or a query may hold.
float randomComponent(std::mt19937& rng) {
    std::normal_distribution<float> normal(0.0F, 1.0F);
    switch (rng() % 40) {
    case 0:
        return 0.0F;
    case 1:
        return -0.0F;
    case 2:
        return std::numeric_limits<float>::denorm_min() * static_cast<float>(1 + rng() % 9);
    case 3:
        return 3e38F * (rng() % 2 == 0 ? 1.0F : -1.0F);
    case 4:
        return 1e-30F;
    default:
        return normal(rng);
    }
}

TEST(MatrixSearch, AgreesWithTheScanThroughSqlite) {
    VectorFile file;
    vector_matrix::MatrixCache cache(file.path, 1000);
    std::mt19937 rng(5);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::string valid_until[] = {"NULL",
                                       "strftime('%s','now') + 3600",
                                       "1",
                                       "strftime('%s','now') - 10.5",
                                       "4102444800.25",
                                       "'later'",
                                       "x'00'"};
    // Row counts that leave partial blocks and partial groups of blocks; dimensions of all sizes.
    const std::pair<std::size_t, std::size_t> shapes[] = {{203, 17}, {37, 1}, {64, 64}, {9, 3}};
    std::uint64_t doc = 1;
    for (std::size_t s = 0; s < std::size(shapes); ++s) {
        const auto [rows, dims] = shapes[s];
        const std::uint64_t table = 1 + s % 2;
        std::vector<float> previous(dims, 1.0F);
        for (std::size_t r = 0; r < rows; ++r, ++doc) {
            std::vector<float> v(dims);
            for (float& x : v) {
                x = randomComponent(rng);
            }
            switch (rng() % 12) {
            case 0:
                v = previous; // ties
                break;
            case 1:
                std::fill(v.begin(), v.end(), 0.0F);
                break;
            case 2:
                v[rng() % dims] = nan;
                break;
            case 3:
                v[rng() % dims] = inf;
                break;
            default:
                break;
            }
            previous = v;
            file.add(table, doc, v);
            if (rng() % 4 != 0) {
                file.fact(doc, rng() % 3 == 0 ? "b" : "a",
                          valid_until[rng() % std::size(valid_until)]);
            }
        }
        for (int q = 0; q < 6; ++q) {
            std::vector<float> query(dims);
            for (float& x : query) {
                x = randomComponent(rng);
            }
            if (q == 4) {
                std::fill(query.begin(), query.end(), 0.0F);
            } else if (q == 5) {
                query[0] = nan;
            }
            SCOPED_TRACE("shape " + std::to_string(s) + " query " + std::to_string(q));
            expectSameAsSqlite(file.db, cache, table, query, {"a", "b", "nobody"});
        }
    }
    EXPECT_GT(cache.bytesHeld(), 0U);
}

// Every kind of change another connection commits (the backend's writer, its SQL endpoint or
// another process) must reach the next search through the cache.
TEST(MatrixSearch, SeesEveryCommit) {
    VectorFile file;
    for (std::uint64_t doc = 1; doc <= 20; ++doc) {
        file.add(1, doc, {static_cast<float>(doc), 1.0F, -2.0F});
        file.fact(doc, doc % 2 == 0 ? "a" : "b", "NULL");
    }
    vector_matrix::MatrixCache cache(file.path, 1000);
    const std::vector<float> query{20.0F, 1.0F, -2.0F};
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"blob rewritten in place",
         [&] {
             file.db.exec(
                 "UPDATE search_embeddings SET embedding_blob = x'0000a0410000803f00000000' "
                 "WHERE doc_id = 3");
         }},
        {"embedding added",
         [&] {
             file.add(1, 21, {30.0F, 1.0F, -2.0F});
         }},
        {"embedding removed",
         [&] { file.db.exec("DELETE FROM search_embeddings WHERE doc_id = 20"); }},
        {"embedding of another size",
         [&] {
             file.add(1, 19, {1.0F, 2.0F});
         }},
        {"fact moved to another workspace",
         [&] { file.db.exec("UPDATE agent_facts SET workspace_id = 'a' WHERE doc_id = 5"); }},
        {"fact expired",
         [&] { file.db.exec("UPDATE agent_facts SET valid_until_unix = 1 WHERE doc_id = 18"); }},
        {"fact deleted", [&] { file.db.exec("DELETE FROM agent_facts WHERE doc_id = 16"); }},
        {"fact and embedding written to another workspace",
         [&] {
             file.add(1, 22, {25.0F, 1.0F, -2.0F});
             file.fact(22, "c", "NULL");
         }},
        {"fact of another workspace rewritten in place",
         [&] { file.db.exec("UPDATE agent_facts SET content = 'd' WHERE doc_id = 22"); }},
        {"embedding of another table added",
         [&] {
             file.add(2, 1, {1.0F, 1.0F, 1.0F});
         }},
        {"blob rewritten in place by a second connection",
         [&] {
             Database second = Database::open(file.path);
             second.exec(
                 "UPDATE search_embeddings SET embedding_blob = x'0000c8410000803f00000000' "
                 "WHERE table_id = 1 AND doc_id = 7");
         }},
        {"fact moved by a second connection in a transaction of several statements",
         [&] {
             Database second = Database::open(file.path);
             second.exec(
                 "BEGIN; UPDATE agent_facts SET workspace_id = 'b' WHERE doc_id = 7; "
                 "UPDATE agent_facts SET valid_until_unix = NULL WHERE doc_id = 18; COMMIT");
         }},
        {"every embedding deleted", [&] { file.db.exec("DELETE FROM search_embeddings"); }},
    };
    const std::vector<std::string> workspaces{"a", "b", "c"};
    expectSameAsSqlite(file.db, cache, 1, query, workspaces);
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        // The matrix and its workspaces' rows are built before the change.
        expectSameAsSqlite(file.db, cache, 1, query, workspaces);
        ASSERT_GT(cache.bytesHeld(), 0U);
        change();
        expectSameAsSqlite(file.db, cache, 1, query, workspaces);
    }
}

// After a commit, the first search of a (table, dims) reads SQLite, as before matrices were kept,
// and a later one at the same data version builds the matrix; a commit of any connection, whatever
// it touched, starts over.
TEST(MatrixSearch, BuildsOnTheSecondSearchAtADataVersion) {
    VectorFile file;
    for (std::uint64_t doc = 1; doc <= 20; ++doc) {
        file.add(1, doc, {static_cast<float>(doc), 1.0F});
        file.fact(doc, "a", "NULL");
    }
    vector_matrix::MatrixCache cache(file.path, 1000);
    const std::vector<float> query{3.0F, 1.0F};
    const auto search = [&] {
        return exactly(search_sqlite::searchEmbeddingExactTopKWorkspace(file.db, &cache, 1, "a",
                                                                        query, 5, kCosine));
    };
    const auto expected = [&] {
        return exactly(
            search_sqlite::searchEmbeddingExactTopKWorkspace(file.db, 1, "a", query, 5, kCosine));
    };
    const std::function<void()> commits[] = {
        [&] { file.fact(30, "other", "NULL"); },
        [&] {
            file.add(1, 4, {-3.0F, 1.0F});
        },
        [&] {
            Database second = Database::open(file.path);
            second.exec("UPDATE agent_facts SET valid_until_unix = 1 WHERE doc_id = 5");
        },
    };
    EXPECT_EQ(search(), expected());
    EXPECT_EQ(cache.bytesHeld(), 0U);
    for (const auto& commit : commits) {
        EXPECT_EQ(search(), expected());
        EXPECT_GT(cache.bytesHeld(), 0U);
        commit();
        EXPECT_EQ(search(), expected());
        EXPECT_EQ(cache.bytesHeld(), 0U);
    }
}

// A workspace's rows are the same whichever search builds the matrix: a search of the whole table
// (each workspace's rows joined when it is first searched) or a workspace search (every
// workspace's rows read with the matrix). The facts include a workspace stored as a blob, which
// no name equals, a fact of a doc id that only another table holds, expired facts and rows of
// another dimension count.
TEST(MatrixSearch, WorkspaceRowsWhicheverSearchBuilds) {
    VectorFile file;
    const std::string valid_until[] = {"NULL", "1", "strftime('%s','now') + 3600", "'later'"};
    for (std::uint64_t doc = 1; doc <= 40; ++doc) {
        file.add(1, doc, {static_cast<float>(doc % 7), 1.0F, static_cast<float>(doc % 3)});
        if (doc % 5 != 0) {
            file.fact(doc, doc % 2 == 0 ? "a" : "b", valid_until[doc % std::size(valid_until)]);
        }
    }
    file.add(1, 41, {1.0F, 2.0F});
    file.fact(41, "a", "NULL");
    file.add(2, 50, {1.0F, 1.0F, 1.0F});
    file.fact(50, "a", "NULL");
    file.db.exec("UPDATE agent_facts SET workspace_id = CAST('a' AS BLOB) WHERE doc_id = 12");
    const std::vector<float> query{3.0F, 1.0F, 2.0F};
    const std::vector<std::string> workspaces{"a", "b", "nobody"};
    for (const bool table_first : {true, false}) {
        SCOPED_TRACE(table_first ? "the table's search builds" : "a workspace's search builds");
        vector_matrix::MatrixCache cache(file.path, 1000);
        for (int search = 0; search < 2; ++search) {
            if (table_first) {
                search_sqlite::searchEmbeddingExactTopK(file.db, &cache, 1, query, 5, kCosine);
            } else {
                search_sqlite::searchEmbeddingExactTopKWorkspace(file.db, &cache, 1, "b", query, 5,
                                                                 kCosine);
            }
        }
        ASSERT_GT(cache.bytesHeld(), 0U);
        expectSameAsSqlite(file.db, cache, 1, query, workspaces);
    }
}

// A row that is not a valid embedding fails a search that would score it, as the scan does: any
// search of its table, and a workspace search only while it is a live fact of that workspace.
TEST(MatrixSearch, BadRowsFailTheSearchesThatScoreThem) {
    VectorFile file;
    file.add(1, 1, {1.0F, 0.0F});
    file.add(1, 2, {0.0F, 1.0F});
    file.add(1, 3, {1.0F, 1.0F});
    file.fact(1, "a", "NULL");
    file.fact(2, "b", "NULL");
    file.fact(3, "c", "1");
    file.db.exec("PRAGMA foreign_keys = OFF");
    vector_matrix::MatrixCache cache(file.path, 1000);
    const std::vector<float> query{1.0F, 0.0F};
    const char* corruptions[] = {
        "UPDATE search_embeddings SET embedding_blob = zeroblob(12) WHERE doc_id = 2",
        "UPDATE search_embeddings SET embedding_blob = zeroblob(0) WHERE doc_id = 2",
        "UPDATE search_embeddings SET doc_id = -2 WHERE doc_id = 2; "
        "UPDATE agent_facts SET doc_id = -2 WHERE doc_id = 2",
    };
    for (const char* sql : corruptions) {
        SCOPED_TRACE(sql);
        file.db.exec("DELETE FROM search_embeddings WHERE doc_id IN (2, -2); "
                     "UPDATE agent_facts SET doc_id = 2 WHERE doc_id = -2");
        file.add(1, 2, {0.0F, 1.0F});
        file.db.exec(sql);
        for (const char* workspace : {"", "a", "b"}) {
            const auto viaCache = [&] {
                return *workspace == '\0' ? search_sqlite::searchEmbeddingExactTopK(
                                                file.db, &cache, 1, query, 5, kCosine)
                                          : search_sqlite::searchEmbeddingExactTopKWorkspace(
                                                file.db, &cache, 1, workspace, query, 5, kCosine);
            };
            const auto viaSqlite = [&] {
                return *workspace == '\0'
                           ? search_sqlite::searchEmbeddingExactTopK(file.db, 1, query, 5, kCosine)
                           : search_sqlite::searchEmbeddingExactTopKWorkspace(file.db, 1, workspace,
                                                                              query, 5, kCosine);
            };
            const auto expected = errorOf([&] { viaSqlite(); });
            EXPECT_EQ(errorOf([&] { viaCache(); }), expected) << "workspace '" << workspace << "'";
            if (!expected) {
                EXPECT_EQ(exactly(viaCache()), exactly(viaSqlite()));
            }
        }
    }
    // The bad row is another workspace's or an expired fact's: those searches succeed.
    EXPECT_EQ(errorOf([&] {
                  search_sqlite::searchEmbeddingExactTopKWorkspace(file.db, &cache, 1, "a", query,
                                                                   5, kCosine);
              }),
              std::nullopt);
}

TEST(MatrixSearch, HoldsNoMoreThanItsBudget) {
    VectorFile file;
    for (std::uint64_t doc = 1; doc <= 100; ++doc) {
        file.add(1, doc, std::vector<float>(32, static_cast<float>(doc)));
        file.add(2, doc, std::vector<float>(32, 1.0F / static_cast<float>(doc)));
        file.add(3, doc, std::vector<float>(256, static_cast<float>(doc % 7)));
        file.fact(doc, "a", "NULL");
    }
    // Room for one of the 32-dimension matrices (about 16 KiB each) with its workspace rows, not
    // for two, and never for the 256-dimension one (about 102 KiB).
    const std::size_t budget = 24 * 1024;
    vector_matrix::MatrixCache cache(file.path, 1000, budget);
    std::mt19937 rng(3);
    for (int round = 0; round < 6; ++round) {
        for (const std::uint64_t table : {1, 2, 3}) {
            std::vector<float> query(table == 3 ? 256 : 32);
            for (float& x : query) {
                x = randomComponent(rng);
            }
            expectSameAsSqlite(file.db, cache, table, query, {"a"});
            EXPECT_LE(cache.bytesHeld(), budget);
        }
    }
    EXPECT_GT(cache.bytesHeld(), 0U);
}

// A file of `rows` 4-dimension embeddings in table 1, the facts of all but every tenth in
// workspace "a" and of every tenth in "b".
void addManyRows(VectorFile& file, std::uint64_t rows) {
    file.db.exec("BEGIN");
    for (std::uint64_t doc = 1; doc <= rows; ++doc) {
        const auto x = static_cast<float>(doc % 97);
        file.add(1, doc, {x, 1.0F, -x, static_cast<float>(doc % 5)});
        file.fact(doc, doc % 10 == 0 ? "b" : "a", "NULL");
    }
    file.db.exec("COMMIT");
}

// A build runs for one search, holding the cache's lock; when that search's client hangs up, the
// build must end (its statement interrupted), keep nothing, and leave the cache to build again
// for the next search. Each way a search reads SQLite into the cache: a table search's matrix, a
// workspace search's matrix with every workspace's rows, and one workspace's rows joined to a kept
// matrix.
TEST(MatrixSearch, ABuildEndsWhenItsClientHasGoneAndKeepsNothing) {
    VectorFile file;
    const std::vector<float> query{3.0F, 1.0F, -2.0F, 1.0F};
    // A build reads what a scan does and copies it besides: this is several times the interval at
    // which its stop check is asked.
    addManyRows(file, 3000);
    test_support::doubleTableOneUntilAScanTakes(file.db, std::chrono::milliseconds(20), [&] {
        search_sqlite::searchEmbeddingExactTopK(file.db, 1, query, 5, kCosine);
    });
    const auto table = [&](vector_matrix::MatrixCache& cache,
                           const vector_matrix::StopCheck& stopped) {
        return exactly(search_sqlite::searchEmbeddingExactTopK(file.db, &cache, 1, query, 5,
                                                               kCosine, stopped));
    };
    const auto inA = [&](vector_matrix::MatrixCache& cache,
                         const vector_matrix::StopCheck& stopped) {
        return exactly(search_sqlite::searchEmbeddingExactTopKWorkspace(
            file.db, &cache, 1, "a", query, 5, kCosine, stopped));
    };
    const auto expectedTable =
        exactly(search_sqlite::searchEmbeddingExactTopK(file.db, 1, query, 5, kCosine));
    const auto expectedA = exactly(
        search_sqlite::searchEmbeddingExactTopKWorkspace(file.db, 1, "a", query, 5, kCosine));
    using Search = std::function<std::vector<std::string>(vector_matrix::MatrixCache&,
                                                          const vector_matrix::StopCheck&)>;
    struct Case {
        const char* name;
        // Run before the search whose client hangs up, without a stop check.
        std::vector<Search> before;
        Search search;
        const std::vector<std::string>& expected;
    };
    const Case cases[] = {
        {"the matrix of a table search", {table}, table, expectedTable},
        {"the matrix with every workspace's rows", {inA}, inA, expectedA},
        {"one workspace's rows joined to a kept matrix", {table, table}, inA, expectedA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vector_matrix::MatrixCache cache(file.path, 1000);
        for (const Search& search : c.before) {
            search(cache, {});
        }
        const std::size_t held = cache.bytesHeld();

        int asked = 0;
        {
            const vector_matrix::StopCheck gone = [&asked] {
                ++asked;
                return true;
            };
            // Interrupted in a step, or, on a machine busy enough that the first look comes
            // before a statement of the build has been prepared, in that prepare.
            const std::optional<Error> error = errorOf([&] { c.search(cache, gone); });
            EXPECT_TRUE(error == Error::StepFailed || error == Error::PrepareFailed)
                << (error ? errorName(*error) : "no error");
        }
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(cache.bytesHeld(), held);

        // The lock is free, the check that went with its search is no longer asked, and the next
        // search builds what the stopped one did not keep, or reads SQLite.
        int asked_while_here = 0;
        const vector_matrix::StopCheck here = [&asked_while_here] {
            ++asked_while_here;
            return false;
        };
        EXPECT_EQ(c.search(cache, here), c.expected);
        EXPECT_GT(asked_while_here, 0);
        EXPECT_GT(cache.bytesHeld(), held);
        EXPECT_EQ(c.search(cache, {}), c.expected);
        EXPECT_EQ(table(cache, {}), expectedTable);
    }
}

// When one workspace's rows do not fit beside the matrix, that workspace's searches read SQLite;
// the matrix stays for the table's searches and the other workspaces'.
TEST(MatrixSearch, AWorkspaceTooLargeForTheBudgetLeavesTheMatrixToTheOthers) {
    VectorFile file;
    addManyRows(file, 3000);
    const std::vector<float> query{3.0F, 1.0F, -2.0F, 1.0F};
    // The matrix takes about 120 KiB, the rows of "a" about 85 KiB, those of "b" about 10 KiB.
    vector_matrix::MatrixCache cache(file.path, 1000, 160 * 1024);
    for (int search = 0; search < 2; ++search) {
        search_sqlite::searchEmbeddingExactTopK(file.db, &cache, 1, query, 5, kCosine);
    }
    const std::size_t matrix = cache.bytesHeld();
    ASSERT_GT(matrix, 0U);
    expectSameAsSqlite(file.db, cache, 1, query, {"a"});
    EXPECT_EQ(cache.bytesHeld(), matrix);
    expectSameAsSqlite(file.db, cache, 1, query, {"b", "a"});
    EXPECT_GT(cache.bytesHeld(), matrix);
}

// The expiry rule must be SQLite's own comparison of the stored value with the current second as
// text, for every storage class.
TEST(MatrixSearch, ExpiryComparesAsSqliteDoes) {
    const Database db = test_support::schemaDb();
    const std::int64_t now = std::time(nullptr);
    const std::string n = std::to_string(now);
    // Values far enough from the current second that the two clocks cannot disagree.
    const std::string values[] = {"NULL",        n + " + 100",  n + " - 100", n + " + 99.5",
                                  n + " - 99.5", "'" + n + "'", "'abc'",      "x'01'",
                                  "-1",          "9.5e18",      "-9.5e18",    "''"};
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        db.exec("DELETE FROM agent_facts; INSERT INTO agent_facts(id, schema_id, content, "
                "valid_until_unix) VALUES ('x', 's', 'c', " +
                value + ")");
        facet_sqlite::Statement stmt(db,
                                     "SELECT valid_until_unix, valid_until_unix IS NULL OR "
                                     "valid_until_unix > strftime('%s','now') FROM agent_facts");
        ASSERT_TRUE(stmt.step());
        EXPECT_EQ(vector_matrix::Expiry::read(stmt, 0).liveAt(now), stmt.columnInt64(1) != 0);
    }
}

TEST(MatrixSearch, StatementsReadThroughIndexes) {
    const Database db = test_support::schemaDb();
    namespace sql = vector_matrix::sql;
    const test_support::IndexedPlan plans[] = {
        {std::string(sql::kMatrixRowsSql), "search_embeddings", "(table_id=?"},
        {std::string(sql::kMatrixFactRowsSql), "e", "(table_id=?"},
        {std::string(sql::kMatrixFactRowsSql), "af", "(doc_id=?)"},
        {std::string(sql::kTableRowCountSql), "search_embeddings", "(table_id=?"},
        {std::string(sql::kWorkspaceRowsSql), "e", "COVERING INDEX"},
        {std::string(sql::kWorkspaceRowsSql), "af", "(doc_id=?)"},
    };
    test_support::expectIndexedPlans(db, plans);
}

} // namespace
} // namespace vector_matrix_test
