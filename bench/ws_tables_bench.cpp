// Workspace tables: the load of 10^6 rows x 10 columns over 10 tables into a database file,
// beside a bare prepared INSERT loop writing the same rows into the same tables in one
// transaction; the registration of a proposal of 1,000 tables x 20 columns; and the DDL script
// for 1,000 registered tables. Data comes from a fixed seed.
#include "store/facet_sqlite.hpp"
#include "structured_import/structured_import_ddl.hpp"
#include "structured_import/structured_import_semantics.hpp"
#include "support/process.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace ddl = structured_import_ddl;
namespace sem = structured_import_semantics;

// A table gets kLoadRows / kLoadTables = 100,000 rows. Keep the division exact: the benchmarks
// report kLoadRows items per pass, and a remainder would be counted but never loaded.
constexpr int kLoadTables = 10;
constexpr int kLoadColumns = 10;
constexpr int kLoadRows = 1000000;

// A proposal of `tables` tables t0.. with key "id" and `columns` - 1 more columns c1...
std::string proposal(int tables, int columns) {
    std::string out = R"({"table_semantics":[)";
    for (int t = 0; t < tables; ++t) {
        out += (t ? "," : "") + std::string(R"({"table_name":"t)") + std::to_string(t) +
               R"(","key_column":"id","notes":"generated"})";
    }
    out += R"(],"column_semantics":[)";
    // Declared outside both loops because the columns of all tables form one flat JSON array: the
    // comma must also appear between the last column of t0 and the first of t1.
    bool first = true;
    for (int t = 0; t < tables; ++t) {
        for (int c = 0; c < columns; ++c) {
            // Column 0 has to be "id", the key_column named above. With `columns` = 3 a table gets
            // id, c1 and c2, the same names loadBundle puts in its headers.
            const std::string name = c == 0 ? "id" : "c" + std::to_string(c);
            out += (first ? "" : ",") + std::string(R"({"table_name":"t)") + std::to_string(t) +
                   R"(","column_name":")" + name + R"(","column_role":")" +
                   (c == 1 ? "fk" : "attribute") + R"(","semantic_type":"string","facet_key":")" +
                   name + R"("})";
            first = false;
        }
    }
    out += "]}";
    return out;
}

// Built on the first call and shared by both load benchmarks, so they write identical rows. The
// engine's sequence for a given seed is fixed by the C++ standard, and plain `%` keeps it so,
// where a library distribution could differ between implementations.
const structured_import::TabularBundle& loadBundle() {
    static const structured_import::TabularBundle bundle = [] {
        std::mt19937_64 rng(42);
        structured_import::TabularBundle made;
        for (int t = 0; t < kLoadTables; ++t) {
            structured_import::NamedTable named;
            named.name = "t" + std::to_string(t);
            named.table.headers.push_back("id");
            for (int c = 1; c < kLoadColumns; ++c) {
                named.table.headers.push_back("c" + std::to_string(c));
            }
            for (int r = 0; r < kLoadRows / kLoadTables; ++r) {
                structured_import::Row row;
                // Keys run from k0 to k99999, unique within a table and repeated in the next, so
                // no row of the load replaces another.
                row.push_back("k" + std::to_string(r));
                for (int c = 1; c < kLoadColumns; ++c) {
                    row.push_back(std::to_string(rng() % 1000000));
                }
                named.table.rows.push_back(std::move(row));
            }
            made.tables.push_back(std::move(named));
        }
        return made;
    }();
    return bundle;
}

// A database file with the schema, the load's tables registered and created.
facet_sqlite::Database preparedLoadDb(const std::string& path) {
    // A file left by an earlier pass would already hold rows; a missing one is no error here.
    std::filesystem::remove(path);
    facet_sqlite::Database db = facet_sqlite::Database::open(path);
    db.applyStandaloneSchema();
    // Registration comes first because the DDL is proposed from what is registered under "w1".
    sem::registerSemanticsJson(db, "w1", proposal(kLoadTables, kLoadColumns));
    ddl::ddlExecute(db, ddl::ddlPropose(db, "w1").sql);
    return db;
}

