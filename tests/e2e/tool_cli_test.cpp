// End-to-end tests of quellfin-document: the real binary run as a process on temporary
// databases, with its standard output, standard error and exit status compared byte for byte.
#include "store/facet_sqlite.hpp"
#include "store/workspace_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

namespace tool_cli_test {
namespace {

namespace fs = std::filesystem;
using facet_sqlite::Database;
using facet_sqlite::Statement;
using test_support::expectToolFailure;
using test_support::expectToolSuccess;
using test_support::Outcome;
using test_support::runDocumentTool;
using test_support::scalar;
using test_support::text;
using test_support::writeFile;

// The schema install is the slowest step of a command under the sanitizers, so it runs once per
// suite; each test starts from a copy of that file.
class ToolCli : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite. The connection is a temporary that ends with
    // its statement, so the template file is closed before a test copies it.
    static void SetUpTestSuite() {
        template_dir_ = new test_support::TempDir();
        Database::open(templatePath()).applyStandaloneSchema();
    }
    static void TearDownTestSuite() {
        delete template_dir_;
        template_dir_ = nullptr;
    }
    // Usable only between SetUpTestSuite and TearDownTestSuite, since it goes through
    // template_dir_.
    static std::string templatePath() { return template_dir_->file("schema.sqlite"); }

    // A database with the schema installed.
    std::string freshDb(const std::string& name = "db.sqlite") {
        const std::string path = dir_.file(name);
        // copy_file throws when the target exists, so a test that needs a second database has to
        // pass a different name.
        fs::copy_file(templatePath(), path);
        return path;
    }

    test_support::TempDir dir_;

  private:
    // A pointer and not an object, so that the directory is created and removed at the suite's
    // set-up and tear-down and not at program start and exit.
    static test_support::TempDir* template_dir_;
};

test_support::TempDir* ToolCli::template_dir_ = nullptr;

// ---------------------------------------------------------------------------------------------
// Dispatch

TEST_F(ToolCli, NoOrUnknownCommandWordPrintsUsageAndFails) {
    // No word at all, a capital letter and a trailing space: command words are matched exactly,
    // without folding case or trimming.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{}, {"Traverse"}, {"traverse "}}) {
        const Outcome o = runDocumentTool(args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        // The usage text goes to standard error and the error line comes last. Standard output
        // stays empty, so a caller that reads it gets no stray text.
        ASSERT_TRUE(o.err.starts_with("usage:\n")) << o.err;
        ASSERT_TRUE(o.err.ends_with("\n" + std::string("error: InvalidArguments\n"))) << o.err;
        // Counts the line breaks of the whole error output, that is the usage text with its
        // heading and the closing error line. Adding or removing a usage line means changing this
        // number.
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 61);
        // One line of the usage text is checked in full. The line breaks at both ends make sure
        // that it stands alone and is not part of a longer line.
        EXPECT_NE(o.err.find("\n  loomcore-standalone-tool graph-path --db <sqlite_path> --source "
                             "<name> --target <name> [--edge-label <label> ...] [--max-depth "
                             "<n>]\n"),
                  std::string::npos);
    }
}

TEST_F(ToolCli, BadOptionsFailWithoutUsage) {
    const std::string db = freshDb();
    // An option and its value are separate arguments, so "--db=" joined to a path is refused.
    // Values are matched exactly, so "Outbound" with a capital is no direction. The value 256 is
    // one past the largest that fits in eight bits.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"traverse"},
             {"traverse", "--db"},
             {"traverse", "--db=" + db, "--start", "A"},
             // "--start" becomes the path; "A" is then read as an option name.
             {"traverse", "--db", "--start", "A", "x"},
             {"traverse", "--db", db, "--start", "A", "--direction", "Outbound"},
             {"collection-create", "--db", db, "--workspace-id", "w", "--collection-id", "c",
              "--name", "n", "--chunk-bits", "256"},
         }) {
        SCOPED_TRACE(::testing::PrintToString(args));
        expectToolFailure(runDocumentTool(args), "InvalidArguments");
    }
}

// ---------------------------------------------------------------------------------------------
// traverse

constexpr std::string_view kGraphSql = R"sql(
INSERT INTO graph_entity(entity_id, entity_type, name, metadata_json) VALUES
  (1, 'person', 'A', '{"label":"Alpha"}'), (2, 'person', 'B', '{}'), (3, 'person', 'C', '{}'),
  (4, 'person', 'D', '{}'), (5, 'thing', '42', '{}');
INSERT INTO graph_relation(relation_id, relation_type, source_id, target_id, confidence) VALUES
  (1, 'knows', 1, 2, 0.9), (2, 'knows', 2, 3, 1.0), (3, 'likes', 1, 4, 0.5),
  (4, 'likes', 4, 3, 0.5);
)sql";

// Returns its argument so that it can be wrapped around freshDb() in one expression. The path must
// already hold the schema.
std::string graphDb(const std::string& path) {
    Database::open(path).exec(kGraphSql);
    return path;
}

// The row of the start node: depth 0, a path of itself and no edge label, as no relation led to
// it. A is shown as "Alpha" because its metadata has a label, while the other nodes have empty
// metadata and are shown by name. The metadata is a JSON text inside a JSON string, hence the
// escaped quotes.
constexpr std::string_view kRowA = R"({"node_id":"A","node_label":"Alpha","node_type":"entity",)"
                                   R"("metadata_json":"{\"label\":\"Alpha\"}","edge_label":null,)"
                                   R"("depth":0,"path":["A"]})";

