// The artifact and reindex routes without a server: the reindex body readers with their bound on
// table ids, the replies' exact bytes, and the event list's limit.
#include "backend/routes/routes_artifacts.hpp"
#include "backend/routes/routes_reindex.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace routes_reindex_test {
namespace {

using test_support::errorOf;
namespace http = http_app;

// Pins the artifact and reindex routes at the level of their plain functions: body text in, a
// record or an error out, and values in, exact reply bytes out. The two reindex body tests share
// this row type. A row without an error has to be accepted, and only then are its workspace and
// table id compared; a refused row leaves them at their defaults. The reply tests compare whole
// strings, so member order, escaping and nulls all count. The last test covers the query string of
// the event list.
struct BodyCase {
    std::string body;
    std::optional<Error> error;
    std::string workspace_id{};
    std::optional<std::uint64_t> table_id{};
};

// Two separate bounds meet here. 9223372036854775807 is 2^63 - 1, the largest signed 64-bit value,
// and is the last id accepted; one more still fits an unsigned 64-bit integer, so it is read and
// then refused as BadRequest. 18446744073709551616 is 2^64 and fails earlier, while the number is
// read, with Overflow, as -1 does. The string form follows the same bound.
TEST(ReindexRequests, GraphBodySkipsUnknownMembersAndBoundsTheTableId) {
    const std::vector<BodyCase> cases = {
        {R"({"workspace_id":"My Team"})", std::nullopt, "My Team", std::nullopt},
        {R"({"workspace_id":"w","document_table_id":null})", std::nullopt, "w", std::nullopt},
        {R"({"workspace_id":"w","document_table_id":8,"x":[1,{"y":2}]})", std::nullopt, "w", 8},
        {R"({"workspace_id":"w","document_table_id":"8"})", std::nullopt, "w", 8},
        {R"({"workspace_id":"w","document_table_id":9223372036854775807})", std::nullopt, "w",
         9223372036854775807ULL},
        {R"({"workspace_id":"w","document_table_id":9223372036854775808})", Error::BadRequest},
        {R"({"workspace_id":"w","document_table_id":"18446744073709551615"})", Error::BadRequest},
        {R"({"workspace_id":"w","document_table_id":18446744073709551616})", Error::Overflow},
        {R"({"workspace_id":"w","document_table_id":-1})", Error::Overflow},
        {R"({"workspace_id":"w","document_table_id":"8a"})", Error::InvalidNumber},
        {R"({"workspace_id":"w","document_table_id":true})", Error::UnexpectedToken},
        {R"({"document_table_id":1})", Error::MissingField},
        {R"({"workspace_id":"w","workspace_id":"v"})", Error::DuplicateField},
        {R"({"workspace_id":7})", Error::UnexpectedToken},
        {R"({"workspace_id":"w")", Error::UnexpectedEndOfInput},
        {R"([])", Error::UnexpectedToken},
    };
    for (const BodyCase& c : cases) {
        // Declared inside the loop so that a case whose parse throws cannot be compared with the
        // record of the case before it.
        std::optional<http::ReindexGraphRequest> req;
        EXPECT_EQ(errorOf([&] { req = http::parseReindexGraphRequest(c.body); }), c.error)
            << c.body;
        // The second condition matters when a body that should be accepted throws: the expectation
        // above has failed but the test goes on, and req is still empty.
        if (!c.error && req) {
            EXPECT_EQ(req->workspace_id, c.workspace_id) << c.body;
            EXPECT_EQ(req->document_table_id, c.table_id) << c.body;
        }
    }
}

// Unlike the graph body, a null table_id is refused here, since the member is required. Members
// may come in another order, and unknown ones are still skipped.
TEST(ReindexRequests, AllBodyRequiresEveryMemberAndBoundsTheTableId) {
    const std::vector<BodyCase> cases = {
        {R"({"workspace_id":"w","collection_id":"docs","table_id":8,"more":null})", std::nullopt,
         "w", 8},
        {R"({"table_id":"8","collection_id":"docs","workspace_id":"w"})", std::nullopt, "w", 8},
        {R"({"workspace_id":"w","collection_id":"docs"})", Error::MissingField},
        {R"({"workspace_id":"w","table_id":8})", Error::MissingField},
        {R"({"workspace_id":"w","collection_id":"docs","table_id":null})", Error::UnexpectedToken},
        {R"({"workspace_id":"w","collection_id":"docs","table_id":9223372036854775808})",
         Error::BadRequest},
        {R"({"workspace_id":"w","collection_id":"docs","table_id":8,"table_id":9})",
         Error::DuplicateField},
    };
    for (const BodyCase& c : cases) {
        std::optional<http::ReindexAllRequest> req;
        EXPECT_EQ(errorOf([&] { req = http::parseReindexAllRequest(c.body); }), c.error) << c.body;
        if (!c.error && req) {
            EXPECT_EQ(req->workspace_id, c.workspace_id) << c.body;
            // The row type has no collection member, so every accepted body in this table has to
            // name "docs".
            EXPECT_EQ(req->collection_id, "docs") << c.body;
            EXPECT_EQ(req->table_id, c.table_id) << c.body;
        }
    }
}

TEST(ReindexReplies, MembersInOrderWithNullForNoTable) {
    EXPECT_EQ(http::reindexGraphJson("my-team", {.projected_count = 0,
                                                 .document_table_id = std::nullopt,
                                                 .adjacency_rebuilt = true}),
              R"({"workspace_id":"my-team","projected_count":0,"document_table_id":null,)"
              R"("adjacency_rebuilt":true})");
    // The id has to be printed as an integer: passing through a double would turn it into
    // 9223372036854775808.
    EXPECT_EQ(http::reindexGraphJson("w", {.projected_count = 12,
                                           .document_table_id = 9223372036854775807ULL,
                                           .adjacency_rebuilt = true}),
              R"({"workspace_id":"w","projected_count":12,)"
              R"("document_table_id":9223372036854775807,"adjacency_rebuilt":true})");
    // The collection id holds one quote character, which the reply has to escape.
    EXPECT_EQ(
        http::reindexAllJson("acme", "do\"cs", 8,
                             {.graph_projected = 5, .facet_assignments = 4, .bm25_documents = 3}),
        R"({"workspace_id":"acme","collection_id":"do\"cs","table_id":8,)"
        R"("graph_projected":5,"facet_assignments":4,"bm25_documents":3})");
}

