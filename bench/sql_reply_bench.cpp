// The SQL endpoint's rows as a reply, in process: `executeSql` on a result of 100 rows and on a
// point read of one, inside a reply build as the request loop runs it, beside the same rows
// stepped through the SQLite C API with every value read (the anchor). What the reply adds to the
// anchor is the encoding: the room each value takes from the reply budget before it is written,
// and the JSON writer.
//
// Rows of a generated table (fixed seed) like the agent facts a point read fetches: an integer
// id, a text of 60 to 200 bytes (some with quotes and accents), a JSON text and a float. Each
// iteration runs the reply and then the anchor, so that a spell of load on the machine falls on
// both: "ratio" is the reply's time over the anchor's, "reply_ns" and "anchor_ns" the time of
// each. For instruction counts run it under callgrind and read the inclusive cost and the calls
// of `replyOnce` and `anchorOnce` (bench/README.md).
#include "backend/server/http_app_reply.hpp"
#include "backend/writer/http_app_sql.hpp"
#include "base/json_reader.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using facet_sqlite::Database;

constexpr int kTableRows = 2000;
constexpr std::string_view kRowsSql =
    "SELECT id, content, facets_json, score FROM f WHERE id BETWEEN ?1 AND ?1 + 99";
constexpr std::string_view kPointSql = "SELECT id, content, facets_json FROM f WHERE id = ?1";

Database table() {
    Database db = Database::openInMemory();
    db.exec("CREATE TABLE f(id INTEGER PRIMARY KEY, content TEXT, facets_json TEXT, score REAL)");
    facet_sqlite::Statement insert(db, "INSERT INTO f VALUES (?1, ?2, ?3, ?4)");
    std::mt19937_64 rng(11);
    const char* words[] = {"ledger",     "O'Brien",  "quarterly", "Müller", "risk",
                           "\"quoted\"", "supplier", "invoice",   "review", "señal"};
    db.exec("BEGIN");
    for (int id = 1; id <= kTableRows; ++id) {
        std::string content;
        const std::size_t length = 60 + rng() % 140;
        while (content.size() < length) {
            content += words[rng() % 10];
            content += ' ';
        }
        const std::string facets = R"({"topic":")" + std::string(words[rng() % 10]) +
                                   R"(","rank":)" + std::to_string(rng() % 100) + "}";
        insert.bindInt64(1, id);
        insert.bindText(2, content);
        insert.bindText(3, facets);
        insert.bindDouble(4, static_cast<double>(rng() % 1000000) / 997.0);
        insert.stepDone();
        insert.reset();
    }
    db.exec("COMMIT");
    return db;
}

std::vector<json_reader::Value> firstId(std::int64_t id) {
    return json_reader::parse("[" + std::to_string(id) + "]").items;
}

// One reply as the request loop builds it: a build over the backend's budget around the rows.
[[gnu::noinline]] std::size_t replyOnce(const Database& db, std::string_view sql,
                                        const std::vector<json_reader::Value>& params,
                                        http_app::ReplyBudget& budget) {
    http_app::ReplyBuild build(&budget);
    const http_app::Response reply = http_app::executeSql(db, sql, params);
    build.settle(reply.body.capacity());
    return reply.body.size();
}

// The same rows through the C API on a statement prepared once: every value read as the reply
// reads it.
[[gnu::noinline]] std::size_t anchorOnce(sqlite3_stmt* stmt, std::int64_t id) {
    sqlite3_bind_int64(stmt, 1, id);
    std::size_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const int columns = sqlite3_column_count(stmt);
        for (int col = 0; col < columns; ++col) {
            switch (sqlite3_column_type(stmt, col)) {
            case SQLITE_INTEGER:
                bytes += static_cast<std::size_t>(sqlite3_column_int64(stmt, col) & 7);
                break;
            case SQLITE_FLOAT:
                bytes += sqlite3_column_double(stmt, col) > 0 ? 8 : 0;
                break;
            default:
                sqlite3_column_text(stmt, col);
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, col));
            }
        }
    }
    sqlite3_reset(stmt);
    return bytes;
}

void run(benchmark::State& state, std::string_view sql, std::int64_t ids) {
    const Database db = table();
    http_app::ReplyBudget budget(http_app::kReplyBudgetBytes, http_app::kSmallReplyShareBytes,
                                 http_app::kSmallReplyBytes);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
        state.SkipWithError("prepare");
        return;
    }
    std::mt19937_64 rng(5);
    using Clock = std::chrono::steady_clock;
    Clock::duration reply_time{};
    Clock::duration anchor_time{};
    for (auto _ : state) {
        const std::int64_t id =
            static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(ids)) + 1;
        const auto params = firstId(id);
        const auto start = Clock::now();
        benchmark::DoNotOptimize(replyOnce(db, sql, params, budget));
        const auto middle = Clock::now();
        benchmark::DoNotOptimize(anchorOnce(stmt, id));
        const auto end = Clock::now();
        reply_time += middle - start;
        anchor_time += end - middle;
    }
    sqlite3_finalize(stmt);
    const double iterations = static_cast<double>(state.iterations());
    const double reply_ns = std::chrono::duration<double, std::nano>(reply_time).count();
    const double anchor_ns = std::chrono::duration<double, std::nano>(anchor_time).count();
    state.counters["reply_ns"] = reply_ns / iterations;
    state.counters["anchor_ns"] = anchor_ns / iterations;
    state.counters["ratio"] = reply_ns / anchor_ns;
    state.SetItemsProcessed(state.iterations());
}

void BM_SqlReplyHundredRows(benchmark::State& state) {
    run(state, kRowsSql, kTableRows - 99);
}
BENCHMARK(BM_SqlReplyHundredRows)->Unit(benchmark::kMicrosecond);

void BM_SqlReplyPointRead(benchmark::State& state) {
    run(state, kPointSql, kTableRows);
}
BENCHMARK(BM_SqlReplyPointRead)->Unit(benchmark::kMicrosecond);

} // namespace
