// The search routes' request reading, table resolution and graph keyword scoring, and a vector
// search whose client hangs up, without a server; the routes themselves run end to end in
// tests/e2e/backend_search_test.cpp.
#include "backend/http_app.hpp"
#include "backend/routes/http_app_routes.hpp"
#include "backend/routes/routes_facts.hpp"
#include "backend/routes/routes_search.hpp"
#include "base/errors.hpp"
#include "graph/graph_sqlite_views.hpp"
#include "search/search_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace routes_search_test {
namespace {

using facet_sqlite::Database;
using test_support::errorOf;

std::optional<Error> checkError(std::string_view body) {
    return errorOf(
        [&] { http_app::checkQuellfinSearchRequest(http_app::parseQuellfinSearchRequest(body)); });
}

TEST(SearchRequest, DefaultsAndTyping) {
    const auto req = http_app::parseQuellfinSearchRequest(
        R"({"workspace_id":"Acme","limit":"2","table_id":"7","unknown":{"x":[1]},"embedding":[1,0.1]})");
    EXPECT_EQ(req.limit, 2);
    EXPECT_EQ(req.table_id, 7U);
    EXPECT_EQ(req.query, "");
    EXPECT_EQ(req.vector_weight, 0.5);
    EXPECT_EQ(req.embedding, (std::vector<float>{1.0F, 0.1F}));
    EXPECT_EQ(http_app::checkQuellfinSearchRequest(req), "acme");
    const auto defaults = http_app::parseQuellfinSearchRequest(
        R"({"workspace_id":"w","table_id":null,"collection_id":null})");
    EXPECT_EQ(defaults.limit, 50);
    EXPECT_FALSE(defaults.table_id.has_value());
    EXPECT_FALSE(defaults.collection_id.has_value());
}

TEST(SearchRequest, ChecksInOrder) {
    const std::pair<std::string, std::optional<Error>> cases[] = {
        {R"({})", Error::MissingField},
        {R"({"workspace_id":"w","workspace_id":"w"})", Error::DuplicateField},
        {R"({"workspace_id":"w")", Error::UnexpectedEndOfInput},
        {R"([])", Error::UnexpectedToken},
        {R"({"workspace_id":"w","embedding":"1,2"})", Error::UnexpectedToken},
        {R"({"workspace_id":"w","embedding":[1,"2"]})", Error::UnexpectedToken},
        {R"({"workspace_id":"w","limit":"two"})", Error::InvalidNumber},
        {R"({"workspace_id":""})", Error::BadRequest},
        {R"({"workspace_id":"!!!"})", Error::InvalidWorkspaceId},
        {R"({"workspace_id":"","limit":0})", Error::BadRequest},
        {R"({"workspace_id":"w","limit":0})", Error::BadRequest},
        {R"({"workspace_id":"w","limit":1001})", Error::BadRequest},
        {R"({"workspace_id":"w","limit":-1})", Error::BadRequest},
        {R"({"workspace_id":"w","vector_weight":-0.01})", Error::BadRequest},
        {R"({"workspace_id":"w","vector_weight":1.01})", Error::BadRequest},
        {R"({"workspace_id":"w","limit":1,"vector_weight":0})", std::nullopt},
        {R"({"workspace_id":"w","limit":1000,"vector_weight":1})", std::nullopt},
        {R"({"workspace_id":"w","embedding":[1e39,-1e39]})", std::nullopt},
    };
    for (const auto& [body, error] : cases) {
        EXPECT_EQ(checkError(body), error) << body;
    }
}

TEST(SearchRequest, RoundsToTheNearestFloat32) {
    const double max = std::numeric_limits<float>::max();
    const double half_ulp = std::ldexp(1.0, 103);
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<double, float> cases[] = {
        {0.1, 0.1F},
        {1.0, 1.0F},
        {-0.0, -0.0F},
        {max, std::numeric_limits<float>::max()},
        {max + half_ulp / 2, std::numeric_limits<float>::max()},
        {max + half_ulp, inf},
        {-(max + half_ulp), -inf},
        {1e300, inf},
        {1e-50, 0.0F},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(http_app::roundToFloat32(value), expected) << value;
    }
    EXPECT_TRUE(std::signbit(http_app::roundToFloat32(-0.0)));
}

TEST(SearchRequest, ResolvesTheSearchTable) {
    const Database db = test_support::schemaDb();
    db.exec(R"sql(
INSERT INTO workspaces(workspace_id) VALUES ('acme'), ('beta');
INSERT INTO table_semantics(table_id, workspace_id, table_schema, table_name) VALUES
  (7, 'acme', 'public', 'docs'), (5, 'acme', 'archive', 'docs'), (8, 'beta', 'public', 'docs');
)sql");
    struct Case {
        std::optional<std::uint64_t> table_id;
        std::optional<std::string> collection_id;
        std::uint64_t resolved;
        std::optional<Error> error;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 1, {}},
        {1, std::nullopt, 1, {}},
        {7, std::nullopt, 7, {}},
        {7, "anything", 7, {}},
        {8, std::nullopt, 0, Error::BadRequest},
        {99, std::nullopt, 0, Error::BadRequest},
        {std::nullopt, "docs", 5, {}},
        {std::nullopt, "", 0, Error::BadRequest},
        {std::nullopt, "nothing", 0, Error::BadRequest},
    };
    for (const Case& c : cases) {
        std::uint64_t resolved = 0;
        EXPECT_EQ(errorOf([&] {
                      resolved =
                          http_app::resolveSearchTable(db, "acme", c.table_id, c.collection_id);
                  }),
                  c.error)
            << c.table_id.value_or(0) << " " << c.collection_id.value_or("-");
        EXPECT_EQ(resolved, c.resolved);
    }
}

