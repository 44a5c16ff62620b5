/*
 * Keeps the derived search tables (full-text rows, statistics, term frequencies and postings) in
 * step with search_documents. An incremental sync stores one document, compares its stored term
 * counts with those of the new text and changes the rows that differ; a removal takes the same
 * path with every new frequency at 0. A rebuild instead empties the derived tables and recomputes
 * them from all documents. Syncs, removals and rebuilds each run in a transaction, and the
 * incremental ones draw their statements from a set local to the call or held by a
 * SearchSyncCache, which serves one connection only. Embeddings, look-ups, row counts and table
 * setup sit beside these paths.
 */
#include "search/search_sqlite.hpp"

#include "base/errors.hpp"
#include "search/bm25_stopwords_sqlite.hpp"
#include "search/tokenization_sqlite.hpp"
#include "store/collections_sqlite.hpp"
#include "store/roaring.hpp"
#include "store/workspace_sqlite.hpp"
#include "toon/encoder.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

namespace search_sqlite {

namespace sql {
namespace {

// Appends "IN (?2, ?3, ...)" to the statement head. Parameter 1 is the table id, so term i takes
// number i + 2: i = 0 gives "?2" and i = 1 gives ", ?3". The list has kTermBatch places whatever
// the number of terms, so one prepared statement serves full and partly filled batches.
std::string withTermList(std::string_view head) {
    std::string text(head);
    text += "IN (";
    for (std::size_t i = 0; i < kTermBatch; ++i) {
        text += (i == 0 ? "?" : ", ?") + std::to_string(i + 2);
    }
    text += ")";
    return text;
}

} // namespace

// The text is a static local because StatementSlot keeps only a view of it; it must outlive every
// slot that was built from it.
const std::string& termStatBatchSql() {
    static const std::string text = withTermList(
        "SELECT term_hash, document_frequency FROM search_term_stats WHERE table_id = ?1 AND "
        "term_hash ");
    return text;
}

// readStoredTerms reads the result by position: the hash must stay in column 0 and the blob in
// column 1.
const std::string& postingBatchSql() {
    static const std::string text = withTermList(
        "SELECT term_hash, posting_blob FROM search_postings WHERE table_id = ?1 AND term_hash ");
    return text;
}

} // namespace sql

namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;
using facet_sqlite::Transaction;

// Term hash -> occurrences in one document.
using TermCounts = std::unordered_map<std::uint64_t, std::uint32_t>;

// Postings hold 32-bit document ids, so 4294967295 is the largest id that can be posted, although
// doc_id itself is 64 bits wide.
constexpr std::uint64_t kMaxPostedDocId = std::numeric_limits<std::uint32_t>::max();

// --- SQL of the incremental path -------------------------------------------------------------

constexpr std::string_view kUpsertDocumentSql =
    "INSERT OR REPLACE INTO search_documents(table_id, doc_id, content, language) "
    "VALUES (?1, ?2, ?3, ?4)";
// No rowid is named, so SQLite assigns one; upsertSearchFtsDocument takes that number as the rowid
// of the matching search_fts row.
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

std::uint64_t columnNonNegative(const Statement& stmt, int index) {
    // SQLite integers are signed. Without the check a stored -1 would be cast to
    // 18446744073709551615 and spoil every total computed from it.
    const std::int64_t value = stmt.columnInt64(index);
    if (value < 0) {
        raise(Error::ValueOutOfRange, "negative stored search value");
    }
    return static_cast<std::uint64_t>(value);
}

// Narrows a stored count only after checking it: 4294967296 raises here, where a bare cast would
// turn it into 0.
std::uint32_t columnU32(const Statement& stmt, int index) {
    const std::uint64_t value = columnNonNegative(stmt, index);
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        raise(Error::ValueOutOfRange, "stored search count above 32 bits");
    }
    return static_cast<std::uint32_t>(value);
}

// Every path that adds a document to a posting, or takes it out of one, comes through here.
// Truncating instead would file document 4294967297 as document 1.
std::uint32_t postedDocId(std::uint64_t doc_id) {
    if (doc_id > kMaxPostedDocId) {
        raise(Error::ValueOutOfRange, "doc_id does not fit a posting bitmap");
    }
    return static_cast<std::uint32_t>(doc_id);
}

// Collapses the token hashes into counts: {7, 9, 7} becomes 7 -> 2 and 9 -> 1. The size of the
// input is the document length (3), the size of the result its number of distinct terms (2).
TermCounts countTerms(const std::vector<std::uint64_t>& hashes) {
    TermCounts counts;
    counts.reserve(hashes.size());
    for (const std::uint64_t hash : hashes) {
        ++counts[hash];
    }
    return counts;
}

// A statement prepared at its first use and kept: reset and unbound before and after every use,
// so a read ends when its use does and no read cursor stays open while the same table is written.
// A kept statement that the schema has outdated recompiles in its step; where that fails, the
// text is prepared afresh so that the error is PrepareFailed, as for a statement prepared per use.
class StatementSlot {
  public:
    // Only the view is stored and nothing is prepared yet. The text behind it has to outlive the
    // slot.
    explicit StatementSlot(std::string_view sql) : sql_(sql) {}

    // Runs the given function on the prepared statement and hands back its result by value. The
    // function should copy out what it needs, because the statement has been reset by the time the
    // caller sees the result.
    template <typename Run> auto with(const Database& db, Run&& run) {
        if (!stmt_) {
            stmt_.emplace(db, sql_);
        }
        return collections_sqlite::withLeasedStatement(db, &*stmt_, sql_, std::forward<Run>(run));
    }

    std::string_view sql() const { return sql_; }

  private:
    std::string_view sql_;
    std::optional<Statement> stmt_;
};

// The FTS writer's statements; the rebuild keeps one set for its whole run.
struct FtsStatements {
    StatementSlot select_rowid{sql::kSelectFtsRowidSql};
    StatementSlot insert_doc{kInsertFtsDocSql};
    StatementSlot delete_row{sql::kDeleteFtsRowSql};
    StatementSlot insert_row{kInsertFtsRowSql};
};

