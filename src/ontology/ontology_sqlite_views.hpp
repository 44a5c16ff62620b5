// The ontology read views as the backend answers them: the list of ontologies, one ontology's
// row, namespaces, entity and edge types and integrity counts, one entity or edge type with the
// raw triples that mention it, the ontology drawn as a graph with its seed entities and
// relations, the workspace access test, and the entity count of a workspace per type labelled by
// its ontology. Each row kind is written from its statement through one column table
// (`row_json`); where two views name one column differently, each view has its own table.
//
// Everything runs on the caller's connection and thread, outside any transaction of its own, and
// keeps nothing between calls. Rows come in a stable order. `log_scope` is the scope of the
// warning about a stored JSON text that is not JSON (written as {}). Failures raise `Failure`.
#pragma once

#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace json_writer {
class Writer;
}

namespace ontology_sqlite {

namespace sql {

inline constexpr std::string_view kOntologyWorkspaceSql = R"sql(
SELECT workspace_id FROM ontologies WHERE ontology_id = ?1
)sql";

inline constexpr std::string_view kListWorkspaceOntologiesSql = R"sql(
SELECT ontology_id, name, version, source_kind, frozen, metadata_json
FROM ontologies
WHERE workspace_id = ?1
ORDER BY name, ontology_id
)sql";

// Reads every row: it lists them all.
inline constexpr std::string_view kListAllOntologiesSql = R"sql(
SELECT ontology_id, name, version, source_kind, frozen, metadata_json
FROM ontologies
ORDER BY COALESCE(workspace_id, ''), name, ontology_id
)sql";

inline constexpr std::string_view kInspectOntologySql = R"sql(
SELECT workspace_id, name, version, source_kind, frozen, metadata_json
FROM ontologies
WHERE ontology_id = ?1
)sql";

inline constexpr std::string_view kInspectNamespacesSql = R"sql(
SELECT namespace, label, parent_namespace, metadata_json
FROM ontology_namespaces
WHERE ontology_id = ?1
ORDER BY namespace
)sql";

// Shared by the inspect view's entity types and the graph view's nodes.
inline constexpr std::string_view kEntityTypesSql = R"sql(
SELECT entity_type, label, metadata_json
FROM ontology_entity_types
WHERE ontology_id = ?1
ORDER BY entity_type
)sql";

// Shared by the inspect view's edge types and the graph view's edges.
inline constexpr std::string_view kEdgeTypesSql = R"sql(
SELECT edge_type, directed, source_entity_type, target_entity_type, metadata_json
FROM ontology_edge_types
WHERE ontology_id = ?1
ORDER BY edge_type
)sql";

inline constexpr std::string_view kMissingNamespaceDimensionsSql = R"sql(
SELECT COUNT(*)
FROM ontology_dimensions d
LEFT JOIN ontology_namespaces n
  ON n.ontology_id = d.ontology_id AND n.namespace = d.namespace
WHERE d.ontology_id = ?1 AND n.namespace IS NULL
)sql";

inline constexpr std::string_view kMissingDimensionValuesSql = R"sql(
SELECT COUNT(*)
FROM ontology_values v
LEFT JOIN ontology_dimensions d
  ON d.ontology_id = v.ontology_id
 AND d.namespace = v.namespace
 AND d.dimension = v.dimension
WHERE v.ontology_id = ?1 AND d.dimension IS NULL
)sql";

inline constexpr std::string_view kTypeEntitySql = R"sql(
SELECT label, metadata_json FROM ontology_entity_types WHERE ontology_id = ?1 AND entity_type = ?2
)sql";

inline constexpr std::string_view kTypeEdgeSql = R"sql(
SELECT directed, source_entity_type, target_entity_type, metadata_json
FROM ontology_edge_types
WHERE ontology_id = ?1 AND edge_type = ?2
)sql";

// ?1 ontology, ?2 the type, ?3 "%" + escaped type + "%", ?4 "studio:class:" + type. The LIKE
// tests ignore ASCII case; the equality tests do not.
inline constexpr std::string_view kTypeTriplesSql = R"sql(
SELECT triple_index, subject_kind, subject, predicate, object_kind, object_value,
       object_datatype, object_language, source_line, metadata_json
FROM ontology_triples_raw
WHERE ontology_id = ?1
  AND (subject = ?2 OR predicate = ?2 OR object_value = ?2 OR object_value = ?4
       OR subject LIKE ?3 ESCAPE '\' OR predicate LIKE ?3 ESCAPE '\'
       OR object_value LIKE ?3 ESCAPE '\')
ORDER BY triple_index
)sql";

inline constexpr std::string_view kSeedEntitiesSql = R"sql(
SELECT entity_id, entity_type, name, metadata_json
FROM ontology_entities_raw
WHERE ontology_id = ?1
ORDER BY entity_id
)sql";

inline constexpr std::string_view kSeedRelationsSql = R"sql(
SELECT relation_id, edge_type, source_entity_id, target_entity_id, metadata_json
FROM ontology_relations_raw
WHERE ontology_id = ?1
ORDER BY relation_id
)sql";

// The live and deprecated entities of workspace ?1 per type, with the label the ontology ?2
// gives the type.
inline constexpr std::string_view kTypeCountsWithOntologySql = R"sql(
SELECT ge.entity_type, COUNT(*) AS cnt, oet.label
FROM graph_entity ge
LEFT JOIN ontology_entity_types oet
  ON oet.ontology_id = ?2 AND oet.entity_type = ge.entity_type
