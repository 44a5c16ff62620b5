// The graph's read views as the backend answers them: one entity with its facts, relations and
// evidence, one relation with its ends and properties, the keyword search over entities, and the
// projection results of the agent-memory views with their evidence. Each row kind is written from
// its statement through one column table (`row_json`).
//
// Everything runs on the caller's connection and thread and keeps nothing between calls; the
// detail views keep their first statement open until their document is complete, so that every
// read of one document comes from one snapshot. Failures raise `Failure`.
#pragma once

#include "store/facet_sqlite.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json_writer {
class Writer;
}

namespace graph_sqlite {

// The texts of the statements whose query plans the tests check; the module runs exactly these.
namespace sql {

inline constexpr std::string_view kEntityDetailSql = R"sql(
SELECT entity_id, workspace_id, entity_type, name, confidence, metadata_json, deprecated_at,
       created_at_unix
FROM graph_entity
WHERE entity_id = ?1
)sql";

inline constexpr std::string_view kCompactEntitySql = R"sql(
SELECT entity_id, workspace_id, entity_type, name, confidence, metadata_json
FROM graph_entity
WHERE workspace_id = ?1 AND entity_id = ?2
)sql";

// "+workspace_id": without it the planner reads every relation of the workspace through the
// workspace index instead of the entity's own relations through the two endpoint indexes.
inline constexpr std::string_view kIncidentRelationsSql = R"sql(
SELECT relation_id, relation_type, source_id, target_id, valid_from_unix, valid_to_unix,
       confidence, metadata_json
FROM graph_relation
WHERE +workspace_id = ?1 AND (source_id = ?2 OR target_id = ?2)
ORDER BY relation_id
LIMIT 100
)sql";

inline constexpr std::string_view kEvidenceLinksSql = R"sql(
SELECT collection_id, doc_id, chunk_index, role, confidence, metadata_json
FROM graph_entity_chunk
WHERE workspace_id = ?1 AND entity_id = ?2
ORDER BY confidence DESC, doc_id, chunk_index
LIMIT 50
)sql";

inline constexpr std::string_view kRelationDetailSql = R"sql(
SELECT relation_id, workspace_id, relation_type, source_id, target_id, valid_from_unix,
       valid_to_unix, confidence, deprecated_at, run_id, patch_id, metadata_json, created_at_unix
FROM graph_relation
WHERE relation_id = ?1
)sql";

inline constexpr std::string_view kRelationPropertiesSql = R"sql(
SELECT property_key, value_type, value_text, value_number, value_integer, ref_doc_id, currency
FROM graph_relation_property
WHERE relation_id = ?1
ORDER BY property_key
)sql";

inline constexpr std::string_view kKeywordSearchCandidatesSql = R"sql(
SELECT entity_id, entity_type, name, confidence, metadata_json
FROM graph_entity e
WHERE workspace_id = ?1
  AND deprecated_at IS NULL
  AND (?2 IS NULL OR json_extract(metadata_json, '$.collection_id') = ?2)
  AND (?3 IS NULL OR NOT EXISTS (
    SELECT 1
    FROM json_each(?3) f
    WHERE json_extract(e.metadata_json, '$.' || f.key) IS NOT f.value
       OR json_extract(e.metadata_json, '$.' || f.key) IS NULL
  ))
  AND (?4 IS NULL OR entity_type IN (SELECT value FROM json_each(?4)))
ORDER BY confidence DESC, entity_id ASC
LIMIT ?5
)sql";

// The number of members of a metadata filter, as the candidate statement walks them.
inline constexpr std::string_view kKeywordSearchFilterMembersSql = R"sql(
SELECT count(*) FROM json_each(?1)
)sql";

// The metadata member is written into the text (after a character check) so that the
// json_extract expression is the one the partial expression indexes hold.
inline constexpr std::string_view kProjectionEntitiesHeadSql =
    "SELECT entity_id, entity_type, name, confidence, metadata_json FROM graph_entity WHERE "
    "workspace_id = ?1 AND entity_type = ?2 AND json_extract(metadata_json, '$.";
inline constexpr std::string_view kProjectionEntitiesTailSql =
    "') = ?3 AND (?4 IS NULL OR json_extract(metadata_json, '$.collection_id') = ?4) AND "
    "deprecated_at IS NULL ORDER BY confidence DESC, entity_id ASC";

inline constexpr std::string_view kProjectionEvidenceSql = R"sql(
SELECT r.relation_id, r.relation_type, r.source_id, r.target_id, r.metadata_json,
       e.entity_id, e.entity_type, e.name, e.confidence, e.metadata_json
FROM graph_entity p
JOIN graph_relation r ON r.source_id = p.entity_id
JOIN graph_entity e ON e.entity_id = r.target_id
WHERE p.workspace_id = ?1 AND p.entity_type = 'ProjectionResult'
  AND json_extract(p.metadata_json, '$.projection_id') = ?2
  AND (?3 IS NULL OR json_extract(p.metadata_json, '$.collection_id') = ?3)
  AND p.deprecated_at IS NULL AND r.deprecated_at IS NULL AND e.deprecated_at IS NULL
