// The answer artifact and reindex routes through the real backend on loopback, each beside the
// library work it wraps in the same run: refreshes of a live view per second beside the three
// counts a refresh makes; artifact reads and event lists beside their statements; reindex/all at
// 10k and 100k documents beside `reindex_http::reindexAll` called directly, with what a fact
// write sent during the rebuild waits.
//
// The artifact file (built once per process): the rule evaluation benchmark's graph with 100k
// entities and 100k relations, 100k of the convergence benchmark's facts, all of workspace "b";
// the live view "lv" of "b", and a hundred snapshots holding 1000 events each. The reindex files:
// the reindex benchmark's collection, built afresh for every rebuild. QUELLFIN_BACKEND_BIN names
// the backend binary, by default the one beside this build's bench directory.
#include "bench_backend.hpp"
#include "bench_data.hpp"
#include "bundles/reindex_http.hpp"
#include "quality/answer_artifacts.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench_backend::BenchBackend;
using bench_backend::FactWriter;
using bench_backend::milliseconds;
using Clock = std::chrono::steady_clock;
using facet_sqlite::Database;
using test_support::HttpClient;
using namespace std::chrono_literals;

constexpr std::int64_t kRows = 100000;
constexpr int kEventArtifacts = 100;
constexpr int kEventsPerArtifact = 1000;
constexpr auto kRequestTimeout = 900s;
const std::string kArtifactPath = "/api/loomcore/quellfin/artifact/";

class ArtifactFixture {
  public:
    ArtifactFixture() : path_(dir_.file("artifacts.sqlite")) {
        {
            const Database db = Database::open(path_);
            db.applyStandaloneSchema();
            bench_data::seedGraph(db, kRows, kRows);
            std::mt19937_64 rng(42);
            facet_sqlite::Transaction tx(db);
            bench_data::insertFacts(db, rng, kRows);
            db.exec("INSERT INTO loomcore_answer_artifacts(artifact_id, slug, workspace_id, "
                    "artifact_kind, public_label, lifecycle, state, current_version, "
                    "payload_json) VALUES ('lv', 'lv', 'b', 'live_answer_view', 'Live', 'active', "
                    "'fresh', 1, '{}')");
            db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(kEventArtifacts - 1) +
                    ") INSERT INTO loomcore_answer_artifacts(artifact_id, slug, workspace_id, "
                    "artifact_kind, public_label, lifecycle, state, current_version, "
                    "payload_json) SELECT 'a' || i, 'a' || i, 'b', 'answer_snapshot', 'Snap', "
                    "'active', 'fresh', " +
                    std::to_string(kEventsPerArtifact) + ", '{}' FROM n");
            // Ten events per second of creation time, so the newest ones share their second.
            db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(kEventArtifacts * kEventsPerArtifact - 1) +
                    ") INSERT INTO loomcore_answer_events(event_id, artifact_id, event_kind, "
                    "from_version, to_version, signal_json, created_at_unix) SELECT 'ev' || i, "
                    "'a' || (i % " +
                    std::to_string(kEventArtifacts) +
                    "), 'answer_update_event', i / 100, i / 100 + 1, '{\"refresh\":\"explicit\"}', "
                    "1700000000 + i / 1000 FROM n");
            tx.commit();
        }
        backend_ = std::make_unique<BenchBackend>(path_);
    }

    const std::string& path() const { return path_; }
    const BenchBackend& backend() const { return *backend_; }

  private:
    test_support::TempDir dir_;
    std::string path_;
    std::unique_ptr<BenchBackend> backend_;
};

ArtifactFixture& artifactFixture() {
    static ArtifactFixture f;
    return f;
}

// GETs or POSTs `path` on the artifact backend once per iteration.
void requestLoop(benchmark::State& state, const std::string& method, const std::string& path) {
    const BenchBackend& backend = artifactFixture().backend();
    if (backend.failure()) {
        state.SkipWithError(backend.failure()->c_str());
        return;
    }
    HttpClient client(backend.port(), kRequestTimeout);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const test_support::HttpReply reply = client.request(method, path, "", method == "POST");
        if (reply.status != 200) {
            state.SkipWithError(reply.body.c_str());
            break;
        }
        bytes = reply.body.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["doc_bytes"] = static_cast<double>(bytes);
}

// ---------------------------------------------------------------------------------------------
// Live view refresh

