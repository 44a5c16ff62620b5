// The commands that run on fixtures of their own: "seed-demo" writes the demo fixture into a file,
// "simulate" runs every store on it in memory, and "benchmark-db" times reads and writes against a
// real database file and leaves its rows as they were.
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "db_benchmark/db_benchmark.hpp"
#include "graph/graph_sqlite.hpp"
#include "graph/graph_sqlite_adjacency.hpp"
#include "graph/graph_sqlite_toon.hpp"
#include "graph/graph_sqlite_traverse.hpp"
#include "ontology/ontology_sqlite.hpp"
#include "ontology/query_executor.hpp"
#include "search/pragma_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "store/queue_sqlite.hpp"
#include "store/workspace_sqlite.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tool {
namespace {

// A leading '-' would otherwise read as a malformed number; a negative count is one that does not
// fit the unsigned range.
std::uint64_t parseIterationCount(std::string_view text) {
    // The empty test guards front(), which is undefined on an empty view; an empty text goes on to
    // parseUnsigned. Only the first character is looked at, so "-x" ends as Overflow just as "-5"
    // does.
    if (!text.empty() && text.front() == '-') {
        raise(Error::Overflow, "negative iteration count");
    }
    return parseUnsigned(text);
}

// Builds one taxonomy node of the fixture. The ids and the label vary; workspace, levels, schema
// and entity type are the same for each node.
ontology_sqlite::TaxonomyNodeImport demoNode(std::string_view id, std::uint64_t doc_id,
                                             std::string_view node_id, std::string_view label) {
    ontology_sqlite::TaxonomyNodeImport node;
    node.id = std::string(id);
    node.workspace_id = "default";
    node.doc_id = doc_id;
    node.node_id = std::string(node_id);
    node.label = std::string(label);
    node.levels = {{"category", "search", 1}, {"region", "eu", 2}};
    // The query for foreign keys below uses this same schema id to find the facts whose taxonomy
    // projections would be written. Changing it here alone would make that query look at the wrong
    // facts.
    node.schema_id = "quellfin:taxonomy";
    node.entity_type = "taxonomy_node";
    return node;
}

ontology_sqlite::ProjectionRecord demoProjection(std::string_view id, std::string_view scope,
                                                 std::string_view proj_type) {
    ontology_sqlite::ProjectionRecord record;
    record.id = std::string(id);
    record.agent_id = "agent-q";
    // For a projection the scope plays the part of the owner: the query below compares it with
    // "default" and with the stored workspaces, as the row has no workspace of its own.
    record.scope = std::string(scope);
    record.proj_type = std::string(proj_type);
    record.content = "Ada works for Acme";
    record.source_ref = "facet-doc-1";
    record.source_type = "taxonomy";
    record.status = "active";
    record.weight = 1.0F;
    return record;
}

// The first row of another workspace that the fixture would overwrite by one of its fixed keys:
// the table, the key and the owning workspace. Projections have no workspace column; their scope
// is the workspace the context packs read them under, so one whose scope names another existing
// workspace is that workspace's. The taxonomy projections are keyed by every taxonomy fact of
// "default", not only the fixture's own. Facet rows belong to the workspace of their table's
// semantics. Memory rows and the adjacency and entity-document rows belong to no workspace (the
// graph is empty when seeding), so the fixture replaces them.
constexpr std::string_view kDemoKeyOfAnotherWorkspaceSql = R"sql(
SELECT 'table_semantics', table_id, workspace_id FROM table_semantics
WHERE table_id = 1 AND workspace_id <> 'default'
UNION ALL
SELECT 'column_semantics', column_semantic_id, workspace_id FROM column_semantics
WHERE column_semantic_id IN (1, 2, 3) AND workspace_id <> 'default'
UNION ALL
SELECT 'relation_semantics', relation_semantic_id, workspace_id FROM relation_semantics
WHERE relation_semantic_id = 1 AND workspace_id <> 'default'
UNION ALL
SELECT 'source_mappings', source_mapping_id, workspace_id FROM source_mappings
WHERE source_mapping_id = 1 AND workspace_id <> 'default'
UNION ALL
SELECT 'facet_tables', f.table_id, t.workspace_id FROM facet_tables f
JOIN table_semantics t ON t.table_id = f.table_id
WHERE (f.table_id = 1 OR (f.schema_name = 'public' AND f.table_name = 'docs_fixture'))
  AND t.workspace_id <> 'default'
UNION ALL
SELECT 'agent_facts', id, workspace_id FROM agent_facts
WHERE (id IN ('facet-doc-1', 'facet-doc-3') OR doc_id IN (1, 3)) AND workspace_id <> 'default'
UNION ALL
SELECT 'graph_relation', relation_id, workspace_id FROM graph_relation
WHERE relation_id = 10 AND workspace_id <> 'default'
UNION ALL
SELECT 'projections', id, scope FROM projections
WHERE (id IN ('proj-1', 'proj-2', 'taxonomy-proj:facet-doc-1', 'taxonomy-proj:facet-doc-3')
       OR id IN (SELECT 'taxonomy-proj:' || id FROM agent_facts
                 WHERE workspace_id = 'default' AND schema_id = 'quellfin:taxonomy'))
  AND scope <> 'default' AND scope IN (SELECT workspace_id FROM workspaces)
LIMIT 1
)sql";

