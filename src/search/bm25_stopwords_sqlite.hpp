// The per-language stopword cache of the search index: each language's stopwords, read from
// `bm25_stopwords` once and kept as a set of term hashes.
//
// A language is loaded at most once per `StopwordCache`, so rows written after that are not seen
// by it; the full rebuild uses one per run. A `WatchedStopwordCache` serves many transactions of
// one connection and loads a language again once `bm25_stopwords` may have changed. Language
// names are exact bytes ('English' is not 'english'); a language without rows is cached as an
// empty set. One cache, one thread.
#pragma once

#include "search/tokenization_sqlite.hpp"
#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace bm25_stopwords_sqlite {

// The texts of the statements whose query plans the tests check; the module runs exactly these.
namespace sql {

inline constexpr std::string_view kSelectStopwordsSql =
    "SELECT normalized_word FROM bm25_stopwords WHERE language = ?1";

inline constexpr std::string_view kLanguageHasRowsSql =
    "SELECT 1 FROM bm25_stopwords WHERE language = ?1 LIMIT 1";

// Every table or view the name `bm25_stopwords` may stand for, in any schema.
inline constexpr std::string_view kStopwordTablesSql =
    "SELECT schema, type, wr FROM pragma_table_list('bm25_stopwords')";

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

    // The set of a language already loaded, or null.
    const StopwordSet* loaded(std::string_view language) const;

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

// Stopwords kept across the transactions of one connection, for a writer that syncs document after
// document. The sets are dropped, and read again on their next use, whenever `bm25_stopwords` may
// have changed since they were read:
// - another connection committed anything (`PRAGMA data_version` moved);
// - this connection changed any table's definition (`PRAGMA schema_version` moved: a table
//   dropped, made again, filled by CREATE TABLE ... AS SELECT or renamed, none of which the
//   update hook reports);
// - this connection inserted, updated or deleted a row of it (its update hook saw the row; that
//   covers client SQL and triggers alike);
// - this connection rolled a transaction back (rows the sets were read with may be gone);
// - the language's rows are all gone though its set is not empty (a DELETE without WHERE empties
//   a table without telling the update hook);
// - a hook is no longer this cache's (someone else took it over).
// The update hook reports rows of ordinary tables only, so sets are kept across uses only while
// `bm25_stopwords` is one such table of the main schema and nothing else bears its name; for a
// WITHOUT ROWID or virtual table, or a view, every use reads the rows afresh.
// The answers are therefore those of a fresh `StopwordCache` made for each use.
//
// Owns the connection's update and rollback hooks while it lives: no one else may set one on
// that connection. Belongs to the connection it was made for and to that connection's thread;
// must not outlive the connection, and stays where it was made (the hooks hold its address).
class WatchedStopwordCache {
  public:
    explicit WatchedStopwordCache(const facet_sqlite::Database& db);
    ~WatchedStopwordCache();
    WatchedStopwordCache(const WatchedStopwordCache&) = delete;
    WatchedStopwordCache& operator=(const WatchedStopwordCache&) = delete;

    bool belongsTo(const facet_sqlite::Database& db) const { return db.handle() == connection_; }

    // The stopwords of `language` as `bm25_stopwords` holds them now. Best called inside the
    // transaction that uses them. The reference stays valid until the next call. Raises
    // PrepareFailed, BindFailed or StepFailed; a failed load caches nothing.
    const StopwordSet& sliceFor(const facet_sqlite::Database& db, std::string_view language);

  private:
    // SQLite's update hook; the rowid is SQLite's own 64-bit integer type.
    static void onRowChange(void* self, int operation, const char* database, const char* table,
                            long long rowid) noexcept;
    static void onRollback(void* self) noexcept;
    // Drops every set when the table may have changed since they were read.
    void dropWhenChanged(const facet_sqlite::Database& db, std::string_view language);
    // Whether the update hook reports every row change of the table the name stands for now.
    bool hookSeesEveryChange(const facet_sqlite::Database& db);

    sqlite3* connection_ = nullptr;
    StopwordCache cache_;
    std::optional<facet_sqlite::Statement> data_version_stmt_;
    std::optional<facet_sqlite::Statement> schema_version_stmt_;
    std::optional<facet_sqlite::Statement> has_rows_stmt_;
    std::optional<std::int64_t> data_version_;
    std::optional<std::int64_t> schema_version_;
    bool changed_ = true;
    // Whether the sets may be kept past the use that read them.
    bool keep_sets_ = false;
};

} // namespace bm25_stopwords_sqlite