// Puts `content` into the document's FTS row, allocating the rowid at the first write and keeping
// it afterwards.
void upsertSearchFtsDocument(const Database& db, FtsStatements& stmts, std::uint64_t table_id,
                             std::uint64_t doc_id, std::string_view content) {
    // search_fts_docs maps (table, document) to the rowid of the full-text row. A document that
    // has been indexed before is found here and keeps its number.
    std::optional<std::int64_t> rowid = stmts.select_rowid.with(db, [&](Statement& select) {
        select.bindUint64(1, table_id);
        select.bindUint64(2, doc_id);
        return select.step() ? std::optional<std::int64_t>(select.columnInt64(0)) : std::nullopt;
    });
    if (!rowid) {
        rowid = stmts.insert_doc.with(db, [&](Statement& insert) {
            insert.bindUint64(1, table_id);
            insert.bindUint64(2, doc_id);
            insert.stepDone();
            // This has to be read straight after the insert, since the connection reports only its
            // latest one.
            return db.lastInsertRowid();
        });
    }
    if (*rowid < 0) {
        raise(Error::ValueOutOfRange, "negative fts_rowid");
    }
    // The old full-text row goes before the new one is inserted under the same rowid. The order
    // matters, because two rows cannot share a rowid.
    stmts.delete_row.with(db, [&](Statement& remove) {
        remove.bindInt64(1, *rowid);
        remove.stepDone();
    });
    stmts.insert_row.with(db, [&](Statement& insert) {
        insert.bindInt64(1, *rowid);
        insert.bindText(2, content);
        insert.stepDone();
    });
}

// Writes the posting row of (table, term) in the stable serialised form through `stmt`, the
// posting upsert. The bitmap is only read.
void upsertPosting(Statement& stmt, std::uint64_t table_id, std::uint64_t term_hash,
                   const roaring::Bitmap& bitmap) {
    // The statement must arrive reset, because this function only binds and steps it. The bytes
    // stay in a named local so that they are still there when the step reads the bound blob.
    const std::string bytes = bitmap.serializePortableStable();
    stmt.bindUint64(1, table_id);
    bindHashU64(stmt, 2, term_hash);
    stmt.bindBlob(3, bytes);
    stmt.stepDone();
}

} // namespace

// Every statement of the incremental sync. On a `SearchSyncCache` they live as long as the cache;
// a sync without one gets a set of its own, so each text is prepared at most once per call.
struct SyncStatements {
    // Building the set compiles nothing. Each slot prepares its text when it is first used, so a
    // call without a cache pays only for the statements it reaches.
    StatementSlot has_trigger{sql::kHasTriggerSql};
    StatementSlot upsert_document{kUpsertDocumentSql};
    StatementSlot read_document{sql::kReadDocumentSql};
    FtsStatements fts;
    StatementSlot select_document_stat{sql::kSelectDocumentStatSql};
    StatementSlot select_term_counts{sql::kSelectTermCountsSql};
    StatementSlot upsert_document_stat{kUpsertDocumentStatSql};
    StatementSlot update_document_stat{sql::kUpdateDocumentStatSql};
    StatementSlot select_collection_stat{sql::kSelectCollectionStatSql};
    StatementSlot upsert_collection_stat{kUpsertCollectionStatSql};
    StatementSlot upsert_frequency{kUpsertTermFrequencySql};
    StatementSlot update_frequency{sql::kUpdateTermFrequencySql};
    StatementSlot delete_frequency{sql::kDeleteTermFrequencySql};
    StatementSlot select_stats{sql::termStatBatchSql()};
    StatementSlot upsert_stat{kUpsertTermStatSql};
    StatementSlot update_stat{sql::kUpdateTermStatSql};
    StatementSlot delete_stat{sql::kDeleteTermStatSql};
    StatementSlot select_postings{sql::postingBatchSql()};
    StatementSlot upsert_posting{kUpsertPostingSql};
    StatementSlot update_posting{sql::kUpdatePostingSql};
    StatementSlot delete_posting{sql::kDeletePostingSql};
    StatementSlot delete_document_stat{sql::kDeleteDocumentStatSql};
    StatementSlot delete_collection_stat{sql::kDeleteCollectionStatSql};
    StatementSlot delete_fts_doc{sql::kDeleteFtsDocSql};
    StatementSlot delete_embedding{sql::kDeleteEmbeddingSql};
    StatementSlot delete_document{sql::kDeleteDocumentSql};
};

