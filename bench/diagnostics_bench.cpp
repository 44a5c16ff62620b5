// The graph diagnostics report over 100k entities and 300k relations with 10 gap rules (half of
// them with three filter conditions): the whole report capped at 200 issues and unbounded, each
// step's scan on its own, and beside them the same rule violations computed by one set-based
// SQL statement per rule; and the import of a 10k-rule gap-rules file. Deterministic data
// (fixed seed), in-memory databases.
#include "base/json_writer.hpp"
#include "quality/graph_diagnostics.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace gd = graph_diagnostics;
using facet_sqlite::Database;
using facet_sqlite::Statement;

// Entity ids run from 1 to kEntities, and relation endpoints are drawn from the same range, so
// each relation joins two entities that exist.
constexpr std::int64_t kEntities = 100000;
constexpr std::int64_t kRelations = 300000;
// Entity types are T0 to T4 and relation types R0 to R4. Entities take their type from i % kTypes,
// so each type has exactly 20,000 of them; relations draw theirs at random.
constexpr int kTypes = 5;

const char* const kStatus[] = {"active", "inactive", "pending"};
const char* const kTier[] = {"gold", "silver", "bronze", "tin"};

// One description of a rule with two readers: benchDb stores it as a gap rule and
// BM_StepRulesSetBased turns it into SQL. Their violation counts are comparable only while both
// translate every field the same way.
struct BenchRule {
    int type;
    int relation;
    std::string direction;
    std::int64_t min;
    std::int64_t max; // 0: none
    bool filtered;
};

// The rules are a pure function of the index, so each call returns the same list in the same
// order.
std::vector<BenchRule> benchRules() {
    std::vector<BenchRule> rules;
    const char* const directions[] = {"out", "in", "either"};
    for (int i = 0; i < 10; ++i) {
        // Rule 7, for example, is type 2, relation 21 % 5 = 1, direction "in", min 2, no max,
        // filtered. Even rules have a maximum of 4 and no filter, odd ones a filter and no
        // maximum.
        rules.push_back({i % kTypes, (i * 3) % kTypes, directions[i % 3], 1 + i % 3,
                         i % 2 == 0 ? 4 : 0, i % 2 == 1});
    }
    return rules;
}

// The three conditions of a filtered rule, as a gap rule's metadata and as SQL over json_extract.
constexpr std::string_view kFilterJson =
    R"({"entity_filter":{"metadata":{"status":{"one_of":["active","pending"]},)"
    R"("tier":{"not_one_of":["tin"]},"region":{"eq":2}}}})";
// Starts with AND and uses the alias e, so it can only be appended to a WHERE clause over
// graph_entity e. The coalesce keeps an entity without a tier, since NULL <> 'tin' would drop it.
// About 2/3 * 3/4 * 1/4 = 1/8 of the entities pass, some 2,500 per type.
constexpr std::string_view kFilterSql =
    " AND json_extract(e.metadata_json, '$.status') IN ('active', 'pending')"
    " AND coalesce(json_extract(e.metadata_json, '$.tier'), '') <> 'tin'"
    " AND json_extract(e.metadata_json, '$.region') = 2";

