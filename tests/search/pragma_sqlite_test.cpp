// The scoped context pack, its row tests, the projection type index and the memory writers.
#include "search/pragma_sqlite.hpp"

#include "base/errors.hpp"
#include "search/pragma_projection_types.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pragma_sqlite_test {
namespace {

using facet_sqlite::Database;

// Runs the memory projection code against an in-memory database. The fixture stores one item,
// tests hang projections on it through project() and read the packed order back through packIds(),
// so an expected list checks filtering and ranking at once. The scope rules are tested on
// hand-built rows without a database, and the type index on extra rows added to its table. The
// last test reads a written item back and checks the plan of the query that loads projections.
constexpr double kNoRank = -1000000000.0;

class PragmaSqlite : public ::testing::Test {
  protected:
    // The schema has to exist before the insert, and the item has to exist because each projection
    // made by project() names it as its parent.
    void SetUp() override {
        db.applyStandaloneSchema();
        pragma_sqlite::insertMemoryItem(db, "item", "u1", std::nullopt, "ref", "source text");
    }

    // An absent `rank_hint` is stored as NULL.
    void project(const std::string& id, const std::string& type,
                 std::optional<double> rank_hint = std::nullopt,
                 const std::string& content = "text", const std::string& metadata = "{}",
                 const std::string& facets = "{}", const std::string& user = "u1") {
        pragma_sqlite::insertMemoryProjection(db, id, "item", user, type, content,
                                              rank_hint.value_or(0.0), 0.5, metadata, facets);
        // The writer is handed a number either way, so an absent hint goes in as 0.0 and is then
        // replaced by NULL. Left at 0.0, p-FACT would sort ahead of p-canon with its -3 in the
        // first test.
        if (!rank_hint) {
            facet_sqlite::Statement clear(db,
                                          "UPDATE memory_projections SET rank_hint = NULL WHERE "
                                          "id = ?1");
            clear.bindText(1, id);
            clear.stepDone();
        }
    }

    // Rows keep the order in which the pack returned them, and the user is fixed to u1, so rows of
    // other users must not show up here.
    std::vector<std::string> packIds(std::string_view query = "",
                                     std::optional<std::string_view> scope = std::nullopt,
                                     std::size_t limit = 100) {
        std::vector<std::string> ids;
        for (const auto& row : pragma_sqlite::packContextScoped(db, "u1", query, scope, limit)) {
            ids.push_back(row.id);
        }
        return ids;
    }

    Database db = Database::openInMemory();
};

// Type priority outweighs the hint: p-note has the highest hint, 5, yet comes last. Among the
// facts 0.2 beats an absent hint, and type names are matched whatever their case.
TEST_F(PragmaSqlite, PacksByPriorityThenRankHintThenId) {
    project("p-note", "NOTE", 5);
    project("p-FACT", "FACT");
    project("p-fact", "fact", 0.2);
    project("p-prop", "proposition");
    EXPECT_EQ(packIds(), (std::vector<std::string>{"p-fact", "p-FACT", "p-prop", "p-note"}));

    // Unknown types are left out; a legacy name without an entry keeps its legacy priority.
    project("p-memo", "memo", 99);
    // Lands between the two facts: it shares their priority, and -3 is below 0.2 but still above
    // an absent hint.
    project("p-canon", "Canonical", -3);
    project("p-other-user", "FACT", 1, "text", "{}", "{}", "u2");
    EXPECT_EQ(packIds(),
              (std::vector<std::string>{"p-fact", "p-canon", "p-FACT", "p-prop", "p-note"}));

    // The limit applies after ranking, so two rows means the two best, p-fact and p-canon. The
    // type comes back as it was stored.
    const auto rows = pragma_sqlite::packContextScoped(db, "u1", "", std::nullopt, 2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].item_id, "item");
    EXPECT_EQ(rows[0].projection_type, "fact");
    EXPECT_EQ(rows[0].content, "text");
    EXPECT_EQ(rows[0].rank_hint, 0.2);
    EXPECT_EQ(rows[0].confidence, 0.5);
    EXPECT_EQ(rows[1].rank_hint, -3.0);

