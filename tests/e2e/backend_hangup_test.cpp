// Work that outlives its clients: a pattern query and a subgraph stream that would each run for a
// long time, or two pattern queries waiting on a slow PostgreSQL client, hold the only two
// connection slots of a backend; once their clients hang up, the work ends, and the next client
// is served. The same for writes, and for requests waiting for a writer that a write without end
// holds.
#include "store/facet_sqlite.hpp"
#include "support/backend_process.hpp"
#include "support/test_support.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace backend_hangup_test {
namespace {

using namespace std::chrono_literals;
using backend_process::HeldRequest;
using backend_process::HttpClient;
using backend_process::HttpReply;
using backend_process::postRequest;
using nlohmann::json;

// A long way beyond what the test waits for, on any machine: each of the 50,000 rows of the
// pattern query reads and parses a 2 MB metadata text (about 2 ms), and the stream walks ten
// levels from 100 seeds through 300,000 relations, one event each.
void writeSlowGraph(const std::string& path) {
    facet_sqlite::Database db = facet_sqlite::Database::open(path);
    db.applyStandaloneSchema();
    db.exec("INSERT INTO workspaces(id, workspace_id) VALUES ('w', 'w')");
    db.exec("BEGIN");
    db.exec("INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, metadata_json) "
            "VALUES (1, 'w', 'Hub', 'hub', '{}'), (2, 'w', 'Big', 'big', '{\"k\":\"' || "
            "hex(zeroblob(1000000)) || '\"}')");
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
            "INSERT INTO graph_relation(workspace_id, relation_type, source_id, target_id) "
            "SELECT 'w', 'R', 1, 2 FROM n");
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
            "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name) "
            "SELECT 100 + i, 'w', 'C', 'c' || i FROM n");
    db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299999) "
            "INSERT INTO graph_relation(workspace_id, relation_type, source_id, target_id) "
            "SELECT 'w', 'S', 101 + i / 10, 101 + (i * 7919) % 30000 FROM n");
    db.exec("COMMIT");
}

int healthStatus(std::uint16_t port) {
    const std::string reply = test_support::exchangeRaw(
        port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 5000);
    return reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : -1;
}

TEST(BackendHangUp, ReadsEndWithTheirClientsAndFreeTheirSlots) {
    test_support::TempDir dir;
    writeSlowGraph(dir.file("q.sqlite"));
    backend_process::Backend backend(dir.file("q.sqlite"), dir.file("stderr.txt"),
                                     {"--max-conns", "2"});

    const std::string query = R"({"query":"WORKSPACE w\nMATCH (a:Hub {name: 'hub'})-[r:R]->)"
                              R"((b:Big)\nWHERE b.metadata.k = 'x'\nPROJECT a.name"})";
    std::string seeds;
    for (int id = 101; id <= 200; ++id) {
        seeds += (seeds.empty() ? "" : ",") + std::to_string(id);
    }
    HeldRequest pattern(backend.port(), "POST /api/loomcore/graph/pattern-query HTTP/1.1\r\nHost: "
                                        "127.0.0.1\r\nContent-Length: " +
                                            std::to_string(query.size()) + "\r\n\r\n" + query);
    HeldRequest stream(backend.port(),
                       "GET /api/loomcore/graph/subgraph?seed_ids=" + seeds +
                           "&hops=10&workspace_id=w HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Both slots are taken while the two run.
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(healthStatus(backend.port()), 503) << backend.log();

    pattern.hangUp();
    stream.hangUp();
    // Generous for a loaded machine; either read alone would run far longer.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int status = -1;
    while ((status = healthStatus(backend.port())) != 200 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(status, 200) << backend.log();
    // Neither failure is answered or logged: nobody was left to read it.
    EXPECT_EQ(backend.log().find("request failed"), std::string::npos) << backend.log();
}

std::vector<pid_t> pidsIn(const std::string& text) {
    std::vector<pid_t> pids;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            break;
        }
        pids.push_back(std::stoi(text.substr(at, end - at)));
        at = end + 1;
    }
    return pids;
}

