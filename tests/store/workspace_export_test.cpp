/*
 * Checks the export of a workspace's semantic model, both as a WorkspaceExport struct and as TOON
 * text. The tests fill a schema database through upsert calls or raw SQL, run the export by
 * workspace id or by domain, and compare the text with whole expected documents, so field order,
 * sort order and quoting are pinned too. Derived values such as volume and the emit flags are
 * checked on small workspaces whose counts vary case by case. Further tests cover a commit in the
 * middle of the reads, bad rows, failing reads and the indexes behind the per-table queries. No
 * test shares a database with another.
 */
#include "base/errors.hpp"
#include "ontology/workspace_export_by_domain.hpp"
#include "store/facet_sqlite.hpp"
#include "store/workspace_sqlite.hpp"
#include "support/test_support.hpp"
#include "toon/decoder.hpp"
#include "toon/value.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace workspace_export_test {
using facet_sqlite::Database;
using facet_sqlite::Statement;
using toon::value::Value;
using workspace_sqlite::TableExport;
using workspace_sqlite::TableSemanticUpsert;
using workspace_sqlite::WorkspaceExport;

namespace {

using test_support::errorOf;
using test_support::schemaDb;

// Expected documents are written with "|" standing for the TAB delimiter, which is invisible in
// source; none of the fixture texts contains a "|".
std::string tabs(std::string text) {
    // The swap covers every "|" in the text, including the one in headers such as "tables[3|]",
    // which becomes a tab inside the brackets. Text joined in by a caller, like the id in
    // missingDocument, must therefore be free of "|" as well.
    std::replace(text.begin(), text.end(), '|', '\t');
    return text;
}

// Registers one table with the fields the tests vary and fixed values for the rest. An empty
// content_column counts as no content, while vector_column tells absent (nullopt) from present but
// empty, and the export treats those two differently when it derives emit_projections.
void addTable(const Database& db, std::uint64_t id, std::string_view ws, std::string_view schema,
              std::string_view name, std::string_view key_column, std::string_view content_column,
              std::optional<std::string_view> vector_column) {
    TableSemanticUpsert t;
    t.table_id = id;
    t.workspace_id = ws;
    t.schema_name = schema;
    t.table_name = name;
    t.key_column = key_column;
    t.content_column = content_column;
    t.metadata_column = "meta";
    t.vector_column = vector_column;
    t.language = "english";
    // The export derives its own values; the stored ones must not leak into the document.
    t.business_role = "stored-role";
    t.generation_strategy = "stored-strategy";
    t.notes = "stored notes";
    // The flags are stored as true so that a false in the document can come from the derivation
    // alone: orders is stored with emit_facets true and still exported with false.
    t.emit_facets = true;
    t.emit_graph_entity = true;
    t.emit_graph_relation = true;
    workspace_sqlite::upsertTableSemanticFull(db, t);
}

// Workspace "acme" (domain "retail") with three tables, six columns, two relations and four
// source mappings, one of them without a target; workspace "other" holds rows that must not
// show up in acme's document.
Database populatedDb() {
    // Workspaces come first, then tables, then the rows that refer to tables by id. Ids 1 to 3
    // belong to acme and 4 to other; the columns, relations and mappings below use these numbers,
    // so renumbering a table means changing them as well.
    Database db = schemaDb();
    workspace_sqlite::upsertWorkspace(db, "acme", R"({"domain":"retail"})");
    workspace_sqlite::upsertWorkspace(db, "other", R"({"domain":"wholesale"})");
    addTable(db, 1, "acme", "public", "customers", "id", "bio", std::nullopt);
    addTable(db, 2, "acme", "public", "orders", "order_id", "", "embedding");
    addTable(db, 3, "acme", "ref", "countries", "id", "", std::nullopt);
    addTable(db, 4, "other", "public", "suppliers", "id", "", std::nullopt);

    // The customers columns go in as name, status, id, but the document lists id, name, status:
    // the export sorts by column name, not by insertion or id. The roles "label" and "status" give
    // customers label_or_status_columns 2 and status_columns 1.
    workspace_sqlite::upsertColumnSemantic(db, 1, 1, "name", "label", "text", false);
    workspace_sqlite::upsertColumnSemantic(db, 2, 1, "status", "status", "text", true);
    workspace_sqlite::upsertColumnSemantic(db, 3, 1, "id", "id", "integer", false);
    workspace_sqlite::upsertColumnSemantic(db, 4, 2, "customer_id", "fk", std::nullopt, false);
    workspace_sqlite::upsertColumnSemantic(db, 5, 2, "placed_at", "timestamp", "timestamptz", true);
    // The stored role differs from "status" in case. It is exported as "label", the fallback role,
    // yet the counts look at the stored text, so orders keeps label_or_status_columns 0 and
    // emit_facets false.
    workspace_sqlite::upsertColumnSemantic(db, 6, 2, "note", "Status", std::nullopt, true);
    workspace_sqlite::upsertColumnSemantic(db, 7, 4, "name", "label", "text", true);

    // Both relations start at orders (2), so orders counts two, while customers and countries
    // count one each as targets. The relation name is what the document shows as relation_role,
    // and the graph label that the second relation lacks is written as null.
    workspace_sqlite::upsertRelationSemanticWithFk(db, 1, "acme", 2, 1, "customer_id", "fk",
                                                   "placed_by", "PLACED_BY", "{}");
    workspace_sqlite::upsertRelationSemantic(db, 2, "acme", 2, 3, "fk", "ships_to", std::nullopt,
                                             "{}");

    // Mappings 1 and 3 both target orders, and mapping 2 targets customers, which gives the counts
    // 2 and 1 in the notes. The document sorts mappings by source_key, so crm.customers comes
    // first although it is inserted second.
    workspace_sqlite::upsertSourceMapping(db, 1, "acme", "erp.orders", "graph_projection", 2, "{}");
    workspace_sqlite::upsertSourceMapping(db, 2, "acme", "crm.customers", "crm_facet_feed", 1,
                                          R"({"owner":"crm"})");
    workspace_sqlite::upsertSourceMapping(db, 3, "acme", "erp.orders_archive", "archive", 2, "{}");
    workspace_sqlite::upsertSourceMapping(db, 4, "acme", "loose.feed", "raw", std::nullopt, "{}");
    workspace_sqlite::upsertSourceMapping(db, 5, "other", "sup.feed", "raw", 4, "{}");
    return db;
}

// The estimate of 12200 rows is customers at medium (2000) plus orders at high (10000) plus
// countries at low (200). Customers and countries are "reference" because their key column is
// "id"; orders has "order_id" and becomes "association". Countries has a relation but no mapping,
// hence "relational", and its emit_projections is false because it has no content column, no
// vector column and no projection mapping.
const std::string kPopulatedDocument = tabs(
    "kind: workspace_export\n"
    "schema_version: 1.0.0\n"
    "workspace:\n"
    "  workspace_id: acme\n"
    "  label: acme\n"
    "  description: \"\"\n"
    "  domain_profile: \"{\\\"domain\\\":\\\"retail\\\"}\"\n"
    "  schema_name: main\n"
    "tables[3|]{schema_name|table_name|table_role|entity_family|primary_time_column|volume_driver|"
    "generation_strategy|emit_facets|emit_graph_entities|emit_graph_relations|emit_projections|"
    "notes_json}:\n"
    "  public|customers|reference|null|null|medium|source_mapped|true|true|true|true|"
    "\"{\\\"source_mapping_count\\\":1,\\\"relation_count\\\":1,"
    "\\\"label_or_status_columns\\\":2,\\\"status_columns\\\":1}\"\n"
    "  public|orders|association|null|null|high|source_mapped|false|true|true|true|"
    "\"{\\\"source_mapping_count\\\":2,\\\"relation_count\\\":2,"
    "\\\"label_or_status_columns\\\":0,\\\"status_columns\\\":0}\"\n"
    "  ref|countries|reference|null|null|low|relational|false|true|true|false|"
    "\"{\\\"source_mapping_count\\\":0,\\\"relation_count\\\":1,"
    "\\\"label_or_status_columns\\\":0,\\\"status_columns\\\":0}\"\n"
    "columns[6|]{schema_name|table_name|column_name|column_role|semantic_type|facet_key|"
    "graph_usage|projection_signal|is_nullable}:\n"
    "  public|customers|id|id|integer|null|null|null|false\n"
    "  public|customers|name|label|text|null|null|null|false\n"
    "  public|customers|status|status|text|null|null|null|true\n"
    "  public|orders|customer_id|fk|null|null|null|null|false\n"
    "  public|orders|note|label|null|null|null|null|true\n"
    "  public|orders|placed_at|timestamp|timestamptz|null|null|null|true\n"
    "relations[2|]{source_schema|source_table|source_column|target_schema|target_table|"
    "target_column|relation_role|hierarchical|graph_label|cardinality}:\n"
    "  public|orders|id|public|customers|id|placed_by|false|PLACED_BY|\"1:n\"\n"
    "  public|orders|id|ref|countries|id|ships_to|false|null|\"1:n\"\n"
    "source_mappings[4|]{source_key|source_kind|target_table|metadata_json}:\n"
    "  crm.customers|crm_facet_feed|public.customers|\"{\\\"owner\\\":\\\"crm\\\"}\"\n"
    "  erp.orders|graph_projection|public.orders|\"{}\"\n"
    "  erp.orders_archive|archive|public.orders|\"{}\"\n"
    "  loose.feed|raw|null|\"{}\"\n"
    "generation_hints:\n"
    "  table_order[3|]:\n"
    "    - public.customers\n"
    "    - public.orders\n"
    "    - ref.countries\n"
    "  estimated_total_rows: 12200\n"
    "  domain_profile: \"{\\\"domain\\\":\\\"retail\\\"}\"\n"
    "  time_window_days: 90\n"
    "validation_warnings[0|]:");

// A workspace without tables still writes every section. An empty array shows the count 0 and
// drops the field list in braces that a filled one carries. The profile is the stored JSON written
// as one quoted string, so its inner quotes are escaped, and it appears both under workspace and
// under generation_hints.
const std::string kEmptyDocument = tabs("kind: workspace_export\n"
                                        "schema_version: 1.0.0\n"
                                        "workspace:\n"
                                        "  workspace_id: bare\n"
                                        "  label: bare\n"
                                        "  description: \"\"\n"
                                        "  domain_profile: \"{\\\"domain\\\":\\\"empty\\\"}\"\n"
                                        "  schema_name: main\n"
                                        "tables[0|]:\n"
                                        "columns[0|]:\n"
                                        "relations[0|]:\n"
                                        "source_mappings[0|]:\n"
                                        "generation_hints:\n"
                                        "  table_order[0|]:\n"
                                        "  estimated_total_rows: 0\n"
                                        "  domain_profile: \"{\\\"domain\\\":\\\"empty\\\"}\"\n"
                                        "  time_window_days: 90\n"
                                        "validation_warnings[0|]:");

// The document for an id that has no workspace row. It differs from the one for an empty workspace
// in three places: workspace is null, the profile in the hints is an empty string, and there is
// one warning that names the id. The top-level keys stay the same, so a reader can parse both
// alike.
std::string missingDocument(const std::string& id) {
    return tabs("kind: workspace_export\n"
                "schema_version: 1.0.0\n"
                "workspace: null\n"
                "tables[0|]:\n"
                "columns[0|]:\n"
                "relations[0|]:\n"
                "source_mappings[0|]:\n"
                "generation_hints:\n"
                "  table_order[0|]:\n"
                "  estimated_total_rows: 0\n"
                "  domain_profile: \"\"\n"
                "  time_window_days: 90\n"
                "validation_warnings[1|]:\n"
                "  - \"Workspace " +
                id + " does not exist\"");
}

// The top-level array block `key` of an encoded document (its header line and the lines indented
// under it), as a document of its own: the decoder reads flat documents only, and the export's
// nested workspace and hints objects are not flat.
std::string arrayBlock(const std::string& document, const std::string& key) {
    // The header is matched as key plus "[" at the very start of a line, so neither the indented
    // table_order array nor a longer key with the same beginning is taken. For "tables" in
    // kPopulatedDocument the result is the header and three rows, and the scan stops at
    // "columns[6". A key that is not there gives an empty string, which the caller asserts
    // against.
    std::string block;
    bool inside = false;
    std::size_t start = 0;
    while (start <= document.size()) {
        std::size_t end = document.find('\n', start);
        // A last line without a newline ends at size(), so start then becomes size() + 1 and the
        // loop ends. If the text does end in a newline, start equals size() once and yields an
        // empty line, which is not indented and so closes an open block.
        if (end == std::string::npos) {
            end = document.size();
        }
        const std::string_view line(document.data() + start, end - start);
        if (inside && !line.starts_with("  ")) {
            break;
        }
        if (inside || line.starts_with(key + "[")) {
            inside = true;
            block.append(line).append("\n");
        }
        start = end + 1;
    }
    return block;
}

// Every array the encoder wrote as rows decodes back to the rows of the tree it came from.
void expectTabularRoundTrip(const Value& tree, const std::string& document) {
    // The comparison is between typed values, so a null, a false and a quoted "{}" must each
    // decode to what the tree holds, not just to similar text. The ASSERT macros return from this
    // helper alone: the calling test is marked as failed but goes on.
    for (const char* key : {"tables", "columns", "relations", "source_mappings"}) {
        const Value* expected = tree.find(key);
        ASSERT_NE(expected, nullptr) << key;
        const std::string block = arrayBlock(document, key);
        ASSERT_FALSE(block.empty()) << key;
        const Value decoded = toon::decoder::decodeAlloc(block);
        const Value* rows = decoded.find(key);
        ASSERT_NE(rows, nullptr) << key;
        EXPECT_EQ(*rows, *expected) << key << " block:\n" << block;
    }
}

// Looks a table up by name alone and returns the first match, so the name has to be unique across
// the schemas in the model. The pointer refers into model.tables and holds as long as the model
// lives and that vector is not changed; nullptr means no such table.
const TableExport* findTable(const WorkspaceExport& model, std::string_view name) {
    for (const TableExport& t : model.tables) {
        if (t.table_name == name) {
            return &t;
        }
    }
    return nullptr;
}

using test_support::FailStatements;

} // namespace

