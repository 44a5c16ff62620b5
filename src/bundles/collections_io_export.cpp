// The bundle exporter.
//
// Each section has one statement for the whole workspace and, where the collection scope narrows
// it, one for a single collection. Statements list their columns in the record's member order,
// so a result row is read into its record by position through the field tables.
//
// Rows come in the order of their table's primary key (facts, answer artifacts and events and
// the quality rows in their own fixed orders). A load gives raw and graph entities and relations
// new ids in bundle order, and answers that break ties by id (pattern queries, walks) must give
// the same rows after a backup and a load as before it; the order of a join is the planner's
// and may follow any of its tables.
#include "bundles/collections_io.hpp"

#include "base/errors.hpp"
#include "bundles/collections_io_fields.hpp"
#include "search/search_sqlite.hpp"

#include <array>
#include <cmath>
#include <sqlite3.h>
#include <string>
#include <type_traits>
#include <utility>

namespace collections_io {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

// Which scopes fill a section besides the whole workspace.
struct SectionPlan {
    std::string_view key;
    std::string_view workspace_sql;
    std::string_view collection_sql; // empty: the workspace statement serves the collection too
    bool in_taxonomies;
    bool in_collection;
    bool vectors;
    // Used in place of workspace_sql when vectors are left out and not empty: the rows without
    // the vectors they carry in a member.
    std::string_view vectorless_sql = {};
};

// clang-format off
// The ontologies a workspace export carries: its own and the global ones.
#define QF_WORKSPACE_ONTOLOGIES "(o.workspace_id = ?1 OR o.workspace_id IS NULL)"
// The ontologies a collection export carries: those attached to the collection, and every one of
// the workspace's own or global ontologies that a row of the bundle names, so that the bundle
// loads into a file that has none of them. Ingest assigns facets under the workspace's default
// ontology without attaching it, and the raw graph goes whole into the bundle whatever its
// ontologies; a global ontology that nothing in the bundle names stays out. The set is one
// uncorrelated subquery, so it is worked out once per statement and not once per ontology row;
// the indexed tests come first. No index leads to a relation's ontology, so the relations test
// is a list of its own, read once per statement and only when an ontology is named by nothing
// else, instead of a walk over the workspace's relations for every such ontology.
#define QF_COLLECTION_ONTOLOGIES \
    "o.ontology_id IN (SELECT oc.ontology_id FROM ontologies oc WHERE " \
    "EXISTS (SELECT 1 FROM collection_ontologies co WHERE co.workspace_id = ?1 " \
    "AND co.collection_id = ?2 AND co.ontology_id = oc.ontology_id) " \
    "OR ((oc.workspace_id = ?1 OR oc.workspace_id IS NULL) AND (" \
    "EXISTS (SELECT 1 FROM workspace_settings ws WHERE ws.workspace_id = ?1 " \
    "AND ws.default_ontology_id = oc.ontology_id) " \
    "OR EXISTS (SELECT 1 FROM facet_assignments_raw fa WHERE fa.workspace_id = ?1 " \
    "AND fa.collection_id = ?2 AND fa.ontology_id = oc.ontology_id) " \
    "OR EXISTS (SELECT 1 FROM entities_raw er WHERE er.workspace_id = ?1 " \
    "AND er.ontology_id = oc.ontology_id) " \
    "OR EXISTS (SELECT 1 FROM document_links_raw dl WHERE dl.workspace_id = ?1 " \
    "AND dl.ontology_id = oc.ontology_id " \
    "AND (dl.source_collection_id = ?2 OR dl.target_collection_id = ?2)) " \
    "OR oc.ontology_id IN (SELECT rr.ontology_id FROM relations_raw rr " \
    "JOIN entities_raw rs ON rs.entity_id = rr.source_entity_id AND rs.workspace_id = rr.workspace_id " \
    "JOIN entities_raw rt ON rt.entity_id = rr.target_entity_id AND rt.workspace_id = rr.workspace_id " \
    "WHERE rr.workspace_id = ?1))))"

// The one-collection statements of entity documents, entity chunks and external links reach the
// collection's rows through its index and sort them: "+" on the first key of their ORDER BY keeps
// the primary key, which leads with the workspace alone, from being walked over every collection
// of the workspace only to spare that sort.
constexpr std::array<SectionPlan, fields::kSectionCount> kPlans = {{
    {"workspaces",
     "SELECT workspace_id, label, description, domain_profile FROM workspaces WHERE workspace_id = ?1",
     "", true, true, false},
    {"collections",
     "SELECT collection_id, workspace_id, name, key_kind, chunk_bits, default_language, metadata_json "
     "FROM collections WHERE workspace_id = ?1 ORDER BY collection_id",
     "SELECT collection_id, workspace_id, name, key_kind, chunk_bits, default_language, metadata_json "
     "FROM collections WHERE workspace_id = ?1 AND collection_id = ?2 ORDER BY collection_id",
     false, true, false},
    {"ontologies",
     "SELECT o.ontology_id, o.workspace_id, o.name, o.version, o.frozen, o.source_kind, o.metadata_json "
     "FROM ontologies o WHERE " QF_WORKSPACE_ONTOLOGIES " ORDER BY o.ontology_id",
     "SELECT o.ontology_id, o.workspace_id, o.name, o.version, o.frozen, o.source_kind, o.metadata_json "
     "FROM ontologies o WHERE " QF_COLLECTION_ONTOLOGIES " ORDER BY o.ontology_id",
     true, true, false},
    {"ontology_namespaces",
     "SELECT n.ontology_id, n.namespace, n.label, n.parent_namespace, n.metadata_json "
     "FROM ontologies o JOIN ontology_namespaces n ON n.ontology_id = o.ontology_id "
     "WHERE " QF_WORKSPACE_ONTOLOGIES " ORDER BY n.ontology_id, n.namespace",
     "SELECT n.ontology_id, n.namespace, n.label, n.parent_namespace, n.metadata_json "
     "FROM ontologies o JOIN ontology_namespaces n ON n.ontology_id = o.ontology_id "
     "WHERE " QF_COLLECTION_ONTOLOGIES " ORDER BY n.ontology_id, n.namespace",
     true, true, false},
    {"ontology_dimensions",
     "SELECT d.ontology_id, d.namespace, d.dimension, d.value_type, d.is_multi, d.hierarchy_kind, "
     "d.metadata_json FROM ontologies o JOIN ontology_dimensions d ON d.ontology_id = o.ontology_id "
     "WHERE " QF_WORKSPACE_ONTOLOGIES " ORDER BY d.ontology_id, d.namespace, d.dimension",
     "SELECT d.ontology_id, d.namespace, d.dimension, d.value_type, d.is_multi, d.hierarchy_kind, "
     "d.metadata_json FROM ontologies o "
     "JOIN ontology_dimensions d ON d.ontology_id = o.ontology_id "
     "WHERE " QF_COLLECTION_ONTOLOGIES " ORDER BY d.ontology_id, d.namespace, d.dimension",
     true, true, false},
    {"ontology_values",
     "SELECT v.ontology_id, v.namespace, v.dimension, v.value_id, v.value, v.parent_value_id, "
     "v.label, v.metadata_json FROM ontologies o JOIN ontology_values v ON v.ontology_id = o.ontology_id "
     "WHERE " QF_WORKSPACE_ONTOLOGIES " ORDER BY v.ontology_id, v.namespace, v.dimension, v.value_id",
     "SELECT v.ontology_id, v.namespace, v.dimension, v.value_id, v.value, v.parent_value_id, "
     "v.label, v.metadata_json FROM ontologies o "
     "JOIN ontology_values v ON v.ontology_id = o.ontology_id "
     "WHERE " QF_COLLECTION_ONTOLOGIES " ORDER BY v.ontology_id, v.namespace, v.dimension, v.value_id",
     true, true, false},
    {"ontology_entity_types",
     "SELECT t.ontology_id, t.entity_type, t.label, t.metadata_json "
     "FROM ontologies o JOIN ontology_entity_types t ON t.ontology_id = o.ontology_id "
     "WHERE " QF_WORKSPACE_ONTOLOGIES " ORDER BY t.ontology_id, t.entity_type",
     "SELECT t.ontology_id, t.entity_type, t.label, t.metadata_json "
     "FROM ontologies o JOIN ontology_entity_types t ON t.ontology_id = o.ontology_id "
     "WHERE " QF_COLLECTION_ONTOLOGIES " ORDER BY t.ontology_id, t.entity_type",
     true, true, false},
    {"ontology_edge_types",
     "SELECT t.ontology_id, t.edge_type, t.directed, t.source_entity_type, t.target_entity_type, "
     "t.metadata_json FROM ontologies o JOIN ontology_edge_types t ON t.ontology_id = o.ontology_id "
     "WHERE " QF_WORKSPACE_ONTOLOGIES " ORDER BY t.ontology_id, t.edge_type",
     "SELECT t.ontology_id, t.edge_type, t.directed, t.source_entity_type, t.target_entity_type, "
     "t.metadata_json FROM ontologies o "
     "JOIN ontology_edge_types t ON t.ontology_id = o.ontology_id "
     "WHERE " QF_COLLECTION_ONTOLOGIES " ORDER BY t.ontology_id, t.edge_type",
     true, true, false},
    {"ontology_entities",
     "SELECT e.ontology_id, e.entity_id, e.entity_type, e.name, e.metadata_json "
     "FROM ontologies o JOIN ontology_entities_raw e ON e.ontology_id = o.ontology_id "
     "WHERE " QF_WORKSPACE_ONTOLOGIES " ORDER BY e.ontology_id, e.entity_id",
     "SELECT e.ontology_id, e.entity_id, e.entity_type, e.name, e.metadata_json "
     "FROM ontologies o JOIN ontology_entities_raw e ON e.ontology_id = o.ontology_id "
     "WHERE " QF_COLLECTION_ONTOLOGIES " ORDER BY e.ontology_id, e.entity_id",
     true, true, false},
    {"ontology_relations",
     "SELECT r.ontology_id, r.relation_id, r.edge_type, r.source_entity_id, r.target_entity_id, "
     "r.metadata_json FROM ontologies o JOIN ontology_relations_raw r ON r.ontology_id = o.ontology_id "
     "WHERE " QF_WORKSPACE_ONTOLOGIES " ORDER BY r.ontology_id, r.relation_id",
     "SELECT r.ontology_id, r.relation_id, r.edge_type, r.source_entity_id, r.target_entity_id, "
     "r.metadata_json FROM ontologies o "
     "JOIN ontology_relations_raw r ON r.ontology_id = o.ontology_id "
     "WHERE " QF_COLLECTION_ONTOLOGIES " ORDER BY r.ontology_id, r.relation_id",
     true, true, false},
    {"ontology_triples",
     "SELECT t.ontology_id, t.triple_index, t.subject_kind, t.subject, t.predicate, t.object_kind, "
     "t.object_value, t.object_datatype, t.object_language, t.source_line, t.metadata_json "
     "FROM ontologies o JOIN ontology_triples_raw t ON t.ontology_id = o.ontology_id "
     "WHERE " QF_WORKSPACE_ONTOLOGIES " ORDER BY t.ontology_id, t.triple_index",
     "SELECT t.ontology_id, t.triple_index, t.subject_kind, t.subject, t.predicate, t.object_kind, "
     "t.object_value, t.object_datatype, t.object_language, t.source_line, t.metadata_json "
     "FROM ontologies o JOIN ontology_triples_raw t ON t.ontology_id = o.ontology_id "
     "WHERE " QF_COLLECTION_ONTOLOGIES " ORDER BY t.ontology_id, t.triple_index",
     true, true, false},
    {"collection_ontologies",
     "SELECT workspace_id, collection_id, ontology_id, role FROM collection_ontologies "
     "WHERE workspace_id = ?1 ORDER BY collection_id, ontology_id",
     "SELECT workspace_id, collection_id, ontology_id, role FROM collection_ontologies "
     "WHERE workspace_id = ?1 AND collection_id = ?2 ORDER BY ontology_id",
     false, true, false},
    {"workspace_settings",
     "SELECT workspace_id, default_ontology_id FROM workspace_settings WHERE workspace_id = ?1",
     "", true, true, false},
    // A fact's embedding member: its vector in fact search (table 1, under its doc_id) as a blob,
    // else its older text column as a text (a blob planted there included); a vector whose blob
    // is not `dimensions` 32-bit floats reads as a number, which the export refuses.
    {"agent_facts",
     "SELECT f.id, f.schema_id, f.content, f.facets, f.facets_json, "
     "CASE WHEN e.doc_id IS NULL THEN CAST(f.embedding AS TEXT) "
     "WHEN length(CAST(e.embedding_blob AS BLOB)) = 4 * e.dimensions "
     "THEN CAST(e.embedding_blob AS BLOB) ELSE 0 END, "
     "f.created_by, f.created_at, f.created_at_unix, f.updated_at, f.updated_at_unix, f.version, "
     "f.supersedes, f.valid_from_unix, f.valid_until_unix, f.workspace_id, f.source_ref, "
     "f.doc_id, f.embedding_blob FROM agent_facts f "
     "LEFT JOIN search_embeddings e ON e.table_id = 1 AND e.doc_id = f.doc_id "
     "WHERE f.workspace_id = ?1 ORDER BY f.created_at_unix, f.id",
     "", false, false, false,
     "SELECT id, schema_id, content, facets, facets_json, CAST(embedding AS TEXT), created_by, "
     "created_at, created_at_unix, updated_at, updated_at_unix, version, supersedes, "
     "valid_from_unix, valid_until_unix, workspace_id, source_ref, doc_id, embedding_blob "
     "FROM agent_facts WHERE workspace_id = ?1 ORDER BY created_at_unix, id"},
    {"facet_tables",
     "SELECT f.table_id, s.workspace_id, f.table_name, f.schema_name, f.table_name, f.chunk_bits, "
     "COALESCE(s.key_column, 'doc_id'), COALESCE(s.content_column, 'content'), "
     "COALESCE(s.metadata_column, 'metadata_json'), COALESCE(s.language, 'english'), "
     "b.table_id IS NOT NULL FROM facet_tables f JOIN table_semantics s ON s.table_id = f.table_id "
     "LEFT JOIN bm25_sync_triggers b ON b.table_id = f.table_id WHERE s.workspace_id = ?1 "
     "ORDER BY f.table_id",
     "SELECT f.table_id, s.workspace_id, f.table_name, f.schema_name, f.table_name, f.chunk_bits, "
     "COALESCE(s.key_column, 'doc_id'), COALESCE(s.content_column, 'content'), "
     "COALESCE(s.metadata_column, 'metadata_json'), COALESCE(s.language, 'english'), "
     "b.table_id IS NOT NULL FROM facet_tables f JOIN table_semantics s ON s.table_id = f.table_id "
     "LEFT JOIN bm25_sync_triggers b ON b.table_id = f.table_id "
     "WHERE s.workspace_id = ?1 AND f.table_name = ?2 ORDER BY f.table_id",
     false, true, false},
    {"facet_definitions",
     "SELECT d.table_id, d.facet_id, d.facet_name FROM table_semantics s "
     "JOIN facet_definitions d ON d.table_id = s.table_id WHERE s.workspace_id = ?1 "
     "ORDER BY d.table_id, d.facet_id",
     "SELECT d.table_id, d.facet_id, d.facet_name FROM table_semantics s "
     "JOIN facet_tables f ON f.table_id = s.table_id "
     "JOIN facet_definitions d ON d.table_id = s.table_id "
     "WHERE s.workspace_id = ?1 AND f.table_name = ?2 ORDER BY d.table_id, d.facet_id",
     false, true, false},
    {"documents_raw",
     "SELECT workspace_id, collection_id, doc_id, doc_nanoid, content, language, source_ref, summary, "
     "metadata_json FROM documents_raw WHERE workspace_id = ?1 ORDER BY collection_id, doc_id",
     "SELECT workspace_id, collection_id, doc_id, doc_nanoid, content, language, source_ref, summary, "
     "metadata_json FROM documents_raw WHERE workspace_id = ?1 AND collection_id = ?2 "
     "ORDER BY doc_id",
     false, true, false},
    {"chunks_raw",
     "SELECT workspace_id, collection_id, doc_id, chunk_index, content, language, offset_start, "
     "offset_end, strategy, token_count, parent_chunk_index, metadata_json FROM chunks_raw "
     "WHERE workspace_id = ?1 ORDER BY collection_id, doc_id, chunk_index",
     "SELECT workspace_id, collection_id, doc_id, chunk_index, content, language, offset_start, "
     "offset_end, strategy, token_count, parent_chunk_index, metadata_json FROM chunks_raw "
     "WHERE workspace_id = ?1 AND collection_id = ?2 ORDER BY doc_id, chunk_index",
     false, true, false},
    {"documents_raw_vector",
     "SELECT workspace_id, collection_id, doc_id, NULL, dim, embedding_blob "
     "FROM documents_raw_vector WHERE workspace_id = ?1 ORDER BY collection_id, doc_id",
     "SELECT workspace_id, collection_id, doc_id, NULL, dim, embedding_blob "
     "FROM documents_raw_vector WHERE workspace_id = ?1 AND collection_id = ?2 ORDER BY doc_id",
     false, true, true},
    {"chunks_raw_vector",
     "SELECT workspace_id, collection_id, doc_id, chunk_index, dim, embedding_blob "
     "FROM chunks_raw_vector WHERE workspace_id = ?1 "
     "ORDER BY collection_id, doc_id, chunk_index",
     "SELECT workspace_id, collection_id, doc_id, chunk_index, dim, embedding_blob "
     "FROM chunks_raw_vector WHERE workspace_id = ?1 AND collection_id = ?2 "
     "ORDER BY doc_id, chunk_index",
     false, true, true},
    {"facet_assignments_raw",
     "SELECT workspace_id, collection_id, target_kind, doc_id, chunk_index, ontology_id, namespace, "
     "dimension, value, value_id, weight, source FROM facet_assignments_raw WHERE workspace_id = ?1 "
     "ORDER BY collection_id, target_kind, doc_id, chunk_index, ontology_id, namespace, dimension, "
     "value",
     "SELECT workspace_id, collection_id, target_kind, doc_id, chunk_index, ontology_id, namespace, "
     "dimension, value, value_id, weight, source FROM facet_assignments_raw "
     "WHERE workspace_id = ?1 AND collection_id = ?2 "
     "ORDER BY target_kind, doc_id, chunk_index, ontology_id, namespace, dimension, value",
     false, true, false},
    // The raw graph goes whole into a collection bundle too.
    {"entities_raw",
     "SELECT workspace_id, ontology_id, entity_id, external_id, entity_type, name, confidence, "
     "metadata_json FROM entities_raw WHERE workspace_id = ?1 ORDER BY entity_id",
     "", false, true, false},
    {"entity_aliases_raw",
     "SELECT workspace_id, entity_id, term, confidence FROM entity_aliases_raw WHERE workspace_id = ?1 "
     "ORDER BY entity_id, term",
     "", false, true, false},
    {"relations_raw",
     "SELECT r.workspace_id, r.ontology_id, r.relation_id, r.external_id, r.edge_type, "
     "r.source_entity_id, r.target_entity_id, r.valid_from, r.valid_to, r.confidence, r.metadata_json "
     "FROM relations_raw r "
     "JOIN entities_raw s ON s.entity_id = r.source_entity_id AND s.workspace_id = r.workspace_id "
     "JOIN entities_raw t ON t.entity_id = r.target_entity_id AND t.workspace_id = r.workspace_id "
     "WHERE r.workspace_id = ?1 ORDER BY r.relation_id",
     "", false, true, false},
    {"relation_properties_raw",
     "SELECT p.workspace_id, p.relation_id, p.property_key, p.value_type, p.value_text, "
     "p.value_number, p.value_integer, p.ref_doc_id, p.currency FROM relation_properties_raw p "
     "JOIN relations_raw r ON r.workspace_id = p.workspace_id AND r.relation_id = p.relation_id "
     "JOIN entities_raw s ON s.entity_id = r.source_entity_id AND s.workspace_id = r.workspace_id "
     "JOIN entities_raw t ON t.entity_id = r.target_entity_id AND t.workspace_id = r.workspace_id "
     "WHERE p.workspace_id = ?1 ORDER BY p.relation_id, p.property_key",
     "", false, true, false},
    {"entity_documents_raw",
     "SELECT workspace_id, entity_id, collection_id, doc_id, role, confidence "
     "FROM entity_documents_raw WHERE workspace_id = ?1 ORDER BY entity_id, collection_id, doc_id",
     "SELECT workspace_id, entity_id, collection_id, doc_id, role, confidence "
     "FROM entity_documents_raw WHERE workspace_id = ?1 AND collection_id = ?2 "
     "ORDER BY +entity_id, doc_id",
     false, true, false},
    {"entity_chunks_raw",
     "SELECT workspace_id, entity_id, collection_id, doc_id, chunk_index, role, confidence "
     "FROM entity_chunks_raw WHERE workspace_id = ?1 "
     "ORDER BY entity_id, collection_id, doc_id, chunk_index",
     "SELECT workspace_id, entity_id, collection_id, doc_id, chunk_index, role, confidence "
     "FROM entity_chunks_raw WHERE workspace_id = ?1 AND collection_id = ?2 "
     "ORDER BY +entity_id, doc_id, chunk_index",
     false, true, false},
    {"graph_entity",
     "SELECT entity_id, workspace_id, entity_type, name, confidence, deprecated_at, metadata_json, "
     "created_at_unix FROM graph_entity WHERE workspace_id = ?1 ORDER BY entity_id",
     "", false, false, false},
    {"graph_entity_alias",
     "SELECT a.term, a.entity_id, a.confidence FROM graph_entity e "
     "JOIN graph_entity_alias a ON a.entity_id = e.entity_id WHERE e.workspace_id = ?1 "
     "ORDER BY a.term, a.entity_id",
     "", false, false, false},
    {"graph_relation",
     "SELECT r.relation_id, r.workspace_id, r.relation_type, r.source_id, r.target_id, "
     "r.valid_from_unix, r.valid_to_unix, r.confidence, r.deprecated_at, r.run_id, r.patch_id, "
     "r.metadata_json, r.created_at_unix FROM graph_relation r "
     "JOIN graph_entity s ON s.entity_id = r.source_id AND s.workspace_id = r.workspace_id "
     "JOIN graph_entity t ON t.entity_id = r.target_id AND t.workspace_id = r.workspace_id "
     "WHERE r.workspace_id = ?1 ORDER BY r.relation_id",
     "", false, false, false},
    {"graph_relation_property",
     "SELECT p.relation_id, p.property_key, p.value_type, p.value_text, p.value_number, "
     "p.value_integer, p.ref_doc_id, p.currency FROM graph_relation r "
     "JOIN graph_entity s ON s.entity_id = r.source_id AND s.workspace_id = r.workspace_id "
     "JOIN graph_entity t ON t.entity_id = r.target_id AND t.workspace_id = r.workspace_id "
     "JOIN graph_relation_property p ON p.relation_id = r.relation_id WHERE r.workspace_id = ?1 "
     "ORDER BY p.relation_id, p.property_key",
     "", false, false, false},
    {"graph_entity_document",
     "SELECT d.entity_id, d.doc_id, d.table_id, d.role, d.confidence FROM graph_entity e "
     "JOIN graph_entity_document d ON d.entity_id = e.entity_id WHERE e.workspace_id = ?1 "
     "ORDER BY d.entity_id, d.doc_id, d.table_id",
     "", false, false, false},
    {"graph_entity_chunk",
     "SELECT workspace_id, entity_id, collection_id, doc_id, chunk_index, role, confidence, "
     "metadata_json FROM graph_entity_chunk WHERE workspace_id = ?1 "
     "ORDER BY entity_id, collection_id, doc_id, chunk_index",
     "", false, false, false},
    {"document_links_raw",
     "SELECT workspace_id, link_id, ontology_id, edge_type, source_collection_id, source_doc_id, "
     "source_chunk_index, target_collection_id, target_doc_id, target_chunk_index, weight, "
     "metadata_json, source FROM document_links_raw WHERE workspace_id = ?1 ORDER BY link_id",
     "SELECT workspace_id, link_id, ontology_id, edge_type, source_collection_id, source_doc_id, "
     "source_chunk_index, target_collection_id, target_doc_id, target_chunk_index, weight, "
     "metadata_json, source FROM document_links_raw "
     "WHERE workspace_id = ?1 AND (source_collection_id = ?2 OR target_collection_id = ?2) "
     "ORDER BY link_id",
     false, true, false},
    {"external_links_raw",
     "SELECT workspace_id, link_id, source_collection_id, source_doc_id, source_chunk_index, "
     "target_uri, edge_type, weight, metadata_json FROM external_links_raw WHERE workspace_id = ?1 "
     "ORDER BY link_id",
     "SELECT workspace_id, link_id, source_collection_id, source_doc_id, source_chunk_index, "
     "target_uri, edge_type, weight, metadata_json FROM external_links_raw "
     "WHERE workspace_id = ?1 AND source_collection_id = ?2 ORDER BY +link_id",
     false, true, false},
    {"loomcore_answer_artifacts",
     "SELECT artifact_id, slug, workspace_id, agent_id, scope, artifact_kind, public_label_key, "
     "public_label, lifecycle, state, current_version, payload_json, legacy_ref, created_at_unix, "
     "updated_at_unix FROM loomcore_answer_artifacts WHERE workspace_id = ?1 "
     "ORDER BY artifact_kind, slug, artifact_id",
     "", true, false, false},
    {"loomcore_answer_events",
     "SELECT ev.event_id, ev.artifact_id, ev.event_kind, ev.from_version, ev.to_version, "
     "ev.signal_json, ev.created_at_unix FROM loomcore_answer_artifacts a "
     "JOIN loomcore_answer_events ev ON ev.artifact_id = a.artifact_id WHERE a.workspace_id = ?1 "
     "ORDER BY ev.created_at_unix, ev.event_id",
     "", true, false, false},
    {"quality_convergence_run",
     "SELECT run_id, workspace_id, ontology_id, run_kind, status, canonical_layer, "
     "input_fingerprint, summary_json, report_json, created_at_unix, updated_at_unix "
     "FROM quality_convergence_run WHERE workspace_id = ?1 ORDER BY created_at_unix, run_id",
     "", false, false, false},
    {"quality_remediation_action",
     "SELECT action_id, run_id, workspace_id, ontology_id, issue_type, severity, confidence, reason, "
     "schema_id, entity_type, projection_id, evidence_json, mcp_tool, tool_args_json, "
     "execution_mode, idempotency_key, status, decision_actor, decision_note, result_json, "
     "created_at_unix, updated_at_unix, decided_at_unix, applied_at_unix "
     "FROM quality_remediation_action WHERE workspace_id = ?1 ORDER BY created_at_unix, action_id",
     "", false, false, false},
}};
// clang-format on

#undef QF_WORKSPACE_ONTOLOGIES
#undef QF_COLLECTION_ONTOLOGIES

constexpr bool plansFollowSections() {
    bool same = true;
    fields::forEachField<Bundle>([&](auto index, const auto& field) {
        constexpr std::size_t i = decltype(index)::value;
        if constexpr (i >= fields::kHeaderMembers) {
            same = same && kPlans[i - fields::kHeaderMembers].key == field.name;
        }
    });
    return same;
}
static_assert(plansFollowSections(), "one plan per section, in document order");

using fields::IsOptional;

// SQLite keeps a value that a number column cannot take as a number (a fraction in an integer
// column, a word, bytes) as it is; read as an integer it would come out as another number (1 for
// 1.5, 0 for a word), so the bundle would carry a value the store never held.
std::int64_t wholeNumber(const Statement& stmt, int index) {
    const int type = stmt.columnType(index);
    // NULL reads as 0, as it always has: a nullable column (a relation's confidence, say) that
    // took a NaN holds NULL, and its workspace must still export.
    if (type == SQLITE_INTEGER || type == SQLITE_NULL) {
        return stmt.columnInt64(index);
    }
    if (type == SQLITE_FLOAT) {
        const double value = stmt.columnDouble(index);
        // -2^63 and 2^63 are exact doubles; every whole value in between converts exactly.
        if (value == std::trunc(value) && value >= -0x1p63 && value < 0x1p63) {
            return static_cast<std::int64_t>(value);
        }
    }
    raise(Error::ValueOutOfRange, "an integer column holds a fraction, text or bytes");
}

template <typename T> void readColumn(const Statement& stmt, int index, T& out) {
    if constexpr (IsOptional<T>::value) {
        if (stmt.columnIsNull(index)) {
            out.reset();
        } else {
            readColumn(stmt, index, out.emplace());
        }
    } else if constexpr (std::is_same_v<T, std::string>) {
        // The length SQLite reports, so embedded NUL bytes survive; a BLOB gives its bytes.
        if (stmt.columnIsNull(index)) {
            raise(Error::MissingRow, "a required text column is NULL");
        }
        out.assign(stmt.columnType(index) == SQLITE_BLOB ? stmt.columnBlob(index)
                                                         : stmt.columnTextView(index));
    } else if constexpr (std::is_same_v<T, FactEmbedding>) {
        const int type = stmt.columnType(index);
        if (type == SQLITE_TEXT) {
            const std::string_view text = stmt.columnTextView(index);
            // Written as an array of byte values, it would read back as a vector.
            if (!json_writer::isWellFormedUtf8(text)) {
                raise(Error::ValueOutOfRange, "a fact's embedding text is not UTF-8");
            }
            out = std::string(text);
        } else if (type == SQLITE_BLOB) {
            const std::string_view blob = stmt.columnBlob(index);
            FactVector values(blob.size() / 4);
            if (!values.empty()) {
                search_sqlite::decodeEmbeddingBlob(blob, values);
            }
            out = std::move(values);
        } else {
            raise(Error::ValueOutOfRange, "a fact's vector is not its dimensions' 32-bit floats");
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        out = wholeNumber(stmt, index) != 0;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        out = wholeNumber(stmt, index);
    } else {
        static_assert(std::is_same_v<T, double>);
        const int type = stmt.columnType(index);
        if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
            raise(Error::ValueOutOfRange, "a number column holds text or bytes");
        }
        out = stmt.columnDouble(index);
    }
}

// Hands each result row of the section's statement to `take`, read into one record that is
// reused from row to row.
template <typename Row, typename Take>
void selectSection(const Database& db, std::string_view sql, const std::string& workspace_id,
                   const std::string* collection_id, Take&& take) {
    Statement stmt(db, sql);
    stmt.bindText(1, workspace_id);
    if (collection_id != nullptr) {
        stmt.bindText(2, *collection_id);
    }
    Row row;
    while (stmt.step()) {
        fields::forEachField<Row>([&](auto index, const auto& field) {
            readColumn(stmt, static_cast<int>(index), row.*field.member);
        });
        take(row);
    }
}

struct ScopeParts {
    std::string kind;
    std::string workspace_id;
    std::optional<std::string> collection_id;
    bool taxonomies = false;
};

ScopeParts partsOf(const Scope& scope) {
    if (const auto* w = std::get_if<WorkspaceScope>(&scope)) {
        return {"workspace", w->workspace_id, std::nullopt, false};
    }
    if (const auto* t = std::get_if<TaxonomiesScope>(&scope)) {
        return {"taxonomies", t->workspace_id, std::nullopt, true};
    }
    const auto& c = std::get<CollectionScope>(scope);
    return {"collection", c.workspace_id, c.collection_id, false};
}

// The bundle's header for a scope, every section empty.
Bundle headerOf(const ScopeParts& parts) {
    Bundle bundle;
    bundle.kind = std::string(kBundleKind);
    bundle.schema_version = std::string(kBundleSchemaVersion);
    bundle.exported_with =
        ExportedWithJson{std::string(kLibraryVersion), std::string(kBundleSchemaVersion)};
    bundle.scope = ScopeJson{parts.kind, parts.workspace_id, parts.collection_id};
    return bundle;
}

// Calls visit(index, field, select) for each section in document order, where select(take) hands
// every row the scope gives the section to take; a section the scope leaves empty hands none.
template <typename Visit>
void forEachSection(const Database& db, const ScopeParts& parts, const ExportOptions& options,
                    Visit&& visit) {
    fields::forEachField<Bundle>([&](auto index, const auto& field) {
        constexpr std::size_t i = decltype(index)::value;
        if constexpr (i >= fields::kHeaderMembers) {
            using Row = typename std::remove_cvref_t<decltype(std::declval<Bundle&>().*
                                                              field.member)>::value_type;
            const SectionPlan& plan = kPlans[i - fields::kHeaderMembers];
            const bool collection = parts.collection_id.has_value();
            bool filled =
                collection ? plan.in_collection : (!parts.taxonomies || plan.in_taxonomies);
            if (plan.vectors && !options.include_vectors) {
                filled = false;
            }
            const bool narrowed = collection && !plan.collection_sql.empty();
            const std::string_view workspace_sql =
                !options.include_vectors && !plan.vectorless_sql.empty() ? plan.vectorless_sql
                                                                         : plan.workspace_sql;
            visit(index, field, [&](auto&& take) {
                if (filled) {
                    selectSection<Row>(db, narrowed ? plan.collection_sql : workspace_sql,
                                       parts.workspace_id,
                                       narrowed ? &*parts.collection_id : nullptr, take);
                }
            });
        }
    });
}

// The writer's text goes to the sink in pieces of about this size, so the whole document is never
// held at once.
constexpr std::size_t kSinkPiece = 1 << 20;

} // namespace

