/*
 * Stores and looks up workspaces, collections, ontologies, documents, chunks, vectors, facets,
 * links, entities and relations in a SQLite database. A write function binds the fields of a spec
 * to the numbered parameters of one SQL text, in many cases an upsert, so that a repeated call
 * updates or keeps the row instead of adding a second one. Statements are run through a StmtLease,
 * which borrows a prepared statement from the caller's cache or prepares its own when there is
 * none. ensureWorkspace opens its own transaction or savepoint; the other functions leave
 * atomicity to the caller. Rows are written parents first, and entities and relations are resolved
 * by external id, then by natural key, before anything is inserted.
 */
#include "store/collections_sqlite.hpp"

#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "store/row_json.hpp"

#include <sqlite3.h>
#include <string>

namespace collections_sqlite {
namespace {

// Widening to a signed 64-bit integer keeps the full unsigned range positive: 4294967295 stays
// 4294967295, where a 32-bit signed cast would make it -1. An absent value stays absent, so a
// caller can tell "no parent" from "parent 0".
std::optional<std::int64_t> asOptionalInt64(std::optional<std::uint32_t> value) {
    if (!value) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*value);
}

// SQLite has no boolean storage class, so flags are kept as the integers 0 and 1; isOntologyFrozen
// reads them back by comparing with 0.
std::int64_t asBool(bool value) {
    return value ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Workspaces, collections and ontology registry rows

// The profile lands in both columns, but `domain_profile_json` must stay JSON for everything that
// extracts '$.domain' from it: ?5 is the profile when it is a JSON object, else {"domain": profile}
// (see profileJson). The insert trigger then leaves the column alone, since it is no longer '{}'.
// On conflict a stored text that is not JSON (written by older versions) is rebuilt from the
// stored profile.
constexpr std::string_view kEnsureWorkspaceSql = R"sql(
INSERT INTO workspaces(id, workspace_id, label, description, domain_profile, domain_profile_json,
                       status)
VALUES(?1, ?1, COALESCE(?2, ?1), COALESCE(?3, ''), COALESCE(?4, 'generic'), ?5, 'active')
ON CONFLICT(workspace_id) DO UPDATE SET
    label = COALESCE(?2, workspaces.label),
    description = COALESCE(?3, workspaces.description),
    domain_profile = COALESCE(?4, workspaces.domain_profile),
    domain_profile_json =
        CASE WHEN ?4 IS NOT NULL THEN excluded.domain_profile_json
             WHEN json_valid(workspaces.domain_profile_json) THEN workspaces.domain_profile_json
             ELSE json_object('domain', workspaces.domain_profile) END,
    updated_at = CURRENT_TIMESTAMP
)sql";

// DO NOTHING matters on a repeated ensureWorkspace: the settings row that is already there keeps
// its default ontology and its other columns.
constexpr std::string_view kInsertSettingsSql =
    "INSERT INTO workspace_settings(workspace_id) VALUES(?1) ON CONFLICT(workspace_id) DO NOTHING";

// The update is limited to the collection's own workspace; a conflict from another workspace
// therefore changes nothing and is reported by the caller.
constexpr std::string_view kEnsureCollectionSql = R"sql(
INSERT INTO collections(collection_id, workspace_id, name, key_kind, chunk_bits, default_language,
                        metadata_json)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)
ON CONFLICT(collection_id) DO UPDATE SET
    name = excluded.name,
    key_kind = excluded.key_kind,
    chunk_bits = excluded.chunk_bits,
    default_language = excluded.default_language,
    metadata_json = excluded.metadata_json,
    updated_at = CURRENT_TIMESTAMP
WHERE collections.workspace_id = excluded.workspace_id
)sql";

// The three ids form the key, so attaching the same ontology to the same collection again changes
// just the role. SQLite prepares such a statement only if a unique index or primary key matches
// the conflict columns, which ties this and the other upserts to the schema.
constexpr std::string_view kAttachOntologySql = R"sql(
INSERT INTO collection_ontologies(workspace_id, collection_id, ontology_id, role)
VALUES(?1, ?2, ?3, ?4)
ON CONFLICT(workspace_id, collection_id, ontology_id) DO UPDATE SET role = excluded.role
)sql";

// The conflict is found by ontology_id alone and workspace_id is left out of the update: an
// ontology keeps the owner it was created with, whatever workspace the later spec names. The other
// columns, the frozen flag included, take the new spec's values.
constexpr std::string_view kEnsureOntologySql = R"sql(
INSERT INTO ontologies(ontology_id, workspace_id, name, version, frozen, source_kind,
                       metadata_json)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)
ON CONFLICT(ontology_id) DO UPDATE SET
    name = excluded.name,
    version = excluded.version,
    frozen = excluded.frozen,
    source_kind = excluded.source_kind,
    metadata_json = excluded.metadata_json
)sql";

// The presence of a row does not mean that a default is set: kInsertSettingsSql creates the row
// from the workspace id alone.
constexpr std::string_view kSelectDefaultOntologySql =
    "SELECT default_ontology_id FROM workspace_settings WHERE workspace_id = ?1";

// An insert with an update branch, so the setting can be made before or after the settings row
// exists. It replaces an earlier default without asking; a caller that wants to keep one has to
// look first, as bootstrapDefaultOntology does.
constexpr std::string_view kSetDefaultOntologySql = R"sql(
INSERT INTO workspace_settings(workspace_id, default_ontology_id) VALUES(?1, ?2)
ON CONFLICT(workspace_id) DO UPDATE SET
    default_ontology_id = excluded.default_ontology_id,
    updated_at = CURRENT_TIMESTAMP
)sql";

// An absent label or parent keeps the stored one, so a later call that knows less does not wipe
// them; it also means that NULL cannot be used to clear them. The metadata has no such fallback
// and is replaced on each call.
constexpr std::string_view kEnsureNamespaceSql = R"sql(
INSERT INTO ontology_namespaces(ontology_id, namespace, label, parent_namespace, metadata_json)
VALUES(?1, ?2, ?3, ?4, ?5)
ON CONFLICT(ontology_id, namespace) DO UPDATE SET
    label = COALESCE(excluded.label, ontology_namespaces.label),
    parent_namespace = COALESCE(excluded.parent_namespace, ontology_namespaces.parent_namespace),
    metadata_json = excluded.metadata_json
)sql";

// Makes a minimal row with the namespace's own name as its label (?2 is used twice). On conflict
// it changes nothing, because the stored row may carry the fuller description written through
// kEnsureNamespaceSql.
constexpr std::string_view kEnsureNamespaceExistsSql = R"sql(
INSERT INTO ontology_namespaces(ontology_id, namespace, label, parent_namespace, metadata_json)
VALUES(?1, ?2, ?2, NULL, '{}')
ON CONFLICT(ontology_id, namespace) DO NOTHING
)sql";

// A dimension is identified by ontology, namespace and name together, so the same name may occur
// in two namespaces with different value types. The last writer's definition wins as a whole.
constexpr std::string_view kEnsureDimensionSql = R"sql(
INSERT INTO ontology_dimensions(ontology_id, namespace, dimension, value_type, is_multi,
                                hierarchy_kind, metadata_json)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)
ON CONFLICT(ontology_id, namespace, dimension) DO UPDATE SET
    value_type = excluded.value_type,
    is_multi = excluded.is_multi,
    hierarchy_kind = excluded.hierarchy_kind,
    metadata_json = excluded.metadata_json
)sql";

// The key holds value_id and not the text: writing id 5 with a new text renames value 5 and does
// not add another value. Parent and label have no COALESCE, so leaving them out of a later call
// clears them.
constexpr std::string_view kEnsureValueSql = R"sql(
INSERT INTO ontology_values(ontology_id, namespace, dimension, value_id, value, parent_value_id,
                            label, metadata_json)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
ON CONFLICT(ontology_id, namespace, dimension, value_id) DO UPDATE SET
    value = excluded.value,
    parent_value_id = excluded.parent_value_id,
    label = excluded.label,
    metadata_json = excluded.metadata_json
)sql";

// The two entity types are optional and are overwritten even by NULL, so a later definition
// without them removes the earlier restriction from the row.
constexpr std::string_view kEnsureEdgeTypeSql = R"sql(
INSERT INTO ontology_edge_types(ontology_id, edge_type, directed, source_entity_type,
                                target_entity_type, metadata_json)
VALUES(?1, ?2, ?3, ?4, ?5, ?6)
ON CONFLICT(ontology_id, edge_type) DO UPDATE SET
    directed = excluded.directed,
    source_entity_type = excluded.source_entity_type,
    target_entity_type = excluded.target_entity_type,
    metadata_json = excluded.metadata_json
)sql";

// The selected constant is not read; workspaceExists looks at nothing but whether a row comes
// back.
constexpr std::string_view kWorkspaceExistsSql = "SELECT 1 FROM workspaces WHERE workspace_id = ?1";

// Unlike kEnsureWorkspaceSql, this replaces both profile columns on every conflict, and on insert
// it leaves label, description and status to the table's defaults.
constexpr std::string_view kUpsertWorkspaceSql = R"sql(
INSERT INTO workspaces(id, workspace_id, domain_profile, domain_profile_json)
VALUES(?1, ?2, ?3, ?4)
ON CONFLICT(workspace_id) DO UPDATE SET
    domain_profile = excluded.domain_profile,
    domain_profile_json = excluded.domain_profile_json,
    updated_at = CURRENT_TIMESTAMP
)sql";

