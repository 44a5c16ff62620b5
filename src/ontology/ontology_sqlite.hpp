// The ontology store's reports and small services: the coverage of a workspace's declared
// ontology and taxonomy nodes by its live graph, the agent-fact and projection records with the
// projection ranking, the value-node ids and projection writes of the taxonomy seeding, and the
// lookup that turns a value typed by a user (a workspace id or a domain name) into a stored
// workspace id.
//
// Everything runs on the caller's connection and thread and keeps nothing between calls (a
// `FacetValueNodeCache` is the caller's). No function opens a transaction: writes join the
// caller's (the taxonomy import and materialisation alone run in a guard of their own, which
// joins an open transaction), reads run in their own implicit read transaction. Failures raise
// `Failure`.
#pragma once

#include "base/json_reader.hpp"
#include "base/text_hash.hpp"
#include "store/facet_sqlite.hpp"
#include "store/facts_sqlite.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ontology_sqlite {

// The texts of the statements whose query plans the tests check; the module runs exactly these.
namespace sql {

inline constexpr std::string_view kFacetRowCountSql =
    "SELECT COUNT(*) FROM agent_facts WHERE workspace_id = ?1";
inline constexpr std::string_view kDeclaredNodesSql =
    "SELECT id, schema_id, content, facets_json, workspace_id, doc_id, source_ref FROM "
    "agent_facts WHERE workspace_id = ?1 AND schema_id IN ('loomcore:ontology', "
    "'quellfin:ontology', 'quellfin:taxonomy')";
inline constexpr std::string_view kLiveEntitiesSql =
    "SELECT entity_id, name, entity_type FROM graph_entity WHERE workspace_id = ?1 AND "
    "deprecated_at IS NULL";
inline constexpr std::string_view kProjectionsInScopeSql =
    "SELECT COUNT(*) FROM projections WHERE scope = ?1";
// Scopes that begin with the workspace id and ':' (';' is the byte after ':').
inline constexpr std::string_view kProjectionsInSubScopesSql =
    "SELECT COUNT(*) FROM projections WHERE scope >= ?1 || ':' AND scope < ?1 || ';'";
inline constexpr std::string_view kProjectionsUnscopedSql =
    "SELECT COUNT(*) FROM projections WHERE scope IS NULL";

inline constexpr std::string_view kValueNodeLookupSql =
    "SELECT value_id FROM facet_value_nodes WHERE table_id = ?1 AND facet_id = ?2 AND "
    "facet_value = ?3";
inline constexpr std::string_view kNextValueIdSql =
    "SELECT COALESCE(MAX(value_id), 0) + 1 FROM facet_value_nodes WHERE table_id = ?1";
inline constexpr std::string_view kLoadAgentProjectionsSql =
    "SELECT id, agent_id, scope, proj_type, content, weight, source_ref, source_type, status FROM "
    "projections WHERE agent_id = ?1 ORDER BY weight DESC, id";
inline constexpr std::string_view kInsertProjectionSql =
    "INSERT OR REPLACE INTO projections(id, agent_id, scope, proj_type, content, weight, "
    "source_ref, source_type, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
inline constexpr std::string_view kFactWorkspaceSql = facts_sqlite::sql::kFactOwnerSql;
inline constexpr std::string_view kUpsertTaxonomyFactSql =
    "INSERT INTO agent_facts(id, schema_id, content, facets_json, workspace_id, doc_id, "
    "source_ref) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(id) DO UPDATE SET schema_id = "
    "excluded.schema_id, content = excluded.content, facets = excluded.facets_json, facets_json "
    "= excluded.facets_json, workspace_id = excluded.workspace_id, doc_id = excluded.doc_id, "
    "source_ref = excluded.source_ref";
inline constexpr std::string_view kValueNodeChildrenSql =
    "SELECT facet_id, facet_value, children_blob FROM facet_value_nodes WHERE table_id = ?1 AND "
    "value_id = ?2";
inline constexpr std::string_view kTaxonomyFactsSql =
    "SELECT id, schema_id, content, facets_json, workspace_id, doc_id, source_ref FROM "
    "agent_facts WHERE workspace_id = ?1 AND schema_id = 'quellfin:taxonomy' ORDER BY doc_id";

} // namespace sql

// ---------------------------------------------------------------------------------------------
// Agent facts

