// Full-text work through the backend's wrapped tokenizers (client_sql_tokenizers.hpp) against
// FTS5's own, on a connection without them (/0) and one with them (/1) in the same run, both under
// a hang-up watch whose client stays; bench/README.md records the ratio of the two rates.
//
// The table holds 20,000 rows of 40 words (tokenize='unicode61'). The queries are ordinary ones:
// a term, an implicit AND of three, a phrase, an OR of five, a prefix, and an OR of 100 terms (a
// long query, 100 strings through the tokenizer); items/s counts statements. The write
// tokenizes 2,000 such rows into a second table per iteration, rolled back after; items/s counts
// rows.
#include "backend/writer/client_sql_tokenizers.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <random>
#include <string>

namespace {

using facet_sqlite::Database;
using facet_sqlite::InterruptWhenGone;

constexpr int kRows = 20'000;
constexpr int kWrittenRows = 2'000;

const char* const kVocabulary[] = {
    "alpha", "beta",  "gamma", "delta", "kappa",  "omega", "sigma", "theta", "zeta",  "lambda",
    "river", "stone", "cloud", "field", "light",  "north", "south", "quiet", "swift", "amber",
    "cedar", "ember", "frost", "grove", "harbor", "ivory", "jade",  "karst", "lunar", "meadow"};

std::string row(std::mt19937& rng) {
    std::string out;
    for (int i = 0; i < 40; ++i) {
        // Squared, so that some words are common and some rare.
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        out += (i == 0 ? "" : " ");
        out += kVocabulary[static_cast<std::size_t>(u * u * std::size(kVocabulary))];
    }
    return out;
}

bool stays(void*) {
    return false;
}

struct Fixture {
    Database db;
    InterruptWhenGone watch;
    explicit Fixture(Database opened) : db(std::move(opened)), watch(db, stays, nullptr) {}
};

Database makeDatabase(bool ours) {
    Database db = Database::openInMemory();
    if (ours) {
        http_app::installFullTextTokenizerBounds(db);
    }
    db.exec("CREATE VIRTUAL TABLE f USING fts5(a, tokenize='unicode61')");
    db.exec("CREATE VIRTUAL TABLE w USING fts5(a, tokenize='unicode61')");
    db.exec("CREATE TABLE texts(a TEXT)");
    std::mt19937 rng(7);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db.handle(), "INSERT INTO texts VALUES (?1)", -1, &insert, nullptr);
    db.exec("BEGIN");
    for (int i = 0; i < kRows; ++i) {
        const std::string text = row(rng);
        sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    db.exec("COMMIT");
    sqlite3_finalize(insert);
    db.exec("INSERT INTO f SELECT a FROM texts");
    return db;
}

Fixture& fixture(bool ours) {
    static Fixture builtin(makeDatabase(false));
    static Fixture wrapped(makeDatabase(true));
    return ours ? wrapped : builtin;
}

void query(benchmark::State& state, const std::string& match) {
    const Database& db = fixture(state.range(0) == 1).db;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db.handle(), "SELECT count(*) FROM f WHERE f MATCH ?1", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    for (auto _ : state) {
        if (sqlite3_step(stmt) != SQLITE_ROW) {
            state.SkipWithError(sqlite3_errmsg(db.handle()));
            break;
        }
        benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    state.SetItemsProcessed(state.iterations());
}

#define QUERY_BENCH(name, match)                                                                   \
    void name(benchmark::State& state) {                                                           \
        query(state, match);                                                                       \
    }                                                                                              \
    BENCHMARK(name)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)

QUERY_BENCH(MatchTerm, "ivory");
QUERY_BENCH(MatchAndOfThree, "river stone jade");
QUERY_BENCH(MatchPhrase, "\"alpha beta\"");
QUERY_BENCH(MatchOrOfFive, "cedar OR ember OR frost OR grove OR harbor");
QUERY_BENCH(MatchPrefix, "lu*");

void MatchOrOfHundred(benchmark::State& state) {
    static const std::string match = [] {
        std::string out;
        for (int i = 0; i < 100; ++i) {
            out += (i == 0 ? "" : " OR ");
            out += kVocabulary[10 + i % 20];
            out += std::to_string(i);
        }
        return out;
    }();
    query(state, match);
}
BENCHMARK(MatchOrOfHundred)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Every token of kWrittenRows rows through the tokenizer, and FTS5's own indexing of them.
void WriteRows(benchmark::State& state) {
    const Database& db = fixture(state.range(0) == 1).db;
    for (auto _ : state) {
        db.exec("BEGIN");
        db.exec("INSERT INTO w SELECT a FROM texts LIMIT " + std::to_string(kWrittenRows));
        db.exec("ROLLBACK");
    }
    state.SetItemsProcessed(state.iterations() * kWrittenRows);
}
BENCHMARK(WriteRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
