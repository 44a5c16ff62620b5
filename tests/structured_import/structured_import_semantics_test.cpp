// Semantics inference: the proposal's bytes for given contract files, the column roles, the
// relation and source-mapping rules, and where input profiles come from.
#include "structured_import/structured_import_semantics.hpp"

#include "base/json_writer.hpp"
#include "structured_import/structured_import.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace structured_import_semantics_test {
namespace {

namespace fs = std::filesystem;
using structured_import_semantics::InferOptions;
using structured_import_semantics::inferSemanticsJson;
using test_support::errorOf;
using test_support::TempDir;
using test_support::writeFile;

// The two facets differ on purpose: `record_id` is a ref with a target and no `required` member,
// so it gives `graph_usage` and `is_nullable` true, while `status_label` is a required string and
// gives no `graph_usage` and `is_nullable` false.
constexpr const char* kModel =
    R"({"workspace_id":"w1","entity_types":[{"name":"orders","schema_id":"crm.order","facets":[{"name":"record_id","type":"ref","target":"customers"},{"name":"status_label","type":"string","required":true}]}]})";

// The proposal for these files, relative to `dir`.
std::string infer(const TempDir& dir, const std::string& model,
                  const std::optional<std::string>& mapping = std::nullopt,
                  const std::optional<std::string>& input = std::nullopt,
                  const std::optional<std::string>& input_dir = std::nullopt) {
    // The inference takes paths, so the contracts go to disk first. Each call rewrites `m.json`,
    // which lets one test call this repeatedly with the same directory and different models.
    writeFile(dir.file("m.json"), model);
    // The initialisers are positional: model, mapping, input file, input directory. The mapping
    // path starts unset and is filled in only when a mapping was given, so a `mapping.json` left
    // by an earlier call in the same directory has no effect.
    InferOptions options{dir.file("m.json"), std::nullopt, input, input_dir};
    if (mapping) {
        writeFile(dir.file("mapping.json"), *mapping);
        options.mapping_path = dir.file("mapping.json");
    }
    return inferSemanticsJson(options);
}

// The member `key` of the proposal as its compact JSON text.
std::string memberText(const std::string& proposal, std::string_view key) {
    // `root` has to outlive the rewriting below, because `value` is a pointer obtained from it.
    const json_reader::Value root = json_reader::parse(proposal);
    const json_reader::Value* value = root.find(key);
    if (!value) {
        // This is not JSON text, so an absent member cannot be mistaken for a present one, not
        // even for one whose value is null.
        return "<absent>";
    }
    // Rewrite through the writer: the same compact form the proposal uses.
    std::string out;
    json_writer::Writer w(out);
    // A lambda has no name for itself inside its own body, so it is passed to itself as `self`.
    // The explicit `void` return type is needed because the recursive calls come before a return
    // type could be deduced.
    const auto write = [&w](const auto& self, const json_reader::Value& v) -> void {
        switch (v.kind) {
        case json_reader::Kind::null_value:
            w.null();
            break;
        case json_reader::Kind::boolean:
            w.boolean(v.boolean);
            break;
        case json_reader::Kind::number:
            // The number's text is copied as the reader holds it, without a trip through a
            // floating-point value that could change its spelling.
            w.raw(v.text);
            break;
        case json_reader::Kind::string:
            w.string(v.text);
            break;
        case json_reader::Kind::array:
            w.beginArray();
            for (const auto& item : v.items) {
                self(self, item);
            }
            w.endArray();
            break;
        case json_reader::Kind::object:
            w.beginObject();
            // Members are written in the order the reader holds them, without sorting, so
            // comparisons made with this text also depend on member order.
            for (const auto& [k, m] : v.members) {
                w.key(k);
                self(self, m);
            }
            w.endObject();
            break;
        }
    };
    write(write, *value);
    return out;
}

// Comparing the whole string pins member order, the escaping of `notes` and which optional members
// are left out. With no mapping the hints fall back to `record_id` and `content`, the relation and
// source lists are present but empty, and no input profile member appears.
TEST(Inference, ModelOnlyProposalBytes) {
    TempDir dir;
    EXPECT_EQ(
        infer(dir, kModel),
        R"({"table_semantics":[{"table_schema":"structured","table_name":"orders","business_role":"entity","generation_strategy":"structured_import","emit_facets":true,"emit_graph_entity":true,"emit_graph_relation":true,"notes":"{\"source\":\"structured_import\",\"schema_id\":\"crm.order\"}","key_column":"record_id","content_column":"content"}],"column_semantics":[{"table_schema":"structured","table_name":"orders","column_name":"record_id","column_role":"fk","public_column_role":"fk","semantic_type":"ref","facet_key":"record_id","is_nullable":true,"graph_usage":"ref:customers"},{"table_schema":"structured","table_name":"orders","column_name":"status_label","column_role":"status","public_column_role":"status","semantic_type":"string","facet_key":"status_label","is_nullable":false}],"relation_semantics":[],"source_mappings":[]})");
}

