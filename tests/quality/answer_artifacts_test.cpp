/*
 * Checks how stored answer artifacts are marked stale, filed from legacy records, read, refreshed
 * and listed, against real SQLite databases. The stale mark runs both plain and through a cache
 * tied to one connection, and the two must change the same rows and fail alike. Candidates are
 * filed inside the caller's open transaction with foreign keys deferred, each under the first slug
 * that the table would accept. A refresh opens its own transaction, writes payload, version and
 * event together, and leaves nothing behind when it fails. Beside the behaviour, query plans are
 * compared, so that frequent statements keep their indexes.
 */
#include "quality/answer_artifacts.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace answer_artifacts_test {
namespace {

using answer_artifacts::LiveViewStaleCache;
using answer_artifacts::markWorkspaceLiveViewsStale;
using facet_sqlite::Database;
using facet_sqlite::Statement;
using test_support::errorOf;

// The rows cover several lifecycles, another kind and another workspace. The active and the draft
// view of w change, both to lifecycle stale and state dirty with a new time; frozen, archived and
// deleted views, the snapshot and the view of workspace other keep what they had.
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

    // The time is read as a comparison with 0, the value the rows were inserted with, so the
    // result does not depend on the clock.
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
        {std::string(answer_artifacts::sql::kHasLiveViewToMarkSql), "loomcore_answer_artifacts",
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
    // The version is part of the text because the mark must not move it: a view made stale stays
    // at version 1 here.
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
    // The counts are of rows updated, not of rows whose values change: v6 is stale from the start
    // and is counted with v1 and v2, and the same three are counted again in the second round.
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
    // The cache is tied to its connection here, before the tables exist. It can compile its
    // statements no earlier than the first mark, as they would not compile now.
    LiveViewStaleCache cache(cached);
    for (Database* db : {&plain, &cached}) {
        db->applyStandaloneSchema();
        db->exec(kViews);
    }
    for (const Case& c : cases) {
        EXPECT_EQ(markWorkspaceLiveViewsStale(plain, c.workspace), c.marked) << c.workspace;
        // This database is marked twice per case, through the cache and then with no cache at all.
        // Both calls count the same because a stale view is still open to the mark, and the rows
        // must still equal those of plain, which was marked once.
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
    // The view was put back to active first, so that the mark changes something the rollback can
    // undo; left stale, the row would read the same either way.
    EXPECT_EQ(markWorkspaceLiveViewsStale(cached, &cache, "other"), 1);
    cached.exec("ROLLBACK");
    EXPECT_EQ(test_support::scalar(cached, "SELECT lifecycle = 'active' FROM "
                                           "loomcore_answer_artifacts WHERE artifact_id = 'o1'"),
              1);
}

// With nothing to mark the cached mark only reads: it succeeds while another connection holds
// the write lock, and takes none that would keep other writers waiting.
TEST(AnswerArtifacts, CachedMarkWithNothingToMarkOnlyReads) {
    // Two connections have to share the data, which needs a file: a database opened in memory
    // belongs to its own connection. In WAL mode one can read while the other has a write
    // transaction open.
    test_support::TempDir dir;
    Database db = Database::open(dir.file("views.sqlite"));
    db.applyStandaloneSchema();
    db.exec("PRAGMA journal_mode = WAL");
    db.exec(kViews);
    Database writer = Database::open(dir.file("views.sqlite"));
    LiveViewStaleCache cache(db);

    // IMMEDIATE takes the write lock now rather than at the first write. With it held, a mark that
    // so much as started a write would fail, so the two zeros show that a read settled the
    // question.
    writer.exec("BEGIN IMMEDIATE");
    EXPECT_EQ(markWorkspaceLiveViewsStale(db, &cache, "none"), 0);
    EXPECT_EQ(markWorkspaceLiveViewsStale(db, &cache, "frozen-only"), 0);
    // A view to mark needs the write lock, as without the cache.
    EXPECT_EQ(errorOf([&] { markWorkspaceLiveViewsStale(db, &cache, "other"); }),
              Error::StepFailed);
    EXPECT_EQ(errorOf([&] { markWorkspaceLiveViewsStale(db, "other"); }), Error::StepFailed);
    writer.exec("COMMIT");
    // The same cache works after the failure: the mark that found the database locked goes through
    // once the other connection has committed.
    EXPECT_EQ(markWorkspaceLiveViewsStale(db, &cache, "other"), 1);

    // Between calls the cache holds no read snapshot either: what another connection changes
    // after a call is seen by the next one.
    EXPECT_EQ(markWorkspaceLiveViewsStale(db, &cache, "none"), 0);
    // SQLite calls a statement busy once it was stepped and has neither run to its end nor been
    // reset. A busy probe would keep its read snapshot open between calls, and db would go on
    // seeing the old rows.
    ASSERT_TRUE(cache.probe.has_value());
    EXPECT_EQ(sqlite3_stmt_busy(cache.probe->raw()), 0);
    writer.exec("BEGIN IMMEDIATE; DELETE FROM loomcore_answer_artifacts WHERE artifact_id = 'o1';"
                "COMMIT");
    // View o1 was marked stale just before, and stale views are still marked, so a count of 0 can
    // only mean that the deletion was seen.
    EXPECT_EQ(markWorkspaceLiveViewsStale(db, &cache, "other"), 0);

    // The probe finds its rows through the index alone.
    Statement plan(db, "EXPLAIN QUERY PLAN SELECT 1 FROM loomcore_answer_artifacts WHERE "
                       "artifact_kind = 'live_answer_view' AND workspace_id = ?1 AND lifecycle "
                       "NOT IN ('frozen', 'archived', 'deleted') LIMIT 1");
    std::string detail;
    while (plan.step()) {
        // Column 3 of EXPLAIN QUERY PLAN holds the readable detail. COVERING says that the index
        // alone answers the probe without a look at the table rows, so a column added to the
        // probe's condition but not to the index would break this.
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
    // The other database has the right tables and no views, so an uncached mark there would count
    // 0. The error comes from the connection: a statement belongs to the connection that compiled
    // it, and running it would act on db instead.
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
    // The columns that the probe reads are there and the row would match; what is missing is
    // updated_at_unix, which the update sets. The cached way must not report success because its
    // probe compiles.
    EXPECT_EQ(errorOf([&] { markWorkspaceLiveViewsStale(db, "w"); }), Error::PrepareFailed);
    EXPECT_EQ(errorOf([&] { markWorkspaceLiveViewsStale(db, &cache, "w"); }), Error::PrepareFailed);
    db.exec("ALTER TABLE loomcore_answer_artifacts ADD COLUMN updated_at_unix INTEGER");
    // The failures leave the cache usable. Once the column exists, the same cache marks the row,
    // with no new one needed.
    EXPECT_EQ(markWorkspaceLiveViewsStale(db, &cache, "w"), 1);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Artifacts from legacy records

namespace legacy {

using answer_artifacts::Candidate;
using test_support::lines;
using test_support::scalar;

// Letters are lowered and kept with the digits. Blanks, tabs, line breaks, _ and - make one
// separator however many follow each other, and none at either end. Other bytes vanish without
// leaving a separator, so Hello!World becomes one word and a two-byte é leaves nothing. When
// nothing is left the slug is artifact. The bound is 80 bytes.
TEST(ArtifactSlugs, SlugifyKeepsLettersDigitsAndOneSeparator) {
    const std::pair<std::string, std::string> cases[] = {
        {"Q3 Review \xE2\x80\x94 Final!", "q3_review_final"},
        {"  --Hello__World--  ", "hello_world"},
        {"Hello!World", "helloworld"},
        {"!?.,", "artifact"},
        {"", "artifact"},
        {"tab\there\nand\rthere\vx\fy", "tab_here_and_there_x_y"},
        {"_-_lead", "lead"},
        {"caf\xC3\xA9 Cr\xC3\xA8me", "caf_crme"},
        {std::string(200, 'a'), std::string(80, 'a')},
        // The bound counts bytes taken: a separator in 80th place is then trimmed.
        {std::string(79, 'b') + " c", std::string(79, 'b')},
        {std::string(79, 'b') + "c d", std::string(79, 'b') + "c"},
    };
    for (const auto& [label, slug] : cases) {
        EXPECT_EQ(answer_artifacts::slugify(label), slug) << label;
    }
}

// A scope belongs to a workspace when it equals the id or goes on with a colon after it; w1x
// therefore finds nothing although it starts with w1. The result is the id as the table holds it,
// so W1:x gives w1. Without a match MissingWorkspace is raised and no default steps in.
TEST(ArtifactSlugs, WorkspaceForScopeMatchesWholeIdsOnly) {
    Database db = test_support::schemaDb();
    for (const char* id : {"w1", "w1:team", "team_a", "ab", "aa"}) {
        db.exec(std::string("INSERT INTO workspaces(workspace_id) VALUES ('") + id + "')");
    }
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"w1", "w1"},
        {"w1:agent-7:plan", "w1"},
        // The longest id that is followed by ':' wins.
        {"w1:team:plan", "w1:team"},
        {"w1:team", "w1:team"},
        // Letters compare in either case after the id, as LIKE does.
        {"W1:x", "w1"},
        {"team_a:plan", "team_a"},
        // '_' and '%' inside an id are no wildcards.
        {"teamxa:plan", std::nullopt},
        {"w1x", std::nullopt},
        {"w", std::nullopt},
        {"", std::nullopt},
        {"default", std::nullopt},
    };
    for (const auto& [scope, workspace] : cases) {
        if (workspace) {
            EXPECT_EQ(answer_artifacts::workspaceForScope(db, scope), *workspace) << scope;
        } else {
            EXPECT_EQ(errorOf([&] { answer_artifacts::workspaceForScope(db, scope); }),
                      Error::MissingWorkspace)
                << scope;
        }
    }
    // Shows the literal match from the other side: this id holds a real %, which matches itself.
    // Taken as a wildcard it would let wz:x find this workspace.
    db.exec("INSERT INTO workspaces(workspace_id) VALUES ('w%')");
    EXPECT_EQ(answer_artifacts::workspaceForScope(db, "w%:x"), "w%");
    EXPECT_EQ(errorOf([&] { answer_artifacts::workspaceForScope(db, "wz:x"); }),
              Error::MissingWorkspace);
}

// The two hints look at the same members in a different order. The slug hint prefers name, then
// slug, then a label; the label prefers a label member and falls back to name. So slug s, label L
// and name N give N and L. Of a repeated member the first counts, and content that is no JSON
// object gives no hints instead of an error.
TEST(ArtifactSlugs, ContentHints) {
    struct Case {
        const char* content;
        std::optional<std::string> slug_hint;
        std::optional<std::string> label;
    };
    const Case cases[] = {
        {R"({"name":"Weekly Plan"})", "Weekly Plan", "Weekly Plan"},
        {R"({"slug":"s","label":"L","name":"N"})", "N", "L"},
        {R"({"public_label":"P","slug":"s"})", "s", "P"},
        // Blank strings and other types are passed over; the string is taken untrimmed.
        {R"({"name":" \t","slug":7,"label":" x "})", " x ", " x "},
        {R"({"name":"a","name":"b"})", "a", "a"},
        {R"({"other":"x"})", std::nullopt, std::nullopt},
        {R"(["name"])", std::nullopt, std::nullopt},
        {"plain words here", std::nullopt, std::nullopt},
        {R"({"name":"unterminated)", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto hints = answer_artifacts::parseProjectionContentMetadata(c.content);
        EXPECT_EQ(hints.slug_hint, c.slug_hint) << c.content;
        EXPECT_EQ(hints.label, c.label) << c.content;
    }
}

// A candidate of kind analysis_plan with a fixed state and payload. Workspace and scope both
// default to ws1, so a candidate for another workspace has to pass both, and the agent between
// them.
Candidate plan(std::string_view legacy_ref, std::string_view label,
               std::string_view workspace = "ws1", std::string_view agent = "agent-a",
               std::string_view scope = "ws1") {
    return Candidate{.kind = "analysis_plan",
                     .legacy_ref = legacy_ref,
                     .workspace_id = workspace,
                     .agent_id = agent,
                     .scope = scope,
                     .label = label,
                     .state = "active",
                     .lifecycle = "active",
                     .payload_json = "{}"};
}

std::vector<std::string> artifacts(const Database& db) {
    return lines(db, "SELECT artifact_id, slug, workspace_id, legacy_ref, public_label, "
                     "current_version FROM loomcore_answer_artifacts ORDER BY artifact_id");
}

class ArtifactUpsert : public ::testing::Test {
  protected:
    void SetUp() override {
        db.exec("INSERT INTO workspaces(workspace_id) VALUES ('ws1'), ('ws2')");
        db.exec("BEGIN IMMEDIATE; PRAGMA defer_foreign_keys = ON");
    }
    Database db = test_support::schemaDb();
};

// Both labels give the slug weekly_plan. The first candidate gets it and the second the next free
// one, weekly_plan__2. Run again, each finds its artifact by legacy reference and keeps its slug,
// so the numbers do not climb, and the version stays at 1.
TEST_F(ArtifactUpsert, FirstFreeSlugAndOwnArtifactKeepsIt) {
    answer_artifacts::upsertCandidate(db, plan("projection:a", "Weekly Plan"));
    answer_artifacts::upsertCandidate(db, plan("projection:b", "weekly-plan"));
    answer_artifacts::upsertCandidate(db, plan("projection:a", "Weekly Plan"));
    answer_artifacts::upsertCandidate(db, plan("projection:b", "weekly-plan"));
    EXPECT_EQ(artifacts(db),
              (std::vector<std::string>{
                  "'analysis_plan__weekly_plan'|'weekly_plan'|'ws1'|'projection:a'|'Weekly "
                  "Plan'|1",
                  "'analysis_plan__weekly_plan__2'|'weekly_plan__2'|'ws1'|'projection:b'|'weekly-"
                  "plan'|1"}));
    // An artifact without a legacy reference holds its slug against every candidate.
    db.exec("INSERT INTO loomcore_answer_artifacts(artifact_id, slug, workspace_id, agent_id, "
            "scope, artifact_kind, public_label, lifecycle, state) VALUES ('analysis_plan__x', "
            "'x', 'ws1', 'agent-a', 'ws1', 'analysis_plan', 'X', 'active', 'active')");
    // Asks for the slug without filing the candidate. The slot x is held by a row that no legacy
    // reference ties to a candidate, so the search goes on to x__2.
    EXPECT_EQ(answer_artifacts::slugForCandidate(db, plan("projection:c", "X")), "x__2");
}

TEST_F(ArtifactUpsert, SlugsTheTableWouldRefuseAreTaken) {
    // Another workspace holds the artifact id; another agent of the same workspace the slug.
    answer_artifacts::upsertCandidate(db, plan("projection:a1", "Weekly Plan"));
    // The slug is free in ws2, but the artifact id made of kind and slug is unique over all
    // workspaces and ws1 has it, so this one becomes number 2.
    answer_artifacts::upsertCandidate(
        db, plan("projection:b1", "Weekly Plan", "ws2", "agent-a", "ws2"));
    // In ws1 the slug weekly_plan belongs to agent-a, and the id with number 2 now belongs to ws2.
    // Both ways of being taken have to be checked for each number, which leaves 3.
    answer_artifacts::upsertCandidate(db, plan("projection:c1", "Weekly Plan", "ws1", "agent-b"));
    const std::vector<std::string> first = lines(
        db, "SELECT artifact_id, workspace_id, agent_id FROM loomcore_answer_artifacts ORDER BY 1");
    EXPECT_EQ(first, (std::vector<std::string>{
                         "'analysis_plan__weekly_plan'|'ws1'|'agent-a'",
                         "'analysis_plan__weekly_plan__2'|'ws2'|'agent-a'",
                         "'analysis_plan__weekly_plan__3'|'ws1'|'agent-b'",
                     }));
    // The second round must find each candidate in its old slot. A search that treated a
    // candidate's own row as taken would move it on to another number.
    for (const auto& c : {plan("projection:a1", "Weekly Plan"),
                          plan("projection:b1", "Weekly Plan", "ws2", "agent-a", "ws2"),
                          plan("projection:c1", "Weekly Plan", "ws1", "agent-b")}) {
        answer_artifacts::upsertCandidate(db, c);
    }
    EXPECT_EQ(lines(db, "SELECT artifact_id, workspace_id, agent_id FROM "
                        "loomcore_answer_artifacts ORDER BY 1"),
              first);
}

TEST_F(ArtifactUpsert, RenameMovesEventsAndKeepsVersionAndCreation) {
    answer_artifacts::upsertCandidate(db, plan("projection:a", "Weekly Plan"));
    // Values that a fresh row would not have, so a rename done by deleting and inserting anew
    // would show.
    db.exec("UPDATE loomcore_answer_artifacts SET current_version = 4, created_at_unix = 5");
    db.exec("INSERT INTO loomcore_answer_events(event_id, artifact_id, event_kind, signal_json) "
            "VALUES ('e1', 'analysis_plan__weekly_plan', 'answer_update_event', '{}')");
    // The same legacy reference with a new label: the row is found by the reference, and its slug
    // and id follow the label.
    Candidate renamed = plan("projection:a", "Monthly Plan");
    renamed.lifecycle = "archived";
    renamed.state = "done";
    answer_artifacts::upsertCandidate(db, renamed);
    EXPECT_EQ(lines(db, "SELECT artifact_id, slug, public_label, lifecycle, state, "
                        "current_version, created_at_unix FROM loomcore_answer_artifacts"),
              std::vector<std::string>{"'analysis_plan__monthly_plan'|'monthly_plan'|'Monthly "
                                       "Plan'|'archived'|'done'|4|5"});
    EXPECT_EQ(lines(db, "SELECT artifact_id FROM loomcore_answer_events"),
              std::vector<std::string>{"'analysis_plan__monthly_plan'"});
    // Deferred foreign keys are checked here; the commit would fail if an event still named the
    // old id.
    db.exec("COMMIT");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

TEST_F(ArtifactUpsert, RefusesWithoutWritingAnything) {
    // An artifact of ws2 that the refused candidates below must leave alone. The list taken after
    // it is compared once at the end, so it covers all three refusals.
    answer_artifacts::upsertCandidate(db, plan("graph_entity:20", "Q3", "ws2", "agent-a", "ws2"));
    const std::vector<std::string> before = artifacts(db);

    Candidate no_workspace = plan("projection:x", "X");
    no_workspace.workspace_id.reset();
    EXPECT_EQ(errorOf([&] { answer_artifacts::upsertCandidate(db, no_workspace); }),
              Error::MissingWorkspace);
    // The reference belongs to an artifact of another workspace: not taken over.
    EXPECT_EQ(
        errorOf([&] { answer_artifacts::upsertCandidate(db, plan("graph_entity:20", "Taken")); }),
        Error::WorkspaceMismatch);
    // The table's own checks.
    Candidate bad = plan("projection:y", "Y");
    bad.lifecycle = "gone";
    EXPECT_EQ(errorOf([&] { answer_artifacts::upsertCandidate(db, bad); }), Error::StepFailed);
    EXPECT_EQ(artifacts(db), before);
}

// workspaceForScope reads the workspace ids themselves (the scope is matched against each id as a
// prefix), one short row per workspace: no index can answer it.
TEST_F(ArtifactUpsert, HotStatementsUseTheirIndexes) {
    namespace sql = answer_artifacts::sql;
    // The slot statement is listed twice because it has to use two indexes: a slot can be held
    // through the artifact id, which is unique everywhere, or through workspace, kind and slug. If
    // either half lost its index, looking up a slot would scan the table.
    const test_support::IndexedPlan plans[] = {
        {std::string(sql::kSlotHoldersSql), "loomcore_answer_artifacts",
         "sqlite_autoindex_loomcore_answer_artifacts_1 (artifact_id=?)"},
        {std::string(sql::kSlotHoldersSql), "loomcore_answer_artifacts",
         "loomcore_answer_artifacts_workspace_uidx (workspace_id=? AND artifact_kind=? AND "
         "slug=?)"},
        {std::string(sql::kArtifactByLegacySql), "loomcore_answer_artifacts",
         "loomcore_answer_artifacts_legacy_uidx (legacy_ref=?)"},
        {std::string(sql::kUpdateByLegacySql), "loomcore_answer_artifacts",
         "loomcore_answer_artifacts_legacy_uidx (legacy_ref=?)"},
        {std::string(sql::kUpdateEventsArtifactIdSql), "loomcore_answer_events",
         "loomcore_answer_events_artifact_idx (artifact_id=?)"},
    };
    test_support::expectIndexedPlans(db, plans);
}

} // namespace legacy

namespace legacy {

// The writer keeps what its slug search learnt from one candidate to the next; a fresh writer per
// candidate searches from the first slot every time. Over a random run of candidates (few labels,
// two workspaces, renames, repeated references, an artifact of another workspace holding ids) both
// must leave the same table.
TEST(ArtifactWriter, RememberedSlotsGiveTheSameArtifactsAsAFreshSearch) {
    // The seed is fixed and the draws are reduced with %, not with a library distribution, whose
    // results may differ between standard libraries. The run is thus the same on each platform and
    // a failure can be repeated.
    std::mt19937 random(7);
    // Plan and plan! give the same slug and so compete for the same slots.
    const char* labels[] = {"Plan", "plan!", "Review", "Other"};
    const char* workspaces[] = {"ws1", "ws2"};
    const char* agents[] = {"agent-a", "agent-b"};
    struct Step {
        std::string ref;
        std::string label;
        std::string workspace;
        std::string agent;
        bool snapshot;
    };
    std::vector<Step> steps;
    for (int i = 0; i < 300; ++i) {
        const bool snapshot = random() % 4 == 0;
        const std::string workspace = workspaces[random() % 2];
        // 300 steps draw from 60 numbers per prefix, so references come back often, with other
        // labels and agents. That forces renames, which free slots that a remembered search might
        // pass over. Inside the braces the draws happen from left to right, which keeps the
        // sequence defined.
        steps.push_back(
            {(snapshot ? "graph_entity:" : "projection:") + std::to_string(random() % 60),
             labels[random() % 4], workspace, agents[random() % 2], snapshot});
    }
    const auto run = [&](bool remember) {
        Database db = test_support::schemaDb();
        // The preset row has the id of slot 2 but the slug x, so a search that looks at slugs
        // alone would run into it.
        db.exec("INSERT INTO workspaces(workspace_id) VALUES ('ws1'), ('ws2');"
                // Holds the ids of slot 2 of "plan" snapshots without a legacy reference.
                "INSERT INTO loomcore_answer_artifacts(artifact_id, slug, workspace_id, "
                "artifact_kind, public_label, lifecycle, state) VALUES "
                "('answer_snapshot__plan__2', 'x', 'ws2', 'answer_snapshot', 'X', 'frozen', "
                "'frozen');"
                "BEGIN IMMEDIATE; PRAGMA defer_foreign_keys = ON");
        // Lives across the whole run and carries what it learnt from step to step. In the fresh
        // run it is made but not used.
        answer_artifacts::CandidateWriter writer(db);
        for (const Step& step : steps) {
            // A reference always stays in the workspace it was first filed under.
            const std::string workspace =
                test_support::text(db, "SELECT COALESCE((SELECT workspace_id FROM "
                                       "loomcore_answer_artifacts WHERE legacy_ref = '" +
                                           step.ref + "'), '" + step.workspace + "')");
            // Filing a known reference under another workspace would raise WorkspaceMismatch, so
            // the drawn workspace counts only for a new reference.
            const Candidate c{.kind = step.snapshot ? "answer_snapshot" : "analysis_plan",
                              .legacy_ref = step.ref,
                              .workspace_id = workspace,
                              .agent_id = step.agent,
                              .scope = workspace,
                              .label = step.label,
                              .state = "s",
                              .lifecycle = "active",
                              .payload_json = "{}"};
            if (remember) {
                writer.upsert(c);
            } else {
                answer_artifacts::upsertCandidate(db, c);
            }
        }
        return lines(db, "SELECT artifact_id, slug, workspace_id, legacy_ref, public_label FROM "
                         "loomcore_answer_artifacts ORDER BY artifact_id");
    };
    const std::vector<std::string> fresh = run(false);
    // A guard on the test itself: two nearly empty tables would agree without proving anything.
    EXPECT_GT(fresh.size(), 60U);
    EXPECT_EQ(run(true), fresh);
}

} // namespace legacy

// ---------------------------------------------------------------------------------------------
// Reading, refreshing and listing

namespace refresh {

// Workspace acme: 3 live entities, 2 live relations and 1 deprecated, 5 facts; workspace other
// has rows of each kind that must never be counted for acme.
constexpr const char* kWorkspaceRows = R"sql(
INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, deprecated_at) VALUES
  (1, 'acme', 'T', 'a', NULL), (2, 'acme', 'T', 'b', NULL), (3, 'acme', 'T', 'c', NULL),
  (4, 'acme', 'T', 'gone', 7), (5, 'other', 'T', 'x', NULL);
INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, target_id,
    deprecated_at) VALUES
  (1, 'acme', 'r', 1, 2, NULL), (2, 'acme', 'r', 2, 3, NULL), (3, 'acme', 'r', 1, 3, 9),
  (4, 'other', 'r', 5, 5, NULL);
INSERT INTO agent_facts(id, schema_id, content, workspace_id) VALUES
  ('f1', 's', 'c', 'acme'), ('f2', 's', 'c', 'acme'), ('f3', 's', 'c', 'acme'),
  ('f4', 's', 'c', 'acme'), ('f5', 's', 'c', 'acme'), ('f6', 's', 'c', 'other');
INSERT INTO loomcore_answer_artifacts(artifact_id, slug, workspace_id, agent_id, scope,
    artifact_kind, public_label, lifecycle, state, current_version, payload_json, legacy_ref,
    updated_at_unix) VALUES
  ('lv1', 'lv1', 'acme', NULL, NULL, 'live_answer_view', 'Live', 'stale', 'dirty', 1, '{}', NULL, 0),
  ('snap1', 'snap1', 'acme', 'ag', 'acme:x', 'answer_snapshot', 'Snap', 'active', 's', 1,
   '{"a":1}', 'lg', 0),
  ('arch', 'arch', 'acme', NULL, NULL, 'live_answer_view', 'A', 'archived', 'old', 4, '{}', NULL,
   0);
)sql";

// Leaves out updated_at_unix, and the events query below leaves out created_at_unix, so results
// compare exactly whatever the clock says.
constexpr const char* kArtifactState =
    "SELECT artifact_id, lifecycle, state, current_version, payload_json FROM "
    "loomcore_answer_artifacts ORDER BY artifact_id";
constexpr const char* kEvents = "SELECT event_id, artifact_id, from_version, to_version, "
                                "signal_json FROM loomcore_answer_events ORDER BY event_id";

// A database of its own for each caller. View lv1 starts at version 1 and arch at 4, from which
// the refreshes below count on.
Database seeded() {
    Database db = test_support::schemaDb();
    db.exec(kWorkspaceRows);
    return db;
}

} // namespace refresh

