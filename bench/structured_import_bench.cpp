// Structured-import apply: a first apply of 10^5 facets rows (one contract relation derived per
// row) plus 10^5 edges rows, beside plain prepared INSERTs of the same facts, entities, relations
// and provenance rows in one transaction; the append and ignore-duplicates reruns; a reset over
// 10^6 tagged rows; the orphan audit over 10^6 entities.
//
// Every case runs on a file database copied from a schema template (outside the timing).
// Besides rows/s, the apply cases report `lock_hold_ms`, the time from "BEGIN IMMEDIATE" to
// "COMMIT" as SQLite's statement trace sees them (the time other writers wait), and
// `peak_rss_MiB`, the process's resident high-water mark during the case.
#include "peak_memory.hpp"

#include "base/fd_io.hpp"
#include "store/facet_sqlite.hpp"
#include "structured_import/structured_import_apply.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace si = structured_import;

// Rows in each of the two CSV files, and the length of the ring the edges form. The apply cases
// and the plain inserts count 2 * kRows items an iteration, so a change here moves all of them
// together.
constexpr int kRows = 100000;

// Paths of the shared inputs. The directory name carries the process id, so two runs at the same
// time don't write over each other's files.
struct Files {
    fs::path dir;
    std::string schema;
    std::string facets;
    std::string edges;
    std::string mapping;
};

// Written once per process: the schema template, the facets and edges files and the mapping.
const Files& files() {
    // Built by the first call and kept for the process. That call is made before a case's loop or
    // while its timer is paused, so writing the files is in no measurement.
    static const Files made = [] {
        Files f;
        f.dir = fs::temp_directory_path() / ("quellfin_si_bench_" + std::to_string(getpid()));
        fs::create_directories(f.dir);
        f.schema = (f.dir / "schema.sqlite").string();
        // The temporary connection ends with this statement, before freshDatabase copies the file
        // by its path.
        facet_sqlite::Database::open(f.schema).applyStandaloneSchema();
        std::string facets = "workspace_id,source_ref,schema_id,content,facets\n";
        std::string edges = "workspace_id,source,target,label,confidence,metadata_json\n";
        for (int i = 0; i < kRows; ++i) {
            const std::string n = std::to_string(i);
            // The facets column is JSON inside a quoted CSV field, so each inner quote is doubled.
            // Row 5001 gets account_ref "1" (5001 % 5000) and score 5001.5. The modulus spreads
            // 100,000 customers over 5000 accounts, 20 to each.
            facets += "w1,customer:" + n + ",crm.customer,Customer " + n +
                      ",\"{\"\"entity_type\"\":\"\"customer\"\",\"\"account_ref\"\":\"\"" +
                      std::to_string(i % 5000) + "\"\",\"\"score\"\":" + n + ".5}\"\n";
            // The edges close into a ring: customer 0 points at 1, and 99999 at (99999 + 1) %
            // 100000 = 0. Every target is therefore a source_ref of the facets file.
            edges += "w1,customer:" + n + ",customer:" + std::to_string((i + 1) % kRows) +
                     ",knows,0.7,\"{\"\"since\"\":\"\"2020\"\"}\"\n";
        }
        f.facets = (f.dir / "facets.csv").string();
        f.edges = (f.dir / "edges.csv").string();
        f.mapping = (f.dir / "map.json").string();
        fd_io::writeFileAtomically(f.facets, facets);
        fd_io::writeFileAtomically(f.edges, edges);
        // The mapping names account_ref, the key written into each row's facets above. Rename both
        // together, or the rows no longer carry what the contract relation is derived from.
        fd_io::writeFileAtomically(
            f.mapping, R"({"workspace_id":"w1","contract_relations":[{"source_type":"account",)"
                       R"("target_type":"customer","edge_label":"owned_by",)"
                       R"("source_ref_column":"account_ref"}]})");
        return f;
    }();
    return made;
}

std::string freshDatabase(const std::string& name) {
    // A case asks for the same name in each iteration, and copy_file without an overwrite option
    // throws when the target exists, so the old file goes first. Removing a file that isn't there
    // is no error.
    const std::string path = (files().dir / name).string();
    fs::remove(path);
    fs::copy_file(files().schema, path);
    return path;
}

