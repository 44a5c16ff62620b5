// The contextual search in-process: the provider words, the fusion, and the rerank prompt, reply
// and order against the fake provider. Its commands run in tests/tool/tool_cmd_search_eval_test.cpp
// and the real binary in tests/e2e/contextual_search_cli_test.cpp.
#include "contextual_search/contextual_search.hpp"

#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "contextual_search/contextual_search_replies.hpp"
#include "support/fake_llm_provider.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace contextual_search_test {
namespace {

using contextual_search_replies::chatReply;
using contextual_search_replies::json;
using facet_sqlite::Database;
using llm::types::ProviderKind;
using test_support::errorOf;
using tool::ContextualSearchMatch;

// Scores a provider or an index should not deliver, used to check that they neither reach the
// results nor upset the sort order.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------------
// Units

TEST(ContextualSearchUnits, ProviderWords) {
    const std::pair<std::string_view, ProviderKind> known[] = {
        {"openai_compatible", ProviderKind::openai_compatible},
        {"openai", ProviderKind::openai},
        {"openrouter", ProviderKind::openrouter},
        {"ollama", ProviderKind::ollama},
        {"vllm", ProviderKind::vllm},
        {"llama_cpp", ProviderKind::llama_cpp},
        {"deepseek", ProviderKind::deepseek},
        {"gemini", ProviderKind::gemini},
        {"anthropic", ProviderKind::anthropic},
    };
    for (const auto& [word, kind] : known) {
        EXPECT_EQ(tool::parseProviderKind(word), kind) << word;
    }
    // Words are compared exactly: no case folding, no trimming, and no swapping of dash or dot for
    // the underscore. An unknown word gives nullopt, not a default provider.
    for (const std::string_view bad :
         {"Gemini", "OPENAI", "openai-compatible", "llama.cpp", "", " openai", "anthropic "}) {
        EXPECT_EQ(tool::parseProviderKind(bad), std::nullopt) << bad;
    }
}

TEST(ContextualSearchUnits, FusionWeighsRawScoresAndBreaksTiesByDocId) {
    using interfaces::DocScore;
    using interfaces::VectorSearchMatch;
    // The inputs are brace lists. A BM25 entry is document and score. The last number of a vector
    // entry is the similarity that gets fused, and the middle one does not affect the result. An
    // expected match lists document, BM25 score, vector score and combined score, in the order the
    // fusion must return them.
    struct Case {
        const char* name;
        std::vector<DocScore> bm25;
        std::vector<VectorSearchMatch> vector;
        double weight;
        std::size_t limit;
        std::vector<interfaces::HybridSearchMatch> expected;
    };
    // The combined score is (1 - weight) * bm25 + weight * vector, on the scores as they come,
    // without scaling them to a common range. With weight 0.5 a BM25 score of 3.0 alone gives 1.5,
    // and a similarity of 0.9 alone gives 0.45. A document found by only one side has 0 for the
    // other. Non-finite scores become 0 but keep their document in the list, so docs 1 and 2 end
    // up tied at 0 and go by id.
    const std::vector<Case> cases = {
        {"the last BM25 score of a document wins",
         {{4, 1.0}, {4, 3.0}},
         {},
         0.5,
         10,
         {{4, 3.0, 0.0, 1.5}}},
        {"the highest similarity wins, whatever the order",
         {},
         {{2, 0.1, 0.9}, {2, 0.7, 0.3}},
         0.5,
         10,
         {{2, 0.0, 0.9, 0.45}}},
        {"negative similarities count as 0",
         {{1, 2.0}},
         {{1, 1.5, -0.5}},
         0.5,
         10,
         {{1, 2.0, 0.0, 1.0}}},
        {"non-finite scores count as 0",
         {{1, kNaN}, {2, kInf}, {3, 1.0}},
         {{1, 0.0, kNaN}, {2, 0.0, kInf}},
         0.5,
         10,
         {{3, 1.0, 0.0, 0.5}, {1, 0.0, 0.0, 0.0}, {2, 0.0, 0.0, 0.0}}},
        {"weight 0 is BM25, weight 1 the vector",
         {{1, 4.0}, {2, 1.0}},
         {{2, 0.2, 0.8}},
         1.0,
         10,
         {{2, 1.0, 0.8, 0.8}, {1, 4.0, 0.0, 0.0}}},
        {"equal sums go by doc id, and the limit cuts",
         {{9, 1.0}, {3, 1.0}, {5, 1.0}, {7, 2.0}},
         {},
         0.0,
         3,
         {{7, 2.0, 0.0, 2.0}, {3, 1.0, 0.0, 1.0}, {5, 1.0, 0.0, 1.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fused = tool::fuseBm25AndVectorMatches(c.bm25, c.vector, c.weight, c.limit);
        // Stops the test here on a size mismatch, because the loop below indexes both lists with
        // the same i.
        ASSERT_EQ(fused.size(), c.expected.size());
        for (std::size_t i = 0; i < fused.size(); ++i) {
            EXPECT_EQ(fused[i].doc_id, c.expected[i].doc_id) << i;
            EXPECT_EQ(fused[i].bm25_score, c.expected[i].bm25_score) << i;
            EXPECT_EQ(fused[i].vector_score, c.expected[i].vector_score) << i;
            // The combined score is the product of arithmetic, so it is compared with a small
            // rounding tolerance. The two input scores are passed through unchanged and must be
            // exactly equal.
            EXPECT_DOUBLE_EQ(fused[i].combined_score, c.expected[i].combined_score) << i;
        }
    }
    // An entry is made once per document, starting from nothing.
    tool::FusionScoreMap map;
    // The function returns a reference into the map, so the score written here has to be there on
    // the second call. A second entry for 8 or a reset one would show up as 0.0, and the size
    // check counts just the ids 8 and 9.
    tool::getOrPutFusionScore(map, 8).bm25_score = 2.0;
    EXPECT_EQ(tool::getOrPutFusionScore(map, 8).bm25_score, 2.0);
    EXPECT_EQ(tool::getOrPutFusionScore(map, 9).vector_score, 0.0);
    EXPECT_EQ(map.size(), 2U);
}

TEST(ContextualSearchUnits, RerankScoresApplyClampedAndOrderStably) {
    // Only the id and the combined score matter to the rerank order, so the other scores stay 0
    // and the rerank score starts out unset.
    const auto match = [](std::uint64_t id, double combined) {
        return ContextualSearchMatch{id, 0.0, 0.0, combined, std::nullopt};
    };
    struct Case {
        const char* name;
        // The rows are what the model returned, in reply order. The applied count is by row, not
        // by document: two valid rows for one document count as 2.
        std::vector<tool::RerankScoreRow> rows;
        std::size_t applied;
        std::vector<std::uint64_t> order;
        std::vector<std::optional<double>> scores; // by candidate doc id 1..4
    };
    // The sort goes by rerank score first, with an unset score treated as 0, and then by combined
    // score. So doc 1, unscored with 0.9, stays ahead of doc 2, scored 0 with 0.5. In the clamping
    // case -3.0 becomes 0.0, which ties doc 1 with the unscored docs 2 and 3, and its 0.9 puts it
    // before them.
    const std::vector<Case> cases = {
        {"scored first, then unscored by combined score",
         {{3, 0.4}},
         1,
         {3, 1, 2, 4},
         {std::nullopt, std::nullopt, 0.4, std::nullopt}},
        {"clamped to 0..1",
         {{4, 1.7}, {1, -3.0}},
         2,
         {4, 1, 2, 3},
         {0.0, std::nullopt, std::nullopt, 1.0}},
        {"an unscored candidate outranks one scored 0 with a lower combined score",
         {{2, 0.0}},
         1,
         {1, 2, 3, 4},
         {std::nullopt, 0.0, std::nullopt, std::nullopt}},
        {"non-finite and unknown rows are skipped; a repeated id keeps the later score",
         {{1, kNaN}, {9, 0.5}, {2, 0.2}, {2, 0.6}, {3, kInf}},
         2,
         {2, 1, 3, 4},
         {std::nullopt, 0.6, std::nullopt, std::nullopt}},
        {"equal in both keys keeps the fused order", {{3, 0.5}, {4, 0.5}}, 2, {3, 4, 1, 2}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Docs 3 and 4 share the combined score 0.3, so with equal rerank scores nothing separates
        // them and only a stable sort keeps 3 before 4.
        std::vector<ContextualSearchMatch> list = {match(1, 0.9), match(2, 0.5), match(3, 0.3),
                                                   match(4, 0.3)};
        if (std::string_view(c.name).starts_with("equal")) {
            list[3].combined_score = 0.3;
        }
        EXPECT_EQ(tool::applyRerankScores(list, c.rows), c.applied);
        // This must run before the sort: the list is still in candidate order, so index i is doc i
        // + 1. A case with an empty scores list skips this check.
        for (std::size_t i = 0; i < c.scores.size(); ++i) {
            EXPECT_EQ(list[i].rerank_score, c.scores[i]) << "doc " << i + 1;
        }
        tool::sortContextualMatchesByRerank(list);
        std::vector<std::uint64_t> order;
        for (const ContextualSearchMatch& m : list) {
            order.push_back(m.doc_id);
        }
        EXPECT_EQ(order, c.order);
    }
}

TEST(ContextualSearchUnits, RerankReplyReader) {
    // Unknown fields such as notes and why are skipped, including nested values. The reader
    // returns 1.7 and -3 as written, because clamping is the job of applyRerankScores.
    const auto parsed =
        tool::parseRerankResponse(R"({"notes":{"a":[1]},"scores":[{"doc_id":3,"score":1.7,)"
                                  R"("why":"x"},{"doc_id":1,"score":-3}]})");
    ASSERT_EQ(parsed.scores.size(), 2U);
    EXPECT_EQ(parsed.scores[0].doc_id, 3U);
    EXPECT_EQ(parsed.scores[0].score, 1.7);
    EXPECT_EQ(parsed.scores[1].score, -3.0);
    // An empty list is a well-formed reply to the reader. It is applyLlmRerank that turns it into
    // InvalidResponse, once no candidate got a score.
    EXPECT_TRUE(tool::parseRerankResponse(R"({"scores":[]})").scores.empty());

    // The whole reply must be one JSON object: a code fence or words before or after it make it a
    // syntax error, and nothing tries to dig the object out. A field given twice is refused on
    // both levels, so no reading depends on which copy wins. The string "1" is not converted to a
    // document id.
    const std::pair<std::string_view, Error> bad[] = {
        {"```json\n{\"scores\":[]}\n```", Error::SyntaxError},
        {"Here you go: {\"scores\":[]}", Error::SyntaxError},
        {"{\"scores\":[]} thanks", Error::SyntaxError},
        {"{}", Error::MissingField},
        {R"({"scores":[{"doc_id":1}]})", Error::MissingField},
        {R"({"scores":[],"scores":[]})", Error::DuplicateField},
        {R"({"scores":[{"doc_id":1,"doc_id":2,"score":1}]})", Error::DuplicateField},
        {R"({"scores":{}})", Error::UnexpectedToken},
        {R"({"scores":[{"doc_id":"1","score":1}]})", Error::UnexpectedToken},
        {R"([])", Error::UnexpectedToken},
    };
    for (const auto& [text, error] : bad) {
        EXPECT_EQ(errorOf([&] { tool::parseRerankResponse(text); }), error) << text;
    }
}

// ---------------------------------------------------------------------------------------------
// Rerank prompt

class RerankPrompt : public ::testing::Test {
  protected:
    void SetUp() override {
        facet_sqlite::Statement insert(
            db, "INSERT INTO search_documents(table_id, doc_id, content) VALUES (?1, ?2, ?3)");
        // Docs 1 and 2 belong to table 5, the one the prompts are built for. Doc 3 is filed under
        // table 6 only, to show that content is looked up by table as well as by document.
        for (const auto& [table, doc, content] :
             {std::tuple<int, int, std::string_view>{5, 1, "say \"hi\"\nnext line"},
              {5, 2, "caf\xc3\xa9 cr\xc3\xa8me"},
              {6, 3, "other table"}}) {
            insert.bindInt64(1, table).bindInt64(2, doc).bindText(3, content);
            insert.stepDone();
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the next round would fail without this.
            insert.reset();
        }
    }
    // GoogleTest makes a new fixture object for each test, so a test may change the database or
    // its candidates without affecting the next one.
    Database db = test_support::schemaDb();
    // The fields are document, BM25 score, vector score, combined score and rerank score. Doc 2
    // comes last on purpose: a rerank that scores it must visibly move it to the front.
    std::vector<ContextualSearchMatch> candidates = {
        {1, 2.5, 0.0, 1.25, std::nullopt},
        {3, 0.0, 0.0, 0.0, std::nullopt}, // only in table 6: no line
        {2, 1.0, 0.5, 0.75, std::nullopt},
    };
};

TEST_F(RerankPrompt, QueryAndLinesAreJsonAndOneLineEach) {
    const std::string prompt =
        tool::buildRerankPrompt(db, 5, "a \"quoted\"\nquery", candidates, 1200);
    // Lines follow the candidate order, 1 then 2, and doc 3 is left out without an error. Line
    // breaks inside the query or the content are escaped, so a candidate takes up exactly one line
    // whatever its text holds.
    EXPECT_EQ(prompt, "Query: \"a \\\"quoted\\\"\\nquery\"\nCandidates JSON lines:\n"
                      "{\"doc_id\":1,\"bm25_score\":2.5,\"vector_score\":0,\"combined_score\":1.25,"
                      "\"content\":\"say \\\"hi\\\"\\nnext line\"}\n"
                      "{\"doc_id\":2,\"bm25_score\":1,\"vector_score\":0.5,\"combined_score\":0.75,"
                      "\"content\":\"caf\xc3\xa9 cr\xc3\xa8me\"}\n"
                      "Return JSON: {\"scores\":[{\"doc_id\":<number>,\"score\":<0..1>}]}");
}

TEST_F(RerankPrompt, CutsByBytesButNeverInsideACharacter) {
    const std::vector<ContextualSearchMatch> one = {candidates[2]};
    struct Case {
        std::size_t max;
        std::string_view content;
    };
    // "café crème": byte 4 falls inside the "é", which is left out whole.
    for (const Case& c : {Case{3, "caf"}, Case{4, "caf"}, Case{5, "caf\xc3\xa9"},
                          Case{6, "caf\xc3\xa9 "}, Case{1, "c"}}) {
        const std::string prompt = tool::buildRerankPrompt(db, 5, "q", one, c.max);
        // The searched text runs to the closing quote, brace and line break, so content that was
        // cut too late fails just as content cut too early does.
        EXPECT_NE(prompt.find("\"content\":\"" + std::string(c.content) + "\"}\n"),
                  std::string::npos)
            << c.max << ": " << prompt;
    }
}

// A progress handler that returns non-zero makes SQLite interrupt the running statement.
int interruptAll(void*) {
    return 1;
}

TEST_F(RerankPrompt, AFailedContentLookUpIsAStepFailureNotAMissingDocument) {
    // With an interval of one instruction the handler fires as soon as the content lookup runs.
    // The prompt leaves out documents that have no content, so a failed read has to raise an error
    // or the candidate would vanish unnoticed.
    sqlite3_progress_handler(db.handle(), 1, interruptAll, nullptr);
    EXPECT_EQ(errorOf([&] { tool::buildRerankPrompt(db, 5, "q", candidates, 10); }),
              Error::StepFailed);
    // Removes the handler so that later statements on this connection are not interrupted. The
    // line is reached because errorOf catches the error.
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
}

TEST_F(RerankPrompt, ModelCallRequestAndEveryWire) {
    // The same scores travel in three reply formats. Only the end of the path is compared, as what
    // comes before it depends on the base URL and, for Gemini, on the model name.
    struct Wire {
        ProviderKind kind;
        std::string_view path_end;
        std::string reply;
    };
    const std::string scores = R"({"scores":[{"doc_id":2,"score":0.9}]})";
    std::string anthropic;
    {
        // Builds {"content":[{"type":"text","text":...}]}. The scores are themselves JSON and go
        // in as a string value, so the writer has to escape their quotes.
        json_writer::Writer w(anthropic);
        w.beginObject();
        w.key("content");
        w.beginArray();
        w.beginObject();
        w.key("type");
        w.string("text");
        w.key("text");
        w.string(scores);
        w.endObject();
        w.endArray();
        w.endObject();
    }
    std::string gemini;
    {
        // Builds {"candidates":[{"content":{"parts":[{"text":...}]}}]}, with the scores again as
        // an escaped string at the innermost level.
        json_writer::Writer w(gemini);
        w.beginObject();
        w.key("candidates");
        w.beginArray();
        w.beginObject();
        w.key("content");
        w.beginObject();
        w.key("parts");
        w.beginArray();
        w.beginObject();
        w.key("text");
        w.string(scores);
        w.endObject();
        w.endArray();
        w.endObject();
        w.endObject();
        w.endArray();
        w.endObject();
    }
    for (const Wire& wire :
         {Wire{ProviderKind::openai_compatible, "/chat/completions", chatReply(scores)},
          Wire{ProviderKind::anthropic, "/messages", anthropic},
          Wire{ProviderKind::gemini, ":generateContent", gemini}}) {
        // The provider holds a single reply, and the request count is checked below: one rerank is
        // one call, without a retry.
        fake_llm::FakeProvider fake({json(wire.reply)});
        tool::RerankOptions options;
        options.base_url = fake.baseUrl();
        options.model = "rr";
        options.provider_kind = wire.kind;
        options.enabled = true;
        // applyLlmRerank scores and reorders the list in place, so each round works on its own
        // copy of the candidates.
        std::vector<ContextualSearchMatch> list = candidates;
        tool::applyLlmRerank(db, 5, "brown dog", list, options);
        ASSERT_EQ(fake.requestCount(), 1U);
        const fake_llm::Request request = fake.requests()[0];
        EXPECT_TRUE(request.path.ends_with(wire.path_end)) << request.path;
        EXPECT_NE(request.body.find("You rerank search candidates."), std::string::npos);
        // The query is quoted twice, once as JSON inside the prompt and once more when the prompt
        // becomes a string in the request body. That is why a backslash stands before each quote
        // and line break mark here.
        EXPECT_NE(request.body.find("Query: \\\"brown dog\\\"\\nCandidates JSON lines:\\n"),
                  std::string::npos)
            << request.body;
        // Doc 2 was last with a combined score of 0.75 and moves to the front, as it is the only
        // one with a rerank score.
        EXPECT_EQ(list.front().doc_id, 2U);
        EXPECT_EQ(list.front().rerank_score, 0.9);
        if (wire.kind == ProviderKind::openai_compatible) {
            EXPECT_NE(request.body.find("\"temperature\":0"), std::string::npos) << request.body;
            EXPECT_NE(request.body.find("\"max_tokens\":1200"), std::string::npos);
            // No API key is set in the options, and then no authorization header may be sent at
            // all, not even an empty one.
            EXPECT_EQ(request.header("authorization"), std::nullopt);
        }
    }
}

TEST_F(RerankPrompt, RepliesThatScoreNothingFailWithoutFallback) {
    // The first two replies parse, but one has no rows and the other names only doc 77, which is
    // no candidate, so nothing is applied. The third fails in the reader because of its code
    // fence.
    for (const std::string_view content :
         {R"({"scores":[]})", R"({"scores":[{"doc_id":77,"score":1}]})",
          "```json\n{\"scores\":[{\"doc_id\":1,\"score\":1}]}\n```"}) {
        fake_llm::FakeProvider fake({json(chatReply(content))});
        tool::RerankOptions options;
        options.base_url = fake.baseUrl();
        options.model = "rr";
        std::vector<ContextualSearchMatch> list = candidates;
        const std::optional<Error> error =
            errorOf([&] { tool::applyLlmRerank(db, 5, "q", list, options); });
        EXPECT_EQ(error, content.starts_with("`") ? Error::SyntaxError : Error::InvalidResponse)
            << content;
        // Compares the whole list, so neither the order nor a rerank score may have changed by the
        // time the error is raised.
        EXPECT_EQ(list, candidates) << "the fused order stays as it was";
    }
}

} // namespace
} // namespace contextual_search_test
