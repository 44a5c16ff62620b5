// The workspace semantic model and the workspace tables in-process: registration of a proposal,
// the DDL script, its guarded execution and the load, each on a small in-memory store. The real
// binary on the whole road and the hostile statements are in tests/e2e/ws_tables_cli_test.cpp.
#include "base/errors.hpp"
#include "store/facet_sqlite.hpp"
#include "structured_import/structured_import_ddl.hpp"
#include "structured_import/structured_import_semantics.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace structured_import_ws_tables_test {
namespace {

namespace ddl = structured_import_ddl;
namespace sem = structured_import_semantics;
using test_support::errorOf;
using test_support::lines;
using test_support::scalar;
using test_support::text;

// The order of the entity types matters to the tests: orders comes first and gets table id 1,
// customers gets 2. The three facets become the three registered columns. The key columns are not
// facets, so they reach the tables only through key_column.
constexpr std::string_view kModel =
    R"({"workspace_id":"w1","entity_types":[{"name":"orders","schema_id":"crm.order","facets":[)"
    R"({"name":"amount","type":"number"},{"name":"customer_id","type":"ref","target":"customers"}]},)"
    R"({"name":"customers","facets":[{"name":"name","type":"string"}]}]})";
// Only orders has an entry here, so registration yields one source mapping. Its record_id_column
// makes id the key of orders, while customers falls back to record_id.
constexpr std::string_view kMapping =
    R"({"workspace_id":"w1","data_plane":"ws","entities":{"orders":{"csv":"orders.csv","record_id_column":"id"}}})";

// The proposal inference makes of the road's contracts, as registration gets it from "--model".
std::string roadProposal() {
    // The directory holds just the two JSON files. The orders.csv that the mapping names is not
    // written, so the proposal has to come from the contracts alone. The result is returned as a
    // string and needs no file once the directory is gone.
    test_support::TempDir dir;
    test_support::writeFile(dir.file("m.json"), kModel);
    test_support::writeFile(dir.file("mws.json"), kMapping);
    sem::InferOptions options;
    options.model_path = dir.file("m.json");
    options.mapping_path = dir.file("mws.json");
    options.input_profiles = false;
    return sem::inferSemanticsJson(options);
}

// Everything registration may write, for "nothing changed" comparisons.
std::vector<std::string> modelRows(const facet_sqlite::Database& db) {
    // The surrogate ids are read along with the names. A refused registration that deleted rows
    // and wrote the same ones back under new ids would therefore still differ from the snapshot.
    std::vector<std::string> out;
    for (const char* sql :
         {"SELECT workspace_id, domain_profile_json FROM workspaces ORDER BY 1",
          "SELECT table_id, workspace_id, table_schema, table_name FROM table_semantics ORDER BY 1",
          "SELECT column_semantic_id, table_name, column_name FROM column_semantics ORDER BY 1",
          "SELECT relation_semantic_id, from_table, to_table FROM relation_semantics ORDER BY 1",
          "SELECT source_mapping_id, source_key FROM source_mappings ORDER BY 1"}) {
        // The range-for keeps the temporary vector alive for the whole loop, so its strings can be
        // moved out instead of copied.
        for (std::string& line : lines(db, sql)) {
            out.push_back(std::move(line));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Registration

TEST(WsRegisterSemantics, RoadProposalWritesTheModel) {
    const facet_sqlite::Database db = test_support::schemaDb();
    // Three columns are amount, customer_id and name. The ref from customer_id to customers does
    // not become a relation row; it survives as the column's fk role and in its rich_meta, hence
    // zero relations.
    const sem::RegisterReport report = sem::registerSemanticsJson(db, "w1", roadProposal());
    EXPECT_EQ(report.tables, 2U);
    EXPECT_EQ(report.columns, 3U);
    EXPECT_EQ(report.relations, 0U);
    EXPECT_EQ(report.source_mappings, 1U);

    // In these expected lines texts stand in single quotes, numbers and NULL stand bare, and a bar
    // separates the cells. The key id comes from the mapping, and the schema_id inside notes comes
    // from the model. The three emit flags are on although the contracts do not mention them.
    EXPECT_EQ(lines(db, "SELECT table_id, table_schema, schema_name, key_column, content_column, "
                        "metadata_column, vector_column, language, notes, business_role, "
                        "generation_strategy, emit_facets, emit_graph_entity, emit_graph_relation "
                        "FROM table_semantics WHERE table_name = 'orders'"),
              (std::vector<std::string>{
                  "1|'structured'|'structured'|'id'|'content'|'facets_json'|NULL|'english'|"
                  R"('{"source":"structured_import","schema_id":"crm.order"}'|'entity'|)"
                  "'structured_import'|1|1|1"}));
    EXPECT_EQ(scalar(db, "SELECT table_id FROM table_semantics WHERE table_name = 'customers'"), 2);
    // The facet type ref turns into the role fk in both role columns. The DDL proposal later reads
    // that role to decide that customer_id gets an index of its own.
    EXPECT_EQ(lines(db, "SELECT table_id, column_role, semantic_role, data_type, is_nullable, "
                        "rich_meta FROM column_semantics WHERE column_name = 'customer_id'"),
              (std::vector<std::string>{
                  "1|'fk'|'fk'|'ref'|1|"
                  R"('{"public_column_role":"fk","semantic_type":"ref","facet_key":"customer_id",)"
                  R"("graph_usage":"ref:customers","is_nullable":true}')"}));
    EXPECT_EQ(text(db, "SELECT domain_profile_json FROM workspaces WHERE workspace_id = 'w1'"),
              R"({"domain":"structured_import"})");
    // The single mapping row points at table id 1, which is orders, so the target was resolved
    // from a table name to the id given in the same run.
    EXPECT_EQ(scalar(db, "SELECT target_table_id FROM source_mappings"), 1);
}

// Table ids must survive a new registration because relation_semantics and source_mappings store
// them as references. Column and source mapping rows are replaced instead, so their ids may change
// but their number may not.
TEST(WsRegisterSemantics, SecondRunKeepsTableIdsAndRenumbersColumns) {
    const facet_sqlite::Database db = test_support::schemaDb();
    const std::string proposal = roadProposal();
    sem::registerSemanticsJson(db, "w1", proposal);
    const auto tables = lines(db, "SELECT table_id, table_name FROM table_semantics ORDER BY 1");
    sem::registerSemanticsJson(db, "w1", proposal);
    EXPECT_EQ(lines(db, "SELECT table_id, table_name FROM table_semantics ORDER BY 1"), tables);
    // Three columns registered twice leave three rows numbered 4 to 6, not six rows: the first
    // run's rows are gone and the new ones continue the numbering. The one source mapping likewise
    // ends up as id 2.
    EXPECT_EQ(lines(db, "SELECT column_semantic_id FROM column_semantics ORDER BY 1"),
              (std::vector<std::string>{"4", "5", "6"}));
    EXPECT_EQ(lines(db, "SELECT source_mapping_id FROM source_mappings"),
              (std::vector<std::string>{"2"}));
}

// Each list mixes complete entries with ones that lack a required member or are not objects. The
// proposal is still accepted, so the test pins both what is skipped and what a missing or wrongly
// typed member becomes.
TEST(WsRegisterSemantics, DefaultsOfAHandEditedProposal) {
    const facet_sqlite::Database db = test_support::schemaDb();
    const sem::RegisterReport report = sem::registerSemanticsJson(db, "w1", R"({
        "table_semantics":[{"table_name":"t","emit_facets":"false","emit_graph_entity":false},
                           {"no_name":1}, 7],
        "column_semantics":[{"table_name":"t","column_name":"a"},
                            {"table_name":"t","column_name":"b","is_nullable":false},
                            {"table_name":"t"}],
        "relation_semantics":[{"from_table":"t","to_table":"t"},
                              {"from_table":"t","to_table":"t","fk_column":"b",
                               "graph_label":"has\n\"x\"","relation_kind":"one"}],
        "source_mappings":[{"source_key":"k","source_kind":"csv","metadata_json":5},
                           {"source_key":"k2","source_kind":"csv","target_table":"t",
                            "metadata_json":"{\"a\":1}"},
                           {"source_key":"k3"}]})");
    // Of three table entries, the one without table_name and the bare 7 are skipped. The column
    // without column_name and the source mapping without source_kind are dropped too. Both
    // relations count, since a relation needs only its two tables.
    EXPECT_EQ(report.tables, 1U);
    EXPECT_EQ(report.columns, 2U);
    EXPECT_EQ(report.relations, 2U);
    EXPECT_EQ(report.source_mappings, 2U);
    // The flags show three different inputs: emit_facets is the string "false", which is not a
    // boolean, so the default 1 stands; emit_graph_entity is a real false and becomes 0;
    // emit_graph_relation is absent and becomes 1.
    EXPECT_EQ(lines(db, "SELECT table_schema, key_column, content_column, business_role, "
                        "generation_strategy, emit_facets, emit_graph_entity, "
                        "emit_graph_relation, notes FROM table_semantics"),
              (std::vector<std::string>{
                  "'structured'|'record_id'|'content'|NULL|'structured_import'|1|0|1|NULL"}));
    // Only members present in the proposal go into rich_meta. Column a states nothing and gets
    // NULL there while is_nullable defaults to 1; column b states is_nullable and gets both the 0
    // and a one-member object.
    EXPECT_EQ(
        lines(db, "SELECT column_name, column_role, semantic_role, data_type, is_nullable, "
                  "rich_meta FROM column_semantics ORDER BY column_name"),
        (std::vector<std::string>{"'a'|'unknown'|'unknown'|NULL|1|NULL",
                                  R"('b'|'unknown'|'unknown'|NULL|0|'{"is_nullable":false}')"}));
    // Without a label the relation is named 'relation' and has no edge type; with one, the label
    // fills both. The label contains a line break and quotes: the two name columns hold the
    // decoded characters, while metadata_json holds them escaped again. Both ids are 1 because t
    // refers to itself.
    EXPECT_EQ(
        lines(db, "SELECT fk_column, relation_kind, relation_name, edge_type, metadata_json, "
                  "from_schema, source_table_id, target_table_id FROM relation_semantics "
                  "ORDER BY relation_semantic_id"),
        (std::vector<std::string>{
            R"(''|'unknown'|'relation'|NULL|'{"source":"structured_import"}'|'structured'|1|1)",
            "'b'|'one'|'has\n\"x\"'|'has\n\"x\"'|"
            R"('{"source":"structured_import","graph_label":"has\n\"x\"","relation_kind":"one"}'|)"
            "'structured'|1|1"}));
    // A metadata_json that is a number is replaced by an empty object, whereas a string that
    // contains JSON is stored as that text. A mapping without target_table is kept with a NULL
    // target.
    EXPECT_EQ(lines(db, "SELECT source_key, target_table_id, metadata_json FROM source_mappings "
                        "ORDER BY 1"),
              (std::vector<std::string>{"'k'|NULL|'{}'", R"('k2'|1|'{"a":1}')"}));
    // Both relation rows must hold valid JSON. Splicing the second label into metadata_json
    // without escaping its line break and quotes would drop the count to 1.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM relation_semantics WHERE json_valid(metadata_json)"),
              2);
}

// The first two proposals declare a valid table before the entry that fails, so a registration
// that wrote as it went along would leave orders behind. The remaining ones fail on the mapping
// entries or on the JSON itself, each with its own error.
TEST(WsRegisterSemantics, RefusalsChangeNothing) {
    const struct {
        std::string_view name;
        std::string_view proposal;
        Error error;
        // This text only has to occur somewhere in the captured output, so a case may give the
        // whole message or just the qualified name that must be reported.
        std::string_view log;
    } cases[] = {
        {"column of an unknown table",
         R"({"table_semantics":[{"table_name":"orders"}],
             "column_semantics":[{"table_name":"ghost","column_name":"a"}]})",
         Error::UnknownTable,
         "error: register-semantics: unknown table 'structured.ghost' in workspace 'w1'; declare "
         "it under table_semantics before referencing it\n"},
        {"relation target in another schema",
         R"({"table_semantics":[{"table_name":"orders"}],
             "relation_semantics":[{"from_table":"orders","to_table":"orders","to_schema":"s"}]})",
         Error::UnknownTable, "'s.orders'"},
        {"source mapping target",
         R"({"source_mappings":[{"source_key":"k","source_kind":"c","target_table":"x"}]})",
         Error::UnknownTable, "'structured.x'"},
        {"metadata that is not JSON",
         R"({"source_mappings":[{"source_key":"k","source_kind":"c","metadata_json":"{oops"}]})",
         Error::InvalidModel, ""},
        {"not an object", "[1]", Error::InvalidModel, ""},
        {"not JSON", "{", Error::UnexpectedEndOfInput, ""},
        {"member twice", R"({"a":1,"a":2})", Error::DuplicateField, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const facet_sqlite::Database db = test_support::schemaDb();
        // Another workspace is filled first so that the comparison runs over real rows. It also
        // shows that a refused proposal for w1 leaves the rows of w0 and their ids as they were.
        sem::registerSemanticsJson(db, "w0", roadProposal());
        const std::vector<std::string> before = modelRows(db);
        test_support::StderrCapture err;
        EXPECT_EQ(errorOf([&] { sem::registerSemanticsJson(db, "w1", c.proposal); }), c.error);
        const std::string logged = err.take();
        EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
        EXPECT_EQ(modelRows(db), before);
        // The exception must not leave a transaction open, or the next statements on this
        // connection would silently join it.
        EXPECT_TRUE(db.inAutocommit());
    }
}

