// Typed writers of the registry and raw-record rows: workspaces and their settings, collections,
// ontologies with their namespaces, dimensions, values, entity and edge types, triples and
// individuals; raw documents, chunks, embeddings, facet assignments and links; raw entities,
// aliases, relations and relation properties, with the three entity resolution rules.
//
// Every write is one upsert statement (or a short fixed sequence) with a fixed rule of which
// columns the new values replace and which keep their stored value; the rule sits on each
// declaration. Nothing here opens a transaction or canonicalises an id: callers pass canonical
// workspace ids and wrap a sequence of writes in their own transaction. Failures raise `Failure`
// (PrepareFailed, BindFailed, StepFailed, MissingRow, ...); a constraint violation is a
// StepFailed.
//
// Texts in the input records are borrowed from the caller for the duration of the call. Single
// thread per connection; a `RawGraphUpsertCache` belongs to one connection and one thread.
#pragma once

#include "base/errors.hpp"
#include "store/facet_sqlite.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace json_writer {
class Writer;
}

namespace collections_sqlite {

// The texts of the statements whose query plans the tests check; the module runs exactly these.
namespace sql {

inline constexpr std::string_view kEnsureEntityTypeSql = R"sql(
INSERT INTO ontology_entity_types(ontology_id, entity_type, label, metadata_json)
VALUES(?1, ?2, ?3, ?4)
ON CONFLICT(ontology_id, entity_type) DO UPDATE SET
    label = COALESCE(excluded.label, ontology_entity_types.label),
    metadata_json = excluded.metadata_json
)sql";

inline constexpr std::string_view kUpsertOntologyEntitySql = R"sql(
INSERT INTO ontology_entities_raw(ontology_id, entity_id, entity_type, name, metadata_json)
VALUES(?1, ?2, ?3, ?4, ?5)
ON CONFLICT(ontology_id, entity_id) DO UPDATE SET
    entity_type = excluded.entity_type,
    name = excluded.name,
    metadata_json = excluded.metadata_json
)sql";

inline constexpr std::string_view kUpsertOntologyRelationSql = R"sql(
INSERT INTO ontology_relations_raw(ontology_id, relation_id, edge_type, source_entity_id,
                                   target_entity_id, metadata_json)
VALUES(?1, ?2, ?3, ?4, ?5, ?6)
ON CONFLICT(ontology_id, relation_id) DO UPDATE SET
    edge_type = excluded.edge_type,
    source_entity_id = excluded.source_entity_id,
    target_entity_id = excluded.target_entity_id,
    metadata_json = excluded.metadata_json
)sql";

inline constexpr std::string_view kUpsertTripleSql = R"sql(
INSERT INTO ontology_triples_raw(ontology_id, triple_index, subject_kind, subject, predicate,
                                 object_kind, object_value, object_datatype, object_language,
                                 source_line, metadata_json)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)
ON CONFLICT(ontology_id, triple_index) DO UPDATE SET
    subject_kind = excluded.subject_kind,
    subject = excluded.subject,
    predicate = excluded.predicate,
    object_kind = excluded.object_kind,
    object_value = excluded.object_value,
    object_datatype = excluded.object_datatype,
    object_language = excluded.object_language,
    source_line = excluded.source_line,
    metadata_json = excluded.metadata_json
)sql";

// Empty nanoids never reach this query, so the extra term changes no result; it lets the planner
// use the partial unique index (WHERE doc_nanoid <> '') instead of scanning the table.
inline constexpr std::string_view kLookupDocByNanoidSql =
    R"sql(
SELECT workspace_id, collection_id, doc_id FROM documents_raw
WHERE doc_nanoid = ?1 AND doc_nanoid <> '' LIMIT 1
)sql";

// The four deletes of `deleteChunksFrom`, children before chunks_raw so that no foreign key
// is left pointing at a removed chunk. Each is one range on its table's key or chunk index.
inline constexpr std::string_view kDeleteEntityChunksFromSql = R"sql(
DELETE FROM entity_chunks_raw
WHERE workspace_id = ?1 AND collection_id = ?2 AND doc_id = ?3 AND chunk_index >= ?4
)sql";

inline constexpr std::string_view kDeleteChunkVectorsFromSql = R"sql(
DELETE FROM chunks_raw_vector
WHERE workspace_id = ?1 AND collection_id = ?2 AND doc_id = ?3 AND chunk_index >= ?4
)sql";

inline constexpr std::string_view kDeleteChunkFacetsFromSql = R"sql(
DELETE FROM facet_assignments_raw
WHERE workspace_id = ?1 AND collection_id = ?2 AND target_kind = 'chunk' AND doc_id = ?3
  AND chunk_index >= ?4
)sql";

inline constexpr std::string_view kDeleteChunksFromSql = R"sql(
DELETE FROM chunks_raw
WHERE workspace_id = ?1 AND collection_id = ?2 AND doc_id = ?3 AND chunk_index >= ?4
)sql";