TEST(WorkspaceExportDocument, PopulatedWorkspaceByIdAndByDomain) {
    const Database db = populatedDb();
    const std::string by_id = workspace_sqlite::exportWorkspaceModelToon(db, "acme");
    EXPECT_EQ(by_id, kPopulatedDocument);
    // The domain lookup matches the "domain" value in the profile JSON, and it takes a workspace
    // id as well: "acme" is no domain here but leads to the same workspace.
    EXPECT_EQ(workspace_sqlite::exportWorkspaceModelToonByDomain(db, "retail"), kPopulatedDocument);
    EXPECT_EQ(workspace_sqlite::exportWorkspaceModelToonByDomain(db, "acme"), kPopulatedDocument);

    // The struct is fetched by domain, turned into a value tree and held against the text obtained
    // by id, so the two routes must agree on every row of the four arrays.
    const std::optional<WorkspaceExport> model =
        workspace_sqlite::exportWorkspaceModelByDomain(db, "retail");
    ASSERT_TRUE(model.has_value());
    ASSERT_TRUE(model->workspace.has_value());
    EXPECT_EQ(model->workspace->workspace_id, "acme");
    expectTabularRoundTrip(workspace_sqlite::buildWorkspaceExportValue(*model), by_id);
}

TEST(WorkspaceExportDocument, WorkspaceWithoutTablesByIdAndByDomain) {
    const Database db = schemaDb();
    // Having no tables is a valid state: both lookups succeed and the document carries no warning,
    // unlike the one for an unknown id.
    workspace_sqlite::upsertWorkspace(db, "bare", R"({"domain":"empty"})");
    EXPECT_EQ(workspace_sqlite::exportWorkspaceModelToon(db, "bare"), kEmptyDocument);
    EXPECT_EQ(workspace_sqlite::exportWorkspaceModelToonByDomain(db, "empty"), kEmptyDocument);
}

