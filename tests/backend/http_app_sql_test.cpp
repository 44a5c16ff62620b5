// The writer side of the backend at the level of the application record: SQL text rules, body
// parsers, and the writer states that cannot be reached from outside in reasonable time (an idle
// session 300000 ms old, a writer left inside a transaction, a session whose transaction SQLite
// ended).
#include "backend/http_app.hpp"
#include "backend/routes/http_app_routes.hpp"
#include "backend/routes/routes_facts.hpp"
#include "backend/server/http_app_clock.hpp"
#include "backend/server/http_app_reply.hpp"
#include "backend/writer/client_sql_policy.hpp"
#include "backend/writer/http_app_sql.hpp"
#include "backend/writer/read_pool.hpp"
#include "backend/writer/writer_lane.hpp"
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "store/facet_sqlite.hpp"
#include "store/queue_sqlite.hpp"
#include "support/test_support.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace http_app_sql_test {
using namespace http_app;

namespace {

using test_support::errorOf;

TEST(SqlText, LaneChoice) {
    struct Case {
        const char* sql;
        std::size_t params;
        bool writer;
    };
    const Case cases[] = {
        {"SELECT 1", 0, false},
        {"-- note\nSELECT 1", 0, false},
        {"/* never closed", 0, false},
        {"   ", 0, false},
        {"select1", 0, true},
        {"WITH x AS (SELECT 1) SELECT * FROM x", 0, true},
        {"VALUES (1)", 0, true},
        {"EXPLAIN QUERY PLAN SELECT 1", 0, false},
        {"PRAGMA table_info(t)", 0, false},
        {"pragma main.index_list('t')", 0, false},
        {"PRAGMA  database_list", 0, false},
        {"PRAGMA journal_mode", 0, true},
        {"PRAGMA user_version = 3", 0, true},
        {"PRAGMA table_info = t", 0, true},
        {"SELECT 1; SELECT 2", 0, true},
        {"SELECT 1; SELECT 2", 1, false},
        {"SELECT ';'; -- trailing", 0, false},
        {"INSERT INTO t VALUES (1)", 0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shouldUseWriterLane(c.sql, c.params), c.writer) << c.sql;
    }
}

TEST(SqlText, StatementCountingTrimmingAndTransactionControl) {
    const std::pair<const char*, std::size_t> counts[] = {
        {"SELECT 1;", 1},
        {"SELECT 1; SELECT 2", 2},
        {";;", 0},
        {"SELECT ';'", 1},
        {"SELECT 'a''b'; x", 2},
        {"SELECT \"a;b\"", 1},
        {"-- c;\nSELECT 1", 1},
        {"/* ; */ SELECT 1 /*", 1},
        {"SELECT 1 -", 1},
        {"", 0},
        {"SELECT 1; -- two?\n", 1},
    };
    for (const auto& [sql, n] : counts) {
        EXPECT_EQ(countSqlStatements(sql), n) << sql;
    }
    EXPECT_EQ(trimSqlPrefix(" -- a\n /* b */\tSELECT"), "SELECT");
    EXPECT_EQ(trimSqlPrefix("-- no line feed"), "");
    EXPECT_EQ(trimSqlPrefix("\v SELECT"), "\v SELECT");
    EXPECT_TRUE(startsWithSqlKeyword("select(1)", "SELECT"));
    EXPECT_FALSE(startsWithSqlKeyword("selected", "select"));
    EXPECT_TRUE(startsWithSqlIdent("  main.table_info(x)", "table_info"));
    EXPECT_FALSE(startsWithSqlIdent("x (main.table_info)", "table_info"));

    for (const char* sql :
         {"BEGIN", "begin immediate", "COMMIT", "END TRANSACTION", "ROLLBACK", "ROLLBACK TO a",
          "SAVEPOINT a", "RELEASE a", "INSERT INTO t VALUES (1); BEGIN", "/* x */ begin;",
          "SELECT 1;\n-- c\nCOMMIT",
          "CREATE TEMP TRIGGER r AFTER INSERT ON t BEGIN SELECT 1; END; COMMIT",
          "CREATE TRIGGER r AFTER INSERT ON t BEGIN SELECT CASE WHEN 1 THEN 2 END; END; END"}) {
        EXPECT_TRUE(hasTransactionControlStatement(sql)) << sql;
    }
    for (const char* sql :
         {"SELECT 'BEGIN'", "INSERT INTO t VALUES ('; COMMIT')", "SELECT begin_at FROM t",
          "-- COMMIT\nSELECT 1", "CREATE TRIGGER r AFTER INSERT ON t BEGIN SELECT 1; END",
          "create trigger r after delete on t begin delete from u; end;",
          // A CASE expression ends with END too, also as the last word of a trigger's statement.
          "CREATE TRIGGER r AFTER INSERT ON t BEGIN UPDATE t SET x = CASE WHEN 1 THEN 2 END; END",
          "CREATE TRIGGER r AFTER INSERT ON t BEGIN SELECT CASE 1 WHEN 1 THEN CASE WHEN 1 THEN 2 "
          "END END; SELECT 1; END; SELECT 2"}) {
        EXPECT_FALSE(hasTransactionControlStatement(sql)) << sql;
    }
}

TEST(SqlRequestBody, MembersDefaultsAndSessionIdForms) {
    const SqlRequest empty = parseSqlRequestBody("{}");
    EXPECT_EQ(empty.sql, "");
    EXPECT_TRUE(empty.params.empty());
    EXPECT_FALSE(empty.session_id);
    EXPECT_FALSE(empty.commit);

    const SqlRequest full =
        parseSqlRequestBody(R"J({"sql":"SELECT ?1","params":[1,"a",null],"commit":false})J");
    EXPECT_EQ(full.sql, "SELECT ?1");
    ASSERT_EQ(full.params.size(), 3u);
    EXPECT_EQ(full.params[1].text, "a");
    EXPECT_EQ(full.commit, false);

    for (const char* id : {"3", "3.0", "\"3\"", "30e-1", "0.3e1"}) {
        EXPECT_EQ(parseSqlRequestBody(std::string(R"J({"session_id":)J") + id + "}").session_id, 3u)
            << id;
    }
    EXPECT_EQ(parseSqlRequestBody(R"J({"session_id":18446744073709551615})J").session_id,
              UINT64_MAX);
    EXPECT_FALSE(parseSqlRequestBody(R"J({"session_id":null})J").session_id);

    const std::pair<const char*, Error> bad[] = {
        {R"J({"sql":"SELECT 1","extra":1})J", Error::UnknownField},
        {R"J({"sql":"a","sql":"b"})J", Error::DuplicateField},
        {R"J({"session_id":-1})J", Error::Overflow},
        {R"J({"session_id":3.5})J", Error::InvalidNumber},
        {R"J({"session_id":"x"})J", Error::InvalidNumber},
        {R"J({"session_id":18446744073709551616})J", Error::Overflow},
        {R"J({"session_id":true})J", Error::UnexpectedToken},
        {R"J({"params":{"a":1}})J", Error::UnexpectedToken},
        {R"J({"params":null,"sql":"SELECT 1"})J", Error::UnexpectedToken},
        {R"J({"sql":null})J", Error::UnexpectedToken},
        {R"J({"commit":"yes"})J", Error::UnexpectedToken},
        {R"J([1])J", Error::UnexpectedToken},
    };
    for (const auto& [body, error] : bad) {
        EXPECT_EQ(errorOf([&] { parseSqlRequestBody(body); }), error) << body;
    }
}

TEST(EmbeddingValues, FiniteThirtyTwoBitOnly) {
    const auto ok = copyFiniteEmbeddingF32({"0.5", "-2", "3.4028235e38", "1e-400"});
    EXPECT_EQ(ok, (std::vector<float>{0.5f, -2.0f, 3.4028235e38f, 0.0f}));
    for (const char* bad : {"1e39", "-3.4028236e38", "1e999", "-1e999"}) {
        EXPECT_EQ(errorOf([&] { copyFiniteEmbeddingF32({bad}); }), Error::BadRequest) << bad;
    }
}

TEST(FactWriteBodyParse, DefaultsTextsAsSentAndStrictness) {
    const FactWriteBody empty("{}");
    EXPECT_FALSE(empty.fact.id);
    EXPECT_EQ(empty.fact.workspace_id, "default");
    EXPECT_EQ(empty.fact.schema_id, "");
    EXPECT_EQ(empty.fact.content, "");
    EXPECT_EQ(empty.fact.facets_json, "{}");
    EXPECT_FALSE(empty.fact.embedding_blob);
    EXPECT_FALSE(empty.fact.source_ref);
    EXPECT_TRUE(empty.embedding.empty());

    // The record borrows every text from the body object: short and long texts, and a text sent
    // as byte values, all read back intact after the whole body has been taken apart.
    const std::string long_ref(100, 'r');
    const FactWriteBody full(
        R"J({"id":"f1","workspace_id":null,"schema_id":[115,255],"content":" c ",)J"
        R"J("facets_json":"{\"a\":1}","embedding_blob":"","embedding":[1,2.5e3],)J"
        R"J("created_by":"me","valid_from_unix":-5,"valid_until_unix":null,"source_ref":")J" +
        long_ref + "\"}");
    EXPECT_EQ(full.fact.id, "f1");
    EXPECT_EQ(full.fact.workspace_id, "default");
    EXPECT_EQ(full.fact.schema_id, std::string("s\xff"));
    EXPECT_EQ(full.fact.content, " c ");
    EXPECT_EQ(full.fact.facets_json, R"J({"a":1})J");
    EXPECT_EQ(full.fact.embedding_blob, "");
    EXPECT_EQ(full.embedding, (std::vector<std::string>{"1", "2.5e3"}));
    EXPECT_EQ(full.fact.created_by, "me");
    EXPECT_EQ(full.fact.valid_from_unix, -5);
    EXPECT_FALSE(full.fact.valid_until_unix);
    EXPECT_EQ(full.fact.source_ref, long_ref);

    const std::pair<const char*, Error> bad[] = {
        {R"J({"content":"c","extra":1})J", Error::UnknownField},
        {R"J({"id":"a","id":"b"})J", Error::DuplicateField},
        {R"J({"embedding":null})J", Error::UnexpectedToken},
        {R"J({"embedding":["1"]})J", Error::UnexpectedToken},
        {R"J({"content":5})J", Error::UnexpectedToken},
        {R"J({"valid_from_unix":1.5})J", Error::InvalidNumber},
    };
    for (const auto& [body, error] : bad) {
        EXPECT_EQ(errorOf([&] { FactWriteBody parsed(body); }), error) << body;
    }
}

// ---------------------------------------------------------------------------------------------
// The application record driven through its router

struct Reply {
    int status = 0;
    std::string body;
};

class WriterState : public ::testing::Test {
  protected:
    void SetUp() override {
        LoomcoreHttpOptions options;
        options.addr_text = "127.0.0.1:0";
        options.db_path = dir_.file("q.sqlite");
        test_support::StderrCapture capture;
        app_ = LoomcoreHttpApp::initWithOptions(options);
    }

    Reply call(std::string_view method, std::string_view path, std::string_view body = {}) {
        try {
            const Response response = respond(method, path, body);
            return {response.status, response.body};
        } catch (const Failure& failure) {
            return {statusForError(failure.code()), std::string(errorName(failure.code()))};
        }
    }
    // The route's reply as the request loop gets it; raises what the route raises.
    Response respond(std::string_view method, std::string_view path, std::string_view body = {}) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        EXPECT_EQ(::write(fds[1], body.data(), body.size()), static_cast<ssize_t>(body.size()));
        Connection connection(fds[0]);
        // The client stays until its reply is built: one that hung up would have its statement
        // interrupted. It hangs up before the connection closes, which would otherwise wait for
        // the client's end (as it waits for a real client to finish sending).
        struct HangUp {
            int fd;
            ~HangUp() { ::close(fd); }
        } hang_up{fds[1]};
        const RequestHead head = parseRequestHead(
            std::string(method) + " " + std::string(path) +
            " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        const std::size_t mark = path.find('?');
        RouteRequest request{
            head, path.substr(0, mark), mark == std::string_view::npos ? "" : path.substr(mark + 1),
            {},   &connection,          0,
            false};
        return dispatch(app_->context(), request);
    }
    Reply sql(std::string_view body) { return call("POST", "/api/loomcore/sql", body); }
    Reply status() { return call("GET", "/api/loomcore/sql/write-status"); }