// Parses the mapping file on every call, so the cases call it before their loop or with the timer
// paused. The workspace must stay the "w1" that the CSV rows and the mapping carry.
si::ApplyOptions applyOptions(si::ImportMode::Value mode) {
    si::ApplyOptions o;
    o.workspace_id = "w1";
    o.ontology_id = "w1";
    o.facets_path = files().facets;
    o.edges_path = files().edges;
    o.mapping_path = files().mapping;
    o.mapping = si::readMappingContract(files().mapping);
    o.mode = mode;
    return o;
}

// The write-lock hold of the runs on one connection, from SQLite's statement trace.
class LockClock {
  public:
    // SQLite keeps the pointer to this object, which is why copying is deleted. A connection has
    // one trace callback, so a second clock on the same connection would replace the first.
    explicit LockClock(const facet_sqlite::Database& db) : db_(db.handle()) {
        sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &LockClock::onStatement, this);
    }
    // Needs the connection still open. Both users declare the clock after the database, and locals
    // are destroyed in reverse order.
    ~LockClock() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
    LockClock(const LockClock&) = delete;
    LockClock& operator=(const LockClock&) = delete;

    double totalMs() const { return total_ms_; }

  private:
    // SQLite calls this as a statement starts to run, with its SQL text. The comparison is exact:
    // a transaction opened with other wording or letter case is not measured.
    static int onStatement(unsigned /*type*/, void* self, void* /*stmt*/, void* sql) {
        auto* clock = static_cast<LockClock*>(self);
        const std::string_view text(static_cast<const char*>(sql));
        const auto now = std::chrono::steady_clock::now();
        if (text == "BEGIN IMMEDIATE") {
            // Taken as BEGIN IMMEDIATE starts, so any wait for the lock is part of the figure.
            clock->begun_ = now;
        } else if (text == "COMMIT") {
            // Transactions add up: holds of 300 ms and 200 ms give 500. The trace fires before
            // COMMIT does its work, so the commit itself is not in the sum. It counts on a BEGIN
            // IMMEDIATE having set begun_ first.
            clock->total_ms_ +=
                std::chrono::duration<double, std::milli>(now - clock->begun_).count();
        }
        return 0;
    }

    sqlite3* db_;
    std::chrono::steady_clock::time_point begun_{};
    double total_ms_ = 0.0;
};

// For a clock that lived through the whole loop, as in rerun: its total is divided by the
// iterations. BM_ApplyFirst has a new clock per iteration and sums them itself.
void reportApply(benchmark::State& state, const LockClock& clock, double peak_mib) {
    const auto runs = static_cast<double>(state.iterations());
    // Facets rows and edges rows.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kRows);
    state.counters["lock_hold_ms"] = clock.totalMs() / runs;
    state.counters["peak_rss_MiB"] = peak_mib;
}

