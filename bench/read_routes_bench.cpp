// The read routes through the real backend on loopback, each beside the plain SQLite work it wraps,
// in the same process and run: traverse at depths 1 to 3 beside the same walk as one recursive
// CTE; a pattern query from a named company and an unanchored one (a confidence condition on the
// source) beside the hand-written SQL of the same rows; and the SQL endpoint's point read beside
// the same read through the SQLite C API on a statement prepared once per client, as a script
// would run it. Route and anchor are both measured in rows (or reads) per second of wall time;
// the ratio of the two is the figure to watch.
//
// The graph: one workspace of 100k companies (confidence in thousandths, drawn with a fixed seed)
// each with five relations of type "a" or "b" to random companies, and 2000 facts. It is written
// once per process into a temporary file, and one backend (QUELLFIN_BACKEND_BIN, by default the
// one of this build) serves it for all benchmarks.
#include "bench_backend.hpp"
#include "graph/graph_pattern.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using bench_backend::BenchBackend;
using facet_sqlite::Database;
using facet_sqlite::Statement;
using test_support::HttpClient;

constexpr int kEntities = 100000;
constexpr int kRelationsPerEntity = 5;
constexpr int kFacts = 2000;
constexpr int kStarts = 64;

class Fixture {
  public:
    Fixture() : path_(dir_.file("graph.sqlite")) {
        {
            Database db = Database::open(path_);
            db.applyStandaloneSchema();
            db.exec("PRAGMA journal_mode=WAL");
            db.exec("INSERT INTO workspaces(id, workspace_id) VALUES ('bench', 'bench')");
            std::mt19937_64 rng(59);
            facet_sqlite::Transaction tx(db);
            Statement entity(db, "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, "
                                 "name, confidence, metadata_json) VALUES (?1, 'bench', "
                                 "'Company', ?2, ?3, ?4)");
            for (int id = 1; id <= kEntities; ++id) {
                entity.bindInt64(1, id)
                    .bindText(2, "c" + std::to_string(id))
                    .bindDouble(3, static_cast<double>(rng() % 1000) / 1000.0)
                    .bindText(4, R"({"label":"Company )" + std::to_string(id) + R"("})");
                entity.stepDone();
                entity.reset();
            }
            Statement relation(db, "INSERT INTO graph_relation(workspace_id, relation_type, "
                                   "source_id, target_id, confidence) VALUES ('bench', ?1, ?2, "
                                   "?3, ?4)");
            for (int id = 1; id <= kEntities; ++id) {
                for (int k = 0; k < kRelationsPerEntity; ++k) {
                    relation.bindText(1, rng() % 2 == 0 ? "a" : "b")
                        .bindInt64(2, id)
                        .bindInt64(3, static_cast<std::int64_t>(rng() % kEntities + 1))
                        .bindDouble(4, static_cast<double>(rng() % 1000) / 1000.0);
                    relation.stepDone();
                    relation.reset();
                }
            }
            Statement fact(db, "INSERT INTO agent_facts(id, schema_id, content, facets_json, "
                               "workspace_id, doc_id) VALUES (?1, 'bench', ?2, ?3, 'bench', ?4)");
            for (int n = 1; n <= kFacts; ++n) {
                fact.bindText(1, "f" + std::to_string(n))
                    .bindText(2, "harbour ledger invoice tariff vessel cargo " + std::to_string(n))
                    .bindText(3, R"({"n":)" + std::to_string(n) + "}")
                    .bindInt64(4, n);
                fact.stepDone();
                fact.reset();
            }
            tx.commit();
            for (int i = 0; i < kStarts; ++i) {
                starts.push_back("c" + std::to_string(rng() % kEntities + 1));
            }
        }
        backend_ = std::make_unique<BenchBackend>(path_);
    }

    const std::string& path() const { return path_; }
    const std::optional<std::string>& failure() const { return backend_->failure(); }
    std::uint16_t port() const { return backend_->port(); }

    std::vector<std::string> starts;

