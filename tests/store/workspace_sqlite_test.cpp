/*
 * Checks how table, column, relation and source mapping rows are written to a SQLite model that
 * several workspaces share. A test opens a fresh in-memory database, writes rows through the
 * upsert calls, then reads the tables back with plain SQL, so that the writes are not judged by
 * the lookup calls alone. Table rows come first, since column and relation writes copy names from
 * the table rows they refer to. Throughout, a row is found by its natural key within its
 * workspace, and an id held by other content is refused with an error that leaves the stored rows
 * as they were.
 */
#include "base/errors.hpp"
#include "store/facet_sqlite.hpp"
#include "store/workspace_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace workspace_sqlite_test {
using facet_sqlite::Database;
using facet_sqlite::Statement;
using workspace_sqlite::ColumnSemanticUpsert;
using workspace_sqlite::TableSemanticUpsert;

namespace {

using test_support::errorOf;
using test_support::scalar;
using test_support::text;

// Each call opens a separate in-memory database, so rows written in one test or one loop pass do
// not reach another. Both workspaces are registered up front, which lets a test write the same
// table name on either side of the workspace border.
Database modelDb() {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    db.exec("INSERT INTO workspaces(id, workspace_id) VALUES ('ws-a', 'ws-a'), ('ws-b', 'ws-b')");
    return db;
}

// Schema is fixed to "public", so two calls with the same workspace and name describe the same
// natural key even when their ids differ. The optional columns are filled in on purpose: a later
// upsert that clears or changes one of them then shows up as a difference.
TableSemanticUpsert table(std::uint64_t id, std::string_view ws, std::string_view name) {
    TableSemanticUpsert t;
    t.table_id = id;
    t.workspace_id = ws;
    t.schema_name = "public";
    t.table_name = name;
    t.key_column = "id";
    t.content_column = "body";
    t.metadata_column = "meta";
    t.vector_column = "vec";
    t.language = "english";
    t.business_role = "ledger";
    t.generation_strategy = "import";
    t.notes = "first";
    t.emit_facets = true;
    t.emit_graph_entity = true;
    t.emit_graph_relation = false;
    return t;
}

using test_support::FailStatements;

} // namespace

TEST(WorkspaceSqliteTables, NaturalKeyWinsAndEveryOwnedColumnIsOverwritten) {
    Database db = modelDb();
    workspace_sqlite::upsertTableSemanticFull(db, table(7, "ws-a", "orders"));
    // These two columns are not part of what table() fills in. They are set by SQL so that the
    // second upsert can be seen to leave them alone, which a delete followed by an insert would
    // not do.
    db.exec("UPDATE table_semantics SET rich_meta = '{\"kept\":1}', created_at_column = 'c_at'");

    // Same workspace, schema and name under id 12 instead of 7. The stored row keeps id 7, so rows
    // that already refer to that id stay attached to their table.
    TableSemanticUpsert again = table(12, "ws-a", "orders");
    again.vector_column = std::nullopt;
    again.business_role = std::nullopt;
    again.notes = std::nullopt;
    // An empty string is a value and not an absent one: key_column is expected back as empty text,
    // while the optionals set to nullopt above come back as NULL.
    again.key_column = "";
    again.language = "german";
    again.emit_facets = false;
    again.emit_graph_entity = false;
    again.emit_graph_relation = true;
    workspace_sqlite::upsertTableSemanticFull(db, again);

    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM table_semantics"), 1);
    EXPECT_EQ(scalar(db, "SELECT table_id FROM table_semantics"), 7);
    const char* const expected[][2] = {
        {"workspace_id", "ws-a"},
        {"table_schema", "public"},
        {"schema_name", "public"},
        {"table_name", "orders"},
        {"key_column", ""},
        {"content_column", "body"},
        {"vector_column", "<null>"},
        {"business_role", "<null>"},
        {"notes", "<null>"},
        {"language", "german"},
        {"generation_strategy", "import"},
        {"emit_facets", "0"},
        {"emit_graph_entity", "0"},
        {"emit_graph_relation", "1"},
        {"rich_meta", "{\"kept\":1}"},
        {"created_at_column", "c_at"},
    };
    // The table holds a single row, as counted above, so the queries need no WHERE clause. NULL is
    // read back as the text "<null>", which keeps it apart from the empty key_column.
    for (const auto& [column, value] : expected) {
        EXPECT_EQ(text(db, std::string("SELECT ") + column + " FROM table_semantics"), value)
            << column;
    }
    EXPECT_EQ(workspace_sqlite::lookupTableId(db, "ws-a", "public", "orders"), 7u);
    EXPECT_EQ(workspace_sqlite::lookupTableId(db, "ws-b", "public", "orders"), std::nullopt);
}

