// End-to-end tests of "contextual-search", "search-embedding-batch" and "corpus-eval": the real
// tool on a table set up by "bootstrap-from-sql", with the fake model provider on loopback. Keys
// reach these commands only on the command line, and must never come back out.
#include "base/json_reader.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "support/fake_llm_provider.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace contextual_search_cli_test {
namespace {

using test_support::expectToolFailure;
using test_support::expectToolSuccess;
using test_support::Outcome;
using test_support::runDocumentTool;
using test_support::TempDir;

// Table 5 holds three documents, of which only 1 and 3 have an embedding, so searches there report
// indexed_embeddings 2. Table 6 holds one document and no embedding, which leaves the batch
// command exactly one to make. The expected outputs below depend on these counts, so a row added
// here changes them.
constexpr std::string_view kFixtureSql =
    "INSERT INTO search_documents(table_id, doc_id, content, language) VALUES\n"
    "  (5, 1, 'quick brown fox', 'english'),\n"
    "  (5, 2, 'lazy dog', 'english'),\n"
    "  (5, 3, 'brown bear', 'english'),\n"
    "  (6, 1, 'quick brown fox', 'english');\n"
    "INSERT INTO search_embeddings(table_id, doc_id, dimensions, embedding_blob) VALUES\n"
    "  (5, 1, 2, X'0000803F00000000'),\n"
    "  (5, 3, 2, X'9A99193FCDCC4C3F');\n";

// Each test gets its own directory and its own database, so a test that writes embeddings, as the
// batch one does, can't disturb the counts another test expects.
class ContextualSearchCli : public ::testing::Test {
  protected:
    // The fixture goes in through the tool itself, in a separate process. A fatal assertion here
    // makes GoogleTest skip the test body, so a failed bootstrap shows up once with the tool's
    // stderr and not as a string of odd search results.
    void SetUp() override {
        test_support::writeFile(dir.file("fixture.sql"), kFixtureSql);
        const Outcome o = runDocumentTool(
            {"bootstrap-from-sql", "--db", db, "--sql-file", dir.file("fixture.sql")});
        ASSERT_EQ(o.status, 0) << o.err;
    }

