// The reindex entry points (graph re-projection and full reindex of a collection) that the tool
// and the backend call, and the collection facet search.
//
// Collection facet search: the documents of a workspace collection that carry a facet value,
// answered from the roaring postings of the collection's facet table when it has them, otherwise
// from the raw facet assignments. The reply names which of the two answered.
//
// The postings path is keyed by facet table only (the table is found by the collection's name),
// so it does not filter by workspace; the raw path filters by workspace and collection and
// matches the value fragment with SQL LIKE, so a "%" or "_" in it is a wildcard there. Both are
// relied upon by callers and kept.
//
// Functions run on the caller's connection and thread and keep nothing; only the reindex entry
// points take transactions (joining an open one).
#pragma once

#include "bundles/import_pipeline.hpp"
#include "store/facet_sqlite.hpp"
#include "store/interfaces.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reindex_http {

namespace sql {

inline constexpr std::string_view kFacetTableByNameSql =
    "SELECT table_id, chunk_bits, schema_name, table_name FROM facet_tables WHERE table_name = ?1";

// The workspace of the collection a facet table is named after.
inline constexpr std::string_view kFacetTableOwnerSql =
    "SELECT c.workspace_id FROM facet_tables f JOIN collections c ON c.collection_id = "
    "f.table_name WHERE f.table_id = ?1";

// The workspace whose semantic model registered the table ("default" for a facet table registered
// without one).
inline constexpr std::string_view kTableRegistrarSql = R"sql(
SELECT workspace_id FROM table_semantics WHERE table_id = ?1
)sql";

// Whether the table has any posting row: one index probe, however many rows it holds.
inline constexpr std::string_view kHasPostingsSql = R"sql(
SELECT EXISTS(SELECT 1 FROM facet_postings WHERE table_id = ?1)
)sql";

// Followed by the table id, " AND facet_id = ", the facet id and kPostingsScanOrder; both ids
// are the system's own numbers, written in decimal.
inline constexpr std::string_view kPostingsScanPrefix =
    "SELECT facet_value, chunk_id, posting_blob FROM facet_postings WHERE table_id = ";
inline constexpr std::string_view kPostingsScanOrder = " ORDER BY facet_value, chunk_id";

inline constexpr std::string_view kRawAssignmentsPrefix =
    "SELECT doc_id, chunk_index, namespace, dimension, value, weight\n"
    "FROM facet_assignments_raw\n"
    "WHERE workspace_id = ?1 AND collection_id = ?2";

} // namespace sql

inline constexpr std::string_view kSourcePostings = "facet_postings";
inline constexpr std::string_view kSourceRaw = "facet_assignments_raw";

struct CollectionFacetMatch {
    std::uint64_t doc_id = 0;
    // The facet's namespace (a C++ keyword, hence the name).
    std::string namespace_name;
    std::string dimension;
    std::string value;
    // Absent for a document-level match.
    std::optional<std::uint32_t> chunk_index;
    float weight = 1.0F;
};

struct SearchCollectionFacetsResult {
    std::vector<CollectionFacetMatch> matches;
    // kSourcePostings or kSourceRaw.
    std::string_view source;
};

struct CollectionFacetQuery {
    std::string_view workspace_id; // canonical
    std::string_view collection_id;
    std::optional<std::uint64_t> table_id;
    std::optional<std::string_view> namespace_name;
    std::optional<std::string_view> dimension;
    std::optional<std::string_view> value;
    std::uint64_t limit = 25;
};

// The facet table of the collection: by id when given (MissingRow means none; a table of another
// name raises TableNotFound), else by name. Only a lookup that ends without a row means "no
// table": a failed step raises StepFailed. Raises ValueOutOfRange for a negative stored id or a
// chunk_bits outside 0..255; a NULL name means no table.
std::optional<interfaces::FacetTableConfig>
tryResolveFacetTable(const facet_sqlite::Database& db, std::string_view collection_id,
                     std::optional<std::uint64_t> table_id);