// The chunk-level assignments one writer (`source`) made in one namespace for a document, under
// any ontology: a range of the document's chunk rows, filtered.
inline constexpr std::string_view kDeleteWriterChunkFacetsSql = R"sql(
DELETE FROM facet_assignments_raw
WHERE workspace_id = ?1 AND collection_id = ?2 AND target_kind = 'chunk' AND doc_id = ?3
  AND namespace = ?4 AND source = ?5
)sql";

inline constexpr std::string_view kEntitySelectByExternalSql =
    "SELECT entity_id FROM entities_raw WHERE workspace_id = ?1 AND external_id = ?2";

inline constexpr std::string_view kEntitySelectByNaturalSql =
    "SELECT entity_id FROM entities_raw WHERE workspace_id = ?1 AND entity_type = ?2 AND name = ?3";

inline constexpr std::string_view kEntityUpdateByIdSql =
    R"sql(
UPDATE entities_raw SET ontology_id = ?2, entity_type = ?3, name = ?4, confidence = ?5,
                        metadata_json = ?6
WHERE entity_id = ?1
)sql";

inline constexpr std::string_view kRelationSelectByExternalSql =
    "SELECT relation_id FROM relations_raw WHERE workspace_id = ?1 AND external_id = ?2";

// Without statistics the planner rates the (workspace, edge type) index as good as the (workspace,
// source entity) one, and an import with few edge types then scans most of the workspace for
// every relation. The unary plus keeps edge_type out of index selection; the comparison itself
// is unchanged (both sides are text).
inline constexpr std::string_view kRelationSelectByNaturalSql =
    R"sql(
SELECT relation_id FROM relations_raw
WHERE workspace_id = ?1 AND +edge_type = ?2 AND source_entity_id = ?3 AND target_entity_id = ?4
  AND valid_from IS ?5 AND valid_to IS ?6
LIMIT 1
)sql";

inline constexpr std::string_view kRelationUpdateByIdSql =
    R"sql(
UPDATE relations_raw SET ontology_id = ?2, edge_type = ?3, source_entity_id = ?4,
                         target_entity_id = ?5, valid_from = ?6, valid_to = ?7, confidence = ?8,
                         metadata_json = ?9
WHERE relation_id = ?1
)sql";

// Whether an ontology is frozen; its primary key finds the row.
inline constexpr std::string_view kOntologyFrozenSql =
    "SELECT frozen FROM ontologies WHERE ontology_id = ?1";

// The append position of an ontology's triples: one past the highest in use, 0 for none. The
// primary key (ontology_id, triple_index) answers MAX from its last entry.
inline constexpr std::string_view kNextOntologyTripleIndexSql =
    "SELECT COALESCE(MAX(triple_index), -1) + 1\n"
    "FROM ontology_triples_raw\n"
    "WHERE ontology_id = ?1";

// The next external link id of a workspace: one past its largest.
inline constexpr std::string_view kNextExternalLinkIdSql =
    "SELECT COALESCE(MAX(link_id), 0) + 1 FROM external_links_raw WHERE workspace_id = ?1";

// Every workspace with its label, default ontology and entity count (deprecated entities
// included), NULL ids first, then by id bytes. The workspaces table is read whole: the list is
// every row of it.
inline constexpr std::string_view kWorkspaceListSql = R"sql(
SELECT w.workspace_id, w.label, ws.default_ontology_id, COUNT(ge.entity_id)
FROM workspaces w
LEFT JOIN workspace_settings ws ON ws.workspace_id = w.workspace_id
LEFT JOIN graph_entity ge ON ge.workspace_id = w.workspace_id
GROUP BY w.workspace_id, w.label, ws.default_ontology_id
ORDER BY w.workspace_id
)sql";

} // namespace sql

using facet_sqlite::Database;
using facet_sqlite::Statement;

// The writers below that take a `StatementCache` (declared further down) lease their statements
// from it; without one (nullptr) they prepare and finalise them per call.
class StatementCache;

// ---------------------------------------------------------------------------------------------
// Workspaces, collections and ontology registry rows

struct WorkspaceSpec {
    std::string_view workspace_id{};
    std::optional<std::string_view> label{};
    std::optional<std::string_view> description{};
    std::optional<std::string_view> domain_profile{};
    bool bootstrap_default_ontology = false;
};

struct CollectionSpec {
    std::string_view workspace_id{};
    std::string_view collection_id{};
    std::string_view name{};
    std::string_view key_kind = "integer";
    std::string_view default_language = "english";
    std::string_view metadata_json = "{}";
    std::uint8_t chunk_bits = 8;
};

struct OntologySpec {
    std::string_view ontology_id{};
    // Absent: an ontology shared by all workspaces.
    std::optional<std::string_view> workspace_id{};
    std::string_view name{};
    std::string_view version = "1.0.0";
    std::string_view source_kind = "constructed";
    std::string_view metadata_json = "{}";
    bool frozen = false;
};

