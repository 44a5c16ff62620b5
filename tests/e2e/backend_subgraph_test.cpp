// End-to-end tests of the subgraph route: the real backend on a loopback port over the small graph
// fixture, read over plain sockets (so the reply heads can be checked) and by an event-source
// client that is not ours.
#include "support/backend_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <string>
#include <vector>

namespace backend_subgraph_test {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The parts of a reply the tests compare. A reply without a complete head leaves status at -1 and
// the strings empty, so the check of the status fails in the test itself.
struct Reply {
    int status = -1;
    std::string content_type;
    std::string content_length;
    std::string body;
};

// Finds a header by searching for a line break, the name and a colon with one space, so a name
// matches only at the start of a line and never inside another header's value. The match is
// case-sensitive: callers pass lower-case names and get an empty string if the head spells them
// otherwise.
std::string headerValue(std::string_view head, std::string_view name) {
    const std::string needle = "\r\n" + std::string(name) + ": ";
    const auto at = head.find(needle);
    if (at == std::string_view::npos) {
        return {};
    }
    const auto start = at + needle.size();
    // The value runs to the next line break, so the head passed in must still hold the one that
    // ends its last header.
    return std::string(head.substr(start, head.find("\r\n", start) - start));
}

// One request on a connection of its own, read until the server closes it.
Reply exchange(std::uint16_t port, std::string_view method, const std::string& target) {
    // "Connection: close" makes the end of the connection mark the end of the reply. A POST
    // carries the two bytes "{}" that its Content-Length announces; other methods end at the blank
    // line.
    const std::string request = std::string(method) + " " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                (method == "POST" ? "Content-Length: 2\r\n\r\n{}" : "\r\n");
    const std::string raw = test_support::exchangeRaw(port, request);
    Reply reply;
    const auto end = raw.find("\r\n\r\n");
    // Twelve characters are the length of "HTTP/1.1 200", the least that the status digits below
    // need.
    if (raw.size() < 12 || end == std::string::npos) {
        return reply;
    }
    // "HTTP/1.1 " takes nine characters, so the three digits of the status start at offset 9.
    reply.status = std::stoi(raw.substr(9, 3));
    // The blank line starts at `end`; two more characters keep the line break of the last header,
    // which headerValue() needs to find where that value stops.
    const std::string_view head(raw.data(), end + 2);
    reply.content_type = headerValue(head, "content-type");
    reply.content_length = headerValue(head, "content-length");
    reply.body = raw.substr(end + 4);
    return reply;
}

constexpr const char* kEventStream = "text/event-stream; charset=utf-8";
constexpr const char* kJson = "application/json; charset=utf-8";

// One backend and one database serve the whole suite. The tests send only GET, HEAD and a POST
// that is refused, so none depends on what another did before it.
class BackendSubgraph : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The order matters: the constructor yields the path, the shell loads the graph into that
        // file, and start() comes last so that the first request already sees the rows.
        backend_ = new backend_process::ServedDatabase("graph.sqlite");
        const std::string& db = backend_->dbPath();
        test_support::sqliteShell(
            db, test_support::sqliteRead(std::string(QUELLFIN_FIXTURES_DIR) + "/graph_small.sql"));
        backend_->start();
    }
    static void TearDownTestSuite() {
        delete backend_;
        backend_ = nullptr;
    }

    // `query` brings its own question mark, or is empty for a request without any keys.
    static Reply get(const std::string& query, std::string_view method = "GET") {
        return exchange(backend_->port(), method, "/api/loomcore/graph/subgraph" + query);
    }
    // The JSON array of a request that must succeed.
    static json events(const std::string& query) {
        // The format is appended with "&", so `query` must already hold a key: "?seed_ids=1"
        // becomes "?seed_ids=1&format=json".
        const Reply reply = get(query + "&format=json");
        // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function
        // returning void. If the body is not JSON, the parse below throws and the test fails
        // there.
        EXPECT_EQ(reply.status, 200) << query << "\n" << reply.body;
        EXPECT_EQ(reply.content_type, kJson) << query;
        return json::parse(reply.body);
    }
    // Besides collecting the kinds, this checks that the sequence numbers count up from 0 without
    // a gap, so each test that calls it checks the numbering too.
    static std::vector<std::string> kinds(const json& list) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i]["seq"], i);
            out.push_back(list[i]["kind"]);
        }
        return out;
    }

    static backend_process::ServedDatabase* backend_;
};