// The two lookups treat a miss differently. By id the caller gets a complete document, or a model
// with no workspace and one warning. By domain the struct call returns nullopt and the text call
// fails with Error::NotFound.
TEST(WorkspaceExportDocument, MissingWorkspaceIsAWarningByIdAndNothingByDomain) {
    const Database db = populatedDb();
    EXPECT_EQ(workspace_sqlite::exportWorkspaceModelToon(db, "ghost"), missingDocument("ghost"));

    const WorkspaceExport model = workspace_sqlite::exportWorkspaceModel(db, "ghost");
    EXPECT_FALSE(model.workspace.has_value());
    EXPECT_EQ(model.generation_hints.estimated_total_rows, 0u);
    EXPECT_EQ(model.validation_warnings,
              std::vector<std::string>{"Workspace ghost does not exist"});

    // "ghost" is neither an id nor a domain in this database. The empty string has to be a miss
    // too, rather than a match for whichever workspace comes first.
    for (const char* value : {"ghost", ""}) {
        EXPECT_FALSE(workspace_sqlite::exportWorkspaceModelByDomain(db, value).has_value())
            << value;
        EXPECT_EQ(errorOf([&] { workspace_sqlite::exportWorkspaceModelToonByDomain(db, value); }),
                  Error::NotFound)
            << value;
    }
}