// The rows come level by level: B and D at depth 1, then C at depth 2. C can be reached through B
// and through D but is listed once, with the path through B.
TEST_F(ToolCli, TraverseWithoutEdgeLabelFollowsEveryRelationType) {
    const std::string db = graphDb(freshDb());
    expectToolSuccess(
        runDocumentTool({"traverse", "--db", db, "--start", "A"}),
        std::string(R"({"target_found":false,"rows":[)") + std::string(kRowA) +
            R"(,{"node_id":"B","node_label":"B","node_type":"entity","metadata_json":"{}",)"
            R"("edge_label":"knows","depth":1,"path":["A","B"]})"
            R"(,{"node_id":"D","node_label":"D","node_type":"entity","metadata_json":"{}",)"
            R"("edge_label":"likes","depth":1,"path":["A","D"]})"
            R"(,{"node_id":"C","node_label":"C","node_type":"entity","metadata_json":"{}",)"
            R"("edge_label":"knows","depth":2,"path":["A","B","C"]})"
            "]}\n");
}

TEST_F(ToolCli, TraverseOptions) {
    const std::string db = graphDb(freshDb());
    struct Case {
        std::vector<std::string> extra;
        std::string out;
    };
    // With a target and the label "likes" the walk has to go A, D, C, and target_found turns true.
    // Inbound from A gives the start row alone, because no relation in the graph points to A.
    // Depth 0 also stops at the start.
    const Case cases[] = {
        {{"--edge-label", "likes", "--depth", "1"},
         std::string(R"({"target_found":false,"rows":[)") + std::string(kRowA) +
             R"(,{"node_id":"D","node_label":"D","node_type":"entity","metadata_json":"{}",)"
             R"("edge_label":"likes","depth":1,"path":["A","D"]})"
             "]}\n"},
        {{"--depth", "0"},
         std::string(R"({"target_found":false,"rows":[)") + std::string(kRowA) + "]}\n"},
        {{"--target", "C", "--edge-label", "likes"},
         std::string(R"({"target_found":true,"rows":[)") + std::string(kRowA) +
             R"(,{"node_id":"D","node_label":"D","node_type":"entity","metadata_json":"{}",)"
             R"("edge_label":"likes","depth":1,"path":["A","D"]})"
             R"(,{"node_id":"C","node_label":"C","node_type":"entity","metadata_json":"{}",)"
             R"("edge_label":"likes","depth":2,"path":["A","D","C"]})"
             "]}\n"},
        {{"--direction", "inbound"},
         std::string(R"({"target_found":false,"rows":[)") + std::string(kRowA) + "]}\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"traverse", "--db", db, "--start", "A"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        expectToolSuccess(runDocumentTool(args), c.out);
    }
    // A start name that does not exist is a success with no rows, not an error.
    expectToolSuccess(runDocumentTool({"traverse", "--db", db, "--start", "nobody"}),
                      "{\"target_found\":false,\"rows\":[]}\n");
}

// C has two incoming relations and A reaches it through both B and D: the inbound walk returns
// rows beyond its start, each reached against a relation's direction.
TEST_F(ToolCli, TraverseInboundFollowsRelationsBackToTheirSources) {
    const std::string db = graphDb(freshDb());
    // Builds one expected row. The edge and the path are passed as finished JSON, so the start row
    // can pass null where the others pass a quoted label. Node A is the one node with metadata of
    // its own.
    const auto row = [](std::string_view node, std::string_view label, std::string_view edge,
                        int depth, std::string_view path) {
        return R"({"node_id":")" + std::string(node) + R"(","node_label":")" + std::string(label) +
               R"(","node_type":"entity","metadata_json":")" +
               (node == "A" ? R"({\"label\":\"Alpha\"})" : std::string("{}")) +
               R"(","edge_label":)" + std::string(edge) + R"(,"depth":)" + std::to_string(depth) +
               R"(,"path":)" + std::string(path) + "}";
    };
    // C is the target of relation 2 from B and of relation 4 from D, so both appear at depth 1. A
    // then follows at depth 2 through B, by relation 1, which is why its edge label is "knows".
    expectToolSuccess(
        runDocumentTool({"traverse", "--db", db, "--start", "C", "--direction", "inbound"}),
        R"({"target_found":false,"rows":[)" + row("C", "C", "null", 0, R"(["C"])") + "," +
            row("B", "B", R"("knows")", 1, R"(["C","B"])") + "," +
            row("D", "D", R"("likes")", 1, R"(["C","D"])") + "," +
            row("A", "Alpha", R"("knows")", 2, R"(["C","B","A"])") + "]}\n");
    // With "likes" alone, relation 2 is out of play and the walk goes back from C to D and on to
    // A.
    expectToolSuccess(runDocumentTool({"traverse", "--db", db, "--start", "C", "--direction",
                                       "inbound", "--edge-label", "likes", "--target", "A"}),
                      R"({"target_found":true,"rows":[)" + row("C", "C", "null", 0, R"(["C"])") +
                          "," + row("D", "D", R"("likes")", 1, R"(["C","D"])") + "," +
                          row("A", "Alpha", R"("likes")", 2, R"(["C","D","A"])") + "]}\n");
}

TEST_F(ToolCli, TraverseErrors) {
    const std::string missing = dir_.file("missing.sqlite");
    const std::string empty = dir_.file("empty.sqlite");
    writeFile(empty, "");
    // A malformed depth is reported before the required options are looked at.
    expectToolFailure(runDocumentTool({"traverse", "--depth", "x"}), "InvalidCharacter");
    // The number is 2^64, one more than an unsigned 64-bit integer can hold.
    expectToolFailure(runDocumentTool({"traverse", "--depth", "18446744073709551616"}), "Overflow");
    expectToolFailure(runDocumentTool({"traverse", "--db", missing, "--start", "A"}), "OpenFailed");
    EXPECT_FALSE(fs::exists(missing));
    // SQLite accepts a file of zero bytes as an empty database, so opening succeeds. The error
    // comes with the first statement, whose tables are not there, and traverse does not install
    // them.
    expectToolFailure(runDocumentTool({"traverse", "--db", empty, "--start", "A"}),
                      "PrepareFailed");
}

// ---------------------------------------------------------------------------------------------
// workspace-create, collection-create, ontology-attach, workspace-export

TEST_F(ToolCli, WorkspaceCollectionAndOntologyRows) {
    const std::string db = dir_.file("new.sqlite"); // these commands install the schema
    // The collection needs its workspace row (foreign keys are on).
    expectToolFailure(runDocumentTool({"collection-create", "--db", db, "--workspace-id",
                                       "Mon Équipe", "--collection-id", "c1", "--name", "Docs"}),
                      "StepFailed");

    // "Mon Équipe" is stored as mon-equipe: lower case, without the accent and with a hyphen for
    // the space. The message shows the stored form, not the typed one.
    expectToolSuccess(runDocumentTool({"workspace-create", "--db", db, "--workspace-id",
                                       "Mon Équipe", "--label", "Team", "--profile", "legal"}),
                      "workspace mon-equipe ready\n");
    expectToolSuccess(
        runDocumentTool({"collection-create", "--db", db, "--workspace-id", "MON ÉQUIPE",
                         "--collection-id", "c1", "--name", "Docs", "--chunk-bits", "12"}),
        "collection c1 ready in workspace mon-equipe\n");
    // The same id with a new name renames it.
    expectToolSuccess(runDocumentTool({"collection-create", "--db", db, "--workspace-id",
                                       "mon-equipe", "--collection-id", "c1", "--name", "Papers"}),
                      "collection c1 ready in workspace mon-equipe\n");
    // Both calls name the same collection and ontology, so the second changes the role of the
    // existing link instead of adding another.
    for (const std::string role : {"primary", "secondary"}) {
        expectToolSuccess(runDocumentTool({"ontology-attach", "--db", db, "--workspace-id",
                                           "Mon Équipe", "--collection-id", "c1", "--ontology-id",
                                           "mon-equipe::default", "--role", role}),
                          "ontology mon-equipe::default attached to c1 (" + role + ")\n");
    }

    const Database check = Database::openReadOnly(db);
    EXPECT_EQ(text(check, "SELECT label || '|' || domain_profile || '|' || status FROM workspaces "
                          "WHERE workspace_id = 'mon-equipe'"),
              "Team|legal|active");
    EXPECT_EQ(text(check, "SELECT default_ontology_id FROM workspace_settings WHERE workspace_id "
                          "= 'mon-equipe'"),
              "mon-equipe::default");
    EXPECT_EQ(text(check, "SELECT name || '|' || chunk_bits || '|' || default_language FROM "
                          "collections WHERE collection_id = 'c1'"),
              "Papers|8|english");
    // Were there two links, group_concat would return both roles, so this also checks that a
    // single row is left.
    EXPECT_EQ(text(check, "SELECT group_concat(role) FROM collection_ontologies WHERE "
                          "collection_id = 'c1'"),
              "secondary");
}

// None of these calls gives --db, so an error about the workspace id shows that the id is looked
// at before the missing option.
TEST_F(ToolCli, WorkspaceIdIsCheckedBeforeTheDatabaseOption) {
    for (const std::string word : {"workspace-create", "workspace-export", "ontology-attach"}) {
        expectToolFailure(runDocumentTool({word, "--workspace-id", "!!!"}), "InvalidWorkspaceId");
    }
    // An id of 324 characters is refused with an error name of its own, again ahead of the missing
    // --db.
    expectToolFailure(
        runDocumentTool({"workspace-create", "--workspace-id", std::string(324, 'a')}),
        "OutOfMemory");
}

TEST_F(ToolCli, WorkspaceExportPrintsTheModelDocument) {
    const std::string db = freshDb();
    expectToolSuccess(runDocumentTool({"workspace-create", "--db", db, "--workspace-id", "Acme"}),
                      "workspace acme ready\n");
    // The library's export of the stored workspace, plus a line break, is what the tool must
    // print. The check for its first line guards against comparing two texts that are both empty
    // or both wrong.
    const std::string expected =
        workspace_sqlite::exportWorkspaceModelToon(Database::openReadOnly(db), "acme") + "\n";
    ASSERT_TRUE(expected.starts_with("kind: workspace_export\n"));
    expectToolSuccess(runDocumentTool({"workspace-export", "--db", db, "--workspace-id", "ACME"}),
                      expected);
    // The same document must come out when the id is given to the lookup by domain.
    expectToolSuccess(runDocumentTool({"workspace-export-by-domain", "--db", db,
                                       "--domain-or-workspace", "acme"}),
                      expected);
    expectToolFailure(runDocumentTool({"workspace-export-by-domain", "--db", db,
                                       "--domain-or-workspace", "nowhere"}),
                      "InvalidArguments");
    const std::string missing = dir_.file("missing.sqlite");
    expectToolFailure(
        runDocumentTool({"workspace-export", "--db", missing, "--workspace-id", "acme"}),
        "OpenFailed");
    EXPECT_FALSE(fs::exists(missing));
}

// ---------------------------------------------------------------------------------------------
// Queue commands

// Timestamps are the wall clock; they are checked for order and then blanked.
std::string blankTimes(const std::string& json, std::int64_t vt) {
    // Static, so the expression is compiled once and not at each call.
    static const std::regex enq(R"("enqueued_at_unix":(\d+),"vt_until_unix":(\d+))");
    std::string out;
    auto begin = std::sregex_iterator(json.begin(), json.end(), enq);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        const std::int64_t enqueued = std::stoll(m[1].str());
        const std::int64_t until = std::stoll(m[2].str());
        EXPECT_GE(until - enqueued, vt);
        EXPECT_LE(until - enqueued, vt + 60);
        // Copies the text between the previous match and this one. Here last is the end of the
        // previous match, or 0 at the start.
        out += json.substr(last, static_cast<std::size_t>(m.position()) - last);
        out += R"("enqueued_at_unix":T,"vt_until_unix":T)";
        last = static_cast<std::size_t>(m.position() + m.length());
    }
    // The rest after the final match. Without any match last is still 0 and the JSON is returned
    // unchanged.
    return out + json.substr(last);
}

// Follows messages through sending, reading, archiving and deleting. The steps build on each
// other: the message numbers and read counts expected later depend on the commands before them.
TEST_F(ToolCli, QueueRoundTrip) {
    const std::string db = freshDb();
    // Puts the shared options right after the command word, so args must not be empty.
    const auto q = [&](std::vector<std::string> args) {
        args.insert(args.begin() + 1, {"--db", db, "--queue", "jobs"});
        return runDocumentTool(args);
    };
    expectToolSuccess(q({"queue-send", "--message", "{\"doc\":1}"}), "{\"msg_id\":1}\n");
    expectToolSuccess(q({"queue-send", "--message", "tab\there \"q\""}), "{\"msg_id\":2}\n");
    // A read with limit 0 takes nothing and hides nothing. The full read that follows still finds
    // both messages, with a read count of 1.
    expectToolSuccess(q({"queue-read", "--limit", "0"}), "{\"queue\":\"jobs\",\"messages\":[]}\n");

    Outcome first = q({"queue-read"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(blankTimes(first.out, 30),
              R"({"queue":"jobs","messages":[)"
              R"({"msg_id":1,"read_ct":1,"enqueued_at_unix":T,"vt_until_unix":T,)"
              R"("message":"{\"doc\":1}"},)"
              R"({"msg_id":2,"read_ct":1,"enqueued_at_unix":T,"vt_until_unix":T,)"
              R"("message":"tab\there \"q\""}]})"
              "\n");
    // Hidden for the default 30 s.
    expectToolSuccess(q({"queue-read"}), "{\"queue\":\"jobs\",\"messages\":[]}\n");

    // Archiving and deleting are separate marks on a message. Each reports true the first time and
    // false when repeated, and an archived message can still be deleted.
    expectToolSuccess(q({"queue-archive", "--msg-id", "1"}), "{\"ok\":true}\n");
    expectToolSuccess(q({"queue-archive", "--msg-id", "1"}), "{\"ok\":false}\n");
    expectToolSuccess(q({"queue-delete", "--msg-id", "1"}), "{\"ok\":true}\n");
    expectToolSuccess(q({"queue-delete", "--msg-id", "1"}), "{\"ok\":false}\n");

    // A zero timeout leaves the messages visible: the next read takes them again.
    expectToolSuccess(
        runDocumentTool({"queue-send", "--db", db, "--queue", "fast", "--message", "m"}),
        "{\"msg_id\":3}\n");
    // A timeout of -5 acts as zero. blankTimes is called with 0 here, so it would report a time of
    // visibility that lies before the sending. Reading twice and seeing the counts 1 and 2 shows
    // that the message stayed visible.
    for (const std::string ct : {"1", "2"}) {
        const Outcome o =
            runDocumentTool({"queue-read", "--db", db, "--queue", "fast", "--vt", "-5"});
        EXPECT_EQ(blankTimes(o.out, 0),
                  R"({"queue":"fast","messages":[{"msg_id":3,"read_ct":)" + ct +
                      R"(,"enqueued_at_unix":T,"vt_until_unix":T,"message":"m"}]})"
                      "\n");
    }

    // Mutating a queue that never existed registers its name.
    expectToolSuccess(
        runDocumentTool({"queue-delete", "--db", db, "--queue", "ghost", "--msg-id", "1"}),
        "{\"ok\":false}\n");
    const Database check = Database::openReadOnly(db);
    EXPECT_EQ(scalar(check, "SELECT COUNT(*) FROM queue_registry WHERE queue_name = 'ghost'"), 1);
    // The row is still there after both commands, with both flags set, so 1 + 1 gives 2. Deleting
    // marks a message and does not remove it.
    EXPECT_EQ(scalar(check, "SELECT deleted + archived FROM queue_messages WHERE msg_id = 1"), 2);
}

TEST_F(ToolCli, QueueErrors) {
    const std::string db = freshDb();
    const std::string missing = dir_.file("missing.sqlite");
    const std::string bare = dir_.file("bare.sqlite");
    // Creates a database without the schema. The queue commands do not install it, so on this file
    // queue-send fails at its first statement, while on a missing file it already fails to open.
    Database::open(bare);
    expectToolFailure(
        runDocumentTool({"queue-send", "--db", missing, "--queue", "q", "--message", "m"}),
        "OpenFailed");
    EXPECT_FALSE(fs::exists(missing));
    expectToolFailure(
        runDocumentTool({"queue-send", "--db", bare, "--queue", "q", "--message", "m"}),
        "PrepareFailed");
    // The bad number is reported although --db and --queue are missing too, so numbers are parsed
    // before the required options are checked.
    expectToolFailure(runDocumentTool({"queue-archive", "--msg-id", "abc"}), "InvalidCharacter");
    // Twenty nines are beyond 2^64, which is about 1.8 * 10^19.
    expectToolFailure(runDocumentTool({"queue-read", "--db", db, "--queue", "q", "--limit",
                                       "99999999999999999999"}),
                      "Overflow");
    expectToolFailure(runDocumentTool({"queue-delete", "--db", db, "--queue", "q"}),
                      "InvalidArguments");
}

// The tool sets no journal mode of its own: a file it made keeps the rollback journal, and one
// the backend put in WAL stays in WAL, through a command that makes the file or installs the
// schema and writes a row, and one that only reads.
TEST_F(ToolCli, CommandsKeepTheJournalModeOfTheFile) {
    for (const bool wal : {false, true}) {
        SCOPED_TRACE(wal ? "wal" : "rollback journal");
        const std::string db = dir_.file(wal ? "wal.sqlite" : "journal.sqlite");
        if (wal) {
            // WAL mode is recorded in the database file, so it outlives this temporary connection.
            // In the other round the file does not exist yet and the tool creates it.
            Database::open(db).exec("PRAGMA journal_mode = WAL");
        }
        expectToolSuccess(runDocumentTool({"workspace-create", "--db", db, "--workspace-id", "w"}),
                          "workspace w ready\n");
        ASSERT_EQ(runDocumentTool({"search-compact-info", "--db", db}).status, 0);
        // "delete" is SQLite's name for its default rollback journal, which is deleted at the end
        // of a transaction.
        EXPECT_EQ(text(Database::open(db), "PRAGMA journal_mode"), wal ? "wal" : "delete");
    }
}

// The backend writes the same file: a command waits out a short write lock of another
// connection and fails as locked only when the lock outlasts its 1000 ms wait. The short lock is
// held for 600 ms from before the start: longer than the tool takes to start and reach its write,
// so without a wait it fails, yet short enough to leave most of the wait unused.
TEST_F(ToolCli, QueueSendWaitsForAShortWriteLockAndFailsOnALongOne) {
    const std::string db = freshDb();
    // Not const, as the lock is taken and released on this one connection during the whole test.
    Database holder = Database::open(db);
    // The backend keeps its file in WAL mode; the mode stays with the file.
    holder.exec("PRAGMA journal_mode = WAL");
    const auto send = [&](std::string_view message) {
        return runDocumentTool(
            {"queue-send", "--db", db, "--queue", "jobs", "--message", std::string(message)});
    };

    // IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first write.
    // The inserted row later shows that the holder's own transaction went through.
    holder.exec("BEGIN IMMEDIATE; INSERT INTO queue_registry(queue_name) VALUES ('held')");
    // The main thread is busy waiting for the tool, so another thread has to end the transaction.
    // The two threads share holder without a lock of their own, which works because the main
    // thread leaves it alone until the join.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        holder.exec("COMMIT");
    });
    const Outcome waited = send("first");
    // The join comes before the check and before holder is used again. It is also needed for the
    // thread object itself, as destroying a thread that has not been joined ends the program.
    release.join();
    expectToolSuccess(waited, "{\"msg_id\":1}\n");

    // This lock is held until the tool has exited, so it outlasts the wait, however slow the
    // machine is.
    holder.exec("BEGIN IMMEDIATE");
    const Outcome locked = send("second");
    holder.exec("ROLLBACK");
    expectToolFailure(locked, "StepFailed");
    // One message, the first. The command that failed on the lock left nothing behind.
    EXPECT_EQ(scalar(holder, "SELECT COUNT(*) FROM queue_messages"), 1);
    EXPECT_EQ(scalar(holder, "SELECT COUNT(*) FROM queue_registry WHERE queue_name = 'held'"), 1);
}

// ---------------------------------------------------------------------------------------------
// graph-path

std::string pathDoc(std::string_view source, std::string_view target, std::string_view found) {
    // The start and end of a graph-path document. The part passed as found must not end in a line
    // break, since one is added here.
    return "kind: graph_path\nsource_name: " + std::string(source) +
           "\ntarget_name: " + std::string(target) + "\n" + std::string(found) + "\n";
}

// When no path is found hops is null, whereas a path from an entity to itself has 0 hops. Both
// come with an empty segment list, whose heading has no column names.
constexpr std::string_view kNotFound = "target_found: false\nhops: null\nsegments[0\t]:";
constexpr std::string_view kSelf = "target_found: true\nhops: 0\nsegments[0\t]:";
// For paths of two segments only, because the count stands in the heading. Each path found between
// two different entities in this test has that length.
constexpr std::string_view kSegmentsHeader =
    "segments[2\t]{relation_id\trelation_type\tsource_id\tsource_name\ttarget_id\ttarget_name\t"
    "confidence}:\n";

TEST_F(ToolCli, GraphPathDocuments) {
    const std::string db = graphDb(freshDb());
    // The confidence 0.9 comes back as 0.8999999761581421, the 32-bit float closest to 0.9 written
    // with the digits of a double. The values 1 and 0.5 are exact in binary and print unchanged.
    const std::string via_b = "target_found: true\nhops: 2\n" + std::string(kSegmentsHeader) +
                              "  1\tknows\t1\tA\t2\tB\t0.8999999761581421\n"
                              "  2\tknows\t2\tB\t3\tC\t1";
    const std::string via_d = "target_found: true\nhops: 2\n" + std::string(kSegmentsHeader) +
                              "  3\tlikes\t1\tA\t4\tD\t0.5\n"
                              "  4\tlikes\t4\tD\t3\tC\t0.5";
    struct Case {
        std::string source;
        std::string target;
        std::vector<std::string> extra;
        std::string body;
    };
    // C is two hops from A, so a depth of 1 finds nothing. Repeated --edge-label options add up:
    // with both labels allowed the result is the same as with no filter. An unknown label is not
    // an error, it just leaves no path.
    const Case cases[] = {
        // Two shortest paths: the lower relation id at A wins.
        {"A", "C", {}, via_b},
        {"A", "C", {"--max-depth", "1"}, std::string(kNotFound)},
        {"A", "C", {"--edge-label", "likes"}, via_d},
        {"A", "C", {"--edge-label", "likes", "--edge-label", "knows"}, via_b},
        {"A", "C", {"--edge-label", "none"}, std::string(kNotFound)},
        // Relations are followed from source to target only.
        {"C", "A", {}, std::string(kNotFound)},
        {"A", "A", {"--max-depth", "0"}, std::string(kSelf)},
        // An id and a name of the same entity; the reference is echoed as typed.
        {"1", "A", {"--max-depth", "0"}, std::string(kSelf)},
        // No entity has id 42, so the text is tried as a name.
        {"42", "42", {}, std::string(kSelf)},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"graph-path", "--db",     db,      "--source",
                                      c.source,     "--target", c.target};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        expectToolSuccess(runDocumentTool(args), pathDoc(c.source, c.target, c.body));
    }
}

