// The reindex routes: reindex/graph re-projects one workspace's runtime graph from its raw records;
// reindex/all rebuilds one collection's search documents, facet postings and then its graph.
//
// Bodies are read and checked before the writer is taken (unknown members skipped, integers also
// as strings of digits). The rebuild runs on the writer connection with the writer lock held
// throughout: the busy reply while a SQL session owns the writer; reindex/graph in one
// transaction, reindex/all in three in a row, where a failing step keeps the steps before it. A
// rebuild is neither counted nor recorded in the writer status, whatever its outcome. A client
// that hangs up ends its rebuild: the running step fails and is rolled back as on any failure.
//
// Thread-safety: the parsers and builders are pure; the handlers may run on any connection thread.
#pragma once

#include "backend/routes/http_app_context.hpp"
#include "bundles/reindex_http.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http_app {

struct ReindexGraphRequest {
    std::string workspace_id;
    std::optional<std::uint64_t> document_table_id;
};

struct ReindexAllRequest {
    std::string workspace_id;
    std::string collection_id;
    std::uint64_t table_id = 0;
};

// Raise the JSON reader's errors; an id above the largest signed 64-bit key is BadRequest, since
// SQLite would store it as another, negative key.
ReindexGraphRequest parseReindexGraphRequest(std::string_view body);
ReindexAllRequest parseReindexAllRequest(std::string_view body);

std::string reindexGraphJson(std::string_view workspace_id,
                             const reindex_http::ReindexGraphResult& result);
std::string reindexAllJson(std::string_view workspace_id, std::string_view collection_id,
                           std::uint64_t table_id, const reindex_http::ReindexAllResult& result);

Response handleReindexGraph(const AppContext& app, RouteRequest& request);
Response handleReindexAll(const AppContext& app, RouteRequest& request);

} // namespace http_app
