// The LinkML commands in-process: option errors before anything is read, the outputs and their
// order, the database step and its refusal of another workspace's ontology, and the export's
// sources and limits.
#include "base/errors.hpp"
#include "bundles/collections_io.hpp"
#include "ontology/linkml_interchange.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"
#include "tool/tool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tool_cmd_linkml_test {
namespace {

namespace fs = std::filesystem;
using facet_sqlite::Database;
using test_support::errorOf;
using test_support::lines;
using test_support::readFile;
using test_support::writeFile;

// Runs the two LinkML commands through tool::main and judges them by what a user would see: the
// error, standard output, the files in the working directory and the database rows. Each test
// starts in a fresh directory with one schema, calls runCommand with relative paths, then compares
// the results. Compile turns the schema into a bundle, optionally with N-Triples and a database
// load; export turns a database or bundle back into LinkML. The working directory is state of the
// whole process, so these tests cannot run side by side in threads. This path is used after the
// directory changes, so it has to be absolute.
const std::string kFixtures = std::string(QUELLFIN_FIXTURES_DIR) + "/linkml";

// The error is empty when the command succeeded. The output is kept in both cases, so a test can
// also show that a failing command printed nothing.
struct CommandRun {
    std::optional<Error> error;
    std::string out;
};

// Runs one command word with `args`, capturing standard output.
CommandRun runCommand(std::string_view word, const std::vector<std::string>& args) {
    // The first element stands in for the program name. The views point into word and args, which
    // outlive the call to main.
    std::vector<std::string_view> argv = {"tool", word};
    argv.insert(argv.end(), args.begin(), args.end());
    // The argument 1 is the descriptor of standard output. Without it, as in the last test, the
    // same class captures standard error.
    test_support::StderrCapture out(1);
    CommandRun run;
    // errorOf turns a thrown error into a value, so the captured output is still collected on the
    // next line after a failure.
    run.error = errorOf([&] { tool::main(argv); });
    run.out = out.take();
    return run;
}

// Every test works in a temporary directory of its own, holding a copy of the shop schema, so
// that relative paths read as a user's would.
class LinkmlCommand : public ::testing::Test {
  protected:
    // The old directory is remembered before anything changes, since the destructor needs it to go
    // back.
    LinkmlCommand() : previous_(fs::current_path()) {
        fs::copy_file(kFixtures + "/shop.yaml", dir_.file("shop.yaml"));
        fs::current_path(dir_.path());
    }
    // The destructor body runs before the members are destroyed, so the process has left the
    // temporary directory by the time dir_ goes away. Otherwise the next test could start in a
    // directory that no longer exists.
    ~LinkmlCommand() override { fs::current_path(previous_); }

    // Lists the names in the working directory, so that comparing with an exact list catches
    // unexpected files as well as absent ones.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            names.push_back(entry.path().filename().string());
        }
        // A directory iterator gives no fixed order; sorting makes the lists comparable.
        std::sort(names.begin(), names.end());
        return names;
    }

    test_support::TempDir dir_;

  private:
    fs::path previous_;
};

