// The quality write routes against fact writes, through the real backend on loopback: how long a
// persisting convergence run and a rule-evaluation run hold the writer, and what a fact write
// sent meanwhile waits, beside fact writes alone and a convergence run that does not persist (on
// a read connection) in the same run; then the rule-event and remediation-action lists through
// their routes beside the library calls they wrap.
//
// One file, built once per process with the rule evaluation benchmark's graph (100k entities,
// 300k relations, five gap rules over every entity) and 100k of the convergence benchmark's facts,
// 100k stored rule events and 100k remediation actions (ten runs of 10k); the backend runs on it.
// A run's time through its route is the writer's hold: the route takes the writer before it
// starts and builds its reply before it lets go. QUELLFIN_BACKEND_BIN names the backend binary,
// by default the one beside this build's bench directory.
#include "bench_backend.hpp"
#include "bench_data.hpp"
#include "quality/graph_diagnostics.hpp"
#include "quality/quality_convergence.hpp"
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

constexpr std::int64_t kEntities = 100000;
constexpr std::int64_t kRelations = 300000;
constexpr std::int64_t kFacts = 100000;
constexpr std::int64_t kStoredEvents = 100000;
constexpr int kActionRuns = 10;
constexpr int kActionsPerRun = 10000;
// Long enough for a whole rule evaluation run on a loaded machine.
constexpr auto kRequestTimeout = 600s;

