// The functions refused wherever they run, and FTS5's bm25 of linear cost: its scores against
// SQLite's own, bit for bit, on random tables and queries and through the BM25 search.
#include "backend/writer/client_sql_policy.hpp"
#include "backend/writer/client_sql_refusals.hpp"
#include "base/errors.hpp"
#include "search/search_sqlite.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace client_sql_refusals_test {
namespace {

using facet_sqlite::Database;

std::string sqlLiteral(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    return out + "'";
}

// A random full-text table, the same on SQLite's own connection and on one with the refusals.
// Terms are drawn unevenly, so that some are in more than half the rows (where SQLite raises the
// inverse document frequency to its floor) and some in few.
struct Corpus {
    int columns = 1;
    std::string detail;
    std::vector<std::string> rows;
};

const std::vector<std::string> kTerms = {"ant", "bee", "cat", "dog", "eel", "fox", "gnu"};

std::string randomTerm(std::mt19937& rng) {
    // Squared, so that the first terms are the common ones.
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    return kTerms[static_cast<std::size_t>(u * u * static_cast<double>(kTerms.size()))];
}

void fill(const Database& db, const Corpus& corpus) {
    std::string columns;
    for (int c = 0; c < corpus.columns; ++c) {
        columns += "c" + std::to_string(c) + ", ";
    }
    db.exec("CREATE VIRTUAL TABLE f USING fts5(" + columns + "detail=" + corpus.detail + ")");
    for (const std::string& row : corpus.rows) {
        db.exec("INSERT INTO f VALUES (" + row + ")");
    }
}

Corpus randomCorpus(std::mt19937& rng) {
    Corpus corpus;
    corpus.columns = 1 + static_cast<int>(rng() % 3);
    corpus.detail = std::vector<std::string>{"full", "column", "none"}[rng() % 3];
    const std::size_t row_count = 1 + rng() % 30;
    for (std::size_t r = 0; r < row_count; ++r) {
        std::string row;
        for (int c = 0; c < corpus.columns; ++c) {
            std::string text;
            const std::size_t tokens = rng() % 25;
            for (std::size_t t = 0; t < tokens; ++t) {
                text += (t == 0 ? "" : " ") + randomTerm(rng);
            }
            row += (c == 0 ? "" : ", ") + sqlLiteral(text);
        }
        corpus.rows.push_back(row);
    }
    return corpus;
}

// A query of every kind FTS5 parses: terms, AND, OR, NOT, phrases, NEAR, prefixes, column
// filters and repeated terms. (Some are errors under detail=none or column: the same error.)
std::string randomQuery(std::mt19937& rng, int columns) {
    const std::string a = randomTerm(rng);
    const std::string b = randomTerm(rng);
    const std::string c = randomTerm(rng);
    const std::string column = "c" + std::to_string(rng() % static_cast<unsigned>(columns));
    switch (rng() % 10) {
    case 0:
        return a;
    case 1:
        return a + " " + b;
    case 2:
        return a + " OR " + b + " OR " + c;
    case 3:
        return a + " NOT " + b;
    case 4:
        return "\"" + a + " " + b + "\"";
    case 5:
        return "NEAR(" + a + " " + b + ", " + std::to_string(rng() % 4) + ")";
    case 6:
        return a.substr(0, 1) + "*";
    case 7:
        return column + " : " + a + " OR " + b;
    case 8:
        return a + " " + a + " " + a + " OR " + b;
    default:
        return "(" + a + " OR " + b + ") " + c;
    }
}

// Weights as numbers, as text, as NULL, fewer or more than the columns.
const std::vector<std::string> kWeights = {"", ", 2.0", ", 1.0, 0.5, 3", ", '2.5', NULL", ", -1"};

TEST(Fts5Bm25, ScoresAreSqlitesOwnOnRandomTablesAndQueries) {
    std::mt19937 rng(20240611);
    int compared = 0;
    for (int table = 0; table < 40; ++table) {
        const Corpus corpus = randomCorpus(rng);
        const Database sqlite = Database::openInMemory();
        const Database ours = Database::openInMemory();
        http_app::installClientSqlRefusals(ours);
        fill(sqlite, corpus);
        fill(ours, corpus);
        for (int q = 0; q < 12; ++q) {
            const std::string match = sqlLiteral(randomQuery(rng, corpus.columns));
            const std::string weights = kWeights[rng() % kWeights.size()];
            // The call per row, the rank column through FTS5's sorter, and a rank given in the
            // query.
            for (const std::string& sql :
                 {"SELECT rowid, bm25(f" + weights + ") FROM f WHERE f MATCH " + match,
                  "SELECT rowid, rank FROM f WHERE f MATCH " + match + " ORDER BY rank",
                  "SELECT rowid, rank FROM f WHERE f MATCH " + match + " AND rank MATCH 'bm25(" +
                      (weights.empty() ? "" : weights.substr(2)) + ")' ORDER BY rank, rowid"}) {
                const std::vector<std::string> expected = test_support::linesOrError(sqlite, sql);
                EXPECT_EQ(test_support::linesOrError(ours, sql), expected)
                    << corpus.detail << ": " << sql;
                compared += expected.size() > 0 && expected[0].rfind("error", 0) != 0 ? 1 : 0;
            }
        }
    }
    // Most statements find rows: the comparison is not of empty answers.
    EXPECT_GT(compared, 600);
}

// The backend's BM25 search runs bm25 on the connections that have the replacement: its hits
// and their scores are the ones SQLite's own gives.
TEST(Fts5Bm25, BackendSearchAnswersAsWithSqlitesOwn) {
    const Database sqlite = test_support::schemaDb();
    const Database ours = test_support::schemaDb();
    http_app::installClientSqlRefusals(ours);
    std::mt19937 rng(7);
    for (std::uint64_t doc = 1; doc <= 200; ++doc) {
        std::string content;
        for (std::size_t t = 0, n = 1 + rng() % 40; t < n; ++t) {
            content += randomTerm(rng) + " ";
        }
        for (const Database* db : {&sqlite, &ours}) {
            search_sqlite::syncSearchDocument(*db, doc % 3 == 0 ? 8 : 7, doc, content, "plain");
        }
    }
    for (int q = 0; q < 50; ++q) {
        std::string query;
        for (std::size_t t = 0, n = 1 + rng() % 6; t < n; ++t) {
            query += randomTerm(rng) + " ";
        }
        const auto expected = search_sqlite::searchFts5Bm25(sqlite, 7, query, 20);
        const auto answered = search_sqlite::searchFts5Bm25(ours, 7, query, 20);
        ASSERT_EQ(answered.size(), expected.size()) << query;
        ASSERT_FALSE(expected.empty()) << query;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(answered[i].doc_id, expected[i].doc_id) << query;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(answered[i].score),
                      std::bit_cast<std::uint64_t>(expected[i].score))
                << query;
        }
    }
}

