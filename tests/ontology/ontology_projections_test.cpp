// Projection records, their ranking against the loader's ORDER BY, and the taxonomy seeding
// services: JSON escaping, value-node ids and projection writes.
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "ontology/ontology_sqlite.hpp"
#include "search/facet_sqlite_facets.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace ontology_projections_test {
namespace {

namespace os = ontology_sqlite;
using facet_sqlite::Database;
using facet_sqlite::Statement;
using test_support::errorOf;

// The nine columns stand in the order in which projectionFromRow reads them by position. The
// weight is compared as stored, in double precision, while a record holds a float, and this is
// where the SQL order and rankProjections can part.
constexpr std::string_view kLoadSql =
    "SELECT id, agent_id, scope, proj_type, content, weight, source_ref, source_type, status "
    "FROM projections WHERE agent_id = ?1 ORDER BY weight DESC, id";

// Only id and weight vary, so a ranking can depend on nothing else. The agent id must stay the one
// that loadAll binds, or inserted records would not be found again.
os::ProjectionRecord record(std::string id, float weight) {
    return {.id = std::move(id),
            .agent_id = "agent",
            .scope = std::nullopt,
            .proj_type = "t",
            .content = "c",
            .weight = weight,
            .source_ref = std::nullopt,
            .source_type = std::nullopt,
            .status = "active"};
}

std::vector<std::string> ids(const std::vector<os::ProjectionRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
        out.push_back(r.id);
    }
    return out;
}

// Each row is turned into a record before the next step, since stepping moves the statement off
// the row it stands on.
std::vector<os::ProjectionRecord> loadAll(const Database& db) {
    Statement stmt(db, kLoadSql);
    stmt.bindText(1, "agent");
    std::vector<os::ProjectionRecord> out;
    while (stmt.step()) {
        out.push_back(os::projectionFromRow(stmt));
    }
    return out;
}

TEST(OntologyProjections, RankingCases) {
    struct Case {
        std::vector<os::ProjectionRecord> input;
        std::vector<std::string> order;
    };
    // At equal weight the ids compare byte by byte as unsigned values: '1' is below '2', so p10
    // precedes p2, and 'P' (0x50) precedes 'p' (0x70). A prefix comes before the longer id. The
    // lead byte 0xC3 must rank after 'z' (0x7A); a signed char comparison would put it first.
    const Case cases[] = {
        {{record("a", 0.5F), record("z", 0.9F)}, {"z", "a"}},
        {{record("p2", 0.5F), record("p10", 0.5F)}, {"p10", "p2"}},
        {{record("p", 0.5F), record("P", 0.5F)}, {"P", "p"}},
        {{record("ab", 0.5F), record("a", 0.5F)}, {"a", "ab"}},
        {{record("\xc3\xa9", 0.5F), record("z", 0.5F)}, {"z", "\xc3\xa9"}},
        {{record("a", -1.0F), record("b", 0.0F)}, {"b", "a"}},
        // Weights that differ only beyond single precision are equal here.
        {{record("b", static_cast<float>(0.5 + 1e-12)), record("a", 0.5F)}, {"a", "b"}},
    };
    for (const Case& c : cases) {
        std::vector<os::ProjectionRecord> sorted = c.input;
        os::rankProjections(sorted);
        EXPECT_EQ(ids(sorted), c.order);
    }
    // Equal weight and id: the input order stays.
    std::vector<os::ProjectionRecord> twins = {record("x", 0.5F), record("x", 0.5F)};
    // The twins have the same id, so only their content can show whether the sort swapped them.
    twins[0].content = "first";
    twins[1].content = "second";
    os::rankProjections(twins);
    EXPECT_EQ(twins[0].content, "first");
}

TEST(OntologyProjections, StoredWeightsBeyondSinglePrecisionRankById) {
    const Database db = test_support::schemaDb();
    db.exec("INSERT INTO projections(id, agent_id, proj_type, content, weight) VALUES "
            "('b', 'agent', 't', 'c', 0.5000000000001), ('a', 'agent', 't', 'c', 0.5)");
    std::vector<os::ProjectionRecord> loaded = loadAll(db);
    // As doubles, 0.5000000000001 is above 0.5, so SQL puts b first. Both load as 0.5F, so the
    // ranking sees a tie and falls back to the id, which puts a first.
    EXPECT_EQ(ids(loaded), (std::vector<std::string>{"b", "a"}));
    os::rankProjections(loaded);
    EXPECT_EQ(ids(loaded), (std::vector<std::string>{"a", "b"}));
}

