// End-to-end tests of the bundle commands of quellfin-document: the real binary on temporary
// files, values planted with the sqlite3 shell, a file-size limit on the output, a second
// process committing while exports run, and the real backend writing facts and answering searches
// before and after a backup and a load.
#include "bundles/collections_io.hpp"
#include "graph/graph_pattern.hpp"
#include "store/facet_sqlite.hpp"
#include "support/backend_process.hpp"
#include "support/bundle_reload.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace bundle_cli_test {

namespace {

namespace fs = std::filesystem;
using facet_sqlite::Database;
using test_support::expectToolFailure;
using test_support::Outcome;
using test_support::readFile;
using test_support::runDocumentTool;
using test_support::writeFile;

// Runs a program that is not called through runDocumentTool: here the sqlite3 shell, and prlimit
// wrapped around the tool. The first element of argv is the program's full path. The two output
// paths stay empty, and callers read what was printed from the out and err members of the returned
// Outcome.
Outcome runProgram(std::vector<std::string> argv) {
    return test_support::run({.argv = std::move(argv),
                              .env = test_support::inheritedEnvironment({"LOOMCORE_SQLITE_"}),
                              .cwd = {},
                              .stdout_path = {},
                              .stderr_path = {}});
}

// The exact opening of a workspace export of w1, compared as a prefix. It pins key order,
// two-space indentation and the version stamp at once. A new loomcore version has to be entered
// here and also in DryRunReportsWithoutLoading, which expects the same 1.7.6 in the summary of an
// exported bundle.
constexpr std::string_view kHead = "{\n"
                                   "  \"kind\": \"quellfin_backup_bundle\",\n"
                                   "  \"schema_version\": \"2\",\n"
                                   "  \"exported_with\": {\n"
                                   "    \"loomcore_version\": \"1.7.6\",\n"
                                   "    \"bundle_schema_version\": \"2\"\n"
                                   "  },\n"
                                   "  \"scope\": {\n"
                                   "    \"kind\": \"workspace\",\n"
                                   "    \"workspace_id\": \"w1\",\n"
                                   "    \"collection_id\": null\n"
                                   "  },\n";

// A bundle with empty lists and without kind, schema_version or exported_with. The dry run still
// accepts it: kDryRunReport shows kind and schema version filled in and exported_with as null. Its
// scope names w1, the workspace that populatedDb creates, so the same file serves for a target
// where the workspace is new and for one where it exists.
constexpr std::string_view kMinimalBundle =
    R"({"scope":{"kind":"collection","workspace_id":"w1","collection_id":"docs"},"workspaces":[],)"
    R"("collections":[],"ontologies":[],"collection_ontologies":[],"workspace_settings":[],)"
    R"("documents_raw":[],"chunks_raw":[],"facet_assignments_raw":[],"entities_raw":[],)"
    R"("entity_aliases_raw":[],"relations_raw":[],"entity_documents_raw":[],)"
    R"("entity_chunks_raw":[],"document_links_raw":[]})";

// WS is a placeholder in two places, workspace_exists and would_block. Without the overwrite flags
// the two have the same value: a load would be blocked exactly when the workspace is already
// there. The report ends with one newline, which is part of the comparison.
constexpr std::string_view kDryRunReport =
    R"({"kind":"quellfin_backup_bundle","schema_version":"2","exported_with":null,)"
    R"("scope":{"kind":"collection","workspace_id":"w1","collection_id":"docs"},)"
    R"("counts":{"workspaces":0,"collections":0,"ontologies":0,"ontology_values":0,)"
    R"("documents":0,"chunks":0,"facet_tables":0,"relation_properties":0},)"
    R"("schema_preflight":{"missing_columns":[],"ready":true},)"
    R"("workspace_import":{"workspace_exists":WS,"overwrite_requested":false,)"
    R"("overwrite_confirmed":false,"would_block":WS},"reindex":"none"})"
    "\n";

std::string dryRunReport(bool exists) {
    std::string report(kDryRunReport);
    // Each pass searches again from the start of the text. The loop ends because neither "true"
    // nor "false" contains WS, so after two replacements find returns npos.
    for (auto at = report.find("WS"); at != std::string::npos; at = report.find("WS")) {
        report.replace(at, 2, exists ? "true" : "false");
    }
    return report;
}

// Parents are inserted before the rows that refer to them. Tests plant further rows beside these,
// so the ids are taken: document 1 of docs, entities 1 and 2, ontology o1. One entity pair with
// one relation and one document with one chunk is also the starting balance that the concurrent
// export test counts from.
constexpr std::string_view kPopulateSql = R"sql(
INSERT INTO workspaces (id, workspace_id, label, description, domain_profile)
    VALUES ('w1', 'w1', 'w1', '', 'generic');
INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('o1', 'w1', 'default');
INSERT INTO workspace_settings (workspace_id, default_ontology_id) VALUES ('w1', 'o1');
INSERT INTO collections (collection_id, workspace_id, name) VALUES ('docs', 'w1', 'Docs');
INSERT INTO documents_raw (workspace_id, collection_id, doc_id, content) VALUES ('w1', 'docs', 1, 'hello');
INSERT INTO chunks_raw (workspace_id, collection_id, doc_id, chunk_index, content)
    VALUES ('w1', 'docs', 1, 0, 'hello');
INSERT INTO chunks_raw_vector VALUES ('w1', 'docs', 1, 0, 1, X'0000803F');
INSERT INTO entities_raw (workspace_id, ontology_id, entity_id, entity_type, name)
    VALUES ('w1', 'o1', 1, 'T', 'A'), ('w1', 'o1', 2, 'T', 'B');
INSERT INTO relations_raw (workspace_id, ontology_id, edge_type, source_entity_id, target_entity_id)
    VALUES ('w1', 'o1', 'r', 1, 2);
)sql";

// Gives each test its own directory and, on request, its own copy of a database prepared once.
// GoogleTest builds a new fixture object for each test, so dir_ is fresh each time, while the
// template is shared and is only copied from by the tests.
class BundleCli : public ::testing::Test {
  protected:
    // The schema install is the slowest step under the sanitizers: it runs once per suite.
    static void SetUpTestSuite() {
        // BundleLoadCli inherits this function, so it runs again for that suite and builds a
        // second template. The suites run one after the other and the teardown resets the pointer,
        // so the one static member serves both.
        template_dir_ = new test_support::TempDir();
        // The connection is local to this function so that it is gone before the first test copies
        // the file. The copy takes the main database file alone, so rows still waiting in a
        // journal or WAL beside it would be missing from each test's database.
        const Database db = Database::open(template_dir_->file("t.db"));
        db.applyStandaloneSchema();
        db.exec(kPopulateSql);
    }
    static void TearDownTestSuite() {
        delete template_dir_;
        template_dir_ = nullptr;
    }

    // Workspace w1 with a collection, a document with a chunk and an embedding, and two
    // entities with a relation.
    std::string populatedDb() {
        // The copy has the fixed name t.db. copy_file without options fails when the target
        // exists, so a test can call this once; twoWorkspaces calls it too.
        // FailedOutputWriteKeepsThePreviousFile lists the directory and relies on that name.
        const std::string path = dir_.file("t.db");
        fs::copy_file(template_dir_->file("t.db"), path);
        return path;
    }

    // Changes the file through the sqlite3 shell and so plants values without going through the
    // tool's own commands. ASSERT_EQ in a void helper leaves just the helper: after a failed
    // statement the calling test goes on, so later failures in the same test may only be its
    // consequence.
    void sqlite3(const std::string& db, const std::string& sql) {
        const Outcome o = runProgram({"/usr/bin/sqlite3", db, sql});
        ASSERT_EQ(o.status, 0) << o.err;
    }

    test_support::TempDir dir_;

  private:
    static test_support::TempDir* template_dir_;
};

test_support::TempDir* BundleCli::template_dir_ = nullptr;

// The text written by the first export is the reference for the other forms of the command:
// standard output and the shorthand must give the same bytes, while the collection scope and the
// export without vectors are parsed and checked by content.
TEST_F(BundleCli, ExportWritesTheBundleToFileOrStandardOutput) {
    const std::string db = populatedDb();
    const std::string out = dir_.file("b.json");
    const Outcome to_file =
        runDocumentTool({"backup-export", "--db", db, "--workspace-id", "w1", "--output", out});
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    // With --output the command is silent on both streams; the bundle text goes to the file alone.
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(to_file.err, "");
    const std::string text = readFile(out);
    EXPECT_TRUE(text.starts_with(kHead)) << text.substr(0, 400);
    // The file ends at the closing brace, without a newline. Standard output adds one, which is
    // why the comparisons below use text + "\n".
    EXPECT_TRUE(text.ends_with("\n}"));
    // The umask can be read only by setting it, so it is set to 0 and put back at once, before
    // another child process could inherit the 0. The export above ran under the original mask.
    // With a mask of 022 the expected mode is 0666 & ~022 = 0644, that of an ordinarily created
    // file; a file made by mkstemp would show 0600 instead.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(static_cast<mode_t>(fs::status(out).permissions() & fs::perms::all), 0666 & ~mask);

    const Outcome to_stdout =
        runDocumentTool({"backup-export", "--db", db, "--workspace-id", "w1"});
    EXPECT_EQ(to_stdout.status, 0);
    EXPECT_EQ(to_stdout.out, text + "\n");

    // The shorthand without a collection is the default backup, byte for byte.
    const Outcome shorthand =
        runDocumentTool({"collection-export", "--db", db, "--workspace-id", "w1"});
    EXPECT_EQ(shorthand.status, 0);
    EXPECT_EQ(shorthand.out, text + "\n");

    // With a collection it is the collection scope.
    const Outcome collection = runDocumentTool(
        {"collection-export", "--workspace-id", "w1", "--db", db, "--collection-id", "docs"});
    EXPECT_EQ(collection.status, 0);
    // Parsing the output with the library's own reader also proves that what the command prints,
    // trailing newline included, is a readable bundle.
    const auto bundle = collections_io::parseBundleJson(collection.out).value;
    EXPECT_EQ(bundle.scope.kind, "collection");
    EXPECT_EQ(bundle.scope.collection_id, "docs");
    // The populated file has one embedding. Finding it here, with vectors exported by default,
    // gives the empty list expected after --no-vectors below its meaning.
    EXPECT_EQ(bundle.chunks_raw_vector.size(), 1U);

    const Outcome no_vectors =
        runDocumentTool({"backup-export", "--db", db, "--workspace-id", "w1", "--no-vectors"});
    EXPECT_TRUE(collections_io::parseBundleJson(no_vectors.out).value.chunks_raw_vector.empty());
}

// A confidence planted as 1e999 is stored as infinity and exported as the string "inf".
TEST_F(BundleCli, InfiniteConfidenceExportsAsInf) {
    const std::string db = populatedDb();
    // 1e999 is beyond the range of a double, so SQLite reads the literal as infinity. The shell is
    // used because the value has to be in the table before the exporter sees it.
    sqlite3(db, "UPDATE entities_raw SET confidence = 1e999 WHERE entity_id = 1");
    const Outcome o = runDocumentTool({"backup-export", "--db", db, "--workspace-id", "w1"});
    ASSERT_EQ(o.status, 0) << o.err;
    // JSON has no number for infinity, hence the string. The searched text includes the quotes, so
    // a bare inf would not match, and the six spaces place it as a member of a row: two levels of
    // indentation for the list and the row, one for the member.
    EXPECT_NE(o.out.find("      \"confidence\": \"inf\",\n"), std::string::npos);
}

// Both exports name a database that is not there and the same output path, so the two checks at
// the end cover both commands: neither the database nor the output file may have been created.
TEST_F(BundleCli, ExportRefusalsCreateNoFile) {
    const std::string missing = dir_.file("missing.db");
    const std::string out = dir_.file("out.json");
    // The collection scope is asked for without --collection-id. The database is missing as well,
    // yet the error is InvalidArguments and not OpenFailed: the arguments are checked before the
    // database is opened.
    expectToolFailure(runDocumentTool({"backup-export", "--db", missing, "--workspace-id", "w1",
                                       "--scope", "collection", "--output", out}),
                      "InvalidArguments");
    // A missing database is never created by an export.
    expectToolFailure(runDocumentTool({"backup-export", "--db", missing, "--workspace-id", "w1",
                                       "--output", out}),
                      "OpenFailed");
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_FALSE(fs::exists(out));
}