void refuseDemoKeysOfAnotherWorkspace(const facet_sqlite::Database& db) {
    // Each branch of the query yields table, key and owner in that order, and the message reads
    // them by position. A table_semantics row 1 owned by "w2" gives "demo fixture: table_semantics
    // key '1' belongs to workspace 'w2', the fixture to 'default'". No row means that the fixed
    // keys are free or already belong to "default".
    facet_sqlite::Statement stmt(db, kDemoKeyOfAnotherWorkspaceSql);
    if (stmt.step()) {
        raise(Error::WorkspaceMismatch, "demo fixture: " + stmt.columnText(0) + " key '" +
                                            stmt.columnText(1) + "' belongs to workspace '" +
                                            stmt.columnText(2) + "', the fixture to 'default'");
    }
}

} // namespace

// Writes the whole fixture; the schema must already be in place, which both callers see to. The
// fixed ids used below appear again as literals in kDemoKeyOfAnotherWorkspaceSql, so an id that is
// changed or added here must be changed there too, or the check would miss a row that the fixture
// overwrites.
void seedStandaloneSimulation(const facet_sqlite::Database& db) {
    // One transaction (or the caller's), checked before the first write: a refused or failed
    // seeding leaves the file as it was, not half a fixture.
    facet_sqlite::Transaction tx(db);
    refuseDemoKeysOfAnotherWorkspace(db);
    // The rows that follow name "default" as their workspace, so its own row is written first.
    workspace_sqlite::upsertWorkspace(db, "default", R"({"domain":"navy"})");

    workspace_sqlite::TableSemanticUpsert table;
    // Table 1 is the anchor of the fixture: the three columns below carry this id, and the
    // taxonomy import further down repeats its schema and table names.
    table.table_id = 1;
    table.workspace_id = "default";
    table.schema_name = "public";
    table.table_name = "docs_fixture";
    table.key_column = "id";
    table.content_column = "content";
    table.metadata_column = "metadata";
    table.vector_column = "embedding";
    table.language = "english";
    table.generation_strategy = "unknown";
    table.emit_facets = true;
    workspace_sqlite::upsertTableSemanticFull(db, table);

    // Holds just the fields in which the three columns differ. The views point at string literals,
    // so they stay valid throughout the loop.
    struct DemoColumn {
        std::uint64_t id;
        std::string_view name;
        std::string_view role;
        std::string_view data_type;
        bool nullable;
    };
    for (const DemoColumn& c :
         {DemoColumn{1, "id", "id", "uuid", false}, DemoColumn{2, "content", "label", "text", true},
          DemoColumn{3, "metadata", "metadata", "json", true}}) {
        workspace_sqlite::ColumnSemanticUpsert column;
        column.column_semantic_id = c.id;
        column.table_id = 1;
        column.column_name = c.name;
        column.column_role = c.role;
        column.data_type = c.data_type;
        column.is_nullable = c.nullable;
        workspace_sqlite::upsertColumnSemanticFull(db, column);
    }
    workspace_sqlite::upsertRelationSemantic(db, 1, "default", 1, 1, "related_to",
                                             "documents_to_documents", "related_to", "{}");
    workspace_sqlite::upsertSourceMapping(db, 1, "default", "vault:documents",
                                          "facet_projection_graph", 1, R"({"source":"vault"})");

    // The ids and the document numbers 1 and 3 are both tested by the foreign-key query, since a
    // fact could collide by either one.
    const std::vector<ontology_sqlite::TaxonomyNodeImport> nodes = {
        demoNode("facet-doc-1", 1, "player:7", "Ada works for Acme"),
        demoNode("facet-doc-3", 3, "player:9", "Graph doc")};
    ontology_sqlite::importTaxonomyIntoFacets(db, "public", "docs_fixture", 1, 4, nodes);
    // Must follow the import: the projections are made from the taxonomy facts of "default", two
    // of which were just written. Fact "facet-doc-1" gives the projection
    // "taxonomy-proj:facet-doc-1".
    ontology_sqlite::materializeTaxonomyProjections(db, "default", "agent-q");
    // The scope "player:7" is the one the simulation later asks packContextScoped for, together
    // with the word "Ada", which the content holds. The second projection is scoped to the
    // workspace itself instead.
    ontology_sqlite::insertProjection(db, demoProjection("proj-1", "player:7", "canonical"));
    ontology_sqlite::insertProjection(db, demoProjection("proj-2", "default", "FACT"));

    pragma_sqlite::insertMemoryItem(db, "mem-1", "agent-q", std::nullopt, std::nullopt,
                                    "Ada works for Acme");
    // Names "mem-1" as its memory item, so the item is inserted first. Its JSON carries the same
    // "player:7" scope as "proj-1".
    pragma_sqlite::insertMemoryProjection(db, "mp-1", "mem-1", "agent-q", "canonical",
                                          "Ada works for Acme", 5.0, 0.9, R"({"scope":"player:7"})",
                                          "{}");

    // The two ends of the relation come before the relation itself: entity 1 is Ada, entity 2 is
    // Acme.
    graph_sqlite::upsertEntityFull(db, 1, "default", "person", "Ada", 1.0F, "{}");
    graph_sqlite::upsertEntityFull(db, 2, "default", "company", "Acme", 1.0F, "{}");
    graph_store::RelationRecord relation;
    relation.relation_id = 10;
    relation.relation_type = "works_for";
    relation.source_id = 1;
    relation.target_id = 2;
    relation.confidence = 0.9F;
    graph_sqlite::upsertRelation(db, relation);
    const std::array<std::uint32_t, 1> relation_ids{10};
    // The relation is entered once from each end: under its source, entity 1, in the outgoing
    // table and under its target, entity 2, in the incoming one. These lists are written by hand
    // beside the relation row, so a change to its id or its ends has to be repeated here.
    graph_sqlite::upsertAdjacency(db, graph_sqlite::AdjacencyTable::out, 1, relation_ids);
    graph_sqlite::upsertAdjacency(db, graph_sqlite::AdjacencyTable::in, 2, relation_ids);
    graph_sqlite::insertEntityDocument(db, 1, 1, 1, "author", 0.95F);
    tx.commit();
}