// A writer that commits while the document is read changes none of it: the tables, their
// columns, relations and mappings all come from one state of the file, here the one before the
// commit.
TEST(WorkspaceExportDocument, ACommitDuringTheReadsIsNotHalfSeen) {
    // These rows seed both the reference database and the one that is written to during the
    // export. They have to be the same in both, because the expected document is taken from the
    // first. One table with one column is enough, since adding or removing such a pair changes
    // both the tables and the columns array.
    constexpr std::string_view kRows = R"sql(
INSERT INTO workspaces (id, workspace_id, label, domain_profile_json)
    VALUES ('acme', 'acme', 'acme', '{"domain":"retail"}');
INSERT INTO table_semantics (table_id, workspace_id, table_name, schema_name, key_column,
    content_column) VALUES (1, 'acme', 'customers', 'public', 'id', 'bio');
INSERT INTO column_semantics (column_semantic_id, workspace_id, table_id, table_name,
    column_name, semantic_role, data_type, is_nullable)
    VALUES (1, 'acme', 1, 'customers', 'name', 'label', 'text', 0);
)sql";
    const Database before = schemaDb();
    before.exec(kRows);
    const std::string expected = workspace_sqlite::exportWorkspaceModelToon(before, "acme");
    // The prefix is the beginning of the query at which the commit is to happen, here the one that
    // reads the columns, and sql is what the writer commits. If the export's column query gets a
    // different select list, the prefix has to follow.
    struct Case {
        std::string name;
        std::string prefix;
        std::string sql;
    };
    const std::vector<Case> cases = {
        {"a table and its column arrive before the columns are read",
         "SELECT ts.schema_name, ts.table_name, cs.column_name",
         "INSERT INTO table_semantics (table_id, workspace_id, table_name, schema_name, "
         "key_column, content_column) VALUES (2, 'acme', 'orders', 'public', 'order_id', ''); "
         "INSERT INTO column_semantics (column_semantic_id, workspace_id, table_id, table_name, "
         "column_name, semantic_role, data_type, is_nullable) "
         "VALUES (2, 'acme', 2, 'orders', 'status', 'status', 'text', 1)"},
        {"the table and its column go before the columns are read",
         "SELECT ts.schema_name, ts.table_name, cs.column_name",
         "DELETE FROM column_semantics; DELETE FROM table_semantics"},
    };
    // A document mixed from two states would differ from the expected one in both cases: the first
    // could list orders.status under columns while tables holds customers alone, the second could
    // list customers with no column at all.
    for (const Case& c : cases) {
        std::string document;
        const test_support::CommitOutcome commit =
            test_support::readAcrossACommit(kRows, c.prefix, c.sql, [&](const Database& db) {
                document = workspace_sqlite::exportWorkspaceModelToon(db, "acme");
            });
        EXPECT_EQ(document, expected) << c.name;
        // The equality above would also hold if no commit had taken place, so these checks prove
        // that the writer ran in the middle of the reads and succeeded. The last one requires the
        // reading connection to be back in autocommit mode, which means the export must not leave
        // a transaction open.
        EXPECT_TRUE(commit.fired) << c.name;
        EXPECT_EQ(commit.error, std::nullopt) << c.name;
        EXPECT_TRUE(commit.reader_in_autocommit) << c.name;
    }
}

