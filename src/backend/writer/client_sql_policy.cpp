#include "backend/writer/client_sql_policy.hpp"

#include "backend/server/http_app_connection.hpp"
#include "backend/server/http_app_head.hpp"
#include "backend/writer/http_app_sql.hpp"
#include "base/ascii.hpp"
#include "base/errors.hpp"

#include <climits>
#include <sqlite3.h>

namespace http_app {
namespace {

// PRAGMAs whose argument names what to report on (table_info(t)) or how to do maintenance that
// changes no setting (wal_checkpoint(TRUNCATE)), never a new value.
constexpr std::string_view kPragmasWithReportArgument[] = {
    "table_info",      "table_xinfo", "table_list",       "index_list",
    "index_info",      "index_xinfo", "foreign_key_list", "foreign_key_check",
    "integrity_check", "quick_check", "wal_checkpoint",   "optimize"};

// Built-ins whose cost in one call has no bound that a linear form with SQLite's own results could
// give without rewriting SQLite's JSON or full-text code: json_patch compares every key of the
// patch with every key of its target, rtreecheck walks a whole r-tree, and of the full-text
// functions, FTS3's offsets and matchinfo and FTS5's highlight scan every phrase of the query for
// each match in a row (a query of many copies of one term costs the square of its length for every
// match), and the snippet functions of both score every match against every other. One call would
// hold its connection (and, on the writer, every write) past its client's hang-up. FTS5's bm25
// reads each phrase's matches on their own on every connection of the backend
// (client_sql_refusals.hpp), and stays allowed.
constexpr std::string_view kUnboundedFunctions[] = {"json_patch", "rtreecheck", "offsets",
                                                    "matchinfo",  "snippet",    "highlight"};

bool isUnboundedFunction(std::string_view name) {
    for (const auto unbounded : kUnboundedFunctions) {
        if (ascii::equalsIgnoringCase(name, unbounded)) {
            return true;
        }
    }
    return false;
}

bool isTempSchema(const char* database) {
    return database != nullptr && ascii::equalsIgnoringCase(database, "temp");
}

// "VACUUM" with at most a schema name: not "VACUUM INTO", whose file the client names.
bool isPlainVacuum(std::string_view sql) {
    std::string_view rest = trimSqlPrefix(sql);
    if (!startsWithSqlKeyword(rest, "vacuum")) {
        return false;
    }
    rest = trimSqlPrefix(rest.substr(6));
    if (!rest.empty() && rest[0] != ';') {
        std::size_t n = 0;
        if (rest[0] == '"' || rest[0] == '`' || rest[0] == '[') {
            n = rest.find(rest[0] == '[' ? ']' : rest[0], 1);
            if (n == std::string_view::npos) {
                return false;
            }
            ++n;
        } else {
            while (n < rest.size() && ascii::isSqlWordByte(rest[n])) {
                ++n;
            }
            if (n == 0 || ascii::equalsIgnoringCase(rest.substr(0, n), "into")) {
                return false;
            }
        }
        rest = trimSqlPrefix(rest.substr(n));
    }
    return rest.empty() || rest[0] == ';';
}

// VACUUM rebuilds the database in a scratch database it attaches (an empty file name) inside a
// transaction of its own, both begun by statements it runs while its own statement is being
// stepped. Client SQL never runs a statement while another of its own runs, so only VACUUM's
// statements are let through by this.
bool insidePlainVacuum(sqlite3* handle) {
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(handle, nullptr); stmt != nullptr;
         stmt = sqlite3_next_stmt(handle, stmt)) {
        const char* text = sqlite3_sql(stmt);
        if (sqlite3_stmt_busy(stmt) != 0 && text != nullptr && isPlainVacuum(text)) {
            return true;
        }
    }
    return false;
}

int authorizeClientSql(void* context, int action, const char* first, const char* second,
                       const char* database, const char*) {
    switch (action) {
    case SQLITE_ATTACH:
        return first != nullptr && *first == '\0' &&
                       insidePlainVacuum(static_cast<sqlite3*>(context))
                   ? SQLITE_OK
                   : SQLITE_DENY;
    case SQLITE_TRANSACTION:
        return insidePlainVacuum(static_cast<sqlite3*>(context)) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_FUNCTION:
        return second != nullptr &&
                       (facet_sqlite::isUnsafeSqlFunction(second) || isUnboundedFunction(second))
                   ? SQLITE_DENY
                   : SQLITE_OK;
    // A read names a table, which may carry the name of a refused function ("edit" is a fine
    // table name); only the page table SQLite serves uncreated is refused.
    case SQLITE_READ:
        return first != nullptr && facet_sqlite::isUnsafeSqlTable(first) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_DETACH:
    case SQLITE_SAVEPOINT:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_INDEX:
        return SQLITE_DENY;
    // "temp.name" creates in the temporary schema without the TEMP keyword, and a trigger named
    // so is even announced under its table's schema: only the row it adds to the temporary
    // schema's table gives it away. No client table lives there, so no client SQL writes there.
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_INDEX:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
        return isTempSchema(database) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_CREATE_VTABLE:
        return isTempSchema(database) ||
                       (second != nullptr && facet_sqlite::isUnsafeSqlFunction(second))
                   ? SQLITE_DENY
                   : SQLITE_OK;
    case SQLITE_PRAGMA:
        return first != nullptr && clientPragmaAllowed(first, second) ? SQLITE_OK : SQLITE_DENY;
    default:
        return SQLITE_OK;
    }
}

// Statements of a client that hung up end at the next check.
bool clientHasHungUp(void* context) {
    return clientHungUp(*static_cast<const int*>(context));
}

// The connection's own top-level statements are not client SQL; what a trigger or a view does
// when they run it may have been written by a client, and answers to the policy. SQLite names
// the innermost trigger or view behind an action in the authorizer's last argument.
int authorizePlantedObjects(void* context, int action, const char* first, const char* second,
                            const char* database, const char* trigger_or_view) {
    return trigger_or_view == nullptr
               ? SQLITE_OK
               : authorizeClientSql(context, action, first, second, database, trigger_or_view);
}

// Off, the connection's own statements run as they are, and only the objects they run are under
// the policy.
void setPolicy(sqlite3* handle, bool on) noexcept {
    sqlite3_set_authorizer(handle, on ? authorizeClientSql : authorizePlantedObjects, handle);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, on ? 1 : 0, nullptr);
}

