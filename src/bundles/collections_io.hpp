// The backup bundle: one JSON document that carries the rows of one workspace, of its taxonomies
// or of one collection. This module owns the format once: the row records, the writer, the
// readers, the summary the backup loader shows before it writes anything, the schema preflight,
// and the exporter that reads a scope of the store into a bundle. Import, LinkML and reindex code
// call these and never copy them.
//
// Every text member is a byte string: it is written as a JSON string when its bytes are
// well-formed UTF-8 and as an array of byte values otherwise, and the readers accept either form,
// so embeddings, malformed texts, 64-bit ids and non-finite floats survive a round trip exactly.
//
// Nothing here keeps state between calls. The exporter runs on the caller's connection and
// thread; everything else touches no database. All failures raise `Failure`.
#pragma once

#include "base/text_hash.hpp"
#include "store/facet_sqlite.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace collections_sqlite {
class StatementCache;
}

namespace collections_io {

// The library's version text that every exported bundle is stamped with.
inline constexpr std::string_view kLibraryVersion = "1.7.6";
inline constexpr std::string_view kBundleKind = "quellfin_backup_bundle";
inline constexpr std::string_view kBundleSchemaVersion = "2";

using Text = std::string;
using OptText = std::optional<std::string>;
using Int = std::int64_t;
using OptInt = std::optional<std::int64_t>;
using Real = double;
using OptReal = std::optional<double>;

// ---------------------------------------------------------------------------------------------
// Header records

struct ExportedWithJson {
    Text loomcore_version{};
    Text bundle_schema_version{};
    bool operator==(const ExportedWithJson&) const = default;
};

struct ScopeJson {
    Text kind{};
    Text workspace_id{};
    OptText collection_id{};
    bool operator==(const ScopeJson&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Row records. Member order is the key order of the document. A member with an initializer other
// than its type's empty value may be left out of a row object and then takes that value; which
// members may be left out is listed with the field tables (collections_io_fields.hpp).

struct WorkspaceRow {
    Text workspace_id{};
    OptText label{};
    OptText description{};
    OptText domain_profile{};
    bool operator==(const WorkspaceRow&) const = default;
};

struct CollectionRow {
    Text collection_id{};
    Text workspace_id{};
    Text name{};
    Text key_kind{};
    Int chunk_bits = 0;
    Text default_language{};
    Text metadata_json{};
    bool operator==(const CollectionRow&) const = default;
};

struct OntologyRow {
    Text ontology_id{};
    OptText workspace_id{};
    Text name{};
    Text version{};
    bool frozen = false;
    Text source_kind{};
    Text metadata_json{};
    bool operator==(const OntologyRow&) const = default;
};

struct OntologyNamespaceRow {
    Text ontology_id{};
    Text namespace_{};
    OptText label{};
    OptText parent_namespace{};
    Text metadata_json{};
    bool operator==(const OntologyNamespaceRow&) const = default;
};

// Also the row of the backend's ontology dimension views.
struct OntologyDimensionRow {
    Text ontology_id{};
    Text namespace_{};
    Text dimension{};
    Text value_type{};
    bool is_multi = false;
    Text hierarchy_kind{};
    Text metadata_json{};
    bool operator==(const OntologyDimensionRow&) const = default;
};

// Also the row of the backend's ontology value views.
struct OntologyValueRow {
    Text ontology_id{};
    Text namespace_{};
    Text dimension{};
    Int value_id = 0;
    Text value{};
    OptInt parent_value_id{};
    OptText label{};
    Text metadata_json{};
    bool operator==(const OntologyValueRow&) const = default;
};

struct OntologyEntityTypeRow {
    Text ontology_id{};
    Text entity_type{};
    OptText label{};
    Text metadata_json{};
    bool operator==(const OntologyEntityTypeRow&) const = default;
};

struct OntologyEdgeTypeRow {
    Text ontology_id{};
    Text edge_type{};
    bool directed = false;
    OptText source_entity_type{};
    OptText target_entity_type{};
    Text metadata_json{};
    bool operator==(const OntologyEdgeTypeRow&) const = default;
};

// `label` carries the entity's stored name.
struct OntologyEntityRow {
    Text ontology_id{};
    Int entity_id = 0;
    Text entity_type{};
    Text label{};
    Text metadata_json{};
    bool operator==(const OntologyEntityRow&) const = default;
};

struct OntologyRelationRow {
    Text ontology_id{};
    Int relation_id = 0;
    Text edge_type{};
    Int source_entity_id = 0;
    Int target_entity_id = 0;
    Text metadata_json{};
    bool operator==(const OntologyRelationRow&) const = default;
};

struct OntologyTripleRow {
    Text ontology_id{};
    Int triple_index = 0;
    Text subject_kind{};
    Text subject{};
    Text predicate{};
    Text object_kind{};
    Text object_value{};
    OptText object_datatype{};
    OptText object_language{};
    Text source_line{};
    Text metadata_json{};
    bool operator==(const OntologyTripleRow&) const = default;
};

struct CollectionOntologyRow {
    Text workspace_id{};
    Text collection_id{};
    Text ontology_id{};
    Text role{};
    bool operator==(const CollectionOntologyRow&) const = default;
};

struct WorkspaceSettingsRow {
    Text workspace_id{};
    OptText default_ontology_id{};
    bool operator==(const WorkspaceSettingsRow&) const = default;
};

// A fact's vector in fact search: its 32-bit values, in order.
using FactVector = std::vector<float>;
// What a fact's `embedding` member carries: the fact's vector in fact search (search table 1,
// under the fact's doc_id), written as an array of numbers; or, for a fact without one, the text
// of its older `embedding` column, written as a text.
using FactEmbedding = std::variant<Text, FactVector>;

struct AgentFactRow {
    Text id{};
    Text schema_id{};
    Text content{};
    Text facets{};
    Text facets_json{};
    std::optional<FactEmbedding> embedding{};
    OptText created_by{};
    Text created_at{};
    Int created_at_unix = 0;
    Text updated_at{};
    Int updated_at_unix = 0;
    Int version = 0;
    OptText supersedes{};
    OptInt valid_from_unix{};
    OptInt valid_until_unix{};
    Text workspace_id{};
    OptText source_ref{};
    OptInt doc_id{};
    // The bytes a fact write stored beside the fact; last, and left out of older bundles.
    OptText embedding_blob{};
    bool operator==(const AgentFactRow&) const = default;
};

struct FacetTableRow {
    Int table_id = 0;
    Text workspace_id{};
    Text collection_id{};
    Text schema_name = "public";
    Text table_name{};
    Int chunk_bits = 0;
    Text key_column = "doc_id";
    Text content_column = "content";
    Text metadata_column = "metadata_json";
    Text language = "english";
    bool bm25_enabled = true;
    bool operator==(const FacetTableRow&) const = default;
};

struct FacetDefinitionRow {
    Int table_id = 0;
    Int facet_id = 0;
    Text facet_name{};
    bool operator==(const FacetDefinitionRow&) const = default;
};

struct DocumentRow {
    Text workspace_id{};
    Text collection_id{};
    Int doc_id = 0;
    Text doc_nanoid{};
    Text content{};
    OptText language{};
    OptText source_ref{};
    OptText summary{};
    Text metadata_json{};
    bool operator==(const DocumentRow&) const = default;
};

struct ChunkRow {
    Text workspace_id{};
    Text collection_id{};
    Int doc_id = 0;
    Int chunk_index = 0;
    Text content{};
    OptText language{};
    OptInt offset_start{};
    OptInt offset_end{};
    OptText strategy{};
    OptInt token_count{};
    OptInt parent_chunk_index{};
    Text metadata_json{};
    bool operator==(const ChunkRow&) const = default;
};

// Both vector sections. `embedding_blob` is packed little-endian 32-bit floats, `dim` of them.
struct VectorRow {
    Text workspace_id{};
    Text collection_id{};
    Int doc_id = 0;
    OptInt chunk_index{};
    Int dim = 0;
    Text embedding_blob{};
    bool operator==(const VectorRow&) const = default;
};

struct FacetAssignmentRow {
    Text workspace_id{};
    Text collection_id{};
    Text target_kind{};
    Int doc_id = 0;
    Int chunk_index = 0;
    Text ontology_id{};
    Text namespace_{};
    Text dimension{};
    Text value{};
    OptInt value_id{};
    Real weight = 0;
    OptText source{};
    bool operator==(const FacetAssignmentRow&) const = default;
};

struct EntityRow {
    Text workspace_id{};
    Text ontology_id{};
    Int entity_id = 0;
    OptText external_id{};
    Text entity_type{};
    Text name{};
    Real confidence = 0;
    Text metadata_json{};
    bool operator==(const EntityRow&) const = default;
};

struct EntityAliasRow {
    Text workspace_id{};
    Int entity_id = 0;
    Text term{};
    Real confidence = 0;
    bool operator==(const EntityAliasRow&) const = default;
};

struct RelationRow {
    Text workspace_id{};
    Text ontology_id{};
    Int relation_id = 0;
    OptText external_id{};
    Text edge_type{};
    Int source_entity_id = 0;
    Int target_entity_id = 0;
    OptText valid_from{};
    OptText valid_to{};
    Real confidence = 0;
    Text metadata_json{};
    bool operator==(const RelationRow&) const = default;
};

struct RelationPropertyRow {
    Text workspace_id{};
    Int relation_id = 0;
    Text property_key{};
    Text value_type{};
    OptText value_text{};
    OptReal value_number{};
    OptInt value_integer{};
    OptInt ref_doc_id{};
    OptText currency{};
    bool operator==(const RelationPropertyRow&) const = default;
};

struct EntityDocumentRow {
    Text workspace_id{};
    Int entity_id = 0;
    Text collection_id{};
    Int doc_id = 0;
    OptText role{};
    Real confidence = 0;
    bool operator==(const EntityDocumentRow&) const = default;
};

struct EntityChunkRow {
    Text workspace_id{};
    Int entity_id = 0;
    Text collection_id{};
    Int doc_id = 0;
    Int chunk_index = 0;
    OptText role{};
    Real confidence = 0;
    bool operator==(const EntityChunkRow&) const = default;
};

struct GraphEntityRow {
    Int entity_id = 0;
    Text workspace_id{};
    Text entity_type{};
    Text name{};
    Real confidence = 0;
    OptInt deprecated_at{};
    Text metadata_json{};
    Int created_at_unix = 0;
    bool operator==(const GraphEntityRow&) const = default;
};

struct GraphEntityAliasRow {
    Text term{};
    Int entity_id = 0;
    Real confidence = 0;
    bool operator==(const GraphEntityAliasRow&) const = default;
};

struct GraphRelationRow {
    Int relation_id = 0;
    Text workspace_id{};
    Text relation_type{};
    Int source_id = 0;
    Int target_id = 0;
    OptInt valid_from_unix{};
    OptInt valid_to_unix{};
    Real confidence = 0;
    OptInt deprecated_at{};
    OptInt run_id{};
    OptInt patch_id{};
    Text metadata_json{};
    Int created_at_unix = 0;
    bool operator==(const GraphRelationRow&) const = default;
};

struct GraphRelationPropertyRow {
    Int relation_id = 0;
    Text property_key{};
    Text value_type{};
    OptText value_text{};
    OptReal value_number{};
    OptInt value_integer{};
    OptInt ref_doc_id{};
    OptText currency{};
    bool operator==(const GraphRelationPropertyRow&) const = default;
};

struct GraphEntityDocumentRow {
    Int entity_id = 0;
    Int doc_id = 0;
    Int table_id = 0;
    OptText role{};
    Real confidence = 0;
    bool operator==(const GraphEntityDocumentRow&) const = default;
};

// Lists `workspace_id` before `entity_id`, unlike the table.
struct GraphEntityChunkRow {
    Text workspace_id{};
    Int entity_id = 0;
    Text collection_id{};
    Int doc_id = 0;
    Int chunk_index = 0;
    OptText role{};
    Real confidence = 0;
    Text metadata_json{};
    bool operator==(const GraphEntityChunkRow&) const = default;
};

struct DocumentLinkRow {
    Text workspace_id{};
    Int link_id = 0;
    Text ontology_id{};
    Text edge_type{};
    Text source_collection_id{};
    Int source_doc_id = 0;
    OptInt source_chunk_index{};
    Text target_collection_id{};
    Int target_doc_id = 0;
    OptInt target_chunk_index{};
    Real weight = 0;
    Text metadata_json{};
    OptText source{};
    bool operator==(const DocumentLinkRow&) const = default;
};

struct ExternalLinkRow {
    Text workspace_id{};
    Int link_id = 0;
    Text source_collection_id{};
    Int source_doc_id = 0;
    OptInt source_chunk_index{};
    Text target_uri{};
    Text edge_type{};
    Real weight = 0;
    Text metadata_json{};
    bool operator==(const ExternalLinkRow&) const = default;
};

struct AnswerArtifactRow {
    Text artifact_id{};
    Text slug{};
    OptText workspace_id{};
    OptText agent_id{};
    OptText scope{};
    Text artifact_kind{};
    OptText public_label_key{};
    Text public_label{};
    Text lifecycle{};
    Text state{};
    Int current_version = 0;
    Text payload_json{};
    OptText legacy_ref{};
    Int created_at_unix = 0;
    Int updated_at_unix = 0;
    bool operator==(const AnswerArtifactRow&) const = default;
};

struct AnswerEventRow {
    Text event_id{};
    Text artifact_id{};
    Text event_kind{};
    OptInt from_version{};
    OptInt to_version{};
    Text signal_json{};
    Int created_at_unix = 0;
    bool operator==(const AnswerEventRow&) const = default;
};

struct QualityConvergenceRunRow {
    Text run_id{};
    Text workspace_id{};
    OptText ontology_id{};
    Text run_kind{};
    Text status{};
    Text canonical_layer{};
    Text input_fingerprint{};
    Text summary_json{};
    Text report_json{};
    Int created_at_unix = 0;
    Int updated_at_unix = 0;
    bool operator==(const QualityConvergenceRunRow&) const = default;
};

struct QualityRemediationActionRow {
    Text action_id{};
    Text run_id{};
    Text workspace_id{};
    OptText ontology_id{};
    Text issue_type{};
    Text severity{};
    Real confidence = 0;
    Text reason{};
    OptText schema_id{};
    OptText entity_type{};
    OptText projection_id{};
    Text evidence_json{};
    OptText mcp_tool{};
    Text tool_args_json{};
    Text execution_mode{};
    Text idempotency_key{};
    Text status{};
    OptText decision_actor{};
    OptText decision_note{};
    Text result_json{};
    Int created_at_unix = 0;
    Int updated_at_unix = 0;
    OptInt decided_at_unix{};
    OptInt applied_at_unix{};
    bool operator==(const QualityRemediationActionRow&) const = default;
};

// The whole document: the header and 39 sections, in document order.
struct Bundle {
    Text kind = std::string(kBundleKind);
    Text schema_version = std::string(kBundleSchemaVersion);
    std::optional<ExportedWithJson> exported_with{};
    ScopeJson scope{};
    std::vector<WorkspaceRow> workspaces{};
    std::vector<CollectionRow> collections{};
    std::vector<OntologyRow> ontologies{};
    std::vector<OntologyNamespaceRow> ontology_namespaces{};
    std::vector<OntologyDimensionRow> ontology_dimensions{};
    std::vector<OntologyValueRow> ontology_values{};
    std::vector<OntologyEntityTypeRow> ontology_entity_types{};
    std::vector<OntologyEdgeTypeRow> ontology_edge_types{};
    std::vector<OntologyEntityRow> ontology_entities{};
    std::vector<OntologyRelationRow> ontology_relations{};
    std::vector<OntologyTripleRow> ontology_triples{};
    std::vector<CollectionOntologyRow> collection_ontologies{};
    std::vector<WorkspaceSettingsRow> workspace_settings{};
    std::vector<AgentFactRow> agent_facts{};
    std::vector<FacetTableRow> facet_tables{};
    std::vector<FacetDefinitionRow> facet_definitions{};
    std::vector<DocumentRow> documents_raw{};
    std::vector<ChunkRow> chunks_raw{};
    std::vector<VectorRow> documents_raw_vector{};
    std::vector<VectorRow> chunks_raw_vector{};
    std::vector<FacetAssignmentRow> facet_assignments_raw{};
    std::vector<EntityRow> entities_raw{};
    std::vector<EntityAliasRow> entity_aliases_raw{};
    std::vector<RelationRow> relations_raw{};
    std::vector<RelationPropertyRow> relation_properties_raw{};
    std::vector<EntityDocumentRow> entity_documents_raw{};
    std::vector<EntityChunkRow> entity_chunks_raw{};
    std::vector<GraphEntityRow> graph_entity{};
    std::vector<GraphEntityAliasRow> graph_entity_alias{};
    std::vector<GraphRelationRow> graph_relation{};
    std::vector<GraphRelationPropertyRow> graph_relation_property{};
    std::vector<GraphEntityDocumentRow> graph_entity_document{};
    std::vector<GraphEntityChunkRow> graph_entity_chunk{};
    std::vector<DocumentLinkRow> document_links_raw{};
    std::vector<ExternalLinkRow> external_links_raw{};
    std::vector<AnswerArtifactRow> loomcore_answer_artifacts{};
    std::vector<AnswerEventRow> loomcore_answer_events{};
    std::vector<QualityConvergenceRunRow> quality_convergence_run{};
    std::vector<QualityRemediationActionRow> quality_remediation_action{};
};

// ---------------------------------------------------------------------------------------------
// Writing and reading

// Appends the whole document to `out`: two-space indentation, every member present (absent
// optionals as null), no line feed after the final "}". Memory exhaustion surfaces as
// std::bad_alloc with a leading part of the document left in `out`.
void writeBundleJson(const Bundle& bundle, std::string& out);

// A bundle read back. It owns copies of every text, so the input may go as soon as the call
// returns.
struct ParsedBundle {
    Bundle value;
};

// Reads any byte text into a bundle, with every default applied. Unknown keys are skipped at
// every level (their values must still be well-formed JSON, nested to any depth); a known key
// named twice in one object is DuplicateField; a member without a default that is absent is
// MissingField. Other errors: SyntaxError, UnexpectedEndOfInput, UnexpectedToken, Overflow,
// InvalidNumber, InvalidCharacter.
ParsedBundle parseBundleJson(std::string_view text);

// What the backup loader shows of a bundle before it writes anything.
struct BundleSummary {
    Text kind;
    Text schema_version;
    Text scope_kind;
    Text workspace_id;
    OptText collection_id;
    std::uint64_t workspace_count = 0;
    std::uint64_t collection_count = 0;
    std::uint64_t ontology_count = 0;
    std::uint64_t ontology_value_count = 0;
    std::uint64_t document_count = 0;
    std::uint64_t chunk_count = 0;
    std::uint64_t facet_table_count = 0;
    // Set only when the bundle holds exactly one facet table.
    std::optional<std::uint64_t> facet_table_id;
    OptText facet_collection_id;
    std::uint64_t relation_property_count = 0;
    std::uint64_t answer_artifact_count = 0;
    std::uint64_t answer_event_count = 0;
    OptText exported_loomcore_version;
    bool operator==(const BundleSummary&) const = default;
};

// The summary of a bundle already read. A single facet table with a negative id raises
// ValueOutOfRange.
BundleSummary summarizeBundle(const Bundle& bundle);

// Reads the text as `parseBundleJson` does (same errors) and summarises it.
BundleSummary summarizeBundleJson(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Export

struct WorkspaceScope {
    std::string workspace_id;
};
// The workspace's ontologies (and the global ones) with their definitions, the workspace row and
// settings, and the answer artifacts and events. This is the ontology-only bundle.
struct TaxonomiesScope {
    std::string workspace_id;
};
struct CollectionScope {
    std::string workspace_id;
    std::string collection_id;
};
using Scope = std::variant<WorkspaceScope, TaxonomiesScope, CollectionScope>;

struct ExportOptions {
    // False leaves both vector sections empty in every scope.
    bool include_vectors = true;
};

// Reads one scope into a bundle with its header filled in, each section's rows in its table's
// primary-key order (facts, answer artifacts and events and quality rows in their own), and each
// fact's vector in fact search as its `embedding` unless vectors are left out. The workspace id
// is used as given (callers canonicalise it). All sections are read in one read transaction, so
// a writer committing meanwhile cannot leave, say, relations without their entities in the
// bundle; inside a transaction the caller already holds, every section is read from that one.
// Raises PrepareFailed, BindFailed, StepFailed, MissingRow for a required text column that is
// NULL, and ValueOutOfRange for a value the bundle cannot carry as stored (a fact's vector whose
// blob is not its dimensions' 32-bit floats among them).
Bundle exportBundle(const facet_sqlite::Database& db, const Scope& scope,
                    const ExportOptions& options = {});

// Receives a document a piece at a time, in order; may raise to stop the export.
using TextSink = std::function<void(std::string_view)>;

// `exportBundle` written by `writeBundleJson`, the same bytes, but handed to `sink` in pieces of
// about a mebibyte as the rows are read: neither the rows nor the whole text are held at once.
// Raises what `exportBundle` raises and whatever `sink` raises.
void exportToSink(const facet_sqlite::Database& db, const Scope& scope,
                  const ExportOptions& options, const TextSink& sink);

// `exportBundle` written by `writeBundleJson`.
std::string exportToJsonWithOptions(const facet_sqlite::Database& db, const Scope& scope,
                                    const ExportOptions& options);
std::string exportToJson(const facet_sqlite::Database& db, const Scope& scope);

// ---------------------------------------------------------------------------------------------
// Import
//
// The importer writes every row of a bundle in one transaction on the caller's connection, which
// must be in autocommit mode (an open transaction makes "BEGIN IMMEDIATE" fail with ExecFailed
// before anything is written). Foreign keys are checked at COMMIT, so sections may refer to rows
// of later ones. Raw and graph entity and relation ids are assigned by the store and translated
// through id maps; every other id keeps its bundle value. No derived row (adjacency, degrees,
// postings, search index) is written. On any error the transaction is rolled back, purge
// included, and the error is raised; warnings go to the caller's diagnostics, nothing to standard
// output.
//
// A bundle writes only its scope workspace and workspaces it brings itself. Before anything is
// written (the overwrite's purge included), every workspace its rows name is looked up: one that
// exists in the file and is not the scope's is refused with a warning and WorkspaceMismatch. A
// row whose key names a row of another workspace (an ontology, agent fact, answer artifact,
// convergence run or remediation action, an answer event of another workspace's artifact or of
// another artifact, a facet definition of another workspace's table, a child row of another
// workspace's ontology that the bundle does not carry, an artifact whose scope resolves to another
// workspace) is refused the same way: a warning names the table, the key and both workspaces. So
// is a row whose key unique in the whole file (a document's nanoid, a fact's document number, an
// artifact's legacy reference) another workspace's row holds, and a row that names a parent of
// another workspace than its own: a collection, an ontology that is not shared, a convergence
// run, a facet table (a graph document row names no workspace: its table must be the scope's).
// Unique keys held in the row's own workspace are left to the tables' constraints (StepFailed). A
// facet table whose name or id another workspace's table holds is refused with WorkspaceMismatch;
// one whose id another table of its workspace holds, or whose name its own workspace holds under
// another id, with TableIdConflict.
//
// Every "_json" member is stored as json_reader::writeStoredJson writes it: any JSON value as it
// is, a text that is not JSON as {} with one warning. Graph entities and relations the load inserts
// take their ids from a GraphIdAllocator, and an answer artifact's legacy reference
// "graph_entity:<id>" follows its entity to the id the load gave it.
//
// The loaded agent facts are indexed in search table 1 as a fact write indexes them (text synced
// under the fact's doc_id, language "english"), in the load's transaction, once every section is
// written; a fact whose doc_id the load changed loses the search document of its old number. The
// bundle carries no sync trigger for that table, so when the file has none the load writes one
// (1, doc_id, content, english) if the file's facts are then all the bundle's: the restored facts
// answer searches as they did where they were exported, and no other fact of the file is left out
// of an index it was not in. A file whose other facts are kept out of the index (no trigger)
// keeps its choice, as does a bundle whose facet table 1 has bm25_enabled false; the facts then
// stay out of the index like any fact written there, and a warning says so. A fact whose doc_id
// cannot be posted (above 4294967295) is left out with a warning, as a fact write leaves it out.
// An indexed fact's vector is stored as its `embedding` carries it, as a fact write stores it;
// where the fact carries none, a vector of the fact's text as the file indexed it stays, and one
// under a document the load rewrote goes. Raw and graph entities and relations take their new ids
// in bundle order.

struct ImportOptions {
    // Purges the bundle's scope workspace (and everything that hangs off it) before writing.
    bool overwrite = false;
    // The size of the bundle's text when the caller knows it (0: unknown). The load's page cache
    // is sized from it for the length of the transaction.
    std::size_t bundle_bytes = 0;
    // Off: the load refuses to start inside an open transaction (ExecFailed, nothing written).
    // On: inside one it is a savepoint of it, for a caller whose own rows must go or stay with
    // the bundle's; a failed load takes back only its rows, and the foreign keys are checked at
    // the caller's commit. In autocommit mode the load is its own transaction either way.
    bool join_open_transaction = false;
    // Off: the loaded facts get no search documents, and nothing warns of it. For a load into a
    // private copy that is read for something else and then thrown away.
    bool index_facts = true;
};

// The load's schema preflight: refuses a target file whose existing tables lack columns that
// the additive migrations add. Writes the header line, one "  - table.column" line per missing
// column and the hint to the diagnostics as plain lines, then raises SchemaColumnsMissing. Reads
// the schema only.
void ensureBundleSchemaReady(const facet_sqlite::Database& db);

// Writes a bundle already read, so a caller that also wants its summary reads the text once.
void importBundle(const facet_sqlite::Database& db, const Bundle& bundle,
                  const ImportOptions& options);
// `parseBundleJson`, then `importBundle`.
void importBundleJsonWithOptions(const facet_sqlite::Database& db, std::string_view text,
                                 const ImportOptions& options);
// Without overwrite.
void importBundleJson(const facet_sqlite::Database& db, std::string_view text);

// Runs the purge statements, in order, with ?1 bound to `workspace_id`, inside the caller's open
// transaction. Shared ontologies (workspace NULL) and their rows are never touched. When the
// workspace registered search table 1, the facts' table, while it holds facts of other workspaces,
// raises WorkspaceMismatch before anything is deleted. Before the statements run, the workspace's
// facts are taken out of search table 1 one document at a time, so that the table's statistics,
// document frequencies and postings are those of the facts that stay.
void purgeBundleWorkspaceInOpenTransaction(const facet_sqlite::Database& db,
                                           std::string_view workspace_id);

// Best effort, after a failed COMMIT with the transaction still open: logs up to ten rows of
// "PRAGMA foreign_key_check" as "bundle import FK violation: child -> parent (rowid N)".
void logForeignKeyViolations(const facet_sqlite::Database& db);

// Id maps: an old id of a workspace ("<workspace>:<old id>") to the id the store assigned. Kept
// per workspace and keyed by the number, so a load's millions of look-ups build no key text.
class IdMap {
  public:
    IdMap() = default;
    IdMap(const IdMap&) = delete;
    IdMap& operator=(const IdMap&) = delete;
    IdMap(IdMap&&) noexcept = default;
    IdMap& operator=(IdMap&&) noexcept = default;

    void put(std::string_view workspace_id, std::uint64_t old_id, std::uint64_t new_id);
    // Null when the workspace has no such old id.
    const std::uint64_t* find(std::string_view workspace_id, std::uint64_t old_id) const;

  private:
    using Ids = std::unordered_map<std::uint64_t, std::uint64_t>;
    Ids& ids(std::string_view workspace_id);

    // Workspace ids are the bundle's text: keyed hash.
    std::unordered_map<std::string, Ids, text_hash::Hash, std::equal_to<>> workspaces_;
    // The last workspace written, since the rows of a section mostly name one.
    std::string last_workspace_;
    Ids* last_ = nullptr;
};

// The longest key a lookup accepts: longer ones fail with ValueOutOfRange.
inline constexpr std::size_t kIdKeyCapacity = 256;

// A later mapping of the same key replaces the earlier id.
void putRawIdMapping(IdMap& map, std::string_view workspace_id, std::uint64_t old_id,
                     std::uint64_t new_id);
// Raises ValueOutOfRange for a negative id or a key over kIdKeyCapacity bytes, MissingRow for an
// id no earlier row of the workspace defined. Builds no string.
std::uint64_t lookupRawId(const IdMap& map, std::string_view workspace_id, std::int64_t old_id);

// The external ids given to raw rows that carry none: "legacy:entity:<workspace>:<id>" and
// "legacy:relation:<workspace>:<id>", so a second import of the same bundle finds them again.
std::string bundleEntityExternalId(std::string_view workspace_id, std::uint64_t old_id);
std::string bundleRelationExternalId(std::string_view workspace_id, std::uint64_t old_id);

// The ids a load gives the graph entities and relations it inserts. A re-projection gives every
// graph row the id of its raw row, so these ids stay above every graph id and every raw id in use
// or still to be handed out, and the raw tables' sequences are then moved past them: after any
// sequence of loads, re-projecting one workspace never meets another workspace's graph ids.
class GraphIdAllocator {
  public:
    enum class Kind { entity, relation };
    // The id the next insert of that kind takes (read from the store at the first call). Raises
    // ValueOutOfRange when no id is left.
    std::uint64_t next(const facet_sqlite::Database& db, Kind kind);
    // The insert took the id `next` gave: the next one is one above.
    void taken(Kind kind);
    // Moves the sequences of entities_raw and relations_raw past every id taken, so that raw rows
    // written later never take one.
    void reserveRawIds(const facet_sqlite::Database& db) const;

  private:
    struct Counter {
        std::optional<std::uint64_t> next;
        std::uint64_t last_taken = 0;
    };
    Counter& counter(Kind kind) { return kind == Kind::entity ? entity_ : relation_; }
    Counter entity_;
    Counter relation_;
};

// Graph row writers. Each returns, where it has one, the store's id of the row written; a row
// inserted takes its id from `ids`. Those given a statement cache lease their statements from it
// (a load prepares each once).
std::uint64_t upsertGraphEntityBundleRow(const facet_sqlite::Database& db,
                                         const GraphEntityRow& row, GraphIdAllocator& ids,
                                         collections_sqlite::StatementCache* cache = nullptr);
void upsertGraphEntityAliasBundleRow(const facet_sqlite::Database& db,
                                     const GraphEntityAliasRow& row, std::uint64_t entity_id,
                                     collections_sqlite::StatementCache* cache = nullptr);
// The newest relation with these keys and exactly these bounds; with no bounds given, the newest
// one with any bounds. Raises MissingRow.
std::uint64_t lookupGraphRelationId(const facet_sqlite::Database& db, std::string_view workspace_id,
                                    std::string_view relation_type, std::uint64_t source_id,
                                    std::uint64_t target_id, OptInt valid_from_unix,
                                    OptInt valid_to_unix,
                                    collections_sqlite::StatementCache* cache = nullptr);
std::uint64_t upsertGraphRelationBundleRow(const facet_sqlite::Database& db,
                                           const GraphRelationRow& row, std::uint64_t source_id,
                                           std::uint64_t target_id, GraphIdAllocator& ids,
                                           collections_sqlite::StatementCache* cache = nullptr);
void upsertGraphRelationPropertyBundleRow(const facet_sqlite::Database& db,
                                          const GraphRelationPropertyRow& row,
                                          std::uint64_t relation_id,
                                          collections_sqlite::StatementCache* cache = nullptr);
void upsertGraphEntityDocumentBundleRow(const facet_sqlite::Database& db,
                                        const GraphEntityDocumentRow& row, std::uint64_t entity_id,
                                        collections_sqlite::StatementCache* cache = nullptr);
void upsertGraphEntityChunkBundleRow(const facet_sqlite::Database& db,
                                     const GraphEntityChunkRow& row, std::uint64_t entity_id,
                                     collections_sqlite::StatementCache* cache = nullptr);

// Keyed rows; every column but the key takes the bundle's value. An artifact without workspace
// takes the one its scope names (with a warning); a failed write logs the SQLite message and the
// artifact and raises StepFailed. Each raises WorkspaceMismatch for a key of another workspace.
void upsertAgentFactBundleRow(const facet_sqlite::Database& db, const AgentFactRow& row,
                              collections_sqlite::StatementCache* cache = nullptr);
// Logs the refusal of a bundle row whose key is stored for another workspace and raises
// WorkspaceMismatch.
[[noreturn]] void refuseKeyOfAnotherWorkspace(std::string_view table, std::string_view key,
                                              std::string_view stored_workspace,
                                              std::string_view bundle_workspace);
// Refuses, as above, a row whose `key` a row of another workspace than `workspace_id` holds:
// `holder_sql` selects the workspace of the row holding the key bound to ?1, and `table` names
// the key in the refusal. A key held in the same workspace is left to the table's own rules.
void refuseKeyHeldByAnotherWorkspace(const facet_sqlite::Database& db, std::string_view table,
                                     std::string_view holder_sql, std::string_view key,
                                     std::string_view workspace_id,
                                     collections_sqlite::StatementCache* cache);
void refuseKeyHeldByAnotherWorkspace(const facet_sqlite::Database& db, std::string_view table,
                                     std::string_view holder_sql, std::int64_t key,
                                     std::string_view workspace_id,
                                     collections_sqlite::StatementCache* cache);
// The workspace an artifact row is written under: its own, or the one its scope names, with the
// warnings of the backfill. Raises MissingWorkspace and the errors of the scope's look-up.
std::string answerArtifactWorkspace(const facet_sqlite::Database& db, const AnswerArtifactRow& row);
// Writes the row under `workspace_id` (as `answerArtifactWorkspace` gives it) with `legacy_ref`
// in place of the row's own.
void upsertAnswerArtifact(const facet_sqlite::Database& db, const AnswerArtifactRow& row,
                          std::string_view workspace_id, const OptText& legacy_ref,
                          collections_sqlite::StatementCache* cache = nullptr);
void upsertAnswerEvent(const facet_sqlite::Database& db, const AnswerEventRow& row,
                       collections_sqlite::StatementCache* cache = nullptr);
void upsertQualityConvergenceRun(const facet_sqlite::Database& db,
                                 const QualityConvergenceRunRow& row,
                                 collections_sqlite::StatementCache* cache = nullptr);
void upsertQualityRemediationAction(const facet_sqlite::Database& db,
                                    const QualityRemediationActionRow& row,
                                    collections_sqlite::StatementCache* cache = nullptr);

// The statements of the section readers, in section order. `workspace` binds ?1 to the workspace
// id; `collection`, where a section has it, binds ?1 to the workspace and ?2 to the collection.
namespace sql {

struct SectionStatements {
    std::string_view key;
    std::string_view workspace;
    // Empty when the section has no one-collection form.
    std::string_view collection;
};

// All 39, in document order.
const std::vector<SectionStatements>& sectionStatements();

// The import's purge, in the order it runs: dependants before the rows their filters read.
const std::vector<std::string_view>& purgeStatements();

// ?8 is the id a new row takes; a row that exists keeps its own.
inline constexpr std::string_view kGraphEntityUpsertSql = R"sql(
INSERT INTO graph_entity(workspace_id, entity_type, name, confidence, deprecated_at, metadata_json,
                         created_at_unix, entity_id)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
ON CONFLICT(workspace_id, entity_type, name) DO UPDATE SET
    confidence = excluded.confidence,
    deprecated_at = excluded.deprecated_at,
    metadata_json = excluded.metadata_json,
    created_at_unix = excluded.created_at_unix
)sql";

inline constexpr std::string_view kGraphEntityIdSql =
    "SELECT entity_id FROM graph_entity WHERE workspace_id = ?1 AND entity_type = ?2 AND name = ?3";

inline constexpr std::string_view kGraphRelationByBoundsSql = R"sql(
SELECT relation_id FROM graph_relation
WHERE workspace_id = ?1 AND relation_type = ?2 AND source_id = ?3 AND target_id = ?4
  AND valid_from_unix IS ?5 AND valid_to_unix IS ?6
ORDER BY relation_id DESC LIMIT 1
)sql";

// The workspace of the row that holds a key unique in the whole file, looked up once per bundle
// row that carries one. The condition on the empty text lets the nanoid look-up use the partial
// unique index on nanoids.
inline constexpr std::string_view kNanoidHolderSql =
    "SELECT workspace_id FROM documents_raw WHERE doc_nanoid = ?1 AND doc_nanoid <> ''";
inline constexpr std::string_view kFactDocIdHolderSql =
    "SELECT workspace_id FROM agent_facts WHERE doc_id = ?1";

// The facts' search documents: those of one workspace's facts (?1) in the facts' search table (?2),
// which an overwrite takes out of the index with the facts (CROSS JOIN keeps the workspace's facts
// the outer loop, where the planner would walk every fact of the table); and a loaded fact's
// number and text, which the load indexes.
inline constexpr std::string_view kFactSearchDocumentsOfWorkspaceSql = R"sql(
SELECT f.doc_id FROM agent_facts f
CROSS JOIN search_documents s ON s.table_id = ?2 AND s.doc_id = f.doc_id
WHERE f.workspace_id = ?1
)sql";
inline constexpr std::string_view kFactDocIdByIdSql = R"sql(
SELECT doc_id FROM agent_facts WHERE id = ?1
)sql";
inline constexpr std::string_view kFactSearchTextByIdSql = R"sql(
SELECT doc_id, content FROM agent_facts WHERE id = ?1
)sql";
inline constexpr std::string_view kFactCountSql = R"sql(
SELECT count(*) FROM agent_facts
)sql";
// A loaded fact's vector as stored in its search table (?1), under its doc_id (?2).
inline constexpr std::string_view kFactVectorSql = R"sql(
SELECT embedding_blob, dimensions FROM search_embeddings WHERE table_id = ?1 AND doc_id = ?2
)sql";
inline constexpr std::string_view kLegacyRefHolderSql =
    "SELECT workspace_id FROM loomcore_answer_artifacts WHERE legacy_ref = ?1";

