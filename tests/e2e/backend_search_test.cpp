// End-to-end tests of the search routes: the real backend on a loopback port over a file whose
// schema it installed, with search documents, facets and graph entities written through the
// library and facts written through the backend's own fact route.
#include "search/facet_sqlite_facets.hpp"
#include "search/search_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "support/backend_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace backend_search_test {
namespace {

using facet_sqlite::Database;
using json = nlohmann::json;
using test_support::HttpReply;

// Graph entity 2 matches "alice" only through its metadata, and entity 4 has the name but also a
// deprecated_at, so keyword searches must leave it out. Tables 7 and 8 share the name docs in
// different workspaces, which makes the workspace decide what "docs" means. Foreign keys are
// switched off before the facet rows because these name a collection and an ontology that the
// script does not insert.
constexpr const char* kRows = R"sql(
INSERT OR IGNORE INTO workspaces(workspace_id) VALUES ('acme'), ('beta'), ('people');
INSERT INTO table_semantics(table_id, workspace_id, table_schema, table_name) VALUES
  (7, 'acme', 'public', 'docs'), (8, 'beta', 'public', 'docs'), (9, 'acme', 'public', 'elsewhere');
INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, confidence, deprecated_at,
    metadata_json) VALUES
  (1, 'people', 'Person', 'alice smith', 1.0, NULL, '{}'),
  (2, 'people', 'Person', 'Bob', 1.0, NULL, '{"note":"ALICE"}'),
  (3, 'people', 'Place', 'Carol', 1.0, NULL, '{}'),
  (4, 'people', 'Person', 'Alice Gone', 1.0, 1700000000, '{}');
PRAGMA foreign_keys = OFF;
INSERT INTO facet_assignments_raw(workspace_id, collection_id, target_kind, doc_id, chunk_index,
    ontology_id, namespace, dimension, value, weight) VALUES
  ('acme', 'docs', 'doc', 1, -1, 'o', 'color', 'name', 'red', 1.0),
  ('acme', 'docs', 'doc', 2, -1, 'o', 'color', 'name', 'Reddish', 0.7),
  ('acme', 'docs', 'doc', 3, -1, 'o', 'color', 'name', 'infrared', 0.5),
  ('acme', 'docs', 'doc', 4, -1, 'o', 'color', 'name', 'blue', 0.9);
)sql";

// One backend and one file serve the whole suite, so what a test writes stays for the tests after
// it. The tests keep apart by workspace, table and wording: the facts say "ledger" or "gamma", for
// example, while the searches on table 7 look for "fox" and "dog".
class BackendSearch : public ::testing::Test {
  protected:
    // Seeding goes through a direct connection in its own block, so that connection is closed
    // before the backend starts on the file.
    static void SetUpTestSuite() {
        backend_ = new backend_process::ServedDatabase("search.sqlite");
        {
            const Database db = Database::open(backend_->dbPath());
            db.exec(kRows);
            search_sqlite::syncSearchDocument(db, 7, 100, "quick brown fox", "english");
            search_sqlite::syncSearchDocument(db, 7, 101, "lazy dog", "english");
            // The two vectors are at right angles. A query along one axis therefore scores 1 for
            // one document and 0 for the other, which makes the vector ranks predictable: [1,0]
            // puts 101 first, [0,1] puts 100 first.
            search_sqlite::upsertSearchEmbedding(db, 7, 100, std::vector<float>{0, 1});
            search_sqlite::upsertSearchEmbedding(db, 7, 101, std::vector<float>{1, 0});
            // Facts' texts go into the full-text index too.
            search_sqlite::bm25CreateSyncTrigger(db, {1, "id", "content", "english"});
            // Table 9 is registered for facets under a name other than docs, for the TableNotFound
            // case. Table 7 is left unregistered here on purpose of order: the facet test first
            // needs the reply from raw rows and registers the table itself halfway through.
            facet_sqlite::upsertFacetTable(db, 9, "public", "elsewhere", 16);
        }
        backend_->start();
    }
    static void TearDownTestSuite() {
        delete backend_;
        backend_ = nullptr;
    }

