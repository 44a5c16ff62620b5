// The contextual search's two look-ups on the search index: the embedding count of a table and a
// document's text, with their plans and what a failing step means.
#include "search/search_sqlite.hpp"

#include "base/errors.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace search_sqlite_contextual_test {
namespace {

using test_support::errorOf;

// Checks the embedding count of a table and the text look-up of a document on a small fixed index.
// The fixture stores documents first and then embeddings for some of them, with differing
// dimensions and one empty text. The tests read these rows back, interrupt SQLite in mid-statement
// to see failures reported, and inspect both query plans.
class ContextualLookups : public ::testing::Test {
  protected:
    void SetUp() override {
        db.exec("INSERT INTO search_documents(table_id, doc_id, content) VALUES "
                "(5, 1, 'one'), (5, 2, ''), (5, 3, 'three'), (6, 1, 'other')");
        search_sqlite::upsertSearchEmbedding(db, 5, 1, std::vector<float>{1.0F, 0.0F});
        search_sqlite::upsertSearchEmbedding(db, 5, 3, std::vector<float>{1.0F});
        search_sqlite::upsertSearchEmbedding(db, 6, 1, std::vector<float>{1.0F, 2.0F});
    }
    facet_sqlite::Database db = test_support::schemaDb();
};

// A non-zero return from a progress handler makes SQLite abort the running statement.
int interruptAll(void*) {
    return 1;
}

// Table 5 holds one vector of two floats and one of a single float, and both count. A table
// without rows gives 0.
TEST_F(ContextualLookups, CountsEveryDimensionOfOneTable) {
    EXPECT_EQ(search_sqlite::countSearchEmbeddings(db, 5), 2U);
    EXPECT_EQ(search_sqlite::countSearchEmbeddings(db, 6), 1U);
    EXPECT_EQ(search_sqlite::countSearchEmbeddings(db, 7), 0U);
}

// An empty text is a document that exists, unlike nullopt. Document 3 exists in table 5 but not in
// table 6.
TEST_F(ContextualLookups, DocumentTextPresentEmptyOrAbsent) {
    EXPECT_EQ(search_sqlite::loadSearchDocumentContent(db, 5, 1), "one");
    EXPECT_EQ(search_sqlite::loadSearchDocumentContent(db, 5, 2), "");
    EXPECT_EQ(search_sqlite::loadSearchDocumentContent(db, 6, 3), std::nullopt);
    EXPECT_EQ(search_sqlite::loadSearchDocumentContent(db, 7, 1), std::nullopt);
}

TEST_F(ContextualLookups, AFailingStepIsAnErrorNeverNoRow) {
    // With an interval of one instruction the interruption comes at once, before a row can be
    // returned.
    sqlite3_progress_handler(db.handle(), 1, interruptAll, nullptr);
    EXPECT_EQ(errorOf([&] { search_sqlite::loadSearchDocumentContent(db, 5, 1); }),
              Error::StepFailed);
    EXPECT_EQ(errorOf([&] { search_sqlite::countSearchEmbeddings(db, 5); }), Error::StepFailed);
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
}

TEST_F(ContextualLookups, BothUseThePrimaryKey) {
    const test_support::IndexedPlan plans[] = {
        {std::string(search_sqlite::sql::kCountSearchEmbeddingsSql), "search_embeddings",
         "(table_id=?)"},
        {std::string(search_sqlite::sql::kLoadSearchDocumentContentSql), "search_documents",
         "(table_id=? AND doc_id=?)"},
    };
    test_support::expectIndexedPlans(db, plans);
}

} // namespace
} // namespace search_sqlite_contextual_test