TEST(Inference, ColumnRoles) {
    // The type is looked at before the name: `record_id` is `fk` as a ref but `id` as a string.
    // Matching is case-sensitive, so `Ref`, `ID`, `Status` and `Label` all end as `attribute`. An
    // id needs more than a suffix, as `my_id` shows, while status and label names may carry more
    // text. `status_label` fits both of those and must come out as `status`.
    const struct {
        const char* name;
        const char* type;
        const char* role;
    } cases[] = {
        {"record_id", "ref", "fk"},
        {"x", "ref_list", "fk"},
        {"x", "Ref", "attribute"},
        {"id", "string", "id"},
        {"record_id", "string", "id"},
        {"ID", "string", "attribute"},
        {"my_id", "string", "attribute"},
        {"statut", "string", "status"},
        {"status_label", "string", "status"},
        {"Status", "string", "attribute"},
        {"prenom", "string", "label"},
        {"label", "string", "label"},
        {"libelle_court", "string", "label"},
        {"Label", "string", "attribute"},
        {"amount", "number", "attribute"},
    };
    for (const auto& c : cases) {
        // Both name and type are printed, since several rows share the name `x` or `record_id`.
        EXPECT_EQ(structured_import_semantics::inferColumnRole(c.name, c.type), c.role)
            << c.name << " " << c.type;
    }
}

TEST(Inference, TableAndColumnEntriesFromTheModel) {
    TempDir dir;
    // The unusable entries are dropped without an error: the entity types `1` and the one with a
    // numeric name, the facet without a type and the facet `7`. Two entity types named `a` are
    // both kept. `"required":"true"` is a string, not a boolean, so `nom` stays nullable.
    const std::string model =
        R"({"workspace_id":"w","entity_types":[1,{"name":5},{"name":"a","ontology":"fam\"ly","facets":[{"name":"r","type":"ref"},{"name":"nom","type":"string","required":"true"},{"name":"t"},7]},{"name":"a","facets":[]}]})";
    const std::string proposal = infer(dir, model);
    // `notes` is JSON text held in a JSON string, so a quote is escaped twice: `fam"ly` becomes
    // `fam\"ly` inside the notes and `fam\\\"ly` in the proposal. Without an ontology or schema
    // id, only `source` remains there.
    EXPECT_EQ(
        memberText(proposal, "table_semantics"),
        R"([{"table_schema":"structured","table_name":"a","business_role":"entity","generation_strategy":"structured_import","emit_facets":true,"emit_graph_entity":true,"emit_graph_relation":true,"notes":"{\"source\":\"structured_import\",\"entity_family\":\"fam\\\"ly\"}","key_column":"record_id","content_column":"content"},{"table_schema":"structured","table_name":"a","business_role":"entity","generation_strategy":"structured_import","emit_facets":true,"emit_graph_entity":true,"emit_graph_relation":true,"notes":"{\"source\":\"structured_import\"}","key_column":"record_id","content_column":"content"}])");
    // `r` is a ref without a target, so it is still an `fk` but has no `graph_usage`.
    EXPECT_EQ(
        memberText(proposal, "column_semantics"),
        R"([{"table_schema":"structured","table_name":"a","column_name":"r","column_role":"fk","public_column_role":"fk","semantic_type":"ref","facet_key":"r","is_nullable":true},{"table_schema":"structured","table_name":"a","column_name":"nom","column_role":"label","public_column_role":"label","semantic_type":"string","facet_key":"nom","is_nullable":true}])");

    // A missing `entity_types` counts as an empty list, unlike one of the wrong kind, which is
    // refused in the next test.
    const std::string empty = infer(dir, R"({"workspace_id":"w"})");
    EXPECT_EQ(
        empty,
        R"({"table_semantics":[],"column_semantics":[],"relation_semantics":[],"source_mappings":[]})");
}

