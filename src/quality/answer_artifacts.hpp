// Answer artifacts: the stored analysis plans, live answer views, answer snapshots and evidence
// packs of `loomcore_answer_artifacts`. For now only the staleness mark that every fact write
// sets on its workspace's live views lives here; the rest of the artifact subsystem joins it.
//
// Functions run on the caller's connection and thread, inside the caller's transaction when one
// is open (none is opened here), and raise `Failure`.
#pragma once

#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace answer_artifacts {

// The texts of the statements whose query plans the tests check; the module runs exactly these.
namespace sql {

inline constexpr std::string_view kMarkLiveViewsStaleSql =
    "UPDATE loomcore_answer_artifacts SET lifecycle = 'stale', state = 'dirty', updated_at_unix = "
    "unixepoch() WHERE artifact_kind = 'live_answer_view' AND workspace_id = ?1 AND lifecycle NOT "
    "IN ('frozen', 'archived', 'deleted')";

} // namespace sql

// Marks every live answer view of `workspace_id` stale and dirty, except those that are frozen,
// archived or deleted, and returns how many rows changed. Raises PrepareFailed, BindFailed,
// StepFailed.
std::int64_t markWorkspaceLiveViewsStale(const facet_sqlite::Database& db,
                                         std::string_view workspace_id);

// The staleness mark's statements kept on one connection, for a writer that marks after every
// fact write: a read-only probe for a view to mark and the mark itself, each prepared on first
// use. Belongs to the connection it was made for and to that connection's thread; must not
// outlive the connection. Holds no transaction or lock between calls.
class LiveViewStaleCache {
  public:
    // Prepares nothing yet, so it may be made before the schema is installed.
    explicit LiveViewStaleCache(const facet_sqlite::Database& db) noexcept
        : connection_(db.handle()) {}
    LiveViewStaleCache(const LiveViewStaleCache&) = delete;
    LiveViewStaleCache& operator=(const LiveViewStaleCache&) = delete;

    bool belongsTo(const facet_sqlite::Database& db) const { return db.handle() == connection_; }

    // Empty until first used.
    std::optional<facet_sqlite::Statement> probe;
    std::optional<facet_sqlite::Statement> mark;

  private:
    sqlite3* connection_ = nullptr;
};

// The same mark with an optional cache (nullptr: the uncached mark above). With a cache the
// workspace is first probed for a view the mark would change, through the index on (workspace,
// kind, lifecycle), and the UPDATE runs only when there is one: a workspace without open live
// views, the usual case, costs one indexed read and takes no write lock, so it neither waits for
// nor fails on another connection's write lock as the uncached UPDATE does. The rows changed and
// the count returned are those of the uncached mark; when nothing is marked the connection's
// change count (sqlite3_changes) keeps the value of the statement before. Other errors are those
// of the uncached mark: a text the schema no longer compiles is PrepareFailed (without the cache,
// the first mark after another connection made such a change fails as StepFailed instead). A
// cache made for another connection raises PrepareFailed before the database is touched.
std::int64_t markWorkspaceLiveViewsStale(const facet_sqlite::Database& db,
                                         LiveViewStaleCache* cache, std::string_view workspace_id);

} // namespace answer_artifacts