// The limit counts bytes of the finished id, suffix included. The suffix takes 9 of the 256, which
// leaves 247 for the workspace id.
constexpr std::size_t kDefaultOntologyIdCapacity = 256;
// Stored ids are built with this text, for example "acme::default" for the workspace "acme". With
// another suffix the bootstrap would no longer find the ontologies it made earlier and would
// create new ones beside them.
constexpr std::string_view kDefaultOntologySuffix = "::default";

// The query has three outcomes that refuseOntologyOfAnotherWorkspace keeps apart: no row, a row
// with a NULL workspace_id (an ontology without an owner, which OntologySpec allows), and a row
// with an owner.
constexpr std::string_view kOntologyWorkspaceSql =
    "SELECT workspace_id FROM ontologies WHERE ontology_id = ?1";

// Steps 3 to 6 of the bootstrap: the "::default" ontology with its default values, the setting
// when none is made, and the source namespace. Returns the "::default" id.
std::string bootstrapDefaultOntology(const Database& db, std::string_view workspace_id,
                                     StatementCache* cache) {
    // Forming the id comes before the first write of this function, so a workspace id that is too
    // long raises here with nothing of the ontology written.
    std::string ontology_id = formatDefaultOntologyId(workspace_id);
    // The upsert that follows matches on the id alone and would overwrite the name, version and
    // metadata of another workspace's ontology, so the owner is compared first. The returned flag
    // is not needed: an ontology without an owner passes.
    refuseOntologyOfAnotherWorkspace(db, ontology_id, workspace_id, cache);
    // The ontology row goes in before the setting and the namespace rows, since both refer to its
    // id.
    ensureOntology(db,
                   OntologySpec{
                       .ontology_id = ontology_id,
                       .workspace_id = workspace_id,
                       .name = "default",
                       .version = "1.0.0",
                       .source_kind = "auto",
                       .metadata_json = "{}",
                       .frozen = false,
                   },
                   cache);
    // An existing choice is kept: if the workspace already points to another ontology, the
    // "::default" one is still created but does not take its place.
    if (defaultOntologyIsUnset(db, workspace_id, cache)) {
        setDefaultOntology(db, workspace_id, ontology_id, cache);
    }
    // The source dimensions go into the "::default" ontology even when the workspace's setting
    // names a different one.
    ensureSourceNamespace(db, ontology_id, cache);
    return ontology_id;
}

// ---------------------------------------------------------------------------------------------
// Raw documents, chunks, vectors, facet assignments and links

constexpr std::string_view kUpsertDocumentSql = R"sql(
INSERT INTO documents_raw(workspace_id, collection_id, doc_id, doc_nanoid, content, language,
                          source_ref, summary, metadata_json)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
ON CONFLICT(workspace_id, collection_id, doc_id) DO UPDATE SET
    doc_nanoid = CASE WHEN excluded.doc_nanoid = '' THEN documents_raw.doc_nanoid
                      ELSE excluded.doc_nanoid END,
    content = excluded.content,
    language = excluded.language,
    source_ref = excluded.source_ref,
    summary = COALESCE(excluded.summary, documents_raw.summary),
    metadata_json = excluded.metadata_json
)sql";

// Apart from the key, each column is replaced with no fallback to the stored value. Writing a
// chunk again without its language, offsets or parent therefore clears them, unlike a document's
// summary, which is kept when absent.
constexpr std::string_view kUpsertChunkSql = R"sql(
INSERT INTO chunks_raw(workspace_id, collection_id, doc_id, chunk_index, content, language,
                       offset_start, offset_end, strategy, token_count, parent_chunk_index,
                       metadata_json)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)
ON CONFLICT(workspace_id, collection_id, doc_id, chunk_index) DO UPDATE SET
    content = excluded.content,
    language = excluded.language,
    offset_start = excluded.offset_start,
    offset_end = excluded.offset_end,
    strategy = excluded.strategy,
    token_count = excluded.token_count,
    parent_chunk_index = excluded.parent_chunk_index,
    metadata_json = excluded.metadata_json
)sql";

// There is one vector per document. The dimension and the bytes are replaced in one statement, so
// a reader does not meet the new blob with the old dimension.
constexpr std::string_view kUpsertDocumentVectorSql = R"sql(
INSERT INTO documents_raw_vector(workspace_id, collection_id, doc_id, dim, embedding_blob)
VALUES(?1, ?2, ?3, ?4, ?5)
ON CONFLICT(workspace_id, collection_id, doc_id) DO UPDATE SET
    dim = excluded.dim,
    embedding_blob = excluded.embedding_blob
)sql";

// Same rule as for document vectors, with chunk_index added to the key so that each chunk has a
// vector of its own.
constexpr std::string_view kUpsertChunkVectorSql = R"sql(
INSERT INTO chunks_raw_vector(workspace_id, collection_id, doc_id, chunk_index, dim,
                              embedding_blob)
VALUES(?1, ?2, ?3, ?4, ?5, ?6)
ON CONFLICT(workspace_id, collection_id, doc_id, chunk_index) DO UPDATE SET
    dim = excluded.dim,
    embedding_blob = excluded.embedding_blob
)sql";

// The value is part of the key, so one target may hold several values of a dimension: "red" and
// "blue" are two rows, while "red" written twice is one row with the later weight. The source is
// replaced as well, so a row counts as its last writer's.
constexpr std::string_view kUpsertFacetAssignmentSql = R"sql(
INSERT INTO facet_assignments_raw(workspace_id, collection_id, target_kind, doc_id, chunk_index,
                                  ontology_id, namespace, dimension, value, value_id, weight,
                                  source)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)
ON CONFLICT(workspace_id, collection_id, target_kind, doc_id, chunk_index, ontology_id, namespace,
            dimension, value) DO UPDATE SET
    value_id = excluded.value_id,
    weight = excluded.weight,
    source = excluded.source
)sql";

// A link is identified by workspace and link id, not by its endpoints. Reusing an id redirects the
// existing link to the new endpoints, and two ids with the same endpoints do not conflict under
// this key.
constexpr std::string_view kUpsertDocumentLinkSql = R"sql(
INSERT INTO document_links_raw(workspace_id, link_id, ontology_id, edge_type,
                               source_collection_id, source_doc_id, source_chunk_index,
                               target_collection_id, target_doc_id, target_chunk_index, weight,
                               metadata_json, source)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)
ON CONFLICT(workspace_id, link_id) DO UPDATE SET
    ontology_id = excluded.ontology_id,
    edge_type = excluded.edge_type,
    source_collection_id = excluded.source_collection_id,
    source_doc_id = excluded.source_doc_id,
    source_chunk_index = excluded.source_chunk_index,
    target_collection_id = excluded.target_collection_id,
    target_doc_id = excluded.target_doc_id,
    target_chunk_index = excluded.target_chunk_index,
    weight = excluded.weight,
    metadata_json = excluded.metadata_json,
    source = excluded.source
)sql";

// Link ids are chosen by the caller; nextExternalLinkId supplies a fresh one. With an id already
// in use in the workspace, the stored link is rewritten, target included.
constexpr std::string_view kUpsertExternalLinkSql = R"sql(
INSERT INTO external_links_raw(workspace_id, link_id, source_collection_id, source_doc_id,
                               source_chunk_index, target_uri, edge_type, weight, metadata_json)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
ON CONFLICT(workspace_id, link_id) DO UPDATE SET
    source_collection_id = excluded.source_collection_id,
    source_doc_id = excluded.source_doc_id,
    source_chunk_index = excluded.source_chunk_index,
    target_uri = excluded.target_uri,
    edge_type = excluded.edge_type,
    weight = excluded.weight,
    metadata_json = excluded.metadata_json
)sql";

// ---------------------------------------------------------------------------------------------
// Raw entities, aliases, relations and relation properties

constexpr std::string_view kEntityUpsertInsertSql = R"sql(
INSERT INTO entities_raw(workspace_id, ontology_id, external_id, entity_type, name, confidence,
                         metadata_json)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)
ON CONFLICT(workspace_id, external_id) DO UPDATE SET
    ontology_id = excluded.ontology_id,
    entity_type = excluded.entity_type,
    name = excluded.name,
    confidence = excluded.confidence,
    metadata_json = excluded.metadata_json
)sql";

// With no conflict target, the clause covers any uniqueness rule of the table, not just the
// external id. The insert can thus end quietly without a new row, and ensureEntityRawAutoWith has
// to read the id back to find out which row stands.
constexpr std::string_view kEntityEnsureInsertSql = R"sql(
INSERT INTO entities_raw(workspace_id, ontology_id, external_id, entity_type, name, confidence,
                         metadata_json)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)
ON CONFLICT DO NOTHING
)sql";

// DO UPDATE changes the existing row in place, so its id survives and the rows of
// relation_properties_raw that refer to it stay attached; a delete followed by an insert could
// give it a new id. Only a clash on the external id is handled here, and one on another unique
// rule fails the statement.
constexpr std::string_view kRelationUpsertInsertSql = R"sql(
INSERT INTO relations_raw(workspace_id, ontology_id, external_id, edge_type, source_entity_id,
                          target_entity_id, valid_from, valid_to, confidence, metadata_json)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)
ON CONFLICT(workspace_id, external_id) DO UPDATE SET
    ontology_id = excluded.ontology_id,
    edge_type = excluded.edge_type,
    source_entity_id = excluded.source_entity_id,
    target_entity_id = excluded.target_entity_id,
    valid_from = excluded.valid_from,
    valid_to = excluded.valid_to,
    confidence = excluded.confidence,
    metadata_json = excluded.metadata_json
)sql";

