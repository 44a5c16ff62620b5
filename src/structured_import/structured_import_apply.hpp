// Writing a structured import into the store: facts, raw graph entities and relations, and one
// provenance row per imported row, all inside one "BEGIN IMMEDIATE" transaction per run; plus
// what runs after an import: the rebuild of what is derived from it and the orphan audit.
//
// Everything an import writes carries its source tag (the member "source" of the JSON metadata,
// the provenance row's source_tag), so that a later reset finds exactly what imports left in one
// workspace. A run either commits every row or leaves nothing of its rows behind: the first
// failure rolls the whole transaction back. Only the workspace and ontology rows, ensured before
// the transaction, stay.
//
// Single-threaded; an `ApplyBatch` belongs to one connection and one transaction. Errors raise
// `Failure` with the names of errors.hpp; a failed SQLite step is always an error, never "no row".
#pragma once

#include "base/json_reader.hpp"
#include "base/text_hash.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "store/facts_sqlite.hpp"
#include "structured_import/structured_import.hpp"
#include "structured_import/structured_import_ddl.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace structured_import {

namespace sql {

inline constexpr std::string_view kFactExists =
    "SELECT 1 FROM agent_facts WHERE workspace_id = ?1 AND source_ref = ?2 LIMIT 1";
inline constexpr std::string_view kRelationExists =
    "SELECT 1 FROM relations_raw WHERE workspace_id = ?1 AND external_id = ?2 LIMIT 1";
inline constexpr std::string_view kUpsertProvenance =
    "INSERT OR REPLACE INTO structured_import_provenance(workspace_id, source_ref, source_tag, "
    "table_id, row_fingerprint, fact_id, entity_external_id, relation_external_ids_json, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, CURRENT_TIMESTAMP)";

// The purge, in the order it runs: ?1 the workspace, ?2 the run's tag, ?3 and ?4 the legacy tags.
inline constexpr std::string_view kPurgeFacts =
    "DELETE FROM agent_facts WHERE workspace_id = ?1 "
    "AND json_extract(facets_json, '$.source') IN (?2, ?3, ?4)";
inline constexpr std::string_view kPurgeRelations =
    "DELETE FROM relations_raw WHERE workspace_id = ?1 "
    "AND json_extract(metadata_json, '$.source') IN (?2, ?3, ?4)";
inline constexpr std::string_view kPurgeEntities =
    "DELETE FROM entities_raw WHERE workspace_id = ?1 "
    "AND json_extract(metadata_json, '$.source') IN (?2, ?3, ?4)";
inline constexpr std::string_view kPurgeProvenance =
    "DELETE FROM structured_import_provenance WHERE workspace_id = ?1 "
    "AND source_tag IN (?2, ?3, ?4)";

// The description of a workspace table: ?1 the workspace, ?2 the entity name.
inline constexpr std::string_view kTableSemanticsForEntity =
    "SELECT ts.table_id, cs.table_name, ts.key_column, ts.content_column, ts.notes "
    "FROM column_semantics cs JOIN table_semantics ts "
    "ON ts.table_id = cs.table_id AND ts.workspace_id = cs.workspace_id "
    "WHERE cs.workspace_id = ?1 AND cs.table_schema = 'structured' AND cs.table_name = ?2 "
    "LIMIT 1";

// Reindex selections: ?1 the workspace; for provenance ?2 the source_ref and ?3 the lowest
// fingerprint, each NULL when not asked for.
inline constexpr std::string_view kFactsForSearch =
    "SELECT doc_id, content FROM agent_facts WHERE workspace_id = ?1 AND doc_id IS NOT NULL "
    "ORDER BY doc_id ASC";
inline constexpr std::string_view kProvenanceFactsForSearch =
    "SELECT f.doc_id, f.content FROM agent_facts f JOIN structured_import_provenance p "
    "ON p.workspace_id = f.workspace_id AND p.source_ref = f.source_ref "
    "WHERE f.workspace_id = ?1 AND f.doc_id IS NOT NULL "
    "AND (?2 IS NULL OR p.source_ref = ?2) AND (?3 IS NULL OR p.row_fingerprint >= ?3)";

// The orphan audit: ?1 the workspace, ?2 the configured tag, ?3 and ?4 the legacy tags.
inline constexpr std::string_view kTaggedEntities =
    "SELECT count(*) FROM entities_raw e WHERE e.workspace_id = ?1 "
    "AND json_extract(e.metadata_json, '$.source') IN (?2, ?3, ?4)";
// Two probes rather than one OR, so that each side has its index.
inline constexpr std::string_view kOrphanEntities =
    "SELECT count(*) FROM entities_raw e WHERE e.workspace_id = ?1 "
    "AND json_extract(e.metadata_json, '$.source') IN (?2, ?3, ?4) "
    "AND NOT EXISTS (SELECT 1 FROM relations_raw r "
    "WHERE r.workspace_id = e.workspace_id AND r.source_entity_id = e.entity_id) "
    "AND NOT EXISTS (SELECT 1 FROM relations_raw r "
    "WHERE r.workspace_id = e.workspace_id AND r.target_entity_id = e.entity_id)";

} // namespace sql

