// End-to-end tests of the workspace semantic model and the workspace tables: the real
// quellfin-document on a new database in a temporary directory, from registration through the
// DDL script, its guarded execution and the load, with standard output compared byte for byte
// and the database compared through the sqlite3 shell's ".dump".
#include "support/backend_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ws_tables_cli_test {
namespace {

namespace fs = std::filesystem;
using test_support::Outcome;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

// The two entity types have three facets between them, which gives the "tables":2 and "columns":3
// of the registration. Only orders has a schema_id, and its customer_id refers to customers, which
// is declared after it.
constexpr std::string_view kModel =
    R"({"workspace_id":"w1","entity_types":[{"name":"orders","schema_id":"crm.order","facets":[)"
    R"({"name":"amount","type":"number"},{"name":"customer_id","type":"ref","target":"customers"}]},)"
    R"({"name":"customers","facets":[{"name":"name","type":"string"}]}]})";
// Only orders has a CSV source, which is why one source mapping is registered and one table is
// loaded. Its record_id_column "id" becomes the primary key of ws_orders, while customers, without
// a mapping, gets record_id in the script below.
constexpr std::string_view kMapping =
    R"({"workspace_id":"w1","data_plane":"ws","entities":{"orders":{"csv":"orders.csv","record_id_column":"id"}}})";
constexpr std::string_view kOrders = "id,amount,customer_id\n1,9.5,c1\n2,3,c2\n";

// Two tables and three indexes make the five statements that the execute step reports. Each column
// is TEXT, even amount, which the model calls a number. IF NOT EXISTS is what lets the script run
// twice. There is no newline after the last statement, so callers that append to it add their own.
constexpr std::string_view kScript =
    "CREATE TABLE IF NOT EXISTS ws_customers (\n"
    "  record_id TEXT PRIMARY KEY,\n"
    "  name TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_customers_pk ON ws_customers(record_id);\n"
    "CREATE TABLE IF NOT EXISTS ws_orders (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  amount TEXT,\n"
    "  customer_id TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_orders_pk ON ws_orders(id);\n"
    "CREATE INDEX IF NOT EXISTS idx_orders_customer_id ON ws_orders(customer_id);";

// The command lines below name their files relatively, so the tool has to run inside the test's
// directory.
Outcome tool(const fs::path& cwd, const std::vector<std::string>& args) {
    return test_support::runDocumentTool(args, cwd.string());
}

// Needs the sqlite3 shell at /usr/bin/sqlite3. Each call is a separate process that reads the
// database file independently of the tool under test. A failing shell is recorded, but whatever it
// printed is still returned.
std::string sqliteShell(const fs::path& db, const std::string& command) {
    const Outcome o = test_support::run({.argv = {"/usr/bin/sqlite3", db.string(), command},
                                         .env = test_support::inheritedEnvironment({}),
                                         .cwd = db.parent_path().string(),
                                         .stdout_path = {},
                                         .stderr_path = {}});
    EXPECT_EQ(o.status, 0) << o.err;
    return o.out;
}

// ".dump" less the stopword rows, which every schema installation stamps with the time of day.
std::string dump(const fs::path& db) {
    const std::string all = sqliteShell(db, ".dump");
    std::string out;
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\n', start);
        // A last line without a newline ends at the end of the text; otherwise the newline belongs
        // to the line, so the kept lines are copied unchanged.
        const std::size_t next = end == std::string::npos ? all.size() : end + 1;
        const std::string_view line(all.data() + start, next - start);
        // The blank after the table name keeps the rows of any table whose name merely begins the
        // same way.
        if (!line.starts_with("INSERT INTO bm25_stopwords ")) {
            out += line;
        }
        start = next;
    }
    return out;
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    // Directory iteration has no defined order, so the names are sorted below to make two listings
    // comparable.
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Status 1, nothing on standard output, the error's name as the last line of standard error.
void expectFailure(const Outcome& o, std::string_view name) {
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // Only the end of standard error is compared, because explanatory lines may come before the
    // name, as with the unknown table "ghost" further down.
    const std::string last = "error: " + std::string(name) + "\n";
    // The length is tested first: with a shorter text the unsigned subtraction would wrap around
    // and compare would throw.
    EXPECT_TRUE(o.err.size() >= last.size() &&
                o.err.compare(o.err.size() - last.size(), last.size(), last) == 0)
        << o.err;
}

// The names have to match the command lines below and the "csv" entry of kMapping.
void writeRoadFiles(const fs::path& dir) {
    writeFile((dir / "m.json").string(), kModel);
    writeFile((dir / "mws.json").string(), kMapping);
    writeFile((dir / "orders.csv").string(), kOrders);
}

// Registration comes first on the road: the proposal is made from the registered tables, and
// without them it is an empty script.
const std::vector<std::string> kRegister{"structured-import-register-semantics",
                                         "--db",
                                         "w.sqlite",
                                         "--workspace-id",
                                         "w1",
                                         "--model",
                                         "m.json",
                                         "--mapping",
                                         "mws.json"};
// Writes the ddl.sql that kExecute reads. Without --output the script goes to standard output
// instead.
const std::vector<std::string> kPropose{"structured-import-ddl-propose",
                                        "--db",
                                        "w.sqlite",
                                        "--workspace-id",
                                        "w1",
                                        "--output",
                                        "ddl.sql"};
// Takes no workspace id: the step is given just a database and a script.
const std::vector<std::string> kExecute{"structured-import-ddl-execute", "--db", "w.sqlite",
                                        "--sql", "ddl.sql"};
// Runs after kExecute, which creates the ws_ tables that receive the rows. No --input is given, so
// orders.csv is found beside mws.json, in what is also the working directory.
const std::vector<std::string> kLoad{"structured-import-load-ws",
                                     "--db",
                                     "w.sqlite",
                                     "--workspace-id",
                                     "w1",
                                     "--mapping",
                                     "mws.json"};

// Steps one to four of the road on a fresh database in `dir`.
void runRoadToLoad(const fs::path& dir) {
    writeRoadFiles(dir);
    // The customer_id reference does not count as a relation here, so "relations" is 0.
    test_support::expectToolSuccess(tool(dir, kRegister),
                                    "{\"tables\":2,\"columns\":3,\"relations\":0,"
                                    "\"source_mappings\":1}\n");
    // The three indexes are one on the key of each table and one on the reference column
    // customer_id. Together with the two tables they give the 5 statements of the next step.
    test_support::expectToolSuccess(tool(dir, kPropose), "{\"tables\":2,\"indexes\":3}\n");
    test_support::expectToolSuccess(tool(dir, kExecute), "{\"statements_executed\":5}\n");
    test_support::expectToolSuccess(tool(dir, kLoad), "{\"rows_loaded\":2,\"tables_loaded\":1}\n");
}

TEST(WsTablesRoad, RegisterProposeExecuteLoad) {
    TempDir dir;
    runRoadToLoad(dir.path());
    const fs::path db = dir.path() / "w.sqlite";
    EXPECT_EQ(readFile(dir.file("ddl.sql")), kScript);
    // Reads the row that the model gave the plain name "orders"; the physical table has its own
    // row under "ws_orders". The notes carry the schema_id of the model, and the key column is the
    // record_id_column of the mapping.
    EXPECT_EQ(sqliteShell(db, "SELECT table_id, key_column, content_column, metadata_column, "
                              "language, notes, emit_facets, emit_graph_entity, "
                              "emit_graph_relation FROM table_semantics WHERE table_name = "
                              "'orders'"),
              "1|id|content|facets_json|english|"
              "{\"source\":\"structured_import\",\"schema_id\":\"crm.order\"}|1|1|1\n");
    EXPECT_EQ(sqliteShell(db, "SELECT id, amount, customer_id FROM ws_orders ORDER BY id"),
              "1|9.5|c1\n2|3|c2\n");
    // The rows of the "ws" schema come after the two registered tables and so have ids 3 and 4.
    // ws_customers has a row as well, although no data was loaded into it. The query is kept in a
    // variable because it is repeated after the reruns.
    const std::string ws_rows = "SELECT table_id, table_name, generation_strategy, emit_facets, "
                                "emit_graph_entity, emit_graph_relation FROM table_semantics "
                                "WHERE table_schema = 'ws' ORDER BY table_name";
    EXPECT_EQ(sqliteShell(db, ws_rows),
              "3|ws_customers|unknown|1|0|0\n4|ws_orders|unknown|1|0|0\n");

    // Reruns: the script is harmless twice, a second load keeps the "ws" rows' ids.
    test_support::expectToolSuccess(tool(dir.path(), kExecute), "{\"statements_executed\":5}\n");
    // The same two primary keys are loaded again: this must not fail on the key, and both rows are
    // counted once more.
    test_support::expectToolSuccess(tool(dir.path(), kLoad),
                                    "{\"rows_loaded\":2,\"tables_loaded\":1}\n");
    EXPECT_EQ(sqliteShell(db, ws_rows),
              "3|ws_customers|unknown|1|0|0\n4|ws_orders|unknown|1|0|0\n");

    // A second registration keeps the table ids and renumbers the columns.
    test_support::expectToolSuccess(tool(dir.path(), kRegister),
                                    "{\"tables\":2,\"columns\":3,\"relations\":0,"
                                    "\"source_mappings\":1}\n");
    EXPECT_EQ(sqliteShell(db, "SELECT table_id, table_name FROM table_semantics WHERE "
                              "table_schema = 'structured' ORDER BY 1"),
              "1|orders\n2|customers\n");
    // Three rows remain, not six: the second registration put ids 4 to 6 in the place of the first
    // three columns.
    EXPECT_EQ(sqliteShell(db, "SELECT group_concat(column_semantic_id) FROM column_semantics"),
              "4,5,6\n");
}

// Steps five and six need the import-ready apply of the "ws" plane.
TEST(WsTablesRoad, ApplyAndValidateProvenance) {
    TempDir dir;
    runRoadToLoad(dir.path());
    // The two rows of orders.csv become two facets and two entities. The customer_id values
    // produce no edges, and none are reported as skipped.
    test_support::expectToolSuccess(
        tool(dir.path(), {"structured-import-apply", "--db", "w.sqlite", "--workspace-id", "w1",
                          "--mapping", "mws.json"}),
        "{\"facets_inserted\":2,\"facets_updated\":0,\"facets_skipped\":0,"
        "\"entities_upserted\":2,\"edges_inserted\":0,\"edges_skipped\":0}\n");
    // Two provenance rows match the two tagged facts. The zeros cover both directions, facts
    // without provenance and provenance without a fact, as well as provenance lacking a table id.
    test_support::expectToolSuccess(
        tool(dir.path(),
             {"structured-import-validate-provenance", "--db", "w.sqlite", "--workspace-id", "w1"}),
        "{\"ok\":true,\"provenance_rows\":2,\"tagged_facts\":2,\"facts_without_provenance\":0,"
        "\"provenance_without_fact\":0,\"provenance_without_table_id\":0}\n");
}

TEST(WsTablesRoad, ProposeToStandardOutput) {
    TempDir dir;
    writeRoadFiles(dir.path());
    const std::vector<std::string> to_stdout{"structured-import-ddl-propose", "--db", "w.sqlite",
                                             "--workspace-id", "w1"};
    // An empty workspace: an empty line, then the counts.
    test_support::expectToolSuccess(tool(dir.path(), to_stdout),
                                    "\n{\"tables\":0,\"indexes\":0}\n");
    // With --output the empty script gives an empty file, without the line break that standard
    // output gets.
    test_support::expectToolSuccess(tool(dir.path(), kPropose), "{\"tables\":0,\"indexes\":0}\n");
    EXPECT_EQ(readFile(dir.file("ddl.sql")), "");
    // The outcome is not checked here; a failed registration would show in the next expectation,
    // which needs both tables.
    tool(dir.path(), kRegister);
    // kScript has no final newline, so the one added here is the tool's separator between the
    // script and the counts.
    test_support::expectToolSuccess(tool(dir.path(), to_stdout),
                                    std::string(kScript) + "\n{\"tables\":2,\"indexes\":3}\n");
}

TEST(WsTablesRoad, BadInputFailsAndChangesNothing) {
    TempDir dir;
    runRoadToLoad(dir.path());
    const fs::path db = dir.path() / "w.sqlite";
    // Refers to a table that the proposal does not declare under table_semantics.
    writeFile(dir.file("ghost.json"), R"({"column_semantics":[{"table_name":"ghost",)"
                                      R"("column_name":"a"}]})");
    // The header has three fields and the row only two, so the row does not fit its own header.
    writeFile(dir.file("bad/orders.csv"), "id,amount,customer_id\n7,1\n");
    // The header lacks "id", the key column that the mapping names for orders.
    writeFile(dir.file("nokey/orders.csv"), "amount\n1\n");
    // Declares its table properly but has a hyphen in a column name. It is used at the end of the
    // test, where the failure has to come from the proposal.
    writeFile(dir.file("hyphen.json"), R"({"table_semantics":[{"table_name":"orders"}],)"
                                       R"("column_semantics":[{"table_name":"orders",)"
                                       R"("column_name":"customer-id"}]})");
    const std::string before = dump(db);
    // The second case asks for a reset, which would empty ws_orders before loading. The equal dump
    // afterwards shows that the rows of the first load survive when the new file turns out to be
    // malformed.
    const struct {
        std::vector<std::string> args;
        std::string_view error;
    } cases[] = {
        {{"structured-import-register-semantics", "--db", "w.sqlite", "--workspace-id", "w1",
          "--proposal", "ghost.json"},
         "UnknownTable"},
        {{"structured-import-load-ws", "--db", "w.sqlite", "--workspace-id", "w1", "--mapping",
          "mws.json", "--input", "bad", "--mode", "reset"},
         "WsRowShapeMismatch"},
        {{"structured-import-load-ws", "--db", "w.sqlite", "--workspace-id", "w1", "--mapping",
          "mws.json", "--input", "nokey"},
         "MissingPrimaryKey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Outcome o = tool(dir.path(), c.args);
        expectFailure(o, c.error);
        EXPECT_EQ(dump(db), before);
    }
    // Runs the first case again to compare the whole of standard error. expectFailure looks only
    // at the last line, while this pins the explanation before it, with the table, the workspace
    // and the remedy.
    const Outcome ghost = tool(dir.path(), cases[0].args);
    EXPECT_EQ(ghost.err, "error: register-semantics: unknown table 'structured.ghost' in "
                         "workspace 'w1'; declare it under table_semantics before referencing "
                         "it\nerror: UnknownTable\n");

    // A column name that cannot be spliced fails the proposal and leaves the old script whole.
    TempDir other;
    // A second directory gives the proposal a database of its own, where only the table with the
    // hyphenated column is registered.
    writeRoadFiles(other.path());
    // Stands for the script of an earlier proposal. It would be lost if the tool opened the output
    // for writing before the new script was complete.
    writeFile(other.file("ddl.sql"), "old");
    tool(other.path(), {"structured-import-register-semantics", "--db", "w.sqlite",
                        "--workspace-id", "w1", "--proposal", dir.file("hyphen.json")});
    test_support::expectToolFailure(tool(other.path(), kPropose), "InvalidColumnName");
    EXPECT_EQ(readFile(other.file("ddl.sql")), "old");
}

TEST(WsTablesRoad, ResetInputAndOtherWorkspaces) {
    TempDir dir;
    runRoadToLoad(dir.path());
    const fs::path db = dir.path() / "w.sqlite";
    // Shares only key 2 with the first load, so a reset can be told from an ordinary load: row 1
    // has to disappear, row 2 changes its amount from 3 to 4, and row 3 is new.
    writeFile(dir.file("next/orders.csv"), "id,amount,customer_id\n2,4,c2\n3,5,c3\n");
    test_support::expectToolSuccess(
        tool(dir.path(), {"structured-import-load-ws", "--db", "w.sqlite", "--workspace-id", "w1",
                          "--mapping", "mws.json", "--input", "next", "--mode", "reset"}),
        "{\"rows_loaded\":2,\"tables_loaded\":1}\n");
    EXPECT_EQ(sqliteShell(db, "SELECT id, amount FROM ws_orders ORDER BY id"), "2|4\n3|5\n");

    // w2 registers "Orders": a table name that SQLite resolves to w1's ws_orders all the same.
    // Neither workspace may then load or read that physical table.
    writeFile(dir.file("w2.json"),
              R"({"table_semantics":[{"table_name":"Orders","key_column":"id"}],)"
              R"("column_semantics":[{"table_name":"Orders","column_name":"amount"}]})");
    // The registration itself succeeds, with a name that differs from w1's only in its capital
    // letter. The refusal is expected later, when one of the workspaces uses the physical table.
    test_support::expectToolSuccess(
        tool(dir.path(), {"structured-import-register-semantics", "--db", "w.sqlite",
                          "--workspace-id", "w2", "--proposal", "w2.json"}),
        "{\"tables\":1,\"columns\":1,\"relations\":0,\"source_mappings\":0}\n");
    // Uses key 2, which w1 has stored too, and a text that would be recognisable in a dump if the
    // row were written.
    writeFile(dir.file("w2/Orders.csv"), "id,amount,customer_id\n2,0,written-by-w2\n");
    writeFile(dir.file("w2/m.json"),
              R"({"workspace_id":"w2","data_plane":"ws","entities":{"Orders":)"
              R"({"csv":"Orders.csv","record_id_column":"id","schema_id":"crm.order"}}})");
    const std::vector<std::string> w2_load{"structured-import-load-ws",
                                           "--db",
                                           "w.sqlite",
                                           "--workspace-id",
                                           "w2",
                                           "--mapping",
                                           "w2/m.json"};
    std::vector<std::string> w2_reset = w2_load;
    // The same command with a reset, since emptying the table would already harm w1's rows even if
    // the load after it were refused.
    w2_reset.insert(w2_reset.end(), {"--mode", "reset"});
    // The last case is w1's own load, which worked earlier in this test. Once both workspaces
    // claim the table, the first owner is refused as well.
    const struct {
        std::string_view name;
        std::vector<std::string> args;
    } cases[] = {
        {"w2 loads Orders", w2_load},
        {"w2 empties and loads Orders", w2_reset},
        {"w2 applies the ws plane over Orders",
         {"structured-import-apply", "--db", "w.sqlite", "--workspace-id", "w2", "--mapping",
          "w2/m.json"}},
        {"w1 loads its orders", kLoad},
    };
    // Taken after w2's registration, which itself changes the database; an earlier dump would
    // differ in every case.
    const std::string before = dump(db);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectFailure(tool(dir.path(), c.args), "WorkspaceMismatch");
        EXPECT_EQ(dump(db), before);
    }
}

// One database after registration and the proposal, copied for every hostile script.
class WsDdlExecuteGuard : public ::testing::Test {
  protected:
    // Runs once for the whole suite. It stops before the execute step, so the database knows the
    // model but the script has not created the ws_ tables yet.
    static void SetUpTestSuite() {
        base_ = std::make_unique<TempDir>();
        writeRoadFiles(base_->path());
        test_support::expectToolSuccess(tool(base_->path(), kRegister),
                                        "{\"tables\":2,\"columns\":3,\"relations\":0,"
                                        "\"source_mappings\":1}\n");
        test_support::expectToolSuccess(tool(base_->path(), kPropose),
                                        "{\"tables\":2,\"indexes\":3}\n");
        // Every case starts from a copy of this database, so one dump serves as the expected state
        // for all refused scripts.
        dump_ = dump(base_->path() / "w.sqlite");
    }
    // base_ is static and would otherwise keep its TempDir until the program ends.
    static void TearDownTestSuite() { base_.reset(); }

