// End-to-end tests of the ontology write routes: the real backend on a loopback port, rows read
// back with the sqlite3 shell, and the loaders compared with the tool's commands on the same
// files. Covers the editors' shared gate, what each editor writes, concurrent appends, the
// N-Triples import and the LinkML compile with their refusals, and an import killed part-way.
#include "support/backend_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace backend_ontology_edit_test {
namespace {

namespace fs = std::filesystem;
using backend_process::Backend;
using backend_process::HttpClient;
using backend_process::HttpReply;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
constexpr const char* kSubClassOf = "http://www.w3.org/2000/01/rdf-schema#subClassOf";

// Two workspaces; w owns an open ontology with one dimension and a frozen one, v owns v::o.
constexpr const char* kSeedRows = R"sql(
INSERT INTO workspaces(workspace_id) VALUES ('w'), ('v');
INSERT INTO ontologies(ontology_id, workspace_id, name, frozen) VALUES
  ('w::o', 'w', 'O', 0), ('w::f', 'w', 'F', 1), ('v::o', 'v', 'VO', 0);
INSERT INTO ontology_namespaces(ontology_id, namespace, label) VALUES ('w::o', 'n', 'N'),
  ('w::f', 'n', 'N');
INSERT INTO ontology_dimensions(ontology_id, namespace, dimension) VALUES ('w::o', 'n', 'd'),
  ('w::f', 'n', 'd');
INSERT INTO ontology_triples_raw(ontology_id, triple_index, subject_kind, subject, predicate,
    object_kind, object_value, source_line) VALUES ('v::o', 1, 'iri', 's', 'p', 'iri', 'o', 'l');
)sql";

// Every row the routes can write, in one text: equal texts mean nothing was written.
constexpr const char* kEverything = R"sql(
SELECT 'ns', ontology_id, namespace, label, parent_namespace, metadata_json, NULL, NULL, NULL,
       NULL, NULL, NULL FROM ontology_namespaces UNION ALL
SELECT 'dim', ontology_id, namespace, dimension, value_type, is_multi, hierarchy_kind, metadata_json,
       NULL, NULL, NULL, NULL FROM ontology_dimensions UNION ALL
SELECT 'val', ontology_id, namespace, dimension, value_id, value, parent_value_id, label,
       metadata_json, NULL, NULL, NULL FROM ontology_values UNION ALL
SELECT 'et', ontology_id, entity_type, label, metadata_json, NULL, NULL, NULL, NULL, NULL, NULL,
       NULL FROM ontology_entity_types UNION ALL
SELECT 'edge', ontology_id, edge_type, directed, source_entity_type, target_entity_type,
       metadata_json, NULL, NULL, NULL, NULL, NULL FROM ontology_edge_types UNION ALL
SELECT 'tr', ontology_id, triple_index, subject, predicate, object_value, source_line, NULL, NULL,
       NULL, NULL, NULL FROM ontology_triples_raw UNION ALL
SELECT 'ont', ontology_id, workspace_id, name, version, source_kind, frozen, metadata_json, NULL,
       NULL, NULL, NULL FROM ontologies UNION ALL
SELECT 'ws', workspace_id, default_ontology_id, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
       NULL FROM workspace_settings
ORDER BY 1, 2, 3, 4)sql";

