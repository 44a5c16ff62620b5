// The ranked channel searches: the FTS5 OR query, BM25 over one table or a workspace's live
// facts, and the exact vector top-K scans.
#include "base/errors.hpp"
#include "search/search_sqlite.hpp"
#include "search/vector_distance.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace search_channels_test {
namespace {

using facet_sqlite::Database;
using interfaces::VectorDistanceMetric;
using interfaces::VectorSearchMatch;
using test_support::errorOf;

// Checks the text and vector searches over one shared index. Tests fill it with addDocument(),
// give documents a workspace and an expiry with addFact(), and compare the ranked ids that ids()
// extracts. On the text side a query is turned into quoted OR terms, held to a term bound and
// ranked by BM25; on the vector side the rows of one table and dimension are scored by cosine and
// cut to the best K. Further tests check query plans, reuse of statements and the behaviour on bad
// rows.
constexpr auto kCosine = VectorDistanceMetric::cosine;

// An empty embedding means that none is stored, which leaves the document visible to the text
// search only.
void addDocument(const Database& db, std::uint64_t table_id, std::uint64_t doc_id,
                 std::string_view content, std::vector<float> embedding = {}) {
    search_sqlite::syncSearchDocument(db, table_id, doc_id, content, "plain");
    if (!embedding.empty()) {
        search_sqlite::upsertSearchEmbedding(db, table_id, doc_id, embedding);
    }
}

// The expiry is pasted in as an SQL expression, so a caller can pass NULL for no expiry or a
// strftime() sum that SQLite evaluates at insertion. The fact is tied to its document by doc_id
// alone: document 10 gets the fact f10.
void addFact(const Database& db, std::uint64_t doc_id, std::string_view workspace,
             std::string_view valid_until_sql) {
    db.exec("INSERT INTO agent_facts(id, schema_id, content, doc_id, workspace_id, "
            "valid_until_unix) VALUES ('f" +
            std::to_string(doc_id) + "', 's', 'c', " + std::to_string(doc_id) + ", '" +
            std::string(workspace) + "', " + std::string(valid_until_sql) + ")");
}

// Works for text and vector hits alike, as it needs only doc_id. The order is kept, so comparing
// the result checks the ranking too.
std::vector<std::uint64_t> ids(const auto& hits) {
    std::vector<std::uint64_t> out;
    for (const auto& hit : hits) {
        out.push_back(hit.doc_id);
    }
    return out;
}

TEST(Fts5OrQuery, TermsStopWordsAndQuoting) {
    // Terms are runs of ASCII letters, digits and high bytes; anything else separates them, so
    // "fox's" gives "fox" and "s". Only ASCII letters are lowered, which keeps \xc3\x89 as it is.
    // Stop words match whole terms only: "them" stays although "the" goes. Inside double quotes
    // FTS5 reads a term as a string, so a typed NOT or NEAR loses its meaning as an operator.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" ,.!?\"'", ""},
        {"The AND of", ""},
        {"THE a An", ""},
        {"The Quick, brown fox's 2nd jump!",
         R"("quick" OR "brown" OR "fox" OR "s" OR "2nd" OR "jump")"},
        {"them item", R"("them" OR "item")"},
        {"caf\xc3\xa9 CAF\xc3\x89", "\"caf\xc3\xa9\" OR \"caf\xc3\x89\""},
        {"fox fox", R"("fox" OR "fox")"},
        // Operators typed by the user are plain terms; their characters separate terms.
        {"NOT x* NEAR(y) \"z\" a:b -c", R"("not" OR "x" OR "near" OR "y" OR "z" OR "b" OR "c")"},
        // A high byte keeps a stop word from matching.
        {"th\xc3\xa9", "\"th\xc3\xa9\""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(search_sqlite::buildFts5OrQuery(input), expected) << input;
    }
}

// Repeats count (each is a phrase bm25() works on), stop words do not: the count is the number of
// quoted terms the builder writes.
TEST(Fts5OrQuery, TermCountAndItsBound) {
    // Each round adds one counted term, as "the" is a stop word, so the string holds exactly the
    // permitted number of terms.
    std::string at_bound;
    for (std::size_t i = 0; i < search_sqlite::kMaxFts5QueryTerms; ++i) {
        at_bound += "the fox, ";
    }
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},
        {"The AND of !!", 0},
        {"fox fox FOX", 3},
        {"The Quick, brown fox's 2nd jump!", 6},
        {"th\xc3\xa9 caf\xc3\xa9", 2},
        {at_bound, search_sqlite::kMaxFts5QueryTerms},
        {at_bound + "of an", search_sqlite::kMaxFts5QueryTerms},
        {at_bound + "fox", search_sqlite::kMaxFts5QueryTerms + 1},
    };
    for (const auto& [input, count] : cases) {
        EXPECT_EQ(search_sqlite::countFts5QueryTerms(input), count) << input;
        const std::string built = search_sqlite::buildFts5OrQuery(input);
        // A quote typed by the user is a separator and cannot end up inside a term, so the built
        // query has exactly two quotes per term: "fox fox FOX" gives 3 terms and 6 quotes.
        EXPECT_EQ(static_cast<std::size_t>(std::count(built.begin(), built.end(), '"')), 2 * count)
            << input;
        // The bound itself is still accepted; the first count above it fails.
        const std::optional<Error> expected = count > search_sqlite::kMaxFts5QueryTerms
                                                  ? std::optional(Error::BadRequest)
                                                  : std::nullopt;
        EXPECT_EQ(errorOf([&] { search_sqlite::requireFts5QueryTermsWithinBound(input); }),
                  expected)
            << input;
    }
    try {
        // Two more terms on top of 128 give the 130 in the message. The second argument replaces
        // the BadRequest that is raised by default.
        search_sqlite::requireFts5QueryTermsWithinBound(at_bound + "fox fox",
                                                        Error::InvalidArguments);
        ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code(), Error::InvalidArguments);
        EXPECT_EQ(failure.detail(), "the query has 130 terms; at most 128 are searched");
    }
}