TEST_F(LinkmlCommand, OptionErrorsComeBeforeAnythingIsReadOrWritten) {
    struct Case {
        std::string_view word;
        std::vector<std::string> args;
        Error error;
    };
    // "missing.yaml" would fail with FileNotFound if it were read, and "out.json", "db.sqlite"
    // would appear if anything were written.
    const std::vector<std::string> base = {
        "--workspace-id", "W1",       "--ontology-id", "w1::shop", "--input",
        "missing.yaml",   "--output", "out.json",      "--db",     "db.sqlite"};
    // Appends to a copy of a complete set of options, so the added part is what causes the error.
    const auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // A profile name must match exactly: Syndic is refused where later tests use syndic. An option
    // without its value and the --output=x form are refused too. The export wants one source:
    // neither a database nor a bundle is an error, and so are both together. The workspace id
    // "---" has an error of its own, InvalidWorkspaceId.
    const Case cases[] = {
        {"ontology-compile-linkml", {}, Error::InvalidArguments},
        {"ontology-compile-linkml", with({"--profile", "Syndic"}), Error::InvalidArguments},
        {"ontology-compile-linkml", with({"--profile", ""}), Error::InvalidArguments},
        {"ontology-compile-linkml", with({"--unknown", "x"}), Error::InvalidArguments},
        {"ontology-compile-linkml", with({"--name"}), Error::InvalidArguments},
        {"ontology-compile-linkml", with({"--output=x", "y"}), Error::InvalidArguments},
        {"ontology-compile-linkml",
         {"--ontology-id", "o", "--input", "missing.yaml", "--db", "db.sqlite"},
         Error::InvalidArguments},
        {"ontology-compile-linkml",
         {"--workspace-id", "w", "--input", "missing.yaml", "--db", "db.sqlite"},
         Error::InvalidArguments},
        {"ontology-compile-linkml",
         {"--workspace-id", "w", "--ontology-id", "o"},
         Error::InvalidArguments},
        {"ontology-compile-linkml",
         {"--workspace-id", "---", "--ontology-id", "o", "--input", "missing.yaml"},
         Error::InvalidWorkspaceId},
        {"ontology-export-linkml", {}, Error::InvalidArguments},
        {"ontology-export-linkml", {"--ontology-id", "o"}, Error::InvalidArguments},
        {"ontology-export-linkml",
         {"--ontology-id", "o", "--db", "db.sqlite", "--input-bundle", "missing.json"},
         Error::InvalidArguments},
        {"ontology-export-linkml",
         {"--db", "db.sqlite", "--output", "out.yaml"},
         Error::InvalidArguments},
        {"ontology-export-linkml", {"--ontology-id", "o", "--db"}, Error::InvalidArguments},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " with " + std::to_string(c.args.size()) + " args");
        const CommandRun run = runCommand(c.word, c.args);
        EXPECT_EQ(run.error, c.error);
        EXPECT_EQ(run.out, "");
        // Only the copied schema remains, so no output file was created and no database was opened
        // into being.
        EXPECT_EQ(entries(), std::vector<std::string>{"shop.yaml"});
    }
}

TEST_F(LinkmlCommand, CompileWritesBundleNTriplesAndSummary) {
    const CommandRun run =
        runCommand("ontology-compile-linkml",
                   {"--workspace-id", "W1", "--ontology-id", "w1::shop", "--input", "shop.yaml",
                    "--output", "s.json", "--ntriples", "s.nt", "--profile", "syndic"});
    // The message after the assertion is evaluated only when it fails, and then the error holds a
    // value, so reading it there is valid.
    ASSERT_FALSE(run.error.has_value()) << errorName(*run.error);
    // With --output the bundle goes to the file and standard output carries this summary. Here
    // imported is false because no database was named.
    EXPECT_EQ(run.out, "{\"ontology_id\":\"w1::shop\",\"entity_types\":3,\"edge_types\":1,"
                       "\"enum_values\":3,\"triples\":13,\"imported\":false}\n");
    EXPECT_EQ(readFile("s.json"), readFile(kFixtures + "/shop.expected.json"));
    // N-Triples has one triple on each line, so the count of line ends must equal the 13 triples
    // in the summary.
    const std::string nt = readFile("s.nt");
    EXPECT_EQ(std::count(nt.begin(), nt.end(), '\n'), 13);
    // Without a database nothing else appears, not even with the profile named.
    EXPECT_EQ(entries(), (std::vector<std::string>{"s.json", "s.nt", "shop.yaml"}));

    // Without --output the bundle itself is printed in place of the summary, so the output can be
    // piped on.
    const CommandRun to_stdout =
        runCommand("ontology-compile-linkml", {"--workspace-id", "W1", "--ontology-id", "w1::shop",
                                               "--input", "shop.yaml", "--name", "ignored-name"});
    ASSERT_FALSE(to_stdout.error.has_value());
    std::string expected = readFile(kFixtures + "/shop.expected.json");
    // The expected text is the fixture with the first name member exchanged. Despite its wording,
    // the value given to --name does reach the bundle, and nothing else in it changes.
    const std::string from = "\"name\": \"shop\"";
    expected.replace(expected.find(from), from.size(), "\"name\": \"ignored-name\"");
    // Standard output ends with one more line break than the file form, which matched the fixture
    // exactly above.
    EXPECT_EQ(to_stdout.out, expected + "\n");
}

