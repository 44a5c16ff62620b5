// End-to-end tests of the ontology read routes: the real backend on a loopback port over a file
// whose schema it installed and whose rows the sqlite3 shell loaded from the small ontology
// fixture. Every reply of the suite must parse as JSON.
#include "store/facet_sqlite.hpp"
#include "support/backend_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace backend_ontology_views_test {
namespace {

using facet_sqlite::Database;
using json = nlohmann::json;

// The whole reply of one request sent with "connection: close", head and body as bytes.
std::string exchange(std::uint16_t port, const std::string& request) {
    return test_support::exchangeRaw(port, request, 5000);
}

// Expected inspect reply for an ontology with no workspace and no contents. It is compared as
// bytes, so key order and the absence of spaces are part of the contract. Empty collections appear
// as [] rather than being left out, and an ontology with nothing in it still counts as intact: ok
// is true with both counts at 0.
constexpr const char* kInspectG =
    R"({"ontology_id":"g","workspace_id":null,"name":"G","version":"1.0.0","source_kind":"constructed","frozen":false,"metadata":{},"namespaces":[],"dimensions":[],"values":[],"entity_types":[],"edge_types":[],"integrity":{"ok":true,"missing_namespace_dimensions":0,"missing_dimension_values":0}})";

// A fragment without outer braces, so that the same text can be spliced into both the inspect and
// the taxonomy reply of a::o. Value 9 comes before value 10, which is numeric order; sorted as
// text, "10" would come first. Value 10 names 9 as its parent, while dimension x sits in namespace
// "lost", which the inspect reply does not list among its namespaces.
constexpr const char* kTaxonomyA =
    R"("dimensions":[{"namespace":"lost","dimension":"x","value_type":"text","is_multi":false,"hierarchy_kind":"flat","metadata":{}},{"namespace":"n","dimension":"d","value_type":"text","is_multi":true,"hierarchy_kind":"tree","metadata":{}}],)"
    R"("values":[{"namespace":"n","dimension":"d","value_id":9,"value":"nine","parent_value_id":null,"label":null,"metadata":{}},{"namespace":"n","dimension":"d","value_id":10,"value":"ten","parent_value_id":9,"label":"Ten","metadata":{}}])";

// Node and edge ids here are text built from the kind and the type, such as entity_type:a_b, while
// seed ids are plain numbers and may be negative. The seed edge ties back to the seed nodes by
// those numbers: source_id -5 is Ann and target_id 3 is Thing. Person precedes a_b, as in byte
// order, where capitals sort before small letters.
constexpr const char* kGraphA =
    R"({"ontology_id":"a::o","nodes":[{"id":"entity_type:Person","kind":"entity_type","type":"Person","label":"Person","metadata":{}},{"id":"entity_type:a_b","kind":"entity_type","type":"a_b","label":null,"metadata":{}}],)"
    R"("edges":[{"id":"edge_type:knows","kind":"edge_type","type":"knows","source_type":null,"target_type":null,"directed":false,"metadata":{}},{"id":"edge_type:owns","kind":"edge_type","type":"owns","source_type":"Person","target_type":"a_b","directed":true,"metadata":{}}],)"
    R"("seed_nodes":[{"id":-5,"kind":"seed_entity","type":"Person","label":"Ann","metadata":{}},{"id":3,"kind":"seed_entity","type":"a_b","label":"Thing","metadata":{}}],)"
    R"("seed_edges":[{"id":1,"kind":"seed_relation","type":"owns","source_id":-5,"target_id":3,"metadata":{}}]})";

// The list entry of a::o, the one ontology here with metadata that is not empty.
// StoredMetadataIsAlwaysJson overwrites that value in the shared file and has to put back exactly
// {"m":"a"} for this text to match again.
constexpr const char* kOntologyA =
    R"({"ontology_id":"a::o","name":"O","version":"2","source_kind":"import","frozen":true,"metadata":{"m":"a"}})";
// Shares the name "O" with a::o, so the two can be told apart by id but not by name.
constexpr const char* kOntologyB =
    R"({"ontology_id":"b::o","name":"O","version":"1","source_kind":"import","frozen":false,"metadata":{}})";
constexpr const char* kOntologyG =
    R"({"ontology_id":"g","name":"G","version":"1.0.0","source_kind":"constructed","frozen":false,"metadata":{}})";

// The tests of this suite share one running backend and one file, so a test that changes rows must
// restore them before it ends; the others compare whole replies against the fixture's values.
class BackendOntologyViews : public ::testing::Test {
  protected:
    // The order matters: the object supplies the database path, the shell then fills that file,
    // and the server starts last, so it comes up over rows that are already in place.
    static void SetUpTestSuite() {
        backend_ = new backend_process::ServedDatabase("ontology.sqlite");
        test_support::sqliteShell(
            backend_->dbPath(),
            test_support::sqliteRead(std::string(QUELLFIN_FIXTURES_DIR) + "/ontology_views.sql"));
        backend_->start();
    }
    // Resetting the pointer keeps it from dangling once the suite's backend has been destroyed.
    static void TearDownTestSuite() {
        delete backend_;
        backend_ = nullptr;
    }

