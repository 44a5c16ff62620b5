// What client SQL may not call, refused wherever else it could still run, and FTS5's ranking in a
// form whose cost stays within its input's; put on every connection the backend opens.
//
// The policy (client_sql_policy.hpp) refuses a function when client SQL, or a trigger or view a
// client made, names it in a statement being prepared. A client can also leave an expression
// where the backend's own statements evaluate it with no trigger or view in between: a generated
// column, a DEFAULT, a CHECK, an index's expression or WHERE clause, an FTS4 table's compress
// function. ALTER TABLE ADD COLUMN shows the authorizer nothing of the expression it adds, and a
// client may drop and recreate any table. So the functions SQLite finds by name are replaced here
// by ones that fail whenever they run, with the policy's own words ("not authorized to use
// function: json_patch"); the backend's own statements never call them. They keep the built-ins'
// determinism, so a schema that already names them still loads and every other table stays usable.
//
// Full-text functions are found through their table instead (a call whose first argument is a
// full-text table's column gets that table's own), and FTS5 runs one for its hidden rank column
// without any call in the statement: ORDER BY rank, rank MATCH 'highlight(...)', or a rank a
// client configured into the table. FTS5's built-in auxiliary functions read a row's matches
// through its instance list, which FTS5 builds by scanning every phrase of the query for each
// match: a MATCH of 2,000 copies of a term over a row of 2,000 tokens took half a minute in one
// call. So FTS5's bm25 is replaced by one that gives the same doubles from each phrase's own
// positions, at a cost linear in the matches, and its highlight and snippet by refusals. FTS3's
// offsets, matchinfo and snippet cannot be replaced (FTS3 has no interface for its functions), and
// need none: neither a column nor an index of an ordinary table can hand one a full-text table's
// column (no subquery is allowed there), so they run only where a statement names them, and the
// policy refuses them there.
//
// Thread-safety: installation acts on the connection it is given, which belongs to the caller's
// thread; the functions keep no state between statements.
#pragma once

#include "store/facet_sqlite.hpp"

#include <sqlite3.h>

#include <span>
#include <string_view>

namespace http_app {

// Puts the refusals and FTS5's bm25 above on `db`. Call before any statement is prepared on it.
// Raises ExecFailed.
void installClientSqlRefusals(const facet_sqlite::Database& db);

// The functions refused whenever they run, by name; the policy refuses each of them too.
std::span<const std::string_view> functionsRefusedWhereverTheyRun();

// FTS5's interface on `handle` (handed only to a pointer bound from C, which SQL cannot bind);
// null when the library has no FTS5.
fts5_api* fts5Api(sqlite3* handle);

} // namespace http_app
