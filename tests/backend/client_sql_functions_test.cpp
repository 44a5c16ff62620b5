#include "backend/writer/client_sql_functions.hpp"
#include "backend/writer/client_sql_pattern.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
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
        // the argument counts SQLite's own take, and its error for another
        "instr('abc', 'b', 'x')",
        "instr('abc')",
        "replace('abc', 'b')",
        "replace('abc', 'b', 'x', 'y')",
        "trim('abc', 'a', 'b')",
        "ltrim('abc', 'a', 'b')",
        "rtrim()",
        "like('a')",
        "like('a', 'a', 'a', 'a')",
        "glob('a', 'a', 'a')",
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
        // a short pattern ending in a NUL byte, whose last place is the text's last byte
        "replace(hex(zeroblob(31))||'ba', 'a'||char(0), 'x')",
        "replace(hex(zeroblob(63))||'ba', 'ba'||char(0), 'x')",
        "replace(hex(zeroblob(40))||'a', 'a'||char(0), 'x')",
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
        "'xaxbyc' LIKE '%a\\_b%c%' ESCAPE '\\'",
        "'xa_byc' LIKE '%a\\_b%c%' ESCAPE '\\'",
        "'xa%byc' LIKE '%a\\%b%c%' ESCAPE '\\'",
        "'xaxbyc' LIKE '%a\\%b%c%' ESCAPE '\\'",
        "'\u00e9' LIKE '%__'",
        "'\u00e9a' LIKE '%__'",
        "'a\u00e9' LIKE '%_%_'",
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
        "'\u00e9' GLOB '*?\?'",
        "'\u00e9a' GLOB '*?\?'",
        "'\u00e9' GLOB '*?*?'",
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

// The segment matcher folds case as SQLite's LIKE does and GLOB does not: patterns of letter
// pieces between wildcards over texts that hold the pieces with the case of their letters
// changed (SQLite folds ASCII letters only, so an accented letter in the other case stays
// different), answered by the segment matcher alone and through SQL.
TEST_F(ClientSqlFunctions, RandomLetterPiecesAnswerAsSqliteDoes) {
    const std::vector<std::string> letters = {"a", "b", "z", "A", "B", "Z", "\xc3\xa9", "\xc3\x89"};
    const std::vector<std::string> noise = {"a", "b", "x", "Q", "\xc3\xa9", " "};
    const auto flip = [](const std::string& piece, std::mt19937& rng) {
        std::string out = piece;
        for (char& ch : out) {
            if (((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) && rng() % 2 == 0) {
                ch = static_cast<char>(ch ^ 0x20);
            } else if (ch == '\xa9' && rng() % 4 == 0) {
                ch = '\x89'; // é as É: the same letter to a reader, another to LIKE
            }
        }
        return out;
    };
    std::mt19937 rng(20261218);
    using http_app::client_sql_pattern::Kind;
    using http_app::client_sql_pattern::match;
    using http_app::client_sql_pattern::Outcome;
    for (int round = 0; round < 1500; ++round) {
        std::vector<std::string> pieces(1 + rng() % 3);
        for (std::string& piece : pieces) {
            for (std::size_t n = 1 + rng() % 4; n > 0; --n) {
                piece += rng() % 8 == 0 ? "_" : letters[rng() % letters.size()];
            }
        }
        std::string text;
        const auto add_noise = [&] {
            for (std::size_t n = rng() % 4; n > 0; --n) {
                text += noise[rng() % noise.size()];
            }
        };
        for (const std::string& piece : pieces) {
            add_noise();
            std::string shown = flip(piece, rng);
            for (char& ch : shown) {
                ch = ch == '_' ? 'x' : ch;
            }
            text += shown;
        }
        add_noise();
        const bool open_start = rng() % 4 != 0;
        const bool open_end = rng() % 4 != 0;
        std::string like = open_start ? "%" : "";
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            like += pieces[i] + (i + 1 < pieces.size() || open_end ? "%" : "");
        }
        std::string glob = like;
        for (char& ch : glob) {
            ch = ch == '%' ? '*' : ch == '_' ? '?' : ch;
        }
        const struct {
            Kind kind;
            std::uint32_t escape;
            const char* sql;
            const std::string& pattern;
        } forms[] = {
            {Kind::Like, 0, "SELECT like(?1, ?2)", like},
            {Kind::Like, '\\', "SELECT like(?1, ?2, '\\')", like},
            {Kind::Glob, '[', "SELECT glob(?1, ?2)", glob},
        };
        for (const auto& f : forms) {
            const std::string expected = evaluate(plain, f.sql, {f.pattern, text});
            const Outcome alone = match(f.pattern, text, f.kind, f.escape, 0);
            EXPECT_EQ(alone == Outcome::Match ? "int 1" : "int 0", expected)
                << f.sql << " pattern " << ::testing::PrintToString(f.pattern) << " text "
                << ::testing::PrintToString(text);
            EXPECT_EQ(evaluate(ours, f.sql, {f.pattern, text}), expected)
                << f.sql << " pattern " << ::testing::PrintToString(f.pattern) << " text "
                << ::testing::PrintToString(text);
        }
    }
}

