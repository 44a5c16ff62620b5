// The search and evaluation commands in-process: "contextual-search" and
// "search-embedding-batch" against the fake provider on a table set up by "bootstrap-from-sql",
// and "corpus-eval" on small fixture trees (the printed scores, cases without expectations, the
// option and file errors). The real binary runs in tests/e2e/contextual_search_cli_test.cpp.
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "contextual_search/contextual_search_replies.hpp"
#include "profiling/corpus_evaluation.hpp"
#include "search/search_sqlite.hpp"
#include "support/fake_llm_provider.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"
#include "tool/tool.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace tool_cmd_search_eval_test {
namespace {

using contextual_search_replies::chatReply;
using contextual_search_replies::json;
using facet_sqlite::Database;
using test_support::errorOf;
using test_support::StderrCapture;
using test_support::TempDir;
using test_support::writeFile;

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

// Uses the program's own number writer, so expected documents agree with the printed ones digit
// for digit. The hybrid test also passes its result back in as an option value.
std::string num(double value) {
    std::string out;
    json_writer::appendPositionalFloat(out, value);
    return out;
}

// Runs a handler and returns what it printed.
template <typename Fn> std::string printed(Fn&& fn) {
    // The capture must exist before the handler runs. If the handler throws, the exception passes
    // through and the captured text is not returned; tests that expect an error use failure() or
    // their own capture.
    StderrCapture out(1);
    fn();
    return out.take();
}

// Calls the command handlers directly rather than through tool::main, so the argument lists start
// with the first option and hold no command word. The tables are filled by the tool's own
// bootstrap command, and each test has a fresh database.
class SearchTables : public ::testing::Test {
  protected:
    void SetUp() override {
        test_support::writeFile(dir.file("fixture.sql"), kFixtureSql);
        const std::vector<std::string_view> args = {"--db", db_path, "--sql-file", sql_path};
        // What the bootstrap prints is captured and dropped.
        printed([&] { tool::runBootstrapFromSqlCommand(args); });
    }

    // The arguments are taken by value and the views point into that copy, which lives until the
    // handler has returned.
    std::string run(std::vector<std::string> args) {
        std::vector<std::string_view> views(args.begin(), args.end());
        return printed([&] { tool::runContextualSearchCommand(views); });
    }
    // Gives the error code, or nothing if the command succeeded. It also checks that nothing was
    // printed before the error, so each use covers both.
    std::optional<Error> failure(std::vector<std::string> args) {
        std::vector<std::string_view> views(args.begin(), args.end());
        StderrCapture out(1);
        const std::optional<Error> error =
            errorOf([&] { tool::runContextualSearchCommand(views); });
        EXPECT_EQ(out.take(), "");
        return error;
    }
    // The same as run(), for the batch command; an error from the handler reaches the test as an
    // exception.
    std::string embeddingBatch(std::vector<std::string> args) {
        std::vector<std::string_view> views(args.begin(), args.end());
        return printed([&] { tool::runSearchEmbeddingBatchCommand(views); });
    }

    // -bm25() of the FTS5 expression, run here on its own.
    double bm25Of(std::uint64_t doc_id, std::string_view match) {
        // The score depends on the row counts and text lengths of the whole index, not just of
        // table 5. It must therefore be read from the same database, in the same state, as the
        // command sees.
        const Database db = Database::open(db_path);
        // FTS5 gives better matches a smaller number, so the sign is turned to make higher mean
        // better. The table is fixed to 5, so the helper is of no use for documents of other
        // tables.
        facet_sqlite::Statement stmt(
            db, "SELECT -bm25(search_fts) FROM search_fts JOIN search_fts_docs d ON "
                "d.fts_rowid = search_fts.rowid WHERE d.table_id = 5 AND d.doc_id = ?1 AND "
                "search_fts MATCH ?2");
        stmt.bindUint64(1, doc_id).bindText(2, match);
        // A document that does not match the expression has no row, and no score could be read.
        EXPECT_TRUE(stmt.step()) << doc_id;
        return stmt.columnDouble(0);
    }