// Built on the first call and then shared, so the benchmarks that use it must only read. They call
// it before their timing loop, which keeps the build out of the measurement.
const Database& benchDb() {
    static std::unique_ptr<Database> db;
    if (db) {
        return *db;
    }
    db = std::make_unique<Database>(Database::openInMemory());
    db->applyStandaloneSchema();
    // One generator feeds the entities and then the relations, so an added draw in the entity loop
    // also changes every relation.
    std::mt19937_64 rng(42);
    facet_sqlite::Transaction tx(*db);
    db->exec("INSERT INTO workspaces (id, workspace_id) VALUES ('b', 'b');"
             "INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('b::core', 'b', "
             "'core')");
    {
        Statement entity(*db, "INSERT INTO graph_entity (entity_id, workspace_id, entity_type, "
                              "name, metadata_json) VALUES (?1, 'b', ?2, ?3, ?4)");
        for (std::int64_t i = 1; i <= kEntities; ++i) {
            // The region is written without quotes, as a JSON number, because both forms of the
            // filter compare it with the number 2.
            const std::string metadata = std::string(R"({"status":")") + kStatus[rng() % 3] +
                                         R"(","tier":")" + kTier[rng() % 4] + R"(","region":)" +
                                         std::to_string(rng() % 4) + "}";
            entity.bindInt64(1, i)
                .bindText(2, "T" + std::to_string(i % kTypes))
                .bindText(3, "entity " + std::to_string(i))
                .bindText(4, metadata);
            entity.stepDone();
            entity.reset();
        }
    }
    {
        Statement relation(*db,
                           "INSERT INTO graph_relation (relation_id, workspace_id, "
                           "relation_type, source_id, target_id) VALUES (?1, 'b', ?2, ?3, ?4)");
        for (std::int64_t i = 1; i <= kRelations; ++i) {
            // Source and target are drawn independently, so self relations and repeated pairs can
            // occur. An entity is the source of three relations on average and the target of
            // three, about 0.6 of each per relation type; around 250 entities end up with no
            // relation at all.
            relation.bindInt64(1, i)
                .bindText(2, "R" + std::to_string(rng() % kTypes))
                .bindInt64(3, static_cast<std::int64_t>(1 + rng() % kEntities))
                .bindInt64(4, static_cast<std::int64_t>(1 + rng() % kEntities));
            relation.stepDone();
            relation.reset();
        }
    }
    {
        Statement rule(*db,
                       "INSERT INTO graph_gap_rules (rule_id, ontology_id, workspace_id, "
                       "entity_type, relation_type, direction, min_count, max_count, label, "
                       "metadata_json) VALUES (?1, 'b::core', 'b', ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        int n = 0;
        for (const BenchRule& r : benchRules()) {
            // A max of 0 is stored as NULL, not as 0: a stored 0 would be a real upper bound that
            // a single relation exceeds.
            rule.bindText(1, "rule" + std::to_string(n++))
                .bindText(2, "T" + std::to_string(r.type))
                .bindText(3, "R" + std::to_string(r.relation))
                .bindText(4, r.direction)
                .bindInt64(5, r.min)
                .bindOptionalInt64(6, r.max == 0 ? std::nullopt : std::optional(r.max))
                .bindText(7, "rule label")
                .bindText(8, r.filtered ? kFilterJson : "{}");
            rule.stepDone();
            rule.reset();
        }
    }
    tx.commit();
    return *db;
}

// Body shared by the three report benchmarks. The data does not change between iterations, so the
// issue count of the last report stands for all of them.
void reportWith(benchmark::State& state, std::uint64_t limit, std::uint64_t small_max) {
    const Database& db = benchDb();
    std::size_t issues = 0;
    for (auto _ : state) {
        const gd::Report report = gd::buildReport(
            db, {.workspace_id = "b", .limit = limit, .component_small_max = small_max});
        issues = report.issues.size();
        benchmark::DoNotOptimize(issues);
    }
    state.counters["issues"] = static_cast<double>(issues);
    state.SetItemsProcessed(state.iterations() * (kEntities + kRelations));
}

void BM_ReportLimit200(benchmark::State& state) {
    reportWith(state, 200, 2);
}
BENCHMARK(BM_ReportLimit200)->Unit(benchmark::kMillisecond);

void BM_ReportUnbounded(benchmark::State& state) {
    // UINT64_MAX serves as "no limit", more than the number of issues this data can yield.
    reportWith(state, UINT64_MAX, 2);
}
BENCHMARK(BM_ReportUnbounded)->Unit(benchmark::kMillisecond);

// The unbounded report without the component step; the difference to the one above is that
// step's cost.
void BM_ReportUnboundedWithoutComponents(benchmark::State& state) {
    reportWith(state, UINT64_MAX, 0);
}
BENCHMARK(BM_ReportUnboundedWithoutComponents)->Unit(benchmark::kMillisecond);

