// printf and format whose cost is bounded by the length of what they may make (see
// client_sql_functions.hpp).
//
// SQLite's own printf repeats a "%c" once per unit of its precision even after its output has
// passed the length limit, renders every digit of a "%g" or "%!f" precision before it trims the
// zeros it made, and makes all the output it can before a later conversion is refused: a call can
// spin for seconds between two virtual machine steps, where no hang-up check reaches it. The form
// here renders each conversion with SQLite's own formatter into SQLite's own accumulator, so the
// text, and the NULL or "string or blob too big" where the accumulator meets the length limit,
// are SQLite's. Its own code is where SQL printf reads differently from C's (arguments from SQL
// values, "*" from the argument list, "%c" of a text, "%n", the conversions that end the format)
// and where the cost is bounded: a call whose output cannot fit is refused before it makes
// anything, copies of a "%c" stop at the accumulator's first error, and a trimmed float's long
// precision is rendered with the digits that can show. A short output, which no limit can refuse,
// is made on the stack by the same formatter (sqlite3_snprintf) and no accumulator is allocated.
//
// Thread-safety: acts on the connection it is given, which belongs to the caller's thread; the
// functions keep no state between calls.
#pragma once

struct sqlite3;

namespace http_app {

// Registers "printf" and "format" on `handle`, replacing SQLite's own. Raises ExecFailed.
void installBoundedPrintf(sqlite3* handle);

} // namespace http_app
