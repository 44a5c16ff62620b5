#include "search/search_sqlite.hpp"

#include "base/errors.hpp"
#include "search/bm25_stopwords_sqlite.hpp"
#include "search/tokenization_sqlite.hpp"
#include "store/workspace_sqlite.hpp"
#include "toon/encoder.hpp"

#include <sqlite3.h>

#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

namespace search_sqlite {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;
using facet_sqlite::Transaction;

// Term hash -> occurrences in one document.
using TermCounts = std::unordered_map<std::uint64_t, std::uint32_t>;

constexpr std::uint64_t kMaxPostedDocId = std::numeric_limits<std::uint32_t>::max();

// --- SQL of the incremental path -------------------------------------------------------------

constexpr std::string_view kUpsertDocumentSql =
    "INSERT OR REPLACE INTO search_documents(table_id, doc_id, content, language) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kInsertFtsDocSql =
    "INSERT INTO search_fts_docs(table_id, doc_id) VALUES (?1, ?2)";
constexpr std::string_view kInsertFtsRowSql =
    "INSERT INTO search_fts(rowid, content) VALUES (?1, ?2)";
constexpr std::string_view kUpsertDocumentStatSql =
    "INSERT OR REPLACE INTO search_document_stats(table_id, doc_id, document_length, "
    "unique_terms) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kUpsertCollectionStatSql =
    "INSERT OR REPLACE INTO search_collection_stats(table_id, total_documents, "
    "total_document_length, avg_document_length) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kUpsertTermFrequencySql =
    "INSERT OR REPLACE INTO search_term_frequencies(table_id, doc_id, term_hash, frequency) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kUpsertTermStatSql =
    "INSERT OR REPLACE INTO search_term_stats(table_id, term_hash, document_frequency) "
    "VALUES (?1, ?2, ?3)";
constexpr std::string_view kUpsertPostingSql =
    "INSERT OR REPLACE INTO search_postings(table_id, term_hash, posting_blob) VALUES (?1, ?2, ?3)";
constexpr std::string_view kUpsertEmbeddingSql =
    "INSERT OR REPLACE INTO search_embeddings(table_id, doc_id, dimensions, embedding_blob) "
    "VALUES (?1, ?2, ?3, ?4)";
// --- SQL of the rebuild ----------------------------------------------------------------------

constexpr std::string_view kClearDerivedSql[] = {
    "DELETE FROM search_collection_stats", "DELETE FROM search_document_stats",
    "DELETE FROM search_term_stats",       "DELETE FROM search_term_frequencies",
    "DELETE FROM search_postings",         "DELETE FROM search_fts",
    "DELETE FROM search_fts_docs",
};
// --- helpers ---------------------------------------------------------------------------------

void bindU64(Statement& stmt, int index, std::uint64_t value) {
    stmt.bindInt64(index, std::bit_cast<std::int64_t>(value));
}

std::uint64_t columnNonNegative(const Statement& stmt, int index) {
    const std::int64_t value = stmt.columnInt64(index);
    if (value < 0) {
        raise(Error::ValueOutOfRange, "negative stored search value");
    }
    return static_cast<std::uint64_t>(value);
}

std::uint32_t columnU32(const Statement& stmt, int index) {
    const std::uint64_t value = columnNonNegative(stmt, index);
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        raise(Error::ValueOutOfRange, "stored search count above 32 bits");
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t postedDocId(std::uint64_t doc_id) {
    if (doc_id > kMaxPostedDocId) {
        raise(Error::ValueOutOfRange, "doc_id does not fit a posting bitmap");
    }
    return static_cast<std::uint32_t>(doc_id);
}

TermCounts countTerms(const std::vector<std::uint64_t>& hashes) {
    TermCounts counts;
    counts.reserve(hashes.size());
    for (const std::uint64_t hash : hashes) {
        ++counts[hash];
    }
    return counts;
}

// A statement prepared on first use within one operation and reset for every later use, so an
// operation that touches many terms prepares each text once instead of once per term.
class LazyStatement {
  public:
    explicit LazyStatement(std::string_view sql) : sql_(sql) {}

    Statement& use(const Database& db) {
        if (stmt_) {
            stmt_->reset();
        } else {
            stmt_.emplace(db, sql_);
        }
        return *stmt_;
    }

    // Ends a read early so that no read cursor stays open while the same table is written.
    void release() noexcept {
        if (stmt_) {
            stmt_->reset();
        }
    }

  private:
    std::string_view sql_;
    std::optional<Statement> stmt_;
};

// The FTS writer's statements; the rebuild keeps one set for its whole run.
struct FtsStatements {
    LazyStatement select_rowid{sql::kSelectFtsRowidSql};
    LazyStatement insert_doc{kInsertFtsDocSql};
    LazyStatement delete_row{sql::kDeleteFtsRowSql};
    LazyStatement insert_row{kInsertFtsRowSql};
};

void upsertFts(const Database& db, FtsStatements& stmts, std::uint64_t table_id,
               std::uint64_t doc_id, std::string_view content) {
    Statement& select = stmts.select_rowid.use(db);
    bindU64(select, 1, table_id);
    bindU64(select, 2, doc_id);
    std::int64_t rowid = 0;
    if (select.step()) {
        rowid = select.columnInt64(0);
        stmts.select_rowid.release();
    } else {
        Statement& insert = stmts.insert_doc.use(db);
        bindU64(insert, 1, table_id);
        bindU64(insert, 2, doc_id);
        insert.stepDone();
        rowid = db.lastInsertRowid();
    }
    if (rowid < 0) {
        raise(Error::ValueOutOfRange, "negative fts_rowid");
    }
    Statement& remove = stmts.delete_row.use(db);
    remove.bindInt64(1, rowid);
    remove.stepDone();
    Statement& insert = stmts.insert_row.use(db);
    insert.bindInt64(1, rowid);
    insert.bindText(2, content);
    insert.stepDone();
}

void writePosting(Statement& stmt, std::uint64_t table_id, std::uint64_t term_hash,
                  const roaring::Bitmap& bitmap) {
    const std::string bytes = bitmap.serializePortableStable();
    bindU64(stmt, 1, table_id);
    bindHashU64(stmt, 2, term_hash);
    stmt.bindBlob(3, bytes);
    stmt.stepDone();
}

// The statements one document's term reconciliation uses, shared by all its terms.
struct TermStatements {
    LazyStatement upsert_frequency{kUpsertTermFrequencySql};
    LazyStatement delete_frequency{sql::kDeleteTermFrequencySql};
    LazyStatement select_stat{sql::kSelectTermStatSql};
    LazyStatement upsert_stat{kUpsertTermStatSql};
    LazyStatement delete_stat{sql::kDeleteTermStatSql};
    LazyStatement select_posting{sql::kSelectPostingSql};
    LazyStatement upsert_posting{kUpsertPostingSql};
    LazyStatement delete_posting{sql::kDeletePostingSql};
};

void deletePostingRow(const Database& db, TermStatements& stmts, std::uint64_t table_id,
                      std::uint64_t term_hash) {
    Statement& remove = stmts.delete_posting.use(db);
    bindU64(remove, 1, table_id);
    bindHashU64(remove, 2, term_hash);
    remove.stepDone();
}

void reconcileTerm(const Database& db, TermStatements& stmts, std::uint64_t table_id,
                   std::uint64_t doc_id, std::uint64_t term_hash, std::uint32_t old_frequency,
                   std::uint32_t new_frequency) {
    const bool added = old_frequency == 0 && new_frequency > 0;
    const bool removed = old_frequency > 0 && new_frequency == 0;

    if (new_frequency > 0) {
        Statement& upsert = stmts.upsert_frequency.use(db);
        bindU64(upsert, 1, table_id);
        bindU64(upsert, 2, doc_id);
        bindHashU64(upsert, 3, term_hash);
        upsert.bindInt64(4, new_frequency);
        upsert.stepDone();
    } else {
        Statement& remove = stmts.delete_frequency.use(db);
        bindU64(remove, 1, table_id);
        bindU64(remove, 2, doc_id);
        bindHashU64(remove, 3, term_hash);
        remove.stepDone();
    }

    Statement& select_stat = stmts.select_stat.use(db);
    bindU64(select_stat, 1, table_id);
    bindHashU64(select_stat, 2, term_hash);
    std::uint64_t df = 0;
    if (select_stat.step()) {
        df = columnNonNegative(select_stat, 0);
    }
    stmts.select_stat.release();
    if (added) {
        ++df;
    } else if (removed && df > 0) {
        --df;
    }
    if (df > 0) {
        Statement& upsert = stmts.upsert_stat.use(db);
        bindU64(upsert, 1, table_id);
        bindHashU64(upsert, 2, term_hash);
        bindU64(upsert, 3, df);
        upsert.stepDone();
    } else {
        Statement& remove = stmts.delete_stat.use(db);
        bindU64(remove, 1, table_id);
        bindHashU64(remove, 2, term_hash);
        remove.stepDone();
    }

    Statement& select_posting = stmts.select_posting.use(db);
    bindU64(select_posting, 1, table_id);
    bindHashU64(select_posting, 2, term_hash);
    std::optional<roaring::Bitmap> bitmap;
    if (select_posting.step()) {
        const std::string_view blob = select_posting.columnBlob(0);
        if (!blob.empty()) {
            bitmap = roaring::Bitmap::deserializePortable(blob);
        }
    }
    stmts.select_posting.release();
    if (!bitmap) {
        // No stored set (a NULL or empty blob counts as none).
        if (added) {
            bitmap.emplace();
            bitmap->add(postedDocId(doc_id));
        } else if (new_frequency > 0) {
            return;
        } else {
            deletePostingRow(db, stmts, table_id, term_hash);
            return;
        }
    } else if (added) {
        bitmap->add(postedDocId(doc_id));
    } else if (removed) {
        bitmap->remove(postedDocId(doc_id));
    }
    if (bitmap->isEmpty()) {
        deletePostingRow(db, stmts, table_id, term_hash);
    } else {
        writePosting(stmts.upsert_posting.use(db), table_id, term_hash, *bitmap);
    }
}

void reconcileCollectionArtifact(const Database& db, std::uint64_t table_id,
                                 std::optional<std::uint64_t> old_length,
                                 std::uint64_t new_length) {
    std::uint64_t documents = 0;
    std::uint64_t length = 0;
    {
        Statement select(db, sql::kSelectCollectionStatSql);
        bindU64(select, 1, table_id);
        if (select.step()) {
            documents = columnNonNegative(select, 0);
            length = columnNonNegative(select, 1);
        }
    }
    if (old_length) {
        documents = documents > 0 ? documents - 1 : 0;
        length = length >= *old_length ? length - *old_length : 0;
    }
    const std::uint64_t total_documents = documents + 1;
    const std::uint64_t total_length = length + new_length;
    Statement upsert(db, kUpsertCollectionStatSql);
    bindU64(upsert, 1, table_id);
    bindU64(upsert, 2, total_documents);
    bindU64(upsert, 3, total_length);
    upsert.bindDouble(4, static_cast<double>(total_length) / static_cast<double>(total_documents));
    upsert.stepDone();
}

void upsertSearchArtifactsForDocument(const Database& db, std::uint64_t table_id,
                                      std::uint64_t doc_id) {
    Transaction guard(db);

    std::string content;
    std::string language;
    {
        Statement read(db, sql::kReadDocumentSql);
        bindU64(read, 1, table_id);
        bindU64(read, 2, doc_id);
        // Whatever keeps the first step from yielding a row, a failing step included, means the
        // document cannot be read back.
        if (sqlite3_step(read.raw()) != SQLITE_ROW) {
            raise(Error::MissingRow, "search document cannot be read back");
        }
        content = read.columnText(0);
        language = read.columnText(1);
    }

    {
        FtsStatements fts;
        upsertFts(db, fts, table_id, doc_id, content);
    }

    std::optional<std::uint64_t> old_length;
    {
        Statement select(db, sql::kSelectDocumentStatSql);
        bindU64(select, 1, table_id);
        bindU64(select, 2, doc_id);
        if (select.step()) {
            old_length = columnNonNegative(select, 0);
            columnNonNegative(select, 1);
        }
    }

    TermCounts old_counts;
    {
        Statement select(db, sql::kSelectTermCountsSql);
        bindU64(select, 1, table_id);
        bindU64(select, 2, doc_id);
        while (select.step()) {
            old_counts[columnHashU64(select, 0)] = columnU32(select, 1);
        }
    }

    std::vector<std::uint64_t> tokens;
    {
        // A fresh cache per sync, so stopword rows written since the last sync take effect.
        bm25_stopwords_sqlite::StopwordCache cache;
        tokens = tokenization_sqlite::tokenizeSearchHashes(content, &cache.sliceFor(&db, language));
    }
    const TermCounts new_counts = countTerms(tokens);

    {
        Statement upsert(db, kUpsertDocumentStatSql);
        bindU64(upsert, 1, table_id);
        bindU64(upsert, 2, doc_id);
        bindU64(upsert, 3, tokens.size());
        bindU64(upsert, 4, new_counts.size());
        upsert.stepDone();
    }

    reconcileCollectionArtifact(db, table_id, old_length, tokens.size());

    TermStatements stmts;
    for (const auto& [term, old_frequency] : old_counts) {
        const auto found = new_counts.find(term);
        const std::uint32_t new_frequency = found == new_counts.end() ? 0 : found->second;
        reconcileTerm(db, stmts, table_id, doc_id, term, old_frequency, new_frequency);
    }
    for (const auto& [term, new_frequency] : new_counts) {
        if (!old_counts.contains(term)) {
            reconcileTerm(db, stmts, table_id, doc_id, term, 0, new_frequency);
        }
    }

    guard.commit();
}

void resetForReuse(Statement& stmt) {
    if (sqlite3_reset(stmt.raw()) != SQLITE_OK) {
        raise(Error::ResetFailed, sqlite3_errmsg(sqlite3_db_handle(stmt.raw())));
    }
    if (sqlite3_clear_bindings(stmt.raw()) != SQLITE_OK) {
        raise(Error::BindFailed, "clearing bindings failed");
    }
}

struct TermKey {
    std::uint64_t table_id;
    std::uint64_t term_hash;
    bool operator==(const TermKey&) const = default;
};

struct TermKeyHash {
    std::size_t operator()(const TermKey& key) const noexcept {
        // Term hashes are already well mixed; fold the table in so equal terms of different
        // tables land apart.
        return static_cast<std::size_t>(key.term_hash ^ (key.table_id * 0x9e3779b97f4a7c15ULL));
    }
};

struct TermAccumulator {
    std::uint64_t document_frequency = 0;
    std::vector<std::uint32_t> doc_ids;
};

struct TableAccumulator {
    std::uint64_t total_documents = 0;
    std::uint64_t total_document_length = 0;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Incremental sync

void syncSearchDocument(const Database& db, std::uint64_t table_id, std::uint64_t doc_id,
                        std::string_view content, std::string_view language) {
    Transaction guard(db);
    {
        Statement upsert(db, kUpsertDocumentSql);
        bindU64(upsert, 1, table_id);
        bindU64(upsert, 2, doc_id);
        upsert.bindText(3, content);
        upsert.bindText(4, language);
        upsert.stepDone();
    }
    upsertSearchArtifactsForDocument(db, table_id, doc_id);
    guard.commit();
}

bool hasBm25SyncTrigger(const Database& db, std::uint64_t table_id) {
    Statement select(db, sql::kHasTriggerSql);
    bindU64(select, 1, table_id);
    return select.step();
}

void syncSearchDocumentIfTriggered(const Database& db, std::uint64_t table_id, std::uint64_t doc_id,
                                   std::string_view content, std::string_view language) {
    // A failed look-up must surface: treating it as "no trigger" would leave the document out of
    // the index while the caller is told the write succeeded.
    if (!hasBm25SyncTrigger(db, table_id)) {
        return;
    }
    syncSearchDocument(db, table_id, doc_id, content, language);
}

void upsertSearchFtsDocument(const Database& db, std::uint64_t table_id, std::uint64_t doc_id,
                             std::string_view content) {
    FtsStatements stmts;
    upsertFts(db, stmts, table_id, doc_id, content);
}

void reconcileTermArtifact(const Database& db, std::uint64_t table_id, std::uint64_t doc_id,
                           std::uint64_t term_hash, std::uint32_t old_frequency,
                           std::uint32_t new_frequency) {
    TermStatements stmts;
    reconcileTerm(db, stmts, table_id, doc_id, term_hash, old_frequency, new_frequency);
}

void upsertPosting(const Database& db, std::uint64_t table_id, std::uint64_t term_hash,
                   const roaring::Bitmap& bitmap) {
    Statement stmt(db, kUpsertPostingSql);
    writePosting(stmt, table_id, term_hash, bitmap);
}

std::string encodeEmbedding(std::span<const float> values) {
    std::string bytes;
    bytes.reserve(values.size() * 4);
    for (const float value : values) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<char>((bits >> shift) & 0xFFU));
        }
    }
    return bytes;
}

