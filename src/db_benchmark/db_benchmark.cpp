/*
 * Times facet and graph queries and small mutations on a SQLite database, using data it seeds
 * itself, and renders the timings as JSON. run() applies the schema, opens an outer savepoint,
 * seeds facet postings and a four-node chain, and then measures the operations one after another.
 * Each mutation runs in an inner savepoint that is rolled back, so the next iteration starts from
 * the seeded state. The operations share a BenchmarkContext holding the connection, the options,
 * the entity and relation ids and the facet filter, so seedBenchmarkState must run before any of
 * them.
 */
#include "db_benchmark/db_benchmark.hpp"

#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "graph/graph_sqlite.hpp"
#include "graph/graph_sqlite_adjacency.hpp"
#include "graph/graph_sqlite_toon.hpp"
#include "graph/graph_sqlite_traverse.hpp"
#include "search/facet_sqlite_facets.hpp"
#include "search/facet_store.hpp"
#include "store/workspace_sqlite.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

namespace db_benchmark {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;
using graph_sqlite::AdjacencyTable;

// The outer savepoint encloses the whole run. The two below are opened and rolled back inside it,
// once for each mutation iteration.
constexpr std::string_view kOuterSavepoint = "imdb_full_db_benchmark";
constexpr std::string_view kFacetSavepoint = "facet_benchmark_mutation";
constexpr std::string_view kGraphSavepoint = "graph_benchmark_mutation";
// These facet ids are registered by seedBenchmarkState and reused when deltas are queued, so the
// definitions, the postings and the deltas must all take them from here.
constexpr std::uint32_t kCategory = 1;
constexpr std::uint32_t kRegion = 2;
constexpr std::string_view kEntityType = "benchmark_node";
constexpr std::string_view kLinkType = "bench_link";

// The enumeration is unscoped on purpose of use: its values index bench_entity_ids directly,
// without a cast. They follow the order of the seeded chain.
enum Node : std::size_t { start = 0, mid_a = 1, mid_b = 2, end = 3 };

// Entities go into the "default" workspace whatever workspace the options name. The returned id is
// what relations and adjacency rows refer to.
std::uint32_t benchEntity(const Database& db, std::string_view name) {
    return graph_sqlite::upsertEntityNatural(db, "default", kEntityType, name, 1.0F, "{}");
}

// An upsert by relation id, so the same helper inserts a new relation and rewrites the confidence
// of an existing one. It does not touch adjacency, which callers write separately.
void writeRelation(const Database& db, std::uint32_t id, std::uint32_t source, std::uint32_t target,
                   float confidence) {
    graph_store::RelationRecord relation;
    relation.relation_id = id;
    relation.source_id = source;
    relation.target_id = target;
    relation.relation_type = std::string(kLinkType);
    relation.confidence = confidence;
    graph_sqlite::upsertRelation(db, relation);
}

void writeAdjacency(const Database& db, AdjacencyTable table, std::uint32_t entity,
                    std::uint32_t relation) {
    const std::array<std::uint32_t, 1> ids{relation};
    graph_sqlite::upsertAdjacency(db, table, entity, ids);
}

void deleteRelation(const Database& db, std::uint32_t relation_id) {
    Statement stmt(db, sql::kDeleteRelationSql);
    stmt.bindInt64(1, relation_id);
    stmt.stepDone();
}

// Stores the bitmap as a single posting row, bypassing the delta queue. Only seeding uses it; the
// timed facet mutations go through queueDelta and merge.
void writeWholePosting(const Database& db, std::uint64_t table_id, std::uint32_t facet_id,
                       std::string_view value, const roaring::Bitmap& bitmap) {
    Statement stmt(db, sql::kUpsertPostingSql);
    // The serialised bytes stay in a local variable until the statement has run, so the bound blob
    // cannot outlive its storage.
    const std::string bytes = bitmap.serializePortableStable();
    stmt.bindUint64(1, table_id)
        .bindInt64(2, facet_id)
        .bindText(3, value)
        .bindInt64(4, 0)
        .bindBlob(5, bytes);
    stmt.stepDone();
}

// A delta of 1 adds the document to the category value and -1 takes it out. The change is only
// queued, so each operation ends with merge() to bring it into the postings.
void queueDelta(BenchmarkContext& ctx, std::string_view value, std::uint64_t doc,
                std::int64_t delta) {
    facet_sqlite::queueFacetDelta(*ctx.db, ctx.opts.facet_table_id, kCategory, value, doc, delta);
}

void merge(BenchmarkContext& ctx) {
    facet_sqlite::mergeDeltasSafe(*ctx.db, ctx.opts.facet_table_id);
}

// The steady clock never runs backwards, so the difference of two readings cannot wrap below zero
// in the unsigned type. Its value has no meaning as a time of day.
std::uint64_t nowNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void writeStats(json_writer::Writer& writer, std::string_view name, const TimingStats& stats) {
    writer.key(name);
    writer.beginObject();
    writer.key("min_ns");
    writer.integer(stats.min_ns);
    writer.key("p50_ns");
    writer.integer(stats.p50_ns);
    writer.key("p95_ns");
    writer.integer(stats.p95_ns);
    writer.key("max_ns");
    writer.integer(stats.max_ns);
    writer.key("mean_ns");
    writer.integer(stats.mean_ns);
    writer.endObject();
}

// The order matters: seeding first, then the sample outputs and row counts, then the timings. The
// report's texts and counts therefore describe the seeded state before any mutation.
Report runInsideSavepoint(const Database& db, const Options& opts) {
    BenchmarkContext ctx;
    ctx.db = &db;
    ctx.opts = opts;
    seedBenchmarkState(ctx);

    Report report;
    // These two untimed calls supply the query output for the report; the timed calls further down
    // discard theirs.
    report.facet_toon = benchFacetQuery(ctx);
    report.graph_toon = benchGraphQuery(ctx);
    // The counts cover whole tables, so rows that were in the database before the benchmark are
    // included.
    report.graph_entity_count = countRows(db, "graph_entity");
    report.graph_relation_count = countRows(db, "graph_relation");
    report.graph_alias_count = countRows(db, "graph_entity_alias");

    report.facet_query =
        measure(opts.query_iterations, [&] { static_cast<void>(benchFacetQuery(ctx)); });
    report.graph_query =
        measure(opts.query_iterations, [&] { static_cast<void>(benchGraphQuery(ctx)); });

    // The savepoint is opened and rolled back inside the measured call, so its cost is part of
    // each mutation sample.
    const auto facetMutation = [&](void (*op)(BenchmarkContext&)) {
        return measure(opts.mutation_iterations,
                       [&] { runSavepointScoped(db, kFacetSavepoint, [&] { op(ctx); }); });
    };
    const auto graphMutation = [&](void (*op)(BenchmarkContext&)) {
        return measure(opts.mutation_iterations,
                       [&] { runSavepointScoped(db, kGraphSavepoint, [&] { op(ctx); }); });
    };
    report.facet_single_add = facetMutation(facetSingleAdd);
    report.facet_single_remove = facetMutation(facetSingleRemove);
    report.facet_single_update = facetMutation(facetSingleUpdate);
    report.facet_batch_update = facetMutation(facetBatchUpdate);
    report.graph_single_add = graphMutation(graphSingleAdd);
    report.graph_single_remove = graphMutation(graphSingleRemove);
    report.graph_single_update = graphMutation(graphSingleUpdate);
    report.graph_batch_update = graphMutation(graphBatchUpdate);
    return report;
}

} // namespace