// The rule step through the module's own operations: load, filter, count every subject.
void BM_StepRules(benchmark::State& state) {
    const Database& db = benchDb();
    std::int64_t violations = 0;
    std::int64_t subjects = 0;
    for (auto _ : state) {
        violations = 0;
        subjects = 0;
        const std::vector<gd::GapRule> rules = gd::loadRules(db, "b::core", "b");
        Statement stmt(db, gd::sql::kRuleSubjects);
        gd::RuleRelationCounter counter(db);
        for (const gd::GapRule& rule : rules) {
            const gd::RuleFilter filter = gd::RuleFilter::init(rule.metadata_json);
            stmt.reset();
            stmt.bindText(1, "b").bindText(2, rule.entity_type);
            while (stmt.step()) {
                // Counted before the filter, so the reported throughput includes the entities a
                // filter rejects.
                ++subjects;
                // Filtering first spares the relation count for about seven in eight entities of a
                // filtered rule.
                if (!filter.matches(stmt.columnTextView(1))) {
                    continue;
                }
                const std::int64_t count =
                    counter.count(static_cast<std::uint64_t>(stmt.columnInt64(0)), rule);
                // With min 1 and max 4, counts of 0 and 5 are violations and 1 to 4 are not.
                // Without a maximum only the lower bound applies.
                if (count < rule.min_count || (rule.max_count && count > *rule.max_count)) {
                    ++violations;
                }
            }
        }
    }
    state.counters["violations"] = static_cast<double>(violations);
    state.SetItemsProcessed(state.iterations() * subjects);
}
BENCHMARK(BM_StepRules)->Unit(benchmark::kMillisecond);

// The same violations by one grouped statement per rule, for comparison.
void BM_StepRulesSetBased(benchmark::State& state) {
    const Database& db = benchDb();
    std::vector<std::string> statements;
    for (const BenchRule& r : benchRules()) {
        // Ends with the parenthesis that closes the subquery, so each count below must have this
        // as its last part.
        const std::string match = " AND r.relation_type = 'R" + std::to_string(r.relation) +
                                  "' AND r.deprecated_at IS NULL AND r.workspace_id = 'b')";
        const std::string out = "(SELECT COUNT(*) FROM graph_relation r WHERE r.source_id = "
                                "e.entity_id" +
                                match;
        const std::string in = "(SELECT COUNT(*) FROM graph_relation r WHERE r.target_id = "
                               "e.entity_id" +
                               match;
        // "either" as two indexed counts, the self relation once.
        const std::string in_not_self =
            "(SELECT COUNT(*) FROM graph_relation r WHERE r.target_id = e.entity_id AND "
            "r.source_id <> e.entity_id" +
            match;
        // For relations 7→7, 7→9 and 3→7, entity 7 has out = 2 and in_not_self = 1, so "either"
        // gives 3; adding the plain in count would give 4.
        const std::string count = r.direction == "out"  ? out
                                  : r.direction == "in" ? in
                                                        : out + " + " + in_not_self;
        // The bounds sit in an outer query because n is computed in the inner one. Rule 0 ends in
        // "n < 1 OR n > 4", rule 1 in "n < 2".
        statements.push_back(
            "SELECT COUNT(*) FROM (SELECT e.entity_id, " + count +
            " AS n FROM graph_entity e WHERE e.workspace_id = 'b' AND e.entity_type = 'T" +
            std::to_string(r.type) + "' AND e.deprecated_at IS NULL" +
            (r.filtered ? std::string(kFilterSql) : std::string()) + ") WHERE n < " +
            std::to_string(r.min) + (r.max != 0 ? " OR n > " + std::to_string(r.max) : ""));
    }
    std::int64_t violations = 0;
    for (auto _ : state) {
        violations = 0;
        for (const std::string& sql : statements) {
            Statement stmt(db, sql);
            // COUNT(*) without GROUP BY yields exactly one row, even when nothing matches, so a
            // single step is enough.
            stmt.step();
            violations += stmt.columnInt64(0);
        }
    }
    state.counters["violations"] = static_cast<double>(violations);
}
BENCHMARK(BM_StepRulesSetBased)->Unit(benchmark::kMillisecond);