// Replaces every occurrence of `from`, left to right, and resumes after the inserted text, so a
// replacement that contains the pattern is not expanded again. `from` must not be empty: an empty
// pattern matches at each position and the loop would not end.
std::string replace(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// googletest builds a new fixture for each test, so each one has its own directory, database file
// and backend. Tests that need rows call seed() themselves; the others work on what the backend
// created at its start.
class BackendOntologyEdit : public ::testing::Test {
  protected:
    void SetUp() override { start({}); }

    // Starts a backend with extra environment entries. A test may call it again to restart with
    // other settings; the database path stays the same, so rows written before the restart are
    // still there.
    void start(std::vector<std::string> env) {
        // The client goes before the backend it is connected to. The old backend must also be gone
        // before make_unique runs: plain assignment would start the second process while the first
        // still had the same database and stderr file.
        client_.reset();
        backend_.reset();
        backend_ = std::make_unique<Backend>(dir_.file("q.sqlite"), dir_.file("stderr.txt"),
                                             std::vector<std::string>{}, std::move(env));
        client_ = std::make_unique<HttpClient>(backend_->port(), 60s);
    }

    // The sqlite3 shell's output for `sql` on the backend's file, without the last line feed.
    std::string q(const std::string& sql) const { return shell(backend_->dbPath(), sql); }
    // Takes the database path as an argument so that the same query can also be run on the file
    // the command line tool wrote.
    static std::string shell(const std::string& db, const std::string& sql) {
        return test_support::sqliteShell(db, sql);
    }

    HttpReply post(std::string_view route, std::string_view body) {
        return client_->post("/api/loomcore/" + std::string(route), body);
    }
    // The backend's own count of completed writes. In these tests a route that succeeds adds one,
    // while a refused or failed one adds nothing, even if it had already written a row. Writes
    // made through the sqlite3 shell bypass the backend and are not counted.
    std::uint64_t completed() {
        return json::parse(client_->get("/api/loomcore/sql/write-status").body)["completed"];
    }
    // Looks for `body_part` anywhere in the reply. An empty one is found in every body, which
    // leaves the status as the sole check. The failures are non-fatal, so a table of cases runs on
    // to its end.
    void expectReply(const HttpReply& reply, int status, const std::string& body_part,
                     const std::string& label) {
        EXPECT_EQ(reply.status, status) << label << ": " << reply.body;
        EXPECT_NE(reply.body.find(body_part), std::string::npos) << label << ": " << reply.body;
    }
    void seed() { q(kSeedRows); }

    // Members are destroyed in reverse order, so the client goes first, then the backend, then the
    // directory that holds the database. Keep the directory declared first.
    test_support::TempDir dir_;
    std::unique_ptr<Backend> backend_;
    std::unique_ptr<HttpClient> client_;
};

// One valid body per editor, for ontology $O; and the same body with a required text emptied.
struct Editor {
    // The route is relative to the prefix that post() adds. In `empty_text` the emptied member is
    // a different one for each editor; for the edge type it is the ontology id itself, so that
    // text has no $O to replace.
    std::string route;
    std::string body;
    std::string empty_text;
};

// The bodies must be valid for the seeded w::o, since the same texts are first refused with one
// change and later accepted as they are. The value editor relies on the seeded dimension n/d.
// Adding an editor changes the count of six that the gate test expects.
const std::vector<Editor>& editors() {
    static const std::vector<Editor> all = {
        {"ontology/taxonomy/dimension", R"({"ontology_id":"$O","namespace":"n2","dimension":"d2"})",
         R"({"ontology_id":"$O","namespace":"","dimension":"d2"})"},
        {"ontology/taxonomy/value",
         R"({"ontology_id":"$O","namespace":"n","dimension":"d","value_id":5,"value":"five"})",
         R"({"ontology_id":"$O","namespace":"n","dimension":"d","value_id":5,"value":""})"},
        {"ontology/entity-type",
         R"({"ontology_id":"$O","entity_type":"Tenant","parent_entity_type":"Person"})",
         R"({"ontology_id":"$O","entity_type":"","parent_entity_type":"Person"})"},
        {"ontology/edge-type", R"({"ontology_id":"$O","edge_type":"owns"})",
         R"({"ontology_id":"","edge_type":"owns"})"},
        {"ontology/property",
         R"({"ontology_id":"$O","name":"price","kind":"datatype","domain":"Product","range":"number"})",
         R"({"ontology_id":"$O","name":"price","kind":"datatype","domain":"","range":"number"})"},
        {"ontology/triple",
         R"({"ontology_id":"$O","triple_index":3,"subject_kind":"iri","subject":"s","predicate":"p","object_kind":"iri","object_value":"o"})",
         R"({"ontology_id":"$O","triple_index":3,"subject_kind":"iri","subject":"s","predicate":"","object_kind":"iri","object_value":"o"})"},
    };
    return all;
}

// Runs each editor through the refusals, then against an open SQL session, and at last with its
// valid body. The final success shows that the earlier refusals came from the changed part and not
// from a body that could not have worked.
TEST_F(BackendOntologyEdit, EveryEditorRefusesBeforeWritingAnything) {
    seed();
    const std::string before = q(kEverything);
    for (const Editor& e : editors()) {
        // Cases that add a member drop the opening brace with substr(1) and put a new start in
        // front. For the edge type, the extra key gives
        // {"zz":1,"ontology_id":"w::o","edge_type":"owns"}.
        const std::string open = replace(e.body, "$O", "w::o");
        struct Case {
            std::string label;
            std::string body;
            int status;
            std::string reply;
        };
        // The statuses follow where a body fails: 500 with the parser's error name for a wrong
        // shape or member, 400 for a missing body, an empty text or bad metadata, and 404 or 409
        // for the ontology's state. The metadata case sends a valid JSON string whose content, a
        // lone brace, is not JSON.
        const std::vector<Case> cases = {
            {"unknown ontology", replace(e.body, "$O", "w::none"), 404, R"({"error":"NotFound"})"},
            {"frozen", replace(e.body, "$O", "w::f"), 409, R"({"error":"ontology_frozen"})"},
            {"extra key", "{\"zz\":1," + open.substr(1), 500, R"({"error":"UnknownField"})"},
            {"repeated key", "{\"ontology_id\":\"w::o\"," + open.substr(1), 500,
             R"({"error":"DuplicateField"})"},
            {"array body", "[" + open + "]", 500, R"({"error":"UnexpectedToken"})"},
            {"no body", "", 400, "bad_request"},
            {"empty required text", replace(e.empty_text, "$O", "w::o"), 400, "bad_request"},
            {"metadata not JSON", "{\"metadata_json\":\"}\"," + open.substr(1), 400,
             R"("message":"SyntaxError")"},
        };
        for (const Case& c : cases) {
            expectReply(post(e.route, c.body), c.status, c.reply, e.route + " " + c.label);
        }
    }
    // Still zero after seeding too, because seed() writes through the shell and not through the
    // backend.
    EXPECT_EQ(completed(), 0U);
    ASSERT_EQ(post("sql/session/open", "").status, 200);
    // Read after the session is open, so the comparison below holds whether or not opening a
    // session moves the counter.
    const std::uint64_t opened = completed();
    for (const Editor& e : editors()) {
        expectReply(post(e.route, replace(e.body, "$O", "w::o")), 503, "sql_session_busy",
                    e.route + " while a session is open");
    }
    EXPECT_EQ(completed(), opened);
    // This is the first session of a newly started backend, hence id 1. It closes without a
    // commit, so the snapshot that follows must equal the one taken before any request.
    ASSERT_EQ(post("sql/session/close", R"({"session_id":1,"commit":false})").status, 200);
    EXPECT_EQ(q(kEverything), before);

    // Taken again after the close, so that the difference below comes from the six editors alone.
    const std::uint64_t closed = completed();
    for (const Editor& e : editors()) {
        expectReply(post(e.route, replace(e.body, "$O", "w::o")), 200, R"({"ok":true})", e.route);
    }
    EXPECT_EQ(completed(), closed + 6);
}

// Shows which id checks come before the ontology is looked up and which after, then which number
// spellings are accepted.
TEST_F(BackendOntologyEdit, ValueIdsAreCheckedWhereTheyCanBe) {
    seed();
    // An unfinished body that stops after the ontology_id key. Each case appends the id's value,
    // the remaining members and the closing brace.
    const std::string v = R"({"namespace":"n","dimension":"d","value":"x","ontology_id":)";
    struct Case {
        std::string label;
        std::string body;
        int status;
        std::string reply;
    };
    // A negative value_id gives 400 even for a frozen or missing ontology, so it is judged before
    // the lookup. A negative parent gives 409 or 404 there and 400 only on the open ontology, so
    // it is judged after. 4294967296 is 2^32, the smallest number that does not fit in 32 bits.
    const std::vector<Case> cases = {
        {"negative id, frozen", v + R"("w::f","value_id":-1})", 400, "bad_request"},
        {"negative id, missing", v + R"("w::none","value_id":-1})", 400, "bad_request"},
        {"negative parent, frozen", v + R"("w::f","value_id":1,"parent_value_id":-1})", 409,
         "ontology_frozen"},
        {"negative parent, missing", v + R"("w::none","value_id":1,"parent_value_id":-1})", 404,
         "NotFound"},
        {"negative parent", v + R"("w::o","value_id":1,"parent_value_id":-1})", 400, "bad_request"},
        {"id of 33 bits", v + R"("w::o","value_id":4294967296})", 400, "bad_request"},
        {"parent of 33 bits", v + R"("w::o","value_id":1,"parent_value_id":4294967296})", 400,
         "bad_request"},
        {"id with a fraction", v + R"("w::o","value_id":1.5})", 500, "InvalidNumber"},
    };
    const std::string before = q(kEverything);
    for (const Case& c : cases) {
        expectReply(post("ontology/taxonomy/value", c.body), c.status, c.reply, c.label);
    }
    EXPECT_EQ(q(kEverything), before);
    EXPECT_EQ(completed(), 0U);

    // A decimal number inside a string is accepted as an id and stored as the integer 12.
    expectReply(post("ontology/taxonomy/value", v + R"("w::o","value_id":"12"})"), 200, "ok",
                "id as a string");
    // The prefix already holds "value":"x", so adding "value":"y" repeats a member and the request
    // is refused. The next request therefore spells out its whole body instead of using the
    // prefix.
    expectReply(
        post("ontology/taxonomy/value",
             v + R"("w::o","value":"y","value_id":12.0,"parent_value_id":"3","label":"Y"})"),
        500, "DuplicateField", "value given twice");
    expectReply(post("ontology/taxonomy/value",
                     R"({"namespace":"n","dimension":"d","value":"y","ontology_id":"w::o",)"
                     R"("value_id":13.0,"parent_value_id":"12","label":"Y"})"),
                200, "ok", "whole number with a fraction");
    // The shell prints NULL as nothing, so the first row, sent without parent or label, ends in
    // two bare separators. 13.0 was stored as 13 and the parent "12" as 12.
    EXPECT_EQ(q("SELECT value_id, value, parent_value_id, label FROM ontology_values ORDER BY 1"),
              "12|x||\n13|y|12|Y");
    // The two accepted values; the request with the repeated member adds nothing.
    EXPECT_EQ(completed(), 2U);
}

// Uses one ontology throughout, and the steps depend on each other: the expected triple positions
// count on every append made earlier in the test.
TEST_F(BackendOntologyEdit, WhatEachEditorWrites) {
    seed();
    // A new ontology without triples, so that the first append can be seen to take position 0.
    q("INSERT INTO ontologies(ontology_id, workspace_id, name) VALUES ('w::e', 'w', 'E')");
    // The namespace does not exist yet. The editor creates it together with the dimension and uses
    // its name as the label.
    ASSERT_EQ(post("ontology/taxonomy/dimension",
                   R"({"ontology_id":"w::e","namespace":"fresh","dimension":"kind"})")
                  .status,
              200);
    // What the dimension gets when the body leaves these members out.
    EXPECT_EQ(q("SELECT value_type, hierarchy_kind, is_multi, metadata_json FROM "
                "ontology_dimensions WHERE ontology_id = 'w::e'"),
              "text|flat|0|{}");
    EXPECT_EQ(q("SELECT namespace, label FROM ontology_namespaces WHERE ontology_id = 'w::e'"),
              "fresh|fresh");

    const std::string tenant =
        R"({"ontology_id":"w::e","entity_type":"Tenant","parent_entity_type":"Person"})";
    ASSERT_EQ(post("ontology/entity-type", tenant).status, 200);
    // The same request again is not recognised as a repeat: it appends a second, equal triple at
    // the next position.
    ASSERT_EQ(post("ontology/entity-type", tenant).status, 200);
    // The part of the row after its position. Plain names from the body are stored with a
    // studio:class: prefix, and source_line names the route in place of a line from a file.
    const std::string sub = std::string("|iri|studio:class:Tenant|") + kSubClassOf +
                            "|iri|studio:class:Person|studio:/ontology/entity-type";
    const std::string triples = "SELECT triple_index, subject_kind, subject, predicate, "
                                "object_kind, object_value, source_line FROM ontology_triples_raw "
                                "WHERE ontology_id = 'w::e' ORDER BY triple_index";
    EXPECT_EQ(q(triples), "0" + sub + "\n1" + sub);

    // One property becomes three triples at the next free positions, 2 to 4: its type, its domain
    // and its range. The range "number" is stored as xsd:decimal, and neither the null label nor
    // the required flag adds a triple.
    ASSERT_EQ(
        post(
            "ontology/property",
            R"({"ontology_id":"w::e","name":"price","kind":"datatype","domain":"Product","range":"number","label":null,"required":true})")
            .status,
        200);
    EXPECT_EQ(q("SELECT triple_index, subject, object_value, object_datatype IS NULL FROM "
                "ontology_triples_raw WHERE ontology_id = 'w::e' AND triple_index >= 2 "
                "ORDER BY triple_index"),
              "2|studio:property:price|http://www.w3.org/2002/07/owl#DatatypeProperty|1\n"
              "3|studio:property:price|studio:class:Product|1\n"
              "4|studio:property:price|http://www.w3.org/2001/XMLSchema#decimal|1");
    EXPECT_EQ(q("SELECT predicate FROM ontology_triples_raw WHERE ontology_id = 'w::e' AND "
                "triple_index = 2"),
              kRdfType);

    const std::string object_kind =
        R"({"ontology_id":"$O","name":"owns","kind":"Object","domain":"A","range":"B"})";
    expectReply(post("ontology/property", replace(object_kind, "$O", "w::e")), 400, "bad_request",
                "kind with a capital");
    // The same bad kind on the frozen ontology gives 409, so the kind is checked after the
    // ontology's state.
    expectReply(post("ontology/property", replace(object_kind, "$O", "w::f")), 409,
                "ontology_frozen", "kind with a capital, frozen");
    // The search is case-sensitive and "Object" occurs once in the body, as the kind, so no other
    // member changes. Besides its triples, an object property also writes an edge type from its
    // domain to its range.
    ASSERT_EQ(
        post("ontology/property", replace(replace(object_kind, "$O", "w::e"), "Object", "object"))
            .status,
        200);
    EXPECT_EQ(q("SELECT edge_type, directed, source_entity_type, target_entity_type FROM "
                "ontology_edge_types WHERE ontology_id = 'w::e'"),
              "owns|1|A|B");

    const std::string raw =
        R"({"ontology_id":"w::e","triple_index":$I,"subject_kind":"$K","subject":"s","predicate":"p","object_kind":"literal","object_value":"v","object_datatype":"xsd:int"})";
    // This route takes the position from the caller, here as a string, and may leave a gap:
    // nothing needs to exist between the earlier triples and 20.
    ASSERT_EQ(post("ontology/triple", replace(replace(raw, "$I", "\"20\""), "$K", "iri")).status,
              200);
    EXPECT_EQ(q("SELECT object_datatype, object_language IS NULL, source_line FROM "
                "ontology_triples_raw WHERE ontology_id = 'w::e' AND triple_index = 20"),
              "xsd:int|1|studio:/ontology/triple");
    // An append takes the highest position plus one and does not fill gaps, so after 20 comes 21.
    ASSERT_EQ(post("ontology/entity-type", tenant).status, 200);
    EXPECT_EQ(q("SELECT max(triple_index) FROM ontology_triples_raw WHERE ontology_id = 'w::e'"),
              "21");

    const std::string count = "SELECT count(*) FROM ontology_triples_raw";
    const std::string stored = q(count);
    // The kind passes the route's own checks and is refused by the database when the insert runs,
    // which is why the reply is 500 and not 400. The row count shows that nothing was stored.
    expectReply(post("ontology/triple", replace(replace(raw, "$I", "30"), "$K", "uri")), 500,
                "StepFailed", "subject kind the store refuses");
    EXPECT_EQ(q(count), stored);

    // A raw triple at the last position: the next append must fail rather than replace it. The
    // type row written before the triple stays.
    ASSERT_EQ(
        post("ontology/triple", replace(replace(raw, "$I", "9223372036854775807"), "$K", "iri"))
            .status,
        200);
    const std::uint64_t done = completed();
    // 9223372036854775807 is 2^63 - 1, the largest integer SQLite can store, so the highest
    // position plus one does not exist.
    expectReply(
        post("ontology/entity-type",
             R"({"ontology_id":"w::e","entity_type":"Late","parent_entity_type":"Person"})"),
        500, "ValueOutOfRange", "append after the last position");
    // The subject is still the one from the raw triple, so the failed append did not overwrite
    // that row.
    EXPECT_EQ(
        q("SELECT subject FROM ontology_triples_raw WHERE triple_index = 9223372036854775807"),
        "s");
    EXPECT_EQ(q("SELECT count(*) FROM ontology_entity_types WHERE entity_type = 'Late'"), "1");
    // The counter stays put although the type row was written: a request that fails part-way is
    // not a completed write.
    EXPECT_EQ(completed(), done);
}

// Each append must read the highest position and write the next as one step. If two clients could
// read the same maximum, they would aim at the same position.
TEST_F(BackendOntologyEdit, ConcurrentAppendsTakeDistinctPositions) {
    seed();
    q("INSERT INTO ontologies(ontology_id, workspace_id, name) VALUES ('w::c', 'w', 'C')");
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; ++i) {
        // `i` is captured by value because the loop changes it while the threads run. The other
        // captures are references, which is sound because the threads are joined before the test
        // returns.
        clients.emplace_back([&, i] {
            // One client per thread; the fixture's client is not shared between them.
            HttpClient client(backend_->port(), 60s);
            const std::string body = json({{"ontology_id", "w::c"},
                                           {"entity_type", "T" + std::to_string(i)},
                                           {"parent_entity_type", "P"}})
                                         .dump();
            // An append that waited the busy timeout for the writer, held by the others, is
            // refused without running; its client tries again.
            const auto deadline = std::chrono::steady_clock::now() + 120s;
            HttpReply r;
            do {
                // Sent at least once. Only the exact overload reply is tried again, so any other
                // failure ends the loop and shows up as fewer than 32 successes. Sending again
                // cannot add a second triple, since the overloaded request did not run.
                r = client.post("/api/loomcore/ontology/entity-type", body);
            } while (r.status == 503 && r.body == R"({"error":"server overloaded"})" &&
                     std::chrono::steady_clock::now() < deadline);
            if (r.status == 200) {
                ++ok;
            }
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(ok, 32);
    // 32 rows with 32 subjects from position 0 to 31. An append that replaced another one would
    // lower the counts, and a skipped position would raise the maximum.
    EXPECT_EQ(q("SELECT count(*), count(DISTINCT subject), min(triple_index), max(triple_index) "
                "FROM ontology_triples_raw WHERE ontology_id = 'w::c'"),
              "32|32|0|31");
}

// ---------------------------------------------------------------------------------------------
// N-Triples import

constexpr const char* kThreeLines =
    "<http://ex.org/Person> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> "
    "<http://www.w3.org/2002/07/owl#Class> .\n"
    "<http://ex.org/Employee> <http://www.w3.org/2000/01/rdf-schema#subClassOf> "
    "<http://ex.org/Person> .\n"
    "<http://ex.org/knows> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> "
    "<http://www.w3.org/2002/07/owl#ObjectProperty> .";

// The rows an import writes, each tagged with its table and padded with NULL, because UNION ALL
// needs the same number of columns everywhere. relations_raw is read without a filter, so a
// relation from any source would show up.
constexpr const char* kImportRows =
    "SELECT 'tr', triple_index, subject, predicate, object_value, source_line FROM "
    "ontology_triples_raw WHERE ontology_id = 'w::nt' UNION ALL "
    "SELECT 'ont', ontology_id, name, version, source_kind, metadata_json FROM ontologies WHERE "
    "ontology_id = 'w::nt' UNION ALL "
    "SELECT 'et', entity_type, label, metadata_json, NULL, NULL FROM ontology_entity_types WHERE "
    "ontology_id = 'w::nt' UNION ALL "
    "SELECT 'edge', edge_type, directed, metadata_json, NULL, NULL FROM ontology_edge_types WHERE "
    "ontology_id = 'w::nt' UNION ALL "
    "SELECT 'rel', edge_type, external_id, NULL, NULL, NULL FROM relations_raw "
    "ORDER BY 1, 2, 3";

// `extra` goes in just before the closing brace and must start with a comma. The path is pasted in
// without JSON escaping, so it must contain no quotes or backslashes.
std::string importBody(const std::string& path, const std::string& extra = "") {
    return R"({"workspace_id":"W","ontology_id":"w::nt","input_path":")" + path + "\"" + extra +
           "}";
}

// Imports one file three times, plain, with graph relations and merged, and compares the first
// result with the tool's.
TEST_F(BackendOntologyEdit, ImportMatchesTheToolAndReplacesOrMerges) {
    const std::string file = dir_.file("three.nt");
    test_support::writeFile(file, kThreeLines);
    // Cut off before the last number, so each check appends its own ending. The counts follow the
    // file: Person is the class, knows the object property, and Employee under Person the one
    // relation. The last line has no line feed and is counted as well.
    const std::string summary =
        R"({"ontology_id":"w::nt","triples":3,"classes":1,"object_properties":1,"datatype_properties":0,"ontology_relations":1,"graph_relations":)";
    const HttpReply first = post("ontology/import", importBody(file));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, summary + "0}");

    // The tool's import on a database of its own gives the same reply and the same rows.
    const std::string tool_db = dir_.file("tool.sqlite");
    const auto tool =
        test_support::runDocumentTool({"ontology-import", "--db", tool_db, "--workspace-id", "W",
                                       "--ontology-id", "w::nt", "--input", file});
    ASSERT_EQ(tool.status, 0) << tool.err;
    // The tool prints the same JSON text followed by a line feed.
    EXPECT_EQ(tool.out, first.body + "\n");
    EXPECT_EQ(q(kImportRows), shell(tool_db, kImportRows));

    // Without "merge" the second import replaces the first, so the summary is unchanged except for
    // the one relation now written to the graph.
    EXPECT_EQ(post("ontology/import", importBody(file, R"(,"materialize_graph":true)")).body,
              summary + "1}");
    // Still three triples, which shows the replacement. Imported positions start at 1, while the
    // editors' appends start at 0.
    EXPECT_EQ(q("SELECT group_concat(triple_index) FROM ontology_triples_raw WHERE ontology_id = "
                "'w::nt'"),
              "1,2,3");
    // The request named the workspace "W", but the relation is stored under the lower-case "w".
    EXPECT_EQ(q("SELECT count(*) FROM relations_raw WHERE workspace_id = 'w'"), "1");
    ASSERT_EQ(post("ontology/import", importBody(file, R"(,"merge":true,"name":"Named")")).status,
              200);
    // A merge keeps the existing triples and adds the file's after them, at 4 to 6. Equal triples
    // are not dropped, so the count doubles.
    EXPECT_EQ(q("SELECT count(*), min(triple_index), max(triple_index) FROM ontology_triples_raw "
                "WHERE ontology_id = 'w::nt'"),
              "6|1|6");
    EXPECT_EQ(q("SELECT name, frozen FROM ontologies WHERE ontology_id = 'w::nt'"), "Named|0");
    // Three imports through the backend; the tool's run wrote to a different file.
    EXPECT_EQ(completed(), 3U);
}

TEST_F(BackendOntologyEdit, ImportRefusals) {
    seed();
    const std::string file = dir_.file("three.nt");
    test_support::writeFile(file, kThreeLines);
    const std::string missing = dir_.file("missing.nt");
    const std::string fifo = dir_.file("fifo.nt");
    // Nothing opens the FIFO for writing, so an ordinary open for reading would block. The 400
    // shows that the route refuses it instead of waiting.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string before = q(kEverything);

    struct Case {
        std::string label;
        std::string body;
        int status;
        std::string reply;
    };
    const auto body = [](const std::string& ontology, const std::string& path,
                         const std::string& workspace = "w") {
        return json({{"workspace_id", workspace}, {"ontology_id", ontology}, {"input_path", path}})
            .dump();
    };
    // The frozen case names a file that does not exist and still gets 409, so the ontology is
    // checked before the file is opened. A missing file or a directory gives 500 with the error's
    // name, while a FIFO or a device gives 400.
    const std::vector<Case> cases = {
        {"frozen and missing", body("w::f", missing), 409, R"({"error":"ontology_frozen"})"},
        {"missing file", body("w::new", missing), 500, R"({"error":"FileNotFound"})"},
        {"FIFO", body("w::new", fifo), 400, "bad_request"},
        {"directory", body("w::new", dir_.path().string()), 500, R"({"error":"IsDir"})"},
        {"device", body("w::new", "/dev/zero"), 400, "bad_request"},
        {"another workspace's ontology", body("v::o", file), 403,
         R"({"error":"WorkspaceMismatch"})"},
        {"empty workspace", body("w::new", file, ""), 400, "bad_request"},
        {"no path", R"({"workspace_id":"w","ontology_id":"w::new"})", 500, "MissingField"},
        {"unknown member", R"({"workspace_id":"w","ontology_id":"o","input_path":"x","format":1})",
         500, "UnknownField"},
    };
    for (const Case& c : cases) {
        expectReply(post("ontology/import", c.body), c.status, c.reply, c.label);
    }
    // Nothing waits on the FIFO: the next write goes through at once.
    EXPECT_EQ(post("facts/write", R"({"schema_id":"s","content":"after"})").status, 200);
    // The snapshot query does not read facts, so the fact written just above does not disturb this
    // comparison.
    EXPECT_EQ(q(kEverything), before);

    // A line of 65535 bytes and its line feed fill the reader's buffer; one byte more is too long
    // and leaves everything as it was.
    const std::string head = "<http://ex.org/s> <http://ex.org/p> \"";
    const std::string tail = "\" .";
    // head is 37 bytes and tail 3, so this puts 65495 letters between them for a line of 65535
    // bytes. The longer line below has 65496.
    const std::string fits = head + std::string(65535 - head.size() - tail.size(), 'a') + tail;
    test_support::writeFile(file, fits + "\n");
    expectReply(post("ontology/import", body("w::long", file)), 200, R"("triples":1)", "65535");
    const std::string imported = q(kEverything);
    test_support::writeFile(file, head + std::string(65536 - head.size() - tail.size(), 'a') +
                                      tail + "\n");
    // Same ontology id as the import that worked, so a replace that deleted the old rows before
    // reading the line would be visible in the snapshot.
    expectReply(post("ontology/import", body("w::long", file)), 500, "StreamTooLong", "65536");
    EXPECT_EQ(q(kEverything), imported);
}

TEST_F(BackendOntologyEdit, FileRoutesNeedTheTokenWhenOneIsSet) {
    // Replaces the backend that SetUp started with one that has the token set. The client still
    // sends none.
    start({"QUELLFIN_API_TOKEN=secret-token-for-tests"});
    const std::string file = dir_.file("three.nt");
    test_support::writeFile(file, kThreeLines);
    // The expected text is empty, so only the status is checked here and in the next request.
    expectReply(post("ontology/import", importBody(file)), 401, "", "import without a token");
    expectReply(post("ontology/compile-linkml",
                     R"({"workspace_id":"W","ontology_id":"w::l","input_path":")" + file + "\"}"),
                401, "", "compile without a token");
    // The shell reads the database file directly and so needs no token.
    EXPECT_EQ(q("SELECT count(*) FROM ontologies WHERE ontology_id IN ('w::nt', 'w::l')"), "0");
}

