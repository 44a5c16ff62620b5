// The ontology read routes' handlers run in process (no socket) on one generated ontology: list,
// inspect, taxonomy, type and graph. Beside them, SQLite builds the inspect document itself
// (json_object, json_group_array) as the comparison for the hand-written reply, and the type
// view's statement runs with its equality tests only beside the full one, which shows what the
// substring scan over the ontology's triples costs.
//
// The ontology (200 dimensions of 50 values each, 5k entity types, 5k edge types, 5k seed
// entities and relations, 200k raw triples) is built once per process in a temporary file; its
// contents are fixed (no random numbers).
#include "backend/routes/routes_ontology.hpp"
#include "ontology/ontology_sqlite_views.hpp"
#include "store/facet_sqlite.hpp"

#include "handler_fixture.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

// The same id is spelled out again inside kBuild and in the handlers' query strings; only the
// statements run directly bind this constant, so a new id has to be changed in all of these
// places.
constexpr const char* kOntology = "bench::o";
// An entity type name that occurs inside about one triple in a hundred.
constexpr const char* kType = "T0042";

// Each recursive n(i) counts from 0 up to and including its bound plus one, so i < 9 gives ten
// rows. Parents are inserted before the rows that name them. Value 1234 belongs to dim24 (1234 /
// 50) in ns4 (24 % 10), the namespace the dimension insert also gives dim24, with value_id 34
// under root value 0. In the triples 37 and 11 share no factor with 5000, so each type name falls
// in 40 subjects and 40 objects; for T0042 these are 80 different rows.
constexpr const char* kBuild = R"sql(
INSERT INTO workspaces(workspace_id) VALUES ('bench');
INSERT INTO ontologies(ontology_id, workspace_id, name) VALUES ('bench::o', 'bench', 'O');
INSERT INTO workspace_settings(workspace_id, default_ontology_id) VALUES ('bench', 'bench::o');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9)
INSERT INTO ontology_namespaces(ontology_id, namespace, label) SELECT 'bench::o', 'ns' || i,
  'Namespace ' || i FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199)
INSERT INTO ontology_dimensions(ontology_id, namespace, dimension, hierarchy_kind)
  SELECT 'bench::o', 'ns' || (i % 10), 'dim' || i, 'tree' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO ontology_values(ontology_id, namespace, dimension, value_id, value, parent_value_id,
    label, metadata_json)
  SELECT 'bench::o', 'ns' || ((i / 50) % 10), 'dim' || (i / 50), i % 50, 'value ' || i,
    CASE WHEN i % 50 = 0 THEN NULL ELSE 0 END, 'Value ' || i, '{"rank":' || i || '}' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)
INSERT INTO ontology_entity_types(ontology_id, entity_type, label)
  SELECT 'bench::o', printf('T%04d', i), 'Type ' || i FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)
INSERT INTO ontology_edge_types(ontology_id, edge_type, source_entity_type, target_entity_type)
  SELECT 'bench::o', printf('E%04d', i), printf('T%04d', i), printf('T%04d', (i * 7) % 5000)
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)
INSERT INTO ontology_entities_raw(ontology_id, entity_id, entity_type, name)
  SELECT 'bench::o', i, printf('T%04d', i % 5000), 'seed ' || i FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)
INSERT INTO ontology_relations_raw(ontology_id, relation_id, edge_type, source_entity_id,
    target_entity_id)
  SELECT 'bench::o', i, printf('E%04d', i), i, (i * 13) % 5000 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199999)
INSERT INTO ontology_triples_raw(ontology_id, triple_index, subject_kind, subject, predicate,
    object_kind, object_value, source_line)
  SELECT 'bench::o', i, 'iri', printf('http://example.org/T%04d/item%d', (i * 37) % 5000, i),
    'http://www.w3.org/1999/02/22-rdf-syntax-ns#type', 'iri',
    printf('studio:class:T%04d', (i * 11) % 5000), 'line ' || i FROM n;
)sql";

