// End-to-end tests of odd but real input at the edges of both programs: database paths, output
// files, file paths in requests and options, API keys echoed by a provider, converter command
// templates, and a handful of numbers, texts and documents. The real quellfin-document runs in a
// temporary working directory with every LLM variable scrubbed; the backend listens on loopback.
// One table per area; each row is one case a user met.
#include "base/sha256.hpp"
#include "support/acme_fixture.hpp"
#include "support/backend_process.hpp"
#include "support/fake_llm_provider.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace edges_cli_test {
namespace {

namespace fs = std::filesystem;
using test_support::Outcome;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Path prefix for the checked-in sample files, taken from a macro the build defines. It is a
// std::string so that tests can append a literal such as "/linkml/shop.yaml" with a plain plus;
// the literal brings its own leading slash.
const std::string kFixtures = QUELLFIN_FIXTURES_DIR;

// Shared ground for the tests below. GoogleTest builds a fresh fixture object for each TEST_F, so
// each test starts with its own temporary folder and nothing carries over between tests. The
// programs run with that folder as working directory, which is why a relative name in an argument
// list and dir.file() of the same name lead to the same file.
class EdgesCli : public ::testing::Test {
  protected:
    // Runs one binary to its end and returns its status and both output streams. The prefixes
    // listed are those of variables that must not leak in from the developer's shell, where a
    // provider key or a default database path would change results. Entries in env have the form
    // NAME=value and are handed over beside the inherited ones, as the QUELLFIN_SQLITE_PATH check
    // does.
    Outcome run(const std::string& binary, std::vector<std::string> args,
                const std::vector<std::string>& env = {}) const {
        // The process helper takes a complete argument vector, so the program's path has to stand
        // first. The vector was taken by value, so the caller's list, often a row of a constant
        // table, stays unchanged.
        args.insert(args.begin(), binary);
        return test_support::run(
            {args,
             test_support::inheritedEnvironment({"LC_", "OPENAI", "OPENROUTER", "ANTHROPIC",
                                                 "GEMINI", "QUELLFIN_", "LOOMCORE_SQLITE"},
                                                env),
             dir.path().string(),
             {},
             {}});
    }
    // Runs the command-line tool. The optional env reaches it through run(), after the scrubbing,
    // so a variable given here gets through even when its prefix is on the scrubbed list.
    Outcome tool(std::vector<std::string> args, const std::vector<std::string>& env = {}) const {
        return run(QUELLFIN_DOCUMENT_BIN, std::move(args), env);
    }
    // Runs the server binary to completion, so the arguments have to make it exit by itself: the
    // rows here pass --init-only or a value that is refused. It takes no environment; a test that
    // needs one calls run() directly.
    Outcome backend(std::vector<std::string> args) const {
        return run(QUELLFIN_BACKEND_BIN, std::move(args));
    }
    // Asks about the directory entry itself and does not follow it. A link whose target is missing
    // therefore counts as existing, where fs::exists on the path alone would follow the link and
    // answer no.
    bool exists(const std::string& name) const {
        return fs::exists(fs::symlink_status(dir.file(name)));
    }
    std::string file(const std::string& name) const { return readFile(dir.file(name)); }