TEST(BackendHangUp, APostgresQueryEndsItsClientProgramWithItsClient) {
    // A psql that would take 30 seconds to start, through a job that ignores SIGINT as every
    // background job of a script does: only the kill of its whole group ends it.
    test_support::TempDir dir;
    const std::string pids = dir.file("pids");
    test_support::writeFile(dir.file("psql"), "#!/bin/sh\nsleep 30 &\necho $! >> '" + pids +
                                                  "'\necho $$ >> '" + pids + "'\nwait\n");
    ::chmod(dir.file("psql").c_str(), 0755);
    facet_sqlite::Database::open(dir.file("p.sqlite")).applyStandaloneSchema();
    backend_process::Backend backend(dir.file("p.sqlite"), dir.file("stderr.txt"),
                                     {"--max-conns", "2"}, {"PSQL=" + dir.file("psql")});

    const std::string body =
        R"({"query":"WORKSPACE w\nMATCH (n:T)\nPROJECT n.name","backend":"postgres"})";
    const std::string request = "POST /api/loomcore/graph/pattern-query HTTP/1.1\r\nHost: "
                                "127.0.0.1\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    HeldRequest first(backend.port(), request);
    HeldRequest second(backend.port(), request);
    // Both clients run: two pids each (the job's, the script's).
    for (int i = 0; i < 1000 && pidsIn(test_support::readFile(pids)).size() < 4; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    const std::vector<pid_t> started = pidsIn(test_support::readFile(pids));
    ASSERT_EQ(started.size(), 4u) << backend.log();
    ASSERT_EQ(healthStatus(backend.port()), 503) << backend.log();

    first.hangUp();
    second.hangUp();
    // Generous for a loaded machine; the slow client alone would hold both slots for 30 s.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int status = -1;
    while ((status = healthStatus(backend.port())) != 200 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(status, 200) << backend.log();
    for (const pid_t pid : started) {
        while (!test_support::processEnded(pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(test_support::processEnded(pid)) << pid;
    }
    EXPECT_EQ(backend.log().find("request failed"), std::string::npos) << backend.log();
}

// An N-Triples ontology of `classes` classes with a property each, five lines per class: enough
// for its import to hold the writer for seconds under the sanitizers.
void writeLargeOntology(const std::string& path, int classes) {
    const std::string type = "<http://www.w3.org/1999/02/22-rdf-syntax-ns#type>";
    const std::string rdfs = "<http://www.w3.org/2000/01/rdf-schema#";
    std::string text;
    for (int i = 0; i < classes; ++i) {
        const std::string c = "<https://ex.org/o#C" + std::to_string(i) + ">";
        const std::string p = "<https://ex.org/o#p" + std::to_string(i) + ">";
        text += c + " " + type + " <http://www.w3.org/2002/07/owl#Class> .\n";
        if (i > 0) {
            text += c + " " + rdfs + "subClassOf> <https://ex.org/o#C" + std::to_string(i / 2) +
                    "> .\n";
        }
        text += p + " " + type + " <http://www.w3.org/2002/07/owl#ObjectProperty> .\n";
        text += p + " " + rdfs + "domain> " + c + " .\n";
        text += c + " " + rdfs + "label> \"C " + std::to_string(i) + "\" .\n";
    }
    test_support::writeFile(path, text);
}

// Whether a write holds the writer now: a statement on the writer lane waits for the writer, so
// it stays silent for half a second (the probe then hangs up, which ends its wait), or answers
// that the writer is busy.
bool writerHeld(std::uint16_t port) {
    return !test_support::exchangeRaw(port, postRequest("sql", R"({"sql":"PRAGMA user_version"})"),
                                      500)
                .starts_with("HTTP/1.1 200");
}

// Waits until a write of the backend holds the write lock of the database file at `path`: it has
// the writer and its transaction (or statement) has begun, so a hang-up of its client from now on
// is the write's to handle. Asked of the file, not of the backend: a probe through the backend
// takes its silence for a held writer, which a loaded machine gives as well, and its refusal, which
// a connection slot not yet freed gives as well; a client that then hung up before its write began
// would have nothing of it run, ended or counted. With `schema_version_before`, only a write that
// holds the lock once the file's schema has changed from it counts: a work of several
// transactions whose first changes the schema is then past that first one.
bool waitUntilAWriteHasBegun(const std::string& path,
                             std::optional<std::int64_t> schema_version_before = std::nullopt) {
    const facet_sqlite::Database probe = facet_sqlite::Database::open(path);
    probe.setBusyTimeout(0);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (schema_version_before &&
            test_support::scalar(probe, "PRAGMA schema_version") == *schema_version_before) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        const int rc = sqlite3_exec(probe.handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if ((rc & 0xff) == SQLITE_BUSY) {
            return true;
        }
        if (rc != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(probe.handle());
            return false;
        }
        probe.exec("ROLLBACK");
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// Sends `request` on a connection the backend keeps: one it turns away (every slot taken) is
// answered at once and tried again, as the slot of a connection closed just before frees up a
// moment after its close. `request` must get no reply for longer than 300 ms once accepted.
std::unique_ptr<HeldRequest> acceptedRequest(std::uint16_t port, const std::string& request) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
        auto held = std::make_unique<HeldRequest>(port, request);
        pollfd answered{.fd = held->fd(), .events = POLLIN, .revents = 0};
        if (::poll(&answered, 1, 300) == 0 || std::chrono::steady_clock::now() >= deadline) {
            return held;
        }
    }
}

TEST(BackendHangUp, WritesEndWithTheirClientsLeaveNothingAndFreeTheWriter) {
    test_support::TempDir dir;
    writeLargeOntology(dir.file("large.nt"), 4000);
    facet_sqlite::Database::open(dir.file("w.sqlite")).applyStandaloneSchema();
    backend_process::Backend backend(dir.file("w.sqlite"), dir.file("stderr.txt"));
    const std::string endless_script = R"({"sql":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL )"
                                       R"(SELECT x + 1 FROM c) SELECT count(*) FROM c; SELECT 1"})";
    // How each write's client leaves: while the write runs, or while it waits for the writer,
    // which an endless script holds meanwhile (a LinkML schema compiles before it takes the
    // writer).
    enum class HangUp { while_writing, while_waiting };
    struct Case {
        const char* ontology_id;
        const char* route;
        std::string input;
        HangUp hang_up;
    };
    const std::vector<Case> cases = {
        {"g::large", "ontology/import", dir.file("large.nt"), HangUp::while_writing},
        {"g::shop", "ontology/compile-linkml",
         std::string(QUELLFIN_FIXTURES_DIR) + "/linkml/shop.yaml", HangUp::while_waiting},
    };
    HttpClient client(backend.port(), 60s);
    for (const auto& c : cases) {
        const std::string body = R"({"workspace_id":"g","ontology_id":")" +
                                 std::string(c.ontology_id) + R"(","input_path":")" + c.input +
                                 "\"}";
        std::optional<HeldRequest> script;
        if (c.hang_up == HangUp::while_waiting) {
            script.emplace(backend.port(), postRequest("sql", endless_script));
            ASSERT_TRUE(waitUntilAWriteHasBegun(dir.file("w.sqlite"))) << c.route << backend.log();
        }
        HeldRequest write(backend.port(), postRequest(c.route, body));
        if (c.hang_up == HangUp::while_writing) {
            ASSERT_TRUE(waitUntilAWriteHasBegun(dir.file("w.sqlite"))) << c.route << backend.log();
        } else {
            // Time to read the request and compile the schema; the script holds the writer.
            std::this_thread::sleep_for(500ms);
        }
        write.hangUp();
        script.reset();

        // The writer is free again at once: generous for a loaded machine, and far less than
        // the import takes when nothing ends it. Until the ended write has rolled back, a write
        // that waited the busy timeout for the writer is refused without running.
        const auto sent = std::chrono::steady_clock::now();
        HttpReply fact;
        do {
            fact =
                client.post("/api/loomcore/facts/write", R"({"schema_id":"s","content":"after"})");
        } while (fact.status == 503 && std::chrono::steady_clock::now() - sent < 30s);
        EXPECT_EQ(fact.status, 200) << c.route << fact.body;
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 30s) << c.route;
        const HttpReply listed = client.get("/api/loomcore/ontology/list?workspace_id=g");
        EXPECT_EQ(listed.status, 200) << c.route;
        EXPECT_EQ(listed.body.find(c.ontology_id), std::string::npos) << c.route << listed.body;
    }
    // The ontology routes' failures are not counted; the script's interruption is.
    const json status = json::parse(client.get("/api/loomcore/sql/write-status").body);
    EXPECT_EQ(status["failed"], 1) << status;
    EXPECT_EQ(status["last_error"]["message"], "interrupted") << status;
    EXPECT_EQ(backend.log().find("request failed"), std::string::npos) << backend.log();
}