// Wherever the stored weights differ in single precision, the ranking is the loader's order.
TEST(OntologyProjections, RankingAgreesWithTheLoadersOrder) {
    // The standard fixes the sequence mt19937 yields for a seed, so the generated ids and weights
    // repeat from run to run.
    std::mt19937 rng(20261214);
    // No two of these are the same float: near 0.5 the spacing is about 6e-8, so 0.5000001F stays
    // apart from 0.5F. With 100 records on nine weights, at least twelve share one, so the id rule
    // is exercised in every round.
    const float weights[] = {0.0F, 0.1F, 0.25F, 0.5F, 0.5000001F, 0.9F, 1.0F, -0.3F, 2.5F};
    const std::string alphabet[] = {"a", "b", "A", "Z", "0", "9", "_", "\xc3\xa9", "\xe2\x82\xac"};
    const Database db = test_support::schemaDb();
    for (int round = 0; round < 20; ++round) {
        // Rows of the previous round would otherwise turn up in loadAll and lengthen the expected
        // list.
        db.exec("DELETE FROM projections");
        std::vector<os::ProjectionRecord> records;
        for (int i = 0; i < 100; ++i) {
            std::string id;
            const int length = static_cast<int>(rng() % 4);
            for (int k = 0; k < length; ++k) {
                id += alphabet[rng() % std::size(alphabet)];
            }
            // insertProjection replaces a row of the same id, so a repeated id would leave the
            // table with fewer rows than the vector has records.
            id += "#" + std::to_string(i); // unique
            records.push_back(record(id, weights[rng() % std::size(weights)]));
            os::insertProjection(db, records.back());
        }
        // The ranking has to work from an arbitrary input order, not from the order of insertion.
        std::shuffle(records.begin(), records.end(), rng);
        os::rankProjections(records);
        EXPECT_EQ(ids(records), ids(loadAll(db))) << "round " << round;
    }
}

TEST(OntologyProjections, RowReading) {
    const Database db = test_support::schemaDb();
    {
        // A SELECT of literals stands in for a table row, so each column can be set freely,
        // including values the table might not accept.
        Statement stmt(db, "SELECT 'p', 'a', 's', 't', 'c', 0.1, 'r', 'k', 'blocking'");
        ASSERT_TRUE(stmt.step());
        const os::ProjectionRecord r = os::projectionFromRow(stmt);
        EXPECT_EQ(r.id, "p");
        EXPECT_EQ(r.agent_id, "a");
        EXPECT_EQ(r.scope, "s");
        EXPECT_EQ(r.proj_type, "t");
        EXPECT_EQ(r.content, "c");
        // The column holds the double 0.1; reading narrows it to a float, so the comparison is
        // with 0.1F and not with 0.1.
        EXPECT_EQ(r.weight, 0.1F);
        EXPECT_EQ(r.source_ref, "r");
        EXPECT_EQ(r.source_type, "k");
        EXPECT_EQ(r.status, "blocking");
    }
    {
        // NULL is legal in scope, source_ref and source_type and becomes an empty optional. The
        // weight is an SQL integer here, which must be readable too.
        Statement stmt(db, "SELECT 'p', 'a', NULL, 't', 'c', 1, NULL, NULL, 'active'");
        ASSERT_TRUE(stmt.step());
        const os::ProjectionRecord r = os::projectionFromRow(stmt);
        EXPECT_EQ(r.scope, std::nullopt);
        EXPECT_EQ(r.source_ref, std::nullopt);
        EXPECT_EQ(r.source_type, std::nullopt);
    }
    // One NULL at a time, in content, status and id. These fields have no optional form in the
    // record, so the read fails instead of yielding an empty string.
    for (const std::string_view select :
         {"SELECT 'p', 'a', NULL, 't', NULL, 1, NULL, NULL, 'active'",
          "SELECT 'p', 'a', NULL, 't', 'c', 1, NULL, NULL, NULL",
          "SELECT NULL, 'a', NULL, 't', 'c', 1, NULL, NULL, 'active'"}) {
        Statement stmt(db, select);
        ASSERT_TRUE(stmt.step());
        EXPECT_EQ(errorOf([&] { os::projectionFromRow(stmt); }), Error::MissingRow) << select;
    }
}

