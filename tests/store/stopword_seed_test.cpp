// The built-in stopword seed, run on its own against a hand-made bm25_stopwords table: what it
// leaves behind, how two-word entries and letter case are stored, and what a second run keeps.
#include "store/sqlite_schema.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kStopwordsTable =
    "CREATE TABLE bm25_stopwords (language TEXT NOT NULL, word TEXT NOT NULL, "
    "normalized_word TEXT NOT NULL, source TEXT, created_at TEXT NOT NULL DEFAULT "
    "CURRENT_TIMESTAMP, PRIMARY KEY(language, normalized_word))";

// The same columns without the key, so every value row of the seed stays visible.
constexpr std::string_view kUnkeyedStopwordsTable =
    "CREATE TABLE bm25_stopwords (language TEXT NOT NULL, word TEXT NOT NULL, "
    "normalized_word TEXT NOT NULL, source TEXT, created_at TEXT NOT NULL DEFAULT "
    "CURRENT_TIMESTAMP)";

constexpr std::string_view kInsertHead = "INSERT OR REPLACE INTO bm25_stopwords (language, word, "
                                         "normalized_word, source) VALUES";

struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

Db openMemory() {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open(":memory:", &raw);
    Db db(raw);
    EXPECT_EQ(rc, SQLITE_OK);
    return db;
}

void exec(sqlite3* db, std::string_view sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &message);
    const std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

// Every row of `sql` as text columns joined by '|'.
std::vector<std::string> rows(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    std::vector<std::string> out;
    int rc = SQLITE_ROW;
    while (stmt != nullptr && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            if (i > 0) {
                row += '|';
            }
            const auto* text = sqlite3_column_text(stmt, i);
            row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
        }
        out.push_back(std::move(row));
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return out;
}

long long count(sqlite3* db, std::string_view sql) {
    const auto result = rows(db, sql);
    EXPECT_EQ(result.size(), 1U) << sql;
    return result.empty() ? -1 : std::stoll(result.front());
}

class StopwordSeed : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = openMemory();
        ASSERT_NO_FATAL_FAILURE(exec(db_.get(), kStopwordsTable));
        ASSERT_NO_FATAL_FAILURE(exec(db_.get(), sqlite_schema::kStopwordSeedSql));
    }
    sqlite3* db() const { return db_.get(); }

  private:
    Db db_;
};

TEST(StopwordSeedText, IsOneTransactionOfBoundedInserts) {
    const std::string_view sql = sqlite_schema::kStopwordSeedSql;
    ASSERT_TRUE(sql.starts_with("BEGIN;\nDELETE FROM bm25_stopwords WHERE source LIKE "
                                "'bundled:%';\n"));
    ASSERT_TRUE(sql.ends_with("COMMIT;\n"));

    // Split at the INSERT heads and count the value rows (one per line) of each statement.
    std::vector<std::size_t> rows_per_insert;
    for (std::size_t at = sql.find(kInsertHead); at != std::string_view::npos;) {
        const std::size_t next = sql.find(kInsertHead, at + 1);
        const std::string_view statement = sql.substr(at, next - at);
        std::size_t value_rows = 0;
        for (std::size_t line = statement.find("\n("); line != std::string_view::npos;
             line = statement.find("\n(", line + 1)) {
            ++value_rows;
        }
        rows_per_insert.push_back(value_rows);
        at = next;
    }
    ASSERT_EQ(rows_per_insert.size(), 41U);
    std::size_t total = 0;
    for (const std::size_t n : rows_per_insert) {
        EXPECT_GE(n, 1U);
        EXPECT_LE(n, 250U);
        total += n;
    }
    EXPECT_EQ(total, 7315U);
}

TEST(StopwordSeedText, InsertsEveryListUnderItsLanguages) {
    // Without the key nothing is replaced, so each list's rows can be counted as written.
    Db db = openMemory();
    ASSERT_NO_FATAL_FAILURE(exec(db.get(), kUnkeyedStopwordsTable));
    ASSERT_NO_FATAL_FAILURE(exec(db.get(), sqlite_schema::kStopwordSeedSql));
    const std::vector<std::string> expected = {
        "bundled:stopwords_arabe.csv|simple|161",      "bundled:stopwords_catalan.csv|simple|124",
        "bundled:stopwords_da.csv|danish|101",         "bundled:stopwords_de.csv|german|129",
        "bundled:stopwords_en.csv|english|648",        "bundled:stopwords_fi.csv|finnish|747",
        "bundled:stopwords_fr.csv|french|166",         "bundled:stopwords_fr_en_nl.csv|dutch|1059",
        "bundled:stopwords_fr_en_nl.csv|english|1059", "bundled:stopwords_fr_en_nl.csv|french|1059",
        "bundled:stopwords_gr.csv|simple|78",          "bundled:stopwords_hu.csv|hungarian|35",
        "bundled:stopwords_it.csv|italian|134",        "bundled:stopwords_jp.csv|simple|44",
        "bundled:stopwords_nl.csv|dutch|268",          "bundled:stopwords_no.csv|norwegian|119",
        "bundled:stopwords_pl.csv|simple|138",         "bundled:stopwords_pt.csv|portuguese|147",
        "bundled:stopwords_ru.csv|russian|421",        "bundled:stopwords_sp.csv|spanish|178",
        "bundled:stopwords_sw.csv|swedish|386",        "bundled:stopwords_tu.csv|turkish|114",
    };
    EXPECT_EQ(rows(db.get(), "SELECT source, language, count(*) FROM bm25_stopwords "
                             "GROUP BY source, language ORDER BY source, language"),
              expected);
    EXPECT_EQ(count(db.get(), "SELECT count(*) FROM bm25_stopwords WHERE word <> normalized_word"),
              54);
    // The three languages of the mixed list get the very same rows, in the same order.
    EXPECT_EQ(rows(db.get(), "SELECT word, normalized_word FROM bm25_stopwords WHERE source = "
                             "'bundled:stopwords_fr_en_nl.csv' AND language = 'english' "
                             "ORDER BY rowid"),
              rows(db.get(), "SELECT word, normalized_word FROM bm25_stopwords WHERE source = "
                             "'bundled:stopwords_fr_en_nl.csv' AND language = 'dutch' "
                             "ORDER BY rowid"));
}