// The schema ids of declared ontology and taxonomy nodes, compared byte for byte.
inline constexpr std::array<std::string_view, 3> kOntologySchemaIds = {
    "loomcore:ontology", "quellfin:ontology", "quellfin:taxonomy"};
bool isOntologySchemaId(std::string_view schema_id);

// One `agent_facts` row.
struct FacetRecord {
    std::string id;
    std::string schema_id;
    std::string content;
    std::string facets_json;
    std::string workspace_id;
    std::uint64_t doc_id = 0;
    std::optional<std::string> source_ref;
};

// The current row of a statement whose columns are id, schema_id, content, facets_json,
// workspace_id, doc_id, source_ref. Raises MissingRow for a NULL in the first five columns and
// ValueOutOfRange for a negative doc_id; a NULL doc_id reads as 0.
FacetRecord facetFromRow(const facet_sqlite::Statement& stmt);

// One parsed JSON value as text: booleans as "true"/"false"; an integer that fits 64 signed bits
// as its digits; any other finite number as its shortest positional digits (2.5, 2, 0.0000001);
// a number beyond both ranges as written; a string as its decoded bytes. Null, arrays and
// objects are absent.
std::optional<std::string> jsonScalarToOwnedString(const json_reader::Value& value);

// The member `key` of the facets object, rendered as above. Facets that do not parse (a repeated
// key included) or are not an object, and a missing member, give absent: a malformed row never
// fails its reader.
std::optional<std::string> extractFacetJsonValue(std::string_view facets_json,
                                                 std::string_view key);

// The node's identity: the first non-empty one of the facet members node_id, entity_id, name and
// label, else the fact's content.
std::string extractFacetIdentity(const FacetRecord& facet);

// An empty list matches every type; otherwise an exact (case-sensitive) member.
bool matchesEntityTypes(std::span<const std::string> entity_types, std::string_view entity_type);

// Runs a count statement with `value` bound as text to ?1: the first column of its row, 0 when it
// gives none. A failed step is StepFailed, never 0.
std::uint64_t countProjectionsBound(const facet_sqlite::Database& db, std::string_view sql,
                                    std::string_view value);

// ---------------------------------------------------------------------------------------------
// Coverage report

// One live graph entity as the report loads it.
struct GraphEntityRecord {
    std::string name;
    std::string entity_type;
    std::uint32_t entity_id = 0;
};

// Loaded entities by name, borrowing their texts; of several entities with one name the one read
// last stays.
using EntitiesByName =
    std::unordered_map<std::string_view, const GraphEntityRecord*, text_hash::Hash>;

// The entity that a gap's decay is read from: the entry under `identity`, else the one under
// `label`, whose type equals `entity_type`.
std::optional<std::uint32_t> findGraphEntityIdByName(const EntitiesByName& entities_by_name,
                                                     std::string_view identity,
                                                     std::string_view label,
                                                     std::string_view entity_type);

struct CoverageSummary {
    std::string workspace_id;
    std::size_t covered_nodes = 0;
    std::size_t total_nodes = 0;
    std::size_t graph_entities = 0;
    std::size_t facet_rows = 0;
    std::size_t projection_rows = 0;
    // Absent when no node passed the filter.
    std::optional<double> coverage_ratio;
};

struct CoverageGap {
    std::string id;
    std::string label;
    std::string entity_type;
    std::string criticality;
    // The single-precision decayed confidence of the entity matched by label and type, widened.
    std::optional<double> decayed_confidence;
};

struct CoverageReport {
    CoverageSummary summary;
    // Ordered by id bytes; gaps with equal ids keep the order of their facts.
    std::vector<CoverageGap> gaps;
};

// How much of the workspace's declared ontology and taxonomy its live graph holds: a node is
// covered when a live entity (of one of `entity_types`, when that is not empty) bears its
// identity as name. Only reads. `workspace_id` is used as given (callers canonicalise).
// Raises PrepareFailed, BindFailed, StepFailed, MissingRow (a NULL required text), and
// ValueOutOfRange (a negative doc_id of a declared node, an entity id beyond 32 bits).
CoverageReport coverageReport(const facet_sqlite::Database& db, std::string_view workspace_id,
                              std::span<const std::string> entity_types = {});

// The half-life, in days, with which a gap's matched entity loses confidence.
inline constexpr std::uint64_t kCoverageHalfLifeDays = 90;

// ---------------------------------------------------------------------------------------------
// Projections