TEST_F(LinkmlCommand, LoaderErrorsLeaveNoOutput) {
    // A bare import name finds the file with .yaml added: cycle_a leads to cycle_b and back, which
    // gives CyclicImport and not FileNotFound.
    writeFile("cycle_a.yaml", "imports:\n  - cycle_b\n");
    writeFile("cycle_b.yaml", "imports:\n  - cycle_a\n");
    // The shortest cycle, a file that imports itself, here by a relative path with its extension.
    writeFile("self.yaml", "imports:\n  - ./self.yaml\n");
    writeFile("core.yaml", "classes:\n  C:\n");
    // The file core.yaml exists, yet importing ./core ends in FileNotFound: unlike the bare name
    // above, this form does not find the file without its extension.
    writeFile("dotted.yaml", "imports:\n  - ./core\n");
    std::string big = "name: big\n";
    // Pads the text to one byte over the limit. The filler after the first line is a YAML comment,
    // so the size is the only thing wrong with the file.
    big.resize(linkml_interchange::kMaxSchemaFileBytes + 1, '#');
    writeFile("big.yaml", big);
    const std::pair<std::string, Error> cases[] = {
        {"cycle_a.yaml", Error::CyclicImport}, {"self.yaml", Error::CyclicImport},
        {"dotted.yaml", Error::FileNotFound},  {"big.yaml", Error::StreamTooLong},
        {"absent.yaml", Error::FileNotFound},
    };
    // Taken after the input files are written, so any later difference would be an output of the
    // command: o.json, o.nt or db.sqlite.
    const auto before = entries();
    for (const auto& [input, error] : cases) {
        SCOPED_TRACE(input);
        const CommandRun run =
            runCommand("ontology-compile-linkml",
                       {"--workspace-id", "w", "--ontology-id", "o", "--input", input, "--output",
                        "o.json", "--ntriples", "o.nt", "--db", "db.sqlite"});
        EXPECT_EQ(run.error, error);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(entries(), before);
    }
}

// An ontology id that another workspace owns is refused before anything is written: no bundle
// or N-Triples file, no row.
TEST_F(LinkmlCommand, DatabaseStepRefusesAnotherWorkspacesOntology) {
    {
        // The inner scope closes this connection before the command opens the same file.
        const Database db = Database::open("db.sqlite");
        db.applyStandaloneSchema();
        collections_sqlite::ensureWorkspace(db, {.workspace_id = "owner"});
        // The ontology has the id that the command will ask for, but belongs to another workspace.
        // Its name and frozen flag are set so that an overwrite would show.
        collections_sqlite::ensureOntology(
            db,
            {.ontology_id = "w1::shop", .workspace_id = "owner", .name = "kept", .frozen = true});
    }
    // One row gathers all that a partial write could touch: the list of workspaces would show a
    // new w1, the ontology's columns an overwrite, and the two counts any seeded namespaces or
    // settings.
    const std::string query =
        "SELECT (SELECT group_concat(workspace_id) FROM workspaces), name, version, frozen, "
        "source_kind, (SELECT count(*) FROM ontology_namespaces), "
        "(SELECT count(*) FROM workspace_settings) FROM ontologies WHERE ontology_id = 'w1::shop'";
    const auto before = lines(Database::open("db.sqlite"), query);
    // Both ways are tried because the profile does seeding of its own, which must not get ahead of
    // the ownership check.
    for (const bool profile : {true, false}) {
        std::vector<std::string> args = {"--workspace-id", "W1",        "--ontology-id", "w1::shop",
                                         "--input",        "shop.yaml", "--output",      "s.json",
                                         "--db",           "db.sqlite"};
        if (profile) {
            args.insert(args.end(), {"--profile", "syndic"});
        }
        const CommandRun run = runCommand("ontology-compile-linkml", args);
        EXPECT_EQ(run.error, Error::WorkspaceMismatch);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(lines(Database::open("db.sqlite"), query), before);
        // The bundle would have been a valid result by itself, so its absence shows that ownership
        // is checked before the output files are written.
        EXPECT_FALSE(std::filesystem::exists("s.json"));
    }
}