Report run(const Database& db, const Options& opts) {
    // The schema is applied before the savepoint opens, so rolling that savepoint back does not
    // remove it.
    db.applyStandaloneSchema();
    // Nothing of the benchmark stays; on a failure the savepoint takes it back (its own failures
    // would only hide the first one).
    facet_sqlite::Savepoint savepoint(db, kOuterSavepoint);
    // The report holds its own strings and numbers, so it stays valid after the rows it was made
    // from are rolled back.
    Report report = runInsideSavepoint(db, opts);
    try {
        savepoint.rollback();
    } catch (const Failure&) {
        raise(Error::ExecFailed, "benchmark savepoint could not be rolled back");
    }
    return report;
}

// Fills the tables and the context that the operations read. The steps depend on each other: the
// postings belong to the facet table registered first, and the relations need the entity ids
// returned by the upserts.
void seedBenchmarkState(BenchmarkContext& ctx) {
    const Database& db = *ctx.db;
    const Options& o = ctx.opts;
    workspace_sqlite::upsertWorkspace(db, o.workspace_id,
                                      R"({"domain":")" + o.workspace_id + R"("})");
    workspace_sqlite::TableSemanticUpsert semantics;
    semantics.table_id = o.facet_table_id;
    semantics.workspace_id = o.workspace_id;
    semantics.schema_name = "public";
    semantics.table_name = o.facet_table_name;
    semantics.key_column = "doc_id";
    semantics.content_column = "content";
    semantics.metadata_column = "metadata_json";
    semantics.language = "english";
    semantics.generation_strategy = "unknown";
    semantics.emit_facets = true;
    semantics.emit_graph_entity = false;
    semantics.emit_graph_relation = false;
    workspace_sqlite::upsertTableSemanticFull(db, semantics);
    facet_sqlite::upsertFacetTable(db, o.facet_table_id, "public", o.facet_table_name, 8);
    facet_sqlite::upsertFacetDefinition(db, o.facet_table_id, kCategory, "category");
    facet_sqlite::upsertFacetDefinition(db, o.facet_table_id, kRegion, "region");

    roaring::Bitmap alpha;
    roaring::Bitmap beta;
    roaring::Bitmap eu;
    roaring::Bitmap us;
    // Exactly 2^32 documents are allowed, because ids start at 0 and the largest would then be
    // 2^32 - 1. One more would make the narrowing cast below wrap to 0.
    if (o.facet_doc_count > (std::uint64_t{1} << 32)) {
        raise(Error::ValueOutOfRange, "benchmark document count beyond 32-bit ids");
    }
    // Each document gets one category by parity and one region by divisibility by 3. Document 6
    // lands in alpha and eu, document 7 in beta and us. With 12 documents eu holds 0, 3, 6 and 9,
    // which overlaps alpha and beta in two documents each.
    for (std::uint64_t doc = 0; doc < o.facet_doc_count; ++doc) {
        const auto id = static_cast<std::uint32_t>(doc);
        (doc % 2 == 0 ? alpha : beta).add(id);
        (doc % 3 == 0 ? eu : us).add(id);
    }
    writeWholePosting(db, o.facet_table_id, kCategory, "alpha", alpha);
    writeWholePosting(db, o.facet_table_id, kCategory, "beta", beta);
    writeWholePosting(db, o.facet_table_id, kRegion, "eu", eu);
    writeWholePosting(db, o.facet_table_id, kRegion, "us", us);

    auto& e = ctx.bench_entity_ids;
    e[start] = benchEntity(db, "bench-start");
    e[mid_a] = benchEntity(db, "bench-mid-a");
    e[mid_b] = benchEntity(db, "bench-mid-b");
    e[end] = benchEntity(db, "bench-end");
    const auto& r = ctx.bench_relation_ids;
    // Three relations form the chain start, mid_a, mid_b, end.
    writeRelation(db, r[0], e[start], e[mid_a], 1.0F);
    writeRelation(db, r[1], e[mid_a], e[mid_b], 1.0F);
    writeRelation(db, r[2], e[mid_b], e[end], 1.0F);
    // Each relation is listed twice, outbound at its source and inbound at its target. The
    // relation rows and both sides have to be kept in step by hand, here and in the graph
    // mutations.
    writeAdjacency(db, AdjacencyTable::out, e[start], r[0]);
    writeAdjacency(db, AdjacencyTable::out, e[mid_a], r[1]);
    writeAdjacency(db, AdjacencyTable::out, e[mid_b], r[2]);
    writeAdjacency(db, AdjacencyTable::in, e[mid_a], r[0]);
    writeAdjacency(db, AdjacencyTable::in, e[mid_b], r[1]);
    writeAdjacency(db, AdjacencyTable::in, e[end], r[2]);

    // eu already is the ids divisible by 3.
    ctx.facet_filter = std::move(eu);
}