// One `projections` row. The weight is held in single precision.
struct ProjectionRecord {
    std::string id;
    std::string agent_id;
    std::optional<std::string> scope;
    std::string proj_type;
    std::string content;
    float weight = 0.5F;
    std::optional<std::string> source_ref;
    std::optional<std::string> source_type;
    std::string status;
};

// The current row of a statement whose columns are id, agent_id, scope, proj_type, content,
// weight, source_ref, source_type, status. Raises MissingRow for a NULL required text.
ProjectionRecord projectionFromRow(const facet_sqlite::Statement& stmt);

// Whether `lhs` ranks before `rhs`: the heavier weight (compared in single precision) first, then
// the smaller id by unsigned bytes. For a stable sort.
bool projectionRanksBefore(const ProjectionRecord& lhs, const ProjectionRecord& rhs);

// Stable-sorts `records` into ranking order.
void rankProjections(std::vector<ProjectionRecord>& records);

// Every projection of the agent, whatever its status, scope or expiry, heaviest first, then by id.
// One damaged row (a NULL required text) fails the whole load with MissingRow; PrepareFailed,
// BindFailed, StepFailed.
std::vector<ProjectionRecord> loadAgentProjections(const facet_sqlite::Database& db,
                                                   std::string_view agent_id);

// Whether a row's scope is visible under the requested one: always without a request (or an
// empty one) and for an unscoped row; otherwise only the same bytes.
bool matchesPackScope(std::optional<std::string_view> requested,
                      std::optional<std::string_view> row_scope);

// Whether `needle` occurs in `haystack` with ASCII letters folded; an empty needle never does.
// (The pack's own text rule differs: there an empty query passes.)
bool matchesText(std::string_view haystack, std::string_view needle);

// The relevance of one record: its weight when the content names the entity, else
// f32(weight x 0.6) when it holds the query, else 0.
float scoreProjectionRow(const ProjectionRecord& record, std::string_view entity_name,
                         std::string_view query);

// The agent's live ("active" or "blocking") projections within `scope` that name the entity or
// hold the query, best score first (then weight, then id), at most `limit_n`. Each keeps its
// stored weight. Raises the loader's errors.
std::vector<ProjectionRecord>
materializeRelevanceProjections(const facet_sqlite::Database& db, std::string_view agent_id,
                                std::string_view entity_name, std::string_view query,
                                std::optional<std::string_view> scope, std::size_t limit_n);

// Whether a scope lies in the workspace: unscoped rows and an absent or empty workspace always;
// otherwise the workspace itself or a scope that continues it after ':'. Case-sensitive.
bool matchesProjectionScope(std::optional<std::string_view> scope,
                            std::optional<std::string_view> workspace_id);

// An empty query passes; otherwise the content must hold it (`matchesText`).
bool matchesProjectionQuery(const ProjectionRecord& record, std::string_view query);

// The pack projection order: "CONSTRAINT" rows first, then the heavier weight (single precision),
// then the smaller id by unsigned bytes.
bool packProjectionBefore(const ProjectionRecord& lhs, const ProjectionRecord& rhs);

// The agent's live projections that pass the workspace, scope and query filters, in the pack
// projection order, at most `limit_n`. Raises the loader's errors.
std::vector<ProjectionRecord>
materializePackProjections(const facet_sqlite::Database& db, std::string_view agent_id,
                           std::optional<std::string_view> workspace_id,
                           std::optional<std::string_view> scope, std::string_view query,
                           std::size_t limit_n);

// Writes the record with INSERT OR REPLACE: a replaced row loses everything not written here
// (its created_at_unix and expires_at_unix return to their defaults). Raises PrepareFailed,
// BindFailed, StepFailed.
void insertProjection(const facet_sqlite::Database& db, const ProjectionRecord& record);

// ---------------------------------------------------------------------------------------------
// Taxonomy seeding services

// Appends `text` as the inside of a JSON string (no quotes): the short escapes for tab, line
// feed, carriage return, quote and backslash, every other byte below 0x20 as \u00xx; everything
// else unchanged.
void appendJsonEscaped(std::string& buf, std::string_view text);

// The value ids one seeding run has handed out for one facet table.
struct FacetValueNodeCache {
    // Keyed by the facet id in decimal digits, a NUL byte, then the facet value.
    std::unordered_map<std::string, std::uint32_t, text_hash::Hash, std::equal_to<>> map;
    // The id of the next new node; absent until the first new node is needed. Wider than a value
    // id so that handing out the last 32-bit id leaves 2^32, which refuses the next new node
    // instead of wrapping round to an id in use.
    std::optional<std::uint64_t> next_value_id;
};