// The database step loads the compiled bundle: the ontology becomes the workspace's default with
// its values; with the profile, its seeding follows the load. Exports from the database and from
// the bundle file then agree byte for byte.
TEST_F(LinkmlCommand, DatabaseStepLoadsTheBundle) {
    // The database file does not exist yet; the command creates it together with its schema. No
    // profile is given in this first run.
    const CommandRun run =
        runCommand("ontology-compile-linkml",
                   {"--workspace-id", "W1", "--ontology-id", "w1::shop", "--input", "shop.yaml",
                    "--output", "s.json", "--ntriples", "s.nt", "--db", "db.sqlite"});
    ASSERT_EQ(run.error, std::nullopt) << errorName(*run.error);
    EXPECT_EQ(run.out, "{\"ontology_id\":\"w1::shop\",\"entity_types\":3,\"edge_types\":1,"
                       "\"enum_values\":3,\"triples\":13,\"imported\":true}\n");
    // The exact list also shows that no journal file is left beside the database once the command
    // has returned.
    EXPECT_EQ(entries(), (std::vector<std::string>{"db.sqlite", "s.json", "s.nt", "shop.yaml"}));
    {
        const Database db = Database::open("db.sqlite");
        // The id was given as W1 and is stored as w1, so later lookups must use the lower-case
        // form.
        EXPECT_EQ(lines(db, "SELECT workspace_id FROM workspaces"),
                  std::vector<std::string>{"'w1'"});
        EXPECT_EQ(lines(db, "SELECT name, version, source_kind, frozen FROM ontologies WHERE "
                            "ontology_id = 'w1::shop'"),
                  std::vector<std::string>{"'shop'|'0.2.0'|'linkml'|0"});
        EXPECT_EQ(lines(db, "SELECT default_ontology_id FROM workspace_settings"),
                  std::vector<std::string>{"'w1::shop'"});
        // The three rows match the enum_values count in the summary.
        EXPECT_EQ(test_support::scalar(
                      db, "SELECT count(*) FROM ontology_values WHERE ontology_id = 'w1::shop'"),
                  3);
    }
    // The two exports take different routes, one from the loaded rows and one from the bundle
    // file. Equal output shows that loading kept everything the export needs.
    const CommandRun from_db =
        runCommand("ontology-export-linkml", {"--ontology-id", "w1::shop", "--db", "db.sqlite"});
    const CommandRun from_bundle = runCommand(
        "ontology-export-linkml", {"--ontology-id", "w1::shop", "--input-bundle", "s.json"});
    ASSERT_EQ(from_db.error, std::nullopt);
    ASSERT_EQ(from_bundle.error, std::nullopt);
    // Looks for one known class first, since two empty exports would also be equal.
    EXPECT_NE(from_db.out.find("  Person:\n    class_uri: http://schema.org/Person\n"),
              std::string::npos)
        << from_db.out;
    EXPECT_EQ(from_bundle.out, from_db.out);

    // A second compile into the same database loads again, updating in place.
    const CommandRun again = runCommand(
        "ontology-compile-linkml", {"--workspace-id", "w1", "--ontology-id", "w1::shop", "--input",
                                    "shop.yaml", "--db", "db.sqlite", "--profile", "syndic"});
    ASSERT_EQ(again.error, std::nullopt) << errorName(*again.error);
    // The second run names the same workspace as w1 and adds the profile, which is recorded on the
    // existing workspace row.
    EXPECT_EQ(lines(Database::open("db.sqlite"),
                    "SELECT domain_profile FROM workspaces WHERE workspace_id = 'w1'"),
              std::vector<std::string>{"'syndic'"});
}

TEST_F(LinkmlCommand, ExportFromTheDatabase) {
    {
        // An ontology with no types or values is the smallest thing that can be exported. The
        // scope closes the connection before the command runs.
        const Database db = Database::open("db.sqlite");
        db.applyStandaloneSchema();
        collections_sqlite::ensureWorkspace(db, {.workspace_id = "w"});
        collections_sqlite::ensureOntology(
            db, {.ontology_id = "w::bare", .workspace_id = "w", .name = "bare"});
    }
    // The expected text comes from the library function, so the command is held to passing it on
    // unchanged.
    const std::string expected =
        linkml_interchange::exportLinkmlFromDb(Database::open("db.sqlite"), "w::bare");
    // Pins down the empty form: classes and slots are bare headings while enums gets an empty
    // mapping. It is asserted first because the comparisons below rest on this text.
    ASSERT_TRUE(expected.ends_with("classes:\n\nslots:\n\nenums:\n  {}\n"));

    const CommandRun to_stdout =
        runCommand("ontology-export-linkml", {"--ontology-id", "w::bare", "--db", "db.sqlite"});
    EXPECT_FALSE(to_stdout.error.has_value());
    EXPECT_EQ(to_stdout.out, expected);

    // With --output the same bytes go to the file and standard output stays empty; unlike compile,
    // the export prints no summary.
    const CommandRun to_file =
        runCommand("ontology-export-linkml",
                   {"--ontology-id", "w::bare", "--db", "db.sqlite", "--output", "o.yaml"});
    EXPECT_FALSE(to_file.error.has_value());
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(readFile("o.yaml"), expected);

    // An unknown ontology id is an error and does not produce an empty schema.
    const CommandRun unknown =
        runCommand("ontology-export-linkml", {"--ontology-id", "w::none", "--db", "db.sqlite"});
    EXPECT_EQ(unknown.error, Error::MissingRow);
    EXPECT_EQ(unknown.out, "");
}

