/*
 * Answers facet searches over one collection and runs rebuilds of a workspace's derived data. A
 * search first resolves the collection's facet table, then reads either the posting bitmaps or the
 * raw assignment rows, and the result names the source it came from. The rebuild entry points
 * check that the target belongs to the calling workspace before they fill in a Pipeline and start
 * its passes. The Database is borrowed throughout, and the ownership test on facet tables is
 * shared by both halves: a search reacts to a foreign table by reading raw rows, a rebuild by
 * raising WorkspaceMismatch.
 */
#include "bundles/reindex_http.hpp"

#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "search/facet_sqlite_facets.hpp"
#include "search/search_sqlite.hpp"
#include "store/collections_sqlite.hpp"
#include "store/roaring.hpp"

#include <limits>
#include <utility>

namespace reindex_http {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

// First value that no longer fits in 32 bits; range checks compare against it before narrowing a
// signed 64-bit column to uint32_t.
constexpr std::int64_t kU32Limit = std::int64_t{1} << 32;

// One posting row after decoding. Its bitmap is relative to the chunk, so it means nothing as
// document ids until it is combined with chunk_id and the table's chunk_bits.
struct Chunk {
    std::uint32_t chunk_id = 0;
    roaring::Bitmap bitmap;
};

// One facet value's chunks, flushed into matches once the next value begins.
struct Group {
    std::string value;
    std::vector<Chunk> chunks;
};

// Merges the chunks of one value into a single set of document ids and appends a match for each id
// not reported before. `seen` and `matches` are carried across values, so a document holding
// several values appears once, under the first value flushed. With limit 3, "blue" on {1, 2} and
// then "red" on {2, 5, 7} give 1 and 2 as blue and 5 as red; 2 is skipped and 7 is cut off by the
// limit.
void flushGroup(Group& group, std::uint8_t chunk_bits, std::string_view namespace_name,
                std::string_view dimension, std::uint64_t limit, roaring::Bitmap& seen,
                std::vector<CollectionFacetMatch>& matches) {
    roaring::Bitmap documents;
    for (const Chunk& chunk : group.chunks) {
        facet_sqlite::uniteShiftedChunk(documents, chunk.bitmap, chunk.chunk_id, chunk_bits);
    }
    group.chunks.clear();
    for (const std::uint32_t doc : documents.toArray()) {
        if (matches.size() >= limit) {
            break;
        }
        if (seen.contains(doc)) {
            continue;
        }
        seen.add(doc);
        matches.push_back(CollectionFacetMatch{doc, std::string(namespace_name),
                                               std::string(dimension), group.value, std::nullopt,
                                               1.0F});
    }
}

// The answer is read from the column, not from whether a row came back, so the statement has to
// yield a row for a table without postings too.
bool hasPostings(const Database& db, std::uint64_t table_id) {
    Statement stmt(db, sql::kHasPostingsSql);
    stmt.bindUint64(1, table_id);
    stmt.stepRow();
    return stmt.columnInt64(0) != 0;
}

// True when the collection the table is named after belongs to another workspace: a facet table
// is the table of that collection, and so of its workspace. A table without a collection row has
// no known owner that way. Also true when another workspace registered the table in its semantic
// model: its purges and exports take the table's rows as its own. The placeholder workspace
// "default", which registering a facet table without one writes, claims nothing.
bool facetTableOfAnotherWorkspace(const Database& db, std::uint64_t table_id,
                                  std::string_view workspace_id) {
    {
        Statement stmt(db, sql::kFacetTableOwnerSql);
        stmt.bindUint64(1, table_id);
        if (stmt.step() && stmt.columnTextView(0) != workspace_id) {
            return true;
        }
    }
    Statement stmt(db, sql::kTableRegistrarSql);
    stmt.bindUint64(1, table_id);
    // No registration row, or one with a NULL workspace, counts as no claim on the table.
    if (!stmt.step() || stmt.columnIsNull(0)) {
        return false;
    }
    const std::string_view registrar = stmt.columnTextView(0);
    return registrar != workspace_id && registrar != "default";
}

} // namespace

