#include "store/planner_statistics.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using facet_sqlite::Database;

// Makes graph_entity hold exactly `rows` rows of one workspace.
void setEntityRows(const Database& db, int rows) {
    db.exec("DELETE FROM graph_entity");
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(rows) +
            ") INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name) SELECT i, "
            "'w', 'C', 'e' || i FROM n WHERE " +
            std::to_string(rows) + " > 0");
}

TEST(PlannerStatistics, TakenWhenMissingOnALargeTableOrFarFromTheRowCount) {
    const Database db = test_support::schemaDb();
    struct Step {
        int rows;
        std::vector<std::string> analysed;
    };
    const std::vector<std::string> entity{"graph_entity"};
    const Step steps[] = {
        {0, {}},        // nothing to describe
        {999, {}},      // small tables do well on the planner's defaults
        {1000, entity}, // large enough, and no statistics yet
        {1000, {}},     // current
        {2000, {}},     // grown to twice the recorded count: still close enough
        {2001, entity}, // beyond twice
        {1000, entity}, // fallen below half of the recorded 2001
        {0, entity},    // emptied: ANALYZE drops the rows that described it
        {0, {}},        // no statistics, and too small to need any
    };
    for (const Step& step : steps) {
        setEntityRows(db, step.rows);
        EXPECT_EQ(planner_statistics::refreshGraphStatistics(db), step.analysed)
            << step.rows << " rows";
    }

    // Each graph table on its own rule, in one call.
    setEntityRows(db, 1500);
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
            "INSERT INTO graph_relation(workspace_id, relation_type, source_id, target_id) "
            "SELECT 'w', 'R', 1 + i % 1500, 1 + (i * 7) % 1500 FROM n");
    EXPECT_EQ(planner_statistics::refreshGraphStatistics(db),
              (std::vector<std::string>{"graph_entity", "graph_relation"}));
    EXPECT_GT(test_support::scalar(db, "SELECT COUNT(*) FROM sqlite_stat1 WHERE tbl = "
                                       "'graph_relation'"),
              0);
}

} // namespace
