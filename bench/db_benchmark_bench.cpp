// The ten operations "benchmark-db" times, each under Google Benchmark, on the two databases
// bench/benchmark_db.sh runs the command on: a new file, and a file holding the generated graph
// of graph_bench (100k entities, 1M relations). As in the command, the fixture is seeded inside
// one outer savepoint and every write runs in a savepoint of its own that is rolled back, so each
// iteration sees the freshly seeded fixture; the files are temporary.
#include "db_benchmark/db_benchmark.hpp"

#include "generated_graph.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using facet_sqlite::Database;

struct Seeded {
    Database db;
    db_benchmark::BenchmarkContext ctx;

    explicit Seeded(Database opened) : db(std::move(opened)) {
        db.applyStandaloneSchema();
        db.exec("SAVEPOINT imdb_full_db_benchmark");
        ctx.db = &db;
        db_benchmark::seedBenchmarkState(ctx);
    }
};

Seeded& newFile() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("quellfin-db-benchmark-bench-" + std::to_string(::getpid()) + ".sqlite");
    static const std::unique_ptr<Seeded> seeded = [] {
        std::filesystem::remove(path);
        return std::make_unique<Seeded>(Database::open(path.string()));
    }();
    return *seeded;
}

Seeded& graphFile() {
    static generated_graph::TempGraph graph("quellfin-db-benchmark-graph");
    static const std::unique_ptr<Seeded> seeded = std::make_unique<Seeded>(graph.open());
    return *seeded;
}

struct Operation {
    const char* name;
    void (*run)(db_benchmark::BenchmarkContext&);
    bool write;
};

const Operation kOperations[] = {
    {"facet_query",
     [](db_benchmark::BenchmarkContext& c) {
         benchmark::DoNotOptimize(db_benchmark::benchFacetQuery(c));
     },
     false},
    {"graph_query",
     [](db_benchmark::BenchmarkContext& c) {
         benchmark::DoNotOptimize(db_benchmark::benchGraphQuery(c));
     },
     false},
    {"facet_single_add", db_benchmark::facetSingleAdd, true},
    {"facet_single_remove", db_benchmark::facetSingleRemove, true},
    {"facet_single_update", db_benchmark::facetSingleUpdate, true},
    {"facet_batch_update", db_benchmark::facetBatchUpdate, true},
    {"graph_single_add", db_benchmark::graphSingleAdd, true},
    {"graph_single_remove", db_benchmark::graphSingleRemove, true},
    {"graph_single_update", db_benchmark::graphSingleUpdate, true},
    {"graph_batch_update", db_benchmark::graphBatchUpdate, true},
};

// Args: database (0 new file, 1 generated graph), operation index.
void BM_Operation(benchmark::State& state) {
    Seeded& seeded = state.range(0) == 0 ? newFile() : graphFile();
    const Operation& op = kOperations[state.range(1)];
    state.SetLabel(std::string(state.range(0) == 0 ? "new file " : "generated graph ") + op.name);
    for (auto _ : state) {
        if (op.write) {
            db_benchmark::runSavepointScoped(seeded.db, "bench_mutation",
                                             [&] { op.run(seeded.ctx); });
        } else {
            op.run(seeded.ctx);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Operation)
    ->ArgNames({"db", "op"})
    ->ArgsProduct({{0, 1}, benchmark::CreateDenseRange(0, 9, 1)})
    ->Unit(benchmark::kMicrosecond);

} // namespace