TEST(Fts5OrQuery, EveryNonEmptyQueryIsAcceptedByFts5) {
    const Database db = test_support::schemaDb();
    addDocument(db, 7, 1, "anything");
    // The fixed seed makes a failing input come back on the next run.
    std::mt19937 rng(42);
    for (int i = 0; i < 200; ++i) {
        std::string input;
        const int length = static_cast<int>(rng() % 24);
        for (int j = 0; j < length; ++j) {
            // Every byte value may occur, including zero bytes and broken UTF-8. At most 23 bytes
            // hold no more than 12 separated terms, so the term bound cannot be the cause of a
            // failure here.
            input += static_cast<char>(rng() % 256);
        }
        const std::string query = search_sqlite::buildFts5OrQuery(input);
        if (!query.empty()) {
            // The search gets the raw input and builds the query itself; the query built above
            // serves to skip inputs without terms and to label a failure.
            EXPECT_EQ(errorOf([&] { search_sqlite::searchFts5Bm25(db, 7, input, 5); }),
                      std::nullopt)
                << query;
        }
    }
}

class Bm25Search : public ::testing::Test {
  protected:
    // Table 7 serves the single-table searches, and table 8 holds a "fox" that must not leak into
    // them. The documents of table 1 share one text, so only their fact rows can decide which of
    // them a workspace search returns.
    void SetUp() override {
        addDocument(db, 7, 100, "quick brown fox");
        addDocument(db, 7, 101, "lazy dog");
        addDocument(db, 7, 102, "fox fox fox den");
        addDocument(db, 8, 200, "fox elsewhere");
        for (std::uint64_t doc : {10, 11, 12, 13}) {
            addDocument(db, 1, doc, "ledger fox entry");
        }
        addFact(db, 10, "acme", "NULL");
        addFact(db, 11, "acme", "strftime('%s','now') + 3600");
        // A fact is live only while its expiry lies after the current time. Time can only move on
        // before the search runs, so this one is excluded even if the second changes in between.
        addFact(db, 12, "acme", "strftime('%s','now')"); // expires this very second
        addFact(db, 13, "other", "NULL");
        // Document 14 of table 1 has no fact row.
        addDocument(db, 1, 14, "ledger fox entry");
    }
    Database db = test_support::schemaDb();
};

TEST_F(Bm25Search, RanksOneTableByNegatedBm25) {
    // The stop word falls away and "FOX" is lowered, leaving one term. Document 102 has it three
    // times in four words and document 100 once in three, hence the order.
    const auto hits = search_sqlite::searchFts5Bm25(db, 7, "the FOX", 10);
    ASSERT_EQ(ids(hits), (std::vector<std::uint64_t>{102, 100}));
    EXPECT_GT(hits[0].score, hits[1].score);
    // FTS5's bm25() gives better matches smaller values, so the search returns the negated value
    // and larger means better. The same expression is run directly here and has to agree exactly.
    facet_sqlite::Statement direct(
        db, "SELECT -bm25(search_fts) FROM search_fts JOIN search_fts_docs d ON d.fts_rowid = "
            "search_fts.rowid WHERE d.table_id = 7 AND d.doc_id = 100 AND search_fts MATCH "
            "'\"fox\"'");
    direct.stepRow();
    EXPECT_EQ(hits[1].score, direct.columnDouble(0));
    EXPECT_EQ(ids(search_sqlite::searchFts5Bm25(db, 7, "fox", 1)),
              (std::vector<std::uint64_t>{102}));
}

TEST_F(Bm25Search, WorkspaceVariantSeesOnlyLiveFactsOfTheWorkspace) {
    EXPECT_EQ(ids(search_sqlite::searchFts5Bm25Workspace(db, 1, "acme", "ledger", 10)).size(), 2U);
    // Documents 10 and 11 have the same text and therefore tie, so the ids are sorted before they
    // are compared.
    auto found = ids(search_sqlite::searchFts5Bm25Workspace(db, 1, "acme", "ledger", 10));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::uint64_t>{10, 11}));
    EXPECT_EQ(ids(search_sqlite::searchFts5Bm25Workspace(db, 1, "other", "fox", 10)),
              (std::vector<std::uint64_t>{13}));
}

TEST_F(Bm25Search, QueriesWithoutTermsRunNoStatement) {
    for (const char* query : {"", "the of AND", "!!"}) {
        // An empty result alone would not show that SQLite was left untouched, so the statements
        // run on the connection are recorded as well.
        const auto run = test_support::statementsRunBy(db, [&] {
            EXPECT_TRUE(search_sqlite::searchFts5Bm25(db, 7, query, 10).empty());
            EXPECT_TRUE(search_sqlite::searchFts5Bm25Workspace(db, 1, "acme", query, 10).empty());
        });
        EXPECT_TRUE(run.empty()) << query;
    }
}

// Refused whole, before any statement: the search neither cuts the query nor folds its repeats,
// as either would change the scores of the terms it kept.
TEST_F(Bm25Search, AQueryAboveTheTermBoundRunsNoStatement) {
    std::string at_bound;
    for (std::size_t i = 0; i < search_sqlite::kMaxFts5QueryTerms; ++i) {
        // Alternating the words gives both tables something to match while the repeats still count
        // in full towards the bound.
        at_bound += i % 2 == 0 ? "fox " : "ledger ";
    }
    EXPECT_EQ(ids(search_sqlite::searchFts5Bm25(db, 7, at_bound, 10)),
              (std::vector<std::uint64_t>{102, 100}));
    EXPECT_EQ(ids(search_sqlite::searchFts5Bm25Workspace(db, 1, "other", at_bound, 10)),
              (std::vector<std::uint64_t>{13}));
    // One term too many, and one that occurs in document 102: a search that cut or folded the
    // query would return hits instead of failing.
    const std::string above = at_bound + "den";
    const auto run = test_support::statementsRunBy(db, [&] {
        EXPECT_EQ(errorOf([&] { search_sqlite::searchFts5Bm25(db, 7, above, 10); }),
                  Error::BadRequest);
        EXPECT_EQ(
            errorOf([&] { search_sqlite::searchFts5Bm25Workspace(db, 1, "acme", above, 10); }),
            Error::BadRequest);
    });
    EXPECT_TRUE(run.empty());
}

