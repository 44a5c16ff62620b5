// Throughput of the N-Triples import: the backend's import endpoint on a generated file, beside
// the tool's "ontology-import" on the same file in the same run, so the figures differ only by
// the route around the importer. Each iteration is a full replacing import of the file.
//
// QUELLFIN_BACKEND_BIN and QUELLFIN_DOCUMENT_BIN name the binaries, by default those beside this
// build's bench directory. BENCH_TRIPLES overrides the file's size (default 1000000 triples).
#include "bench_binary.hpp"
#include "support/backend_runner.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

using test_support::HttpClient;

std::size_t tripleCount() {
    const char* count = std::getenv("BENCH_TRIPLES");
    return count != nullptr ? std::strtoull(count, nullptr, 10) : 1000000;
}

// A class hierarchy with object and datatype properties and typed individuals linked to each
// other: every projection of the importer has work to do. Deterministic.
class Corpus {
  public:
    Corpus() : triples_(tripleCount()), path_(dir_.file("corpus.nt")) {
        std::ofstream out(path_, std::ios::binary);
        const std::string ex = "<http://bench.example/";
        const std::string type = "<http://www.w3.org/1999/02/22-rdf-syntax-ns#type>";
        for (std::size_t i = 0; i < triples_; ++i) {
            const std::size_t n = i / 4;
            switch (i % 4) {
            case 0:
                out << ex << "C" << n % 500
                    << "> <http://www.w3.org/2000/01/rdf-schema#subClassOf> " << ex << "C"
                    << (n + 1) % 500 << "> .\n";
                break;
            case 1:
                out << ex << "i" << n << "> " << type << " " << ex << "C" << n % 500 << "> .\n";
                break;
            case 2:
                out << ex << "i" << n << "> " << ex << "knows> " << ex << "i"
                    << (n * 7 + 1) % 100000 << "> .\n";
                break;
            default:
                out << ex << "i" << n << "> " << ex << "label> \"individual " << n << "\" .\n";
                break;
            }
        }
    }
    const std::string& path() const { return path_; }
    std::size_t triples() const { return triples_; }

  private:
    test_support::TempDir dir_;
    std::size_t triples_;
    std::string path_;
};

const Corpus& corpus() {
    static const Corpus instance;
    return instance;
}

void BM_EndpointImport(benchmark::State& state) {
    const Corpus& file = corpus();
    test_support::TempDir dir;
    test_support::BackendProcess backend({.binary = bench_binary::backend(),
                                          .db_path = dir.file("bench.sqlite"),
                                          .log_path = dir.file("backend.log"),
                                          .args = {},
                                          .env = test_support::inheritedEnvironment({}),
                                          .cwd = {}});
    if (const auto failure = backend.start()) {
        state.SkipWithError(failure->c_str());
        return;
    }
    HttpClient client(backend.port(), std::chrono::minutes(30));
    const std::string body =
        R"({"workspace_id":"bench","ontology_id":"bench::nt","input_path":")" + file.path() + "\"}";
    for (auto _ : state) {
        const auto reply = client.post("/api/loomcore/ontology/import", body);
        if (reply.status != 200) {
            state.SkipWithError(("import failed: " + reply.body).c_str());
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * file.triples()));
}

void BM_ToolImport(benchmark::State& state) {
    const Corpus& file = corpus();
    test_support::TempDir dir;
    const std::string tool = bench_binary::documentTool();
    for (auto _ : state) {
        const auto outcome = test_support::run(
            {.argv = {tool, "ontology-import", "--db", dir.file("tool.sqlite"), "--workspace-id",
                      "bench", "--ontology-id", "bench::nt", "--input", file.path()},
             .env = test_support::inheritedEnvironment({}),
             .cwd = {},
             .stdout_path = {},
             .stderr_path = {}});
        if (outcome.status != 0) {
            state.SkipWithError(("tool failed: " + outcome.err).c_str());
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * file.triples()));
}

BENCHMARK(BM_EndpointImport)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ToolImport)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace
