// The one declaration of every bundle record's members: key, member and whether the key may be
// left out (the member then keeps the initializer of its record). The writer, the readers and the
// exporter's row readers are all driven from these tables, so a member cannot be written under
// one name and read under another, or be read from the wrong column.
//
// Private to the bundles folder.
#pragma once

#include "base/json_fields.hpp"
#include "base/json_writer.hpp"
#include "bundles/collections_io.hpp"

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

// The tables are json_fields' specialisations; the bundle's records are named without their
// namespace below.
namespace json_fields {

// clang-format off
#define QUELLFIN_RECORD(Type, ...) QUELLFIN_JSON_RECORD(collections_io::Type, __VA_ARGS__)

// Both keys are required once the object is there. The document may leave out the whole
// exported_with member, but not half of it.
QUELLFIN_RECORD(ExportedWithJson,
    req("loomcore_version", &R::loomcore_version),
    req("bundle_schema_version", &R::bundle_schema_version));

// The importer takes workspace_id from here as the workspace an overwrite purges, as one the load
// may write whether or not it exists yet, and as the workspace under which graph rows without a
// workspace_id have their ids looked up.
QUELLFIN_RECORD(ScopeJson,
    req("kind", &R::kind),
    req("workspace_id", &R::workspace_id),
    req("collection_id", &R::collection_id));

// req is about the key, not the value: a null label still needs its key, which the writer supplies
// by writing null. The spelling "workspace_id" matters in every table, since the importer finds
// the workspaces a bundle names by that key; under another key, a section's rows would drop out of
// the check made before anything is written.
QUELLFIN_RECORD(WorkspaceRow,
    req("workspace_id", &R::workspace_id),
    req("label", &R::label),
    req("description", &R::description),
    req("domain_profile", &R::domain_profile));

// The "_json" ending is behaviour too: on import, a plain text member whose key ends that way is
// stored as {} when its text is not JSON. chunk_bits must fit 8 bits, so 255 loads and 256 raises
// ValueOutOfRange.
QUELLFIN_RECORD(CollectionRow,
    req("collection_id", &R::collection_id),
    req("workspace_id", &R::workspace_id),
    req("name", &R::name),
    req("key_kind", &R::key_kind),
    req("chunk_bits", &R::chunk_bits),
    req("default_language", &R::default_language),
    req("metadata_json", &R::metadata_json));

// A null workspace_id marks an ontology shared by all workspaces. If the id is already stored, its
// owner must equal this value exactly, so null against a named workspace is refused as well.
QUELLFIN_RECORD(OntologyRow,
    req("ontology_id", &R::ontology_id),
    req("workspace_id", &R::workspace_id),
    req("name", &R::name),
    req("version", &R::version),
    req("frozen", &R::frozen),
    req("source_kind", &R::source_kind),
    req("metadata_json", &R::metadata_json));

// The member is namespace_ because namespace is a C++ keyword; the bundle's key has no underscore.
// The row names no workspace, so the importer judges it by its ontology: one the bundle does not
// carry must be shared, the scope workspace's, or not stored.
QUELLFIN_RECORD(OntologyNamespaceRow,
    req("ontology_id", &R::ontology_id),
    req("namespace", &R::namespace_),
    req("label", &R::label),
    req("parent_namespace", &R::parent_namespace),
    req("metadata_json", &R::metadata_json));

// Loaded after the namespaces and before the values, with the same ontology check as the other
// ontology child rows.
QUELLFIN_RECORD(OntologyDimensionRow,
    req("ontology_id", &R::ontology_id),
    req("namespace", &R::namespace_),
    req("dimension", &R::dimension),
    req("value_type", &R::value_type),
    req("is_multi", &R::is_multi),
    req("hierarchy_kind", &R::hierarchy_kind),
    req("metadata_json", &R::metadata_json));

// value_id must lie in 0..4294967295, so -1 raises ValueOutOfRange. parent_value_id may be null,
// and otherwise has the same range.
QUELLFIN_RECORD(OntologyValueRow,
    req("ontology_id", &R::ontology_id),
    req("namespace", &R::namespace_),
    req("dimension", &R::dimension),
    req("value_id", &R::value_id),
    req("value", &R::value),
    req("parent_value_id", &R::parent_value_id),
    req("label", &R::label),
    req("metadata_json", &R::metadata_json));

QUELLFIN_RECORD(OntologyEntityTypeRow,
    req("ontology_id", &R::ontology_id),
    req("entity_type", &R::entity_type),
    req("label", &R::label),
    req("metadata_json", &R::metadata_json));

// Either entity type may be null, and is then handed to the store as no value rather than as empty
// text.
QUELLFIN_RECORD(OntologyEdgeTypeRow,
    req("ontology_id", &R::ontology_id),
    req("edge_type", &R::edge_type),
    req("directed", &R::directed),
    req("source_entity_type", &R::source_entity_type),
    req("target_entity_type", &R::target_entity_type),
    req("metadata_json", &R::metadata_json));

// The importer hands label to the store as the entity's name. entity_id is kept as it stands,
// unlike the ids in entities_raw, which are translated; a negative one is refused.
QUELLFIN_RECORD(OntologyEntityRow,
    req("ontology_id", &R::ontology_id),
    req("entity_id", &R::entity_id),
    req("entity_type", &R::entity_type),
    req("label", &R::label),
    req("metadata_json", &R::metadata_json));

// Both endpoints use the numbers of ontology_entities directly. No id map lies between the two
// sections, so renumbering one without the other would break the relations.
QUELLFIN_RECORD(OntologyRelationRow,
    req("ontology_id", &R::ontology_id),
    req("relation_id", &R::relation_id),
    req("edge_type", &R::edge_type),
    req("source_entity_id", &R::source_entity_id),
    req("target_entity_id", &R::target_entity_id),
    req("metadata_json", &R::metadata_json));

// triple_index must not be negative. The object's datatype and language may be null, but their
// keys must be there.
QUELLFIN_RECORD(OntologyTripleRow,
    req("ontology_id", &R::ontology_id),
    req("triple_index", &R::triple_index),
    req("subject_kind", &R::subject_kind),
    req("subject", &R::subject),
    req("predicate", &R::predicate),
    req("object_kind", &R::object_kind),
    req("object_value", &R::object_value),
    req("object_datatype", &R::object_datatype),
    req("object_language", &R::object_language),
    req("source_line", &R::source_line),
    req("metadata_json", &R::metadata_json));

// Loaded once collections and ontologies are stored, so that both owners can be compared with
// workspace_id. The ontology may also be a shared one.
QUELLFIN_RECORD(CollectionOntologyRow,
    req("workspace_id", &R::workspace_id),
    req("collection_id", &R::collection_id),
    req("ontology_id", &R::ontology_id),
    req("role", &R::role));

// A null default_ontology_id makes the importer skip the row, so a load without overwrite leaves a
// default that is already stored in place.
QUELLFIN_RECORD(WorkspaceSettingsRow,
    req("workspace_id", &R::workspace_id),
    req("default_ontology_id", &R::default_ontology_id));

// "facets" lacks the "_json" ending, so the importer checks it separately, and just when
// facets_json is {}. embedding holds either text or a vector of floats; the vector form is what
// restores the fact's search embedding. When an id occurs twice, the vector of its last row
// counts.
QUELLFIN_RECORD(AgentFactRow,
    req("id", &R::id),
    req("schema_id", &R::schema_id),
    req("content", &R::content),
    req("facets", &R::facets),
    req("facets_json", &R::facets_json),
    req("embedding", &R::embedding),
    req("created_by", &R::created_by),
    req("created_at", &R::created_at),
    req("created_at_unix", &R::created_at_unix),
    req("updated_at", &R::updated_at),
    req("updated_at_unix", &R::updated_at_unix),
    req("version", &R::version),
    req("supersedes", &R::supersedes),
    req("valid_from_unix", &R::valid_from_unix),
    req("valid_until_unix", &R::valid_until_unix),
    req("workspace_id", &R::workspace_id),
    req("source_ref", &R::source_ref),
    req("doc_id", &R::doc_id),
    opt("embedding_blob", &R::embedding_blob));

// Names are unique across the file: if "main.docs" is registered as table 4, a row giving it
// table_id 9 is refused. For the facts' table, number 1, a false bm25_enabled also keeps loaded
// facts out of search when the file has no sync trigger for it.
QUELLFIN_RECORD(FacetTableRow,
    req("table_id", &R::table_id),
    req("workspace_id", &R::workspace_id),
    req("collection_id", &R::collection_id),
    opt("schema_name", &R::schema_name),
    req("table_name", &R::table_name),
    req("chunk_bits", &R::chunk_bits),
    opt("key_column", &R::key_column),
    opt("content_column", &R::content_column),
    opt("metadata_column", &R::metadata_column),
    opt("language", &R::language),
    opt("bm25_enabled", &R::bm25_enabled));

// The row belongs to the workspace of its table, which the importer looks up by table_id. That is
// why facet_tables is loaded first.
QUELLFIN_RECORD(FacetDefinitionRow,
    req("table_id", &R::table_id),
    req("facet_id", &R::facet_id),
    req("facet_name", &R::facet_name));

// An empty doc_nanoid means the document has none, and the importer then skips the check that no
// other workspace holds it.
QUELLFIN_RECORD(DocumentRow,
    req("workspace_id", &R::workspace_id),
    req("collection_id", &R::collection_id),
    req("doc_id", &R::doc_id),
    opt("doc_nanoid", &R::doc_nanoid),
    req("content", &R::content),
    req("language", &R::language),
    req("source_ref", &R::source_ref),
    opt("summary", &R::summary),
    req("metadata_json", &R::metadata_json));

// chunk_index and parent_chunk_index must fit 32 unsigned bits. Offsets, token_count and the
// parent index may be null; a negative value in any of them fails the load.
QUELLFIN_RECORD(ChunkRow,
    req("workspace_id", &R::workspace_id),
    req("collection_id", &R::collection_id),
    req("doc_id", &R::doc_id),
    req("chunk_index", &R::chunk_index),
    req("content", &R::content),
    req("language", &R::language),
    req("offset_start", &R::offset_start),
    req("offset_end", &R::offset_end),
    opt("strategy", &R::strategy),
    opt("token_count", &R::token_count),
    opt("parent_chunk_index", &R::parent_chunk_index),
    req("metadata_json", &R::metadata_json));

// One record serves two sections, which is why chunk_index is optional. In documents_raw_vector
// the importer ignores it; in chunks_raw_vector a row without it raises ValueOutOfRange.
QUELLFIN_RECORD(VectorRow,
    req("workspace_id", &R::workspace_id),
    req("collection_id", &R::collection_id),
    req("doc_id", &R::doc_id),
    opt("chunk_index", &R::chunk_index),
    req("dim", &R::dim),
    req("embedding_blob", &R::embedding_blob));

// A negative chunk_index stands for the document itself: -1 is stored as no chunk, while 0 is the
// first valid index. Any target_kind other than "doc" is read as a chunk, so a misspelt word is
// not refused.
QUELLFIN_RECORD(FacetAssignmentRow,
    req("workspace_id", &R::workspace_id),
    req("collection_id", &R::collection_id),
    req("target_kind", &R::target_kind),
    req("doc_id", &R::doc_id),
    req("chunk_index", &R::chunk_index),
    req("ontology_id", &R::ontology_id),
    req("namespace", &R::namespace_),
    req("dimension", &R::dimension),
    req("value", &R::value),
    req("value_id", &R::value_id),
    req("weight", &R::weight),
    req("source", &R::source));

// entity_id is a number inside the bundle, which the importer maps to the id the store gives.
// Without external_id the importer builds one from workspace and number: entity 7 of workspace w
// becomes "legacy:entity:w:7".
QUELLFIN_RECORD(EntityRow,
    req("workspace_id", &R::workspace_id),
    req("ontology_id", &R::ontology_id),
    req("entity_id", &R::entity_id),
    opt("external_id", &R::external_id),
    req("entity_type", &R::entity_type),
    req("name", &R::name),
    req("confidence", &R::confidence),
    req("metadata_json", &R::metadata_json));

// entity_id is looked up among the entities_raw rows of the same workspace; an id they do not
// define raises MissingRow.
QUELLFIN_RECORD(EntityAliasRow,
    req("workspace_id", &R::workspace_id),
    req("entity_id", &R::entity_id),
    req("term", &R::term),
    req("confidence", &R::confidence));

// Both endpoints go through the entity map under the relation's own workspace, so entities_raw
// must be loaded first. A missing external_id is built as for entities, for example
// "legacy:relation:w:12".
QUELLFIN_RECORD(RelationRow,
    req("workspace_id", &R::workspace_id),
    req("ontology_id", &R::ontology_id),
    req("relation_id", &R::relation_id),
    opt("external_id", &R::external_id),
    req("edge_type", &R::edge_type),
    req("source_entity_id", &R::source_entity_id),
    req("target_entity_id", &R::target_entity_id),
    req("valid_from", &R::valid_from),
    req("valid_to", &R::valid_to),
    req("confidence", &R::confidence),
    req("metadata_json", &R::metadata_json));

// value_type must be one of the store's labels, or the load fails. relation_id is the bundle's
// number and is translated through the map filled by relations_raw.
QUELLFIN_RECORD(RelationPropertyRow,
    req("workspace_id", &R::workspace_id),
    req("relation_id", &R::relation_id),
    req("property_key", &R::property_key),
    req("value_type", &R::value_type),
    req("value_text", &R::value_text),
    req("value_number", &R::value_number),
    req("value_integer", &R::value_integer),
    req("ref_doc_id", &R::ref_doc_id),
    req("currency", &R::currency));

// entity_id is translated on import, but doc_id is stored unchanged, since documents keep their
// numbers.
QUELLFIN_RECORD(EntityDocumentRow,
    req("workspace_id", &R::workspace_id),
    req("entity_id", &R::entity_id),
    req("collection_id", &R::collection_id),
    req("doc_id", &R::doc_id),
    req("role", &R::role),
    req("confidence", &R::confidence));

QUELLFIN_RECORD(EntityChunkRow,
    req("workspace_id", &R::workspace_id),
    req("entity_id", &R::entity_id),
    req("collection_id", &R::collection_id),
    req("doc_id", &R::doc_id),
    req("chunk_index", &R::chunk_index),
    req("role", &R::role),
    req("confidence", &R::confidence));

// These ids have a map apart from the one for entities_raw, so id 5 here and id 5 there are
// unrelated. Answer artifacts whose legacy_ref names a graph entity follow this map too.
QUELLFIN_RECORD(GraphEntityRow,
    req("entity_id", &R::entity_id),
    req("workspace_id", &R::workspace_id),
    req("entity_type", &R::entity_type),
    req("name", &R::name),
    req("confidence", &R::confidence),
    req("deprecated_at", &R::deprecated_at),
    req("metadata_json", &R::metadata_json),
    req("created_at_unix", &R::created_at_unix));

// With no workspace_id in the row, entity_id is read as one of the scope workspace's graph
// entities.
QUELLFIN_RECORD(GraphEntityAliasRow,
    req("term", &R::term),
    req("entity_id", &R::entity_id),
    req("confidence", &R::confidence));

// source_id and target_id are graph_entity numbers of the row's own workspace, so the entities are
// loaded before the relations.
QUELLFIN_RECORD(GraphRelationRow,
    req("relation_id", &R::relation_id),
    req("workspace_id", &R::workspace_id),
    req("relation_type", &R::relation_type),
    req("source_id", &R::source_id),
    req("target_id", &R::target_id),
    req("valid_from_unix", &R::valid_from_unix),
    req("valid_to_unix", &R::valid_to_unix),
    req("confidence", &R::confidence),
    req("deprecated_at", &R::deprecated_at),
    req("run_id", &R::run_id),
    req("patch_id", &R::patch_id),
    req("metadata_json", &R::metadata_json),
    req("created_at_unix", &R::created_at_unix));

QUELLFIN_RECORD(GraphRelationPropertyRow,
    req("relation_id", &R::relation_id),
    req("property_key", &R::property_key),
    req("value_type", &R::value_type),
    req("value_text", &R::value_text),
    req("value_number", &R::value_number),
    req("value_integer", &R::value_integer),
    req("ref_doc_id", &R::ref_doc_id),
    req("currency", &R::currency));

// table_id is kept as it stands and may not be a facet table of another workspace than the
// scope's; entity_id is translated.
QUELLFIN_RECORD(GraphEntityDocumentRow,
    req("entity_id", &R::entity_id),
    req("doc_id", &R::doc_id),
    req("table_id", &R::table_id),
    req("role", &R::role),
    req("confidence", &R::confidence));

// This row carries its own workspace_id, so unlike alias and document rows it can reach graph
// entities of every workspace the bundle brings.
QUELLFIN_RECORD(GraphEntityChunkRow,
    req("workspace_id", &R::workspace_id),
    req("entity_id", &R::entity_id),
    req("collection_id", &R::collection_id),
    req("doc_id", &R::doc_id),
    req("chunk_index", &R::chunk_index),
    req("role", &R::role),
    req("confidence", &R::confidence),
    req("metadata_json", &R::metadata_json));

// With foreign keys enforced, a link whose source or target document is neither in the bundle nor
// in the file is left out and counted in a warning. A null chunk index names no chunk.
QUELLFIN_RECORD(DocumentLinkRow,
    req("workspace_id", &R::workspace_id),
    req("link_id", &R::link_id),
    req("ontology_id", &R::ontology_id),
    req("edge_type", &R::edge_type),
    req("source_collection_id", &R::source_collection_id),
    req("source_doc_id", &R::source_doc_id),
    req("source_chunk_index", &R::source_chunk_index),
    req("target_collection_id", &R::target_collection_id),
    req("target_doc_id", &R::target_doc_id),
    req("target_chunk_index", &R::target_chunk_index),
    req("weight", &R::weight),
    req("metadata_json", &R::metadata_json),
    req("source", &R::source));

// Just the source side names a collection and document here; the target is a URI and is not looked
// up.
QUELLFIN_RECORD(ExternalLinkRow,
    req("workspace_id", &R::workspace_id),
    req("link_id", &R::link_id),
    req("source_collection_id", &R::source_collection_id),
    req("source_doc_id", &R::source_doc_id),
    req("source_chunk_index", &R::source_chunk_index),
    req("target_uri", &R::target_uri),
    req("edge_type", &R::edge_type),
    req("weight", &R::weight),
    req("metadata_json", &R::metadata_json));

// legacy_ref may change on load: if graph entity 7 was stored as 31, "graph_entity:7" becomes
// "graph_entity:31". A reference that would name another workspace's record is cleared to null.
QUELLFIN_RECORD(AnswerArtifactRow,
    req("artifact_id", &R::artifact_id),
    req("slug", &R::slug),
    req("workspace_id", &R::workspace_id),
    req("agent_id", &R::agent_id),
    req("scope", &R::scope),
    req("artifact_kind", &R::artifact_kind),
    req("public_label_key", &R::public_label_key),
    req("public_label", &R::public_label),
    req("lifecycle", &R::lifecycle),
    req("state", &R::state),
    req("current_version", &R::current_version),
    req("payload_json", &R::payload_json),
    req("legacy_ref", &R::legacy_ref),
    req("created_at_unix", &R::created_at_unix),
    req("updated_at_unix", &R::updated_at_unix));

// The event's workspace is that of its artifact, so artifacts are loaded first.
QUELLFIN_RECORD(AnswerEventRow,
    req("event_id", &R::event_id),
    req("artifact_id", &R::artifact_id),
    req("event_kind", &R::event_kind),
    req("from_version", &R::from_version),
    req("to_version", &R::to_version),
    req("signal_json", &R::signal_json),
    req("created_at_unix", &R::created_at_unix));

QUELLFIN_RECORD(QualityConvergenceRunRow,
    req("run_id", &R::run_id),
    req("workspace_id", &R::workspace_id),
    req("ontology_id", &R::ontology_id),
    req("run_kind", &R::run_kind),
    req("status", &R::status),
    req("canonical_layer", &R::canonical_layer),
    req("input_fingerprint", &R::input_fingerprint),
    req("summary_json", &R::summary_json),
    req("report_json", &R::report_json),
    req("created_at_unix", &R::created_at_unix),
    req("updated_at_unix", &R::updated_at_unix));

// run_id must not name a run of another workspace, which the importer can tell for this bundle's
// runs because quality_convergence_run is loaded before.
QUELLFIN_RECORD(QualityRemediationActionRow,
    req("action_id", &R::action_id),
    req("run_id", &R::run_id),
    req("workspace_id", &R::workspace_id),
    req("ontology_id", &R::ontology_id),
    req("issue_type", &R::issue_type),
    req("severity", &R::severity),
    req("confidence", &R::confidence),
    req("reason", &R::reason),
    req("schema_id", &R::schema_id),
    req("entity_type", &R::entity_type),
    req("projection_id", &R::projection_id),
    req("evidence_json", &R::evidence_json),
    req("mcp_tool", &R::mcp_tool),
    req("tool_args_json", &R::tool_args_json),
    req("execution_mode", &R::execution_mode),
    req("idempotency_key", &R::idempotency_key),
    req("status", &R::status),
    req("decision_actor", &R::decision_actor),
    req("decision_note", &R::decision_note),
    req("result_json", &R::result_json),
    req("created_at_unix", &R::created_at_unix),
    req("updated_at_unix", &R::updated_at_unix),
    req("decided_at_unix", &R::decided_at_unix),
    req("applied_at_unix", &R::applied_at_unix));

// The document itself: the header, then the 39 sections. `exported_with` left out reads as
// null; the optional sections left out read as empty lists.
QUELLFIN_RECORD(Bundle,
    opt("kind", &R::kind),
    opt("schema_version", &R::schema_version),
    opt("exported_with", &R::exported_with),
    req("scope", &R::scope),
    req("workspaces", &R::workspaces),
    req("collections", &R::collections),
    req("ontologies", &R::ontologies),
    opt("ontology_namespaces", &R::ontology_namespaces),
    opt("ontology_dimensions", &R::ontology_dimensions),
    opt("ontology_values", &R::ontology_values),
    opt("ontology_entity_types", &R::ontology_entity_types),
    opt("ontology_edge_types", &R::ontology_edge_types),
    opt("ontology_entities", &R::ontology_entities),
    opt("ontology_relations", &R::ontology_relations),
    opt("ontology_triples", &R::ontology_triples),
    req("collection_ontologies", &R::collection_ontologies),
    req("workspace_settings", &R::workspace_settings),
    opt("agent_facts", &R::agent_facts),
    opt("facet_tables", &R::facet_tables),
    opt("facet_definitions", &R::facet_definitions),
    req("documents_raw", &R::documents_raw),
    req("chunks_raw", &R::chunks_raw),
    opt("documents_raw_vector", &R::documents_raw_vector),
    opt("chunks_raw_vector", &R::chunks_raw_vector),
    req("facet_assignments_raw", &R::facet_assignments_raw),
    req("entities_raw", &R::entities_raw),
    req("entity_aliases_raw", &R::entity_aliases_raw),
    req("relations_raw", &R::relations_raw),
    opt("relation_properties_raw", &R::relation_properties_raw),
    req("entity_documents_raw", &R::entity_documents_raw),
    req("entity_chunks_raw", &R::entity_chunks_raw),
    opt("graph_entity", &R::graph_entity),
    opt("graph_entity_alias", &R::graph_entity_alias),
    opt("graph_relation", &R::graph_relation),
    opt("graph_relation_property", &R::graph_relation_property),
    opt("graph_entity_document", &R::graph_entity_document),
    opt("graph_entity_chunk", &R::graph_entity_chunk),
    req("document_links_raw", &R::document_links_raw),
    opt("external_links_raw", &R::external_links_raw),
    opt("loomcore_answer_artifacts", &R::loomcore_answer_artifacts),
    opt("loomcore_answer_events", &R::loomcore_answer_events),
    opt("quality_convergence_run", &R::quality_convergence_run),
    opt("quality_remediation_action", &R::quality_remediation_action));

#undef QUELLFIN_RECORD
// clang-format on

} // namespace json_fields