// The caller may already be inside a transaction. Registration must then neither begin one, which
// SQLite refuses when nested, nor commit the outer one; the caller alone decides the outcome.
TEST(WsRegisterSemantics, JoinsTheCallersTransaction) {
    const facet_sqlite::Database db = test_support::schemaDb();
    db.exec("BEGIN");
    sem::registerSemanticsJson(db, "w1", R"({"table_semantics":[{"table_name":"t"}]})");
    EXPECT_FALSE(db.inAutocommit());
    db.exec("ROLLBACK");
    // The ROLLBACK takes the registered table away again. A commit inside registration would have
    // left one row here.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM table_semantics"), 0);
}

// ---------------------------------------------------------------------------------------------
// DDL proposal

constexpr std::string_view kRoadScript =
    "CREATE TABLE IF NOT EXISTS ws_customers (\n"
    "  record_id TEXT PRIMARY KEY,\n"
    "  name TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_customers_pk ON "
    "ws_customers(record_id);\n"
    "CREATE TABLE IF NOT EXISTS ws_orders (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  amount TEXT,\n"
    "  customer_id TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_orders_pk ON ws_orders(id);\n"
    "CREATE INDEX IF NOT EXISTS idx_orders_customer_id ON "
    "ws_orders(customer_id);";

// The store has the model of w1 but no physical ws_ tables yet. Tests that need ws_orders or
// ws_customers must run kRoadScript on it first.
facet_sqlite::Database roadDb() {
    facet_sqlite::Database db = test_support::schemaDb();
    sem::registerSemanticsJson(db, "w1", roadProposal());
    return db;
}

