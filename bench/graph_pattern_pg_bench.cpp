// Pattern queries on both back ends over one generated graph: 100k companies in workspace "w",
// each the source of five relations (500k, OWNS and KNOWS alternating, to random targets), each
// company with metadata {"kind": "k<i mod 10>", "age": <i mod 90>}. Fixed seed.
//
// Per query (one relation from a named company with a condition on the target, entities whose
// metadata kind is k3, HOPS 1..3 from a named company over both types):
//   Sqlite            graph_pattern::executeSqlite on the file, in process;
//   PostgresFunction  graph.pattern_query_ast alone, timed inside PostgreSQL with
//                     clock_timestamp() around each call: warm (later calls of one session, all
//                     from one statement, or each from a statement and transaction of its own)
//                     and first (the first call of a fresh session, which is what the route pays);
//   PostgresRoute     graph_pattern_bridge::execute on the postgres back end: a new psql per
//                     query (start, connect, call, print).
// PostgresLoad copies the workspace into PostgreSQL with postgres/load_workspace.sh; the
// PostgreSQL query cases run on one more copy of it, vacuumed.
//
// Ring*: the same file also holds rings of 2k, 10k and 30k Node entities (workspaces "ring<n>",
// a NEXT relation from each to the next, the last back to the first) and one query per ring
// walks it from n0 with HOPS 1..9223372036854775807 to a type no entity has, so the walk goes
// all the way round and stops only when nothing new is reachable: one level per entity. Sqlite
// as above; PostgresFunction the function's own time on a session's first call; PostgresRoute
// the route.
//
// Started by bench/graph_pattern_pg_bench.sh, which stands up a throw-away server with the
// graph schema and the function installed and sets PGHOST, PGUSER, PGDATABASE, PSQLRC and PSQL;
// without PGHOST the PostgreSQL cases are skipped with an error naming that script.
#include "graph/graph_pattern.hpp"
#include "graph/graph_pattern_bridge.hpp"
#include "store/facet_sqlite.hpp"
#include "support/process.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using graph_pattern_bridge::Backend;

constexpr std::int64_t kEntities = 100'000;
constexpr std::int64_t kRelationsPerEntity = 5;

const std::string kQueries[] = {
    "WORKSPACE w\nMATCH (c:Company {name: 'c1'})-[r:OWNS]->(s:Company)\n"
    "WHERE s.confidence >= 0.5\nPROJECT c.name, s.name, r.confidence\nLIMIT 20",
    "WORKSPACE w\nMATCH (n:Company)\nWHERE n.metadata.kind = 'k3'\n"
    "PROJECT n.name, n.confidence, n.metadata.age\nLIMIT 100",
    "WORKSPACE w\nMATCH (a:Company {name: 'c1'})-[r:OWNS]->(b:Company)\n"
    "WHERE r.relation_type IN ('OWNS', 'KNOWS')\nHOPS 1..3\nPROJECT b.name\nLIMIT 1000",
};
const char* const kQueryNames[] = {"edge", "node_metadata", "hops_1_3"};

