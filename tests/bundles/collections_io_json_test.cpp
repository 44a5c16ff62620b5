// The bundle document: the writer's exact text, the readers' values and error names, the
// round trip of arbitrary records, and the summary.
#include "bundles/collections_io.hpp"

#include "base/errors.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace collections_io_json_test {
namespace {

using collections_io::Bundle;
using collections_io::parseBundleJson;
using collections_io::summarizeBundleJson;
using collections_io::writeBundleJson;
using test_support::errorOf;

// Passes a fresh, empty string for each call, so the comparisons in the tests see the text of this
// one bundle and nothing left from an earlier write.
std::string written(const Bundle& bundle) {
    std::string out;
    writeBundleJson(bundle, out);
    return out;
}

// The fourteen required sections, empty, after a scope.
std::string minimalBody(std::string_view extra = "") {
    // The text is compact, with no blank after a colon or comma. withRow and several cases below
    // search for exact pieces such as "entities_raw":[] and cut by fixed lengths, so a change of
    // spacing or key order here breaks them.
    std::string body =
        R"("scope":{"kind":"collection","workspace_id":"w1","collection_id":"docs"})";
    for (const char* key :
         {"workspaces", "collections", "ontologies", "collection_ontologies", "workspace_settings",
          "documents_raw", "chunks_raw", "facet_assignments_raw", "entities_raw",
          "entity_aliases_raw", "relations_raw", "entity_documents_raw", "entity_chunks_raw",
          "document_links_raw"}) {
        // Each section can start with a comma because the scope member is already in the body.
        body += ",\"" + std::string(key) + "\":[]";
    }
    // extra is pasted as raw text: one or more complete members without outer commas. It may
    // repeat a key or be malformed on purpose. When it is empty no comma is added, since a comma
    // before the closing brace would itself be a syntax error.
    if (!extra.empty()) {
        body += ",";
        body += extra;
    }
    // The closing brace must stay the last character, because withRow inserts an optional section
    // just before it.
    return "{" + body + "}";
}

// A minimal document whose section `key` holds the one row `row` (replacing a required
// section's empty list, or adding an optional one).
std::string withRow(std::string_view key, std::string_view row) {
    // The row is not checked, so a caller can pass null, a string or [] to build a section with a
    // faulty row. With the key documents_raw and the row [] the section becomes
    // "documents_raw":[[]].
    std::string doc = minimalBody();
    // The opening quote is part of the search text. It keeps a key such as chunks_raw from
    // matching the tail of entity_chunks_raw.
    const std::string empty = "\"" + std::string(key) + "\":[]";
    const std::string filled = "\"" + std::string(key) + "\":[" + std::string(row) + "]";
    const auto at = doc.find(empty);
    if (at != std::string::npos) {
        doc.replace(at, empty.size(), filled);
    } else {
        // An optional section is not in the minimal text, so it goes in front of the final brace:
        // for graph_entity and a row R, the ending []} becomes [],"graph_entity":[R]}.
        doc.insert(doc.size() - 1, "," + filled);
    }
    return doc;
}

// Not valid JSON until DOC is replaced. The search for it is case-sensitive, so the key doc_id is
// not hit. The members doc_nanoid and summary are left out, which lets ValuesAndDefaults check
// what the reader puts in their place.
constexpr std::string_view kDocumentRow =
    R"({"workspace_id":"w","collection_id":"c","doc_id":DOC,"content":"x","language":null,)"
    R"("source_ref":null,"metadata_json":"{}"})";

// doc_id is JSON source text, not a value: 42 gives a number, while "42" with its quotes gives a
// string. That is how the integer cases choose the type the reader meets.
std::string documentWithDocId(std::string_view doc_id) {
    std::string row(kDocumentRow);
    row.replace(row.find("DOC"), 3, doc_id);
    return withRow("documents_raw", row);
}

// CONF stands where the confidence goes and, like DOC above, is replaced by raw JSON text, so
// numbers, quoted numbers, null and objects can all be tried.
constexpr std::string_view kAliasRow =
    R"({"workspace_id":"w","entity_id":1,"term":"t","confidence":CONF})";

std::string aliasWithConfidence(std::string_view confidence) {
    std::string row(kAliasRow);
    row.replace(row.find("CONF"), 4, confidence);
    return withRow("entity_aliases_raw", row);
}

// ---------------------------------------------------------------------------------------------
// Writer

TEST(BundleWriter, EmptyBundleHasEveryMemberAndNoFinalLineFeed) {
    Bundle bundle;
    // The scope is filled in the order kind, workspace, collection. The missing collection must
    // appear as null in the expected text rather than vanish.
    bundle.scope = {"workspace", "w1", std::nullopt};
    std::string expected = "{\n"
                           "  \"kind\": \"quellfin_backup_bundle\",\n"
                           "  \"schema_version\": \"2\",\n"
                           "  \"exported_with\": null,\n"
                           "  \"scope\": {\n"
                           "    \"kind\": \"workspace\",\n"
                           "    \"workspace_id\": \"w1\",\n"
                           "    \"collection_id\": null\n"
                           "  },\n";
    // The order is part of the expectation, as the whole text is compared at the end. All 39
    // sections are written even when empty, although the reader is content with the 14 that
    // minimalBody supplies.
    const char* sections[] = {"workspaces",
                              "collections",
                              "ontologies",
                              "ontology_namespaces",
                              "ontology_dimensions",
                              "ontology_values",
                              "ontology_entity_types",
                              "ontology_edge_types",
                              "ontology_entities",
                              "ontology_relations",
                              "ontology_triples",
                              "collection_ontologies",
                              "workspace_settings",
                              "agent_facts",
                              "facet_tables",
                              "facet_definitions",
                              "documents_raw",
                              "chunks_raw",
                              "documents_raw_vector",
                              "chunks_raw_vector",
                              "facet_assignments_raw",
                              "entities_raw",
                              "entity_aliases_raw",
                              "relations_raw",
                              "relation_properties_raw",
                              "entity_documents_raw",
                              "entity_chunks_raw",
                              "graph_entity",
                              "graph_entity_alias",
                              "graph_relation",
                              "graph_relation_property",
                              "graph_entity_document",
                              "graph_entity_chunk",
                              "document_links_raw",
                              "external_links_raw",
                              "loomcore_answer_artifacts",
                              "loomcore_answer_events",
                              "quality_convergence_run",
                              "quality_remediation_action"};
    for (std::size_t i = 0; i < std::size(sections); ++i) {
        expected += "  \"" + std::string(sections[i]) + "\": []";
        // The last section gets a line feed but no comma; only the closing brace follows it, with
        // no line feed after that.
        expected += i + 1 < std::size(sections) ? ",\n" : "\n";
    }
    expected += "}";
    EXPECT_EQ(written(bundle), expected);
}

// A golden document with one row in every section: member order, layout, nulls, byte arrays and
// number forms, byte for byte.
TEST(BundleWriter, GoldenDocumentFillsEverySection) {
    // The fixture is compared byte for byte, so any intended change to the writer's layout, member
    // order or number form needs a matching change in that file.
    const std::string golden =
        test_support::readFile(std::string(QUELLFIN_FIXTURES_DIR) + "/bundle_golden.json");
    // Stops the test here when the fixture yields no text; otherwise the parse would fail with an
    // end-of-input error that says nothing about the file.
    ASSERT_FALSE(golden.empty());
    const Bundle parsed = parseBundleJson(golden).value;
    EXPECT_EQ(written(parsed), golden);
    // Every section carries its row, so no member can have been dropped on either side.
    EXPECT_EQ(parsed.quality_remediation_action.size(), 1U);
    EXPECT_EQ(parsed.graph_entity_chunk.at(0).workspace_id, "w1");
    // The length 4 is needed because the literal begins with a zero byte, and a string built from
    // the pointer alone would be empty. The bytes are 1.0 as a little-endian 32-bit float.
    EXPECT_EQ(parsed.chunks_raw_vector.at(0).embedding_blob, std::string("\x00\x00\x80\x3f", 4));
    // The lowest 64-bit value has no positive counterpart, so a reader that gathered the digits as
    // a signed number and then negated them would overflow here.
    EXPECT_EQ(parsed.documents_raw.at(0).doc_id, INT64_MIN);
}

// One text stored in a document's content, and the JSON value the writer must choose for it: a
// string or an array of byte values.
struct TextCase {
    std::string name;
    std::string bytes;
    std::string line; // the text after `"content": ` up to the end of the member
};

// Bytes that form valid UTF-8 are written as a JSON string, and a text with even one invalid byte
// becomes an array holding all its bytes as numbers. The reader takes both forms, so each case is
// also read back and compared with the original bytes.
TEST(BundleWriter, TextRule) {
    // Array elements stand one level deeper than the row's members, which are indented by six; the
    // closing bracket returns to six.
    const std::string eight(8, ' ');
    const std::string six(6, ' ');
    // Builds the expected array form, one number per line with a comma after all but the last. For
    // 97, 255, 98 the result is a bracket, three lines indented by eight, and a bracket indented
    // by six.
    const auto array = [&](std::initializer_list<int> bytes) {
        std::string out = "[\n";
        std::size_t i = 0;
        for (const int b : bytes) {
            out += eight + std::to_string(b) + (++i < bytes.size() ? ",\n" : "\n");
        }
        return out + six + "]";
    };
    const TextCase cases[] = {
        {"0xFF",
         "a\xFF"
         "b",
         array({97, 255, 98})},
        {"lone continuation", "\x80", array({128})},
        {"overlong", std::string("\xC0\x80", 2), array({192, 128})},
        {"surrogate", "\xED\xA0\x80", array({237, 160, 128})},
        {"above U+10FFFF", "\xF4\x90\x80\x80", array({244, 144, 128, 128})},
        {"lead byte last", "ok\xC3", array({111, 107, 195})},
        {"empty", "", "\"\""},
        {"escapes", "\t\n\x1b/\\\"\xC3\xA9\b\f\r\x01\x7f",
         "\"\\t\\n\\u001b/\\\\\\\"\xC3\xA9\\b\\f\\r\\u0001\x7f\""},
        {"greek", "\xCE\xB1\xCE\xB2", "\"\xCE\xB1\xCE\xB2\""},
        {"all-zero embedding", std::string(4, '\0'), "\"\\u0000\\u0000\\u0000\\u0000\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bundle bundle;
        collections_io::DocumentRow row;
        row.workspace_id = "w";
        row.collection_id = "c";
        row.doc_id = 1;
        row.content = c.bytes;
        row.metadata_json = "{}";
        bundle.documents_raw.push_back(row);
        const std::string text = written(bundle);
        // The leading line feed and indentation tie the match to a row member, and the trailing
        // comma proves that the value ends where expected, so a longer value with the same
        // beginning does not pass.
        EXPECT_NE(text.find("\n      \"content\": " + c.line + ",\n"), std::string::npos) << text;
        EXPECT_EQ(parseBundleJson(text).value.documents_raw.at(0).content, c.bytes);
    }
}

// A double and the exact text expected for it, quotes included where the writer falls back to a
// string.
struct NumberCase {
    double value;
    std::string text;
};

TEST(BundleWriter, FloatsAndIntegers) {
    // Numbers are written in plain decimals without an exponent, using the fewest digits that
    // identify the double: 1e21 is a 1 and 21 zeros, and 5e-324 is 323 zeros after the point and
    // then a 5. JSON has no number for NaN or the infinities, so these become quoted words, and
    // the sign of a NaN is kept.
    const NumberCase floats[] = {
        {1.0, "1"},
        {0.1, "0.1"},
        {100.0, "100"},
        {0.25, "0.25"},
        {1e21, "1" + std::string(21, '0')},
        {1e-7, "0.0000001"},
        {-0.0, "-0"},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {std::numeric_limits<double>::quiet_NaN(), "\"nan\""},
        {-std::numeric_limits<double>::quiet_NaN(), "\"-nan\""},
        {std::numeric_limits<double>::infinity(), "\"inf\""},
        {-std::numeric_limits<double>::infinity(), "\"-inf\""},
    };
    for (const auto& c : floats) {
        SCOPED_TRACE(c.text);
        Bundle bundle;
        bundle.entity_aliases_raw.push_back({"w", 1, "t", c.value});
        const std::string text = written(bundle);
        // The confidence is the last member of an alias row, so a line feed follows it directly.
        // Without that line feed in the search, the text 1 would also match 100.
        EXPECT_NE(text.find("\"confidence\": " + c.text + "\n"), std::string::npos);
        const double back = parseBundleJson(text).value.entity_aliases_raw.at(0).confidence;
        // Compared by bits, because == treats -0 and 0 as equal and a NaN as unequal to itself.
        // For a NaN the sign must survive, while its other bits may change on the way through the
        // text.
        EXPECT_EQ(std::memcmp(&back, &c.value, sizeof back) == 0 ||
                      (std::isnan(back) && std::isnan(c.value) &&
                       std::signbit(back) == std::signbit(c.value)),
                  true);
    }
    Bundle big;
    big.entity_aliases_raw.push_back({"w", 1, "t", DBL_MAX});
    const std::string text = written(big);
    // 14 is the length of "confidence": with its quotes, colon and blank, so at points to the
    // first digit. DBL_MAX is about 1.8e308 and therefore takes 309 digits when written without an
    // exponent.
    const auto at = text.find("\"confidence\": ") + 14;
    EXPECT_EQ(text.find('\n', at) - at, 309U);

    Bundle ids;
    ids.entity_aliases_raw.push_back({"w", INT64_MIN, "t", 1});
    // This is 2^53 + 1, the first positive integer a double can't hold. If ids passed through a
    // double it would come out as 9007199254740992.
    ids.entity_aliases_raw.push_back({"w", 9007199254740993, "t", 1});
    const std::string id_text = written(ids);
    EXPECT_NE(id_text.find("\"entity_id\": -9223372036854775808,"), std::string::npos);
    EXPECT_NE(id_text.find("\"entity_id\": 9007199254740993,"), std::string::npos);
}

TEST(BundleWriter, ScopeAndOptionalMembersAreNeverLeftOut) {
    Bundle bundle;
    bundle.scope = {"collection", "w1", "docs"};
    bundle.exported_with = collections_io::ExportedWithJson{"1.7.6", "2"};
    // The optional members of the chunk are left unset, so the loop at the end can look for each
    // of them as an explicit null. The reader refuses a chunk whose offset_start is missing, so
    // leaving a null out would make a bundle that can't be read back.
    collections_io::ChunkRow chunk;
    chunk.workspace_id = "w";
    chunk.collection_id = "c";
    chunk.metadata_json = "{}";
    bundle.chunks_raw.push_back(chunk);
    const std::string text = written(bundle);
    // Matching the closing brace of the scope as well shows that this is the scope's own
    // collection_id and not the one in the chunk row.
    EXPECT_NE(text.find("    \"collection_id\": \"docs\"\n  },"), std::string::npos);
    EXPECT_NE(text.find("\"exported_with\": {\n    \"loomcore_version\": \"1.7.6\",\n    "
                        "\"bundle_schema_version\": \"2\"\n  },"),
              std::string::npos);
    for (const char* key : {"language", "offset_start", "offset_end", "strategy", "token_count",
                            "parent_chunk_index"}) {
        EXPECT_NE(text.find("      \"" + std::string(key) + "\": null,\n"), std::string::npos)
            << key;
    }
}

// ---------------------------------------------------------------------------------------------
// Readers

struct ErrorCase {
    std::string name;
    // In ErrorNames this is a complete document; in FactEmbeddingIsTextOrVector it is just the
    // value for a fact's embedding member.
    std::string text;
    std::optional<Error> error; // nullopt: reads
};

// Number rules checked below: an integer may be quoted and may carry a zero fraction or an
// exponent, so 12.0 and 1.2e1 both read as 12. A real fraction gives InvalidNumber, a value
// outside 64 bits Overflow, and a string that isn't a number InvalidCharacter. A bad character
// outranks a fraction, as "1.5x" shows. Bytes follow the same rules with the range 0 to 255, so
// 256 and "-1" overflow. A value of the wrong JSON type is UnexpectedToken.
TEST(BundleReader, ErrorNames) {
    // A complete fact, with its nullable members written as null. The case without supersedes is
    // derived from it, so the two rows differ in that member alone.
    const std::string fact =
        R"({"id":"f","schema_id":"s","content":"c","facets":"{}","facets_json":"{}",)"
        R"("embedding":null,"created_by":null,"created_at":"t","created_at_unix":1,)"
        R"("updated_at":"t","updated_at_unix":1,"version":1,"supersedes":null,)"
        R"("valid_from_unix":null,"valid_until_unix":null,"workspace_id":"w",)"
        R"("source_ref":null,"doc_id":null})";
    std::string fact_without_supersedes = fact;
    // 18 is the length of the member together with its trailing comma. Taking the comma too keeps
    // the row well formed, so the error reported is the missing member and not a syntax error.
    fact_without_supersedes.erase(fact_without_supersedes.find("\"supersedes\":null,"), 18);
    // Holds the beginning of the row, with its brace still open. Each case closes it: with a bare
    // brace to leave out the two last timestamps, or with both of them set to null.
    const std::string action_tail =
        R"({"action_id":"a","run_id":"r","workspace_id":"w","ontology_id":null,"issue_type":"i",)"
        R"("severity":"s","confidence":0.5,"reason":"r","schema_id":null,"entity_type":null,)"
        R"("projection_id":null,"evidence_json":"{}","mcp_tool":null,"tool_args_json":"{}",)"
        R"("execution_mode":"manual","idempotency_key":"k","status":"proposed",)"
        R"("decision_actor":null,"decision_note":null,"result_json":"{}",)"
        R"("created_at_unix":1,"updated_at_unix":1)";
    // Structure rules: a known key may appear once, even when the values are equal, while an
    // unknown key may repeat and hold any well-formed value. Keys are case-sensitive. A nullable
    // member that some rows need must be present as null; leaving it out is MissingField. The text
    // cut at 40 characters ends inside the key workspace_id, so it is an unfinished string and
    // counts as end of input. An invalid UTF-8 byte inside a string is a syntax error, which is
    // why the writer needs the array form.
    const ErrorCase cases[] = {
        // Document level.
        {"empty text", "", Error::UnexpectedEndOfInput},
        {"only spaces", "   ", Error::UnexpectedEndOfInput},
        {"cut short", minimalBody().substr(0, 40), Error::UnexpectedEndOfInput},
        {"{}", "{}", Error::MissingField},
        {"array at the top", "[]", Error::UnexpectedToken},
        {"stray letter after", minimalBody() + "x", Error::SyntaxError},
        {"two objects", minimalBody() + "{}", Error::SyntaxError},
        {"trailing white space", minimalBody() + " \n\t\r\n", std::nullopt},
        {"raw invalid UTF-8 in a string", withRow("workspaces", "{\"workspace_id\":\"\xFF\"}"),
         Error::SyntaxError},
        {"no entities_raw",
         [] {
             std::string d = minimalBody();
             // 18 characters cover the key, its empty list and the comma before it, so the members
             // on either side stay separated by exactly one comma.
             d.erase(d.find(",\"entities_raw\":[]"), 18);
             return d;
         }(),
         Error::MissingField},
        {"entities_raw null",
         [] {
             std::string d = minimalBody();
             // Replaces the 17 characters of the member without its comma. Null is not taken as an
             // empty list: the section counts as present with the wrong type, hence
             // UnexpectedToken and not MissingField.
             d.replace(d.find("\"entities_raw\":[]"), 17, "\"entities_raw\":null");
             return d;
         }(),
         Error::UnexpectedToken},
        {"section as object", minimalBody(R"("graph_entity":{})"), Error::UnexpectedToken},
        {"section as string", minimalBody(R"("graph_entity":"x")"), Error::UnexpectedToken},
        {"optional section absent", minimalBody(), std::nullopt},
        {"scope null", "{\"scope\":null}", Error::UnexpectedToken},
        {"scope without collection_id", R"({"scope":{"kind":"w","workspace_id":"w"}})",
         Error::MissingField},
        {"exported_with empty object", minimalBody(R"("exported_with":{})"), Error::MissingField},
        {"exported_with only version", minimalBody(R"("exported_with":{"loomcore_version":"1"})"),
         Error::MissingField},
        {"exported_with null", minimalBody(R"("exported_with":null)"), std::nullopt},
        {"key written with an escape is the key", minimalBody(R"("\u006bind":"other")"),
         std::nullopt},
        {"kind twice", minimalBody(R"("kind":"a","kind":"a")"), Error::DuplicateField},
        {"unknown key twice, any value", minimalBody(R"("note":{"a":[1,{"b":null}]},"note":3)"),
         std::nullopt},
        {"malformed value under an unknown key", minimalBody(R"("note":[1,,2])"),
         Error::SyntaxError},
        // The text is checked whole before a value's fault counts, wherever each lies.
        {"a value fault before a fault of the text", withRow("documents_raw", "[]") + "x",
         Error::SyntaxError},
        {"a value fault in a text cut short",
         [] {
             // The row [] alone would give UnexpectedToken, since a row must be an object.
             const std::string d = withRow("documents_raw", "[]");
             // Drops the final ]} and so leaves the document_links_raw list open. The unfinished
             // text must win although the faulty row comes earlier.
             return d.substr(0, d.size() - 2);
         }(),
         Error::UnexpectedEndOfInput},
        // Rows and sections.
        {"row that is an array", withRow("documents_raw", "[]"), Error::UnexpectedToken},
        {"row that is null", withRow("documents_raw", "null"), Error::UnexpectedToken},
        {"row that is a string", withRow("documents_raw", "\"x\""), Error::UnexpectedToken},
        {"doc_id twice, equal values",
         withRow(
             "documents_raw",
             R"({"workspace_id":"w","collection_id":"c","doc_id":1,"doc_id":1,"content":"x","language":null,"source_ref":null,"metadata_json":"{}"})"),
         Error::DuplicateField},
        {"extra key twice",
         withRow("workspace_settings",
                 R"({"workspace_id":"w","x":1,"x":2,"default_ontology_id":null})"),
         std::nullopt},
        {"settings with metadata_json",
         withRow("workspace_settings",
                 R"({"workspace_id":"w","default_ontology_id":"o","metadata_json":"{}"})"),
         std::nullopt},
        {"key differing in case",
         withRow("workspace_settings", R"({"Workspace_id":"w","default_ontology_id":null})"),
         Error::MissingField},
        {"workspaces without domain_profile",
         withRow("workspaces", R"({"workspace_id":"w","label":null,"description":null})"),
         Error::MissingField},
        {"optional member null",
         withRow("workspaces",
                 R"({"workspace_id":"w","label":null,"description":null,"domain_profile":null})"),
         std::nullopt},
        {"entity label null",
         withRow(
             "ontology_entities",
             R"({"ontology_id":"o","entity_id":1,"entity_type":"t","label":null,"metadata_json":"{}"})"),
         Error::UnexpectedToken},
        {"entity name instead of label",
         withRow(
             "ontology_entities",
             R"({"ontology_id":"o","entity_id":1,"entity_type":"t","name":"n","metadata_json":"{}"})"),
         Error::MissingField},
        {"metadata_json as object",
         withRow("collection_ontologies",
                 R"({"workspace_id":"w","collection_id":"c","ontology_id":"o","role":{}})"),
         Error::UnexpectedToken},
        {"fact without supersedes", withRow("agent_facts", fact_without_supersedes),
         Error::MissingField},
        {"fact complete", withRow("agent_facts", fact), std::nullopt},
        {"action without decided and applied",
         withRow("quality_remediation_action", action_tail + "}"), Error::MissingField},
        {"action complete",
         withRow("quality_remediation_action",
                 action_tail + R"(,"decided_at_unix":null,"applied_at_unix":null})"),
         std::nullopt},
        {"graph_entity without deprecated_at",
         withRow(
             "graph_entity",
             R"({"entity_id":1,"workspace_id":"w","entity_type":"t","name":"n","confidence":1,"metadata_json":"{}","created_at_unix":1})"),
         Error::MissingField},
        {"chunk without offset_start",
         withRow(
             "chunks_raw",
             R"({"workspace_id":"w","collection_id":"c","doc_id":1,"chunk_index":0,"content":"x","language":null,"offset_end":null,"metadata_json":"{}"})"),
         Error::MissingField},
        {"facet assignment chunk_index null",
         withRow(
             "facet_assignments_raw",
             R"({"workspace_id":"w","collection_id":"c","target_kind":"doc","doc_id":1,"chunk_index":null,"ontology_id":"o","namespace":"n","dimension":"d","value":"v","value_id":null,"weight":1,"source":null})"),
         Error::UnexpectedToken},
        {"doc_nanoid null",
         withRow(
             "documents_raw",
             R"({"workspace_id":"w","collection_id":"c","doc_id":1,"doc_nanoid":null,"content":"x","language":null,"source_ref":null,"metadata_json":"{}"})"),
         Error::UnexpectedToken},
        {"facet table without chunk_bits",
         withRow("facet_tables",
                 R"({"table_id":1,"workspace_id":"w","collection_id":"c","table_name":"c"})"),
         Error::MissingField},
        {"bm25_enabled as string",
         withRow(
             "facet_tables",
             R"({"table_id":1,"workspace_id":"w","collection_id":"c","table_name":"c","chunk_bits":8,"bm25_enabled":"false"})"),
         Error::UnexpectedToken},
        // Integers.
        {"int as string", documentWithDocId("\"42\""), std::nullopt},
        {"int 12.0", documentWithDocId("12.0"), std::nullopt},
        {"int 1.2e1", documentWithDocId("1.2e1"), std::nullopt},
        {"int string 4.0", documentWithDocId("\"4.0\""), std::nullopt},
        {"int -0", documentWithDocId("-0"), std::nullopt},
        {"int 12.5", documentWithDocId("12.5"), Error::InvalidNumber},
        {"int 2^63", documentWithDocId("9223372036854775808"), Error::Overflow},
        {"int -2^63-1", documentWithDocId("-9223372036854775809"), Error::Overflow},
        {"int 1e19", documentWithDocId("1e19"), Error::Overflow},
        {"int 1e400", documentWithDocId("1e400"), Error::Overflow},
        {"int +5", documentWithDocId("\"+5\""), std::nullopt},
        {"int 1_000", documentWithDocId("\"1_000\""), std::nullopt},
        {"int empty string", documentWithDocId("\"\""), Error::InvalidCharacter},
        {"int leading space", documentWithDocId("\" 5\""), Error::InvalidCharacter},
        {"int 5x", documentWithDocId("\"5x\""), Error::InvalidCharacter},
        {"int 1.5x", documentWithDocId("\"1.5x\""), Error::InvalidCharacter},
        {"int null", documentWithDocId("null"), Error::UnexpectedToken},
        {"int true", documentWithDocId("true"), Error::UnexpectedToken},
        {"int array", documentWithDocId("[1]"), Error::UnexpectedToken},
        // Floats.
        {"float 2", aliasWithConfidence("2"), std::nullopt},
        {"float string NaN", aliasWithConfidence("\"NaN\""), std::nullopt},
        {"float string -Infinity", aliasWithConfidence("\"-Infinity\""), std::nullopt},
        {"float string abc", aliasWithConfidence("\"abc\""), Error::InvalidCharacter},
        {"float string 1e", aliasWithConfidence("\"1e\""), Error::InvalidCharacter},
        {"float null", aliasWithConfidence("null"), Error::UnexpectedToken},
        {"float object", aliasWithConfidence("{}"), Error::UnexpectedToken},
        // Booleans and texts.
        {"bool as 1",
         withRow(
             "ontologies",
             R"({"ontology_id":"o","workspace_id":null,"name":"n","version":"1","frozen":1,"source_kind":"k","metadata_json":"{}"})"),
         Error::UnexpectedToken},
        {"text as number",
         withRow("workspaces",
                 R"({"workspace_id":5,"label":null,"description":null,"domain_profile":null})"),
         Error::UnexpectedToken},
        {"text as true",
         withRow("workspaces",
                 R"({"workspace_id":true,"label":null,"description":null,"domain_profile":null})"),
         Error::UnexpectedToken},
        {"byte 256",
         withRow("workspaces",
                 R"({"workspace_id":[256],"label":null,"description":null,"domain_profile":null})"),
         Error::Overflow},
        {"byte -1",
         withRow(
             "workspaces",
             R"({"workspace_id":["-1"],"label":null,"description":null,"domain_profile":null})"),
         Error::Overflow},
        {"byte 1.5",
         withRow("workspaces",
                 R"({"workspace_id":[1.5],"label":null,"description":null,"domain_profile":null})"),
         Error::InvalidNumber},
        {"byte true",
         withRow(
             "workspaces",
             R"({"workspace_id":[true],"label":null,"description":null,"domain_profile":null})"),
         Error::UnexpectedToken},
    };
    for (const auto& c : cases) {
        // Many cases share one loop, so the trace adds the name and the whole document to a
        // failure.
        SCOPED_TRACE(c.name + ": " + c.text);
        // errorOf yields no value when the call succeeds, so a case with nullopt fails if any
        // error is reported, and a case with an error fails if the text is read.
        EXPECT_EQ(errorOf([&] { parseBundleJson(c.text); }), c.error);
        // The summary reads through the same reader and so fails the same way.
        EXPECT_EQ(errorOf([&] { summarizeBundleJson(c.text); }), c.error);
    }
}

TEST(BundleReader, ValuesAndDefaults) {
    EXPECT_EQ(parseBundleJson(documentWithDocId("\"42\"")).value.documents_raw.at(0).doc_id, 42);
    EXPECT_EQ(parseBundleJson(documentWithDocId("1.2e1")).value.documents_raw.at(0).doc_id, 12);
    // Underscores between digits are accepted in the string form, with 1_000 read as 1000. JSON's
    // own number syntax has no underscore, so this can't be written unquoted.
    EXPECT_EQ(parseBundleJson(documentWithDocId("\"1_000\"")).value.documents_raw.at(0).doc_id,
              1000);
    // Both ends of the 64-bit range must read exactly. One step beyond either end is an Overflow
    // in ErrorNames, so the two tests together fix the limits.
    EXPECT_EQ(
        parseBundleJson(documentWithDocId("-9223372036854775808")).value.documents_raw[0].doc_id,
        INT64_MIN);
    EXPECT_EQ(
        parseBundleJson(documentWithDocId("9223372036854775807")).value.documents_raw[0].doc_id,
        INT64_MAX);

    // The minimal text has no kind, schema_version or exported_with at the top level. The first
    // two get fixed defaults and the third stays unset; the kind inside the scope is a separate
    // member and does not fill the gap.
    const Bundle minimal = parseBundleJson(minimalBody()).value;
    EXPECT_EQ(minimal.kind, "quellfin_backup_bundle");
    EXPECT_EQ(minimal.schema_version, "2");
    EXPECT_FALSE(minimal.exported_with.has_value());
    EXPECT_EQ(minimal.scope.collection_id, "docs");

    // An absent doc_nanoid becomes an empty text, though an explicit null for it is refused in
    // ErrorNames. An absent summary is unset, and the language, given as null, is unset as well.
    const auto doc = parseBundleJson(documentWithDocId("1")).value.documents_raw.at(0);
    EXPECT_EQ(doc.doc_nanoid, "");
    EXPECT_FALSE(doc.summary.has_value());
    EXPECT_FALSE(doc.language.has_value());

    // Only the five members that have no default are given. The quoted chunk_bits shows that an
    // integer may be a string here too, just as for doc_id.
    const auto table =
        parseBundleJson(
            withRow(
                "facet_tables",
                R"({"table_id":7,"workspace_id":"w","collection_id":"c","table_name":"c","chunk_bits":"8"})"))
            .value.facet_tables.at(0);
    EXPECT_EQ(table.schema_name, "public");
    EXPECT_EQ(table.key_column, "doc_id");
    EXPECT_EQ(table.content_column, "content");
    EXPECT_EQ(table.metadata_column, "metadata_json");
    EXPECT_EQ(table.language, "english");
    EXPECT_TRUE(table.bm25_enabled);
    EXPECT_EQ(table.chunk_bits, 8);

    // The blob mixes plain and quoted byte values to show that each element is read on its own.
    // chunk_index is left out, which is allowed in this section but not in facet_assignments_raw,
    // where it is a plain integer.
    const auto vector =
        parseBundleJson(
            withRow(
                "chunks_raw_vector",
                R"({"workspace_id":"w","collection_id":"c","doc_id":1,"dim":1,"embedding_blob":[0,"0",128,63]})"))
            .value.chunks_raw_vector.at(0);
    EXPECT_FALSE(vector.chunk_index.has_value());
    EXPECT_EQ(vector.embedding_blob, std::string("\x00\x00\x80\x3f", 4));

    // Takes JSON source text, so a quoted number needs its quotes passed along. The words for NaN
    // and infinity are matched in different letter cases, and a leading plus is accepted inside a
    // string.
    const auto alias = [](std::string_view text) {
        return parseBundleJson(aliasWithConfidence(text)).value.entity_aliases_raw.at(0).confidence;
    };
    EXPECT_EQ(alias("1"), 1.0);
    EXPECT_EQ(alias("\"2.5\""), 2.5);
    EXPECT_EQ(alias("\"+2.5\""), 2.5);
    EXPECT_TRUE(std::isnan(alias("\"NaN\"")));
    EXPECT_TRUE(std::signbit(alias("\"-nan\"")));
    EXPECT_EQ(alias("\"-Infinity\""), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(alias("\"INF\""), std::numeric_limits<double>::infinity());
    // A real too large for a double becomes infinity instead of an error. This differs from
    // integers, where 1e400 is an Overflow, and from a fact's vector, where values beyond the
    // 32-bit range are refused.
    EXPECT_EQ(alias("1e999"), std::numeric_limits<double>::infinity());

    // Arrays of byte values, numbers or strings, and the empty array.
    const auto id = [](std::string_view value) {
        return parseBundleJson(
                   withRow("workspace_settings", "{\"workspace_id\":" + std::string(value) +
                                                     ",\"default_ontology_id\":null}"))
            .value.workspace_settings.at(0)
            .workspace_id;
    };
    EXPECT_EQ(id("[104,105]"), "hi");
    EXPECT_EQ(id("[\"104\",\"105\"]"), "hi");
    EXPECT_EQ(id("[]"), "");
}

// A fact's `embedding` member: null, the older column's text (a string) or the fact's vector (an
// array of numbers, strings holding a number read like any real), each value rounded to a 32-bit
// float as a fact write rounds it.
TEST(BundleReader, FactEmbeddingIsTextOrVector) {
    // EMB is replaced by the raw JSON of each case; the search is case-sensitive, so it passes
    // over the key embedding.
    const std::string row =
        R"({"id":"f","schema_id":"s","content":"c","facets":"{}","facets_json":"{}",)"
        R"("embedding":EMB,"created_by":null,"created_at":"t","created_at_unix":1,)"
        R"("updated_at":"t","updated_at_unix":1,"version":1,"supersedes":null,)"
        R"("valid_from_unix":null,"valid_until_unix":null,"workspace_id":"w",)"
        R"("source_ref":null,"doc_id":1})";
    // Returns an optional, so null can be told apart from an empty string and from an empty
    // vector, three states the cases below keep separate.
    const auto read = [&](std::string_view embedding) {
        std::string fact = row;
        fact.replace(fact.find("EMB"), 3, embedding);
        return parseBundleJson(withRow("agent_facts", fact)).value.agent_facts.at(0).embedding;
    };
    using collections_io::FactEmbedding;
    using collections_io::FactVector;
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string embedding;
        std::optional<FactEmbedding> value;
    };
    // The JSON type alone decides: the string "[0.5]" stays text and is not parsed as a vector. In
    // the last case 1e-46 is less than half the smallest 32-bit subnormal, about 1.4e-45, and so
    // rounds to 0, while 3.4028235e38 rounds to FLT_MAX.
    const Case cases[] = {
        {"null", std::nullopt},
        {R"("[0.5]")", FactEmbedding{std::string("[0.5]")}},
        {R"("")", FactEmbedding{std::string()}},
        {"[1,0,0]", FactEmbedding{FactVector{1, 0, 0}}},
        {"[]", FactEmbedding{FactVector{}}},
        {R"([0.2,"-inf",-0,1e-46,"2.5",3.4028235e38])",
         FactEmbedding{FactVector{0.2F, -inf, -0.0F, 0, 2.5F, FLT_MAX}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.embedding);
        EXPECT_EQ(read(c.embedding), c.value);
    }
    // The table above can't catch a lost sign, because -0 equals 0 in its comparison.
    EXPECT_TRUE(std::signbit(std::get<FactVector>(*read("[-0]")).at(0)));
    // NaN is not equal to itself, so it can't be a table entry and is checked by kind and sign.
    const float nan = std::get<FactVector>(*read(R"(["-nan"])")).at(0);
    EXPECT_TRUE(std::isnan(nan) && std::signbit(nan));

    // A single number is not taken as a vector of length one, and elements must be numbers or
    // strings; nesting and booleans are refused by type.
    const ErrorCase errors[] = {
        // The largest double that still rounds to FLT_MAX passes; above it a value would become
        // an infinity that no stored vector holds.
        {"beyond the 32-bit floats", "[3.4028235677973366e38]", Error::Overflow},
        {"negative beyond the 32-bit floats", "[-1e39]", Error::Overflow},
        {"a word", R"(["x"])", Error::InvalidCharacter},
        {"a boolean", "[true]", Error::UnexpectedToken},
        {"a nested array", "[[1]]", Error::UnexpectedToken},
        {"an object", "{}", Error::UnexpectedToken},
        {"a number", "1", Error::UnexpectedToken},
    };
    for (const ErrorCase& c : errors) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { read(c.text); }), c.error);
    }
    // The halfway point between FLT_MAX, which is 2^128 - 2^104, and 2^128 is about
    // 3.4028235677973366e38. A tie there would round up to infinity, so that value is refused
    // above, while the double just below it rounds down to FLT_MAX and is accepted.
    EXPECT_EQ(read("[3.4028235677973362e38]"), (FactEmbedding{FactVector{FLT_MAX}}));
}