    // Each call makes its own client, so requests do not share a connection with one another or
    // with a client that a test keeps open.
    static HttpReply post(std::string_view route, std::string_view body) {
        test_support::HttpClient client(backend_->port());
        return client.post("/api/loomcore/" + std::string(route), body);
    }
    static HttpReply get(std::string_view route) {
        test_support::HttpClient client(backend_->port());
        return client.get("/api/loomcore/" + std::string(route));
    }
    // For searches that must succeed. The check is an EXPECT because GoogleTest's ASSERT macros
    // work only in functions returning void; after a failed status the body is still parsed, and
    // text that is not JSON throws.
    static json search(const json& body) {
        const HttpReply reply = post("quellfin/search", body.dump());
        EXPECT_EQ(reply.status, 200) << body.dump() << "\n" << reply.body;
        return json::parse(reply.body);
    }
    // Keeps the reply's order, so comparing the result with a vector checks the ranking as well as
    // the set. The list and key must be present: operator[] on a const json does not handle a
    // missing key. Graph replies pass "rows" and "entity_id" instead of the defaults.
    static std::vector<std::uint64_t> docIds(const json& reply, const char* list = "matches",
                                             const char* key = "doc_id") {
        std::vector<std::uint64_t> out;
        for (const json& m : reply[list]) {
            out.push_back(m[key].get<std::uint64_t>());
        }
        return out;
    }

    static backend_process::ServedDatabase* backend_;
};

backend_process::ServedDatabase* BackendSearch::backend_ = nullptr;

// Doc 100 is the only text match and comes second by vector; doc 101 is first by vector and has no
// text match. The scores fit reciprocal ranks with a constant of 60 and a weight of one half per
// channel: 0.5/61 + 0.5/62 = 0.016261 for doc 100 and 0.5/61 = 0.008197 for doc 101. A vector
// score of 0 still earns a rank.
TEST_F(BackendSearch, HybridSearchOverATable) {
    const HttpReply reply = post(
        "quellfin/search",
        R"({"workspace_id":"Acme","table_id":7,"query":"The fox","embedding":[1,0],"limit":2})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Database db = Database::openReadOnly(backend_->dbPath());
    // The expected text score is asked of the same index instead of being written down, because
    // FTS5's bm25() depends on the other rows in the index. It returns lower numbers for better
    // matches, hence the minus sign. The query holds only "fox", since "The" is a stop word.
    facet_sqlite::Statement direct(
        db, "SELECT -bm25(search_fts) FROM search_fts JOIN search_fts_docs d ON d.fts_rowid = "
            "search_fts.rowid WHERE d.table_id = 7 AND search_fts MATCH '\"fox\"'");
    direct.stepRow();
    const json parsed = json::parse(reply.body);
    EXPECT_EQ(parsed["matches"][0]["bm25_score"].get<double>(), direct.columnDouble(0));
    json expected = json::parse(
        R"({"workspace_id":"acme","collection_id":null,"table_id":7,"query":"The fox",
            "retrieval_mode":"hybrid_bm25_vector","candidate_limit":8,"returned":2,"matches":[
            {"doc_id":100,"vector_score":0,"combined_score":0.01626123744050767},
            {"doc_id":101,"bm25_score":0,"vector_score":1,"combined_score":0.00819672131147541}]})");
    // The text score was compared with the direct query above, so it is copied over to let the
    // rest of the reply be compared as a whole.
    expected["matches"][0]["bm25_score"] = parsed["matches"][0]["bm25_score"];
    EXPECT_EQ(parsed, expected);
    // The digits as written, not only the values.
    EXPECT_NE(reply.body.find(R"("combined_score":0.01626123744050767})"), std::string::npos);
    // Zero and one must be written without a decimal point. The comparison of parsed values cannot
    // show this, as it treats 0 and 0.0 as equal.
    EXPECT_NE(
        reply.body.find(R"("bm25_score":0,"vector_score":1,"combined_score":0.00819672131147541})"),
        std::string::npos);
}

TEST_F(BackendSearch, ModesLimitsAndTables) {
    // With neither a query nor an embedding the search succeeds with no matches, and the mode is
    // "empty". The candidate limit of 200 is what a limit of 50 would give under the rule checked
    // next.
    const json empty = search({{"workspace_id", "acme"}, {"table_id", 7}});
    EXPECT_EQ(empty["retrieval_mode"], "empty");
    EXPECT_EQ(empty["returned"], 0);
    EXPECT_EQ(empty["matches"], json::array());
    EXPECT_EQ(empty["candidate_limit"], 200);
    // The candidate limit is four times the limit, capped at 1000: 1 gives 4, 250 gives exactly
    // 1000, and 1000 stays at 1000 instead of reaching 4000. A limit sent as a numeric string
    // counts like the number.
    const struct {
        json limit;
        int candidate_limit;
    } limits[] = {{1, 4}, {250, 1000}, {1000, 1000}, {"2", 8}};
    for (const auto& c : limits) {
        EXPECT_EQ(
            search(
                {{"workspace_id", "acme"}, {"table_id", 7}, {"limit", c.limit}})["candidate_limit"],
            c.candidate_limit)
            << c.limit;
    }
    // No table_id is sent: the collection name is resolved within the workspace, so "docs" means
    // table 7 for acme although beta has a table of that name too.
    const json bm25 =
        search({{"workspace_id", "acme"}, {"collection_id", "docs"}, {"query", "dog"}});
    EXPECT_EQ(bm25["retrieval_mode"], "bm25");
    EXPECT_EQ(bm25["table_id"], 7);
    EXPECT_EQ(bm25["collection_id"], "docs");
    EXPECT_EQ(docIds(bm25), (std::vector<std::uint64_t>{101}));
    // Covers lenient input as well as the mode: table_id is a string and an unknown nested field
    // is ignored. [0.1, 1] lies closer to doc 100's [0, 1] than to doc 101's [1, 0], so a limit of
    // 1 leaves doc 100.
    const json vector = search({{"workspace_id", "acme"},
                                {"table_id", "7"},
                                {"embedding", {0.1, 1}},
                                {"limit", 1},
                                {"unknown", {{"deep", 1}}}});
    EXPECT_EQ(vector["retrieval_mode"], "vector");
    EXPECT_EQ(docIds(vector), (std::vector<std::uint64_t>{100}));
    EXPECT_EQ(vector["matches"][0]["bm25_score"], 0);
    // An embedding of a length no stored vector has finds nothing, without an error.
    EXPECT_EQ(
        search({{"workspace_id", "acme"}, {"table_id", 7}, {"embedding", {1, 0, 0}}})["returned"],
        0);
}

TEST_F(BackendSearch, FactsOfTheWorkspaceThatAreStillLive) {
    // The three facts share the word "ledger" and get the same embedding, so only expiry and
    // workspace can tell them apart. The extra text is spliced into the JSON body as it stands,
    // which is why it brings its own leading comma.
    const struct {
        const char* workspace;
        const char* content;
        const char* extra;
    } facts[] = {
        {"acme", "ledger entry live", ""},
        {"acme", "ledger entry expired", R"(,"valid_until_unix":1000)"},
        {"beta", "ledger entry elsewhere", ""},
    };
    std::vector<std::uint64_t> doc_ids;
    for (const auto& f : facts) {
        const HttpReply reply =
            post("facts/write", std::string(R"({"workspace_id":")") + f.workspace +
                                    R"(","schema_id":"s","content":")" + f.content +
                                    R"(","embedding":[1,1])" + f.extra + "}");
        ASSERT_EQ(reply.status, 200) << reply.body;
        doc_ids.push_back(json::parse(reply.body)["doc_id"].get<std::uint64_t>());
    }
    // Without a table or a collection the search runs on the facts, reported as table 1. "ACME"
    // finds facts written as "acme" because the workspace name is normalized.
    const json both =
        search({{"workspace_id", "ACME"}, {"query", "ledger"}, {"embedding", {1, 1}}});
    EXPECT_EQ(both["table_id"], 1);
    EXPECT_EQ(both["retrieval_mode"], "hybrid_bm25_vector");
    EXPECT_EQ(docIds(both), (std::vector<std::uint64_t>{doc_ids[0]}));
    // First place in both channels gives 0.5/61 + 0.5/61, which is 1/61.
    EXPECT_EQ(both["matches"][0]["combined_score"].get<double>(), 1.0 / 61);
    // The same table searched for beta yields beta's fact alone: the workspace filter separates
    // the facts, even when the table is named explicitly.
    EXPECT_EQ(docIds(search({{"workspace_id", "beta"}, {"table_id", 1}, {"query", "ledger"}})),
              (std::vector<std::uint64_t>{doc_ids[2]}));
}

