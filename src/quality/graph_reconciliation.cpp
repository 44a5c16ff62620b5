// The reconciliation report: the checks in catalogue order and the one-buffer document.
#include "quality/graph_reconciliation.hpp"

#include "base/json_writer.hpp"
#include "quality/graph_diagnostics.hpp"

#include <string>

namespace graph_diagnostics {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

constexpr std::string_view kError = "error";
constexpr std::string_view kWarning = "warning";
// Starts with a space because it is appended directly to the name: "Raw entity type " + "Person" +
// this.
constexpr std::string_view kNotDeclared = " is not declared in ontology";

// Fixes the parameter order shared by the two-parameter checks: workspace as ?1, ontology as ?2. A
// statement with another order, such as the ontology presence check, must bind for itself.
Statement prepareChecked(const Database& db, std::string_view text, std::string_view workspace_id,
                         std::string_view ontology_id) {
    Statement stmt(db, text);
    stmt.bindText(1, workspace_id).bindText(2, ontology_id);
    return stmt;
}

// Whether a single-row check finds its row. Only the end of the rows means "absent"; a failed
// step raises, so a lookup that broke is never reported as a missing ontology or projection.
bool hasRow(Statement& stmt) {
    return stmt.step();
}

// "<prefix><relation id> (<type>) endpoint types do not match ontology" for each row of a
// mismatch statement (relation id, type).
void emitEndpointMismatches(const Database& db, ReconciliationWriter& out,
                            std::string_view statement, const ReconciliationOptions& options,
                            std::string_view ontology_id, std::string_view kind,
                            std::string_view section, std::string_view prefix,
                            std::string_view action) {
    Statement stmt = prepareChecked(db, statement, options.workspace_id, ontology_id);
    // The room is tested before the step, so no row is fetched that could not be written. With a
    // limit of 0 the statement is still prepared and bound, and errors there still raise.
    while (!out.full() && stmt.step()) {
        // With the prefix "Raw relation ", id 42 and type "owns" this gives "Raw relation 42
        // (owns) endpoint types do not match ontology". The column text is copied in before the
        // next step, after which SQLite may release it.
        std::string label(prefix);
        label += std::to_string(stmt.columnInt64(0));
        label += " (";
        label += stmt.columnTextView(1);
        label += ") endpoint types do not match ontology";
        out.append(kind, kError, section, label, action);
    }
}

// Binds the ontology id as ?1 and so does not go through prepareChecked. A missing ontology does
// not end the report; the later checks still run against the same id.
void reconcileOntologyPresent(const Database& db, ReconciliationWriter& out,
                              const ReconciliationOptions& options, std::string_view ontology_id) {
    Statement stmt(db, sql::kOntologyExists);
    stmt.bindText(1, ontology_id);
    if (!hasRow(stmt)) {
        out.append("workspace_default_ontology_missing", kError, "workspace",
                   "Workspace " + std::string(options.workspace_id) +
                       " resolves to missing ontology " + std::string(ontology_id),
                   "set_workspace_default_ontology_or_import_ontology");
    }
}

// Holds two checks with opposite readings: in the first the absence of a row is the finding, in
// the second each row is one.
void reconcileRegistryProjections(const Database& db, ReconciliationWriter& out,
                                  const ReconciliationOptions& options,
                                  std::string_view ontology_id) {
    {
        Statement stmt = prepareChecked(db, sql::kReconcileRegistryProjectionPresent,
                                        options.workspace_id, ontology_id);
        if (!hasRow(stmt)) {
            out.append("registry_projection_missing", kWarning, "mcp_schema_registry",
                       "MCP schema registry projection is missing for ontology " +
                           std::string(ontology_id),
                       "generate_ontology_registry_projection");
        }
    }
    // Lists rows marked as generated from an ontology whose recorded ontology id is set and
    // differs from the resolved one.
    Statement stmt = prepareChecked(db, sql::kReconcileRegistryProjectionOrphans,
                                    options.workspace_id, ontology_id);
    while (!out.full() && stmt.step()) {
        out.append("registry_projection_orphan", kWarning, "mcp_schema_registry",
                   "Generated registry schema " + std::string(stmt.columnTextView(0)) +
                       " points at a different ontology",
                   "review_or_remove_orphan_generated_schema_projection");
    }
}

// Looks only at raw rows filed under the resolved ontology; rows of the workspace under another
// ontology are not judged.
void reconcileRawGraph(const Database& db, ReconciliationWriter& out,
                       const ReconciliationOptions& options, std::string_view ontology_id) {
    const std::string_view ws = options.workspace_id;
    emitUnknownRows(db, out, sql::kReconcileRawEntityTypes, ws, ontology_id,
                    "raw_entity_unknown_type", "raw_graph", "Raw entity type ",
                    "declare_entity_type_or_fix_raw_entity_type");
    emitUnknownRows(db, out, sql::kReconcileRawEdgeTypes, ws, ontology_id,
                    "raw_relation_unknown_edge_type", "raw_graph", "Raw relation edge type ",
                    "declare_edge_type_or_fix_raw_relation_type");
    // The statement joins the declared edge types, so a relation whose type is undeclared appears
    // in the check above and not here. A declared endpoint type of NULL accepts any entity: for
    // "owns" declared with source Person and no target, only the source can mismatch.
    emitEndpointMismatches(db, out, sql::kReconcileRawEndpointMismatches, options, ontology_id,
                           "raw_relation_endpoint_mismatch", "raw_graph", "Raw relation ",
                           "review_raw_relation_type_or_endpoint_entity_types");
}

// Unlike the raw checks, these do not filter by ontology: every entity and relation of the
// workspace that is not deprecated is measured against the resolved one.
void reconcileRuntimeGraph(const Database& db, ReconciliationWriter& out,
                           const ReconciliationOptions& options, std::string_view ontology_id) {
    const std::string_view ws = options.workspace_id;
    emitUnknownRows(db, out, sql::kReconcileRuntimeEntityTypes, ws, ontology_id,
                    "runtime_entity_unknown_type", "runtime_graph", "Runtime entity type ",
                    "reindex_after_fixing_raw_graph_or_declare_entity_type");
    emitUnknownRows(db, out, sql::kReconcileRuntimeRelationTypes, ws, ontology_id,
                    "runtime_relation_unknown_edge_type", "runtime_graph", "Runtime relation type ",
                    "reindex_after_fixing_raw_graph_or_declare_edge_type");
    // Endpoints are found by inner joins, so a relation whose source or target entity has no row
    // is not listed. A deprecated endpoint still supplies its type.
    emitEndpointMismatches(db, out, sql::kReconcileRuntimeEndpointMismatches, options, ontology_id,
                           "runtime_relation_endpoint_mismatch", "runtime_graph",
                           "Runtime relation ",
                           "review_relation_type_or_endpoint_entity_types_then_reindex");
}

void reconcileGapRules(const Database& db, ReconciliationWriter& out,
                       const ReconciliationOptions& options, std::string_view ontology_id) {
    const std::string_view ws = options.workspace_id;
    emitUnknownRows(db, out, sql::kReconcileGapRuleEntityTypes, ws, ontology_id,
                    "gap_rule_unknown_entity_type", "gap_rules", "Gap rule entity type ",
                    "fix_gap_rule_or_declare_entity_type");
    emitUnknownRows(db, out, sql::kReconcileGapRuleRelationTypes, ws, ontology_id,
                    "gap_rule_unknown_relation_type", "gap_rules", "Gap rule relation type ",
                    "fix_gap_rule_or_declare_edge_type");
    // Rules without a target type are excluded inside the statement. A NULL target matches no
    // declaration in the left join, so it would otherwise be reported as undeclared.
    emitUnknownRows(db, out, sql::kReconcileGapRuleTargetTypes, ws, ontology_id,
                    "gap_rule_target_type_mismatch", "gap_rules", "Gap rule target type ",
                    "fix_gap_rule_target_type_or_declare_entity_type");
}

// Names are built in SQL as "namespace:dimension" and "namespace:dimension=value". Each distinct
// name gives one issue however many assignments use it, and an assignment with both its dimension
// and its value undeclared appears in both checks.
void reconcileFacetAssignments(const Database& db, ReconciliationWriter& out,
                               const ReconciliationOptions& options, std::string_view ontology_id) {
    const std::string_view ws = options.workspace_id;
    emitUnknownRows(db, out, sql::kReconcileFacetDimensions, ws, ontology_id,
                    "facet_assignment_unknown_dimension", "collection_facets",
                    "Facet assignment dimension ", "declare_dimension_or_fix_facet_assignment");
    emitUnknownRows(db, out, sql::kReconcileFacetValues, ws, ontology_id,
                    "facet_assignment_unknown_value", "collection_facets",
                    "Facet assignment value ", "declare_value_or_fix_facet_assignment");
}

void reconcileCollectionOntologyBindings(const Database& db, ReconciliationWriter& out,
                                         const ReconciliationOptions& options,
                                         std::string_view ontology_id) {
    // The binding must match workspace, collection and ontology, so a collection attached only to
    // a different ontology is still listed, once.
    Statement stmt =
        prepareChecked(db, sql::kReconcileCollectionBindings, options.workspace_id, ontology_id);
    while (!out.full() && stmt.step()) {
        out.append("collection_ontology_missing", kWarning, "collection_bindings",
                   "Collection " + std::string(stmt.columnTextView(0)) +
                       " has ontology-backed facets without a collection_ontologies binding",
                   "attach_collection_to_ontology");
    }
}

} // namespace

