// Runs the schema texts against in-memory databases through the raw SQLite API: the install
// script, the generated column-migration and uniqueness lists, and the dated rebuild scripts on
// hand-built tables of older shapes.
#include "store/sqlite_schema.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sqlite_schema_test {
namespace {

using namespace sqlite_schema;

// An in-memory connection with foreign keys on, as the installer's connections normally are.
class Db {
  public:
    Db() {
        if (sqlite3_open(":memory:", &db_) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open an in-memory database";
        }
        exec("PRAGMA foreign_keys = ON");
    }
    // Closing drops the whole in-memory database. sqlite3_close refuses with a busy error while a
    // prepared statement is still alive, so rows() has to finalize what it prepares. Copying is
    // deleted because a second owner would close the same handle again.
    ~Db() { sqlite3_close(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Runs a script; "" on success, else SQLite's message.
    std::string exec(std::string_view sql) {
        // sqlite3_exec wants a zero-terminated string and a string_view does not promise one, so
        // the text is copied first.
        const std::string text(sql);
        char* message = nullptr;
        // The statements of a script run one after another and stop at the first that fails. Those
        // before it stay applied unless a transaction is open, which is why rebuild() wraps its
        // script in one.
        const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
        if (rc == SQLITE_OK) {
            return "";
        }
        // The message can stay null, for example when memory runs out, and then the general text
        // for the code is used. The text is copied into the string before sqlite3_free releases
        // it; freeing a null message does nothing.
        std::string error = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return error;
    }

    // All rows of one statement, each row's cells joined by '|', NULL shown as "<null>".
    std::vector<std::string> rows(std::string_view sql) {
        // Each cell is read as text, so the integer 1 and the text '1' look the same in the
        // result. Cells are not escaped: a value that holds '|' cannot be told from two cells, so
        // queries should avoid such values or be compared as whole rows.
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        // The length is passed, so no zero terminator is needed here. Only the first statement in
        // the text is compiled; with a null tail pointer, anything after it is ignored, so scripts
        // belong in exec().
        if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
            SQLITE_OK) {
            // On a failed prepare the statement pointer stays null, so there is nothing to
            // finalize. The caller gets an empty list, and the recorded failure tells it apart
            // from a query that found no rows.
            ADD_FAILURE() << sqlite3_errmsg(db_) << " in: " << sql;
            return out;
        }
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i > 0) {
                    row += '|';
                }
                const unsigned char* text = sqlite3_column_text(stmt, i);
                // SQLite returns a null pointer for a NULL cell, and adding that to a string would
                // be undefined. The marker "<null>" also keeps NULL distinct from an empty text,
                // which shows as nothing between the bars.
                row += text == nullptr ? "<null>" : reinterpret_cast<const char*>(text);
            }
            out.push_back(std::move(row));
        }
        // The loop ends on the first code that is not a row. SQLITE_DONE is the normal end; any
        // other code means the statement broke off, and the rows read up to then are still
        // returned beside the recorded failure.
        if (rc != SQLITE_DONE) {
            ADD_FAILURE() << sqlite3_errmsg(db_) << " in: " << sql;
        }
        // Without this the connection would still have a live statement when the destructor tries
        // to close it.
        sqlite3_finalize(stmt);
        return out;
    }

    // Gives the first row only, with its cells joined by '|' when there are several. "<no row>"
    // separates an empty result from a row whose cell is NULL, which reads "<null>". Since the
    // result is text, callers compare a count with "1" and not with 1.
    std::string scalar(std::string_view sql) {
        const auto result = rows(sql);
        return result.empty() ? "<no row>" : result.front();
    }

    // The tables text has to run first, because the second text builds indexes and triggers on
    // those tables and fills projection_types. Tests that need old rows or columns in place
    // between the two steps run the two texts themselves instead of calling this.
    void install() {
        EXPECT_EQ(exec(kInstallTablesSql), "");
        EXPECT_EQ(exec(kInstallIndexesSql), "");
    }

    // A dated rebuild as the installer runs it: foreign keys off around one transaction.
    std::string rebuild(std::string_view script) {
        EXPECT_EQ(exec("PRAGMA foreign_keys = OFF"), "");
        // IMMEDIATE takes the write lock at once instead of at the first write. The script must
        // not open a transaction of its own, since SQLite refuses a BEGIN inside another.
        EXPECT_EQ(exec("BEGIN IMMEDIATE"), "");
        std::string error = exec(script);
        // COMMIT runs only after a script without errors, and its own error is returned in the
        // same way, so "" means that the rebuild has really been stored.
        if (error.empty()) {
            error = exec("COMMIT");
        }
        // A failed constraint undoes its own statement but leaves the transaction open. ROLLBACK
        // then takes back the earlier steps of the script too, including temporary tables it
        // created, so the tests can expect the old table unchanged.
        if (!error.empty()) {
            EXPECT_EQ(exec("ROLLBACK"), "");
        }
        EXPECT_EQ(exec("PRAGMA foreign_keys = ON"), "");
        return error;
    }

    // Virtual tables are also stored with type 'table' and are found; temporary tables are not,
    // because they are kept in sqlite_temp_master. The name goes into the query as a quoted
    // literal, so it must not contain a single quote.
    bool tableExists(std::string_view table) {
        return scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" +
                      std::string(table) + "'") == "1";
    }

    bool hasColumn(std::string_view table, std::string_view column) {
        return scalar("SELECT count(*) FROM pragma_table_info('" + std::string(table) +
                      "') WHERE name = '" + std::string(column) + "'") == "1";
    }

    // Returns the CREATE text as SQLite keeps it, with its line breaks and spacing. ALTER TABLE
    // edits this stored text, so after a rename or an added column it differs from the script's
    // wording. A missing table gives "<no row>".
    std::string createSql(std::string_view table) {
        return scalar("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = '" +
                      std::string(table) + "'");
    }

    // The column list and constraints of a table's stored CREATE text, without the name that
    // a rename may have quoted, and with quotes that a rename adds to rewritten references
    // removed.
    std::string tableBody(std::string_view table) {
        // Lets a rebuilt table be compared with a freshly installed one. For example, a stored
        // text beginning CREATE TABLE "graph_entity" ( and one beginning CREATE TABLE graph_entity
        // ( both come out starting at the bracket.
        std::string sql = createSql(table);
        // Everything before the first '(' goes. If the text has no bracket, as with the "<no row>"
        // of a missing table, find() returns npos and the whole string is erased.
        sql.erase(0, sql.find('('));
        // Removes every double quote and not just those around references, so the result is meant
        // for comparison and not for running as SQL.
        sql.erase(std::remove(sql.begin(), sql.end(), '"'), sql.end());
        return sql;
    }

    // "name|unique|origin|partial|columns" for every index of a table, sorted by name.
    std::vector<std::string> indexes(std::string_view table) {
        // Origin is "c" for a CREATE INDEX, "u" for a UNIQUE clause and "pk" for a primary key.
        // For example, "sqlite_autoindex_workspaces_2|1|u|0|workspace_id" is the index behind a
        // UNIQUE clause. The inner query sorts by seqno before joining, because column order
        // matters in an index. An INTEGER PRIMARY KEY is the rowid itself and has no index to
        // list.
        return rows("SELECT il.name, il.\"unique\", il.origin, il.partial, "
                    "(SELECT group_concat(name, ',') FROM "
                    "(SELECT name FROM pragma_index_info(il.name) ORDER BY seqno)) "
                    "FROM pragma_index_list('" +
                    std::string(table) + "') AS il ORDER BY il.name");
    }

    // Adds the columns a table of an older shape lacks, as the column-migration step does.
    void addMissingColumns() {
        // Existing columns are skipped, so calling this again does nothing. Missing tables are
        // skipped because the migrations only bring old tables up to date; the install text
        // creates whole tables. The index text should run after this, since its indexes and
        // triggers name columns an old table may lack.
        for (const ColumnMigration& m : kColumnMigrations) {
            if (!tableExists(m.table) || hasColumn(m.table, m.column)) {
                continue;
            }
            // SQLite adds one column per ALTER TABLE. The definition is pasted in as it stands, so
            // it has to keep the limits that ADD COLUMN sets, which the column-migration tests
            // check.
            const std::string alter = "ALTER TABLE " + std::string(m.table) + " ADD COLUMN " +
                                      std::string(m.column) + " " + std::string(m.definition);
            EXPECT_EQ(exec(alter), "") << alter;
        }
    }

  private:
    // Owned by this object. sqlite3_open normally hands back a handle even when it fails, so that
    // the error can be read, and the destructor closes it in that case too. Closing a null handle
    // does nothing.
    sqlite3* db_ = nullptr;
};

// Ordinary tables in install order, with the full-text table in its place.
const std::vector<std::string> kExpectedTables = {
    "workspaces", "workspace_settings", "table_semantics", "column_semantics", "relation_semantics",
    "source_mappings", "structured_import_provenance",
    // facets
    "facet_tables", "facet_definitions", "facet_postings", "facet_deltas", "facet_value_nodes",
    // graph
    "graph_entity", "graph_entity_alias", "graph_relation", "graph_relation_property",
    "graph_entity_document", "graph_entity_chunk", "graph_lj_out", "graph_lj_in",
    "graph_execution_run", "graph_knowledge_patch", "graph_entity_degree",
    // rules and quality
    "graph_gap_rules", "graph_rule_evaluations", "graph_rule_events", "quality_convergence_run",
    "quality_remediation_action",
    // facts, projections, answer artifacts, agent state, projection types
    "agent_facts", "pending_migrations", "projections", "loomcore_answer_artifacts",
    "loomcore_answer_events", "agent_state", "projection_types",
    // queue, memory
    "queue_registry", "queue_messages", "memory_items", "memory_projections", "memory_edges",
    // search, stopwords
    "search_documents", "search_fts_docs", "search_fts", "search_embeddings",
    "search_document_stats", "search_collection_stats", "search_term_stats",
    "search_term_frequencies", "search_postings", "bm25_sync_triggers", "bm25_stopwords",
    "bm25_stopwords_edits",
    // security signals
    "signal_raw", "alert_enriched", "alert_escalated",
    // collections, ontologies
    "collections", "collection_ontologies", "ontologies", "ontology_namespaces",
    "ontology_dimensions", "ontology_values", "ontology_entity_types", "ontology_edge_types",
    "ontology_entities_raw", "ontology_relations_raw", "ontology_triples_raw",
    // raw records, links
    "documents_raw", "chunks_raw", "documents_raw_vector", "chunks_raw_vector",
    "facet_assignments_raw", "entities_raw", "entity_aliases_raw", "relations_raw",
    "relation_properties_raw", "entity_documents_raw", "entity_chunks_raw", "document_links_raw",
    "external_links_raw"};

std::vector<std::string> installedTables(Db& db) {
    return db.rows("SELECT m.name FROM sqlite_master AS m "
                   "JOIN pragma_table_list AS t ON t.name = m.name AND t.schema = 'main' "
                   "WHERE m.type = 'table' AND t.type IN ('table', 'virtual') "
                   "AND m.name NOT LIKE 'sqlite_%' ORDER BY m.rowid");
}

// ---------------------------------------------------------------------------------------------
// Install script

TEST(SqliteSchemaInstall, CreatesEveryTableInInstallOrder) {
    Db db;
    db.install();
    EXPECT_EQ(installedTables(db), kExpectedTables);
    // A fixed count beside the list makes adding or removing a table a deliberate change in two
    // places. The list is also walked by the column and uniqueness tests, so a table left out of
    // it would go unchecked there.
    EXPECT_EQ(kExpectedTables.size(), 79u);
    EXPECT_EQ(db.scalar("SELECT type FROM pragma_table_list WHERE name = 'search_fts'"), "virtual");
    EXPECT_EQ(db.createSql("search_fts"), "CREATE VIRTUAL TABLE search_fts USING fts5(content)");
    EXPECT_EQ(db.rows("PRAGMA foreign_key_check"), std::vector<std::string>{});
}

TEST(SqliteSchemaInstall, TablesTextCreatesNoIndexTriggerOrRow) {
    Db db;
    ASSERT_EQ(db.exec(kInstallTablesSql), "");
    // Inline UNIQUE and PRIMARY KEY clauses create automatic indexes even in the tables text.
    // Those have no SQL of their own, so `sql IS NOT NULL` leaves them out and only explicit
    // indexes are counted. The last condition leaves out names that belong to the full-text table.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE type IN ('index', 'trigger') "
                        "AND sql IS NOT NULL AND name NOT LIKE 'search_fts%'"),
              "0");
    // The seed rows come from the index text, and the ledger table has its own statement,
    // kLedgerCreateSql, so neither may appear after the tables text alone.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM projection_types"), "0");
    EXPECT_FALSE(db.tableExists("loomcore_schema_migrations"));
}

struct ShapeCase {
    const char* table;
    std::vector<std::string> columns;      // name|type|notnull|default|pk
    std::vector<std::string> foreign_keys; // parent|from|to, sorted
    std::vector<std::string> indexes;      // name|unique|origin|partial|columns
};

// GoogleTest finds this function through the argument's namespace, so it must stay beside the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const ShapeCase& c, std::ostream* os) {
    *os << c.table;
}

class SqliteSchemaShape : public testing::TestWithParam<ShapeCase> {};

TEST_P(SqliteSchemaShape, MatchesTheDeclaredColumnsKeysAndIndexes) {
    const ShapeCase& c = GetParam();
    Db db;
    db.install();
    const std::string t = c.table;
    // "notnull" is quoted because NOTNULL is an SQL operator in SQLite. Sorting by cid gives the
    // declared order, so a column that moves fails the test even if nothing else about it changes.
    EXPECT_EQ(db.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" +
                      t + "') ORDER BY cid"),
              c.columns);
    EXPECT_EQ(db.rows("SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('" + t +
                      "') ORDER BY 1, 2"),
              c.foreign_keys);
    EXPECT_EQ(db.indexes(t), c.indexes);
}

