// The command-line tool's result output and the row counter of its bootstrap command.
//
// Each command prints one result on standard output; nothing here writes to standard error.
#pragma once

#include "facet_sqlite.hpp"

#include <cstdint>
#include <string_view>

namespace tool {

// Writes `line` and "\n" to standard output, unbuffered, and flushes. Raises WriteFailed.
void writeStdout(std::string_view line);

// "SELECT COUNT(*) FROM <table>". The name is spliced verbatim, so callers pass only names from
// their own fixed set. Raises InvalidArguments for a name that is not a table.
std::int64_t countRows(const facet_sqlite::Database& db, std::string_view table);

} // namespace tool
