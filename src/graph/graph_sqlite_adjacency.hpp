// The adjacency bitmaps (`graph_lj_out` / `graph_lj_in`) and the degree table derived from the
// graph's relations, their rebuilds, and the loaders of the in-memory graph store.
//
// Everything runs on the caller's connection and thread. The row writers join the caller's
// transaction; the rebuilds that say so take a facet_sqlite::Transaction guard, which joins an
// open transaction. Statements live for one call. Failures raise `Failure`.
#pragma once

#include "graph/graph_store.hpp"
#include "store/facet_sqlite.hpp"
#include "store/interfaces.hpp"
#include "store/roaring.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

} // namespace sql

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

} // namespace graph_sqlite