// The newest confidence replaces the stored one even when it is lower; no maximum is taken.
constexpr std::string_view kUpsertAliasSql = R"sql(
INSERT INTO entity_aliases_raw(workspace_id, entity_id, term, confidence) VALUES(?1, ?2, ?3, ?4)
ON CONFLICT(workspace_id, entity_id, term) DO UPDATE SET confidence = excluded.confidence
)sql";

// All value columns are replaced together. If a property changes from text "ten" to number 10, the
// absent text is written as well, so no value of the earlier type is left beside the new one.
constexpr std::string_view kUpsertRelationPropertySql = R"sql(
INSERT INTO relation_properties_raw(workspace_id, relation_id, property_key, value_type,
                                    value_text, value_number, value_integer, ref_doc_id,
                                    currency)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
ON CONFLICT(workspace_id, relation_id, property_key) DO UPDATE SET
    value_type = excluded.value_type,
    value_text = excluded.value_text,
    value_number = excluded.value_number,
    value_integer = excluded.value_integer,
    ref_doc_id = excluded.ref_doc_id,
    currency = excluded.currency
)sql";

// The role is not part of the key: an entity has one link to a given document, and linking it
// again under another role replaces the first role.
constexpr std::string_view kLinkEntityDocumentSql = R"sql(
INSERT INTO entity_documents_raw(workspace_id, entity_id, collection_id, doc_id, role,
                                 confidence)
VALUES(?1, ?2, ?3, ?4, ?5, ?6)
ON CONFLICT(workspace_id, entity_id, collection_id, doc_id) DO UPDATE SET
    role = excluded.role,
    confidence = excluded.confidence
)sql";

// Same rule per chunk: an entity that occurs in chunks 2 and 5 of a document has two rows, each
// with one role and one confidence.
constexpr std::string_view kLinkEntityChunkSql = R"sql(
INSERT INTO entity_chunks_raw(workspace_id, entity_id, collection_id, doc_id, chunk_index, role,
                              confidence)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)
ON CONFLICT(workspace_id, entity_id, collection_id, doc_id, chunk_index) DO UPDATE SET
    role = excluded.role,
    confidence = excluded.confidence
)sql";

// A workspace's writes: inside a caller's transaction under this savepoint. A failed undo of them
// is only a warning.
constexpr std::string_view kWorkspaceSavepoint = "ensure_workspace";
const facet_sqlite::NestedTransaction::Options kWorkspaceWrite{
    .transaction = {.rollback_warning = {.text = "transaction rollback failed",
                                         .with_error_name = false}},
    .savepoint = {.rollback_warning = {.text = "workspace savepoint rollback failed",
                                       .with_error_name = false},
                  .release_warning = {.text = "workspace savepoint rollback failed",
                                      .with_error_name = false}}};

// Turns an optional cache into an optional statement. A null result makes StmtLease prepare a
// statement of its own, so the functions below need one code path for cached and uncached calls.
Statement* slot(RawGraphUpsertCache* cache, Statement RawGraphUpsertCache::*member) {
    return cache != nullptr ? &(cache->*member) : nullptr;
}

// A select of one id: the id of the first row, or absent when the statement ends without one.
// A failed step raises StepFailed (from Statement::step), never reads as a miss.
std::optional<std::uint64_t> stepId(Statement& stmt) {
    if (!stmt.step()) {
        return std::nullopt;
    }
    // SQLite hands integers out as signed 64-bit values, while ids are unsigned in this interface;
    // a non-negative id is unchanged by the cast.
    return static_cast<std::uint64_t>(stmt.columnInt64(0));
}

// The id is copied out before the lease ends and resets the statement, so the result does not
// depend on the cache. External ids are looked up within one workspace, and the same one in
// another workspace is not considered.
std::optional<std::uint64_t> findEntityByExternal(const Database& db, RawGraphUpsertCache* cache,
                                                  std::string_view workspace_id,
                                                  std::string_view external_id) {
    StmtLease lease(db, slot(cache, &RawGraphUpsertCache::entity_select_by_external),
                    sql::kEntitySelectByExternalSql);
    lease.stmt().bindText(1, workspace_id).bindText(2, external_id);
    return stepId(lease.stmt());
}

// The natural key is workspace, entity type and name. The ontology is not a parameter, so the
// entity found may carry a different ontology id from the one the caller is about to write.
std::optional<std::uint64_t> findEntityByNatural(const Database& db, RawGraphUpsertCache* cache,
                                                 std::string_view workspace_id,
                                                 std::string_view entity_type,
                                                 std::string_view name) {
    StmtLease lease(db, slot(cache, &RawGraphUpsertCache::entity_select_by_natural),
                    sql::kEntitySelectByNaturalSql);
    lease.stmt().bindText(1, workspace_id).bindText(2, entity_type).bindText(3, name);
    return stepId(lease.stmt());
}

// Counterpart of findEntityByExternal for relations: a miss comes back as an empty result, which
// leaves it to the caller to try the natural key, insert or raise.
std::optional<std::uint64_t> findRelationByExternal(const Database& db, RawGraphUpsertCache* cache,
                                                    std::string_view workspace_id,
                                                    std::string_view external_id) {
    StmtLease lease(db, slot(cache, &RawGraphUpsertCache::relation_select_by_external),
                    sql::kRelationSelectByExternalSql);
    lease.stmt().bindText(1, workspace_id).bindText(2, external_id);
    return stepId(lease.stmt());
}

// The natural key includes the validity bounds next to edge type and endpoints, so the same edge
// valid from 2020 and again from 2022 is looked up as two relations. The endpoints are entity row
// ids, which means that both entities have to be resolved before this is called.
std::optional<std::uint64_t> findRelationByNatural(const Database& db, RawGraphUpsertCache* cache,
                                                   const RelationRawAutoSpec& spec) {
    StmtLease lease(db, slot(cache, &RawGraphUpsertCache::relation_select_by_natural),
                    sql::kRelationSelectByNaturalSql);
    lease.stmt()
        .bindText(1, spec.workspace_id)
        .bindText(2, spec.edge_type)
        .bindUint64(3, spec.source_entity_id)
        .bindUint64(4, spec.target_entity_id)
        .bindOptionalText(5, spec.valid_from)
        .bindOptionalText(6, spec.valid_to);
    return stepId(lease.stmt());
}