TEST(OntologyProjections, InsertReplacesTheWholeRow) {
    const Database db = test_support::schemaDb();
    os::ProjectionRecord first = record("p1", 0.1F);
    first.scope = "w9";
    first.source_ref = "doc";
    first.source_type = "fact";
    os::insertProjection(db, first);
    // The record has no field for these two columns. Setting them by hand shows what a second
    // insert does with them: they come back as 0 and NULL, so nothing of the old row survives.
    db.exec("UPDATE projections SET created_at_unix = 5, expires_at_unix = 9");
    // The weight appears as the bits of a double. 3fb99999a0000000 is 0.1F widened, not the double
    // 0.1, so the float is stored without any rounding back to decimal.
    EXPECT_EQ(test_support::lines(db, "SELECT * FROM projections"),
              (std::vector<std::string>{"'p1'|'agent'|'w9'|'t'|'c'|r3fb99999a0000000|'doc'|"
                                        "'fact'|'active'|5|9"}));
    os::ProjectionRecord second = record("p1", 0.75F);
    second.status = "blocking";
    os::insertProjection(db, second);
    EXPECT_EQ(test_support::lines(db, "SELECT * FROM projections"),
              (std::vector<std::string>{
                  "'p1'|'agent'|NULL|'t'|'c'|r3fe8000000000000|NULL|NULL|'blocking'|0|NULL"}));
    // Read back exactly as written.
    const std::vector<os::ProjectionRecord> loaded = loadAll(db);
    ASSERT_EQ(loaded.size(), 1U);
    EXPECT_EQ(loaded[0].weight, 0.75F);
    EXPECT_EQ(loaded[0].status, "blocking");

    // RAISE(ABORT) makes the insert statement itself fail, which has to reach the caller as an
    // error.
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON projections BEGIN SELECT RAISE(ABORT, 'no'); "
            "END");
    EXPECT_EQ(errorOf([&] { os::insertProjection(db, first); }), Error::StepFailed);
}

// ---------------------------------------------------------------------------------------------
// JSON escaping

TEST(OntologySeeding, JsonEscaping) {
    struct Case {
        std::string_view text;
        std::string_view escaped;
    };
    using namespace std::string_view_literals;
    // The sv suffix keeps the length, so the text with an embedded NUL is not cut short. Tab,
    // newline, carriage return, quote and backslash have short escapes; other control bytes, form
    // feed among them, take the four-digit form. 0x7f, the slash and multi-byte characters pass
    // through unchanged.
    const Case cases[] = {
        {"\t\n\r\"\\"sv, R"(\t\n\r\"\\)"sv},
        {"a\fb\0c"sv, R"(a\u000cb\u0000c)"sv},
        {"\x01\x1f\x7f"sv, "\\u0001\\u001f\x7f"sv},
        {"\xc3\xa9/\xe2\x82\xac"sv, "\xc3\xa9/\xe2\x82\xac"sv},
        {""sv, ""sv},
    };
    for (const Case& c : cases) {
        // Existing text in the buffer shows that the function appends and does not overwrite.
        std::string buf = "keep";
        os::appendJsonEscaped(buf, c.text);
        EXPECT_EQ(buf, "keep" + std::string(c.escaped));
    }
}