    // Declared before the two paths, because their initialisers call it.
    TempDir dir;
    std::string db_path = dir.file("f.db");
    std::string sql_path = dir.file("fixture.sql");
};

// ---------------------------------------------------------------------------------------------
// The contextual-search command

TEST_F(SearchTables, StopWordsOnlyPrintsTheEmptyBm25Result) {
    // Both words are stop words, so no term is left to search for; that is an empty result and not
    // an error. The count of 2 embeddings is reported although no vector search was asked for. The
    // line break stands in an ordinary literal, since a raw one would keep the backslash.
    EXPECT_EQ(run({"--db", db_path, "--table-id", "5", "--query", "the of"}),
              R"({"table_id":5,"query":"the of","retrieval_mode":"bm25","semantic_status":)"
              R"("not_requested","indexed_embeddings":2,"vector_weight":0.5,)"
              R"("rerank_enabled":false,"matches":[]})"
              "\n");
}

TEST_F(SearchTables, Bm25OnlyScoresAreNegatedBm25Halved) {
    // The term is passed as a quoted FTS5 string; the inner quotes are part of the expression.
    const double b1 = bm25Of(1, "\"brown\"");
    const double b3 = bm25Of(3, "\"brown\"");
    // Guards the sign: with a score of 0 or below, the order and the halves checked next would
    // mean little.
    ASSERT_GT(b1, 0.0);
    // Which document leads is worked out from the scores instead of being written down, so the
    // test does not rest on the ranking constants of FTS5.
    const std::string first = b3 > b1 ? "3" : "1";
    const std::string second = b3 > b1 ? "1" : "3";
    const double hi = std::max(b1, b3);
    const double lo = std::min(b1, b3);
    // With no vector search the vector score is 0, and the default weight of 0.5 still applies:
    // combined is (1 - 0.5) * bm25 + 0.5 * 0. A BM25 score of 0.8 would give 0.4. Document 2 lacks
    // the word and is absent.
    EXPECT_EQ(run({"--db", db_path, "--table-id", "5", "--query", "brown"}),
              R"({"table_id":5,"query":"brown","retrieval_mode":"bm25","semantic_status":)"
              R"("not_requested","indexed_embeddings":2,"vector_weight":0.5,)"
              R"("rerank_enabled":false,"matches":[{"doc_id":)" +
                  first + R"(,"bm25_score":)" + num(hi) + R"(,"vector_score":0,"combined_score":)" +
                  num(0.5 * hi) + R"(,"rerank_score":null},{"doc_id":)" + second +
                  R"(,"bm25_score":)" + num(lo) + R"(,"vector_score":0,"combined_score":)" +
                  num(0.5 * lo) + R"(,"rerank_score":null}]})" + "\n");
}

TEST_F(SearchTables, HybridFusesCosineWithBm25) {
    fake_llm::FakeProvider fake;
    // A handler answers any number of requests, which the four runs of the loop need.
    fake.setHandler(
        [](const fake_llm::Request&) { return json(R"({"data":[{"embedding":[1,0]}]})"); });
    const double b1 = bm25Of(1, "\"brown\"");
    const double b3 = bm25Of(3, "\"brown\"");
    // The embeddings are stored as 32-bit floats, so the expected value must start from the
    // rounded 0.6 and 0.8 and only then widen; plain double constants would differ in the last
    // digits.
    const double x = static_cast<double>(0.6F);
    const double y = static_cast<double>(0.8F);
    // The query vector is [1,0], so the dot product is x and the query's length is 1. The result
    // is close to 0.6. The comparison is by printed digits, so the order of the operations
    // matters.
    const double cos3 = x / (1.0 * (std::sqrt(x * x + y * y)));
    // 0 leaves BM25 alone, 1 leaves the cosine alone, and 0.25 tells the two factors apart, which
    // 0.5 can't.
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
        // Document 1 has the same vector as the query, hence the 1.0. Document 2 has neither the
        // word nor an embedding, so it is not expected.
        std::vector<Expected> rows = {{1, b1, 1.0}, {3, b3, cos3}};
        // At a weight of 0.25, document 3 gets 0.75 times its BM25 score plus 0.25 times about
        // 0.6.
        const auto combined = [w](const Expected& e) { return (1 - w) * e.b + w * e.v; };
        // Stable, so equal scores would keep the order of the list above, document 1 before
        // document 3.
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
    // The first of the four requests is looked at; the runs differ only in the weight. The query
    // travels as a list with one text.
    const fake_llm::Request request = fake.requests().at(0);
    EXPECT_TRUE(request.path.ends_with("/embeddings"));
    EXPECT_NE(request.body.find(R"("model":"emb")"), std::string::npos) << request.body;
    EXPECT_NE(request.body.find(R"("input":["brown"])"), std::string::npos) << request.body;
}

TEST_F(SearchTables, VectorChannelOnlyWhenItCanRun) {
    fake_llm::FakeProvider fake;
    // Three numbers, while the stored vectors of table 5 have two.
    fake.setHandler(
        [](const fake_llm::Request&) { return json(R"({"data":[{"embedding":[1,0,0]}]})"); });
    const std::vector<std::string> embedding = {"--base-url", fake.baseUrl(), "--embedding-model",
                                                "emb"};
    // Table 6 holds no embedding: no request, BM25 only.
    std::vector<std::string> args = {"--db", db_path, "--table-id", "6", "--query", "fox"};
    // The embedding options are complete, so the only thing that keeps the vector search from
    // running is the table.
    args.insert(args.end(), embedding.begin(), embedding.end());
    std::string out = run(args);
    EXPECT_NE(out.find(R"("retrieval_mode":"bm25","semantic_status":"no_indexed_embeddings",)"
                       R"("indexed_embeddings":0)"),
              std::string::npos)
        << out;
    EXPECT_EQ(fake.requestCount(), 0U);
    // A query vector of another dimension: the channel ran and found nothing to compare.
    args[3] = "5";
    // Index 3 is the value of "--table-id"; the query "fox" and all other options stay as they
    // were.
    out = run(args);
    EXPECT_NE(out.find(R"("retrieval_mode":"hybrid_bm25_vector","semantic_status":"ok")"),
              std::string::npos)
        << out;
    // Document 1 would score 1 if the first two numbers alone were compared. It is still found
    // through its text, as the next check shows.
    EXPECT_EQ(out.find(R"("vector_score":1)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("doc_id":1,"bm25_score")"), std::string::npos) << out;
    // One request in total: the first run sent none, the second sent its own.
    EXPECT_EQ(fake.requestCount(), 1U);
}

TEST_F(SearchTables, EmbeddingFailuresPassThroughWithoutFallback) {
    struct Case {
        std::string body;
        int status;
        Error error;
    };
    // One text was sent, so exactly one vector must come back: none and two are both an
    // InvalidResponse. A refusal by the server, here status 401, is told apart as
    // HttpRequestFailed.
    for (const Case& c : {Case{R"({"data":[]})", 200, Error::InvalidResponse},
                          Case{R"({"data":[{"embedding":[1,0]},{"embedding":[0,1]}]})", 200,
                               Error::InvalidResponse},
                          Case{R"({"error":"no"})", 401, Error::HttpRequestFailed}}) {
        fake_llm::FakeProvider fake({json(c.body, c.status)});
        StderrCapture err;
        // The query would match by its text alone. Since failure() also demands empty output, this
        // shows that no BM25 result is printed in place of the failed search.
        EXPECT_EQ(failure({"--db", db_path, "--table-id", "5", "--query", "brown", "--base-url",
                           fake.baseUrl(), "--embedding-model", "emb"}),
                  c.error)
            << c.body;
        err.take();
    }
}

TEST_F(SearchTables, OptionErrorsComeBeforeTheDatabase) {
    const std::string fresh = dir.file("never.db");
    // The weight must be a finite decimal number from 0 to 1; hexadecimal and empty text are
    // refused. The embedding address and model are only accepted together, and a key alone is
    // refused. "--rerank" needs its own address and model, and with it the two counts must not be
    // 0. A count that is no number and an unknown provider kind are refused even without it.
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
        // These options are enough for a run by themselves, so the error comes from the appended
        // words.
        std::vector<std::string> args = {"--db", fresh, "--table-id", "5", "--query", "q"};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_EQ(failure(args), Error::InvalidArguments) << extra.front();
    }
    // The three required options are left out in turn.
    EXPECT_EQ(failure({"--table-id", "5", "--query", "q"}), Error::InvalidArguments);
    EXPECT_EQ(failure({"--db", fresh, "--query", "q"}), Error::InvalidArguments);
    EXPECT_EQ(failure({"--db", fresh, "--table-id", "5"}), Error::InvalidArguments);
    // Checked after all the refusals, so one look covers them together.
    EXPECT_FALSE(std::filesystem::exists(fresh));
    // Rerank values that are only checked with "--rerank" are accepted without it.
    EXPECT_NE(run({"--db", db_path, "--table-id", "5", "--query", "q", "--rerank-candidates", "0",
                   "--rerank-provider-kind", "anthropic", "--vector-weight", "+1e-1"}),
              "");
}