// Two SQLite habits show up in the expected rows. A primary key reads notnull 0 unless NOT NULL
// was written as well, as with workspaces.id. An INTEGER PRIMARY KEY has no automatic index, so
// entities_raw lists only its two UNIQUE clauses and one named index. The last argument turns the
// table name into the test name, so a table can appear only once.
INSTANTIATE_TEST_SUITE_P(
    SqliteSchemaTables, SqliteSchemaShape,
    testing::Values(
        ShapeCase{"workspaces",
                  {"id|TEXT|0|<null>|1", "workspace_id|TEXT|0|<null>|0",
                   "label|TEXT|1|'QuellFin Operating Model'|0", "pg_schema|TEXT|1|'main'|0",
                   "description|TEXT|0|<null>|0", "created_by|TEXT|0|<null>|0",
                   "status|TEXT|1|'active'|0", "domain_profile|TEXT|0|<null>|0",
                   "domain_profile_json|TEXT|1|'{}'|0", "created_at|TEXT|1|CURRENT_TIMESTAMP|0",
                   "updated_at|TEXT|1|CURRENT_TIMESTAMP|0"},
                  {},
                  {"sqlite_autoindex_workspaces_1|1|pk|0|id",
                   "sqlite_autoindex_workspaces_2|1|u|0|workspace_id"}},
        ShapeCase{"entities_raw",
                  {"workspace_id|TEXT|1|<null>|0", "ontology_id|TEXT|1|<null>|0",
                   "entity_id|INTEGER|0|<null>|1", "external_id|TEXT|0|<null>|0",
                   "entity_type|TEXT|1|<null>|0", "name|TEXT|1|<null>|0", "confidence|REAL|1|1.0|0",
                   "metadata_json|TEXT|1|'{}'|0", "created_at|TEXT|1|CURRENT_TIMESTAMP|0"},
                  {"ontologies|ontology_id|ontology_id", "workspaces|workspace_id|workspace_id"},
                  {"entities_raw_ontology_idx|0|c|0|workspace_id,ontology_id",
                   "sqlite_autoindex_entities_raw_1|1|u|0|workspace_id,external_id",
                   "sqlite_autoindex_entities_raw_2|1|u|0|workspace_id,entity_type,name"}},
        ShapeCase{"relation_properties_raw",
                  {"workspace_id|TEXT|1|<null>|1", "relation_id|INTEGER|1|<null>|2",
                   "property_key|TEXT|1|<null>|3", "value_type|TEXT|1|<null>|0",
                   "value_text|TEXT|0|<null>|0", "value_number|REAL|0|<null>|0",
                   "value_integer|INTEGER|0|<null>|0", "ref_doc_id|INTEGER|0|<null>|0",
                   "currency|TEXT|0|<null>|0", "created_at|TEXT|1|CURRENT_TIMESTAMP|0"},
                  {"relations_raw|relation_id|relation_id", "workspaces|workspace_id|workspace_id"},
                  {"relation_properties_raw_relation_id_idx|0|c|0|relation_id",
                   "relation_properties_raw_relation_idx|0|c|0|workspace_id,relation_id",
                   "sqlite_autoindex_relation_properties_raw_1|1|pk|0|workspace_id,relation_id,"
                   "property_key"}},
        ShapeCase{"graph_gap_rules",
                  {"rule_id|TEXT|0|<null>|1", "ontology_id|TEXT|1|<null>|0",
                   "workspace_id|TEXT|1|<null>|0", "entity_type|TEXT|1|<null>|0",
                   "relation_type|TEXT|1|<null>|0", "direction|TEXT|1|<null>|0",
                   "target_entity_type|TEXT|0|<null>|0", "min_count|INTEGER|1|1|0",
                   "max_count|INTEGER|0|<null>|0", "severity|TEXT|1|'warning'|0",
                   "label|TEXT|1|<null>|0", "enabled|INTEGER|1|1|0", "metadata_json|TEXT|1|'{}'|0",
                   "created_at|TEXT|1|CURRENT_TIMESTAMP|0",
                   "updated_at|TEXT|1|CURRENT_TIMESTAMP|0"},
                  {"ontologies|ontology_id|ontology_id", "workspaces|workspace_id|workspace_id"},
                  {"graph_gap_rules_lookup_idx|0|c|0|ontology_id,workspace_id,enabled",
                   "sqlite_autoindex_graph_gap_rules_1|1|pk|0|rule_id"}},
        ShapeCase{"agent_facts",
                  {"id|TEXT|0|<null>|1", "schema_id|TEXT|1|<null>|0", "content|TEXT|1|<null>|0",
                   "facets|TEXT|1|'{}'|0", "facets_json|TEXT|1|'{}'|0",
                   "embedding_blob|BLOB|0|<null>|0", "embedding|TEXT|0|<null>|0",
                   "created_by|TEXT|0|<null>|0", "created_at|TEXT|1|CURRENT_TIMESTAMP|0",
                   "created_at_unix|INTEGER|1|0|0", "updated_at|TEXT|1|CURRENT_TIMESTAMP|0",
                   "updated_at_unix|INTEGER|1|0|0", "version|INTEGER|1|1|0",
                   "supersedes|TEXT|0|<null>|0", "valid_from_unix|INTEGER|0|<null>|0",
                   "valid_until_unix|INTEGER|0|<null>|0", "workspace_id|TEXT|1|'default'|0",
                   "source_ref|TEXT|0|<null>|0", "doc_id|INTEGER|0|<null>|0"},
                  {},
                  {"agent_facts_entity_ref_idx|0|c|1|workspace_id",
                   "agent_facts_source_ref_workspace_uniq|1|c|1|source_ref,workspace_id",
                   "agent_facts_workspace_schema_idx|0|c|0|workspace_id,schema_id",
                   "sqlite_autoindex_agent_facts_1|1|pk|0|id",
                   "sqlite_autoindex_agent_facts_2|1|u|0|doc_id"}},
        // The tables whose hot statements filter on a column their key leaves out: the
        // degree counts (deprecated_at), the queue read (msg_id order with vt_until_unix) and
        // the delta merge (delta).
        ShapeCase{"graph_relation",
                  {"relation_id|INTEGER|0|<null>|1", "workspace_id|TEXT|1|'default'|0",
                   "relation_type|TEXT|1|<null>|0", "source_id|INTEGER|1|<null>|0",
                   "target_id|INTEGER|1|<null>|0", "valid_from_unix|INTEGER|0|<null>|0",
                   "valid_to_unix|INTEGER|0|<null>|0", "confidence|REAL|1|1.0|0",
                   "deprecated_at|INTEGER|0|<null>|0", "run_id|INTEGER|0|<null>|0",
                   "patch_id|INTEGER|0|<null>|0", "metadata_json|TEXT|1|'{}'|0",
                   "created_at_unix|INTEGER|1|unixepoch()|0"},
                  {"graph_entity|source_id|entity_id", "graph_entity|target_id|entity_id"},
                  {"graph_relation_source_id_idx|0|c|0|source_id,relation_id",
                   "graph_relation_source_live_idx|0|c|0|source_id,deprecated_at",
                   "graph_relation_target_id_idx|0|c|0|target_id,relation_id",
                   "graph_relation_target_live_idx|0|c|0|target_id,deprecated_at",
                   "graph_relation_workspace_id_idx|0|c|0|workspace_id"}},
        ShapeCase{"queue_messages",
                  {"msg_id|INTEGER|0|<null>|1", "queue_name|TEXT|1|<null>|0",
                   "read_ct|INTEGER|1|0|0", "enqueued_at_unix|INTEGER|1|<null>|0",
                   "vt_until_unix|INTEGER|0|<null>|0", "archived|INTEGER|1|0|0",
                   "archived_at_unix|INTEGER|0|<null>|0", "deleted|INTEGER|1|0|0",
                   "deleted_at_unix|INTEGER|0|<null>|0", "message|TEXT|1|<null>|0"},
                  {"queue_registry|queue_name|queue_name"},
                  {"idx_queue_messages_active|0|c|0|queue_name,archived,deleted,vt_until_unix,"
                   "msg_id",
                   "idx_queue_messages_visible|0|c|1|queue_name,archived,deleted,msg_id,"
                   "vt_until_unix"}},
        ShapeCase{"facet_deltas",
                  {"table_id|INTEGER|1|<null>|1", "facet_id|INTEGER|1|<null>|2",
                   "facet_value|TEXT|1|<null>|3", "posting|INTEGER|1|<null>|4",
                   "delta|INTEGER|1|<null>|0"},
                  {"facet_definitions|facet_id|facet_id", "facet_definitions|table_id|table_id"},
                  {"facet_deltas_pending_idx|0|c|1|table_id",
                   "sqlite_autoindex_facet_deltas_1|1|pk|0|table_id,facet_id,facet_value,"
                   "posting"}}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.table); });

// One rule is tested by two steps: `setup` must succeed, and then `statement` must succeed or fail
// as `error` says. `setup` is empty where the common parent rows are enough. The name becomes part
// of the test name, so it must be unique and use only letters, digits and underscores.
struct ConstraintCase {
    const char* name;
    const char* setup;
    const char* statement;
    const char* error; // "" when the statement must succeed, else a part of SQLite's message
};

// Without this GoogleTest would show the bytes of the four pointers instead of the case's name.
void PrintTo(const ConstraintCase& c, std::ostream* os) {
    *os << c.name;
}

class SqliteSchemaConstraint : public testing::TestWithParam<ConstraintCase> {};

// Parents that most cases need, so that foreign keys (which are on) pass and a failure can only
// come from the constraint under test.
constexpr const char* kConstraintParents = R"sql(
INSERT INTO workspaces (id) VALUES ('w1'), ('w2');
INSERT INTO ontologies (ontology_id, workspace_id, name) VALUES ('o1', 'w1', 'core');
INSERT INTO collections (collection_id, workspace_id, name) VALUES ('c1', 'w1', 'a'), ('c2', 'w1', 'b');
INSERT INTO entities_raw (workspace_id, ontology_id, external_id, entity_type, name)
VALUES ('w1', 'o1', 'x1', 'Person', 'Ann'), ('w1', 'o1', NULL, 'Org', 'Acme');
INSERT INTO relations_raw (workspace_id, ontology_id, edge_type, source_entity_id, target_entity_id)
VALUES ('w1', 'o1', 'works_at', 1, 2);
INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name) VALUES (1, 'w1', 'Person', 'Ann');
INSERT INTO graph_relation (relation_id, workspace_id, relation_type, source_id, target_id)
VALUES (1, 'w1', 'knows', 1, 1);
INSERT INTO graph_gap_rules (rule_id, ontology_id, workspace_id, entity_type, relation_type, direction, label)
VALUES ('r1', 'o1', 'w1', 'Person', 'works_at', 'out', 'needs employer');
INSERT INTO quality_convergence_run (run_id, workspace_id, input_fingerprint) VALUES ('run1', 'w1', 'f');
)sql";

TEST_P(SqliteSchemaConstraint, HoldsAsDeclared) {
    const ConstraintCase& c = GetParam();
    Db db;
    db.install();
    // The cases rely on the ids these rows receive. In the empty tables Ann becomes raw entity 1
    // and Acme raw entity 2, which the works_at relation then names, and that relation becomes
    // relation 1, to which the property cases attach their rows.
    ASSERT_EQ(db.exec(kConstraintParents), "");
    ASSERT_EQ(db.exec(c.setup), "");
    // Only this statement's error is compared. A setup that breaks the rule too early fails at the
    // assertion above and cannot pass for the expected error.
    const std::string error = db.exec(c.statement);
    // Compared as a string_view, because comparing the pointers would not compare the text. The
    // empty case needs its own branch: searching for "" finds a match in any message, so the other
    // branch would accept every failure.
    if (std::string_view(c.error).empty()) {
        EXPECT_EQ(error, "");
    } else {
        // SQLite follows the fixed words with the columns or the condition concerned, so only that
        // first part is looked for.
        EXPECT_NE(error.find(c.error), std::string::npos) << "got: " << error;
    }
}

// SQLite words a primary key conflict on ordinary columns this way too, so one constant serves for
// both keys and unique indexes.
constexpr const char* kUnique = "UNIQUE constraint failed";
constexpr const char* kCheck = "CHECK constraint failed";

