// The search index's SQL side: documents, their FTS5 rows and the BM25 side tables (document and
// collection statistics, term frequencies, document frequencies, roaring posting bitmaps keyed by
// term hash), embeddings, the incremental per-document sync and removal, the full rebuild and the
// row-count snapshot.
//
// The incremental sync and the rebuild must leave identical side tables for the same documents:
// both tokenize through `tokenization_sqlite` with the stopwords of the document's language, both
// write postings with the stable bitmap serialiser, and both compute averages the same way. Only
// `fts_rowid` values differ: the rebuild renumbers them in (table_id, doc_id) order.
//
// `term_hash`, `table_id` and `doc_id` are unsigned 64-bit numbers stored as the signed integer
// with the same bits. Posting bitmaps are 32-bit, so a document with a `doc_id` above 4294967295
// can be stored but fails with ValueOutOfRange as soon as one of its terms must be posted.
//
// Every function runs on the caller's thread and connection and keeps nothing between calls, except
// what a caller's `SearchSyncCache` keeps for it.
// Errors are raised as `Failure`; the sync and the rebuild run under a transaction guard that
// joins the caller's transaction, or begins and, on failure, rolls back its own.
#pragma once

#include "base/errors.hpp"
#include "search/bm25_stopwords_sqlite.hpp"
#include "search/vector_matrix.hpp"
#include "store/facet_sqlite.hpp"
#include "store/interfaces.hpp"
#include "toon/value.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace search_sqlite {

// The search table of the agent facts: every workspace's facts, each under its own doc_id.
inline constexpr std::uint64_t kFactSearchTableId = 1;

// The texts of the statements whose query plans the tests check; the module runs exactly these.
namespace sql {

inline constexpr std::string_view kHasTriggerSql =
    "SELECT 1 FROM bm25_sync_triggers WHERE table_id = ?1 LIMIT 1";

inline constexpr std::string_view kReadDocumentSql =
    "SELECT content, language FROM search_documents WHERE table_id = ?1 AND doc_id = ?2";

inline constexpr std::string_view kSelectFtsRowidSql =
    "SELECT fts_rowid FROM search_fts_docs WHERE table_id = ?1 AND doc_id = ?2";

inline constexpr std::string_view kDeleteFtsRowSql = "DELETE FROM search_fts WHERE rowid = ?1";

inline constexpr std::string_view kSelectDocumentStatSql =
    "SELECT document_length, unique_terms FROM search_document_stats "
    "WHERE table_id = ?1 AND doc_id = ?2";

inline constexpr std::string_view kSelectTermCountsSql =
    "SELECT term_hash, frequency FROM search_term_frequencies WHERE table_id = ?1 AND doc_id = ?2";

inline constexpr std::string_view kSelectCollectionStatSql =
    "SELECT total_documents, total_document_length, avg_document_length "
    "FROM search_collection_stats WHERE table_id = ?1";

inline constexpr std::string_view kUpdateDocumentStatSql =
    "UPDATE search_document_stats SET document_length = ?3, unique_terms = ?4 "
    "WHERE table_id = ?1 AND doc_id = ?2";

inline constexpr std::string_view kUpdateTermFrequencySql =
    "UPDATE search_term_frequencies SET frequency = ?4 "
    "WHERE table_id = ?1 AND doc_id = ?2 AND term_hash = ?3";

inline constexpr std::string_view kUpdateTermStatSql =
    "UPDATE search_term_stats SET document_frequency = ?3 WHERE table_id = ?1 AND term_hash = ?2";

inline constexpr std::string_view kUpdatePostingSql =
    "UPDATE search_postings SET posting_blob = ?3 WHERE table_id = ?1 AND term_hash = ?2";

inline constexpr std::string_view kDeleteTermFrequencySql =
    "DELETE FROM search_term_frequencies WHERE table_id = ?1 AND doc_id = ?2 AND term_hash = ?3";

// The incremental sync reads the document frequencies and postings of up to this many terms of
// one document with one statement each: "... WHERE table_id = ?1 AND term_hash IN (?2, ..., ?N)".
inline constexpr std::size_t kTermBatch = 64;
const std::string& termStatBatchSql();
const std::string& postingBatchSql();

inline constexpr std::string_view kDeleteTermStatSql =
    "DELETE FROM search_term_stats WHERE table_id = ?1 AND term_hash = ?2";

inline constexpr std::string_view kDeletePostingSql =
    "DELETE FROM search_postings WHERE table_id = ?1 AND term_hash = ?2";

// What removing one document deletes beside its terms' rows.
inline constexpr std::string_view kDeleteDocumentStatSql =
    "DELETE FROM search_document_stats WHERE table_id = ?1 AND doc_id = ?2";

inline constexpr std::string_view kDeleteCollectionStatSql =
    "DELETE FROM search_collection_stats WHERE table_id = ?1";

inline constexpr std::string_view kDeleteFtsDocSql =
    "DELETE FROM search_fts_docs WHERE table_id = ?1 AND doc_id = ?2";

inline constexpr std::string_view kDeleteEmbeddingSql =
    "DELETE FROM search_embeddings WHERE table_id = ?1 AND doc_id = ?2";

inline constexpr std::string_view kDeleteDocumentSql =
    "DELETE FROM search_documents WHERE table_id = ?1 AND doc_id = ?2";

inline constexpr std::string_view kEmbeddingBatchSql = "SELECT d.table_id, d.doc_id, d.content, "
                                                       "d.language\n"
                                                       "FROM search_documents d\n"
                                                       "WHERE d.table_id = ?1\n"
                                                       "  AND (?2 = 0 OR NOT EXISTS (\n"
                                                       "      SELECT 1 FROM search_embeddings e\n"
                                                       "      WHERE e.table_id = d.table_id AND "
                                                       "e.doc_id = d.doc_id\n"
                                                       "  ))\n"
                                                       "ORDER BY d.doc_id\n"
                                                       "LIMIT ?3";

inline constexpr std::string_view kSelectAllDocumentsSql =
    "SELECT table_id, doc_id, content, language FROM search_documents ORDER BY table_id, doc_id";

// A document or an embedding of search table ?1 that is the fact of a workspace other than ?2.
inline constexpr std::string_view kFactRowOfOtherWorkspaceSql =
    "SELECT 1 FROM search_documents s JOIN agent_facts f ON f.doc_id = s.doc_id "
    "WHERE s.table_id = ?1 AND f.workspace_id <> ?2 "
    "UNION ALL SELECT 1 FROM search_embeddings e JOIN agent_facts f ON f.doc_id = e.doc_id "
    "WHERE e.table_id = ?1 AND f.workspace_id <> ?2 LIMIT 1";

// Whether a document has its search document, which its embedding row must refer to.
inline constexpr std::string_view kSearchDocumentExistsSql = R"sql(
SELECT 1 FROM search_documents WHERE table_id = ?1 AND doc_id = ?2
)sql";