struct NamespaceSpec {
    std::string_view ontology_id{};
    std::string_view namespace_{};
    std::optional<std::string_view> label{};
    std::optional<std::string_view> parent_namespace{};
    std::string_view metadata_json = "{}";
};

struct DimensionSpec {
    std::string_view ontology_id{};
    std::string_view namespace_{};
    std::string_view dimension{};
    std::string_view value_type = "text";
    std::string_view hierarchy_kind = "flat";
    std::string_view metadata_json = "{}";
    bool is_multi = false;
};

struct ValueSpec {
    std::string_view ontology_id{};
    std::string_view namespace_{};
    std::string_view dimension{};
    std::string_view value{};
    std::optional<std::string_view> label{};
    std::string_view metadata_json = "{}";
    std::uint32_t value_id = 0;
    std::optional<std::uint32_t> parent_value_id{};
};

struct EntityTypeSpec {
    std::string_view ontology_id{};
    std::string_view entity_type{};
    std::optional<std::string_view> label{};
    std::string_view metadata_json = "{}";
};

struct EdgeTypeSpec {
    std::string_view ontology_id{};
    std::string_view edge_type{};
    std::optional<std::string_view> source_entity_type{};
    std::optional<std::string_view> target_entity_type{};
    std::string_view metadata_json = "{}";
    bool directed = true;
};

struct OntologyTripleSpec {
    std::string_view ontology_id{};
    std::uint64_t triple_index = 0;
    std::string_view subject_kind{};
    std::string_view subject{};
    std::string_view predicate{};
    std::string_view object_kind{};
    std::string_view object_value{};
    std::optional<std::string_view> object_datatype{};
    std::optional<std::string_view> object_language{};
    std::string_view source_line{};
    std::string_view metadata_json = "{}";
};

struct OntologyEntitySpec {
    std::string_view ontology_id{};
    std::uint64_t entity_id = 0;
    std::string_view entity_type{};
    std::string_view name{};
    std::string_view metadata_json = "{}";
};

struct OntologyRelationSpec {
    std::string_view ontology_id{};
    std::uint64_t relation_id = 0;
    std::string_view edge_type{};
    std::uint64_t source_entity_id = 0;
    std::uint64_t target_entity_id = 0;
    std::string_view metadata_json = "{}";
};

// One dimension of the built-in "source" namespace.
struct SourceDimension {
    std::string_view name{};
    std::string_view hierarchy_kind{};
    bool is_multi;
};

// The facets that chunking derives from a document's origin, in the order they are ensured.
inline constexpr std::array<SourceDimension, 8> kSourceDimensions = {{
    {"path", "flat", false},
    {"dir", "tree", false},
    {"filename", "flat", false},
    {"extension", "flat", false},
    {"ingested_at", "flat", false},
    {"chunk_index", "flat", false},
    {"chunk_count", "flat", false},
    {"strategy", "flat", false},
}};

// Upserts the workspace row, inserts its settings row if missing and, when asked, bootstraps the
// default ontology ("<id>::default") with its source namespace, naming it the workspace default
// unless another default is set. These writes stay together or not at all: with no transaction
// open they commit as one ("BEGIN IMMEDIATE"; ExecFailed when it cannot be had), inside the
// caller's transaction they are a savepoint of it, and a failure takes back every one of them.
// With the bootstrap, a "::default" id that an ontology of another workspace holds is refused
// with WorkspaceMismatch before anything is written. A new row gets the id as label, the empty
// description, profile "generic" and status "active"; an existing row takes the label,
// description and profile that the record gives and keeps those it leaves absent.
// `domain_profile_json` always holds a JSON object: the profile itself when it is one, else
// {"domain": <profile>}. Raises ValueOutOfRange when the default ontology id does not fit.
void ensureWorkspace(const Database& db, const WorkspaceSpec& spec,
                     StatementCache* cache = nullptr);

// Conflict on `collection_id`: name, key kind, chunk bits, language and metadata are replaced and
// `updated_at` stamped; workspace, status and `created_at` stay. A collection id that already
// belongs to another workspace is refused with WorkspaceMismatch and nothing is written.
void ensureCollection(const Database& db, const CollectionSpec& spec,
                      StatementCache* cache = nullptr);

// Raises WorkspaceMismatch when `collection_id` is stored for a workspace other than
// `workspace_id`; an unknown collection passes. Reads only: a writer that commits its workspace
// and collection on their own calls it first, so that a refused job leaves no new workspace.
void refuseCollectionOfAnotherWorkspace(const Database& db, std::string_view collection_id,
                                        std::string_view workspace_id);

// Where a document is ingested: the workspace as `ensureWorkspace` writes it with its default
// ontology bootstrapped, then, as `ensureCollection` writes it, an integer-keyed collection named
// after its own id, with `default_language`, metadata "{}" and 8 chunk bits. The rules and errors
// are those of the two writers; nothing is written for the collection when the workspace fails.
void ensureIngestTarget(const Database& db, std::string_view workspace_id,
                        std::string_view collection_id, std::string_view default_language,
                        StatementCache* cache = nullptr);