TEST(WsDdlPropose, RoadScript) {
    const facet_sqlite::Database db = roadDb();
    const ddl::DdlProposeReport report = ddl::ddlPropose(db, "w1");
    // The script lists customers before orders although its table id is higher. Each table starts
    // with its key column, every column is TEXT even where the facet is a number, and names are
    // written without quotes.
    EXPECT_EQ(report.sql, kRoadScript);
    EXPECT_EQ(report.tables, 2U);
    // Each table gets an index on its key, which makes two; customer_id adds the third because its
    // role is fk.
    EXPECT_EQ(report.indexes, 3U);
    // The id is used as given: another spelling finds nothing.
    const ddl::DdlProposeReport other = ddl::ddlPropose(db, "W1");
    EXPECT_EQ(other.sql, "");
    EXPECT_EQ(other.tables, 0U);
    EXPECT_EQ(other.indexes, 0U);
}

TEST(WsDdlPropose, KeysRolesAndNames) {
    const struct {
        std::string_view name;
        std::string_view proposal;
        std::string_view sql;
        std::uint64_t indexes;
    } cases[] = {
        {"only fk in lower case is indexed; a key with role fk gets two indexes",
         R"({"table_semantics":[{"table_name":"t","key_column":"k"}],
             "column_semantics":[{"table_name":"t","column_name":"k","column_role":"fk"},
                                 {"table_name":"t","column_name":"a","column_role":"FK"},
                                 {"table_name":"t","column_name":"b","column_role":"fk "}]})",
         "CREATE TABLE IF NOT EXISTS ws_t (\n  k TEXT PRIMARY KEY,\n  a TEXT,\n  b TEXT\n);\n"
         "CREATE INDEX IF NOT EXISTS idx_t_pk ON ws_t(k);\n"
         "CREATE INDEX IF NOT EXISTS idx_t_k ON ws_t(k);",
         2},
        {"a key that is not registered as a column still comes first",
         R"({"table_semantics":[{"table_name":"t"}]})",
         "CREATE TABLE IF NOT EXISTS ws_t (\n  record_id TEXT PRIMARY KEY\n);\n"
         "CREATE INDEX IF NOT EXISTS idx_t_pk ON ws_t(record_id);",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own store, because both register and create a table named t.
        const facet_sqlite::Database db = test_support::schemaDb();
        sem::registerSemanticsJson(db, "w1", c.proposal);
        const ddl::DdlProposeReport report = ddl::ddlPropose(db, "w1");
        EXPECT_EQ(report.sql, c.sql);
        EXPECT_EQ(report.indexes, c.indexes);
        // What it proposes runs under the guard.
        EXPECT_EQ(ddl::ddlExecute(db, report.sql).statements_executed, 1 + c.indexes);
    }
}

