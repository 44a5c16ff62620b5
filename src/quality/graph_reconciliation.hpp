// The ontology reconciliation report of one workspace: where its raw graph, runtime graph, gap
// rules, facet assignments and collection bindings use names its ontology does not declare, and
// whether the ontology's projection into the MCP schema registry is there. Each finding is one
// issue with a machine kind, a severity, a section, a readable label and a suggested action.
//
// The report is written once into one growing buffer, check after check, and the issue count in
// its summary is patched in at the end. Every function runs on the caller's connection and thread,
// only reads, and raises `Failure`. A failed SQLite step is always StepFailed: a report that
// stopped a check early, or took a failed lookup for a missing row, would send a client to fix
// drift that is not there or hide drift that is.
#pragma once

#include "store/facet_sqlite.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace json_writer {
class Writer;
}

namespace graph_diagnostics {

// The statements of the fifteen checks, in the order they run. In each, ?1 is the workspace id and
// ?2 the ontology id (the presence check binds the ontology id as ?1, and is
// `sql::kOntologyExists` of graph_diagnostics.hpp).
namespace sql {

inline constexpr std::string_view kReconcileRegistryProjectionPresent =
    "SELECT 1\nFROM agent_facts\nWHERE workspace_id = ?1\n  AND schema_id = 'loomcore:schema'\n"
    "  AND json_extract(facets_json, '$.schema_id') = ?2\nLIMIT 1";

inline constexpr std::string_view kReconcileRegistryProjectionOrphans =
    "SELECT json_extract(facets_json, '$.schema_id')\nFROM agent_facts\nWHERE workspace_id = ?1\n"
    "  AND schema_id = 'loomcore:schema'\n"
    "  AND json_extract(facets_json, '$.generated_from') = 'ontology'\n"
    "  AND json_extract(facets_json, '$.ontology_id') IS NOT NULL\n"
    "  AND json_extract(facets_json, '$.ontology_id') != ?2\nORDER BY id";

inline constexpr std::string_view kReconcileRawEntityTypes =
    "SELECT DISTINCT e.entity_type\nFROM entities_raw e\n"
    "LEFT JOIN ontology_entity_types oe ON oe.ontology_id = ?2 AND oe.entity_type = e.entity_type\n"
    "WHERE e.workspace_id = ?1 AND e.ontology_id = ?2 AND oe.entity_type IS NULL\n"
    "ORDER BY e.entity_type";

inline constexpr std::string_view kReconcileRawEdgeTypes =
    "SELECT DISTINCT r.edge_type\nFROM relations_raw r\n"
    "LEFT JOIN ontology_edge_types oe ON oe.ontology_id = ?2 AND oe.edge_type = r.edge_type\n"
    "WHERE r.workspace_id = ?1 AND r.ontology_id = ?2 AND oe.edge_type IS NULL\n"
    "ORDER BY r.edge_type";

inline constexpr std::string_view kReconcileRawEndpointMismatches =
    "SELECT r.relation_id, r.edge_type\nFROM relations_raw r\n"
    "JOIN entities_raw s ON s.workspace_id = r.workspace_id AND s.entity_id = r.source_entity_id\n"
    "JOIN entities_raw t ON t.workspace_id = r.workspace_id AND t.entity_id = r.target_entity_id\n"
    "JOIN ontology_edge_types oe ON oe.ontology_id = ?2 AND oe.edge_type = r.edge_type\n"
    "WHERE r.workspace_id = ?1 AND r.ontology_id = ?2\n"
    "  AND ((oe.source_entity_type IS NOT NULL AND oe.source_entity_type != s.entity_type)\n"
    "    OR (oe.target_entity_type IS NOT NULL AND oe.target_entity_type != t.entity_type))\n"
    "ORDER BY r.relation_id";

inline constexpr std::string_view kReconcileRuntimeEntityTypes =
    "SELECT DISTINCT e.entity_type\nFROM graph_entity e\n"
    "LEFT JOIN ontology_entity_types oe ON oe.ontology_id = ?2 AND oe.entity_type = e.entity_type\n"
    "WHERE e.workspace_id = ?1 AND e.deprecated_at IS NULL AND oe.entity_type IS NULL\n"
    "ORDER BY e.entity_type";

inline constexpr std::string_view kReconcileRuntimeRelationTypes =
    "SELECT DISTINCT r.relation_type\nFROM graph_relation r\n"
    "LEFT JOIN ontology_edge_types oe ON oe.ontology_id = ?2 AND oe.edge_type = r.relation_type\n"
    "WHERE r.workspace_id = ?1 AND r.deprecated_at IS NULL AND oe.edge_type IS NULL\n"
    "ORDER BY r.relation_type";

inline constexpr std::string_view kReconcileRuntimeEndpointMismatches =
    "SELECT r.relation_id, r.relation_type\nFROM graph_relation r\n"
    "JOIN graph_entity s ON s.entity_id = r.source_id\n"
    "JOIN graph_entity t ON t.entity_id = r.target_id\n"
    "JOIN ontology_edge_types oe ON oe.ontology_id = ?2 AND oe.edge_type = r.relation_type\n"
    "WHERE r.workspace_id = ?1 AND r.deprecated_at IS NULL\n"
    "  AND ((oe.source_entity_type IS NOT NULL AND oe.source_entity_type != s.entity_type)\n"
    "    OR (oe.target_entity_type IS NOT NULL AND oe.target_entity_type != t.entity_type))\n"
    "ORDER BY r.relation_id";

inline constexpr std::string_view kReconcileGapRuleEntityTypes =
    "SELECT DISTINCT g.entity_type\nFROM graph_gap_rules g\n"
    "LEFT JOIN ontology_entity_types oe ON oe.ontology_id = ?2 AND oe.entity_type = g.entity_type\n"
    "WHERE g.ontology_id = ?2 AND g.workspace_id = ?1 AND oe.entity_type IS NULL\n"
    "ORDER BY g.entity_type";

inline constexpr std::string_view kReconcileGapRuleRelationTypes =
    "SELECT DISTINCT g.relation_type\nFROM graph_gap_rules g\n"
    "LEFT JOIN ontology_edge_types oe ON oe.ontology_id = ?2 AND oe.edge_type = g.relation_type\n"
    "WHERE g.ontology_id = ?2 AND g.workspace_id = ?1 AND oe.edge_type IS NULL\n"
    "ORDER BY g.relation_type";

inline constexpr std::string_view kReconcileGapRuleTargetTypes =
    "SELECT DISTINCT g.target_entity_type\nFROM graph_gap_rules g\n"
    "LEFT JOIN ontology_entity_types oe ON oe.ontology_id = ?2 AND oe.entity_type = "
    "g.target_entity_type\n"
    "WHERE g.ontology_id = ?2 AND g.workspace_id = ?1\n"
    "  AND g.target_entity_type IS NOT NULL AND oe.entity_type IS NULL\n"
    "ORDER BY g.target_entity_type";

inline constexpr std::string_view kReconcileFacetDimensions =
    "SELECT DISTINCT f.namespace || ':' || f.dimension\nFROM facet_assignments_raw f\n"
    "LEFT JOIN ontology_dimensions d ON d.ontology_id = ?2 AND d.namespace = f.namespace AND "
    "d.dimension = f.dimension\n"
    "WHERE f.workspace_id = ?1 AND f.ontology_id = ?2 AND d.dimension IS NULL\nORDER BY 1";

inline constexpr std::string_view kReconcileFacetValues =
    "SELECT DISTINCT f.namespace || ':' || f.dimension || '=' || f.value\n"
    "FROM facet_assignments_raw f\n"
    "LEFT JOIN ontology_values v ON v.ontology_id = ?2 AND v.namespace = f.namespace AND "
    "v.dimension = f.dimension AND v.value = f.value\n"
    "WHERE f.workspace_id = ?1 AND f.ontology_id = ?2 AND v.value IS NULL\nORDER BY 1";

inline constexpr std::string_view kReconcileCollectionBindings =
    "SELECT DISTINCT f.collection_id\nFROM facet_assignments_raw f\n"
    "LEFT JOIN collection_ontologies co\n"
    "  ON co.workspace_id = f.workspace_id AND co.collection_id = f.collection_id AND "
    "co.ontology_id = f.ontology_id\n"
    "WHERE f.workspace_id = ?1 AND f.ontology_id = ?2 AND co.ontology_id IS NULL\n"
    "ORDER BY f.collection_id";

} // namespace sql

// The placeholder written as the summary's issue count and replaced, at the place it was written,
// once the count is known. Only that one place is patched: an id that happens to contain the same
// text keeps it.
inline constexpr std::string_view kIssuesTotalPlaceholder = "__ISSUES_TOTAL__";

struct ReconciliationOptions {
    // Already canonical.
    std::string_view workspace_id{};
    std::optional<std::string_view> ontology_id{};
    // The most issues the report holds; 0 gives a report without issues.
    std::size_t limit = 200;
};

// Appends issue objects to the open "issues" array of a report being written, up to a limit.
// Borrows the JSON writer, which must stay live and positioned inside that array while this is in
// use. One thread at a time.
class ReconciliationWriter {
  public:
    ReconciliationWriter(json_writer::Writer& writer, std::size_t limit)
        : writer_(writer), limit_(limit) {}
    ReconciliationWriter(const ReconciliationWriter&) = delete;
    ReconciliationWriter& operator=(const ReconciliationWriter&) = delete;