    std::int64_t count(const std::string& table) {
        auto db = facet_sqlite::Database::open(dir_.file("q.sqlite"));
        facet_sqlite::Statement stmt(db, "SELECT COUNT(*) FROM " + table);
        stmt.stepRow();
        return stmt.columnInt64(0);
    }

    test_support::TempDir dir_;
    std::unique_ptr<LoomcoreHttpApp> app_;
};

TEST_F(WriterState, IdleSessionIsRolledBackOnlyFromThreeHundredSeconds) {
    ASSERT_EQ(sql(R"J({"sql":"CREATE TABLE t(x)"})J").status, 200);
    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/open").body,
              R"J({"ok":true,"session_id":1})J");
    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/query",
                   R"J({"session_id":1,"sql":"INSERT INTO t VALUES (1)"})J")
                  .status,
              200);

    app_->writer.setSessionLastActivityMs(milliTimestamp() - 299000);
    EXPECT_EQ(sql(R"J({"sql":"INSERT INTO t VALUES (2)"})J").status, 503);

    test_support::StderrCapture capture;
    app_->writer.setSessionLastActivityMs(milliTimestamp() - 300000);
    // Reading the status never expires the session.
    EXPECT_NE(status().body.find(R"J("active_session_id":1,)J"), std::string::npos);
    EXPECT_EQ(sql(R"J({"sql":"INSERT INTO t VALUES (3)"})J").status, 200);
    EXPECT_EQ(capture.take(), "warning(loomcore_http): sql session 1 idle past 300000 ms; rolling "
                              "back and releasing the writer\n");
    EXPECT_EQ(
        sql(R"J({"sql":"SELECT group_concat(x) FROM t"})J").body,
        R"J({"ok":true,"columns":["group_concat(x)"],"rows":[["3"]],"changes":0,"last_insert_rowid":0})J");
    EXPECT_EQ(call("POST", "/api/loomcore/sql/session/close", R"J({"session_id":1})J").status, 404);
    EXPECT_EQ(call("POST", "/api/loomcore/sql/session/open").body,
              R"J({"ok":true,"session_id":2})J");
}

TEST_F(WriterState, WriterLeftInsideATransactionIsRolledBackAndTheRequestFails) {
    ASSERT_EQ(sql(R"J({"sql":"CREATE TABLE t(x)"})J").status, 200);
    // However it got there, an open transaction outside any session must never swallow a write
    // that is then acknowledged.
    app_->writer.db().exec("BEGIN");
    EXPECT_EQ(sql(R"J({"sql":"INSERT INTO t VALUES (1)"})J").status, 500);
    EXPECT_TRUE(app_->writer.db().inAutocommit());
    EXPECT_EQ(count("t"), 0);
    EXPECT_NE(
        status().body.find(
            R"J("last_error":{"operation":"sql","kind":"ExecFailed","message":"writer connection was left inside a transaction; rolled back"})J"),
        std::string::npos);

    app_->writer.db().exec("BEGIN");
    const Reply fact =
        call("POST", "/api/loomcore/facts/write", R"J({"schema_id":"s","content":"c"})J");
    EXPECT_EQ(fact.status, 500);
    EXPECT_NE(fact.body.find(R"J("operation":"facts.write")J"), std::string::npos);
    EXPECT_TRUE(app_->writer.db().inAutocommit());
    // The writer is usable again.
    EXPECT_EQ(
        call("POST", "/api/loomcore/facts/write", R"J({"schema_id":"s","content":"c"})J").status,
        200);
    EXPECT_EQ(count("agent_facts"), 1);
}

TEST_F(WriterState, SessionWhoseTransactionSqliteEndedIsClosed) {
    ASSERT_EQ(sql(R"J({"sql":"CREATE TABLE t(x UNIQUE)"})J").status, 200);
    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/open").status, 200);
    auto query = [&](const char* stmt) {
        return call("POST", "/api/loomcore/sql/session/query",
                    std::string(R"J({"session_id":1,"sql":")J") + stmt + "\"}");
    };
    ASSERT_EQ(query("INSERT INTO t VALUES (1)").status, 200);
    // ON CONFLICT ROLLBACK ends the whole transaction; later statements would otherwise each
    // commit on their own while the client still believes in its session.
    const Reply conflict = query("INSERT OR ROLLBACK INTO t VALUES (1)");
    EXPECT_EQ(conflict.status, 500);
    EXPECT_EQ(query("INSERT INTO t VALUES (2)").status, 404);
    EXPECT_EQ(count("t"), 0);
    EXPECT_NE(status().body.find(R"J("active_session_id":null)J"), std::string::npos);
    EXPECT_EQ(call("POST", "/api/loomcore/sql/session/open").status, 200);
}

TEST_F(WriterState, NoSessionOpensForAClientThatHungUpWhileItWaited) {
    // Nobody would learn its id: the session would refuse every write until it idled out.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Connection connection(fds[0]);
    ::close(fds[1]);
    const std::string path = "/api/loomcore/sql/session/open";
    const RequestHead head = parseRequestHead("POST " + path + " HTTP/1.1\r\n\r\n");
    RouteRequest request{head, path, "", {}, &connection, 0, false};
    EXPECT_EQ(errorOf([&] { dispatch(app_->context(), request); }), Error::ConnectionResetByPeer);
    EXPECT_FALSE(app_->writer.activeSessionId());
    EXPECT_EQ(app_->writer.openSessionCount(), 0u);
    EXPECT_TRUE(app_->writer.db().inAutocommit());
    const Reply untouched = status();
    EXPECT_NE(untouched.body.find(R"J("completed":0,"failed":0,)J"), std::string::npos)
        << untouched.body;

    EXPECT_EQ(sql(R"J({"sql":"CREATE TABLE t(x)"})J").status, 200);
    EXPECT_EQ(call("POST", "/api/loomcore/sql/session/open").body,
              R"J({"ok":true,"session_id":1})J");
}

TEST_F(WriterState, MismatchReplyAndTeardown) {
    ASSERT_EQ(sql(R"J({"sql":"CREATE TABLE t(x)"})J").status, 200);
    app_->writer.registerInactiveSession(7);
    EXPECT_EQ(
        call("POST", "/api/loomcore/sql/session/query", R"J({"session_id":7,"sql":"SELECT 1"})J")
            .body,
        R"J({"ok":false,"error":{"code":"sql_session_not_active","message":"the SQL session is not the active writer session","session_id":7}})J");
    const Reply close = call("POST", "/api/loomcore/sql/session/close", R"J({"session_id":7})J");
    EXPECT_EQ(close.status, 409);
    EXPECT_EQ(call("POST", "/api/loomcore/sql/session/close", R"J({"session_id":7})J").status, 404);

    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/open").status, 200);
    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/query",
                   R"J({"session_id":1,"sql":"INSERT INTO t VALUES (1)"})J")
                  .status,
              200);
    app_->writer.closeAllSessions();
    EXPECT_TRUE(app_->writer.db().inAutocommit());
    EXPECT_FALSE(app_->writer.activeSessionId());
    EXPECT_EQ(app_->writer.openSessionCount(), 0u);
    EXPECT_EQ(count("t"), 0);
}

TEST_F(WriterState, CommitFailureAtCloseReportsTheCommitAndFreesTheWriter) {
    ASSERT_EQ(
        sql(R"J({"sql":"CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"})J")
            .status,
        200);
    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/open").status, 200);
    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/query",
                   R"J({"session_id":1,"sql":"INSERT INTO c VALUES (42)"})J")
                  .status,
              200);
    const Reply close = call("POST", "/api/loomcore/sql/session/close", R"J({"session_id":1})J");
    EXPECT_EQ(close.status, 500);
    EXPECT_EQ(
        close.body,
        R"J({"ok":false,"error":{"kind":"ExecFailed","operation":"COMMIT","sqlite_code":19,"sqlite_extended_code":787,"sqlite_message":"FOREIGN KEY constraint failed"}})J");
    EXPECT_TRUE(app_->writer.db().inAutocommit());
    EXPECT_EQ(count("c"), 0);
    EXPECT_NE(
        status().body.find(
            R"J("active_session_id":null,"completed":3,"failed":1,"busy_timeout_ms":1000,"last_error":{"operation":"COMMIT","kind":"ExecFailed","message":"FOREIGN KEY constraint failed"})J"),
        std::string::npos)
        << status().body;
    EXPECT_EQ(call("POST", "/api/loomcore/sql/session/open").body,
              R"J({"ok":true,"session_id":2})J");
}

} // namespace

namespace {

TEST_F(WriterState, SimulationEnqueuesOneSnapshotEventWhenLabRoutesAreOn) {
    EXPECT_EQ(call("GET", "/api/loomcore/simulate").status, 404);
    app_->config.enable_lab_routes = true;
    const Reply first = call("GET", "/api/loomcore/simulate");
    ASSERT_EQ(first.status, 200) << first.body;
    const Reply second = call("GET", "/api/loomcore/simulate");
    const auto tail = [](const std::string& body) {
        return body.substr(body.find(",\"ts_unix\""));
    };
    EXPECT_EQ(first.body.substr(0, first.body.find(",\"ts_unix\"")),
              R"J({"ok":true,"event":"manual-trigger","stream":"demo_firehose","msg_id":1)J");
    EXPECT_NE(
        tail(first.body)
            .find(
                R"J(,"graph_entities":0,"graph_relations":0,"search_documents":0,"registered_queues":0})J"),
        std::string::npos);
    EXPECT_NE(tail(second.body).find(R"J("registered_queues":1})J"), std::string::npos);
    EXPECT_NE(second.body.find(R"J("msg_id":2)J"), std::string::npos);

    auto db = facet_sqlite::Database::open(dir_.file("q.sqlite"));
    facet_sqlite::Statement message(db, "SELECT message FROM queue_messages WHERE msg_id = 1");
    message.stepRow();
    EXPECT_EQ(
        message.columnText(0),
        R"J({"type":"simulation","event":"manual-trigger","stream":"demo_firehose","source":"loomcore-http")J" +
            tail(first.body));

    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/open").status, 200);
    EXPECT_EQ(call("GET", "/api/loomcore/simulate").status, 503);
    EXPECT_EQ(count("queue_messages"), 2);
}

} // namespace

namespace {

// Reads from `fd` until `want` bytes have arrived, the peer closed, or a few seconds passed.
std::string readUpTo(int fd, std::size_t want) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

TEST_F(WriterState, LabEventStreamDeliversThroughTheWriterArchivesAndEndsWithItsClient) {
    app_->config.enable_lab_routes = true;
    auto db = facet_sqlite::Database::open(dir_.file("q.sqlite"));
    // The stream takes and archives messages in write transactions on the writer.
    db.setBusyTimeout(5000);
    const queue_sqlite::QueueStore queue(db);
    queue.sendText("demo_firehose", "one");
    queue.sendText("demo_firehose", R"J({"n":2})J");

    const std::string head =
        "HTTP/1.1 200 OK\r\nconnection: close\r\ntransfer-encoding: chunked\r\n"
        "content-type: text/event-stream; charset=utf-8\r\n"
        "cache-control: no-cache\r\nx-accel-buffering: no\r\n\r\n";
    auto open = [&](const std::string& request, std::thread& server) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server = std::thread([this, fd = fds[0]] { app_->serveConnection(fd); });
        EXPECT_EQ(::write(fds[1], request.data(), request.size()),
                  static_cast<ssize_t>(request.size()));
        return fds[1];
    };

    // HEAD gets the stream's headers only, and nothing is taken off the queue.
    std::thread server;
    int client = open("HEAD /api/loomcore/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", server);
    EXPECT_EQ(readUpTo(client, head.size() + 1), head);
    server.join();
    ::close(client);

