/*
 * Checks that the full-text side tables kept in SQLite (documents, FTS rows, statistics, term
 * frequencies, postings, embeddings) stay consistent through single-document syncs, removals,
 * failures and full rebuilds. Most tests write through `search_sqlite` calls and then read the
 * tables back as text lines with `lines`, `termRows` or `searchIndexDerivedRows`, so an
 * expectation is a literal list of rows. Two oracles recur: a rebuild must give the rows the
 * incremental path left, and a sync with a cache must give what one without it gives. Later tests
 * change the stopword table under a live cache, and the last one compares query plans with the
 * indexes they must use.
 */
#include "base/errors.hpp"
#include "search/bm25_stopwords_sqlite.hpp"
#include "search/search_sqlite.hpp"
#include "search/tokenization_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "store/roaring.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace search_sqlite_test {
using facet_sqlite::Database;
using facet_sqlite::Statement;

namespace {

using test_support::errorOf;
using test_support::lines;
using test_support::scalar;
using test_support::searchIndexDerivedRows;

// A language without stopword rows, for tests that want every token kept.
constexpr const char* kPlain = "plain";

// Term hashes are stored in SQLite's signed 64-bit integers. The bit cast keeps all 64 bits, so a
// hash with its top bit set becomes a negative key; a lookup must convert in the same way or it
// misses the row.
std::int64_t h(const std::string& word) {
    return std::bit_cast<std::int64_t>(tokenization_sqlite::hashTermLexeme(word));
}

// Returns the doc ids in a term's posting for one table. A missing row and an empty bitmap both
// come back as an empty vector, so a test that must tell them apart has to count rows in
// `search_postings`.
std::vector<std::uint32_t> posting(const Database& db, std::int64_t table_id,
                                   const std::string& word) {
    Statement stmt(db, "SELECT posting_blob FROM search_postings WHERE table_id = ?1 AND "
                       "term_hash = ?2");
    stmt.bindInt64(1, table_id).bindInt64(2, h(word));
    if (!stmt.step()) {
        return {};
    }
    return roaring::Bitmap::deserializePortable(stmt.columnBlob(0)).toArray();
}

// Describes one document's terms as a line per word, such as "alpha tf=2 df=1 post={3,}". The tf
// part belongs to the document, while df and post belong to the whole table, so a word the
// document lacks can show "tf=- df=1 post={2,}" because another document has it.
std::vector<std::string> termRows(const Database& db, std::int64_t table_id, std::int64_t doc_id,
                                  const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (const std::string& word : words) {
        Statement freq(db, "SELECT frequency FROM search_term_frequencies WHERE table_id = ?1 "
                           "AND doc_id = ?2 AND term_hash = ?3");
        freq.bindInt64(1, table_id).bindInt64(2, doc_id).bindInt64(3, h(word));
        Statement df(db, "SELECT document_frequency FROM search_term_stats WHERE table_id = ?1 "
                         "AND term_hash = ?2");
        df.bindInt64(1, table_id).bindInt64(2, h(word));
        // "-" stands for a row that does not exist. A stored zero would print as "0", so a count
        // row that was left behind at zero instead of being deleted fails the comparison.
        std::string line =
            word + " tf=" + (freq.step() ? std::to_string(freq.columnInt64(0)) : "-");
        line += " df=" + (df.step() ? std::to_string(df.columnInt64(0)) : std::string("-"));
        line += " post={";
        for (const std::uint32_t id : posting(db, table_id, word)) {
            line += std::to_string(id) + ",";
        }
        out.push_back(line + "}");
    }
    return out;
}

// Each test gets its own in-memory database with the schema already applied, so no rows carry over
// from one test to the next.
class SearchSqlite : public ::testing::Test {
  protected:
    void SetUp() override { db.applyStandaloneSchema(); }
    Database db = Database::openInMemory();
};

// The sync must leave the same rows and raise the same errors whether or not its caller keeps a
// `SearchSyncCache`; every test of this fixture runs both ways, the cache living across the
// test's syncs.
class SearchSync : public SearchSqlite, public ::testing::WithParamInterface<bool> {
  protected:
    // Gives null in the uncached runs and otherwise one cache per connection, made at the first
    // request and returned again afterwards. Pass only a database that outlives the test body: one
    // local to the body is closed before `TearDown` clears the map, so such a test has to own its
    // cache itself, as `IncrementalSyncAndRebuildAgree` does.
    search_sqlite::SearchSyncCache* cacheFor(const Database& target) {
        if (!GetParam()) {
            return nullptr;
        }
        // A reference into the map, so filling the slot also registers the cache for the next
        // call.
        auto& slot = caches_[target.handle()];
        if (!slot) {
            slot = std::make_unique<search_sqlite::SearchSyncCache>(target);
        }
        return slot.get();
    }
    // Tests of this fixture go through these wrappers rather than the plain functions; calling
    // without `cacheFor` would make the cached run repeat the uncached one.
    void sync(std::uint64_t table, std::uint64_t doc, std::string_view content,
              std::string_view language) {
        search_sqlite::syncSearchDocument(db, cacheFor(db), table, doc, content, language);
    }
    void remove(std::uint64_t table, std::uint64_t doc) {
        search_sqlite::removeSearchDocument(db, cacheFor(db), table, doc);
    }
    void syncIfTriggered(std::uint64_t table, std::uint64_t doc, std::string_view content,
                         std::string_view language) {
        search_sqlite::syncSearchDocumentIfTriggered(db, cacheFor(db), table, doc, content,
                                                     language);
    }
    // Dropped before the connections they were made for.
    void TearDown() override { caches_.clear(); }

    // Keyed by the raw connection handle, which identifies a connection only while it is open.
    std::map<sqlite3*, std::unique_ptr<search_sqlite::SearchSyncCache>> caches_;
};

// Runs each `TEST_P` of the fixture twice; the generator turns the flag into a readable suffix of
// the test name.
INSTANTIATE_TEST_SUITE_P(Caching, SearchSync, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "cached" : "uncached";
                         });

