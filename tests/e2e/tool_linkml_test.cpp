// The LinkML commands through the real quellfin-document, run in a temporary directory that holds
// the schema, as a user would run them.
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tool_linkml_test {
namespace {

namespace fs = std::filesystem;
using facet_sqlite::Database;
using test_support::Outcome;
using test_support::readFile;
using test_support::writeFile;

const std::string kFixtures = std::string(QUELLFIN_FIXTURES_DIR) + "/linkml";

// GoogleTest builds a new fixture object for each test, so the tests share no files and may reuse
// names such as "s.json".
class ToolLinkml : public ::testing::Test {
  protected:
    // Members are constructed before this body runs, so dir_ is ready although it is declared
    // further down.
    ToolLinkml() { fs::copy_file(kFixtures + "/shop.yaml", dir_.file("shop.yaml")); }

    // The directory is passed along with the arguments, which is why the tests give the tool bare
    // file names but look the results up through dir_.file().
    Outcome runTool(const std::vector<std::string>& args) const {
        return test_support::runDocumentTool(args, dir_.path().string());
    }

    test_support::TempDir dir_;
};

TEST_F(ToolLinkml, CompileShop) {
    const Outcome o =
        runTool({"ontology-compile-linkml", "--workspace-id", "W1", "--ontology-id", "w1::shop",
                 "--input", "shop.yaml", "--output", "s.json", "--ntriples", "s.nt"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // With "--output" the schema goes to the file and standard output carries this one-line
    // summary. "imported" is false because no "--db" was given.
    EXPECT_EQ(o.out, "{\"ontology_id\":\"w1::shop\",\"entity_types\":3,\"edge_types\":1,"
                     "\"enum_values\":3,\"triples\":13,\"imported\":false}\n");
    EXPECT_EQ(readFile(dir_.file("s.json")), readFile(kFixtures + "/shop.expected.json"));

    std::vector<std::string> nt;
    std::istringstream in(readFile(dir_.file("s.nt")));
    for (std::string line; std::getline(in, line);) {
        nt.push_back(line);
    }
    // An ASSERT, because the lines below index nt and would read past its end if there were too
    // few. The 13 is the "triples" count of the summary.
    ASSERT_EQ(nt.size(), 13U);
    EXPECT_EQ(nt[0], "<https://example.org/shop/Thing> "
                     "<http://www.w3.org/1999/02/22-rdf-syntax-ns#type> "
                     "<http://www.w3.org/2002/07/owl#Class> .");
    // The definition's text is A "buyer", so N-Triples needs a backslash before each inner quote.
    EXPECT_EQ(nt[4], "<http://schema.org/Person> <http://www.w3.org/2004/02/skos/core#definition> "
                     "\"A \\\"buyer\\\"\" .");

    // Without "--output" the schema itself takes the place of the summary on standard output, with
    // one line feed more than the file has.
    const Outcome to_stdout = runTool({"ontology-compile-linkml", "--workspace-id", "W1",
                                       "--ontology-id", "w1::shop", "--input", "shop.yaml"});
    EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_EQ(to_stdout.out, readFile(kFixtures + "/shop.expected.json") + "\n");
}

TEST_F(ToolLinkml, Failures) {
    // The loop is a.yaml to b.yaml and back. One import leaves out the extension and the other has
    // it, so both spellings must resolve to a file for the loop to be followed.
    writeFile(dir_.file("a.yaml"), "imports:\n  - b\n");
    writeFile(dir_.file("b.yaml"), "imports:\n  - a.yaml\n");
    const std::string bundle = dir_.file("big.json");
    // resize_file works only on a file that exists, so an empty one is made first. The size is 64
    // * 1024 * 1024 = 67108864 bytes, and a bundle of exactly that size must already be refused.
    std::ofstream(bundle, std::ios::binary).close();
    fs::resize_file(bundle, 67108864);

    test_support::expectToolFailure(
        runTool({"ontology-compile-linkml", "--workspace-id", "W1", "--ontology-id", "w1::shop",
                 "--input", "shop.yaml", "--profile", "Syndic", "--output", "s.json"}),
        "InvalidArguments");
    test_support::expectToolFailure(
        runTool({"ontology-compile-linkml", "--workspace-id", "W1", "--ontology-id", "o", "--input",
                 "a.yaml", "--output", "s.json"}),
        "CyclicImport");
    // Both failed compiles above named s.json as their output, so this one check covers the two.
    EXPECT_FALSE(fs::exists(dir_.file("s.json")));
    // Two sources at once are refused as arguments. The oversized bundle would give StreamTooLong
    // if it were read, so the expected name also shows that the arguments are checked first.
    test_support::expectToolFailure(runTool({"ontology-export-linkml", "--ontology-id", "o", "--db",
                                             "x.sqlite", "--input-bundle", "big.json"}),
                                    "InvalidArguments");
    test_support::expectToolFailure(
        runTool({"ontology-export-linkml", "--ontology-id", "o", "--input-bundle", "big.json"}),
        "StreamTooLong");
    // The test puts nothing in x.sqlite, and the expected failure is that of an ontology not
    // found, not of a database that cannot be opened.
    test_support::expectToolFailure(
        runTool({"ontology-export-linkml", "--ontology-id", "o", "--db", "x.sqlite"}),
        "MissingRow");
}

// A compile that fails once its outputs are open (a file that cannot be made, a load the database
// refuses, a device that takes nothing) leaves every output file as it was, no temporary file
// beside them and nothing on standard output; a device is written before the load, so the
// database is not touched when it fails.
TEST_F(ToolLinkml, AFailedCompileLeavesTheOutputsAsTheyWere) {
    {
        // A load into this database always fails: its entity types refuse every new row.
        const Database db = Database::open(dir_.file("refusing.db"));
        // The trigger below names a table, so the schema has to be in place first.
        db.applyStandaloneSchema();
        // RAISE(ABORT) undoes only the statement that fired it and leaves the surrounding
        // transaction open. Rows written earlier in the load vanish only if the tool rolls back,
        // which the count on ontologies below checks.
        db.exec("CREATE TRIGGER refuse_types BEFORE INSERT ON ontology_entity_types BEGIN "
                "SELECT RAISE(ABORT, 'refused'); END");
    }
    writeFile(dir_.file("old.json"), "old");
    writeFile(dir_.file("old.nt"), "old");
    // A new connection for each query, so the counts show what is committed in the file and no
    // handle of the test stays open while the tool runs.
    const auto w1Count = [&](const std::string& sql) {
        return test_support::scalar(Database::open(dir_.file("refusing.db")), sql);
    };
    // Each case adds its options to the same compile command. "absent" lists outputs that must not
    // exist afterwards. In the second case x.json can be made and nodir/y.nt cannot, so the first
    // output has to disappear again. Writing to /dev/full fails with "no space left" on Linux,
    // which stands for a device that takes nothing. The last case aims at files that already have
    // content.
    const struct {
        std::vector<std::string> args;
        std::string error;
        std::vector<std::string> absent;
        // The database has not even got the workspace.
        bool db_untouched = false;
    } cases[] = {
        {{"--db", "refusing.db", "--output", "/dev/full", "--ntriples", "y.nt"},
         "NoSpaceLeft",
         {"y.nt"},
         true},
        {{"--output", "x.json", "--ntriples", "nodir/y.nt"}, "FileNotFound", {"x.json"}},
        {{"--ntriples", "nodir/y.nt"}, "FileNotFound", {}},
        {{"--db", "refusing.db", "--output", "x.json", "--ntriples", "y.nt"},
         "StepFailed",
         {"x.json", "y.nt"}},
        {{"--db", "refusing.db"}, "StepFailed", {}},
        {{"--db", "refusing.db", "--output", "old.json", "--ntriples", "old.nt"}, "StepFailed", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"ontology-compile-linkml",
                                         "--workspace-id",
                                         "W1",
                                         "--ontology-id",
                                         "w1::shop",
                                         "--input",
                                         "shop.yaml"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(c.args));
        test_support::expectToolFailure(runTool(args), c.error);
        for (const std::string& name : c.absent) {
            EXPECT_FALSE(fs::exists(dir_.file(name))) << name;
        }
        // Only the last case writes to these two files, but they are checked after every case, so
        // a stray change is reported under the case that made it.
        EXPECT_EQ(readFile(dir_.file("old.json")), "old");
        EXPECT_EQ(readFile(dir_.file("old.nt")), "old");
        // The whole directory is scanned because a leftover temporary file would have a name that
        // the case cannot list in advance.
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
                << entry.path();
        }
        EXPECT_EQ(w1Count("SELECT count(*) FROM ontologies WHERE ontology_id = 'w1::shop'"), 0);
        // Stronger than the check above: a load that was started and rolled back is not enough to
        // judge by, so this asks for the workspace row that a load would need.
        if (c.db_untouched) {
            EXPECT_EQ(w1Count("SELECT count(*) FROM workspaces WHERE workspace_id = 'w1'"), 0);
        }
    }
}

TEST_F(ToolLinkml, ProfileSeedingRefusesAnotherWorkspacesOntology) {
    const std::string path = dir_.file("db.sqlite");
    {
        const Database db = Database::open(path);
        db.applyStandaloneSchema();
        collections_sqlite::ensureWorkspace(db, {.workspace_id = "other"});
        // The id starts with "w1::" but the row belongs to "other", so ownership has to be judged
        // by the row and not by the prefix. The name and the frozen flag are values that seeding
        // over the row would visibly change.
        collections_sqlite::ensureOntology(
            db,
            {.ontology_id = "w1::shop", .workspace_id = "other", .name = "theirs", .frozen = true});
    }
    const std::string query = "SELECT workspace_id, name, version, frozen, source_kind FROM "
                              "ontologies ORDER BY ontology_id";
    // The temporary connection ends with this statement, before the tool opens the same file.
    const auto before = test_support::lines(Database::open(path), query);
    test_support::expectToolFailure(
        runTool({"ontology-compile-linkml", "--workspace-id", "W1", "--ontology-id", "w1::shop",
                 "--input", "shop.yaml", "--output", "s.json", "--db", "db.sqlite", "--profile",
                 "syndic"}),
        "WorkspaceMismatch");
    const Database db = Database::open(path);
    EXPECT_EQ(test_support::lines(db, query), before);
    // The refusal must not leave the requesting workspace behind either, which the comparison of
    // ontologies would not reveal.
    EXPECT_EQ(test_support::scalar(db, "SELECT count(*) FROM workspaces WHERE workspace_id = 'w1'"),
              0);
}

// A compiled schema loads into "--db" through the bundle import, and the ontology exported from
// that database and from the bundle file are the same bytes.
TEST_F(ToolLinkml, CompiledSchemaLoadsAndExportsAlike) {
    // One run produces both sources for the exports below: the bundle in s.json and the rows in
    // s.db. "imported" is now true, while the counts equal those of the compile without a
    // database.
    const Outcome compiled =
        runTool({"ontology-compile-linkml", "--workspace-id", "w1", "--ontology-id", "w1::shop",
                 "--input", "shop.yaml", "--output", "s.json", "--db", "s.db"});
    EXPECT_EQ(compiled.status, 0) << compiled.err;
    EXPECT_EQ(compiled.out, "{\"ontology_id\":\"w1::shop\",\"entity_types\":3,\"edge_types\":1,"
                            "\"enum_values\":3,\"triples\":13,\"imported\":true}\n");
    const Outcome from_db =
        runTool({"ontology-export-linkml", "--ontology-id", "w1::shop", "--db", "s.db"});
    const Outcome from_bundle = runTool(
        {"ontology-export-linkml", "--ontology-id", "w1::shop", "--input-bundle", "s.json"});
    EXPECT_EQ(from_db.status, 0) << from_db.err;
    EXPECT_EQ(from_bundle.status, 0) << from_bundle.err;
    // Two empty exports would also be equal, so a class of the schema is looked for before the
    // comparison.
    EXPECT_NE(from_db.out.find("  Order:\n"), std::string::npos) << from_db.out;
    EXPECT_EQ(from_bundle.out, from_db.out);
    const Database db = Database::open(dir_.file("s.db"));
    // The helper shows text values in SQL quotes, hence the inner ones. A single row is expected:
    // the load made the ontology its workspace's default.
    EXPECT_EQ(test_support::lines(db, "SELECT default_ontology_id FROM workspace_settings"),
              std::vector<std::string>{"'w1::shop'"});
}

} // namespace
} // namespace tool_linkml_test
