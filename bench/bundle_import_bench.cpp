// Bundle load: the tool's "backup-load" of a generated bundle file into a new database file, beside
// the plain SQLite anchor, the sqlite3 shell replaying a ".dump" of the same loaded data into a
// new file. Both run as their own processes, one per iteration, timed wall-clock, with the
// child's own peak resident memory. The datasets: 10^5 documents with two chunks each; 10^5 raw
// entities with 3x10^5 relations; 2x10^4 documents with four chunks each and a 32-float
// embedding per chunk (written as arrays of byte values, the heaviest form to read); 2x10^4
// agent facts, which the load also indexes for fact search.
//
// The load's target file already holds the schema (installed untimed, as an up-to-date file
// would), so the load's time is the command's own work; the anchor replays the whole dump,
// schema included, into an empty file. Also here: the overwrite purge of a workspace of 10^6 rows
// against one plain DELETE per table, in process.
//
// QUELLFIN_DOCUMENT_BIN names the tool (default: the one beside this build's bench directory).
// Run one dataset per process for clean page-cache conditions, e.g.
// --benchmark_filter='/documents'.
#include "bench_binary.hpp"
#include "bundles/collections_io.hpp"
#include "peak_memory.hpp"
#include "store/facet_sqlite.hpp"
#include "support/process.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using collections_io::Bundle;
using facet_sqlite::Database;
using facet_sqlite::Statement;

Bundle header() {
    Bundle b;
    b.scope = {.kind = "workspace", .workspace_id = "w1", .collection_id = std::nullopt};
    b.workspaces = {{.workspace_id = "w1", .label = "w1"}};
    b.collections = {{.collection_id = "docs",
                      .workspace_id = "w1",
                      .name = "Docs",
                      .key_kind = "integer",
                      .chunk_bits = 8,
                      .default_language = "english",
                      .metadata_json = "{}"}};
    b.ontologies = {{.ontology_id = "o1",
                     .workspace_id = "w1",
                     .name = "o",
                     .version = "1",
                     .source_kind = "constructed",
                     .metadata_json = "{}"}};
    return b;
}

Bundle documentsBundle(int documents, int chunks, bool vectors) {
    Bundle b = header();
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(-1.0F, 1.0F);
    const std::string sentence = "The quarterly report lists revenue, costs and plans. ";
    for (int i = 1; i <= documents; ++i) {
        std::string content;
        for (int c = 0; c < chunks; ++c) {
            content += sentence;
        }
        b.documents_raw.push_back({.workspace_id = "w1",
                                   .collection_id = "docs",
                                   .doc_id = i,
                                   .doc_nanoid = "n" + std::to_string(i),
                                   .content = content,
                                   .language = "english",
                                   .metadata_json = R"({"source":"bench"})"});
        for (int c = 0; c < chunks; ++c) {
            b.chunks_raw.push_back({.workspace_id = "w1",
                                    .collection_id = "docs",
                                    .doc_id = i,
                                    .chunk_index = c,
                                    .content = sentence,
                                    .language = "english",
                                    .offset_start = c * std::int64_t(sentence.size()),
                                    .offset_end = (c + 1) * std::int64_t(sentence.size()),
                                    .strategy = "recursive_character",
                                    .token_count = 9,
                                    .metadata_json = "{}"});
            if (vectors) {
                std::string blob(32 * sizeof(float), '\0');
                for (int k = 0; k < 32; ++k) {
                    const float value = unit(rng);
                    std::memcpy(blob.data() + k * sizeof(float), &value, sizeof value);
                }
                b.chunks_raw_vector.push_back({.workspace_id = "w1",
                                               .collection_id = "docs",
                                               .doc_id = i,
                                               .chunk_index = c,
                                               .dim = 32,
                                               .embedding_blob = blob});
            }
        }
    }
    return b;
}

Bundle graphBundle() {
    constexpr int kEntities = 100000;
    Bundle b = header();
    for (int i = 1; i <= kEntities; ++i) {
        b.entities_raw.push_back({.workspace_id = "w1",
                                  .ontology_id = "o1",
                                  .entity_id = i,
                                  .entity_type = "Company",
                                  .name = "company " + std::to_string(i),
                                  .confidence = 1,
                                  .metadata_json = "{}"});
    }
    int id = 0;
    for (int i = 1; i <= kEntities; ++i) {
        for (int r = 1; r <= 3; ++r) {
            b.relations_raw.push_back({.workspace_id = "w1",
                                       .ontology_id = "o1",
                                       .relation_id = ++id,
                                       .edge_type = "supplies",
                                       .source_entity_id = i,
                                       .target_entity_id = (i + r * 7919) % kEntities + 1,
                                       .confidence = 1,
                                       .metadata_json = "{}"});
        }
    }
    return b;
}