void ReconciliationWriter::append(std::string_view kind, std::string_view severity,
                                  std::string_view section, std::string_view label,
                                  std::string_view suggested_action) {
    // The listing checks test for room themselves; the two presence checks do not and rely on this
    // return.
    if (full()) {
        return;
    }
    // Counted together with the object it belongs to, so the number patched into the summary
    // equals the length of the "issues" array. It is therefore capped: 350 findings under a limit
    // of 200 report 200.
    ++issue_count_;
    writer_.beginObject();
    writeJsonField(writer_, "kind", kind);
    writeJsonField(writer_, "severity", severity);
    writeJsonField(writer_, "section", section);
    writeJsonField(writer_, "label", label);
    writeJsonField(writer_, "suggested_action", suggested_action);
    writer_.endObject();
}

void emitUnknownRows(const Database& db, ReconciliationWriter& writer, std::string_view statement,
                     std::string_view workspace_id, std::string_view ontology_id,
                     std::string_view kind, std::string_view section, std::string_view label_prefix,
                     std::string_view suggested_action) {
    Statement stmt = prepareChecked(db, statement, workspace_id, ontology_id);
    while (!writer.full() && stmt.step()) {
        // The label owns its text, because the column view does not outlast the next step. For a
        // row "Person" it becomes "Raw entity type Person is not declared in ontology".
        std::string label(label_prefix);
        label += stmt.columnTextView(0);
        label += kNotDeclared;
        writer.append(kind, kError, section, label, suggested_action);
    }
}

