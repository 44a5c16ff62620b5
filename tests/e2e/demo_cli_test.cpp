// End-to-end tests of the commands that bring their own fixture: benchmark-db on new and existing
// files. The real quellfin-document runs in temporary directories.
#include "graph/graph_sqlite_adjacency.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace demo_cli_test {
namespace {

namespace fs = std::filesystem;
using facet_sqlite::Database;
using test_support::expectToolFailure;
using test_support::runDocumentTool;
using json = nlohmann::ordered_json;

// The order is part of the check. The report is parsed as ordered_json, which keeps members as
// printed, and these names are compared in sequence. The first two entries are the query timings,
// and the other eight are the mutation timings, which read zero when no mutation iteration is
// asked for.
const std::vector<std::string> kStatsMembers = {
    "facet_query",         "graph_query",        "facet_single_add", "facet_single_remove",
    "facet_single_update", "facet_batch_update", "graph_single_add", "graph_single_remove",
    "graph_single_update", "graph_batch_update"};

// Seeds one file twice and compares full table contents around the second call, so a rerun that
// merely reports a skip but still touches a row fails. The remaining checks then read the rows the
// first call wrote.
TEST(SeedDemoCli, SeedsANewFileOnceWithTheFixtureRows) {
    test_support::TempDir dir;
    const std::string db = dir.file("demo.db");
    test_support::expectToolSuccess(runDocumentTool({"seed-demo", "--db", db}),
                                    "{\"seeded\":true}\n");
    const auto seeded = test_support::tableContents(db);
    test_support::expectToolSuccess(runDocumentTool({"seed-demo", "--db", db}),
                                    "{\"seeded\":false,\"skipped\":true}\n");
    EXPECT_EQ(test_support::tableContents(db), seeded);

    // Opened read-only, and after the last tool run, so these checks cannot alter the file they
    // inspect.
    const Database d = Database::openReadOnly(db);
    // In the expected rows text stands in quotes and a real is "r" plus the 16 hex digits of its
    // double, so weights are compared bit for bit. r3ff0000000000000 is 1.0. r3fe99999a0000000 is
    // 0.8 rounded to single precision and then widened, whereas 0.8 as a plain double would end in
    // 9999999a.
    EXPECT_EQ(test_support::lines(d, "SELECT id, scope, proj_type, content, weight, source_ref, "
                                     "source_type FROM projections ORDER BY id"),
              (std::vector<std::string>{
                  "'proj-1'|'player:7'|'canonical'|'Ada works for Acme'|r3ff0000000000000|"
                  "'facet-doc-1'|'taxonomy'",
                  "'proj-2'|'default'|'FACT'|'Ada works for Acme'|r3ff0000000000000|"
                  "'facet-doc-1'|'taxonomy'",
                  "'taxonomy-proj:facet-doc-1'|'default'|'FACT'|'Taxonomy node player:7 labeled "
                  "Ada works for Acme under category search'|r3fe99999a0000000|'facet-doc-1'|"
                  "'taxonomy_node'",
                  "'taxonomy-proj:facet-doc-3'|'default'|'FACT'|'Taxonomy node player:9 labeled "
                  "Graph doc under category search'|r3fe99999a0000000|'facet-doc-3'|"
                  "'taxonomy_node'"}));
    // The same weight as SQLite prints it, with 15 significant digits. The tail after 0.8 comes
    // from single precision, so storing a plain double 0.8 would print 0.8 and fail here.
    EXPECT_EQ(test_support::text(d, "SELECT weight FROM projections WHERE id = "
                                    "'taxonomy-proj:facet-doc-1'"),
              "0.800000011920929");
    // Compared as raw text, not as parsed JSON, so the order of the members and the absence of
    // spaces count too.
    EXPECT_EQ(test_support::text(d, "SELECT facets_json FROM agent_facts WHERE id = 'facet-doc-1'"),
              R"({"node_id":"player:7","label":"Ada works for Acme","entity_type":"taxonomy_node",)"
              R"("category":"search","region":"eu"})");
    // Reading the blobs through hex() pins the serialized bytes themselves, so another encoding of
    // the same set of ids would fail.
    EXPECT_EQ(test_support::lines(d, "SELECT table_id, facet_id, facet_value, chunk_id, "
                                     "hex(posting_blob) FROM facet_postings ORDER BY facet_id"),
              (std::vector<std::string>{"1|1|'search'|0|'3A30000001000000000001001000000001000300'",
                                        "1|2|'eu'|0|'3A30000001000000000001001000000001000300'"}));
    // hex() gives an empty string both for NULL and for an empty blob. The IS NULL column tells
    // them apart: value 2 must hold NULL, not a blob of length zero.
    EXPECT_EQ(test_support::lines(d, "SELECT value_id, hex(children_blob), children_blob IS NULL "
                                     "FROM facet_value_nodes ORDER BY value_id"),
              (std::vector<std::string>{"1|'3A3000000100000000000000100000000200'|0", "2|''|1"}));
    // The literal 'out' or 'in' in front of each row shows which table it came from, so an entry
    // written to the wrong direction cannot pass.
    EXPECT_EQ(test_support::lines(d, "SELECT 'out', entity_id, hex(relation_ids_blob) FROM "
                                     "graph_lj_out UNION ALL SELECT 'in', entity_id, "
                                     "hex(relation_ids_blob) FROM graph_lj_in"),
              (std::vector<std::string>{"'out'|1|'3A3000000100000000000000100000000A00'",
                                        "'in'|2|'3A3000000100000000000000100000000A00'"}));
    // 0.9 in single precision, printed with 15 digits, is 0.899999976158142. The 0.95 of the
    // entity's document link below becomes 0.949999988079071 in the same way.
    EXPECT_EQ(test_support::text(d, "SELECT workspace_id || '|' || confidence FROM graph_relation "
                                    "WHERE relation_id = 10"),
              "default|0.899999976158142");
    EXPECT_EQ(test_support::text(d, "SELECT entity_id || '|' || doc_id || '|' || table_id || '|' "
                                    "|| role || '|' || confidence FROM graph_entity_document"),
              "1|1|1|author|0.949999988079071");
}

// Refusals of rows of other workspaces are in stored_data_integrity_test.
TEST(SeedDemoCli, SkipsAFileHoldingAnyEntity) {
    test_support::TempDir dir;
    const std::string skipped = dir.file("skip.db");
    {
        // The inner block ends this handle's life before the tool opens the same file.
        const Database d = Database::open(skipped);
        d.applyStandaloneSchema();
        // The row is chosen to be easy to overlook: it belongs to workspace w9, not to default,
        // and is already deprecated. It must block seeding all the same, so the test for existing
        // entities may filter on neither column.
        d.exec("INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, "
               "deprecated_at) VALUES (5, 'w9', 'person', 'Old', 1)");
    }
    const auto before_skip = test_support::tableContents(skipped);
    test_support::expectToolSuccess(runDocumentTool({"seed-demo", "--db", skipped}),
                                    "{\"seeded\":false,\"skipped\":true}\n");
    EXPECT_EQ(test_support::tableContents(skipped), before_skip);
}

TEST(SeedDemoCli, BadOptionsCreateNoFile) {
    test_support::TempDir dir;
    const std::string db = dir.file("d.db");
    // The cases are a missing --db, a --db without its value, an unknown option after a valid
    // --db, and an unknown option alone. The third names the real path, so there the file check
    // below shows that options are judged before the file is created.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"seed-demo"},
                                                 {"seed-demo", "--db"},
                                                 {"seed-demo", "--db", db, "--x", "y"},
                                                 {"seed-demo", "--x", "y"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        expectToolFailure(runDocumentTool(args, dir.path().string()), "InvalidArguments");
        EXPECT_FALSE(fs::exists(db));
    }
}

TEST(SimulateCli, PrintsTheSummaryInMemoryOnly) {
    test_support::TempDir dir;
    const std::string expected =
        R"({"queue_msg_id":1,"query_docs":2,"query_reachable_nodes":2,"query_projections":2,)"
        R"("workspace_tables":1,"pack_rows":1,"traverse_rows":1,"export_tables":1})"
        "\n";
    test_support::expectToolSuccess(runDocumentTool({"simulate"}, dir.path().string()), expected);
    {
        // A second run with LOOMCORE_SQLITE_FOREIGN_KEYS=0 in its environment must print the
        // identical summary. It is spelled out with run() because it needs an environment of its
        // own.
        const test_support::Outcome o = test_support::run(
            {.argv = {QUELLFIN_DOCUMENT_BIN, "simulate"},
             .env = test_support::inheritedEnvironment({"LOOMCORE_SQLITE_FOREIGN_KEYS="},
                                                       {"LOOMCORE_SQLITE_FOREIGN_KEYS=0"}),
             .cwd = dir.path().string(),
             .stdout_path = {},
             .stderr_path = {}});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, expected);
    }
    // An empty argument counts as an argument and is refused like "x". The command takes no --db
    // either.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"simulate", "x"}, {"simulate", ""}, {"simulate", "--db", "f"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        expectToolFailure(runDocumentTool(args, dir.path().string()), "InvalidArguments");
    }
    // The runs above, accepted and refused alike, had this folder as working directory, so a file
    // created under a relative name would show up here.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(BenchmarkDbCli, NewFileReportsTheFixtureAndKeepsNoRow) {
    test_support::TempDir dir;
    const std::string db = dir.file("b.db");
    const test_support::Outcome o = runDocumentTool(
        {"benchmark-db", "--db", db, "--query-iterations", "3", "--mutation-iterations", "0"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // This has to stop the test, since back() on an empty string is undefined.
    ASSERT_FALSE(o.out.empty());
    EXPECT_EQ(o.out.back(), '\n');
    // One line feed in all, together with the check that the last byte is one, means that the
    // report is a single line.
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1);
    const json report = json::parse(o.out);

    std::vector<std::string> members;
    for (const auto& [key, value] : report.items()) {
        members.push_back(key);
    }
    std::vector<std::string> expected = {"db_path", "graph_entity_count", "graph_relation_count",
                                         "graph_alias_count"};
    expected.insert(expected.end(), kStatsMembers.begin(), kStatsMembers.end());
    expected.insert(expected.end(), {"facet_toon", "graph_toon"});
    EXPECT_EQ(members, expected);

    EXPECT_EQ(report["db_path"], db);
    // The counts describe the fixture while it is in place. The comparison at the end of the test
    // shows that the same rows are gone once the tool exits.
    EXPECT_EQ(report["graph_entity_count"], 4);
    EXPECT_EQ(report["graph_relation_count"], 3);
    EXPECT_EQ(report["graph_alias_count"], 0);
    for (const std::string& name : kStatsMembers) {
        SCOPED_TRACE(name);
        const json& s = report[name];
        std::vector<std::string> keys;
        for (const auto& [key, value] : s.items()) {
            keys.push_back(key);
        }
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"min_ns", "p50_ns", "p95_ns", "max_ns", "mean_ns"}));
        // Three query iterations give real timings, which must be ordered from minimum to maximum.
        // As the minimum is above zero, the percentiles and the maximum are too. Zero mutation
        // iterations leave the other members at 0 throughout.
        if (name == "facet_query" || name == "graph_query") {
            EXPECT_LE(s["min_ns"], s["p50_ns"]);
            EXPECT_LE(s["p50_ns"], s["p95_ns"]);
            EXPECT_LE(s["p95_ns"], s["max_ns"]);
            EXPECT_GT(s["min_ns"], 0);
        } else {
            for (const auto& [key, value] : s.items()) {
                EXPECT_EQ(value, 0) << key;
            }
        }
    }
    EXPECT_EQ(report["facet_toon"],
              "kind: facet_counts\ntable_name: imdb_benchmark_facets\nfacet_name: category\n"
              "counts[2\t]{facet_name\tfacet_value\tcardinality\tfacet_id}:\n"
              "  category\talpha\t683\t1\n  category\tbeta\t683\t1");
    const std::string graph_toon = report["graph_toon"];
    EXPECT_NE(graph_toon.find("bench-end"), std::string::npos) << graph_toon;

    // Exactly what the schema alone leaves in a new file.
    const std::string reference = dir.file("reference.db");
    // The temporary Database lives until the end of this statement, so it is gone before the
    // contents are read.
    Database::open(reference).applyStandaloneSchema();
    EXPECT_EQ(test_support::tableContents(db), test_support::tableContents(reference));
}

