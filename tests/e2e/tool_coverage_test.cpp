// End-to-end tests of the coverage commands: the real quellfin-document on a database built by
// the store writers, its output compared byte for byte.
#include "graph/graph_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "store/facts_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tool_coverage_test {
namespace {

namespace fs = std::filesystem;
using facet_sqlite::Database;
using test_support::expectToolFailure;
using test_support::expectToolSuccess;
using test_support::Outcome;
using test_support::runDocumentTool;

// One of the two taxonomy nodes is covered, so the ratio is 1 / 2 = 0.5. The header "gaps[1\t]"
// gives the row count and the delimiter, so the tabs here are part of the compared bytes. The long
// decimal is what the float 0.1F becomes when widened to double and printed in full.
constexpr std::string_view kReport = "kind: coverage_report\n"
                                     "summary:\n"
                                     "  workspace_id: w9\n"
                                     "  covered_nodes: 1\n"
                                     "  total_nodes: 2\n"
                                     "  graph_entities: 2\n"
                                     "  facet_rows: 3\n"
                                     "  projection_rows: 0\n"
                                     "  coverage_ratio: 0.5\n"
                                     "gaps[1\t]{id\tlabel\tentity_type\tcriticality\t"
                                     "decayed_confidence}:\n"
                                     "  n2\tBeta\tConcept\thigh\t0.10000000149011612\n";

// The entity type filter narrows the nodes and graph entities to zero but leaves facet_rows at 3.
// With 0 of 0 nodes the ratio is null rather than a division by zero, and an empty gap table has
// no column list.
constexpr std::string_view kFilteredReport = "kind: coverage_report\n"
                                             "summary:\n"
                                             "  workspace_id: w9\n"
                                             "  covered_nodes: 0\n"
                                             "  total_nodes: 0\n"
                                             "  graph_entities: 0\n"
                                             "  facet_rows: 3\n"
                                             "  projection_rows: 0\n"
                                             "  coverage_ratio: null\n"
                                             "gaps[0\t]:\n";

TEST(ToolCoverageCli, ReportsOfASmallTaxonomy) {
    test_support::TempDir dir;
    const std::string db_path = dir.file("t.db");
    // The profile given here is what later lets "finance" find this workspace in
    // coverage-by-domain, while "banking" finds none.
    expectToolSuccess(runDocumentTool({"workspace-create", "--db", db_path, "--workspace-id", "w9",
                                       "--profile", "finance"}),
                      "workspace w9 ready\n");
    {
        // The handle lives only in this block, so it is gone before the file's bytes are read and
        // the tool opens the database.
        const Database db = Database::open(db_path);
        const auto fact = [&](std::string_view id, std::string_view schema,
                              std::string_view content, std::string_view facets) {
            facts_sqlite::FactWrite write;
            write.id = id;
            write.workspace_id = "w9";
            write.schema_id = schema;
            write.content = content;
            write.facets_json = facets;
            facts_sqlite::writeFact(db, write);
        };
        fact("f1", "quellfin:taxonomy", "Alpha", R"({"node_id":"n1","entity_type":"Concept"})");
        fact("f2", "quellfin:taxonomy", "Beta",
             R"({"node_id":"n2","label":"Beta","entity_type":"Concept","criticality":"high"})");
        // Another schema than the taxonomy's: this fact raises facet_rows to 3 but is no node, so
        // total_nodes stays 2.
        fact("f3", "agent:note", "Gamma", "{}");
        // An entity named "n1" covers the node of f1. The second entity bears the label of f2, not
        // its node id "n2", so both count as graph entities and n2 is still reported as a gap.
        graph_sqlite::upsertEntityFull(db, 1, "w9", "Concept", "n1", 1.0F, "{}");
        graph_sqlite::upsertEntityFull(db, 2, "w9", "Concept", "Beta", 1.0F, "{}");
    }
    const std::string before = test_support::readFile(db_path);

    // The id is passed in upper case, yet the report has to say "w9".
    expectToolSuccess(runDocumentTool({"coverage", "--db", db_path, "--workspace-id", "W9"}),
                      kReport);
    for (const std::string key : {"w9", "finance"}) {
        expectToolSuccess(
            runDocumentTool({"coverage-by-domain", "--db", db_path, "--domain-or-workspace", key}),
            kReport);
    }
    expectToolSuccess(runDocumentTool({"coverage", "--db", db_path, "--workspace-id", "w9",
                                       "--entity-type", "Other"}),
                      kFilteredReport);

    // In turn: an empty key, a key that matches nothing, each command given the other's option,
    // and no options at all.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"coverage-by-domain", "--db", db_path, "--domain-or-workspace", ""},
             {"coverage-by-domain", "--db", db_path, "--domain-or-workspace", "banking"},
             {"coverage", "--db", db_path, "--domain-or-workspace", "w9"},
             {"coverage-by-domain", "--db", db_path, "--workspace-id", "w9"},
             {"coverage"},
         }) {
        SCOPED_TRACE(::testing::PrintToString(args));
        expectToolFailure(runDocumentTool(args), "InvalidArguments");
    }
    expectToolFailure(runDocumentTool({"coverage", "--db", db_path, "--workspace-id", "%%"}),
                      "InvalidWorkspaceId");
    // Compared after the successful and the refused commands alike: a report must not change a
    // single byte of the database.
    EXPECT_EQ(test_support::readFile(db_path), before);

    const std::string missing = dir.file("missing.db");
    expectToolFailure(runDocumentTool({"coverage", "--db", missing, "--workspace-id", "w9"}),
                      "OpenFailed");
    expectToolFailure(
        runDocumentTool({"coverage-by-domain", "--db", missing, "--domain-or-workspace", "w9"}),
        "OpenFailed");
    // SQLite can create a missing file when it opens it, so the error name alone would not show
    // that no empty database was left behind.
    EXPECT_FALSE(fs::exists(missing));
}

} // namespace
} // namespace tool_coverage_test