    // A fresh directory holding a copy of the database and `script` as s.sql.
    static std::unique_ptr<TempDir> caseDir(const std::string& script) {
        auto dir = std::make_unique<TempDir>();
        // Only the database file itself is copied, which relies on the tool processes of
        // SetUpTestSuite having finished with it.
        fs::copy_file(base_->path() / "w.sqlite", dir->path() / "w.sqlite");
        writeFile(dir->file("s.sql"), script);
        return dir;
    }
    static Outcome execute(const TempDir& dir) {
        return tool(dir.path(),
                    {"structured-import-ddl-execute", "--db", "w.sqlite", "--sql", "s.sql"});
    }

    // Static because the suite-wide setup has no fixture object, and inline so that the members
    // need no definition outside the class.
    static inline std::unique_ptr<TempDir> base_;
    static inline std::string dump_;
};

TEST_F(WsDdlExecuteGuard, HostileStatementsLeaveTheDatabaseAsItWas) {
    // Keywords also appear with a tab, a line break, a comment or mixed case between or within
    // them, so a plain text search for "INSERT OR REPLACE" would miss some. Several statements aim
    // at tables of the workspace itself. VACUUM INTO is the one case that fails under a different
    // name, ExecFailed.
    const struct {
        std::string_view statement;
        std::string_view error;
    } cases[] = {
        {"DROP\tTABLE agent_facts;", "DestructiveSqlRejected"},
        {"DELETE FROM agent_facts;", "DestructiveSqlRejected"},
        {"UPDATE agent_facts SET content = 'x';", "DestructiveSqlRejected"},
        {"INSERT INTO agent_facts DEFAULT VALUES;", "DestructiveSqlRejected"},
        {"INSERT INTO ws_orders VALUES ('1', '9', 'c1');\n"
         "INSERT OR REPLACE INTO ws_orders(id, amount, customer_id) VALUES ('1', '666', 'x');",
         "DestructiveSqlRejected"},
        {"REPLACE INTO ws_orders(id, amount) VALUES ('2', '888');", "DestructiveSqlRejected"},
        {"insert -- or\nOR /* x */ Replace\n\tinto ws_orders(id) VALUES ('3');",
         "DestructiveSqlRejected"},
        {"CREATE TABLE ws_r (id TEXT PRIMARY KEY ON CONFLICT REPLACE);", "DestructiveSqlRejected"},
        {"ALTER TABLE agent_facts ADD COLUMN z TEXT;", "DestructiveSqlRejected"},
        {"PRAGMA writable_schema=1;", "DestructiveSqlRejected"},
        {"ATTACH DATABASE 'x.db' AS x;", "DestructiveSqlRejected"},
        {"CREATE TABLE t(a);", "DestructiveSqlRejected"},
        {"CREATE TABLE ws_c AS SELECT * FROM agent_facts;", "DestructiveSqlRejected"},
        {"CREATE TEMP TABLE ws_t(a);", "DestructiveSqlRejected"},
        {"CREATE VIEW ws_v AS SELECT 1;", "DestructiveSqlRejected"},
        {"CREATE TRIGGER ws_tr AFTER INSERT ON ws_orders BEGIN SELECT 1; END;",
         "DestructiveSqlRejected"},
        {"CREATE VIRTUAL TABLE ws_f USING fts5(a);", "DestructiveSqlRejected"},
        {"CREATE INDEX ws_i ON agent_facts(id);", "DestructiveSqlRejected"},
        {"BEGIN;", "DestructiveSqlRejected"},
        {"COMMIT;", "DestructiveSqlRejected"},
        {"SAVEPOINT s;", "DestructiveSqlRejected"},
        {"SELECT 1;", "DestructiveSqlRejected"},
        {"VACUUM INTO 'y.db';", "ExecFailed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        // The statement follows the five valid ones of kScript. An unchanged dump therefore shows
        // that these left nothing behind either, so a script is applied as a whole or not at all.
        const auto dir = caseDir(std::string(kScript) + "\n" + std::string(c.statement));
        // ATTACH and VACUUM INTO could create x.db or y.db beside the database without altering
        // it, which a dump would not reveal; the list of files does.
        const std::vector<std::string> files = entries(dir->path());
        const Outcome o = execute(*dir);
        expectFailure(o, c.error);
        if (c.error == "ExecFailed") {
            // rfind with position 0 matches only at the start, so this tests that standard error
            // begins with the message of the failed SQLite call.
            EXPECT_EQ(o.err.rfind("sqlite exec failed: ", 0), 0U) << o.err;
        }
        EXPECT_EQ(dump(dir->path() / "w.sqlite"), dump_);
        EXPECT_EQ(entries(dir->path()), files);
    }
}

// Statements that change nothing of what exists, which the guards refused all the same: the DDL
// guard every function call, ALTER TABLE and INSERT; the SQL endpoint the scratch database that
// a plain VACUUM attaches.
TEST_F(WsDdlExecuteGuard, WhatTheGuardsLetThrough) {
    // Shared by the two ALTER TABLE cases. Ordering by cid lists the columns in table order, so
    // the added column has to come last and the renamed one keeps its place.
    const std::string columns = "SELECT name FROM pragma_table_info('ws_orders') ORDER BY cid";
    // on_backend selects the route: the SQL endpoint of a running backend, or the execute step of
    // the tool. In the INSERT OR IGNORE case the second 'c1' row gives way to the first, leaving
    // "c1|x", and 'replace into' is an ordinary value, so neither the function replace nor those
    // words in a literal may trigger a refusal.
    const struct {
        std::string_view name;
        bool on_backend;
        std::string statement;
        std::string query;
        std::string rows;
    } cases[] = {
        {"a column registered later", false, "ALTER TABLE ws_orders ADD COLUMN extra TEXT;",
         columns, "id\namount\ncustomer_id\nextra\n"},
        {"a renamed column", false, "ALTER TABLE ws_orders RENAME COLUMN amount TO total;", columns,
         "id\ntotal\ncustomer_id\n"},
        {"a CHECK constraint", false, "CREATE TABLE ws_t(a TEXT CHECK (length(a) > 0));",
         "SELECT name FROM sqlite_master WHERE name = 'ws_t'", "ws_t\n"},
        {"an expression index", false, "CREATE INDEX ws_i ON ws_orders(lower(amount));",
         "SELECT tbl_name FROM sqlite_master WHERE name = 'ws_i'", "ws_orders\n"},
        {"rows of a workspace table", false,
         "INSERT INTO ws_customers VALUES ('c1', upper('acme')), ('c2', NULL);",
         "SELECT * FROM ws_customers ORDER BY 1", "c1|ACME\nc2|\n"},
        {"rows that give way to the rows before them", false,
         "INSERT OR IGNORE INTO ws_customers VALUES ('c1', 'x'), ('c1', replace('ay', 'a', 'b')),"
         " ('c2', 'replace into');",
         "SELECT * FROM ws_customers ORDER BY 1", "c1|x\nc2|replace into\n"},
        {"plain VACUUM", true, "VACUUM", "PRAGMA freelist_count", "0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For the backend case the script is written but never executed; the statement is sent
        // over HTTP instead.
        const auto dir = caseDir(std::string(kScript) + "\n" + c.statement);
        const fs::path db = dir->path() / "w.sqlite";
        if (c.on_backend) {
            // Lives only in this block, so the backend is gone before the sqlite3 shell reads the
            // result.
            backend_process::Backend backend(db.string(), dir->file("backend.log"));
            // The request below stores 64 blobs of 4096 bytes, 262144 bytes in all, and drops the
            // table again. Without those free pages the final freelist_count of 0 would prove
            // nothing about VACUUM.
            test_support::HttpClient client(backend.port());
            // Free pages for the VACUUM to give back.
            ASSERT_EQ(client
                          .post("/api/loomcore/sql",
                                R"({"sql":"CREATE TABLE scratch AS SELECT zeroblob(4096) AS b )"
                                R"(FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT )"
                                R"(i + 1 FROM n WHERE i < 64) SELECT i FROM n); DROP TABLE )"
                                R"(scratch"})")
                          .status,
                      200);
            const auto reply =
                client.post("/api/loomcore/sql", R"({"sql":")" + c.statement + R"("})");
            EXPECT_EQ(reply.status, 200) << reply.body;
        } else {
            // Five statements of kScript and the one under test make 6.
            test_support::expectToolSuccess(execute(*dir), "{\"statements_executed\":6}\n");
        }
        EXPECT_EQ(sqliteShell(db, c.query), c.rows);
    }
}

TEST_F(WsDdlExecuteGuard, WindowsLineEndsRunEveryStatement) {
    std::string crlf;
    for (const char c : kScript) {
        // Both arms are std::string because the conditional operator needs one common type: a line
        // feed becomes two characters, anything else is copied.
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    const auto dir = caseDir(crlf);
    // The count is the same 5 as with plain line feeds, so the carriage returns neither hide a
    // statement nor add one.
    test_support::expectToolSuccess(execute(*dir), "{\"statements_executed\":5}\n");
    // Seven names: two tables, three indexes from the script, and the two sqlite_autoindex entries
    // that SQLite makes for a TEXT PRIMARY KEY. Listing them shows that the statements took effect
    // and were not merely counted.
    EXPECT_EQ(sqliteShell(dir->path() / "w.sqlite",
                          "SELECT name FROM sqlite_master WHERE name LIKE '%orders%' "
                          "OR name LIKE '%customers%' ORDER BY name"),
              "idx_customers_pk\nidx_orders_customer_id\nidx_orders_pk\n"
              "sqlite_autoindex_ws_customers_1\nsqlite_autoindex_ws_orders_1\nws_customers\n"
              "ws_orders\n");
}

} // namespace
} // namespace ws_tables_cli_test