// Texts long enough that the walk's allowance runs out and the segment matcher answers, each
// against SQLite's own (whose walk over them takes a few million steps).
TEST_F(ClientSqlFunctions, LongInputsPastTheWalkAllowanceAnswerAsSqliteDoes) {
    std::string like_pairs;
    std::string glob_pairs;
    std::string class_pairs;
    for (int i = 0; i < 31; ++i) {
        like_pairs += "a_";
        glob_pairs += "a?";
        class_pairs += "[a-c]?";
    }
    const std::string run(100062, 'a');
    const struct {
        const char* sql;
        std::string pattern;
        std::string text;
    } cases[] = {
        // A piece with wildcards found at the text's end, then letters in the other case.
        {"SELECT like(?1, ?2)", "%" + like_pairs + "b%zq%", run + "bZQ"},
        {"SELECT like(?1, ?2)", "%" + like_pairs + "b%zq%", run + "bZ"},
        {"SELECT like(?1, ?2)", "%" + like_pairs + "b%Zq", run + "bxzQ"},
        {"SELECT like(?1, ?2)", "%" + like_pairs + "b%\xc3\xa9q%", run + "b\xc3\x89Q"},
        {"SELECT like(?1, ?2)", "%" + like_pairs + "b%\xc3\xa9q%", run + "b\xc3\xa9Q"},
        {"SELECT like(?1, ?2, '\\')", "%" + like_pairs + "b%z\\%q%", run + "bZ%Q"},
        {"SELECT like(?1, ?2, '\\')", "%" + like_pairs + "b%z\\%q%", run + "bZxQ"},
        {"SELECT glob(?1, ?2)", "*" + glob_pairs + "b*ZQ*", run + "bZQ"},
        {"SELECT glob(?1, ?2)", "*" + glob_pairs + "b*zq*", run + "bZQ"},
        {"SELECT glob(?1, ?2)", "*" + class_pairs + "b*[x-z]Q", run + "bzQ"},
        {"SELECT glob(?1, ?2)", "*" + class_pairs + "b*[x-z]Q", run + "bZQ"},
    };
    for (const auto& c : cases) {
        expectSame(c.sql, {c.pattern, c.text});
    }
}