TEST_P(SearchSync, FirstSyncThenChangedThenIdenticalText) {
    // Three tokens of which two are distinct, so the statistics row read below is table 7, doc 3,
    // length 3, unique terms 2.
    sync(7, 3, "alpha beta alpha", kPlain);
    EXPECT_EQ(lines(db, "SELECT * FROM search_documents"),
              std::vector<std::string>{"7|3|'alpha beta alpha'|'plain'"});
    EXPECT_EQ(lines(db, "SELECT table_id, doc_id FROM search_fts_docs"),
              std::vector<std::string>{"7|3"});
    // Kept for the check after the second sync: changed text must be written to the same FTS row,
    // not to a new one.
    const std::int64_t rowid = scalar(db, "SELECT fts_rowid FROM search_fts_docs");
    EXPECT_EQ(lines(db, "SELECT rowid, content FROM search_fts"),
              std::vector<std::string>{std::to_string(rowid) + "|'alpha beta alpha'"});
    EXPECT_EQ(lines(db, "SELECT * FROM search_document_stats"),
              std::vector<std::string>{"7|3|3|2"});
    // The average is compared inside SQL and comes out as 1 when equal, so the expected line needs
    // no textual form of a floating-point number.
    EXPECT_EQ(lines(db, "SELECT table_id, total_documents, total_document_length, "
                        "avg_document_length = 3.0 FROM search_collection_stats"),
              std::vector<std::string>{"7|1|3|1"});
    EXPECT_EQ(termRows(db, 7, 3, {"alpha", "beta"}),
              (std::vector<std::string>{"alpha tf=2 df=1 post={3,}", "beta tf=1 df=1 post={3,}"}));

    // One term goes (alpha), one stays with the same frequency (beta) and one arrives (gamma). The
    // length falls from 3 to 2 while the document count stays 1, so the average moves from 3.0 to
    // 2.0.
    sync(7, 3, "beta gamma", kPlain);
    EXPECT_EQ(lines(db, "SELECT * FROM search_document_stats"),
              std::vector<std::string>{"7|3|2|2"});
    EXPECT_EQ(lines(db, "SELECT table_id, total_documents, total_document_length, "
                        "avg_document_length = 2.0 FROM search_collection_stats"),
              std::vector<std::string>{"7|1|2|1"});
    // When the last document with a term loses it, the term's statistics row is deleted, not kept
    // at zero: alpha shows "df=-".
    EXPECT_EQ(termRows(db, 7, 3, {"alpha", "beta", "gamma"}),
              (std::vector<std::string>{"alpha tf=- df=- post={}", "beta tf=1 df=1 post={3,}",
                                        "gamma tf=1 df=1 post={3,}"}));
    EXPECT_EQ(scalar(db, "SELECT fts_rowid FROM search_fts_docs"), rowid);
    EXPECT_EQ(lines(db, "SELECT content FROM search_fts"),
              std::vector<std::string>{"'beta gamma'"});

    // Syncing identical text again must be idempotent; a sync that added to the counts without
    // taking the old ones off would show up here.
    const std::vector<std::string> before = searchIndexDerivedRows(db);
    sync(7, 3, "beta gamma", kPlain);
    EXPECT_EQ(searchIndexDerivedRows(db), before);
}

TEST_P(SearchSync, SharedTermsStopwordsAndEmptyContent) {
    sync(1, 1, "red blue", kPlain);
    sync(1, 2, "blue", kPlain);
    // Both documents hold blue, so df is 2. Once doc 2 turns to "green" below, blue must drop to
    // df 1 and lose only id 2 from its posting.
    EXPECT_EQ(termRows(db, 1, 2, {"blue"}), std::vector<std::string>{"blue tf=1 df=2 post={1,2,}"});
    sync(1, 2, "green", kPlain);
    EXPECT_EQ(termRows(db, 1, 1, {"blue"}), std::vector<std::string>{"blue tf=1 df=1 post={1,}"});

    // Stopwords of the document's language are not terms, but the document still counts.
    sync(1, 3, "The and, OF the", "english");
    // The words match the English stopwords despite their capitals and the comma, so length and
    // unique terms are both 0, yet the row exists.
    EXPECT_EQ(lines(db, "SELECT * FROM search_document_stats WHERE doc_id = 3"),
              std::vector<std::string>{"1|3|0|0"});
    // Content made only of separators has no terms: doc 2 keeps a 0|0 statistics row, and green,
    // which only it held, loses its rows.
    sync(1, 2, " ,;-- ", kPlain);
    EXPECT_EQ(lines(db, "SELECT * FROM search_document_stats WHERE doc_id = 2"),
              std::vector<std::string>{"1|2|0|0"});
    EXPECT_EQ(termRows(db, 1, 2, {"green"}), std::vector<std::string>{"green tf=- df=- post={}"});
    // Three documents count although two are empty; the total length of 2 comes from "red blue"
    // alone.
    EXPECT_EQ(lines(db, "SELECT total_documents, total_document_length FROM "
                        "search_collection_stats"),
              std::vector<std::string>{"3|2"});
}

// A removed document leaves nothing behind: its text, FTS row, statistics, term rows and
// embedding go, the terms it shared keep the other documents, and the table's statistics count
// it no more (and go with the table's last document). Removing what the table does not hold
// changes nothing.
TEST_P(SearchSync, RemovedDocumentLeavesNothingBehind) {
    sync(1, 1, "alpha beta beta", kPlain);
    sync(1, 2, "beta gamma", kPlain);
    // Same doc id and same word as the document removed below, but in another table. It shows that
    // removal is keyed by table as well as by document.
    sync(2, 1, "alpha", kPlain);
    search_sqlite::upsertSearchEmbedding(db, 1, 1, std::vector<float>{1.0F});
    search_sqlite::upsertSearchEmbedding(db, 2, 1, std::vector<float>{2.0F});

    remove(1, 1);
    EXPECT_EQ(lines(db, "SELECT table_id, doc_id FROM search_documents ORDER BY 1, 2"),
              (std::vector<std::string>{"1|2", "2|1"}));
    EXPECT_EQ(lines(db, "SELECT table_id, doc_id FROM search_embeddings"),
              std::vector<std::string>{"2|1"});
    // Alpha was only in the removed document and vanishes, beta falls from df 2 to df 1 with doc 2
    // left in its posting, and gamma is untouched.
    EXPECT_EQ(termRows(db, 1, 1, {"alpha", "beta", "gamma"}),
              (std::vector<std::string>{"alpha tf=- df=- post={}", "beta tf=- df=1 post={2,}",
                                        "gamma tf=- df=1 post={2,}"}));
    EXPECT_EQ(termRows(db, 2, 1, {"alpha"}), std::vector<std::string>{"alpha tf=1 df=1 post={1,}"});
    // Reals are printed as "r" and the bits of the double: 4000000000000000 is 2.0, the average of
    // table 1 with one document of two terms, and 3ff0000000000000 is 1.0.
    EXPECT_EQ(lines(db, "SELECT * FROM search_collection_stats ORDER BY table_id"),
              (std::vector<std::string>{"1|1|2|r4000000000000000", "2|1|1|r3ff0000000000000"}));

    // Three removals with nothing to remove follow: a document already removed, an id table 1
    // never held, and a table without documents. None may lower a count.
    const std::vector<std::string> before = searchIndexDerivedRows(db);
    remove(1, 1);
    remove(1, 3);
    remove(3, 2);
    EXPECT_EQ(searchIndexDerivedRows(db), before);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM search_documents"), 2);

    // This was table 1's last document, so its collection row must go too; a row left at zero
    // documents would have no meaningful average.
    remove(1, 2);
    EXPECT_EQ(lines(db, "SELECT table_id FROM search_collection_stats"),
              std::vector<std::string>{"2"});
    // The rebuild derives its rows from the documents that remain, so equality shows the removals
    // left neither stray rows nor missing ones.
    const std::vector<std::string> removed = searchIndexDerivedRows(db);
    search_sqlite::rebuildSearchArtifacts(db);
    EXPECT_EQ(searchIndexDerivedRows(db), removed);
}

TEST_P(SearchSync, GateSyncsOnlyTriggeredTables) {
    // Table 5 has no row in `bm25_sync_triggers` yet, so the gated sync must write nothing at all,
    // not even the document's text.
    syncIfTriggered(5, 1, "alpha", kPlain);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM search_documents"), 0);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM search_document_stats"), 0);

    db.exec("INSERT INTO bm25_sync_triggers(table_id, id_column, content_column) "
            "VALUES (5, 'id', 'body')");
    syncIfTriggered(5, 1, "alpha", kPlain);
    EXPECT_EQ(termRows(db, 5, 1, {"alpha"}), std::vector<std::string>{"alpha tf=1 df=1 post={1,}"});
}