// Any valid UTF-8 text, once escaped and quoted, reads back as itself.
TEST(OntologySeeding, EscapedTextRoundTripsThroughTheReader) {
    std::mt19937 rng(7);
    // Four ranges are drawn with equal chance, matching UTF-8 lengths: control bytes, 0x20 to
    // 0x7F, 0x80 to 0x7FF, and 0x800 to 0x10FFFF. The return type is spelled out because rng() may
    // yield a type wider than 32 bits, and the branches would then deduce different types.
    const auto codepoint = [&]() -> std::uint32_t {
        switch (rng() % 4) {
        case 0:
            return rng() % 0x20; // control bytes
        case 1:
            return 0x20 + rng() % 0x60;
        case 2:
            return 0x80 + rng() % 0x780;
        default: {
            std::uint32_t cp = 0x800 + rng() % (0x110000 - 0x800);
            // Surrogates have no valid UTF-8 encoding, so they are replaced by U+FFFD to keep the
            // text valid.
            return (cp >= 0xD800 && cp <= 0xDFFF) ? 0xFFFD : cp;
        }
        }
    };
    const auto append = test_support::appendUtf8;
    for (int i = 0; i < 500; ++i) {
        std::string text;
        const int length = static_cast<int>(rng() % 24);
        for (int k = 0; k < length; ++k) {
            append(text, codepoint());
        }
        // The escaper writes no quotes of its own; the caller supplies both.
        std::string json = "\"";
        os::appendJsonEscaped(json, text);
        json += '"';
        const json_reader::Value parsed = json_reader::parse(json);
        ASSERT_EQ(parsed.kind, json_reader::Kind::string) << json;
        ASSERT_EQ(parsed.text, text) << json;
    }
}

// ---------------------------------------------------------------------------------------------
// Value nodes

class OntologyValueNodes : public ::testing::Test {
  protected:
    // Both tables get the same facet ids, so tests can tell whether node ids are counted per table
    // or per facet.
    void SetUp() override {
        facet_sqlite::upsertFacetTable(db_, kTable, "public", "docs", 8);
        facet_sqlite::upsertFacetTable(db_, kOtherTable, "public", "other", 8);
        for (const std::uint32_t facet : {1U, 2U, 12U}) {
            facet_sqlite::upsertFacetDefinition(db_, kTable, facet, "f" + std::to_string(facet));
            facet_sqlite::upsertFacetDefinition(db_, kOtherTable, facet,
                                                "f" + std::to_string(facet));
        }
    }
    // Requests go through the fixture's one cache, so calls within a test build on each other.
    // Tests that need a fresh counter or another table pass their own cache.
    std::uint32_t ensure(std::uint32_t facet, std::string_view value) {
        return os::ensureFacetValueNodeId(db_, cache_, kTable, facet, value);
    }
    // The 5 in the query must stay equal to kTable.
    std::vector<std::string> nodes() {
        return test_support::lines(db_, "SELECT value_id, facet_id, facet_value FROM "
                                        "facet_value_nodes WHERE table_id = 5 ORDER BY value_id");
    }
    static constexpr std::uint64_t kTable = 5;
    static constexpr std::uint64_t kOtherTable = 6;
    Database db_ = test_support::schemaDb();
    // Holds the nodes already resolved and the next free id. GoogleTest builds a new fixture
    // object for each test, so neither the cache nor the database carries over.
    os::FacetValueNodeCache cache_;
};

TEST_F(OntologyValueNodes, NewIdsCountUpAcrossFacets) {
    // Another table's ids do not move this table's counter.
    os::FacetValueNodeCache other;
    // A separate cache is used because the counter in a cache belongs to one table. After ids 1
    // and 2 here, kTable still starts at 1.
    EXPECT_EQ(os::ensureFacetValueNodeId(db_, other, kOtherTable, 1, "x"), 1U);
    EXPECT_EQ(os::ensureFacetValueNodeId(db_, other, kOtherTable, 1, "y"), 2U);

    EXPECT_EQ(ensure(1, "x"), 1U);
    EXPECT_EQ(ensure(2, "x"), 2U); // the same value under another facet is another node
    EXPECT_EQ(ensure(12, "x"), 3U);
    EXPECT_EQ(ensure(1, "x"), 1U);
    EXPECT_EQ(nodes(), (std::vector<std::string>{"1|1|'x'", "2|2|'x'", "3|12|'x'"}));
}

