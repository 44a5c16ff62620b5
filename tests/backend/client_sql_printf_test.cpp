// printf and format as the backend registers them, against SQLite's own on a connection without
// the registration: the same text, NULL or error for every case of a table, for boundary sweeps
// around small length limits (under SQLite's allocator and under the backend's counting one; a
// run of "%c" copies that meets the limit may differ there, as sameButWhereACopiedRunMeetsTheLimit
// says) and for a seeded random set of formats; the allowance of trimmed float digits; and a cost
// that no longer follows a precision or a repetition once the output is past the limit.
#include "backend/writer/client_sql_printf.hpp"

#include "store/facet_sqlite_memory.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace client_sql_printf_test {
namespace {

struct Blob {
    std::string bytes;
};
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// What one statement answered: its row's single value with its type, or its error.
struct Outcome {
    int rc = 0;
    int type = 0;
    std::string bytes;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << "rc " << o.rc;
    if (!o.error.empty()) {
        return out << " error '" << o.error << "'";
    }
    out << " type " << o.type << " length " << o.bytes.size() << " bytes '";
    const std::size_t shown = std::min<std::size_t>(o.bytes.size(), 120);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto ch = static_cast<unsigned char>(o.bytes[i]);
        if (ch >= 0x20 && ch < 0x7f) {
            out << o.bytes[i];
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            out << "\\x" << kHex[ch >> 4] << kHex[ch & 15];
        }
    }
    return out << (shown < o.bytes.size() ? "...'" : "'");
}

struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Handle = std::unique_ptr<sqlite3, Closer>;

Handle open() {
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Handle handle(db);
    EXPECT_EQ(rc, SQLITE_OK);
    return handle;
}

Outcome run(sqlite3* db, const std::string& sql, const std::vector<Value>& binds = {}) {
    Outcome out;
    sqlite3_stmt* stmt = nullptr;
    out.rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (out.rc != SQLITE_OK) {
        out.error = sqlite3_errmsg(db);
        return out;
    }
    for (std::size_t i = 0; i < binds.size() && out.rc == SQLITE_OK; ++i) {
        const int at = static_cast<int>(i) + 1;
        const Value& v = binds[i];
        if (std::holds_alternative<std::nullptr_t>(v)) {
            out.rc = sqlite3_bind_null(stmt, at);
        } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
            out.rc = sqlite3_bind_int64(stmt, at, *n);
        } else if (const auto* d = std::get_if<double>(&v)) {
            out.rc = sqlite3_bind_double(stmt, at, *d);
        } else if (const auto* t = std::get_if<std::string>(&v)) {
            out.rc =
                sqlite3_bind_text64(stmt, at, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
            const std::string& b = std::get<Blob>(v).bytes;
            out.rc = sqlite3_bind_blob64(stmt, at, b.data(), b.size(), SQLITE_TRANSIENT);
        }
    }
    if (out.rc == SQLITE_OK) {
        out.rc = sqlite3_step(stmt);
        if (out.rc == SQLITE_ROW) {
            out.type = sqlite3_column_type(stmt, 0);
            const auto* text = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
            out.bytes.assign(text != nullptr ? text : "",
                             static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
        } else {
            out.error = sqlite3_errmsg(db);
        }
    } else {
        out.error = sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
    return out;
}

// Whether the bounded form's outcome `actual` for `sql` is SQLite's own `expected` under the length
// limit `limit`, or differs from it only where a run of "%c" copies takes the output to the limit.
// SQLite's own appends such a run one copy at a time, and the spare room of a block it grew to on
// the way may hold the output at the limit (it answers the text) or past it ("string or blob too
// big"). The bounded form appends the run in one growth, which the accumulator refuses before
// allocating where the run does not fit below the limit (NULL); its one block may in turn have
// room for what follows where SQLite's last one had not. There, and only there, the two answer
// differently, each NULL, the error, or the whole output if it is exactly the limit long (asked
// of SQLite's own under a limit far above it).
bool sameButWhereACopiedRunMeetsTheLimit(sqlite3* own, const Outcome& actual,
                                         const Outcome& expected, const std::string& sql,
                                         const std::vector<Value>& binds, int limit) {
    if (actual == expected) {
        return true;
    }
    sqlite3_limit(own, SQLITE_LIMIT_LENGTH, 1000000000);
    const Outcome whole = run(own, sql, binds);
    sqlite3_limit(own, SQLITE_LIMIT_LENGTH, limit);
    const auto atTheLimit = [&](const Outcome& o) {
        return (o.rc == SQLITE_ROW && o.type == SQLITE_NULL) || o.rc == SQLITE_TOOBIG ||
               (o == whole && whole.bytes.size() == static_cast<std::size_t>(limit));
    };
    return whole.rc == SQLITE_ROW && whole.bytes.size() >= static_cast<std::size_t>(limit) &&
           atTheLimit(actual) && atTheLimit(expected);
}

class ClientSqlPrintf : public ::testing::Test {
  protected:
    void SetUp() override { http_app::installBoundedPrintf(bounded_.get()); }

    void setLimit(int limit) {
        sqlite3_limit(own_.get(), SQLITE_LIMIT_LENGTH, limit);
        sqlite3_limit(bounded_.get(), SQLITE_LIMIT_LENGTH, limit);
    }

    // Runs `sql` on both connections and expects the same outcome; returns SQLite's own.
    Outcome expectSame(const std::string& sql, const std::vector<Value>& binds = {}) {
        const Outcome expected = run(own_.get(), sql, binds);
        const Outcome actual = run(bounded_.get(), sql, binds);
        EXPECT_EQ(actual, expected) << sql;
        return expected;
    }

    // The same for a call with a run of "%c" copies under the limit `limit`, which may answer
    // differently where the run meets the limit (above).
    void expectSameButWhereACopiedRunMeetsTheLimit(const std::string& sql,
                                                   const std::vector<Value>& binds, int limit) {
        const Outcome expected = run(own_.get(), sql, binds);
        const Outcome actual = run(bounded_.get(), sql, binds);
        EXPECT_TRUE(
            sameButWhereACopiedRunMeetsTheLimit(own_.get(), actual, expected, sql, binds, limit))
            << sql << ": " << actual << ", SQLite's " << expected;
    }

    Handle own_ = open();
    Handle bounded_ = open();
};

// The placeholders for a call of `name` with `count` arguments: "SELECT printf(?1, ?2)".
std::string call(const std::string& name, std::size_t count) {
    std::string sql = "SELECT " + name + "(";
    for (std::size_t i = 0; i < count; ++i) {
        sql += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    return sql + ")";
}

// A few answers written down from SQLite's documentation and shell, so that the differential
// tests below cannot pass by comparing the bounded form with itself.
TEST_F(ClientSqlPrintf, AnswersWhatSqliteAnswers) {
    struct Case {
        const char* sql;
        const char* type;
        const char* hex;
    };
    const Case cases[] = {
        {"printf('%5.2f', 3.14159)", "text", "20332E3134"},
        {"printf('%,d', -1234567)", "text", "2D312C3233342C353637"},
        {"printf('%Q|%q|%w', 'it''s', NULL, 'a\"b')", "text",
         "276974272773277C284E554C4C297C61222262"},
        {"printf('%r %r %r', 1, 12, 22)", "text", "31737420313274682032326E64"},
        {"printf('%p|%#p|%#o', 255, 255, 8)", "text", "46467C307846467C303130"},
        {"printf('%.3c', 'é')", "text", "C3A9C3A9C3A9"},
        {"printf('%c', NULL)", "text", "00"},
        {"printf('%!.2s|%!5s|', 'héllo', 'é')", "text", "68C3A97C20202020C3A97C"},
        {"printf('%d %T %d', 1, 2)", "text", "3120"},
        {"printf('%e|%!g|%#g', 1234.5, 1.0, 1.0)", "text",
         "312E323334353030652B30337C312E307C312E3030303030"},
        {"printf('')", "null", ""},
        {"printf('%s', '')", "text", ""},
        {"format('%.*c', 2147483647, 'x')", "null", ""},
        // Runs of copies of 2^31 and 2^32 bytes.
        {"printf('%.*c', 1073741825, 'é')", "null", ""},
        {"printf('%.*c', 1073741825, '😀')", "null", ""},
    };
    for (const Case& c : cases) {
        const std::string sql =
            std::string("SELECT typeof(v), hex(v) FROM (SELECT ") + c.sql + " AS v)";
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(bounded_.get(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW) << sql;
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), c.type) << sql;
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)), c.hex) << sql;
        sqlite3_finalize(stmt);
    }
}

