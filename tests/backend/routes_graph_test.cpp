// The graph read routes' statements and value writers, without a server: every statement reads
// through an index, and stored JSON that is not JSON never reaches a reply.
#include "backend/routes/http_app_helpers.hpp"
#include "base/json_writer.hpp"
#include "graph/graph_sqlite_views.hpp"
#include "ontology/ontology_sqlite_views.hpp"
#include "store/facet_sqlite.hpp"
#include "store/facts_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace routes_graph_test {
namespace {

using facet_sqlite::Database;

TEST(GraphRoutes, EveryStatementReadsThroughAnIndex) {
    const Database db = test_support::schemaDb();
    namespace sql = graph_sqlite::sql;
    const std::string facts(facts_sqlite::sql::kEntityFactsSql);
    const test_support::IndexedPlan plans[] = {
        {std::string(sql::kEntityDetailSql), "graph_entity", "INTEGER PRIMARY KEY"},
        {std::string(sql::kCompactEntitySql), "graph_entity", "INTEGER PRIMARY KEY"},
        // One index per arm of the facts union; the union and its order need their own passes.
        {facts, "agent_facts", "agent_facts_source_ref_workspace_uniq", true},
        {facts, "agent_facts", "sqlite_autoindex_agent_facts_2 (doc_id=?)", true},
        {facts, "agent_facts", "agent_facts_entity_ref_idx", true},
        {std::string(sql::kIncidentRelationsSql), "graph_relation",
         "graph_relation_source_live_idx (source_id=?)", true},
        {std::string(sql::kIncidentRelationsSql), "graph_relation",
         "graph_relation_target_live_idx (target_id=?)", true},
        {std::string(sql::kEvidenceLinksSql), "graph_entity_chunk",
         "sqlite_autoindex_graph_entity_chunk_1 (entity_id=? AND workspace_id=?)", true},
        {std::string(sql::kRelationDetailSql), "graph_relation", "INTEGER PRIMARY KEY"},
        {std::string(sql::kRelationPropertiesSql), "graph_relation_property",
         "sqlite_autoindex_graph_relation_property_1 (relation_id=?)"},
        {std::string(ontology_sqlite::sql::kTypeCountsSql), "ge", "(workspace_id=?)"},
        {std::string(ontology_sqlite::sql::kTypeCountsWithOntologySql), "ge", "(workspace_id=?)"},
        {std::string(ontology_sqlite::sql::kTypeCountsWithOntologySql), "oet",
         "sqlite_autoindex_ontology_entity_types_1 (ontology_id=? AND entity_type=?)"},
    };
    test_support::expectIndexedPlans(db, plans);
}

TEST(GraphRoutes, StoredJsonIsWrittenOnlyWhenItIsJson) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"a":1})", R"({"a":1})"},
        {" \t{\"a\":[1,2]}\r\n", R"({"a":[1,2]})"},
        {"", "{}"},
        {" \n", "{}"},
        {"not json", "{}"},
        {R"({"a":1)", "{}"},
        {R"({"a":1}{"b":2})", "{}"},
        // Repeated names are JSON; the reply keeps the text as stored.
        {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
        {"[1]", "[1]"},
    };
    for (const auto& [stored, written] : cases) {
        std::string out;
        json_writer::Writer w(out);
        test_support::StderrCapture warning;
        http_app::writeRawJsonObject(w, stored);
        EXPECT_EQ(out, written) << stored;
    }
}

} // namespace
} // namespace routes_graph_test
