// printf and format with SQLite's own answers, at a cost that follows what they make (see
// client_sql_functions.hpp).
//
// Each conversion is rendered by SQLite's own formatter into SQLite's own accumulator
// (sqlite3_str_new under the connection's length limit), so the text, and the NULL or "string or
// blob too big" where the accumulator meets the limit, are SQLite's. Its own code is where SQL
// printf reads differently from C's (arguments from SQL values, "*" from the argument list, "%c"
// of a text, "%n", the conversions that end the format) and where SQLite's own spends more than
// it makes, which could hold a connection between two virtual machine steps, where no hang-up
// check reaches it:
//   - the call stops at the accumulator's first error, where SQLite's own walks on and repeats a
//     "%c" once per unit of its precision;
//   - a run of "%c" copies that no block within the limit can hold is refused at once, where
//     SQLite's own grows by one copy at a time past half the limit;
//   - a float whose trailing zeros are trimmed ("%g" without "#", or with "!") is rendered with
//     the digits that can show, not every digit of a long precision; and one call may ask for
//     at most 2^24 such digits in all, each precision counted up to 8,192. Past that it fails
//     with "printf() or format() float precisions too large", as a LIKE too complex fails: that
//     many conversions each take as long as their precision however little they make.
// A short output, which no limit can refuse, is made on the stack by the same formatter
// (sqlite3_snprintf) and no accumulator is allocated.
//
// Thread-safety: acts on the connection it is given, which belongs to the caller's thread; the
// functions keep no state between calls.
#pragma once

struct sqlite3;

namespace http_app {

// Registers "printf" and "format" on `handle`, replacing SQLite's own. Raises ExecFailed.
void installBoundedPrintf(sqlite3* handle);

} // namespace http_app
