// printf and format as the backend registers them against SQLite's own, on ordinary formats:
// over the 10,000 rows of a generated table (fixed seed) and in a loop of one-row SELECTs; and
// on the calls whose cost SQLite's own lets grow past their output, one of which the backend's
// refuses (its first column then reads -1).
//
// Each iteration runs the same statement on both connections in turn (one without the
// registration, one with it), so that a spell of load on the machine falls on both: the
// "ratio" counter is the bounded form's time over SQLite's own, and "sqlite_ns" and
// "bounded_ns" are the time per call of each.
#include "backend/writer/client_sql_printf.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

namespace {

constexpr int kRows = 10000;
constexpr int kLoop = 10000;

struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Handle = std::unique_ptr<sqlite3, Closer>;

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
}

// A connection holding the table t(i, s, r): integers of every size, short texts (some with
// quotes, some with accents), reals over many magnitudes.
Handle openWithRows(bool bounded) {
    sqlite3* raw = nullptr;
    check(sqlite3_open(":memory:", &raw), raw);
    Handle db(raw);
    if (bounded) {
        http_app::installBoundedPrintf(raw);
    }
    check(sqlite3_exec(raw, "CREATE TABLE t(i INTEGER, s TEXT, r REAL)", nullptr, nullptr, nullptr),
          raw);
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(raw, "INSERT INTO t VALUES (?1, ?2, ?3)", -1, &insert, nullptr), raw);
    std::mt19937_64 rng(7);
    const char* words[] = {"alpha", "O'Brien", "zeta", "Müller", "quality", "it's", "x", "ledger"};
    check(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), raw);
    for (int row = 0; row < kRows; ++row) {
        const auto i = static_cast<std::int64_t>(rng() >> (rng() % 60)) - (row % 3 == 0 ? 1000 : 0);
        const std::string s = std::string(words[rng() % 8]) + "-" + std::to_string(rng() % 1000);
        const double r = static_cast<double>(static_cast<std::int64_t>(rng() % 2000000) - 1000000) /
                         static_cast<double>(1 << (rng() % 20));
        sqlite3_bind_int64(insert, 1, i);
        sqlite3_bind_text(insert, 2, s.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(insert, 3, r);
        check(sqlite3_step(insert), raw);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw);
    return db;
}

struct Pair {
    Handle own = openWithRows(false);
    Handle bounded = openWithRows(true);
};

Pair& connections() {
    static Pair pair;
    return pair;
}

struct Statement {
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        check(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr), db);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Steps through every row; returns the first column of the last one, or -1 for a call
    // refused with an error.
    std::int64_t run(int times) {
        std::int64_t last = 0;
        for (int k = 0; k < times; ++k) {
            int rc = 0;
            while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
                last = sqlite3_column_int64(stmt_, 0);
            }
            if (rc == SQLITE_ERROR) {
                last = -1;
                rc = SQLITE_DONE;
            }
            check(rc, db_);
            sqlite3_reset(stmt_);
        }
        return last;
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Runs `sql` `times` times on both connections per iteration, each call counted once.
void compare(benchmark::State& state, const std::string& sql, int times, int callsPerRun,
             bool refused = false) {
    Pair& pair = connections();
    Statement own(pair.own.get(), sql);
    Statement bounded(pair.bounded.get(), sql);
    const std::int64_t answer = own.run(1);
    if ((refused ? -1 : answer) != bounded.run(1)) {
        state.SkipWithError("the two forms answer differently");
        return;
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration ownTime{};
    Clock::duration boundedTime{};
    std::int64_t sink = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        sink += own.run(times);
        const auto t1 = Clock::now();
        sink += bounded.run(times);
        const auto t2 = Clock::now();
        ownTime += t1 - t0;
        boundedTime += t2 - t1;
    }
    benchmark::DoNotOptimize(sink);
    const double calls = static_cast<double>(state.iterations()) * times * callsPerRun;
    const auto ns = [](Clock::duration d) {
        return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    };
    state.counters["sqlite_ns"] = ns(ownTime) / calls;
    state.counters["bounded_ns"] = ns(boundedTime) / calls;
    state.counters["ratio"] = ns(boundedTime) / ns(ownTime);
    state.SetItemsProcessed(static_cast<std::int64_t>(calls) * 2);
}

