// printf and format whose cost is bounded by the length of what they may make (see
// client_sql_functions.hpp).
//
// Thread-safety: acts on the connection it is given, which belongs to the caller's thread.
#pragma once

struct sqlite3;

namespace http_app {

// Registers "printf" and "format" on `handle`, replacing SQLite's own. Raises ExecFailed.
void installBoundedPrintf(sqlite3* handle);

} // namespace http_app
