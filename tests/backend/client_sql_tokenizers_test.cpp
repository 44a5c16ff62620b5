// FTS5's named tokenizers as the backend's connections have them: the same tokens and answers as
// SQLite's own, a query of too many strings refused, and a tokenization that stops once its
// client is gone.
#include "backend/writer/client_sql_refusals.hpp"
#include "backend/writer/client_sql_tokenizers.hpp"
#include "base/errors.hpp"
#include "search/search_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <string>
#include <vector>

namespace client_sql_tokenizers_test {
namespace {

using facet_sqlite::Database;
using facet_sqlite::InterruptWhenGone;

Database boundedDb() {
    Database db = Database::openInMemory();
    http_app::installClientSqlRefusals(db);
    http_app::installFullTextTokenizerBounds(db);
    return db;
}

// A client that never leaves, or one that has left.
bool stays(void*) {
    return false;
}
bool left(void*) {
    return true;
}

std::string copies(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += (i == 0 ? "" : " ") + text;
    }
    return out;
}

// The tokenizers a client can name, with arguments; and none, FTS5's default.
const std::vector<std::string> kTokenizers = {
    "",
    ", tokenize='unicode61'",
    ", tokenize=\"unicode61 remove_diacritics 0 tokenchars '-_' separators 'x'\"",
    ", tokenize='ascii'",
    ", tokenize='porter'",
    ", tokenize='porter ascii'",
    ", tokenize='trigram'",
    ", tokenize='trigram case_sensitive 1'",
};

const std::vector<std::string> kWords = {"Café",    "cafe",   "RUNNING", "runs",   "run-time",
                                         "snake_x", "naïve",  "naive",   "über",   "fox",
                                         "foxes",   "Straße", "a.b",     "日本語", "jumped"};

const std::vector<std::string> kPrefixes = {"fox", "run", "caf", "naï", "日本", "ber", "Str"};

// Every token FTS5 stored, with its row, column and position, and the answers of queries of each
// kind with their bm25 scores, through a watch: as on SQLite's own connection.
TEST(FullTextTokenizers, TokensAndAnswersAreTheOriginals) {
    std::mt19937 rng(96);
    const auto word = [&rng] { return kWords[rng() % kWords.size()]; };
    for (const std::string& tokenizer : kTokenizers) {
        const Database sqlite = Database::openInMemory();
        const Database ours = boundedDb();
        const InterruptWhenGone watch(ours, stays, nullptr);
        for (const Database* db : {&sqlite, &ours}) {
            db->exec("CREATE VIRTUAL TABLE f USING fts5(a, b" + tokenizer + ")");
            db->exec("CREATE VIRTUAL TABLE v USING fts5vocab(f, instance)");
        }
        for (int row = 0; row < 30; ++row) {
            std::string a;
            std::string b;
            for (std::size_t t = 0, n = rng() % 20; t < n; ++t) {
                a += word() + (rng() % 4 == 0 ? ", " : " ");
                b += word() + " ";
            }
            const std::string sql = "INSERT INTO f VALUES ('" + a + "', '" + b + "')";
            sqlite.exec(sql);
            ours.exec(sql);
        }
        const std::string vocab = "SELECT term, doc, col, offset FROM v ORDER BY 1, 2, 3, 4";
        const std::vector<std::string> tokens = test_support::linesOrError(sqlite, vocab);
        ASSERT_GT(tokens.size(), 100U) << tokenizer;
        EXPECT_EQ(test_support::linesOrError(ours, vocab), tokens) << tokenizer;
        for (int q = 0; q < 20; ++q) {
            const std::string w = word();
            const std::string queries[] = {
                "'" + w + "'",
                "'\"" + w + "\" OR \"" + word() + "\"'",
                "'NEAR(\"" + w + "\" \"" + word() + "\", 3)'",
                "'b : \"" + word() + " " + word() + "\"'",
                "'" + kPrefixes[rng() % kPrefixes.size()] + "*'",
            };
            for (const std::string& match : queries) {
                const std::string sql =
                    "SELECT rowid, bm25(f) FROM f WHERE f MATCH " + match + " ORDER BY rank, rowid";
                EXPECT_EQ(test_support::linesOrError(ours, sql),
                          test_support::linesOrError(sqlite, sql))
                    << tokenizer << ": " << sql;
            }
            // A trigram table answers LIKE and GLOB from its index, as with SQLite's own.
            const std::string like = "SELECT rowid FROM f WHERE a LIKE '%" +
                                     kPrefixes[rng() % kPrefixes.size()] + "%' AND b GLOB '*" +
                                     kPrefixes[rng() % kPrefixes.size()] + "*' ORDER BY rowid";
            EXPECT_EQ(test_support::linesOrError(ours, like),
                      test_support::linesOrError(sqlite, like))
                << tokenizer << ": " << like;
        }
    }
}

// The backend's search index keeps its tokens and its BM25 answers.
TEST(FullTextTokenizers, SearchIndexAnswersAsBefore) {
    const Database sqlite = test_support::schemaDb();
    const Database ours = test_support::schemaDb();
    http_app::installFullTextTokenizerBounds(ours);
    const InterruptWhenGone watch(ours, stays, nullptr);
    std::mt19937 rng(11);
    for (std::uint64_t doc = 1; doc <= 60; ++doc) {
        std::string content;
        for (std::size_t t = 0, n = 1 + rng() % 30; t < n; ++t) {
            content += kWords[rng() % kWords.size()] + " ";
        }
        for (const Database* db : {&sqlite, &ours}) {
            search_sqlite::syncSearchDocument(*db, 7, doc, content, "plain");
        }
    }
    const std::string vocab = "SELECT term, doc, col, offset FROM search_vocab ORDER BY 1, 2, 3, 4";
    for (const Database* db : {&sqlite, &ours}) {
        db->exec("CREATE VIRTUAL TABLE temp.search_vocab USING fts5vocab(main, search_fts, "
                 "instance)");
    }
    EXPECT_EQ(test_support::linesOrError(ours, vocab), test_support::linesOrError(sqlite, vocab));
    for (const char* query : {"fox", "runs cafe", "naive uber straße", "jumped foxes"}) {
        const auto expected = search_sqlite::searchFts5Bm25(sqlite, 7, query, 20);
        const auto answered = search_sqlite::searchFts5Bm25(ours, 7, query, 20);
        ASSERT_FALSE(expected.empty()) << query;
        ASSERT_EQ(answered.size(), expected.size()) << query;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(answered[i].doc_id, expected[i].doc_id) << query;
            EXPECT_EQ(answered[i].score, expected[i].score) << query;
        }
    }
}

