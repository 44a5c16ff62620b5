/*
 * Decides for each graph table whether ANALYZE is due, and runs it where it is. For every table
 * the loop reads the row count last recorded in sqlite_stat1, counts the rows now and hands both
 * to one staleness test. Nothing is kept in memory between calls, and an exception partway leaves
 * the tables already analysed with their new statistics.
 */
#include "store/planner_statistics.hpp"

#include "base/decimal.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string_view>

namespace planner_statistics {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

struct GraphTable {
    std::string_view name;
    std::string_view count_sql;
    std::string_view analyze_sql;
};

constexpr std::array<GraphTable, 3> kGraphTables{{
    {"graph_entity", "SELECT count(*) FROM graph_entity", "ANALYZE graph_entity"},
    {"graph_relation", "SELECT count(*) FROM graph_relation", "ANALYZE graph_relation"},
    {"graph_relation_property", "SELECT count(*) FROM graph_relation_property",
     "ANALYZE graph_relation_property"},
}};

// Below this many rows a table scan costs little whatever plan the defaults choose.
constexpr std::int64_t kMinRowsForStatistics = 1000;

// SQLite creates sqlite_stat1 on the first ANALYZE; until then, preparing a SELECT on it would
// fail, hence this check.
bool hasStatTable(const Database& db) {
    Statement stmt(db,
                   "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_stat1'");
    return stmt.step();
}

// The row count sqlite_stat1 records for `table`: the first number of any of its rows.
std::optional<std::int64_t> recordedRows(const Database& db, std::string_view table) {
    Statement stmt(db, "SELECT stat FROM sqlite_stat1 WHERE tbl = ?1 AND stat IS NOT NULL");
    stmt.bindText(1, table);
    while (stmt.step()) {
        // A stat of "5000 10 1" yields 5000; without a space, find gives npos and the whole text
        // is parsed. A row that does not parse is passed over for the next one.
        const std::string_view stat = stmt.columnTextView(0);
        const decimal::Unsigned parsed = decimal::parseUnsigned(
            stat.substr(0, stat.find(' ')), std::numeric_limits<std::int64_t>::max());
        if (parsed.ok()) {
            return static_cast<std::int64_t>(parsed.value);
        }
    }
    return std::nullopt;
}

std::int64_t currentRows(const Database& db, const GraphTable& table) {
    Statement stmt(db, table.count_sql);
    stmt.stepRow();
    return stmt.columnInt64(0);
}

bool isStale(std::optional<std::int64_t> recorded, std::int64_t rows) {
    if (!recorded) {
        return rows >= kMinRowsForStatistics;
    }
    // With 1000 recorded, 2001 rows or 499 are stale, while 2000 and 500 are not.
    return rows > 2 * *recorded || 2 * rows < *recorded;
}

} // namespace

std::vector<std::string> refreshGraphStatistics(const Database& db) {
    // Asked once, before the loop: an ANALYZE below may create the table, but it names a single
    // table and so records nothing for the later ones.
    const bool has_stats = hasStatTable(db);
    std::vector<std::string> analysed;
    for (const GraphTable& table : kGraphTables) {
        const std::optional<std::int64_t> recorded =
            has_stats ? recordedRows(db, table.name) : std::nullopt;
        if (isStale(recorded, currentRows(db, table))) {
            db.exec(table.analyze_sql);
            analysed.emplace_back(table.name);
        }
    }
    return analysed;
}

} // namespace planner_statistics
