/*
 * Keeps BM25 statistics in step with a growing set of documents. An upsert turns the text into
 * term hashes, counts them and adds the counts to table totals, document statistics, term
 * frequencies and posting bitmaps. A replaced document first has its earlier counts taken out,
 * which are worked out again from the stored text because the tokens themselves are not kept.
 * Postings live in a list and are reached through a map from term to list position, so the two
 * must change together. The look-ups only read these maps and report a missing key as no value.
 */
#include "search/search_store.hpp"

#include "base/errors.hpp"
#include "search/tokenization_sqlite.hpp"

#include <limits>
#include <utility>

namespace search_store {
namespace {

// Mixes one more field into a running hash. The shifted seed makes the order of the fields count,
// and the added constant keeps an all-zero key from hashing to 0.
std::size_t combine(std::size_t seed, std::uint64_t value) noexcept {
    return seed ^
           (static_cast<std::size_t>(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Narrows a document id to the 32 bits a bitmap entry holds. Without the range test 4294967296
// would wrap to 0 and be posted as document 0.
std::uint32_t postedDocId(std::uint64_t doc_id) {
    if (doc_id > std::numeric_limits<std::uint32_t>::max()) {
        raise(Error::ValueOutOfRange, "doc_id does not fit a posting bitmap");
    }
    return static_cast<std::uint32_t>(doc_id);
}

} // namespace

// Each overload feeds in the same fields that the key's equality compares; a field added to a key
// belongs in both.
std::size_t KeyHash::operator()(const TableDocKey& key) const noexcept {
    return combine(combine(0, key.table_id), key.doc_id);
}

std::size_t KeyHash::operator()(const TableDocTermKey& key) const noexcept {
    return combine(combine(combine(0, key.table_id), key.doc_id), key.term_hash);
}

std::size_t KeyHash::operator()(const TermKey& key) const noexcept {
    return combine(combine(0, key.table_id), key.term_hash);
}

// A new entry starts at 0 before the increment, so the tokens {7, 9, 7} give 7 -> 2 and 9 -> 1.
// The map's size is then the number of distinct terms.
TokenCounts buildTokenCounts(const std::vector<std::uint64_t>& tokens) {
    TokenCounts counts;
    counts.reserve(tokens.size());
    for (const std::uint64_t hash : tokens) {
        ++counts[hash];
    }
    return counts;
}

Store::Store(const facet_sqlite::Database* bm25_db) : bm25_db_(bm25_db) {}

std::vector<std::uint64_t> Store::tokenizeForBm25(std::string_view content,
                                                  std::string_view language) {
    return tokenization_sqlite::tokenizeSearchHashes(content,
                                                     &bm25_stopwords_.sliceFor(bm25_db_, language));
}

void Store::upsertDocument(const interfaces::UpsertDocumentRequest& request) {
    const TableDocKey key{request.table_id, request.doc_id};
    if (const auto found = document_position_map_.find(key);
        found != document_position_map_.end()) {
        DocumentRecord& record = documents_[found->second];
        // The old counts must be taken from the record before its text and language are
        // overwritten below, or the removal would subtract the wrong terms.
        const std::vector<std::uint64_t> old_tokens =
            tokenizeForBm25(record.content, record.language);
        const TokenCounts old_counts = buildTokenCounts(old_tokens);
        // The new version is copied and tokenized before the index is touched, so an error raised
        // here leaves the earlier version fully counted.
        std::string content(request.content);
        std::string language(request.language);
        const std::vector<std::uint64_t> new_tokens = tokenizeForBm25(content, language);
        const TokenCounts new_counts = buildTokenCounts(new_tokens);
        removeDocContributions(key.table_id, key.doc_id, old_tokens.size(), old_counts);
        record.content = std::move(content);
        record.language = std::move(language);
        addDocContributions(key.table_id, key.doc_id, new_tokens.size(), new_counts);
        return;
    }
    documents_.push_back(DocumentRecord{key.table_id, key.doc_id, std::string(request.content),
                                        std::string(request.language)});
    // The stored position stays valid because records are only appended or changed in place.
    document_position_map_.emplace(key, documents_.size() - 1);
    const DocumentRecord& record = documents_.back();
    const std::vector<std::uint64_t> tokens = tokenizeForBm25(record.content, record.language);
    addDocContributions(key.table_id, key.doc_id, tokens.size(), buildTokenCounts(tokens));
}

// Expects that the document is not counted at present: a second call would add its length and
// document frequencies again, while its own statistics would merely be overwritten.
void Store::addDocContributions(std::uint64_t table_id, std::uint64_t doc_id,
                                std::uint64_t token_count, const TokenCounts& counts) {
    std::uint64_t& total_length = collection_total_length_by_table_[table_id];
    total_length += token_count;
    interfaces::CollectionStats& totals = collection_stats_by_table_[table_id];
    totals.total_documents += 1;
    // The average is recomputed from the integer total, so no rounding error builds up over many
    // updates. Lengths 4 and 6 give 10 / 2 = 5.0.
    totals.avg_document_length =
        static_cast<double>(total_length) / static_cast<double>(totals.total_documents);

    // The length counts repeated tokens and the last field counts distinct terms: {7, 9, 7} is
    // stored as 3 and 2.
    document_stats_by_doc_[TableDocKey{table_id, doc_id}] = interfaces::DocumentStats{
        doc_id, static_cast<std::uint32_t>(token_count), static_cast<std::uint32_t>(counts.size())};

    for (const auto& [term, frequency] : counts) {
        term_frequencies_by_doc_term_[TableDocTermKey{table_id, doc_id, term}] = frequency;
        const TermKey term_key{table_id, term};
        interfaces::TermStat& stat = term_stats_by_term_[term_key];
        stat.term_hash = term;
        // Rises by one per document however often the term occurs in it, since the counts hold
        // each term once.
        stat.document_frequency += 1;
        if (const auto found = posting_index_by_term_.find(term_key);
            found != posting_index_by_term_.end()) {
            postings_[found->second].bitmap.add(postedDocId(doc_id));
        } else {
            roaring::Bitmap bitmap;
            bitmap.add(postedDocId(doc_id));
            postings_.push_back(PostingEntry{table_id, term, std::move(bitmap)});
            posting_index_by_term_.emplace(term_key, postings_.size() - 1);
        }
    }
}

// Undoes an earlier add and needs the same token count and terms that were added. Entries that are
// not there are skipped, so it also works after the index was cleared.
void Store::removeDocContributions(std::uint64_t table_id, std::uint64_t doc_id,
                                   std::uint64_t token_count, const TokenCounts& counts) {
    if (const auto found = collection_total_length_by_table_.find(table_id);
        found != collection_total_length_by_table_.end()) {
        // Stops at 0 because an unsigned subtraction would wrap: a total of 3 less 5 tokens gives
        // 0.
        found->second = found->second > token_count ? found->second - token_count : 0;
    }
    if (const auto found = collection_stats_by_table_.find(table_id);
        found != collection_stats_by_table_.end() && found->second.total_documents > 0) {
        found->second.total_documents -= 1;
        // With the last document gone both table entries are dropped, which avoids dividing by
        // zero and makes the table read as having no statistics.
        if (found->second.total_documents == 0) {
            collection_stats_by_table_.erase(found);
            collection_total_length_by_table_.erase(table_id);
        } else {
            const auto length = collection_total_length_by_table_.find(table_id);
            const std::uint64_t total =
                length == collection_total_length_by_table_.end() ? 0 : length->second;
            found->second.avg_document_length =
                static_cast<double>(total) / static_cast<double>(found->second.total_documents);
        }
    }
    document_stats_by_doc_.erase(TableDocKey{table_id, doc_id});
    for (const auto& entry : counts) {
        const std::uint64_t term = entry.first;
        term_frequencies_by_doc_term_.erase(TableDocTermKey{table_id, doc_id, term});
        const TermKey term_key{table_id, term};
        if (const auto found = term_stats_by_term_.find(term_key);
            found != term_stats_by_term_.end() && found->second.document_frequency > 0) {
            found->second.document_frequency -= 1;
        }
        if (const auto found = posting_index_by_term_.find(term_key);
            found != posting_index_by_term_.end()) {
            // Only the bit is cleared. Erasing the list entry would shift the later ones and break
            // the positions held in the map.
            postings_[found->second].bitmap.remove(postedDocId(doc_id));
        }
    }
}

// The posting list and its position map have to be emptied together. Documents stay known, so
// upserting one again takes the replace path, where the removal finds nothing and the add counts
// it afresh.
void Store::clearBm25Index() {
    postings_.clear();
    collection_stats_by_table_.clear();
    document_stats_by_doc_.clear();
    term_stats_by_term_.clear();
    term_frequencies_by_doc_term_.clear();
    posting_index_by_term_.clear();
    collection_total_length_by_table_.clear();
}

std::optional<interfaces::CollectionStats> Store::collectionStats(std::uint64_t table_id) const {
    const auto found = collection_stats_by_table_.find(table_id);
    if (found == collection_stats_by_table_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<std::uint64_t> Store::collectionTotalLength(std::uint64_t table_id) const {
    const auto found = collection_total_length_by_table_.find(table_id);
    if (found == collection_total_length_by_table_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<interfaces::DocumentStats> Store::documentStats(std::uint64_t table_id,
                                                              std::uint64_t doc_id) const {
    const auto found = document_stats_by_doc_.find(TableDocKey{table_id, doc_id});
    if (found == document_stats_by_doc_.end()) {
        return std::nullopt;
    }
    return found->second;
}

// No value means the term has not been counted since the index was last empty; a term whose
// documents were all replaced can still return a frequency of 0.
std::optional<interfaces::TermStat> Store::termStat(std::uint64_t table_id,
                                                    std::uint64_t term_hash) const {
    const auto found = term_stats_by_term_.find(TermKey{table_id, term_hash});
    if (found == term_stats_by_term_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<std::uint32_t> Store::termFrequency(std::uint64_t table_id, std::uint64_t doc_id,
                                                  std::uint64_t term_hash) const {
    const auto found =
        term_frequencies_by_doc_term_.find(TableDocTermKey{table_id, doc_id, term_hash});
    if (found == term_frequencies_by_doc_term_.end()) {
        return std::nullopt;
    }
    return found->second;
}

// The pointer refers into the posting list, so adding a new term or clearing the index can
// invalidate it. Null means no entry, while a known term may give an empty bitmap.
const roaring::Bitmap* Store::posting(std::uint64_t table_id, std::uint64_t term_hash) const {
    const auto found = posting_index_by_term_.find(TermKey{table_id, term_hash});
    if (found == posting_index_by_term_.end()) {
        return nullptr;
    }
    return &postings_[found->second].bitmap;
}

} // namespace search_store
