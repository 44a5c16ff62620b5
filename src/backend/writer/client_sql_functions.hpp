// Forms of SQLite's text built-ins whose cost stays within a bound of their input, put on every
// connection the backend opens.
//
// The hang-up watch and the statement deadline act between virtual machine steps, never inside
// one function call, and several of SQLite's own built-ins cost far more than their input: a
// search that compares the needle at every offset of the haystack (instr, replace), a LIKE or
// GLOB matcher that backtracks over the text for every wildcard, a trim that walks its whole
// character set for every character it looks at, a printf that repeats a character once per unit
// of a precision it was given. One such call on a long value would hold a connection (and, on the
// writer, every write) for minutes after its client has gone. The forms here answer exactly what
// SQLite's own answer, in time linear in their input (printf and format: in the length of what
// they make, with one bound of their own on float digits). They are registered on the writer too:
// triggers and views that client SQL plants run there under the backend's own statements.
//
// instr, replace and trim live in client_sql_functions.cpp, LIKE and GLOB in
// client_sql_pattern.hpp (whose one bound that is not linear, on patterns full of '_' or classes,
// is described there), printf and format in client_sql_printf.hpp.
//
// Replacing like() and glob() costs client SQL one plan: SQLite turns a prefix pattern into an
// index range (`name GLOB 'abc*'`, `name LIKE 'abc%'` on a NOCASE index) only for its own
// functions, so such a query scans its table; the range written out (`name >= 'abc' AND name <
// 'abd'`) keeps the index. The backend's own statements had no such plan to lose.
//
// Thread-safety: registration acts on the connection it is given, which belongs to the caller's
// thread; the functions keep nothing between calls but what SQLite keeps with the statement.
#pragma once

#include "store/facet_sqlite.hpp"

namespace http_app {

// Registers the linear-time forms on `db`, replacing SQLite's built-ins of the same names. Call
// before any statement is prepared on it. Raises ExecFailed.
void installClientSqlFunctions(const facet_sqlite::Database& db);

} // namespace http_app