// Every conversion and flag, widths and precisions from the format and from arguments
// (negative, huge, wrapping), missing arguments, NULL, number, blob and text arguments, invalid
// UTF-8, and the conversions that end the format.
TEST_F(ClientSqlPrintf, MatchesSqliteOnTheCaseTable) {
    const char* cases[] = {
        // Literal text, "%%", a trailing '%', NULL and odd formats.
        "''",
        "'abc'",
        "'%%'",
        "'100%'",
        "'%'",
        "'a%%b%5%|%-5%|'",
        "NULL",
        "NULL, 1",
        "42",
        "4.5",
        "x''",
        "zeroblob(0)",
        "x'2564', 5",
        "x'256400256421', 7, 8",
        "'é%s', 'ü'",
        // Missing arguments read as 0, 0.0 and NULL.
        "'%d|%s|%f|%c|%q|%Q|%w|%x|%g|%r|%*d|%.*f'",
        // Integers.
        "'%d', 42",
        "'%d', -42",
        "'%+d %+d % d % d', 5, -5, 5, -5",
        "'%i|%u|%u', -7, 7, -1",
        "'%5d|%-5d|%05d|%-05d|%+05d|% 05d', 1, 2, 3, 4, 5, 6",
        "'%.3d|%5.3d|%-5.3d|%.0d', 7, -7, 7, 0",
        "'%,d|%,d|%,d|%,d', 1, 12, 123, 1234",
        "'%,d', -1234567",
        "'%,.10d|%,010d|%,u', 12345, 1234, -1",
        "'%d|%d', 9223372036854775807, -9223372036854775808",
        "'%,d', -9223372036854775808",
        "'%x|%X|%o|%#x|%#X|%#o|%#x|%#o', 255, 255, 8, 255, 255, 8, 0, 0",
        "'%#010x|%#-10X|', 255, 255",
        "'%,x|%,o|%,p', 123456, 123456, 123456",
        "'%x', -1",
        "'%p|%#p|%020p', 255, -1, 4096",
        "'%r %r %r %r %r %r %r %r %r', 0, 1, 2, 3, 4, 11, 12, 13, 111",
        "'%r|%r', -1, -12",
        "'%5r|%-5r|%05r|%+r|%.5r|%,r', 1, 22, 3, 1, 2, 1234",
        "'%ld|%lld|%llu|%lx|%li', 1, 2, -3, 255, 5",
        "'%d|%d|%d|%d|%d|%d', '12abc', 3.99, -3.99, 1e300, -1e300, x'3132'",
        "'%d|%d', NULL, ''",
        "'%#d|%!d|%#5x', 7, 8, 0",
        // Floating point.
        "'%f|%e|%E|%g|%G', 3.14159, 3.14159, 3.14159, 3.14159, 3.14159",
        "'%.2f|%.0f|%#.0f|%.10f|%.1f', 2.675, 2.5, 2.5, 0.1, 0.05",
        "'%10.3f|%-10.3f|%010.3f|%+.3f|% .3f|%-010.3f|', 3.14159, 3.14159, -3.14159, 2.0, 2.0, 1.0",
        "'%g|%g|%g|%g|%g|%g', 100000, 1000000, 0.0001, 0.00001, 123456789, 0",
        "'%#g|%!g|%!.20g|%!f|%!e|%!.0f|%!.0e', 1.0, 1.0, 0.1, 1.5, 1.5, 2.0, 3.0",
        "'%.20e|%.30f|%.40g', 1e300, 1e-300, 0.1",
        "'%f|%e|%g', 1.7976931348623157e308, 4.9e-324, -0.0",
        "'%f|%g|%e|%+f|% f', 9e999, -9e999, 9e999, 9e999, 9e999",
        "'%10f|%-10f|%010f|', 9e999, -9e999, 9e999",
        "'%f|%f|%.3f|%f', 'abc', NULL, x'312E35', '2.5e3'",
        "'%,f|%#f|%.100f|%.0e|%#.0e', 1234.5, 1.0, 0.3333, 5.0, 5.0",
        "'%G|%g|%.17g|%.16g|%.15g', 1e-10, 1e100, 0.1, 0.1, 0.1",
        "'%f|%.2f|%.5f|%.15f|%.20f', 1e15, 1e16, 123456.789, 1e-5, 2.0/3",
        "'%e|%e|%e|%.3e', 9.9999999, 9.99999999999999999, 1e-320, -123456.0",
        "'%g|%g|%.3g|%.0g|%#.3g', 9.9999999, 0.000099999999, 1234567.0, 25.0, 1.0",
        "'%!.3g|%!#.3g|%!.30f|%!.25e', 1.0, 1.0, 1.0/3, 1.0/3",
        "'%020.3e|%-+12.4g|', -1.5e-7, 6.02e23",
        "'%.0f|%.0f|%.0f|%.0f', 0.5, 1.5, 0.49999999999999994, 1e22",
        // Strings.
        "'%s', 'hello'",
        "'%10s|%-10s|%.2s|%10.2s|%-10.2s|', 'abc', 'abc', 'abc', 'abc', 'abc'",
        "'%s|%s|%s|%s', NULL, 42, 1.5, x'414243'",
        "'%s|', x'41004243'",
        "'%.3s|%!.3s|%!5s|%5s|%-!5s|%!-5.1s|', 'héllo', 'héllo', 'hé', 'hé', 'hé', 'hé'",
        "'%z|%5z|%.1z', 'zz', 'zz', 'zz'",
        "'%!.2s|%!5s|', x'c3a9c3', x'c38080808080'",
        "'%s|%.2s', x'ff80fe', x'ff80fe'",
        "'%.*s|%.*s|%.*s', 2, 'abcdef', -2, 'abcdef', 0, 'abc'",
        "'%!.0s|%.0s|', 'é', 'é'",
        "'%#s|%+s|%0s', 'a', 'b', 'c'",
        // %c: the first character of the text, bytes as they come.
        "'%c', 'xyz'",
        "'%c|%c|%c|%c', 'é', '€', '😀', x'f09f9880f09f'",
        "'%c|%c|%c', NULL, '', 65",
        "'%c|%c|%c|%c|%c', x'c3', x'80', x'c380808080', x'e282', x'ffff'",
        "'%c', 3.5",
        "'%.3c|%-5c|%5c|%5.3c|%-5.3c|', 'a', 'b', 'c', 'd', 'e'",
        "'%.3c|%5.2c|%!5c|%5c|%-!5.2c|', 'é', 'é', 'é', 'é', 'é'",
        "'%.*c|%.*c|%.0c|%.1c', 4, NULL, -3, 'x', 'a', 'b'",
        "'%05c|%+c|%#c|%,c', 'x', 'y', 'z', 'w'",
        "'%1c|%2c|%2.2c|%3.2c|%-3.2c|', 'a', 'b', 'c', 'd', 'e'",
        // %q %Q %w.
        "'%q|%Q|%w', 'it''s', 'it''s', 'a\"b'",
        "'%Q|%q|%w', NULL, NULL, NULL",
        "'%Q|%q', '', ''",
        "'%.3q|%.3Q|%.2Q|%.2q|%.1w', 'a''''b', 'a''b', NULL, NULL, NULL",
        "'%!.2q|%!.2Q|%.2Q', 'éé''x', 'é''x', 'é'",
        "'%10q|%-10Q|%10w|', 'a''b', 'c', 'd\"'",
        "'%q|%Q', x'27c3', 12",
        "'%!10Q|%10Q|%!-8q|', 'é', 'é', 'ü'",
        "'%Q', x'2727272727272727272727272727272727272727272727272727272727272727272727272727'",
        // %n and the conversions that end the format.
        "'ab%ncd', 1",
        "'%n'",
        "'%5n|%-5n|'",
        "'a%Tb', 1",
        "'a%Sb', 1",
        "'%T'",
        "'%S'",
        "'a%yb', 1",
        "'a%Ub', 1",
        "'a%5'",
        "'a%-'",
        "'a%l'",
        "'a%ll'",
        "'a%.'",
        "'a%*', 1",
        "'a%.*', 1",
        "'a%5.3'",
        "'a%5l'",
        "'%l5d', 1",
        "'%5-d', 1",
        "'%.5.3d', 1",
        "'%*5d', 1, 2",
        "'%.5l', 1",
        "'%.5ld', 1",
        "'%5ld|%5.2lf', 1, 2.0",
        "'%-+ #!0,d|', 5",
        "'%0-5d|%-05d|', 1, 2",
        // Widths and precisions from arguments.
        "'%*d|%-*d|%*d|', 5, 1, 5, 2, -5, 3",
        "'%.*f|%*.*f|%.*f', 2, 3.14159, 10, 3, 3.14159, -2, 3.14159",
        "'%*d|', 4294967301, 7",
        "'%*d|%*d|', -2147483648, 7, -2147483647, 8",
        "'%.*d|%.*s|', -2147483648, 7, -2147483648, 'abc'",
        "'%*s|%*d|%*d|', 'abc', 'x', NULL, 1, 2.9, 3",
        "'%.*s|%.*s', 9223372036854775807, 'abc', -9223372036854775808, 'abc'",
        "'%*.*s|', -6, 2, 'abcdef'",
        "'%*c|%-*c|', 3, 'x', -3, 'y'",
        // Literal widths and precisions past 32 bits or past INT_MAX.
        "'%4294967301d|', 7",
        "'%2147483648d|', 7",
        "'%.4294967298d|', 7",
        "'%.2147483648s|%.2147483649s', 'abc', 'abc'",
        "'%99999999999d|', 7",
        "'%.99999999999s|', 'abc'",
        // Huge widths and precisions: refused by both.
        "'%2147483647d', 1",
        "'%.2147483647d', 1",
        "'%02147483647d', 1",
        "'%,.1500000000d', 1",
        "'%2147483647s', 'x'",
        "'%2147483647c', 'x'",
        "'%.2147483647s', 'x'",
        "'%*d', 2147483647, 1",
        "'%2147483647.2147483647f', 1.0",
        "'%1999999999f', 1.0",
        "'%2147483647%'",
        "'%2147483647q', 'x'",
        // The "!" flag widens a width by the continuation bytes, wrapping past INT_MAX.
        "'%!2147483647s', 'é'",
        "'%!2147483647c', 'é'",
        "'%!2147483647s', 'aéé'",
        "'%!2147483646c', '😀'",
        "'%!2147483645s', x'c3808080808080'",
        "'%!2147483647q', 'é'",
        "'%!-2147483647s', 'éé'",
    };
    for (const char* args : cases) {
        expectSame(std::string("SELECT printf(") + args + ")");
        expectSame(std::string("SELECT format(") + args + ")");
    }
    // Values halfway between two roundings at each precision, where SQLite's rounding (its
    // rounder, nudged by 3e-16 of the value for short fixed-point precisions) decides the last
    // digit.
    for (int precision = 0; precision <= 17; ++precision) {
        const std::string p = std::to_string(precision);
        for (const char* whole : {"0", "1", "2", "9", "12", "1000", "123456", "4503599627370496"}) {
            for (const char* tie : {"5", "4999999", "5000001"}) {
                const std::string value = std::string("(") + whole + " + 0." +
                                          std::string(static_cast<std::size_t>(precision), '0') +
                                          tie + ")";
                expectSame("SELECT printf('%." + p + "f|%." + p + "e|%." + p + "g|%!." + p +
                           "f|%#." + p + "g', " + value + ", " + value + ", " + value + ", " +
                           value + ", " + value + ")");
            }
        }
    }
}

