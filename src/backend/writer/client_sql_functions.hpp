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
// they make, refused up front as SQLite would refuse it). They are registered on the writer too:
// triggers and views that client SQL plants run there under the backend's own statements.
//
// The one bound that is not linear: a LIKE or GLOB pattern whose pieces between '%' ('*') hold
// '_' ('?') or character classes is matched by a bit-parallel automaton costing one machine word
// per 64 pattern characters for each text character. When neither SQLite's own backtracking nor
// that automaton can finish within kPatternWorkLimit steps, the call fails as SQLite fails a
// pattern past its length limit ("LIKE or GLOB pattern too complex"); below that, the answer is
// SQLite's.
//
// Thread-safety: registration acts on the connection it is given, which belongs to the caller's
// thread; the functions keep no state between calls.
#pragma once

#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <string_view>

namespace http_app {

// Registers the linear-time forms on `db`, replacing SQLite's built-ins of the same names. Call
// before any statement is prepared on it. Raises ExecFailed.
void installClientSqlFunctions(const facet_sqlite::Database& db);

// The LIKE and GLOB matcher behind like() and glob(), apart so that its two halves can be tested
// against SQLite's own.
namespace client_sql_pattern {

// The work one call may do, in steps of either matcher (about a nanosecond each).
inline constexpr std::uint64_t kPatternWorkLimit = std::uint64_t{1} << 28;

enum class Kind { Like, Glob };
enum class Outcome { NoMatch, Match, TooComplex };

// Whether `text` matches `pattern` as SQLite's like(pattern, text[, escape]) or glob(pattern,
// text) would say. Both are read up to their first NUL byte, as SQLite reads them; `escape` is
// the escape character's value (0: none; it must already be checked to be one character).
// `backtrack_steps` is what SQLite's own backtracking may spend before the segment matcher, whose
// cost is bounded in advance, takes over (0 makes the segment matcher answer alone).
Outcome match(std::string_view pattern, std::string_view text, Kind kind, std::uint32_t escape,
              std::uint64_t backtrack_steps);

// The backtracking allowance like() and glob() give for a pattern and text of these lengths: what
// SQLite's own matcher spends on ordinary inputs.
std::uint64_t backtrackAllowance(std::size_t pattern_bytes, std::size_t text_bytes);

} // namespace client_sql_pattern

} // namespace http_app
