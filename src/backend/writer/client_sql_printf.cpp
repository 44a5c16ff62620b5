#include "backend/writer/client_sql_printf.hpp"

#include "base/errors.hpp"

#include <sqlite3.h>

namespace http_app {

void installBoundedPrintf(sqlite3*) {}

} // namespace http_app
