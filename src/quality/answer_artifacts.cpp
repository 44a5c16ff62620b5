#include "quality/answer_artifacts.hpp"

namespace answer_artifacts {

std::int64_t markWorkspaceLiveViewsStale(const facet_sqlite::Database& db,
                                         std::string_view workspace_id) {
    facet_sqlite::Statement stmt(db, sql::kMarkLiveViewsStaleSql);
    stmt.bindText(1, workspace_id);
    stmt.stepDone();
    return db.changes();
}

} // namespace answer_artifacts
