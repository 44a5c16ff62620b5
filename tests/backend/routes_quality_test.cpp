// The request records of the quality write routes: strict reading, defaults, integers given as
// strings, and the errors each malformed body gets.
#include "backend/routes/routes_quality.hpp"
#include "base/errors.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace routes_quality_test {
namespace {

using test_support::errorOf;
namespace http = http_app;

// Calls the four body parsers of the quality write routes directly on JSON text, with no server or
// database behind them. Accepted bodies are compared member by member, which pins the defaults and
// the conversions. Refused bodies go through one table that pairs each with the error its parser
// has to throw. The tests share no state, so their order does not matter.
TEST(QualityRequests, DefaultsAndIntegersGivenAsStrings) {
    const http::QualityConvergenceRunRequest run =
        http::parseQualityConvergenceRunRequest(R"({"workspace_id":"Demo"})");
    EXPECT_EQ(run.workspace_id, "Demo");
    EXPECT_EQ(run.ontology_id, std::nullopt);
    EXPECT_EQ(run.limit, 200u);
    EXPECT_EQ(run.component_small_max, 2u);
    EXPECT_TRUE(run.persist);
    // The string is 2^64 - 1, the largest 64-bit unsigned value, so it has to be read as an
    // integer: a double would round it to 2^64. A given limit of 0 is kept and does not fall back
    // to 200.
    const http::QualityConvergenceRunRequest given = http::parseQualityConvergenceRunRequest(
        R"({"persist":false,"component_small_max":"18446744073709551615","limit":"0","ontology_id":null,"workspace_id":"w"})");
    EXPECT_EQ(given.limit, 0u);
    EXPECT_EQ(given.component_small_max, 18446744073709551615u);
    EXPECT_FALSE(given.persist);

    const http::GraphRuleEvaluationRunRequest eval = http::parseGraphRuleEvaluationRunRequest(
        R"({"workspace_id":"w","ontology_id":"o","limit":"7"})");
    EXPECT_EQ(eval.ontology_id, "o");
    EXPECT_EQ(eval.limit, 7u);
    EXPECT_TRUE(eval.create_remediation_actions);
    EXPECT_FALSE(http::parseGraphRuleEvaluationRunRequest(
                     R"({"workspace_id":"w","create_remediation_actions":false})")
                     .create_remediation_actions);

    // The parser does not judge the texts: an empty action_id passes and "Approved" keeps its
    // capital. A null note and a left-out actor both read as nullopt.
    const http::QualityRemediationDecisionRequest decision =
        http::parseQualityRemediationDecisionRequest(
            R"({"action_id":"","decision":"Approved","note":null})");
    EXPECT_EQ(decision.action_id, "");
    EXPECT_EQ(decision.decision, "Approved");
    EXPECT_EQ(decision.actor, std::nullopt);
    EXPECT_EQ(decision.note, std::nullopt);
    EXPECT_EQ(
        http::parseQualityRemediationStatusRequest(R"({"action_id":"a","status":"x"})").result_json,
        "{}");
    // The text is carried as a plain string and is not parsed as JSON at this stage.
    EXPECT_EQ(http::parseQualityRemediationStatusRequest(
                  R"({"action_id":"a","status":"x","result_json":"not json"})")
                  .result_json,
              "not json");
}

// Null stands for an absent ontology_id or note, but workspace_id and result_json refuse it with
// the error of a wrong type.
TEST(QualityRequests, MalformedBodies) {
    using Parse = std::function<void(const std::string&)>;
    // Each lambda drops the parsed record, which gives parsers of different return types one
    // signature for the table.
    const Parse run = [](const std::string& b) { http::parseQualityConvergenceRunRequest(b); };
    const Parse eval = [](const std::string& b) { http::parseGraphRuleEvaluationRunRequest(b); };
    const Parse decision = [](const std::string& b) {
        http::parseQualityRemediationDecisionRequest(b);
    };
    const Parse status = [](const std::string& b) {
        http::parseQualityRemediationStatusRequest(b);
    };
    // Strings are converted for integers only, so "no" for persist is a wrong token. The body with
    // a trailing [] shows that reading goes on past the closing brace.
    const struct {
        Parse parse;
        std::string body;
        Error error;
    } cases[] = {
        {run, R"({})", Error::MissingField},
        {run, R"({"workspace_id":"w","persist":"no"})", Error::UnexpectedToken},
        {run, R"({"workspace_id":"w","limit":1,"limit":2})", Error::DuplicateField},
        {run, R"({"workspace_id":"w","limit":"1x"})", Error::InvalidNumber},
        {run, R"({"workspace_id":"w","limit":1.5})", Error::InvalidNumber},
        {run, R"({"workspace_id":"w"} [])", Error::SyntaxError},
        {eval, R"({"workspace_id":"w","mode":1})", Error::UnknownField},
        {eval, R"({"workspace_id":"w","ontology_id":3})", Error::UnexpectedToken},
        {eval, R"({"workspace_id":null})", Error::UnexpectedToken},
        {decision, R"({"action_id":"a"})", Error::MissingField},
        {decision, R"({"action_id":"a","decision":"approved","actor":1})", Error::UnexpectedToken},
        {status, R"({"action_id":"a","status":"applied","result_json":null})",
         Error::UnexpectedToken},
        {status, R"([])", Error::UnexpectedToken},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { c.parse(c.body); }), c.error) << c.body;
    }
}

} // namespace
} // namespace routes_quality_test
