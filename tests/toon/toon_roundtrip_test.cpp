// Documents the system writes, read back through the decoder: what each field comes back as.
#include "toon/decoder.hpp"

#include "graph/graph_sqlite_toon.hpp"
#include "search/facet_sqlite_facets.hpp"
#include "search/facet_store.hpp"
#include "store/facet_sqlite.hpp"
#include "toon/value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace toon_roundtrip_test {
namespace {

using facet_sqlite::Database;
using toon::decoder::decodeAlloc;
using toon::value::Tag;
using toon::value::Value;

// Taken by value and moved on, so a literal or a moved string ends up in the tree without a second
// copy of its text.
Value str(std::string text) {
    return Value::string(std::move(text));
}
Value i64(std::int64_t n) {
    return Value::integer(n);
}

// A confidence of exactly 1.0 is written "1", and the decoder types that text as an integer; any
// other confidence keeps its fraction and reads back as a float. Readers that want a number must
// take both.
TEST(ToonRoundTrip, GraphPathDocumentReadsBackWithAWholeConfidenceAsAnInteger) {
    Database db = Database::openInMemory();
    // The in-memory database starts empty, so the schema has to be applied before the inserts
    // below can name its tables.
    db.applyStandaloneSchema();
    // Two relations chain Ada (1) to Bob (2) to Acme Ltd (3), with no direct link from 1 to 3, so
    // the path needs both. One confidence is whole and the other is 0.25, which binary floating
    // point holds exactly, so the decoded value can be compared for equality.
    db.exec(R"SQL(
INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, metadata_json) VALUES
  (1, 'default', 'person', 'Ada', '{}'), (2, 'default', 'person', 'Bob', '{}'),
  (3, 'default', 'org', 'Acme Ltd', '{}');
INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, target_id,
                           confidence) VALUES
  (10, 'default', 'knows', 1, 2, 1.0), (11, 'default', 'works at', 2, 3, 0.25);
)SQL");
    const std::string text = graph_sqlite::shortestPathToon(db, "Ada", "Acme Ltd", std::nullopt, 4);
    // Checks the raw text before any decoding: the row must end in a bare "1" followed by a
    // newline, so "1.0" would fail here even if the decoder read it as the same number.
    EXPECT_NE(text.find("\n  10\tknows\t1\tAda\t2\tBob\t1\n"), std::string::npos) << text;

    // Confidence is passed as a ready-made Value because its type differs by row: an integer for
    // relation 10, a float for relation 11.
    const auto segment = [](std::int64_t relation_id, std::string type, std::int64_t source_id,
                            std::string source, std::int64_t target_id, std::string target,
                            Value confidence) {
        return Value::object({{"relation_id", i64(relation_id)},
                              {"relation_type", str(std::move(type))},
                              {"source_id", i64(source_id)},
                              {"source_name", str(std::move(source))},
                              {"target_id", i64(target_id)},
                              {"target_name", str(std::move(target))},
                              {"confidence", std::move(confidence)}});
    };
    const Value tree = decodeAlloc(text);
    EXPECT_EQ(tree, Value::object({{"kind", str("graph_path")},
                                   {"source_name", str("Ada")},
                                   {"target_name", str("Acme Ltd")},
                                   {"target_found", Value::boolean(true)},
                                   {"hops", i64(2)},
                                   {"segments",
                                    Value::array({segment(10, "knows", 1, "Ada", 2, "Bob", i64(1)),
                                                  segment(11, "works at", 2, "Bob", 3, "Acme Ltd",
                                                          Value::floating(0.25))})}}))
        << text;
    // The pointer refers to data held by the tree, so the tree must stay alive while it is used.
    const Value* segments = tree.find("segments");
    // A fatal assertion, since the lines below dereference the pointer.
    ASSERT_NE(segments, nullptr);
    // Naming the tags outright keeps the integer and float distinction checked without relying on
    // how equality treats numbers of different types.
    EXPECT_EQ(segments->asArray()[0].find("confidence")->tag(), Tag::integer);
    EXPECT_EQ(segments->asArray()[1].find("confidence")->tag(), Tag::float_);
}

// A facet value is text, but one that spells a number reads back as that number.
TEST(ToonRoundTrip, FacetCountsDocumentReadsBackToItsCounts) {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    const std::vector<facet_sqlite::FacetDefinitionSpec> facets = {{"category", 3}};
    // Table id 1 and facet id 3 set here must match the ids passed when queueing and merging the
    // deltas.
    facet_sqlite::setupFacetTable(db, 1, "main", "docs", 8, facets);
    // The three values have 3, 2 and 1 documents, so no two counts tie and the expected order of
    // rows is unambiguous. "2024" is queued as text like the others.
    for (const auto& [value, docs] :
         std::vector<std::pair<std::string, std::vector<std::uint64_t>>>{
             {"news", {1, 2, 300}}, {"2024", {5, 6}}, {"long reads", {4}}}) {
        for (const std::uint64_t doc : docs) {
            facet_sqlite::queueFacetDelta(db, 1, 3, value, doc, 1);
        }
    }
    // Merging comes after all six deltas are queued and before the counts are read, as the
    // expected figures include every one of them.
    facet_sqlite::mergeDeltasSafe(db, 1);
    facet_sqlite::Repository repo(db);
    const std::string text = facet_store::countFacetValuesToon(repo, "docs", "category", nullptr);

    // The facet value arrives as a Value, not a string, so the caller can expect an integer for
    // "2024" and text for the rest.
    const auto count = [](Value value, std::int64_t cardinality) {
        return Value::object({{"facet_name", str("category")},
                              {"facet_value", std::move(value)},
                              {"cardinality", i64(cardinality)},
                              {"facet_id", i64(3)}});
    };
    EXPECT_EQ(decodeAlloc(text),
              Value::object({{"kind", str("facet_counts")},
                             {"table_name", str("docs")},
                             {"facet_name", str("category")},
                             {"counts", Value::array({count(str("news"), 3), count(i64(2024), 2),
                                                      count(str("long reads"), 1)})}}))
        << text;
}

} // namespace
} // namespace toon_roundtrip_test
