// The LinkML compiler: projection rules, CURIE expansion, triples, the byte-exact bundle layout
// and the metadata texts.
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "bundles/collections_io.hpp"
#include "ontology/linkml_interchange.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

namespace linkml_compile_test {
namespace {

using namespace linkml_interchange;
using test_support::errorOf;
using test_support::readFile;

// Tests read fixtures through this path even while InDirectory has moved the working directory, so
// the build has to supply an absolute path; a relative one would be resolved against the fixtures
// directory itself.
const std::string kFixtures = std::string(QUELLFIN_FIXTURES_DIR) + "/linkml";

// The input path stays empty because compileText hands over a schema that is already parsed. The
// source path that ends up in the metadata is the name given to the parser, as
// NameAndVersionChoice checks with "s.yaml".
CompileOptions options(std::string_view ontology_id = "w::x::core") {
    return {.input_path = "", .workspace_id = "w", .ontology_id = ontology_id};
}

// Goes straight from text to compileSchema and so bypasses the file loading done by
// compileLinkmlToBundle. Tests of imports, missing files or recorded file paths need that other
// entry point.
CompileResult compileText(std::string_view yaml, const CompileOptions& o = options()) {
    return compileSchema(parseSchemaText("s.yaml", yaml), o);
}

// Parses the whole bundle again on each call and returns a copy, since the found pointer refers
// into a local that dies on return. An unknown name yields a default Value instead of a failure,
// so callers check the number of items before indexing.
json_reader::Value section(const CompileResult& result, std::string_view name) {
    const json_reader::Value bundle = json_reader::parse(result.bundle_json);
    const json_reader::Value* found = bundle.find(name);
    return found != nullptr ? *found : json_reader::Value{};
}

// Flattens a field to text so that rows can be compared as joined strings. An absent key and an
// explicit null both give "<null>", so a test built on this cannot tell the two apart.
std::string member(const json_reader::Value& row, std::string_view key) {
    const json_reader::Value* value = row.find(key);
    if (value == nullptr || value->isNull()) {
        return "<null>";
    }
    if (value->kind == json_reader::Kind::boolean) {
        return value->boolean ? "true" : "false";
    }
    // Arrays go through asText as well as strings, because text that is not UTF-8 is stored as an
    // array of byte values. Other kinds, such as numbers, are compared by the text they carry, so
    // 1 reads as "1".
    return value->kind == json_reader::Kind::string || value->kind == json_reader::Kind::array
               ? json_reader::asText(*value)
               : value->text;
}

// Splits N-Triples output into lines without their newlines. The text must end with a newline,
// because the search for the next start relies on finding one; empty text gives no lines, which
// matches a triple count of zero.
std::vector<std::string> ntLines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The working directory for one test; the compile records the path as given.
class InDirectory {
  public:
    // The old directory is saved in the initializer list, before the body switches, so the
    // destructor has the right place to return to. The working directory belongs to the whole
    // process, so the change is visible to other code running while the object lives.
    explicit InDirectory(const std::filesystem::path& dir)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    // Restoring in the destructor also covers a test that leaves early through a failed ASSERT or
    // an exception, so later tests do not start in the fixtures directory.
    ~InDirectory() { std::filesystem::current_path(previous_); }