// Names are checked when the script is made, not when the model is registered. In the case with
// both a bad table name and a bad key, the column error is the one reported, so the order of the
// two checks is part of what is tested.
TEST(WsDdlPropose, BadNamesFailTheWholeScript) {
    const struct {
        std::string_view proposal;
        Error error;
    } cases[] = {
        // The bad column belongs to the second table: the first is not handed out either.
        {R"({"table_semantics":[{"table_name":"a"},{"table_name":"b"}],
             "column_semantics":[{"table_name":"b","column_name":"customer-id"}]})",
         Error::InvalidColumnName},
        {R"({"table_semantics":[{"table_name":"t t","key_column":"k-1"}]})",
         Error::InvalidColumnName},
        {R"({"table_semantics":[{"table_name":"t.t"}]})", Error::InvalidTableName},
        {R"({"table_semantics":[{"table_name":"t","key_column":""}]})", Error::InvalidColumnName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proposal);
        const facet_sqlite::Database db = test_support::schemaDb();
        // This call stands outside errorOf on purpose for the test: registration has to accept
        // these names, and an exception here would fail the test instead of satisfying it.
        sem::registerSemanticsJson(db, "w1", c.proposal);
        EXPECT_EQ(errorOf([&] { ddl::ddlPropose(db, "w1"); }), c.error);
    }
}

TEST(WsDdlPropose, PlainIdentifiers) {
    // A leading digit and an SQL keyword pass, because the check looks only at the characters. A
    // header such as order therefore gets through it and fails later, when SQLite compiles the
    // statement; the load tests expect PrepareFailed for that.
    for (const std::string_view name : {"a", "A_1", "1abc", "order", "_"}) {
        EXPECT_TRUE(ddl::isPlainIdentifier(name)) << name;
    }
    // Letters outside ASCII are refused, here an é given as its two UTF-8 bytes, and so is a name
    // that brings its own quotes. Names go into the script unquoted, so a blank, dot or hyphen
    // would change what the statement means.
    for (const std::string_view name : {"", "a b", "a-b", "a.b", "\"a\"", "caf\xc3\xa9", "a\t"}) {
        EXPECT_FALSE(ddl::isPlainIdentifier(name)) << name;
    }
}

TEST(WsDdlPropose, HotStatementsUseTheirIndexes) {
    const facet_sqlite::Database db = test_support::schemaDb();
    // The sqlite_autoindex names belong to indexes that SQLite creates for PRIMARY KEY and UNIQUE
    // constraints and numbers within each table. Adding or reordering such constraints in the
    // schema can change the number and break these expectations. The last statement is expected to
    // search by the integer primary key itself.
    const test_support::IndexedPlan plans[] = {
        {std::string(ddl::sql::kStructuredTables), "table_semantics",
         "sqlite_autoindex_table_semantics_1", false},
        {std::string(ddl::sql::kTableColumns), "column_semantics",
         "sqlite_autoindex_column_semantics_1", false},
        {std::string(ddl::sql::kKeyColumn), "table_semantics", "sqlite_autoindex_table_semantics_1",
         false},
        {std::string(ddl::sql::kFacetTables), "table_semantics",
         "sqlite_autoindex_table_semantics_1", false},
        {std::string(sem::sql::kTableNaturalKey), "table_semantics", "INTEGER PRIMARY KEY", false},
    };
    test_support::expectIndexedPlans(db, plans);
}

// ---------------------------------------------------------------------------------------------
// Guarded execution