TEST_F(SearchTables, RerankReordersAndSeesTheWholeDepth) {
    // The scores lie outside 0 to 1 on purpose: 1.7 is cut to 1 and -3 is raised to 0. Document 2
    // is left out of the reply.
    fake_llm::FakeProvider fake(
        {json(chatReply(R"({"scores":[{"doc_id":3,"score":1.7},{"doc_id":1,"score":-3}]})"))});
    const std::string out =
        run({"--db", db_path, "--table-id", "5", "--query", "brown dog", "--rerank",
             "--rerank-base-url", fake.baseUrl(), "--rerank-model", "rr"});
    // The words of a query are joined by OR, so all three documents match "brown dog" with one
    // word each and become candidates.
    const std::string expression = "\"brown\" OR \"dog\"";
    // Builds one expected match. The rerank score is given as text because it may be null; it is
    // printed beside the combined score, which stays half of BM25.
    const auto line = [&](std::uint64_t id, std::string_view rerank) {
        const double b = bm25Of(id, expression);
        return R"({"doc_id":)" + std::to_string(id) + R"(,"bm25_score":)" + num(b) +
               R"(,"vector_score":0,"combined_score":)" + num(0.5 * b) + R"(,"rerank_score":)" +
               std::string(rerank) + "}";
    };
    // Doc 1 scored 0 and doc 2 unscored rank alike and follow by combined score.
    const bool one_first = bm25Of(1, expression) >= bm25Of(2, expression);
    const std::string tail =
        one_first ? line(1, "0") + "," + line(2, "null") : line(2, "null") + "," + line(1, "0");
    EXPECT_EQ(out, R"({"table_id":5,"query":"brown dog","retrieval_mode":"bm25",)"
                   R"("semantic_status":"not_requested","indexed_embeddings":2,)"
                   R"("vector_weight":0.5,"rerank_enabled":true,"matches":[)" +
                       line(3, "1") + "," + tail + "]}\n");
    // One call carries all the candidates.
    ASSERT_EQ(fake.requestCount(), 1U);
    const std::string body = fake.requests()[0].body;
    // The prompt is a string inside the JSON body, so its quotes and line breaks appear there as
    // backslash sequences. The raw literals match those characters as they stand.
    EXPECT_NE(body.find(R"(Query: \"brown dog\"\nCandidates JSON lines:\n{)"), std::string::npos)
        << body;
    EXPECT_NE(body.find(R"(Return JSON: {\"scores\":[{\"doc_id\":<number>,\"score\":<0..1>}]}")"),
              std::string::npos)
        << body;
}

