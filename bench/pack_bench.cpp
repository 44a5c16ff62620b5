// The scoped context pack over 10k and 100k memory projections of one user (plus as many rows of
// another user that the user index must skip), without filters and with a scope and a query.
// Every call loads all of the user's rows and rebuilds the type index, so the cost grows with the
// user's rows; items/s counts those rows. Deterministic data (fixed seed), in-memory database.
#include "search/pragma_sqlite.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <string>

namespace {

using facet_sqlite::Database;

const char* const kTypes[] = {"FACT", "NOTE", "GOAL", "STEP", "note", "proposition", "memo"};
const char* const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};

const Database& packDb(std::int64_t rows) {
    static std::map<std::int64_t, std::unique_ptr<Database>> cache;
    auto& slot = cache[rows];
    if (slot) {
        return *slot;
    }
    slot = std::make_unique<Database>(Database::openInMemory());
    const Database& db = *slot;
    db.applyStandaloneSchema();
    std::mt19937_64 rng(7);
    facet_sqlite::Transaction tx(db);
    for (const char* user : {"user-1", "user-2"}) {
        const std::string item = std::string("item-") + user;
        pragma_sqlite::insertMemoryItem(db, item, user, std::nullopt, std::nullopt, "source");
        for (std::int64_t i = 0; i < rows; ++i) {
            const std::string id = std::string(user) + "-" + std::to_string(i);
            const std::string content = std::string("note about ") + kWords[rng() % 6] + " and " +
                                        kWords[rng() % 6] + " number " + std::to_string(i);
            const std::string metadata = "{\"player\": " + std::to_string(rng() % 100) +
                                         ", \"tags\": [\"" + kWords[rng() % 6] + "\", \"x\"]}";
            const std::string facets = "{\"zone\": \"z" + std::to_string(rng() % 10) + "\"}";
            pragma_sqlite::insertMemoryProjection(db, id, item, user, kTypes[rng() % 7], content,
                                                  static_cast<double>(rng() % 1000) / 100.0, 0.8,
                                                  metadata, facets);
        }
    }
    tx.commit();
    return db;
}

// Args: rows of the user, filtered (0: no scope or query; 1: scope "player:42" and query "alpha").
void BM_PackContextScoped(benchmark::State& state) {
    const Database& db = packDb(state.range(0));
    const bool filtered = state.range(1) != 0;
    const std::optional<std::string_view> scope =
        filtered ? std::optional<std::string_view>("player:42") : std::nullopt;
    const std::string_view query = filtered ? "alpha" : "";
    std::size_t packed = 0;
    for (auto _ : state) {
        packed = pragma_sqlite::packContextScoped(db, "user-1", query, scope, 20).size();
        benchmark::DoNotOptimize(packed);
    }
    state.counters["packed"] = static_cast<double>(packed);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PackContextScoped)
    ->ArgNames({"rows", "filtered"})
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Unit(benchmark::kMillisecond);

} // namespace
