// Facet registration, value nodes, the SQLite repository, the delta queue and merge, and the
// setup sequences (facet and search).
#include "search/facet_sqlite_facets.hpp"

#include "base/errors.hpp"
#include "search/facet_store.hpp"
#include "search/search_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "store/roaring.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace facet_sqlite_facets_test {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;
using test_support::errorOf;
using test_support::scalar;

// SQL text and expected rows further down spell these ids as the literals 1 and 2, so changing a
// value here means changing those literals too.
constexpr std::uint64_t kTable = 1;
constexpr std::uint32_t kCategory = 1;
constexpr std::uint32_t kRegion = 2;

// (facet_id, value, chunk_id, members) of every posting row, in key order.
using PostingRow = std::tuple<std::int64_t, std::string, std::int64_t, std::vector<std::uint32_t>>;
// Decodes each blob into its members, so two rows compare equal here even if their bytes differ;
// postingBlob is the helper for byte comparisons. The members are low parts within a chunk, not
// document ids. table_id takes part in the order but not in the tuple, so rows of different tables
// could not be told apart.
std::vector<PostingRow> postingRows(const Database& db) {
    Statement stmt(db, "SELECT facet_id, facet_value, chunk_id, posting_blob FROM facet_postings "
                       "ORDER BY table_id, facet_id, facet_value, chunk_id");
    std::vector<PostingRow> rows;
    while (stmt.step()) {
        rows.emplace_back(stmt.columnInt64(0), stmt.columnText(1), stmt.columnInt64(2),
                          roaring::Bitmap::deserializePortable(stmt.columnBlob(3)).toArray());
    }
    return rows;
}

// (table_id, facet_id, value, posting, delta) of every delta row, in key order.
using DeltaRow = std::tuple<std::int64_t, std::int64_t, std::string, std::int64_t, std::int64_t>;
// Reads the queue as stored, including rows whose delta has summed to 0, so a test can tell a
// change that cancelled out from one that was merged and removed.
std::vector<DeltaRow> deltaRows(const Database& db) {
    Statement stmt(db, "SELECT table_id, facet_id, facet_value, posting, delta FROM facet_deltas "
                       "ORDER BY table_id, facet_id, facet_value, posting");
    std::vector<DeltaRow> rows;
    while (stmt.step()) {
        rows.emplace_back(stmt.columnInt64(0), stmt.columnInt64(1), stmt.columnText(2),
                          stmt.columnInt64(3), stmt.columnInt64(4));
    }
    return rows;
}

// Looks up by value and chunk alone, without table or facet, and reads a single row. A test that
// uses it must therefore keep the value unique per chunk across facets and tables.
std::string postingBlob(const Database& db, std::string_view value, std::int64_t chunk) {
    Statement stmt(db, "SELECT posting_blob FROM facet_postings WHERE facet_value = ?1 AND "
                       "chunk_id = ?2");
    stmt.bindText(1, value).bindInt64(2, chunk);
    stmt.stepRow();
    // SQLite's blob memory is valid only until the statement is stepped, reset or finalized, so
    // the bytes are copied out before stmt goes out of scope.
    return std::string(stmt.columnBlob(0));
}

// Makes every statement step of the connection fail while it lives, as an interrupted or broken
// connection would; preparing still works.
class FailingSteps {
  public:
    // SQLite calls the progress handler while it runs a statement, here as often as after each
    // virtual machine instruction. A nonzero result interrupts the statement, so the step ends in
    // an error instead of a row or a normal end.
    explicit FailingSteps(const Database& db) : db_(db) {
        sqlite3_progress_handler(
            db_.handle(), 1, [](void*) { return 1; }, nullptr);
    }
    // A null handler switches the interruption off again. Without this the same connection would
    // go on failing, including the checks that a test runs after the guarded block.
    ~FailingSteps() { sqlite3_progress_handler(db_.handle(), 0, nullptr, nullptr); }

  private:
    // Held by reference, so the database has to outlive this object; the destructor still needs
    // its handle.
    const Database& db_;
};

// GoogleTest builds a new fixture object for each test, so each one starts with its own empty
// in-memory database and nothing queued or stored in one test reaches the next.
class FacetSqliteFacets : public ::testing::Test {
  protected:
    void SetUp() override {
        db.applyStandaloneSchema();
        const std::vector<facet_sqlite::FacetDefinitionSpec> facets = {{"category", kCategory},
                                                                       {"region", kRegion}};
        // The 8 is chunk_bits, which decides the chunk numbers expected below: a document's chunk
        // is its id divided by 256 and its stored member is the remainder. Document 300, for
        // example, lands in chunk 1 as member 44.
        facet_sqlite::setupFacetTable(db, kTable, "main", "docs", 8, facets);
    }

    Database db = Database::openInMemory();
};

// ---------------------------------------------------------------------------------------------
// Registration

TEST_F(FacetSqliteFacets, RegistrationCreatesParentsAndReRegistrationKeepsThem) {
    // Id 7 is not the fixture's table, and no parent rows are written for it beforehand. The
    // semantic row checked below can therefore only come from this call.
    facet_sqlite::upsertFacetTable(db, 7, "main", "events", 4);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM workspaces WHERE id = 'default' AND workspace_id = "
                         "'default'"),
              1);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM table_semantics WHERE table_id = 7 AND "
                         "workspace_id = 'default' AND table_schema = 'main' AND "
                         "table_name = 'events'"),
              1);

    // The placeholder semantic row is not overwritten; only the registration changes.
    facet_sqlite::upsertFacetTable(db, 7, "main", "events", 6);
    facet_sqlite::upsertFacetTable(db, 7, "other", "events2", 6);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM table_semantics WHERE table_id = 7 AND "
                         "table_schema = 'main' AND table_name = 'events'"),
              1);
    // The lookup by id reports the latest registration, other.events2 with 6 bits, while
    // table_semantics still says main.events. The two tables may disagree after a re-registration,
    // and this lookup follows facet_tables.
    const auto config = facet_sqlite::loadFacetTableConfigById(db, 7);
    EXPECT_EQ(config.table_id, 7u);
    EXPECT_EQ(config.schema_name, "other");
    EXPECT_EQ(config.table_name, "events2");
    EXPECT_EQ(config.chunk_bits, 6);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM facet_tables WHERE table_id = 7"), 1);
}