// Finds the facet table by id when one is given, otherwise by the collection's name. An empty
// result means there is no usable table and lets the caller fall back to raw rows; an id that
// exists but is named after another collection raises TableNotFound instead, so a wrong id is not
// mistaken for a missing table.
std::optional<interfaces::FacetTableConfig>
tryResolveFacetTable(const Database& db, std::string_view collection_id,
                     std::optional<std::uint64_t> table_id) {
    if (table_id) {
        std::optional<interfaces::FacetTableConfig> config;
        try {
            config = facet_sqlite::loadFacetTableConfigById(db, *table_id);
        } catch (const Failure& failure) {
            // Only a missing row is turned into "no table"; other failures must reach the caller,
            // or a database error would look like an absent table.
            if (failure.code() != Error::MissingRow) {
                throw;
            }
            return std::nullopt;
        }
        if (config->table_name != collection_id) {
            raise(Error::TableNotFound,
                  "facet table " + std::to_string(*table_id) + " belongs to another collection");
        }
        return config;
    }
    Statement stmt(db, sql::kFacetTableByNameSql);
    stmt.bindText(1, collection_id);
    // Only the end of the rows means "no facet table"; a failed step raises StepFailed instead of
    // quietly sending the search to the raw assignments.
    if (!stmt.step()) {
        return std::nullopt;
    }
    const std::int64_t id = stmt.columnInt64(0);
    const std::int64_t chunk_bits = stmt.columnInt64(1);
    if (id < 0) {
        raise(Error::ValueOutOfRange, "negative facet table id");
    }
    // Checked before the cast to uint8_t below, which would otherwise wrap: 256 would become 0 and
    // documents would be computed with the wrong chunk size.
    if (chunk_bits < 0 || chunk_bits > std::numeric_limits<std::uint8_t>::max()) {
        raise(Error::ValueOutOfRange, "chunk_bits out of range");
    }
    if (stmt.columnIsNull(2) || stmt.columnIsNull(3)) {
        return std::nullopt;
    }
    return interfaces::FacetTableConfig{static_cast<std::uint64_t>(id), stmt.columnText(2),
                                        stmt.columnText(3), static_cast<std::uint8_t>(chunk_bits)};
}

// Substring test that ignores case, so "Red Wine" matches the query "wine".
bool valueMatchesQuery(std::string_view value, std::string_view query) {
    return ascii::containsIgnoringCase(value, query);
}

// Scans the posting rows of one facet and gathers consecutive rows with the same value into a
// Group, which is flushed when the value changes and once more after the loop. It relies on the
// scan order keeping a value's rows together. Matches carry no chunk index and a fixed weight of
// 1, since the postings path reads neither.
SearchCollectionFacetsResult
searchCollectionFacetsPostings(const Database& db, const interfaces::FacetTableConfig& table,
                               std::string_view namespace_name, std::string_view dimension,
                               std::optional<std::string_view> value, std::uint64_t limit) {
    SearchCollectionFacetsResult result{{}, kSourcePostings};
    std::uint32_t facet_id = 0;
    try {
        // Facets are looked up under the joined name: namespace "topic" and dimension "color" give
        // "topic.color". An undefined facet yields an empty result still marked as postings,
        // without a fallback to the raw rows.
        std::string facet_name(namespace_name);
        facet_name += '.';
        facet_name += dimension;
        facet_id = facet_sqlite::loadFacetId(db, table.table_id, facet_name);
    } catch (const Failure& failure) {
        if (failure.code() != Error::MissingRow) {
            throw;
        }
        return result;
    }
    roaring::Bitmap seen;
    std::string text(sql::kPostingsScanPrefix);
    text += std::to_string(table.table_id);
    text += " AND facet_id = ";
    text += std::to_string(facet_id);
    text += sql::kPostingsScanOrder;
    Statement stmt(db, text);
    // An empty value is treated like an absent one, so every value of the facet is then accepted.
    const bool filtered = value.has_value() && !value->empty();
    std::optional<Group> group;
    while (stmt.step()) {
        if (stmt.columnIsNull(0)) {
            raise(Error::MissingRow, "facet value is NULL");
        }
        const std::string_view row_value = stmt.columnTextView(0);
        if (!group || group->value != row_value) {
            if (group) {
                flushGroup(*group, table.chunk_bits, namespace_name, dimension, limit, seen,
                           result.matches);
                // With no open group, each further row of a value that the filter rejects comes
                // back through this branch and is rejected again, and the flush after the loop has
                // nothing to repeat when the limit ends the scan.
                group.reset();
            }
            if (result.matches.size() >= limit) {
                break;
            }
            if (filtered && !valueMatchesQuery(row_value, *value)) {
                continue;
            }
            // The value is copied because row_value points into the current row and does not
            // outlive the next step.
            group = Group{std::string(row_value), {}};
        }
        const std::int64_t chunk_id = stmt.columnInt64(1);
        if (chunk_id < 0 || chunk_id >= kU32Limit) {
            raise(Error::StepFailed, "chunk id out of range: " + std::to_string(chunk_id));
        }
        if (stmt.columnIsNull(2)) {
            raise(Error::MissingRow, "posting blob is NULL");
        }
        group->chunks.push_back(Chunk{static_cast<std::uint32_t>(chunk_id),
                                      roaring::Bitmap::deserializePortable(stmt.columnBlob(2))});
    }
    if (group) {
        flushGroup(*group, table.chunk_bits, namespace_name, dimension, limit, seen,
                   result.matches);
    }
    return result;
}

