// The hybrid search route of the running backend over loopback, each channel beside its plain
// anchor measured in the same run: BM25 beside FTS5's own bm25() on the same `search_fts` with
// the same OR query and limit (one kept connection and statement, as a client library with a
// statement cache runs it), and the vector channel beside NumPy's brute force over the same
// embeddings in memory (a plain loop over a contiguous float matrix, see `search_channels_bench`).
//
// The file holds 19,382 agent facts of one workspace, each a search document of table 1 with 60
// words of a Zipf-like vocabulary and a 384-dimension embedding, built once per process from a
// fixed seed. QUELLFIN_BACKEND_BIN names the backend binary (default: this build's).
//
// The mixed workload of an agent that writes and searches: one fact write to another workspace,
// then one vector search, each pair timed; beside it the write alone and, as the bar the search
// after a commit must not exceed, the scan through SQLite that the route ran before its matrices
// were kept (the same workspace statement on a kept connection, in process).
#include "bench_backend.hpp"
#include "search/search_sqlite.hpp"
#include "search/vector_matrix.hpp"
#include "store/facet_sqlite.hpp"
#include "support/process.hpp"
#include "vector_anchor.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using bench_backend::BenchBackend;
using facet_sqlite::Database;
using facet_sqlite::Statement;
using test_support::HttpClient;

constexpr std::size_t kFacts = 19382;
constexpr std::size_t kDims = 384;
constexpr std::size_t kVocabulary = 5000;
constexpr std::size_t kWords = 60;
// A search for the best 10 asks each channel for 40 candidates.
constexpr int kLimit = 10;
constexpr int kCandidates = 40;

std::string word(std::size_t rank) {
    return "w" + std::to_string(rank);
}

std::vector<float> embeddingOf(std::size_t doc) {
    std::mt19937_64 rng(doc);
    std::normal_distribution<float> normal(0.0F, 1.0F);
    std::vector<float> v(kDims);
    for (float& x : v) {
        x = normal(rng);
    }
    return v;
}

// Three words of middling frequency.
const std::string kQuery = "w40 w95 w160";

struct Corpus {
    test_support::TempDir dir;
    std::string path = dir.file("search.sqlite");