TEST_F(FacetSqliteFacets, ConfigLookupsAndTheirRangeChecks) {
    const auto runtime = facet_sqlite::loadFacetTableRuntime(db, "docs");
    EXPECT_EQ(runtime.table_id, kTable);
    EXPECT_EQ(runtime.chunk_bits, 8);
    // The lookup by name leaves the schema empty even though the table was registered under
    // "main". Code that needs the schema has to use the lookup by id.
    EXPECT_EQ(runtime.schema_name, "");
    EXPECT_EQ(runtime.table_name, "docs");

    EXPECT_EQ(errorOf([&] { facet_sqlite::loadFacetTableConfigById(db, 99); }), Error::MissingRow);
    EXPECT_EQ(errorOf([&] { facet_sqlite::loadFacetTableRuntime(db, "nope"); }), Error::MissingRow);

    // chunk_bits is handed around as an eight-bit value, while the column can hold any integer.
    // Simply narrowed, 256 would turn into 0 and -1 into 255, both of which are accepted widths,
    // so both lookups must check the range before converting.
    for (const char* stored : {"256", "-1"}) {
        db.exec(std::string("UPDATE facet_tables SET chunk_bits = ") + stored);
        EXPECT_EQ(errorOf([&] { facet_sqlite::loadFacetTableConfigById(db, kTable); }),
                  Error::ValueOutOfRange)
            << stored;
        EXPECT_EQ(errorOf([&] { facet_sqlite::loadFacetTableRuntime(db, "docs"); }),
                  Error::ValueOutOfRange)
            << stored;
    }
}

TEST_F(FacetSqliteFacets, FacetIdLookups) {
    EXPECT_EQ(facet_sqlite::loadFacetId(db, kTable, "region"), kRegion);
    // An unknown name is an error for loadFacetId but a plain nullopt for the repository's
    // getFacetId below. Both agree again on a stored id that is out of range, where each reports
    // an error.
    EXPECT_EQ(errorOf([&] { facet_sqlite::loadFacetId(db, kTable, "colour"); }), Error::MissingRow);

    facet_sqlite::Repository repo(db);
    EXPECT_EQ(repo.getFacetId(kTable, "category"), kCategory);
    EXPECT_EQ(repo.getFacetId(kTable, "colour"), std::nullopt);

    // The id 4294967296 is 2^32: it fits SQLite's signed 64-bit integer but not a 32-bit facet id.
    // Cut down to 32 bits it would become 0, so the lookups have to refuse it.
    db.exec("INSERT INTO facet_definitions(table_id, facet_id, facet_name) "
            "VALUES (1, 4294967296, 'wide')");
    EXPECT_EQ(errorOf([&] { facet_sqlite::loadFacetId(db, kTable, "wide"); }),
              Error::ValueOutOfRange);
    EXPECT_EQ(errorOf([&] { repo.getFacetId(kTable, "wide"); }), Error::ValueOutOfRange);
}

// A failing step must never read as "not defined", "no node" or "no children": callers act on
// those answers (a new facet gets defined, a node counts as absent).
TEST_F(FacetSqliteFacets, FailedStepsAreReportedNotTakenForAbsence) {
    // The node has to exist, so that an answer of "no node" inside the failing block would be
    // wrong and not merely unlucky.
    facet_sqlite::upsertFacetValueNode(db, kTable, 1, kCategory, "news",
                                       std::vector<std::uint32_t>{});
    facet_sqlite::Repository repo(db);
    // Counted before the block, because this query would itself fail while FailingSteps is alive.
    const auto before = scalar(db, "SELECT COUNT(*) FROM facet_definitions");
    {
        FailingSteps failing(db);
        EXPECT_EQ(errorOf([&] { facet_sqlite::loadFacetId(db, kTable, "category"); }),
                  Error::StepFailed);
        EXPECT_EQ(errorOf([&] { repo.getFacetId(kTable, "category"); }), Error::StepFailed);
        // The name "colour" is not defined, so this call would normally go on to insert it. Its
        // lookup fails first, and that failure must end the call instead of leading to an insert;
        // the count after the block confirms that no definition was added.
        EXPECT_EQ(errorOf([&] { facet_sqlite::ensureFacetDefinitionId(db, kTable, "colour"); }),
                  Error::StepFailed);
        EXPECT_EQ(errorOf([&] { facet_sqlite::loadFacetTableConfigById(db, kTable); }),
                  Error::StepFailed);
        EXPECT_EQ(errorOf([&] { facet_sqlite::loadFacetTableRuntime(db, "docs"); }),
                  Error::StepFailed);
        EXPECT_EQ(errorOf([&] { repo.getFacetValueNode(kTable, kCategory, "news"); }),
                  Error::StepFailed);
        EXPECT_EQ(errorOf([&] { repo.getFacetChildren(kTable, 1); }), Error::StepFailed);
    }
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM facet_definitions"), before);
}

// ---------------------------------------------------------------------------------------------
// Value nodes and the repository

TEST_F(FacetSqliteFacets, ValueNodeChildrenAreStoredStably) {
    facet_sqlite::upsertFacetValueNode(db, kTable, 1, kCategory, "root", std::nullopt);
    // An empty list is not the same as no list. nullopt above is stored as SQL NULL, while an
    // empty vector is stored as the serialized form of an empty bitmap, which the blob comparison
    // below checks byte for byte.
    facet_sqlite::upsertFacetValueNode(db, kTable, 2, kCategory, "leaf",
                                       std::vector<std::uint32_t>{});
    EXPECT_EQ(scalar(db, "SELECT children_blob IS NULL FROM facet_value_nodes WHERE value_id = 1"),
              1);
    Statement empty(db, "SELECT children_blob FROM facet_value_nodes WHERE value_id = 2");
    empty.stepRow();
    EXPECT_EQ(std::string(empty.columnBlob(0)), roaring::Bitmap().serializePortableStable());

    // Writes the same node again with the given ids and returns the stored bytes. Because the
    // value id and the value stay the same, each call overwrites the previous children.
    auto blobOf = [&](std::vector<std::uint32_t> ids) {
        facet_sqlite::upsertFacetValueNode(db, kTable, 3, kCategory, "mid", ids);
        Statement stmt(db, "SELECT children_blob FROM facet_value_nodes WHERE value_id = 3");
        stmt.stepRow();
        return std::string(stmt.columnBlob(0));
    };
    // Input order and the repeated 3 leave no trace in the stored bytes: both lists describe the
    // set 3, 5, 7.
    EXPECT_EQ(blobOf({5, 3, 7, 3}), blobOf({3, 5, 7}));

    // Same (facet, value) under a new id replaces the old node.
    facet_sqlite::upsertFacetValueNode(db, kTable, 9, kCategory, "mid", std::nullopt);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM facet_value_nodes WHERE facet_value = 'mid'"), 1);
}

