// printf and format whose cost is bounded by the length of what they may make (see
// client_sql_functions.hpp).
//
// SQLite's own printf repeats a "%c" once per unit of its precision even after its output has
// passed the length limit, and renders every digit of a "%g" or "%!f" precision before it trims
// the zeros it made: a call can spin for seconds between two virtual machine steps, where no
// hang-up check reaches it. The form here walks the format with SQLite 3.40.1's own rules and
// answers what SQLite's answers, byte for byte: the same text, the same NULL where SQLite's
// accumulator refuses to grow past SQLITE_LIMIT_LENGTH (it models that accumulator's growth
// with the sizes SQLite's allocator reports, so the few bytes of slack past a limit that is not
// a multiple of 8 are honoured too), the same "string or blob too big" where that slack lets a
// result past the limit. It decides a refusal before it does the work: a repeated character or
// a run of zeros is sized, not looped over, and an output past a mebibyte is measured before a
// byte of it is written, so a call that ends refused touches no more memory than that.
//
// Thread-safety: acts on the connection it is given, which belongs to the caller's thread; the
// functions keep no state between calls.
#pragma once

struct sqlite3;

namespace http_app {

// Registers "printf" and "format" on `handle`, replacing SQLite's own. Raises ExecFailed.
void installBoundedPrintf(sqlite3* handle);

} // namespace http_app