// The vector channel keeps decoded embeddings between searches: what the fact route and the SQL
// endpoint commit on the writer must show in the very next search.
TEST_F(BackendSearch, VectorSearchSeesWhatTheWriterCommits) {
    // The facts go into a workspace that no other test uses, so the lists below hold nothing but
    // this test's documents.
    const auto write = [](const char* content, const json& embedding) {
        const HttpReply reply = post("facts/write", json{{"workspace_id", "gamma"},
                                                         {"schema_id", "s"},
                                                         {"content", content},
                                                         {"embedding", embedding}}
                                                        .dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::parse(reply.body)["doc_id"].get<std::uint64_t>();
    };
    // The limit of 5 is above the two facts written here, so a document absent from the list was
    // filtered out and not cut off by the limit.
    const auto nearest = [](const json& embedding) {
        return docIds(search({{"workspace_id", "gamma"}, {"embedding", embedding}, {"limit", 5}}));
    };
    const std::uint64_t first = write("gamma one", {1, 0, 0});
    EXPECT_EQ(nearest({1, 0, 0}), (std::vector<std::uint64_t>{first}));
    const std::uint64_t second = write("gamma two", {0, 1, 0});
    // The first fact is at right angles to this query and scores 0, yet it is still listed, after
    // the second.
    EXPECT_EQ(nearest({0, 1, 0}), (std::vector<std::uint64_t>{second, first}));

    const auto sql = [](const std::string& statement) {
        const HttpReply reply = post("sql", json{{"sql", statement}}.dump());
        EXPECT_EQ(reply.status, 200) << statement << "\n" << reply.body;
    };
    // The stored vector rewritten in place: doc `first` now points along the query.
    sql("UPDATE search_embeddings SET embedding_blob = x'000000000000803f00000000' WHERE "
        "table_id = 1 AND doc_id = " +
        std::to_string(first));
    // Both vectors now point along the query and the tie puts the first fact ahead. With the old
    // vector still in use the order would be second, first, as it was before the update.
    EXPECT_EQ(nearest({0, 1, 0}), (std::vector<std::uint64_t>{first, second}));
    // These two updates touch only the fact rows, not the embeddings. Expiry and workspace
    // therefore have to be read afresh for each search, even where the decoded vector is kept: the
    // second fact drops out by its past expiry, then the first by its move to another workspace.
    sql("UPDATE agent_facts SET valid_until_unix = 1 WHERE doc_id = " + std::to_string(second));
    EXPECT_EQ(nearest({0, 1, 0}), (std::vector<std::uint64_t>{first}));
    sql("UPDATE agent_facts SET workspace_id = 'beta' WHERE doc_id = " + std::to_string(first));
    EXPECT_EQ(nearest({0, 1, 0}), (std::vector<std::uint64_t>{}));
}

TEST_F(BackendSearch, BadSearchRequests) {
    // Values out of range or not allowed, such as a limit of 1001 or acme asking for beta's table
    // 8, are answered with 400. A missing or duplicate field, cut-off JSON and a limit that is not
    // a number are answered with 500 and the name of the error.
    const struct {
        const char* body;
        int status;
        const char* error;
    } cases[] = {
        {"", 400, "BadRequest"},
        {R"({"workspace_id":""})", 400, "BadRequest"},
        {R"({"workspace_id":"!!!"})", 400, "InvalidWorkspaceId"},
        {R"({"workspace_id":"acme","limit":0})", 400, "BadRequest"},
        {R"({"workspace_id":"acme","limit":1001})", 400, "BadRequest"},
        {R"({"workspace_id":"acme","vector_weight":1.5})", 400, "BadRequest"},
        {R"({"workspace_id":"acme","table_id":8})", 400, "BadRequest"},
        {R"({"workspace_id":"acme","collection_id":""})", 400, "BadRequest"},
        {R"({"workspace_id":"acme","collection_id":"nope"})", 400, "BadRequest"},
        {R"({"query":"fox"})", 500, "MissingField"},
        {R"({"workspace_id":"acme","limit":2,"limit":3})", 500, "DuplicateField"},
        {R"({"workspace_id":"acme")", 500, "UnexpectedEndOfInput"},
        {R"({"workspace_id":"acme","limit":"ten"})", 500, "InvalidNumber"},
    };
    for (const auto& c : cases) {
        const HttpReply reply = post("quellfin/search", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body << "\n" << reply.body;
        // The quotes are part of the searched text, so the error must appear as a complete JSON
        // string and not as a piece of a longer name.
        EXPECT_NE(reply.body.find(std::string("\"") + c.error + "\""), std::string::npos)
            << c.body << "\n"
            << reply.body;
    }
    EXPECT_EQ(get("quellfin/search").status, 405);
}

// A query's terms are bounded (128, stop words aside, repeats counted): at the bound it is
// searched whole, with the scores of every term; above it the request is refused and nothing
// else is answered, on a table, on the facts and in hybrid mode alike.
TEST_F(BackendSearch, QueryTermsAreBounded) {
    std::string at_bound;
    // Each turn adds one stop word and one term, giving 256 words but exactly 128 counted terms,
    // 64 each of "fox" and "dog". The loop leaves a trailing space, so appending "fox" makes the
    // 129th term.
    for (int i = 0; i < 128; ++i) {
        at_bound += i % 2 == 0 ? "the fox " : "of dog ";
    }
    const std::string above = at_bound + "fox";
    const std::string refused =
        R"({"ok":false,"error":{"code":"bad_request","message":)"
        R"("BadRequest"},"path":"/api/loomcore/quellfin/search","query":""})";
    // Each document matches 64 terms, and bm25 favours the shorter "lazy dog", so 101 leads by
    // text. With the embedding, 100 is first by vector and second by text while 101 is the
    // reverse; both combine to 0.5/61 + 0.5/62, and the tie puts 100 first. The acme facts contain
    // neither word, hence the empty list.
    const struct {
        json body;
        std::vector<std::uint64_t> matches;
    } cases[] = {
        {{{"workspace_id", "acme"}, {"table_id", 7}, {"query", at_bound}}, {101, 100}},
        {{{"workspace_id", "acme"}, {"table_id", 7}, {"query", at_bound}, {"embedding", {0, 1}}},
         {100, 101}},
        {{{"workspace_id", "acme"}, {"query", at_bound}}, {}},
        {{{"workspace_id", "acme"}, {"table_id", 7}, {"query", above}}, {}},
        {{{"workspace_id", "acme"}, {"table_id", 7}, {"query", above}, {"embedding", {0, 1}}}, {}},
        {{{"workspace_id", "acme"}, {"query", above}}, {}},
    };
    for (const auto& c : cases) {
        const HttpReply reply = post("quellfin/search", c.body.dump());
        // The over-long queries are compared with the complete refusal text, which proves that no
        // partial matches come along with it. Their entry in the matches column is not used.
        if (c.body["query"] == above) {
            EXPECT_EQ(reply.status, 400) << c.body.dump();
            EXPECT_EQ(reply.body, refused);
            continue;
        }
        ASSERT_EQ(reply.status, 200) << c.body.dump() << "\n" << reply.body;
        EXPECT_EQ(docIds(json::parse(reply.body)), c.matches) << c.body.dump();
    }
    // Neither cut nor folded: the score is that of all 128 phrases.
    std::string phrases;
    // FTS5's bm25() adds up a contribution for each phrase of the query, so 64 repeats of "fox"
    // weigh 64 times as much as one. A query reduced to its distinct words, or shortened, would
    // score lower than this one.
    for (int i = 0; i < 128; ++i) {
        phrases += std::string(i == 0 ? "" : " OR ") + (i % 2 == 0 ? "\"fox\"" : "\"dog\"");
    }
    const Database db = Database::openReadOnly(backend_->dbPath());
    facet_sqlite::Statement direct(
        db, "SELECT -bm25(search_fts) FROM search_fts JOIN search_fts_docs d ON d.fts_rowid = "
            "search_fts.rowid WHERE d.table_id = 7 AND d.doc_id = 100 AND search_fts MATCH ?1");
    direct.bindText(1, phrases);
    direct.stepRow();
    // Doc 100 is at index 1 because 101 ranks first for this query; the assertion confirms that
    // before the scores are compared.
    const json scored = search({{"workspace_id", "acme"}, {"table_id", 7}, {"query", at_bound}});
    ASSERT_EQ(scored["matches"][1]["doc_id"], 100);
    EXPECT_EQ(scored["matches"][1]["bm25_score"].get<double>(), direct.columnDouble(0));
}

TEST_F(BackendSearch, CompactInfoOfAFreshFile) {
    // Uses a file and a backend of its own, because the suite's shared file already holds
    // documents and embeddings and could not show zero counts.
    backend_process::ServedDatabase backend("fresh.sqlite");
    backend.start();
    test_support::HttpClient client(backend.port());
    const HttpReply reply = client.get("/api/loomcore/search-compact-info");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "kind: search_compact_snapshot\ncollection_stats: 0\ndocument_stats: "
                          "0\nterm_stats: 0\nterm_frequencies: 0\npostings: 0\nembeddings: 0");
    const HttpReply head = client.request("HEAD", "/api/loomcore/search-compact-info", {}, false);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
}

TEST_F(BackendSearch, FacetSearchFromRawRowsThenPostings) {
    const std::string base = "collections/facet-search?workspace_id=acme&collection_id=docs";
    const std::string red = base + "&namespace=color&dimension=name&value=RED";
    HttpReply reply = get(red);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(
        reply.body,
        R"({"workspace_id":"acme","collection_id":"docs","returned":3,"matches":[)"
        R"({"doc_id":1,"chunk_index":null,"namespace":"color","dimension":"name","value":"red","weight":1},)"
        R"({"doc_id":2,"chunk_index":null,"namespace":"color","dimension":"name","value":"Reddish","weight":0.699999988079071},)"
        R"({"doc_id":3,"chunk_index":null,"namespace":"color","dimension":"name","value":"infrared","weight":0.5}],)"
        R"("source":"facet_assignments_raw"})");
    {
        // This connection writes while the backend has the same file open, so the busy timeout
        // makes it wait for a lock instead of failing at once. The block closes it before the next
        // request.
        const Database db = Database::open(backend_->dbPath());
        db.setBusyTimeout(5000);
        facet_sqlite::upsertFacetTable(db, 7, "public", "docs", 16);
        const std::uint32_t facet = facet_sqlite::ensureFacetDefinitionId(db, 7, "color.name");
        // The same documents and values as the raw rows, so the two replies differ by their source
        // and not by their data. The facet's name joins namespace and dimension with a dot.
        const std::pair<std::uint64_t, const char*> values[] = {
            {1, "red"}, {2, "Reddish"}, {3, "infrared"}, {4, "blue"}};
        for (const auto& [doc, value] : values) {
            const facet_sqlite::FacetAssignment assignment{value, facet};
            facet_sqlite::syncFacetAssignments(db, 7, doc, std::span(&assignment, 1));
        }
    }
    reply = get(red);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json postings = json::parse(reply.body);
    EXPECT_EQ(postings["source"], "facet_postings");
    // The order agrees with the byte order of the values, where the capital comes first: Reddish,
    // infrared, red. The raw rows gave 1, 2, 3.
    EXPECT_EQ(docIds(postings), (std::vector<std::uint64_t>{2, 3, 1}));
    // The assignments written above carry no weight, so matches from postings report 1 where the
    // raw rows had 0.7 and 0.5.
    for (const json& m : postings["matches"]) {
        EXPECT_EQ(m["weight"], 1);
        EXPECT_EQ(m["chunk_index"], nullptr);
    }
    // The second column is an upper bound and not an exact count: a limit of 0 is honoured as
    // none, 500 is held to 100, and no limit means at most 25.
    const struct {
        const char* suffix;
        std::size_t most;
    } limits[] = {{"&limit=0", 0}, {"&limit=500", 100}, {"", 25}};
    for (const auto& c : limits) {
        reply = get(base + c.suffix);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_LE(json::parse(reply.body)["returned"].get<std::size_t>(), c.most) << c.suffix;
    }
    EXPECT_EQ(json::parse(get(base + "&limit=0").body)["returned"], 0);
    // Table 9 exists in this workspace but is registered under another name than the collection
    // asked for, which is a 500. Absent or malformed parameters are a 400.
    const struct {
        std::string route;
        int status;
        const char* error;
    } errors[] = {
        {base + "&table_id=9", 500, "TableNotFound"},
        {"collections/facet-search?collection_id=docs", 400, "BadRequest"},
        {"collections/facet-search?workspace_id=acme", 400, "BadRequest"},
        {base + "&limit=ten", 400, "BadRequest"},
        {base + "&table_id=-1", 400, "BadRequest"},
    };
    for (const auto& c : errors) {
        reply = get(c.route);
        EXPECT_EQ(reply.status, c.status) << c.route << "\n" << reply.body;
        EXPECT_NE(reply.body.find(c.error), std::string::npos) << c.route << "\n" << reply.body;
    }
}

TEST_F(BackendSearch, GraphKeywordSearch) {
    // A match in the name scores 4 and one in the metadata scores 1, both regardless of case, so
    // Bob is found through his note alone. The deprecated "Alice Gone" is left out.
    HttpReply reply = get("quellfin/graph-search?workspace_id=people&query=Alice");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(
        reply.body,
        R"({"workspace_id":"people","collection_id":null,"query":"Alice","entity_types":[],"returned":2,"rows":[{"entity_id":1,"entity_type":"Person","name":"alice smith","confidence":1,"metadata_json":"{}","score":4},{"entity_id":2,"entity_type":"Person","name":"Bob","confidence":1,"metadata_json":"{\"note\":\"ALICE\"}","score":1}],"searched_layers":["graph_entity"]})");
    // A match in the entity type scores 3, and the repeated word counts twice, giving 6. Carol
    // passes the type filter but matches no term, so she is not returned. A collection_id of NULL
    // in the URL is reported as null.
    const json twice = json::parse(
        get("quellfin/graph-search?workspace_id=people&query=person+person&entity_type=Person&"
            "entity_type=Place&collection_id=NULL")
            .body);
    EXPECT_EQ(twice["entity_types"], json::array({"Person", "Place"}));
    EXPECT_EQ(twice["collection_id"], nullptr);
    EXPECT_EQ(docIds(twice, "rows", "entity_id"), (std::vector<std::uint64_t>{1, 2}));
    for (const json& row : twice["rows"]) {
        EXPECT_EQ(row["score"], 6);
    }
    EXPECT_EQ(
        get("quellfin/graph-search?workspace_id=people&query=Alice&limit=0").body,
        R"({"workspace_id":"people","collection_id":null,"query":"Alice","entity_types":[],"returned":0,"rows":[],"searched_layers":["graph_entity"]})");
    // Exactly 128 terms are accepted, and each repeat counts: 4 * 128 = 512 for the name match.
    // The trailing plus stands for a space, so the first error case below gets its 129th term by
    // appending one more word.
    std::string at_bound;
    for (int i = 0; i < 128; ++i) {
        at_bound += "Alice+";
    }
    EXPECT_EQ(json::parse(get("quellfin/graph-search?workspace_id=people&query=" + at_bound)
                              .body)["rows"][0]["score"],
              4 * 128);
    const struct {
        std::string route;
        int status;
        const char* error;
    } errors[] = {
        {"quellfin/graph-search?workspace_id=people&query=" + at_bound + "Alice", 400,
         "BadRequest"},
        {"quellfin/graph-search?query=Alice", 400, "BadRequest"},
        {"quellfin/graph-search?workspace_id=people&limit=-1", 400, "BadRequest"},
        {"quellfin/graph-search?workspace_id=people&limit=ten", 400, "BadRequest"},
        {"quellfin/graph-search?workspace_id=people&metadata_filters=%7Bbad", 500, "StepFailed"},
    };
    for (const auto& c : errors) {
        reply = get(c.route);
        EXPECT_EQ(reply.status, c.status) << c.route << "\n" << reply.body;
        EXPECT_NE(reply.body.find(c.error), std::string::npos) << c.route << "\n" << reply.body;
    }
}