void BM_PlainInserts(benchmark::State& state) {
    double peak = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        const facet_sqlite::Database db =
            facet_sqlite::Database::open(freshDatabase("plain.sqlite"));
        // The parent rows that the inserts below name as 'w1', written before the timer resumes.
        db.exec(
            "INSERT INTO workspaces(workspace_id, label) VALUES ('w1', 'w1');"
            "INSERT INTO ontologies(ontology_id, workspace_id, name) VALUES ('w1', 'w1', 'w1')");
        // Restarts the high-water mark after the setup, so that the peak read after COMMIT belongs
        // to the inserts.
        bench_memory::resetPeakMemory();
        state.ResumeTiming();
        db.exec("BEGIN IMMEDIATE");
        {
            // Each statement is prepared once and reused for all rows. The inner block destroys
            // the four before COMMIT, within the timed part. Here ?3 fills both facets and
            // facets_json from one binding.
            facet_sqlite::Statement fact(
                db, "INSERT INTO agent_facts(id, schema_id, content, facets, facets_json, "
                    "workspace_id, source_ref, doc_id) VALUES (?1, 'crm.customer', ?2, ?3, ?3, "
                    "'w1', ?4, ?5)");
            facet_sqlite::Statement entity(
                db, "INSERT INTO entities_raw(workspace_id, ontology_id, external_id, entity_type, "
                    "name, confidence, metadata_json) VALUES ('w1', 'w1', ?1, ?2, ?3, 0.9, ?4)");
            facet_sqlite::Statement relation(
                db, "INSERT INTO relations_raw(workspace_id, ontology_id, external_id, edge_type, "
                    "source_entity_id, target_entity_id, confidence, metadata_json) "
                    "VALUES ('w1', 'w1', ?1, 'knows', ?2, ?3, 0.7, '{}')");
            // Takes the SQL text from the import's own header, so the eight bindings below must
            // follow that statement's parameter order.
            facet_sqlite::Statement provenance(db, si::sql::kUpsertProvenance);
            for (int i = 0; i < kRows; ++i) {
                const std::string n = std::to_string(i);
                const std::string ref = "customer:" + n;
                const std::string facets = R"({"source":"structured_import","n":")" + n + "\"}";
                // SQLite refuses new bindings on a statement that was stepped and not reset, so
                // each reset comes before the binds.
                fact.reset();
                fact.bindText(1, "facet_" + n).bindText(2, "Customer " + n).bindText(3, facets);
                fact.bindText(4, ref).bindInt64(5, i + 1);
                fact.stepDone();
                entity.reset();
                entity.bindText(1, ref).bindText(2, "w1:customer").bindText(3, "Customer " + n);
                entity.bindText(4, facets);
                entity.stepDone();
                provenance.reset();
                provenance.bindText(1, "w1").bindText(2, ref).bindText(3, "structured_import");
                provenance.bindNull(4).bindText(5, n).bindText(6, "facet_" + n).bindText(7, ref);
                provenance.bindText(8, "[]");
                provenance.stepDone();
            }
            // A second pass, because relation i points at entity i + 2, which would not be there
            // yet in the first loop.
            for (int i = 0; i < kRows; ++i) {
                relation.reset();
                // Counts on the entities having received ids 1 to kRows in insertion order in the
                // fresh database, so customer i is entity i + 1. For i = 99999 the source is
                // 100000 and the target 100000 % 100000 + 1 = 1.
                relation.bindText(1, std::to_string(i)).bindInt64(2, i + 1);
                relation.bindInt64(3, (i + 1) % kRows + 1);
                relation.stepDone();
            }
        }
        db.exec("COMMIT");
        state.PauseTiming();
        // Overwritten in each iteration, so the counter shows the last one's peak.
        peak = bench_memory::peakMemoryMb();
        state.ResumeTiming();
    }
    // Counts input rows, not inserts: 400,000 inserts an iteration are 200,000 items, which keeps
    // the rate comparable with the apply cases.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kRows);
    state.counters["peak_rss_MiB"] = peak;
}
// A fixed count keeps the library from raising the iterations until its minimum time is reached,
// which would repeat the costly setup.
BENCHMARK(BM_PlainInserts)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ApplyFirst(benchmark::State& state) {
    double peak = 0.0;
    double lock_ms = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        const facet_sqlite::Database db =
            facet_sqlite::Database::open(freshDatabase("first.sqlite"));
        const si::ApplyOptions options = applyOptions(si::ImportMode::append);
        bench_memory::resetPeakMemory();
        // Tied to this iteration's connection, so its total must be added to lock_ms before the
        // scope ends.
        const LockClock clock(db);
        state.ResumeTiming();
        benchmark::DoNotOptimize(si::applyImportReady(db, options));
        state.PauseTiming();
        peak = bench_memory::peakMemoryMb();
        lock_ms += clock.totalMs();
        // The timer runs again before the scope closes, so the connection's teardown is timed here
        // just as in BM_PlainInserts.
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kRows);
    state.counters["lock_hold_ms"] = lock_ms / static_cast<double>(state.iterations());
    state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_ApplyFirst)->Unit(benchmark::kMillisecond)->Iterations(2);

// A rerun of the same files on a database that already holds them.
void rerun(benchmark::State& state, si::ImportMode::Value mode) {
    const std::string path = freshDatabase("rerun.sqlite");
    const facet_sqlite::Database db = facet_sqlite::Database::open(path);
    // The first apply fills the database before the peak is reset and the clock attached, so
    // neither its memory peak nor its lock hold is reported.
    si::applyImportReady(db, applyOptions(si::ImportMode::append));
    const si::ApplyOptions options = applyOptions(mode);
    bench_memory::resetPeakMemory();
    const LockClock clock(db);
    // All iterations share one database: the second rerun starts from what the first one left.
    for (auto _ : state) {
        benchmark::DoNotOptimize(si::applyImportReady(db, options));
    }
    reportApply(state, clock, bench_memory::peakMemoryMb());
}