// A write that fails part-way (here at a file-size limit) leaves the previous backup as it was.
TEST_F(BundleCli, FailedOutputWriteKeepsThePreviousFile) {
    // The directory starts with exactly two files, the database and an earlier backup. The export
    // is made to fail while writing, and afterwards both the content of the backup and the list of
    // files must be the same.
    const std::string db = populatedDb();
    const std::string out = dir_.file("b.json");
    const std::string previous = "previous backup\n";
    writeFile(out, previous);
    // prlimit caps the size of any file the child writes at 1024 bytes, so the bundle has to be
    // longer than that for the write to fail. The database is only a source here. The kernel
    // answers a write past the limit with SIGXFSZ, which by default ends the process.
    const Outcome o =
        runProgram({"/usr/bin/prlimit", "--fsize=1024", QUELLFIN_DOCUMENT_BIN, "backup-export",
                    "--db", db, "--workspace-id", "w1", "--output", out});
    // A normal exit with status 1 and an error line is expected, not death by signal, which this
    // harness reports as 128 plus the signal number, as KilledLoadLeavesNoneOfItsRows shows.
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_TRUE(o.err.starts_with("error: ")) << o.err;
    EXPECT_EQ(readFile(out), previous);
    // No temporary file is left beside it.
    std::set<std::string> names;
    // The whole set of names is compared, so a leftover of any name is caught, including a journal
    // or WAL file beside t.db.
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"b.json", "t.db"}));
}

// While another process keeps committing entities with relations and documents with chunks,
// every bundle exported meanwhile holds each relation's endpoints and each chunk's document.
TEST_F(BundleCli, ExportsTakenWhileAnotherProcessCommitsAreSelfConsistent) {
    // The test generates a script of 800 transactions, lets the sqlite3 shell run it in a second
    // process and exports in the meantime. An export that read its tables at different moments
    // would see a relation or chunk whose partner was committed between two reads.
    const std::string db = populatedDb();
    // In WAL mode readers go on reading their snapshot while one writer commits. The mode is
    // stored in the database file, so the writer and the exporting processes get it without asking
    // for it.
    sqlite3(db, "PRAGMA journal_mode = WAL");
    // The shell waits up to 20 seconds for a lock before it reports the database as busy. The tool
    // may hold the write lock for a moment; without the wait the writer could fail and leave a
    // message in writer.err, which must be empty at the end.
    std::string script = ".timeout 20000\n";
    for (int i = 0; i < 800; ++i) {
        // Runs from 100 to 899. Appending a digit gives the two entity ids of the transaction: for
        // i = 0 they are 1000 and 1001 with document 100, for i = 799 they are 8990 and 8991 with
        // document 899. No id repeats, and none meets the ids 1 and 2 of the populated file.
        const std::string n = std::to_string(100 + i);
        // Some work inside each transaction keeps the writer busy while the exports run.
        script += "BEGIN IMMEDIATE;"
                  "SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                  "FROM c WHERE x < 20000) SELECT x FROM c);"
                  "INSERT INTO entities_raw (workspace_id, ontology_id, entity_id, entity_type, "
                  "name) SELECT 'w1', ontology_id, " +
                  n + "0, 'T', 'a" + n + "' FROM entities_raw WHERE entity_id = 1;" +
                  "INSERT INTO entities_raw (workspace_id, ontology_id, entity_id, entity_type, "
                  "name) SELECT 'w1', ontology_id, " +
                  n + "1, 'T', 'b" + n + "' FROM entities_raw WHERE entity_id = 1;" +
                  "INSERT INTO relations_raw (workspace_id, ontology_id, edge_type, "
                  "source_entity_id, target_entity_id) SELECT 'w1', ontology_id, 'r', " +
                  n + "0, " + n + "1 FROM entities_raw WHERE entity_id = 1;" +
                  "INSERT INTO documents_raw (workspace_id, collection_id, doc_id, content) "
                  "VALUES ('w1', 'docs', " +
                  n + ", 'd');" +
                  "INSERT INTO chunks_raw (workspace_id, collection_id, doc_id, chunk_index, "
                  "content) VALUES ('w1', 'docs', " +
                  n + ", 0, 'c');COMMIT;\n";
    }
    writeFile(dir_.file("writer.sql"), script);
    // The shell first runs the file given with -init and then the command .quit, so it ends by
    // itself if it gets through the script. Its error output goes to a file that is read after the
    // loop.
    test_support::Process writer(
        {.argv = {"/usr/bin/sqlite3", "-init", dir_.file("writer.sql"), db, ".quit"},
         .env = test_support::inheritedEnvironment({}),
         .cwd = {},
         .stdout_path = {},
         .stderr_path = dir_.file("writer.err")});
    int exports_while_writing = 0;
    // Two rounds run in any case, and up to four as long as the writer is still busy. The bound
    // keeps the test short on a slow machine; the minimum keeps the checks running even if the
    // writer ends early, in which case the count at the end decides.
    for (int round = 0; round < 4 && (round < 2 || writer.running()); ++round) {
        const bool writing = writer.running();
        const Outcome o = runDocumentTool({"backup-export", "--db", db, "--workspace-id", "w1"});
        ASSERT_EQ(o.status, 0) << o.err;
        // An export counts only if the writer was running both before and after it, so commits
        // could fall within its whole duration. The conditional operator binds more loosely than
        // &&, so both tests together choose between 1 and 0.
        exports_while_writing += writing && writer.running() ? 1 : 0;
        const auto b = collections_io::parseBundleJson(o.out).value;
        std::set<std::int64_t> entities;
        for (const auto& e : b.entities_raw) {
            entities.insert(e.entity_id);
        }
        for (const auto& r : b.relations_raw) {
            // ASSERT stops at the first broken relation, since one export with a hole would
            // otherwise print a failure for each later row.
            ASSERT_TRUE(entities.count(r.source_entity_id) && entities.count(r.target_entity_id))
                << "relation " << r.relation_id << " without its entities in round " << round;
        }
        // The file starts with two entities and one relation, and each transaction adds two and
        // one. After k commits there are 2 + 2k entities and 1 + k relations, so the factor of two
        // holds for any whole number of commits and fails if a part of one is seen.
        EXPECT_EQ(entities.size(), 2 * b.relations_raw.size());
        std::set<std::int64_t> documents;
        for (const auto& d : b.documents_raw) {
            documents.insert(d.doc_id);
        }
        for (const auto& c : b.chunks_raw) {
            ASSERT_TRUE(documents.count(c.doc_id)) << "chunk without its document";
        }
        // The same balance for documents and chunks: one of each at the start and one of each per
        // transaction. The loop above finds chunks without a document; this count also finds a
        // document whose chunk is missing.
        EXPECT_EQ(b.documents_raw.size(), b.chunks_raw.size());
        // Each of these bundles loads into a new file.
        const std::string copy = dir_.file("round" + std::to_string(round) + ".json");
        // Each round uses its own bundle and database names. A second load into the same file
        // would be refused, because w1 would already exist there.
        writeFile(copy, o.out);
        const Outcome loaded =
            runDocumentTool({"backup-load", "--db",
                             dir_.file("round" + std::to_string(round) + ".db"), "--bundle", copy});
        EXPECT_EQ(loaded.status, 0) << loaded.err;
    }
    // The writer may have transactions left after the last round. Killing it ends the test without
    // waiting for them; nothing after this reads the source database.
    writer.kill();
    // Any message from the shell, such as a lock that was not released in time or a failed insert,
    // would mean the exports ran beside a writer that did not do its work.
    EXPECT_EQ(readFile(dir_.file("writer.err")), "");
    // Without one export that was overlapped by the writer the consistency checks above would hold
    // trivially, so the test fails instead of passing without having tried anything.
    EXPECT_GT(exports_while_writing, 0);
}

