// The ontology write routes without a server: the strict request parsers and their validators,
// the identifiers the editors build, and the two store reads the editors run under the writer
// lock (frozen check and append position) with their plans.
#include "backend/routes/routes_ontology_edit.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace routes_ontology_edit_test {
namespace {

using facet_sqlite::Database;
using test_support::errorOf;
namespace http = http_app;

TEST(OntologyEditIdentifiers, DatatypeRangesMapByExactBytes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"string", "http://www.w3.org/2001/XMLSchema#string"},
        {"date", "http://www.w3.org/2001/XMLSchema#date"},
        {"integer", "http://www.w3.org/2001/XMLSchema#integer"},
        {"number", "http://www.w3.org/2001/XMLSchema#decimal"},
        {"decimal", "http://www.w3.org/2001/XMLSchema#decimal"},
        {"boolean", "http://www.w3.org/2001/XMLSchema#boolean"},
        {"https://ex.org/Money", "https://ex.org/Money"},
        {"http://ex.org/x", "http://ex.org/x"},
        {"String", "studio:datatype:String"},
        {"Money", "studio:datatype:Money"},
        {"httpx://a", "studio:datatype:httpx://a"},
    };
    for (const auto& [range, expected] : cases) {
        EXPECT_EQ(http::studioDatatypeUri(range), expected) << range;
    }
    // Class and property identifiers are the fixed prefix and the name, byte for byte: the space
    // and the accented letter are neither escaped nor folded, so names that differ in any byte get
    // different identifiers.
    EXPECT_EQ(http::studioClassUri("Big Tenant é"), "studio:class:Big Tenant é");
    EXPECT_EQ(http::studioPropertyUri("price"), "studio:property:price");
}

// Each body goes through its parser and then its validator, as the handler runs them before the
// writer lock; the error is what the client gets (nullopt: accepted).
struct BodyCase {
    std::string label;
    // The type-erased step lets parsers with different request types share one table, since only
    // the body goes in and only an error comes out.
    std::function<void(std::string_view)> check;
    std::string body;
    std::optional<Error> error;
};

// Joins one parser and its validator into a single check. An error raised by the parser ends the
// call before the validator runs, so each case reports the first error in the handler's order.
template <typename Parse, typename Validate>
std::function<void(std::string_view)> both(Parse parse, Validate validate) {
    // The two functions are captured by value because the closure outlives this call. The parsed
    // request is a temporary that lasts until the validator returns, and the body outlives both.
    return [=](std::string_view body) { validate(parse(body)); };
}