TEST_F(OntologyValueNodes, RepeatedRequestQueriesOnce) {
    // The first new node costs three statements: the lookup, the counter query and the write.
    // Repeating the request is answered from the cache and runs none.
    EXPECT_EQ(test_support::statementsRunBy(db_, [&] { ensure(1, "x"); }).size(), 3U);
    EXPECT_TRUE(test_support::statementsRunBy(db_, [&] { EXPECT_EQ(ensure(1, "x"), 1U); }).empty());
    // The counter query runs once per cache.
    const auto second = test_support::statementsRunBy(db_, [&] { ensure(1, "y"); });
    // The value y is not cached, so the lookup must still run, but the next id is already known
    // from x.
    EXPECT_FALSE(second.contains(std::string(os::sql::kNextValueIdSql)));
    EXPECT_TRUE(second.contains(std::string(os::sql::kValueNodeLookupSql)));
}

TEST_F(OntologyValueNodes, ExistingNodesKeepTheirIdsAndNewOnesFollowTheLargest) {
    // The larger id is entered first and under a different facet from the smaller, so the next id
    // must come from the maximum over the whole table, not from the latest row or from one facet.
    facet_sqlite::upsertFacetValueNode(db_, kTable, 41, 1, "old", std::nullopt);
    facet_sqlite::upsertFacetValueNode(db_, kTable, 7, 2, "seven", std::nullopt);
    const auto lookup =
        test_support::statementsRunBy(db_, [&] { EXPECT_EQ(ensure(2, "seven"), 7U); });
    EXPECT_FALSE(lookup.contains(std::string(os::sql::kNextValueIdSql)));
    // Finding an existing node does not load the counter; it stays unset until a new node needs an
    // id.
    EXPECT_EQ(cache_.next_value_id, std::nullopt);
    // The largest stored id is 41, so the new node gets 42. Finding "old" in between uses up no
    // id, and the next new node gets 43.
    EXPECT_EQ(ensure(1, "new"), 42U);
    EXPECT_EQ(ensure(1, "old"), 41U);
    EXPECT_EQ(ensure(2, "newer"), 43U);
}

TEST_F(OntologyValueNodes, FailedWriteSkipsItsId) {
    db_.exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON facet_value_nodes "
             "WHEN NEW.facet_value = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(ensure(1, "a"), 1U);
    // Id 2 is taken before the write is attempted and is not given back when the write fails, so
    // the next node gets 3. Ids are therefore unique but may have gaps.
    EXPECT_EQ(errorOf([&] { ensure(1, "bad"); }), Error::StepFailed);
    EXPECT_EQ(ensure(1, "c"), 3U);
    EXPECT_EQ(nodes(), (std::vector<std::string>{"1|1|'a'", "3|1|'c'"}));
}

TEST_F(OntologyValueNodes, FailedLookupIsAnErrorAndLeavesTheNode) {
    // The extra list makes the row richer than what ensure would write, so an accidental rewrite
    // would show in the comparison of all columns.
    facet_sqlite::upsertFacetValueNode(db_, kTable, 9, 1, "kept", std::vector<std::uint32_t>{3});
    const std::vector<std::string> before =
        test_support::lines(db_, "SELECT * FROM facet_value_nodes ORDER BY table_id, value_id");
    // SQLite calls the handler after about every virtual machine instruction, and a nonzero result
    // interrupts the statement. The lookup thus fails, which must not be mistaken for finding no
    // row: that would give the value a second id.
    sqlite3_progress_handler(
        db_.handle(), 1, [](void*) { return 1; }, nullptr);
    EXPECT_EQ(errorOf([&] { ensure(1, "kept"); }), Error::StepFailed);
    // The handler has to go before the next query, which would otherwise be interrupted as well.
    sqlite3_progress_handler(db_.handle(), 0, nullptr, nullptr);
    EXPECT_EQ(
        test_support::lines(db_, "SELECT * FROM facet_value_nodes ORDER BY table_id, value_id"),
        before);
    // Nothing may be cached from the failed lookup; the retry below then finds the stored id 9.
    EXPECT_TRUE(cache_.map.empty());
    EXPECT_EQ(ensure(1, "kept"), 9U);
}