TEST_F(StopwordSeed, LeavesOneRowPerLanguageAndStopword) {
    EXPECT_EQ(count(db(), "SELECT count(*) FROM bm25_stopwords"), 6232);
    struct Case {
        const char* language;
        long long rows;
    };
    const Case cases[] = {
        {"english", 1059},   {"french", 1059}, {"dutch", 1059},   {"finnish", 747},
        {"simple", 544},     {"russian", 421}, {"swedish", 386},  {"spanish", 178},
        {"portuguese", 147}, {"italian", 134}, {"german", 129},   {"norwegian", 119},
        {"turkish", 114},    {"danish", 101},  {"hungarian", 35},
    };
    long long total = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        const std::string sql = "SELECT count(*) FROM bm25_stopwords WHERE language = '" +
                                std::string(c.language) + "'";
        EXPECT_EQ(count(db(), sql), c.rows);
        total += c.rows;
    }
    // No language outside the table.
    EXPECT_EQ(total, 6232);
    EXPECT_EQ(count(db(), "SELECT count(*) FROM bm25_stopwords WHERE source NOT LIKE "
                          "'bundled:stopwords_%.csv' OR created_at = ''"),
              0);
}

TEST_F(StopwordSeed, TwoWordEntriesGiveOneRowPerWord) {
    EXPECT_EQ(count(db(), "SELECT count(*) FROM bm25_stopwords WHERE word <> normalized_word"), 54);
    // Each such row is one of the two blank-separated words of its entry, never a fragment.
    EXPECT_EQ(count(db(), "SELECT count(*) FROM (SELECT replace(word, char(9), ' ') AS w, "
                          "normalized_word AS n FROM bm25_stopwords WHERE word <> "
                          "normalized_word) WHERE NOT (w = n || ' ' || substr(w, length(n) + 2) "
                          "OR w = substr(w, 1, length(w) - length(n) - 1) || ' ' || n)"),
              0);
    EXPECT_EQ(rows(db(), "SELECT language, word, normalized_word, source FROM bm25_stopwords "
                         "WHERE word = 'des de' ORDER BY normalized_word"),
              (std::vector<std::string>{"simple|des de|de|bundled:stopwords_catalan.csv",
                                        "simple|des de|des|bundled:stopwords_catalan.csv"}));
}

TEST_F(StopwordSeed, KeepsLetterCaseAsListed) {
    EXPECT_EQ(count(db(), "SELECT count(*) FROM bm25_stopwords WHERE language = 'norwegian' AND "
                          "normalized_word GLOB '*[A-ZÆØÅ]*'"),
              17);
    // The key compares bytes: a capitalised entry and its lower-case form are two stopwords.
    EXPECT_EQ(rows(db(), "SELECT normalized_word FROM bm25_stopwords WHERE language = "
                         "'norwegian' AND normalized_word IN ('De', 'de') ORDER BY 1"),
              (std::vector<std::string>{"De", "de"}));
}

TEST_F(StopwordSeed, QuotesInEntriesSurviveAsWritten) {
    EXPECT_EQ(rows(db(), "SELECT word FROM bm25_stopwords WHERE language = 'english' AND "
                         "normalized_word = 'ain''t'"),
              std::vector<std::string>{"ain't"});
}

TEST_F(StopwordSeed, RerunReplacesBundledRowsAndKeepsOthers) {
    const std::string_view snapshot =
        "SELECT language, word, normalized_word, source FROM bm25_stopwords "
        "ORDER BY language, normalized_word";
    const std::vector<std::string> first = rows(db(), snapshot);

    ASSERT_NO_FATAL_FAILURE(exec(
        db(), "INSERT OR REPLACE INTO bm25_stopwords (language, word, normalized_word, source) "
              "VALUES "
              // A key no list holds: survives.
              "('english', 'hereinbefore', 'hereinbefore', 'user:legal'), "
              // Takes a seed key from its bundled row; the next run takes it back.
              "('english', 'THE', 'the', 'user:legal'), "
              // A bundled row of a list that no longer exists: removed.
              "('german', 'obsolet', 'obsolet', 'bundled:stopwords_old.csv')"));
    ASSERT_EQ(count(db(), "SELECT count(*) FROM bm25_stopwords WHERE source = 'user:legal'"), 2);
    ASSERT_NO_FATAL_FAILURE(exec(db(), sqlite_schema::kStopwordSeedSql));

    EXPECT_EQ(rows(db(), "SELECT word, source FROM bm25_stopwords WHERE language = 'english' "
                         "AND normalized_word IN ('hereinbefore', 'the') ORDER BY 1"),
              (std::vector<std::string>{"hereinbefore|user:legal",
                                        "the|bundled:stopwords_fr_en_nl.csv"}));
    ASSERT_NO_FATAL_FAILURE(
        exec(db(), "DELETE FROM bm25_stopwords WHERE normalized_word = 'hereinbefore'"));
    EXPECT_EQ(rows(db(), snapshot), first);
}

} // namespace
