// The contextual search, its rerank and the batch embeddings in-process: the provider words, the
// fusion, the rerank prompt, reply and order, and the two commands run against the fake provider
// on a table set up by "bootstrap-from-sql". The real binary runs in
// tests/e2e/contextual_search_cli_test.cpp.
#include "contextual_search/contextual_search.hpp"

#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "search/search_sqlite.hpp"
#include "support/fake_llm_provider.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"
#include "tool/tool.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace tool_contextual_search_test {
namespace {

using facet_sqlite::Database;
using llm::types::ProviderKind;
using test_support::errorOf;
using test_support::StderrCapture;
using test_support::TempDir;
using tool::ContextualSearchMatch;

// Scores that no ordering or sum can use. The fusion and rerank tests feed them in to show that
// they are neutralised before sorting, since a NaN in a sort key would break the strict ordering
// that std::sort relies on.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Table 5: three documents, embeddings [1,0] for 1 and [0.6,0.8] for 3 (little-endian binary32);
// table 6: documents without embeddings; table 7: three documents for the batch command.
constexpr std::string_view kFixtureSql =
    "INSERT INTO search_documents(table_id, doc_id, content, language) VALUES\n"
    "  (5, 1, 'quick brown fox', 'english'),\n"
    "  (5, 2, 'lazy dog', 'english'),\n"
    "  (5, 3, 'brown bear', 'english'),\n"
    "  (6, 1, 'quick brown fox', 'english'),\n"
    "  (7, 1, 'alpha', 'english'),\n"
    "  (7, 2, 'beta', 'english'),\n"
    "  (7, 3, 'gamma', 'english');\n"
    "INSERT INTO search_embeddings(table_id, doc_id, dimensions, embedding_blob) VALUES\n"
    "  (5, 1, 2, X'0000803F00000000'),\n"
    "  (5, 3, 2, X'9A99193FCDCC4C3F');\n";

// Formats a number with the JSON writer's own routine, so that expected texts agree digit for
// digit with the command's output. The hybrid test also uses it to write the --vector-weight
// argument.
std::string num(double value) {
    std::string out;
    json_writer::appendPositionalFloat(out, value);
    return out;
}

// Builds the body of a chat completion with one assistant message. The writer escapes the content,
// so a JSON text passed in becomes a string inside the outer JSON, which is how a model's JSON
// answer arrives.
std::string chatReply(std::string_view content) {
    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    w.key("choices");
    w.beginArray();
    w.beginObject();
    w.key("index");
    w.integer(0);
    w.key("message");
    w.beginObject();
    w.key("role");
    w.string("assistant");
    w.key("content");
    w.string(content);
    w.endObject();
    w.endObject();
    w.endArray();
    w.endObject();
    return out;
}

// One scripted answer of the fake provider with a JSON content type. The status defaults to 200,
// and the failure test passes 401.
fake_llm::Step json(std::string body, int status = 200) {
    return fake_llm::reply(status, std::move(body), {{"content-type", "application/json"}});
}

// Runs a handler and returns what it printed.
template <typename Fn> std::string printed(Fn&& fn) {
    // Descriptor 1 is standard output. An error from fn is not caught here, so a test that expects
    // one goes through errorOf instead.
    StderrCapture out(1);
    fn();
    return out.take();
}

// Gives each test its own database file, filled with the fixture rows through the real bootstrap
// command, plus helpers that run the commands on it. Tests may add or replace rows freely because
// nothing is shared between them.
class SearchTables : public ::testing::Test {
  protected:
    // The SQL file has to be written before the command that reads it. What the bootstrap prints
    // is captured and dropped.
    void SetUp() override {
        test_support::writeFile(dir.file("fixture.sql"), kFixtureSql);
        const std::vector<std::string_view> args = {"--db", db_path, "--sql-file", sql_path};
        printed([&] { tool::runBootstrapFromSqlCommand(args); });
    }

    // For runs that should succeed: returns the printed line, and an error would leave through the
    // call and fail the test.
    std::string run(std::vector<std::string> args) {
        std::vector<std::string_view> views(args.begin(), args.end());
        return printed([&] { tool::runContextualSearchCommand(views); });
    }
    // For runs that should fail: returns the error and also checks that nothing reached standard
    // output, so a refused search cannot leave half a result behind.
    std::optional<Error> failure(std::vector<std::string> args) {
        std::vector<std::string_view> views(args.begin(), args.end());
        StderrCapture out(1);
        const std::optional<Error> error =
            errorOf([&] { tool::runContextualSearchCommand(views); });
        EXPECT_EQ(out.take(), "");
        return error;
    }
    // The same as run, but for the batch command that stores embeddings.
    std::string embeddingBatch(std::vector<std::string> args) {
        std::vector<std::string_view> views(args.begin(), args.end());
        return printed([&] { tool::runSearchEmbeddingBatchCommand(views); });
    }

    // -bm25() of the FTS5 expression, run here on its own.
    double bm25Of(std::uint64_t doc_id, std::string_view match) {
        // Computes the score on the database under test instead of using a fixed number. FTS5
        // takes its statistics from the whole index, so the rows of tables 6 and 7 influence the
        // scores of table 5 as well.
        const Database db = Database::open(db_path);
        // FTS5 returns lower values for better matches, so the sign is turned to make a higher
        // score better. The join maps the index row back to its table and document id.
        facet_sqlite::Statement stmt(
            db, "SELECT -bm25(search_fts) FROM search_fts JOIN search_fts_docs d ON "
                "d.fts_rowid = search_fts.rowid WHERE d.table_id = 5 AND d.doc_id = ?1 AND "
                "search_fts MATCH ?2");
        stmt.bindUint64(1, doc_id).bindText(2, match);
        EXPECT_TRUE(stmt.step()) << doc_id;
        return stmt.columnDouble(0);
    }