namespace {

// One term's change for one document.
struct TermChange {
    // An old frequency of 0 means the term is new to the document, a new frequency of 0 that it
    // has left it. The hash is also the key by which stored rows are matched to changes, so a list
    // should hold each term once.
    std::uint64_t term_hash = 0;
    std::uint32_t old_frequency = 0;
    std::uint32_t new_frequency = 0;
};

// What one term's rows held before the change, read for many terms at once.
struct StoredTerm {
    // Absent means there is no statistics row, which differs from a stored 0: it decides between
    // inserting and updating.
    std::optional<std::int64_t> document_frequency;
    // Tells a row with an empty blob from no row at all. Both count as an empty set, but the first
    // is updated or deleted and the second inserted.
    bool posting_row = false;
    // A NULL blob reads as empty, which counts as no stored set.
    std::string posting_blob;
};

// SQLite keeps the hash as a signed integer, so index order is signed order: a hash with all 64
// bits set is stored as -1 and sorts before 0. Sorting by the unsigned value would break the
// binary search in readStoredTerms.
std::int64_t storedHash(std::uint64_t term_hash) {
    return std::bit_cast<std::int64_t>(term_hash);
}

// Terms in the order of the index that keys their rows, so that neighbouring terms' rows are
// read and written page after page.
void sortByStoredHash(std::vector<TermChange>& changes) {
    std::sort(changes.begin(), changes.end(), [](const TermChange& a, const TermChange& b) {
        return storedHash(a.term_hash) < storedHash(b.term_hash);
    });
}

// The document-frequency and posting rows of `changes` (sorted by `sortByStoredHash`), one
// statement per table for up to `kTermBatch` terms instead of one per term and table.
std::vector<StoredTerm> readStoredTerms(const Database& db, SyncStatements& stmts,
                                        std::uint64_t table_id,
                                        const std::vector<TermChange>& changes) {
    // Runs parallel to the changes: stored[i] belongs to changes[i]. A term without rows keeps the
    // default values, which reconcileTerm takes as "nothing stored".
    std::vector<StoredTerm> stored(changes.size());
    // Rows may come back in any order, so each is assigned by a binary search for its hash. The
    // search needs no "not found" case, because the statement returns only hashes that were bound
    // from this same list.
    const auto slotOf = [&](const Statement& row) -> StoredTerm& {
        const std::int64_t key = row.columnInt64(0);
        const auto it = std::lower_bound(changes.begin(), changes.end(), key,
                                         [](const TermChange& change, std::int64_t k) {
                                             return storedHash(change.term_hash) < k;
                                         });
        return stored[static_cast<std::size_t>(it - changes.begin())];
    };
    // Each turn covers the half-open range [first, last). If the batch size were 4, ten changes
    // would be read as 0-4, 4-8 and 8-10. With no changes no statement runs.
    for (std::size_t first = 0; first < changes.size(); first += sql::kTermBatch) {
        const std::size_t last = std::min(changes.size(), first + sql::kTermBatch);
        const auto bindTerms = [&](Statement& select) {
            select.bindUint64(1, table_id);
            // Parameters left unbound are NULL, which matches no term.
            for (std::size_t i = first; i < last; ++i) {
                // Parameter numbers start afresh in each batch: the third term of any batch is
                // bound to parameter 4.
                bindHashU64(select, static_cast<int>(2 + i - first), changes[i].term_hash);
            }
        };
        // Each read runs to its end inside its own lease, so neither cursor is open when
        // reconcileTerm starts writing to the same tables.
        stmts.select_stats.with(db, [&](Statement& select) {
            bindTerms(select);
            while (select.step()) {
                slotOf(select).document_frequency = select.columnInt64(1);
            }
        });
        stmts.select_postings.with(db, [&](Statement& select) {
            bindTerms(select);
            while (select.step()) {
                StoredTerm& term = slotOf(select);
                term.posting_row = true;
                term.posting_blob = select.columnBlob(1);
            }
        });
    }
    return stored;
}

// The decision is kept apart from the write, so the statement is chosen once the final value is
// known.
enum class RowWrite { none, insert, update, remove };

// Brings one term's frequency row, document frequency and posting to the new frequency, given
// what its rows held. `old_is_stored`: the old frequency was read from the document's frequency
// rows in this transaction, so its row exists exactly when it is above 0. Every row ends as the
// plain rule (write with INSERT OR REPLACE, delete when it reaches zero) leaves it; rows whose
// stored value already is the new one are left alone, and rows that exist are changed in place,
// so a write touches the pages of the rows it changes and little else.
void reconcileTerm(const Database& db, SyncStatements& stmts, std::uint64_t table_id,
                   std::uint64_t doc_id, const TermChange& change, const StoredTerm& stored,
                   bool old_is_stored) {
    const std::uint64_t term_hash = change.term_hash;
    const std::uint32_t old_frequency = change.old_frequency;
    const std::uint32_t new_frequency = change.new_frequency;
    // Only these two transitions change the document frequency and the membership in the posting.
    // A move from 2 to 5 occurrences is neither and touches just the frequency row.
    const bool added = old_frequency == 0 && new_frequency > 0;
    const bool removed = old_frequency > 0 && new_frequency == 0;
    const auto bindKey = [&](Statement& stmt) {
        stmt.bindUint64(1, table_id);
        bindHashU64(stmt, 2, term_hash);
    };

    // Frequency row.
    if (new_frequency > 0 && old_is_stored && old_frequency > 0) {
        // The row is known to exist, so it is updated in place, and an unchanged frequency causes
        // no write at all.
        if (new_frequency != old_frequency) {
            stmts.update_frequency.with(db, [&](Statement& update) {
                update.bindUint64(1, table_id);
                update.bindUint64(2, doc_id);
                bindHashU64(update, 3, term_hash);
                update.bindInt64(4, new_frequency);
                update.stepDone();
            });
        }
    } else if (new_frequency > 0) {
        // Here the row is either known to be missing or its state is not known from the tables.
        // Insert-or-replace gives the right row in both cases.
        stmts.upsert_frequency.with(db, [&](Statement& upsert) {
            upsert.bindUint64(1, table_id);
            upsert.bindUint64(2, doc_id);
            bindHashU64(upsert, 3, term_hash);
            upsert.bindInt64(4, new_frequency);
            upsert.stepDone();
        });
    } else if (!old_is_stored || old_frequency > 0) {
        // When the old frequency is only the caller's word, the delete runs even for an old value
        // of 0, so that a row the caller did not know of does not stay behind. Deleting a row that
        // is not there changes nothing.
        stmts.delete_frequency.with(db, [&](Statement& remove) {
            remove.bindUint64(1, table_id);
            remove.bindUint64(2, doc_id);
            bindHashU64(remove, 3, term_hash);
            remove.stepDone();
        });
    }

    // Document frequency.
    if (stored.document_frequency && *stored.document_frequency < 0) {
        raise(Error::ValueOutOfRange, "negative stored search value");
    }
    // Kept next to the working value df, so that the later choice can still tell a missing row
    // from a stored 0.
    const std::optional<std::uint64_t> stored_df =
        stored.document_frequency
            ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*stored.document_frequency))
            : std::nullopt;
    std::uint64_t df = stored_df.value_or(0);
    if (added) {
        ++df;
    } else if (removed && df > 0) {
        --df;
    }
    // Some cases: stored 5 and added gives 6, an update; no row and added gives 1, an insert;
    // stored 1 and removed gives 0, so the row goes; stored 5 with the term kept stays at 5 and
    // nothing is written. A removal from 0 stays at 0, because the decrement is guarded against
    // wrapping round.
    RowWrite df_write = RowWrite::none;
    if (df > 0) {
        df_write =
            !stored_df ? RowWrite::insert : (*stored_df != df ? RowWrite::update : RowWrite::none);
    } else if (stored_df) {
        df_write = RowWrite::remove;
    }
    if (df_write == RowWrite::insert || df_write == RowWrite::update) {
        StatementSlot& slot = df_write == RowWrite::insert ? stmts.upsert_stat : stmts.update_stat;
        slot.with(db, [&](Statement& write) {
            bindKey(write);
            write.bindUint64(3, df);
            write.stepDone();
        });
    } else if (df_write == RowWrite::remove) {
        stmts.delete_stat.with(db, [&](Statement& remove) {
            bindKey(remove);
            remove.stepDone();
        });
    }

    // Posting: the new set's stored form is written only when it differs from the stored bytes.
    RowWrite posting_write = RowWrite::none;
    // Declared outside the branches because the write below still needs the bytes after the bitmap
    // that produced them is gone.
    std::string bytes;
    const std::string_view blob = stored.posting_blob;
    if (blob.empty()) {
        // No stored set (a NULL or empty blob counts as none).
        if (added) {
            // The first document of a term starts a set of one. An existing row with an empty blob
            // is updated rather than inserted again.
            roaring::Bitmap bitmap;
            bitmap.add(postedDocId(doc_id));
            bytes = bitmap.serializePortableStable();
            posting_write = stored.posting_row ? RowWrite::update : RowWrite::insert;
        } else if (new_frequency == 0 && stored.posting_row) {
            // The term is not in the document and the row holds no set, so the row carries nothing
            // and is dropped.
            posting_write = RowWrite::remove;
        }
    } else {
        // The stored set is decoded even when membership does not change, because the comparison
        // further down needs its stable form.
        roaring::Bitmap bitmap = roaring::Bitmap::deserializePortable(blob);
        if (added) {
            bitmap.add(postedDocId(doc_id));
        } else if (removed) {
            bitmap.remove(postedDocId(doc_id));
        }
        // An empty set is not stored: taking document 7 out of {7} deletes the row instead of
        // writing an empty bitmap.
        if (bitmap.isEmpty()) {
            posting_write = RowWrite::remove;
        } else {
            bytes = bitmap.serializePortableStable();
            // Comparing bytes rather than members has a side effect: a blob that holds the same
            // documents in another serialised form is rewritten in the stable form.
            posting_write = bytes == blob ? RowWrite::none : RowWrite::update;
        }
    }
    if (posting_write == RowWrite::insert || posting_write == RowWrite::update) {
        StatementSlot& slot =
            posting_write == RowWrite::insert ? stmts.upsert_posting : stmts.update_posting;
        // The insert and the update number their parameters alike (table 1, hash 2, value 3),
        // which is why one function can bind either. A change to one text has to be matched in the
        // other.
        slot.with(db, [&](Statement& write) {
            bindKey(write);
            write.bindBlob(3, bytes);
            write.stepDone();
        });
    } else if (posting_write == RowWrite::remove) {
        stmts.delete_posting.with(db, [&](Statement& remove) {
            bindKey(remove);
            remove.stepDone();
        });
    }
}