// The filter is passed as a pointer, null when the context holds none. After seeding it is set, so
// the timed query counts against the eu documents.
std::string benchFacetQuery(BenchmarkContext& ctx) {
    facet_sqlite::Repository repository(*ctx.db);
    return facet_store::countFacetValuesToon(repository, ctx.opts.facet_table_name, "category",
                                             ctx.facet_filter ? &*ctx.facet_filter : nullptr);
}

// Walks outbound from bench-start towards bench-end along bench_link relations only, which are the
// type writeRelation stores. The seeded path between the two nodes has three hops.
std::string benchGraphQuery(BenchmarkContext& ctx) {
    const std::optional<std::vector<std::string>> labels =
        std::vector<std::string>{std::string(kLinkType)};
    return graph_sqlite::traverseToon(*ctx.db, "bench-start",
                                      graph_sqlite::TraverseDirection::outbound, labels, 4,
                                      std::string_view("bench-end"));
}

// A table name cannot be bound as an SQL parameter, so it is joined into the statement text and
// has to be a plain identifier.
std::uint64_t countRows(const Database& db, std::string_view table) {
    Statement stmt(db, "SELECT COUNT(*) FROM " + std::string(table));
    if (!stmt.step()) {
        raise(Error::MissingRow, "no count row");
    }
    return static_cast<std::uint64_t>(stmt.columnInt64(0));
}