TEST_F(BackendSearch, EveryRouteReadsWhileAWriteSessionIsOpenAndHeadHasNoBody) {
    // This client opens the write session and later closes it, while the reads in between use
    // clients of their own. They must answer 200 although the session occupies the writer.
    test_support::HttpClient session(backend_->port());
    ASSERT_EQ(session.post("/api/loomcore/sql/session/open", "").status, 200);
    EXPECT_EQ(
        post("quellfin/search", R"({"workspace_id":"acme","table_id":7,"query":"fox"})").status,
        200);
    for (const char* route :
         {"search-compact-info", "collections/facet-search?workspace_id=acme&collection_id=docs",
          "quellfin/graph-search?workspace_id=people&query=alice"}) {
        const HttpReply got = get(route);
        EXPECT_EQ(got.status, 200) << route << "\n" << got.body;
        test_support::HttpClient client(backend_->port());
        const HttpReply head =
            client.request("HEAD", std::string("/api/loomcore/") + route, {}, false);
        EXPECT_EQ(head.status, 200) << route;
        EXPECT_EQ(head.body, "") << route;
    }
    // The id is 1 because no other test in this suite opens a session on the shared backend.
    // Closing it hands the writer back for requests that need it.
    EXPECT_EQ(session.post("/api/loomcore/sql/session/close", R"({"session_id":1})").status, 200);
}

} // namespace
} // namespace backend_search_test
