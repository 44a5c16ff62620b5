#include "backend/writer/client_sql_refusals.hpp"

#include "base/errors.hpp"

#include <cstdio>
#include <sqlite3.h>
#include <string>

namespace http_app {
namespace {

// The functions SQLite finds by name that client SQL may not call. Only the shell defines
// readfile, writefile and edit; a library built with them refuses them here too.
constexpr std::string_view kRefusedFunctions[] = {"fts3_tokenizer", "load_extension", "readfile",
                                                  "writefile",      "edit",           "json_patch",
                                                  "rtreecheck"};

// Each is registered for any number of arguments and for one and two, the counts SQLite's own
// take: among a connection's own functions SQLite picks an exact count first, so FTS3's
// fts3_tokenizer of one and two arguments must be replaced under those counts; the built-ins
// are never looked at once the connection has a function of the name.
constexpr int kArgumentCounts[] = {-1, 1, 2};

// SQLite's own wording for a function its authorizer refuses, and its code.
void refuse(sqlite3_context* ctx, const char* name) {
    char message[96];
    std::snprintf(message, sizeof message, "not authorized to use function: %s", name);
    sqlite3_result_error(ctx, message, -1);
    sqlite3_result_error_code(ctx, SQLITE_AUTH);
}

void refusedFunction(sqlite3_context* ctx, int, sqlite3_value**) {
    refuse(ctx, static_cast<const char*>(sqlite3_user_data(ctx)));
}

void check(int rc, std::string_view what) {
    if (rc != SQLITE_OK) {
        raise(Error::ExecFailed,
              "registering " + std::string(what) + ": " + std::string(sqlite3_errstr(rc)));
    }
}

} // namespace

std::span<const std::string_view> functionsRefusedWhereverTheyRun() {
    return kRefusedFunctions;
}

void installClientSqlRefusals(const facet_sqlite::Database& db) {
    sqlite3* handle = db.handle();
    for (const std::string_view name : kRefusedFunctions) {
        // The names are literals: their text ends in a NUL.
        void* text = const_cast<char*>(name.data());
        for (const int args : kArgumentCounts) {
            // Deterministic and innocuous, as the built-ins they stand for: a generated column or
            // an index that names one still parses, and fails only when it is evaluated.
            check(sqlite3_create_function_v2(handle, name.data(), args,
                                             SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                             text, refusedFunction, nullptr, nullptr, nullptr),
                  name);
        }
    }
}

} // namespace http_app