// A pattern read once serves every row of its statement: the shapes answered without the walk,
// over texts in either case, with a NUL (where SQLite stops reading) or characters outside ASCII,
// an ESCAPE that changes from row to row, and a pattern that is itself a column (read anew for
// every row).
TEST_F(ClientSqlFunctions, PreparedPatternsAnswerAsSqliteDoesFromRowToRow) {
    const char* texts[] = {"'abc'",
                           "'ABC'",
                           "'xAbCx'",
                           "'ab'",
                           "''",
                           "CAST(x'6162630078' AS TEXT)",
                           "CAST(x'78006162' AS TEXT)",
                           "'ab%c'",
                           "'a%bc%'",
                           "'a_c'",
                           "'\u00e9 abc'",
                           "'abc\u00e9'",
                           "'\u00c9ABC'",
                           "CAST(x'61a962' AS TEXT)",
                           "x'616263'",
                           "NULL",
                           "123",
                           "'abcabc'",
                           "'12ab'",
                           "'a\\bc'"};
    const char* escapes[] = {"'\\'", "'%'", "'_'", "'b'", "'\u00e9'"};
    for (const Database* db : {&plain, &ours}) {
        db->exec("CREATE TABLE cases(x, e)");
        db->exec("CREATE TABLE patterns(p)");
        for (std::size_t i = 0; i < std::size(texts); ++i) {
            db->exec(std::string("INSERT INTO cases VALUES (") + texts[i] + ", " +
                     escapes[i % std::size(escapes)] + ")");
        }
    }
    const std::string long_literal(70, 'b');
    const std::string patterns[] = {"abc",
                                    "ABC",
                                    "abc%",
                                    "%abc",
                                    "%abc%",
                                    "%bC%",
                                    "%c",
                                    "a%",
                                    "%",
                                    "%%",
                                    "",
                                    "ab%%",
                                    "%%abc%%",
                                    "12%",
                                    "%\u00e9%",
                                    "%\u00e9 a%",
                                    "a\\%%",
                                    "%\\_%",
                                    "a\\bc",
                                    "a_c",
                                    "%a%c%",
                                    "%b_%",
                                    "%abcabcabcabcabcabc%",
                                    "%" + long_literal + "%",
                                    long_literal + "%",
                                    "%\\",
                                    "[a]%",
                                    "%[b]%",
                                    "a*",
                                    "*bc",
                                    "*b*"};
    for (const Database* db : {&plain, &ours}) {
        for (const std::string& pattern : patterns) {
            evaluate(*db, "INSERT INTO patterns VALUES (?1)", {pattern});
        }
    }
    for (const std::string& pattern : patterns) {
        for (const char* sql :
             {"SELECT group_concat(coalesce(x LIKE ?1, 'N'), ',') FROM cases",
              "SELECT group_concat(coalesce(like(?1, x, e), 'N'), ',') FROM cases",
              "SELECT group_concat(coalesce(x GLOB ?1, 'N'), ',') FROM cases",
              "SELECT group_concat(coalesce(like(?1, x, '\\'), 'N'), ',') "
              "FROM cases"}) {
            expectSame(sql, {pattern});
        }
    }
    for (const char* sql :
         {"SELECT group_concat(coalesce(x LIKE p, 'N'), ',') FROM cases, patterns",
          "SELECT group_concat(coalesce(like(p, x, e), 'N'), ',') FROM cases, "
          "patterns",
          "SELECT group_concat(coalesce(x GLOB p, 'N'), ',') FROM cases, "
          "patterns"}) {
        expectSame(sql);
    }
}

// replace looks for a short pattern 64 places at a time: texts that span several such blocks,
// sparse and dense in the pattern, with occurrences across the blocks' edges and NUL bytes.
TEST_F(ClientSqlFunctions, ReplaceAnswersAsSqliteDoesOverLongTexts) {
    const std::string patterns[] = {"a",
                                    "b",
                                    "\xc3\xa9",
                                    "aa",
                                    "ab",
                                    "ba",
                                    "aab",
                                    "abab",
                                    "aaaaaaaa",
                                    "aaaaaaab",
                                    "baaaaaaa",
                                    "aaaaaaaaa",
                                    std::string("a\0b", 3),
                                    std::string("a\0", 2)};
    const std::string reps[] = {"", "x", "yy", "a", std::string(40, 'z')};
    std::mt19937 rng(20261219);
    for (int round = 0; round < 300; ++round) {
        const std::size_t length = rng() % 400;
        const unsigned dense = std::array<unsigned, 3>{2, 50, 95}[rng() % 3];
        std::string text;
        while (text.size() < length) {
            const unsigned roll = rng() % 100;
            text += roll < dense     ? "a"
                    : roll % 17 == 0 ? std::string(1, '\0')
                    : roll % 13 == 0 ? "\xc3\xa9"
                                     : "b";
        }
        for (int k = 0; k < 4; ++k) {
            const std::string& pattern = patterns[rng() % std::size(patterns)];
            const std::string& rep = reps[rng() % std::size(reps)];
            expectSame("SELECT replace(?1, ?2, ?3)", {text, pattern, rep});
        }
    }
}