// A facet table registration leaves a bare table_semantics row (no schema-name mirror, key or
// content column) in workspace "default"; the export of "default" must still work, with those
// texts empty, and the table must take part in columns, relations and mappings like any other.
TEST(WorkspaceExportDocument, FacetTablePlaceholderRowExportsWithEmptyTexts) {
    const Database db = schemaDb();
    // The statements of the facet table registration, table 1 public.docs.
    db.exec("INSERT OR IGNORE INTO workspaces(id, workspace_id) VALUES('default', 'default')");
    // The row fills table_schema but not schema_name, and the export shows the latter, hence the
    // empty schema and the qualified name ".docs". Without a key column the role is "association",
    // and with all counts at zero the table is "low" and "static_ref", which gives the 200
    // estimated rows.
    db.exec("INSERT OR IGNORE INTO table_semantics(table_id, workspace_id, table_schema, "
            "table_name) VALUES (1, 'default', 'public', 'docs')");
    db.exec("INSERT OR REPLACE INTO facet_tables(table_id, schema_name, table_name, chunk_bits) "
            "VALUES (1, 'public', 'docs', 4)");

    EXPECT_EQ(workspace_sqlite::exportWorkspaceModelToon(db, "default"),
              tabs("kind: workspace_export\n"
                   "schema_version: 1.0.0\n"
                   "workspace:\n"
                   "  workspace_id: default\n"
                   "  label: default\n"
                   "  description: \"\"\n"
                   "  domain_profile: \"{}\"\n"
                   "  schema_name: main\n"
                   "tables[1|]{schema_name|table_name|table_role|entity_family|"
                   "primary_time_column|volume_driver|generation_strategy|emit_facets|"
                   "emit_graph_entities|emit_graph_relations|emit_projections|notes_json}:\n"
                   "  \"\"|docs|association|null|null|low|static_ref|false|false|false|false|"
                   "\"{\\\"source_mapping_count\\\":0,\\\"relation_count\\\":0,"
                   "\\\"label_or_status_columns\\\":0,\\\"status_columns\\\":0}\"\n"
                   "columns[0|]:\n"
                   "relations[0|]:\n"
                   "source_mappings[0|]:\n"
                   "generation_hints:\n"
                   "  table_order[1|]:\n"
                   "    - .docs\n"
                   "  estimated_total_rows: 200\n"
                   "  domain_profile: \"{}\"\n"
                   "  time_window_days: 90\n"
                   "validation_warnings[0|]:"));

    // This half gives the bare table a label column, an incoming relation and a facet mapping.
    // Docs moves from low to medium and from static_ref to source_mapped, with facets and graph
    // switched on; projections stay off, as it still has no content or vector column. Articles has
    // one relation and stays low, so the estimate is 2000 + 200 = 2200.
    addTable(db, 2, "default", "public", "articles", "id", "body", std::nullopt);
    workspace_sqlite::upsertColumnSemantic(db, 1, 1, "category", "label", std::nullopt, true);
    workspace_sqlite::upsertRelationSemantic(db, 1, "default", 2, 1, "fk", "about", std::nullopt,
                                             "{}");
    workspace_sqlite::upsertSourceMapping(db, 1, "default", "feed.docs", "facet_feed", 1, "{}");

    // The empty schema sorts ahead of "public", which puts docs first both in tables and in
    // table_order.
    const std::string document = workspace_sqlite::exportWorkspaceModelToon(db, "default");
    EXPECT_EQ(document,
              tabs("kind: workspace_export\n"
                   "schema_version: 1.0.0\n"
                   "workspace:\n"
                   "  workspace_id: default\n"
                   "  label: default\n"
                   "  description: \"\"\n"
                   "  domain_profile: \"{}\"\n"
                   "  schema_name: main\n"
                   "tables[2|]{schema_name|table_name|table_role|entity_family|"
                   "primary_time_column|volume_driver|generation_strategy|emit_facets|"
                   "emit_graph_entities|emit_graph_relations|emit_projections|notes_json}:\n"
                   "  \"\"|docs|association|null|null|medium|source_mapped|true|true|true|false|"
                   "\"{\\\"source_mapping_count\\\":1,\\\"relation_count\\\":1,"
                   "\\\"label_or_status_columns\\\":1,\\\"status_columns\\\":0}\"\n"
                   "  public|articles|reference|null|null|low|relational|false|true|true|true|"
                   "\"{\\\"source_mapping_count\\\":0,\\\"relation_count\\\":1,"
                   "\\\"label_or_status_columns\\\":0,\\\"status_columns\\\":0}\"\n"
                   "columns[1|]{schema_name|table_name|column_name|column_role|semantic_type|"
                   "facet_key|graph_usage|projection_signal|is_nullable}:\n"
                   "  \"\"|docs|category|label|null|null|null|null|true\n"
                   "relations[1|]{source_schema|source_table|source_column|target_schema|"
                   "target_table|target_column|relation_role|hierarchical|graph_label|"
                   "cardinality}:\n"
                   "  public|articles|id|\"\"|docs|id|about|false|null|\"1:n\"\n"
                   "source_mappings[1|]{source_key|source_kind|target_table|metadata_json}:\n"
                   "  feed.docs|facet_feed|.docs|\"{}\"\n"
                   "generation_hints:\n"
                   "  table_order[2|]:\n"
                   "    - .docs\n"
                   "    - public.articles\n"
                   "  estimated_total_rows: 2200\n"
                   "  domain_profile: \"{}\"\n"
                   "  time_window_days: 90\n"
                   "validation_warnings[0|]:"));
    // The round trip is repeated on this data because the empty schema name is written as a quoted
    // empty text and must decode to an empty string, not to null.
    expectTabularRoundTrip(workspace_sqlite::buildWorkspaceExportValue(
                               workspace_sqlite::exportWorkspaceModel(db, "default")),
                           document);
}

