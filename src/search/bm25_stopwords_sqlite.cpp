#include "search/bm25_stopwords_sqlite.hpp"

namespace bm25_stopwords_sqlite {
const StopwordSet& StopwordCache::sliceFor(const facet_sqlite::Database* db,
                                           std::string_view language) {
    if (db == nullptr) {
        return empty_;
    }
    if (const auto found = by_language_.find(language); found != by_language_.end()) {
        return found->second;
    }
    return ensureLoaded(*db, language);
}

const StopwordSet& StopwordCache::ensureLoaded(const facet_sqlite::Database& db,
                                               std::string_view language) {
    facet_sqlite::Statement stmt(db, sql::kSelectStopwordsSql);
    stmt.bindText(1, language);
    StopwordSet set;
    while (stmt.step()) {
        if (stmt.columnIsNull(0)) {
            continue;
        }
        // The stored word is hashed whole, like a token: a value holding a separator (a space)
        // can therefore never match a token.
        set.insert(tokenization_sqlite::hashTermLexeme(stmt.columnTextView(0)));
    }
    return by_language_.emplace(std::string(language), std::move(set)).first->second;
}

} // namespace bm25_stopwords_sqlite
