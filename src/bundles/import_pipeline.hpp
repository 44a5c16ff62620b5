// The rebuild of what is derived from a workspace's raw records: the runtime graph (entities,
// aliases, relations, their properties, document and chunk links, adjacency bitmaps and degrees)
// and, for one collection, its search index rows and facet postings.
//
// A Pipeline is the context of one call: it borrows the connection and holds no rows in memory
// beyond the current one (the facet pass keeps the assignments of one document). Each pass takes
// a facet_sqlite::Transaction guard: on an autocommit connection it commits on its own and rolls
// back on failure; inside a caller's transaction it joins it and leaves commit or rollback to the
// caller. Single-threaded, on the caller's connection. Failures raise `Failure`.
#pragma once

#include "store/facet_sqlite.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace import_pipeline {

namespace sql {

#define QF_WS_ENTITIES "entity_id IN (SELECT entity_id FROM graph_entity WHERE workspace_id = ?1)"

// One statement of the graph purge. An optional one is skipped when it cannot be prepared (its
// table is missing from an older database); once prepared it must succeed.
struct PurgeStatement {
    std::string_view sql;
    bool optional = false;
};

// The relation and entity rows go last: the statements before them select through them.
inline constexpr std::array<PurgeStatement, 11> kPurgeStatements{{
    {"DELETE FROM graph_lj_out WHERE " QF_WS_ENTITIES, false},
    {"DELETE FROM graph_lj_in WHERE " QF_WS_ENTITIES, false},
    {"DELETE FROM graph_entity_alias WHERE " QF_WS_ENTITIES, false},
    {"DELETE FROM graph_entity_degree WHERE " QF_WS_ENTITIES, false},
    {"DELETE FROM graph_entity_chunk WHERE workspace_id = ?1", true},
    {"DELETE FROM graph_entity_document WHERE " QF_WS_ENTITIES, true},
    {"DELETE FROM graph_rule_evaluations WHERE workspace_id = ?1", true},
    {"DELETE FROM graph_rule_events WHERE workspace_id = ?1", true},
    {"DELETE FROM graph_relation_property WHERE relation_id IN (SELECT relation_id FROM "
     "graph_relation WHERE workspace_id = ?1)",
     false},
    {"DELETE FROM graph_relation WHERE workspace_id = ?1", false},
    {"DELETE FROM graph_entity WHERE workspace_id = ?1", false},
}};

#undef QF_WS_ENTITIES

inline constexpr std::string_view kRawEntitiesSql =
    "SELECT entity_id, entity_type, name, confidence, metadata_json FROM entities_raw WHERE "
    "workspace_id = ?1 ORDER BY entity_id";
inline constexpr std::string_view kRawAliasesSql =
    "SELECT entity_id, term, confidence FROM entity_aliases_raw WHERE workspace_id = ?1 ORDER BY "
    "entity_id, term";
inline constexpr std::string_view kRawRelationsSql =
    "SELECT relation_id, edge_type, source_entity_id, target_entity_id, unixepoch(valid_from), "
    "unixepoch(valid_to), confidence, metadata_json FROM relations_raw WHERE workspace_id = ?1 "
    "ORDER BY relation_id";
inline constexpr std::string_view kDeleteDocumentLinksSql =
    "DELETE FROM graph_entity_document WHERE table_id = ?1 AND entity_id IN (SELECT entity_id "
    "FROM graph_entity WHERE workspace_id = ?2)";
// One row per (entity, document) over every collection: the bare `role` beside the single MAX()
// comes from the row that holds the highest confidence.
inline constexpr std::string_view kRawDocumentLinksSql =
    "SELECT entity_id, doc_id, role, MAX(confidence) FROM entity_documents_raw WHERE "
    "workspace_id = ?1 GROUP BY entity_id, doc_id ORDER BY entity_id, doc_id";
inline constexpr std::string_view kDeleteChunkLinksSql =
    "DELETE FROM graph_entity_chunk WHERE workspace_id = ?1";
inline constexpr std::string_view kRawChunkLinksSql =
    "SELECT entity_id, collection_id, doc_id, chunk_index, role, MAX(confidence) FROM "
    "entity_chunks_raw WHERE workspace_id = ?1 GROUP BY entity_id, collection_id, doc_id, "
    "chunk_index ORDER BY entity_id, collection_id, doc_id, chunk_index";

// The workspace's answer artifacts whose legacy reference names a graph entity by id
// ("graph_entity:<id>", in the canonical digits), with the id and, when one of the workspace's
// entities holds it, that entity's key (NULLs when none does). The artifacts side leads so that
// the cost follows the workspace's artifacts.
inline constexpr std::string_view kArtifactEntityRefsSql =
    "SELECT a.artifact_id, a.legacy_ref, CAST(substr(a.legacy_ref, 14) AS INTEGER), "
    "e.entity_type, e.name FROM loomcore_answer_artifacts a "
    "LEFT JOIN graph_entity e ON e.entity_id = CAST(substr(a.legacy_ref, 14) AS INTEGER) AND "
    "e.workspace_id = ?1 "
    "WHERE a.workspace_id = ?1 AND substr(a.legacy_ref, 1, 13) = 'graph_entity:' AND "
    "a.legacy_ref = 'graph_entity:' || CAST(substr(a.legacy_ref, 14) AS INTEGER)";
inline constexpr std::string_view kEntityIdOfKeySql =
    "SELECT entity_id FROM graph_entity WHERE workspace_id = ?1 AND entity_type = ?2 AND name = ?3";
inline constexpr std::string_view kLegacyRefHolderIdSql =
    "SELECT artifact_id FROM loomcore_answer_artifacts WHERE legacy_ref = ?1";
inline constexpr std::string_view kSetLegacyRefSql =
    "UPDATE loomcore_answer_artifacts SET legacy_ref = ?2 WHERE artifact_id = ?1";

inline constexpr std::string_view kRawDocumentsSql =
    "SELECT doc_id, content, COALESCE(language, 'english') FROM documents_raw WHERE "
    "workspace_id = ?1 AND collection_id = ?2 ORDER BY doc_id";
inline constexpr std::string_view kRawDocumentAssignmentsSql =
    "SELECT doc_id, namespace, dimension, value FROM facet_assignments_raw WHERE workspace_id = "
    "?1 AND collection_id = ?2 AND target_kind = 'doc' ORDER BY doc_id";
inline constexpr std::string_view kNextFacetIdSql =
    "SELECT COALESCE(MAX(facet_id), 0) + 1 FROM facet_definitions WHERE table_id = ?1";

} // namespace sql

