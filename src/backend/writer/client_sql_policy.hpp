// The rules every connection that runs client SQL is under, the bounds of one client statement
// (its reply, its values, its memory), and the watch that ends a statement whose client has gone.
//
// Client SQL is arbitrary text from the network, and it runs on connections that outlive its
// request: the writer connection, which every route's writes share, and the read lane's pooled
// connections. Whatever it leaves on a connection reaches the requests after it, so the policy
// refuses what changes the connection rather than the database file: ATTACH and DETACH (so
// neither ATTACH nor VACUUM INTO can open another file; plain VACUUM still runs, as its scratch
// database is the one attach let through), transaction control (a BEGIN or SAVEPOINT
// left behind would take every later write into a transaction no request owns), temporary tables,
// views, triggers and indexes (a temporary agent_facts would take every later fact write and lose
// it at restart), and every PRAGMA that sets a value (journal mode, synchronous, foreign keys,
// query_only, locking mode, temp_store_directory ...). PRAGMAs that only report, and maintenance
// that changes no setting (optimize, wal_checkpoint), stay allowed. A refused statement fails to
// prepare with "not authorized" (SQLITE_AUTH, or SQLITE_SCHEMA when the connection had yet to
// read a schema another connection changed). It refuses as well the functions that take or hand
// out addresses or reach files ("fts3_tokenizer", "load_extension": a caller may change or
// destroy the database, never run code as the backend's account), with the FTS3 tokenizer switch
// off besides, and the few built-ins whose cost in one call has no bound (json_patch, rtreecheck,
// the full-text offsets, matchinfo, snippet and highlight; client_sql_functions.hpp bounds the
// others). What it refuses by name, client_sql_refusals.hpp refuses again wherever a client could
// plant it (a column, an index, FTS5's rank). The defensive flag is on (no writable_schema, no
// direct writes to shadow tables), and extension loading is off.
//
// The tables client SQL may not read (facet_sqlite::isUnsafeSqlTable) are refused to every
// statement of every connection the backend opens, its own top-level ones included, which never
// read them: a full-text table prepares statements of its own to read its content table, and
// those carry the name of no trigger or view that would put them under the policy. A virtual
// table whose module arguments name one (FTS4's and FTS5's content=) is refused as it is created;
// the authorizer is shown only the module's name, so the policy reads the arguments from the text
// of the statement being prepared (ClientStatementText), and without that text refuses every
// CREATE VIRTUAL TABLE.
//
// ALTER TABLE's RENAME and DROP COLUMN rewrite the schema's text through statements SQLite runs
// itself, which update the temporary schema's table as well as the main one's: those updates are
// let through. Nothing else writes there, since SQLite refuses a statement's direct write to a
// schema table unless writable_schema is on, which the policy refuses and defensive mode forbids.
//
// Thread-safety: each function acts on the connection it is given, which belongs to the caller's
// thread.
#pragma once

#include "store/facet_sqlite.hpp"
#include "store/facet_sqlite_memory.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

struct sqlite3;

namespace http_app {

// A reply is built whole before it is sent: this is the most one client statement's reply may
// hold, and the longest string or blob any statement may make or read on any connection of the
// backend (a longer value could never be sent, and making one would take as much memory, and as
// long, as the client asks for). The backend's own values are far smaller: what a route writes
// comes from a request body (1 MiB by default) or is a small summary, and the largest it reads
// are what client SQL or the tool stored (a document text at most 128 MiB).
inline constexpr std::size_t kClientSqlReplyBytes = std::size_t{256} << 20;
// What SQLite may take for one client statement beyond what it held before: a value of the
// length above and one made from it (hex doubles a blob; replace and concatenation keep their
// input beside their output). The backend's own work is held to it as well, a whole write or a
// route's whole read at a time: planted triggers and views run inside it.
inline constexpr std::uint64_t kClientSqlStatementMemoryBytes = std::uint64_t{512} << 20;
// What all statements running at once, client SQL's and the backend's own, may take together.
inline constexpr std::uint64_t kClientSqlMemoryBytes = std::uint64_t{1} << 30;

// Puts the value bound above on a connection for as long as it is open: SQLite makes or reads no
// string or blob longer (SQLITE_TOOBIG, before anything is allocated for it).
void boundSqlValues(const facet_sqlite::Database& db) noexcept;

// What SQLite allocates on this thread while the scope lasts counts against
// kClientSqlStatementMemoryBytes and the shared kClientSqlMemoryBytes (SQLITE_NOMEM past
// either, once the backend has installed the budgets of facet_sqlite_memory.hpp): for the
// backend's own work on any connection, a write or a route's read, which planted triggers and
// views may make as costly as any client statement.
class StatementMemoryBudget : public facet_sqlite::MemoryBudget {
  public:
    StatementMemoryBudget() noexcept : MemoryBudget(kClientSqlStatementMemoryBytes) {}
};

// Puts the policy on a connection that runs nothing but client SQL, for as long as it is open.
// Raises ExecFailed.
void installClientSqlPolicy(const facet_sqlite::Database& db);

// On a connection that also runs the backend's own statements (the writer): the policy for what
// its triggers and views do when those statements run them. Client SQL may create triggers and
// views, and the backend's own writes then run their bodies; those bodies must not reach what
// client SQL may not (a trigger on agent_facts copying the writer's statement texts out of
// sqlite_stmt at every fact write). The connection's own top-level statements stay outside the
// policy. Raises ExecFailed.
void installPlantedObjectPolicy(const facet_sqlite::Database& db);

// The policy on a connection that also runs the backend's own statements (the writer), for the
// scope's lifetime: the writer's own transactions and settings are not client SQL. When the scope
// ends, the connection is under the planted-object policy above.
class ClientSqlScope {
  public:
    // Raises ExecFailed; nothing stays installed then.
    explicit ClientSqlScope(const facet_sqlite::Database& db);
    ~ClientSqlScope();
    ClientSqlScope(const ClientSqlScope&) = delete;
    ClientSqlScope& operator=(const ClientSqlScope&) = delete;

