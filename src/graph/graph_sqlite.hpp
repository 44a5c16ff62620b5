// The knowledge graph held in SQLite: single-row writes and checks on the graph tables and the
// column readers the other graph modules share.
//
// Everything runs on the caller's connection and thread. Writes open no transaction of their own
// (they join the caller's). Statements live for one call, except that the row writers given a
// collections_sqlite::StatementCache lease theirs from it (a bundle load prepares each once).
// Failures raise `Failure`.
#pragma once

#include "graph/graph_store.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace graph_sqlite {

// The texts of the statements whose query plans the tests check; the module runs exactly these.
namespace sql {

// Entity and relation ids are keys of the whole database, while their rows belong to one
// workspace: the full upserts replace a row only when it is absent or already of the same
// workspace (no row changed means another workspace holds the id, WorkspaceMismatch).
inline constexpr std::string_view kUpsertEntityFullSql =
    "INSERT OR REPLACE INTO graph_entity(entity_id, workspace_id, entity_type, name, confidence, "
    "metadata_json, deprecated_at) SELECT ?1, ?2, ?3, ?4, ?5, ?6, NULL WHERE NOT EXISTS (SELECT 1 "
    "FROM graph_entity WHERE entity_id = ?1 AND workspace_id <> ?2)";
inline constexpr std::string_view kUpsertRelationFullSql =
    "INSERT OR REPLACE INTO graph_relation(relation_id, workspace_id, relation_type, source_id, "
    "target_id, valid_from_unix, valid_to_unix, confidence, metadata_json, deprecated_at) SELECT "
    "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL WHERE NOT EXISTS (SELECT 1 FROM graph_relation "
    "WHERE relation_id = ?1 AND workspace_id <> ?2)";

// The latest successful execution run on any relation that starts or ends at entity ?1: what
// the confidence decay of every matched coverage gap reads.
inline constexpr std::string_view kLatestSuccessfulRunSql =
    "SELECT MAX(er.created_at_unix) FROM graph_relation r JOIN graph_execution_run er ON "
    "er.id = r.run_id WHERE (r.source_id = ?1 OR r.target_id = ?1) AND er.outcome = "
    "'success'";

} // namespace sql

// ---------------------------------------------------------------------------------------------
// Column readers

// An id column as an unsigned 32-bit id. Raises ValueOutOfRange outside 0..4294967295.
std::uint32_t columnU32(const facet_sqlite::Statement& stmt, int index);
// A copy of a text column. Raises MissingRow for NULL.
std::string dupeColumnText(const facet_sqlite::Statement& stmt, int index);

// ---------------------------------------------------------------------------------------------
// Entity and relation writes. Each runs one statement inside the caller's transaction. The full
// upserts (and the entity upserts built on them) refuse an id that a row of another workspace
// holds with WorkspaceMismatch and leave that row as it was.

void upsertEntityFull(const facet_sqlite::Database& db, std::uint32_t entity_id,
                      std::string_view workspace_id, std::string_view entity_type,
                      std::string_view name, float confidence, std::string_view metadata_json);
void upsertEntityWithMetadataWorkspace(const facet_sqlite::Database& db, std::uint32_t entity_id,
                                       std::string_view workspace_id, std::string_view entity_type,
                                       std::string_view name, std::string_view metadata_json);
void upsertEntityWithMetadata(const facet_sqlite::Database& db, std::uint32_t entity_id,
                              std::string_view entity_type, std::string_view name,
                              std::string_view metadata_json);
void upsertEntity(const facet_sqlite::Database& db, std::uint32_t entity_id,
                  std::string_view entity_type, std::string_view name);
// Upsert by (workspace, type, name); keeps the id, the higher confidence and non-"{}" metadata,
// revives a deprecated row. Returns the entity id.
std::uint32_t upsertEntityNatural(const facet_sqlite::Database& db, std::string_view workspace_id,
                                  std::string_view entity_type, std::string_view name,
                                  float confidence, std::string_view metadata_json);

// Replaces the whole row: workspace "default", metadata "{}", no run, patch or deprecation.
void upsertRelation(const facet_sqlite::Database& db, const graph_store::RelationRecord& relation);
void upsertRelationFull(const facet_sqlite::Database& db, std::uint32_t relation_id,
                        std::string_view workspace_id, std::string_view relation_type,
                        std::uint32_t source_id, std::uint32_t target_id,
                        std::optional<std::int64_t> valid_from_unix,
                        std::optional<std::int64_t> valid_to_unix, float confidence,
                        std::string_view metadata_json);
// Leaves the relation's properties and adjacency bits in place (rebuilds clear those).
void deleteRelation(const facet_sqlite::Database& db, std::uint32_t relation_id);