// Whether `table_semantics` gives the workspace ?1 the search table ?2.
inline constexpr std::string_view kSearchTableOfWorkspaceSql = R"sql(
SELECT 1 FROM table_semantics WHERE workspace_id = ?1 AND table_id = ?2 LIMIT 1
)sql";

// The smallest search table of the workspace ?1 named ?2.
inline constexpr std::string_view kSearchTableByNameSql = R"sql(
SELECT table_id
FROM table_semantics
WHERE workspace_id = ?1 AND table_name = ?2
ORDER BY table_id
LIMIT 1
)sql";

} // namespace sql

// ---------------------------------------------------------------------------------------------
// Term hashes in SQL

inline void bindHashU64(facet_sqlite::Statement& stmt, int index, std::uint64_t hash) {
    stmt.bindInt64(index, std::bit_cast<std::int64_t>(hash));
}

inline std::uint64_t columnHashU64(const facet_sqlite::Statement& stmt, int index) {
    return std::bit_cast<std::uint64_t>(stmt.columnInt64(index));
}

// ---------------------------------------------------------------------------------------------
// Incremental sync

struct SyncStatements;

// The incremental sync's prepared statements and stopwords, kept across the syncs of one
// connection (the backend's writer, a command that syncs many documents), so that a sync prepares
// nothing and reads a language's stopwords again only once `bm25_stopwords` may have changed
// (see `bm25_stopwords_sqlite::WatchedStopwordCache`, whose hooks it installs). A sync with
// the cache leaves the same rows and raises the same errors as one without it.
//
// Belongs to the connection it was made for and to that connection's thread; must not outlive
// the connection and must not move (the hooks hold its address). Prepares nothing until used.
// Holds no transaction or lock between syncs.
class SearchSyncCache {
  public:
    explicit SearchSyncCache(const facet_sqlite::Database& db);
    ~SearchSyncCache();
    SearchSyncCache(const SearchSyncCache&) = delete;
    SearchSyncCache& operator=(const SearchSyncCache&) = delete;