// The authorizer alone would do for "fts3_tokenizer"; the switch stays off as well, and stays off
// after a scope ends, since nothing of the program registers tokenizers.
void applyPolicy(sqlite3* handle) {
    if (sqlite3_enable_load_extension(handle, 0) != SQLITE_OK ||
        sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr) != SQLITE_OK ||
        sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK ||
        sqlite3_set_authorizer(handle, authorizeClientSql, handle) != SQLITE_OK) {
        setPolicy(handle, false);
        raise(Error::ExecFailed, "client SQL policy");
    }
}

} // namespace

bool clientPragmaAllowed(std::string_view name, const char* argument) {
    // Without a value a PRAGMA reports its setting, or does maintenance that takes no argument.
    if (argument == nullptr) {
        return true;
    }
    for (const auto allowed : kPragmasWithReportArgument) {
        if (ascii::equalsIgnoringCase(name, allowed)) {
            return true;
        }
    }
    return false;
}

void installClientSqlPolicy(const facet_sqlite::Database& db) {
    applyPolicy(db.handle());
}

void installPlantedObjectPolicy(const facet_sqlite::Database& db) {
    if (sqlite3_set_authorizer(db.handle(), authorizePlantedObjects, db.handle()) != SQLITE_OK) {
        raise(Error::ExecFailed, "planted object policy");
    }
}

ClientSqlScope::ClientSqlScope(const facet_sqlite::Database& db) : handle_(db.handle()) {
    applyPolicy(handle_);
}

ClientSqlScope::~ClientSqlScope() {
    setPolicy(handle_, false);
}

void boundSqlValues(const facet_sqlite::Database& db) noexcept {
    static_assert(kClientSqlReplyBytes <= static_cast<std::size_t>(INT_MAX));
    sqlite3_limit(db.handle(), SQLITE_LIMIT_LENGTH, static_cast<int>(kClientSqlReplyBytes));
}

ClientSqlLimits::ClientSqlLimits(const facet_sqlite::Database& db, std::size_t value_limit) noexcept
    : handle_(db.handle()),
      previous_length_(sqlite3_limit(handle_, SQLITE_LIMIT_LENGTH,
                                     value_limit > static_cast<std::size_t>(INT_MAX)
                                         ? INT_MAX
                                         : static_cast<int>(value_limit))),
      budget_(kClientSqlStatementMemoryBytes) {}

ClientSqlLimits::~ClientSqlLimits() {
    sqlite3_limit(handle_, SQLITE_LIMIT_LENGTH, previous_length_);
}

ClientHangUpWatch::ClientHangUpWatch(const facet_sqlite::Database& db, int client_fd) noexcept
    : client_fd_(client_fd),
      interrupt_(db, client_fd >= 0 ? clientHasHungUp : nullptr, &client_fd_) {}

int authorizeClientSqlAction(sqlite3* handle, int action, const char* first, const char* second,
                             const char* database, const char* trigger) {
    return authorizeClientSql(handle, action, first, second, database, trigger);
}

} // namespace http_app