TEST_F(SearchTables, RerankDepthLimitAndNoCallWithoutCandidates) {
    {
        const Database db = Database::open(db_path);
        // Sixty documents that all hold the word "shared": more than the 50 candidates asked for,
        // so that the cut can be seen.
        for (int id = 100; id < 160; ++id) {
            db.exec("INSERT INTO search_documents(table_id, doc_id, content) VALUES (8, " +
                    std::to_string(id) + ", 'shared word " + std::to_string(id) + "')");
        }
        // Rows added by hand after the bootstrap; the search artifacts are rebuilt so that the
        // query can find them.
        search_sqlite::rebuildSearchArtifacts(db);
    }
    // A single document is scored; the others count like a score of 0 and fall behind it.
    fake_llm::FakeProvider fake({json(chatReply(R"({"scores":[{"doc_id":120,"score":0.5}]})"))});
    const std::vector<std::string> rerank = {"--rerank", "--rerank-base-url", fake.baseUrl(),
                                             "--rerank-model", "rr"};
    // The two limits differ on purpose: 50 candidates go to the reranker and 5 matches are
    // printed, so the output is cut only after the reranking.
    std::vector<std::string> args = {
        "--db",    db_path, "--table-id",          "8", "--query", "shared",
        "--limit", "5",     "--rerank-candidates", "50"};
    args.insert(args.end(), rerank.begin(), rerank.end());
    const std::string out = run(args);
    std::size_t printed_matches = 0;
    // Steps one character past each find, so every occurrence is counted once.
    for (std::size_t at = out.find("\"doc_id\""); at != std::string::npos;
         at = out.find("\"doc_id\"", at + 1)) {
        ++printed_matches;
    }
    EXPECT_EQ(printed_matches, 5U) << out;
    EXPECT_NE(out.find(R"("matches":[{"doc_id":120,)"), std::string::npos) << out;
    ASSERT_EQ(fake.requestCount(), 1U);
    const std::string body = fake.requests()[0].body;
    std::size_t lines = 0;
    // Looks for the escaped form inside the prompt. All ids run from 100 to 159 and so begin with
    // 1, while the sample answer in the prompt has "<number>" in that place and is not counted.
    for (std::size_t at = body.find("{\\\"doc_id\\\":1"); at != std::string::npos;
         at = body.find("{\\\"doc_id\\\":1", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 50U);

    // No candidate, no call.
    args[5] = "the";
    // Index 5 is the query, now a stop word. Reranking is still reported as enabled although there
    // was nothing to rank.
    EXPECT_NE(run(args).find(R"("rerank_enabled":true,"matches":[])"), std::string::npos);
    EXPECT_EQ(fake.requestCount(), 1U);
}

// ---------------------------------------------------------------------------------------------
// search-embedding-batch

TEST_F(SearchTables, EmbeddingBatchPagesThroughMissingDocuments) {
    // The replies are used in order: two vectors for the first page, one for the second. The third
    // run must not need any.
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
    // The limit is the page size. The command keeps no position; the next page follows from which
    // documents still have no embedding.
    EXPECT_EQ(embeddingBatch(base), "{\"table_id\":7,\"processed\":2,\"missing_only\":true}\n");
    ASSERT_EQ(fake.requestCount(), 1U);
    EXPECT_EQ(fake.requests()[0].body, R"({"model":"emb","input":["alpha","beta"]})");
    const Database db = Database::open(db_path);
    // Vectors are stored as 32-bit floats with the low byte first: 0.25 is 3E800000 in hexadecimal
    // and is stored as 0000803e, and -1 becomes 000080bf.
    EXPECT_EQ(test_support::lines(db, "SELECT doc_id, dimensions, embedding_blob FROM "
                                      "search_embeddings WHERE table_id = 7 ORDER BY doc_id"),
              (std::vector<std::string>{"1|3|x0000803e000080bf00004040",
                                        "2|3|x0000803f0000004000004040"}));
    // Documents 1 and 2 now have embeddings, which leaves "gamma". After it nothing is missing, so
    // the third run processes 0 documents and the request count stays at 2.
    EXPECT_EQ(embeddingBatch(base), "{\"table_id\":7,\"processed\":1,\"missing_only\":true}\n");
    EXPECT_EQ(fake.requests()[1].body, R"({"model":"emb","input":["gamma"]})");
    EXPECT_EQ(embeddingBatch(base), "{\"table_id\":7,\"processed\":0,\"missing_only\":true}\n");
    EXPECT_EQ(fake.requestCount(), 2U);
    // Two numbers of four bytes each. The vector is shorter than those of documents 1 and 2, and
    // the command accepts that.
    EXPECT_EQ(test_support::scalar(db, "SELECT length(embedding_blob) FROM search_embeddings "
                                       "WHERE table_id = 7 AND doc_id = 3"),
              8);
}

TEST_F(SearchTables, EmbeddingBatchAliasesReplaceAndRefuseAWrongCount) {
    // One reply per run: the short one, then two full ones with different values, so that a
    // replaced row can be told from a kept one.
    fake_llm::FakeProvider fake({json(R"({"data":[{"embedding":[1,2]}]})"),
                                 json(R"({"data":[{"embedding":[1]},{"embedding":[2]}]})"),
                                 json(R"({"data":[{"embedding":[5]},{"embedding":[6]}]})")});
    // Holds no address, because the runs below give it under different option names.
    const std::vector<std::string> common = {
        "--db", db_path, "--table-id", "7", "--embedding-model", "emb", "--limit", "2"};
    // One vector for two texts: nothing is stored.
    std::vector<std::string> args = common;
    args.insert(args.end(), {"--embedding-base-url", fake.baseUrl()});
    StderrCapture err;
    {
        std::vector<std::string_view> views(args.begin(), args.end());
        StderrCapture out(1);
        // The handler is called directly, since embeddingBatch() would let the exception through
        // and lose the captured output.
        EXPECT_EQ(errorOf([&] { tool::runSearchEmbeddingBatchCommand(views); }),
                  Error::InvalidResponse);
        EXPECT_EQ(out.take(), "");
    }
    err.take();
    const Database db = Database::open(db_path);
    // "alpha" and "beta" were sent. The single vector is not stored for the first of them; the
    // page is stored whole or not at all.
    EXPECT_EQ(test_support::scalar(db, "SELECT COUNT(*) FROM search_embeddings WHERE table_id = 7"),
              0);
    // "--base-url" and "--api-key" stand for the long names; without "--missing-only" every run
    // re-embeds the first documents and replaces their rows.
    args = common;
    args.insert(args.end(), {"--base-url", fake.baseUrl(), "--api-key", "sk-batch-alias-key"});
    EXPECT_EQ(embeddingBatch(args), "{\"table_id\":7,\"processed\":2,\"missing_only\":false}\n");
    // Index 1 is the second request, as the refused run had already sent one.
    EXPECT_EQ(fake.requests()[1].header("authorization"), "Bearer sk-batch-alias-key");
    // Again 2 documents, and not the remaining "gamma": without "--missing-only" the page starts
    // at the first document each time.
    EXPECT_EQ(embeddingBatch(args), "{\"table_id\":7,\"processed\":2,\"missing_only\":false}\n");
    // Still one row per document, with the vectors of the last reply: 5 is stored as 0000A040 and
    // 6 as 0000C040. The rows [1] and [2] of the run before are gone.
    EXPECT_EQ(test_support::lines(db, "SELECT doc_id, dimensions, hex(embedding_blob) FROM "
                                      "search_embeddings WHERE table_id = 7 ORDER BY doc_id"),
              (std::vector<std::string>{"1|1|'0000A040'", "2|1|'0000C040'"}));
}

TEST_F(SearchTables, EmbeddingBatchRefusesVectorsNoSearchCanUse) {
    // An empty vector fails every later query of its table, and a value beyond the 32-bit range
    // (an infinity once stored) makes every similarity with it NaN: neither may be stored, and
    // the good vector beside it is not stored either.
    for (const std::string_view bad : {"[]", "[1e39,0]", "[0,-1e39]"}) {
        // The good vector comes first, so a command that stored each vector as it read it would
        // leave a row behind.
        fake_llm::FakeProvider fake(
            {json(R"({"data":[{"embedding":[1,2]},{"embedding":)" + std::string(bad) + "}]}")});
        const std::vector<std::string> args = {
            "--db",    db_path, "--table-id",        "7",  "--base-url", fake.baseUrl(),
            "--limit", "2",     "--embedding-model", "emb"};
        std::vector<std::string_view> views(args.begin(), args.end());
        StderrCapture out(1);
        EXPECT_EQ(errorOf([&] { tool::runSearchEmbeddingBatchCommand(views); }),
                  Error::InvalidResponse)
            << bad;
        EXPECT_EQ(out.take(), "") << bad;
        const Database db = Database::open(db_path);
        // Zero rows means that document 1 was not stored either.
        EXPECT_EQ(
            test_support::scalar(db, "SELECT COUNT(*) FROM search_embeddings WHERE table_id = 7"),
            0)
            << bad;
    }
}

TEST_F(SearchTables, EmbeddingBatchOptionErrorsAndEmptyTables) {
    const std::string fresh = dir.file("never.db");
    // Address, model, table and database are left out in turn; then come a limit of 0, a table id
    // that is no number, an option of the search command, and no options at all.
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
    // As with the search command, a refused option must leave no database file behind.
    EXPECT_FALSE(std::filesystem::exists(fresh));
    // Nothing to embed: no request, even to an endpoint that does not exist.
    EXPECT_EQ(embeddingBatch({"--db", db_path, "--table-id", "42", "--base-url",
                              "http://127.0.0.1:1", "--embedding-model", "emb"}),
              "{\"table_id\":42,\"processed\":0,\"missing_only\":false}\n");
}

// ---------------------------------------------------------------------------------------------
// The corpus-eval command

constexpr std::string_view kTechnicalProfile =
    R"({"document_kind":"technical","language":"en","structure_markers":["#"],)"
    R"("recommended_splitter":"technical_structure"})";

// Builds a corpus with one case directory holding the source text, the expected profile and the
// expected chunks. Tests then remove, replace or add files before they run the evaluation.
class CorpusEval : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(root + "/technical_doc/source.txt", "# A\ntext one\n## B\ntext two\n");
        writeFile(root + "/technical_doc/expected_profile.json", kTechnicalProfile);
        // An expectation without a strategy, or with null, is met by the text alone. The last one
        // finds its text but asks for "paragraph", which the structure-aware chunk is not, so
        // three of the four are met.
        writeFile(root + "/technical_doc/expected_chunks.json",
                  R"([{"contains":"text one"},{"contains":"## B","strategy":"structure_aware"},)"
                  R"({"contains":"# A\ntext one","strategy":null},)"
                  R"({"contains":"text two","strategy":"paragraph"}])");
    }

    // Calls the handler without a command word; an error leaves it as an exception and fails the
    // test.
    std::string run(std::vector<std::string> args) {
        std::vector<std::string_view> views(args.begin(), args.end());
        StderrCapture out(1);
        tool::runCorpusEvalCommand(views);
        return out.take();
    }
    // Besides giving the error code, it checks that no partial report was printed.
    std::optional<Error> failure(std::vector<std::string> args) {
        std::vector<std::string_view> views(args.begin(), args.end());
        StderrCapture out(1);
        const std::optional<Error> error = errorOf([&] { tool::runCorpusEvalCommand(views); });
        EXPECT_EQ(out.take(), "");
        return error;
    }

    TempDir dir;
    std::string root = dir.file("corpus");
};