// A file that shares the fixture's names and ids keeps every row, and a second run reports the
// same counts.
TEST(BenchmarkDbCli, ExistingRowsSurviveTheRun) {
    test_support::TempDir dir;
    const std::string db = dir.file("e.db");
    {
        const Database d = Database::open(db);
        d.applyStandaloneSchema();
        // Entity 7 takes a name and type the fixture also uses, in the default workspace, and
        // relation 88101 takes one of its ids in another workspace. A cleanup that deleted by name
        // or by id alone would remove these rows.
        d.exec(R"(
            INSERT INTO workspaces(id, workspace_id) VALUES ('w9', 'w9');
            INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, confidence)
              VALUES (7, 'default', 'benchmark_node', 'bench-start', 0.5),
                     (8, 'w9', 'person', 'w9-a', 1.0), (9, 'w9', 'person', 'w9-b', 1.0);
            INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id,
                                       target_id)
              VALUES (88101, 'w9', 'knows', 8, 9);
        )");
        const std::array<std::uint32_t, 1> ids{88101};
        // Adjacency is stored as a blob of relation ids, so it is written through the library
        // rather than in the SQL above.
        graph_sqlite::upsertAdjacency(d, graph_sqlite::AdjacencyTable::out, 8, ids);
    }
    const auto before = test_support::tableContents(db);
    // The second pass would expose leftovers of the first, which would shift the counts or the
    // contents.
    for (int run = 0; run < 2; ++run) {
        const test_support::Outcome o = runDocumentTool(
            {"benchmark-db", "--db", db, "--query-iterations", "5", "--mutation-iterations", "5"});
        ASSERT_EQ(o.status, 0) << o.err;
        const json report = json::parse(o.out);
        // Three rows exist and the fixture has four, but bench-start is shared: 3 + 4 - 1 = 6. For
        // relations 1 + 3 - 1 = 3, as id 88101 is already taken.
        EXPECT_EQ(report["graph_entity_count"], 6);
        EXPECT_EQ(report["graph_relation_count"], 3);
        EXPECT_EQ(test_support::tableContents(db), before);
    }
}