// The output just fits, just reaches and just passes small limits, for every way a conversion
// grows the output: one padding run, repeated characters (1 to 4 bytes, after text that moves
// the accumulator's growth points), zero padding through a temporary buffer, long float
// precisions, long texts and many small appends. Limits off a multiple of 8 leave SQLite's
// accumulator up to 7 bytes of slack past the limit, which it uses (and which a run of copies,
// appended in one growth, may not: see sameButWhereACopiedRunMeetsTheLimit).
TEST_F(ClientSqlPrintf, MatchesSqliteAroundTheLengthLimit) {
    struct Template {
        const char* format;
        Value before; // an argument before the size, or null for none
        Value after;  // an argument after the size, or null for none
        int unit;     // bytes per unit of the size
    };
    const std::string fill(40, 'p');
    const Template templates[] = {
        {"%*c", nullptr, std::string("x"), 1},
        {"%-*c|", nullptr, std::string("x"), 1},
        {"%.*c", nullptr, std::string("x"), 1},
        {"%.*c", nullptr, std::string("é"), 2},
        {"%.*c", nullptr, std::string("€"), 3},
        {"%.*c", nullptr, std::string("😀"), 4},
        {"%.*c", nullptr, nullptr, 1},
        {"%s%.*c", std::string("ab"), std::string("x"), 1},
        {"%s%.*c", std::string("abcdefg"), std::string("é"), 2},
        {"%s%.*c", std::string(13, 'a'), std::string("€"), 3},
        {"%s%.*c", std::string(300, 'a'), std::string("x"), 1},
        {"%s%.*c", std::string(510, 'a'), std::string("x"), 1},
        {"%s%.*c", std::string(600, 'a'), std::string("😀"), 4},
        {"%s%5.*c", std::string(3, 'a'), std::string("x"), 1},
        {"%s%-999.*c|", std::string(3, 'a'), std::string("x"), 1},
        {"%*d", nullptr, std::int64_t{1}, 1},
        {"%0*d", nullptr, std::int64_t{1}, 1},
        {"%,0*d", nullptr, std::int64_t{1}, 1},
        {"%.*d", nullptr, std::int64_t{-1}, 1},
        {"%s%.*x", std::string("abc"), std::int64_t{255}, 1},
        {"%.*f", nullptr, 1.0, 1},
        {"%0*f", nullptr, 1.5, 1},
        {"%.*g", nullptr, 1.0, 1},
        {"%!.*e", nullptr, 2.5, 1},
        {"%*s", nullptr, std::string("abc"), 1},
        {"%s%*%", fill, nullptr, 1},
    };
    for (const int limit : {44, 1000, 1001, 1003, 1007}) {
        setLimit(limit);
        for (const Template& t : templates) {
            for (int delta = -9; delta <= 9; ++delta) {
                const std::int64_t units = (limit + delta) / t.unit;
                std::vector<Value> binds{std::string(t.format)};
                if (!std::holds_alternative<std::nullptr_t>(t.before)) {
                    binds.push_back(t.before);
                }
                binds.push_back(units);
                binds.push_back(t.after);
                SCOPED_TRACE(std::string(t.format) + " limit " + std::to_string(limit) + " size " +
                             std::to_string(units));
                if (std::strstr(t.format, ".*c") != nullptr) {
                    expectSameButWhereACopiedRunMeetsTheLimit(call("printf", binds.size()), binds,
                                                              limit);
                } else {
                    expectSame(call("printf", binds.size()), binds);
                }
            }
        }
        // Texts and escapes whose length sweeps the limit.
        for (int delta = -9; delta <= 9; ++delta) {
            const auto n = static_cast<std::size_t>(limit + delta);
            SCOPED_TRACE("limit " + std::to_string(limit) + " length " + std::to_string(n));
            expectSame(call("printf", 3),
                       {std::string("%s%s"), std::string(n / 2, 'a'), std::string(n - n / 2, 'b')});
            expectSame(call("printf", 2), {std::string("%q"), std::string(n / 2, '\'')});
            expectSame(call("printf", 2), {std::string("%Q"), std::string(n - 2, 'q')});
            expectSame(call("printf", 3),
                       {std::string("%.*q"), std::int64_t(n - 4), std::string(n, 'q')});
            // Many small appends: past half the limit SQLite's accumulator grows by just what
            // each one needs, rounded up to 8.
            struct Piece {
                const char* format;
                std::size_t output;
            };
            for (const Piece piece :
                 {Piece{"%9%", 9}, Piece{"%8%", 8}, Piece{"a%5%", 6}, Piece{"%6%bc", 8}}) {
                std::string format;
                for (std::size_t i = 0; i < (n - 8) / piece.output; ++i) {
                    format += piece.format;
                }
                SCOPED_TRACE(std::string("pieces of ") + piece.format);
                for (const char* tail : {"", "x", "xy", "%3%", "%7%"}) {
                    expectSame(call("printf", 2), {format + tail, std::string("z")});
                }
                expectSameButWhereACopiedRunMeetsTheLimit(
                    call("printf", 2), {format + "%.9c", std::string("z")}, limit);
            }
        }
    }
}

