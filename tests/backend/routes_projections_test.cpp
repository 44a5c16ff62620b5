// The agent-memory views' statements, without a server: the projection lookups read through the
// partial expression indexes, and the metadata member never lets other text into a statement.
#include "base/errors.hpp"
#include "graph/graph_sqlite_views.hpp"
#include "ontology/ontology_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace routes_projections_test {
namespace {

TEST(ProjectionRoutes, LookupsReadThroughTheirIndexes) {
    const facet_sqlite::Database db = test_support::schemaDb();
    namespace sql = graph_sqlite::sql;
    // SQLite uses an index on an expression only when the statement contains the same expression,
    // and a partial one only when its condition is implied, so rewording these statements can lose
    // the index.
    const test_support::IndexedPlan plans[] = {
        {sql::projectionEntitiesSql("projection_id"), "graph_entity",
         "graph_entity_projection_id_idx", true},
        {sql::projectionEntitiesSql("metric"), "graph_entity", "graph_entity_metric_idx", true},
        {std::string(sql::kProjectionEvidenceSql), "p", "graph_entity_projection_id_idx", true},
        {std::string(ontology_sqlite::sql::kLoadAgentProjectionsSql), "projections",
         "idx_proj_agent", true},
    };
    test_support::expectIndexedPlans(db, plans);
}

TEST(ProjectionRoutes, MetadataKeyIsCheckedBeforeItEntersTheStatement) {
    // The key must appear inside the quoted path, as in '$.metric', and not as a bound parameter,
    // which could not match the indexed expression.
    for (const std::string key : {"projection_id", "metric", "A_1"}) {
        EXPECT_NE(graph_sqlite::sql::projectionEntitiesSql(key).find("'$." + key + "'"),
                  std::string::npos);
    }
    // Because the key becomes part of the SQL text, an empty key or one with a dot, quote, space
    // or non-ASCII letter is refused before a statement is built.
    for (const std::string key : {"", "a.b", "x') OR 1=1 --", "caf\xC3\xA9", "a b"}) {
        EXPECT_EQ(test_support::errorOf([&] { graph_sqlite::sql::projectionEntitiesSql(key); }),
                  Error::BadRequest)
            << key;
    }
}

} // namespace
} // namespace routes_projections_test