TEST_F(FacetSqliteFacets, RepositoryReadsValueNodesAndChildren) {
    facet_sqlite::Repository repo(db);
    // The ids are passed out of order on purpose, so that the ascending results below come from
    // the bitmap and not from the input. The child nodes need not exist yet when the parent is
    // written.
    facet_sqlite::upsertFacetValueNode(db, kTable, 1, kCategory, "root",
                                       std::vector<std::uint32_t>{7, 3, 5});
    facet_sqlite::upsertFacetValueNode(db, kTable, 3, kCategory, "c3", std::nullopt);
    facet_sqlite::upsertFacetValueNode(db, kTable, 5, kRegion, "c5", std::nullopt);
    // This node names 1 as its child, which closes a loop from root to c7 and back.
    // getFacetChildren(1) still returns three nodes below, so it goes down one level and does not
    // follow the children's own lists.
    facet_sqlite::upsertFacetValueNode(db, kTable, 7, kCategory, "c7",
                                       std::vector<std::uint32_t>{1});

    const auto root = repo.getFacetValueNode(kTable, kCategory, "root");
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->value_id, 1u);
    ASSERT_TRUE(root->children_bitmap.has_value());
    EXPECT_EQ(root->children_bitmap->toArray(), (std::vector<std::uint32_t>{3, 5, 7}));
    EXPECT_FALSE(repo.getFacetValueNode(kTable, kCategory, "c3")->children_bitmap.has_value());
    EXPECT_FALSE(repo.getFacetValueNode(kTable, kCategory, "absent").has_value());

    // Children come by id, across facets, ascending.
    const auto children = repo.getFacetChildren(kTable, 1);
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children[0].facet_value, "c3");
    EXPECT_EQ(children[1].facet_value, "c5");
    EXPECT_EQ(children[1].facet_id, kRegion);
    EXPECT_EQ(children[2].facet_value, "c7");

    // An id without a node and a node whose children are NULL both give an empty list; the result
    // alone does not tell them apart.
    EXPECT_TRUE(repo.getFacetChildren(kTable, 42).empty());
    EXPECT_TRUE(repo.getFacetChildren(kTable, 3).empty());

    // Root's bitmap still lists 5 after its row is gone. The dangling reference is reported as an
    // error for the whole call, not skipped with nodes 3 and 7 returned.
    db.exec("DELETE FROM facet_value_nodes WHERE value_id = 5");
    EXPECT_EQ(errorOf([&] { repo.getFacetChildren(kTable, 1); }), Error::MissingRow);

    // These four bytes do not decode as a bitmap. Both reads of node 7 fail on them, so even a
    // caller that only wants the value id of the node gets the error.
    db.exec("UPDATE facet_value_nodes SET children_blob = x'00010203' WHERE value_id = 7");
    EXPECT_EQ(errorOf([&] { repo.getFacetChildren(kTable, 7); }), Error::DeserializeFailed);
    EXPECT_EQ(errorOf([&] { repo.getFacetValueNode(kTable, kCategory, "c7"); }),
              Error::DeserializeFailed);
}

TEST_F(FacetSqliteFacets, RepositoryListsValuesAndPostingsInOrder) {
    facet_sqlite::Repository repo(db);
    // Inserted in reverse order, so the sorted list expected below cannot be mere insertion order.
    for (const char* value : {"b", "ab", "a"}) {
        facet_sqlite::upsertPostingBitmap(
            db, kTable, kCategory, value, 0,
            roaring::Bitmap::fromSlice(std::vector<std::uint32_t>{1}));
    }
    facet_sqlite::upsertPostingBitmap(db, kTable, kCategory, "b", 2,
                                      roaring::Bitmap::fromSlice(std::vector<std::uint32_t>{9}));
    EXPECT_EQ(repo.listFacetValues(kTable, kCategory), (std::vector<std::string>{"a", "ab", "b"}));
    EXPECT_TRUE(repo.listFacetValues(kTable, kRegion).empty());

    // Postings follow the order of the requested values, then ascending chunks within a value: b
    // in chunk 0, b in chunk 2, a in chunk 0. Key order would have put a first and given chunks 0,
    // 0, 2. The unknown value adds nothing and is no error.
    const auto postings = repo.getPostings(kTable, kCategory, {"b", "a", "missing"});
    ASSERT_EQ(postings.size(), 3u);
    EXPECT_EQ(postings[0].chunk_id, 0u);
    EXPECT_EQ(postings[1].chunk_id, 2u);
    EXPECT_EQ(postings[1].bitmap.toArray(), std::vector<std::uint32_t>{9});
    EXPECT_EQ(postings[2].chunk_id, 0u);
    // Asking for no values gives no postings; an empty list does not mean "all values".
    EXPECT_TRUE(repo.getPostings(kTable, kCategory, {}).empty());

    // A zero-length blob is not an empty set. An empty bitmap is stored in its serialized form and
    // reads back with cardinality 0, while a blob without any bytes is treated as a missing
    // posting.
    db.exec("UPDATE facet_postings SET posting_blob = x'' WHERE facet_value = 'a'");
    EXPECT_EQ(errorOf([&] { repo.getPostings(kTable, kCategory, {"a"}); }), Error::MissingRow);
}

// ---------------------------------------------------------------------------------------------
// Deltas and the merge