// A write whose client leaves while SQLite is inside long calls keeps nothing, and the writer is
// free soon after. One call of randomblob of 250 MB takes seconds in a single step: the statement
// ends with that call (or, had the client left after the last look, its commit rolls back). A
// statement made of many long calls (60 of 100 MB, a minute or more in all) ends within about one
// of them, not at its end. Two slots: the write and the probe's client, kept for the whole test.
TEST(BackendHangUp, AWriteWhoseClientLeftDuringLongCallsEndsWithinACallAndKeepsNothing) {
    test_support::TempDir dir;
    facet_sqlite::Database::open(dir.file("w.sqlite")).applyStandaloneSchema();
    backend_process::Backend backend(dir.file("w.sqlite"), dir.file("stderr.txt"),
                                     {"--max-conns", "2"});
    HttpClient client(backend.port(), 120s);
    ASSERT_EQ(client.post("/api/loomcore/sql", R"J({"sql":"CREATE TABLE loot(tag, v)"})J").status,
              200);
    // How long one call of `sql` takes now, on the read lane, as loaded as the machine is.
    const auto timeOf = [&](const std::string& sql) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client.post("/api/loomcore/sql", json({{"sql", sql}}).dump()).status, 200);
        return std::chrono::steady_clock::now() - start;
    };
    struct Case {
        const char* name;
        std::string body;
        // The request that counts the rows of it that were kept.
        std::string kept;
        // How long the client stays once the write has begun.
        std::chrono::milliseconds stays;
        // One of the write's many calls, when it has many: the writer must be free within a few
        // of them after the hang-up. A write of one call frees it when that call ends.
        std::optional<std::string> one_of_its_calls;
    };
    const std::string gone = R"({"sql":"SELECT count(*) FROM sqlite_master WHERE name = 'gone'"})";
    const std::vector<Case> cases = {
        {"one statement",
         R"J({"sql":"CREATE TABLE gone AS SELECT length(randomblob(250000000)) AS n"})J", gone, 0ms,
         std::nullopt},
        {"a script",
         R"J({"sql":"CREATE TABLE gone(n); INSERT INTO gone SELECT length(randomblob(250000000))"})J",
         gone, 0ms, std::nullopt},
        {"many long calls",
         R"J({"sql":"INSERT INTO loot(tag, v) WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL )J"
         R"J(SELECT i + 1 FROM c WHERE i < 60) SELECT 'x', sum(length(randomblob(100000000))) )J"
         R"J(FROM c"})J",
         R"({"sql":"SELECT count(*) FROM loot"})", 1000ms, "SELECT length(randomblob(100000000))"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const auto call_before =
            c.one_of_its_calls ? timeOf(*c.one_of_its_calls) : std::chrono::nanoseconds(0);
        const auto write = acceptedRequest(backend.port(), postRequest("sql", c.body));
        ASSERT_TRUE(waitUntilAWriteHasBegun(dir.file("w.sqlite"))) << c.name << backend.log();
        std::this_thread::sleep_for(c.stays);
        write->hangUp();
        const auto left = std::chrono::steady_clock::now();
        HttpReply probe;
        do {
            probe = client.post("/api/loomcore/sql",
                                R"J({"sql":"CREATE TABLE IF NOT EXISTS after(x)"})J");
        } while (probe.status == 503 && std::chrono::steady_clock::now() - left < 60s);
        const auto freed_after = std::chrono::steady_clock::now() - left;
        EXPECT_EQ(probe.status, 200) << c.name << probe.body;
        if (c.one_of_its_calls) {
            // Generous for a loaded machine, whose calls take longer, and far less than the rest
            // of the many calls would take; the probe sees the writer free up to a busy timeout
            // late.
            const auto call = std::max(call_before, timeOf(*c.one_of_its_calls));
            EXPECT_LT(freed_after, 5 * call + 2s)
                << c.name << ": one call took "
                << std::chrono::duration_cast<std::chrono::milliseconds>(call).count() << " ms";
        }
        const HttpReply kept = client.post("/api/loomcore/sql", c.kept);
        EXPECT_EQ(json::parse(kept.body)["rows"], json::parse("[[0]]")) << c.name << kept.body;
        // Each write counts once as failed, ended by the look after its call or by its commit.
        const json status = json::parse(client.get("/api/loomcore/sql/write-status").body);
        EXPECT_EQ(status["failed"], i + 1) << c.name << status;
        const std::string message = status["last_error"]["message"];
        EXPECT_TRUE(message == "interrupted" || message == "constraint failed") << c.name << status;
    }
}

