// libFuzzer target for the guarded execution of a DDL script.
// Built by the "fuzz" preset (clang). For a longer run:
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target ws_ddl_execute_fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/ws_ddl_execute_fuzz -max_total_time=120 corpus
//
// Whatever the script, afterwards the store holds every schema entry it held before, unchanged,
// and at most new tables named "ws_" + a plain identifier and indexes on such tables; every row
// of the fixture is as it was; a refused or failed script leaves the schema exactly as it was;
// and the connection is back in autocommit mode without the guard (a plain statement still
// runs).
#include "ws_tables_fuzz.hpp"

#include "base/errors.hpp"
#include "structured_import/structured_import_ddl.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

constexpr const char* kTarget = "ws_ddl_execute_fuzz";

const char* const kSchemaSql =
    "SELECT type || '|' || name || '|' || tbl_name || '|' || coalesce(sql, '') "
    "FROM sqlite_master ORDER BY name";

bool isWsName(std::string_view name) {
    return name.starts_with("ws_") && structured_import_ddl::isPlainIdentifier(name.substr(3));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ws_tables_fuzz::fault;
    static const std::vector<std::string> tables = ws_tables_fuzz::fixtureTables();
    static const std::vector<std::string> rows =
        ws_tables_fuzz::rowsDigest(ws_tables_fuzz::fixture(), tables);
    static const std::vector<std::string> schema =
        ws_tables_fuzz::rowLines(ws_tables_fuzz::fixture(), kSchemaSql);

    const std::string_view script(reinterpret_cast<const char*>(data), size);
    const facet_sqlite::Database db = ws_tables_fuzz::copyOfFixture();
    bool ok = true;
    try {
        structured_import_ddl::ddlExecute(db, script);
    } catch (const Failure& failure) {
        ok = false;
        if (failure.code() != Error::DestructiveSqlRejected &&
            failure.code() != Error::ExecFailed) {
            fault(kTarget, "an error other than DestructiveSqlRejected or ExecFailed");
        }
    }
    if (!db.inAutocommit()) {
        fault(kTarget, "the transaction was left open");
    }
    const std::vector<std::string> after = ws_tables_fuzz::rowLines(db, kSchemaSql);
    if (!ok && after != schema) {
        fault(kTarget, "a refused script changed the schema");
    }
    for (const std::string& entry : schema) {
        if (std::find(after.begin(), after.end(), entry) == after.end()) {
            fault(kTarget, "a schema entry of the fixture changed or went");
        }
    }
    for (const std::string& entry : after) {
        if (std::find(schema.begin(), schema.end(), entry) != schema.end()) {
            continue;
        }
        // type|name|tbl_name|sql: a new entry must be a table or index of a workspace table.
        const std::size_t first = entry.find('|');
        const std::size_t second = entry.find('|', first + 1);
        const std::size_t third = entry.find('|', second + 1);
        const std::string_view type = std::string_view(entry).substr(0, first);
        const std::string_view table =
            std::string_view(entry).substr(second + 1, third - second - 1);
        if ((type != "table" && type != "index") || !isWsName(table)) {
            fault(kTarget, "a new schema entry that is not a workspace table or its index");
        }
    }
    if (ws_tables_fuzz::rowsDigest(db, tables) != rows) {
        fault(kTarget, "a row of the fixture changed");
    }
    db.exec("CREATE TABLE after_run (a)");
    return 0;
}