  private:
    std::filesystem::path previous_;
};

// ---------------------------------------------------------------------------------------------
// Projection

TEST(LinkmlProjection, Classes) {
    // The cases pin an order of precedence. A non-empty native entity type projects the class
    // whatever else is set. Without one, an imported class or a mixin is dropped, then a class in
    // layer core or generic_business, and the rest are projected. Being abstract has no influence.
    struct Case {
        std::string_view name;
        std::vector<Annotation> annotations;
        bool is_root;
        bool mixin;
        bool abstract;
        bool projected;
    };
    // The values after the annotations are is_root, mixin, abstract and the expected result. Layer
    // names are compared with case, so "Core" does not count as "core", and with a repeated layer
    // key the first entry decides: people before core still projects.
    const Case cases[] = {
        {"plain root class", {}, true, false, false, true},
        {"abstract root class", {}, true, false, true, true},
        {"imported class", {}, false, false, false, false},
        {"imported with native type",
         {{"quellfin.native_entity_type", "site"}},
         false,
         false,
         false,
         true},
        {"imported with empty native type",
         {{"quellfin.native_entity_type", ""}},
         false,
         false,
         false,
         false},
        {"mixin", {}, true, true, false, false},
        {"mixin with native type", {{"quellfin.native_entity_type", "m"}}, true, true, false, true},
        {"empty native type judged by the layer",
         {{"quellfin.native_entity_type", ""}},
         true,
         false,
         false,
         true},
        {"layer core", {{"quellfin.layer", "core"}}, true, false, false, false},
        {"layer generic_business",
         {{"quellfin.layer", "generic_business"}},
         true,
         false,
         false,
         false},
        {"layer Core", {{"quellfin.layer", "Core"}}, true, false, false, true},
        {"other layer", {{"quellfin.layer", "people"}}, true, false, false, true},
        {"first layer annotation counts",
         {{"quellfin.layer", "people"}, {"quellfin.layer", "core"}},
         true,
         false,
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        ClassDef class_def;
        class_def.name = "C";
        class_def.annotations = c.annotations;
        class_def.is_root = c.is_root;
        class_def.mixin = c.mixin;
        class_def.abstract = c.abstract;
        EXPECT_EQ(shouldProjectClass(class_def), c.projected);
    }

    // The class name is used only when the annotation is absent. This differs from
    // shouldProjectClass, where an empty annotation gives no reason to project.
    ClassDef site;
    site.name = "Place";
    site.annotations = {{"quellfin.native_entity_type", "site"}};
    EXPECT_EQ(nativeEntityType(site), "site");
    // The first entry for the key decides even when it is empty, so the later "x" is not consulted
    // and the result is an empty string, not the class name.
    site.annotations = {{"quellfin.native_entity_type", ""}, {"quellfin.native_entity_type", "x"}};
    EXPECT_EQ(nativeEntityType(site), "");
    site.annotations.clear();
    EXPECT_EQ(nativeEntityType(site), "Place");
}

TEST(LinkmlProjection, Slots) {
    Schema schema = parseSchemaText("s.yaml", "enums:\n  Status:\n");
    // The class has to be added before the index is built on the next line, so that the index
    // covers Person as well as the parsed enum Status.
    schema.classes.push_back({.name = "Person"});
    const SchemaIndex index(schema);
    // A non-empty native edge type projects the slot whatever its range or origin. Otherwise the
    // slot must be a root slot with a range that is neither a primitive nor a declared enum. The
    // range need not be declared at all: "Elsewhere" is projected just like "Person".
    struct Case {
        std::string_view name;
        std::optional<std::string> range;
        std::vector<Annotation> annotations;
        bool is_root;
        bool projected;
    };
    // Primitive names match by exact case, so "String" is treated as the name of some class and
    // projected. An empty native edge type counts as none, which leaves the imported slot out even
    // though its range is a class.
    const Case cases[] = {
        {"primitive range", "string", {}, true, false},
        {"case differs from the primitive", "String", {}, true, true},
        {"every primitive", "ncname", {}, true, false},
        {"declared class", "Person", {}, true, true},
        {"undeclared type", "Elsewhere", {}, true, true},
        {"enum range", "Status", {}, true, false},
        {"no range", std::nullopt, {}, true, false},
        {"no range but a native edge type",
         std::nullopt,
         {{"quellfin.native_edge_type", "rel"}},
         true,
         true},
        {"imported", "Person", {}, false, false},
        {"imported with native edge type",
         "string",
         {{"quellfin.native_edge_type", "e"}},
         false,
         true},
        {"imported with empty native edge type",
         "Person",
         {{"quellfin.native_edge_type", ""}},
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        SlotDef slot;
        slot.name = "s";
        slot.range = c.range;
        slot.annotations = c.annotations;
        slot.is_root = c.is_root;
        EXPECT_EQ(shouldProjectSlot(index, slot), c.projected);
    }
    // The full list matters because a name missing from the primitive set would be taken for a
    // class range and turn a plain attribute slot into an edge type. A near miss such as "str" is
    // not a primitive.
    for (const std::string_view primitive :
         {"string", "integer", "float", "double", "boolean", "date", "datetime", "time", "decimal",
          "curie", "uri", "ncname"}) {
        EXPECT_TRUE(isPrimitiveRange(primitive)) << primitive;
    }
    EXPECT_FALSE(isPrimitiveRange("str"));
}

TEST(LinkmlProjection, CurieExpansion) {
    const Schema with_default = parseSchemaText(
        "s", "default_prefix: ex\nprefixes:\n  ex: https://e.org/\n  ex: https://second/\n"
             "  a: https://a/\n  quellfin: https://q/\n");
    const Schema without_default =
        parseSchemaText("s", "prefixes:\n  quellfin: https://q/\n  ex: https://e.org/\n");
    const Schema bare = parseSchemaText("s", "prefixes:\n  ex: https://e.org/\n");
    struct Case {
        const Schema* schema;
        std::string_view value;
        std::string_view expected;
    };
    const Case cases[] = {
        {&with_default, "ex:Person", "https://e.org/Person"},
        {&with_default, "Person", "https://e.org/Person"},
        {&with_default, "foo:Person", "foo:Person"},
        {&with_default, "https://x/y", "https://x/y"},
        {&with_default, "http://x/y", "http://x/y"},
        {&with_default, "HTTP://x", "HTTP://x"},
        {&with_default, "a:b:c", "https://a/b:c"},
        {&with_default, ":x", ":x"},
        {&with_default, "ex:", "https://e.org/"},
        {&without_default, "Person", "https://q/Person"},
        {&bare, "Person", "Person"},
        {&bare, "Ex:Person", "Ex:Person"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value));
        EXPECT_EQ(expandCurie(*c.schema, c.value), c.expected);
        // The compile looks prefixes up in the index (first entry of a key wins there too).
        EXPECT_EQ(expandCurie(*c.schema, SchemaIndex(*c.schema), c.value), c.expected);
    }
    // An absent value stays absent instead of becoming an empty string or the default namespace,
    // so optional URIs can be passed through without a check first.
    EXPECT_FALSE(expandCurie(bare, std::optional<std::string>()).has_value());
}

TEST(LinkmlProjection, EscapeLiteralAndSegments) {
    // Only the quote and the backslash gain a backslash in these cases. The next check shows that
    // a newline and a byte that is not UTF-8 pass through untouched.
    EXPECT_EQ(escapeLiteral(R"(a "b" \c)"), R"(a \"b\" \\c)");
    EXPECT_EQ(escapeLiteral("\xff\n"), "\xff\n");
    // The segment is what follows the last "::", and an id without that separator is returned
    // whole. A single ":" is no separator, while a trailing "::" gives an empty segment.
    const std::pair<std::string_view, std::string_view> segments[] = {
        {"acme::finance", "finance"},
        {"w::x::core", "core"},
        {"plain", "plain"},
        {":", ":"},
        {"a::", ""},
        {"::b", "b"},
        {"", ""},
    };
    for (const auto& [id, expected] : segments) {
        EXPECT_EQ(lastOntologySegment(id), expected) << id;
    }
}

TEST(LinkmlProjection, DuplicateClassNamesShareTheFirstUri) {
    const CompileResult result = compileText("prefixes:\n  ex: https://e/\n  s: https://s/\n"
                                             "default_prefix: ex\nclasses:\n  A:\n  A:\n"
                                             "    class_uri: s:A1\n  A:\n    class_uri: s:A2\n"
                                             "  B:\n    is_a: A\n");
    EXPECT_EQ(result.entity_type_count, 4U);
    const auto lines = ntLines(result.ntriples);
    ASSERT_EQ(lines.size(), 9U);
    EXPECT_EQ(lines[0], "<https://e/A> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> "
                        "<http://www.w3.org/2002/07/owl#Class> .");
    EXPECT_EQ(lines[2].substr(0, 14), "<https://s/A1>");
    EXPECT_EQ(lines[4].substr(0, 14), "<https://s/A2>");
    EXPECT_EQ(lines[8], "<https://e/B> <http://www.w3.org/2000/01/rdf-schema#subClassOf> "
                        "<https://s/A1> .");
}

// ---------------------------------------------------------------------------------------------
// Compiler

TEST(LinkmlCompile, ShopBundleIsByteExact) {
    // The path is recorded as given, so the test compiles from inside the fixtures directory to
    // get plain "shop.yaml" in the metadata. An absolute path would differ between machines and
    // break the byte comparison.
    const InDirectory here(kFixtures);
    const CompileResult result = compileLinkmlToBundle(
        {.input_path = "shop.yaml", .workspace_id = "w1", .ontology_id = "w1::shop"});
    // This compares the whole text, spacing, key order and final newline included. A deliberate
    // change to the bundle layout needs the expected file updated along with the code.
    EXPECT_EQ(result.bundle_json, readFile(kFixtures + "/shop.expected.json"));
    EXPECT_EQ(result.entity_type_count, 3U);
    EXPECT_EQ(result.edge_type_count, 1U);
    EXPECT_EQ(result.enum_value_count, 3U);
    EXPECT_EQ(result.triple_count, 13U);
    const auto lines = ntLines(result.ntriples);
    ASSERT_EQ(lines.size(), 13U);
    EXPECT_EQ(result.ntriples.back(), '\n');
    EXPECT_EQ(lines[0], "<https://example.org/shop/Thing> "
                        "<http://www.w3.org/1999/02/22-rdf-syntax-ns#type> "
                        "<http://www.w3.org/2002/07/owl#Class> .");
    // The description contains quotes, so the line must hold them escaped. The doubled backslashes
    // here are C++ source; the output has a single backslash before each inner quote.
    EXPECT_EQ(lines[4],
              "<http://schema.org/Person> <http://www.w3.org/2004/02/skos/core#definition> "
              "\"A \\\"buyer\\\"\" .");
    EXPECT_EQ(lines[12],
              "<https://example.org/shop/placed_by> "
              "<http://www.w3.org/2000/01/rdf-schema#range> <http://schema.org/Person> .");
}

// The name comes from the option if given, then from the schema, then from the last segment of the
// ontology id, so "w::x::core" yields "core". The version comes from the schema, with "1.0.0" as
// the fallback, and is kept as written: "2.0" is not shortened.
TEST(LinkmlCompile, NameAndVersionChoice) {
    struct Case {
        std::string_view yaml;
        std::optional<std::string_view> option_name;
        std::string_view ontology_id;
        std::string_view name;
        std::string_view version;
    };
    const Case cases[] = {
        {"name: s\nversion: 2.0\n", "given", "w::x", "given", "2.0"},
        {"name: s\n", std::nullopt, "w::x", "s", "1.0.0"},
        {"", std::nullopt, "w::x::core", "core", "1.0.0"},
        {"", std::nullopt, "plain", "plain", "1.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.yaml));
        CompileOptions o = options(c.ontology_id);
        o.ontology_name = c.option_name;
        const json_reader::Value rows = section(compileText(c.yaml, o), "ontologies");
        ASSERT_EQ(rows.items.size(), 1U);
        EXPECT_EQ(member(rows.items[0], "name"), c.name);
        EXPECT_EQ(member(rows.items[0], "version"), c.version);
        // The metadata keeps the schema's own name even where the option overrides it: in the
        // first case the row is named "given" while linkml_name remains "s". With empty YAML it is
        // null, not the name derived from the id.
        EXPECT_EQ(member(rows.items[0], "metadata_json"),
                  c.yaml.empty()
                      ? R"({"linkml_id":null,"linkml_name":null,"source_path":"s.yaml"})"
                      : R"({"linkml_id":null,"linkml_name":"s","source_path":"s.yaml"})");
    }
}

TEST(LinkmlCompile, EmptySectionsAndNothingProjected) {
    // Both declarations are valid but fail projection, the class as a mixin and the slot for its
    // primitive range. The bundle must still carry its complete frame.
    const CompileResult result =
        compileText("classes:\n  M:\n    mixin: true\nslots:\n  s:\n    range: string\n");
    EXPECT_EQ(result.ntriples, "");
    EXPECT_EQ(result.triple_count + result.entity_type_count + result.edge_type_count +
                  result.enum_value_count,
              0U);
    // An empty section keeps a line break between its brackets, unlike external_links_raw at the
    // end, which is written as "[]" on one line. Parsing would hide the difference, so the raw
    // text is searched.
    for (const std::string_view name :
         {"ontology_namespaces", "ontology_dimensions", "ontology_values", "ontology_entity_types",
          "ontology_edge_types", "ontology_triples"}) {
        EXPECT_NE(result.bundle_json.find("\"" + std::string(name) + "\": [\n  ]"),
                  std::string::npos)
            << name;
    }
    EXPECT_NE(result.bundle_json.find("\"ontologies\": [{ \"ontology_id\": \"w::x::core\""),
              std::string::npos);
    EXPECT_NE(result.bundle_json.find("\"workspace_settings\": [{ \"workspace_id\": \"w\", "
                                      "\"default_ontology_id\": \"w::x::core\", "
                                      "\"metadata_json\": \"{}\" }],\n"),
              std::string::npos);
    EXPECT_EQ(result.bundle_json.find("exported_with"), std::string::npos);
    const std::string tail = "\"external_links_raw\": []\n}\n";
    EXPECT_EQ(result.bundle_json.substr(result.bundle_json.size() - tail.size()), tail);
}

TEST(LinkmlCompile, EnumsBecomeNamespacesDimensionsAndValues) {
    // The first enums block comes before default_prefix and the key then appears a second time,
    // which checks that both blocks are kept and that Early still ends up in ex. The four values
    // counted below are e, x, y and z; Empty and Blank add none.
    const CompileResult result =
        compileText("enums:\n  Early:\n    permissible_values:\n      e:\n"
                    "default_prefix: ex\nenums:\n  A:\n    permissible_values:\n      x:\n"
                    "        meaning: m:x\n      y:\n  B:\n    description: about B\n"
                    "    annotations:\n      quellfin.namespace: fin\n      k: \"v\"\n"
                    "    permissible_values:\n      z:\n        description: zed\n"
                    "  Empty:\n  Blank:\n    annotations:\n      quellfin.namespace:\n");
    EXPECT_EQ(result.enum_value_count, 4U);

    // Five enums yield three namespaces, because Early, A and Empty share ex and a namespace is
    // written once, in order of first use. Blank has the annotation with no value, which gives an
    // empty namespace instead of falling back to ex.
    std::vector<std::string> namespaces;
    for (const auto& row : section(result, "ontology_namespaces").items) {
        namespaces.push_back(member(row, "namespace") + "|" + member(row, "label") + "|" +
                             member(row, "parent_namespace"));
    }
    EXPECT_EQ(namespaces, (std::vector<std::string>{"ex|ex|<null>", "fin|fin|<null>", "||<null>"}));

    std::vector<std::string> dimensions;
    for (const auto& row : section(result, "ontology_dimensions").items) {
        dimensions.push_back(member(row, "namespace") + "|" + member(row, "dimension") + "|" +
                             member(row, "metadata_json"));
    }
    EXPECT_EQ(
        dimensions,
        (std::vector<std::string>{
            R"(ex|Early|{"description":null,"quellfin":{}})",
            R"(ex|A|{"description":null,"quellfin":{}})",
            R"(fin|B|{"description":"about B","quellfin":{"quellfin.namespace":"fin","k":"v"}})",
            R"(ex|Empty|{"description":null,"quellfin":{}})",
            R"(|Blank|{"description":null,"quellfin":{"quellfin.namespace":""}})"}));

    // The value_id counts from 1 again within each enum, so it identifies a value only together
    // with its dimension. The label repeats the value; a description such as "zed" goes to the
    // metadata alone. A meaning is stored as the unexpanded CURIE "m:x".
    std::vector<std::string> values;
    for (const auto& row : section(result, "ontology_values").items) {
        values.push_back(member(row, "dimension") + "|" + member(row, "value_id") + "|" +
                         member(row, "value") + "|" + member(row, "label") + "|" +
                         member(row, "metadata_json"));
    }
    EXPECT_EQ(values,
              (std::vector<std::string>{R"(Early|1|e|e|{"meaning":null,"description":null})",
                                        R"(A|1|x|x|{"meaning":"m:x","description":null})",
                                        R"(A|2|y|y|{"meaning":null,"description":null})",
                                        R"(B|1|z|z|{"meaning":null,"description":"zed"})"}));
    // An enum read before any default prefix falls back to the schema's, then to "default".
    const json_reader::Value lone = section(compileText("enums:\n  E:\n"), "ontology_namespaces");
    ASSERT_EQ(lone.items.size(), 1U);
    EXPECT_EQ(member(lone.items[0], "namespace"), "default");
    // Only the very first value row goes without a comma, whichever enum it starts.
    EXPECT_NE(result.bundle_json.find("\"ontology_values\": [\n    { "), std::string::npos);
    // The row for x starts a new enum but follows the row for e, so it needs the separating comma.
    // A writer that reset its first-row flag for each enum would leave the comma out and produce
    // invalid JSON.
    EXPECT_NE(
        result.bundle_json.find("null}\" },\n    { \"ontology_id\": \"w::x::core\", "
                                "\"namespace\": \"ex\", \"dimension\": \"A\", \"value_id\": 1"),
        std::string::npos);
}

TEST(LinkmlCompile, TypesAndTheirMetadata) {
    // Site is in layer core yet is projected thanks to its native type, under the name "site". The
    // label is the description where there is one, as for Room, and otherwise the native name.
    const CompileResult result =
        compileText("prefixes:\n  ex: https://e/\n  s: https://s/\ndefault_prefix: ex\n"
                    "classes:\n  Site:\n    class_uri: s:Site\n    annotations:\n"
                    "      quellfin.native_entity_type: site\n      quellfin.layer: core\n"
                    "  Room:\n    is_a: s:Site\n    description: A room\n"
                    "slots:\n  in_site:\n    domain: Room\n    range: Site\n    slot_uri: s:in\n"
                    "  free:\n    annotations:\n      quellfin.native_edge_type: linked\n"
                    "  odd:\n    domain: Nowhere\n    range: Site\n");
    std::vector<std::string> entity_types;
    for (const auto& row : section(result, "ontology_entity_types").items) {
        entity_types.push_back(member(row, "entity_type") + "|" + member(row, "label") + "|" +
                               member(row, "metadata_json"));
    }
    EXPECT_EQ(
        entity_types,
        (std::vector<std::string>{
            R"(site|site|{"linkml_class":"Site","class_uri":"https://s/Site","abstract":false,"is_a":null,"quellfin":{"quellfin.native_entity_type":"site","quellfin.layer":"core"}})",
            R"(Room|A room|{"linkml_class":"Room","class_uri":"https://e/Room","abstract":false,"is_a":"s:Site","quellfin":{}})"}));

    // Ends of an edge are given as native entity types, so the range Site appears as "site". A
    // domain that names no declared class, like Nowhere, is kept as written, and a slot with
    // neither domain nor range gets null at both ends.
    std::vector<std::string> edge_types;
    for (const auto& row : section(result, "ontology_edge_types").items) {
        edge_types.push_back(member(row, "edge_type") + "|" + member(row, "directed") + "|" +
                             member(row, "source_entity_type") + "|" +
                             member(row, "target_entity_type") + "|" +
                             member(row, "metadata_json"));
    }
    EXPECT_EQ(
        edge_types,
        (std::vector<std::string>{
            R"(in_site|true|Room|site|{"linkml_slot":"in_site","slot_uri":"https://s/in","quellfin":{}})",
            R"(linked|true|<null>|<null>|{"linkml_slot":"free","slot_uri":"https://e/free","quellfin":{"quellfin.native_edge_type":"linked"}})",
            R"(odd|true|Nowhere|site|{"linkml_slot":"odd","slot_uri":"https://e/odd","quellfin":{}})"}));

    // Rows and N-Triples lines agree one for one, in order.
    const auto lines = ntLines(result.ntriples);
    const json_reader::Value triples = section(result, "ontology_triples");
    ASSERT_EQ(lines.size(), triples.items.size());
    ASSERT_EQ(lines.size(), result.triple_count);
    // Rebuilds each N-Triples line from its row, so the two outputs cannot drift apart unnoticed.
    // The rows hold raw values, and escaping is applied only in the N-Triples text. The string
    // datatype appears in the row, while the line leaves it out.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& row = triples.items[i];
        EXPECT_EQ(member(row, "triple_index"), std::to_string(i));
        EXPECT_EQ(member(row, "source_line"), "generated by loomcore linkml interchange");
        EXPECT_EQ(member(row, "metadata_json"), "{}");
        EXPECT_EQ(member(row, "object_language"), "<null>");
        const bool literal = member(row, "object_kind") == "literal";
        EXPECT_EQ(member(row, "object_datatype"),
                  literal ? "http://www.w3.org/2001/XMLSchema#string" : "<null>");
        const std::string object = literal
                                       ? "\"" + escapeLiteral(member(row, "object_value")) + "\""
                                       : "<" + member(row, "object_value") + ">";
        EXPECT_EQ(lines[i], "<" + member(row, "subject") + "> <" + member(row, "predicate") + "> " +
                                object + " .");
    }
    EXPECT_EQ(lines[1], "<https://s/Site> <http://www.w3.org/2000/01/rdf-schema#label> \"site\" .");
    EXPECT_EQ(lines[5], "<https://e/Room> <http://www.w3.org/2000/01/rdf-schema#subClassOf> "
                        "<https://s/Site> .");
}

TEST(LinkmlCompile, TextThatIsNotUtf8BecomesByteArrays) {
    // The byte 0xE9 on its own is not valid UTF-8, and a JSON string cannot carry it. The
    // description is therefore written as its byte values, 99, 97, 102 and 233, and it serves as
    // the label too.
    const CompileResult result =
        compileText("classes:\n  A:\n    description: caf\xe9\n    annotations:\n"
                    "      k\xff: v\xfe\n");
    EXPECT_TRUE(json_reader::isValid(result.bundle_json));
    EXPECT_NE(result.bundle_json.find("\"label\": [99,97,102,233]"), std::string::npos);
    const json_reader::Value rows = section(result, "ontology_entity_types");
    ASSERT_EQ(rows.items.size(), 1U);
    const std::string metadata = member(rows.items[0], "metadata_json");
    // The stored metadata stays one valid JSON text, with the value's bytes kept exactly.
    const json_reader::Value parsed = json_reader::parse(metadata);
    const json_reader::Value* annotations = parsed.find("quellfin");
    ASSERT_NE(annotations, nullptr);
    ASSERT_EQ(annotations->members.size(), 1U);
    // A JSON key must be a string, so the byte-array form is not available for it. The byte 0xFF
    // in the key is written as the character U+00FF, whose UTF-8 form is C3 BF. Only the value
    // comes back with its original bytes.
    EXPECT_EQ(annotations->members[0].first, "k\xc3\xbf");
    EXPECT_EQ(json_reader::asText(annotations->members[0].second), "v\xfe");
    // N-Triples output carries the raw byte instead of an array. With no prefixes declared, the
    // subject is the bare class name.
    EXPECT_EQ(ntLines(result.ntriples)[2],
              "<A> <http://www.w3.org/2004/02/skos/core#definition> \"caf\xe9\" .");
}

TEST(LinkmlCompile, AnnotationObjects) {
    EXPECT_EQ(annotationsJson({}), "{}");
    EXPECT_EQ(annotationsJson({{"quellfin.layer", "core"}, {"quellfin.namespace", "finance"}}),
              R"({"quellfin.layer":"core","quellfin.namespace":"finance"})");
    // Repeated keys are both written, in source order, and an empty value stays an empty string.
    // The object is thus a faithful list of the annotations, not a merged map.
    EXPECT_EQ(annotationsJson({{"k", "a\"b"}, {"k", ""}}), R"({"k":"a\"b","k":""})");
}

TEST(LinkmlCompile, LoaderErrorsComeFirst) {
    const test_support::TempDir dir;
    // The file imports itself, which is the shortest possible cycle. The name "a" is resolved to
    // a.yaml next to the importing file.
    test_support::writeFile(dir.file("a.yaml"), "imports:\n  - a\n");
    EXPECT_EQ(errorOf([&] {
                  compileLinkmlToBundle(
                      {.input_path = dir.file("a.yaml"), .workspace_id = "w", .ontology_id = "o"});
              }),
              Error::CyclicImport);
    EXPECT_EQ(errorOf([&] {
                  compileLinkmlToBundle({.input_path = dir.file("none.yaml"),
                                         .workspace_id = "w",
                                         .ontology_id = "o"});
              }),
              Error::FileNotFound);
}

// A realistic schema: everything the reader skips, imports of LinkML's own types, mixins,
// enums with meanings, slots with primitive, enum and class ranges.
TEST(LinkmlCompile, Personinfo) {
    const InDirectory here(kFixtures);
    const CompileResult result = compileLinkmlToBundle(
        {.input_path = "personinfo.yaml", .workspace_id = "w", .ontology_id = "w::personinfo"});
    const json_reader::Value bundle = json_reader::parse(result.bundle_json);
    std::vector<std::string> entity_types;
    for (const auto& row : bundle.find("ontology_entity_types")->items) {
        entity_types.push_back(member(row, "entity_type"));
    }
    // The comparison covers order as well as content, so a class that is wrongly projected,
    // dropped or moved shows up here.
    EXPECT_EQ(entity_types,
              (std::vector<std::string>{"Container", "NamedThing", "Person", "Organization",
                                        "Place", "Address", "Event", "Concept", "DiagnosisConcept",
                                        "ProcedureConcept", "Relationship", "FamilialRelationship",
                                        "EmploymentEvent", "MedicalEvent"}));
    std::vector<std::string> edge_types;
    for (const auto& row : bundle.find("ontology_edge_types")->items) {
        edge_types.push_back(member(row, "edge_type") + ">" + member(row, "target_entity_type"));
    }
    EXPECT_EQ(
        edge_types,
        (std::vector<std::string>{
            "employed_at>Organization", "has_employment_history>EmploymentEvent",
            "has_medical_history>MedicalEvent", "has_familial_relationships>FamilialRelationship",
            "in_location>Place", "current_address>Address", "founding_location>Place",
            "diagnosis>DiagnosisConcept", "procedure>ProcedureConcept"}));
    EXPECT_EQ(result.enum_value_count, 9U);
    EXPECT_EQ(bundle.find("ontology_dimensions")->items.size(), 3U);
    EXPECT_EQ(ntLines(result.ntriples).size(), result.triple_count);
    EXPECT_EQ(bundle.find("ontology_triples")->items.size(), result.triple_count);
    EXPECT_EQ(
        member(bundle.find("ontologies")->items[0], "metadata_json"),
        R"({"linkml_id":"https://w3id.org/linkml/examples/personinfo","linkml_name":"personinfo","source_path":"personinfo.yaml"})");
}

// The workspace, the bundle, the seed and the default are stored together or not at all; inside a
// caller's transaction the store joins it and the caller's end decides.
TEST(LinkmlCompile, StoreIsOneTransaction) {
    // The expected row holds the number of workspaces, the number of ontologies and the default
    // ontology id, in the order of the query below. All three change together or stay at "0".
    struct Case {
        const char* what;
        bool seed_syndic;
        bool importer_fails;
        bool caller_transaction;
        std::optional<Error> error;
        test_support::Row stored;
    };
    const test_support::Row nothing{"0", "0", "0"};
    const Case cases[] = {
        {"plain", false, false, false, std::nullopt, {"1", "1", "w1::shop"}},
        {"seeded", true, false, false, std::nullopt, {"1", "1", "w1::shop"}},
        {"failing import", true, true, false, Error::BadRequest, nothing},
        {"caller rolls back", true, false, true, std::nullopt, nothing},
    };
    // Compiled once and shared by the cases, since storing is what varies. The inner scope
    // restores the working directory before any database is opened.
    CompileResult result;
    {
        const InDirectory here(kFixtures);
        result = compileLinkmlToBundle(
            {.input_path = "shop.yaml", .workspace_id = "w1", .ontology_id = "w1::shop"});
    }
    for (const Case& c : cases) {
        facet_sqlite::Database db = test_support::schemaDb();
        // The import must join the open transaction because the store has already begun one, and
        // SQLite refuses a BEGIN inside a transaction.
        const BundleImporter import = [&](const facet_sqlite::Database& target,
                                          std::string_view bundle_json) {
            collections_io::importBundleJsonWithOptions(target, bundle_json,
                                                        {.join_open_transaction = true});
            // The failure comes after the import has written its rows, so the case proves that
            // finished writes are undone, not merely that nothing was started.
            if (c.importer_fails) {
                raise(Error::BadRequest);
            }
        };
        if (c.caller_transaction) {
            db.exec("BEGIN IMMEDIATE");
        }
        EXPECT_EQ(errorOf([&] {
                      storeCompiledOntology(db, result,
                                            {.workspace_id = "w1",
                                             .ontology_id = "w1::shop",
                                             .seed_syndic = c.seed_syndic},
                                            import);
                  }),
                  c.error)
            << c.what;
        // A successful store must leave the caller's transaction open. Had it committed, the
        // ROLLBACK would have nothing to undo and the rows would still be found below.
        if (c.caller_transaction) {
            EXPECT_FALSE(db.inAutocommit()) << c.what;
            db.exec("ROLLBACK");
        }
        // Checked for failed stores too: an error must not leave a transaction open on the
        // connection, or the next BEGIN on it would fail.
        EXPECT_TRUE(db.inAutocommit()) << c.what;
        // MAX over an empty table gives NULL, which COALESCE turns into '0', so the query always
        // returns one row that can be compared with the expected text.
        const std::string stored_sql =
            "SELECT (SELECT COUNT(*) FROM workspaces WHERE workspace_id = 'w1'), "
            "(SELECT COUNT(*) FROM ontologies WHERE ontology_id = 'w1::shop'), "
            "(SELECT COALESCE(MAX(default_ontology_id), '0') FROM workspace_settings)";
        EXPECT_EQ(test_support::row(db, stored_sql), c.stored) << c.what;
        // Only a committed store leaves a workspace row to look at. The seed is what sets the
        // profile to "syndic"; without it the workspace is "generic".
        if (!c.error && !c.caller_transaction) {
            EXPECT_EQ(test_support::text(db, "SELECT domain_profile FROM workspaces"),
                      c.seed_syndic ? "syndic" : "generic")
                << c.what;
        }
    }
}

} // namespace
} // namespace linkml_compile_test
