// The built-in stopword seed, run on its own against a hand-made bm25_stopwords table: what it
// leaves behind, how two-word entries and letter case are stored, and what a second run keeps.
// Then the installer's full run on files that already hold the seed: where it leaves the rows
// alone, the table must end as the full rewrite leaves it but for created_at, which keeps the time
// the rows were first seeded.
#include "store/facet_sqlite.hpp"
#include "store/sqlite_schema.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace stopword_seed_test {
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

using facet_sqlite::Database;
using test_support::lines;
using test_support::scalar;

class StopwordSeed : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_THROW(db_.exec(kStopwordsTable));
        ASSERT_NO_THROW(db_.exec(sqlite_schema::kStopwordSeedSql));
    }
    const Database& db() const { return db_; }

  private:
    Database db_ = Database::openInMemory();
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
    const Database db = Database::openInMemory();
    ASSERT_NO_THROW(db.exec(kUnkeyedStopwordsTable));
    ASSERT_NO_THROW(db.exec(sqlite_schema::kStopwordSeedSql));
    const std::vector<std::string> expected = {
        "'bundled:stopwords_arabe.csv'|'simple'|161",
        "'bundled:stopwords_catalan.csv'|'simple'|124",
        "'bundled:stopwords_da.csv'|'danish'|101",
        "'bundled:stopwords_de.csv'|'german'|129",
        "'bundled:stopwords_en.csv'|'english'|648",
        "'bundled:stopwords_fi.csv'|'finnish'|747",
        "'bundled:stopwords_fr.csv'|'french'|166",
        "'bundled:stopwords_fr_en_nl.csv'|'dutch'|1059",
        "'bundled:stopwords_fr_en_nl.csv'|'english'|1059",
        "'bundled:stopwords_fr_en_nl.csv'|'french'|1059",
        "'bundled:stopwords_gr.csv'|'simple'|78",
        "'bundled:stopwords_hu.csv'|'hungarian'|35",
        "'bundled:stopwords_it.csv'|'italian'|134",
        "'bundled:stopwords_jp.csv'|'simple'|44",
        "'bundled:stopwords_nl.csv'|'dutch'|268",
        "'bundled:stopwords_no.csv'|'norwegian'|119",
        "'bundled:stopwords_pl.csv'|'simple'|138",
        "'bundled:stopwords_pt.csv'|'portuguese'|147",
        "'bundled:stopwords_ru.csv'|'russian'|421",
        "'bundled:stopwords_sp.csv'|'spanish'|178",
        "'bundled:stopwords_sw.csv'|'swedish'|386",
        "'bundled:stopwords_tu.csv'|'turkish'|114",
    };
    EXPECT_EQ(lines(db, "SELECT source, language, count(*) FROM bm25_stopwords "
                        "GROUP BY source, language ORDER BY source, language"),
              expected);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM bm25_stopwords WHERE word <> normalized_word"), 54);
    // The three languages of the mixed list get the very same rows, in the same order.
    EXPECT_EQ(lines(db, "SELECT word, normalized_word FROM bm25_stopwords WHERE source = "
                        "'bundled:stopwords_fr_en_nl.csv' AND language = 'english' "
                        "ORDER BY rowid"),
              lines(db, "SELECT word, normalized_word FROM bm25_stopwords WHERE source = "
                        "'bundled:stopwords_fr_en_nl.csv' AND language = 'dutch' "
                        "ORDER BY rowid"));
}

TEST_F(StopwordSeed, LeavesOneRowPerLanguageAndStopword) {
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM bm25_stopwords"), 6232);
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
        EXPECT_EQ(scalar(db(), sql), c.rows);
        total += c.rows;
    }
    // No language outside the table.
    EXPECT_EQ(total, 6232);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM bm25_stopwords WHERE source NOT LIKE "
                           "'bundled:stopwords_%.csv' OR created_at = ''"),
              0);
}

TEST_F(StopwordSeed, TwoWordEntriesGiveOneRowPerWord) {
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM bm25_stopwords WHERE word <> normalized_word"),
              54);
    // Each such row is one of the two blank-separated words of its entry, never a fragment.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM (SELECT replace(word, char(9), ' ') AS w, "
                           "normalized_word AS n FROM bm25_stopwords WHERE word <> "
                           "normalized_word) WHERE NOT (w = n || ' ' || substr(w, length(n) + 2) "
                           "OR w = substr(w, 1, length(w) - length(n) - 1) || ' ' || n)"),
              0);
    EXPECT_EQ(
        lines(db(), "SELECT language, word, normalized_word, source FROM bm25_stopwords "
                    "WHERE word = 'des de' ORDER BY normalized_word"),
        (std::vector<std::string>{"'simple'|'des de'|'de'|'bundled:stopwords_catalan.csv'",
                                  "'simple'|'des de'|'des'|'bundled:stopwords_catalan.csv'"}));
}