// For lookups where a miss is an error and not an answer, such as reading back the row an insert
// has just written.
std::uint64_t requireFound(std::optional<std::uint64_t> id) {
    if (!id) {
        raise(Error::NotFound);
    }
    return *id;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Workspaces, collections and ontology registry rows

namespace {

// The profile as its JSON column holds it: the profile itself when it is a JSON object, else
// {"domain": profile}. The stored-JSON check decides, not SQLite's json_valid, which lets a lone
// surrogate escape, bytes that are not UTF-8 and repeated member names through.
std::string profileJson(std::string_view profile) {
    // Only text whose first byte after JSON's blanks opens an object can be one; a profile word
    // such as "generic", the usual case, skips the reader and its refusal.
    const std::size_t first = profile.find_first_not_of(" \t\n\r");
    // The npos test has to come first, since an empty or all-blank profile has no byte to look at.
    // Such a profile goes on to the wrapping below and is stored as the domain's name.
    if (first != std::string_view::npos && profile[first] == '{') {
        try {
            // The check reports a refusal by throwing, so the return is reached only for accepted
            // text, which is stored byte for byte with its blanks and member order.
            json_reader::checkStoredJson(profile, json_reader::StoredJsonKinds::object);
            return std::string(profile);
        } catch (const json_reader::StoredJsonRefusal&) {
            // Text that only looks like an object: it becomes the domain's name.
        }
    }
    // The writer escapes the text, so quotes or backslashes in a profile cannot break the JSON.
    // The word "generic" becomes {"domain": "generic"}, and the unfinished text "{abc" becomes
    // {"domain": "{abc"}.
    std::string json;
    json_writer::Writer writer(json);
    writer.beginObject();
    writer.key("domain");
    writer.string(profile);
    writer.endObject();
    return json;
}

} // namespace

// Creates the workspace or updates it, and can be repeated: fields absent from the spec keep their
// stored values. On a new row the label falls back to the workspace id, the description to empty
// text and the profile to "generic". The steps are a read-only ownership check, then the workspace
// row, the settings row and the optional bootstrap inside one unit.
void ensureWorkspace(const Database& db, const WorkspaceSpec& spec, StatementCache* cache) {
    if (spec.bootstrap_default_ontology) {
        // Refused from reads alone, before the write lock is asked for; the bootstrap below looks
        // again under it.
        refuseDefaultOntologyOfAnotherWorkspace(db, spec.workspace_id, cache);
    }
    // A workspace is only usable with its settings row and, when bootstrapped, its default
    // ontology and that ontology's source namespace: readers that meet the workspace row without
    // them (a process killed between two of the writes, a later write refused) resolve no default
    // ontology and find no source dimensions. So the writes are one unit. With no transaction
    // open they are a transaction of their own, taken IMMEDIATE as the rest of the store takes
    // its writes; inside a caller's transaction they are a savepoint, so that a failure takes
    // back these writes alone and the caller still decides about its own.
    facet_sqlite::NestedTransaction whole(db, kWorkspaceSavepoint, kWorkspaceWrite);
    {
        // Each lease sits in a block of its own, so its statement is reset and handed back to the
        // cache before the next step and before the commit.
        StmtLease lease(db, cache, kEnsureWorkspaceSql);
        Statement& stmt = lease.stmt();
        // The fallback "generic" for ?5 matches the one SQL applies to ?4, so a new row gets the
        // same profile in both columns. When the row exists and no profile is given, ?5 is
        // ignored, because the update's CASE tests ?4.
        stmt.bindText(1, spec.workspace_id)
            .bindOptionalText(2, spec.label)
            .bindOptionalText(3, spec.description)
            .bindOptionalText(4, spec.domain_profile)
            .bindText(5, profileJson(spec.domain_profile.value_or("generic")));
        stmt.stepDone();
    }
    {
        // The settings row names the workspace by id, so it follows the workspace row.
        StmtLease lease(db, cache, kInsertSettingsSql);
        Statement& stmt = lease.stmt();
        stmt.bindText(1, spec.workspace_id);
        stmt.stepDone();
    }
    if (spec.bootstrap_default_ontology) {
        bootstrapDefaultOntology(db, spec.workspace_id, cache);
    }
    // Reached only when all steps above have succeeded. An exception before this point leaves the
    // unit uncommitted, and its writes are taken back.
    whole.commit();
}

// Collection ids are unique across workspaces, because the conflict is found by collection_id
// alone. A repeated call from the owning workspace replaces name, key kind, chunk bits, language
// and metadata; a call from another workspace raises WorkspaceMismatch.
void ensureCollection(const Database& db, const CollectionSpec& spec, StatementCache* cache) {
    StmtLease lease(db, cache, kEnsureCollectionSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, spec.collection_id)
        .bindText(2, spec.workspace_id)
        .bindText(3, spec.name)
        .bindText(4, spec.key_kind)
        .bindInt64(5, spec.chunk_bits)
        .bindText(6, spec.default_language)
        .bindText(7, spec.metadata_json);
    // The change count read next belongs to the latest finished write on this connection, so no
    // other write may be placed between this step and the test.
    stmt.stepDone();
    // An insert or an update of the own workspace's row changes one row; zero means the id
    // belongs to another workspace and the guarded update left that row alone.
    if (db.changes() == 0) {
        raise(Error::WorkspaceMismatch, "collection '" + std::string(spec.collection_id) +
                                            "' belongs to another workspace than '" +
                                            std::string(spec.workspace_id) + "'");
    }
}

// Prepares everything an ingest writes into, workspace first, because the collection refers to it.
// The two calls are separate units: if the collection is refused, the workspace stays unless the
// caller has a transaction open. Since ensureCollection replaces its columns, an existing
// collection of this workspace takes the values given here too, its id as its name among them.
void ensureIngestTarget(const Database& db, std::string_view workspace_id,
                        std::string_view collection_id, std::string_view default_language,
                        StatementCache* cache) {
    ensureWorkspace(db, {.workspace_id = workspace_id, .bootstrap_default_ontology = true}, cache);
    ensureCollection(db,
                     {.workspace_id = workspace_id,
                      .collection_id = collection_id,
                      .name = collection_id,
                      .key_kind = "integer",
                      .default_language = default_language,
                      .metadata_json = "{}",
                      .chunk_bits = 8},
                     cache);
}

// A read-only check made before other writes. An unknown collection id passes, so returning
// normally shows that no other workspace owns the id, not that the collection exists.
void refuseCollectionOfAnotherWorkspace(const Database& db, std::string_view collection_id,
                                        std::string_view workspace_id) {
    Statement stmt(db, "SELECT workspace_id FROM collections WHERE collection_id = ?1");
    stmt.bindText(1, collection_id);
    if (stmt.step() && stmt.columnTextView(0) != workspace_id) {
        raise(Error::WorkspaceMismatch, "collection '" + std::string(collection_id) +
                                            "' belongs to another workspace than '" +
                                            std::string(workspace_id) + "'");
    }
}

// Raises when the ontology belongs to a different workspace. The result is true only for an
// existing ontology without an owner; false covers both an unknown id and an ontology of this
// workspace, so it must not be read as "does not exist".
bool refuseOntologyOfAnotherWorkspace(const Database& db, std::string_view ontology_id,
                                      std::string_view workspace_id, StatementCache* cache) {
    StmtLease lease(db, cache, kOntologyWorkspaceSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, ontology_id);
    if (!stmt.step()) {
        return false;
    }
    // Tested before the comparison, because a NULL owner means that the ontology belongs to no
    // workspace and should not be treated as a mismatch.
    if (stmt.columnIsNull(0)) {
        return true;
    }
    if (stmt.columnTextView(0) != workspace_id) {
        raise(Error::WorkspaceMismatch,
              "ontology '" + std::string(ontology_id) + "' belongs to another workspace");
    }
    return false;
}

// A first look that saves opening a write for a workspace that would be refused anyway. It cannot
// replace the check in the bootstrap, since another connection may create the ontology between
// this read and the write lock.
void refuseDefaultOntologyOfAnotherWorkspace(const Database& db, std::string_view workspace_id,
                                             StatementCache* cache) {
    // An id too long to form is left to the bootstrap, which reports it to every caller alike.
    if (workspace_id.size() + kDefaultOntologySuffix.size() > kDefaultOntologyIdCapacity) {
        return;
    }
    refuseOntologyOfAnotherWorkspace(db, formatDefaultOntologyId(workspace_id), workspace_id,
                                     cache);
}

// An unknown ontology raises NotFound instead of reading as "not frozen", so a mistyped id is not
// taken for permission to write.
bool isOntologyFrozen(const Database& db, std::string_view ontology_id) {
    Statement stmt(db, sql::kOntologyFrozenSql);
    stmt.bindText(1, ontology_id);
    if (!stmt.step()) {
        raise(Error::NotFound, "no ontology '" + std::string(ontology_id) + "'");
    }
    return stmt.columnInt64(0) != 0;
}

// Gives the position at which the next triple can be appended. Nothing is reserved by the call:
// two writers that both read 12 would both write position 12, so the read and the upsert belong in
// one transaction.
std::int64_t nextOntologyTripleIndex(const Database& db, std::string_view ontology_id) {
    Statement stmt(db, sql::kNextOntologyTripleIndexSql);
    stmt.bindText(1, ontology_id);
    if (!stmt.step()) {
        return 0;
    }
    // Past 2^63 - 1 the sum is a float; read as an integer it would be that same position again.
    if (stmt.columnType(0) != SQLITE_INTEGER) {
        raise(Error::ValueOutOfRange, "no triple position is left after the highest one");
    }
    return stmt.columnInt64(0);
}

// Both owners are compared before the link is written. An ontology without an owner can be
// attached from any workspace, as the result of the second check is not used. Unknown ids pass
// both checks, so these do not prove that the rows exist.
void attachOntologyToCollection(const Database& db, std::string_view workspace_id,
                                std::string_view collection_id, std::string_view ontology_id,
                                std::string_view role, StatementCache* cache) {
    refuseCollectionOfAnotherWorkspace(db, collection_id, workspace_id);
    refuseOntologyOfAnotherWorkspace(db, ontology_id, workspace_id);
    StmtLease lease(db, cache, kAttachOntologySql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, workspace_id)
        .bindText(2, collection_id)
        .bindText(3, ontology_id)
        .bindText(4, role);
    stmt.stepDone();
}

// Inserts the ontology or replaces its description. The owner is not compared here, which is why
// bootstrapDefaultOntology calls refuseOntologyOfAnotherWorkspace first; another caller whose id
// may already be taken has to do the same.
void ensureOntology(const Database& db, const OntologySpec& spec, StatementCache* cache) {
    StmtLease lease(db, cache, kEnsureOntologySql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, spec.ontology_id)
        .bindOptionalText(2, spec.workspace_id)
        .bindText(3, spec.name)
        .bindText(4, spec.version)
        .bindInt64(5, asBool(spec.frozen))
        .bindText(6, spec.source_kind)
        .bindText(7, spec.metadata_json);
    stmt.stepDone();
}

// True both when the workspace has no settings row and when the row holds no default id, so the
// answer does not depend on whether ensureWorkspace has run.
bool defaultOntologyIsUnset(const Database& db, std::string_view workspace_id,
                            StatementCache* cache) {
    return !defaultOntology(db, workspace_id, cache).has_value();
}

// Replaces the current default unconditionally and does not look at the ontology's owner; the
// bootstrap makes both decisions before it calls this.
void setDefaultOntology(const Database& db, std::string_view workspace_id,
                        std::string_view ontology_id, StatementCache* cache) {
    StmtLease lease(db, cache, kSetDefaultOntologySql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, workspace_id).bindText(2, ontology_id);
    stmt.stepDone();
}

// The full description of a namespace. It may follow ensureNamespaceExists, in which case a given
// label replaces the placeholder.
void ensureNamespace(const Database& db, const NamespaceSpec& spec, StatementCache* cache) {
    StmtLease lease(db, cache, kEnsureNamespaceSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, spec.ontology_id)
        .bindText(2, spec.namespace_)
        .bindOptionalText(3, spec.label)
        .bindOptionalText(4, spec.parent_namespace)
        .bindText(5, spec.metadata_json);
    stmt.stepDone();
}

// Meant for callers that need the row as a parent and know nothing more about it; an existing
// namespace is left untouched.
void ensureNamespaceExists(const Database& db, std::string_view ontology_id,
                           std::string_view namespace_, StatementCache* cache) {
    StmtLease lease(db, cache, kEnsureNamespaceExistsSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, ontology_id).bindText(2, namespace_);
    stmt.stepDone();
}

// Writes two rows in two statements. If the dimension is refused, the namespace made for it
// remains unless the caller's transaction is rolled back.
void ensureDimension(const Database& db, const DimensionSpec& spec, StatementCache* cache) {
    // Under foreign keys the namespace row must precede its dimensions.
    ensureNamespaceExists(db, spec.ontology_id, spec.namespace_, cache);
    StmtLease lease(db, cache, kEnsureDimensionSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, spec.ontology_id)
        .bindText(2, spec.namespace_)
        .bindText(3, spec.dimension)
        .bindText(4, spec.value_type)
        .bindInt64(5, asBool(spec.is_multi))
        .bindText(6, spec.hierarchy_kind)
        .bindText(7, spec.metadata_json);
    stmt.stepDone();
}

// Unlike ensureDimension, this creates no parent row: where foreign keys are enforced, the
// dimension has to be written first, and a parent value before the values that name it.
void ensureValue(const Database& db, const ValueSpec& spec, StatementCache* cache) {
    StmtLease lease(db, cache, kEnsureValueSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, spec.ontology_id)
        .bindText(2, spec.namespace_)
        .bindText(3, spec.dimension)
        .bindInt64(4, spec.value_id)
        .bindText(5, spec.value)
        .bindOptionalInt64(6, asOptionalInt64(spec.parent_value_id))
        .bindOptionalText(7, spec.label)
        .bindText(8, spec.metadata_json);
    stmt.stepDone();
}

void ensureEntityType(const Database& db, const EntityTypeSpec& spec, StatementCache* cache) {
    StmtLease lease(db, cache, sql::kEnsureEntityTypeSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, spec.ontology_id)
        .bindText(2, spec.entity_type)
        .bindOptionalText(3, spec.label)
        .bindText(4, spec.metadata_json);
    stmt.stepDone();
}

// Edge direction is stored as 0 or 1. The optional entity types are sent on each call, so the spec
// has to repeat those that should remain.
void ensureEdgeType(const Database& db, const EdgeTypeSpec& spec, StatementCache* cache) {
    StmtLease lease(db, cache, kEnsureEdgeTypeSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, spec.ontology_id)
        .bindText(2, spec.edge_type)
        .bindInt64(3, asBool(spec.directed))
        .bindOptionalText(4, spec.source_entity_type)
        .bindOptionalText(5, spec.target_entity_type)
        .bindText(6, spec.metadata_json);
    stmt.stepDone();
}

// The triple's position is given by the caller; nextOntologyTripleIndex supplies one for
// appending. Datatype and language are optional, since a triple's object need not be a typed or
// language-tagged literal.
void upsertOntologyTriple(const Database& db, const OntologyTripleSpec& spec,
                          StatementCache* cache) {
    StmtLease lease(db, cache, sql::kUpsertTripleSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, spec.ontology_id)
        .bindUint64(2, spec.triple_index)
        .bindText(3, spec.subject_kind)
        .bindText(4, spec.subject)
        .bindText(5, spec.predicate)
        .bindText(6, spec.object_kind)
        .bindText(7, spec.object_value)
        .bindOptionalText(8, spec.object_datatype)
        .bindOptionalText(9, spec.object_language)
        .bindText(10, spec.source_line)
        .bindText(11, spec.metadata_json);
    stmt.stepDone();
}

// The entity id comes from the caller and is not generated here, so whoever loads an ontology has
// to keep its ids stable between runs and use the same ones in the relations.
void upsertOntologyEntity(const Database& db, const OntologyEntitySpec& spec,
                          StatementCache* cache) {
    StmtLease lease(db, cache, sql::kUpsertOntologyEntitySql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, spec.ontology_id)
        .bindUint64(2, spec.entity_id)
        .bindText(3, spec.entity_type)
        .bindText(4, spec.name)
        .bindText(5, spec.metadata_json);
    stmt.stepDone();
}

// The endpoints are the entity ids given to upsertOntologyEntity for the same ontology, not names,
// so the caller needs them before it can write the relation.
void upsertOntologyRelation(const Database& db, const OntologyRelationSpec& spec,
                            StatementCache* cache) {
    StmtLease lease(db, cache, sql::kUpsertOntologyRelationSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, spec.ontology_id)
        .bindUint64(2, spec.relation_id)
        .bindText(3, spec.edge_type)
        .bindUint64(4, spec.source_entity_id)
        .bindUint64(5, spec.target_entity_id)
        .bindText(6, spec.metadata_json);
    stmt.stepDone();
}

// Writes the "source" namespace and one dimension for each entry of kSourceDimensions. It can be
// run again on an existing ontology: label, value types and flags are set back to the values given
// here, and dimensions added to the table since then appear.
void ensureSourceNamespace(const Database& db, std::string_view ontology_id,
                           StatementCache* cache) {
    ensureNamespace(db,
                    NamespaceSpec{
                        .ontology_id = ontology_id,
                        .namespace_ = "source",
                        .label = "Source-derived facets",
                        .parent_namespace = std::nullopt,
                        .metadata_json = "{}",
                    },
                    cache);
    // ensureDimension asks for the namespace again on each pass. That is harmless here, as the row
    // already exists with its label and the extra insert does nothing.
    for (const SourceDimension& dimension : kSourceDimensions) {
        ensureDimension(db,
                        DimensionSpec{
                            .ontology_id = ontology_id,
                            .namespace_ = "source",
                            .dimension = dimension.name,
                            .value_type = "text",
                            .hierarchy_kind = dimension.hierarchy_kind,
                            .metadata_json = "{}",
                            .is_multi = dimension.is_multi,
                        },
                        cache);
    }
}

// Returns an empty result when there is no settings row. The text is returned as an owned string,
// because the column's memory ends with the reset when the lease goes out of scope.
std::optional<std::string> defaultOntology(const Database& db, std::string_view workspace_id,
                                           StatementCache* cache) {
    StmtLease lease(db, cache, kSelectDefaultOntologySql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, workspace_id);
    if (!stmt.step()) {
        return std::nullopt;
    }
    return stmt.columnOptionalText(0);
}

// Appends the suffix after a length check in bytes, not characters. A workspace id of 247 bytes
// gives exactly 256 and is accepted, one of 248 raises. The id is refused and not cut short, since
// two long workspace ids could otherwise end up with the same ontology id.
std::string formatDefaultOntologyId(std::string_view workspace_id) {
    if (workspace_id.size() + kDefaultOntologySuffix.size() > kDefaultOntologyIdCapacity) {
        raise(Error::ValueOutOfRange, "default ontology id longer than 256 bytes");
    }
    std::string id(workspace_id);
    id.append(kDefaultOntologySuffix);
    return id;
}

// Makes sure the "::default" ontology exists and returns the one the workspace actually uses. If
// "acme" has chosen "products", "acme::default" is still created and filled, but "products" is
// returned. The setting is read after the bootstrap, so that a default it has just set is seen.
std::string ensureDefaultOntology(const Database& db, std::string_view workspace_id,
                                  StatementCache* cache) {
    std::string default_id = bootstrapDefaultOntology(db, workspace_id, cache);
    if (auto stored = defaultOntology(db, workspace_id, cache)) {
        return std::move(*stored);
    }
    // Fallback for a setting that still reads as absent after the bootstrap.
    return default_id;
}

// A failed step raises, so false means that the row is absent and not that the database could not
// be read.
bool workspaceExists(const Database& db, std::string_view workspace_id) {
    Statement stmt(db, kWorkspaceExistsSql);
    stmt.bindText(1, workspace_id);
    return stmt.step();
}

// The order of the entries gives the order of the JSON members, while the number in each is the
// column it reads: entity_count comes third but reads column 3, ahead of default_ontology_id from
// column 2. The numbers have to follow the select list of kWorkspaceListSql.
void writeWorkspaceList(json_writer::Writer& writer, const Database& db) {
    static constexpr std::array<row_json::ColumnField, 4> kFields{{
        {"id", 0, row_json::Kind::text},
        {"label", 1, row_json::Kind::text},
        {"entity_count", 3, row_json::Kind::integer},
        {"default_ontology_id", 2, row_json::Kind::optional_text},
    }};
    Statement stmt(db, sql::kWorkspaceListSql);
    row_json::writeRows(writer, stmt, kFields);
}

// The given text goes unchanged into both profile columns. profileJson is not applied here, so the
// caller has to pass a JSON object for the readers that extract '$.domain'. No settings row or
// ontology is created either; that is ensureWorkspace's part.
void upsertWorkspace(const Database& db, std::string_view workspace_id,
                     std::string_view domain_profile_json) {
    Statement stmt(db, kUpsertWorkspaceSql);
    stmt.bindText(1, workspace_id)
        .bindText(2, workspace_id)
        .bindText(3, domain_profile_json)
        .bindText(4, domain_profile_json);
    stmt.stepDone();
}

// ---------------------------------------------------------------------------------------------
// Raw documents, chunks, vectors, facet assignments and links

std::string_view label(TargetKind kind) {
    // These words are stored in target_kind, which is part of the facet assignment key. Changing
    // one would leave the stored rows under the old word, and new writes would add rows beside
    // them.
    return kind == TargetKind::chunk ? "chunk" : "doc";
}

// Inserts the document or rewrites it under the same id. An empty nanoid and an absent summary
// keep what is stored, so an ingest that does not know them loses nothing; an absent language or
// source reference clears the column.
void upsertDocumentRaw(const Database& db, const DocumentRawSpec& spec, StatementCache* cache) {
    StmtLease lease(db, cache, kUpsertDocumentSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, spec.workspace_id)
        .bindText(2, spec.collection_id)
        .bindUint64(3, spec.doc_id)
        .bindText(4, spec.doc_nanoid)
        .bindText(5, spec.content)
        .bindOptionalText(6, spec.language)
        .bindOptionalText(7, spec.source_ref)
        .bindOptionalText(8, spec.summary)
        .bindText(9, spec.metadata_json);
    stmt.stepDone();
}

// Chunks are addressed by their index within the document. Writing a document again with fewer
// chunks overwrites the first ones and leaves the rest, which deleteChunksFrom is there to remove.
void upsertChunkRaw(const Database& db, const ChunkRawSpec& spec, StatementCache* cache) {
    StmtLease lease(db, cache, kUpsertChunkSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, spec.workspace_id)
        .bindText(2, spec.collection_id)
        .bindUint64(3, spec.doc_id)
        .bindInt64(4, spec.chunk_index)
        .bindText(5, spec.content)
        .bindOptionalText(6, spec.language)
        .bindOptionalUint64(7, spec.offset_start)
        .bindOptionalUint64(8, spec.offset_end)
        .bindOptionalText(9, spec.strategy)
        .bindOptionalUint64(10, spec.token_count)
        .bindOptionalInt64(11, asOptionalInt64(spec.parent_chunk_index))
        .bindText(12, spec.metadata_json);
    stmt.stepDone();
}

// Runs four deletes with the same four parameters, so the SQL texts have to keep the same
// numbering. They are separate statements: if one fails, the earlier deletes stand unless the
// caller has a transaction open.
void deleteChunksFrom(const Database& db, std::string_view workspace_id,
                      std::string_view collection_id, std::uint64_t doc_id,
                      std::uint32_t first_index, StatementCache* cache) {
    // Foreign keys are checked at each statement's end: the rows that reference a chunk go
    // before the chunk itself.
    for (const std::string_view text :
         {sql::kDeleteEntityChunksFromSql, sql::kDeleteChunkVectorsFromSql,
          sql::kDeleteChunkFacetsFromSql, sql::kDeleteChunksFromSql}) {
        // The lease ends with each pass of the loop, so the statement is back in the cache before
        // the next one is taken.
        StmtLease lease(db, cache, text);
        Statement& stmt = lease.stmt();
        stmt.bindText(1, workspace_id)
            .bindText(2, collection_id)
            .bindUint64(3, doc_id)
            .bindInt64(4, first_index);
        stmt.stepDone();
    }
}

// Narrowed by namespace and source, so that a writer can withdraw its own facets before writing
// new ones. An upsert replaces the source of an existing row, so the match goes by whoever wrote
// the row last.
void deleteWriterChunkFacets(const Database& db, std::string_view workspace_id,
                             std::string_view collection_id, std::uint64_t doc_id,
                             std::string_view namespace_, std::string_view source,
                             StatementCache* cache) {
    StmtLease lease(db, cache, sql::kDeleteWriterChunkFacetsSql);
    lease.stmt()
        .bindText(1, workspace_id)
        .bindText(2, collection_id)
        .bindUint64(3, doc_id)
        .bindText(4, namespace_)
        .bindText(5, source)
        .stepDone();
}

// The spec's chunk index is not used here. The dimension is stored as given and is not compared
// with the length of the blob, so the caller has to keep the two in step.
void upsertDocumentVector(const Database& db, const VectorSpec& spec, StatementCache* cache) {
    StmtLease lease(db, cache, kUpsertDocumentVectorSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, spec.workspace_id)
        .bindText(2, spec.collection_id)
        .bindUint64(3, spec.doc_id)
        .bindInt64(4, spec.dim)
        .bindBlob(5, spec.embedding_blob);
    stmt.stepDone();
}

void upsertChunkVector(const Database& db, const VectorSpec& spec, StatementCache* cache) {
    // VectorSpec is shared with document vectors, where the index may be absent. Here it is part
    // of the key and is dereferenced below, so it is required before a statement is leased.
    if (!spec.chunk_index) {
        raise(Error::BindFailed, "chunk vector without a chunk index");
    }
    StmtLease lease(db, cache, kUpsertChunkVectorSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, spec.workspace_id)
        .bindText(2, spec.collection_id)
        .bindUint64(3, spec.doc_id)
        .bindInt64(4, *spec.chunk_index)
        .bindInt64(5, spec.dim)
        .bindBlob(6, spec.embedding_blob);
    stmt.stepDone();
}

void upsertFacetAssignmentRaw(const Database& db, const FacetAssignmentRawSpec& spec,
                              StatementCache* cache) {
    StmtLease lease(db, cache, kUpsertFacetAssignmentSql);
    Statement& stmt = lease.stmt();
    // A target without a chunk index is stored as -1 and not as NULL. The column is part of the
    // conflict key, and SQLite treats NULLs in a unique index as different from each other, so
    // with NULL a second write of the same document facet would add a row instead of updating the
    // first.
    stmt.bindText(1, spec.workspace_id)
        .bindText(2, spec.collection_id)
        .bindText(3, label(spec.target_kind))
        .bindUint64(4, spec.doc_id)
        .bindInt64(5, spec.chunk_index ? static_cast<std::int64_t>(*spec.chunk_index) : -1)
        .bindText(6, spec.ontology_id)
        .bindText(7, spec.namespace_)
        .bindText(8, spec.dimension)
        .bindText(9, spec.value)
        .bindOptionalInt64(10, asOptionalInt64(spec.value_id))
        .bindDouble(11, spec.weight)
        .bindOptionalText(12, spec.source);
    stmt.stepDone();
}

// The chunk indexes are optional at both ends, so a link may join whole documents, chunks or one
// of each. They may be NULL here, unlike in facet assignments, because they are not part of this
// table's conflict key.
void upsertDocumentLinkRaw(const Database& db, const DocumentLinkRawSpec& spec,
                           StatementCache* cache) {
    StmtLease lease(db, cache, kUpsertDocumentLinkSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, spec.workspace_id)
        .bindUint64(2, spec.link_id)
        .bindText(3, spec.ontology_id)
        .bindText(4, spec.edge_type)
        .bindText(5, spec.source_collection_id)
        .bindUint64(6, spec.source_doc_id)
        .bindOptionalInt64(7, asOptionalInt64(spec.source_chunk_index))
        .bindText(8, spec.target_collection_id)
        .bindUint64(9, spec.target_doc_id)
        .bindOptionalInt64(10, asOptionalInt64(spec.target_chunk_index))
        .bindDouble(11, spec.weight)
        .bindText(12, spec.metadata_json)
        .bindOptionalText(13, spec.source);
    stmt.stepDone();
}

// The target is a URI and not a document id, so just the source end names a collection, a document
// and perhaps a chunk.
void upsertExternalLinkRaw(const Database& db, const ExternalLinkRawSpec& spec,
                           StatementCache* cache) {
    StmtLease lease(db, cache, kUpsertExternalLinkSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, spec.workspace_id)
        .bindUint64(2, spec.link_id)
        .bindText(3, spec.source_collection_id)
        .bindUint64(4, spec.source_doc_id)
        .bindOptionalInt64(5, asOptionalInt64(spec.source_chunk_index))
        .bindText(6, spec.target_uri)
        .bindText(7, spec.edge_type)
        .bindDouble(8, spec.weight)
        .bindText(9, spec.metadata_json);
    stmt.stepDone();
}

// Proposes an id for upsertExternalLinkRaw within one workspace. Nothing is reserved, so the read
// and the insert need one transaction; otherwise two writers can get the same id and the second
// would rewrite the first one's link.
std::uint64_t nextExternalLinkId(const Database& db, std::string_view workspace_id) {
    Statement stmt(db, sql::kNextExternalLinkIdSql);
    stmt.bindText(1, workspace_id);
    stmt.stepRow();
    // SQLite turns an integer sum past 9223372036854775807 into a float. Read as an integer it
    // would come back as that largest id, which is already taken, so the column's type is tested
    // before its value.
    if (stmt.columnType(0) != SQLITE_INTEGER) {
        raise(Error::Overflow, "no external link id is left after the largest one");
    }
    const std::int64_t next = stmt.columnInt64(0);
    // Also guards the cast below: a next id of -4 would become 18446744073709551612 as an unsigned
    // number.
    if (next < 1) {
        raise(Error::ValueOutOfRange, "the workspace holds a negative external link id");
    }
    return static_cast<std::uint64_t>(next);
}

// Searches by nanoid alone, with no workspace to narrow it, and returns the workspace and
// collection along with the document id, so the caller learns where the document lives. An unknown
// nanoid gives an empty result.
std::optional<DocLookup> lookupDocByNanoid(const Database& db, std::string_view doc_nanoid) {
    // The empty text marks documents that have no nanoid; it addresses none of them.
    if (doc_nanoid.empty()) {
        return std::nullopt;
    }
    Statement stmt(db, sql::kLookupDocByNanoidSql);
    stmt.bindText(1, doc_nanoid);
    if (!stmt.step()) {
        return std::nullopt;
    }
    // The row exists but cannot be addressed without both ids, so it is reported as an error and
    // not as a miss.
    if (stmt.columnIsNull(0) || stmt.columnIsNull(1)) {
        raise(Error::MissingRow, "document row without workspace or collection id");
    }
    // The texts are copied into the result, since the statement that holds them is destroyed on
    // return.
    return DocLookup{
        .workspace_id = stmt.columnText(0),
        .collection_id = stmt.columnText(1),
        .doc_id = static_cast<std::uint64_t>(stmt.columnInt64(2)),
    };
}

// ---------------------------------------------------------------------------------------------
// Raw entities, aliases, relations and relation properties

std::string_view label(RelationPropertyValueType type) {
    // The words are stored in value_type, so existing rows depend on their spelling. Without a
    // default branch, a compiler that checks switches over enums can point out an enumerator added
    // later and not handled here.
    switch (type) {
    case RelationPropertyValueType::text:
        return "text";
    case RelationPropertyValueType::number:
        return "number";
    case RelationPropertyValueType::percentage_bp:
        return "percentage_bp";
    case RelationPropertyValueType::money_minor:
        return "money_minor";
    case RelationPropertyValueType::date_unix:
        return "date_unix";
    case RelationPropertyValueType::doc_ref:
        return "doc_ref";
    case RelationPropertyValueType::uri:
        return "uri";
    }
    // Reached only by a number cast to the enum that matches none of the cases above.
    return "text";
}

// Prepares all nine statements at once, so the tables have to exist when the cache is built, and a
// statement that cannot be prepared makes the construction fail. The statements belong to this
// connection, so the cache has to be destroyed before the connection is closed.
RawGraphUpsertCache::RawGraphUpsertCache(const Database& db)
    : entity_select_by_external(db, sql::kEntitySelectByExternalSql),
      entity_select_by_natural(db, sql::kEntitySelectByNaturalSql),
      entity_update_by_id(db, sql::kEntityUpdateByIdSql),
      entity_upsert_insert(db, kEntityUpsertInsertSql),
      entity_ensure_insert(db, kEntityEnsureInsertSql),
      relation_select_by_external(db, sql::kRelationSelectByExternalSql),
      relation_select_by_natural(db, sql::kRelationSelectByNaturalSql),
      relation_update_by_id(db, sql::kRelationUpdateByIdSql),
      relation_upsert_insert(db, kRelationUpsertInsertSql) {}

// Borrows the given statement or, when there is none or it holds no prepared handle, prepares the
// SQL itself. A borrowed statement is not checked against the SQL text, so the slot and the text
// passed together have to match.
StmtLease::StmtLease(const Database& db, Statement* cached, std::string_view sql) {
    if (cached == nullptr || cached->raw() == nullptr) {
        owned_.emplace(db, sql);
        // stmt_ points into the lease's own member, so it is valid only while the lease stays
        // where it was built.
        stmt_ = &*owned_;
        return;
    }
    // No flag marks the statement as taken here. Two live leases on one slot would reset each
    // other's statement, so each user of RawGraphUpsertCache has to let its lease end before the
    // same slot is leased again.
    acquire(db, *cached);
}

void StmtLease::acquire(const Database& db, Statement& cached) {
    // A cached statement of another connection would silently read and write that database.
    if (sqlite3_db_handle(cached.raw()) != db.handle()) {
        raise(Error::PrepareFailed, "statement cache belongs to another connection");
    }
    // A reset must come before new bindings, because SQLite refuses to bind to a statement that is
    // in the middle of a run.
    if (sqlite3_reset(cached.raw()) != SQLITE_OK) {
        raise(Error::StepFailed, sqlite3_errmsg(db.handle()));
    }
    // Resetting keeps the old bindings. Clearing them makes a parameter that the next user leaves
    // out NULL and not the previous row's value.
    if (sqlite3_clear_bindings(cached.raw()) != SQLITE_OK) {
        raise(Error::BindFailed, sqlite3_errmsg(db.handle()));
    }
    // Set last, so the lease refers to the statement only once it is ready for binding.
    stmt_ = &cached;
}

// Leases by SQL text: the first use prepares the statement and stores it, later uses find it
// again. A null cache gives a private statement that lasts as long as the lease.
StmtLease::StmtLease(const Database& db, StatementCache* cache, std::string_view sql) {
    if (cache == nullptr) {
        owned_.emplace(db, sql);
        stmt_ = &*owned_;
        return;
    }
    auto found = cache->entries_.find(sql);
    if (found == cache->entries_.end()) {
        // The text is copied into the key, as the caller's view may not live as long as the cache.
        // The statement is prepared before the entry is added, so SQL that cannot be prepared
        // leaves no empty entry behind.
        found = cache->entries_
                    .try_emplace(std::string(sql), StatementCache::Entry{Statement(db, sql), false})
                    .first;
    } else if (found->second.leased) {
        // The same SQL is already in use further up the call chain. Sharing the statement would
        // reset it under the outer user, so the inner one gets a statement of its own, which is
        // not cached.
        owned_.emplace(db, sql);
        stmt_ = &*owned_;
        return;
    }
    StatementCache::Entry& entry = found->second;
    acquire(db, entry.statement);
    // Set only after acquire has succeeded. If acquire throws, the destructor does not run for the
    // unfinished lease, and a flag set earlier would stay set and shut the entry out of use for
    // good.
    entry.leased = true;
    // Keeps the address of the flag for the destructor. Other leases may add entries in the
    // meantime, so the cache's container must not move its existing entries.
    leased_ = &entry.leased;
}

// Frees the entry and resets a borrowed statement, so that the next user finds it idle. The reset
// matters for lookups: stepId stops at the first row, and an unfinished select would keep its read
// of the database open.
StmtLease::~StmtLease() {
    if (leased_ != nullptr) {
        *leased_ = false;
    }
    if (owned_) {
        return; // finalised by the Statement's destructor
    }
    // Release failures are ignored: the next acquire resets the statement again and reports.
    if (sqlite3_reset(stmt_->raw()) == SQLITE_OK) {
        // Drops the last row's values as well, so that an idle cached statement does not hold on
        // to a large content or embedding.
        sqlite3_clear_bindings(stmt_->raw());
    }
}

// The strict form of the lookup: a miss raises NotFound. The upserts below use it to read back the
// row they have just inserted.
std::uint64_t selectEntityRawIdByExternalIdWith(const Database& db, RawGraphUpsertCache* cache,
                                                std::string_view workspace_id,
                                                std::string_view external_id) {
    return requireFound(findEntityByExternal(db, cache, workspace_id, external_id));
}

std::uint64_t selectEntityRawIdByNaturalKeyWith(const Database& db, RawGraphUpsertCache* cache,
                                                std::string_view workspace_id,
                                                std::string_view entity_type,
                                                std::string_view name) {
    return requireFound(findEntityByNatural(db, cache, workspace_id, entity_type, name));
}

// The spec's external id is not bound, and neither is its workspace. An entity found by its
// natural key therefore gets new data here but is not given the spec's external id by this call.
void updateEntityRawAutoByIdWith(const Database& db, RawGraphUpsertCache* cache,
                                 std::uint64_t entity_id, const EntityRawAutoSpec& spec) {
    StmtLease lease(db, slot(cache, &RawGraphUpsertCache::entity_update_by_id),
                    sql::kEntityUpdateByIdSql);
    lease.stmt()
        .bindUint64(1, entity_id)
        .bindText(2, spec.ontology_id)
        .bindText(3, spec.entity_type)
        .bindText(4, spec.name)
        .bindDouble(5, spec.confidence)
        .bindText(6, spec.metadata_json);
    lease.stmt().stepDone();
}

void insertEntityRawAutoWith(const Database& db, RawGraphUpsertCache* cache,
                             const EntityRawAutoSpec& spec, EntityInsertKind kind) {
    // One flag picks both the cache slot and the SQL text. The two choices have to agree, because
    // a cached statement is run without comparing it with the text.
    const bool ensure = kind == EntityInsertKind::ensure;
    StmtLease lease(db,
                    slot(cache, ensure ? &RawGraphUpsertCache::entity_ensure_insert
                                       : &RawGraphUpsertCache::entity_upsert_insert),
                    ensure ? kEntityEnsureInsertSql : kEntityUpsertInsertSql);
    // Both insert texts number their parameters alike, which lets one chain of bindings serve
    // either kind.
    lease.stmt()
        .bindText(1, spec.workspace_id)
        .bindText(2, spec.ontology_id)
        .bindText(3, spec.external_id)
        .bindText(4, spec.entity_type)
        .bindText(5, spec.name)
        .bindDouble(6, spec.confidence)
        .bindText(7, spec.metadata_json);
    lease.stmt().stepDone();
}

// Resolves the entity by external id, then by type and name, and updates the row it finds;
// otherwise it inserts. If row 7 is the city "Oslo" with external id "c1", a spec for the city
// "Oslo" with external id "c2" updates row 7 and returns 7, so two external ids can lead to one
// entity.
std::uint64_t upsertEntityRawAutoWith(const Database& db, RawGraphUpsertCache* cache,
                                      const EntityRawAutoSpec& spec) {
    auto id = findEntityByExternal(db, cache, spec.workspace_id, spec.external_id);
    if (!id) {
        id = findEntityByNatural(db, cache, spec.workspace_id, spec.entity_type, spec.name);
    }
    if (id) {
        updateEntityRawAutoByIdWith(db, cache, *id, spec);
        return *id;
    }
    insertEntityRawAutoWith(db, cache, spec, EntityInsertKind::upsert);
    // The id is read back and not taken from the last insert, since the statement may have updated
    // an existing row, and an update does not set SQLite's last insert id.
    return selectEntityRawIdByExternalIdWith(db, cache, spec.workspace_id, spec.external_id);
}

// Takes the same two lookups as the upsert but returns a found entity unchanged, so the spec's
// confidence and metadata count only for a new row.
std::uint64_t ensureEntityRawAutoWith(const Database& db, RawGraphUpsertCache* cache,
                                      const EntityRawAutoSpec& spec) {
    if (auto id = findEntityByExternal(db, cache, spec.workspace_id, spec.external_id)) {
        return *id;
    }
    if (auto id = findEntityByNatural(db, cache, spec.workspace_id, spec.entity_type, spec.name)) {
        return *id;
    }
    insertEntityRawAutoWith(db, cache, spec, EntityInsertKind::ensure);
    // Also settles an insert that did nothing. If the row in the way has the same external id, its
    // id is returned; if it clashed under another external id, the lookup misses and raises
    // NotFound.
    return selectEntityRawIdByExternalIdWith(db, cache, spec.workspace_id, spec.external_id);
}

std::uint64_t ensureEntityRawAutoCached(const Database& db, RawGraphUpsertCache& cache,
                                        const EntityRawAutoSpec& spec) {
    return ensureEntityRawAutoWith(db, &cache, spec);
}

// Differs from upsertEntityRawAutoWith in the second step: a match by type and name is refused
// instead of merged. It suits an import, where an external id is the entity's identity and two ids
// must not end up on one row.
std::uint64_t upsertEntityRawByExternalIdStrict(const Database& db, const EntityRawAutoSpec& spec,
                                                RawGraphUpsertCache* cache) {
    if (auto id = findEntityByExternal(db, cache, spec.workspace_id, spec.external_id)) {
        updateEntityRawAutoByIdWith(db, cache, *id, spec);
        return *id;
    }
    // The external id is already known to be missing at this point, so a row found here was stored
    // under another identity. Nothing has been written yet when the error is raised.
    if (auto id = findEntityByNatural(db, cache, spec.workspace_id, spec.entity_type, spec.name)) {
        std::string message = "bundle import: entity external_id '";
        message.append(spec.external_id)
            .append("' is new, but workspace '")
            .append(spec.workspace_id)
            .append("' already has a '")
            .append(spec.entity_type)
            .append("' named '")
            .append(spec.name)
            .append("' (entity_id ")
            .append(std::to_string(*id))
            .append(") under a different identity; refusing to merge them");
        diagnostics::warning(message);
        raise(Error::EntityNaturalKeyCollision, message);
    }
    insertEntityRawAutoWith(db, cache, spec, EntityInsertKind::upsert);
    return selectEntityRawIdByExternalIdWith(db, cache, spec.workspace_id, spec.external_id);
}

std::uint64_t upsertEntityRawAuto(const Database& db, const EntityRawAutoSpec& spec) {
    return upsertEntityRawAutoWith(db, nullptr, spec);
}

// Raises NotFound on a miss, as for entities; upsertRelationRawAutoWith relies on it to return the
// id of a new relation.
std::uint64_t selectRelationRawIdByExternalIdWith(const Database& db, RawGraphUpsertCache* cache,
                                                  std::string_view workspace_id,
                                                  std::string_view external_id) {
    return requireFound(findRelationByExternal(db, cache, workspace_id, external_id));
}

std::uint64_t selectRelationRawIdByNaturalKeyWith(const Database& db, RawGraphUpsertCache* cache,
                                                  const RelationRawAutoSpec& spec) {
    return requireFound(findRelationByNatural(db, cache, spec));
}

// As with entities, the spec's external id and workspace are not bound. The endpoints and validity
// bounds are, so a relation found by its external id can be moved to other entities without
// changing its row id.
void updateRelationRawAutoByIdWith(const Database& db, RawGraphUpsertCache* cache,
                                   std::uint64_t relation_id, const RelationRawAutoSpec& spec) {
    StmtLease lease(db, slot(cache, &RawGraphUpsertCache::relation_update_by_id),
                    sql::kRelationUpdateByIdSql);
    lease.stmt()
        .bindUint64(1, relation_id)
        .bindText(2, spec.ontology_id)
        .bindText(3, spec.edge_type)
        .bindUint64(4, spec.source_entity_id)
        .bindUint64(5, spec.target_entity_id)
        .bindOptionalText(6, spec.valid_from)
        .bindOptionalText(7, spec.valid_to)
        .bindDouble(8, spec.confidence)
        .bindText(9, spec.metadata_json);
    lease.stmt().stepDone();
}

// Relations have a single kind of insert, one that updates on a clash of external ids; there is no
// "ensure" variant that leaves an existing relation alone.
void insertRelationRawAutoWith(const Database& db, RawGraphUpsertCache* cache,
                               const RelationRawAutoSpec& spec) {
    StmtLease lease(db, slot(cache, &RawGraphUpsertCache::relation_upsert_insert),
                    kRelationUpsertInsertSql);
    lease.stmt()
        .bindText(1, spec.workspace_id)
        .bindText(2, spec.ontology_id)
        .bindText(3, spec.external_id)
        .bindText(4, spec.edge_type)
        .bindUint64(5, spec.source_entity_id)
        .bindUint64(6, spec.target_entity_id)
        .bindOptionalText(7, spec.valid_from)
        .bindOptionalText(8, spec.valid_to)
        .bindDouble(9, spec.confidence)
        .bindText(10, spec.metadata_json);
    lease.stmt().stepDone();
}

// The external id is tried first because it holds even when the edge has changed: with the same
// external id, a new target moves the relation. The natural key then catches the same edge
// arriving under another external id and updates that row, so no duplicate is added.
std::uint64_t upsertRelationRawAutoWith(const Database& db, RawGraphUpsertCache* cache,
                                        const RelationRawAutoSpec& spec) {
    auto id = findRelationByExternal(db, cache, spec.workspace_id, spec.external_id);
    if (!id) {
        id = findRelationByNatural(db, cache, spec);
    }
    if (id) {
        updateRelationRawAutoByIdWith(db, cache, *id, spec);
        return *id;
    }
    insertRelationRawAutoWith(db, cache, spec);
    return selectRelationRawIdByExternalIdWith(db, cache, spec.workspace_id, spec.external_id);
}

std::uint64_t upsertRelationRawAutoCached(const Database& db, RawGraphUpsertCache& cache,
                                          const RelationRawAutoSpec& spec) {
    return upsertRelationRawAutoWith(db, &cache, spec);
}

std::uint64_t upsertRelationRawAuto(const Database& db, const RelationRawAutoSpec& spec) {
    return upsertRelationRawAutoWith(db, nullptr, spec);
}

// Adds another term for an entity that already has a row id, so the entity has to be resolved or
// inserted first. Terms are compared as stored, with no change of case or spacing here.
void upsertEntityAliasRaw(const Database& db, const EntityAliasRawSpec& spec,
                          StatementCache* cache) {
    StmtLease lease(db, cache, kUpsertAliasSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, spec.workspace_id)
        .bindUint64(2, spec.entity_id)
        .bindText(3, spec.term)
        .bindDouble(4, spec.confidence);
    stmt.stepDone();
}

// The value type is not compared with the value columns that are filled; the caller has to set the
// column its type is read from. Columns left absent are sent too and overwrite an earlier value.
void upsertRelationPropertyRaw(const Database& db, const RelationPropertyRawSpec& spec,
                               StatementCache* cache) {
    StmtLease lease(db, cache, kUpsertRelationPropertySql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, spec.workspace_id)
        .bindUint64(2, spec.relation_id)
        .bindText(3, spec.property_key)
        .bindText(4, label(spec.value_type))
        .bindOptionalText(5, spec.value_text)
        .bindOptionalDouble(6, spec.value_number)
        .bindOptionalInt64(7, spec.value_integer)
        .bindOptionalUint64(8, spec.ref_doc_id)
        .bindOptionalText(9, spec.currency);
    stmt.stepDone();
}

// Both ends are given by id, the document by collection and document id together. An absent role
// overwrites a stored one, so a caller that wants to keep the role has to send it again.
void linkEntityDocumentRaw(const Database& db, const EntityDocumentRawSpec& spec,
                           StatementCache* cache) {
    StmtLease lease(db, cache, kLinkEntityDocumentSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, spec.workspace_id)
        .bindUint64(2, spec.entity_id)
        .bindText(3, spec.collection_id)
        .bindUint64(4, spec.doc_id)
        .bindOptionalText(5, spec.role)
        .bindDouble(6, spec.confidence);
    stmt.stepDone();
}

// The chunk index is required here, unlike in links and facet assignments. deleteChunksFrom
// removes these rows ahead of the chunks they refer to, so they have to be written again after a
// document is cut into chunks anew.
void linkEntityChunkRaw(const Database& db, const EntityChunkRawSpec& spec, StatementCache* cache) {
    StmtLease lease(db, cache, kLinkEntityChunkSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, spec.workspace_id)
        .bindUint64(2, spec.entity_id)
        .bindText(3, spec.collection_id)
        .bindUint64(4, spec.doc_id)
        .bindInt64(5, spec.chunk_index)
        .bindOptionalText(6, spec.role)
        .bindDouble(7, spec.confidence);
    stmt.stepDone();
}

} // namespace collections_sqlite