// Large sets: one whose characters are all ASCII or well formed answers from a bit per possible
// character, another (a stray continuation byte, a lone lead byte, a lead byte with more
// continuation bytes than it announces, or too few characters of a length for the bits they
// would take) from its hash table.
TEST_F(ClientSqlFunctions, TrimWithLargeSetsAnswersAsSqliteDoes) {
    const auto chars = [](std::uint32_t from, std::uint32_t count) {
        std::string out;
        for (std::uint32_t cp = from; cp < from + count; ++cp) {
            test_support::appendUtf8(out, cp);
        }
        return out;
    };
    // 2-, 3- and 4-byte characters, the 4-byte ones enough for their bits.
    const std::string well_formed =
        "xyz" + chars(0x100, 128) + chars(0x3000, 400) + chars(0x1F600, 9000) + chars(0x41, 3);
    const std::string sets[] = {
        well_formed,
        well_formed + "\x80",
        "\xc4" + well_formed,
        well_formed + "\xf0\x9f\x98\x80\x80",
        "xyz" + chars(0x100, 128) + chars(0x3000, 400) + chars(0x1F600, 100),
        chars(0x3000, 40),
        "xy" + chars(0x80, 64),
    };
    std::string member_2;
    std::string member_3;
    std::string member_4;
    std::string outside_4;
    test_support::appendUtf8(member_2, 0x105);
    test_support::appendUtf8(member_3, 0x3009);
    test_support::appendUtf8(member_4, 0x1F610);
    test_support::appendUtf8(outside_4, 0x10000);
    const std::string ends = "x" + member_2 + member_3 + "A" + member_4 + "z";
    const std::string texts[] = {
        ends + "q" + ends,
        ends + "\xc4\x80\x80" + "q" + "\xc4\x80\x80",
        "\xc4\x80\x80q\xf0\x9f\x98",
        member_4 + "\x80q\x80" + member_4,
        "\x80" + ends + "q" + ends + "\x80",
        outside_4 + "q" + outside_4,
        member_4.substr(1) + "q" + member_4.substr(0, 3),
        "\xf8\x80\x80\x80q\xfe",
        "\xc4\xc4\x80q\xc4\x80\xc4",
        ends,
        "",
    };
    for (const std::string& set : sets) {
        for (const std::string& text : texts) {
            for (const char* sql :
                 {"SELECT ltrim(?1, ?2)", "SELECT rtrim(?1, ?2)", "SELECT trim(?1, ?2)"}) {
                expectSame(sql, {text, set});
            }
        }
    }
    // Over rows: a set that stays the same for the statement is read once and kept from row to
    // row, one that changes from row to row is read for each.
    for (const Database* db : {&plain, &ours}) {
        db->exec("CREATE TABLE texts(x)");
        db->exec("CREATE TABLE sets(s)");
        for (const std::string& text : texts) {
            evaluate(*db, "INSERT INTO texts VALUES (?1)", {text});
        }
        for (const std::string& set : sets) {
            evaluate(*db, "INSERT INTO sets VALUES (?1)", {set});
        }
    }
    for (const char* function : {"ltrim", "rtrim", "trim"}) {
        const std::string call = std::string("hex(") + function;
        for (const std::string& set : sets) {
            expectSame("SELECT group_concat(" + call + "(x, ?1)), ',') FROM texts", {set});
        }
    }
    expectSame("SELECT group_concat(hex(trim(x, s)), ',') FROM texts, sets");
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

// The plan client SQL loses: SQLite reads a prefix GLOB (and a prefix LIKE under NOCASE) as an
// index range only for its own like() and glob(), so the same query scans its table on the
// backend's connections, and the range written out keeps the index.
TEST(ClientSqlFunctionsPlans, ClientPrefixPatternsScanWhereTheirRangeSearches) {
    const struct {
        const char* sql;
        const char* builtin;
        const char* replaced;
    } cases[] = {
        {"SELECT id, note FROM t WHERE name GLOB 'abc*'",
         "SEARCH t USING INDEX t_name (name>? AND name<?)", "SCAN t"},
        {"SELECT id, note FROM t WHERE label LIKE 'abc%'",
         "SEARCH t USING INDEX t_label (label>? AND label<?)", "SCAN t"},
        {"SELECT id, note FROM t WHERE name >= 'abc' AND name < 'abd'",
         "SEARCH t USING INDEX t_name (name>? AND name<?)",
         "SEARCH t USING INDEX t_name (name>? AND name<?)"},
    };
    const Database builtin = Database::openInMemory();
    const Database replaced = Database::openInMemory();
    http_app::installClientSqlFunctions(replaced);
    for (const Database* db : {&builtin, &replaced}) {
        db->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, label TEXT COLLATE NOCASE, "
                 "note TEXT)");
        db->exec("CREATE INDEX t_name ON t(name)");
        db->exec("CREATE INDEX t_label ON t(label)");
    }
    for (const auto& c : cases) {
        EXPECT_EQ(test_support::queryPlan(builtin, c.sql), std::vector<std::string>{c.builtin})
            << c.sql;
        EXPECT_EQ(test_support::queryPlan(replaced, c.sql), std::vector<std::string>{c.replaced})
            << c.sql;
    }
}

