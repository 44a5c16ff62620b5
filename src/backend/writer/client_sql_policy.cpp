#include "backend/writer/client_sql_policy.hpp"

#include "backend/server/http_app_connection.hpp"
#include "backend/server/http_app_head.hpp"
#include "backend/writer/http_app_sql.hpp"
#include "base/ascii.hpp"
#include "base/errors.hpp"

#include <climits>
#include <sqlite3.h>
#include <string>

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

// The temporary schema's own table, under the names the authorizer may give it.
bool isTempSchemaTable(const char* table) {
    return table != nullptr && (ascii::equalsIgnoringCase(table, "sqlite_temp_master") ||
                                ascii::equalsIgnoringCase(table, "sqlite_temp_schema"));
}

// ---------------------------------------------------------------------------------------------
// The module arguments of CREATE VIRTUAL TABLE

// The client statement text being prepared or run on this thread (ClientStatementText).
thread_local const std::string_view* statement_text = nullptr;

// One token of SQL text as SQLite's tokenizer splits it, for the little the reader below needs:
// a quoted string or name in any of SQLite's four quote styles, a word, or any other single byte.
struct SqlToken {
    enum class Kind { end, word, quoted, other };
    Kind kind = Kind::end;
    std::string_view text;
};

// The token at `pos` of `text`, past blanks and comments; `pos` moves past it. An unterminated
// quote or comment runs to the end of the text (SQLite refuses such a statement anyway).
SqlToken nextSqlToken(std::string_view text, std::size_t& pos) {
    while (pos < text.size()) {
        if (ascii::isSpace(text[pos])) {
            ++pos;
        } else if (text.substr(pos, 2) == "--") {
            const std::size_t line_end = text.find('\n', pos + 2);
            pos = line_end == std::string_view::npos ? text.size() : line_end + 1;
        } else if (text.substr(pos, 2) == "/*") {
            const std::size_t close = text.find("*/", pos + 2);
            pos = close == std::string_view::npos ? text.size() : close + 2;
        } else {
            break;
        }
    }
    if (pos >= text.size()) {
        return {};
    }
    const std::size_t start = pos;
    const char first = text[pos];
    if (first == '\'' || first == '"' || first == '`' || first == '[') {
        const char close = first == '[' ? ']' : first;
        for (++pos; pos < text.size(); ++pos) {
            if (text[pos] != close) {
                continue;
            }
            // Doubled, the closing quote stands for itself (never inside brackets).
            if (close != ']' && pos + 1 < text.size() && text[pos + 1] == close) {
                ++pos;
                continue;
            }
            ++pos;
            break;
        }
        return {SqlToken::Kind::quoted, text.substr(start, pos - start)};
    }
    if (ascii::isSqlWordByte(first)) {
        while (pos < text.size() && ascii::isSqlWordByte(text[pos])) {
            ++pos;
        }
        return {SqlToken::Kind::word, text.substr(start, pos - start)};
    }
    ++pos;
    return {SqlToken::Kind::other, text.substr(start, 1)};
}

// A word as it is; a quoted token without its quotes, a doubled quote read as one.
std::string dequoted(const SqlToken& token) {
    if (token.kind != SqlToken::Kind::quoted) {
        return std::string(token.text);
    }
    const char close = token.text[0] == '[' ? ']' : token.text[0];
    std::string name;
    for (std::size_t i = 1; i < token.text.size(); ++i) {
        if (token.text[i] == close) {
            if (close == ']' || i + 1 >= token.text.size() || token.text[i + 1] != close) {
                break;
            }
            ++i;
        }
        name += token.text[i];
    }
    return name;
}

// Whether `name` is a refused table, alone or after a schema name and a dot: FTS4 and FTS5 take
// the content value as a table name of their table's own schema, and read a dot as part of it,
// but nothing is lost by refusing "main.sqlite_stmt" too.
bool namesUnsafeTable(std::string_view name) {
    if (facet_sqlite::isUnsafeSqlTable(name)) {
        return true;
    }
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && facet_sqlite::isUnsafeSqlTable(name.substr(dot + 1));
}

// The CREATE VIRTUAL TABLE authorizer action is shown only the table's and the module's names, so
// its arguments are read from the statement's text. They are what stands between the statement's
// first '(' and the ')' that closes it, split at the top-level commas; nothing before that '('
// (CREATE VIRTUAL TABLE, IF NOT EXISTS, the table's and the module's names) holds one outside
// quotes, and a ';' there ends a statement that has no arguments. Of each argument, whatever
// follows its first top-level '=' is a value: a value with any word or quoted token that names a
// refused table is refused, whatever the option's name. That covers FTS4's content= (its key
// compared without regard to case, its value dequoted) and FTS5's (which also takes any prefix of
// "content" as the key, and blanks round the '='), without following either module's rules
// further: no value of an option of any module needs to name sqlite_stmt.
bool readModuleArguments(std::string_view text) {
    std::size_t pos = 0;
    for (SqlToken token = nextSqlToken(text, pos);; token = nextSqlToken(text, pos)) {
        if (token.kind == SqlToken::Kind::end || token.text == ";") {
            return false;
        }
        if (token.kind == SqlToken::Kind::other && token.text == "(") {
            break;
        }
    }
    int depth = 1;
    bool in_value = false;
    for (SqlToken token = nextSqlToken(text, pos); token.kind != SqlToken::Kind::end;
         token = nextSqlToken(text, pos)) {
        if (token.kind != SqlToken::Kind::other) {
            if (in_value && namesUnsafeTable(dequoted(token))) {
                return true;
            }
        } else if (token.text == "(") {
            ++depth;
        } else if (token.text == ")") {
            if (--depth == 0) {
                return false;
            }
        } else if (depth == 1 && token.text == ",") {
            in_value = false;
        } else if (depth == 1 && token.text == "=") {
            in_value = true;
        }
    }
    return false;
}

// A virtual table is created only from a client statement text the policy can read.
bool virtualTableRefused(const char* database, const char* module) {
    return isTempSchema(database) ||
           (module != nullptr && facet_sqlite::isUnsafeSqlFunction(module)) ||
           statement_text == nullptr || readModuleArguments(*statement_text);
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
    case SQLITE_DELETE:
        return isTempSchema(database) ? SQLITE_DENY : SQLITE_OK;
    // ALTER TABLE's RENAME and DROP COLUMN rewrite the temporary schema's texts as well as the
    // main schema's, by statements SQLite runs itself. SQLite refuses every other write to a
    // schema table while writable_schema is off, and the policy keeps it off.
    case SQLITE_UPDATE:
        return isTempSchema(database) && !isTempSchemaTable(first) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_CREATE_VTABLE:
        return virtualTableRefused(database, second) ? SQLITE_DENY : SQLITE_OK;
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
    if (trigger_or_view != nullptr) {
        return authorizeClientSql(context, action, first, second, database, trigger_or_view);
    }
    // A full-text table reads its content table through statements of its own, which no trigger
    // or view names; the backend's own statements never read a refused table.
    return action == SQLITE_READ && first != nullptr && facet_sqlite::isUnsafeSqlTable(first)
               ? SQLITE_DENY
               : SQLITE_OK;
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

ClientStatementText::ClientStatementText(std::string_view text) noexcept
    : previous_(statement_text), text_(text) {
    statement_text = &text_;
}

ClientStatementText::~ClientStatementText() {
    statement_text = previous_;
}

int authorizeClientSqlAction(sqlite3* handle, int action, const char* first, const char* second,
                             const char* database, const char* trigger) {
    return authorizeClientSql(handle, action, first, second, database, trigger);
}

} // namespace http_app