    // Must stay the first member: the two paths below are initialised from it, and members are
    // initialised in the order of their declaration.
    TempDir dir;
    std::string db_path = dir.file("f.db");
    std::string sql_path = dir.file("fixture.sql");
};

// ---------------------------------------------------------------------------------------------
// Units

TEST(ContextualSearchUnits, ProviderWords) {
    // Holds the accepted words, each with the kind it must give.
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
    // The words are matched exactly: no folding of case, no trimming of spaces, and no other
    // separator in place of the underscore.
    for (const std::string_view bad :
         {"Gemini", "OPENAI", "openai-compatible", "llama.cpp", "", " openai", "anthropic "}) {
        EXPECT_EQ(tool::parseProviderKind(bad), std::nullopt) << bad;
    }
}

TEST(ContextualSearchUnits, FusionWeighsRawScoresAndBreaksTiesByDocId) {
    using interfaces::DocScore;
    using interfaces::VectorSearchMatch;
    struct Case {
        const char* name;
        std::vector<DocScore> bm25;
        // The similarity is the third number of a match. In {2, 0.1, 0.9} it is the 0.9 that
        // enters the sum, and the 0.1 is not seen in the result.
        std::vector<VectorSearchMatch> vector;
        double weight;
        std::size_t limit;
        // Each row holds the document id, the BM25 score, the similarity and the combined score,
        // in the expected order.
        std::vector<interfaces::HybridSearchMatch> expected;
    };
    // In the non-finite case only document 3 keeps a score, 0.5 * 1.0 = 0.5, and documents 1 and 2
    // follow at 0 by id instead of being dropped. In the last case document 7 leads with 2.0, then
    // 3, 5 and 9 tie at 1.0, and the limit of 3 cuts off 9.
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
        // Fatal on purpose: the loop below indexes both lists by the same position and would read
        // past the end if their sizes differed.
        ASSERT_EQ(fused.size(), c.expected.size());
        for (std::size_t i = 0; i < fused.size(); ++i) {
            EXPECT_EQ(fused[i].doc_id, c.expected[i].doc_id) << i;
            EXPECT_EQ(fused[i].bm25_score, c.expected[i].bm25_score) << i;
            EXPECT_EQ(fused[i].vector_score, c.expected[i].vector_score) << i;
            // The combined score is the result of floating-point arithmetic and gets a small
            // tolerance. The two scores above are carried over or set to 0, so they are compared
            // exactly.
            EXPECT_DOUBLE_EQ(fused[i].combined_score, c.expected[i].combined_score) << i;
        }
    }
    // An entry is made once per document, starting from nothing.
    tool::FusionScoreMap map;
    // The function returns a reference into the map, so the assignment changes the stored entry,
    // and the second look-up of 8 must find the 2.0.
    tool::getOrPutFusionScore(map, 8).bm25_score = 2.0;
    EXPECT_EQ(tool::getOrPutFusionScore(map, 8).bm25_score, 2.0);
    // Looking up 9 creates it with zero scores, which is why the map holds two entries below
    // although just one was written to.
    EXPECT_EQ(tool::getOrPutFusionScore(map, 9).vector_score, 0.0);
    EXPECT_EQ(map.size(), 2U);
}

