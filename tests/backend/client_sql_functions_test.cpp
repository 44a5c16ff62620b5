#include "backend/writer/client_sql_functions.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace client_sql_functions_test {
namespace {

using facet_sqlite::Database;

// An argument bound to a statement: NULL, an integer, a real, text or a blob (bytes as given).
struct Blob {
    std::string bytes;
};
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// What a statement's one value is, written so that type and bytes both show: "NULL", "int 3",
// "real 1.5", "text 'hex'", "blob 'hex'", or "error <code> <message>".
std::string evaluate(const Database& db, const std::string& sql, const std::vector<Value>& args) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        return "prepare failed: " + std::string(sqlite3_errmsg(db.handle()));
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const int at = static_cast<int>(i) + 1;
        const Value& v = args[i];
        if (const auto* n = std::get_if<std::int64_t>(&v)) {
            sqlite3_bind_int64(stmt, at, *n);
        } else if (const auto* r = std::get_if<double>(&v)) {
            sqlite3_bind_double(stmt, at, *r);
        } else if (const auto* t = std::get_if<std::string>(&v)) {
            sqlite3_bind_text(stmt, at, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
        } else if (const auto* b = std::get_if<Blob>(&v)) {
            sqlite3_bind_blob(stmt, at, b->bytes.data(), static_cast<int>(b->bytes.size()),
                              SQLITE_TRANSIENT);
        }
    }
    const auto hex = [](const void* data, int n) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        const auto* p = static_cast<const unsigned char*>(data);
        for (int i = 0; i < n; ++i) {
            out += digits[p[i] >> 4];
            out += digits[p[i] & 15];
        }
        return out;
    };
    std::string out;
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        switch (sqlite3_column_type(stmt, 0)) {
        case SQLITE_NULL:
            out = "NULL";
            break;
        case SQLITE_INTEGER:
            out = "int " + std::to_string(sqlite3_column_int64(stmt, 0));
            break;
        case SQLITE_FLOAT:
            out = "real " + std::to_string(sqlite3_column_double(stmt, 0));
            break;
        case SQLITE_TEXT: {
            const unsigned char* t = sqlite3_column_text(stmt, 0);
            out = "text '" + hex(t, sqlite3_column_bytes(stmt, 0)) + "'";
            break;
        }
        default: {
            const void* b = sqlite3_column_blob(stmt, 0);
            out = "blob '" + hex(b, sqlite3_column_bytes(stmt, 0)) + "'";
        }
        }
    } else {
        out = "error " + std::to_string(sqlite3_extended_errcode(db.handle())) + " " +
              sqlite3_errmsg(db.handle());
    }
    sqlite3_finalize(stmt);
    return out;
}

// One connection with SQLite's own built-ins, one with ours.
class ClientSqlFunctions : public ::testing::Test {
  protected:
    ClientSqlFunctions() { http_app::installClientSqlFunctions(ours); }

    void expectSame(const std::string& sql, const std::vector<Value>& args = {}) {
        const std::string expected = evaluate(plain, sql, args);
        EXPECT_EQ(evaluate(ours, sql, args), expected) << sql << describe(args);
    }

    static std::string describe(const std::vector<Value>& args) {
        std::string out;
        for (const Value& v : args) {
            out += " | ";
            if (const auto* t = std::get_if<std::string>(&v)) {
                out += "text " + ::testing::PrintToString(*t);
            } else if (const auto* b = std::get_if<Blob>(&v)) {
                out += "blob " + ::testing::PrintToString(b->bytes);
            } else {
                out += "other";
            }
        }
        return out;
    }

    Database plain = Database::openInMemory();
    Database ours = Database::openInMemory();
};

