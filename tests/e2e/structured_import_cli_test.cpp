// End-to-end tests of the structured-import commands that only read files (table profile and
// semantics proposal): the real quellfin-document in a temporary working directory, its output
// files, standard output, standard error and exit status compared byte for byte.
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace structured_import_cli_test {
namespace {

namespace fs = std::filesystem;
using test_support::Outcome;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

// Each test has its own directory, in which the tool runs, so inputs and outputs are bare names.
// Tests write their inputs with write(), call run(), and compare the output or, for failures, the
// directory listing before and after.
class StructuredImportCli : public ::testing::Test {
  protected:
    // Runs the tool with `args` in the test's directory.
    Outcome run(const std::vector<std::string>& args) {
        // The program itself is the first element of the argument vector; the callers' lists begin
        // with the command name.
        std::vector<std::string> argv{QUELLFIN_DOCUMENT_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return test_support::run({.argv = argv,
                                  .env = test_support::inheritedEnvironment({}),
                                  .cwd = dir_.path().string(),
                                  .stdout_path = {},
                                  .stderr_path = {}});
    }

    void write(const std::string& name, std::string_view bytes) {
        writeFile(dir_.file(name), bytes);
    }

    // Names at the top level of the directory, without their contents. Comparing two listings
    // reveals a file that was created or removed, not one that was changed.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            names.push_back(entry.path().filename().string());
        }
        // A directory iterator has no defined order, so unsorted listings could differ without any
        // change.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Status 1, nothing on standard output, "error: <Name>" as the last line of standard error.
    static void expectFailure(const Outcome& o, std::string_view name) {
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        // Just the end is compared, so that a command may print details ahead of the error line.
        EXPECT_TRUE(o.err.ends_with("error: " + std::string(name) + "\n")) << o.err;
    }

    TempDir dir_;
};

TEST_F(StructuredImportCli, ProfileDocuments) {
    // Inputs whose profile depends on fine points of the format. The extension picks the reader,
    // and it is matched by letter case: orders.JSON has the same bytes as t.json but is read as
    // CSV, which makes its single line a header with no rows.
    const struct {
        const char* input;
        // In the CSV case the unquoted header " a " is trimmed to "a", while the quoted "b " keeps
        // its space. The three rows, the last without a line end, all have a value for a; their
        // second cells are an empty quoted string, two spaces and nothing, none of which counts.
        std::string bytes;
        // The JSON columns are those of the first object, so x, which appears in the second alone,
        // is left out. null does not count as a value, and b, absent from the second object,
        // counts once. Of the two TOON tables the first is profiled, and its column name that is
        // not UTF-8 is written as an array of bytes.
        std::string document;
    } cases[] = {
        {"t.csv", " a , \"b \"\r\n1,\"\"\r\n\"x\"\"y\",  \n\"q\" r,",
         R"({"path":"t.csv","row_count":3,"columns":[{"name":"a","non_empty":3},{"name":"b ","non_empty":0}]})"},
        {"t.json", R"([{"id":1.0,"n":null,"b":true},{"id":2.50,"x":"y"}])",
         R"({"path":"t.json","row_count":2,"columns":[{"name":"id","non_empty":2},{"name":"n","non_empty":0},{"name":"b","non_empty":1}]})"},
        {"orders.JSON", R"([{"id":1.0,"n":null,"b":true},{"id":2.50,"x":"y"}])",
         R"({"path":"orders.JSON","row_count":0,"columns":[{"name":"[{\"id\":1.0","non_empty":0},{"name":"n:null","non_empty":0},{"name":"b:true}","non_empty":0},{"name":"{\"id\":2.50","non_empty":0},{"name":"x:\"y\"}]","non_empty":0}]})"},
        {"t.toon", "first[1]{k,\xFF}:\n  1,\nsecond[1]{z}:\n  2\n",
         "{\"path\":\"t.toon\",\"row_count\":1,\"columns\":[{\"name\":\"k\",\"non_empty\":1},"
         "{\"name\":[255],\"non_empty\":0}]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        write(c.input, c.bytes);
        // --output is given twice and the last one wins; the check at the end of the loop makes
        // sure that nothing was written to x.
        const Outcome o = run({"structured-import-profile", "--input", c.input, "--output", "x",
                               "--output", "p.json"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, "profile written to p.json\n");
        // The document goes to the file without a final newline.
        EXPECT_EQ(readFile(dir_.file("p.json")), c.document);
        EXPECT_FALSE(fs::exists(dir_.file("x")));
    }
    // "-" is a file name here, not standard output.
    const Outcome dash = run({"structured-import-profile", "--input", "t.json", "--output", "-"});
    EXPECT_EQ(dash.out, "profile written to -\n");
    // t.json is still there from the loop, so the document of the second case is expected again.
    EXPECT_EQ(readFile(dir_.file("-")), cases[1].document);
}

// Each failure must leave the directory listing as it was, whether it comes from the options, the
// input or the output path.
TEST_F(StructuredImportCli, ProfileFailuresWriteNothing) {
    write("empty.csv", "");
    // Blank lines alone make no header, so this counts as empty like a file of no bytes.
    write("crlf.csv", "\r\n\r\n");
    write("empty.json", "[]");
    write("object.json", "{}");
    write("dup.json", R"([{"a":1,"a":2}])");
    // One more than the largest signed 64-bit integer, 9223372036854775807.
    write("big.json", R"([{"a":9223372036854775808}])");
    write("nested.json", R"([{"a":[1]}])");
    // Nesting this deep must be refused with an error; a parser that recursed without a limit
    // would run out of stack.
    write("deep.json", std::string(100000, '['));
    // A list of plain values, which is valid TOON but has no columns to profile.
    write("scalars.toon", "tags[2]:\n  - a\n  - b\n");
    fs::create_directory(dir_.file("dir.csv"));
    // Each size is one byte over a limit: 64 MiB is 67108864 bytes for CSV and TOON, and 32 MiB is
    // 33554432 for JSON.
    const struct {
        const char* name;
        std::size_t size;
    } sparse[] = {{"over.csv", 67108865}, {"over.toon", 67108865}, {"over.json", 33554433}};
    for (const auto& s : sparse) {
        write(s.name, "");
        // Growing a file by truncate adds zero bytes without writing them, so on the usual file
        // systems the large inputs take almost no time or space.
        ASSERT_EQ(::truncate(dir_.file(s.name).c_str(), static_cast<off_t>(s.size)), 0);
    }
    // Taken after the last input is created, since the comparison in the loop covers all names in
    // the directory.
    const std::vector<std::string> before = entries();
    // The first six are errors of usage, among them an option without its value and the form
    // --input=file, which is not accepted. The rest have valid options and fail on the input file,
    // with p.json as the output that must not appear.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{}, "InvalidArguments"},
        {{"--input", "empty.csv"}, "InvalidArguments"},
        {{"--output", "p.json"}, "InvalidArguments"},
        {{"--input", "empty.csv", "--output"}, "InvalidArguments"},
        {{"--input", "empty.csv", "--output", "p.json", "--db", "x"}, "InvalidArguments"},
        {{"--input=empty.csv", "--output", "p.json"}, "InvalidArguments"},
        {{"--input", "empty.csv", "--output", "p.json"}, "EmptyCsv"},
        {{"--input", "crlf.csv", "--output", "p.json"}, "EmptyCsv"},
        {{"--input", "empty.json", "--output", "p.json"}, "EmptyCsv"},
        {{"--input", "object.json", "--output", "p.json"}, "InvalidJsonTable"},
        {{"--input", "dup.json", "--output", "p.json"}, "DuplicateField"},
        {{"--input", "big.json", "--output", "p.json"}, "UnsupportedJsonCell"},
        {{"--input", "nested.json", "--output", "p.json"}, "UnsupportedJsonCell"},
        {{"--input", "deep.json", "--output", "p.json"}, "Overflow"},
        {{"--input", "scalars.toon", "--output", "p.json"}, "InvalidToonTable"},
        {{"--input", "missing.csv", "--output", "p.json"}, "FileNotFound"},
        {{"--input", "dir.csv", "--output", "p.json"}, "IsDir"},
        {{"--input", "over.csv", "--output", "p.json"}, "StreamTooLong"},
        {{"--input", "over.toon", "--output", "p.json"}, "StreamTooLong"},
        {{"--input", "over.json", "--output", "p.json"}, "StreamTooLong"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"structured-import-profile"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        expectFailure(run(args), c.error);
        EXPECT_EQ(entries(), before);
    }
    // An output that cannot be written leaves nothing behind either.
    write("ok.csv", "a\n");
    // The input is valid, a header without rows, so the output path alone can fail. A missing
    // parent directory is not created but reported as FileNotFound.
    expectFailure(
        run({"structured-import-profile", "--input", "ok.csv", "--output", "no/such/dir/p.json"}),
        "FileNotFound");
}

// The two facets cover both kinds of column in kColumns: a reference with a target, and a required
// plain value.
constexpr const char* kModel =
    R"({"workspace_id":"w1","entity_types":[{"name":"orders","schema_id":"crm.order","facets":[{"name":"record_id","type":"ref","target":"customers"},{"name":"status_label","type":"string","required":true}]}]})";
// Names a key and a content column for orders, which replace the defaults, and two files, which
// become the source mappings.
constexpr const char* kMapping =
    R"({"workspace_id":"w1","entities":{"orders":{"csv":"data/orders.csv","record_id_column":"id","content_columns":["title"]}},"import_ready":{"facets_csv":"f.csv"}})";
// The expected proposal is cut into pieces that are joined in the order tables, keys, columns,
// sources. This piece stops inside the first table's object, and the keys close it, because they
// are what a mapping changes there.
constexpr const char* kTables =
    R"({"table_semantics":[{"table_schema":"structured","table_name":"orders","business_role":"entity","generation_strategy":"structured_import","emit_facets":true,"emit_graph_entity":true,"emit_graph_relation":true,"notes":"{\"source\":\"structured_import\",\"schema_id\":\"crm.order\"}",)";
// From the model's facets: the ref gets the role fk and a graph_usage naming its target, and
// "required":true turns into "is_nullable":false. A facet that does not say required is nullable.
constexpr const char* kColumns =
    R"("column_semantics":[{"table_schema":"structured","table_name":"orders","column_name":"record_id","column_role":"fk","public_column_role":"fk","semantic_type":"ref","facet_key":"record_id","is_nullable":true,"graph_usage":"ref:customers"},{"table_schema":"structured","table_name":"orders","column_name":"status_label","column_role":"status","public_column_role":"status","semantic_type":"string","facet_key":"status_label","is_nullable":false}],"relation_semantics":[],)";
// The columns proposed when no mapping names any.
constexpr const char* kDefaultKeys = R"("key_column":"record_id","content_column":"content"}],)";
constexpr const char* kMappedKeys = R"("key_column":"id","content_column":"title"}],)";
// A source key starts with the workspace id: the CSV path follows it for an entity, and
// import_ready:facets for the ready file. Without a mapping the array is empty.
constexpr const char* kMappedSources =
    R"("source_mappings":[{"source_key":"w1:data/orders.csv","source_kind":"structured_import_facet_graph","target_table":"orders","metadata_json":"{\"pipeline\":\"structured-import\"}"},{"source_key":"w1:import_ready:facets","source_kind":"structured_import_ready","metadata_json":"{\"path\":\"f.csv\"}"}])";
// The second row of orders.csv is "2,", so title has one value in two rows.
constexpr const char* kProfile =
    R"({"path":"orders.csv","table_name":"orders","row_count":2,"columns":[{"name":"id","non_empty":2},{"name":"title","non_empty":1}]})";

// Model, mapping and input file in several combinations. The mapping changes keys and sources, the
// input adds profiles at the end, and neither affects the other's part.
TEST_F(StructuredImportCli, InferProposals) {
    write("m.json", kModel);
    write("mapping.json", kMapping);
    write("orders.csv", "id,title\n1,A\n2,\n");
    // Left without its closing brace, so that the profiles can be appended before it.
    const std::string model_only =
        std::string(kTables) + kDefaultKeys + kColumns + R"("source_mappings":[])";
    const std::string mapped = std::string(kTables) + kMappedKeys + kColumns + kMappedSources;
    // A single input appears twice: by itself as input_profile and as the one element of
    // input_profiles.
    const std::string profiles =
        std::string(R"(,"input_profile":)") + kProfile + R"(,"input_profiles":[)" + kProfile + "]";
    // The last case names "-" as the output, which here means standard output, while the profile
    // command takes it as a file name.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--model", "m.json"}, model_only + "}\n"},
        {{"--model", "m.json", "--mapping", "mapping.json"}, mapped + "}\n"},
        {{"--model", "m.json", "--input", "orders.csv"}, model_only + profiles + "}\n"},
        {{"--model", "m.json", "--mapping", "mapping.json", "--input", "orders.csv"},
         mapped + profiles + "}\n"},
        {{"--output", "-", "--model", "m.json"}, model_only + "}\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"structured-import-infer"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        const Outcome o = run(args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, c.out);
    }

    // A header that is not UTF-8 is a byte array here, where the JSON writer writes the text.
    write("ff.csv", "\xFF"
                    "a,b\n1,\n");
    // The literal above is split after \xFF because a hexadecimal escape would otherwise take the
    // following a as one more digit. The first header is thus the bytes 255 and 97.
    const Outcome raw = run({"structured-import-infer", "--model", "m.json", "--input", "ff.csv"});
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_TRUE(raw.out.ends_with(
        R"("input_profiles":[{"path":"ff.csv","table_name":"ff","row_count":1,"columns":[{"name":[255,97],"non_empty":1},{"name":"b","non_empty":0}]}]})"
        "\n"))
        << raw.out;

    const Outcome to_file =
        run({"structured-import-infer", "--model", "m.json", "--output", "x.json"});
    EXPECT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(to_file.out, "");
    // The file holds the proposal without the newline that standard output gets.
    EXPECT_EQ(readFile(dir_.file("x.json")), model_only + "}");
}

// Of everything in the directory just the regular file a.csv is profiled. The others would each
// fail or add a second profile if they were taken.
TEST_F(StructuredImportCli, InferDirectoryWalk) {
    // A model without entity_types is accepted and gives empty proposals, which leaves the
    // profiles as the one thing to compare.
    write("m.json", R"({"workspace_id":"w"})");
    write("in/a.csv", "id,title\n1,A\n");
    write("in/notes.txt", "x\n");
    // Skipped because of its letter case; its content is not JSON and could not be read as such.
    write("in/b.JSON", "x\n");
    // A directory whose name ends like an input file, followed by a symbolic link to the good
    // file; neither is picked up.
    fs::create_directory(dir_.file("in/c.csv"));
    fs::create_symlink("a.csv", dir_.file("in/l.csv"));
    const Outcome o = run({"structured-import-infer", "--model", "m.json", "--input-dir", "in"});
    EXPECT_EQ(o.status, 0) << o.err;
    // The path keeps the directory as it was given, while the table name is the file name without
    // its extension.
    const std::string profile =
        R"({"path":"in/a.csv","table_name":"a","row_count":1,"columns":[{"name":"id","non_empty":1},{"name":"title","non_empty":1}]})";
    EXPECT_EQ(
        o.out,
        R"({"table_semantics":[],"column_semantics":[],"relation_semantics":[],"source_mappings":[],"input_profile":)" +
            profile + R"(,"input_profiles":[)" + profile + "]}\n");
}

// Cases that get as far as reading files name o.json as output, so that a file written before the
// failure would show in the listing.
TEST_F(StructuredImportCli, InferFailures) {
    write("m.json", kModel);
    write("noworkspace.json", R"({"entity_types":[]})");
    // entity_types has to be an array; it may be missing, as the directory test shows, but not be
    // an object.
    write("typesobject.json", R"({"workspace_id":"w","entity_types":{}})");
    // The nesting sits under a key that the model has no use for, and is refused all the same. The
    // mapping is held to the same limit, which a later case checks with this file.
    write("deep.json", R"({"workspace_id":"w","x":)" + std::string(100000, '[') + "}");
    write("empty.csv", "");
    const std::vector<std::string> before = entries();
    // The model has to be named even if a mapping is given. In the last cases the model is good,
    // and the error comes from the mapping, the input file or the input directory.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{}, "InvalidArguments"},
        {{"--mapping", "m.json"}, "InvalidArguments"},
        {{"--model"}, "InvalidArguments"},
        {{"--model", "m.json", "--db", "x"}, "InvalidArguments"},
        {{"--model", "noworkspace.json", "--output", "o.json"}, "InvalidModel"},
        {{"--model", "typesobject.json", "--output", "o.json"}, "InvalidModel"},
        {{"--model", "deep.json", "--output", "o.json"}, "Overflow"},
        {{"--model", "m.json", "--mapping", "deep.json", "--output", "o.json"}, "Overflow"},
        {{"--model", "missing.json", "--output", "o.json"}, "FileNotFound"},
        {{"--model", "m.json", "--input", "empty.csv", "--output", "o.json"}, "EmptyCsv"},
        {{"--model", "m.json", "--input-dir", "nowhere", "--output", "o.json"}, "FileNotFound"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"structured-import-infer"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        expectFailure(run(args), c.error);
        EXPECT_EQ(entries(), before);
    }
}

} // namespace
} // namespace structured_import_cli_test