// The backend's state over a new file at `db_path`, without a server; its start-up notes are
// kept off the test's output.
std::unique_ptr<http_app::LoomcoreHttpApp> quietApp(const std::string& db_path) {
    http_app::LoomcoreHttpOptions options;
    options.addr_text = "127.0.0.1:0";
    options.db_path = db_path;
    const test_support::StderrCapture capture;
    return http_app::LoomcoreHttpApp::initWithOptions(options);
}

// The second vector search at a data version builds the matrix on the cache's own connection,
// which the lease's watch does not reach: when its client has hung up, the build ends with the
// route (the request loop then sends nothing), the cache keeps nothing of it, and the next
// search builds it and answers as the first did.
TEST(SearchRoute, AMatrixBuildEndsWithItsClient) {
    test_support::TempDir dir;
    const std::string db_path = dir.file("q.sqlite");
    const std::unique_ptr<http_app::LoomcoreHttpApp> app = quietApp(db_path);
    {
        Database db = Database::open(db_path);
        db.exec("BEGIN");
        for (std::uint64_t doc = 1; doc <= 3000; ++doc) {
            const std::string id = std::to_string(doc);
            db.exec("INSERT INTO search_documents(table_id, doc_id, content) VALUES (1, " + id +
                    ", '')");
            db.exec("INSERT INTO agent_facts(id, schema_id, content, doc_id, workspace_id) "
                    "VALUES ('f" +
                    id + "', 's', 'c', " + id + ", 'w')");
            const auto x = static_cast<float>(doc % 97);
            search_sqlite::upsertSearchEmbedding(db, 1, doc, std::vector<float>{x, 1.0F, -x});
        }
        db.exec("COMMIT");
        // Enough facts that reading them takes tens of milliseconds, several times the interval
        // at which a build's stop check is asked.
        const std::vector<float> query{3, 1, -2};
        test_support::doubleTableOneUntilAScanTakes(db, std::chrono::milliseconds(20), [&] {
            search_sqlite::searchEmbeddingExactTopKWorkspace(
                db, 1, "w", query, 5, interfaces::VectorDistanceMetric::cosine);
        });
    }
    const std::string body = R"({"workspace_id":"w","embedding":[3,1,-2],"limit":5})";
    const std::string path = "/api/loomcore/quellfin/search";
    const http_app::RequestHead head = http_app::parseRequestHead(
        "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n");
    // The client sends its request, and hangs up before the route runs or once it has its reply.
    const auto search = [&](bool hang_up_first) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        EXPECT_EQ(::write(fds[1], body.data(), body.size()), static_cast<ssize_t>(body.size()));
        if (hang_up_first) {
            ::close(fds[1]);
        }
        http_app::Connection connection(fds[0]);
        http_app::RouteRequest request{head, path, "", {}, &connection, 0, false};
        std::optional<std::string> reply;
        const std::optional<Error> error =
            errorOf([&] { reply = http_app::dispatch(app->context(), request).body; });
        if (!hang_up_first) {
            ::close(fds[1]);
        }
        return std::make_pair(error, reply);
    };

    const auto first = search(false);
    ASSERT_EQ(first.first, std::nullopt);
    ASSERT_EQ(app->vectors.bytesHeld(), 0U);
    // Stopped while it reads its rows, or while it compiles its first statement, for which the
    // cache's connection reads the schema.
    const std::optional<Error> stopped = search(true).first;
    EXPECT_TRUE(stopped == Error::StepFailed || stopped == Error::PrepareFailed)
        << (stopped ? errorName(*stopped) : "no error");
    EXPECT_EQ(app->vectors.bytesHeld(), 0U);
    EXPECT_EQ(search(false), first);
    EXPECT_GT(app->vectors.bytesHeld(), 0U);
}