    // The messages go through the writer: while a session owns it the stream delivers nothing
    // and takes nothing off the queue, and once the session has ended it delivers what waited.
    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/open").status, 200);
    client = open("GET /api/events?since=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", server);
    const std::string opening = head + "c\r\nretry: 1000\n\r\n";
    EXPECT_EQ(readUpTo(client, opening.size()), opening);
    // Time for two polls at least, each after a pause of half a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    pollfd waiting{client, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "the stream wrote or ended while the writer was owned";
    EXPECT_EQ(test_support::scalar(db, "SELECT COUNT(*) FROM queue_messages WHERE read_ct > 0"), 0);
    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/close", R"J({"session_id":1})J").status, 200);
    const std::string batch = "data: one\n\ndata: {\"n\":2}\n\n";
    char batch_size[16];
    std::snprintf(batch_size, sizeof batch_size, "%zx", batch.size());
    const std::string expected = std::string(batch_size) + "\r\n" + batch + "\r\n";
    EXPECT_EQ(readUpTo(client, expected.size()), expected);
    // Each message is archived before its batch is sent.
    EXPECT_EQ(test_support::scalar(db, "SELECT COUNT(*) FROM queue_messages WHERE archived = 1"),
              2);

    // A client that went away ends the stream at the next write, silently.
    test_support::StderrCapture capture;
    ::close(client);
    queue.sendText("demo_firehose", "three");
    server.join();
    EXPECT_EQ(capture.take(), "");
}

} // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Client SQL cannot change the connections it runs on

TEST(ClientSqlPolicy, TheTokenizerSwitchIsOffOnEveryClientSqlConnection) {
    // SQLite's own switch for the two-argument fts3_tokenizer, on by default in this build (a
    // bound pointer passes it, so the authorizer refuses the function as well); it stays off
    // after the writer's scope ends.
    const auto tokenizerSwitch = [](const facet_sqlite::Database& db) {
        int on = -1;
        EXPECT_EQ(sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, -1, &on),
                  SQLITE_OK);
        return on;
    };
    const facet_sqlite::Database read = facet_sqlite::Database::openInMemory();
    installClientSqlPolicy(read);
    EXPECT_EQ(tokenizerSwitch(read), 0);
    const facet_sqlite::Database writer = facet_sqlite::Database::openInMemory();
    {
        ClientSqlScope scope(writer);
        EXPECT_EQ(tokenizerSwitch(writer), 0);
    }
    EXPECT_EQ(tokenizerSwitch(writer), 0);
}

TEST(ClientSqlPolicy, PragmaArgumentsOnlyNameWhatToReport) {
    struct Case {
        const char* name;
        const char* argument;
        bool allowed;
    };
    const Case cases[] = {
        // Without a value: a setting is read, or maintenance runs.
        {"journal_mode", nullptr, true},
        {"synchronous", nullptr, true},
        {"temp_store_directory", nullptr, true},
        {"optimize", nullptr, true},
        {"wal_checkpoint", nullptr, true},
        // Arguments that name a table, a limit or a checkpoint mode.
        {"table_info", "t", true},
        {"Table_Info", "t", true},
        {"index_list", "t", true},
        {"integrity_check", "5", true},
        {"foreign_key_check", "t", true},
        {"wal_checkpoint", "TRUNCATE", true},
        {"optimize", "0x10002", true},
        // Everything else sets a value.
        {"journal_mode", "DELETE", false},
        {"synchronous", "OFF", false},
        {"foreign_keys", "0", false},
        {"query_only", "1", false},
        {"max_page_count", "1", false},
        {"locking_mode", "EXCLUSIVE", false},
        {"temp_store_directory", "/tmp", false},
        {"writable_schema", "ON", false},
        {"cache_size", "-5", false},
        {"user_version", "3", false},
        {"no_such_pragma", "1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clientPragmaAllowed(c.name, c.argument), c.allowed)
            << c.name << " " << (c.argument ? c.argument : "(none)");
    }
}

std::string pragmaText(const facet_sqlite::Database& db, const std::string& pragma) {
    facet_sqlite::Statement stmt(db, "PRAGMA " + pragma);
    // A setting that was never given reports no row.
    return stmt.step() ? stmt.columnText(0) : "";
}

// A SQL request body; with a session id, a session query's.
std::string sqlBody(std::string_view sql, std::optional<std::uint64_t> session_id = {}) {
    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    if (session_id) {
        w.key("session_id");
        w.integer(*session_id);
    }
    w.key("sql");
    w.string(sql);
    w.endObject();
    return body;
}

constexpr std::string_view kRefused =
    R"J({"ok":false,"error":{"kind":"PrepareFailed","operation":"prepare","sqlite_code":23,"sqlite_extended_code":23,"sqlite_message":"not authorized"}})J";

TEST_F(WriterState, ClientSqlCannotChangeTheConnectionsItRunsOn) {
    // Each would change a connection for every request after it: a temporary agent_facts takes
    // the fact writes and loses them at restart, the PRAGMAs stop writes or reads, weaken
    // durability, leave WAL, switch off foreign keys or point temporary files elsewhere. A
    // trigger's body counts as a second statement, so it runs as a script, refused as ATTACH
    // is there.
    const std::string script_refused =
        R"J({"ok":false,"error":{"kind":"ExecFailed","operation":"exec","sqlite_code":23,"sqlite_extended_code":23,"sqlite_message":"not authorized"}})J";
    const std::pair<const char*, bool> refused[] = {
        {"CREATE TEMP TABLE agent_facts(id TEXT PRIMARY KEY)", false},
        {"CREATE TEMPORARY VIEW v AS SELECT 1", false},
        {"CREATE TEMP TRIGGER tr AFTER INSERT ON main.agent_facts BEGIN SELECT 1; END", true},
        {"CREATE TABLE temp.agent_facts(id)", false},
        {"CREATE VIEW temp.v AS SELECT 1", false},
        {"CREATE TRIGGER temp.tr AFTER INSERT ON agent_facts BEGIN SELECT 1; END", true},
        {"CREATE VIRTUAL TABLE temp.f USING fts5(a)", false},
        {"PRAGMA query_only = 1", false},
        {"PRAGMA max_page_count = 1", false},
        {"PRAGMA locking_mode = EXCLUSIVE", false},
        {"PRAGMA synchronous = OFF", false},
        {"pragma main.journal_mode=DELETE", false},
        {"PRAGMA foreign_keys = 0", false},
        {"PRAGMA temp_store_directory = '/tmp'", false},
        {"PRAGMA cache_size(5)", false},
        {"PRAGMA writable_schema = ON", false},
        {"-- a comment first\nPRAGMA query_only = true", false},
    };
    // The writer reads the schema the bootstrap installed; until then SQLite reports a refusal as
    // a schema change.
    ASSERT_EQ(sql(R"J({"sql":"CREATE TABLE t(x)"})J").status, 200);
    auto check = [&](const Reply& reply, const char* sql, bool script) {
        EXPECT_EQ(reply.status, script ? 500 : 400) << sql;
        EXPECT_EQ(reply.body, script ? script_refused : std::string(kRefused)) << sql;
    };
    for (const auto& [sql_text, script] : refused) {
        check(call("POST", "/api/loomcore/sql", sqlBody(sql_text)), sql_text, script);
    }
    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/open").status, 200);
    for (const auto& [sql_text, script] : refused) {
        check(call("POST", "/api/loomcore/sql/session/query", sqlBody(sql_text, 1)), sql_text,
              script);
    }
    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/close", R"J({"session_id":1})J").status, 200);
    // Refused on the writer, they count as failed writer operations, as ATTACH does.
    EXPECT_EQ(app_->writer.status().failed, 2 * std::size(refused));

    // Reports and maintenance stay allowed, on either lane.
    for (const char* sql :
         {"PRAGMA table_info(agent_facts)", "PRAGMA index_list('agent_facts')",
          "PRAGMA integrity_check", "PRAGMA integrity_check(3)", "PRAGMA quick_check",
          "PRAGMA foreign_key_check", "PRAGMA foreign_key_check(agent_facts)", "PRAGMA optimize",
          "PRAGMA wal_checkpoint", "PRAGMA wal_checkpoint(PASSIVE)", "PRAGMA synchronous",
          "PRAGMA temp_store_directory", "SELECT * FROM pragma_table_info('agent_facts')"}) {
        const Reply reply = call("POST", "/api/loomcore/sql", sqlBody(sql));
        EXPECT_EQ(reply.status, 200) << sql << " " << reply.body;
    }

    // The writer kept its settings, has no temporary schema, and stores the next fact.
    const facet_sqlite::Database& writer = app_->writer.db();
    EXPECT_EQ(pragmaText(writer, "journal_mode"), "wal");
    EXPECT_EQ(pragmaText(writer, "synchronous"), "1");
    EXPECT_EQ(pragmaText(writer, "foreign_keys"), "1");
    EXPECT_EQ(pragmaText(writer, "query_only"), "0");
    EXPECT_EQ(pragmaText(writer, "locking_mode"), "normal");
    EXPECT_EQ(pragmaText(writer, "temp_store_directory"), "");
    EXPECT_GT(std::stoll(pragmaText(writer, "max_page_count")), 1);
    EXPECT_EQ(test_support::scalar(writer, "SELECT COUNT(*) FROM temp.sqlite_master"), 0);
    const Reply fact = call("POST", "/api/loomcore/facts/write",
                            R"J({"id":"after","schema_id":"s","content":"c"})J");
    EXPECT_EQ(fact.status, 200) << fact.body;
    EXPECT_EQ(count("agent_facts WHERE id = 'after'"), 1);
    // So did the read lane's connections.
    ReadConnectionPool::Lease lease = app_->reads.acquire();
    EXPECT_EQ(test_support::scalar(lease.db(), "SELECT COUNT(*) FROM temp.sqlite_master"), 0);
    EXPECT_EQ(pragmaText(lease.db(), "query_only"), "0");
}

// A full-text table reads its content table through statements of its own, which no trigger or
// view names. One whose content= names a table client SQL may not read is refused as it is
// created, however the name is written; one made by another program on the same file is read by
// nothing: not by a client's statement, not by a trigger that a fact write or the schema's
// installation fires, so its terms never hold the writer's statement texts.
TEST_F(WriterState, FullTextTablesNeverReadWhatClientSqlMayNot) {
    const std::string script_refused =
        R"J({"ok":false,"error":{"kind":"ExecFailed","operation":"exec","sqlite_code":23,"sqlite_extended_code":23,"sqlite_message":"not authorized"}})J";
    const std::pair<std::string, bool> refused[] = {
        {"CREATE VIRTUAL TABLE l4 USING fts4(sql, content='sqlite_stmt')", false},
        {"create virtual table l4 using FTS4(sql, CONTENT=\"SQLITE_STMT\")", false},
        {"CREATE VIRTUAL TABLE l4 USING fts4(sql, content=[Sqlite_Stmt])", false},
        {"CREATE VIRTUAL TABLE l4 USING fts4(sql, content=`sqlite_stmt`)", false},
        {"CREATE VIRTUAL TABLE l4 USING fts4(sql, content=sqlite_stmt)", false},
        {"CREATE VIRTUAL TABLE l4 USING fts4(sql, content='main.sqlite_stmt')", false},
        {"CREATE VIRTUAL TABLE main.l4 USING fts4(sql, content='sqlite_dbpage')", false},
        {"CREATE VIRTUAL TABLE IF NOT EXISTS \"l(4\" USING fts4(sql, content='sqlite_stmt')",
         false},
        {"CREATE VIRTUAL TABLE l5 USING fts5(sql, content='sqlite_stmt')", false},
        {"CREATE VIRTUAL TABLE l5 USING fts5(sql, content = sqlite_stmt, content_rowid = rowid)",
         false},
        {"CREATE VIRTUAL TABLE l5 USING fts5(sql, cont=sqlite_stmt)", false},
        {"-- (\nCREATE VIRTUAL TABLE l5 USING fts5(sql, /* ( , */ content\n= 'main'.'sqlite_stmt')",
         false},
        {"SELECT 1; CREATE VIRTUAL TABLE l4 USING fts4(sql, content='sqlite_stmt')", true},
        {"CREATE VIRTUAL TABLE l5 USING fts5(sql, content=''); CREATE VIRTUAL TABLE l4 USING "
         "fts4(sql, content='sqlite_stmt')",
         true},
    };
    for (const auto& [text, script] : refused) {
        const Reply reply = sql(sqlBody(text));
        EXPECT_EQ(reply.body, script ? script_refused : std::string(kRefused)) << text;
    }
    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/open").status, 200);
    for (const auto& [text, script] : refused) {
        const Reply reply = call("POST", "/api/loomcore/sql/session/query", sqlBody(text, 1));
        EXPECT_EQ(reply.body, script ? script_refused : std::string(kRefused)) << text;
    }
    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/close", R"J({"session_id":1})J").status, 200);
    EXPECT_EQ(test_support::scalar(
                  app_->writer.db(),
                  "SELECT count(*) FROM sqlite_master WHERE name IN ('l4', 'l5', 'l(4')"),
              0);
    // Content tables of the client's own, a contentless table, and a column whose quoted name
    // only looks like an option.
    for (const char* allowed :
         {"CREATE TABLE notes(sql); CREATE VIRTUAL TABLE ok4 USING fts4(sql, content='notes')",
          "CREATE VIRTUAL TABLE ok5 USING fts5(sql, content=notes)",
          "CREATE VIRTUAL TABLE ok6 USING fts5(sql, content='')",
          "CREATE VIRTUAL TABLE ok7 USING fts5(\"content=sqlite_stmt\", 'x=sqlite_stmt')"}) {
        const Reply reply = sql(sqlBody(allowed));
        EXPECT_EQ(reply.status, 200) << allowed << " " << reply.body;
    }

    // Made by another program, out of the policy's sight.
    const facet_sqlite::Database other = facet_sqlite::Database::open(dir_.file("q.sqlite"));
    other.exec("CREATE VIRTUAL TABLE l4 USING fts4(sql, content='sqlite_stmt'); CREATE VIRTUAL "
               "TABLE l4aux USING fts4aux(l4)");
    const std::string rebuild = "INSERT INTO l4(l4) VALUES ('rebuild')";
    const struct {
        const char* name;
        const char* table; // whose insert fires the trigger; none: the client rebuilds
        const char* method;
        const char* path;
        const char* body;
    } cases[] = {
        {"the client's own statement", nullptr, "POST", "/api/loomcore/sql", nullptr},
        {"a fact write", "agent_facts", "POST", "/api/loomcore/facts/write",
         R"J({"schema_id":"s","content":"c"})J"},
        {"the schema's installation", "bm25_stopwords", "GET", "/api/loomcore/schema/status", ""},
    };
    for (const auto& c : cases) {
        std::string body = c.body != nullptr ? c.body : sqlBody(rebuild);
        if (c.table != nullptr) {
            ASSERT_EQ(sql(sqlBody(std::string("CREATE TRIGGER planted AFTER INSERT ON ") + c.table +
                                  " BEGIN " + rebuild + "; END"))
                          .status,
                      200)
                << c.name;
        }
        // The installation puts back a stopword that is missing.
        ASSERT_EQ(sql(sqlBody("DELETE FROM bm25_stopwords WHERE rowid = (SELECT min(rowid) FROM "
                              "bm25_stopwords)"))
                      .status,
                  200);
        const Reply reply = call(c.method, c.path, body);
        EXPECT_EQ(reply.status, 500) << c.name << " " << reply.body;
        EXPECT_EQ(test_support::scalar(other, "SELECT count(*) FROM l4aux"), 0) << c.name;
        if (c.table != nullptr) {
            ASSERT_EQ(sql(sqlBody("DROP TRIGGER planted")).status, 200);
        }
    }
    EXPECT_EQ(count("agent_facts"), 0);
    // Without the trigger the same requests run.
    EXPECT_EQ(call("GET", "/api/loomcore/schema/status").status, 200);
    EXPECT_EQ(
        call("POST", "/api/loomcore/facts/write", R"J({"schema_id":"s","content":"c"})J").status,
        200);
}

TEST_F(WriterState, AFailedScriptWritesNothingOfIt) {
    // A script answered with an error must not leave its earlier statements written, on the
    // writer lane or inside a session (where the session's own earlier rows stay).
    ASSERT_EQ(
        sql(R"J({"sql":"CREATE TABLE t(x UNIQUE); CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"})J")
            .status,
        200);
    const struct {
        const char* script;
        const char* failure;
    } failing[] = {
        {"INSERT INTO t VALUES (10); INSERT INTO t VALUES (11); INSERT INTO nope VALUES (1)",
         R"J("sqlite_message":"no such table: nope")J"},
        {"INSERT INTO t VALUES (10); INSERT INTO t VALUES (10)",
         R"J("sqlite_message":"UNIQUE constraint failed: t.x")J"},
        // The deferred check comes only when the script's writes are committed.
        {"INSERT INTO t VALUES (10); INSERT INTO c VALUES (42)",
         R"J("sqlite_message":"FOREIGN KEY constraint failed")J"},
        // Only inside a session, where VACUUM cannot run.
        {"INSERT INTO t VALUES (10); VACUUM",
         R"J("sqlite_message":"cannot VACUUM from within a transaction")J"},
    };
    for (const auto& [script, failure] : failing) {
        if (std::string_view(script).find("VACUUM") != std::string_view::npos) {
            continue;
        }
        const Reply reply = sql(sqlBody(script));
        EXPECT_EQ(reply.status, 500) << script;
        EXPECT_NE(reply.body.find(R"J("operation":"exec")J"), std::string::npos) << reply.body;
        EXPECT_NE(reply.body.find(failure), std::string::npos) << reply.body;
        EXPECT_EQ(count("t"), 0) << script;
        EXPECT_TRUE(app_->writer.db().inAutocommit());
    }

    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/open").status, 200);
    ASSERT_EQ(
        call("POST", "/api/loomcore/sql/session/query", sqlBody("INSERT INTO t VALUES (1)", 1))
            .status,
        200);
    for (const auto& [script, failure] : failing) {
        if (std::string_view(script).find("INTO c") != std::string_view::npos) {
            continue; // inside a session the deferred check waits for the session's close
        }
        const Reply reply = call("POST", "/api/loomcore/sql/session/query", sqlBody(script, 1));
        EXPECT_EQ(reply.status, 500) << script;
        EXPECT_NE(reply.body.find(failure), std::string::npos) << reply.body;
        EXPECT_EQ(app_->writer.activeSessionId(), 1u);
    }
    const Reply kept = call("POST", "/api/loomcore/sql/session/query",
                            sqlBody("SELECT group_concat(x) FROM t", 1));
    EXPECT_NE(kept.body.find(R"J("rows":[["1"]])J"), std::string::npos) << kept.body;
    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/close", R"J({"session_id":1})J").status, 200);
    EXPECT_EQ(count("t"), 1);

    // A script that succeeds keeps all of it, and one holding VACUUM, which cannot run inside a
    // transaction, still runs.
    EXPECT_EQ(sql(sqlBody("INSERT INTO t VALUES (2); INSERT INTO t VALUES (3)")).status, 200);
    EXPECT_EQ(count("t"), 3);
    const Reply vacuum = sql(sqlBody("INSERT INTO t VALUES (4); VACUUM"));
    EXPECT_EQ(vacuum.status, 200) << vacuum.body;
    EXPECT_EQ(count("t"), 4);
}

// What a plain connection answers to one statement: the reply's status, and the SQLite code and
// message of its failure (none when it runs).
struct PlainAnswer {
    int status = 200;
    int code = 0;
    std::string message;
};

PlainAnswer plainAnswer(const facet_sqlite::Database& db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        return {400, sqlite3_extended_errcode(db.handle()), sqlite3_errmsg(db.handle())};
    }
    int rc = sqlite3_step(stmt);
    while (rc == SQLITE_ROW) {
        rc = sqlite3_step(stmt);
    }
    PlainAnswer answer;
    if (rc != SQLITE_DONE) {
        answer = {500, sqlite3_extended_errcode(db.handle()), sqlite3_errmsg(db.handle())};
    }
    sqlite3_finalize(stmt);
    return answer;
}

