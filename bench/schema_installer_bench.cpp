// The schema installer runs at the start of every tool command and on the backend's bootstrap,
// almost always on a file that is already current: that is the case measured here.
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace {

void BM_InstallerOnCurrentFile(benchmark::State& state) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("quellfin-bench-" + std::to_string(::getpid()) + ".sqlite");
    std::filesystem::remove(path);
    {
        auto db = facet_sqlite::Database::open(path.string());
        db.applyStandaloneSchema();
    }
    for (auto _ : state) {
        auto db = facet_sqlite::Database::open(path.string());
        db.applyStandaloneSchema();
    }
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove(path);
}
BENCHMARK(BM_InstallerOnCurrentFile)->Unit(benchmark::kMillisecond);

void BM_InstallerOnNewFile(benchmark::State& state) {
    for (auto _ : state) {
        auto db = facet_sqlite::Database::openInMemory();
        db.applyStandaloneSchema();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InstallerOnNewFile)->Unit(benchmark::kMillisecond);

} // namespace
