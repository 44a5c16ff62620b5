#include "quality/answer_artifacts.hpp"

namespace answer_artifacts {
namespace {

constexpr std::string_view kMarkLiveViewsStaleSql =
    "UPDATE loomcore_answer_artifacts SET lifecycle = 'stale', state = 'dirty', updated_at_unix = "
    "unixepoch() WHERE artifact_kind = 'live_answer_view' AND workspace_id = ?1 AND lifecycle NOT "
    "IN ('frozen', 'archived', 'deleted')";

} // namespace

std::int64_t markWorkspaceLiveViewsStale(const facet_sqlite::Database& db,
                                         std::string_view workspace_id) {
    facet_sqlite::Statement stmt(db, kMarkLiveViewsStaleSql);
    stmt.bindText(1, workspace_id);
    stmt.stepDone();
    return db.changes();
}

} // namespace answer_artifacts