// Each of these cost SQLite's own function the text's length times the needle's (or set's, or
// pattern's): text and needle grow together here, so a quadratic form grows with the square of
// the factor. What is timed is the function's own work: the step alone, on arguments bound where
// they lie, after an untimed one that pays for what a first call sets up and touches the pages
// the others write on, and as one of the steps of at least 20 ms. The inputs, the outputs and
// what a call builds stay below the size from which the allocator maps fresh memory for every
// block (128 KiB), so that both sizes write on pages an earlier run touched: when the large
// size's came fresh and the small one's warm, an optimised build on a loaded machine measured
// replace's growth at 73 to 93 for 8 times the input, most of it the first touch of those pages,
// and trim's hashed set (then a table of 256 KiB, steps timed one by one) at 25 to 38.
class ClientSqlFunctionsGrowth : public ClientSqlFunctions {
  protected:
    // 8 for a cost that follows the input, 64 for one that follows its square.
    static constexpr double kLinear = 24.0;

    double growth(const char* sql, const std::function<std::vector<std::string>(std::size_t)>& make,
                  std::size_t n) {
        const auto seconds = [&](std::size_t size) {
            const std::vector<std::string> args = make(size);
            sqlite3_stmt* stmt = nullptr;
            EXPECT_EQ(sqlite3_prepare_v2(ours.handle(), sql, -1, &stmt, nullptr), SQLITE_OK);
            for (std::size_t i = 0; i < args.size(); ++i) {
                sqlite3_bind_text(stmt, static_cast<int>(i) + 1, args[i].data(),
                                  static_cast<int>(args[i].size()), SQLITE_STATIC);
            }
            int rc = SQLITE_OK;
            const double spent = test_support::threadCpuSecondsPerCall([&] {
                rc = sqlite3_step(stmt);
                sqlite3_reset(stmt);
                return rc == SQLITE_ROW;
            });
            EXPECT_EQ(rc, SQLITE_ROW) << sql << ": " << sqlite3_errmsg(ours.handle());
            sqlite3_finalize(stmt);
            return spent;
        };
        // A spell of load on the shared caches can still slow every step of one size in an
        // attempt; it seldom lasts through three attempts, where a quadratic form grows as much
        // in each. The first attempt within the bound answers.
        double least = std::numeric_limits<double>::infinity();
        for (int attempt = 0; attempt < 3 && least >= kLinear; ++attempt) {
            least = std::min(least, test_support::cpuGrowth(seconds, n, 8));
        }
        return least;
    }
};

TEST_F(ClientSqlFunctionsGrowth, SearchesAreLinearInTextAndNeedle) {
    const auto almost = [](std::size_t n) {
        std::string needle(n, 'a');
        needle += 'b';
        return std::vector<std::string>{std::string(4 * n, 'a'), needle, "x"};
    };
    EXPECT_LT(growth("SELECT instr(?1, ?2)", almost, 3000), kLinear) << "instr";
    EXPECT_LT(growth("SELECT instr(CAST(?1 AS BLOB), CAST(?2 AS BLOB))", almost, 3000), kLinear)
        << "instr on blobs";
    EXPECT_LT(growth("SELECT replace(?1, ?2, ?3)", almost, 3000), kLinear) << "replace";
}