TEST_F(CorpusEval, OneCaseWithThreeOfFourExpectationsMet) {
    // The profile scores 6 of 6 and the chunks 3 of 4. The overall score is their mean, (1 + 0.75)
    // / 2 = 0.875, and with a single case the figure for the corpus is the same.
    EXPECT_EQ(run({"--fixtures", root, "--case", "technical_doc"}),
              R"({"case_count":1,"overall_score":0.875,"cases":[{"case_name":"technical_doc",)"
              R"("splitter":"technical_structure","specialized_splitter":false,"chunk_count":2,)"
              R"("profile_matched":6,"profile_total":6,"profile_score":1,"chunk_matched":3,)"
              R"("chunk_total":4,"chunk_score":0.75,"overall_score":0.875}]})"
              "\n");
    // The last "--fixtures" counts.
    EXPECT_EQ(run({"--fixtures", "/nowhere", "--case", "technical_doc", "--fixtures", root}),
              run({"--case", "technical_doc", "--fixtures", root}));
}

TEST_F(CorpusEval, WithoutExpectationsTheProfileAloneScores) {
    // A missing expectations file is allowed and means that no chunk is judged.
    std::filesystem::remove(root + "/technical_doc/expected_chunks.json");
    const tool::CorpusEvalCaseResult r = tool::evalCorpusCase(root, "technical_doc");
    EXPECT_EQ(r.chunk_total, 0U);
    EXPECT_EQ(r.chunk_score, 0.0);
    // Taking the mean with the chunk score of 0 would give 0.5. With a total of 0 the chunks are
    // left out, and the profile's 1 stands alone.
    EXPECT_EQ(r.overall_score, 1.0);
    EXPECT_NE(run({"--fixtures", root, "--case", "technical_doc"})
                  .find(R"("chunk_matched":0,"chunk_total":0,"chunk_score":0,"overall_score":1})"),
              std::string::npos);
}