// The same around a limit past a mebibyte, for paddings, temporary buffers, texts and floats that
// keep their zeros, long enough to reach it in one conversion or two: what is written is what
// SQLite's own writes, and a refusal is the same. (Only conversions that SQLite's own makes in a
// few appends: near a limit this large, under AddressSanitizer, its growths one append apart each
// copy the whole text.)
TEST_F(ClientSqlPrintf, MatchesSqliteAroundALimitPastAMebibyte) {
    for (const int limit : {(1 << 20) + (1 << 17), (1 << 20) + (1 << 17) + 5}) {
        setLimit(limit);
        for (const int delta : {-1, 0, 1, 2, 3, 4}) {
            const std::int64_t size = limit + delta;
            SCOPED_TRACE("limit " + std::to_string(limit) + " size " + std::to_string(size));
            expectSame(call("printf", 3), {std::string("%*c|"), size - 1, std::string("x")});
            expectSame(call("printf", 5), {std::string("%s%*.*c"), std::string("ab"), size - 2,
                                           std::int64_t{3}, std::string("é")});
            expectSame(call("printf", 3), {std::string("%0*d"), size, std::int64_t{-7}});
            expectSame(call("printf", 3),
                       {std::string("%s%s"), std::string(static_cast<std::size_t>(limit / 2), 'a'),
                        std::string(static_cast<std::size_t>(size - limit / 2), 'b')});
            expectSame(call("printf", 4), {std::string("%.*c%*c"), std::int64_t{5},
                                           std::string("x"), size - 5, std::string("y")});
            // '#' keeps a %g's zeros: each makes its precision and one byte more.
            expectSame(call("printf", 5),
                       {std::string("%#.*g%#.*g"), size / 2 - 1, 1.5, size - size / 2 - 1, 2.5});
        }
    }
}