void BM_RefreshRoute(benchmark::State& state) {
    requestLoop(state, "POST", kArtifactPath + "lv/refresh");
}
BENCHMARK(BM_RefreshRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

// The refresh's whole transaction in process, on a connection of its own.
void BM_RefreshLibrary(benchmark::State& state) {
    const Database db = Database::openExisting(artifactFixture().path());
    for (auto _ : state) {
        benchmark::DoNotOptimize(answer_artifacts::refreshLiveAnswerView(db, "lv"));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RefreshLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

// The three counts of the payload alone.
void BM_RefreshCountsAlone(benchmark::State& state) {
    namespace sql = answer_artifacts::sql;
    const Database db = Database::openExisting(artifactFixture().path());
    for (auto _ : state) {
        std::int64_t total = 0;
        for (const std::string_view statement :
             {sql::kCountLiveEntitiesSql, sql::kCountLiveRelationsSql, sql::kCountFactsSql}) {
            total += answer_artifacts::countRowsByWorkspace(db, statement, "b");
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RefreshCountsAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// Artifact reads and event lists

void BM_ArtifactReadRoute(benchmark::State& state) {
    requestLoop(state, "GET", kArtifactPath + "a50");
}
BENCHMARK(BM_ArtifactReadRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ArtifactReadLibrary(benchmark::State& state) {
    const Database db = Database::openExisting(artifactFixture().path());
    for (auto _ : state) {
        benchmark::DoNotOptimize(answer_artifacts::getArtifact(db, "a50"));
    }
}
BENCHMARK(BM_ArtifactReadLibrary)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EventListRoute(benchmark::State& state) {
    requestLoop(state, "GET", kArtifactPath + "a50/events?limit=" + std::to_string(state.range(0)));
}
BENCHMARK(BM_EventListRoute)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EventListLibrary(benchmark::State& state) {
    const Database db = Database::openExisting(artifactFixture().path());
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            answer_artifacts::listEvents(db, "a50", static_cast<std::uint64_t>(state.range(0))));
    }
}
BENCHMARK(BM_EventListLibrary)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

// As the route does it: a connection of its own per list, with an empty page cache.
void BM_EventListLibraryFreshConnection(benchmark::State& state) {
    const std::string path = artifactFixture().path();
    for (auto _ : state) {
        const Database db = Database::openExisting(path);
        benchmark::DoNotOptimize(
            answer_artifacts::listEvents(db, "a50", static_cast<std::uint64_t>(state.range(0))));
    }
}
BENCHMARK(BM_EventListLibraryFreshConnection)
    ->Arg(50)
    ->Arg(500)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// ---------------------------------------------------------------------------------------------
// reindex/all

constexpr const char* kReindexAllBody =
    R"({"workspace_id":"w","collection_id":"docs","table_id":7})";

// One rebuild of a fresh collection per iteration, through the route (with fact writes sent
// beside it, the first 200 ms after the rebuild) or by the direct call.
void BM_ReindexAll(benchmark::State& state) {
    const auto documents = static_cast<std::uint32_t>(state.range(0));
    const bool through_route = state.range(1) != 0;
    test_support::TempDir dir;
    const std::filesystem::path path = dir.file("collection.sqlite");
    double seconds = 0;
    double fact_alone_ms = 0;
    double first_fact_ms = 0;
    double facts_beside = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<Database> db = bench_data::collectionDb(path, documents);
        std::unique_ptr<BenchBackend> backend;
        if (through_route) {
            db.reset();
            backend = std::make_unique<BenchBackend>(path.string());
            if (backend->failure()) {
                state.SkipWithError(backend->failure()->c_str());
                break;
            }
            // The fact write alone, its statements prepared by a first one.
            HttpClient client(backend->port(), kRequestTimeout);
            std::mt19937_64 rng(5);
            std::vector<double> ms;
            for (std::uint64_t n = 0; n < 21; ++n) {
                const auto started = Clock::now();
                client.post("/api/loomcore/facts/write",
                            bench_backend::factBody(rng, 1'000'000 + n));
                ms.push_back(milliseconds(Clock::now() - started));
            }
            std::sort(ms.begin() + 1, ms.end());
            fact_alone_ms = ms[11];
        }
        state.ResumeTiming();
        const auto started = Clock::now();
        if (through_route) {
            FactWriter writer(backend->port(), 0, 200ms);
            HttpClient client(backend->port(), kRequestTimeout);
            const test_support::HttpReply reply =
                client.post("/api/loomcore/reindex/all", kReindexAllBody);
            seconds += std::chrono::duration<double>(Clock::now() - started).count();
            const std::vector<double> ms = writer.stop();
            if (reply.status != 200 || ms.empty()) {
                state.SkipWithError(reply.status != 200 ? reply.body.c_str() : "fact write failed");
                break;
            }
            first_fact_ms = ms.front();
            facts_beside = static_cast<double>(ms.size());
        } else {
            benchmark::DoNotOptimize(reindex_http::reindexAll(*db, "w", "docs", 7));
            seconds += std::chrono::duration<double>(Clock::now() - started).count();
        }
    }
    state.counters["documents/s"] =
        static_cast<double>(documents) * static_cast<double>(state.iterations()) / seconds;
    if (through_route) {
        state.counters["fact_alone_ms"] = fact_alone_ms;
        state.counters["first_fact_beside_ms"] = first_fact_ms;
        state.counters["facts_beside"] = facts_beside;
    }
}
BENCHMARK(BM_ReindexAll)
    ->ArgNames({"documents", "route"})
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