namespace collections_io::fields {

using json_fields::forEachField;
using json_fields::IsOptional;
using json_fields::IsRecord;
using json_fields::IsVector;
using json_fields::kFieldCount;
using json_fields::Presence;

// Number of header members of the document before its sections.
inline constexpr std::size_t kHeaderMembers = 4;
// The table has 43 members, and 43 - 4 leaves 39. The importer treats every member at index 4 or
// above as a list of rows, so the header members must stay first in the table.
inline constexpr std::size_t kSectionCount = kFieldCount<Bundle> - kHeaderMembers;
// Adding or dropping a section stops the build here until the number is changed, as does a new
// header member without a matching kHeaderMembers.
static_assert(kSectionCount == 39);

// Writing a record: every member under its key, in member order; absent optionals as null.
template <typename T> void writeValue(json_writer::Writer& w, const T& value);

// Calls writeValue for each member, which calls back here for nested records and rows; the
// declaration above makes that possible. Keys marked opt are written like the others, so the
// output holds every key of the table.
template <typename Owner> void writeRecord(json_writer::Writer& w, const Owner& record) {
    w.beginObject();
    forEachField<Owner>([&](auto, const auto& field) {
        w.key(field.name);
        writeValue(w, record.*field.member);
    });
    w.endObject();
}

// The branch is picked at compile time by the member's exact type. A type with no branch, such as
// a 32-bit integer, ends at the static_assert instead of being converted silently.
template <typename T> void writeValue(json_writer::Writer& w, const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        w.string(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(value);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        w.integer(value);
    } else if constexpr (std::is_same_v<T, double>) {
        w.floating(value);
    } else if constexpr (std::is_same_v<T, FactEmbedding>) {
        if (const auto* text = std::get_if<std::string>(&value)) {
            w.string(*text);
            // Without this return the code would go on to std::get<FactVector>, which throws when
            // the variant holds text.
            return;
        }
        // Each value widened to the double it is exactly, whose shortest digits read back as that
        // double: the 32-bit value comes back bit for bit.
        w.beginArray();
        for (const float v : std::get<FactVector>(value)) {
            // For example, the float nearest 0.1 is written as 0.10000000149011612, not as 0.1.
            w.floating(static_cast<double>(v));
        }
        w.endArray();
    } else if constexpr (IsOptional<T>::value) {
        // Tests presence, not the value: an optional holding 0, false or empty text is written as
        // that value.
        if (value) {
            writeValue(w, *value);
        } else {
            w.null();
        }
    } else if constexpr (IsVector<T>::value) {
        // An empty section is written as [], never as null and never left out.
        w.beginArray();
        for (const auto& row : value) {
            // Rows go straight to writeRecord, so the element type of a list must have a table of
            // its own.
            writeRecord(w, row);
        }
        w.endArray();
    } else {
        // Reached by plain nested records such as the bundle's scope. It depends on T, so it fires
        // just for types that get this far.
        static_assert(IsRecord<T>::value);
        writeRecord(w, value);
    }
}

} // namespace collections_io::fields
