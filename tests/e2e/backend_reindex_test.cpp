// End-to-end tests of the reindex routes: the real backend on a loopback port, raw rows seeded with
// the sqlite3 shell. Covers the graph rebuild's reply, the full rebuild turning the facet search
// from raw rows to postings, the refusals before the writer (nothing written), a failing graph
// step that keeps the committed search and facet steps, the writer status left alone, the busy
// reply, the token gate, and reads answering while a rebuild holds the writer.
#include "store/facet_sqlite.hpp"
#include "support/backend_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace backend_reindex_test {
namespace {

using backend_process::Backend;
using backend_process::HttpClient;
using backend_process::HttpReply;
using json = nlohmann::json;
using namespace std::chrono_literals;

// acme owns collection docs with documents 1-3, facet table 8 "docs" (and table 9 of another
// collection), doc-level color.name assignments on docs 1-4, and a raw graph of two entities and
// one relation.
constexpr const char* kSeedRows = R"sql(
INSERT OR IGNORE INTO workspaces(id, workspace_id) VALUES ('acme', 'acme'), ('beta', 'beta');
INSERT INTO ontologies(ontology_id, workspace_id, name) VALUES ('o', 'acme', 'o'),
  ('ob', 'beta', 'ob');
INSERT INTO collections(collection_id, workspace_id, name) VALUES ('docs', 'acme', 'docs');
INSERT INTO table_semantics(table_id, workspace_id, table_schema, table_name) VALUES
  (8, 'acme', 'public', 'docs'), (9, 'acme', 'public', 'other');
INSERT INTO facet_tables(table_id, schema_name, table_name, chunk_bits) VALUES
  (8, 'public', 'docs', 16), (9, 'public', 'other', 16);
INSERT INTO documents_raw(workspace_id, collection_id, doc_id, content) VALUES
  ('acme', 'docs', 1, 'quick red fox'), ('acme', 'docs', 2, 'lazy dog'),
  ('acme', 'docs', 3, 'infrared camera');
INSERT INTO facet_assignments_raw(workspace_id, collection_id, target_kind, doc_id, chunk_index,
    ontology_id, namespace, dimension, value, weight) VALUES
  ('acme', 'docs', 'doc', 1, -1, 'o', 'color', 'name', 'red', 1.0),
  ('acme', 'docs', 'doc', 2, -1, 'o', 'color', 'name', 'Reddish', 0.7),
  ('acme', 'docs', 'doc', 3, -1, 'o', 'color', 'name', 'infrared', 0.5),
  ('acme', 'docs', 'doc', 4, -1, 'o', 'color', 'name', 'blue', 0.9);
INSERT INTO entities_raw(workspace_id, ontology_id, entity_id, entity_type, name) VALUES
  ('acme', 'o', 1, 'T', 'a'), ('acme', 'o', 2, 'T', 'b');
INSERT INTO relations_raw(workspace_id, ontology_id, relation_id, edge_type, source_entity_id,
    target_entity_id) VALUES ('acme', 'o', 1, 'r', 1, 2);
INSERT INTO bm25_sync_triggers(table_id, id_column, content_column, language) VALUES
  (8, 'doc_id', 'content', 'english');
)sql";

// Everything a rebuild writes, in one text: equal texts mean nothing was written.
constexpr const char* kDerived = R"sql(
SELECT 'sd', table_id, doc_id, NULL FROM search_documents UNION ALL
SELECT 'fd', table_id, facet_id, facet_name FROM facet_definitions UNION ALL
SELECT 'fp', table_id, facet_value, chunk_id FROM facet_postings UNION ALL
SELECT 'fx', table_id, NULL, NULL FROM facet_deltas UNION ALL
SELECT 'ge', entity_id, workspace_id, name FROM graph_entity UNION ALL
SELECT 'gr', relation_id, workspace_id, relation_type FROM graph_relation UNION ALL
SELECT 'gd', table_id, doc_id, entity_id FROM graph_entity_document
ORDER BY 1, 2, 3, 4)sql";

constexpr const char* kAll = R"({"workspace_id":"acme","collection_id":"docs","table_id":8})";
constexpr const char* kRed = "/api/loomcore/collections/facet-search?workspace_id=acme&"
                             "collection_id=docs&namespace=color&dimension=name&value=RED";

class BackendReindex : public ::testing::Test {
  protected:
    void SetUp() override { start({}); }

    void start(std::vector<std::string> env) {
        client_.reset();
        backend_.reset();
        backend_ = std::make_unique<Backend>(dir_.file("q.sqlite"), dir_.file("stderr.txt"),
                                             std::vector<std::string>{}, std::move(env));
        client_ = std::make_unique<HttpClient>(backend_->port(), 60s);
    }

    std::string q(const std::string& sql) const {
        return test_support::sqliteShell(backend_->dbPath(), sql);
    }

