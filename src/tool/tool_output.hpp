// The command-line tool's result output and the row counter of its bootstrap command.
//
// Each command prints one result on standard output; nothing here writes to standard error.
#pragma once

#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <string_view>

namespace tool {

// Writes `line` and "\n" to standard output, unbuffered, and flushes. Raises WriteFailed.
void writeStdout(std::string_view line);

// "SELECT COUNT(*) FROM <table>" for one of the tables the tool reports on (graph_entity,
// graph_relation, agent_facts, search_documents, queue_registry). Raises InvalidArguments for any
// other name and for a table that does not exist.
std::int64_t countRows(const facet_sqlite::Database& db, std::string_view table);

} // namespace tool
