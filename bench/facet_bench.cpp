// Facet delta merge and facet counting on one faceted table of a million documents.
//
// Merge: 1M pending +1 deltas, each document carrying one of 10k values of one facet, folded into
// the postings by one merge, at chunk_bits 8 (most (value, chunk) pairs hold one document, so the
// merge writes about a million small rows) and 16 (fewer, fuller chunks). The deltas are generated
// in SQL before each timed merge. Counts: the same data merged once, then all 10k values counted
// without a filter and within a filter of one document in ten, on the single-scan path and the
// generic repository path. Deterministic data; in-memory databases.
#include "search/facet_sqlite_facets.hpp"
#include "search/facet_store.hpp"
#include "store/facet_sqlite.hpp"
#include "store/roaring.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>

namespace {

using facet_sqlite::Database;

constexpr std::uint64_t kTable = 1;
constexpr std::uint32_t kCategory = 1;
constexpr std::int64_t kDocuments = 1'000'000;

Database registered(std::uint8_t chunk_bits) {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    const std::vector<facet_sqlite::FacetDefinitionSpec> facets = {{"category", kCategory}};
    facet_sqlite::setupFacetTable(db, kTable, "main", "docs", chunk_bits, facets);
    return db;
}

// Document i carries value (i * 7919) mod 10000: every value gets 100 documents spread over the
// whole id range.
void queueDeltas(const Database& db) {
    db.exec("WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < 999999) "
            "INSERT INTO facet_deltas(table_id, facet_id, facet_value, posting, delta) "
            "SELECT 1, 1, printf('value-%05d', (i * 7919) % 10000), i, 1 FROM s");
}

void BM_MergeDeltas(benchmark::State& state) {
    const auto chunk_bits = static_cast<std::uint8_t>(state.range(0));
    Database db = registered(chunk_bits);
    std::uint64_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        db.exec("DELETE FROM facet_postings");
        queueDeltas(db);
        state.ResumeTiming();
        rows = facet_sqlite::mergeDeltasSafe(db, kTable);
        benchmark::DoNotOptimize(rows);
    }
    state.counters["posting_rows"] = static_cast<double>(rows);
    state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_MergeDeltas)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(3);

// One merged database per chunk size, shared by the count benchmarks.
const Database& mergedDb(std::uint8_t chunk_bits) {
    static std::map<int, std::unique_ptr<Database>> cache;
    auto& slot = cache[chunk_bits];
    if (!slot) {
        slot = std::make_unique<Database>(registered(chunk_bits));
        queueDeltas(*slot);
        facet_sqlite::mergeDeltasSafe(*slot, kTable);
    }
    return *slot;
}

// Forwards to the SQLite repository without being one: the generic counting path.
class Forwarding final : public interfaces::FacetRepository {
  public:
    explicit Forwarding(const Database& db) : inner_(db) {}
    interfaces::FacetTableConfig getTableConfig(std::string_view t) override {
        return inner_.getTableConfig(t);
    }
    std::optional<std::uint32_t> getFacetId(std::uint64_t t, std::string_view f) override {
        return inner_.getFacetId(t, f);
    }
    std::vector<std::string> listFacetValues(std::uint64_t t, std::uint32_t f) override {
        return inner_.listFacetValues(t, f);
    }
    std::optional<interfaces::FacetValueNode> getFacetValueNode(std::uint64_t t, std::uint32_t f,
                                                                std::string_view v) override {
        return inner_.getFacetValueNode(t, f, v);
    }
    std::vector<interfaces::FacetValueNode> getFacetChildren(std::uint64_t t,
                                                             std::uint32_t v) override {
        return inner_.getFacetChildren(t, v);
    }
    std::vector<interfaces::FacetPosting> getPostings(std::uint64_t t, std::uint32_t f,
                                                      const std::vector<std::string>& v) override {
        return inner_.getPostings(t, f, v);
    }

  private:
    facet_sqlite::Repository inner_;
};