// Pins the rules that turn counts into table values. In these cases two mappings or two relations
// give "high"; below that, one mapping or one label or status column gives "medium", and a single
// relation stays "low". The strategy is "source_mapped" with a mapping, else "relational" with a
// relation, else "static_ref". The two are judged separately: one mapping plus one relation is
// "medium" and "source_mapped".
TEST(WorkspaceExportHeuristics, DerivedTableValuesFollowCounts) {
    // The defaults describe a table with key column "id" and nothing else, so a case names just
    // what it changes. The empty defaults of volume, strategy and notes match no exported table,
    // so a new case has to set all three. Designated initializers must follow the order in which
    // the members are declared.
    struct Case {
        const char* name;
        std::string key_column = "id";
        std::string content_column{};
        std::optional<std::string> vector_column{};
        std::vector<std::string> column_roles{};
        int relations_to_other_tables = 0;
        bool self_relation = false;
        bool dangling_relation = false;
        std::vector<std::string> mapping_kinds{};
        // Expectations.
        std::string role = "reference";
        std::string volume{};
        std::string strategy{};
        bool facets = false;
        bool graph = false; // entities and relations are always equal
        bool projections = false;
        std::string notes{};
    };
    // The notes are compared as text, so the key order and the absence of spaces matter. The
    // arguments are mappings, relations, label or status columns, and status columns: notes(0, 0,
    // 1, 1) is a table with a single status column, which counts in both of the last two.
    const auto notes = [](int sm, int rc, int los, int st) {
        return "{\"source_mapping_count\":" + std::to_string(sm) +
               ",\"relation_count\":" + std::to_string(rc) +
               ",\"label_or_status_columns\":" + std::to_string(los) +
               ",\"status_columns\":" + std::to_string(st) + "}";
    };
    // Facets are switched on by a label or status column or a mapping kind containing "facet";
    // graph by a relation, an fk column or a kind containing "graph"; projections by a non-empty
    // content column, a vector column that is present, or a kind containing "projection". The
    // kinds are searched with case respected, so "FACET" sets nothing, while "projection:graph"
    // sets two flags.
    const std::vector<Case> cases = {
        {.name = "bare table",
         .key_column = "doc_id",
         .role = "association",
         .volume = "low",
         .strategy = "static_ref",
         .notes = notes(0, 0, 0, 0)},
        {.name = "one status column",
         .column_roles = {"status"},
         .volume = "medium",
         .strategy = "static_ref",
         .facets = true,
         .notes = notes(0, 0, 1, 1)},
        {.name = "a role that differs from status in case counts nowhere",
         .column_roles = {"Status", "LABEL", "Fk"},
         .volume = "low",
         .strategy = "static_ref",
         .notes = notes(0, 0, 0, 0)},
        {.name = "label and fk columns",
         .column_roles = {"label", "fk", "id", "timestamp"},
         .volume = "medium",
         .strategy = "static_ref",
         .facets = true,
         .graph = true,
         .notes = notes(0, 0, 1, 0)},
        {.name = "two mappings",
         .mapping_kinds = {"a", "b"},
         .volume = "high",
         .strategy = "source_mapped",
         .notes = notes(2, 0, 0, 0)},
        {.name = "two relations",
         .relations_to_other_tables = 2,
         .volume = "high",
         .strategy = "relational",
         .graph = true,
         .notes = notes(0, 2, 0, 0)},
        {.name = "one mapping and one relation",
         .relations_to_other_tables = 1,
         .mapping_kinds = {"plain"},
         .volume = "medium",
         .strategy = "source_mapped",
         .graph = true,
         .notes = notes(1, 1, 0, 0)},
        {.name = "graph and projection in one kind",
         .mapping_kinds = {"x_graph-and-projection_y"},
         .volume = "medium",
         .strategy = "source_mapped",
         .graph = true,
         .projections = true,
         .notes = notes(1, 0, 0, 0)},
        {.name = "projection before graph",
         .mapping_kinds = {"projection:graph"},
         .volume = "medium",
         .strategy = "source_mapped",
         .graph = true,
         .projections = true,
         .notes = notes(1, 0, 0, 0)},
        {.name = "facet substring is case-sensitive",
         .mapping_kinds = {"FACET"},
         .volume = "medium",
         .strategy = "source_mapped",
         .notes = notes(1, 0, 0, 0)},
        {.name = "facet anywhere in the kind",
         .mapping_kinds = {"sync_facets"},
         .volume = "medium",
         .strategy = "source_mapped",
         .facets = true,
         .notes = notes(1, 0, 0, 0)},
        {.name = "a self relation counts once",
         .self_relation = true,
         .volume = "low",
         .strategy = "relational",
         .graph = true,
         .notes = notes(0, 1, 0, 0)},
        {.name = "a relation to no table still counts",
         .dangling_relation = true,
         .volume = "low",
         .strategy = "relational",
         .graph = true,
         .notes = notes(0, 1, 0, 0)},
        {.name = "an empty vector column is present",
         .vector_column = "",
         .volume = "low",
         .strategy = "static_ref",
         .projections = true,
         .notes = notes(0, 0, 0, 0)},
        {.name = "a content column",
         .content_column = "body",
         .volume = "low",
         .strategy = "static_ref",
         .projections = true,
         .notes = notes(0, 0, 0, 0)},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh database for each case lets the ids start at 1 again and keeps rows of one case
        // out of the counts of the next.
        const Database db = schemaDb();
        workspace_sqlite::upsertWorkspace(db, "w", "{}");
        addTable(db, 1, "w", "public", "t", c.key_column, c.content_column, c.vector_column);
        std::uint64_t next_id = 1;
        for (const std::string& role : c.column_roles) {
            workspace_sqlite::upsertColumnSemantic(db, next_id, 1, "c" + std::to_string(next_id),
                                                   role, std::nullopt, true);
            ++next_id;
        }
        for (int i = 0; i < c.relations_to_other_tables; ++i) {
            // The other tables get ids from 10 up, clear of table 1. The relation reuses the same
            // number, which keeps it clear of id 1 for the self relation and 99 for the dangling
            // one.
            const std::uint64_t other = 10 + static_cast<std::uint64_t>(i);
            addTable(db, other, "w", "public", "o" + std::to_string(i), "id", "", std::nullopt);
            workspace_sqlite::upsertRelationSemantic(db, other, "w", 1, other, "fk",
                                                     "r" + std::to_string(i), std::nullopt, "{}");
        }
        // Table 1 is both source and target of this row. Counting it once per side would give
        // relation_count 2 and lift the volume from "low" to "high".
        if (c.self_relation) {
            workspace_sqlite::upsertRelationSemantic(db, 1, "w", 1, 1, "fk", "parent", std::nullopt,
                                                     "{}");
        }
        if (c.dangling_relation) {
            // The target id is NULL and 'gone' is not a registered table, so the relation can be
            // counted through source_table_id alone. It still raises relation_count to 1 and
            // switches the graph flags on, but it does not appear in model.relations.
            db.exec("INSERT INTO relation_semantics(relation_semantic_id, workspace_id, "
                    "from_schema, from_table, to_schema, to_table, relation_name, "
                    "source_table_id, target_table_id) VALUES (99, 'w', 'public', 't', 'public', "
                    "'gone', 'dangling', 1, NULL)");
        }
        // The keys "k1" and "k2" sort before "zz.untargeted", which lets the check further down
        // find the untargeted mapping at the back of the list.
        next_id = 1;
        for (const std::string& kind : c.mapping_kinds) {
            workspace_sqlite::upsertSourceMapping(db, next_id, "w", "k" + std::to_string(next_id),
                                                  kind, 1, "{}");
            ++next_id;
        }
        // A mapping without a target belongs to no table's counts.
        workspace_sqlite::upsertSourceMapping(db, 100, "w", "zz.untargeted", "graph_facet",
                                              std::nullopt, "{}");

        const WorkspaceExport model = workspace_sqlite::exportWorkspaceModel(db, "w");
        const TableExport* t = findTable(model, "t");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->table_role, c.role);
        EXPECT_EQ(t->volume_driver, c.volume);
        EXPECT_EQ(t->generation_strategy, c.strategy);
        EXPECT_EQ(t->emit_facets, c.facets);
        EXPECT_EQ(t->emit_graph_relations, c.graph);
        EXPECT_EQ(t->emit_graph_entities, c.graph);
        EXPECT_EQ(t->emit_projections, c.projections);
        EXPECT_EQ(t->notes_json, c.notes);
        // Both fields stay unset whatever the table holds, even in the case that has a column with
        // the role "timestamp".
        EXPECT_FALSE(t->entity_family.has_value());
        EXPECT_FALSE(t->primary_time_column.has_value());

        // Only relations whose two tables exist are exported; the self relation once.
        const std::size_t exported_relations =
            static_cast<std::size_t>(c.relations_to_other_tables) + (c.self_relation ? 1 : 0);
        EXPECT_EQ(model.relations.size(), exported_relations);
        ASSERT_FALSE(model.source_mappings.empty());
        EXPECT_EQ(model.source_mappings.back().source_key, "zz.untargeted");
        EXPECT_FALSE(model.source_mappings.back().target_table.has_value());

        // The total takes in the helper tables too. In the "two relations" case t is high, while
        // the two others have one relation each and are low, so the sum is 10000 + 200 + 200 =
        // 10400.
        std::uint64_t expected_rows = 0;
        for (const TableExport& table : model.tables) {
            expected_rows += workspace_sqlite::estimatedRows(
                workspace_sqlite::classifyVolumeDriver(table.volume_driver));
        }
        EXPECT_EQ(model.generation_hints.estimated_total_rows, expected_rows);
    }
}