    bool belongsTo(const facet_sqlite::Database& db) const { return stopwords_.belongsTo(db); }

    SyncStatements& statements() { return *statements_; }
    bm25_stopwords_sqlite::WatchedStopwordCache& stopwords() { return stopwords_; }

  private:
    std::unique_ptr<SyncStatements> statements_;
    bm25_stopwords_sqlite::WatchedStopwordCache stopwords_;
};

// Stores the document's text and language and brings its FTS row, statistics, term frequencies,
// document frequencies and postings up to date, changing only what differs from its previous
// sync. Re-syncing unchanged text changes no value; the document's `fts_rowid` is kept.
// Raises MissingRow, ValueOutOfRange, DeserializeFailed and the statement errors.
void syncSearchDocument(const facet_sqlite::Database& db, std::uint64_t table_id,
                        std::uint64_t doc_id, std::string_view content, std::string_view language);
// The same with an optional cache (nullptr: statements prepared for the call, stopwords read
// afresh). A cache made for another connection raises PrepareFailed before anything is read.
void syncSearchDocument(const facet_sqlite::Database& db, SearchSyncCache* cache,
                        std::uint64_t table_id, std::uint64_t doc_id, std::string_view content,
                        std::string_view language);

// Takes the document out of the index: its text, FTS row, statistics, term frequencies and
// embedding go, and the table's statistics, document frequencies and postings lose it, so that
// the derived rows are those a rebuild without the document leaves (a table left without a
// counted document loses its statistics row). A document the table does not hold changes nothing.
// Joins the caller's transaction or runs in its own. Raises ValueOutOfRange, DeserializeFailed
// and the statement errors; with a cache of another connection, PrepareFailed before anything is
// read.
void removeSearchDocument(const facet_sqlite::Database& db, SearchSyncCache* cache,
                          std::uint64_t table_id, std::uint64_t doc_id);

// Drops the document's embedding, if it has one, and nothing else. With a cache (nullptr: the
// statement is prepared for the call) of another connection, PrepareFailed before anything runs.
void removeSearchEmbedding(const facet_sqlite::Database& db, SearchSyncCache* cache,
                           std::uint64_t table_id, std::uint64_t doc_id);

// `syncSearchDocument` for tables that have a `bm25_sync_triggers` row; for other tables nothing
// is written. A failing trigger look-up is raised, never taken as "no trigger".
void syncSearchDocumentIfTriggered(const facet_sqlite::Database& db, std::uint64_t table_id,
                                   std::uint64_t doc_id, std::string_view content,
                                   std::string_view language);
void syncSearchDocumentIfTriggered(const facet_sqlite::Database& db, SearchSyncCache* cache,
                                   std::uint64_t table_id, std::uint64_t doc_id,
                                   std::string_view content, std::string_view language);

// Whether the table has a `bm25_sync_triggers` row. Raises PrepareFailed, BindFailed, StepFailed.
bool hasBm25SyncTrigger(const facet_sqlite::Database& db, std::uint64_t table_id);

// The facts' search table holds every workspace's facts, each under its fact's doc_id, whichever
// workspace registered table 1 as a facet table. Raises WorkspaceMismatch for that table: a write
// scoped to one workspace never puts other documents into it (they would take the doc_ids of
// facts) nor clears it.
void refuseFactSearchTable(std::uint64_t table_id);

// Whether the facts' search table holds a document or an embedding of a fact of a workspace other
// than `workspace_id`. Raises PrepareFailed, BindFailed, StepFailed.
bool holdsFactsOfOtherWorkspaces(const facet_sqlite::Database& db, std::string_view workspace_id);

// Applies one term's frequency change for one document to its frequency row, its document
// frequency and its posting. Frequency 0 means absent.
void reconcileTermArtifact(const facet_sqlite::Database& db, std::uint64_t table_id,
                           std::uint64_t doc_id, std::uint64_t term_hash,
                           std::uint32_t old_frequency, std::uint32_t new_frequency);

// The stored embedding form: one little-endian binary32 per value, in order, nothing else.
std::string encodeEmbedding(std::span<const float> values);

// Stores (or replaces, whatever its dimension) the document's embedding. With foreign keys on, a
// document without a `search_documents` row is refused with StepFailed.
void upsertSearchEmbedding(const facet_sqlite::Database& db, std::uint64_t table_id,
                           std::uint64_t doc_id, std::span<const float> values);