void BM_ApplyAppendRerun(benchmark::State& state) {
    rerun(state, si::ImportMode::append);
}
BENCHMARK(BM_ApplyAppendRerun)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ApplyIgnoreDuplicatesRerun(benchmark::State& state) {
    rerun(state, si::ImportMode::ignore_duplicates);
}
BENCHMARK(BM_ApplyIgnoreDuplicatesRerun)->Unit(benchmark::kMillisecond)->Iterations(2);

// 250,000 tagged rows in each of the four tables the purge clears: 10^6 in all.
constexpr std::string_view kPlantTagged = R"sql(
PRAGMA foreign_keys = OFF;
BEGIN;
WITH RECURSIVE s(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM s WHERE value < 250000)
INSERT INTO agent_facts(id, schema_id, content, facets_json, workspace_id, source_ref, doc_id)
  SELECT 'f' || value, 's', 'c', '{"source":"fake_data"}', 'w1', 'r:' || value, value
  FROM s;
WITH RECURSIVE s(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM s WHERE value < 250000)
INSERT INTO entities_raw(entity_id, workspace_id, ontology_id, external_id, entity_type, name,
                         metadata_json)
  SELECT value, 'w1', 'w1', 'e:' || value, 'w1:e', 'e' || value, '{"source":"structured_import"}'
  FROM s;
WITH RECURSIVE s(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM s WHERE value < 250000)
INSERT INTO relations_raw(workspace_id, ontology_id, external_id, edge_type, source_entity_id,
                          target_entity_id, metadata_json)
  SELECT 'w1', 'w1', 'x:' || value, 'knows', value, value % 250000 + 1,
         '{"source":"structured_import"}'
  FROM s;
WITH RECURSIVE s(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM s WHERE value < 250000)
INSERT INTO structured_import_provenance(workspace_id, source_ref, source_tag)
  SELECT 'w1', 'r:' || value, 'structured_import' FROM s;
COMMIT;
PRAGMA foreign_keys = ON;
)sql";

void BM_ResetOverMillionTaggedRows(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const facet_sqlite::Database db =
            facet_sqlite::Database::open(freshDatabase("reset.sqlite"));
        // Must run before the BEGIN IMMEDIATE below: the script opens its own transaction, which
        // SQLite does not nest, and foreign_keys can't be switched inside one.
        db.exec(kPlantTagged);
        // Opened before the timer resumes and rolled back after it pauses, so the figure is the
        // purge alone, with neither lock acquisition nor commit.
        db.exec("BEGIN IMMEDIATE");
        state.ResumeTiming();
        si::purgeTaggedImport(db, "w1", "structured_import");
        state.PauseTiming();
        db.exec("ROLLBACK");
        state.ResumeTiming();
    }
    // 4 * 250,000 rows. The number is written out, so it has to follow the limits in kPlantTagged.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000000);
}
BENCHMARK(BM_ResetOverMillionTaggedRows)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_OrphanAuditMillionEntities(benchmark::State& state) {
    const facet_sqlite::Database db = facet_sqlite::Database::open(freshDatabase("audit.sqlite"));
    // Relation n joins entities 2n and 2n + 1, so the 400,000 relations touch entities 2 to
    // 800,001 once each. Entity 1 and entities 800,002 to 1,000,000 are left without a relation,
    // 200,000 in all.
    db.exec(R"sql(
        PRAGMA foreign_keys = OFF;
        BEGIN;
        WITH RECURSIVE s(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM s WHERE value < 1000000)
INSERT INTO entities_raw(entity_id, workspace_id, ontology_id, external_id, entity_type,
                                 name, metadata_json)
          SELECT value, 'w1', 'w1', 'e:' || value, 'w1:e', 'e' || value,
                 '{"source":"structured_import"}'
          FROM s;
        WITH RECURSIVE s(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM s WHERE value < 400000)
INSERT INTO relations_raw(workspace_id, ontology_id, external_id, edge_type,
                                  source_entity_id, target_entity_id)
          SELECT 'w1', 'w1', 'x:' || value, 'knows', value * 2, value * 2 + 1
          FROM s;
        COMMIT;
    )sql");
    // Planted once, then audited by each iteration on the same connection, unlike the reset case,
    // which needs its rows back every time.
    for (auto _ : state) {
        benchmark::DoNotOptimize(si::auditOrphans(db, "w1", "structured_import"));
    }
    // Counts the entities only; the relations are not in the rate.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000000);
}
BENCHMARK(BM_OrphanAuditMillionEntities)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