// Outputs of one to a few KiB under a limit far above them: texts, escapes (whose temporary
// buffer grows with their argument), copies of a character, wide and long fields and many
// conversions, at lengths that sweep 1 and 2 KiB.
TEST_F(ClientSqlPrintf, MatchesSqliteOnOutputsOfAFewKibibytes) {
    for (const std::size_t n : {1000, 1020, 1023, 1024, 1025, 1030, 2030, 2043, 2044, 2045, 2046,
                                2047, 2048, 2049, 2050, 2060, 4100}) {
        SCOPED_TRACE("length " + std::to_string(n));
        const std::string text(n, 'a');
        const std::string quotes(n / 2, '\'');
        expectSame(call("printf", 2), {std::string("%s"), text});
        expectSame(call("printf", 3), {std::string("%s|%s"), text.substr(n / 3), text});
        expectSame(call("printf", 2), {std::string("%q"), quotes});
        expectSame(call("printf", 2), {std::string("%Q"), text.substr(2)});
        expectSame(call("printf", 2), {std::string("%w"), std::string(n / 2, '"')});
        expectSame(call("printf", 3), {std::string("%.*q"), std::int64_t(n / 3), quotes});
        expectSame(call("printf", 3),
                   {std::string("ab%.*c"), std::int64_t(n / 2), std::string("é")});
        expectSame(call("printf", 3), {std::string("%*d"), std::int64_t(n), std::int64_t{7}});
        expectSame(call("printf", 3), {std::string("%-*s|"), std::int64_t(n), std::string("x")});
        expectSame(call("printf", 3), {std::string("%.*f"), std::int64_t(n), 1.5});
        expectSame(call("printf", 1), {text.substr(1) + "%%"});
        // SQLite takes at most 127 arguments: the conversions past them read 0.
        std::string many;
        std::vector<Value> binds{std::string()};
        for (std::size_t i = 0; i < n / 11; ++i) {
            many += "%10d,";
            if (binds.size() < 127) {
                binds.emplace_back(std::int64_t(i * 7919));
            }
        }
        binds[0] = many;
        EXPECT_EQ(expectSame(call("printf", binds.size()), binds).rc, SQLITE_ROW);
    }
}

// A float whose trailing zeros are trimmed makes the same text at any precision past its digits,
// but SQLite first asks for a buffer of the whole precision, its width and the digits before the
// point, and answers NULL when that passes the limit: precisions sweep that point for values
// whose digits before the point, or zeros after it, change the buffer's size.
TEST_F(ClientSqlPrintf, MatchesSqliteWhereALongTrimmedPrecisionMeetsTheLimit) {
    constexpr int kLimit = 9000;
    setLimit(kLimit);
    struct Case {
        const char* format;
        double value;
    };
    const Case cases[] = {
        {"%!*.*f", 12345.5}, {"%!*.*f", 1e300},  {"%!*.*f", 0.00125}, {"%*.*g", 0.00123},
        {"%*.*g", 1.5e-7},   {"%*.*G", 6.5e200}, {"%!*.*e", 2.5},     {"%!*.*f", -0.0},
    };
    for (const Case& c : cases) {
        for (const int width : {0, 40}) {
            for (int precision = kLimit - width - 380; precision <= kLimit - width - 10;
                 ++precision) {
                SCOPED_TRACE(std::string(c.format) + " width " + std::to_string(width) +
                             " precision " + std::to_string(precision));
                expectSame(call("printf", 4), {std::string(c.format), std::int64_t{width},
                                               std::int64_t{precision}, c.value});
            }
        }
    }
}

