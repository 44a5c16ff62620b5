// Pattern queries on the PostgreSQL back end through the real backend: first with a fake psql
// that records what it was given and prints canned replies (every reply shape and failure the
// endpoint turns into a status), then against the throw-away server that ctest starts for the
// suites named "Postgres..." (tests/pg/cluster.sh), with the graph function of
// tests/pg/pattern_query_ast.sql answering the AST and options it received.
#include "support/backend_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace backend_graph_pattern_postgres_test {
namespace {

using json = nlohmann::json;

constexpr const char* kPath = "/api/loomcore/graph/pattern-query";
// The reply expected wherever psql ran but gave no usable answer: a bad exit status, blank output,
// a NULL result, an error in the function or no server to reach. It is compared as text, so the
// order of its members counts.
const std::string kUnavailable =
    R"({"error":"postgres_backend_unavailable","message":"PostgresExecutionFailed"})";
// The example with "=" for its IN: an edge query with IN on an entity column is one no plan
// runs, and the PostgreSQL route refuses it before starting psql.
const std::string kRunnableQuery = "WORKSPACE acme\n"
                                   "MATCH (c:Company {name: 'Acme'})-[r:OWNS]->(s:Company)\n"
                                   "WHERE s.confidence >= 0.5 AND r.prop.share > 10\n"
                                   "AND s.entity_type = 'Subsidiary'\n"
                                   "PROJECT c.name, s.name, r.prop.share\n"
                                   "LIMIT 20";
// What kRunnableQuery has to parse to. The literal 0.5 travels as value_number and 10 as
// value_integer, so the AST keeps the two kinds of number apart. The tests parse this string
// before they compare it, so its member order does not matter.
const std::string kRunnableAst =
    R"({"workspace_id":"acme","match":[{"kind":"node","var":"c","type":"Company","name":"Acme"},{"kind":"edge","var":"r","type":"OWNS","direction":"out"},{"kind":"node","var":"s","type":"Company"}],"where":[{"path":"s.confidence","op":">=","value_number":0.5},{"path":"r.prop.share","op":">","value_integer":10},{"path":"s.entity_type","op":"=","value":"Subsidiary"}],"project":["c.name","s.name","r.prop.share"],"limit":20})";

// Our environment without anything that would steer psql or the backend elsewhere.
std::vector<std::string> cleanEnvironment(const std::vector<std::string>& extra) {
    // PGHOST, PSQLRC and their like, set by whoever runs the tests, are dropped here; a test that
    // needs one passes its own value in `extra`.
    return backend_process::childEnvironment(extra, {"PG", "PSQL"});
}

// A backend on a fresh database file in `dir`, with `extra` in its environment.
std::unique_ptr<test_support::BackendProcess> startBackend(const test_support::TempDir& dir,
                                                           const std::string& name,
                                                           const std::vector<std::string>& extra) {
    // The file is prepared by a separate --init-only run, which has to exit with 0 before a server
    // is started on it. That run gets the cleaned environment without `extra`.
    const std::string db = dir.file(name + ".sqlite");
    const auto init = test_support::run({.argv = {QUELLFIN_BACKEND_BIN, "--db", db, "--init-only"},
                                         .env = cleanEnvironment({}),
                                         .cwd = {},
                                         .stdout_path = {},
                                         .stderr_path = {}});
    // ADD_FAILURE and a null return, because the ASSERT macros work only in functions that return
    // void. Callers have to check the pointer: the fixtures do it in SetUp, the tests with
    // ASSERT_NE.
    if (init.status != 0) {
        ADD_FAILURE() << init.err;
        return nullptr;
    }
    // Database, log and working directory all lie in `dir`, so `dir` has to outlive the returned
    // backend. Tests that hold both declare the directory first, which destroys it last.
    auto backend = std::make_unique<test_support::BackendProcess>(
        test_support::BackendSpec{.binary = QUELLFIN_BACKEND_BIN,
                                  .db_path = db,
                                  .log_path = dir.file(name + ".stderr"),
                                  .args = {},
                                  .env = cleanEnvironment(extra),
                                  .cwd = dir.path().string()});
    if (const auto failure = backend->start()) {
        ADD_FAILURE() << *failure;
        return nullptr;
    }
    return backend;
}

// With the default null the "options" member is left out altogether rather than sent as null,
// while "debug" is sent even when it is false.
std::string postgresBody(const std::string& query, const json& options = nullptr,
                         bool debug = false) {
    json body{{"query", query}, {"backend", "postgres"}, {"debug", debug}};
    if (!options.is_null()) {
        body["options"] = options;
    }
    return body.dump();
}

// ---------------------------------------------------------------------------------------------
// A fake psql

class BackendGraphPatternPsql : public ::testing::Test {
  protected:
    // One backend serves the whole suite. The script has to exist before a request arrives, but it
    // reads its mode file at each start, so tests change its behaviour without restarting the
    // backend.
    static void SetUpTestSuite() {
        dir_ = new test_support::TempDir();
        // The path is pasted between single quotes into the shell script, so the script would
        // break on a directory whose name holds a single quote.
        const std::string d = dir_->path().string();
        // Records its arguments, what its descriptors point at and its pid, then answers as the
        // mode file says.
        test_support::writeFile(
            dir_->file("psql"),
            "#!/bin/sh\n"
            "d='" +
                d +
                "'\n"
                "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args\"\n"
                // Listed by a child shell, so the redirection never touches this shell's own
                // descriptors.
                "sh -c 'ls -l /proc/$1/fd > \"$2\"' list $$ \"$d/fds\"\n"
                "echo $$ > \"$d/pid\"\n"
                "case \"$(cat \"$d/mode\")\" in\n"
                "ok) printf '\\r\\n  {\"ok\":1}\\n\\n' ;;\n"
                "status2) printf '{\"ok\":1}'; exit 2 ;;\n"
                "blank) printf ' \\r\\n\\t\\n' ;;\n"
                "flood) head -c 16777217 /dev/zero; exec sleep 600 ;;\n"
                "esac\n");
        ::chmod(dir_->file("psql").c_str(), 0755);
        // PSQL tells the backend which program to run as its client. On failure the released
        // pointer is null, which SetUp reports.
        backend_ = startBackend(*dir_, "fake", {"PSQL=" + dir_->file("psql")}).release();
    }
    // The backend goes before the directory, since its database, its log and the program it runs
    // are in there. Deleting a null pointer does nothing, so this also works after a failed start.
    static void TearDownTestSuite() {
        delete backend_;
        delete dir_;
        backend_ = nullptr;
        dir_ = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use backend_
    // without a check of their own.
    void SetUp() override { ASSERT_NE(backend_, nullptr); }

    // Picks the script's next reply: "ok" wraps its JSON in blank lines and spaces, "status2"
    // prints good JSON but exits with 2, "blank" prints white space alone, and "flood" writes
    // 16777217 bytes, one more than 16 MiB (16 * 1024 * 1024 = 16777216), then sleeps. The sleep
    // is run with exec, so it keeps the pid that the script wrote down. Removing "args" lets a
    // test tell from its presence whether psql has run since this call.
    static void setMode(const std::string& mode) {
        test_support::writeFile(dir_->file("mode"), mode);
        std::filesystem::remove(dir_->file("args"));
    }

    static test_support::TempDir* dir_;
    static test_support::BackendProcess* backend_;
};

test_support::TempDir* BackendGraphPatternPsql::dir_ = nullptr;
test_support::BackendProcess* BackendGraphPatternPsql::backend_ = nullptr;

// Each case is one request on a shared connection, so a failed query must also leave the backend
// able to answer the next one.
TEST_F(BackendGraphPatternPsql, RepliesAndFailuresOfTheClient) {
    struct Case {
        std::string mode;
        std::string query;
        int status;
        std::string reply;
        // Whether the script is expected to have been started, judged by the "args" file it writes
        // first.
        bool ran;
    };
    // This parses, but a condition on n.title is refused with 400, unlike the query without a
    // workspace further down, which gets 500.
    const std::string unsupported = "WORKSPACE acme\nMATCH (n:Company)\nWHERE n.title = 'x'\n"
                                    "PROJECT n.name";
    // The expected {"ok":1} lacks the white space the script prints around it, so the reply is
    // trimmed on the way. "status2" shows that the exit status outweighs good output. Cases that
    // must not start psql use mode "ok": had it been started, the reply would have been a 200.
    const Case cases[] = {
        {"ok", kRunnableQuery, 200, R"({"ok":1})", true},
        {"status2", kRunnableQuery, 503, kUnavailable, true},
        {"blank", kRunnableQuery, 503, kUnavailable, true},
        {"flood", kRunnableQuery, 500, R"({"error":"StreamTooLong"})", true},
        {"ok", unsupported, 400, R"({"error":"unsupported_query","message":"UnsupportedQuery"})",
         false},
        // Valid, but no plan runs it: refused before the client starts, as the SQLite route does.
        {"ok", "WORKSPACE acme\nMATCH (n:Company)\nWHERE n.name IN ('x')\nPROJECT n.name", 400,
         R"({"error":"unsupported_query","message":"UnsupportedQuery"})", false},
        {"ok", "MATCH (n:Company)\nPROJECT n.name", 500, R"({"error":"MissingWorkspace"})", false},
    };
    test_support::HttpClient client(backend_->port());
    for (const Case& c : cases) {
        setMode(c.mode);
        // Without this a case could read the pid left by the case before it and pass on a process
        // that is long gone.
        std::filesystem::remove(dir_->file("pid"));
        const auto reply = client.post(kPath, postgresBody(c.query));
        EXPECT_EQ(reply.status, c.status) << c.mode << " " << c.query;
        EXPECT_EQ(reply.body, c.reply) << c.mode << " " << c.query;
        EXPECT_EQ(std::filesystem::exists(dir_->file("args")), c.ran) << c.mode << " " << c.query;
        if (c.ran) {
            // Killed where needed and reaped in every case: the pid is gone, not a zombie.
            const pid_t pid = std::stoi(test_support::readFile(dir_->file("pid")));
            // Signal 0 delivers nothing and only asks whether the pid exists. After "flood" the
            // process would still be asleep for 600 seconds, so a vanished pid there means that
            // the backend ended it.
            EXPECT_EQ(::kill(pid, 0), -1) << c.mode;
            // ESRCH means that no process has this pid; EPERM would also make kill return -1, but
            // for a process that is still there.
            EXPECT_EQ(errno, ESRCH) << c.mode;
        }
    }
}

// A program that cannot be started gives 500 with the name of the error, which sets it apart from
// the 503 for a psql that ran without a usable answer. Taking away the execute bits gives
// AccessDenied, moving the file away gives FileNotFound.
TEST_F(BackendGraphPatternPsql, AProgramThatCannotStartIsNamed) {
    test_support::HttpClient client(backend_->port());
    setMode("ok");
    const std::string program = dir_->file("psql");
    ::chmod(program.c_str(), 0644);
    const auto denied = client.post(kPath, postgresBody(kRunnableQuery));
    ::chmod(program.c_str(), 0755);
    std::filesystem::rename(program, dir_->file("psql.away"));
    const auto missing = client.post(kPath, postgresBody(kRunnableQuery));
    // Both replies are collected and the script is back in place before anything is checked,
    // because the other tests of the suite share it.
    std::filesystem::rename(dir_->file("psql.away"), program);
    EXPECT_EQ(denied.status, 500);
    EXPECT_EQ(denied.body, R"({"error":"AccessDenied"})");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body, R"({"error":"FileNotFound"})");
    // setMode removed this file before the two attempts, so its absence shows that neither of them
    // ran the script.
    EXPECT_FALSE(std::filesystem::exists(dir_->file("args")));
    // And back in place, it runs again.
    EXPECT_EQ(client.post(kPath, postgresBody(kRunnableQuery)).body, R"({"ok":1})");
}

TEST_F(BackendGraphPatternPsql, TheClientHoldsNoDescriptorButItsThreeStreams) {
    // Keep-alive connections stay open in the backend while psql runs; none may reach it.
    test_support::HttpClient other(backend_->port());
    // The answered request makes sure that this connection is really open in the backend, and
    // `other` stays in scope while psql runs.
    ASSERT_EQ(other.get("/health").status, 200);
    test_support::HttpClient client(backend_->port());
    setMode("ok");
    // A fatal check, since "fds" is written only when the script runs; otherwise a listing from an
    // earlier test might be read below.
    ASSERT_EQ(client.post(kPath, postgresBody(kRunnableQuery)).body, R"({"ok":1})");
    const std::string listing = test_support::readFile(dir_->file("fds"));
    std::map<int, std::string> targets;
    std::size_t start = 0;
    // Takes the listing apart line by line. Lines without an arrow, such as the "total" line of
    // ls, are skipped.
    for (std::size_t end = listing.find('\n'); end != std::string::npos;
         end = listing.find('\n', start)) {
        const std::string line = listing.substr(start, end - start);
        start = end + 1;
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) {
            continue;
        }
        // The descriptor number stands between the last blank before the arrow and the arrow
        // itself. In "x 1 -> pipe:[42]" the arrow is found at 3 and the blank at 1, so substr(2,
        // 1) gives "1" and substr(7) gives "pipe:[42]".
        const auto name = line.rfind(' ', arrow - 1);
        targets[std::stoi(line.substr(name + 1, arrow - name - 1))] = line.substr(arrow + 4);
    }
    // Checked first because operator[] on a map would quietly add an empty entry for a missing
    // descriptor.
    ASSERT_TRUE(targets.count(0) && targets.count(1) && targets.count(2)) << listing;
    EXPECT_EQ(targets[0], "/dev/null");
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    // Output comes back through a pipe, while input and error output are /dev/null.
    EXPECT_EQ(targets[1].rfind("pipe:", 0), 0u) << listing;
    EXPECT_EQ(targets[2], "/dev/null");
    // A shell keeps the script it runs open on a descriptor of its own, so numbers above 2 are
    // allowed as long as they are no socket or pipe, the kinds a backend would pass on by
    // accident.
    for (const auto& [fd, target] : targets) {
        if (fd > 2) {
            EXPECT_NE(target.rfind("socket:", 0), 0u) << listing;
            EXPECT_NE(target.rfind("pipe:", 0), 0u) << listing;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The real server

class PostgresBackend : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const std::string socket_dir = test_support::postgresSocketDir(QUELLFIN_PG_DIR);
        if (socket_dir.empty()) {
            // Leaves both pointers null; SetUp then fails each test with a message that says how
            // to get a server.
            return;
        }
        dir_ = new test_support::TempDir();
        // An empty start-up file named through PSQLRC takes the place of the one in the home
        // directory of whoever runs the tests.
        test_support::writeFile(dir_->file("psqlrc"), "");
        // A PGHOST that begins with a slash is the directory of a Unix socket to libpq, so no TCP
        // port is involved.
        backend_ = startBackend(*dir_, "pg",
                                {"PGHOST=" + socket_dir, "PGUSER=quellfin", "PGDATABASE=postgres",
                                 "PSQLRC=" + dir_->file("psqlrc")})
                       .release();
    }
    static void TearDownTestSuite() {
        delete backend_;
        delete dir_;
        backend_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        // A null dir_ means that no server was found, a null backend_ that the backend itself did
        // not start, hence two separate checks.
        ASSERT_NE(dir_, nullptr)
            << "no PostgreSQL server at " << QUELLFIN_PG_DIR
            << ": run the tests through ctest, whose postgres_cluster_start test starts it, after "
               "scripts/install-deps.sh has installed postgresql and postgresql-client";
        ASSERT_NE(backend_, nullptr);
    }

    static test_support::TempDir* dir_;
    static test_support::BackendProcess* backend_;
};

test_support::TempDir* PostgresBackend::dir_ = nullptr;
test_support::BackendProcess* PostgresBackend::backend_ = nullptr;

TEST_F(PostgresBackend, TheFunctionReceivesTheAstAndTheOptionsUnchanged) {
    struct Case {
        std::string query;
        json options;
        bool debug;
        json ast;
        // What the function should see as options: the given ones plus "debug": true when the
        // switch is on, so {"a":1} becomes {"a":1,"debug":true}. No options and no debug arrive as
        // an empty object, not as null.
        json received_options;
    };
    // Characters that JSON has to escape, a two-byte UTF-8 letter, and pieces that look like
    // PostgreSQL dollar quotes and would end a quoted literal early if its tag occurred in the
    // value. The blank after \xa9 matters: a hex escape in C++ swallows every hex digit that
    // follows it.
    const std::string odd = "q\"b\\c\td\x1b\xc3\xa9 $gpq $$ $gpq0123456789abcdef$";
    // In these braces nlohmann makes an object when every element is a pair that starts with a
    // string, and an array otherwise, so {"n.name"} is an array of one. Queries without LIMIT are
    // expected with 100. The last case uses 1e19, beyond the signed 64-bit maximum of
    // 9223372036854775807, and it arrives as a value_number.
    const Case cases[] = {
        {kRunnableQuery, {{"a", 1}}, true, json::parse(kRunnableAst), {{"a", 1}, {"debug", true}}},
        {"WORKSPACE a$$b\nMATCH (n:T {name: '" + odd +
             "'})\nWHERE n.name = '$$'\n"
             "AND n.metadata.k = '" +
             odd + "'\nPROJECT n.name",
         nullptr,
         false,
         {{"workspace_id", "a$$b"},
          {"match", {{{"kind", "node"}, {"var", "n"}, {"type", "T"}, {"name", odd}}}},
          {"where",
           {{{"path", "n.name"}, {"op", "="}, {"value", "$$"}},
            {{"path", "n.metadata.k"}, {"op", "="}, {"value", odd}}}},
          {"project", {"n.name"}},
          {"limit", 100}},
         json::object()},
        // A list travels in a hop query, the one plan that takes IN.
        {"WORKSPACE w\nMATCH (a:T {name: 'x'})-[r:R]->(b:T)\nWHERE r.relation_type IN ('$gpq', '" +
             odd + "')\nHOPS 1..2\nPROJECT b.name",
         nullptr,
         false,
         {{"workspace_id", "w"},
          {"match",
           {{{"kind", "node"}, {"var", "a"}, {"type", "T"}, {"name", "x"}},
            {{"kind", "edge"}, {"var", "r"}, {"type", "R"}, {"direction", "out"}},
            {{"kind", "node"}, {"var", "b"}, {"type", "T"}}}},
          {"where", {{{"path", "r.relation_type"}, {"op", "IN"}, {"value_list", {"$gpq", odd}}}}},
          {"project", {"b.name"}},
          {"limit", 100},
          {"hops", {{"min", 1}, {"max", 2}}}},
         json::object()},
        {"WORKSPACE w\nMATCH (n:T)\nWHERE n.confidence > 1e19\nPROJECT n.name\nLIMIT 3",
         nullptr,
         true,
         json::parse(
             R"({"workspace_id":"w","match":[{"kind":"node","var":"n","type":"T"}],"where":[{"path":"n.confidence","op":">","value_number":10000000000000000000}],"project":["n.name"],"limit":3})"),
         {{"debug", true}}},
    };
    test_support::HttpClient client(backend_->port());
    for (const Case& c : cases) {
        const auto reply = client.post(kPath, postgresBody(c.query, c.options, c.debug));
        // Fatal, so that an error reply is shown as it is instead of being searched for members it
        // lacks.
        ASSERT_EQ(reply.status, 200) << reply.body;
        const json answer = json::parse(reply.body);
        EXPECT_EQ(answer["backend"], "postgres");
        EXPECT_EQ(answer["ast"], c.ast) << reply.body;
        EXPECT_EQ(answer["options"], c.received_options) << reply.body;
    }
}

TEST_F(PostgresBackend, NoAnswerIsAnUnavailableBackEnd) {
    // The query is harmless; the options make the function fail. The last one holds a zero
    // character, which jsonb cannot store, and gives the string length 3 because the literal would
    // otherwise end after "a".
    const std::string query = "WORKSPACE w\nMATCH (n:T)\nPROJECT n.name";
    test_support::HttpClient client(backend_->port());
    // A NULL result, an error raised in the function, and options PostgreSQL refuses as jsonb.
    for (const json& options :
         {json{{"null", true}}, json{{"fail", true}}, json{{"text", std::string("a\0b", 3)}}}) {
        const auto reply = client.post(kPath, postgresBody(query, options));
        EXPECT_EQ(reply.status, 503) << options.dump();
        EXPECT_EQ(reply.body, kUnavailable) << options.dump();
    }
    // No server where psql looks: a stopped server leaves no socket behind.
    test_support::TempDir nowhere;
    test_support::writeFile(nowhere.file("psqlrc"), "");
    // Its PGHOST is an empty socket directory. The backend has to start all the same, since only
    // the query needs the server.
    const auto stopped = startBackend(nowhere, "stopped",
                                      {"PGHOST=" + nowhere.path().string(), "PGUSER=quellfin",
                                       "PGDATABASE=postgres", "PSQLRC=" + nowhere.file("psqlrc")});
    ASSERT_NE(stopped, nullptr);
    test_support::HttpClient stopped_client(stopped->port());
    const auto reply = stopped_client.post(kPath, postgresBody(query));
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, kUnavailable);
}