// How an alias already stored takes the confidence of a new write.
enum class AliasConfidence : std::uint8_t {
    // The higher of the stored and the new one: a projection only ever strengthens an alias.
    keep_higher = 0,
    // The new one: a restored row is written as it was saved.
    replace = 1,
};

// Conflict on (term, entity): only the confidence changes, by `rule`.
void insertEntityAlias(const facet_sqlite::Database& db, std::string_view term,
                       std::uint64_t entity_id, double confidence,
                       AliasConfidence rule = AliasConfidence::keep_higher,
                       collections_sqlite::StatementCache* cache = nullptr);

// Copies the workspace's raw relation properties onto the graph relations of the same workspace
// that carry the same relation id. Returns the number of rows inserted or updated.
std::int64_t projectRelationProperties(const facet_sqlite::Database& db,
                                       std::string_view workspace_id);

// One property of a graph relation; the texts are borrowed for the call.
struct RelationPropertyRecord {
    std::uint64_t relation_id = 0;
    std::string_view property_key{};
    std::string_view value_type{};
    std::optional<std::string_view> value_text{};
    std::optional<double> value_number{};
    std::optional<std::int64_t> value_integer{};
    std::optional<std::int64_t> ref_doc_id{};
    std::optional<std::string_view> currency{};
};

// Conflict on (relation, key): the type and all five value columns are replaced, as the
// projection from the raw properties replaces them, so a property that changes type keeps no
// value of the old one.
void upsertRelationProperty(const facet_sqlite::Database& db,
                            const RelationPropertyRecord& property,
                            collections_sqlite::StatementCache* cache = nullptr);

// One entity-document link. The ids are the signed integers SQLite stores; the texts are
// borrowed for the call.
struct EntityDocumentLink {
    std::uint64_t entity_id = 0;
    std::int64_t doc_id = 0;
    std::int64_t table_id = 0;
    std::optional<std::string_view> role{};
    double confidence = 1.0;
};

// Conflict on (entity, document, table): role and confidence are replaced (an absent role
// erases).
void upsertEntityDocument(const facet_sqlite::Database& db, const EntityDocumentLink& link,
                          collections_sqlite::StatementCache* cache = nullptr);
// The same with unsigned ids: one above 2^63 - 1 raises ValueOutOfRange and writes nothing.
void upsertEntityDocument(const facet_sqlite::Database& db, std::uint32_t entity_id,
                          std::uint64_t doc_id, std::uint64_t table_id,
                          std::optional<std::string_view> role, float confidence);
// Fails with StepFailed when the link exists already.
void insertEntityDocument(const facet_sqlite::Database& db, std::uint32_t entity_id,
                          std::uint64_t doc_id, std::uint64_t table_id, std::string_view role,
                          float confidence);
// One entity-chunk link, as EntityDocumentLink.
struct EntityChunkLink {
    std::uint64_t entity_id = 0;
    std::string_view workspace_id{};
    std::string_view collection_id{};
    std::int64_t doc_id = 0;
    std::int64_t chunk_index = 0;
    std::optional<std::string_view> role{};
    double confidence = 1.0;
    std::string_view metadata_json = "{}";
};

// Conflict on (entity, workspace, collection, document, chunk): role, confidence and metadata
// are replaced.
void upsertEntityChunk(const facet_sqlite::Database& db, const EntityChunkLink& link,
                       collections_sqlite::StatementCache* cache = nullptr);
// The same with an unsigned document id: one above 2^63 - 1 raises ValueOutOfRange and writes
// nothing.
void upsertEntityChunk(const facet_sqlite::Database& db, std::uint32_t entity_id,
                       std::string_view workspace_id, std::string_view collection_id,
                       std::uint64_t doc_id, std::uint32_t chunk_index,
                       std::optional<std::string_view> role, float confidence,
                       std::string_view metadata_json);

// Deprecated entities count as present.
bool entityInWorkspace(const facet_sqlite::Database& db, std::uint32_t entity_id,
                       std::string_view workspace_id);
// Raises CrossWorkspaceRelation for the first endpoint (source, then target) outside the
// workspace.
void assertRelationEndpointsInWorkspace(const facet_sqlite::Database& db, std::uint32_t source_id,
                                        std::uint32_t target_id, std::string_view workspace_id);

// Whole seconds since the Unix epoch.
std::int64_t unixTimestamp();
// The entity's confidence halved every `half_life_days` since the latest successful execution
// run on any of its relations; 0.1 when there is no such run. A half-life of 0 is the limit of
// the decay: the stored confidence when the run is not in the past, else 0.
float confidenceDecay(const facet_sqlite::Database& db, std::uint32_t entity_id,
                      std::uint64_t half_life_days);

} // namespace graph_sqlite
