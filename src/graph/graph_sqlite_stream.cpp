// The subgraph event stream: the full-row lookup maps behind one batch of neighbours, the
// breadth-first walk that turns a neighbourhood into an ordered event list, and the events'
// compact JSON payloads.
#include "graph/graph_sqlite_stream.hpp"

#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "graph/graph_sqlite.hpp"
#include "graph/graph_sqlite_traverse.hpp"
#include "store/row_json.hpp"

#include <array>
#include <charconv>
#include <unordered_set>
#include <utility>
#include <vector>

namespace graph_sqlite {

using facet_sqlite::Database;
using facet_sqlite::Statement;

namespace {

// The prefix must leave a parenthesis open, because only the ids and the closing one are added:
// ids 7 and 42 append "7,42)". An empty span would append just ")", so the map loaders return
// before calling this with no ids.
std::string idListSql(std::string_view prefix, std::span<const std::uint32_t> ids) {
    std::string text;
    // Eleven characters per id cover the ten digits of the largest 32-bit value and a comma; the
    // last one is for the closing parenthesis.
    text.reserve(prefix.size() + ids.size() * 11 + 1);
    text += prefix;
    char digits[16];
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) {
            text += ',';
        }
        // Ten digits at most fit the 16-character buffer, so the conversion cannot run out of room
        // and its error code is not looked at.
        const auto end = std::to_chars(digits, digits + sizeof digits, ids[i]).ptr;
        text.append(digits, end);
    }
    text += ')';
    return text;
}

// NULL stays absent and is not turned into 0. Other values wrap modulo 2^32: 4294967297 reads as
// 1, and -1 as 4294967295.
std::optional<std::uint32_t> optionalLow32(const Statement& stmt, int index) {
    const auto value = stmt.columnOptionalInt64(index);
    if (!value) {
        return std::nullopt;
    }
    // Only the low 32 bits: what stored data has always read back as.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(*value));
}

// Columns 7..11 of the neighbour queries.
TraverseEntitySummary readNeighbourSummary(const Statement& stmt) {
    TraverseEntitySummary summary;
    summary.entity_id = columnU32(stmt, 7);
    summary.name = dupeColumnText(stmt, 8);
    summary.node_label = dupeColumnText(stmt, 9);
    summary.node_type = dupeColumnText(stmt, 10);
    summary.metadata_json = dupeColumnText(stmt, 11);
    return summary;
}

// The neighbour queries of one stream: bound to a workspace when one is given, otherwise the
// unrestricted pair, which nothing outside this file can prepare.
class StreamNeighbours {
  public:
    // Fills either `bound_` or both plain statements, never a mix. `load` relies on this when it
    // dereferences the statement for a direction without testing it.
    StreamNeighbours(const Database& db, std::optional<std::string_view> workspace_id) {
        if (workspace_id) {
            bound_.emplace(db, *workspace_id);
        } else {
            outbound_.emplace(db, sql::kOutboundNeighboursAnyWorkspaceSql, Statement::Reuse::keep);
            inbound_.emplace(db, sql::kInboundNeighboursAnyWorkspaceSql, Statement::Reuse::keep);
        }
    }

    std::vector<TraverseNeighbor> load(std::uint32_t entity_id, TraverseDirection direction,
                                       const interfaces::GraphEdgeFilter& filter) {
        if (bound_) {
            return bound_->load(entity_id, direction, filter);
        }
        Statement& stmt = direction == TraverseDirection::outbound ? *outbound_ : *inbound_;
        // The statement is shared by all calls for its direction, and SQLite refuses new bindings
        // on one that has been stepped and not reset.
        stmt.reset();
        stmt.bindInt64(1, entity_id);
        std::vector<TraverseNeighbor> neighbours;
        while (stmt.step()) {
            const std::uint32_t relation_id = columnU32(stmt, 0);
            // The values are dropped; the calls stand for the check the read itself makes. They
            // run before the filter, so a row the filter would skip goes through them too.
            columnU32(stmt, 2);
            columnU32(stmt, 3);
            // The edge filter is applied to each row here, not in the statement. The entity's
            // texts are copied only after a row has passed, so a rejected row costs no summary.
            if (!graph_store::edgePasses(stmt.columnTextView(1), stmt.columnOptionalInt64(4),
                                         stmt.columnOptionalInt64(5),
                                         static_cast<float>(stmt.columnDouble(6)), filter)) {
                continue;
            }
            neighbours.push_back(TraverseNeighbor{readNeighbourSummary(stmt), relation_id});
        }
        return neighbours;
    }