  private:
    sqlite3* handle_;
};

// For as long as it lives, the bounds of one client statement on `db`: SQLite makes no string or
// blob longer than `value_limit` bytes (SQLITE_TOOBIG, before anything is allocated for it), and
// what it allocates on this thread counts against a budget of its own, as `StatementMemoryBudget`
// does. The connection's own length limit comes back after.
class ClientSqlLimits {
  public:
    ClientSqlLimits(const facet_sqlite::Database& db, std::size_t value_limit) noexcept;
    ~ClientSqlLimits();
    ClientSqlLimits(const ClientSqlLimits&) = delete;
    ClientSqlLimits& operator=(const ClientSqlLimits&) = delete;

  private:
    sqlite3* handle_;
    int previous_length_;
    facet_sqlite::MemoryBudget budget_;
};

// While the scope lasts, a statement running on `db` is interrupted (SQLITE_INTERRUPT) once the
// client on the socket `client_fd` has hung up: nobody would read its reply, and on the writer it
// would hold every other write behind it. The socket is looked at once some milliseconds have
// passed since the last look (facet_sqlite::InterruptWhenGone goes by the clock), so short
// statements never pay for it and a hang-up is seen within a call or two of a statement made of
// long calls, and before every commit, which becomes a rollback once the client has gone: a write
// is never kept for a client that left, even when the call that ran past its hang-up was its last.
// Nothing happens when `client_fd` is negative. A client that only shuts down its sending side
// counts as gone, as HTTP/1.1 clients do not half-close while they wait for a reply.
class ClientHangUpWatch {
  public:
    ClientHangUpWatch(const facet_sqlite::Database& db, int client_fd) noexcept;
    ClientHangUpWatch(const ClientHangUpWatch&) = delete;
    ClientHangUpWatch& operator=(const ClientHangUpWatch&) = delete;

    // Ends the watch before the scope does.
    void stop() noexcept { interrupt_.stop(); }
    // Whether a commit was rolled back because the client had hung up (see
    // facet_sqlite::InterruptWhenGone::refusedCommit).
    bool refusedCommit() const noexcept { return interrupt_.refusedCommit(); }

  private:
    int client_fd_ = -1;
    facet_sqlite::InterruptWhenGone interrupt_;
};

// For as long as it lives, `text` is what the client statement being prepared or run on this
// thread was read from, the statement first in it (SQLite compiles one statement from the start of
// a text and may compile it again from the same text when its schema changes). The policy reads a
// CREATE VIRTUAL TABLE statement's module arguments there. Scopes nest; `text` must outlive the
// scope.
class ClientStatementText {
  public:
    explicit ClientStatementText(std::string_view text) noexcept;
    ~ClientStatementText();
    ClientStatementText(const ClientStatementText&) = delete;
    ClientStatementText& operator=(const ClientStatementText&) = delete;

  private:
    const std::string_view* previous_;
    std::string_view text_;
};

// The policy's verdict on one action of a statement being prepared on `handle`, with the
// arguments of an SQLite authorizer callback: SQLITE_OK or SQLITE_DENY. For connections whose own
// authorizer applies the policy among other rules. `handle` is the connection the statement is
// prepared on: plain VACUUM's own inner statements are recognised through it.
int authorizeClientSqlAction(sqlite3* handle, int action, const char* first, const char* second,
                             const char* database, const char* trigger);

// Whether the policy lets client SQL run the PRAGMA `name` with `argument` (absent: the
// statement gives no value). Names compare without regard to ASCII case.
bool clientPragmaAllowed(std::string_view name, const char* argument);

} // namespace http_app