    // Static, so that it converts to the plain function pointer expectReplies takes. The JSON
    // check is an EXPECT because an ASSERT cannot be used in a function that returns a value; a
    // malformed reply is therefore recorded as a failure and still handed to the caller.
    static test_support::HttpReply get(const std::string& route) {
        test_support::HttpClient client(backend_->port());
        auto reply = client.get("/api/loomcore/" + route);
        EXPECT_TRUE(json::accept(reply.body)) << route << ": " << reply.body;
        return reply;
    }

    // Static because GoogleTest builds a new fixture object for each test, while the backend has
    // to outlive them all.
    static backend_process::ServedDatabase* backend_;
};

backend_process::ServedDatabase* BackendOntologyViews::backend_ = nullptr;

struct Exact {
    const char* route;
    int status;
    // Empty: only the status is checked.
    std::string body;
};

// Sends the cases in order. The checks are EXPECTs, so one wrong reply does not hide the results
// of the cases after it, and the route in the message tells which case failed.
void expectReplies(const std::vector<Exact>& cases,
                   test_support::HttpReply (*get)(const std::string&)) {
    for (const Exact& c : cases) {
        const auto reply = get(c.route);
        EXPECT_EQ(reply.status, c.status) << c.route << "\n" << reply.body;
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body) << c.route;
        }
    }
}

// Uses its own backend, since the shared one has rows loaded. The suite name differs from the
// fixture's because GoogleTest does not let TEST and TEST_F share a suite name.
TEST(BackendOntologyViewsFresh, ListOfAnEmptyDatabase) {
    backend_process::ServedDatabase backend("fresh.sqlite");
    backend.start();
    test_support::HttpClient client(backend.port());
    const auto reply = client.get("/api/loomcore/ontology/list");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"workspace_id":null,"default_ontology_id":null,"ontologies":[]})");
}

// A workspace_id of NULL or an empty one means no filter, just like leaving it out. Other names
// are lowercased, so A answers as "a". An unknown workspace is not an error but an empty list with
// status 200, whereas %21%21, which decodes to "!!", is refused with 400. Workspace b owns an
// ontology and still reports a null default, so owning one does not make it the default.
TEST_F(BackendOntologyViews, ListsByWorkspaceOrAll) {
    // G comes before a::o and b::o, so the full list is not in id order. The filtered lists below
    // hold a single entry and cannot show ordering.
    const std::string all = std::string(R"({"workspace_id":null,"default_ontology_id":null,)") +
                            R"("ontologies":[)" + kOntologyG + "," + kOntologyA + "," + kOntologyB +
                            "]}";
    expectReplies(
        {
            {"ontology/list", 200, all},
            {"ontology/list?workspace_id=NULL", 200, all},
            {"ontology/list?workspace_id=", 200, all},
            {"ontology/list?workspace_id=A", 200,
             std::string(R"({"workspace_id":"a","default_ontology_id":"a::o","ontologies":[)") +
                 kOntologyA + "]}"},
            {"ontology/list?workspace_id=b", 200,
             std::string(R"({"workspace_id":"b","default_ontology_id":null,"ontologies":[)") +
                 kOntologyB + "]}"},
            {"ontology/list?workspace_id=nobody", 200,
             R"({"workspace_id":"nobody","default_ontology_id":null,"ontologies":[]})"},
            {"ontology/list?workspace_id=%21%21", 400, ""},
        },
        get);
}