// A fact's vector is written as an array of numbers, one per line, each the exact value of its
// 32-bit float; any 32-bit value, subnormals and infinities included, reads back bit for bit,
// and a NaN keeps its sign.
TEST(BundleWriter, FactVectorsComeBackBitForBit) {
    Bundle small;
    // 0.2F is not the double 0.2. Widened to a double it is written as 0.20000000298023224, and
    // the last value is the smallest 32-bit subnormal, 2^-149, spelled out without an exponent.
    small.agent_facts.push_back(
        {.id = "f", .embedding = collections_io::FactVector{1, 0.2F, -0.0F, 1e-45F}});
    EXPECT_NE(written(small).find(
                  "      \"embedding\": [\n"
                  "        1,\n"
                  "        0.20000000298023224,\n"
                  "        -0,\n"
                  "        0.000000000000000000000000000000000000000000001401298464324817\n"
                  "      ],\n"),
              std::string::npos)
        << written(small);

    // The fixed seed gives the same values in every run, so a failure can be repeated.
    std::mt19937 random(20261216);
    collections_io::FactVector values;
    for (int i = 0; i < 4000; ++i) {
        // One draw supplies exactly 32 bits. Copying them into a float reaches subnormals,
        // infinities and NaNs, which a random number taken from a range would hardly ever produce.
        const std::uint32_t bits = random();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        values.push_back(value);
    }
    // Added by hand because 4000 draws out of 2^32 patterns are unlikely to hit these exact
    // values.
    values.push_back(std::numeric_limits<float>::infinity());
    values.push_back(std::numeric_limits<float>::denorm_min());
    values.push_back(FLT_MAX);
    Bundle bundle;
    bundle.agent_facts.push_back({.id = "f", .embedding = values});
    // Kept in a named variable because read, below, is a reference into this bundle.
    const Bundle back = parseBundleJson(written(bundle)).value;
    const auto& read = std::get<collections_io::FactVector>(*back.agent_facts.at(0).embedding);
    // Must end the test on a mismatch, since the loop indexes both vectors by the size of the
    // first.
    ASSERT_EQ(read.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The text form of a NaN carries just its sign, so the remaining bits are not compared.
        if (std::isnan(values[i])) {
            EXPECT_TRUE(std::isnan(read[i]) && std::signbit(read[i]) == std::signbit(values[i]));
        } else {
            EXPECT_EQ(std::memcmp(&read[i], &values[i], sizeof(float)), 0)
                << i << ": " << values[i] << " read as " << read[i];
        }
    }
}

