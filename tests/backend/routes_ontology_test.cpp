// The ontology read routes' shared helpers and statements, without a server: which ontology a
// request means, the workspace access test, the taxonomy loaders, the integrity counter, the
// type view's triple match, stored JSON in replies, and the plans of every statement.
#include "backend/routes/http_app_helpers.hpp"
#include "backend/routes/routes_ontology.hpp"
#include "base/json_writer.hpp"
#include "bundles/collections_io.hpp"
#include "ontology/ontology_sqlite_views.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace routes_ontology_test {
namespace {

using facet_sqlite::Database;
using test_support::errorOf;

// Two workspaces with one ontology each (a's is its default, b has a settings row without one),
// a shared ontology, and in a::o a taxonomy whose values are stored out of order, one dimension
// without its namespace row and triples around the type a_b.
constexpr const char* kRows = R"sql(
INSERT INTO workspaces(workspace_id) VALUES ('a'), ('b'), ('c');
INSERT INTO ontologies(ontology_id, workspace_id, name) VALUES
  ('a::o', 'a', 'O'), ('b::o', 'b', 'O'), ('g', NULL, 'G');
INSERT INTO workspace_settings(workspace_id, default_ontology_id) VALUES ('a', 'a::o'), ('b', NULL);
INSERT INTO ontology_namespaces(ontology_id, namespace) VALUES ('a::o', 'n');
INSERT INTO ontology_dimensions(ontology_id, namespace, dimension, is_multi) VALUES
  ('a::o', 'n', 'z', 0), ('a::o', 'n', 'd', 3);
INSERT INTO ontology_values(ontology_id, namespace, dimension, value_id, value, parent_value_id,
    label) VALUES
  ('a::o', 'n', 'z', 1, 'zz', NULL, NULL),
  ('a::o', 'n', 'd', 10, 'ten', 9, 'Ten'),
  ('a::o', 'n', 'd', 9, 'nine', NULL, NULL);
INSERT INTO ontology_triples_raw(ontology_id, triple_index, subject_kind, subject, predicate,
    object_kind, object_value, source_line) VALUES
  ('a::o', 1, 'iri', 'axb', 'p', 'iri', 'o', 'l1'),
  ('a::o', 2, 'iri', 'xA_By', 'p', 'iri', 'o', 'l2'),
  ('a::o', 3, 'iri', 's', 'p', 'iri', 'studio:class:a_b', 'l3'),
  ('a::o', 4, 'iri', 's', 'p', 'literal', 'A_B', 'l4'),
  ('a::o', 5, 'iri', 's', 'a_b', 'iri', 'o', 'l5'),
  ('a::o', 6, 'iri', 'a%b', 'p', 'iri', 'o', 'l6'),
  ('b::o', 7, 'iri', 'a_b', 'p', 'iri', 'o', 'l7');
PRAGMA foreign_keys = OFF;
INSERT INTO ontology_dimensions(ontology_id, namespace, dimension) VALUES ('a::o', 'lost', 'x');
INSERT INTO ontology_values(ontology_id, namespace, dimension, value_id, value) VALUES
  ('a::o', 'lost', 'gone', 1, 'v'), ('b::o', 'n', 'd', 1, 'other');
PRAGMA foreign_keys = ON;
)sql";

Database fixture() {
    // A new database for each call, so rows that one test adds never reach another.
    Database db = test_support::schemaDb();
    db.exec(kRows);
    return db;
}

// Keeps an absent parameter apart from an empty one: a null pointer gives nullopt, "" gives a
// present, empty text. Building a string_view from a null pointer directly would be undefined.
std::optional<std::string_view> opt(const char* text) {
    return text ? std::optional<std::string_view>(text) : std::nullopt;
}