// Builds the statement from the filters that are present and reads the raw assignments by falling
// weight, then by document id. Unlike the postings path it returns one match per row, so a
// document can appear several times.
SearchCollectionFacetsResult searchCollectionFacetsRaw(const Database& db,
                                                       const CollectionFacetQuery& query) {
    std::string text(sql::kRawAssignmentsPrefix);
    // Parameters 1 and 2 are the workspace and the collection, so optional filters are numbered
    // from 3. The binds further down must test the same filters in the same order: with only a
    // namespace and a value given, the text holds ?3 and ?4 and `index` also reaches 3 and 4.
    int next = 3;
    const auto filter = [&](const std::optional<std::string_view>& given, std::string_view clause) {
        if (given) {
            text += clause;
            text += std::to_string(next++);
        }
    };
    filter(query.namespace_name, " AND namespace = ?");
    filter(query.dimension, " AND dimension = ?");
    filter(query.value, " AND value LIKE ?");
    text += " ORDER BY weight DESC, doc_id ASC LIMIT ";
    text += std::to_string(query.limit);

    Statement stmt(db, text);
    stmt.bindText(1, query.workspace_id).bindText(2, query.collection_id);
    int index = 3;
    if (query.namespace_name) {
        stmt.bindText(index++, *query.namespace_name);
    }
    if (query.dimension) {
        stmt.bindText(index++, *query.dimension);
    }
    if (query.value) {
        // The pattern matches the value anywhere in the column; an empty value becomes "%%", which
        // accepts every non-NULL value.
        stmt.bindText(index++, "%" + std::string(*query.value) + "%");
    }
    SearchCollectionFacetsResult result{{}, kSourceRaw};
    while (stmt.step()) {
        const std::int64_t doc_id = stmt.columnInt64(0);
        if (doc_id < 0) {
            raise(Error::ValueOutOfRange, "negative doc id");
        }
        CollectionFacetMatch match;
        match.doc_id = static_cast<std::uint64_t>(doc_id);
        if (!stmt.columnIsNull(1)) {
            const std::int64_t chunk = stmt.columnInt64(1);
            // A chunk index outside 32 bits does not fail the search; the match is kept and its
            // chunk_index is left unset.
            if (chunk >= 0 && chunk < kU32Limit) {
                match.chunk_index = static_cast<std::uint32_t>(chunk);
            }
        }
        for (int col = 2; col <= 4; ++col) {
            if (stmt.columnIsNull(col)) {
                raise(Error::MissingRow, "facet assignment with a NULL name or value");
            }
        }
        match.namespace_name = stmt.columnText(2);
        match.dimension = stmt.columnText(3);
        match.value = stmt.columnText(4);
        match.weight = static_cast<float>(stmt.columnDouble(5));
        result.matches.push_back(std::move(match));
    }
    return result;
}

