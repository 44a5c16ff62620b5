// End-to-end tests of the ontology commands of quellfin-document: the real binary run on
// temporary N-Triples files and databases, with standard output, standard error and exit status
// compared byte for byte.
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tool_ontology_cli_test {
namespace {

using facet_sqlite::Database;
using test_support::expectToolFailure;
using test_support::expectToolSuccess;
using test_support::lines;
using test_support::Outcome;
using test_support::runDocumentTool;
using test_support::scalar;
using test_support::text;

constexpr std::string_view kPeople =
    "# people\n"
    "<a> <b> <c> .\n"
    "\n"
    "<http://ex.org/x> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://ex.org/Person> .\n"
    "<http://ex.org/x> <http://www.w3.org/2000/01/rdf-schema#label> \"caf\\u00e9\"@fr .\n"
    "<abc> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> "
    "<http://www.w3.org/2002/07/owl#Class> .\n";

// The four triples in their input order, without the comment and the blank line, and with the
// escape spelled as it was in the input.
constexpr std::string_view kPeopleExport =
    "<a> <b> <c> .\n"
    "<http://ex.org/x> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://ex.org/Person> .\n"
    "<http://ex.org/x> <http://www.w3.org/2000/01/rdf-schema#label> \"caf\\u00e9\"@fr .\n"
    "<abc> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> "
    "<http://www.w3.org/2002/07/owl#Class> .\n";

class OntologyCli : public ::testing::Test {
  protected:
    std::string file(const std::string& name, std::string_view content) {
        const std::string path = dir_.file(name);
        test_support::writeFile(path, content);
        return path;
    }
    // The options in extra go after the fixed ones, so a test can add "--materialize-graph"
    // without repeating the rest.
    Outcome import(const std::string& workspace, const std::string& ontology,
                   const std::string& path, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"ontology-import", "--db",    db_,
                                         "--workspace-id",  workspace, "--ontology-id",
                                         ontology,          "--input", path};
        args.insert(args.end(), extra.begin(), extra.end());
        return runDocumentTool(args);
    }

    test_support::TempDir dir_;
    // Members are initialised in the order of their declaration, so dir_ must stay above this
    // line. Only the path is made here; the file appears when a command first creates it.
    std::string db_ = dir_.file("db.sqlite");
};

TEST_F(OntologyCli, ImportIntoANewFileAndExport) {
    const std::string nt = file("people.nt", kPeople);
    // Of the four triples, only "<a> <b> <c>" counts as a relation: two of the others are rdf:type
    // statements and one is a label. "<abc>" is the one class. The single graph relation comes
    // from the same triple and is there because of "--materialize-graph".
    expectToolSuccess(
        import("W1", "w1::o", nt, {"--materialize-graph"}),
        "{\"ontology_id\":\"w1::o\",\"triples\":4,\"classes\":1,\"object_properties\":"
        "0,\"datatype_properties\":0,\"ontology_relations\":1,\"graph_relations\":1}\n");
    {
        const Database db = Database::open(db_);
        EXPECT_EQ(lines(db, "SELECT triple_index, metadata_json FROM ontology_triples_raw ORDER "
                            "BY triple_index"),
                  (std::vector<std::string>{"1|'{\"line\":2}'", "2|'{\"line\":4}'",
                                            "3|'{\"line\":5}'", "4|'{\"line\":6}'"}));
        EXPECT_EQ(lines(db, "SELECT object_value, object_language, object_datatype FROM "
                            "ontology_triples_raw WHERE triple_index = 3"),
                  (std::vector<std::string>{"'cafu00e9'|'fr'|NULL"}));
        // Literal ids can be compared only because they come out the same on every run, unlike ids
        // handed out by a counter. A change in how they are derived breaks this check and the
        // next. Both fit the signed 64-bit integers of SQLite.
        EXPECT_EQ(scalar(db, "SELECT relation_id FROM ontology_relations_raw"),
                  842683976294867170LL);
        EXPECT_EQ(text(db, "SELECT entity_type FROM ontology_entities_raw WHERE entity_id = "
                           "3608951213910773953"),
                  "owl_class");
        // The graph has its own small ids. "a" and "c" have no rdf:type and become "owl_resource",
        // and x takes the last part of its type's IRI, "Person". The class "abc" and the label's
        // literal get no row.
        EXPECT_EQ(
            lines(db, "SELECT entity_id, workspace_id, external_id, entity_type FROM "
                      "entities_raw ORDER BY entity_id"),
            (std::vector<std::string>{"1|'w1'|'a'|'owl_resource'", "2|'w1'|'c'|'owl_resource'",
                                      "3|'w1'|'http://ex.org/x'|'Person'"}));
        // The one edge runs from entity 1, "a", to entity 2, "c".
        EXPECT_EQ(lines(db, "SELECT relation_id, source_entity_id, target_entity_id FROM "
                            "relations_raw"),
                  (std::vector<std::string>{"1|1|2"}));
    }
    expectToolSuccess(runDocumentTool({"ontology-export", "--db", db_, "--ontology-id", "w1::o"}),
                      kPeopleExport);
    // With "--output" the same bytes go to the file and standard output stays empty. Naming the
    // format "ntriples" gives the same text as leaving it out.
    const std::string out = dir_.file("out.nt");
    expectToolSuccess(runDocumentTool({"ontology-export", "--db", db_, "--ontology-id", "w1::o",
                                       "--output", out, "--format", "ntriples"}),
                      "");
    EXPECT_EQ(test_support::readFile(out), kPeopleExport);
}

TEST_F(OntologyCli, MalformedLinesFailWithTheirNameAndKeepThePreviousImport) {
    // This import is the state that every failure below has to leave in place.
    expectToolSuccess(
        import("w", "o", file("good.nt", "<s> <p> <o> .\n"), {"--materialize-graph"}),
        "{\"ontology_id\":\"o\",\"triples\":1,\"classes\":0,\"object_properties\":0,"
        "\"datatype_properties\":0,\"ontology_relations\":1,\"graph_relations\":1}\n");
    // Near neighbours differ on purpose. A comment after the dot is trailing content, though a
    // comment on a line of its own is accepted. A dot where the object belongs is an invalid term,
    // but a line that stops there is an unexpected end. The last line ends in a backslash, so it
    // fails as an escape and not as an unclosed literal.
    const struct {
        std::string_view line;
        std::string_view error;
    } cases[] = {
        {"<s> <p> <o> . # note", "TrailingContent"},
        {"<s> <p> <o>", "ExpectedDot"},
        {"<s> <p> .", "InvalidTerm"},
        {"<s> <p>", "UnexpectedEnd"},
        {"\"lit\" <p> <o> .", "InvalidSubject"},
        {"<s> _:p <o> .", "InvalidPredicate"},
        {"<s> <p> <o .", "UnclosedIri"},
        {"<s> <p> \"5\"^^ <dt> .", "InvalidDatatype"},
        {"<s> <p> \"open .", "UnclosedLiteral"},
        {"<s> <p> \"ends\\", "InvalidEscape"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line));
        // A good triple comes before the bad line, so the importer has already read something
        // valid when it fails. The export must then show the old triple alone, neither replaced by
        // "<n> <q> <m>" nor joined with it.
        const std::string nt = file("bad.nt", "<n> <q> <m> .\n" + std::string(c.line) + "\n");
        expectToolFailure(import("w", "o", nt, {"--materialize-graph"}), c.error);
        expectToolSuccess(runDocumentTool({"ontology-export", "--db", db_, "--ontology-id", "o"}),
                          "<s> <p> <o> .\n");
    }
    // The line is well formed and is refused for its length alone: 9 + 70000 + 3 = 70012
    // characters before the line feed.
    const std::string overlong = file("long.nt", "<s> <p> \"" + std::string(70000, 'x') + "\" .\n");
    expectToolFailure(import("w", "o", overlong), "StreamTooLong");
    expectToolFailure(import("w", "o", dir_.file("missing.nt")), "FileNotFound");
    const Database db = Database::open(db_);
    // The failed imports asked for the graph as well, so "n" or "m" here would mean that part of
    // one had been kept.
    EXPECT_EQ(lines(db, "SELECT external_id FROM entities_raw ORDER BY entity_id"),
              (std::vector<std::string>{"'s'", "'o'"}));
}