// Conflict on (workspace, collection, ontology): only `role` is replaced. A collection of another
// workspace, or an ontology of another workspace (a shared one, workspace NULL, is attachable by
// every workspace), is refused with WorkspaceMismatch before anything is written: the row would
// show that ontology in this workspace's vocabulary, or this workspace's in the other's
// collection. An unknown collection or ontology is left to the foreign keys.
void attachOntologyToCollection(const Database& db, std::string_view workspace_id,
                                std::string_view collection_id, std::string_view ontology_id,
                                std::string_view role, StatementCache* cache = nullptr);

// Conflict on `ontology_id`: name, version, frozen, source kind and metadata are replaced;
// `workspace_id` and `created_at` stay.
void ensureOntology(const Database& db, const OntologySpec& spec, StatementCache* cache = nullptr);

// Raises WorkspaceMismatch when `ontology_id` is stored for a workspace other than
// `workspace_id`: ensureOntology keeps the stored workspace, so a write through another workspace
// would change rows that workspace does not own. An unknown ontology and a shared one (workspace
// NULL) pass; the result says whether it is a shared one, which every writer keeps shared.
bool refuseOntologyOfAnotherWorkspace(const Database& db, std::string_view ontology_id,
                                      std::string_view workspace_id,
                                      StatementCache* cache = nullptr);

// Raises WorkspaceMismatch when the workspace's "::default" id names an ontology of another
// workspace (an ontology id is any text, so another workspace may have registered that one):
// bootstrapping the default would rewrite that ontology and make it this workspace's default.
// Every writer that bootstraps the default refuses through it; a shared one passes, as it does
// for every writer. Reads only, so that a command can refuse before it writes anything; an id
// too long to form passes too (the bootstrap then fails with ValueOutOfRange).
void refuseDefaultOntologyOfAnotherWorkspace(const Database& db, std::string_view workspace_id,
                                             StatementCache* cache = nullptr);

// True when the ontology is frozen (read-only for the editors and loaders). Raises NotFound when
// no ontology has the id; PrepareFailed, BindFailed, StepFailed.
bool isOntologyFrozen(const Database& db, std::string_view ontology_id);

// The position after the ontology's highest triple (0 without triples). Raises ValueOutOfRange
// when a triple already sits at 2^63 - 1: SQLite's sum then leaves the integer range and would
// hand out that same position, so the next append would replace the triple stored there.
// PrepareFailed, BindFailed, StepFailed.
std::int64_t nextOntologyTripleIndex(const Database& db, std::string_view ontology_id);

// True when the workspace has no settings row or its default ontology is NULL; false for any
// text, the empty text included.
bool defaultOntologyIsUnset(const Database& db, std::string_view workspace_id,
                            StatementCache* cache = nullptr);

// Conflict on `workspace_id`: the default is replaced and `updated_at` stamped; metadata stays.
void setDefaultOntology(const Database& db, std::string_view workspace_id,
                        std::string_view ontology_id, StatementCache* cache = nullptr);

// Conflict on (ontology, namespace): label and parent take the new value when given and keep the
// stored one when absent; metadata is replaced.
void ensureNamespace(const Database& db, const NamespaceSpec& spec,
                     StatementCache* cache = nullptr);

// Inserts the namespace (labelled with its own name) unless it exists; an existing one is
// untouched.
void ensureNamespaceExists(const Database& db, std::string_view ontology_id,
                           std::string_view namespace_, StatementCache* cache = nullptr);

// Makes sure the namespace exists, then upserts the dimension: value type, multi flag,
// hierarchy kind and metadata are replaced.
void ensureDimension(const Database& db, const DimensionSpec& spec,
                     StatementCache* cache = nullptr);

// Conflict on (ontology, namespace, dimension, value id): value, parent, label and metadata are
// all replaced, so an absent label or parent erases the stored one.
void ensureValue(const Database& db, const ValueSpec& spec, StatementCache* cache = nullptr);

// Conflict on (ontology, entity type): label is replaced only when given; metadata is replaced.
void ensureEntityType(const Database& db, const EntityTypeSpec& spec,
                      StatementCache* cache = nullptr);

// Conflict on (ontology, edge type): directed, both endpoint types and metadata are replaced
// (absent endpoint types erase stored ones).
void ensureEdgeType(const Database& db, const EdgeTypeSpec& spec, StatementCache* cache = nullptr);

// Conflict on (ontology, triple index): every other column is replaced.
void upsertOntologyTriple(const Database& db, const OntologyTripleSpec& spec,
                          StatementCache* cache = nullptr);

// Conflict on (ontology, entity id): type, name and metadata are replaced.
void upsertOntologyEntity(const Database& db, const OntologyEntitySpec& spec,
                          StatementCache* cache = nullptr);