// One call per row of t; count() consumes the result without reading it, so that only the call
// is measured.
void BM_Rows(benchmark::State& state, const char* format, const char* args) {
    compare(state, std::string("SELECT count(printf('") + format + "', " + args + ")) FROM t", 1,
            kRows);
}

// The same with the result read by the next function, as most queries do: length() asks for
// the text with its terminator.
void BM_RowsRead(benchmark::State& state, const char* format, const char* args) {
    compare(state, std::string("SELECT sum(length(printf('") + format + "', " + args + "))) FROM t",
            1, kRows);
}

// One-row SELECTs of a call on constants, stepped and reset in a loop.
void BM_Loop(benchmark::State& state, const char* call) {
    compare(state, std::string("SELECT length(") + call + ")", kLoop, 1);
}

// Calls whose cost SQLite's own lets run past their output: a %c precision far past a limit of
// 1 MiB, or past the backend's 256 MiB after a text that keeps the accumulator's doublings short
// of it, float precisions whose zeros are trimmed away under the backend's 256 MiB (the backend's
// form refuses one of 10^8 digits, and a million of 8,191), and a %c that fits before one that
// does not under 64 MiB.
void BM_PastTheLimit(benchmark::State& state, const char* call, int limit, bool refused = false) {
    Pair& pair = connections();
    const int ownLimit = sqlite3_limit(pair.own.get(), SQLITE_LIMIT_LENGTH, limit);
    const int boundedLimit = sqlite3_limit(pair.bounded.get(), SQLITE_LIMIT_LENGTH, limit);
    compare(state, std::string("SELECT length(") + call + ")", 1, 1, refused);
    sqlite3_limit(pair.own.get(), SQLITE_LIMIT_LENGTH, ownLimit);
    sqlite3_limit(pair.bounded.get(), SQLITE_LIMIT_LENGTH, boundedLimit);
}

BENCHMARK_CAPTURE(BM_Rows, d, "%d", "i");
BENCHMARK_CAPTURE(BM_Rows, s_05_2f, "%s-%05.2f", "s, r");
BENCHMARK_CAPTURE(BM_Rows, q, "%q", "s");
BENCHMARK_CAPTURE(BM_Rows, mixed, "id=%08d name=%-12s val=%.3f hex=%x %c%% %Q", "i, s, r, i, s, s");
BENCHMARK_CAPTURE(BM_Rows, thousands_g, "%,d %g %e", "i, r, r");
BENCHMARK_CAPTURE(BM_Rows, literal, "row without conversions", "i");
BENCHMARK_CAPTURE(BM_Rows, pad_200s, "%-200s|", "s");
BENCHMARK_CAPTURE(BM_RowsRead, d, "%d", "i");
BENCHMARK_CAPTURE(BM_RowsRead, q, "%q", "s");
BENCHMARK_CAPTURE(BM_RowsRead, mixed, "id=%08d name=%-12s val=%.3f hex=%x %c%% %Q",
                  "i, s, r, i, s, s");
BENCHMARK_CAPTURE(BM_Loop, d, "printf('%d', 42)");
BENCHMARK_CAPTURE(BM_PastTheLimit, c_1e8, "printf('%.*c', 100000000, 'x')", 1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PastTheLimit, g_1e8, "printf('%.*g', 100000000, 1.5)", 1 << 28, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PastTheLimit, alt_f_1e8, "printf('%!.*f', 100000000, 0.25)", 1 << 28, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PastTheLimit, c_fits_then_refused,
                  "printf('%.50000000c%.50000000c', 'x', 'y')", 1 << 26)
    ->Unit(benchmark::kMillisecond);
// SQLite's own takes seconds on each of these: one iteration.
BENCHMARK_CAPTURE(BM_PastTheLimit, c_after_text, "printf('abcdefghijk%.*c', 300000000, 'x')",
                  1 << 28)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_PastTheLimit, g_8191_million,
                  "printf(replace(hex(zeroblob(1000000)), '00', '%.8191g'))", 1 << 28, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Loop, format_mixed, "format('%s-%05.2f %q', 'abc', 3.14159, 'it''s')");

} // namespace
