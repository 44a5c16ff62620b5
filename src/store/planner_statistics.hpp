// Statistics for SQLite's query planner on the graph tables, kept by a maintenance step.
//
// Without statistics the planner takes any index on a column compared with "=" to be selective.
// The graph's relation index on workspace_id is not: most files hold one workspace or few, so a
// join it drives reads every relation of the workspace, whatever the rest of the statement
// selects (an edge pattern query with a condition on the source entity only, for one). With the
// row counts and distinct-value counts that ANALYZE records in sqlite_stat1, the planner sees that
// and starts from the entities instead. The statistics describe the data when they were taken, so
// they are taken again when a table's size has moved far from what they say.
//
// Thread-safety: acts on the connection it is given, which belongs to the caller's thread.
#pragma once

#include "store/facet_sqlite.hpp"

#include <string>
#include <vector>

namespace planner_statistics {

// Runs ANALYZE on each graph table (graph_entity, graph_relation, graph_relation_property) whose
// statistics are missing while it holds at least a thousand rows, or whose recorded row count is
// less than half or more than twice its row count now, and returns the names of the tables it
// analysed. A table below a thousand rows without statistics is left alone: the planner's
// defaults serve it. Must be called outside a transaction, on a connection that may write.
// Raises PrepareFailed, StepFailed, ExecFailed.
std::vector<std::string> refreshGraphStatistics(const facet_sqlite::Database& db);

} // namespace planner_statistics
