// Bundle import: 10^5 documents with two chunks each, and 10^5 raw entities with 3x10^5
// relations, each loaded into a new in-memory store by the importer and, as the anchor, by plain
// prepared INSERTs of the same rows in one transaction; and the overwrite purge of a workspace of
// 10^6 rows against one plain DELETE per table.
//
// Rows/s counts the rows written (or deleted). The importer prepares a statement per row and
// resolves entities and relations by their keys, which the anchor does not; the difference is the
// price of those. peak_rss_mb is the process's high-water mark: run one benchmark per process to
// read each one's own (BM_ImportDocuments gives the peak of a load of that bundle).
#include "bundles/collections_io.hpp"
#include "store/facet_sqlite.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <string>

namespace {

using collections_io::Bundle;
using facet_sqlite::Database;
using facet_sqlite::Statement;

constexpr int kDocuments = 100000;
constexpr int kChunksPerDocument = 2;
constexpr int kEntities = 100000;
constexpr int kRelationsPerEntity = 3;

double peakRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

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

const std::string& documentsBundle() {
    static const std::string text = [] {
        Bundle b = header();
        const std::string sentence = "The quarterly report lists revenue, costs and plans. ";
        for (int i = 1; i <= kDocuments; ++i) {
            b.documents_raw.push_back({.workspace_id = "w1",
                                       .collection_id = "docs",
                                       .doc_id = i,
                                       .content = sentence + sentence,
                                       .metadata_json = "{}"});
            for (int c = 0; c < kChunksPerDocument; ++c) {
                b.chunks_raw.push_back({.workspace_id = "w1",
                                        .collection_id = "docs",
                                        .doc_id = i,
                                        .chunk_index = c,
                                        .content = sentence,
                                        .metadata_json = "{}"});
            }
        }
        std::string out;
        collections_io::writeBundleJson(b, out);
        return out;
    }();
    return text;
}

const std::string& graphBundle() {
    static const std::string text = [] {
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
            for (int r = 1; r <= kRelationsPerEntity; ++r) {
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
        std::string out;
        collections_io::writeBundleJson(b, out);
        return out;
    }();
    return text;
}

Database emptyStore() {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    return db;
}

void BM_ImportDocuments(benchmark::State& state) {
    const std::string& text = documentsBundle();
    for (auto _ : state) {
        state.PauseTiming();
        const Database db = emptyStore();
        state.ResumeTiming();
        collections_io::importBundleJson(db, text);
    }
    state.SetItemsProcessed(state.iterations() * kDocuments * (1 + kChunksPerDocument));
    state.counters["peak_rss_mb"] = peakRssMb();
    state.counters["bundle_mb"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ImportDocuments)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PlainInsertDocuments(benchmark::State& state) {
    const std::string sentence = "The quarterly report lists revenue, costs and plans. ";
    for (auto _ : state) {
        state.PauseTiming();
        const Database db = emptyStore();
        db.exec("INSERT INTO workspaces (id, workspace_id) VALUES ('w1', 'w1');"
                "INSERT INTO collections (collection_id, workspace_id, name) "
                "VALUES ('docs', 'w1', 'Docs')");
        state.ResumeTiming();
        facet_sqlite::Transaction tx(db);
        Statement doc(db, "INSERT INTO documents_raw (workspace_id, collection_id, doc_id, "
                          "content, metadata_json) VALUES ('w1', 'docs', ?1, ?2, '{}')");
        Statement chunk(db, "INSERT INTO chunks_raw (workspace_id, collection_id, doc_id, "
                            "chunk_index, content, metadata_json) "
                            "VALUES ('w1', 'docs', ?1, ?2, ?3, '{}')");
        for (int i = 1; i <= kDocuments; ++i) {
            doc.bindInt64(1, i).bindText(2, sentence + sentence);
            doc.stepDone();
            doc.reset();
            for (int c = 0; c < kChunksPerDocument; ++c) {
                chunk.bindInt64(1, i).bindInt64(2, c).bindText(3, sentence);
                chunk.stepDone();
                chunk.reset();
            }
        }
        tx.commit();
    }
    state.SetItemsProcessed(state.iterations() * kDocuments * (1 + kChunksPerDocument));
}
BENCHMARK(BM_PlainInsertDocuments)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ImportEntitiesAndRelations(benchmark::State& state) {
    const std::string& text = graphBundle();
    for (auto _ : state) {
        state.PauseTiming();
        const Database db = emptyStore();
        state.ResumeTiming();
        collections_io::importBundleJson(db, text);
    }
    state.SetItemsProcessed(state.iterations() * kEntities * (1 + kRelationsPerEntity));
    state.counters["peak_rss_mb"] = peakRssMb();
}
BENCHMARK(BM_ImportEntitiesAndRelations)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PlainInsertEntitiesAndRelations(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const Database db = emptyStore();
        db.exec(
            "INSERT INTO workspaces (id, workspace_id) VALUES ('w1', 'w1');"
            "INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('o1', 'w1', 'o')");
        state.ResumeTiming();
        facet_sqlite::Transaction tx(db);
        Statement entity(db, "INSERT INTO entities_raw (entity_id, workspace_id, ontology_id, "
                             "external_id, entity_type, name) "
                             "VALUES (?1, 'w1', 'o1', ?2, 'Company', ?3)");
        Statement relation(db, "INSERT INTO relations_raw (relation_id, workspace_id, "
                               "ontology_id, external_id, edge_type, source_entity_id, "
                               "target_entity_id) VALUES (?1, 'w1', 'o1', ?2, 'supplies', ?3, ?4)");
        for (int i = 1; i <= kEntities; ++i) {
            entity.bindInt64(1, i)
                .bindText(2, "legacy:entity:w1:" + std::to_string(i))
                .bindText(3, "company " + std::to_string(i));
            entity.stepDone();
            entity.reset();
        }
        int id = 0;
        for (int i = 1; i <= kEntities; ++i) {
            for (int r = 1; r <= kRelationsPerEntity; ++r) {
                ++id;
                relation.bindInt64(1, id)
                    .bindText(2, "legacy:relation:w1:" + std::to_string(id))
                    .bindInt64(3, i)
                    .bindInt64(4, (i + r * 7919) % kEntities + 1);
                relation.stepDone();
                relation.reset();
            }
        }
        tx.commit();
    }
    state.SetItemsProcessed(state.iterations() * kEntities * (1 + kRelationsPerEntity));
}
BENCHMARK(BM_PlainInsertEntitiesAndRelations)->Unit(benchmark::kMillisecond)->Iterations(1);

// 10^6 rows of w1 (250k each of documents, chunks, raw entities and raw relations) beside 1000
// rows of w2, built once; each iteration purges inside a transaction it then rolls back.
const Database& largeWorkspace() {
    static const Database db = [] {
        Database d = emptyStore();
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