TEST_F(OntologyValueNodes, IdsBeyondThirtyTwoBitsAreRefused) {
    // 4294967295 is the largest 32-bit value, so the next id would be 4294967296, which the return
    // type cannot hold. The count below shows that no row was written.
    db_.exec("INSERT INTO facet_value_nodes(table_id, value_id, facet_id, facet_value) VALUES "
             "(5, 4294967295, 1, 'last')");
    EXPECT_EQ(errorOf([&] { ensure(1, "next"); }), Error::ValueOutOfRange);
    EXPECT_EQ(nodes().size(), 1U);

    // A cache whose counter reached the last id refuses the next new node instead of wrapping.
    os::FacetValueNodeCache spent;
    // The last id itself is still usable: a receives it, and only b is refused. The table is
    // emptied first because the earlier row already holds that id.
    spent.next_value_id = 4294967295U;
    db_.exec("DELETE FROM facet_value_nodes");
    EXPECT_EQ(os::ensureFacetValueNodeId(db_, spent, kTable, 1, "a"), 4294967295U);
    EXPECT_EQ(errorOf([&] { os::ensureFacetValueNodeId(db_, spent, kTable, 1, "b"); }),
              Error::ValueOutOfRange);
}

} // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Agent projection views: the scope, workspace and text rules, the two orders and the loader.

TEST(AgentProjections, ScopeAndTextRules) {
    struct ScopeCase {
        std::optional<std::string_view> requested;
        std::optional<std::string_view> row;
        bool visible;
    };
    // A missing or empty request sees every row, and a row without a scope is visible to every
    // request. Otherwise the scopes must be equal, case included, with no prefix rule: acme does
    // not reach acme:plans. A row whose scope is an empty string is not the same as one without a
    // scope, so acme does not see it.
    const ScopeCase scopes[] = {
        {std::nullopt, "acme", true},  {"", "acme", true},
        {"acme", std::nullopt, true},  {"acme", "acme", true},
        {"Acme", "acme", false},       {"ac", "acme", false},
        {"acme", "acme:plans", false}, {"acme", "", false},
        {std::nullopt, "", true},      {"", "", true},
    };
    for (const ScopeCase& c : scopes) {
        EXPECT_EQ(os::matchesPackScope(c.requested, c.row), c.visible)
            << c.requested.value_or("<none>") << " / " << c.row.value_or("<none>");
    }
    struct TextCase {
        std::string_view haystack;
        std::string_view needle;
        bool found;
    };
    // A substring search that folds only ASCII letters: the T in the last case matches t, but the
    // bytes of an accented capital do not match those of the small letter. An empty needle finds
    // nothing, even in an empty text.
    const TextCase texts[] = {
        {"ACME corp", "acme", true},
        {"acme corp", "ACME", true},
        {"x acme", "acme", true},
        {"acme", "", false},
        {"", "", false},
        {"ac", "acme", false},
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false}, // accents are not folded
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9T", true},
    };
    for (const TextCase& c : texts) {
        EXPECT_EQ(os::matchesText(c.haystack, c.needle), c.found)
            << c.haystack << " / " << c.needle;
    }
    // The pack-projection query rule passes an empty query; the text rule never does.
    EXPECT_TRUE(os::matchesProjectionQuery(record("p", 1.0F), ""));
    EXPECT_FALSE(os::matchesProjectionQuery(record("p", 1.0F), "x"));
}

TEST(AgentProjections, WorkspacePrefixRule) {
    // A scope is admitted when it is absent, equals the workspace, or starts with the workspace
    // and a colon. The colon keeps acme2 and acmes:x out, where a plain prefix test would let them
    // in. Case counts, and an empty scope is not an absent one.
    const std::pair<std::optional<std::string_view>, bool> cases[] = {
        {std::nullopt, true}, {"acme", true},     {"acme:", true}, {"acme:team:x", true},
        {"acme2", false},     {"acmes:x", false}, {"ACME", false}, {"", false},
        {"acm", false},       {"xacme:y", false},
    };
    for (const auto& [scope, admitted] : cases) {
        EXPECT_EQ(os::matchesProjectionScope(scope, "acme"), admitted) << scope.value_or("<none>");
    }
    // Without a workspace, or with an empty one, there is no restriction.
    EXPECT_TRUE(os::matchesProjectionScope("anything", std::nullopt));
    EXPECT_TRUE(os::matchesProjectionScope("anything", ""));
}

