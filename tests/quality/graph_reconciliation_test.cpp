// The reconciliation report over a small drift fixture: every issue kind in catalogue order with
// its exact label, the limit, the issue-count placeholder, failed steps, and the query plans of
// the checks.
#include "base/json_writer.hpp"
#include "quality/graph_diagnostics.hpp"
#include "quality/graph_reconciliation.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace graph_reconciliation_test {
namespace {

namespace gd = graph_diagnostics;
using facet_sqlite::Database;
using test_support::errorOf;

// Each call builds its own store from the schema and the drift script, so a test may insert rows
// or shadow tables without touching what another test sees.
Database drift() {
    Database db = test_support::schemaDb();
    db.exec(test_support::readFile(std::string(QUELLFIN_FIXTURES_DIR) +
                                   "/quality/reconciliation_drift.sql"));
    return db;
}

// One expected issue, with its members in the order issueJson writes them; action is the one whose
// JSON key differs, suggested_action. Only label owns its text, because it is put together at run
// time. The other members are plain pointers and have to point at string literals.
struct Issue {
    const char* kind;
    const char* severity;
    const char* section;
    std::string label;
    const char* action;
};

// Pastes the texts in without any JSON escaping, so an expected label with a quote or a backslash
// would give a wrong expectation. Escaping is tested apart, in WriterAppendsUpToItsLimit.
std::string issueJson(const Issue& i) {
    return std::string(R"({"kind":")") + i.kind + R"(","severity":")" + i.severity +
           R"(","section":")" + i.section + R"(","label":")" + i.label +
           R"(","suggested_action":")" + i.action + R"("})";
}

// Builds the whole expected document from the first count entries of issues. The count is separate
// so that a limited report can be compared with a prefix of the full list; it must not exceed
// issues.size(), since the loop indexes without a check. The same number goes into issues_total,
// which therefore means issues written, not issues found.
std::string report(std::string_view workspace, std::string_view ontology,
                   const std::vector<Issue>& issues, std::size_t count) {
    std::string out = R"({"kind":"ontology_reconciliation_report","summary":{"workspace_id":")" +
                      std::string(workspace) + R"(","ontology_id":")" + std::string(ontology) +
                      R"(","issues_total":)" + std::to_string(count) + R"(},"issues":[)";
    for (std::size_t i = 0; i < count; ++i) {
        out += (i == 0 ? "" : ",") + issueJson(issues[i]);
    }
    return out + "]}";
}

// Leaving ontology empty makes the report resolve the workspace's ontology itself. The default
// limit of 200 lies well above the 21 issues of the fixture, so only tests that pass a smaller
// limit see a cut list.
std::string run(const Database& db, std::string_view workspace,
                std::optional<std::string_view> ontology = std::nullopt, std::size_t limit = 200) {
    return gd::reconciliationJson(
        db, {.workspace_id = workspace, .ontology_id = ontology, .limit = limit});
}

// The first argument brings its own trailing space: "Raw entity type " and "Alien" give "Raw
// entity type Alien is not declared in ontology".
std::string notDeclared(const char* what, const char* name) {
    return std::string(what) + name + " is not declared in ontology";
}

// As with notDeclared, the first argument ends in a space. "Raw relation ", "13" and "works_at"
// give "Raw relation 13 (works_at) endpoint types do not match ontology".
std::string mismatch(const char* what, const char* id, const char* type) {
    return std::string(what) + id + " (" + type + ") endpoint types do not match ontology";
}