    HttpReply post(const std::string& route, const std::string& body) {
        return client_->post("/api/loomcore/" + route, body);
    }
    json writeStatus() { return json::parse(client_->get("/api/loomcore/sql/write-status").body); }
    std::string compactInfo() { return client_->get("/api/loomcore/search-compact-info").body; }
    // Every failed request must hand the writer back in autocommit mode.
    void expectWriterFree(const std::string& label) {
        EXPECT_EQ(post("facts/write", R"({"schema_id":"s","content":"c"})").status, 200) << label;
    }

    test_support::TempDir dir_;
    std::unique_ptr<Backend> backend_;
    std::unique_ptr<HttpClient> client_;
};

TEST_F(BackendReindex, GraphRebuildOfAnEmptyWorkspaceAnswersItsSlug) {
    const HttpReply reply = post("reindex/graph", R"({"workspace_id":"My Team","extra":[1]})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"workspace_id":"my-team","projected_count":0,)"
                          R"("document_table_id":null,"adjacency_rebuilt":true})");
}

TEST_F(BackendReindex, FullRebuildMovesTheFacetSearchToPostings) {
    q(kSeedRows);
    ASSERT_EQ(json::parse(client_->get(kRed).body)["source"], "facet_assignments_raw");
    const json status = writeStatus();

    HttpReply reply = post("reindex/all", kAll);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json all = json::parse(reply.body);
    EXPECT_EQ(reply.body.substr(0, 58),
              R"({"workspace_id":"acme","collection_id":"docs","table_id":8)");
    EXPECT_EQ(all["facet_assignments"], 4);
    EXPECT_EQ(all["bm25_documents"], 3);
    EXPECT_GT(all["graph_projected"].get<std::uint64_t>(), 0U);
    EXPECT_NE(reply.body.find(R"("facet_assignments":4,"bm25_documents":3})"), std::string::npos);

    const json red = json::parse(client_->get(kRed).body);
    EXPECT_EQ(red["source"], "facet_postings");
    std::vector<std::uint64_t> docs;
    for (const json& m : red["matches"]) {
        docs.push_back(m["doc_id"]);
    }
    EXPECT_EQ(docs, (std::vector<std::uint64_t>{2, 3, 1}));
    EXPECT_EQ(q("SELECT doc_id FROM search_documents WHERE table_id = 8 ORDER BY doc_id"),
              "1\n2\n3");
    EXPECT_EQ(q("SELECT name FROM graph_entity WHERE workspace_id = 'acme' ORDER BY name"), "a\nb");

    // The graph rebuild with a document table; neither route counts in the writer status.
    reply = post("reindex/graph", R"({"workspace_id":"acme","document_table_id":"8"})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["document_table_id"], 8);
    EXPECT_EQ(writeStatus(), status);
}

TEST_F(BackendReindex, RefusalsWriteNothingAndLeaveTheWriterFree) {
    q(kSeedRows);
    const std::string derived = q(kDerived);
    const std::string info = compactInfo();
    const json status = writeStatus();
    const struct {
        std::string method;
        std::string route;
        std::string body;
        int status;
        std::string error;
    } cases[] = {
        {"POST", "reindex/all", R"({"workspace_id":"acme","collection_id":"docs","table_id":9})",
         500, "TableNotFound"},
        {"POST", "reindex/all", R"({"workspace_id":"acme","collection_id":"docs","table_id":77})",
         500, "MissingRow"},
        {"POST", "reindex/all", R"({"workspace_id":"acme","collection_id":"docs"})", 500,
         "MissingField"},
        {"POST", "reindex/all",
         R"({"workspace_id":"acme","collection_id":"docs","table_id":9223372036854775808})", 400,
         "BadRequest"},
        {"POST", "reindex/all", R"({"workspace_id":"","collection_id":"docs","table_id":8})", 400,
         "BadRequest"},
        {"POST", "reindex/all", R"({"workspace_id":"acme",)", 500, "UnexpectedEndOfInput"},
        {"POST", "reindex/all", "", 400, "BadRequest"},
        {"GET", "reindex/all", "", 405, "MethodNotAllowed"},
        {"POST", "reindex/graph", "", 400, "BadRequest"},
        {"GET", "reindex/graph", "", 405, "MethodNotAllowed"},
        {"POST", "reindex/graph",
         R"({"workspace_id":"acme","document_table_id":9223372036854775808})", 400, "BadRequest"},
        {"POST", "reindex/graph", R"({"workspace_id":"acme","document_table_id":"x"})", 500,
         "InvalidNumber"},
    };
    for (const auto& c : cases) {
        const std::string label = c.method + " " + c.route + " " + c.body;
        const HttpReply reply = client_->request(c.method, "/api/loomcore/" + c.route, c.body,
                                                 c.method == "POST" && !c.body.empty());
        EXPECT_EQ(reply.status, c.status) << label << ": " << reply.body;
        EXPECT_NE(reply.body.find("\"" + c.error + "\""), std::string::npos)
            << label << ": " << reply.body;
        expectWriterFree(label);
    }
    EXPECT_EQ(q(kDerived), derived);
    EXPECT_EQ(compactInfo(), info);
    // Only the fact writes counted; no failure recorded.
    json after = writeStatus();
    EXPECT_EQ(after["completed"], status["completed"].get<std::uint64_t>() + std::size(cases));
    EXPECT_EQ(after["failed"], status["failed"]);
}

TEST_F(BackendReindex, AFailingGraphStepKeepsTheSearchAndFacetSteps) {
    q(kSeedRows);
    // A relation of acme whose target is an entity of beta.
    q("INSERT INTO entities_raw(workspace_id, ontology_id, entity_id, entity_type, name) VALUES "
      "('beta', 'ob', 3, 'T', 'c');"
      "INSERT INTO relations_raw(workspace_id, ontology_id, relation_id, edge_type, "
      "source_entity_id, target_entity_id) VALUES ('acme', 'o', 2, 'r', 1, 3);");
    const json status = writeStatus();
    HttpReply reply = post("reindex/all", kAll);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"error":"CrossWorkspaceRelation"})");
    EXPECT_EQ(q("SELECT COUNT(*) FROM search_documents WHERE table_id = 8"), "3");
    EXPECT_EQ(json::parse(client_->get(kRed).body)["source"], "facet_postings");
    EXPECT_EQ(q("SELECT COUNT(*) FROM graph_entity WHERE workspace_id = 'acme'"), "0");
    reply = post("reindex/graph", R"({"workspace_id":"acme"})");
    EXPECT_EQ(reply.body, R"({"error":"CrossWorkspaceRelation"})");
    EXPECT_EQ(q("SELECT COUNT(*) FROM graph_entity WHERE workspace_id = 'acme'"), "0");
    EXPECT_EQ(writeStatus(), status);
    expectWriterFree("after the graph failure");
}