TEST_F(StopwordSeed, KeepsLetterCaseAsListed) {
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM bm25_stopwords WHERE language = 'norwegian' AND "
                           "normalized_word GLOB '*[A-ZÆØÅ]*'"),
              17);
    // The key compares bytes: a capitalised entry and its lower-case form are two stopwords.
    EXPECT_EQ(lines(db(), "SELECT normalized_word FROM bm25_stopwords WHERE language = "
                          "'norwegian' AND normalized_word IN ('De', 'de') ORDER BY 1"),
              (std::vector<std::string>{"'De'", "'de'"}));
}

TEST_F(StopwordSeed, QuotesInEntriesSurviveAsWritten) {
    EXPECT_EQ(lines(db(), "SELECT word FROM bm25_stopwords WHERE language = 'english' AND "
                          "normalized_word = 'ain''t'"),
              std::vector<std::string>{"'ain't'"});
}

TEST_F(StopwordSeed, SeededRowsTextListsWhatTheSeedLeavesInRowidOrder) {
    std::string stored;
    for (const test_support::Row& row : test_support::rows(
             db(), "SELECT language || char(31) || word || char(31) || normalized_word || "
                   "char(31) || source FROM bm25_stopwords ORDER BY rowid")) {
        stored += row.at(0).value_or("<null>") + "\n";
    }
    EXPECT_EQ(stored, sqlite_schema::kSeededStopwordRows);
}

TEST_F(StopwordSeed, RerunReplacesBundledRowsAndKeepsOthers) {
    const std::string_view snapshot =
        "SELECT language, word, normalized_word, source FROM bm25_stopwords "
        "ORDER BY language, normalized_word";
    const std::vector<std::string> first = lines(db(), snapshot);

    ASSERT_NO_THROW(
        db().exec("INSERT OR REPLACE INTO bm25_stopwords (language, word, normalized_word, source) "
                  "VALUES "
                  // A key no list holds: survives.
                  "('english', 'hereinbefore', 'hereinbefore', 'user:legal'), "
                  // Takes a seed key from its bundled row; the next run takes it back.
                  "('english', 'THE', 'the', 'user:legal'), "
                  // A bundled row of a list that no longer exists: removed.
                  "('german', 'obsolet', 'obsolet', 'bundled:stopwords_old.csv')"));
    ASSERT_EQ(scalar(db(), "SELECT count(*) FROM bm25_stopwords WHERE source = 'user:legal'"), 2);
    ASSERT_NO_THROW(db().exec(sqlite_schema::kStopwordSeedSql));

    EXPECT_EQ(lines(db(), "SELECT word, source FROM bm25_stopwords WHERE language = 'english' "
                          "AND normalized_word IN ('hereinbefore', 'the') ORDER BY 1"),
              (std::vector<std::string>{"'hereinbefore'|'user:legal'",
                                        "'the'|'bundled:stopwords_fr_en_nl.csv'"}));
    ASSERT_NO_THROW(db().exec("DELETE FROM bm25_stopwords WHERE normalized_word = 'hereinbefore'"));
    EXPECT_EQ(lines(db(), snapshot), first);
}

// ---------------------------------------------------------------------------------------------
// The installer on a file that already holds the seed

using facet_sqlite::Statement;

// The shapes a stopwords table can have when the installer meets it: as the install script
// creates it (created_at defaults to CURRENT_TIMESTAMP), or an older table whose created_at the
// column migration added with the default ''.
enum class Shape { Current, Migrated };

// An installed file of each shape, made once and copied for every case.
const std::string& installedTemplate(Shape shape) {
    static test_support::TempDir dir;
    static std::string paths[2];
    std::string& path = paths[shape == Shape::Current ? 0 : 1];
    if (path.empty()) {
        path = dir.file(shape == Shape::Current ? "current.sqlite" : "migrated.sqlite");
        Database db = Database::open(path);
        if (shape == Shape::Migrated) {
            db.exec("CREATE TABLE bm25_stopwords (language TEXT NOT NULL, word TEXT NOT NULL, "
                    "normalized_word TEXT NOT NULL, source TEXT, PRIMARY KEY(language, "
                    "normalized_word))");
        }
        test_support::StderrCapture column_added;
        db.applyStandaloneSchema();
    }
    return path;
}

