#include "quality/answer_artifacts.hpp"

#include "base/errors.hpp"
#include "store/collections_sqlite.hpp"

#include <optional>
#include <string_view>
#include <utility>

namespace answer_artifacts {
namespace {

using facet_sqlite::Statement;

// Exactly the rows the mark's WHERE clause selects.
constexpr std::string_view kHasLiveViewToMarkSql =
    "SELECT 1 FROM loomcore_answer_artifacts WHERE artifact_kind = 'live_answer_view' AND "
    "workspace_id = ?1 AND lifecycle NOT IN ('frozen', 'archived', 'deleted') LIMIT 1";

using Slot = std::optional<Statement> LiveViewStaleCache::*;

// Runs `run` on the cached statement of `slot`, prepared on its first use.
template <typename Run>
auto withCached(const facet_sqlite::Database& db, LiveViewStaleCache& cache, Slot slot,
                std::string_view sql, Run&& run) {
    std::optional<Statement>& cached = cache.*slot;
    if (!cached) {
        cached.emplace(db, sql);
    }
    return collections_sqlite::withLeasedStatement(db, &*cached, sql, std::forward<Run>(run));
}

} // namespace

std::int64_t markWorkspaceLiveViewsStale(const facet_sqlite::Database& db,
                                         std::string_view workspace_id) {
    facet_sqlite::Statement stmt(db, sql::kMarkLiveViewsStaleSql);
    stmt.bindText(1, workspace_id);
    stmt.stepDone();
    return db.changes();
}

std::int64_t markWorkspaceLiveViewsStale(const facet_sqlite::Database& db,
                                         LiveViewStaleCache* cache, std::string_view workspace_id) {
    if (cache == nullptr) {
        return markWorkspaceLiveViewsStale(db, workspace_id);
    }
    // A statement of another connection would read and write that database instead.
    if (!cache->belongsTo(db)) {
        raise(Error::PrepareFailed, "live view cache belongs to another connection");
    }
    const bool any = withCached(db, *cache, &LiveViewStaleCache::probe, kHasLiveViewToMarkSql,
                                [&](Statement& stmt) {
                                    stmt.bindText(1, workspace_id);
                                    return stmt.step();
                                });
    if (!any) {
        return 0;
    }
    return withCached(db, *cache, &LiveViewStaleCache::mark, sql::kMarkLiveViewsStaleSql,
                      [&](Statement& stmt) {
                          stmt.bindText(1, workspace_id);
                          stmt.stepDone();
                          return db.changes();
                      });
}

} // namespace answer_artifacts
