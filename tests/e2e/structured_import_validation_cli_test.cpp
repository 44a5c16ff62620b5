// End-to-end tests of the structured-import validations (bundle, drift, provenance) and the dry
// run: the real quellfin-document in a temporary working directory, rows planted with the sqlite3
// shell, and a dump of every database compared before and after each run, since a validation
// must never change what it checks.
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace structured_import_validation_cli_test {
namespace {

namespace fs = std::filesystem;
using test_support::Outcome;
using test_support::TempDir;
using test_support::writeFile;

// The target "Person" differs from the declared name "person" only in case. Names are matched
// case-sensitively, so this model has exactly one unresolved ref. Lowercasing the target would
// make the tests that expect the Order.owner message pass validation.
constexpr std::string_view kM1 =
    R"({"entity_types":[{"name":"Order","facets":[{"name":"owner","type":"ref","target":"Person"}]},{"name":"person"}]})";
// Covers the reference column of kOrders but not its comment column. An orders table read from
// kOrders therefore gives exactly one drift finding, orders.comment.
constexpr std::string_view kM2 =
    R"({"entity_types":[{"name":"orders","facets":[{"name":"reference"}]}]})";
constexpr std::string_view kOrders = "reference,comment\nR1,hi\n";

// Expected standard output, compared byte for byte: key order, spacing and the final newline all
// count. Adjacent literals join into one line.
constexpr std::string_view kZeroCounts =
    R"({"ok":true,"provenance_rows":0,"tagged_facts":0,"facts_without_provenance":0,)"
    R"("provenance_without_fact":0,"provenance_without_table_id":0})"
    "\n";
// The report for the row planted by kUntiedRowSql. It counts as a provenance row and as one
// without a table id, but not under provenance_without_fact, because a row that names no fact is
// not missing one.
constexpr std::string_view kUntiedRowCounts =
    R"({"ok":false,"provenance_rows":1,"tagged_facts":0,"facts_without_provenance":0,)"
    R"("provenance_without_fact":0,"provenance_without_table_id":1})"
    "\n";
// Names neither table_id nor fact_id, which leaves the row tied to nothing. Its tag is the one the
// provenance command counts when no --source-tag is given.
constexpr std::string_view kUntiedRowSql =
    "INSERT INTO structured_import_provenance(workspace_id,source_ref,source_tag) "
    "VALUES('w1','c:1','structured_import')";

// Splits text into lines and sorts them, for messages whose order depends on directory iteration,
// which the standard library leaves unspecified. A final newline adds no empty element: "b\na\n"
// gives {"a", "b"}. Duplicates are kept, so a message printed twice still fails a comparison.
std::vector<std::string> sortedLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // When no newline is left, end is npos and the count is huge; substr clamps it to the rest
        // of the text.
        lines.emplace_back(text.substr(start, end - start));
        // Without this exit, npos + 1 would wrap to 0 and the loop would start again from the
        // first line forever.
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Fixture for all the tests here. The suite shares one template database that is only ever copied,
// while each test has its own directory for inputs and databases. Tests write files, run the tool
// there and compare status, standard output and standard error exactly; runOn adds the check that
// the database rows stayed the same.
class ValidationCli : public ::testing::Test {
  protected:
    // The schema install is the slowest step under the sanitizers: once per suite.
    static void SetUpTestSuite() {
        template_dir_ = new TempDir();
        // Tests never open this file in place. planted() copies it, so rows added by one test
        // cannot reach another.
        facet_sqlite::Database::open(template_dir_->file("schema.sqlite")).applyStandaloneSchema();
    }
    static void TearDownTestSuite() {
        delete template_dir_;
        template_dir_ = nullptr;
    }

    // The tool starts inside dir_, so relative names in args resolve there and appear in messages
    // as they were given, for example d/bad.csv.
    Outcome run(const std::vector<std::string>& args) {
        return test_support::runDocumentTool(args, dir_.path().string());
    }

    // Replaces a file that already exists, which the table-driven tests rely on when they reuse
    // one name per case. The name may hold subdirectories, as in
    // b/import_ready/kwz_facets_import.csv; tests do not create those first.
    void write(const std::string& name, std::string_view bytes) {
        writeFile(dir_.file(name), bytes);
    }

    // A database with the schema installed and `sql` run on it by the sqlite3 shell.
    std::string planted(const std::string& name, const std::string& sql) {
        const std::string path = dir_.file(name);
        // copy_file throws if the target exists, so a test can plant each name only once.
        fs::copy_file(template_dir_->file("schema.sqlite"), path);
        if (!sql.empty()) {
            const Outcome o = shell({path, sql});
            // Has to be an EXPECT: the ASSERT macros return without a value and do not compile in
            // a function that returns a string.
            EXPECT_EQ(o.status, 0) << o.err;
        }
        return path;
    }

    // The rows the validations read. (The provenance command installs the schema, and the
    // installer refreshes its own bookkeeping rows, so a whole-file dump would differ.)
    std::string dump(const std::string& db) {
        return shell({db, ".dump workspaces agent_facts structured_import_provenance "
                          "column_semantics table_semantics"})
            .out;
    }

    // Runs the tool and checks that `db` holds the same rows afterwards.
    Outcome runOn(const std::string& db, const std::vector<std::string>& args) {
        // db only selects the file to dump. The caller must name the same database in args as
        // well, either by this path or by its name relative to dir_.
        const std::string before = dump(db);
        // Keeps the comparison below from passing for nothing: if the shell failed, both dumps
        // would be empty and therefore equal.
        EXPECT_NE(before.find("CREATE TABLE agent_facts"), std::string::npos);
        Outcome o = run(args);
        // Compared inside EXPECT_TRUE so that a failure prints the short message and not two whole
        // dumps.
        EXPECT_TRUE(dump(db) == before) << "the rows changed";
        return o;
    }

    // Puts the shell's full path in front of args, which are the database followed by SQL or a dot
    // command. The exit status is only returned, so a caller that depends on the SQL having worked
    // must check it.
    static Outcome shell(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/sqlite3");
        return test_support::run({.argv = std::move(args),
                                  .env = test_support::inheritedEnvironment({}),
                                  .cwd = {},
                                  .stdout_path = {},
                                  .stderr_path = {}});
    }

    // For runs that fail without a report: standard output must be empty and err must be the whole
    // of standard error, newline included. Failing drift and provenance runs that still print
    // their counts are checked by hand in the tests.
    static void expectFailure(const Outcome& o, std::string_view err) {
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, err);
    }

    // GoogleTest builds a new fixture object for each test, so files and databases do not carry
    // over between tests.
    TempDir dir_;

  private:
    static TempDir* template_dir_;
};

TempDir* ValidationCli::template_dir_ = nullptr;

// ---------------------------------------------------------------------------------------------
// Bundle validation

TEST_F(ValidationCli, ReferenceChecks) {
    // Only --model is passed, so no bundle file takes part. Broken JSON is reported by the
    // parser's error name, well-formed JSON of the wrong shape as InvalidModel. An absent name is
    // tolerated, but a name that is present and not a string (3) makes the whole model invalid.
    const struct {
        std::string_view model;
        int status;
        std::string_view out;
        std::string_view err;
    } cases[] = {
        {kM1, 1, "",
         "error: Order.owner: ref target 'Person' not in entity_types\nerror: ValidationFailed\n"},
        {R"({"entity_types":[]})", 0, "structured-import validate: ok\n", ""},
        {"{}", 1, "", "error: InvalidModel\n"},
        {R"({"entity_types":{}})", 1, "", "error: InvalidModel\n"},
        {"[]", 1, "", "error: InvalidModel\n"},
        {"{", 1, "", "error: UnexpectedEndOfInput\n"},
        // Targets declared later count; a ref without a target is not checked.
        {R"({"entity_types":[{"name":"A","facets":[{"name":"b","type":"ref_list","target":"B"},)"
         R"({"name":"c","type":"ref"},{"name":"d","type":"text","target":"Z"}]},{"name":"B"}]})",
         0, "structured-import validate: ok\n", ""},
        // Every unresolved target is its own message; elements that are not objects are skipped,
        // absent names are quoted as empty.
        {R"({"entity_types":[7,{"facets":["x",{"type":"ref","target":"Z"},)"
         R"({"name":"y","type":"ref_list","target":"a"}]},{"name":"b"}]})",
         1, "",
         "error: .: ref target 'Z' not in entity_types\n"
         "error: .y: ref target 'a' not in entity_types\nerror: ValidationFailed\n"},
        {R"({"entity_types":[{"name":3,"facets":[{"name":"o","type":"ref","target":"Z"}]}]})", 1,
         "", "error: InvalidModel\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        write("m.json", c.model);
        const Outcome o = run({"structured-import-validate", "--model", "m.json"});
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
}

// Findings are collected and printed together, in the order model, mapping, facets, followed by
// one ValidationFailed. Errors in reading an input, such as InvalidMapping, FileNotFound or
// EmptyCsv, end the run with that single line instead.
TEST_F(ValidationCli, CollectedMessages) {
    write("empty.json", R"({"entity_types":[]})");
    write("m1.json", kM1);
    write("none.json", "{}");
    write("null.json", R"({"workspace_id":null})");
    write("list.json", "[]");
    fs::create_directory(dir_.file("empty"));
    // Each repeat after the first is reported: "a" appears three times in the first case and gives
    // two messages. Rows count from 1 after the header. For workspace_id only the key's presence
    // matters, so null passes while {} does not. In the third case rows 1 and 3 hold empty cells,
    // which makes the second of them a duplicate of "".
    const struct {
        std::string facets;
        std::vector<std::string> args;
        std::string_view out;
        std::string_view err;
    } cases[] = {
        {"source_ref,x\na,1\nb,2\na,3\na,4\n",
         {},
         "",
         "error: duplicate source_ref: a\nerror: duplicate source_ref: a\nerror: "
         "ValidationFailed\n"},
        {"id\n1\n2\n3\n",
         {},
         "",
         "error: facets row 1: missing source_ref\nerror: facets row 2: missing source_ref\n"
         "error: facets row 3: missing source_ref\nerror: ValidationFailed\n"},
        // A row too short to reach the column has none; an empty cell is a value.
        {"x,source_ref\n1,\n2\n3,\n",
         {},
         "",
         "error: facets row 2: missing source_ref\nerror: duplicate source_ref: \n"
         "error: ValidationFailed\n"},
        {"source_ref\na\n",
         {"--mapping", "none.json"},
         "",
         "error: mapping: missing workspace_id\nerror: ValidationFailed\n"},
        {"source_ref\na\n", {"--mapping", "null.json"}, "structured-import validate: ok\n", ""},
        {"source_ref\na\n", {"--mapping", "list.json"}, "", "error: InvalidMapping\n"},
        {"source_ref\na\n", {"--mapping", "gone.json"}, "", "error: FileNotFound\n"},
        {"source_ref\na\na\n",
         {"--model", "m1.json", "--mapping", "none.json"},
         "",
         "error: Order.owner: ref target 'Person' not in entity_types\n"
         "error: mapping: missing workspace_id\nerror: duplicate source_ref: a\n"
         "error: ValidationFailed\n"},
        {"", {}, "", "error: EmptyCsv\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.facets);
        write("b/kwz_facets_import.csv", c.facets);
        std::vector<std::string> args{"structured-import-validate", "--model", "empty.json",
                                      "--input", "b"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = run(args);
        // Passing cases print the ok line and failing ones print nothing to standard output, so
        // the expected status follows from the expected output.
        EXPECT_EQ(o.status, c.out.empty() ? 1 : 0);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
    // The directory exists but has no facets file in either of the two places, which is an error
    // and not an empty bundle.
    expectFailure(run({"structured-import-validate", "--model", "empty.json", "--input", "empty"}),
                  "error: FileNotFound\n");
}

TEST_F(ValidationCli, ImportReadyFacetsFileComesFirst) {
    write("m.json", R"({"entity_types":[]})");
    // The top-level file has a duplicate and the import_ready one does not, so a clean result
    // shows which of the two was read.
    write("b/kwz_facets_import.csv", "source_ref\na\na\n");
    write("b/import_ready/kwz_facets_import.csv", "source_ref\na\nb\n");
    const std::vector<std::string> args{"structured-import-validate", "--model", "m.json",
                                        "--input", "b"};
    test_support::expectToolSuccess(run(args), "structured-import validate: ok\n");
    // Only a missing file falls back; one that cannot be read fails.
    write("b/import_ready/kwz_facets_import.csv", "");
    // Had the tool fallen back to the top-level file, the output would be its duplicate source_ref
    // message instead.
    expectFailure(run(args), "error: EmptyCsv\n");
}

// ---------------------------------------------------------------------------------------------
// Drift

TEST_F(ValidationCli, DriftOfOneInputFile) {
    write("m2.json", kM2);
    write("orders.csv", kOrders);
    // The file's stem, orders, becomes the table name that is matched against the entity name.
    // reference is found there and comment is not, which gives the single warning.
    const Outcome plain =
        run({"structured-import-validate-drift", "--model", "m2.json", "--input", "orders.csv"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, "{\"ok\":true,\"errors\":0,\"warnings\":1}\n");
    EXPECT_EQ(plain.err, "warning: observed column not in model: orders.comment\n");

    // The error texts are not written anywhere: the counts are the report.
    const Outcome strict = run({"structured-import-validate-drift", "--strict", "--model",
                                "m2.json", "--input", "orders.csv"});
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.out, "{\"ok\":false,\"errors\":1,\"warnings\":0}\n");
    EXPECT_EQ(strict.err, "error: InvalidArguments\n");

    // A model column that nothing holds is a warning even in strict mode.
    write("wide.json",
          R"({"entity_types":[{"name":"orders","facets":[{"name":"reference"},{"name":"comment"},)"
          R"({"name":"total"}]}]})");
    // Both columns of the file are in this model and only total is unobserved. The flag comes last
    // here and before --model above: its position does not matter.
    const Outcome model_only = run({"structured-import-validate-drift", "--model", "wide.json",
                                    "--input", "orders.csv", "--strict"});
    EXPECT_EQ(model_only.status, 0);
    EXPECT_EQ(model_only.out, "{\"ok\":true,\"errors\":0,\"warnings\":1}\n");
    EXPECT_EQ(model_only.err, "warning: semantic column without observed data: orders.total\n");
}

TEST_F(ValidationCli, DriftOfAnInputDirectory) {
    // Of the six entries in d, three lead to warnings: orders.csv gives one, README.md is read as
    // a table with columns a and b and gives two, and bad.csv is unreadable and gives one. The
    // JSON string holds no columns and adds nothing.
    write("m2.json", kM2);
    write("d/orders.csv", kOrders);
    write("d/bad.csv", "");
    write("d/notes.json", "\"just a note\"");
    write("d/README.md", "a,b\n");
    fs::create_directory(dir_.file("d/x.csv"));
    // The target is relative to d, so the link does resolve. Following it would add warnings for
    // l.reference and l.comment; their absence below shows that links are passed over, like the
    // directory named x.csv.
    fs::create_symlink("orders.csv", dir_.file("d/l.csv"));

    const Outcome plain =
        run({"structured-import-validate-drift", "--model", "m2.json", "--input-dir", "d"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, "{\"ok\":true,\"errors\":0,\"warnings\":4}\n");
    // Sorted because the files are visited in directory order, which differs between file systems.
    EXPECT_EQ(sortedLines(plain.err),
              (std::vector<std::string>{"warning: observed column not in model: README.a",
                                        "warning: observed column not in model: README.b",
                                        "warning: observed column not in model: orders.comment",
                                        "warning: unreadable input file: d/bad.csv (EmptyCsv)"}));

    // All four warnings become errors in strict mode, the unreadable file included. The trailing
    // slash on d/ makes no difference.
    const Outcome strict = run({"structured-import-validate-drift", "--model", "m2.json",
                                "--input-dir", "d/", "--strict"});
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.out, "{\"ok\":false,\"errors\":4,\"warnings\":0}\n");
    EXPECT_EQ(strict.err, "error: InvalidArguments\n");

    expectFailure(
        run({"structured-import-validate-drift", "--model", "m2.json", "--input-dir", "missing"}),
        "error: FileNotFound\n");
}

TEST_F(ValidationCli, DriftNamesDirectoryFilesThroughTheMapping) {
    // Neither stem, o or c, is an entity name, so a strict run without findings is possible only
    // if the mapping renames both tables, to orders and customers.
    write("m.json", R"({"entity_types":[{"name":"orders","facets":[{"name":"reference"}]},)"
                    R"({"name":"customers","facets":[{"name":"id"}]}]})");
    write("d/o.csv", "reference\nR1\n");
    write("d/c.toon", "rows[1]{id}:\n  1\n");
    // The first key naming a file wins; keys that name no string csv are passed over.
    write("map.json", R"({"entities":{"skip":{"csv":7},"orders":{"csv":"elsewhere/o.csv"},)"
                      R"("again":{"csv":"o.csv"},"customers":{"csv":"c.toon"}}})");
    const Outcome o = run({"structured-import-validate-drift", "--model", "m.json", "--input-dir",
                           "d", "--mapping", "map.json", "--strict"});
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "{\"ok\":true,\"errors\":0,\"warnings\":0}\n");
    EXPECT_EQ(o.status, 0);

    // A mapping without entities maps nothing: the stems name the tables.
    write("flat.json", "[]");
    const Outcome stems = run({"structured-import-validate-drift", "--model", "m.json",
                               "--input-dir", "d", "--mapping", "flat.json"});
    // Two observed columns match no entity and two model columns have no data, since the tables
    // are now called o and c.
    EXPECT_EQ(stems.out, "{\"ok\":true,\"errors\":0,\"warnings\":4}\n");
    EXPECT_EQ(
        sortedLines(stems.err),
        (std::vector<std::string>{"warning: observed column not in model: c.id",
                                  "warning: observed column not in model: o.reference",
                                  "warning: semantic column without observed data: customers.id",
                                  "warning: semantic column without observed data: "
                                  "orders.reference"}));
}

TEST_F(ValidationCli, DriftAgainstRegisteredColumns) {
    write("m2.json", kM2);
    write("orders.csv", kOrders);
    // Only the extra row should be reported. reference is present in the input, x belongs to
    // another schema and other belongs to another workspace.
    const std::string db =
        planted("r.sqlite",
                "INSERT INTO column_semantics(workspace_id,table_schema,table_name,column_name) "
                "VALUES ('w1','structured','orders','reference'),"
                "('w1','structured','orders','extra'),('w1','public','orders','x'),"
                "('w2','structured','orders','other')");
    // The id is canonicalised before use.
    const Outcome o = runOn(db, {"structured-import-validate-drift", "--model", "m2.json",
                                 "--input", "orders.csv", "--db", db, "--workspace-id", " W1 "});
    // Both findings stay warnings, the model one for comment and the registry one for extra, so
    // the run succeeds.
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "{\"ok\":true,\"errors\":0,\"warnings\":2}\n");
    EXPECT_EQ(sortedLines(o.err),
              (std::vector<std::string>{
                  "warning: observed column not in model: orders.comment",
                  "warning: registered column not in observed input: orders.extra"}));

    // Nothing observed: nothing compared, whatever the model and the database hold.
    const Outcome empty = runOn(db, {"structured-import-validate-drift", "--model", "m2.json",
                                     "--db", db, "--workspace-id", "w1", "--strict"});
    test_support::expectToolSuccess(empty, "{\"ok\":true,\"errors\":0,\"warnings\":0}\n");

    // A database that is not there is not created; one without the schema cannot be read.
    const std::string missing = dir_.file("missing.sqlite");
    expectFailure(run({"structured-import-validate-drift", "--model", "m2.json", "--input",
                       "orders.csv", "--db", missing, "--workspace-id", "w1"}),
                  "error: OpenFailed\n");
    EXPECT_FALSE(fs::exists(missing));
    // SQLite opens a zero-length file as a valid empty database, so the failure comes only when a
    // query names a table that does not exist.
    write("blank.sqlite", "");
    expectFailure(run({"structured-import-validate-drift", "--model", "m2.json", "--input",
                       "orders.csv", "--db", "blank.sqlite", "--workspace-id", "w1"}),
                  "error: PrepareFailed\n");
    // Without a workspace the database is not opened at all.
    EXPECT_EQ(
        run({"structured-import-validate-drift", "--model", "m2.json", "--db", missing}).status, 0);
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(ValidationCli, DriftOfMappingFiles) {
    write("m2.json", kM2);
    write("c/data/orders.csv", kOrders);
    // The csv path is relative to the mapping file and not to the working directory: the data is
    // in c/data while the tool runs one level above c. The entity x has no csv key and is skipped.
    write("c/map.json", R"({"entities":{"orders":{"csv":"data/orders.csv"},"x":{}}})");
    const Outcome o =
        run({"structured-import-validate-drift", "--model", "m2.json", "--mapping", "c/map.json"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "{\"ok\":true,\"errors\":0,\"warnings\":1}\n");
    EXPECT_EQ(o.err, "warning: observed column not in model: orders.comment\n");

    // Without --input-dir the mapping itself supplies the files, so its shape is judged strictly:
    // entities must be an object and csv, when present, a string. With --input-dir a mapping only
    // names tables, and the same kind of oddity is passed over.
    const struct {
        std::string_view mapping;
        std::string_view error;
    } failures[] = {
        {R"({"entities":{"orders":{"csv":"data/gone.csv"}}})", "error: FileNotFound\n"},
        {R"({"entities":{"orders":{"csv":3}}})", "error: InvalidMapping\n"},
        {R"({"entities":[]})", "error: InvalidMapping\n"},
        {R"("entities")", "error: InvalidMapping\n"},
        {R"({"entities":{},"entities":{}})", "error: DuplicateField\n"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.mapping);
        write("c/map.json", f.mapping);
        expectFailure(run({"structured-import-validate-drift", "--model", "m2.json", "--mapping",
                           "c/map.json"}),
                      f.error);
    }
}

TEST_F(ValidationCli, DriftRefusals) {
    write("m2.json", kM2);
    write("orders.csv", kOrders);
    write("list.json", "[]");
    write("bare.json", "{}");
    // The cases fix the order of the checks: arguments and workspace id first, then reading the
    // model, then reading the input, and the model's shape last. --strict takes no value, so the
    // "yes" after it is a stray argument. A model without entity_types is refused even when there
    // is no input to compare.
    const struct {
        std::vector<std::string> args;
        std::string_view error;
    } cases[] = {
        {{}, "error: InvalidArguments\n"},
        {{"--input", "orders.csv"}, "error: InvalidArguments\n"},
        {{"--model", "m2.json", "--input"}, "error: InvalidArguments\n"},
        {{"--model", "m2.json", "--strict", "yes"}, "error: InvalidArguments\n"},
        // The workspace id is judged before the missing model.
        {{"--workspace-id", "!!"}, "error: InvalidWorkspaceId\n"},
        {{"--model", "gone.json"}, "error: FileNotFound\n"},
        // The input is read before the model's shape is judged.
        {{"--model", "list.json", "--input", "gone.csv"}, "error: FileNotFound\n"},
        {{"--model", "list.json", "--input", "orders.csv"}, "error: InvalidModel\n"},
        {{"--model", "bare.json"}, "error: InvalidModel\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"structured-import-validate-drift"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The first case has no arguments, so args[1] would be out of range there.
        SCOPED_TRACE(args.size() > 1 ? args[1] : "");
        expectFailure(run(args), c.error);
    }
}

// ---------------------------------------------------------------------------------------------
// Provenance

TEST_F(ValidationCli, ProvenanceCounts) {
    // The same file as the relative p.sqlite in the runs below. It does not exist yet: this
    // command creates the database and installs the schema, unlike the drift check, which refuses
    // a missing file.
    const std::string fresh = dir_.file("p.sqlite");
    test_support::expectToolSuccess(
        run({"structured-import-validate-provenance", "--db", "p.sqlite", "--workspace-id", "w1"}),
        kZeroCounts);
    ASSERT_TRUE(fs::exists(fresh));

    ASSERT_EQ(shell({fresh, std::string(kUntiedRowSql)}).status, 0);
    // The failed check is reported through the counts on standard output as well as the exit
    // status, so expectFailure does not fit here.
    const Outcome untied = runOn(fresh, {"structured-import-validate-provenance", "--db",
                                         "p.sqlite", "--workspace-id", "w1"});
    EXPECT_EQ(untied.status, 1);
    EXPECT_EQ(untied.out, kUntiedRowCounts);
    EXPECT_EQ(untied.err, "error: InvalidArguments\n");
    // With --strict-table-id the one row without a table id ends the run with its own error, and
    // no counts are printed.
    expectFailure(runOn(fresh, {"structured-import-validate-provenance", "--strict-table-id",
                                "--db", "p.sqlite", "--workspace-id", "w1"}),
                  "error: MissingTableSemantics\n");
}

TEST_F(ValidationCli, ProvenanceTagsAndWorkspaces) {
    const std::string db = planted(
        "t.sqlite",
        "INSERT INTO agent_facts(id,schema_id,content,facets_json,workspace_id,source_ref) VALUES"
        " ('f1','s','c','{\"source\":\"fake_data\"}','w1','c:1'),"
        " ('f2','s','c','{\"source\":\"mine\"}','w1',NULL),"
        " ('f3','s','c','{\"source\":\"structured_import\"}','My Workspace','m:1');"
        "INSERT INTO structured_import_provenance(workspace_id,source_ref,source_tag,table_id,"
        "fact_id) VALUES ('w1','c:1','other',1,'deleted'),"
        " ('My Workspace','m:1','structured_import',1,'f3'),"
        " ('my-workspace','m:2','structured_import',NULL,NULL)");
    // For "mine", f1 (legacy tag) and f2 give tagged_facts 2; f2 has no source_ref to match a row
    // by, so one fact lacks provenance. The row tagged 'other' is in neither provenance_rows
    // count. "My Workspace" and "my-workspace" give different counts, because this command uses
    // the id as given and does not canonicalise it.
    const struct {
        std::vector<std::string> args;
        std::string_view out;
    } cases[] = {
        // The legacy-tagged fact counts under any tag; its provenance row has another tag but
        // still matches it by source_ref, and the deleted fact counts whatever the tag.
        {{"--workspace-id", "w1"},
         R"({"ok":false,"provenance_rows":0,"tagged_facts":1,"facts_without_provenance":0,)"
         R"("provenance_without_fact":1,"provenance_without_table_id":0})"},
        {{"--workspace-id", "w1", "--source-tag", "mine"},
         R"({"ok":false,"provenance_rows":0,"tagged_facts":2,"facts_without_provenance":1,)"
         R"("provenance_without_fact":1,"provenance_without_table_id":0})"},
        {{"--workspace-id", "My Workspace"},
         R"({"ok":true,"provenance_rows":1,"tagged_facts":1,"facts_without_provenance":0,)"
         R"("provenance_without_fact":0,"provenance_without_table_id":0})"},
        {{"--workspace-id", "my-workspace"},
         R"({"ok":false,"provenance_rows":1,"tagged_facts":0,"facts_without_provenance":0,)"
         R"("provenance_without_fact":0,"provenance_without_table_id":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args{"structured-import-validate-provenance", "--db", db};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = runOn(db, args);
        // Status and error text are derived from the expected report, so a case cannot contradict
        // itself.
        const bool ok = c.out.starts_with(R"({"ok":true)");
        EXPECT_EQ(o.status, ok ? 0 : 1);
        EXPECT_EQ(o.out, std::string(c.out) + "\n");
        EXPECT_EQ(o.err, ok ? "" : "error: InvalidArguments\n");
    }
    // Both --db and --workspace-id are required, and --source-tag needs a value. Plain --strict
    // belongs to the drift command and is refused here.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{},
                                               {"--db", db},
                                               {"--workspace-id", "w1"},
                                               {"--db", db, "--workspace-id", "w1", "--source-tag"},
                                               {"--db", db, "--workspace-id", "w1", "--strict"}}) {
        std::vector<std::string> argv{"structured-import-validate-provenance"};
        argv.insert(argv.end(), args.begin(), args.end());
        expectFailure(run(argv), "error: InvalidArguments\n");
    }
}

// ---------------------------------------------------------------------------------------------
// Strict checks of bundle validation

TEST_F(ValidationCli, StrictDriftThroughBundleValidation) {
    write("m2.json", kM2);
    write("d/orders.csv", kOrders);
    // Needed for the bundle check, but the drift check also reads it as a table of its own, which
    // is why kwz_facets_import.source_ref appears among the findings.
    write("d/kwz_facets_import.csv", "source_ref\na\n");
    const Outcome o =
        run({"structured-import-validate", "--model", "m2.json", "--input", "d", "--strict-drift"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(sortedLines(o.err),
              (std::vector<std::string>{
                  "error: DriftValidationFailed",
                  "error: observed column not in model: kwz_facets_import.source_ref",
                  "error: observed column not in model: orders.comment"}));
    // Sorting discards the order, so the closing error is checked separately to be the last line.
    EXPECT_TRUE(o.err.ends_with("error: DriftValidationFailed\n"));

    // Warnings alone pass, and are logged.
    write("wide.json", R"({"entity_types":[{"name":"orders","facets":[{"name":"reference"},)"
                       R"({"name":"comment"},{"name":"total"}]},)"
                       R"({"name":"kwz_facets_import","facets":[{"name":"source_ref"}]}]})");
    const Outcome warned = run(
        {"structured-import-validate", "--model", "wide.json", "--input", "d", "--strict-drift"});
    EXPECT_EQ(warned.status, 0);
    EXPECT_EQ(warned.out, "structured-import validate: ok\n");
    EXPECT_EQ(warned.err, "warning: semantic column without observed data: orders.total\n");
}

TEST_F(ValidationCli, StrictProvenanceThroughBundleValidation) {
    write("m2.json", kM2);
    const std::string db = planted("p.sqlite", std::string(kUntiedRowSql));
    const std::vector<std::string> base{"structured-import-validate", "--model", "m2.json",
                                        "--strict-provenance"};
    // Copies base on each call, so the extra arguments of one run do not pile up in the next.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // W1 reaches the row planted for w1, so this command canonicalises the workspace id before
    // looking up provenance.
    expectFailure(runOn(db, with({"--db", "p.sqlite", "--workspace-id", "W1"})),
                  "error: MissingTableSemantics\n");
    // The strict check needs both a database and a workspace. With either one absent it does not
    // run and the bundle result stands, as this call and the next show.
    test_support::expectToolSuccess(run(with({"--workspace-id", "w1"})),
                                    "structured-import validate: ok\n");
    test_support::expectToolSuccess(runOn(db, with({"--db", "p.sqlite"})),
                                    "structured-import validate: ok\n");
    // Another workspace has nothing to complain about.
    test_support::expectToolSuccess(runOn(db, with({"--db", "p.sqlite", "--workspace-id", "w2"})),
                                    "structured-import validate: ok\n");

    const std::string missing = dir_.file("missing.sqlite");
    // Here the database must already exist; unlike the provenance command, this one does not
    // create it.
    expectFailure(run(with({"--db", missing, "--workspace-id", "w1"})), "error: OpenFailed\n");
    EXPECT_FALSE(fs::exists(missing));

    // The bundle's own findings stop the run before any strict check.
    write("m1.json", kM1);
    // The missing database would give OpenFailed if the strict check ran at all, so seeing only
    // the ref finding proves the order.
    expectFailure(run({"structured-import-validate", "--model", "m1.json", "--strict-provenance",
                       "--db", missing, "--workspace-id", "w1"}),
                  "error: Order.owner: ref target 'Person' not in entity_types\n"
                  "error: ValidationFailed\n");

    // --model is required even when a mapping is given, --input needs a value, and the bare
    // --strict is not an option of this command.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{},
                                               {"--mapping", "m2.json", "--strict-drift"},
                                               {"--model", "m2.json", "--input"},
                                               {"--model", "m2.json", "--strict"}}) {
        std::vector<std::string> argv{"structured-import-validate"};
        argv.insert(argv.end(), args.begin(), args.end());
        expectFailure(run(argv), "error: InvalidArguments\n");
    }
    // The missing --model would be InvalidArguments, so the workspace id is judged before it.
    expectFailure(run({"structured-import-validate", "--workspace-id", "!!"}),
                  "error: InvalidWorkspaceId\n");
}

// ---------------------------------------------------------------------------------------------
// Dry run

TEST_F(ValidationCli, DryRunCounts) {
    write("f.csv", "source_ref,x\na,1\nb,2\nc,3\n");
    write("e.csv", "from,to\na,b\n");
    write("empty.csv", "");
    // The header is not counted, so f.csv has 3 rows and e.csv has 1. When --facets is repeated
    // the last one wins: the third case gives 3, not 1. Edges are optional but facets are not, and
    // an edges file that cannot be parsed fails the run without printing the facet count.
    const struct {
        std::vector<std::string> args;
        std::string_view out;
        std::string_view err;
    } cases[] = {
        {{"--facets", "f.csv"}, "{\"facet_rows\":3,\"edge_rows\":0}\n", ""},
        {{"--edges", "e.csv", "--facets", "f.csv"}, "{\"facet_rows\":3,\"edge_rows\":1}\n", ""},
        {{"--facets", "e.csv", "--facets", "f.csv"}, "{\"facet_rows\":3,\"edge_rows\":0}\n", ""},
        {{"--edges", "e.csv"}, "", "error: InvalidArguments\n"},
        {{}, "", "error: InvalidArguments\n"},
        {{"--facets"}, "", "error: InvalidArguments\n"},
        {{"--facets", "f.csv", "--strict"}, "", "error: InvalidArguments\n"},
        {{"--facets", "gone.csv"}, "", "error: FileNotFound\n"},
        {{"--facets", "f.csv", "--edges", "empty.csv"}, "", "error: EmptyCsv\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"structured-import-dry-run"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.size());
        const Outcome o = run(args);
        // An expected error text means status 1; cases without one must exit with 0.
        EXPECT_EQ(o.status, c.err.empty() ? 0 : 1);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
}

} // namespace
} // namespace structured_import_validation_cli_test