TEST_F(ToolCli, GraphPathErrors) {
    const std::string db = graphDb(freshDb());
    const std::string missing = dir_.file("missing.sqlite");
    // An entity that does not exist is an error here, at either end, unlike in traverse, where an
    // unknown start gives an empty result.
    expectToolFailure(runDocumentTool({"graph-path", "--db", db, "--source", "A", "--target", "Z"}),
                      "MissingRow");
    expectToolFailure(runDocumentTool({"graph-path", "--db", db, "--source", "Z", "--target", "A"}),
                      "MissingRow");
    expectToolFailure(runDocumentTool({"graph-path", "--db", db, "--source", "A"}),
                      "InvalidArguments");
    // The depth option of this command is --max-depth. The --depth of traverse is unknown to it
    // and refused.
    expectToolFailure(runDocumentTool({"graph-path", "--db", db, "--source", "A", "--target", "C",
                                       "--depth", "2"}),
                      "InvalidArguments");
    expectToolFailure(runDocumentTool({"graph-path", "--db", db, "--source", "A", "--target", "C",
                                       "--max-depth"}),
                      "InvalidArguments");
    // An empty text is not a number, and this is reported although the other options are missing.
    expectToolFailure(runDocumentTool({"graph-path", "--max-depth", ""}), "InvalidCharacter");
    // Nothing is created behind a mistyped path.
    expectToolFailure(
        runDocumentTool({"graph-path", "--db", missing, "--source", "A", "--target", "C"}),
        "OpenFailed");
    EXPECT_FALSE(fs::exists(missing));
}

// ---------------------------------------------------------------------------------------------
// bootstrap-from-sql

TEST_F(ToolCli, BootstrapEmptyScriptOnNewDatabase) {
    const std::string db = dir_.file("boot.sqlite");
    const std::string script = dir_.file("empty.sql");
    writeFile(script, "");
    // "--sql-file" may come first.
    expectToolSuccess(runDocumentTool({"bootstrap-from-sql", "--sql-file", script, "--db", db}),
                      "{\"graph_entities\":0,\"graph_relations\":0,\"facet_rows\":0,"
                      "\"search_documents\":0,\"queues\":0}\n");
    // Even an empty script leaves a database with the schema in it, as the presence of one of its
    // tables shows.
    EXPECT_GT(scalar(Database::openReadOnly(db),
                     "SELECT COUNT(*) FROM sqlite_master WHERE name = 'graph_lj_out'"),
              0);
}

// Loads rows into the base tables by script and checks that the command fills the derived tables
// for graph and search from them, as the script itself writes none of those.
TEST_F(ToolCli, BootstrapRebuildsDerivedTables) {
    const std::string db = dir_.file("boot.sqlite");
    const std::string script = dir_.file("load.sql");
    // Relation 4, from D to C, is marked as deprecated before the derived tables are built. This
    // makes the bitmaps and the degrees differ in the checks below.
    writeFile(script, std::string(kGraphSql) + R"sql(
UPDATE graph_relation SET deprecated_at = 1 WHERE relation_id = 4;
INSERT INTO search_documents(table_id, doc_id, content) VALUES
  (7, 1, 'graphs of people and places'), (7, 2, 'another small document');
INSERT INTO queue_registry(queue_name) VALUES ('jobs');
)sql");
    // When --db is given twice the last one counts, and the path given first is not even created.
    // All four relations are in the report, including the deprecated one.
    expectToolSuccess(runDocumentTool({"bootstrap-from-sql", "--db", dir_.file("ignored.sqlite"),
                                       "--db", db, "--sql-file", script}),
                      "{\"graph_entities\":5,\"graph_relations\":4,\"facet_rows\":0,"
                      "\"search_documents\":2,\"queues\":1}\n");
    EXPECT_FALSE(fs::exists(dir_.file("ignored.sqlite")));

    const Database check = Database::openReadOnly(db);
    // Every relation has its bitmap bits, the deprecated one too; degrees count live ones only.
    EXPECT_EQ(scalar(check, "SELECT COUNT(*) FROM graph_lj_out"), 3); // sources A, B, D
    EXPECT_EQ(scalar(check, "SELECT COUNT(*) FROM graph_lj_in"), 3);  // targets B, C, D
    // The only relation that starts at D is the deprecated one, so D has a bitmap row but a degree
    // of 0.
    EXPECT_EQ(scalar(check, "SELECT out_degree FROM graph_entity_degree WHERE entity_id = 4"), 0);
    // Two relations lead to C, from B and from D. The second is deprecated, which leaves 1.
    EXPECT_EQ(scalar(check, "SELECT in_degree FROM graph_entity_degree WHERE entity_id = 3"), 1);
    EXPECT_EQ(scalar(check, "SELECT total_documents FROM search_collection_stats WHERE table_id "
                            "= 7"),
              2);
    EXPECT_EQ(scalar(check, "SELECT COUNT(*) FROM search_document_stats WHERE table_id = 7"), 2);
    EXPECT_EQ(scalar(check, "SELECT COUNT(*) FROM search_fts_docs"), 2);
    EXPECT_GT(scalar(check, "SELECT COUNT(*) FROM search_postings WHERE table_id = 7"), 0);
}

// The script does not run as one transaction: what was stored before the failing statement
// remains, and someone repeating the script has to expect those rows.
TEST_F(ToolCli, BootstrapFailingScriptKeepsEarlierStatements) {
    const std::string db = dir_.file("boot.sqlite");
    const std::string script = dir_.file("bad.sql");
    writeFile(script, "INSERT INTO queue_registry(queue_name) VALUES ('kept');\n"
                      "INSERT INTO no_such_table VALUES (1);\n");
    const Outcome o = runDocumentTool({"bootstrap-from-sql", "--db", db, "--sql-file", script});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // SQLite's own message comes first and names the cause, then follows the usual error line.
    // This is why the output is compared here directly and not through expectToolFailure.
    EXPECT_EQ(o.err, "sqlite exec failed: no such table: no_such_table\n" +
                         std::string("error: ExecFailed\n"));
    EXPECT_EQ(scalar(Database::openReadOnly(db), "SELECT COUNT(*) FROM queue_registry"), 1);

    // A script that cannot be found has its own error name, so it is not mistaken for a database
    // that cannot be opened.
    expectToolFailure(
        runDocumentTool({"bootstrap-from-sql", "--db", db, "--sql-file", dir_.file("absent.sql")}),
        "FileNotFound");
}