inline constexpr std::string_view kGraphRelationAnyBoundsSql = R"sql(
SELECT relation_id FROM graph_relation
WHERE workspace_id = ?1 AND relation_type = ?2 AND source_id = ?3 AND target_id = ?4
ORDER BY relation_id DESC LIMIT 1
)sql";

} // namespace sql

} // namespace collections_io

// ---------------------------------------------------------------------------------------------
// Taxonomy loaders of the ontology read views

namespace collections_io {

namespace sql {

inline constexpr std::string_view kSelectDimensionsForOntologySql =
    "SELECT ontology_id, namespace, dimension, value_type, is_multi, hierarchy_kind, "
    "metadata_json\nFROM ontology_dimensions\nWHERE ontology_id = ?1\nORDER BY namespace, "
    "dimension";

inline constexpr std::string_view kSelectValuesForOntologySql =
    "SELECT ontology_id, namespace, dimension, value_id, value, parent_value_id, label, "
    "metadata_json\nFROM ontology_values\nWHERE ontology_id = ?1\nORDER BY namespace, dimension, "
    "value_id";

} // namespace sql

// Every dimension of the ontology, by namespace and dimension (bytewise). The records are copies,
// independent of the statement. A NULL in a text column fails the whole load with MissingRow
// rather than passing an empty name off as a real one; also PrepareFailed, BindFailed,
// StepFailed.
std::vector<OntologyDimensionRow> selectDimensionsForOntology(const facet_sqlite::Database& db,
                                                              std::string_view ontology_id);

// Every value of every dimension of the ontology in one flat list, by namespace, dimension and
// then numerically by value id. A NULL parent or label is absent; a NULL in another column fails
// with MissingRow. Also PrepareFailed, BindFailed, StepFailed.
std::vector<OntologyValueRow> selectValuesForOntology(const facet_sqlite::Database& db,
                                                      std::string_view ontology_id);

} // namespace collections_io