class Fixture {
  public:
    Fixture() : path_(dir_.file("quality.sqlite")) {
        {
            const Database db = Database::open(path_);
            db.applyStandaloneSchema();
            bench_data::seedGraph(db, kEntities, kRelations);
            std::mt19937_64 rng(42);
            facet_sqlite::Transaction tx(db);
            bench_data::insertFacts(db, rng, kFacts);
            bench_data::insertRuleEvents(db, kStoredEvents);
            tx.commit();
            bench_data::insertRemediationActions(db, kActionRuns, kActionsPerRun);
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

Fixture& fixture() {
    static Fixture f;
    return f;
}

struct Latencies {
    double median_ms = 0;
    double max_ms = 0;
    std::size_t count = 0;
};

Latencies summarize(std::vector<double> ms) {
    Latencies out;
    out.count = ms.size();
    if (ms.empty()) {
        return out;
    }
    std::sort(ms.begin(), ms.end());
    out.median_ms = ms[ms.size() / 2];
    out.max_ms = ms.back();
    return out;
}

// `count` fact writes one after another on a connection of their own, each timed.
std::vector<double> factWritesAlone(std::uint16_t port, std::uint64_t& n, int count) {
    HttpClient client(port, kRequestTimeout);
    std::mt19937_64 rng(n);
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto started = Clock::now();
        if (client.post("/api/loomcore/facts/write", bench_backend::factBody(rng, n++)).status !=
            200) {
            return {};
        }
        ms.push_back(milliseconds(Clock::now() - started));
    }
    return ms;
}

// One quality request per iteration with fact writes sent beside it; the first fact write leaves
// 20 ms after the request, so it finds the writer taken by a run that holds it.
void runBesideFactWrites(benchmark::State& state, const std::string& route,
                         const std::string& body) {
    const BenchBackend& backend = fixture().backend();
    if (backend.failure()) {
        state.SkipWithError(backend.failure()->c_str());
        return;
    }
    static std::uint64_t next_fact = 1'000'000;
    const Latencies alone = summarize(factWritesAlone(backend.port(), next_fact, 100));
    HttpClient client(backend.port(), kRequestTimeout);
    double request_ms = 0;
    std::vector<double> during;
    for (auto _ : state) {
        FactWriter writer(backend.port(), next_fact, 20ms);
        const auto started = Clock::now();
        const test_support::HttpReply reply = client.post(route, body);
        request_ms += milliseconds(Clock::now() - started);
        const std::vector<double> ms = writer.stop();
        next_fact += 1'000'000;
        if (reply.status != 200 || ms.empty()) {
            state.SkipWithError(reply.status != 200 ? reply.body.c_str() : "fact write failed");
            break;
        }
        during.insert(during.end(), ms.begin(), ms.end());
        benchmark::DoNotOptimize(reply.body.size());
    }
    const Latencies beside = summarize(during);
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["request_ms"] = request_ms / iterations;
    state.counters["fact_alone_p50_ms"] = alone.median_ms;
    state.counters["fact_alone_max_ms"] = alone.max_ms;
    state.counters["fact_beside_p50_ms"] = beside.median_ms;
    state.counters["fact_beside_max_ms"] = beside.max_ms;
    state.counters["facts_beside"] = static_cast<double>(beside.count) / iterations;
}

// ---------------------------------------------------------------------------------------------
// Lists first: the runs below add events and actions.

void BM_RuleEventsRoute(benchmark::State& state) {
    const BenchBackend& backend = fixture().backend();
    HttpClient client(backend.port(), kRequestTimeout);
    const std::string path =
        "/api/loomcore/graph/rule-events?workspace_id=b&limit=" + std::to_string(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const test_support::HttpReply reply = client.get(path);
        if (reply.status != 200) {
            state.SkipWithError(reply.body.c_str());
            break;
        }
        bytes = reply.body.size();
    }
    state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RuleEventsRoute)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RuleEventsLibrary(benchmark::State& state) {
    const Database db = Database::openExisting(fixture().path());
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string doc = graph_diagnostics::ruleEventsJson(
            db, {.workspace_id = "b", .limit = static_cast<std::uint64_t>(state.range(0))});
        bytes = doc.size();
        benchmark::DoNotOptimize(doc.data());
    }
    state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RuleEventsLibrary)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// A run's 10k actions among 100k; with the status filter the run's 1,429 approved ones.
void BM_RemediationActionsRoute(benchmark::State& state) {
    const BenchBackend& backend = fixture().backend();
    HttpClient client(backend.port(), kRequestTimeout);
    const std::string path = std::string("/api/loomcore/quality/remediation/actions?run_id=run5") +
                             (state.range(0) != 0 ? "&status=approved" : "");
    std::size_t bytes = 0;
    for (auto _ : state) {
        const test_support::HttpReply reply = client.get(path);
        if (reply.status != 200) {
            state.SkipWithError(reply.body.c_str());
            break;
        }
        bytes = reply.body.size();
    }
    state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RemediationActionsRoute)
    ->ArgName("approved_only")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RemediationActionsLibrary(benchmark::State& state) {
    const Database db = Database::openExisting(fixture().path());
    const std::optional<std::string_view> status =
        state.range(0) != 0 ? std::optional<std::string_view>("approved") : std::nullopt;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string doc = quality_convergence::actionsJson(db, "run5", status);
        bytes = doc.size();
        benchmark::DoNotOptimize(doc.data());
    }
    state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RemediationActionsLibrary)
    ->ArgName("approved_only")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---------------------------------------------------------------------------------------------
// Runs beside fact writes

// On a read connection: the fact writes never wait for it.
void BM_ConvergenceRunNotPersisting(benchmark::State& state) {
    runBesideFactWrites(state, "/api/loomcore/quality/convergence/run",
                        R"({"workspace_id":"b","persist":false})");
}
BENCHMARK(BM_ConvergenceRunNotPersisting)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ConvergenceRunPersisting(benchmark::State& state) {
    runBesideFactWrites(state, "/api/loomcore/quality/convergence/run",
                        R"({"workspace_id":"b","persist":true})");
}
BENCHMARK(BM_ConvergenceRunPersisting)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first run finds no stored state, so every (rule, entity) pair is a transition with its
// event; the second rewrites every state and creates no event.
void BM_RuleEvaluationRun(benchmark::State& state) {
    runBesideFactWrites(state, "/api/loomcore/graph/rule-evaluations/run",
                        R"({"workspace_id":"b","limit":200})");
}
BENCHMARK(BM_RuleEvaluationRun)
    ->ArgName("rerun")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