// On a connection that keeps statements (the backend's read pool) the channels prepare each text
// once and every later search, also one after a failed search, answers as a fresh one would.
TEST_F(Bm25Search, KeptStatementsAnswerEverySearchAlike) {
    // Tables 7 and 1 have no embeddings yet. These two documents give each vector search one hit,
    // and the fact makes document 15 visible in the workspace.
    addDocument(db, 7, 103, "fox", {1, 0});
    addDocument(db, 1, 15, "ledger", {0, 1});
    addFact(db, 15, "acme", "NULL");
    // Runs each of the four channel searches once, so one round touches four different statement
    // texts.
    const auto round = [&](const std::string& query, std::uint64_t limit) {
        std::vector<std::vector<std::uint64_t>> found;
        found.push_back(ids(search_sqlite::searchFts5Bm25(db, 7, query, limit)));
        found.push_back(ids(search_sqlite::searchFts5Bm25Workspace(db, 1, "acme", query, limit)));
        found.push_back(ids(search_sqlite::searchEmbeddingExactTopK(db, 7, std::vector<float>{1, 0},
                                                                    limit, kCosine)));
        found.push_back(ids(search_sqlite::searchEmbeddingExactTopKWorkspace(
            db, 1, "acme", std::vector<float>{0, 1}, limit, kCosine)));
        return found;
    };
    // Both baselines are taken before statements are kept, so later rounds are compared with
    // freshly prepared ones.
    const auto fresh_fox = round("fox ledger", 10);
    const auto fresh_one = round("lazy ledger", 1);
    // Walks the connection's list of statements that are prepared and not yet finalized. Comparing
    // their pointers shows whether the same statement objects are still in use.
    const auto liveStatements = [&] {
        std::set<sqlite3_stmt*> live;
        for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s != nullptr;
             s = sqlite3_next_stmt(db.handle(), s)) {
            live.insert(s);
        }
        return live;
    };
    // The writers' own caches hold statements of the connection too.
    const std::size_t others = liveStatements().size();
    // Eight places are more than the four texts need, so none has to make room for another.
    db.keepStatements(8);
    EXPECT_EQ(round("fox ledger", 10), fresh_fox);
    const std::set<sqlite3_stmt*> kept = liveStatements();
    EXPECT_EQ(kept.size(), others + 4);
    // Another query and a limit of 1 on the kept statements: values bound in the previous round
    // must not show through.
    EXPECT_EQ(round("lazy ledger", 1), fresh_one);
    // Document 101 is the only hit for "lazy", so the search fails while its statement stands on a
    // row. Unless that statement is reset, the next search would not start from its first row.
    db.exec("UPDATE search_fts_docs SET doc_id = -5 WHERE table_id = 7 AND doc_id = 101");
    EXPECT_EQ(errorOf([&] { search_sqlite::searchFts5Bm25(db, 7, "lazy", 10); }),
              Error::ValueOutOfRange);
    db.exec("UPDATE search_fts_docs SET doc_id = 101 WHERE table_id = 7 AND doc_id = -5");
    EXPECT_EQ(round("fox ledger", 10), fresh_fox);
    // Identical pointers mean that nothing was prepared again, not even after the failure.
    EXPECT_EQ(liveStatements(), kept);
}

// Ids are stored as signed integers but handed out unsigned. Without the range check -5 would come
// back as 18446744073709551611.
TEST_F(Bm25Search, ANegativeStoredDocIdFails) {
    db.exec("UPDATE search_fts_docs SET doc_id = -5 WHERE table_id = 7 AND doc_id = 101");
    EXPECT_EQ(errorOf([&] { search_sqlite::searchFts5Bm25(db, 7, "lazy", 10); }),
              Error::ValueOutOfRange);
}