TEST_F(BackendReindex, BusyUnderASessionAndGatedByTheToken) {
    q(kSeedRows);
    const std::string derived = q(kDerived);
    ASSERT_EQ(post("sql/session/open", "").status, 200);
    for (const char* route : {"reindex/graph", "reindex/all"}) {
        const HttpReply reply = post(route, kAll);
        EXPECT_EQ(reply.status, 503) << route;
        EXPECT_EQ(reply.body, R"({"ok":false,"error":{"code":"sql_session_busy",)"
                              R"("message":"a SQL write session is already active"}})");
    }
    ASSERT_EQ(post("sql/session/close", R"({"session_id":1})").status, 200);
    EXPECT_EQ(q(kDerived), derived);

    start({"QUELLFIN_API_TOKEN=secret-token"});
    for (const char* route : {"reindex/graph", "reindex/all"}) {
        EXPECT_EQ(post(route, kAll).status, 401) << route;
    }
    EXPECT_EQ(q(kDerived), derived);
}

// A rebuild that waits for the file's write lock, which another connection holds, keeps the
// writer for as long as it waits. Artifact reads, event lists and searches run on read
// connections: they answer meanwhile and see nothing of the rebuild until it is committed.
TEST(BackendReindexHoldingTheWriter, ReadsAnswerWhileARebuildHoldsTheWriter) {
    test_support::TempDir dir;
    // The rebuild must outwait the lock below, however long the test takes to release it.
    Backend backend(dir.file("q.sqlite"), dir.file("stderr.txt"),
                    {"--sqlite-busy-timeout-ms", "600000"});
    test_support::sqliteShell(backend.dbPath(), kSeedRows);
    test_support::sqliteShell(
        backend.dbPath(),
        "INSERT INTO loomcore_answer_artifacts(artifact_id, slug, workspace_id, artifact_kind, "
        "public_label, lifecycle, state, current_version, payload_json) VALUES ('lv1', 'lv1', "
        "'acme', 'live_answer_view', 'Live', 'active', 'fresh', 2, '{}');"
        "INSERT INTO loomcore_answer_events(event_id, artifact_id, event_kind, from_version, "
        "to_version, signal_json, created_at_unix) VALUES ('e1', 'lv1', 'answer_update_event', "
        "NULL, 1, '{}', 100), ('e2', 'lv1', 'answer_update_event', 1, 2, '{}', 200);");

    facet_sqlite::Database holder = facet_sqlite::Database::open(backend.dbPath());
    holder.exec("BEGIN IMMEDIATE");
    std::atomic<bool> rebuilt{false};
    HttpReply rebuild;
    std::thread request([&] {
        HttpClient client(backend.port(), 600s);
        rebuild = client.post("/api/loomcore/reindex/all", kAll);
        rebuilt = true;
    });
    // A statement on the writer lane waits for the writer (here for as long as the busy
    // timeout): once it stops answering, the rebuild (the only write under way) has the writer.
    // A probe that answers came before the rebuild took it; one that gives up stops its wait.
    bool writer_held = false;
    for (int attempt = 0; attempt < 30 && !writer_held; ++attempt) {
        HttpClient probe(backend.port(), 2s);
        writer_held =
            probe.post("/api/loomcore/sql", R"({"sql":"PRAGMA user_version"})").status == -1;
    }
    EXPECT_TRUE(writer_held);

    HttpClient client(backend.port(), 60s);
    HttpReply reply = client.get("/api/loomcore/quellfin/artifact/lv1");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find(R"("current_version":2)"), std::string::npos) << reply.body;
    reply = client.get("/api/loomcore/quellfin/artifact/lv1/events?limit=5");
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status == 200) {
        EXPECT_EQ(json::parse(reply.body)["rows"].size(), 2U) << reply.body;
    }
    reply = client.get(kRed);
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status == 200) {
        EXPECT_EQ(json::parse(reply.body)["source"], "facet_assignments_raw");
    }
    // The lock is still held, so the rebuild cannot have ended.
    EXPECT_FALSE(rebuilt);

    holder.exec("ROLLBACK");
    request.join();
    EXPECT_EQ(rebuild.status, 200) << rebuild.body;
    EXPECT_EQ(json::parse(client.get(kRed).body)["source"], "facet_postings");
}