// Covers the two steps after a rerank reply: applyRerankScores writes the scores into the
// candidates, and sortContextualMatchesByRerank orders them. The sort key is the rerank score,
// with a missing one counting as 0, and then the combined score.
TEST(ContextualSearchUnits, RerankScoresApplyClampedAndOrderStably) {
    const auto match = [](std::uint64_t id, double combined) {
        return ContextualSearchMatch{id, 0.0, 0.0, combined, std::nullopt};
    };
    struct Case {
        const char* name;
        std::vector<tool::RerankScoreRow> rows;
        // Counts the rows that were applied, not the distinct documents: two rows for document 2
        // count as 2.
        std::size_t applied;
        std::vector<std::uint64_t> order;
        std::vector<std::optional<double>> scores; // by candidate doc id 1..4
    };
    // In the clamping case 1.7 becomes 1 and -3 becomes 0. Document 4 then leads, and document 1,
    // scored 0, stays ahead of the unscored 2 and 3 because its combined score is 0.9 against 0.5
    // and 0.3.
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
        // Documents 3 and 4 have the same combined score, so whenever their rerank scores also
        // agree, only a stable sort keeps 3 ahead of 4.
        std::vector<ContextualSearchMatch> list = {match(1, 0.9), match(2, 0.5), match(3, 0.3),
                                                   match(4, 0.3)};
        if (std::string_view(c.name).starts_with("equal")) {
            list[3].combined_score = 0.3;
        }
        EXPECT_EQ(tool::applyRerankScores(list, c.rows), c.applied);
        // Has to run before the sort, while position i still holds document i + 1. The last case
        // lists no scores and passes through here without a check.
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

// The reader takes a reply that is one JSON object and nothing else. It ignores members it does
// not know, but insists on the ones it needs, once each and with the right type.
TEST(ContextualSearchUnits, RerankReplyReader) {
    // The unknown members "notes" and "why" are skipped, also when they hold nested values. The
    // scores 1.7 and -3 come back unclamped, because the clamping belongs to applyRerankScores.
    const auto parsed =
        tool::parseRerankResponse(R"({"notes":{"a":[1]},"scores":[{"doc_id":3,"score":1.7,)"
                                  R"("why":"x"},{"doc_id":1,"score":-3}]})");
    ASSERT_EQ(parsed.scores.size(), 2U);
    EXPECT_EQ(parsed.scores[0].doc_id, 3U);
    EXPECT_EQ(parsed.scores[0].score, 1.7);
    EXPECT_EQ(parsed.scores[1].score, -3.0);
    // An empty list is a valid reply for the reader. It is applyLlmRerank that refuses it, with
    // InvalidResponse.
    EXPECT_TRUE(tool::parseRerankResponse(R"({"scores":[]})").scores.empty());

    // Code fences or prose around the object are syntax errors, even if the object inside is good.
    // A document id given as a string is not converted to a number.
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
    // Puts two documents into table 5 and a third into table 6, whose id the candidates also name.
    // The first text has quotes and a line break to test escaping, the second has two-byte
    // characters to test the cut.
    void SetUp() override {
        facet_sqlite::Statement insert(
            db, "INSERT INTO search_documents(table_id, doc_id, content) VALUES (?1, ?2, ?3)");
        for (const auto& [table, doc, content] :
             {std::tuple<int, int, std::string_view>{5, 1, "say \"hi\"\nnext line"},
              {5, 2, "caf\xc3\xa9 cr\xc3\xa8me"},
              {6, 3, "other table"}}) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the reset at the end of each round is needed for the next one.
            insert.bindInt64(1, table).bindInt64(2, doc).bindText(3, content);
            insert.stepDone();
            insert.reset();
        }
    }
    Database db = test_support::schemaDb();
    // Listed in fused order, which the prompt must keep: the ids run 1, 3, 2 and not by number.
    std::vector<ContextualSearchMatch> candidates = {
        {1, 2.5, 0.0, 1.25, std::nullopt},
        {3, 0.0, 0.0, 0.0, std::nullopt}, // only in table 6: no line
        {2, 1.0, 0.5, 0.75, std::nullopt},
    };
};

// The query and each document are written as JSON strings, so a line break in the text becomes \n
// and cannot start a new prompt line. Document 3 gets no line because the content is looked up in
// table 5 only.
TEST_F(RerankPrompt, QueryAndLinesAreJsonAndOneLineEach) {
    const std::string prompt =
        tool::buildRerankPrompt(db, 5, "a \"quoted\"\nquery", candidates, 1200);
    EXPECT_EQ(prompt, "Query: \"a \\\"quoted\\\"\\nquery\"\nCandidates JSON lines:\n"
                      "{\"doc_id\":1,\"bm25_score\":2.5,\"vector_score\":0,\"combined_score\":1.25,"
                      "\"content\":\"say \\\"hi\\\"\\nnext line\"}\n"
                      "{\"doc_id\":2,\"bm25_score\":1,\"vector_score\":0.5,\"combined_score\":0.75,"
                      "\"content\":\"caf\xc3\xa9 cr\xc3\xa8me\"}\n"
                      "Return JSON: {\"scores\":[{\"doc_id\":<number>,\"score\":<0..1>}]}");
}

// The limit counts bytes, although the command's option speaks of characters. In this text "caf"
// takes bytes 1 to 3, the "é" bytes 4 and 5, and the space byte 6. A limit of 4 therefore gives
// "caf", and 5 gives "café".
TEST_F(RerankPrompt, CutsByBytesButNeverInsideACharacter) {
    // This is document 2, the one with the accented text.
    const std::vector<ContextualSearchMatch> one = {candidates[2]};
    struct Case {
        std::size_t max;
        std::string_view content;
    };
    // "café crème": byte 4 falls inside the "é", which is left out whole.
    for (const Case& c : {Case{3, "caf"}, Case{4, "caf"}, Case{5, "caf\xc3\xa9"},
                          Case{6, "caf\xc3\xa9 "}, Case{1, "c"}}) {
        const std::string prompt = tool::buildRerankPrompt(db, 5, "q", one, c.max);
        // The closing quote and brace are part of the searched text, so a content that is longer
        // than expected does not match.
        EXPECT_NE(prompt.find("\"content\":\"" + std::string(c.content) + "\"}\n"),
                  std::string::npos)
            << c.max << ": " << prompt;
    }
}

// A progress handler that returns non-zero makes SQLite interrupt the running statement.
int interruptAll(void*) {
    return 1;
}

// A document without a row is left out of the prompt without an error, so a look-up that fails
// must not be taken for one. Otherwise a database error would quietly shorten the candidate list.
TEST_F(RerankPrompt, AFailedContentLookUpIsAStepFailureNotAMissingDocument) {
    // With an interval of 1 the handler is called as often as SQLite allows, so even a short
    // look-up is interrupted. The rows were inserted in SetUp, before it was installed.
    sqlite3_progress_handler(db.handle(), 1, interruptAll, nullptr);
    EXPECT_EQ(errorOf([&] { tool::buildRerankPrompt(db, 5, "q", candidates, 10); }),
              Error::StepFailed);
    // A null callback removes the handler again, so that later work on the connection is not
    // interrupted.
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
}