// Each row pins the exact error and not just a refusal, so moving a rule from one step to another
// shows up here when it changes what the client gets.
TEST(OntologyEditRequests, StrictParsingAndValidationBeforeTheLock) {
    // A dimension body must have exactly the known members, each once: a repeated key fails even
    // when both values are equal. Null does not ask for the default of value_type; leaving the
    // member out does. The metadata is a string that must itself parse as JSON, so "}" fails, and
    // so does a member repeated inside it.
    const auto dimension = both(http::parseOntologyTaxonomyDimensionRequest,
                                http::validateOntologyTaxonomyDimensionRequest);
    // A value id must lie in 0 to 4294967295. Both -1 and 4294967296 can be read as numbers and
    // then fail as BadRequest, while 99999999999999999999 does not fit 64 bits and ends as
    // Overflow. The parent id is not held to that range here: -1 gets through this stage.
    const auto value =
        both(http::parseOntologyTaxonomyValueRequest, http::validateOntologyTaxonomyValueRequest);
    // Label and parent may be null, which is accepted as no value, but the type's own name may not
    // be empty.
    const auto entity =
        both(http::parseOntologyEntityTypeRequest, http::validateOntologyEntityTypeRequest);
    const auto edge =
        both(http::parseOntologyEdgeTypeRequest, http::validateOntologyEdgeTypeRequest);
    // The kind is only read as text at this stage, so "Object" with a capital passes here although
    // another row uses "object". The required flag must be a JSON boolean: "yes" is refused by its
    // token.
    const auto property =
        both(http::parseOntologyPropertyRequest, http::validateOntologyPropertyRequest);
    // The index may be a number or a quoted number, but 3.0 is refused although a value id takes
    // 12.0. It has no default either: a body without it fails with MissingField.
    const auto triple = both(http::parseOntologyTripleRequest, http::validateOntologyTripleRequest);
    // The workspace "!!!" is not empty, yet nothing in it can form a slug, so it gets
    // InvalidWorkspaceId and not the BadRequest of an empty path. A "format" member is unknown to
    // this request.
    const auto import = both(http::parseOntologyImportRequest, http::validateOntologyImportRequest);
    // A null profile is accepted, but an empty one is not the same as null and fails. Profile
    // names are compared with case, so "Syndic" is refused where "syndic" passes.
    const auto compile =
        both(http::parseOntologyCompileLinkmlRequest, http::validateOntologyCompileLinkmlRequest);
    // These two fragments have no braces and leave out the member under test, value_id here and
    // triple_index below. A case adds the braces and that member, so "{" + v + "}" is the body
    // without an id.
    const std::string v = R"("ontology_id":"o","namespace":"n","dimension":"d","value":"x")";
    const std::string t = R"("ontology_id":"o","subject_kind":"iri","subject":"s",)"
                          R"("predicate":"p","object_kind":"iri","object_value":"v")";
    const std::vector<BodyCase> cases = {
        {"dimension minimal", dimension, R"({"ontology_id":"o","namespace":"n","dimension":"d"})",
         std::nullopt},
        {"extra key", dimension, R"({"ontology_id":"o","namespace":"n","dimension":"d","x":1})",
         Error::UnknownField},
        {"repeated key", dimension,
         R"({"ontology_id":"o","ontology_id":"o","namespace":"n","dimension":"d"})",
         Error::DuplicateField},
        {"array body", dimension, "[]", Error::UnexpectedToken},
        {"white space only", dimension, "  ", Error::UnexpectedEndOfInput},
        {"text after the object", dimension,
         R"({"ontology_id":"o","namespace":"n","dimension":"d"} x)", Error::SyntaxError},
        {"missing member", dimension, R"({"ontology_id":"o","namespace":"n"})",
         Error::MissingField},
        {"null for a defaulted text", dimension,
         R"({"ontology_id":"o","namespace":"n","dimension":"d","value_type":null})",
         Error::UnexpectedToken},
        {"empty required text", dimension, R"({"ontology_id":"o","namespace":"","dimension":"d"})",
         Error::BadRequest},
        {"metadata not JSON", dimension,
         R"({"ontology_id":"o","namespace":"n","dimension":"d","metadata_json":"}"})",
         Error::SyntaxError},
        // Any JSON value is stored as given.
        {"metadata an array", dimension,
         R"({"ontology_id":"o","namespace":"n","dimension":"d","metadata_json":"[1]"})",
         std::nullopt},
        {"metadata repeats a member", dimension,
         R"({"ontology_id":"o","namespace":"n","dimension":"d","metadata_json":"{\"a\":1,\"a\":2}"})",
         Error::DuplicateField},
        {"text as byte values", dimension,
         R"({"ontology_id":[111],"namespace":"n","dimension":"d"})", std::nullopt},

        {"value id 0", value, "{" + v + R"(,"value_id":0})", std::nullopt},
        {"value id -1", value, "{" + v + R"(,"value_id":-1})", Error::BadRequest},
        {"value id 2^32 - 1", value, "{" + v + R"(,"value_id":4294967295})", std::nullopt},
        {"value id 2^32", value, "{" + v + R"(,"value_id":4294967296})", Error::BadRequest},
        {"value id beyond 64 bits", value, "{" + v + R"(,"value_id":99999999999999999999})",
         Error::Overflow},
        {"value id fraction", value, "{" + v + R"(,"value_id":1.5})", Error::InvalidNumber},
        {"value id as text", value, "{" + v + R"(,"value_id":"x"})", Error::InvalidNumber},
        {"value id true", value, "{" + v + R"(,"value_id":true})", Error::UnexpectedToken},
        {"value without id", value, "{" + v + "}", Error::MissingField},
        {"negative parent passes until the frozen check", value,
         "{" + v + R"(,"value_id":1,"parent_value_id":-1})", std::nullopt},
        {"empty value", value,
         R"({"ontology_id":"o","namespace":"n","dimension":"d","value":"","value_id":1})",
         Error::BadRequest},

        {"entity type with null label and parent", entity,
         R"({"ontology_id":"o","entity_type":"T","label":null,"parent_entity_type":null})",
         std::nullopt},
        {"entity type empty", entity, R"({"ontology_id":"o","entity_type":""})", Error::BadRequest},
        {"edge type directed as text", edge,
         R"({"ontology_id":"o","edge_type":"e","directed":"yes"})", Error::UnexpectedToken},
        {"edge type metadata", edge,
         R"({"ontology_id":"o","edge_type":"e","metadata_json":"{\"a\":[1]}"})", std::nullopt},

        {"property any kind passes until the frozen check", property,
         R"({"ontology_id":"o","name":"p","kind":"Object","domain":"A","range":"B"})",
         std::nullopt},
        {"property required as text", property,
         R"({"ontology_id":"o","name":"p","kind":"object","domain":"A","range":"B","required":"yes"})",
         Error::UnexpectedToken},
        {"property empty range", property,
         R"({"ontology_id":"o","name":"p","kind":"object","domain":"A","range":""})",
         Error::BadRequest},

        {"triple index as text", triple, "{" + t + R"(,"triple_index":"3"})", std::nullopt},
        {"triple index negative", triple, "{" + t + R"(,"triple_index":-1})", Error::BadRequest},
        {"triple index absent", triple, "{" + t + "}", Error::MissingField},
        {"triple index with a fraction", triple, "{" + t + R"(,"triple_index":3.0})",
         Error::InvalidNumber},

        {"import", import, R"({"workspace_id":"W","ontology_id":"w::nt","input_path":"/x"})",
         std::nullopt},
        {"import without path", import, R"({"workspace_id":"W","ontology_id":"w::nt"})",
         Error::MissingField},
        {"import empty path", import,
         R"({"workspace_id":"W","ontology_id":"w::nt","input_path":""})", Error::BadRequest},
        {"import unknown format", import,
         R"({"workspace_id":"W","ontology_id":"o","input_path":"/x","format":"nt"})",
         Error::UnknownField},
        {"import merge as text", import,
         R"({"workspace_id":"W","ontology_id":"o","input_path":"/x","merge":"true"})",
         Error::UnexpectedToken},
        {"import workspace without a slug", import,
         R"({"workspace_id":"!!!","ontology_id":"o","input_path":"/x"})",
         Error::InvalidWorkspaceId},

        {"compile syndic", compile,
         R"({"workspace_id":"W","ontology_id":"o","input_path":"/x","profile":"syndic"})",
         std::nullopt},
        {"compile null profile", compile,
         R"({"workspace_id":"W","ontology_id":"o","input_path":"/x","profile":null})",
         std::nullopt},
        {"compile profile case", compile,
         R"({"workspace_id":"W","ontology_id":"o","input_path":"/x","profile":"Syndic"})",
         Error::BadRequest},
        {"compile empty profile", compile,
         R"({"workspace_id":"W","ontology_id":"o","input_path":"/x","profile":""})",
         Error::BadRequest},
        {"compile flag as text", compile,
         R"({"workspace_id":"W","ontology_id":"o","input_path":"/x","materialize_graph":"yes"})",
         Error::UnexpectedToken},
        {"compile empty workspace", compile,
         R"({"workspace_id":"","ontology_id":"o","input_path":"/x"})", Error::BadRequest},
    };
    // The label is printed on failure because the bodies alone do not tell which rule a row stands
    // for.
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { c.check(c.body); }), c.error) << c.label;
    }
}