    Corpus() {
        Database db = Database::open(path);
        db.applyStandaloneSchema();
        db.exec("PRAGMA journal_mode = WAL");
        std::mt19937_64 rng(17);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        facet_sqlite::Transaction tx(db);
        Statement fact(db, "INSERT INTO agent_facts(id, schema_id, content, workspace_id, doc_id) "
                           "VALUES (?1, 'bench', ?2, 'bench', ?3)");
        Statement doc(db, "INSERT INTO search_documents(table_id, doc_id, content, language) "
                          "VALUES (1, ?1, ?2, 'english')");
        for (std::size_t n = 1; n <= kFacts; ++n) {
            std::string content;
            for (std::size_t w = 0; w < kWords; ++w) {
                const auto rank = static_cast<std::size_t>(
                    std::pow(static_cast<double>(kVocabulary), unit(rng)) - 1);
                content += (w == 0 ? "" : " ") + word(rank);
            }
            fact.bindText(1, "f" + std::to_string(n))
                .bindText(2, content)
                .bindInt64(3, static_cast<std::int64_t>(n));
            fact.stepDone();
            fact.reset();
            doc.bindInt64(1, static_cast<std::int64_t>(n)).bindText(2, content);
            doc.stepDone();
            doc.reset();
            search_sqlite::upsertSearchEmbedding(db, 1, n, embeddingOf(n));
        }
        db.exec("INSERT INTO bm25_sync_triggers(table_id, id_column, content_column) "
                "VALUES (1, 'doc_id', 'content')");
        tx.commit();
        search_sqlite::rebuildSearchArtifacts(db);
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

BenchBackend& backend() {
    static BenchBackend b(corpus().path);
    return b;
}

std::string searchBody(bool with_query, bool with_embedding) {
    std::string body = R"({"workspace_id":"bench","limit":)" + std::to_string(kLimit);
    if (with_query) {
        body += R"(,"query":")" + kQuery + "\"";
    }
    if (with_embedding) {
        const std::vector<float> query = embeddingOf(999999);
        body += R"(,"embedding":[)";
        for (std::size_t i = 0; i < query.size(); ++i) {
            body += (i == 0 ? "" : ",") + std::to_string(query[i]);
        }
        body += "]";
    }
    return body + "}";
}

void runRoute(benchmark::State& state, bool with_query, bool with_embedding) {
    BenchBackend& b = backend();
    if (b.failure()) {
        state.SkipWithError(b.failure()->c_str());
        return;
    }
    HttpClient client(b.port());
    const std::string body = searchBody(with_query, with_embedding);
    for (auto _ : state) {
        if (client.post("/api/loomcore/quellfin/search", body).status != 200) {
            state.SkipWithError("search failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SearchRouteBm25(benchmark::State& state) {
    runRoute(state, true, false);
}
BENCHMARK(BM_SearchRouteBm25)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SearchRouteVector(benchmark::State& state) {
    runRoute(state, false, true);
}
BENCHMARK(BM_SearchRouteVector)->Unit(benchmark::kMicrosecond)->UseRealTime();

// FTS5's bm25() with the same OR query, order and limit on the project's `search_fts`.
void BM_Bm25Anchor(benchmark::State& state) {
    const Database db = Database::openReadOnly(corpus().path);
    Statement stmt(db, "SELECT rowid, -bm25(search_fts) FROM search_fts WHERE search_fts MATCH ?1 "
                       "ORDER BY bm25(search_fts) ASC LIMIT ?2");
    const std::string match = search_sqlite::buildFts5OrQuery(kQuery);
    for (auto _ : state) {
        stmt.reset();
        stmt.bindText(1, match).bindInt64(2, kCandidates);
        std::size_t rows = 0;
        while (stmt.step()) {
            benchmark::DoNotOptimize(stmt.columnDouble(1));
            ++rows;
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Bm25Anchor)->Unit(benchmark::kMicrosecond)->UseRealTime();

// NumPy's brute force over the same embeddings held as one float matrix (vector_anchor.hpp).
void BM_VectorAnchor(benchmark::State& state) {
    std::vector<float> values;
    values.reserve(kFacts * kDims);
    for (std::size_t n = 1; n <= kFacts; ++n) {
        const std::vector<float> v = embeddingOf(n);
        values.insert(values.end(), v.begin(), v.end());
    }
    const vector_anchor::FloatMatrix matrix(std::move(values), kDims);
    const std::vector<float> query = embeddingOf(999999);
    std::vector<float> scores;
    std::vector<std::uint32_t> order;
    for (auto _ : state) {
        vector_anchor::topK(matrix, query, kCandidates, scores, order);
        benchmark::DoNotOptimize(order.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VectorAnchor)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A fact of workspace `other`: a commit that changes no row the searches of `bench` read.
std::string otherFactBody(std::mt19937_64& rng, std::uint64_t n) {
    return R"({"workspace_id":"other",)" + bench_backend::factBody(rng, n).substr(1);
}

// The write to `other` and the search of `bench` alternately; the time is the pair's, the counters
// give each half's mean in milliseconds.
void BM_WriteThenVectorSearch(benchmark::State& state) {
    BenchBackend& b = backend();
    if (b.failure()) {
        state.SkipWithError(b.failure()->c_str());
        return;
    }
    HttpClient client(b.port());
    const std::string body = searchBody(false, true);
    static std::uint64_t n = 1;
    std::mt19937_64 rng(n);
    double write_ms = 0;
    double search_ms = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        if (client.post("/api/loomcore/facts/write", otherFactBody(rng, n++)).status != 200) {
            state.SkipWithError("write failed");
            break;
        }
        const auto written = std::chrono::steady_clock::now();
        if (client.post("/api/loomcore/quellfin/search", body).status != 200) {
            state.SkipWithError("search failed");
            break;
        }
        const auto searched = std::chrono::steady_clock::now();
        write_ms += bench_backend::milliseconds(written - started);
        search_ms += bench_backend::milliseconds(searched - written);
        state.SetIterationTime(std::chrono::duration<double>(searched - started).count());
    }
    state.counters["write_ms"] = benchmark::Counter(write_ms, benchmark::Counter::kAvgIterations);
    state.counters["search_ms"] = benchmark::Counter(search_ms, benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteThenVectorSearch)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The same writes with no search between them.
void BM_WriteOther(benchmark::State& state) {
    BenchBackend& b = backend();
    if (b.failure()) {
        state.SkipWithError(b.failure()->c_str());
        return;
    }
    HttpClient client(b.port());
    static std::uint64_t n = 1000000;
    std::mt19937_64 rng(n);
    for (auto _ : state) {
        if (client.post("/api/loomcore/facts/write", otherFactBody(rng, n++)).status != 200) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteOther)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The vector channel's scan through SQLite without a matrix: the workspace statement on a kept
// read connection, every blob decoded and scored per search.
void BM_VectorScanThroughSqlite(benchmark::State& state) {
    const Database db = Database::openReadOnly(corpus().path);
    const std::vector<float> query = embeddingOf(999999);
    for (auto _ : state) {
        benchmark::DoNotOptimize(search_sqlite::searchEmbeddingExactTopKWorkspace(
            db, 1, "bench", query, kCandidates, interfaces::VectorDistanceMetric::cosine));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VectorScanThroughSqlite)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A second connection that commits one fact of workspace `other` per call: a commit that moves
// the data version without touching the searched workspace's rows.
class OtherWorkspaceCommits {
  public:
    OtherWorkspaceCommits()
        : writer_(openWriter()),
          write_(writer_, "INSERT OR REPLACE INTO agent_facts(id, schema_id, content, "
                          "workspace_id) VALUES ('in-process', 'bench', 'x', 'other')") {}

    void operator()() {
        write_.reset();
        write_.stepDone();
    }

  private:
    static Database openWriter() {
        Database writer = Database::open(corpus().path);
        writer.setBusyTimeout(5000);
        return writer;
    }

    Database writer_;
    Statement write_;
};

// The backend's vector channel in process, `range(0)` searches after every commit of another
// connection to workspace `other` (the commit itself untimed); the time is per search.
void BM_VectorSearchAfterCommit(benchmark::State& state) {
    const Database db = Database::openReadOnly(corpus().path);
    OtherWorkspaceCommits commit;
    vector_matrix::MatrixCache cache(corpus().path, 5000);
    const std::vector<float> query = embeddingOf(999999);
    const auto searches = state.range(0);
    std::int64_t n = 0;
    for (auto _ : state) {
        if (n++ % searches == 0) {
            state.PauseTiming();
            commit();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(search_sqlite::searchEmbeddingExactTopKWorkspace(
            db, &cache, 1, "bench", query, kCandidates, interfaces::VectorDistanceMetric::cosine));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VectorSearchAfterCommit)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The build beside the scan it replaces, alternately in one thread so that the load of the
// machine falls on both alike: after a commit the scan through SQLite (the channel without a
// matrix, on a kept connection), after another the matrix of table 1 built (the first search's
// look, which only scans, untimed), with `range(0)` the rows of workspace `bench` beside it and
// the workspace statement as the scan. The time is the build's CPU time; the counters give the
// means of both in milliseconds and the build's share of the scan.
void BM_VectorMatrixBuild(benchmark::State& state) {
    const Database db = Database::openReadOnly(corpus().path);
    OtherWorkspaceCommits commit;
    vector_matrix::MatrixCache cache(corpus().path, 5000);
    const std::vector<float> query = embeddingOf(999999);
    std::optional<std::string_view> workspace;
    if (state.range(0) != 0) {
        workspace = "bench";
    }
    const auto cpuNow = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    double scan_s = 0;
    double build_s = 0;
    for (auto _ : state) {
        commit();
        double started = cpuNow();
        if (workspace) {
            benchmark::DoNotOptimize(search_sqlite::searchEmbeddingExactTopKWorkspace(
                db, 1, *workspace, query, kCandidates, interfaces::VectorDistanceMetric::cosine));
        } else {
            benchmark::DoNotOptimize(search_sqlite::searchEmbeddingExactTopK(
                db, 1, query, kCandidates, interfaces::VectorDistanceMetric::cosine));
        }
        scan_s += cpuNow() - started;
        commit();
        if (cache.snapshot(1, kDims, workspace)) {
            state.SkipWithError("the first search after a commit built its matrix");
            break;
        }
        started = cpuNow();
        benchmark::DoNotOptimize(cache.snapshot(1, kDims, workspace));
        const double built = cpuNow() - started;
        build_s += built;
        state.SetIterationTime(built);
    }
    state.counters["scan_ms"] =
        benchmark::Counter(scan_s * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["build_ms"] =
        benchmark::Counter(build_s * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["build_x_scan"] = build_s / scan_s;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VectorMatrixBuild)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseManualTime();

} // namespace
