// The subgraph event stream: the neighbourhood of seed entities as an ordered list of events with
// compact JSON payloads, and the batched whole-row reads behind it.
//
// Everything runs on the caller's connection and thread and writes nothing; a stream reads one
// snapshot of the file. Statements live for one call. Failures raise `Failure`.
#pragma once

#include "graph/graph_sqlite_traverse.hpp"
#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace graph_sqlite {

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
