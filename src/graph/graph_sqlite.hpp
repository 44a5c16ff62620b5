// The knowledge graph held in SQLite: single-row writes and checks on the graph tables, the
// breadth-first traversal and shortest path search over `graph_entity` / `graph_relation`, their
// TOON documents, the adjacency bitmap and degree rebuilds, and the loaders of the in-memory
// graph store.
//
// Everything runs on the caller's connection and thread. Writes open no transaction of their own
// (they join the caller's); only the adjacency rebuilds take a facet_sqlite::Transaction guard,
// which joins an open transaction. Statements live for one call, except that the row writers
// given a collections_sqlite::StatementCache lease theirs from it (a bundle load prepares each
// once). Failures raise `Failure`.
#pragma once

#include "graph/graph_store.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "store/interfaces.hpp"
#include "store/roaring.hpp"
#include "toon/value.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace graph_sqlite {

// The texts of the statements whose query plans the tests check; the module runs exactly these.
namespace sql {

// The active relations of workspace ?1 with either end in `id_list` (decimal ids joined by commas),
// in id order: what the incremental adjacency rebuild reads.
std::string relationsTouchingSql(std::string_view id_list);

inline constexpr std::string_view kDegreeInsertOneSql =
    "INSERT INTO graph_entity_degree(entity_id, name, entity_type, confidence, out_degree, "
    "in_degree, total_degree) SELECT e.entity_id, e.name, e.entity_type, e.confidence, "
    "COALESCE((SELECT COUNT(*) FROM graph_relation r WHERE r.source_id = e.entity_id AND "
    "r.deprecated_at IS NULL), 0), COALESCE((SELECT COUNT(*) FROM graph_relation r WHERE "
    "r.target_id = e.entity_id AND r.deprecated_at IS NULL), 0), COALESCE((SELECT COUNT(*) FROM "
    "graph_relation r WHERE r.source_id = e.entity_id AND r.deprecated_at IS NULL), 0) + "
    "COALESCE((SELECT COUNT(*) FROM graph_relation r WHERE r.target_id = e.entity_id AND "
    "r.deprecated_at IS NULL), 0) FROM graph_entity e WHERE e.entity_id = ?1 AND e.deprecated_at "
    "IS NULL";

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

// The walks' statements: the start by name, the neighbours of one entity in either direction,
// the rows a walk's result names, and the shortest path's endpoint and segment reads.
inline constexpr std::string_view kEntityByNameSql =
    "SELECT entity_id, name, COALESCE(json_extract(metadata_json, '$.label'), name), "
    "COALESCE(json_extract(metadata_json, '$.node_type'), 'entity'), metadata_json FROM "
    "graph_entity WHERE workspace_id = ?1 AND name = ?2 AND deprecated_at IS NULL LIMIT 1";

inline constexpr std::string_view kEntityIdByNameSql =
    "SELECT entity_id FROM graph_entity WHERE workspace_id = ?1 AND name = ?2 AND deprecated_at "
    "IS NULL LIMIT 1";

inline constexpr std::string_view kOutboundNeighboursSql =
    "SELECT r.relation_id, r.relation_type, r.source_id, r.target_id, r.valid_from_unix, "
    "r.valid_to_unix, r.confidence, n.entity_id, n.name, COALESCE(json_extract(n.metadata_json, "
    "'$.label'), n.name), COALESCE(json_extract(n.metadata_json, '$.node_type'), 'entity'), "
    "n.metadata_json FROM graph_relation r JOIN graph_entity n ON n.entity_id = r.target_id WHERE "
    "r.source_id = ?1 AND r.workspace_id = ?2 AND n.workspace_id = ?2 AND r.deprecated_at IS NULL "
    "AND n.deprecated_at IS NULL ORDER BY r.relation_id ASC";

inline constexpr std::string_view kInboundNeighboursSql =
    "SELECT r.relation_id, r.relation_type, r.source_id, r.target_id, r.valid_from_unix, "
    "r.valid_to_unix, r.confidence, n.entity_id, n.name, COALESCE(json_extract(n.metadata_json, "
    "'$.label'), n.name), COALESCE(json_extract(n.metadata_json, '$.node_type'), 'entity'), "
    "n.metadata_json FROM graph_relation r JOIN graph_entity n ON n.entity_id = r.source_id WHERE "
    "r.target_id = ?1 AND r.workspace_id = ?2 AND n.workspace_id = ?2 AND r.deprecated_at IS NULL "
    "AND n.deprecated_at IS NULL ORDER BY r.relation_id ASC";

inline constexpr std::string_view kRowEntitySql =
    "SELECT entity_id, name, COALESCE(json_extract(metadata_json, '$.label'), name), "
    "COALESCE(json_extract(metadata_json, '$.node_type'), 'entity'), metadata_json FROM "
    "graph_entity WHERE entity_id = ?1";

inline constexpr std::string_view kRowRelationTypeSql =
    "SELECT relation_type FROM graph_relation WHERE relation_id = ?1";

inline constexpr std::string_view kEntityByIdInWorkspaceSql =
    "SELECT entity_id, name, COALESCE(json_extract(metadata_json, '$.label'), name), "
    "COALESCE(json_extract(metadata_json, '$.node_type'), 'entity'), metadata_json FROM "
    "graph_entity WHERE workspace_id = ?1 AND entity_id = ?2 AND deprecated_at IS NULL LIMIT 1";

inline constexpr std::string_view kPathRelationSql =
    "SELECT relation_id, source_id, target_id, relation_type, valid_from_unix, valid_to_unix, "
    "confidence FROM graph_relation WHERE relation_id = ?1";

inline constexpr std::string_view kPathEntitySql =
    "SELECT entity_id, entity_type, name FROM graph_entity WHERE entity_id = ?1";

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

// ---------------------------------------------------------------------------------------------
// Breadth-first traversal

enum class TraverseDirection { outbound = 0, inbound = 1 };
// "outbound" or "inbound".
std::string_view directionName(TraverseDirection direction);

struct TraverseEntitySummary {
    std::string name;
    std::string node_label;    // "$.label" of the metadata, else the name
    std::string node_type;     // "$.node_type" of the metadata, else "entity"
    std::string metadata_json; // as stored
    std::uint32_t entity_id = 0;
};

struct TraverseNeighbor {
    TraverseEntitySummary entity;
    std::uint32_t relation_id = 0;
};

struct TraversePredecessor {
    std::uint32_t from_node = 0;
    std::uint32_t relation_id = 0;
};

struct TraverseVisit {
    std::size_t depth = 0;
    std::optional<TraversePredecessor> predecessor; // absent only for the start
};

using TraverseVisitMap = std::unordered_map<std::uint32_t, TraverseVisit>;

struct TraverseRow {
    std::string node_id; // the entity's name
    std::string node_label;
    std::string node_type;
    std::string metadata_json;
    std::optional<std::string> edge_label; // absent for the start
    std::size_t depth = 0;
    std::vector<std::string> path; // names from the start to this entity, both included
};

struct TraverseResult {
    std::vector<TraverseRow> rows;
    bool target_found = false;
};

// Walks the workspace's live graph breadth-first from the active entity named `start_name`.
// An unknown start gives no rows. An absent `edge_types` follows every relation type; a present
// empty list follows none. With a target the walk stops as soon as the target is discovered and
// the rows are its path.
TraverseResult traverseWorkspace(const facet_sqlite::Database& db, std::string_view workspace_id,
                                 std::string_view start_name,
                                 std::optional<std::string_view> target_name,
                                 TraverseDirection direction, std::size_t depth,
                                 const std::optional<std::vector<std::string>>& edge_types);
// traverseWorkspace in the workspace "default".
TraverseResult traverse(const facet_sqlite::Database& db, std::string_view start_name,
                        TraverseDirection direction,
                        const std::optional<std::vector<std::string>>& edge_types,
                        std::size_t depth, std::optional<std::string_view> target_name);

// The first active entity of that name in the workspace. Raises MissingRow when there is none,
// StepFailed when the query fails (for instance on malformed metadata JSON).
TraverseEntitySummary loadTraverseEntityByName(const facet_sqlite::Database& db,
                                               std::string_view workspace_id,
                                               std::string_view name);
// The same lookup answering only the id; absent when there is no such entity. A failed query
// raises StepFailed rather than reading as absent.
std::optional<std::uint32_t> loadTraverseEntityIdByName(const facet_sqlite::Database& db,
                                                        std::string_view workspace_id,
                                                        std::string_view name);

// The two prepared neighbour queries of one walk, bound to one workspace: only relations and
// neighbours of that workspace, both live, are followed. Borrows the connection.
class TraverseNeighborStmts {
  public:
    TraverseNeighborStmts(const facet_sqlite::Database& db, std::string_view workspace_id);