    // Must stay declared before db: members are initialised in declaration order, and db's
    // initialiser calls dir.file().
    TempDir dir;
    std::string db = dir.file("f.db");
};

// A query made only of stop words is a success with an empty match list, not an error. No provider
// options are given, so the mode is plain bm25 and the semantic status not_requested, yet the two
// stored embeddings of table 5 are still counted.
TEST_F(ContextualSearchCli, StopWordsGiveNoMatch) {
    expectToolSuccess(
        runDocumentTool({"contextual-search", "--db", db, "--table-id", "5", "--query", "the of"}),
        R"({"table_id":5,"query":"the of","retrieval_mode":"bm25","semantic_status":)"
        R"("not_requested","indexed_embeddings":2,"vector_weight":0.5,"rerank_enabled":false,)"
        R"("matches":[]})"
        "\n");
}

TEST_F(ContextualSearchCli, OptionErrorsCreateNoFile) {
    // This path is never created by the test, so its absence at the end shows that every rejected
    // command stopped before opening the database.
    const std::string fresh = dir.file("new.db");
    // Each entry is added to an otherwise complete command line: a weight that is not a number, a
    // key with no provider to send it to, a limit of zero, reranking with no provider settings,
    // and a provider kind with a capital letter.
    for (const std::vector<std::string>& extra :
         std::vector<std::vector<std::string>>{{"--vector-weight", "nan"},
                                               {"--api-key", "sk-lonely-key-0123"},
                                               {"--limit", "0"},
                                               {"--rerank"},
                                               {"--rerank-provider-kind", "Gemini"}}) {
        std::vector<std::string> args = {"contextual-search", "--db", fresh, "--table-id", "5",
                                         "--query",           "q"};
        args.insert(args.end(), extra.begin(), extra.end());
        expectToolFailure(runDocumentTool(args), "InvalidArguments");
    }
    // The batch command has the same duty: here it gets a base URL but neither an embedding model
    // nor a key.
    expectToolFailure(runDocumentTool({"search-embedding-batch", "--db", fresh, "--table-id", "7",
                                       "--base-url", "http://127.0.0.1:1"}),
                      "InvalidArguments");
    // The search's bound on terms (128, stop words aside), checked before the file is opened.
    std::string at_bound;
    // Gives 256 words, of which 128 count, since "the" is a stop word. Adding "bear" makes 129 and
    // is refused; adding "of" leaves 128 and is accepted. As the same "fox" is repeated, this also
    // pins that repeats count towards the bound, not just distinct terms.
    for (int i = 0; i < 128; ++i) {
        at_bound += "the fox ";
    }
    expectToolFailure(runDocumentTool({"contextual-search", "--db", fresh, "--table-id", "5",
                                       "--query", at_bound + "bear"}),
                      "InvalidArguments");
    // Checked after all the failing commands, so one that left a file behind is caught here,
    // though not named.
    EXPECT_FALSE(std::filesystem::exists(fresh));
    // The accepted query needs a database that exists, hence db and not fresh.
    const Outcome found = runDocumentTool(
        {"contextual-search", "--db", db, "--table-id", "5", "--query", at_bound + "of"});
    ASSERT_EQ(found.status, 0) << found.err;
    // Document 1 is the only one in table 5 that contains "fox". Only the start of the list is
    // compared, which leaves the scores open.
    EXPECT_NE(found.out.find(R"("matches":[{"doc_id":1,)"), std::string::npos) << found.out;
}

// A 401 that echoes the authorization header back: the key must show up in no line.
TEST_F(ContextualSearchCli, KeysNeverLeave) {
    constexpr std::string_view kKey = "sk-dummy-leak-check-0123456789";
    fake_llm::FakeProvider fake;
    fake.setHandler([](const fake_llm::Request&) {
        fake_llm::Step step = fake_llm::reply(401, "");
        step.echo_header = "authorization";
        return step;
    });
    const std::string key(kKey);
    struct Case {
        std::vector<std::string> args;
    };
    // One case for each way a key goes out: embedding the query, reranking, and embedding
    // documents in a batch. Each uses a different option name for its key. "brown" matches
    // documents 1 and 3 of table 5, so the reranking case has candidates to send.
    const std::vector<Case> cases = {
        {{"contextual-search", "--db", db, "--table-id", "5", "--query", "brown", "--base-url",
          fake.baseUrl(), "--embedding-model", "emb", "--api-key", key}},
        {{"contextual-search", "--db", db, "--table-id", "5", "--query", "brown", "--rerank",
          "--rerank-base-url", fake.baseUrl(), "--rerank-model", "rr", "--rerank-api-key", key}},
        {{"search-embedding-batch", "--db", db, "--table-id", "6", "--embedding-base-url",
          fake.baseUrl(), "--embedding-model", "emb", "--embedding-api-key", key}},
    };
    for (const Case& c : cases) {
        // The provider is shared by the cases, so its count is taken anew for each one.
        const std::size_t before = fake.requestCount();
        const Outcome o = runDocumentTool(c.args);
        EXPECT_EQ(o.status, 1) << c.args[0];
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("error: HttpRequestFailed"), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find(key), std::string::npos) << o.err;
        // Exactly one more request means that the provider was really reached and that a 401 is
        // not retried. It is fatal because the next line reads the last request.
        ASSERT_EQ(fake.requestCount(), before + 1) << c.args[0];
        // Shows that the key was sent, and so could have been echoed; without this, its absence
        // from stderr would prove nothing.
        EXPECT_EQ(fake.requests().back().header("authorization"), "Bearer " + key);
    }
}

TEST_F(ContextualSearchCli, HybridSearchAndBatchOnTheRealBinary) {
    fake_llm::FakeProvider fake;
    // Every text gets the same vector, so the stored document and any query match perfectly, with
    // a vector score of 1.
    fake.setHandler([](const fake_llm::Request&) {
        return fake_llm::reply(200, R"({"data":[{"embedding":[1,0]}]})",
                               {{"content-type", "application/json"}});
    });
    // Has to run before the search, which relies on the embedding stored here. With
    // --missing-only, processed is 1 because the only document of table 6 has none yet.
    expectToolSuccess(runDocumentTool({"search-embedding-batch", "--db", db, "--table-id", "6",
                                       "--base-url", fake.baseUrl(), "--embedding-model", "emb",
                                       "--missing-only", "--api-key", "sk-batch-key-0123456789"}),
                      "{\"table_id\":6,\"processed\":1,\"missing_only\":true}\n");
    const Outcome o = runDocumentTool({"contextual-search", "--db", db, "--table-id", "6",
                                       "--query", "zebra", "--base-url", fake.baseUrl(),
                                       "--embedding-model", "emb", "--vector-weight", "1"});
    // No BM25 hit: the match comes from the vector channel alone.
    expectToolSuccess(o, R"({"table_id":6,"query":"zebra","retrieval_mode":"hybrid_bm25_vector",)"
                         R"("semantic_status":"ok","indexed_embeddings":1,"vector_weight":1,)"
                         R"("rerank_enabled":false,"matches":[{"doc_id":1,"bm25_score":0,)"
                         R"("vector_score":1,"combined_score":1,"rerank_score":null}]})"
                         "\n");
}