// These values are what the editors store when a client leaves a member out, so changing a default
// changes the rows written for existing clients.
TEST(OntologyEditRequests, DefaultsAndIntegerForms) {
    const auto dimension = http::parseOntologyTaxonomyDimensionRequest(
        R"({"ontology_id":"o","namespace":"n","dimension":"d"})");
    EXPECT_EQ(dimension.value_type, "text");
    EXPECT_EQ(dimension.hierarchy_kind, "flat");
    EXPECT_EQ(dimension.metadata_json, "{}");
    EXPECT_FALSE(dimension.is_multi);

    // Six spellings of twelve must give the same id: 1.2e1 is 1.2 times 10, and 1200e-2 is 1200
    // divided by 100. A fraction or exponent is therefore fine as long as the value is whole, in
    // quotes or not.
    for (const std::string id : {"12", "\"12\"", "12.0", "1.2e1", "1200e-2", "\"12.0\""}) {
        // The spelling is pasted in without added quotes, so the entries that carry their own
        // arrive as JSON strings. The parent id gets the same text, which holds both members to
        // the same number rules.
        const auto value = http::parseOntologyTaxonomyValueRequest(
            R"({"ontology_id":"o","namespace":"n","dimension":"d","value":"x","value_id":)" + id +
            R"(,"parent_value_id":)" + id + "}");
        EXPECT_EQ(value.value_id, 12) << id;
        EXPECT_EQ(value.parent_value_id, 12) << id;
        // An absent label stays distinct from an empty one.
        EXPECT_EQ(value.label, std::nullopt);
    }

    // A quoted index is read as a number, an absent source line gets a fixed text, and the
    // optional datatype and language are independent: here one is given and the other stays empty.
    const auto triple = http::parseOntologyTripleRequest(
        R"({"ontology_id":"o","triple_index":"20","subject_kind":"iri","subject":"s",)"
        R"("predicate":"p","object_kind":"literal","object_value":"v","object_datatype":"d"})");
    EXPECT_EQ(triple.triple_index, 20);
    EXPECT_EQ(triple.source_line, "studio:/ontology/triple");
    EXPECT_EQ(triple.object_datatype, "d");
    EXPECT_EQ(triple.object_language, std::nullopt);

    const auto edge = http::parseOntologyEdgeTypeRequest(R"({"ontology_id":"o","edge_type":"e"})");
    // An edge type is directed unless the body says otherwise, the opposite of is_multi above,
    // which defaults to false.
    EXPECT_TRUE(edge.directed);
    EXPECT_EQ(edge.source_entity_type, std::nullopt);
}