// ---------------------------------------------------------------------------------------------
// LinkML compile

constexpr const char* kHomeSchema = R"(id: https://example.org/home
name: home
version: 0.3.0
prefixes:
  ex: https://example.org/home/
default_prefix: ex
imports:
  - linkml:types
  - parts
classes:
  Unit:
    description: A flat
  Owner:
    description: Holds units
slots:
  owns:
    domain: Owner
    range: Unit
enums:
  Status:
    permissible_values:
      paid:
      due:
)";

// Saved as parts.yaml next to the main schema, where the import named "parts" is found. The other
// import, linkml:types, gets no file from this test.
constexpr const char* kPartsSchema = R"(id: https://example.org/parts
name: parts
classes:
  Building:
    description: A building
)";

// Goes from refusals, through a successful compile compared with the tool's, to a compile that
// fails afterwards and must leave the good result in place.
TEST_F(BackendOntologyEdit, CompileSeedsTheSyndicProfileAndMatchesTheTool) {
    seed();
    const std::string schema = dir_.file("home.yaml");
    test_support::writeFile(schema, kHomeSchema);
    test_support::writeFile(dir_.file("parts.yaml"), kPartsSchema);
    const auto body = [&](const std::string& extra) {
        return R"({"workspace_id":"W","ontology_id":"w::home","input_path":")" + schema + "\"" +
               extra + "}";
    };
    const std::string before = q(kEverything);
    // The path does not exist either, yet the reply is about the profile, so the profile name is
    // checked before the file is read. The name is case-sensitive.
    expectReply(
        post("ontology/compile-linkml",
             R"({"workspace_id":"W","ontology_id":"o","input_path":"/none","profile":"Syndic"})"),
        400, "bad_request", "profile case");
    expectReply(post("ontology/compile-linkml", body(R"(,"profile":"")")), 400, "bad_request",
                "empty profile");
    expectReply(post("ontology/compile-linkml", body(R"(,"materialize_graph":"yes")")), 500,
                "UnexpectedToken", "flag as text");
    // The order differs from the import route: here the schema is read first, so a missing file is
    // reported even for a frozen ontology. The two requests after this one use a readable schema
    // to reach the ownership and frozen checks.
    expectReply(post("ontology/compile-linkml",
                     R"({"workspace_id":"w","ontology_id":"w::f","input_path":"/none.yaml"})"),
                500, "FileNotFound", "frozen and missing");
    expectReply(post("ontology/compile-linkml",
                     R"({"workspace_id":"w","ontology_id":"v::o","input_path":")" + schema + "\"}"),
                403, R"({"error":"WorkspaceMismatch"})", "another workspace's ontology");
    expectReply(post("ontology/compile-linkml",
                     R"({"workspace_id":"w","ontology_id":"w::f","input_path":")" + schema + "\"}"),
                409, R"({"error":"ontology_frozen"})", "frozen");
    EXPECT_EQ(q(kEverything), before);

    const HttpReply first = post("ontology/compile-linkml", body(R"(,"profile":"syndic")"));
    ASSERT_EQ(first.status, 200) << first.body;
    // Compiling again gives the same reply, counts included, so the second run does not add to the
    // first.
    EXPECT_EQ(post("ontology/compile-linkml", body(R"(,"profile":"syndic")")).body, first.body);
    const json reply = json::parse(first.body);
    EXPECT_EQ(reply["imported"], true);

    const auto tool = test_support::runDocumentTool(
        {"ontology-compile-linkml", "--workspace-id", "W", "--ontology-id", "w::home", "--input",
         schema, "--profile", "syndic", "--db", dir_.file("tool.sqlite"), "--output",
         dir_.file("bundle.json")});
    ASSERT_EQ(tool.status, 0) << tool.err;
    EXPECT_EQ(tool.out, first.body + "\n");

    // With this profile the ontology row holds the profile's values: the version is 1.0.0 although
    // the schema says 0.3.0, and the name is the ontology id and not "home".
    EXPECT_EQ(q("SELECT name, version, source_kind, frozen FROM ontologies WHERE ontology_id = "
                "'w::home'"),
              "w::home|1.0.0|seed|0");
    // The compile also makes the ontology the workspace's default. The workspace is "w" although
    // the request said "W".
    EXPECT_EQ(q("SELECT default_ontology_id FROM workspace_settings WHERE workspace_id = 'w'"),
              "w::home");
    EXPECT_EQ(q("SELECT namespace, label FROM ontology_namespaces WHERE ontology_id = 'w::home' "
                "AND namespace IN ('source', 'domain', 'finance') ORDER BY namespace"),
              "domain|Domaine syndic\nfinance|Finance syndic\nsource|Source documentaire");
    // The CASE has no ELSE and gives NULL for multi-valued dimensions, which group_concat skips.
    // The result reads: nine dimensions, eight of them multi-valued, and document_type the one
    // that is not.
    EXPECT_EQ(q("SELECT count(*), sum(is_multi), group_concat(CASE is_multi WHEN 0 THEN dimension "
                "END) FROM ontology_dimensions WHERE ontology_id = 'w::home' AND namespace IN "
                "('source', 'domain', 'finance') AND dimension IN ('document_type', 'building', "
                "'unit', 'role', 'scenario', 'status', 'decision', 'charge_status', "
                "'payment_status')"),
              "9|8|document_type");
    // The inner query puts the ids in order before they are joined. count(label) skips NULL, so 0
    // means that none of the eight values has a label.
    EXPECT_EQ(q("SELECT group_concat(value_id), count(label) FROM (SELECT value_id, label FROM "
                "ontology_values WHERE ontology_id = 'w::home' AND dimension = 'document_type' "
                "ORDER BY value_id)"),
              "1,2,3,4,5,6,7,8|0");
    // The tool's database holds the same ontology rows.
    const std::string rows =
        "SELECT entity_type FROM ontology_entity_types WHERE ontology_id = 'w::home' UNION ALL "
        "SELECT edge_type FROM ontology_edge_types WHERE ontology_id = 'w::home' UNION ALL "
        "SELECT count(*) FROM ontology_triples_raw WHERE ontology_id = 'w::home' ORDER BY 1";
    EXPECT_EQ(q(rows), shell(dir_.file("tool.sqlite"), rows));

    // The local import is read: without it the compile fails and nothing changes.
    const std::string compiled = q(kEverything);
    fs::remove(dir_.file("parts.yaml"));
    expectReply(post("ontology/compile-linkml", body(R"(,"profile":"syndic")")), 500,
                "FileNotFound", "local import missing");
    EXPECT_EQ(q(kEverything), compiled);
}