TEST_F(FacetSqliteFacets, MergeFoldsNetDeltasIntoChunks) {
    // Repeated +1 sums in the queue and adds the document once.
    facet_sqlite::queueFacetDelta(db, kTable, kCategory, "alpha", 8000, 1);
    facet_sqlite::queueFacetDelta(db, kTable, kCategory, "alpha", 8000, 1);
    // A +1/-1 pair nets to 0: ignored by the merge and left queued.
    facet_sqlite::queueFacetDelta(db, kTable, kCategory, "beta", 5, 1);
    facet_sqlite::queueFacetDelta(db, kTable, kCategory, "beta", 5, -1);
    // A delta of 0 for a new key leaves no row at all, which is why "eu" is absent from the queue
    // below. The zero row of "beta" exists because two real changes met there.
    facet_sqlite::queueFacetDelta(db, kTable, kRegion, "eu", 5, 0);
    EXPECT_EQ(deltaRows(db),
              (std::vector<DeltaRow>{{1, 1, "alpha", 8000, 2}, {1, 1, "beta", 5, 0}}));

    // The result counts posting chunks the merge wrote or deleted, not deltas or documents.
    // Document 8000 is 31 * 256 + 64, so it is stored as member 64 of chunk 31, and its net delta
    // of 2 still adds it only once.
    EXPECT_EQ(facet_sqlite::mergeDeltasSafe(db, kTable), 1u);
    EXPECT_EQ(postingRows(db), (std::vector<PostingRow>{{1, "alpha", 31, {64}}}));
    EXPECT_EQ(deltaRows(db), (std::vector<DeltaRow>{{1, 1, "beta", 5, 0}}));
    // The merge opened and closed its own savepoint, so the connection must be back outside any
    // transaction.
    EXPECT_TRUE(db.inAutocommit());

    // Nothing pending: nothing changes.
    EXPECT_EQ(facet_sqlite::mergeDeltasSafe(db, kTable), 0u);

    // Re-adding a present document rewrites its row; removing the last one deletes the row;
    // removing from a chunk without a row changes nothing.
    facet_sqlite::queueFacetDelta(db, kTable, kCategory, "alpha", 8000, 1);
    EXPECT_EQ(facet_sqlite::mergeDeltasSafe(db, kTable), 1u);
    EXPECT_EQ(postingRows(db), (std::vector<PostingRow>{{1, "alpha", 31, {64}}}));
    facet_sqlite::queueFacetDelta(db, kTable, kCategory, "alpha", 8000, -1);
    facet_sqlite::queueFacetDelta(db, kTable, kCategory, "gamma", 3, -1);
    // Two deltas are pending but the count is 1: deleting alpha's row is a change, while gamma had
    // no row to change.
    EXPECT_EQ(facet_sqlite::mergeDeltasSafe(db, kTable), 1u);
    EXPECT_TRUE(postingRows(db).empty());
}

TEST_F(FacetSqliteFacets, StoredPostingBytesDoNotDependOnHowTheyWereBuilt) {
    std::vector<std::uint32_t> members;
    // Multiples of 3 from 0 to 255, 86 members in all. That leaves lows 1 and 2 free to serve as
    // the extra documents further down.
    for (std::uint32_t low = 0; low < 256; low += 3) {
        members.push_back(low);
    }
    // One merge with everything.
    for (auto low : members) {
        // With 8 bits, 512 is the first document of chunk 2, so each low is also the stored member
        // and the whole set shares one posting row.
        facet_sqlite::queueFacetDelta(db, kTable, kCategory, "one", 512 + low, 1);
    }
    facet_sqlite::mergeDeltasSafe(db, kTable);
    // Many merges, with detours: extra documents added and removed again.
    for (std::size_t i = 0; i < members.size(); ++i) {
        facet_sqlite::queueFacetDelta(db, kTable, kCategory, "many", 512 + members[i], 1);
        // Alternates between documents 513 and 514, which are not in the target set. Since each
        // round merges, these two are added again and again to a row that already holds them.
        facet_sqlite::queueFacetDelta(db, kTable, kCategory, "many", 512 + 1 + (i % 2), 1);
        facet_sqlite::mergeDeltasSafe(db, kTable);
    }
    for (std::uint32_t extra = 1; extra <= 2; ++extra) {
        // One -1 per extra document is enough, however many rounds added it. The earlier deltas
        // were consumed by their merges, and a posting holds a document once rather than counting
        // its additions.
        facet_sqlite::queueFacetDelta(db, kTable, kCategory, "many", 512 + extra, -1);
    }
    facet_sqlite::mergeDeltasSafe(db, kTable);

    const std::string expected = roaring::Bitmap::fromSlice(members).serializePortableStable();
    EXPECT_EQ(postingBlob(db, "one", 2), expected);
    EXPECT_EQ(postingBlob(db, "many", 2), expected);

    // A directly written posting uses the same stable form; an empty one is kept as a row.
    roaring::Bitmap loose = roaring::Bitmap::fromSlice(members);
    facet_sqlite::upsertPostingBitmap(db, kTable, kCategory, "direct", 2, loose);
    EXPECT_EQ(postingBlob(db, "direct", 2), expected);
    facet_sqlite::upsertPostingBitmap(db, kTable, kCategory, "hollow", 0, roaring::Bitmap());
    // A stored empty posting loads as a bitmap with no members, whereas chunk 1, which was never
    // written, loads as nullopt. The merge behaves differently from a direct write: it deletes a
    // row that it empties.
    EXPECT_EQ(facet_sqlite::loadPostingBitmap(db, kTable, kCategory, "hollow", 0)->cardinality(),
              0u);
    EXPECT_FALSE(facet_sqlite::loadPostingBitmap(db, kTable, kCategory, "hollow", 1).has_value());
}