// The same small bundle is examined against a new file, against a file that holds w1, and with the
// overwrite flags. Last, a real export is summarised. The options come in different orders, which
// the command must accept.
TEST_F(BundleCli, DryRunReportsWithoutLoading) {
    const std::string bundle = dir_.file("min.json");
    writeFile(bundle, kMinimalBundle);
    const std::string fresh = dir_.file("new.db");
    const Outcome o =
        runDocumentTool({"backup-load", "--db", fresh, "--bundle", bundle, "--dry-run"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // The report is compared whole, so a new field or another order of fields shows up here first.
    EXPECT_EQ(o.out, dryRunReport(false));
    EXPECT_TRUE(fs::exists(fresh)); // created with the schema a load would install

    const std::string db = populatedDb();
    const Outcome blocked =
        runDocumentTool({"backup-load", "--dry-run", "--bundle", bundle, "--db", db});
    EXPECT_EQ(blocked.status, 0) << blocked.err;
    // A blocked load is a finding of the dry run and not its failure: the status is 0 and the
    // report says would_block true.
    EXPECT_EQ(blocked.out, dryRunReport(true));

    // With both overwrite flags the workspace still exists but no longer blocks. The table id
    // 1_000 shows that digits may be grouped with an underscore. The requested reindex scope is
    // echoed in the report.
    const Outcome overwrite =
        runDocumentTool({"backup-load", "--db", db, "--bundle", bundle, "--dry-run", "--overwrite",
                         "--confirm", "--reindex", "all", "--table-id", "1_000"});
    EXPECT_EQ(overwrite.status, 0) << overwrite.err;
    EXPECT_NE(overwrite.out.find(R"("workspace_import":{"workspace_exists":true,)"
                                 R"("overwrite_requested":true,"overwrite_confirmed":true,)"
                                 R"("would_block":false},"reindex":"all"})"),
              std::string::npos)
        << overwrite.out;

    // An exported bundle is summarised with its stamp and counts.
    const Outcome exported = runDocumentTool(
        {"backup-export", "--db", db, "--workspace-id", "w1", "--output", dir_.file("w1.json")});
    // This export is taken after the dry run with --overwrite --confirm on the same file. The dry
    // run's bundle had no documents, so an overwrite that had really happened would show in the
    // counts below.
    ASSERT_EQ(exported.status, 0);
    const Outcome summary = runDocumentTool(
        {"backup-load", "--db", fresh, "--bundle", dir_.file("w1.json"), "--dry-run"});
    // The stamp and scope that the exporter wrote, seen from the loading side. The fresh file is
    // used again; the first dry run left it with a schema but without w1. The text searched for
    // stops after the collection count and leaves the other counts open.
    EXPECT_NE(summary.out.find(R"("exported_with":{"loomcore_version":"1.7.6",)"
                               R"("bundle_schema_version":"2"},)"
                               R"("scope":{"kind":"workspace","workspace_id":"w1",)"
                               R"("collection_id":null},"counts":{"workspaces":1,)"
                               R"("collections":1,)"),
              std::string::npos)
        << summary.out;
    // One document and one chunk are the rows of the populated file, still there after the dry
    // runs.
    EXPECT_NE(summary.out.find(R"("documents":1,"chunks":1,)"), std::string::npos);
}

// Three loads that must stop before they change anything. The first two name never.db, whose
// absence at the end shows that their arguments were refused before the database was opened.
TEST_F(BundleCli, LoadRefusals) {
    const std::string bundle = dir_.file("min.json");
    writeFile(bundle, kMinimalBundle);
    const std::string db = dir_.file("never.db");
    // --overwrite without --confirm is refused although the bundle file does not exist either. The
    // error names the missing confirmation, so this check comes before the bundle is read.
    expectToolFailure(runDocumentTool({"backup-load", "--db", db, "--bundle", dir_.file("nothere"),
                                       "--overwrite"}),
                      "ConfirmationRequired");
    // 9223372036854775808 is 2 to the power 63, one more than the largest signed 64-bit integer.
    // The value must be reported as an overflow and not wrap round to a negative table id.
    expectToolFailure(runDocumentTool({"backup-load", "--db", db, "--bundle", bundle, "--table-id",
                                       "9223372036854775808"}),
                      "Overflow");
    // Here the directory of the database is missing. A load creates a new database file, as other
    // tests show, but not the directories above it.
    expectToolFailure(
        runDocumentTool({"backup-load", "--db", dir_.file("missing/never.db"), "--bundle", bundle}),
        "FileNotFound");
    // Covers the first two calls; the third one used a path in a directory that does not exist.
    EXPECT_FALSE(fs::exists(db));
}

// The lines of "sqlite3 .dump" in sorted order, with the clock's stamps blanked: every command
// that installs the schema refreshes the bundled rows' stamps, which says nothing of the load.
std::string sqliteDump(const std::string& db) {
    // The dump holds schema and rows as SQL text, so comparing two of them covers the tables
    // without naming them. EXPECT is used because the ASSERT macros return without a value and do
    // not compile in a function that returns a string.
    const Outcome o = runProgram({"/usr/bin/sqlite3", db, ".dump"});
    EXPECT_EQ(o.status, 0) << o.err;
    // Matches a quoted text only if the whole of it is a date and time to the second, so a stamp
    // inside a longer text stays as it is and a change there is still noticed. The object is
    // static so that the pattern is compiled once for the many dumps.
    static const std::regex stamp("'[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'");
    // The refresh also rewrites those rows, so they may come back in another storage order.
    std::vector<std::string> lines;
    // Stamps are replaced before the text is split and sorted. Left in place, they would make the
    // sorted order itself depend on the clock.
    std::istringstream in(std::regex_replace(o.out, stamp, "'<time>'"));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // A value that contains line breaks is split as well and its lines are sorted apart. Two dumps
    // are therefore equal when they have the same lines the same number of times; a mere change of
    // order is not seen.
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines) {
        sorted += line + "\n";
    }
    return sorted;
}

using bundle_reload::expectSameAfterLoad;

// This sentence goes to standard output, while the error name goes to standard error. The test
// below checks the two streams separately.
constexpr std::string_view kRefusal =
    "backup-load refused: workspace w1 already exists; pass --overwrite --confirm to replace it\n";

// One target file goes through the life of a backup: loaded while new, refused while the workspace
// exists, then overwritten. The bundle read back from the first export is the standard for the
// content after both loads.
TEST_F(BundleCli, LoadRefuseAndOverwrite) {
    const std::string source = populatedDb();
    // Adds kinds of rows that the populated file lacks: a graph entity, an answer artifact with
    // its event, a convergence run with its action. The second document's content contains the
    // byte FF, which never occurs in UTF-8, so the round trip also covers text that cannot be put
    // into JSON as it is.
    sqlite3(source, R"sql(
INSERT INTO documents_raw (workspace_id, collection_id, doc_id, content)
    VALUES ('w1', 'docs', 2, CAST(X'61FF62' AS TEXT));
INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name) VALUES (1, 'w1', 'T', 'A');
INSERT INTO loomcore_answer_artifacts (artifact_id, slug, workspace_id, artifact_kind,
    public_label, lifecycle, state, current_version, payload_json)
    VALUES ('a1', 'v', 'w1', 'live_answer_view', 'V', 'active', 'fresh', 1, '{}');
INSERT INTO loomcore_answer_events (event_id, artifact_id, event_kind, signal_json)
    VALUES ('e1', 'a1', 'answer_update_event', '{}');
INSERT INTO quality_convergence_run (run_id, workspace_id, input_fingerprint) VALUES ('r1', 'w1', 'f');
INSERT INTO quality_remediation_action (action_id, run_id, workspace_id, issue_type, severity,
    reason, execution_mode, idempotency_key) VALUES ('x1', 'r1', 'w1', 'gap', 'low', 'r', 'manual', 'k');
)sql");
    const Outcome exported = runDocumentTool(
        {"backup-export", "--db", source, "--workspace-id", "w1", "--output", dir_.file("b.json")});
    ASSERT_EQ(exported.status, 0) << exported.err;
    // Kept in parsed form, because the later exports are compared row by row through
    // expectSameAfterLoad and not as text.
    const auto original = collections_io::parseBundleJson(readFile(dir_.file("b.json"))).value;

    // The path is printed as given, here relative to the working directory.
    const Outcome loaded = runDocumentTool({"backup-load", "--db", "new.db", "--bundle", "b.json"},
                                           dir_.path().string());
    // The message repeats b.json and not an absolute path. The second argument of the call sets
    // the tool's working directory, so both relative names lie in the test's directory.
    test_support::expectToolSuccess(loaded, "loaded backup bundle from b.json\n");
    const std::string target = dir_.file("new.db");
    // Reads the target's state through a new export each time it is called, so load and export are
    // tested as a pair. A failed export is recorded here and would then also show when its output
    // is parsed.
    const auto reexport = [&] {
        const Outcome o =
            runDocumentTool({"backup-export", "--db", target, "--workspace-id", "w1"});
        EXPECT_EQ(o.status, 0) << o.err;
        return collections_io::parseBundleJson(o.out).value;
    };
    expectSameAfterLoad(original, reexport());

    const auto dump = [&] { return sqliteDump(target); };
    const std::string before = dump();
    const std::string bundle = dir_.file("b.json");
    // Two commands share the same refusal. The third line gives --bundle twice, first with a file
    // that does not exist. It must end in the workspace refusal and not in a missing file, so the
    // last --bundle counts.
    const std::vector<std::vector<std::string>> refused = {
        {"backup-load", "--db", target, "--bundle", bundle},
        {"collection-import", "--db", target, "--bundle", bundle},
        {"collection-import", "--bundle", dir_.file("nothere.json"), "--db", target, "--bundle",
         bundle},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(args[0]);
        const Outcome o = runDocumentTool(args);
        EXPECT_EQ(o.status, 1);
        // Standard output carries the advice on the flags and standard error the bare error name,
        // so a script can read the one and a person the other.
        EXPECT_EQ(o.out, kRefusal);
        EXPECT_EQ(o.err, "error: WorkspaceAlreadyExists\n");
        // The dump was taken once before the loop. Comparing after each command shows which of
        // them changed the file.
        EXPECT_EQ(dump(), before);
    }
    // collection-import shares the loading with backup-load but not all its options: --dry-run is
    // an invalid argument here, and the command must not go on and load.
    expectToolFailure(
        runDocumentTool({"collection-import", "--db", target, "--bundle", bundle, "--dry-run"}),
        "InvalidArguments");

    // Overwrite: w1 holds only the bundle's rows again; another workspace keeps its own.
    sqlite3(target, R"sql(
INSERT INTO documents_raw (workspace_id, collection_id, doc_id, content) VALUES ('w1', 'docs', 9, 'extra');
INSERT INTO graph_gap_rules (rule_id, ontology_id, workspace_id, entity_type, relation_type,
    direction, label) VALUES ('g1', 'o1', 'w1', 'T', 'r', 'out', 'l');
INSERT INTO workspaces (id, workspace_id) VALUES ('w2', 'w2');
INSERT INTO collections (collection_id, workspace_id, name) VALUES ('d2', 'w2', 'D');
INSERT INTO documents_raw (workspace_id, collection_id, doc_id, content) VALUES ('w2', 'd2', 9, 'kept');
)sql");
    // The file now has an extra document 9 and a gap rule in w1, and a document 9 in the new
    // workspace w2. The equal document numbers are deliberate bait: a purge that went by number
    // and not by workspace would take the row of w2 too.
    const Outcome overwritten = runDocumentTool(
        {"backup-load", "--db", target, "--bundle", bundle, "--overwrite", "--confirm"});
    test_support::expectToolSuccess(overwritten, "loaded backup bundle from " + bundle + "\n");
    expectSameAfterLoad(original, reexport());
    const Database db = Database::open(target);
    // Of the two documents numbered 9 the one of w2 is left, so the purge removed what had been
    // added to w1 since the backup and stopped at the workspace border.
    EXPECT_EQ(test_support::lines(db, "SELECT workspace_id, doc_id FROM documents_raw "
                                      "WHERE doc_id = 9"),
              std::vector<std::string>{"'w2'|9"});
    // The count runs over the whole table. g1 was planted after the backup and is not in the
    // bundle, so nothing may bring it back.
    EXPECT_EQ(test_support::scalar(db, "SELECT count(*) FROM graph_gap_rules"), 0);

    // collection-import into a new file loads like backup-load.
    test_support::expectToolSuccess(
        runDocumentTool({"collection-import", "--db", dir_.file("c.db"), "--bundle", bundle}),
        "loaded backup bundle from " + bundle + "\n");
    // The graph rebuild after a load replaces the bundle's graph rows with the projection of
    // the two raw entities and their relation.
    test_support::expectToolSuccess(runDocumentTool({"backup-load", "--db", dir_.file("r.db"),
                                                     "--bundle", bundle, "--reindex", "graph"}),
                                    "loaded backup bundle from " + bundle +
                                        "\nreindexed graph for workspace w1: projected=3\n");
}