// Most rules are shown from both sides, by a statement that breaks them and a close neighbour that
// must pass. Names must be unique inside w1 but can be used again in w2. Rows without an external
// id coexist because SQLite treats NULLs in a unique key as different. A document assignment that
// gives no chunk_index must not clash with one for chunk 0 of the same document, so the column
// needs a default other than 0.
INSTANTIATE_TEST_SUITE_P(
    SqliteSchemaCases, SqliteSchemaConstraint,
    testing::Values(
        ConstraintCase{"DocumentsShareTheEmptyNanoid",
                       "INSERT INTO documents_raw (workspace_id, collection_id, doc_id) "
                       "VALUES ('w1', 'c1', 1)",
                       "INSERT INTO documents_raw (workspace_id, collection_id, doc_id) "
                       "VALUES ('w1', 'c1', 2)",
                       ""},
        ConstraintCase{
            "NanoidIsUniqueAcrossCollections",
            "INSERT INTO documents_raw (workspace_id, collection_id, doc_id, doc_nanoid) "
            "VALUES ('w1', 'c1', 1, 'abc')",
            "INSERT INTO documents_raw (workspace_id, collection_id, doc_id, doc_nanoid) "
            "VALUES ('w1', 'c2', 1, 'abc')",
            kUnique},
        ConstraintCase{"DocumentAssignmentDoesNotCollideWithChunkZero",
                       "INSERT INTO facet_assignments_raw (workspace_id, collection_id, "
                       "target_kind, doc_id, ontology_id, namespace, dimension, value) "
                       "VALUES ('w1', 'c1', 'doc', 1, 'o1', 'n', 'd', 'v')",
                       "INSERT INTO facet_assignments_raw (workspace_id, collection_id, "
                       "target_kind, doc_id, chunk_index, ontology_id, namespace, dimension, "
                       "value) VALUES ('w1', 'c1', 'chunk', 1, 0, 'o1', 'n', 'd', 'v')",
                       ""},
        ConstraintCase{"AssignmentTargetKindIsDocOrChunk", "",
                       "INSERT INTO facet_assignments_raw (workspace_id, collection_id, "
                       "target_kind, doc_id, ontology_id, namespace, dimension, value) "
                       "VALUES ('w1', 'c1', 'page', 1, 'o1', 'n', 'd', 'v')",
                       kCheck},
        ConstraintCase{"CurrencyOnlyWithMoney", "",
                       "INSERT INTO relation_properties_raw (workspace_id, relation_id, "
                       "property_key, value_type, value_text, currency) "
                       "VALUES ('w1', 1, 'k', 'text', 'x', 'EUR')",
                       kCheck},
        ConstraintCase{"CurrencyWithMoneyIsAccepted", "",
                       "INSERT INTO relation_properties_raw (workspace_id, relation_id, "
                       "property_key, value_type, value_integer, currency) "
                       "VALUES ('w1', 1, 'k', 'money_minor', 100, 'EUR')",
                       ""},
        ConstraintCase{"GraphPropertyValueTypeIsListed", "",
                       "INSERT INTO graph_relation_property (relation_id, property_key, "
                       "value_type) VALUES (1, 'k', 'blob')",
                       kCheck},
        ConstraintCase{"RawEntityTypeAndNameUniqueInWorkspace", "",
                       "INSERT INTO entities_raw (workspace_id, ontology_id, entity_type, name) "
                       "VALUES ('w1', 'o1', 'Person', 'Ann')",
                       kUnique},
        ConstraintCase{"RawEntityExternalIdUniqueInWorkspace", "",
                       "INSERT INTO entities_raw (workspace_id, ontology_id, external_id, "
                       "entity_type, name) VALUES ('w1', 'o1', 'x1', 'Person', 'Bob')",
                       kUnique},
        ConstraintCase{"RawEntitiesWithoutExternalIdCoexist", "",
                       "INSERT INTO entities_raw (workspace_id, ontology_id, entity_type, name) "
                       "VALUES ('w1', 'o1', 'Org', 'Beta')",
                       ""},
        ConstraintCase{"GraphEntityUniqueInWorkspace", "",
                       "INSERT INTO graph_entity (workspace_id, entity_type, name) "
                       "VALUES ('w1', 'Person', 'Ann')",
                       kUnique},
        ConstraintCase{"GraphEntityNameReusableInOtherWorkspace", "",
                       "INSERT INTO graph_entity (workspace_id, entity_type, name) "
                       "VALUES ('w2', 'Person', 'Ann')",
                       ""},
        ConstraintCase{"GapRuleDirectionIsListed", "",
                       "INSERT INTO graph_gap_rules (rule_id, ontology_id, workspace_id, "
                       "entity_type, relation_type, direction, label) "
                       "VALUES ('r2', 'o1', 'w1', 'P', 'x', 'sideways', 'l')",
                       kCheck},
        ConstraintCase{"RuleEventIdempotentInWorkspace",
                       "INSERT INTO graph_rule_events (event_id, workspace_id, ontology_id, "
                       "rule_id, subject_entity_id, from_state, to_state, observed_count, "
                       "expected_min, idempotency_key) "
                       "VALUES ('e1', 'w1', 'o1', 'r1', 1, 'unknown', 'invalid', 0, 1, 'k')",
                       "INSERT INTO graph_rule_events (event_id, workspace_id, ontology_id, "
                       "rule_id, subject_entity_id, from_state, to_state, observed_count, "
                       "expected_min, idempotency_key) "
                       "VALUES ('e2', 'w1', 'o1', 'r1', 1, 'invalid', 'valid', 1, 1, 'k')",
                       kUnique},
        ConstraintCase{"RemediationIdempotentInWorkspace",
                       "INSERT INTO quality_remediation_action (action_id, run_id, workspace_id, "
                       "issue_type, severity, reason, execution_mode, idempotency_key) "
                       "VALUES ('a1', 'run1', 'w1', 'gap', 'high', 'r', 'manual', 'k')",
                       "INSERT INTO quality_remediation_action (action_id, run_id, workspace_id, "
                       "issue_type, severity, reason, execution_mode, idempotency_key) "
                       "VALUES ('a2', 'run1', 'w1', 'gap', 'high', 'r', 'manual', 'k')",
                       kUnique},
        ConstraintCase{"RemediationStatusIsListed", "",
                       "INSERT INTO quality_remediation_action (action_id, run_id, workspace_id, "
                       "issue_type, severity, reason, execution_mode, idempotency_key, status) "
                       "VALUES ('a1', 'run1', 'w1', 'gap', 'high', 'r', 'manual', 'k', 'done')",
                       kCheck},
        ConstraintCase{"AnalysisPlanNeedsAgentAndScope", "",
                       "INSERT INTO loomcore_answer_artifacts (artifact_id, slug, workspace_id, "
                       "artifact_kind, public_label, lifecycle, state) "
                       "VALUES ('p1', 's', 'w1', 'analysis_plan', 'L', 'draft', 'new')",
                       kCheck},
        ConstraintCase{"EvidencePackNeedsParent", "",
                       "INSERT INTO loomcore_answer_artifacts (artifact_id, slug, workspace_id, "
                       "artifact_kind, public_label, lifecycle, state) "
                       "VALUES ('p1', 's', 'w1', 'evidence_pack', 'L', 'draft', 'new')",
                       kCheck},
        ConstraintCase{"ArtifactPayloadMustBeJson", "",
                       "INSERT INTO loomcore_answer_artifacts (artifact_id, slug, workspace_id, "
                       "artifact_kind, public_label, lifecycle, state, payload_json) "
                       "VALUES ('p1', 's', 'w1', 'live_answer_view', 'L', 'draft', 'new', '{')",
                       kCheck},
        ConstraintCase{"ArtifactVersionStartsAtOne", "",
                       "INSERT INTO loomcore_answer_artifacts (artifact_id, slug, workspace_id, "
                       "artifact_kind, public_label, lifecycle, state, current_version) "
                       "VALUES ('p1', 's', 'w1', 'live_answer_view', 'L', 'draft', 'new', 0)",
                       kCheck},
        ConstraintCase{"EvidencePacksMayShareSlug",
                       "INSERT INTO loomcore_answer_artifacts (artifact_id, slug, workspace_id, "
                       "artifact_kind, public_label, lifecycle, state, payload_json) "
                       "VALUES ('p1', 's', 'w1', 'evidence_pack', 'L', 'draft', 'new', "
                       "'{\"parent_artifact_id\":\"x\"}')",
                       "INSERT INTO loomcore_answer_artifacts (artifact_id, slug, workspace_id, "
                       "artifact_kind, public_label, lifecycle, state, payload_json) "
                       "VALUES ('p2', 's', 'w1', 'evidence_pack', 'L', 'draft', 'new', "
                       "'{\"parent_artifact_id\":\"x\"}')",
                       ""},
        ConstraintCase{"AnalysisPlanUniquePerAgentScopeAndSlug",
                       "INSERT INTO loomcore_answer_artifacts (artifact_id, slug, workspace_id, "
                       "agent_id, scope, artifact_kind, public_label, lifecycle, state) "
                       "VALUES ('p1', 's', 'w1', 'bot', 'w1', 'analysis_plan', 'L', 'draft', 'n')",
                       "INSERT INTO loomcore_answer_artifacts (artifact_id, slug, workspace_id, "
                       "agent_id, scope, artifact_kind, public_label, lifecycle, state) "
                       "VALUES ('p2', 's', 'w1', 'bot', 'w1', 'analysis_plan', 'L', 'draft', 'n')",
                       kUnique},
        ConstraintCase{"StopwordKeyIsLanguageAndNormalizedWord",
                       "INSERT INTO bm25_stopwords (language, word, normalized_word) "
                       "VALUES ('english', 'The', 'the')",
                       "INSERT INTO bm25_stopwords (language, word, normalized_word) "
                       "VALUES ('english', 'the', 'the')",
                       kUnique},
        ConstraintCase{"FullTextRowPerDocument",
                       "INSERT INTO search_fts_docs (fts_rowid, table_id, doc_id) VALUES (1, 1, 1)",
                       "INSERT INTO search_fts_docs (fts_rowid, table_id, doc_id) VALUES (2, 1, 1)",
                       kUnique},
        ConstraintCase{"SharedOntologiesMayShareName",
                       "INSERT INTO ontologies (ontology_id, name) VALUES ('s1', 'shared')",
                       "INSERT INTO ontologies (ontology_id, name) VALUES ('s2', 'shared')", ""},
        ConstraintCase{"DimensionValueUniqueByName",
                       "INSERT INTO ontology_namespaces (ontology_id, namespace) "
                       "VALUES ('o1', 'n');"
                       "INSERT INTO ontology_dimensions (ontology_id, namespace, dimension) "
                       "VALUES ('o1', 'n', 'd');"
                       "INSERT INTO ontology_values (ontology_id, namespace, dimension, "
                       "value_id, value) VALUES ('o1', 'n', 'd', 1, 'red')",
                       "INSERT INTO ontology_values (ontology_id, namespace, dimension, value_id, "
                       "value) VALUES ('o1', 'n', 'd', 2, 'red')",
                       kUnique},
        ConstraintCase{"FactSourceRefUniqueInWorkspace",
                       "INSERT INTO agent_facts (id, schema_id, content, workspace_id, source_ref) "
                       "VALUES ('f1', 's', 'c', 'w1', 'ref')",
                       "INSERT INTO agent_facts (id, schema_id, content, workspace_id, source_ref) "
                       "VALUES ('f2', 's', 'c', 'w1', 'ref')",
                       kUnique},
        ConstraintCase{"FactSourceRefReusableInOtherWorkspace",
                       "INSERT INTO agent_facts (id, schema_id, content, workspace_id, source_ref) "
                       "VALUES ('f1', 's', 'c', 'w1', 'ref')",
                       "INSERT INTO agent_facts (id, schema_id, content, workspace_id, source_ref) "
                       "VALUES ('f2', 's', 'c', 'w2', 'ref')",
                       ""}),
    [](const testing::TestParamInfo<ConstraintCase>& info) {
        // Names the test after the case, so a failure says which rule broke instead of giving an
        // index.
        return std::string(info.param.name);
    });

TEST(SqliteSchemaInstall, AutoincrementIdsAreNeverReused) {
    Db db;
    db.install();
    ASSERT_EQ(db.exec(kConstraintParents), "");
    // A plain INTEGER PRIMARY KEY takes the largest id in the table plus one. After message 2 is
    // deleted the next would be 2 again, and anything still holding the old id would point to a
    // different message. AUTOINCREMENT remembers the largest id ever given, so message 'c' gets 3.
    ASSERT_EQ(db.exec("INSERT INTO queue_registry (queue_name) VALUES ('q');"
                      "INSERT INTO queue_messages (queue_name, enqueued_at_unix, message) "
                      "VALUES ('q', 1, 'a'), ('q', 1, 'b');"
                      "DELETE FROM queue_messages WHERE msg_id = 2;"
                      "INSERT INTO queue_messages (queue_name, enqueued_at_unix, message) "
                      "VALUES ('q', 1, 'c');"
                      "INSERT INTO entities_raw (workspace_id, ontology_id, entity_type, name) "
                      "VALUES ('w1', 'o1', 'Org', 'Beta');"
                      "DELETE FROM entities_raw WHERE entity_id = 3;"
                      "INSERT INTO entities_raw (workspace_id, ontology_id, entity_type, name) "
                      "VALUES ('w1', 'o1', 'Org', 'Gamma');"),
              "");
    EXPECT_EQ(db.rows("SELECT msg_id, message FROM queue_messages ORDER BY msg_id"),
              (std::vector<std::string>{"1|a", "3|c"}));
    // The parent rows take ids 1 and 2, Beta gets 3 and is deleted, and Gamma must get 4.
    EXPECT_EQ(db.scalar("SELECT max(entity_id) FROM entities_raw"), "4");
}

TEST(SqliteSchemaInstall, WorkspaceTriggersFillIdAndProfile) {
    Db db;
    db.install();
    ASSERT_EQ(
        db.exec("INSERT INTO workspaces (id) VALUES ('w1');"
                "INSERT INTO workspaces (id, domain_profile) VALUES ('w2', '{\"domain\":\"x\"}');"
                "INSERT INTO workspaces (id, workspace_id, domain_profile_json) "
                "VALUES ('w3', 'named', '{\"domain\":\"y\"}');"
                "INSERT INTO workspaces (id, domain_profile, domain_profile_json) "
                "VALUES ('w4', 'plain', '{\"domain\":\"z\"}');"),
        "");
    // Each workspace shows one case. w1 gives nothing, so workspace_id is copied from id and the
    // profile stays '{}'. w2 gives only domain_profile, which is copied into domain_profile_json.
    // w3 gives only the JSON column, which is copied the other way, and its own workspace_id is
    // kept. w4 gives both profiles, and neither overwrites the other.
    EXPECT_EQ(db.rows("SELECT id, workspace_id, domain_profile_json, domain_profile, "
                      "updated_at IS NOT NULL FROM workspaces ORDER BY id"),
              (std::vector<std::string>{"w1|w1|{}|<null>|1",
                                        "w2|w2|{\"domain\":\"x\"}|{\"domain\":\"x\"}|1",
                                        "w3|named|{\"domain\":\"y\"}|{\"domain\":\"y\"}|1",
                                        "w4|w4|{\"domain\":\"z\"}|plain|1"}));

    // The update trigger stamps updated_at and fills a profile column emptied by the update.
    ASSERT_EQ(db.exec("UPDATE workspaces SET updated_at = 'stale', domain_profile_json = '{}' "
                      "WHERE id = 'w2'"),
              "");
    // The update did not touch domain_profile, so it still holds the value {"domain":"x"} from
    // which the emptied JSON column is filled again.
    EXPECT_EQ(db.rows("SELECT domain_profile_json, updated_at <> 'stale' FROM workspaces "
                      "WHERE id = 'w2'"),
              (std::vector<std::string>{"{\"domain\":\"x\"}|1"}));
}

