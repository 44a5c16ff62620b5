// The adjacency bitmap tables and the degree table (rebuilt in bulk, never per graph write), and
// the loaders that read them back into the in-memory graph store.
#include "graph/graph_sqlite_adjacency.hpp"

#include "base/errors.hpp"
#include "graph/graph_sqlite.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace graph_sqlite {

using facet_sqlite::Database;
using facet_sqlite::Statement;

namespace {

// The statement texts for each table, fixed at compile time: no table name ever comes from
// outside the program.
struct AdjacencySql {
    // Binds the entity id as ?1 and the serialized bitmap as ?2. The whole row is replaced, so the
    // blob must hold the entity's complete list for that direction, not just the additions.
    std::string_view upsert;
    std::string_view remove;
    // Column 0 is the entity id and column 1 the blob; loadAdjacencyIntoStore reads them by these
    // positions.
    std::string_view select_all;
};

constexpr AdjacencySql kOutSql{
    "INSERT OR REPLACE INTO graph_lj_out(entity_id, relation_ids_blob) VALUES (?1, ?2)",
    "DELETE FROM graph_lj_out WHERE entity_id = ?1",
    "SELECT entity_id, relation_ids_blob FROM graph_lj_out ORDER BY entity_id"};

constexpr AdjacencySql kInSql{
    "INSERT OR REPLACE INTO graph_lj_in(entity_id, relation_ids_blob) VALUES (?1, ?2)",
    "DELETE FROM graph_lj_in WHERE entity_id = ?1",
    "SELECT entity_id, relation_ids_blob FROM graph_lj_in ORDER BY entity_id"};

// Every value other than `out` selects the incoming table.
const AdjacencySql& sqlFor(AdjacencyTable table) {
    return table == AdjacencyTable::out ? kOutSql : kInSql;
}

constexpr std::string_view kDegreeDeleteSql =
    "DELETE FROM graph_entity_degree WHERE entity_id = ?1";

// Each direction is counted in its own grouped subquery before the join, so the two counts cannot
// multiply each other: 3 outgoing and 2 incoming relations give 3, 2 and 5, where joining the
// relations directly would pair them into 6 rows. A relation from an entity to itself counts once
// each way. COALESCE gives an entity without relations a row of zeros, while a deprecated entity
// gets no row.
constexpr std::string_view kDegreeInsertAllSql =
    "INSERT INTO graph_entity_degree(entity_id, name, entity_type, confidence, out_degree, "
    "in_degree, total_degree) SELECT e.entity_id, e.name, e.entity_type, e.confidence, "
    "COALESCE(o.cnt, 0), COALESCE(i.cnt, 0), COALESCE(o.cnt, 0) + COALESCE(i.cnt, 0) FROM "
    "graph_entity e LEFT JOIN (SELECT source_id AS entity_id, COUNT(*) AS cnt FROM graph_relation "
    "WHERE deprecated_at IS NULL GROUP BY source_id) o ON o.entity_id = e.entity_id LEFT JOIN "
    "(SELECT target_id AS entity_id, COUNT(*) AS cnt FROM graph_relation WHERE deprecated_at IS "
    "NULL GROUP BY target_id) i ON i.entity_id = e.entity_id WHERE e.deprecated_at IS NULL";

// The incremental rebuild asks for the relations of at most this many entities per query, which
// keeps each statement text and its IN lists bounded.
constexpr std::size_t kRebuildChunk = 500;

// Writes one bitmap row with an insert statement prepared by the caller (reused across rows).
void writeAdjacencyRow(Statement& insert, std::uint32_t entity_id,
                       std::span<const std::uint32_t> relation_ids) {
    // The bitmap is a set, so repeated ids collapse and the order of `relation_ids` does not
    // affect what is stored. The named string keeps the bytes alive until the step below has run.
    const std::string bytes = roaring::Bitmap::fromSlice(relation_ids).serializePortableStable();
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // must come before the binds when the statement is reused.
    insert.reset();
    insert.bindInt64(1, entity_id).bindBlob(2, bytes);
    insert.stepDone();
}

using AdjacencyLists = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;

// Writes rows only for entities that have a list. An entity missing from `lists` keeps whatever
// row it had, so the caller deletes old rows first.
void writeAdjacencyLists(const Database& db, AdjacencyTable table, const AdjacencyLists& lists) {
    // Ascending entity order keeps the table's B-tree appends sequential.
    std::vector<std::uint32_t> entities;
    entities.reserve(lists.size());
    for (const auto& [entity, ids] : lists) {
        entities.push_back(entity);
    }
    std::sort(entities.begin(), entities.end());
    Statement insert(db, sqlFor(table).upsert);
    for (const std::uint32_t entity : entities) {
        writeAdjacencyRow(insert, entity, lists.at(entity));
    }
}

} // namespace