TEST(ChannelStatements, ReadThroughIndexes) {
    const Database db = test_support::schemaDb();
    namespace sql = search_sqlite::sql;
    // "d", "e" and "af" are the aliases used inside the statements. The facts have to be found by
    // doc_id for each candidate, as otherwise every hit would cost a pass over the whole table.
    const test_support::IndexedPlan plans[] = {
        // The MATCH is answered by the FTS5 index (which the plan lists as a scan of the
        // virtual table); each hit finds its map row by rowid.
        {std::string(sql::kFts5Bm25Sql), "", "VIRTUAL TABLE INDEX", true},
        {std::string(sql::kFts5Bm25Sql), "d", "INTEGER PRIMARY KEY", true},
        {std::string(sql::kFts5Bm25WorkspaceSql), "", "VIRTUAL TABLE INDEX", true},
        {std::string(sql::kFts5Bm25WorkspaceSql), "d", "INTEGER PRIMARY KEY", true},
        {std::string(sql::kFts5Bm25WorkspaceSql), "af", "(doc_id=?)", true},
        {std::string(sql::kEmbeddingScanSql), "search_embeddings", "(table_id=?"},
        {std::string(sql::kEmbeddingScanWorkspaceSql), "e", "(table_id=?", true},
        {std::string(sql::kEmbeddingScanWorkspaceSql), "af", "(doc_id=?)", true},
    };
    test_support::expectIndexedPlans(db, plans);
}

// ---------------------------------------------------------------------------------------------
// Vector channel

// The cosine formula written out once more in long double, to catch a wrong sum or norm.
double referenceCosine(const std::vector<float>& a, const std::vector<float>& b) {
    long double dot = 0;
    long double na = 0;
    long double nb = 0;
    // The index runs over the first vector and is used for both, so callers must pass vectors of
    // equal length.
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += static_cast<long double>(a[i]) * b[i];
        na += static_cast<long double>(a[i]) * a[i];
        nb += static_cast<long double>(b[i]) * b[i];
    }
    // A zero vector has no direction; returning 0 avoids the NaN that 0/0 would give.
    if (na == 0 || nb == 0) {
        return 0;
    }
    return static_cast<double>(dot / (std::sqrt(na) * std::sqrt(nb)));
}

TEST(CosineSimilarity, AgreesWithAnIndependentTranscription) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> q;
        std::vector<float> s;
        double expected;
    };
    // The last case by hand: 4 + 10 + 18 = 32 for the product, 1 + 4 + 9 = 14 and 16 + 25 + 36 =
    // 77 for the squared norms, about 0.9746 in all. A zero vector on either side gives 0.
    const Case cases[] = {
        {{1, 0}, {1, 0}, 1.0},   {{1, 0}, {0, 1}, 0.0},
        {{1, 0}, {-1, 0}, -1.0}, {{0, 0}, {1, 2}, 0.0},
        {{3, 4}, {0, 0}, 0.0},   {{1, 2, 3}, {4, 5, 6}, 32.0 / (std::sqrt(14.0) * std::sqrt(77.0))},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(vector_distance::cosineSimilarity(c.q, c.s), c.expected);
    }
    // Infinity and NaN come through as a non-finite result instead of being turned into a number;
    // the top-K selection relies on that to drop such rows.
    EXPECT_FALSE(std::isfinite(vector_distance::cosineSimilarity({{inf, 1}}, {{1, 1}})));
    EXPECT_FALSE(std::isfinite(vector_distance::cosineSimilarity({{1, 1}}, {{nan, 1}})));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-1000, 1000);
    for (int i = 0; i < 100; ++i) {
        std::vector<float> a(1 + rng() % 64);
        std::vector<float> b(a.size());
        for (std::size_t j = 0; j < a.size(); ++j) {
            a[j] = value(rng);
            b[j] = value(rng);
        }
        // The two versions may round differently, so a small tolerance is allowed where the
        // hand-picked cases above use a tighter comparison.
        EXPECT_NEAR(vector_distance::cosineSimilarity(a, b), referenceCosine(a, b), 1e-12);
    }
}