// The whole road on a fresh file: the profiling worker writes two contextualised chunks of
// document 3 into table 5 (synthetic ids 3 << 8 and its successor), and a hybrid search finds
// them. The first article's text embeds as [1,0], everything else (the second article and the
// query) as [0,1], so the vector channel decides the order; a dummy key given on each command
// line comes back in no output.
TEST(ContextualSearchWholeRoad, ProfiledChunksAreFoundByHybridSearch) {
    // No fixture here: the database is first created by the enqueue command below.
    TempDir dir;
    fake_llm::FakeProvider fake;
    // Serves both kinds of request the worker makes, told apart by the end of the path, so the
    // "/v1" prefix in the base URL doesn't matter. Any other path gets a 404.
    fake.setHandler([](const fake_llm::Request& r) {
        if (r.path.ends_with("/chat/completions")) {
            return fake_llm::reply(
                200, R"({"choices":[{"message":{"role":"assistant","content":"The context."}}]})");
        }
        if (r.path.ends_with("/embeddings")) {
            std::string data = R"({"data":[)";
            bool first = true;
            const json_reader::Value body = json_reader::parse(r.body);
            // One embedding for each input, in input order, because a single request may carry
            // several texts.
            for (const json_reader::Value& input : body.find("input")->items) {
                data += first ? "" : ",";
                // The match is case-sensitive and includes the number, so the query "article"
                // falls to the second branch and gets the same vector as the second article.
                data += input.text.find("Article 1") != std::string::npos
                            ? R"({"embedding":[1,0]})"
                            : R"({"embedding":[0,1]})";
                first = false;
            }
            return fake_llm::reply(200, data + "]}");
        }
        return fake_llm::reply(404, "{}");
    });
    const std::string url = fake.baseUrl() + "/v1";
    // Two different keys, so that the checks at the end can tell which command sent or leaked one.
    const std::string worker_key = "sk-dummy-worker-key-0123456789";
    const std::string search_key = "sk-dummy-search-key-0123456789";
    test_support::writeFile(dir.file("law.md"),
                            "Article 1 replaces a word.\n\nArticle 2 repeals a rule.\n");
    test_support::writeFile(
        dir.file("law.json"),
        R"({"document_kind":"legal_amendment","recommended_splitter":"legal_amendment",)"
        R"("structure_markers":["article"],"confidence":0.9})");
    // The commands run inside the temporary directory, which is why they can name f.db, law.md and
    // law.json by relative paths.
    const std::string cwd = dir.path().string();

    expectToolSuccess(
        runDocumentTool({"document-profile-enqueue", "--db", "f.db", "--content-file", "law.md",
                         "--workspace-id", "w", "--collection-id", "c", "--doc-id", "3"},
                        cwd),
        "{\"queue\":\"document_profile\",\"enqueued\":1}\n");
    {
        // Table 5 is a facet table of the workspace: the worker indexes a workspace's chunks
        // only in one of its own tables.
        const facet_sqlite::Database db = facet_sqlite::Database::open(dir.file("f.db"));
        collections_sqlite::ensureWorkspace(db, {"w"});
        db.exec("INSERT INTO table_semantics(table_id, workspace_id, table_name) "
                "VALUES (5, 'w', 'chunks');"
                "INSERT INTO facet_tables VALUES (5, 'public', 'chunks', 16)");
    }
    const Outcome worked = runDocumentTool(
        {"document-profile-worker", "--db", "f.db", "--mock-profile-json", "law.json",
         "--contextual-retrieval", "--base-url", url, "--model", "cm", "--api-key", worker_key,
         "--contextual-search-table-id", "5", "--embedding-model", "e"},
        cwd);
    ASSERT_EQ(worked.status, 0) << worked.err;
    EXPECT_NE(worked.out.find("\"persisted\":true,\"chunk_count\":2"), std::string::npos)
        << worked.out;

    // Uses the same URL and model name as the worker, so the query's vector is comparable with the
    // stored ones.
    const Outcome found = runDocumentTool({"contextual-search", "--db", "f.db", "--table-id", "5",
                                           "--query", "article", "--base-url", url,
                                           "--embedding-model", "e", "--api-key", search_key},
                                          cwd);
    ASSERT_EQ(found.status, 0) << found.err;
    const json_reader::Value result = json_reader::parse(found.out);
    EXPECT_EQ(result.find("retrieval_mode")->text, "hybrid_bm25_vector");
    EXPECT_EQ(result.find("semantic_status")->text, "ok");
    EXPECT_EQ(json_reader::asInt64(*result.find("indexed_embeddings")), 2);
    const std::vector<json_reader::Value>& matches = result.find("matches")->items;
    // Fatal, since the lines below index both matches.
    ASSERT_EQ(matches.size(), 2U) << found.out;
    // 3 << 8 is 768, the first article's chunk, and 769 is the second's. The query vector [0,1]
    // equals that of 769 (score 1) and is at right angles to that of 768 (score 0), so the later
    // chunk comes first. With such vectors the scores are exact and can be compared with ==.
    EXPECT_EQ(json_reader::asInt64(*matches[0].find("doc_id")), 769);
    EXPECT_EQ(json_reader::asDouble(*matches[0].find("vector_score")), 1.0);
    // Both chunks contain the word "article", so the text channel scores each above zero and the
    // vector channel has to settle the order.
    EXPECT_GT(json_reader::asDouble(*matches[0].find("bm25_score")), 0.0);
    EXPECT_EQ(json_reader::asInt64(*matches[1].find("doc_id")), 768);
    EXPECT_EQ(json_reader::asDouble(*matches[1].find("vector_score")), 0.0);
    EXPECT_GT(json_reader::asDouble(*matches[1].find("bm25_score")), 0.0);

    // Both keys went out as bearer tokens and came back nowhere.
    bool worker_key_sent = false;
    bool search_key_sent = false;
    // Looks through all requests, so the test doesn't depend on how many each command makes or in
    // what order.
    for (const fake_llm::Request& r : fake.requests()) {
        worker_key_sent = worker_key_sent || r.header("authorization") == "Bearer " + worker_key;
        search_key_sent = search_key_sent || r.header("authorization") == "Bearer " + search_key;
    }
    EXPECT_TRUE(worker_key_sent);
    EXPECT_TRUE(search_key_sent);
    for (const std::string& shown : {worked.out, worked.err, found.out, found.err}) {
        EXPECT_EQ(shown.find(worker_key), std::string::npos) << shown;
        EXPECT_EQ(shown.find(search_key), std::string::npos) << shown;
    }
    // The worker is the command that writes to this file, so its key is also searched for in the
    // raw bytes of the database.
    EXPECT_EQ(test_support::readFile(dir.file("f.db")).find(worker_key), std::string::npos);
}

// The corpus is looked up from the working directory: the same command succeeds in the source root
// and gives FileNotFound in an empty directory. The case count is pinned, so adding a case to the
// corpus means changing the 5 here.
TEST(CorpusEvalCli, CommittedCorpusFromTheRepositoryRoot) {
    const Outcome o = runDocumentTool({"corpus-eval"}, QUELLFIN_SOURCE_DIR);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.out.starts_with(R"({"case_count":5,"overall_score":1,"cases":[)")) << o.out;
    EXPECT_TRUE(o.out.ends_with("}]}\n"));
    TempDir elsewhere;
    expectToolFailure(runDocumentTool({"corpus-eval"}, elsewhere.path().string()), "FileNotFound");
    // Run from the source root, where the corpus is found, so the failure can only come from
    // --case having no value after it.
    expectToolFailure(runDocumentTool({"corpus-eval", "--case"}, QUELLFIN_SOURCE_DIR),
                      "InvalidArguments");
}

} // namespace
} // namespace contextual_search_cli_test
