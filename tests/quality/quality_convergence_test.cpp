// Quality convergence runs and remediation actions: hashing and fingerprints, the five action
// rules at their edges, the documents and the stored-JSON writer, persistence with its rollback,
// and the listing, decision and status operations on the action rows.
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "quality/graph_diagnostics.hpp"
#include "quality/quality_convergence.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace quality_convergence_test {
namespace {

namespace qc = quality_convergence;
using facet_sqlite::Database;
using test_support::errorOf;
using test_support::lines;
using test_support::scalar;
using test_support::schemaDb;
using test_support::StderrCapture;
using test_support::text;

// The trailing slash is part of the value, so callers append a bare file name such as "F1.sql".
// The directory comes in as a build definition and must be a string literal.
const std::string kFixtures = std::string(QUELLFIN_FIXTURES_DIR) + "/quality/";

// Order matters: the schema has to exist before the fixture's rows go in, and the diagnostics
// rules are imported last, through the library's own importer. The tests that run a convergence on
// this database pin its counts and action ids, so an edit to either fixture file changes those
// literals as well.
Database f1Db() {
    Database db = schemaDb();
    db.exec(test_support::readFile(kFixtures + "F1.sql"));
    graph_diagnostics::importRulesJson(db, test_support::readFile(kFixtures + "R1.json"));
    return db;
}

// Each type is followed by a semicolon, the last one too, so one string comparison checks which
// actions there are, how many, and in what order. No actions gives an empty string.
std::string issueTypes(const std::vector<qc::Action>& actions) {
    std::string out;
    for (const qc::Action& action : actions) {
        out += std::string(action.issue_type) + ";";
    }
    return out;
}

// Expected digests are written out as literals because stored fingerprints and action ids derive
// from them: a change of separator, field order or number format would stop new runs from matching
// rows already stored.
TEST(QualityConvergenceHash, DigestsAndFingerprint) {
    // Exactly one "|" byte between the two texts, nothing around them; the FIPS 180-4 vectors
    // of the digest itself are checked where it is built (tests/base/sha256_test.cpp).
    EXPECT_EQ(qc::hashText("ab", "c"),
              "cdb8a9904cfcc66e723426174887825b9fc805fa8e031c5a2ef8946c97da5ce3");
    // With nothing on either side the separator alone is hashed, so this is the digest of the
    // single byte "|".
    EXPECT_EQ(qc::hashText("", ""),
              "cbe5cfdf7c2118a9c3d78ef1d684f3afa089201352886449a06a6511cfef74a7");
    // This spells out the text behind a fingerprint: the workspace, the ontology, then the six
    // counters in the order they are set below, registry schemas 3 first and graph relations 0
    // last. The same digest is expected from makeFingerprint, which pins both the "quality" prefix
    // and that order.
    EXPECT_EQ(qc::hashText("quality", "ws1|ws1::default|3|2|5|4|10|0"),
              "44df81162349480ae3acb36a9e1bd220d9d858622ee723f8d06cc8696b33353d");

    // Five of the six counters hold different non-zero values and the sixth is 0, so swapping two
    // of them in the fingerprint text would change the digest.
    qc::Counts counts;
    counts.registry_schemas = 3;
    counts.registry_facet_definitions = 2;
    counts.native_entity_types = 5;
    counts.native_edge_types = 4;
    counts.graph_entities = 10;
    counts.graph_relations = 0;
    const std::string base = qc::makeFingerprint("ws1", "ws1::default", counts);
    EXPECT_EQ(base, "44df81162349480ae3acb36a9e1bd220d9d858622ee723f8d06cc8696b33353d");

    // What the reports found and the counters outside the six never move the fingerprint.
    qc::Counts other = counts;
    // Every field set here gets a value other than the one it has in counts, so one that leaked
    // into the hashed text would show. It follows that two runs over the same graph share a
    // fingerprint even when a report failed in one of them.
    other.coverage_total_nodes = 7;
    other.coverage_covered_nodes = 3;
    other.coverage_gaps = 4;
    other.coverage_available = false;
    other.diagnostics_issues = 9;
    other.diagnostics_available = false;
    other.projections = 2;
    other.projection_results = 1;
    other.registry_property_facets = 8;
    other.registry_graph_node_schemas = 5;
    other.registry_graph_edge_schemas = 6;
    other.native_ontologies = 3;
    other.native_unique_edge_labels = 2;
    other.native_values = 11;
    other.native_triples = 12;
    other.graph_relation_properties = 13;
    EXPECT_EQ(qc::makeFingerprint("ws1", "ws1::default", other), base);

    // Each of the six does.
    std::uint64_t qc::Counts::*const six[] = {
        &qc::Counts::registry_schemas,    &qc::Counts::registry_facet_definitions,
        &qc::Counts::native_entity_types, &qc::Counts::native_edge_types,
        &qc::Counts::graph_entities,      &qc::Counts::graph_relations};
    // Each round starts from a fresh copy and raises one counter by 1, so a counter missing from
    // the hashed text cannot hide behind a change in another.
    for (auto member : six) {
        qc::Counts changed = counts;
        changed.*member += 1;
        EXPECT_NE(qc::makeFingerprint("ws1", "ws1::default", changed), base);
    }
    // The ontology id is hashed as well: the same counts under "ws1::core" are a different input
    // from those under "ws1::default".
    EXPECT_NE(qc::makeFingerprint("ws1", "ws1::core", counts), base);
    // A run id is plain text, the workspace followed by a time in milliseconds, with no random
    // part. Two runs of one workspace in the same millisecond therefore get the same id, which the
    // persistence test below has to work around.
    EXPECT_EQ(qc::makeRunId("ws1", 1700000000123), "quality::ws1::1700000000123");
}

// The table drives buildActions with counts alone, with no database, and compares the issue types
// it proposes. A case sets just the counters it needs, so the ones left at their defaults matter
// too: a rule that fires on a zero would add a type to the expected string.
TEST(QualityConvergenceRules, EachRuleAtItsEdges) {
    struct Case {
        const char* name;
        qc::Counts counts;
        const char* types;
    };
    // Builds a case from default counts and lets the lambda overwrite a few fields. The parameter
    // is generic, so each case can pass its own lambda type without a std::function.
    const auto with = [](auto set) {
        qc::Counts c;
        set(c);
        return c;
    };
    const Case cases[] = {
        {"all zero", {}, ""},
        {"node schemas equal entity types", with([](qc::Counts& c) {
             // The first rule compares the two numbers and ignores their size: 4 against 4 is
             // silent, while 0 against 5 and 1 against 0 below both fire.
             c.registry_graph_node_schemas = 4;
             c.native_entity_types = 4;
         }),
         ""},
        {"no node schemas, five entity types",
         with([](qc::Counts& c) { c.native_entity_types = 5; }),
         "native_entity_registry_mismatch;"},
        {"node schemas without an ontology",
         with([](qc::Counts& c) { c.registry_graph_node_schemas = 1; }),
         "native_entity_registry_mismatch;"},
        {"edge schemas differ from labels", with([](qc::Counts& c) {
             // 3 schemas against 2 labels, both above zero, is what the second rule needs. There
             // are no entities and there is one relation, so the third rule stays out of the
             // result.
             c.registry_graph_edge_schemas = 3;
             c.native_unique_edge_labels = 2;
             c.graph_relations = 1;
         }),
         "native_edge_registry_granularity_mismatch;"},
        {"edge schemas equal labels", with([](qc::Counts& c) {
             // Equal non-zero numbers are the silent side of the second rule, and with no entities
             // the third has nothing to report either.
             c.registry_graph_edge_schemas = 2;
             c.native_unique_edge_labels = 2;
         }),
         ""},
        {"no edge schemas: rules 2 and 3 never", with([](qc::Counts& c) {
             // 4 labels against 0 schemas is a difference, and 10 entities with 0 relations is a
             // gap, yet neither is reported: both rules need at least one edge schema in the
             // registry.
             c.native_unique_edge_labels = 4;
             c.graph_entities = 10;
         }),
         ""},
        {"edge labels 0: rule 2 silent",
         with([](qc::Counts& c) { c.registry_graph_edge_schemas = 2; }), ""},
        {"entities without relations", with([](qc::Counts& c) {
             // The smallest input that fires the third rule: one edge schema, one entity, no
             // relation. The label count matches the schema count to keep the second rule silent.
             c.registry_graph_edge_schemas = 1;
             c.native_unique_edge_labels = 1;
             c.graph_entities = 1;
         }),
         "runtime_graph_relation_materialization_gap;"},
        {"one relation closes rule 3", with([](qc::Counts& c) {
             // The same counts as the case before plus a single relation. The rule asks whether
             // there are any relations at all, not whether there are enough for the entities.
             c.registry_graph_edge_schemas = 1;
             c.native_unique_edge_labels = 1;
             c.graph_entities = 1;
             c.graph_relations = 1;
         }),
         ""},
        {"no entities: rule 3 silent", with([](qc::Counts& c) {
             // An empty graph with edge schemas has no relations either, but without entities
             // there is nothing they could have joined, so no action is proposed.
             c.registry_graph_edge_schemas = 1;
             c.native_unique_edge_labels = 1;
         }),
         ""},
        {"one coverage gap", with([](qc::Counts& c) { c.coverage_gaps = 1; }),
         "ontology_coverage_gap;"},
        {"coverage unavailable", with([](qc::Counts& c) { c.coverage_available = false; }), ""},
        {"one diagnostics issue", with([](qc::Counts& c) { c.diagnostics_issues = 1; }),
         "graph_diagnostics_issues;"},
        {"all five in order", with([](qc::Counts& c) {
             // One set of counts that trips each rule once: 0 node schemas against 1 entity type,
             // 2 edge schemas against 1 label, 3 entities with 0 relations, 1 coverage gap and 1
             // diagnostics issue. The expected string fixes the order in which the actions come
             // out, which the next test relies on when it indexes them.
             c.native_entity_types = 1;
             c.registry_graph_edge_schemas = 2;
             c.native_unique_edge_labels = 1;
             c.graph_entities = 3;
             c.coverage_gaps = 1;
             c.diagnostics_issues = 1;
         }),
         "native_entity_registry_mismatch;native_edge_registry_granularity_mismatch;"
         "runtime_graph_relation_materialization_gap;ontology_coverage_gap;"
         "graph_diagnostics_issues;"},
    };
    // The case name is attached to the check because the compared strings alone do not tell which
    // row failed; several rows expect the same result.
    for (const Case& c : cases) {
        EXPECT_EQ(issueTypes(qc::buildActions(c.counts, "ws1", "ws1::core")), c.types) << c.name;
    }
}

// Looks at the content of all five actions where the table above looks only at their types. The
// reason and evidence texts are compared in full since the evidence is hashed into the idempotency
// key: rewording or reordering it gives the same finding a new action id.
TEST(QualityConvergenceRules, ReasonsEvidenceAndArguments) {
    // The counts that appear together in one reason or evidence document all differ, for example 2
    // edge schemas, 1 label and 3 edge types, so two fields written in each other's place would be
    // noticed.
    qc::Counts c;
    c.native_entity_types = 5;
    c.registry_graph_edge_schemas = 2;
    c.native_unique_edge_labels = 1;
    c.native_edge_types = 3;
    c.graph_entities = 4;
    c.coverage_gaps = 6;
    c.coverage_covered_nodes = 1;
    c.coverage_total_nodes = 7;
    c.diagnostics_issues = 8;
    // The quote inside the workspace id separates the two ways it is used: escaped where it is
    // written into the argument JSON, unchanged where it becomes part of the action id.
    const std::vector<qc::Action> actions = qc::buildActions(c, "w\"1", "w\"1::core");
    // An ASSERT and not an EXPECT, because the loop below uses the action's index to read the
    // expected array, and a sixth action would read past its end.
    ASSERT_EQ(actions.size(), 5U);
    struct Expected {
        const char* severity;
        double confidence;
        const char* reason;
        const char* evidence;
        const char* tool;
        const char* mode;
    };
    // The arguments shared by four of the five actions. In the raw string the backslash is a real
    // character, so the text expected is the JSON escape of the quote.
    const char* ws_args = R"({"workspace_id":"w\"1","ontology_id":"w\"1::core"})";
    const Expected expected[] = {
        {"high", 0.9, "Registry has 0 graph_node schemas while native ontology has 5 entity types.",
         R"({"registry_graph_node_schemas":0,"native_entity_types":5})",
         "quellfin_schema_sync_preview", "manual"},
        {"medium", 0.85,
         "Registry has 2 graph_edge schemas while native ontology has 1 unique edge labels.",
         R"({"registry_graph_edge_schemas":2,"native_unique_edge_labels":1,"native_edge_types":3})",
         "quellfin_schema_sync_preview", "manual"},
        {"critical", 0.95,
         "Runtime graph has 4 entities but no materialized relations while 2 graph_edge schemas "
         "exist.",
         R"({"graph_entities":4,"graph_relations":0,"registry_graph_edge_schemas":2})",
         "quellfin_graph_diagnostics", "diagnostic_only"},
        {"high", 0.9, "Coverage report has 6 ontology gaps.",
         R"({"coverage_gaps":6,"covered_nodes":1,"total_nodes":7})", "quellfin_coverage", "manual"},
        {"high", 0.9, "Graph diagnostics reported 8 issues.", R"({"diagnostics_issues":8})",
         "quellfin_graph_diagnostics", "manual"},
    };
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const qc::Action& a = actions[i];
        SCOPED_TRACE(std::string(a.issue_type));
        EXPECT_EQ(a.severity, expected[i].severity);
        // Exact comparison of doubles is fine here: the confidence is a fixed constant per rule
        // and both sides come from the same decimal literal, with no arithmetic in between.
        EXPECT_EQ(a.confidence, expected[i].confidence);
        EXPECT_EQ(a.reason, expected[i].reason);
        EXPECT_EQ(a.evidence_json, expected[i].evidence);
        EXPECT_EQ(a.mcp_tool, expected[i].tool);
        EXPECT_EQ(a.execution_mode, expected[i].mode);
        // Index 3 is the coverage action. Its tool takes one argument, the workspace id under the
        // name "domain", and gets no ontology id.
        EXPECT_EQ(a.tool_args_json, i == 3 ? R"({"domain":"w\"1"})" : ws_args);
        // The key covers the issue type and the evidence. Unchanged counts therefore give the same
        // key on every run, while a count that moves, say 8 issues becoming 9, gives a new one.
        EXPECT_EQ(a.idempotency_key, qc::hashText(a.issue_type, a.evidence_json));
        // The action id adds the workspace to the first 12 hex digits of the key. Without that
        // prefix two workspaces with equal evidence would arrive at the same id.
        EXPECT_EQ(a.action_id, "quality::w\"1::" + a.idempotency_key.substr(0, 12));
        // These rules judge the workspace as a whole, so none of them names a schema, an entity
        // type or a projection; the three fields stay unset and are rendered as null.
        EXPECT_FALSE(a.schema_id || a.entity_type || a.projection_id);
    }
}