TEST(AnswerArtifactRead, ReadsEveryColumnByTheExactId) {
    Database db = refresh::seeded();
    const auto snap = answer_artifacts::getArtifact(db, "snap1");
    ASSERT_TRUE(snap);
    const answer_artifacts::ArtifactRow expected{.artifact_id = "snap1",
                                                 .slug = "snap1",
                                                 .workspace_id = "acme",
                                                 .agent_id = "ag",
                                                 .scope = "acme:x",
                                                 .artifact_kind = "answer_snapshot",
                                                 .public_label = "Snap",
                                                 .lifecycle = "active",
                                                 .state = "s",
                                                 .current_version = 1,
                                                 .payload_json = R"({"a":1})",
                                                 .legacy_ref = "lg"};
    EXPECT_EQ(*snap, expected);
    const auto live = answer_artifacts::getArtifact(db, "lv1");
    ASSERT_TRUE(live);
    EXPECT_EQ(live->agent_id, std::nullopt);
    EXPECT_EQ(live->scope, std::nullopt);
    EXPECT_EQ(live->legacy_ref, std::nullopt);
    // Ids match as a whole and byte for byte, so letter case, a shorter id and a trailing blank
    // each miss. The last one would be snap1 if it were percent-decoded on the way.
    for (const char* unknown : {"SNAP1", "nope", "snap", "snap1 ", "snap%31"}) {
        EXPECT_EQ(answer_artifacts::getArtifact(db, unknown), std::nullopt) << unknown;
    }
    const test_support::IndexedPlan plans[] = {
        {std::string(answer_artifacts::sql::kGetArtifactSql), "loomcore_answer_artifacts",
         "sqlite_autoindex_loomcore_answer_artifacts_1"},
        {std::string(answer_artifacts::sql::kArtifactPayloadPlaceSql), "loomcore_answer_artifacts",
         "sqlite_autoindex_loomcore_answer_artifacts_1"},
    };
    test_support::expectIndexedPlans(db, plans);
}