// One pass of a document's terms: their stored rows read together, then each term reconciled
// in index order.
void reconcileTerms(const Database& db, SyncStatements& stmts, std::uint64_t table_id,
                    std::uint64_t doc_id, std::vector<TermChange>& changes, bool old_is_stored) {
    // The sort must come first: readStoredTerms searches the list by signed hash, and its result
    // is paired with the list by index. The caller's vector is reordered in place.
    sortByStoredHash(changes);
    const std::vector<StoredTerm> stored = readStoredTerms(db, stmts, table_id, changes);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        reconcileTerm(db, stmts, table_id, doc_id, changes[i], stored[i], old_is_stored);
    }
}

// Takes the old version of the document out of the table's totals and puts the new one in. With 10
// documents and 200 tokens, replacing a 30-token text by one of 50 gives 9 and 170, then 10 and
// 220, an average of 22.
void reconcileCollectionArtifact(const Database& db, SyncStatements& stmts, std::uint64_t table_id,
                                 std::optional<std::uint64_t> old_length,
                                 std::uint64_t new_length) {
    std::uint64_t documents = 0;
    std::uint64_t length = 0;
    stmts.select_collection_stat.with(db, [&](Statement& select) {
        select.bindUint64(1, table_id);
        if (select.step()) {
            documents = columnNonNegative(select, 0);
            length = columnNonNegative(select, 1);
        }
    });
    // A document without earlier statistics was never counted, so nothing is taken off for it.
    // Both subtractions stop at 0, as unsigned values would otherwise wrap to huge totals.
    if (old_length) {
        documents = documents > 0 ? documents - 1 : 0;
        length = length >= *old_length ? length - *old_length : 0;
    }
    // The new document itself makes this at least 1, so the average below has a non-zero divisor
    // even for a table that had no row.
    const std::uint64_t total_documents = documents + 1;
    const std::uint64_t total_length = length + new_length;
    stmts.upsert_collection_stat.with(db, [&](Statement& upsert) {
        upsert.bindUint64(1, table_id);
        upsert.bindUint64(2, total_documents);
        upsert.bindUint64(3, total_length);
        upsert.bindDouble(4,
                          static_cast<double>(total_length) / static_cast<double>(total_documents));
        upsert.stepDone();
    });
}