// Fixes what happens to a stored column on its way into a larger document. The text is copied and
// not re-serialized, so anything that is not one complete object or array has to be replaced, or
// the surrounding JSON would become invalid.
TEST(QualityConvergenceDocuments, RawJsonColumns) {
    struct Case {
        std::string stored;
        const char* written;
        bool warns;
    };
    // Outer whitespace is trimmed while the spacing inside is kept, arrays pass as well as
    // objects, and a repeated member is no error. Scalars, null, a cut-off object, two values in a
    // row and a blank text become {} with a warning. A column of zero length becomes {} silently,
    // since it counts as not filled in.
    const Case cases[] = {
        {" \r\n\t{\"a\": 1}\n ", R"({"a": 1})", false},
        {"[1,2]", "[1,2]", false},
        {R"({"a":1,"a":2})", R"({"a":1,"a":2})", false},
        {"42", "{}", true},
        {"null", "{}", true},
        {"{\"a\":1", "{}", true},
        {"oops", "{}", true},
        {"{} {}", "{}", true},
        {"   ", "{}", true},
        {"", "{}", false},
    };
    for (const Case& c : cases) {
        std::string out;
        StderrCapture err;
        {
            // The writer lives in a block of its own so that it is finished and destroyed before
            // out is compared.
            json_writer::Writer writer(out);
            qc::writeRawJsonObject(writer, c.stored);
        }
        const std::string warning = err.take();
        EXPECT_EQ(out, c.written) << c.stored;
        if (c.warns) {
            // The byte count is that of the stored text before trimming, so three spaces are
            // reported as 3 bytes. The message gives the size and leaves out the content.
            EXPECT_EQ(warning, "warning: quality_convergence: stored JSON column is invalid (" +
                                   std::to_string(c.stored.size()) + " bytes), emitting {}\n")
                << c.stored;
        } else {
            EXPECT_EQ(warning, "") << c.stored;
        }
    }
}

