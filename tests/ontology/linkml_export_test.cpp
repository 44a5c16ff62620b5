// The LinkML exporter (the fixed template filled from the ontology tables, the member scan of the
// metadata) and the syndic profile seeding.
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "ontology/linkml_interchange.hpp"
#include "ontology/syndic_profile_seed.hpp"
#include "store/collections_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace linkml_export_test {
namespace {

using namespace linkml_interchange;
using facet_sqlite::Database;
using test_support::errorOf;
using test_support::lines;
using test_support::schemaDb;

namespace cs = collections_sqlite;

// QUELLFIN_FIXTURES_DIR is a macro that the build must define as a string literal. compileFixture
// makes this directory current, so fixtures are then named by their bare file names.
const std::string kFixtures = std::string(QUELLFIN_FIXTURES_DIR) + "/linkml";

// The text ends with the classes heading, so an expected export appends its class blocks directly.
// An ontology with no classes goes straight on to the blank line before the slots heading.
const std::string kHeader = "prefixes:\n"
                            "  quellfin: https://quellfin.org/ontology/\n"
                            "  linkml: https://w3id.org/linkml/\n"
                            "\n"
                            "default_prefix: quellfin\n"
                            "default_range: string\n"
                            "\n"
                            "imports:\n"
                            "  - linkml:types\n"
                            "\n"
                            "classes:\n";

// The name is written twice, as name and as title. header("o", "N", "3") therefore yields an id
// ending in /o, then N in both places, version 3, a blank line and the fixed block.
std::string header(std::string_view id, std::string_view name, std::string_view version) {
    return "id: https://quellfin.local/ontology/" + std::string(id) +
           "\nname: " + std::string(name) + "\ntitle: " + std::string(name) +
           "\nversion: " + std::string(version) + "\n\n" + kHeader;
}

// The result of find is dereferenced unchecked, so the key must be present in the row. A field
// that may be absent has to go through optionalText instead.
std::string text(const json_reader::Value& row, std::string_view key) {
    return json_reader::asText(*row.find(key));
}

// The returned view points into holder, so the caller must keep holder alive and unchanged for as
// long as the view is used. An absent key and a JSON null both give nullopt, while an empty string
// still gives a present, empty view.
std::optional<std::string_view> optionalText(const json_reader::Value& row, std::string_view key,
                                             std::string& holder) {
    const json_reader::Value* value = row.find(key);
    if (value == nullptr || value->isNull()) {
        return std::nullopt;
    }
    holder = json_reader::asText(*value);
    return holder;
}

// Writes the ontology rows of a compiled bundle with the store's own upserts, as the bundle
// import would, so that compile and export can be checked against each other.
void loadCompiledOntology(const Database& db, std::string_view bundle_json) {
    const json_reader::Value bundle = json_reader::parse(bundle_json);
    // Just the first ontology of the bundle is loaded. Every row of the lists below is written
    // under its id, whatever ontology the row itself may name, so a bundle with several ontologies
    // would be merged into one. The reference points into bundle, which therefore has to stay
    // alive to the end of the function.
    const auto& ontology = bundle.find("ontologies")->items.at(0);
    const std::string workspace = text(ontology, "workspace_id");
    const std::string ontology_id = text(ontology, "ontology_id");
    // Rows are written from parent to child: the workspace, the ontology, its namespaces, their
    // dimensions, and then the values and types. Keep this order when adding a list, so that a
    // row's parent exists by the time the row is written.
    cs::ensureWorkspace(db, {.workspace_id = workspace});
    const std::string name = text(ontology, "name");
    const std::string version = text(ontology, "version");
    const std::string metadata = text(ontology, "metadata_json");
    cs::ensureOntology(db, {.ontology_id = ontology_id,
                            .workspace_id = workspace,
                            .name = name,
                            .version = version,
                            .source_kind = "linkml",
                            .metadata_json = metadata});
    for (const auto& row : bundle.find("ontology_namespaces")->items) {
        cs::ensureNamespaceExists(db, ontology_id, text(row, "namespace"));
    }
    for (const auto& row : bundle.find("ontology_dimensions")->items) {
        const std::string ns = text(row, "namespace");
        const std::string dimension = text(row, "dimension");
        cs::ensureDimension(db,
                            {.ontology_id = ontology_id, .namespace_ = ns, .dimension = dimension});
    }
    for (const auto& row : bundle.find("ontology_values")->items) {
        const std::string ns = text(row, "namespace");
        const std::string dimension = text(row, "dimension");
        const std::string value = text(row, "value");
        // The bundle's value_id is kept rather than assigned afresh, because the export lists an
        // enum's values in id order. The id is narrowed to 32 bits, so it has to fit in that
        // range.
        cs::ensureValue(db, {.ontology_id = ontology_id,
                             .namespace_ = ns,
                             .dimension = dimension,
                             .value = value,
                             .value_id = static_cast<std::uint32_t>(
                                 json_reader::asUint64(*row.find("value_id")))});
    }
    for (const auto& row : bundle.find("ontology_entity_types")->items) {
        const std::string entity_type = text(row, "entity_type");
        const std::string label = text(row, "label");
        const std::string row_metadata = text(row, "metadata_json");
        cs::ensureEntityType(db, {.ontology_id = ontology_id,
                                  .entity_type = entity_type,
                                  .label = label,
                                  .metadata_json = row_metadata});
    }
    for (const auto& row : bundle.find("ontology_edge_types")->items) {
        const std::string edge_type = text(row, "edge_type");
        // These two strings back the views that optionalText returns, so they must live until
        // ensureEdgeType has finished. Each end needs its own holder: with a shared one, the
        // second call would overwrite the text behind the first view.
        std::string source_holder;
        std::string target_holder;
        const std::string row_metadata = text(row, "metadata_json");
        cs::ensureEdgeType(
            db, {.ontology_id = ontology_id,
                 .edge_type = edge_type,
                 .source_entity_type = optionalText(row, "source_entity_type", source_holder),
                 .target_entity_type = optionalText(row, "target_entity_type", target_holder),
                 .metadata_json = row_metadata});
    }
    // This comes last because the workspace and the ontology it links must both have been written
    // by then.
    cs::setDefaultOntology(db, workspace, ontology_id);
}

// The workspace is fixed as w1, which is why callers pass ontology ids that start with "w1::". The
// input path is a bare file name, so it resolves against the current directory, which is switched
// to the fixtures for the duration of the compile.
CompileResult compileFixture(const std::string& file, std::string_view ontology_id) {
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(kFixtures);
    CompileResult result;
    // The current directory belongs to the whole process. errorOf turns a raised Error into a
    // value, so the directory is also restored after a failed compile and later tests do not run
    // from the fixtures directory.
    const auto error = errorOf([&] {
        result = compileLinkmlToBundle(
            {.input_path = file, .workspace_id = "w1", .ontology_id = ontology_id});
    });
    std::filesystem::current_path(previous);
    // An ASSERT macro cannot be used here because it returns without a value, and this function
    // returns a result. After a failed compile the caller therefore goes on with a
    // default-constructed CompileResult, and its own checks are likely to fail as well.
    EXPECT_FALSE(error.has_value());
    return result;
}

// Wraps loadCompiledOntology in the callback type that the bundle export expects. The direct
// export and the bundle export thus start from rows written by the same loader, and a difference
// between their texts points to the export path and not to the loading.
const BundleImporter kStandInImport = [](const Database& db, std::string_view bundle_json) {
    loadCompiledOntology(db, bundle_json);
};

// Runs the whole round: compile the fixture, load its rows, export them, and compare every byte
// with the template. OrderStatus lists open before closed, so permissible values are not sorted by
// name.
TEST(LinkmlExport, CompiledShopComesBackAsTheTemplate) {
    const Database db = schemaDb();
    const CompileResult compiled = compileFixture("shop.yaml", "w1::shop");
    loadCompiledOntology(db, compiled.bundle_json);
    const std::string expected = header("w1::shop", "shop", "0.2.0") +
                                 "  Order:\n"
                                 "    class_uri: https://example.org/shop/Order\n"
                                 "    description: >-\n"
                                 "    annotations:\n"
                                 "      quellfin.native_entity_type: Order\n"
                                 "  Person:\n"
                                 "    class_uri: http://schema.org/Person\n"
                                 "    description: A \"buyer\"\n"
                                 "    annotations:\n"
                                 "      quellfin.native_entity_type: Person\n"
                                 "  Thing:\n"
                                 "    class_uri: https://example.org/shop/Thing\n"
                                 "    description: Thing\n"
                                 "    annotations:\n"
                                 "      quellfin.native_entity_type: Thing\n"
                                 "\n"
                                 "slots:\n"
                                 "  placed_by:\n"
                                 "    domain: Order\n"
                                 "    range: Person\n"
                                 "    slot_uri: https://example.org/shop/placed_by\n"
                                 "    annotations:\n"
                                 "      quellfin.native_edge_type: placed_by\n"
                                 "\n"
                                 "enums:\n"
                                 "  Channel:\n"
                                 "    permissible_values:\n"
                                 "      web: {}\n"
                                 "  OrderStatus:\n"
                                 "    permissible_values:\n"
                                 "      open: {}\n"
                                 "      closed: {}\n";
    EXPECT_EQ(exportLinkmlFromDb(db, "w1::shop"), expected);
    // The same through a private database that the bundle is loaded into.
    EXPECT_EQ(exportLinkmlFromBundleJson(compiled.bundle_json, "w1::shop", kStandInImport),
              expected);
    // The bundle itself loads without error here, but it holds w1::shop. The lookup of w1::other
    // afterwards finds no ontology row, and that is what raises MissingRow.
    EXPECT_EQ(errorOf([&] {
                  exportLinkmlFromBundleJson(compiled.bundle_json, "w1::other", kStandInImport);
              }),
              Error::MissingRow);
}

TEST(LinkmlExport, PersoninfoExportsAgreeAndReadBack) {
    const CompileResult compiled = compileFixture("personinfo.yaml", "w1::personinfo");
    const Database db = schemaDb();
    loadCompiledOntology(db, compiled.bundle_json);
    const std::string from_db = exportLinkmlFromDb(db, "w1::personinfo");
    EXPECT_EQ(exportLinkmlFromBundleJson(compiled.bundle_json, "w1::personinfo", kStandInImport),
              from_db);
    // What the reader takes back from an export: classes and slots with their links to the
    // stored types, enums by name only (every value line ends with ": {}").
    const Schema back = parseSchemaText("back.yaml", from_db);
    EXPECT_EQ(back.name, "personinfo");
    // This value comes from the exporter's fixed header and not from the fixture, as the template
    // writes the same default_prefix for every ontology.
    EXPECT_EQ(back.default_prefix, "quellfin");
    EXPECT_EQ(back.classes.size(), 14U);
    EXPECT_EQ(back.slots.size(), 9U);
    // The size is asserted, not just expected, because the loop below would check nothing on an
    // empty list and pass.
    ASSERT_EQ(back.enums.size(), 3U);
    for (const EnumDef& enum_def : back.enums) {
        EXPECT_TRUE(enum_def.values.empty());
        // The template writes no namespace for an enum, so the reader has to supply one. What it
        // gives is the same text as the default prefix.
        EXPECT_EQ(enum_def.namespace_, "quellfin");
    }
    // Relies on the order in which the exporter writes the classes, with Address first.
    const ClassDef& address = back.classes.at(0);
    EXPECT_EQ(address.name, "Address");
    EXPECT_EQ(address.class_uri, "http://schema.org/PostalAddress");
    // The annotation carries the stored entity type separately from the class name. That link
    // matters when the two differ, as with the class Person and the type person in
    // TemplateEdgeCases.
    EXPECT_EQ(annotationValue(address.annotations, kNativeEntityTypeKey), "Address");
}

TEST(LinkmlExport, TemplateEdgeCases) {
    const Database db = schemaDb();
    cs::ensureWorkspace(db, {.workspace_id = "w"});
    cs::ensureOntology(db, {.ontology_id = "o", .workspace_id = "w", .name = "N", .version = "3"});
    // No version is given, and the export shows 1.0.0 for it. With no rows at all the three
    // sections differ: classes and slots are left as bare headings, while enums gets an explicit
    // empty map.
    cs::ensureOntology(db, {.ontology_id = "empty", .workspace_id = "w", .name = "E"});
    EXPECT_EQ(exportLinkmlFromDb(db, "empty"),
              header("empty", "E", "1.0.0") + "\nslots:\n\nenums:\n  {}\n");

    // The linkml_class entry names the exported class, so the block is headed Person while its
    // annotation keeps the stored type person. An empty label still counts as a label: the
    // description line is written with nothing after its space, whereas a missing label raises
    // MissingRow, as the Failures test shows.
    cs::ensureEntityType(
        db, {.ontology_id = "o",
             .entity_type = "person",
             .label = "",
             .metadata_json = R"({"linkml_class":"Person","class_uri":"schema:Person"})"});
    // The text class_uri first turns up inside the note. The scan looks at that first occurrence
    // and does not go on to the real key, so the block for site has no class_uri line. The label
    // is copied as it is, newline included, which puts its second half at the start of a line.
    cs::ensureEntityType(db, {.ontology_id = "o",
                              .entity_type = "site",
                              .label = "two\nlines",
                              .metadata_json = R"({"note":"see class_uri","class_uri":"x:Site"})"});
    // A linkml_class that is not a string counts as absent, so the class falls back to the entity
    // type, unit. The two fields are looked up independently, and class_uri is still found.
    cs::ensureEntityType(db, {.ontology_id = "o",
                              .entity_type = "unit",
                              .label = "U",
                              .metadata_json = R"({"linkml_class":42,"class_uri":"ok"})"});
    // JSON allows a newline between the colon and the value, but the member scan skips just spaces
    // and tabs there. The URI counts as absent and zone gets no class_uri line.
    cs::ensureEntityType(db, {.ontology_id = "o",
                              .entity_type = "zone",
                              .label = "Z",
                              .metadata_json = "{\"class_uri\":\n\"broken\"}"});
    // With neither a source nor a target type the slot has no domain and no range line. The slot
    // is named isNear after linkml_slot, and the annotation keeps the stored edge type, near.
    cs::ensureEdgeType(db, {.ontology_id = "o",
                            .edge_type = "near",
                            .metadata_json = R"({"linkml_slot":"isNear","slot_uri":"ex:near"})"});
    // Empty metadata makes the slot fall back to the edge type as its name and drops the slot_uri
    // line. Domain and range print the stored entity types, so the domain is person although that
    // class is exported as Person.
    cs::ensureEdgeType(db, {.ontology_id = "o",
                            .edge_type = "owns",
                            .source_entity_type = "person",
                            .target_entity_type = "unit",
                            .metadata_json = "{}"});
    // The same dimension name in two namespaces gives two separate enum blocks, both headed kind,
    // because the namespace is not part of the output. Their values stay apart: early and late
    // under the first, other under the second.
    cs::ensureDimension(db, {.ontology_id = "o", .namespace_ = "a", .dimension = "kind"});
    cs::ensureDimension(db, {.ontology_id = "o", .namespace_ = "b", .dimension = "kind"});
    // A dimension without values is still exported, with an empty permissible_values heading. A
    // query that joined dimensions to values with an inner join would lose it.
    cs::ensureDimension(db, {.ontology_id = "o", .namespace_ = "b", .dimension = "none"});
    // This value is inserted first but has the higher id, 9 against 2, and comes out second. That
    // rules out insertion order. The shop test, with open before closed, rules out alphabetical
    // order, which leaves value_id as the sort key.
    cs::ensureValue(db, {.ontology_id = "o",
                         .namespace_ = "a",
                         .dimension = "kind",
                         .value = "late",
                         .value_id = 9});
    cs::ensureValue(db, {.ontology_id = "o",
                         .namespace_ = "a",
                         .dimension = "kind",
                         .value = "early",
                         .value_id = 2});
    cs::ensureValue(db, {.ontology_id = "o",
                         .namespace_ = "b",
                         .dimension = "kind",
                         .value = "other",
                         .value_id = 1});

    EXPECT_EQ(exportLinkmlFromDb(db, "o"), header("o", "N", "3") +
                                               "  Person:\n"
                                               "    class_uri: schema:Person\n"
                                               "    description: \n"
                                               "    annotations:\n"
                                               "      quellfin.native_entity_type: person\n"
                                               "  site:\n"
                                               "    description: two\nlines\n"
                                               "    annotations:\n"
                                               "      quellfin.native_entity_type: site\n"
                                               "  unit:\n"
                                               "    class_uri: ok\n"
                                               "    description: U\n"
                                               "    annotations:\n"
                                               "      quellfin.native_entity_type: unit\n"
                                               "  zone:\n"
                                               "    description: Z\n"
                                               "    annotations:\n"
                                               "      quellfin.native_entity_type: zone\n"
                                               "\n"
                                               "slots:\n"
                                               "  isNear:\n"
                                               "    slot_uri: ex:near\n"
                                               "    annotations:\n"
                                               "      quellfin.native_edge_type: near\n"
                                               "  owns:\n"
                                               "    domain: person\n"
                                               "    range: unit\n"
                                               "    annotations:\n"
                                               "      quellfin.native_edge_type: owns\n"
                                               "\n"
                                               "enums:\n"
                                               "  kind:\n"
                                               "    permissible_values:\n"
                                               "      early: {}\n"
                                               "      late: {}\n"
                                               "  kind:\n"
                                               "    permissible_values:\n"
                                               "      other: {}\n"
                                               "  none:\n"
                                               "    permissible_values:\n");
}

TEST(LinkmlExport, Failures) {
    const Database db = schemaDb();
    EXPECT_EQ(errorOf([&] { exportLinkmlFromDb(db, "unknown"); }), Error::MissingRow);

    cs::ensureWorkspace(db, {.workspace_id = "w"});
    cs::ensureOntology(db, {.ontology_id = "o", .workspace_id = "w", .name = "N"});
    // The ontology exists this time, but its entity type has no label. The same MissingRow error
    // thus also reports a missing column value that the template needs.
    cs::ensureEntityType(db, {.ontology_id = "o", .entity_type = "nolabel"});
    EXPECT_EQ(errorOf([&] { exportLinkmlFromDb(db, "o"); }), Error::MissingRow);

    // A step that fails is not "no such ontology".
    const Database broken = Database::openInMemory();
    // The view takes the name of the ontologies table and offers the columns that the export
    // reads, which is possible because this database was opened without the schema. The query can
    // be prepared, but json_extract fails on text that is not JSON once the row is computed, so
    // the error arises while stepping.
    broken.exec("CREATE VIEW ontologies AS SELECT 'o' AS ontology_id, "
                "json_extract('not json', '$') AS name, '1' AS version");
    EXPECT_EQ(errorOf([&] { exportLinkmlFromDb(broken, "o"); }), Error::StepFailed);

    // The importer ignores both arguments and just raises. Its error has to reach the caller
    // unchanged and must not be turned into MissingRow by the lookup that would follow.
    const BundleImporter refusing = [](const Database&, std::string_view) {
        raise(Error::SyntaxError);
    };
    EXPECT_EQ(errorOf([&] { exportLinkmlFromBundleJson("{", "o", refusing); }), Error::SyntaxError);
    std::string seen;
    // The text is not JSON, so this also shows that importCompiledBundle passes it on without
    // parsing it. The view is copied into a string that outlives the callback, and seen stays
    // empty if the callback is not run.
    importCompiledBundle(db, "bundle text",
                         [&](const Database&, std::string_view text) { seen = text; });
    EXPECT_EQ(seen, "bundle text");
}

// Pins down the rules of the member scan, which is a text search and not a JSON parser. The first
// occurrence of the name must have a quote directly before it and a quote and colon directly after
// it. Spaces or tabs may follow, and then the opening quote of a string value.
TEST(LinkmlExport, JsonStringField) {
    struct Case {
        std::string_view json;
        std::string_view name;
        // Nullopt means that no string was found, which differs from an empty string: an empty
        // class_uri value gives a present, empty result.
        std::optional<std::string_view> expected;
    };
    // A value ends at the next quote character, and escapes are not decoded. For the member a with
    // the text say \"hi\", the scan stops at the escaped quote and returns say, a space and the
    // backslash. A value without a closing quote, input that stops after the name or the colon,
    // and an empty name all give nullopt.
    const Case cases[] = {
        {R"({"class_uri":"schema:P"})", "class_uri", "schema:P"},
        {"{\"class_uri\": \t \"x\"}", "class_uri", "x"},
        {R"({"class_uri":""})", "class_uri", ""},
        {R"({"a":"say \"hi\""})", "a", "say \\"},
        {R"({"note":"about class_uri","class_uri":"x"})", "class_uri", std::nullopt},
        {R"({"xclass_uri":"x"})", "class_uri", std::nullopt},
        {R"({"class_uri" :"x"})", "class_uri", std::nullopt},
        {R"({"class_uri":42})", "class_uri", std::nullopt},
        {R"({"class_uri":null})", "class_uri", std::nullopt},
        {R"({"class_uri":{"a":"b"}})", "class_uri", std::nullopt},
        {"{\"class_uri\":\n\"x\"}", "class_uri", std::nullopt},
        {R"({"class_uri":"open)", "class_uri", std::nullopt},
        {R"({"class_uri":)", "class_uri", std::nullopt},
        {R"({"class_uri":  )", "class_uri", std::nullopt},
        {R"(class_uri":"x")", "class_uri", std::nullopt},
        {R"({"class_uri")", "class_uri", std::nullopt},
        {R"({"a":"b"})", "", std::nullopt},
        {R"({"a":"b"})", "missing", std::nullopt},
    };
    for (const Case& c : cases) {
        // One expectation serves all the cases, so the trace is what tells which input failed.
        SCOPED_TRACE(std::string(c.json));
        EXPECT_EQ(jsonStringField(c.json, c.name), c.expected);
    }
}