// An ontology with triples at 0 and 7, a frozen one, and one without triples.
Database editorDb() {
    Database db = test_support::schemaDb();
    // The gap between 0 and 7 is deliberate: an append position taken from the row count would be
    // 2, one taken from the highest index is 8.
    db.exec(R"sql(
INSERT INTO workspaces(workspace_id) VALUES ('w');
INSERT INTO ontologies(ontology_id, workspace_id, name, frozen) VALUES
  ('w::a', 'w', 'A', 0), ('w::f', 'w', 'F', 1), ('w::e', 'w', 'E', 0);
INSERT INTO ontology_triples_raw(ontology_id, triple_index, subject_kind, subject, predicate,
    object_kind, object_value, source_line) VALUES
  ('w::a', 0, 'iri', 's', 'p', 'iri', 'o', 'l'),
  ('w::a', 7, 'iri', 's', 'p', 'iri', 'o', 'l');
)sql");
    return db;
}

TEST(OntologyEditStore, FrozenCheckAndAppendPosition) {
    // The const handle does not make the database read-only: the inserts further down go through
    // it.
    const Database db = editorDb();
    EXPECT_FALSE(collections_sqlite::isOntologyFrozen(db, "w::a"));
    EXPECT_TRUE(collections_sqlite::isOntologyFrozen(db, "w::f"));
    EXPECT_EQ(errorOf([&] { collections_sqlite::isOntologyFrozen(db, "w::none"); }),
              Error::NotFound);
    // The two checks differ for an unknown ontology: the store's raises NotFound, this one answers
    // false. For an ontology that exists they agree.
    EXPECT_FALSE(http::ontologyIsFrozenIfExists(db, "w::none"));
    EXPECT_TRUE(http::ontologyIsFrozenIfExists(db, "w::f"));

    EXPECT_EQ(collections_sqlite::nextOntologyTripleIndex(db, "w::e"), 0);
    EXPECT_EQ(collections_sqlite::nextOntologyTripleIndex(db, "w::a"), 8);
    // An unknown ontology gets 0 just like an empty one, so this read cannot serve as a test that
    // the ontology exists.
    EXPECT_EQ(collections_sqlite::nextOntologyTripleIndex(db, "w::none"), 0);

    // At the top of the range the sum turns into a float that reads back as the same position:
    // handing it out would replace the triple stored there.
    db.exec("INSERT INTO ontology_triples_raw(ontology_id, triple_index, subject_kind, subject, "
            "predicate, object_kind, object_value, source_line) VALUES "
            "('w::a', 9223372036854775806, 'iri', 's', 'p', 'iri', 'o', 'l')");
    // The highest index is one below the 64-bit maximum, so adding one still fits and the last
    // position can be handed out.
    EXPECT_EQ(collections_sqlite::nextOntologyTripleIndex(db, "w::a"), 9223372036854775807);
    db.exec("INSERT INTO ontology_triples_raw(ontology_id, triple_index, subject_kind, subject, "
            "predicate, object_kind, object_value, source_line) VALUES "
            "('w::a', 9223372036854775807, 'iri', 's', 'p', 'iri', 'o', 'l')");
    // With the last position taken there is no next one, and the call must fail instead of
    // returning an index that is in use.
    EXPECT_EQ(errorOf([&] { collections_sqlite::nextOntologyTripleIndex(db, "w::a"); }),
              Error::ValueOutOfRange);
}

TEST(OntologyEditStore, FrozenCheckAndAppendPositionUsePrimaryKeys) {
    const Database db = editorDb();
    // SQLite gives the sqlite_autoindex names to the indexes behind primary key and unique
    // constraints, numbered per table. Changing those constraints in the schema can therefore
    // break these strings even when the lookup is still indexed. The "(ontology_id=?)" part shows
    // that the search is narrowed to one ontology.
    const std::vector<test_support::IndexedPlan> plans = {
        {std::string(collections_sqlite::sql::kOntologyFrozenSql), "ontologies",
         "sqlite_autoindex_ontologies_1 (ontology_id=?)"},
        {std::string(collections_sqlite::sql::kNextOntologyTripleIndexSql), "ontology_triples_raw",
         "sqlite_autoindex_ontology_triples_raw_1 (ontology_id=?)"},
    };
    test_support::expectIndexedPlans(db, plans);
}

} // namespace
} // namespace routes_ontology_edit_test