// upsertSearchEmbedding for a caller that names the document: one without its search document
// (refused by the foreign key) is NotFound, the caller's mistake rather than a failed write.
// Other failures as upsertSearchEmbedding.
void upsertSearchEmbeddingOfDocument(const facet_sqlite::Database& db, std::uint64_t table_id,
                                     std::uint64_t doc_id, std::span<const float> values);

// Whether the document has its search document. PrepareFailed, BindFailed, StepFailed.
bool searchDocumentExists(const facet_sqlite::Database& db, std::uint64_t table_id,
                          std::uint64_t doc_id);

// Whether `table_semantics` gives the workspace the search table.
bool isWorkspaceSearchTable(const facet_sqlite::Database& db, std::string_view workspace_id,
                            std::uint64_t table_id);

// The smallest id of the workspace's search tables of that name; none without one. A stored id
// is returned as stored, negative ones included.
std::optional<std::int64_t> workspaceSearchTableByName(const facet_sqlite::Database& db,
                                                       std::string_view workspace_id,
                                                       std::string_view table_name);

struct SearchDocumentRow {
    std::uint64_t table_id = 0;
    std::uint64_t doc_id = 0;
    std::string content;
    std::string language;
};

// Up to `limit` documents of the table in `doc_id` order; with `missing_only`, only those without
// an embedding. Raises ValueOutOfRange for a negative stored id.
std::vector<SearchDocumentRow>
loadSearchDocumentsForEmbeddingBatch(const facet_sqlite::Database& db, std::uint64_t table_id,
                                     std::uint64_t limit, bool missing_only);

// ---------------------------------------------------------------------------------------------
// Ranked channel searches
//
// The BM25 and exact-vector channels of hybrid search. Each runs one statement prepared for the
// call on the caller's connection, opens no transaction, and answers best first. Search table 1
// holds the agent facts; its workspace variants only see the live facts of one workspace (no
// expiry, or one after the current second).

namespace sql {

inline constexpr std::string_view kFts5Bm25Sql =
    "SELECT d.doc_id, -bm25(search_fts) AS score\n"
    "FROM search_fts\n"
    "JOIN search_fts_docs d ON d.fts_rowid = search_fts.rowid\n"
    "WHERE d.table_id = ?1 AND search_fts MATCH ?2\n"
    "ORDER BY bm25(search_fts) ASC\n"
    "LIMIT ?3";

inline constexpr std::string_view kFts5Bm25WorkspaceSql =
    "SELECT d.doc_id, -bm25(search_fts) AS score\n"
    "FROM search_fts\n"
    "JOIN search_fts_docs d ON d.fts_rowid = search_fts.rowid\n"
    "JOIN agent_facts af ON af.doc_id = d.doc_id\n"
    "WHERE d.table_id = ?1 AND search_fts MATCH ?2\n"
    "  AND af.workspace_id = ?3\n"
    "  AND (af.valid_until_unix IS NULL OR af.valid_until_unix > strftime('%s','now'))\n"
    "ORDER BY bm25(search_fts) ASC\n"
    "LIMIT ?4";

inline constexpr std::string_view kEmbeddingScanSql = "SELECT doc_id, dimensions, embedding_blob\n"
                                                      "FROM search_embeddings\n"
                                                      "WHERE table_id = ?1 AND dimensions = ?2\n"
                                                      "ORDER BY doc_id";

inline constexpr std::string_view kEmbeddingScanWorkspaceSql =
    "SELECT e.doc_id, e.dimensions, e.embedding_blob\n"
    "FROM search_embeddings e\n"
    "JOIN agent_facts af ON af.doc_id = e.doc_id\n"
    "WHERE e.table_id = ?1 AND e.dimensions = ?2\n"
    "  AND af.workspace_id = ?3\n"
    "  AND (af.valid_until_unix IS NULL OR af.valid_until_unix > strftime('%s','now'))";

} // namespace sql

// The FTS5 query of a free text: every maximal run of ASCII letters, digits and bytes of 0x80 and
// above is a term; the 28 query-side stop words (compared ASCII case-insensitively) are dropped;
// the rest are ASCII-lower-cased, double-quoted and joined by " OR ", repeats kept. A term never
// holds a quote or an operator character, so any non-empty result is a valid FTS5 query whatever
// the user typed. Empty when no term survives.
std::string buildFts5OrQuery(std::string_view query);

