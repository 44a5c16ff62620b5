/*
 * Runs a table of cache settings through PageCacheScope, each case on a fresh database. The
 * setting is read before, inside and after the scope, so a case shows both the size in force and
 * its return.
 */
#include "store/facet_sqlite_cache.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

using facet_sqlite::Database;
using facet_sqlite::PageCacheScope;
using test_support::scalar;

TEST(FacetSqlitePageCacheScope, GrowsForItsLifeAndPutsTheSettingBack) {
    struct Case {
        const char* name;
        const char* before; // the connection's setting when the scope starts
        std::int64_t request_kib;
        // SQLite reads a negative cache_size as KiB and a positive one as pages: 40000 pages are
        // 160000 KiB, above the 65536 requested, so 40000 stays.
        std::int64_t inside; // PRAGMA cache_size within the scope
    };
    // Page size 4096: 500 pages are 2000 KiB.
    const Case cases[] = {
        {"kib setting grows", "PRAGMA cache_size = -2000", 65536, -65536},
        {"page setting grows", "PRAGMA cache_size = 500", 65536, -65536},
        {"larger kib setting kept", "PRAGMA cache_size = -131072", 65536, -131072},
        {"larger page setting kept", "PRAGMA cache_size = 40000", 65536, 40000},
        {"equal size kept", "PRAGMA cache_size = 500", 2000, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const Database db = Database::open(dir.file("cache.sqlite"));
        db.exec("PRAGMA page_size = 4096");
        db.exec(c.before);
        const std::int64_t before = scalar(db, "PRAGMA cache_size");
        {
            const PageCacheScope scope(db, c.request_kib);
            EXPECT_EQ(scalar(db, "PRAGMA cache_size"), c.inside);
        }
        // Checked once the inner block has destroyed the scope.
        EXPECT_EQ(scalar(db, "PRAGMA cache_size"), before);
    }
}