// A value nested far deeper than any default limit, under an unknown key, still reads.
TEST(BundleReader, DeepNestingUnderUnknownKey) {
    constexpr std::size_t depth = 100000;
    // Makes 100000 nested arrays with nothing inside. A reader that skipped unknown values by one
    // function call per level would risk running out of stack.
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    const Bundle bundle = parseBundleJson(minimalBody("\"deep\":" + nested)).value;
    EXPECT_EQ(bundle.scope.workspace_id, "w1");
    // Without its first bracket the value closes once more than it opens. The surplus ] must be
    // reported, which shows that a skipped value is still checked for balance.
    EXPECT_EQ(errorOf([&] { parseBundleJson(minimalBody("\"deep\":" + nested.substr(1))); }),
              Error::SyntaxError);
}

// Random records with arbitrary bytes, 64-bit extremes and non-finite floats come back exactly:
// the rewritten text equals the first one, so no byte, bit or null was lost on the way.
TEST(BundleReader, RandomRecordsRoundTrip) {
    std::mt19937_64 random(20261214);
    const auto bytes = [&] {
        // Lengths run from 0 to 11, so empty texts occur as well.
        std::string s(random() % 12, '\0');
        for (char& c : s) {
            // Mostly ASCII with some high bytes, so both the string and the array form occur.
            const auto r = random();
            // About a quarter of the bytes come from r % 256 and may be control or high bytes; the
            // rest fall in 0x20 to 0x7E. For r = 200 the byte is 0xC8, for r = 5 it is 0x25, a
            // percent sign.
            c = static_cast<char>(r % 4 == 0 ? r % 256 : 0x20 + r % 0x5f);
        }
        return s;
    };
    // Includes 2^53 and 2^53 + 1, which become the same number if an integer passes through a
    // double.
    const std::int64_t ints[] = {INT64_MIN, INT64_MAX, 0, -1, 1LL << 53, (1LL << 53) + 1};
    const double reals[] = {std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(),
                            -std::numeric_limits<double>::quiet_NaN(),
                            -0.0,
                            5e-324,
                            DBL_MAX,
                            0.1};
    // Half the draws pick an extreme and half are random 64-bit patterns, so the edge values turn
    // up in nearly every round.
    const auto integer = [&] {
        return random() % 2 ? ints[random() % std::size(ints)]
                            : static_cast<std::int64_t>(random());
    };
    const auto real = [&] {
        if (random() % 2) {
            return reals[random() % std::size(reals)];
        }
        double d;
        const std::uint64_t bits = random();
        // Random bits can form any double, including NaNs with arbitrary payloads. These lose
        // their payload in the text, which is one reason the rounds compare the written text.
        std::memcpy(&d, &bits, sizeof d);
        return d;
    };
    // Gives null in about a third of the calls and otherwise runs the generator it was passed. The
    // generators capture random by reference, so copying one here still advances the shared
    // sequence.
    const auto maybe = [&](auto make) -> std::optional<decltype(make())> {
        if (random() % 3 == 0) {
            return std::nullopt;
        }
        return make();
    };
    for (int round = 0; round < 40; ++round) {
        Bundle bundle;
        bundle.scope = {bytes(), bytes(), maybe(bytes)};
        for (int i = 0; i < 5; ++i) {
            // Braces evaluate their entries from left to right, so the draws happen in a fixed
            // order and the seed always leads to the same records.
            bundle.relation_properties_raw.push_back({bytes(), integer(), bytes(), bytes(),
                                                      maybe(bytes), maybe(real), maybe(integer),
                                                      maybe(integer), maybe(bytes)});
            // dim is random and unrelated to the length of the blob, so these rows also rely on
            // the reader not checking one against the other.
            bundle.chunks_raw_vector.push_back(
                {bytes(), bytes(), integer(), maybe(integer), integer(), bytes()});
            bundle.ontology_edge_types.push_back(
                {bytes(), bytes(), random() % 2 == 0, maybe(bytes), maybe(bytes), bytes()});
        }
        const std::string first = written(bundle);
        const Bundle back = parseBundleJson(first).value;
        // Covers the property rows, whose reals may be NaN and would then fail a direct comparison
        // even when read correctly.
        ASSERT_EQ(written(back), first);
        // These two sections hold no reals, so their rows can be compared by value. This catches a
        // fault that writer and reader share, which equal texts alone would hide.
        ASSERT_EQ(back.chunks_raw_vector, bundle.chunks_raw_vector);
        ASSERT_EQ(back.ontology_edge_types, bundle.ontology_edge_types);
    }
}