// `id_list` is spliced in twice, once per endpoint, and must be comma-separated decimal ids such
// as "4,9,12"; only the workspace is bound. The OR returns a relation once even when both its
// endpoints are in the list.
std::string sql::relationsTouchingSql(std::string_view id_list) {
    // The unary plus keeps the planner off the workspace index: without statistics it would scan
    // the whole workspace instead of probing the two endpoint indexes.
    return std::string("SELECT relation_id, source_id, target_id FROM graph_relation WHERE "
                       "deprecated_at IS NULL") +
           " AND +workspace_id = ?1" + " AND (source_id IN (" + std::string(id_list) +
           ") OR target_id IN (" + std::string(id_list) + ")) ORDER BY relation_id";
}

std::string_view adjacencyTableName(AdjacencyTable table) {
    return table == AdjacencyTable::out ? "graph_lj_out" : "graph_lj_in";
}

// An empty span still writes a row, holding an empty bitmap; deleteAdjacency is what removes the
// row.
void upsertAdjacency(const Database& db, AdjacencyTable table, std::uint32_t entity_id,
                     std::span<const std::uint32_t> relation_ids) {
    Statement insert(db, sqlFor(table).upsert);
    writeAdjacencyRow(insert, entity_id, relation_ids);
}

void deleteAdjacency(const Database& db, AdjacencyTable table, std::uint32_t entity_id) {
    Statement stmt(db, sqlFor(table).remove);
    stmt.bindInt64(1, entity_id);
    stmt.stepDone();
}

// ---------------------------------------------------------------------------------------------
// Incremental rebuild

void refreshEntityDegreeForEntities(const Database& db, std::span<const std::uint32_t> entity_ids) {
    Statement remove(db, kDegreeDeleteSql);
    Statement insert(db, sql::kDegreeInsertOneSql);
    for (const std::uint32_t id : entity_ids) {
        // The old row goes before the new one is inserted. This also makes a repeated id harmless,
        // as its second turn deletes the row its first turn wrote.
        remove.reset();
        remove.bindInt64(1, id);
        remove.stepDone();
        insert.reset();
        insert.bindInt64(1, id);
        insert.stepDone();
    }
}