// The matrix cache reads through a connection of its own, which gets a route's read rules: a
// view planted in place of the embeddings table reaches no further through the cache's build than
// through a route's own read, whether it reads what client SQL may not read, calls what no
// connection of the backend runs (by name, or through FTS5's rank), or makes a value past the
// bound of every value (a zeroblob, which SQLite refuses before it allocates anything, and never
// allocates to answer its length).
TEST(SearchRoute, TheMatrixCachesConnectionReadsUnderARoutesRules) {
    const struct {
        const char* name;
        const char* planted;
        Error refused;
    } cases[] = {
        {"a refused read", "(SELECT count(*) FROM sqlite_stmt) >= 0", Error::PrepareFailed},
        {"a refused function", "json_patch('{}', '{}') IS NOT NULL", Error::PrepareFailed},
        {"a refused function FTS5 calls",
         "(SELECT rank FROM planted_text WHERE planted_text MATCH 'a' AND rank MATCH "
         "'highlight(0, ''['', '']'')') IS NOT NULL",
         Error::StepFailed},
        {"a value past the bound", "length(zeroblob(300000000)) > 0", Error::StepFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const std::string db_path = dir.file("q.sqlite");
        const std::unique_ptr<http_app::LoomcoreHttpApp> app = quietApp(db_path);
        Database db = Database::open(db_path);
        for (std::uint64_t doc = 1; doc <= 3; ++doc) {
            db.exec("INSERT INTO search_documents(table_id, doc_id, content) VALUES (1, " +
                    std::to_string(doc) + ", '')");
            search_sqlite::upsertSearchEmbedding(db, 1, doc,
                                                 std::vector<float>{static_cast<float>(doc), 1.0F});
        }
        db.exec("CREATE VIRTUAL TABLE planted_text USING fts5(a); INSERT INTO planted_text "
                "VALUES ('a')");
        db.exec("ALTER TABLE search_embeddings RENAME TO kept_embeddings");
        db.exec(std::string("CREATE VIEW search_embeddings(rowid, table_id, doc_id, dimensions, "
                            "embedding_blob) AS SELECT rowid, table_id, doc_id, dimensions, "
                            "embedding_blob FROM kept_embeddings WHERE ") +
                c.planted);
        const std::vector<float> query{1.0F, 1.0F};
        const auto search = [&] {
            return search_sqlite::searchEmbeddingExactTopK(
                db, &app->vectors, 1, query, 2, interfaces::VectorDistanceMetric::cosine);
        };
        // The first search at a data version scans through the caller's connection, which has
        // no rules; the second builds the matrix on the cache's.
        EXPECT_EQ(search().size(), 2U);
        EXPECT_EQ(errorOf(search), c.refused);
        EXPECT_EQ(app->vectors.bytesHeld(), 0U);
    }
}

TEST(GraphSearchTerms, SplitOnSpaceTabAndLineBreaksOnly) {
    EXPECT_EQ(http_app::splitSimpleTerms(" a\tb,c\r\nd\xc3\xa9  a "),
              (std::vector<std::string>{"a", "b,c", "d\xc3\xa9", "a"}));
    EXPECT_TRUE(http_app::splitSimpleTerms(" \t\r\n").empty());
}

class GraphSearch : public ::testing::Test {
  protected:
    void SetUp() override {
        db.exec(R"sql(
INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, confidence, deprecated_at,
    metadata_json) VALUES
  (1, 'people', 'Person', 'alice smith', 1.0, NULL, '{}'),
  (2, 'people', 'Person', 'Bob', 1.0, NULL, '{"note":"ALICE"}'),
  (3, 'people', 'Place', 'Carol', 1.0, NULL, '{}'),
  (4, 'people', 'Person', 'Alice Deprecated', 1.0, 5, '{}'),
  (5, 'people', 'Person', 'Dora', 0.9, NULL, '{"collection_id":"c1","tier":{"level":2}}'),
  (6, 'people', 'Person', 'Eve', 0.9, NULL, '{"collection_id":"c2","tier":{"level":2}}'),
  (7, 'other', 'Person', 'Alice elsewhere', 1.0, NULL, '{}');
)sql");
    }
    std::vector<std::string> search(std::string_view query, std::uint64_t limit = 20,
                                    std::optional<std::string_view> collection = std::nullopt,
                                    std::optional<std::string_view> filters = std::nullopt,
                                    const std::vector<std::string>& types = {}) {
        std::vector<std::string> out;
        for (const auto& row : http_app::loadQuellfinGraphSearchEntities(
                 db, "people", collection, filters, types, query, limit)) {
            out.push_back(std::to_string(row.entity_id) + ":" + std::to_string(row.score));
        }
        return out;
    }
    Database db = test_support::schemaDb();
};