inline constexpr std::string_view kDefaultSourceTag = "structured_import";

struct ImportMode {
    enum Value : std::uint8_t { reset = 0, append = 1, ignore_duplicates = 2 };

    // "reset", "append", "ignore-duplicates" or "ignore_duplicates", case-sensitive.
    static std::optional<Value> parse(std::string_view text);
};

struct ApplyOptions {
    // Canonical.
    std::string workspace_id;
    std::string ontology_id;
    std::string source_tag{kDefaultSourceTag};
    std::optional<std::string> facets_path;
    std::optional<std::string> edges_path;
    std::optional<MappingContract> mapping;
    std::optional<std::string> mapping_path;
    std::string created_by = "structured-import";
    std::string data_plane = "import_ready";
    ImportMode::Value mode = ImportMode::append;
    EdgesMode::Value edges_mode = EdgesMode::merge;
    bool require_semantics = false;
};

struct ApplyReport {
    std::uint64_t facets_inserted = 0;
    std::uint64_t facets_updated = 0;
    std::uint64_t facets_skipped = 0;
    std::uint64_t entities_upserted = 0;
    std::uint64_t edges_inserted = 0;
    std::uint64_t edges_skipped = 0;

    bool operator==(const ApplyReport&) const = default;
};

struct FacetRecord {
    std::string source_ref;
    std::string schema_id;
    std::string content;
    // Normally a JSON object text; anything else is stored as the bare import metadata.
    std::string facets_json_raw;
    std::optional<std::uint64_t> table_id;
};

struct ApplyEdgeOutcome {
    std::uint64_t inserted = 0;
    std::uint64_t skipped = 0;
};

struct ProvenanceUpsert {
    std::string_view workspace_id;
    std::string_view source_ref;
    std::string_view source_tag;
    std::optional<std::uint64_t> table_id;
    std::optional<std::string_view> row_fingerprint;
    std::optional<std::string_view> fact_id;
    std::optional<std::string_view> entity_external_id;
    std::string_view relation_external_ids_json = "[]";
};

// The statements every row of one run reuses, and the run's table-id cache. Made after the run's
// "BEGIN IMMEDIATE" and dropped before it returns; must not outlive the connection.
class ApplyBatch {
  public:
    // Prepares the three statements of the run, then the raw-graph cache. Raises PrepareFailed,
    // with whatever was prepared already finalised.
    explicit ApplyBatch(const facet_sqlite::Database& db);
    ApplyBatch(const ApplyBatch&) = delete;
    ApplyBatch& operator=(const ApplyBatch&) = delete;

    // Whether the key has a row. A failed step raises StepFailed: taken as "absent", it would
    // write a row the ignore-duplicates mode must skip.
    bool factExistsBySourceRef(std::string_view workspace_id, std::string_view source_ref);
    bool relationExistsByExternalId(std::string_view workspace_id, std::string_view external_id);