// Each row runs the two steps in order: find the ontology the request means, then test whether the
// workspace may read it. The first does not check that a named ontology exists: "zz" resolves to
// itself, and only the access test reports NotFound.
TEST(OntologyReadHelpers, ResolutionAndAccess) {
    const Database db = fixture();
    struct Case {
        // Null when the request names no ontology, which makes the workspace's default count.
        const char* ontology_id;
        const char* workspace_id;
        // When this is set the row ends after the first step, and the two members below are not
        // looked at.
        std::optional<Error> resolve_error;
        const char* resolved;
        std::optional<Error> access_error;
    };
    // An ontology without a workspace, like "g", is open to b as well, and a request without a
    // workspace is held only to the ontology's existence. With neither id there is nothing to
    // resolve, which is BadRequest; a workspace without a default is NotFound.
    const Case cases[] = {
        {"a::o", nullptr, std::nullopt, "a::o", std::nullopt},
        {"a::o", "a", std::nullopt, "a::o", std::nullopt},
        {"a::o", "b", std::nullopt, "a::o", Error::Forbidden},
        // Compared byte for byte: the stored id is not canonicalised again.
        {"a::o", "A", std::nullopt, "a::o", Error::Forbidden},
        {"g", "b", std::nullopt, "g", std::nullopt},
        {"zz", nullptr, std::nullopt, "zz", Error::NotFound},
        {nullptr, "a", std::nullopt, "a::o", std::nullopt},
        {nullptr, nullptr, Error::BadRequest, nullptr, std::nullopt},
        // A settings row with a NULL default, and none at all.
        {nullptr, "b", Error::NotFound, nullptr, std::nullopt},
        {nullptr, "c", Error::NotFound, nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        // A dash stands for an absent id, so the row without an ontology for workspace a prints as
        // "-/a".
        const std::string label = std::string(c.ontology_id ? c.ontology_id : "-") + "/" +
                                  (c.workspace_id ? c.workspace_id : "-");
        // Declared outside the lambda because errorOf hands back only the error, and the access
        // test below needs the resolved id.
        std::string resolved;
        EXPECT_EQ(errorOf([&] {
                      resolved = http_app::resolveOntologyIdForRequest(db, opt(c.ontology_id),
                                                                       opt(c.workspace_id));
                  }),
                  c.resolve_error)
            << label;
        // Rows with an expected error have a null resolved text, and comparing a std::string with
        // a null pointer is undefined, so they must stop here.
        if (c.resolve_error) {
            continue;
        }
        EXPECT_EQ(resolved, c.resolved) << label;
        EXPECT_EQ(errorOf([&] {
                      ontology_sqlite::verifyOntologyWorkspaceAccess(db, resolved,
                                                                     opt(c.workspace_id));
                  }),
                  c.access_error)
            << label;
    }

    EXPECT_EQ(http_app::loadDefaultOntologyId(db, "a"), "a::o");
    // A settings row whose default is NULL reads the same as no default.
    EXPECT_EQ(http_app::loadDefaultOntologyId(db, "b"), std::nullopt);
    // Foreign keys go off because '' names no stored ontology, and they stay off on this
    // connection for the rest of the test.
    db.exec("PRAGMA foreign_keys = OFF; INSERT INTO workspace_settings(workspace_id, "
            "default_ontology_id) VALUES ('c', '')");
    // An empty default is an id, which the access test then does not find.
    EXPECT_EQ(http_app::loadDefaultOntologyId(db, "c"), "");
    // Leaving out the workspace skips the ownership comparison but not the lookup of the ontology
    // itself.
    EXPECT_EQ(
        errorOf([&] { ontology_sqlite::verifyOntologyWorkspaceAccess(db, "", std::nullopt); }),
        Error::NotFound);
}

// The fixture stores z before d and 10 before 9, so a loader that returned rows as they were
// inserted would fail here.
TEST(OntologyReadHelpers, LoadersKeepStoredOrderRulesAndCopies) {
    const Database db = fixture();
    const auto dimensions = collections_io::selectDimensionsForOntology(db, "a::o");
    std::vector<std::string> names;
    for (const auto& d : dimensions) {
        names.push_back(d.namespace_ + "/" + d.dimension);
    }
    // Ordered by namespace, then dimension. The dimension "lost/x" is listed although its
    // namespace row does not exist: the loader does not drop orphans, which are left to the
    // integrity counts.
    EXPECT_EQ(names, (std::vector<std::string>{"lost/x", "n/d", "n/z"}));
    // The flag was stored as 3 and reads as true, so any reading that compares with 1 would break
    // this. The value type, hierarchy kind and metadata were not inserted and come from the
    // schema's defaults.
    EXPECT_EQ(dimensions[1],
              (collections_io::OntologyDimensionRow{"a::o", "n", "d", "text", true, "flat", "{}"}));

    // The ids expected below come from lost/gone, n/d twice and n/z, in that order, so the two 1s
    // are different values. Ids are unique only within their dimension. The value stored under
    // b::o does not appear.
    const auto values = collections_io::selectValuesForOntology(db, "a::o");
    std::vector<std::int64_t> ids;
    for (const auto& v : values) {
        ids.push_back(v.value_id);
    }
    // 9 before 10: numeric order, and values whose dimension is gone are still listed.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 9, 10, 1}));
    // A value without parent and label keeps both empty, not 0 and "".
    EXPECT_EQ(values[1], (collections_io::OntologyValueRow{"a::o", "n", "d", 9, "nine",
                                                           std::nullopt, std::nullopt, "{}"}));
    EXPECT_EQ(values[2].parent_value_id, 9);
    EXPECT_EQ(values[2].label, "Ten");

    // An ontology without a taxonomy gives empty lists and no error.
    EXPECT_TRUE(collections_io::selectDimensionsForOntology(db, "g").empty());
    EXPECT_TRUE(collections_io::selectValuesForOntology(db, "g").empty());
}

// Tables of the same names without their NOT NULL constraints, so a NULL can be stored where the
// schema forbids it.
TEST(OntologyReadHelpers, NullRequiredColumnAndFailedStepAreErrors) {
    // Opened without the schema, so that the test can create its own tables, and later views,
    // under the names the statements read.
    Database db = Database::openInMemory();
    db.exec(R"sql(
CREATE TABLE ontology_dimensions(ontology_id, namespace, dimension, value_type, is_multi,
    hierarchy_kind, metadata_json);
CREATE TABLE ontology_values(ontology_id, namespace, dimension, value_id, value, parent_value_id,
    label, metadata_json);
)sql");
    // (A NULL ontology id never matches the id asked for, so it cannot reach a loader.)
    const char* dimension_rows[] = {
        "('o', NULL, 'd', 'text', 0, 'flat', '{}')", "('o', 'n', NULL, 'text', 0, 'flat', '{}')",
        "('o', 'n', 'd', NULL, 0, 'flat', '{}')",    "('o', 'n', 'd', 'text', 0, NULL, '{}')",
        "('o', 'n', 'd', 'text', 0, 'flat', NULL)",
    };
    for (const char* row : dimension_rows) {
        // The table is emptied first, so each round has one bad row. The complete row beside it
        // shows that a single NULL fails the whole load: the loader may not skip the bad row or
        // return the good one alone.
        db.exec("DELETE FROM ontology_dimensions; INSERT INTO ontology_dimensions VALUES " +
                std::string(row) + ", ('o', 'm', 'd', 'text', 0, 'flat', '{}')");
        EXPECT_EQ(errorOf([&] { collections_io::selectDimensionsForOntology(db, "o"); }),
                  Error::MissingRow)
            << row;
    }
    // One row for each required column. The parent and the label are NULL in all five, but they
    // are optional and so are not what causes the error.
    const char* value_rows[] = {
        "('o', NULL, 'd', 1, 'v', NULL, NULL, '{}')",
        "('o', 'n', NULL, 1, 'v', NULL, NULL, '{}')",
        "('o', 'n', 'd', NULL, 'v', NULL, NULL, '{}')",
        "('o', 'n', 'd', 1, NULL, NULL, NULL, '{}')",
        "('o', 'n', 'd', 1, 'v', NULL, NULL, NULL)",
    };
    for (const char* row : value_rows) {
        db.exec("DELETE FROM ontology_values; INSERT INTO ontology_values VALUES " +
                std::string(row));
        EXPECT_EQ(errorOf([&] { collections_io::selectValuesForOntology(db, "o"); }),
                  Error::MissingRow)
            << row;
    }
    // A NULL flag is not a name: it reads as false.
    db.exec("DELETE FROM ontology_dimensions; INSERT INTO ontology_dimensions VALUES "
            "('o', 'n', 'd', 'text', NULL, 'flat', '{}')");
    // Reading the row with at(0) also shows that it was kept and not dropped for its NULL.
    EXPECT_FALSE(collections_io::selectDimensionsForOntology(db, "o").at(0).is_multi);

    // A step that fails is an error, never the end of the rows: views of the same names whose
    // rows overflow an integer while they are read.
    db.exec(R"sql(
DROP TABLE ontology_dimensions;
DROP TABLE ontology_values;
CREATE VIEW ontology_dimensions AS SELECT 'o' AS ontology_id, 'n' AS namespace, 'd' AS dimension,
    'text' AS value_type, abs(-9223372036854775807 - 1) AS is_multi, 'flat' AS hierarchy_kind,
    '{}' AS metadata_json;
CREATE VIEW ontology_values AS SELECT 'o' AS ontology_id, 'n' AS namespace, 'd' AS dimension,
    abs(-9223372036854775807 - 1) AS value_id, 'v' AS value, NULL AS parent_value_id,
    NULL AS label, '{}' AS metadata_json;
CREATE VIEW ontologies AS SELECT 'o' AS ontology_id,
    abs(-9223372036854775807 - 1) AS workspace_id;
CREATE VIEW workspace_settings AS SELECT 'w' AS workspace_id,
    abs(-9223372036854775807 - 1) AS default_ontology_id;
)sql");
    // The value -9223372036854775807 - 1 is the smallest 64-bit integer, and its absolute value
    // does not fit. SQLite reports that only when the row is computed, so the statements still
    // prepare and the error has to come from the step. The last call gives no ontology, which
    // makes it read the workspace's default through the failing view.
    const std::function<void()> calls[] = {
        [&] { collections_io::selectDimensionsForOntology(db, "o"); },
        [&] { collections_io::selectValuesForOntology(db, "o"); },
        [&] { ontology_sqlite::verifyOntologyWorkspaceAccess(db, "o", std::nullopt); },
        [&] { http_app::resolveOntologyIdForRequest(db, std::nullopt, "w"); },
    };
    for (const auto& call : calls) {
        EXPECT_EQ(errorOf(call), Error::StepFailed);
    }
}

TEST(OntologyReadHelpers, IntegrityCounts) {
    const Database db = fixture();
    namespace sql = ontology_sqlite::sql;
    // Only "lost/x" counts: n/z and n/d have their namespace row.
    EXPECT_EQ(ontology_sqlite::countOntologyIntegrityIssue(db, "a::o",
                                                           sql::kMissingNamespaceDimensionsSql),
              1);
    // The one hit is the value in lost/gone. The value of b::o has no dimension either, but it
    // belongs to another ontology and must not be counted.
    EXPECT_EQ(
        ontology_sqlite::countOntologyIntegrityIssue(db, "a::o", sql::kMissingDimensionValuesSql),
        1);
    // An ontology with no rows to check gives a real 0, unlike the failures below.
    EXPECT_EQ(
        ontology_sqlite::countOntologyIntegrityIssue(db, "g", sql::kMissingNamespaceDimensionsSql),
        0);
    // A count that ends without its row, and one whose step fails.
    EXPECT_EQ(errorOf([&] {
                  // The ontology id is bound to ?1 and is not NULL, so this statement yields no
                  // row at all. That must be an error, since reading it as 0 would report an
                  // ontology without problems.
                  ontology_sqlite::countOntologyIntegrityIssue(db, "a::o",
                                                               "SELECT 1 WHERE ?1 IS NULL");
              }),
              Error::StepFailed);
    EXPECT_EQ(errorOf([&] {
                  // The condition holds for any bound id, so the row is computed and its overflow
                  // fails the step.
                  ontology_sqlite::countOntologyIntegrityIssue(
                      db, "a::o", "SELECT abs(-9223372036854775807 - 1) WHERE ?1 IS NOT NULL");
              }),
              Error::StepFailed);
    EXPECT_EQ(errorOf([&] {
                  // This text is not valid SQL, so it fails before any step and gets a different
                  // error.
                  ontology_sqlite::countOntologyIntegrityIssue(db, "a::o", "SELECT FROM nowhere");
              }),
              Error::PrepareFailed);
}

// For the type a_b the expected matches are 2 (xA_By contains it when case is ignored), 3 (the
// object is its class identifier), 4 (A_B as a literal) and 5 (the predicate). Triple 1, axb,
// would match if the underscore were still a wildcard, and 7 belongs to b::o.
TEST(OntologyTypeView, LikePatternAndTripleMatch) {
    const std::pair<std::string, std::string> escapes[] = {
        {"", ""},           {"abc", "abc"},         {"a_b", "a\\_b"},         {"100%", "100\\%"},
        {"a\\b", "a\\\\b"}, {"%_\\", "\\%\\_\\\\"}, {"\xc3\xa9", "\xc3\xa9"},
    };
    for (const auto& [text, escaped] : escapes) {
        EXPECT_EQ(ontology_sqlite::escapeSqlLikePattern(text), escaped) << text;
    }

    const Database db = fixture();
    // Runs the match and returns the indexes found, read back from the JSON so that the real
    // output is tested.
    const auto matches = [&](std::string_view ontology, std::string_view type) {
        std::string out;
        json_writer::Writer w(out);
        // The function under test writes only the elements, so its caller has to open and close
        // the array.
        w.beginArray();
        ontology_sqlite::writeOntologyTypeTriples(w, db, ontology, type);
        w.endArray();
        std::vector<std::int64_t> indexes;
        for (const auto& triple : nlohmann::json::parse(out)) {
            indexes.push_back(triple["triple_index"]);
        }
        return indexes;
    };
    // "_" and "%" are literal; the substring test ignores ASCII case; the class reference and
    // the exact predicate match; another ontology's triples never do.
    EXPECT_EQ(matches("a::o", "a_b"), (std::vector<std::int64_t>{2, 3, 4, 5}));
    // Without escaping, the percent sign would stand for any text and bring in axb and xA_By as
    // well.
    EXPECT_EQ(matches("a::o", "a%b"), (std::vector<std::int64_t>{6}));
    EXPECT_EQ(matches("a::o", "missing"), (std::vector<std::int64_t>{}));

    std::string one;
    json_writer::Writer w(one);
    w.beginArray();
    ontology_sqlite::writeOntologyTypeTriples(w, db, "a::o", "xA_By");
    w.endArray();
    // Pins the order of the members and the form of absent ones: datatype and language are written
    // as null, not left out, and the metadata is a JSON object, not a string.
    EXPECT_EQ(one, R"([{"triple_index":2,"subject_kind":"iri","subject":"xA_By","predicate":"p",)"
                   R"("object_kind":"iri","object_value":"o","object_datatype":null,)"
                   R"("object_language":null,"source_line":"l2","metadata":{}}])");
}

// Stored text goes into the reply unquoted, so it must be exactly one JSON value. The text 1,"x":2
// would otherwise add a member to the object around it, and two objects in a row would break the
// reply. Both are replaced by {}.
TEST(OntologyReplies, StoredJsonIsWrittenAsStoredWhenItIsJson) {
    struct Case {
        const char* stored;
        const char* written;
        // Empty or blank text also becomes {}, but counts as no metadata and is not reported; only
        // text that is not JSON is.
        bool warns;
    };
    // A repeated member is written as stored, although the write requests refuse one: rows that
    // already hold it must still be shown.
    const Case cases[] = {
        {"}", "{}", true},
        {"1,\"x\":2", "{}", true},
        {" {\"k\":1} ", R"({"k":1})", false},
        {"[1]", "[1]", false},
        // The editors store any JSON value, and the replies show it as it is.
        {" 7\n", "7", false},
        {"\"text\"", "\"text\"", false},
        {"null", "null", false},
        {"{\"a\":1}{\"b\":2}", "{}", true},
        {"{\"a\":1,\"a\":2}", R"({"a":1,"a":2})", false},
        {"", "{}", false},
        {" \t\r\n", "{}", false},
    };
    for (const Case& c : cases) {
        std::string out;
        json_writer::Writer w(out);
        // Created anew for each case and before the call, so the captured text belongs to this
        // case alone.
        test_support::StderrCapture capture;
        http_app::writeRawJsonObject(w, c.stored);
        const std::string err = capture.take();
        EXPECT_EQ(out, c.written) << c.stored;
        // Newlines are counted so that one bad value gives exactly one line of output, whatever
        // its wording.
        const auto newlines = std::count(err.begin(), err.end(), '\n');
        EXPECT_EQ(newlines, c.warns ? 1 : 0) << c.stored << ": " << err;
    }
}

TEST(OntologyReplies, EveryStatementNamingAnOntologySearchesByIt) {
    const Database db = test_support::schemaDb();
    namespace sql = ontology_sqlite::sql;
    const auto s = [](std::string_view text) { return std::string(text); };
    // The second member is the name the plan shows, which is an alias such as d, n or v where the
    // statement uses one. The integrity statements appear twice because both tables they read must
    // be searched: the first by ontology, the one looked up for each row by its whole key. Triples
    // are narrowed by ontology only, since a substring test cannot use an index.
    const test_support::IndexedPlan plans[] = {
        {s(sql::kOntologyWorkspaceSql), "ontologies", "sqlite_autoindex_ontologies_1"},
        {s(sql::kListWorkspaceOntologiesSql), "ontologies", "(workspace_id=?"},
        {s(sql::kInspectOntologySql), "ontologies", "sqlite_autoindex_ontologies_1"},
        {s(sql::kInspectNamespacesSql), "ontology_namespaces",
         "sqlite_autoindex_ontology_namespaces_1 (ontology_id=?)"},
        {s(collections_io::sql::kSelectDimensionsForOntologySql), "ontology_dimensions",
         "sqlite_autoindex_ontology_dimensions_1 (ontology_id=?)"},
        {s(collections_io::sql::kSelectValuesForOntologySql), "ontology_values",
         "sqlite_autoindex_ontology_values_1 (ontology_id=?)"},
        {s(sql::kEntityTypesSql), "ontology_entity_types",
         "sqlite_autoindex_ontology_entity_types_1 (ontology_id=?)"},
        {s(sql::kEdgeTypesSql), "ontology_edge_types",
         "sqlite_autoindex_ontology_edge_types_1 (ontology_id=?)"},
        {s(sql::kMissingNamespaceDimensionsSql), "d", "(ontology_id=?)"},
        {s(sql::kMissingNamespaceDimensionsSql), "n", "(ontology_id=? AND namespace=?)"},
        {s(sql::kMissingDimensionValuesSql), "v", "(ontology_id=?)"},
        {s(sql::kMissingDimensionValuesSql), "d",
         "(ontology_id=? AND namespace=? AND dimension=?)"},
        {s(sql::kTypeEntitySql), "ontology_entity_types",
         "sqlite_autoindex_ontology_entity_types_1 (ontology_id=? AND entity_type=?)"},
        {s(sql::kTypeEdgeSql), "ontology_edge_types",
         "sqlite_autoindex_ontology_edge_types_1 (ontology_id=? AND edge_type=?)"},
        {s(sql::kTypeTriplesSql), "ontology_triples_raw", "(ontology_id=?)"},
        {s(sql::kSeedEntitiesSql), "ontology_entities_raw",
         "sqlite_autoindex_ontology_entities_raw_1 (ontology_id=?)"},
        {s(sql::kSeedRelationsSql), "ontology_relations_raw",
         "sqlite_autoindex_ontology_relations_raw_1 (ontology_id=?)"},
    };
    test_support::expectIndexedPlans(db, plans);
}

} // namespace
} // namespace routes_ontology_test