// The texts of the objects the test below makes, under any of the names it gives them.
std::string schemaOfTestObjects(const facet_sqlite::Database& db) {
    facet_sqlite::Statement stmt(
        db, "SELECT group_concat(type || ' ' || name || ': ' || sql, char(10)) FROM (SELECT * "
            "FROM sqlite_master WHERE name IN ('t', 'u', 't 2', 't_a', 'tv', 'tv2', 't_ins') "
            "ORDER BY name)");
    stmt.stepRow();
    return stmt.columnText(0);
}

void failsAsJsonPatchIsRefused(sqlite3_context* ctx, int, sqlite3_value**) {
    sqlite3_result_error(ctx, "not authorized to use function: json_patch", -1);
    sqlite3_result_error_code(ctx, SQLITE_AUTH);
}

TEST_F(WriterState, AlterTableAnswersAsOnAPlainConnection) {
    // A table with a row, an index, a view and a trigger, whose texts RENAME and DROP COLUMN
    // rewrite. The backend refuses json_patch wherever it runs; on the plain connection it fails
    // the same way.
    const std::string setup =
        "CREATE TABLE t(a INTEGER, b TEXT, c); INSERT INTO t VALUES (1, 'x', 3); CREATE INDEX t_a "
        "ON t(a); CREATE VIEW tv AS SELECT a, b FROM t; CREATE TRIGGER t_ins AFTER INSERT ON t "
        "BEGIN SELECT new.a; END";
    const facet_sqlite::Database plain = facet_sqlite::Database::open(dir_.file("plain.sqlite"));
    ASSERT_EQ(sqlite3_create_function(plain.handle(), "json_patch", 2,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                      failsAsJsonPatchIsRefused, nullptr, nullptr),
              SQLITE_OK);
    plain.exec(setup);
    ASSERT_EQ(sql(sqlBody(setup)).status, 200);
    // In order: each runs on what the ones before it left.
    const std::string forms[] = {
        "ALTER TABLE t RENAME COLUMN b TO bb",
        "ALTER TABLE t RENAME b TO x",
        "ALTER TABLE t DROP COLUMN c",
        "ALTER TABLE t DROP COLUMN a",
        "ALTER TABLE t RENAME TO u",
        "ALTER TABLE nosuch RENAME TO z",
        "ALTER TABLE main.u RENAME TO \"t 2\"",
        "ALTER TABLE \"t 2\" RENAME TO t",
        "ALTER TABLE tv RENAME TO tv2",
        "ALTER TABLE t RENAME COLUMN bb TO \"b b\"",
        // The existing row fails the new column's check, which SQLite runs after it has added
        // the column: the failure is the check's, though a second compile of the statement
        // would find the column there.
        "ALTER TABLE t ADD COLUMN zq INTEGER CHECK (zq IS NOT NULL)",
        "ALTER TABLE t ADD COLUMN zq INTEGER CHECK (json('x'))",
        "ALTER TABLE t ADD COLUMN zq INTEGER CHECK (json_patch('{}', '{}'))",
        "ALTER TABLE t ADD COLUMN zq AS (json_patch('{}', '{}')) NOT NULL",
        "ALTER TABLE t ADD COLUMN zq INTEGER NOT NULL",
        "ALTER TABLE t ADD COLUMN zq DEFAULT (json_patch('{}', '{}'))",
        "ALTER TABLE t DROP COLUMN zq",
        "ALTER TABLE t ADD COLUMN zq INTEGER DEFAULT 7",
        "ALTER TABLE t DROP COLUMN zq",
    };
    for (const std::string& form : forms) {
        const PlainAnswer expected = plainAnswer(plain, form);
        const Reply reply = sql(sqlBody(form));
        EXPECT_EQ(reply.status, expected.status) << form << " " << reply.body;
        if (expected.status != 200) {
            const auto error = nlohmann::json::parse(reply.body)["error"];
            EXPECT_EQ(error["sqlite_extended_code"], expected.code) << form << " " << reply.body;
            EXPECT_EQ(error["sqlite_message"], expected.message) << form << " " << reply.body;
        }
        EXPECT_EQ(schemaOfTestObjects(app_->writer.db()), schemaOfTestObjects(plain)) << form;
    }
    EXPECT_EQ(test_support::scalar(app_->writer.db(), "SELECT a FROM t"), 1);

    // SQLite's own statements write the temporary schema's table; a client's never do, and the
    // main schema's table is as closed.
    const char* schema_writes[] = {
        "UPDATE temp.sqlite_master SET sql = 'x'",
        "UPDATE sqlite_temp_master SET name = 'x'",
        "UPDATE temp.sqlite_temp_schema SET tbl_name = 'x'",
        "INSERT INTO temp.sqlite_master VALUES ('table', 'x', 'x', 0, 'CREATE TABLE x(a)')",
        "DELETE FROM sqlite_temp_master",
        "UPDATE sqlite_master SET sql = replace(sql, 'a INTEGER', 'a TEXT') WHERE name = 't'",
        "INSERT INTO t VALUES (2, 'y'); UPDATE temp.sqlite_master SET sql = 'x'",
    };
    const std::string schema_before = schemaOfTestObjects(app_->writer.db());
    for (const char* write : schema_writes) {
        const Reply reply = sql(sqlBody(write));
        EXPECT_TRUE(reply.status == 400 || reply.status == 500) << write << " " << reply.body;
        EXPECT_EQ(schemaOfTestObjects(app_->writer.db()), schema_before) << write;
    }
    EXPECT_EQ(test_support::scalar(app_->writer.db(), "SELECT count(*) FROM temp.sqlite_master"),
              0);
    EXPECT_EQ(count("t"), 1);

    // A column that fails every fact write can be dropped again.
    ASSERT_EQ(sql(sqlBody("ALTER TABLE agent_facts ADD COLUMN zz CHECK (json_patch('{}', '{}') IS "
                          "NOT NULL)"))
                  .status,
              200);
    const std::string fact = R"J({"schema_id":"s","content":"c"})J";
    EXPECT_EQ(call("POST", "/api/loomcore/facts/write", fact).status, 500);
    EXPECT_EQ(sql(sqlBody("ALTER TABLE agent_facts DROP COLUMN zz")).status, 200);
    EXPECT_EQ(call("POST", "/api/loomcore/facts/write", fact).status, 200);
    EXPECT_EQ(count("agent_facts"), 1);
}