TEST_F(BackendOntologyEdit, CompileReadErrors) {
    const std::string big = dir_.file("big.yaml");
    // resize_file needs a file that exists, so an empty one is created first. It is then extended
    // to one byte more than 4 MiB (4194304) without writing the content.
    std::ofstream(big, std::ios::binary).close();
    fs::resize_file(big, 4194305);
    test_support::writeFile(dir_.file("a.yaml"), "imports:\n  - b\n");
    // b names a.yaml with its ending while a names b without one. Both forms must lead to the same
    // files for the cycle to be noticed.
    test_support::writeFile(dir_.file("b.yaml"), "imports:\n  - a.yaml\n");
    const std::string fifo = dir_.file("fifo.yaml");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Reaches the FIFO through an import, so the refusal must cover imported files as well as the
    // one named in the request.
    test_support::writeFile(dir_.file("via.yaml"), "imports:\n  - fifo\n");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"big.yaml", "StreamTooLong"},
        {"a.yaml", "CyclicImport"},
        {"fifo.yaml", "bad_request"},
        {"via.yaml", "bad_request"},
    };
    for (const auto& [name, error] : cases) {
        const HttpReply r = post(
            "ontology/compile-linkml",
            json({{"workspace_id", "w"}, {"ontology_id", "w::x"}, {"input_path", dir_.file(name)}})
                .dump());
        EXPECT_NE(r.body.find(error), std::string::npos) << name << ": " << r.body;
    }
    EXPECT_EQ(q("SELECT count(*) FROM ontologies WHERE ontology_id = 'w::x'"), "0");
    EXPECT_EQ(completed(), 0U);
}