ORDER BY r.relation_id ASC, e.entity_id ASC
)sql";

// The entity statement for one metadata member, which must be ASCII letters, digits and '_'
// (BadRequest otherwise).
std::string projectionEntitiesSql(std::string_view metadata_key);

} // namespace sql

// ---------------------------------------------------------------------------------------------
// Entity and relation detail. `log_scope` is that of the warning about a stored JSON text that is
// not JSON (written as {}).

// The document of one entity: its workspace, the entity (deprecated or not), the ten latest facts
// that name it, its first hundred relations (both directions, deprecated ones included) and its
// fifty strongest evidence chunks. NotFound when there is no such entity, or when
// `requested_workspace` is given and the entity belongs to another: the answer then tells
// nothing about other workspaces' ids.
std::string entityDetailJson(const facet_sqlite::Database& db, std::uint32_t entity_id,
                             const std::optional<std::string>& requested_workspace,
                             std::string_view log_scope);

// The document of one relation: its workspace, the relation, the compact objects of its two ends
// and its properties. NotFound as for an entity (also for an end missing from the workspace);
// InvalidRowId for an end id outside 32 bits.
std::string relationDetailJson(const facet_sqlite::Database& db, std::uint32_t relation_id,
                               const std::optional<std::string>& requested_workspace,
                               std::string_view log_scope);

// The compact object of one entity of `workspace_id` (deprecated ones included). Raises NotFound
// before writing anything when there is none.
void writeCompactEntity(json_writer::Writer& writer, const facet_sqlite::Database& db,
                        std::string_view workspace_id, std::uint32_t entity_id,
                        std::string_view log_scope);

// The elements of one array each: the entity's first hundred relations, its fifty strongest
// evidence chunks, and the properties of a relation.
void writeIncidentRelations(json_writer::Writer& writer, const facet_sqlite::Database& db,
                            std::string_view workspace_id, std::uint32_t entity_id,
                            std::string_view log_scope);
void writeEntityEvidenceLinks(json_writer::Writer& writer, const facet_sqlite::Database& db,
                              std::string_view workspace_id, std::uint32_t entity_id,
                              std::string_view log_scope);
void writeRelationProperties(json_writer::Writer& writer, const facet_sqlite::Database& db,
                             std::uint32_t relation_id);

// ---------------------------------------------------------------------------------------------
// Keyword search over entities

// The most members a keyword search's metadata filter takes (repeats counted). Each is looked up
// in the metadata of every candidate, so, as with the terms, the cost is members x entities.
inline constexpr std::size_t kMaxKeywordSearchFilterMembers = 128;

struct EntityKeywordMatch {
    std::uint32_t entity_id = 0;
    std::string entity_type;
    std::string name;
    float confidence = 0.0F;
    std::string metadata_json;
    float score = 0.0F;
};

// The `limit` best live entities of the workspace that pass the filters: by keyword score
// (4 for the name, 3 for the type, 1 for the metadata text, per term, ASCII case folded), or by
// confidence without terms; ties by confidence, then entity id. An empty `entity_types` admits
// every type. A `metadata_filters` text that is not JSON fails in SQLite: StepFailed. Raises
// BadRequest for a filter of more than `kMaxKeywordSearchFilterMembers` members before the
// candidates are read, and InvalidRowId for an id beyond 32 bits. The caller bounds the terms.
std::vector<EntityKeywordMatch>
searchEntitiesByKeywords(const facet_sqlite::Database& db, std::string_view workspace_id,
                         std::optional<std::string_view> collection_id,
                         std::optional<std::string_view> metadata_filters,
                         const std::vector<std::string>& entity_types,
                         const std::vector<std::string>& terms, std::uint64_t limit);

// ---------------------------------------------------------------------------------------------
// Projection results

// The live entities of the type whose metadata member `metadata_key` is the text `match_value`
// (and whose "collection_id" member is `collection_id` when one is given), most confident first,
// one object each (entity_id, entity_type, name, confidence, metadata_json as a string) into an
// array the caller has opened; the number written. Raises BadRequest for a key outside
// [A-Za-z0-9_] before anything is read, InvalidRowId, and the statement errors.
std::uint64_t writeProjectionEntities(json_writer::Writer& writer, const facet_sqlite::Database& db,
                                      std::string_view workspace_id, std::string_view match_value,
                                      std::optional<std::string_view> collection_id,
                                      std::string_view entity_type, std::string_view metadata_key);

// The live relations from the projection's live results to live evidence entities, one object
// each (the relation's id, type, ends and metadata text, the evidence entity's id, type, name,
// confidence and metadata text), as above.
std::uint64_t writeProjectionEvidence(json_writer::Writer& writer, const facet_sqlite::Database& db,
                                      std::string_view workspace_id, std::string_view projection_id,
                                      std::optional<std::string_view> collection_id);

} // namespace graph_sqlite