TEST_F(GraphSearch, ScoresNameTypeAndMetadata) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"Alice", {"1:4.000000", "2:1.000000"}},
        {"person person", {"1:6.000000", "2:6.000000", "5:6.000000", "6:6.000000"}},
        {"PLACE carol", {"3:7.000000"}},
        {"nobody", {}},
        // Without terms: confidence, then id.
        {"", {"1:1.000000", "2:1.000000", "3:1.000000", "5:0.900000", "6:0.900000"}},
        // Keys and punctuation of the metadata text count.
        {"\"level\":2", {"5:1.000000", "6:1.000000"}},
    };
    for (const auto& [query, expected] : cases) {
        EXPECT_EQ(search(query), expected) << query;
    }
    EXPECT_EQ(search("person", 2), (std::vector<std::string>{"1:3.000000", "2:3.000000"}));
    EXPECT_EQ(search("", 1), (std::vector<std::string>{"1:1.000000"}));
}

// The same bound as the BM25 query's: every term is matched against every candidate, so the cost
// is terms x entities. Repeats count, as each is scored again; a query above the bound is refused
// whole, before any statement, rather than cut.
TEST_F(GraphSearch, QueryTermsAreBounded) {
    const std::size_t bound = search_sqlite::kMaxFts5QueryTerms;
    std::string repeated;
    std::string distinct;
    for (std::size_t i = 0; i < bound; ++i) {
        repeated += i % 2 == 0 ? "person\t" : "PERSON \r\n";
        distinct += (i == 0 ? "alice" : "t" + std::to_string(i)) + " ";
    }
    const std::string person_row = ":" + std::to_string(3.0 * static_cast<double>(bound));
    const struct {
        std::string query;
        std::vector<std::string> rows;
        std::optional<Error> error;
    } cases[] = {
        {repeated, {"1" + person_row, "2" + person_row, "5" + person_row, "6" + person_row}, {}},
        {distinct, {"1:4.000000", "2:1.000000"}, {}},
        {repeated + " \t\r\n",
         {"1" + person_row, "2" + person_row, "5" + person_row, "6" + person_row},
         {}},
        {repeated + "person", {}, Error::BadRequest},
        {distinct + "t128", {}, Error::BadRequest},
        {distinct + "alice", {}, Error::BadRequest},
    };
    for (const auto& c : cases) {
        std::vector<std::string> rows;
        std::optional<Error> error;
        const auto run = test_support::statementsRunBy(
            db, [&] { error = errorOf([&] { rows = search(c.query); }); });
        EXPECT_EQ(error, c.error) << c.query;
        EXPECT_EQ(rows, c.rows) << c.query;
        EXPECT_EQ(run.empty(), c.error.has_value()) << c.query;
    }
    try {
        search(repeated + "a b");
        ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code(), Error::BadRequest);
        EXPECT_EQ(failure.detail(), "the query has 130 terms; at most 128 are searched");
    }
}

