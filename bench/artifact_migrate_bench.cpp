// The migration of legacy projections into answer artifacts: a whole repair run (one transaction)
// over projections spread across 100 workspaces, first when every artifact is new and again when
// every artifact exists, beside an INSERT ... SELECT that copies the same rows into the artifact
// table in one statement (what the table costs without the slug search). Then projections that
// all share one label, agent and scope, where every artifact takes the first free "__N" slug.
//
// In-memory databases, generated deterministically.
#include "quality/answer_artifacts.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using facet_sqlite::Database;

constexpr int kWorkspaces = 100;

// `count` projections; with `one_label` all share agent, scope and label, else they are spread
// over the workspaces, seven agents and distinct labels.
Database legacyDb(std::int64_t count, bool one_label) {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    db.exec("BEGIN");
    db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(kWorkspaces - 1) +
            ") INSERT INTO workspaces(workspace_id) SELECT printf('w%03d', i) FROM n");
    const std::string agent = one_label ? "'agent-a'" : "'agent-' || (i % 7)";
    const std::string scope = one_label ? "'w000'" : "printf('w%03d', i % 100)";
    const std::string content =
        one_label ? "'{\"name\":\"Weekly Plan\"}'" : "'{\"name\":\"Plan ' || i || '\"}'";
    db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(count - 1) +
            ") INSERT INTO projections(id, agent_id, scope, proj_type, content, status) SELECT "
            "'p' || i, " +
            agent + ", " + scope + ", 'plan', " + content + ", 'active' FROM n");
    db.exec("COMMIT");
    return db;
}

void BM_RepairNewArtifacts(benchmark::State& state) {
    const Database db = legacyDb(state.range(0), false);
    for (auto _ : state) {
        state.PauseTiming();
        db.exec("DELETE FROM loomcore_answer_artifacts");
        state.ResumeTiming();
        benchmark::DoNotOptimize(answer_artifacts::repairFromLegacy(db));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RepairNewArtifacts)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_RepairExistingArtifacts(benchmark::State& state) {
    const Database db = legacyDb(state.range(0), false);
    answer_artifacts::repairFromLegacy(db);
    for (auto _ : state) {
        benchmark::DoNotOptimize(answer_artifacts::repairFromLegacy(db));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RepairExistingArtifacts)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The anchor: the same rows copied by one statement, without slugs searched or hints parsed.
void BM_InsertSelectCopy(benchmark::State& state) {
    const Database db = legacyDb(state.range(0), false);
    for (auto _ : state) {
        state.PauseTiming();
        db.exec("DELETE FROM loomcore_answer_artifacts");
        state.ResumeTiming();
        db.exec("BEGIN IMMEDIATE");
        db.exec("INSERT INTO loomcore_answer_artifacts (artifact_id, slug, workspace_id, agent_id, "
                "scope, artifact_kind, public_label, lifecycle, state, payload_json, legacy_ref) "
                "SELECT 'analysis_plan__' || id, id, scope, agent_id, scope, 'analysis_plan', "
                "json_extract(content, '$.name'), 'active', status, json_object('projection_id', "
                "id), 'projection:' || id FROM projections ORDER BY agent_id, scope, id");
        db.exec("COMMIT");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InsertSelectCopy)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Every artifact of one label: the n-th takes "weekly_plan__n" on the first run and keeps it on
// the next.
void BM_RepairOneLabel(benchmark::State& state) {
    const Database db = legacyDb(state.range(0), true);
    const bool existing = state.range(1) != 0;
    if (existing) {
        answer_artifacts::repairFromLegacy(db);
    }
    for (auto _ : state) {
        if (!existing) {
            state.PauseTiming();
            db.exec("DELETE FROM loomcore_answer_artifacts");
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(answer_artifacts::repairFromLegacy(db));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RepairOneLabel)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);

} // namespace