TEST(BenchmarkDbCli, DefaultPathIsCreatedUnderData) {
    test_support::TempDir dir;
    // The default path is relative, so the run gets the scratch folder as working directory, with
    // data already in place.
    fs::create_directory(dir.path() / "data");
    const test_support::Outcome o =
        runDocumentTool({"benchmark-db", "--query-iterations", "1", "--mutation-iterations", "1"},
                        dir.path().string());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(json::parse(o.out)["db_path"], "data/imdb-full.sqlite");
    EXPECT_TRUE(fs::exists(dir.path() / "data" / "imdb-full.sqlite"));
}

TEST(BenchmarkDbCli, BadOptionsFailBeforeAnythingIsOpened) {
    test_support::TempDir dir;
    const std::string db = dir.file("never.db");
    // "-1" is reported as Overflow, not as a bad character: the sign is read, but the value is
    // below the range. 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer
    // holds.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--query-iterations", "x"}, "InvalidCharacter"},
        {{"--mutation-iterations", "-1"}, "Overflow"},
        {{"--query-iterations", "18446744073709551616"}, "Overflow"},
        {{"--colour", "red"}, "InvalidArguments"},
        {{"--query-iterations"}, "InvalidArguments"},
    };
    for (const auto& [options, error] : cases) {
        SCOPED_TRACE(::testing::PrintToString(options));
        // The valid --db comes first, so the path is already known when the bad option is met.
        // That the file is still absent shows that opening waits for the whole command line.
        std::vector<std::string> args = {"benchmark-db", "--db", db};
        args.insert(args.end(), options.begin(), options.end());
        expectToolFailure(runDocumentTool(args), error);
        EXPECT_FALSE(fs::exists(db));
    }
}

TEST(BenchmarkDbCli, ConflictingTableIdFailsAndKeepsTheFile) {
    test_support::TempDir dir;
    const std::string db = dir.file("c.db");
    {
        const Database d = Database::open(db);
        d.applyStandaloneSchema();
        // Table id 88001 is given to a different table of another workspace, which the benchmark
        // must report instead of taking the id over.
        d.exec(R"(
            INSERT INTO workspaces(id, workspace_id) VALUES ('w9', 'w9');
            INSERT INTO table_semantics(table_id, workspace_id, table_schema, schema_name,
                                        table_name)
              VALUES (88001, 'w9', 'public', 'public', 'other_table');
        )");
    }
    const auto before = test_support::tableContents(db);
    expectToolFailure(runDocumentTool({"benchmark-db", "--db", db, "--query-iterations", "1",
                                       "--mutation-iterations", "1"}),
                      "TableIdConflict");
    // The failure must leave no partial fixture behind: the contents equal the snapshot taken
    // before the run.
    EXPECT_EQ(test_support::tableContents(db), before);
}

} // namespace
} // namespace demo_cli_test