// Built from cases that each show a rule of SQLite's: type conversions, character stepping over
// invalid UTF-8, empty arguments and errors. The expected answer is SQLite's own, on the other
// connection.
TEST_F(ClientSqlFunctions, TableOfCasesAnswersAsSqliteDoes) {
    const char* cases[] = {
        // instr
        "instr(NULL, 'a')",
        "instr('a', NULL)",
        "instr('abc', '')",
        "instr('', '')",
        "instr('', 'a')",
        "instr('abcabc', 'ca')",
        "instr('abc', 'abcd')",
        "instr(12345, 34)",
        "instr(1.5, '.')",
        "instr('x1.5', 1.5)",
        "instr(x'00610062', x'0062')",
        "instr(x'616263', 'c')",
        "instr('abc', x'63')",
        "instr(x'', x'')",
        "instr('h\u00e9llo w\u00f6rld', 'w')",
        "instr('\u00e9\u00e9\u00e9', '\u00e9')",
        "instr(CAST(x'61a9a9a962' AS TEXT), 'b')",
        "instr(CAST(x'c3a9a9a962' AS TEXT), 'b')",
        "instr(CAST(x'a9a962' AS TEXT), CAST(x'a9' AS TEXT))",
        "instr(CAST(x'61a962' AS TEXT), CAST(x'a962' AS TEXT))",
        "instr(CAST(x'ff6100' AS TEXT), 'a')",
        "instr(CAST(x'610062' AS TEXT), CAST(x'0062' AS TEXT))",
        "instr(x'c3a962', CAST(x'62' AS TEXT))",
        "instr(x'a9a962', 'b')",
        // replace
        "replace(NULL, 'a', 'b')",
        "replace('abc', NULL, 'b')",
        "replace('abc', 'a', NULL)",
        "replace('abc', '', NULL)",
        "replace(123, '', 'x')",
        "replace(x'6162', '', 'x')",
        "replace(1.25, '2', 'x')",
        "replace('aaaa', 'aa', 'b')",
        "replace('aaa', 'aa', 'bbb')",
        "replace('abcabc', 'bc', '')",
        "replace(x'610062', x'00', 'z')",
        "replace('abc', CAST(x'0062' AS TEXT), 'z')",
        "replace('h\u00e9\u00e9', '\u00e9', 'e')",
        "replace(CAST(x'c3a9' AS TEXT), CAST(x'a9' AS TEXT), 'x')",
        "replace('abc', 'abc', 'abc')",
        "typeof(replace(x'6162', 'a', 'x'))",
        // trim, ltrim, rtrim with a set
        "trim(NULL, 'a')",
        "trim('abc', NULL)",
        "trim('  abc  ', '')",
        "trim('xxaxx', 'x')",
        "ltrim('xyxzy', 'yx')",
        "rtrim('xyxzy', 'yx')",
        "trim(12300, '0')",
        "trim(1.50, '05')",
        "trim(x'61626361', 'a')",
        "trim('\u00e9a\u00e9', '\u00e9')",
        "trim('\u00e9a\u00e9', CAST(x'c3' AS TEXT))",
        "rtrim('\u00e9a\u00e9', CAST(x'a9' AS TEXT))",
        "ltrim(CAST(x'c3a9a9a961' AS TEXT), CAST(x'c361a9' AS TEXT))",
        "ltrim(CAST(x'c3a9a9a961' AS TEXT), CAST(x'c3a9a9' AS TEXT))",
        "rtrim(CAST(x'61c3a9a9a9' AS TEXT), CAST(x'61a9c3a9' AS TEXT))",
        "rtrim(CAST(x'61c3a9a9a9' AS TEXT), CAST(x'c3a9a9a9' AS TEXT))",
        "trim(CAST(x'610061' AS TEXT), 'a')",
        "trim('aba', CAST(x'6100' AS TEXT))",
        "trim('aaa', 'a')",
        "typeof(trim(12, '3'))",
        // like
        "like('abc', 'ABC')",
        "'abc' LIKE 'a%'",
        "'abc' LIKE '_b_'",
        "'ab' LIKE '_b_'",
        "'a%c' LIKE 'a\\%c' ESCAPE '\\'",
        "'abc' LIKE 'a\\%c' ESCAPE '\\'",
        "'a_c' LIKE 'a\\_c' ESCAPE '\\'",
        "'abc' LIKE 'a\\_c' ESCAPE '\\'",
        "'abc' LIKE 'abc\\' ESCAPE '\\'",
        "'abc' LIKE '%\\' ESCAPE '\\'",
        "'abc' LIKE 'a%%c' ESCAPE '%'",
        "'a%c' LIKE 'a%%c' ESCAPE '%'",
        "'a_c' LIKE 'a__c' ESCAPE '_'",
        "'abc' LIKE 'a__c' ESCAPE '_'",
        "'abc' LIKE 'abc' ESCAPE ''",
        "'abc' LIKE 'abc' ESCAPE 'ab'",
        "'abc' LIKE 'abc' ESCAPE NULL",
        "'abc' LIKE 'a%' ESCAPE '\u00e9'",
        "'a%' LIKE 'a\u00e9%' ESCAPE '\u00e9'",
        "'\u00c9' LIKE '\u00e9'",
        "'\u00e9' LIKE '\u00e9'",
        "'\u00e9' LIKE '_'",
        "'' LIKE ''",
        "'' LIKE '%'",
        "'a' LIKE ''",
        "NULL LIKE 'a'",
        "'a' LIKE NULL",
        "12 LIKE '1%'",
        "1.5 LIKE '1._'",
        "x'616263' LIKE 'a%'",
        "'abc' LIKE x'61'||'%'",
        "CAST(x'61a962' AS TEXT) LIKE 'a_b'",
        "CAST(x'61a9a962' AS TEXT) LIKE 'a__b'",
        "CAST(x'61c3a9a962' AS TEXT) LIKE 'a_b'",
        "CAST(x'c285' AS TEXT) LIKE CAST(x'85' AS TEXT)",
        "CAST(x'eda080' AS TEXT) LIKE '\ufffd'",
        "CAST(x'c08062' AS TEXT) LIKE '%\ufffdb'",
        "CAST(x'610062' AS TEXT) LIKE 'a'",
        "'ab' LIKE CAST(x'61002562' AS TEXT)",
        "'abcbd' LIKE '%b_'",
        "'ABCBD' LIKE '%bd'",
        "'xaxbxc' LIKE '%a%b%c'",
        "'xaxbxc' LIKE '%a%c%b'",
        "'aaa' LIKE '%_%_%_%'",
        "'aa' LIKE '%_%_%_%'",
        "like('a%', 'abc', '\\')",
        "like('[a]', 'a')",
        // glob
        "'abc' GLOB 'a*'",
        "'abc' GLOB 'A*'",
        "'abc' GLOB '?b?'",
        "'abc' GLOB '[a-c]bc'",
        "'abc' GLOB '[^a]bc'",
        "'abc' GLOB '[^b]bc'",
        "']bc' GLOB '[]]bc'",
        "'-bc' GLOB '[a-]bc'",
        "'-bc' GLOB '[-a]bc'",
        "'bbc' GLOB '[c-a]bc'",
        "'^bc' GLOB '[]^]bc'",
        "'abc' GLOB '[abc'",
        "'abc' GLOB '*[abc'",
        "'abc' GLOB '*[c]'",
        "'abc' GLOB '*[b]*'",
        "'abc' GLOB '*[^c]'",
        "'' GLOB '*[a]'",
        "'abc' GLOB '[[]bc'",
        "'[bc' GLOB '[[]bc'",
        "'\u00e9bc' GLOB '[\u00e0-\u00ff]bc'",
        "'\u00e9bc' GLOB '[^\u00e0-\u00ff]bc'",
        "'a*c' GLOB 'a[*]c'",
        "'a?c' GLOB 'a[?]c'",
        "'abc' GLOB 'a\\bc'",
        "'x-y' GLOB '*[]-]*'",
        "'xay' GLOB '*[]-]*'",
        "'abc' GLOB '**?*'",
        "'' GLOB '?'",
        "'' GLOB '*'",
        "12 GLOB '1?'",
        "x'6162' GLOB 'a?'",
        "CAST(x'61ff62' AS TEXT) GLOB 'a[\ufffd]b'",
        "CAST(x'61ff62' AS TEXT) GLOB 'a?b'",
        "glob('a[', 'a[')",
        "glob('*a*a*a*b', 'aaaaaaaaaaaaab')",
    };
    for (const char* expr : cases) {
        expectSame(std::string("SELECT ") + expr);
    }
}

