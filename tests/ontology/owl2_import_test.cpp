// N-Triples parsing, stable ids and names, the import with its projection and raw-graph rows, and
// the export, on scratch databases.
#include "ontology/owl2_import.hpp"

#include "base/errors.hpp"
#include "store/collections_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace owl2_import_test {
namespace {

using facet_sqlite::Database;
using owl2_import::ImportOptions;
using owl2_import::ImportSummary;
using owl2_import::TermKind;
using test_support::errorOf;
using test_support::lines;
using test_support::scalar;
using test_support::text;

// ---------------------------------------------------------------------------------------------
// Parsing

struct GoodLine {
    // The views point at string literals, so the table owns no text.
    std::string_view line;
    TermKind subject_kind;
    std::string_view subject;
    std::string_view predicate;
    TermKind object_kind;
    std::string_view object;
    // No value means the literal had no datatype at all, while an empty string means one was
    // written but is empty, as in ""^^<>. The same difference holds for the language: "chat"@
    // gives an empty tag.
    std::optional<std::string_view> datatype = std::nullopt;
    std::optional<std::string_view> language = std::nullopt;
};

TEST(NTriplesParse, AcceptedLines) {
    const GoodLine cases[] = {
        {"<s> <p> <o> .", TermKind::iri, "s", "p", TermKind::iri, "o"},
        {"_:b1 <p> _:b2.", TermKind::blank, "_:b1", "p", TermKind::blank, "_:b2"},
        {"<a b> <p> <o> .", TermKind::iri, "a b", "p", TermKind::iri, "o"},
        {"<> <p> <o> .", TermKind::iri, "", "p", TermKind::iri, "o"},
        {"<s><p>\"x\".", TermKind::iri, "s", "p", TermKind::literal, "x"},
        {"<s> <p> \"a\\tb\" .", TermKind::iri, "s", "p", TermKind::literal, "a\tb"},
        {"<s> <p> \"a\\r\\n\\\"\\\\\\b\" .", TermKind::iri, "s", "p", TermKind::literal,
         "a\r\n\"\\b"},
        {"<s> <p> \"caf\\u00e9\" .", TermKind::iri, "s", "p", TermKind::literal, "cafu00e9"},
        {"<s> <p> \"chat\"@fr .", TermKind::iri, "s", "p", TermKind::literal, "chat", std::nullopt,
         "fr"},
        {"<s> <p> \"chat\"@en-GB-x1.", TermKind::iri, "s", "p", TermKind::literal, "chat",
         std::nullopt, "en-GB-x1"},
        {"<s> <p> \"chat\"@ .", TermKind::iri, "s", "p", TermKind::literal, "chat", std::nullopt,
         ""},
        {"<s> <p> \"5\"^^<dt> .", TermKind::iri, "s", "p", TermKind::literal, "5", "dt"},
        {"<s> <p> \"\"^^<> .", TermKind::iri, "s", "p", TermKind::literal, "", ""},
        {"_: <p> \"<not an iri>\" .", TermKind::blank, "_:", "p", TermKind::literal,
         "<not an iri>"},
        {"_:a<b,\" <p> <o> .", TermKind::blank, "_:a<b,\"", "p", TermKind::iri, "o"},
        {"<s> <p> <o>\v.\f", TermKind::iri, "s", "p", TermKind::iri, "o"},
    };
    for (const GoodLine& c : cases) {
        SCOPED_TRACE(std::string(c.line));
        const owl2_import::Triple t = owl2_import::parseNTripleLine(c.line);
        EXPECT_EQ(t.subject.kind, c.subject_kind);
        EXPECT_EQ(t.subject.value, c.subject);
        EXPECT_EQ(t.predicate, c.predicate);
        EXPECT_EQ(t.object.kind, c.object_kind);
        EXPECT_EQ(t.object.value, c.object);
        EXPECT_EQ(t.object.datatype, c.datatype);
        EXPECT_EQ(t.object.language, c.language);
        // The untouched input is kept next to the decoded terms. The import stores it, and the
        // export writes it back.
        EXPECT_EQ(t.source_line, c.line);
    }
}

// A line and the error expected for it. The import tests run the same table through a whole
// import, so a new entry is checked there as well.
struct BadLine {
    std::string_view line;
    Error error;
};

// The malformed lines, each with the one error it must raise. Shared with the import tests.
const BadLine kBadLines[] = {
    {"<s> <p> <o> . # note", Error::TrailingContent},
    {"<s> <p> <o>", Error::ExpectedDot},
    {"<s> <p> <o> ,", Error::ExpectedDot},
    {"<s> <p> .", Error::InvalidTerm},
    {"<s> <p>", Error::UnexpectedEnd},
    {"\v\f", Error::UnexpectedEnd},
    {"\"lit\" <p> <o> .", Error::InvalidSubject},
    {"<s> _:p <o> .", Error::InvalidPredicate},
    {"<s> \"p\" <o> .", Error::InvalidPredicate},
    {"<s", Error::UnclosedIri},
    {"<s <p> <o> .", Error::InvalidTerm},
    {"<s> <p> <o .", Error::UnclosedIri},
    {"<s> <p> \"5\"^^<dt .", Error::UnclosedIri},
    {"<s> <p> \"5\"^^ <dt> .", Error::InvalidDatatype},
    {"<s> <p> \"5\"^^xsd:string .", Error::InvalidDatatype},
    {"<s> <p> \"5\"^^", Error::InvalidDatatype},
    {"<s> <p> \"5\"^<dt> .", Error::ExpectedDot},
    {"<s> <p> \"open .", Error::UnclosedLiteral},
    {"<s> <p> \"ends\\", Error::InvalidEscape},
    {"s <p> <o> .", Error::InvalidTerm},
    {"_x <p> <o> .", Error::InvalidTerm},
    {"<s> <p> <o> . .", Error::TrailingContent},
};

// The error depends on where parsing stops, not on what a reader might call the mistake. In "<s
// <p> <o> ." the first IRI runs to the first '>', so the subject is "s <p", the predicate is "o",
// and the dot then stands where an object should be: InvalidTerm, not UnclosedIri.
TEST(NTriplesParse, MalformedLinesRaiseTheirError) {
    for (const BadLine& c : kBadLines) {
        SCOPED_TRACE(std::string(c.line));
        EXPECT_EQ(errorOf([&] { owl2_import::parseNTripleLine(c.line); }), c.error);
    }
}

// The overload with an output parameter fills a triple the caller keeps, so fields that a new line
// does not mention must be reset. Left alone, the datatype of one literal would stick to the next.
TEST(NTriplesParse, ReusedTripleForgetsThePreviousLine) {
    owl2_import::Triple t;
    owl2_import::parseNTripleLine("<s> <p> \"x\"^^<dt> .", t);
    owl2_import::parseNTripleLine("_:b <q> \"y\"@de .", t);
    EXPECT_EQ(t.subject.kind, TermKind::blank);
    EXPECT_EQ(t.predicate, "q");
    EXPECT_EQ(t.object.value, "y");
    // "dt" came from the first line; the second has a language tag and no datatype.
    EXPECT_EQ(t.object.datatype, std::nullopt);
    EXPECT_EQ(t.object.language, "de");
    owl2_import::parseNTripleLine("<s> <p> <o> .", t);
    EXPECT_EQ(t.object.kind, TermKind::iri);
    // An IRI object has no language, so the "de" of the line before must be gone.
    EXPECT_EQ(t.object.language, std::nullopt);
}

// Trimming removes spaces, tabs and carriage returns, but not vertical tab or form feed, although
// the parser takes those for blanks. A line of just \v\f is therefore not skipped as empty; it
// reaches the parser and fails with UnexpectedEnd, as the table of bad lines expects.
TEST(NTriplesParse, TrimAndSkipRules) {
    EXPECT_EQ(owl2_import::trimLine("  <s> <p> <o> .\r"), "<s> <p> <o> .");
    EXPECT_EQ(owl2_import::trimLine("\t \r"), "");
    EXPECT_EQ(owl2_import::trimLine("\v<s> <p> <o> .\f"), "\v<s> <p> <o> .\f");
    EXPECT_TRUE(owl2_import::isSkippedLine(""));
    EXPECT_TRUE(owl2_import::isSkippedLine("# note"));
    // A '#' marks a comment only at the start of a line. After a statement the line goes to the
    // parser, which reports TrailingContent.
    EXPECT_FALSE(owl2_import::isSkippedLine("<s> <p> <o> . # note"));
}

// Hands out at most `step` bytes per read, to cut lines across reads.
class TrickleSource final : public owl2_import::ByteSource {
  public:
    // Keeps a view and no copy, so the text must outlive the source.
    TrickleSource(std::string_view text, std::size_t step) : text_(text), step_(step) {}
    std::size_t read(char* dst, std::size_t size) override {
        // The smallest of the room offered, the step and the text left. Once the text is used up
        // this is 0, which tells the reader that the input has ended.
        const std::size_t n = std::min({size, step_, text_.size()});
        std::copy_n(text_.data(), n, dst);
        // Moves past the bytes handed out, so the next read goes on where this one stopped.
        text_.remove_prefix(n);
        return n;
    }