void upsertSearchArtifactsForDocument(const Database& db, SyncStatements& stmts,
                                      bm25_stopwords_sqlite::WatchedStopwordCache* stopwords,
                                      std::uint64_t table_id, std::uint64_t doc_id) {
    // Opened inside the transaction of syncDocumentWith, so Transaction has to allow nesting. The
    // old length and the old counts must be read before the writes further down replace them.
    Transaction guard(db);

    std::string content;
    std::string language;
    // The index is built from the text and language as stored, not from the caller's arguments, so
    // it reflects what the table really holds. Both are copied out before the statement is reset.
    stmts.read_document.with(db, [&](Statement& read) {
        read.bindUint64(1, table_id);
        read.bindUint64(2, doc_id);
        // Whatever keeps the first step from yielding a row, a failing step included, means the
        // document cannot be read back; only a text the schema no longer compiles is reported
        // as such, as it would be when prepared for this step alone.
        const int rc = sqlite3_step(read.raw());
        if (rc != SQLITE_ROW) {
            if (rc != SQLITE_DONE) {
                // Preparing the text once more raises by itself when the schema no longer fits it.
                // If it does compile, control falls through to MissingRow.
                const Statement fresh(db, stmts.read_document.sql());
            }
            raise(Error::MissingRow, "search document cannot be read back");
        }
        content = read.columnText(0);
        language = read.columnText(1);
    });

    upsertSearchFtsDocument(db, stmts.fts, table_id, doc_id, content);

    std::optional<std::uint64_t> old_length;
    stmts.select_document_stat.with(db, [&](Statement& select) {
        select.bindUint64(1, table_id);
        select.bindUint64(2, doc_id);
        if (select.step()) {
            old_length = columnNonNegative(select, 0);
            // The value is not used; the call is there for its check, so that a negative count of
            // distinct terms raises here too.
            columnNonNegative(select, 1);
        }
    });

    // These rows are the record of what the last sync indexed. Comparing against them, rather than
    // against an older text, is what lets the sync undo exactly what was written.
    TermCounts old_counts;
    stmts.select_term_counts.with(db, [&](Statement& select) {
        select.bindUint64(1, table_id);
        select.bindUint64(2, doc_id);
        while (select.step()) {
            old_counts[columnHashU64(select, 0)] = columnU32(select, 1);
        }
    });

    std::vector<std::uint64_t> tokens;
    if (stopwords != nullptr) {
        // The shared stopword cache is used when the caller brought one; it takes the connection
        // on each call, along with the document's language.
        tokens =
            tokenization_sqlite::tokenizeSearchHashes(content, &stopwords->sliceFor(db, language));
    } else {
        // A fresh cache per sync, so stopword rows written since the last sync take effect.
        bm25_stopwords_sqlite::StopwordCache cache;
        // The local cache owns the slice that is passed by pointer, so it has to live until the
        // tokeniser has returned, as it does here.
        tokens = tokenization_sqlite::tokenizeSearchHashes(content, &cache.sliceFor(&db, language));
    }
    const TermCounts new_counts = countTerms(tokens);

    // A document that had statistics keeps its row, changed in place.
    StatementSlot& document_stat =
        old_length ? stmts.update_document_stat : stmts.upsert_document_stat;
    // Both statements take the same four values in the same order. The length counts repeated
    // terms, the last value only distinct ones.
    document_stat.with(db, [&](Statement& write) {
        write.bindUint64(1, table_id);
        write.bindUint64(2, doc_id);
        write.bindUint64(3, tokens.size());
        write.bindUint64(4, new_counts.size());
        write.stepDone();
    });

    // The old length was read before the statistics row was overwritten just above; reading it now
    // would take the new length off the total.
    reconcileCollectionArtifact(db, stmts, table_id, old_length, tokens.size());

    // Terms that were in the document, then terms new to it; each pass in index order.
    std::vector<TermChange> changes;
    // With old counts a:2, b:1 and new counts a:3, c:1, the first pass carries a from 2 to 3 and b
    // from 1 to 0, and the second carries c from 0 to 1.
    changes.reserve(old_counts.size());
    for (const auto& [term, old_frequency] : old_counts) {
        const auto found = new_counts.find(term);
        changes.push_back({term, old_frequency, found == new_counts.end() ? 0 : found->second});
    }
    // The last argument is true because the old frequencies come from the document's own rows,
    // read in this transaction. That allows reconcileTerm to update in place and to skip rows that
    // already hold the right value.
    reconcileTerms(db, stmts, table_id, doc_id, changes, true);
    changes.clear();
    for (const auto& [term, new_frequency] : new_counts) {
        // Terms found in both versions were settled by the first pass. Taking them again with an
        // old frequency of 0 would count the document twice in their document frequency.
        if (!old_counts.contains(term)) {
            changes.push_back({term, 0, new_frequency});
        }
    }
    reconcileTerms(db, stmts, table_id, doc_id, changes, true);

    guard.commit();
}

// The table's statistics without one counted document of `length` tokens; a table left with no
// counted document has no row, as after a rebuild.
void removeFromCollectionArtifact(const Database& db, SyncStatements& stmts, std::uint64_t table_id,
                                  std::uint64_t length) {
    // With 3 documents and 90 tokens, removing one of 30 leaves 2 and 60, an average of 30. As in
    // reconcileCollectionArtifact, the subtractions stop at 0 instead of wrapping.
    std::uint64_t documents = 0;
    std::uint64_t total_length = 0;
    stmts.select_collection_stat.with(db, [&](Statement& select) {
        select.bindUint64(1, table_id);
        if (select.step()) {
            documents = columnNonNegative(select, 0);
            total_length = columnNonNegative(select, 1);
        }
    });
    documents = documents > 0 ? documents - 1 : 0;
    total_length = total_length >= length ? total_length - length : 0;
    // Besides dropping the row, the early return keeps the average below from being divided by 0.
    if (documents == 0) {
        stmts.delete_collection_stat.with(db, [&](Statement& remove) {
            remove.bindUint64(1, table_id);
            remove.stepDone();
        });
        return;
    }
    stmts.upsert_collection_stat.with(db, [&](Statement& upsert) {
        upsert.bindUint64(1, table_id);
        upsert.bindUint64(2, documents);
        upsert.bindUint64(3, total_length);
        upsert.bindDouble(4, static_cast<double>(total_length) / static_cast<double>(documents));
        upsert.stepDone();
    });
}

void removeDocumentWith(const Database& db, SyncStatements& stmts, std::uint64_t table_id,
                        std::uint64_t doc_id) {
    // All deletions commit together, so a failure part way does not leave term statistics that
    // count a document whose rows are gone.
    Transaction guard(db);
    const auto bindDocument = [&](Statement& stmt) {
        stmt.bindUint64(1, table_id);
        stmt.bindUint64(2, doc_id);
    };

    // Every term the document had drops to frequency 0: its frequency row, its share of the
    // document frequency and its place in the posting go.
    std::vector<TermChange> changes;
    // The terms come from the stored frequency rows, so neither the text nor the stopwords are
    // needed. They are collected first and the read has ended before reconcileTerms deletes from
    // the same table.
    stmts.select_term_counts.with(db, [&](Statement& select) {
        bindDocument(select);
        while (select.step()) {
            changes.push_back({columnHashU64(select, 0), columnU32(select, 1), 0});
        }
    });
    reconcileTerms(db, stmts, table_id, doc_id, changes, true);

    std::optional<std::uint64_t> length;
    // The length must be read before its row is deleted, because the table's totals are reduced by
    // exactly this amount.
    stmts.select_document_stat.with(db, [&](Statement& select) {
        bindDocument(select);
        if (select.step()) {
            length = columnNonNegative(select, 0);
        }
    });
    // Only a document with statistics was counted in the table's.
    if (length) {
        stmts.delete_document_stat.with(db, [&](Statement& remove) {
            bindDocument(remove);
            remove.stepDone();
        });
        removeFromCollectionArtifact(db, stmts, table_id, *length);
    }

    // The rowid is known only through the mapping row, so the full-text row has to be found and
    // deleted before delete_fts_doc removes that mapping.
    const std::optional<std::int64_t> rowid =
        stmts.fts.select_rowid.with(db, [&](Statement& select) {
            bindDocument(select);
            return select.step() ? std::optional<std::int64_t>(select.columnInt64(0))
                                 : std::nullopt;
        });
    // A document that never reached the full-text index has no mapping row, and there is nothing
    // to delete for it.
    if (rowid) {
        stmts.fts.delete_row.with(db, [&](Statement& remove) {
            remove.bindInt64(1, *rowid);
            remove.stepDone();
        });
    }
    // The embedding references the document row, so it goes first.
    for (StatementSlot* slot :
         {&stmts.delete_fts_doc, &stmts.delete_embedding, &stmts.delete_document}) {
        slot->with(db, [&](Statement& remove) {
            bindDocument(remove);
            remove.stepDone();
        });
    }
    guard.commit();
}