TEST(SqliteSchemaInstall, FactTriggersNumberDocsAndMirrorFacets) {
    Db db;
    db.install();
    ASSERT_EQ(db.exec("INSERT INTO agent_facts (id, schema_id, content, workspace_id) "
                      "VALUES ('f1', 's', 'c', 'w1');"
                      "INSERT INTO agent_facts (id, schema_id, content, workspace_id, facets) "
                      "VALUES ('f2', 's', 'c', 'w2', '{\"a\":1}');"
                      "INSERT INTO agent_facts (id, schema_id, content, doc_id, facets, "
                      "facets_json, updated_at) VALUES ('f3', 's', 'c', 40, '{}', '{}', 'given');"
                      "INSERT INTO agent_facts (id, schema_id, content, facets_json) "
                      "VALUES ('f4', 's', 'c', '{\"b\":2}');"),
              "");
    // A missing doc_id becomes the largest one so far plus one, counted over all workspaces: f1 in
    // w1 gets 1 and f2 in w2 gets 2. f3 brings its own 40, so f4 gets 41 and not 4. f3 also shows
    // that an updated_at given on insert is kept.
    EXPECT_EQ(db.rows("SELECT id, doc_id, facets, facets_json, updated_at = 'given' "
                      "FROM agent_facts ORDER BY id"),
              (std::vector<std::string>{"f1|1|{}|{}|0", "f2|2|{\"a\":1}|{\"a\":1}|0",
                                        "f3|40|{}|{}|1", "f4|41|{\"b\":2}|{\"b\":2}|0"}));

    // Each column takes the other's value only while its own is '{}'.
    ASSERT_EQ(db.exec("UPDATE agent_facts SET facets_json = '{\"c\":3}' WHERE id = 'f2'"), "");
    // facets already holds {"a":1}, which is not '{}', so the new facets_json is not copied over
    // it and the two columns may differ.
    EXPECT_EQ(db.scalar("SELECT facets || ' ' || facets_json FROM agent_facts WHERE id = 'f2'"),
              "{\"a\":1} {\"c\":3}");
    ASSERT_EQ(db.exec("UPDATE agent_facts SET facets = '{}' WHERE id = 'f2'"), "");
    // Now facets has been emptied, so it takes {"c":3} from facets_json. As a result, setting one
    // column to '{}' does not clear it while the other still has content.
    EXPECT_EQ(db.scalar("SELECT facets FROM agent_facts WHERE id = 'f2'"), "{\"c\":3}");
}

TEST(SqliteSchemaInstall, SeedRestoresProjectionTypesOnEveryRun) {
    Db db;
    db.install();
    // Sorted by type name to match the query. The cells are the aliases, rank bias, pack priority,
    // next-hop multiplier and structured flag of each built-in type.
    const std::vector<std::string> seed = {
        "CONSTRAINT|[\"proposition\"]|1.0|2|1.0|1",
        "FACT|[\"canonical\",\"proposition\"]|1.3|1|1.2|1",
        "GOAL|[\"canonical\",\"proposition\"]|1.2|1|1.1|1",
        "NOTE|[\"raw\"]|0.7|3|0.6|0",
        "STEP|[\"proposition\"]|0.9|2|0.9|1",
    };
    // printf fixes the two real columns at one decimal, so the comparison does not depend on how
    // SQLite writes a real number. CUSTOM is left out so that the same query serves before and
    // after that row is added.
    const char* query = "SELECT type_name, compatibility_aliases, printf('%.1f', rank_bias), "
                        "pack_priority, printf('%.1f', next_hop_multiplier), structured "
                        "FROM projection_types WHERE type_name <> 'CUSTOM' ORDER BY type_name";
    EXPECT_EQ(db.rows(query), seed);

    // The row is added before the update, so CUSTOM gets the changed values as well and can show
    // afterwards that the seed left it alone.
    ASSERT_EQ(db.exec("INSERT INTO projection_types (type_name) VALUES ('CUSTOM');"
                      "UPDATE projection_types SET compatibility_aliases = '[]', rank_bias = 9, "
                      "pack_priority = 9, next_hop_multiplier = 9, structured = 0;"),
              "");
    // Running the text again must overwrite the five built-in rows. A seed that only inserted
    // missing rows would leave the 9s in place. Local changes to built-in types therefore do not
    // last, while types under other names do.
    ASSERT_EQ(db.exec(kInstallIndexesSql), "");
    EXPECT_EQ(db.rows(query), seed);
    // rank_bias is a REAL column, so the stored 9 reads back as 9.0, while the integer
    // pack_priority reads as 9.
    EXPECT_EQ(db.scalar("SELECT rank_bias || ' ' || pack_priority FROM projection_types "
                        "WHERE type_name = 'CUSTOM'"),
              "9.0 9");
}

TEST(SqliteSchemaInstall, RunningTwiceChangesNothing) {
    Db db;
    db.install();
    // The rows are written between the two installs, so the second run meets a database in use and
    // not an empty one. The triggers have already filled workspace_id, doc_id and the facets by
    // then.
    ASSERT_EQ(db.exec("INSERT INTO workspaces (id, label) VALUES ('w1', 'one');"
                      "INSERT INTO agent_facts (id, schema_id, content) VALUES ('f1', 's', 'c');"),
              "");
    const char* schema = "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name";
    const char* data = "SELECT id, workspace_id, label, updated_at FROM workspaces "
                       "UNION ALL SELECT id, doc_id, facets, updated_at FROM agent_facts";
    const auto schema_before = db.rows(schema);
    const auto data_before = db.rows(data);
    // The second run may not alter any stored CREATE text nor write to these rows. updated_at is
    // part of the comparison because an update that changed nothing else would still go through
    // the triggers.
    db.install();
    EXPECT_EQ(db.rows(schema), schema_before);
    EXPECT_EQ(db.rows(data), data_before);
}