void runSeedDemoCommand(Args args) {
    std::optional<std::string_view> db_path;
    readOptions(args, {Option::text("--db", &db_path)});
    const std::string_view path = requiredOption(db_path, "--db");

    facet_sqlite::Database db = openWithSchema(path);
    std::int64_t entities = 0;
    // Any failure while counting, including the one raised inside this block, leaves as
    // InvalidArguments with its detail kept. Failures of the seeding itself lie outside the block
    // and keep their own codes.
    try {
        facet_sqlite::Statement count(db, "SELECT COUNT(*) FROM graph_entity");
        // COUNT(*) without grouping yields exactly one row, even for an empty table, so an empty
        // graph arrives as 0 and does not take this branch.
        if (!count.step()) {
            raise(Error::InvalidArguments, "graph entities could not be counted");
        }
        entities = count.columnInt64(0);
    } catch (const Failure& failure) {
        raise(Error::InvalidArguments, failure.detail());
    }

    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    // A single entity of any workspace is enough to skip the seeding. The fixture itself writes
    // two, so a first run on an empty graph prints {"seeded":true} and a second one
    // {"seeded":false,"skipped":true}, leaving the rows alone.
    if (entities < 1) {
        // Runs while the JSON is only half built in memory. Nothing has been printed yet, so a
        // refused seeding leaves no partial document on standard output.
        seedStandaloneSimulation(db);
        writer.key("seeded");
        writer.boolean(true);
    } else {
        writer.key("seeded");
        writer.boolean(false);
        writer.key("skipped");
        writer.boolean(true);
    }
    writer.endObject();
    writeStdout(out);
}