TEST(WorkspaceExportHeuristics, RoleMappingAndVolumeEstimates) {
    // A role is kept on an exact match alone. A difference in case, a trailing space as in "fk ",
    // an empty text or an unknown word ends up as "label".
    const std::pair<const char*, const char*> roles[] = {
        {"id", "id"},       {"fk", "fk"},        {"status", "status"}, {"timestamp", "timestamp"},
        {"label", "label"}, {"ID", "label"},     {"", "label"},        {"measure", "label"},
        {"fk ", "label"},   {"Status", "label"},
    };
    for (const auto& [stored, exported] : roles) {
        EXPECT_EQ(workspace_sqlite::mapColumnRole(stored), exported) << '"' << stored << '"';
    }

    using workspace_sqlite::VolumeClass;
    // A text that names no known class is taken as medium, so "HIGH" and "" both give 2000 rows
    // rather than an error.
    const std::pair<const char*, std::uint64_t> volumes[] = {
        {"tiny", 20}, {"low", 200}, {"medium", 2000}, {"high", 10000}, {"HIGH", 2000}, {"", 2000},
    };
    for (const auto& [text, rows] : volumes) {
        EXPECT_EQ(workspace_sqlite::estimatedRows(workspace_sqlite::classifyVolumeDriver(text)),
                  rows)
            << '"' << text << '"';
    }
    // The table role depends on the key column being exactly "id". A table without a key column,
    // such as a facet placeholder row, falls under "association".
    EXPECT_EQ(workspace_sqlite::inferTableRole("id"), "reference");
    EXPECT_EQ(workspace_sqlite::inferTableRole("Id"), "association");
    EXPECT_EQ(workspace_sqlite::inferTableRole(""), "association");
}