class VectorSearch : public ::testing::Test {
  protected:
    Database db = test_support::schemaDb();
};

TEST_F(VectorSearch, KeepsTheBestOfRowsOfTheQueryDimension) {
    addDocument(db, 7, 1, "a", {1, 0});
    addDocument(db, 7, 2, "b", {0, 1});
    addDocument(db, 7, 3, "c", {1, 1});
    addDocument(db, 7, 4, "d", {0, 0});    // similarity 0, kept while there is room
    addDocument(db, 7, 5, "e", {1, 0, 0}); // another dimension: never read
    addDocument(db, 8, 6, "f", {1, 0});    // another table
    // Against {1, 0} the similarities are 1 for document 1, about 0.707 for 3 and 0 for 2 and 4.
    // The distance is 1 minus the similarity.
    const auto all =
        search_sqlite::searchEmbeddingExactTopK(db, 7, std::vector<float>{1, 0}, 10, kCosine);
    ASSERT_EQ(ids(all), (std::vector<std::uint64_t>{1, 3, 2, 4}));
    EXPECT_EQ(all[0].similarity, 1.0);
    EXPECT_EQ(all[0].distance, 0.0);
    EXPECT_EQ(all[3].similarity, 0.0);
    EXPECT_EQ(all[3].distance, 1.0);
    // Docs 2 and 4 tie at 0: with room for three, the smaller id stays.
    EXPECT_EQ(
        ids(search_sqlite::searchEmbeddingExactTopK(db, 7, std::vector<float>{1, 0}, 3, kCosine)),
        (std::vector<std::uint64_t>{1, 3, 2}));
    // A query whose dimension no row has finds nothing; it is not an error.
    EXPECT_TRUE(
        search_sqlite::searchEmbeddingExactTopK(db, 7, std::vector<float>{1, 0, 0, 0}, 3, kCosine)
            .empty());
}

TEST_F(VectorSearch, NonFiniteQueriesKeepOnlyZeroVectors) {
    addDocument(db, 7, 1, "a", {1, 0});
    addDocument(db, 7, 2, "b", {0, 0});
    const float inf = std::numeric_limits<float>::infinity();
    // Document 1 gets a non-finite similarity and is dropped. The zero vector scores 0 whatever
    // the query holds, so it remains as the only hit.
    const auto hits =
        search_sqlite::searchEmbeddingExactTopK(db, 7, std::vector<float>{inf, 0}, 5, kCosine);
    EXPECT_EQ(ids(hits), (std::vector<std::uint64_t>{2}));
}

TEST_F(VectorSearch, ABadRowFailsTheWholeSearch) {
    addDocument(db, 7, 1, "a", {1, 0});
    addDocument(db, 7, 2, "b", {0, 1});
    // Twelve bytes are three floats where the row's dimension is two, and an empty blob holds
    // none. The third case leaves the vector intact and spoils only the id.
    const std::pair<std::string, Error> corruptions[] = {
        {"UPDATE search_embeddings SET embedding_blob = zeroblob(12) WHERE doc_id = 2",
         Error::ValueOutOfRange},
        {"UPDATE search_embeddings SET embedding_blob = zeroblob(0) WHERE doc_id = 2",
         Error::ValueOutOfRange},
        {"UPDATE search_embeddings SET doc_id = -2 WHERE doc_id = 2", Error::ValueOutOfRange},
    };
    for (const auto& [sql, error] : corruptions) {
        // Each corruption gets a database of its own, so one broken row cannot cause the failure
        // expected of another.
        const Database copy = test_support::schemaDb();
        addDocument(copy, 7, 1, "a", {1, 0});
        addDocument(copy, 7, 2, "b", {0, 1});
        // Enforcement is switched off so that a reference between the tables cannot stop the
        // change of doc_id.
        copy.exec("PRAGMA foreign_keys = OFF; " + sql);
        EXPECT_EQ(errorOf([&] {
                      search_sqlite::searchEmbeddingExactTopK(copy, 7, std::vector<float>{1, 0}, 5,
                                                              kCosine);
                  }),
                  error)
            << sql;
    }
    // The rows in this database are sound, so the failure comes from the metric alone: the exact
    // scan accepts cosine and refuses l2.
    EXPECT_EQ(errorOf([&] {
                  search_sqlite::searchEmbeddingExactTopK(db, 7, std::vector<float>{1, 0}, 5,
                                                          VectorDistanceMetric::l2);
              }),
              Error::UnsupportedQuery);
}