// The three routes resolve their arguments differently, so a change shared between them can break
// one. Inspect falls back to the workspace's default ontology: a yields a::o, and b, having none,
// yields 404. Taxonomy does not take workspace_id alone and answers 400. Graph does fall back, but
// answers an unknown id with empty arrays and status 200. The text "null" as an id gives 404 on
// taxonomy and 400 on graph. An ontology without a workspace, such as g, can be inspected from
// workspace b.
TEST_F(BackendOntologyViews, ResolutionAndAccess) {
    expectReplies(
        {
            {"ontology/inspect?ontology_id=a::o&workspace_id=b", 403, R"({"error":"Forbidden"})"},
            {"ontology/inspect?ontology_id=a::o", 200, ""},
            {"ontology/inspect?ontology_id=g&workspace_id=b", 200, ""},
            {"ontology/inspect?ontology_id=zz", 404, R"({"error":"NotFound"})"},
            {"ontology/inspect?workspace_id=b", 404, R"({"error":"NotFound"})"},
            {"ontology/inspect?ontology_id=nil", 400,
             R"({"ok":false,"error":{"code":"bad_request","message":"BadRequest"},"path":"/api/loomcore/ontology/inspect","query":"ontology_id=nil"})"},
            {"ontology/inspect?workspace_id=%21%21", 400,
             R"({"ok":false,"error":{"code":"bad_request","message":"InvalidWorkspaceId"},"path":"/api/loomcore/ontology/inspect","query":"workspace_id=%21%21"})"},
            {"ontology/taxonomy?workspace_id=a", 400, ""},
            {"ontology/taxonomy?ontology_id=null", 404, R"({"error":"NotFound"})"},
            {"ontology/taxonomy?ontology_id=a::o&workspace_id=b", 403, R"({"error":"Forbidden"})"},
            {"ontology/taxonomy?ontology_id=g&workspace_id=b", 200,
             R"({"ontology_id":"g","dimensions":[],"values":[]})"},
            {"ontology/graph", 400, ""},
            {"ontology/graph?ontology_id=null", 400, ""},
            {"ontology/graph?workspace_id=b", 404, R"({"error":"NotFound"})"},
            {"ontology/graph?ontology_id=a::o&workspace_id=b", 200, kGraphA},
            {"ontology/graph?ontology_id=a::o&workspace_id=%21%21", 400, ""},
            {"ontology/graph?workspace_id=a", 200, kGraphA},
            {"ontology/graph?ontology_id=unknown", 200,
             R"({"ontology_id":"unknown","nodes":[],"edges":[],"seed_nodes":[],"seed_edges":[]})"},
        },
        get);
    // The prefix is enough to prove which ontology was chosen, as the full body is compared in
    // InspectAndTaxonomyShowWhatIsStored. Its closing quote and comma stop a longer id that begins
    // with a::o from matching.
    const auto by_workspace = get("ontology/inspect?workspace_id=a");
    EXPECT_EQ(by_workspace.status, 200);
    EXPECT_TRUE(by_workspace.body.starts_with(R"({"ontology_id":"a::o",)")) << by_workspace.body;
}

// The integrity block of a::o follows from its own contents: of its two dimensions, d belongs to
// the listed namespace n, while x belongs to "lost", which is not listed. That gives
// missing_namespace_dimensions 1 and ok false. Such a dimension is reported, not dropped from the
// reply.
TEST_F(BackendOntologyViews, InspectAndTaxonomyShowWhatIsStored) {
    expectReplies(
        {
            {"ontology/inspect?ontology_id=g", 200, kInspectG},
            {"ontology/inspect?ontology_id=a::o&workspace_id=a", 200,
             std::string(
                 R"({"ontology_id":"a::o","workspace_id":"a","name":"O","version":"2","source_kind":"import","frozen":true,"metadata":{"m":"a"},)") +
                 R"("namespaces":[{"namespace":"n","label":"N","parent_namespace":null,"metadata":{}}],)" +
                 kTaxonomyA +
                 R"(,"entity_types":[{"entity_type":"Person","label":"Person","metadata":{}},{"entity_type":"a_b","label":null,"metadata":{}}],)"
                 R"("edge_types":[{"edge_type":"knows","directed":false,"source_entity_type":null,"target_entity_type":null,"metadata":{}},{"edge_type":"owns","directed":true,"source_entity_type":"Person","target_entity_type":"a_b","metadata":{}}],)"
                 R"("integrity":{"ok":false,"missing_namespace_dimensions":1,"missing_dimension_values":0}})"},
            {"ontology/taxonomy?ontology_id=a::o", 200,
             std::string(R"({"ontology_id":"a::o",)") + kTaxonomyA + "}"},
        },
        get);
}