TEST(AgentProjections, RelevanceScores) {
    // This content holds both the entity and the query term. The score is the full 0.6, not 0.6
    // times 0.6, so an entity match takes precedence and the two rules do not combine.
    os::ProjectionRecord named = record("a", 0.6F);
    named.content = "Acme ships widgets";
    os::ProjectionRecord query_only = record("b", 1.0F);
    query_only.content = "widgets only";
    // An entity match scores the weight; a query match the single-precision 0.6 x weight; the
    // two tie here, so the weight decides later.
    EXPECT_EQ(os::scoreProjectionRow(named, "acme", "widgets"), 0.6F);
    EXPECT_EQ(os::scoreProjectionRow(query_only, "acme", "widgets"), 1.0F * 0.6F);
    // An empty term matches nothing, so it cannot add to the score. A zero score means the row is
    // left out of the relevance list.
    EXPECT_EQ(os::scoreProjectionRow(query_only, "acme", ""), 0.0F);
    EXPECT_EQ(os::scoreProjectionRow(named, "", ""), 0.0F);
}

// Random records of a few weights, types and ids, loaded and listed through both materialisers,
// against a brute-force sort of all candidates.
TEST(AgentProjections, BothOrdersAgreeWithABruteForceSort) {
    const Database db = test_support::schemaDb();
    std::mt19937 rng(7);
    // Only the exact spelling CONSTRAINT gets priority in the pack order; the lower-case one ranks
    // with the other types.
    const std::vector<std::string> types = {"NOTE", "CONSTRAINT", "constraint", "FACT"};
    // 0.3 and 0.30000000001 are different doubles but the same float, so rows that SQL orders by
    // weight become ties once loaded. Weights of 0.0 and -1.0 can match a term and still score too
    // low for the relevance list.
    const std::vector<double> weights = {0.0, 0.3, 0.30000000001, 0.6, 1.0, 1e300, -1.0};
    const std::vector<std::string> contents = {"acme ships", "widgets here", "ACME widgets",
                                               "nothing"};
    // Only active and blocking count as live, again by exact spelling, so "Active" is excluded
    // along with "paused".
    const std::vector<std::string> statuses = {"active", "blocking", "paused", "Active"};
    std::vector<os::ProjectionRecord> all;
    for (int i = 0; i < 300; ++i) {
        os::ProjectionRecord r;
        // Three letters and forty numbers give at most 120 ids for 300 draws, so many inserts
        // replace an earlier row.
        r.id = std::string(1, "pPq"[rng() % 3]) + std::to_string(rng() % 40);
        r.agent_id = "agent";
        r.proj_type = types[rng() % types.size()];
        r.content = contents[rng() % contents.size()];
        r.status = statuses[rng() % statuses.size()];
        if (rng() % 3 != 0) {
            r.scope = std::vector<std::string>{"acme", "acme:plans", "acme2"}[rng() % 3];
        }
        const double weight = weights[rng() % weights.size()];
        // The weight is bound as a double here; insertProjection would take it from a float field
        // and lose the difference between the two values near 0.3.
        Statement insert(db, "INSERT OR REPLACE INTO projections(id, agent_id, scope, proj_type, "
                             "content, weight, status) VALUES (?1, 'agent', ?2, ?3, ?4, ?5, ?6)");
        insert.bindText(1, r.id)
            .bindOptionalText(2, r.scope)
            .bindText(3, r.proj_type)
            .bindText(4, r.content)
            .bindDouble(5, weight)
            .bindText(6, r.status);
        insert.stepDone();
    }
    // The expected lists start from loaded records, so they use the same single-precision weights
    // as the functions under test.
    const std::vector<os::ProjectionRecord> loaded = os::loadAgentProjections(db, "agent");

    // Pack projections, workspace acme, no scope, query "widgets".
    std::vector<os::ProjectionRecord> expected;
    for (const auto& r : loaded) {
        const bool live = r.status == "active" || r.status == "blocking";
        const bool in_workspace = !r.scope || *r.scope == "acme" || r.scope->starts_with("acme:");
        if (live && in_workspace && os::matchesText(r.content, "widgets")) {
            expected.push_back(r);
        }
    }
    // Swapping a and b for the weight alone makes that key descending while the others ascend. A
    // CONSTRAINT of weight 0.3 thus precedes a NOTE of weight 1.0. Ids are unique, so no two
    // records tie completely and an unstable sort suffices.
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        const int ca = a.proj_type == "CONSTRAINT" ? 0 : 1;
        const int cb = b.proj_type == "CONSTRAINT" ? 0 : 1;
        return std::tie(ca, b.weight, a.id) < std::tie(cb, a.weight, b.id);
    });
    // The cut comes after sorting and must equal the limit passed below; the minimum keeps resize
    // from padding a shorter list with blank records.
    expected.resize(std::min<std::size_t>(expected.size(), 25));
    EXPECT_EQ(ids(os::materializePackProjections(db, "agent", "acme", std::nullopt, "widgets", 25)),
              ids(expected));

    // Relevance for entity "acme" and query "widgets", scope acme:plans.
    struct Scored {
        os::ProjectionRecord r;
        float score;
    };
    std::vector<Scored> scored;
    for (const auto& r : loaded) {
        const bool live = r.status == "active" || r.status == "blocking";
        // The scope rule here is equality or no scope at all, so rows scoped plain acme drop out,
        // unlike under the workspace rule above.
        if (!live || (r.scope && *r.scope != "acme:plans")) {
            continue;
        }
        // The entity is tested first, so text with both terms gets the full weight. The factor is
        // a float because a double product could break ties that the scoring function sees.
        const float score = os::matchesText(r.content, "acme")      ? r.weight
                            : os::matchesText(r.content, "widgets") ? r.weight * 0.6F
                                                                    : 0.0F;
        if (score > 0.0F) {
            scored.push_back({r, score});
        }
    }
    // Score, then weight, both descending, then id. An entity match of weight 0.6 and a query
    // match of weight 1.0 both score 0.6F, and the latter goes first. The projection type plays no
    // part.
    std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
        return std::tie(b.score, b.r.weight, a.r.id) < std::tie(a.score, a.r.weight, b.r.id);
    });
    std::vector<std::string> relevance;
    for (std::size_t i = 0; i < scored.size() && i < 40; ++i) {
        relevance.push_back(scored[i].r.id);
    }
    EXPECT_EQ(
        ids(os::materializeRelevanceProjections(db, "agent", "acme", "widgets", "acme:plans", 40)),
        relevance);
    // Two empty lists would also agree, so this makes sure that the comparison had something to
    // compare.
    ASSERT_FALSE(relevance.empty());
}

