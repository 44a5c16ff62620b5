// The ontology-register, ontology-import and ontology-export commands in-process: their options,
// switches, results and failures on scratch database files.
#include "base/errors.hpp"
#include "bundles/collections_io.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"
#include "tool/tool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool_ontology_test {
namespace {

namespace fs = std::filesystem;
using facet_sqlite::Database;
using test_support::errorOf;
using test_support::lines;
using test_support::scalar;
using test_support::text;

// Captures what the process writes to file descriptor 1 between construction and `take()`.
class StdoutCapture {
  public:
    // Text already waiting in stdio's buffer is flushed first; otherwise it would reach the
    // capture file with the next flush. A failed `tmpfile` throws before descriptor 1 is touched,
    // so there is nothing to undo.
    StdoutCapture() {
        std::fflush(stdout);
        file_ = std::tmpfile();
        if (file_ == nullptr) {
            throw std::runtime_error("tmpfile failed");
        }
        saved_ = ::dup(1);
        ::dup2(::fileno(file_), 1);
    }
    // Restores stdout when the scope is left without a call to `take()`. After one it does
    // nothing, because `file_` is null.
    ~StdoutCapture() { take(); }
    // Two copies would restore and close the same descriptor and file twice.
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string take() {
        if (file_ == nullptr) {
            return {};
        }
        // Must run while descriptor 1 still leads to the capture file; after the switch back, the
        // buffered text would go to the real stdout.
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        std::string out;
        // `file_` shares its offset with the duplicated descriptor 1, so after the command's
        // output it stands at the end, and reading must start over.
        std::rewind(file_);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) {
            // Appends by length, so zero bytes in the output are kept.
            out.append(buf, n);
        }
        std::fclose(file_);
        // Marks the capture as taken: a second call, or the destructor, returns an empty string at
        // once.
        file_ = nullptr;
        return out;
    }

  private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

// `error` is empty on success. `out` is filled either way, so a test can check that a failing
// command printed nothing.
struct Result {
    std::optional<Error> error;
    std::string out;
};

Result runTool(std::vector<std::string> args) {
    // The program's name has to be inserted before the views are made, since inserting moves the
    // strings and would leave earlier views dangling.
    args.insert(args.begin(), "quellfin-document");
    std::vector<std::string_view> argv(args.begin(), args.end());
    StdoutCapture capture;
    Result result;
    // The error is caught here, so the next line runs for a failing command too and stdout is back
    // before the caller checks anything.
    result.error = errorOf([&] { tool::main(argv); });
    result.out = capture.take();
    return result;
}

// Each test gets its own directory and database path. The path names no file until a command
// creates it, which the option tests rely on.
class OntologyCommands : public ::testing::Test {
  protected:
    std::string input(const std::string& name, std::string_view content) {
        const std::string path = dir_.file(name);
        test_support::writeFile(path, content);
        return path;
    }
    // Imports into ontology "o" of workspace "w" and returns what was printed. The tests create
    // neither beforehand, so the import has to cope without them. `extra` goes last, in the order
    // given, which matters for the switches.
    std::string importInto(const std::vector<std::string>& extra, const std::string& file) {
        std::vector<std::string> args = {
            "ontology-import", "--db", db_, "--workspace-id", "w", "--ontology-id", "o",
            "--input",         file};
        args.insert(args.end(), extra.begin(), extra.end());
        const Result r = runTool(args);
        EXPECT_EQ(r.error, std::nullopt);
        return r.out;
    }
    // Passes no format, so the result is the default N-Triples text.
    std::string exportOf(const std::string& ontology) {
        const Result r = runTool({"ontology-export", "--db", db_, "--ontology-id", ontology});
        EXPECT_EQ(r.error, std::nullopt);
        return r.out;
    }

    test_support::TempDir dir_;
    // Initialized from `dir_`, which must therefore stay declared before it.
    std::string db_ = dir_.file("db.sqlite");
};

TEST_F(OntologyCommands, RegisterStoresDefaultsAndKeepsTheWorkspace) {
    // The ontology row refers to its workspace row, which register does not create.
    Result r = runTool({"ontology-register", "--db", db_, "--workspace-id", "Mon Équipe",
                        "--ontology-id", "Team::Onto", "--name", "Team"});
    EXPECT_EQ(r.error, Error::StepFailed);
    EXPECT_EQ(r.out, "");
    // Creates the workspace under its canonical id. "Mon Équipe" reaches the same row below
    // because it is lowercased, loses its accent and gets a dash for the space.
    ASSERT_EQ(runTool({"workspace-create", "--db", db_, "--workspace-id", "mon-equipe"}).error,
              std::nullopt);

    r = runTool({"ontology-register", "--db", db_, "--workspace-id", "Mon Équipe", "--ontology-id",
                 "Team::Onto", "--name", "Team"});
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.out, "ontology Team::Onto registered for workspace mon-equipe\n");
    const Database db = Database::open(db_);
    EXPECT_EQ(lines(db, "SELECT workspace_id, name, version, source_kind, metadata_json, frozen "
                        "FROM ontologies WHERE ontology_id = 'Team::Onto'"),
              (std::vector<std::string>{"'mon-equipe'|'Team'|'1.0.0'|'constructed'|'{}'|0"}));