  private:
    test_support::TempDir dir_;
    std::string path_;
    std::unique_ptr<BenchBackend> backend_;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::int64_t countOf(const std::string& text, std::string_view needle) {
    std::int64_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// Reads every column of the row as a script would take it: integers and reals as numbers, text
// copied out.
std::size_t takeRow(const Statement& stmt) {
    std::size_t bytes = 0;
    for (int col = 0; col < stmt.columnCount(); ++col) {
        if (stmt.columnType(col) == SQLITE_TEXT) {
            bytes += stmt.columnText(col).size();
        } else {
            bytes += static_cast<std::size_t>(stmt.columnInt64(col) & 1);
        }
    }
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// Traverse

void BM_TraverseRoute(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.failure()) {
        state.SkipWithError(f.failure()->c_str());
        return;
    }
    HttpClient client(f.port());
    std::int64_t rows = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto reply = client.get(
            "/api/loomcore/traverse?workspace_id=bench&start=" + f.starts[i++ % f.starts.size()] +
            "&depth=" + std::to_string(state.range(0)));
        if (reply.status != 200) {
            state.SkipWithError("traverse failed");
            return;
        }
        rows += countOf(reply.body, "\"node_id\"");
    }
    state.SetItemsProcessed(rows);
}
BENCHMARK(BM_TraverseRoute)->DenseRange(1, 3)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The walk of the route (live relations and entities of the workspace, outbound, up to the
// depth) as one recursive CTE with each reached entity's smallest depth, name, label, type and
// metadata; prepared once for all walks.
constexpr std::string_view kTraverseCteSql = R"SQL(
WITH RECURSIVE walk(entity_id, depth) AS (
  SELECT entity_id, 0 FROM graph_entity
   WHERE workspace_id = 'bench' AND name = ?1 AND deprecated_at IS NULL
  UNION
  SELECT r.target_id, w.depth + 1 FROM walk w
    JOIN graph_relation r ON r.source_id = w.entity_id
    JOIN graph_entity n ON n.entity_id = r.target_id
   WHERE w.depth < ?2 AND +r.workspace_id = 'bench' AND +n.workspace_id = 'bench'
     AND r.deprecated_at IS NULL AND n.deprecated_at IS NULL)
SELECT e.entity_id, e.name, COALESCE(json_extract(e.metadata_json, '$.label'), e.name),
       COALESCE(json_extract(e.metadata_json, '$.node_type'), 'entity'), e.metadata_json,
       MIN(walk.depth)
  FROM walk JOIN graph_entity e ON e.entity_id = walk.entity_id GROUP BY walk.entity_id)SQL";

void BM_TraverseAnchor(benchmark::State& state) {
    Fixture& f = fixture();
    const Database db = Database::openReadOnly(f.path());
    Statement walk(db, kTraverseCteSql);
    std::int64_t rows = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        walk.reset();
        walk.bindText(1, f.starts[i++ % f.starts.size()]).bindInt64(2, state.range(0));
        while (walk.step()) {
            benchmark::DoNotOptimize(takeRow(walk));
            ++rows;
        }
    }
    state.SetItemsProcessed(rows);
}
BENCHMARK(BM_TraverseAnchor)->DenseRange(1, 3)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// Pattern queries

std::string patternBody(const std::string& match_and_where) {
    return R"({"query":"WORKSPACE bench\n)" + match_and_where +
           R"(\nPROJECT a.name, b.name, r.confidence"})";
}

void runPatternRoute(benchmark::State& state, bool named) {
    Fixture& f = fixture();
    if (f.failure()) {
        state.SkipWithError(f.failure()->c_str());
        return;
    }
    HttpClient client(f.port());
    std::int64_t rows = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string body =
            named ? patternBody("MATCH (a:Company {name: '" + f.starts[i++ % f.starts.size()] +
                                "'})-[r:a]->(b:Company)")
                  : patternBody("MATCH (a:Company)-[r:a]->(b:Company)\\nWHERE a.confidence >= "
                                "0.999");
        const auto reply = client.post("/api/loomcore/graph/pattern-query", body);
        if (reply.status != 200) {
            state.SkipWithError(("pattern query failed: " + reply.body).c_str());
            return;
        }
        rows += countOf(reply.body, "\"a.name\":");
    }
    state.SetItemsProcessed(rows);
}

// The same rows written by hand: the relations of type "a" out of the chosen companies, with
// both ends live and in the workspace, best relation first.
constexpr std::string_view kPatternAnchorSql = R"SQL(
SELECT src.name, dst.name, r.confidence
  FROM graph_entity src
  JOIN graph_relation r ON r.source_id = src.entity_id
  JOIN graph_entity dst ON dst.entity_id = r.target_id
 WHERE src.workspace_id = 'bench' AND src.entity_type = 'Company' AND %CONDITION%
   AND r.relation_type = 'a' AND +r.workspace_id = 'bench' AND dst.workspace_id = 'bench'
   AND dst.entity_type = 'Company' AND src.deprecated_at IS NULL AND r.deprecated_at IS NULL
   AND dst.deprecated_at IS NULL
 ORDER BY r.confidence DESC, r.relation_id ASC LIMIT 100)SQL";