void syncDocumentWith(const Database& db, SyncStatements& stmts,
                      bm25_stopwords_sqlite::WatchedStopwordCache* stopwords,
                      std::uint64_t table_id, std::uint64_t doc_id, std::string_view content,
                      std::string_view language) {
    // The outer transaction ties the document row to its index: the commit is reached only when
    // both the write and the sync of the derived rows have succeeded.
    Transaction guard(db);
    stmts.upsert_document.with(db, [&](Statement& upsert) {
        upsert.bindUint64(1, table_id);
        upsert.bindUint64(2, doc_id);
        upsert.bindText(3, content);
        upsert.bindText(4, language);
        upsert.stepDone();
    });
    // Has to follow the upsert, because it reads the document back from the table.
    upsertSearchArtifactsForDocument(db, stmts, stopwords, table_id, doc_id);
    guard.commit();
}

bool hasSyncTrigger(const Database& db, SyncStatements& stmts, std::uint64_t table_id) {
    // Only the existence of a row counts, so one step answers the question and no column is read.
    return stmts.has_trigger.with(db, [&](Statement& select) {
        select.bindUint64(1, table_id);
        return select.step();
    });
}

// Statements of another connection would read and write that database instead.
void requireSyncCacheConnection(const Database& db, const SearchSyncCache& cache) {
    if (!cache.belongsTo(db)) {
        raise(Error::PrepareFailed, "search sync cache belongs to another connection");
    }
}

void resetForReuse(Statement& stmt) {
    // sqlite3_reset also returns the error of the statement's previous run, so a failed earlier
    // step can surface here as ResetFailed.
    if (sqlite3_reset(stmt.raw()) != SQLITE_OK) {
        raise(Error::ResetFailed, sqlite3_errmsg(sqlite3_db_handle(stmt.raw())));
    }
    // A reset leaves the bound values in place. Clearing them turns a forgotten parameter into
    // NULL instead of the previous row's value.
    if (sqlite3_clear_bindings(stmt.raw()) != SQLITE_OK) {
        raise(Error::BindFailed, "clearing bindings failed");
    }
}

// The table id is part of the key because the same term in two tables has separate document
// frequencies and postings.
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

// Filled once per distinct term of a document, so the frequency equals the number of ids in the
// list.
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

SearchSyncCache::SearchSyncCache(const Database& db)
    : statements_(std::make_unique<SyncStatements>()), stopwords_(db) {}

// Defined here because the unique_ptr member needs the complete SyncStatements to destroy it, and
// that type is complete only in this source file.
SearchSyncCache::~SearchSyncCache() = default;

void syncSearchDocument(const Database& db, std::uint64_t table_id, std::uint64_t doc_id,
                        std::string_view content, std::string_view language) {
    syncSearchDocument(db, nullptr, table_id, doc_id, content, language);
}

void syncSearchDocument(const Database& db, SearchSyncCache* cache, std::uint64_t table_id,
                        std::uint64_t doc_id, std::string_view content, std::string_view language) {
    // Without a cache the statements last for this one call, and the null stopword pointer makes
    // the sync read the stopwords afresh.
    if (cache == nullptr) {
        SyncStatements stmts;
        syncDocumentWith(db, stmts, nullptr, table_id, doc_id, content, language);
        return;
    }
    // Checked before a statement is touched, so a wrong cache raises without having written
    // anything.
    requireSyncCacheConnection(db, *cache);
    syncDocumentWith(db, cache->statements(), &cache->stopwords(), table_id, doc_id, content,
                     language);
}

// Takes no stopwords or text, unlike a sync: what has to be undone is read from the document's
// stored rows.
void removeSearchDocument(const Database& db, SearchSyncCache* cache, std::uint64_t table_id,
                          std::uint64_t doc_id) {
    if (cache == nullptr) {
        SyncStatements stmts;
        removeDocumentWith(db, stmts, table_id, doc_id);
        return;
    }
    requireSyncCacheConnection(db, *cache);
    removeDocumentWith(db, cache->statements(), table_id, doc_id);
}

void removeSearchEmbedding(const Database& db, SearchSyncCache* cache, std::uint64_t table_id,
                           std::uint64_t doc_id) {
    // The deletion is written once and run on either set of statements. It touches the embedding
    // row alone; the document and its index rows stay.
    const auto remove = [&](SyncStatements& stmts) {
        stmts.delete_embedding.with(db, [&](Statement& stmt) {
            stmt.bindUint64(1, table_id);
            stmt.bindUint64(2, doc_id);
            stmt.stepDone();
        });
    };
    if (cache == nullptr) {
        SyncStatements stmts;
        remove(stmts);
        return;
    }
    requireSyncCacheConnection(db, *cache);
    remove(cache->statements());
}

bool hasBm25SyncTrigger(const Database& db, std::uint64_t table_id) {
    SyncStatements stmts;
    return hasSyncTrigger(db, stmts, table_id);
}

// A guard to call before working on a table chosen by id: it raises for the shared facts table and
// returns quietly for any other.
void refuseFactSearchTable(std::uint64_t table_id) {
    if (table_id == kFactSearchTableId) {
        raise(Error::WorkspaceMismatch, "search table 1 holds the agent facts of every workspace");
    }
}

// The first matching row settles the answer, so the statement is stepped once and the facts are
// not counted.
bool holdsFactsOfOtherWorkspaces(const Database& db, std::string_view workspace_id) {
    Statement stmt(db, sql::kFactRowOfOtherWorkspaceSql);
    stmt.bindUint64(1, kFactSearchTableId).bindText(2, workspace_id);
    return stmt.step();
}