// The kind is matched with its case, so Entity gives 400, and it selects where the type is looked
// up: a_b exists as an entity type, but asking for it as an edge gives 404. Edge replies carry
// source_type, target_type and directed, which entity replies lack.
TEST_F(BackendOntologyViews, TypeView) {
    // In this triple a_b appears only inside the subject xA_By, and in different case, so it is
    // listed by a substring match that ignores case. Triple 3 has a_b at the end of its object
    // value instead, so both ends of a triple count.
    const std::string triple_2 =
        R"({"triple_index":2,"subject_kind":"iri","subject":"xA_By","predicate":"p","object_kind":"literal","object_value":"x","object_datatype":"xsd:string","object_language":"en","source_line":"line 2","metadata":{}})";
    const std::string triple_3 =
        R"({"triple_index":3,"subject_kind":"iri","subject":"s","predicate":"rdf:type","object_kind":"iri","object_value":"studio:class:a_b","object_datatype":null,"object_language":null,"source_line":"line 3","metadata":{}})";
    expectReplies(
        {
            {"ontology/type?ontology_id=a::o&kind=entity&type=a_b", 200,
             R"({"ontology_id":"a::o","kind":"entity","type":"a_b","label":null,"metadata":{},"triples":[)" +
                 triple_2 + "," + triple_3 + "]}"},
            {"ontology/type?ontology_id=a::o&kind=edge&type=knows", 200,
             R"({"ontology_id":"a::o","kind":"edge","type":"knows","label":"knows","source_type":null,"target_type":null,"directed":false,"metadata":{},"triples":[]})"},
            {"ontology/type?ontology_id=a::o&kind=edge&type=owns", 200,
             R"({"ontology_id":"a::o","kind":"edge","type":"owns","label":"owns","source_type":"Person","target_type":"a_b","directed":true,"metadata":{},"triples":[]})"},
            {"ontology/type?ontology_id=a::o&kind=Entity&type=a_b", 400, ""},
            {"ontology/type?ontology_id=a::o&kind=entity", 400, ""},
            {"ontology/type?kind=entity&type=a_b", 400, ""},
            {"ontology/type?ontology_id=a::o&kind=entity&type=only_b", 404,
             R"({"error":"NotFound"})"},
            {"ontology/type?ontology_id=a::o&kind=edge&type=a_b", 404, R"({"error":"NotFound"})"},
        },
        get);
}