// A trigger look-up that cannot run (here: another connection holds the file exclusively) must be
// reported, not mistaken for "this table is not indexed".
TEST(SearchSqliteFile, GateReportsFailingTriggerLookup) {
    // A file is needed because a second connection has to lock the same database, and a plain
    // in-memory database is private to its connection.
    test_support::TempDir dir;
    const std::string path = dir.file("gate.sqlite");
    Database db = Database::open(path);
    db.applyStandaloneSchema();
    // With a rollback journal an exclusive transaction shuts out readers. In WAL mode readers
    // could carry on, the lookup would succeed and the test would not reach the failure.
    db.exec("PRAGMA journal_mode = DELETE");
    db.exec("INSERT INTO bm25_sync_triggers(table_id, id_column, content_column) "
            "VALUES (5, 'id', 'body')");

    Database other = Database::open(path);
    other.exec("BEGIN EXCLUSIVE");
    // The lookup hits the lock when it is stepped, hence `StepFailed`. Had the gate read "no row"
    // from it, the call would have returned without an error and the document would silently be
    // missing from the index.
    EXPECT_EQ(
        errorOf([&] { search_sqlite::syncSearchDocumentIfTriggered(db, 5, 1, "alpha", kPlain); }),
        Error::StepFailed);
    // With the lock gone the same call on the same connection must work, so the earlier failure
    // left no state that blocks later syncs.
    other.exec("ROLLBACK");

    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM search_documents"), 0);
    search_sqlite::syncSearchDocumentIfTriggered(db, 5, 1, "alpha", kPlain);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM search_documents"), 1);
}

TEST_P(SearchSync, FailuresRollBackTheirOwnTransaction) {
    sync(1, 1, "alpha", kPlain);
    const std::vector<std::string> before = searchIndexDerivedRows(db);

    // Posting ids are 32 bits wide, and 4294967296 is 2^32, one past the largest. The new document
    // has terms, so the sync must fail instead of cutting the id down to 0.
    EXPECT_EQ(errorOf([&] { sync(1, 4294967296ULL, "alpha beta", kPlain); }),
              Error::ValueOutOfRange);
    // Autocommit being on again shows the sync closed the transaction it had opened. The count
    // then shows the document's text was rolled back along with the derived rows.
    EXPECT_TRUE(db.inAutocommit());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM search_documents"), 1);
    EXPECT_EQ(searchIndexDerivedRows(db), before);

    // The largest id a posting can hold is accepted; without terms any id is.
    sync(1, 4294967295ULL, "alpha", kPlain);
    sync(1, 4294967296ULL, "", kPlain);
    // Only the id 4294967295 joined doc 1 here; the document with id 2^32 has no terms and so
    // never reached a posting.
    EXPECT_EQ(posting(db, 1, "alpha"), (std::vector<std::uint32_t>{1, 4294967295U}));

    // Overwrites alpha's posting with bytes that do not deserialize. The next sync has to read
    // that posting to add doc 2, so it fails midway, and the document row must be undone with the
    // rest.
    db.exec("UPDATE search_postings SET posting_blob = x'0102030405' WHERE term_hash = " +
            std::to_string(h("alpha")));
    EXPECT_EQ(errorOf([&] { sync(1, 2, "alpha", kPlain); }), Error::DeserializeFailed);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM search_documents WHERE doc_id = 2"), 0);
}

// A read-back of the document whose step fails (here: interrupted) is reported as a missing row,
// and the sync's own transaction is rolled back.
TEST_P(SearchSync, FailingReadBackIsMissingRow) {
    sync(1, 1, "alpha", kPlain);
    const std::vector<std::string> before = searchIndexDerivedRows(db);

    // Armed while the read-back statement runs; every other statement disarms it on its start.
    bool armed = false;
    // SQLite calls the trace callback when a statement starts to run and passes the statement as
    // `p`. The flag is recomputed at each such start, so it is true only while the read-back query
    // is the latest one started, and the rollback that follows can run undisturbed.
    sqlite3_trace_v2(
        db.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* p, void*) -> int {
            // `sqlite3_sql` may return null, which is checked before a string is built from it.
            // `rfind` with position 0 is a prefix test, so the prefix must match the start of the
            // sync's read-back query for the handler to fire.
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
            *static_cast<bool*>(ctx) =
                sql != nullptr &&
                std::string(sql).rfind("SELECT content, language FROM search_documents", 0) == 0;
            return 0;
        },
        &armed);
    // A nonzero return interrupts the running statement. The interval of 1 makes SQLite ask as
    // often as it can; with a larger one a short primary-key lookup could finish before being
    // asked.
    sqlite3_progress_handler(
        db.handle(), 1, [](void* ctx) -> int { return *static_cast<bool*>(ctx) ? 1 : 0; }, &armed);
    const auto error = errorOf([&] { sync(1, 1, "beta", kPlain); });
    // Both callbacks hold a pointer to the local `armed`, so they must be removed before this
    // function returns. Removing them here also keeps them away from the queries below.
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
    sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);

    EXPECT_EQ(error, Error::MissingRow);
    EXPECT_TRUE(db.inAutocommit());
    // The sync was given "beta", so finding 'alpha' shows that the write before the read-back was
    // undone.
    EXPECT_EQ(lines(db, "SELECT content FROM search_documents"),
              std::vector<std::string>{"'alpha'"});
    EXPECT_EQ(searchIndexDerivedRows(db), before);
}

// {2, 3, 5, 6} serialises to the same size as two runs or as an array; the posting edited in
// place and the one a rebuild builds afresh must still be the same bytes.
TEST_P(SearchSync, PostingBytesDependOnTheSetOnly) {
    // Docs 2 to 6 form one run of consecutive ids. Moving doc 4 to another word below splits it
    // into 2-3 and 5-6, the set on which the choice of encoding is a tie.
    for (std::uint64_t doc = 2; doc <= 6; ++doc) {
        sync(1, doc, "w", kPlain);
    }
    sync(1, 4, "v", kPlain);
    // The rows include the raw posting blob, so the comparison after the rebuild is of bytes and
    // not merely of the ids they hold.
    const std::vector<std::string> incremental =
        lines(db, "SELECT * FROM search_postings ORDER BY term_hash");
    search_sqlite::rebuildSearchArtifacts(db);
    EXPECT_EQ(lines(db, "SELECT * FROM search_postings ORDER BY term_hash"), incremental);
    EXPECT_EQ(posting(db, 1, "w"), (std::vector<std::uint32_t>{2, 3, 5, 6}));
}