TEST_F(WriterState, RepliesAndValuesAreBoundedAndARequestPastThemWritesNothing) {
    // The bound of a reply, and of every value a statement makes, at 64 KiB instead of 256 MiB.
    constexpr std::size_t kLimit = 64 * 1024;
    auto capped = [&](std::string_view sql_text, std::optional<std::uint64_t> session = {}) {
        SqlRequest request;
        request.sql = std::string(sql_text);
        request.session_id = session;
        try {
            const Response reply =
                runSqlRequest(request, SqlLanes{app_->reads, app_->writer, -1, kLimit});
            return Reply{reply.status, reply.body};
        } catch (const Failure& failure) {
            return Reply{statusForError(failure.code()), std::string(errorName(failure.code()))};
        }
    };
    ASSERT_EQ(sql(sqlBody("CREATE TABLE junk(x); CREATE TABLE u(x UNIQUE); CREATE VIEW endless AS "
                          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                          "SELECT x FROM c"))
                  .status,
              200);
    const struct {
        const char* sql;
        int status;
        const char* body; // its start
    } failing[] = {
        // Its rows are all written before the first comes back; 2000 of 200 bytes pass the bound.
        {"INSERT INTO junk SELECT x FROM endless LIMIT 2000 RETURNING hex(randomblob(100))", 500,
         "ResponseTooLarge"},
        // A value longer than any reply may hold is not made.
        {"INSERT INTO junk SELECT zeroblob(70000) FROM endless LIMIT 3", 500, "ResponseTooLarge"},
        {"INSERT INTO junk VALUES (1); SELECT length(zeroblob(70000))", 500, "ResponseTooLarge"},
        // The last value of the last row fits the bound as SQLite makes it (40,000 bytes) and
        // passes it as JSON writes it: each U+0001 becomes the six bytes "\u0001".
        {"INSERT INTO junk VALUES (1) RETURNING replace(hex(zeroblob(20000)), '0', char(1))", 500,
         "ResponseTooLarge"},
        // A short text is given a bound, not measured, before it is written: the last row, a text
        // of 4,096 bytes written as 24,578, carries rows of 45,000 bytes past the bound.
        {"INSERT INTO junk SELECT x FROM endless LIMIT 2 RETURNING CASE x WHEN 1 THEN "
         "hex(zeroblob(22500)) ELSE replace(hex(zeroblob(2048)), '0', char(1)) END",
         500, "ResponseTooLarge"},
        // ON CONFLICT FAIL keeps what the statement changed before its failure.
        {"INSERT OR FAIL INTO u SELECT x % 3 FROM endless LIMIT 5", 500,
         R"J({"ok":false,"error":{"kind":"StepFailed","operation":"step","sqlite_code":19,)J"},
    };
    auto expectFailed = [&](const Reply& reply, const char* sql_text, int status,
                            const char* body) {
        EXPECT_EQ(reply.status, status) << sql_text;
        EXPECT_EQ(reply.body.rfind(body, 0), 0u) << sql_text << ": " << reply.body;
    };
    for (const auto& c : failing) {
        expectFailed(capped(c.sql), c.sql, c.status, c.body);
        EXPECT_EQ(count("junk"), 0) << c.sql;
        EXPECT_EQ(count("u"), 0) << c.sql;
        EXPECT_TRUE(app_->writer.db().inAutocommit()) << c.sql;
    }

    // Inside a session only the failed request's own rows go; the session and its work stay.
    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/open").status, 200);
    ASSERT_EQ(
        call("POST", "/api/loomcore/sql/session/query", sqlBody("INSERT INTO junk VALUES (-1)", 1))
            .status,
        200);
    for (const auto& c : failing) {
        expectFailed(capped(c.sql, 1), c.sql, c.status, c.body);
        EXPECT_EQ(app_->writer.activeSessionId(), 1u) << c.sql;
        const Reply kept =
            call("POST", "/api/loomcore/sql/session/query",
                 sqlBody("SELECT (SELECT count(*) FROM junk), (SELECT count(*) FROM u)", 1));
        EXPECT_NE(kept.body.find(R"J("rows":[[1,0]])J"), std::string::npos)
            << c.sql << ": " << kept.body;
    }
    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/close", R"J({"session_id":1})J").status, 200);
    EXPECT_EQ(count("junk"), 1);

    // The read lane is bound alike, and nothing of a request's bound stays on the connections:
    // the writer's own work is back under the backend's value bound.
    EXPECT_EQ(capped("SELECT x FROM endless").body, "ResponseTooLarge");
    EXPECT_EQ(capped("SELECT length(zeroblob(70000))").body, "ResponseTooLarge");
    EXPECT_EQ(capped("SELECT replace(hex(zeroblob(20000)), '0', char(1))").body,
              "ResponseTooLarge");
    EXPECT_EQ(capped("SELECT hex(zeroblob(22500)) UNION ALL SELECT replace(hex(zeroblob(2048)), "
                     "'0', char(1))")
                  .body,
              "ResponseTooLarge");
    {
        // A short text's room is its worst case, six bytes a byte: rows of short texts that are
        // all escapes stay in a buffer no larger than what the rows may take.
        SqlRequest request;
        request.sql = "SELECT replace(hex(zeroblob(2048)), '0', char(1)) FROM (VALUES (1), (2))";
        const Response reply =
            runSqlRequest(request, SqlLanes{app_->reads, app_->writer, -1, kLimit});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.size(), 49'273u);
        EXPECT_LE(reply.body.capacity(), kLimit + 1024);
    }
    EXPECT_EQ(sqlite3_limit(app_->writer.db().handle(), SQLITE_LIMIT_LENGTH, -1),
              static_cast<int>(kClientSqlReplyBytes));
    EXPECT_EQ(
        sql(sqlBody("SELECT length(zeroblob(70000))")).body,
        R"J({"ok":true,"columns":["length(zeroblob(70000))"],"rows":[[70000]],"changes":0,"last_insert_rowid":0})J");
    // A write whose reply fits keeps its rows.
    EXPECT_EQ(
        capped("INSERT INTO junk SELECT x FROM endless LIMIT 3 RETURNING x").body,
        R"J({"ok":true,"columns":["x"],"rows":[[1],[2],[3]],"changes":3,"last_insert_rowid":4})J");
    EXPECT_EQ(count("junk"), 4);

    // Rows within the bound that the replies' memory has no room for stop their statement too,
    // and what it changed goes with it, in a session as well (its earlier work stays).
    ReplyBudget budget(32 * 1024, 4 * 1024, 4 * 1024);
    ReplyBuild build(&budget);
    constexpr const char* kNoRoom =
        "INSERT INTO junk SELECT x FROM endless LIMIT 200 RETURNING hex(randomblob(100))";
    EXPECT_EQ(capped(kNoRoom).body, "ServerOverloaded");
    EXPECT_EQ(count("junk"), 4);
    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/open").status, 200);
    ASSERT_EQ(
        call("POST", "/api/loomcore/sql/session/query", sqlBody("INSERT INTO junk VALUES (-2)", 2))
            .status,
        200);
    EXPECT_EQ(capped(kNoRoom, 2).body, "ServerOverloaded");
    EXPECT_EQ(app_->writer.activeSessionId(), 2u);
    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/close", R"J({"session_id":2})J").status, 200);
    EXPECT_EQ(count("junk"), 5);
}

#if defined(__SANITIZE_ADDRESS__)
// The largest amount of memory held at once in blocks of 64 KiB or more (the reply's buffers and
// SQLite's values; small blocks are left out) while `measure` is on, counted from when it went
// on, through the address sanitizer's allocator hooks. They are looked up past the program
// itself: the UBSan runtime linked into it carries a registry of hooks of its own, which the
// address sanitizer's allocator never calls.
struct LargeBlockPeak {
    using Hook = void (*)(const volatile void*, std::size_t);
    using FreeHook = void (*)(const volatile void*);
    using InstallHooks = int (*)(Hook, FreeHook);
    using AllocatedSize = std::size_t (*)(const volatile void*);

    static inline std::atomic<bool> measure{false};
    static inline std::atomic<std::int64_t> held{0};
    static inline std::atomic<std::int64_t> peak{0};
    static inline AllocatedSize allocated_size = nullptr;
    static constexpr std::size_t kLarge = 64 * 1024;

    static void onMalloc(const volatile void*, std::size_t size) {
        if (measure && size >= kLarge) {
            const std::int64_t now = held += static_cast<std::int64_t>(size);
            std::int64_t seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
        }
    }
    static void onFree(const volatile void* block) {
        if (measure && block != nullptr) {
            const std::size_t size = allocated_size(block);
            if (size >= kLarge) {
                held -= static_cast<std::int64_t>(size);
            }
        }
    }
    static std::int64_t during(const std::function<void()>& work) {
        static const bool installed = [] {
            const auto install = reinterpret_cast<InstallHooks>(
                ::dlsym(RTLD_NEXT, "__sanitizer_install_malloc_and_free_hooks"));
            allocated_size = reinterpret_cast<AllocatedSize>(
                ::dlsym(RTLD_NEXT, "__sanitizer_get_allocated_size"));
            return install != nullptr && allocated_size != nullptr &&
                   install(onMalloc, onFree) != 0;
        }();
        EXPECT_TRUE(installed);
        held = 0;
        peak = 0;
        measure = true;
        // The hooks are seen to work: a block allocated here counts.
        std::free(std::malloc(kLarge));
        EXPECT_GE(peak.load(), static_cast<std::int64_t>(kLarge));
        held = 0;
        peak = 0;
        work();
        measure = false;
        return peak;
    }
};
#endif

