// The schema installer runs at the start of every tool command and on the backend's bootstrap,
// almost always on a file that is already current: that is the case measured here, beside its
// anchors in the same run (a connection that opens the file and runs "select 1", and one that
// reads one row of one table, which costs SQLite the parse of the whole stored schema), the
// full run that a file installed by an earlier build gets once, and the stopword seed's full
// rewrite.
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

// Anchor: open the file, "select 1", close. SQLite reads no schema for it.
void BM_AnchorOpenSelectOne(benchmark::State& state) {
    const auto path = currentFile("anchor1");
    for (auto _ : state) {
        auto db = facet_sqlite::Database::open(path.string());
        facet_sqlite::Statement stmt(db, "select 1");
        benchmark::DoNotOptimize(stmt.step());
    }
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove(path);
}
BENCHMARK(BM_AnchorOpenSelectOne)->Unit(benchmark::kMicrosecond);

// Anchor: open the file and read one row of one table: the parse of the stored schema included.
void BM_AnchorOpenReadOneRow(benchmark::State& state) {
    const auto path = currentFile("anchor2");
    for (auto _ : state) {
        auto db = facet_sqlite::Database::open(path.string());
        facet_sqlite::Statement stmt(db, "SELECT type_name FROM projection_types LIMIT 1");
        benchmark::DoNotOptimize(stmt.step());
    }
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove(path);
}
BENCHMARK(BM_AnchorOpenReadOneRow)->Unit(benchmark::kMicrosecond);

// A file this build installed: open and run the installer, which finds its tag.
void BM_InstallerOnCurrentFile(benchmark::State& state) {
    const auto path = currentFile("current");
    for (auto _ : state) {
        auto db = facet_sqlite::Database::open(path.string());
        db.applyStandaloneSchema();
    }
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove(path);
}
BENCHMARK(BM_InstallerOnCurrentFile)->Unit(benchmark::kMicrosecond);

// The same file as an earlier build left it (current schema and seed, no tag of this build):
// the full run every command paid before the tag, once per file now.
void BM_InstallerOnUntaggedCurrentFile(benchmark::State& state) {
    const auto path = currentFile("untagged");
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto db = facet_sqlite::Database::open(path.string());
            db.exec("PRAGMA user_version = 0");
        }
        state.ResumeTiming();
        auto db = facet_sqlite::Database::open(path.string());
        db.applyStandaloneSchema();
    }
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove(path);
}
BENCHMARK(BM_InstallerOnUntaggedCurrentFile)->Unit(benchmark::kMillisecond);

// The stopword seed's full rewrite (delete and re-insert of every bundled row) on a current file:
// what a run pays when the bundled rows differ from the seed's.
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