TEST_F(SearchSqlite, ReconcileTermCases) {
    // The last two arguments of the calls below are the term's old and new frequency in the
    // document. Whether each is zero selects the case: 2 to 3 is kept, 0 to 1 is added, 1 to 0 is
    // dropped.
    const auto term = tokenization_sqlite::hashTermLexeme("w");
    // Kept with no stored rows: the frequency row is written, nothing else appears.
    search_sqlite::reconcileTermArtifact(db, 1, 9, term, 2, 3);
    EXPECT_EQ(termRows(db, 1, 9, {"w"}), std::vector<std::string>{"w tf=3 df=- post={}"});
    // The added case writes all three rows. The frequency row with 3 from the call before already
    // exists and must be replaced by 1, not added to or rejected as a duplicate.
    search_sqlite::reconcileTermArtifact(db, 1, 9, term, 0, 1);
    EXPECT_EQ(termRows(db, 1, 9, {"w"}), std::vector<std::string>{"w tf=1 df=1 post={9,}"});
    search_sqlite::reconcileTermArtifact(db, 1, 9, term, 1, 0);
    EXPECT_EQ(termRows(db, 1, 9, {"w"}), std::vector<std::string>{"w tf=- df=- post={}"});
    // `termRows` prints "post={}" for an empty bitmap as well as for no row, so the counts are
    // needed to show that the posting row itself was deleted.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM search_postings"), 0);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM search_term_stats"), 0);
}

TEST_F(SearchSqlite, EmbeddingsAreStoredLittleEndianAndReplaced) {
    // The document has to exist first: an embedding for a document that is not stored is refused,
    // as the last check shows with doc 2.
    search_sqlite::syncSearchDocument(db, 1, 1, "a", kPlain);
    const std::vector<float> three = {1.0F, -2.5F, 0.1F};
    search_sqlite::upsertSearchEmbedding(db, 1, 1, three);
    // Each float is four bytes, lowest first: 1.0 is 0x3f800000 and becomes 0000803f, -2.5 is
    // 0xc0200000 and becomes 000020c0, 0.1 is 0x3dcccccd and becomes cdcccc3d.
    EXPECT_EQ(lines(db, "SELECT dimensions, embedding_blob FROM search_embeddings"),
              std::vector<std::string>{"3|x0000803f000020c0cdcccc3d"});
    // An empty vector replaces the old one with a zero-length blob, not NULL. The distinction
    // needs care, because SQLite binds NULL when it is handed a null data pointer, which an empty
    // vector may have.
    search_sqlite::upsertSearchEmbedding(db, 1, 1, {});
    EXPECT_EQ(lines(db, "SELECT dimensions, embedding_blob IS NOT NULL, length(embedding_blob) "
                        "FROM search_embeddings"),
              std::vector<std::string>{"0|1|0"});
    EXPECT_EQ(errorOf([&] { search_sqlite::upsertSearchEmbedding(db, 1, 2, three); }),
              Error::StepFailed);
}

TEST_F(SearchSqlite, EmbeddingBatchLoader) {
    // Inserted out of order on purpose to the expectations: the loader has to return ids
    // ascending, and must leave out the document of table 2 added below.
    for (std::uint64_t doc : {5U, 2U, 9U, 7U}) {
        search_sqlite::syncSearchDocument(db, 1, doc, "doc " + std::to_string(doc), kPlain);
    }
    search_sqlite::syncSearchDocument(db, 2, 1, "other table", kPlain);
    const std::vector<float> v = {1.0F};
    search_sqlite::upsertSearchEmbedding(db, 1, 5, v);

    const auto ids = [](const std::vector<search_sqlite::SearchDocumentRow>& list) {
        std::vector<std::uint64_t> out;
        for (const auto& row : list) {
            out.push_back(row.doc_id);
        }
        return out;
    };
    // With the last argument false, documents that already have an embedding are returned too, so
    // doc 5 is in the list.
    EXPECT_EQ(ids(search_sqlite::loadSearchDocumentsForEmbeddingBatch(db, 1, 10, false)),
              (std::vector<std::uint64_t>{2, 5, 7, 9}));
    // With it true, doc 5 is skipped before the limit counts: 2, 7, 9 remain and the first two are
    // taken. A limit applied first would take 2 and 5 and return only doc 2.
    EXPECT_EQ(ids(search_sqlite::loadSearchDocumentsForEmbeddingBatch(db, 1, 2, true)),
              (std::vector<std::uint64_t>{2, 7}));
    const auto rows = search_sqlite::loadSearchDocumentsForEmbeddingBatch(db, 1, 1, true);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].table_id, 1U);
    EXPECT_EQ(rows[0].content, "doc 2");
    EXPECT_EQ(rows[0].language, kPlain);
}

TEST_F(SearchSqlite, RebuildTwoTables) {
    // Rows go straight into the documents table, past the sync, so no derived row exists until the
    // rebuild makes it. They are inserted in descending key order, which matters for the FTS
    // rowids checked below.
    db.exec("INSERT INTO search_documents(table_id, doc_id, content) VALUES "
            "(2, 1, 'blue'), (1, 2, 'blue'), (1, 1, 'red blue')");
    search_sqlite::rebuildSearchArtifacts(db);
    // Table 1 has three terms in two documents, an average of 1.5, whose double has the bits
    // 3ff8000000000000.
    EXPECT_EQ(lines(db, "SELECT table_id, total_documents, total_document_length, "
                        "avg_document_length FROM search_collection_stats ORDER BY table_id"),
              (std::vector<std::string>{"1|2|3|r3ff8000000000000", "2|1|1|r3ff0000000000000"}));
    EXPECT_EQ(termRows(db, 1, 1, {"blue"}), std::vector<std::string>{"blue tf=1 df=2 post={1,2,}"});
    EXPECT_EQ(termRows(db, 2, 1, {"blue"}), std::vector<std::string>{"blue tf=1 df=1 post={1,}"});
    // FTS rowids are handed out in (table_id, doc_id) order, not insertion order: (1,1) gets 1,
    // (1,2) gets 2 and (2,1) gets 3, which also restarts the numbering from 1.
    EXPECT_EQ(lines(db, "SELECT * FROM search_fts_docs ORDER BY fts_rowid"),
              (std::vector<std::string>{"1|1|1", "2|1|2", "3|2|1"}));

    // An incremental sync on top of rebuilt rows must find them as it would have written them
    // itself, so the same text changes nothing.
    const std::vector<std::string> before = searchIndexDerivedRows(db);
    search_sqlite::syncSearchDocument(db, 1, 1, "red blue", "english");
    EXPECT_EQ(searchIndexDerivedRows(db), before);

    // With no documents left the rebuild must still clear the old derived rows. The snapshot shows
    // zero for each table it counts, and the two FTS tables are checked separately because it does
    // not include them.
    db.exec("DELETE FROM search_documents");
    search_sqlite::rebuildSearchArtifacts(db);
    EXPECT_EQ(search_sqlite::compactSearchSnapshotToon(db),
              "kind: search_compact_snapshot\ncollection_stats: 0\ndocument_stats: 0\n"
              "term_stats: 0\nterm_frequencies: 0\npostings: 0\nembeddings: 0");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM search_fts") +
                  scalar(db, "SELECT COUNT(*) FROM search_fts_docs"),
              0);
}

