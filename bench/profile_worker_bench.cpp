// The profiling worker's handling of queued jobs: 1,000 jobs of 10 KB documents, each read from
// its file, profiled from a mock profile file, chunked by the policy, stored in its own
// transaction and archived (processProfileQueueMessage, after one queue read of the batch).
// Beside it persistProfiledDocument alone on the same documents with the profile parsed once:
// the gap is what the job reading, the file reads, the profile validation and the archiving
// cost. Counter: jobs/s. Then the profile reader alone on a reply padded with 12k and 120k unknown
// keys.
#include "base/json_reader.hpp"
#include "documents/corpus_profile.hpp"
#include "profiling/profile.hpp"
#include "store/facet_sqlite.hpp"
#include "store/queue_sqlite.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using facet_sqlite::Database;

namespace {

constexpr std::size_t kJobs = 1000;
constexpr std::size_t kDocumentBytes = 10240;
constexpr std::string_view kProfile =
    R"({"document_kind":"technical","recommended_splitter":"technical_structure",)"
    R"("structure_markers":["heading","paragraph"],"target_tokens":256,"max_chars":2048,)"
    R"("confidence":0.8})";

// Markdown-like documents of headed sections of generated prose, fixed seed.
struct Corpus {
    fs::path dir;
    std::vector<std::string> paths;
    std::vector<std::string> texts;
    std::string mock_path;

    Corpus() {
        dir = fs::temp_directory_path() / ("profile_worker_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::mt19937_64 rng(20261214);
        for (std::size_t d = 0; d < kJobs; ++d) {
            std::string text;
            std::size_t section = 0;
            while (text.size() < kDocumentBytes) {
                text += "## Section " + std::to_string(++section) + "\n\n";
                const std::size_t words = 40 + rng() % 80;
                for (std::size_t w = 0; w < words; ++w) {
                    const std::size_t len = 2 + rng() % 9;
                    for (std::size_t i = 0; i < len; ++i) {
                        text += static_cast<char>('a' + rng() % 26);
                    }
                    text += (w + 1) % 12 == 0 ? ". " : " ";
                }
                text += "\n\n";
            }
            text.resize(kDocumentBytes);
            const std::string path = (dir / ("doc" + std::to_string(d) + ".md")).string();
            std::ofstream(path, std::ios::binary) << text;
            paths.push_back(path);
            texts.push_back(std::move(text));
        }
        mock_path = (dir / "profile.json").string();
        std::ofstream(mock_path, std::ios::binary) << kProfile;
    }
    ~Corpus() { fs::remove_all(dir); }
};

const Corpus& corpus() {
    static const Corpus c;
    return c;
}

struct BenchDb {
    std::string path;
    Database db;
    explicit BenchDb(const std::string& name) {
        path = (corpus().dir / name).string();
        fs::remove(path);
        db = Database::open(path);
        db.applyStandaloneSchema();
    }
    ~BenchDb() {
        db = Database();
        fs::remove(path);
    }
};

tool::DocumentProfileJob jobFor(std::size_t d) {
    tool::DocumentProfileJob job;
    job.content_path = corpus().paths[d];
    job.source_ref = "doc" + std::to_string(d);
    job.workspace_id = "bench";
    job.collection_id = "docs";
    job.doc_id = d + 1;
    return job;
}

void BM_WorkerJobs(benchmark::State& state) {
    const Corpus& c = corpus();
    tool::ProfileWorkerOptions options;
    options.mock_profile_file = c.mock_path;
    // Kept across iterations so that removing the last one's file is never timed.
    std::optional<BenchDb> bench;
    for (auto _ : state) {
        state.PauseTiming();
        bench.reset();
        bench.emplace("worker.sqlite");
        const queue_sqlite::QueueStore queue(bench->db);
        for (std::size_t d = 0; d < kJobs; ++d) {
            queue.sendJson(options.queue, tool::DocumentProfileJobRecord{jobFor(d)});
        }
        state.ResumeTiming();
        const auto messages = queue.read(options.queue, 300, kJobs);
        std::string out = "[";
        for (const auto& message : messages) {
            tool::processProfileQueueMessage(bench->db, queue, message, options, out);
        }
        out += ']';
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kJobs));
    state.counters["jobs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kJobs),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WorkerJobs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PersistAlone(benchmark::State& state) {
    const Corpus& c = corpus();
    const corpus_profile::DocumentProfile profile = corpus_profile::parseJson(kProfile);
    const json_reader::Value value = json_reader::parse(kProfile);
    const tool::ContextualRetrievalOptions contextual;
    std::optional<BenchDb> bench;
    for (auto _ : state) {
        state.PauseTiming();
        bench.reset();
        bench.emplace("persist.sqlite");
        state.ResumeTiming();
        for (std::size_t d = 0; d < kJobs; ++d) {
            benchmark::DoNotOptimize(tool::persistProfiledDocument(bench->db, jobFor(d), c.texts[d],
                                                                   profile, value, contextual));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kJobs));
    state.counters["jobs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kJobs),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PersistAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The profile reader on a model reply padded with `n` unknown keys (120,000 make about 1.3 MB,
// well within the 4 MiB a reply may have): every key is checked against the others once.
void BM_ProfileWithUnknownKeys(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::string text = R"({"document_kind":"unknown","recommended_splitter":"fallback_recursive")";
    for (std::size_t i = 0; i < n; ++i) {
        text += ",\"k" + std::to_string(i) + "\":1";
    }
    text += "}";
    for (auto _ : state) {
        benchmark::DoNotOptimize(corpus_profile::parseJson(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["keys/s"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProfileWithUnknownKeys)
    ->Arg(12000)
    ->Arg(120000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
