// The search read routes: hybrid search over a search table or a workspace's agent facts
// ("quellfin/search", BM25 and exact vector channels fused by reciprocal rank), the search
// index's row counts ("search-compact-info"), collection facet search ("collections/facet-search")
// and keyword search over graph entities ("quellfin/graph-search").
//
// Every route only reads, on a connection of the request's own, without locks or an explicit
// transaction, so each answers while a SQL write session holds the writer. Rankings are exact and
// repeatable: equal scores are ordered by id, never by row or hash-map order.
#pragma once

#include "backend/routes/http_app_context.hpp"
#include "graph/graph_sqlite_views.hpp"
#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http_app {

// The hybrid search body. Unknown members are skipped; integer members also take a string of
// digits.
struct QuellfinSearchRequest {
    std::string workspace_id;
    std::string query;
    // Each number rounded to the nearest binary32; beyond its range it becomes an infinity.
    std::vector<float> embedding;
    double vector_weight = 0.5;
    std::int64_t limit = 50;
    std::optional<std::uint64_t> table_id;
    std::optional<std::string> collection_id;
};

// Parses the body. Raises the JSON reader's errors (MissingField without workspace_id,
// DuplicateField, UnexpectedToken ...).
QuellfinSearchRequest parseQuellfinSearchRequest(std::string_view body);

// The checks made before the database is opened: the canonical workspace id, or BadRequest for
// an empty id, a limit outside [1, 1000] or a weight outside [0, 1]; InvalidWorkspaceId.
std::string checkQuellfinSearchRequest(const QuellfinSearchRequest& request);

// The nearest binary32 of `value` (round to nearest even), infinities beyond the range.
float roundToFloat32(double value);

// The search table of the request: table_id 1 (the workspace's agent facts) as given or when
// neither table_id nor collection_id is; another table_id only when `table_semantics` gives it to
// the workspace; a collection's smallest table id of that name. BadRequest otherwise.
std::uint64_t resolveSearchTable(const facet_sqlite::Database& db, std::string_view workspace_id,
                                 std::optional<std::uint64_t> table_id,
                                 const std::optional<std::string>& collection_id);

// The keywords of a graph search: runs of bytes other than space, tab, LF and CR.
std::vector<std::string> splitSimpleTerms(std::string_view text);

using QuellfinGraphSearchRow = graph_sqlite::EntityKeywordMatch;

// `graph_sqlite::searchEntitiesByKeywords` over the keywords of `query` (`splitSimpleTerms`).
// Raises BadRequest for more terms than the BM25 search takes (`search_sqlite::kMaxFts5QueryTerms`,
// repeats counted) before any SQL, and what the search raises.
std::vector<QuellfinGraphSearchRow> loadQuellfinGraphSearchEntities(
    const facet_sqlite::Database& db, std::string_view workspace_id,
    std::optional<std::string_view> collection_id, std::optional<std::string_view> metadata_filters,
    const std::vector<std::string>& entity_types, std::string_view query, std::uint64_t limit);

Response handleQuellfinSearch(const AppContext& app, RouteRequest& request);
Response handleSearchCompactInfo(const AppContext& app, RouteRequest& request);
Response handleCollectionFacetSearch(const AppContext& app, RouteRequest& request);
Response handleQuellfinGraphSearch(const AppContext& app, RouteRequest& request);

} // namespace http_app