    // The filter-passing neighbours of `entity_id`, in ascending relation id. An entity reached
    // through several relations appears once per relation.
    std::vector<TraverseNeighbor> load(std::uint32_t entity_id, TraverseDirection direction,
                                       const interfaces::GraphEdgeFilter& filter);

  private:
    facet_sqlite::Statement outbound_;
    facet_sqlite::Statement inbound_;
    std::string workspace_id_;
};

// Only the record's relation_type, validity bounds and confidence are consulted.
bool passesFilter(const graph_store::RelationRecord& relation,
                  const interfaces::GraphEdgeFilter& filter);

// Entity ids from the start to `node_id`. Raises MissingRow when a visit is missing.
std::vector<std::uint32_t> buildTraversePathIds(const TraverseVisitMap& visits,
                                                std::uint32_t node_id);
// One row per id, in order.
std::vector<TraverseRow> buildTraverseRows(const facet_sqlite::Database& db,
                                           const TraverseVisitMap& visits,
                                           std::span<const std::uint32_t> ids);

// ---------------------------------------------------------------------------------------------
// Shortest path

struct EntityRecord {
    std::string entity_type;
    std::string name;
    std::uint32_t entity_id = 0;
};

using PathNode = EntityRecord;

struct PathSegment {
    std::string relation_type;
    PathNode source;
    PathNode target;
    std::uint32_t relation_id = 0;
    float confidence = 0.0F;
};

struct GraphPathResult {
    std::size_t hops = 0;
    std::vector<PathSegment> segments;
};

// A reference that reads as an unsigned 32-bit decimal (optional "+", leading zeros, "_" between
// digits) is tried as an active entity id of the workspace first, then as a name. Raises
// MissingRow when neither matches; a failed query raises its own error and is never retried.
TraverseEntitySummary loadTraverseEntityByRef(const facet_sqlite::Database& db,
                                              std::string_view workspace_id, std::string_view ref);
// The decimal reading of a reference, or absent when it is not an unsigned 32-bit number.
std::optional<std::uint32_t> parseEntityIdRef(std::string_view ref);

// Breadth-first search along relation directions only (source to target) in the workspace's
// live graph. Absent when no path of at most `max_depth` hops exists; an empty path when the two
// ids are equal.
std::optional<std::vector<graph_store::PathEdge>>
shortestPathSqlFallback(const facet_sqlite::Database& db, std::string_view workspace_id,
                        std::uint32_t source_id, std::uint32_t target_id,
                        const std::optional<std::vector<std::string>>& edge_types,
                        std::size_t max_depth);

using PredecessorMap = std::unordered_map<std::uint32_t, graph_store::PathEdge>;
// The edges from the source to the target. Raises MissingRow on a broken predecessor chain.
std::vector<graph_store::PathEdge> buildSqlFallbackPath(const PredecessorMap& predecessors,
                                                        std::uint32_t source_id,
                                                        std::uint32_t target_id);

// By id alone, whatever the workspace or deprecation. Raise MissingRow when absent.
graph_store::RelationRecord loadRelation(const facet_sqlite::Database& db,
                                         std::uint32_t relation_id);
EntityRecord loadEntity(const facet_sqlite::Database& db, std::uint32_t entity_id);
GraphPathResult buildPathResult(const facet_sqlite::Database& db,
                                std::span<const graph_store::PathEdge> path);

// ---------------------------------------------------------------------------------------------
// TOON documents

// The "graph_traverse" document's root object and its rows array.
toon::value::Value buildTraverseResultValue(std::string_view start_name,
                                            TraverseDirection direction,
                                            const TraverseResult& result);
toon::value::Value buildTraverseRowsValue(std::span<const TraverseRow> rows);

// The "graph_path" document's root object (no result: not found) and its segments array.
toon::value::Value buildGraphPathValue(std::string_view source_name, std::string_view target_name,
                                       const GraphPathResult* result);
toon::value::Value buildGraphPathSegments(const GraphPathResult& result);

// The "graph_traverse" document of one outbound/inbound walk in the workspace "default".
std::string traverseToon(const facet_sqlite::Database& db, std::string_view start_name,
                         TraverseDirection direction,
                         const std::optional<std::vector<std::string>>& edge_types,
                         std::size_t depth, std::optional<std::string_view> target_name);

// The "graph_path" document of a shortest path between two references.
std::string shortestPathToonWorkspace(const facet_sqlite::Database& db,
                                      std::string_view workspace_id, std::string_view source_ref,
                                      std::string_view target_ref,
                                      const std::optional<std::vector<std::string>>& edge_types,
                                      std::size_t max_depth);
std::string shortestPathToon(const facet_sqlite::Database& db, std::string_view source_ref,
                             std::string_view target_ref,
                             const std::optional<std::vector<std::string>>& edge_types,
                             std::size_t max_depth);

// What the "graph-path" command runs once its arguments are parsed.
struct GraphPathOptions {
    std::string db_path;
    std::string source;
    std::string target;
    std::optional<std::vector<std::string>> edge_labels; // absent: every relation type
    std::uint64_t max_depth = 4;
};

// Opens the existing database read-only (a missing file is OpenFailed; nothing is created, the
// schema is not installed), searches in the workspace "default" and returns the "graph_path"
// document without a trailing newline. The connection is closed on every path.
std::string runGraphPath(const GraphPathOptions& options);

// ---------------------------------------------------------------------------------------------
// Adjacency bitmaps and degree table

// The two adjacency tables. Their names are the only table names spliced into statement text.
enum class AdjacencyTable { out, in };
// "graph_lj_out" or "graph_lj_in".
std::string_view adjacencyTableName(AdjacencyTable table);

// Writes one entity's bitmap row (replacing it); an empty list writes the empty bitmap.
void upsertAdjacency(const facet_sqlite::Database& db, AdjacencyTable table,
                     std::uint32_t entity_id, std::span<const std::uint32_t> relation_ids);
// A missing row is no error.
void deleteAdjacency(const facet_sqlite::Database& db, AdjacencyTable table,
                     std::uint32_t entity_id);

// Rewrites the bitmap and degree rows of the listed entities from the workspace's live relations,
// in a transaction guard that joins the caller's. An empty list touches nothing.
void rebuildAdjacencyForWorkspace(const facet_sqlite::Database& db, std::string_view workspace_id,
                                  std::span<const std::uint32_t> entity_ids);
// The same rebuild without a guard, for a non-empty list, in the caller's transaction.
void rebuildLjForEntitiesNoTransaction(const facet_sqlite::Database& db,
                                       std::span<const std::uint32_t> entity_ids,
                                       std::string_view workspace_id);
void refreshEntityDegreeForEntities(const facet_sqlite::Database& db,
                                    std::span<const std::uint32_t> entity_ids);

// Empties and rewrites both bitmap tables from every relation (deprecated ones and every
// workspace included) and the degree table from the live ones, in a transaction guard.
void rebuildAdjacency(const facet_sqlite::Database& db);
void refreshEntityDegree(const facet_sqlite::Database& db);

// ---------------------------------------------------------------------------------------------
// Loading the in-memory graph store

// One bitmap table into the matching side of the store (out -> outgoing, in -> incoming).
void loadAdjacencyIntoStore(const facet_sqlite::Database& db, graph_store::Store& store,
                            AdjacencyTable table);
// Every relation of every workspace, deprecated ones included.
void loadRelationsIntoStore(const facet_sqlite::Database& db, graph_store::Store& store);
// Relations, then outgoing and incoming bitmaps as of the last adjacency rebuild.
graph_store::Store loadStore(const facet_sqlite::Database& db);

struct InMemoryRuntime {
    graph_store::Store store;
    roaring::Bitmap kHops(std::span<const std::uint32_t> start_nodes, std::size_t max_hops,
                          const interfaces::GraphEdgeFilter& filter) const {
        return store.kHopsFast(start_nodes, max_hops, filter);
    }
};

InMemoryRuntime loadRuntime(const facet_sqlite::Database& db);

// ---------------------------------------------------------------------------------------------
// Subgraph event stream

namespace sql {

// The batched full-row reads: the prefix, then the ids in decimal joined by "," and ")". The ids
// are our own 32-bit numbers, so writing them into the text is safe and lifts the limit on bound
// parameters.
inline constexpr std::string_view kRelationFullByIdsPrefix =
    "SELECT relation_id, workspace_id, relation_type, source_id, target_id, valid_from_unix, "
    "valid_to_unix, confidence, deprecated_at, run_id, patch_id, metadata_json, created_at_unix "
    "FROM graph_relation WHERE relation_id IN (";
inline constexpr std::string_view kEntityFullByIdsPrefix =
    "SELECT entity_id, entity_type, name, confidence, metadata_json, deprecated_at, "
    "created_at_unix FROM graph_entity WHERE entity_id IN (";
std::string relationFullByIdsSql(std::span<const std::uint32_t> ids);
std::string entityFullByIdsSql(std::span<const std::uint32_t> ids);

inline constexpr std::string_view kEntityFullByIdSql =
    "SELECT entity_id, entity_type, name, confidence, metadata_json, deprecated_at, "
    "created_at_unix FROM graph_entity WHERE entity_id = ?1";

// The neighbour queries of a walk across every workspace. Only the subgraph stream runs them:
// every other walk is bound to one workspace by TraverseNeighborStmts.
inline constexpr std::string_view kOutboundNeighboursAnyWorkspaceSql =
    "SELECT r.relation_id, r.relation_type, r.source_id, r.target_id, r.valid_from_unix, "
    "r.valid_to_unix, r.confidence, n.entity_id, n.name, COALESCE(json_extract(n.metadata_json, "
    "'$.label'), n.name), COALESCE(json_extract(n.metadata_json, '$.node_type'), 'entity'), "
    "n.metadata_json FROM graph_relation r JOIN graph_entity n ON n.entity_id = r.target_id WHERE "
    "r.source_id = ?1 AND r.deprecated_at IS NULL AND n.deprecated_at IS NULL ORDER BY "
    "r.relation_id ASC";
inline constexpr std::string_view kInboundNeighboursAnyWorkspaceSql =
    "SELECT r.relation_id, r.relation_type, r.source_id, r.target_id, r.valid_from_unix, "
    "r.valid_to_unix, r.confidence, n.entity_id, n.name, COALESCE(json_extract(n.metadata_json, "
    "'$.label'), n.name), COALESCE(json_extract(n.metadata_json, '$.node_type'), 'entity'), "
    "n.metadata_json FROM graph_relation r JOIN graph_entity n ON n.entity_id = r.source_id WHERE "
    "r.target_id = ?1 AND r.deprecated_at IS NULL AND n.deprecated_at IS NULL ORDER BY "
    "r.relation_id ASC";

} // namespace sql

// One whole stored row of graph_entity. Text columns that are NULL raise MissingRow, an id
// outside 32 bits ValueOutOfRange.
struct EntityRecordFull {
    std::uint32_t entity_id = 0;
    std::string entity_type;
    std::string name;
    float confidence = 0.0F;
    std::string metadata_json; // as stored, not parsed
    std::optional<std::int64_t> deprecated_at_unix;
    std::int64_t created_at_unix = 0;
    // The row as a subgraph stream's entity object (compact JSON), written once from the row.
    std::string json;
};

// One whole stored row of graph_relation. run_id and patch_id keep only the low 32 bits of what
// is stored: stored files and callers already rely on that reading.
struct RelationRecordFull {
    std::uint32_t relation_id = 0;
    std::string workspace_id;
    std::string relation_type;
    std::uint32_t source_id = 0;
    std::uint32_t target_id = 0;
    std::optional<std::int64_t> valid_from_unix;
    std::optional<std::int64_t> valid_to_unix;
    float confidence = 0.0F;
    std::optional<std::int64_t> deprecated_at_unix;
    std::optional<std::uint32_t> run_id;
    std::optional<std::uint32_t> patch_id;
    std::string metadata_json;
    std::int64_t created_at_unix = 0;
    // The row as a subgraph stream's relation object (compact JSON), written once from the row.
    std::string json;
};

using RelationFullMap = std::unordered_map<std::uint32_t, RelationRecordFull>;
using EntityFullMap = std::unordered_map<std::uint32_t, EntityRecordFull>;

// The rows behind one batch of neighbours, keyed by id. Nothing may depend on the maps' order.
struct StreamLookupMaps {
    RelationFullMap relations;
    EntityFullMap entities;