TEST(SqliteSchemaInstall, DuplicateValueNodesKeepTheOldestRow) {
    Db db;
    // Only the tables text runs here. The second text brings the unique index on value nodes, and
    // once that exists the duplicates could no longer be inserted.
    ASSERT_EQ(db.exec(kInstallTablesSql), "");
    ASSERT_EQ(db.exec(R"sql(
        INSERT INTO workspaces (id, workspace_id) VALUES ('w1', 'w1');
        INSERT INTO table_semantics (table_id, workspace_id, table_name) VALUES (1, 'w1', 't');
        INSERT INTO facet_tables (table_id, schema_name, table_name, chunk_bits) VALUES (1, 'main', 't', 8);
        INSERT INTO facet_definitions (table_id, facet_id, facet_name) VALUES (1, 1, 'color');
        INSERT INTO facet_value_nodes (table_id, value_id, facet_id, facet_value)
        VALUES (1, 13, 1, 'red'), (1, 10, 1, 'red'), (1, 12, 1, 'blue'), (1, 11, 1, 'red');
    )sql"),
              "");
    // The text has to remove the duplicates before it creates its unique index, since CREATE
    // UNIQUE INDEX fails on a table that already holds equal keys.
    ASSERT_EQ(db.exec(kInstallIndexesSql), "");
    // The first 'red' row written is kept, not the one with the smallest value id.
    EXPECT_EQ(db.rows("SELECT value_id, facet_value FROM facet_value_nodes ORDER BY facet_value"),
              (std::vector<std::string>{"12|blue", "13|red"}));
    // A new value id with an existing value must now be refused, which shows that the unique index
    // was really created after the clean-up.
    EXPECT_NE(db.exec("INSERT INTO facet_value_nodes (table_id, value_id, facet_id, facet_value) "
                      "VALUES (1, 20, 1, 'blue')")
                  .find(kUnique),
              std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Generated column migrations

TEST(SqliteSchemaColumnMigrations, ListIsSortedAndNamed) {
    // Fatal on purpose: with a different count the list has changed, and the totals in the
    // coverage test have to be looked at together with this one.
    ASSERT_EQ(kColumnMigrations.size(), 583u);
    for (std::size_t i = 0; i < kColumnMigrations.size(); ++i) {
        const ColumnMigration& m = kColumnMigrations[i];
        // The id is built from table and column alone, so renaming either one gives a different
        // id.
        EXPECT_EQ(m.id, "add-col-" + std::string(m.table) + "-" + std::string(m.column));
        if (i > 0) {
            const ColumnMigration& p = kColumnMigrations[i - 1];
            // string_view compares bytes, which is the order the installer applies them in.
            EXPECT_TRUE(p.table < m.table || (p.table == m.table && p.column < m.column))
                << p.id << " before " << m.id;
        }
        // ADD COLUMN does not accept UNIQUE, PRIMARY KEY, or a default that is not constant, such
        // as CURRENT_TIMESTAMP or (unixepoch()). With foreign keys on it also refuses a REFERENCES
        // column whose default is not NULL. Definitions therefore drop these words, and uniqueness
        // is given back by the separate index list.
        for (const char* word : {"REFERENCES", "UNIQUE", "PRIMARY", "CURRENT_", "unixepoch"}) {
            EXPECT_EQ(m.definition.find(word), std::string_view::npos) << m.id;
        }
    }
}

TEST(SqliteSchemaColumnMigrations, CoverEveryColumnButInlineKeys) {
    Db db;
    db.install();
    // Names are kept as "table.column", so a column name used by many tables, such as
    // workspace_id, counts once per table.
    std::set<std::string> listed;
    for (const ColumnMigration& m : kColumnMigrations) {
        listed.insert(std::string(m.table) + "." + std::string(m.column));
    }
    std::size_t columns = 0;
    std::vector<std::string> unlisted;
    for (const std::string& table : kExpectedTables) {
        // search_fts is a virtual table, and ALTER TABLE cannot add columns to one, so it can have
        // no migrations.
        if (table == "search_fts") {
            continue;
        }
        // True when exactly one column forms the primary key. Such a column cannot be added later,
        // because ADD COLUMN refuses PRIMARY KEY. The columns of a longer key can be added as
        // ordinary columns and so must be listed.
        const bool single_key = db.scalar("SELECT count(*) FROM pragma_table_info('" + table +
                                          "') WHERE pk > 0") == "1";
        for (const std::string& row :
             db.rows("SELECT name, pk FROM pragma_table_info('" + table + "')")) {
            ++columns;
            const std::string column = row.substr(0, row.find('|'));
            // pk is 0 for a column outside the key and its 1-based place otherwise, so anything
            // but "0" marks a key column.
            const bool key = row.substr(row.find('|') + 1) != "0";
            const std::string name = table + "." + column;
            if (listed.count(name) == 0) {
                unlisted.push_back(name);
                // The two checks together make the rule exact. A column may be missing from the
                // list only if it is its table's sole key, and such a key may not be listed. For
                // example, workspaces.id must be missing, while
                // relation_properties_raw.relation_id, one of three key columns, must be there.
                EXPECT_TRUE(single_key && key) << name << " has no migration";
            } else {
                EXPECT_FALSE(single_key && key) << name << " is the table's own key";
            }
        }
    }
    EXPECT_EQ(columns, 624u);
    EXPECT_EQ(unlisted.size(), 41u);
    // With 583 listed and 41 unlisted columns the sum is 624. A migration for a table or column
    // that the install script does not have would raise the listed count without being met in the
    // loop, and this sum would then no longer fit.
    EXPECT_EQ(listed.size() + unlisted.size(), columns);
}

TEST(SqliteSchemaColumnMigrations, DefinitionsFollowTheRelaxingRules) {
    // One example for each way a definition is changed. created_at becomes '' and created_at_unix
    // becomes 0, because their real defaults are not constant. Nullable columns, such as
    // deprecated_at, get no default. Required columns without a default get an empty or zero value
    // of their type. Columns with a CHECK list get a value from that list, since 0 or '' would
    // fail the check on existing rows.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"add-col-workspaces-workspace_id", "TEXT"},
        {"add-col-workspaces-domain_profile_json", "TEXT NOT NULL DEFAULT '{}'"},
        {"add-col-workspaces-created_at", "TEXT NOT NULL DEFAULT ''"},
        {"add-col-graph_execution_run-run_key", "TEXT NOT NULL DEFAULT ''"},
        {"add-col-graph_relation_property-relation_id", "INTEGER NOT NULL DEFAULT 0"},
        {"add-col-facet_postings-posting_blob", "BLOB NOT NULL DEFAULT X''"},
        {"add-col-graph_entity_degree-confidence", "REAL NOT NULL DEFAULT 0"},
        {"add-col-graph_entity-created_at_unix", "INTEGER NOT NULL DEFAULT 0"},
        {"add-col-graph_entity-deprecated_at", "INTEGER"},
        {"add-col-facet_assignments_raw-chunk_index", "INTEGER NOT NULL DEFAULT -1"},
        {"add-col-relation_properties_raw-value_type",
         "TEXT NOT NULL CHECK(value_type IN ( 'text', 'number', 'percentage_bp', 'money_minor', "
         "'date_unix', 'doc_ref', 'uri')) DEFAULT 'text'"},
        {"add-col-graph_gap_rules-direction",
         "TEXT NOT NULL CHECK(direction IN ('out', 'in', 'either')) DEFAULT 'out'"},
        {"add-col-loomcore_answer_artifacts-artifact_kind",
         "TEXT NOT NULL CHECK (artifact_kind IN ('analysis_plan', 'live_answer_view', "
         "'answer_snapshot', 'evidence_pack')) DEFAULT 'live_answer_view'"},
        {"add-col-loomcore_answer_artifacts-payload_json",
         "TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(payload_json))"},
        {"add-col-loomcore_answer_events-signal_json",
         "TEXT NOT NULL CHECK (json_valid(signal_json)) DEFAULT '{}'"},
        {"add-col-quality_convergence_run-status",
         "TEXT NOT NULL DEFAULT 'completed' CHECK(status IN ('running', 'completed', 'failed'))"},
    };
    for (const auto& [id, definition] : expected) {
        const auto it = std::find_if(kColumnMigrations.begin(), kColumnMigrations.end(),
                                     [&](const ColumnMigration& m) { return m.id == id; });
        // Must be fatal, because the next line reads through the iterator, which is not allowed at
        // the end of the list.
        ASSERT_NE(it, kColumnMigrations.end()) << id;
        EXPECT_EQ(it->definition, definition) << id;
    }
}

// Every definition must be accepted by ALTER TABLE on a table that holds no row and on one that
// holds a row (NOT NULL and CHECK are tested against existing rows), and the row that gained
// every column this way must be a valid row of the current table.
TEST(SqliteSchemaColumnMigrations, EveryDefinitionAddsToEmptyAndFilledTables) {
    // `empty` and `filled` start without any schema and receive bare tables, while `current` has
    // the real one. The columns are added to the first two, and the row that results in `filled`
    // is then offered to `current`.
    Db empty;
    Db filled;
    Db current;
    current.install();
    // The copied rows hold placeholders such as '' and 0 in columns that refer to other tables,
    // and no parent has those keys. With foreign keys on, the inserts would fail for that reason
    // and say nothing about NOT NULL and CHECK.
    ASSERT_EQ(current.exec("PRAGMA foreign_keys = OFF"), "");

    std::size_t i = 0;
    // Each turn handles one table and the inner loop moves the shared index past that table's
    // entries. This needs the list sorted by table: if a table came up a second time, its CREATE
    // TABLE would fail.
    while (i < kColumnMigrations.size()) {
        const std::string table(kColumnMigrations[i].table);
        // SQLite cannot create a table without columns, so one is made that no migration names. It
        // is not copied later.
        ASSERT_EQ(empty.exec("CREATE TABLE " + table + " (legacy_probe INTEGER)"), "");
        ASSERT_EQ(filled.exec("CREATE TABLE " + table + " (legacy_probe INTEGER)"), "");
        ASSERT_EQ(filled.exec("INSERT INTO " + table + " (legacy_probe) VALUES (1)"), "");
        std::string names;
        std::string quoted;
        // The bound is tested first, so the entry after the last one is never read.
        for (; i < kColumnMigrations.size() && kColumnMigrations[i].table == table; ++i) {
            const ColumnMigration& m = kColumnMigrations[i];
            const std::string alter = "ALTER TABLE " + table + " ADD COLUMN " +
                                      std::string(m.column) + " " + std::string(m.definition);
            EXPECT_EQ(empty.exec(alter), "") << alter;
            EXPECT_EQ(filled.exec(alter), "") << alter;
            names += (names.empty() ? "" : ", ") + std::string(m.column);
            // Builds an expression such as quote(a) || ', ' || quote(b). quote() writes each value
            // as an SQL literal, with NULL as NULL, texts in quotes and blobs as X'..', so the
            // result is a ready VALUES list and keeps each type.
            quoted +=
                (quoted.empty() ? "quote(" : " || ', ' || quote(") + std::string(m.column) + ")";
        }
        // Reads the single row that existed before the columns were added, so its values are
        // exactly what the definitions gave to an old row.
        const std::string values = filled.scalar("SELECT " + quoted + " FROM " + table);
        const std::string insert =
            "INSERT INTO " + table + " (" + names + ") VALUES (" + values + ")";
        // The current table applies its full NOT NULL and CHECK rules here. Sole key columns are
        // not among the names, so SQLite numbers an INTEGER PRIMARY KEY by itself, and a TEXT one
        // without NOT NULL is left NULL, which SQLite accepts.
        EXPECT_EQ(current.exec(insert), "") << insert;
    }
}

// ---------------------------------------------------------------------------------------------
// Generated unique constraints

std::string joinColumns(std::span<const std::string_view> columns) {
    // Gives "a,b" without a space, the same form as group_concat in Db::indexes(), so the two can
    // be compared directly. The order is kept, because an index on (a, b) is not the same as one
    // on (b, a).
    std::string out;
    for (const std::string_view column : columns) {
        out += (out.empty() ? "" : ",") + std::string(column);
    }
    return out;
}

TEST(SqliteSchemaUniqueConstraints, ListEveryNonPartialUniquenessOfTheInstallScript) {
    Db db;
    db.install();
    // A multiset, so that a table with two unique rules over the same columns would need two
    // entries in the list. The set is filled completely before any index is created below, so the
    // extra indexes made there cannot count as declared.
    std::multiset<std::string> declared;
    for (const std::string& table : kExpectedTables) {
        for (const std::string& row : db.indexes(table)) {
            // name|unique|origin|partial|columns
            std::vector<std::string> cells;
            // Splits the row at each bar, and the text after the last bar is added once the loop
            // ends. A row "x|1|u|0|a,b" gives five cells, with "a,b" in cells[4].
            std::size_t start = 0;
            for (std::size_t bar; (bar = row.find('|', start)) != std::string::npos;
                 start = bar + 1) {
                cells.push_back(row.substr(start, bar - start));
            }
            cells.push_back(row.substr(start));
            // Keeps indexes that are unique and cover the whole table. Primary keys are left out,
            // and partial ones are compared separately with kPartialUniqueIndexes.
            if (cells[1] == "1" && cells[2] != "pk" && cells[3] == "0") {
                declared.insert(table + "(" + cells[4] + ")");
            }
        }
    }
    std::multiset<std::string> listed;
    std::set<std::string> names;
    for (const UniqueConstraint& u : kUniqueConstraints) {
        const std::string table(u.table);
        listed.insert(table + "(" + joinColumns(u.columns) + ")");
        // Index names share one namespace across all tables. If two entries had the same name, IF
        // NOT EXISTS would silently skip the second and its table would stay without uniqueness.
        EXPECT_TRUE(names.insert(std::string(u.index_name)).second) << u.index_name;
        if (u.index_name.ends_with("_migrated_uidx")) {
            std::string joined = joinColumns(u.columns);
            std::replace(joined.begin(), joined.end(), ',', '_');
            // A UNIQUE clause in a CREATE TABLE has no index name to reuse, so one is made from
            // table and columns. The pattern gives, for example,
            // graph_entity_workspace_id_entity_type_name_migrated_uidx.
            EXPECT_EQ(u.index_name, table + "_" + joined + "_migrated_uidx");
        } else {
            // A named unique index of the install script keeps its name.
            EXPECT_EQ(db.scalar("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND "
                                "name = '" +
                                std::string(u.index_name) + "'"),
                      table);
        }
        // The installer re-creates these on old files; the statement must be valid here too.
        EXPECT_EQ(db.exec("CREATE UNIQUE INDEX IF NOT EXISTS " + std::string(u.index_name) +
                          " ON " + table + "(" + joinColumns(u.columns) + ")"),
                  "");
    }
    // Compares in both directions: an entry without a matching rule in the install script fails
    // just as a rule without an entry does.
    EXPECT_EQ(listed, declared);
    EXPECT_EQ(kUniqueConstraints.size(), 22u);
}

// A column added by ALTER TABLE carries no UNIQUE, and foreign keys that name it then fail with
// "foreign key mismatch"; the listed unique index gives the old table its uniqueness back.
TEST(SqliteSchemaUniqueConstraints, RestoreUniquenessOnAMigratedTable) {
    const auto it = std::find_if(kUniqueConstraints.begin(), kUniqueConstraints.end(),
                                 [](const UniqueConstraint& u) { return u.table == "workspaces"; });
    ASSERT_NE(it, kUniqueConstraints.end());
    Db db;
    // The oldest shape in question: workspaces has only its key, and one row is already stored.
    // The index under test has to work for that row as well as for new ones.
    ASSERT_EQ(db.exec("CREATE TABLE workspaces (id TEXT PRIMARY KEY);"
                      "INSERT INTO workspaces (id) VALUES ('w1');"),
              "");
    // The tables text must leave the existing workspaces table alone and create the others. The
    // missing columns are then added before the index text runs, because its indexes and triggers
    // name them.
    ASSERT_EQ(db.exec(kInstallTablesSql), "");
    db.addMissingColumns();
    ASSERT_EQ(db.exec(kInstallIndexesSql), "");
    // Any write to the parent table fails the same way while foreign keys are on.
    ASSERT_EQ(db.exec("PRAGMA foreign_keys = OFF;"
                      "UPDATE workspaces SET workspace_id = id;"
                      "PRAGMA foreign_keys = ON;"),
              "");
    // workspace_settings refers to workspaces.workspace_id. SQLite requires the parent column to
    // be a primary key or to have a unique index, and reports a mismatch when it writes to the
    // child table, not when the table is created.
    EXPECT_NE(db.exec("INSERT INTO workspace_settings (workspace_id) VALUES ('w1')")
                  .find("foreign key mismatch"),
              std::string::npos);

    ASSERT_EQ(db.exec("CREATE UNIQUE INDEX IF NOT EXISTS " + std::string(it->index_name) +
                      " ON workspaces(" + joinColumns(it->columns) + ")"),
              "");
    // The same insert now succeeds with no change to either table, only because of the new index.
    EXPECT_EQ(db.exec("INSERT INTO workspace_settings (workspace_id) VALUES ('w1')"), "");
    // The index also does the work of the lost UNIQUE clause: w1 is already the workspace_id of
    // the first row, so a second row cannot take it.
    EXPECT_NE(
        db.exec("INSERT INTO workspaces (id, workspace_id) VALUES ('w2', 'w1')").find(kUnique),
        std::string::npos);
}

// The partial unique indexes are listed with their exact condition, as the install script
// creates them.
TEST(SqliteSchemaUniqueConstraints, ListEveryPartialUniqueIndexWithItsCondition) {
    Db db;
    db.install();
    std::set<std::string> declared;
    for (const std::string& table : kExpectedTables) {
        // Only names are collected here, as "table.index"; the columns and the condition are
        // compared entry by entry in the second loop.
        for (const std::string& row : db.rows("SELECT name FROM pragma_index_list('" + table +
                                              "') WHERE \"unique\" = 1 AND partial = 1")) {
            declared.insert(table + "." + row);
        }
    }
    std::set<std::string> listed;
    for (const UniqueConstraint& u : kPartialUniqueIndexes) {
        const std::string table(u.table);
        const std::string name(u.index_name);
        listed.insert(table + "." + name);
        // An entry without a condition would become an index over the whole table and refuse rows
        // that the partial one allows.
        ASSERT_FALSE(u.where.empty()) << name;
        EXPECT_EQ(db.scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM "
                            "pragma_index_info('" +
                            name + "') ORDER BY seqno)"),
                  joinColumns(u.columns))
            << name;
        // The script's own text, white space runs collapsed, ends with the listed condition.
        std::string collapsed;
        // Newlines become spaces, and a blank is dropped when the last kept character is already a
        // space, so a break followed by indentation leaves one space. The empty() test comes
        // before back(), which may not be called on an empty string.
        for (char c : db.scalar("SELECT sql FROM sqlite_master WHERE name = '" + name + "'")) {
            const bool blank = c == ' ' || c == '\n';
            if (!blank || collapsed.empty() || collapsed.back() != ' ') {
                collapsed += blank ? ' ' : c;
            }
        }
        // The condition has to be the end of the statement and not just occur in it, so a longer
        // condition in the script cannot pass. The listed text must itself use single spaces.
        EXPECT_TRUE(collapsed.ends_with(" WHERE " + std::string(u.where))) << collapsed;
    }
    EXPECT_EQ(listed, declared);
}

// A fill column may take a placeholder in place of the default its migration gave old rows: it
// must be a text column outside the table's keys, and the default must be its migration's.
TEST(SqliteSchemaUniqueConstraints, FillColumnsAreTextColumnsOutsideTheKeys) {
    Db db;
    db.install();
    std::size_t fills = 0;
    // A braced list in a range-for needs elements of one type, so both lists have to stay the same
    // type for one loop to serve them.
    for (const auto& list : {kUniqueConstraints, kPartialUniqueIndexes}) {
        for (const UniqueConstraint& u : list) {
            const std::string table(u.table);
            for (const FillColumn& f : u.fill_columns) {
                ++fills;
                const std::string column(f.column);
                const std::string id = table + "." + column;
                // Filling is for rows that would clash in the unique index, and a new value helps
                // there only if its column belongs to that index.
                EXPECT_NE(std::find(u.columns.begin(), u.columns.end(), f.column), u.columns.end())
                    << id;
                // The workspace column says where a row belongs, so a made-up value would move the
                // row out of its workspace.
                EXPECT_NE(column, "workspace_id");
                EXPECT_EQ(db.scalar("SELECT type || ':' || pk FROM pragma_table_info('" + table +
                                    "') WHERE name = '" + column + "'"),
                          "TEXT:0")
                    << id;
                // A placeholder has no row in a parent table, so a column with a foreign key could
                // not take one.
                EXPECT_EQ(db.scalar("SELECT count(*) FROM pragma_foreign_key_list('" + table +
                                    "') WHERE \"from\" = '" + column + "'"),
                          "0")
                    << id;
                // Table and column have to match together, since names such as "name" occur in
                // many tables.
                const auto m = std::find_if(kColumnMigrations.begin(), kColumnMigrations.end(),
                                            [&](const ColumnMigration& c) {
                                                return c.table == u.table && c.column == f.column;
                                            });
                ASSERT_NE(m, kColumnMigrations.end()) << id;
                // Old rows received the migration's default, so the list has to name that same
                // value for the filled rows to be recognised.
                EXPECT_NE(m->definition.find("DEFAULT " + std::string(f.default_value)),
                          std::string_view::npos)
                    << id;
                // A placeholder outside the allowed values would break a CHECK, so such columns
                // cannot be filled.
                EXPECT_EQ(m->definition.find("CHECK"), std::string_view::npos) << id;
            }
        }
    }
    // Names, keys and idempotency keys of the semantic model, collections, ontologies, raw
    // entities, runs and patches, value nodes, rule events, remediations and answer slugs.
    EXPECT_GE(fills, 20u);
    const auto collections =
        std::find_if(kUniqueConstraints.begin(), kUniqueConstraints.end(),
                     [](const UniqueConstraint& u) { return u.table == "collections"; });
    ASSERT_NE(collections, kUniqueConstraints.end());
    // Fatal, because the next two lines read the first element.
    ASSERT_EQ(collections->fill_columns.size(), 1u);
    EXPECT_EQ(collections->fill_columns[0].column, "name");
    EXPECT_EQ(collections->fill_columns[0].default_value, "''");
}