// A start-up file of the user the backend runs as must not change what psql prints: the reply
// would be a table, or carry psql's timing, under status 200.
TEST_F(PostgresBackend, TheClientsStartUpFileIsNotRead) {
    const std::string socket_dir = test_support::postgresSocketDir(QUELLFIN_PG_DIR);
    test_support::TempDir dir;
    // Each of these settings would spoil the output: aligned columns, headings and footers, and a
    // line with the time taken.
    test_support::writeFile(dir.file("psqlrc"),
                            "\\pset format aligned\n\\pset tuples_only off\n\\timing on\n");
    const auto started = startBackend(dir, "psqlrc",
                                      {"PGHOST=" + socket_dir, "PGUSER=quellfin",
                                       "PGDATABASE=postgres", "PSQLRC=" + dir.file("psqlrc")});
    ASSERT_NE(started, nullptr);
    test_support::HttpClient client(started->port());
    const auto reply = client.post(kPath, postgresBody(kRunnableQuery));
    ASSERT_EQ(reply.status, 200) << reply.body;
    // A table, or JSON followed by a timing line, is not valid JSON; accept says so without
    // throwing as parse would.
    ASSERT_TRUE(json::accept(reply.body)) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["ast"], json::parse(kRunnableAst));
    // The error path is tried under the same start-up file, as it must still end in 503.
    const auto failed = client.post(kPath, postgresBody(kRunnableQuery, json{{"fail", true}}));
    EXPECT_EQ(failed.status, 503) << failed.body;
}