// Every failing merge leaves postings and deltas exactly as they were and closes its savepoint.
TEST_F(FacetSqliteFacets, FailedMergesRollBackCompletely) {
    // Document 1 is merged first so that there is a stored row to damage. The two deltas queued
    // after it stay pending through every case, and they give a failing merge real work that it
    // has to undo.
    facet_sqlite::queueFacetDelta(db, kTable, kCategory, "alpha", 1, 1);
    facet_sqlite::mergeDeltasSafe(db, kTable);
    facet_sqlite::queueFacetDelta(db, kTable, kCategory, "alpha", 2, 1);
    facet_sqlite::queueFacetDelta(db, kTable, kCategory, "beta", 3, 1);

    struct Case {
        const char* name;
        const char* sabotage;
        // Undoes what the blob restore at the end of the loop does not. Empty when the sabotage
        // touched only posting_blob.
        const char* repair;
        std::uint64_t table_id;
        Error expected;
    };
    // The first case has to switch foreign keys off, because a delta for the unregistered table 2
    // has no parent row. Its repair deletes that delta before switching enforcement back on, so
    // the later cases run under the normal rules.
    const Case cases[] = {
        {"unregistered table",
         "PRAGMA foreign_keys = OFF; INSERT INTO facet_deltas VALUES (2, 1, 'x', 1, 1)",
         "DELETE FROM facet_deltas WHERE table_id = 2; PRAGMA foreign_keys = ON", 2,
         Error::MissingRow},
        {"empty stored blob", "UPDATE facet_postings SET posting_blob = x''", "", kTable,
         Error::MissingRow},
        {"garbage stored blob", "UPDATE facet_postings SET posting_blob = x'deadbeef'", "", kTable,
         Error::DeserializeFailed},
        {"negative document", "INSERT INTO facet_deltas VALUES (1, 1, 'alpha', -5, 1)",
         "DELETE FROM facet_deltas WHERE posting < 0", kTable, Error::ValueOutOfRange},
        {"document of 2^32", "INSERT INTO facet_deltas VALUES (1, 1, 'alpha', 4294967296, 1)",
         "DELETE FROM facet_deltas WHERE posting > 4294967295", kTable, Error::ValueOutOfRange},
    };
    // Taken before any sabotage, as the bytes to put back after each case.
    const std::string good_blob = postingBlob(db, "alpha", 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db.exec(c.sabotage);
        // Compares hex text instead of calling postingRows, because the damaged blobs of some
        // cases cannot be decoded.
        Statement snapshot(db, "SELECT group_concat(hex(posting_blob)) FROM facet_postings");
        snapshot.stepRow();
        const std::string blobs_before = snapshot.columnText(0);
        const auto deltas = deltaRows(db);

        EXPECT_EQ(errorOf([&] { facet_sqlite::mergeDeltasSafe(db, c.table_id); }), c.expected);
        EXPECT_TRUE(db.inAutocommit());
        Statement after(db, "SELECT group_concat(hex(posting_blob)) FROM facet_postings");
        after.stepRow();
        EXPECT_EQ(after.columnText(0), blobs_before);
        EXPECT_EQ(deltaRows(db), deltas);

        if (*c.repair != '\0') {
            db.exec(c.repair);
        }
        // Has no WHERE clause, which is right only while alpha's chunk 0 is the single posting
        // row. beta must stay unmerged until the loop is over.
        Statement restore(db, "UPDATE facet_postings SET posting_blob = ?1");
        restore.bindBlob(1, good_blob);
        restore.stepDone();
    }
    // The original two deltas have survived every failure and now merge normally, one chunk for
    // alpha and one for beta.
    EXPECT_EQ(facet_sqlite::mergeDeltasSafe(db, kTable), 2u);
}

// Ids of 2^32 and above never reach the postings, so no reader has to drop them.
TEST_F(FacetSqliteFacets, DocumentIdsBeyond32BitsAreRefusedWhenQueued) {
    // The edges are 2^32, the first id that does not fit 32 bits; 2^63 - 1, the largest that a
    // signed column can hold; and 2^63, which would turn negative when stored.
    for (const std::uint64_t doc :
         {std::uint64_t{1} << 32, (std::uint64_t{1} << 63) - 1, std::uint64_t{1} << 63}) {
        EXPECT_EQ(
            errorOf([&] { facet_sqlite::queueFacetDelta(db, kTable, kCategory, "alpha", doc, 1); }),
            Error::ValueOutOfRange)
            << doc;
    }
    EXPECT_TRUE(deltaRows(db).empty());

    // The largest id that is accepted. In the first round below the queue adds to this row, so its
    // delta is 2 there and 1 in the later rounds; the merge result is the same.
    facet_sqlite::queueFacetDelta(db, kTable, kCategory, "alpha", 4294967295u, 1);
    // With chunk_bits 0 every document is its own chunk; chunk_bits of 32 and more keep them all
    // in chunk 0.
    for (const auto& [bits, chunk, low] :
         {std::tuple{0, 4294967295LL, 0u}, std::tuple{32, 0LL, 4294967295u},
          std::tuple{200, 0LL, 4294967295u}}) {
        SCOPED_TRACE(bits);
        // Rows written under another width have to go first, since the same chunk number stands
        // for different documents once chunk_bits changes.
        db.exec("DELETE FROM facet_postings");
        // Registering the table again changes its width. A width of 200 matters because shifting
        // an integer by its own size or more is undefined in C++, so the split into chunk and low
        // part cannot be a bare shift.
        facet_sqlite::upsertFacetTable(db, kTable, "main", "docs", static_cast<std::uint8_t>(bits));
        facet_sqlite::queueFacetDelta(db, kTable, kCategory, "alpha", 4294967295u, 1);
        facet_sqlite::mergeDeltasSafe(db, kTable);
        EXPECT_EQ(postingRows(db), (std::vector<PostingRow>{{1, "alpha", chunk, {low}}}));
    }
}

