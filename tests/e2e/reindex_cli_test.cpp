// End-to-end tests of the rebuilds that backup-load runs after a load: the real quellfin-document
// on temporary files and the small collection bundle tests/fixtures/bundles/col.json (workspace
// w2, collection and facet table 7 "docs", documents 5 and 9, three raw entities with an alias,
// two relations and a property, two document and two chunk links).
#include "base/sha256.hpp"
#include "bundles/collections_io.hpp"
#include "search/facet_sqlite_facets.hpp"
#include "store/facet_sqlite.hpp"
#include "store/roaring.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace reindex_cli_test {
namespace {

using facet_sqlite::Database;
using test_support::lines;
using test_support::Outcome;
using test_support::readFile;
using test_support::runDocumentTool;
using test_support::scalar;

const std::string kFixture = std::string(QUELLFIN_FIXTURES_DIR) + "/bundles/col.json";

class ReindexCli : public ::testing::Test {
  protected:
    Outcome load(const std::string& bundle, std::vector<std::string> extra) {
        std::vector<std::string> args{"backup-load", "--db", db_, "--bundle", bundle};
        args.insert(args.end(), extra.begin(), extra.end());
        return runDocumentTool(args);
    }

    std::string write(const std::string& name, const collections_io::Bundle& bundle) {
        std::string out;
        collections_io::writeBundleJson(bundle, out);
        const std::string path = dir_.file(name);
        test_support::writeFile(path, out);
        return path;
    }

    void expectFailureAfterLoad(const Outcome& o, const std::string& bundle,
                                std::string_view error) {
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "loaded backup bundle from " + bundle + "\n");
        EXPECT_EQ(o.err, "error: " + std::string(error) + "\n");
    }

    std::vector<std::string> graphRows() {
        const Database db = Database::open(db_);
        std::vector<std::string> out;
        for (const char* sql :
             {"SELECT * FROM graph_entity ORDER BY entity_id",
              "SELECT * FROM graph_relation ORDER BY relation_id",
              "SELECT * FROM graph_entity_document ORDER BY 1, 2, 3",
              "SELECT * FROM graph_entity_chunk ORDER BY 1, 2, 3, 4, 5",
              "SELECT * FROM graph_lj_out ORDER BY 1", "SELECT * FROM graph_entity_degree"}) {
            for (std::string& line : lines(db, sql)) {
                out.push_back(std::move(line));
            }
        }
        return out;
    }

    test_support::TempDir dir_;
    std::string db_ = dir_.file("g.db");
};

TEST_F(ReindexCli, GraphRebuildWithAndWithoutDocumentTable) {
    test_support::expectToolSuccess(load(kFixture, {"--reindex", "graph"}),
                                    "loaded backup bundle from " + kFixture +
                                        "\nreindexed graph for workspace w2: projected=9\n");
    {
        const Database db = Database::open(db_);
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM graph_entity_document"), 0);
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM graph_entity WHERE workspace_id = 'w2'"), 3);
        // Traversal sees the projected graph.
        EXPECT_EQ(lines(db, "SELECT total_degree FROM graph_entity_degree ORDER BY entity_id"),
                  (std::vector<std::string>{"1", "2", "1"}));
    }
    test_support::expectToolSuccess(
        load(kFixture, {"--overwrite", "--confirm", "--reindex", "graph", "--document-table-id",
                        "7", "--table-id", "99", "--collection-id", "ignored"}),
        "loaded backup bundle from " + kFixture +
            "\nreindexed graph for workspace w2: projected=11\n");
    const Database db = Database::open(db_);
    EXPECT_EQ(lines(db, "SELECT table_id, doc_id FROM graph_entity_document ORDER BY doc_id"),
              (std::vector<std::string>{"7|5", "7|9"}));
}