// Whether `query` occurs in `value`, bytes compared after lower-casing ASCII A-Z on both sides.
bool valueMatchesQuery(std::string_view value, std::string_view query);

// The postings path: every document of every value of the facet namespace.dimension that matches
// the fragment (all values without one), each document once under the first matching value in
// byte order, ascending within a value, at most `limit`; weight 1, no chunk index. An unknown
// facet answers no matches. Chunks whose ids would reach 2^32 are dropped. Raises MissingRow,
// StepFailed, DeserializeFailed and the statement errors.
SearchCollectionFacetsResult
searchCollectionFacetsPostings(const facet_sqlite::Database& db,
                               const interfaces::FacetTableConfig& table,
                               std::string_view namespace_name, std::string_view dimension,
                               std::optional<std::string_view> value, std::uint64_t limit);

// The raw path: one match per assignment row of the workspace's collection, heaviest first, then
// by doc id, at most `limit`.
SearchCollectionFacetsResult searchCollectionFacetsRaw(const facet_sqlite::Database& db,
                                                       const CollectionFacetQuery& query);

// Chooses the path: postings when the collection has a facet table with postings and both
// namespace and dimension are given, else raw.
SearchCollectionFacetsResult searchCollectionFacets(const facet_sqlite::Database& db,
                                                    const CollectionFacetQuery& query);

struct ReindexGraphResult {
    std::uint64_t projected_count = 0;
    // The document table id the caller passed, unchanged.
    std::optional<std::uint64_t> document_table_id;
    bool adjacency_rebuilt = false;
};

struct ReindexAllResult {
    std::uint64_t graph_projected = 0;
    std::uint64_t facet_assignments = 0;
    std::uint64_t bm25_documents = 0;
};

// Raises WorkspaceMismatch when `table_id` is the facts' search table (every workspace's facts
// are indexed there) and it holds a fact of a workspace other than `workspace_id`: the
// document pass of a full reindex would put the collection's documents in place of those facts
// under the same doc_ids. The workspace's own facts are its own to replace. Only reads.
void refuseFactSearchReindex(const facet_sqlite::Database& db, std::string_view workspace_id,
                             std::uint64_t table_id);

// A pipeline on the connection with neither workspace nor collection set.
import_pipeline::Pipeline initPipeline(const facet_sqlite::Database& db);

// Raises WorkspaceMismatch when the collection or the facet table (when given) belongs to a
// workspace other than `workspace_id`, a facet table being the table of the collection it is
// named after: a rebuild would merge that table's pending facet deltas, or link this
// workspace's entities to that workspace's documents. An unknown collection, and a table that
// names no collection, pass. Only reads.
void refuseReindexTargetOfAnotherWorkspace(const facet_sqlite::Database& db,
                                           std::string_view workspace_id,
                                           std::optional<std::string_view> collection_id,
                                           std::optional<std::uint64_t> table_id);

// Rebuilds the runtime graph of one workspace from its raw records (with document links for the
// table when one is given), in one transaction that joins the caller's. The workspace id is used
// as given (callers canonicalise it). Raises WorkspaceMismatch for a table of another workspace
// before any write, and the errors of import_pipeline::Pipeline::reindexGraphWithDocumentTable.
ReindexGraphResult reindexGraph(const facet_sqlite::Database& db, std::string_view workspace_id,
                                std::optional<std::uint64_t> document_table_id);

// Rebuilds the search rows, the facet postings and then the graph of one collection, each pass in
// its own transaction (all three join a caller's transaction). Raises WorkspaceMismatch for a
// collection or table of another workspace, MissingRow for an unknown table and TableNotFound for
// a table not named after the collection, all before any write; a
// failing pass keeps the passes before it on an autocommit connection.
ReindexAllResult reindexAll(const facet_sqlite::Database& db, std::string_view workspace_id,
                            std::string_view collection_id, std::uint64_t table_id);

} // namespace reindex_http