// Renders the documents from counts and actions made by hand, which lets each be compared byte for
// byte, member order included, without a database.
TEST(QualityConvergenceDocuments, SummaryReportAndActions) {
    // The values show which document carries which counter. Property facets 2, values 3 and
    // projections 4 appear in the report but not in the summary; the availability flags appear in
    // the summary but not in the report; projection results 5 appear in both.
    qc::Counts c;
    c.registry_schemas = 1;
    c.registry_property_facets = 2;
    c.native_values = 3;
    c.coverage_available = false;
    c.projections = 4;
    c.projection_results = 5;
    EXPECT_EQ(qc::renderSummaryJson(c),
              R"({"registry_schemas":1,"registry_graph_node_schemas":0,)"
              R"("registry_graph_edge_schemas":0,"registry_facet_definitions":0,)"
              R"("native_entity_types":0,"native_edge_types":0,"native_unique_edge_labels":0,)"
              R"("graph_entities":0,"graph_relations":0,"coverage_gaps":0,)"
              R"("coverage_available":false,"diagnostics_issues":0,)"
              R"("diagnostics_available":true,"projection_results":5})");
    EXPECT_EQ(qc::renderReportJson("r", "ws", "ws::o", "fp", c, {}),
              R"({"kind":"quality_convergence_report","run_id":"r","workspace_id":"ws",)"
              R"("ontology_id":"ws::o","canonical_layer":"quellfin_runtime_registry",)"
              R"("input_fingerprint":"fp","layers":{"registry":{"schemas":1,)"
              R"("graph_node_schemas":0,"graph_edge_schemas":0,"facet_definitions":0,)"
              R"("property_facets":2},"native_ontology":{"ontologies":0,"entity_types":0,)"
              R"("edge_types":0,"unique_edge_labels":0,"values":3,"triples":0},)"
              R"("runtime_graph":{"entities":0,"relations":0,"relation_properties":0},)"
              R"("coverage":{"total_nodes":0,"covered_nodes":0,"gaps":0},)"
              R"("graph_diagnostics":{"issues":0},"projections":{"rows":4,)"
              R"("projection_results":5}},"remediation":{"actions_total":0,"actions":[]}})");
    // No actions still gives the full document with an empty array, never an empty text. This form
    // has no run_id member, whereas the listing read back from the database has one.
    EXPECT_EQ(qc::renderActionsJson({}), R"({"kind":"quality_remediation_actions","actions":[]})");

    // Chosen to fire exactly two rules that are not neighbours: 2 edge schemas against 1 label,
    // and 1 diagnostics issue. Entity types and node schemas are both 0, and there are no
    // entities, so the first and third rules are silent.
    qc::Counts two;
    two.registry_graph_edge_schemas = 2;
    two.native_unique_edge_labels = 1;
    two.graph_relations = 1;
    two.diagnostics_issues = 1;
    const std::vector<qc::Action> actions = qc::buildActions(two, "ws", "ws::o");
    const std::string doc = qc::renderActionsJson(actions);
    // The ids and keys are hashes and are spliced in from the actions; the rest is literal.
    // Evidence and tool arguments must appear as nested objects, not as quoted strings, and a
    // proposal carries no status or decision members, as those exist only on a stored row.
    EXPECT_EQ(doc, R"({"kind":"quality_remediation_actions","actions":[{"action_id":")" +
                       actions[0].action_id +
                       R"(","issue_type":"native_edge_registry_granularity_mismatch",)"
                       R"("severity":"medium","confidence":0.85,"reason":"Registry has 2 )"
                       R"(graph_edge schemas while native ontology has 1 unique edge labels.",)"
                       R"("schema_id":null,"entity_type":null,"projection_id":null,)"
                       R"("evidence":{"registry_graph_edge_schemas":2,)"
                       R"("native_unique_edge_labels":1,"native_edge_types":0},)"
                       R"("mcp_tool":"quellfin_schema_sync_preview","tool_args":)"
                       R"({"workspace_id":"ws","ontology_id":"ws::o"},"execution_mode":"manual",)"
                       R"("idempotency_key":")" +
                       actions[0].idempotency_key + R"("},{"action_id":")" + actions[1].action_id +
                       R"(","issue_type":"graph_diagnostics_issues","severity":"high",)"
                       R"("confidence":0.9,"reason":"Graph diagnostics reported 1 issues.",)"
                       R"("schema_id":null,"entity_type":null,"projection_id":null,)"
                       R"("evidence":{"diagnostics_issues":1},)"
                       R"("mcp_tool":"quellfin_graph_diagnostics","tool_args":)"
                       R"({"workspace_id":"ws","ontology_id":"ws::o"},"execution_mode":"manual",)"
                       R"("idempotency_key":")" +
                       actions[1].idempotency_key + R"("}]})");
}