// Chooses the source. Postings are filed under a facet name made of namespace and dimension, so a
// query lacking either one goes to the raw rows, as does one whose table is absent or has no
// postings.
SearchCollectionFacetsResult searchCollectionFacets(const Database& db,
                                                    const CollectionFacetQuery& query) {
    const std::optional<interfaces::FacetTableConfig> table =
        tryResolveFacetTable(db, query.collection_id, query.table_id);
    // Postings carry no workspace: those of another workspace's collection would answer that
    // workspace's documents. Such a request reads only the raw rows filed under its own
    // workspace. The checks that need no posting row come first, so the raw path reads none.
    if (!table || !query.namespace_name || !query.dimension ||
        facetTableOfAnotherWorkspace(db, table->table_id, query.workspace_id) ||
        !hasPostings(db, table->table_id)) {
        return searchCollectionFacetsRaw(db, query);
    }
    return searchCollectionFacetsPostings(db, *table, *query.namespace_name, *query.dimension,
                                          query.value, query.limit);
}

void refuseFactSearchReindex(const Database& db, std::string_view workspace_id,
                             std::uint64_t table_id) {
    // The id is compared first, so other tables do not cost the query for foreign facts.
    if (table_id == search_sqlite::kFactSearchTableId &&
        search_sqlite::holdsFactsOfOtherWorkspaces(db, workspace_id)) {
        search_sqlite::refuseFactSearchTable(table_id);
    }
}

// Both ids start out absent. The caller has to set workspace_id before any pass, and collection_id
// as well before the document and facet passes; `db` must outlive the returned pipeline.
import_pipeline::Pipeline initPipeline(const Database& db) {
    return import_pipeline::Pipeline{db, std::nullopt, std::nullopt};
}

// Raises when the collection or the table belongs to another workspace; an absent argument is not
// checked. It has to run before the first pass, as the passes delete and rewrite rows.
void refuseReindexTargetOfAnotherWorkspace(const Database& db, std::string_view workspace_id,
                                           std::optional<std::string_view> collection_id,
                                           std::optional<std::uint64_t> table_id) {
    if (collection_id) {
        collections_sqlite::refuseCollectionOfAnotherWorkspace(db, *collection_id, workspace_id);
    }
    if (table_id && facetTableOfAnotherWorkspace(db, *table_id, workspace_id)) {
        raise(Error::WorkspaceMismatch,
              "table " + std::to_string(*table_id) + " belongs to another workspace");
    }
}

// Rebuilds only the graph, so no collection is checked or set. Without a document table id the
// rebuilt graph has no document links.
ReindexGraphResult reindexGraph(const Database& db, std::string_view workspace_id,
                                std::optional<std::uint64_t> document_table_id) {
    refuseReindexTargetOfAnotherWorkspace(db, workspace_id, std::nullopt, document_table_id);
    import_pipeline::Pipeline pipeline = initPipeline(db);
    pipeline.workspace_id = std::string(workspace_id);
    const std::uint64_t projected = pipeline.reindexGraphWithDocumentTable(document_table_id);
    return ReindexGraphResult{projected, document_table_id, true};
}

// Runs every check first, then the document, facet and graph passes in turn. Each pass has its own
// transaction guard, so on an autocommit connection a failure in a later pass leaves the earlier
// ones committed; a caller that needs all or nothing must open a transaction around the call.
ReindexAllResult reindexAll(const Database& db, std::string_view workspace_id,
                            std::string_view collection_id, std::uint64_t table_id) {
    refuseReindexTargetOfAnotherWorkspace(db, workspace_id, collection_id, table_id);
    import_pipeline::Pipeline pipeline = initPipeline(db);
    pipeline.workspace_id = std::string(workspace_id);
    pipeline.collection_id = std::string(collection_id);
    const interfaces::FacetTableConfig config =
        facet_sqlite::loadFacetTableConfigById(db, table_id);
    // The passes read raw rows by collection but write by table id, so a mismatch would put one
    // collection's rows into another's table.
    if (config.table_name != collection_id) {
        raise(Error::TableNotFound,
              "facet table " + std::to_string(table_id) + " belongs to another collection");
    }
    // Without a sync trigger the document pass writes nothing into the table.
    if (search_sqlite::hasBm25SyncTrigger(db, table_id)) {
        refuseFactSearchReindex(db, workspace_id, table_id);
    }
    ReindexAllResult result;
    result.bm25_documents = pipeline.reindexBm25(table_id);
    result.facet_assignments = pipeline.reindexFacets(table_id);
    result.graph_projected = pipeline.reindexGraphWithDocumentTable(table_id);
    return result;
}

} // namespace reindex_http
