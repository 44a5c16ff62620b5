// quellfin-backend's HTTP application: its configuration, the writer lane, the SQL read lane's
// connection pool, the vector channel's matrix cache and the listener, the database bootstrap, and
// the wiring of each accepted connection's request loop to the routing table. The routes themselves
// are free functions of an `AppContext` (routes/).
//
// Thread-safety: the application is built on the main thread and its configuration never changes
// once the listener runs; connection threads read it freely. Writes go through the writer lane,
// which has its own locks; the read pool and the listener guard their own state.
#pragma once

#include "backend/http_app_options.hpp"
#include "backend/http_server_config.hpp"
#include "backend/routes/http_app_context.hpp"
#include "backend/server/http_app_listener.hpp"
#include "backend/writer/read_pool.hpp"
#include "backend/writer/writer_lane.hpp"
#include "store/facet_sqlite.hpp"

#include <memory>

namespace http_app {

class LoomcoreHttpApp {
  public:
    // Parses the address, opens the writer connection and bootstraps the database. Raises the
    // address errors, OpenFailed, ExecFailed, the schema installer's errors, PrepareFailed,
    // BindFailed, StepFailed; nothing stays open on failure.
    static std::unique_ptr<LoomcoreHttpApp> initWithOptions(const LoomcoreHttpOptions& options);

    LoomcoreHttpApp(const LoomcoreHttpApp&) = delete;
    LoomcoreHttpApp& operator=(const LoomcoreHttpApp&) = delete;

    // Takes the address: binds and listens, so that connections wait in the backlog until `serve`
    // accepts them. Raises the listen error (AddressInUse, SystemResources, Unexpected).
    void listen();

    // Accepts forever on the socket `listen` opened, and logs the "listening on" line first.
    [[noreturn]] void serve();

    // Serves every request of one accepted connection and closes it. Raises only when writing a
    // reply failed.
    void serveConnection(int fd);

    // What the handlers receive; valid as long as the application.
    AppContext context() { return AppContext{config, writer, reads, &vectors}; }

    LoomcoreHttpOptions config;
    // How long a connection may go without progress (see ConnectionTimeouts). Not an option:
    // fixed for users, shortened by tests before the first connection is served.
    ConnectionTimeouts connection_timeouts;
    // What the replies of every connection may hold in memory while they wait for their clients.
    ReplyBudget reply_budget{kReplyBudgetBytes, kSmallReplyShareBytes, kSmallReplyBytes};
    http_server_config::ListenAddress listen_addr;
    WriterLane writer;
    // The SQL endpoint's read lane; at most one idle connection per connection slot.
    ReadConnectionPool reads;
    // The vector channel's embeddings, decoded once per change of the database.
    vector_matrix::MatrixCache vectors;
    Listener listener;

  private:
    LoomcoreHttpApp(const LoomcoreHttpOptions& options,
                    const http_server_config::ListenAddress& address,
                    facet_sqlite::Database writer_db);
    void initDatabase();
    // The bootstrap's work on its connection once the connection is set up.
    void bootstrapDatabase(const facet_sqlite::Database& bootstrap);
    void updateDefaultWorkspaceMetadata(const facet_sqlite::Database& db);
};

} // namespace http_app