// Everything the fixture's workspace has drifted in, in the order the report must list it.
std::vector<Issue> driftIssues(const std::string& ontology) {
    // The order is part of the expectation twice over: the kinds follow one another as listed, and
    // so do the rows within a kind, such as Alien before Robot or runtime relations -7, 3, 5.
    // Tests also rely on positions, because the parameter enters only the first two labels and one
    // test erases exactly those two. The doubled space in the fourth label belongs to the text,
    // which is compared whole.
    return {
        {"workspace_default_ontology_missing", "error", "workspace",
         "Workspace drift resolves to missing ontology " + ontology,
         "set_workspace_default_ontology_or_import_ontology"},
        {"registry_projection_missing", "warning", "mcp_schema_registry",
         "MCP schema registry projection is missing for ontology " + ontology,
         "generate_ontology_registry_projection"},
        {"registry_projection_orphan", "warning", "mcp_schema_registry",
         "Generated registry schema drift::old points at a different ontology",
         "review_or_remove_orphan_generated_schema_projection"},
        {"registry_projection_orphan", "warning", "mcp_schema_registry",
         "Generated registry schema  points at a different ontology",
         "review_or_remove_orphan_generated_schema_projection"},
        {"raw_entity_unknown_type", "error", "raw_graph", notDeclared("Raw entity type ", "Alien"),
         "declare_entity_type_or_fix_raw_entity_type"},
        {"raw_entity_unknown_type", "error", "raw_graph", notDeclared("Raw entity type ", "Robot"),
         "declare_entity_type_or_fix_raw_entity_type"},
        {"raw_relation_unknown_edge_type", "error", "raw_graph",
         notDeclared("Raw relation edge type ", "flies_to"),
         "declare_edge_type_or_fix_raw_relation_type"},
        {"raw_relation_endpoint_mismatch", "error", "raw_graph",
         mismatch("Raw relation ", "13", "works_at"),
         "review_raw_relation_type_or_endpoint_entity_types"},
        {"raw_relation_endpoint_mismatch", "error", "raw_graph",
         mismatch("Raw relation ", "14", "works_at"),
         "review_raw_relation_type_or_endpoint_entity_types"},
        {"runtime_entity_unknown_type", "error", "runtime_graph",
         notDeclared("Runtime entity type ", "Spaceship"),
         "reindex_after_fixing_raw_graph_or_declare_entity_type"},
        {"runtime_relation_unknown_edge_type", "error", "runtime_graph",
         notDeclared("Runtime relation type ", "orbits"),
         "reindex_after_fixing_raw_graph_or_declare_edge_type"},
        {"runtime_relation_endpoint_mismatch", "error", "runtime_graph",
         mismatch("Runtime relation ", "-7", "works_at"),
         "review_relation_type_or_endpoint_entity_types_then_reindex"},
        {"runtime_relation_endpoint_mismatch", "error", "runtime_graph",
         mismatch("Runtime relation ", "3", "works_at"),
         "review_relation_type_or_endpoint_entity_types_then_reindex"},
        {"runtime_relation_endpoint_mismatch", "error", "runtime_graph",
         mismatch("Runtime relation ", "5", "owns"),
         "review_relation_type_or_endpoint_entity_types_then_reindex"},
        {"gap_rule_unknown_entity_type", "error", "gap_rules",
         notDeclared("Gap rule entity type ", "Unicorn"), "fix_gap_rule_or_declare_entity_type"},
        {"gap_rule_unknown_relation_type", "error", "gap_rules",
         notDeclared("Gap rule relation type ", "hovers"), "fix_gap_rule_or_declare_edge_type"},
        {"gap_rule_target_type_mismatch", "error", "gap_rules",
         notDeclared("Gap rule target type ", "Planet"),
         "fix_gap_rule_target_type_or_declare_entity_type"},
        {"facet_assignment_unknown_dimension", "error", "collection_facets",
         notDeclared("Facet assignment dimension ", "geo:region"),
         "declare_dimension_or_fix_facet_assignment"},
        {"facet_assignment_unknown_value", "error", "collection_facets",
         notDeclared("Facet assignment value ", "geo:region=eu"),
         "declare_value_or_fix_facet_assignment"},
        {"facet_assignment_unknown_value", "error", "collection_facets",
         notDeclared("Facet assignment value ", "org:sector=bio"),
         "declare_value_or_fix_facet_assignment"},
        {"collection_ontology_missing", "warning", "collection_bindings",
         "Collection c2 has ontology-backed facets without a collection_ontologies binding",
         "attach_collection_to_ontology"},
    };
}