  private:
    std::optional<TraverseNeighborStmts> bound_;
    std::optional<Statement> outbound_;
    std::optional<Statement> inbound_;
};

// run_id and patch_id: only the low 32 bits, what stored data has always read back as.
void writeOptionalLow32(json_writer::Writer& w, const Statement& stmt, int column) {
    w.optionalInteger(optionalLow32(stmt, column));
}

// The stream's objects of the batched reads' rows. A confidence is kept as a 32-bit float;
// clients read it widened, so 0.9 reads 0.8999999761581421 here as everywhere else the float is
// shown as a double. The stored metadata is a string, not a nested object: the client gets the
// stored text as it is.
constexpr std::array<row_json::ColumnField, 7> kEntityObjectFields{{
    {"entity_id", 0, row_json::Kind::integer},
    {"name", 2, row_json::Kind::text},
    {"entity_type", 1, row_json::Kind::text},
    {"confidence", 3, row_json::Kind::real32},
    {"metadata_json", 4, row_json::Kind::text},
    {"deprecated_at", 5, row_json::Kind::optional_integer},
    {"created_at", 6, row_json::Kind::integer},
}};

// The column numbers are the ones loadRelationFullFromStmt reads, since both work on the same row.
// A change to the statement's column order has to be made in both places.
constexpr std::array<row_json::ColumnField, 13> kRelationObjectFields{{
    {"relation_id", 0, row_json::Kind::integer},
    {"workspace_id", 1, row_json::Kind::text},
    {"relation_type", 2, row_json::Kind::text},
    {"source_id", 3, row_json::Kind::integer},
    {"target_id", 4, row_json::Kind::integer},
    {"valid_from_unix", 5, row_json::Kind::optional_integer},
    {"valid_to_unix", 6, row_json::Kind::optional_integer},
    {"confidence", 7, row_json::Kind::real32},
    {"deprecated_at", 8, row_json::Kind::optional_integer},
    {"run_id", 9, row_json::Kind::custom, {}, writeOptionalLow32},
    {"patch_id", 10, row_json::Kind::custom, {}, writeOptionalLow32},
    {"metadata_json", 11, row_json::Kind::text},
    {"created_at", 12, row_json::Kind::integer},
}};

// Reads the row the statement stands on and does not step it, so the caller can go on reading the
// same row or move to the next.
std::string rowObject(const Statement& stmt, std::span<const row_json::ColumnField> fields) {
    std::string json;
    json_writer::Writer w(json);
    row_json::writeRow(w, stmt, fields);
    return json;
}

// Puts the braces round whatever the callback writes, so every payload is one complete JSON
// object. The callback writes keys and values only.
template <typename WriteBody>
void appendEvent(std::vector<GraphStreamEvent>& events, std::string_view kind, std::uint32_t seq,
                 WriteBody&& write_body) {
    std::string payload;
    json_writer::Writer w(payload);
    w.beginObject();
    write_body(w);
    w.endObject();
    events.push_back(GraphStreamEvent{kind, std::move(payload), seq});
}