const std::int64_t kRingSizes[] = {2'000, 10'000, 30'000};

std::string ringWorkspace(std::int64_t size) {
    return "ring" + std::to_string(size);
}

std::string ringQuery(std::int64_t size) {
    return "WORKSPACE " + ringWorkspace(size) +
           "\nMATCH (a:Node {name: 'n0'})-[r:NEXT]->(b:Missing)\n"
           "WHERE r.relation_type IN ('NEXT')\nHOPS 1..9223372036854775807\nPROJECT b.name\n"
           "LIMIT 1000";
}

class Graph {
  public:
    Graph()
        : path_(std::filesystem::temp_directory_path() /
                ("graph_pattern_pg_bench-" + std::to_string(::getpid()) + ".sqlite")) {
        std::filesystem::remove(path_);
        const facet_sqlite::Database db = facet_sqlite::Database::open(path_.string());
        db.applyStandaloneSchema();
        db.exec("PRAGMA cache_size = -262144");
        db.exec("INSERT INTO workspaces(id, workspace_id) VALUES ('w', 'w')");
        std::mt19937_64 rng(20240611);
        facet_sqlite::Transaction tx(db);
        facet_sqlite::Statement entity(
            db, "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, confidence, "
                "metadata_json) VALUES (?1, 'w', 'Company', ?2, ?3, ?4)");
        for (std::int64_t id = 1; id <= kEntities; ++id) {
            entity.bindInt64(1, id)
                .bindText(2, "c" + std::to_string(id))
                .bindDouble(3, static_cast<double>(rng() % 100) / 100.0)
                .bindText(4, "{\"kind\":\"k" + std::to_string(id % 10) +
                                 "\",\"age\":" + std::to_string(id % 90) + "}");
            entity.stepDone();
            entity.reset();
        }
        facet_sqlite::Statement relation(
            db, "INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, "
                "target_id, confidence) VALUES (?1, 'w', ?2, ?3, ?4, ?5)");
        for (std::int64_t id = 1; id <= kEntities * kRelationsPerEntity; ++id) {
            relation.bindInt64(1, id)
                .bindText(2, id % 2 == 1 ? "OWNS" : "KNOWS")
                .bindInt64(3, (id - 1) / kRelationsPerEntity + 1)
                .bindInt64(4, static_cast<std::int64_t>(rng() % kEntities) + 1)
                .bindDouble(5, static_cast<double>(rng() % 100) / 100.0);
            relation.stepDone();
            relation.reset();
        }
        // Each ring's ids from (k + 1) million on, clear of the graph's and of each other's.
        facet_sqlite::Statement ring_entity(
            db, "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name) "
                "VALUES (?1, ?2, 'Node', ?3)");
        facet_sqlite::Statement ring_relation(
            db, "INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, "
                "target_id) VALUES (?1, ?2, 'NEXT', ?1, ?3)");
        facet_sqlite::Statement ring_workspace(
            db, "INSERT INTO workspaces(id, workspace_id) VALUES (?1, ?1)");
        std::int64_t base = 0;
        for (const std::int64_t size : kRingSizes) {
            base += 1'000'000;
            const std::string ws = ringWorkspace(size);
            ring_workspace.bindText(1, ws).stepDone();
            ring_workspace.reset();
            for (std::int64_t i = 0; i < size; ++i) {
                ring_entity.bindInt64(1, base + i)
                    .bindText(2, ws)
                    .bindText(3, "n" + std::to_string(i));
                ring_entity.stepDone();
                ring_entity.reset();
            }
            for (std::int64_t i = 0; i < size; ++i) {
                ring_relation.bindInt64(1, base + i)
                    .bindText(2, ws)
                    .bindInt64(3, base + (i + 1) % size);
                ring_relation.stepDone();
                ring_relation.reset();
            }
        }
        tx.commit();
    }
    ~Graph() { std::filesystem::remove(path_); }
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    const std::string path() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

const Graph& graph() {
    static const Graph g;
    return g;
}

bool postgresReady(benchmark::State& state) {
    const char* host = std::getenv("PGHOST");
    if (host == nullptr || *host == '\0') {
        state.SkipWithError("PGHOST is not set: run bench/graph_pattern_pg_bench.sh");
        return false;
    }
    return true;
}

std::string psqlProgram() {
    const char* value = std::getenv("PSQL");
    return value != nullptr && *value != '\0' ? value : "psql";
}

test_support::Outcome runProcess(std::vector<std::string> argv) {
    return test_support::run({.argv = std::move(argv),
                              .env = test_support::inheritedEnvironment({}),
                              .cwd = {},
                              .stdout_path = {},
                              .stderr_path = {}});
}

// Seconds the loader took; the first call loads the workspace for the other PostgreSQL cases.
double loadWorkspace(const std::string& workspace = "w") {
    const auto started = std::chrono::steady_clock::now();
    const test_support::Outcome o =
        runProcess({std::string(QUELLFIN_SOURCE_DIR) + "/postgres/load_workspace.sh",
                    graph().path(), workspace});
    if (o.status != 0) {
        throw std::runtime_error("load_workspace.sh failed: " + o.err);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Loads the workspace for the query cases, then vacuums: a load replaces the rows of the loads
// before it, and the queries would otherwise time their dead rows until autovacuum comes by.
void ensureLoaded() {
    static const bool loaded = [] {
        loadWorkspace();
        for (const std::int64_t size : kRingSizes) {
            loadWorkspace(ringWorkspace(size));
        }
        const test_support::Outcome o =
            runProcess({psqlProgram(), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c",
                        "VACUUM (ANALYZE) graph.graph_entity, graph.graph_relation, "
                        "graph.graph_relation_property"});
        if (o.status != 0) {
            throw std::runtime_error("VACUUM failed: " + o.err);
        }
        return true;
    }();
    (void)loaded;
}

// How the calls of one session are made: all from one statement, in one transaction, or each
// from a statement of its own, in a transaction of its own as a client's calls would be.
enum class Calls { oneStatement, ownStatements };

// The function's own times for `calls` calls in one psql session, in seconds, each taken with
// clock_timestamp() just before and after the call.
std::vector<double> functionTimes(const std::string& query, int calls,
                                  Calls how = Calls::oneStatement) {
    const std::string script = std::filesystem::temp_directory_path() /
                               ("graph_pattern_pg_bench-" + std::to_string(::getpid()) + ".sql");
    {
        std::FILE* f = std::fopen(script.c_str(), "w");
        std::fputs(R"sql(
CREATE FUNCTION pg_temp.timed(ast jsonb, calls integer) RETURNS SETOF double precision
LANGUAGE plpgsql AS $$
DECLARE
    started timestamptz;
    answer json;
BEGIN
    FOR i IN 1 .. calls LOOP
        started := clock_timestamp();
        answer := graph.pattern_query_ast(ast, '{}');
        RETURN NEXT extract(epoch FROM clock_timestamp() - started);
    END LOOP;
END
$$;
)sql",
                   f);
        if (how == Calls::oneStatement) {
            std::fputs("SELECT * FROM pg_temp.timed(:'ast'::jsonb, :calls);\n", f);
        } else {
            for (int i = 0; i < calls; ++i) {
                std::fputs("SELECT * FROM pg_temp.timed(:'ast'::jsonb, 1);\n", f);
            }
        }
        std::fclose(f);
    }
    const test_support::Outcome o =
        runProcess({psqlProgram(), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-v",
                    "ast=" + graph_pattern::parseToJsonAst(query), "-v",
                    "calls=" + std::to_string(calls), "-f", script});
    std::filesystem::remove(script);
    if (o.status != 0) {
        throw std::runtime_error("psql failed: " + o.err);
    }
    std::vector<double> times;
    std::size_t start = 0;
    for (std::size_t end = o.out.find('\n'); end != std::string::npos;
         end = o.out.find('\n', start)) {
        times.push_back(std::stod(o.out.substr(start, end - start)));
        start = end + 1;
    }
    return times;
}

void BM_Sqlite(benchmark::State& state) {
    const std::string& query = kQueries[state.range(0)];
    const facet_sqlite::Database db = facet_sqlite::Database::openReadOnly(graph().path());
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string document = graph_pattern::executeSqlite(db, query);
        bytes = document.size();
        benchmark::DoNotOptimize(document.data());
    }
    state.SetLabel(kQueryNames[state.range(0)]);
    state.counters["document_bytes"] = static_cast<double>(bytes);
}

// Warm: each iteration is one call in a session that has answered this query already. The time
// is the mean, which holds the one call that prepares the statement for the session's later
// calls; median_ms is the typical call.
void warmCalls(benchmark::State& state, Calls how) {
    if (!postgresReady(state)) {
        return;
    }
    ensureLoaded();
    const std::string& query = kQueries[state.range(0)];
    const std::vector<double> times =
        functionTimes(query, static_cast<int>(state.max_iterations) + 1, how);
    std::size_t i = 1;
    for (auto _ : state) {
        state.SetIterationTime(times.at(i++));
    }
    std::vector<double> warm(times.begin() + 1, times.end());
    std::nth_element(warm.begin(), warm.begin() + static_cast<std::ptrdiff_t>(warm.size() / 2),
                     warm.end());
    state.counters["median_ms"] = warm[warm.size() / 2] * 1e3;
    state.SetLabel(kQueryNames[state.range(0)]);
}

// All calls from one statement, in one transaction.
void BM_PostgresFunctionWarm(benchmark::State& state) {
    warmCalls(state, Calls::oneStatement);
}

// Each call in a statement and a transaction of its own, as a client's calls would be.
void BM_PostgresFunctionWarmOwnStatements(benchmark::State& state) {
    warmCalls(state, Calls::ownStatements);
}

// First: each iteration is the first call of a new session, as every route call is.
void BM_PostgresFunctionFirst(benchmark::State& state) {
    if (!postgresReady(state)) {
        return;
    }
    ensureLoaded();
    const std::string& query = kQueries[state.range(0)];
    for (auto _ : state) {
        state.SetIterationTime(functionTimes(query, 1).at(0));
    }
    state.SetLabel(kQueryNames[state.range(0)]);
}

void BM_PostgresRoute(benchmark::State& state) {
    if (!postgresReady(state)) {
        return;
    }
    ensureLoaded();
    const std::string& query = kQueries[state.range(0)];
    const facet_sqlite::Database db = facet_sqlite::Database::openReadOnly(graph().path());
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string document = graph_pattern_bridge::execute(
            db,
            {.query = query, .options_json = "{}", .backend = Backend::postgres, .debug = false});
        bytes = document.size();
        benchmark::DoNotOptimize(document.data());
    }
    state.SetLabel(kQueryNames[state.range(0)]);
    state.counters["document_bytes"] = static_cast<double>(bytes);
}

void BM_RingSqlite(benchmark::State& state) {
    const std::string query = ringQuery(state.range(0));
    const facet_sqlite::Database db = facet_sqlite::Database::openReadOnly(graph().path());
    for (auto _ : state) {
        const std::string document = graph_pattern::executeSqlite(db, query);
        benchmark::DoNotOptimize(document.data());
    }
    state.counters["entities/s"] = benchmark::Counter(static_cast<double>(state.range(0)) *
                                                          static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

void BM_RingPostgresFunction(benchmark::State& state) {
    if (!postgresReady(state)) {
        return;
    }
    ensureLoaded();
    const std::string query = ringQuery(state.range(0));
    for (auto _ : state) {
        state.SetIterationTime(functionTimes(query, 1).at(0));
    }
}

void BM_RingPostgresRoute(benchmark::State& state) {
    if (!postgresReady(state)) {
        return;
    }
    ensureLoaded();
    const std::string query = ringQuery(state.range(0));
    const facet_sqlite::Database db = facet_sqlite::Database::openReadOnly(graph().path());
    for (auto _ : state) {
        const std::string document = graph_pattern_bridge::execute(
            db,
            {.query = query, .options_json = "{}", .backend = Backend::postgres, .debug = false});
        benchmark::DoNotOptimize(document.data());
    }
}

void BM_PostgresLoad(benchmark::State& state) {
    if (!postgresReady(state)) {
        return;
    }
    for (auto _ : state) {
        state.SetIterationTime(loadWorkspace());
    }
    state.counters["relations/s"] =
        benchmark::Counter(static_cast<double>(kEntities * kRelationsPerEntity) *
                               static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PostgresLoad)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Sqlite)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresFunctionWarm)
    ->DenseRange(0, 2)
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresFunctionWarmOwnStatements)
    ->DenseRange(0, 2)
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresFunctionFirst)
    ->DenseRange(0, 2)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresRoute)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RingSqlite)->Arg(2'000)->Arg(10'000)->Arg(30'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RingPostgresFunction)
    ->Arg(2'000)
    ->Arg(10'000)
    ->Arg(30'000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RingPostgresRoute)
    ->Arg(2'000)
    ->Arg(10'000)
    ->Arg(30'000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