// Sends the same rerank through three wire formats. The path, the request body and the place of
// the answer in the reply are checked for each, and the resulting order must be the same.
TEST_F(RerankPrompt, ModelCallRequestAndEveryWire) {
    struct Wire {
        ProviderKind kind;
        std::string_view path_end;
        std::string reply;
    };
    const std::string scores = R"({"scores":[{"doc_id":2,"score":0.9}]})";
    // The answer as a list of content blocks, with the scores as the text of the only block.
    std::string anthropic;
    {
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
    // The answer nested as candidates, content, parts and text, again with the scores as one JSON
    // string.
    std::string gemini;
    {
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
        fake_llm::FakeProvider fake({json(wire.reply)});
        tool::RerankOptions options;
        options.base_url = fake.baseUrl();
        options.model = "rr";
        options.provider_kind = wire.kind;
        options.enabled = true;
        // A fresh copy for each format, because the rerank writes scores into the list and
        // reorders it in place.
        std::vector<ContextualSearchMatch> list = candidates;
        tool::applyLlmRerank(db, 5, "brown dog", list, options);
        // Fatal, since the next line reads the first request and there must be one.
        ASSERT_EQ(fake.requestCount(), 1U);
        const fake_llm::Request request = fake.requests()[0];
        EXPECT_TRUE(request.path.ends_with(wire.path_end)) << request.path;
        EXPECT_NE(request.body.find("You rerank search candidates."), std::string::npos);
        // The text is escaped twice: the prompt holds the query as a JSON string, and the body
        // holds the prompt as another one. The quotes around brown dog therefore appear with a
        // backslash, and the line breaks as \n.
        EXPECT_NE(request.body.find("Query: \\\"brown dog\\\"\\nCandidates JSON lines:\\n"),
                  std::string::npos)
            << request.body;
        // Document 2 was last of the three candidates and is the only one scored, so its place at
        // the front comes from the reply.
        EXPECT_EQ(list.front().doc_id, 2U);
        EXPECT_EQ(list.front().rerank_score, 0.9);
        // The options set no key, temperature or token limit, so these checks hold the defaults in
        // place. Without a key the authorization header is left out and not sent empty.
        if (wire.kind == ProviderKind::openai_compatible) {
            EXPECT_NE(request.body.find("\"temperature\":0"), std::string::npos) << request.body;
            EXPECT_NE(request.body.find("\"max_tokens\":1200"), std::string::npos);
            EXPECT_EQ(request.header("authorization"), std::nullopt);
        }
    }
}

// Three replies that give no usable score: an empty list, a document that is not a candidate, and
// good scores inside a code fence. Each must end in an error instead of passing the fused order
// off as a reranked one.
TEST_F(RerankPrompt, RepliesThatScoreNothingFailWithoutFallback) {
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
        // The fenced reply, the one that starts with a backtick, already fails in the reader. The
        // other two parse, but no row applies to a candidate.
        EXPECT_EQ(error, content.starts_with("`") ? Error::SyntaxError : Error::InvalidResponse)
            << content;
        // The error has to come before the list is touched, so a caller still holds the fused
        // order after a failure.
        EXPECT_EQ(list, candidates) << "the fused order stays as it was";
    }
}

// ---------------------------------------------------------------------------------------------
// The contextual-search command

TEST_F(SearchTables, StopWordsOnlyPrintsTheEmptyBm25Result) {
    // Both query words are stop words, so no term is left to search for, and the result is an
    // empty list and not an error. The count of embeddings is still reported as 2, for documents 1
    // and 3, although no vector search was asked for.
    EXPECT_EQ(run({"--db", db_path, "--table-id", "5", "--query", "the of"}),
              R"({"table_id":5,"query":"the of","retrieval_mode":"bm25","semantic_status":)"
              R"("not_requested","indexed_embeddings":2,"vector_weight":0.5,)"
              R"("rerank_enabled":false,"matches":[]})"
              "\n");
}

TEST_F(SearchTables, Bm25OnlyScoresAreNegatedBm25Halved) {
    // The term is quoted as an FTS5 string, and the score serves below as the expected value for
    // the printed one.
    const double b1 = bm25Of(1, "\"brown\"");
    const double b3 = bm25Of(3, "\"brown\"");
    // With scores of 0 the halving would show nothing, so the test stops here in that case.
    ASSERT_GT(b1, 0.0);
    // The order follows from the measured scores. On a tie document 1 comes first, in line with
    // the rule that equal sums go by document id.
    const std::string first = b3 > b1 ? "3" : "1";
    const std::string second = b3 > b1 ? "1" : "3";
    const double hi = std::max(b1, b3);
    const double lo = std::min(b1, b3);
    // No embedding options are given, so the vector score is 0, and the default weight of 0.5
    // leaves half of the BM25 score as the combined score.
    EXPECT_EQ(run({"--db", db_path, "--table-id", "5", "--query", "brown"}),
              R"({"table_id":5,"query":"brown","retrieval_mode":"bm25","semantic_status":)"
              R"("not_requested","indexed_embeddings":2,"vector_weight":0.5,)"
              R"("rerank_enabled":false,"matches":[{"doc_id":)" +
                  first + R"(,"bm25_score":)" + num(hi) + R"(,"vector_score":0,"combined_score":)" +
                  num(0.5 * hi) + R"(,"rerank_score":null},{"doc_id":)" + second +
                  R"(,"bm25_score":)" + num(lo) + R"(,"vector_score":0,"combined_score":)" +
                  num(0.5 * lo) + R"(,"rerank_score":null}]})" + "\n");
}