TEST(WorkspaceExportFailures, RequiredNullsAndBadIdsFailTheWholeExport) {
    // Raw SQL is used to reach states such as a negative id, which the unsigned id parameter of
    // addTable cannot express. One bad row makes the whole export fail; dropping the row instead
    // would give a document that looks complete but lacks a column, a relation or a table.
    const struct {
        const char* name;
        const char* sql;
        Error error;
    } cases[] = {
        {"column without a semantic role",
         "UPDATE column_semantics SET semantic_role = NULL WHERE column_semantic_id = 2",
         Error::MissingRow},
        {"relation without a name",
         "UPDATE relation_semantics SET relation_name = NULL WHERE relation_semantic_id = 2",
         Error::MissingRow},
        {"negative table id",
         "INSERT INTO table_semantics(table_id, workspace_id, table_schema, table_name, "
         "schema_name, key_column, content_column) VALUES (-5, 'acme', 'public', 'neg', 'public', "
         "'id', '')",
         Error::ValueOutOfRange},
    };
    for (const auto& c : cases) {
        const Database db = populatedDb();
        db.exec(c.sql);
        EXPECT_EQ(errorOf([&] { workspace_sqlite::exportWorkspaceModelToon(db, "acme"); }), c.error)
            << c.name;
    }
}

// A workspace query that fails must not pass for a missing workspace: the caller would print a
// valid "does not exist" document for a database it could not read.
TEST(WorkspaceExportFailures, FailingWorkspaceReadIsAnErrorNotAMissingWorkspace) {
    const Database db = populatedDb();
    // The object is named so that it lives through the export call below. Its text has to match
    // the beginning of the export's own workspace query; if that query is reworded, the export
    // succeeds, errorOf reports no error and the test fails, so a mismatch does not go unnoticed.
    const FailStatements fail(db, "SELECT workspace_id, domain_profile_json FROM workspaces");
    EXPECT_EQ(errorOf([&] { workspace_sqlite::exportWorkspaceModel(db, "acme"); }),
              Error::StepFailed);
}

TEST(WorkspaceExportPlans, PerTableProbesUseIndexes) {
    const Database db = schemaDb();
    namespace sql = workspace_sqlite::sql;
    // These queries run once per table, so without an index each run would scan the whole column,
    // relation or mapping table. The relation count is listed twice because a table can be either
    // end of a relation, and one statement has to use both the source and the target index.
    const test_support::IndexedPlan plans[] = {
        {std::string(sql::kSignalColumnRolesSql), "column_semantics",
         "column_semantics_table_id_idx"},
        {std::string(sql::kSignalRelationCountSql), "relation_semantics",
         "relation_semantics_source_table_idx"},
        {std::string(sql::kSignalRelationCountSql), "relation_semantics",
         "relation_semantics_target_table_idx"},
        {std::string(sql::kSignalSourceKindsSql), "source_mappings",
         "source_mappings_target_table_idx"},
    };
    test_support::expectIndexedPlans(db, plans);
}
} // namespace workspace_export_test