TEST_F(SearchSqlite, RebuildReadsStopwordsAfreshAndRollsBackOnFailure) {
    // "the" is an English stopword, so doc 1 has length 2. Doc 2's language has no stopword rows,
    // so its one word counts.
    db.exec("INSERT INTO search_documents(table_id, doc_id, content, language) VALUES "
            "(1, 1, 'zork the quux', 'english'), (1, 2, 'zork', 'nolang')");
    search_sqlite::rebuildSearchArtifacts(db);
    EXPECT_EQ(lines(db, "SELECT doc_id, document_length FROM search_document_stats"),
              (std::vector<std::string>{"1|2", "2|1"}));

    db.exec("INSERT INTO bm25_stopwords(language, word, normalized_word) "
            "VALUES ('english', 'zork', 'zork')");
    // Now zork is a stopword for English only: doc 1 falls from 2 to 1 and doc 2 stays at 1. A
    // word list remembered from the first rebuild would leave doc 1 at 2.
    search_sqlite::rebuildSearchArtifacts(db);
    EXPECT_EQ(lines(db, "SELECT doc_id, document_length FROM search_document_stats"),
              (std::vector<std::string>{"1|1", "2|1"}));
    const std::vector<std::string> before = searchIndexDerivedRows(db);

    // The id is 2^32, which a posting cannot hold, so the rebuild fails on this document. The rows
    // of the previous rebuild must then still be there: clearing and refilling have to share one
    // transaction.
    db.exec("INSERT INTO search_documents(table_id, doc_id, content) VALUES (1, 4294967296, 'x')");
    EXPECT_EQ(errorOf([&] { search_sqlite::rebuildSearchArtifacts(db); }), Error::ValueOutOfRange);
    EXPECT_TRUE(db.inAutocommit());
    EXPECT_EQ(searchIndexDerivedRows(db), before);
}

TEST_F(SearchSqlite, SnapshotCountsEverySideTable) {
    // Term counts are per table: a and b in table 1 plus a in table 2 make three rows each of
    // statistics, frequencies and postings, although only two different words occur.
    search_sqlite::syncSearchDocument(db, 1, 1, "a b", kPlain);
    search_sqlite::syncSearchDocument(db, 2, 1, "a", kPlain);
    const std::vector<float> v = {0.5F};
    search_sqlite::upsertSearchEmbedding(db, 1, 1, v);
    const auto s = search_sqlite::compactSearchSnapshot(db);
    EXPECT_EQ(s.collection_stats, 2U);
    EXPECT_EQ(s.document_stats, 2U);
    EXPECT_EQ(s.term_stats, 3U);
    EXPECT_EQ(s.term_frequencies, 3U);
    EXPECT_EQ(s.postings, 3U);
    EXPECT_EQ(s.embeddings, 1U);
    EXPECT_EQ(search_sqlite::compactSearchSnapshotToon(db),
              "kind: search_compact_snapshot\ncollection_stats: 2\ndocument_stats: 2\n"
              "term_stats: 3\nterm_frequencies: 3\npostings: 3\nembeddings: 1");
}

// For random documents and random insert/update/remove sequences (empty contents, language changes
// and documents of more distinct terms than one batched read takes included), the incremental sync
// and a full rebuild must leave the same derived rows.
TEST_P(SearchSync, IncrementalSyncAndRebuildAgree) {
    // The list mixes case pairs such as "Beta" and "beta", English stopwords, a number and a word
    // with a two-byte UTF-8 letter, so that terms which merge or drop out during tokenizing turn
    // up often.
    const std::vector<std::string> words = {"the",   "The",   "and", "alpha", "Beta",        "beta",
                                            "gamma", "delta", "x",   "42",    "caf\xc3\xa9", "of"};
    const std::vector<std::string> separators = {" ", ", ", "-", "_", "'", "\n", "  "};
    const std::vector<std::string> languages = {"english", kPlain, "french"};
    // Each seed gives its own operation sequence on an empty database, and a failed assertion
    // names the seed, so one sequence can be run again alone.
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        Database fresh = Database::openInMemory();
        fresh.applyStandaloneSchema();
        // Declared after `fresh` so that it is destroyed before the connection it was made for.
        // The fixture's `cacheFor` does not fit here, since its caches live until `TearDown`,
        // after `fresh` is closed.
        std::optional<search_sqlite::SearchSyncCache> cache;
        if (GetParam()) {
            cache.emplace(fresh);
        }
        std::mt19937_64 rng(seed);
        const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
        const auto randomContent = [&]() {
            std::string text;
            // One document in ten is long: 100 to 249 words drawn from t0 to t299. These are the
            // ones that need more than one batched read of term rows.
            if (pick(10) == 0) {
                for (std::size_t i = 0, n = 100 + pick(150); i < n; ++i) {
                    text += "t" + std::to_string(pick(300)) + " ";
                }
                return text;
            }
            // A fifth of the short documents is forced to be empty; the others have 0 to 13 words.
            const std::size_t n = pick(5) == 0 ? 0 : pick(14);
            for (std::size_t i = 0; i < n; ++i) {
                text += words[pick(words.size())] + separators[pick(separators.size())];
            }
            // One short document in eight is replaced by a lone separator, which is non-empty text
            // without terms.
            return pick(8) == 0 ? separators[pick(separators.size())] : text;
        };
        const auto runOps = [&](int count) {
            for (int i = 0; i < count; ++i) {
                const std::uint64_t table = 1 + pick(3);
                // Twelve small ids in three tables against 60 operations a round make most
                // documents change several times, which exercises the difference between old and
                // new terms. One operation in ten uses the largest id a posting can hold.
                const std::uint64_t doc = pick(10) == 0 ? 4294967295ULL : 1 + pick(12);
                // One operation in five removes, quite possibly a document that is not there,
                // which has to be harmless.
                if (pick(5) == 0) {
                    search_sqlite::removeSearchDocument(fresh, cache ? &*cache : nullptr, table,
                                                        doc);
                    continue;
                }
                search_sqlite::syncSearchDocument(fresh, cache ? &*cache : nullptr, table, doc,
                                                  randomContent(),
                                                  languages[pick(languages.size())]);
            }
        };
        // The second round continues on the rows the rebuild wrote, with the cache still alive, so
        // syncs after a rebuild are compared as well as syncs from an empty database.
        for (int round = 0; round < 2; ++round) {
            runOps(60);
            // Must be taken before the rebuild, which rewrites the very rows being compared.
            const std::vector<std::string> incremental = searchIndexDerivedRows(fresh);
            search_sqlite::rebuildSearchArtifacts(fresh);
            ASSERT_EQ(incremental, searchIndexDerivedRows(fresh))
                << "seed " << seed << " round " << round;
        }
    }
}

// A kept statement whose table is gone recompiles in its step and fails there; the error must
// still be the one a statement prepared for the call gives.
TEST_P(SearchSync, TextTheSchemaNoLongerCompilesIsPrepareFailed) {
    // In the cached run this sync also leaves the cache holding statements compiled while the
    // table still existed; without it the drop below would only test fresh statements.
    sync(1, 1, "alpha beta", kPlain);
    db.exec("DROP TABLE search_term_stats");
    EXPECT_EQ(errorOf([&] { sync(1, 2, "alpha", kPlain); }), Error::PrepareFailed);
    EXPECT_TRUE(db.inAutocommit());
    // Doc 2's text must not survive: the error comes after the sync has begun, and its transaction
    // is rolled back.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM search_documents"), 1);
}