// The most terms (after the stop words are dropped, repeats counted) a BM25 search takes. FTS5's
// bm25() works per phrase for each phrase of every matching row, so a query's cost grows with the
// square of its terms: at this bound, 100,000 rows that all match every term take a few seconds.
// The graph keyword search takes as many, since it matches every term against every entity.
inline constexpr std::size_t kMaxFts5QueryTerms = 128;

// The number of quoted terms `buildFts5OrQuery` writes for `query`.
std::size_t countFts5QueryTerms(std::string_view query);

// Raises `error` when a query of `terms` terms is above `kMaxFts5QueryTerms`; the message names
// both.
void requireQueryTermsWithinBound(std::size_t terms, Error error = Error::BadRequest);

// The same for the terms of `query` as `buildFts5OrQuery` cuts them.
void requireFts5QueryTermsWithinBound(std::string_view query, Error error = Error::BadRequest);

// BM25 hits of one search table, best first (score = -bm25), at most `limit`. A query with no
// term runs no SQL and answers nothing. Raises BadRequest (more than `kMaxFts5QueryTerms` terms,
// before any SQL), PrepareFailed, BindFailed, StepFailed, ValueOutOfRange (a negative stored doc
// id).
std::vector<interfaces::DocScore> searchFts5Bm25(const facet_sqlite::Database& db,
                                                 std::uint64_t table_id, std::string_view query,
                                                 std::uint64_t limit);

// The same over the live agent facts of `workspace_id` (canonical).
std::vector<interfaces::DocScore>
searchFts5Bm25Workspace(const facet_sqlite::Database& db, std::uint64_t table_id,
                        std::string_view workspace_id, std::string_view query, std::uint64_t limit);

// The `limit` stored embeddings of the table most similar to `query` by cosine, best first
// (similarity descending, doc id ascending), read by a full scan of the rows of the query's
// dimension. One row whose blob is missing or not 4 x D bytes long, or whose doc id is negative,
// fails the whole search with ValueOutOfRange; a non-finite similarity drops its row. Only the
// cosine metric is defined (UnsupportedQuery otherwise). Raises the statement errors too.
std::vector<interfaces::VectorSearchMatch>
searchEmbeddingExactTopK(const facet_sqlite::Database& db, std::uint64_t table_id,
                         std::span<const float> query, std::size_t limit,
                         interfaces::VectorDistanceMetric metric);

// The same over the embeddings of the live agent facts of `workspace_id` (canonical).
std::vector<interfaces::VectorSearchMatch>
searchEmbeddingExactTopKWorkspace(const facet_sqlite::Database& db, std::uint64_t table_id,
                                  std::string_view workspace_id, std::span<const float> query,
                                  std::size_t limit, interfaces::VectorDistanceMetric metric);

// The same two searches over the matrix that `cache` keeps of (table, query dimension): the same
// matches, scores and order, and the same errors, as the scans through SQLite above, which they
// fall back on when the matrix does not fit the cache. `db` is then the connection they read.
// `stopped` ends a matrix build the search runs on the cache's connection (see
// `MatrixCache::snapshot`); `db` carries its own watch, if any.
std::vector<interfaces::VectorSearchMatch>
searchEmbeddingExactTopK(const facet_sqlite::Database& db, vector_matrix::MatrixCache* cache,
                         std::uint64_t table_id, std::span<const float> query, std::size_t limit,
                         interfaces::VectorDistanceMetric metric,
                         const vector_matrix::StopCheck& stopped = {});
std::vector<interfaces::VectorSearchMatch> searchEmbeddingExactTopKWorkspace(
    const facet_sqlite::Database& db, vector_matrix::MatrixCache* cache, std::uint64_t table_id,
    std::string_view workspace_id, std::span<const float> query, std::size_t limit,
    interfaces::VectorDistanceMetric metric, const vector_matrix::StopCheck& stopped = {});

// Decodes one stored embedding blob into `out` (little-endian binary32 values). Raises
// ValueOutOfRange unless the blob is exactly 4 x out.size() bytes and not empty.
void decodeEmbeddingBlob(std::string_view blob, std::span<float> out);

// ---------------------------------------------------------------------------------------------
// Full rebuild