// Formats built from a small grammar of literal text, flags, widths, precisions, length
// modifiers and conversions, with random arguments, at the default limit and at small ones.
TEST_F(ClientSqlPrintf, MatchesSqliteOnRandomFormats) {
    std::mt19937_64 rng(20261217);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const std::vector<std::string> literals = {"a", " ", "é", "''", "x\"y", "-", "€€", "0"};
    const std::string flags = "-+ #!0,";
    const std::string conversions = "diuxXopcsqQwzfeEgGrn%";
    const std::vector<std::string> rareConversions = {"T", "S", "y", "", "k"};
    const std::vector<std::string> hugeLiterals = {"2147483647", "2147483648",  "4294967295",
                                                   "4294967301", "99999999999", "1999999999"};
    const std::vector<std::int64_t> sizes = {0, 1, 2, 3, 5, 7, 10, 17, 30, -1, -4, -25};
    const std::vector<std::int64_t> hugeSizes = {2147483647,
                                                 -2147483647,
                                                 -2147483648LL,
                                                 4294967301LL,
                                                 1999999999,
                                                 std::numeric_limits<std::int64_t>::max(),
                                                 std::numeric_limits<std::int64_t>::min()};
    const std::vector<Value> values = {nullptr,
                                       std::int64_t{0},
                                       std::int64_t{1},
                                       std::int64_t{-1},
                                       std::int64_t{42},
                                       std::int64_t{-42},
                                       std::int64_t{255},
                                       std::int64_t{1234567},
                                       std::int64_t{1000000000000},
                                       std::numeric_limits<std::int64_t>::max(),
                                       std::numeric_limits<std::int64_t>::min(),
                                       0.0,
                                       -0.0,
                                       0.5,
                                       1.5,
                                       -2.25,
                                       3.14159,
                                       1e-5,
                                       123456.789,
                                       1e15,
                                       1e16,
                                       1e17,
                                       1e22,
                                       1e300,
                                       5e-324,
                                       1.7976931348623157e308,
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       0.1,
                                       2.0 / 3.0,
                                       9.5,
                                       99.99999999,
                                       std::string(""),
                                       std::string("a"),
                                       std::string("hello"),
                                       std::string("it's"),
                                       std::string("a\"b"),
                                       std::string("héllo"),
                                       std::string("€"),
                                       std::string("😀x"),
                                       std::string("\xff\xfe"),
                                       std::string("\xc3"),
                                       std::string("\x80"
                                                   "abc"),
                                       std::string("12"),
                                       std::string("-3.5e2"),
                                       std::string(" 7 "),
                                       Blob{""},
                                       Blob{std::string(1, '\0')},
                                       Blob{"ABC"},
                                       Blob{"\xc3\xa9"},
                                       Blob{"12"},
                                       Blob{std::string("a\0b", 3)}};

    for (const int limit : {1000000000, 1003, 160}) {
        setLimit(limit);
        const bool small = limit < 100000;
        // Fields wide enough that a few of them cross a small limit.
        const std::size_t field = small ? static_cast<std::size_t>(limit) / 4 + 60 : 30;
        for (int iteration = 0; iteration < 2500; ++iteration) {
            std::string format;
            std::vector<Value> args;
            const std::size_t pieces = 1 + pick(4);
            for (std::size_t p = 0; p < pieces; ++p) {
                if (pick(4) == 0) {
                    format += literals[pick(literals.size())];
                    continue;
                }
                std::string conversion(1, conversions[pick(conversions.size())]);
                if (pick(40) == 0) {
                    conversion = rareConversions[pick(rareConversions.size())];
                }
                const bool isChar = conversion == "c";
                const bool isFloat = conversion.find_first_of("feEgG") != std::string::npos;
                // SQLite's own repeats a "%c" once per unit of precision, and renders a float
                // precision up to 10^8 before the limit stops it: those stay small here (the
                // tests below cover them).
                const bool hugePrecisionSlow = isChar || (isFloat && !small);
                format += '%';
                for (std::size_t f = pick(4); f > 0; --f) {
                    format += flags[pick(flags.size())];
                }
                switch (pick(10)) {
                case 0:
                case 1:
                case 2:
                    format += std::to_string(pick(field));
                    break;
                case 3:
                    format += '*';
                    args.push_back(pick(8) == 0 ? hugeSizes[pick(hugeSizes.size())]
                                                : sizes[pick(sizes.size())]);
                    break;
                case 4:
                    if (pick(3) == 0) {
                        format += hugeLiterals[pick(hugeLiterals.size())];
                    }
                    break;
                default:
                    break;
                }
                switch (pick(10)) {
                case 0:
                    format += '.';
                    break;
                case 1:
                case 2:
                case 3:
                    format += '.' + std::to_string(pick(field + 10));
                    break;
                case 4:
                case 5: {
                    format += ".*";
                    std::int64_t precision = sizes[pick(sizes.size())];
                    if (pick(8) == 0) {
                        precision = hugeSizes[pick(hugeSizes.size())];
                        const bool huge = precision == 2147483647 || precision == -2147483647 ||
                                          precision == 1999999999;
                        if (huge && hugePrecisionSlow) {
                            precision = 3;
                        }
                    }
                    args.push_back(precision);
                    break;
                }
                case 6:
                    if (!hugePrecisionSlow) {
                        format += '.' + hugeLiterals[pick(hugeLiterals.size())];
                    }
                    break;
                default:
                    break;
                }
                if (pick(20) == 0) {
                    format += pick(2) ? "l" : "ll";
                }
                format += conversion;
                if (conversion != "%" && conversion != "n") {
                    args.push_back(values[pick(values.size())]);
                }
            }
            // Now and then an argument too many or one missing.
            if (pick(6) == 0) {
                args.push_back(values[pick(values.size())]);
            } else if (pick(6) == 0 && !args.empty()) {
                args.pop_back();
            }
            std::vector<Value> binds{format};
            binds.insert(binds.end(), args.begin(), args.end());
            SCOPED_TRACE("format '" + format + "' limit " + std::to_string(limit));
            expectSame(call(pick(2) ? "printf" : "format", binds.size()), binds);
        }
    }
}

// Blocks in steps of 32 bytes, each reporting its whole size, whatever else the heap holds.
struct CoarseAllocator {
    static std::int64_t step(int n) { return (static_cast<std::int64_t>(n) + 31) & ~31; }
    static void* allocate(int n) {
        auto* block = static_cast<std::int64_t*>(std::malloc(step(n) + 8));
        if (block == nullptr) {
            return nullptr;
        }
        block[0] = step(n);
        return block + 1;
    }
    static void release(void* p) { std::free(static_cast<std::int64_t*>(p) - 1); }
    static void* reallocate(void* p, int n) {
        auto* block = static_cast<std::int64_t*>(
            std::realloc(static_cast<std::int64_t*>(p) - 1, step(n) + 8));
        if (block == nullptr) {
            return nullptr;
        }
        block[0] = step(n);
        return block + 1;
    }
    static int size(void* p) { return static_cast<int>(static_cast<std::int64_t*>(p)[-1]); }
    static int roundUp(int n) { return n; }
    static int init(void*) { return SQLITE_OK; }
    static void shutdown(void*) {}
};