// A database whose every insert into `table` runs for ever: a trigger on it reads a view without
// end. Facts of table 1 get search documents; the workspace "acme" has one raw entity for a graph
// rebuild to project.
void writeEndlessInsert(const std::string& path, const std::string& table) {
    facet_sqlite::Database db = facet_sqlite::Database::open(path);
    db.applyStandaloneSchema();
    db.exec("INSERT INTO workspaces(id, workspace_id) VALUES ('acme', 'acme')");
    db.exec("INSERT INTO ontologies(ontology_id, workspace_id, name) VALUES ('o', 'acme', 'o')");
    db.exec("INSERT INTO entities_raw(workspace_id, ontology_id, entity_id, entity_type, name) "
            "VALUES ('acme', 'o', 1, 'T', 'e1')");
    db.exec("INSERT INTO bm25_sync_triggers(table_id, id_column, content_column) "
            "VALUES (1, 'doc_id', 'content')");
    db.exec("CREATE VIEW endless AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
            "FROM c) SELECT x FROM c");
    db.exec("CREATE TRIGGER endless_insert AFTER INSERT ON " + table +
            " BEGIN SELECT count(*) FROM endless; END");
}

std::string factBody(const std::string& content) {
    return json({{"workspace_id", "acme"}, {"schema_id", "n"}, {"content", content}}).dump();
}

