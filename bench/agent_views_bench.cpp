// The agent-memory views: relevance and pack projections for agents of 10^4 and 10^5
// projections beside the bare loader statement stepped alone; the pack document for users of
// 10^4 and 10^5 memory projections with 1 KiB metadata, with and without a scope, beside
// `packContextScoped` alone; and the projection-result look-up among 10^6 graph entities.
// In-memory databases, fixed data.
#include "base/json_writer.hpp"
#include "graph/graph_sqlite_views.hpp"
#include "ontology/ontology_sqlite.hpp"
#include "search/pack_toon.hpp"
#include "search/pragma_sqlite.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <string>

namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

// One agent "a" with `count` projections: a tenth mention "acme", a third "widgets", statuses and
// scopes mixed as an agent's memory would hold them.
const Database& projectionsDb(std::int64_t count) {
    // Google Benchmark may call a benchmark function several times while it settles the iteration
    // count, so each size is built once and kept until the process ends. The benchmarks over one
    // count share its database: one that changed rows would alter what the others measure.
    static std::map<std::int64_t, std::unique_ptr<Database>> dbs;
    // A count not seen before gets a null pointer here, which is how the check below tells a first
    // call from a later one.
    auto& db = dbs[count];
    if (db) {
        return *db;
    }
    db = std::make_unique<Database>(Database::openInMemory());
    db->applyStandaloneSchema();
    // The fixed seed gives the same rows on every run. The order of the draws matters too: adding
    // or dropping one shifts all later values.
    std::mt19937_64 rng(3);
    // One transaction around all the inserts spares a commit per row.
    facet_sqlite::Transaction tx(*db);
    Statement insert(*db, "INSERT INTO projections(id, agent_id, scope, proj_type, content, "
                          "weight, status) VALUES (?1, 'a', ?2, ?3, ?4, ?5, ?6)");
    const char* scopes[] = {"acme", "acme:plans", "other"};
    // "active" stands twice, so about half the rows are active and a quarter each blocking and
    // paused.
    const char* statuses[] = {"active", "active", "blocking", "paused"};
    for (std::int64_t i = 0; i < count; ++i) {
        std::string content = "note " + std::to_string(i);
        // The two mentions overlap: row 30 reads "note 30 about Acme and widgets". The content has
        // a capital A, while the benchmarks ask for "acme".
        if (i % 10 == 0) {
            content += " about Acme";
        }
        if (i % 3 == 0) {
            content += " and widgets";
        }
        insert.bindText(1, "p" + std::to_string(i));
        // Every fourth row has a NULL scope and takes no draw from the generator.
        if (i % 4 == 0) {
            insert.bindNull(2);
        } else {
            insert.bindText(2, scopes[rng() % 3]);
        }
        // Row numbers divisible by 20 are also divisible by 4 and 10, so each CONSTRAINT row has a
        // NULL scope and mentions Acme.
        insert.bindText(3, i % 20 == 0 ? "CONSTRAINT" : "NOTE")
            .bindText(4, content)
            .bindDouble(5, static_cast<double>(rng() % 1000) / 1000.0)
            .bindText(6, statuses[rng() % 4]);
        insert.stepDone();
        // SQLite refuses new bindings on a statement that has been stepped and not reset. All six
        // parameters are bound again on each pass, so nothing carries over from the row before.
        insert.reset();
    }
    tx.commit();
    return *db;
}

