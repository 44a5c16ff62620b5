// libFuzzer target for the bundle importer: arbitrary text imported into an in-memory store with
// the whole schema and foreign keys on. Built by the "fuzz" preset (clang). Seed it with
// exported bundles:
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target bundle_import_fuzz
//   mkdir -p corpus && cp tests/fixtures/bundle_golden.json corpus/
//   build/fuzz/tests/fuzz/bundle_import_fuzz -max_total_time=300 corpus
//
// Besides memory and undefined-behaviour faults it checks that an import either commits or
// leaves the store as it was: after a failure no table holds a row more or less than the empty
// store, and the connection is back in autocommit mode. Each input starts from a copy of one
// store whose schema was installed once.
#include "base/errors.hpp"
#include "bundles/collections_io.hpp"
#include "store/facet_sqlite.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using facet_sqlite::Database;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "bundle_import_fuzz: %s\n", what);
    std::abort();
}

const Database& templateStore() {
    static const Database db = [] {
        Database made = Database::openInMemory();
        made.applyStandaloneSchema();
        return made;
    }();
    return db;
}

// The row count of every table, in name order.
std::vector<std::int64_t> counts(const Database& db) {
    std::vector<std::string> names;
    {
        facet_sqlite::Statement stmt(
            db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
        while (stmt.step()) {
            names.push_back(stmt.columnText(0));
        }
    }
    std::vector<std::int64_t> result;
    for (const std::string& name : names) {
        facet_sqlite::Statement stmt(db, "SELECT count(*) FROM \"" + name + "\"");
        stmt.stepRow();
        result.push_back(stmt.columnInt64(0));
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::int64_t> empty = counts(templateStore());
    const Database db = Database::openInMemory();
    sqlite3_backup* copy =
        sqlite3_backup_init(db.handle(), "main", templateStore().handle(), "main");
    if (copy == nullptr || sqlite3_backup_step(copy, -1) != SQLITE_DONE ||
        sqlite3_backup_finish(copy) != SQLITE_OK) {
        fault("the template store could not be copied");
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    bool failed = false;
    try {
        collections_io::importBundleJson(db, text);
    } catch (const Failure&) {
        failed = true;
    }
    if (!db.inAutocommit()) {
        fault("the import left a transaction open");
    }
    if (failed && counts(db) != empty) {
        fault("a failed import left rows behind");
    }
    return 0;
}