// The pattern length limit and its error come before anything else is looked at.
TEST_F(ClientSqlFunctions, PatternLengthLimitAndOutputLimitFailAsSqliteFails) {
    for (const Database* db : {&plain, &ours}) {
        sqlite3_limit(db->handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 8);
        sqlite3_limit(db->handle(), SQLITE_LIMIT_LENGTH, 64);
    }
    expectSame("SELECT 'abc' LIKE ?1", {std::string("12345678")});
    expectSame("SELECT 'abc' LIKE ?1", {std::string("123456789")});
    expectSame("SELECT 'abc' GLOB ?1", {std::string("123456789")});
    expectSame("SELECT like(?1, 'abc', 'ab')", {std::string("123456789")});
    expectSame("SELECT like(?1, 'abc', NULL)", {std::string("123456789")});
    // replace: the output limit, counted as SQLite counts it (input length plus one first).
    expectSame("SELECT replace(?1, 'a', 'bb')", {std::string(32, 'a')});
    expectSame("SELECT replace(?1, 'a', 'bb')", {std::string(33, 'a')});
    expectSame("SELECT replace(?1, 'a', 'b')", {std::string(63, 'a')});
    expectSame("SELECT replace(?1, 'a', 'b')", {std::string(64, 'a')});
    expectSame("SELECT replace(?1, 'x', 'b')", {std::string(64, 'a')});
    expectSame("SELECT replace(?1, '', 'b')", {std::string(64, 'a')});
    // trim: the table of the set's characters is sized against the limit (twelve bytes each).
    expectSame("SELECT trim('abc', ?1)", {std::string(5, 'x')});
    expectSame("SELECT trim('abc', ?1)", {std::string(6, 'x')});
}