  private:
    std::string_view text_;
    std::size_t step_;
};

// Collects the lines a reader yields with the given buffer size and read size. Errors of the
// reader pass through to the caller, which the tests for overlong lines need.
std::vector<std::string> readAll(std::string_view input, std::size_t buffer, std::size_t step) {
    TrickleSource source(input, step);
    owl2_import::LineReader reader(source, buffer);
    std::vector<std::string> out;
    // The loop ends when next() yields no value. An empty line is still a value, so blank lines do
    // not stop it.
    while (const auto line = reader.next()) {
        out.emplace_back(*line);
    }
    return out;
}

TEST(NTriplesLines, SplitsAtLfWhateverTheReadSizes) {
    using V = std::vector<std::string>;
    // With a step of 1 each line arrives in pieces, with 100 the room in the buffer is the limit,
    // and 3 lies between. The expected lines are the same for all three.
    for (const std::size_t step : {1, 3, 100}) {
        SCOPED_TRACE(step);
        // The last line counts even without an LF, and the blank line between "bb" and "ccc" is
        // reported.
        EXPECT_EQ(readAll("a\nbb\n\nccc", 8, step), (V{"a", "bb", "", "ccc"}));
        // The reader splits at LF only and leaves the CR in place; trimLine takes it off later.
        EXPECT_EQ(readAll("a\r\nb\n", 8, step), (V{"a\r", "b"}));
        EXPECT_EQ(readAll("", 8, step), V{});
        // One LF ends one empty line, and nothing is reported after it, whereas empty input has no
        // line at all.
        EXPECT_EQ(readAll("\n", 8, step), V{""});
        // Seven bytes and the LF fill the eight-byte buffer exactly.
        EXPECT_EQ(readAll("1234567\n1234567", 8, step), (V{"1234567", "1234567"}));
        // Eight bytes and the LF need nine, one more than the buffer holds.
        EXPECT_EQ(errorOf([&] { readAll("12345678\n", 8, step); }), Error::StreamTooLong);
        // Without an LF the limit is the same: eight bytes fill the buffer before the line is
        // known to be complete. The good line before it does not change the outcome.
        EXPECT_EQ(errorOf([&] { readAll("ok\n12345678", 8, step); }), Error::StreamTooLong);
    }
}

// ---------------------------------------------------------------------------------------------
// Ids, names, metadata

TEST(StableIds, KnownValues) {
    // These ids are stored in databases, so a change to the hash would detach new imports from
    // rows already written. The first value is 3608951213910773953 in decimal, the entity_id that
    // the people import below expects for "abc", and the third is 842683976294867170, the
    // relation_id of a, b, c. The first argument keeps ontology ids and graph ids of the same
    // parts apart.
    EXPECT_EQ(owl2_import::stableId("ontology-entity", {"abc"}), 0x321592020cddd0c1ULL);
    EXPECT_EQ(owl2_import::stableId("graph-entity", {"abc"}), 0x75494c0e6254cb2cULL);
    EXPECT_EQ(owl2_import::stableId("ontology-relation", {"a", "b", "c"}), 0x0bb1d09c98f820e2ULL);
    EXPECT_EQ(owl2_import::stableId("graph-relation", {"a", "b", "c"}), 0x21b720d8c9b352dbULL);
    // The separators keep part boundaries apart.
    EXPECT_NE(owl2_import::stableId("ontology-relation", {"ab", "", "c"}),
              owl2_import::stableId("ontology-relation", {"a", "b", "c"}));
}

// The name is what follows the last '#', '/' or ':', whichever comes latest: "a#b/c" gives "c" and
// "a/b#c" gives "c" too. When nothing follows that separator, or there is none, the whole IRI is
// the name, so a name is empty only for an empty IRI.
TEST(StableIds, LocalNames) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"http://ex.org/a#Person", "Person"},
        {"http://ex.org/a/Person", "Person"},
        {"urn:x:Person", "Person"},
        {"http://ex.org/a#b/c", "c"},
        {"http://ex.org/a/b#c", "c"},
        {"http://ex.org/", "http://ex.org/"},
        {"http://ex.org/a#", "http://ex.org/a#"},
        {"abc", "abc"},
        {"", ""},
        {"_:b1", "b1"},
    };
    for (const auto& [iri, local] : cases) {
        EXPECT_EQ(owl2_import::localNameAlloc(iri), local) << iri;
    }
}