// Compares the complete text of the report, so a changed label, key order or row order fails here
// and not only a missing issue.
TEST(GraphReconciliation, EveryDriftInCatalogueOrder) {
    const Database db = drift();
    // The fixture has no ontology row of this name, as the first expected issue says, and yet the
    // workspace resolves to it. Resolving the name and finding its row are thus two separate steps
    // of the report.
    const auto issues = driftIssues("drift::core");
    EXPECT_EQ(run(db, "drift"), report("drift", "drift::core", issues, issues.size()));
    // The ontology named explicitly is the same report.
    EXPECT_EQ(run(db, "drift", "drift::core"), run(db, "drift"));
}

// Restoring the ontology row and its registry projection takes away exactly the first two issues.
TEST(GraphReconciliation, PresenceChecksFindTheirRows) {
    const Database db = drift();
    // Gives each presence check the one row it looks for: the ontology itself, and a schema fact
    // whose facets name drift::core as their schema_id. As that id is the report's own ontology,
    // the new fact must not turn up as a third orphan either.
    db.exec("INSERT INTO ontologies(ontology_id, workspace_id, name) VALUES ('drift::core', "
            "'drift', 'Core');"
            "INSERT INTO agent_facts(id, schema_id, content, facets_json, workspace_id) VALUES "
            "('f0', 'loomcore:schema', 's', '{\"schema_id\":\"drift::core\"}', 'drift')");
    auto issues = driftIssues("drift::core");
    // Relies on driftIssues listing the two presence issues first; the other 19 have to come out
    // unchanged and in the same order.
    issues.erase(issues.begin(), issues.begin() + 2);
    EXPECT_EQ(run(db, "drift"), report("drift", "drift::core", issues, issues.size()));
}

// The report holds at most `limit` issues, always the first ones; the presence checks still run
// once the limit is reached but add nothing.
TEST(GraphReconciliation, LimitKeepsTheFirstIssues) {
    const Database db = drift();
    const auto issues = driftIssues("drift::core");
    // The limits sit on the edges of the list. 0 writes nothing, 1 and 2 end within and after the
    // presence checks, 3 parts the two orphan rows, and 8 parts raw relations 13 and 14. 20 loses
    // only the collection binding, 21 is the exact total and 22 one more. SIZE_MAX would show a
    // limit that overflows when something is added to it or turns negative in a signed type.
    for (const std::size_t limit :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{8},
          std::size_t{20}, std::size_t{21}, std::size_t{22}, SIZE_MAX}) {
        // The minimum keeps report within its list: limit 22 expects 21 issues, limit 8 expects 8.
        EXPECT_EQ(run(db, "drift", std::nullopt, limit),
                  report("drift", "drift::core", issues, std::min(limit, issues.size())))
            << "limit " << limit;
    }
}

// With no ontology to be found, the name is made from the workspace id and "::default", and the
// report is still written, with both presence issues against that name.
TEST(GraphReconciliation, WorkspaceWithoutOntologyReconcilesAgainstItsDefaultName) {
    const Database db = test_support::schemaDb();
    const std::vector<Issue> issues = {
        {"workspace_default_ontology_missing", "error", "workspace",
         "Workspace empty-ws resolves to missing ontology empty-ws::default",
         "set_workspace_default_ontology_or_import_ontology"},
        {"registry_projection_missing", "warning", "mcp_schema_registry",
         "MCP schema registry projection is missing for ontology empty-ws::default",
         "generate_ontology_registry_projection"},
    };
    EXPECT_EQ(run(db, "empty-ws"), report("empty-ws", "empty-ws::default", issues, 2));

    // A clean workspace: no issue at all.
    db.exec("INSERT INTO workspaces(id) VALUES ('clean');"
            "INSERT INTO ontologies(ontology_id, workspace_id, name) VALUES ('clean::core', "
            "'clean', 'Core');"
            "INSERT INTO agent_facts(id, schema_id, content, facets_json, workspace_id) VALUES "
            "('p', 'loomcore:schema', 's', '{\"schema_id\":\"clean::core\"}', 'clean')");
    // An empty result is still a complete document: a total of 0 and an empty issues array.
    EXPECT_EQ(run(db, "clean"), report("clean", "clean::core", {}, 0));
}