// A seeded set of small inputs over an alphabet of ASCII, wildcards, escapes, class syntax,
// multi-byte characters, stray continuation bytes and lone lead bytes.
TEST_F(ClientSqlFunctions, RandomSmallInputsAnswerAsSqliteDoes) {
    const std::vector<std::string> alphabet = {
        "a",
        "b",
        "A",
        "%",
        "_",
        "\\",
        "[",
        "]",
        "^",
        "-",
        "*",
        "?",
        "\xc3\xa9",
        "\xc3\x89",
        "\xa9",
        "\xc3",
        "\xff",
        "\xc3\xa9\xa9",
        "\xef\xbf\xbd",
        "\xc2\x85",
        "\x85",
        "a",
    };
    std::mt19937 rng(20261217);
    const auto make = [&](std::size_t max_parts) {
        std::string out;
        const std::size_t parts = rng() % (max_parts + 1);
        for (std::size_t i = 0; i < parts; ++i) {
            out += alphabet[rng() % alphabet.size()];
        }
        return out;
    };
    const auto value = [&](const std::string& s) -> Value {
        if (rng() % 8 == 0) {
            return Blob{s};
        }
        return s;
    };
    using http_app::client_sql_pattern::Kind;
    using http_app::client_sql_pattern::match;
    using http_app::client_sql_pattern::Outcome;
    for (int round = 0; round < 3000; ++round) {
        const std::string x = make(10);
        const std::string y = make(4);
        const std::string z = make(3);
        expectSame("SELECT instr(?1, ?2)", {value(x), value(y)});
        expectSame("SELECT replace(?1, ?2, ?3)", {value(x), value(y), value(z)});
        expectSame("SELECT trim(?1, ?2)", {value(x), value(y)});
        expectSame("SELECT ltrim(?1, ?2)", {value(x), value(y)});
        expectSame("SELECT rtrim(?1, ?2)", {value(x), value(y)});
        // Longer needles and sets take the other search and the hashed set (digits occur in no
        // text, so they change no answer).
        const std::string long_x = make(40);
        const std::string long_y = make(12);
        const std::string long_set = make(12) + "0123456789012345678901234567890123456789";
        expectSame("SELECT instr(?1, ?2)", {value(long_x), value(long_y)});
        expectSame("SELECT instr(?1, ?2)", {value(long_x + long_y + long_x), value(long_y)});
        expectSame("SELECT replace(?1, ?2, ?3)", {value(long_x + long_y), value(long_y), value(z)});
        expectSame("SELECT trim(?1, ?2)", {value(long_x), value(long_set)});
        expectSame("SELECT ltrim(?1, ?2)", {value(long_x), value(long_set)});
        expectSame("SELECT rtrim(?1, ?2)", {value(long_x), value(long_set)});

        const std::string pattern = make(7);
        const std::string text = make(9);
        expectSame("SELECT like(?1, ?2)", {value(pattern), value(text)});
        expectSame("SELECT like(?1, ?2, '\\')", {pattern, text});
        expectSame("SELECT like(?1, ?2, '_')", {pattern, text});
        expectSame("SELECT like(?1, ?2, '%')", {pattern, text});
        expectSame("SELECT like(?1, ?2, '\xc3\xa9')", {pattern, text});
        expectSame("SELECT glob(?1, ?2)", {value(pattern), value(text)});

        // The segment matcher alone, as it answers once the backtracking allowance is spent.
        const struct {
            Kind kind;
            std::uint32_t escape;
            const char* sql;
        } alone[] = {
            {Kind::Like, 0, "SELECT like(?1, ?2)"},
            {Kind::Like, '\\', "SELECT like(?1, ?2, '\\')"},
            {Kind::Like, '_', "SELECT like(?1, ?2, '_')"},
            {Kind::Like, 0xe9, "SELECT like(?1, ?2, '\xc3\xa9')"},
            {Kind::Glob, '[', "SELECT glob(?1, ?2)"},
        };
        for (const auto& c : alone) {
            const std::string expected = evaluate(plain, c.sql, {pattern, text});
            const Outcome got = match(pattern, text, c.kind, c.escape, 0);
            EXPECT_EQ(got == Outcome::Match ? "int 1" : "int 0", expected)
                << c.sql << " pattern " << ::testing::PrintToString(pattern) << " text "
                << ::testing::PrintToString(text);
        }
    }
}