// A directly written chunk may only hold low parts of its own chunk: a member of 2^chunk_bits or
// more stands for a document of a later chunk, and one whose document id reaches 2^32 for a
// document no reader returns.
TEST_F(FacetSqliteFacets, DirectPostingWritesKeepMembersInsideTheirChunk) {
    struct Case {
        // Kept as int so that the trace message prints a number; an eight-bit type would be
        // printed as a character. It is cast down where the table is registered.
        int bits;
        std::uint32_t chunk;
        std::vector<std::uint32_t> members;
        bool stored;
    };
    // The limit cases follow from document = chunk * 2^bits + member. With 8 bits, 0xFFFFFF * 256
    // + 255 is 4294967295, the last valid id, and 0x1000000 * 256 is 2^32, one too far. With 32
    // bits or more, chunk 1 already starts beyond the range.
    const Case cases[] = {
        {8, 0, {0, 255}, true},
        {8, 0, {256}, false},
        {8, 2, {1, 257}, false},
        {8, 0xFFFFFF, {255}, true}, // document 2^32 - 1
        {8, 0x1000000, {0}, false}, // document 2^32
        {8, 0x1000000, {}, true},   // an empty set names no document
        {0, 7, {0}, true},
        {0, 7, {1}, false},
        {32, 0, {4294967295u}, true},
        {32, 1, {0}, false},
        {200, 0, {4294967295u}, true},
        {200, 1, {0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "bits " << c.bits << ", chunk " << c.chunk << ", "
                                          << ::testing::PrintToString(c.members));
        db.exec("DELETE FROM facet_postings");
        facet_sqlite::upsertFacetTable(db, kTable, "main", "docs",
                                       static_cast<std::uint8_t>(c.bits));
        const roaring::Bitmap bitmap = roaring::Bitmap::fromSlice(c.members);
        if (c.stored) {
            facet_sqlite::upsertPostingBitmap(db, kTable, kCategory, "v", c.chunk, bitmap);
            EXPECT_EQ(postingRows(db),
                      (std::vector<PostingRow>{{kCategory, "v", c.chunk, c.members}}));
        } else {
            EXPECT_EQ(errorOf([&] {
                          facet_sqlite::upsertPostingBitmap(db, kTable, kCategory, "v", c.chunk,
                                                            bitmap);
                      }),
                      Error::ValueOutOfRange);
            // A single bad member refuses the whole write: for {1, 257} in chunk 2, the valid
            // member 1 is not stored either.
            EXPECT_TRUE(postingRows(db).empty());
        }
    }
    // Even an empty bitmap needs a registered table, because the width that members are checked
    // against comes from the registration.
    EXPECT_EQ(errorOf([&] {
                  facet_sqlite::upsertPostingBitmap(db, 99, kCategory, "v", 0, roaring::Bitmap());
              }),
              Error::MissingRow);
}

// Document 257 written into chunk 0 beside document 1 was counted twice by the plain count but
// once by the filtered count and the filter. Refused, the row keeps what the merge wrote and every
// path agrees.
TEST_F(FacetSqliteFacets, RefusedChunkLeavesEveryCountingPathInAgreement) {
    facet_sqlite::queueFacetDelta(db, kTable, kCategory, "alpha", 1, 1);
    facet_sqlite::mergeDeltasSafe(db, kTable);
    EXPECT_EQ(errorOf([&] {
                  facet_sqlite::upsertPostingBitmap(
                      db, kTable, kCategory, "alpha", 0,
                      roaring::Bitmap::fromSlice(std::vector<std::uint32_t>{1, 257}));
              }),
              Error::ValueOutOfRange);

    facet_sqlite::Repository repo(db);
    // The filter holds both documents, so it takes nothing away. If the plain and the filtered
    // count differed, the cause would have to be the posting row itself.
    const roaring::Bitmap both = roaring::Bitmap::fromSlice(std::vector<std::uint32_t>{1, 257});
    // A null filter selects the plain count, which goes by the stored postings alone; the next
    // call intersects with a document set.
    const auto plain = facet_store::countFacetValues(repo, "docs", "category", nullptr);
    const auto filtered = facet_store::countFacetValues(repo, "docs", "category", &both);
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(plain[0].cardinality, 1u);
    EXPECT_EQ(filtered[0].cardinality, 1u);
    const auto documents = facet_store::filterDocuments(
        repo, "docs", std::vector<interfaces::FacetValueFilter>{{"category", {"alpha"}}});
    ASSERT_TRUE(documents.has_value());
    EXPECT_EQ(documents->toArray(), (std::vector<std::uint32_t>{1}));
}

// Table ids are unsigned 64-bit but stored signed: one above 2^63 - 1 would land as a negative id.
TEST_F(FacetSqliteFacets, TableIdsAboveTheSignedRangeAreRefusedBeforeAnyWrite) {
    // The smallest id that does not fit a signed 64-bit column.
    const std::uint64_t too_big = std::uint64_t{1} << 63;
    const std::uint32_t children[] = {2};
    // Each write is wrapped in a function so that it runs inside errorOf in the loop below, not
    // while the array is built. The table id is meant to be the one bad argument. The posting
    // write reports a range error where table 99 gave MissingRow above, so the range check comes
    // before the registration lookup.
    const std::pair<const char*, std::function<void()>> writes[] = {
        {"table", [&] { facet_sqlite::upsertFacetTable(db, too_big, "main", "wide", 8); }},
        {"definition", [&] { facet_sqlite::upsertFacetDefinition(db, too_big, 9, "wide"); }},
        {"value node",
         [&] {
             facet_sqlite::upsertFacetValueNode(db, too_big, 1, kCategory, "v",
                                                std::span<const std::uint32_t>(children));
         }},
        {"delta", [&] { facet_sqlite::queueFacetDelta(db, too_big, kCategory, "v", 1, 1); }},
        {"posting",
         [&] {
             facet_sqlite::upsertPostingBitmap(db, too_big, kCategory, "v", 0, roaring::Bitmap());
         }},
    };
    // Joins the row counts into one string, so a single comparison covers all six tables.
    // table_semantics is included because registering a table also creates a row there.
    const std::string counts = "SELECT (SELECT COUNT(*) FROM table_semantics) || '/' || "
                               "(SELECT COUNT(*) FROM facet_tables) || '/' || "
                               "(SELECT COUNT(*) FROM facet_definitions) || '/' || "
                               "(SELECT COUNT(*) FROM facet_value_nodes) || '/' || "
                               "(SELECT COUNT(*) FROM facet_deltas) || '/' || "
                               "(SELECT COUNT(*) FROM facet_postings)";
    const auto snapshot = [&] {
        Statement stmt(db, counts);
        stmt.stepRow();
        return stmt.columnText(0);
    };
    const std::string before = snapshot();
    for (const auto& [name, write] : writes) {
        EXPECT_EQ(errorOf(write), Error::ValueOutOfRange) << name;
    }
    // Compared once after all the writes, so a row left behind by any of them shows up here.
    EXPECT_EQ(snapshot(), before);
}

TEST(FacetSqliteFacetsMerge, FailedCommitRollsBackAndClosesTheSavepoint) {
    test_support::TempDir dir;
    // The test needs a file because a second connection must open the same database; a plain
    // in-memory database belongs to one connection.
    const std::string path = dir.file("facets.db");
    Database db = Database::open(path);
    db.applyStandaloneSchema();
    facet_sqlite::upsertFacetTable(db, kTable, "main", "docs", 8);
    facet_sqlite::upsertFacetDefinition(db, kTable, kCategory, "category");
    facet_sqlite::queueFacetDelta(db, kTable, kCategory, "alpha", 1, 1);

    // A reader holding its shared lock makes the COMMIT of the merge's own transaction fail as
    // busy.
    Database reader = Database::open(path);
    // A plain BEGIN takes no lock yet. The shared lock comes with the first read, so the step
    // below is what blocks the writer, and it lasts as long as hold stays open.
    reader.exec("BEGIN");
    Statement hold(reader, "SELECT COUNT(*) FROM facet_deltas");
    ASSERT_TRUE(hold.step());

    test_support::StderrCapture capture;
    EXPECT_EQ(errorOf([&] { facet_sqlite::mergeDeltasSafe(db, kTable); }), Error::ExecFailed);
    const std::string log = capture.take();
    EXPECT_NE(log.find("sqlite exec failed: "), std::string::npos) << log;
    // The commit error is expected in the log, but a message about a failed savepoint rollback is
    // not: the cleanup after the failed commit has to succeed.
    EXPECT_EQ(log.find("facet merge savepoint rollback failed: "), std::string::npos) << log;

    EXPECT_TRUE(db.inAutocommit());
    // Reset before the COMMIT, since an unfinished read statement would keep the shared lock and
    // the merge at the end would be busy again.
    hold.reset();
    reader.exec("COMMIT");
    EXPECT_TRUE(postingRows(db).empty());
    EXPECT_EQ(deltaRows(db).size(), 1u);
    // The failed attempt left its delta queued, so the same call can simply be repeated once the
    // reader is gone.
    EXPECT_EQ(facet_sqlite::mergeDeltasSafe(db, kTable), 1u);
}

// On its own, the merge reads the deltas before its first write. Another connection holds the
// write lock from before the merge starts and lets go after about 300 ms, well inside the busy
// timeout: the merge waits for it instead of failing at once as busy.
TEST(FacetSqliteFacetsMerge, MergeOnItsOwnWaitsOutAShortWriteLock) {
    test_support::TempDir dir;
    const std::string path = dir.file("facets.db");
    Database db = Database::open(path);
    db.applyStandaloneSchema();
    db.setBusyTimeout(60000);
    facet_sqlite::upsertFacetTable(db, kTable, "main", "docs", 8);
    facet_sqlite::upsertFacetDefinition(db, kTable, kCategory, "category");
    facet_sqlite::queueFacetDelta(db, kTable, kCategory, "alpha", 1, 1);

    Database holder = Database::open(path);
    // IMMEDIATE takes the write lock at once, on this thread, so the lock is certain to be held
    // before the merge begins. A plain BEGIN would lock nothing.
    holder.exec("BEGIN IMMEDIATE");
    // The thread is the sole user of holder until it is joined.
    std::thread release([&holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.exec("COMMIT");
    });
    // The outcome is stored and checked after the join. Leaving the test with the thread still
    // joinable would end the whole program, so nothing that can return early may stand between the
    // two.
    const std::optional<Error> failed = errorOf([&] { facet_sqlite::mergeDeltasSafe(db, kTable); });
    release.join();
    EXPECT_EQ(failed, std::nullopt);
    EXPECT_TRUE(db.inAutocommit());
    EXPECT_EQ(postingRows(db), (std::vector<PostingRow>{{kCategory, "alpha", 0, {1}}}));
    EXPECT_TRUE(deltaRows(db).empty());
}

TEST_F(FacetSqliteFacets, MergeNestsInTheCallersTransaction) {
    facet_sqlite::queueFacetDelta(db, kTable, kCategory, "alpha", 1, 1);
    {
        // Never committed, so its destructor rolls back at the closing brace.
        facet_sqlite::Transaction tx(db);
        EXPECT_EQ(facet_sqlite::mergeDeltasSafe(db, kTable), 1u);
        // Inside a caller's transaction the merge may close its own savepoint but must not commit
        // the outer transaction.
        EXPECT_FALSE(db.inAutocommit());
        // The caller rolls back: the merge goes with it.
    }
    EXPECT_TRUE(postingRows(db).empty());
    EXPECT_EQ(deltaRows(db).size(), 1u);
}

TEST_F(FacetSqliteFacets, HotStatementsUseTheKeyIndexes) {
    // Each entry pairs a statement with its table and the index text expected in the query plan.
    // The sqlite_autoindex names are made by SQLite for PRIMARY KEY and UNIQUE constraints and
    // numbered per table, so adding or reordering constraints in the schema can change them. Where
    // columns are listed, the text also states how much of the key is used for the search.
    const test_support::IndexedPlan plans[] = {
        // The merge selects on delta, which the table's key does not hold.
        {std::string(facet_sqlite::sql::kSelectDeltasSql), "facet_deltas",
         "facet_deltas_pending_idx (table_id=?)"},
        {std::string(facet_sqlite::sql::kClearDeltasSql), "facet_deltas",
         "facet_deltas_pending_idx (table_id=?)"},
        {std::string(facet_sqlite::sql::kSelectPostingSql), "facet_postings",
         "sqlite_autoindex_facet_postings_1"},
        {std::string(facet_sqlite::sql::kSelectFacetPostingsSql), "facet_postings",
         "sqlite_autoindex_facet_postings_1"},
        {std::string(facet_sqlite::sql::kSelectValuePostingsSql), "facet_postings",
         "sqlite_autoindex_facet_postings_1"},
        {std::string(facet_sqlite::sql::kDeleteFacetPostingSql), "facet_postings",
         "sqlite_autoindex_facet_postings_1 (table_id=? AND facet_id=? AND facet_value=? AND "
         "chunk_id=?)"},
        // The distinct values come in key order: no sort, no distinct pass.
        {std::string(facet_sqlite::sql::kSelectFacetValuesSql), "facet_postings",
         "sqlite_autoindex_facet_postings_1 (table_id=? AND facet_id=?)"},
        {std::string(facet_sqlite::sql::kSelectValueNodeSql), "facet_value_nodes",
         "facet_value_nodes_value_uidx (table_id=? AND facet_id=? AND facet_value=?)"},
        {std::string(facet_sqlite::sql::kSelectValueChildrenSql), "facet_value_nodes",
         "sqlite_autoindex_facet_value_nodes_1 (table_id=? AND value_id=?)"},
        {std::string(facet_sqlite::sql::kSelectValueNodeByIdSql), "facet_value_nodes",
         "sqlite_autoindex_facet_value_nodes_1 (table_id=? AND value_id=?)"},
    };
    test_support::expectIndexedPlans(db, plans);
}

TEST_F(FacetSqliteFacets, MergeLeavesZeroDeltasOutsideThePendingIndex) {
    // Zero deltas are not in that index, and the merge leaves them where they are.
    facet_sqlite::queueFacetDelta(db, kTable, kCategory, "news", 3, 1);
    // Document 3 moves from a delta of 1 back to 0 and so has to leave the pending index, while
    // document 4 stays pending for the merge.
    facet_sqlite::queueFacetDelta(db, kTable, kCategory, "news", 3, -1);
    facet_sqlite::queueFacetDelta(db, kTable, kCategory, "news", 4, 1);
    EXPECT_EQ(facet_sqlite::mergeDeltasSafe(db, kTable), 1u);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM facet_deltas WHERE delta = 0"), 1);
    // Together with the check above this shows that the one remaining row is the zero delta;
    // document 4's row was consumed.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM facet_deltas"), 1);
    // SQLite's integrity check compares indexes with their tables, so an entry left behind or
    // missing in the pending index would appear here as a row other than "ok".
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check <> "
                         "'ok'"),
              0);
}

// ---------------------------------------------------------------------------------------------
// Setup sequences

TEST_F(FacetSqliteFacets, EnsureFacetDefinitionIdDefinesTheNextId) {
    // The name is already defined, so its id is returned and the count stays at 2.
    EXPECT_EQ(facet_sqlite::ensureFacetDefinitionId(db, kTable, "region"), kRegion);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM facet_definitions"), 2);

    facet_sqlite::upsertFacetTable(db, 5, "main", "bare", 4);
    EXPECT_EQ(facet_sqlite::ensureFacetDefinitionId(db, 5, "first"), 1u);
    facet_sqlite::upsertFacetDefinition(db, 5, 7, "seventh");
    // The next id is one above the highest in use, not the number of definitions plus one: with
    // ids 1 and 7 present the result is 8, not 3. Gaps are not filled.
    EXPECT_EQ(facet_sqlite::ensureFacetDefinitionId(db, 5, "next"), 8u);
    EXPECT_EQ(facet_sqlite::loadFacetId(db, 5, "next"), 8u);
}

TEST_F(FacetSqliteFacets, SyncFacetAssignmentsQueuesAndMerges) {
    const std::vector<facet_sqlite::FacetAssignment> assignments = {{"news", kCategory},
                                                                    {"eu", kRegion}};
    // An unregistered table fails the whole call, and no assignment may stay behind in the queue.
    EXPECT_EQ(errorOf([&] { facet_sqlite::syncFacetAssignments(db, 99, 1, assignments); }),
              Error::MissingRow);
    EXPECT_TRUE(deltaRows(db).empty());

    // Document 300 is 1 * 256 + 44, so both facets get member 44 in chunk 1. Queueing and merging
    // happen in this one call.
    facet_sqlite::syncFacetAssignments(db, kTable, 300, assignments);
    EXPECT_EQ(postingRows(db), (std::vector<PostingRow>{{1, "news", 1, {44}}, {2, "eu", 1, {44}}}));

    // An empty list still merges what other writers left pending.
    facet_sqlite::queueFacetAssignments(db, kTable, 301, assignments);
    facet_sqlite::syncFacetAssignments(db, kTable, 302, {});
    // Member 45 is document 301, merged from the queue. Document 302, the one named in the call,
    // would be member 46 and is absent because it had no assignments.
    EXPECT_EQ(postingRows(db),
              (std::vector<PostingRow>{{1, "news", 1, {44, 45}}, {2, "eu", 1, {44, 45}}}));
    EXPECT_TRUE(deltaRows(db).empty());
}