// Only the placeholder's own place is patched: the same text inside an id or a label stays.
TEST(GraphReconciliation, PlaceholderTextInAnIdIsKept) {
    // The ontology id is the very text that stands in for the total until the number of issues is
    // known. A patch that replaced the first match in the document would hit the id, which comes
    // before issues_total.
    const Database db = drift();
    const std::string id(gd::kIssuesTotalPlaceholder);
    const auto issues = driftIssues(id);
    // A limit of 2 keeps just the two issues whose labels contain the ontology id, so the
    // placeholder text occurs in the summary and in both labels.
    const std::string body = run(db, "drift", id, 2);
    EXPECT_EQ(body, report("drift", id, issues, 2));
    // Spells the expected piece out by hand, independent of the constant and of report: the id
    // keeps its text while the number right behind it has become 2.
    EXPECT_NE(body.find(R"("ontology_id":"__ISSUES_TOTAL__","issues_total":2})"), std::string::npos)
        << body;
}

TEST(GraphReconciliation, WriterAppendsUpToItsLimit) {
    std::string out;
    json_writer::Writer w(out);
    // The writer adds elements to an array that its caller opens and closes, so the brackets have
    // to come from here.
    w.beginArray();
    gd::ReconciliationWriter writer(w, 2);
    for (int i = 0; i < 4; ++i) {
        // Four appends are offered to a writer with room for two; the last two must vanish without
        // an error. The quote in the label has to reach the output escaped, as l\"0 and l\"1.
        writer.append("k", "error", "s", "l\"" + std::to_string(i), "a");
    }
    w.endArray();
    // Counts the issues written, 2, and not the 4 offered; the report's total depends on that.
    EXPECT_EQ(writer.issueCount(), 2U);
    EXPECT_TRUE(writer.full());
    EXPECT_EQ(
        out,
        R"([{"kind":"k","severity":"error","section":"s","label":"l\"0","suggested_action":"a"},)"
        R"({"kind":"k","severity":"error","section":"s","label":"l\"1","suggested_action":"a"}])");
}

// A table a check reads is shadowed by a view whose every column fails when it is evaluated: the
// report fails with StepFailed instead of claiming a missing ontology or stopping a listing early.
// The presence check fails the report even at limit 0, when its issue would not be written.
TEST(GraphReconciliation, FailedStepFailsTheReport) {
    // The columns are separated by a comma and one space, which the splitting loop below counts
    // on. They must include each column the report's statements read from the table: a missing one
    // would fail when the statement is prepared and never reach the step under test.
    struct Case {
        const char* table;
        const char* columns;
        std::size_t limit;
    };
    const Case cases[] = {
        {"ontologies", "ontology_id, workspace_id", 200},
        {"ontologies", "ontology_id, workspace_id", 0},
        {"agent_facts", "id, workspace_id, schema_id, facets_json", 200},
        {"entities_raw", "workspace_id, ontology_id, entity_id, entity_type", 200},
        {"relations_raw",
         "workspace_id, ontology_id, relation_id, edge_type, source_entity_id, target_entity_id",
         200},
        {"graph_entity", "entity_id, workspace_id, entity_type, deprecated_at", 200},
        {"graph_relation",
         "relation_id, workspace_id, relation_type, source_id, target_id, deprecated_at", 200},
        {"graph_gap_rules",
         "ontology_id, workspace_id, entity_type, relation_type, target_entity_type", 200},
        {"facet_assignments_raw",
         "workspace_id, collection_id, ontology_id, namespace, dimension, value", 200},
        {"collection_ontologies", "workspace_id, collection_id, ontology_id", 200},
    };
    const Database db = drift();
    // Shows that the same call succeeds while no view is in the way, so a failure in the loop
    // comes from the shadowed table alone.
    ASSERT_EQ(errorOf([&] { run(db, "drift", "drift::core"); }), std::nullopt);
    for (const Case& c : cases) {
        std::string select;
        std::string cols = c.columns;
        // Splits the list at ", ". For "ontology_id, workspace_id" the first pass finds the comma
        // at 11 and moves start to 13; the second finds none, so min turns npos into the length 25
        // and takes the rest. Start then becomes 27, beyond the length, and the loop ends.
        for (std::size_t start = 0; start <= cols.size();) {
            const std::size_t comma = std::min(cols.find(", ", start), cols.size());
            // The JSON text is malformed, so json_extract raises its error when the column is
            // evaluated, not when the view is created or a statement on it is prepared. That
            // places the failure in a step.
            select += std::string(select.empty() ? "" : ", ") + "json_extract('{', '$') AS " +
                      cols.substr(start, comma - start);
            start = comma + 2;
        }
        // A temporary view shadows the main table of the same name on this connection.
        db.exec("CREATE TEMP VIEW " + std::string(c.table) + " AS SELECT " + select);
        EXPECT_EQ(errorOf([&] { run(db, "drift", "drift::core", c.limit); }), Error::StepFailed)
            << c.table << " limit " << c.limit;
        // Without this the view would stay in place and the next case would fail because of the
        // previous table. The temp qualifier makes plain that the main table of that name is not
        // meant.
        db.exec("DROP VIEW temp." + std::string(c.table));
    }
}

