// What the workspace-table fuzz targets share: a store prepared once and copied for every input,
// and a digest of everything a store holds, to tell "nothing changed" from a change.
#pragma once

#include "store/facet_sqlite.hpp"
#include "structured_import/structured_import_semantics.hpp"

#include <cstdio>
#include <cstdlib>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace ws_tables_fuzz {

[[noreturn]] inline void fault(const char* target, const char* what) {
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}

// A registered model: two structured tables, their columns and one source mapping.
inline constexpr std::string_view kProposal =
    R"({"table_semantics":[{"table_name":"orders","key_column":"id"},{"table_name":"customers"}],)"
    R"("column_semantics":[{"table_name":"orders","column_name":"amount"},)"
    R"({"table_name":"orders","column_name":"customer_id","column_role":"fk"}],)"
    R"("relation_semantics":[{"from_table":"orders","to_table":"customers","graph_label":"of"}],)"
    R"("source_mappings":[{"source_key":"k","source_kind":"csv","target_table":"orders"}]})";

// The schema, the model above and one fact, made once.
inline const facet_sqlite::Database& fixture() {
    static const facet_sqlite::Database db = [] {
        facet_sqlite::Database made = facet_sqlite::Database::openInMemory();
        made.applyStandaloneSchema();
        structured_import_semantics::registerSemanticsJson(made, "w1", kProposal);
        made.exec("INSERT INTO agent_facts (id, schema_id, content) VALUES ('f1', 's', 'x')");
        return made;
    }();
    return db;
}

// A private copy of the fixture.
inline facet_sqlite::Database copyOfFixture() {
    facet_sqlite::Database db = facet_sqlite::Database::openInMemory();
    sqlite3_backup* backup = sqlite3_backup_init(db.handle(), "main", fixture().handle(), "main");
    if (backup == nullptr || sqlite3_backup_step(backup, -1) != SQLITE_DONE ||
        sqlite3_backup_finish(backup) != SQLITE_OK) {
        fault("ws_tables_fuzz", "the fixture could not be copied");
    }
    return db;
}

inline std::vector<std::string> rowLines(const facet_sqlite::Database& db, const std::string& sql) {
    std::vector<std::string> out;
    facet_sqlite::Statement stmt(db, sql);
    while (stmt.step()) {
        std::string line;
        for (int i = 0; i < stmt.columnCount(); ++i) {
            line += stmt.columnIsNull(i) ? std::string("\x01") : stmt.columnText(i);
            line += '\x02';
        }
        out.push_back(std::move(line));
    }
    return out;
}

// The rows of every ordinary table the fixture holds, in rowid order where there is one.
inline std::vector<std::string> rowsDigest(const facet_sqlite::Database& db,
                                           const std::vector<std::string>& tables) {
    std::vector<std::string> out;
    for (const std::string& table : tables) {
        out.push_back("#" + table);
        for (std::string& line : rowLines(db, "SELECT * FROM \"" + table + "\"")) {
            out.push_back(std::move(line));
        }
    }
    return out;
}

inline std::vector<std::string> fixtureTables() {
    std::vector<std::string> names =
        rowLines(fixture(), "SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT "
                            "LIKE 'CREATE VIRTUAL%' ORDER BY name");
    for (std::string& name : names) {
        name.pop_back(); // the cell separator
    }
    return names;
}

} // namespace ws_tables_fuzz