backend_process::ServedDatabase* BackendSubgraph::backend_ = nullptr;

using Kinds = std::vector<std::string>;

// Compares the whole stream byte for byte: the retry line, then each event with its id counted
// from 0. With no hops only the seed and the closing event remain.
TEST_F(BackendSubgraph, EventStreamBytesOfOneSeed) {
    const Reply reply = get("?seed_ids=1&hops=0");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, kEventStream);
    EXPECT_EQ(
        reply.body,
        "retry: 1000\n"
        "id: 0\n"
        "event: seed_node\n"
        R"(data: {"entity":{"entity_id":1,"name":"Acme","entity_type":"Company","confidence":1,)"
        R"("metadata_json":"{\"country\":\"DE\",\"label\":\"ACME Corp\"}","deprecated_at":null,)"
        R"("created_at":1700000000}})"
        "\n\n"
        "id: 1\n"
        "event: done\n"
        R"(data: {"kind":"subgraph","seed_count":1,"hops":0,"node_count":1,"edge_count":0})"
        "\n\n");

    // HEAD: the same head, no body.
    const Reply head = get("?seed_ids=1&hops=0", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.content_type, kEventStream);
    // HEAD must announce the length that the GET body really had, although it sends none of it.
    EXPECT_EQ(head.content_length, std::to_string(reply.body.size()));
    EXPECT_EQ(head.body, "");
}

// Walks the fixture from entity 1. One hop crosses relation 10 outwards and relation 12 inwards,
// and each edge is followed by the node it reached: three nodes and two edges. The second hop adds
// relation 11 but no node, so the totals become three nodes and three edges.
TEST_F(BackendSubgraph, LevelsOfTheFixtureAsAJsonArray) {
    const Reply reply = get("?seed_ids=1&hops=1&format=json");
    ASSERT_EQ(reply.status, 200);
    const json one = json::parse(reply.body);
    EXPECT_EQ(kinds(one), (Kinds{"seed_node", "edge", "node", "edge", "node", "done"}));
    EXPECT_EQ(one[1]["payload"]["direction"], "outbound");
    EXPECT_EQ(one[1]["payload"]["relation"]["relation_id"], 10);
    EXPECT_EQ(one[3]["payload"]["direction"], "inbound");
    EXPECT_EQ(one[3]["payload"]["relation"]["relation_id"], 12);
    EXPECT_EQ(one[3]["payload"]["source"]["entity_id"], 3);
    EXPECT_EQ(one[4]["payload"]["entity"]["name"], "Gamma");
    // The relation and Gamma's confidence exactly as written, and the payloads inserted as they
    // are.
    EXPECT_NE(reply.body.find(
                  R"("relation":{"relation_id":10,"workspace_id":"acme","relation_type":"OWNS",)"
                  R"("source_id":1,"target_id":2,"valid_from_unix":null,"valid_to_unix":null,)"
                  R"("confidence":0.8999999761581421,"deprecated_at":null,"run_id":null,)"
                  R"("patch_id":null,"metadata_json":"{}","created_at":1700000000})"),
              std::string::npos)
        << reply.body;
    EXPECT_NE(reply.body.find(R"("name":"Gamma","entity_type":"Company",)"
                              R"("confidence":0.8999999761581421,)"),
              std::string::npos);
    EXPECT_TRUE(reply.body.ends_with(
        R"({"seq":5,"kind":"done","payload":{"kind":"subgraph","seed_count":1,"hops":1,)"
        R"("node_count":3,"edge_count":2}}])"))
        << reply.body;

    const json two = events("?seed_ids=1&hops=2");
    EXPECT_EQ(kinds(two), (Kinds{"seed_node", "edge", "node", "edge", "node", "edge", "done"}));
    EXPECT_EQ(two[5]["payload"]["relation"]["relation_id"], 11);
    EXPECT_EQ(two[5]["payload"]["direction"], "outbound");
    EXPECT_EQ(two[5]["payload"]["depth"], 2);
    // The json type keeps its members sorted by name, so this dump starts with "edge_count", while
    // the reply text checked above starts with "kind".
    EXPECT_EQ(two[6]["payload"].dump(),
              R"({"edge_count":3,"hops":2,"kind":"subgraph","node_count":3,"seed_count":1})");
    // Without "hops" two levels.
    EXPECT_EQ(events("?seed_ids=1"), two);
}

