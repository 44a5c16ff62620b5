/*
 * Checks an in-memory store of search statistics by upserting documents and reading back lengths,
 * frequencies and posting bitmaps, with terms addressed by hash. The first three tests use texts
 * counted by hand. The last feeds the same random upserts to the store and to SQLite, then
 * compares in both directions: SQL rows are looked up in the store, and the store's postings in
 * SQL.
 */
#include "base/errors.hpp"
#include "search/search_sqlite.hpp"
#include "search/search_store.hpp"
#include "search/tokenization_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "store/roaring.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace search_store_test {
using search_store::Store;

namespace {

std::uint64_t h(const std::string& word) {
    return tokenization_sqlite::hashTermLexeme(word);
}

void upsert(Store& store, std::uint64_t table, std::uint64_t doc, std::string_view content) {
    store.upsertDocument(interfaces::UpsertDocumentRequest{table, doc, content, "english"});
}

// Gives an empty list both for a term without an entry and for one whose bitmap is empty, so a
// test that must tell these apart has to call posting() itself.
std::vector<std::uint32_t> postingOf(const Store& store, std::uint64_t table,
                                     const std::string& word) {
    const roaring::Bitmap* bitmap = store.posting(table, h(word));
    return bitmap == nullptr ? std::vector<std::uint32_t>{} : bitmap->toArray();
}

TEST(SearchStore, AddReplaceAndRepeat) {
    Store store;
    upsert(store, 1, 1, "red blue red");
    ASSERT_TRUE(store.collectionStats(1));
    EXPECT_EQ(store.collectionStats(1)->total_documents, 1U);
    EXPECT_EQ(store.collectionStats(1)->avg_document_length, 3.0);
    EXPECT_EQ(store.collectionTotalLength(1), 3U);
    EXPECT_EQ(store.documentStats(1, 1)->document_length, 3U);
    EXPECT_EQ(store.documentStats(1, 1)->unique_terms, 2U);
    EXPECT_EQ(store.termFrequency(1, 1, h("red")), 2U);
    EXPECT_EQ(store.termFrequency(1, 1, h("blue")), 1U);
    EXPECT_EQ(store.termStat(1, h("red"))->document_frequency, 1U);
    EXPECT_EQ(postingOf(store, 1, "blue"), std::vector<std::uint32_t>{1});

    // Replacement must take the old text out as well as count the new one: the total length goes 3
    // - 3 + 1 = 1, still over one document. Adding without subtracting would give 4.
    upsert(store, 1, 1, "blue");
    EXPECT_EQ(store.collectionStats(1)->total_documents, 1U);
    EXPECT_EQ(store.collectionStats(1)->avg_document_length, 1.0);
    EXPECT_EQ(store.collectionTotalLength(1), 1U);
    EXPECT_EQ(store.documentStats(1, 1)->document_length, 1U);
    EXPECT_FALSE(store.termFrequency(1, 1, h("red")));
    // A term that left every document keeps its entries, at zero.
    ASSERT_TRUE(store.termStat(1, h("red")));
    EXPECT_EQ(store.termStat(1, h("red"))->document_frequency, 0U);
    ASSERT_NE(store.posting(1, h("red")), nullptr);
    EXPECT_TRUE(store.posting(1, h("red"))->isEmpty());
    EXPECT_EQ(store.termStat(1, h("blue"))->document_frequency, 1U);
    EXPECT_EQ(store.documents().size(), 1U);
    EXPECT_EQ(store.documents()[0].content, "blue");

    // The same text again must change nothing; counting it as another document would raise the
    // document frequency of "blue" to 2.
    upsert(store, 1, 1, "blue");
    EXPECT_EQ(store.termStat(1, h("blue"))->document_frequency, 1U);
    EXPECT_EQ(store.collectionStats(1)->total_documents, 1U);
    EXPECT_EQ(postingOf(store, 1, "blue"), std::vector<std::uint32_t>{1});
    EXPECT_EQ(store.postings().size(), 2U);
}

TEST(SearchStore, TablesEmptyContentAndLimits) {
    Store store;
    upsert(store, 1, 1, "word");
    upsert(store, 2, 1, "word word");
    // Only separators, so no tokens, yet the document still counts: table 2 has 2 tokens over 2
    // documents, an average of 1.0.
    upsert(store, 2, 2, " ;; ");
    EXPECT_EQ(store.termStat(1, h("word"))->document_frequency, 1U);
    EXPECT_EQ(store.termStat(2, h("word"))->document_frequency, 1U);
    EXPECT_EQ(store.collectionStats(2)->total_documents, 2U);
    EXPECT_EQ(store.collectionStats(2)->avg_document_length, 1.0);
    EXPECT_EQ(store.documentStats(2, 2)->document_length, 0U);

    // Without a database nothing is a stopword.
    upsert(store, 3, 1, "the the");
    EXPECT_EQ(store.termFrequency(3, 1, h("the")), 2U);

    // 4294967295 is 2^32 - 1, the largest id a 32-bit posting entry can hold. The next id must be
    // refused, as narrowing it to 32 bits would turn it into document 0.
    upsert(store, 3, 4294967295ULL, "edge");
    EXPECT_EQ(postingOf(store, 3, "edge"), std::vector<std::uint32_t>{4294967295U});
    try {
        upsert(store, 3, 4294967296ULL, "far");
        FAIL() << "no failure raised";
    } catch (const Failure& f) {
        EXPECT_EQ(f.code(), Error::ValueOutOfRange);
    }
}

TEST(SearchStore, StopwordsComeFromTheDatabaseWhenGiven) {
    facet_sqlite::Database db = facet_sqlite::Database::openInMemory();
    db.applyStandaloneSchema();
    Store store(&db);
    upsert(store, 1, 1, "the theory");
    // "the" is dropped before counting, so only "theory" adds to the length, and the dropped word
    // gets no term entry, not even one at zero.
    EXPECT_EQ(store.documentStats(1, 1)->document_length, 1U);
    EXPECT_FALSE(store.termStat(1, h("the")));
}

// The store keeps the same quantities as the SQL side: after the same random upserts, every
// statistic of a live term and document agrees with the synced tables.
TEST(SearchStore, AgreesWithSqlSync) {
    facet_sqlite::Database db = facet_sqlite::Database::openInMemory();
    db.applyStandaloneSchema();
    // This store has no database and so drops no stopwords; the comparison holds only while the
    // SQL side finds none for "plain" either, since "a" is among the words.
    Store store;
    const std::vector<std::string> words = {"a", "b", "c", "d", "e", "f"};
    // A fixed seed repeats the same sequence on each run. With 2 tables and 15 ids there are 30
    // possible documents, so at least 120 of the 150 upserts replace an earlier text.
    std::mt19937_64 rng(99);
    for (int i = 0; i < 150; ++i) {
        const std::uint64_t table = 1 + rng() % 2;
        const std::uint64_t doc = 1 + rng() % 15;
        std::string text;
        for (std::uint64_t n = rng() % 7; n > 0; --n) {
            text += words[rng() % words.size()] + " ";
        }
        store.upsertDocument(interfaces::UpsertDocumentRequest{table, doc, text, "plain"});
        search_sqlite::syncSearchDocument(db, table, doc, text, "plain");
    }
    facet_sqlite::Statement collections(
        db, "SELECT table_id, total_documents, total_document_length, avg_document_length "
            "FROM search_collection_stats");
    while (collections.step()) {
        const auto table = static_cast<std::uint64_t>(collections.columnInt64(0));
        EXPECT_EQ(store.collectionStats(table)->total_documents,
                  static_cast<std::uint64_t>(collections.columnInt64(1)));
        EXPECT_EQ(store.collectionTotalLength(table),
                  static_cast<std::uint64_t>(collections.columnInt64(2)));
        EXPECT_EQ(store.collectionStats(table)->avg_document_length, collections.columnDouble(3));
    }
    std::size_t frequencies = 0;
    facet_sqlite::Statement tf(db, "SELECT table_id, doc_id, term_hash, frequency FROM "
                                   "search_term_frequencies");
    while (tf.step()) {
        ++frequencies;
        EXPECT_EQ(store.termFrequency(static_cast<std::uint64_t>(tf.columnInt64(0)),
                                      static_cast<std::uint64_t>(tf.columnInt64(1)),
                                      search_sqlite::columnHashU64(tf, 2)),
                  static_cast<std::uint32_t>(tf.columnInt64(3)));
    }
    // The loop above only shows that each SQL row is in the store; equal counts rule out extra
    // entries left behind by replaced texts.
    EXPECT_EQ(store.termFrequencyCount(), frequencies);
    for (const search_store::PostingEntry& entry : store.postings()) {
        facet_sqlite::Statement row(db, "SELECT p.posting_blob, s.document_frequency FROM "
                                        "search_postings p JOIN search_term_stats s USING "
                                        "(table_id, term_hash) WHERE table_id = ?1 AND "
                                        "term_hash = ?2");
        row.bindInt64(1, static_cast<std::int64_t>(entry.table_id));
        search_sqlite::bindHashU64(row, 2, entry.term_hash);
        // The store keeps a term that has left its last document, with an empty bitmap and a
        // frequency of 0, whereas the SQL join finds no row for it.
        if (entry.bitmap.isEmpty()) {
            EXPECT_FALSE(row.step());
            EXPECT_EQ(store.termStat(entry.table_id, entry.term_hash)->document_frequency, 0U);
            continue;
        }
        ASSERT_TRUE(row.step());
        // Compares serialized bytes, so the two bitmaps must agree in their stored form and not
        // just in the ids they contain.
        EXPECT_EQ(row.columnBlob(0), entry.bitmap.serializePortableStable());
        EXPECT_EQ(store.termStat(entry.table_id, entry.term_hash)->document_frequency,
                  static_cast<std::uint64_t>(row.columnInt64(1)));
    }
}

} // namespace
} // namespace search_store_test