void upsertSearchEmbedding(const Database& db, std::uint64_t table_id, std::uint64_t doc_id,
                           std::span<const float> values) {
    Statement stmt(db, kUpsertEmbeddingSql);
    const std::string bytes = encodeEmbedding(values);
    bindU64(stmt, 1, table_id);
    bindU64(stmt, 2, doc_id);
    bindU64(stmt, 3, values.size());
    stmt.bindBlob(4, bytes);
    stmt.stepDone();
}

std::vector<SearchDocumentRow> loadSearchDocumentsForEmbeddingBatch(const Database& db,
                                                                    std::uint64_t table_id,
                                                                    std::uint64_t limit,
                                                                    bool missing_only) {
    Statement select(db, sql::kEmbeddingBatchSql);
    bindU64(select, 1, table_id);
    select.bindInt64(2, missing_only ? 1 : 0);
    // A limit beyond the signed range would read as negative, which SQLite takes as "no limit";
    // clamp so the meaning stays "at most this many".
    const auto max_limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    select.bindInt64(3, static_cast<std::int64_t>(limit < max_limit ? limit : max_limit));
    std::vector<SearchDocumentRow> rows;
    while (select.step()) {
        SearchDocumentRow row;
        row.table_id = columnNonNegative(select, 0);
        row.doc_id = columnNonNegative(select, 1);
        row.content = select.columnText(2);
        row.language = select.columnText(3);
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Full rebuild

ArtifactWriter::ArtifactWriter(const Database& db)
    : document_stat_stmt_(db, kUpsertDocumentStatSql),
      term_frequency_stmt_(db, kUpsertTermFrequencySql),
      collection_stat_stmt_(db, kUpsertCollectionStatSql), term_stat_stmt_(db, kUpsertTermStatSql) {
}

void ArtifactWriter::upsertDocumentStat(std::uint64_t table_id, std::uint64_t doc_id,
                                        std::uint64_t document_length, std::uint64_t unique_terms) {
    resetForReuse(document_stat_stmt_);
    bindU64(document_stat_stmt_, 1, table_id);
    bindU64(document_stat_stmt_, 2, doc_id);
    bindU64(document_stat_stmt_, 3, document_length);
    bindU64(document_stat_stmt_, 4, unique_terms);
    document_stat_stmt_.stepDone();
}

void ArtifactWriter::upsertTermFrequency(std::uint64_t table_id, std::uint64_t doc_id,
                                         std::uint64_t term_hash, std::uint64_t frequency) {
    resetForReuse(term_frequency_stmt_);
    bindU64(term_frequency_stmt_, 1, table_id);
    bindU64(term_frequency_stmt_, 2, doc_id);
    bindHashU64(term_frequency_stmt_, 3, term_hash);
    bindU64(term_frequency_stmt_, 4, frequency);
    term_frequency_stmt_.stepDone();
}

void ArtifactWriter::upsertCollectionStat(std::uint64_t table_id, std::uint64_t total_documents,
                                          std::uint64_t total_document_length,
                                          double avg_document_length) {
    resetForReuse(collection_stat_stmt_);
    bindU64(collection_stat_stmt_, 1, table_id);
    bindU64(collection_stat_stmt_, 2, total_documents);
    bindU64(collection_stat_stmt_, 3, total_document_length);
    collection_stat_stmt_.bindDouble(4, avg_document_length);
    collection_stat_stmt_.stepDone();
}

void ArtifactWriter::upsertTermStat(std::uint64_t table_id, std::uint64_t term_hash,
                                    std::uint64_t document_frequency) {
    resetForReuse(term_stat_stmt_);
    bindU64(term_stat_stmt_, 1, table_id);
    bindHashU64(term_stat_stmt_, 2, term_hash);
    bindU64(term_stat_stmt_, 3, document_frequency);
    term_stat_stmt_.stepDone();
}

void rebuildSearchArtifacts(const Database& db) {
    Transaction guard(db);
    for (const std::string_view sql : kClearDerivedSql) {
        db.exec(sql);
    }

    ArtifactWriter writer(db);
    FtsStatements fts;
    bm25_stopwords_sqlite::StopwordCache cache;
    std::unordered_map<std::uint64_t, TableAccumulator> tables;
    std::unordered_map<TermKey, TermAccumulator, TermKeyHash> terms;
    TermCounts counts;

    Statement documents(db, sql::kSelectAllDocumentsSql);
    while (documents.step()) {
        const std::uint64_t table_id = columnNonNegative(documents, 0);
        const std::uint64_t doc_id = columnNonNegative(documents, 1);
        const std::string content = documents.columnText(2);
        const std::string language = documents.columnText(3);

        upsertFts(db, fts, table_id, doc_id, content);

        const std::vector<std::uint64_t> tokens =
            tokenization_sqlite::tokenizeSearchHashes(content, &cache.sliceFor(&db, language));
        counts.clear();
        for (const std::uint64_t hash : tokens) {
            ++counts[hash];
        }

        TableAccumulator& table = tables[table_id];
        table.total_documents += 1;
        table.total_document_length += tokens.size();

        writer.upsertDocumentStat(table_id, doc_id, tokens.size(), counts.size());
        for (const auto& [term, frequency] : counts) {
            writer.upsertTermFrequency(table_id, doc_id, term, frequency);
            TermAccumulator& acc = terms[TermKey{table_id, term}];
            acc.document_frequency += 1;
            acc.doc_ids.push_back(postedDocId(doc_id));
        }
    }

    for (const auto& [table_id, totals] : tables) {
        writer.upsertCollectionStat(table_id, totals.total_documents, totals.total_document_length,
                                    static_cast<double>(totals.total_document_length) /
                                        static_cast<double>(totals.total_documents));
    }
    for (const auto& [key, acc] : terms) {
        writer.upsertTermStat(key.table_id, key.term_hash, acc.document_frequency);
    }
    Statement posting_stmt(db, kUpsertPostingSql);
    for (const auto& [key, acc] : terms) {
        // Documents were read in doc_id order, so each list is ascending for the bulk add.
        const roaring::Bitmap bitmap = roaring::Bitmap::fromSlice(acc.doc_ids);
        posting_stmt.reset();
        writePosting(posting_stmt, key.table_id, key.term_hash, bitmap);
    }

    guard.commit();
}

// ---------------------------------------------------------------------------------------------
// Snapshot

std::uint64_t countTableRows(const Database& db, std::string_view sql) {
    Statement stmt(db, sql);
    if (!stmt.step()) {
        raise(Error::StepFailed, "row count yielded no row");
    }
    return static_cast<std::uint64_t>(stmt.columnInt64(0));
}

CompactSearchSnapshot compactSearchSnapshot(const Database& db) {
    CompactSearchSnapshot snapshot;
    snapshot.collection_stats = countTableRows(db, "SELECT COUNT(*) FROM search_collection_stats");
    snapshot.document_stats = countTableRows(db, "SELECT COUNT(*) FROM search_document_stats");
    snapshot.term_stats = countTableRows(db, "SELECT COUNT(*) FROM search_term_stats");
    snapshot.term_frequencies = countTableRows(db, "SELECT COUNT(*) FROM search_term_frequencies");
    snapshot.postings = countTableRows(db, "SELECT COUNT(*) FROM search_postings");
    snapshot.embeddings = countTableRows(db, "SELECT COUNT(*) FROM search_embeddings");
    return snapshot;
}

toon::value::Value buildSearchCompactSnapshotValue(const CompactSearchSnapshot& snapshot) {
    using toon::value::Field;
    using toon::value::Value;
    const auto count = [](std::uint64_t n) { return Value::integer(static_cast<std::int64_t>(n)); };
    Value::Object fields;
    fields.reserve(7);
    fields.push_back(Field{"kind", Value::string("search_compact_snapshot")});
    fields.push_back(Field{"collection_stats", count(snapshot.collection_stats)});
    fields.push_back(Field{"document_stats", count(snapshot.document_stats)});
    fields.push_back(Field{"term_stats", count(snapshot.term_stats)});
    fields.push_back(Field{"term_frequencies", count(snapshot.term_frequencies)});
    fields.push_back(Field{"postings", count(snapshot.postings)});
    fields.push_back(Field{"embeddings", count(snapshot.embeddings)});
    return Value::object(std::move(fields));
}

std::string compactSearchSnapshotToon(const Database& db) {
    return toon::encoder::encodeAlloc(buildSearchCompactSnapshotValue(compactSearchSnapshot(db)));
}

// ---------------------------------------------------------------------------------------------
// Table setup

void setupSearchTable(const Database& db, const SearchTableSetupSpec& spec) {
    workspace_sqlite::upsertTableSemantic(db, spec.table_id, spec.workspace_id, spec.schema_name,
                                          spec.table_name, spec.key_column, spec.content_column,
                                          spec.metadata_column, std::nullopt, spec.language);
    if (spec.populate) {
        rebuildSearchArtifacts(db);
    }
}

void bm25CreateSyncTrigger(const Database& db, const Bm25SyncTriggerSpec& spec) {
    static constexpr std::string_view kSql =
        "INSERT OR REPLACE INTO bm25_sync_triggers(table_id, id_column, content_column, language) "
        "VALUES (?1, ?2, ?3, ?4)";
    Statement stmt(db, kSql);
    stmt.bindUint64(1, spec.table_id)
        .bindText(2, spec.id_column)
        .bindText(3, spec.content_column)
        .bindText(4, spec.language);
    stmt.stepDone();
}

} // namespace search_sqlite