// ---------------------------------------------------------------------------------------------
// Runs on the F1 fixture

constexpr std::string_view kF1Layers =
    R"("layers":{"registry":{"schemas":0,"graph_node_schemas":0,"graph_edge_schemas":0,)"
    R"("facet_definitions":0,"property_facets":0},"native_ontology":{"ontologies":1,)"
    R"("entity_types":2,"edge_types":1,"unique_edge_labels":1,"values":0,"triples":0},)"
    R"("runtime_graph":{"entities":3,"relations":1,"relation_properties":0},)"
    R"("coverage":{"total_nodes":0,"covered_nodes":0,"gaps":0},)"
    R"("graph_diagnostics":{"issues":)";

// A dry run has to produce the same kind of result as a stored one while leaving the database
// untouched, so both the returned documents and the connection's change counter are checked.
TEST(QualityConvergenceRun, WithoutPersistingWritesNothing) {
    const Database db = f1Db();
    // total_changes() counts the rows inserted, updated or deleted on this connection since it was
    // opened. Comparing it before and after catches a write to any table, even one undone by a
    // later delete, which counting rows in the run table would miss.
    const std::int64_t changes_before = scalar(db, "SELECT total_changes()");
    StderrCapture err;
    // No ontology id is given, so the run has to find one itself; on this fixture it settles on
    // "ws1::core", as checked below.
    const qc::RunResult result = qc::runConvergence(db, {.workspace_id = "ws1", .persist = false});
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(scalar(db, "SELECT total_changes()"), changes_before);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM quality_convergence_run"), 0);
    EXPECT_FALSE(result.persisted);
    EXPECT_EQ(result.ontology_id, "ws1::core");
    EXPECT_EQ(result.workspace_id, "ws1");
    // Only the prefix is compared because the rest of the id is the time of the run.
    EXPECT_TRUE(result.run_id.starts_with("quality::ws1::"));
    // By the pattern of the fingerprint test, and with the layer counts above, the hashed text is
    // "quality|ws1|ws1::core|0|0|2|1|3|1": no registry schemas or facet definitions, 2 entity
    // types, 1 edge type, 3 entities and 1 relation.
    EXPECT_NE(
        result.report_json.find(
            R"("input_fingerprint":"4dcbfc0f2aa52e51ed4ca2cd4938e54dab7d2ba44dd55c09fa0124c6ff75b839")"),
        std::string::npos);
    // The expected layers stop just before the number of diagnostics issues, so this check leaves
    // that number open.
    EXPECT_NE(result.report_json.find(kF1Layers), std::string::npos) << result.report_json;
    EXPECT_TRUE(result.summary_json.starts_with(R"({"registry_schemas":0,)"));
    // The first action is the entity type mismatch, 2 native types against 0 node schemas, and its
    // id is stable because the evidence depends on nothing but those two counts.
    EXPECT_TRUE(result.actions_json.starts_with(
        R"({"kind":"quality_remediation_actions","actions":[{"action_id":"quality::ws1::939ed840c1a4")"));
}