// SQLite creates the sqlite_autoindex indexes itself for PRIMARY KEY and UNIQUE constraints and
// numbers them per table in order of declaration. Reordering or adding such constraints in the
// schema can change the expected names. The enum query is listed under d, because a query plan
// shows a table by its alias.
TEST(LinkmlExport, QueriesUseTheirIndexes) {
    const Database db = schemaDb();
    const test_support::IndexedPlan plans[] = {
        {std::string(sql::kExportOntologySql), "ontologies", "sqlite_autoindex_ontologies_1"},
        {std::string(sql::kExportEntityTypesSql), "ontology_entity_types",
         "sqlite_autoindex_ontology_entity_types_1"},
        {std::string(sql::kExportEdgeTypesSql), "ontology_edge_types",
         "sqlite_autoindex_ontology_edge_types_1"},
        {std::string(sql::kExportEnumsSql), "d", "sqlite_autoindex_ontology_dimensions_1", true},
    };
    test_support::expectIndexedPlans(db, plans);
}

// ---------------------------------------------------------------------------------------------
// Syndic profile

TEST(SyndicProfileSeed, SeedsTheProfileOverTheCompiledOntology) {
    const Database db = schemaDb();
    cs::ensureWorkspace(db, {.workspace_id = "w1"});
    // Each field given here apart from the ids differs from what the seed writes, so the checks
    // below show that the existing row is overwritten and not merely kept. Being frozen does not
    // stop the seed, which also clears the flag.
    cs::ensureOntology(db, {.ontology_id = "w1::shop",
                            .workspace_id = "w1",
                            .name = "shop",
                            .version = "0.2.0",
                            .source_kind = "linkml",
                            .metadata_json = R"({"linkml_name":"shop"})",
                            .frozen = true});
    // The old label must give way to the seed's own. An insert that skipped existing rows would
    // leave it in place.
    cs::ensureNamespace(db, {.ontology_id = "w1::shop", .namespace_ = "source", .label = "old"});
    cs::ensureDimension(
        db, {.ontology_id = "w1::shop", .namespace_ = "source", .dimension = "document_type"});
    // This value occupies id 4, which the seed needs for bail. Afterwards the id belongs to bail,
    // the value old is gone, and both its label and its parent are NULL, so nothing of the
    // previous row lingers under the reused id.
    cs::ensureValue(db, {.ontology_id = "w1::shop",
                         .namespace_ = "source",
                         .dimension = "document_type",
                         .value = "old",
                         .label = "Old",
                         .value_id = 4,
                         .parent_value_id = 1});

    syndic_profile_seed::seedSyndicProfile(db, "w1", "w1::shop");

    // The seed uses the ontology id itself as the name, so shop becomes w1::shop. Version, source
    // kind and metadata are replaced too, and the compiled linkml_name entry is lost.
    EXPECT_EQ(lines(db, "SELECT workspace_id, name, version, source_kind, frozen, metadata_json "
                        "FROM ontologies WHERE ontology_id = 'w1::shop'"),
              (std::vector<std::string>{"'w1'|'w1::shop'|'1.0.0'|'seed'|0|'{}'"}));
    EXPECT_EQ(lines(db, "SELECT domain_profile FROM workspaces WHERE workspace_id = 'w1'"),
              (std::vector<std::string>{"'syndic'"}));
    // No default ontology was set earlier in this test, so this row comes from the seed.
    EXPECT_EQ(lines(db, "SELECT default_ontology_id FROM workspace_settings "
                        "WHERE workspace_id = 'w1'"),
              (std::vector<std::string>{"'w1::shop'"}));
    // Sorting by rowid shows the order in which the rows were created, with source first because
    // it was there before the seed ran.
    EXPECT_EQ(
        lines(db, "SELECT namespace, label FROM ontology_namespaces "
                  "WHERE ontology_id = 'w1::shop' ORDER BY rowid"),
        (std::vector<std::string>{"'source'|'Source documentaire'", "'domain'|'Domaine syndic'",
                                  "'finance'|'Finance syndic'"}));
    // document_type is the one dimension here that takes a single value per item, shown by
    // is_multi 0. The dimensions of domain and finance all have 1.
    EXPECT_EQ(lines(db, "SELECT namespace, dimension, value_type, is_multi, hierarchy_kind "
                        "FROM ontology_dimensions WHERE ontology_id = 'w1::shop' "
                        "ORDER BY namespace, dimension"),
              (std::vector<std::string>{
                  "'domain'|'building'|'string'|1|'flat'", "'domain'|'decision'|'string'|1|'flat'",
                  "'domain'|'role'|'string'|1|'flat'", "'domain'|'scenario'|'string'|1|'flat'",
                  "'domain'|'status'|'string'|1|'flat'", "'domain'|'unit'|'string'|1|'flat'",
                  "'finance'|'charge_status'|'string'|1|'flat'",
                  "'finance'|'payment_status'|'string'|1|'flat'",
                  "'source'|'document_type'|'string'|0|'flat'"}));
    EXPECT_EQ(lines(db, "SELECT value_id, value, label, parent_value_id FROM ontology_values "
                        "WHERE ontology_id = 'w1::shop' ORDER BY value_id"),
              (std::vector<std::string>{
                  "1|'statuts_copropriete'|NULL|NULL", "2|'registre_coproprietaires'|NULL|NULL",
                  "3|'composition_menage'|NULL|NULL", "4|'bail'|NULL|NULL", "5|'pv_ag'|NULL|NULL",
                  "6|'extrait_coda'|NULL|NULL", "7|'annexe_lot'|NULL|NULL",
                  "8|'registre_facturation'|NULL|NULL"}));
}