TEST_F(ToolCli, BootstrapScriptLeavingATransactionOpenFailsInsteadOfLosingItsWrites) {
    const std::string db = dir_.file("open.sqlite");
    const std::string script = dir_.file("open.sql");
    // The script opens a transaction and never commits it. Without a check the tool could report
    // success for rows that disappear when the connection closes, so it has to warn and fail.
    writeFile(script, "BEGIN; INSERT INTO queue_registry(queue_name) VALUES ('lost');\n");
    const Outcome o = runDocumentTool({"bootstrap-from-sql", "--db", db, "--sql-file", script});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "warning: bootstrap script left a transaction open; its writes were rolled "
                     "back\n" +
                         std::string("error: ExecFailed\n"));
    // The count is 0 and not an error, so the table itself is there: the schema was in place
    // outside the script's transaction.
    EXPECT_EQ(scalar(Database::openReadOnly(db), "SELECT COUNT(*) FROM queue_registry"), 0);
}

TEST_F(ToolCli, BootstrapOptionErrorsCreateNothing) {
    const std::string db = dir_.file("never.sqlite");
    const std::string script = dir_.file("empty.sql");
    writeFile(script, "");
    // In each case at least one option is missing, unknown or without a value, also where --db
    // itself is valid. The command would create the database otherwise, so the options have to be
    // checked before it is opened.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"bootstrap-from-sql", "--db", db},
             {"bootstrap-from-sql", "--db", db, "--sql-file"},
             {"bootstrap-from-sql", "--sql-file", script, "--db"},
             {"bootstrap-from-sql", "--db", db, "--bogus", "x", "--sql-file", script},
         }) {
        SCOPED_TRACE(::testing::PrintToString(args));
        expectToolFailure(runDocumentTool(args), "InvalidArguments");
        EXPECT_FALSE(fs::exists(db));
    }
}

// ---------------------------------------------------------------------------------------------
// artifact-migrate

// Workspace ws1 with two projections and two "ProjectionResult" entities, one deprecated.
constexpr const char* kLegacyFixture =
    "INSERT INTO workspaces(workspace_id) VALUES ('ws1');"
    "INSERT INTO projections(id, agent_id, scope, proj_type, content, status) VALUES "
    "('p1', 'agent-a', 'ws1', 'plan', '{\"name\":\"Weekly Plan\"}', 'active'),"
    "('p2', 'agent-a', 'ws1:team', 'plan', 'plain words here', 'done');"
    "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, metadata_json, "
    "deprecated_at) VALUES (20, 'ws1', 'ProjectionResult', 'Q3 Review', '{\"x\":1}', NULL),"
    "(21, 'ws1', 'ProjectionResult', 'Old', '{}', 5);";

// Leaves out the creation time, which differs between runs, so the result can be compared with
// fixed text and with an earlier result. The order is by artifact_id.
constexpr const char* kArtifactRows =
    "SELECT artifact_id, slug, workspace_id, agent_id, scope, public_label, lifecycle, state, "
    "current_version, payload_json, legacy_ref FROM loomcore_answer_artifacts ORDER BY 1";

// The report line for kLegacyFixture. dry_run and repair are opposites, so one parameter sets
// both. The counts of rows found are the same in both modes: two projections and one result
// entity, as the deprecated entity is not counted.
std::string migrateLine(bool repair, int inserted) {
    return std::string("{\"ok\":true,\"dry_run\":") + (repair ? "false" : "true") +
           ",\"repair\":" + (repair ? "true" : "false") +
           ",\"projection_rows\":2,\"projection_result_rows\":1,\"inserted_or_updated\":" +
           std::to_string(inserted) + ",\"skipped\":0}\n";
}

// Runs the migration as a dry run, for real, again without changes and again after a rename. Each
// step relies on the state left by the one before.
TEST_F(ToolCli, ArtifactMigrateFilesLegacyRecordsAgainAndAgain) {
    const std::string db = freshDb();
    Database::open(db).exec(kLegacyFixture);

    expectToolSuccess(runDocumentTool({"artifact-migrate", "--db", db, "--dry-run"}),
                      migrateLine(false, 0));
    // The dry run counts what it finds but writes no rows.
    EXPECT_EQ(scalar(Database::open(db), "SELECT COUNT(*) FROM loomcore_answer_artifacts"), 0);

    expectToolSuccess(runDocumentTool({"artifact-migrate", "--repair", "--db", db}),
                      migrateLine(true, 3));
    const std::vector<std::string> filed = test_support::lines(Database::open(db), kArtifactRows);
    // The ids are built from a kind and a slug, for example "Weekly Plan" gives
    // analysis_plan__weekly_plan. The name comes from the JSON where the content is JSON, and
    // otherwise from the text itself. The scope ws1:team belongs to workspace ws1, and the status
    // done is filed as archived.
    EXPECT_EQ(filed,
              (std::vector<std::string>{
                  "'analysis_plan__plain_words_here'|'plain_words_here'|'ws1'|'agent-a'|'ws1:"
                  "team'|'plain words here'|'archived'|'done'|1|'{\"projection_id\":\"p2\"}'|'"
                  "projection:p2'",
                  "'analysis_plan__weekly_plan'|'weekly_plan'|'ws1'|'agent-a'|'ws1'|'Weekly "
                  "Plan'|'active'|'active'|1|'{\"projection_id\":\"p1\"}'|'projection:p1'",
                  "'answer_snapshot__q3_review'|'q3_review'|'ws1'|NULL|NULL|'Q3 "
                  "Review'|'frozen'|'frozen'|1|'{\"x\":1}'|'graph_entity:20'",
              }));
    const std::string created = "SELECT group_concat(created_at_unix) FROM "
                                "(SELECT created_at_unix FROM loomcore_answer_artifacts ORDER BY "
                                "artifact_id)";
    // An easily recognised time in place of the real one. If the next run wrote the rows anew with
    // the current time, the comparison with "7,7,7" would fail.
    Database::open(db).exec("UPDATE loomcore_answer_artifacts SET created_at_unix = 7");
    // The report again says 3, because rows that are updated count as well as new ones.
    expectToolSuccess(runDocumentTool({"artifact-migrate", "--db", db, "--repair"}),
                      migrateLine(true, 3));
    EXPECT_EQ(test_support::lines(Database::open(db), kArtifactRows), filed);
    EXPECT_EQ(text(Database::open(db), created), "7,7,7");

    // A renamed plan takes its events along; version and creation stay.
    {
        // The block closes this connection before the tool starts.
        Database d = Database::open(db);
        // The artifact id depends on the plan's name, so the rename must change it, while
        // legacy_ref stays the same and identifies the row. The version is set to 3 to tell a kept
        // value from a fresh 1, and the event refers to the artifact by the old id.
        d.exec("UPDATE projections SET content = '{\"name\":\"Monthly Plan\"}' WHERE id = 'p1';"
               "UPDATE loomcore_answer_artifacts SET current_version = 3 WHERE legacy_ref = "
               "'projection:p1';"
               "INSERT INTO loomcore_answer_events(event_id, artifact_id, event_kind, "
               "signal_json) VALUES ('e1', 'analysis_plan__weekly_plan', "
               "'answer_update_event', '{}')");
    }
    expectToolSuccess(runDocumentTool({"artifact-migrate", "--db", db, "--repair"}),
                      migrateLine(true, 3));
    Database d = Database::open(db);
    // One row under the new id, with version and time kept. Had the rename added a second row, two
    // lines would come back for this legacy_ref.
    EXPECT_EQ(test_support::lines(d, "SELECT artifact_id, current_version, created_at_unix FROM "
                                     "loomcore_answer_artifacts WHERE legacy_ref = "
                                     "'projection:p1'"),
              std::vector<std::string>{"'analysis_plan__monthly_plan'|3|7"});
    EXPECT_EQ(text(d, "SELECT artifact_id FROM loomcore_answer_events"),
              "analysis_plan__monthly_plan");
    // The id of the artifact and the reference in its event have to change together, and this
    // finds any reference left pointing to nothing.
    EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
    // The migration copies: the projections and entities it reads are still there afterwards, the
    // deprecated entity among them.
    EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM projections"), 2);
    EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM graph_entity"), 2);
}