// The rebuild's four most frequent writes, each on a statement prepared once and reset before
// every use. Resetting raises ResetFailed (BindFailed when the bindings cannot be cleared).
class ArtifactWriter {
  public:
    explicit ArtifactWriter(const facet_sqlite::Database& db);

    void upsertDocumentStat(std::uint64_t table_id, std::uint64_t doc_id,
                            std::uint64_t document_length, std::uint64_t unique_terms);
    void upsertTermFrequency(std::uint64_t table_id, std::uint64_t doc_id, std::uint64_t term_hash,
                             std::uint64_t frequency);
    void upsertCollectionStat(std::uint64_t table_id, std::uint64_t total_documents,
                              std::uint64_t total_document_length, double avg_document_length);
    void upsertTermStat(std::uint64_t table_id, std::uint64_t term_hash,
                        std::uint64_t document_frequency);

  private:
    facet_sqlite::Statement document_stat_stmt_;
    facet_sqlite::Statement term_frequency_stmt_;
    facet_sqlite::Statement collection_stat_stmt_;
    facet_sqlite::Statement term_stat_stmt_;
};

// Clears every derived search row (FTS rows and their rowid map included) and recomputes them from
// `search_documents`, for all tables, in one pass. `search_documents`, `search_embeddings` and
// `bm25_sync_triggers` are kept. Stopword rows are read afresh.
void rebuildSearchArtifacts(const facet_sqlite::Database& db);

// ---------------------------------------------------------------------------------------------
// Snapshot

struct CompactSearchSnapshot {
    std::uint64_t collection_stats = 0;
    std::uint64_t document_stats = 0;
    std::uint64_t term_stats = 0;
    std::uint64_t term_frequencies = 0;
    std::uint64_t postings = 0;
    std::uint64_t embeddings = 0;
};

// The single count that `sql` ("SELECT COUNT(*) FROM ...") yields. Raises PrepareFailed,
// StepFailed (also when no row comes back).
std::uint64_t countTableRows(const facet_sqlite::Database& db, std::string_view sql);

CompactSearchSnapshot compactSearchSnapshot(const facet_sqlite::Database& db);

// The "search_compact_snapshot" document: its kind, then the six counts in field order.
toon::value::Value buildSearchCompactSnapshotValue(const CompactSearchSnapshot& snapshot);

// The snapshot as TOON text.
std::string compactSearchSnapshotToon(const facet_sqlite::Database& db);

// ---------------------------------------------------------------------------------------------
// Table setup
//
// Registration steps that run in the caller's transaction and open none of their own.

struct SearchTableSetupSpec {
    std::uint64_t table_id = 0;
    std::string_view workspace_id;
    std::string_view schema_name;
    std::string_view table_name;
    std::string_view key_column;
    std::string_view content_column;
    std::string_view metadata_column;
    std::string_view language;
    // Rebuild the whole search index (every table) after registering.
    bool populate = false;
};

// Registers the source table in the workspace's semantic model (short form, no vector column),
// then rebuilds the search index when asked to.
void setupSearchTable(const facet_sqlite::Database& db, const SearchTableSetupSpec& spec);

struct Bm25SyncTriggerSpec {
    std::uint64_t table_id = 0;
    std::string_view id_column;
    std::string_view content_column;
    std::string_view language;
};

// Switches the gated incremental sync on for the table, or replaces its columns and language.
void bm25CreateSyncTrigger(const facet_sqlite::Database& db, const Bm25SyncTriggerSpec& spec);

// ---------------------------------------------------------------------------------------------
// Contextual search look-ups

namespace sql {

inline constexpr std::string_view kCountSearchEmbeddingsSql =
    "SELECT COUNT(*) FROM search_embeddings WHERE table_id = ?1";

inline constexpr std::string_view kLoadSearchDocumentContentSql =
    "SELECT content FROM search_documents WHERE table_id = ?1 AND doc_id = ?2";

} // namespace sql

// The number of stored embeddings of the table, whatever their dimension. Raises StepFailed
// (also when no row comes back) and ValueOutOfRange for a negative count.
std::uint64_t countSearchEmbeddings(const facet_sqlite::Database& db, std::uint64_t table_id);

// The text of one search document: its content ("" for NULL), or nothing when the table holds
// no such document. A step that fails is StepFailed, never "no document": a locked or damaged
// file must not pass for a missing row.
std::optional<std::string> loadSearchDocumentContent(const facet_sqlite::Database& db,
                                                     std::uint64_t table_id, std::uint64_t doc_id);

} // namespace search_sqlite