// ---------------------------------------------------------------------------------------------
// Summary

TEST(BundleSummary, FacetTablesAndStamp) {
    const std::string table7 =
        R"({"table_id":7,"workspace_id":"w","collection_id":"docs","table_name":"docs","chunk_bits":8})";
    const std::string table8 =
        R"({"table_id":8,"workspace_id":"w","collection_id":"more","table_name":"more","chunk_bits":8})";

    // The summary names the table's id and collection when there is exactly one facet table. Its
    // collection_id comes from the scope and facet_collection_id from the table row; both are docs
    // here.
    const auto one = summarizeBundleJson(withRow("facet_tables", table7));
    EXPECT_EQ(one.facet_table_count, 1U);
    EXPECT_EQ(one.facet_table_id, 7U);
    EXPECT_EQ(one.facet_collection_id, "docs");
    EXPECT_EQ(one.scope_kind, "collection");
    EXPECT_EQ(one.collection_id, "docs");
    EXPECT_FALSE(one.exported_loomcore_version.has_value());

    std::string two = withRow("facet_tables", table7);
    // Puts the second row directly after the first, inside the same list, because withRow fills a
    // section with one row only.
    two.insert(two.find(table7) + table7.size(), "," + table8);
    const auto both = summarizeBundleJson(two);
    EXPECT_EQ(both.facet_table_count, 2U);
    // With two tables no single id or collection would be right, so both stay unset while the
    // count still reports 2.
    EXPECT_FALSE(both.facet_table_id.has_value());
    EXPECT_FALSE(both.facet_collection_id.has_value());

    std::string negative = table7;
    // The first 7 in the row is the value of table_id. A table_id of -1 is a well-formed integer,
    // but the summary refuses it with ValueOutOfRange, distinct from the Overflow given for
    // integers beyond 64 bits.
    negative.replace(negative.find("7"), 1, "-1");
    EXPECT_EQ(errorOf([&] { summarizeBundleJson(withRow("facet_tables", negative)); }),
              Error::ValueOutOfRange);

    // A compiled taxonomy bundle carries no stamp; an exported one does.
    std::string compiled = minimalBody();
    // The lengths 19 and 6 cover the whole member and the quoted value. This works because the
    // scope comes first in the minimal text and holds its only kind.
    compiled.replace(compiled.find("\"kind\":\"collection\""), 19, "\"kind\":\"taxonomies\"");
    compiled.replace(compiled.find("\"docs\""), 6, "null");
    const auto taxonomy = summarizeBundleJson(compiled);
    EXPECT_EQ(taxonomy.scope_kind, "taxonomies");
    EXPECT_FALSE(taxonomy.collection_id.has_value());
    EXPECT_FALSE(taxonomy.exported_loomcore_version.has_value());

    // Here the stamp, kind and schema_version follow the sections, unlike in the writer's order,
    // so the reader must not depend on member order. The values k and 9 are passed on as they
    // stand: neither reading nor summarizing refuses an unfamiliar kind or version.
    const auto stamped = summarizeBundleJson(minimalBody(
        R"("exported_with":{"loomcore_version":"1.7.6","bundle_schema_version":"2"},"kind":"k","schema_version":"9")"));
    EXPECT_EQ(stamped.exported_loomcore_version, "1.7.6");
    EXPECT_EQ(stamped.kind, "k");
    EXPECT_EQ(stamped.schema_version, "9");
}

} // namespace
} // namespace collections_io_json_test
