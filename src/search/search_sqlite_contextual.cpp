// The two look-ups the contextual search adds to the search index: the embedding count that
// decides whether the vector channel runs, and the document text shown to the reranker.
#include "search/search_sqlite.hpp"

#include "base/errors.hpp"

namespace search_sqlite {

using facet_sqlite::Database;
using facet_sqlite::Statement;

std::uint64_t countSearchEmbeddings(const Database& db, std::uint64_t table_id) {
    Statement stmt(db, sql::kCountSearchEmbeddingsSql);
    stmt.bindUint64(1, table_id);
    if (!stmt.step()) {
        raise(Error::StepFailed, "embedding count yielded no row");
    }
    const std::int64_t count = stmt.columnInt64(0);
    if (count < 0) {
        raise(Error::ValueOutOfRange, "negative embedding count");
    }
    return static_cast<std::uint64_t>(count);
}

std::optional<std::string> loadSearchDocumentContent(const Database& db, std::uint64_t table_id,
                                                     std::uint64_t doc_id) {
    Statement stmt(db, sql::kLoadSearchDocumentContentSql);
    stmt.bindUint64(1, table_id).bindUint64(2, doc_id);
    // step() raises StepFailed itself; only a clean end of rows means the document is absent.
    if (!stmt.step()) {
        return std::nullopt;
    }
    if (stmt.columnIsNull(0)) {
        return std::string();
    }
    return stmt.columnText(0);
}

} // namespace search_sqlite