// Where SQLite's accumulator refuses a text, or lets the slack of its allocation hold one past the
// limit that is then too big, follows from the sizes its allocator reports, which need not be
// SQLite's own rounding up to 8. Each allocator is installed in a child before SQLite starts
// there, as the backend installs its own (this process started SQLite long ago: the child shuts
// it down first, with nothing of this test's open).
//
// The backend's counting allocator reports the sizes the system allocator hands out. glibc's
// depend on the heap around a small block (a free neighbour too small to split off stays with
// it), and so does SQLite's own answer at a small limit, from one call to the next; a block past
// its mapping threshold is a whole number of pages, up to 4 KiB past the request. So under the
// counting allocator the outputs sweep a limit past that threshold (fixed, so that glibc does not
// raise it as mapped blocks are freed), after a text that takes most of it: a short text, copies
// of a character one at a time, and a padding. (Under AddressSanitizer the sizes are SQLite's
// requests, rounded up to 8.) A coarser allocator of its own sizes, the same for any heap,
// shows the same at small limits too, for every way of growing the output. (A run of copies,
// appended in one growth, may use that slack differently: see
// sameButWhereACopiedRunMeetsTheLimit.)
TEST(ClientSqlPrintfUnderOtherAllocators, MatchesSqliteAroundTheLengthLimit) {
    static const sqlite3_mem_methods coarse = {
        CoarseAllocator::allocate,   CoarseAllocator::release,
        CoarseAllocator::reallocate, CoarseAllocator::size,
        CoarseAllocator::roundUp,    CoarseAllocator::init,
        CoarseAllocator::shutdown,   nullptr};
    struct Allocator {
        const char* name;
        bool (*install)();
        bool small_limits;
    };
    const Allocator allocators[] = {
        {"the counting allocator",
         [] {
             // AddressSanitizer's allocator has no such threshold, and ignores this.
             ::mallopt(M_MMAP_THRESHOLD, 1 << 16);
             return facet_sqlite::installMemoryBudgets(std::uint64_t{1} << 30);
         },
         false},
        {"blocks in steps of 32",
         [] { return sqlite3_config(SQLITE_CONFIG_MALLOC, &coarse) == SQLITE_OK; }, true},
    };
    for (const Allocator& allocator : allocators) {
        SCOPED_TRACE(allocator.name);
        const auto failures = test_support::inChild(std::chrono::seconds(120), [&] {
            if (sqlite3_shutdown() != SQLITE_OK || !allocator.install() ||
                sqlite3_initialize() != SQLITE_OK) {
                return std::string("the allocator could not be installed");
            }
            const Handle own = open();
            const Handle bounded = open();
            http_app::installBoundedPrintf(bounded.get());
            std::string failures;
            int mismatches = 0;
            const auto same = [&](const std::string& what, int limit,
                                  const std::vector<Value>& binds) {
                sqlite3_limit(own.get(), SQLITE_LIMIT_LENGTH, limit);
                sqlite3_limit(bounded.get(), SQLITE_LIMIT_LENGTH, limit);
                const std::string sql = call("printf", binds.size());
                const Outcome expected = run(own.get(), sql, binds);
                const Outcome actual = run(bounded.get(), sql, binds);
                const bool copies =
                    std::get<std::string>(binds[0]).find(".*c") != std::string::npos;
                if (!(copies ? sameButWhereACopiedRunMeetsTheLimit(own.get(), actual, expected, sql,
                                                                   binds, limit)
                             : actual == expected) &&
                    ++mismatches <= 10) {
                    std::ostringstream line;
                    line << what << " at limit " << limit << ": " << actual << ", SQLite's "
                         << expected << "\n";
                    failures += line.str();
                }
            };
            for (const int limit : {200003, 300000}) {
                const std::string head(static_cast<std::size_t>(limit - 5), 'a');
                for (const std::int64_t tail :
                     {0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 24, 40, 600}) {
                    const std::string n = std::to_string(tail);
                    same("a long text and " + n + " bytes", limit,
                         {std::string("%s%s"), head,
                          std::string(static_cast<std::size_t>(tail), 'b')});
                    same("a long text and " + n + " copies", limit,
                         {std::string("%s%.*c"), head, tail, std::string("x")});
                    same("a long text and a width of " + n, limit,
                         {std::string("%s%*c"), head, tail, std::string("x")});
                }
            }
            for (const int limit : {44, 105, 112, 113, 120, 1000, 1003, 4099}) {
                for (int size = limit - 10; size <= limit + 40 && allocator.small_limits; ++size) {
                    const std::string n = std::to_string(size);
                    same("%*c of " + n, limit,
                         {std::string("%*c"), std::int64_t{size}, std::string("x")});
                    same("%.*c of " + n, limit,
                         {std::string("%.*c"), std::int64_t{size}, std::string("x")});
                    same("%s%.*c of " + n, limit,
                         {std::string("%s%.*c"), std::string("abc"), std::int64_t{size / 2 - 1},
                          std::string("é")});
                    same("%s%s of " + n, limit,
                         {std::string("%s%s"), std::string(static_cast<std::size_t>(size / 3), 'a'),
                          std::string(static_cast<std::size_t>(size - size / 3), 'b')});
                    std::string pieces;
                    for (int i = 0; i < size / 5; ++i) {
                        pieces += "a%4%";
                    }
                    same("pieces of 5 to " + n, limit,
                         {pieces +
                          std::string("xyz").substr(0, static_cast<std::size_t>(size % 5))});
                }
            }
            if (mismatches > 10) {
                failures += "and " + std::to_string(mismatches - 10) + " more\n";
            }
            return failures;
        });
        ASSERT_TRUE(failures.has_value()) << "the child did not finish";
        EXPECT_EQ(*failures, "");
    }
}

// An allocation refused on the way is the statement's "out of memory", as it is for SQLite's own.
TEST_F(ClientSqlPrintf, AnswersOutOfMemoryWhereSqliteDoes) {
    // Setting a hard limit can lower the soft one: both are put back.
    const std::int64_t hard = sqlite3_hard_heap_limit64(-1);
    const std::int64_t soft = sqlite3_soft_heap_limit64(-1);
    sqlite3_hard_heap_limit64(sqlite3_memory_used() + (1 << 20));
    const Outcome expected = run(own_.get(), "SELECT printf('%*c', 8000000, 'x')");
    const Outcome actual = run(bounded_.get(), "SELECT printf('%*c', 8000000, 'x')");
    sqlite3_hard_heap_limit64(hard);
    sqlite3_soft_heap_limit64(soft);
    EXPECT_EQ(expected.rc, SQLITE_NOMEM);
    EXPECT_EQ(actual, expected);
}

