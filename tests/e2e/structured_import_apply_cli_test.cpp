// End-to-end tests of the structured-import commands that write: apply, project, reindex and the
// orphan audit, run as the real quellfin-document on files in a temporary directory, with the
// rows each run left read back from the database file; and a SIGKILL in the middle of a large
// apply, after which none of its rows may be found.
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace structured_import_apply_cli_test {
namespace {

namespace fs = std::filesystem;
using test_support::expectToolFailure;
using test_support::expectToolSuccess;
using test_support::lines;
using test_support::Outcome;
using test_support::TempDir;
using test_support::writeFile;

// Kept apart from kFacets so that a test can put rows of its own under the same five columns. A
// row has to follow this order, and its last cell holds a JSON object.
constexpr std::string_view kFacetsHeader = "workspace_id,source_ref,schema_id,content,facets\n";
// Two customers, of which the first also carries an account_ref. The doubled quotes are CSV
// escaping inside a quoted cell: the last cell of the first row reads
// {"entity_type":"customer","account_ref":"7"}.
constexpr std::string_view kFacets =
    "workspace_id,source_ref,schema_id,content,facets\n"
    "w1,customer:42,crm.customer,Ada,\"{\"\"entity_type\"\":\"\"customer\"\",\"\"account_ref\"\":"
    "\"\"7\"\"}\"\n"
    "w1,customer:43,crm.customer,Bob,\"{\"\"entity_type\"\":\"\"customer\"\"}\"\n";
// Derives an edge from the account_ref of a row: the value 7 of customer:42 gives the edge from
// account:account:7 to customer:42 labelled owned_by. Row customer:43 has no account_ref and so
// gives no edge, which is why the counts below show one.
constexpr std::string_view kMapping =
    R"({"workspace_id":"w1","contract_relations":[{"source_type":"account",)"
    R"("target_type":"customer","edge_label":"owned_by","source_ref_column":"account_ref"}]})";
// What kFacets and kMapping give on a database without rows. entities_upserted counts the two
// facets rows, not the account entity that the derived edge brings along, although that entity is
// stored too and makes three rows in entities_raw.
constexpr std::string_view kFirstApply =
    R"({"facets_inserted":2,"facets_updated":0,"facets_skipped":0,"entities_upserted":2,)"
    R"("edges_inserted":1,"edges_skipped":0})"
    "\n";

// Every row a run can leave besides the workspace and ontology rows.
constexpr std::string_view kRunRows =
    "SELECT 'fact', workspace_id, source_ref, facets_json FROM agent_facts "
    "UNION ALL SELECT 'entity', workspace_id, external_id, metadata_json FROM entities_raw "
    "UNION ALL SELECT 'relation', workspace_id, external_id, metadata_json FROM relations_raw "
    "UNION ALL SELECT 'provenance', workspace_id, source_ref, source_tag "
    "FROM structured_import_provenance ORDER BY 1, 2, 3";

// Gives each test a fresh directory that already holds facets.csv and map.json. A test normally
// takes a database file from database(), runs the tool on it with apply() or run(), and reads the
// committed rows back with query(), so that nothing is checked through the state of the tool's own
// process.
class ApplyCli : public ::testing::Test {
  protected:
    // The schema install is the slowest step under the sanitizers: once per suite.
    static void SetUpTestSuite() {
        template_dir_ = new TempDir();
        // The Database is a temporary that is destroyed at the end of this statement, so the
        // handle is gone before a test copies the file.
        facet_sqlite::Database::open(template_dir_->file("schema.sqlite")).applyStandaloneSchema();
    }
    static void TearDownTestSuite() {
        delete template_dir_;
        // Cleared so that no pointer to the deleted directory outlives the suite.
        template_dir_ = nullptr;
    }

    // GoogleTest builds a new fixture object for each test, so a test may overwrite these two
    // files without another one noticing.
    ApplyCli() {
        write("facets.csv", kFacets);
        write("map.json", kMapping);
    }

    // The tool runs with the test's directory as its working directory. Arguments can therefore be
    // bare file names, and expected messages need not contain a temporary path.
    Outcome run(const std::vector<std::string>& args) {
        return test_support::runDocumentTool(args, dir_.path().string());
    }

    void write(const std::string& name, std::string_view bytes) {
        writeFile(dir_.file(name), bytes);
    }

    // A database file with the schema installed, in the working directory.
    std::string database(const std::string& name) {
        // copy_file throws if the target exists, so a test that needs several databases must give
        // each its own name.
        fs::copy_file(template_dir_->file("schema.sqlite"), dir_.file(name));
        return name;
    }

    // Opens a new read-only handle for each call and so sees what the finished run committed. A
    // row comes back as one string with its cells joined by '|', text in single quotes and numbers
    // and NULL bare, for example 'customer:42'|1|NULL.
    std::vector<std::string> query(const std::string& db, std::string_view sql) {
        const facet_sqlite::Database handle = facet_sqlite::Database::openReadOnly(dir_.file(db));
        return lines(handle, sql);
    }

    // The arguments form a complete, valid command over the fixture's two files, for workspace w1.
    // `extra` goes at the end, so a failure in a test that adds options comes from what it added.
    // The database need not exist: the option tests name a missing one on purpose.
    Outcome apply(const std::string& db, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"structured-import-apply",
                                      "--db",
                                      db,
                                      "--workspace-id",
                                      "w1",
                                      "--facets",
                                      "facets.csv",
                                      "--mapping",
                                      "map.json"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    }

    TempDir dir_;

  private:
    static TempDir* template_dir_;
};

// Stays null until SetUpTestSuite runs; database() must not be called before that.
TempDir* ApplyCli::template_dir_ = nullptr;

// Pins the stored form of one run, table by table. The other tests mostly rely on the counts in
// kFirstApply, so this is where a change of an id, a key order or a default confidence shows.
TEST_F(ApplyCli, FirstApplyWritesFactsEntitiesRelationAndProvenance) {
    const std::string db = database("s.sqlite");
    expectToolSuccess(apply(db), kFirstApply);
    // The id is compared as a literal, so a change in how it is formed fails here. The stored
    // facets are those of the row with "source" put in front of its own keys.
    EXPECT_EQ(query(db, "SELECT id, facets_json FROM agent_facts WHERE source_ref = 'customer:42'"),
              std::vector<std::string>{
                  R"('facet_34376ec99ef8630fca4bad2fda95bc4d'|'{"source":"structured_import",)"
                  R"("entity_type":"customer","account_ref":"7"}')"});
    // The confidences are compared inside SQL, which gives 1 or 0 and keeps the expectation free
    // of how a double is printed. Entities that come from a facets row have 0.9 and their content
    // as name; the account, known just as the end of an edge, has 0.85 and its own external id as
    // name.
    EXPECT_EQ(query(db, "SELECT external_id, entity_type, name, confidence = 0.9, "
                        "confidence = 0.85 FROM entities_raw ORDER BY entity_id"),
              (std::vector<std::string>{"'customer:42'|'w1:customer'|'Ada'|1|0",
                                        "'account:account:7'|'w1:account'|'account:account:7'|0|1",
                                        "'customer:43'|'w1:customer'|'Bob'|1|0"}));
    // The external id joins source, label and target with '|'. The metadata starts with the source
    // and the two endpoints, and the facets of the row that the edge was derived from follow.
    EXPECT_EQ(
        query(db, "SELECT external_id, edge_type, confidence = 0.85, metadata_json "
                  "FROM relations_raw"),
        std::vector<std::string>{
            R"('account:account:7|owned_by|customer:42'|'owned_by'|1|'{"source":)"
            R"("structured_import","source_endpoint":"account:account:7",)"
            R"("target_endpoint":"customer:42","entity_type":"customer","account_ref":"7"}')"});
    // The fingerprint is a fixed literal too: if it came out differently for an unchanged row,
    // fingerprints already stored in a database would no longer match.
    EXPECT_EQ(query(db, "SELECT row_fingerprint, relation_external_ids_json, table_id "
                        "FROM structured_import_provenance WHERE source_ref = 'customer:42'"),
              std::vector<std::string>{
                  "'7a50464956a21b9570e5e6c7188f60ef1967e300c8061d511b4b02c1a2607ecd'|'[]'|NULL"});
}

// Applies the same files four times to one database; the order matters, since each step expects
// the rows that the steps before it left.
TEST_F(ApplyCli, RerunsByModeAndModeSpelling) {
    const std::string db = database("s.sqlite");
    expectToolSuccess(apply(db), kFirstApply);
    const std::string ids = "SELECT id, doc_id FROM agent_facts ORDER BY source_ref";
    // Read before the second run, because the comparison below has to show that append keeps the
    // rows and does not replace them.
    const std::vector<std::string> first_ids = query(db, ids);
    // Both facts count as updated instead of inserted. Entities and edges are written again and
    // counted again, so edges_inserted is 1 here as in the first run and does not mean a new edge.
    expectToolSuccess(
        apply(db, {"--mode", "append"}),
        R"({"facets_inserted":0,"facets_updated":2,"facets_skipped":0,"entities_upserted":2,)"
        R"("edges_inserted":1,"edges_skipped":0})"
        "\n");
    EXPECT_EQ(query(db, ids), first_ids);
    // A single distinct value means that both facts went from their first version to 2 together.
    EXPECT_EQ(query(db, "SELECT DISTINCT version FROM agent_facts"), std::vector<std::string>{"2"});
    // Both spellings name the same mode. It skips facts that exist and writes neither their
    // entities nor their edges, so the second pass finds the database as the first did and must
    // report the same counts.
    for (const char* spelling : {"ignore-duplicates", "ignore_duplicates"}) {
        expectToolSuccess(
            apply(db, {"--mode", spelling}),
            R"({"facets_inserted":0,"facets_updated":0,"facets_skipped":2,"entities_upserted":0,)"
            R"("edges_inserted":0,"edges_skipped":0})"
            "\n");
    }
}

// The database named here does not exist beforehand. Its absence after the run shows that the
// arguments were refused before a database was opened, since opening one for writing would create
// it.
TEST_F(ApplyCli, OptionErrorsCreateNoFile) {
    // In order: a mode in the wrong letter case, a flag that takes no value followed by one, an
    // option whose value is missing because it comes last, and an option the command does not
    // know.
    const std::vector<std::string> cases[] = {
        {"--mode", "Reset"},
        {"--require-semantics", "true"},
        {"--ontology-id"},
        {"--unknown", "x"},
    };
    for (const auto& extra : cases) {
        expectToolFailure(apply("n.sqlite", extra), "InvalidArguments");
        EXPECT_FALSE(fs::exists(dir_.file("n.sqlite"))) << extra.front();
    }
    // A run needs something to import: with neither a facets file nor a mapping there is no source
    // of rows.
    expectToolFailure(run({"structured-import-apply", "--db", "n.sqlite", "--workspace-id", "w1"}),
                      "InvalidArguments");
    // A mapping alone is not enough when its data plane is import_ready, because that plane reads
    // its rows from a facets file. The ws plane, tested further down, does without one.
    write("plane.json", R"({"workspace_id":"w1","data_plane":"import_ready"})");
    expectToolFailure(run({"structured-import-apply", "--db", "n.sqlite", "--workspace-id", "w1",
                           "--mapping", "plane.json"}),
                      "InvalidArguments");
    EXPECT_FALSE(fs::exists(dir_.file("n.sqlite")));
}

// Edges can come from a file as well as from the mapping. The first half uses both sources in one
// run; the second shows that edges_mode "derived" leaves the file aside.
TEST_F(ApplyCli, ProvidedEdgesAndDerivedModeWithoutTheEdgesFile) {
    const std::string db = database("s.sqlite");
    // The confidence abc is not a number. The row is still imported, with the 0.85 that a derived
    // edge gets.
    write("edges.csv", "workspace_id,source,target,label,confidence,metadata_json\n"
                       "w1,customer:42,customer:43,knows,abc,\"{\"\"since\"\":\"\"2020\"\"}\"\n");
    const Outcome o = apply(db, {"--edges", "edges.csv"});
    // Two edges: owned_by, derived through the mapping, and knows, taken from the file.
    expectToolSuccess(
        o, R"({"facets_inserted":2,"facets_updated":0,"facets_skipped":0,"entities_upserted":2,)"
           R"("edges_inserted":2,"edges_skipped":0})"
           "\n");
    // The row's own metadata follows the source and the two endpoints, just as the facets do for a
    // derived edge.
    EXPECT_EQ(query(db, "SELECT confidence = 0.85, metadata_json FROM relations_raw "
                        "WHERE external_id = 'customer:42|knows|customer:43'"),
              std::vector<std::string>{
                  R"(1|'{"source":"structured_import","source_endpoint":"customer:42",)"
                  R"("target_endpoint":"customer:43","since":"2020"}')"});

    write("derived.json", R"({"workspace_id":"w1","edges_mode":"derived"})");
    // A second database, so that the rows of the run above play no part.
    const std::string other = database("d.sqlite");
    // missing.csv does not exist. Success means that it was never opened; a mode that read the
    // file would have to fail here.
    const Outcome derived =
        run({"structured-import-apply", "--db", other, "--workspace-id", "w1", "--facets",
             "facets.csv", "--mapping", "derived.json", "--edges", "missing.csv"});
    EXPECT_EQ(derived.status, 0) << derived.err;
}

// A run refused for what it can know before it writes (a row of another workspace, a missing
// cell, an input file it cannot read, a workspace table it may not apply) leaves the file byte
// for byte as it was: no new workspace, and an existing one not even stamped.
TEST_F(ApplyCli, RefusalsKnownBeforeWritingChangeNothing) {
    // Prepared once and then copied for each case, so that every case starts from identical bytes.
    const std::string base = database("base.sqlite");
    {
        // The block ends the life of the handle before the tool opens the file and before the
        // cases copy it.
        const facet_sqlite::Database handle = facet_sqlite::Database::open(dir_.file(base));
        collections_sqlite::ensureWorkspace(handle, {"w1"});
        collections_sqlite::ensureWorkspace(handle, {"w2"});
        // Workspaces w1 and w2 both register the name orders, which stands for the one table
        // ws_orders. That shared registration is what makes a run for w1 fail below, while wnew,
        // which has no registration at all, fails with a different error.
        handle.exec(R"sql(
            CREATE TABLE ws_orders(id TEXT PRIMARY KEY, amount TEXT);
            INSERT INTO ws_orders VALUES ('1', '9.5');
            INSERT INTO table_semantics(table_id, workspace_id, table_schema, table_name,
                                        key_column, content_column)
            VALUES (5, 'w1', 'structured', 'orders', 'id', 'amount'),
                   (6, 'w2', 'structured', 'orders', 'id', 'amount');
            INSERT INTO column_semantics(workspace_id, table_id, table_schema, table_name,
                                         column_name)
            VALUES ('w1', 5, 'structured', 'orders', 'id');
        )sql");
    }
    // After the schema change above, so that the tool's schema installation (which stamps a
    // changed schema once) has happened before the cases.
    expectToolSuccess(apply(base), kFirstApply);
    // Selects the workspace table as the source of rows, so the two cases that use it pass no
    // facets file.
    write("ws.json", R"({"workspace_id":"w1","data_plane":"ws","entities":)"
                     R"({"orders":{"schema_id":"crm.order"}}})");
    // Complete in form; just the workspace differs from the w1 of the run.
    write("edges_w2.csv", "workspace_id,source,target,label\nw2,a,b,knows\n");
    // Lacks the label column, while its workspace is the right one, so the missing cell is the
    // cause of the error.
    write("edges_short.csv", "workspace_id,source,target\nw1,a,b\n");
    // The first row is good and the second is wrong only in letter case. Workspace ids are
    // compared exactly, and the good row ahead of the bad one must not reach the file either.
    write("cased.csv", std::string(kFacetsHeader) + "w1,c:1,s,x,{}\nW1,c:2,s,y,{}\n");
    // The content column is absent altogether. A content cell that is present but empty is found
    // later, during the writes, and has a test of its own below.
    write("no_content.csv", "workspace_id,source_ref,schema_id,facets\nw1,c:1,s,{}\n");
    const struct {
        std::string_view name;
        std::string workspace;
        std::vector<std::string> files;
        std::string_view error;
    } cases[] = {
        {"rows of an existing workspace into a new one",
         "wnew",
         {"--facets", "facets.csv"},
         "WorkspaceMismatch"},
        {"a row in another letter case", "w1", {"--facets", "cased.csv"}, "WorkspaceMismatch"},
        {"a facets row without content", "w1", {"--facets", "no_content.csv"}, "InvalidFacetsCsv"},
        {"an edges row of another workspace",
         "w1",
         {"--facets", "facets.csv", "--edges", "edges_w2.csv"},
         "WorkspaceMismatch"},
        {"an edges row without its label",
         "w1",
         {"--facets", "facets.csv", "--edges", "edges_short.csv"},
         "InvalidEdgesCsv"},
        {"a facets file that is not there", "wnew", {"--facets", "none.csv"}, "FileNotFound"},
        {"a workspace table another workspace registered too",
         "w1",
         {"--mapping", "ws.json"},
         "WorkspaceMismatch"},
        {"a workspace table the workspace never registered",
         "wnew",
         {"--mapping", "ws.json"},
         "MissingTableSemantics"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The running index gives each case its own copy, r0.sqlite, r1.sqlite and so on, so a
        // change made by one case cannot hide in the next.
        const std::string db = "r" + std::to_string(index++) + ".sqlite";
        fs::copy_file(dir_.file(base), dir_.file(db));
        // The whole file is compared instead of its rows, because a query on the data tables would
        // miss a new timestamp on an existing workspace.
        const std::string before = test_support::readFile(dir_.file(db));
        // Built by hand because apply() always passes w1, facets.csv and map.json, while these
        // cases vary the workspace and the inputs.
        std::vector<std::string> args{"structured-import-apply", "--db", db, "--workspace-id",
                                      c.workspace};
        args.insert(args.end(), c.files.begin(), c.files.end());
        expectToolFailure(run(args), c.error);
        // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would print both binary files on a
        // failure.
        EXPECT_TRUE(test_support::readFile(dir_.file(db)) == before) << "the file changed";
    }
}

// A failure met while the rows are written rolls them back; the workspace and ontology rows,
// committed before, stay.
TEST_F(ApplyCli, AFailedRunLeavesOnlyTheWorkspaceAndOntologyRows) {
    // In the first case the row c:1 is good and c:2 has an empty content, so the failure comes
    // with a valid row ahead of it. In the second the rows are fine, but the flag demands table
    // semantics that the database does not have.
    const struct {
        std::string facets;
        std::string edges;
        std::vector<std::string> extra;
        std::string_view err;
    } cases[] = {
        {std::string(kFacetsHeader) + "w1,c:1,s,x,{}\nw1,c:2,s,,{}\n",
         "",
         {},
         "error: InvalidFactWrite\n"},
        {std::string(kFacets),
         "",
         {"--require-semantics"},
         "error: missing table_semantics for entity 'customer' (source_ref=customer:42); run "
         "register-semantics before apply\nerror: MissingTableSemantics\n"},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string db = database("f" + std::to_string(index++) + ".sqlite");
        // Replaces the file that the constructor wrote, because apply() passes that name.
        write("facets.csv", c.facets);
        write("edges.csv", c.edges);
        const Outcome o = apply(db, c.extra);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        // Compared in full: the error name is the last line, and the second case has to give the
        // hint about register-semantics before it.
        EXPECT_EQ(o.err, c.err);
        // Empty over facts, entities, relations and provenance together, so no table is left with
        // part of the run.
        EXPECT_EQ(query(db, kRunRows), std::vector<std::string>{}) << c.err;
        EXPECT_EQ(query(db, "SELECT workspace_id FROM workspaces"),
                  std::vector<std::string>{"'w1'"});
        // Without --ontology-id the ontology takes the id of the workspace.
        EXPECT_EQ(query(db, "SELECT count(*) FROM ontologies WHERE ontology_id = 'w1'"),
                  std::vector<std::string>{"1"});
    }
}

// Imports straight from a table in the database. The registration in table_semantics names the key
// and content columns, and the mapping supplies the schema id.
TEST_F(ApplyCli, WorkspaceTablePlaneWithoutFacetsFile) {
    const std::string db = database("s.sqlite");
    {
        const facet_sqlite::Database handle = facet_sqlite::Database::open(dir_.file(db));
        collections_sqlite::ensureWorkspace(handle, {"w1"});
        // The registered content column is called content, a column that ws_orders does not have.
        // This is deliberate input for the last check of the test.
        handle.exec(R"sql(
            CREATE TABLE ws_orders(id TEXT PRIMARY KEY, amount TEXT, customer_id TEXT);
            INSERT INTO ws_orders VALUES ('1', '9.5', 'c1'), ('2', '3', 'c2');
            INSERT INTO table_semantics(table_id, workspace_id, table_schema, table_name,
                                        key_column, content_column)
            VALUES (5, 'w1', 'structured', 'orders', 'id', 'content');
            INSERT INTO column_semantics(workspace_id, table_id, table_schema, table_name,
                                         column_name)
            VALUES ('w1', 5, 'structured', 'orders', 'id');
        )sql");
    }
    write("ws.json", R"({"workspace_id":"w1","data_plane":"ws","entities":)"
                     R"({"orders":{"schema_id":"crm.order"}}})");
    // One fact and one entity for each of the two rows of ws_orders. The mapping declares no
    // relation, so there is no edge.
    expectToolSuccess(
        run({"structured-import-apply", "--db", db, "--workspace-id", "w1", "--mapping",
             "ws.json"}),
        R"({"facets_inserted":2,"facets_updated":0,"facets_skipped":0,"entities_upserted":2,)"
        R"("edges_inserted":0,"edges_skipped":0})"
        "\n");
    // With its content column absent, the row falls back to its key as content: '1', not the
    // amount '9.5'.
    EXPECT_EQ(query(db, "SELECT content, schema_id FROM agent_facts "
                        "WHERE source_ref = 'orders:orders:1'"),
              std::vector<std::string>{"'1'|'crm.order'"});
}

// The same command runs twice, first over a facets file that does not validate and then over a
// good one. The database is never prepared by the test, so the second run also shows that the
// command creates it with its schema.
TEST_F(ApplyCli, ProjectValidatesThenApplies) {
    fs::create_directory(dir_.file("d"));
    write("d/model.json", R"({"entity_types":[]})");
    // Gives the facets file by name alone; it is found in the directory passed as --input.
    write("d/mapping.json",
          R"({"workspace_id":"w1","import_ready":{"facets_csv":"kwz_facets_import.csv"}})");
    write("d/kwz_facets_import.csv", kFacets);
    const std::vector<std::string> project{"structured-import-project",
                                           "--db",
                                           "s2.sqlite",
                                           "--workspace-id",
                                           "w1",
                                           "--model",
                                           "d/model.json",
                                           "--mapping",
                                           "d/mapping.json",
                                           "--input",
                                           "d"};
    // Repeats customer:42 with other content. Two rows for one source_ref are a validation error,
    // where writing them would let one overwrite the other.
    write("d/kwz_facets_import.csv", std::string(kFacets) + "w1,customer:42,crm.customer,A,{}\n");
    const Outcome duplicate = run(project);
    EXPECT_EQ(duplicate.status, 1);
    // Searched for instead of compared, so that the validation report may surround the error line.
    EXPECT_NE(duplicate.err.find("error: ValidationFailed\n"), std::string::npos) << duplicate.err;
    // Validation comes before the database is opened, so the failed run creates no file.
    EXPECT_FALSE(fs::exists(dir_.file("s2.sqlite")));

    write("d/kwz_facets_import.csv", kFacets);
    // No edge this time, although customer:42 still carries an account_ref: this mapping has no
    // contract_relations.
    expectToolSuccess(
        run(project),
        R"({"projected":true,"facets_inserted":2,"facets_updated":0,"facets_skipped":0,)"
        R"("entities_upserted":2,"edges_inserted":0,"edges_skipped":0})"
        "\n");
}

// One assignment for each of the two facts, and nothing projected into the graph. The scope name
// is matched exactly, so "Graph" is refused like an unknown word.
TEST_F(ApplyCli, ReindexFacetsScopeAndScopeErrors) {
    const std::string db = database("s.sqlite");
    expectToolSuccess(apply(db), kFirstApply);
    const std::vector<std::string> reindex{
        "structured-import-reindex", "--db", db, "--workspace-id", "w1", "--scope"};
    // Copies the common arguments, which end in --scope, so that each call adds its own value to
    // an unchanged list.
    auto with = [&](std::string scope) {
        std::vector<std::string> args = reindex;
        args.push_back(std::move(scope));
        return run(args);
    };
    expectToolSuccess(with("facets"), "{\"graph_projected\":0,\"facet_assignments\":2}\n");
    expectToolFailure(with("bogus"), "InvalidArguments");
    expectToolFailure(with("Graph"), "InvalidArguments");
}

TEST_F(ApplyCli, ReindexGraphScopes) {
    const std::string db = database("s.sqlite");
    expectToolSuccess(apply(db), kFirstApply);
    // The 4 is the three entities plus the one relation of the first apply. Without --scope just
    // the graph is done. A source ref narrows the facet assignments to 1 but leaves the graph
    // count at 4. Fingerprints are hexadecimal, so "z" sorts after them and no assignment remains.
    const struct {
        std::vector<std::string> extra;
        std::string_view out;
    } cases[] = {
        {{}, "{\"graph_projected\":4,\"facet_assignments\":0}\n"},
        {{"--scope", "facets"}, "{\"graph_projected\":0,\"facet_assignments\":2}\n"},
        {{"--scope", "all"}, "{\"graph_projected\":4,\"facet_assignments\":2}\n"},
        {{"--scope", "provenance", "--source-ref", "customer:42"},
         "{\"graph_projected\":4,\"facet_assignments\":1}\n"},
        {{"--scope", "provenance", "--since-fingerprint", "z"},
         "{\"graph_projected\":4,\"facet_assignments\":0}\n"},
    };
    // All cases share one database, so they also show that a repeated reindex reports the full
    // counts again, not just what changed.
    for (const auto& c : cases) {
        std::vector<std::string> args{"structured-import-reindex", "--db", db, "--workspace-id",
                                      "w1"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        expectToolSuccess(run(args), c.out);
    }
}

// Of the three entities, customer:42 and its account are joined by the edge and customer:43 has
// none, which gives 1/3. A ratio above the limit is reported in the output, while the exit status
// stays that of success.
TEST_F(ApplyCli, AuditOrphansReportsWithoutFailing) {
    const std::string db = database("s.sqlite");
    expectToolSuccess(apply(db), kFirstApply);
    // The limit is 0.15 if none is given. 1e-400 is too small for a double and counts as 0 instead
    // of being refused, and a sign and an exponent are accepted. The tag crm matches no entity,
    // and the ratio is then 0 instead of a division by zero.
    const struct {
        std::vector<std::string> extra;
        std::string_view out;
    } cases[] = {
        {{},
         R"({"orphan_entities":1,"tagged_entities":3,"orphan_ratio":0.3333333333333333,)"
         R"("within_threshold":false,"max_ratio":0.15})"},
        {{"--max-ratio", "0.5"},
         R"({"orphan_entities":1,"tagged_entities":3,"orphan_ratio":0.3333333333333333,)"
         R"("within_threshold":true,"max_ratio":0.5})"},
        {{"--max-ratio", "1e-400"},
         R"({"orphan_entities":1,"tagged_entities":3,"orphan_ratio":0.3333333333333333,)"
         R"("within_threshold":false,"max_ratio":0})"},
        {{"--max-ratio", "+5e-1", "--source-tag", "crm"},
         R"({"orphan_entities":0,"tagged_entities":0,"orphan_ratio":0,)"
         R"("within_threshold":true,"max_ratio":0.5})"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"structured-import-audit-orphans", "--db", db,
                                      "--workspace-id", "w1"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        expectToolSuccess(run(args), std::string(c.out) + "\n");
    }
    // Words are no numbers; a number too large for a double is out of range.
    for (const auto& [text, error] : {std::pair{"x", "InvalidArguments"},
                                      {"nan", "InvalidArguments"},
                                      {"inf", "InvalidArguments"},
                                      {"1e400", "ValueOutOfRange"}}) {
        // Number parsers commonly accept nan and inf, but neither is usable as a limit: a
        // comparison with nan is never true, and inf would let any ratio pass.
        expectToolFailure(run({"structured-import-audit-orphans", "--db", db, "--workspace-id",
                               "w1", "--max-ratio", text}),
                          error);
    }
}

// Shows that the rows of an apply are written in one transaction. A kill leaves the database file
// partly overwritten, with the old pages in the journal, and the next open has to bring them back.
TEST_F(ApplyCli, KilledMidApplyLeavesNoRowOfItsRun) {
    const std::string db = database("s.sqlite");
    std::string facets(kFacetsHeader);
    // So many rows that the run both outgrows the page cache and lasts long enough to be caught.
    // For i = 7 the row is w1,row:7,s,content 7 and the facets {"n":"7"}, quoted as a CSV cell.
    for (int i = 0; i < 100000; ++i) {
        const std::string n = std::to_string(i);
        facets += "w1,row:" + n + ",s,content " + n + ",\"{\"\"n\"\":\"\"" + n + "\"\"}\"\n";
    }
    write("big.csv", facets);
    // Started as a Process and not through run(), because the test has to act while the tool is
    // still working.
    test_support::Process child({.argv = {QUELLFIN_DOCUMENT_BIN, "structured-import-apply", "--db",
                                          db, "--workspace-id", "w1", "--facets", "big.csv"},
                                 .env = test_support::inheritedEnvironment({}),
                                 .cwd = dir_.path().string(),
                                 .stdout_path = {},
                                 .stderr_path = {}});
    // Once the run's dirty pages overflow the page cache they are written into the database file
    // itself (their old contents safe in the journal): kill then, in the middle of the writes.
    const std::uintmax_t initial = fs::file_size(dir_.file(db));
    bool killed = false;
    while (child.running()) {
        std::error_code ignored;
        // The overload with an error code, so that a failed reading costs one round of the loop
        // instead of ending the test with an exception.
        const std::uintmax_t size = fs::file_size(dir_.file(db), ignored);
        // The schema is already in the file, so growth comes from the run. A full mebibyte is far
        // more than the workspace and ontology rows need, which are committed first and must not
        // trigger the kill.
        if (!ignored && size > initial + 1024 * 1024) {
            child.kill();
            killed = true;
            break;
        }
        // Short enough to catch the run between its first spilled pages and its commit, without
        // keeping a processor busy.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // An apply that finished first has committed its rows and says nothing about a kill, so the
    // test stops here instead of going on to misleading failures.
    ASSERT_TRUE(killed) << "the apply ended before it could be killed";
    // Opened for writing, unlike in query(): SQLite rolls a leftover journal back at the first
    // access, and that changes the file.
    const facet_sqlite::Database handle = facet_sqlite::Database::open(dir_.file(db));
    // Checked ahead of the rows, because an empty result from a damaged file would prove nothing.
    EXPECT_EQ(lines(handle, "PRAGMA integrity_check"), std::vector<std::string>{"'ok'"});
    EXPECT_EQ(lines(handle, kRunRows), std::vector<std::string>{});
}

} // namespace
} // namespace structured_import_apply_cli_test