TEST(WorkspaceSqliteTables, TakenIdIsRefusedAndNoWorkspaceLosesItsRow) {
    struct Case {
        const char* what;
        TableSemanticUpsert row;
    };
    const Case cases[] = {
        // Formerly moved row 7 out of ws-a into ws-b.
        {"same table, other workspace", table(7, "ws-b", "orders")},
        {"other table, other workspace", table(7, "ws-b", "invoices")},
        {"other table, same workspace", table(7, "ws-a", "invoices")},
    };
    // A new database for each case, so that a row moved or overwritten by one case could not hide
    // or cause the outcome of the next.
    for (const auto& c : cases) {
        Database db = modelDb();
        workspace_sqlite::upsertTableSemanticFull(db, table(7, "ws-a", "orders"));
        EXPECT_EQ(errorOf([&] { workspace_sqlite::upsertTableSemanticFull(db, c.row); }),
                  Error::TableIdConflict)
            << c.what;
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM table_semantics"), 1) << c.what;
        // Reading the row by its id shows that the refused write changed neither its workspace nor
        // its name. SQL's || yields NULL as soon as one operand is NULL, so a cleared notes column
        // would show here too.
        EXPECT_EQ(text(db, "SELECT workspace_id || '/' || table_name || '/' || notes FROM "
                           "table_semantics WHERE table_id = 7"),
                  "ws-a/orders/first")
            << c.what;
    }
}

TEST(WorkspaceSqliteTables, ShortFormAndFreshIdsInsert) {
    Database db = modelDb();
    EXPECT_EQ(workspace_sqlite::nextTableId(db), 1u);
    // The short form takes no role, notes or flags. What the row holds for them is therefore the
    // defaults, which the queries below read back for table 1.
    workspace_sqlite::upsertTableSemantic(db, 1, "ws-a", "s", "t", "k", "c", "m", std::nullopt,
                                          "english");
    workspace_sqlite::upsertTableSemantic(db, 9, "ws-b", "s", "t", "k", "c", "m", "v", "french");
    EXPECT_EQ(text(db, "SELECT business_role FROM table_semantics WHERE table_id = 1"), "<null>");
    // The expected text reads column by column: strategy "unknown", then 1 for facets, 0 for graph
    // entities and 0 for graph relations, then a dash each for the NULL notes and the NULL vector
    // column.
    EXPECT_EQ(text(db, "SELECT generation_strategy || emit_facets || emit_graph_entity || "
                       "emit_graph_relation || COALESCE(notes, '-') || COALESCE(vector_column, "
                       "'-') FROM table_semantics WHERE table_id = 1"),
              "unknown100--");
    EXPECT_EQ(workspace_sqlite::lookupTableId(db, "ws-b", "s", "t"), 9u);
    // Next ids span all workspaces.
    EXPECT_EQ(workspace_sqlite::nextTableId(db), 10u);
}