// Conflict on (ontology, relation id): edge type, both endpoints and metadata are replaced.
void upsertOntologyRelation(const Database& db, const OntologyRelationSpec& spec,
                            StatementCache* cache = nullptr);

// The "source" namespace and its eight dimensions; stops at the first failure.
void ensureSourceNamespace(const Database& db, std::string_view ontology_id,
                           StatementCache* cache = nullptr);

// The workspace's `default_ontology_id`; absent without a settings row or with a NULL default.
std::optional<std::string> defaultOntology(const Database& db, std::string_view workspace_id,
                                           StatementCache* cache = nullptr);

// "<workspace id>::default". Raises ValueOutOfRange when that is longer than 256 bytes
// (workspace ids longer than 247 bytes).
std::string formatDefaultOntologyId(std::string_view workspace_id);

// Ensures the workspace's "::default" ontology and its source namespace (setting it as default
// when none is set; WorkspaceMismatch, before any write, when another workspace holds that id)
// and returns the workspace's default ontology id as stored, or the
// "::default" id when none is stored.
std::string ensureDefaultOntology(const Database& db, std::string_view workspace_id,
                                  StatementCache* cache = nullptr);

// Byte-exact: ids differing only in case are different workspaces.
bool workspaceExists(const Database& db, std::string_view workspace_id);

// The workspaces of `sql::kWorkspaceListSql`, one object each (id, label, entity_count,
// default_ontology_id) into an array the caller has opened.
void writeWorkspaceList(json_writer::Writer& writer, const Database& db);

// Inserts the workspace with `domain_profile` and `domain_profile_json` both set to
// `domain_profile_json` (a compact JSON object naming the domain); an existing workspace gets
// both replaced and `updated_at` stamped.
void upsertWorkspace(const Database& db, std::string_view workspace_id,
                     std::string_view domain_profile_json);

// ---------------------------------------------------------------------------------------------
// Raw documents, chunks, vectors, facet assignments and links

enum class TargetKind : std::uint8_t { doc = 0, chunk = 1 };
// "doc" or "chunk", as stored.
std::string_view label(TargetKind kind);

struct DocumentRawSpec {
    std::string_view workspace_id{};
    std::string_view collection_id{};
    std::uint64_t doc_id = 0;
    // Empty: the document has no nanoid.
    std::string_view doc_nanoid{};
    std::string_view content{};
    std::optional<std::string_view> language{};
    std::optional<std::string_view> source_ref{};
    std::optional<std::string_view> summary{};
    std::string_view metadata_json = "{}";
};

struct ChunkRawSpec {
    std::string_view workspace_id{};
    std::string_view collection_id{};
    std::uint64_t doc_id = 0;
    std::uint32_t chunk_index = 0;
    std::string_view content{};
    std::optional<std::string_view> language{};
    std::optional<std::uint64_t> offset_start{};
    std::optional<std::uint64_t> offset_end{};
    std::optional<std::string_view> strategy{};
    std::optional<std::uint64_t> token_count{};
    std::optional<std::uint32_t> parent_chunk_index{};
    std::string_view metadata_json = "{}";
};

struct VectorSpec {
    std::string_view workspace_id{};
    std::string_view collection_id{};
    std::uint64_t doc_id = 0;
    // Absent for a document vector.
    std::optional<std::uint32_t> chunk_index{};
    std::uint32_t dim = 0;
    // `dim` packed little-endian 32-bit floats; stored as given, never checked here.
    std::string_view embedding_blob{};
};

struct FacetAssignmentRawSpec {
    std::string_view workspace_id{};
    std::string_view collection_id{};
    TargetKind target_kind = TargetKind::doc;
    std::uint64_t doc_id = 0;
    // Absent: the assignment is made to the whole document (stored as -1).
    std::optional<std::uint32_t> chunk_index{};
    std::string_view ontology_id{};
    std::string_view namespace_{};
    std::string_view dimension{};
    std::string_view value{};
    std::optional<std::uint32_t> value_id{};
    double weight = 1.0;
    std::optional<std::string_view> source{};
};

struct DocumentLinkRawSpec {
    std::string_view workspace_id{};
    std::uint64_t link_id = 0;
    std::string_view ontology_id{};
    std::string_view edge_type{};
    std::string_view source_collection_id{};
    std::uint64_t source_doc_id = 0;
    std::optional<std::uint32_t> source_chunk_index{};
    std::string_view target_collection_id{};
    std::uint64_t target_doc_id = 0;
    std::optional<std::uint32_t> target_chunk_index{};
    double weight = 1.0;
    std::string_view metadata_json = "{}";
    std::optional<std::string_view> source{};
};

struct ExternalLinkRawSpec {
    std::string_view workspace_id{};
    std::uint64_t link_id = 0;
    std::string_view source_collection_id{};
    std::uint64_t source_doc_id = 0;
    std::optional<std::uint32_t> source_chunk_index{};
    std::string_view target_uri{};
    std::string_view edge_type = "external_link";
    double weight = 1.0;
    std::string_view metadata_json = "{}";
};

