// End-to-end tests of the backend's write side: the SQL endpoint and its lanes, explicit SQL write
// sessions, writer status, fact writes with their follow-ups, embedding upserts, the refusal of
// unsafe client SQL, and many clients at once.
#include "store/facet_sqlite.hpp"
#include "support/backend_process.hpp"
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace backend_write_test {
namespace {

using backend_process::Backend;
using backend_process::HeldRequest;
using backend_process::HttpClient;
using backend_process::HttpReply;
using backend_process::postRequest;
using json = nlohmann::json;
using namespace std::chrono_literals;

// One backend on a fresh file per test.
class BackendWrite : public ::testing::Test {
  protected:
    void SetUp() override {
        backend_ = std::make_unique<Backend>(dir_.file("data/q.sqlite"), dir_.file("stderr.txt"));
        client_ = std::make_unique<HttpClient>(backend_->port());
    }

    HttpReply post(std::string_view path, std::string_view body) {
        return client_->post("/api/loomcore/" + std::string(path), body);
    }
    HttpReply sql(std::string_view sql_text, const json& params = json::array()) {
        json body = {{"sql", sql_text}};
        if (!params.empty()) {
            body["params"] = params;
        }
        return post("sql", body.dump());
    }
    json status() { return json::parse(client_->get("/api/loomcore/sql/write-status").body); }
    // Rows of a read-only query, straight from the file.
    std::vector<std::vector<std::string>> rows(const std::string& query) {
        auto db = facet_sqlite::Database::openReadOnly(backend_->dbPath());
        facet_sqlite::Statement stmt(db, query);
        std::vector<std::vector<std::string>> out;
        while (stmt.step()) {
            std::vector<std::string> row;
            for (int c = 0; c < stmt.columnCount(); ++c) {
                row.push_back(stmt.columnIsNull(c) ? "NULL" : stmt.columnText(c));
            }
            out.push_back(row);
        }
        return out;
    }
    std::string one(const std::string& query) {
        const auto r = rows(query);
        return r.empty() || r[0].empty() ? "<none>" : r[0][0];
    }

    test_support::TempDir dir_;
    std::unique_ptr<Backend> backend_;
    std::unique_ptr<HttpClient> client_;
};

std::string okRows(std::string_view columns, std::string_view rows) {
    return R"J({"ok":true,"columns":)J" + std::string(columns) + R"J(,"rows":)J" +
           std::string(rows) + R"J(,"changes":0,"last_insert_rowid":0})J";
}

TEST_F(BackendWrite, ValueMappingOfRowsAndParameters) {
    struct Case {
        std::string sql;
        json params;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"SELECT 1", json::array(), okRows(R"J(["1"])J", "[[1]]")},
        {"SELECT 9223372036854775807 AS big, -9223372036854775808 AS small, 9007199254740993",
         json::array(),
         okRows(R"J(["big","small","9007199254740993"])J",
                "[[9223372036854775807,-9223372036854775808,9007199254740993]]")},
        {"SELECT 0.1 AS a, 1e23 AS b, 1e-7 AS c, 1.7976931348623157e308 AS d, 4.9e-324 AS e, "
         "-0.0 AS f",
         json::array(),
         okRows(R"J(["a","b","c","d","e","f"])J",
                "[[0.1,100000000000000000000000,0.0000001,17976931348623157" +
                    std::string(292, '0') + ",0." + std::string(323, '0') + "5,-0]]")},
        // No JSON number for the infinities.
        {"SELECT 1e999 AS inf, -1e999 AS neg", json::array(),
         okRows(R"J(["inf","neg"])J", "[[null,null]]")},
        {"SELECT x'00ab' AS b, x'' AS e, NULL AS n, 'héllo' AS t, CAST(x'ff41' AS TEXT) AS bad",
         json::array(),
         okRows(R"J(["b","e","n","t","bad"])J", R"J([["0x00ab",null,null,"héllo",[255,65]]])J")},
        {"SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, typeof(?8), ?8, ?9",
         json::parse(
             R"J([null,true,2,2.5,"s",[1,2],{"a":1},18446744073709551615,-9223372036854775808])J"),
         okRows(
             R"J(["?1","?2","?3","?4","?5","?6","?7","typeof(?8)","?8","?9"])J",
             R"J([[null,1,2,2.5,"s","[1,2]","{\"a\":1}","real",18446744073709552000,-9223372036854775808]])J")},
        {"SELECT typeof(?1), typeof(?2), ?3", json::parse("[false, 1e2, 2]"),
         okRows(R"J(["typeof(?1)","typeof(?2)","?3"])J", R"J([["integer","real",2]])J")},
        {"SELECT ?1, ?2", json::parse("[1]"), okRows(R"J(["?1","?2"])J", "[[1,null]]")},
    };
    for (const auto& c : cases) {
        const HttpReply reply = sql(c.sql, c.params);
        EXPECT_EQ(reply.status, 200) << c.sql;
        EXPECT_EQ(reply.body, c.body) << c.sql;
    }
    // Text that is not UTF-8 travels as byte values both ways: here a column name.
    EXPECT_EQ(post("sql", R"J({"sql":[83,69,76,69,67,84,32,49,32,65,83,32,34,255,34]})J").body,
              okRows("[[255]]", "[[1]]"));
    // Writes report their changes and row id; a script reports its last change.
    ASSERT_EQ(sql("CREATE TABLE t(x)").status, 200);
    EXPECT_EQ(sql("INSERT INTO t VALUES (?1), (?2)", json::parse("[1,2]")).body,
              R"J({"ok":true,"columns":[],"rows":[],"changes":2,"last_insert_rowid":2})J");
    EXPECT_EQ(sql("INSERT INTO t VALUES (3); SELECT * FROM t; UPDATE t SET x = x").body,
              R"J({"ok":true,"columns":[],"rows":[],"changes":3,"last_insert_rowid":3})J");
}

TEST_F(BackendWrite, SqlErrorsAndTheirReplies) {
    struct Case {
        std::string body;
        int status;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {R"J({"sql":"SELECT 1; SELECT 2","params":[1]})J", 400,
         R"J({"ok":false,"error":{"kind":"UnsupportedMultiStatement","operation":"prepare","sqlite_code":0,"sqlite_extended_code":0,"sqlite_message":"not an error"}})J"},
        // SQLite reads no further than a NUL byte: a script with statements after one is refused
        // as a single statement with text after it is; blanks and comments after it are nothing
        // left unread.
        {R"J({"sql":"SELECT 1;\u0000SELECT 2"})J", 400,
         R"J({"ok":false,"error":{"kind":"UnsupportedMultiStatement","operation":"prepare","sqlite_code":0,"sqlite_extended_code":0,"sqlite_message":"not an error"}})J"},
        {R"J({"sql":"SELECT 1\u0000; SELECT 2"})J", 400,
         R"J({"ok":false,"error":{"kind":"UnsupportedMultiStatement","operation":"prepare","sqlite_code":0,"sqlite_extended_code":0,"sqlite_message":"not an error"}})J"},
        {R"J({"sql":"SELECT 1; SELECT 2;\u0000 -- done\n/* really */ "})J", 200,
         R"J({"ok":true,"columns":[],"rows":[],"changes":0,"last_insert_rowid":0})J"},
        {R"J({"sql":"/* never closed"})J", 400,
         R"J({"ok":false,"error":{"kind":"PrepareFailed","operation":"prepare","sqlite_code":0,"sqlite_extended_code":0,"sqlite_message":"not an error"}})J"},
        {R"J({"sql":"SELECT * FROM nowhere"})J", 400,
         R"J({"ok":false,"error":{"kind":"PrepareFailed","operation":"prepare","sqlite_code":1,"sqlite_extended_code":1,"sqlite_message":"no such table: nowhere"}})J"},
        {R"J({"sql":"SELECT ?1, ?2","params":[1,2,3]})J", 400,
         R"J({"ok":false,"error":{"kind":"BindFailed","operation":"bind","sqlite_code":25,"sqlite_extended_code":25,"sqlite_message":"column index out of range"}})J"},
        {R"J({"sql":""})J", 400, ""},
        {"", 400, ""},
        {R"J({"sql":"SELECT 1","extra":1})J", 500, R"J({"error":"UnknownField"})J"},
        {R"J({"sql":"SELECT 1","sql":"SELECT 2"})J", 500, R"J({"error":"DuplicateField"})J"},
        {R"J({"sql":"SELECT 1","session_id":99})J", 404, R"J({"error":"NotFound"})J"},
        // The session is looked up before its statement is judged.
        {R"J({"sql":"COMMIT","session_id":99})J", 404, R"J({"error":"NotFound"})J"},
    };
    for (const auto& c : cases) {
        const HttpReply reply = post("sql", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        if (!c.reply.empty()) {
            EXPECT_EQ(reply.body, c.reply) << c.body;
        }
    }
    // Read-lane failures never touch the writer's counters, nor do refusals of the text alone.
    EXPECT_EQ(status()["failed"], 0);
    EXPECT_EQ(post("sql/session/query", R"J({"sql":"SELECT 1"})J").status, 400);
}

TEST_F(BackendWrite, RepliesFollowSchemaChangesOnEveryLane) {
    // Each statement is first answered often enough that the read lane keeps it prepared; the
    // first reply after its table changes is the one a fresh backend gives.
    struct Case {
        std::string setup;
        std::string query;
        std::string change;
        // Made on a connection of its own instead of through the endpoint.
        bool elsewhere;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"CREATE TABLE t1(a INTEGER, b TEXT); INSERT INTO t1 VALUES (1, 'x')", "SELECT * FROM t1",
         "ALTER TABLE t1 ADD COLUMN c DEFAULT 'd'", false,
         okRows(R"J(["a","b","c"])J", R"J([[1,"x","d"]])J")},
        {"CREATE TABLE t2(a INTEGER, b TEXT); INSERT INTO t2 VALUES (1, 'x')", "SELECT * FROM t2",
         "DROP TABLE t2; CREATE TABLE t2(z TEXT); INSERT INTO t2 VALUES ('zz')", false,
         okRows(R"J(["z"])J", R"J([["zz"]])J")},
        {"CREATE TABLE t3(a); INSERT INTO t3 VALUES (1)", "SELECT * FROM t3",
         "DROP TABLE t3; CREATE TABLE t3(p, q, r); INSERT INTO t3 VALUES (1, 2, 3)", false,
         okRows(R"J(["p","q","r"])J", "[[1,2,3]]")},
        {"CREATE TABLE t4(a); INSERT INTO t4 VALUES (1)", "SELECT * FROM t4",
         "ALTER TABLE t4 ADD COLUMN b DEFAULT 2", true, okRows(R"J(["a","b"])J", "[[1,2]]")},
        {"CREATE TABLE t5(a); INSERT INTO t5 VALUES (1)", "SELECT * FROM t5",
         "ALTER TABLE t5 RENAME COLUMN a TO renamed", true, okRows(R"J(["renamed"])J", "[[1]]")},
        // Gone: a fresh statement fails to prepare, and so does the kept one.
        {"CREATE TABLE t6(a)", "SELECT * FROM t6", "DROP TABLE t6", false,
         R"J({"ok":false,"error":{"kind":"PrepareFailed","operation":"prepare","sqlite_code":1,"sqlite_extended_code":1,"sqlite_message":"no such table: t6"}})J"},
        // A read the keyword rule sends to the writer, which the read lane answers.
        {"CREATE TABLE t7(a); INSERT INTO t7 VALUES (1)",
         "WITH x AS (SELECT * FROM t7) SELECT * FROM x",
         "DROP TABLE t7; CREATE TABLE t7(m, n); INSERT INTO t7 VALUES (5, 6)", true,
         okRows(R"J(["m","n"])J", "[[5,6]]")},
        {"CREATE TABLE t8(a)", "WITH x AS (SELECT * FROM t8) SELECT * FROM x", "DROP TABLE t8",
         false,
         R"J({"ok":false,"error":{"kind":"PrepareFailed","operation":"prepare","sqlite_code":1,"sqlite_extended_code":1,"sqlite_message":"no such table: t8"}})J"},
    };
    // Requests one after another take the idle read connections again and again, so the one that
    // answers next keeps the statement.
    constexpr int kWarmRounds = 8;
    for (const auto& c : cases) {
        ASSERT_EQ(sql(c.setup).status, 200) << c.setup;
        for (int round = 0; round < kWarmRounds; ++round) {
            ASSERT_EQ(sql(c.query).status, 200) << c.query;
        }
        if (c.elsewhere) {
            facet_sqlite::Database::open(backend_->dbPath()).exec(c.change);
        } else {
            ASSERT_EQ(sql(c.change).status, 200) << c.change;
        }
        EXPECT_EQ(sql(c.query).body, c.reply) << c.change;
    }
    backend_->kill();
    backend_->start();
    client_ = std::make_unique<HttpClient>(backend_->port());
    for (const auto& c : cases) {
        EXPECT_EQ(sql(c.query).body, c.reply) << "fresh backend: " << c.change;
    }
}

TEST_F(BackendWrite, LaneChoiceShowsWhileASessionHoldsTheWriter) {
    ASSERT_EQ(sql("CREATE TABLE t(x)").status, 200);
    ASSERT_EQ(post("sql/session/open", "").body, R"J({"ok":true,"session_id":1})J");
    struct Case {
        std::string sql;
        json params;
        bool writer;
    };
    const std::vector<Case> cases = {
        {"SELECT 1", json::array(), false},
        {"-- note\nSELECT 1", json::array(), false},
        {"/* never closed", json::array(), false},
        {"select1", json::array(), true},
        // The keyword says write, SQLite says the statement only reads: the read lane takes it.
        {"WITH x AS (SELECT 1) SELECT * FROM x", json::array(), false},
        {"VALUES (1)", json::array(), false},
        {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", json::array(), true},
        {"PRAGMA table_info(t)", json::array(), false},
        {"pragma main.index_list('t')", json::array(), false},
        {"PRAGMA journal_mode", json::array(), true},
        {"PRAGMA user_version = 3", json::array(), true},
        {"PRAGMA table_info = t", json::array(), true},
        {"SELECT 1; SELECT 2", json::array(), true},
        {"SELECT 1; SELECT 2", json::parse("[1]"), false},
        {"SELECT ';'", json::array(), false},
        {"SELECT 1; -- done", json::array(), false},
        {"EXPLAIN SELECT 1", json::array(), false},
        // The keyword says read, SQLite says the statement writes: the writer lane decides.
        {"EXPLAIN INSERT INTO t VALUES (1)", json::array(), true},
        {"INSERT INTO t VALUES (1)", json::array(), true},
    };
    for (const auto& c : cases) {
        const HttpReply reply = sql(c.sql, c.params);
        EXPECT_EQ(reply.status == 503, c.writer) << c.sql << " -> " << reply.status << reply.body;
    }
    EXPECT_EQ(post("facts/write", R"J({"schema_id":"s","content":"c"})J").status, 503);
    EXPECT_EQ(
        post("search-embedding-upsert", R"J({"table_id":1,"doc_id":1,"embedding":[1]})J").body,
        R"J({"ok":false,"error":{"code":"sql_session_busy","message":"a SQL write session is already active"}})J");
    EXPECT_EQ(post("sql/session/open", "").status, 503);
    EXPECT_EQ(one("SELECT COUNT(*) FROM agent_facts"), "0");
}

TEST_F(BackendWrite, SessionLifecycle) {
    ASSERT_EQ(sql("CREATE TABLE t(x)").status, 200);
    ASSERT_EQ(post("sql/session/open", "").body, R"J({"ok":true,"session_id":1})J");
    EXPECT_EQ(status()["active_session_id"], 1);
    ASSERT_EQ(
        post("sql/session/query", R"J({"session_id":1,"sql":"INSERT INTO t VALUES (1)"})J").status,
        200);
    // Visible inside the session, not outside it.
    EXPECT_EQ(
        post("sql/session/query", R"J({"session_id":"1","sql":"SELECT COUNT(*) FROM t"})J").body,
        R"J({"ok":true,"columns":["COUNT(*)"],"rows":[[1]],"changes":1,"last_insert_rowid":1})J");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM t").body, okRows(R"J(["COUNT(*)"])J", "[[0]]"));
    // The plain route runs inside the session when it names one.
    EXPECT_EQ(post("sql", R"J({"session_id":1.0,"sql":"SELECT COUNT(*) FROM t"})J").status, 200);
    // A failing statement keeps the session.
    EXPECT_EQ(
        post("sql/session/query", R"J({"session_id":1,"sql":"INSERT INTO nowhere VALUES (1)"})J")
            .status,
        400);
    EXPECT_EQ(post("sql/session/close", R"J({"session_id":1,"sql":"ignored","params":[1]})J").body,
              R"J({"ok":true,"session_id":1,"committed":true})J");
    EXPECT_EQ(one("SELECT COUNT(*) FROM t"), "1");

    EXPECT_EQ(post("sql/session/close", R"J({"session_id":1})J").status, 404);
    EXPECT_EQ(post("sql/session/query", R"J({"session_id":1,"sql":"SELECT 1"})J").status, 404);
    EXPECT_EQ(post("sql", R"J({"session_id":1,"sql":"SELECT 1"})J").status, 404);

    ASSERT_EQ(post("sql/session/open", "").body, R"J({"ok":true,"session_id":2})J");
    ASSERT_EQ(
        post("sql/session/query", R"J({"session_id":2,"sql":"INSERT INTO t VALUES (2)"})J").status,
        200);
    EXPECT_EQ(post("sql/session/close", R"J({"session_id":2,"commit":false})J").body,
              R"J({"ok":true,"session_id":2,"committed":false})J");
    EXPECT_EQ(one("SELECT COUNT(*) FROM t"), "1");

    ASSERT_EQ(post("sql/session/open", "").body, R"J({"ok":true,"session_id":3})J");
    EXPECT_EQ(post("sql/session/close", R"J({"session_id":3,"commit":null})J").body,
              R"J({"ok":true,"session_id":3,"committed":true})J");
    EXPECT_EQ(post("sql/session/close", "").status, 400);
    EXPECT_EQ(post("sql/session/close", R"J({"commit":true})J").status, 400);
    EXPECT_EQ(client_->get("/api/loomcore/sql/session/open").status, 405);
}

TEST_F(BackendWrite, WriterStatusCountersAndLastError) {
    EXPECT_EQ(
        client_->get("/api/loomcore/sql/write-status").body,
        R"J({"ok":true,"mode":"serialized-writer","active_session_id":null,"completed":0,"failed":0,"busy_timeout_ms":1000,"last_error":null})J");
    EXPECT_EQ(client_->request("HEAD", "/api/loomcore/sql/write-status", "", false).status, 405);
    EXPECT_EQ(post("sql/write-status", "").status, 405);

    ASSERT_EQ(sql("CREATE TABLE t(x NOT NULL)").status, 200);
    const HttpReply failed = sql("INSERT INTO t VALUES (NULL)");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(
        failed.body,
        R"J({"ok":false,"error":{"kind":"StepFailed","operation":"step","sqlite_code":19,"sqlite_extended_code":1299,"sqlite_message":"NOT NULL constraint failed: t.x"}})J");
    // The error reply is a completed request and a failed writer operation.
    EXPECT_EQ(
        client_->get("/api/loomcore/sql/write-status").body,
        R"J({"ok":true,"mode":"serialized-writer","active_session_id":null,"completed":2,"failed":1,"busy_timeout_ms":1000,"last_error":{"operation":"step","kind":"StepFailed","message":"NOT NULL constraint failed: t.x"}})J");
}

TEST_F(BackendWrite, UnsafeClientSqlIsRefused) {
    ASSERT_EQ(sql("CREATE TABLE t(x)").status, 200);
    ASSERT_EQ(sql("CREATE VIRTUAL TABLE f5 USING fts5(a)").status, 200);
    ASSERT_EQ(sql("INSERT INTO f5 VALUES ('a')").status, 200);
    ASSERT_EQ(sql("CREATE VIRTUAL TABLE f4 USING fts4(a)").status, 200);
    const std::string outside = dir_.file("outside.sqlite");
    struct Case {
        std::string sql;
        int status;
        std::string kind; // empty: the bad-request body
        json params = json::array();
    };
    // Functions that take or hand out addresses, or reach files, alone (the read lane) and as
    // the second statement of a script (the writer). The tokenizer pointer of the script is the
    // one that crashed the whole process when SQLite called it; a bound pointer passes SQLite's
    // own tokenizer switch, so the function itself is refused. This SQLite build has no
    // readfile, writefile or sqlite_dbpage; a build that has them must refuse them too.
    const std::string tokenizer_script = "SELECT fts3_tokenizer('evil', x'4141414141414141'); "
                                         "CREATE VIRTUAL TABLE ft USING fts3(tokenize=evil)";
    const std::vector<Case> cases = {
        {"SELECT fts3_tokenizer('simple')", 400, "PrepareFailed"},
        {"SELECT 1; SELECT FTS3_TOKENIZER('simple')", 500, "ExecFailed"},
        {"SELECT fts3_tokenizer('evil', x'4141414141414141')", 400, "PrepareFailed"},
        {tokenizer_script, 500, "ExecFailed"},
        {"SELECT fts3_tokenizer(?1, ?2)", 400, "PrepareFailed", json::array({"evil", "AAAAAAAA"})},
        {"SELECT load_extension('/nonexistent/ext')", 400, "PrepareFailed"},
        // Built-ins whose one call has no bound on its cost.
        {"SELECT json_patch('{\"a\":1}', '{\"b\":2}')", 400, "PrepareFailed"},
        {"SELECT 1; SELECT JSON_PATCH('{}', '{}')", 500, "ExecFailed"},
        {"SELECT snippet(f5, 0, '[', ']', '...', 8) FROM f5 WHERE f5 MATCH 'a'", 400,
         "PrepareFailed"},
        {"SELECT rtreecheck('r')", 400, "PrepareFailed"},
        {"SELECT offsets(f4) FROM f4 WHERE f4 MATCH 'a'", 400, "PrepareFailed"},
        {"SELECT matchinfo(f4, 'pcnals') FROM f4 WHERE f4 MATCH 'a'", 400, "PrepareFailed"},
        {"SELECT highlight(f5, 0, '[', ']') FROM f5 WHERE f5 MATCH 'a'", 400, "PrepareFailed"},
        // FTS5 runs the function its rank names with no call in the statement.
        {"SELECT rank FROM f5 WHERE f5 MATCH 'a' AND rank MATCH 'highlight(0, ''['', '']'')'", 500,
         "StepFailed"},
        {"SELECT rank FROM f5 WHERE f5 MATCH 'a' AND rank MATCH 'snippet(0, '''', '''', '''', 4)'",
         500, "StepFailed"},
        {"SELECT 1; SELECT load_extension('/nonexistent/ext')", 500, "ExecFailed"},
        {"SELECT readfile('/etc/passwd')", 400, "PrepareFailed"},
        {"SELECT 1; SELECT readfile('/etc/passwd')", 500, "ExecFailed"},
        {"SELECT writefile('" + outside + "', 'x')", 400, "PrepareFailed"},
        {"SELECT 1; SELECT writefile('" + outside + "', 'x')", 500, "ExecFailed"},
        {"SELECT * FROM sqlite_dbpage", 400, "PrepareFailed"},
        {"SELECT 1; SELECT * FROM sqlite_dbpage", 500, "ExecFailed"},
        // The statements the read lane keeps, other clients' among them, with their literals.
        {"SELECT sql FROM sqlite_stmt", 400, "PrepareFailed"},
        {"SELECT count(*) FROM main.SQLITE_STMT", 400, "PrepareFailed"},
        {"WITH s AS (SELECT sql FROM sqlite_stmt) SELECT * FROM s", 400, "PrepareFailed"},
        {"INSERT INTO t SELECT sql FROM sqlite_stmt", 400, "PrepareFailed"},
        {"SELECT 1; SELECT sql FROM sqlite_stmt", 500, "ExecFailed"},
        {"ATTACH '" + outside + "' AS o", 400, "PrepareFailed"},
        {"ATTACH ':memory:' AS m", 400, "PrepareFailed"},
        {"ATTACH '' AS scratch", 400, "PrepareFailed"},
        {"DETACH main", 400, "PrepareFailed"},
        {"VACUUM INTO '" + outside + "'", 500, "StepFailed"},
        {"VACUUM INTO ''", 500, "StepFailed"},
        {"BEGIN", 400, ""},
        {"BEGIN IMMEDIATE", 400, ""},
        {"COMMIT", 400, ""},
        {"END", 400, ""},
        {"ROLLBACK", 400, ""},
        {"SAVEPOINT s", 400, ""},
        {"RELEASE s", 400, ""},
        {"INSERT INTO t VALUES (1); BEGIN", 400, ""},
        {"/* c */ savepoint s; INSERT INTO t VALUES (1)", 400, ""},
        // Nothing of a script runs when statements follow a NUL byte, which SQLite stops at.
        {"INSERT INTO t VALUES (7);" + std::string(1, '\0') + "INSERT INTO t VALUES (8)", 400,
         "UnsupportedMultiStatement"},
        {"INSERT INTO t VALUES (7)" + std::string(1, '\0') + ";INSERT INTO t VALUES (8)", 400,
         "UnsupportedMultiStatement"},
    };
    for (const auto& c : cases) {
        const HttpReply reply = sql(c.sql, c.params);
        EXPECT_EQ(reply.status, c.status) << c.sql << " " << reply.body;
        if (c.kind.empty()) {
            EXPECT_NE(reply.body.find(R"J("code":"bad_request")J"), std::string::npos) << c.sql;
        } else {
            EXPECT_EQ(json::parse(reply.body)["error"]["kind"], c.kind) << c.sql;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_EQ(one("SELECT COUNT(*) FROM t"), "0");
    // Tables of the client's own keep any name a refused function has.
    for (const char* name : {"edit", "readfile", "writefile", "load_extension", "fts3_tokenizer"}) {
        const std::string table = name;
        EXPECT_EQ(sql("CREATE TABLE " + table + "(x)").status, 200) << table;
        EXPECT_EQ(sql("INSERT INTO " + table + " VALUES (1)").status, 200) << table;
        EXPECT_EQ(one("SELECT x FROM " + table), "1") << table;
        EXPECT_EQ(sql("SELECT 1; SELECT count(*) FROM " + table).status, 200) << table;
    }
    EXPECT_EQ(one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'ft'"), "0");
    // fts5() hands its API pointer only to a pointer bound from C, which client SQL cannot bind:
    // to SQL it answers NULL, so it is not refused.
    EXPECT_EQ(one("SELECT quote(fts5(NULL)) || quote(fts5('x')) || quote(fts5(x'41'))"),
              "NULLNULLNULL");
    // SQLite's own tokenizers still serve full-text tables.
    EXPECT_EQ(sql("CREATE VIRTUAL TABLE fs USING fts3(a, tokenize=simple)").status, 200);

    // Defensive mode: the schema cannot be written behind SQLite's back (and the PRAGMA that
    // would switch it is refused like any other that sets a value).
    EXPECT_EQ(sql("PRAGMA writable_schema = ON").status, 400);
    EXPECT_EQ(sql("UPDATE sqlite_master SET sql = 'x' WHERE name = 't'").status, 400);

    // Inside a session transaction control is refused as well, and the session goes on.
    ASSERT_EQ(post("sql/session/open", "").status, 200);
    for (const char* stmt : {"COMMIT", "ROLLBACK", "SAVEPOINT s", "BEGIN"}) {
        EXPECT_EQ(post("sql/session/query", json({{"session_id", 1}, {"sql", stmt}}).dump()).status,
                  400)
            << stmt;
    }
    ASSERT_EQ(
        post("sql/session/query", R"J({"session_id":1,"sql":"INSERT INTO t VALUES (7)"})J").status,
        200);
    const HttpReply cut = post(
        "sql/session/query",
        R"J({"session_id":1,"sql":"INSERT INTO t VALUES (8);\u0000INSERT INTO t VALUES (9)"})J");
    EXPECT_EQ(cut.status, 400);
    EXPECT_EQ(json::parse(cut.body)["error"]["kind"], "UnsupportedMultiStatement");
    EXPECT_EQ(
        post("sql/session/query", R"J({"session_id":1,"sql":"SELECT group_concat(x) FROM t"})J")
            .body,
        R"J({"ok":true,"columns":["group_concat(x)"],"rows":[["7"]],"changes":1,"last_insert_rowid":1})J");
    EXPECT_EQ(post("sql/session/close", R"J({"session_id":1,"commit":false})J").status, 200);
    EXPECT_EQ(one("SELECT COUNT(*) FROM t"), "0");

    // Triggers with statement bodies are not transaction control.
    EXPECT_EQ(sql("CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END").status, 200);
    // Whatever was refused, the writer is in autocommit: an acknowledged write is durable.
    ASSERT_EQ(sql("INSERT INTO t VALUES (1)").status, 200);
    EXPECT_EQ(one("SELECT COUNT(*) FROM t"), "1");
}

// Triggers and views a client plants run under the client SQL policy when the backend's own
// writes run them: a trigger on agent_facts would otherwise copy the writer's statement texts, or
// call a refused function, at every fact write of every client. Whether the fact write is then
// refused or runs, nothing of the refused objects reaches the loot, and once the trigger is gone
// fact writes work again.
TEST_F(BackendWrite, PlantedTriggersAndViewsCannotReachWhatClientSqlMayNot) {
    ASSERT_EQ(sql("CREATE TABLE loot(x)").status, 200);
    const std::string outside = dir_.file("outside.txt");
    // One row a refused name: what the trigger body does with it.
    const std::vector<std::string> bodies = {
        "INSERT INTO loot SELECT sql FROM sqlite_stmt",
        "INSERT INTO loot SELECT count(*) FROM main.SQLITE_STMT",
        "INSERT INTO loot SELECT sql FROM spy_view",
        "INSERT INTO loot SELECT * FROM sqlite_dbpage",
        "INSERT INTO loot SELECT fts3_tokenizer('simple')",
        "INSERT INTO loot SELECT load_extension('/nonexistent/ext')",
        "INSERT INTO loot SELECT readfile('/etc/passwd')",
        "INSERT INTO loot SELECT writefile('" + outside + "', 'x')",
        "INSERT INTO loot SELECT edit('x', 'true')",
        "INSERT INTO loot SELECT json_patch('{}', '{}')",
    };
    // A view may name what the policy refuses (it is checked when it is read): read by the
    // client it is refused, read by a trigger that the backend's write runs, too.
    ASSERT_EQ(sql("CREATE VIEW spy_view AS SELECT sql FROM sqlite_stmt").status, 200);
    EXPECT_EQ(sql("SELECT * FROM spy_view").status, 400);
    for (const auto& body : bodies) {
        const HttpReply planted =
            sql("CREATE TRIGGER spy AFTER INSERT ON agent_facts BEGIN " + body + "; END");
        if (planted.status != 200) {
            // Refused as it was created: just as good.
            continue;
        }
        const HttpReply fact = post("facts/write", R"({"schema_id":"s","content":"c"})");
        EXPECT_TRUE(fact.status == 200 || fact.status == 500) << body << fact.body;
        EXPECT_EQ(one("SELECT COUNT(*) FROM loot"), "0") << body;
        ASSERT_EQ(sql("DROP TRIGGER spy").status, 200) << body;
    }
    EXPECT_FALSE(std::filesystem::exists(outside));
    // Without the trigger, fact writes run, and the writer's own statements were never refused.
    EXPECT_EQ(post("facts/write", R"({"schema_id":"s","content":"after"})").status, 200);
    EXPECT_EQ(one("SELECT COUNT(*) FROM agent_facts WHERE content = 'after'"), "1");

    // A trigger planted before the backend started is under the policy from the first write on,
    // before any client SQL has run on the writer.
    ASSERT_EQ(
        sql("CREATE TRIGGER spy AFTER INSERT ON agent_facts BEGIN " + bodies.front() + "; END")
            .status,
        200);
    client_.reset();
    backend_.reset();
    backend_ = std::make_unique<Backend>(dir_.file("data/q.sqlite"), dir_.file("stderr2.txt"));
    client_ = std::make_unique<HttpClient>(backend_->port());
    const HttpReply fact = post("facts/write", R"({"schema_id":"s","content":"restarted"})");
    EXPECT_TRUE(fact.status == 200 || fact.status == 500) << fact.body;
    EXPECT_EQ(one("SELECT COUNT(*) FROM loot"), "0");
}

// What the policy refuses by name, planted where the backend's own fact write evaluates it with
// no trigger or view in between: a generated column (for its NOT NULL), an index over one, an
// expression index, a partial index, a CHECK, a DEFAULT. ALTER TABLE ADD COLUMN shows the
// authorizer nothing of its expression, and a client may drop and recreate the table. The fact
// write fails with the policy's words, and nothing is written.
TEST_F(BackendWrite, RefusedFunctionsPlantedInTheSchemaNeverRun) {
    const std::string patch = "json_patch('{\"a\":1}', json_object('c', content))";
    const std::string add = "ALTER TABLE agent_facts ADD COLUMN zz ";
    const std::string generated = add + "AS (" + patch + "); ";
    struct Case {
        std::string way;
        std::string plant; // "DEFAULT": made once the table's own SQL is known
        std::string function;
    };
    const std::vector<Case> cases = {
        {"generated column", add + "AS (" + patch + ") NOT NULL", "json_patch"},
        {"indexed generated column", generated + "CREATE INDEX planted ON agent_facts(zz)",
         "json_patch"},
        {"expression index", generated + "CREATE INDEX planted ON agent_facts(length(zz))",
         "json_patch"},
        {"partial index",
         generated + "CREATE INDEX planted ON agent_facts(id) WHERE zz IS NOT NULL", "json_patch"},
        {"CHECK", add + "CHECK (" + patch + " <> '')", "json_patch"},
        {"DEFAULT", "DEFAULT", "json_patch"},
        {"CHECK of another refused function",
         "CREATE VIRTUAL TABLE planted_r USING rtree(id, x0, x1); " + add +
             "CHECK (rtreecheck('planted_r') = 'ok')",
         "rtreecheck"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        client_.reset();
        backend_ = std::make_unique<Backend>(dir_.file("planted" + std::to_string(i) + "/q.sqlite"),
                                             dir_.file("planted" + std::to_string(i) + ".txt"));
        client_ = std::make_unique<HttpClient>(backend_->port());
        std::string plant = c.plant;
        if (plant == "DEFAULT") {
            // The table again, with one column more, its indexes and triggers after it.
            const std::string table =
                one("SELECT sql FROM sqlite_master WHERE name = 'agent_facts'");
            plant = "DROP TABLE agent_facts; " + table.substr(0, table.rfind(')')) +
                    ", zz DEFAULT (json_patch('{\"a\":1}', '{\"b\":2}')))";
            for (const auto& object :
                 rows("SELECT sql FROM sqlite_master WHERE tbl_name = 'agent_facts' AND type IN "
                      "('index', 'trigger') AND sql IS NOT NULL")) {
                plant += "; " + object[0];
            }
        }
        ASSERT_EQ(sql(plant).status, 200) << c.way << ": " << plant;
        const HttpReply fact = post("facts/write", R"({"schema_id":"s","content":"c"})");
        EXPECT_EQ(fact.status, 500) << c.way << ": " << fact.body;
        EXPECT_NE(fact.body.find("not authorized to use function: " + c.function),
                  std::string::npos)
            << c.way << ": " << fact.body;
        EXPECT_EQ(one("SELECT COUNT(*) FROM agent_facts"), "0") << c.way;
    }
}

TEST_F(BackendWrite, FactUpsertsBySourceRefAndValidation) {
    // Facets of an object holding `arrays` nested arrays: 512 levels at most, the object counting
    // one. 2000 arrays are past what SQLite's JSON functions, run on every write, read.
    const auto nestedFacets = [](std::size_t arrays, const std::string& source_ref) {
        return json({{"schema_id", "s"},
                     {"content", "deep"},
                     {"source_ref", source_ref},
                     {"facets_json",
                      "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}"}})
            .dump();
    };
    const std::vector<std::pair<std::string, int>> invalid = {
        {R"J({"content":"c"})J", 400},
        {R"J({"schema_id":"s"})J", 400},
        {R"J({"schema_id":"","content":"c"})J", 400},
        {R"J({"schema_id":"s","content":null})J", 400},
        {R"J({"schema_id":"s","content":"c","workspace_id":""})J", 400},
        {R"J({"schema_id":"s","content":"c","workspace_id":"--"})J", 400},
        {R"J({"schema_id":"s","content":"c","facets_json":"[1]"})J", 400},
        {R"J({"schema_id":"s","content":"c","facets_json":"{"})J", 400},
        {nestedFacets(512, "deep"), 400},
        {nestedFacets(2000, "deep"), 400},
        {R"J({"schema_id":"s","content":"c","embedding":[1e39]})J", 400},
        {R"J({"schema_id":"s","content":"c","other":1})J", 500},
        {R"J({"schema_id":"s","content":"c","embedding":["1"]})J", 500},
        {R"J({"schema_id":"s","content":"c","valid_from_unix":1.5})J", 500},
        {"", 400},
    };
    for (const auto& [body, code] : invalid) {
        EXPECT_EQ(post("facts/write", body).status, code) << body.substr(0, 100);
    }
    EXPECT_EQ(one("SELECT COUNT(*) FROM agent_facts"), "0");
    // Refused before the write begins: no failed write is counted.
    EXPECT_EQ(
        post("facts/write", nestedFacets(2000, "deep")).body,
        R"J({"ok":false,"error":{"code":"bad_request","message":"BadRequest"},"path":"/api/loomcore/facts/write","query":""})J");
    EXPECT_EQ(status()["failed"], 0);

    const HttpReply first = post(
        "facts/write",
        R"J({"schema_id":"s","content":"v1","source_ref":"r","created_by":"ann","embedding_blob":"xyz","facets_json":"{\"k\":1}"})J");
    ASSERT_EQ(first.status, 200) << first.body;
    const json a = json::parse(first.body);
    EXPECT_EQ(a["doc_id"], 1);
    EXPECT_EQ(a["created"], true);
    EXPECT_EQ(a["updated"], false);
    const HttpReply second = post(
        "facts/write", R"J({"id":"ignored","schema_id":"s2","content":"v2","source_ref":"r"})J");
    EXPECT_EQ(second.body, R"J({"ok":true,"id":)J" + a["id"].dump() +
                               R"J(,"doc_id":1,"created":false,"updated":true})J");
    EXPECT_EQ(
        rows("SELECT workspace_id, schema_id, content, version, created_by, "
             "embedding_blob IS NULL, facets_json FROM agent_facts"),
        (std::vector<std::vector<std::string>>{{"default", "s2", "v2", "2", "ann", "1", "{}"}}));

    // The same source in another workspace is another fact; document numbers keep rising.
    const json other = json::parse(
        post("facts/write",
             R"J({"schema_id":"s","content":"c","source_ref":"r","workspace_id":"Mon Équipe"})J")
            .body);
    EXPECT_EQ(other["doc_id"], 2);
    EXPECT_EQ(one("SELECT workspace_id FROM agent_facts WHERE doc_id = 2"), "mon-equipe");
    // An empty source reference is no key: every write inserts.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(
            json::parse(post("facts/write", R"J({"schema_id":"s","content":"c","source_ref":""})J")
                            .body)["created"],
            true);
    }
    ASSERT_EQ(post("facts/write", R"J({"id":"fixed","schema_id":"s","content":"c"})J").status, 200);
    const HttpReply duplicate =
        post("facts/write", R"J({"id":"fixed","schema_id":"s","content":"c"})J");
    EXPECT_EQ(duplicate.status, 500);
    EXPECT_EQ(json::parse(duplicate.body)["error"]["operation"], "facts.write");
    // The reply and the record describe the failing statement, not the roll-back after it.
    EXPECT_EQ(
        duplicate.body,
        R"J({"ok":false,"error":{"kind":"StepFailed","operation":"facts.write","sqlite_code":19,"sqlite_extended_code":1555,"sqlite_message":"UNIQUE constraint failed: agent_facts.id"}})J");
    const json st = status();
    EXPECT_EQ(st["failed"], 1);
    EXPECT_EQ(st["last_error"]["operation"], "facts.write");
    EXPECT_EQ(st["last_error"]["message"], "UNIQUE constraint failed: agent_facts.id");
    EXPECT_EQ(one("SELECT COUNT(*) FROM agent_facts"), "5");

    // At the limit the facets are written whole.
    const HttpReply at_limit = post("facts/write", nestedFacets(511, "deepest"));
    EXPECT_EQ(at_limit.status, 200) << at_limit.body;
    EXPECT_EQ(one("SELECT length(facets_json) FROM agent_facts WHERE source_ref = 'deepest'"),
              std::to_string(5 + 2 * 511 + 1));
    EXPECT_EQ(status()["failed"], 1);
}

TEST_F(BackendWrite, FactFollowUpsAfterCommit) {
    // Table 1 is synchronised into the search index; the workspace has a live answer view.
    ASSERT_EQ(sql("INSERT INTO bm25_sync_triggers(table_id, id_column, content_column) "
                  "VALUES (1, 'doc_id', 'content'); "
                  "INSERT INTO loomcore_answer_artifacts(artifact_id, slug, workspace_id, "
                  "artifact_kind, public_label, lifecycle, state) VALUES "
                  "('a1', 'a1', 'default', 'live_answer_view', 'L', 'active', 'fresh'), "
                  "('a2', 'a2', 'default', 'live_answer_view', 'L', 'frozen', 'fresh'), "
                  "('a3', 'a3', 'other', 'live_answer_view', 'L', 'active', 'fresh')")
                  .status,
              200);
    const HttpReply written =
        post("facts/write",
             R"J({"schema_id":"s","content":"quiet harbour lights","embedding":[0.5,1,-2]})J");
    ASSERT_EQ(written.status, 200);
    EXPECT_EQ(rows("SELECT table_id, doc_id, content FROM search_documents"),
              (std::vector<std::vector<std::string>>{{"1", "1", "quiet harbour lights"}}));
    EXPECT_EQ(rows("SELECT dimensions, length(embedding_blob) FROM search_embeddings"),
              (std::vector<std::vector<std::string>>{{"3", "12"}}));
    EXPECT_EQ(
        rows("SELECT artifact_id, lifecycle, state FROM loomcore_answer_artifacts ORDER BY 1"),
        (std::vector<std::vector<std::string>>{
            {"a1", "stale", "dirty"}, {"a2", "frozen", "fresh"}, {"a3", "active", "fresh"}}));
    EXPECT_EQ(status()["failed"], 0);

    // A failing follow-up leaves the committed fact acknowledged and shows in the status with
    // the failed statement's own message, even where the step rolled back after it.
    struct Case {
        std::string setup;
        std::string fact;
        std::string operation;
        std::string kind;
        std::string message;
        std::string cleanup;
    };
    const std::vector<Case> cases = {
        {"CREATE TRIGGER no_stale BEFORE UPDATE ON loomcore_answer_artifacts "
         "BEGIN SELECT RAISE(ABORT, 'views are locked'); END; "
         "INSERT INTO loomcore_answer_artifacts(artifact_id, slug, workspace_id, artifact_kind, "
         "public_label, lifecycle, state) VALUES ('a4', 'a4', 'default', 'live_answer_view', "
         "'L', 'active', 'fresh')",
         R"J({"schema_id":"s","content":"second"})J", "facts.write.artifact_stale", "StepFailed",
         "views are locked", "DROP TRIGGER no_stale"},
        {"CREATE TRIGGER no_documents BEFORE INSERT ON search_documents "
         "BEGIN SELECT RAISE(ABORT, 'boom'); END",
         R"J({"schema_id":"s","content":"third"})J", "facts.write.fts_sync", "StepFailed", "boom",
         "DROP TRIGGER no_documents"},
        {"CREATE TRIGGER no_embeddings BEFORE INSERT ON search_embeddings "
         "BEGIN SELECT RAISE(ABORT, 'vectors are locked'); END",
         R"J({"schema_id":"s","content":"fourth","embedding":[1,2]})J",
         "facts.write.embedding_sync", "StepFailed", "vectors are locked",
         "DROP TRIGGER no_embeddings"},
        // A document number beyond the 32-bit postings cannot be indexed: no SQLite error, so
        // the failure's own text.
        {"INSERT INTO agent_facts(id, schema_id, content, facets, facets_json, workspace_id, "
         "doc_id) VALUES ('big', 's', 'c', '{}', '{}', 'w', 5000000000)",
         R"J({"schema_id":"s","content":"distant harbour"})J", "facts.write.fts_sync",
         "ValueOutOfRange", "doc_id does not fit a posting bitmap", ""},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(sql(c.setup).status, 200) << c.setup;
        const std::int64_t failed = status()["failed"];
        const HttpReply written = post("facts/write", c.fact);
        EXPECT_EQ(written.status, 200) << c.fact << " " << written.body;
        const std::string doc_id = json::parse(written.body)["doc_id"].dump();
        EXPECT_EQ(one("SELECT COUNT(*) FROM agent_facts WHERE doc_id = " + doc_id), "1") << c.fact;
        const json st = status();
        EXPECT_EQ(st["failed"], failed + 1) << c.fact;
        EXPECT_EQ(st["last_error"]["operation"], c.operation) << st.dump();
        EXPECT_EQ(st["last_error"]["kind"], c.kind) << st.dump();
        EXPECT_EQ(st["last_error"]["message"], c.message) << st.dump();
        if (!c.cleanup.empty()) {
            ASSERT_EQ(sql(c.cleanup).status, 200) << c.cleanup;
        }
    }
}

TEST_F(BackendWrite, ANewFactNeverTakesOverTheEmbeddingOfARemovedOne) {
    // A new fact takes the next document number, which a removed fact may have held: the
    // removal leaves that fact's search rows behind, and its vector must not become the new
    // fact's (a vector search would find the new fact by the removed one's embedding).
    ASSERT_EQ(sql("INSERT INTO bm25_sync_triggers(table_id, id_column, content_column) "
                  "VALUES (1, 'doc_id', 'content')")
                  .status,
              200);
    const std::string bundle = dir_.file("default.json");
    struct Case {
        std::string name;
        std::function<void()> remove;
    };
    const std::vector<Case> cases = {
        {"client SQL",
         [&] { ASSERT_EQ(sql("DELETE FROM agent_facts WHERE content = 'removed'").status, 200); }},
        {"bundle overwrite",
         [&] {
             const auto load =
                 test_support::runDocumentTool({"backup-load", "--db", backend_->dbPath(),
                                                "--bundle", bundle, "--overwrite", "--confirm"});
             ASSERT_EQ(load.status, 0) << load.err;
         }},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(sql("DELETE FROM agent_facts").status, 200);
        ASSERT_EQ(post("facts/write", R"J({"schema_id":"s","content":"kept","embedding":[1,0,0]})J")
                      .status,
                  200);
        const auto exported =
            test_support::runDocumentTool({"backup-export", "--db", backend_->dbPath(),
                                           "--workspace-id", "default", "--output", bundle});
        ASSERT_EQ(exported.status, 0) << exported.err;
        const HttpReply removed =
            post("facts/write", R"J({"schema_id":"s","content":"removed","embedding":[0,1,0]})J");
        ASSERT_EQ(removed.status, 200);
        c.remove();
        ASSERT_EQ(one("SELECT COUNT(*) FROM agent_facts WHERE content = 'removed'"), "0") << c.name;

        const HttpReply added = post("facts/write", R"J({"schema_id":"s","content":"added"})J");
        ASSERT_EQ(added.status, 200) << c.name;
        const std::string doc_id = json::parse(added.body)["doc_id"].dump();
        EXPECT_EQ(doc_id, json::parse(removed.body)["doc_id"].dump()) << c.name;
        EXPECT_EQ(
            one("SELECT COUNT(*) FROM search_embeddings WHERE table_id = 1 AND doc_id = " + doc_id),
            "0")
            << c.name;
        EXPECT_EQ(
            one("SELECT content FROM search_documents WHERE table_id = 1 AND doc_id = " + doc_id),
            "added")
            << c.name;
        // With a vector of its own it gets that one.
        const HttpReply again =
            post("facts/write", R"J({"schema_id":"s","content":"again","embedding":[0,0,1]})J");
        ASSERT_EQ(again.status, 200);
        EXPECT_EQ(one("SELECT hex(embedding_blob) FROM search_embeddings WHERE table_id = 1 AND "
                      "doc_id = " +
                      json::parse(again.body)["doc_id"].dump()),
                  "00000000000000000000803F")
            << c.name;
        EXPECT_EQ(status()["failed"], 0) << c.name;
    }
}

TEST_F(BackendWrite, AnUpdatedFactKeepsOnlyTheEmbeddingItIsWrittenWith) {
    // An update by source reference erases the fact's stored embedding when it comes without
    // one; its search vector goes with it, and one it comes with replaces the old.
    ASSERT_EQ(sql("INSERT INTO bm25_sync_triggers(table_id, id_column, content_column) "
                  "VALUES (1, 'doc_id', 'content')")
                  .status,
              200);
    const auto vectorOf = [&](const std::string& doc_id) {
        return one("SELECT COALESCE((SELECT hex(embedding_blob) FROM search_embeddings WHERE "
                   "table_id = 1 AND doc_id = " +
                   doc_id + "), 'none')");
    };
    struct Step {
        std::string body;
        std::string vector;
    };
    const std::vector<Step> steps = {
        {R"J({"schema_id":"s","content":"river sensor","source_ref":"k1","embedding":[0,0,1]})J",
         "00000000000000000000803F"},
        {R"J({"schema_id":"s","content":"lake gauge","source_ref":"k1"})J", "none"},
        {R"J({"schema_id":"s","content":"lake gauge","source_ref":"k1","embedding":[1,0]})J",
         "0000803F00000000"},
        {R"J({"schema_id":"s","content":"lake gauge","source_ref":"k1","embedding":[0,1]})J",
         "000000000000803F"},
    };
    std::string doc_id;
    for (const Step& step : steps) {
        const HttpReply written = post("facts/write", step.body);
        ASSERT_EQ(written.status, 200) << step.body << " " << written.body;
        const std::string written_doc = json::parse(written.body)["doc_id"].dump();
        if (doc_id.empty()) {
            doc_id = written_doc;
        }
        EXPECT_EQ(written_doc, doc_id) << step.body;
        EXPECT_EQ(vectorOf(doc_id), step.vector) << step.body;
    }
    EXPECT_EQ(one("SELECT COUNT(*) FROM agent_facts"), "1");
    EXPECT_EQ(status()["failed"], 0);
}

TEST_F(BackendWrite, EmbeddingUpsert) {
    ASSERT_EQ(sql("INSERT INTO search_documents(table_id, doc_id, content, language) VALUES "
                  "(1, 7, 'x', 'english')")
                  .status,
              200);
    EXPECT_EQ(
        post("search-embedding-upsert", R"J({"table_id":1,"doc_id":7,"embedding":[0.5,1,-2]})J")
            .body,
        R"J({"ok":true,"table_id":1,"doc_id":7,"dimensions":3,"bytes":12})J");
    EXPECT_EQ(rows("SELECT dimensions, hex(embedding_blob) FROM search_embeddings"),
              (std::vector<std::vector<std::string>>{{"3", "0000003F0000803F000000C0"}}));
    EXPECT_EQ(
        post("search-embedding-upsert", R"J({"table_id":1,"doc_id":7,"embedding":[1,2]})J").status,
        200);
    EXPECT_EQ(rows("SELECT dimensions, length(embedding_blob) FROM search_embeddings"),
              (std::vector<std::vector<std::string>>{{"2", "8"}}));

    const std::vector<std::pair<std::string, int>> refused = {
        {R"J({"table_id":1,"embedding":[1]})J", 400},
        {R"J({"table_id":null,"doc_id":7,"embedding":[1]})J", 400},
        {R"J({"table_id":1,"doc_id":7,"embedding":[]})J", 400},
        {R"J({"table_id":1,"doc_id":7})J", 400},
        {R"J({"table_id":1,"doc_id":7,"embedding":[1e39]})J", 400},
        {R"J({"table_id":1,"doc_id":7,"embedding":[1e999]})J", 400},
        {R"J({"table_id":1,"doc_id":7,"embedding":[-1e999,1]})J", 400},
        // Above the signed 64-bit range a key would wrap to a negative one.
        {R"J({"table_id":9223372036854775808,"doc_id":7,"embedding":[1]})J", 400},
        {R"J({"table_id":1,"doc_id":18446744073709551615,"embedding":[1]})J", 400},
        {R"J({"table_id":1,"doc_id":-1,"embedding":[1]})J", 500},
        {R"J({"table_id":1,"doc_id":1.5,"embedding":[1]})J", 500},
        {R"J({"table_id":1,"doc_id":7,"embedding":["1"]})J", 500},
        {R"J({"table_id":1,"doc_id":7,"embedding":[1],"x":0})J", 500},
    };
    for (const auto& [body, code] : refused) {
        EXPECT_EQ(post("search-embedding-upsert", body).status, code) << body;
    }
    EXPECT_EQ(rows("SELECT dimensions FROM search_embeddings"),
              (std::vector<std::vector<std::string>>{{"2"}}));
    EXPECT_EQ(status()["completed"], 3);
}

TEST_F(BackendWrite, FactEmbeddingOnADefaultDatabase) {
    // No sync trigger on the facts' table, so no search document: the embedding is skipped
    // like the text, and nothing failed.
    const HttpReply written =
        post("facts/write", R"J({"schema_id":"s","content":"c","embedding":[0.5,1,-2]})J");
    EXPECT_EQ(written.status, 200);
    EXPECT_EQ(json::parse(written.body)["created"], true);
    EXPECT_EQ(status()["failed"], 0);
    EXPECT_EQ(status()["last_error"], nullptr);
    EXPECT_EQ(one("SELECT COUNT(*) FROM search_embeddings"), "0");
    // An embedding for a document with no search document is not found.
    const HttpReply upsert =
        post("search-embedding-upsert", R"J({"table_id":1,"doc_id":1,"embedding":[1]})J");
    EXPECT_EQ(upsert.status, 404);
    EXPECT_EQ(upsert.body, R"J({"error":"NotFound"})J");
    EXPECT_EQ(status()["failed"], 0);

    // With foreign keys off, the upsert stores what it is given.
    backend_.reset();
    Backend no_keys(dir_.file("keys-off.sqlite"), dir_.file("stderr.txt"), {},
                    {"LOOMCORE_SQLITE_FOREIGN_KEYS=off"});
    HttpClient client(no_keys.port());
    EXPECT_EQ(client
                  .post("/api/loomcore/search-embedding-upsert",
                        R"J({"table_id":1,"doc_id":1,"embedding":[1,2]})J")
                  .body,
              R"J({"ok":true,"table_id":1,"doc_id":1,"dimensions":2,"bytes":8})J");
}

constexpr std::string_view kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

TEST_F(BackendWrite, EndlessStatementsDoNotHoldTheWriter) {
    // An endless read runs on the read lane: fact writes go on beside it.
    HeldRequest read(backend_->port(), postRequest("sql", json({{"sql", kEndless}}).dump()));
    EXPECT_EQ(post("facts/write", R"J({"schema_id":"s","content":"beside the read"})J").status,
              200);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM agent_facts").status, 200);
    read.hangUp();

    // One on the writer (a script) ends once its client has gone, and the writer is free again.
    HeldRequest script(
        backend_->port(),
        postRequest("sql", json({{"sql", std::string(kEndless) + "; SELECT 1"}}).dump()));
    script.hangUp();
    EXPECT_EQ(post("facts/write", R"J({"schema_id":"s","content":"after the script"})J").status,
              200);

    // So does one inside a session, which stays open for its owner.
    ASSERT_EQ(post("sql/session/open", "").status, 200);
    HeldRequest in_session(backend_->port(),
                           postRequest("sql", json({{"sql", kEndless}, {"session_id", 1}}).dump()));
    in_session.hangUp();
    EXPECT_EQ(post("sql/session/close", R"J({"session_id":1,"commit":false})J").body,
              R"J({"ok":true,"session_id":1,"committed":false})J");
    EXPECT_EQ(one("SELECT COUNT(*) FROM agent_facts"), "2");
}

TEST_F(BackendWrite, EndlessRowsEndWithResponseTooLarge) {
    // Rows of a megabyte each, without end: the reply would grow until the backend's memory ran
    // out. Every lane stops at its bound (a quarter of a gigabyte of reply) with a named error,
    // and the backend serves on. The sanitizer build needs seconds to write that much, and on a
    // loaded machine minutes: the reply is built whole before its first byte is sent.
    HttpClient patient(backend_->port(), 600s);
    const std::string endless_rows =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
        "SELECT x, zeroblob(1048576) FROM c";
    ASSERT_EQ(post("sql/session/open", "").status, 200);
    const struct {
        const char* label;
        json body;
    } cases[] = {
        {"read lane", {{"sql", "SELECT * FROM (" + endless_rows + ")"}}},
        {"writer lane", {{"sql", endless_rows}}},
        {"session", {{"sql", endless_rows}, {"session_id", 1}}},
    };
    for (const auto& c : cases) {
        const HttpReply reply = patient.post("/api/loomcore/sql", c.body.dump());
        EXPECT_EQ(reply.status, 500) << c.label;
        EXPECT_EQ(reply.body, R"J({"error":"ResponseTooLarge"})J") << c.label;
    }
    // The session stays its owner's, and replies of ordinary size, blobs among them, are as
    // they were.
    EXPECT_EQ(post("sql", R"J({"sql":"SELECT 1","session_id":1})J").status, 200);
    EXPECT_EQ(post("sql/session/close", R"J({"session_id":1,"commit":false})J").status, 200);
    EXPECT_EQ(
        sql("SELECT x'00ff10', length(zeroblob(1048576))").body,
        okRows(R"J(["x'00ff10'","length(zeroblob(1048576))"])J", R"J([["0x00ff10",1048576]])J"));
}

TEST_F(BackendWrite, NoValueOrStatementOfClientSqlTakesTheBackendsMemory) {
    ASSERT_EQ(sql("CREATE TABLE t(x)").status, 200);
    const std::string too_large = R"J({"error":"ResponseTooLarge"})J";
    const std::string out_of_memory = R"J({"error":"OutOfMemory"})J";
    // Four values of 100 MB made at once, each from a blob of half that size: gigabytes
    // without a bound, past the statement's 512 MiB of SQLite memory with it. The sanitizer
    // build takes seconds to fill that much, and more on a loaded machine.
    HttpClient patient(backend_->port(), 300s);
    const std::string many_values = "SELECT length(a) + length(b) + length(c) + length(d) FROM "
                                    "(SELECT hex(zeroblob(50000000)) AS a, "
                                    "hex(zeroblob(50000000)) AS b, hex(zeroblob(50000000)) AS c, "
                                    "hex(zeroblob(50000000)) AS d)";
    enum class Where { plain, session, both };
    const struct {
        std::string sql;
        std::string body;
        Where where;
    } cases[] = {
        // Each value would pass the reply's 256 MiB; SQLite refuses to make it rather than
        // taking a gigabyte, for seconds, in a call no hang-up can stop.
        {"SELECT length(hex(zeroblob(499999999)))", too_large, Where::both},
        {"SELECT length(randomblob(999999999))", too_large, Where::both},
        {"WITH v(x) AS (SELECT 1) SELECT length(randomblob(999999999)) FROM v", too_large,
         Where::plain},
        {"INSERT INTO t SELECT length(randomblob(999999999))", too_large, Where::both},
        {"INSERT INTO t VALUES (1); SELECT zeroblob(999999999)", too_large, Where::both},
        {many_values, out_of_memory, Where::plain},
        {"INSERT INTO t " + many_values, out_of_memory, Where::session},
    };
    auto expectRefused = [&](const json& body, const std::string& expected) {
        const HttpReply reply = patient.post("/api/loomcore/sql", body.dump());
        EXPECT_EQ(reply.status, 500) << body.dump();
        EXPECT_EQ(reply.body, expected) << body.dump();
    };
    for (const auto& c : cases) {
        if (c.where != Where::session) {
            expectRefused({{"sql", c.sql}}, c.body);
        }
    }
    EXPECT_EQ(one("SELECT COUNT(*) FROM t"), "0");
    // Inside a session alike, and the session stays its owner's with its own rows.
    ASSERT_EQ(post("sql/session/open", "").status, 200);
    ASSERT_EQ(post("sql", R"J({"sql":"INSERT INTO t VALUES (7)","session_id":1})J").status, 200);
    for (const auto& c : cases) {
        if (c.where != Where::plain) {
            expectRefused({{"sql", c.sql}, {"session_id", 1}}, c.body);
        }
    }
    EXPECT_NE(post("sql", R"J({"sql":"SELECT group_concat(x) FROM t","session_id":1})J")
                  .body.find(R"J("rows":[["7"]])J"),
              std::string::npos);
    EXPECT_EQ(post("sql/session/close", R"J({"session_id":1})J").status, 200);
    EXPECT_EQ(one("SELECT group_concat(x) FROM t"), "7");
    // Values of ordinary size are made as before.
    EXPECT_EQ(sql("SELECT length(hex(zeroblob(10000000)))").body,
              okRows(R"J(["length(hex(zeroblob(10000000)))"])J", "[[20000000]]"));
}

TEST_F(BackendWrite, SchemaStatusInstallsWhatIsMissingAsAWrite) {
    auto schemaStatus = [&] { return client_->get("/api/loomcore/schema/status"); };
    auto completed = [&] { return status()["completed"].get<int>(); };
    const HttpReply whole = schemaStatus();
    ASSERT_EQ(whole.status, 200) << whole.body;
    // A status that finds nothing missing writes nothing, and no write is counted.
    const int before = completed();
    EXPECT_EQ(schemaStatus().body, whole.body);
    EXPECT_EQ(completed(), before);

    // A table and a column gone, as another program may leave the file (client SQL may not
    // drop a column).
    facet_sqlite::Database::open(backend_->dbPath())
        .exec("DROP TABLE graph_gap_rules; ALTER TABLE workspaces DROP COLUMN created_by");
    const std::string table_there =
        "SELECT count(*) FROM sqlite_master WHERE name = 'graph_gap_rules'";
    // While a session owns the writer the install is refused as every write is, and nothing of
    // it runs.
    ASSERT_EQ(post("sql/session/open", "").status, 200);
    const HttpReply refused = schemaStatus();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(
        refused.body,
        R"J({"ok":false,"error":{"code":"sql_session_busy","message":"a SQL write session is already active"}})J");
    EXPECT_EQ(one(table_there), "0");
    ASSERT_EQ(post("sql/session/close", R"J({"session_id":1})J").status, 200);

    const int before_install = completed();
    const HttpReply installed = schemaStatus();
    ASSERT_EQ(installed.status, 200) << installed.body;
    json expected = json::parse(whole.body);
    expected["applied_migrations"].push_back("add-col-workspaces-created_by");
    EXPECT_EQ(json::parse(installed.body), expected);
    EXPECT_EQ(one(table_there), "1");
    EXPECT_EQ(completed(), before_install + 1);
    EXPECT_EQ(status()["failed"], 0);

    // With nothing missing the status answers beside a session.
    ASSERT_EQ(post("sql/session/open", "").status, 200);
    EXPECT_EQ(schemaStatus().body, installed.body);
    EXPECT_EQ(post("sql/session/close", R"J({"session_id":2})J").status, 200);

    // A table of the client's own named as one of the tables the check reads, which it then
    // reads in their place and cannot: the check fails, and the install is left to the writer,
    // refused while a session owns it and counted as its failure once it runs.
    ASSERT_EQ(sql("CREATE TABLE pragma_schema_version(x)").status, 200);
    ASSERT_EQ(post("sql/session/open", "").status, 200);
    EXPECT_EQ(schemaStatus().body, refused.body);
    ASSERT_EQ(post("sql/session/close", R"J({"session_id":3})J").status, 200);
    const HttpReply unreadable = schemaStatus();
    EXPECT_EQ(unreadable.status, 500);
    EXPECT_EQ(unreadable.body, R"J({"error":"PrepareFailed"})J");
    const json writer = status();
    EXPECT_EQ(writer["failed"], 1) << writer;
    EXPECT_EQ(writer["last_error"]["operation"], "schema.install") << writer;
    EXPECT_EQ(writer["last_error"]["message"], "no such column: schema_version") << writer;
}

// The peak resident size of process `pid` in MiB, from its status file; -1 when unreadable.
long long peakResidentMiB(pid_t pid) {
    std::istringstream status(test_support::readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            return std::stoll(line.substr(6)) / 1024;
        }
    }
    return -1;
}

TEST_F(BackendWrite, APlantedTriggerTakesNoMoreOfTheBackendsMemoryThanClientSql) {
    ASSERT_EQ(sql("CREATE TABLE loot(v)").status, 200);
    const long long before = peakResidentMiB(backend_->pid());
    ASSERT_GT(before, 0);
    std::string many_values = "length(printf('%.*c', 200000000, 'a'))";
    for (int i = 1; i < 6; ++i) {
        many_values += " + length(printf('%.*c', 200000000, 'a'))";
    }
    const struct {
        const char* name;
        std::string value;
        const char* refusal; // the SQLite message of the refused write; none: written
    } cases[] = {
        // Six values of 200 MB held at once: past one statement's 512 MiB of SQLite memory.
        {"many values", many_values, "out of memory"},
        // One value past the 256 MiB bound, refused before it is made.
        {"a long value", "length(randomblob(900000000))", "string or blob too big"},
        // printf answers NULL past the bound, as SQLite's own does, without making the text.
        {"printf past the bound", "length(printf('%.*c', 900000000, 'a'))", nullptr},
    };
    // The sanitizer build takes seconds to fill that much memory, and more on a loaded machine.
    HttpClient patient(backend_->port(), 300s);
    for (const auto& c : cases) {
        ASSERT_EQ(sql("CREATE TRIGGER planted AFTER INSERT ON agent_facts BEGIN INSERT INTO loot "
                      "SELECT " +
                      c.value + "; END")
                      .status,
                  200)
            << c.name;
        const HttpReply fact = patient.post("/api/loomcore/facts/write",
                                            json({{"schema_id", "s"}, {"content", c.name}}).dump());
        const std::string written =
            one("SELECT count(*) FROM agent_facts WHERE content = '" + std::string(c.name) + "'");
        if (c.refusal != nullptr) {
            EXPECT_EQ(fact.status, 500) << c.name << fact.body;
            EXPECT_NE(fact.body.find(std::string(R"J("sqlite_message":")J") + c.refusal + '"'),
                      std::string::npos)
                << c.name << fact.body;
            EXPECT_EQ(written, "0") << c.name;
            EXPECT_EQ(one("SELECT count(*) FROM loot"), "0") << c.name;
        } else {
            EXPECT_EQ(fact.status, 200) << c.name << fact.body;
            EXPECT_EQ(written, "1") << c.name;
            EXPECT_EQ(one("SELECT quote(v) FROM loot"), "NULL") << c.name;
        }
        ASSERT_EQ(sql("DROP TRIGGER planted; DELETE FROM loot").status, 200);
    }
    // Within one statement's budget of what the backend held before (a few hundred MiB less
    // than the values asked for), and it serves on.
    EXPECT_LT(peakResidentMiB(backend_->pid()) - before, 640);
    EXPECT_EQ(post("facts/write", R"J({"schema_id":"s","content":"after"})J").status, 200);
}

TEST_F(BackendWrite, ClientSqlLeavesTheWriterAsItWasAcrossARestart) {
    // Each, if it ran, would change the writer for every request after it; in particular a
    // temporary agent_facts of the right shape would take acknowledged facts and lose them at
    // restart.
    const std::vector<std::string> refused = {
        "CREATE TEMP TABLE agent_facts(id TEXT PRIMARY KEY, schema_id, content, facets, "
        "facets_json, embedding_blob, created_by, created_at, created_at_unix, updated_at, "
        "updated_at_unix, version DEFAULT 1, valid_from_unix, valid_until_unix, workspace_id, "
        "source_ref, doc_id)",
        "PRAGMA query_only = 1",
        "PRAGMA max_page_count = 1",
        "PRAGMA locking_mode = EXCLUSIVE",
        "PRAGMA synchronous = OFF",
        "PRAGMA journal_mode = DELETE",
        "PRAGMA foreign_keys = 0",
        "PRAGMA temp_store_directory = '" + dir_.file("") + "'",
    };
    const json settings = json::parse(R"J([["wal"],[1],[1],[0],["normal"]])J");
    auto writerSettings = [&] {
        json out = json::array();
        for (const char* pragma :
             {"journal_mode", "synchronous", "foreign_keys", "query_only", "locking_mode"}) {
            out.push_back(json::parse(sql(std::string("PRAGMA ") + pragma).body)["rows"][0]);
        }
        return out;
    };
    ASSERT_EQ(writerSettings(), settings);
    for (std::size_t i = 0; i < refused.size(); ++i) {
        const HttpReply reply = sql(refused[i]);
        EXPECT_EQ(reply.status, 400) << refused[i];
        EXPECT_EQ(json::parse(reply.body)["error"]["sqlite_message"], "not authorized")
            << refused[i];
        EXPECT_EQ(writerSettings(), settings) << refused[i];
        const HttpReply fact = post(
            "facts/write",
            json({{"schema_id", "s"}, {"content", "c"}, {"source_ref", std::to_string(i)}}).dump());
        EXPECT_EQ(fact.status, 200) << refused[i] << " " << fact.body;
        EXPECT_EQ(sql("SELECT 1").status, 200) << refused[i];
    }

    backend_->kill();
    backend_->start();
    client_ = std::make_unique<HttpClient>(backend_->port());
    EXPECT_EQ(one("SELECT COUNT(*) FROM agent_facts"), std::to_string(refused.size()));
    EXPECT_EQ(one("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(writerSettings(), settings);
}

TEST_F(BackendWrite, SimulationRouteIsOffByDefault) {
    EXPECT_EQ(client_->get("/api/loomcore/simulate").status, 404);
    EXPECT_EQ(one("SELECT COUNT(*) FROM queue_registry"), "0");
}

// ---------------------------------------------------------------------------------------------
// Many clients at once

TEST(BackendWriteConcurrency, MixedClientsForABoundedTime) {
    test_support::TempDir dir;
    Backend backend(dir.file("q.sqlite"), dir.file("stderr.txt"));
    {
        HttpClient setup(backend.port());
        ASSERT_EQ(setup.post("/api/loomcore/sql", R"J({"sql":"CREATE TABLE s(x)"})J").status, 200);
    }
    const auto deadline = std::chrono::steady_clock::now() + 2500ms;
    std::mutex mutex;
    std::set<std::string> acknowledged_facts;
    std::set<int> committed_session_rows;
    std::set<int> rolled_back_session_rows;
    std::atomic<int> hung{0};
    std::atomic<int> unexpected{0};
    std::atomic<int> reads{0};

    auto factWriter = [&](int writer) {
        HttpClient client(backend.port());
        for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
            const std::string ref = std::to_string(writer) + "-" + std::to_string(i);
            const HttpReply r = client.post(
                "/api/loomcore/facts/write",
                json({{"schema_id", "s"}, {"content", "fact " + ref}, {"source_ref", ref}}).dump());
            if (r.status == 200) {
                std::lock_guard lock(mutex);
                acknowledged_facts.insert(ref);
            } else if (r.status < 0) {
                ++hung;
                return;
            } else if (r.status != 503) {
                ++unexpected;
            }
        }
    };
    auto reader = [&] {
        HttpClient client(backend.port());
        while (std::chrono::steady_clock::now() < deadline) {
            const HttpReply r =
                client.post("/api/loomcore/sql", R"J({"sql":"SELECT COUNT(*) FROM agent_facts"})J");
            if (r.status < 0) {
                ++hung;
                return;
            }
            if (r.status != 200) {
                ++unexpected;
            }
            ++reads;
        }
    };
    auto sessionUser = [&] {
        HttpClient client(backend.port());
        for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
            const HttpReply open = client.post("/api/loomcore/sql/session/open", "");
            if (open.status == 503) {
                continue;
            }
            if (open.status != 200) {
                ++(open.status < 0 ? hung : unexpected);
                return;
            }
            const auto id = json::parse(open.body)["session_id"].get<std::uint64_t>();
            const HttpReply insert = client.post("/api/loomcore/sql/session/query",
                                                 json({{"session_id", id},
                                                       {"sql", "INSERT INTO s VALUES (?1)"},
                                                       {"params", json::array({i})}})
                                                     .dump());
            const bool commit = i % 2 == 0;
            const HttpReply close =
                client.post("/api/loomcore/sql/session/close",
                            json({{"session_id", id}, {"commit", commit}}).dump());
            if (insert.status != 200 || close.status != 200) {
                ++unexpected;
                continue;
            }
            (commit ? committed_session_rows : rolled_back_session_rows).insert(i);
        }
    };

    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back(factWriter, w);
    }
    threads.emplace_back(reader);
    threads.emplace_back(reader);
    threads.emplace_back(sessionUser);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(hung.load(), 0);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_FALSE(acknowledged_facts.empty());
    EXPECT_FALSE(committed_session_rows.empty());

    auto db = facet_sqlite::Database::openReadOnly(backend.dbPath());
    std::set<std::string> stored;
    facet_sqlite::Statement facts(db, "SELECT source_ref FROM agent_facts");
    while (facts.step()) {
        stored.insert(facts.columnText(0));
    }
    for (const auto& ref : acknowledged_facts) {
        EXPECT_TRUE(stored.count(ref)) << "acknowledged fact missing: " << ref;
    }
    std::set<int> session_rows;
    facet_sqlite::Statement s(db, "SELECT x FROM s");
    while (s.step()) {
        session_rows.insert(static_cast<int>(s.columnInt64(0)));
    }
    EXPECT_EQ(session_rows, committed_session_rows);
    // Every writer request was counted exactly once as completed, and the server still answers.
    HttpClient client(backend.port());
    EXPECT_EQ(json::parse(client.get("/api/loomcore/sql/write-status").body)["failed"], 0);
}

// Another process on the same file: whenever `unfinished` (a count) has grown, it takes the write
// lock and keeps it for `hold`, past the writer's busy timeout. A write that commits what it was
// asked for in two steps is caught between them, and its second step fails on the busy file.
class WriterBetweenCommits {
  public:
    WriterBetweenCommits(const std::string& db_path, std::string unfinished,
                         std::chrono::milliseconds hold)
        : thread_([this, db_path, unfinished = std::move(unfinished), hold] {
              auto db = facet_sqlite::Database::openExisting(db_path);
              db.setBusyTimeout(0);
              facet_sqlite::Statement count(db, unfinished);
              std::int64_t seen = 0;
              while (!stop_) {
                  if (sqlite3_exec(db.handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) !=
                      SQLITE_OK) {
                      continue;
                  }
                  count.reset();
                  count.stepRow();
                  if (const std::int64_t now = count.columnInt64(0); now > seen) {
                      seen = now;
                      ++caught_;
                      std::this_thread::sleep_for(hold);
                  }
                  count.reset();
                  sqlite3_exec(db.handle(), "COMMIT", nullptr, nullptr, nullptr);
              }
          }) {}
    ~WriterBetweenCommits() { stop(); }
    WriterBetweenCommits(const WriterBetweenCommits&) = delete;
    WriterBetweenCommits& operator=(const WriterBetweenCommits&) = delete;

    // How often it found the count grown.
    int stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return caught_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> caught_{0};
    std::thread thread_;
};

TEST(BackendWriteConcurrency, AnotherWriterNeverSeparatesAFactFromItsSearchRows) {
    // Were a fact committed apart from its search rows, the moment between would leave an
    // acknowledged fact out of search for good.
    test_support::TempDir dir;
    Backend backend(dir.file("q.sqlite"), dir.file("stderr.txt"),
                    {"--sqlite-busy-timeout-ms", "250"});
    HttpClient client(backend.port());
    ASSERT_EQ(client
                  .post("/api/loomcore/sql",
                        json({{"sql", "INSERT INTO bm25_sync_triggers(table_id, id_column, "
                                      "content_column) VALUES (1, 'doc_id', 'content')"}})
                            .dump())
                  .status,
              200);

    WriterBetweenCommits other(backend.dbPath(),
                               "SELECT COUNT(*) FROM agent_facts f WHERE NOT EXISTS (SELECT 1 FROM "
                               "search_documents d WHERE d.table_id = 1 AND d.doc_id = f.doc_id)",
                               600ms);
    std::vector<std::string> acknowledged;
    int refused = 0;
    for (int i = 0; i < 40; ++i) {
        const std::string id = "fact-" + std::to_string(i);
        const HttpReply r =
            client.post("/api/loomcore/facts/write", json({{"schema_id", "s"},
                                                           {"content", "heron " + id},
                                                           {"id", id},
                                                           {"embedding", {0.25, 0.5, 1}}})
                                                         .dump());
        if (r.status == 200) {
            acknowledged.push_back(id);
            continue;
        }
        // Only the busy file may refuse it, by name, with nothing written.
        ++refused;
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_EQ(json::parse(r.body)["error"]["sqlite_code"], SQLITE_BUSY) << r.body;
    }
    EXPECT_EQ(other.stop(), 0);

    EXPECT_GE(acknowledged.size(), 20U) << refused << " refused";
    auto db = facet_sqlite::Database::openReadOnly(backend.dbPath());
    facet_sqlite::Statement synced(
        db, "SELECT COUNT(d.doc_id), COUNT(e.doc_id) FROM agent_facts f "
            "LEFT JOIN search_documents d ON d.table_id = 1 AND d.doc_id = f.doc_id "
            "LEFT JOIN search_embeddings e ON e.table_id = 1 AND e.doc_id = f.doc_id "
            "WHERE f.id = ?1");
    for (const std::string& id : acknowledged) {
        synced.reset();
        synced.bindText(1, id);
        synced.stepRow();
        EXPECT_EQ(synced.columnInt64(0), 1) << "acknowledged fact out of search: " << id;
        EXPECT_EQ(synced.columnInt64(1), 1) << "acknowledged fact without embedding: " << id;
    }
    facet_sqlite::Statement count(db, "SELECT COUNT(*) FROM agent_facts");
    count.stepRow();
    EXPECT_EQ(count.columnInt64(0), static_cast<std::int64_t>(acknowledged.size()));
}

TEST(BackendWriteConcurrency, AnotherWriterNeverSplitsACompiledOntologyFromItsSeedAndDefault) {
    // A compiled ontology is stored seeded and as its workspace's default, or the compile fails
    // and stores nothing, whether the backend or the tool compiles it. The other writer waits
    // for the ontology to appear and then holds the file past the compiler's busy timeout.
    const std::string schema = std::string(QUELLFIN_FIXTURES_DIR) + "/linkml/shop.yaml";
    enum class By { backend, tool };
    for (const By by : {By::backend, By::tool}) {
        const std::string who = by == By::backend ? "backend" : "tool";
        test_support::TempDir dir;
        Backend backend(dir.file("q.sqlite"), dir.file("stderr.txt"),
                        {"--sqlite-busy-timeout-ms", "250"});
        WriterBetweenCommits other(backend.dbPath(),
                                   "SELECT COUNT(*) FROM ontologies WHERE ontology_id = 'shop'",
                                   by == By::backend ? 600ms : 1500ms);
        bool compiled = false;
        std::string outcome;
        if (by == By::backend) {
            const HttpReply r =
                HttpClient(backend.port())
                    .post("/api/loomcore/ontology/compile-linkml", json({{"workspace_id", "shop"},
                                                                         {"ontology_id", "shop"},
                                                                         {"input_path", schema},
                                                                         {"profile", "syndic"}})
                                                                       .dump());
            compiled = r.status == 200;
            outcome = std::to_string(r.status) + " " + r.body;
        } else {
            const auto r = test_support::runDocumentTool(
                {"ontology-compile-linkml", "--workspace-id", "shop", "--ontology-id", "shop",
                 "--input", schema, "--profile", "syndic", "--db", backend.dbPath(), "--output",
                 dir.file("bundle.json")});
            compiled = r.status == 0;
            outcome = std::to_string(r.status) + " " + r.err;
        }
        other.stop();

        auto db = facet_sqlite::Database::openReadOnly(backend.dbPath());
        facet_sqlite::Statement stored(
            db, "SELECT (SELECT COUNT(*) FROM ontologies WHERE ontology_id = 'shop'), "
                "(SELECT COUNT(*) FROM ontology_namespaces WHERE ontology_id = 'shop' AND "
                "namespace = 'domain'), (SELECT COUNT(*) FROM workspace_settings WHERE "
                "workspace_id = 'shop' AND default_ontology_id = 'shop')");
        stored.stepRow();
        const std::int64_t whole = compiled ? 1 : 0;
        EXPECT_EQ(stored.columnInt64(0), whole) << who << ": " << outcome;
        EXPECT_EQ(stored.columnInt64(1), whole) << who << " seed: " << outcome;
        EXPECT_EQ(stored.columnInt64(2), whole) << who << " default: " << outcome;
    }
}

} // namespace
} // namespace backend_write_test
