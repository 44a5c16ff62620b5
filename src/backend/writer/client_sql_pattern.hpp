// LIKE and GLOB in time bounded by their input, behind like() and glob() of the backend's
// connections (client_sql_functions.hpp).
//
// A pattern is matched by SQLite's own backtracking walk while it stays within what that walk
// spends on ordinary inputs; past that, by a segment matcher whose cost is known before it starts:
// the pattern's pieces between '%' ('*') found leftmost one after the other, a piece with '_' ('?')
// or character classes by a bit-parallel automaton costing one machine word per 64 pattern
// characters for each text character. When neither can finish within kPatternWorkLimit steps, the
// call fails as SQLite fails a pattern past its length limit ("LIKE or GLOB pattern too complex");
// below that, the answer is SQLite's. The patterns ordinary queries use (a literal, a literal
// prefix, suffix or infix of ASCII characters) are answered by a direct comparison or search,
// prepared once per statement.
//
// Thread-safety: match() keeps no state between calls; likeFunction keeps its prepared pattern
// with the statement that calls it, which belongs to one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string_view>

namespace http_app::client_sql_pattern {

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

// like(P, X[, E]) and glob(P, X), registered with the Kind as their user data: SQLite's checks
// and errors in SQLite's order, then match()'s answer.
void likeFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);

} // namespace http_app::client_sql_pattern