TEST_F(SearchSqlite, CacheOfAnotherConnectionIsRefused) {
    Database other = Database::openInMemory();
    other.applyStandaloneSchema();
    // The cache belongs to `other`, so statements in it would run on the wrong database. Handing
    // it to a sync on `db` must be refused before a document is written or a transaction left
    // open.
    search_sqlite::SearchSyncCache cache(other);
    EXPECT_EQ(
        errorOf([&] { search_sqlite::syncSearchDocument(db, &cache, 1, 1, "alpha", kPlain); }),
        Error::PrepareFailed);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM search_documents"), 0);
    EXPECT_TRUE(db.inAutocommit());
}

// A cache must see every way `bm25_stopwords` can change between two syncs: after the change, a
// document synced with the long-lived cache must get the statistics and term frequencies a
// cache-less sync gives it, and (where the words change) those must differ from what the old
// stopwords gave. A change may sync a document of its own with the cache on the way.
TEST(SearchSyncStopwords, EveryChangeReachesTheCache) {
    using Sync = std::function<void()>;
    // One way to change the stopwords. `change` gets the connection the cache was made for, a
    // second connection to the same file, and `sync`, which syncs a separate document through the
    // cache.
    struct Case {
        const char* name;
        std::function<void(const Database& db, const Database& other, const Sync& sync)> change;
        // False where the words end up as they were, so that the statistics must equal the first
        // document's instead of differing from them.
        bool words_change = true;
    };
    // The table made again as it is now but WITHOUT ROWID, whose rows no update hook reports.
    const char* const without_rowid_rebuild =
        "CREATE TABLE keep AS SELECT * FROM bm25_stopwords;"
        "DROP TABLE bm25_stopwords;"
        "CREATE TABLE bm25_stopwords (language TEXT NOT NULL, word TEXT NOT NULL, "
        "normalized_word TEXT NOT NULL, source TEXT, created_at TEXT NOT NULL "
        "DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY(language, normalized_word)) WITHOUT ROWID;"
        "INSERT INTO bm25_stopwords SELECT * FROM keep; DROP TABLE keep";
    // Stores the word as its own normalized form for the language "plain", the one the test's
    // documents are synced with.
    const auto insertWord = [](const Database& target, const char* word) {
        target.exec(std::string("INSERT INTO bm25_stopwords(language, word, normalized_word) "
                                "VALUES ('plain', '") +
                    word + "', '" + word + "')");
    };
    const Case cases[] = {
        {"insert on this connection",
         [&](const Database& db, const Database&, const Sync&) { insertWord(db, "alpha"); }},
        {"update on this connection",
         [](const Database& db, const Database&, const Sync&) {
             // The only plain stopword changes from beta to gamma, so of "alpha beta gamma gamma"
             // alpha and beta remain: length 2 instead of 3.
             db.exec(
                 "UPDATE bm25_stopwords SET normalized_word = 'gamma' WHERE language = 'plain'");
         }},
        {"delete on this connection",
         [](const Database& db, const Database&, const Sync&) {
             // Without beta as a stopword all four tokens count, giving length 4 and three unique
             // terms.
             db.exec("DELETE FROM bm25_stopwords WHERE normalized_word = 'beta'");
         }},
        // Without WHERE, SQLite empties the table without telling the update hook.
        {"every row deleted on this connection",
         [](const Database& db, const Database&, const Sync&) {
             db.exec("DELETE FROM bm25_stopwords");
         }},
        {"table dropped and made again on this connection",
         [](const Database& db, const Database&, const Sync&) {
             // The copy leaves out the plain rows, so the new table differs in content. Remaking
             // it with the same rows would not tell a stale cache from a fresh one.
             db.exec("CREATE TABLE keep AS SELECT * FROM bm25_stopwords WHERE language <> 'plain';"
                     "DROP TABLE bm25_stopwords;"
                     "CREATE TABLE bm25_stopwords (language TEXT NOT NULL, word TEXT NOT NULL, "
                     "normalized_word TEXT NOT NULL, source TEXT, created_at TEXT NOT NULL "
                     "DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY(language, normalized_word));"
                     "INSERT INTO bm25_stopwords SELECT * FROM keep; DROP TABLE keep");
         }},
        {"trigger of another table on this connection",
         [](const Database& db, const Database&, const Sync&) {
             // The statement that is run names only table t; the stopword row is written by its
             // trigger. Watching the text of statements for the table's name would miss it.
             db.exec("CREATE TABLE t(x); CREATE TRIGGER tt AFTER INSERT ON t BEGIN "
                     "INSERT INTO bm25_stopwords(language, word, normalized_word) "
                     "VALUES ('plain', 'gamma', 'gamma'); END; INSERT INTO t VALUES (1)");
         }},
        // Rows written by CREATE TABLE ... AS SELECT, and a dropped table's, reach no hook.
        {"table made again by CREATE TABLE AS SELECT on this connection",
         [](const Database& db, const Database&, const Sync&) {
             db.exec("CREATE TABLE sw_copy AS SELECT * FROM bm25_stopwords;"
                     "INSERT INTO sw_copy(language, word, normalized_word, created_at) "
                     "VALUES ('plain', 'alpha', 'alpha', 'x');"
                     "DROP TABLE bm25_stopwords;"
                     "CREATE TABLE bm25_stopwords AS SELECT * FROM sw_copy; DROP TABLE sw_copy");
         }},
        {"another table renamed into its place on this connection",
         [](const Database& db, const Database&, const Sync&) {
             db.exec("CREATE TABLE keep AS SELECT * FROM bm25_stopwords;"
                     "INSERT INTO keep(language, word, normalized_word, created_at) "
                     "VALUES ('plain', 'alpha', 'alpha', 'x');"
                     "DROP TABLE bm25_stopwords; ALTER TABLE keep RENAME TO bm25_stopwords");
         }},
        {"row inserted into a WITHOUT ROWID table on this connection",
         [&](const Database& db, const Database&, const Sync& sync) {
             db.exec(without_rowid_rebuild);
             // Makes the cache read the rebuilt table before the insert. Without this sync the
             // schema change alone would make the cache reload, and the insert that no hook
             // reports would go untested.
             sync();
             insertWord(db, "alpha");
         }},
        {"row inserted into a WITHOUT ROWID table by another table's trigger",
         [&](const Database& db, const Database&, const Sync& sync) {
             db.exec(without_rowid_rebuild);
             db.exec("CREATE TABLE t(x); CREATE TRIGGER tt AFTER INSERT ON t BEGIN "
                     "INSERT INTO bm25_stopwords(language, word, normalized_word) "
                     "VALUES ('plain', 'alpha', 'alpha'); END");
             // As in the case before, the cache has to be up to date with the new schema, trigger
             // included, before the row goes in.
             sync();
             db.exec("INSERT INTO t VALUES (1)");
         }},
        {"row inserted into the table under a view of its name",
         [&](const Database& db, const Database&, const Sync& sync) {
             // The stopwords are now read through a view, and the insert below goes to a table of
             // another name, so a change reported for "words" has to count as well.
             db.exec("ALTER TABLE bm25_stopwords RENAME TO words;"
                     "CREATE VIEW bm25_stopwords AS SELECT * FROM words");
             sync();
             db.exec("INSERT INTO words(language, word, normalized_word) "
                     "VALUES ('plain', 'alpha', 'alpha')");
         }},
        // The sync read the rows inside the transaction, before they were rolled back.
        {"transaction rolled back on this connection",
         [&](const Database& db, const Database&, const Sync& sync) {
             // Inside the transaction the cache learns alpha as a stopword. After the rollback
             // that word no longer exists, so keeping it would give the next document length 2
             // where 3 is right.
             db.exec("BEGIN");
             insertWord(db, "alpha");
             sync();
             db.exec("ROLLBACK");
         },
         false},
        {"insert by another connection",
         [&](const Database&, const Database& other, const Sync&) { insertWord(other, "alpha"); }},
        {"every row deleted by another connection",
         [](const Database&, const Database& other, const Sync&) {
             other.exec("DELETE FROM bm25_stopwords");
         }},
        // A hook set by someone else hides this connection's changes from the cache.
        {"update hook taken over",
         [&](const Database& db, const Database&, const Sync&) {
             // A connection has a single update hook, so setting this empty one replaces whatever
             // hook was there.
             sqlite3_update_hook(
                 db.handle(), [](void*, int, const char*, const char*, sqlite3_int64) {}, nullptr);
             insertWord(db, "alpha");
         }},
    };
    // The schema is installed once; each case starts from a copy.
    test_support::TempDir dir;
    const std::string installed = dir.file("installed.sqlite");
    {
        // The inner scope closes this connection before the file is copied, so the copies are
        // taken from a database nobody has open.
        Database db = Database::open(installed);
        db.applyStandaloneSchema();
        // Beta is the one plain stopword each case starts with, the baseline for the expected
        // lengths.
        insertWord(db, "beta");
    }
    int case_number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases drop and rename tables, so each works on its own file.
        const std::string path = dir.file("case" + std::to_string(++case_number) + ".sqlite");
        std::filesystem::copy_file(installed, path);
        Database db = Database::open(path);
        // The journal mode is recorded in the database file, so `other`, opened next, works in WAL
        // mode too.
        db.exec("PRAGMA journal_mode = WAL");
        Database other = Database::open(path);
        // Declared after `db`, hence destroyed before it.
        search_sqlite::SearchSyncCache cache(db);
        const std::string text = "alpha beta gamma gamma";
        const auto stats = [&](int doc) {
            return lines(db, "SELECT document_length, unique_terms FROM search_document_stats "
                             "WHERE doc_id = " +
                                 std::to_string(doc));
        };
        const auto frequencies = [&](int doc) {
            return termRows(db, 1, doc, {"alpha", "beta", "gamma"});
        };
        // Fills the cache with the old stopwords. Beta is dropped from the text, leaving alpha,
        // gamma, gamma: length 3 and two unique terms. Had the cache not been used before the
        // change, it could not be stale after it.
        search_sqlite::syncSearchDocument(db, &cache, 1, 1, text, "plain");
        ASSERT_EQ(stats(1), std::vector<std::string>{"3|2"});

        c.change(db, other,
                 [&] { search_sqlite::syncSearchDocument(db, &cache, 1, 10, text, "plain"); });
        // Doc 2 goes through the cache that lived across the change and doc 3 through none, which
        // makes doc 3 the reference for what the current stopwords give.
        search_sqlite::syncSearchDocument(db, &cache, 1, 2, text, "plain");
        search_sqlite::syncSearchDocument(db, nullptr, 1, 3, text, "plain");
        EXPECT_EQ(stats(2), stats(3));
        // Both lists are read after both syncs, so their df and posting parts describe the same
        // table state and only the tf parts can differ.
        EXPECT_EQ(frequencies(2), frequencies(3));
        if (c.words_change) {
            // Guards the comparison above against passing for nothing: a change that had no effect
            // on the text would make cached and uncached agree even with a stale cache.
            EXPECT_NE(stats(2), stats(1));
        } else {
            EXPECT_EQ(stats(2), stats(1));
        }
    }
}