// The payload is JSON carried inside a JSON string, so it is escaped a second time. Its text holds
// two backslashes between b and c, and the reply holds four.
TEST(ArtifactReplies, PayloadAndSignalAreStringsAndAbsentTextsNull) {
    const answer_artifacts::ArtifactRow row{.artifact_id = "lv1",
                                            .slug = "lv1",
                                            .workspace_id = "acme",
                                            .agent_id = std::nullopt,
                                            .scope = std::nullopt,
                                            .artifact_kind = "live_answer_view",
                                            .public_label = "Live",
                                            .lifecycle = "active",
                                            .state = "refreshed",
                                            .current_version = 2,
                                            .payload_json = R"({"a":"b\\c"})",
                                            .legacy_ref = std::nullopt};
    // The workspace is optional in the row but plain in the view; the dereference is valid because
    // the row above sets it.
    const answer_artifacts::ArtifactView view{.artifact_id = row.artifact_id,
                                              .slug = row.slug,
                                              .workspace_id = *row.workspace_id,
                                              .agent_id = std::nullopt,
                                              .scope = std::nullopt,
                                              .artifact_kind = row.artifact_kind,
                                              .public_label = row.public_label,
                                              .lifecycle = row.lifecycle,
                                              .state = row.state,
                                              .current_version = row.current_version,
                                              .payload_json = row.payload_json,
                                              .legacy_ref = std::nullopt};
    // The writer appends, so the string starts empty for the whole of it to be compared.
    std::string json;
    http::appendArtifactJson(json, view);
    EXPECT_EQ(json, R"({"artifact_id":"lv1","slug":"lv1","workspace_id":"acme","agent_id":null,)"
                    R"("scope":null,"artifact_kind":"live_answer_view","public_label":"Live",)"
                    R"("lifecycle":"active","state":"refreshed","current_version":2,)"
                    R"("payload_json":"{\"a\":\"b\\\\c\"}","legacy_ref":null})");
    // The room the reply takes before it is written holds it, with a few hundred bytes to spare.
    EXPECT_GE(http::artifactJsonBytes(view), json.size());
    EXPECT_LE(http::artifactJsonBytes(view), json.size() + 256);
    // The refresh reply is built from the row, not the view, and leaves out the payload.
    EXPECT_EQ(http::artifactRefreshJson(row),
              R"({"ok":true,"artifact_id":"lv1","artifact_kind":"live_answer_view",)"
              R"("current_version":2,"state":"refreshed"})");
    const std::vector<answer_artifacts::EventRow> rows = {
        {.event_id = "e1",
         .artifact_id = "a%20b",
         .event_kind = "answer_update_event",
         .from_version = std::nullopt,
         .to_version = 1,
         .signal_json = R"({"k":1})",
         .created_at_unix = 100},
    };
    // The id is written as given, with %20 not decoded.
    EXPECT_EQ(http::artifactEventsJson("a%20b", rows),
              R"({"artifact_id":"a%20b","event_kind":"answer_update_event","rows":[)"
              R"({"event_id":"e1","artifact_id":"a%20b","event_kind":"answer_update_event",)"
              R"("from_version":null,"to_version":1,"signal_json":"{\"k\":1}",)"
              R"("created_at_unix":100}]})");
    // With no rows the event kind is still written, so it cannot be taken from the first row.
    EXPECT_EQ(http::artifactEventsJson("nope", {}),
              R"({"artifact_id":"nope","event_kind":"answer_update_event","rows":[]})");
}

// Values are percent-decoded before they are read: %2B7 becomes +7 and gives 7, while a bare +
// stands for a space, and that is refused. An underscore between digits is skipped, so 1_0 is 10.
// The first limit wins, so the later 0 is not looked at. An empty value is refused and does not
// count as absent.
TEST(ArtifactEventsLimit, DefaultsToFiftyAndAcceptsOneToFiveHundred) {
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"", 50},
        {"other=3", 50},
        {"limit=1", 1},
        {"limit=500", 500},
        {"limit=%2B7", 7},
        {"limit=1_0", 10},
        {"limit=2&limit=0", 2},
        {"limit=+7", std::nullopt},
        {"limit=0", std::nullopt},
        {"limit=501", std::nullopt},
        {"limit=-1", std::nullopt},
        {"limit=", std::nullopt},
        {"limit=x", std::nullopt},
        {"limit=18446744073709551616", std::nullopt},
    };
    for (const auto& [query, expected] : cases) {
        // Zero lies outside the accepted range, so a limit that was not assigned cannot match an
        // expected value.
        std::uint64_t limit = 0;
        const auto error = errorOf([&] { limit = http::artifactEventsLimit(query); });
        if (expected) {
            EXPECT_EQ(error, std::nullopt) << query;
            EXPECT_EQ(limit, *expected) << query;
        } else {
            // Even 2^64 gives BadRequest here, where the body readers report Overflow.
            EXPECT_EQ(error, Error::BadRequest) << query;
        }
    }
}

} // namespace
} // namespace routes_reindex_test