// Facts restored by backup-load answer a fact search as they did in the file they were exported
// from; after an overwrite that drops, rewrites and renumbers facts, the file answers as a new
// file loaded from the same bundle, scores included: no old fact's text or statistics remain.
TEST_F(BundleCli, LoadedFactsAnswerFactSearchLikeTheirOrigin) {
    const std::string source = populatedDb();
    // Registers doc_id and content as the columns to index for table 1, the table id searched
    // below. The word river is in all three facts, sensors in f1 and f2, and water quality in f1
    // alone; the expectations after the overwrite rest on this spread.
    sqlite3(source, R"sql(
INSERT INTO bm25_sync_triggers (table_id, id_column, content_column) VALUES (1, 'doc_id', 'content');
INSERT INTO agent_facts (id, schema_id, content, workspace_id, doc_id) VALUES
    ('f1', 'n', 'river sensors measure water quality', 'w1', 1),
    ('f2', 'n', 'acme ships river sensors', 'w1', 2),
    ('f3', 'n', 'the river budget is fixed', 'w1', 3);
)sql");
    // Indexes the facts as their writes would have.
    ASSERT_EQ(runDocumentTool({"structured-import-reindex", "--db", source, "--workspace-id", "w1",
                               "--scope", "facets"})
                  .status,
              0);
    const std::string old_bundle = dir_.file("old.json");
    ASSERT_EQ(runDocumentTool(
                  {"backup-export", "--db", source, "--workspace-id", "w1", "--output", old_bundle})
                  .status,
              0);
    // Returns the printed JSON unparsed. Comparing it as text therefore covers the hits, their
    // order and their scores in one step.
    const auto search = [](const std::string& db, const std::string& query) {
        const Outcome o =
            runDocumentTool({"contextual-search", "--db", db, "--table-id", "1", "--query", query});
        EXPECT_EQ(o.status, 0) << o.err;
        return o.out;
    };
    // The argument list is taken by value because the command name is put in front of it. A failed
    // load is recorded and the test goes on to the searches.
    const auto load = [](std::vector<std::string> args) {
        args.insert(args.begin(), "backup-load");
        const Outcome o = runDocumentTool(args);
        EXPECT_EQ(o.status, 0) << o.err;
    };

    const std::string original = search(source, "river sensors");
    // f3 contains river but not sensors, so the baseline includes a hit on one of the two words.
    // An answer that lost such partial hits in both files would otherwise still compare equal.
    ASSERT_NE(original.find(R"("doc_id":3)"), std::string::npos) << original;
    const std::string restored = dir_.file("restored.db");
    load({"--db", restored, "--bundle", old_bundle});
    // The load is run without --reindex, so the search index has to come from the load itself.
    EXPECT_EQ(search(restored, "river sensors"), original);

    auto bundle = collections_io::parseBundleJson(readFile(old_bundle)).value;
    ASSERT_EQ(bundle.agent_facts.size(), 3u);
    // The edit goes by position. With f1 first and f3 last in the bundle, f1 gets a new text and
    // moves from document 1 to 7, f2 stays as it is, and f3 is dropped by pop_back.
    bundle.agent_facts[0].content = "lunar rocks glow";
    bundle.agent_facts[0].doc_id = 7;
    bundle.agent_facts.pop_back();
    std::string text;
    collections_io::writeBundleJson(bundle, text);
    const std::string new_bundle = dir_.file("new.json");
    writeFile(new_bundle, text);
    const std::string fresh = dir_.file("fresh.db");
    // This file never held the old facts and so gives the reference answers. The overwrite of
    // source follows with the same bundle; the two differ only in their past.
    load({"--db", fresh, "--bundle", new_bundle});
    load({"--db", source, "--bundle", new_bundle, "--overwrite", "--confirm"});
    // The first query is the sensitive one. f2 is its one remaining hit, and its score depends on
    // how many facts there are and how often the words occur, so statistics left over from f1 or
    // f3 would change the number.
    for (const std::string query : {"river sensors", "water quality", "lunar"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(search(source, query), search(fresh, query));
    }
    // Two equal answers could both be wrong, so the content is checked too: the text that f1 lost
    // is no longer found, and its new text is found under its new document number.
    EXPECT_NE(search(source, "water quality").find(R"("matches":[])"), std::string::npos);
    EXPECT_NE(search(source, "lunar").find(R"("doc_id":7)"), std::string::npos);
}

// A fact's vector, written with the fact, goes into the bundle as the fact's embedding and comes
// back with it: vector and hybrid search on a file loaded from the bundle answer as on the file it
// came from, and so does that file after an overwrite from the bundle took back the facts and
// vectors written since.
TEST_F(BundleCli, FactVectorsAnswerVectorAndHybridSearchAfterALoad) {
    const std::string source = dir_.file("v.db");
    // Held by pointer because the backend is stopped and later replaced by a new one on the same
    // file. The commands of the tool in between run while no backend serves that file.
    auto backend = std::make_unique<backend_process::Backend>(source, dir_.file("v.log"));
    // Opens a client for each request on the port of the backend it is given, so the same lambda
    // serves the original and the restored file. The route and body are put in the failure message
    // because the requests all pass through this one check.
    const auto post = [](const backend_process::Backend& b, std::string_view route,
                         std::string_view body) {
        test_support::HttpClient client(b.port());
        const test_support::HttpReply reply =
            client.post("/api/loomcore/" + std::string(route), body);
        EXPECT_EQ(reply.status, 200) << route << " " << body << ": " << reply.body;
        return reply.body;
    };
    // The raw strings need the delimiter J: the SQL ends in a closing parenthesis followed by a
    // quote, which would end a raw string without a delimiter. The registration is sent before the
    // first fact is written.
    post(*backend, "sql",
         R"J({"sql":"INSERT INTO bm25_sync_triggers (table_id, id_column, content_column) )J"
         R"J(VALUES (1, 'doc_id', 'content')"})J");
    // Three facts carry a vector of three dimensions and r4 carries none. That makes four facts
    // but three vectors, which the checks on the answers, the stored rows and the bundle can tell
    // apart.
    for (
        const std::string_view fact :
        {R"({"schema_id":"s","content":"alpha beta gamma","source_ref":"r1","embedding":[1,0,0]})",
         R"({"schema_id":"s","content":"alpha delta","source_ref":"r2","embedding":[0.2,0.9,0.1]})",
         R"({"schema_id":"s","content":"gamma epsilon","source_ref":"r3","embedding":[0.6,0.1,0.8]})",
         R"({"schema_id":"s","content":"beta zeta","source_ref":"r4"})"}) {
        post(*backend, "facts/write", fact);
    }
    // One search by vector alone and one by text and vector together. The replies are kept as
    // whole bodies, so a later comparison includes ranks and scores.
    const auto answers = [&](const backend_process::Backend& b) {
        return std::vector<std::string>{
            post(b, "quellfin/search",
                 R"({"workspace_id":"default","embedding":[0.9,0.3,0.1],"limit":5})"),
            post(b, "quellfin/search",
                 R"({"workspace_id":"default","query":"alpha gamma","embedding":[0.5,0.2,0.7]})")};
    };
    const std::vector<std::string> original = answers(*backend);
    // The modes are checked on the baseline so that the later comparisons are known to be about
    // vector and hybrid search, and not about two files that fell back to text search in the same
    // way.
    ASSERT_NE(original[0].find(R"("retrieval_mode":"vector")"), std::string::npos) << original[0];
    // Five results are allowed and three come back: r4 has no vector and does not appear in a pure
    // vector search.
    ASSERT_NE(original[0].find(R"("returned":3)"), std::string::npos) << original[0];
    ASSERT_NE(original[1].find(R"("retrieval_mode":"hybrid_bm25_vector")"), std::string::npos)
        << original[1];
    // hex() turns the blob into text, so two files compare equal only if the stored vectors agree
    // to the bit. The fixed order makes the lists comparable whatever order the rows were written
    // in.
    const std::string vectors_sql =
        "SELECT table_id, doc_id, dimensions, hex(embedding_blob) FROM search_embeddings "
        "ORDER BY 1, 2";
    // Opens a connection for this one query, so no connection of the test itself stays open while
    // a backend or the tool works on the file.
    const auto vectorRows = [&](const std::string& db) {
        return test_support::lines(Database::open(db), vectors_sql);
    };
    const std::vector<std::string> stored = vectorRows(source);
    ASSERT_EQ(stored.size(), 3u);
    // The backend is killed and the export then reads the database file directly, so the bundle
    // holds what had been committed by then.
    backend->kill();

    const std::string bundle = dir_.file("b.json");
    const Outcome exported = runDocumentTool(
        {"backup-export", "--db", source, "--workspace-id", "default", "--output", bundle});
    ASSERT_EQ(exported.status, 0) << exported.err;
    // Keyed by source_ref, so the check does not depend on the order of facts in the bundle. The
    // optional keeps a fact without a vector apart from one whose vector is empty.
    std::map<std::string, std::optional<collections_io::FactEmbedding>> carried;
    for (const auto& fact : collections_io::parseBundleJson(readFile(bundle)).value.agent_facts) {
        carried[fact.source_ref.value_or("")] = fact.embedding;
    }
    using collections_io::FactVector;
    // The floats are compared for exact equality. A value such as 0.2F has no exact binary form,
    // so this holds only if the decimal text in the bundle is precise enough to give the same
    // float back.
    EXPECT_EQ(carried, (std::map<std::string, std::optional<collections_io::FactEmbedding>>{
                           {"r1", FactVector{1, 0, 0}},
                           {"r2", FactVector{0.2F, 0.9F, 0.1F}},
                           {"r3", FactVector{0.6F, 0.1F, 0.8F}},
                           {"r4", std::nullopt}}));

    const std::string restored = dir_.file("r.db");
    const Outcome loaded = runDocumentTool({"backup-load", "--db", restored, "--bundle", bundle});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    // Table id and document number are part of these rows. The vectors must be attached to the
    // same documents as before, not merely be present.
    EXPECT_EQ(vectorRows(restored), stored);
    {
        // The braces end this backend's life before the test goes on with the source file.
        const backend_process::Backend served(restored, dir_.file("r.log"));
        EXPECT_EQ(answers(served), original);
    }

    // Facts and vectors written after the backup are taken back by the overwrite.
    backend = std::make_unique<backend_process::Backend>(source, dir_.file("v.log"));
    // r5 gets exactly the vector of the first search, [0.9,0.3,0.1], and so must change the vector
    // answer. The next request sends r1 again with its old text but the vector [0,0,1], so there
    // is both a new vector and a rewritten one to take back.
    post(
        *backend, "facts/write",
        R"({"schema_id":"s","content":"alpha gamma omega","source_ref":"r5","embedding":[0.9,0.3,0.1]})");
    post(*backend, "facts/write",
         R"({"schema_id":"s","content":"alpha beta gamma","source_ref":"r1","embedding":[0,0,1]})");
    // Shows that the writes reached the search. Without this the comparison after the overwrite
    // could pass because nothing had changed in the first place.
    ASSERT_NE(answers(*backend), original);
    // Stopped before the tool overwrites the file and started again afterwards, so its answers
    // come from what it reads in the loaded file and not from anything it kept in memory.
    backend->kill();
    const Outcome overwritten = runDocumentTool(
        {"backup-load", "--db", source, "--bundle", bundle, "--overwrite", "--confirm"});
    ASSERT_EQ(overwritten.status, 0) << overwritten.err;
    // Exactly the three old vector rows: the vector of r5 is gone and that of r1 is the old one
    // again.
    EXPECT_EQ(vectorRows(source), stored);
    backend->start();
    EXPECT_EQ(answers(*backend), original);
}

// Relations of equal confidence come out of a pattern query by id; a load gives new ids in bundle
// order, and the bundle lists them in id order, so a LIMIT cuts the same relations after a backup
// and a load, whether the load's graph rows or a re-projection of its raw rows answer, and after an
// overwrite too. The license ids run against the relation ids, as do the package ids.
TEST_F(BundleCli, TiesBrokenByIdAnswerTheSameAfterALoad) {
    const std::string source = dir_.file("g.db");
    {
        // The block closes this connection before the sqlite3 shell writes to the same file.
        const Database db = Database::open(source);
        db.applyStandaloneSchema();
    }
    // The relations 1, 2 and 3 lead from packages 6, 5 and 4 to licenses 1, 3 and 2, all with
    // confidence 0.9. A limit of two by relation id gives grep and hostname. Sorted by package id
    // it would start with debconf, and by license id debconf would come second. A wrong tie-break
    // therefore brings debconf into the answer.
    sqlite3(source, R"sql(
INSERT INTO workspaces (id, workspace_id, label) VALUES ('w1', 'w1', 'w1');
INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('o1', 'w1', 'debian');
INSERT INTO entities_raw (entity_id, workspace_id, ontology_id, entity_type, name) VALUES
    (1, 'w1', 'o1', 'License', 'GPL-3+'), (2, 'w1', 'o1', 'License', 'BSD-2-clause'),
    (3, 'w1', 'o1', 'License', 'GPL-2'), (4, 'w1', 'o1', 'Package', 'debconf'),
    (5, 'w1', 'o1', 'Package', 'hostname'), (6, 'w1', 'o1', 'Package', 'grep');
INSERT INTO relations_raw (relation_id, workspace_id, ontology_id, edge_type, source_entity_id,
    target_entity_id, confidence) VALUES
    (1, 'w1', 'o1', 'USES', 6, 1, 0.9), (2, 'w1', 'o1', 'USES', 5, 3, 0.9),
    (3, 'w1', 'o1', 'USES', 4, 2, 0.9);
)sql");
    // The pattern query reads the graph, while the rows above were planted as raw rows, so they
    // have to be projected before the first query.
    const auto reindex = [](const std::string& db) {
        const Outcome o = runDocumentTool(
            {"structured-import-reindex", "--db", db, "--workspace-id", "w1", "--scope", "graph"});
        EXPECT_EQ(o.status, 0) << o.err;
    };
    reindex(source);
    // Runs the query inside the test process through the library, not through the tool. There is
    // no ORDER BY in it: the order under equal confidence is what the test is about.
    const auto query = [](const std::string& db) {
        return graph_pattern::executeSqlite(Database::open(db),
                                            "WORKSPACE w1\n"
                                            "MATCH (p:Package)-[r:USES]->(l:License)\n"
                                            "PROJECT p.name, l.name\n"
                                            "LIMIT 2");
    };
    const std::string original = query(source);
    const auto grep = original.find("grep");
    const auto hostname = original.find("hostname");
    // Fixes the baseline to grep before hostname without debconf. If the order by relation id were
    // lost in both files, the later comparisons alone would not notice.
    ASSERT_TRUE(grep != std::string::npos && hostname != std::string::npos && grep < hostname &&
                original.find("debconf") == std::string::npos)
        << original;

    const std::string bundle = dir_.file("g.json");
    ASSERT_EQ(runDocumentTool(
                  {"backup-export", "--db", source, "--workspace-id", "w1", "--output", bundle})
                  .status,
              0);
    // The arguments are added to a backup-load of the one bundle. An empty list means the graph
    // rows of the bundle are used as loaded; the others rebuild the graph from the raw rows.
    struct Case {
        std::string name;
        std::string db;
        std::vector<std::string> args;
    };
    // The last case overwrites the source itself. This is possible because the bundle was written
    // before the loop and the baseline answer is held as a string.
    const Case cases[] = {
        {"the load's graph rows", dir_.file("r1.db"), {}},
        {"a re-projection", dir_.file("r2.db"), {"--reindex", "graph"}},
        {"an overwrite and a re-projection",
         source,
         {"--overwrite", "--confirm", "--reindex", "graph"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"backup-load", "--db", c.db, "--bundle", bundle};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = runDocumentTool(args);
        ASSERT_EQ(o.status, 0) << o.err;
        // The text of the answer is compared whole, so the same two relations must come back in
        // the same order.
        EXPECT_EQ(query(c.db), original);
    }
}

// A collection bundle of a collection filled by ingest loads anywhere: into a new file, and over
// its own workspace with --overwrite, leaving another workspace as it was; without --overwrite
// the existing workspace is refused. Ingest writes its facets under the workspace's default
// ontology without attaching it, so the bundle must carry that ontology; an attached ontology is
// carried as before, and a global ontology that nothing in the collection uses stays out.
TEST_F(BundleCli, IngestedCollectionBundleLoadsIntoANewFileAndOverItsWorkspace) {
    // The SQL runs on the source after the ingest and may be empty. The ontology ids are those the
    // bundle must carry, written in sorted order because the collected ids are sorted before the
    // comparison.
    struct Case {
        std::string_view name;
        std::string_view sql;
        std::vector<std::string> ontologies;
    };
    const std::vector<Case> cases = {
        {"nothing attached", "", {"acme::default"}},
        {"an attached ontology",
         "INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('acme::tags', 'acme', "
         "'tags'); INSERT INTO ontology_namespaces (ontology_id, namespace) VALUES ('acme::tags', "
         "'t'); INSERT INTO collection_ontologies (workspace_id, collection_id, ontology_id) "
         "VALUES ('acme', 'notes', 'acme::tags');",
         {"acme::default", "acme::tags"}},
        {"a global ontology nothing uses",
         "INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('shared', NULL, "
         "'shared');",
         {"acme::default"}},
    };
    // Records a failed command with its error output. It uses EXPECT, so the test goes on and the
    // following steps show what the failure led to.
    const auto ok = [](const Outcome& o) { EXPECT_EQ(o.status, 0) << o.err; };
    // The whole workspace, or one of its collections.
    const auto exportOf = [&](const std::string& db, const std::string& workspace,
                              const std::string& collection) {
        std::vector<std::string> args{"backup-export", "--db", db, "--workspace-id", workspace};
        if (!collection.empty()) {
            args.insert(args.end(), {"--scope", "collection", "--collection-id", collection});
        }
        const Outcome o = runDocumentTool(args);
        EXPECT_EQ(o.status, 0) << o.err;
        return o.out;
    };
    // foreign_key_check returns one row for each row whose parent is missing, and it checks the
    // stored data whether or not foreign keys were enforced while it was written. An empty list
    // therefore means the load left no orphan.
    const auto foreignKeyViolations = [](const std::string& db) {
        return test_support::lines(Database::open(db), "PRAGMA foreign_key_check");
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A number per case gives each its own source, bundle and target file, so the cases do not
        // meet in one database.
        const std::string prefix = "ingested" + std::to_string(n++);
        const std::string source = dir_.file(prefix + ".db");
        // Both workspaces get a collection and a document number 1. acme is the one exported and
        // loaded; other is the witness that must be the same after the overwrite.
        for (const auto& [workspace, collection] :
             {std::pair<std::string, std::string>{"acme", "notes"}, {"other", "notes2"}}) {
            ok(runDocumentTool({"workspace-create", "--db", source, "--workspace-id", workspace}));
            ok(runDocumentTool({"collection-create", "--db", source, "--workspace-id", workspace,
                                "--collection-id", collection, "--name", collection}));
            ok(runDocumentTool({"document-ingest", "--db", source, "--workspace-id", workspace,
                                "--collection-id", collection, "--doc-id", "1", "--content",
                                "The quick brown fox."}));
        }
        if (!c.sql.empty()) {
            sqlite3(source, std::string(c.sql));
        }
        const std::string bundle = dir_.file(prefix + ".json");
        ok(runDocumentTool({"collection-export", "--db", source, "--workspace-id", "acme",
                            "--collection-id", "notes", "--output", bundle}));
        const auto original = collections_io::parseBundleJson(readFile(bundle)).value;
        std::vector<std::string> carried;
        for (const auto& o : original.ontologies) {
            carried.push_back(o.ontology_id);
        }
        std::sort(carried.begin(), carried.end());
        // Compared as a whole list, so an ontology too many, such as the unused global one, fails
        // as well as one that is missing.
        EXPECT_EQ(carried, c.ontologies);
        // The facet assignments made by the ingest are what refers to acme::default. With none in
        // the bundle the foreign key check after the load would prove nothing about the ontology.
        ASSERT_FALSE(original.facet_assignments_raw.empty());

        const std::string fresh = dir_.file(prefix + "-fresh.db");
        test_support::expectToolSuccess(
            runDocumentTool({"collection-import", "--db", fresh, "--bundle", bundle}),
            "loaded backup bundle from " + bundle + "\n");
        EXPECT_EQ(foreignKeyViolations(fresh), std::vector<std::string>{});
        // The new file is exported with the same collection scope as the original bundle. A
        // whole-workspace export could hold rows that a collection bundle does not carry.
        expectSameAfterLoad(
            original, collections_io::parseBundleJson(exportOf(fresh, "acme", "notes")).value);

        // Here the whole workspace is taken, wider than the bundle, so that the comparison after
        // the refused import also covers what lies outside the collection notes.
        const std::string acme_before = exportOf(source, "acme", "");
        const Outcome refused =
            runDocumentTool({"collection-import", "--db", source, "--bundle", bundle});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "error: WorkspaceAlreadyExists\n");
        EXPECT_EQ(exportOf(source, "acme", ""), acme_before);

        // Taken just before the overwrite. The comparison at the end is between two texts of the
        // same exporter on the same file, so any difference comes from the load.
        const std::string other_before = exportOf(source, "other", "");
        test_support::expectToolSuccess(runDocumentTool({"backup-load", "--db", source, "--bundle",
                                                         bundle, "--overwrite", "--confirm"}),
                                        "loaded backup bundle from " + bundle + "\n");
        EXPECT_EQ(foreignKeyViolations(source), std::vector<std::string>{});
        expectSameAfterLoad(
            original, collections_io::parseBundleJson(exportOf(source, "acme", "notes")).value);
        EXPECT_EQ(exportOf(source, "other", ""), other_before);
    }
}