// ---------------------------------------------------------------------------------------------
// Ledger, clean-up and the facts rename

TEST(SqliteSchemaDated, LedgerTextIsExact) {
    // Compared character by character, line breaks included, because SQLite stores the text of a
    // CREATE TABLE as written. Changing only its spacing would already give new files a different
    // stored text from old ones.
    EXPECT_EQ(kLedgerCreateSql, "CREATE TABLE IF NOT EXISTS loomcore_schema_migrations (\n"
                                "    id TEXT PRIMARY KEY,\n"
                                "    applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
                                ");");
    Db db;
    ASSERT_EQ(db.exec(kLedgerCreateSql), "");
    // The second run must pass silently, so the statement can be issued at each start without
    // asking first whether the table exists.
    ASSERT_EQ(db.exec(kLedgerCreateSql), "");
    ASSERT_EQ(db.exec("INSERT INTO loomcore_schema_migrations (id) VALUES ('x')"), "");
    // An entry is written with its id alone, and the time comes from the column default.
    EXPECT_EQ(db.scalar("SELECT applied_at IS NOT NULL FROM loomcore_schema_migrations"), "1");
}

TEST(SqliteSchemaDated, LegacyCleanupDropsOldIndexesAndTheInsertTrigger) {
    Db db;
    db.install();
    // Recreates indexes under names the current install script no longer makes, on top of a
    // current schema. The table structure is not touched, so only the dropping of names is tested.
    ASSERT_EQ(db.exec(R"sql(
        CREATE INDEX graph_entity_workspace_type_name_idx ON graph_entity(workspace_id, entity_type, name);
        CREATE INDEX graph_entity_workspace_id_idx ON graph_entity(workspace_id);
        CREATE INDEX graph_entity_chunk_entity_idx ON graph_entity_chunk(entity_id);
        CREATE INDEX agent_facts_workspace_id_idx ON agent_facts(workspace_id);
        CREATE INDEX agent_facts_source_ref_idx ON agent_facts(source_ref);
        CREATE INDEX idx_agent_facts_source_ref_workspace ON agent_facts(source_ref, workspace_id);
        CREATE INDEX ontology_values_value_idx ON ontology_values(value);
    )sql"),
              "");
    // Taken while the old indexes are present, so this list holds both old and current names. The
    // expected result is made from it by removing the old ones.
    const auto installed = db.rows("SELECT name FROM sqlite_master WHERE type IN ('index', "
                                   "'trigger') ORDER BY name");
    ASSERT_EQ(db.exec(kLegacyCleanupSql), "");
    // The insert trigger of agent_facts is gone and the other three remain. Until the index text
    // has run again, new facts would get no doc_id from a trigger, so the clean-up has to be
    // followed by it.
    EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
              (std::vector<std::string>{"trg_sync_agent_facts_compat_after_update",
                                        "trg_sync_workspace_compat_after_insert",
                                        "trg_sync_workspace_compat_after_update"}));
    ASSERT_EQ(db.exec(kInstallIndexesSql), "");
    auto expected = installed;
    // The dropped trigger is not removed from the expected list, since the index text that has
    // just run must have created it again. The prefix test takes out both old graph_entity indexes
    // that start with workspace.
    std::erase_if(expected, [](const std::string& name) {
        return name.find("graph_entity_workspace") == 0 ||
               name == "graph_entity_chunk_entity_idx" || name == "agent_facts_workspace_id_idx" ||
               name == "agent_facts_source_ref_idx" ||
               name == "idx_agent_facts_source_ref_workspace" ||
               name == "ontology_values_value_idx";
    });
    EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type IN ('index', 'trigger') "
                      "ORDER BY name"),
              expected);
    // Most of the named objects no longer exist by now, and the script must accept that without an
    // error.
    ASSERT_EQ(db.exec(kLegacyCleanupSql), "");
}

// The old facts table lacks columns that the unique index and the triggers name, so the rename
// must not create them; the install script does once the columns are added.
TEST(SqliteSchemaDated, FactsRenameLeavesTriggersAndIndexesToTheInstallScript) {
    Db db;
    // The old table has the same name as one of its columns, so a careless text replacement would
    // rename both. Only the table becomes agent_facts; its facets column keeps its name.
    ASSERT_EQ(db.exec(R"sql(
        CREATE TABLE facets (
            id TEXT PRIMARY KEY,
            schema_id TEXT NOT NULL,
            content TEXT NOT NULL,
            facets TEXT NOT NULL DEFAULT '{}',
            workspace_id TEXT NOT NULL DEFAULT 'default',
            source_ref TEXT
        );
        CREATE INDEX facets_workspace_id_idx ON facets(workspace_id);
        CREATE INDEX facets_source_ref_idx ON facets(source_ref);
        CREATE UNIQUE INDEX facets_source_ref_workspace_uniq ON facets(source_ref, workspace_id);
        CREATE INDEX idx_facets_source_ref_workspace ON facets(source_ref, workspace_id);
        CREATE TRIGGER trg_sync_facets_compat_after_insert AFTER INSERT ON facets
        BEGIN UPDATE facets SET facets = NEW.facets WHERE id = NEW.id; END;
        CREATE TRIGGER trg_sync_facets_compat_after_update AFTER UPDATE ON facets
        BEGIN UPDATE facets SET facets = NEW.facets WHERE id = NEW.id; END;
        INSERT INTO facets (id, schema_id, content, facets, source_ref) VALUES ('f1', 's', 'old', '{"a":1}', 'r');
    )sql"),
              "");
    ASSERT_EQ(db.rebuild(kAgentFactsRenameSql), "");
    EXPECT_FALSE(db.tableExists("facets"));
    // The automatic index of the primary key moves along with the table and takes its new name.
    // The explicit indexes and both triggers must be gone, since the old triggers would still
    // carry out updates written for the old name.
    EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type IN ('index', 'trigger')"),
              (std::vector<std::string>{"sqlite_autoindex_agent_facts_1"}));

    // This order matters. The tables text adds the other tables, the missing columns are added to
    // agent_facts, and only then can the index text create indexes and triggers that name doc_id
    // and facets_json.
    ASSERT_EQ(db.exec(kInstallTablesSql), "");
    db.addMissingColumns();
    ASSERT_EQ(db.exec(kInstallIndexesSql), "");
    ASSERT_EQ(db.exec("INSERT INTO agent_facts (id, schema_id, content, facets) "
                      "VALUES ('f2', 's', 'new', '{\"b\":2}')"),
              "");
    // f1 was stored before the triggers existed, so its doc_id is NULL and its facets_json has
    // just the added default. f2 passes through the insert trigger and gets number 1, because the
    // NULL of f1 does not count as a number, and both of its facet columns match.
    EXPECT_EQ(db.rows("SELECT id, doc_id, facets, facets_json FROM agent_facts ORDER BY id"),
              (std::vector<std::string>{"f1|<null>|{\"a\":1}|{}", "f2|1|{\"b\":2}|{\"b\":2}"}));
    // f1 came over with source_ref 'r' in the workspace 'default', which is also what f3 gets by
    // leaving the workspace out. The pair must therefore be refused.
    EXPECT_NE(db.exec("INSERT INTO agent_facts (id, schema_id, content, source_ref) "
                      "VALUES ('f3', 's', 'c', 'r')")
                  .find(kUnique),
              std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Graph entity workspaces

// Replaces a table of the installed schema by an older shape (foreign keys off meanwhile).
void replaceTable(Db& db, const std::string& table, const std::string& legacy_create) {
    // Dropping a parent table while foreign keys are on deletes its rows first and checks the
    // children. The drop also removes the table's indexes and triggers, and `legacy_create` does
    // not bring them back unless it says so. The assertions leave just this helper when one fails,
    // which GoogleTest allows only in a void function.
    ASSERT_EQ(db.exec("PRAGMA foreign_keys = OFF"), "");
    ASSERT_EQ(db.exec("DROP TABLE " + table), "");
    ASSERT_EQ(db.exec(legacy_create), "");
    ASSERT_EQ(db.exec("PRAGMA foreign_keys = ON"), "");
}

// Leaves out the UNIQUE rule over workspace, type and name that the current table has, so equal
// entities can be stored here.
constexpr const char* kLegacyGraphEntity = R"sql(
    CREATE TABLE graph_entity (
        entity_id INTEGER PRIMARY KEY,
        workspace_id TEXT NOT NULL DEFAULT 'default',
        entity_type TEXT NOT NULL,
        name TEXT NOT NULL,
        confidence REAL NOT NULL DEFAULT 1.0,
        deprecated_at INTEGER,
        metadata_json TEXT NOT NULL DEFAULT '{}',
        created_at_unix INTEGER NOT NULL DEFAULT (unixepoch())
    )
)sql";

TEST(SqliteSchemaDated, GraphEntitiesMoveToTheWorkspaceTheirMetadataNames) {
    Db db;
    db.install();
    replaceTable(db, "graph_entity", kLegacyGraphEntity);
    ASSERT_EQ(db.exec(R"sql(
        INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name, metadata_json) VALUES
            (1, 'default', 'P', 'a', '{"workspace_id":"w2"}'),
            (2, 'default', 'P', 'b', '{"workspace_id":""}'),
            (3, 'default', 'P', 'c', '{}'),
            (4, 'w3', 'P', 'd', '{"workspace_id":"w2"}');
    )sql"),
              "");
    ASSERT_EQ(db.exec(kGraphEntityWorkspaceMoveSql), "");
    // Only entity 1 moves: it sits in 'default' and its metadata names w2. The empty name of
    // entity 2 and the missing one of entity 3 count as no workspace. Entity 4 names w2 as well,
    // but it has already left 'default', so it stays in w3.
    EXPECT_EQ(db.rows("SELECT entity_id, workspace_id FROM graph_entity ORDER BY entity_id"),
              (std::vector<std::string>{"1|w2", "2|default", "3|default", "4|w3"}));
}

TEST(SqliteSchemaDated, GraphEntityRebuildAddsWorkspaceUniqueness) {
    Db current;
    current.install();
    Db db;
    db.install();
    replaceTable(db, "graph_entity", kLegacyGraphEntity);
    // Both rows have the same type and name but different workspaces, which the new unique rule
    // must allow. The other columns hold values unlike their defaults, so a column forgotten in
    // the copy would show.
    ASSERT_EQ(db.exec("INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name, "
                      "confidence, deprecated_at, metadata_json, created_at_unix) VALUES "
                      "(7, 'w1', 'P', 'a', 0.5, 99, '{\"metric\":1}', 1000), "
                      "(9, 'w2', 'P', 'a', 1.0, NULL, '{}', 2000)"),
              "");
    const char* rows = "SELECT * FROM graph_entity ORDER BY entity_id";
    const auto before = db.rows(rows);

    ASSERT_EQ(db.rebuild(kGraphEntityWorkspaceRebuildSql), "");
    // SELECT * also compares the column order, and the ids 7 and 9 must survive because other
    // tables refer to entities by id.
    EXPECT_EQ(db.rows(rows), before);
    EXPECT_NE(db.createSql("graph_entity").find("UNIQUE(workspace_id, entity_type, name)"),
              std::string::npos);
    // The stored text, quotes aside, and the indexes must equal those of a fresh install. The
    // script has to create the indexes itself, because they vanish with the old table.
    EXPECT_EQ(db.tableBody("graph_entity"), current.tableBody("graph_entity"));
    EXPECT_EQ(db.indexes("graph_entity"), current.indexes("graph_entity"));
    // With foreign keys on, this insert shows that the alias table's reference leads to the
    // rebuilt table under its final name and finds entity 7 there.
    EXPECT_EQ(db.exec("INSERT INTO graph_entity_alias (term, entity_id) VALUES ('alias', 7)"), "");
    EXPECT_EQ(db.rows("PRAGMA foreign_key_check"), std::vector<std::string>{});
}

TEST(SqliteSchemaDated, GraphEntityRebuildFailsOnDuplicatesAndChangesNothing) {
    Db db;
    db.install();
    replaceTable(db, "graph_entity", kLegacyGraphEntity);
    ASSERT_EQ(db.exec("INSERT INTO graph_entity (workspace_id, entity_type, name) "
                      "VALUES ('w1', 'P', 'a'), ('w1', 'P', 'a')"),
              "");
    const std::string legacy = db.createSql("graph_entity");
    // The copy into the new table meets the second equal row and stops. rebuild() then rolls back,
    // so the old text and both rows must still be there; the script does not choose one of the
    // duplicates.
    EXPECT_NE(db.rebuild(kGraphEntityWorkspaceRebuildSql).find(kUnique), std::string::npos);
    EXPECT_EQ(db.createSql("graph_entity"), legacy);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM graph_entity"), "2");
}

// ---------------------------------------------------------------------------------------------
// Raw graph

const std::vector<std::string> kRawGraphTables = {"entities_raw",         "relations_raw",
                                                  "entity_aliases_raw",   "relation_properties_raw",
                                                  "entity_documents_raw", "entity_chunks_raw"};

// Raw graph tables as an older version wrote them: ids scoped to the workspace, no
// AUTOINCREMENT, external ids not unique, no foreign keys between them.
constexpr const char* kLegacyRawGraph = R"sql(
    CREATE TABLE entities_raw (
        workspace_id TEXT NOT NULL, ontology_id TEXT NOT NULL, entity_id INTEGER NOT NULL,
        external_id TEXT, entity_type TEXT NOT NULL, name TEXT NOT NULL,
        confidence REAL NOT NULL DEFAULT 1.0, metadata_json TEXT NOT NULL DEFAULT '{}',
        created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
        PRIMARY KEY(workspace_id, entity_id));
    CREATE TABLE relations_raw (
        workspace_id TEXT NOT NULL, ontology_id TEXT NOT NULL, relation_id INTEGER NOT NULL,
        external_id TEXT, edge_type TEXT NOT NULL, source_entity_id INTEGER NOT NULL,
        target_entity_id INTEGER NOT NULL, valid_from TEXT, valid_to TEXT,
        confidence REAL NOT NULL DEFAULT 1.0, metadata_json TEXT NOT NULL DEFAULT '{}',
        created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
        PRIMARY KEY(workspace_id, relation_id));
    CREATE TABLE entity_aliases_raw (
        workspace_id TEXT NOT NULL, entity_id INTEGER NOT NULL, term TEXT NOT NULL,
        confidence REAL NOT NULL DEFAULT 1.0, PRIMARY KEY(workspace_id, entity_id, term));
    CREATE TABLE relation_properties_raw (
        workspace_id TEXT NOT NULL, relation_id INTEGER NOT NULL, property_key TEXT NOT NULL,
        value_type TEXT NOT NULL, value_text TEXT, value_number REAL, value_integer INTEGER,
        ref_doc_id INTEGER, currency TEXT, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
        PRIMARY KEY (workspace_id, relation_id, property_key));
    CREATE TABLE entity_documents_raw (
        workspace_id TEXT NOT NULL, entity_id INTEGER NOT NULL, collection_id TEXT NOT NULL,
        doc_id INTEGER NOT NULL, role TEXT, confidence REAL NOT NULL DEFAULT 1.0,
        PRIMARY KEY(workspace_id, entity_id, collection_id, doc_id));
    CREATE TABLE entity_chunks_raw (
        workspace_id TEXT NOT NULL, entity_id INTEGER NOT NULL, collection_id TEXT NOT NULL,
        doc_id INTEGER NOT NULL, chunk_index INTEGER NOT NULL, role TEXT,
        confidence REAL NOT NULL DEFAULT 1.0,
        PRIMARY KEY(workspace_id, entity_id, collection_id, doc_id, chunk_index));

    INSERT INTO workspaces (id) VALUES ('w1'), ('w2');
    INSERT INTO ontologies (ontology_id, name) VALUES ('o1', 'core');
    INSERT INTO collections (collection_id, workspace_id, name) VALUES ('c1', 'w1', 'docs');
    INSERT INTO documents_raw (workspace_id, collection_id, doc_id) VALUES ('w1', 'c1', 1);
    INSERT INTO chunks_raw (workspace_id, collection_id, doc_id, chunk_index) VALUES ('w1', 'c1', 1, 0);

    INSERT INTO entities_raw (workspace_id, ontology_id, entity_id, external_id, entity_type, name) VALUES
        ('w1', 'o1', 9, 'solo', 'Org', 'Beta'),
        ('w1', 'o1', 5, 'dup', 'Person', 'Bob'),
        ('w2', 'o1', 5, 'solo', 'Person', 'Bob'),
        ('w1', 'o1', 7, 'dup', 'Org', 'Acme'),
        ('w1', 'o1', 3, NULL, 'Person', 'Ann'),
        ('w1', 'o1', 4, '', 'Person', 'Cid');
    INSERT INTO relations_raw (workspace_id, ontology_id, relation_id, external_id, edge_type,
                               source_entity_id, target_entity_id) VALUES
        ('w1', 'o1', 10, 'r1', 'works_at', 5, 9),
        ('w1', 'o1', 11, 'r2', 'owns', 7, 99),
        ('w2', 'o1', 10, 'r1', 'knows', 5, 5);
    INSERT INTO relation_properties_raw (workspace_id, relation_id, property_key, value_type, value_text) VALUES
        ('w1', 10, 'since', 'text', '2020'),
        ('w1', 11, 'share', 'text', 'half');
    INSERT INTO entity_aliases_raw (workspace_id, entity_id, term) VALUES
        ('w1', 7, 'ACME'), ('w1', 42, 'ghost');
    INSERT INTO entity_documents_raw (workspace_id, entity_id, collection_id, doc_id, role) VALUES
        ('w1', 9, 'c1', 1, 'subject');
    INSERT INTO entity_chunks_raw (workspace_id, entity_id, collection_id, doc_id, chunk_index, role) VALUES
        ('w1', 9, 'c1', 1, 0, 'mention');
)sql";

TEST(SqliteSchemaDated, RawGraphRebuildRenumbersAndMapsDependents) {
    Db current;
    current.install();
    Db db;
    db.install();
    ASSERT_EQ(db.exec("PRAGMA foreign_keys = OFF"), "");
    // The list names the parents first, so going through it backwards drops the tables that refer
    // to others before the ones they refer to.
    for (auto it = kRawGraphTables.rbegin(); it != kRawGraphTables.rend(); ++it) {
        ASSERT_EQ(db.exec("DROP TABLE " + *it), "");
    }
    // Runs on a current install from which only these six tables are missing, so workspaces,
    // documents and chunks have their present shape. The script brings its own rows, and foreign
    // keys are off while it adds them.
    ASSERT_EQ(db.exec(kLegacyRawGraph), "");
    ASSERT_EQ(db.exec("PRAGMA foreign_keys = ON"), "");

    ASSERT_EQ(db.rebuild(kRawGraphRebuildSql), "");

    // New ids follow (workspace, old id); an external id survives only where it was unique
    // and not empty.
    EXPECT_EQ(
        db.rows("SELECT entity_id, workspace_id, external_id, name FROM entities_raw "
                "ORDER BY entity_id"),
        (std::vector<std::string>{"1|w1|legacy:entity:w1:3|Ann", "2|w1|legacy:entity:w1:4|Cid",
                                  "3|w1|legacy:entity:w1:5|Bob", "4|w1|legacy:entity:w1:7|Acme",
                                  "5|w1|solo|Beta", "6|w2|solo|Bob"}));
    // The relation to an entity that does not exist is dropped, with its property.
    EXPECT_EQ(db.rows("SELECT relation_id, workspace_id, external_id, source_entity_id, "
                      "target_entity_id FROM relations_raw ORDER BY relation_id"),
              (std::vector<std::string>{"1|w1|r1|3|5", "2|w2|r1|6|6"}));
    EXPECT_EQ(db.rows("SELECT workspace_id, relation_id, property_key FROM "
                      "relation_properties_raw"),
              (std::vector<std::string>{"w1|1|since"}));
    // Old entity 7 is now 4. The alias of entity 42, which never existed, is dropped because the
    // new table's foreign key could not hold it.
    EXPECT_EQ(db.rows("SELECT workspace_id, entity_id, term FROM entity_aliases_raw"),
              (std::vector<std::string>{"w1|4|ACME"}));
    // Old entity 9 is now 5, here and in the chunk links below. The document and chunk numbers are
    // not changed.
    EXPECT_EQ(db.rows("SELECT workspace_id, entity_id, doc_id, role FROM entity_documents_raw"),
              (std::vector<std::string>{"w1|5|1|subject"}));
    EXPECT_EQ(db.rows("SELECT workspace_id, entity_id, chunk_index, role FROM entity_chunks_raw"),
              (std::vector<std::string>{"w1|5|0|mention"}));

    for (const std::string& table : kRawGraphTables) {
        EXPECT_EQ(db.tableBody(table), current.tableBody(table)) << table;
        EXPECT_EQ(db.indexes(table), current.indexes(table)) << table;
    }
    // The tables that map old ids to new ones are temporary, and such tables live as long as the
    // connection. The script has to drop them itself, or running it again on the same connection
    // would meet them.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_temp_master WHERE type = 'table'"), "0");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE name LIKE '%autoinc_new%'"), "0");
    EXPECT_EQ(db.rows("PRAGMA foreign_key_check"), std::vector<std::string>{});

    // The stored texts now pass the installer's readiness test, and ids keep counting up.
    for (const char* table : {"entities_raw", "relations_raw"}) {
        const std::string sql = db.createSql(table);
        EXPECT_NE(sql.find("UNIQUE(workspace_id, external_id)"), std::string::npos) << table;
    }
    EXPECT_NE(db.createSql("entities_raw").find("entity_id INTEGER PRIMARY KEY AUTOINCREMENT"),
              std::string::npos);
    EXPECT_NE(db.createSql("relations_raw").find("relation_id INTEGER PRIMARY KEY AUTOINCREMENT"),
              std::string::npos);
    // Entity ids 1 to 6 and relation ids 1 and 2 are taken, so these rows must get 7 and 3. The
    // relation names entity 7, which exists only if the counter went on from there.
    ASSERT_EQ(db.exec("INSERT INTO entities_raw (workspace_id, ontology_id, entity_type, name) "
                      "VALUES ('w2', 'o1', 'Org', 'New');"
                      "INSERT INTO relations_raw (workspace_id, ontology_id, edge_type, "
                      "source_entity_id, target_entity_id) VALUES ('w2', 'o1', 'x', 7, 6);"),
              "");
    EXPECT_EQ(db.scalar("SELECT max(entity_id) || ' ' || (SELECT max(relation_id) FROM "
                        "relations_raw) FROM entities_raw"),
              "7 3");
    // The old tables accepted a relation to a missing entity; the rebuilt one must refuse it.
    EXPECT_NE(db.exec("INSERT INTO relations_raw (workspace_id, ontology_id, edge_type, "
                      "source_entity_id, target_entity_id) VALUES ('w2', 'o1', 'x', 70, 6)")
                  .find("FOREIGN KEY constraint failed"),
              std::string::npos);
}

TEST(SqliteSchemaDated, RawGraphRebuildOfACurrentFileKeepsItsRows) {
    Db db;
    db.install();
    ASSERT_EQ(db.exec(kConstraintParents), "");
    ASSERT_EQ(db.rebuild(kRawGraphRebuildSql), "");
    // Ids stay as they were; rows without an external id get one derived from their id.
    EXPECT_EQ(db.rows("SELECT entity_id, external_id FROM entities_raw ORDER BY entity_id"),
              (std::vector<std::string>{"1|x1", "2|legacy:entity:w1:2"}));
    EXPECT_EQ(db.rows("SELECT relation_id, source_entity_id, target_entity_id, external_id "
                      "FROM relations_raw"),
              (std::vector<std::string>{"1|1|2|legacy:relation:w1:1"}));
}

// ---------------------------------------------------------------------------------------------
// Gap rules, rule evaluations and events

constexpr const char* kLegacyGapRules = R"sql(
    CREATE TABLE graph_gap_rules (
        rule_id TEXT PRIMARY KEY,
        ontology_id TEXT NOT NULL,
        workspace_id TEXT,
        entity_type TEXT NOT NULL,
        relation_type TEXT NOT NULL,
        direction TEXT NOT NULL CHECK(direction IN ('out', 'in', 'either')),
        target_entity_type TEXT,
        min_count INTEGER NOT NULL DEFAULT 1,
        max_count INTEGER,
        severity TEXT NOT NULL DEFAULT 'warning',
        label TEXT NOT NULL,
        enabled INTEGER NOT NULL DEFAULT 1,
        metadata_json TEXT NOT NULL DEFAULT '{}',
        created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
        updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
        FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id)
    )
)sql";

// An installed file whose gap rules have the nullable workspace, with the evaluation and event
// tables created by their dated script referencing it.
void buildLegacyGapRules(Db& db, const char* rule_workspace) {
    // Starts from a full install so that ontologies, workspaces and graph entities are there as
    // parents. `rule_workspace` is SQL text that is pasted into the insert, so callers pass "'w1'"
    // with its quotes, or "NULL".
    db.install();
    ASSERT_EQ(db.exec("PRAGMA foreign_keys = OFF"), "");
    // The two tables that refer to the rules are dropped before the rules themselves.
    for (const char* table : {"graph_rule_events", "graph_rule_evaluations", "graph_gap_rules"}) {
        ASSERT_EQ(db.exec(std::string("DROP TABLE ") + table), "");
    }
    // The old rules table has to exist before the create scripts run, so that they keep it and
    // build the evaluation and event tables with references to it. Its workspace_id may be NULL
    // and has no foreign key to workspaces.
    ASSERT_EQ(db.exec(kLegacyGapRules), "");
    ASSERT_EQ(db.exec("PRAGMA foreign_keys = ON"), "");
    ASSERT_EQ(db.exec(kGraphGapRulesCreateSql), "");
    ASSERT_EQ(db.exec(kGraphRuleEvaluationEventsCreateSql), "");
    ASSERT_EQ(db.exec("INSERT INTO workspaces (id) VALUES ('w1');"
                      "INSERT INTO ontologies (ontology_id, name) VALUES ('o1', 'core');"
                      "INSERT INTO graph_entity (entity_id, workspace_id, entity_type, name) "
                      "VALUES (1, 'w1', 'Person', 'Ann');"),
              "");
    // Gives target, maximum, direction and metadata values that are not defaults, so the
    // comparison after a rebuild covers them too.
    ASSERT_EQ(db.exec(std::string("INSERT INTO graph_gap_rules (rule_id, ontology_id, "
                                  "workspace_id, entity_type, relation_type, direction, "
                                  "target_entity_type, max_count, label, metadata_json) VALUES "
                                  "('r1', 'o1', ") +
                      rule_workspace +
                      ", 'Person', 'works_at', 'either', 'Org', 3, 'needs employer', "
                      "'{\"k\":1}')"),
              "");
}

