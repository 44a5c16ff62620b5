#include "store/facet_sqlite_cache.hpp"

#include "base/errors.hpp"
#include "base/logging.hpp"

#include <string>

namespace facet_sqlite {

PageCacheScope::PageCacheScope(const Database& db, std::int64_t kib) : db_(db) {
    std::int64_t setting = 0;
    std::int64_t page_size = 0;
    {
        Statement stmt(db, "SELECT cache_size, page_size FROM pragma_cache_size, pragma_page_size");
        stmt.stepRow();
        setting = stmt.columnInt64(0);
        page_size = stmt.columnInt64(1);
    }
    // A negative setting is a size in KiB, a positive one a number of pages.
    const std::int64_t current_kib = setting < 0 ? -setting : setting * page_size / 1024;
    if (current_kib >= kib) {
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
        logging::warn("restoring the page cache size failed");
    }
}

} // namespace facet_sqlite