// Every row of the table with every column, its storage class beside each value, in key order;
// a bundled row's created_at reads "<seeded>".
std::vector<std::string> tableContent(const Database& db) {
    Statement stmt(db, "SELECT source LIKE 'bundled:%', * FROM bm25_stopwords ORDER BY language, "
                       "normalized_word");
    std::vector<std::string> out;
    while (stmt.step()) {
        std::string row;
        for (int i = 1; i < stmt.columnCount(); ++i) {
            const bool masked = i == 5 && stmt.columnInt64(0) != 0;
            row += std::to_string(stmt.columnType(i)) + ":" +
                   (masked ? std::string("<seeded>") : stmt.columnText(i)) + "|";
        }
        out.push_back(std::move(row));
    }
    return out;
}

// Rowid, language and normalized_word of every bundled row.
std::vector<std::string> bundledRowids(const Database& db) {
    return lines(db, "SELECT rowid, language, normalized_word FROM bm25_stopwords WHERE source "
                     "LIKE 'bundled:%' ORDER BY rowid");
}

// In one read: a file of the full schema, taken a character at a time through a stream iterator
// in the sanitizer build, was a fifth of these tests' time.
std::string fileBytes(const std::string& path) {
    return test_support::readFile(path);
}

// Whether `step` ran the seed's delete of the bundled rows on `db`.
bool rewritesStopwords(const Database& db, const std::function<void()>& step) {
    for (const std::string& sql : test_support::statementsRunBy(db, step)) {
        if (sql.starts_with("DELETE FROM bm25_stopwords WHERE source")) {
            return true;
        }
    }
    return false;
}

enum class Outcome {
    // The stored rows still count as the seed's: nothing is written.
    Kept,
    // The seed rewrites the rows, and the next run finds them current.
    Rewritten,
    // The table is one the seed always rewrites.
    AlwaysRewritten,
};

struct UnchangedCase {
    const char* name;
    // Run on an installed file whose bundled rows carry an older created_at and which, as a file
    // an earlier build installed, carries no tag of this one.
    const char* setup;
    Outcome outcome;
};

void PrintTo(const UnchangedCase& c, std::ostream* os) {
    *os << c.name;
}

class StopwordSeedOnSeededFile : public testing::TestWithParam<UnchangedCase> {};

TEST_P(StopwordSeedOnSeededFile, EndsAsTheFullRewriteLeavesIt) {
    const UnchangedCase& c = GetParam();
    for (const Shape shape : {Shape::Current, Shape::Migrated}) {
        SCOPED_TRACE(shape == Shape::Current ? "current table" : "migrated table");
        test_support::TempDir dir;
        // The installer runs on one copy; the other gets the seed script, which rewrites every
        // bundled row: the end state the installer must reach.
        const std::string installed = dir.file("installed.sqlite");
        const std::string rewritten = dir.file("rewritten.sqlite");
        std::filesystem::copy_file(installedTemplate(shape), installed);
        std::filesystem::copy_file(installedTemplate(shape), rewritten);
        Database db = Database::open(installed);
        Database expected = Database::open(rewritten);
        for (const Database* d : {&db, &expected}) {
            d->exec("UPDATE bm25_stopwords SET created_at = '2000-01-01 00:00:00'; PRAGMA "
                    "user_version = 0");
            d->exec(c.setup);
        }
        const auto rowids_before = bundledRowids(db);

        const bool rewrote = rewritesStopwords(db, [&] { db.applyStandaloneSchema(); });
        const bool kept = c.outcome == Outcome::Kept;
        EXPECT_EQ(rewrote, !kept);
        expected.exec(sqlite_schema::kStopwordSeedSql);

        // Every row as the rewrite leaves it, but for the bundled rows' created_at: the rewrite
        // gives them the time of its statements, while rows left alone keep theirs.
        EXPECT_EQ(tableContent(db), tableContent(expected));
        const std::string held_old_time =
            "SELECT count(*) FROM bm25_stopwords WHERE source LIKE 'bundled:%' AND created_at = "
            "'2000-01-01 00:00:00'";
        EXPECT_EQ(test_support::scalar(db, held_old_time),
                  kept ? test_support::scalar(db, "SELECT count(*) FROM bm25_stopwords WHERE "
                                                  "source LIKE 'bundled:%'")
                       : 0);
        if (!kept && shape == Shape::Migrated) {
            // The column migration's default.
            EXPECT_EQ(test_support::scalar(db, "SELECT count(*) FROM bm25_stopwords WHERE source "
                                               "LIKE 'bundled:%' AND created_at <> ''"),
                      0);
        }
        if (test_support::text(db,
                               "SELECT name FROM sqlite_master WHERE name = 'seed_log' UNION ALL "
                               "SELECT ''") == "seed_log") {
            // Keyed: the seed logs each of its keys once.
            EXPECT_EQ(test_support::text(db, "SELECT count(*) FROM seed_log"), "6232");
            EXPECT_EQ(test_support::text(expected, "SELECT count(*) FROM seed_log"), "6232");
        }
        if (kept) {
            EXPECT_EQ(bundledRowids(db), rowids_before);
        }
        // The run tagged the file: the next one writes nothing.
        const std::string bytes = fileBytes(installed);
        db.applyStandaloneSchema();
        EXPECT_EQ(fileBytes(installed), bytes);
        // Another full run finds the rows current, unless the table is one the seed always
        // rewrites.
        db.exec("PRAGMA user_version = 0");
        EXPECT_EQ(rewritesStopwords(db, [&] { db.applyStandaloneSchema(); }),
                  c.outcome == Outcome::AlwaysRewritten);
        EXPECT_TRUE(db.inAutocommit());
    }
}