// The value id of (facet_id, facet_value) in the table: from the cache, else the stored node,
// else a new node written with the next id (the table's largest id plus one, read once per
// cache). An id whose write failed is never handed out again. Raises PrepareFailed, BindFailed,
// StepFailed (also for a failed lookup, which must not pass for a miss), ValueOutOfRange,
// MissingRow and the node writer's errors.
std::uint32_t ensureFacetValueNodeId(const facet_sqlite::Database& db, FacetValueNodeCache& cache,
                                     std::uint64_t table_id, std::uint32_t facet_id,
                                     std::string_view facet_value);

// ---------------------------------------------------------------------------------------------
// Taxonomy import into facet tables, and the projections of taxonomy facts

// One facet level of a taxonomy node.
struct TaxonomyFacetLevel {
    std::string facet_name;
    std::string facet_value;
    std::uint32_t facet_id = 0;
};

// One node to import. Each level is the parent of the next.
struct TaxonomyNodeImport {
    std::string id;
    std::string workspace_id;
    std::uint64_t doc_id = 0;
    std::string node_id;
    std::string label;
    std::vector<TaxonomyFacetLevel> levels;
    std::optional<std::string> source_ref;
    std::string schema_id;
    std::string entity_type;
};

// The node's facets_json: node_id, label, entity_type, then one member per level, all strings.
// Raises InvalidArguments for a text that is not well-formed UTF-8.
std::string renderTaxonomyFacetsJson(const TaxonomyNodeImport& node);

// Writes one fact, updating a fact with the same id in place. Raises WorkspaceMismatch (nothing
// written) when that id belongs to another workspace, FactDocIdConflict when another fact holds
// the doc_id, FactSourceRefConflict, and the statement errors.
void upsertFacet(const facet_sqlite::Database& db, const FacetRecord& fact);

// Sets the document's bit in its chunk's posting. Raises ValueOutOfRange for a document id of
// 2^32 or more, DeserializeFailed for a corrupt stored posting and StepFailed for a failed read.
void appendPostingDoc(const facet_sqlite::Database& db, std::uint64_t table_id,
                      std::uint32_t facet_id, std::string_view facet_value, std::uint8_t chunk_bits,
                      std::uint64_t doc_id);

// Adds the child ids to the stored children of a value node. Raises MissingRow (no node, or no
// value), ValueOutOfRange, DeserializeFailed.
void appendFacetChildLinks(const facet_sqlite::Database& db, std::uint64_t table_id,
                           std::uint32_t parent_value_id, std::span<const std::uint32_t> child_ids);

// Registers the facet table and stores every node as a fact, facet definitions, postings and
// linked value nodes, in a transaction guard (joining the caller's transaction when one is open).
void importTaxonomyIntoFacets(const facet_sqlite::Database& db, std::string_view schema_name,
                              std::string_view table_name, std::uint64_t table_id,
                              std::uint8_t chunk_bits, std::span<const TaxonomyNodeImport> nodes);

// The workspace's "quellfin:taxonomy" facts by doc_id.
std::vector<FacetRecord> loadTaxonomyFacetRows(const facet_sqlite::Database& db,
                                               std::string_view workspace_id);

// "Taxonomy node <identity>" with the label, domain, category and main category that apply.
std::string renderTaxonomyProjectionContent(const FacetRecord& fact, std::string_view identity);

// One "FACT" projection ("taxonomy-proj:" and the fact id, weight 0.8) per taxonomy fact of the
// workspace, for the agent, in a transaction guard (joining the caller's transaction when one is
// open).
void materializeTaxonomyProjections(const facet_sqlite::Database& db, std::string_view workspace_id,
                                    std::string_view agent_id);

// ---------------------------------------------------------------------------------------------
// Workspace resolution

// The workspace whose id is `value`, else the first workspace (by id) whose domain profile names
// `value`: the '$.domain' member of `domain_profile_json` or the `domain_profile` text. Rows whose
// `domain_profile_json` is not valid JSON are matched by `domain_profile` only, so one malformed
// row never breaks the lookup. An empty value gives absent without a query. Raises MissingRow for
// a NULL workspace id, StepFailed when a step fails.
std::optional<std::string> resolveWorkspace(const facet_sqlite::Database& db,
                                            std::string_view value);

} // namespace ontology_sqlite
