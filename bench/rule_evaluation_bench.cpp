// Rule evaluation runs over 100k entities and 5 gap rules (500k rule/entity pairs) on a database
// file: the first run, where every pair is a transition, and a steady re-run with no change,
// each with how long the run held SQLite's write lock; beside them the diagnostics report's rule
// step (filter and count per subject, nothing written) over the same data. Then 10k and 40k
// invalid-to-valid transitions, with and without a remediation template (one proposed action per
// transition). Then the newest-200 events listing over 1M stored events. Deterministic data
// (fixed seed).
#include "bench_data.hpp"
#include "quality/graph_diagnostics.hpp"
#include "store/facet_sqlite.hpp"
#include "support/process.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace {

namespace gd = graph_diagnostics;
using Clock = std::chrono::steady_clock;
using bench_data::seedGraph;
using facet_sqlite::Database;
using facet_sqlite::Statement;

constexpr std::int64_t kEntities = 100000;
constexpr std::int64_t kRelations = 300000;
constexpr std::int64_t kStoredEvents = 1000000;
// The bench database file, built once per process.
struct BenchFile {
    test_support::TempDir dir;
    Database db;
};

BenchFile& benchFile() {
    static std::unique_ptr<BenchFile> file;
    if (!file) {
        file = std::make_unique<BenchFile>();
        file->db = Database::open(file->dir.file("rules.db"));
        file->db.applyStandaloneSchema();
        seedGraph(file->db, kEntities, kRelations);
    }
    return *file;
}

void clearEvaluations(const Database& db) {
    db.exec("DELETE FROM quality_remediation_action; DELETE FROM graph_rule_events; "
            "DELETE FROM graph_rule_evaluations; DELETE FROM quality_convergence_run");
}

// From the start of "BEGIN IMMEDIATE" to the end of "COMMIT", seen through SQLite's trace hook.
struct LockWatch {
    Clock::time_point begun{};
    Clock::duration held{};
};

int traceLock(unsigned type, void* ctx, void* p, void*) {
    auto* watch = static_cast<LockWatch*>(ctx);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
    if (sql == nullptr || (sql[0] != 'B' && sql[0] != 'C')) {
        return 0;
    }
    const std::string_view text(sql);
    if (type == SQLITE_TRACE_STMT && text == "BEGIN IMMEDIATE") {
        watch->begun = Clock::now();
    } else if (type == SQLITE_TRACE_PROFILE && text == "COMMIT") {
        watch->held += Clock::now() - watch->begun;
    }
    return 0;
}

void runEvaluations(benchmark::State& state, bool fresh_each_time) {
    const Database& db = benchFile().db;
    clearEvaluations(db);
    if (!fresh_each_time) {
        gd::runRuleEvaluations(db, {.workspace_id = "b", .limit = 0});
    }
    LockWatch watch;
    sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, traceLock, &watch);
    std::uint64_t pairs = 0;
    std::uint64_t events = 0;
    std::uint64_t actions = 0;
    for (auto _ : state) {
        if (fresh_each_time) {
            state.PauseTiming();
            clearEvaluations(db);
            state.ResumeTiming();
        }
        const gd::RuleEvaluationRun run =
            gd::runRuleEvaluations(db, {.workspace_id = "b", .limit = 200});
        pairs += run.evaluated;
        events += run.events_created;
        actions += run.remediation_actions_created;
    }
    sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
    state.counters["pairs/s"] =
        benchmark::Counter(static_cast<double>(pairs), benchmark::Counter::kIsRate);
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    state.counters["actions"] =
        static_cast<double>(actions) / static_cast<double>(state.iterations());
    state.counters["lock_ms"] = std::chrono::duration<double, std::milli>(watch.held).count() /
                                static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(pairs));
}

void BM_FirstRun(benchmark::State& state) {
    runEvaluations(state, true);
}
BENCHMARK(BM_FirstRun)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SteadyRerun(benchmark::State& state) {
    runEvaluations(state, false);
}
BENCHMARK(BM_SteadyRerun)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The diagnostics report's rule step over the same rules and entities: filter and count each
// subject, judge it, write nothing.
void BM_DiagnosticsRuleStep(benchmark::State& state) {
    const Database& db = benchFile().db;
    std::uint64_t pairs = 0;
    std::uint64_t invalid = 0;
    for (auto _ : state) {
        const std::vector<gd::GapRule> rules = gd::loadRules(db, "b::core", "b");
        Statement subjects(db, gd::sql::kRuleSubjects);
        gd::RuleRelationCounter counter(db);
        for (const gd::GapRule& rule : rules) {
            const gd::RuleFilter filter = gd::RuleFilter::init(rule.metadata_json);
            subjects.reset();
            subjects.bindText(1, "b").bindText(2, rule.entity_type);
            while (subjects.step()) {
                if (!filter.matches(subjects.columnTextView(1))) {
                    continue;
                }
                ++pairs;
                const std::int64_t count =
                    counter.count(static_cast<std::uint64_t>(subjects.columnInt64(0)), rule);
                invalid += gd::ruleState(rule, count) == gd::kStateInvalid ? 1 : 0;
            }
        }
    }
    state.counters["pairs/s"] =
        benchmark::Counter(static_cast<double>(pairs), benchmark::Counter::kIsRate);
    state.counters["invalid"] =
        static_cast<double>(invalid) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(pairs));
}
BENCHMARK(BM_DiagnosticsRuleStep)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Remediation proposals: `n` entities whose one rule (at least zero relations: always valid)
// was stored "invalid", so that a run sees n invalid-to-valid transitions; with the rule's
// remediation template each of them proposes an action. One database file per size and rule
// kind; every iteration stores the states "invalid" again and clears the run's rows first.
struct TransitionFile {
    test_support::TempDir dir;
    Database db;
};