TEST(StableIds, MetadataDocuments) {
    EXPECT_EQ(owl2_import::iriMetadata("abc"), R"({"iri":"abc"})");
    EXPECT_EQ(owl2_import::iriMetadata("a\"b\\c\td\x01/é"),
              "{\"iri\":\"a\\\"b\\\\c\\td\\u0001/é\"}");
    // Bytes that are not valid UTF-8 cannot stand in a JSON string, so the IRI turns into an array
    // of byte values: 97 is the 'a' and 255 the 0xff.
    EXPECT_EQ(owl2_import::iriMetadata("a\xff"), R"({"iri":[97,255]})");
    EXPECT_EQ(owl2_import::lineMetadata(7), R"({"line":7})");
    EXPECT_EQ(owl2_import::lineMetadata(1234567), R"({"line":1234567})");
}

// The map goes from type, NUL and name to the id of the holder. A claim tries the local name, then
// the local name with a hex suffix, then the full IRI, and takes the first that is free or already
// held by the same id. The steps below share one map, so their order matters.
TEST(StableIds, NameClaimsFallBackPerType) {
    owl2_import::NameMap names;
    EXPECT_EQ(owl2_import::claimName(names, "T", "http://a/Person", 1, 0x1a).name, "Person");
    // Same IRI again keeps its name; another IRI with the same local name gets the suffix.
    EXPECT_EQ(owl2_import::claimName(names, "T", "http://a/Person", 1, 0x1a).name, "Person");
    // "Person" belongs to id 1, so id 2 falls back to the suffix, which is the last argument in
    // lower-case hex: 0xbeef gives "__beef".
    EXPECT_EQ(owl2_import::claimName(names, "T", "http://b/Person", 2, 0xbeef).name,
              "Person__beef");
    EXPECT_EQ(owl2_import::claimName(names, "T", "http://b/Person", 2, 0xbeef).name,
              "Person__beef");
    // Another type has its own names.
    EXPECT_EQ(owl2_import::claimName(names, "U", "http://b/Person", 2, 0xbeef).name, "Person");
    // Both taken: the IRI itself, taken over from any holder.
    names[std::string("T\0Person__c0de", 14)] = 9;
    // "Person" is held by id 1, and the line above gave "Person__c0de" to id 9, so both shorter
    // names are gone for id 3.
    EXPECT_EQ(owl2_import::claimName(names, "T", "http://c/Person", 3, 0xc0de).name,
              "http://c/Person");
    // The explicit length is needed because the key contains a NUL: one byte for the type, one for
    // the NUL and 15 for the IRI make 17.
    EXPECT_EQ(names.at(std::string("T\0http://c/Person", 17)), 3u);
    const auto claim = owl2_import::claimName(names, "T", "http://d/Q", 4, 4);
    // claimed_key names the map entry that this call added. The repeated claim below finds its
    // entry in place and reports an empty key.
    EXPECT_EQ(claim.claimed_key, std::string("T\0Q", 3));
    EXPECT_EQ(owl2_import::claimName(names, "T", "http://d/Q", 4, 4).claimed_key, "");
}

// ---------------------------------------------------------------------------------------------
// Import

ImportSummary importText(const Database& db, std::string_view workspace, std::string_view ontology,
                         std::string_view input, ImportOptions options = {}) {
    // Source, reader and import are chained for one call. With default options the import replaces
    // the ontology's earlier content and writes no raw graph rows.
    owl2_import::StringSource source(input);
    owl2_import::LineReader reader(source);
    return owl2_import::importNTriplesReader(db, workspace, ontology, reader, options);
}

// Returns the whole export as one string, so tests can compare it with the input text.
std::string exportText(const Database& db, std::string_view ontology) {
    std::string out;
    owl2_import::StringSink sink(out);
    owl2_import::exportNTriplesWriter(db, ontology, sink);
    return out;
}

constexpr std::string_view kPeople =
    "# people\n"
    "<a> <b> <c> .\n"
    "\n"
    "<http://ex.org/x> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://ex.org/Person> .\n"
    "<http://ex.org/x> <http://www.w3.org/2000/01/rdf-schema#label> \"caf\\u00e9\"@fr .\n"
    "<abc> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> "
    "<http://www.w3.org/2002/07/owl#Class> .\n";

// Also writes the raw graph tables (entities_raw and relations_raw), which a default import leaves
// out. Without merge, the earlier content of the ontology is replaced.
ImportOptions materialized(bool merge = false) {
    ImportOptions options;
    options.materialize_graph = true;
    options.merge = merge;
    return options;
}