WHERE ge.workspace_id = ?1
GROUP BY ge.entity_type
ORDER BY ge.entity_type
)sql";

// The same without an ontology: no labels.
inline constexpr std::string_view kTypeCountsSql = R"sql(
SELECT ge.entity_type, COUNT(*) AS cnt, NULL
FROM graph_entity ge
WHERE ge.workspace_id = ?1
GROUP BY ge.entity_type
ORDER BY ge.entity_type
)sql";

} // namespace sql

// ---------------------------------------------------------------------------------------------
// Access and counts

// Whether the ontology and the workspace a request names agree: NotFound for an unknown
// ontology, Forbidden for one that belongs to another workspace (compared byte for byte). An
// ontology without a workspace, or a request without one, passes.
void verifyOntologyWorkspaceAccess(const facet_sqlite::Database& db, std::string_view ontology_id,
                                   std::optional<std::string_view> workspace_id);

// The count of a "SELECT COUNT(*)" statement whose one parameter ?1 is the ontology id. A
// statement that ends without a row is StepFailed.
std::int64_t countOntologyIntegrityIssue(const facet_sqlite::Database& db,
                                         std::string_view ontology_id, std::string_view sql_text);

// The two integrity counts of an ontology: dimensions whose namespace has no row, and values
// whose dimension has none.
struct OntologyIntegrity {
    std::int64_t missing_namespace_dimensions = 0;
    std::int64_t missing_dimension_values = 0;
};
OntologyIntegrity ontologyIntegrity(const facet_sqlite::Database& db, std::string_view ontology_id);

// ---------------------------------------------------------------------------------------------
// Rows. Each writes one object per row into an array the caller has opened.

// The ontologies of a workspace (by name, then id), or of every workspace when none is given
// (workspace, name, id): ontology_id, name, version, source_kind, frozen, metadata.
void writeOntologyList(json_writer::Writer& writer, const facet_sqlite::Database& db,
                       std::optional<std::string_view> workspace_id,
                       std::string_view log_scope = {});

// The members workspace_id, name, version, source_kind, frozen and metadata of one ontology, into
// an object the caller has opened. NotFound, before anything is written, when there is none.
void writeOntologyFields(json_writer::Writer& writer, const facet_sqlite::Database& db,
                         std::string_view ontology_id, std::string_view log_scope = {});

// The inspect view's namespaces, entity types and edge types.
void writeOntologyNamespaces(json_writer::Writer& writer, const facet_sqlite::Database& db,
                             std::string_view ontology_id, std::string_view log_scope = {});
void writeOntologyEntityTypes(json_writer::Writer& writer, const facet_sqlite::Database& db,
                              std::string_view ontology_id, std::string_view log_scope = {});
void writeOntologyEdgeTypes(json_writer::Writer& writer, const facet_sqlite::Database& db,
                            std::string_view ontology_id, std::string_view log_scope = {});

// The graph view's nodes (the entity types, ids "entity_type:<type>"), edges (the edge types,
// "edge_type:<type>"), seed nodes (the raw entities) and seed edges (the raw relations).
void writeOntologyGraphNodes(json_writer::Writer& writer, const facet_sqlite::Database& db,
                             std::string_view ontology_id, std::string_view log_scope = {});
void writeOntologyGraphEdges(json_writer::Writer& writer, const facet_sqlite::Database& db,
                             std::string_view ontology_id, std::string_view log_scope = {});
void writeOntologySeedNodes(json_writer::Writer& writer, const facet_sqlite::Database& db,
                            std::string_view ontology_id, std::string_view log_scope = {});
void writeOntologySeedEdges(json_writer::Writer& writer, const facet_sqlite::Database& db,
                            std::string_view ontology_id, std::string_view log_scope = {});

// The type view's members for one entity type (kind, type, label, metadata) or edge type (kind,
// type, label, source_type, target_type, directed, metadata), into an object the caller has
// opened. NotFound, before anything is written, when the ontology has no such type.
void writeOntologyEntityType(json_writer::Writer& writer, const facet_sqlite::Database& db,
                             std::string_view ontology_id, std::string_view type,
                             std::string_view log_scope = {});
void writeOntologyEdgeType(json_writer::Writer& writer, const facet_sqlite::Database& db,
                           std::string_view ontology_id, std::string_view type,
                           std::string_view log_scope = {});

// `text` with every "%", "_" and "\" preceded by "\", for LIKE ... ESCAPE '\'.
std::string escapeSqlLikePattern(std::string_view text);

// The raw triples of the ontology that mention `type`: as subject, predicate or object, as the
// class reference "studio:class:<type>", or as a substring of one of them (ASCII case ignored).
void writeOntologyTypeTriples(json_writer::Writer& writer, const facet_sqlite::Database& db,
                              std::string_view ontology_id, std::string_view type,
                              std::string_view log_scope = {});

// The entity count of the workspace per type (deprecated entities included), by type, with the
// label the ontology gives each type (null without an ontology or without a label):
// entity_type, count, label.
void writeEntityTypeCounts(json_writer::Writer& writer, const facet_sqlite::Database& db,
                           std::string_view workspace_id,
                           std::optional<std::string_view> ontology_id);

} // namespace ontology_sqlite