const Database& transitionDb(std::int64_t n, bool with_template) {
    static std::map<std::pair<std::int64_t, bool>, std::unique_ptr<TransitionFile>> files;
    auto& file = files[{n, with_template}];
    if (file) {
        return file->db;
    }
    file = std::make_unique<TransitionFile>();
    file->db = Database::open(file->dir.file("transitions.db"));
    const Database& db = file->db;
    db.applyStandaloneSchema();
    facet_sqlite::Transaction tx(db);
    db.exec("INSERT INTO workspaces (id, workspace_id) VALUES ('b', 'b');"
            "INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('b::core', 'b', "
            "'core')");
    Statement rule(db, "INSERT INTO graph_gap_rules (rule_id, ontology_id, workspace_id, "
                       "entity_type, relation_type, direction, min_count, label, metadata_json) "
                       "VALUES ('fix', 'b::core', 'b', 'Node', 'R0', 'out', 0, 'rule label', ?1)");
    rule.bindText(1, with_template ? R"({"remediation_action":{"mcp_tool":"link",)"
                                     R"("tool_args_json":{"to":"owner"}}})"
                                   : "{}");
    rule.stepDone();
    Statement entity(db, "INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name) "
                         "VALUES (?1, 'b', 'Node', ?2)");
    for (std::int64_t i = 1; i <= n; ++i) {
        entity.reset();
        entity.bindInt64(1, i).bindText(2, "entity " + std::to_string(i));
        entity.stepDone();
    }
    tx.commit();
    return db;
}

void storeInvalidStates(const Database& db) {
    db.exec("DELETE FROM quality_remediation_action; DELETE FROM graph_rule_events; "
            "DELETE FROM graph_rule_evaluations; DELETE FROM quality_convergence_run;"
            "INSERT INTO graph_rule_evaluations (workspace_id, ontology_id, rule_id, "
            "subject_entity_id, state, observed_count, expected_min) SELECT 'b', 'b::core', "
            "'fix', entity_id, 'invalid', 0, 1 FROM graph_entity");
}

void BM_InvalidToValidTransitions(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const bool with_template = state.range(1) != 0;
    const Database& db = transitionDb(n, with_template);
    std::uint64_t transitions = 0;
    std::uint64_t actions = 0;
    for (auto _ : state) {
        state.PauseTiming();
        storeInvalidStates(db);
        state.ResumeTiming();
        const gd::RuleEvaluationRun run =
            gd::runRuleEvaluations(db, {.workspace_id = "b", .limit = 0});
        transitions += run.changed;
        actions += run.remediation_actions_created;
    }
    state.counters["transitions/s"] =
        benchmark::Counter(static_cast<double>(transitions), benchmark::Counter::kIsRate);
    state.counters["actions"] =
        static_cast<double>(actions) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(transitions));
}
BENCHMARK(BM_InvalidToValidTransitions)
    ->ArgNames({"n", "template"})
    ->ArgsProduct({{10000, 40000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// 1M stored events of one workspace and ontology over 1000 entities and the five rules, 1000 per
// second of creation time.
const Database& eventsDb() {
    static std::unique_ptr<Database> db;
    if (db) {
        return *db;
    }
    db = std::make_unique<Database>(Database::openInMemory());
    db->applyStandaloneSchema();
    seedGraph(*db, 1000, 0);
    bench_data::insertRuleEvents(*db, kStoredEvents);
    std::string plan;
    Statement explain(*db, "EXPLAIN QUERY PLAN " + std::string(gd::sql::kListRuleEvents));
    while (explain.step()) {
        plan += "  " + explain.columnText(3) + "\n";
    }
    std::fprintf(stderr, "events listing plan:\n%s", plan.c_str());
    return *db;
}

void BM_EventsListingNewest200(benchmark::State& state) {
    const Database& db = eventsDb();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string doc = gd::ruleEventsJson(db, {.workspace_id = "b", .limit = 200});
        bytes = doc.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EventsListingNewest200)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
