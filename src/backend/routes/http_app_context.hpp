// What every route handler receives besides its request: the application's configuration, its
// writer lane, the pooled read connections and the vector channel's matrices, with the request
// helpers that need them. Handlers are free functions of the context and the request, listed by
// the routing table.
//
// Thread-safety: the configuration is read-only; writes go through the writer lane, and the read
// pool and the matrix cache have their own locks.
#pragma once

#include "backend/http_app_options.hpp"
#include "backend/server/http_app_connection.hpp"
#include "backend/writer/read_pool.hpp"
#include "backend/writer/writer_lane.hpp"
#include "search/vector_matrix.hpp"
#include "store/facet_sqlite.hpp"

#include <string>

namespace http_app {

struct AppContext {
    const LoomcoreHttpOptions& config;
    WriterLane& writer;
    // The pooled read-only connections of the SQL endpoint's read lane and of every route that
    // only reads.
    ReadConnectionPool& reads;
    // The exact vector channel's decoded embeddings; null: every search reads SQLite.
    vector_matrix::MatrixCache* vectors = nullptr;

    // The read connection of a route that only reads, for the request's lifetime: pooled, and
    // watched for the client's hang-up (see `ReadConnectionPool::acquireForRoute`). Raises
    // OpenFailed, ExecFailed.
    ReadConnectionPool::Lease readConnection(const RouteRequest& request) const;
    // A write of the request on the writer lane (see `WriterLane::run`), watched for the hang-up
    // of the request's client: every route's writes go through here, so none can run on for a
    // client that has gone.
    Response runWrite(const RouteRequest& request, const WriterOperation& operation,
                      const WriterLane::Write& write) const;
    // The whole body of a POST within the configured limit; see `http_app::readPostBody`.
    std::string readPostBody(RouteRequest& request) const;
};

// The socket of the request's client, watched for its hang-up; -1 for a request that came without
// a connection (handlers called in process).
inline int clientSocket(const RouteRequest& request) {
    return request.connection != nullptr ? request.connection->fd() : -1;
}

// A route handler: the reply, or a raised error that the request loop answers.
using Handler = Response (*)(const AppContext& app, RouteRequest& request);

} // namespace http_app
