// The graph read routes: a breadth-first walk ("traverse"), a shortest path ("graph-path"), one
// entity with its facts, relations and evidence ("graph/entity"), one relation with its ends and
// properties ("graph/relation"), and the entity count per type ("graph/type-counts").
//
// Each request reads on a connection of its own, without locks; the detail routes keep their
// first statement open until the reply is complete, so every read of a request comes from one
// snapshot.
#pragma once

#include "backend/routes/http_app_context.hpp"
#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <string_view>

namespace json_writer {
class Writer;
}

namespace http_app {

namespace sql {

inline constexpr std::string_view kEntityDetailSql =
    "SELECT entity_id, workspace_id, entity_type, name, confidence, metadata_json, deprecated_at, "
    "created_at_unix\nFROM graph_entity\nWHERE entity_id = ?1";

inline constexpr std::string_view kCompactEntitySql =
    "SELECT entity_id, workspace_id, entity_type, name, confidence, metadata_json\nFROM "
    "graph_entity\nWHERE workspace_id = ?1 AND entity_id = ?2";

inline constexpr std::string_view kEntityFactsSql =
    "SELECT id, schema_id, content, facets_json, source_ref, doc_id\nFROM (\n"
    "    SELECT id, schema_id, content, facets_json, source_ref, doc_id, updated_at_unix, "
    "created_at_unix\n"
    "    FROM agent_facts WHERE workspace_id = ?1 AND source_ref = ?2\n"
    "    UNION\n"
    "    SELECT id, schema_id, content, facets_json, source_ref, doc_id, updated_at_unix, "
    "created_at_unix\n"
    "    FROM agent_facts WHERE workspace_id = ?1 AND doc_id = ?3\n"
    "    UNION\n"
    "    SELECT id, schema_id, content, facets_json, source_ref, doc_id, updated_at_unix, "
    "created_at_unix\n"
    "    FROM agent_facts WHERE workspace_id = ?1 AND json_extract(facets_json, '$.entity_id') = "
    "?2\n"
    ")\nORDER BY updated_at_unix DESC, created_at_unix DESC\nLIMIT 10";

// "+workspace_id": without it the planner reads every relation of the workspace through the
// workspace index instead of the entity's own relations through the two endpoint indexes.
inline constexpr std::string_view kIncidentRelationsSql =
    "SELECT relation_id, relation_type, source_id, target_id, valid_from_unix, valid_to_unix, "
    "confidence, metadata_json\nFROM graph_relation\nWHERE +workspace_id = ?1 AND (source_id = "
    "?2 OR target_id = ?2)\nORDER BY relation_id\nLIMIT 100";

inline constexpr std::string_view kEvidenceLinksSql =
    "SELECT collection_id, doc_id, chunk_index, role, confidence, metadata_json\nFROM "
    "graph_entity_chunk\nWHERE workspace_id = ?1 AND entity_id = ?2\nORDER BY confidence DESC, "
    "doc_id, chunk_index\nLIMIT 50";

inline constexpr std::string_view kRelationDetailSql =
    "SELECT relation_id, workspace_id, relation_type, source_id, target_id, valid_from_unix, "
    "valid_to_unix, confidence, deprecated_at, run_id, patch_id, metadata_json, "
    "created_at_unix\nFROM graph_relation\nWHERE relation_id = ?1";

inline constexpr std::string_view kRelationPropertiesSql =
    "SELECT property_key, value_type, value_text, value_number, value_integer, ref_doc_id, "
    "currency\nFROM graph_relation_property\nWHERE relation_id = ?1\nORDER BY property_key";

inline constexpr std::string_view kTypeCountsWithOntologySql =
    "SELECT ge.entity_type, COUNT(*) AS cnt, oet.label\nFROM graph_entity ge\nLEFT JOIN "
    "ontology_entity_types oet\n  ON oet.ontology_id = ?2 AND oet.entity_type = "
    "ge.entity_type\nWHERE ge.workspace_id = ?1\nGROUP BY ge.entity_type\nORDER BY "
    "ge.entity_type";

inline constexpr std::string_view kTypeCountsSql =
    "SELECT ge.entity_type, COUNT(*) AS cnt, NULL\nFROM graph_entity ge\nWHERE ge.workspace_id = "
    "?1\nGROUP BY ge.entity_type\nORDER BY ge.entity_type";

} // namespace sql

Response handleTraverse(const AppContext& app, RouteRequest& request);
Response handleGraphPath(const AppContext& app, RouteRequest& request);
Response handleGraphEntityDetail(const AppContext& app, RouteRequest& request);
Response handleGraphRelationDetail(const AppContext& app, RouteRequest& request);
Response handleGraphTypeCounts(const AppContext& app, RouteRequest& request);

// The compact object of one entity of `workspace_id` (deprecated ones included). Raises NotFound
// before writing anything when there is none.
void writeCompactEntity(json_writer::Writer& writer, const facet_sqlite::Database& db,
                        std::string_view workspace_id, std::uint32_t entity_id);

// The elements of one array each: the ten latest facts that name the entity, its first hundred
// relations (both directions, deprecated ones included), its fifty strongest evidence chunks,
// and the properties of a relation.
void writeEntityFacets(json_writer::Writer& writer, const facet_sqlite::Database& db,
                       std::string_view workspace_id, std::uint32_t entity_id);
void writeIncidentRelations(json_writer::Writer& writer, const facet_sqlite::Database& db,
                            std::string_view workspace_id, std::uint32_t entity_id);
void writeEntityEvidenceLinks(json_writer::Writer& writer, const facet_sqlite::Database& db,
                              std::string_view workspace_id, std::uint32_t entity_id);
void writeRelationProperties(json_writer::Writer& writer, const facet_sqlite::Database& db,
                             std::uint32_t relation_id);

} // namespace http_app