TEST(AnswerArtifactRead, TellsThePayloadsBytesBeforeHandingOverTheRow) {
    Database db = refresh::seeded();
    // Eleven bytes, nine characters.
    db.exec(
        R"(UPDATE loomcore_answer_artifacts SET payload_json = '{"é":"ü"}' WHERE artifact_id = 'snap1')");
    std::vector<std::string> calls;
    std::optional<answer_artifacts::ArtifactRow> handed;
    const auto read = [&](std::string_view id) {
        calls.clear();
        return answer_artifacts::readArtifact(
            db, id, [&](std::uint64_t bytes) { calls.push_back("bytes " + std::to_string(bytes)); },
            [&](const answer_artifacts::ArtifactView& row) {
                calls.push_back("row");
                EXPECT_EQ(row.payload_json, R"({"é":"ü"})");
                // A second read on the same connection while the first one is handing over its
                // row. The view's texts must still hold afterwards, as they are compared with it.
                handed = answer_artifacts::getArtifact(db, row.artifact_id);
                EXPECT_EQ(row.slug, handed->slug);
                EXPECT_EQ(row.workspace_id, handed->workspace_id);
                EXPECT_EQ(row.agent_id, handed->agent_id);
                EXPECT_EQ(row.scope, handed->scope);
                EXPECT_EQ(row.legacy_ref, handed->legacy_ref);
                EXPECT_EQ(row.current_version, handed->current_version);
            });
    };
    EXPECT_TRUE(read("snap1"));
    // The size is in bytes as stored: é and ü take two each, and SQLite's length() of the text
    // would have said 9.
    EXPECT_EQ(calls, (std::vector<std::string>{"bytes 11", "row"}));
    // For an unknown id neither callback runs; the false result is the sole sign.
    EXPECT_FALSE(read("SNAP1"));
    EXPECT_TRUE(calls.empty());
    // A caller that gives up when told the size never gets the row.
    EXPECT_EQ(errorOf([&] {
                  // The callback raises once the size is known. The error passes through to the
                  // caller unchanged and the row callback stays uncalled, so a large payload can
                  // be turned down before it is handed over.
                  answer_artifacts::readArtifact(
                      db, "snap1", [](std::uint64_t) { raise(Error::ServerOverloaded); },
                      [&](const answer_artifacts::ArtifactView&) { calls.push_back("row"); });
              }),
              Error::ServerOverloaded);
    EXPECT_TRUE(calls.empty());
}