INSTANTIATE_TEST_SUITE_P(
    StopwordSeedCases, StopwordSeedOnSeededFile,
    testing::Values(
        UnchangedCase{"Unchanged", "", Outcome::Kept},
        UnchangedCase{"BesideUserRows",
                      "INSERT INTO bm25_stopwords (language, word, normalized_word, source, "
                      "created_at) VALUES ('english', 'hereinbefore', 'hereinbefore', "
                      "'user:legal', '2001-01-01'), ('german', 'sonst', 'sonst', NULL, "
                      "'2001-01-01')",
                      Outcome::Kept},
        UnchangedCase{"RowDeleted",
                      "DELETE FROM bm25_stopwords WHERE language = 'english' AND "
                      "normalized_word = 'the'",
                      Outcome::Rewritten},
        UnchangedCase{"WordAltered",
                      "UPDATE bm25_stopwords SET word = 'THE' WHERE language = 'english' AND "
                      "normalized_word = 'the'",
                      Outcome::Rewritten},
        UnchangedCase{"SourceAltered",
                      "UPDATE bm25_stopwords SET source = 'bundled:stopwords_en.csv' WHERE "
                      "language = 'english' AND normalized_word = 'the'",
                      Outcome::Rewritten},
        // LIKE matches 'bundled:' in any letter case, so the seed counts this row as its own.
        UnchangedCase{"SourceInCapitals",
                      "UPDATE bm25_stopwords SET source = 'BUNDLED:' || substr(source, 9) WHERE "
                      "language = 'english' AND normalized_word = 'the'",
                      Outcome::Rewritten},
        UnchangedCase{"StoredAsBlob",
                      "UPDATE bm25_stopwords SET word = CAST(word AS BLOB) WHERE language = "
                      "'english' AND normalized_word = 'the'",
                      Outcome::Rewritten},
        UnchangedCase{"RowOfADroppedList",
                      "INSERT INTO bm25_stopwords (language, word, normalized_word, source) "
                      "VALUES ('german', 'obsolet', 'obsolet', 'bundled:stopwords_old.csv')",
                      Outcome::Rewritten},
        UnchangedCase{"UserRowHoldsASeedKey",
                      "INSERT OR REPLACE INTO bm25_stopwords (language, word, normalized_word, "
                      "source) VALUES ('english', 'THE', 'the', 'user:legal')",
                      Outcome::Rewritten},
        UnchangedCase{"RowsInAnotherOrder",
                      "DELETE FROM bm25_stopwords WHERE rowid = (SELECT min(rowid) FROM "
                      "bm25_stopwords); INSERT INTO bm25_stopwords (language, word, "
                      "normalized_word, source) VALUES ('simple', 'آض', 'آض', "
                      "'bundled:stopwords_arabe.csv')",
                      Outcome::Rewritten},
        // A rewrite resets a column outside the seed's to its default and fires triggers; a
        // refresh would do neither.
        UnchangedCase{"ExtraColumn",
                      "ALTER TABLE bm25_stopwords ADD COLUMN note TEXT DEFAULT 'seed'; "
                      "UPDATE bm25_stopwords SET note = 'edited'",
                      Outcome::AlwaysRewritten},
        UnchangedCase{"TriggerOnTheTable",
                      "CREATE TABLE seed_log (language TEXT, word TEXT, PRIMARY KEY(language, "
                      "word)); CREATE TRIGGER log_stopwords AFTER INSERT ON bm25_stopwords BEGIN "
                      "INSERT OR IGNORE INTO seed_log VALUES (NEW.language, NEW.normalized_word); "
                      "END",
                      Outcome::AlwaysRewritten}),
    [](const testing::TestParamInfo<UnchangedCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace stopword_seed_test