struct DocLookup {
    std::string workspace_id{};
    std::string collection_id{};
    std::uint64_t doc_id = 0;
};

// Conflict on the document key: the nanoid is kept when the new one is empty and replaced
// otherwise; content, language, source reference and metadata are replaced (absent ones erase);
// the summary is replaced only when given. The timestamps are not touched. A non-empty nanoid
// held by another document is a StepFailed.
void upsertDocumentRaw(const Database& db, const DocumentRawSpec& spec,
                       StatementCache* cache = nullptr);

// Conflict on the chunk key: every other column is replaced, absent fields writing NULL.
void upsertChunkRaw(const Database& db, const ChunkRawSpec& spec, StatementCache* cache = nullptr);

// Removes the document's chunks from index `first_index` on, with the rows that belong to exactly
// those chunks: their chunk-level facet assignments (any ontology, namespace or source), their
// vectors and their raw entity links. Lower chunks, the document row, document-level rows and
// document links (whose chunk index only locates them) stay. The graph's chunk links and the
// search index are derived and follow at the next reindex. For a writer that has just stored a
// document cut into `first_index` chunks, so that nothing of a longer earlier text outlives it.
void deleteChunksFrom(const Database& db, std::string_view workspace_id,
                      std::string_view collection_id, std::uint64_t doc_id,
                      std::uint32_t first_index, StatementCache* cache = nullptr);

// Removes the document's chunk-level facet assignments in `namespace_` whose `source` is
// `source`, on every chunk and under every ontology; rows of other namespaces or writers and
// document-level rows stay. For a writer about to derive the document's facets again: the value
// is part of an assignment's key, so an upsert alone would leave the values of an earlier run
// (an earlier chunk count, source reference or default ontology) beside the new ones.
void deleteWriterChunkFacets(const Database& db, std::string_view workspace_id,
                             std::string_view collection_id, std::uint64_t doc_id,
                             std::string_view namespace_, std::string_view source,
                             StatementCache* cache = nullptr);

// Conflict on the document key: `dim` and the blob are replaced. The record's chunk index is
// ignored.
void upsertDocumentVector(const Database& db, const VectorSpec& spec,
                          StatementCache* cache = nullptr);

// Conflict on the chunk key: `dim` and the blob are replaced. Raises BindFailed, before anything
// is prepared, when the record has no chunk index.
void upsertChunkVector(const Database& db, const VectorSpec& spec, StatementCache* cache = nullptr);

// Conflict on the assignment key: value id, weight and source are replaced (absent ones erase).
void upsertFacetAssignmentRaw(const Database& db, const FacetAssignmentRawSpec& spec,
                              StatementCache* cache = nullptr);

// Conflict on (workspace, link id): every other column but `created_at` is replaced.
void upsertDocumentLinkRaw(const Database& db, const DocumentLinkRawSpec& spec,
                           StatementCache* cache = nullptr);

// Conflict on (workspace, link id): every other column but `created_at` is replaced.
void upsertExternalLinkRaw(const Database& db, const ExternalLinkRawSpec& spec,
                           StatementCache* cache = nullptr);

// One past the workspace's largest external link id (1 for the first). Raises Overflow when the
// largest id is already 2^63 - 1, where SQLite's sum turns into a float that reads back as that
// same id and the next write would silently replace the link; StepFailed, MissingRow.
std::uint64_t nextExternalLinkId(const Database& db, std::string_view workspace_id);

// The document holding `doc_nanoid`; absent when none does. The empty text is no nanoid and gives
// absent without a query. Raises MissingRow when a selected text is NULL.
std::optional<DocLookup> lookupDocByNanoid(const Database& db, std::string_view doc_nanoid);

// ---------------------------------------------------------------------------------------------
// Raw entities, aliases, relations and relation properties

struct EntityRawAutoSpec {
    std::string_view workspace_id{};
    std::string_view ontology_id{};
    std::string_view external_id{};
    std::string_view entity_type{};
    std::string_view name{};
    double confidence = 1.0;
    std::string_view metadata_json = "{}";
};

struct RelationRawAutoSpec {
    std::string_view workspace_id{};
    std::string_view ontology_id{};
    std::string_view external_id{};
    std::string_view edge_type{};
    std::uint64_t source_entity_id = 0;
    std::uint64_t target_entity_id = 0;
    std::optional<std::string_view> valid_from{};
    std::optional<std::string_view> valid_to{};
    double confidence = 1.0;
    std::string_view metadata_json = "{}";
};

struct EntityAliasRawSpec {
    std::string_view workspace_id{};
    std::uint64_t entity_id = 0;
    std::string_view term{};
    double confidence = 1.0;
};

enum class RelationPropertyValueType : std::uint8_t {
    text = 0,
    number = 1,
    percentage_bp = 2,
    money_minor = 3,
    date_unix = 4,
    doc_ref = 5,
    uri = 6,
};
// The stored text ("text", "number", "percentage_bp", ...).
std::string_view label(RelationPropertyValueType type);

