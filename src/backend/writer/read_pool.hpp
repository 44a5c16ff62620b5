// The read lane's connections: read-only connections to the database file, each opened once with
// the busy timeout and the client SQL policy, and handed to one request at a time. Opening a
// connection and parsing the schema costs more than most point reads, so a connection that ends
// its request clean goes back for the next request: no statement open, no transaction, nothing
// ever written, and no error on the way. Any other is closed. Reuse is safe only because client
// SQL cannot change a connection's state (client_sql_policy.hpp). A connection outside a
// transaction takes a new read snapshot with each statement, so a reused one sees every commit
// made before its statement starts, as a new one would.
//
// Thread-safety: `acquire` may be called from any thread; a lease and its connection belong to one
// thread at a time, and a lease may end on any thread.
#pragma once

#include "store/facet_sqlite.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace http_app {

class ReadConnectionPool {
  public:
    // Keeps at most `max_idle` idle connections; more may be lent out at once.
    ReadConnectionPool(std::string db_path, std::uint32_t busy_timeout_ms, std::size_t max_idle);
    ReadConnectionPool(const ReadConnectionPool&) = delete;
    ReadConnectionPool& operator=(const ReadConnectionPool&) = delete;

    // One connection for one request. It goes back to the pool when the lease ends only if the
    // holder called `keep` and the connection is clean; otherwise it is closed.
    class Lease {
      public:
        ~Lease();
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        const facet_sqlite::Database& db() const { return db_; }
        // The request ended without an error.
        void keep() { keep_ = true; }

      private:
        friend class ReadConnectionPool;
        Lease(ReadConnectionPool& pool, facet_sqlite::Database db)
            : pool_(&pool), db_(std::move(db)) {}
        ReadConnectionPool* pool_;
        facet_sqlite::Database db_;
        bool keep_ = false;
    };

    // An idle connection, or a new one. Raises OpenFailed, ExecFailed.
    Lease acquire();

    std::size_t idleCount();

  private:
    void giveBack(facet_sqlite::Database db) noexcept;

    const std::string db_path_;
    const std::uint32_t busy_timeout_ms_;
    const std::size_t max_idle_;
    std::mutex mutex_;
    // Guarded by mutex_.
    std::vector<facet_sqlite::Database> idle_;
};

} // namespace http_app