void BM_LoaderStatementOnly(benchmark::State& state) {
    // Fetched before the loop, so building the database stays out of the measured time.
    const Database& db = projectionsDb(state.range(0));
    for (auto _ : state) {
        // Prepared inside the loop, so each iteration pays for the preparation as well as the
        // scan.
        Statement stmt(db, ontology_sqlite::sql::kLoadAgentProjectionsSql);
        stmt.bindText(1, "a");
        std::int64_t rows = 0;
        // Rows are only counted and no column is read, which leaves the cost of stepping alone.
        while (stmt.step()) {
            ++rows;
        }
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_LoaderStatementOnly)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Relevance(benchmark::State& state) {
    const Database& db = projectionsDb(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ontology_sqlite::materializeRelevanceProjections(
            db, "a", "acme", "widgets", "acme:plans", 15));
    }
}
BENCHMARK(BM_Relevance)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_PackProjections(benchmark::State& state) {
    const Database& db = projectionsDb(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ontology_sqlite::materializePackProjections(db, "a", "acme", std::nullopt, "", 15));
    }
}
BENCHMARK(BM_PackProjections)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// User "u" with `count` memory projections of packable types, each with about 1 KiB of
// metadata; one in fifty carries the scope "player:7".
const Database& memoryDb(std::int64_t count) {
    static std::map<std::int64_t, std::unique_ptr<Database>> dbs;
    auto& db = dbs[count];
    if (db) {
        return *db;
    }
    db = std::make_unique<Database>(Database::openInMemory());
    db->applyStandaloneSchema();
    // The single parent item, which every projection below names as its item_id.
    db->exec("INSERT INTO memory_items(id, user_id, content) VALUES ('i', 'u', 'x')");
    facet_sqlite::Transaction tx(*db);
    Statement insert(*db, "INSERT INTO memory_projections(id, item_id, user_id, "
                          "projection_type, content, rank_hint, confidence, metadata_json, "
                          "facets_json) VALUES (?1, 'i', 'u', ?2, ?3, ?4, 0.5, ?5, '{}')");
    // With scope "player:7" the JSON around the filler takes 29 bytes, so the metadata comes to
    // 1029 bytes.
    const std::string filler(1000, 'x');
    const char* types[] = {"FACT", "NOTE", "GOAL", "canonical"};
    for (std::int64_t i = 0; i < count; ++i) {
        // Row 7 also gets "player:7", from its own number, so 10000 rows hold 201 in that scope:
        // 200 multiples of 50 and this one.
        const std::string scope = i % 50 == 0 ? "player:7" : "player:" + std::to_string(i);
        // Text, type and rank follow from the row number without a generator. In scope "player:7",
        // "alpha" falls on row 7 and the multiples of 350, 30 rows out of 10000.
        insert.bindText(1, "m" + std::to_string(i))
            .bindText(2, types[i % 4])
            .bindText(3, "memory " + std::to_string(i) + (i % 7 == 0 ? " alpha" : ""))
            .bindDouble(4, static_cast<double>(i % 100) / 100.0)
            .bindText(5, R"({"scope":")" + scope + R"(","pad":")" + filler + R"("})");
        insert.stepDone();
        insert.reset();
    }
    tx.commit();
    return *db;
}

void BM_PackContextScopedOnly(benchmark::State& state) {
    const Database& db = memoryDb(state.range(0));
    // The second argument is a flag: 0 leaves the scope unset, anything else selects "player:7".
    // The view points at a string literal, so it stays valid throughout.
    const std::optional<std::string_view> scope =
        state.range(1) != 0 ? std::optional<std::string_view>("player:7") : std::nullopt;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pragma_sqlite::packContextScoped(db, "u", "alpha", scope, 15));
    }
}
BENCHMARK(BM_PackContextScopedOnly)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_PackDocument(benchmark::State& state) {
    const Database& db = memoryDb(state.range(0));
    const std::optional<std::string_view> scope =
        state.range(1) != 0 ? std::optional<std::string_view>("player:7") : std::nullopt;
    for (auto _ : state) {
        // The same call as in BM_PackContextScopedOnly, so the difference between the two at equal
        // arguments is the cost of encoding the document.
        const auto rows = pragma_sqlite::packContextScoped(db, "u", "alpha", scope, 15);
        benchmark::DoNotOptimize(toon_exports::encodePackContextAlloc("u", "alpha", scope, rows));
    }
}
// The same four argument pairs as BM_PackContextScopedOnly, so that each result has its
// counterpart.
BENCHMARK(BM_PackDocument)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

// 10^6 graph entities of workspace w, one in a hundred a projection result.
const Database& graphDb() {
    // There is only one size, so a single pointer serves instead of a map by count.
    static std::unique_ptr<Database> db;
    if (db) {
        return *db;
    }
    db = std::make_unique<Database>(Database::openInMemory());
    db->applyStandaloneSchema();
    db->exec("INSERT INTO workspaces(id, workspace_id) VALUES ('w', 'w')");
    facet_sqlite::Transaction tx(*db);
    Statement insert(*db, "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, "
                          "confidence, metadata_json) VALUES (?1, 'w', ?2, ?3, 0.5, ?4)");
    // Ids run from 1 to 1000000 inclusive, which makes 10000 projection results. Entity 500000 is
    // one of them and carries "pr500000", the id BM_ProjectionGetLookup asks for; changing the
    // count or the divisor can leave that look-up without a match.
    for (std::int64_t id = 1; id <= 1000000; ++id) {
        const bool result = id % 100 == 0;
        insert.bindInt64(1, id)
            .bindText(2, result ? "ProjectionResult" : "Company")
            .bindText(3, "e" + std::to_string(id))
            .bindText(4, result ? R"({"projection_id":"pr)" + std::to_string(id) + R"("})"
                                : std::string("{}"));
        insert.stepDone();
        insert.reset();
    }
    tx.commit();
    return *db;
}

void BM_ProjectionGetLookup(benchmark::State& state) {
    const Database& db = graphDb();
    for (auto _ : state) {
        // A new string for each iteration, so output doesn't pile up across iterations. It is
        // declared before the writer that refers to it and so outlives it.
        std::string out;
        json_writer::Writer w(out);
        w.beginArray();
        benchmark::DoNotOptimize(graph_sqlite::writeProjectionEntities(
            w, db, "w", "pr500000", std::nullopt, "ProjectionResult", "projection_id"));
        w.endArray();
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ProjectionGetLookup)->Unit(benchmark::kMicrosecond);

} // namespace