// ---------------------------------------------------------------------------------------------
// Crash

TEST_F(BackendOntologyEdit, ImportKilledPartWayLeavesTheOntologyAsBefore) {
    // A small import first, so that there is a known state to return to. The large one targets the
    // same ontology without "merge", so it deletes these rows inside its transaction.
    const std::string small = dir_.file("three.nt");
    test_support::writeFile(small, kThreeLines);
    ASSERT_EQ(post("ontology/import", importBody(small)).status, 200);
    const std::string before = q(kImportRows);

    // Enough lines that the import is still running when it is killed.
    const std::string big = dir_.file("big.nt");
    {
        // The inner block closes the stream, so the whole file is on disk before the import reads
        // it.
        std::ofstream out(big, std::ios::binary);
        for (int i = 0; i < 400000; ++i) {
            out << "<http://ex.org/s" << i << "> <http://ex.org/p> <http://ex.org/o" << i
                << "> .\n";
        }
    }
    // -1 is no HTTP status, so it cannot be mistaken for a reply. It is atomic because the
    // importing thread writes it.
    std::atomic<int> import_status{-1};
    // The request blocks until the import ends, so it runs on its own thread with its own client
    // while this thread watches for the lock.
    std::thread importer([&] {
        HttpClient client(backend_->port(), 120s);
        import_status = client.post("/api/loomcore/ontology/import", importBody(big)).status;
    });
    // Killed while the import's transaction is open: it holds the write lock, so another
    // connection cannot begin a write. Its page cache keeps the rows in memory until COMMIT, so
    // the file shows nothing else of it.
    const auto writeLocked = [&] {
        sqlite3* probe = nullptr;
        bool locked = false;
        if (sqlite3_open_v2(backend_->dbPath().c_str(), &probe, SQLITE_OPEN_READWRITE, nullptr) ==
            SQLITE_OK) {
            // BEGIN IMMEDIATE asks for the write lock at once, where a plain BEGIN would wait for
            // the first write. A new connection has no busy timeout, so a held lock is reported
            // without delay.
            locked =
                sqlite3_exec(probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY;
            // Gives the lock back if the probe got it; otherwise the probe itself could keep the
            // import from starting. If BEGIN failed there is no transaction, and the resulting
            // error is ignored.
            sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        // Also needed when the open failed, since SQLite usually hands out a handle even then. A
        // null handle is accepted.
        sqlite3_close(probe);
        return locked;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && !writeLocked()) {
        std::this_thread::sleep_for(5ms);
    }
    // Some way into the lines (the replace's deletes are done by then).
    std::this_thread::sleep_for(2s);
    // The kill must come before the join: it ends the connection, which lets the importer's
    // request return. Joining first would wait for the import to finish.
    backend_->kill();
    importer.join();
    // A 200 would mean the transaction was already committed, and the checks below would say
    // nothing about an interrupted import.
    EXPECT_NE(import_status.load(), 200) << "the import ended before it was killed";

    backend_->start();
    // Made anew because the old client belonged to the killed process; the port is asked for again
    // after the restart.
    client_ = std::make_unique<HttpClient>(backend_->port(), 60s);
    // The uncommitted deletes and inserts must both be gone, so the rows are exactly those of the
    // small import.
    EXPECT_EQ(q(kImportRows), before);
    EXPECT_EQ(q("PRAGMA integrity_check"), "ok");
    // A last import shows that the restarted backend can write again and that no lock is left from
    // the killed process.
    EXPECT_EQ(post("ontology/import", importBody(small)).status, 200);
}

} // namespace
} // namespace backend_ontology_edit_test