// The inspect document built by SQLite from the same rows, in the same member order.
constexpr const char* kInspectInSql = R"sql(
SELECT json_object(
  'ontology_id', o.ontology_id, 'workspace_id', o.workspace_id, 'name', o.name,
  'version', o.version, 'source_kind', o.source_kind, 'frozen', json(iif(o.frozen, 'true', 'false')),
  'metadata', json(o.metadata_json),
  'namespaces', (SELECT json_group_array(json_object('namespace', namespace, 'label', label,
      'parent_namespace', parent_namespace, 'metadata', json(metadata_json)))
    FROM (SELECT * FROM ontology_namespaces WHERE ontology_id = ?1 ORDER BY namespace)),
  'dimensions', (SELECT json_group_array(json_object('namespace', namespace, 'dimension',
      dimension, 'value_type', value_type, 'is_multi', json(iif(is_multi, 'true', 'false')),
      'hierarchy_kind', hierarchy_kind, 'metadata', json(metadata_json)))
    FROM (SELECT * FROM ontology_dimensions WHERE ontology_id = ?1 ORDER BY namespace, dimension)),
  'values', (SELECT json_group_array(json_object('namespace', namespace, 'dimension', dimension,
      'value_id', value_id, 'value', value, 'parent_value_id', parent_value_id, 'label', label,
      'metadata', json(metadata_json)))
    FROM (SELECT * FROM ontology_values WHERE ontology_id = ?1
          ORDER BY namespace, dimension, value_id)),
  'entity_types', (SELECT json_group_array(json_object('entity_type', entity_type, 'label', label,
      'metadata', json(metadata_json)))
    FROM (SELECT * FROM ontology_entity_types WHERE ontology_id = ?1 ORDER BY entity_type)),
  'edge_types', (SELECT json_group_array(json_object('edge_type', edge_type,
      'directed', json(iif(directed, 'true', 'false')), 'source_entity_type', source_entity_type,
      'target_entity_type', target_entity_type, 'metadata', json(metadata_json)))
    FROM (SELECT * FROM ontology_edge_types WHERE ontology_id = ?1 ORDER BY edge_type)))
FROM ontologies o WHERE o.ontology_id = ?1
)sql";

// The type view's statement without its three LIKE tests.
constexpr const char* kTypeTriplesEqualityOnly =
    "SELECT triple_index, subject_kind, subject, predicate, object_kind, object_value, "
    "object_datatype, object_language, source_line, metadata_json FROM ontology_triples_raw "
    "WHERE ontology_id = ?1 AND (subject = ?2 OR predicate = ?2 OR object_value = ?2 OR "
    "object_value = ?4) ORDER BY triple_index";

using Fixture = handler_fixture::HandlerFixture;

// The static is built on the first call, whichever benchmark makes it, and shared by those that
// follow. Callers fetch it ahead of their timing loop, so the build is not part of a measured
// time, and nothing here writes to it afterwards.
Fixture& fixture() {
    static Fixture f("quellfin-ontology-views-bench", [](const Database& db) {
        // One explicit transaction around the whole script; otherwise SQLite would commit each
        // INSERT statement on its own, with a separate write to the file each time.
        db.exec("BEGIN");
        db.exec(kBuild);
        db.exec("COMMIT");
    });
    return f;
}

// Times one handler on one fixed query. The query is only a view, so its text has to live until
// this function returns.
void runHandler(benchmark::State& state, http_app::Handler handler, std::string_view query) {
    Fixture& f = fixture();
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = f.call(handler, query);
        benchmark::DoNotOptimize(bytes);
    }
    // bytes holds the size from the last call alone. Multiplying it by the iteration count is
    // right because the data and the query are the same in each iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

void BM_ListHandler(benchmark::State& state) {
    runHandler(state, http_app::handleOntologyList, "workspace_id=bench");
}
BENCHMARK(BM_ListHandler)->Unit(benchmark::kMicrosecond);