// Resolves the ontology first, so a failure there raises before any JSON is built. The resolved
// string stays alive for the whole function because every check receives a view of it.
std::string reconciliationJson(const Database& db, const ReconciliationOptions& options) {
    const std::string ontology_id =
        resolveOntologyId(db, options.workspace_id, options.ontology_id);

    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    writeJsonField(w, "kind", "ontology_reconciliation_report");
    w.key("summary");
    w.beginObject();
    writeJsonField(w, "workspace_id", options.workspace_id);
    writeJsonField(w, "ontology_id", ontology_id);
    w.key("issues_total");
    // Written without quotes, so the digits that replace it form a JSON number. Until then the
    // buffer is not valid JSON. The position is taken right after this call, while the placeholder
    // is the last text in the buffer, and kept as an offset because the string may reallocate as
    // it grows.
    w.raw(kIssuesTotalPlaceholder);
    // Where the placeholder stands; ids written before it cannot move it.
    const std::size_t placeholder_at = body.size() - kIssuesTotalPlaceholder.size();
    w.endObject();
    w.key("issues");
    w.beginArray();

    // Created only after the array is open, since each append writes an object at the writer's
    // current position. All checks share this one limit: if the raw graph uses up the room,
    // nothing from the later checks is written.
    ReconciliationWriter out(w, options.limit);
    // The call order is both the order of the issues and their priority when the limit cuts the
    // list.
    reconcileOntologyPresent(db, out, options, ontology_id);
    reconcileRegistryProjections(db, out, options, ontology_id);
    reconcileRawGraph(db, out, options, ontology_id);
    reconcileRuntimeGraph(db, out, options, ontology_id);
    reconcileGapRules(db, out, options, ontology_id);
    reconcileFacetAssignments(db, out, options, ontology_id);
    reconcileCollectionOntologyBindings(db, out, options, ontology_id);

    w.endArray();
    w.endObject();
    // Done last, because swapping sixteen characters for a few digits shifts all text behind them.
    // The JSON writer is not used after this.
    body.replace(placeholder_at, kIssuesTotalPlaceholder.size(), std::to_string(out.issueCount()));
    return body;
}

} // namespace graph_diagnostics
