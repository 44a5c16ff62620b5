// Collection facet search: the facet table lookup, the postings path and the raw path.
#include "base/errors.hpp"
#include "bundles/reindex_http.hpp"
#include "search/facet_sqlite_facets.hpp"
#include "store/facet_sqlite.hpp"
#include "store/roaring.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace reindex_http_test {
namespace {

using facet_sqlite::Database;
using reindex_http::CollectionFacetQuery;
using test_support::errorOf;

// Doc-level color.name values of (acme, docs): red, Reddish, infrared, blue on docs 1 to 4.
void addRawAssignments(const Database& db) {
    db.exec(R"sql(
PRAGMA foreign_keys = OFF;
INSERT INTO facet_assignments_raw(workspace_id, collection_id, target_kind, doc_id, chunk_index,
    ontology_id, namespace, dimension, value, weight) VALUES
  ('acme', 'docs', 'doc', 1, -1, 'o', 'color', 'name', 'red', 1.0),
  ('acme', 'docs', 'doc', 2, -1, 'o', 'color', 'name', 'Reddish', 0.7),
  ('acme', 'docs', 'doc', 3, -1, 'o', 'color', 'name', 'infrared', 0.5),
  ('acme', 'docs', 'doc', 4, -1, 'o', 'color', 'name', 'blue', 0.9),
  ('acme', 'docs', 'chunk', 4, 2, 'o', 'color', 'name', 'r_d', 0.1),
  ('acme', 'other', 'doc', 9, -1, 'o', 'color', 'name', 'red', 1.0),
  ('beta', 'docs', 'doc', 8, -1, 'o', 'color', 'name', 'red', 1.0);
PRAGMA foreign_keys = ON;
)sql");
}

// Registers facet table 7 under the name docs, the same as the collection id, which is how a query
// without a table id finds it. Call it after addRawAssignments when a test needs both sources
// filled, so that the reported source shows which one was chosen.
void addPostings(const Database& db, std::uint8_t chunk_bits = 16) {
    facet_sqlite::upsertFacetTable(db, 7, "public", "docs", chunk_bits);
    // Doc 2 appears twice, under Reddish and under red, so two posting lists share a document and
    // the search has something to deduplicate.
    const std::vector<std::pair<std::uint64_t, std::string>> values{
        {1, "red"}, {2, "Reddish"}, {3, "infrared"}, {4, "blue"}, {2, "red"}};
    // The facet name is the namespace and the dimension joined by a dot, matching the "color" and
    // "name" that query() asks for.
    const std::uint32_t facet = facet_sqlite::ensureFacetDefinitionId(db, 7, "color.name");
    for (const auto& [doc, value] : values) {
        const facet_sqlite::FacetAssignment assignment{value, facet};
        // One assignment is passed per call. The expected results rely on the second call for doc
        // 2 adding red while its Reddish posting stays.
        facet_sqlite::syncFacetAssignments(db, 7, doc, std::span(&assignment, 1));
    }
}

// Flattens a result to strings so that one comparison covers the source, the order and the fields
// of the matches. The source comes first, so an empty result still shows which path answered.
// std::to_string prints a double with six decimals, hence w=0.700000, and a match without a chunk
// index shows a dash.
std::vector<std::string> describe(const reindex_http::SearchCollectionFacetsResult& result) {
    std::vector<std::string> out{std::string(result.source)};
    for (const auto& m : result.matches) {
        out.push_back(std::to_string(m.doc_id) + " " + m.namespace_name + "." + m.dimension + "=" +
                      m.value + " chunk=" + (m.chunk_index ? std::to_string(*m.chunk_index) : "-") +
                      " w=" + std::to_string(m.weight));
    }
    return out;
}

// The nullopt in third place is the table id, so the facet table is looked up by the collection
// name unless a test sets the id afterwards.
CollectionFacetQuery query(std::optional<std::string_view> value, std::uint64_t limit = 25) {
    return CollectionFacetQuery{"acme", "docs", std::nullopt, "color", "name", value, limit};
}

TEST(CollectionFacetSearch, RawPathWithoutAFacetTable) {
    const Database db = test_support::schemaDb();
    addRawAssignments(db);
    // The match ignores case and finds the text anywhere in the value: RED hits red, Reddish and
    // infrared but not blue. Results come by falling weight, 1.0, 0.7, 0.5.
    EXPECT_EQ(
        describe(reindex_http::searchCollectionFacets(db, query("RED"))),
        (std::vector<std::string>{"facet_assignments_raw", "1 color.name=red chunk=- w=1.000000",
                                  "2 color.name=Reddish chunk=- w=0.700000",
                                  "3 color.name=infrared chunk=- w=0.500000"}));
    // LIKE wildcards stay wildcards; chunk rows carry their index.
    EXPECT_EQ(
        describe(reindex_http::searchCollectionFacets(db, query("r_d"))),
        (std::vector<std::string>{"facet_assignments_raw", "1 color.name=red chunk=- w=1.000000",
                                  "2 color.name=Reddish chunk=- w=0.700000",
                                  "3 color.name=infrared chunk=- w=0.500000",
                                  "4 color.name=r_d chunk=2 w=0.100000"}));
    // Five raw rows belong to (acme, docs), four for documents and one for a chunk, so a limit of
    // 2 really cuts. A limit of 0 gives an empty result, not an unlimited one.
    EXPECT_EQ(reindex_http::searchCollectionFacets(db, query(std::nullopt, 2)).matches.size(), 2U);
    EXPECT_TRUE(reindex_http::searchCollectionFacets(db, query("RED", 0)).matches.empty());
}

TEST(CollectionFacetSearch, PostingsPathUnitesMatchingValuesOnce) {
    const Database db = test_support::schemaDb();
    addRawAssignments(db);
    addPostings(db);
    // Values come in byte order, so the capital R puts Reddish before infrared and red. Doc 2 is
    // reported under Reddish, the first value that holds it, which leaves only doc 1 for red.
    // Postings carry no weight, so matches show 1.0 where the raw row of doc 2 has 0.7.
    EXPECT_EQ(describe(reindex_http::searchCollectionFacets(db, query("RED"))),
              (std::vector<std::string>{"facet_postings", "2 color.name=Reddish chunk=- w=1.000000",
                                        "3 color.name=infrared chunk=- w=1.000000",
                                        "1 color.name=red chunk=- w=1.000000"}));
    // "%" and "_" are literal here, so "r_d" matches nothing.
    EXPECT_EQ(describe(reindex_http::searchCollectionFacets(db, query("r_d"))),
              (std::vector<std::string>{"facet_postings"}));
    // Five assignments cover four distinct documents, so a limit of 25 returns 4. Were doc 2
    // counted twice, that case would return 5.
    const std::pair<std::uint64_t, std::size_t> limits[] = {{0, 0}, {1, 1}, {3, 3}, {25, 4}};
    for (const auto& [limit, returned] : limits) {
        EXPECT_EQ(
            reindex_http::searchCollectionFacets(db, query(std::nullopt, limit)).matches.size(),
            returned)
            << limit;
    }
    // Without a dimension, or for another collection name, the raw rows answer.
    CollectionFacetQuery no_dimension = query("RED");
    // Postings are filed under a full facet name such as color.name, which cannot be formed
    // without the dimension.
    no_dimension.dimension.reset();
    EXPECT_EQ(reindex_http::searchCollectionFacets(db, no_dimension).source,
              reindex_http::kSourceRaw);
    // Facet color.hue is not defined for table 7. The postings path still answers, with no
    // matches: an unknown facet does not cause a fall back to the raw rows.
    CollectionFacetQuery unknown_facet = query("RED");
    unknown_facet.dimension = "hue";
    EXPECT_EQ(describe(reindex_http::searchCollectionFacets(db, unknown_facet)),
              (std::vector<std::string>{"facet_postings"}));
}

TEST(CollectionFacetSearch, AnotherWorkspacesCollectionNeverAnswersFromItsPostings) {
    const Database db = test_support::schemaDb();
    addRawAssignments(db);
    addPostings(db);
    // Files the collection docs under acme, which gives it an owner to compare with the workspace
    // of the query. Foreign keys are off because no workspace row for acme is inserted here.
    db.exec("PRAGMA foreign_keys = OFF;"
            "INSERT INTO collections(collection_id, workspace_id, name) VALUES ('docs', 'acme', "
            "'docs');"
            "PRAGMA foreign_keys = ON;");
    // The owner still reads its postings; beta, naming acme's collection (by name or by its
    // table), finds only the rows filed under beta itself.
    EXPECT_EQ(reindex_http::searchCollectionFacets(db, query("RED")).source,
              reindex_http::kSourcePostings);
    // The empty id makes the lookup go by name, and 7 names the table outright. Neither may let
    // beta reach the postings, so both rounds expect the single raw row of doc 8.
    for (const std::optional<std::uint64_t> table_id :
         {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(7)}) {
        CollectionFacetQuery other = query("RED");
        other.workspace_id = "beta";
        other.table_id = table_id;
        EXPECT_EQ(describe(reindex_http::searchCollectionFacets(db, other)),
                  (std::vector<std::string>{"facet_assignments_raw",
                                            "8 color.name=red chunk=- w=1.000000"}));
    }
    // A table that another workspace registered holds that workspace's rows, whatever its name.
    db.exec("PRAGMA foreign_keys = OFF; UPDATE table_semantics SET workspace_id = 'beta' WHERE "
            "table_id = 7; PRAGMA foreign_keys = ON;");
    // This depends on addPostings having left a table_semantics row for table 7, since the UPDATE
    // can only change an existing one. With beta as the registered workspace, acme is answered
    // from its own raw rows again.
    EXPECT_EQ(reindex_http::searchCollectionFacets(db, query("RED")).source,
              reindex_http::kSourceRaw);
}

TEST(CollectionFacetSearch, ChunksAreShiftedAndThoseBeyond32BitsDropped) {
    const Database db = test_support::schemaDb();
    // With 4 chunk bits a chunk spans 16 documents, and a document id is the chunk id times 16
    // plus the member. The members 0 and 5 both fit below 16.
    facet_sqlite::upsertFacetTable(db, 7, "public", "docs", 4);
    facet_sqlite::upsertFacetDefinition(db, 7, 1, "color.name");
    const std::uint32_t members[] = {0, 5};
    const roaring::Bitmap chunk = roaring::Bitmap::fromSlice(members);
    facet_sqlite::upsertPostingBitmap(db, 7, 1, "red", 0, chunk);
    facet_sqlite::upsertPostingBitmap(db, 7, 1, "red", 3, chunk);
    // Chunk 2^28 of 4 bits starts at 2^32: written directly, since the writer refuses it.
    db.exec("INSERT INTO facet_postings(table_id, facet_id, facet_value, chunk_id, posting_blob) "
            "SELECT table_id, facet_id, facet_value, 268435456, posting_blob FROM facet_postings "
            "WHERE chunk_id = 3");
    std::vector<std::uint64_t> docs;
    for (const auto& m : reindex_http::searchCollectionFacets(db, query(std::nullopt)).matches) {
        docs.push_back(m.doc_id);
    }
    // Chunk 0 gives 0 and 5, chunk 3 starts at 3 * 16 = 48 and gives 48 and 53. The chunk at 2^32
    // adds nothing: its ids must neither wrap round to 0 and 5 nor raise an error. The default
    // limit of 25 is far above four, so it cannot hide extra documents.
    EXPECT_EQ(docs, (std::vector<std::uint64_t>{0, 5, 48, 53}));
    // A single zero byte is no readable bitmap. The search has to raise an error for it, not skip
    // the chunk and return a shorter list that looks complete.
    db.exec("UPDATE facet_postings SET posting_blob = x'00' WHERE chunk_id = 3");
    EXPECT_EQ(errorOf([&] { reindex_http::searchCollectionFacets(db, query(std::nullopt)); }),
              Error::DeserializeFailed);
}

TEST(CollectionFacetSearch, FacetTableLookup) {
    const Database db = test_support::schemaDb();
    addPostings(db);
    // A second table under another name, needed for the case below where the id exists but belongs
    // to a different collection.
    facet_sqlite::upsertFacetTable(db, 9, "public", "elsewhere", 16);
    EXPECT_EQ(reindex_http::tryResolveFacetTable(db, "docs", std::nullopt)->table_id, 7U);
    EXPECT_EQ(reindex_http::tryResolveFacetTable(db, "docs", 7)->table_id, 7U);
    // An id or a name that is not registered gives an empty optional, which lets the caller fall
    // back to the raw rows.
    EXPECT_FALSE(reindex_http::tryResolveFacetTable(db, "docs", 404).has_value());
    EXPECT_FALSE(reindex_http::tryResolveFacetTable(db, "none", std::nullopt).has_value());
    // Table 9 exists but is called elsewhere, so id and collection contradict each other. That is
    // raised as an error, unlike the plain absence of id 404.
    EXPECT_EQ(errorOf([&] { reindex_http::tryResolveFacetTable(db, "docs", 9); }),
              Error::TableNotFound);
}

TEST(CollectionFacetSearch, AFailedLookupIsAnErrorNotAMissingTable) {
    // A facet table whose row cannot be produced: the step fails on the malformed JSON.
    const Database db = Database::openInMemory();
    // A view stands in for the table, which works because openInMemory is used here without the
    // schema. The statement still prepares, and json_extract fails only when the row is read, so
    // the error arises in the step.
    db.exec("CREATE VIEW facet_tables AS SELECT 7 AS table_id, json_extract('{', '$') AS "
            "chunk_bits, 'public' AS schema_name, 'docs' AS table_name");
    EXPECT_EQ(errorOf([&] { reindex_http::tryResolveFacetTable(db, "docs", std::nullopt); }),
              Error::StepFailed);
    const Database bad = Database::openInMemory();
    // Columns without types or constraints accept values that do not fit the C++ side: -1 for an
    // unsigned table id, 256 for chunk bits that are held in eight bits (at most 255), and a NULL
    // schema name.
    bad.exec("CREATE TABLE facet_tables(table_id, chunk_bits, schema_name, table_name);"
             "INSERT INTO facet_tables VALUES (-1, 4, 's', 'neg'), (3, 256, 's', 'wide'), "
             "(4, 4, NULL, 'unnamed')");
    // Both bad numbers must raise an error. A silent cast would turn -1 into a huge table id and
    // 256 into 0 chunk bits.
    EXPECT_EQ(errorOf([&] { reindex_http::tryResolveFacetTable(bad, "neg", std::nullopt); }),
              Error::ValueOutOfRange);
    EXPECT_EQ(errorOf([&] { reindex_http::tryResolveFacetTable(bad, "wide", std::nullopt); }),
              Error::ValueOutOfRange);
    // A row whose schema name is NULL counts as no table, in contrast to the two out-of-range rows
    // above.
    EXPECT_FALSE(reindex_http::tryResolveFacetTable(bad, "unnamed", std::nullopt).has_value());
}

TEST(CollectionFacetSearch, ValueMatch) {
    // Only ASCII letters fold. The two bytes of a small e with acute do not match those of the
    // capital, while CAF against caf matches because the accented bytes are identical. An empty
    // query matches, and a percent sign is an ordinary character, so it is found in r%d but r%d is
    // not found in red.
    const struct {
        const char* value;
        const char* query;
        bool matches;
    } cases[] = {
        {"red", "RED", true},
        {"Reddish", "red", true},
        {"infrared", "Red", true},
        {"blue", "red", false},
        {"re", "red", false},
        {"red", "", true},
        {"r%d", "%", true},
        {"red", "r%d", false},
        {"caf\xc3\xa9", "\xc3\x89", false},
        {"CAF\xc3\xa9", "caf\xc3\xa9", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reindex_http::valueMatchesQuery(c.value, c.query), c.matches)
            << c.value << " / " << c.query;
    }
}

// Other facets of the table may hold any number of posting rows: a search must neither count
// them to learn that the table has postings, nor read them on the raw path.
TEST(CollectionFacetSearch, WorkDoesNotGrowWithOtherFacetsPostings) {
    // Builds a fresh database with the given number of posting rows for an unrelated facet, then
    // returns how many SQLite VM steps one search takes. The step count is repeatable, unlike
    // elapsed time.
    const auto steps = [](int other_rows, std::optional<std::string_view> dimension) {
        const Database db = test_support::schemaDb();
        addRawAssignments(db);
        addPostings(db);
        facet_sqlite::upsertFacetDefinition(db, 7, 99, "other.kind");
        // The recursive query yields i = 0 up to ?1 - 1, one chunk id per row. The blob is copied
        // from an existing posting, so the rows stay readable bitmaps.
        facet_sqlite::Statement fill(db, R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1)
INSERT INTO facet_postings(table_id, facet_id, facet_value, chunk_id, posting_blob)
SELECT 7, 99, 'other', i, (SELECT posting_blob FROM facet_postings LIMIT 1) FROM n)sql");
        fill.bindInt64(1, other_rows);
        fill.stepDone();
        CollectionFacetQuery q = query("red", 1);
        q.dimension = dimension;
        // Only the lambda is measured, so the cost of filling the table stays out of the count.
        // The inner check makes sure the search found its one match and did not return early.
        return test_support::vmStepsOf(
            db, [&] { EXPECT_EQ(reindex_http::searchCollectionFacets(db, q).matches.size(), 1U); });
    };
    for (const std::optional<std::string_view> dimension :
         {std::optional<std::string_view>("name"), std::optional<std::string_view>()}) {
        SCOPED_TRACE(dimension ? "postings path" : "raw path");
        // The counts must be equal, not merely close: a hundred times as many unrelated rows may
        // not add a single step.
        EXPECT_EQ(steps(4000, dimension), steps(40, dimension));
    }
}