// Follows one workspace through two runs. Run rows accumulate, while an action is a single row
// that passes to the latest run proposing it and keeps the decision made about it.
TEST(QualityConvergenceRun, PersistsAndMovesActionsToTheNewestRun) {
    const Database db = f1Db();
    // persist is left at its default here, and the row is written: storing is the normal case and
    // a dry run has to be asked for.
    const qc::RunResult first = qc::runConvergence(db, {.workspace_id = "ws1"});
    EXPECT_TRUE(first.persisted);
    // The run id and the two documents are compared inside SQL, giving 1 for a match, so the
    // stored text must equal the returned text exactly. They are spliced into quoted literals,
    // which works as long as they contain no single quote.
    EXPECT_EQ(lines(db, "SELECT run_id = '" + first.run_id +
                            "', workspace_id, ontology_id, run_kind, status, canonical_layer, "
                            "input_fingerprint, summary_json = '" +
                            first.summary_json + "', report_json = '" + first.report_json +
                            "' FROM quality_convergence_run"),
              (std::vector<std::string>{
                  "1|'ws1'|'ws1::core'|'convergence'|'completed'|'quellfin_runtime_registry'|"
                  "'4dcbfc0f2aa52e51ed4ca2cd4938e54dab7d2ba44dd55c09fa0124c6ff75b839'|1|1"}));
    const std::vector<std::string> actions_before =
        lines(db, "SELECT action_id, run_id, ontology_id, issue_type, status, idempotency_key "
                  "FROM quality_remediation_action ORDER BY action_id");
    // One stored row per proposed action: what the result reports as its total is what went into
    // the table.
    ASSERT_EQ(actions_before.size(), first.actions_total);

    // A decision survives the next proposal. The next run may fall in the same millisecond and
    // share the id, so the first run is moved to an id of its own first.
    qc::decideAction(db, "quality::ws1::236ae8fbc55f", "approved", "alice", "ok");
    // The new run row is inserted first, then the actions are pointed at it, and only then is the
    // original deleted, so no action names a missing run at any point. The SELECT needs no
    // condition because the table holds a single run.
    db.exec("INSERT INTO quality_convergence_run (run_id, workspace_id, ontology_id, "
            "input_fingerprint) SELECT 'old', workspace_id, ontology_id, input_fingerprint FROM "
            "quality_convergence_run; UPDATE quality_remediation_action SET run_id = 'old'; "
            "DELETE FROM quality_convergence_run WHERE run_id = '" +
            first.run_id + "'");
    // The data has not changed, so the evidence, the keys and the action ids come out as before.
    // The second run therefore meets the existing rows and updates them where it would otherwise
    // insert new ones.
    const qc::RunResult second = qc::runConvergence(db, {.workspace_id = "ws1"});
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM quality_convergence_run"), 2);
    // Both rows now carry the second run's id. The approved one keeps its status and actor; a
    // proposal that reset them would make people decide the same finding again after each run.
    EXPECT_EQ(lines(db, "SELECT action_id, run_id = '" + second.run_id +
                            "', status, decision_actor FROM quality_remediation_action ORDER BY "
                            "action_id"),
              (std::vector<std::string>{"'quality::ws1::236ae8fbc55f'|1|'approved'|'alice'",
                                        "'quality::ws1::939ed840c1a4'|1|'proposed'|NULL"}));
    // The old run still has its own row, but its list of actions is empty because they moved on.
    // To see what an earlier run proposed, read its stored report.
    EXPECT_EQ(qc::actionsJson(db, "old", std::nullopt),
              R"({"kind":"quality_remediation_actions","run_id":"old","actions":[]})");
}

// A run writes one run row and several action rows, and these must appear together or not at all.
// Each block uses a fresh database and makes the write fail, or be undone, at a different point.
TEST(QualityConvergenceRun, AFailedWriteKeepsNothing) {
    // No ontology: the run resolves "<ws>::default", which names no row, so the foreign key
    // refuses the run row.
    {
        const Database db = schemaDb();
        db.exec("INSERT INTO workspaces (id, workspace_id, label) VALUES ('w2', 'w2', 'w2')");
        // errorOf runs the callable and hands back the error it raised, which lets the checks
        // after it look at the database the failure left behind.
        EXPECT_EQ(errorOf([&] { qc::runConvergence(db, {.workspace_id = "w2"}); }),
                  Error::StepFailed);
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM quality_convergence_run"), 0);
        // Back in autocommit means the run closed the transaction it had opened. Left open, it
        // would make the next BEGIN on this connection fail.
        EXPECT_TRUE(db.inAutocommit());
    }
    // An action id another workspace holds is not taken over: the run row goes too.
    {
        const Database db = f1Db();
        // The planted row has the very id that the ws1 run computes for its diagnostics action,
        // but belongs to w2. Ownership is decided by the row's workspace column, not by the "ws1"
        // inside the id.
        db.exec("INSERT INTO workspaces (id, workspace_id, label) VALUES ('w2', 'w2', 'w2');"
                "INSERT INTO quality_convergence_run (run_id, workspace_id, input_fingerprint) "
                "VALUES ('other', 'w2', 'x');"
                "INSERT INTO quality_remediation_action (action_id, run_id, workspace_id, "
                "issue_type, severity, reason, execution_mode, idempotency_key) VALUES "
                "('quality::ws1::236ae8fbc55f', 'other', 'w2', 'graph_diagnostics_issues', "
                "'high', 'r', 'manual', 'k')");
        EXPECT_EQ(errorOf([&] { qc::runConvergence(db, {.workspace_id = "ws1"}); }),
                  Error::WorkspaceMismatch);
        // The one run left is the planted 'other'. The ws1 run row was part of the same
        // transaction and went with the refused action.
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM quality_convergence_run"), 1);
        // The contested action still has its old run and workspace, so nothing of the failed
        // proposal reached it.
        EXPECT_EQ(text(db, "SELECT run_id || workspace_id FROM quality_remediation_action"),
                  "otherw2");
    }
    // A run naming another workspace's ontology would make this workspace's backup unloadable;
    // a shared ontology (no workspace) may be named.
    {
        const Database db = f1Db();
        db.exec("INSERT INTO workspaces (id, workspace_id, label) VALUES ('w2', 'w2', 'w2');"
                "INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES "
                "('w2::core', 'w2', 'core'), ('shared', NULL, 'shared')");
        // Naming the ontology skips the lookup, so the id comes straight from the caller and its
        // owner has to be checked. "w2::core" does exist, which means a foreign key on the id
        // alone would have accepted it.
        EXPECT_EQ(errorOf([&] {
                      qc::runConvergence(db, {.workspace_id = "ws1", .ontology_id = "w2::core"});
                  }),
                  Error::WorkspaceMismatch);
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM quality_convergence_run"), 0);
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM quality_remediation_action"), 0);
        EXPECT_TRUE(db.inAutocommit());
        // Called without errorOf on purpose: an exception here would fail the test. The check
        // below then confirms that the run is stored under ws1 with the shared ontology's name.
        qc::runConvergence(db, {.workspace_id = "ws1", .ontology_id = "shared"});
        EXPECT_EQ(text(db, "SELECT workspace_id || ' ' || ontology_id FROM "
                           "quality_convergence_run"),
                  "ws1 shared");
    }
    // Inside a caller's transaction the run joins it and leaves the commit to the caller.
    {
        const Database db = f1Db();
        db.exec("BEGIN");
        // The run succeeds, yet it must not commit: it did not open this transaction, and
        // committing would also make the caller's other pending work permanent.
        qc::runConvergence(db, {.workspace_id = "ws1"});
        EXPECT_FALSE(db.inAutocommit());
        // The caller's rollback takes the run row with it, which proves the run had not been
        // committed separately.
        db.exec("ROLLBACK");
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM quality_convergence_run"), 0);
    }
}