    // The registered structured table of the source_ref's local type, looked up at most once per
    // type and run (a "none" is cached too). Nothing without a local type. The lookup's errors
    // are raised.
    std::optional<std::uint64_t> lookupTableIdCached(std::string_view workspace_id,
                                                     std::string_view source_ref);

    void upsertProvenance(const ProvenanceUpsert& row);

    // The relations of `relations` aimed at `entity_type`, in their order. Grouped by target once
    // per run (again only for another list): sifting every relation at every row cost rows times
    // relations.
    const std::vector<const ContractRelation*>&
    relationsTargeting(const std::vector<ContractRelation>& relations,
                       std::string_view entity_type);

    const facet_sqlite::Database& db() const { return db_; }
    collections_sqlite::RawGraphUpsertCache& graphCache() { return graph_cache_; }
    facts_sqlite::FactWriteCache& factCache() { return fact_cache_; }

  private:
    const facet_sqlite::Database& db_;
    facet_sqlite::Statement fact_exists_stmt_;
    facet_sqlite::Statement provenance_stmt_;
    facet_sqlite::Statement relation_exists_stmt_;
    collections_sqlite::RawGraphUpsertCache graph_cache_;
    facts_sqlite::FactWriteCache fact_cache_;
    std::unordered_map<std::string, std::optional<std::uint64_t>, text_hash::Hash, std::equal_to<>>
        table_id_cache_;
    const std::vector<ContractRelation>* grouped_relations_ = nullptr;
    std::size_t grouped_count_ = 0;
    std::unordered_map<std::string, std::vector<const ContractRelation*>, text_hash::Hash,
                       std::equal_to<>>
        relations_by_target_;
};

// The table id of a source_ref's entity type, without a cache: what the batch's cache holds for
// a type it has not seen yet.
std::optional<std::uint64_t> lookupTableIdForSourceRef(const facet_sqlite::Database& db,
                                                       std::string_view workspace_id,
                                                       std::string_view source_ref);

// ---------------------------------------------------------------------------------------------
// Ids and metadata

// type:type:local for a bare reference; "a:1" gives a:a:1 whatever the type; a reference with
// two colons or more is taken as already canonical.
std::string expandEntityExternalId(std::string_view entity_type, std::string_view reference);
// source|label|target, unescaped.
std::string edgeExternalId(std::string_view source_id, std::string_view label,
                           std::string_view target_id);
// workspace:prefix, the prefix being the external id up to its first colon (or all of it).
std::string endpointEntityType(std::string_view workspace_id, std::string_view external_id);
// The part of a source_ref before its first colon, unless that colon comes first or is absent.
std::optional<std::string_view> entityLocalTypeFromSourceRef(std::string_view source_ref);

// {"source":S,"source_endpoint":E[,"target_endpoint":T]}.
std::string fallbackImportMetadata(std::string_view source_tag, std::string_view source_endpoint,
                                   std::optional<std::string_view> target_endpoint);
// For an object: source first, then source_endpoint (when not empty) and target_endpoint (when
// given), then the object's other members in order with their values written back as they were
// read (number texts kept). Anything else: the fallback form.
std::string mergeImportMetadataFromValue(const json_reader::Value& value,
                                         std::string_view source_tag,
                                         std::string_view source_endpoint,
                                         std::optional<std::string_view> target_endpoint);
// The same from a text; text that is not JSON (a member named twice included) gives the
// fallback form. Never raises but for memory.
std::string mergeImportMetadata(std::string_view existing_json, std::string_view source_tag,
                                std::string_view source_endpoint,
                                std::optional<std::string_view> target_endpoint);
// The string member `member` of a JSON object text; none for anything else.
std::optional<std::string> parseNotesJsonField(std::string_view notes, std::string_view member);

// "facet_" and the first 16 bytes of SHA-256(workspace ":" source_ref) in hex.
std::string stableFactId(std::string_view workspace_id, std::string_view source_ref);
// SHA-256(source_ref ":" normalised facets) in hex.
std::string rowFingerprint(std::string_view source_ref, std::string_view normalized_facets);
std::string normalizeFacetsJsonSource(std::string_view raw_facets, std::string_view source_tag);

