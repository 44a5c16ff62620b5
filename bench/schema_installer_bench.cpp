// The schema installer runs at the start of every tool command and on the backend's bootstrap,
// almost always on a file that is already current: that is the case measured here, beside the
// stopword seed's full rewrite that every such run paid before it learned to skip it.
#include "store/facet_sqlite.hpp"
#include "store/sqlite_schema.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

std::filesystem::path currentFile(const std::string& name) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("quellfin-bench-" + std::to_string(::getpid()) + "-" + name + ".sqlite");
    std::filesystem::remove(path);
    auto db = facet_sqlite::Database::open(path.string());
    db.applyStandaloneSchema();
    return path;
}

// Arg 1: the bundled stopwords carry an older created_at, as for a command run a second or more
// after the last one (the usual case), so the installer refreshes all of them. Arg 0: the same
// second, where the refresh finds nothing to write.
void BM_InstallerOnCurrentFile(benchmark::State& state) {
    const auto path = currentFile("current");
    const bool older = state.range(0) != 0;
    for (auto _ : state) {
        if (older) {
            state.PauseTiming();
            auto db = facet_sqlite::Database::open(path.string());
            db.exec("UPDATE bm25_stopwords SET created_at = '2000-01-01 00:00:00' WHERE source "
                    "LIKE 'bundled:%'");
            state.ResumeTiming();
        }
        auto db = facet_sqlite::Database::open(path.string());
        db.applyStandaloneSchema();
    }
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove(path);
}
BENCHMARK(BM_InstallerOnCurrentFile)
    ->ArgName("created_at_older")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

// The stopword seed's full rewrite (delete and re-insert of every bundled row) on a current file:
// what every installer run did before the unchanged rows were recognised.
void BM_StopwordSeedRewriteOnCurrentFile(benchmark::State& state) {
    const auto path = currentFile("rewrite");
    auto db = facet_sqlite::Database::open(path.string());
    for (auto _ : state) {
        db.exec(sqlite_schema::kStopwordSeedSql);
    }
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove(path);
}
BENCHMARK(BM_StopwordSeedRewriteOnCurrentFile)->Unit(benchmark::kMillisecond);

void BM_InstallerOnNewFile(benchmark::State& state) {
    for (auto _ : state) {
        auto db = facet_sqlite::Database::openInMemory();
        db.applyStandaloneSchema();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InstallerOnNewFile)->Unit(benchmark::kMillisecond);

} // namespace