TEST_F(LinkmlCommand, ExportFromABundleFile) {
    // Creates an empty file and extends it with zero bytes, which avoids building 64 MiB of text
    // in memory.
    const auto sized = [](const std::string& path, std::size_t size) {
        std::ofstream(path, std::ios::binary).close();
        fs::resize_file(path, size);
    };
    // The limit is 67108864 bytes and is itself refused, so the largest file that gets past the
    // size check has 67108863.
    const std::size_t limit = 64 * 1024 * 1024;
    sized("at_limit.json", limit);
    sized("below.json", limit - 1);
    // A file one byte shorter passes the limit and fails later, in the bundle's reading.
    const std::pair<std::string, std::optional<Error>> cases[] = {
        {"at_limit.json", Error::StreamTooLong},
        {"below.json", std::nullopt},
        {"absent.json", Error::FileNotFound},
    };
    for (const auto& [file, error] : cases) {
        SCOPED_TRACE(file);
        const CommandRun run =
            runCommand("ontology-export-linkml",
                       {"--ontology-id", "o", "--input-bundle", file, "--output", "o.yaml"});
        // Each case must fail. An empty expected error means any error but StreamTooLong: a file
        // of zero bytes is no bundle, but it must be rejected for its content and not for its
        // size.
        ASSERT_TRUE(run.error.has_value());
        if (error) {
            EXPECT_EQ(run.error, error);
        } else {
            EXPECT_NE(run.error, Error::StreamTooLong);
        }
        EXPECT_EQ(run.out, "");
    }
    // The inputs keep their sizes and no output file appears, so a failed export leaves the
    // directory as it was.
    EXPECT_EQ(fs::file_size("at_limit.json"), limit);
    EXPECT_EQ(fs::file_size("below.json"), limit - 1);
    EXPECT_FALSE(fs::exists("o.yaml"));
}

TEST_F(LinkmlCommand, ExportFromABundleSaysNothingOfItsFacts) {
    // The bundle is loaded into a private copy read for its ontology alone: its facts were
    // indexed there for nothing, and when its fact table kept them out of search the load warned
    // of facts "not indexed" in a file the user never named.
    collections_io::Bundle bundle;
    // Builds the smallest bundle that has both an ontology to export and a fact that could cause a
    // warning on loading.
    bundle.scope = {.kind = "workspace", .workspace_id = "w"};
    bundle.ontologies.push_back({.ontology_id = "w::o",
                                 .workspace_id = "w",
                                 .name = "o",
                                 .version = "1",
                                 .source_kind = "linkml",
                                 .metadata_json = "{}"});
    bundle.ontology_entity_types.push_back(
        {.ontology_id = "w::o", .entity_type = "Person", .label = "Person", .metadata_json = "{}"});
    bundle.collections.push_back({.collection_id = "facts",
                                  .workspace_id = "w",
                                  .name = "facts",
                                  .key_kind = "int",
                                  .chunk_bits = 16,
                                  .default_language = "english",
                                  .metadata_json = "{}"});
    // Turning bm25_enabled off is what keeps the facts of this table out of search; with no such
    // table the test would not reach the case it is about.
    bundle.facet_tables.push_back({.table_id = 1,
                                   .workspace_id = "w",
                                   .collection_id = "facts",
                                   .table_name = "agent_facts",
                                   .chunk_bits = 16,
                                   .bm25_enabled = false});
    // One fact is enough: it lies in the workspace whose table is set up above, and the ontology
    // does not refer to it.
    bundle.agent_facts.push_back({.id = "f",
                                  .schema_id = "s",
                                  .content = "c",
                                  .facets = "{}",
                                  .facets_json = "{}",
                                  .created_at = "x",
                                  .updated_at = "x",
                                  .version = 1,
                                  .workspace_id = "w",
                                  .doc_id = 1});
    std::string text;
    collections_io::writeBundleJson(bundle, text);
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the command reads it.
    std::ofstream("b.json", std::ios::binary) << text;
    // Captures standard error around the whole run, while runCommand captures standard output
    // inside it, so the two are checked apart.
    test_support::StderrCapture err;
    const CommandRun run =
        runCommand("ontology-export-linkml", {"--ontology-id", "w::o", "--input-bundle", "b.json"});
    const std::string warnings = err.take();
    ASSERT_EQ(run.error, std::nullopt) << errorName(*run.error);
    // Finding the class shows that the export really ran, without which an empty warning text
    // would prove little.
    EXPECT_NE(run.out.find("  Person:\n"), std::string::npos) << run.out;
    EXPECT_EQ(warnings, "");
}

} // namespace
} // namespace tool_cmd_linkml_test
