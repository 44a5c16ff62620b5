// The database benchmark behind "benchmark-db": writes a small facet and graph fixture into the
// open database, times two characteristic reads (a filtered facet count and a traversal rendered
// as TOON) and eight small facet and graph writes, and reports per-operation latencies.
//
// Everything the run writes sits inside the savepoint "imdb_full_db_benchmark", rolled back and
// released on every path, so the file holds the same rows afterwards; each timed write runs in a
// savepoint of its own that is rolled back straight away, so every iteration sees the freshly
// seeded fixture. Only the schema installation is permanent. Single-threaded; errors are raised as
// `Failure`.
#pragma once

#include "store/facet_sqlite.hpp"
#include "store/roaring.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace db_benchmark {

namespace sql {

// The fixture's postings hold whole document ids in chunk 0, which the checked posting writer
// refuses for a table of 8 chunk bits, so they are written with this statement.
inline constexpr std::string_view kUpsertPostingSql =
    R"(INSERT OR REPLACE INTO facet_postings(table_id, facet_id, facet_value, chunk_id, posting_blob) VALUES (?1, ?2, ?3, ?4, ?5))";

inline constexpr std::string_view kDeleteRelationSql =
    R"(DELETE FROM graph_relation WHERE relation_id = ?1)";

} // namespace sql

struct Options {
    std::string workspace_id = "imdb-benchmark";
    std::uint64_t facet_table_id = 88001;
    std::string facet_table_name = "imdb_benchmark_facets";
    std::uint64_t facet_doc_count = 4096;
    std::uint64_t facet_batch_size = 128;
    std::uint64_t query_iterations = 25;
    std::uint64_t mutation_iterations = 25;
};

// What every operation works on. The database must outlive it.
struct BenchmarkContext {
    const facet_sqlite::Database* db = nullptr;
    Options opts;
    std::optional<roaring::Bitmap> facet_filter;
    // bench-start, bench-mid-a, bench-mid-b, bench-end.
    std::array<std::uint32_t, 4> bench_entity_ids{};
    std::array<std::uint32_t, 3> bench_relation_ids{88101, 88102, 88103};
};

// One operation's latencies in nanoseconds.
struct TimingStats {
    std::uint64_t min_ns = 0;
    std::uint64_t p50_ns = 0;
    std::uint64_t p95_ns = 0;
    std::uint64_t max_ns = 0;
    std::uint64_t mean_ns = 0;
    bool operator==(const TimingStats&) const = default;
};

struct Report {
    std::uint64_t graph_entity_count = 0;
    std::uint64_t graph_relation_count = 0;
    std::uint64_t graph_alias_count = 0;
    TimingStats facet_query;
    TimingStats graph_query;
    TimingStats facet_single_add;
    TimingStats facet_single_remove;
    TimingStats facet_single_update;
    TimingStats facet_batch_update;
    TimingStats graph_single_add;
    TimingStats graph_single_remove;
    TimingStats graph_single_update;
    TimingStats graph_batch_update;
    std::string facet_toon;
    std::string graph_toon;
};

// Installs the schema, seeds, renders the two samples, counts, measures, and rolls everything
// back. Raises the first failure after the rollback; ExecFailed when the final rollback or release
// fails twice. Must be called outside any transaction.
Report run(const facet_sqlite::Database& db, const Options& opts);

// Writes the fixture; fills the entity ids and the filter bitmap. Raises TableIdConflict when
// table 88001 belongs to another table.
void seedBenchmarkState(BenchmarkContext& ctx);

std::string benchFacetQuery(BenchmarkContext& ctx);
std::string benchGraphQuery(BenchmarkContext& ctx);

// "SELECT COUNT(*) FROM " and the table, one of the fixed names this module passes. Raises
// MissingRow when no row comes back.
std::uint64_t countRows(const facet_sqlite::Database& db, std::string_view table);

// Index of the nearest-rank percentile `p` among `n` sorted samples (n > 0).
std::size_t percentileNearestRank(std::size_t n, std::uint64_t p);
// Sum of the samples (wrapping is not a concern at nanosecond scale for realistic counts).
std::uint64_t sumTimes(std::span<const std::uint64_t> samples);
// The statistics of the samples as `measure` computes them; all zero for no sample. Sorts.
TimingStats statsOf(std::span<std::uint64_t> samples);

// Runs `operation` `iterations` times on the monotonic clock. A failing run ends the
// measurement with its error.
TimingStats measure(std::uint64_t iterations, const std::function<void()>& operation);

// Runs `operation` inside the savepoint `name` and rolls it back; on a failure of the operation,
// the rollback or the release, both are tried once more and the first failure is raised.
void runSavepointScoped(const facet_sqlite::Database& db, std::string_view name,
                        const std::function<void()>& operation);

void facetSingleAdd(BenchmarkContext& ctx);
void facetSingleRemove(BenchmarkContext& ctx);
void facetSingleUpdate(BenchmarkContext& ctx);
void facetBatchUpdate(BenchmarkContext& ctx);
void graphSingleAdd(BenchmarkContext& ctx);
void graphSingleRemove(BenchmarkContext& ctx);
void graphSingleUpdate(BenchmarkContext& ctx);
void graphBatchUpdate(BenchmarkContext& ctx);

// The report as the command prints it, one compact JSON object without a newline.
std::string reportJson(std::string_view db_path, const Report& report);

} // namespace db_benchmark