// SIGKILL at several moments of a rebuild that replaces a graph of 4000 entities by one of 8000:
// after a restart the workspace's graph is wholly the old or wholly the new one. Where the kill
// lands does not matter for what is checked, only that some of them land inside the rebuild.
TEST(BackendReindexCrash, AKilledGraphRebuildLeavesTheOldOrTheNewGraph) {
    constexpr int kOld = 4000;
    test_support::TempDir dir;
    Backend backend(dir.file("q.sqlite"), dir.file("stderr.txt"));
    const auto shell = [&](const std::string& sql) {
        return test_support::sqliteShell(backend.dbPath(), sql);
    };
    const auto addRaw = [&](int from, int to) {
        shell("PRAGMA busy_timeout = 5000; WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) +
              " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(to) +
              ") INSERT INTO entities_raw(workspace_id, ontology_id, entity_id, entity_type, name) "
              "SELECT 'acme', 'o', i, 'T', 'e' || i FROM n; WITH RECURSIVE n(i) AS (SELECT " +
              std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
              std::to_string(to) +
              ") INSERT INTO relations_raw(workspace_id, ontology_id, edge_type, "
              "source_entity_id, target_entity_id) SELECT 'acme', 'o', 'next', i, i + 1 FROM n "
              "WHERE i < " +
              std::to_string(to) + ";");
    };
    shell("PRAGMA busy_timeout = 5000; INSERT OR IGNORE INTO workspaces(id, workspace_id) VALUES "
          "('acme', 'acme'); INSERT INTO ontologies(ontology_id, workspace_id, name) VALUES ('o', "
          "'acme', 'o');");
    addRaw(1, kOld);
    const std::string body = R"({"workspace_id":"acme"})";
    {
        HttpClient client(backend.port(), 120s);
        ASSERT_EQ(client.post("/api/loomcore/reindex/graph", body).status, 200);
    }
    // The new graph: a second chain beside the first.
    addRaw(kOld + 1, 2 * kOld);
    const std::string old_graph = std::to_string(kOld) + "|" + std::to_string(kOld - 1);
    const std::string new_graph = std::to_string(2 * kOld) + "|" + std::to_string(2 * kOld - 2);
    const std::string graph = "SELECT (SELECT COUNT(*) FROM graph_entity WHERE workspace_id = "
                              "'acme'), (SELECT COUNT(*) FROM graph_relation WHERE workspace_id = "
                              "'acme');";
    for (const int delay_ms : {0, 5, 20, 60}) {
        std::thread request([&] {
            HttpClient client(backend.port(), 120s);
            client.post("/api/loomcore/reindex/graph", body);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        backend.kill();
        request.join();
        backend.start();
        const std::string seen = shell(graph);
        EXPECT_TRUE(seen == old_graph || seen == new_graph) << delay_ms << ": " << seen;
        EXPECT_EQ(shell("PRAGMA integrity_check;"), "ok") << delay_ms;
    }
    HttpClient client(backend.port(), 120s);
    ASSERT_EQ(client.post("/api/loomcore/reindex/graph", body).status, 200);
    EXPECT_EQ(shell(graph), new_graph);
}

} // namespace
} // namespace backend_reindex_test