    // Empties both maps and gives back their storage; harmless when repeated.
    void deinit();
};

// Empty the map and give back its storage, so that a second call does nothing.
void deinitRelationFullMap(RelationFullMap& map);
void deinitEntityFullMap(EntityFullMap& map);

// The current row of a statement whose columns are those of the batched reads.
RelationRecordFull loadRelationFullFromStmt(const facet_sqlite::Statement& stmt);
EntityRecordFull loadEntityFullFromStmt(const facet_sqlite::Statement& stmt);

// One statement over every listed id, whatever its workspace or deprecation; none at all for an
// empty list. The first row of an id is kept. Rows that no longer exist are simply absent.
RelationFullMap loadRelationFullMap(const facet_sqlite::Database& db,
                                    std::span<const std::uint32_t> relation_ids);
EntityFullMap loadEntityFullMap(const facet_sqlite::Database& db,
                                std::span<const std::uint32_t> entity_ids);
// The relations of the neighbours and the entities at both ends of each: two statements at most.
StreamLookupMaps loadStreamLookupMaps(const facet_sqlite::Database& db,
                                      std::span<const TraverseNeighbor> neighbours);

// One entity row by id, whatever its workspace or deprecation. Raises MissingRow only when the
// query ends without a row; a failing step is StepFailed.
EntityRecordFull loadEntityFull(const facet_sqlite::Database& db, std::uint32_t entity_id);

// One event of a subgraph stream: its kind ("seed_node", "edge", "node", "done"), its compact
// JSON payload and its place in the list.
struct GraphStreamEvent {
    std::string_view kind; // a literal of this module
    std::string payload;
    std::uint32_t seq = 0;
};

// The entity and relation objects of the payloads: the records' JSON objects, borrowed, so the
// record must outlive them.
struct StreamEntityPayload {
    std::string_view json;
};

struct StreamRelationPayload {
    std::string_view json;
};

StreamEntityPayload buildEntityPayload(const EntityRecordFull& record);
StreamRelationPayload buildRelationPayload(const RelationRecordFull& record);

struct SeedNodePayload {
    StreamEntityPayload entity;
};
struct EdgePayload {
    TraverseDirection direction = TraverseDirection::outbound;
    std::uint64_t depth = 0;
    StreamRelationPayload relation;
    StreamEntityPayload source;
    StreamEntityPayload target;
};
struct NodePayload {
    std::uint64_t depth = 0;
    StreamEntityPayload entity;
};
struct DonePayload {
    std::uint64_t seed_count = 0;
    std::uint64_t hops = 0;
    std::uint32_t node_count = 0;
    std::uint32_t edge_count = 0;
};

// Writes the payload once, as compact JSON, and appends the event; the kind follows from the
// payload.
void appendJsonEvent(std::vector<GraphStreamEvent>& events, std::uint32_t seq,
                     const SeedNodePayload& payload);
void appendJsonEvent(std::vector<GraphStreamEvent>& events, std::uint32_t seq,
                     const EdgePayload& payload);
void appendJsonEvent(std::vector<GraphStreamEvent>& events, std::uint32_t seq,
                     const NodePayload& payload);
void appendJsonEvent(std::vector<GraphStreamEvent>& events, std::uint32_t seq,
                     const DonePayload& payload);

// The neighbourhood of the seeds, breadth-first up to `max_hops` levels in both directions, as
// the ordered list of its events: a "seed_node" per accepted seed, an "edge" per relation met
// first, a "node" per entity reached first, then "done". The order depends on the graph alone:
// frontier in discovery order, outbound before inbound, ascending relation id.
//
// With a workspace, seeds outside it (or naming no entity) are skipped and the walk stays in it;
// without one the walk spans every workspace and an unknown seed raises MissingRow. An absent
// `edge_types` follows every relation type, an empty one none. Deprecated seeds are announced
// and expanded; deprecated relations and neighbours are never followed. Either the whole list
// or an error: nothing partial. Reads only, in autocommit, on the caller's connection.
std::vector<GraphStreamEvent>
streamSubgraph(const facet_sqlite::Database& db, std::span<const std::uint32_t> seed_ids,
               std::uint64_t max_hops, const std::optional<std::vector<std::string>>& edge_types,
               std::optional<std::string_view> workspace_id);

} // namespace graph_sqlite
