// The pattern query body: what the route hands to the bridge, and which bodies it refuses before
// any connection is opened.
#include "backend/routes/routes_graph_pattern.hpp"
#include "base/errors.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace routes_graph_pattern_test {
namespace {

using graph_pattern_bridge::Backend;

// query | options | backend | debug, or the error's name.
std::string bodyOutcome(const std::string& body) {
    // Folds a request or its failure into one string, so a table row needs a single comparison.
    // Just Failure is caught; another exception type would escape and fail the test.
    try {
        const http_app::GraphPatternQueryRequest r = http_app::parseGraphPatternQueryBody(body);
        return r.query + " | " + r.options_json + " | " +
               (r.backend == Backend::sqlite ? "sqlite" : "postgres") + " | " +
               (r.debug ? "debug" : "-");
    } catch (const Failure& failure) {
        return std::string(errorName(failure.code()));
    }
}

TEST(GraphPatternRoute, BodiesAndTheirRequests) {
    // Options are written again without their blanks, but member order and number spelling
    // survive, so 2.50 stays 2.50. Absent or null options become "{}", and an array is passed on
    // as it is. Unknown members are skipped, while a repeated query is refused. A backend string
    // that is not recognised is BadRequest, whereas a value of the wrong JSON type is
    // UnexpectedToken; "sqlite " fails because names are not trimmed.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"query":"q"})", "q | {} | sqlite | -"},
        {R"({"query":"q","options":null,"debug":false})", "q | {} | sqlite | -"},
        {R"({"query":"q","options":{ "b" : [1, 2.50], "a":"x" },"debug":true})",
         R"(q | {"b":[1,2.50],"a":"x"} | sqlite | debug)"},
        {R"({"query":"q","options":[1]})", "q | [1] | sqlite | -"},
        {R"({"backend":"SQLITE","limit":5,"extra":{"x":[]},"query":"q"})", "q | {} | sqlite | -"},
        {R"({"query":"q","backend":"Postgres"})", "q | {} | postgres | -"},
        {R"({"query":"q","backend":null})", "q | {} | sqlite | -"},
        {R"({"query":"q","backend":"pg"})", "BadRequest"},
        {R"({"query":"q","backend":"sqlite "})", "BadRequest"},
        {R"({"query":"q","backend":1})", "UnexpectedToken"},
        {R"({"query":"q","query":"r"})", "DuplicateField"},
        {R"({"options":{}})", "MissingField"},
        {R"({"query":null})", "UnexpectedToken"},
        {R"({"query":7})", "UnexpectedToken"},
        {R"({"query":"q","debug":"yes"})", "UnexpectedToken"},
        {R"(["query"])", "UnexpectedToken"},
        {R"({"query":"q")", "UnexpectedEndOfInput"},
    };
    for (const auto& [body, expected] : cases) {
        // The body is added to the message because the rows have no names of their own.
        EXPECT_EQ(bodyOutcome(body), expected) << body;
    }
}

// Unlike the body parser, this function does not throw for an unknown name but returns nullopt,
// and the empty string counts as unknown. Matching needs the whole name, so "postgresql" is not
// taken for "postgres".
TEST(GraphPatternRoute, BackEndNamesInAnyAsciiCase) {
    EXPECT_EQ(http_app::parseGraphPatternBackend("sqlite"), Backend::sqlite);
    EXPECT_EQ(http_app::parseGraphPatternBackend("SqLite"), Backend::sqlite);
    EXPECT_EQ(http_app::parseGraphPatternBackend("POSTGRES"), Backend::postgres);
    EXPECT_EQ(http_app::parseGraphPatternBackend("postgresql"), std::nullopt);
    EXPECT_EQ(http_app::parseGraphPatternBackend(""), std::nullopt);
    // Only ASCII letters fold: the dotless capital I is no "i".
    EXPECT_EQ(http_app::parseGraphPatternBackend("sql\xC4\xB0te"), std::nullopt);
}

} // namespace
} // namespace routes_graph_pattern_test