TEST_F(PostgresBackend, ConcurrentQueriesEachGetTheirOwnAnswer) {
    constexpr int kQueries = 8;
    // Sized up front, so each thread writes an element of its own and no lock or reallocation is
    // involved.
    std::vector<test_support::HttpReply> replies(kQueries);
    std::vector<std::thread> threads;
    for (int i = 0; i < kQueries; ++i) {
        // `i` is captured by value because the loop changes it; the rest is by reference and stays
        // valid until the joins below. Each thread has its own client, hence its own connection.
        threads.emplace_back([&, i] {
            test_support::HttpClient client(backend_->port(), std::chrono::seconds(60));
            replies[i] = client.post(kPath, postgresBody("WORKSPACE w" + std::to_string(i) +
                                                         "\nMATCH (n:T)\nPROJECT n.name"));
        });
    }
    // All threads are joined before the first ASSERT, since returning with a joinable std::thread
    // would end the whole program.
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < kQueries; ++i) {
        ASSERT_EQ(replies[i].status, 200) << replies[i].body;
        // The function echoes the AST, so a reply handed to the wrong request would show another
        // workspace number.
        EXPECT_EQ(json::parse(replies[i].body)["ast"]["workspace_id"], "w" + std::to_string(i));
    }
}

} // namespace
} // namespace backend_graph_pattern_postgres_test