TEST(AgentProjections, LoaderOrderAndDamagedRows) {
    const Database db = test_support::schemaDb();
    db.exec("INSERT INTO projections(id, agent_id, proj_type, content, weight, source_ref) VALUES "
            "('p2', 'a', 'NOTE', 'c', 0.5, ''), ('p10', 'a', 'NOTE', 'c', 0.5, NULL), "
            "('P1', 'a', 'NOTE', 'c', 0.5, NULL), ('w', 'a', 'NOTE', 'c', 'heavy', NULL), "
            "('x', 'b', 'NOTE', 'c', 0.8, NULL)");
    const auto rows = os::loadAgentProjections(db, "a");
    // SQLite sorts a text above every number, so the row whose weight is not numeric comes
    // first, and is held as weight 0.
    EXPECT_EQ(ids(rows), (std::vector<std::string>{"w", "P1", "p10", "p2"}));
    // An empty source_ref and a NULL one stay distinct after loading: p2 was stored with an empty
    // string, p10 with NULL.
    EXPECT_EQ(rows[3].source_ref, std::optional<std::string>(""));
    EXPECT_EQ(rows[2].source_ref, std::nullopt);
    EXPECT_EQ(rows[0].weight, 0.0F);
    EXPECT_EQ(os::loadAgentProjections(db, "b")[0].weight, 0.8F);
    EXPECT_TRUE(os::loadAgentProjections(db, "nobody").empty());
    // The table accepts a NULL id, but a record cannot hold one. A single such row fails the
    // agent's whole load; it is not skipped.
    db.exec("INSERT INTO projections(id, agent_id, proj_type, content) VALUES (NULL, 'a', 'NOTE', "
            "'c')");
    EXPECT_EQ(errorOf([&] { os::loadAgentProjections(db, "a"); }), Error::MissingRow);
}

} // namespace
} // namespace ontology_projections_test