Bundle exportBundle(const Database& db, const Scope& scope, const ExportOptions& options) {
    const ScopeParts parts = partsOf(scope);
    Bundle bundle = headerOf(parts);
    const facet_sqlite::ReadSnapshot snapshot(db);
    forEachSection(db, parts, options, [&](auto, const auto& field, auto&& select) {
        auto& rows = bundle.*field.member;
        select([&](const auto& row) { rows.push_back(row); });
    });
    return bundle;
}

// Writes exactly what `writeBundleJson` writes for `exportBundle`'s bundle, member by member, but
// each row as soon as it is read.
void exportToSink(const Database& db, const Scope& scope, const ExportOptions& options,
                  const TextSink& sink) {
    const ScopeParts parts = partsOf(scope);
    const Bundle header = headerOf(parts);
    std::string buffer;
    json_writer::Writer writer(buffer, json_writer::Mode::Indented);
    const facet_sqlite::ReadSnapshot snapshot(db);
    writer.beginObject();
    fields::forEachField<Bundle>([&](auto index, const auto& field) {
        if constexpr (decltype(index)::value < fields::kHeaderMembers) {
            writer.key(field.name);
            fields::writeValue(writer, header.*field.member);
        }
    });
    forEachSection(db, parts, options, [&](auto, const auto& field, auto&& select) {
        writer.key(field.name);
        writer.beginArray();
        select([&](const auto& row) {
            fields::writeRecord(writer, row);
            if (buffer.size() >= kSinkPiece) {
                sink(buffer);
                buffer.clear();
            }
        });
        writer.endArray();
    });
    writer.endObject();
    sink(buffer);
}

std::string exportToJsonWithOptions(const Database& db, const Scope& scope,
                                    const ExportOptions& options) {
    std::string out;
    exportToSink(db, scope, options, [&](std::string_view piece) { out.append(piece); });
    return out;
}

std::string exportToJson(const Database& db, const Scope& scope) {
    return exportToJsonWithOptions(db, scope, ExportOptions{});
}

namespace sql {

const std::vector<SectionStatements>& sectionStatements() {
    static const std::vector<SectionStatements> statements = [] {
        std::vector<SectionStatements> list;
        for (const SectionPlan& plan : kPlans) {
            list.push_back({plan.key, plan.workspace_sql, plan.collection_sql});
        }
        return list;
    }();
    return statements;
}

} // namespace sql

} // namespace collections_io
