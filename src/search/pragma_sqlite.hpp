// The scoped context pack: the memory projections of one user that fit an agent's task, best
// first, cut at a limit; and the two writers of the memory tables it reads.
//
// A row is packed when its projection type is known (a `projection_types` entry, or one of the
// legacy names "proposition", "canonical", "raw"), when it mentions the scope somewhere in its
// metadata or facets JSON, and when its content contains the query. Rows come out by type
// priority, then rank hint (highest first), then id. The pack only reads, keeps nothing between
// calls and opens no transaction; one connection, one thread at a time.
#pragma once

#include "base/json_reader.hpp"
#include "search/pragma_projection_types.hpp"
#include "store/facet_sqlite.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pragma_sqlite {

// The texts of the statements whose query plans the tests check; the module runs exactly these.
namespace sql {

inline constexpr std::string_view kLoadProjectionsSql =
    R"(SELECT id, item_id, projection_type, content, rank_hint, confidence, metadata_json, facets_json FROM memory_projections WHERE user_id = ?1)";

} // namespace sql

// One `memory_projections` row as the pack reads it.
struct ProjectionRow {
    std::string id;
    std::string item_id;
    std::string projection_type;
    std::string content;
    std::optional<double> rank_hint;
    double confidence = 0.0;
    std::string metadata_json;
    std::string facets_json;
};

// One row of a pack.
struct PackedContextRow {
    std::string id;
    std::string item_id;
    std::string projection_type;
    std::string content;
    std::optional<double> rank_hint;
    double confidence = 0.0;
};

// The user's packable rows that match `scope` and contain `query`, in pack order, at most
// `limit_n` of them. An empty query, and an absent or empty scope, switch that filter off.
// Invalid JSON never fails the pack; it only does not match. Raises PrepareFailed, BindFailed,
// StepFailed, MissingRow (a NULL text column).
std::vector<PackedContextRow> packContextScoped(const facet_sqlite::Database& db,
                                                std::string_view user_id, std::string_view query,
                                                std::optional<std::string_view> scope,
                                                std::size_t limit_n);

// Every projection row of the user, in the statement's order. A NULL confidence reads as 0.
std::vector<ProjectionRow> loadProjections(const facet_sqlite::Database& db,
                                           std::string_view user_id);

bool isPackable(const pragma_projection_types::ProjectionTypeIndex& index,
                const ProjectionRow& row);
bool matchesScope(const ProjectionRow& row, std::optional<std::string_view> scope);
bool matchesText(const ProjectionRow& row, std::string_view query);
std::int32_t packPriorityFor(const pragma_projection_types::ProjectionTypeIndex& index,
                             const ProjectionRow& row);

// Whether `json_text` parses (repeated member names count as invalid) and some value in it, at
// any depth, matches: a string equal to `scope` or `scope_value`, or an integer whose decimal text
// equals `scope_value`. Member names are never compared.
bool jsonMatchesScope(std::string_view json_text, std::string_view scope,
                      std::string_view scope_value);
bool jsonValueMatchesScope(const json_reader::Value& value, std::string_view scope,
                           std::string_view scope_value);

// Inserts or replaces one memory item; absent texts are stored as NULL.
void insertMemoryItem(const facet_sqlite::Database& db, std::string_view id,
                      std::string_view user_id, std::optional<std::string_view> source_type,
                      std::optional<std::string_view> source_ref, std::string_view content);

// Inserts or replaces one memory projection.
void insertMemoryProjection(const facet_sqlite::Database& db, std::string_view id,
                            std::string_view item_id, std::string_view user_id,
                            std::string_view projection_type, std::string_view content,
                            double rank_hint, double confidence, std::string_view metadata_json,
                            std::string_view facets_json);

} // namespace pragma_sqlite