// Each refused function fails when it runs, under any number of arguments, with the policy's
// words; the policy refuses each by name too. A schema that names them, planted while SQLite's
// own served, still loads: only what evaluates them fails.
TEST(ClientSqlRefusals, RefusedFunctionsFailWhereverTheyRun) {
    const test_support::TempDir dir;
    const std::string path = dir.file("planted.sqlite");
    {
        const Database planting = Database::open(path);
        planting.exec("CREATE TABLE t(a TEXT, g AS (json_patch('{}', a)), "
                      "c CHECK (json_patch('{}', '{}') <> ''))");
        planting.exec("CREATE INDEX t_g ON t(g)");
        planting.exec("CREATE VIRTUAL TABLE r USING rtree(id, x0, x1)");
        planting.exec("CREATE TABLE u(a, d DEFAULT (rtreecheck('r')))");
        planting.exec("CREATE TABLE clean(a)");
        planting.exec("INSERT INTO t(a) VALUES ('{}')");
    }
    const Database db = Database::open(path);
    http_app::installClientSqlRefusals(db);
    const auto refusal = [](std::string_view name) {
        return std::vector<std::string>{"error 23 not authorized to use function: " +
                                        std::string(name)};
    };
    for (const std::string_view name : http_app::functionsRefusedWhereverTheyRun()) {
        EXPECT_EQ(http_app::authorizeClientSqlAction(db.handle(), SQLITE_FUNCTION, nullptr,
                                                     std::string(name).c_str(), nullptr, nullptr),
                  SQLITE_DENY)
            << name;
        for (const char* args : {"", "'{}'", "'{}', '{}'", "'r', 1, 2"}) {
            const std::string sql = "SELECT " + std::string(name) + "(" + args + ")";
            EXPECT_EQ(test_support::linesOrError(db, sql), refusal(name)) << sql;
        }
    }
    EXPECT_EQ(test_support::linesOrError(db, "SELECT g FROM t"), refusal("json_patch"));
    EXPECT_EQ(test_support::linesOrError(db, "INSERT INTO t(a) VALUES ('{}')"),
              refusal("json_patch"));
    EXPECT_EQ(test_support::linesOrError(db, "INSERT INTO u(a) VALUES (1)"), refusal("rtreecheck"));
    EXPECT_EQ(test_support::linesOrError(db, "SELECT a FROM t"), std::vector<std::string>{"'{}'"});
    EXPECT_EQ(test_support::linesOrError(db, "INSERT INTO clean VALUES (1) RETURNING a"),
              std::vector<std::string>{"1"});
}