TEST(WorkspaceSqliteTables, StepErrorsAreNotMisses) {
    Database db = modelDb();
    {
        // The lookup and the upsert both have to read the existing id first. If the failed read
        // counted as "no such table", the lookup would return nullopt and the upsert would go on
        // to insert under a key that might already be taken.
        FailStatements fail(db, "SELECT table_id FROM table_semantics");
        EXPECT_EQ(errorOf([&] { workspace_sqlite::lookupTableId(db, "ws-a", "public", "x"); }),
                  Error::StepFailed);
        EXPECT_EQ(
            errorOf([&] { workspace_sqlite::upsertTableSemanticFull(db, table(3, "ws-a", "x")); }),
            Error::StepFailed);
    }
    {
        // A broken id check must not be read as "the id is free".
        FailStatements fail(db, "SELECT (table_schema");
        EXPECT_EQ(
            errorOf([&] { workspace_sqlite::upsertTableSemanticFull(db, table(3, "ws-a", "x")); }),
            Error::StepFailed);
    }
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM table_semantics"), 0);
    // With table 3 in place, a NotFound from the column or relation write below could only mean
    // that a failed read was taken for a missing table. StepFailed keeps the two outcomes apart.
    workspace_sqlite::upsertTableSemanticFull(db, table(3, "ws-a", "x"));
    {
        FailStatements fail(db, "SELECT workspace_id, table_schema");
        EXPECT_EQ(errorOf([&] {
                      workspace_sqlite::upsertColumnSemantic(db, 1, 3, "c", "key", std::nullopt,
                                                             false);
                  }),
                  Error::StepFailed);
        EXPECT_EQ(errorOf([&] {
                      workspace_sqlite::upsertRelationSemantic(db, 1, "ws-a", 3, 3, "fk", "self",
                                                               std::nullopt, "{}");
                  }),
                  Error::StepFailed);
    }
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM column_semantics"), 0);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM relation_semantics"), 0);
}

TEST(WorkspaceSqliteTables, IdsOutsideTheSignedRangeAreRefused) {
    Database db = modelDb();
    // 2^63 is 9223372036854775808, one more than the largest signed 64-bit integer SQLite can
    // store. It is the smallest unsigned id that has to be refused; a plain cast would turn it
    // into a negative number.
    const std::uint64_t too_big = std::uint64_t{1} << 63;
    EXPECT_EQ(errorOf([&] {
                  workspace_sqlite::upsertTableSemanticFull(db, table(too_big, "ws-a", "t"));
              }),
              Error::ValueOutOfRange);
    // A valid table 1 is needed so that the two writes below have one bad value each: the column's
    // own id in the first, the mapping's target table in the second.
    workspace_sqlite::upsertTableSemanticFull(db, table(1, "ws-a", "t"));
    EXPECT_EQ(errorOf([&] {
                  workspace_sqlite::upsertColumnSemantic(db, too_big, 1, "c", "key", std::nullopt,
                                                         true);
              }),
              Error::ValueOutOfRange);
    EXPECT_EQ(errorOf([&] {
                  workspace_sqlite::upsertSourceMapping(db, 1, "ws-a", "k", "csv", too_big, "{}");
              }),
              Error::ValueOutOfRange);
    // The range also holds on the way out. Read as unsigned, -4 would become 18446744073709551612,
    // so the lookup has to raise an error instead of returning that as an id.
    db.exec("UPDATE table_semantics SET table_id = -4");
    EXPECT_EQ(errorOf([&] { workspace_sqlite::lookupTableId(db, "ws-a", "public", "t"); }),
              Error::ValueOutOfRange);
}

