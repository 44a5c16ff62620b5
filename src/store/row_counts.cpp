/*
 * Translates between an enum of tables and their SQL names through one array searched in either
 * direction, and builds the counting query from the name found.
 */
#include "store/row_counts.hpp"

#include "base/errors.hpp"

#include <array>
#include <string>
#include <utility>

namespace row_counts {
namespace {

// A new enumerator needs an entry here and a larger array size, since both lookups know only these
// pairs.
constexpr std::array<std::pair<CountedTable, std::string_view>, 5> kTables{{
    {CountedTable::graph_entity, "graph_entity"},
    {CountedTable::graph_relation, "graph_relation"},
    {CountedTable::agent_facts, "agent_facts"},
    {CountedTable::search_documents, "search_documents"},
    {CountedTable::queue_registry, "queue_registry"},
}};

} // namespace

std::string_view countedTableName(CountedTable table) noexcept {
    for (const auto& [counted, name] : kTables) {
        if (counted == table) {
            return name;
        }
    }
    return {};
}

// The match is exact and case-sensitive: "Graph_Entity" finds nothing.
std::optional<CountedTable> countedTableByName(std::string_view name) noexcept {
    for (const auto& [counted, known] : kTables) {
        if (known == name) {
            return counted;
        }
    }
    return std::nullopt;
}

std::int64_t countRows(const facet_sqlite::Database& db, CountedTable table) {
    facet_sqlite::Statement stmt(db,
                                 "SELECT COUNT(*) FROM " + std::string(countedTableName(table)));
    // COUNT without GROUP BY yields one row even for an empty table, so getting no row is an
    // error.
    if (!stmt.step()) {
        raise(Error::StepFailed);
    }
    return stmt.columnInt64(0);
}

} // namespace row_counts