TEST_F(WriterState, AReplyTakesItsRoomFromTheBudgetBeforeItsMemory) {
    // A text of 2,000,000 control bytes is written as 12,000,002 bytes of JSON; the budget holds
    // 4 MiB. The room is asked for before the buffer grows, so the reply is refused holding no
    // more than SQLite's copies of the value: had it been encoded first, 12 MB would have been
    // taken before the budget was asked.
    constexpr std::int64_t kText = 2'000'000;
    ReplyBudget budget(4 << 20, 0, 64 << 10);
    for (const char* sql_text : {"SELECT CAST(zeroblob(2000000) AS TEXT)",
                                 "SELECT 1 AS a, CAST(zeroblob(2000000) AS TEXT) AS b"}) {
        SqlRequest request;
        request.sql = sql_text;
        std::optional<Error> raised;
        const auto refuse = [&] {
            ReplyBuild build(&budget);
            raised = errorOf([&] { runSqlRequest(request, SqlLanes{app_->reads, app_->writer}); });
        };
#if defined(__SANITIZE_ADDRESS__)
        EXPECT_LT(LargeBlockPeak::during(refuse), 3 * kText) << sql_text;
#else
        refuse();
#endif
        EXPECT_EQ(raised, Error::ServerOverloaded) << sql_text;
        EXPECT_EQ(budget.held(), 0u) << sql_text;
    }
    // Within the budget the same value is served, whole, and so is a blob as long, each in a
    // buffer that holds the value with the end of the reply: the brackets after the value do not
    // double it.
    ReplyBudget roomy(64 << 20, 0, 64 << 10);
    ReplyBuild build(&roomy);
    constexpr std::string_view kEnd = R"("changes":0,"last_insert_rowid":0})";
    const struct {
        const char* sql;
        std::size_t body;
    } served[] = {
        {"SELECT CAST(zeroblob(2000000) AS TEXT) AS t",
         std::string_view(R"({"ok":true,"columns":["t"],"rows":[[]],)").size() + 6 * kText + 2 +
             kEnd.size()},
        {"SELECT zeroblob(2000000) AS b",
         std::string_view(R"({"ok":true,"columns":["b"],"rows":[["0x"]],)").size() + 2 * kText +
             kEnd.size()},
    };
    for (const auto& c : served) {
        SqlRequest request;
        request.sql = c.sql;
        const Response reply = runSqlRequest(request, SqlLanes{app_->reads, app_->writer});
        EXPECT_EQ(reply.status, 200) << c.sql;
        EXPECT_EQ(reply.body.size(), c.body) << c.sql;
        EXPECT_LT(reply.body.capacity() - reply.body.size(), 512u) << c.sql;
    }
}

TEST_F(WriterState, RoutesTakeTheRoomOfTheirRepliesBeforeTheirMemory) {
    // An artifact and a convergence run whose stored payloads are 4,000,002 bytes, and nine
    // entities of 1 MB of metadata each, whose subgraph reply carries the metadata several times
    // over. The budget has 1 MiB.
    constexpr std::int64_t kPayload = 4'000'002;
    ASSERT_EQ(sql(sqlBody("INSERT INTO loomcore_answer_artifacts (artifact_id, slug, workspace_id, "
                          "artifact_kind, public_label, lifecycle, state, payload_json) VALUES "
                          "('big', 'big', 'default', 'answer_snapshot', 'Big', 'active', 's', "
                          "'\"' || hex(zeroblob(2000000)) || '\"'); "
                          "INSERT INTO quality_convergence_run (run_id, workspace_id, "
                          "input_fingerprint, report_json) VALUES ('big', 'default', 'f', "
                          "'\"' || hex(zeroblob(2000000)) || '\"'); "
                          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE "
                          "x < 9) INSERT INTO graph_entity (entity_id, entity_type, name, "
                          "metadata_json) SELECT x, 'T', 'e' || x, json_object('pad', "
                          "hex(zeroblob(500000))) FROM c; "
                          "INSERT INTO graph_relation (relation_type, source_id, target_id) "
                          "SELECT 'r', 1, entity_id FROM graph_entity WHERE entity_id > 1"))
                  .status,
              200);
    const struct {
        const char* path;
        // Whether the reply is a stored payload copied whole, whose room is taken before any of
        // it is read; the others are refused as their writers grow them.
        bool stored;
    } routes[] = {
        {"/api/loomcore/quellfin/artifact/big", true},
        {"/api/loomcore/quality/convergence/run?run_id=big", true},
        {"/api/loomcore/graph/subgraph?seed_ids=1&hops=1&format=json", false},
    };
    for (const auto& route : routes) {
        std::size_t whole = 0;
        {
            ReplyBudget roomy(kReplyBudgetBytes, 0, 64 << 10);
            ReplyBuild build(&roomy);
            const Response reply = respond("GET", route.path);
            ASSERT_EQ(reply.status, 200) << route.path;
            whole = reply.body.size();
            if (route.stored) {
                EXPECT_GE(whole, static_cast<std::size_t>(kPayload)) << route.path;
                EXPECT_LT(reply.body.capacity() - whole, 512u) << route.path;
            }
        }
        ReplyBudget budget(1 << 20, 0, 64 << 10);
        std::optional<Error> raised;
        const auto refuse = [&] {
            ReplyBuild build(&budget);
            raised = errorOf([&] { respond("GET", route.path); });
        };
#if defined(__SANITIZE_ADDRESS__)
        const std::int64_t peak = LargeBlockPeak::during(refuse);
        // Nothing as large as the payload was taken; nor, for the others, half their reply.
        EXPECT_LT(peak, route.stored ? kPayload / 2 : static_cast<std::int64_t>(whole / 2))
            << route.path << ": a reply of " << whole;
#else
        refuse();
#endif
        EXPECT_EQ(raised, Error::ServerOverloaded) << route.path;
        EXPECT_EQ(budget.held(), 0u) << route.path;
    }
}

TEST_F(WriterState, AWorkspaceExportTakesTheRoomOfWhatItGathersBeforeItsMemory) {
    // Tables whose names are 100,000 bytes: the export's records, its value tree and its document
    // each hold every name twice (in the list of tables and in their order).
    constexpr std::size_t MiB = std::size_t{1} << 20;
    constexpr std::size_t kName = 100'000;
    const std::string path = "/api/loomcore/workspace-export?workspace_id=default";
    const auto plant = [&](int tables) {
        ASSERT_EQ(sql(sqlBody("DELETE FROM table_semantics; WITH RECURSIVE k(i) AS (SELECT 1 "
                              "UNION ALL SELECT i + 1 FROM k WHERE i < " +
                              std::to_string(tables) +
                              ") INSERT INTO table_semantics(workspace_id, table_name) SELECT "
                              "'default', printf('t%03d', i) || hex(zeroblob(49998)) FROM k"))
                      .status,
                  200);
    };
    plant(40);
    std::size_t whole = 0;
    {
        ReplyBudget roomy(kReplyBudgetBytes, 0, 64 << 10);
        ReplyBuild build(&roomy);
        const Response reply = respond("GET", path);
        ASSERT_EQ(reply.status, 200);
        whole = reply.body.size();
        EXPECT_GT(whole, 2 * 40 * kName);
    }
    // With a budget of 2 MiB the export is refused once what it gathers finds no room: told to
    // come back later while other replies hold most of the budget, too large when it would need
    // more than the budget ever gives. Either way long before its records and tree are whole.
    ReplyBudget budget(2 * MiB, 0, 64 << 10);
    const struct {
        const char* name;
        std::size_t held_by_others;
        Error refusal;
    } cases[] = {
        {"room taken by others", MiB + MiB / 2, Error::ServerOverloaded},
        {"a budget too small for it", 0, Error::ResponseTooLarge},
    };
    for (const auto& c : cases) {
        ReplyBudget::Hold others(budget);
        ASSERT_TRUE(others.resize(c.held_by_others));
        std::optional<Error> raised;
        const auto refuse = [&] {
            ReplyBuild build(&budget);
            raised = errorOf([&] { respond("GET", path); });
        };
#if defined(__SANITIZE_ADDRESS__)
        // Less than the document: records, tree and document whole would be three times it.
        EXPECT_LT(LargeBlockPeak::during(refuse), static_cast<std::int64_t>(whole)) << c.name;
#else
        refuse();
#endif
        EXPECT_EQ(raised, c.refusal) << c.name;
        EXPECT_EQ(budget.held(), c.held_by_others) << c.name;
    }
    // 100 such tables make a document past the largest reply (here 4 MiB), though the budget has
    // room for all the export gathers: too large, refused as the document grows, not sent.
    plant(100);
    ReplyBudget bounded(kReplyBudgetBytes, 0, 64 << 10, 4 * MiB);
    {
        ReplyBuild build(&bounded);
        EXPECT_EQ(errorOf([&] { respond("GET", path); }), Error::ResponseTooLarge);
    }
    EXPECT_EQ(bounded.held(), 0u);
}

TEST_F(WriterState, RoutesBuiltFromTheRowsTheyGatherTakeTheirRoomBeforeTheirMemory) {
    // Eight of each route's rows carry 500,000 bytes: entities in a chain (half name, half
    // metadata), a user's memory projections, an agent's projections and declared ontology nodes.
    // Each route reads them all before it writes its reply.
    constexpr std::size_t MiB = std::size_t{1} << 20;
    ASSERT_EQ(
        sql(sqlBody(
                "INSERT INTO graph_entity (entity_id, entity_type, name) VALUES (1, 'T', 'root'); "
                "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 8) "
                "INSERT INTO graph_entity (entity_id, entity_type, name, metadata_json) SELECT "
                "i + 1, 'T', 'e' || i || hex(zeroblob(125000)), json_object('pad', "
                "hex(zeroblob(125000))) FROM k; "
                "INSERT INTO graph_relation (relation_type, source_id, target_id) SELECT 'r', "
                "entity_id - 1, entity_id FROM graph_entity WHERE entity_id > 1; "
                "INSERT INTO memory_items (id, user_id, source_type, content) VALUES ('item', "
                "'u', 'chat', 'c'); "
                "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 8) "
                "INSERT INTO memory_projections (id, item_id, user_id, projection_type, content) "
                "SELECT 'm' || i, 'item', 'u', 'NOTE', 'x' || hex(zeroblob(250000)) FROM k; "
                "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 8) "
                "INSERT INTO projections (id, agent_id, proj_type, content) SELECT 'p' || i, "
                "'a', 'NOTE', 'x' || hex(zeroblob(250000)) FROM k; "
                "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 8) "
                "INSERT INTO agent_facts (id, schema_id, content) SELECT 'n' || i, "
                "'loomcore:ontology', 'n' || hex(zeroblob(250000)) FROM k"))
            .status,
        200);
    // What a route may hold in blocks of 64 KiB or more when it is refused: less than its rows,
    // and for the routes whose statement sorts the rows (which SQLite does in its own memory,
    // under its own budget) less than the rows and SQLite's sorted copy of them. Counting only
    // the reply as it was written, each route held all its rows, and more, by then.
    constexpr std::int64_t kRows = 8 * 500'000;
    const struct {
        const char* path;
        std::int64_t most;
    } routes[] = {
        {"/api/loomcore/traverse?start=root&depth=8", kRows},
        {"/api/loomcore/graph-path?source=1&target=9&max_depth=10", kRows},
        {"/api/loomcore/pack?user_id=u&query=&limit=500", kRows},
        {"/api/loomcore/quellfin/pack-projections?agent_id=a&limit=500", kRows * 7 / 4},
        {"/api/loomcore/quellfin/projections/relevance?agent_id=a&entity_name=x&limit=500",
         kRows * 7 / 4},
        {"/api/loomcore/quellfin/graph-search?workspace_id=default&limit=100", kRows},
        {"/api/loomcore/coverage?workspace_id=default", kRows},
    };
    for (const auto& [path, most] : routes) {
        {
            ReplyBudget roomy(kReplyBudgetBytes, 0, 64 << 10);
            ReplyBuild build(&roomy);
            const Response reply = respond("GET", path);
            ASSERT_EQ(reply.status, 200) << path;
            EXPECT_GT(reply.body.size(), static_cast<std::size_t>(kRows / 2)) << path;
        }
        // Other replies hold all but half a MiB of the budget: the route is refused once what it
        // gathers finds no room, long before its rows are whole.
        ReplyBudget budget(2 * MiB, 0, 64 << 10);
        ReplyBudget::Hold others(budget);
        ASSERT_TRUE(others.resize(MiB + MiB / 2));
        std::optional<Error> raised;
        const auto refuse = [&] {
            ReplyBuild build(&budget);
            raised = errorOf([&] { respond("GET", path); });
        };
#if defined(__SANITIZE_ADDRESS__)
        EXPECT_LT(LargeBlockPeak::during(refuse), most) << path;
#else
        refuse();
#endif
        EXPECT_EQ(raised, Error::ServerOverloaded) << path;
        EXPECT_EQ(budget.held(), MiB + MiB / 2) << path;
    }
}

