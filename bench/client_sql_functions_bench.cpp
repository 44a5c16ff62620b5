// The replaced text built-ins of the backend's connections (client_sql_functions.hpp) against
// SQLite's own on ordinary inputs, on a connection with SQLite's built-ins (/0) and one with ours
// (/1) in the same run; bench/README.md records the ratio of the two rates.
//
// The scans read 200,000 rows of texts of words per iteration: short (17 bytes) and medium (193
// bytes), as a user's names and sentences are; items/s counts rows. The long values are one text
// of 32 MiB per iteration (ordinary words, or nothing but the byte replaced); items/s counts its
// bytes. The middling trim sets (the letters and 100 to 2,000 characters of three or four bytes)
// are written in the statement, as a constant. The large trim set (a mebibyte of distinct
// characters, which SQLite's own walks for every character it looks at) is timed on ours alone.
#include "backend/writer/client_sql_functions.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

using facet_sqlite::Database;

constexpr int kRows = 200'000;
constexpr std::size_t kLongBytes = std::size_t{32} << 20;

// Words up to exactly `bytes` bytes, cut at a character's start and padded with spaces.
std::string words(std::mt19937& rng, std::size_t bytes) {
    static const char* const vocabulary[] = {
        "alpha", "beta",        "gamma",        "delta", "kappa", "omega",  "sigma", "theta",
        "zeta",  "caf\xc3\xa9", "na\xc3\xafve", "x1",    "y22",   "zz-top", "Q"};
    std::string out;
    while (out.size() < bytes) {
        if (!out.empty()) {
            out += ' ';
        }
        out += vocabulary[rng() % (sizeof(vocabulary) / sizeof(vocabulary[0]))];
    }
    std::size_t cut = bytes;
    while ((static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) {
        --cut;
    }
    out.resize(cut);
    out.resize(bytes, ' ');
    return out;
}

Database makeDatabase(bool ours) {
    Database db = Database::openInMemory();
    if (ours) {
        http_app::installClientSqlFunctions(db);
    }
    db.exec("CREATE TABLE t(short TEXT, medium TEXT)");
    std::mt19937 rng(7);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db.handle(), "INSERT INTO t VALUES (?1, ?2)", -1, &insert, nullptr);
    db.exec("BEGIN");
    for (int i = 0; i < kRows; ++i) {
        const std::string s = words(rng, 17);
        const std::string m = words(rng, 193);
        sqlite3_bind_text(insert, 1, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, m.data(), static_cast<int>(m.size()), SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    db.exec("COMMIT");
    sqlite3_finalize(insert);
    return db;
}

const Database& database(bool ours) {
    static const Database builtin = makeDatabase(false);
    static const Database replaced = makeDatabase(true);
    return ours ? replaced : builtin;
}

void scan(benchmark::State& state, const std::string& expression) {
    const Database& db = database(state.range(0) == 1);
    const std::string sql = "SELECT count(*) FROM t WHERE " + expression;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt, nullptr);
    for (auto _ : state) {
        sqlite3_step(stmt);
        benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    state.SetItemsProcessed(state.iterations() * kRows);
}

#define FUNCTION_BENCH(name, expression)                                                           \
    void name(benchmark::State& state) {                                                           \
        scan(state, expression);                                                                   \
    }                                                                                              \
    BENCHMARK(name)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)

FUNCTION_BENCH(InstrShort, "instr(short, 'eta') > 0");
FUNCTION_BENCH(InstrMedium, "instr(medium, 'zz-top Q') > 0");
FUNCTION_BENCH(ReplaceShortByte, "length(replace(short, 'a', 'AA')) > 20");
FUNCTION_BENCH(ReplaceMediumByte, "length(replace(medium, 'a', '')) > 150");
FUNCTION_BENCH(ReplaceMediumWord, "length(replace(medium, 'sigma', 's')) > 150");
FUNCTION_BENCH(TrimShort, "length(trim(short, 'aQ1 ')) > 10");
FUNCTION_BENCH(LtrimMedium, "length(ltrim(medium, 'abcdefghijklmnopqrstuvwxyz')) > 150");
FUNCTION_BENCH(RtrimUnicode, "length(rtrim(short, 'e\xc3\xa9v ')) > 10");
FUNCTION_BENCH(LikeContainsShort, "short LIKE '%eta%'");
FUNCTION_BENCH(LikeContainsMedium, "medium LIKE '%zz-top q%'");
FUNCTION_BENCH(LikePrefixShort, "short LIKE 'alpha%'");
FUNCTION_BENCH(LikePrefixMedium, "medium LIKE 'beta%'");
FUNCTION_BENCH(GlobContainsShort, "short GLOB '*eta*'");
FUNCTION_BENCH(GlobContainsMedium, "medium GLOB '*zz-top Q*'");
FUNCTION_BENCH(GlobPrefixShort, "short GLOB 'alpha*'");
FUNCTION_BENCH(GlobPrefixMedium, "medium GLOB 'beta*'");
FUNCTION_BENCH(LikeWildcards, "short LIKE '%a_p%a%'");
FUNCTION_BENCH(LikeEscape, "short LIKE '%x!_%' ESCAPE '!'");
FUNCTION_BENCH(GlobClass, "short GLOB '*[xyz][0-9]*'");

// Sets longer than the few bytes SQLite's own walk handles cheaply, but too small for a bit per
// possible character: the 26 letters and `count` characters from `from` on, written in the
// statement.
std::string middlingSet(std::uint32_t from, std::uint32_t count) {
    std::string set = "abcdefghijklmnopqrstuvwxyz";
    for (std::uint32_t cp = from; cp < from + count; ++cp) {
        if (cp < 0x10000) {
            set += static_cast<char>(0xe0 | (cp >> 12));
        } else {
            set += static_cast<char>(0xf0 | (cp >> 18));
            set += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        }
        set += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        set += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return set;
}

void LtrimMediumLetters100Cjk(benchmark::State& state) {
    scan(state, "length(ltrim(medium, '" + middlingSet(0x4e00, 100) + "')) > 150");
}
void LtrimMediumLetters330Cjk(benchmark::State& state) {
    scan(state, "length(ltrim(medium, '" + middlingSet(0x4e00, 330) + "')) > 150");
}
void LtrimMediumLetters2000Astral(benchmark::State& state) {
    scan(state, "length(ltrim(medium, '" + middlingSet(0x20000, 2000) + "')) > 150");
}
BENCHMARK(LtrimMediumLetters100Cjk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(LtrimMediumLetters330Cjk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(LtrimMediumLetters2000Astral)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One value of kLongBytes per iteration, bound as a parameter that SQLite does not copy.
void longValue(benchmark::State& state, const char* sql, const std::string& value,
               const std::string& set = {}) {
    const Database& db = database(state.range(0) == 1);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db.handle(), sql, -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, set.data(), static_cast<int>(set.size()), SQLITE_STATIC);
    for (auto _ : state) {
        if (sqlite3_step(stmt) != SQLITE_ROW) {
            state.SkipWithError(sqlite3_errmsg(db.handle()));
            break;
        }
        benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(value.size()));
}

const std::string& longWords() {
    static const std::string text = [] {
        std::mt19937 rng(11);
        return words(rng, kLongBytes);
    }();
    return text;
}

const std::string& longRun() {
    static const std::string text(kLongBytes, 'a');
    return text;
}

void ReplaceLongWordsByteDeleted(benchmark::State& state) {
    longValue(state, "SELECT length(replace(?1, 'a', ''))", longWords());
}
void ReplaceLongRunByteDeleted(benchmark::State& state) {
    longValue(state, "SELECT length(replace(?1, 'a', ''))", longRun());
}
void ReplaceLongRunByteReplaced(benchmark::State& state) {
    longValue(state, "SELECT length(replace(?1, 'a', 'b'))", longRun());
}
void ReplaceLongWordsShortPattern(benchmark::State& state) {
    longValue(state, "SELECT length(replace(?1, 'ta', 'TA'))", longWords());
}
BENCHMARK(ReplaceLongWordsByteDeleted)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ReplaceLongRunByteDeleted)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ReplaceLongRunByteReplaced)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ReplaceLongWordsShortPattern)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A set of 2^20 distinct four-byte characters, and a text of them in another order, so that every
// character of it is looked up and removed.
void LtrimLargeSet(benchmark::State& state) {
    static const std::string set = [] {
        std::string out;
        for (std::uint32_t cp = 0x10000; cp < 0x10000 + (1u << 20); ++cp) {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
        return out;
    }();
    static const std::string text = [] {
        std::mt19937 rng(13);
        std::string out;
        out.reserve(kLongBytes + 1);
        while (out.size() < kLongBytes) {
            out.append(set, (rng() % (1u << 20)) * 4, 4);
        }
        return out + "z";
    }();
    longValue(state, "SELECT length(ltrim(?1, ?2))", text, set);
}
BENCHMARK(LtrimLargeSet)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