TEST(CollectionFacetSearch, StatementsReadThroughIndexes) {
    const Database db = test_support::schemaDb();
    // The ids are put into the text as numbers between the prefix and the order clause. SQLite's
    // plan shows a constrained column as =? for a literal too, so the expected text below still
    // fits.
    const std::string postings = std::string(reindex_http::sql::kPostingsScanPrefix) +
                                 "7 AND facet_id = 1" +
                                 std::string(reindex_http::sql::kPostingsScanOrder);
    const std::string raw = std::string(reindex_http::sql::kRawAssignmentsPrefix) +
                            " AND namespace = ?3 AND dimension = ?4 AND value LIKE ?5 ORDER BY "
                            "weight DESC, doc_id ASC LIMIT 25";
    // The raw plan's expected text leaves its bracket open, since only the first two index columns
    // are pinned here and others may follow.
    const test_support::IndexedPlan plans[] = {
        {std::string(reindex_http::sql::kHasPostingsSql), "facet_postings", "(table_id=?)"},
        {postings, "facet_postings", "(table_id=? AND facet_id=?)"},
        {raw, "facet_assignments_raw", "(workspace_id=? AND collection_id=?", true},
    };
    test_support::expectIndexedPlans(db, plans);
}

} // namespace
} // namespace reindex_http_test
