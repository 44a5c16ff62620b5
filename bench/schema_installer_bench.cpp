// The schema installer runs at the start of every tool command and on the backend's bootstrap,
// almost always on a file that is already current: that is the case measured here, beside its
// anchors in the same run (a connection that opens the file and runs "select 1", and one that
// reads one row of one table, which costs SQLite the parse of the whole stored schema), the
// full run that a file installed by an earlier build gets once, and the stopword seed's full
// rewrite.
//
// Then whole commands on an up-to-date file, as processes (spawned and waited for, wall time),
// beside the sqlite3 shell on the same file in the same run: `search-compact-info` against
// "select 1", and `workspace-create` of an existing workspace against the shell making the same
// two commits (the workspace row, then the default ontology's row), each in autocommit as the
// command makes them. QUELLFIN_DOCUMENT_BIN names the tool, by default the one beside this build's
// bench directory; the shell is /usr/bin/sqlite3.
#include "bench_binary.hpp"
#include "peak_memory.hpp"
#include "store/facet_sqlite.hpp"
#include "store/sqlite_schema.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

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

// ---------------------------------------------------------------------------------------------
// Whole commands

// One file for every command benchmark of this run, made by the tool itself: the schema, the
// workspace "w1" and its default ontology. Empty when the tool could not make it.
const std::string& commandFile() {
    static const std::string path = [] {
        const std::string file =
            (std::filesystem::temp_directory_path() /
             ("quellfin-bench-" + std::to_string(::getpid()) + "-commands.sqlite"))
                .string();
        std::filesystem::remove(file);
        const auto run = bench_memory::runProgram({bench_binary::documentTool(), "workspace-create",
                                                   "--db", file, "--workspace-id", "w1"});
        return run.exit_status == 0 ? file : std::string();
    }();
    return path;
}

struct CommandFileCleanup {
    ~CommandFileCleanup() {
        std::error_code ignored;
        std::filesystem::remove(
            std::filesystem::temp_directory_path() /
                ("quellfin-bench-" + std::to_string(::getpid()) + "-commands.sqlite"),
            ignored);
    }
} g_command_file_cleanup;

// Runs `argv` (the file path substituted for "{db}") once per iteration, timed from the spawn to
// the end of the wait.
void runCommand(benchmark::State& state, std::vector<std::string> argv) {
    const std::string& file = commandFile();
    if (file.empty()) {
        state.SkipWithError("the tool could not create the file");
        return;
    }
    for (std::string& arg : argv) {
        if (arg == "{db}") {
            arg = file;
        }
    }
    for (auto _ : state) {
        const bench_memory::ChildRun run = bench_memory::runProgram(argv);
        if (run.exit_status != 0) {
            state.SkipWithError(("exit status " + std::to_string(run.exit_status)).c_str());
            return;
        }
        state.SetIterationTime(run.seconds);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CommandAnchorSqliteSelectOne(benchmark::State& state) {
    runCommand(state, {"/usr/bin/sqlite3", "{db}", "select 1"});
}
BENCHMARK(BM_CommandAnchorSqliteSelectOne)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_CommandSearchCompactInfo(benchmark::State& state) {
    runCommand(state, {bench_binary::documentTool(), "search-compact-info", "--db", "{db}"});
}
BENCHMARK(BM_CommandSearchCompactInfo)->Unit(benchmark::kMillisecond)->UseManualTime();

// The two commits of workspace-create on a workspace that exists, made by the shell.
void BM_CommandAnchorSqliteTwoCommits(benchmark::State& state) {
    runCommand(state, {"/usr/bin/sqlite3", "{db}",
                       "UPDATE workspaces SET updated_at = CURRENT_TIMESTAMP WHERE workspace_id = "
                       "'w1'; UPDATE ontologies SET created_at = CURRENT_TIMESTAMP WHERE "
                       "ontology_id = 'w1::default'"});
}
BENCHMARK(BM_CommandAnchorSqliteTwoCommits)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_CommandWorkspaceCreate(benchmark::State& state) {
    runCommand(state, {bench_binary::documentTool(), "workspace-create", "--db", "{db}",
                       "--workspace-id", "w1"});
}
BENCHMARK(BM_CommandWorkspaceCreate)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace
