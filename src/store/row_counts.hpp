// Row counts of the tables the programs report on. The table name is spliced into the counting
// statement, so only the names of this fixed set can ever reach it.
//
// Stateless; one connection, one thread at a time.
#pragma once

#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace row_counts {

enum class CountedTable {
    graph_entity,
    graph_relation,
    agent_facts,
    search_documents,
    queue_registry
};

std::string_view countedTableName(CountedTable table) noexcept;
// The counted table of that name; nothing for any other name.
std::optional<CountedTable> countedTableByName(std::string_view name) noexcept;

// "SELECT COUNT(*) FROM <table>". Raises PrepareFailed (the table is missing) or StepFailed.
std::int64_t countRows(const facet_sqlite::Database& db, CountedTable table);

} // namespace row_counts
