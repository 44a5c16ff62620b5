#include "quality/answer_artifacts.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

TEST(AnswerArtifacts, MarksOnlyTheWorkspacesOpenLiveViewsStale) {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    db.exec("INSERT INTO loomcore_answer_artifacts(artifact_id, slug, workspace_id, artifact_kind, "
            "public_label, lifecycle, state, updated_at_unix) VALUES "
            "('v1', 'v1', 'w', 'live_answer_view', 'L', 'active', 'fresh', 0),"
            "('v2', 'v2', 'w', 'live_answer_view', 'L', 'draft', 'fresh', 0),"
            "('v3', 'v3', 'w', 'live_answer_view', 'L', 'frozen', 'fresh', 0),"
            "('v4', 'v4', 'w', 'live_answer_view', 'L', 'archived', 'fresh', 0),"
            "('v5', 'v5', 'w', 'live_answer_view', 'L', 'deleted', 'fresh', 0),"
            "('s1', 's1', 'w', 'answer_snapshot', 'L', 'active', 'fresh', 0),"
            "('o1', 'o1', 'other', 'live_answer_view', 'L', 'active', 'fresh', 0)");
    EXPECT_EQ(answer_artifacts::markWorkspaceLiveViewsStale(db, "w"), 2);

    Statement rows(db, "SELECT artifact_id, lifecycle, state, updated_at_unix > 0 "
                       "FROM loomcore_answer_artifacts ORDER BY artifact_id");
    std::vector<std::string> seen;
    while (rows.step()) {
        seen.push_back(rows.columnText(0) + ":" + rows.columnText(1) + ":" + rows.columnText(2) +
                       ":" + rows.columnText(3));
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"o1:active:fresh:0", "s1:active:fresh:0",
                                        "v1:stale:dirty:1", "v2:stale:dirty:1", "v3:frozen:fresh:0",
                                        "v4:archived:fresh:0", "v5:deleted:fresh:0"}));
    // Runs after every fact write: it must find the views through an index.
    const test_support::IndexedPlan plans[] = {
        {std::string(answer_artifacts::sql::kMarkLiveViewsStaleSql), "loomcore_answer_artifacts",
         "loomcore_answer_artifacts_workspace_idx"},
    };
    test_support::expectIndexedPlans(db, plans);
}

} // namespace