// Recomputes the whole output for four weights, including the two ends where one of the channels
// drops out of the sum.
TEST_F(SearchTables, HybridFusesCosineWithBm25) {
    fake_llm::FakeProvider fake;
    // A handler answers each request alike, which suits a loop that runs the command four times. A
    // scripted list would need one step per run.
    fake.setHandler(
        [](const fake_llm::Request&) { return json(R"({"data":[{"embedding":[1,0]}]})"); });
    const double b1 = bm25Of(1, "\"brown\"");
    const double b3 = bm25Of(3, "\"brown\"");
    // The embeddings are stored as binary32, so the expected cosine starts from 0.6 and 0.8
    // rounded to float and then widened. Starting from the double values could change the last
    // printed digits.
    const double x = static_cast<double>(0.6F);
    const double y = static_cast<double>(0.8F);
    // Cosine of the query vector [1,0] with document 3: the dot product is x, the query has length
    // 1, and the document's length is the root. For document 1, stored as [1,0], the cosine is
    // exactly 1.
    const double cos3 = x / (1.0 * (std::sqrt(x * x + y * y)));
    for (const double w : {0.5, 0.0, 1.0, 0.25}) {
        SCOPED_TRACE(w);
        const std::string out =
            run({"--db", db_path, "--table-id", "5", "--query", "brown", "--base-url",
                 fake.baseUrl(), "--embedding-model", "emb", "--vector-weight", num(w)});
        struct Expected {
            std::uint64_t id;
            double b;
            double v;
        };
        std::vector<Expected> rows = {{1, b1, 1.0}, {3, b3, cos3}};
        // Must use the same form as the fusion, because the sum is compared as printed text. With
        // w = 0.25 it is 0.75 * BM25 + 0.25 * similarity.
        const auto combined = [w](const Expected& e) { return (1 - w) * e.b + w * e.v; };
        // The rows start in order of document id, and a stable sort keeps that order when two sums
        // are equal, as the fusion does.
        std::stable_sort(rows.begin(), rows.end(), [&](const Expected& a, const Expected& b) {
            return combined(a) > combined(b);
        });
        std::string matches;
        for (const Expected& e : rows) {
            matches += std::string(matches.empty() ? "" : ",") + R"({"doc_id":)" +
                       std::to_string(e.id) + R"(,"bm25_score":)" + num(e.b) +
                       R"(,"vector_score":)" + num(e.v) + R"(,"combined_score":)" +
                       num(combined(e)) + R"(,"rerank_score":null})";
        }
        EXPECT_EQ(out, R"({"table_id":5,"query":"brown","retrieval_mode":"hybrid_bm25_vector",)"
                       R"("semantic_status":"ok","indexed_embeddings":2,"vector_weight":)" +
                           num(w) + R"(,"rerank_enabled":false,"matches":[)" + matches + "]}\n");
    }
    // The request does not depend on the weight, so looking at the first of the four is enough.
    // at() throws if none was made, where an index would be undefined.
    const fake_llm::Request request = fake.requests().at(0);
    EXPECT_TRUE(request.path.ends_with("/embeddings"));
    EXPECT_NE(request.body.find(R"("model":"emb")"), std::string::npos) << request.body;
    // The query travels as a list with one text, in the same form that the batch command uses for
    // several.
    EXPECT_NE(request.body.find(R"("input":["brown"])"), std::string::npos) << request.body;
}