TEST(AnswerArtifactRead, CountsWithTheCallersStatementAndFailsWithoutARow) {
    Database db = refresh::seeded();
    // Entity 4 of acme has a deprecated_at and relation 3 as well, so 3 of 4 entities and 2 of 3
    // relations count.
    EXPECT_EQ(answer_artifacts::countRowsByWorkspace(
                  db, answer_artifacts::sql::kCountLiveEntitiesSql, "acme"),
              3);
    EXPECT_EQ(answer_artifacts::countRowsByWorkspace(
                  db, answer_artifacts::sql::kCountLiveRelationsSql, "acme"),
              2);
    EXPECT_EQ(
        answer_artifacts::countRowsByWorkspace(db, answer_artifacts::sql::kCountFactsSql, "other"),
        1);
    // COUNT(*) yields a row even when nothing is counted. A statement that yields none breaks what
    // the function expects and raises instead of passing for 0.
    EXPECT_EQ(errorOf([&] {
                  answer_artifacts::countRowsByWorkspace(
                      db, "SELECT 1 FROM agent_facts WHERE workspace_id = ?1", "none");
              }),
              Error::StepFailed);
    EXPECT_EQ(errorOf([&] {
                  answer_artifacts::countRowsByWorkspace(db, "SELECT COUNT(*) FROM nope", "w");
              }),
              Error::PrepareFailed);
    EXPECT_EQ(answer_artifacts::materializeWorkspacePayload(db, "acme"),
              R"({"workspace_id":"acme","graph_entities":3,"graph_relations":2,"facts":5})");
    EXPECT_EQ(answer_artifacts::materializeWorkspacePayload(db, "empty"),
              R"({"workspace_id":"empty","graph_entities":0,"graph_relations":0,"facts":0})");
}