// A report that cannot be produced must not cost the user the whole run. The failure becomes a
// warning and a flag in the summary, and the rules that need only counts still propose their
// actions.
TEST(QualityConvergenceRun, FailingReportsOnlyWarn) {
    const Database db = f1Db();
    // An entity whose metadata repeats a member, under a rule that filters on it, makes the
    // diagnostics report fail.
    db.exec("INSERT INTO graph_gap_rules (rule_id, ontology_id, workspace_id, entity_type, "
            "relation_type, direction, min_count, severity, label, enabled, metadata_json) VALUES "
            "('bad', 'ws1::core', 'ws1', 'Person', 'works_for', 'out', 1, 'warning', 'b', 1, "
            "'{\"entity_filter\":{\"metadata\":{\"k\":{\"eq\":\"x\"}}}}');"
            "INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name, metadata_json) "
            "VALUES (40, 'ws1', 'Person', 'Dup', '{\"k\":1,\"k\":2}')");
    StderrCapture err;
    const qc::RunResult result = qc::runConvergence(db, {.workspace_id = "ws1"});
    const std::string warnings = err.take();
    // Only the start of the line is compared, which leaves the wording of the underlying error
    // free to change.
    EXPECT_TRUE(warnings.starts_with("warning: convergence diagnostics report unavailable: "))
        << warnings;
    // One line break means one warning: the coverage report went through, and the diagnostics
    // failure is reported once.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1);
    // The flag is what gives the 0 its meaning. Without it, a run whose diagnostics failed would
    // look the same as one that found no issues.
    EXPECT_NE(result.summary_json.find(R"("diagnostics_issues":0,"diagnostics_available":false)"),
              std::string::npos);
    // On the unmodified fixture there are two actions. The diagnostics action drops out because
    // its count stays 0, and the entity type mismatch is stored as usual.
    EXPECT_EQ(lines(db, "SELECT issue_type FROM quality_remediation_action"),
              (std::vector<std::string>{"'native_entity_registry_mismatch'"}));
}

// ---------------------------------------------------------------------------------------------
// Action rows

void insertAction(const Database& db, std::string_view id, std::string_view severity,
                  std::string_view status = "proposed", std::string_view result = "{}") {
    // Inserts a row directly, bypassing buildActions, so tests can use severities, statuses and
    // result texts that the rules would not produce. ?1 is used twice, for the action id and the
    // idempotency key, which keeps both unique per row; the fixed times 5 and 6 make the rendered
    // row predictable.
    facet_sqlite::Statement stmt(
        db, "INSERT INTO quality_remediation_action (action_id, run_id, workspace_id, "
            "issue_type, severity, confidence, reason, evidence_json, tool_args_json, "
            "execution_mode, idempotency_key, status, result_json, created_at_unix, "
            "updated_at_unix) VALUES (?1, 'run', 'ws1', 'graph_diagnostics_issues', ?2, 0.9, "
            "'r', '{\"n\":1}', '[]', 'manual', ?1, ?3, ?4, 5, 6)");
    stmt.bindText(1, id).bindText(2, severity).bindText(3, status).bindText(4, result);
    stmt.stepDone();
}

// Adds the run 'run' that insertAction's rows refer to, so the run must be there before any of
// them is inserted.
Database actionDb() {
    Database db = f1Db();
    db.exec("INSERT INTO quality_convergence_run (run_id, workspace_id, input_fingerprint) VALUES "
            "('run', 'ws1', 'f')");
    return db;
}

// Pulls the ids out of a listing in document order, each followed by a comma, so that order and
// filter can be checked in one short string.
std::string listedIds(const Database& db, std::optional<std::string_view> status) {
    const std::string doc = qc::actionsJson(db, "run", status);
    std::string ids;
    for (std::size_t at = doc.find("\"action_id\":\""); at != std::string::npos;
         at = doc.find("\"action_id\":\"", at + 1)) {
        // 13 is the length of the searched text, from the quote before action_id to the quote that
        // opens the value. The id ends at the next quote, which holds only for ids without an
        // escaped quote, as in these tests.
        const std::size_t start = at + 13;
        ids += doc.substr(start, doc.find('"', start) - start) + ",";
    }
    return ids;
}

TEST(QualityRemediationActions, ListingOrderFilterAndRowDocument) {
    const Database db = actionDb();
    // Rows "e" down to "a" go in opposite to the expected order, so a listing that merely returned
    // rows as inserted would fail.
    insertAction(db, "e", "other");
    insertAction(db, "d", "warning", "approved");
    insertAction(db, "c", "medium");
    insertAction(db, "b2", "high");
    insertAction(db, "b1", "high", "approved");
    insertAction(db, "a", "critical");
    insertAction(db, "f", "Critical");
    // Critical comes first, then high, then medium, with the id deciding between equals: b1 before
    // b2. Severity is matched by exact case, so "Critical" on row f does not sort with critical
    // but ends up last.
    EXPECT_EQ(listedIds(db, std::nullopt), "a,b1,b2,c,d,e,f,");
    EXPECT_EQ(listedIds(db, "approved"), "b1,d,");
    // A status that matches no row gives an empty list and no error, and so does an unknown run id
    // below; the caller cannot tell either from a run without actions.
    EXPECT_EQ(listedIds(db, "nothing"), "");
    EXPECT_EQ(qc::actionsJson(db, "none", std::nullopt),
              R"({"kind":"quality_remediation_actions","run_id":"none","actions":[]})");

    const Database one = actionDb();
    insertAction(one, "x", "high", "failed", "oops");
    // Three unusual values in one row: an empty schema id, which must stay "" and not turn into
    // null; an actor containing a NUL character, which comes out cut at that point as "al"; and
    // empty tool arguments, which become {} without a warning.
    one.exec("UPDATE quality_remediation_action SET schema_id = '', decision_actor = 'al' || "
             "char(0) || 'ice', tool_args_json = ''");
    StderrCapture err;
    const std::string doc = qc::actionsJson(one, "run", std::nullopt);
    // Exactly one warning for the whole row. The 4 bytes are the result text "oops"; the empty
    // arguments are silent, and the valid evidence is embedded as it is.
    EXPECT_EQ(err.take(),
              "warning: quality_convergence: stored JSON column is invalid (4 bytes), emitting "
              "{}\n");
    EXPECT_EQ(doc, R"({"kind":"quality_remediation_actions","run_id":"run","actions":[)"
                   R"({"action_id":"x","issue_type":"graph_diagnostics_issues","severity":"high",)"
                   R"("confidence":0.9,"reason":"r","schema_id":"","entity_type":null,)"
                   R"("projection_id":null,"evidence":{"n":1},"mcp_tool":null,"tool_args":{},)"
                   R"("execution_mode":"manual","idempotency_key":"x","status":"failed",)"
                   R"("decision_actor":"al","decision_note":null,"result":{},)"
                   R"("created_at_unix":5,"updated_at_unix":6}]})");
}