TEST_F(ReindexCli, FullReindexOfTheBundlesCollection) {
    test_support::expectToolSuccess(load(kFixture, {"--reindex", "all"}),
                                    "loaded backup bundle from " + kFixture +
                                        "\nreindexed all for workspace w2: graph=11 facets=2 "
                                        "bm25=2\n");
    const Database db = Database::open(db_);
    EXPECT_EQ(lines(db, "SELECT table_id, facet_id, facet_name FROM facet_definitions"),
              std::vector<std::string>{"7|1|'topic.kind'"});
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM facet_deltas"), 0);
    EXPECT_EQ(lines(db, "SELECT facet_value, chunk_id FROM facet_postings"),
              std::vector<std::string>{"'x'|0"});
    facet_sqlite::Statement blob(db, "SELECT posting_blob FROM facet_postings");
    blob.stepRow();
    EXPECT_EQ(roaring::Bitmap::deserializePortable(blob.columnBlob(0)).toArray(),
              (std::vector<std::uint32_t>{5, 9}));
    EXPECT_EQ(lines(db, "SELECT table_id, doc_id FROM search_documents ORDER BY doc_id"),
              (std::vector<std::string>{"7|5", "7|9"}));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM graph_entity_document WHERE table_id = 7"), 2);
}

// A full rebuild needs a collection and a facet table, from the options or else from the bundle
// (its collection scope, its one facet table). When neither names them the load is refused before
// the import: nothing on standard output and the file byte for byte as it was, for a new workspace
// and for an overwrite alike. Where they are named, the bundle loads and the rebuild runs; a
// rebuild that fails after the load (a table of another collection) keeps the import.
TEST_F(ReindexCli, FullReindexTargetIsResolvedBeforeTheLoad) {
    const collections_io::Bundle fixture =
        collections_io::parseBundleJson(readFile(kFixture)).value;
    collections_io::Bundle two = fixture;
    collections_io::FacetTableRow other = two.facet_tables.front();
    other.table_id = 8;
    other.table_name = "other";
    two.facet_tables.push_back(other);
    const std::string two_tables = write("two.json", two);
    collections_io::Bundle none = fixture;
    none.scope.kind = "workspace";
    none.scope.collection_id = std::nullopt;
    none.facet_tables.clear();
    const std::string no_target = write("none.json", none);

    // A file with the schema, and one where the fixture is loaded (w2 exists).
    const std::string schema_only = dir_.file("schema.db");
    Database::open(schema_only).applyStandaloneSchema();
    const std::string loaded = dir_.file("loaded.db");
    {
        std::filesystem::copy_file(schema_only, loaded);
        const Outcome o = runDocumentTool({"backup-load", "--db", loaded, "--bundle", kFixture});
        ASSERT_EQ(o.status, 0) << o.err;
    }
    const auto loadedLine = [](const std::string& bundle) {
        return "loaded backup bundle from " + bundle + "\n";
    };
    const std::vector<std::string> rebuilt = {"'graph'|3", "'raw'|5", "'raw'|9", "'search'|5",
                                              "'search'|9"};
    struct Case {
        const char* name;
        std::string base;
        std::string bundle;
        std::vector<std::string> args;
        int status;
        std::string out;
        // The error name of a failure; a refusal (status 1, no output) also keeps the file's
        // digest. Otherwise the documents, search documents and graph entities afterwards.
        std::string error;
        std::vector<std::string> documents;
    };
    const std::string broken = dir_.file("broken.json");
    test_support::writeFile(broken, "{\"bundle_schema_version\":");
    // A base of "" is a file that does not exist yet: a refusal leaves none behind.
    const Case cases[] = {
        {"no collection or table in the bundle, on a new file",
         "",
         no_target,
         {"--reindex", "all"},
         1,
         "",
         "InvalidArguments",
         {}},
        {"a bundle cut short, on a new file", "", broken, {}, 1, "", "UnexpectedEndOfInput", {}},
        {"no collection or table in the bundle",
         schema_only,
         no_target,
         {"--reindex", "all"},
         1,
         "",
         "InvalidArguments",
         {}},
        {"no collection or table in the bundle, over the loaded workspace",
         loaded,
         no_target,
         {"--overwrite", "--confirm", "--reindex", "all"},
         1,
         "",
         "InvalidArguments",
         {}},
        {"two facet tables and no table option",
         schema_only,
         two_tables,
         {"--reindex", "all"},
         1,
         "",
         "InvalidArguments",
         {}},
        {"the bundle's collection and its one table",
         schema_only,
         kFixture,
         {"--reindex", "all"},
         0,
         loadedLine(kFixture) + "reindexed all for workspace w2: graph=11 facets=2 bm25=2\n",
         "",
         rebuilt},
        {"two facet tables and the table given",
         loaded,
         two_tables,
         {"--overwrite", "--confirm", "--reindex", "all", "--table-id", "7"},
         0,
         loadedLine(two_tables) + "reindexed all for workspace w2: graph=11 facets=2 bm25=2\n",
         "",
         rebuilt},
        {"a table of another collection, refused after the load",
         loaded,
         two_tables,
         {"--overwrite", "--confirm", "--reindex", "all", "--table-id", "8"},
         1,
         loadedLine(two_tables),
         "TableNotFound",
         {"'graph'|0", "'raw'|5", "'raw'|9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string db = dir_.file("case.db");
        std::filesystem::remove(db);
        if (!c.base.empty()) {
            std::filesystem::copy_file(c.base, db);
        }
        const std::string digest = c.base.empty() ? "" : sha256::hex(readFile(db));
        std::vector<std::string> args{"backup-load", "--db", db, "--bundle", c.bundle};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = runDocumentTool(args);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.error.empty() ? "" : "error: " + c.error + "\n");
        if (c.status == 1 && c.out.empty() && c.base.empty()) {
            EXPECT_FALSE(std::filesystem::exists(db));
        } else if (c.status == 1 && c.out.empty()) {
            EXPECT_EQ(sha256::hex(readFile(db)), digest);
        } else {
            EXPECT_EQ(lines(Database::open(db),
                            "SELECT 'raw', doc_id FROM documents_raw UNION ALL SELECT 'search', "
                            "doc_id FROM search_documents UNION ALL SELECT 'graph', COUNT(*) "
                            "FROM graph_entity ORDER BY 1, 2"),
                      c.documents);
        }
    }
}

// A graph of w3 holding ids 1 to 3 (as another graph writer, or a load of an older version, could
// have left it) must survive a re-projection of w2 whose raw entities carry the same ids: the
// rebuild is refused. A load itself never hands out such ids (see the bundle tests).
TEST_F(ReindexCli, RawIdsHeldByAnotherWorkspacesGraphAreRefused) {
    {
        const Database db = Database::open(db_);
        db.applyStandaloneSchema();
        db.exec("INSERT INTO workspaces(id, workspace_id, label) VALUES ('w3', 'w3', 'Three');"
                "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name) VALUES "
                "(1, 'w3', 'Node', 'n1'), (2, 'w3', 'Node', 'n2'), (3, 'w3', 'Node', 'n3');"
                "INSERT INTO graph_relation(relation_id, workspace_id, relation_type, source_id, "
                "target_id) VALUES (1, 'w3', 'next', 1, 2), (2, 'w3', 'next', 2, 3)");
    }
    const std::vector<std::string> before = graphRows();
    ASSERT_EQ(before.size(), 5U);
    expectFailureAfterLoad(load(kFixture, {"--reindex", "graph"}), kFixture, "WorkspaceMismatch");
    EXPECT_EQ(graphRows(), before);
    const Database db = Database::open(db_);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM entities_raw WHERE workspace_id = 'w2'"), 3);
}

// A raw entity id of 2^32 elsewhere pushes the store's next raw ids past 32 bits.
TEST_F(ReindexCli, RawIdsBeyond32BitsFailTheRebuild) {
    {
        const Database db = Database::open(db_);
        db.applyStandaloneSchema();
        db.exec("INSERT INTO workspaces(id, workspace_id) VALUES ('w9', 'w9');"
                "INSERT INTO ontologies(ontology_id, workspace_id, name) VALUES ('o9', 'w9', 'o');"
                "INSERT INTO entities_raw(workspace_id, ontology_id, entity_id, entity_type, "
                "name) VALUES ('w9', 'o9', 4294967296, 'T', 'big');"
                "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name) VALUES (7, "
                "'w9', 'T', 'kept')");
    }
    const std::vector<std::string> before = graphRows();
    expectFailureAfterLoad(load(kFixture, {"--reindex", "graph"}), kFixture, "ValueOutOfRange");
    EXPECT_EQ(graphRows(), before);
    const Database db = Database::open(db_);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM entities_raw WHERE workspace_id = 'w2'"), 3);
}

} // namespace
} // namespace reindex_cli_test