// Follows one small input through the tables the import fills and back out through the export. The
// row values are exact, so a change to ids, names or metadata shows up here first.
TEST(NTriplesImport, PeopleFixtureRows) {
    const Database db = test_support::schemaDb();
    const ImportSummary s = importText(db, "w1", "w1::o", kPeople, materialized());
    EXPECT_EQ(s.ontology_id, "w1::o");
    EXPECT_EQ(s.triples, 4u);
    EXPECT_EQ(s.classes, 1u);
    EXPECT_EQ(s.object_properties, 0u);
    EXPECT_EQ(s.datatype_properties, 0u);
    // Only <a> <b> <c> makes a relation. The two type statements set entity types instead, and the
    // label has a literal as its object.
    EXPECT_EQ(s.ontology_relations, 1u);
    EXPECT_EQ(s.graph_relations, 1u);

    EXPECT_EQ(lines(db, "SELECT triple_index, subject_kind, subject, object_kind, object_value, "
                        "object_datatype, object_language, metadata_json FROM ontology_triples_raw "
                        "WHERE ontology_id = 'w1::o' ORDER BY triple_index"),
              (std::vector<std::string>{
                  "1|'iri'|'a'|'iri'|'c'|NULL|NULL|'{\"line\":2}'",
                  "2|'iri'|'http://ex.org/x'|'iri'|'http://ex.org/Person'|NULL|NULL|'{\"line\":4}'",
                  "3|'iri'|'http://ex.org/x'|'literal'|'cafu00e9'|NULL|'fr'|'{\"line\":5}'",
                  "4|'iri'|'abc'|'iri'|'http://www.w3.org/2002/07/owl#Class'|NULL|NULL|"
                  "'{\"line\":6}'",
              }));
    // Ontology relations refer to their endpoints by hashed ids, which can be computed from the
    // IRIs without reading the table.
    EXPECT_EQ(lines(db, "SELECT relation_id, edge_type, source_entity_id, target_entity_id, "
                        "metadata_json FROM ontology_relations_raw"),
              (std::vector<std::string>{
                  "842683976294867170|'b'|" +
                  std::to_string(owl2_import::stableId("ontology-entity", {"a"})) + "|" +
                  std::to_string(owl2_import::stableId("ontology-entity", {"c"})) +
                  "|'{\"iri\":\"b\"}'"}));
    EXPECT_EQ(
        lines(db, "SELECT entity_id, entity_type, name, metadata_json FROM "
                  "ontology_entities_raw WHERE name = 'abc'"),
        (std::vector<std::string>{"3608951213910773953|'owl_class'|'abc'|'{\"iri\":\"abc\"}'"}));
    EXPECT_EQ(text(db, "SELECT entity_type FROM ontology_entities_raw WHERE name = 'x'"), "Person");
    EXPECT_EQ(lines(db, "SELECT entity_type, label, metadata_json FROM ontology_entity_types "
                        "WHERE entity_type = 'Person'"),
              (std::vector<std::string>{"'Person'|'Person'|'{\"iri\":\"http://ex.org/Person\"}'"}));
    // One edge type only: neither the type statements nor the label with its literal object
    // registered a predicate.
    EXPECT_EQ(lines(db, "SELECT edge_type, directed, source_entity_type, metadata_json FROM "
                        "ontology_edge_types WHERE ontology_id = 'w1::o'"),
              (std::vector<std::string>{"'b'|1|NULL|'{\"iri\":\"b\"}'"}));

    // Raw graph rows have small ids in the order in which the entities were first needed, not the
    // hashed ids of the ontology tables. The class "abc" gets no raw row.
    EXPECT_EQ(lines(db, "SELECT entity_id, workspace_id, ontology_id, external_id, entity_type, "
                        "name FROM entities_raw ORDER BY entity_id"),
              (std::vector<std::string>{
                  "1|'w1'|'w1::o'|'a'|'owl_resource'|'a'",
                  "2|'w1'|'w1::o'|'c'|'owl_resource'|'c'",
                  "3|'w1'|'w1::o'|'http://ex.org/x'|'Person'|'x'",
              }));
    // The external id is the three IRIs in angle brackets, joined without blanks. The endpoints 1
    // and 2 are the raw ids of "a" and "c" from the rows above.
    EXPECT_EQ(lines(db, "SELECT relation_id, workspace_id, external_id, edge_type, "
                        "source_entity_id, target_entity_id, valid_from, metadata_json "
                        "FROM relations_raw"),
              (std::vector<std::string>{"1|'w1'|'<a><b><c>'|'b'|1|2|NULL|'{\"iri\":\"b\"}'"}));
    // No ontology name was given in the options, so the ontology id serves as its name.
    EXPECT_EQ(text(db, "SELECT workspace_id || '|' || name || '|' || source_kind || '|' || "
                       "version || '|' || metadata_json || '|' || frozen FROM ontologies "
                       "WHERE ontology_id = 'w1::o'"),
              "w1|w1::o|owl2|1.0.0|{\"format\":\"ntriples\"}|0");
    // The workspace and its default ontology came with the import.
    EXPECT_EQ(text(db, "SELECT label FROM workspaces WHERE workspace_id = 'w1'"), "w1");
    EXPECT_EQ(text(db, "SELECT default_ontology_id FROM workspace_settings WHERE workspace_id = "
                       "'w1'"),
              "w1::default");
    EXPECT_EQ(
        lines(db, "SELECT namespace, label FROM ontology_namespaces WHERE ontology_id = "
                  "'w1::o' ORDER BY namespace"),
        (std::vector<std::string>{"'owl'|'OWL'", "'rdf'|'RDF'", "'rdfs'|'RDFS'", "'xsd'|'XSD'"}));

    EXPECT_EQ(exportText(db, "w1::o"),
              "<a> <b> <c> .\n"
              "<http://ex.org/x> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> "
              "<http://ex.org/Person> .\n"
              "<http://ex.org/x> <http://www.w3.org/2000/01/rdf-schema#label> "
              "\"caf\\u00e9\"@fr .\n"
              "<abc> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> "
              "<http://www.w3.org/2002/07/owl#Class> .\n");
}