// A query hands the table's tokenizer one string per bareword or quoted string: up to the bound
// it is answered as SQLite's own answers, past it refused, whatever its form; a loop that parses
// a MATCH for each row counts each parse on its own.
TEST(FullTextTokenizers, QueryOfTooManyStringsIsRefused) {
    constexpr int kMax = http_app::kMaxFullTextQueryStrings;
    const Database sqlite = Database::openInMemory();
    const Database ours = boundedDb();
    const InterruptWhenGone watch(ours, stays, nullptr);
    for (const Database* db : {&sqlite, &ours}) {
        db->exec("CREATE VIRTUAL TABLE u USING fts5(a, tokenize='unicode61')");
        db->exec("CREATE VIRTUAL TABLE p USING fts5(a, tokenize='porter ascii')");
        db->exec("CREATE VIRTUAL TABLE s USING fts5(a, tokenize=\"ascii separators '.'\")");
        for (const char* table : {"u", "p", "s"}) {
            db->exec("INSERT INTO " + std::string(table) + " VALUES ('" + copies("abc", 100) +
                     "'), ('abc xyz')");
        }
        db->exec("CREATE TABLE queries(q)");
        db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
                 "INSERT INTO queries SELECT '" +
                 copies("zzz", kMax * 2 / 3) + "' FROM n");
    }
    const std::vector<std::string> refused = {"error 4 query aborted"};
    struct Case {
        std::string sql;
        bool refused;
    };
    const auto near = [](int n) { return "'NEAR(" + copies("abc", n) + ", 1000)'"; };
    const auto phrases = [](int n) { return "'" + copies("\"abc xyz\"", n) + "'"; };
    const std::vector<Case> cases = {
        {"SELECT count(*) FROM u WHERE u MATCH '" + copies("abc", kMax) + "'", false},
        {"SELECT count(*) FROM u WHERE u MATCH '" + copies("abc", kMax + 1) + "'", true},
        {"SELECT count(*) FROM u WHERE u MATCH " + near(kMax), false},
        {"SELECT count(*) FROM u WHERE u MATCH " + near(kMax + 1), true},
        {"SELECT count(*) FROM p WHERE p MATCH " + phrases(kMax), false},
        {"SELECT count(*) FROM p WHERE p MATCH " + phrases(kMax + 1), true},
        {"SELECT count(*) FROM s WHERE s MATCH '" + copies("abc OR", kMax) + " abc'", true},
        // A string of many tokens counts once.
        {"SELECT count(*) FROM s WHERE s MATCH '\"abc.abc.abc\" " + copies("abc", kMax - 1) + "'",
         false},
        {"SELECT count(*) FROM queries JOIN u ON u MATCH q", false},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> own = test_support::linesOrError(sqlite, c.sql);
        ASSERT_EQ(own.at(0).rfind("error", 0), std::string::npos) << c.sql;
        EXPECT_EQ(test_support::linesOrError(ours, c.sql), c.refused ? refused : own) << c.sql;
    }
}