// A collection bundle carries the document links that enter the collection from another
// collection of its workspace and those that leave it, without that collection's documents. It
// still loads into a new file and over its own workspace (whose purge takes the other collection
// too): the link inside the collection is kept, the two others are left out with one warning.
TEST_F(BundleCli, CollectionBundleLoadsWithoutItsLinksToAnotherCollection) {
    // The quick check for setup commands: it notes a failure with the tool's message and lets the
    // test run on.
    const auto ok = [](const Outcome& o) { EXPECT_EQ(o.status, 0) << o.err; };
    const std::string source = dir_.file("linked.db");
    ok(runDocumentTool({"workspace-create", "--db", source, "--workspace-id", "acme"}));
    // Two collections with documents 1 and 2 each. The numbers are the same in both, so a link end
    // is identified only by collection and document together.
    for (const std::string collection : {"notes", "mail"}) {
        ok(runDocumentTool({"collection-create", "--db", source, "--workspace-id", "acme",
                            "--collection-id", collection, "--name", collection}));
        for (const std::string doc : {"1", "2"}) {
            ok(runDocumentTool({"document-ingest", "--db", source, "--workspace-id", "acme",
                                "--collection-id", collection, "--doc-id", doc, "--content",
                                "The quick brown fox."}));
        }
    }
    // Link 1 stays inside notes, link 2 comes in from mail and link 3 goes out to mail. Only link
    // 1 has both of its ends in a bundle of notes.
    sqlite3(source, R"sql(
INSERT INTO document_links_raw (workspace_id, link_id, ontology_id, edge_type,
    source_collection_id, source_doc_id, target_collection_id, target_doc_id) VALUES
    ('acme', 1, 'acme::default', 'cites', 'notes', 1, 'notes', 2),
    ('acme', 2, 'acme::default', 'cites', 'mail', 1, 'notes', 1),
    ('acme', 3, 'acme::default', 'cites', 'notes', 2, 'mail', 2);
)sql");
    const std::string bundle = dir_.file("linked.json");
    ok(runDocumentTool({"collection-export", "--db", source, "--workspace-id", "acme",
                        "--collection-id", "notes", "--output", bundle}));
    auto expected = collections_io::parseBundleJson(readFile(bundle)).value;
    // All three links must be in the bundle. If the export had already dropped the two outer ones,
    // the loads below would have nothing to leave out and no reason to warn.
    ASSERT_EQ(expected.document_links_raw.size(), 3U);
    // Turns the exported bundle into what should be there after a load: everything as it was, but
    // of the links just number 1.
    std::erase_if(expected.document_links_raw,
                  [](const collections_io::DocumentLinkRow& link) { return link.link_id != 1; });

    const std::string fresh = dir_.file("linked-fresh.db");
    // The same bundle goes into a new file and over its own workspace. In the second case mail was
    // in the file when the load began, yet the result must be the same, because the overwrite
    // removes the whole workspace first.
    const std::vector<std::vector<std::string>> loads = {
        {"collection-import", "--db", fresh, "--bundle", bundle},
        {"backup-load", "--db", source, "--bundle", bundle, "--overwrite", "--confirm"},
    };
    for (const auto& load : loads) {
        // The database path is read from the third position of the argument list, so a new entry
        // in the list has to keep --db and its value directly after the command name.
        const std::string& db = load[2];
        SCOPED_TRACE(db);
        const Outcome o = runDocumentTool(load);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, "loaded backup bundle from " + bundle + "\n");
        // The whole error output is compared: both links are counted in a single line and no other
        // message may appear. The status stays 0, as leaving links out is a warning and not a
        // failure.
        EXPECT_EQ(o.err, "warning: bundle load: 2 document link(s) left out: their source or "
                         "target document is in neither the bundle nor this file\n");
        EXPECT_EQ(test_support::lines(Database::open(db), "PRAGMA foreign_key_check"),
                  std::vector<std::string>{});
        const Outcome exported = runDocumentTool({"collection-export", "--db", db, "--workspace-id",
                                                  "acme", "--collection-id", "notes"});
        ASSERT_EQ(exported.status, 0) << exported.err;
        // Also shows that the remaining link was stored, since it is still in the expected bundle.
        expectSameAfterLoad(expected, collections_io::parseBundleJson(exported.out).value);
    }
}