TEST_F(BackendSubgraph, QueryKeys) {
    // Builds a list of exactly 100 ids, the longest one accepted: "1" and 99 times ",1". One more
    // makes 101 and is refused below, so repeated ids count towards the limit.
    std::string hundred = "1";
    for (int i = 1; i < 100; ++i) {
        hundred += ",1";
    }
    struct Case {
        std::string query;
        int status;
        std::string error; // the message of a 400, the error of any other failure
    };
    // The values sit just past the limits: 4294967296 is 2^32, one more than 32 unsigned bits
    // hold, and 11 hops fail where 10 pass below. An unknown seed is a MissingRow when no
    // workspace is given, and also when it is "NIL" or empty.
    const Case failures[] = {
        {"", 400, "BadRequest"},
        {"?seed_ids=", 400, "BadRequest"},
        {"?seed_ids=,,", 400, "BadRequest"},
        {"?seed_ids=7,x", 400, "BadRequest"},
        {"?seed_ids=4294967296", 400, "BadRequest"},
        {"?seed_ids=" + hundred + ",1", 400, "BadRequest"},
        {"?seed_ids=1&hops=11", 400, "BadRequest"},
        {"?seed_ids=1&hops=-1", 400, "BadRequest"},
        {"?seed_ids=1&hops=abc", 400, "BadRequest"},
        {"?seed_ids=1&hops=", 400, "BadRequest"},
        // Keys are checked in order: the seed list before the hops, both before the workspace.
        {"?seed_ids=x&hops=99&workspace_id=%21%21", 400, "BadRequest"},
        {"?seed_ids=1&workspace_id=%21%21", 400, "InvalidWorkspaceId"},
        {"?seed_ids=999", 500, "MissingRow"},
        {"?seed_ids=999&workspace_id=NIL", 500, "MissingRow"},
        {"?seed_ids=999&workspace_id=", 500, "MissingRow"},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.query);
        const Reply reply = get(c.query);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.content_type, kJson);
        const json body = json::parse(reply.body);
        // Failures have two shapes: a 400 carries a code, a message and the request's path and
        // query, any other failure only the error's name.
        if (c.status == 400) {
            EXPECT_EQ(body["error"]["code"], "bad_request");
            EXPECT_EQ(body["error"]["message"], c.error);
            EXPECT_EQ(body["path"], "/api/loomcore/graph/subgraph");
            // The query is echoed without its question mark. The empty case is split off because
            // substr(1) on an empty string throws.
            EXPECT_EQ(body["query"], c.query.empty() ? "" : c.query.substr(1));
        } else {
            EXPECT_EQ(reply.body, R"({"error":")" + c.error + R"("})");
        }
    }

    struct Seeds {
        std::string query;
        Kinds kinds;
        std::vector<int> seeds;
    };
    // Pluses decode to spaces, which are trimmed around an id or edge type. Of a repeated key the
    // first counts, "ACME" finds the workspace "acme", and an empty edge_types lets no edge
    // through. With a workspace given, a seed not found in it is left out instead of failing.
    const Seeds accepted[] = {
        {"?seed_ids=" + hundred + "&hops=0", {"seed_node", "done"}, {1}},
        {"?seed_ids=+1+,+2&hops=0", {"seed_node", "seed_node", "done"}, {1, 2}},
        {"?seed_ids=1&seed_ids=2&hops=0", {"seed_node", "done"}, {1}},
        {"?seed_ids=999&workspace_id=acme", {"done"}, {}},
        {"?seed_ids=1&workspace_id=ACME&hops=0", {"seed_node", "done"}, {1}},
        {"?seed_ids=1&workspace_id=other&hops=0", {"done"}, {}},
        {"?seed_ids=1&edge_types=", {"seed_node", "done"}, {1}},
        {"?seed_ids=1&hops=1&edge_types=SUPPLIES,+nothing",
         {"seed_node", "edge", "node", "done"},
         {1}},
        {"?seed_ids=1&hops=10", {"seed_node", "edge", "node", "edge", "node", "edge", "done"}, {1}},
    };
    for (const Seeds& c : accepted) {
        SCOPED_TRACE(c.query);
        const json list = events(c.query);
        EXPECT_EQ(kinds(list), c.kinds);
        std::vector<int> seeds;
        for (const auto& event : list) {
            if (event["kind"] == "seed_node") {
                seeds.push_back(event["payload"]["entity"]["entity_id"]);
            }
        }
        EXPECT_EQ(seeds, c.seeds);
    }
    // The count is of the ids as listed, 100, although the same list yields a single seed_node
    // event above.
    EXPECT_EQ(events("?seed_ids=" + hundred + "&hops=0").back()["payload"]["seed_count"], 100);

    // Only the exact word selects the array.
    for (const char* format : {"JSON", "sse", ""}) {
        const Reply reply = get(std::string("?seed_ids=1&hops=0&format=") + format);
        EXPECT_EQ(reply.status, 200) << format;
        EXPECT_EQ(reply.content_type, kEventStream) << format;
        EXPECT_TRUE(reply.body.starts_with("retry: 1000\nid: 0\n")) << format;
    }

    const Reply post = get("?seed_ids=1", "POST");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.body, R"({"error":"MethodNotAllowed"})");
}