    // Holds the files of one test and is the working directory of the programs it starts. A test
    // that takes write permission away from this folder must give it back before it ends, or the
    // folder cannot be removed.
    TempDir dir;
};

// A failure as the programs report it: status 1 and "error: <name>" ending standard error.
void expectFailure(const Outcome& o, std::string_view name, const std::string& label) {
    // A non-fatal check, so a table goes on to its next row after a mismatch, and the captured
    // standard error is printed to show what the program said instead.
    EXPECT_EQ(o.status, 1) << label << "\n" << o.err;
    // Compares the end of standard error, not the whole, because some commands print diagnostics
    // before the final line, as the provider failures further down do. The line feed is part of
    // the match, so nothing may follow the error name. The name is turned into a std::string first
    // because a string literal cannot be joined to a string_view with a plus.
    EXPECT_TRUE(o.err.ends_with("error: " + std::string(name) + "\n")) << label << "\n" << o.err;
}

// ---------------------------------------------------------------------------------------------
// Database paths: always a file path, never empty, never an in-memory database

TEST_F(EdgesCli, DatabasePathsAreFilePaths) {
    // Gives the row that compiles a schema valid input, so that its empty --db is the one thing
    // wrong with it and a b.json left behind would show that work had started too early.
    fs::copy_file(kFixtures + "/linkml/shop.yaml", dir.file("shop.yaml"));
    // SQLite with URI handling switched on would read this as an in-memory database called x.db.
    // Taken as a plain path it is a file with this odd name in the working directory. The same
    // string is used again after the table, to read the database back.
    const std::string memory_uri = "file:x.db?mode=memory";
    // A real database for the rows that add a slash or a dot behind its name. The assertion is
    // fatal because those rows would also report FileNotFound if base.db were simply missing, and
    // so would prove nothing.
    ASSERT_EQ(tool({"seed-demo", "--db", "base.db"}).status, 0);
    // A FIFO would hold a read-only open until some writer came; a device is no database, and
    // SQLite would leave its journal beside it (beside /dev/null itself, for a root user).
    ASSERT_EQ(::mkfifo(dir.file("ff").c_str(), 0600), 0);
    // Reaching the device through a link in the test's folder lets the row look for a journal in
    // both places: beside the link and beside the device itself.
    fs::create_symlink("/dev/null", dir.file("mynull"));
    // One byte past the script limit, sparse.
    writeFile(dir.file("big.sql"), "");
    // Sets the length to 1073741825 bytes, one more than 1 GiB, without writing them. The file
    // system stores a hole, so the row costs neither disk space nor time, while the size a program
    // asks for is already past the limit.
    fs::resize_file(dir.file("big.sql"), (std::uint64_t{1} << 30) + 1);
    // Links whose targets lie in a folder that does not exist, or through one; and one whose
    // target folder exists, which opens (and creates) its target as the kernel would.
    fs::create_symlink("nolink/t.db", dir.file("dangling.db"));
    // Shortening this target as text would cancel the missing folder against the two dots and give
    // t2.db in the working directory. The kernel walks the path step by step and fails at nolink2.
    // The row expects the kernel's answer and no t2.db.
    fs::create_symlink("nolink2/../t2.db", dir.file("through.db"));
    // Two hops: chain.db leads to dangling.db, which leads to nolink/t.db. Following a single link
    // would end at a name that does exist as a directory entry.
    fs::create_symlink("dangling.db", dir.file("chain.db"));
    // The counterpart that must work: the target's folder is the working directory itself, so
    // opening the link for a new database creates made.db.
    fs::create_symlink("made.db", dir.file("tomade.db"));
    // An existing folder for the row that names its parent as somedir/.., which is the working
    // directory and so reported as IsDir, in contrast to nodirc/.. whose first step already fails.
    fs::create_directory(dir.file("somedir"));
    // One row is one run. After it, the names in present must exist and those in absent must not,
    // which catches a command that reports the right error but leaves a file behind. The rows
    // share one folder and run in order, so a name listed as absent must not be one that an
    // earlier row creates.
    const struct {
        std::string label;
        bool backend;
        std::vector<std::string> args;
        std::string error; // empty: success
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"empty path of a command that stores",
         false,
         {"seed-demo", "--db", ""},
         "InvalidArguments",
         {},
         {}},
        {":memory: for a command that stores",
         false,
         {"seed-demo", "--db", ":memory:"},
         "InvalidArguments",
         {},
         {":memory:"}},
        {"refused before anything runs",
         false,
         {"ontology-compile-linkml", "--workspace-id", "w", "--ontology-id", "w::shop", "--input",
          "shop.yaml", "--output", "b.json", "--db", ""},
         "InvalidArguments",
         {},
         {"b.json"}},
        {"a relative name starting with file: is that file",
         false,
         {"seed-demo", "--db", memory_uri},
         "",
         {memory_uri},
         {"x.db"}},
        {"no URI turns a missing file into a database",
         false,
         {"traverse", "--db", "file:t.db?mode=memory", "--start", "a"},
         "OpenFailed",
         {},
         {"file:t.db?mode=memory", "t.db"}},
        {"backend: empty path",
         true,
         {"--addr", "127.0.0.1:0", "--init-only", "--db", ""},
         "InvalidArguments",
         {},
         {}},
        {"backend: :memory:",
         true,
         {"--addr", "127.0.0.1:0", "--init-only", "--db", ":memory:"},
         "InvalidArguments",
         {},
         {":memory:"}},
        {"backend: a file whose name starts with file:",
         true,
         {"--addr", "127.0.0.1:0", "--init-only", "--db", "file:b.db?mode=memory"},
         "",
         {"file:b.db?mode=memory"},
         {"b.db"}},
        {"a FIFO read by a command that only reads",
         false,
         {"traverse", "--db", "ff", "--start", "x"},
         "BadRequest",
         {},
         {"ff-journal"}},
        {"a FIFO read by a command of another family",
         false,
         {"graph-path", "--db", "ff", "--source", "a", "--target", "b"},
         "BadRequest",
         {},
         {"ff-journal"}},
        {"a device written by a command that stores",
         false,
         {"workspace-create", "--db", "mynull", "--workspace-id", "w"},
         "BadRequest",
         {},
         {"mynull-journal", "/dev/null-journal"}},
        {"backend: a device",
         true,
         {"--addr", "127.0.0.1:0", "--init-only", "--db", "mynull"},
         "BadRequest",
         {},
         {"mynull-journal", "/dev/null-journal"}},
        {"backend: a FIFO",
         true,
         {"--addr", "127.0.0.1:0", "--init-only", "--db", "ff"},
         "BadRequest",
         {},
         {"ff-journal"}},
        {"a trailing slash never reaches the file before it",
         false,
         {"workspace-create", "--db", "new.db/", "--workspace-id", "w1"},
         "FileNotFound",
         {},
         {"new.db"}},
        {"a trailing slash after an existing database",
         false,
         {"traverse", "--db", "base.db/", "--start", "a"},
         "FileNotFound",
         {},
         {}},
        {"/. after an existing database",
         false,
         {"traverse", "--db", "base.db/.", "--start", "a"},
         "FileNotFound",
         {},
         {}},
        {".. after a folder that does not exist",
         false,
         {"workspace-create", "--db", "nodir/../new2.db", "--workspace-id", "w1"},
         "FileNotFound",
         {},
         {"new2.db", "nodir"}},
        {"backend: .. after a folder that does not exist, as the tool",
         true,
         {"--addr", "127.0.0.1:0", "--init-only", "--db", "nodirb/../newb2.db"},
         "FileNotFound",
         {},
         {"newb2.db", "nodirb"}},
        {"backend: a path ending in .. after a folder that does not exist, as the tool",
         true,
         {"--addr", "127.0.0.1:0", "--init-only", "--db", "nodirc/.."},
         "FileNotFound",
         {},
         {"nodirc"}},
        {"backend: a path ending in . after a folder that does not exist, as the tool",
         true,
         {"--addr", "127.0.0.1:0", "--init-only", "--db", "nodird/."},
         "FileNotFound",
         {},
         {"nodird"}},
        {"backend: a path ending in .. after two folders that do not exist, as the tool",
         true,
         {"--addr", "127.0.0.1:0", "--init-only", "--db", "n1/n2/.."},
         "FileNotFound",
         {},
         {"n1"}},
        {"backend: a path ending in .. after an existing folder names that folder",
         true,
         {"--addr", "127.0.0.1:0", "--init-only", "--db", "somedir/.."},
         "IsDir",
         {"somedir"},
         {}},
        {"a link into a folder that does not exist",
         false,
         {"workspace-create", "--db", "dangling.db", "--workspace-id", "w1"},
         "FileNotFound",
         {},
         {"nolink", "t.db"}},
        {"a link through .. of a folder that does not exist",
         false,
         {"workspace-create", "--db", "through.db", "--workspace-id", "w1"},
         "FileNotFound",
         {},
         {"nolink2", "t2.db"}},
        {"a link to such a link, read",
         false,
         {"traverse", "--db", "chain.db", "--start", "a"},
         "FileNotFound",
         {},
         {"nolink", "t.db"}},
        {"backend: a link into a folder that does not exist, as the tool",
         true,
         {"--addr", "127.0.0.1:0", "--init-only", "--db", "dangling.db"},
         "FileNotFound",
         {},
         {"nolink", "t.db"}},
        {"a link into a folder that exists makes its target",
         false,
         {"workspace-create", "--db", "tomade.db", "--workspace-id", "w1"},
         "",
         {"made.db", "tomade.db"},
         {}},
        {"backend: a trailing slash, as the tool",
         true,
         {"--addr", "127.0.0.1:0", "--init-only", "--db", "newb.db/"},
         "FileNotFound",
         {},
         {"newb.db"}},
        {"a missing script creates no database",
         false,
         {"bootstrap-from-sql", "--db", "boot1.db", "--sql-file", "nosuch.sql"},
         "FileNotFound",
         {},
         {"boot1.db"}},
        {"a script past its limit creates no database",
         false,
         {"bootstrap-from-sql", "--db", "boot2.db", "--sql-file", "big.sql"},
         "StreamTooLong",
         {},
         {"boot2.db"}},
    };
    // Picks the binary by the row's flag, then checks the outcome before the files. The checks are
    // non-fatal, so one failing row does not hide those after it.
    for (const auto& c : cases) {
        const Outcome o = c.backend ? backend(c.args) : tool(c.args);
        if (c.error.empty()) {
            EXPECT_EQ(o.status, 0) << c.label << "\n" << o.err;
        } else {
            expectFailure(o, c.error, c.label);
        }
        for (const std::string& name : c.present) {
            EXPECT_TRUE(exists(name)) << c.label << ": " << name;
        }
        for (const std::string& name : c.absent) {
            EXPECT_FALSE(exists(name)) << c.label << ": " << name;
        }
    }
    // The same path given through the environment.
    expectFailure(run(QUELLFIN_BACKEND_BIN, {"--addr", "127.0.0.1:0", "--init-only"},
                      {"QUELLFIN_SQLITE_PATH=./nodire/.."}),
                  "FileNotFound", "backend: QUELLFIN_SQLITE_PATH ending in ..");
    // The refusal must come before the parent folder is made. Creating nodire first would turn
    // ./nodire/.. into an existing directory, and the error would change from FileNotFound to
    // IsDir.
    EXPECT_FALSE(exists("nodire"));
    // The FIFO and the device are still what they were.
    struct stat st {};
    // stat is enough here, since ff was made as a FIFO and not as a link. Had a program removed it
    // and written a database under that name, the mode would say regular file.
    EXPECT_TRUE(::stat(dir.file("ff").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    // This looks at the machine's own device, not a copy in the test's folder. A program run as
    // root could have replaced it, and the rows above would not have noticed.
    EXPECT_TRUE(::stat("/dev/null", &st) == 0 && S_ISCHR(st.st_mode));
    // What the file: database holds is really on disk: a second process reads it back.
    const Outcome seeded = tool({"seed-demo", "--db", memory_uri});
    // Seeding is skipped when the demo data is already there. A fresh process can know that only
    // from the file the earlier row wrote; had that row used memory, this run would report seeded
    // as true.
    EXPECT_EQ(seeded.out, "{\"seeded\":false,\"skipped\":true}\n") << seeded.err;
    // made.db appeared while tomade.db is still a link, so the database was created through the
    // link and did not take the link's place.
    EXPECT_TRUE(fs::is_symlink(dir.file("tomade.db")));
}

// A database, or the folder a new one goes to, that the user may not write or read: the file
// system's refusal is named as such, for a new file, a read-only file written to, a journal that
// has nowhere to go and a file that may not even be read; commands that only read still work on
// a read-only file and leave it as it was, also when its stopword rows were changed by hand since
// it was last brought up to date (restoring them waits for a run that may write), but not when its
// schema was. Permissions do not bind the superuser, so a test run as root runs the programs as
// "nobody".
TEST_F(EdgesCli, FilesTheUserMayNotWrite) {
    // Command prefix that drops root's rights, empty for an ordinary user. The superuser passes
    // permission checks, so without it the refusals in the table would turn into successes.
    std::vector<std::string> as_user;
    if (::geteuid() == 0) {
        as_user = {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};
    }
    // The source of all the copies below. It is seeded before any permission changes, while the
    // folder can still be written.
    ASSERT_EQ(tool({"seed-demo", "--db", "base.db"}).status, 0);
    // A folder that will lose its write permission. It must be filled first: once its mode is 0555
    // an ordinary user can no longer copy rw.db into it.
    fs::create_directory(dir.file("ro"));
    fs::copy_file(dir.file("base.db"), dir.file("ro/rw.db"));
    fs::copy_file(dir.file("base.db"), dir.file("secret.db"));
    writeFile(dir.file("boot.sql"), "CREATE TABLE extra(a TEXT);\n");
    writeFile(dir.file("ddl.sql"), "CREATE TABLE ws_extra(a TEXT);\n");
    // Counts the bundled row for one English word. The answer is 1 in an untouched database and 0
    // after either edit by hand, since one deletes the row and the other renames the word. It is
    // asked before and after the repairing run at the end.
    const std::string count_the =
        "SELECT count(*) FROM bm25_stopwords WHERE language = 'english' AND "
        "word = 'the'";
    // Read-only files, each with its edit by hand.
    const std::pair<std::string, std::string> read_only_files[] = {
        {"ro.db", ""},
        {"ro-user-stopword.db",
         "INSERT INTO bm25_stopwords (language, word, normalized_word, source) VALUES "
         "('english', 'zzz', 'zzz', 'custom')"},
        {"ro-bundled-stopword-gone.db",
         "DELETE FROM bm25_stopwords WHERE language = 'english' AND word = 'the'"},
        {"ro-bundled-stopword-edited.db",
         "UPDATE bm25_stopwords SET normalized_word = 'psi', word = 'psi' WHERE language = "
         "'english' AND word = 'the'"},
        {"ro-schema-changed.db", "CREATE TABLE made_by_hand(a TEXT)"},
    };
    // Runs parallel to read_only_files: entry i holds the bytes of file i. The comparison near the
    // end depends on both having the same order, which the loop below gives.
    std::vector<std::string> read_only_bytes;
    // The order inside the loop matters. The edit needs a writable file, so it comes before the
    // chmod, and the bytes are recorded last, so that they include the edit. Recording them
    // earlier would make the final comparison fail on each edited file.
    for (const auto& [name, edit] : read_only_files) {
        fs::copy_file(dir.file("base.db"), dir.file(name));
        if (!edit.empty()) {
            test_support::sqliteShell(dir.file(name), edit);
        }
        ASSERT_EQ(::chmod(dir.file(name).c_str(), 0444), 0);
        read_only_bytes.push_back(file(name));
    }
    // The file itself is writable for all, which an unprivileged user needs because root owns the
    // copy in that case. What stops the write is the folder: SQLite must create a journal beside
    // the database and cannot.
    ASSERT_EQ(::chmod(dir.file("ro/rw.db").c_str(), 0666), 0);
    // No permission bits at all, so even opening for reading fails. It separates a file that may
    // not be read from the read-only ones above.
    ASSERT_EQ(::chmod(dir.file("secret.db").c_str(), 0), 0);
    ASSERT_EQ(::chmod(dir.file("ro").c_str(), 0555), 0);
    // The working directory loses its write permission too, so that nothing can be created beside
    // ro.db. An ordinary test user owns the folder, and only 0555 stops its owner. Under root the
    // programs run as another user, who is already shut out by 0755 but still needs its read and
    // search bits. This comes after the files are made, as an ordinary user can add none
    // afterwards.
    ASSERT_EQ(::chmod(dir.path().c_str(), as_user.empty() ? 0555 : 0755), 0);
    // The bytes before the table runs. The row whose journal has nowhere to go must leave them
    // exactly so, with no half-finished page written into the database.
    const std::string journaled = file("ro/rw.db");
    // Runs a row with ordinary rights. As root the command becomes setpriv, its options, the
    // program, then the row's arguments; otherwise it is the program and its arguments alone.
    const auto run_as_user = [&](bool backend, std::vector<std::string> args) {
        args.insert(args.begin(), backend ? QUELLFIN_BACKEND_BIN : QUELLFIN_DOCUMENT_BIN);
        if (as_user.empty()) {
            // run() puts the program in front by itself, so the path just inserted is taken out
            // again before the call. Leaving it in would pass the program's own path as its first
            // argument.
            const std::string binary = args.front();
            args.erase(args.begin());
            return run(binary, args);
        }
        // The prefix goes in from its second element on for the same reason: as_user.front() is
        // handed to run(), which places it first.
        args.insert(args.begin(), as_user.begin() + 1, as_user.end());
        return run(as_user.front(), args);
    };
    // The rows need no lists of files, since the checks after the loop cover them all at once.
    // Rows on the same file may follow each other because none of them is allowed to change it.
    const struct {
        std::string label;
        bool backend;
        std::vector<std::string> args;
        std::string error; // empty: success
    } cases[] = {
        {"backend: a new database in a folder the user may not write",
         true,
         {"--addr", "127.0.0.1:0", "--init-only", "--db", "ro/new.db"},
         "AccessDenied"},
        {"backend: a read-only database",
         true,
         {"--addr", "127.0.0.1:0", "--init-only", "--db", "ro.db"},
         "AccessDenied"},
        {"backend: a database that may not be read",
         true,
         {"--addr", "127.0.0.1:0", "--init-only", "--db", "secret.db"},
         "AccessDenied"},
        {"a new database in a folder the user may not write",
         false,
         {"workspace-create", "--db", "ro/new.db", "--workspace-id", "w1"},
         "AccessDenied"},
        {"a write to a read-only database",
         false,
         {"workspace-create", "--db", "ro.db", "--workspace-id", "w1"},
         "AccessDenied"},
        {"a script run on a read-only database",
         false,
         {"bootstrap-from-sql", "--db", "ro.db", "--sql-file", "boot.sql"},
         "AccessDenied"},
        {"DDL run on a read-only database",
         false,
         {"structured-import-ddl-execute", "--db", "ro.db", "--sql", "ddl.sql"},
         "AccessDenied"},
        {"a write whose journal has nowhere to go",
         false,
         {"workspace-create", "--db", "ro/rw.db", "--workspace-id", "w1"},
         "AccessDenied"},
        {"a database that may not be read",
         false,
         {"traverse", "--db", "secret.db", "--start", "a"},
         "AccessDenied"},
        {"a read that installs nothing, on a read-only database",
         false,
         {"search-compact-info", "--db", "ro.db"},
         ""},
        {"a read-only open of a read-only database",
         false,
         {"workspace-export", "--db", "ro.db", "--workspace-id", "demo"},
         ""},
        {"a read on a read-only database given a stopword of the user's own",
         false,
         {"search-compact-info", "--db", "ro-user-stopword.db"},
         ""},
        {"a read on a read-only database with a bundled stopword deleted",
         false,
         {"search-compact-info", "--db", "ro-bundled-stopword-gone.db"},
         ""},
        {"a read on a read-only database with a bundled stopword edited in place",
         false,
         {"search-compact-info", "--db", "ro-bundled-stopword-edited.db"},
         ""},
        {"a write to a read-only database with a bundled stopword deleted",
         false,
         {"workspace-create", "--db", "ro-bundled-stopword-gone.db", "--workspace-id", "w1"},
         "AccessDenied"},
        {"a read on a read-only database whose schema was changed by hand",
         false,
         {"search-compact-info", "--db", "ro-schema-changed.db"},
         "AccessDenied"},
    };
    // The stopword rows that read must succeed although the bundled word is gone, while the same
    // kind of read on the file with an added table is refused. That pair shows where the line runs
    // between a repair that can wait and one that cannot.
    for (const auto& c : cases) {
        const Outcome o = run_as_user(c.backend, c.args);
        if (c.error.empty()) {
            EXPECT_EQ(o.status, 0) << c.label << "\n" << o.err;
        } else {
            expectFailure(o, c.error, c.label);
        }
    }
    EXPECT_FALSE(exists("ro/new.db"));
    // Compares whole files after all rows have run, so a change made by a command that reported
    // success, or by one that failed halfway, shows up equally. The message names the file.
    for (std::size_t i = 0; i < std::size(read_only_files); ++i) {
        EXPECT_EQ(file(read_only_files[i].first), read_only_bytes[i]) << read_only_files[i].first;
    }
    EXPECT_EQ(file("ro/rw.db"), journaled);
    // Writable again, so that the folder can be removed whoever runs the test.
    ::chmod(dir.path().c_str(), 0700);
    ::chmod(dir.file("ro").c_str(), 0700);
    // The first run that may write the file restores the bundled row.
    for (const std::string name :
         {"ro-bundled-stopword-gone.db", "ro-bundled-stopword-edited.db"}) {
        // An absolute path, used alike by the SQLite shell, chmod and the tool.
        const std::string path = dir.file(name);
        // Still 0, so the reads above succeeded without quietly restoring the word. Without this
        // check the final 1 would not show which run put it back.
        EXPECT_EQ(test_support::sqliteShell(path, count_the), "0") << name;
        // Write permission for the owner is enough, since this run goes through tool() as the
        // test's own user and not through run_as_user. The folder became writable just before the
        // loop, which the journal needs.
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        // The same read command that had to leave the file alone above. Now that the file can be
        // written, it brings the row back as part of opening the database.
        EXPECT_EQ(tool({"search-compact-info", "--db", path}).status, 0) << name;
        EXPECT_EQ(test_support::sqliteShell(path, count_the), "1") << name;
    }
}

// ---------------------------------------------------------------------------------------------
// Output files: regular files replaced through a rename, links followed, devices and FIFOs written
// in place

TEST_F(EdgesCli, OutputGoesWhereThePathLeads) {
    ASSERT_EQ(tool({"seed-demo", "--db", "s.db"}).status, 0);
    // The bundle as standard output shows it, less the line feed only standard output gets.
    std::string bundle = tool({"backup-export", "--db", "s.db", "--workspace-id", "default"}).out;
    // Checks the shape before cutting the last character. The bundle must end in a closing brace
    // and one line feed, so that removing one character leaves exactly the document that --output
    // is expected to write.
    ASSERT_TRUE(bundle.ends_with("}\n"));
    bundle.pop_back();
    ASSERT_TRUE(bundle.starts_with("{"));
    // Looks at the entry without following it, so it tells whether a link survived and not what it
    // points to.
    const auto isLink = [&](const std::string& name) {
        return fs::is_symlink(fs::symlink_status(dir.file(name)));
    };
    // Follows links, unlike isLink, and takes a full path. It is given the device's own name, to
    // see that the node was not replaced by a regular file.
    const auto isCharDevice = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
    };
    // Handed from the FIFO row's prepare step to its check. The read end has to stay open between
    // the two, while the tool runs; the check closes it.
    int fifo_reader = -1;
    test_support::buildAcmeFixture(dir.file("acme.db"));
    // Counts the stored entities afresh on each call. Rows whose output fails compare the result
    // with the count taken before the table, to see that the extraction was not applied.
    const auto acmeEntities = [&] {
        return test_support::sqliteShell(dir.file("acme.db"), "SELECT count(*) FROM entities_raw");
    };
    const std::string acme_entities = acmeEntities();
    // For each row, prepare sets the scene and returns the path, the command runs, and check looks
    // at the result. Rows build on earlier ones: the folder real comes from the first regular-file
    // row, b9.json and outdir from the first extraction row, and null.json is used again after the
    // loop. Moving or dropping a row can therefore break a later one.
    const struct {
        std::string label;
        std::function<std::string()> prepare; // returns the --output value
        std::string error;                    // empty: success
        std::function<void(const Outcome&)> check;
        // When set, a shell runs the command: "$@" is the command up to "--output", and
        // "{output}" stands for the value `prepare` returned (which may name the shell's $$).
        std::string shell = {};
        // The command up to "--output"; empty: the workspace's backup export.
        std::vector<std::string> command = {};
    } cases[] = {
        {"a FIFO is written, not replaced",
         [&] {
             // Non-fatal on purpose: the fatal form returns from the enclosing function and cannot
             // be used inside a lambda that returns a string.
             EXPECT_EQ(::mkfifo(dir.file("out.fifo").c_str(), 0600), 0);
             // Open for reading first, so that the writer's open does not wait for a reader.
             fifo_reader = ::open(dir.file("out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
             return dir.file("out.fifo");
         },
         "",
         [&](const Outcome&) {
             // The tool has already ended here, so its bytes wait in the pipe, which keeps them
             // because the read end stayed open. A single read is enough while the bundle fits
             // both the pipe and these 8192 bytes; a bigger demo workspace would fail the
             // comparison and need a larger buffer.
             std::string got(8192, '\0');
             const ssize_t n = ::read(fifo_reader, got.data(), got.size());
             ::close(fifo_reader);
             // read gives -1 on failure. Cast to an unsigned size that would ask for an enormous
             // string, so anything that is not positive becomes an empty one, and the comparison
             // then fails cleanly.
             got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
             EXPECT_TRUE(got == bundle) << got.size() << " bytes";
             struct stat st {};
             // lstat examines the name itself, so a regular file renamed over the FIFO would be
             // noticed.
             EXPECT_TRUE(::lstat(dir.file("out.fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
         }},
        {"a link to /dev/null stays a link and the device stays a device",
         [&] {
             fs::create_symlink("/dev/null", dir.file("null.json"));
             return std::string("null.json");
         },
         "",
         [&](const Outcome&) {
             // A writer that renames a temporary file onto the given name would have turned the
             // link into a regular file; one that resolves the link first and then renames would
             // have hit the device. The two checks cover both.
             EXPECT_TRUE(isLink("null.json"));
             EXPECT_TRUE(isCharDevice("/dev/null"));
         }},
        {"a device that refuses the bytes fails the command",
         [&] {
             // On Linux /dev/full accepts an open but fails each write for lack of space. The
             // error therefore arises while writing, after the path itself has been accepted.
             fs::create_symlink("/dev/full", dir.file("full.json"));
             return std::string("full.json");
         },
         "NoSpaceLeft",
         [&](const Outcome&) {
             EXPECT_TRUE(isLink("full.json"));
             EXPECT_TRUE(isCharDevice("/dev/full"));
         }},
        {"standard output by its /proc name", [] { return std::string("/proc/self/fd/1"); }, "",
         [&](const Outcome& o) { EXPECT_TRUE(o.out == bundle) << o.out.size() << " bytes"; }},
        {"a link to a regular file replaces the file and keeps the link",
         [&] {
             fs::create_directory(dir.file("real"));
             writeFile(dir.file("real/b.json"), "old");
             fs::create_symlink("real/b.json", dir.file("link.json"));
             return std::string("link.json");
         },
         "",
         [&](const Outcome&) {
             // The content must arrive in the file behind the link while the link stays. Renaming
             // over link.json would leave real/b.json with its old text.
             EXPECT_TRUE(isLink("link.json"));
             EXPECT_TRUE(file("real/b.json") == bundle);
         }},
        {"a dangling link gets its target created",
         [&] {
             fs::create_symlink("real/new.json", dir.file("dangling.json"));
             return std::string("dangling.json");
         },
         "",
         [&](const Outcome&) {
             // The target did not exist before, so its presence with the full bundle shows that
             // the link was followed even though nothing stood at its end.
             EXPECT_TRUE(isLink("dangling.json"));
             EXPECT_TRUE(file("real/new.json") == bundle);
         }},
        {"a directory is refused", [&] { return std::string("real"); }, "IsDir",
         [](const Outcome&) {}},
        {"standard output on a file, between the shell's own lines",
         [] { return std::string("/dev/stdout"); }, "",
         [&](const Outcome&) {
             // The trailer follows the closing brace directly, because an --output document has no
             // final line feed. On Linux, opening /dev/stdout anew while it leads to a file starts
             // at offset 0, which would overwrite the header; the expected text holds only if the
             // shell's own position in the file is used.
             EXPECT_TRUE(file("o1.txt") == "HEADER\n" + bundle + "TRAILER\n") << file("o1.txt");
         },
         "{ echo HEADER; \"$@\" {output}; echo TRAILER; } > o1.txt"},
        {"standard output appended to a file",
         [&] {
             // The shell opens this file for appending, so the earlier line must survive. A
             // truncating open or a rename would lose it.
             writeFile(dir.file("o2.txt"), "PREVIOUS\n");
             return std::string("/dev/stdout");
         },
         "",
         [&](const Outcome&) {
             EXPECT_TRUE(file("o2.txt") == "PREVIOUS\n" + bundle) << file("o2.txt");
         },
         "\"$@\" {output} >> o2.txt"},
        {"a link to /dev/fd/7 writes through the shell's descriptor 7",
         [&] {
             // Descriptor 7 is opened by the shell script and inherited by the tool, so the link
             // means something only inside that process. Its target cannot be replaced like a
             // regular file's name.
             fs::create_symlink("/dev/fd/7", dir.file("fd7.json"));
             return std::string("fd7.json");
         },
         "",
         [&](const Outcome&) {
             // The link is still there, and the header written by the shell before the tool
             // started is followed by the bundle, so the tool went on from where the shared
             // descriptor stood.
             EXPECT_TRUE(isLink("fd7.json"));
             EXPECT_TRUE(file("o3.txt") == "HEADER\n" + bundle) << file("o3.txt");
         },
         "exec 7> o3.txt; echo HEADER >&7; \"$@\" {output}"},
        {"a descriptor by the process's own pid", [] { return std::string("/proc/$$/fd/8"); }, "",
         [&](const Outcome&) {
             // The path reaches the script as text, so the shell puts its own process number in
             // place of the two dollar signs. That number is the tool's as well, since the tool
             // takes over the shell's process.
             EXPECT_TRUE(file("o4.txt") == "HEADER\n" + bundle) << file("o4.txt");
         },
         // exec keeps the shell's pid for the program.
         "exec 8> o4.txt; echo HEADER >&8; exec \"$@\" {output}"},
        {"a directory output fails before the extraction is applied",
         [&] {
             // Valid input that would add one entity to acme.db if it were applied. The count
             // staying the same is evidence only because this document would otherwise have
             // changed it.
             writeFile(dir.file("b9.json"),
                       R"({"entities_raw":[{"external_id":"b9","entity_type":"building",)"
                       R"("name":"B9"}]})");
             fs::create_directory(dir.file("outdir"));
             return std::string("outdir");
         },
         "IsDir",
         [&](const Outcome&) { EXPECT_EQ(acmeEntities(), acme_entities); },
         "",
         {"document-business-extract", "--db", "acme.db", "--workspace-id", "acme-corp",
          "--collection-id", "c1", "--ontology-id", "acme-corp::syndic", "--input-json",
          "b9.json"}},
        {"a directory output fails before an export installs the schema",
         [] { return std::string("outdir"); },
         "IsDir",
         [&](const Outcome&) { EXPECT_FALSE(exists("fresh.db")); },
         "",
         {"ontology-export", "--db", "fresh.db", "--ontology-id", "o"}},
        {"a device that refuses the envelope leaves the extraction unapplied",
         [] { return std::string("/dev/full"); },
         "NoSpaceLeft",
         [&](const Outcome&) {
             // The device can be opened, so the failure appears only when the envelope is written.
             // The unchanged count shows that the write comes before the change to the database,
             // or that the change is undone.
             EXPECT_EQ(acmeEntities(), acme_entities);
             EXPECT_TRUE(isCharDevice("/dev/full"));
         },
         "",
         {"document-business-extract", "--db", "acme.db", "--workspace-id", "acme-corp",
          "--collection-id", "c1", "--ontology-id", "acme-corp::syndic", "--input-json",
          "b9.json"}},
        {"a name longer than the folder takes fails before the extraction is applied",
         [] { return std::string(256, 'n'); },
         "WriteFailed",
         [&](const Outcome&) {
             // The name has 256 characters, one more than the 255 bytes Linux file systems
             // commonly allow for a name, so no file can be made under it.
             EXPECT_EQ(acmeEntities(), acme_entities);
             // A writer that shortens the name for its temporary file could still have created
             // one. Looking for the first four letters finds such a leftover whatever its ending.
             for (const auto& entry : fs::directory_iterator(dir.path())) {
                 EXPECT_FALSE(entry.path().filename().string().starts_with("nnnn")) << entry.path();
             }
         },
         "",
         {"document-business-extract", "--db", "acme.db", "--workspace-id", "acme-corp",
          "--collection-id", "c1", "--ontology-id", "acme-corp::syndic", "--input-json",
          "b9.json"}},
    };
    // prepare has to run before the command is put together, since it returns the output path as
    // well as making the files. The check comes last and receives the whole outcome.
    for (const auto& c : cases) {
        const std::string output = c.prepare();
        std::vector<std::string> command = c.command;
        // Most rows differ in the destination alone, so the command is left empty there and the
        // backup of the default workspace stands in. That is the document the bundle string was
        // taken from.
        if (command.empty()) {
            command = {"backup-export", "--db", "s.db", "--workspace-id", "default"};
        }
        command.push_back("--output");
        Outcome o;
        if (c.shell.empty()) {
            command.push_back(output);
            o = tool(command);
        } else {
            // Fills in the path as shell text, so that a row may use shell variables in it. The
            // number 8 is the length of the placeholder, and a script without it would make
            // replace throw, so each shell row has to contain it.
            std::string script = c.shell;
            script.replace(script.find("{output}"), 8, output);
            // After -c and the script, the shell takes the next word as its own name, here sh, and
            // the rest as its arguments. The quoted "$@" in the script then expands to the tool's
            // path, the command and --output, each kept as one word.
            command.insert(command.begin(), {"-c", script, "sh", QUELLFIN_DOCUMENT_BIN});
            o = run("/bin/sh", command);
        }
        if (c.error.empty()) {
            EXPECT_EQ(o.status, 0) << c.label << "\n" << o.err;
        } else {
            expectFailure(o, c.error, c.label);
        }
        // Failures inside check carry no label of their own, so the trace adds the row's name to
        // them.
        SCOPED_TRACE(c.label);
        c.check(o);
    }
    // Every --output goes through the same writer: the LinkML bundle to a linked /dev/null.
    fs::copy_file(kFixtures + "/linkml/shop.yaml", dir.file("shop.yaml"));
    // null.json is still the link made in the table. This command produces a different document,
    // and the same rule is expected of it: the bytes go to the device and the link is kept.
    const Outcome linkml = tool({"ontology-compile-linkml", "--workspace-id", "w", "--ontology-id",
                                 "w::shop", "--input", "shop.yaml", "--output", "null.json"});
    EXPECT_EQ(linkml.status, 0) << linkml.err;
    EXPECT_TRUE(isLink("null.json"));

    // The longest name the folder takes, for every file a command writes: the temporary file
    // beside it has to fit the folder too. Each runs in a folder of its own, which holds that one
    // file afterwards.
    ASSERT_EQ(tool({"ontology-compile-linkml", "--workspace-id", "default", "--ontology-id",
                    "default::shop", "--input", "shop.yaml", "--db", "s.db"})
                  .status,
              0);
    // Inputs for the two import commands in the next table. They are as small as those commands
    // accept, since only the name of the output matters there.
    writeFile(dir.file("t.csv"), "a,b\n1,2\n");
    writeFile(dir.file("m.json"), R"({"workspace_id":"w1","entity_types":[]})");
    // Shared by two rows, because this command writes two kinds of file, each through an option of
    // its own.
    const std::vector<std::string> compile = {"ontology-compile-linkml",
                                              "--workspace-id",
                                              "w",
                                              "--ontology-id",
                                              "w::shop",
                                              "--input",
                                              "shop.yaml"};
    // One row for each pair of command and output option. A new command that writes a file belongs
    // here too, since a temporary name made by adding an ending to the given name would go past
    // the limit at this length.
    const struct {
        std::vector<std::string> command;
        std::string option;
    } longest[] = {
        {{"backup-export", "--db", "s.db", "--workspace-id", "default"}, "--output"},
        {{"collection-export", "--db", "s.db", "--workspace-id", "default"}, "--output"},
        {{"ontology-export", "--db", "s.db", "--ontology-id", "default::shop"}, "--output"},
        {{"ontology-export-linkml", "--db", "s.db", "--ontology-id", "default::shop"}, "--output"},
        {compile, "--output"},
        {compile, "--ntriples"},
        {{"structured-import-profile", "--input", "t.csv"}, "--output"},
        {{"structured-import-infer", "--model", "m.json"}, "--output"},
        {{"structured-import-ddl-propose", "--db", "s.db", "--workspace-id", "default"},
         "--output"},
        {{"document-business-extract", "--db", "acme.db", "--workspace-id", "acme-corp",
          "--collection-id", "c1", "--ontology-id", "acme-corp::syndic", "--input-json", "b9.json"},
         "--output"},
    };
    // 255 bytes, the longest single name common Linux file systems accept. The limit applies to
    // one path component, so the folder in front does not count.
    const std::string name(255, 'l');
    // Numbers the folders long1, long2 and so on, so that the listing after each command shows
    // what that command alone left.
    int folder = 0;
    for (const auto& c : longest) {
        // Incremented before use, so the first folder is long1.
        const std::string sub = "long" + std::to_string(++folder);
        fs::create_directory(dir.file(sub));
        std::vector<std::string> command = c.command;
        // The path is relative, for example long1/ followed by the 255 letters. Any temporary file
        // made in the same folder would show in the listing below.
        command.insert(command.end(), {c.option, sub + "/" + name});
        const Outcome o = tool(command);
        EXPECT_EQ(o.status, 0) << c.command[0] << " " << c.option << "\n" << o.err;
        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator(dir.file(sub))) {
            entries.push_back(entry.path().filename().string());
        }
        // Comparing the whole listing checks two things at once: the output is there under its
        // full name, and no temporary file remains beside it.
        EXPECT_EQ(entries, std::vector<std::string>{name}) << c.command[0] << " " << c.option;
    }
}

// An output that cannot be written is refused before the command changes its database, prints
// anything or leaves a file, the others it writes included: an empty path names no file and is
// refused as an open of it is (FileNotFound); a path that leads to the database the command works
// on, or to a journal SQLite keeps beside it, however it gets there, would put the document over
// what is stored (or over committed pages not yet copied back) and is refused as the user's
// mistake (InvalidArguments).
TEST_F(EdgesCli, OutputsThatCannotBeWrittenAreRefusedBeforeTheWork) {
    // Two databases are set up because the commands need different content: the backup and compile
    // rows work on the demo data, the extraction and export rows on the acme fixture.
    ASSERT_EQ(tool({"seed-demo", "--db", "s.db"}).status, 0);
    test_support::buildAcmeFixture(dir.file("acme.db"));
    fs::copy_file(kFixtures + "/linkml/shop.yaml", dir.file("shop.yaml"));
    writeFile(dir.file("b9.json"), R"({"entities_raw":[{"external_id":"b9","entity_type":)"
                                   R"("building","name":"B9"}]})");
    fs::create_directory(dir.file("sub"));
    // The target is relative to the link's own folder, so sub/link.db leads back to the database
    // one level up.
    fs::create_symlink("../s.db", dir.file("sub/link.db"));
    // A hard link is a second name for the same file. No comparison of paths, however well
    // resolved, can tell that hard.db is s.db; only the file's identity on the device can.
    fs::create_hard_link(dir.file("s.db"), dir.file("hard.db"));
    // This and the two lists below end before the output options, so that a row can add the output
    // under test. The row that puts --output before --db carries a full command instead, to show
    // that the check does not depend on the order of options.
    const std::vector<std::string> backup = {"backup-export", "--db", "s.db", "--workspace-id",
                                             "default"};
    const std::vector<std::string> compile = {"ontology-compile-linkml",
                                              "--workspace-id",
                                              "default",
                                              "--ontology-id",
                                              "default::shop",
                                              "--input",
                                              "shop.yaml",
                                              "--db",
                                              "s.db"};
    const std::vector<std::string> extract = {"document-business-extract",
                                              "--db",
                                              "acme.db",
                                              "--workspace-id",
                                              "acme-corp",
                                              "--collection-id",
                                              "c1",
                                              "--ontology-id",
                                              "acme-corp::syndic",
                                              "--input-json",
                                              "b9.json"};
    // db names the database the command works on, whose content is compared before and after.
    // outputs is kept apart from the command, as many rows differ in nothing else.
    const struct {
        std::string label;
        std::vector<std::string> command;
        std::vector<std::string> outputs;
        std::string db;
        std::string error;
    } cases[] = {
        {"an empty compiled bundle", compile, {"--output", ""}, "s.db", "FileNotFound"},
        // Without --output the bundle goes to standard output at the end.
        {"empty N-Triples beside the bundle on standard output",
         compile,
         {"--ntriples", ""},
         "s.db",
         "FileNotFound"},
        {"empty N-Triples beside a bundle file",
         compile,
         {"--output", "out.json", "--ntriples", ""},
         "s.db",
         "FileNotFound"},
        {"an empty extraction's envelope", extract, {"--output", ""}, "acme.db", "FileNotFound"},
        {"the bundle over its database", backup, {"--output", "s.db"}, "s.db", "InvalidArguments"},
        {"the same file spelt another way",
         backup,
         {"--output", "sub/../s.db"},
         "s.db",
         "InvalidArguments"},
        {"through a link", backup, {"--output", "sub/link.db"}, "s.db", "InvalidArguments"},
        {"through another hard link", backup, {"--output", "hard.db"}, "s.db", "InvalidArguments"},
        {"the write-ahead log not made yet",
         backup,
         {"--output", "s.db-wal"},
         "s.db",
         "InvalidArguments"},
        {"the rollback journal",
         backup,
         {"--output", "./s.db-journal"},
         "s.db",
         "InvalidArguments"},
        {"a collection bundle",
         {"collection-export", "--db", "acme.db", "--workspace-id", "acme-corp", "--collection-id",
          "c1"},
         {"--output", "acme.db"},
         "acme.db",
         "InvalidArguments"},
        {"an ontology export",
         {"ontology-export", "--db", "acme.db", "--ontology-id", "acme-corp::syndic"},
         {"--output", "acme.db"},
         "acme.db",
         "InvalidArguments"},
        {"a table proposal",
         {"structured-import-ddl-propose", "--db", "acme.db", "--workspace-id", "acme-corp"},
         {"--output", "acme.db"},
         "acme.db",
         "InvalidArguments"},
        {"a compiled bundle named before the database",
         {"ontology-compile-linkml", "--output", "s.db", "--workspace-id", "default",
          "--ontology-id", "default::shop", "--input", "shop.yaml", "--db", "s.db"},
         {},
         "s.db",
         "InvalidArguments"},
        {"the N-Triples of a compiled bundle",
         compile,
         {"--ntriples", "s.db"},
         "s.db",
         "InvalidArguments"},
        {"an extraction's envelope, before the extraction is applied",
         extract,
         {"--output", "acme.db"},
         "acme.db",
         "InvalidArguments"},
    };
    // Lists the whole tree with relative names, folders below it included. The iterator gives no
    // fixed order, so the names are sorted; otherwise two equal listings could compare as
    // different.
    const auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            names.push_back(entry.path().lexically_relative(dir.path()).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    for (const auto& c : cases) {
        // Hashes the content so that a mismatch prints two short strings and not a binary file. It
        // is taken anew for each row, which keeps one row's damage from being blamed on the next.
        const std::string db_before = sha256::hex(file(c.db));
        const std::vector<std::string> entries_before = entries();
        std::vector<std::string> command = c.command;
        command.insert(command.end(), c.outputs.begin(), c.outputs.end());
        const Outcome o = tool(command);
        expectFailure(o, c.error, c.label);
        // The row for empty N-Triples without --output depends on this: the bundle would go to
        // standard output, and none of it may appear before the other output has been refused.
        EXPECT_EQ(o.out, "") << c.label;
        EXPECT_EQ(sha256::hex(file(c.db)), db_before) << c.label;
        // An unchanged listing means that no journal, temporary file or second output was left. In
        // the row naming out.json beside an empty N-Triples path, it shows that the valid output
        // was not written either.
        EXPECT_EQ(entries(), entries_before) << c.label;
    }

    // The backend's pid file is refused before the database is opened or made.
    for (const std::string db : {"s.db", "new.db"}) {
        // The two names cover a database that is there and one that is not. For new.db there is
        // nothing to hash, so the test is that it still does not exist afterwards.
        const bool existed = exists(db);
        const std::string db_before = existed ? sha256::hex(file(db)) : "";
        const Outcome o =
            backend({"--addr", "127.0.0.1:0", "--init-only", "--db", db, "--pid-file", db});
        // The check is on the message and a status other than 0, not on a bare error name, because
        // this refusal is worded as a sentence for the person starting the server.
        EXPECT_NE(o.status, 0) << db;
        EXPECT_NE(o.err.find("the database file"), std::string::npos) << db << "\n" << o.err;
        EXPECT_EQ(exists(db), existed) << db;
        if (existed) {
            EXPECT_EQ(sha256::hex(file(db)), db_before) << db;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// File paths in requests and options

TEST_F(EdgesCli, FilePathsInRequestsAndOptions) {
    // An empty folder, used as an input path in the requests and as a database path in the
    // commands; both expect IsDir.
    fs::create_directory(dir.file("schemas"));
    // Valid content matters here. If a path with something behind it were cut back to this file,
    // the request would succeed, and the wrong handling would show.
    writeFile(dir.file("a.nt"), "<http://ex.org/s> <http://ex.org/p> <http://ex.org/o> .\n");
    writeFile(dir.file("a.yaml"), "id: https://ex.org/a\nname: a\nclasses:\n  Thing: {}\n");
    // The schema itself is well formed and its import names a file that exists, apart from the
    // slash at the end. The error must therefore come from resolving the import.
    writeFile(dir.file("imports.yaml"), "id: https://ex.org/i\nname: i\nimports:\n  - ./a.yaml/\n");
    writeFile(dir.file("model.json"),
              R"({"workspace_id":"w1","entity_types":[{"name":"orders","schema_id":"crm.order",)"
              R"("facets":[{"name":"title","type":"string"}]}]})");
    // The raw string keeps the backslash sequence as it is, so the file on disk has no NUL byte in
    // it. The NUL comes into being when the JSON is parsed, which is how it gets into the csv
    // path.
    writeFile(dir.file("nul-mapping.json"),
              R"({"workspace_id":"w1","entities":{"orders":{"csv":"orders.csv\u0000x",)"
              R"("record_id_column":"id","content_columns":["title"]}}})");
    // A live server for the request rows, with its database and log in the test's folder. It keeps
    // running until the test ends, also while the commands further down run on other databases.
    backend_process::Backend server(dir.file("q.sqlite"), dir.file("backend.log"));
    test_support::HttpClient client(server.port(), 60s);
    const auto body = [](const std::string& path) {
        // Serialising through the JSON library turns a NUL in the path into an escape, so the body
        // stays valid JSON and the server sees the NUL only after parsing.
        return json({{"workspace_id", "w"}, {"ontology_id", "w::o"}, {"input_path", path}}).dump();
    };
    // The path of a real file, then a NUL, then the rest of the text.
    const std::string with_nul = dir.file("a.nt") + std::string(1, '\0') + "/../etc/passwd";
    const std::string with_nul_yaml = dir.file("a.yaml") + std::string(1, '\0') + "x";
    // Deliberately stops before the object's closing brace. Replies are compared by their
    // beginning, so further fields behind the error are allowed.
    const std::string bad_request_invalid_arguments =
        R"({"ok":false,"error":{"code":"bad_request","message":"InvalidArguments"})";
    // A NUL is the caller's mistake and answers 400 with a structured error, while a path the file
    // system refuses answers 500 with the bare error name. The table fixes both shapes, on which
    // clients may depend.
    const struct {
        std::string label;
        std::string route;
        std::string body;
        int status;
        std::string reply_start;
    } requests[] = {
        {"import: a NUL in the path", "ontology/import", body(with_nul), 400,
         bad_request_invalid_arguments},
        {"compile: a NUL in the path", "ontology/compile-linkml", body(with_nul_yaml), 400,
         bad_request_invalid_arguments},
        {"import: a directory", "ontology/import", body(dir.file("schemas")), 500,
         R"({"error":"IsDir"})"},
        {"compile: a directory", "ontology/compile-linkml", body(dir.file("schemas")), 500,
         R"({"error":"IsDir"})"},
        {"import: a regular file followed by a slash", "ontology/import",
         body(dir.file("a.nt") + "/"), 500, R"({"error":"FileNotFound"})"},
        {"compile: a regular file followed by a slash", "ontology/compile-linkml",
         body(dir.file("a.nt") + "/"), 500, R"({"error":"FileNotFound"})"},
    };
    for (const auto& r : requests) {
        // Goes over loopback to the running server. All rows share one client and one server, so a
        // request that brought the server down would also fail the rows after it.
        const test_support::HttpReply reply = client.post("/api/loomcore/" + r.route, r.body);
        EXPECT_EQ(reply.status, r.status) << r.label << ": " << reply.body;
        EXPECT_TRUE(reply.body.starts_with(r.reply_start)) << r.label << ": " << reply.body;
    }
    // All requests name the ontology w::o. A count of 0 shows that none of them stored it before
    // being refused, not even the compile requests.
    EXPECT_EQ(
        test_support::sqliteShell(dir.file("q.sqlite"),
                                  "SELECT count(*) FROM ontologies WHERE ontology_id = 'w::o'"),
        "0");

    // The same idea for the command line and for server options. The folder under /proc is chosen
    // because nobody can create one there, root included, so the row gives the same result for any
    // user.
    const struct {
        std::string label;
        bool backend;
        std::vector<std::string> args;
        std::string error;
    } commands[] = {
        {"ontology-compile-linkml on a directory",
         false,
         {"ontology-compile-linkml", "--workspace-id", "w", "--ontology-id", "w::o", "--input",
          "/etc"},
         "IsDir"},
        {"ontology-import on a directory",
         false,
         {"ontology-import", "--db", "t.db", "--workspace-id", "w", "--ontology-id", "w::o",
          "--input", "/etc"},
         "IsDir"},
        {"a database directory that cannot be made",
         true,
         {"--addr", "127.0.0.1:0", "--init-only", "--db", "/proc/nonexist/x.sqlite"},
         "FileNotFound"},
        {"a LinkML schema followed by /.",
         false,
         {"ontology-compile-linkml", "--workspace-id", "w", "--ontology-id", "w::o", "--input",
          "a.yaml/."},
         "FileNotFound"},
        {"a LinkML import followed by a slash",
         false,
         {"ontology-compile-linkml", "--workspace-id", "w", "--ontology-id", "w::o", "--input",
          "imports.yaml"},
         "FileNotFound"},
        {"backend: a database that is a directory",
         true,
         {"--addr", "127.0.0.1:0", "--init-only", "--db", "schemas"},
         "IsDir"},
        {"tool: a database that is a directory",
         false,
         {"traverse", "--db", "schemas", "--start", "a"},
         "IsDir"},
        {"a source mapping whose csv path holds a NUL",
         false,
         {"structured-import-register-semantics", "--db", "r.db", "--workspace-id", "w1", "--model",
          "model.json", "--mapping", "nul-mapping.json"},
         "InvalidArguments"},
    };
    // Only the failure is checked here, so the rows carry no list of files that must or must not
    // exist.
    for (const auto& c : commands) {
        expectFailure(c.backend ? backend(c.args) : tool(c.args), c.error, c.label);
    }
}

// Every file an option names, or a command finds beside one, is read whole up to a limit of its
// own: one byte more ends the command with StreamTooLong instead of reading until memory runs
// out. A regular file past the limit is refused by its size (a sparse file costs nothing here); a
// stream is refused once the bytes read pass it, shown on /dev/zero for the rows whose limit is
// small enough to read.
TEST_F(EdgesCli, WholeFileInputsStopAtTheirLimit) {
    // A 64-bit constant, since the largest limit below is 4096 times this value, or 4294967296,
    // which does not fit in 32 bits.
    constexpr std::uint64_t kMiB = 1024 * 1024;
    // In most rows the input is the argument written as {in}. Where found_at is set, the command
    // looks for that file by itself, beside another file or in a case folder, so the test puts the
    // oversized file at that place. The limits repeat those of the programs and have to be changed
    // along with them.
    const struct {
        std::vector<std::string> args; // "{in}" stands for the input
        std::uint64_t limit;
        bool stream;
        std::string found_at; // not empty: the input is not named but found by the command here
    } cases[] = {
        {{"document-ingest", "--db", "i.db", "--workspace-id", "w1", "--collection-id", "c1",
          "--doc-id", "1", "--content-file", "{in}"},
         128 * kMiB,
         false,
         {}},
        {{"document-normalize", "--input", "{in}", "--output-dir", "out"}, 128 * kMiB, false, {}},
        {{"document-profile", "--dry-run", "--content-file", "{in}"}, 128 * kMiB, false, {}},
        {{"document-profile", "--content", "x", "--mock-profile-json", "{in}"}, 4 * kMiB, true, {}},
        {{"document-qualify", "--db", "q.db", "--workspace-id", "w1", "--collection-id", "c1",
          "--taxonomies", "t1", "--facets", "a.b", "--mock-qualification-json", "{in}"},
         4 * kMiB,
         true,
         {}},
        {{"document-profile-enqueue", "--db", "e.db", "--content-file", "doc.txt"},
         1 * kMiB,
         true,
         "doc.txt.metadata.json"},
        {{"corpus-eval", "--fixtures", "fx", "--case", "legal_article"},
         128 * kMiB,
         false,
         "fx/legal_article/source.txt"},
        {{"corpus-eval", "--fixtures", "fx", "--case", "technical_doc"},
         4 * kMiB,
         true,
         "fx/technical_doc/expected_profile.json"},
        {{"bootstrap-from-sql", "--db", "b.db", "--sql-file", "{in}"}, 1024 * kMiB, false, {}},
        {{"backup-load", "--db", "l.db", "--bundle", "{in}"}, 4096 * kMiB, false, {}},
        {{"collection-import", "--db", "l.db", "--bundle", "{in}"}, 4096 * kMiB, false, {}},
    };
    // Takes the arguments by value and returns the changed copy, so that one row can be run twice,
    // first with a file and then with a device. Only an argument that is exactly {in} is replaced;
    // rows without one come back as they are.
    const auto withInput = [](std::vector<std::string> args, const std::string& input) {
        for (std::string& arg : args) {
            if (arg == "{in}") {
                arg = input;
            }
        }
        return args;
    };
    // The file whose companion, doc.txt.metadata.json, is made too large in one row. It stays
    // small, so that the error can come only from the companion.
    writeFile(dir.file("doc.txt"), "text");
    fs::create_directories(dir.file("fx/legal_article"));
    fs::create_directories(dir.file("fx/technical_doc"));
    // This case needs its source text in place; without it the command would fail on the missing
    // source and never reach the oversized expected_profile.json.
    writeFile(dir.file("fx/technical_doc/source.txt"), "text");
    for (const auto& c : cases) {
        // Names the row by its command and either the found file or the argument next to last, for
        // example backup-load --bundle.
        const std::string label =
            c.args.front() + " " + (c.found_at.empty() ? c.args.at(c.args.size() - 2) : c.found_at);
        const std::string big = dir.file(c.found_at.empty() ? "big.txt" : c.found_at);
        // Rows with a named input reuse big.txt, so the previous one is removed and each row
        // begins with a new, empty file. Removing a name that does not exist is no error.
        fs::remove(big);
        writeFile(big, "");
        // One byte past the limit, for example 4194305 bytes where the limit is 4 MiB. The bytes
        // are a hole in the file, which makes even the 4 GiB rows quick, provided the command
        // refuses by size and does not start to read.
        fs::resize_file(big, c.limit + 1);
        expectFailure(tool(withInput(c.args, big)), "StreamTooLong", label + " (file)");
        if (c.stream) {
            // A device reports no useful size, so the command has to count what it reads. For a
            // found file the device is put in place through a link under the expected name; the
            // arguments then contain no {in}, and the value passed along has no effect.
            std::string zero = "/dev/zero";
            if (!c.found_at.empty()) {
                fs::remove(big);
                fs::create_symlink(zero, big);
                zero = big;
            }
            expectFailure(tool(withInput(c.args, zero)), "StreamTooLong", label + " (stream)");
        }
    }
    // A sidecar of exactly its limit is still read.
    const std::string sidecar = dir.file("doc.txt.metadata.json");
    // The loop left this name as a link to /dev/zero. Without the removal the text would be
    // written into the device, and the size check below would not see a regular file of 1 MiB.
    fs::remove(sidecar);
    // The opening part has 16 characters and the closing brace is one more, so kMiB minus 17, that
    // is 1048559 spaces, brings the file to exactly 1048576 bytes. Spaces there are legal JSON, so
    // the file stays a valid document.
    writeFile(sidecar, "{\"language\":\"fr\"" + std::string(kMiB - 17, ' ') + "}");
    // Guards the arithmetic above: if the text is edited without adjusting the 17, the test stops
    // here and does not quietly check some other size.
    ASSERT_EQ(fs::file_size(sidecar), kMiB);
    const Outcome under =
        tool({"document-profile-enqueue", "--db", "e.db", "--content-file", "doc.txt"});
    // Together with the failing row for the same command, this fixes the limit as inclusive:
    // 1048576 bytes are read and 1048577 are refused. It also shows that the refused runs did not
    // stop this document from being queued now.
    EXPECT_EQ(under.out, "{\"queue\":\"document_profile\",\"enqueued\":1}\n") << under.err;
}

// ---------------------------------------------------------------------------------------------
// API keys: redacted however short and however a JSON body spells them

TEST_F(EdgesCli, EchoedKeysNeverReachTheDiagnostics) {
    // Needed by the two rows that run a qualification and an extraction, whose answers must get as
    // far as being applied before the failure they test occurs.
    test_support::buildAcmeFixture(dir.file("acme.db"));
    writeFile(dir.file("cov.json"), R"({"counts":{"buildings":1}})");
    // A provider's error body, and a model's answer, that quote the key back.
    const auto refusal = [](const std::string& echoed) {
        return fake_llm::reply(401, R"({"error":{"message":"bad key )" + echoed + R"("}})");
    };
    const auto answer = [](const std::string& content) {
        return fake_llm::reply(
            200,
            json({{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}})
                .dump(),
            {{"content-type", "application/json"}});
    };
    const std::vector<std::string> profile = {"document-profile", "--content", "hello"};
    // What a refused call has to show: the status, the machine-readable line and the message with
    // the key replaced. Asking for the text around the mark makes sure that the rest of the
    // provider's explanation is kept and not dropped along with the key.
    const std::vector<std::string> refused_lines = {"LLM HTTP request failed: status=401",
                                                    "LLM_HTTP_FAILURE_JSON=", "bad key [redacted]"};
    const struct {
        std::string label;
        std::vector<std::string> command; // up to the provider's options
        std::string key;
        fake_llm::Step reply;
        std::string error;              // empty: success
        std::vector<std::string> shown; // on standard error
        std::string secret;             // a part of the key that must appear nowhere
    } cases[] = {
        {"a 7-byte key", profile, "Zq7-k9x", refusal("Zq7-k9x"), "HttpRequestFailed", refused_lines,
         "Zq7-k9x"},
        {"a slash escaped", profile, "sk/Zq7w9x3v", refusal(R"(sk\/Zq7w9x3v)"), "HttpRequestFailed",
         refused_lines, "Zq7w9x3v"},
        {"\\u escapes", profile, "Zq7w9x3v-41", refusal(R"(\u005Aq7w9x3v\u002d41)"),
         "HttpRequestFailed", refused_lines, "q7w9x3v"},
        {"percent-encoded and HTML-escaped",
         profile,
         R"(Zq7w9x3v/c"d\e)",
         fake_llm::reply(401, R"(<p>Zq7w9x3v/c&quot;d\e</p> {"error":"Zq7w9x3v%2Fc%22d%5Ce"})"),
         "HttpRequestFailed",
         {"LLM HTTP request failed: status=401 body=<p>[redacted]</p> {\"error\":\"[redacted]\"}",
          "LLM_HTTP_FAILURE_JSON=", "<p>[redacted]</p>"},
         "Zq7w9x3v"},
        {"a qualification that the quoted key keeps from applying",
         {"document-qualify", "--db", "acme.db", "--workspace-id", "acme-corp", "--collection-id",
          "c1", "--taxonomies", "acme-corp::syndic", "--facets", "domain.building"},
         "sk-Zq7w9x3v-qualify",
         answer(R"({"assignments":[{"doc_id":7,"namespace":"sk-Zq7w9x3v-qualify",)"
                R"("dimension":"building","value":"B1"}]})"),
         "InvalidArguments",
         {"QUALIFICATION_APPLY_FAILURE_JSON=", R"("namespace":"[redacted]")"},
         "Zq7w9x3v"},
        {"a business extraction that the quoted key keeps from applying",
         {"document-business-extract", "--db", "acme.db", "--workspace-id", "acme-corp",
          "--collection-id", "c1", "--ontology-id", "acme-corp::syndic", "--expected-coverage-json",
          "cov.json"},
         "sk-Zq7w9x3v-extract",
         answer(R"({"entities_raw":[{"external_id":"b1","entity_type":)"
                R"("\u0073k-Zq7w9x3v-extract","name":"B1"}]})"),
         "InvalidEntityType",
         {"BUSINESS_EXTRACTION_APPLY_FAILURE_JSON=", "[redacted]"},
         "Zq7w9x3v"},
        {"a profile whose risks quote the key",
         profile,
         "sk-Zq7w9x3v-profile",
         answer(R"({"document_kind":"unknown","recommended_splitter":"fallback_recursive",)"
                R"("risks":["sent with sk-Zq7w9x3v-profile"],"confidence":0.5})"),
         "",
         {},
         "Zq7w9x3v"},
    };
    for (const auto& c : cases) {
        // One provider for each row, with a single scripted reply. It has to exist before the
        // arguments are built, since its address goes into --base-url.
        fake_llm::FakeProvider fake({c.reply});
        std::vector<std::string> args = c.command;
        // The key goes in on the command line, which makes it the value the program has to look
        // for in whatever comes back.
        args.insert(args.end(), {"--llm-provider", "openai", "--base-url", fake.baseUrl(),
                                 "--model", "m", "--api-key", c.key});
        const Outcome o = tool(args);
        if (c.error.empty()) {
            EXPECT_EQ(o.status, 0) << c.label << "\n" << o.err;
        } else {
            expectFailure(o, c.error, c.label);
        }
        // Searches for separate pieces, since the full diagnostics contain text that differs from
        // row to row.
        for (const std::string& text : c.shown) {
            EXPECT_NE(o.err.find(text), std::string::npos) << c.label << ": " << text << "\n"
                                                           << o.err;
        }
        // Both streams are searched. The successful profile row relies on the next check, because
        // there the model's answer, risks included, is the command's normal output and no error is
        // printed.
        EXPECT_EQ(o.err.find(c.secret), std::string::npos) << c.label << "\n" << o.err;
        EXPECT_EQ(o.out.find(c.secret), std::string::npos) << c.label << "\n" << o.out;
    }
}

// ---------------------------------------------------------------------------------------------
// Converter command templates: a file name reaches the command as data, wherever it stands

TEST_F(EdgesCli, TemplatePlaceholdersCarryTheFileNameAsData) {
    // The real binary with the templates users wrote; the shell table of the normalisation rules
    // runs every hostile name through every quoting context.
    const std::vector<std::string> hostile = {"plain.pdf",          "a b.pdf",
                                              "it's.pdf",           "say \"hi\".pdf",
                                              "x;touch pwned;.pdf", "$(touch pwned2).pdf",
                                              "`touch pwned3`.pdf", "back\\slash.pdf",
                                              "-lead.pdf",          "a*?.pdf",
                                              "{input}.pdf"};
    // Names for the templates that put the placeholder in double quotes inside a command
    // substitution. They carry single and double spaces, so a lost level of quoting shows, but
    // none of the characters that the shell treats specially.
    const std::vector<std::string> plain = {"plain.pdf", "a b.pdf", "sub dir/a  b.pdf"};
    // Holds the name with a folder in front. Spaces in both parts matter for the template that
    // takes the path apart with dirname and basename.
    fs::create_directory(dir.file("sub dir"));
    // The name as the template receives it: a relative name that begins with "-" comes as "./-".
    const auto arg = [](const std::string& name) {
        // A leading dash would make cat or realpath read the name as an option. With ./ in front
        // it still leads to the same file, so the expected text for -lead.pdf is ./-lead.pdf, and
        // other names stay as they are.
        return name.starts_with("-") ? "./" + name : name;
    };
    // For templates that copy the input with cat: the result must equal the PDF byte for byte,
    // which proves that the right file was opened.
    const auto pdf_bytes = [&](const std::string& name) { return file(name); };
    // For templates that run pdftotext: the text of the sample document, ending in the form feed
    // pdftotext writes after a page. It ignores the name, since all inputs are copies of one file.
    const auto pdf_text = [](const std::string&) {
        return std::string(
            "Quarterly report of the harbour office\nShips counted in March: 412\n\n\f");
    };
    // For templates that print the name itself. The bar marks its end, so a space lost or added at
    // the end would show.
    const auto printed = [&](const std::string& name) { return arg(name) + "|"; };
    // For the here-document templates, where the shell's quoting rules differ from those in an
    // ordinary word. The name has to arrive literally whether the delimiter is quoted or not.
    const auto document_line = [&](const std::string& name) { return "file: " + arg(name) + "\n"; };
    // Each row pairs a template with the names to try and a function giving the expected output
    // for a name. names is a reference to one of the two lists above, which outlive the table.
    const struct {
        std::string label;
        std::string command;
        const std::vector<std::string>& names;
        std::function<std::string(const std::string&)> want;
    } templates[] = {
        {"bare", "cat {input} > {output_text}", hostile, pdf_bytes},
        {"in double quotes", "cat \"{input}\" > \"{output_text}\"", hostile, pdf_bytes},
        {"in single quotes", "cat '{input}' > '{output_text}'", hostile, pdf_bytes},
        {"bare in $(...) in double quotes", "pdftotext \"$(realpath {input})\" \"{output_text}\"",
         hostile, pdf_text},
        {"bare in $(...) in printf's double quotes",
         "printf \"%s|\" \"$(printf %s {input})\" > {output_text}", hostile, printed},
        {"bare in backquotes in double quotes",
         "printf \"%s|\" \"`printf %s {input}`\" > {output_text}", hostile, printed},
        {"in double quotes in $(...) in double quotes",
         "pdftotext \"$(realpath \"{input}\")\" \"{output_text}\"", plain, pdf_text},
        {"in double quotes in two substitutions",
         "cd \"$(dirname \"{input}\")\" && pdftotext \"$(basename \"{input}\")\" \"{output_text}\"",
         plain, pdf_text},
        {"in a here-document", "cat > {output_text} <<EOF\nfile: {input}\nEOF", hostile,
         document_line},
        {"in a here-document with a quoted delimiter",
         "cat > {output_text} <<'EOF'\nfile: {input}\nEOF", hostile, document_line},
    };
    // Counts over all templates and names, so that each run gets an output folder of its own and
    // cannot pass on a file left by an earlier one.
    int run_number = 0;
    for (const auto& t : templates) {
        for (const std::string& name : t.names) {
            const std::string label = t.label + ": " + name;
            // An absolute output directory, so that a template may change directory.
            const std::string out = dir.file("out " + std::to_string(run_number++));
            // The same names come back with each template, and the first use makes the copy.
            // copy_file would throw if the file were already there.
            if (!exists(name)) {
                fs::copy_file(kFixtures + "/documents/text.pdf", dir.file(name));
            }
            // The converter is a shell template in place of a real one. Its result is what the
            // shell made of the placeholders, which lets the check compare exact bytes.
            const Outcome o = tool({"document-normalize", "--input", name, "--output-dir", out,
                                    "--pdf-backend", "deepseek", "--deepseek-command", t.command});
            EXPECT_EQ(o.status, 0) << label << "\n" << o.err;
            // The tool gives the template this file as its output path. Reading it back shows what
            // the command received, where the status alone would also be 0 for a command that
            // wrote the wrong text.
            EXPECT_EQ(readFile(out + "/deepseek-output.md"), t.want(name)) << label;
            // Three of the names contain a touch command, each with its own file. A marker in the
            // working directory or in the output folder would mean that part of a name was run as
            // a command, and its number tells which form of quoting let it through.
            for (const std::string marker : {"pwned", "pwned2", "pwned3"}) {
                EXPECT_FALSE(exists(marker)) << label;
                EXPECT_FALSE(fs::exists(out + "/" + marker)) << label;
            }
        }
    }
    // A name with a line break could end a document whose delimiter is quoted: refused, with
    // nothing made.
    fs::copy_file(kFixtures + "/documents/text.pdf", dir.file("two\nlines.pdf"));
    const std::string out = dir.file("out refused");
    const Outcome refused = tool({"document-normalize", "--input", "two\nlines.pdf", "--output-dir",
                                  out, "--pdf-backend", "deepseek", "--deepseek-command",
                                  "cat > {output_text} <<'EOF'\nfile: {input}\nEOF"});
    // Compares standard error as a whole, unlike expectFailure: nothing else may be printed, since
    // the refusal comes before any converter starts.
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "error: InvalidArguments\n");
    // The output folder is normally made by the command, so its absence shows that the name was
    // refused before any work.
    EXPECT_FALSE(fs::exists(out));
}

// A tool told to stop while a converter runs takes the converter along, with what its shell
// started: nothing is left running for a command that is gone.
TEST_F(EdgesCli, AStoppedToolTakesItsConverterAlong) {
    // The converter command in this test never reads the document. It has to exist so that the
    // tool gets as far as starting the converter.
    fs::copy_file(kFixtures + "/documents/text.pdf", dir.file("x.pdf"));
    // Only a bound that catches "never": each wait below normally ends at once.
    const auto waitUntil = [](const std::function<bool()>& done) {
        for (int i = 0; i < 6000 && !done(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return done();
    };
    // The shell creates the file before it writes the number, so a reader can find it empty or
    // incomplete. The line feed is written last and marks a whole number; until then the answer is
    // 0, which callers take as not there yet.
    const auto pidIn = [&](const std::string& name) {
        const std::string text = file(name);
        return text.ends_with('\n') ? static_cast<pid_t>(std::stol(text)) : pid_t{0};
    };
    // Three signals that ask a program to end: from a service manager, from a closed terminal and
    // from Ctrl-C. Each gets a fresh tool process.
    for (const int number : {SIGTERM, SIGHUP, SIGINT}) {
        const std::string label = "signal " + std::to_string(number);
        // Numbers left from the previous round would satisfy the wait at once, and the signal
        // could then be sent before the new converter had started.
        fs::remove(dir.file("shell.pid"));
        fs::remove(dir.file("sleeper.pid"));
        // The template records the shell's own process number and that of a sleep it starts in the
        // background, then waits. That gives two generations below the tool, and the sleep is long
        // enough not to end by itself during the check.
        test_support::Process tool_process(
            {{QUELLFIN_DOCUMENT_BIN, "document-normalize", "--input", "x.pdf", "--output-dir",
              "out", "--pdf-backend", "deepseek", "--deepseek-command",
              "echo $$ > shell.pid; sleep 43 & echo $! > sleeper.pid; wait"},
             test_support::inheritedEnvironment({"QUELLFIN_"}),
             dir.path().string(),
             {},
             {}});
        // Waiting for both numbers makes sure that the whole chain is running before the signal.
        // The assertion is fatal because the checks below would otherwise use 0 as a process
        // number.
        ASSERT_TRUE(waitUntil([&] { return pidIn("shell.pid") > 0 && pidIn("sleeper.pid") > 0; }))
            << label;
        // The signal goes to the tool alone and not to its process group, so the converter can end
        // only if the tool passes the stop on.
        ASSERT_EQ(::kill(tool_process.pid(), number), 0) << label;
        // The shell convention for a process ended by a signal: 143 for SIGTERM, 129 for SIGHUP
        // and 130 for SIGINT.
        EXPECT_EQ(tool_process.wait(), 128 + number) << label;
        for (const std::string name : {"shell.pid", "sleeper.pid"}) {
            const pid_t pid = pidIn(name);
            // The tool may be gone a moment before its descendants are, so their end is waited for
            // and not demanded at once.
            EXPECT_TRUE(waitUntil([&] { return test_support::processEnded(pid); }))
                << label << ": " << name;
        }
    }
}

// A tool told to stop while it writes an output file removes the file's temporary copy on its way
// out: the old file stays as it was, with nothing half-written beside it.
TEST_F(EdgesCli, AStoppedExportLeavesNoTemporaryFile) {
    ASSERT_EQ(tool({"seed-demo", "--db", "big.db"}).status, 0);
    // Some megabytes of documents, so that the export is still writing when the signal comes.
    test_support::sqliteShell(
        dir.file("big.db"),
        "INSERT INTO collections(collection_id, workspace_id, name) VALUES ('c1', 'default', "
        "'c1'); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
        "INSERT INTO documents_raw(workspace_id, collection_id, doc_id, content) SELECT "
        "'default', 'c1', i, hex(randomblob(10000)) FROM n");
    // Finds temporary files that have a name, by the part the writer puts into it. Where the file
    // system supports files without a name, this list stays empty and the descriptor check below
    // is needed.
    const auto temporaryFiles = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (const std::string name = entry.path().filename().string();
                name.find(".tmp-") != std::string::npos) {
                found.push_back(name);
            }
        }
        return found;
    };
    // Whether the process has an unnamed file of the folder open, its temporary file where the
    // file system makes unnamed ones: the kernel shows it among the process's descriptors as
    // "<folder>/#<inode> (deleted)".
    const std::string unnamed_prefix = fs::canonical(dir.path()).string() + "/#";
    // Walks /proc/<pid>/fd and looks at where each descriptor leads. The process may end or close
    // a file at any moment, so errors are taken as codes and not as exceptions: a folder that
    // vanishes ends the loop, and a single unreadable entry gives an empty path that does not
    // match.
    const auto writingUnnamed = [&](pid_t pid) {
        std::error_code error;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
             !error && it != end; it.increment(error)) {
            std::error_code unreadable;
            if (fs::read_symlink(it->path(), unreadable).string().starts_with(unnamed_prefix)) {
                return true;
            }
        }
        return false;
    };
    // The 400 documents hold 20000 characters each, since hex doubles the 10000 random bytes. That
    // makes some 8 million characters to export for each signal, and the database is only read, so
    // all rounds can share it.
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        const std::string label = "signal " + std::to_string(number);
        bool caught_writing = false;
        // The export may end before its temporary file is seen on a fast machine: it is run
        // again then, a few times at most.
        for (int attempt = 0; attempt < 5 && !caught_writing; ++attempt) {
            // Written again for each attempt, because an export that ended too early has already
            // replaced it. The known short text is how the check below tells the old file from the
            // new one.
            writeFile(dir.file("out.json"), "old");
            test_support::Process export_process(
                {{QUELLFIN_DOCUMENT_BIN, "backup-export", "--db", "big.db", "--workspace-id",
                  "default", "--output", "out.json"},
                 test_support::inheritedEnvironment({"QUELLFIN_"}),
                 dir.path().string(),
                 {},
                 {}});
            // Three ways out: the export has ended, a temporary file with a name has appeared, or
            // the process holds one without a name. Polling each millisecond keeps the delay
            // between the first sight of the file and the signal short.
            while (export_process.running() && temporaryFiles().empty() &&
                   !writingUnnamed(export_process.pid())) {
                std::this_thread::sleep_for(1ms);
            }
            // The loop may have stopped because the export had finished, and then there is nothing
            // to interrupt. The attempt does not count, and caught_writing stays false.
            if (!export_process.running()) {
                continue;
            }
            caught_writing = true;
            ASSERT_EQ(::kill(export_process.pid(), number), 0) << label;
            // Waits for the process before looking at the folder, so that its clean-up is over
            // when the files are checked.
            const int status = export_process.wait();
            // The signal may come just after the commit: the new file is then whole.
            if (file("out.json") != "old") {
                // With the new file already in place, the exit status is left open, since the
                // signal may have arrived before or after the normal end. What must hold is that
                // the document is complete, up to its closing brace.
                EXPECT_TRUE(file("out.json").ends_with("}")) << label;
            } else {
                // The old text is still there, so the export was cut short and has to report the
                // signal: 143 for SIGTERM, 130 for SIGINT, 129 for SIGHUP and 131 for SIGQUIT.
                EXPECT_EQ(status, 128 + number) << label;
            }
            // Holds in both outcomes. A leftover here would pile up in the user's folder with each
            // interrupted export.
            EXPECT_EQ(temporaryFiles(), std::vector<std::string>{}) << label;
        }
        // Without this, a machine fast enough to finish all five attempts would pass the test
        // without having interrupted anything. If it fails for that reason, the database needs
        // more documents.
        EXPECT_TRUE(caught_writing) << label << ": the export always ended first";
    }
}

// ---------------------------------------------------------------------------------------------
// Numbers, texts and documents

TEST_F(EdgesCli, NumbersTextsAndDocuments) {
    // The literal is split because a hexadecimal escape takes in all the hex digits that follow:
    // written in one piece, the a after \xff would become part of the number. The header cell is
    // therefore the two bytes 255 and 97.
    writeFile(dir.file("bad.csv"), "\xff"
                                   "a,b\n1,2\n");
    // A profile in the compact form the program prints, since the last row compares the command's
    // output with this text plus a line feed.
    writeFile(dir.file("p.json"), R"({"document_kind":"technical","recommended_splitter":)"
                                  R"("technical_structure","structure_markers":["heading"],)"
                                  R"("confidence":0.75})");
    test_support::buildAcmeFixture(dir.file("acme.db"));
    writeFile(dir.file("cov.json"), R"({"counts":{"buildings":1}})");
    // One provider serves the whole table. Rows that must fail before a call use its address too,
    // so that a request sent by mistake would arrive here and not at a dead port.
    fake_llm::FakeProvider fake;
    // Spells numbers in ways a model might: a trailing zero, an exponent, a very large value and a
    // negative zero. The envelope row checks how each is written back.
    const std::string model_answer =
        R"({"entities_raw":[{"external_id":"b1","entity_type":"building","name":"B1",)"
        R"("confidence":0.50,"metadata_json":{"a":1E2,"b":1.0,"c":1e300,"d":-0.0,"e":7}}]})";
    // Answers any request with the same text, so the count of requests matters to the test but
    // their order does not.
    fake.setHandler([&](const fake_llm::Request&) {
        return fake_llm::reply(
            200,
            json({{"choices", {{{"message", {{"role", "assistant"}, {"content", model_answer}}}}}}})
                .dump(),
            {{"content-type", "application/json"}});
    });
    // The euro sign takes three bytes in UTF-8. Four of them make 12 bytes, so a cut at an
    // arbitrary byte position can fall inside a character.
    const std::string euro = "\xe2\x82\xac";
    // Declared before the table because the FIFO row's check captures it by reference; the loop
    // sets it just before that row runs.
    std::size_t requests_before_fifo = 0;
    // Most rows stand alone, but the last two change .env for all that follow and must stay at the
    // end. The rows with ids above 9223372036854775807 use values that fit an unsigned 64-bit
    // number but not SQLite's signed one, and check that no database file was made before the
    // refusal.
    const struct {
        std::string label;
        std::vector<std::string> args;
        std::string error; // empty: success
        std::function<void(const Outcome&)> check;
    } cases[] = {
        {"a profile of a header that is not UTF-8 is JSON",
         {"structured-import-profile", "--input", "bad.csv", "--output", "profile.json"},
         "",
         [&](const Outcome&) {
             // A name that is not valid UTF-8 is written as an array of its byte values, here 255
             // and 97, which keeps the document valid JSON without losing the bytes. The second
             // column, valid text, is written as a string.
             EXPECT_EQ(file("profile.json"),
                       R"({"path":"bad.csv","row_count":1,"columns":[{"name":[255,97],)"
                       R"("non_empty":1},{"name":"b","non_empty":1}]})");
         }},
        {"--max-ratio below the smallest double reads as 0",
         {"structured-import-audit-orphans", "--db", "o.db", "--workspace-id", "w1", "--max-ratio",
          "1e-400"},
         "",
         [](const Outcome& o) {
             // 1e-400 is too small for a double and becomes 0, which is accepted. With no entities
             // the ratio is 0 as well, and 0 is still within a threshold of 0.
             EXPECT_EQ(o.out, R"({"orphan_entities":0,"tagged_entities":0,"orphan_ratio":0,)"
                              R"("within_threshold":true,"max_ratio":0})"
                              "\n");
         }},
        {"--max-ratio too large for a double",
         {"structured-import-audit-orphans", "--db", "o.db", "--workspace-id", "w1", "--max-ratio",
          "1e400"},
         "ValueOutOfRange",
         [](const Outcome&) {}},
        {"--max-ratio inf",
         {"structured-import-audit-orphans", "--db", "o.db", "--workspace-id", "w1", "--max-ratio",
          "inf"},
         "InvalidArguments",
         [](const Outcome&) {}},
        {"the middle piece is cut from the unsnapped start",
         {"document-profile", "--content", euro + euro + euro + euro, "--sample-chars", "6",
          "--dry-run"},
         "",
         [&](const Outcome& o) {
             // The expected text has one whole euro sign in the middle piece and one at the end,
             // although the sample of 6 is shorter than the 12 bytes of content. The search
             // includes the headings, so a character too many on either side would break the
             // match. The backslashes are doubled because line breaks appear as escapes in the
             // JSON output.
             EXPECT_NE(o.out.find("[MIDDLE]\\n" + euro + "\\n\\n[END]\\n" + euro),
                       std::string::npos)
                 << o.out;
         }},
        {"a single-batch envelope writes reals plainly",
         {"document-business-extract", "--db", "acme.db", "--workspace-id", "acme-corp",
          "--collection-id", "c1", "--ontology-id", "acme-corp::syndic", "--expected-coverage-json",
          "cov.json", "--llm-provider", "openai", "--base-url", fake.baseUrl(), "--model", "m",
          "--api-key", "sk-numbers-key-0123456789"},
         "",
         [](const Outcome& o) {
             // Reals come back without an exponent: 0.50 as 0.5, 1E2 as 100, 1.0 as 1 and 1e300 as
             // a 1 with 300 zeros. Negative zero keeps its sign. A different number formatter
             // would change these bytes even where the values stayed equal.
             EXPECT_NE(o.out.find(R"("confidence":0.5,"metadata_json":{"a":100,"b":1,"c":1)" +
                                  std::string(300, '0') + R"(,"d":-0,"e":7})"),
                       std::string::npos)
                 << o.out;
         }},
        {"an enqueued doc id above 2^63 - 1",
         {"document-profile-enqueue", "--db", "queue.db", "--content-file", "bad.csv",
          "--workspace-id", "w", "--collection-id", "c", "--doc-id", "18446744073709551615"},
         "ValueOutOfRange",
         [&](const Outcome&) { EXPECT_FALSE(exists("queue.db")); }},
        {"a search table id above 2^63 - 1",
         {"search-embedding-batch", "--db", "search.db", "--table-id", "9223372036854775808",
          "--embedding-base-url", fake.baseUrl(), "--embedding-model", "m"},
         "ValueOutOfRange",
         [&](const Outcome&) { EXPECT_FALSE(exists("search.db")); }},
        {"a contextual search table id of 2^64 - 1",
         {"document-profile-worker", "--db", "worker.db", "--contextual-search-table-id",
          "18446744073709551615", "--mock-profile-json", "p.json"},
         "ValueOutOfRange",
         [&](const Outcome&) { EXPECT_FALSE(exists("worker.db")); }},
        {"a FIFO .env ends a live call at once",
         {"document-profile", "--content", "hello", "--llm-provider", "openai", "--base-url",
          fake.baseUrl(), "--model", "m", "--api-key", "sk-fifo-key-0123456789"},
         "BadRequest",
         [&](const Outcome&) { EXPECT_EQ(fake.requests().size(), requests_before_fifo); }},
        // Last: from here on ".env" is a directory that no command can read.
        {"a mock profile needs no .env",
         {"document-profile", "--content", "hello", "--mock-profile-json", "p.json"},
         "",
         [&](const Outcome& o) { EXPECT_EQ(o.out, file("p.json") + "\n"); }},
    };
    for (const auto& c : cases) {
        // The FIFO is made just before its row, because the envelope row above also makes a live
        // call and must not meet it. Nobody writes to the FIFO, so a plain open for reading would
        // hang and the test with it.
        if (c.label == "a FIFO .env ends a live call at once") {
            // Earlier rows have already reached the provider, so the check compares with the count
            // at this moment and not with zero.
            requests_before_fifo = fake.requests().size();
            ASSERT_EQ(::mkfifo(dir.file(".env").c_str(), 0600), 0);
        }
        // A folder in place of the file cannot be read as a file by any user, root included, while
        // removing permissions would not stop root. If the mock path still looked at .env, the row
        // would fail.
        if (c.label == "a mock profile needs no .env") {
            fs::remove(dir.file(".env"));
            fs::create_directory(dir.file(".env"));
        }
        const Outcome o = tool(c.args);
        if (c.error.empty()) {
            EXPECT_EQ(o.status, 0) << c.label << "\n" << o.err;
        } else {
            expectFailure(o, c.error, c.label);
        }
        SCOPED_TRACE(c.label);
        c.check(o);
    }
}

// Every command that calls a model reads --temperature the same way: a decimal number with at
// most one sign, finite as a float. Run where no model is called: a dry run, a mock profile, an
// envelope from a file.
TEST_F(EdgesCli, EveryCommandReadsTheTemperatureAlike) {
    // The extraction command works on this database. The other databases named in the list below
    // are not prepared here.
    test_support::buildAcmeFixture(dir.file("acme.db"));
    // Lets the extraction run without a model. The four accepted temperatures apply the same
    // document again each time, so this also relies on a repeated extraction being accepted.
    writeFile(dir.file("b9.json"), R"({"entities_raw":[{"external_id":"b9","entity_type":)"
                                   R"("building","name":"B9"}]})");
    writeFile(dir.file("p.json"), R"({"document_kind":"technical","recommended_splitter":)"
                                  R"("technical_structure","structure_markers":["heading"],)"
                                  R"("confidence":0.75})");
    // Each list is complete apart from the temperature. A new command that takes --temperature
    // belongs here, in a form that needs no provider, so that it cannot drift from the others.
    const std::vector<std::vector<std::string>> commands = {
        {"document-profile", "--content", "hello", "--dry-run"},
        {"document-profile-worker", "--db", "worker.db", "--mock-profile-json", "p.json"},
        {"document-qualify", "--db", "qualify.db", "--workspace-id", "w", "--collection-id", "c",
         "--taxonomies", "t", "--facets", "a.b", "--dry-run"},
        {"document-business-extract", "--db", "acme.db", "--workspace-id", "acme-corp",
         "--collection-id", "c1", "--ontology-id", "acme-corp::syndic", "--input-json", "b9.json"},
    };
    // The rows cover the reading of the number, not its usefulness: -1 is accepted as a
    // well-formed value. 1e400 has the right form but is not finite, + has no digits, and ++1 has
    // one sign too many.
    const struct {
        std::string temperature;
        std::string error; // empty: accepted
    } rows[] = {
        {"+0.5", ""},
        {"0.5", ""},
        {"-1", ""},
        {".5", ""},
        {"1e400", "InvalidArguments"},
        {"+", "InvalidArguments"},
        {"++1", "InvalidArguments"},
    };
    // Runs all pairs of value and command. The inner loop copies the command, because the option
    // is appended to it and the next row needs the list without it.
    for (const auto& row : rows) {
        for (std::vector<std::string> command : commands) {
            // Built before the option is appended, from the command's name and the value, so that
            // a failure names the pair.
            const std::string label = command[0] + " --temperature " + row.temperature;
            command.insert(command.end(), {"--temperature", row.temperature});
            const Outcome o = tool(command);
            if (row.error.empty()) {
                EXPECT_EQ(o.status, 0) << label << "\n" << o.err;
            } else {
                expectFailure(o, row.error, label);
            }
        }
    }
}

} // namespace
} // namespace edges_cli_test
