// The bundle importer: a workspace survives export and import with its references on the new
// ids; every failing row leaves the database byte for byte as before (the purge included); the
// edge cases the importer accepts; keys of another workspace refused; the id-map key limit; the
// scope-to-workspace lookup; and the purge's plans.
#include "bundles/collections_io.hpp"

#include "base/errors.hpp"
#include "search/search_sqlite.hpp"
#include "store/workspace_sqlite.hpp"
#include "support/bundle_reload.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <regex>
#include <string>

namespace collections_io_import_test {
namespace {

using collections_io::Bundle;
using collections_io::importBundleJson;
using collections_io::importBundleJsonWithOptions;
using facet_sqlite::Database;
using test_support::errorOf;
using test_support::lines;
using test_support::scalar;

// The bundle goes through the exporter's own writer, so a case edits typed fields while the
// importer still reads text. That needs a writer which passes on values the importer refuses, such
// as chunk_bits 256 or a value_id of -1.
std::string json(const Bundle& bundle) {
    std::string out;
    collections_io::writeBundleJson(bundle, out);
    return out;
}

// Every row of every table, in storage order: equal dumps mean nothing was written.
std::string dump(const Database& db) {
    // Table names come from sqlite_master in name order, so two dumps of one schema line up table
    // by table. SQLite lists virtual tables and their shadow tables there with type 'table' too,
    // so the full-text index is part of the comparison.
    std::string out;
    for (const std::string& name :
         lines(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        out += name + "\n";
        // The lines helper renders text in single quotes, which have to come off before the name
        // can be used in a statement: 'chunks_raw' is 12 characters with its quotes, and substr(1,
        // 10) leaves the bare 10.
        const std::string bare = name.substr(1, name.size() - 2);
        // There is no ORDER BY, so rows that were deleted and put back in another place show up as
        // a difference even if their values are the same. The double quotes make the name an
        // identifier and not a keyword or a string.
        for (const std::string& line : lines(db, "SELECT * FROM \"" + bare + "\"")) {
            out += line + "\n";
        }
    }
    return out;
}

// The dump with the stamps the store writes itself ("updated_at" and the like) blanked out.
std::string withoutClock(const std::string& text) {
    // The pattern takes a whole quoted value of the form 'YYYY-MM-DD HH:MM:SS', so the fixed
    // created_at of the bundle's fact is blanked along with the stamps of the store. Unix times
    // are stored as integers without quotes and stay in the comparison.
    static const std::regex stamp("'[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'");
    return std::regex_replace(text, stamp, "'<time>'");
}

// A small workspace w1 with a row in each section the failure cases touch.
Bundle baseBundle() {
    // The rows refer to one another by key, so a case that changes or removes one usually has to
    // adjust its dependants: chunk, vector and assignment hang on document 1, alias and relation
    // on entities 17 and 18, the graph relation on graph entities 40 and 41, the event on artifact
    // a1 and the action on run r1.
    Bundle b;
    // The scope names the workspace that an overwrite purges and under which rows without a
    // workspace of their own, such as graph relation properties, are looked up.
    b.scope = {.kind = "workspace", .workspace_id = "w1", .collection_id = std::nullopt};
    b.workspaces = {{.workspace_id = "w1", .label = "Work one"}};
    b.collections = {{.collection_id = "docs",
                      .workspace_id = "w1",
                      .name = "Docs",
                      .key_kind = "integer",
                      .chunk_bits = 8,
                      .default_language = "english",
                      .metadata_json = "{}"}};
    b.ontologies = {{.ontology_id = "o1",
                     .workspace_id = "w1",
                     .name = "Onto",
                     .version = "1",
                     .source_kind = "constructed",
                     .metadata_json = "{}"}};
    b.ontology_namespaces = {{.ontology_id = "o1", .namespace_ = "ns", .metadata_json = "{}"}};
    b.ontology_dimensions = {{.ontology_id = "o1",
                              .namespace_ = "ns",
                              .dimension = "topic",
                              .value_type = "text",
                              .hierarchy_kind = "flat",
                              .metadata_json = "{}"}};
    b.ontology_values = {{.ontology_id = "o1",
                          .namespace_ = "ns",
                          .dimension = "topic",
                          .value_id = 1,
                          .value = "tax",
                          .metadata_json = "{}"}};
    b.workspace_settings = {{.workspace_id = "w1", .default_ontology_id = "o1"}};
    // The fact brings its own doc_id, 77. Whether it also enters search table 1 depends on the
    // file it is loaded into, which the fact search tests further down cover.
    b.agent_facts = {{.id = "f1",
                      .schema_id = "s",
                      .content = "fact",
                      .facets = "{}",
                      .facets_json = "{}",
                      .created_at = "2026-01-01 00:00:00",
                      .updated_at = "2026-01-01 00:00:00",
                      .version = 1,
                      .workspace_id = "w1",
                      .doc_id = 77}};
    // bm25_enabled is left at its default here. The accepted case "bm25 on" loads this row
    // unchanged and expects a sync trigger for table 5, so the default has to stay on for that
    // case to hold.
    b.facet_tables = {{.table_id = 5,
                       .workspace_id = "w1",
                       .collection_id = "docs",
                       .table_name = "docs",
                       .chunk_bits = 8}};
    b.facet_definitions = {{.table_id = 5, .facet_id = 1, .facet_name = "topic"}};
    b.documents_raw = {{.workspace_id = "w1",
                        .collection_id = "docs",
                        .doc_id = 1,
                        .content = "doc",
                        .metadata_json = "{}"}};
    b.chunks_raw = {{.workspace_id = "w1",
                     .collection_id = "docs",
                     .doc_id = 1,
                     .chunk_index = 0,
                     .content = "chunk",
                     .metadata_json = "{}"}};
    // The explicit length 4 is required: the blob starts with a zero byte, and a std::string built
    // from the bare literal would end there and be empty. The four bytes are one little-endian
    // 32-bit float, 1.0, which agrees with dim 1.
    b.chunks_raw_vector = {{.workspace_id = "w1",
                            .collection_id = "docs",
                            .doc_id = 1,
                            .chunk_index = 0,
                            .dim = 1,
                            .embedding_blob = std::string("\0\0\x80\x3f", 4)}};
    // The assignment repeats the value row above in full: ontology o1, namespace ns, dimension
    // topic, value tax, value_id 1. Its chunk_index of -1 with target kind doc makes it a
    // document-level assignment, as an accepted case checks.
    b.facet_assignments_raw = {{.workspace_id = "w1",
                                .collection_id = "docs",
                                .target_kind = "doc",
                                .doc_id = 1,
                                .chunk_index = -1,
                                .ontology_id = "o1",
                                .namespace_ = "ns",
                                .dimension = "topic",
                                .value = "tax",
                                .value_id = 1,
                                .weight = 1}};
    // Entity 17 has no external id and entity 18 has its own, so both paths are taken by each load
    // of this bundle: 17 is stored under 'legacy:entity:w1:17' and 18 under 'ext-b'. In an empty
    // file they get the new ids 1 and 2.
    b.entities_raw = {{.workspace_id = "w1",
                       .ontology_id = "o1",
                       .entity_id = 17,
                       .entity_type = "Company",
                       .name = "Acme",
                       .confidence = 1,
                       .metadata_json = "{}"},
                      {.workspace_id = "w1",
                       .ontology_id = "o1",
                       .entity_id = 18,
                       .external_id = "ext-b",
                       .entity_type = "Company",
                       .name = "Beta",
                       .confidence = 1,
                       .metadata_json = "{}"}};
    b.entity_aliases_raw = {
        {.workspace_id = "w1", .entity_id = 17, .term = "ACME", .confidence = 1}};
    // The endpoints are the bundle's ids 17 and 18, not the ones the file hands out. The importer
    // has to translate them, and an empty file ends up with source 1 and target 2.
    b.relations_raw = {{.workspace_id = "w1",
                        .ontology_id = "o1",
                        .relation_id = 5,
                        .edge_type = "owns",
                        .source_entity_id = 17,
                        .target_entity_id = 18,
                        .confidence = 1,
                        .metadata_json = "{}"}};
    b.relation_properties_raw = {{.workspace_id = "w1",
                                  .relation_id = 5,
                                  .property_key = "share",
                                  .value_type = "number",
                                  .value_number = 0.5}};
    // Graph entities have an id range of their own, 40 and 41, although they carry the same types
    // and names as the raw entities. A lookup in the wrong id map would therefore miss instead of
    // hitting an unrelated row by chance.
    b.graph_entity = {{.entity_id = 40,
                       .workspace_id = "w1",
                       .entity_type = "Company",
                       .name = "Acme",
                       .confidence = 1,
                       .metadata_json = "{}",
                       .created_at_unix = 100},
                      {.entity_id = 41,
                       .workspace_id = "w1",
                       .entity_type = "Company",
                       .name = "Beta",
                       .confidence = 1,
                       .metadata_json = "{}",
                       .created_at_unix = 100}};
    b.graph_relation = {{.relation_id = 60,
                         .workspace_id = "w1",
                         .relation_type = "owns",
                         .source_id = 40,
                         .target_id = 41,
                         .confidence = 1,
                         .metadata_json = "{}",
                         .created_at_unix = 100}};
    // This row has neither a workspace nor an external id; relation_id 60 is its sole link to the
    // rest of the bundle. It therefore fails to resolve as soon as relation 60 is filed under a
    // workspace other than the scope's.
    b.graph_relation_property = {{.relation_id = 60,
                                  .property_key = "price",
                                  .value_type = "money_minor",
                                  .value_integer = 1000,
                                  .currency = "EUR"}};
    // Workspace and scope are both given, so no backfill takes place. Cases that test the backfill
    // must clear workspace_id and then decide what the scope says.
    b.loomcore_answer_artifacts = {{.artifact_id = "a1",
                                    .slug = "view",
                                    .workspace_id = "w1",
                                    .scope = "w1",
                                    .artifact_kind = "live_answer_view",
                                    .public_label = "View",
                                    .lifecycle = "active",
                                    .state = "fresh",
                                    .current_version = 1,
                                    .payload_json = "{}",
                                    .created_at_unix = 1,
                                    .updated_at_unix = 2}};
    // The event has no workspace column. Its owner is the workspace of its artifact, which is why
    // the refusals for events name an artifact first and a workspace second.
    b.loomcore_answer_events = {{.event_id = "e1",
                                 .artifact_id = "a1",
                                 .event_kind = "answer_update_event",
                                 .to_version = 1,
                                 .signal_json = "{}",
                                 .created_at_unix = 5}};
    b.quality_convergence_run = {{.run_id = "r1",
                                  .workspace_id = "w1",
                                  .run_kind = "convergence",
                                  .status = "completed",
                                  .canonical_layer = "quellfin_runtime_registry",
                                  .input_fingerprint = "fp",
                                  .summary_json = "{}",
                                  .report_json = "{}",
                                  .created_at_unix = 3,
                                  .updated_at_unix = 4}};
    // The action names both its run and its workspace. A case that moves the run to another id
    // must move run_id here as well, or the action would point at a run that the bundle does not
    // carry.
    b.quality_remediation_action = {{.action_id = "x1",
                                     .run_id = "r1",
                                     .workspace_id = "w1",
                                     .issue_type = "gap",
                                     .severity = "low",
                                     .confidence = 0.5,
                                     .reason = "why",
                                     .evidence_json = "{}",
                                     .tool_args_json = "{}",
                                     .execution_mode = "manual",
                                     .idempotency_key = "k1",
                                     .status = "proposed",
                                     .result_json = "{}",
                                     .created_at_unix = 1,
                                     .updated_at_unix = 2}};
    return b;
}

// Workspace w2 owns a row under every global key a bundle of w1 could name.
constexpr std::string_view kOtherWorkspace = R"sql(
INSERT INTO workspaces (id, workspace_id) VALUES ('w2', 'w2');
INSERT INTO collections (collection_id, workspace_id, name) VALUES ('c2', 'w2', 'Two');
INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('o2', 'w2', 'Two'),
    ('og', NULL, 'Shared');
INSERT INTO ontology_namespaces (ontology_id, namespace, metadata_json) VALUES ('o2', 'ns', '{}');
INSERT INTO agent_facts (id, schema_id, content, workspace_id) VALUES ('f2', 's', 'x', 'w2');
INSERT INTO loomcore_answer_artifacts (artifact_id, slug, workspace_id, artifact_kind,
    public_label, lifecycle, state, current_version, payload_json)
    VALUES ('a2', 'v2', 'w2', 'live_answer_view', 'V', 'active', 'fresh', 1, '{}');
INSERT INTO loomcore_answer_events (event_id, artifact_id, event_kind, signal_json)
    VALUES ('e2', 'a2', 'answer_update_event', '{}');
INSERT INTO quality_convergence_run (run_id, workspace_id, input_fingerprint)
    VALUES ('r2', 'w2', 'fp');
INSERT INTO quality_remediation_action (action_id, run_id, workspace_id, issue_type, severity,
    reason, execution_mode, idempotency_key) VALUES ('x2', 'r2', 'w2', 'gap', 'low', 'r', 'manual', 'k');
INSERT INTO entities_raw (workspace_id, ontology_id, external_id, entity_type, name)
    VALUES ('w2', 'o2', 'legacy:entity:w1:17', 'Company', 'Acme');
)sql";

// A row of w1 that no bundle carries.
constexpr std::string_view kGapRule =
    "INSERT INTO graph_gap_rules (rule_id, ontology_id, workspace_id, entity_type, relation_type, "
    "direction, label) VALUES ('g1', 'o1', 'w1', 'Company', 'owns', 'out', 'l')";

// One row that must fail: change is applied to a fresh baseBundle, and error is the code the
// import has to throw. The warnings are matched as substrings of the log, so a text may stop
// before a part that is not fixed, such as a rowid.
struct FailureCase {
    std::string name;
    std::function<void(Bundle&)> change;
    Error error;
    // Lines standard error must hold, in this order.
    std::vector<std::string> warnings;
};

// The cases of a round share one database and one dump taken before the first of them. This works
// because a failed load must change nothing; a case that did leave something behind would also
// make the ones after it fail, so look at the first failure of a round.
TEST(BundleImport, FailingRowsLeaveTheDatabaseAsItWas) {
    // The refused numbers sit one step outside what AcceptedEdgeCases lets through: chunk_bits 256
    // against 255, and value_id 4294967296 (2 to the power of 32) against 4294967295. Move both
    // sides together when a limit changes.
    const FailureCase cases[] = {
        {"chunk without its document",
         [](Bundle& b) {
             // The chunk's vector goes as well as the document, so that the row under test is the
             // chunk itself. The expected text ends at "(rowid " because the number that follows
             // is not part of the contract.
             b.documents_raw.clear();
             b.chunks_raw_vector.clear();
         },
         Error::ExecFailed,
         {"warning: bundle import FK violation: chunks_raw -> documents_raw (rowid "}},
        {"chunk_bits 256",
         [](Bundle& b) { b.collections[0].chunk_bits = 256; },
         Error::ValueOutOfRange,
         {}},
        {"facet table chunk_bits -1",
         [](Bundle& b) { b.facet_tables[0].chunk_bits = -1; },
         Error::ValueOutOfRange,
         {}},
        {"value_id 4294967296",
         [](Bundle& b) { b.ontology_values[0].value_id = 4294967296; },
         Error::ValueOutOfRange,
         {}},
        {"value_id -1",
         [](Bundle& b) { b.ontology_values[0].value_id = -1; },
         Error::ValueOutOfRange,
         {}},
        {"chunk vector without chunk_index",
         [](Bundle& b) { b.chunks_raw_vector[0].chunk_index = std::nullopt; },
         Error::ValueOutOfRange,
         {}},
        {"property value type Text",
         [](Bundle& b) { b.relation_properties_raw[0].value_type = "Text"; },
         Error::ValueOutOfRange,
         {}},
        {"negative entity reference",
         [](Bundle& b) { b.entity_aliases_raw[0].entity_id = -17; },
         Error::ValueOutOfRange,
         {}},
        {"alias of a missing entity",
         [](Bundle& b) { b.entity_aliases_raw[0].entity_id = 99; },
         Error::MissingRow,
         {}},
        {"relation to an entity of another workspace",
         [](Bundle& b) { b.relations_raw[0].workspace_id = "w3"; },
         Error::MissingRow,
         {}},
        {"row of another existing workspace",
         [](Bundle& b) { b.relations_raw[0].workspace_id = "w2"; },
         Error::WorkspaceMismatch,
         {"warning: bundle import: rows of the bundle name workspace 'w2', which exists and is "
          "not the bundle's 'w1'"}},
        {"graph alias of a missing entity",
         [](Bundle& b) { b.graph_entity_alias = {{.term = "x", .entity_id = 7, .confidence = 1}}; },
         Error::MissingRow,
         {}},
        {"graph property of a relation of another workspace",
         [](Bundle& b) {
             // Property rows carry no workspace: their relation is looked up under the scope's.
             for (auto& row : b.graph_entity) {
                 // The graph entities move to w3 together with the relation, so the relation still
                 // finds its endpoints and loads. What is left to fail is the property, which
                 // looks for relation 60 under w1. The name w3 exists nowhere in the file; w2
                 // would be refused as a workspace mismatch before that.
                 row.workspace_id = "w3";
             }
             b.graph_relation[0].workspace_id = "w3";
         },
         Error::MissingRow,
         {}},
        {"strict external id collision",
         [](Bundle& b) {
             // The copy keeps Beta's type and name but brings the external id 'ext-other', while
             // the first Beta has 'ext-b'. Two different own ids for one natural key cannot both
             // be kept. The clash lies inside the bundle, so it occurs with an empty w1 and after
             // a purge alike.
             b.entities_raw.push_back(b.entities_raw[1]);
             b.entities_raw.back().entity_id = 19;
             b.entities_raw.back().external_id = "ext-other";
         },
         Error::EntityNaturalKeyCollision,
         {"warning: "}},
        {"artifact with no workspace and no scope",
         [](Bundle& b) {
             // Both sources of a workspace are removed. With a scope left in place the importer
             // would try to derive the workspace from it, which is the next case.
             b.loomcore_answer_artifacts[0].workspace_id = std::nullopt;
             b.loomcore_answer_artifacts[0].scope = std::nullopt;
         },
         Error::MissingWorkspace,
         {"warning: answer artifact 'a1' has null workspace_id and no scope; cannot satisfy "
          "workspace-strict schema"}},
        {"artifact whose scope names no workspace",
         [](Bundle& b) {
             // The scope 'nowhere:plan' has the usual form of a prefix and a colon, but no
             // workspace in the file is called 'nowhere', so the backfill finds nothing to use.
             b.loomcore_answer_artifacts[0].workspace_id = std::nullopt;
             b.loomcore_answer_artifacts[0].scope = "nowhere:plan";
         },
         Error::MissingWorkspace,
         {"warning: answer artifact 'a1' has null workspace_id and scope 'nowhere:plan' does not "
          "resolve to exactly one workspace (MissingWorkspace)"}},
        {"artifact with lifecycle gone",
         [](Bundle& b) {
             // The workspace stays 'w1', so the row gets as far as the table, and it is the CHECK
             // constraint that refuses the lifecycle. Clearing the scope has no part in the
             // failure; it pins how a null is printed in the warning, as '<null>'.
             b.loomcore_answer_artifacts[0].lifecycle = "gone";
             b.loomcore_answer_artifacts[0].scope = std::nullopt;
         },
         Error::StepFailed,
         {"warning: sqlite step failed (loomcore_answer_artifacts upsert): CHECK constraint failed",
          "warning: failed to import answer artifact 'a1' (workspace_id 'w1', scope '<null>', "
          "kind 'live_answer_view')"}},
        // Keys stored for another workspace.
        {"ontology of another workspace",
         [](Bundle& b) {
             // The bundle is consistent in itself here: its row says w1. The refusal comes from
             // the file, where o2 is stored for w2, and without it an upsert by ontology_id would
             // take the ontology over.
             b.ontologies.push_back({.ontology_id = "o2",
                                     .workspace_id = "w1",
                                     .name = "Mine",
                                     .version = "1",
                                     .source_kind = "constructed",
                                     .metadata_json = "{}"});
         },
         Error::WorkspaceMismatch,
         {"warning: bundle import: ontologies key 'o2' belongs to workspace 'w2', the bundle row "
          "to 'w1'"}},
        {"shared ontology claimed by a workspace",
         [](Bundle& b) {
             // The stored 'og' has a NULL workspace. NULL counts as an owner of its own in this
             // check, so a workspace cannot claim a shared ontology, and the warning prints the
             // owner as '<null>'.
             b.ontologies.push_back({.ontology_id = "og",
                                     .workspace_id = "w1",
                                     .name = "Mine",
                                     .version = "1",
                                     .source_kind = "constructed",
                                     .metadata_json = "{}"});
         },
         Error::WorkspaceMismatch,
         {"warning: bundle import: ontologies key 'og' belongs to workspace '<null>', the bundle "
          "row to 'w1'"}},
        {"workspace ontology written as shared",
         [](Bundle& b) {
             // No workspace_id is given, so the row would make o2 shared. This is the reverse of
             // the case above: an ontology that belongs to a workspace cannot be turned into a
             // shared one either.
             b.ontologies.push_back({.ontology_id = "o2",
                                     .name = "Mine",
                                     .version = "1",
                                     .source_kind = "constructed",
                                     .metadata_json = "{}"});
         },
         Error::WorkspaceMismatch,
         {"warning: bundle import: ontologies key 'o2'"}},
        {"namespace of an ontology of another workspace",
         [](Bundle& b) { b.ontology_namespaces[0].ontology_id = "o2"; },
         Error::WorkspaceMismatch,
         {"warning: bundle import: ontology_namespaces.ontology_id key 'o2' belongs to workspace "
          "'w2', the bundle row to 'w1'"}},
        {"collection of another workspace",
         [](Bundle& b) { b.collections[0].collection_id = "c2"; },
         Error::WorkspaceMismatch,
         {"warning: bundle import: collections.collection_id key 'c2' belongs to workspace 'w2', "
          "the bundle row to 'w1'"}},
        {"agent fact of another workspace",
         [](Bundle& b) { b.agent_facts[0].id = "f2"; },
         Error::WorkspaceMismatch,
         {"warning: bundle import: agent_facts key 'f2' belongs to workspace 'w2', the bundle row "
          "to 'w1'"}},
        {"artifact of another workspace",
         [](Bundle& b) {
             // The events are cleared because e1 names artifact a1, which the bundle no longer has
             // after the rename. Left in, it could fail for a reason of its own.
             b.loomcore_answer_artifacts[0].artifact_id = "a2";
             b.loomcore_answer_events.clear();
         },
         Error::WorkspaceMismatch,
         {"warning: bundle import: loomcore_answer_artifacts key 'a2' belongs to workspace 'w2'"}},
        {"event of another artifact",
         [](Bundle& b) { b.loomcore_answer_events[0].event_id = "e2"; },
         Error::WorkspaceMismatch,
         {"warning: bundle import: loomcore_answer_events key 'e2' belongs to artifact 'a2' of "
          "workspace 'w2', the bundle row to artifact 'a1' of workspace 'w1'"}},
        {"event naming another workspace's artifact",
         [](Bundle& b) { b.loomcore_answer_events[0].artifact_id = "a2"; },
         Error::WorkspaceMismatch,
         {"warning: bundle import: loomcore_answer_events.artifact_id key 'a2' belongs to "
          "workspace 'w2', the bundle row to 'w1'"}},
        {"run of another workspace",
         [](Bundle& b) {
             // The run and the action that refers to it are renamed together, so the bundle stays
             // consistent and the refusal is about the owner of run r2.
             b.quality_convergence_run[0].run_id = "r2";
             b.quality_remediation_action[0].run_id = "r2";
         },
         Error::WorkspaceMismatch,
         {"warning: bundle import: quality_convergence_run key 'r2' belongs to workspace 'w2'"}},
        {"action of another workspace",
         [](Bundle& b) { b.quality_remediation_action[0].action_id = "x2"; },
         Error::WorkspaceMismatch,
         {"warning: bundle import: quality_remediation_action key 'x2' belongs to workspace "
          "'w2'"}},
    };
    // The first round loads into a file that knows w2 alone; the second loads over an existing w1
    // with the purge switched on. A failure after the purge has to bring the purged rows back,
    // which the first round cannot show.
    for (const bool overwrite : {false, true}) {
        const Database db = test_support::schemaDb();
        db.exec(kOtherWorkspace);
        if (overwrite) {
            // w1 exists with rows of its own, so the purge has something to undo.
            importBundleJson(db, json(baseBundle()));
            // The gap rule belongs to w1 but has no section in the bundle. The purge deletes it
            // and no later step writes it again, so its presence in the final dump proves a
            // rollback and not merely a reload of the same rows.
            db.exec(kGapRule);
        }
        // This must come after all the setup above, because it is the state that each case of the
        // round is measured against.
        const std::string before = dump(db);
        for (const FailureCase& c : cases) {
            SCOPED_TRACE(c.name + (overwrite ? " (overwrite)" : ""));
            Bundle bundle = baseBundle();
            c.change(bundle);
            // The capture has to exist before the import runs, since the warnings are written
            // during it. A new one per case keeps the lines of an earlier case from satisfying a
            // later one.
            test_support::StderrCapture err;
            EXPECT_EQ(errorOf([&] {
                          importBundleJsonWithOptions(db, json(bundle), {.overwrite = overwrite});
                      }),
                      c.error);
            const std::string log = err.take();
            // Each search starts where the last text was found, which enforces the order of the
            // warnings. If one is missing, at becomes npos and the searches after it fail too, so
            // the first reported text is the one to look into. The position is not moved past a
            // match, so two equal texts would match the same place.
            std::size_t at = 0;
            for (const std::string& warning : c.warnings) {
                at = log.find(warning, at);
                EXPECT_NE(at, std::string::npos) << warning << "\n" << log;
            }
            // Autocommit is back on only when no transaction is open. Without this check a load
            // that threw but left its transaction open could go unnoticed here and then disturb
            // the next case.
            EXPECT_TRUE(db.inAutocommit());
            EXPECT_EQ(dump(db), before);
        }
    }
}

// SQLite does not nest transactions: a BEGIN inside an open one fails, and this surfaces as
// ExecFailed. The importer thus cannot be made part of a caller's transaction; callers have to
// finish theirs first.
TEST(BundleImport, RefusesToRunInsideAnOpenTransaction) {
    const Database db = test_support::schemaDb();
    // Taken before BEGIN, so it describes the committed state that ROLLBACK must lead back to.
    const std::string before = dump(db);
    db.exec("BEGIN");
    test_support::StderrCapture err;
    EXPECT_EQ(errorOf([&] { importBundleJson(db, json(baseBundle())); }), Error::ExecFailed);
    // The statement is also a check: the caller's transaction must still be open at this point.
    // Had the importer ended it, SQLite would refuse this ROLLBACK because no transaction is
    // active.
    db.exec("ROLLBACK");
    EXPECT_EQ(dump(db), before);
    // A bundle the reader refuses starts no transaction at all.
    EXPECT_EQ(errorOf([&] { importBundleJson(db, "{}"); }), Error::MissingField);
    EXPECT_TRUE(db.inAutocommit());
}

// One bundle that must load: change is applied to a fresh baseBundle and query is run afterwards.
// The rows are compared as rendered, with columns joined by a bar, text in single quotes and a
// null as NULL, for example "'doc'|-1".
struct AcceptedCase {
    std::string name;
    std::function<void(Bundle&)> change;
    std::string query;
    std::vector<std::string> rows;
};

TEST(BundleImport, AcceptedEdgeCases) {
    const AcceptedCase cases[] = {
        {"chunk_bits 255",
         [](Bundle& b) { b.collections[0].chunk_bits = 255; },
         "SELECT chunk_bits FROM collections",
         {"255"}},
        {"value_id 4294967295",
         [](Bundle& b) {
             // 4294967295 is the largest unsigned 32-bit value. The row is made its own parent to
             // test that column at the same limit, and the assignment follows so that it still
             // names an existing value.
             b.ontology_values[0].value_id = 4294967295;
             b.ontology_values[0].parent_value_id = 4294967295;
             b.facet_assignments_raw[0].value_id = 4294967295;
         },
         "SELECT value_id, parent_value_id FROM ontology_values",
         {"4294967295|4294967295"}},
        {"target kind Doc is chunk level",
         [](Bundle& b) {
             // The comparison is case-sensitive: 'Doc' is not 'doc', and the row is stored as
             // 'chunk'. chunk_index moves from -1 to 0 to give the now chunk-level row a chunk to
             // point at.
             b.facet_assignments_raw[0].target_kind = "Doc";
             b.facet_assignments_raw[0].chunk_index = 0;
         },
         "SELECT target_kind, chunk_index FROM facet_assignments_raw",
         {"'chunk'|0"}},
        {"chunk index -1 is document level",
         [](Bundle&) {},
         "SELECT target_kind, chunk_index FROM facet_assignments_raw",
         {"'doc'|-1"}},
        {"bm25 off writes no trigger",
         [](Bundle& b) { b.facet_tables[0].bm25_enabled = false; },
         "SELECT count(*) FROM bm25_sync_triggers WHERE table_id = 5",
         {"0"}},
        {"bm25 on",
         [](Bundle&) {},
         "SELECT table_id, id_column FROM bm25_sync_triggers WHERE table_id = 5",
         {"5|'doc_id'"}},
        {"document vector ignores its chunk index",
         [](Bundle& b) {
             // The row type has a chunk_index, but a document vector has no use for it, and the 7
             // is dropped without an error. The row also shows that a vector of dimension 0
             // without a blob is accepted.
             b.documents_raw_vector = {{.workspace_id = "w1",
                                        .collection_id = "docs",
                                        .doc_id = 1,
                                        .chunk_index = 7,
                                        .dim = 0}};
         },
         "SELECT doc_id, dim FROM documents_raw_vector",
         {"1|0"}},
        {"all sections empty",
         [](Bundle& b) { b = Bundle{.scope = {.kind = "workspace", .workspace_id = "w9"}}; },
         "SELECT w.workspace_id, w.label, s.default_ontology_id FROM workspaces w "
         "JOIN workspace_settings s USING (workspace_id)",
         {"'w9'|'w9'|NULL"}},
        {"a null default ontology changes nothing",
         [](Bundle& b) { b.workspace_settings[0].default_ontology_id = std::nullopt; },
         "SELECT default_ontology_id FROM workspace_settings",
         {"NULL"}},
        {"legacy and own external ids",
         [](Bundle&) {},
         "SELECT entity_id, external_id FROM entities_raw ORDER BY entity_id",
         {"1|'legacy:entity:w1:17'", "2|'ext-b'"}},
        {"relations get legacy ids and new endpoints",
         [](Bundle&) {},
         "SELECT external_id, source_entity_id, target_entity_id FROM relations_raw",
         {"'legacy:relation:w1:5'|1|2"}},
        {"entity 3 of w1 and of w2 map apart",
         [](Bundle& b) {
             // Both workspaces use the bundle id 3, which is legal because the id maps are keyed
             // by workspace and id together. A map keyed by the id alone would let the second
             // entity replace the first.
             b.entities_raw = {{.workspace_id = "w1",
                                .ontology_id = "o1",
                                .entity_id = 3,
                                .entity_type = "T",
                                .name = "one",
                                .metadata_json = "{}"},
                               {.workspace_id = "w2",
                                .ontology_id = "o2",
                                .entity_id = 3,
                                .entity_type = "T",
                                .name = "two",
                                .metadata_json = "{}"}};
             // Each workspace's rows name an ontology of their own workspace.
             b.ontologies.push_back(b.ontologies[0]);
             // The ontology is copied for w2 because a row may not name an ontology of another
             // workspace; the failure table has the refusal for a namespace.
             b.ontologies.back().ontology_id = "o2";
             b.ontologies.back().workspace_id = "w2";
             // The aliases are listed with w2 first, opposite to the entities. Code that resolved
             // id 3 to the latest or the first entity regardless of workspace would attach at
             // least one of the terms to the wrong name.
             b.entity_aliases_raw = {{.workspace_id = "w2", .entity_id = 3, .term = "b"},
                                     {.workspace_id = "w1", .entity_id = 3, .term = "a"}};
             // The base relation joins entities 17 and 18, which this case has replaced. It would
             // fail as a missing row, so it is removed together with its property.
             b.relations_raw.clear();
             b.relation_properties_raw.clear();
             // w2 does not exist in the new file, and the bundle brings it along. This is what
             // separates the case from the refused one, where w2 was already in the file and rows
             // of the bundle named it.
             b.workspaces.push_back({.workspace_id = "w2"});
         },
         "SELECT a.term, e.name FROM entity_aliases_raw a JOIN entities_raw e USING (entity_id) "
         "ORDER BY a.term",
         {"'a'|'one'", "'b'|'two'"}},
        {"two graph rows of one entity keep the last",
         [](Bundle& b) {
             // The copy has the same workspace, type and name as graph entity 40 but the id 42. It
             // is stored as an update of the same row, so both bundle ids map to one entity, the
             // confidence becomes 0.25 and the aliases for 40 and for 42 meet there.
             b.graph_entity.push_back(b.graph_entity[0]);
             b.graph_entity.back().entity_id = 42;
             b.graph_entity.back().confidence = 0.25;
             b.graph_entity_alias = {{.term = "first", .entity_id = 40, .confidence = 1},
                                     {.term = "second", .entity_id = 42, .confidence = 1}};
         },
         "SELECT a.term, e.name, e.confidence = 0.25 FROM graph_entity_alias a JOIN graph_entity "
         "e USING (entity_id) ORDER BY a.term",
         {"'first'|'Acme'|1", "'second'|'Acme'|1"}},
        {"graph relations with and without bounds",
         [](Bundle& b) {
             // Three rows share workspace, type and endpoints and differ in their start. Row 60
             // starts at 10 and is inserted as id 2. Row 61 has no bounds and updates id 2, which
             // leaves it with a null start and confidence 0.5. Row 62 starts at 20, matches
             // nothing and becomes id 3.
             b.graph_relation[0].valid_from_unix = 10;
             // No bounds and no unbounded relation: the newest with these keys is updated,
             // bounds included.
             b.graph_relation.push_back(b.graph_relation[0]);
             b.graph_relation.back().relation_id = 61;
             b.graph_relation.back().valid_from_unix = std::nullopt;
             b.graph_relation.back().confidence = 0.5;
             // Bounds that match nothing exactly: a new relation.
             b.graph_relation.push_back(b.graph_relation[0]);
             // Row 62 is copied from the first row, so it has confidence 1 and not the 0.5 of row
             // 61. That is where the 0 in the expected third column of relation 3 comes from.
             b.graph_relation.back().relation_id = 62;
             b.graph_relation.back().valid_from_unix = 20;
             // The assignment replaces the base bundle's price property. The one that remains
             // names relation 61, which was merged into id 2, so it has to show up there and not
             // get lost with the number 61.
             b.graph_relation_property = {
                 {.relation_id = 61, .property_key = "k", .value_type = "text"}};
         },
         "SELECT r.relation_id, r.valid_from_unix, r.confidence = 0.5, p.value_type FROM "
         "graph_relation r LEFT JOIN graph_relation_property p USING (relation_id) "
         "ORDER BY r.relation_id",
         // Graph relation ids start above the raw relation the bundle also carries.
         {"2|NULL|1|'text'", "3|20|0|NULL"}},
    };
    // Unlike the failure table, each case gets a new file, because these loads succeed and would
    // otherwise find the rows of the case before.
    for (const AcceptedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Database db = test_support::schemaDb();
        Bundle bundle = baseBundle();
        c.change(bundle);
        test_support::StderrCapture err;
        // nullopt stands for a load that threw nothing. The captured text is printed with a
        // failure and is not compared, so an accepted case may still write warnings.
        EXPECT_EQ(errorOf([&] { importBundleJson(db, json(bundle)); }), std::nullopt) << err.take();
        EXPECT_EQ(lines(db, c.query), c.rows);
    }
}

// The legacy external id is built from the workspace and the bundle's own id, not from the id in
// the file. The second load therefore computes the same 'legacy:entity:w1:17', finds entity 1 and
// updates it instead of adding a third entity.
TEST(BundleImport, ReimportFindsLegacyIdsAndUpdatesInPlace) {
    const Database db = test_support::schemaDb();
    importBundleJson(db, json(baseBundle()));
    // The clock is blanked because the two loads may run in different seconds, and a stamp the
    // store writes itself would then differ with no other change.
    const std::string first = withoutClock(dump(db));
    importBundleJson(db, json(baseBundle()));
    EXPECT_EQ(withoutClock(dump(db)), first);

    // A legacy row merges into the workspace's entity of the same type and name, which keeps its
    // own external id (a new own external id on that name is refused: see the failure table).
    Bundle merged = baseBundle();
    // Without an external id the row becomes 'legacy:entity:w1:30', which the file does not hold,
    // so the match falls back to type and name and finds Acme. Entity 1 takes the new confidence
    // 0.5 and keeps the external id that ends in 17.
    merged.entities_raw[0].entity_id = 30;
    merged.entities_raw[0].confidence = 0.5;
    // The alias and the relation have to follow the renamed entity. If they still said 17, a
    // number this bundle no longer defines, they would be refused as references to a missing row.
    merged.entity_aliases_raw[0].entity_id = 30;
    merged.relations_raw[0].source_entity_id = 30;
    importBundleJson(db, json(merged));
    EXPECT_EQ(lines(db, "SELECT entity_id, external_id, confidence = 0.5 FROM entities_raw"),
              (std::vector<std::string>{"1|'legacy:entity:w1:17'|1", "2|'ext-b'|0"}));
}

// The overwrite purge empties the scope workspace, rows no bundle carries included, and touches
// no other workspace or shared ontology.
TEST(BundleImport, OverwriteLeavesOnlyTheBundlesRows) {
    const Database db = test_support::schemaDb();
    db.exec(kOtherWorkspace);
    // At this point no row of w1 exists, so the query needs no filter; it yields 'w2,w2', one
    // entry for w2's entity and one for its fact. The same query at the end filters on w2, since
    // w1 has rows of its own by then.
    const std::string other_before =
        test_support::text(db, "SELECT group_concat(workspace_id) FROM (SELECT workspace_id FROM "
                               "entities_raw UNION ALL SELECT workspace_id FROM agent_facts)");
    // The first load carries more than the second: document 2, entity 18, the raw relation and its
    // property. These are the rows that must be gone afterwards; rows found in both bundles could
    // not tell a purge from an update.
    Bundle big = baseBundle();
    big.documents_raw.push_back(big.documents_raw[0]);
    big.documents_raw.back().doc_id = 2;
    importBundleJson(db, json(big));
    // An import does not write facet postings, nor search documents for table 5, so they are added
    // by hand. They stand for what later indexing would have derived, and the purge has to find
    // them through the table id, as they carry no workspace.
    db.exec(R"sql(
INSERT INTO search_documents (table_id, doc_id, content) VALUES (5, 1, 'doc');
INSERT INTO facet_postings (table_id, facet_id, facet_value, chunk_id, posting_blob)
    VALUES (5, 1, 'tax', 0, X'00');
)sql");
    db.exec(kGapRule);
    Bundle small = baseBundle();
    // pop_back removes Beta, the target of the raw relation. The relation and its property have to
    // go too, or the second load would stop at a missing entity.
    small.entities_raw.pop_back();
    small.relations_raw.clear();
    small.relation_properties_raw.clear();
    importBundleJsonWithOptions(db, json(small), {.overwrite = true});

    // Some counts span the whole file on purpose: the 2 events are e1 of w1 and e2 of w2.
    // search_documents can reach 0 because w2 holds a fact while table 1 has no sync trigger, so
    // the load leaves the bundle's own fact unindexed.
    const std::pair<std::string, std::int64_t> counts[] = {
        {"SELECT count(*) FROM documents_raw", 1},
        {"SELECT count(*) FROM entities_raw WHERE workspace_id = 'w1'", 1},
        {"SELECT count(*) FROM relations_raw", 0},
        {"SELECT count(*) FROM graph_gap_rules", 0},
        {"SELECT count(*) FROM search_documents", 0},
        {"SELECT count(*) FROM facet_postings", 0},
        {"SELECT count(*) FROM ontologies WHERE ontology_id IN ('o2', 'og')", 2},
        {"SELECT count(*) FROM ontology_namespaces WHERE ontology_id = 'o2'", 1},
        {"SELECT count(*) FROM loomcore_answer_events", 2},
    };
    for (const auto& [query, count] : counts) {
        EXPECT_EQ(scalar(db, query), count) << query;
    }
    EXPECT_EQ(test_support::text(db, "SELECT group_concat(workspace_id) FROM (SELECT workspace_id "
                                     "FROM entities_raw WHERE workspace_id = 'w2' UNION ALL "
                                     "SELECT workspace_id FROM agent_facts WHERE workspace_id = "
                                     "'w2')"),
              other_before);
    // Overwrite of a workspace that does not exist yet deletes nothing and loads.
    Bundle fresh = baseBundle();
    // The scope is changed first and then used to build a bundle with nothing else in it. Keeping
    // the other base rows would not do, as they all belong to w1. The workspace row for w3 comes
    // from the scope alone, as in the accepted case with empty sections.
    fresh.scope.workspace_id = "w3";
    fresh = Bundle{.scope = fresh.scope};
    importBundleJsonWithOptions(db, json(fresh), {.overwrite = true});
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM workspaces WHERE workspace_id = 'w3'"), 1);
}

// A collection's bundle carries the links that cross to another collection of its workspace, but
// not that collection's documents. A link whose two documents are in the bundle or already in the
// file loads; one that misses a document is left out with one warning, unless foreign keys are
// off, when it loads as the bundle has it.
TEST(BundleImport, LinksToDocumentsOutsideTheBundle) {
    Bundle bundle = baseBundle();
    bundle.scope = {.kind = "collection", .workspace_id = "w1", .collection_id = "docs"};
    // Document 2 is added as the target of the links. Within docs the bundle now has both ends, 1
    // and 2, so link 1 loads into a new file as well.
    bundle.documents_raw.push_back(bundle.documents_raw[0]);
    bundle.documents_raw.back().doc_id = 2;
    // A link runs from document 1 of the source collection to document 2 of the target collection.
    // Link 2 therefore needs mail/1, link 3 needs mail/2, and neither of these is in the bundle.
    const auto link = [](collections_io::Int id, std::string source_collection,
                         std::string target_collection) {
        return collections_io::DocumentLinkRow{.workspace_id = "w1",
                                               .link_id = id,
                                               .ontology_id = "o1",
                                               .edge_type = "cites",
                                               .source_collection_id = std::move(source_collection),
                                               .source_doc_id = 1,
                                               .target_collection_id = std::move(target_collection),
                                               .target_doc_id = 2,
                                               .weight = 1,
                                               .metadata_json = "{}"};
    };
    // Inside the collection, entering it, leaving it.
    bundle.document_links_raw = {link(1, "docs", "docs"), link(2, "mail", "docs"),
                                 link(3, "docs", "mail")};
    // The file gets the workspace, the collection mail and both of its documents before the load.
    // Each of the two crossing links needs a different one of them, so leaving out either would
    // drop a link.
    constexpr std::string_view kMailDocuments = R"sql(
INSERT INTO workspaces (id, workspace_id) VALUES ('w1', 'w1');
INSERT INTO collections (collection_id, workspace_id, name) VALUES ('mail', 'w1', 'Mail');
INSERT INTO documents_raw (workspace_id, collection_id, doc_id) VALUES ('w1', 'mail', 1),
    ('w1', 'mail', 2);
)sql";
    // Here log is the whole of standard error, compared for equality. An empty string thus demands
    // that the load says nothing, and a second warning would fail the case just as a missing one
    // would.
    struct Case {
        std::string name;
        std::string_view sql;
        std::vector<std::string> links;
        std::string log;
    };
    const Case cases[] = {
        {"a new file",
         "",
         {"1"},
         "warning: bundle load: 2 document link(s) left out: their source or target document is "
         "in neither the bundle nor this file\n"},
        {"a file holding the other collection's documents", kMailDocuments, {"1", "2", "3"}, ""},
        {"foreign keys off", "PRAGMA foreign_keys = OFF", {"1", "2", "3"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Database db = test_support::schemaDb();
        db.exec(c.sql);
        test_support::StderrCapture err;
        importBundleJson(db, json(bundle));
        EXPECT_EQ(err.take(), c.log);
        EXPECT_EQ(lines(db, "SELECT link_id FROM document_links_raw ORDER BY link_id"), c.links);
        // With foreign keys off, links 2 and 3 are stored without their documents, and
        // foreign_key_check would list them whether or not enforcement is on. In the other cases
        // it must find nothing.
        if (c.name != "foreign keys off") {
            EXPECT_EQ(lines(db, "PRAGMA foreign_key_check"), std::vector<std::string>{});
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The agent facts in search table 1

collections_io::AgentFactRow fact(std::string id, std::string content,
                                  std::optional<collections_io::Int> doc_id) {
    // The helper fixes all columns but three, so two facts with the same id differ in text and
    // number alone. A doc_id of nullopt leaves the number for the load to choose.
    return {.id = std::move(id),
            .schema_id = "s",
            .content = std::move(content),
            .facets = "{}",
            .facets_json = "{}",
            .created_at = "2026-01-01 00:00:00",
            .updated_at = "2026-01-01 00:00:00",
            .version = 1,
            .workspace_id = "w1",
            .doc_id = doc_id};
}

// These bundles carry a workspace and its facts and nothing else. No facet table is registered, so
// whether table 1 is indexed is decided by the file and by the facts, unless a case adds a
// registration.
Bundle factBundle(std::vector<collections_io::AgentFactRow> facts) {
    Bundle b;
    b.scope = {.kind = "workspace", .workspace_id = "w1", .collection_id = std::nullopt};
    b.workspaces = {{.workspace_id = "w1"}};
    b.agent_facts = std::move(facts);
    return b;
}

// The facts of w1 after each case below.
Bundle loadedFacts() {
    // Compared with the earlier facts in the tests, f1 moves to number 20 with a new text and f2
    // keeps 11 but changes its text. Both texts contain "river", a word the old facts use too, so
    // old entries left in the index would distort its scores.
    return factBundle({fact("f1", "lunar rocks glow near the river", 20),
                       fact("f2", "beta labs hires river engineers", 11)});
}

// A file whose table 1 indexes facts, as the fact writes leave it: the sync trigger, and fact 5 of
// w2 with its search document.
Database factSearchFile() {
    // The fact of w2 is there to share the statistics of table 1. Its own search results must come
    // out the same after a replacement of w1's facts as after a fresh load, which catches counts
    // that were not taken back.
    Database db = test_support::schemaDb();
    db.exec(R"sql(
INSERT INTO bm25_sync_triggers (table_id, id_column, content_column) VALUES (1, 'doc_id', 'content');
INSERT INTO workspaces (id, workspace_id) VALUES ('w2', 'w2');
INSERT INTO agent_facts (id, schema_id, content, workspace_id, doc_id)
    VALUES ('g1', 's', 'river delta water', 'w2', 5);
)sql");
    // The INSERT above writes the fact row but not its index entry, so the search document is
    // written by this call. Number and text must agree with that row.
    search_sqlite::syncSearchDocument(db, 1, 5, "river delta water", "english");
    return db;
}

// Every row table 1 derives from its documents, and what fact searches of both workspaces answer,
// scores included (FTS5's own statistics, which every row of the full-text table counts in).
std::vector<std::string> factSearchState(const Database& db) {
    // The state is a flat list of strings, so one comparison covers derived rows, documents,
    // embeddings and answers. The NULL in the second SELECT fills up the embedding rows, as a
    // UNION ALL needs the same number of columns on both sides; embeddings count by number and
    // dimension, not by their blob.
    std::vector<std::string> out = test_support::searchIndexDerivedRows(db);
    for (std::string& row :
         lines(db, "SELECT * FROM search_documents UNION ALL SELECT table_id, doc_id, dimensions, "
                   "NULL FROM search_embeddings ORDER BY 1, 2")) {
        out.push_back(std::move(row));
    }
    for (const char* workspace : {"w1", "w2"}) {
        // "river" occurs in the facts of both workspaces, "lunar" in the new facts alone, and
        // "sensors" in the replaced ones alone. "water quality" belongs to the old f1 and shares
        // "water" with the fact of w2.
        for (const char* query : {"river", "water quality", "lunar", "sensors"}) {
            std::string answer = std::string(workspace) + " '" + query + "':";
            for (const interfaces::DocScore& hit :
                 search_sqlite::searchFts5Bm25Workspace(db, 1, workspace, query, 10)) {
                // Without a precision argument, std::to_chars writes the shortest text that reads
                // back as the same value. Equal strings therefore mean equal scores, where a fixed
                // number of decimals could hide a small drift in the statistics.
                char score[32];
                const auto printed = std::to_chars(score, score + sizeof score, hit.score);
                answer += " " + std::to_string(hit.doc_id) + "=" + std::string(score, printed.ptr);
            }
            out.push_back(std::move(answer));
        }
    }
    return out;
}

// The doc_ids a fact search of w1 for `query` answers, best first.
std::vector<std::uint64_t> factHits(const Database& db, std::string_view query) {
    // The order is kept as the search returns it, best first. Callers that care about membership
    // alone sort both sides themselves.
    std::vector<std::uint64_t> ids;
    for (const interfaces::DocScore& hit :
         search_sqlite::searchFts5Bm25Workspace(db, 1, "w1", query, 10)) {
        ids.push_back(hit.doc_id);
    }
    return ids;
}

// An overwrite that drops and renumbers facts, and a load that renumbers one in place, leave
// table 1 as a load of the same facts into a file that never held the old ones: the old facts'
// documents, embeddings and statistics are gone, and no old text answers for a new fact.
TEST(BundleImportFactSearch, ReplacedFactsLeaveTheIndexOfAFreshLoad) {
    // The reference goes through the same setup and the same import as the cases, minus the old
    // facts. Both sides thus move together if the index format changes, and no derived rows have
    // to be written out here.
    const Database fresh = factSearchFile();
    importBundleJson(fresh, json(loadedFacts()));
    const std::vector<std::string> expected = factSearchState(fresh);
    EXPECT_EQ(factHits(fresh, "lunar"), std::vector<std::uint64_t>{20});
    // The text of w2's fact contains "river" as well, so a size of 2 also shows that the search
    // keeps to w1.
    EXPECT_EQ(factHits(fresh, "river").size(), 2u);

    // before is loaded first and loadedFacts second; overwrite applies to the second load. Both
    // ways must end in the same expected state.
    struct Case {
        const char* name;
        Bundle before;
        bool overwrite;
    };
    // The overwrite has to remove f3 with number 12, which the new bundle lacks. The plain load
    // starts without f3, because it is compared with a file that holds f1 and f2 alone. In both
    // cases f1 gives up number 10 for 20, and f2 gets another text under 11.
    const Case cases[] = {
        {"overwrite",
         factBundle({fact("f1", "river sensors measure water quality", 10),
                     fact("f2", "acme ships river sensors", 11),
                     fact("f3", "the river sensors budget is fixed", 12)}),
         true},
        {"load renumbering a fact",
         factBundle({fact("f1", "river sensors measure water quality", 10),
                     fact("f2", "acme ships river sensors", 11)}),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Database db = factSearchFile();
        importBundleJson(db, json(c.before));
        // This makes sure the old text was indexed at all. Without it the empty result at the end
        // would also be reached by a load that indexes nothing.
        ASSERT_EQ(factHits(db, "water quality"), std::vector<std::uint64_t>{10});
        const float vector[] = {1.0F, 0.0F};
        // The embedding is put under 10, the number that f1 is about to give up. No fact owns that
        // number afterwards, so a vector left there would appear as an extra row in the state.
        search_sqlite::upsertSearchEmbedding(db, 1, 10, vector);
        importBundleJsonWithOptions(db, json(loadedFacts()), {.overwrite = c.overwrite});
        EXPECT_EQ(factSearchState(db), expected);
        // The state comparison covers this already; the separate check names the effect a user
        // would see, an old text that still answers. It also catches a fault that both files have
        // in common.
        EXPECT_EQ(factHits(db, "water quality"), std::vector<std::uint64_t>{});
    }
}

// Whether a load indexes its facts: always where the file indexes facts (it has the trigger),
// and where it does not, only when the bundle's facts are then all the file's facts and the
// bundle does not register table 1 without indexing. A fact left out is named in a warning.
TEST(BundleImportFactSearch, ALoadIndexesItsFactsWhereTheFileDoes) {
    // setup_sql prepares the file and change edits the bundle of two facts. Among the fields
    // below, the trigger lists what bm25_sync_triggers holds for table 1, and the warning is the
    // entire expected standard error.
    struct Case {
        const char* name;
        std::string setup_sql;
        std::function<void(Bundle&)> change;
        // The trigger rows of table 1 afterwards, and the facts a search for "river" finds.
        std::vector<std::string> trigger;
        std::vector<std::uint64_t> river;
        std::string warning;
    };
    // This is the row the load writes itself when it starts indexing: the column names and the
    // language are its defaults, as no case sets them. The case with a trigger of the file's own
    // expects its values to survive instead.
    const std::vector<std::string> written = {"'doc_id'|'content'|'english'"};
    // A fact without doc_id is expected at 21, the number after the highest one, 20. The fact at
    // 4294967296 is one past the 32-bit limit: it alone stays out of the index, while the other
    // two are still found and the trigger is written.
    const Case cases[] = {
        {"a new file", "", [](Bundle&) {}, written, {11, 20}, ""},
        {"a fact without doc_id",
         "",
         [](Bundle& b) { b.agent_facts.push_back(fact("f3", "river fish", std::nullopt)); },
         written,
         {21, 11, 20},
         ""},
        {"a trigger of the file's own",
         "INSERT INTO bm25_sync_triggers (table_id, id_column, content_column, language) "
         "VALUES (1, 'id', 'body', 'french')",
         [](Bundle&) {},
         {"'id'|'body'|'french'"},
         {11, 20},
         ""},
        {"another workspace's facts kept out of the index",
         "INSERT INTO workspaces (id, workspace_id) VALUES ('w2', 'w2');"
         "INSERT INTO agent_facts (id, schema_id, content, workspace_id) "
         "VALUES ('g1', 's', 'river delta', 'w2')",
         [](Bundle&) {},
         {},
         {},
         "warning: bundle load: 2 agent fact(s) not indexed for search: search table 1 has no "
         "sync trigger in this file\n"},
        {"a bundle that registers table 1 without indexing",
         "",
         [](Bundle& b) {
             // The registration for table 1 says that it is not indexed, and that outranks the
             // rule for new files. The same file without this row would get the trigger and both
             // facts.
             b.facet_tables = {{.table_id = 1,
                                .workspace_id = "w1",
                                .collection_id = "agent_facts",
                                .table_name = "agent_facts",
                                .chunk_bits = 8,
                                .bm25_enabled = false}};
         },
         {},
         {},
         "warning: bundle load: 2 agent fact(s) not indexed for search: search table 1 has no "
         "sync trigger in this file\n"},
        {"a doc_id no posting holds",
         "",
         [](Bundle& b) { b.agent_facts.push_back(fact("f3", "river fish", 4294967296)); },
         written,
         {11, 20},
         "warning: bundle load: 1 agent fact(s) not indexed for search: doc_id outside "
         "0..4294967295\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Database db = test_support::schemaDb();
        if (!c.setup_sql.empty()) {
            db.exec(c.setup_sql);
        }
        Bundle bundle = loadedFacts();
        c.change(bundle);
        test_support::StderrCapture err;
        importBundleJson(db, json(bundle));
        EXPECT_EQ(err.take(), c.warning);
        EXPECT_EQ(lines(db, "SELECT id_column, content_column, language FROM bm25_sync_triggers "
                            "WHERE table_id = 1"),
                  c.trigger);
        std::vector<std::uint64_t> river = factHits(db, "river");
        // Ranking is not the subject here, so both sides are sorted and compared as sets. The case
        // is const, which is why the expected list is copied first.
        std::sort(river.begin(), river.end());
        std::vector<std::uint64_t> expected = c.river;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(river, expected);
    }
}

// A fact's vector comes back into fact search as a fact write leaves it: the bundle's vector under
// the fact's doc_id; where the bundle carries none, a vector of the fact's text as indexed stays
// (a bundle written before vectors were carried says nothing of it) while one under a document the
// load rewrote goes. A fact kept out of the index keeps no vector either; the older text form
// stays in its column.
TEST(BundleImportFactSearch, FactVectorsComeBackAsAFactWriteLeavesThem) {
    using collections_io::FactEmbedding;
    using collections_io::FactVector;
    // The row is taken by value, so f1 and f2 stay without a vector and can be used again with
    // different ones in the cases below.
    const auto withVector = [](collections_io::AgentFactRow row, FactVector values) {
        row.embedding = FactEmbedding{std::move(values)};
        return row;
    };
    const collections_io::AgentFactRow f1 = fact("f1", "lunar rocks glow near the river", 20);
    const collections_io::AgentFactRow f2 = fact("f2", "beta labs hires river engineers", 11);
    // f1 alone carries a vector. f2 has none, and that lets a case ask what becomes of a vector
    // the file already holds for it.
    const Bundle with_vector = factBundle({withVector(f1, {1, 0.5F}), f2});
    // before brings the file into its starting state. vectors are rows of search_embeddings with
    // the blob in hex, and legacy is what the embedding column of f2 holds afterwards, as rendered
    // text.
    struct Case {
        const char* name;
        std::function<void(const Database&)> before;
        Bundle bundle;
        std::vector<std::string> vectors;
        std::string legacy;
        std::string warning;
    };
    // It differs from the bundle's vector in both values, so the blob tells which one survived:
    // {0, 1} reads x000000000000803f and {1, 0.5} reads x0000803f0000003f.
    const float old_vector[] = {0, 1};
    // Returns a setup step that loads first and then puts old_vector under doc_id. The bundle and
    // the number are copied into the step, which runs long after this call; old_vector is held by
    // reference and must outlive the cases, which it does in this scope.
    const auto loadedWithVectorOn = [&](Bundle first, std::uint64_t doc_id) {
        return [first = std::move(first), doc_id, &old_vector](const Database& db) {
            importBundleJson(db, json(first));
            search_sqlite::upsertSearchEmbedding(db, 1, doc_id, old_vector);
        };
    };
    // Two cases differ in the earlier text of f2 alone. Where that text equals the one loaded now,
    // the vector under 11 still describes it and stays. Where it was "acme ships river sensors",
    // the document is rewritten and the vector goes with it. For the fact named twice, the later
    // vector {1, 0.5} wins over {9, 9}.
    const Case cases[] = {
        {"a new file",
         [](const Database&) {},
         with_vector,
         {"1|20|2|x0000803f0000003f"},
         "NULL",
         ""},
        {"a vector the bundle replaces",
         loadedWithVectorOn(loadedFacts(), 20),
         with_vector,
         {"1|20|2|x0000803f0000003f"},
         "NULL",
         ""},
        {"a vector of the text as indexed, none in the bundle",
         loadedWithVectorOn(loadedFacts(), 11),
         with_vector,
         {"1|11|2|x000000000000803f", "1|20|2|x0000803f0000003f"},
         "NULL",
         ""},
        {"a vector of another text, none in the bundle",
         loadedWithVectorOn(factBundle({f1, fact("f2", "acme ships river sensors", 11)}), 11),
         with_vector,
         {"1|20|2|x0000803f0000003f"},
         "NULL",
         ""},
        {"a fact named twice",
         [](const Database&) {},
         factBundle({withVector(f1, {9, 9}), f2, withVector(f1, {1, 0.5F})}),
         {"1|20|2|x0000803f0000003f"},
         "NULL",
         ""},
        {"the older text form",
         [](const Database&) {},
         factBundle({withVector(f1, {1, 0.5F}),
                     [&] {
                         // The embedding holds a string here instead of a list of numbers. It goes
                         // back into the column of agent_facts as it is and yields no row in
                         // search_embeddings, while f1 next to it is handled as usual.
                         collections_io::AgentFactRow row = f2;
                         row.embedding = FactEmbedding{std::string("[0.5]")};
                         return row;
                     }()}),
         {"1|20|2|x0000803f0000003f"},
         "'[0.5]'",
         ""},
        {"facts kept out of the index",
         [](const Database& db) {
             // Both the trigger and the indexed document of w2 are removed, but its fact stays in
             // agent_facts. The bundle's facts are thus not all the facts of the file, and the
             // load may not switch indexing on by itself.
             db.exec("DELETE FROM bm25_sync_triggers; DELETE FROM search_fts_docs; "
                     "DELETE FROM search_fts; DELETE FROM search_documents");
         },
         with_vector,
         {},
         "NULL",
         "warning: bundle load: 2 agent fact(s) not indexed for search: search table 1 has no "
         "sync trigger in this file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Database db = factSearchFile();
        // The setup runs before the capture begins, so a warning from the first load would not be
        // mistaken for one of the load under test.
        c.before(db);
        test_support::StderrCapture err;
        importBundleJson(db, json(c.bundle));
        EXPECT_EQ(err.take(), c.warning);
        EXPECT_EQ(lines(db, "SELECT table_id, doc_id, dimensions, embedding_blob FROM "
                            "search_embeddings ORDER BY doc_id"),
                  c.vectors);
        // Only f2 is looked at, since it is the fact that carries the text form in one of the
        // cases. In the others the column must stay null: a vector of numbers belongs in
        // search_embeddings.
        EXPECT_EQ(lines(db, "SELECT embedding FROM agent_facts WHERE id = 'f2'"),
                  std::vector<std::string>{c.legacy});
    }
    // Vector search finds the loaded fact by its vector.
    const Database db = factSearchFile();
    importBundleJson(db, json(with_vector));
    // The query equals the stored vector of f1. Neither f2 nor the fact of w2 has a vector, so a
    // limit of 5 still gives exactly one match.
    const float query[] = {1, 0.5F};
    const auto matches = search_sqlite::searchEmbeddingExactTopKWorkspace(
        db, 1, "w1", query, 5, interfaces::VectorDistanceMetric::cosine);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].doc_id, 20u);
}

// Taking the old facts out of the index and putting the new ones in belong to the load's
// transaction: a posting of table 1 that cannot be read fails the load, and the file, the
// purge's deletions included, is as it was.
TEST(BundleImportFactSearch, AFailedIndexingChangesNothing) {
    // Without overwrite the failure comes while the old entry of f1 is replaced; with it, while
    // the purge takes the old facts out. Both reach the same damaged postings, and both must undo
    // what was written before.
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "overwrite" : "load");
        const Database db = factSearchFile();
        importBundleJson(db, json(factBundle({fact("f1", "river sensors measure water", 10)})));
        // The damage covers all postings of table 1, so it does not matter which term the load
        // touches first. It is done with plain SQL after the first import, since a regular write
        // would produce readable postings.
        db.exec("UPDATE search_postings SET posting_blob = X'0102030405' WHERE table_id = 1");
        // The dump includes the damaged postings. What is compared is the file as the failing load
        // found it, not a healthy one.
        const std::string before = dump(db);
        EXPECT_EQ(errorOf([&] {
                      importBundleJsonWithOptions(db, json(loadedFacts()),
                                                  {.overwrite = overwrite});
                  }),
                  Error::DeserializeFailed);
        EXPECT_TRUE(db.inAutocommit());
        EXPECT_EQ(dump(db), before);
    }
}

// Exported, imported into an empty store and exported again, a workspace comes back equal once
// the store's new entity and relation ids are translated and null external ids take their
// legacy form.
constexpr std::string_view kRoundTripFixture = R"sql(
INSERT INTO workspaces (id, workspace_id, label, description, domain_profile)
    VALUES ('w1', 'w1', 'Work one', 'd', 'generic');
INSERT INTO collections (collection_id, workspace_id, name, chunk_bits) VALUES ('docs', 'w1', 'Docs', 8);
INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('o1', 'w1', 'Onto');
INSERT INTO ontology_namespaces (ontology_id, namespace, metadata_json) VALUES ('o1', 'ns', '{}');
INSERT INTO ontology_dimensions (ontology_id, namespace, dimension) VALUES ('o1', 'ns', 'topic');
INSERT INTO ontology_values (ontology_id, namespace, dimension, value_id, value, metadata_json)
    VALUES ('o1', 'ns', 'topic', 3, 'tax', '{}');
INSERT INTO workspace_settings (workspace_id, default_ontology_id) VALUES ('w1', 'o1');
INSERT INTO table_semantics (table_id, workspace_id, table_schema, schema_name, table_name,
    key_column, content_column, metadata_column, language)
    VALUES (5, 'w1', 'public', 'public', 'docs', 'doc_id', 'content', 'metadata_json', 'english');
INSERT INTO facet_tables VALUES (5, 'public', 'docs', 8);
INSERT INTO facet_definitions VALUES (5, 1, 'topic');
INSERT INTO documents_raw (workspace_id, collection_id, doc_id, content, metadata_json)
    VALUES ('w1', 'docs', 1, CAST(X'61FF62' AS TEXT), '{}'), ('w1', 'docs', 2, 'two', '{}');
INSERT INTO chunks_raw (workspace_id, collection_id, doc_id, chunk_index, content, metadata_json)
    VALUES ('w1', 'docs', 1, 0, 'chunk', '{}');
INSERT INTO documents_raw_vector VALUES ('w1', 'docs', 1, 1, X'0000803F');
INSERT INTO chunks_raw_vector VALUES ('w1', 'docs', 1, 0, 1, X'00000040');
INSERT INTO facet_assignments_raw (workspace_id, collection_id, target_kind, doc_id, chunk_index,
    ontology_id, namespace, dimension, value, value_id, weight)
    VALUES ('w1', 'docs', 'chunk', 1, 0, 'o1', 'ns', 'topic', 'tax', 3, 0.5);
INSERT INTO entities_raw (entity_id, workspace_id, ontology_id, external_id, entity_type, name)
    VALUES (17, 'w1', 'o1', NULL, 'Company', 'Acme'), (40, 'w1', 'o1', 'ext-b', 'Company', 'Beta');
INSERT INTO entity_aliases_raw VALUES ('w1', 17, 'ACME', 1.0);
INSERT INTO relations_raw (relation_id, workspace_id, ontology_id, external_id, edge_type,
    source_entity_id, target_entity_id) VALUES (9, 'w1', 'o1', NULL, 'owns', 17, 40);
INSERT INTO relation_properties_raw (workspace_id, relation_id, property_key, value_type,
    value_number) VALUES ('w1', 9, 'share', 'number', 0.5);
INSERT INTO entity_documents_raw VALUES ('w1', 40, 'docs', 1, 'mention', 0.9);
INSERT INTO entity_chunks_raw VALUES ('w1', 17, 'docs', 1, 0, NULL, 0.9);
INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name, created_at_unix)
    VALUES (70, 'w1', 'Company', 'Acme', 1), (75, 'w1', 'Company', 'Beta', 1);
INSERT INTO graph_entity_alias VALUES ('ACME', 70, 1);
INSERT INTO graph_relation (relation_id, workspace_id, relation_type, source_id, target_id,
    valid_from_unix, created_at_unix) VALUES (90, 'w1', 'owns', 70, 75, 5, 1);
INSERT INTO graph_relation_property (relation_id, property_key, value_type, value_text)
    VALUES (90, 'note', 'text', 'n');
INSERT INTO graph_entity_document VALUES (75, 1, 5, NULL, 1);
INSERT INTO graph_entity_chunk VALUES (70, 'w1', 'docs', 1, 0, 'subject', 1, '{}');
INSERT INTO document_links_raw (workspace_id, link_id, ontology_id, edge_type,
    source_collection_id, source_doc_id, target_collection_id, target_doc_id)
    VALUES ('w1', 1, 'o1', 'cites', 'docs', 2, 'docs', 1);
INSERT INTO external_links_raw (workspace_id, link_id, source_collection_id, source_doc_id,
    target_uri) VALUES ('w1', 1, 'docs', 1, 'https://example.com');
INSERT INTO loomcore_answer_artifacts (artifact_id, slug, workspace_id, scope, artifact_kind,
    public_label, lifecycle, state, current_version, payload_json, created_at_unix, updated_at_unix)
    VALUES ('a1', 'view', 'w1', 'w1', 'live_answer_view', 'View', 'active', 'fresh', 1, '{}', 1, 2);
INSERT INTO loomcore_answer_events VALUES ('e1', 'a1', 'answer_update_event', NULL, 1, '{}', 5);
INSERT INTO quality_convergence_run (run_id, workspace_id, input_fingerprint, created_at_unix,
    updated_at_unix) VALUES ('r1', 'w1', 'fp', 3, 4);
INSERT INTO quality_remediation_action (action_id, run_id, workspace_id, issue_type, severity,
    reason, execution_mode, idempotency_key, created_at_unix, updated_at_unix)
    VALUES ('x1', 'r1', 'w1', 'gap', 'low', 'r', 'manual', 'k', 1, 2);
)sql";

TEST(BundleImport, RoundTripKeepsEveryRowOnTheNewIds) {
    const Database source = test_support::schemaDb();
    // The fixture writes its rows with SQL and not through the importer, so the ids and nulls are
    // its own. The content of document 1 is the bytes 61 FF 62, which are not valid UTF-8, so
    // export and import have to cope with such text too.
    source.exec(kRoundTripFixture);
    const collections_io::WorkspaceScope scope{"w1"};
    // This copy is not const, because it is renumbered further down to look like the loaded
    // workspace.
    Bundle original = collections_io::exportBundle(source, scope);

    const Database target = test_support::schemaDb();
    importBundleJson(target, collections_io::exportToJson(source, scope));
    const Bundle copy = collections_io::exportBundle(target, scope);

    bundle_reload::LoadedIds ids;
    // An ASSERT inside the helper ends the helper and not this test. The wrapper stops the test in
    // that case, so the lookups below do not run on half-filled maps.
    ASSERT_NO_FATAL_FAILURE(bundle_reload::mapLoadedIds(original, copy, ids));
    // The fixture's ids are not the ones an empty store hands out, so translation is needed.
    EXPECT_NE(ids.entity.at(17), 17);
    // The at() calls throw if an id was not mapped at all, so these two lines also check that
    // entity 17 and graph relation 90 arrived.
    EXPECT_NE(ids.graph_relation.at(90), 90);

    // The translation goes from old ids to new ones and is applied to the original, so the copy is
    // compared exactly as it was exported. Since the JSON text is compared, the order of sections
    // and rows counts as well.
    bundle_reload::renumberAsLoaded(original, ids);
    EXPECT_EQ(json(copy), json(original));
    // Nothing derived is written.
    EXPECT_EQ(scalar(target, "SELECT count(*) FROM graph_lj_out") +
                  scalar(target, "SELECT count(*) FROM facet_postings") +
                  scalar(target, "SELECT count(*) FROM search_documents"),
              0);
}

// The key is workspace and id together, so 17 can stand for different rows in w1 and w2. Storing a
// key a second time replaces the value, which is how a later row of a bundle wins: w1/17 goes from
// 1 to 3.
TEST(BundleImportIdMaps, KeysAndLimits) {
    collections_io::IdMap map;
    collections_io::putRawIdMapping(map, "w1", 17, 1);
    collections_io::putRawIdMapping(map, "w2", 17, 2);
    collections_io::putRawIdMapping(map, "w1", 17, 3);
    EXPECT_EQ(collections_io::lookupRawId(map, "w1", 17), 3u);
    EXPECT_EQ(collections_io::lookupRawId(map, "w2", 17), 2u);
    EXPECT_EQ(errorOf([&] { collections_io::lookupRawId(map, "w3", 17); }), Error::MissingRow);
    // A negative id is refused as out of range before it is looked up, and is not reported as a
    // missing row. The two errors tell a malformed bundle from one with a dangling reference.
    EXPECT_EQ(errorOf([&] { collections_io::lookupRawId(map, "w1", -1); }), Error::ValueOutOfRange);
    // 254 bytes of workspace, the colon and one digit fit in 256; a second digit does not,
    // although the mapping itself is stored.
    const std::string long_id(254, 'w');
    collections_io::putRawIdMapping(map, long_id, 7, 9);
    // Storing succeeds although 254 + 1 + 2 bytes make 257. The limit is applied on lookup, so an
    // overlong key shows up when a row refers to the entity and not when the entity is loaded.
    collections_io::putRawIdMapping(map, long_id, 17, 10);
    EXPECT_EQ(collections_io::lookupRawId(map, long_id, 7), 9u);
    EXPECT_EQ(errorOf([&] { collections_io::lookupRawId(map, long_id, 17); }),
              Error::ValueOutOfRange);
    // Nothing was stored for this workspace, and still the answer is the length error and not a
    // missing row. The length is therefore checked before the map is searched.
    EXPECT_EQ(errorOf([&] { collections_io::lookupRawId(map, std::string(300, 'w'), 1); }),
              Error::ValueOutOfRange);
    // These strings are stored in the files and are how a later load recognises its rows. A change
    // of the format would make a reload of an old bundle miss the entities and relations it wrote
    // before.
    EXPECT_EQ(collections_io::bundleEntityExternalId("w1", 17), "legacy:entity:w1:17");
    EXPECT_EQ(collections_io::bundleRelationExternalId("w1", 5), "legacy:relation:w1:5");
}

TEST(BundleImportArtifacts, ScopesResolveToTheLongestLiteralWorkspacePrefix) {
    const Database db = test_support::schemaDb();
    // The ids are chosen to mislead a careless match: w1 is a prefix of w1:a, and the underscore
    // and percent sign in w_1 and w% are wildcards in SQL's LIKE. They must count as plain
    // characters here.
    for (const char* id : {"w1", "w1:a", "w_1", "wa1", "w%"}) {
        db.exec(std::string("INSERT INTO workspaces (id, workspace_id) VALUES ('") + id + "', '" +
                id + "')");
    }
    // 'w1:a:plan' fits w1 and w1:a, and the longer one wins. 'wb1:plan' would fit w_1 and 'wzz:x'
    // would fit w% if wildcards were live, so both must find nothing. 'W1:x' finds w1 but 'W1'
    // does not: the prefix match ignores case, the exact match does not.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"w1:a:plan", "w1:a"}, {"w1:b", "w1"},
        {"w1", "w1"},          {"W1:x", "w1"},
        {"W1", std::nullopt},  {"wa1:plan", "wa1"},
        {"w_1:plan", "w_1"},   {"wb1:plan", std::nullopt},
        {"w%:x", "w%"},        {"wzz:x", std::nullopt},
    };
    for (const auto& [scope, workspace] : cases) {
        SCOPED_TRACE(scope);
        if (workspace) {
            EXPECT_EQ(workspace_sqlite::workspaceForScope(db, scope), *workspace);
        } else {
            EXPECT_EQ(errorOf([&] { workspace_sqlite::workspaceForScope(db, scope); }),
                      Error::MissingWorkspace);
        }
    }

    // The importer backfills a missing workspace from the scope, with one warning per row.
    Bundle bundle{.scope = {.kind = "workspace", .workspace_id = "wa1"}};
    // Only the artifact is taken over from the base bundle. The workspace it ends up in is wa1,
    // which was inserted above, so the scope resolves to an existing row.
    bundle.loomcore_answer_artifacts = baseBundle().loomcore_answer_artifacts;
    bundle.loomcore_answer_artifacts[0].workspace_id = std::nullopt;
    bundle.loomcore_answer_artifacts[0].scope = "wa1:plan";
    test_support::StderrCapture err;
    importBundleJson(db, json(bundle));
    // The full text is compared, so a second warning for the same row would fail the test.
    EXPECT_EQ(err.take(), "warning: answer artifact 'a1': backfilled null workspace_id from scope "
                          "'wa1:plan' -> 'wa1'\n");
    EXPECT_EQ(test_support::text(db, "SELECT workspace_id FROM loomcore_answer_artifacts"), "wa1");
}

// The purge deletes a workspace's rows from tables that grow with the data (raw, graph, search
// and facet rows); each of those statements must find them through an index, and so must the
// look-ups the import makes per row.
TEST(BundleImportPurge, LargeTablesAreReachedThroughAnIndex) {
    const Database db = test_support::schemaDb();
    const auto& purge = collections_io::sql::purgeStatements();
    // A statement added to the purge or taken out of it stops the test here. Adjust the number
    // and, if the table grows with the data, add its line to the list below.
    ASSERT_EQ(purge.size(), 64u);
    // The second column is text that the query plan must contain. The sqlite_autoindex names
    // belong to indexes SQLite creates for UNIQUE and PRIMARY KEY constraints and numbers per
    // table, so reordering constraints in the schema can rename them. Entries like
    // "(workspace_id=?)" ask for a search by that column and leave the index open.
    const std::pair<std::string_view, std::string_view> large[] = {
        {"graph_lj_out", "INTEGER PRIMARY KEY"},
        {"graph_lj_in", "INTEGER PRIMARY KEY"},
        {"graph_entity_document", "graph_entity_document_table_idx"},
        {"graph_entity_alias", "graph_entity_alias_entity_idx"},
        {"graph_relation_property", "sqlite_autoindex_graph_relation_property_1"},
        {"graph_relation", "graph_relation_workspace_id_idx"},
        {"graph_entity_chunk", "graph_entity_chunk_source_idx"},
        {"graph_entity_degree", "INTEGER PRIMARY KEY"},
        {"graph_entity", "sqlite_autoindex_graph_entity_1"},
        {"facet_postings", "sqlite_autoindex_facet_postings_1"},
        {"facet_deltas", "sqlite_autoindex_facet_deltas_1"},
        {"facet_value_nodes", "sqlite_autoindex_facet_value_nodes_1"},
        {"search_embeddings", "sqlite_autoindex_search_embeddings_1"},
        {"search_fts", "sqlite_autoindex_search_fts_docs_1"},
        {"search_fts_docs", "sqlite_autoindex_search_fts_docs_1"},
        {"search_documents", "sqlite_autoindex_search_documents_1"},
        {"search_term_frequencies", "sqlite_autoindex_search_term_frequencies_1"},
        {"search_postings", "sqlite_autoindex_search_postings_1"},
        {"external_links_raw", "sqlite_autoindex_external_links_raw_1"},
        {"document_links_raw", "sqlite_autoindex_document_links_raw_1"},
        {"entity_chunks_raw", "entity_chunks_raw_chunk_idx"},
        {"entity_documents_raw", "entity_documents_raw_doc_idx"},
        {"relation_properties_raw", "relation_properties_raw_relation_idx"},
        {"relations_raw", "(workspace_id=?)"},
        {"entity_aliases_raw", "entity_aliases_raw_term_idx"},
        {"entities_raw", "(workspace_id=?)"},
        {"facet_assignments_raw", "facet_assignments_raw_doc_idx"},
        {"chunks_raw_vector", "sqlite_autoindex_chunks_raw_vector_1"},
        {"documents_raw_vector", "sqlite_autoindex_documents_raw_vector_1"},
        {"chunks_raw", "sqlite_autoindex_chunks_raw_1"},
        {"documents_raw", "sqlite_autoindex_documents_raw_1"},
        {"agent_facts", "agent_facts_workspace_schema_idx"},
        {"ontology_triples_raw", "sqlite_autoindex_ontology_triples_raw_1"},
        {"ontology_entities_raw", "sqlite_autoindex_ontology_entities_raw_1"},
        {"ontology_relations_raw", "(ontology_id=?)"},
    };
    std::vector<test_support::IndexedPlan> plans;
    for (const auto& [table, index] : large) {
        // The trailing " WHERE " is part of the match on purpose. "DELETE FROM graph_entity" on
        // its own would also fit the statements for graph_entity_chunk or graph_entity_alias, and
        // the wrong plan would be checked.
        const std::string prefix = "DELETE FROM " + std::string(table) + " WHERE ";
        // The first matching statement is the one whose plan is checked. If the purge has a second
        // DELETE for the same table, it needs an entry of its own.
        const auto found = std::find_if(purge.begin(), purge.end(), [&](std::string_view sql) {
            return sql.starts_with(prefix);
        });
        // This has to be an ASSERT: found is dereferenced right below, and that is undefined for
        // end().
        ASSERT_NE(found, purge.end()) << table;
        // The full-text table is reached by rowid through its own index (a SCAN line that names
        // the virtual table's index); its rowids come from the indexed document map.
        plans.push_back({std::string(*found), table == "search_fts" ? "" : std::string(table),
                         std::string(index)});
    }
    // The graph row writers' look-ups, one or two per row.
    plans.push_back({std::string(collections_io::sql::kGraphEntityIdSql), "graph_entity",
                     "sqlite_autoindex_graph_entity_1"});
    // One look-up has the bounds in its condition and the other does not, yet both must narrow the
    // rows by the target entity. The accepted case on bounds shows when each kind of match
    // applies.
    for (const std::string_view lookup : {collections_io::sql::kGraphRelationByBoundsSql,
                                          collections_io::sql::kGraphRelationAnyBoundsSql}) {
        plans.push_back({std::string(lookup), "graph_relation", "graph_relation_target_id_idx"});
    }
    // The look-ups of keys unique in the whole file, one per row that carries one.
    plans.push_back({std::string(collections_io::sql::kNanoidHolderSql), "documents_raw",
                     "documents_raw_nanoid_uidx"});
    plans.push_back({std::string(collections_io::sql::kFactDocIdHolderSql), "agent_facts",
                     "sqlite_autoindex_agent_facts_2"});
    plans.push_back({std::string(collections_io::sql::kLegacyRefHolderSql),
                     "loomcore_answer_artifacts", "loomcore_answer_artifacts_legacy_uidx"});
    // The facts' search documents an overwrite removes, and a loaded fact's number and text.
    plans.push_back({std::string(collections_io::sql::kFactSearchDocumentsOfWorkspaceSql), "f",
                     "agent_facts_workspace_schema_idx"});
    // The statement is listed twice because it reads two tables, and each needs an index of its
    // own. SQLite names a table in a plan by its alias, hence "f" for the facts and "s" for the
    // search documents.
    plans.push_back({std::string(collections_io::sql::kFactSearchDocumentsOfWorkspaceSql), "s",
                     "sqlite_autoindex_search_documents_1"});
    // Both look-ups go by the fact's id and are expected to use the first automatic index of
    // agent_facts. The holder look-up by doc_id above uses the second one.
    for (const std::string_view lookup :
         {collections_io::sql::kFactDocIdByIdSql, collections_io::sql::kFactSearchTextByIdSql}) {
        plans.push_back({std::string(lookup), "agent_facts", "sqlite_autoindex_agent_facts_1"});
    }
    // The plans depend on the schema of this file, which has no rows, so the test costs nothing in
    // data and fails as soon as an index is dropped or a condition stops fitting it.
    test_support::expectIndexedPlans(db, plans);
}

TEST(BundlePreflight, ReportsMissingColumnsOfExistingTables) {
    Database ready = test_support::schemaDb();
    {
        // The block ends this capture before the second one further down starts, so the two checks
        // do not share output. A complete schema must pass without a word.
        test_support::StderrCapture capture;
        EXPECT_EQ(errorOf([&] { collections_io::ensureBundleSchemaReady(ready); }), std::nullopt);
        EXPECT_EQ(capture.take(), "");
    }
    // A table that lacks two of the columns the migrations add, and a table that is missing
    // altogether (not reported: only existing tables are examined).
    Database old = test_support::schemaDb();
    // The new table has agent_id, health and updated_at_unix, so metrics_json and state are the
    // two missing columns in the expected report. The DROP comes first because the table already
    // exists in the full schema.
    old.exec("DROP TABLE agent_state; CREATE TABLE agent_state (agent_id TEXT PRIMARY KEY, "
             "health TEXT, updated_at_unix INTEGER)");
    // The report below must not mention this table: a column check on it would have nothing to
    // compare with. It sits next to a table with real gaps, so its absence from the list is
    // visible.
    old.exec("DROP TABLE alert_enriched");
    test_support::StderrCapture capture;
    // The check throws once, after it has collected the missing columns, which is why the report
    // can list both of them in a single run.
    EXPECT_EQ(errorOf([&] { collections_io::ensureBundleSchemaReady(old); }),
              Error::SchemaColumnsMissing);
    EXPECT_EQ(capture.take(),
              "backup-load schema preflight failed: missing columns after upgrade:\n"
              "  - agent_state.metrics_json\n"
              "  - agent_state.state\n"
              "Run loomcore schema apply / qfd brain upgrade --db <path> on the target database "
              "first.\n");
}

} // namespace
} // namespace collections_io_import_test