// The store binds whatever value columns are filled and does not check them against the type;
// the schema accepts a currency only with "money_minor".
struct RelationPropertyRawSpec {
    std::string_view workspace_id{};
    std::uint64_t relation_id = 0;
    std::string_view property_key{};
    RelationPropertyValueType value_type = RelationPropertyValueType::text;
    std::optional<std::string_view> value_text{};
    std::optional<double> value_number{};
    std::optional<std::int64_t> value_integer{};
    std::optional<std::uint64_t> ref_doc_id{};
    std::optional<std::string_view> currency{};
};

struct EntityDocumentRawSpec {
    std::string_view workspace_id{};
    std::uint64_t entity_id = 0;
    std::string_view collection_id{};
    std::uint64_t doc_id = 0;
    std::optional<std::string_view> role{};
    double confidence = 1.0;
};

struct EntityChunkRawSpec {
    std::string_view workspace_id{};
    std::uint64_t entity_id = 0;
    std::string_view collection_id{};
    std::uint64_t doc_id = 0;
    std::optional<std::string_view> role{};
    double confidence = 1.0;
    std::uint32_t chunk_index = 0;
};

// Which insert a new raw entity goes through: `upsert` replaces the row holding the same
// external id, `ensure` leaves any conflicting row alone.
enum class EntityInsertKind : std::uint8_t { upsert = 0, ensure = 1 };

// The nine statements of raw-graph resolution, prepared once for a batch of writes (structured
// import applies many rows in one transaction). Each slot holds exactly the statement the
// uncached path prepares. Bound to the connection it was prepared on and to one thread; must not
// outlive that connection.
class RawGraphUpsertCache {
  public:
    // Prepares the nine in slot order; raises PrepareFailed (finalising those already prepared).
    explicit RawGraphUpsertCache(const Database& db);
    RawGraphUpsertCache(const RawGraphUpsertCache&) = delete;
    RawGraphUpsertCache& operator=(const RawGraphUpsertCache&) = delete;

    Statement entity_select_by_external;
    Statement entity_select_by_natural;
    Statement entity_update_by_id;
    Statement entity_upsert_insert;
    Statement entity_ensure_insert;
    Statement relation_select_by_external;
    Statement relation_select_by_natural;
    Statement relation_update_by_id;
    Statement relation_upsert_insert;
};

// Prepared statements kept for a long run of writes on one connection (a bundle load), one per
// statement text, each prepared at its first use and finalised with the cache. The writers that
// take one lease their statements from it instead of preparing them per call; a statement
// already leased (a writer that runs another writer with the same statement inside its own
// lease) is prepared afresh for the inner call. Bound to one connection and one thread; must not
// outlive the connection.
class StatementCache {
  public:
    StatementCache() = default;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

  private:
    friend class StmtLease;
    struct Entry {
        Statement statement;
        bool leased = false;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
};

// A statement borrowed for one call: the cached one (reset and unbound on acquire, reset and
// unbound again on release) or, without one, a statement prepared for the call and finalised on
// release. Release happens in the destructor, on every path, and its failures are ignored.
class StmtLease {
  public:
    // Borrows `cached` when given: raises StepFailed when its reset fails, BindFailed when
    // clearing its bindings fails, and PrepareFailed when it belongs to another connection than
    // `db`. Without it prepares `sql` (raises PrepareFailed).
    StmtLease(const Database& db, Statement* cached, std::string_view sql);
    // Borrows the cache's statement for `sql`, preparing it on first use (PrepareFailed); without
    // a cache, or when that statement is leased already, prepares `sql` for this lease alone.
    StmtLease(const Database& db, StatementCache* cache, std::string_view sql);
    ~StmtLease();
    StmtLease(const StmtLease&) = delete;
    StmtLease& operator=(const StmtLease&) = delete;

    Statement& stmt() { return *stmt_; }
    bool owned() const { return owned_.has_value(); }

  private:
    void acquire(const Database& db, Statement& cached);