// Walks a single row through decisions and status reports. The steps depend on each other, so a
// step inserted or moved changes the expected state of those after it.
TEST(QualityRemediationActions, DecisionsAndStatusReports) {
    const Database db = actionDb();
    insertAction(db, "a", "high");
    const auto state = [&] {
        // Packs the row into one string: status, actor, note, result, then two digits saying
        // whether the decision time and the applied time are set. NULL is shown as "-". The
        // parentheses are needed because || binds more tightly than IS NOT NULL.
        return text(db, "SELECT status || '|' || coalesce(decision_actor, '-') || '|' || "
                        "coalesce(decision_note, '-') || '|' || result_json || '|' || "
                        "(decided_at_unix IS NOT NULL) || (applied_at_unix IS NOT NULL) FROM "
                        "quality_remediation_action WHERE action_id = 'a'");
    };
    struct Step {
        const char* what;
        std::function<void()> call;
        // No value means the call must succeed, which is also what errorOf returns when nothing
        // was raised.
        std::optional<Error> error;
        const char* after;
    };
    // A refused call must leave the row as the step before left it, which is why those rows repeat
    // the earlier state. Reporting a status replaces the result and leaves actor, note and
    // decision time alone; "applied" also sets the applied time, turning 10 into 11. After that a
    // decision gets the same NotFound as an unknown id, while a status report may still move the
    // row to "failed".
    const Step steps[] = {
        {"approve", [&] { qc::decideAction(db, "a", "approved", "alice", "fine"); }, std::nullopt,
         "approved|alice|fine|{}|10"},
        {"reject without actor or note clears them",
         [&] { qc::decideAction(db, "a", "rejected", std::nullopt, std::nullopt); }, std::nullopt,
         "rejected|-|-|{}|10"},
        {"decision in another case", [&] { qc::decideAction(db, "a", "Approved", "b", "n"); },
         Error::InvalidArguments, "rejected|-|-|{}|10"},
        {"unknown action", [&] { qc::decideAction(db, "nope", "approved", "b", "n"); },
         Error::NotFound, "rejected|-|-|{}|10"},
        {"status approved sets no decision",
         [&] { qc::updateActionStatus(db, "a", "approved", R"({"r":1})"); }, std::nullopt,
         "approved|-|-|{\"r\":1}|10"},
        {"unknown status", [&] { qc::updateActionStatus(db, "a", "done", "{}"); },
         Error::InvalidArguments, "approved|-|-|{\"r\":1}|10"},
        {"applied", [&] { qc::updateActionStatus(db, "a", "applied", "{}"); }, std::nullopt,
         "applied|-|-|{}|11"},
        {"closed action refuses a decision",
         [&] { qc::decideAction(db, "a", "approved", "c", std::nullopt); }, Error::NotFound,
         "applied|-|-|{}|11"},
        {"a result that is not JSON is refused",
         [&] { qc::updateActionStatus(db, "a", "failed", "oops"); }, Error::SyntaxError,
         "applied|-|-|{}|11"},
        {"failed keeps the applied time", [&] { qc::updateActionStatus(db, "a", "failed", "[]"); },
         std::nullopt, "failed|-|-|[]|11"},
        {"status of an unknown action", [&] { qc::updateActionStatus(db, "b", "failed", "{}"); },
         Error::NotFound, "failed|-|-|[]|11"},
    };
    for (const Step& step : steps) {
        // Error and state are checked separately for each step, so a call that raises the right
        // error but has already changed the row is caught too.
        EXPECT_EQ(errorOf(step.call), step.error) << step.what;
        EXPECT_EQ(state(), step.after) << step.what;
    }
    // Ties the published list to the predicate, so a status added to one but not accepted by the
    // other is noticed.
    for (const std::string_view status : qc::kActionStatuses) {
        EXPECT_TRUE(qc::isActionStatus(status));
    }
    // Matching is exact, with no folding of case and no default for an empty text.
    EXPECT_FALSE(qc::isActionStatus("Applied"));
    EXPECT_FALSE(qc::isActionStatus(""));
}

// Guards query speed by checking the plan SQLite picks, not the time taken. No rows are added, so
// the plans come from the schema's indexes and the wording of the statements.
TEST(QualityConvergencePlans, StatementsUseIndexes) {
    const Database db = schemaDb();
    // Each entry gives a statement, the table or alias as the plan names it, and the index
    // expected there; the join over relation properties is listed twice, once for each alias.
    // Names starting with sqlite_autoindex belong to indexes SQLite makes for PRIMARY KEY and
    // UNIQUE constraints, numbered per table, so adding or reordering constraints can change them.
    // The last entry also demands that both workspace and entity type narrow the search.
    const test_support::IndexedPlan plans[] = {
        {std::string(qc::sql::kListActions), "quality_remediation_action",
         "quality_remediation_action_run_idx", true},
        {std::string(qc::sql::kListActionsWithStatus), "quality_remediation_action",
         "quality_remediation_action_run_idx", true},
        {std::string(qc::sql::kDecideAction), "quality_remediation_action",
         "sqlite_autoindex_quality_remediation_action_1"},
        {std::string(qc::sql::kUpdateActionStatus), "quality_remediation_action",
         "sqlite_autoindex_quality_remediation_action_1"},
        {std::string(qc::sql::kRegistrySchemas), "agent_facts", "agent_facts_workspace_schema_idx"},
        {std::string(qc::sql::kRegistryGraphNodeSchemas), "agent_facts",
         "agent_facts_workspace_schema_idx"},
        {std::string(qc::sql::kRegistryGraphEdgeSchemas), "agent_facts",
         "agent_facts_workspace_schema_idx"},
        {std::string(qc::sql::kRegistryFacetDefinitions), "agent_facts",
         "agent_facts_workspace_schema_idx"},
        {std::string(qc::sql::kRegistryPropertyFacets), "agent_facts",
         "agent_facts_workspace_schema_idx"},
        {std::string(qc::sql::kNativeOntologies), "ontologies", "ontologies_workspace_idx"},
        {std::string(qc::sql::kNativeEntityTypes), "ontology_entity_types",
         "sqlite_autoindex_ontology_entity_types_1"},
        {std::string(qc::sql::kNativeEdgeTypes), "ontology_edge_types",
         "sqlite_autoindex_ontology_edge_types_1"},
        {std::string(qc::sql::kNativeUniqueEdgeLabels), "ontology_edge_types",
         "sqlite_autoindex_ontology_edge_types_1"},
        {std::string(qc::sql::kNativeValues), "ontology_values",
         "sqlite_autoindex_ontology_values_2"},
        {std::string(qc::sql::kNativeTriples), "ontology_triples_raw",
         "sqlite_autoindex_ontology_triples_raw_1"},
        {std::string(qc::sql::kGraphEntities), "graph_entity", "sqlite_autoindex_graph_entity_1"},
        {std::string(qc::sql::kGraphRelations), "graph_relation",
         "graph_relation_workspace_id_idx"},
        {std::string(qc::sql::kGraphRelationProperties), "gr", "graph_relation_workspace_id_idx"},
        {std::string(qc::sql::kGraphRelationProperties), "grp",
         "sqlite_autoindex_graph_relation_property_1"},
        {std::string(qc::sql::kProjections), "projections", "idx_proj_scope"},
        {std::string(qc::sql::kProjectionResults), "graph_entity",
         "sqlite_autoindex_graph_entity_1 (workspace_id=? AND entity_type=?"},
    };
    test_support::expectIndexedPlans(db, plans);
}

} // namespace