    // Registering the same id again from its own workspace updates the row in place: the query
    // below still returns one line, now with the new name, version and source kind.
    r = runTool({"ontology-register", "--db", db_, "--workspace-id", "mon-equipe", "--ontology-id",
                 "Team::Onto", "--name", "Team 2", "--version", "2.0.0", "--source-kind",
                 "manual"});
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(lines(db, "SELECT workspace_id, name, version, source_kind FROM ontologies WHERE "
                        "ontology_id = 'Team::Onto'"),
              (std::vector<std::string>{"'mon-equipe'|'Team 2'|'2.0.0'|'manual'"}));

    // Another workspace may not take the ontology over; nothing changes.
    ASSERT_EQ(runTool({"workspace-create", "--db", db_, "--workspace-id", "other"}).error,
              std::nullopt);
    r = runTool({"ontology-register", "--db", db_, "--workspace-id", "other", "--ontology-id",
                 "Team::Onto", "--name", "Stolen"});
    EXPECT_EQ(r.error, Error::WorkspaceMismatch);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(text(db, "SELECT name FROM ontologies WHERE ontology_id = 'Team::Onto'"), "Team 2");
}

TEST_F(OntologyCommands, MissingOrBadOptionsWriteNothing) {
    // The input file is real, so no case can fail merely because the file is absent.
    const std::string nt = input("in.nt", "<s> <p> <o> .\n");
    struct Case {
        std::vector<std::string> args;
        Error error;
    };
    // Most rows leave out one required option or its value. "!!!" is present but yields no
    // workspace id and has its own error. "--merge" is a switch, so the "yes" after it is refused
    // as an argument of its own.
    const std::vector<Case> cases = {
        {{"ontology-register"}, Error::InvalidArguments},
        {{"ontology-register", "--db", db_, "--ontology-id", "o", "--name", "n"},
         Error::InvalidArguments},
        {{"ontology-register", "--db", db_, "--workspace-id", "w", "--name", "n"},
         Error::InvalidArguments},
        {{"ontology-register", "--db", db_, "--workspace-id", "w", "--ontology-id", "o"},
         Error::InvalidArguments},
        {{"ontology-register", "--workspace-id", "w", "--ontology-id", "o", "--name", "n"},
         Error::InvalidArguments},
        {{"ontology-register", "--db", db_, "--workspace-id", "w", "--ontology-id", "o", "--name"},
         Error::InvalidArguments},
        {{"ontology-register", "--db", db_, "--workspace-id", "!!!", "--ontology-id", "o", "--name",
          "n"},
         Error::InvalidWorkspaceId},
        {{"ontology-import"}, Error::InvalidArguments},
        {{"ontology-import", "--db", db_, "--workspace-id", "w", "--ontology-id", "o"},
         Error::InvalidArguments},
        {{"ontology-import", "--db", db_, "--workspace-id", "w", "--input", nt},
         Error::InvalidArguments},
        {{"ontology-import", "--db", db_, "--ontology-id", "o", "--input", nt},
         Error::InvalidArguments},
        {{"ontology-import", "--db", db_, "--workspace-id", "w", "--ontology-id", "o", "--input",
          nt, "--merge", "yes"},
         Error::InvalidArguments},
        {{"ontology-import", "--db", db_, "--workspace-id", "w", "--ontology-id", "o", "--input"},
         Error::InvalidArguments},
        {{"ontology-export"}, Error::InvalidArguments},
        {{"ontology-export", "--db", db_}, Error::InvalidArguments},
        {{"ontology-export", "--ontology-id", "o"}, Error::InvalidArguments},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Result r = runTool(c.args);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.out, "");
        // Checked after each case: the options must be refused before the database is opened,
        // since opening would create the file.
        EXPECT_FALSE(fs::exists(db_));
    }
}