// ---------------------------------------------------------------------------------------------
// Rows

// Deletes what the workspace holds under the run's tag and the legacy tags: facts, relations,
// entities, provenance. Runs inside the caller's transaction.
void purgeTaggedImport(const facet_sqlite::Database& db, std::string_view workspace_id,
                       std::string_view source_tag);

// One record: fact, row entity, derived relations, provenance. Raises the first error met.
void applyFacetRecord(const ApplyOptions& options, const FacetRecord& record,
                      const std::vector<ContractRelation>& contract_relations, ApplyReport& report,
                      ApplyBatch& batch);

// ---------------------------------------------------------------------------------------------
// Runs

// The one entry point: ensures the workspace and ontology, then applies every row of the chosen
// plane in one transaction. The connection must be in autocommit mode. What can refuse the run
// without writing is checked before the workspace and ontology rows are written, so that such a
// refusal changes nothing: an ontology of another workspace, a missing or unreadable input file,
// a facets or edges row of another workspace (WorkspaceMismatch) or without a cell it needs, and
// the checks of `checkWsTables`. A failure met while the rows are written rolls the rows back and
// keeps the workspace and ontology rows.
ApplyReport applyImportReady(const facet_sqlite::Database& db, const ApplyOptions& options);

// The plane's names are the DDL's: at least one character, each an ASCII letter, digit or "_";
// an entity's table is "ws_" and its name.
using structured_import_ddl::isPlainIdentifier;
using structured_import_ddl::refuseTableOfAnotherWorkspace;
using structured_import_ddl::wsTableName;

// {name:value,...} over the row's columns in order, all values as strings, then each injected
// pair whose name is not a column of the row.
std::string buildFacetsJsonFromWsRow(
    const std::vector<std::string>& column_names, const std::vector<std::string>& values,
    const std::vector<std::pair<std::string_view, std::string_view>>& injected);

// What of the "ws" plane can be refused before a row is written: the mapping's "entities"
// (InvalidMapping, WsTableEmpty when there are none), each entity's table description
// (MissingTableSemantics, MissingRow, ValueOutOfRange), its name (InvalidTableName) and a table of
// the same name registered by another workspace (WorkspaceMismatch). Reads only.
void checkWsTables(const facet_sqlite::Database& db, const ApplyOptions& effective,
                   const json_reader::Value& mapping);

// The "ws" plane inside an open transaction: every row of every workspace table the mapping's
// "entities" names, after the checks of `checkWsTables`.
ApplyReport applyFromWsTables(const ApplyOptions& effective, const json_reader::Value& mapping,
                              const std::vector<ContractRelation>& contract_relations,
                              ApplyBatch& batch);

// ---------------------------------------------------------------------------------------------
// After an import

struct ReindexScope {
    enum Value : std::uint8_t { graph = 0, facets = 1, all = 2, provenance = 3 };

    static std::optional<Value> parse(std::string_view text);
};

struct ReindexOptions {
    std::optional<std::string> source_ref;
    std::optional<std::string> since_fingerprint;
    ReindexScope::Value scope = ReindexScope::graph;
};

struct ReindexReport {
    std::uint64_t graph_projected = 0;
    std::uint64_t facet_assignments = 0;
};

// Rebuilds the graph and/or the search entries (search table 1) of a workspace's facts. A
// document whose synchronisation fails ends the run with that error: counting it as skipped
// would report a rebuild that did not happen.
ReindexReport reindexStructured(const facet_sqlite::Database& db, std::string_view workspace_id,
                                const ReindexOptions& options);

struct OrphanAuditReport {
    std::uint64_t tagged_entities = 0;
    std::uint64_t orphan_entities = 0;
    double orphan_ratio = 0.0;

    // False for a NaN maximum.
    bool withinThreshold(double max_ratio) const { return max_ratio >= orphan_ratio; }
};

OrphanAuditReport auditOrphans(const facet_sqlite::Database& db, std::string_view workspace_id,
                               std::string_view source_tag);

} // namespace structured_import