TEST(Inference, RefusedModelsAndMappings) {
    TempDir dir;
    // The wrong shape is reported by contract, as an invalid model or an invalid mapping, while a
    // repeated member gives the same error in either, even for a member name such as `a`. The last
    // case opens 600 arrays and closes none, so it must fail on depth before the reader comes to
    // the misplaced closing brace.
    const struct {
        const char* name;
        std::string model;
        std::optional<std::string> mapping;
        Error error;
    } cases[] = {
        {"no workspace", R"({"entity_types":[]})", std::nullopt, Error::InvalidModel},
        {"workspace not a string", R"({"workspace_id":1})", std::nullopt, Error::InvalidModel},
        {"entity types as an object", R"({"workspace_id":"w","entity_types":{}})", std::nullopt,
         Error::InvalidModel},
        {"model is an array", R"([{"workspace_id":"w"}])", std::nullopt, Error::InvalidModel},
        {"mapping is an array", R"({"workspace_id":"w"})", std::string("[]"),
         Error::InvalidMapping},
        {"repeated member", R"({"workspace_id":"w","workspace_id":"v"})", std::nullopt,
         Error::DuplicateField},
        {"repeated member in the mapping", R"({"workspace_id":"w"})",
         std::string(R"({"a":1,"a":1})"), Error::DuplicateField},
        {"nested too deep", R"({"workspace_id":"w","x":)" + std::string(600, '[') + "}",
         std::nullopt, Error::Overflow},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { infer(dir, c.model, c.mapping); }), c.error) << c.name;
    }
    // The inference is called directly here because `infer` always writes a model file first,
    // which would hide the missing path.
    EXPECT_EQ(errorOf([&] {
                  inferSemanticsJson({dir.file("none.json"), {}, {}, {}});
              }),
              Error::FileNotFound);
}

TEST(Inference, MappingHintsRelationsAndSourceMappings) {
    TempDir dir;
    // The second relation uses the fallback names `label` and `via_column`. In the third,
    // `edge_label` is present but a number, so the relation is dropped although `label` is usable.
    // In the fourth, a numeric `source_ref_column` costs only the column, which becomes empty. The
    // last two lack a target or are not objects and are dropped.
    const std::string model =
        R"({"workspace_id":"w1","entity_types":[{"name":"orders"},{"name":"e1"},{"name":"e2"},{"name":"e3"}],)"
        R"("graph_relations":[{"source_type":"orders","target_type":"customers","edge_label":"placed_by","source_ref_column":"customer_id"},)"
        R"({"source_type":"a","target_type":"b","label":"l","via_column":"v"},)"
        R"({"source_type":"a","target_type":"b","edge_label":3,"label":"l"},)"
        R"({"source_type":"a","target_type":"b","edge_label":"e","source_ref_column":4}, {"source_type":"a","edge_label":"e"},"x"]})";
    // The mapping's own `workspace_id` must not reach the source keys, which use `w1` from the
    // model. The entities cover a full hint, an empty column list, an empty key with a non-string
    // column, and a value that is not an object. `zz` has a numeric `csv` and so yields no source
    // mapping.
    const std::string mapping =
        R"({"workspace_id":"ignored","entities":{"orders":{"csv":"data/orders.csv","record_id_column":"id","content_columns":["title","body"]},)"
        R"("e1":{"content_columns":[]},"e2":{"record_id_column":"","content_columns":[1]},"e3":"x","zz":{"csv":7}},)"
        R"("contract_relations":[{"source_type":"orders","target_type":"customers","edge_label":"placed_by","source_ref_column":"customer_id"},{"source_type":"x"}],)"
        R"("import_ready":{"facets_csv":"f\"1.csv"}})";
    const std::string proposal = infer(dir, model, mapping);
    const json_reader::Value root = json_reader::parse(proposal);
    const auto& tables = root.find("table_semantics")->items;
    // This has to stop the test on failure, because the loop below indexes the four-element
    // `hints` with the table's position.
    ASSERT_EQ(tables.size(), 4U);
    // The content hint is the first of the `content_columns`, so `title` wins over `body`, and an
    // empty or non-string list falls back to `content`. An empty `record_id_column` is different:
    // it is a string, so it is kept as it is and does not fall back to `record_id`.
    const struct {
        const char* key;
        const char* content;
    } hints[] = {
        {"id", "title"}, {"record_id", "content"}, {"", "content"}, {"record_id", "content"}};
    for (std::size_t i = 0; i < tables.size(); ++i) {
        EXPECT_EQ(tables[i].find("key_column")->text, hints[i].key) << i;
        EXPECT_EQ(tables[i].find("content_column")->text, hints[i].content) << i;
    }
    // The mapping's contract relations come before the model's graph relations. Both name the same
    // orders relation, and it appears twice because equal relations are not merged.
    EXPECT_EQ(
        memberText(proposal, "relation_semantics"),
        R"([{"from_schema":"structured","from_table":"orders","to_schema":"structured","to_table":"customers","fk_column":"customer_id","relation_kind":"many_to_one","graph_label":"placed_by"},)"
        R"({"from_schema":"structured","from_table":"orders","to_schema":"structured","to_table":"customers","fk_column":"customer_id","relation_kind":"many_to_one","graph_label":"placed_by"},)"
        R"({"from_schema":"structured","from_table":"a","to_schema":"structured","to_table":"b","fk_column":"v","relation_kind":"many_to_one","graph_label":"l"},)"
        R"({"from_schema":"structured","from_table":"a","to_schema":"structured","to_table":"b","fk_column":"","relation_kind":"many_to_one","graph_label":"e"}])");
    // A table's key joins the workspace and the csv path as written, and the ready file's key uses
    // `facets` for `facets_csv`. The ready entry has no `target_table`, and the quote in its path
    // is escaped twice, once for the metadata text and once for the proposal.
    EXPECT_EQ(
        memberText(proposal, "source_mappings"),
        R"([{"source_key":"w1:data/orders.csv","source_kind":"structured_import_facet_graph","target_table":"orders","metadata_json":"{\"pipeline\":\"structured-import\"}"},)"
        R"({"source_key":"w1:import_ready:facets","source_kind":"structured_import_ready","metadata_json":"{\"path\":\"f\\\"1.csv\"}"}])");
    // The mapping names a file that does not exist: no profile, no failure.
    EXPECT_EQ(root.find("input_profiles"), nullptr);
}

