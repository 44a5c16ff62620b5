#include "backend/writer/client_sql_functions.hpp"

#include "backend/writer/client_sql_printf.hpp"
#include "base/errors.hpp"

#include <sqlite3.h>

namespace http_app {

void installClientSqlFunctions(const facet_sqlite::Database& db) {
    installBoundedPrintf(db.handle());
}

} // namespace http_app
