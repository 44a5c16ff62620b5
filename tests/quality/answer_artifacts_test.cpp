#include "quality/answer_artifacts.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace {

using answer_artifacts::LiveViewStaleCache;
using answer_artifacts::markWorkspaceLiveViewsStale;
using facet_sqlite::Database;
using facet_sqlite::Statement;
using test_support::errorOf;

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

// Views of every kind and lifecycle over several workspaces, all fresh at time 0.
constexpr const char* kViews =
    "INSERT INTO loomcore_answer_artifacts(artifact_id, slug, workspace_id, artifact_kind, "
    "public_label, lifecycle, state, updated_at_unix, agent_id, scope, payload_json) VALUES "
    "('v1', 'v1', 'w', 'live_answer_view', 'L', 'active', 'fresh', 0, NULL, NULL, '{}'),"
    "('v2', 'v2', 'w', 'live_answer_view', 'L', 'draft', 'fresh', 0, NULL, NULL, '{}'),"
    "('v3', 'v3', 'w', 'live_answer_view', 'L', 'frozen', 'fresh', 0, NULL, NULL, '{}'),"
    "('v4', 'v4', 'w', 'live_answer_view', 'L', 'archived', 'fresh', 0, NULL, NULL, '{}'),"
    "('v5', 'v5', 'w', 'live_answer_view', 'L', 'deleted', 'fresh', 0, NULL, NULL, '{}'),"
    "('v6', 'v6', 'w', 'live_answer_view', 'L', 'stale', 'dirty', 0, NULL, NULL, '{}'),"
    "('s1', 's1', 'w', 'answer_snapshot', 'L', 'active', 'fresh', 0, NULL, NULL, '{}'),"
    "('p1', 'p1', 'w', 'analysis_plan', 'L', 'active', 'fresh', 0, 'a', 's', '{}'),"
    "('f1', 'f1', 'frozen-only', 'live_answer_view', 'L', 'frozen', 'fresh', 0, NULL, NULL, '{}'),"
    "('f2', 'f2', 'frozen-only', 'live_answer_view', 'L', 'archived', 'fresh', 0, NULL, NULL, "
    "'{}'),"
    "('n1', 'n1', 'snapshots-only', 'answer_snapshot', 'L', 'draft', 'fresh', 0, NULL, NULL, "
    "'{}'),"
    "('c1', 'c1', 'W', 'live_answer_view', 'L', 'active', 'fresh', 0, NULL, NULL, '{}'),"
    "('o1', 'o1', 'other', 'live_answer_view', 'L', 'draft', 'fresh', 0, NULL, NULL, '{}')";

// Every row, with whether it was touched (updated_at_unix left 0) rather than the clock itself.
std::vector<std::string> artifactRows(const Database& db) {
    Statement rows(db, "SELECT artifact_id || ':' || workspace_id || ':' || artifact_kind || ':' "
                       "|| lifecycle || ':' || state || ':' || (updated_at_unix > 0) || ':' || "
                       "current_version FROM loomcore_answer_artifacts ORDER BY artifact_id");
    std::vector<std::string> out;
    while (rows.step()) {
        out.push_back(rows.columnText(0));
    }
    return out;
}

// The cached mark changes the same rows and counts the same as the uncached one, workspace by
// workspace, whether there is something to mark or not, and marks again what is already stale.
TEST(AnswerArtifacts, CachedMarkMatchesUncachedMark) {
    struct Case {
        const char* workspace;
        std::int64_t marked;
    };
    const Case cases[] = {
        {"w", 3},              // active, draft and the already stale view
        {"none", 0},           // no artifacts at all
        {"frozen-only", 0},    // only views the mark leaves alone
        {"snapshots-only", 0}, // only other kinds
        {"w", 3},              // again: stale views stay open to the mark
        {"W", 1},              // workspace ids are compared byte for byte
        {"", 0},
        {"other", 1},
    };
    Database plain = Database::openInMemory();
    Database cached = Database::openInMemory();
    LiveViewStaleCache cache(cached);
    for (Database* db : {&plain, &cached}) {
        db->applyStandaloneSchema();
        db->exec(kViews);
    }
    for (const Case& c : cases) {
        EXPECT_EQ(markWorkspaceLiveViewsStale(plain, c.workspace), c.marked) << c.workspace;
        EXPECT_EQ(markWorkspaceLiveViewsStale(cached, &cache, c.workspace), c.marked)
            << c.workspace;
        EXPECT_EQ(markWorkspaceLiveViewsStale(cached, nullptr, c.workspace), c.marked)
            << c.workspace;
        EXPECT_EQ(artifactRows(cached), artifactRows(plain)) << c.workspace;
    }
    EXPECT_EQ(artifactRows(cached), (std::vector<std::string>{
                                        "c1:W:live_answer_view:stale:dirty:1:1",
                                        "f1:frozen-only:live_answer_view:frozen:fresh:0:1",
                                        "f2:frozen-only:live_answer_view:archived:fresh:0:1",
                                        "n1:snapshots-only:answer_snapshot:draft:fresh:0:1",
                                        "o1:other:live_answer_view:stale:dirty:1:1",
                                        "p1:w:analysis_plan:active:fresh:0:1",
                                        "s1:w:answer_snapshot:active:fresh:0:1",
                                        "v1:w:live_answer_view:stale:dirty:1:1",
                                        "v2:w:live_answer_view:stale:dirty:1:1",
                                        "v3:w:live_answer_view:frozen:fresh:0:1",
                                        "v4:w:live_answer_view:archived:fresh:0:1",
                                        "v5:w:live_answer_view:deleted:fresh:0:1",
                                        "v6:w:live_answer_view:stale:dirty:1:1",
                                    }));
    EXPECT_TRUE(cached.inAutocommit());

    // Inside the caller's transaction the mark is the caller's to keep or drop.
    cached.exec("UPDATE loomcore_answer_artifacts SET lifecycle = 'active', state = 'fresh' "
                "WHERE artifact_id = 'o1'");
    cached.exec("BEGIN");
    EXPECT_EQ(markWorkspaceLiveViewsStale(cached, &cache, "other"), 1);
    cached.exec("ROLLBACK");
    EXPECT_EQ(test_support::scalar(cached, "SELECT lifecycle = 'active' FROM "
                                           "loomcore_answer_artifacts WHERE artifact_id = 'o1'"),
              1);
}