// Returns a zero-based index into sorted samples. The +99 rounds the rank up: for n = 10, p = 50
// gives 599 / 100 = 5, index 4, and p = 95 gives 1049 / 100 = 10, index 9. n must not be 0, since
// n - 1 would wrap; statsOf returns before that case.
std::size_t percentileNearestRank(std::size_t n, std::uint64_t p) {
    const std::uint64_t rank = (static_cast<std::uint64_t>(n) * p + 99) / 100;
    const std::uint64_t index = rank == 0 ? 0 : rank - 1;
    return static_cast<std::size_t>(std::min<std::uint64_t>(n - 1, index));
}

std::uint64_t sumTimes(std::span<const std::uint64_t> samples) {
    std::uint64_t sum = 0;
    for (const std::uint64_t s : samples) {
        sum += s;
    }
    return sum;
}

// Sorts the caller's samples in place, so their order of measurement is lost. Without samples all
// figures keep their defaults.
TimingStats statsOf(std::span<std::uint64_t> samples) {
    TimingStats stats;
    if (samples.empty()) {
        return stats;
    }
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    stats.min_ns = samples.front();
    stats.max_ns = samples.back();
    stats.p50_ns = samples[percentileNearestRank(n, 50)];
    stats.p95_ns = samples[percentileNearestRank(n, 95)];
    // Integer division drops the fraction: samples of 1 and 2 ns give a mean of 1.
    stats.mean_ns = sumTimes(samples) / n;
    return stats;
}

TimingStats measure(std::uint64_t iterations, const std::function<void()>& operation) {
    std::vector<std::uint64_t> samples;
    // The reservation stops at 2^20 entries, so a very large iteration count does not claim its
    // memory up front; the vector simply grows past that.
    samples.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(iterations, 1U << 20)));
    for (std::uint64_t i = 0; i < iterations; ++i) {
        const std::uint64_t before = nowNs();
        operation();
        // The elapsed time is computed before push_back runs, so growing the vector is not counted
        // in the sample.
        samples.push_back(nowNs() - before);
    }
    return statsOf(samples);
}

// Rolls back after success as well, which lets the same mutation be repeated on unchanged data. If
// the operation throws, the explicit rollback is skipped and the savepoint's destructor has to
// undo the work.
void runSavepointScoped(const Database& db, std::string_view name,
                        const std::function<void()>& operation) {
    facet_sqlite::Savepoint savepoint(db, name);
    operation();
    savepoint.rollback();
}

void facetSingleAdd(BenchmarkContext& ctx) {
    queueDelta(ctx, "alpha", 8000, 1);
    merge(ctx);
}

// Document 2 is even, so seeding put it in alpha whenever there are at least three documents.
void facetSingleRemove(BenchmarkContext& ctx) {
    queueDelta(ctx, "alpha", 2, -1);
    merge(ctx);
}

// Moves document 4 from alpha to beta. Both deltas are queued before a single merge, so the move
// is timed as one change.
void facetSingleUpdate(BenchmarkContext& ctx) {
    queueDelta(ctx, "alpha", 4, -1);
    queueDelta(ctx, "beta", 4, 1);
    merge(ctx);
}

// Queues two deltas per document and merges once: a batch size of 50 covers documents 8100 to 8149
// with 100 deltas.
void facetBatchUpdate(BenchmarkContext& ctx) {
    for (std::uint64_t doc = 8100; doc < 8100 + ctx.opts.facet_batch_size; ++doc) {
        queueDelta(ctx, "alpha", doc, 1);
        queueDelta(ctx, "beta", doc, -1);
    }
    merge(ctx);
}

