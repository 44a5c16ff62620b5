// The subgraph route's query lists and its two framings, and the data line every event stream of
// the backend writes, without a server.
#include "backend/routes/http_app_helpers.hpp"
#include "backend/routes/routes_graph_subgraph.hpp"
#include "base/errors.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace routes_graph_subgraph_test {
namespace {

using test_support::errorOf;

// Runs each value through both list parsers, since the string list accepts texts that the number
// list must refuse.
TEST(SubgraphQuery, ListsAreSplitTrimmedAndParsed) {
    struct Case {
        const char* value;
        std::vector<std::string> items;
        std::optional<std::vector<std::uint32_t>> ids; // nullopt: BadRequest
    };
    // Items are cut at commas, lose blanks, tabs and line ends at their edges, and are dropped
    // when nothing remains: "\t1\r\n,,2," gives "1" and "2". Order, duplicates and letter case are
    // kept. For ids one bad item fails the whole list, as in "7,x", and an overflow such as
    // 4294967296 is also reported as BadRequest.
    const Case cases[] = {
        {"1,2,3", {"1", "2", "3"}, std::vector<std::uint32_t>{1, 2, 3}},
        {" 7 , 9", {"7", "9"}, std::vector<std::uint32_t>{7, 9}},
        {"\t1\r\n,,2,", {"1", "2"}, std::vector<std::uint32_t>{1, 2}},
        {"", {}, std::vector<std::uint32_t>{}},
        {",,", {}, std::vector<std::uint32_t>{}},
        {"5,5", {"5", "5"}, std::vector<std::uint32_t>{5, 5}},
        {"+4,-0,1_000", {"+4", "-0", "1_000"}, std::vector<std::uint32_t>{4, 0, 1000}},
        {"4294967295", {"4294967295"}, std::vector<std::uint32_t>{4294967295U}},
        {"4294967296", {"4294967296"}, std::nullopt},
        {"7,x", {"7", "x"}, std::nullopt},
        {"-1", {"-1"}, std::nullopt},
        {"1 2", {"1 2"}, std::nullopt},
        {"_1", {"_1"}, std::nullopt},
        {"knows, works for ,Knows", {"knows", "works for", "Knows"}, std::nullopt},
    };
    for (const Case& c : cases) {
        // Names the row in each failure message below.
        SCOPED_TRACE(c.value);
        EXPECT_EQ(http_app::parseCsvStringList(c.value), c.items);
        std::vector<std::uint32_t> ids;
        const auto error = errorOf([&] { ids = http_app::parseCsvU32List(c.value); });
        if (c.ids) {
            EXPECT_EQ(error, std::nullopt);
            EXPECT_EQ(ids, *c.ids);
        } else {
            EXPECT_EQ(error, Error::BadRequest);
        }
    }
}

TEST(SubgraphFraming, BothBodiesCarryThePayloadsAsTheyAre) {
    // Each event holds its kind, its payload as finished JSON text and its sequence number. The
    // first payload contains JSON inside a string, so escaping it a second time would show up in
    // the output.
    const std::vector<graph_sqlite::GraphStreamEvent> events{
        {"seed_node", R"({"entity":{"entity_id":1,"metadata_json":"{\"a\":1}"}})", 0},
        {"done", R"({"kind":"subgraph","seed_count":1})", 1},
    };
    // The sequence number becomes the event id, and the retry line comes once, ahead of all
    // events.
    EXPECT_EQ(http_app::encodeGraphSubgraphSseBody(events),
              "retry: 1000\n"
              "id: 0\nevent: seed_node\n"
              "data: {\"entity\":{\"entity_id\":1,\"metadata_json\":\"{\\\"a\\\":1}\"}}\n\n"
              "id: 1\nevent: done\n"
              "data: {\"kind\":\"subgraph\",\"seed_count\":1}\n\n");
    // The payload is placed as a nested value, not as a quoted string.
    EXPECT_EQ(http_app::encodeGraphSubgraphJsonBody(events),
              R"([{"seq":0,"kind":"seed_node","payload":{"entity":{"entity_id":1,)"
              R"("metadata_json":"{\"a\":1}"}}},{"seq":1,"kind":"done","payload":)"
              R"({"kind":"subgraph","seed_count":1}}])");
    // Without events the stream still sends its retry line, and the JSON form is an empty array
    // and not an empty body.
    EXPECT_EQ(http_app::encodeGraphSubgraphSseBody({}), "retry: 1000\n");
    EXPECT_EQ(http_app::encodeGraphSubgraphJsonBody({}), "[]");
}

TEST(EventStreamData, WritesTheDataLineAndTheBlankLine) {
    // What the lab event stream has always sent for a queue message, piece by piece.
    std::vector<std::string> pieces;
    http_app::writeEventStreamData([&](std::string_view bytes) { pieces.emplace_back(bytes); },
                                   R"({"event":"snapshot","graph_entities":3})");
    // Fixes the number of writes as well as the bytes: prefix, payload and line ends arrive as
    // three separate calls.
    EXPECT_EQ(pieces, (std::vector<std::string>{
                          "data: ", R"({"event":"snapshot","graph_entities":3})", "\n\n"}));
    // An empty payload still produces a complete event, so the blank line that ends it must not
    // depend on there being data.
    std::string body;
    http_app::writeEventStreamData([&](std::string_view bytes) { body += bytes; }, "");
    EXPECT_EQ(body, "data: \n\n");
}

} // namespace
} // namespace routes_graph_subgraph_test