void runPatternAnchor(benchmark::State& state, bool named) {
    Fixture& f = fixture();
    const Database db = Database::openReadOnly(f.path());
    std::string sql(kPatternAnchorSql);
    sql.replace(sql.find("%CONDITION%"), 11, named ? "src.name = ?1" : "src.confidence >= 0.999");
    Statement stmt(db, sql);
    std::int64_t rows = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        stmt.reset();
        if (named) {
            stmt.bindText(1, f.starts[i++ % f.starts.size()]);
        }
        while (stmt.step()) {
            benchmark::DoNotOptimize(takeRow(stmt));
            ++rows;
        }
    }
    state.SetItemsProcessed(rows);
}

// The route's library call alone, on a connection that keeps its statements as the backend's
// read connections do: what the route costs without the request and the reply.
void BM_PatternNamedLibrary(benchmark::State& state) {
    Fixture& f = fixture();
    Database db = Database::openReadOnly(f.path());
    db.keepStatements(48);
    std::int64_t rows = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string document = graph_pattern::executeSqlite(
            db, "WORKSPACE bench\nMATCH (a:Company {name: '" + f.starts[i++ % f.starts.size()] +
                    "'})-[r:a]->(b:Company)\nPROJECT a.name, b.name, r.confidence");
        rows += countOf(document, "\"a.name\":");
    }
    state.SetItemsProcessed(rows);
}
BENCHMARK(BM_PatternNamedLibrary)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The plan's own statement, prepared once, bound and stepped with every column read: the share
// of the library call that is SQLite's.
void BM_PatternNamedStatement(benchmark::State& state) {
    Fixture& f = fixture();
    const Database db = Database::openReadOnly(f.path());
    graph_pattern::Query query = graph_pattern::parse(
        "WORKSPACE bench\nMATCH (a:Company {name: 'c1'})-[r:a]->(b:Company)\nPROJECT a.name, "
        "b.name, r.confidence");
    graph_pattern::validateQuery(query);
    Statement stmt(db, graph_pattern::edgeStatementText(query));
    std::int64_t rows = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        stmt.reset();
        stmt.bindText(1, "bench")
            .bindText(2, "Company")
            .bindText(3, "a")
            .bindText(4, "Company")
            .bindText(5, f.starts[i++ % f.starts.size()]);
        while (stmt.step()) {
            benchmark::DoNotOptimize(takeRow(stmt));
            ++rows;
        }
    }
    state.SetItemsProcessed(rows);
}
BENCHMARK(BM_PatternNamedStatement)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PatternNamedRoute(benchmark::State& state) {
    runPatternRoute(state, true);
}
BENCHMARK(BM_PatternNamedRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PatternNamedAnchor(benchmark::State& state) {
    runPatternAnchor(state, true);
}
BENCHMARK(BM_PatternNamedAnchor)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PatternUnanchoredRoute(benchmark::State& state) {
    runPatternRoute(state, false);
}
BENCHMARK(BM_PatternUnanchoredRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PatternUnanchoredAnchor(benchmark::State& state) {
    runPatternAnchor(state, false);
}
BENCHMARK(BM_PatternUnanchoredAnchor)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// SQL endpoint point read

constexpr std::string_view kPointReadSql =
    "SELECT id, content, facets_json FROM agent_facts WHERE doc_id = ?1";

void BM_SqlPointReadRoute(benchmark::State& state) {
    Fixture& f = fixture();
    std::mt19937_64 rng(static_cast<std::uint64_t>(state.thread_index()) + 1);
    HttpClient client(f.port());
    for (auto _ : state) {
        if (f.failure()) {
            state.SkipWithError(f.failure()->c_str());
            break;
        }
        const std::string body = R"({"sql":")" + std::string(kPointReadSql) + R"(","params":[)" +
                                 std::to_string(rng() % kFacts + 1) + "]}";
        if (client.post("/api/loomcore/sql", body).status != 200) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SqlPointReadRoute)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(32);

// What any request costs through the HTTP layer on this machine: the floor under every route.
void BM_HealthRoute(benchmark::State& state) {
    Fixture& f = fixture();
    HttpClient client(f.port());
    for (auto _ : state) {
        if (client.get("/health").status != 200) {
            state.SkipWithError("health failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_HealthRoute)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(32);

// One connection per client, the statement prepared once and each read bound, stepped and its
// columns copied out: what a script's cached statement does per call.
void BM_SqlPointReadAnchor(benchmark::State& state) {
    Fixture& f = fixture();
    std::mt19937_64 rng(static_cast<std::uint64_t>(state.thread_index()) + 1);
    const Database db = Database::openReadOnly(f.path());
    Statement stmt(db, kPointReadSql);
    for (auto _ : state) {
        stmt.reset();
        stmt.bindInt64(1, static_cast<std::int64_t>(rng() % kFacts + 1));
        while (stmt.step()) {
            benchmark::DoNotOptimize(takeRow(stmt));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SqlPointReadAnchor)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(32);

} // namespace
