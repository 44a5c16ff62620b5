/*
 * Looks up a language's stopword hashes in a map that is filled from SQL on the first request, and
 * guards that map against changes to the table. A guarded lookup checks the connection, runs the
 * staleness tests and then asks the inner map, which loads on a miss. The SQLite hooks and the
 * tests meet in one flag, `changed_`: hooks only raise it, and the next lookup empties the map and
 * lowers it. It starts raised.
 */
#include "search/bm25_stopwords_sqlite.hpp"

#include "base/errors.hpp"

#include <sqlite3.h>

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

// Never loads, so `dropWhenChanged` can look at a set without causing the query it may be about to
// invalidate.
const StopwordSet* StopwordCache::loaded(std::string_view language) const {
    const auto found = by_language_.find(language);
    return found == by_language_.end() ? nullptr : &found->second;
}

// Called only after a miss. The set is filled completely before it enters the map, so an error
// halfway leaves no partial entry. References handed out earlier survive the insertion, since
// `unordered_map` does not move its elements on rehash.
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

// ---------------------------------------------------------------------------------------------

WatchedStopwordCache::WatchedStopwordCache(const facet_sqlite::Database& db)
    : connection_(db.handle()) {
    // `this` is the context pointer the static callbacks get back, and it also serves later as the
    // mark that the hook is still ours.
    sqlite3_update_hook(connection_, &WatchedStopwordCache::onRowChange, this);
    sqlite3_rollback_hook(connection_, &WatchedStopwordCache::onRollback, this);
}

WatchedStopwordCache::~WatchedStopwordCache() {
    // The hooks must not call into a cache that is gone.
    sqlite3_update_hook(connection_, nullptr, nullptr);
    sqlite3_rollback_hook(connection_, nullptr, nullptr);
}

// Runs inside SQLite in the middle of a write, where the connection must not be used, so it only
// raises the flag. The comparison ignores case as SQL names do.
void WatchedStopwordCache::onRowChange(void* self, int, const char*, const char* table,
                                       long long) noexcept {
    if (table != nullptr && sqlite3_stricmp(table, "bm25_stopwords") == 0) {
        static_cast<WatchedStopwordCache*>(self)->changed_ = true;
    }
}

void WatchedStopwordCache::onRollback(void* self) noexcept {
    static_cast<WatchedStopwordCache*>(self)->changed_ = true;
}

namespace {

facet_sqlite::Statement& reusedStopwordStatement(const facet_sqlite::Database& db,
                                                 std::optional<facet_sqlite::Statement>& slot,
                                                 std::string_view sql) {
    if (slot) {
        slot->reset();
    } else {
        slot.emplace(db, sql);
    }
    return *slot;
}

// The value is copied out before the reset, and the reset ends the read so that it does not stay
// open between lookups.
std::int64_t stopwordPragmaValue(const facet_sqlite::Database& db,
                                 std::optional<facet_sqlite::Statement>& slot,
                                 std::string_view pragma) {
    facet_sqlite::Statement& stmt = reusedStopwordStatement(db, slot, pragma);
    stmt.stepRow();
    const std::int64_t value = stmt.columnInt64(0);
    stmt.reset();
    return value;
}

} // namespace

// True only for exactly one match. A temporary table of the same name beside the main one gives
// two rows and therefore false; no table at all gives false too.
bool WatchedStopwordCache::hookSeesEveryChange(const facet_sqlite::Database& db) {
    try {
        facet_sqlite::Statement tables(db, sql::kStopwordTablesSql);
        bool seen = false;
        while (tables.step()) {
            if (seen || tables.columnTextView(0) != "main" || tables.columnTextView(1) != "table" ||
                tables.columnInt64(2) != 0) {
                return false;
            }
            seen = true;
        }
        return seen;
    } catch (const Failure&) {
        // Not knowing only costs speed: the sets are then read afresh for every use, and the
        // read itself reports what is wrong with the table.
        return false;
    }
}

void WatchedStopwordCache::dropWhenChanged(const facet_sqlite::Database& db,
                                           std::string_view language) {
    // Taking the hooks back tells whether anyone replaced them meanwhile, and keeps them ours.
    if (sqlite3_update_hook(connection_, &WatchedStopwordCache::onRowChange, this) != this) {
        changed_ = true;
    }
    if (sqlite3_rollback_hook(connection_, &WatchedStopwordCache::onRollback, this) != this) {
        changed_ = true;
    }
    const std::int64_t data_version =
        stopwordPragmaValue(db, data_version_stmt_, "PRAGMA data_version");
    const std::int64_t schema_version =
        stopwordPragmaValue(db, schema_version_stmt_, "PRAGMA schema_version");
    if (data_version_ != data_version || schema_version_ != schema_version) {
        // What the name stands for changes only with one of the two.
        keep_sets_ = hookSeesEveryChange(db);
        data_version_ = data_version;
        schema_version_ = schema_version;
        changed_ = true;
    }
    if (!keep_sets_) {
        changed_ = true;
    }
    if (!changed_) {
        // Only a non-empty set needs this query: an empty one could go stale only through inserts,
        // which the update hook reports.
        const StopwordSet* set = cache_.loaded(language);
        if (set != nullptr && !set->empty()) {
            facet_sqlite::Statement& has_rows =
                reusedStopwordStatement(db, has_rows_stmt_, sql::kLanguageHasRowsSql);
            has_rows.bindText(1, language);
            changed_ = !has_rows.step();
            has_rows.reset();
        }
    }
    if (changed_) {
        // Dropping the map ends the references returned by earlier lookups. The flag is lowered
        // only after that, so an error in the tests above leaves it raised.
        cache_ = StopwordCache();
        changed_ = false;
    }
}

const StopwordSet& WatchedStopwordCache::sliceFor(const facet_sqlite::Database& db,
                                                  std::string_view language) {
    // Must come before the tests, whose kept statements are prepared on this cache's own
    // connection.
    if (!belongsTo(db)) {
        raise(Error::PrepareFailed, "stopword cache belongs to another connection");
    }
    dropWhenChanged(db, language);
    return cache_.sliceFor(&db, language);
}

} // namespace bm25_stopwords_sqlite