// The client of a fact write whose search document never ends hangs up: the whole write is
// rolled back and the writer is free. Writes waiting behind it meanwhile give up in time, and
// their clients' hang-ups free their slots: nothing needs a restart.
TEST(BackendHangUp, APlantedTriggerNeitherWedgesTheWriterNorKeepsTheSlotsOfItsWaiters) {
    test_support::TempDir dir;
    writeEndlessInsert(dir.file("t.sqlite"), "search_documents");
    // A busy timeout that outlasts opening the waiters' connections one by one.
    backend_process::Backend backend(dir.file("t.sqlite"), dir.file("stderr.txt"),
                                     {"--max-conns", "4", "--sqlite-busy-timeout-ms", "3000"});

    HeldRequest victim(backend.port(), postRequest("facts/write", factBody("victim")));
    ASSERT_TRUE(waitUntilAWriteHasBegun(dir.file("t.sqlite"))) << backend.log();
    {
        // Not behind the victim's write: the status does not wait for the writer.
        HttpClient status(backend.port(), 5s);
        EXPECT_EQ(status.get("/api/loomcore/sql/write-status").status, 200);
    }
    std::vector<std::unique_ptr<HeldRequest>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(acceptedRequest(
            backend.port(), postRequest("facts/write", factBody("waiter " + std::to_string(i)))));
    }
    // The victim and its three waiters take every slot.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(healthStatus(backend.port()), 503) << backend.log();

    for (const auto& waiter : waiters) {
        waiter->hangUp();
    }
    victim.hangUp();
    // Generous for a loaded machine; without an end the victim's write would hold on for ever.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int health = -1;
    while ((health = healthStatus(backend.port())) != 200 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(health, 200) << backend.log();

    // The writer is free: a write on it is served (one that came while the victim's write was
    // still being rolled back is refused once it has waited the busy timeout, and tried again),
    // and with the facts' search sync gone (every new fact would meet the trigger again) a fact
    // is written.
    HttpClient client(backend.port(), 10s);
    HttpReply unsynced;
    do {
        unsynced = client.post("/api/loomcore/sql", R"({"sql":"DELETE FROM bm25_sync_triggers"})");
    } while (unsynced.status == 503 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(unsynced.status, 200) << unsynced.body;
    const HttpReply after = client.post("/api/loomcore/facts/write", factBody("after"));
    EXPECT_EQ(after.status, 200) << after.body;

    // Nothing of the victim stayed (nor of a waiter, none of which was answered).
    const HttpReply stored =
        client.post("/api/loomcore/sql", R"({"sql":"SELECT content FROM agent_facts"})");
    EXPECT_EQ(json::parse(stored.body)["rows"], json::parse(R"([["after"]])")) << stored.body;
    const json status = json::parse(client.get("/api/loomcore/sql/write-status").body);
    EXPECT_EQ(status["last_error"]["operation"], "facts.write") << status;
    EXPECT_EQ(status["last_error"]["message"], "interrupted") << status;
    EXPECT_EQ(backend.log().find("request failed"), std::string::npos) << backend.log();
}

// A graph rebuild whose projection never ends holds the writer: the write status still answers,
// and a write that needs the writer is refused once it has waited the busy timeout, without
// running. Once the rebuild's client hangs up, the same write is served.
TEST(BackendHangUp, WhileARebuildHoldsTheWriterTheStatusAnswersAndWritesAreRefusedInTime) {
    test_support::TempDir dir;
    writeEndlessInsert(dir.file("r.sqlite"), "graph_entity");
    backend_process::Backend backend(dir.file("r.sqlite"), dir.file("stderr.txt"));

    HeldRequest rebuild(backend.port(), postRequest("reindex/graph", R"({"workspace_id":"acme"})"));
    ASSERT_TRUE(waitUntilAWriteHasBegun(dir.file("r.sqlite"))) << backend.log();
    HttpClient client(backend.port(), 10s);
    const HttpReply status = client.get("/api/loomcore/sql/write-status");
    EXPECT_EQ(status.status, 200);
    if (status.status == 200) {
        const json body = json::parse(status.body);
        EXPECT_EQ(body["failed"], 0) << status.body;
        EXPECT_EQ(body["busy_timeout_ms"], 1000) << status.body;
    }
    const HttpReply refused = client.post("/api/loomcore/facts/write", factBody("refused"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, R"({"error":"server overloaded"})");
    // Refused before it ran, and the rebuild still holds the writer.
    EXPECT_TRUE(writerHeld(backend.port()));

    rebuild.hangUp();
    HttpReply served;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        served = client.post("/api/loomcore/facts/write", factBody("served"));
    } while (served.status == 503 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(served.status, 200) << served.body;
    const HttpReply stored =
        client.post("/api/loomcore/sql", R"({"sql":"SELECT content FROM agent_facts"})");
    EXPECT_EQ(json::parse(stored.body)["rows"], json::parse(R"([["served"]])")) << stored.body;
}

// A schema status puts back stopwords changed by hand, and so fires the triggers planted on
// their table: it installs on the writer, under the writer's rules. A trigger that reaches what
// client SQL may not is refused; one that runs without end stops with its client, which leaves
// once the install is putting the stopwords back (past the transaction of the schema's structure,
// which commits before and changes the schema). Either way nothing of it is kept and the writer
// is free for the next write. Without the trigger the same status puts the stopwords back.
TEST(BackendHangUp, ASchemaStatusInstallsOnTheWriterUnderTheWritersRules) {
    test_support::TempDir dir;
    facet_sqlite::Database::open(dir.file("s.sqlite")).applyStandaloneSchema();
    backend_process::Backend backend(dir.file("s.sqlite"), dir.file("stderr.txt"));
    HttpClient client(backend.port(), 60s);
    auto sql = [&](const std::string& text) {
        return client.post("/api/loomcore/sql", json({{"sql", text}}).dump());
    };
    auto rowsOf = [&](const std::string& text) { return json::parse(sql(text).body)["rows"]; };
    const std::string changed_stopwords =
        "SELECT count(*) FROM bm25_stopwords WHERE word LIKE '%~'";
    ASSERT_EQ(sql("CREATE TABLE loot(v)").status, 200);
    const struct {
        const char* name;
        const char* trigger_body;
        bool client_leaves;
    } cases[] = {
        {"a refused read", "INSERT INTO loot SELECT sql FROM sqlite_stmt", false},
        {"an endless query",
         "INSERT INTO loot SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
         "SELECT x + 1 FROM c) SELECT x FROM c)",
         true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(sql("UPDATE bm25_stopwords SET word = word || '~' WHERE rowid = (SELECT "
                      "min(rowid) FROM bm25_stopwords)")
                      .status,
                  200);
        ASSERT_EQ(sql(std::string("CREATE TRIGGER planted AFTER INSERT ON bm25_stopwords WHEN NOT "
                                  "EXISTS (SELECT 1 FROM loot) BEGIN ") +
                      c.trigger_body + "; END")
                      .status,
                  200)
            << c.name;
        if (c.client_leaves) {
            const std::int64_t schema_version = json::parse(
                sql("SELECT schema_version FROM pragma_schema_version").body)["rows"][0][0];
            HeldRequest status(
                backend.port(),
                "GET /api/loomcore/schema/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            ASSERT_TRUE(waitUntilAWriteHasBegun(dir.file("s.sqlite"), schema_version))
                << c.name << backend.log();
            status.hangUp();
        } else {
            const HttpReply status = client.get("/api/loomcore/schema/status");
            EXPECT_EQ(status.status, 500) << c.name << status.body;
        }
        // Generous for a loaded machine, far less than a writer held for good. A write that came
        // while the status was still being rolled back is refused once it has waited the busy
        // timeout, and tried again.
        const auto sent = std::chrono::steady_clock::now();
        HttpReply fact;
        do {
            fact = client.post("/api/loomcore/facts/write",
                               json({{"schema_id", "s"}, {"content", c.name}}).dump());
        } while (fact.status == 503 && std::chrono::steady_clock::now() - sent < 30s);
        EXPECT_EQ(fact.status, 200) << c.name << fact.body;
        EXPECT_EQ(rowsOf("SELECT count(*) FROM loot"), json::parse("[[0]]")) << c.name;
        EXPECT_EQ(rowsOf(changed_stopwords), json::parse("[[1]]")) << c.name;
        ASSERT_EQ(sql("DROP TRIGGER planted").status, 200);
    }
    const json writer = json::parse(client.get("/api/loomcore/sql/write-status").body);
    EXPECT_EQ(writer["last_error"]["operation"], "schema.install") << writer;
    EXPECT_EQ(writer["last_error"]["message"], "interrupted") << writer;

    EXPECT_EQ(client.get("/api/loomcore/schema/status").status, 200);
    EXPECT_EQ(rowsOf(changed_stopwords), json::parse("[[0]]"));
}

} // namespace
} // namespace backend_hangup_test
