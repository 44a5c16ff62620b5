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

// Marks every live answer view of `workspace_id` stale and dirty, except those that are frozen,
// archived or deleted, and returns how many rows changed. Raises PrepareFailed, BindFailed,
// StepFailed.
std::int64_t markWorkspaceLiveViewsStale(const facet_sqlite::Database& db,
                                         std::string_view workspace_id);

} // namespace answer_artifacts
