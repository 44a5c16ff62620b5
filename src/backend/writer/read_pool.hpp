// The backend's read connections: read-only connections to the database file, each opened once
// with the busy timeout and the client SQL policy, and handed to one request at a time, for the
// SQL endpoint's read lane and for every route that only reads. Opening a connection and parsing
// the schema costs more than most reads, and a reused connection keeps its page cache and its
// prepared statements (`Statement::Reuse::keep`), so a connection that ends its request clean goes
// back for the next request; any other is closed. At most `max_idle` wait between requests.
//
// Nothing a request does may reach the next one, whichever kind it is:
// - no statement is left between its first step and its reset (it would hold a read snapshot and
//   block checkpoints), no transaction stays open, and nothing was ever written: otherwise the
//   connection is closed, not pooled;
// - kept statements are reset and their bindings cleared when their user ends;
// - one authorizer stays on the connection for its whole life (setting another would expire every
//   kept statement): the client SQL policy (client_sql_policy.hpp), which refuses whatever changes
//   the connection rather than the file (ATTACH, temporary objects, PRAGMAs that set a value).
//   A route's own reads run under the same rules and may in addition open read transactions
//   (a walk reads one snapshot), which the check above finds if one is left open;
// - the hang-up watch of a route is removed before the connection goes back, and no other
//   progress handler survives a lease.
// Every connection makes and reads no value past the value bound, and what SQLite takes on the
// holder's thread while a lease lasts counts against a statement's memory budget
// (client_sql_policy.hpp): a route's whole read, planted views included, is held to what one
// client statement may take.
// A connection outside a transaction takes a new read snapshot with each statement, so a reused
// one sees every commit made before its statement starts, as a new one would.
//
// With the writer's file watch (database_file_watch.hpp) the pool opens no connection on a path
// that no longer names the writer's file, and lends none once a move has been seen: a connection on
// the file now at the path would read the old file's write-ahead log into it.
//
// Thread-safety: `acquire` and `acquireForRoute` may be called from any thread; a lease and its
// connection belong to the thread that took it, where the lease ends, after whatever that thread
// began under it (its memory budget is that thread's until then).
#pragma once

#include "store/facet_sqlite.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace http_app {

class DatabaseFileWatch;
class StatementMemoryBudget;

// The rules of a route's read connection, for one the pool does not own (a cache's own
// connection for route reads): the value bound, the bounded built-ins and the refused functions,
// and the client SQL policy with read transactions allowed. Its busy timeout is the owner's to set.
// Raises ExecFailed.
void applyRouteReadRules(const facet_sqlite::Database& db);

class ReadConnectionPool {
  public:
    // Keeps at most `max_idle` idle connections; more may be lent out at once. `file`, when given,
    // must outlive the pool.
    ReadConnectionPool(std::string db_path, std::uint32_t busy_timeout_ms, std::size_t max_idle,
                       DatabaseFileWatch* file = nullptr);
    ~ReadConnectionPool();
    ReadConnectionPool(const ReadConnectionPool&) = delete;
    ReadConnectionPool& operator=(const ReadConnectionPool&) = delete;

    // One pooled connection and what is lent with it; defined in the source file.
    struct Pooled;

    // One connection for one request.
    class Lease {
      public:
        ~Lease();
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        const facet_sqlite::Database& db() const;
        // Client SQL only: the request ended without an error, so the connection may serve again
        // if it is clean. A route's connection goes back whenever it is clean.
        void keep() { keep_ = true; }

      private:
        friend class ReadConnectionPool;
        Lease(ReadConnectionPool& pool, std::unique_ptr<StatementMemoryBudget> budget,
              std::unique_ptr<Pooled> pooled, bool keep);
        ReadConnectionPool* pool_;
        // In force from before the connection was taken (opening one parses the schema) until
        // it is back.
        std::unique_ptr<StatementMemoryBudget> budget_;
        std::unique_ptr<Pooled> pooled_;
        bool keep_;
    };

    // A connection for client SQL: an idle one, or a new one. It goes back to the pool when the
    // lease ends only if the holder called `keep` and the connection is clean. Raises OpenFailed
    // (also once the database file has been moved), ExecFailed.
    Lease acquire();

    // A connection for a route's own reads, watched for the hang-up of the client on the socket
    // `client_fd` (negative: none) for as long as the lease lasts: once that client has gone, the
    // statement running on it is interrupted and fails with StepFailed, so that the route ends
    // instead of working for nobody. Raises OpenFailed, ExecFailed.
    Lease acquireForRoute(int client_fd);

    std::size_t idleCount();

  private:
    std::unique_ptr<Pooled> take();
    void giveBack(std::unique_ptr<Pooled> pooled) noexcept;

    const std::string db_path_;
    const std::uint32_t busy_timeout_ms_;
    const std::size_t max_idle_;
    DatabaseFileWatch* const file_;
    std::mutex mutex_;
    // Guarded by mutex_.
    std::vector<std::unique_ptr<Pooled>> idle_;
};

} // namespace http_app