// Args: chunk_bits, filtered (0/1), generic path (0/1).
void BM_CountFacetValues(benchmark::State& state) {
    const Database& db = mergedDb(static_cast<std::uint8_t>(state.range(0)));
    roaring::Bitmap filter;
    std::mt19937_64 rng(42);
    for (std::int64_t doc = 0; doc < kDocuments; ++doc) {
        if (rng() % 10 == 0) {
            filter.add(static_cast<std::uint32_t>(doc));
        }
    }
    filter.runOptimize();
    facet_sqlite::Repository sqlite(db);
    Forwarding generic(db);
    interfaces::FacetRepository& repo =
        state.range(2) != 0 ? static_cast<interfaces::FacetRepository&>(generic) : sqlite;
    const roaring::Bitmap* used = state.range(1) != 0 ? &filter : nullptr;
    std::size_t values = 0;
    for (auto _ : state) {
        const auto counts = facet_store::countFacetValues(repo, "docs", "category", used);
        values = counts.size();
        benchmark::DoNotOptimize(values);
    }
    state.counters["values"] = static_cast<double>(values);
    state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_CountFacetValues)
    ->ArgNames({"chunk_bits", "filtered", "generic"})
    ->Args({8, 0, 0})
    ->Args({8, 1, 0})
    ->Args({16, 0, 0})
    ->Args({16, 1, 0})
    ->Args({16, 0, 1})
    ->Args({16, 1, 1})
    ->Unit(benchmark::kMillisecond);

// The merge with and without facet_deltas_pending_idx (the pending deltas, delta <> 0, of each
// table), which its read and its delete of the merged deltas select through; the delete on its
// own (the merge's statement); and what the index costs a writer that queues deltas one at a
// time (100k queueFacetDelta calls in one transaction). For comparison, index 2 replaces it with
// the key with delta appended, which covers both statements' search.
// Args: operation (0 merge, 1 delete alone, 2 queueing), chunk_bits, index (0 none, 1 as
// installed, 2 key and delta).
void BM_MergePendingIndex(benchmark::State& state) {
    const auto operation = state.range(0);
    Database db = registered(static_cast<std::uint8_t>(state.range(1)));
    if (state.range(2) != 1) {
        db.exec("DROP INDEX facet_deltas_pending_idx");
    }
    if (state.range(2) == 2) {
        db.exec("CREATE INDEX facet_deltas_key_delta_idx ON facet_deltas(table_id, facet_id, "
                "facet_value, posting, delta)");
    }
    std::int64_t items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        db.exec("DELETE FROM facet_postings; DELETE FROM facet_deltas");
        if (operation != 2) {
            queueDeltas(db);
        }
        state.ResumeTiming();
        if (operation == 0) {
            benchmark::DoNotOptimize(facet_sqlite::mergeDeltasSafe(db, kTable));
            items += kDocuments;
        } else if (operation == 1) {
            db.exec("DELETE FROM facet_deltas WHERE table_id = 1 AND delta <> 0");
            items += kDocuments;
        } else {
            facet_sqlite::Transaction tx(db);
            for (std::int64_t i = 0; i < 100'000; ++i) {
                char value[16];
                std::snprintf(value, sizeof value, "value-%05lld",
                              static_cast<long long>((i * 7919) % 10000));
                facet_sqlite::queueFacetDelta(db, kTable, kCategory, value,
                                              static_cast<std::uint64_t>(i), 1);
            }
            tx.commit();
            items += 100'000;
        }
    }
    state.SetItemsProcessed(items);
}
BENCHMARK(BM_MergePendingIndex)
    ->ArgNames({"op", "chunk_bits", "index"})
    ->Args({0, 8, 0})
    ->Args({0, 8, 1})
    ->Args({0, 16, 0})
    ->Args({0, 16, 1})
    ->Args({0, 16, 2})
    ->Args({1, 16, 0})
    ->Args({1, 16, 1})
    ->Args({1, 16, 2})
    ->Args({2, 16, 0})
    ->Args({2, 16, 1})
    ->Args({2, 16, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