// Agent facts of a dozen words each; the load indexes them for fact search as their writes did,
// and the anchor's dump holds the search rows that indexing made.
Bundle factsBundle(int facts) {
    Bundle b = header();
    const std::string words[] = {"river", "sensor", "lake", "gauge", "flow",  "level",
                                 "north", "south",  "pump", "valve", "storm", "drain"};
    for (int i = 1; i <= facts; ++i) {
        std::string content = "fact " + std::to_string(i);
        for (int w = 0; w < 10; ++w) {
            content += ' ';
            content += words[(i * 7 + w * 5) % 12];
        }
        b.agent_facts.push_back({.id = "f" + std::to_string(i),
                                 .schema_id = "note",
                                 .content = content,
                                 .facets = "{}",
                                 .facets_json = "{}",
                                 .created_at = "2026-01-01 00:00:00",
                                 .updated_at = "2026-01-01 00:00:00",
                                 .version = 1,
                                 .workspace_id = "w1",
                                 .doc_id = i});
    }
    return b;
}

// One dataset on disk: the bundle file, an empty file with the schema (copied as each load's
// target), and the ".dump" of a file the tool loaded the bundle into.
class Dataset {
  public:
    Dataset(const Bundle& bundle, std::int64_t rows) : rows_(rows) {
        std::string text;
        collections_io::writeBundleJson(bundle, text);
        bundle_bytes_ = text.size();
        test_support::writeFile(bundle_path(), text);
        text.clear();
        text.shrink_to_fit();
        {
            const Database db = Database::open(template_path());
            db.applyStandaloneSchema();
        }
        fs::copy_file(template_path(), dir_.file("loaded.db"));
        const auto load = bench_memory::runChild(
            {tool(), "backup-load", "--db", dir_.file("loaded.db"), "--bundle", bundle_path()});
        if (load.exit_status != 0) {
            throw std::runtime_error("the first load failed");
        }
        const auto dump = bench_memory::runChild(
            {"/usr/bin/sqlite3", dir_.file("loaded.db"), ".output " + dump_path(), ".dump"});
        if (dump.exit_status != 0) {
            throw std::runtime_error("sqlite3 .dump failed");
        }
    }

    static std::string tool() { return bench_binary::documentTool(); }
    std::string bundle_path() const { return dir_.file("bundle.json"); }
    std::string template_path() const { return dir_.file("template.db"); }
    std::string dump_path() const { return dir_.file("dump.sql"); }
    std::string target_path() const { return dir_.file("target.db"); }
    double bundle_mb() const { return static_cast<double>(bundle_bytes_) / (1024.0 * 1024.0); }
    std::int64_t rows() const { return rows_; }

    void clearTarget() const {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            fs::remove(target_path() + suffix);
        }
    }

  private:
    test_support::TempDir dir_;
    std::int64_t rows_;
    std::size_t bundle_bytes_ = 0;
};

const Dataset& dataset(int which) {
    static std::map<int, Dataset> all;
    auto found = all.find(which);
    if (found == all.end()) {
        if (which == 0) {
            found = all.try_emplace(0, documentsBundle(100000, 2, false), 300000).first;
        } else if (which == 1) {
            found = all.try_emplace(1, graphBundle(), 400000).first;
        } else if (which == 2) {
            found = all.try_emplace(2, documentsBundle(20000, 4, true), 180000).first;
        } else {
            found = all.try_emplace(3, factsBundle(20000), 20000).first;
        }
    }
    return found->second;
}

void report(benchmark::State& state, const Dataset& data, double peak_mb) {
    state.SetItemsProcessed(state.iterations() * data.rows());
    state.counters["bundle_mb"] = data.bundle_mb();
    state.counters["peak_mb"] = peak_mb;
    state.counters["peak_per_bundle"] = peak_mb / data.bundle_mb();
}