TEST_F(OntologyCommands, ImportPrintsTheSummaryAndTheLaterSwitchWins) {
    const std::string first = input("a.nt", "<s1> <p> <o> .\n<s2> <p> <o> .\n<s3> <p> <o> .\n");
    // The last statement has no line feed; it must still be read, and the export below ends it
    // with one.
    const std::string second = input("b.nt", "<s4> <p> <o> .\n<s5> <p> <o> .");
    EXPECT_EQ(importInto({}, first),
              "{\"ontology_id\":\"o\",\"triples\":3,\"classes\":0,\"object_properties\":0,"
              "\"datatype_properties\":0,\"ontology_relations\":3,\"graph_relations\":0}\n");
    // The later "--merge" wins, so the two new triples join the three present and the export has
    // five.
    importInto({"--replace", "--merge"}, second);
    EXPECT_EQ(exportOf("o"), "<s1> <p> <o> .\n<s2> <p> <o> .\n<s3> <p> <o> .\n"
                             "<s4> <p> <o> .\n<s5> <p> <o> .\n");
    // Now "--replace" comes last, and just the two triples of this file remain.
    importInto({"--merge", "--replace", "--name", "Named"}, second);
    EXPECT_EQ(exportOf("o"), "<s4> <p> <o> .\n<s5> <p> <o> .\n");
    const Database db = Database::open(db_);
    EXPECT_EQ(text(db, "SELECT name FROM ontologies WHERE ontology_id = 'o'"), "Named");
    // After the replacement the numbering starts at 1 again instead of continuing after the five
    // earlier triples.
    EXPECT_EQ(scalar(db, "SELECT MIN(triple_index) FROM ontology_triples_raw"), 1);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM entities_raw"), 0);
    // Graph rows appear with this switch and not before, as the zero above shows. The two triples
    // give three entities: s4, s5 and the object they share.
    importInto({"--materialize-graph"}, second);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM entities_raw"), 3);
}

TEST_F(OntologyCommands, ImportFileErrorsComeAfterTheSchemaInstall) {
    const struct {
        std::string path;
        Error error;
    } cases[] = {
        {dir_.file("absent.nt"), Error::FileNotFound},
        {dir_.path().string(), Error::IsDir},
    };
    for (const auto& c : cases) {
        const Result r = runTool({"ontology-import", "--db", db_, "--workspace-id", "w",
                                  "--ontology-id", "o", "--input", c.path});
        EXPECT_EQ(r.error, c.error) << c.path;
        EXPECT_EQ(r.out, "");
    }
    const Database db = Database::open(db_);
    // Unlike a bad option, an unreadable input is found after the database has been created: the
    // table exists, but no ontology row was written.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'ontologies'"), 1);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM ontologies"), 0);
}

TEST_F(OntologyCommands, ExportFormatsAndOutputFile) {
    // The comment line is not a triple and must not come back in the export; the last statement
    // again lacks its line feed.
    importInto({}, input("a.nt", "<s> <p> <o> .\n# c\n<t> <p> \"x\" ."));
    struct Case {
        std::vector<std::string> extra;
        std::optional<Error> error;
        std::string out;
    };
    // Format names are matched with their case, so "Bundle" is refused like the unknown "turtle".
    // "bundle" itself also needs a workspace id, which is why it fails alone and passes with "W",
    // read as "w". The expected bundle is computed from the same database after the import.
    const std::vector<Case> cases = {
        {{}, std::nullopt, "<s> <p> <o> .\n<t> <p> \"x\" .\n"},
        {{"--format", "ntriples"}, std::nullopt, "<s> <p> <o> .\n<t> <p> \"x\" .\n"},
        {{"--format", "Bundle"}, Error::InvalidArguments, ""},
        {{"--format", "turtle"}, Error::InvalidArguments, ""},
        {{"--format", "bundle"}, Error::InvalidArguments, ""},
        // The taxonomies of the canonical workspace, whatever the ontology id; no line feed.
        {{"--format", "bundle", "--workspace-id", "W"},
         std::nullopt,
         collections_io::exportToJson(Database::open(db_), collections_io::TaxonomiesScope{"w"})},
        {{"--format"}, Error::InvalidArguments, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.extra));
        std::vector<std::string> args = {"ontology-export", "--db", db_, "--ontology-id", "o"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result r = runTool(args);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.out, c.out);
    }

    const std::string file = dir_.file("out.nt");
    // The earlier content must be gone after the export, neither kept nor appended to.
    test_support::writeFile(file, "old content");
    Result r = runTool({"ontology-export", "--db", db_, "--ontology-id", "o", "--output", file});
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(test_support::readFile(file), "<s> <p> <o> .\n<t> <p> \"x\" .\n");

    // An unknown ontology is not an error: it exports as nothing, and the file filled by the
    // previous export is left present but empty.
    r = runTool({"ontology-export", "--db", db_, "--ontology-id", "none", "--output", file});
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(test_support::readFile(file), "");
    EXPECT_EQ(exportOf("none"), "");

    // A bundle format check happens only after the schema is installed.
    const std::string fresh = dir_.file("fresh.sqlite");
    // Fails for want of a workspace id, on a database file that did not exist before the command.
    r = runTool({"ontology-export", "--db", fresh, "--ontology-id", "o", "--format", "bundle"});
    EXPECT_EQ(r.error, Error::InvalidArguments);
    EXPECT_EQ(scalar(Database::open(fresh),
                     "SELECT COUNT(*) FROM sqlite_master WHERE name = 'ontology_triples_raw'"),
              1);
}

} // namespace
} // namespace tool_ontology_test
