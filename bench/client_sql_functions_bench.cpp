// The replaced text built-ins of the backend's connections (client_sql_functions.hpp) against
// SQLite's own on ordinary inputs: one scan of 200,000 rows of short (12 to 40 bytes) and medium
// (200 to 600 bytes) texts per iteration, on a connection with SQLite's built-ins (/0) and one with
// ours (/1). items/s counts rows; the ratio of the two rates is what bench/README.md records.
#include "backend/writer/client_sql_functions.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <random>
#include <string>

namespace {

using facet_sqlite::Database;

constexpr int kRows = 200'000;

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
        const std::string s = words(rng, 12 + rng() % 29);
        const std::string m = words(rng, 200 + rng() % 401);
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

void scan(benchmark::State& state, const char* expression) {
    const Database& db = database(state.range(0) == 1);
    const std::string sql = std::string("SELECT count(*) FROM t WHERE ") + expression;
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
FUNCTION_BENCH(ReplaceShort, "length(replace(short, 'a', 'AA')) > 20");
FUNCTION_BENCH(ReplaceMedium, "length(replace(medium, 'sigma', 's')) > 300");
FUNCTION_BENCH(TrimShort, "length(trim(short, 'aQ1 ')) > 20");
FUNCTION_BENCH(LtrimMedium, "length(ltrim(medium, 'abcdefghijklmnopqrstuvwxyz')) > 300");
FUNCTION_BENCH(RtrimUnicode, "length(rtrim(short, 'e\xc3\xa9v')) > 20");
FUNCTION_BENCH(LikePrefix, "short LIKE 'alpha%'");
FUNCTION_BENCH(LikeContains, "medium LIKE '%zz-top q%'");
FUNCTION_BENCH(LikeWildcards, "short LIKE '%a_p%a%'");
FUNCTION_BENCH(LikeEscape, "short LIKE '%x!_%' ESCAPE '!'");
FUNCTION_BENCH(GlobContains, "medium GLOB '*zz-top Q*'");
FUNCTION_BENCH(GlobClass, "short GLOB '*[xyz][0-9]*'");

} // namespace