// Stored metadata texts that are not JSON, or are blank, come out as {} in every view; any JSON
// value comes out as it is stored, since the editors store any; every reply stays JSON.
TEST_F(BackendOntologyViews, StoredMetadataIsAlwaysJson) {
    const char* tables[] = {"ontologies",
                            "ontology_namespaces",
                            "ontology_dimensions",
                            "ontology_values",
                            "ontology_entity_types",
                            "ontology_edge_types",
                            "ontology_entities_raw",
                            "ontology_relations_raw",
                            "ontology_triples_raw"};
    // The list route is narrowed to workspace a because the updates touch a::o alone; the
    // unfiltered list would also return metadata of g and b::o, which keep their own values and
    // would fail the comparison.
    const char* routes[] = {
        "ontology/list?workspace_id=a",
        "ontology/inspect?ontology_id=a::o",
        "ontology/taxonomy?ontology_id=a::o",
        "ontology/type?ontology_id=a::o&kind=entity&type=a_b",
        "ontology/type?ontology_id=a::o&kind=edge&type=owns",
        "ontology/graph?ontology_id=a::o",
    };
    // The last case is the subtle one. Pasted unchecked after "metadata": it would give
    // "metadata":1,"x":2, which still parses, so checking the finished reply would not notice it.
    // The stored text has to be judged on its own, and the expected result is {}. Blanks around a
    // valid object, as in the second case, do no harm.
    const std::pair<std::string, json> cases[] = {
        {"}", json::object()},         {" {\"k\":1} ", json{{"k", 1}}},
        {"[1]", json::array({1})},     {"7", json(7)},
        {"", json::object()},          {" \t\n", json::object()},
        {"1,\"x\":2", json::object()},
    };
    // A second connection to the file the running server reads, so each request below must pick up
    // the rows just updated.
    const Database db = Database::open(backend_->dbPath());
    for (const auto& [stored, expected] : cases) {
        for (const char* table : tables) {
            // SQL cannot bind a table name, so that part is joined into the text from the fixed
            // list above, while the stored value is bound, which lets it contain quotes and line
            // breaks unescaped.
            facet_sqlite::Statement update(
                db, "UPDATE " + std::string(table) +
                        " SET metadata_json = ?1 WHERE ontology_id = 'a::o'");
            update.bindText(1, stored);
            update.stepDone();
        }
        for (const char* route : routes) {
            const auto reply = get(route);
            ASSERT_EQ(reply.status, 200) << route << ": " << reply.body;
            std::size_t seen = 0;
            // A lambda cannot refer to itself by name, so it receives itself as an argument. The
            // return type is spelled out because the recursive call uses it before it could be
            // deduced.
            const auto check = [&](const auto& self, const json& value) -> void {
                if (value.is_object()) {
                    for (const auto& [key, member] : value.items()) {
                        // A metadata value is compared whole and not searched further, so keys
                        // inside the stored JSON are never mistaken for members of the reply.
                        if (key == "metadata") {
                            EXPECT_EQ(member, expected) << route << " with " << stored;
                            ++seen;
                        } else {
                            self(self, member);
                        }
                    }
                } else if (value.is_array()) {
                    for (const auto& element : value) {
                        self(self, element);
                    }
                }
            };
            // json::parse throws on malformed text. The get helper has already recorded that
            // failure, so skipping the walk lets the loop go on.
            if (json::accept(reply.body)) {
                check(check, json::parse(reply.body));
            }
            // Without this, a reply that lost its metadata keys would pass with nothing compared.
            // For a::o, the inspect route has ten: one for the ontology, one namespace, and two
            // each of dimensions, values, entity types and edge types.
            EXPECT_GT(seen, 0U) << route;
        }
    }
    for (const char* table : tables) {
        db.exec("UPDATE " + std::string(table) +
                " SET metadata_json = '{}' WHERE ontology_id = "
                "'a::o'");
    }
    // Must follow the loop, which has just set this row to {} along with the rest.
    db.exec(R"(UPDATE ontologies SET metadata_json = '{"m":"a"}' WHERE ontology_id = 'a::o')");
}

// HEAD answers GET's status and head without the body; POST is refused on every route.
TEST_F(BackendOntologyViews, HeadAndPost) {
    const char* routes[] = {
        "ontology/list",
        "ontology/inspect?ontology_id=g",
        "ontology/taxonomy?ontology_id=g",
        "ontology/type?ontology_id=a::o&kind=entity&type=a_b",
        "ontology/graph?ontology_id=g",
    };
    for (const char* route : routes) {
        const std::string target = std::string("/api/loomcore/") + route;
        // The requests are written by hand so that the replies can be compared as raw bytes. With
        // Connection: close the server ends the connection after its reply, which marks where the
        // reply stops.
        const auto request = [&](const char* method) {
            return std::string(method) + " " + target +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        };
        const std::string got = exchange(backend_->port(), request("GET"));
        const std::string head = exchange(backend_->port(), request("HEAD"));
        const auto end = got.find("\r\n\r\n");
        // Has to stop the test here: if the separator were missing, end + 4 would wrap around to 3
        // and the comparison below would use just "HTT".
        ASSERT_NE(end, std::string::npos) << route << ": " << got;
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << route << ": " << got;
        // The four added bytes keep the blank line that ends the head. Equality also means that
        // HEAD sends the same header lines as GET and nothing after them.
        EXPECT_EQ(head, got.substr(0, end + 4)) << route;

        test_support::HttpClient client(backend_->port());
        const auto post = client.post(target, "{}");
        EXPECT_EQ(post.status, 405) << route;
        EXPECT_EQ(post.body, R"({"error":"MethodNotAllowed"})") << route;
    }
}

} // namespace
} // namespace backend_ontology_views_test