// Covers what the people input leaves out: property declarations, a class declared through rdfs,
// an ontology header, and blank nodes as subject and as object.
TEST(NTriplesImport, ProjectionOfPropertiesClassesAndBlankNodes) {
    const Database db = test_support::schemaDb();
    const ImportSummary s =
        importText(db, "w", "o",
                   "<http://ex.org/knows> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> "
                   "<http://www.w3.org/2002/07/owl#ObjectProperty> .\n"
                   "<http://ex.org/age> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> "
                   "<http://www.w3.org/2002/07/owl#DatatypeProperty> .\n"
                   "<http://ex.org/Dog> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> "
                   "<http://www.w3.org/2000/01/rdf-schema#Class> .\n"
                   "<http://ex.org/Dog> <http://www.w3.org/2000/01/rdf-schema#subClassOf> "
                   "<http://ex.org/Animal> .\n"
                   "<http://ex.org/ont> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> "
                   "<http://www.w3.org/2002/07/owl#Ontology> .\n"
                   "_:r <http://ex.org/knows> <http://ex.org/Dog> .\n"
                   "<http://ex.org/rex> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> _:c .\n",
                   materialized());
    EXPECT_EQ(s.triples, 7u);
    EXPECT_EQ(s.classes, 1u);
    EXPECT_EQ(s.object_properties, 1u);
    EXPECT_EQ(s.datatype_properties, 1u);
    // The three are the subClassOf statement, the "knows" statement and the type statement of rex.
    // The last one counts because its object is a blank node, which cannot name a type.
    EXPECT_EQ(s.ontology_relations, 3u);
    // Only the IRI-to-IRI statement reaches the raw graph.
    EXPECT_EQ(s.graph_relations, 1u);

    // "type" is an edge type here only because of the statement about rex. Type statements with an
    // IRI as object do not register it.
    EXPECT_EQ(lines(db, "SELECT edge_type, directed, metadata_json FROM ontology_edge_types "
                        "ORDER BY edge_type"),
              (std::vector<std::string>{"'knows'|1|'{\"iri\":\"http://ex.org/knows\"}'",
                                        "'subClassOf'|1|'{\"iri\":\"http://www.w3.org/2000/01/"
                                        "rdf-schema#subClassOf\"}'",
                                        "'type'|1|'{\"iri\":\"http://www.w3.org/1999/02/"
                                        "22-rdf-syntax-ns#type\"}'"}));
    // A datatype property becomes a dimension in the namespace owl_datatype and no edge type, so
    // "age" is absent from the rows above.
    EXPECT_EQ(lines(db, "SELECT namespace, dimension, value_type, is_multi, hierarchy_kind, "
                        "metadata_json FROM ontology_dimensions WHERE ontology_id = 'o'"),
              (std::vector<std::string>{
                  "'owl_datatype'|'age'|'text'|1|'flat'|'{\"iri\":\"http://ex.org/age\"}'"}));
    EXPECT_EQ(text(db, "SELECT label FROM ontology_namespaces WHERE namespace = 'owl_datatype'"),
              "OWL Datatype Properties");
    // Dog was declared a class, then used in a relation: the later statement decides its type.
    EXPECT_EQ(lines(db, "SELECT name, entity_type FROM ontology_entities_raw ORDER BY name"),
              (std::vector<std::string>{"'Animal'|'owl_resource'", "'Dog'|'owl_resource'",
                                        "'age'|'owl_datatype_property'", "'c'|'owl_blank_node'",
                                        "'knows'|'owl_object_property'", "'r'|'owl_blank_node'",
                                        "'rex'|'owl_resource'"}));
    // The id is hashed from "_:r" with its prefix, although the stored name is just "r".
    EXPECT_EQ(scalar(db, "SELECT entity_id FROM ontology_entities_raw WHERE name = 'r'"),
              static_cast<std::int64_t>(owl2_import::stableId("ontology-entity", {"_:r"})));
    // Dog and Animal come from the subClassOf statement, subject first. Properties and blank nodes
    // get no raw row.
    EXPECT_EQ(lines(db, "SELECT external_id, entity_type FROM entities_raw ORDER BY entity_id"),
              (std::vector<std::string>{"'http://ex.org/Dog'|'owl_resource'",
                                        "'http://ex.org/Animal'|'owl_resource'"}));
    // The seeded types keep their labels; a type the session meets first is labelled by its name.
    EXPECT_EQ(lines(db, "SELECT entity_type, label FROM ontology_entity_types WHERE ontology_id = "
                        "'o' ORDER BY entity_type"),
              (std::vector<std::string>{
                  "'owl_blank_node'|'OWL Blank Node'", "'owl_class'|'OWL Class'",
                  "'owl_datatype_property'|'owl_datatype_property'",
                  "'owl_object_property'|'owl_object_property'", "'owl_resource'|'OWL Resource'"}));
}