// The same random syncs, with stopword rows of the documents' languages added, changed and
// removed between them, on two databases: one synced with a cache that lives through all of it,
// one without. Their derived rows must stay equal.
TEST(SearchSyncStopwords, CachedAndUncachedSyncsAgreeWhileStopwordsChange) {
    const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "the", "x", "42"};
    Database cached_db = Database::openInMemory();
    Database plain_db = Database::openInMemory();
    cached_db.applyStandaloneSchema();
    plain_db.applyStandaloneSchema();
    search_sqlite::SearchSyncCache cache(cached_db);
    // One generator decides for both databases, so they receive the same statements, texts and ids
    // and differ only in the cache.
    std::mt19937_64 rng(11);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    for (int op = 0; op < 300; ++op) {
        std::string change;
        // Per operation there is a one in six chance of adding a word, the same of deleting one,
        // and one in twenty-four of emptying the table; otherwise the stopwords stay, so the cache
        // is also used unchanged between changes.
        switch (pick(6)) {
        case 0:
            // The table's key is (language, normalized_word), so `OR IGNORE` lets the same word be
            // drawn twice; the insert then changes nothing on either database.
            change = "INSERT OR IGNORE INTO bm25_stopwords(language, word, normalized_word) "
                     "VALUES ('plain', 'w', '" +
                     words[pick(words.size())] + "')";
            break;
        case 1:
            change = "DELETE FROM bm25_stopwords WHERE language = 'plain' AND normalized_word = '" +
                     words[pick(words.size())] + "'";
            break;
        case 2:
            // Emptying the table also takes the English rows, after which "the" counts as a term
            // in English documents. An empty string means no statement is run.
            change = pick(4) == 0 ? "DELETE FROM bm25_stopwords" : "";
            break;
        default:
            break;
        }
        if (!change.empty()) {
            cached_db.exec(change);
            plain_db.exec(change);
        }
        std::string text;
        for (std::size_t i = 0, n = pick(8); i < n; ++i) {
            text += words[pick(words.size())] + " ";
        }
        const std::uint64_t doc = 1 + pick(6);
        const char* language = pick(3) == 0 ? "english" : "plain";
        search_sqlite::syncSearchDocument(cached_db, &cache, 1, doc, text, language);
        search_sqlite::syncSearchDocument(plain_db, nullptr, 1, doc, text, language);
        // Compared after each operation, so a failure names the first one at which the two diverge
        // instead of a later consequence.
        ASSERT_EQ(searchIndexDerivedRows(cached_db), searchIndexDerivedRows(plain_db))
            << "operation " << op;
    }
}