TEST_F(BackendSubgraph, AnotherEventSourceClientReadsTheSameEvents) {
    const std::string script = backend_->dir().file("read_events.js");
    test_support::writeFile(script, R"js(
const EventSource = require('eventsource');
const seen = [];
const source = new EventSource(process.argv[2]);
for (const kind of ['seed_node', 'edge', 'node', 'done']) {
  source.addEventListener(kind, (e) => {
    seen.push({id: e.lastEventId, event: e.type, data: e.data});
    if (kind === 'done') {
      source.close();
      process.stdout.write(JSON.stringify(seen), () => process.exit(0));
    }
  });
}
source.onerror = (e) => {
  process.stderr.write('event source error: ' + JSON.stringify(e) + '\n');
  process.exit(2);
};
setTimeout(() => { process.stderr.write('no done event\n'); process.exit(3); }, 20000);
)js");
    const std::string query = "?seed_ids=1,3&hops=2";
    // The script exits with 0 only once the done event has come and its output is written, with 2
    // on a source error and with 3 after 20 s without a done event.
    const auto outcome = test_support::run(
        {.argv = {"/usr/bin/nodejs", script,
                  "http://127.0.0.1:" + std::to_string(backend_->port()) +
                      "/api/loomcore/graph/subgraph" + query},
         .env = test_support::inheritedEnvironment({"NODE_PATH="}, {"NODE_PATH=/usr/share/nodejs"}),
         .cwd = {},
         .stdout_path = {},
         .stderr_path = {}});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const json read = json::parse(outcome.out);
    const Reply array = get(query + "&format=json");
    ASSERT_EQ(array.status, 200);
    // In their written member order, so that the comparison below sees the order too.
    const ordered_json list = ordered_json::parse(array.body);
    // Equal sizes are asserted first, since the loop indexes both lists with the same i.
    ASSERT_EQ(read.size(), list.size()) << outcome.out;
    ASSERT_GT(list.size(), 2U);
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        // An event source hands ids over as strings, so the number in the array is turned into
        // text for the comparison.
        EXPECT_EQ(read[i]["id"], std::to_string(list[i]["seq"].get<int>()));
        EXPECT_EQ(read[i]["event"], list[i]["kind"]);
        EXPECT_EQ(ordered_json::parse(read[i]["data"].get<std::string>()), list[i]["payload"]);
    }
}

} // namespace
} // namespace backend_subgraph_test