TEST_F(VectorSearch, WorkspaceVariantSeesOnlyLiveFactsOfTheWorkspace) {
    for (std::uint64_t doc : {10, 11, 12, 13, 14}) {
        // The second component grows with the id, turning each vector a little further from {1,
        // 0}. That makes 10 rank before 11 without a tie. Document 14 gets no fact and must stay
        // out.
        addDocument(db, 1, doc, "x", {1, static_cast<float>(doc) / 100});
    }
    addFact(db, 10, "acme", "NULL");
    addFact(db, 11, "acme", "strftime('%s','now') + 3600");
    addFact(db, 12, "acme", "strftime('%s','now') - 1");
    addFact(db, 13, "other", "NULL");
    const auto hits = search_sqlite::searchEmbeddingExactTopKWorkspace(
        db, 1, "acme", std::vector<float>{1, 0}, 10, kCosine);
    EXPECT_EQ(ids(hits), (std::vector<std::uint64_t>{10, 11}));
}

// Exact top-K equals a brute-force sort of every candidate whatever the insertion order, ties
// included.
TEST(TopKSelection, EqualsABruteForceSortWhateverTheRowOrder) {
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        const std::size_t n = rng() % 40;
        std::vector<VectorSearchMatch> all;
        for (std::size_t i = 0; i < n; ++i) {
            // Few distinct similarities, so ties are common; -0.0 and 0.0 both occur.
            const int level = static_cast<int>(rng() % 5) - 2;
            double similarity = level / 2.0;
            if (level == 0 && rng() % 2 == 0) {
                similarity = -0.0;
            }
            all.push_back({i * 3 + rng() % 3, 1 - similarity, similarity});
        }
        // Unique ids within one list.
        std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.doc_id < b.doc_id; });
        all.erase(std::unique(all.begin(), all.end(),
                              [](auto& a, auto& b) { return a.doc_id == b.doc_id; }),
                  all.end());
        // One candidate per round is not a number. The expected list leaves it out, so
        // insertTopMatch() must refuse it even while there is still room.
        all.push_back({999, 0, std::numeric_limits<double>::quiet_NaN()});
        const std::size_t limit = 1 + rng() % 10;
        std::vector<VectorSearchMatch> expected;
        for (const auto& m : all) {
            if (std::isfinite(m.similarity)) {
                expected.push_back(m);
            }
        }
        std::sort(expected.begin(), expected.end(), vector_distance::lessThan);
        // There may be fewer candidates than the limit, or none at all; a plain resize to the
        // limit would pad the list with empty matches.
        expected.resize(std::min(limit, expected.size()));
        // Shuffled only after the expected list is complete, so the selection meets the rows in an
        // order unrelated to ids or scores.
        std::shuffle(all.begin(), all.end(), rng);
        std::vector<VectorSearchMatch> kept;
        for (const auto& m : all) {
            vector_distance::insertTopMatch(kept, m, limit);
        }
        // The order inside the list during insertion is left open; only after this sort can it be
        // compared with the expected ranking.
        vector_distance::sortMatches(kept);
        EXPECT_EQ(ids(kept), ids(expected)) << "round " << round;
    }
}

} // namespace
} // namespace search_channels_test