// Each refresh counts the workspace anew, raises the version by one, sets lifecycle active and
// state refreshed, and adds an event. The event's id is made of kind, artifact id and new version,
// so lv1 going from 1 to 2 gives answer_update_event__lv1__2.
TEST(AnswerArtifactRefresh, MovesALiveViewOneVersionOnWithItsEvent) {
    Database db = refresh::seeded();
    auto row = answer_artifacts::refreshLiveAnswerView(db, "lv1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->current_version, 2);
    EXPECT_EQ(row->state, "refreshed");
    EXPECT_EQ(row->lifecycle, "active");
    EXPECT_EQ(row->payload_json,
              R"({"workspace_id":"acme","graph_entities":3,"graph_relations":2,"facts":5})");
    EXPECT_TRUE(db.inAutocommit());

    row = answer_artifacts::refreshLiveAnswerView(db, "lv1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->current_version, 3);
    // An archived view is refreshed like any other.
    ASSERT_TRUE(answer_artifacts::refreshLiveAnswerView(db, "arch"));

    EXPECT_EQ(
        test_support::lines(db, refresh::kEvents),
        (std::vector<std::string>{
            R"('answer_update_event__arch__5'|'arch'|4|5|'{"refresh":"explicit","to_version":5}')",
            R"('answer_update_event__lv1__2'|'lv1'|1|2|'{"refresh":"explicit","to_version":2}')",
            R"('answer_update_event__lv1__3'|'lv1'|2|3|'{"refresh":"explicit","to_version":3}')",
        }));
    EXPECT_EQ(test_support::text(db, "SELECT lifecycle || state || current_version FROM "
                                     "loomcore_answer_artifacts WHERE artifact_id = 'arch'"),
              "activerefreshed5");
}

// Files from before workspaces were required may hold views without workspace and, damaged, a
// NULL required text; the installed schema admits neither, so the old layout is built by hand.
TEST(AnswerArtifactRefresh, LegacyRowsKeepTheirPayloadAndNullTextsAreMissingRows) {
    Database db = Database::openInMemory();
    db.exec(R"sql(
CREATE TABLE loomcore_answer_artifacts (artifact_id TEXT PRIMARY KEY, slug TEXT,
    workspace_id TEXT, agent_id TEXT, scope TEXT, artifact_kind TEXT, public_label TEXT,
    lifecycle TEXT, state TEXT, current_version INTEGER, payload_json TEXT, legacy_ref TEXT,
    updated_at_unix INTEGER);
CREATE TABLE loomcore_answer_events (event_id TEXT PRIMARY KEY, artifact_id TEXT,
    event_kind TEXT, from_version INTEGER, to_version INTEGER, signal_json TEXT,
    created_at_unix INTEGER DEFAULT (unixepoch()));
INSERT INTO loomcore_answer_artifacts VALUES
  ('legacy', 'legacy', NULL, NULL, NULL, 'live_answer_view', 'L', 'active', 'x', 1,
   '{ "kept" : true }', NULL, 0),
  ('broken', NULL, 'w', NULL, NULL, 'live_answer_view', 'L', 'active', 'x', 1, '{}', NULL, 0);
INSERT INTO loomcore_answer_events(event_id, artifact_id, event_kind, signal_json) VALUES
  ('n', 'legacy', NULL, '{}');
)sql");
    // Without a workspace there is nothing to count, so the payload stays as it is, with its
    // blanks, instead of being written anew. The version and the event advance all the same.
    const auto row = answer_artifacts::refreshLiveAnswerView(db, "legacy");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->workspace_id, std::nullopt);
    EXPECT_EQ(row->current_version, 2);
    EXPECT_EQ(row->payload_json, R"({ "kept" : true })");
    EXPECT_EQ(test_support::scalar(db, "SELECT COUNT(*) FROM loomcore_answer_events WHERE "
                                       "event_id = 'answer_update_event__legacy__2'"),
              1);
    // The row exists but its slug is NULL, which a text member that is not optional cannot stand
    // for. Reading and refreshing both report it as missing.
    EXPECT_EQ(errorOf([&] { answer_artifacts::getArtifact(db, "broken"); }), Error::MissingRow);
    EXPECT_EQ(errorOf([&] { answer_artifacts::refreshLiveAnswerView(db, "broken"); }),
              Error::MissingRow);
    EXPECT_TRUE(db.inAutocommit());
    // One event without a kind fails the whole list, although the refresh above has just added a
    // complete one.
    EXPECT_EQ(errorOf([&] { answer_artifacts::listEvents(db, "legacy", 50); }), Error::MissingRow);
}

TEST(AnswerArtifactRefresh, FailuresRollBackAndLeaveTheConnectionInAutocommit) {
    struct Case {
        std::string label;
        std::string setup;
        std::string id;
        Error error;
    };
    // Each setup runs on freshly seeded rows. snap1 exists but is a snapshot, which gives an error
    // other than that for an unknown id, so a caller can tell the two apart.
    const std::vector<Case> cases = {
        {"unknown id", "", "nope", Error::MissingRow},
        {"letter case differs", "", "LV1", Error::MissingRow},
        {"another kind", "", "snap1", Error::ValueOutOfRange},
        // The guarded update changes no row, as when the version moved after the read: a trigger
        // that drops the update stands in for the other writer.
        {"update matched nothing",
         "CREATE TEMP TRIGGER skip BEFORE UPDATE OF current_version ON loomcore_answer_artifacts "
         "BEGIN SELECT RAISE(IGNORE); END",
         "lv1", Error::StepFailed},
        // The event insert fails after the update: the update must go too.
        {"event refused",
         "CREATE TEMP TRIGGER refuse BEFORE INSERT ON loomcore_answer_events BEGIN SELECT "
         "RAISE(ABORT, 'no'); END",
         "lv1", Error::StepFailed},
        {"count fails", "DROP TABLE agent_facts", "lv1", Error::PrepareFailed},
        // The new event's id is held by another workspace's artifact (a bundle may carry any
        // event id): replacing it would take that artifact's history away.
        {"event id held in another workspace",
         "INSERT INTO loomcore_answer_artifacts(artifact_id, slug, workspace_id, artifact_kind, "
         "public_label, lifecycle, state, payload_json) VALUES ('ov', 'ov', 'other', "
         "'live_answer_view', 'O', 'active', 's', '{}'); INSERT INTO loomcore_answer_events("
         "event_id, artifact_id, event_kind, from_version, to_version, signal_json) VALUES "
         "('answer_update_event__lv1__2', 'ov', 'answer_update_event', 1, 2, '{}')",
         "lv1", Error::WorkspaceMismatch},
    };
    for (const Case& c : cases) {
        Database db = refresh::seeded();
        if (!c.setup.empty()) {
            db.exec(c.setup);
        }
        const auto before = test_support::lines(db, refresh::kArtifactState);
        const auto events_before = test_support::lines(db, refresh::kEvents);
        EXPECT_EQ(errorOf([&] { answer_artifacts::refreshLiveAnswerView(db, c.id); }), c.error)
            << c.label;
        EXPECT_TRUE(db.inAutocommit()) << c.label;
        // For the cases that fail after the update this proves the rollback: version, state and
        // payload of lv1 are again those from before.
        EXPECT_EQ(test_support::lines(db, refresh::kArtifactState), before) << c.label;
        EXPECT_EQ(test_support::lines(db, refresh::kEvents), events_before) << c.label;
    }
    // Inside a caller's transaction the refresh cannot begin its own and changes nothing.
    Database db = refresh::seeded();
    // SQLite has no nested BEGIN, so the refresh fails with ExecFailed and leaves the caller's
    // transaction open; the ROLLBACK below would fail otherwise.
    db.exec("BEGIN");
    EXPECT_EQ(errorOf([&] { answer_artifacts::refreshLiveAnswerView(db, "lv1"); }),
              Error::ExecFailed);
    db.exec("ROLLBACK");
}

TEST(AnswerArtifactEvents, NewestFirstThenByVersionThenByEventIdWithinALimit) {
    Database db = refresh::seeded();
    // Second 200 has versions 9 and 10, which a descending sort by id text would turn round;
    // second 100 has versions 2 and 1 and one event without a version; x9 is the newest of all but
    // belongs to another artifact and must not appear.
    db.exec(R"sql(
INSERT INTO loomcore_answer_events(event_id, artifact_id, event_kind, from_version, to_version,
    signal_json, created_at_unix) VALUES
  ('e1', 'lv1', 'answer_update_event', NULL, 1, '{"k":1}', 100),
  ('e2', 'lv1', 'answer_update_event', 1, 2, '{}', 100),
  ('e0', 'lv1', 'answer_update_event', 2, NULL, '{}', 50),
  ('lv1__v9', 'lv1', 'answer_update_event', 8, 9, '{}', 200),
  ('lv1__v10', 'lv1', 'answer_update_event', 9, 10, '{}', 200),
  ('e3', 'lv1', 'answer_update_event', 2, NULL, '{}', 100),
  ('x9', 'snap1', 'answer_update_event', 1, 2, '{}', 500);
)sql");
    const auto ids = [&](std::string_view id, std::uint64_t limit) {
        std::vector<std::string> out;
        for (const auto& row : answer_artifacts::listEvents(db, id, limit)) {
            out.push_back(row.event_id);
        }
        return out;
    };
    // Versions 10 and 9 of one second by version, not by their ids' text; a missing version
    // after the others.
    EXPECT_EQ(ids("lv1", 50),
              (std::vector<std::string>{"lv1__v10", "lv1__v9", "e2", "e1", "e3", "e0"}));
    EXPECT_EQ(ids("lv1", 1), (std::vector<std::string>{"lv1__v10"}));
    // An id in other letter case is another id, and an artifact without events gives an empty
    // list, not an error.
    EXPECT_EQ(ids("LV1", 50), (std::vector<std::string>{}));
    const auto all = answer_artifacts::listEvents(db, "lv1", 500);
    ASSERT_EQ(all.size(), 6U);
    const answer_artifacts::EventRow e1{.event_id = "e1",
                                        .artifact_id = "lv1",
                                        .event_kind = "answer_update_event",
                                        .from_version = std::nullopt,
                                        .to_version = 1,
                                        .signal_json = R"({"k":1})",
                                        .created_at_unix = 100};
    EXPECT_EQ(all[3], e1);
    EXPECT_EQ(all[5].to_version, std::nullopt);
    const test_support::IndexedPlan plans[] = {
        // The index orders by time; only events of one second are sorted by version and id,
        // bounded by the limit.
        {std::string(answer_artifacts::sql::kListEventsSql), "loomcore_answer_events",
         "loomcore_answer_events_artifact_idx", true},
    };
    test_support::expectIndexedPlans(db, plans);
}
} // namespace answer_artifacts_test