TEST_F(OntologyCli, RegisterAndWorkspaceOwnership) {
    expectToolSuccess(runDocumentTool({"workspace-create", "--db", db_, "--workspace-id", "w1",
                                       "--label", "Team One"}),
                      "workspace w1 ready\n");
    // The id is derived from the given name: lower case, the accent dropped and the space turned
    // into a hyphen. Registering under the same spelling below has to reach the same workspace.
    expectToolSuccess(
        runDocumentTool({"workspace-create", "--db", db_, "--workspace-id", "Mon Équipe"}),
        "workspace mon-equipe ready\n");
    expectToolSuccess(runDocumentTool({"ontology-register", "--db", db_, "--workspace-id",
                                       "Mon Équipe", "--ontology-id", "team::o", "--name", "Team"}),
                      "ontology team::o registered for workspace mon-equipe\n");
    const std::string nt = file("a.nt", "<s> <p> <o> .\n");
    // No "--materialize-graph" this time, so the ontology relation is counted but graph_relations
    // is 0.
    expectToolSuccess(
        import("w1", "w1::o", nt),
        "{\"ontology_id\":\"w1::o\",\"triples\":1,\"classes\":0,\"object_properties\":"
        "0,\"datatype_properties\":0,\"ontology_relations\":1,\"graph_relations\":0}\n");
    // The import keeps the label that workspace-create stored.
    const Database db = Database::open(db_);
    // Registration was given only an id, a name and a workspace, so the version, source kind,
    // metadata and frozen flag are the defaults it fills in.
    EXPECT_EQ(lines(db, "SELECT workspace_id, version, source_kind, metadata_json, frozen FROM "
                        "ontologies WHERE ontology_id = 'team::o'"),
              (std::vector<std::string>{"'mon-equipe'|'1.0.0'|'constructed'|'{}'|0"}));
    EXPECT_EQ(text(db, "SELECT label FROM workspaces WHERE workspace_id = 'w1'"), "Team One");

    // The connection stays open while the tool runs, and each later query on it sees what the tool
    // has committed by then.
    const auto before = lines(db, "SELECT * FROM ontologies ORDER BY ontology_id");
    // "team::o" belongs to mon-equipe, so neither an import nor a registration from w1 may take it
    // over.
    expectToolFailure(import("w1", "team::o", nt), "WorkspaceMismatch");
    expectToolFailure(runDocumentTool({"ontology-register", "--db", db_, "--workspace-id", "w1",
                                       "--ontology-id", "team::o", "--name", "Mine"}),
                      "WorkspaceMismatch");
    EXPECT_EQ(lines(db, "SELECT * FROM ontologies ORDER BY ontology_id"), before);
    // Triples are in a table of their own, so the unchanged ontologies rows do not prove that the
    // refused import wrote none.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM ontology_triples_raw WHERE ontology_id = "
                         "'team::o'"),
              0);

    // The workspace is given, which leaves the capital letter as the reason: format names are
    // case-sensitive, although workspace ids are not. The next call spells the format correctly
    // but lacks the workspace that a bundle needs.
    expectToolFailure(runDocumentTool({"ontology-export", "--db", db_, "--ontology-id", "w1::o",
                                       "--format", "Bundle", "--workspace-id", "w1"}),
                      "InvalidArguments");
    expectToolFailure(runDocumentTool({"ontology-export", "--db", db_, "--ontology-id", "w1::o",
                                       "--format", "bundle"}),
                      "InvalidArguments");
    // The bundle is the workspace's taxonomies, as "backup-export --scope taxonomies" writes them
    // (that command ends its text with a line feed).
    const auto bundle = runDocumentTool({"ontology-export", "--db", db_, "--ontology-id", "w1::o",
                                         "--format", "bundle", "--workspace-id", "W1"});
    const auto backup = runDocumentTool(
        {"backup-export", "--db", db_, "--workspace-id", "w1", "--scope", "taxonomies"});
    EXPECT_EQ(bundle.status, 0) << bundle.err;
    EXPECT_EQ(backup.status, 0) << backup.err;
    // Makes sure that a real bundle is compared, since two outputs without one could match as
    // well.
    EXPECT_NE(bundle.out.find("\"quellfin_backup_bundle\""), std::string::npos);
    EXPECT_EQ(bundle.out + "\n", backup.out);
    // An ontology that is registered but has no triples exports as empty text with success, not as
    // a missing row.
    expectToolSuccess(runDocumentTool({"ontology-export", "--db", db_, "--ontology-id", "team::o"}),
                      "");
}

} // namespace
} // namespace tool_ontology_cli_test