// An event's number is its index in the list: the first is 0, and there are no gaps as long as
// each number is taken just before its event is appended.
std::uint32_t nextSeq(const std::vector<GraphStreamEvent>& events) {
    return static_cast<std::uint32_t>(events.size());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Lookup maps

std::string sql::relationFullByIdsSql(std::span<const std::uint32_t> ids) {
    return idListSql(kRelationFullByIdsPrefix, ids);
}

std::string sql::entityFullByIdsSql(std::span<const std::uint32_t> ids) {
    return idListSql(kEntityFullByIdsPrefix, ids);
}

// Swapping with a fresh map also gives up the bucket storage, which clear() may keep. The map
// stays usable and is empty afterwards.
void deinitRelationFullMap(RelationFullMap& map) {
    RelationFullMap().swap(map);
}

void deinitEntityFullMap(EntityFullMap& map) {
    EntityFullMap().swap(map);
}

void StreamLookupMaps::deinit() {
    deinitRelationFullMap(relations);
    deinitEntityFullMap(entities);
}

// Needs a statement that already stands on a row of the full relation query. The record holds the
// row twice, as typed fields for the walk and as finished JSON for the events.
RelationRecordFull loadRelationFullFromStmt(const Statement& stmt) {
    RelationRecordFull record;
    record.relation_id = columnU32(stmt, 0);
    record.workspace_id = dupeColumnText(stmt, 1);
    record.relation_type = dupeColumnText(stmt, 2);
    record.source_id = columnU32(stmt, 3);
    record.target_id = columnU32(stmt, 4);
    record.valid_from_unix = stmt.columnOptionalInt64(5);
    record.valid_to_unix = stmt.columnOptionalInt64(6);
    record.confidence = static_cast<float>(stmt.columnDouble(7));
    record.deprecated_at_unix = stmt.columnOptionalInt64(8);
    record.run_id = optionalLow32(stmt, 9);
    record.patch_id = optionalLow32(stmt, 10);
    record.metadata_json = dupeColumnText(stmt, 11);
    record.created_at_unix = stmt.columnInt64(12);
    // Written after the reads above, which refuse what no object may show.
    record.json = rowObject(stmt, kRelationObjectFields);
    return record;
}

// Type is column 1 and name column 2, while kEntityObjectFields lists the name first; its indexes,
// not its order, tie it to this row.
EntityRecordFull loadEntityFullFromStmt(const Statement& stmt) {
    EntityRecordFull record;
    record.entity_id = columnU32(stmt, 0);
    record.entity_type = dupeColumnText(stmt, 1);
    record.name = dupeColumnText(stmt, 2);
    record.confidence = static_cast<float>(stmt.columnDouble(3));
    record.metadata_json = dupeColumnText(stmt, 4);
    record.deprecated_at_unix = stmt.columnOptionalInt64(5);
    record.created_at_unix = stmt.columnInt64(6);
    record.json = rowObject(stmt, kEntityObjectFields);
    return record;
}

// An id without a row is simply absent from the map and raises nothing, so callers have to test
// each lookup. An empty list returns before any statement is prepared.
RelationFullMap loadRelationFullMap(const Database& db,
                                    std::span<const std::uint32_t> relation_ids) {
    RelationFullMap map;
    if (relation_ids.empty()) {
        return map;
    }
    Statement stmt(db, sql::relationFullByIdsSql(relation_ids));
    while (stmt.step()) {
        RelationRecordFull record = loadRelationFullFromStmt(stmt);
        // The key is copied out first, so it does not depend on a record that is being moved from.
        const std::uint32_t id = record.relation_id;
        map.try_emplace(id, std::move(record));
    }
    return map;
}

// Works like the relation map: missing ids are left out. The list may repeat an id, as a second
// row with the same key would leave the first record in place.
EntityFullMap loadEntityFullMap(const Database& db, std::span<const std::uint32_t> entity_ids) {
    EntityFullMap map;
    if (entity_ids.empty()) {
        return map;
    }
    Statement stmt(db, sql::entityFullByIdsSql(entity_ids));
    while (stmt.step()) {
        EntityRecordFull record = loadEntityFullFromStmt(stmt);
        const std::uint32_t id = record.entity_id;
        map.try_emplace(id, std::move(record));
    }
    return map;
}

// Works in two steps, because the entities to read are known only from the relation rows. A
// neighbour names just the far end, while an edge event shows both. Relations 5 (1 to 2) and 6 (1
// to 3) ask for entities 1, 2, 1, 3 and end up with three entries.
StreamLookupMaps loadStreamLookupMaps(const Database& db,
                                      std::span<const TraverseNeighbor> neighbours) {
    std::vector<std::uint32_t> relation_ids;
    relation_ids.reserve(neighbours.size());
    for (const TraverseNeighbor& neighbour : neighbours) {
        relation_ids.push_back(neighbour.relation_id);
    }
    StreamLookupMaps maps;
    maps.relations = loadRelationFullMap(db, relation_ids);

    std::vector<std::uint32_t> entity_ids;
    entity_ids.reserve(maps.relations.size() * 2);
    for (const auto& [id, relation] : maps.relations) {
        entity_ids.push_back(relation.source_id);
        entity_ids.push_back(relation.target_id);
    }
    // When no relation row was found the id list is empty, and this returns an empty map without a
    // query.
    maps.entities = loadEntityFullMap(db, entity_ids);
    return maps;
}

// Unlike the map loaders, a missing id is an error here. The lookup takes no workspace, so a
// caller that cares has to test membership first, as the walk does for its seeds.
EntityRecordFull loadEntityFull(const Database& db, std::uint32_t entity_id) {
    Statement stmt(db, sql::kEntityFullByIdSql, Statement::Reuse::keep);
    stmt.bindInt64(1, entity_id);
    // step() raises StepFailed for a step that neither gives a row nor ends: a busy or damaged
    // file is not a missing seed.
    if (!stmt.step()) {
        raise(Error::MissingRow, "no entity " + std::to_string(entity_id));
    }
    return loadEntityFullFromStmt(stmt);
}

// ---------------------------------------------------------------------------------------------
// Payloads

StreamEntityPayload buildEntityPayload(const EntityRecordFull& record) {
    // Nothing is serialized here: the JSON was written when the row was loaded, so an entity that
    // ends several edges of one batch is formatted once.
    return StreamEntityPayload{record.json};
}

StreamRelationPayload buildRelationPayload(const RelationRecordFull& record) {
    return StreamRelationPayload{record.json};
}

// The entity goes in raw because it is already a JSON object; writing it as a string would quote
// and escape it. The payload has the shape {"entity":{...}}.
void appendJsonEvent(std::vector<GraphStreamEvent>& events, std::uint32_t seq,
                     const SeedNodePayload& payload) {
    appendEvent(events, "seed_node", seq, [&](json_writer::Writer& w) {
        w.key("entity");
        w.raw(payload.entity.json);
    });
}

// Source and target are the relation's own ends whichever way the walk went. The direction only
// tells from which side the relation was met, so an inbound edge has its newly reached end under
// "source".
void appendJsonEvent(std::vector<GraphStreamEvent>& events, std::uint32_t seq,
                     const EdgePayload& payload) {
    appendEvent(events, "edge", seq, [&](json_writer::Writer& w) {
        w.key("direction");
        w.string(directionName(payload.direction));
        w.key("depth");
        w.integer(payload.depth);
        w.key("relation");
        w.raw(payload.relation.json);
        w.key("source");
        w.raw(payload.source.json);
        w.key("target");
        w.raw(payload.target.json);
    });
}

// The depth is the level at which the entity was first reached, counted from 1. Seeds are
// announced by their own event, which carries no depth.
void appendJsonEvent(std::vector<GraphStreamEvent>& events, std::uint32_t seq,
                     const NodePayload& payload) {
    appendEvent(events, "node", seq, [&](json_writer::Writer& w) {
        w.key("depth");
        w.integer(payload.depth);
        w.key("entity");
        w.raw(payload.entity.json);
    });
}

void appendJsonEvent(std::vector<GraphStreamEvent>& events, std::uint32_t seq,
                     const DonePayload& payload) {
    appendEvent(events, "done", seq, [&](json_writer::Writer& w) {
        w.key("kind");
        w.string("subgraph");
        w.key("seed_count");
        w.integer(payload.seed_count);
        w.key("hops");
        w.integer(payload.hops);
        w.key("node_count");
        w.integer(payload.node_count);
        w.key("edge_count");
        w.integer(payload.edge_count);
    });
}

// ---------------------------------------------------------------------------------------------
// The walk

std::vector<GraphStreamEvent>
streamSubgraph(const Database& db, std::span<const std::uint32_t> seed_ids, std::uint64_t max_hops,
               const std::optional<std::vector<std::string>>& edge_types,
               std::optional<std::string_view> workspace_id) {
    // The seeds, relations and entities the membership test and the neighbour queries found are
    // read again by id: in the state those found them in, or a writer's commit in between could
    // hand one of those ids to another workspace's row and put that row into this stream.
    const facet_sqlite::ReadSnapshot snapshot(db);
    std::vector<GraphStreamEvent> events;
    std::unordered_set<std::uint32_t> seen_nodes;
    std::unordered_set<std::uint32_t> seen_edges;
    std::vector<std::uint32_t> frontier;

    // The membership test comes before the insert, so a seed from another workspace is neither
    // counted as a node nor walked from. A seed whose row is missing makes loadEntityFull raise,
    // and then no events are returned at all.
    for (const std::uint32_t seed : seed_ids) {
        // A workspace's stream leaves out what is not its own; a stream over every workspace has
        // nothing to leave out, so a seed that names nothing is the caller's mistake.
        if (workspace_id && !entityInWorkspace(db, seed, *workspace_id)) {
            continue;
        }
        // A repeated seed gives one event. The insert also stops the walk from announcing a seed
        // again as a node when a relation leads back to it.
        if (!seen_nodes.insert(seed).second) {
            continue;
        }
        frontier.push_back(seed);
        const EntityRecordFull record = loadEntityFull(db, seed);
        appendJsonEvent(events, nextSeq(events), SeedNodePayload{buildEntityPayload(record)});
    }

    StreamNeighbours neighbour_stmts(db, workspace_id);
    interfaces::GraphEdgeFilter filter;
    // Only the relation types are narrowed; the other fields of the filter keep their defaults.
    filter.edge_types = edge_types;

    std::vector<std::uint32_t> next_frontier;
    // The depth is raised at the start of the body, so the first level is 1. With `max_hops` 2 the
    // levels 1 and 2 run; with 0 the stream holds only the seeds and the closing event.
    for (std::uint64_t depth = 0; depth < max_hops && !frontier.empty();) {
        ++depth;
        next_frontier.clear();
        for (const std::uint32_t entity_id : frontier) {
            // Outbound goes first, so a relation from an entity to itself is reported once, as
            // outbound; the inbound pass then finds it already met.
            for (const TraverseDirection direction :
                 {TraverseDirection::outbound, TraverseDirection::inbound}) {
                std::vector<TraverseNeighbor> neighbours =
                    neighbour_stmts.load(entity_id, direction, filter);
                // A relation met before adds no event: its row and its ends are not read again.
                std::erase_if(neighbours, [&](const TraverseNeighbor& neighbour) {
                    return seen_edges.contains(neighbour.relation_id);
                });
                // Loaded after the erase, so only new relations are read. When none is left, both
                // maps come back empty without a query. The maps last for this one entity and
                // direction.
                const StreamLookupMaps maps = loadStreamLookupMaps(db, neighbours);
                for (const TraverseNeighbor& neighbour : neighbours) {
                    // The erase above only tests; this is where a relation is marked as met. It
                    // also catches a relation that appears twice within the same batch.
                    if (!seen_edges.insert(neighbour.relation_id).second) {
                        continue;
                    }
                    // A row removed between the neighbour query and the lookups is skipped;
                    // the relation still counts as met.
                    const auto relation = maps.relations.find(neighbour.relation_id);
                    if (relation == maps.relations.end()) {
                        continue;
                    }
                    // An edge event shows both ends in full, so with either one missing neither
                    // the edge nor the node it leads to is reported.
                    const auto source = maps.entities.find(relation->second.source_id);
                    const auto target = maps.entities.find(relation->second.target_id);
                    if (source == maps.entities.end() || target == maps.entities.end()) {
                        continue;
                    }
                    // The edge comes before the node it reaches. With seed 1 and a single relation
                    // from 1 to 2, the events are 0 seed_node, 1 edge, 2 node and 3 done.
                    appendJsonEvent(events, nextSeq(events),
                                    EdgePayload{direction, depth,
                                                buildRelationPayload(relation->second),
                                                buildEntityPayload(source->second),
                                                buildEntityPayload(target->second)});
                    // The far end as seen from `entity_id`. The reference points into `maps`, so
                    // it must not be kept beyond this batch.
                    const EntityRecordFull& reached =
                        direction == TraverseDirection::outbound ? target->second : source->second;
                    // A second relation to a known entity still gives an edge event, but no
                    // further node event and no second expansion. That is also what ends the walk
                    // on a cyclic graph.
                    if (seen_nodes.insert(neighbour.entity.entity_id).second) {
                        next_frontier.push_back(neighbour.entity.entity_id);
                        appendJsonEvent(events, nextSeq(events),
                                        NodePayload{depth, buildEntityPayload(reached)});
                    }
                }
            }
        }
        // Entities found at the last allowed depth are queued as well, but the loop condition
        // stops before they are expanded.
        std::swap(frontier, next_frontier);
    }

    // The seed count is the length of the list passed in, so repeated and left-out seeds are
    // included: seeds 4 and 4 give a `seed_count` of 2 and, with no relations, a `node_count` of
    // 1. The hops are the limit asked for, not the depth reached. The edge count includes
    // relations that were met but skipped for a missing row, so it can exceed the number of edge
    // events.
    appendJsonEvent(events, nextSeq(events),
                    DonePayload{seed_ids.size(), max_hops,
                                static_cast<std::uint32_t>(seen_nodes.size()),
                                static_cast<std::uint32_t>(seen_edges.size())});
    // The list is complete now, so the spare capacity left from appending is offered back before
    // the caller takes it over.
    events.shrink_to_fit();
    return events;
}

} // namespace graph_sqlite
