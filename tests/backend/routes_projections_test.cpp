// The agent-memory views' statements, without a server: the projection lookups read through the
// partial expression indexes, and the metadata member never lets other text into a statement.
#include "backend/routes/routes_projections.hpp"
#include "base/errors.hpp"
#include "ontology/ontology_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace routes_projections_test {
namespace {

TEST(ProjectionRoutes, LookupsReadThroughTheirIndexes) {
    const facet_sqlite::Database db = test_support::schemaDb();
    namespace sql = http_app::sql;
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
    for (const std::string key : {"projection_id", "metric", "A_1"}) {
        EXPECT_NE(http_app::sql::projectionEntitiesSql(key).find("'$." + key + "'"),
                  std::string::npos);
    }
    for (const std::string key : {"", "a.b", "x') OR 1=1 --", "caf\xC3\xA9", "a b"}) {
        EXPECT_EQ(test_support::errorOf([&] { http_app::sql::projectionEntitiesSql(key); }),
                  Error::BadRequest)
            << key;
    }
}

TEST(ProjectionRoutes, RowIdsOutside32BitsAreRefused) {
    const facet_sqlite::Database db = test_support::schemaDb();
    facet_sqlite::Statement stmt(db, "SELECT 4294967295, 4294967296, -1");
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(http_app::colIdU32(stmt, 0), 4294967295U);
    EXPECT_EQ(test_support::errorOf([&] { http_app::colIdU32(stmt, 1); }), Error::InvalidRowId);
    EXPECT_EQ(test_support::errorOf([&] { http_app::colIdU32(stmt, 2); }), Error::InvalidRowId);
}

} // namespace
} // namespace routes_projections_test