// An IRI met again is written again whenever its row would change: the last statement decides
// its type in the ontology and in the raw graph, within one import and across a merge.
TEST(NTriplesImport, AnIriMetAgainTakesTheTypeOfItsLastStatement) {
    const Database db = test_support::schemaDb();
    const std::string type = " <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> ";
    // Reads both projections at once, so that a type updated in one table but not in the other is
    // noticed. The raw rows include their ids, which shows whether an update kept the row.
    const auto rows = [&] {
        return std::pair(lines(db, "SELECT name, entity_type FROM ontology_entities_raw "
                                   "WHERE ontology_id = 'o' ORDER BY name"),
                         lines(db, "SELECT entity_id, external_id, entity_type, name FROM "
                                   "entities_raw ORDER BY entity_id"));
    };
    // The type of x goes Person, owl_resource, Person, owl_resource, as a plain relation at either
    // end makes it a resource again. For y it goes from owl_resource to Dog, and the repeated last
    // statement changes nothing. Remembering merely that an IRI had been written would leave the
    // types of its first statement in place.
    importText(db, "w", "o",
               "<http://ex.org/x>" + type + "<http://ex.org/Person> .\n" +
                   "<http://ex.org/x> <http://ex.org/p> <http://ex.org/y> .\n" +
                   "<http://ex.org/x>" + type + "<http://ex.org/Person> .\n" +
                   "<http://ex.org/y> <http://ex.org/p> <http://ex.org/x> .\n" +
                   "<http://ex.org/y>" + type + "<http://ex.org/Dog> .\n" + "<http://ex.org/y>" +
                   type + "<http://ex.org/Dog> .\n",
               materialized());
    EXPECT_EQ(rows(), std::pair(std::vector<std::string>{"'x'|'owl_resource'", "'y'|'Dog'"},
                                std::vector<std::string>{"1|'http://ex.org/x'|'owl_resource'|'x'",
                                                         "2|'http://ex.org/y'|'Dog'|'y'"}));
    // A merge starts from the stored rows, which it has not written itself.
    importText(db, "w", "o",
               "<http://ex.org/x>" + type + "<http://ex.org/Person> .\n" +
                   "<http://ex.org/y> <http://ex.org/p> <http://ex.org/z> .\n",
               materialized(true));
    // The merge turns x from owl_resource into Person and y from Dog into owl_resource, on the
    // same raw ids 1 and 2. Only z is new and gets 3.
    EXPECT_EQ(rows(),
              std::pair(std::vector<std::string>{"'x'|'Person'", "'y'|'owl_resource'",
                                                 "'z'|'owl_resource'"},
                        std::vector<std::string>{"1|'http://ex.org/x'|'Person'|'x'",
                                                 "2|'http://ex.org/y'|'owl_resource'|'y'",
                                                 "3|'http://ex.org/z'|'owl_resource'|'z'"}));
}

// Three imports in a row on one ontology: a first one, a merge that appends, and a replace that
// starts over. Each check depends on the imports before it.
TEST(NTriplesImport, ReplaceMergeAndTripleIndexes) {
    const Database db = test_support::schemaDb();
    importText(db, "w", "o", "<s1> <p> <o> .\n<s2> <p> <o> .\n<s3> <p> <o> .\n");
    ImportOptions merge;
    merge.merge = true;
    // A merge goes on after the highest stored index, so the new statements get 4 and 5. The last
    // line has no LF here, yet the export below ends it with one.
    importText(db, "w", "o", "<s4> <p> <o> .\n<s5> <p> <o> .", merge);
    EXPECT_EQ(lines(db, "SELECT triple_index, subject FROM ontology_triples_raw ORDER BY 1"),
              (std::vector<std::string>{"1|'s1'", "2|'s2'", "3|'s3'", "4|'s4'", "5|'s5'"}));
    EXPECT_EQ(exportText(db, "o"), "<s1> <p> <o> .\n<s2> <p> <o> .\n<s3> <p> <o> .\n"
                                   "<s4> <p> <o> .\n<s5> <p> <o> .\n");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM ontology_relations_raw"), 5);

    // Without merge the old statements and relations go first, and numbering starts at 1 again.
    importText(db, "w", "o", "<t> <p> <o> .\n");
    EXPECT_EQ(lines(db, "SELECT triple_index, subject FROM ontology_triples_raw"),
              (std::vector<std::string>{"1|'t'"}));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM ontology_relations_raw"), 1);
    // Types survive a replace.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM ontology_edge_types WHERE edge_type = 'p'"), 1);
}

// An input without statements is still a full import: the ontology and its seeded types are
// registered and committed.
TEST(NTriplesImport, EmptyStreamCommitsTheRegistryRows) {
    const Database db = test_support::schemaDb();
    const ImportSummary s = importText(db, "w", "o", "# only a comment\n\n  \r\n");
    EXPECT_EQ(s.triples + s.classes + s.ontology_relations + s.graph_relations, 0u);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM ontologies WHERE ontology_id = 'o'"), 1);
    // The seeded types are owl_blank_node, owl_class and owl_resource.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM ontology_entity_types WHERE ontology_id = 'o'"), 3);
    EXPECT_EQ(exportText(db, "o"), "");
    // An unknown ontology id exports as empty text and raises no error.
    EXPECT_EQ(exportText(db, "no-such-ontology"), "");
}

// The import replaces, so by the time a bad line turns up the old rows may already be deleted and
// new ones written. All of that must be undone, and the database must be ready for the next
// import.
TEST(NTriplesImport, MalformedLineKeepsThePreviousImport) {
    const Database db = test_support::schemaDb();
    importText(db, "w", "o", "<s> <p> <o> .\n", materialized());
    const std::string before = exportText(db, "o");
    // Four tables in one list; the letter in front tells apart rows of different tables that share
    // an id.
    const auto snapshot = [&] {
        return lines(db, "SELECT 'e', entity_id, name FROM entities_raw UNION ALL "
                         "SELECT 'r', relation_id, external_id FROM relations_raw UNION ALL "
                         "SELECT 'o', entity_id, name FROM ontology_entities_raw UNION ALL "
                         "SELECT 't', triple_index, source_line FROM ontology_triples_raw");
    };
    const auto rows_before = snapshot();
    for (const BadLine& c : kBadLines) {
        SCOPED_TRACE(std::string(c.line));
        // A good statement comes first, so the failure does not hit an import that has read
        // nothing yet.
        const std::string input = "<n> <q> <m> .\n" + std::string(c.line) + "\n";
        EXPECT_EQ(errorOf([&] { importText(db, "w", "o", input, materialized()); }), c.error);
        // The loop reuses one database, so a transaction left open by one case would disturb the
        // next.
        EXPECT_TRUE(db.inAutocommit());
        EXPECT_EQ(snapshot(), rows_before);
    }
    // The filler alone is as long as the line buffer, so the line cannot fit whatever stands
    // around it. This error comes from the reader, not from the parser, and must roll back in the
    // same way.
    const std::string overlong =
        "<s> <p> \"" + std::string(owl2_import::kLineBufferSize, 'x') + "\" .\n";
    EXPECT_EQ(errorOf([&] { importText(db, "w", "o", overlong, materialized()); }),
              Error::StreamTooLong);
    EXPECT_EQ(snapshot(), rows_before);
    EXPECT_EQ(exportText(db, "o"), before);
}