TEST_F(ClientSqlFunctionsGrowth, TrimIsLinearInTextAndSet) {
    // The text is made of the set's last character, which SQLite finds after all the others. A
    // set of well-formed characters alone is looked up by their bits, one that starts with a
    // stray continuation byte by its hash table.
    const auto set_and_text = [](std::size_t n, const char* before) {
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
        return std::vector<std::string>{text + "z" + text, before + set};
    };
    for (const char* before : {"", "\x80"}) {
        const auto make = [&](std::size_t n) { return set_and_text(n, before); };
        const std::string kind = *before == 0 ? " (well formed)" : " (hashed)";
        EXPECT_LT(growth("SELECT ltrim(?1, ?2)", make, 250), kLinear) << "ltrim" << kind;
        EXPECT_LT(growth("SELECT rtrim(?1, ?2)", make, 250), kLinear) << "rtrim" << kind;
        EXPECT_LT(growth("SELECT trim(?1, ?2)", make, 250), kLinear) << "trim" << kind;
    }
}

// A set that stays the same from row to row is read once for the statement: as many rows of a
// short text as the set has characters cost the rows and the set, not their product.
TEST_F(ClientSqlFunctionsGrowth, TrimReadsAConstantSetOncePerStatement) {
    const auto rows_and_set = [](std::size_t n, const char* before) {
        std::string set = before;
        for (std::uint32_t cp = 0x100; cp < 0x100 + n; ++cp) {
            test_support::appendUtf8(set, cp);
        }
        return std::vector<std::string>{std::to_string(n), set};
    };
    // The text changes from row to row, so that SQLite calls the function for each.
    const char* sql = "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < "
                      "CAST(?1 AS INTEGER)) SELECT sum(length(%s(char(256 + i %% 5) || 'z', ?2))) "
                      "FROM r";
    for (const char* before : {"", "\x80"}) {
        const auto make = [&](std::size_t n) { return rows_and_set(n, before); };
        const std::string kind = *before == 0 ? " (well formed)" : " (hashed)";
        for (const char* function : {"ltrim", "rtrim"}) {
            char statement[256];
            std::snprintf(statement, sizeof statement, sql, function);
            EXPECT_LT(growth(statement, make, 250), kLinear) << function << kind;
        }
    }
}

TEST_F(ClientSqlFunctionsGrowth, LikeAndGlobAreLinearInTextAndPattern) {
    // A piece that matches all but its last character at every place of the text.
    const auto like = [](std::size_t n) {
        return std::vector<std::string>{"%" + std::string(n, 'a') + "b%", std::string(4 * n, 'A')};
    };
    const auto like_escaped = [](std::size_t n) {
        return std::vector<std::string>{"%" + std::string(n, 'a') + "\\%%",
                                        std::string(4 * n, 'A')};
    };
    const auto glob = [](std::size_t n) {
        return std::vector<std::string>{"*" + std::string(n, 'a') + "b*", std::string(4 * n, 'a')};
    };
    const auto multibyte = [](std::size_t n) {
        std::string piece;
        for (std::size_t i = 0; i < n; ++i) {
            piece += "\xc3\xa9";
        }
        return std::vector<std::string>{"*" + piece + "b*", piece + piece + piece + piece};
    };
    EXPECT_LT(growth("SELECT like(?1, ?2)", like, 1000), kLinear) << "like";
    EXPECT_LT(growth("SELECT like(?1, ?2, '\\')", like_escaped, 1000), kLinear) << "like escape";
    EXPECT_LT(growth("SELECT glob(?1, ?2)", glob, 1000), kLinear) << "glob";
    EXPECT_LT(growth("SELECT glob(?1, ?2)", multibyte, 1000), kLinear) << "glob, multi-byte";
}

} // namespace
} // namespace client_sql_functions_test