// The ownership check has to come before the first write. The ontology belongs to owner, and the
// workspace intruder does not exist yet, so a seed that created its workspace first would leave a
// trace even if it then failed.
TEST(SyndicProfileSeed, RefusesAnotherWorkspacesOntology) {
    const Database db = schemaDb();
    cs::ensureWorkspace(db, {.workspace_id = "owner"});
    cs::ensureOntology(
        db, {.ontology_id = "owner::tax", .workspace_id = "owner", .name = "tax", .frozen = true});
    // The two counts cover whole tables and not just this ontology, so they catch side effects
    // elsewhere. If the refused call had added the intruder workspace, the first count would go
    // from 1 to 2.
    const std::string query = "SELECT o.name, o.frozen, o.source_kind, "
                              "(SELECT count(*) FROM workspaces), "
                              "(SELECT count(*) FROM ontology_namespaces) FROM ontologies o "
                              "WHERE o.ontology_id = 'owner::tax'";
    // Comparing with a snapshot avoids spelling out the column values, some of which, such as
    // source_kind, are defaults that this test does not set.
    const auto before = lines(db, query);
    EXPECT_EQ(
        errorOf([&] { syndic_profile_seed::seedSyndicProfile(db, "intruder", "owner::tax"); }),
        Error::WorkspaceMismatch);
    EXPECT_EQ(lines(db, query), before);
}

} // namespace
} // namespace linkml_export_test