std::vector<std::string> schemaOf(const facet_sqlite::Database& db) {
    // The stored SQL text is part of each line, so a column added to an existing table shows up as
    // well as a new or missing object.
    return lines(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
}

TEST(WsDdlExecute, RunsTheScriptOnceAndAgain) {
    const facet_sqlite::Database db = roadDb();
    // Two tables and three indexes make five statements. The second run reports five again, since
    // IF NOT EXISTS statements still execute and count even though they change nothing.
    EXPECT_EQ(ddl::ddlExecute(db, kRoadScript).statements_executed, 5U);
    const std::vector<std::string> after = schemaOf(db);
    EXPECT_EQ(ddl::ddlExecute(db, kRoadScript).statements_executed, 5U);
    EXPECT_EQ(schemaOf(db), after);
    // Sorting by cid gives the declared column order, with the key first.
    EXPECT_EQ(lines(db, "SELECT name FROM pragma_table_info('ws_orders') ORDER BY cid"),
              (std::vector<std::string>{"'id'", "'amount'", "'customer_id'"}));
    EXPECT_TRUE(db.inAutocommit());
}

TEST(WsDdlExecute, StatementsAreCountedWhateverTheirSeparators) {
    std::string crlf;
    for (const char c : kRoadScript) {
        // Every line break of the script becomes CR LF, including those within a CREATE TABLE, so
        // the carriage returns have to be accepted inside statements as well as between them.
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    // The count follows the statements that do something, not the semicolons: the script with
    // blanks and comments contains five semicolons but counts as one. The last case has the word
    // drop inside identifiers and in a comment, which must not trigger a refusal.
    const struct {
        std::string name;
        std::string script;
        std::uint64_t count;
    } cases[] = {
        {"CR LF", crlf + "\r\n", 5},
        {"one line", "CREATE TABLE ws_a(x);CREATE INDEX i ON ws_a(x);", 2},
        {"blanks, comments and empty statements",
         "\n;;  -- nothing\n/* none */ ;\tCREATE TABLE ws_a(x) ;\n;", 1},
        {"empty", "", 0},
        {"a drop inside a name or a comment is only text",
         "CREATE TABLE ws_backdrop (backdrop TEXT); -- drop table x\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two of the scripts create ws_a without IF NOT EXISTS, so sharing one store between the
        // cases would make the second of them fail.
        const facet_sqlite::Database db = roadDb();
        EXPECT_EQ(ddl::ddlExecute(db, c.script).statements_executed, c.count);
    }
}

TEST(WsDdlExecute, RefusalsRollBackEverything) {
    const struct {
        std::string_view statement;
        // DestructiveSqlRejected answers for whatever the guard does not allow, so a plain SELECT
        // or ANALYZE gets it too. ExecFailed is for what cannot be run at all, such as a syntax
        // error, ws_customers created a second time, or VACUUM, which SQLite does not run inside a
        // transaction.
        Error error;
    } cases[] = {
        {"DROP\tTABLE agent_facts;", Error::DestructiveSqlRejected},
        {"DELETE FROM agent_facts;", Error::DestructiveSqlRejected},
        {"CREATE TABLE ws_k (a TEXT REFERENCES agent_facts(id));", Error::DestructiveSqlRejected},
        // Workspace tables gain rows and columns, never lose them or their names.
        {"UPDATE ws_orders SET amount = '1';", Error::DestructiveSqlRejected},
        {"DELETE FROM ws_orders;", Error::DestructiveSqlRejected},
        {"INSERT INTO ws_orders (id) VALUES ('1') ON CONFLICT (id) DO UPDATE SET amount = 'x';",
         Error::DestructiveSqlRejected},
        // REPLACE deletes the row it conflicts with, which the authorizer reports as an insert.
        {"INSERT OR REPLACE INTO ws_orders (id) VALUES ('1');", Error::DestructiveSqlRejected},
        {"replace into ws_orders (id) VALUES ('1');", Error::DestructiveSqlRejected},
        {"Insert/* or */Or\n-- into\n rEpLaCe\tINTO ws_orders (id) VALUES ('1');",
         Error::DestructiveSqlRejected},
        {"WITH v(x) AS (VALUES ('1')) REPLACE INTO ws_orders (id) SELECT x FROM v;",
         Error::DestructiveSqlRejected},
        {"UPDATE OR REPLACE ws_orders SET id = '2';", Error::DestructiveSqlRejected},
        {"CREATE TABLE ws_r (a TEXT UNIQUE ON CONFLICT REPLACE);", Error::DestructiveSqlRejected},
        {"INSERT INTO ws_orders (id) SELECT id FROM agent_facts;", Error::DestructiveSqlRejected},
        {"SELECT * FROM ws_orders;", Error::DestructiveSqlRejected},
        {"ALTER TABLE ws_orders RENAME TO ws_z;", Error::DestructiveSqlRejected},
        {"ALTER TABLE ws_orders RENAME TO agent_facts_copy;", Error::DestructiveSqlRejected},
        {"ALTER TABLE ws_orders DROP COLUMN amount;", Error::DestructiveSqlRejected},
        {"ALTER TABLE ws_orders ADD COLUMN f TEXT REFERENCES agent_facts(id);",
         Error::DestructiveSqlRejected},
        {"ALTER TABLE agent_facts ADD COLUMN z TEXT;", Error::DestructiveSqlRejected},
        {"INSERT INTO ws_customers VALUES (fts3_tokenizer('simple'), 'x');",
         Error::DestructiveSqlRejected},
        {"CREATE INDEX ws_i ON ws_orders(load_extension('x'));", Error::DestructiveSqlRejected},
        {"CREATE TABLE \"ws_a b\" (a);", Error::DestructiveSqlRejected},
        {"CREATE TABLE main.ws_ (a);", Error::DestructiveSqlRejected},
        {"INSERT INTO sqlite_master VALUES ('table', 'x', 'x', 0, 'CREATE TABLE x(a)');",
         Error::DestructiveSqlRejected},
        {"REINDEX;", Error::DestructiveSqlRejected},
        {"ANALYZE;", Error::DestructiveSqlRejected},
        {"CREATE TABLE ws_x (a b c,,);", Error::ExecFailed},
        {"VACUUM;", Error::ExecFailed},
        {"CREATE TABLE ws_customers (x);", Error::ExecFailed},
        {"garbage", Error::ExecFailed},
        {std::string_view("CREATE TABLE ws_n (a);\0DROP TABLE agent_facts;", 46),
         Error::ExecFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        const facet_sqlite::Database db = roadDb();
        // The real tables must exist first. Otherwise a statement on ws_orders could fail merely
        // because the table is missing, and the case would say nothing about the guard.
        ddl::ddlExecute(db, kRoadScript);
        const std::vector<std::string> before = schemaOf(db);
        test_support::StderrCapture err;
        EXPECT_EQ(errorOf([&] {
                      // A permitted CREATE TABLE precedes each refused statement, so an unchanged
                      // schema afterwards proves a rollback and not just a refusal. The copy keeps
                      // the view's full length: the last case has a NUL after 22 of its 46 bytes,
                      // and stopping there would turn it into a valid script.
                      ddl::ddlExecute(db,
                                      "CREATE TABLE ws_new (a TEXT);\n" + std::string(c.statement));
                  }),
                  c.error);
        const std::string logged = err.take();
        if (c.error == Error::ExecFailed) {
            // Searching backwards from position 0 can match only at the start, so this checks that
            // the message begins with the prefix.
            EXPECT_EQ(logged.rfind("sqlite exec failed: ", 0), 0U) << logged;
        }
        EXPECT_EQ(schemaOf(db), before);
        EXPECT_TRUE(db.inAutocommit());
        // The guard is gone with the run: the connection works as before.
        db.exec("CREATE TABLE after_run (a)");
    }
}

// ---------------------------------------------------------------------------------------------
// Loading

struct LoadFixture {
    // The member is initialised before the constructor body runs, so the model is registered by
    // the time the script creates its tables.
    facet_sqlite::Database db = roadDb();
    LoadFixture() { ddl::ddlExecute(db, kRoadScript); }

    // The tables keep the order in which they are given, and the rollback test relies on that to
    // have customers loaded before the failing table. The parameter is a copy, so moving out of it
    // leaves the shared constants below untouched.
    static structured_import::TabularBundle
    bundle(std::vector<std::pair<std::string, structured_import::CsvTable>> tables) {
        structured_import::TabularBundle out;
        for (auto& [name, table] : tables) {
            out.tables.push_back({name, std::move(table)});
        }
        return out;
    }
    std::vector<std::string> orders() const {
        // The quotes around each value in the result also prove its storage as text: a number
        // stored as such would appear bare.
        return lines(db, "SELECT id, amount, customer_id FROM ws_orders ORDER BY id");
    }
};

// The headers come first, then the rows. Customer c2 has no row in kCustomers, which is allowed
// because the script declares no foreign keys.
const structured_import::CsvTable kOrders{{"id", "amount", "customer_id"},
                                          {{"1", "9.5", "c1"}, {"2", "3", "c2"}}};
const structured_import::CsvTable kCustomers{{"record_id", "name"}, {{"c1", "Ann"}}};

TEST(WsLoad, LoadsAsTextAndRegistersTheSearchTables) {
    LoadFixture f;
    const ddl::LoadWsReport report = ddl::loadWsFromBundle(
        f.db, "w1", LoadFixture::bundle({{"orders", kOrders}}), ddl::LoadMode::append);
    EXPECT_EQ(report.rows_loaded, 2U);
    EXPECT_EQ(report.tables_loaded, 1U);
    EXPECT_EQ(f.orders(), (std::vector<std::string>{"'1'|'9.5'|'c1'", "'2'|'3'|'c2'"}));

    // This step works from the registered model, not from what was loaded: ws_customers gets its
    // row although the bundle held only orders.
    ddl::setupWsSearchTables(f.db, "w1");
    const std::string ws_rows =
        "SELECT table_id, table_name, schema_name, key_column, content_column, metadata_column, "
        "generation_strategy, emit_facets, emit_graph_entity, emit_graph_relation "
        "FROM table_semantics WHERE table_schema = 'ws' ORDER BY table_name";
    // Every facet-emitting table, loaded or not, with an id of its own (the structured rows hold
    // 1 and 2).
    const std::vector<std::string> expected{
        "3|'ws_customers'|'ws'|'record_id'|'content'|'facets_json'|'unknown'|1|0|0",
        "4|'ws_orders'|'ws'|'id'|'content'|'facets_json'|'unknown'|1|0|0"};
    EXPECT_EQ(lines(f.db, ws_rows), expected);
    // A second run keeps the ids, also when a new table took the next free one in between.
    sem::registerSemanticsJson(f.db, "w1", R"({"table_semantics":[{"table_name":"later"}]})");
    ddl::setupWsSearchTables(f.db, "w1");
    const std::vector<std::string> again = lines(f.db, ws_rows);
    // Sorted by name the new ws_later falls between the two older rows, which is why the old
    // second row is now found at index 2.
    ASSERT_EQ(again.size(), 3U);
    EXPECT_EQ(again[0], expected[0]);
    EXPECT_EQ(again[2], expected[1]);
    EXPECT_EQ(again[1].substr(0, 12), "6|'ws_later'");
}

TEST(WsLoad, ResetAndAppend) {
    LoadFixture f;
    ddl::loadWsFromBundle(f.db, "w1", LoadFixture::bundle({{"orders", kOrders}}),
                          ddl::LoadMode::append);
    // Key 2 is already stored and key 3 is new, and customer_id is missing from the headers. One
    // file thus covers the replaced row, the added row and the absent column.
    const structured_import::CsvTable second{{"id", "amount"}, {{"2", "4"}, {"3", "5"}}};
    ddl::loadWsFromBundle(f.db, "w1", LoadFixture::bundle({{"orders", second}}),
                          ddl::LoadMode::append);
    // A replaced row loses the columns the new file lacks.
    EXPECT_EQ(f.orders(),
              (std::vector<std::string>{"'1'|'9.5'|'c1'", "'2'|'4'|NULL", "'3'|'5'|NULL"}));
    ddl::loadWsFromBundle(f.db, "w1", LoadFixture::bundle({{"orders", second}}),
                          ddl::LoadMode::reset);
    // Reset empties the table before loading, so row 1, which the new file does not contain, is
    // gone, while the append before it had kept that row.
    EXPECT_EQ(f.orders(), (std::vector<std::string>{"'2'|'4'|NULL", "'3'|'5'|NULL"}));
    // Empty cells are empty texts, never NULL.
    const structured_import::CsvTable empty_cells{{"id", "amount", "customer_id"}, {{"9", "", ""}}};
    ddl::loadWsFromBundle(f.db, "w1", LoadFixture::bundle({{"orders", empty_cells}}),
                          ddl::LoadMode::reset);
    // An empty cell under a present header differs from a missing header: the former stores an
    // empty text, the latter leaves NULL as in the rows above.
    EXPECT_EQ(f.orders(), (std::vector<std::string>{"'9'|''|''"}));
}

TEST(WsLoad, FailuresRollBackEveryTable) {
    const struct {
        std::string name;
        std::string table;
        structured_import::CsvTable data;
        // A missing key header is reported even when the table has no rows, so headers are checked
        // apart from the data. Names that are well formed but unknown to the database, such as
        // colour or the table ghosts, surface only as PrepareFailed.
        Error error;
    } cases[] = {
        {"two cells",
         "orders",
         {{"id", "amount", "customer_id"}, {{"7", "1"}}},
         Error::WsRowShapeMismatch},
        {"no key header", "orders", {{"amount"}, {{"1"}}}, Error::MissingPrimaryKey},
        {"no headers", "orders", {{}, {}}, Error::MissingPrimaryKey},
        {"empty key", "orders", {{"id"}, {{""}}}, Error::MissingPrimaryKey},
        {"header with a hyphen", "orders", {{"id", "a-b"}, {{"1", "2"}}}, Error::InvalidColumnName},
        // SQLite names one column by both headers and keeps the first cell: the second one's
        // values would be lost, and a key header spelt twice would store another cell as key.
        {"repeated header",
         "orders",
         {{"id", "customer_id", "customer_id"}, {{"1", "c1", "c2"}}},
         Error::InvalidColumnName},
        {"header repeated in another case",
         "orders",
         {{"id", "customer_id", "Customer_ID"}, {{"1", "c1", "c2"}}},
         Error::InvalidColumnName},
        {"key header repeated in another case",
         "orders",
         {{"Id", "id"}, {{"", "2"}}},
         Error::InvalidColumnName},
        {"keyword header", "orders", {{"id", "order"}, {{"1", "2"}}}, Error::PrepareFailed},
        {"unknown column", "orders", {{"id", "colour"}, {{"1", "2"}}}, Error::PrepareFailed},
        {"no workspace table", "ghosts", {{"record_id"}, {{"1"}}}, Error::PrepareFailed},
        {"table name", "bad-name", {{"record_id"}, {{"1"}}}, Error::InvalidTableName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadFixture f;
        // These rows are stored before the failing load so that a reset which had already emptied
        // ws_orders would be noticed.
        ddl::loadWsFromBundle(f.db, "w1", LoadFixture::bundle({{"orders", kOrders}}),
                              ddl::LoadMode::append);
        // customers is loaded first, then the failing table: neither stays.
        EXPECT_EQ(errorOf([&] {
                      ddl::loadWsFromBundle(
                          f.db, "w1",
                          LoadFixture::bundle({{"customers", kCustomers}, {c.table, c.data}}),
                          ddl::LoadMode::reset);
                  }),
                  c.error);
        // Two kinds of work have to be undone: any rows deleted by the reset must be back here,
        // and the customer row already inserted must be gone in the next check.
        EXPECT_EQ(f.orders(), (std::vector<std::string>{"'1'|'9.5'|'c1'", "'2'|'3'|'c2'"}));
        EXPECT_EQ(scalar(f.db, "SELECT count(*) FROM ws_customers"), 0);
        EXPECT_TRUE(f.db.inAutocommit());
    }
}

TEST(WsLoad, AFailedResetFailsTheLoad) {
    LoadFixture f;
    // The trigger below fires once per deleted row, so the table must not be empty or the reset
    // would succeed.
    ddl::loadWsFromBundle(f.db, "w1", LoadFixture::bundle({{"orders", kOrders}}),
                          ddl::LoadMode::append);
    f.db.exec("CREATE TRIGGER keep BEFORE DELETE ON ws_orders BEGIN SELECT RAISE(ABORT, 'kept'); "
              "END");
    // The bundle holds the same rows as the table. A load that ignored the failed delete and went
    // on would leave identical contents, so the error is what tells the two apart.
    EXPECT_EQ(errorOf([&] {
                  ddl::loadWsFromBundle(f.db, "w1", LoadFixture::bundle({{"orders", kOrders}}),
                                        ddl::LoadMode::reset);
              }),
              Error::StepFailed);
    EXPECT_EQ(f.orders(), (std::vector<std::string>{"'1'|'9.5'|'c1'", "'2'|'3'|'c2'"}));
}

// However w1 came to register orders, its load never touches ws_orders while another workspace
// holds it: by a structured table of that name, or only by the search table it set up over it.
TEST(WsLoad, ATableOfAnotherWorkspaceIsRefused) {
    const struct {
        std::string_view name;
        // Each function builds a store in which ws_orders holds the same two rows and both
        // workspaces have a claim on it. Only the way w2 makes its claim differs.
        std::function<void(const facet_sqlite::Database&)> share;
    } cases[] = {
        {"a structured table of another workspace",
         [](const facet_sqlite::Database& db) {
             sem::registerSemanticsJson(db, "w1", roadProposal());
             ddl::ddlExecute(db, kRoadScript);
             ddl::loadWsFromBundle(db, "w1", LoadFixture::bundle({{"orders", kOrders}}),
                                   ddl::LoadMode::append);
             // The rows came from w1 itself and its earlier load succeeded. It is this later
             // registration by w2 that makes the next load a conflict.
             sem::registerSemanticsJson(db, "w2",
                                        R"({"table_semantics":[{"table_name":"orders"}]})");
         }},
        {"only the search table of another workspace",
         [](const facet_sqlite::Database& db) {
             // SQLite compares table names without regard to case, so Orders of w2 and orders of
             // w1 both mean the physical table ws_orders. Comparing the registered names byte for
             // byte would miss the conflict.
             sem::registerSemanticsJson(
                 db, "w2", R"({"table_semantics":[{"table_name":"Orders","key_column":"id"}]})");
             ddl::ddlExecute(db, kRoadScript);
             ddl::loadWsFromBundle(db, "w2", LoadFixture::bundle({{"Orders", kOrders}}),
                                   ddl::LoadMode::append);
             ddl::setupWsSearchTables(db, "w2");
             // With the structured row deleted, the search table row under the schema ws is the
             // only remaining sign that w2 uses the table.
             db.exec("DELETE FROM table_semantics WHERE workspace_id = 'w2' "
                     "AND table_schema = 'structured'");
             // This has to come last: had w1 registered orders earlier, the load by w2 above would
             // itself have been a conflict.
             sem::registerSemanticsJson(db, "w1", roadProposal());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const facet_sqlite::Database db = test_support::schemaDb();
        c.share(db);
        // Append could add row 9 and reset could remove the existing rows, so both modes have to
        // be refused before they write.
        for (const ddl::LoadMode mode : {ddl::LoadMode::append, ddl::LoadMode::reset}) {
            EXPECT_EQ(errorOf([&] {
                          ddl::loadWsFromBundle(
                              db, "w1", LoadFixture::bundle({{"orders", {{"id"}, {{"9"}}}}}), mode);
                      }),
                      Error::WorkspaceMismatch);
            EXPECT_EQ(lines(db, "SELECT id, amount, customer_id FROM ws_orders ORDER BY id"),
                      (std::vector<std::string>{"'1'|'9.5'|'c1'", "'2'|'3'|'c2'"}));
        }
    }
}

// A search table registered over another workspace's physical table would index that
// workspace's rows as the caller's, so the registration is refused before it writes.
TEST(WsLoad, NoSearchTableIsRegisteredOverAnotherWorkspacesTable) {
    LoadFixture f;
    // Again only the case differs, so both registrations lead to ws_orders.
    sem::registerSemanticsJson(f.db, "w2", R"({"table_semantics":[{"table_name":"Orders"}]})");
    const std::string semantics =
        "SELECT workspace_id, table_schema, table_name FROM table_semantics ORDER BY 1, 2, 3";
    const std::vector<std::string> before = lines(f.db, semantics);
    // Both sides are refused, regardless of who registered first. For w1 the unchanged rows also
    // mean that ws_customers, which nobody else claims, was not registered either: one conflict
    // stops the whole call.
    for (const std::string_view workspace : {"w1", "w2"}) {
        SCOPED_TRACE(workspace);
        EXPECT_EQ(errorOf([&] { ddl::setupWsSearchTables(f.db, workspace); }),
                  Error::WorkspaceMismatch);
        EXPECT_EQ(lines(f.db, semantics), before);
    }
}

// Interrupts every statement that runs while it lives.
struct InterruptAll {
    // The handle is borrowed, so the database must outlive this object.
    sqlite3* handle;
    explicit InterruptAll(const facet_sqlite::Database& db) : handle(db.handle()) {
        // SQLite calls the handler after each virtual machine instruction, and a nonzero return
        // interrupts the running statement.
        sqlite3_progress_handler(
            handle, 1, [](void*) { return 1; }, nullptr);
    }
    // Removing the handler gives the connection back in working order; otherwise each later
    // statement on it would be interrupted too.
    ~InterruptAll() { sqlite3_progress_handler(handle, 0, nullptr, nullptr); }
};

TEST(WsLoad, KeyColumnLookup) {
    LoadFixture f;
    EXPECT_EQ(ddl::lookupKeyColumn(f.db, "w1", "orders"), "id");
    // Without a registered table the lookup answers with the default key record_id. The same holds
    // for w2 below: the key that w1 registered for orders is not used for another workspace.
    EXPECT_EQ(ddl::lookupKeyColumn(f.db, "w1", "unregistered"), "record_id");
    EXPECT_EQ(ddl::lookupKeyColumn(f.db, "w2", "orders"), "record_id");
    {
        // A step that fails is an error, not "no row" and a guessed key.
        InterruptAll interrupt(f.db);
        EXPECT_EQ(errorOf([&] { ddl::lookupKeyColumn(f.db, "w1", "orders"); }), Error::StepFailed);
    }
}

TEST(WsLoad, LoadModes) {
    EXPECT_EQ(ddl::parseLoadMode("reset"), ddl::LoadMode::reset);
    // Both ignore spellings select append, which replaces a stored row with the same key, as
    // ResetAndAppend shows.
    for (const std::string_view text : {"append", "ignore-duplicates", "ignore_duplicates"}) {
        EXPECT_EQ(ddl::parseLoadMode(text), ddl::LoadMode::append) << text;
    }
    // The match is exact, including case, and an unknown word gives no value instead of an
    // exception, so the caller has to handle it.
    for (const std::string_view text : {"", "Reset", "ignore duplicates", "replace"}) {
        EXPECT_EQ(ddl::parseLoadMode(text), std::nullopt) << text;
    }
}

TEST(WsLoad, MappingToTables) {
    test_support::TempDir dir;
    // The two directories hold files of the same names with different contents, so the row count
    // of orders and the cell in c reveal which directory was read.
    test_support::writeFile(dir.file("m/orders.csv"), "id\n1\n");
    test_support::writeFile(dir.file("other/orders.csv"), "id\n2\n3\n");
    test_support::writeFile(dir.file("m/c.csv"), "record_id\nx\n");
    test_support::writeFile(dir.file("other/c.csv"), "record_id\ny\n");
    test_support::writeFile(
        dir.file("m/map.json"),
        R"({"entities":{"orders":{"csv":"/orders.csv"},"s":"x","n":{"csv":5},"c":{"csv":"c.csv"}}})");
    const structured_import::TabularBundle own =
        ddl::readTabularBundleFromMappingBase(dir.file("m/map.json"), std::nullopt);
    // Of the four entities, s is not an object and the csv of n is not a string, so both are
    // skipped. The rest keep the order of the mapping, with orders before c. The leading slash in
    // /orders.csv does not make it a path from the root; it is still looked up under the base
    // directory.
    ASSERT_EQ(own.tables.size(), 2U);
    EXPECT_EQ(own.tables[0].name, "orders");
    EXPECT_EQ(own.tables[0].table.rows.size(), 1U);
    EXPECT_EQ(own.tables[1].name, "c");
    const structured_import::TabularBundle moved =
        ddl::readTabularBundleFromMappingBase(dir.file("m/map.json"), dir.file("other"));
    // A base directory that was given replaces the mapping's own one entirely: when the file is
    // not there, the reader does not fall back to the copies beside the mapping.
    EXPECT_EQ(errorOf([&] {
                  ddl::readTabularBundleFromMappingBase(dir.file("m/map.json"), dir.file("none"));
              }),
              Error::FileNotFound);
    ASSERT_EQ(moved.tables.size(), 2U);
    EXPECT_EQ(moved.tables[0].table.rows.size(), 2U);
    EXPECT_EQ(moved.tables[1].table.rows, (std::vector<structured_import::Row>{{"y"}}));

    // Entries without a usable csv are tolerated only beside a usable one, as in the mapping
    // above. If none remains, the mapping itself is invalid, while a usable entry whose file is
    // absent gives FileNotFound.
    const struct {
        std::string_view mapping;
        Error error;
    } bad[] = {
        {"[]", Error::InvalidMapping},
        {R"({"entities":{}})", Error::InvalidMapping},
        {R"({"entities":[1]})", Error::InvalidMapping},
        {R"({"entities":{"a":"x","b":{"csv":1}}})", Error::InvalidMapping},
        {R"({"entities":{"a":{"csv":"missing.csv"}}})", Error::FileNotFound},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.mapping);
        test_support::writeFile(dir.file("bad.json"), c.mapping);
        EXPECT_EQ(errorOf([&] {
                      ddl::readTabularBundleFromMappingBase(dir.file("bad.json"), std::nullopt);
                  }),
                  c.error);
    }
}

} // namespace
} // namespace structured_import_ws_tables_test
