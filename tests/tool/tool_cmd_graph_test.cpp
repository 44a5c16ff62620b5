// The graph-path command's body in-process: it opens an existing database read-only and answers
// the shortest path document. The real binary is run in tests/e2e.
#include "base/errors.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"
#include "tool/commands/tool_cmd_graph.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tool_cmd_graph_test {
namespace {

using facet_sqlite::Database;
using test_support::errorOf;

// Workspace "default": A -7:T7-> B (confidence 0.9 as stored in single precision), A -8:T8-> B.
// Two parallel relations show that the path takes the lower relation id.
constexpr const char* kFixture = R"SQL(
INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, metadata_json, deprecated_at)
VALUES
  (1, 'default', 'company', 'A', '{"label":"Alpha","node_type":"company"}', NULL),
  (2, 'default', 'company', 'B', '{}', NULL);
INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, target_id,
                           confidence, deprecated_at)
VALUES
  (7, 'default', 'T7', 1, 2, 0.8999999761581421, NULL),
  (8, 'default', 'T8', 1, 2, 1.0, NULL);
)SQL";

} // namespace

TEST(GraphPathCommand, GraphPathCommandBodyNeverCreatesADatabase) {
    test_support::TempDir dir;
    const std::string missing = dir.file("missing.sqlite");
    tool::GraphPathOptions options;
    options.db_path = missing;
    options.source = "A";
    options.target = "B";
    EXPECT_EQ(errorOf([&] { tool::runGraphPath(options); }), Error::OpenFailed);
    EXPECT_FALSE(std::filesystem::exists(missing));

    const std::string path = dir.file("graph.sqlite");
    {
        Database db = Database::open(path);
        db.applyStandaloneSchema();
        db.exec(kFixture);
    }
    options.db_path = path;
    options.max_depth = 1;
    EXPECT_EQ(tool::runGraphPath(options),
              "kind: graph_path\nsource_name: A\ntarget_name: B\ntarget_found: true\nhops: 1\n"
              "segments[1\t]{relation_id\trelation_type\tsource_id\tsource_name\ttarget_id\t"
              "target_name\tconfidence}:\n  7\tT7\t1\tA\t2\tB\t0.8999999761581421");
    options.edge_labels = std::vector<std::string>{"nope"};
    EXPECT_EQ(tool::runGraphPath(options),
              "kind: graph_path\nsource_name: A\ntarget_name: B\ntarget_found: false\nhops: null\n"
              "segments[0\t]:");
}

} // namespace tool_cmd_graph_test