// Indexes, CHECK constraints and generated columns take only deterministic, innocuous
// functions: the replaced ones must still be accepted there.
TEST_F(ClientSqlFunctions, ReplacedFunctionsStillServeSchemaExpressions) {
    for (const Database* db : {&plain, &ours}) {
        db->exec("CREATE TABLE t(a TEXT, b TEXT GENERATED ALWAYS AS (replace(a, 'x', 'y')), "
                 "CHECK (instr(a, '!') = 0 AND a NOT LIKE '%??%' AND a NOT GLOB '*[#]*'))");
        db->exec("CREATE INDEX t_trim ON t(trim(a, 'x'))");
        db->exec("INSERT INTO t(a) VALUES ('xaxb')");
    }
    EXPECT_EQ(test_support::text(ours, "SELECT b FROM t WHERE trim(a, 'x') = 'axb'"), "yayb");
    for (const char* value : {"a!", "a??", "a#"}) {
        const std::string expected =
            evaluate(plain, "INSERT INTO t(a) VALUES (?1)", {std::string(value)});
        EXPECT_EQ(expected.rfind("error 275 ", 0), 0u) << expected;
        EXPECT_EQ(evaluate(ours, "INSERT INTO t(a) VALUES (?1)", {std::string(value)}), expected);
    }
}

// Overriding like() keeps SQLite from rewriting LIKE into an index range; the backend's own LIKE
// statements must have had no index to lose.
TEST(ClientSqlFunctionsPlans, BackendLikeStatementsKeepTheirPlans) {
    const char* statements[] = {
        "SELECT language, word, normalized_word, source FROM bm25_stopwords "
        "WHERE source LIKE 'bundled:%' ORDER BY rowid",
        "DELETE FROM bm25_stopwords WHERE source LIKE 'bundled:%'",
        "SELECT id FROM loomcore_schema_migrations WHERE id LIKE 'add-col-%'",
        "SELECT doc_id, chunk_index, namespace, dimension, value, weight FROM "
        "facet_assignments_raw WHERE workspace_id = ?1 AND collection_id = ?2 AND namespace = ?3 "
        "AND value LIKE ?4 ORDER BY weight DESC, doc_id ASC LIMIT 50",
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'",
    };
    const Database builtin = test_support::schemaDb();
    const Database replaced = test_support::schemaDb();
    http_app::installClientSqlFunctions(replaced);
    for (const char* sql : statements) {
        EXPECT_EQ(test_support::queryPlan(replaced, sql), test_support::queryPlan(builtin, sql))
            << sql;
    }
}