TEST_F(FacetSqliteFacets, SearchTableSetupAndSyncTrigger) {
    search_sqlite::SearchTableSetupSpec spec{40,     "default", "main",    "articles", "id",
                                             "body", "meta",    "english", false};
    search_sqlite::setupSearchTable(db, spec);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM table_semantics WHERE table_id = 40 AND "
                         "table_name = 'articles'"),
              1);

    // With populate the whole index is rebuilt, other tables' documents included.
    db.exec("INSERT INTO search_documents(table_id, doc_id, content, language) "
            "VALUES (77, 1, 'red apples and green pears', 'english')");
    // The row was written with plain SQL, and that alone creates no statistics. The 0 here shows
    // that the later 1 comes from the rebuild.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM search_document_stats"), 0);
    spec.table_id = 41;
    spec.table_name = "articles2";
    spec.populate = true;
    search_sqlite::setupSearchTable(db, spec);
    // Table 77 was never passed to setupSearchTable, yet it gains statistics from setting up table
    // 41.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM search_document_stats WHERE table_id = 77"), 1);

    search_sqlite::bm25CreateSyncTrigger(db, {40, "id", "body", "english"});
    // Same table id with other columns and another language: the second call replaces the first
    // registration, so one row remains and it holds the new values.
    search_sqlite::bm25CreateSyncTrigger(db, {40, "key", "text", "german"});
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM bm25_sync_triggers WHERE table_id = 40 AND "
                         "id_column = 'key' AND content_column = 'text' AND language = 'german'"),
              1);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM bm25_sync_triggers"), 1);
}

} // namespace
} // namespace facet_sqlite_facets_test