// A tokenization looks at its watch as it goes: a query of long strings, or a long row, stops
// soon after its client has gone, where FTS5 would finish it before the statement is
// interrupted.
TEST(FullTextTokenizers, TokenizingStopsWhenTheClientIsGone) {
    const Database db = boundedDb();
    db.exec("CREATE VIRTUAL TABLE u USING fts5(a, tokenize='unicode61')");
    db.exec("INSERT INTO u VALUES ('abc')");
    // Without content of its own, FTS5 tokenizes a row before it runs any statement of its own
    // (where the progress handler would see the client gone).
    db.exec("CREATE VIRTUAL TABLE d USING fts5(a, content='', tokenize='unicode61')");
    struct Case {
        std::string sql;
        std::string text;
        std::string error; // of the statement run to its end
    };
    std::string word;
    for (int i = 0; i < 16'000; ++i) {
        word += "\xc3\xa9";
    }
    std::string row(12'000'000, ' ');
    for (std::size_t i = 0; i < row.size(); i += 2) {
        row[i] = 'a';
    }
    const Case cases[] = {
        // Parsed to its end, where it fails: the statement's cost is the parse alone, most of it
        // the folding of each character in SQLite's own code, which costs the same in every build.
        {"SELECT count(*) FROM u WHERE u MATCH ?1", copies("\"" + word + "\"", 200) + " AND",
         "fts5: syntax error near \"\""},
        {"INSERT INTO d VALUES (?1)", row, ""},
    };
    for (const Case& c : cases) {
        // The CPU time of the statement, and its error (empty when it ran to its end).
        const auto run = [&](InterruptWhenGone::Gone gone, std::string& error) {
            return test_support::threadCpuSeconds([&] {
                const InterruptWhenGone watch(db, gone, nullptr);
                try {
                    facet_sqlite::Statement stmt(db, c.sql);
                    stmt.bindTextStatic(1, c.text);
                    while (stmt.step()) {
                    }
                    error.clear();
                } catch (const Failure&) {
                    error = sqlite3_errmsg(db.handle());
                }
            });
        };
        std::string error;
        const double whole = run(stays, error);
        EXPECT_EQ(error, c.error) << c.sql;
        const double stopped = run(left, error);
        EXPECT_EQ(error, "interrupted") << c.sql;
        // The client is asked once 10 ms have passed.
        EXPECT_LT(stopped, whole / 4) << c.sql << ": " << stopped << " s of " << whole;
    }
}

} // namespace
} // namespace client_sql_tokenizers_test
