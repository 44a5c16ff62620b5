// printf and format with SQLite's own answers, at a cost linear in their input and in what they
// make (see client_sql_functions.hpp).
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
//   - a run of "%c" copies goes in with one growth, which the accumulator refuses before it
//     allocates where the run does not fit the limit, where SQLite's own grows one copy at a
//     time, each growth past half the limit possibly moving the whole text. Where the spare room
//     of a block SQLite's own grew to on the way would have held the text at the limit or past
//     it, the answer may differ: NULL where SQLite's own answers the text or "string or blob too
//     big", or the other way round;
//   - a float whose trailing zeros are trimmed ("%g" and "%G" without "#", "%f", "%e" and "%E"
//     with "!") renders every digit of its precision however few it keeps: one call may ask for
//     2^24 such digits in all, each precision counted whole (an infinity renders none). Past
//     that it fails with "printf() or format() float precisions too large", as a LIKE too complex
//     fails, unless the float that passes it has a precision and width beyond the limit, whose
//     buffer SQLite's own refuses (NULL), as this form then does.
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