// The bundle is made before the loop and the database set up while the timer is paused. `db` is
// destroyed at the end of the loop body with the timer running, so closing the file is part of the
// measured time, here and in BM_BareInsertLoop.
void BM_LoadWs(benchmark::State& state) {
    const structured_import::TabularBundle& bundle = loadBundle();
    test_support::TempDir dir;
    for (auto _ : state) {
        state.PauseTiming();
        facet_sqlite::Database db = preparedLoadDb(dir.file("w.sqlite"));
        state.ResumeTiming();
        const ddl::LoadWsReport report =
            ddl::loadWsFromBundle(db, "w1", bundle, ddl::LoadMode::append);
        benchmark::DoNotOptimize(report.rows_loaded);
    }
    state.SetItemsProcessed(state.iterations() * kLoadRows);
}
BENCHMARK(BM_LoadWs)->Unit(benchmark::kMillisecond)->Iterations(1);

// The floor: one prepared statement per table, bound and stepped, in one transaction.
void BM_BareInsertLoop(benchmark::State& state) {
    const structured_import::TabularBundle& bundle = loadBundle();
    test_support::TempDir dir;
    for (auto _ : state) {
        state.PauseTiming();
        facet_sqlite::Database db = preparedLoadDb(dir.file("w.sqlite"));
        state.ResumeTiming();
        db.exec("BEGIN IMMEDIATE");
        for (const structured_import::NamedTable& named : bundle.tables) {
            std::string columns;
            std::string marks;
            for (const std::string& header : named.table.headers) {
                // Names are joined unquoted, which works because the generated ones are plain
                // identifiers. Headers id, c1, c2 give "id,c1,c2" and "?,?,?".
                columns += (columns.empty() ? "" : ",") + header;
                marks += marks.empty() ? "?" : ",?";
            }
            facet_sqlite::Statement stmt(db, "INSERT OR REPLACE INTO ws_" + named.name + "(" +
                                                 columns + ") VALUES (" + marks + ")");
            for (const structured_import::Row& row : named.table.rows) {
                // SQLite refuses new bindings on a statement that has been stepped until it is
                // reset. Old bindings survive the reset, but every row has a cell for each mark
                // and overwrites them all.
                stmt.reset();
                for (std::size_t i = 0; i < row.size(); ++i) {
                    // SQLite numbers parameters from 1, the row's cells from 0.
                    stmt.bindText(static_cast<int>(i + 1), row[i]);
                }
                stmt.stepDone();
            }
        }
        db.exec("COMMIT");
    }
    state.SetItemsProcessed(state.iterations() * kLoadRows);
}
BENCHMARK(BM_BareInsertLoop)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RegisterSemantics(benchmark::State& state) {
    const std::string text = proposal(1000, 20);
    for (auto _ : state) {
        state.PauseTiming();
        // A new database each pass, so that registration never meets the rows of the pass before.
        facet_sqlite::Database db = facet_sqlite::Database::openInMemory();
        db.applyStandaloneSchema();
        state.ResumeTiming();
        const sem::RegisterReport report = sem::registerSemanticsJson(db, "w1", text);
        benchmark::DoNotOptimize(report.columns);
    }
    // Items are tables, not columns: one pass registers 1,000 tables holding 20,000 columns.
    state.SetItemsProcessed(state.iterations() * 1000);
    state.SetLabel("1,000 tables x 20 columns");
}
BENCHMARK(BM_RegisterSemantics)->Unit(benchmark::kMillisecond);

void BM_DdlPropose(benchmark::State& state) {
    facet_sqlite::Database db = facet_sqlite::Database::openInMemory();
    db.applyStandaloneSchema();
    sem::registerSemanticsJson(db, "w1", proposal(1000, 20));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const ddl::DdlProposeReport report = ddl::ddlPropose(db, "w1");
        // Every pass proposes from the same registration, so the size of the last script stands
        // for all of them in the byte rate below.
        bytes = report.sql.size();
        benchmark::DoNotOptimize(report.tables);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DdlPropose)->Unit(benchmark::kMillisecond);

} // namespace