    // Writes one issue: "kind", "severity", "section", "label", "suggested_action", in that
    // order. Once `limit` issues are written it does nothing.
    void append(std::string_view kind, std::string_view severity, std::string_view section,
                std::string_view label, std::string_view suggested_action);

    std::size_t issueCount() const { return issue_count_; }
    std::size_t limit() const { return limit_; }
    bool full() const { return issue_count_ >= limit_; }

  private:
    json_writer::Writer& writer_;
    std::size_t issue_count_ = 0;
    std::size_t limit_;
};

// Runs `statement` with ?1 bound to the workspace id and ?2 to the ontology id, and appends one
// "error" issue per row while the writer has room, labelled `label_prefix`, the row's first column
// as text (NULL as empty) and " is not declared in ontology". Stops fetching rows once the writer
// is full. Raises PrepareFailed, BindFailed, StepFailed.
void emitUnknownRows(const facet_sqlite::Database& db, ReconciliationWriter& writer,
                     std::string_view statement, std::string_view workspace_id,
                     std::string_view ontology_id, std::string_view kind, std::string_view section,
                     std::string_view label_prefix, std::string_view suggested_action);

// The whole report as compact JSON: {"kind":"ontology_reconciliation_report","summary":
// {"workspace_id","ontology_id","issues_total"},"issues":[...]}, the ontology resolved as the
// diagnostics resolve it. The two presence checks run even when the limit is reached (their issue
// is then not written); the listing checks stop at the limit. Raises the errors of
// `resolveOntologyId`, PrepareFailed, BindFailed, StepFailed.
std::string reconciliationJson(const facet_sqlite::Database& db,
                               const ReconciliationOptions& options);

} // namespace graph_diagnostics