// A legacy reference that a write cleared, and the artifact that held it.
struct ClearedLegacyRef {
    std::string artifact_id;
    std::string legacy_ref;
};

// One warning line for a write's cleared references: `lead`, then how many were cleared and
// `reason`, then the first few by artifact id. One line, however many: a workspace may hold
// thousands of artifacts.
void warnClearedLegacyRefs(std::string_view lead, std::string_view reason,
                           std::vector<ClearedLegacyRef> cleared);

// One pending facet value of the document being read.
struct FacetAssignment {
    std::string facet_name;
    std::string facet_value;
    std::uint32_t facet_id = 0;
};

struct Pipeline {
    // Borrowed; must outlive the pipeline.
    const facet_sqlite::Database& db;
    // Required by every operation below (InvalidArguments when absent).
    std::optional<std::string> workspace_id;
    // Required by the document and facet passes.
    std::optional<std::string> collection_id;

    // Throws the workspace's runtime graph away and projects it again from the raw records under
    // their raw ids, in one transaction. With a table id, document links are built for that table
    // from the raw links of every collection; without, none remain. Returns the number of rows
    // written: entities, aliases, relations, relation properties changed, document and chunk
    // links.
    //
    // An answer artifact of the workspace whose legacy reference "graph_entity:<id>" names one of
    // its entities follows that entity (same type and name) to its new id. A reference never
    // comes to name another entity: one whose new text an artifact outside the move holds is
    // cleared (NULL), and so is one whose entity is not projected again, or one that named no
    // entity, while its id now names an entity; a reference whose id no entity holds after the
    // rebuild stays. One warning line counts the cleared references.
    //
    // Raises ValueOutOfRange (an id outside 32 bits, a negative document id), MissingRow (a NULL
    // required text), CrossWorkspaceRelation (an endpoint that is no entity of the workspace),
    // WorkspaceMismatch (an id that another workspace's graph holds, or a raw link or alias
    // naming another workspace's entity) and the statement errors; the graph is then as before
    // when the call began the transaction.
    std::uint64_t
    reindexGraphWithDocumentTable(std::optional<std::uint64_t> document_table_id) const;

    // Runs the eleven purge statements for the workspace, skipping optional ones whose table is
    // missing. Joins the caller's transaction.
    void purgeWorkspaceGraph() const;

    // Brings the search rows of every document of the collection up to date (for a table with a
    // search sync trigger; otherwise nothing is written). Returns the number of documents read.
    std::uint64_t reindexBm25(std::uint64_t table_id) const;

    // Queues +1 for every document-level facet assignment of the collection, defining new facets
    // as it goes, and merges the table's deltas once at the end. Returns the assignments read.
    std::uint64_t reindexFacets(std::uint64_t table_id) const;

    const std::string& workspace() const;
    const std::string& collection() const;
};

// Queues the pending assignments of one document as +1 deltas and empties the list (its capacity
// is kept). Never merges.
void flushFacetGroup(const Pipeline& pipeline, std::uint64_t table_id, std::uint64_t doc_id,
                     std::vector<FacetAssignment>& pending);

} // namespace import_pipeline
