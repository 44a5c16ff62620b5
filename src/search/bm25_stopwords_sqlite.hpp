// The per-language stopword cache of the search index: each language's stopwords, read from
// `bm25_stopwords` once and kept as a set of term hashes.
//
// A language is loaded at most once per cache, so rows written after that are not seen by it;
// the incremental sync therefore uses a fresh cache per document and the full rebuild one cache
// per run. Language names are exact bytes ('English' is not 'english'); a language without rows
// is cached as an empty set. One cache, one thread.
#pragma once

#include "search/tokenization_sqlite.hpp"
#include "store/facet_sqlite.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace bm25_stopwords_sqlite {

// The texts of the statements whose query plans the tests check; the module runs exactly these.
namespace sql {

inline constexpr std::string_view kSelectStopwordsSql =
    "SELECT normalized_word FROM bm25_stopwords WHERE language = ?1";

} // namespace sql

using tokenization_sqlite::StopwordSet;

class StopwordCache {
  public:
    StopwordCache() = default;
    StopwordCache(const StopwordCache&) = delete;
    StopwordCache& operator=(const StopwordCache&) = delete;
    StopwordCache(StopwordCache&&) = default;
    StopwordCache& operator=(StopwordCache&&) = default;

    // The stopwords of `language`, loaded on first use. Without a database, the always-empty set
    // (nothing is loaded or cached). The reference stays valid while the cache lives. Raises
    // PrepareFailed, BindFailed or StepFailed; a failed load caches nothing.
    const StopwordSet& sliceFor(const facet_sqlite::Database* db, std::string_view language);

  private:
    const StopwordSet& ensureLoaded(const facet_sqlite::Database& db, std::string_view language);

    struct LanguageHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view language) const noexcept {
            return std::hash<std::string_view>{}(language);
        }
    };

    std::unordered_map<std::string, StopwordSet, LanguageHash, std::equal_to<>> by_language_;
    StopwordSet empty_;
};

} // namespace bm25_stopwords_sqlite