TEST(SqliteSchemaDated, GapRulesCreateAndEvaluationScriptsAreIdempotent) {
    Db current;
    current.install();
    Db db;
    // The database is otherwise empty, without ontologies or workspaces. SQLite allows a CREATE
    // TABLE that refers to missing tables and looks for them only when rows are written.
    ASSERT_EQ(db.exec(kGraphGapRulesCreateSql), "");
    ASSERT_EQ(db.exec(kGraphGapRulesCreateSql), "");
    ASSERT_EQ(db.exec(kGraphRuleEvaluationEventsCreateSql), "");
    ASSERT_EQ(db.exec(kGraphRuleEvaluationEventsCreateSql), "");
    for (const char* table : {"graph_gap_rules", "graph_rule_evaluations", "graph_rule_events"}) {
        // The dated scripts and the install script each contain these definitions. This comparison
        // keeps the two copies alike, down to the stored text.
        EXPECT_EQ(db.tableBody(table), current.tableBody(table)) << table;
        EXPECT_EQ(db.indexes(table), current.indexes(table)) << table;
    }
}

TEST(SqliteSchemaDated, GapRulesRebuildKeepsChildForeignKeysWorking) {
    Db current;
    current.install();
    Db db;
    buildLegacyGapRules(db, "'w1'");
    const char* rules = "SELECT * FROM graph_gap_rules";
    const auto before = db.rows(rules);

    ASSERT_EQ(db.rebuild(kGraphGapRulesRebuildSql), "");
    // The rule has a workspace, so the tighter column can take it and each value must come over
    // unchanged.
    EXPECT_EQ(db.rows(rules), before);
    EXPECT_NE(db.createSql("graph_gap_rules").find("workspace_id TEXT NOT NULL"),
              std::string::npos);
    EXPECT_EQ(db.tableBody("graph_gap_rules"), current.tableBody("graph_gap_rules"));
    EXPECT_EQ(db.indexes("graph_gap_rules"), current.indexes("graph_gap_rules"));
    // Renaming a parent table can make SQLite rewrite the references inside its child tables. If
    // the swap left them pointing to an intermediate name, the text would differ here and the
    // inserts below would fail.
    for (const char* child : {"graph_rule_evaluations", "graph_rule_events"}) {
        EXPECT_EQ(db.tableBody(child), current.tableBody(child)) << child;
    }
    EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_temp_master WHERE type = 'table'"), "0");

    // Writes to both child tables with foreign keys on, using the rule r1 that went through the
    // rebuild. The insert with the rule 'missing' then shows that the references are still
    // enforced and not merely accepted.
    ASSERT_EQ(db.exec("INSERT INTO graph_rule_evaluations (workspace_id, ontology_id, rule_id, "
                      "subject_entity_id, state, observed_count, expected_min) "
                      "VALUES ('w1', 'o1', 'r1', 1, 'invalid', 0, 1)"),
              "");
    ASSERT_EQ(db.exec("INSERT INTO graph_rule_events (event_id, workspace_id, ontology_id, "
                      "rule_id, subject_entity_id, from_state, to_state, observed_count, "
                      "expected_min, idempotency_key) "
                      "VALUES ('e1', 'w1', 'o1', 'r1', 1, 'unknown', 'invalid', 0, 1, 'k1')"),
              "");
    EXPECT_NE(db.exec("INSERT INTO graph_rule_evaluations (workspace_id, ontology_id, rule_id, "
                      "subject_entity_id, state, observed_count, expected_min) "
                      "VALUES ('w1', 'o1', 'missing', 1, 'invalid', 0, 1)")
                  .find("FOREIGN KEY constraint failed"),
              std::string::npos);
    EXPECT_EQ(db.rows("PRAGMA foreign_key_check"), std::vector<std::string>{});
}

TEST(SqliteSchemaDated, GapRulesRebuildRefusesRulesWithoutWorkspace) {
    Db db;
    buildLegacyGapRules(db, "NULL");
    const std::string legacy = db.createSql("graph_gap_rules");
    // The script refuses with a failed CHECK when a rule has no workspace, as there is nothing
    // from which to derive one. A person has to give such rules a workspace before the rebuild can
    // go through.
    EXPECT_NE(db.rebuild(kGraphGapRulesRebuildSql).find(kCheck), std::string::npos);
    EXPECT_EQ(db.createSql("graph_gap_rules"), legacy);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM graph_gap_rules WHERE workspace_id IS NULL"), "1");
    // Counts all temporary objects, not just tables. The script stopped before its own clean-up,
    // so it is the rollback that has to remove what it had created.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_temp_master"), "0");
}

// ---------------------------------------------------------------------------------------------
// Answer artifacts

constexpr const char* kLegacyArtifacts = R"sql(
    CREATE TABLE loomcore_answer_artifacts (
        artifact_id TEXT PRIMARY KEY,
        slug TEXT NOT NULL,
        workspace_id TEXT,
        agent_id TEXT,
        scope TEXT,
        artifact_kind TEXT NOT NULL,
        public_label_key TEXT,
        public_label TEXT NOT NULL,
        lifecycle TEXT NOT NULL,
        state TEXT NOT NULL,
        current_version INTEGER NOT NULL DEFAULT 1,
        payload_json TEXT NOT NULL DEFAULT '{}',
        legacy_ref TEXT,
        created_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
        updated_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
        CHECK ((artifact_kind = 'analysis_plan' AND workspace_id IS NULL) OR 1)
    );
    CREATE TABLE loomcore_answer_events (
        event_id TEXT PRIMARY KEY,
        artifact_id TEXT NOT NULL,
        event_kind TEXT NOT NULL,
        from_version INTEGER,
        to_version INTEGER,
        signal_json TEXT NOT NULL,
        created_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
        FOREIGN KEY(artifact_id) REFERENCES loomcore_answer_artifacts(artifact_id)
    );
    CREATE UNIQUE INDEX loomcore_answer_artifacts_workspace_uidx ON loomcore_answer_artifacts(workspace_id, slug);
    CREATE INDEX loomcore_answer_artifacts_workspace_idx ON loomcore_answer_artifacts(workspace_id);
    CREATE INDEX loomcore_answer_events_artifact_idx ON loomcore_answer_events(artifact_id);
    INSERT INTO workspaces (id) VALUES ('acme'), ('acme:eu'), ('other');
)sql";

void buildLegacyArtifacts(Db& db) {
    db.install();
    ASSERT_EQ(db.exec("PRAGMA foreign_keys = OFF"), "");
    // Both drops are in one script, the events first because they refer to the artifacts.
    ASSERT_EQ(db.exec("DROP TABLE loomcore_answer_events; DROP TABLE loomcore_answer_artifacts;"),
              "");
    // The old artifacts table allows a NULL workspace, which the current one does not. The script
    // also adds the workspaces 'acme', 'acme:eu' and 'other', chosen so that one id is the
    // beginning of another.
    ASSERT_EQ(db.exec(kLegacyArtifacts), "");
    ASSERT_EQ(db.exec("PRAGMA foreign_keys = ON"), "");
}

TEST(SqliteSchemaDated, AnswerArtifactsRebuildDerivesWorkspacesFromScopes) {
    Db current;
    current.install();
    Db db;
    buildLegacyArtifacts(db);
    ASSERT_EQ(db.exec(R"sql(
        INSERT INTO loomcore_answer_artifacts (artifact_id, slug, workspace_id, agent_id, scope,
            artifact_kind, public_label, lifecycle, state, payload_json) VALUES
            ('a1', 's', NULL, NULL, 'acme:eu:q1', 'live_answer_view', 'L', 'active', 'ok', '{}'),
            ('a2', 's', NULL, NULL, 'acme', 'answer_snapshot', 'L', 'frozen', 'ok', '{}'),
            ('a3', 's', 'other', NULL, NULL, 'evidence_pack', 'L', 'draft', 'ok',
             '{"parent_artifact_id":"a2"}'),
            ('a4', 'p', NULL, 'bot', 'acme:x', 'analysis_plan', 'L', 'draft', 'ok', '{}');
        INSERT INTO loomcore_answer_events (event_id, artifact_id, event_kind, from_version,
            to_version, signal_json) VALUES ('ev1', 'a1', 'answer_update_event', 1, 2, '{}');
    )sql"),
              "");
    const char* events = "SELECT * FROM loomcore_answer_events";
    // Taken before the rebuild, because the events table is rebuilt as well and its row has to
    // come over unchanged.
    const auto events_before = db.rows(events);

    ASSERT_EQ(db.rebuild(kAnswerArtifactsRebuildSql), "");
    // The longest workspace id that the scope names wins; a bare prefix without ':' is no match.
    EXPECT_EQ(db.rows("SELECT artifact_id, workspace_id FROM loomcore_answer_artifacts "
                      "ORDER BY artifact_id"),
              (std::vector<std::string>{"a1|acme:eu", "a2|acme", "a3|other", "a4|acme"}));
    EXPECT_EQ(db.rows(events), events_before);
    for (const char* table : {"loomcore_answer_artifacts", "loomcore_answer_events"}) {
        EXPECT_EQ(db.tableBody(table), current.tableBody(table)) << table;
        EXPECT_EQ(db.indexes(table), current.indexes(table)) << table;
    }
    const std::string artifacts_sql = db.createSql("loomcore_answer_artifacts");
    EXPECT_NE(artifacts_sql.find("workspace_id TEXT NOT NULL"), std::string::npos);
    // The old CHECK that spoke of plans without a workspace must be gone, since it contradicts the
    // column being NOT NULL.
    EXPECT_EQ(artifacts_sql.find("artifact_kind = 'analysis_plan' AND workspace_id IS NULL"),
              std::string::npos);
    // These are the names the tables carry during the swap; none may remain after it.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE name IN "
                        "('loomcore_answer_events__artifact_workspace_strict', "
                        "'loomcore_answer_artifacts__legacy_workspace_nullable')"),
              "0");

    // a2 came through the rebuild, so an event for it must be accepted, while one for an unknown
    // artifact must be refused. Together they show that the new events table refers to the new
    // artifacts table.
    EXPECT_EQ(db.exec("INSERT INTO loomcore_answer_events (event_id, artifact_id, event_kind, "
                      "signal_json) VALUES ('ev2', 'a2', 'answer_update_event', '{}')"),
              "");
    EXPECT_NE(db.exec("INSERT INTO loomcore_answer_events (event_id, artifact_id, event_kind, "
                      "signal_json) VALUES ('ev3', 'missing', 'answer_update_event', '{}')")
                  .find("FOREIGN KEY constraint failed"),
              std::string::npos);
    EXPECT_EQ(db.rows("PRAGMA foreign_key_check"), std::vector<std::string>{});
}

TEST(SqliteSchemaDated, AnswerArtifactsRebuildCreatesAMissingEventsTable) {
    Db db;
    buildLegacyArtifacts(db);
    // A file may have artifacts but no events table yet. The script must not fail when it has no
    // events to copy, and must leave an empty table behind.
    ASSERT_EQ(db.exec("DROP TABLE loomcore_answer_events"), "");
    ASSERT_EQ(db.rebuild(kAnswerArtifactsRebuildSql), "");
    EXPECT_TRUE(db.tableExists("loomcore_answer_events"));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM loomcore_answer_events"), "0");
}

class SqliteSchemaArtifactGuard : public testing::TestWithParam<const char*> {};

TEST_P(SqliteSchemaArtifactGuard, RefusesArtifactsWhoseWorkspaceCannotBeDerived) {
    Db db;
    buildLegacyArtifacts(db);
    // The parameter is pasted in as SQL, so the cases carry their own quotes and NULL needs none.
    // workspace_id is not given, so the scope is the only source for it.
    ASSERT_EQ(db.exec(std::string("INSERT INTO loomcore_answer_artifacts (artifact_id, slug, "
                                  "scope, artifact_kind, public_label, lifecycle, state) VALUES "
                                  "('a1', 's', ") +
                      GetParam() + ", 'live_answer_view', 'L', 'active', 'ok')"),
              "");
    const std::string legacy = db.createSql("loomcore_answer_artifacts");
    // One artifact without a workspace is enough to stop the whole rebuild. The row is neither
    // dropped nor given a default, and after the rollback the old table still holds it.
    EXPECT_NE(db.rebuild(kAnswerArtifactsRebuildSql).find(kCheck), std::string::npos);
    EXPECT_EQ(db.createSql("loomcore_answer_artifacts"), legacy);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM loomcore_answer_artifacts"), "1");
}

// Each scope fails in its own way. NULL says nothing, and 'nowhere' names no workspace. 'acmeX'
// begins with acme but has no ':' after it. 'acme-eu:q' has a colon, but the part before it,
// acme-eu, is not a workspace.
INSTANTIATE_TEST_SUITE_P(SqliteSchemaScopes, SqliteSchemaArtifactGuard,
                         testing::Values("NULL", "'nowhere'", "'acmeX'", "'acme-eu:q'"));

} // namespace
} // namespace sqlite_schema_test