TEST_F(WriterState, RowsOfAClientThatHungUpStopWhileTheyAreGathered) {
    // A row of two values of 1.5 MB each is made in five steps, too few for the watch between
    // steps to look at the client; the rows themselves look every MiB, on the read lane and on
    // the writer alike.
    const std::string value(1500000, 'a');
    const SqlRequest request = parseSqlRequestBody(R"({"sql":"SELECT ?1, ?2","params":[")" + value +
                                                   R"(",")" + value + R"("]})");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    EXPECT_EQ(errorOf([&] {
                  runSqlRequest(request, SqlLanes{app_->reads, app_->writer, fds[0]});
              }),
              Error::ConnectionResetByPeer);
    ::close(fds[0]);

    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(errorOf([&] {
                  app_->writer.run({.name = "sql"}, fds[0], [&](HeldWriter& writer) {
                      // The client leaves once its write has the writer.
                      ::close(fds[1]);
                      return executeSql(writer.db(), request.sql, request.params, &writer);
                  });
              }),
              Error::ConnectionResetByPeer);
    ::close(fds[0]);
}

} // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Statements of clients that hung up, and reads that the keyword rule sends to the writer

// Runs for seconds unless something stops it (5 million rows): far longer than a watch takes to
// see a hang-up, and short enough that a statement nothing watches fails its test in seconds
// rather than hanging it.
constexpr std::string_view kLongCount = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                        "FROM c WHERE x < 5000000) SELECT count(*) FROM c";

// Runs `request` for a client on a socket of its own that hangs up while its statement runs, and
// returns the reply nobody will read. A write whose client has gone before it starts is not
// started (ConnectionResetByPeer, nothing counted): the hang-up then comes later, until it lands
// while the statement runs.
Response runForClientThatHangsUp(LoomcoreHttpApp& app, const SqlRequest& request) {
    for (std::chrono::milliseconds delay{0};; delay = delay * 2 + std::chrono::milliseconds(10)) {
        const std::uint64_t failed_before = app.writer.status().failed;
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Response reply;
        std::optional<Error> raised;
        std::thread server([&] {
            raised = test_support::errorOf([&] {
                reply = runSqlRequest(request, SqlLanes{app.reads, app.writer, fds[0]});
            });
        });
        std::this_thread::sleep_for(delay);
        ::close(fds[1]);
        server.join();
        ::close(fds[0]);
        if (raised != Error::ConnectionResetByPeer) {
            EXPECT_EQ(raised, std::nullopt);
            return reply;
        }
        EXPECT_EQ(app.writer.status().failed, failed_before);
    }
}

TEST_F(WriterState, StatementsOfAClientThatHungUpAreInterrupted) {
    // A script runs on the writer lane, whatever its statements do.
    SqlRequest script;
    script.sql = std::string(kLongCount) + "; SELECT 1";
    const Response on_writer = runForClientThatHangsUp(*app_, script);
    EXPECT_EQ(on_writer.status, 500);
    EXPECT_EQ(
        on_writer.body,
        R"J({"ok":false,"error":{"kind":"ExecFailed","operation":"exec","sqlite_code":9,"sqlite_extended_code":9,"sqlite_message":"interrupted"}})J");
    EXPECT_EQ(app_->writer.status().failed, 1u);
    EXPECT_TRUE(app_->writer.db().inAutocommit());

    // Inside a session: the statement ends, the session stays and the client can still end it.
    ASSERT_EQ(sql(R"J({"sql":"CREATE TABLE t(x)"})J").status, 200);
    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/open").status, 200);
    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/query",
                   R"J({"session_id":1,"sql":"INSERT INTO t VALUES (1)"})J")
                  .status,
              200);
    SqlRequest in_session;
    in_session.sql = kLongCount;
    in_session.session_id = 1;
    const Response session_reply = runForClientThatHangsUp(*app_, in_session);
    EXPECT_EQ(session_reply.status, 500);
    EXPECT_NE(session_reply.body.find(R"J("operation":"step","sqlite_code":9,)J"),
              std::string::npos)
        << session_reply.body;
    EXPECT_EQ(app_->writer.activeSessionId(), 1u);
    EXPECT_EQ(call("POST", "/api/loomcore/sql/session/close", R"J({"session_id":1})J").status, 200);
    EXPECT_EQ(count("t"), 1);

    // The writer serves the next write.
    EXPECT_EQ(
        call("POST", "/api/loomcore/facts/write", R"J({"schema_id":"s","content":"c"})J").status,
        200);
}

TEST_F(WriterState, ReadsTheKeywordRuleSendsToTheWriterRunOnTheReadLane) {
    // SQLite confirms these only read: they run on a read connection, so they answer while a
    // session holds the writer and never count as writer operations.
    ASSERT_EQ(sql(R"J({"sql":"CREATE TABLE t(x)"})J").status, 200);
    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/open").status, 200);
    EXPECT_EQ(
        sql(R"J({"sql":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4) SELECT sum(x) FROM c"})J")
            .body,
        R"J({"ok":true,"columns":["sum(x)"],"rows":[[10]],"changes":0,"last_insert_rowid":0})J");
    EXPECT_EQ(sql(R"J({"sql":"VALUES (?1)","params":[7]})J").status, 200);
    // Writes, scripts and PRAGMAs stay on the writer, which the session holds.
    for (const char* writer_sql :
         {R"J({"sql":"WITH x(v) AS (SELECT 1) INSERT INTO t SELECT v FROM x"})J",
          R"J({"sql":"WITH x AS (SELECT 1) SELECT * FROM x; SELECT 2"})J",
          R"J({"sql":"PRAGMA synchronous"})J", R"J({"sql":"select1"})J"}) {
        EXPECT_EQ(sql(writer_sql).status, 503) << writer_sql;
    }
    ASSERT_EQ(call("POST", "/api/loomcore/sql/session/close", R"J({"session_id":1})J").status, 200);
    const WriterStatus before = app_->writer.status();

    // A long one holds only its read connection, and ends when its client hangs up.
    SqlRequest long_read;
    long_read.sql = kLongCount;
    const Response reply = runForClientThatHangsUp(*app_, long_read);
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body.find(R"J("sqlite_message":"interrupted")J"), std::string::npos);
    const WriterStatus after = app_->writer.status();
    EXPECT_EQ(after.completed, before.completed);
    EXPECT_EQ(after.failed, before.failed);

    // Transaction control is refused before any lane runs it, also inside a session that does not
    // exist: an unknown session answers 404 whatever its statement.
    EXPECT_EQ(sql(R"J({"sql":"BEGIN"})J").status, 400);
    EXPECT_EQ(sql(R"J({"sql":"COMMIT","session_id":99})J").status, 404);
    EXPECT_EQ(
        call("POST", "/api/loomcore/sql/session/query", R"J({"sql":"BEGIN","session_id":99})J")
            .status,
        404);
}

// ---------------------------------------------------------------------------------------------
// Fact writes and embeddings

TEST_F(WriterState, ReadLaneStatementsServeAgainWithOnlyTheirOwnRequestsValues) {
    // The read lane keeps the statements of its connections: the same text comes back to the
    // same statement, which must answer each request from that request's values and rules alone.
    ASSERT_EQ(sql(R"J({"sql":"CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)"})J").status, 200);
    const std::pair<const char*, const char*> exchanges[] = {
        {R"J({"sql":"SELECT ?1, ?2","params":[1,2]})J",
         R"J({"ok":true,"columns":["?1","?2"],"rows":[[1,2]],"changes":0,"last_insert_rowid":0})J"},
        // A value the request leaves out is NULL, not the last request's.
        {R"J({"sql":"SELECT ?1, ?2","params":[3]})J",
         R"J({"ok":true,"columns":["?1","?2"],"rows":[[3,null]],"changes":0,"last_insert_rowid":0})J"},
        // The same text again reads from the top with the new value.
        {R"J({"sql":"SELECT x FROM t ORDER BY x LIMIT ?1","params":[1]})J",
         R"J({"ok":true,"columns":["x"],"rows":[[1]],"changes":0,"last_insert_rowid":0})J"},
        {R"J({"sql":"SELECT x FROM t ORDER BY x LIMIT ?1","params":[5]})J",
         R"J({"ok":true,"columns":["x"],"rows":[[1],[2]],"changes":0,"last_insert_rowid":0})J"},
    };
    for (const auto& [body, reply] : exchanges) {
        EXPECT_EQ(sql(body).body, reply) << body;
    }
    // A second statement after a bound one is refused each time, not only when first prepared.
    for (int round = 0; round < 2; ++round) {
        const Reply refused = sql(R"J({"sql":"SELECT ?1; SELECT 2","params":[1]})J");
        EXPECT_EQ(refused.status, 400) << round;
        EXPECT_NE(refused.body.find("UnsupportedMultiStatement"), std::string::npos) << round;
    }
}

TEST_F(WriterState, FactEmbeddingWithoutSearchDocumentIsSkippedAndUpsertAnswersNotFound) {
    // No sync trigger on the facts' table (the default): no search document, so no embedding row,
    // and nothing failed.
    const Reply fact = call("POST", "/api/loomcore/facts/write",
                            R"J({"schema_id":"s","content":"c","embedding":[0.5,1],)J"
                            R"J("embedding_blob":"kept"})J");
    EXPECT_EQ(fact.status, 200);
    EXPECT_NE(fact.body.find(R"J("doc_id":1,"created":true)J"), std::string::npos) << fact.body;
    EXPECT_EQ(count("search_embeddings"), 0);
    EXPECT_EQ(count("agent_facts WHERE embedding_blob = CAST('kept' AS BLOB) OR "
                    "embedding_blob = 'kept'"),
              1);
    WriterStatus st = app_->writer.status();
    EXPECT_EQ(st.failed, 0u);
    EXPECT_EQ(st.completed, 1u);
    EXPECT_FALSE(st.last_error_kind);

    // The upsert route: a document without a search document is not found while foreign keys
    // are on; nothing is written or counted.
    const std::string upsert = R"J({"table_id":1,"doc_id":1,"embedding":[0.5,1]})J";
    const Reply missing = call("POST", "/api/loomcore/search-embedding-upsert", upsert);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "NotFound");
    st = app_->writer.status();
    EXPECT_EQ(st.failed, 0u);
    EXPECT_EQ(st.completed, 1u);
    EXPECT_EQ(count("search_embeddings"), 0);

    // With foreign keys off it stores the row as asked.
    app_->writer.db().exec("PRAGMA foreign_keys = OFF");
    EXPECT_EQ(call("POST", "/api/loomcore/search-embedding-upsert", upsert).status, 200);
    EXPECT_EQ(count("search_embeddings WHERE table_id = 1 AND doc_id = 1 AND dimensions = 2"), 1);
}