// arg: 0 documents, 1 entities and relations, 2 documents with chunk embeddings, 3 agent facts.
void BM_ToolLoad(benchmark::State& state) {
    const Dataset& data = dataset(static_cast<int>(state.range(0)));
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        data.clearTarget();
        fs::copy_file(data.template_path(), data.target_path());
        state.ResumeTiming();
        const auto run =
            bench_memory::runChild({Dataset::tool(), "backup-load", "--db", data.target_path(),
                                    "--bundle", data.bundle_path()});
        if (run.exit_status != 0) {
            state.SkipWithError("backup-load failed");
            return;
        }
        state.SetIterationTime(run.seconds);
        peak = std::max(peak, run.peak_mb);
    }
    report(state, data, peak);
}

// The anchor: "sqlite3 new.db '.read dump.sql'" for a dump of the same data.
void BM_DumpReplay(benchmark::State& state) {
    const Dataset& data = dataset(static_cast<int>(state.range(0)));
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        data.clearTarget();
        state.ResumeTiming();
        const auto run = bench_memory::runChild(
            {"/usr/bin/sqlite3", data.target_path(), ".read " + data.dump_path()});
        if (run.exit_status != 0) {
            state.SkipWithError("sqlite3 replay failed");
            return;
        }
        state.SetIterationTime(run.seconds);
        peak = std::max(peak, run.peak_mb);
    }
    report(state, data, peak);
}

void loadArgs(benchmark::internal::Benchmark* b) {
    b->ArgName("dataset")->Arg(0)->Arg(1)->Arg(2)->Arg(3);
    b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
}
BENCHMARK(BM_ToolLoad)->Apply(loadArgs);
BENCHMARK(BM_DumpReplay)->Apply(loadArgs);

// 10^6 rows of w1 (250k each of documents, chunks, raw entities and raw relations) beside 1000
// rows of w2, built once; each iteration purges inside a transaction it then rolls back.
const Database& largeWorkspace() {
    static const Database db = [] {
        Database d = Database::openInMemory();
        d.applyStandaloneSchema();
        d.exec(R"sql(
INSERT INTO workspaces (id, workspace_id) VALUES ('w1', 'w1'), ('w2', 'w2');
INSERT INTO collections (collection_id, workspace_id, name) VALUES ('docs', 'w1', 'D'), ('d2', 'w2', 'D');
INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('o1', 'w1', 'o'), ('o2', 'w2', 'o');
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250000)
INSERT INTO documents_raw (workspace_id, collection_id, doc_id, content) SELECT 'w1', 'docs', i, 'd' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250000)
INSERT INTO chunks_raw (workspace_id, collection_id, doc_id, chunk_index, content) SELECT 'w1', 'docs', i, 0, 'c' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250000)
INSERT INTO entities_raw (entity_id, workspace_id, ontology_id, external_id, entity_type, name) SELECT i, 'w1', 'o1', 'e' || i, 'T', 'n' || i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250000)
INSERT INTO relations_raw (relation_id, workspace_id, ontology_id, external_id, edge_type, source_entity_id, target_entity_id) SELECT i, 'w1', 'o1', 'r' || i, 'r', i, (i % 250000) + 1 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
INSERT INTO documents_raw (workspace_id, collection_id, doc_id, content) SELECT 'w2', 'd2', i, 'd' FROM n;
COMMIT;
)sql");
        return d;
    }();
    return db;
}

void BM_OverwritePurge(benchmark::State& state) {
    const Database& db = largeWorkspace();
    for (auto _ : state) {
        db.exec("BEGIN IMMEDIATE");
        collections_io::purgeBundleWorkspaceInOpenTransaction(db, "w1");
        state.PauseTiming();
        db.exec("ROLLBACK");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_OverwritePurge)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PlainDeletePerTable(benchmark::State& state) {
    const Database& db = largeWorkspace();
    for (auto _ : state) {
        db.exec("BEGIN IMMEDIATE");
        for (const char* table : {"relations_raw", "entities_raw", "chunks_raw", "documents_raw"}) {
            Statement stmt(db, std::string("DELETE FROM ") + table + " WHERE workspace_id = ?1");
            stmt.bindText(1, "w1");
            stmt.stepDone();
        }
        state.PauseTiming();
        db.exec("ROLLBACK");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_PlainDeletePerTable)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