TEST_F(CorpusEval, LegalProfilesGoToTheLegalChunker) {
    writeFile(root + "/legal_article/source.txt",
              "Intro.\nArticle 1\nFirst.\nArticle 2\nSecond.\n");
    // No language is given, and the profile is still accepted.
    writeFile(root + "/legal_article/expected_profile.json",
              R"({"document_kind":"legal_text","structure_markers":["Article"],)"
              R"("recommended_splitter":"legal_article"})");
    // The expected text includes the heading, so the article must stay in one chunk with it.
    writeFile(root + "/legal_article/expected_chunks.json",
              R"([{"contains":"Article 2\nSecond.","strategy":"legal_article"}])");
    const tool::CorpusEvalCaseResult r = tool::evalCorpusCase(root, "legal_article");
    EXPECT_EQ(r.splitter, "legal_article");
    EXPECT_TRUE(r.specialized_splitter);
    // The introduction before the first article is a chunk of its own, followed by one for each
    // article.
    EXPECT_EQ(r.chunk_count, 3U);
    EXPECT_EQ(r.chunk_matched, 1U);
}

TEST_F(CorpusEval, OptionAndFileErrors) {
    // The name itself is refused. A lookup on disk would have ended in FileNotFound, as it does
    // below for a known case in a missing directory.
    EXPECT_EQ(failure({"--fixtures", root, "--case", "nope"}), Error::InvalidArguments);
    EXPECT_EQ(failure({"--fixtures", root, "--case"}), Error::InvalidArguments);
    EXPECT_EQ(failure({"--fixture", root}), Error::InvalidArguments);
    // Every case is needed without "--case"; the first missing one stops the command.
    EXPECT_EQ(failure({"--fixtures", root}), Error::FileNotFound);
    EXPECT_EQ(failure({"--fixtures", dir.file("missing"), "--case", "technical_doc"}),
              Error::FileNotFound);

    struct Broken {
        std::string file;
        std::string content;
        Error error;
    };
    // A missing field, text that breaks off and text that is no JSON keep their separate errors. A
    // broken expectations file is an error, although a missing one is not.
    for (const Broken& b : std::vector<Broken>{
             {"expected_chunks.json", R"([{"strategy":"paragraph"}])", Error::MissingField},
             {"expected_chunks.json", "[", Error::UnexpectedEndOfInput},
             {"expected_profile.json", R"({"document_kind":"technical"})", Error::MissingField},
             {"expected_profile.json", "not json", Error::SyntaxError}}) {
        TempDir other;
        const std::string base = other.file("c");
        writeFile(base + "/technical_doc/source.txt", "text");
        // A valid profile is written first; the next write either replaces it with the broken one
        // or adds broken expectations beside it. Each row therefore has exactly one faulty file.
        writeFile(base + "/technical_doc/expected_profile.json", kTechnicalProfile);
        writeFile(base + "/technical_doc/" + b.file, b.content);
        EXPECT_EQ(failure({"--fixtures", base, "--case", "technical_doc"}), b.error) << b.content;
    }
    // An expectations path that exists but cannot be read as a file is not "no expectations".
    std::filesystem::remove(root + "/technical_doc/expected_chunks.json");
    // The file is removed first because a directory can't be made where a file of that name
    // exists.
    std::filesystem::create_directory(root + "/technical_doc/expected_chunks.json");
    // Only a path that is not there counts as "no expectations"; any such fallback here would have
    // hidden the error and scored the profile alone.
    EXPECT_EQ(failure({"--fixtures", root, "--case", "technical_doc"}), Error::IsDir);
}

} // namespace
} // namespace tool_cmd_search_eval_test