void syncSearchDocumentIfTriggered(const Database& db, std::uint64_t table_id, std::uint64_t doc_id,
                                   std::string_view content, std::string_view language) {
    syncSearchDocumentIfTriggered(db, nullptr, table_id, doc_id, content, language);
}

void syncSearchDocumentIfTriggered(const Database& db, SearchSyncCache* cache,
                                   std::uint64_t table_id, std::uint64_t doc_id,
                                   std::string_view content, std::string_view language) {
    // A failed look-up must surface: treating it as "no trigger" would leave the document out of
    // the index while the caller is told the write succeeded.
    if (cache == nullptr) {
        // One set serves both the look-up and the sync. Without a trigger row only the look-up
        // statement is ever compiled, and the call returns having written nothing.
        SyncStatements stmts;
        if (hasSyncTrigger(db, stmts, table_id)) {
            syncDocumentWith(db, stmts, nullptr, table_id, doc_id, content, language);
        }
        return;
    }
    requireSyncCacheConnection(db, *cache);
    // The look-up runs on every call instead of being remembered, so a trigger added or removed
    // between two calls takes effect at the next one.
    if (hasSyncTrigger(db, cache->statements(), table_id)) {
        syncDocumentWith(db, cache->statements(), &cache->stopwords(), table_id, doc_id, content,
                         language);
    }
}

void reconcileTermArtifact(const Database& db, std::uint64_t table_id, std::uint64_t doc_id,
                           std::uint64_t term_hash, std::uint32_t old_frequency,
                           std::uint32_t new_frequency) {
    // Opens no transaction of its own although it can write a frequency, a statistics and a
    // posting row; a caller who needs all or none of them must hold one.
    SyncStatements stmts;
    std::vector<TermChange> changes{{term_hash, old_frequency, new_frequency}};
    // The last argument is false because the old frequency is the caller's claim and was not read
    // from the rows. The frequency row is therefore replaced or deleted outright, while the
    // document frequency and the posting start from what is stored.
    reconcileTerms(db, stmts, table_id, doc_id, changes, false);
}

// Writes each float as four bytes, lowest first, by shifting its bits, so the blob is the same on
// hosts of either byte order. 1.0 has the bits 0x3F800000 and becomes 00 00 80 3F. No values give
// an empty string.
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
    stmt.bindUint64(1, table_id);
    stmt.bindUint64(2, doc_id);
    // The number of floats is stored, not of bytes: 3 dimensions go with a blob of 12 bytes.
    stmt.bindUint64(3, values.size());
    stmt.bindBlob(4, bytes);
    stmt.stepDone();
}

void upsertSearchEmbeddingOfDocument(const Database& db, std::uint64_t table_id,
                                     std::uint64_t doc_id, std::span<const float> values) {
    // The error code of the connection describes its latest failed call, so it is examined
    // straight away in the handler. Only the foreign key case is translated; any other failure is
    // passed on as it came.
    try {
        upsertSearchEmbedding(db, table_id, doc_id, values);
    } catch (const Failure& failure) {
        // With foreign keys on, an embedding needs its search document.
        if (failure.code() == Error::StepFailed &&
            sqlite3_extended_errcode(db.handle()) == SQLITE_CONSTRAINT_FOREIGNKEY) {
            raise(Error::NotFound, "no search document for the embedding");
        }
        throw;
    }
}

bool searchDocumentExists(const Database& db, std::uint64_t table_id, std::uint64_t doc_id) {
    Statement stmt(db, sql::kSearchDocumentExistsSql);
    stmt.bindInt64(1, static_cast<std::int64_t>(table_id))
        .bindInt64(2, static_cast<std::int64_t>(doc_id));
    return stmt.step();
}

bool isWorkspaceSearchTable(const Database& db, std::string_view workspace_id,
                            std::uint64_t table_id) {
    Statement stmt(db, sql::kSearchTableOfWorkspaceSql, Statement::Reuse::keep);
    stmt.bindText(1, workspace_id).bindUint64(2, table_id);
    return stmt.step();
}

std::optional<std::int64_t> workspaceSearchTableByName(const Database& db,
                                                       std::string_view workspace_id,
                                                       std::string_view table_name) {
    Statement stmt(db, sql::kSearchTableByNameSql, Statement::Reuse::keep);
    stmt.bindText(1, workspace_id).bindText(2, table_name);
    // An unknown name is an ordinary answer, returned as nullopt, whereas a failing step still
    // raises.
    if (!stmt.step()) {
        return std::nullopt;
    }
    return stmt.columnInt64(0);
}

