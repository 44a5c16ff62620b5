#include "store/facet_sqlite_cache.hpp"

#include "base/diagnostics.hpp"
#include "base/errors.hpp"

#include <string>

namespace facet_sqlite {

namespace {

// The plain pragma statements: their table-valued forms cost a short command tens of
// microseconds each to set up.
std::int64_t pragmaValue(const Database& db, std::string_view sql) {
    Statement stmt(db, sql);
    stmt.stepRow();
    return stmt.columnInt64(0);
}

} // namespace

PageCacheScope::PageCacheScope(const Database& db, std::int64_t kib, Bound bound) : db_(db) {
    const std::int64_t setting = pragmaValue(db, "PRAGMA cache_size");
    // A negative setting is a size in KiB, a positive one a number of pages.
    const std::int64_t current_kib =
        setting < 0 ? -setting : setting * pragmaValue(db, "PRAGMA page_size") / 1024;
    if (bound == Bound::atLeast ? current_kib >= kib : current_kib <= kib) {
        return;
    }
    db.exec("PRAGMA cache_size = " + std::to_string(-kib));
    previous_ = setting;
}

PageCacheScope::~PageCacheScope() {
    if (!previous_) {
        return;
    }
    try {
        db_.exec("PRAGMA cache_size = " + std::to_string(*previous_));
    } catch (const Failure&) {
        diagnostics::warning("restoring the page cache size failed");
    }
}

} // namespace facet_sqlite