TEST(Inference, ManyEntityTypesAndMappingEntitiesTakeLinearTime) {
    // Each entity type's hints were looked for among all the mapping's entities: a model and a
    // mapping of 100,000 names each took half a minute.
    //
    // The work is little beside the memory its results take: a page the process takes from the
    // system for the first time costs more than the work on the dozen entities it holds. Without
    // sanitizers the allocator keeps what a small run frees for the next one but gives a large
    // run's memory back, so small runs would reuse warm pages while large ones pay for fresh
    // ones (117 to 159 times the time for 8 times the entities, where the instructions grow 8.3
    // times). Each run starts with the allocator's free memory given back to the system, so both
    // sizes pay for the pages they touch.
    const auto seconds = [](std::size_t count) {
        // The model has no `workspace_id`, because `buildTableSemantics` is called on the parsed
        // values and the check made by the full inference is not involved.
        std::string model = R"({"entity_types":[)";
        std::string mapping = R"({"entities":{)";
        // The mapping lists the names in reverse: for a count of 4 the model has t0, t1, t2, t3
        // and the mapping t3, t2, t1, t0. The two lists therefore cannot be paired by position,
        // and a front-to-back search for t0 would pass every other entity.
        for (std::size_t i = 0; i < count; ++i) {
            model += (i ? "," : "") + std::string(R"({"name":"t)") + std::to_string(i) + "\"}";
            mapping += (i ? "," : "") + std::string(R"("t)") + std::to_string(count - 1 - i) +
                       R"(":{"record_id_column":"k)" + std::to_string(count - 1 - i) + "\"}";
        }
        model += "]}";
        mapping += "}}";
        // Parsing is done before the clock starts, so only the building of the table entries is
        // measured.
        const json_reader::Value model_value = json_reader::parse(model);
        const json_reader::Value mapping_value = json_reader::parse(mapping);
        // Declared outside the timed lambda, so freeing the results is not counted and the checks
        // below can still read them.
        std::vector<structured_import_semantics::TableSemantics> tables;
        ::malloc_trim(0);
        const double spent = test_support::threadCpuSeconds([&] {
            tables = structured_import_semantics::buildTableSemantics(model_value, &mapping_value);
        });
        EXPECT_EQ(tables.size(), count);
        // The first, middle and last tables are sampled. The size check above does not stop the
        // run on failure, hence the guard before indexing.
        for (const std::size_t i : {std::size_t{0}, count / 2, count - 1}) {
            if (i < tables.size()) {
                EXPECT_EQ(tables[i].key_column, "k" + std::to_string(i)) << i;
            }
        }
        return spent;
    };
    // The sizes are 6,250 and 50,000 entities. Linear work grows about 8 times and quadratic work
    // about 64 times, so a limit of 24 leaves room for noise and still tells them apart.
    EXPECT_LT(test_support::cpuGrowth(seconds, 6250, 8), 24.0)
        << "the mapping hints are found in quadratic time";
}

TEST(InputProfiles, OneSourceOnly) {
    TempDir dir;
    // The second row's title is empty, so the profile has `row_count` 2 with `non_empty` 2 for
    // `id` and 1 for `title`.
    writeFile(dir.file("orders.csv"), "id,title\n1,A\n2,\n");
    writeFile(dir.file("two.json"), R"({"x":[{"a":1}],"y":[{"b":""}]})");
    const std::string model = R"({"workspace_id":"w"})";
    const std::string one =
        R"({"path":")" + dir.file("orders.csv") +
        R"(","table_name":"orders","row_count":2,"columns":[{"name":"id","non_empty":2},{"name":"title","non_empty":1}]})";

    const std::string single = infer(dir, model, std::nullopt, dir.file("orders.csv"));
    // A sole profile is written twice, as `input_profile` and as the one element of
    // `input_profiles`. Matching the end of the proposal also pins that these members come last.
    EXPECT_TRUE(single.ends_with(R"("source_mappings":[],"input_profile":)" + one +
                                 R"(,"input_profiles":[)" + one + "]}"))
        << single;

    // One JSON file can hold several tables, each named by its member. With two profiles there is
    // no single one to name, so `input_profile` is left out.
    const std::string both = infer(dir, model, std::nullopt, dir.file("two.json"));
    EXPECT_EQ(memberText(both, "input_profile"), "<absent>");
    EXPECT_EQ(
        memberText(both, "input_profiles"),
        R"([{"path":")" + dir.file("two.json") +
            R"(","table_name":"x","row_count":1,"columns":[{"name":"a","non_empty":1}]},{"path":")" +
            dir.file("two.json") +
            R"(","table_name":"y","row_count":1,"columns":[{"name":"b","non_empty":0}]}])");

    // With a file and a directory, only the file is profiled.
    fs::create_directory(dir.file("d"));
    // This file would add a profile for column `z` if the directory were read as well.
    writeFile(dir.file("d/a.csv"), "z\n");
    const std::string file_wins =
        infer(dir, model, std::nullopt, dir.file("orders.csv"), dir.file("d"));
    EXPECT_TRUE(file_wins.ends_with(R"(,"input_profiles":[)" + one + "]}")) << file_wins;

    // An input read error ends the inference.
    EXPECT_EQ(errorOf([&] { infer(dir, model, std::nullopt, dir.file("missing.csv")); }),
              Error::FileNotFound);
    // A missing directory is an error just as a missing file is. This differs from files named
    // only by a mapping, which are skipped when they cannot be read.
    EXPECT_EQ(errorOf([&] { infer(dir, model, std::nullopt, std::nullopt, dir.file("none")); }),
              Error::FileNotFound);
}