// Every check reaches its main table through an index that starts with the workspace id (the
// gap rules' index starts with the ontology id and goes on with the workspace id); the DISTINCT
// and ORDER BY passes that the indexes do not cover sort only the workspace's rows.
TEST(GraphReconciliation, ChecksReachTheirTablesThroughWorkspaceIndexes) {
    // No rows are needed, because SQLite chooses a plan when it prepares the statement, not while
    // it reads data.
    const Database db = test_support::schemaDb();
    namespace s = gd::sql;
    // Each entry holds the statement, the table as the plan names it, and the index expected
    // there. Where a statement gives the table an alias, the plan shows the alias, hence the
    // one-letter names. A trailing true marks statements that sort in a separate pass. The
    // sqlite_autoindex names are numbered by SQLite in the order of the table's key constraints,
    // so reordering those in the schema changes the names expected here.
    const test_support::IndexedPlan plans[] = {
        {std::string(s::kOntologyExists), "ontologies", "sqlite_autoindex_ontologies_1"},
        {std::string(s::kReconcileRegistryProjectionPresent), "agent_facts",
         "agent_facts_workspace_schema_idx"},
        {std::string(s::kReconcileRegistryProjectionOrphans), "agent_facts",
         "agent_facts_workspace_schema_idx", true},
        {std::string(s::kReconcileRawEntityTypes), "e", "sqlite_autoindex_entities_raw_2"},
        {std::string(s::kReconcileRawEdgeTypes), "r", "relations_raw_edge_type_idx"},
        {std::string(s::kReconcileRawEndpointMismatches), "r", "relations_raw_target_idx", true},
        {std::string(s::kReconcileRuntimeEntityTypes), "e", "sqlite_autoindex_graph_entity_1"},
        {std::string(s::kReconcileRuntimeRelationTypes), "r", "graph_relation_workspace_id_idx",
         true},
        {std::string(s::kReconcileRuntimeEndpointMismatches), "r",
         "graph_relation_workspace_id_idx"},
        {std::string(s::kReconcileGapRuleEntityTypes), "g", "graph_gap_rules_lookup_idx", true},
        {std::string(s::kReconcileGapRuleRelationTypes), "g", "graph_gap_rules_lookup_idx", true},
        {std::string(s::kReconcileGapRuleTargetTypes), "g", "graph_gap_rules_lookup_idx", true},
        {std::string(s::kReconcileFacetDimensions), "f", "facet_assignments_raw_lookup_idx", true},
        {std::string(s::kReconcileFacetValues), "f", "facet_assignments_raw_lookup_idx", true},
        {std::string(s::kReconcileCollectionBindings), "f", "facet_assignments_raw_lookup_idx"},
    };
    test_support::expectIndexedPlans(db, plans);
}

} // namespace
} // namespace graph_reconciliation_test