// Each of these cost SQLite's own function the text's length times the needle's (or set's, or
// pattern's): text and needle grow together here, so a quadratic form grows with the square of
// the factor.
class ClientSqlFunctionsGrowth : public ClientSqlFunctions {
  protected:
    double growth(const std::string& sql,
                  const std::function<std::vector<Value>(std::size_t)>& make, std::size_t n) {
        const auto seconds = [&](std::size_t size) {
            const std::vector<Value> args = make(size);
            std::string answer;
            const double spent =
                test_support::threadCpuSeconds([&] { answer = evaluate(ours, sql, args); });
            EXPECT_EQ(answer.rfind("error", 0), std::string::npos) << answer;
            return spent;
        };
        return test_support::cpuGrowth(seconds, n, 8);
    }
};

TEST_F(ClientSqlFunctionsGrowth, SearchesAreLinearInTextAndNeedle) {
    const auto almost = [](std::size_t n) {
        std::string needle(n, 'a');
        needle += 'b';
        return std::vector<Value>{std::string(4 * n, 'a'), needle, std::string("x")};
    };
    EXPECT_LT(growth("SELECT instr(?1, ?2)", almost, 4000), 24.0) << "instr";
    EXPECT_LT(growth("SELECT instr(CAST(?1 AS BLOB), CAST(?2 AS BLOB))", almost, 4000), 24.0)
        << "instr on blobs";
    EXPECT_LT(growth("SELECT replace(?1, ?2, ?3)", almost, 12000), 24.0) << "replace";
}

TEST_F(ClientSqlFunctionsGrowth, TrimIsLinearInTextAndSet) {
    // The text is made of the set's last character, which SQLite finds after all the others.
    const auto set_and_text = [](std::size_t n) {
        std::string set;
        for (std::uint32_t cp = 0x100; cp < 0x100 + n; ++cp) {
            test_support::appendUtf8(set, cp);
        }
        std::string last;
        test_support::appendUtf8(last, 0x100 + static_cast<std::uint32_t>(n) - 1);
        std::string text;
        for (std::size_t i = 0; i < n; ++i) {
            text += last;
        }
        return std::vector<Value>{text + "z" + text, set};
    };
    EXPECT_LT(growth("SELECT ltrim(?1, ?2)", set_and_text, 1000), 24.0) << "ltrim";
    EXPECT_LT(growth("SELECT rtrim(?1, ?2)", set_and_text, 1000), 24.0) << "rtrim";
    EXPECT_LT(growth("SELECT trim(?1, ?2)", set_and_text, 1000), 24.0) << "trim";
}

TEST_F(ClientSqlFunctionsGrowth, LikeAndGlobAreLinearInTextAndPattern) {
    // A piece that matches all but its last character at every place of the text.
    const auto like = [](std::size_t n) {
        return std::vector<Value>{"%" + std::string(n, 'a') + "b%", std::string(4 * n, 'A')};
    };
    const auto like_escaped = [](std::size_t n) {
        return std::vector<Value>{"%" + std::string(n, 'a') + "\\%%", std::string(4 * n, 'A')};
    };
    const auto glob = [](std::size_t n) {
        return std::vector<Value>{"*" + std::string(n, 'a') + "b*", std::string(4 * n, 'a')};
    };
    const auto multibyte = [](std::size_t n) {
        std::string piece;
        for (std::size_t i = 0; i < n; ++i) {
            piece += "\xc3\xa9";
        }
        return std::vector<Value>{"*" + piece + "b*", piece + piece + piece + piece};
    };
    EXPECT_LT(growth("SELECT like(?1, ?2)", like, 1000), 24.0) << "like";
    EXPECT_LT(growth("SELECT like(?1, ?2, '\\')", like_escaped, 1000), 24.0) << "like escape";
    EXPECT_LT(growth("SELECT glob(?1, ?2)", glob, 1000), 24.0) << "glob";
    EXPECT_LT(growth("SELECT glob(?1, ?2)", multibyte, 1000), 24.0) << "glob, multi-byte";
}

} // namespace
} // namespace client_sql_functions_test