    EXPECT_TRUE(packIds("", std::nullopt, 0).empty());
    EXPECT_TRUE(pragma_sqlite::packContextScoped(db, "nobody", "", std::nullopt, 10).empty());
}

// The goal "b" sorts between the facts "ab" and "\xc3\xa9", which holds only if both types share a
// priority and ids compare as bytes (0x62 before 0xc3). The steps are inserted in reverse, so
// insertion order cannot produce the expected result.
TEST_F(PragmaSqlite, TiesFallBackToIdBytes) {
    project("b", "GOAL", 1);
    project("a", "FACT", 1);
    project("ab", "FACT", 1);
    project("\xc3\xa9", "FACT", 1);
    // Exactly minus one billion ties with an absent rank hint.
    project("n2", "STEP", kNoRank);
    project("n1", "STEP");
    project("n0", "STEP");
    EXPECT_EQ(packIds(), (std::vector<std::string>{"a", "ab", "b", "\xc3\xa9", "n0", "n1", "n2"}));
}

// "CAF" folds onto "caf", but the two bytes of the accented letter must be equal: \xc3\x89 does
// not match \xc3\xa9. An empty query filters nothing.
TEST_F(PragmaSqlite, QueryMatchesContentIgnoringAsciiCaseOnly) {
    project("ascii", "FACT", 1, "xxABCxx");
    project("accent", "FACT", 1, "caf\xc3\x89");
    EXPECT_EQ(packIds("abc"), std::vector<std::string>{"ascii"});
    EXPECT_EQ(packIds("CAF\xc3\x89"), std::vector<std::string>{"accent"});
    EXPECT_TRUE(packIds("caf\xc3\xa9").empty());
    EXPECT_EQ(packIds("").size(), 2u);
}

TEST(PragmaSqliteScope, ScopeMatchingRules) {
    struct Case {
        const char* json;
        const char* scope;
        bool expected;
    };
    // A string value matches when it equals the whole scope; inside an object the part after the
    // colon is enough, whatever the key, so {"owner": "42"} passes under player:42. A bare 42 at
    // the root does not. Integers compare by their decimal text, with -0 read as 0, while 42.0,
    // 4.2e1 and 9223372036854775808, one above the signed 64-bit maximum, match nothing. Keys are
    // not values, and a document with a repeated key or broken syntax matches nothing.
    const Case cases[] = {
        {R"({"player": 42})", "player:42", true},
        {R"({"owner": "42"})", "player:42", true},
        {R"({"tag": "player:42"})", "player:42", true},
        {R"({"player": 42})", "42", true},
        {R"({"owner": "42"})", "42", true},
        {R"({"tag": "player:42"})", "42", false},
        {R"({"player": -7})", "player:-7", true},
        {R"({"player": -0})", "0", true},
        {R"({"a": 42.0})", "42", false},
        {R"({"a": 4.2e1})", "42", false},
        {R"({"a": 9223372036854775808})", "9223372036854775808", false},
        {R"({"a": 9223372036854775807})", "9223372036854775807", true},
        {R"({"42": true})", "42", false},
        {R"([null, true, false, {"deep": [[{"x": ["42"]}]]}])", "42", true},
        {R"({"a": {"b": {"c": 42}}})", "player:42", true},
        {R"("Player:42")", "Player:42", true},
        {R"(42)", "Player:42", false},
        {R"("42")", "Player:42", false},
        {R"({"owner": ""})", "player:", true},
        {R"({"owner": "x"})", "player:", false},
        {R"({"owner": "ALICE"})", "alice", false},
        {R"({"a": "42", "a": "42"})", "42", false},
        {R"({"a": "42")", "42", false},
        {"", "42", false},
    };
    for (const Case& c : cases) {
        pragma_sqlite::ProjectionRow row;
        row.metadata_json = c.json;
        // An empty object matches no scope, so the first verdict rests on the metadata alone.
        row.facets_json = "{}";
        EXPECT_EQ(pragma_sqlite::matchesScope(row, std::string_view(c.scope)), c.expected)
            << c.json << " under " << c.scope;
        // The facets JSON is consulted as well, also when the metadata is invalid.
        row.metadata_json = "not json";
        row.facets_json = c.json;
        EXPECT_EQ(pragma_sqlite::matchesScope(row, std::string_view(c.scope)), c.expected)
            << c.json << " under " << c.scope << " (facets)";
    }
    // No scope and an empty scope both mean no filtering, so even a row without any JSON passes.
    pragma_sqlite::ProjectionRow row;
    EXPECT_TRUE(pragma_sqlite::matchesScope(row, std::nullopt));
    EXPECT_TRUE(pragma_sqlite::matchesScope(row, std::string_view("")));
}