TEST(WorkspaceSqliteColumns, CopiesTheTableRowAndReplacesByNaturalKey) {
    Database db = modelDb();
    workspace_sqlite::upsertTableSemanticFull(db, table(1, "ws-a", "orders"));
    EXPECT_EQ(workspace_sqlite::nextColumnSemanticId(db), 1u);

    // Only table_id ties the column to its table here. Workspace, schema and table name are not
    // given by the caller but copied from table row 1, as the concatenated text below shows.
    ColumnSemanticUpsert col;
    col.column_semantic_id = 3;
    col.table_id = 1;
    col.column_name = "amount";
    col.column_role = "measure";
    col.data_type = "numeric";
    col.rich_meta = R"({"unit":"EUR"})";
    col.is_nullable = false;
    workspace_sqlite::upsertColumnSemanticFull(db, col);
    // "measure" occurs twice in the expected text because the one role given is stored both as
    // column_role and as semantic_role. The 0 after "numeric" is is_nullable.
    EXPECT_EQ(text(db, "SELECT workspace_id || table_schema || table_name || column_name || "
                       "column_role || semantic_role || data_type || is_nullable || rich_meta "
                       "FROM column_semantics WHERE column_semantic_id = 3"),
              R"(ws-apublicordersamountmeasuremeasurenumeric0{"unit":"EUR"})");

    // The same column under a new id leaves one row, the new one; absent optionals are NULL.
    workspace_sqlite::upsertColumnSemantic(db, 5, 1, "amount", "metric", std::nullopt, true);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM column_semantics"), 1);
    // The replacement does not inherit from row 3: data_type and rich_meta were set there and are
    // NULL now. This differs from the table upsert, which keeps the rich_meta it was not given.
    EXPECT_EQ(text(db, "SELECT column_semantic_id || semantic_role || COALESCE(data_type, '-') || "
                       "COALESCE(rich_meta, '-') FROM column_semantics"),
              "5metric--");
    EXPECT_EQ(workspace_sqlite::nextColumnSemanticId(db), 6u);

    // Id 6 is free, so the missing table 99 is the sole reason for the refusal. Without a table
    // row there is no workspace or name to copy.
    EXPECT_EQ(errorOf([&] {
                  workspace_sqlite::upsertColumnSemantic(db, 6, 99, "x", "key", std::nullopt, true);
              }),
              Error::NotFound);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM column_semantics"), 1);
}

TEST(WorkspaceSqliteModel, RowsOfAnotherWorkspaceAreNeverReplacedById) {
    Database db = modelDb();
    workspace_sqlite::upsertTableSemanticFull(db, table(1, "ws-a", "orders"));
    workspace_sqlite::upsertTableSemanticFull(db, table(2, "ws-b", "orders"));
    workspace_sqlite::upsertColumnSemantic(db, 10, 1, "amount", "measure", std::nullopt, true);
    workspace_sqlite::upsertRelationSemantic(db, 20, "ws-a", 1, 1, "self", "parent", std::nullopt,
                                             "{}");
    workspace_sqlite::upsertSourceMapping(db, 30, "ws-a", "crm", "api", 1, "{}");

    struct Case {
        const char* what;
        std::function<void()> write;
    };
    // Ids 10, 20 and 30 belong to ws-a. Each write uses one of them for ws-b with a different name
    // or key, so it meets the stored row through the id alone. The cases can share one database
    // because a refused write must change nothing.
    const Case cases[] = {
        {"column",
         [&] {
             workspace_sqlite::upsertColumnSemantic(db, 10, 2, "total", "measure", std::nullopt,
                                                    true);
         }},
        {"relation",
         [&] {
             workspace_sqlite::upsertRelationSemanticWithFk(db, 20, "ws-b", 2, 2, "parent_id",
                                                            "self", "parent", "HAS", "{}");
         }},
        {"mapping",
         [&] {
             workspace_sqlite::upsertSourceMapping(db, 30, "ws-b", "erp", "file", std::nullopt,
                                                   "{}");
         }},
    };
    for (const auto& c : cases) {
        // Another workspace's row, not a clash of table ids: the table error would send callers
        // looking for a table that is not involved.
        EXPECT_EQ(errorOf(c.write), Error::WorkspaceMismatch) << c.what;
    }
    EXPECT_EQ(text(db, "SELECT workspace_id || column_name FROM column_semantics"), "ws-aamount");
    EXPECT_EQ(text(db, "SELECT workspace_id || relation_name FROM relation_semantics"),
              "ws-aparent");
    EXPECT_EQ(text(db, "SELECT workspace_id || source_key FROM source_mappings"), "ws-acrm");
}

TEST(WorkspaceSqliteRelations, CopyTableNamesAndShortFormReplacesByNaturalKey) {
    Database db = modelDb();
    workspace_sqlite::upsertTableSemanticFull(db, table(1, "ws-a", "orders"));
    TableSemanticUpsert customers = table(2, "ws-a", "customers");
    // The two tables get different schemas so that a mix-up of the from and to sides would be
    // visible in the copied names.
    customers.schema_name = "crm";
    workspace_sqlite::upsertTableSemanticFull(db, customers);

    workspace_sqlite::upsertRelationSemanticWithFk(
        db, 4, "ws-a", 1, 2, "customer_id", "many_to_one", "placed_by", "PLACED_BY", R"({"w":1})");
    EXPECT_EQ(
        text(db, "SELECT from_schema || '.' || from_table || '>' || to_schema || '.' || "
                 "to_table || '|' || fk_column || '|' || relation_kind || '|' || "
                 "relation_name || '|' || source_table_id || target_table_id || edge_type "
                 "|| metadata_json FROM relation_semantics"),
        R"(public.orders>crm.customers|customer_id|many_to_one|placed_by|12PLACED_BY{"w":1})");

    // The short form stores an empty fk_column. Relations 5 and 6 join the same tables with the
    // same kind and differ in name, and still 6 replaces 5, so the name is no part of the key.
    // Relation 4, whose fk_column is customer_id, stays, which makes two rows.
    workspace_sqlite::upsertRelationSemantic(db, 5, "ws-a", 1, 2, "many_to_one", "first",
                                             std::nullopt, "{}");
    workspace_sqlite::upsertRelationSemantic(db, 6, "ws-a", 1, 2, "many_to_one", "second",
                                             std::nullopt, "{}");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM relation_semantics"), 2);
    EXPECT_EQ(text(db, "SELECT relation_semantic_id || relation_name || COALESCE(edge_type, '-') "
                       "FROM relation_semantics WHERE fk_column = ''"),
              "6second-");
    EXPECT_EQ(workspace_sqlite::nextRelationSemanticId(db), 7u);

    // The missing table 99 is tried first as target and then as source, since both ends are copied
    // from table rows and either one can be absent.
    for (const auto& [src, dst] : {std::pair{1, 99}, std::pair{99, 1}}) {
        EXPECT_EQ(errorOf([&] {
                      workspace_sqlite::upsertRelationSemantic(db, 7, "ws-a", src, dst, "k", "n",
                                                               std::nullopt, "{}");
                  }),
                  Error::NotFound);
    }
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM relation_semantics"), 2);
}

TEST(WorkspaceSqliteMappings, ReplaceBySourceKeyAndNextIds) {
    Database db = modelDb();
    EXPECT_EQ(workspace_sqlite::nextSourceMappingId(db), 1u);
    workspace_sqlite::upsertTableSemanticFull(db, table(1, "ws-a", "orders"));
    workspace_sqlite::upsertSourceMapping(db, 1, "ws-a", "crm", "api", 1, R"({"a":1})");
    workspace_sqlite::upsertSourceMapping(db, 2, "ws-b", "crm", "api", std::nullopt, "{}");
    // Id 8 comes with the source key that row 1 already has in ws-a, so it takes that row's place.
    // Being given no target table, it leaves NULL where row 1 had table 1. The same key in ws-b is
    // a separate row, hence a count of two.
    workspace_sqlite::upsertSourceMapping(db, 8, "ws-a", "crm", "file", std::nullopt, "{}");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM source_mappings"), 2);
    EXPECT_EQ(text(db, "SELECT source_mapping_id || source_kind || COALESCE(target_table_id, '-') "
                       "FROM source_mappings WHERE workspace_id = 'ws-a'"),
              "8file-");
    // Ids 1 and 2 came first, but the next id follows the highest one stored: 8 gives 9.
    EXPECT_EQ(workspace_sqlite::nextSourceMappingId(db), 9u);
}
} // namespace workspace_sqlite_test