// Every statement the sync, the gate, the embedding loader and the rebuild run must reach its
// rows through an index lookup. Full passes are allowed only where they are the point: the
// rebuild's clearing statements and its ordered read of every document (which must still come
// in key order without a sort).
TEST_F(SearchSqlite, HotStatementsUseIndexes) {
    // Collects the text of the statements run inside the callback. The calls are chosen to reach
    // different branches: a first sync, changed text, a shared term and emptied content, then the
    // cached calls, removals and a rebuild.
    const std::set<std::string> statements = test_support::statementsRunBy(db, [&] {
        db.exec("INSERT INTO bm25_sync_triggers(table_id, id_column, content_column) "
                "VALUES (1, 'id', 'body')");
        search_sqlite::syncSearchDocumentIfTriggered(db, 1, 1, "alpha beta the", "english");
        search_sqlite::syncSearchDocumentIfTriggered(db, 1, 1, "beta gamma", "english");
        search_sqlite::syncSearchDocument(db, 1, 2, "beta", "english");
        search_sqlite::syncSearchDocument(db, 1, 1, "", "english");
        // With a cache: its stopword checks, and the in-place writes of terms whose counts move.
        search_sqlite::SearchSyncCache cache(db);
        search_sqlite::syncSearchDocumentIfTriggered(db, &cache, 1, 1, "beta gamma", "english");
        // From "beta gamma" to "beta beta": beta's frequency goes from 1 to 2, which updates a row
        // in place, and gamma is dropped.
        search_sqlite::syncSearchDocument(db, &cache, 1, 1, "beta beta", "english");
        search_sqlite::loadSearchDocumentsForEmbeddingBatch(db, 1, 10, true);
        // Removing both documents, the second one the table's last.
        search_sqlite::removeSearchDocument(db, nullptr, 1, 2);
        search_sqlite::removeSearchDocument(db, &cache, 1, 1);
        search_sqlite::rebuildSearchArtifacts(db);
        search_sqlite::holdsFactsOfOtherWorkspaces(db, "w");
    });

    namespace sql = search_sqlite::sql;
    const auto text = [](std::string_view s) { return std::string(s); };
    // Each entry names a statement, the table or alias a plan line must mention, and the index
    // text expected with it. A statement that reads several tables has one entry per table, as the
    // embedding batch has for d and e. "INTEGER PRIMARY KEY" marks tables looked up by rowid,
    // which have no separate index for it.
    const test_support::IndexedPlan plans[] = {
        {text(sql::kHasTriggerSql), "bm25_sync_triggers", "INTEGER PRIMARY KEY"},
        {text(sql::kReadDocumentSql), "search_documents", "sqlite_autoindex_search_documents_1"},
        {text(sql::kSelectFtsRowidSql), "search_fts_docs", "sqlite_autoindex_search_fts_docs_1"},
        // FTS5 answers a rowid equality itself; its plan line reads "SCAN" all the same.
        {text(sql::kDeleteFtsRowSql), "", "VIRTUAL TABLE INDEX 0:="},
        {text(sql::kSelectDocumentStatSql), "search_document_stats",
         "sqlite_autoindex_search_document_stats_1"},
        {text(sql::kSelectTermCountsSql), "search_term_frequencies",
         "sqlite_autoindex_search_term_frequencies_1"},
        {text(sql::kSelectCollectionStatSql), "search_collection_stats", "INTEGER PRIMARY KEY"},
        {text(sql::kDeleteTermFrequencySql), "search_term_frequencies",
         "sqlite_autoindex_search_term_frequencies_1"},
        {sql::termStatBatchSql(), "search_term_stats", "sqlite_autoindex_search_term_stats_1"},
        {text(sql::kUpdateTermStatSql), "search_term_stats",
         "sqlite_autoindex_search_term_stats_1"},
        {text(sql::kUpdateDocumentStatSql), "search_document_stats",
         "sqlite_autoindex_search_document_stats_1"},
        {text(sql::kUpdateTermFrequencySql), "search_term_frequencies",
         "sqlite_autoindex_search_term_frequencies_1"},
        {text(sql::kDeleteTermStatSql), "search_term_stats",
         "sqlite_autoindex_search_term_stats_1"},
        {sql::postingBatchSql(), "search_postings", "sqlite_autoindex_search_postings_1"},
        {text(sql::kUpdatePostingSql), "search_postings", "sqlite_autoindex_search_postings_1"},
        {text(sql::kDeletePostingSql), "search_postings", "sqlite_autoindex_search_postings_1"},
        {text(sql::kDeleteDocumentStatSql), "search_document_stats",
         "sqlite_autoindex_search_document_stats_1"},
        {text(sql::kDeleteCollectionStatSql), "search_collection_stats", "INTEGER PRIMARY KEY"},
        {text(sql::kDeleteFtsDocSql), "search_fts_docs", "sqlite_autoindex_search_fts_docs_1"},
        {text(sql::kDeleteEmbeddingSql), "search_embeddings",
         "sqlite_autoindex_search_embeddings_1"},
        {text(sql::kDeleteDocumentSql), "search_documents", "sqlite_autoindex_search_documents_1"},
        {text(sql::kEmbeddingBatchSql), "d", "sqlite_autoindex_search_documents_1"},
        {text(sql::kEmbeddingBatchSql), "e", "sqlite_autoindex_search_embeddings_1"},
        // The rebuild reads every document, in key order without a sort.
        {text(sql::kSelectAllDocumentsSql), "", "sqlite_autoindex_search_documents_1"},
        {text(bm25_stopwords_sqlite::sql::kSelectStopwordsSql), "bm25_stopwords",
         "sqlite_autoindex_bm25_stopwords_1"},
        {text(bm25_stopwords_sqlite::sql::kLanguageHasRowsSql), "bm25_stopwords",
         "bm25_stopwords_source_idx (language=?)"},
        // The facts' table's documents and embeddings, each fact found by its doc_id.
        {text(sql::kFactRowOfOtherWorkspaceSql), "s", "sqlite_autoindex_search_documents_1"},
        {text(sql::kFactRowOfOtherWorkspaceSql), "e", "sqlite_autoindex_search_embeddings_1"},
        {text(sql::kFactRowOfOtherWorkspaceSql), "f", "sqlite_autoindex_agent_facts_2"},
    };
    test_support::expectIndexedPlans(db, plans);

    // The table above covers every lookup the calls ran, except those FTS5 runs on its own
    // tables: each of these must find its rows by key, without a sort.
    int checked = 0;
    // Works from the statements that really ran, so a new lookup added to one of those calls fails
    // here until it gets an entry in `plans`. Updates are not looked at in this loop; their plans
    // are checked through the entries above.
    for (const std::string& run : statements) {
        const bool reads = run.rfind("SELECT", 0) == 0 || run.rfind("DELETE", 0) == 0;
        // A SELECT or DELETE without WHERE is a deliberate full pass and is skipped. The rebuild's
        // read of all documents is the exception, since its key order has to come from the index.
        if (!reads ||
            (run.find("WHERE") == std::string::npos && run != sql::kSelectAllDocumentsSql)) {
            continue;
        }
        ++checked;
        // FTS5 writes the names of its own tables in this quoted form. Their texts belong to
        // SQLite, so they are judged by their plan and not by an entry in the list.
        if (run.find("'main'.'search_fts_") != std::string::npos) {
            for (const std::string& line : test_support::queryPlan(db, run)) {
                // "TEMP B-TREE" in a plan means SQLite sorts the rows itself, and "SCAN" that it
                // walks a table or index instead of seeking into it.
                EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos) << run << "\n  " << line;
                EXPECT_EQ(line.find("SCAN"), std::string::npos) << run << "\n  " << line;
            }
            continue;
        }
        // Matching is by the exact text, so the batched reads must run with precisely the SQL that
        // `termStatBatchSql` and `postingBatchSql` return.
        EXPECT_TRUE(std::any_of(std::begin(plans), std::end(plans),
                                [&](const test_support::IndexedPlan& p) { return p.sql == run; }))
            << "no plan expectation for: " << run;
    }
    // A floor on the number of statements looked at; without it the loop would pass unnoticed if
    // the collected set were empty or the prefixes stopped matching.
    EXPECT_GE(checked, 15);
}

} // namespace
} // namespace search_sqlite_test
