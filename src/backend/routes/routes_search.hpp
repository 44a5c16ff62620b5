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
#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http_app {

namespace sql {

inline constexpr std::string_view kSearchTableOfWorkspaceSql =
    "SELECT 1 FROM table_semantics WHERE workspace_id = ?1 AND table_id = ?2 LIMIT 1";

inline constexpr std::string_view kSearchTableByNameSql = "SELECT table_id\n"
                                                          "FROM table_semantics\n"
                                                          "WHERE workspace_id = ?1 AND "
                                                          "table_name = ?2\n"
                                                          "ORDER BY table_id\n"
                                                          "LIMIT 1";

inline constexpr std::string_view kGraphSearchCandidatesSql =
    "SELECT entity_id, entity_type, name, confidence, metadata_json\n"
    "FROM graph_entity e\n"
    "WHERE workspace_id = ?1\n"
    "  AND deprecated_at IS NULL\n"
    "  AND (?2 IS NULL OR json_extract(metadata_json, '$.collection_id') = ?2)\n"
    "  AND (?3 IS NULL OR NOT EXISTS (\n"
    "    SELECT 1\n"
    "    FROM json_each(?3) f\n"
    "    WHERE json_extract(e.metadata_json, '$.' || f.key) IS NOT f.value\n"
    "       OR json_extract(e.metadata_json, '$.' || f.key) IS NULL\n"
    "  ))\n"
    "  AND (?4 IS NULL OR entity_type IN (SELECT value FROM json_each(?4)))\n"
    "ORDER BY confidence DESC, entity_id ASC\n"
    "LIMIT ?5";

// The number of members of a metadata filter, as the candidate statement walks them.
inline constexpr std::string_view kGraphSearchFilterMembersSql = R"sql(
SELECT count(*) FROM json_each(?1)
)sql";

} // namespace sql

// The most members a graph search's metadata filter takes (repeats counted). Each is looked up in
// the metadata of every candidate, so, as with the terms, the cost is members x entities.
inline constexpr std::size_t kMaxGraphSearchFilterMembers = 128;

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

struct QuellfinGraphSearchRow {
    std::uint32_t entity_id = 0;
    std::string entity_type;
    std::string name;
    float confidence = 0.0F;
    std::string metadata_json;
    float score = 0.0F;
};

// The `limit` best live entities of the workspace that pass the filters: by keyword score
// (4 for the name, 3 for the type, 1 for the metadata text, per term, ASCII case folded), or by
// confidence without terms; ties by confidence, then entity id. A `metadata_filters` text that is
// not JSON fails in SQLite: StepFailed. Raises BadRequest for more terms than the BM25 search
// takes (`search_sqlite::kMaxFts5QueryTerms`, repeats counted) before any SQL, BadRequest for a
// filter of more than `kMaxGraphSearchFilterMembers` members before the candidates are read, and
// InvalidRowId for an id beyond 32 bits.
std::vector<QuellfinGraphSearchRow> loadQuellfinGraphSearchEntities(
    const facet_sqlite::Database& db, std::string_view workspace_id,
    std::optional<std::string_view> collection_id, std::optional<std::string_view> metadata_filters,
    const std::vector<std::string>& entity_types, std::string_view query, std::uint64_t limit);

Response handleQuellfinSearch(const AppContext& app, RouteRequest& request);
Response handleSearchCompactInfo(const AppContext& app, RouteRequest& request);
Response handleCollectionFacetSearch(const AppContext& app, RouteRequest& request);
Response handleQuellfinGraphSearch(const AppContext& app, RouteRequest& request);

} // namespace http_app