TEST(InputProfiles, DirectoryWalkTakesRegularTableFilesOnly) {
    TempDir dir;
    const std::string d = dir.file("in");
    fs::create_directory(d);
    writeFile(d + "/a.csv", "k\n1\n");
    writeFile(d + "/notes.txt", "k\n");
    // The extension match is case-sensitive. The content is not JSON either, so taking this file
    // by mistake would not go unnoticed.
    writeFile(d + "/b.JSON", "k\n");
    writeFile(d + "/.csv", "k\n"); // four bytes: a table file with an empty stem
    // A directory with a table file's name, a link to a regular file and a dangling link must all
    // be passed over. Following `l.csv` would profile the data of `a.csv` a second time.
    fs::create_directory(d + "/c.csv");
    fs::create_symlink(d + "/a.csv", d + "/l.csv");
    fs::create_symlink(d + "/gone.csv", d + "/dangling.csv");
    const std::string proposal =
        infer(dir, R"({"workspace_id":"w"})", std::nullopt, std::nullopt, d);
    const json_reader::Value root = json_reader::parse(proposal);
    const auto& profiles = root.find("input_profiles")->items;
    std::vector<std::string> seen;
    for (const auto& p : profiles) {
        seen.push_back(p.find("path")->text + "=" + p.find("table_name")->text);
    }
    // Directory iteration order is unspecified, so the entries are sorted before the comparison.
    // `.csv` comes first because a dot sorts before letters.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{d + "/.csv=", d + "/a.csv=a"}));

    // A directory file matching a mapping entity's file by its last component takes the
    // entity's name; a trailing separator on the directory does not double.
    fs::remove(d + "/.csv");
    // `orders` and `y` both end in `a.csv`; the first in mapping order gives the name, so the
    // table is `orders`. The differing directory part `data/` does not matter, and `x` does not
    // match at all.
    const std::string mapped = infer(
        dir, R"({"workspace_id":"w"})",
        std::string(
            R"({"entities":{"x":{"csv":"other/b.csv"},"orders":{"csv":"data/a.csv"},"y":{"csv":"a.csv"}}})"),
        std::nullopt, d + "/");
    EXPECT_TRUE(mapped.ends_with(R"("input_profile":{"path":")" + d +
                                 R"(/a.csv","table_name":"orders","row_count":1,)"
                                 R"("columns":[{"name":"k","non_empty":1}]},"input_profiles":[{)"
                                 R"("path":")" +
                                 d +
                                 R"(/a.csv","table_name":"orders","row_count":1,)"
                                 R"("columns":[{"name":"k","non_empty":1}]}]})"))
        << mapped;

    // A table file in the directory that cannot be read ends the inference.
    writeFile(d + "/bad.json", "{}");
    EXPECT_EQ(
        errorOf([&] { infer(dir, R"({"workspace_id":"w"})", std::nullopt, std::nullopt, d); }),
        Error::InvalidJsonTable);
}