// A failing row rolls back the whole load, the purge of an overwrite included.
TEST_F(BundleCli, FailedLoadChangesNothing) {
    // The bundle is an export of the same file, changed so that one row has no parent. With
    // --overwrite the load would first remove the workspace, so a missing rollback would lose the
    // original rows and not only leave half of the new ones.
    const std::string db = populatedDb();
    const Outcome exported = runDocumentTool({"backup-export", "--db", db, "--workspace-id", "w1"});
    ASSERT_EQ(exported.status, 0);
    auto bundle = collections_io::parseBundleJson(exported.out).value;
    // The chunk of document 1 stays in the bundle without its document. The purge removes the old
    // document as well, so nothing in the file can serve as the chunk's parent.
    bundle.documents_raw.clear();
    std::string text;
    collections_io::writeBundleJson(bundle, text);
    writeFile(dir_.file("bad.json"), text);
    const auto dump = [&] { return sqliteDump(db); };
    const std::string before = dump();
    const Outcome o = runDocumentTool(
        {"backup-load", "--db", db, "--bundle", dir_.file("bad.json"), "--overwrite", "--confirm"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // The text searched for stops before the row number, which depends on how the table was
    // filled. It names the child and the parent table, which is what tells a user where the bundle
    // is broken.
    EXPECT_NE(
        o.err.find("warning: bundle import FK violation: chunks_raw -> documents_raw (rowid "),
        std::string::npos)
        << o.err;
    EXPECT_TRUE(o.err.ends_with("error: ExecFailed\n")) << o.err;
    // Equal to the dump taken before the load: the purged rows are back and no row of the bundle
    // is left.
    EXPECT_EQ(dump(), before);
}

// A load killed in the middle of its transaction leaves none of its rows, and the file passes
// SQLite's integrity check once the next connection has rolled the journal back.
TEST_F(BundleCli, KilledLoadLeavesNoneOfItsRows) {
    const std::string db = populatedDb();
    // Built in memory and not exported, because the load has to last long enough to be caught in
    // the middle.
    collections_io::Bundle bundle;
    bundle.scope = {.kind = "workspace", .workspace_id = "big", .collection_id = std::nullopt};
    bundle.collections = {{.collection_id = "bigdocs",
                           .workspace_id = "big",
                           .name = "B",
                           .key_kind = "integer",
                           .chunk_bits = 8,
                           .default_language = "english",
                           .metadata_json = "{}"}};
    // 20000 documents with 2000 bytes each come to about 40 MB of content. The kill is triggered
    // at 8 MiB of WAL, so a large part of the import is still ahead at that moment.
    const std::string content(2000, 'x');
    for (int i = 0; i < 20000; ++i) {
        bundle.documents_raw.push_back({.workspace_id = "big",
                                        .collection_id = "bigdocs",
                                        .doc_id = i,
                                        .content = content,
                                        .metadata_json = "{}"});
    }
    std::string text;
    collections_io::writeBundleJson(bundle, text);
    writeFile(dir_.file("big.json"), text);
    {
        // WAL makes the open transaction visible as a growing file.
        const Database conn = Database::open(db);
        // The mode is stored in the file, so the load's own connection uses it as well. The block
        // ends this connection before the load starts.
        conn.exec("PRAGMA journal_mode = WAL");
    }
    const std::string wal = db + "-wal";
    test_support::Process load({.argv = {QUELLFIN_DOCUMENT_BIN, "backup-load", "--db", db,
                                         "--bundle", dir_.file("big.json")},
                                .env = test_support::inheritedEnvironment({}),
                                .cwd = {},
                                .stdout_path = {},
                                .stderr_path = {}});
    // Past the schema step, the WAL grows only with the import's pages once they spill from the
    // page cache.
    while (load.running() && (!fs::exists(wal) || fs::file_size(wal) < 8u * 1024 * 1024)) {
        // A short pause between the looks at the WAL. The longer it is, the further the load gets
        // past the threshold before it is killed.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // If the load had finished, its rows would rightly be in the file and the checks below would
    // fail with a misleading message. This stops the test with the true cause.
    ASSERT_TRUE(load.running()) << "the load ended before it could be killed";
    load.kill();
    // Waits until the process is really gone before the file is opened, and confirms that the
    // signal ended it: 128 + 9 = 137.
    EXPECT_EQ(load.wait(), 128 + SIGKILL);
    // Opening the file and reading it makes SQLite recover the WAL. Pages written without a commit
    // record after them are not taken over, which is how the half-finished import disappears.
    const Database after = Database::open(db);
    EXPECT_EQ(test_support::text(after, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(test_support::scalar(after, "SELECT count(*) FROM documents_raw WHERE "
                                          "workspace_id = 'big'"),
              0);
    EXPECT_EQ(test_support::scalar(after, "SELECT count(*) FROM workspaces WHERE "
                                          "workspace_id = 'big'"),
              0);
    // The one document of the populated file is still there. Together with the counts above this
    // shows that the kill cost neither more nor less than the open transaction.
    EXPECT_EQ(test_support::scalar(after, "SELECT count(*) FROM documents_raw"), 1);
}

// ---------------------------------------------------------------------------------------------
// Loads that reach other workspaces, graph ids after loads, legacy references and stored JSON.

// Workspace wb with an ontology, a collection and a document with a nanoid, a facet table with a
// definition, a graph entity, an agent fact with its document number, a convergence run and an
// answer artifact with a legacy reference and an event; workspace wa with a document.
constexpr std::string_view kTwoWorkspacesSql = R"sql(
INSERT INTO workspaces (id, workspace_id, label) VALUES ('wa', 'wa', 'A'), ('wb', 'wb', 'B');
INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('ob', 'wb', 'core');
INSERT INTO collections (collection_id, workspace_id, name) VALUES ('adocs', 'wa', 'A'),
    ('bdocs', 'wb', 'B');
INSERT INTO documents_raw (workspace_id, collection_id, doc_id, doc_nanoid, content) VALUES
    ('wa', 'adocs', 1, '', 'a-content'), ('wb', 'bdocs', 1, 'nanoid-of-b', 'b-content');
INSERT INTO table_semantics (table_id, workspace_id, table_schema, table_name)
    VALUES (3, 'wb', 'public', 'bdocs');
INSERT INTO facet_tables (table_id, schema_name, table_name, chunk_bits)
    VALUES (3, 'public', 'bdocs', 8);
INSERT INTO facet_definitions (table_id, facet_id, facet_name) VALUES (3, 1, 'topic.kind');
INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name) VALUES (1, 'wb', 'T', 'B1');
INSERT INTO agent_facts (id, schema_id, content, workspace_id, doc_id)
    VALUES ('fb', 's', 'fact of b', 'wb', 4);
INSERT INTO quality_convergence_run (run_id, workspace_id, input_fingerprint)
    VALUES ('rb', 'wb', 'f');
INSERT INTO loomcore_answer_artifacts (artifact_id, slug, workspace_id, artifact_kind,
    public_label, lifecycle, state, current_version, payload_json, legacy_ref)
    VALUES ('ab', 'v', 'wb', 'live_answer_view', 'V', 'active', 'fresh', 1, '{}', 'projection:pb');
INSERT INTO loomcore_answer_events (event_id, artifact_id, event_kind, signal_json)
    VALUES ('eb', 'ab', 'answer_update_event', '{}');
)sql";

// The smallest bundle the tests of this part load: a workspace, a collection named after it with
// the ending docs, and document 1 with the content "new". For wb the collection is wbdocs, not the
// bdocs planted in the file. Tests add what they need to it, including an ontology if raw entities
// are used.
collections_io::Bundle bundleOf(const std::string& workspace) {
    collections_io::Bundle b;
    b.scope = {.kind = "workspace", .workspace_id = workspace, .collection_id = std::nullopt};
    b.workspaces = {{.workspace_id = workspace, .label = workspace}};
    b.collections = {{.collection_id = workspace + "docs",
                      .workspace_id = workspace,
                      .name = "Docs",
                      .key_kind = "integer",
                      .chunk_bits = 8,
                      .default_language = "english",
                      .metadata_json = "{}"}};
    b.documents_raw = {{.workspace_id = workspace,
                        .collection_id = workspace + "docs",
                        .doc_id = 1,
                        .content = "new",
                        .metadata_json = "{}"}};
    return b;
}

// The workspace is optional so that a row can leave it out and name its owner through scope
// instead. Neither scope nor legacy_ref is set here; tests that need them fill them in afterwards.
collections_io::AnswerArtifactRow artifactRow(std::string id, collections_io::OptText workspace) {
    return {.artifact_id = std::move(id),
            .slug = "s",
            .workspace_id = std::move(workspace),
            .artifact_kind = "live_answer_view",
            .public_label = "L",
            .lifecycle = "active",
            .state = "fresh",
            .current_version = 1,
            .payload_json = "{}"};
}

// An entity of type T with the id as the bundle states it. A load may store it under another id,
// so later checks look entities up by name.
collections_io::GraphEntityRow graphEntityRow(collections_io::Int id, std::string workspace,
                                              std::string name) {
    return {.entity_id = id,
            .workspace_id = std::move(workspace),
            .entity_type = "T",
            .name = std::move(name),
            .confidence = 1,
            .metadata_json = "{}"};
}

// The action id is fixed, so one such row fits into a bundle. run_id has to name a run that the
// bundle itself carries if the load is meant to succeed; runRow gives its run the id r1.
collections_io::QualityRemediationActionRow actionRow(std::string run_id, std::string workspace,
                                                      std::string evidence_json = "{}") {
    return {.action_id = "x1",
            .run_id = std::move(run_id),
            .workspace_id = std::move(workspace),
            .issue_type = "gap",
            .severity = "low",
            .reason = "r",
            .evidence_json = std::move(evidence_json),
            .tool_args_json = "{}",
            .execution_mode = "manual",
            .idempotency_key = "k",
            .status = "proposed",
            .result_json = "{}"};
}

// Has the fixed run id r1, to which an actionRow can refer. The summary is passed as text and need
// not be JSON, which the test of stored JSON makes use of.
collections_io::QualityConvergenceRunRow runRow(std::string workspace, std::string summary_json) {
    return {.run_id = "r1",
            .workspace_id = std::move(workspace),
            .run_kind = "convergence",
            .status = "completed",
            .canonical_layer = "l",
            .input_fingerprint = "f",
            .summary_json = std::move(summary_json),
            .report_json = "{}"};
}

// Belongs to workspace wn with document number 1, so it fits a bundle made by bundleOf("wn").
// Tests that want a clash overwrite the id or the document number.
collections_io::AgentFactRow factRow(std::string facets, std::string facets_json) {
    return {.id = "f1",
            .schema_id = "s",
            .content = "c",
            .facets = std::move(facets),
            .facets_json = std::move(facets_json),
            .version = 1,
            .workspace_id = "wn",
            .doc_id = 1};
}

// Adds helpers for bundles built in memory. It inherits the suite setup, so this suite prepares
// its own template database before its first test.
class BundleLoadCli : public BundleCli {
  protected:
    // A copy of the two-workspace file.
    std::string twoWorkspaces() {
        // The file ends up with three workspaces: w1 from the template and wa and wb from the SQL.
        // w1 takes part in no case of the isolation test but is in the dumps and in the final list
        // of documents.
        const std::string path = populatedDb();
        sqlite3(path, std::string(kTwoWorkspacesSql));
        return path;
    }

    // Writes the bundle under the given name and returns the path. An existing file of that name
    // is replaced, so a loop can reuse one name for all its cases.
    std::string bundleFile(const collections_io::Bundle& bundle, const std::string& name) {
        std::string text;
        collections_io::writeBundleJson(bundle, text);
        const std::string path = dir_.file(name);
        writeFile(path, text);
        return path;
    }
};

// A case changes a bundle that would load as it is. The extra arguments go to the end of the
// backup-load command. Most cases leave them empty and keep the default error, WorkspaceMismatch.
struct IsolationCase {
    std::string name;
    std::function<void(collections_io::Bundle&)> change;
    std::vector<std::string> extra_args{};
    std::string error = "WorkspaceMismatch";
};

// A bundle scoped to a new workspace wn (or, with --overwrite, to wa) whose rows reach wb, name
// one of wb's rows as their parent or take a key unique in the file that a row of wb holds, is
// refused before anything is committed: exit 1, the error line, the file as it was. A key unique
// in the file that the bundle's own workspace uses twice is the table's to refuse.
TEST_F(BundleLoadCli, RowsOfAnotherExistingWorkspaceAreRefused) {
    using namespace collections_io;
    // Each case plants one conflict with a row of kTwoWorkspacesSql, or with the bundle's own rows
    // near the end of the list. The ids that are not part of the conflict are chosen free or
    // valid, so that a refusal can be put down to the one thing the case is named after.
    const IsolationCase cases[] = {
        {"workspace row",
         [](Bundle& b) { b.workspaces.push_back({.workspace_id = "wb", .label = "taken"}); }},
        {"collection row",
         [](Bundle& b) {
             // Has the key of the planted collection but another name and other metadata. A load
             // that updated the existing row would therefore leave a visible difference in the
             // dump.
             b.collections.push_back({.collection_id = "bdocs",
                                      .workspace_id = "wb",
                                      .name = "taken",
                                      .key_kind = "integer",
                                      .chunk_bits = 8,
                                      .default_language = "english",
                                      .metadata_json = "{\"x\":1}"});
         }},
        {"settings row",
         [](Bundle& b) {
             b.workspace_settings.push_back({"wb", "o1"});
         }},
        {"document row",
         [](Bundle& b) {
             // The same workspace, collection and number as wb's document, with new content.
             // Accepting it would mean replacing a text of a workspace that the bundle has no
             // claim to.
             b.documents_raw.push_back({.workspace_id = "wb",
                                        .collection_id = "bdocs",
                                        .doc_id = 1,
                                        .content = "replaced",
                                        .metadata_json = "{}"});
         }},
        {"graph entity row",
         [](Bundle& b) { b.graph_entity.push_back(graphEntityRow(5, "wb", "p")); }},
        {"convergence run row",
         [](Bundle& b) { b.quality_convergence_run.push_back(runRow("wb", "{}")); }},
        {"definition of wb's facet table",
         [](Bundle& b) {
             // This row names no workspace. Its owner shows only through table id 3, which in the
             // file is wb's facet table, where facet 1 is called topic.kind.
             b.facet_definitions.push_back({3, 1, "renamed"});
         }},
        {"facet table named like wb's",
         [](Bundle& b) {
             // Table id 7 is free and the workspace is the bundle's own; the conflict is the table
             // name alone, which wb's table 3 already has.
             b.facet_tables.push_back({.table_id = 7,
                                       .workspace_id = "wn",
                                       .collection_id = "bdocs",
                                       .table_name = "bdocs",
                                       .chunk_bits = 8});
         }},
        {"artifact whose scope names wb",
         [](Bundle& b) {
             // The workspace column is null, so the part of the scope before the colon is what
             // ties the row to wb. Checking the workspace column alone would let it through.
             auto row = artifactRow("a9", std::nullopt);
             row.scope = "wb:agent";
             b.loomcore_answer_artifacts.push_back(row);
         }},
        {"event of wb's artifact",
         [](Bundle& b) {
             // An event points to its artifact only. The bundle has no artifact ab, but the file
             // has one and it belongs to wb.
             b.loomcore_answer_events.push_back({.event_id = "e9",
                                                 .artifact_id = "ab",
                                                 .event_kind = "answer_update_event",
                                                 .signal_json = "{}"});
         }},
        {"document in wb's collection",
         [](Bundle& b) {
             // The row says wn and its number 7 is unused, yet its collection is wb's. The
             // workspace column is right and the parent is not.
             b.documents_raw.push_back({.workspace_id = "wn",
                                        .collection_id = "bdocs",
                                        .doc_id = 7,
                                        .content = "planted",
                                        .metadata_json = "{}"});
         }},
        {"facet assignment in wb's ontology",
         [](Bundle& b) {
             // Target, collection and document are the bundle's own; ontology ob of wb is the one
             // foreign reference.
             b.facet_assignments_raw.push_back({.workspace_id = "wn",
                                                .collection_id = "wndocs",
                                                .target_kind = "doc",
                                                .doc_id = 1,
                                                .chunk_index = -1,
                                                .ontology_id = "ob",
                                                .namespace_ = "topic",
                                                .dimension = "kind",
                                                .value = "x",
                                                .weight = 1});
         }},
        {"graph chunk link in wb's collection",
         [](Bundle& b) {
             // The entity is put into the bundle so that this end of the link is valid. What is
             // left to refuse is the collection of the chunk.
             b.graph_entity = {graphEntityRow(1, "wn", "N1")};
             b.graph_entity_chunk = {{.workspace_id = "wn",
                                      .entity_id = 1,
                                      .collection_id = "bdocs",
                                      .doc_id = 1,
                                      .confidence = 1,
                                      .metadata_json = "{}"}};
         }},
        {"graph document link to wb's facet table",
         [](Bundle& b) {
             // Again the entity is the bundle's own, and table id 3 is the reference that leads to
             // wb.
             b.graph_entity = {graphEntityRow(1, "wn", "N1")};
             b.graph_entity_document = {
                 {.entity_id = 1, .doc_id = 1, .table_id = 3, .confidence = 1}};
         }},
        {"remediation action of wb's run",
         [](Bundle& b) { b.quality_remediation_action = {actionRow("rb", "wn")}; }},
        {"facet table under wb's table id",
         [](Bundle& b) {
             // The reverse of the case with the equal name: the name is the bundle's own and the
             // id 3 is taken.
             b.facet_tables.push_back({.table_id = 3,
                                       .workspace_id = "wn",
                                       .collection_id = "wndocs",
                                       .table_name = "wndocs",
                                       .chunk_bits = 8});
         }},
        {"document with wb's nanoid",
         [](Bundle& b) { b.documents_raw[0].doc_nanoid = "nanoid-of-b"; }},
        {"fact with wb's document number",
         [](Bundle& b) {
             // factRow gives document number 1. Number 4 is held by wb's fact fb, and such a
             // number can belong to one fact in the file.
             b.agent_facts = {factRow("{}", "{}")};
             b.agent_facts[0].doc_id = 4;
         }},
        {"artifact with wb's legacy reference",
         [](Bundle& b) {
             // The artifact has its own id and workspace; it only claims the legacy reference that
             // wb's artifact ab already holds.
             auto row = artifactRow("an", "wn");
             row.legacy_ref = "projection:pb";
             b.loomcore_answer_artifacts = {row};
         }},
        {"fact under wb's fact id",
         [](Bundle& b) {
             // The id is the key here, and the document number stays at 1, so this case and the
             // one with number 4 are refused for different reasons.
             b.agent_facts = {factRow("{}", "{}")};
             b.agent_facts[0].id = "fb";
         }},
        {"artifact under wb's artifact id",
         [](Bundle& b) { b.loomcore_answer_artifacts = {artifactRow("ab", "wn")}; }},
        {"convergence run under wb's run id",
         [](Bundle& b) {
             // Changed after runRow has filled in r1, which would be free in this file.
             b.quality_convergence_run = {runRow("wn", "{}")};
             b.quality_convergence_run[0].run_id = "rb";
         }},
        {"facet table of the bundle's own name under a second id",
         [](Bundle& b) {
             // Both tables are the bundle's own, so no other workspace is touched and the error is
             // another one: the same name under the ids 7 and 8 is a TableIdConflict.
             for (const Int id : {7, 8}) {
                 b.facet_tables.push_back({.table_id = id,
                                           .workspace_id = "wn",
                                           .collection_id = "wndocs",
                                           .table_name = "wndocs",
                                           .chunk_bits = 8});
             }
         },
         {},
         "TableIdConflict"},
        {"nanoid twice in the bundle's own workspace",
         [](Bundle& b) {
             // The copy gets document number 2, so the nanoid is the only value that occurs twice.
             // Appending a vector's own element is allowed by push_back even if the storage moves.
             b.documents_raw[0].doc_nanoid = "nanoid-of-n";
             b.documents_raw.push_back(b.documents_raw[0]);
             b.documents_raw.back().doc_id = 2;
         },
         {},
         "StepFailed"},
        {"overwrite of wa with a row of wb",
         [](Bundle& b) {
             // Replaces the prepared bundle of wn altogether. wa exists and the flags permit its
             // overwrite, so the refusal comes from the row of wb alone, and the dump afterwards
             // shows that wa was not purged either.
             b = bundleOf("wa");
             b.documents_raw.push_back({.workspace_id = "wb",
                                        .collection_id = "bdocs",
                                        .doc_id = 1,
                                        .content = "replaced",
                                        .metadata_json = "{}"});
         },
         {"--overwrite", "--confirm"}},
    };
    // One file serves for all cases. This works because each case must leave it as it was, which
    // is checked against the same dump every time; a case that did change it would make the
    // following ones fail too.
    const std::string db = twoWorkspaces();
    const std::string before = sqliteDump(db);
    for (const IsolationCase& c : cases) {
        SCOPED_TRACE(c.name);
        collections_io::Bundle bundle = bundleOf("wn");
        // The change is applied to a fresh bundle in each pass, so nothing of the previous case
        // remains in it.
        c.change(bundle);
        std::vector<std::string> args = {"backup-load", "--db", db, "--bundle",
                                         bundleFile(bundle, "iso.json")};
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        const Outcome o = runDocumentTool(args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        // Only the end of the error output is fixed, since a warning may come before the error
        // line.
        EXPECT_TRUE(o.err.ends_with("error: " + c.error + "\n")) << o.err;
        EXPECT_EQ(sqliteDump(db), before);
    }
    // The same bundle with only its own workspace's rows loads.
    const std::string own = bundleFile(bundleOf("wn"), "own.json");
    test_support::expectToolSuccess(runDocumentTool({"backup-load", "--db", db, "--bundle", own}),
                                    "loaded backup bundle from " + own + "\n");
    const Database after = Database::open(db);
    // The digit in w1 sorts before the letters, hence w1, wa, wb, wn. The three earlier contents
    // are unchanged and wn has added its one document.
    EXPECT_EQ(test_support::lines(after, "SELECT workspace_id, content FROM documents_raw "
                                         "ORDER BY workspace_id"),
              (std::vector<std::string>{"'w1'|'hello'", "'wa'|'a-content'", "'wb'|'b-content'",
                                        "'wn'|'new'"}));
}

// Workspace wb is loaded with graph entities the load numbers 1-3 and one raw entity; then wa
// with three raw entities, which the raw sequence would number 2-4. Re-projecting either
// workspace, by the load's rebuild or by the reindex command, gives every graph row its raw id
// and leaves the other workspace's graph as it was.
TEST_F(BundleLoadCli, GraphIdsOfALoadNeverBlockAReprojection) {
    using namespace collections_io;
    // wb is meant to occupy low graph ids that wa's raw entities will want later. It has three
    // graph entities but a single raw one, so two of its graph rows cannot be rebuilt from raw
    // rows.
    Bundle wb = bundleOf("wb");
    wb.ontologies = {{.ontology_id = "ob",
                      .workspace_id = "wb",
                      .name = "o",
                      .version = "1",
                      .source_kind = "constructed",
                      .metadata_json = "{}"}};
    wb.entities_raw = {{.workspace_id = "wb",
                        .ontology_id = "ob",
                        .entity_id = 1,
                        .entity_type = "T",
                        .name = "Acme",
                        .confidence = 1,
                        .metadata_json = "{}"}};
    // Ids 1, 2 and 3, each the size of the list before the insertion plus one. Acme has the name
    // of the raw entity; G2 and G3 exist in the graph only.
    for (const char* name : {"Acme", "G2", "G3"}) {
        wb.graph_entity.push_back(
            graphEntityRow(static_cast<Int>(wb.graph_entity.size() + 1), "wb", name));
    }
    // Joins the two entities that have no raw row. This is why wb's relation count falls from 1 to
    // 0 when wb is projected again in the last step.
    wb.graph_relation = {{.relation_id = 1,
                          .workspace_id = "wb",
                          .relation_type = "r",
                          .source_id = 2,
                          .target_id = 3,
                          .confidence = 1,
                          .metadata_json = "{}"}};
    Bundle wa = bundleOf("wa");
    wa.ontologies = {{.ontology_id = "oa",
                      .workspace_id = "wa",
                      .name = "o",
                      .version = "1",
                      .source_kind = "constructed",
                      .metadata_json = "{}"}};
    // In the bundle the raw ids are 1 to 3. After the load they follow wb's raw entity and meet
    // the graph ids 2 and 3 of G2 and G3.
    for (const char* name : {"A1", "A2", "A3"}) {
        wa.entities_raw.push_back({.workspace_id = "wa",
                                   .ontology_id = "oa",
                                   .entity_id = static_cast<Int>(wa.entities_raw.size() + 1),
                                   .entity_type = "T",
                                   .name = name,
                                   .confidence = 1,
                                   .metadata_json = "{}"});
    }
    // Between A1 and A2. With the three entities it makes the four projected rows that the rebuild
    // reports.
    wa.relations_raw = {{.workspace_id = "wa",
                         .ontology_id = "oa",
                         .relation_id = 1,
                         .edge_type = "r",
                         .source_entity_id = 1,
                         .target_entity_id = 2,
                         .confidence = 1,
                         .metadata_json = "{}"}};
    const std::string db = dir_.file("graph.db");
    const std::string wb_path = bundleFile(wb, "wb.json");
    const std::string wa_path = bundleFile(wa, "wa.json");
    // One command with the state expected after it. The steps work on the same file and build on
    // each other, so their order is part of the test. An empty out means that the command's output
    // is not compared.
    struct Step {
        std::vector<std::string> args;
        std::string out;
        // Names of each workspace's graph entities afterwards, and its graph relation count.
        std::vector<std::string> wa_graph;
        std::vector<std::string> wb_graph;
        std::int64_t wa_relations;
        std::int64_t wb_relations;
    };
    // wb's graph as its own load leaves it. It is expected unchanged through both projections of
    // wa.
    const std::vector<std::string> wb_loaded = {"'Acme'", "'G2'", "'G3'"};
    const std::vector<std::string> wa_projected = {"'A1'", "'A2'", "'A3'"};
    // The last step re-projects wb from its one raw entity: its graph-only rows go, as a
    // re-projection always drops them.
    const Step steps[] = {
        {{"backup-load", "--db", db, "--bundle", wb_path},
         "loaded backup bundle from " + wb_path + "\n",
         {},
         wb_loaded,
         0,
         1},
        {{"backup-load", "--db", db, "--bundle", wa_path, "--reindex", "graph"},
         "loaded backup bundle from " + wa_path +
             "\nreindexed graph for workspace wa: projected=4\n",
         wa_projected,
         wb_loaded,
         1,
         1},
        {{"structured-import-reindex", "--db", db, "--workspace-id", "wa", "--scope", "graph"},
         "",
         wa_projected,
         wb_loaded,
         1,
         1},
        {{"structured-import-reindex", "--db", db, "--workspace-id", "wb", "--scope", "graph"},
         "",
         wa_projected,
         {"'Acme'"},
         1,
         0},
    };
    for (const Step& step : steps) {
        // The fifth argument tells the steps apart: for a load it is the bundle's path, for a
        // reindex command the workspace.
        SCOPED_TRACE(step.args[0] + " " + step.args[4]);
        const Outcome o = runDocumentTool(step.args);
        // ASSERT, because a step that failed would make the expectations of all later steps
        // meaningless.
        ASSERT_EQ(o.status, 0) << o.err;
        if (!step.out.empty()) {
            EXPECT_EQ(o.out, step.out);
        }
        const Database after = Database::open(db);
        // Returns the names and not the ids, as the ids are what the commands may change. The
        // names come back quoted, like the expected ones.
        const auto graph = [&](const char* workspace) {
            return test_support::lines(after, std::string("SELECT name FROM graph_entity WHERE "
                                                          "workspace_id = '") +
                                                  workspace + "' ORDER BY name");
        };
        EXPECT_EQ(graph("wa"), step.wa_graph);
        EXPECT_EQ(graph("wb"), step.wb_graph);
        // A projected graph row has its raw row's id.
        EXPECT_EQ(test_support::scalar(
                      after, "SELECT count(*) FROM graph_entity g JOIN entities_raw r "
                             "ON r.workspace_id = 'wa' AND r.name = g.name "
                             "WHERE g.workspace_id = 'wa' AND g.entity_id <> r.entity_id"),
                  0);
        EXPECT_EQ(test_support::scalar(
                      after, "SELECT count(*) FROM graph_relation WHERE workspace_id = 'wa'"),
                  step.wa_relations);
        EXPECT_EQ(test_support::scalar(
                      after, "SELECT count(*) FROM graph_relation WHERE workspace_id = 'wb'"),
                  step.wb_relations);
    }
}

// An artifact migrated from a graph entity names the entity's id in its legacy reference; the
// load gives the entity a new id, and the reference follows it. A reference to a record of
// another workspace of the file (an entity the bundle does not carry, a projection answering for
// that workspace) is cleared with one warning line, so that the other workspace's own migration
// still finds its record; other references stay.
TEST_F(BundleLoadCli, LegacyReferencesFollowTheirGraphEntity) {
    using namespace collections_io;
    // In the file before the load: workspace wb's answer entity 1 and projection p2, and a
    // projection p3 that answers for the bundle's workspace wn.
    constexpr const char* kTargetSql = R"sql(
INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, metadata_json)
    VALUES (1, 'wb', 'ProjectionResult', 'b answer', '{}');
INSERT INTO projections(id, agent_id, scope, proj_type, content, status)
    VALUES ('p2', 'agent', 'wb', 'plan', 'b plan', 'active'),
           ('p3', 'agent', 'wn:agent', 'plan', 'n plan', 'active');
)sql";
    // The reference as the bundle has it and as it must be stored. "<null>" stands for a cleared
    // reference and also decides which half of the loop body applies.
    struct Case {
        std::string legacy_ref;
        // The stored reference; "{id}" stands for the entity's id in the target.
        std::string stored;
    };
    // The bundle carries entity 7 of wn. The prefix counts as well as the number: projection:7
    // must not follow the graph entity 7. The last two cases name records that exist in the file
    // and belong to wb.
    const Case cases[] = {
        {"graph_entity:7", "graph_entity:{id}"},
        {"graph_entity:8", "graph_entity:8"}, // no such entity in the bundle or the file
        {"projection:7", "projection:7"},
        {"projection:p3", "projection:p3"},
        {"graph_entity:1", "<null>"},
        {"projection:p2", "<null>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legacy_ref);
        Bundle b = bundleOf("wn");
        // Id 7 differs from the id the entity gets in the target, so the test can see whether the
        // reference was rewritten.
        b.graph_entity = {{.entity_id = 7,
                           .workspace_id = "wn",
                           .entity_type = "ProjectionResult",
                           .name = "answer",
                           .confidence = 1,
                           .metadata_json = "{}"}};
        AnswerArtifactRow artifact = artifactRow("a1", "wn");
        artifact.artifact_kind = "answer_snapshot";
        artifact.legacy_ref = c.legacy_ref;
        b.loomcore_answer_artifacts = {artifact};
        const std::string db = dir_.file("legacy.db");
        // The cases share a file name, and each has to start without the rows of the one before.
        // Removing a file that does not exist is no error, so the first pass needs no special
        // treatment.
        fs::remove(db);
        // Creates the file with its schema and the workspace wb, to which the rows planted next
        // belong.
        ASSERT_EQ(runDocumentTool({"workspace-create", "--db", db, "--workspace-id", "wb"}).status,
                  0);
        sqlite3(db, kTargetSql);
        const Outcome o =
            runDocumentTool({"backup-load", "--db", db, "--bundle", bundleFile(b, "legacy.json")});
        ASSERT_EQ(o.status, 0) << o.err;
        std::string expected = c.stored;
        {
            // The block closes this connection before the repair command works on the file.
            const Database after = Database::open(db);
            if (const auto at = expected.find("{id}"); at != std::string::npos) {
                // The name is unique in the file: wb's own entity is called "b answer".
                const std::int64_t id = test_support::scalar(
                    after, "SELECT entity_id FROM graph_entity WHERE name = 'answer'");
                // If the entity had kept its id by chance, an unchanged reference would look like
                // a followed one.
                ASSERT_NE(id, 7);
                // Four is the length of "{id}". If the entity is stored as 2, for example, the
                // expected text becomes graph_entity:2.
                expected.replace(at, 4, std::to_string(id));
            }
            // COALESCE turns SQL NULL into the same marker that the cases use, so both outcomes
            // are compared as text.
            EXPECT_EQ(test_support::text(after,
                                         "SELECT COALESCE(legacy_ref, '<null>') FROM "
                                         "loomcore_answer_artifacts WHERE artifact_id = 'a1'"),
                      expected);
        }
        if (expected != "<null>") {
            // A reference that was kept or rewritten must not be reported as cleared.
            EXPECT_EQ(o.err.find("legacy reference"), std::string::npos) << o.err;
            continue;
        }
        // The message gives the number, the artifact and the old reference, so the user can find
        // what was changed. It is searched for and not compared whole, so other output may stand
        // around it.
        EXPECT_NE(o.err.find("bundle load: cleared 1 legacy reference(s) naming a record the "
                             "bundle does not carry: 'a1' (" +
                             c.legacy_ref + ")"),
                  std::string::npos)
            << o.err;
        // wb's own record is then migrated into an artifact of wb.
        const Outcome repair = runDocumentTool({"artifact-migrate", "--db", db, "--repair"});
        ASSERT_EQ(repair.status, 0) << repair.err;
        const Database after = Database::open(db);
        // Looks for the owner of the reference after the repair. Had the loaded artifact a1 kept
        // it, the answer would be wn, and wb's record would have no artifact of its own.
        EXPECT_EQ(test_support::text(after, "SELECT workspace_id FROM loomcore_answer_artifacts "
                                            "WHERE legacy_ref = '" +
                                                c.legacy_ref + "'"),
                  "wb");
    }
}

// A raw entity of w1 that a projection answered, and the facet table of collection docs.
constexpr std::string_view kProjectionResultSql = R"sql(
INSERT INTO entities_raw (workspace_id, ontology_id, entity_id, entity_type, name, metadata_json)
    VALUES ('w1', 'o1', 3, 'ProjectionResult', 'Sensor Market Answer', '{"answer":1}');
INSERT INTO table_semantics (table_id, workspace_id, table_schema, table_name)
    VALUES (4, 'w1', 'public', 'docs');
INSERT INTO facet_tables (table_id, schema_name, table_name, chunk_bits)
    VALUES (4, 'public', 'docs', 8);
)sql";

// A load gives the answer's graph entity an id of its own and the artifact's legacy reference
// follows it; the rebuild after it gives the entity its raw id again, and the reference follows
// once more: the repair then finds the same artifact instead of filing a second one.
TEST_F(BundleLoadCli, LegacyReferencesFollowTheirEntityThroughARebuild) {
    // The source is brought to the state of a migrated file first and exported. Then the bundle is
    // loaded twice into new files, with the rebuild as part of the load and as a command of its
    // own.
    const std::string source = populatedDb();
    sqlite3(source, std::string(kProjectionResultSql));
    const std::string bundle = dir_.file("answer.json");
    // The order matters: the reindex makes the graph entity from the raw one, the migration files
    // an artifact that refers to that entity, and the export has to come after both to carry them.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"structured-import-reindex", "--db", source, "--workspace-id", "w1", "--scope",
              "graph"},
             {"artifact-migrate", "--db", source, "--repair"},
             {"backup-export", "--db", source, "--workspace-id", "w1", "--output", bundle}}) {
        const Outcome o = runDocumentTool(args);
        ASSERT_EQ(o.status, 0) << args[0] << ": " << o.err;
    }
    constexpr const char* kArtifacts =
        "SELECT artifact_id, legacy_ref FROM loomcore_answer_artifacts ORDER BY artifact_id";
    // Builds the reference text from each present entity id and joins on it. A reference that
    // still names an old id finds no row, or finds a different entity, whose name then gives it
    // away.
    constexpr const char* kReferenced =
        "SELECT e.workspace_id, e.entity_type, e.name FROM loomcore_answer_artifacts a "
        "JOIN graph_entity e ON a.legacy_ref = 'graph_entity:' || e.entity_id";
    struct Case {
        const char* name;
        // The load's rebuild, or none and the reindex command after it.
        bool reindex_all;
    };
    const Case cases[] = {{"load --reindex all", true},
                          {"load, then structured-import-reindex --scope graph", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The two cases need separate targets, since the second load would be refused if w1 were
        // already in the file.
        const std::string db = dir_.file(std::string("target-") + (c.reindex_all ? "a" : "b"));
        std::vector<std::vector<std::string>> steps = {
            {"backup-load", "--db", db, "--bundle", bundle}};
        // The first case adds the rebuild to the load itself and the second appends another
        // command, so the renumbering happens inside one process or across two.
        if (c.reindex_all) {
            steps[0].insert(steps[0].end(), {"--reindex", "all"});
        } else {
            steps.push_back({"structured-import-reindex", "--db", db, "--workspace-id", "w1",
                             "--scope", "graph"});
        }
        for (const std::vector<std::string>& args : steps) {
            const Outcome o = runDocumentTool(args);
            ASSERT_EQ(o.status, 0) << args[0] << ": " << o.err;
        }
        const std::vector<std::string> artifacts =
            test_support::lines(Database::open(db), kArtifacts);
        // Exactly one artifact came with the bundle. ASSERT, because the comparison after the
        // repair is against this list.
        ASSERT_EQ(artifacts.size(), 1U);
        EXPECT_EQ(test_support::lines(Database::open(db), kReferenced),
                  (std::vector<std::string>{"'w1'|'ProjectionResult'|'Sensor Market Answer'"}));
        const Outcome repair = runDocumentTool({"artifact-migrate", "--db", db, "--repair"});
        EXPECT_EQ(repair.status, 0) << repair.err;
        // One row is reported as inserted or updated. The report does not say which of the two, so
        // the list of artifacts is read again below.
        EXPECT_EQ(repair.out, R"({"ok":true,"dry_run":false,"repair":true,"projection_rows":0,)"
                              R"("projection_result_rows":1,"inserted_or_updated":1,"skipped":0})"
                              "\n");
        // The same id and the same reference as before: the repair updated the loaded artifact and
        // added none beside it.
        EXPECT_EQ(test_support::lines(Database::open(db), kArtifacts), artifacts);
    }
}