// An ontology id is global across workspaces, so the import has to check the owner before it
// replaces anything.
TEST(NTriplesImport, OntologyOfAnotherWorkspaceIsRefused) {
    const Database db = test_support::schemaDb();
    importText(db, "w1", "shared-name", "<s> <p> <o> .\n");
    EXPECT_EQ(errorOf([&] { importText(db, "w2", "shared-name", "<x> <y> <z> .\n"); }),
              Error::WorkspaceMismatch);
    EXPECT_EQ(exportText(db, "shared-name"), "<s> <p> <o> .\n");
    // The refused import leaves no trace of the workspace it was called for.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM workspaces WHERE workspace_id = 'w2'"), 0);

    // A shared ontology (no workspace) stays writable from any workspace.
    collections_sqlite::OntologySpec shared;
    // No workspace_id is set, and that is what makes the ontology shared.
    shared.ontology_id = "common";
    shared.name = "common";
    collections_sqlite::ensureOntology(db, shared);
    importText(db, "w2", "common", "<x> <y> <z> .\n");
    EXPECT_EQ(exportText(db, "common"), "<x> <y> <z> .\n");
}

// The import ensures its workspace and labels a new one with its id. A workspace that already
// exists must keep the label it has.
TEST(NTriplesImport, StoredWorkspaceLabelSurvives) {
    const Database db = test_support::schemaDb();
    collections_sqlite::WorkspaceSpec spec;
    spec.workspace_id = "w";
    spec.label = "My Team";
    collections_sqlite::ensureWorkspace(db, spec);
    importText(db, "w", "o", "<s> <p> <o> .\n");
    EXPECT_EQ(text(db, "SELECT label FROM workspaces WHERE workspace_id = 'w'"), "My Team");
}

TEST(NTriplesImport, RawRowsStayLocalToTheirWorkspace) {
    const Database db = test_support::schemaDb();
    importText(db, "w1", "w1::o", kPeople, materialized());
    // Both halves of the UNION need the same nine columns. created_at is among them, so a change
    // of the stored time counts as a difference too.
    const auto w1_rows = [&] {
        return lines(db, "SELECT entity_id, workspace_id, ontology_id, external_id, "
                         "entity_type, name, confidence, metadata_json, created_at FROM "
                         "entities_raw WHERE workspace_id = 'w1' UNION ALL "
                         "SELECT relation_id, workspace_id, ontology_id, external_id, edge_type, "
                         "source_entity_id, target_entity_id, metadata_json, created_at FROM "
                         "relations_raw WHERE workspace_id = 'w1'");
    };
    const auto w1_before = w1_rows();

    // A store writer in another workspace still gets a small id.
    collections_sqlite::EntityRawAutoSpec other;
    other.workspace_id = "w2";
    // The ontology belongs to w1 while the entity is filed under w2: the workspace, not the
    // ontology, decides whose row it is.
    other.ontology_id = "w1::o";
    other.external_id = "manual";
    other.entity_type = "Thing";
    other.name = "manual";
    collections_sqlite::WorkspaceSpec w2;
    w2.workspace_id = "w2";
    collections_sqlite::ensureWorkspace(db, w2);
    EXPECT_LT(collections_sqlite::upsertEntityRawAuto(db, other), 1ULL << 32);
    // sqlite_sequence remembers the largest id given out by each AUTOINCREMENT table, and new ids
    // continue from there. If the import had stored its 64-bit hashes as raw ids, the counter
    // would have jumped far beyond 2^32 for all later writers.
    EXPECT_LT(scalar(db, "SELECT MAX(seq) FROM sqlite_sequence"), 1LL << 32);

    importText(db, "w2", "w2::o", kPeople, materialized());
    // The filter on the ontology leaves out the row "manual", which w2 stored under w1::o.
    EXPECT_EQ(lines(db, "SELECT external_id, entity_type, name FROM entities_raw WHERE "
                        "workspace_id = 'w2' AND ontology_id = 'w2::o' ORDER BY entity_id"),
              (std::vector<std::string>{"'a'|'owl_resource'|'a'", "'c'|'owl_resource'|'c'",
                                        "'http://ex.org/x'|'Person'|'x'"}));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM relations_raw WHERE workspace_id = 'w2'"), 1);
    // Importing the same IRIs for w2 must create rows of its own and leave those of w1 untouched.
    EXPECT_EQ(w1_rows(), w1_before);

    // A merge re-import finds the same rows.
    importText(db, "w1", "w1::o", kPeople, materialized(true));
    EXPECT_EQ(w1_rows(), w1_before);
    EXPECT_LT(scalar(db, "SELECT MAX(seq) FROM sqlite_sequence"), 1LL << 32);
}

// Names in the raw graph are unique per type within a workspace, so two IRIs with the same local
// name, or an IRI and a stored entity, must not end up in one row.
TEST(NTriplesImport, RawNamesNeverMergeTwoIris) {
    const Database db = test_support::schemaDb();
    // A raw entity of the workspace already holds the name "Person" of this type.
    collections_sqlite::WorkspaceSpec w;
    w.workspace_id = "w";
    // Creates the ontology "w::default", which the held entity refers to below.
    w.bootstrap_default_ontology = true;
    collections_sqlite::ensureWorkspace(db, w);
    collections_sqlite::EntityRawAutoSpec held;
    held.workspace_id = "w";
    held.ontology_id = "w::default";
    held.external_id = "crm:42";
    // This is the type the import gives to the ends of a plain relation. Names are claimed per
    // type, so with another type there would be no conflict.
    held.entity_type = "owl_resource";
    held.name = "Person";
    const std::uint64_t held_id = collections_sqlite::upsertEntityRawAuto(db, held);

    importText(db, "w", "o",
               "<http://a.org/Person> <http://ex.org/p> <http://b.org/Person> .\n"
               "<http://a.org/Person> <http://ex.org/q> <http://b.org/Person> .\n",
               materialized());
    // Rebuilds the suffix the import uses: the graph-entity hash of the IRI in lower-case hex,
    // without leading zeros.
    const auto hex = [](std::string_view iri) {
        // A 64-bit value has at most 16 hex digits, plus the closing NUL.
        char buf[17];
        std::snprintf(
            buf, sizeof buf, "%llx",
            static_cast<unsigned long long>(owl2_import::stableId("graph-entity", {iri})));
        return std::string(buf);
    };
    // The second statement finds both rows again by IRI and keeps their names.
    EXPECT_EQ(lines(db, "SELECT external_id, name FROM entities_raw ORDER BY entity_id"),
              (std::vector<std::string>{
                  "'crm:42'|'Person'",
                  "'http://a.org/Person'|'Person__" + hex("http://a.org/Person") + "'",
                  "'http://b.org/Person'|'Person__" + hex("http://b.org/Person") + "'"}));
    // Same endpoints but different predicates, p and q, so these are two relations.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM relations_raw"), 2);
    // The entity that was there first keeps its plain name; the two imported IRIs both had to give
    // way.
    EXPECT_EQ(
        text(db, "SELECT name FROM entities_raw WHERE entity_id = " + std::to_string(held_id)),
        "Person");
}

