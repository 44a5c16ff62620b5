// An in-memory BM25 index: the quantities the search side tables keep (documents, per-document
// statistics, per-table totals, term frequencies, document frequencies, posting bitmaps), held in
// hash maps and lists and updated incrementally as documents are added or replaced. It writes
// nothing to the database; the reindex pipelines build one per call to vet every document before
// its SQL sync.
//
// Unlike the SQL side, a term whose document frequency drops to 0 keeps its statistic (at 0) and
// its (now empty) posting, and positions in the document and posting lists never change once
// assigned. Documents are never deleted. A store is used by one thread.
#pragma once

#include "search/bm25_stopwords_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "store/interfaces.hpp"
#include "store/roaring.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace search_store {

struct TableDocKey {
    std::uint64_t table_id = 0;
    std::uint64_t doc_id = 0;
    bool operator==(const TableDocKey&) const = default;
};

struct TableDocTermKey {
    std::uint64_t table_id = 0;
    std::uint64_t doc_id = 0;
    std::uint64_t term_hash = 0;
    bool operator==(const TableDocTermKey&) const = default;
};

// A term of one table.
struct TermKey {
    std::uint64_t table_id = 0;
    std::uint64_t term_hash = 0;
    bool operator==(const TermKey&) const = default;
};

struct KeyHash {
    std::size_t operator()(const TableDocKey& key) const noexcept;
    std::size_t operator()(const TableDocTermKey& key) const noexcept;
    std::size_t operator()(const TermKey& key) const noexcept;
};

struct DocumentRecord {
    std::uint64_t table_id = 0;
    std::uint64_t doc_id = 0;
    std::string content;
    std::string language;
};

struct PostingEntry {
    std::uint64_t table_id = 0;
    std::uint64_t term_hash = 0;
    roaring::Bitmap bitmap;
};

// Term hash -> occurrences in one document.
using TokenCounts = std::unordered_map<std::uint64_t, std::uint32_t>;

class Store {
  public:
    // An empty store. With `bm25_db`, stopwords are loaded from it (the database must outlive the
    // store); without, no token is treated as a stopword.
    explicit Store(const facet_sqlite::Database* bm25_db = nullptr);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    Store(Store&&) = default;
    Store& operator=(Store&&) = default;

    // Adds the document, or replaces the earlier version of (table_id, doc_id). Raises
    // ValueOutOfRange for a doc_id above 4294967295 with at least one term (the store may then be
    // partly updated and must not be used further), and the stopword cache's errors.
    void upsertDocument(const interfaces::UpsertDocumentRequest& request);

    // Counts one document into the totals, statistics, frequencies and postings.
    void addDocContributions(std::uint64_t table_id, std::uint64_t doc_id,
                             std::uint64_t token_count, const TokenCounts& counts);
    // Takes one document's earlier counts back out.
    void removeDocContributions(std::uint64_t table_id, std::uint64_t doc_id,
                                std::uint64_t token_count, const TokenCounts& counts);

    // Empties the index (postings, statistics, totals); the documents stay.
    void clearBm25Index();

    // The tokens of `content` minus the stopwords of `language` (none without a database).
    std::vector<std::uint64_t> tokenizeForBm25(std::string_view content, std::string_view language);

    // Read access.
    const std::vector<DocumentRecord>& documents() const { return documents_; }
    const std::vector<PostingEntry>& postings() const { return postings_; }
    std::optional<interfaces::CollectionStats> collectionStats(std::uint64_t table_id) const;
    std::optional<std::uint64_t> collectionTotalLength(std::uint64_t table_id) const;
    std::optional<interfaces::DocumentStats> documentStats(std::uint64_t table_id,
                                                           std::uint64_t doc_id) const;
    std::optional<interfaces::TermStat> termStat(std::uint64_t table_id,
                                                 std::uint64_t term_hash) const;
    std::optional<std::uint32_t> termFrequency(std::uint64_t table_id, std::uint64_t doc_id,
                                               std::uint64_t term_hash) const;
    const roaring::Bitmap* posting(std::uint64_t table_id, std::uint64_t term_hash) const;
    std::size_t termFrequencyCount() const { return term_frequencies_by_doc_term_.size(); }

  private:
    std::vector<DocumentRecord> documents_;
    std::vector<PostingEntry> postings_;
    std::unordered_map<std::uint64_t, interfaces::CollectionStats> collection_stats_by_table_;
    std::unordered_map<TableDocKey, interfaces::DocumentStats, KeyHash> document_stats_by_doc_;
    std::unordered_map<TermKey, interfaces::TermStat, KeyHash> term_stats_by_term_;
    std::unordered_map<TableDocTermKey, std::uint32_t, KeyHash> term_frequencies_by_doc_term_;
    std::unordered_map<TermKey, std::size_t, KeyHash> posting_index_by_term_;
    std::unordered_map<TableDocKey, std::size_t, KeyHash> document_position_map_;
    std::unordered_map<std::uint64_t, std::uint64_t> collection_total_length_by_table_;
    bm25_stopwords_sqlite::StopwordCache bm25_stopwords_;
    const facet_sqlite::Database* bm25_db_ = nullptr;
};

// Term hash -> occurrences.
TokenCounts buildTokenCounts(const std::vector<std::uint64_t>& tokens);

} // namespace search_store