// A "_json" member that is not JSON is stored as {} with one warning, as the other stored JSON
// texts are; the load goes on. Any JSON value is stored as it is, white space around it dropped:
// the writers that check their texts store any JSON value, and a backup keeps it.
TEST_F(BundleLoadCli, JsonMembersAreStoredAsJsonOrAsEmptyObjects) {
    using namespace collections_io;
    // The member is the name that the warning must contain. The query reads the one stored value.
    // A case that leaves stored at its default expects the text to be rejected and replaced by {}.
    struct Case {
        std::string member;
        std::function<void(Bundle&)> plant;
        std::string stored_sql;
        std::string stored = "{}";
    };
    const Case cases[] = {
        {"collections.metadata_json", [](Bundle& b) { b.collections[0].metadata_json = "5"; },
         "SELECT metadata_json FROM collections WHERE collection_id = 'wndocs'", "5"},
        {"documents_raw.metadata_json",
         [](Bundle& b) { b.documents_raw[0].metadata_json = " \"s\"\n"; },
         "SELECT metadata_json FROM documents_raw WHERE workspace_id = 'wn'", "\"s\""},
        {"collections.metadata_json", [](Bundle& b) { b.collections[0].metadata_json = "{bad"; },
         "SELECT metadata_json FROM collections WHERE collection_id = 'wndocs'"},
        {"documents_raw.metadata_json",
         [](Bundle& b) { b.documents_raw[0].metadata_json = "not json"; },
         "SELECT metadata_json FROM documents_raw WHERE workspace_id = 'wn'"},
        {"loomcore_answer_artifacts.payload_json",
         [](Bundle& b) {
             // Cut off after the comma, so it begins like JSON and only a complete parse finds the
             // error.
             auto row = artifactRow("a1", "wn");
             row.payload_json = "[1,";
             b.loomcore_answer_artifacts = {row};
         },
         "SELECT payload_json FROM loomcore_answer_artifacts"},
        {"quality_convergence_run.summary_json",
         [](Bundle& b) { b.quality_convergence_run = {runRow("wn", "nope")}; },
         "SELECT summary_json FROM quality_convergence_run"},
        {"quality_remediation_action.evidence_json",
         [](Bundle& b) {
             // The action refers to run r1, so the run has to be in the bundle with a valid
             // summary; otherwise the load would fail, or warn, for another reason than the one
             // tested.
             b.quality_convergence_run = {runRow("wn", "{}")};
             b.quality_remediation_action = {actionRow("r1", "wn", "{\"a\":")};
         },
         "SELECT evidence_json FROM quality_remediation_action"},
        // The facts table's triggers fill facets_json from "facets" when facets_json is {}.
        {"agent_facts.facets",
         [](Bundle& b) { b.agent_facts = {factRow(R"({"a":"\ud800"})", "{}")}; },
         "SELECT facets_json FROM agent_facts"},
        {"agent_facts.facets", [](Bundle& b) { b.agent_facts = {factRow("not json", "{}")}; },
         "SELECT facets_json FROM agent_facts"},
        {"agent_facts.facets", [](Bundle& b) { b.agent_facts = {factRow(R"({"a":1})", "{}")}; },
         "SELECT facets_json FROM agent_facts", R"({"a":1})"},
    };
    for (const Case& c : cases) {
        // Some members occur in more than one case, so the expected result is added to tell them
        // apart in a failure message.
        SCOPED_TRACE(c.member + " stored as " + c.stored);
        Bundle b = bundleOf("wn");
        c.plant(b);
        const std::string db = dir_.file("json.db");
        // The cases load the same workspace wn, which would be refused if the file of the previous
        // case were still there.
        fs::remove(db);
        const std::string path = bundleFile(b, "json.json");
        const Outcome o = runDocumentTool({"backup-load", "--db", db, "--bundle", path});
        // A text that is not JSON costs that one value and not the load, so the status is 0 in the
        // cases with a warning as well.
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "loaded backup bundle from " + path + "\n");
        // The tool's warnings carry no scope: the member is named in the message.
        EXPECT_EQ(o.err, c.stored != "{}" ? ""
                                          : "warning: bundle import " + c.member +
                                                ": stored JSON text is not valid JSON; "
                                                "answered as {}\n");
        const Database after = Database::open(db);
        // Read from the database and not from a new export, so it shows what the load stored,
        // without any treatment the exporter might give it.
        EXPECT_EQ(test_support::text(after, c.stored_sql), c.stored);
    }
}
} // namespace
} // namespace bundle_cli_test