// FTS5 runs an auxiliary function for its rank column with no call in the statement: the
// highlight and snippet it would run are refused there too, and bm25 keeps its place.
TEST(ClientSqlRefusals, Fts5RankRunsNoRefusedFunction) {
    const Database sqlite = Database::openInMemory();
    const Database ours = Database::openInMemory();
    http_app::installClientSqlRefusals(ours);
    for (const Database* db : {&sqlite, &ours}) {
        db->exec("CREATE VIRTUAL TABLE f USING fts5(a)");
        db->exec("INSERT INTO f VALUES ('the quick brown fox')");
        db->exec("CREATE VIRTUAL TABLE g USING fts5(a)");
        db->exec("INSERT INTO g VALUES ('the lazy dog')");
        db->exec("INSERT INTO g(g, rank) VALUES ('rank', 'snippet(0, ''['', '']'', ''...'', 4)')");
    }
    struct Case {
        std::string sql;
        std::string error; // empty: answered as SQLite's own answers
    };
    const std::string refused = "error 23 not authorized to use function: ";
    const std::vector<Case> cases = {
        {"SELECT rank FROM f WHERE f MATCH 'fox' AND rank MATCH 'highlight(0, ''['', '']'')'",
         refused + "highlight"},
        // FTS5 ranks through a statement of its own here, and passes on only the code.
        {"SELECT rank FROM g WHERE g MATCH 'dog' ORDER BY rank", "error 23 authorization denied"},
        {"SELECT rank FROM g WHERE g MATCH 'dog'", refused + "snippet"},
        {"SELECT highlight(f, 0, '[', ']') FROM f WHERE f MATCH 'fox'", refused + "highlight"},
        {"SELECT rowid, rank FROM f WHERE f MATCH 'fox' ORDER BY rank", ""},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> own = test_support::linesOrError(sqlite, c.sql);
        ASSERT_EQ(own.at(0).rfind("error", 0), std::string::npos) << c.sql;
        EXPECT_EQ(test_support::linesOrError(ours, c.sql),
                  c.error.empty() ? own : std::vector<std::string>{c.error})
            << c.sql;
    }
}

// SQLite's own bm25 reads a row's matches through its instance list, which costs the square of
// the query's phrases for each match; this one reads each phrase's matches once. A row of 2,000
// copies of a term, matched by a query of n copies of it: this one grows with n, SQLite's own with
// n^2.
TEST(ClientSqlRefusalsGrowth, Bm25IsLinearInThePhrasesOfItsQuery) {
    const Database db = Database::openInMemory();
    http_app::installClientSqlRefusals(db);
    db.exec("CREATE VIRTUAL TABLE f USING fts5(a)");
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += "a ";
    }
    db.exec("INSERT INTO f VALUES ('" + text + "')");
    const auto seconds = [&db](std::size_t n) {
        std::string query;
        for (std::size_t i = 0; i < n; ++i) {
            query += "a ";
        }
        const std::string sql = "SELECT bm25(f) FROM f WHERE f MATCH '" + query + "'";
        std::vector<std::string> answer;
        const double spent = test_support::threadCpuSecondsPerCall([&] {
            answer = test_support::linesOrError(db, sql);
            return answer.size() == 1 && answer[0].rfind("error", 0) == std::string::npos;
        });
        EXPECT_EQ(answer.size(), 1U);
        EXPECT_EQ(answer.at(0).rfind("error", 0), std::string::npos) << answer.at(0);
        return spent;
    };
    // About 8 here, 13 at most on a loaded machine (the MATCH alone, FTS5's parse of the query
    // included, grows about 16 times); 46 to 65 for SQLite's own. A spell of load that slows every
    // call of one size in an attempt seldom lasts through three; the first attempt within the bound
    // answers.
    double least = std::numeric_limits<double>::infinity();
    for (int attempt = 0; attempt < 3 && least >= 24.0; ++attempt) {
        least = std::min(least, test_support::cpuGrowth(seconds, 100, 8));
    }
    EXPECT_LT(least, 24.0);
}

} // namespace
} // namespace client_sql_refusals_test