// With nothing to mark the cached mark only reads: it succeeds while another connection holds
// the write lock, and takes none that would keep other writers waiting.
TEST(AnswerArtifacts, CachedMarkWithNothingToMarkOnlyReads) {
    test_support::TempDir dir;
    Database db = Database::open(dir.file("views.sqlite"));
    db.applyStandaloneSchema();
    db.exec("PRAGMA journal_mode = WAL");
    db.exec(kViews);
    Database writer = Database::open(dir.file("views.sqlite"));
    LiveViewStaleCache cache(db);

    writer.exec("BEGIN IMMEDIATE");
    EXPECT_EQ(markWorkspaceLiveViewsStale(db, &cache, "none"), 0);
    EXPECT_EQ(markWorkspaceLiveViewsStale(db, &cache, "frozen-only"), 0);
    // A view to mark needs the write lock, as without the cache.
    EXPECT_EQ(errorOf([&] { markWorkspaceLiveViewsStale(db, &cache, "other"); }),
              Error::StepFailed);
    EXPECT_EQ(errorOf([&] { markWorkspaceLiveViewsStale(db, "other"); }), Error::StepFailed);
    writer.exec("COMMIT");
    EXPECT_EQ(markWorkspaceLiveViewsStale(db, &cache, "other"), 1);

    // Between calls the cache holds no read snapshot either: what another connection changes
    // after a call is seen by the next one.
    EXPECT_EQ(markWorkspaceLiveViewsStale(db, &cache, "none"), 0);
    ASSERT_TRUE(cache.probe.has_value());
    EXPECT_EQ(sqlite3_stmt_busy(cache.probe->raw()), 0);
    writer.exec("BEGIN IMMEDIATE; DELETE FROM loomcore_answer_artifacts WHERE artifact_id = 'o1';"
                "COMMIT");
    EXPECT_EQ(markWorkspaceLiveViewsStale(db, &cache, "other"), 0);

    // The probe finds its rows through the index alone.
    Statement plan(db, "EXPLAIN QUERY PLAN SELECT 1 FROM loomcore_answer_artifacts WHERE "
                       "artifact_kind = 'live_answer_view' AND workspace_id = ?1 AND lifecycle "
                       "NOT IN ('frozen', 'archived', 'deleted') LIMIT 1");
    std::string detail;
    while (plan.step()) {
        detail += plan.columnText(3) + "\n";
    }
    EXPECT_NE(detail.find("USING COVERING INDEX loomcore_answer_artifacts_workspace_idx"),
              std::string::npos)
        << detail;
}

// A cached statement the schema no longer compiles is reported as the uncached mark reports it;
// a cache of another connection is refused.
TEST(AnswerArtifacts, CachedMarkFailsLikeTheUncachedMark) {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    db.exec(kViews);
    LiveViewStaleCache cache(db);
    EXPECT_EQ(markWorkspaceLiveViewsStale(db, &cache, "w"), 3);

    Database other = Database::openInMemory();
    other.applyStandaloneSchema();
    EXPECT_EQ(errorOf([&] { markWorkspaceLiveViewsStale(other, &cache, "w"); }),
              Error::PrepareFailed);

    db.exec("DROP TABLE loomcore_answer_events; DROP TABLE loomcore_answer_artifacts");
    EXPECT_EQ(errorOf([&] { markWorkspaceLiveViewsStale(db, "w"); }), Error::PrepareFailed);
    EXPECT_EQ(errorOf([&] { markWorkspaceLiveViewsStale(db, &cache, "w"); }), Error::PrepareFailed);
    // A table that only lacks a column the mark sets fails the same way on both paths.
    db.exec("CREATE TABLE loomcore_answer_artifacts(artifact_id TEXT, workspace_id TEXT, "
            "artifact_kind TEXT, lifecycle TEXT, state TEXT)");
    db.exec("INSERT INTO loomcore_answer_artifacts VALUES "
            "('v1', 'w', 'live_answer_view', 'active', 'fresh')");
    EXPECT_EQ(errorOf([&] { markWorkspaceLiveViewsStale(db, "w"); }), Error::PrepareFailed);
    EXPECT_EQ(errorOf([&] { markWorkspaceLiveViewsStale(db, &cache, "w"); }), Error::PrepareFailed);
    db.exec("ALTER TABLE loomcore_answer_artifacts ADD COLUMN updated_at_unix INTEGER");
    EXPECT_EQ(markWorkspaceLiveViewsStale(db, &cache, "w"), 1);
}

} // namespace
