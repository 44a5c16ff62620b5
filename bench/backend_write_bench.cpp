// Loopback throughput of the backend's write side: fact writes per second (with and without a
// search sync trigger on the facts' table) and SQL reads per second on the read lane.
//
// Starts the real quellfin-backend on a temporary database: QUELLFIN_BACKEND_BIN names the
// binary, by default the one beside this build's bench directory. Each client is one keep-alive
// connection sending one request at a time, so the figures are request round trips.
#include "bench_backend.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using bench_backend::BenchBackend;
using bench_backend::factBody;
using test_support::HttpClient;

void runFactWrites(benchmark::State& state, bool with_search_sync) {
    BenchBackend backend;
    if (backend.failure()) {
        state.SkipWithError(backend.failure()->c_str());
        return;
    }
    HttpClient client(backend.port());
    if (with_search_sync &&
        client.post(
                  "/api/loomcore/sql",
                  R"J({"sql":"INSERT INTO bm25_sync_triggers(table_id, id_column, content_column) VALUES (1, 'doc_id', 'content')"})J")
                .status != 200) {
        state.SkipWithError("could not add the sync trigger");
        return;
    }
    std::mt19937_64 rng(42);
    std::uint64_t n = 0;
    for (auto _ : state) {
        if (client.post("/api/loomcore/facts/write", factBody(rng, n++)).status != 200) {
            state.SkipWithError("fact write failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_FactWrite(benchmark::State& state) {
    runFactWrites(state, false);
}
BENCHMARK(BM_FactWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FactWriteWithSearchSync(benchmark::State& state) {
    runFactWrites(state, true);
}
BENCHMARK(BM_FactWriteWithSearchSync)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Point reads by document number over 2000 facts, on the read lane (pooled read-only
// connections), from `state.threads()` concurrent clients.
void BM_SqlReadLane(benchmark::State& state) {
    static BenchBackend* backend = nullptr;
    if (state.thread_index() == 0) {
        backend = new BenchBackend();
        HttpClient setup(backend->port());
        std::mt19937_64 rng(7);
        for (std::uint64_t n = 0; !backend->failure() && n < 2000; ++n) {
            setup.post("/api/loomcore/facts/write", factBody(rng, n));
        }
    }
    // Threads start their loop together, after thread 0 has finished the set-up above.
    std::mt19937_64 rng(static_cast<std::uint64_t>(state.thread_index()) + 1);
    std::unique_ptr<HttpClient> client;
    // Only inside the loop may the other threads look at the backend: the loop's start is where
    // they wait for thread 0 to have made it.
    for (auto _ : state) {
        if (!client) {
            if (backend->failure()) {
                state.SkipWithError(backend->failure()->c_str());
                break;
            }
            client = std::make_unique<HttpClient>(backend->port());
        }
        const std::string body =
            R"({"sql":"SELECT id, content, facets_json FROM agent_facts WHERE doc_id = ?1","params":[)" +
            std::to_string(rng() % 2000 + 1) + "]}";
        if (client->post("/api/loomcore/sql", body).status != 200) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    client.reset();
    if (state.thread_index() == 0) {
        delete backend;
        backend = nullptr;
    }
}
BENCHMARK(BM_SqlReadLane)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(4);

// SELECT 1 on the read lane: what every read-lane request costs besides its query (the request,
// the read connection, the policy), from `state.threads()` concurrent clients.
void BM_SqlReadLaneSelectOne(benchmark::State& state) {
    static BenchBackend* backend = nullptr;
    if (state.thread_index() == 0) {
        backend = new BenchBackend();
    }
    std::unique_ptr<HttpClient> client;
    // Only inside the loop may the other threads look at the backend: the loop's start is where
    // they wait for thread 0 to have made it.
    for (auto _ : state) {
        if (!client) {
            if (backend->failure()) {
                state.SkipWithError(backend->failure()->c_str());
                break;
            }
            client = std::make_unique<HttpClient>(backend->port());
        }
        if (client->post("/api/loomcore/sql", R"({"sql":"SELECT 1"})").status != 200) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    client.reset();
    if (state.thread_index() == 0) {
        delete backend;
        backend = nullptr;
    }
}
BENCHMARK(BM_SqlReadLaneSelectOne)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(4)
    ->Threads(32);
BENCHMARK(BM_SqlReadLane)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(32);

} // namespace