// The miss has the highest hint and would lead the list if the filter let it through. Broken
// metadata does not hide a match in the facets.
TEST_F(PragmaSqlite, ScopeFiltersThePack) {
    project("hit-meta", "FACT", 1, "text", R"({"player": 42})");
    project("hit-facets", "FACT", 2, "text", "{broken", R"(["player:42"])");
    project("miss", "FACT", 3, "text", R"({"player": 43})");
    EXPECT_EQ(packIds("", std::string_view("player:42")),
              (std::vector<std::string>{"hit-facets", "hit-meta"}));
}

TEST_F(PragmaSqlite, ProjectionTypeIndex) {
    db.exec("INSERT INTO projection_types(type_name, compatibility_aliases, pack_priority) VALUES "
            "('Memo', '[\"m\", 3, \"Mx\"]', 7), ('memo', 'not json', 9), "
            "('Alias', '{\"a\": \"b\"}', 4)");
    const auto index = pragma_projection_types::loadIndex(db);
    // findExact() is given the lower-case form here, while packPriority() and lookup() also accept
    // other spellings such as "Note" and "MEMO".
    const auto* fact = index.findExact("fact");
    ASSERT_NE(fact, nullptr);
    EXPECT_EQ(fact->pack_priority, 1);
    EXPECT_EQ(index.packPriority("Note"), 3);
    // A type without an entry gets 100, far behind the 1 of a fact.
    EXPECT_EQ(index.packPriority("unknown"), 100);
    // Names differing only in case give one entry: the last read.
    const auto* memo = index.lookup("MEMO");
    ASSERT_NE(memo, nullptr);
    EXPECT_EQ(memo->pack_priority, 9);
    EXPECT_EQ(index.rows.count("memo"), 1u);
    // Aliases stored as a JSON object instead of an array give an empty list, and the row itself
    // is still loaded.
    EXPECT_TRUE(index.findExact("alias")->aliases.empty());

    // The number in the array is skipped without losing the strings around it.
    EXPECT_EQ(pragma_projection_types::parseAliasArray(std::string_view(R"(["m", 3, "Mx"])")),
              (std::vector<std::string>{"m", "Mx"}));
    EXPECT_TRUE(pragma_projection_types::parseAliasArray(std::nullopt).empty());
    EXPECT_TRUE(pragma_projection_types::parseAliasArray(std::string_view("")).empty());
    EXPECT_TRUE(pragma_projection_types::parseAliasArray(std::string_view("[1,")).empty());
    const std::string long_name(200, 'Q');
    // An overlong name is an ordinary miss: a null pointer, not a failure.
    EXPECT_EQ(index.findExact(long_name), nullptr);
}

TEST_F(PragmaSqlite, WritersStoreRowsAndPackUsesTheUserIndex) {
    pragma_sqlite::insertMemoryItem(db, "i2", "u1", "chat", std::nullopt, "hello");
    // Selecting the NULL test as a column tells an absent reference from an empty string, which
    // reading the text alone might not.
    facet_sqlite::Statement item(db, "SELECT source_type, source_ref IS NULL, content FROM "
                                     "memory_items WHERE id = 'i2'");
    item.stepRow();
    EXPECT_EQ(item.columnText(0), "chat");
    EXPECT_EQ(item.columnInt64(1), 1);
    EXPECT_EQ(item.columnText(2), "hello");

    // The pack loads one user's projections, so the plan has to go through the index on the user
    // instead of reading the whole table.
    const test_support::IndexedPlan plans[] = {
        {std::string(pragma_sqlite::sql::kLoadProjectionsSql), "memory_projections",
         "memory_projections_user_idx"},
    };
    test_support::expectIndexedPlans(db, plans);
}

} // namespace
} // namespace pragma_sqlite_test