// A call may ask for 2^24 digits of floats whose zeros are trimmed, each precision counted whole
// (up to SQLite's own bound of 10^8), and answers SQLite's own text up to there; past it, it
// fails as a LIKE too complex fails. Floats that keep their zeros make every digit they render,
// and infinities render none: neither is counted. A precision that passes the allowance with a
// buffer the limit refuses anyway is refused as SQLite's own refuses it.
TEST_F(ClientSqlPrintf, RefusesACallPastItsAllowanceOfTrimmedFloatDigits) {
    std::string trimmed; // 2^24 digits in all
    for (int i = 0; i < 2048; ++i) {
        static const char* const pieces[] = {"%.8192g", "%.8192G", "%!.8192f", "%!.8192e",
                                             "%!.8192g"};
        trimmed += pieces[i % 5];
    }
    struct Case {
        const char* name;
        std::string sql;
        std::vector<Value> binds;
        bool refused;
        int limit = 1000000000;
    };
    const Case cases[] = {
        {"the allowance exactly", "SELECT printf(?1)", {trimmed}, false},
        {"one digit more", "SELECT format(?1)", {trimmed + "%.1g"}, true},
        {"the allowance in each of two calls", "SELECT printf(?1) || printf(?1)", {trimmed}, false},
        {"floats that keep their zeros besides",
         "SELECT printf(?1)",
         {trimmed + "%#.8192g%.8192f%.8192E"},
         false},
        {"one precision of the allowance", "SELECT printf('%!.16777216f', 0.5)", {}, false},
        {"one precision past it", "SELECT printf('%.16777217g', 0.5)", {}, true},
        {"the largest precision, of an infinity",
         "SELECT printf('%.*g', 2147483647, 9e999)",
         {},
         false},
        {"the largest precision under a limit below it",
         "SELECT printf('%!.*e', 2147483647, 0.5)",
         {},
         false,
         100000},
        {"a million long precisions",
         "SELECT printf(replace(hex(zeroblob(1000000)), '00', '%.8191g'))",
         {},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setLimit(c.limit);
        if (!c.refused) {
            EXPECT_EQ(expectSame(c.sql, c.binds).rc, SQLITE_ROW);
            continue;
        }
        const Outcome refused = run(bounded_.get(), c.sql, c.binds);
        EXPECT_EQ(refused.rc, SQLITE_ERROR);
        EXPECT_EQ(refused.error, "printf() or format() float precisions too large");
    }
}

// The cost of a call no longer follows what SQLite's own loops over once the output is past the
// limit: a "%c" precision, a float precision whose zeros are trimmed away past the call's
// allowance (refused), the precision of conversions repeated after the first that failed
// (SQLite's own grows about sixteenfold with the size in each of these, and spends minutes on the
// larger one, tried on the connection without the registration); nor, for a run of copies that
// is refused, the limit that the accumulator would reach one copy at a time.
TEST_F(ClientSqlPrintf, CostStaysFlatPastTheLimit) {
    struct Case {
        const char* name;
        int limit;
        std::function<std::vector<Value>(std::size_t)> binds;
        std::size_t from = std::size_t{1} << 18;
        int answer = SQLITE_ROW;
    };
    const Case cases[] = {
        {"%c precision", 1000,
         [](std::size_t n) -> std::vector<Value> {
             return {std::string("%.*c"), std::int64_t(n), std::string("x")};
         }},
        // Under a limit below the stack's floor.
        {"%c precision under a limit of 100", 100,
         [](std::size_t n) -> std::vector<Value> {
             return {std::string("%.*c"), std::int64_t(n), std::string("x")};
         },
         std::size_t{1} << 12},
        {"%c precision, 4-byte character", 1000,
         [](std::size_t n) -> std::vector<Value> {
             return {std::string("ab%.*c"), std::int64_t(n), std::string("😀")};
         }},
        {"%g precision", 1000000000,
         [](std::size_t n) -> std::vector<Value> {
             return {std::string("%.*g"), std::int64_t(n), 1.5};
         },
         std::size_t{1} << 25, SQLITE_ERROR},
        {"%!f precision", 1000000000,
         [](std::size_t n) -> std::vector<Value> {
             return {std::string("%!.*f"), std::int64_t(n), 0.25};
         },
         std::size_t{1} << 25, SQLITE_ERROR},
        // A limit that grows with the size: past the accumulator's last doubling (an odd limit,
        // after an odd text) it grows by one copy at a time, each moving the whole text where
        // the allocator gives what is asked (as under AddressSanitizer).
        {"%c refused after a text, the limit growing", 0,
         [](std::size_t) -> std::vector<Value> {
             return {std::string("%s%.*c"), std::string("abcdefghijk"), std::int64_t{2147483647},
                     std::string("x")};
         },
         std::size_t{1} << 12},
        {"repeated %c conversions", 1000,
         [](std::size_t n) -> std::vector<Value> {
             std::string format;
             for (int i = 0; i < 16; ++i) {
                 format += "%." + std::to_string(n / 16) + "c";
             }
             return {format};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case in a child of its own, given a minute where this form takes a tenth of a
        // second on a quiet machine (a loaded one has slowed it twentyfold): SQLite's own spends
        // minutes in one call.
        const auto growth = test_support::inChild(std::chrono::seconds(60), [&] {
            bool rows = true;
            const auto seconds = [&](std::size_t n) {
                // A limit of 0 stands for one that grows with the size.
                setLimit(c.limit != 0 ? c.limit : static_cast<int>(n + n / 4 + 3));
                const std::vector<Value> binds = c.binds(n);
                const std::string sql = call("printf", binds.size());
                sqlite3_stmt* stmt = nullptr;
                rows = rows && sqlite3_prepare_v2(bounded_.get(), sql.c_str(), -1, &stmt,
                                                  nullptr) == SQLITE_OK;
                int rc = c.answer;
                // The cost of one call, over calls enough for 20 ms: a flat call takes a
                // microsecond, and on a busy machine one disturbed run of a few hundred
                // microseconds would read as growth.
                double spent = 0;
                int calls = 0;
                while (rc == c.answer && (calls < 200 || spent < 0.02)) {
                    spent += test_support::threadCpuSeconds([&] {
                        for (int i = 0; i < 100 && rc == c.answer; ++i) {
                            for (std::size_t at = 0; at < binds.size(); ++at) {
                                const int index = static_cast<int>(at) + 1;
                                if (const auto* text = std::get_if<std::string>(&binds[at])) {
                                    sqlite3_bind_text(stmt, index, text->c_str(), -1,
                                                      SQLITE_STATIC);
                                } else if (const auto* integer =
                                               std::get_if<std::int64_t>(&binds[at])) {
                                    sqlite3_bind_int64(stmt, index, *integer);
                                } else {
                                    sqlite3_bind_double(stmt, index, std::get<double>(binds[at]));
                                }
                            }
                            rc = sqlite3_step(stmt);
                            sqlite3_reset(stmt);
                        }
                    });
                    calls += 100;
                }
                sqlite3_finalize(stmt);
                rows = rows && rc == c.answer;
                return spent / calls;
            };
            const double growth = test_support::cpuGrowth(seconds, c.from, 16);
            return rows ? std::to_string(growth) : std::string("a call failed");
        });
        if (!growth.has_value() || *growth == "a call failed") {
            ADD_FAILURE() << (growth.has_value() ? *growth : "no answer within the deadline");
            continue;
        }
        EXPECT_LT(std::stod(*growth), 5.0)
            << "the call's cost follows a size past the length limit";
    }
}

} // namespace
} // namespace client_sql_printf_test