    std::optional<Statement> owned_{};
    Statement* stmt_ = nullptr;
    bool* leased_ = nullptr;
};

// Runs `run` on a statement leased as above and returns its result. A cached statement that the
// schema has outdated recompiles inside its step, so a text the schema no longer allows fails
// there as StepFailed, where a statement prepared for the call fails to prepare; preparing the
// text afresh after a failed step tells the two apart and reports PrepareFailed as the uncached
// path would. The connection's error state is the step's again once the lease resets the
// statement.
template <typename Run>
auto withLeasedStatement(const Database& db, Statement* cached, std::string_view sql, Run&& run) {
    StmtLease lease(db, cached, sql);
    try {
        return run(lease.stmt());
    } catch (const Failure& failure) {
        if (!lease.owned() && failure.code() == Error::StepFailed) {
            const Statement fresh(db, sql);
        }
        throw;
    }
}

// The operations ending in "With" take an optional cache (nullptr: every statement is prepared
// and finalised per call). A cache prepared on another connection raises PrepareFailed.

// The entity id holding the external id (or natural key) in the workspace; raises NotFound.
std::uint64_t selectEntityRawIdByExternalIdWith(const Database& db, RawGraphUpsertCache* cache,
                                                std::string_view workspace_id,
                                                std::string_view external_id);
std::uint64_t selectEntityRawIdByNaturalKeyWith(const Database& db, RawGraphUpsertCache* cache,
                                                std::string_view workspace_id,
                                                std::string_view entity_type,
                                                std::string_view name);

// Replaces ontology, type, name, confidence and metadata of the entity; its workspace and
// external id stay. Succeeds whether or not the id exists.
void updateEntityRawAutoByIdWith(const Database& db, RawGraphUpsertCache* cache,
                                 std::uint64_t entity_id, const EntityRawAutoSpec& spec);

// Inserts the entity; `upsert` replaces the row with the same (workspace, external id), `ensure`
// does nothing on any conflict. The caller reads the id back.
void insertEntityRawAutoWith(const Database& db, RawGraphUpsertCache* cache,
                             const EntityRawAutoSpec& spec, EntityInsertKind kind);

// Merge: the entity found by external id, else by natural key (which keeps its own external id),
// is updated from the record; otherwise it is inserted. Returns its id.
std::uint64_t upsertEntityRawAutoWith(const Database& db, RawGraphUpsertCache* cache,
                                      const EntityRawAutoSpec& spec);

// Insert if absent, never overwrite: the id of the entity found by external id or natural key,
// untouched; otherwise it is inserted. Raises NotFound when the insert was skipped by a conflict.
std::uint64_t ensureEntityRawAutoWith(const Database& db, RawGraphUpsertCache* cache,
                                      const EntityRawAutoSpec& spec);

std::uint64_t ensureEntityRawAutoCached(const Database& db, RawGraphUpsertCache& cache,
                                        const EntityRawAutoSpec& spec);

// Bundle import: like the merge, except that a new external id whose (type, name) the workspace
// already holds is refused: a warning names both and EntityNaturalKeyCollision is raised, with
// nothing written.
std::uint64_t upsertEntityRawByExternalIdStrict(const Database& db, const EntityRawAutoSpec& spec,
                                                RawGraphUpsertCache* cache = nullptr);

std::uint64_t upsertEntityRawAuto(const Database& db, const EntityRawAutoSpec& spec);

// The relation id holding the external id in the workspace; raises NotFound.
std::uint64_t selectRelationRawIdByExternalIdWith(const Database& db, RawGraphUpsertCache* cache,
                                                  std::string_view workspace_id,
                                                  std::string_view external_id);

// A relation with the record's type, endpoints and bounds (absent bounds match NULL ones); which
// of several is unspecified. Raises NotFound.
std::uint64_t selectRelationRawIdByNaturalKeyWith(const Database& db, RawGraphUpsertCache* cache,
                                                  const RelationRawAutoSpec& spec);

// Replaces every column but the workspace and external id.
void updateRelationRawAutoByIdWith(const Database& db, RawGraphUpsertCache* cache,
                                   std::uint64_t relation_id, const RelationRawAutoSpec& spec);

// Inserts the relation; a row with the same (workspace, external id) is replaced instead. The
// caller reads the id back.
void insertRelationRawAutoWith(const Database& db, RawGraphUpsertCache* cache,
                               const RelationRawAutoSpec& spec);

// Merge, as for entities: by external id, else by natural key (keeping its external id), else
// insert. Returns the relation id.
std::uint64_t upsertRelationRawAutoWith(const Database& db, RawGraphUpsertCache* cache,
                                        const RelationRawAutoSpec& spec);
std::uint64_t upsertRelationRawAutoCached(const Database& db, RawGraphUpsertCache& cache,
                                          const RelationRawAutoSpec& spec);
std::uint64_t upsertRelationRawAuto(const Database& db, const RelationRawAutoSpec& spec);

// Conflict on (workspace, entity, term): the confidence is replaced.
void upsertEntityAliasRaw(const Database& db, const EntityAliasRawSpec& spec,
                          StatementCache* cache = nullptr);

// Conflict on (workspace, relation, key): the type and all five value columns are replaced, so a
// property that changes type keeps no value of the old one.
void upsertRelationPropertyRaw(const Database& db, const RelationPropertyRawSpec& spec,
                               StatementCache* cache = nullptr);

// Conflict on the link key: role and confidence are replaced (an absent role erases).
void linkEntityDocumentRaw(const Database& db, const EntityDocumentRawSpec& spec,
                           StatementCache* cache = nullptr);
void linkEntityChunkRaw(const Database& db, const EntityChunkRawSpec& spec,
                        StatementCache* cache = nullptr);

} // namespace collections_sqlite