std::vector<SearchDocumentRow> loadSearchDocumentsForEmbeddingBatch(const Database& db,
                                                                    std::uint64_t table_id,
                                                                    std::uint64_t limit,
                                                                    bool missing_only) {
    Statement select(db, sql::kEmbeddingBatchSql);
    select.bindUint64(1, table_id);
    // The flag travels as 1 or 0 so that one statement text covers both modes, all documents or
    // only those without an embedding.
    select.bindInt64(2, missing_only ? 1 : 0);
    // The unsigned limit is converted by sqlLimit first, because SQLite takes its limit as a
    // signed integer.
    select.bindInt64(3, facet_sqlite::sqlLimit(limit));
    std::vector<SearchDocumentRow> rows;
    while (select.step()) {
        SearchDocumentRow row;
        // The ids are checked for sign while reading, so one negative stored id fails the whole
        // batch instead of yielding a wrapped id.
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
    // The reset comes before the binding, since SQLite refuses to bind to a statement that has
    // been stepped and not reset. Each writer method starts this way, so they can be called in any
    // order and any number of times.
    resetForReuse(document_stat_stmt_);
    document_stat_stmt_.bindUint64(1, table_id);
    document_stat_stmt_.bindUint64(2, doc_id);
    document_stat_stmt_.bindUint64(3, document_length);
    document_stat_stmt_.bindUint64(4, unique_terms);
    document_stat_stmt_.stepDone();
}

void ArtifactWriter::upsertTermFrequency(std::uint64_t table_id, std::uint64_t doc_id,
                                         std::uint64_t term_hash, std::uint64_t frequency) {
    resetForReuse(term_frequency_stmt_);
    term_frequency_stmt_.bindUint64(1, table_id);
    term_frequency_stmt_.bindUint64(2, doc_id);
    // The hash goes in through bindHashU64 rather than bindUint64, as in the incremental path, so
    // that both paths store the same key for the same term.
    bindHashU64(term_frequency_stmt_, 3, term_hash);
    term_frequency_stmt_.bindUint64(4, frequency);
    term_frequency_stmt_.stepDone();
}

void ArtifactWriter::upsertCollectionStat(std::uint64_t table_id, std::uint64_t total_documents,
                                          std::uint64_t total_document_length,
                                          double avg_document_length) {
    // The average is taken as given and not checked against the two totals; the caller has to keep
    // the three consistent.
    resetForReuse(collection_stat_stmt_);
    collection_stat_stmt_.bindUint64(1, table_id);
    collection_stat_stmt_.bindUint64(2, total_documents);
    collection_stat_stmt_.bindUint64(3, total_document_length);
    collection_stat_stmt_.bindDouble(4, avg_document_length);
    collection_stat_stmt_.stepDone();
}

void ArtifactWriter::upsertTermStat(std::uint64_t table_id, std::uint64_t term_hash,
                                    std::uint64_t document_frequency) {
    resetForReuse(term_stat_stmt_);
    term_stat_stmt_.bindUint64(1, table_id);
    bindHashU64(term_stat_stmt_, 2, term_hash);
    term_stat_stmt_.bindUint64(3, document_frequency);
    term_stat_stmt_.stepDone();
}

void rebuildSearchArtifacts(const Database& db) {
    // The clearing and the refilling share one transaction, so no other connection sees the
    // half-empty tables, and a failure before the commit does not replace the old index.
    Transaction guard(db);
    // Documents and embeddings are not on the list: the documents are the source of the rebuild,
    // and an embedding cannot be worked out again from the text here.
    for (const std::string_view sql : kClearDerivedSql) {
        db.exec(sql);
    }

    ArtifactWriter writer(db);
    FtsStatements fts;
    bm25_stopwords_sqlite::StopwordCache cache;
    // Totals, terms and document ids of all tables are gathered in memory until the last document
    // is read. Memory use therefore grows with the number of term and document pairs, not only
    // with the number of terms.
    std::unordered_map<std::uint64_t, TableAccumulator> tables;
    std::unordered_map<TermKey, TermAccumulator, TermKeyHash> terms;
    TermCounts counts;

    Statement documents(db, sql::kSelectAllDocumentsSql);
    while (documents.step()) {
        const std::uint64_t table_id = columnNonNegative(documents, 0);
        const std::uint64_t doc_id = columnNonNegative(documents, 1);
        const std::string content = documents.columnText(2);
        const std::string language = documents.columnText(3);

        // The mapping table was just emptied, so the document is given a new rowid here instead of
        // finding its former one.
        upsertSearchFtsDocument(db, fts, table_id, doc_id, content);

        const std::vector<std::uint64_t> tokens =
            tokenization_sqlite::tokenizeSearchHashes(content, &cache.sliceFor(&db, language));
        // The map is reused from document to document; without the clear, the terms of the
        // previous one would be counted into this one.
        counts.clear();
        for (const std::uint64_t hash : tokens) {
            ++counts[hash];
        }

        // Counted before the terms are looked at, so a document whose text yields no tokens still
        // adds 1 to the table's documents and 0 to its length.
        TableAccumulator& table = tables[table_id];
        table.total_documents += 1;
        table.total_document_length += tokens.size();

        writer.upsertDocumentStat(table_id, doc_id, tokens.size(), counts.size());
        // If document 1 yields hashes x, y, x and document 2 yields y, then x ends with document
        // frequency 1 and ids {1}, y with 2 and {1, 2}, and the table with 2 documents and 4
        // tokens.
        for (const auto& [term, frequency] : counts) {
            writer.upsertTermFrequency(table_id, doc_id, term, frequency);
            TermAccumulator& acc = terms[TermKey{table_id, term}];
            acc.document_frequency += 1;
            // An id too large for a posting raises here and abandons the whole rebuild, because
            // the commit is not reached.
            acc.doc_ids.push_back(postedDocId(doc_id));
        }
    }

    // An entry exists only for a table that had at least one document, so the divisor is never 0.
    // Tables without documents get no row.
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
        // upsertPosting leaves the statement stepped, so it has to be reset before the next term
        // is bound. The bindings need no clearing, since all three are set again each time.
        posting_stmt.reset();
        upsertPosting(posting_stmt, key.table_id, key.term_hash, bitmap);
    }

    guard.commit();
}

// ---------------------------------------------------------------------------------------------
// Snapshot

std::uint64_t countTableRows(const Database& db, std::string_view sql) {
    Statement stmt(db, sql);
    // A COUNT query yields one row even for an empty table, so no row at all is treated as a
    // failure and not as a count of 0.
    if (!stmt.step()) {
        raise(Error::StepFailed, "row count yielded no row");
    }
    return static_cast<std::uint64_t>(stmt.columnInt64(0));
}

// Each count is a statement of its own and no transaction is opened here. Another connection may
// write between two of them, so a caller who needs figures from one moment must hold a read
// transaction.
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
    // The document's integers are signed, hence the cast back; the counts came out of signed
    // SQLite columns, so they fit.
    const auto count = [](std::uint64_t n) { return Value::integer(static_cast<std::int64_t>(n)); };
    Value::Object fields;
    // Room for the kind and the six counts. A new count needs a field here as well as in the
    // snapshot, and its place in the list decides its place in the document.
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
    // Counts, builds the value and encodes it in one go; nothing is kept, so each call reads the
    // tables again.
    return toon::encoder::encodeAlloc(buildSearchCompactSnapshotValue(compactSearchSnapshot(db)));
}

// ---------------------------------------------------------------------------------------------
// Table setup

void setupSearchTable(const Database& db, const SearchTableSetupSpec& spec) {
    // The table is registered first, so that a requested rebuild runs with its row in place.
    workspace_sqlite::upsertTableSemantic(db, spec.table_id, spec.workspace_id, spec.schema_name,
                                          spec.table_name, spec.key_column, spec.content_column,
                                          spec.metadata_column, std::nullopt, spec.language);
    // The rebuild is not limited to this table: it recomputes the derived rows of every table in
    // the database, so its cost depends on all stored documents.
    if (spec.populate) {
        rebuildSearchArtifacts(db);
    }
}

// Writes a row to bm25_sync_triggers and creates no SQL trigger. Nothing is indexed by this call;
// writers have to go through syncSearchDocumentIfTriggered for the setting to have an effect.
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