namespace stored_runs {

// Three runs of w at different seconds, one of another workspace.
constexpr const char* kRuns =
    "INSERT INTO workspaces (workspace_id) VALUES ('w'), ('v');"
    "INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('w::core', 'w', 'core');"
    "INSERT INTO quality_convergence_run (run_id, workspace_id, ontology_id, run_kind, "
    "input_fingerprint, summary_json, report_json, created_at_unix, updated_at_unix) VALUES "
    "('r1', 'w', 'w::core', 'convergence', 'f', ' {\"a\":1}\n', ' {\"kind\":\"x\"} ', 10, 11),"
    "('r2', 'w', NULL, 'graph_rule_evaluation', 'f', 'broken', '', 30, 31),"
    "('r3', 'w', NULL, 'convergence', 'f', '[1]', 'not json either', 20, 21),"
    "('v1', 'v', NULL, 'convergence', 'f', '{}', '{}', 40, 41);";

// A stored report is handed back as text. The spaces around r1's report survive, and a text that
// is not JSON at all is returned without complaint, in contrast to the summaries in the listing
// below.
TEST(QualityConvergenceStoredRuns, ReadOneRunByteForByte) {
    Database db = schemaDb();
    db.exec(kRuns);
    // Not parsed, trimmed or checked: the stored text is the reply.
    EXPECT_EQ(qc::getRunJson(db, "r1"), R"( {"kind":"x"} )");
    EXPECT_EQ(qc::getRunJson(db, "r3"), "not json either");
    // An empty report is still a report: run r2 exists, so the reply is an empty string. NotFound
    // is kept for ids that name no run, as in the next two checks.
    EXPECT_EQ(qc::getRunJson(db, "r2"), "");
    EXPECT_EQ(errorOf([&] { qc::getRunJson(db, "nope"); }), Error::NotFound);
    EXPECT_EQ(errorOf([&] { qc::getRunJson(db, ""); }), Error::NotFound);
}

// The order comes from the creation times 30, 20 and 10, giving r2, r3, r1, which sorting by id in
// either direction would not give. Run v1 is the newest of all but belongs to another workspace
// and must not appear.
TEST(QualityConvergenceStoredRuns, ListNewestFirstWithinTheLimit) {
    Database db = schemaDb();
    db.exec(kRuns);
    // The summary 'broken' is not JSON and is replaced by {}. Status and canonical layer are not
    // named in the INSERT, so the values expected here are the defaults of their columns.
    const std::string r2 =
        R"({"run_id":"r2","workspace_id":"w","ontology_id":null,"run_kind":"graph_rule_evaluation","status":"completed","canonical_layer":"quellfin_runtime_registry","summary":{},"created_at_unix":30,"updated_at_unix":31})";
    // An array is accepted as a summary and embedded unchanged, and this run's unreadable report
    // does no harm because the listing leaves reports out.
    const std::string r3 =
        R"({"run_id":"r3","workspace_id":"w","ontology_id":null,"run_kind":"convergence","status":"completed","canonical_layer":"quellfin_runtime_registry","summary":[1],"created_at_unix":20,"updated_at_unix":21})";
    // The stored summary has a space before it and a line break after it; both are trimmed before
    // it is embedded.
    const std::string r1 =
        R"({"run_id":"r1","workspace_id":"w","ontology_id":"w::core","run_kind":"convergence","status":"completed","canonical_layer":"quellfin_runtime_registry","summary":{"a":1},"created_at_unix":10,"updated_at_unix":11})";
    const std::string head = R"({"kind":"quality_convergence_runs","workspace_id":"w","runs":[)";
    // The expected part is just the content of the array. The fixed head and the closing brackets
    // are added at the comparison, so a limit of 0 still has to give a complete document.
    const struct {
        std::uint64_t limit;
        std::string runs;
    } cases[] = {
        {0, ""},
        {2, r2 + "," + r3},
        {20, r2 + "," + r3 + "," + r1},
        // Beyond the signed range: bound as its largest value, not wrapped to a negative limit.
        {std::numeric_limits<std::uint64_t>::max(), r2 + "," + r3 + "," + r1},
    };
    for (const auto& c : cases) {
        // Listing r2 prints a warning about its summary. The capture keeps that out of the test
        // output, and its text is not checked here.
        StderrCapture capture;
        EXPECT_EQ(qc::listRunsJson(db, "w", c.limit), head + c.runs + "]}") << c.limit;
    }
    // A workspace without runs, even one that does not exist, gets an empty list under its own
    // name and no error.
    EXPECT_EQ(qc::listRunsJson(db, "nobody", 20),
              R"({"kind":"quality_convergence_runs","workspace_id":"nobody","runs":[]})");
}

TEST(QualityConvergenceStoredRuns, StatementsUseIndexes) {
    const Database db = schemaDb();
    // Reading one run goes through the index of its primary or unique key, and listing goes
    // through the workspace index, so neither needs to scan the runs of other workspaces as the
    // table grows.
    const test_support::IndexedPlan plans[] = {
        {std::string(qc::sql::kGetRunReport), "quality_convergence_run",
         "sqlite_autoindex_quality_convergence_run_1"},
        {std::string(qc::sql::kRunReportPlace), "quality_convergence_run",
         "sqlite_autoindex_quality_convergence_run_1"},
        {std::string(qc::sql::kListRuns), "quality_convergence_run",
         "quality_convergence_run_workspace_idx"},
    };
    test_support::expectIndexedPlans(db, plans);
}

} // namespace stored_runs
} // namespace quality_convergence_test