TEST(InputProfiles, FromMappingEntitiesBesideTheMappingFile) {
    TempDir dir;
    writeFile(dir.file("data/orders.csv"), "id\n1\n");
    writeFile(dir.file("bad.json"), "[]");
    // Paths are taken relative to the mapping file's directory, even with a leading slash:
    // `/data/orders.csv` is found under the temporary directory, not at the file system root. The
    // absent file and the unusable `bad.json` are skipped without an error. Naming the same file
    // twice gives two profiles, one under each entity's name.
    const std::string mapping =
        R"({"entities":{"missing":{"csv":"nowhere.csv"},"orders":{"csv":"/data/orders.csv"},"bad":{"csv":"bad.json"},"again":{"csv":"data/orders.csv"}}})";
    const std::string proposal = infer(dir, R"({"workspace_id":"w"})", mapping);
    const std::string base = dir.path().string();
    EXPECT_EQ(
        memberText(proposal, "input_profiles"),
        R"([{"path":")" + base +
            R"(/data/orders.csv","table_name":"orders","row_count":1,"columns":[{"name":"id","non_empty":1}]},)"
            R"({"path":")" +
            base +
            R"(/data/orders.csv","table_name":"again","row_count":1,"columns":[{"name":"id","non_empty":1}]}])");
}

TEST(InputProfiles, InvalidUtf8HeaderIsAByteArray) {
    // The literal is split because a hex escape takes all the hex digits that follow: `\xFFa`
    // would be read as one escape, not as the byte 0xFF followed by the letter a.
    const structured_import::CsvTable table = structured_import::parseCsv("\xFF"
                                                                          "a,b\n1,\n");
    // The profile is built from the parsed table, and the path is only text to be reported, so no
    // `p.csv` needs to exist.
    const structured_import_semantics::InputProfile profile =
        structured_import_semantics::buildInputProfile("p.csv", "t", table);
    std::string out;
    json_writer::Writer w(out);
    profile.write(w);
    // A name that is not valid UTF-8 is written as its byte values, here 255 for 0xFF and 97 for
    // `a`. The choice is made for each name, so `b` beside it stays a string.
    EXPECT_EQ(
        out,
        R"({"path":"p.csv","table_name":"t","row_count":1,"columns":[{"name":[255,97],"non_empty":1},{"name":"b","non_empty":0}]})");
}

} // namespace
} // namespace structured_import_semantics_test