// The fixture's own records could be filed without trouble, and each case adds one that cannot.
// The table must be unchanged afterwards, so the good records must not be filed either: it is all
// or nothing.
TEST_F(ToolCli, ArtifactMigrateFailuresLeaveTheTableAsItWas) {
    struct Case {
        const char* name;
        const char* setup;
        const char* error;
    };
    // In an SQL LIKE pattern the underscore stands for any one character, so team_a used as a
    // pattern would match teamxa. The second case requires that the scope teamxa:plan is not filed
    // under the workspace team_a.
    const Case cases[] = {
        // NULL scope files under "default", which does not exist.
        {"no default workspace",
         "INSERT INTO projections(id, agent_id, scope, proj_type, content) VALUES ('p3', "
         "'agent-b', NULL, 'plan', 'x')",
         "MissingWorkspace"},
        {"wildcard in a workspace id",
         "INSERT INTO workspaces(workspace_id) VALUES ('team_a');"
         "INSERT INTO projections(id, agent_id, scope, proj_type, content) VALUES ('p4', "
         "'agent-b', 'teamxa:plan', 'plan', 'x')",
         "MissingWorkspace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string db = freshDb(std::string(c.name) + ".sqlite");
        Database::open(db).exec(std::string(kLegacyFixture) + c.setup);
        const std::vector<std::string> before =
            test_support::lines(Database::open(db), kArtifactRows);
        expectToolFailure(runDocumentTool({"artifact-migrate", "--db", db, "--repair"}), c.error);
        EXPECT_EQ(test_support::lines(Database::open(db), kArtifactRows), before);
    }

    // The counterpart to the wildcard case: with the scope spelled exactly, the underscore is no
    // obstacle and the record is filed under team_a.
    const std::string db = freshDb();
    Database::open(db).exec(std::string(kLegacyFixture) +
                            "INSERT INTO workspaces(workspace_id) VALUES ('team_a');"
                            "INSERT INTO projections(id, agent_id, scope, proj_type, content) "
                            "VALUES ('p5', 'agent-b', 'team_a:plan', 'plan', 'x')");
    const Outcome filed = runDocumentTool({"artifact-migrate", "--db", db, "--repair"});
    EXPECT_EQ(filed.status, 0) << filed.err;
    EXPECT_EQ(text(Database::open(db), "SELECT workspace_id FROM loomcore_answer_artifacts WHERE "
                                       "legacy_ref = 'projection:p5'"),
              "team_a");
}

TEST_F(ToolCli, ArtifactMigrateOptionAndFileErrors) {
    const std::string missing = dir_.file("missing.sqlite");
    // Exactly one of --dry-run and --repair has to be given: neither and both are errors. There is
    // no default mode, so a command without one cannot write by accident.
    const std::vector<std::string> bad_options[] = {
        {"artifact-migrate"},
        {"artifact-migrate", "--db", missing},
        {"artifact-migrate", "--db", missing, "--dry-run", "--repair"},
        {"artifact-migrate", "--dry-run", "--db"},
        {"artifact-migrate", "--db", missing, "--dry-run", "--force"},
    };
    for (const auto& args : bad_options) {
        expectToolFailure(runDocumentTool(args), "InvalidArguments");
    }
    // With correct options the same path gets as far as being opened, and it is still not created.
    expectToolFailure(runDocumentTool({"artifact-migrate", "--db", missing, "--dry-run"}),
                      "OpenFailed");
    EXPECT_FALSE(fs::exists(missing));
    const std::string empty = dir_.file("empty.sqlite");
    // Makes a database without tables. Even with --repair the command does not install the schema,
    // so its first statement fails.
    Database::open(empty);
    expectToolFailure(runDocumentTool({"artifact-migrate", "--db", empty, "--repair"}),
                      "PrepareFailed");
}

} // namespace
} // namespace tool_cli_test