// The caller must hold a transaction, because the old rows are deleted before the new ones are
// written and a failure in between would otherwise leave entities without adjacency. Only
// relations of `workspace_id` are read, so the entities passed should belong to it.
void rebuildLjForEntitiesNoTransaction(const Database& db,
                                       std::span<const std::uint32_t> entity_ids,
                                       std::string_view workspace_id) {
    Statement delete_out(db, kOutSql.remove);
    Statement delete_in(db, kInSql.remove);

    // A query also returns relations with just one endpoint among the requested entities. This set
    // keeps the other endpoint out of the lists: its row would be replaced by an incomplete one.
    const std::unordered_set<std::uint32_t> targets(entity_ids.begin(), entity_ids.end());
    AdjacencyLists outgoing;
    AdjacencyLists incoming;
    // A relation joining two chunks is returned by both of their queries; count it once.
    std::unordered_set<std::uint32_t> seen;

    // With 1200 ids the spans are 500, 500 and 200; the minimum keeps the last one inside the
    // input.
    for (std::size_t begin = 0; begin < entity_ids.size(); begin += kRebuildChunk) {
        const auto chunk =
            entity_ids.subspan(begin, std::min(kRebuildChunk, entity_ids.size() - begin));
        // The ids are our own integers, so splicing their decimal form is safe.
        std::string id_list;
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            if (i > 0) {
                id_list += ',';
            }
            id_list += std::to_string(chunk[i]);
        }
        Statement query(db, sql::relationsTouchingSql(id_list));
        query.bindText(1, workspace_id);
        while (query.step()) {
            const std::uint32_t relation_id = columnU32(query, 0);
            if (!seen.insert(relation_id).second) {
                continue;
            }
            const std::uint32_t source = columnU32(query, 1);
            const std::uint32_t target = columnU32(query, 2);
            // `targets` covers all chunks, so the first sight of a relation files both of its
            // ends. If relation 7 joins an entity of the first chunk to one of the second, both
            // lists get it during the first query and the second query skips it. A relation from
            // an entity to itself enters both lists.
            if (targets.contains(source)) {
                outgoing[source].push_back(relation_id);
            }
            if (targets.contains(target)) {
                incoming[target].push_back(relation_id);
            }
        }
    }

    // Deletes for every requested id, including those for which no relation was found; otherwise
    // an entity that lost its last relation would keep its old bitmap.
    for (const std::uint32_t id : entity_ids) {
        delete_out.reset();
        delete_out.bindInt64(1, id);
        delete_out.stepDone();
        delete_in.reset();
        delete_in.bindInt64(1, id);
        delete_in.stepDone();
    }
    writeAdjacencyLists(db, AdjacencyTable::out, outgoing);
    writeAdjacencyLists(db, AdjacencyTable::in, incoming);
    refreshEntityDegreeForEntities(db, entity_ids);
}

void rebuildAdjacencyForWorkspace(const Database& db, std::string_view workspace_id,
                                  std::span<const std::uint32_t> entity_ids) {
    // Nothing to rebuild, so no transaction is opened.
    if (entity_ids.empty()) {
        return;
    }
    // The deletes, the new bitmaps and the degrees are committed together, and the commit is
    // reached only when every step succeeded. Callers already inside a transaction use
    // rebuildLjForEntitiesNoTransaction instead.
    facet_sqlite::Transaction guard(db);
    rebuildLjForEntitiesNoTransaction(db, entity_ids, workspace_id);
    guard.commit();
}

// ---------------------------------------------------------------------------------------------
// Whole-database rebuild

void refreshEntityDegree(const Database& db) {
    // The bulk insert is a plain INSERT covering all live entities, so the table has to be empty
    // first. This also drops the rows of entities deprecated since the last refresh.
    db.exec("DELETE FROM graph_entity_degree");
    Statement insert(db, kDegreeInsertAllSql);
    insert.stepDone();
}

// Covers all workspaces at once. Both tables are emptied first, so an entity with no relations in
// a direction ends up with no row there.
void rebuildAdjacency(const Database& db) {
    facet_sqlite::Transaction guard(db);
    db.exec("DELETE FROM graph_lj_out");
    db.exec("DELETE FROM graph_lj_in");

    // (entity, relation) pairs in ascending relation id; a stable sort by entity then groups each
    // entity's ids while keeping them ascending.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out_pairs;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> in_pairs;
    {
        // The inner block ends the read statement before the writes begin; from here on the work
        // uses the pairs in memory.
        Statement query(db, "SELECT relation_id, source_id, target_id FROM graph_relation ORDER BY "
                            "relation_id");
        while (query.step()) {
            const std::uint32_t relation_id = columnU32(query, 0);
            out_pairs.emplace_back(columnU32(query, 1), relation_id);
            in_pairs.emplace_back(columnU32(query, 2), relation_id);
        }
    }

    const auto by_entity = [](const auto& a, const auto& b) { return a.first < b.first; };
    const auto write_grouped = [&](AdjacencyTable table,
                                   std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
        // The pairs (5,1), (2,3), (5,4) become (2,3), (5,1), (5,4), which yields one row for
        // entity 2 with {3} and one for entity 5 with {1, 4}.
        std::stable_sort(pairs.begin(), pairs.end(), by_entity);
        Statement insert(db, sqlFor(table).upsert);
        std::vector<std::uint32_t> ids;
        // The header has no increment because the inner loop advances `i`. It always takes at
        // least one step, since the pair at `i` supplied `entity`, so the outer loop ends.
        for (std::size_t i = 0; i < pairs.size();) {
            const std::uint32_t entity = pairs[i].first;
            ids.clear();
            for (; i < pairs.size() && pairs[i].first == entity; ++i) {
                ids.push_back(pairs[i].second);
            }
            writeAdjacencyRow(insert, entity, ids);
        }
        // Clearing alone would keep the capacity; shrinking asks for the memory of the outgoing
        // pairs back before the incoming ones are processed.
        pairs.clear();
        pairs.shrink_to_fit();
    };
    write_grouped(AdjacencyTable::out, out_pairs);
    write_grouped(AdjacencyTable::in, in_pairs);

    refreshEntityDegree(db);
    guard.commit();
}

// ---------------------------------------------------------------------------------------------
// Loading the in-memory store

void loadAdjacencyIntoStore(const Database& db, graph_store::Store& store, AdjacencyTable table) {
    Statement query(db, sqlFor(table).select_all);
    while (query.step()) {
        const std::uint32_t entity_id = columnU32(query, 0);
        if (query.columnIsNull(1)) {
            raise(Error::MissingRow, "NULL adjacency blob");
        }
        const std::string_view blob = query.columnBlob(1);
        // Even a bitmap with no members serializes to a header, so a zero-length blob is not a
        // valid empty list and is refused like NULL.
        if (blob.empty()) {
            raise(Error::MissingRow, "empty adjacency blob");
        }
        // Decoding into a vector finishes before the next step, after which SQLite may reuse the
        // column's memory.
        const std::vector<std::uint32_t> ids = roaring::Bitmap::deserializePortable(blob).toArray();
        if (table == AdjacencyTable::out) {
            store.setOutgoing(entity_id, ids);
        } else {
            store.setIncoming(entity_id, ids);
        }
    }
}

void loadRelationsIntoStore(const Database& db, graph_store::Store& store) {
    Statement query(db, "SELECT relation_id, source_id, target_id, relation_type, valid_from_unix, "
                        "valid_to_unix, confidence FROM graph_relation ORDER BY relation_id");
    while (query.step()) {
        graph_store::RelationRecord relation;
        relation.relation_id = columnU32(query, 0);
        relation.source_id = columnU32(query, 1);
        relation.target_id = columnU32(query, 2);
        relation.relation_type = dupeColumnText(query, 3);
        // A NULL bound stays an empty optional, which keeps it distinct from the timestamp 0.
        relation.valid_from_unix = query.columnOptionalInt64(4);
        relation.valid_to_unix = query.columnOptionalInt64(5);
        // SQLite stores reals as doubles, so the value is narrowed to the record's float.
        relation.confidence = static_cast<float>(query.columnDouble(6));
        store.addRelation(std::move(relation));
    }
}

// Adjacency comes from the bitmap tables as last rebuilt, not from the relation rows read just
// before, so rebuild after changing relations and before loading.
graph_store::Store loadStore(const Database& db) {
    graph_store::Store store;
    loadRelationsIntoStore(db, store);
    loadAdjacencyIntoStore(db, store, AdjacencyTable::out);
    loadAdjacencyIntoStore(db, store, AdjacencyTable::in);
    return store;
}

InMemoryRuntime loadRuntime(const Database& db) {
    return InMemoryRuntime{loadStore(db)};
}

} // namespace graph_sqlite
