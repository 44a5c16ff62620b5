// Answer artifacts: the stored analysis plans, live answer views, answer snapshots and evidence
// packs of `loomcore_answer_artifacts`. For now only the staleness mark that every fact write
// sets on its workspace's live views lives here; the rest of the artifact subsystem joins it.
//
// Functions run on the caller's connection and thread, inside the caller's transaction when one
// is open (none is opened here), and raise `Failure`.
#pragma once

#include "store/facet_sqlite.hpp"

#include <cstdint>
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

} // namespace answer_artifacts