// Separates two ways to end up without vector scores: no stored embeddings, where the provider is
// not asked at all, and stored embeddings of another dimension, where it is asked but nothing can
// be compared.
TEST_F(SearchTables, VectorChannelOnlyWhenItCanRun) {
    fake_llm::FakeProvider fake;
    // Three dimensions, against the two of the embeddings stored in table 5.
    fake.setHandler(
        [](const fake_llm::Request&) { return json(R"({"data":[{"embedding":[1,0,0]}]})"); });
    const std::vector<std::string> embedding = {"--base-url", fake.baseUrl(), "--embedding-model",
                                                "emb"};
    // Table 6 holds no embedding: no request, BM25 only.
    std::vector<std::string> args = {"--db", db_path, "--table-id", "6", "--query", "fox"};
    args.insert(args.end(), embedding.begin(), embedding.end());
    std::string out = run(args);
    EXPECT_NE(out.find(R"("retrieval_mode":"bm25","semantic_status":"no_indexed_embeddings",)"
                       R"("indexed_embeddings":0)"),
              std::string::npos)
        << out;
    // The stored embeddings are counted before the provider is called, which saves a request whose
    // answer could not be used.
    EXPECT_EQ(fake.requestCount(), 0U);
    // A query vector of another dimension: the channel ran and found nothing to compare.
    args[3] = "5";
    // Position 3 of the arguments, changed just above, is the value of --table-id. The rest of the
    // command line stays as it was.
    out = run(args);
    EXPECT_NE(out.find(R"("retrieval_mode":"hybrid_bm25_vector","semantic_status":"ok")"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find(R"("vector_score":1)"), std::string::npos) << out;
    // Document 1 contains "fox", so the BM25 side still returns it when the vector side finds
    // nothing.
    EXPECT_NE(out.find(R"("doc_id":1,"bm25_score")"), std::string::npos) << out;
    // One request over both runs, and it belongs to the second.
    EXPECT_EQ(fake.requestCount(), 1U);
}

// Once embeddings are requested, a failure ends the command and does not turn into a BM25-only
// result. One query needs exactly one vector, so none and two are both refused, and an HTTP error
// status is reported as such.
TEST_F(SearchTables, EmbeddingFailuresPassThroughWithoutFallback) {
    struct Case {
        std::string body;
        int status;
        Error error;
    };
    for (const Case& c : {Case{R"({"data":[]})", 200, Error::InvalidResponse},
                          Case{R"({"data":[{"embedding":[1,0]},{"embedding":[0,1]}]})", 200,
                               Error::InvalidResponse},
                          Case{R"({"error":"no"})", 401, Error::HttpRequestFailed}}) {
        fake_llm::FakeProvider fake({json(c.body, c.status)});
        // Holds back what the command writes to standard error. failure() captures standard output
        // itself, so the two captures work on different streams.
        StderrCapture err;
        EXPECT_EQ(failure({"--db", db_path, "--table-id", "5", "--query", "brown", "--base-url",
                           fake.baseUrl(), "--embedding-model", "emb"}),
                  c.error)
            << c.body;
        err.take();
    }
}

// Each case adds one mistake to a command line that is otherwise complete, and the database file
// must not exist at the end.
TEST_F(SearchTables, OptionErrorsComeBeforeTheDatabase) {
    const std::string fresh = dir.file("never.db");
    // The weight must be a finite decimal from 0 to 1. The embedding options are refused when one
    // stands without the others it needs, and --rerank needs both a base URL and a model. The
    // final --limit has no value at all.
    const std::vector<std::vector<std::string>> cases = {
        {"--vector-weight", "1.5"},
        {"--vector-weight", "-0.1"},
        {"--vector-weight", "nan"},
        {"--vector-weight", "inf"},
        {"--vector-weight", "0x1"},
        {"--vector-weight", ""},
        {"--api-key", "k"},
        {"--embedding-model", "emb"},
        {"--base-url", "http://127.0.0.1:1"},
        {"--limit", "0"},
        {"--limit", "-1"},
        {"--limit", "ten"},
        {"--rerank"},
        {"--rerank", "--rerank-base-url", "http://127.0.0.1:1"},
        {"--rerank", "--rerank-model", "m"},
        {"--rerank", "--rerank-base-url", "u", "--rerank-model", "m", "--rerank-candidates", "0"},
        {"--rerank", "--rerank-base-url", "u", "--rerank-model", "m", "--rerank-max-doc-chars",
         "0"},
        {"--rerank-provider-kind", "Gemini"},
        {"--rerank-candidates", "x"},
        {"--unknown", "1"},
        {"--limit"},
    };
    for (const auto& extra : cases) {
        std::vector<std::string> args = {"--db", fresh, "--table-id", "5", "--query", "q"};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_EQ(failure(args), Error::InvalidArguments) << extra.front();
    }
    // Leaves out each of the three required options in turn: the database, the table id and the
    // query.
    EXPECT_EQ(failure({"--table-id", "5", "--query", "q"}), Error::InvalidArguments);
    EXPECT_EQ(failure({"--db", fresh, "--query", "q"}), Error::InvalidArguments);
    EXPECT_EQ(failure({"--db", fresh, "--table-id", "5"}), Error::InvalidArguments);
    // One check is enough for all the runs above, because they share this path and none of them
    // removes a file.
    EXPECT_FALSE(std::filesystem::exists(fresh));
    // Rerank values that are only checked with "--rerank" are accepted without it.
    EXPECT_NE(run({"--db", db_path, "--table-id", "5", "--query", "q", "--rerank-candidates", "0",
                   "--rerank-provider-kind", "anthropic", "--vector-weight", "+1e-1"}),
              "");
}

TEST_F(SearchTables, RerankReordersAndSeesTheWholeDepth) {
    // The scores lie outside 0 to 1 on purpose: 1.7 must be printed as 1 and -3 as 0.
    fake_llm::FakeProvider fake(
        {json(chatReply(R"({"scores":[{"doc_id":3,"score":1.7},{"doc_id":1,"score":-3}]})"))});
    const std::string out =
        run({"--db", db_path, "--table-id", "5", "--query", "brown dog", "--rerank",
             "--rerank-base-url", fake.baseUrl(), "--rerank-model", "rr"});
    // The expression that the query "brown dog" has to become: each term quoted, joined by OR, so
    // a document with one of the two words already matches.
    const std::string expression = "\"brown\" OR \"dog\"";
    // Builds the expected output for one document. The rerank value is passed as text because it
    // may be null.
    const auto line = [&](std::uint64_t id, std::string_view rerank) {
        const double b = bm25Of(id, expression);
        return R"({"doc_id":)" + std::to_string(id) + R"(,"bm25_score":)" + num(b) +
               R"(,"vector_score":0,"combined_score":)" + num(0.5 * b) + R"(,"rerank_score":)" +
               std::string(rerank) + "}";
    };
    // Doc 1 scored 0 and doc 2 unscored rank alike and follow by combined score.
    const bool one_first = bm25Of(1, expression) >= bm25Of(2, expression);
    // Only the place of documents 1 and 2 depends on the measured scores. Document 3 leads in
    // either case with its score of 1.
    const std::string tail =
        one_first ? line(1, "0") + "," + line(2, "null") : line(2, "null") + "," + line(1, "0");
    EXPECT_EQ(out, R"({"table_id":5,"query":"brown dog","retrieval_mode":"bm25",)"
                   R"("semantic_status":"not_requested","indexed_embeddings":2,)"
                   R"("vector_weight":0.5,"rerank_enabled":true,"matches":[)" +
                       line(3, "1") + "," + tail + "]}\n");
    ASSERT_EQ(fake.requestCount(), 1U);
    const std::string body = fake.requests()[0].body;
    // The body holds the prompt as a JSON string, so its quotes and line breaks show up here in
    // escaped form.
    EXPECT_NE(body.find(R"(Query: \"brown dog\"\nCandidates JSON lines:\n{)"), std::string::npos)
        << body;
    EXPECT_NE(body.find(R"(Return JSON: {\"scores\":[{\"doc_id\":<number>,\"score\":<0..1>}]}")"),
              std::string::npos)
        << body;
}

// The limit and the rerank depth are separate: 50 candidates go to the model, and 5 matches are
// printed. The cut to the limit has to come after the reordering.
TEST_F(SearchTables, RerankDepthLimitAndNoCallWithoutCandidates) {
    {
        // The surrounding block closes this connection before the command opens the same file.
        const Database db = Database::open(db_path);
        // Sixty documents, more than the depth of 50. Their ids all have three digits and begin
        // with 1, which the line count below relies on.
        for (int id = 100; id < 160; ++id) {
            db.exec("INSERT INTO search_documents(table_id, doc_id, content) VALUES (8, " +
                    std::to_string(id) + ", 'shared word " + std::to_string(id) + "')");
        }
        // The rows went straight into the document table, so the search index is rebuilt to cover
        // them.
        search_sqlite::rebuildSearchArtifacts(db);
    }
    fake_llm::FakeProvider fake({json(chatReply(R"({"scores":[{"doc_id":120,"score":0.5}]})"))});
    const std::vector<std::string> rerank = {"--rerank", "--rerank-base-url", fake.baseUrl(),
                                             "--rerank-model", "rr"};
    // Asks for 5 results but 50 rerank candidates, which is what makes the two numbers
    // distinguishable below.
    std::vector<std::string> args = {
        "--db",    db_path, "--table-id",          "8", "--query", "shared",
        "--limit", "5",     "--rerank-candidates", "50"};
    args.insert(args.end(), rerank.begin(), rerank.end());
    const std::string out = run(args);
    std::size_t printed_matches = 0;
    for (std::size_t at = out.find("\"doc_id\""); at != std::string::npos;
         at = out.find("\"doc_id\"", at + 1)) {
        ++printed_matches;
    }
    EXPECT_EQ(printed_matches, 5U) << out;
    // All sixty texts have three words with "shared" once, so BM25 rates them alike and ties go by
    // document id. Document 120 is the twenty-first and can get into the five printed matches only
    // through the deeper candidate list.
    EXPECT_NE(out.find(R"("matches":[{"doc_id":120,)"), std::string::npos) << out;
    ASSERT_EQ(fake.requestCount(), 1U);
    const std::string body = fake.requests()[0].body;
    // Counts the candidate lines in the escaped prompt. The leading 1 of the ids is part of the
    // pattern, so the <number> template at the end of the prompt is not counted.
    std::size_t lines = 0;
    for (std::size_t at = body.find("{\\\"doc_id\\\":1"); at != std::string::npos;
         at = body.find("{\\\"doc_id\\\":1", at + 1)) {
        ++lines;
    }
    // Neither the 5 of the limit nor the 60 documents that match.
    EXPECT_EQ(lines, 50U);

    // No candidate, no call.
    args[5] = "the";
    // The query is now a stop word, so there are no candidates. The output still says that
    // reranking is enabled, but the request count below does not rise.
    EXPECT_NE(run(args).find(R"("rerank_enabled":true,"matches":[])"), std::string::npos);
    EXPECT_EQ(fake.requestCount(), 1U);
}

// ---------------------------------------------------------------------------------------------
// search-embedding-batch

TEST_F(SearchTables, EmbeddingBatchPagesThroughMissingDocuments) {
    // Two answers for three runs: the third run must find nothing to do and send no request. The
    // second answer has two dimensions where the first has three, and both are stored.
    fake_llm::FakeProvider fake(
        {json(R"({"data":[{"embedding":[0.25,-1,3]},{"embedding":[1,2,3]}]})"),
         json(R"({"data":[{"embedding":[7,8]}]})")});
    const std::vector<std::string> base = {"--db",
                                           db_path,
                                           "--table-id",
                                           "7",
                                           "--base-url",
                                           fake.baseUrl(),
                                           "--embedding-model",
                                           "emb",
                                           "--missing-only",
                                           "--limit",
                                           "2"};
    // Three documents lack an embedding, and the limit of 2 takes the first two by document id.
    // Repeating the same command continues with the rest, because the stored rows no longer count
    // as missing.
    EXPECT_EQ(embeddingBatch(base), "{\"table_id\":7,\"processed\":2,\"missing_only\":true}\n");
    ASSERT_EQ(fake.requestCount(), 1U);
    EXPECT_EQ(fake.requests()[0].body, R"({"model":"emb","input":["alpha","beta"]})");
    const Database db = Database::open(db_path);
    // Each number is stored as a little-endian binary32. For document 1, 0.25 is 3E800000 and
    // becomes 0000803e, -1 is BF800000 and becomes 000080bf, and 3 is 40400000 and becomes
    // 00004040.
    EXPECT_EQ(test_support::lines(db, "SELECT doc_id, dimensions, embedding_blob FROM "
                                      "search_embeddings WHERE table_id = 7 ORDER BY doc_id"),
              (std::vector<std::string>{"1|3|x0000803e000080bf00004040",
                                        "2|3|x0000803f0000004000004040"}));
    EXPECT_EQ(embeddingBatch(base), "{\"table_id\":7,\"processed\":1,\"missing_only\":true}\n");
    EXPECT_EQ(fake.requests()[1].body, R"({"model":"emb","input":["gamma"]})");
    // Having nothing left to embed is a success with a count of 0, so a caller can repeat the
    // command until it reports that.
    EXPECT_EQ(embeddingBatch(base), "{\"table_id\":7,\"processed\":0,\"missing_only\":true}\n");
    EXPECT_EQ(fake.requestCount(), 2U);
    // Two dimensions of four bytes each give 8.
    EXPECT_EQ(test_support::scalar(db, "SELECT length(embedding_blob) FROM search_embeddings "
                                       "WHERE table_id = 7 AND doc_id = 3"),
              8);
}

// Covers the short and long option names, the replacing of rows, and a reply whose number of
// vectors differs from the number of texts.
TEST_F(SearchTables, EmbeddingBatchAliasesReplaceAndRefuseAWrongCount) {
    // The answers are used in order: one vector for the refused run, then two for the first good
    // run, then two different ones for its repetition.
    fake_llm::FakeProvider fake({json(R"({"data":[{"embedding":[1,2]}]})"),
                                 json(R"({"data":[{"embedding":[1]},{"embedding":[2]}]})"),
                                 json(R"({"data":[{"embedding":[5]},{"embedding":[6]}]})")});
    const std::vector<std::string> common = {
        "--db", db_path, "--table-id", "7", "--embedding-model", "emb", "--limit", "2"};
    // One vector for two texts: nothing is stored.
    std::vector<std::string> args = common;
    args.insert(args.end(), {"--embedding-base-url", fake.baseUrl()});
    StderrCapture err;
    {
        std::vector<std::string_view> views(args.begin(), args.end());
        StderrCapture out(1);
        EXPECT_EQ(errorOf([&] { tool::runSearchEmbeddingBatchCommand(views); }),
                  Error::InvalidResponse);
        EXPECT_EQ(out.take(), "");
    }
    err.take();
    const Database db = Database::open(db_path);
    // With one vector for two texts it is not certain which text it belongs to, so not even the
    // first document gets a row.
    EXPECT_EQ(test_support::scalar(db, "SELECT COUNT(*) FROM search_embeddings WHERE table_id = 7"),
              0);
    // "--base-url" and "--api-key" stand for the long names; without "--missing-only" every run
    // re-embeds the first documents and replaces their rows.
    args = common;
    args.insert(args.end(), {"--base-url", fake.baseUrl(), "--api-key", "sk-batch-alias-key"});
    EXPECT_EQ(embeddingBatch(args), "{\"table_id\":7,\"processed\":2,\"missing_only\":false}\n");
    // Index 1 is the second request, the first one sent with a key, and the key goes out as a
    // bearer token.
    EXPECT_EQ(fake.requests()[1].header("authorization"), "Bearer sk-batch-alias-key");
    EXPECT_EQ(embeddingBatch(args), "{\"table_id\":7,\"processed\":2,\"missing_only\":false}\n");
    // The values are those of the last answer: 5 is 40A00000 and 6 is 40C00000, in little-endian
    // order. There are still two rows, so the second run replaced the first one's vectors and
    // added nothing.
    EXPECT_EQ(test_support::lines(db, "SELECT doc_id, dimensions, hex(embedding_blob) FROM "
                                      "search_embeddings WHERE table_id = 7 ORDER BY doc_id"),
              (std::vector<std::string>{"1|1|'0000A040'", "2|1|'0000C040'"}));
}

TEST_F(SearchTables, EmbeddingBatchOptionErrorsAndEmptyTables) {
    const std::string fresh = dir.file("never.db");
    // The first four leave out one required option each: the base URL, the model, the table id and
    // the database. --rerank is an option of the search command and unknown to this one.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--db", fresh, "--table-id", "7", "--embedding-model", "emb"},
             {"--db", fresh, "--table-id", "7", "--base-url", "u"},
             {"--db", fresh, "--base-url", "u", "--embedding-model", "emb"},
             {"--table-id", "7", "--base-url", "u", "--embedding-model", "emb"},
             {"--db", fresh, "--table-id", "7", "--base-url", "u", "--embedding-model", "emb",
              "--limit", "0"},
             {"--db", fresh, "--table-id", "x", "--base-url", "u", "--embedding-model", "emb"},
             {"--db", fresh, "--table-id", "7", "--base-url", "u", "--embedding-model", "emb",
              "--rerank"},
             {}}) {
        std::vector<std::string_view> views(args.begin(), args.end());
        EXPECT_EQ(errorOf([&] { tool::runSearchEmbeddingBatchCommand(views); }),
                  Error::InvalidArguments);
    }
    // Checked once after the loop, since all the cases that name a database use this path.
    EXPECT_FALSE(std::filesystem::exists(fresh));
    // Nothing to embed: no request, even to an endpoint that does not exist.
    EXPECT_EQ(embeddingBatch({"--db", db_path, "--table-id", "42", "--base-url",
                              "http://127.0.0.1:1", "--embedding-model", "emb"}),
              "{\"table_id\":42,\"processed\":0,\"missing_only\":false}\n");
}

} // namespace
} // namespace tool_contextual_search_test