// Ontology names are stricter than raw graph names: the test above shows stored raw names being
// respected, while here a stored ontology name stops the merge.
TEST(NTriplesImport, MergeMeetingAStoredOntologyNameFails) {
    const Database db = test_support::schemaDb();
    importText(db, "w", "o", "<http://a.org/Person> <http://ex.org/p> <x> .\n");
    ImportOptions merge;
    merge.merge = true;
    // Name claims start empty, so the second IRI claims "Person" again and hits the stored row.
    EXPECT_EQ(errorOf([&] {
                  importText(db, "w", "o", "<http://b.org/Person> <http://ex.org/p> <x> .\n",
                             merge);
              }),
              Error::StepFailed);
    // The failed merge is rolled back as a whole, so the one statement of the first import is all
    // there is.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM ontology_triples_raw"), 1);
}

TEST(NTriplesImport, EdgeTypeLosesItsEndpointTypes) {
    const Database db = test_support::schemaDb();
    // Creates the ontology without any statement, so the edge type below has an ontology to belong
    // to.
    importText(db, "w", "o", "");
    collections_sqlite::EdgeTypeSpec edge;
    edge.ontology_id = "o";
    edge.edge_type = "p";
    edge.source_entity_type = "A";
    edge.target_entity_type = "B";
    edge.directed = false;
    collections_sqlite::ensureEdgeType(db, edge);
    ImportOptions merge;
    merge.merge = true;
    // Using p as a predicate writes its edge type again, now as the import sees it: directed and
    // without endpoint types. This overwrites the undirected A to B definition stored above.
    importText(db, "w", "o", "<s> <p> <o> .\n", merge);
    EXPECT_EQ(lines(db, "SELECT directed, source_entity_type, target_entity_type FROM "
                        "ontology_edge_types WHERE edge_type = 'p'"),
              (std::vector<std::string>{"1|NULL|NULL"}));
}

// The import takes the ontology over even when the stream is empty: it clears the frozen flag,
// sets the source kind to owl2 and applies the name from the options.
TEST(NTriplesImport, FrozenOntologyIsUnfrozenAndRenamed) {
    const Database db = test_support::schemaDb();
    collections_sqlite::WorkspaceSpec w;
    w.workspace_id = "w";
    collections_sqlite::ensureWorkspace(db, w);
    collections_sqlite::OntologySpec spec;
    spec.ontology_id = "o";
    spec.workspace_id = "w";
    spec.name = "old";
    spec.frozen = true;
    collections_sqlite::ensureOntology(db, spec);
    ImportOptions options;
    options.ontology_name = "New Name";
    importText(db, "w", "o", "", options);
    EXPECT_EQ(text(db, "SELECT name || '|' || frozen || '|' || source_kind FROM ontologies WHERE "
                       "ontology_id = 'o'"),
              "New Name|0|owl2");
}

TEST(NTriplesImport, ExportWritesNullLinesAsEmpty) {
    const Database db = test_support::schemaDb();
    importText(db, "w", "o", "");
    // Index 2 is inserted before index 1, so the expected text also depends on the export sorting
    // by triple_index. The row with the empty source line still gets its LF, which leaves an empty
    // line at the end.
    db.exec("INSERT INTO ontology_triples_raw(ontology_id, triple_index, subject_kind, subject, "
            "predicate, object_kind, object_value, source_line) VALUES "
            "('o', 2, 'iri', 's', 'p', 'iri', 'o', ''), ('o', 1, 'iri', 's', 'p', 'iri', 'o', "
            "'<x> <y> <z> .')");
    EXPECT_EQ(exportText(db, "o"), "<x> <y> <z> .\n\n");
}

TEST(NTriplesImport, StatementsUseIndexes) {
    const Database db = test_support::schemaDb();
    namespace s = owl2_import::sql;
    // Every replace runs the delete statements, so a full scan there would make its cost grow with
    // the rows of all other ontologies. The expected names include indexes that SQLite names
    // itself, so changing the constraints of these tables can require new names here.
    const test_support::IndexedPlan plans[] = {
        {std::string(s::kGraphNamesSql), "entities_raw", "entities_raw", false},
        {std::string(s::kTripleBaseSql), "ontology_triples_raw",
         "sqlite_autoindex_ontology_triples_raw_1", false},
        {std::string(s::kExportSql), "ontology_triples_raw",
         "sqlite_autoindex_ontology_triples_raw_1", false},
        {std::string(s::kDeleteTriplesSql), "ontology_triples_raw",
         "sqlite_autoindex_ontology_triples_raw_1", false},
        {std::string(s::kDeleteOntologyRelationsSql), "ontology_relations_raw",
         "ontology_relations_raw_target_idx", false},
        {std::string(s::kDeleteOntologyEntitiesSql), "ontology_entities_raw",
         "sqlite_autoindex_ontology_entities_raw_1", false},
        {std::string(s::kDeleteRawEntitiesSql), "entities_raw", "entities_raw_ontology_idx", false},
        {std::string(s::kDeleteRawRelationsSql), "relations_raw", "relations_raw", false},
    };
    test_support::expectIndexedPlans(db, plans);
}

} // namespace
} // namespace owl2_import_test
