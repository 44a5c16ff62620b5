// printf and format whose cost is bounded by the length of what they may make (see
// client_sql_functions.hpp).
//
// SQLite's own printf repeats a "%c" once per unit of its precision even after its output has
// passed the length limit, and renders every digit of a "%g" or "%!f" precision before it trims
// the zeros it made: a call can spin for seconds between two virtual machine steps, where no
// hang-up check reaches it. The form here walks the format with SQLite 3.40.1's own rules and
// answers what SQLite's answers for every input, byte for byte: the same text, the same NULL
// where SQLite's accumulator refuses to grow past SQLITE_LIMIT_LENGTH (it models that
// accumulator's allocations, so the few bytes of slack its allocator rounds up to are honoured
// too), the same "string or blob too big" where that slack lets a result past the limit. It
// decides a refusal before it does the work, and writes long runs of one byte in bulk.
//
// Thread-safety: acts on the connection it is given, which belongs to the caller's thread; the
// functions keep no state between calls.
#pragma once

struct sqlite3;

namespace http_app {

// Registers "printf" and "format" on `handle`, replacing SQLite's own. Raises ExecFailed.
void installBoundedPrintf(sqlite3* handle);

} // namespace http_app