// Lengthens the chain by one hop beyond its end. Creating the extra entity is part of the timed
// work, and the rollback removes it again.
void graphSingleAdd(BenchmarkContext& ctx) {
    const Database& db = *ctx.db;
    const auto& e = ctx.bench_entity_ids;
    const std::uint32_t extra = benchEntity(db, "bench-extra-a");
    writeRelation(db, 88201, e[end], extra, 1.0F);
    writeAdjacency(db, AdjacencyTable::out, e[end], 88201);
    writeAdjacency(db, AdjacencyTable::in, extra, 88201);
}

void graphSingleRemove(BenchmarkContext& ctx) {
    const Database& db = *ctx.db;
    const auto& e = ctx.bench_entity_ids;
    // The adjacency at both ends goes with the relation. Each of the two lists was seeded with a
    // single relation, so the whole list can be deleted instead of being rewritten.
    deleteRelation(db, 88103);
    graph_sqlite::deleteAdjacency(db, AdjacencyTable::out, e[mid_b]);
    graph_sqlite::deleteAdjacency(db, AdjacencyTable::in, e[end]);
}

// Only the confidence differs from the seeded middle hop. The two ends stay the same, so the
// adjacency needs no change.
void graphSingleUpdate(BenchmarkContext& ctx) {
    const auto& e = ctx.bench_entity_ids;
    writeRelation(*ctx.db, 88102, e[mid_a], e[mid_b], 0.95F);
}

// Combines inserts, a confidence change and a removal in one timed operation: a branch from start
// over two new entities, a rewritten first hop and a deleted middle hop.
void graphBatchUpdate(BenchmarkContext& ctx) {
    const Database& db = *ctx.db;
    const auto& e = ctx.bench_entity_ids;
    const std::uint32_t extra_b = benchEntity(db, "bench-extra-b");
    const std::uint32_t extra_c = benchEntity(db, "bench-extra-c");
    writeRelation(db, 88202, e[start], extra_b, 1.0F);
    writeRelation(db, 88203, extra_b, extra_c, 1.0F);
    writeAdjacency(db, AdjacencyTable::out, e[start], 88202);
    writeAdjacency(db, AdjacencyTable::out, extra_b, 88203);
    writeAdjacency(db, AdjacencyTable::in, extra_b, 88202);
    writeAdjacency(db, AdjacencyTable::in, extra_c, 88203);
    writeRelation(db, 88101, e[start], e[mid_a], 0.9F);
    deleteRelation(db, 88102);
    graph_sqlite::deleteAdjacency(db, AdjacencyTable::out, e[mid_a]);
    graph_sqlite::deleteAdjacency(db, AdjacencyTable::in, e[mid_b]);
}

// The two query outputs are embedded as JSON strings, so their line breaks and quotes are escaped.
// Timings are integers in nanoseconds, one nested object per operation.
std::string reportJson(std::string_view db_path, const Report& report) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("db_path");
    writer.string(db_path);
    writer.key("graph_entity_count");
    writer.integer(report.graph_entity_count);
    writer.key("graph_relation_count");
    writer.integer(report.graph_relation_count);
    writer.key("graph_alias_count");
    writer.integer(report.graph_alias_count);
    writeStats(writer, "facet_query", report.facet_query);
    writeStats(writer, "graph_query", report.graph_query);
    writeStats(writer, "facet_single_add", report.facet_single_add);
    writeStats(writer, "facet_single_remove", report.facet_single_remove);
    writeStats(writer, "facet_single_update", report.facet_single_update);
    writeStats(writer, "facet_batch_update", report.facet_batch_update);
    writeStats(writer, "graph_single_add", report.graph_single_add);
    writeStats(writer, "graph_single_remove", report.graph_single_remove);
    writeStats(writer, "graph_single_update", report.graph_single_update);
    writeStats(writer, "graph_batch_update", report.graph_batch_update);
    writer.key("facet_toon");
    writer.string(report.facet_toon);
    writer.key("graph_toon");
    writer.string(report.graph_toon);
    writer.endObject();
    return out;
}

} // namespace db_benchmark