// Each scan of the structural steps, unbounded.
void scanAll(benchmark::State& state, std::string_view sql, bool ontology_first) {
    const Database& db = benchDb();
    std::int64_t rows = 0;
    for (auto _ : state) {
        rows = 0;
        Statement stmt(db, sql);
        int next = 1;
        if (ontology_first) {
            stmt.bindText(next++, "b::core");
        }
        stmt.bindText(next++, "b");
        // The limit is bound only where the text contains LIMIT in capitals, as binding a
        // parameter the statement lacks is an error in SQLite. INT64_MAX lets every row through.
        if (sql.find("LIMIT") != std::string_view::npos) {
            stmt.bindInt64(next, INT64_MAX);
        }
        while (stmt.step()) {
            ++rows;
        }
    }
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_StepMismatches(benchmark::State& state) {
    scanAll(state, gd::sql::kRelationTypeMismatches, true);
}
BENCHMARK(BM_StepMismatches)->Unit(benchmark::kMillisecond);

void BM_StepIsolated(benchmark::State& state) {
    scanAll(state, gd::sql::kIsolatedEntities, false);
}
BENCHMARK(BM_StepIsolated)->Unit(benchmark::kMillisecond);

// Measures only the fetching of nodes and edges; no components are formed from them here.
void BM_StepComponentNodesAndEdges(benchmark::State& state) {
    const Database& db = benchDb();
    for (auto _ : state) {
        for (const std::string_view sql : {gd::sql::kComponentNodes, gd::sql::kComponentEdges}) {
            Statement stmt(db, sql);
            stmt.bindText(1, "b");
            while (stmt.step()) {
                benchmark::DoNotOptimize(stmt.columnInt64(0));
            }
        }
    }
}
BENCHMARK(BM_StepComponentNodesAndEdges)->Unit(benchmark::kMillisecond);

void BM_StepEntityEvidence(benchmark::State& state) {
    scanAll(state, gd::sql::kEntitiesWithoutEvidence, false);
}
BENCHMARK(BM_StepEntityEvidence)->Unit(benchmark::kMillisecond);

void BM_StepRelationEvidence(benchmark::State& state) {
    scanAll(state, gd::sql::kRelationsWithoutEvidence, false);
}
BENCHMARK(BM_StepRelationEvidence)->Unit(benchmark::kMillisecond);

// A 10k-rule file into a store that already holds the same rules (every row an update).
void BM_Import10kRules(benchmark::State& state) {
    // The import writes rules, so it gets a database of its own; in benchDb they would join the
    // ten rules the other benchmarks evaluate.
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    db.exec("INSERT INTO workspaces (id, workspace_id) VALUES ('b', 'b');"
            "INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('b::core', 'b', "
            "'core')");
    std::string text;
    json_writer::Writer w(text);
    w.beginObject();
    w.key("ontology_id");
    w.string("b::core");
    w.key("workspace_id");
    w.string("b");
    w.key("rules");
    w.beginArray();
    // Type, relation and minimum repeat together every 5 * 7 * 3 = 105 rules, so the rule id is
    // what keeps all 10,000 distinct.
    for (int i = 0; i < 10000; ++i) {
        w.beginObject();
        w.key("rule_id");
        w.string("rule" + std::to_string(i));
        w.key("entity_type");
        w.string("T" + std::to_string(i % kTypes));
        w.key("relation_type");
        w.string("R" + std::to_string(i % 7));
        w.key("min_count");
        w.integer(1 + i % 3);
        w.key("label");
        w.string("rule number " + std::to_string(i));
        w.key("metadata_json");
        // The filter goes in as a string that holds JSON text, not as a nested object.
        w.string(kFilterJson);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    for (auto _ : state) {
        benchmark::DoNotOptimize(gd::importRulesJson(db, text));
    }
    state.SetItemsProcessed(state.iterations() * 10000);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Import10kRules)->Unit(benchmark::kMillisecond);

} // namespace
