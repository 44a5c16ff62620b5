// The ontology read routes: the list of ontologies ("ontology/list"), one ontology whole with two
// integrity counts ("ontology/inspect"), its taxonomy alone ("ontology/taxonomy"), one entity or
// edge type with the raw triples that mention it ("ontology/type"), and the ontology as a
// drawable graph ("ontology/graph"); with what they share: which ontology a request means, the
// workspace access test and the integrity counter.
//
// Each request reads on a connection of its own, without locks and outside any transaction, so
// two statements of one reply may see a write that commits between them. Replies show what is
// stored, in a stable order; stored JSON that is not an object or array is written as {}.
#pragma once

#include "backend/routes/http_app_context.hpp"
#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace json_writer {
class Writer;
}

namespace http_app {

namespace sql {

inline constexpr std::string_view kOntologyWorkspaceSql =
    "SELECT workspace_id FROM ontologies WHERE ontology_id = ?1";

inline constexpr std::string_view kListWorkspaceOntologiesSql =
    "SELECT ontology_id, name, version, source_kind, frozen, metadata_json\nFROM "
    "ontologies\nWHERE workspace_id = ?1\nORDER BY name, ontology_id";

// Reads every row: it lists them all.
inline constexpr std::string_view kListAllOntologiesSql =
    "SELECT ontology_id, name, version, source_kind, frozen, metadata_json\nFROM "
    "ontologies\nORDER BY COALESCE(workspace_id, ''), name, ontology_id";

inline constexpr std::string_view kInspectOntologySql =
    "SELECT workspace_id, name, version, source_kind, frozen, metadata_json\nFROM "
    "ontologies\nWHERE ontology_id = ?1";

inline constexpr std::string_view kInspectNamespacesSql =
    "SELECT namespace, label, parent_namespace, metadata_json\nFROM ontology_namespaces\nWHERE "
    "ontology_id = ?1\nORDER BY namespace";

// Shared by the inspect view's entity types and the graph view's nodes.
inline constexpr std::string_view kEntityTypesSql =
    "SELECT entity_type, label, metadata_json\nFROM ontology_entity_types\nWHERE ontology_id = "
    "?1\nORDER BY entity_type";

// Shared by the inspect view's edge types and the graph view's edges.
inline constexpr std::string_view kEdgeTypesSql =
    "SELECT edge_type, directed, source_entity_type, target_entity_type, metadata_json\nFROM "
    "ontology_edge_types\nWHERE ontology_id = ?1\nORDER BY edge_type";

inline constexpr std::string_view kMissingNamespaceDimensionsSql =
    "SELECT COUNT(*)\nFROM ontology_dimensions d\nLEFT JOIN ontology_namespaces n\n  ON "
    "n.ontology_id = d.ontology_id AND n.namespace = d.namespace\nWHERE d.ontology_id = ?1 AND "
    "n.namespace IS NULL";

inline constexpr std::string_view kMissingDimensionValuesSql =
    "SELECT COUNT(*)\nFROM ontology_values v\nLEFT JOIN ontology_dimensions d\n  ON "
    "d.ontology_id = v.ontology_id\n AND d.namespace = v.namespace\n AND d.dimension = "
    "v.dimension\nWHERE v.ontology_id = ?1 AND d.dimension IS NULL";

inline constexpr std::string_view kTypeEntitySql =
    "SELECT label, metadata_json FROM ontology_entity_types WHERE ontology_id = ?1 AND "
    "entity_type = ?2";

inline constexpr std::string_view kTypeEdgeSql =
    "SELECT directed, source_entity_type, target_entity_type, metadata_json FROM "
    "ontology_edge_types WHERE ontology_id = ?1 AND edge_type = ?2";

// ?1 ontology, ?2 the type, ?3 "%" + escaped type + "%", ?4 "studio:class:" + type. The LIKE
// tests ignore ASCII case; the equality tests do not.
inline constexpr std::string_view kTypeTriplesSql =
    "SELECT triple_index, subject_kind, subject, predicate, object_kind, object_value, "
    "object_datatype, object_language, source_line, metadata_json FROM ontology_triples_raw "
    "WHERE ontology_id = ?1 AND (subject = ?2 OR predicate = ?2 OR object_value = ?2 OR "
    "object_value = ?4 OR subject LIKE ?3 ESCAPE '\\' OR predicate LIKE ?3 ESCAPE '\\' OR "
    "object_value LIKE ?3 ESCAPE '\\') ORDER BY triple_index";

inline constexpr std::string_view kSeedEntitiesSql =
    "SELECT entity_id, entity_type, name, metadata_json\nFROM ontology_entities_raw\nWHERE "
    "ontology_id = ?1\nORDER BY entity_id";

inline constexpr std::string_view kSeedRelationsSql =
    "SELECT relation_id, edge_type, source_entity_id, target_entity_id, metadata_json\nFROM "
    "ontology_relations_raw\nWHERE ontology_id = ?1\nORDER BY relation_id";

} // namespace sql

// The routes' handlers: each opens its read connection, writes its reply body and closes the
// connection on every path.
Response handleOntologyList(const AppContext& app, RouteRequest& request);
Response handleOntologyInspect(const AppContext& app, RouteRequest& request);
Response handleOntologyTaxonomyGet(const AppContext& app, RouteRequest& request);
Response handleOntologyType(const AppContext& app, RouteRequest& request);
Response handleOntologyGraph(const AppContext& app, RouteRequest& request);

// The same replies' bodies from a raw query string, on a connection the caller owns.
std::string ontologyListBody(const facet_sqlite::Database& db, std::string_view query);
std::string ontologyInspectBody(const facet_sqlite::Database& db, std::string_view query);
std::string ontologyTaxonomyBody(const facet_sqlite::Database& db, std::string_view query);
std::string ontologyTypeBody(const facet_sqlite::Database& db, std::string_view query);
std::string ontologyGraphBody(const facet_sqlite::Database& db, std::string_view query);

// The workspace's default ontology; absent without a settings row or with a NULL default (an
// empty text is an empty id).
std::optional<std::string> loadDefaultOntologyId(const facet_sqlite::Database& db,
                                                 std::string_view workspace_id);

// The ontology a request means: the given id (normalised, not looked up), else the workspace's
// default. BadRequest with neither, NotFound for a workspace without a default.
std::string resolveOntologyIdForRequest(const facet_sqlite::Database& db,
                                        std::optional<std::string_view> ontology_id,
                                        std::optional<std::string_view> workspace_id);

// Whether the ontology and the workspace a request names agree: NotFound for an unknown
// ontology, Forbidden for one that belongs to another workspace (compared byte for byte). An
// ontology without a workspace, or a request without one, passes.
void verifyOntologyWorkspaceAccess(const facet_sqlite::Database& db, std::string_view ontology_id,
                                   std::optional<std::string_view> workspace_id);

// The count of a "SELECT COUNT(*)" statement whose one parameter ?1 is the ontology id. A
// statement that ends without a row is StepFailed.
std::int64_t countOntologyIntegrityIssue(const facet_sqlite::Database& db,
                                         std::string_view ontology_id, std::string_view sql_text);

// `text` with every "%", "_" and "\" preceded by "\", for LIKE ... ESCAPE '\'.
std::string escapeSqlLikePattern(std::string_view text);

// The comma-separated triple objects (no brackets) of the raw triples that mention `type`.
void writeOntologyTypeTriples(json_writer::Writer& writer, const facet_sqlite::Database& db,
                              std::string_view ontology_id, std::string_view type);

} // namespace http_app
