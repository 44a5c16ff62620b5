// What every route handler receives besides its request: the application's configuration, its
// writer lane, the SQL read lane's connections and the vector channel's matrices, with the two
// request helpers that need them. Handlers are free functions of the context and the request,
// listed by the routing table.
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
    // Read-only connections for client SQL only: they carry the client SQL policy.
    ReadConnectionPool& reads;
    // The exact vector channel's decoded embeddings; null: every search reads SQLite.
    vector_matrix::MatrixCache* vectors = nullptr;

    // A read connection of the request's own, with the configured busy timeout. Raises
    // OpenFailed, ExecFailed.
    facet_sqlite::Database openDb() const;
    // The whole body of a POST within the configured limit; see `http_app::readPostBody`.
    std::string readPostBody(RouteRequest& request) const;
};

// A route handler: the reply, or a raised error that the request loop answers.
using Handler = Response (*)(const AppContext& app, RouteRequest& request);

} // namespace http_app