// Each member of the metadata filter is looked up in the metadata of every candidate, so the
// members are bounded as the terms are; a repeated member is looked up again and counts again.
TEST_F(GraphSearch, MetadataFilterMembersAreBounded) {
    const std::size_t bound = graph_sqlite::kMaxKeywordSearchFilterMembers;
    const auto filter = [](std::size_t members) {
        std::string text = "{";
        for (std::size_t i = 0; i < members; ++i) {
            text += i == 0 ? R"("tier.level":2)" : R"(,"collection_id":"c1")";
        }
        return text + "}";
    };
    const struct {
        std::string filters;
        std::vector<std::string> rows;
        std::optional<Error> error;
    } cases[] = {
        {filter(1), {"5:0.900000", "6:0.900000"}, {}},
        {filter(bound), {"5:0.900000"}, {}},
        {filter(bound + 1), {}, Error::BadRequest},
        {"{not json", {}, Error::StepFailed},
    };
    for (const auto& c : cases) {
        std::vector<std::string> rows;
        std::optional<Error> error;
        const auto run = test_support::statementsRunBy(
            db, [&] { error = errorOf([&] { rows = search("", 20, std::nullopt, c.filters); }); });
        EXPECT_EQ(error, c.error) << c.filters;
        EXPECT_EQ(rows, c.rows) << c.filters;
        EXPECT_EQ(run.contains(std::string(graph_sqlite::sql::kKeywordSearchCandidatesSql)),
                  !c.error.has_value())
            << c.filters;
    }
}

TEST_F(GraphSearch, FiltersAreBoundNotSpliced) {
    EXPECT_EQ(search("", 20, "c1"), (std::vector<std::string>{"5:0.900000"}));
    EXPECT_EQ(search("", 20, std::nullopt, R"({"tier.level":2})"),
              (std::vector<std::string>{"5:0.900000", "6:0.900000"}));
    EXPECT_EQ(search("", 20, std::nullopt, R"({"collection_id":"c2"})"),
              (std::vector<std::string>{"6:0.900000"}));
    EXPECT_EQ(search("", 20, std::nullopt, R"({"missing":null})"), std::vector<std::string>{});
    EXPECT_EQ(search("", 20, "x') OR 1=1 --"), std::vector<std::string>{});
    EXPECT_EQ(search("", 20, std::nullopt, std::nullopt, {"Place", "Nothing\""}),
              (std::vector<std::string>{"3:1.000000"}));
    EXPECT_EQ(errorOf([&] { search("", 20, std::nullopt, "{not json"); }), Error::StepFailed);
    db.exec("INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name) VALUES "
            "(4294967296, 'people', 'Person', 'Big')");
    EXPECT_EQ(errorOf([&] { search("big"); }), Error::InvalidRowId);
}

TEST(SearchRoutes, StatementsReadThroughIndexes) {
    const Database db = test_support::schemaDb();
    namespace sql = search_sqlite::sql;
    const test_support::IndexedPlan plans[] = {
        {std::string(sql::kSearchTableOfWorkspaceSql), "table_semantics", "INTEGER PRIMARY KEY"},
        // The sort only orders the few tables of one name in the workspace.
        {std::string(sql::kSearchTableByNameSql), "table_semantics", "(workspace_id=?", true},
        {std::string(graph_sqlite::sql::kKeywordSearchCandidatesSql), "e", "(workspace_id=?", true},
        // The fact route's embedding upsert looks its search document up by the key.
        {std::string(sql::kSearchDocumentExistsSql), "search_documents",
         "sqlite_autoindex_search_documents_1 (table_id=? AND doc_id=?)"},
    };
    test_support::expectIndexedPlans(db, plans);
}

} // namespace
} // namespace routes_search_test