// The query names no ontology. The fixture's workspace_settings row makes bench::o the default of
// this workspace, and it is also the one ontology there, so BM_InspectInSqlite can bind that id
// and cover the same rows.
void BM_InspectHandler(benchmark::State& state) {
    runHandler(state, http_app::handleOntologyInspect, "workspace_id=bench");
}
BENCHMARK(BM_InspectHandler)->Unit(benchmark::kMillisecond);

// The same document (without the integrity counts) from SQLite's JSON functions.
void BM_InspectInSqlite(benchmark::State& state) {
    // A second connection to the fixture's file. The build was committed before fixture()
    // returned, so its rows are visible here.
    const Database db = Database::openExisting(fixture().path());
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Prepared anew in each iteration, so parsing and planning this long statement count
        // towards the time as well as running it.
        Statement stmt(db, kInspectInSql);
        stmt.bindText(1, kOntology);
        stmt.stepRow();
        // Only the length leaves the iteration, because stmt, whose text the view refers to, is
        // destroyed at its end.
        bytes = stmt.columnTextView(0).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_InspectInSqlite)->Unit(benchmark::kMillisecond);

void BM_TaxonomyHandler(benchmark::State& state) {
    runHandler(state, http_app::handleOntologyTaxonomyGet, "ontology_id=bench::o");
}
BENCHMARK(BM_TaxonomyHandler)->Unit(benchmark::kMillisecond);

void BM_TypeHandler(benchmark::State& state) {
    // The temporary string holding the query lives until the whole call has returned, which covers
    // the loop that reads it through a view.
    runHandler(state, http_app::handleOntologyType,
               std::string("ontology_id=bench::o&kind=entity&type=") + kType);
}
BENCHMARK(BM_TypeHandler)->Unit(benchmark::kMillisecond);

// Runs either form of the type statement and counts its rows. SQLite takes ?4 as parameter 4
// whether or not ?3 appears in the text, so the shared bindings fit both forms and only the
// pattern is conditional.
void runTypeStatement(benchmark::State& state, std::string_view sql_text, bool with_pattern) {
    const Database db = Database::openExisting(fixture().path());
    const std::string pattern = std::string("%") + kType + "%";
    // The same form kBuild gives object_value, so an equality test can find it: for T0042 that is
    // triples 1822, 6822 and so on in steps of 5000, 40 rows in all.
    const std::string class_ref = std::string("studio:class:") + kType;
    std::size_t rows = 0;
    for (auto _ : state) {
        Statement stmt(db, sql_text);
        stmt.bindText(1, kOntology).bindText(2, kType).bindText(4, class_ref);
        if (with_pattern) {
            stmt.bindText(3, pattern);
        }
        // Cleared in each iteration so that the counter shows the rows of a single run, not a
        // running sum.
        rows = 0;
        // The rows are stepped through without reading a column, so the time covers finding and
        // ordering them, not copying their text into a reply.
        while (stmt.step()) {
            ++rows;
        }
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(rows);
}

// Uses the statement of the type view itself, so a change there is measured here at once.
// kTypeTriplesEqualityOnly is a separate copy and has to be kept in step by hand for the two times
// to stay comparable.
void BM_TypeTriplesFull(benchmark::State& state) {
    runTypeStatement(state, ontology_sqlite::sql::kTypeTriplesSql, true);
}
BENCHMARK(BM_TypeTriplesFull)->Unit(benchmark::kMillisecond);

void BM_TypeTriplesEqualityOnly(benchmark::State& state) {
    runTypeStatement(state, kTypeTriplesEqualityOnly, false);
}
BENCHMARK(BM_TypeTriplesEqualityOnly)->Unit(benchmark::kMillisecond);

void BM_GraphHandler(benchmark::State& state) {
    runHandler(state, http_app::handleOntologyGraph, "ontology_id=bench::o");
}
BENCHMARK(BM_GraphHandler)->Unit(benchmark::kMillisecond);

} // namespace