SimulationSummary runStandaloneSimulation(const facet_sqlite::Database& db) {
    // The schema goes in before the seeding, which writes to its tables at once. The caller can
    // therefore pass a database that is still empty.
    db.applyStandaloneSchema();
    seedStandaloneSimulation(db);
    SimulationSummary summary;

    const queue_sqlite::QueueStore queue(db);
    summary.queue_msg_id = queue.sendText("simulation_firehose", R"({"event":"boot"})");
    const std::vector<queue_sqlite::Message> messages = queue.read("simulation_firehose", 30, 10);
    // Guards front(): with no message there is nothing to archive, and the simulation goes on with
    // the other stores.
    if (!messages.empty()) {
        // Whether a row changed does not matter: the message was just read, so it is live.
        static_cast<void>(queue.archive("simulation_firehose", messages.front().msg_id));
    }

    // Only whether the export runs through matters here; its text is dropped, and a failure would
    // end the simulation.
    static_cast<void>(workspace_sqlite::exportWorkspaceModelToon(db, "default"));
    summary.pack_rows =
        pragma_sqlite::packContextScoped(db, "agent-q", "Ada", "player:7", 10).size();
    const std::optional<std::vector<std::string>> labels = std::vector<std::string>{"works_for"};
    // This field is a yes or no, not a count: an empty text gives 0 and any other text gives 1,
    // however many steps the traversal found. The names and the label match the seeded relation,
    // in which Ada works_for Acme.
    summary.traverse_rows =
        graph_sqlite::traverseToon(db, "Ada", graph_sqlite::TraverseDirection::outbound, labels, 3,
                                   std::string_view("Acme"))
                .empty()
            ? 0
            : 1;

    const query_executor::Runtime runtime = query_executor::Runtime::init(db);
    const query_executor::Result result = runtime.execute();
    // The document and node sets can be absent from a result. An absent set is reported as 0, so
    // the summary does not tell it from an empty one.
    summary.query_docs = result.documents ? result.documents->cardinality() : 0;
    summary.query_reachable_nodes =
        result.reachable_nodes ? result.reachable_nodes->cardinality() : 0;
    summary.query_projections = result.projections.size();

    const workspace_sqlite::WorkspaceExport model =
        workspace_sqlite::exportWorkspaceModel(db, "default");
    // Both table counts are taken from the same exported model, so the two fields are equal in
    // each summary.
    summary.workspace_tables = model.tables.size();
    summary.export_tables = model.tables.size();
    return summary;
}

std::string simulationSummaryJson(const SimulationSummary& summary) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("queue_msg_id");
    writer.integer(summary.queue_msg_id);
    // The loop below writes the counts in the order of this array, after the message id, so moving
    // an entry also moves its key in the printed JSON.
    const std::pair<std::string_view, std::uint64_t> counts[] = {
        {"query_docs", summary.query_docs},
        {"query_reachable_nodes", summary.query_reachable_nodes},
        {"query_projections", summary.query_projections},
        {"workspace_tables", summary.workspace_tables},
        {"pack_rows", summary.pack_rows},
        {"traverse_rows", summary.traverse_rows},
        {"export_tables", summary.export_tables}};
    for (const auto& [name, value] : counts) {
        writer.key(name);
        writer.integer(value);
    }
    writer.endObject();
    return out;
}

void runSimulationCommand(Args args) {
    // No option at all: any argument is an unknown one.
    readOptions(args, {}, NoArguments::allowed);
    // The database lives in memory and goes away with this object, so a run leaves no file behind.
    // It is opened bare because runStandaloneSimulation applies the schema itself.
    const facet_sqlite::Database db = facet_sqlite::Database::openInMemory();
    writeStdout(simulationSummaryJson(runStandaloneSimulation(db)));
}

void runBenchmarkDbCommand(Args args) {
    // This relative path stands when "--db" is not given, which is why there is no requiredOption
    // check here and why a call without arguments is allowed. It resolves against the current
    // directory.
    std::string_view db_path = "data/imdb-full.sqlite";
    // A count that is not given keeps the default of this struct. The two that are given pass
    // through parseIterationCount, so "--query-iterations -5" fails with Overflow before the
    // database is opened.
    db_benchmark::Options options;
    readOptions(
        args,
        {
            Option::text("--db", &db_path),
            Option::parsed("--query-iterations", &options.query_iterations, parseIterationCount),
            Option::parsed("--mutation-iterations", &options.mutation_iterations,
                           parseIterationCount),
        },
        NoArguments::allowed);

    facet_sqlite::Database db = openWithSchema(db_path);
    const db_benchmark::Report report = db_benchmark::run(db, options);
    // The path goes into the report just as it was given or defaulted, and printing waits until
    // the whole benchmark has returned.
    writeStdout(db_benchmark::reportJson(db_path, report));
}

} // namespace tool