TEST_F(WriterState, FailedFactWriteReportsTheFailingStatement) {
    ASSERT_EQ(call("POST", "/api/loomcore/facts/write",
                   R"J({"id":"fixed","schema_id":"s","content":"c"})J")
                  .status,
              200);
    const Reply duplicate = call("POST", "/api/loomcore/facts/write",
                                 R"J({"id":"fixed","schema_id":"s","content":"c"})J");
    EXPECT_EQ(duplicate.status, 500);
    EXPECT_EQ(
        duplicate.body,
        R"J({"ok":false,"error":{"kind":"StepFailed","operation":"facts.write","sqlite_code":19,"sqlite_extended_code":1555,"sqlite_message":"UNIQUE constraint failed: agent_facts.id"}})J");
    const WriterStatus st = app_->writer.status();
    EXPECT_EQ(st.failed, 1u);
    EXPECT_EQ(st.last_error_operation, "facts.write");
    EXPECT_EQ(st.last_error_kind, "StepFailed");
    EXPECT_EQ(st.last_error_message, "UNIQUE constraint failed: agent_facts.id");
    EXPECT_TRUE(app_->writer.db().inAutocommit());
    EXPECT_EQ(count("agent_facts"), 1);
    // The cached statements serve the next write.
    EXPECT_EQ(
        call("POST", "/api/loomcore/facts/write", R"J({"schema_id":"s","content":"c"})J").status,
        200);
    EXPECT_EQ(count("agent_facts"), 2);

    // A full disk has its own name and still SQLite's words, and SQLite's own rollback of the
    // write is not tried again.
    app_->writer.db().exec("PRAGMA max_page_count = 1");
    test_support::StderrCapture log;
    const Reply full =
        call("POST", "/api/loomcore/facts/write",
             R"J({"schema_id":"s","content":")J" + std::string(200000, 'x') + R"J("})J");
    EXPECT_EQ(full.status, 500);
    EXPECT_EQ(
        full.body,
        R"J({"ok":false,"error":{"kind":"NoSpaceLeft","operation":"facts.write","sqlite_code":13,"sqlite_extended_code":13,"sqlite_message":"database or disk is full"}})J");
    EXPECT_EQ(app_->writer.status().last_error_kind, "NoSpaceLeft");
    EXPECT_EQ(log.take().find("rollback"), std::string::npos);
    EXPECT_TRUE(app_->writer.db().inAutocommit());
    EXPECT_EQ(count("agent_facts"), 2);
}

// ---------------------------------------------------------------------------------------------
// Read lane connections

class ReadPool : public ::testing::Test {
  protected:
    void SetUp() override {
        writer_ = facet_sqlite::Database::open(dir_.file("r.sqlite"));
        applyWriterConnectionPragmas(writer_, 1000);
        writer_.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)");
    }
    test_support::TempDir dir_;
    facet_sqlite::Database writer_;
    ReadConnectionPool pool_{dir_.file("r.sqlite"), 1000, 2};
};

TEST_F(ReadPool, CleanConnectionsServeAgainAndSeeLaterCommits) {
    sqlite3* first = nullptr;
    {
        ReadConnectionPool::Lease lease = pool_.acquire();
        first = lease.db().handle();
        EXPECT_EQ(test_support::scalar(lease.db(), "SELECT COUNT(*) FROM t"), 1);
        lease.keep();
    }
    EXPECT_EQ(pool_.idleCount(), 1u);
    writer_.exec("INSERT INTO t VALUES (2)");
    {
        ReadConnectionPool::Lease lease = pool_.acquire();
        EXPECT_EQ(lease.db().handle(), first);
        EXPECT_EQ(pool_.idleCount(), 0u);
        EXPECT_EQ(test_support::scalar(lease.db(), "SELECT COUNT(*) FROM t"), 2);
        // A pooled connection carries the client SQL policy.
        EXPECT_EQ(errorOf([&] { facet_sqlite::Statement(lease.db(), "CREATE TEMP TABLE x(y)"); }),
                  Error::PrepareFailed);
        lease.keep();
    }

    // No more idle connections than asked for.
    {
        std::vector<ReadConnectionPool::Lease> leases;
        for (int i = 0; i < 3; ++i) {
            leases.push_back(pool_.acquire());
            leases.back().keep();
        }
    }
    EXPECT_EQ(pool_.idleCount(), 2u);
}

TEST_F(ReadPool, RouteLeasesShareConnectionsAndKeptStatementsButNothingElse) {
    constexpr std::string_view kRead = "SELECT x, ?1 FROM t ORDER BY x";
    sqlite3* handle = nullptr;
    sqlite3_stmt* kept = nullptr;
    {
        ReadConnectionPool::Lease lease = pool_.acquireForRoute(-1);
        handle = lease.db().handle();
        facet_sqlite::Statement stmt(lease.db(), kRead, facet_sqlite::Statement::Reuse::keep);
        kept = stmt.raw();
        stmt.bindText(1, "mine");
        ASSERT_TRUE(stmt.step());
        // A route may read in a transaction of its own, which it ends.
        lease.db().exec("BEGIN");
        lease.db().exec("COMMIT");
        // Nothing that would outlive the request: temporary objects, settings, other files.
        for (const char* sql :
             {"CREATE TEMP TABLE x(y)", "PRAGMA query_only = 1", "ATTACH ':memory:' AS other"}) {
            EXPECT_EQ(errorOf([&] { facet_sqlite::Statement refused(lease.db(), sql); }),
                      Error::PrepareFailed)
                << sql;
        }
    }
    EXPECT_EQ(pool_.idleCount(), 1u);
    {
        ReadConnectionPool::Lease lease = pool_.acquireForRoute(-1);
        ASSERT_EQ(lease.db().handle(), handle);
        facet_sqlite::Statement stmt(lease.db(), kRead, facet_sqlite::Statement::Reuse::keep);
        EXPECT_EQ(stmt.raw(), kept);
        ASSERT_TRUE(stmt.step());
        EXPECT_EQ(stmt.columnInt64(0), 1);
        EXPECT_TRUE(stmt.columnIsNull(1));
    }
    // Client SQL on the same connection afterwards is under the client policy again.
    {
        ReadConnectionPool::Lease lease = pool_.acquire();
        ASSERT_EQ(lease.db().handle(), handle);
        EXPECT_EQ(errorOf([&] { lease.db().exec("BEGIN"); }), Error::ExecFailed);
        lease.keep();
    }
    // A route that leaves its transaction open closes its connection instead of passing it on.
    {
        ReadConnectionPool::Lease lease = pool_.acquireForRoute(-1);
        lease.db().exec("BEGIN");
        EXPECT_EQ(test_support::scalar(lease.db(), "SELECT COUNT(*) FROM t"), 1);
    }
    EXPECT_EQ(pool_.idleCount(), 0u);
}

// Interrupts what runs on `db` once `after` has passed, unless the object went first: a test's own
// end for a statement that would otherwise run until the test runner's timeout.
class InterruptAfter {
  public:
    InterruptAfter(const facet_sqlite::Database& db, std::chrono::milliseconds after)
        : thread_([this, handle = db.handle(), after] {
              std::unique_lock lock(mutex_);
              if (!ended_.wait_for(lock, after, [this] { return done_; })) {
                  fired_ = true;
                  sqlite3_interrupt(handle);
              }
          }) {}
    ~InterruptAfter() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_one();
        thread_.join();
    }
    InterruptAfter(const InterruptAfter&) = delete;
    InterruptAfter& operator=(const InterruptAfter&) = delete;
    bool fired() const { return fired_; }

  private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::atomic<bool> fired_ = false;
    std::thread thread_;
};

TEST_F(ReadPool, ARouteReadEndsWhenItsClientHangsUpAndTheWatchEndsWithTheLease) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    {
        ReadConnectionPool::Lease lease = pool_.acquireForRoute(fds[0]);
        // The watch looks at the socket every few milliseconds and ends the read then; five
        // seconds only tell a read nothing watches from a slow machine.
        const InterruptAfter deadline(lease.db(), std::chrono::seconds(5));
        EXPECT_EQ(errorOf([&] { test_support::scalar(lease.db(), kLongCount); }),
                  Error::StepFailed);
        EXPECT_FALSE(deadline.fired()) << "the read went on after its client hung up";
    }
    ::close(fds[0]);
    // The closed socket would now make every check say "gone": a watch left on the connection
    // would interrupt the next request's long read.
    ASSERT_EQ(pool_.idleCount(), 1u);
    ReadConnectionPool::Lease lease = pool_.acquireForRoute(-1);
    EXPECT_EQ(test_support::scalar(lease.db(),
                                   "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                   "FROM c WHERE x < 100000) SELECT count(*) FROM c"),
              100000);
}

TEST_F(ReadPool, OnlyCleanKeptConnectionsGoBack) {
    // Not kept (the request failed).
    { ReadConnectionPool::Lease lease = pool_.acquire(); }
    EXPECT_EQ(pool_.idleCount(), 0u);

    // A statement still open would pin its snapshot for the next request.
    sqlite3_stmt* open_stmt = nullptr;
    {
        ReadConnectionPool::Lease lease = pool_.acquire();
        ASSERT_EQ(
            sqlite3_prepare_v2(lease.db().handle(), "SELECT x FROM t", -1, &open_stmt, nullptr),
            SQLITE_OK);
        ASSERT_EQ(sqlite3_step(open_stmt), SQLITE_ROW);
        lease.keep();
    }
    EXPECT_EQ(pool_.idleCount(), 0u);
    sqlite3_finalize(open_stmt);

    // So would a transaction (the policy refuses BEGIN to clients; only code could open one).
    {
        ReadConnectionPool::Lease lease = pool_.acquire();
        sqlite3_set_authorizer(lease.db().handle(), nullptr, nullptr);
        lease.db().exec("BEGIN");
        lease.keep();
    }
    EXPECT_EQ(pool_.idleCount(), 0u);
}

// A route's own write and a route's own read each run under a statement's memory budget, planted
// triggers and views included: with all budgets together held to a few mebibytes, a value of
// tens of megabytes is refused on the writer and on a route's read connection (OutOfMemory, as
// memory that runs out is named, not a failed step), and made beside them.
TEST(StatementBudgets, ARoutesOwnWriteAndReadAreEachUnderOne) {
    test_support::TempDir dir;
    const std::string path = dir.file("b.sqlite");
    {
        auto db = facet_sqlite::Database::open(path);
        db.exec("CREATE TABLE t(x); CREATE VIEW wide AS SELECT length(hex(zeroblob(20000000))) "
                "AS n; CREATE TRIGGER wide_insert AFTER INSERT ON t BEGIN "
                "INSERT INTO t SELECT n FROM wide WHERE new.x IS NULL; END");
    }
    const std::string failures =
        test_support::inChildWithSqliteBudgets(std::uint64_t{16} << 20, [&](std::string& failures) {
            auto expect = [&](bool ok, const char* what) {
                if (!ok) {
                    failures += std::string(what) + "; ";
                }
            };
            auto db = facet_sqlite::Database::open(path);
            applyWriterConnectionPragmas(db, 1000);
            expect(test_support::text(db, "SELECT n FROM wide") == "40000000",
                   "no value made outside a budget");
            WriterLane lane(std::move(db));
            const std::optional<Error> written = errorOf([&] {
                lane.run({.name = "route.write"}, -1, [](HeldWriter& writer) {
                    writer.db().exec("INSERT INTO t VALUES (NULL)");
                    return Response{};
                });
            });
            expect(written == Error::OutOfMemory, "a trigger's value made on the writer");
            expect(lane.status().last_error_message == "out of memory",
                   "the write failed otherwise");

            ReadConnectionPool pool(path, 1000, 1);
            const auto read = pool.acquireForRoute(-1);
            expect(errorOf([&] { test_support::text(read.db(), "SELECT n FROM wide"); }) ==
                       Error::OutOfMemory,
                   "a view's value made on a route's read");
            expect(sqlite3_errcode(read.db().handle()) == SQLITE_NOMEM,
                   "the read failed otherwise");
        });
    EXPECT_EQ(failures, "");
}

} // namespace
} // namespace http_app_sql_test
