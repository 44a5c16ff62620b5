/*
 * Writes a structured import into a workspace's SQLite store as facts, raw graph entities and
 * relations, and provenance rows. applyImportReady settles the options, makes its read-only
 * checks, commits the workspace and ontology, then opens one transaction in which a reset purges
 * the old import and the rows are applied. An ApplyBatch travels through that transaction with the
 * prepared statements and caches the row functions share. Ids and fingerprints are computed from
 * the row's own text, so importing the same row again arrives at the same ids.
 */
#include "structured_import/structured_import_apply.hpp"

#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "base/sha256.hpp"
#include "store/workspace_sqlite.hpp"

#include <charconv>
#include <cmath>
#include <utility>

namespace structured_import {

namespace {

// Used for edges derived from facets, and for edges rows whose confidence cell is absent, empty or
// not a finite number.
constexpr double kEdgeConfidence = 0.85;
// For the entity a facets row itself describes; entities ensured as edge endpoints take the
// confidence of their edge instead.
constexpr double kRowEntityConfidence = 0.9;
constexpr std::string_view kStructuredSchema = "structured";

// The first reset is needed because SQLite refuses new bindings on a statement that has been
// stepped and not reset. The second ends the read at once, so no open cursor is left behind while
// the run goes on writing.
bool textExists(facet_sqlite::Statement& stmt, std::string_view a, std::string_view b) {
    stmt.reset();
    stmt.bindText(1, a).bindText(2, b);
    const bool found = stmt.step();
    stmt.reset();
    return found;
}

// The purge statements share this parameter layout: workspace, the run's tag, then the two legacy
// tags. A new purge statement has to number its parameters the same way.
void bindTags(facet_sqlite::Statement& stmt, std::string_view workspace_id,
              std::string_view source_tag) {
    stmt.bindText(1, workspace_id).bindText(2, source_tag);
    stmt.bindText(3, kLegacySourceTags[0]).bindText(4, kLegacySourceTags[1]);
}

// Runs `body` with an apply batch inside "BEGIN IMMEDIATE" and commits; any failure rolls back.
// A rollback that fails is only logged: the first error is the one the caller needs.
template <typename Body>
ApplyReport inRunTransaction(const facet_sqlite::Database& db, Body&& body) {
    facet_sqlite::OwnedTransaction transaction(
        db, {.rollback_warning = {.text = "structured import rollback failed"}});
    ApplyReport report;
    {
        // The inner scope destroys the batch, with its statements and caches, before the commit.
        // If the body throws, the batch is likewise gone before the transaction object unwinds,
        // and the commit is not reached.
        ApplyBatch batch(db);
        report = body(batch);
    }
    transaction.commit();
    return report;
}

// The number must fill the whole cell, with no blanks around it: "0.7" gives 0.7, while "0.7x" and
// " 0.7" give the default 0.85. A bad confidence therefore does not refuse the row.
double parseConfidence(std::optional<std::string_view> cell) {
    if (!cell || cell->empty()) {
        return kEdgeConfidence;
    }
    double value = 0.0;
    const char* end = cell->data() + cell->size();
    const auto [ptr, ec] = std::from_chars(cell->data(), end, value);
    // SQLite stores NaN as NULL, which the NOT NULL column refuses; infinities are no confidence.
    if (ec != std::errc{} || ptr != end || !std::isfinite(value)) {
        return kEdgeConfidence;
    }
    return value;
}

// The positions of the columns an edges row is read by, found once per table: looked for at
// every row, an optional column the file lacks cost a pass over all its headers per row.
struct EdgeColumns {
    explicit EdgeColumns(const CsvTable& edges)
        : workspace_id(edges.columnIndex("workspace_id")), source(edges.columnIndex("source")),
          target(edges.columnIndex("target")), label(edges.columnIndex("label")),
          confidence(edges.columnIndex("confidence")),
          metadata_json(edges.columnIndex("metadata_json")) {}

    // A missing header is no error at this point. The required columns are refused by
    // requiredEdgeCell when a row is read, so an edges table without rows passes whatever its
    // headers are.
    std::optional<std::size_t> workspace_id;
    std::optional<std::size_t> source;
    std::optional<std::size_t> target;
    std::optional<std::size_t> label;
    std::optional<std::size_t> confidence;
    std::optional<std::size_t> metadata_json;
};

// Refuses an absent cell only; a cell that is present but empty is returned as it stands.
std::string_view requiredEdgeCell(const CsvTable& edges, std::size_t row,
                                  std::optional<std::size_t> column, std::string_view name) {
    const std::optional<std::string_view> cell = edges.cellAt(row, column);
    if (!cell) {
        raise(Error::InvalidEdgesCsv, "edges row without " + std::string(name));
    }
    return *cell;
}

std::string_view requiredFacetsCell(const CsvTable& facets, std::size_t row,
                                    std::string_view name) {
    const std::optional<std::string_view> cell = facets.cell(row, name);
    if (!cell) {
        raise(Error::InvalidFacetsCsv, "facets row without " + std::string(name));
    }
    return *cell;
}

// These are views, so the table they were read from has to outlive them.
struct EdgeRowCells {
    std::string_view source;
    std::string_view target;
    std::string_view label;
};

// The cells an edges row must have, checked in this order: its workspace (which must be the
// run's), source, target and label.
EdgeRowCells edgeRowCells(const CsvTable& edges, const EdgeColumns& columns, std::size_t row,
                          std::string_view workspace_id) {
    const std::string_view workspace =
        requiredEdgeCell(edges, row, columns.workspace_id, "workspace_id");
    if (workspace != workspace_id) {
        raise(Error::WorkspaceMismatch, "edges row of workspace " + std::string(workspace));
    }
    return {requiredEdgeCell(edges, row, columns.source, "source"),
            requiredEdgeCell(edges, row, columns.target, "target"),
            requiredEdgeCell(edges, row, columns.label, "label")};
}

// The record of one facets row, its cells checked in this order: its workspace (which must be
// the run's), source_ref, schema_id, content and facets.
FacetRecord facetRowRecord(const CsvTable& facets, std::size_t row, std::string_view workspace_id) {
    const std::optional<std::string_view> workspace = facets.cell(row, "workspace_id");
    if (!workspace) {
        raise(Error::InvalidFacetsCsv, "facets row without workspace_id");
    }
    if (*workspace != workspace_id) {
        raise(Error::WorkspaceMismatch, "facets row of workspace " + std::string(*workspace));
    }
    // table_id is not filled from the file, which leaves applyFacetRecord to find it from
    // source_ref.
    FacetRecord record;
    record.source_ref = requiredFacetsCell(facets, row, "source_ref");
    record.schema_id = requiredFacetsCell(facets, row, "schema_id");
    record.content = requiredFacetsCell(facets, row, "content");
    record.facets_json_raw = requiredFacetsCell(facets, row, "facets");
    return record;
}

// Binds and runs, but leaves the resets to ApplyBatch::upsertProvenance. All eight parameters are
// bound at each call because a SQLite reset keeps earlier bindings: one left out would carry over
// the value of the row before.
void writeProvenance(facet_sqlite::Statement& stmt, const ProvenanceUpsert& row) {
    stmt.bindText(1, row.workspace_id)
        .bindText(2, row.source_ref)
        .bindText(3, row.source_tag)
        .bindOptionalUint64(4, row.table_id)
        .bindOptionalText(5, row.row_fingerprint)
        .bindOptionalText(6, row.fact_id)
        .bindOptionalText(7, row.entity_external_id)
        .bindText(8, row.relation_external_ids_json);
    stmt.stepDone();
}

// Both endpoints are ensured as raw entities carrying the edge's confidence and metadata, then
// the relation between them.
void writeEdge(const ApplyOptions& options, ApplyBatch& batch, std::string_view source,
               std::string_view target, std::string_view label, std::string_view edge_id,
               double confidence, std::string_view metadata) {
    // Types come from the prefix of the endpoint's id, qualified by the workspace:
    // "person:person:7" in workspace "w1" has type "w1:person".
    const std::string source_type = endpointEntityType(options.workspace_id, source);
    const std::string target_type = endpointEntityType(options.workspace_id, target);
    // An edge knows nothing of its endpoints but their ids, so the id is passed as the name too.
    collections_sqlite::EntityRawAutoSpec endpoint{options.workspace_id,
                                                   options.ontology_id,
                                                   source,
                                                   source_type,
                                                   source,
                                                   confidence,
                                                   metadata};
    const std::uint64_t source_entity =
        collections_sqlite::ensureEntityRawAutoWith(batch.db(), &batch.graphCache(), endpoint);
    // The spec is reused for the target: only the three fields that identify the endpoint change,
    // while workspace, ontology, confidence and metadata stay shared.
    endpoint.external_id = target;
    endpoint.entity_type = target_type;
    endpoint.name = target;
    const std::uint64_t target_entity =
        collections_sqlite::ensureEntityRawAutoWith(batch.db(), &batch.graphCache(), endpoint);
    // The relation refers to its endpoints by the numeric ids returned above, so both calls must
    // come first. Its external_id is the text that relationExistsByExternalId is later asked
    // about.
    collections_sqlite::RelationRawAutoSpec edge;
    edge.workspace_id = options.workspace_id;
    edge.ontology_id = options.ontology_id;
    edge.external_id = edge_id;
    edge.edge_type = label;
    edge.source_entity_id = source_entity;
    edge.target_entity_id = target_entity;
    edge.confidence = confidence;
    edge.metadata_json = metadata;
    collections_sqlite::upsertRelationRawAutoWith(batch.db(), &batch.graphCache(), edge);
}

// The row is the target of the edges made here, and each contract relation names the facet that
// holds the source. Take a relation from source type "team" with label "has" and column
// "team_ref": a row "person:person:7" whose team_ref is "3" yields the edge
// "team:team:3|has|person:person:7". Returns the number written; those passed over as duplicates
// are added to skipped.
std::uint64_t deriveEdgesFromFacetRow(const ApplyOptions& options, std::string_view source_ref,
                                      const json_reader::Value& facets,
                                      const std::vector<ContractRelation>& relations,
                                      ApplyBatch& batch, std::uint64_t& skipped) {
    // The type matched against the contract is the one stated in the facets, not the prefix of
    // source_ref. A row that states none as a string derives no edges.
    const json_reader::Value* entity_type = facets.find("entity_type");
    if (entity_type == nullptr || entity_type->kind != json_reader::Kind::string ||
        relations.empty()) {
        return 0;
    }
    std::uint64_t written = 0;
    for (const ContractRelation* aimed : batch.relationsTargeting(relations, entity_type->text)) {
        const ContractRelation& relation = *aimed;
        const json_reader::Value* reference = facets.find(relation.source_ref_column);
        // Only a non-empty string counts as a reference. A missing member, a null or a JSON number
        // leaves this relation out without counting it as skipped, and the remaining relations are
        // still tried.
        if (reference == nullptr || reference->kind != json_reader::Kind::string ||
            reference->text.empty()) {
            continue;
        }
        const std::string source_id = expandEntityExternalId(relation.source_type, reference->text);
        // The edge carries the row's facets as its metadata, with the import's own keys set to
        // this edge's endpoints.
        const std::string metadata =
            mergeImportMetadataFromValue(facets, options.source_tag, source_id, source_ref);
        const std::string edge_id = edgeExternalId(source_id, relation.edge_label, source_ref);
        if (options.mode == ImportMode::ignore_duplicates &&
            batch.relationExistsByExternalId(options.workspace_id, edge_id)) {
            ++skipped;
            continue;
        }
        writeEdge(options, batch, source_id, source_ref, relation.edge_label, edge_id,
                  kEdgeConfidence, metadata);
        ++written;
    }
    return written;
}

} // namespace

// Matching is exact and case-sensitive, with the hyphen and underscore spellings both accepted for
// ignore_duplicates. Other text gives nullopt, which leaves the error to the caller.
std::optional<ImportMode::Value> ImportMode::parse(std::string_view text) {
    if (text == "reset") {
        return reset;
    }
    if (text == "append") {
        return append;
    }
    if (text == "ignore-duplicates" || text == "ignore_duplicates") {
        return ignore_duplicates;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Batch

ApplyBatch::ApplyBatch(const facet_sqlite::Database& db)
    : db_(db), fact_exists_stmt_(db, sql::kFactExists),
      provenance_stmt_(db, sql::kUpsertProvenance), relation_exists_stmt_(db, sql::kRelationExists),
      graph_cache_(db), fact_cache_(db) {}

// Groups the relations by target type on the first call and reuses the groups while the same
// vector, judged by address and size, is passed. The groups hold pointers into that vector, so the
// caller must keep it alive and unchanged for as long as the batch uses it.
const std::vector<const ContractRelation*>&
ApplyBatch::relationsTargeting(const std::vector<ContractRelation>& relations,
                               std::string_view entity_type) {
    if (grouped_relations_ != &relations || grouped_count_ != relations.size()) {
        relations_by_target_.clear();
        for (const ContractRelation& relation : relations) {
            // Appending keeps the contract's order within a group, so a row's derived edges are
            // written in that order.
            relations_by_target_[relation.target_type].push_back(&relation);
        }
        grouped_relations_ = &relations;
        grouped_count_ = relations.size();
    }
    // Returned by reference, so the empty list has to outlive the call. A found group stays valid
    // until the next regrouping.
    static const std::vector<const ContractRelation*> none;
    const auto found = relations_by_target_.find(entity_type);
    return found == relations_by_target_.end() ? none : found->second;
}

// Asks the database at each call, so rows written earlier in the same run count too: under
// ignore_duplicates, the second of two rows with one source_ref is skipped.
bool ApplyBatch::factExistsBySourceRef(std::string_view workspace_id, std::string_view source_ref) {
    return textExists(fact_exists_stmt_, workspace_id, source_ref);
}

bool ApplyBatch::relationExistsByExternalId(std::string_view workspace_id,
                                            std::string_view external_id) {
    return textExists(relation_exists_stmt_, workspace_id, external_id);
}

// The cache key is the local type alone, without the workspace, so a batch must serve a single
// workspace. "person:person:7" and "person:person:8" share one lookup under "person".
std::optional<std::uint64_t> ApplyBatch::lookupTableIdCached(std::string_view workspace_id,
                                                             std::string_view source_ref) {
    const std::optional<std::string_view> local_type = entityLocalTypeFromSourceRef(source_ref);
    if (!local_type) {
        return std::nullopt;
    }
    // Looked up by the view: only a type not seen before copies its name, not every row.
    if (const auto found = table_id_cache_.find(*local_type); found != table_id_cache_.end()) {
        return found->second;
    }
    const std::optional<std::uint64_t> table_id =
        lookupTableIdForSourceRef(db_, workspace_id, source_ref);
    // An empty result is stored as well, so a type without a registered table is queried once per
    // batch, not once per row.
    table_id_cache_.emplace(std::string(*local_type), table_id);
    return table_id;
}

void ApplyBatch::upsertProvenance(const ProvenanceUpsert& row) {
    provenance_stmt_.reset();
    writeProvenance(provenance_stmt_, row);
    provenance_stmt_.reset();
}

// Gives nullopt both when source_ref has no type prefix and when the lookup finds no table for
// that type; callers cannot tell the two apart.
std::optional<std::uint64_t> lookupTableIdForSourceRef(const facet_sqlite::Database& db,
                                                       std::string_view workspace_id,
                                                       std::string_view source_ref) {
    const std::optional<std::string_view> local_type = entityLocalTypeFromSourceRef(source_ref);
    if (!local_type) {
        return std::nullopt;
    }
    return workspace_sqlite::lookupTableId(db, workspace_id, kStructuredSchema, *local_type);
}

// ---------------------------------------------------------------------------------------------
// Ids and metadata

std::string expandEntityExternalId(std::string_view entity_type, std::string_view reference) {
    // Brings a reference to the form type:type:key. With entity type "person", "7" becomes
    // "person:person:7", "team:3" becomes "team:team:3", and "team:team:3" stays as it is.
    std::string out;
    if (reference.empty()) {
        out.append(entity_type).append(":").append(entity_type).append(":");
        return out;
    }
    const std::size_t colon = reference.find(':');
    if (colon == std::string_view::npos) {
        out.append(entity_type).append(":").append(entity_type).append(":").append(reference);
        return out;
    }
    // Two colons or more mean the reference is taken as already expanded; its parts are not
    // compared with entity_type.
    if (reference.find(':', colon + 1) != std::string_view::npos) {
        return std::string(reference);
    }
    // With one colon the reference's own prefix wins over entity_type. The appended remainder
    // starts at the colon, so "team:3" is built from "team", ":", "team" and ":3".
    const std::string_view type = reference.substr(0, colon);
    out.append(type).append(":").append(type).append(reference.substr(colon));
    return out;
}

// An edge read from a file and one derived from facets get the same id when their endpoints and
// label are spelled alike, which lets ignore_duplicates recognise one as the other. The extra 2 in
// the reservation is for the separators.
std::string edgeExternalId(std::string_view source_id, std::string_view label,
                           std::string_view target_id) {
    std::string out;
    out.reserve(source_id.size() + label.size() + target_id.size() + 2);
    out.append(source_id).append("|").append(label).append("|").append(target_id);
    return out;
}

// Without a colon, find returns npos and substr takes the whole id, so "alice" in workspace "w1"
// gives "w1:alice". Such an id still gets a type here, whereas entityLocalTypeFromSourceRef
// refuses it.
std::string endpointEntityType(std::string_view workspace_id, std::string_view external_id) {
    const std::string_view prefix = external_id.substr(0, external_id.find(':'));
    std::string out(workspace_id);
    out.append(":").append(prefix);
    return out;
}

// "person:person:7" gives "person"; "alice" and ":7" give nullopt. The result is a view into
// source_ref and lives no longer than that text.
std::optional<std::string_view> entityLocalTypeFromSourceRef(std::string_view source_ref) {
    const std::size_t colon = source_ref.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    return source_ref.substr(0, colon);
}

// Stands in when there is no JSON object to merge into. The source_endpoint key is written even
// when it is empty, whereas mergeImportMetadataFromValue leaves an empty one out.
std::string fallbackImportMetadata(std::string_view source_tag, std::string_view source_endpoint,
                                   std::optional<std::string_view> target_endpoint) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("source");
    writer.string(source_tag);
    writer.key("source_endpoint");
    writer.string(source_endpoint);
    if (target_endpoint) {
        writer.key("target_endpoint");
        writer.string(*target_endpoint);
    }
    writer.endObject();
    return out;
}

// The import's keys come first and win over members of the same name; the others follow in parsed
// order. With tag "imp" and endpoints "a" and "b", {"source":"x","n":1} becomes
// {"source":"imp","source_endpoint":"a","target_endpoint":"b","n":1}.
std::string mergeImportMetadataFromValue(const json_reader::Value& value,
                                         std::string_view source_tag,
                                         std::string_view source_endpoint,
                                         std::optional<std::string_view> target_endpoint) {
    if (value.kind != json_reader::Kind::object) {
        return fallbackImportMetadata(source_tag, source_endpoint, target_endpoint);
    }
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("source");
    writer.string(source_tag);
    if (!source_endpoint.empty()) {
        writer.key("source_endpoint");
        writer.string(source_endpoint);
    }
    if (target_endpoint) {
        writer.key("target_endpoint");
        writer.string(*target_endpoint);
    }
    for (const auto& [name, member] : value.members) {
        // These names are dropped even when the import wrote no such key above, so an old endpoint
        // cannot pass for one of this import. It also keeps a key from appearing twice.
        if (name == "source" || name == "source_endpoint" || name == "target_endpoint") {
            continue;
        }
        writer.key(name);
        // Written back from the parse tree, which keeps number texts: the fingerprint must not
        // move with float formatting.
        json_reader::write(writer, member);
    }
    writer.endObject();
    return out;
}

// Valid JSON that is not an object, such as [1], ends in the same fallback by way of
// mergeImportMetadataFromValue. Exceptions other than Failure go on to the caller.
std::string mergeImportMetadata(std::string_view existing_json, std::string_view source_tag,
                                std::string_view source_endpoint,
                                std::optional<std::string_view> target_endpoint) {
    json_reader::Value parsed;
    try {
        parsed = json_reader::parse(existing_json);
    } catch (const Failure&) {
        // Metadata that is not JSON is replaced, not refused: the row itself is still good.
        return fallbackImportMetadata(source_tag, source_endpoint, target_endpoint);
    }
    return mergeImportMetadataFromValue(parsed, source_tag, source_endpoint, target_endpoint);
}

std::optional<std::string> parseNotesJsonField(std::string_view notes, std::string_view member) {
    json_reader::Value parsed;
    try {
        parsed = json_reader::parse(notes);
    } catch (const Failure&) {
        return std::nullopt; // notes are free text as often as JSON
    }
    const json_reader::Value* found = parsed.find(member);
    // A member of another kind, such as a number, is treated as absent, not converted to text.
    if (found == nullptr || found->kind != json_reader::Kind::string) {
        return std::nullopt;
    }
    return found->text;
}

// Keeps 32 of the 64 hex digits, which is 128 bits, for an id of 38 characters. Changing the input
// or the cut would give facts already stored a different id on the next import.
std::string stableFactId(std::string_view workspace_id, std::string_view source_ref) {
    std::string input(workspace_id);
    input.append(":").append(source_ref);
    return "facet_" + sha256::hex(input).substr(0, 32);
}

// Covers source_ref and the normalized facets only, so a change to content or schema_id alone
// leaves it as it was. The facets include the source tag and keep their member order, so a change
// to either moves it.
std::string rowFingerprint(std::string_view source_ref, std::string_view normalized_facets) {
    std::string input(source_ref);
    input.append(":").append(normalized_facets);
    return sha256::hex(input);
}

// With no endpoints to record, only the tag is put in front: {"a":1} under tag "imp" becomes
// {"source":"imp","a":1}. The result is a JSON object whatever the cell held.
std::string normalizeFacetsJsonSource(std::string_view raw_facets, std::string_view source_tag) {
    return mergeImportMetadata(raw_facets, source_tag, "", std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Rows

namespace {

// One edges-table row into the raw graph. Raises InvalidEdgesCsv, WorkspaceMismatch and the
// upserts' errors. The columns come found once per file: looked for at every row, a file of many
// headers and many short rows would take time in the square of its size.
ApplyEdgeOutcome applyEdgeRow(const CsvTable& edges, const EdgeColumns& columns,
                              std::size_t row_index, const ApplyOptions& options,
                              ApplyBatch& batch) {
    const auto [source, target, label] =
        edgeRowCells(edges, columns, row_index, options.workspace_id);
    const double confidence = parseConfidence(edges.cellAt(row_index, columns.confidence));
    const std::string metadata =
        mergeImportMetadata(edges.cellAt(row_index, columns.metadata_json).value_or("{}"),
                            options.source_tag, source, target);
    const std::string edge_id = edgeExternalId(source, label, target);
    // Decided before writeEdge, so the endpoint entities of a skipped edge are not touched either.
    if (options.mode == ImportMode::ignore_duplicates &&
        batch.relationExistsByExternalId(options.workspace_id, edge_id)) {
        return {0, 1};
    }
    writeEdge(options, batch, source, target, label, edge_id, confidence, metadata);
    // Counts the edge as written, whether the upsert added a relation or met an existing one.
    return {1, 0};
}

} // namespace

// Relations are purged before the entities they refer to. Nothing here opens a transaction: the
// callers run it inside the import's own, so a reset that fails later gets its old rows back.
void purgeTaggedImport(const facet_sqlite::Database& db, std::string_view workspace_id,
                       std::string_view source_tag) {
    for (const std::string_view text :
         {sql::kPurgeFacts, sql::kPurgeRelations, sql::kPurgeEntities, sql::kPurgeProvenance}) {
        facet_sqlite::Statement stmt(db, text);
        bindTags(stmt, workspace_id, source_tag);
        stmt.stepDone();
    }
}

// Writes the fact, then the entity, any derived edges, and last the provenance row, which needs
// the fact's id and the table id. An error halfway leaves the earlier writes in place, so the
// caller must hold a transaction that undoes them.
void applyFacetRecord(const ApplyOptions& options, const FacetRecord& record,
                      const std::vector<ContractRelation>& contract_relations, ApplyReport& report,
                      ApplyBatch& batch) {
    const facet_sqlite::Database& db = batch.db();
    // A known source_ref skips the whole row: its entity, derived edges and provenance stay as
    // they are too.
    if (options.mode == ImportMode::ignore_duplicates &&
        batch.factExistsBySourceRef(options.workspace_id, record.source_ref)) {
        ++report.facets_skipped;
        return;
    }
    const std::string normalized =
        normalizeFacetsJsonSource(record.facets_json_raw, options.source_tag);
    // Parsed from the normalized text, not the raw cell, so the entity and the edges are built
    // from the same facets that the fact stores.
    const json_reader::Value facets = json_reader::parse(normalized);
    const std::string fact_id = stableFactId(options.workspace_id, record.source_ref);

    facts_sqlite::FactWrite fact;
    fact.id = fact_id;
    fact.workspace_id = options.workspace_id;
    fact.schema_id = record.schema_id;
    fact.content = record.content;
    fact.facets_json = normalized;
    fact.created_by = options.created_by;
    fact.source_ref = record.source_ref;
    const facts_sqlite::FactWriteResult written =
        facts_sqlite::writeFactWithOptions(db, &batch.factCache(), fact, false);
    if (written.created) {
        ++report.facets_inserted;
    } else {
        ++report.facets_updated;
    }

    // Upserted before the edges are derived, because their target is this same external id. The
    // row's content becomes the entity's name, where writeEdge would only have the id to offer.
    const std::string entity_type = endpointEntityType(options.workspace_id, record.source_ref);
    const std::string entity_metadata =
        mergeImportMetadataFromValue(facets, options.source_tag, record.source_ref, std::nullopt);
    collections_sqlite::upsertEntityRawAutoWith(db, &batch.graphCache(),
                                                {options.workspace_id, options.ontology_id,
                                                 record.source_ref, entity_type, record.content,
                                                 kRowEntityConfidence, entity_metadata});
    ++report.entities_upserted;

    // In merge mode edges come both from here and from the edges file. In the modes other than
    // derived and merge the contract relations are not used.
    if (options.edges_mode == EdgesMode::derived || options.edges_mode == EdgesMode::merge) {
        report.edges_inserted += deriveEdgesFromFacetRow(
            options, record.source_ref, facets, contract_relations, batch, report.edges_skipped);
    }

    const std::string fingerprint = rowFingerprint(record.source_ref, normalized);
    // A table id carried by the record wins; otherwise it is looked up by the type prefix of
    // source_ref.
    const std::optional<std::uint64_t> table_id =
        record.table_id ? record.table_id
                        : batch.lookupTableIdCached(options.workspace_id, record.source_ref);
    // By now the fact, entity and edges of this row are written, so the raise relies on the run's
    // rollback. The type and source_ref go to the log because the error is raised without a text.
    if (options.require_semantics && !table_id) {
        const std::string local_type(
            entityLocalTypeFromSourceRef(record.source_ref).value_or("unknown"));
        diagnostics::error("missing table_semantics for entity '" + local_type + "' (source_ref=" +
                           record.source_ref + "); run register-semantics before apply");
        raise(Error::MissingTableSemantics);
    }
    ProvenanceUpsert provenance;
    provenance.workspace_id = options.workspace_id;
    provenance.source_ref = record.source_ref;
    provenance.source_tag = options.source_tag;
    provenance.table_id = table_id;
    provenance.row_fingerprint = fingerprint;
    // The id the row really has: a fact first written by another writer keeps its own id, and a
    // provenance row naming the stable id would point at no fact.
    provenance.fact_id = written.id;
    provenance.entity_external_id = record.source_ref;
    batch.upsertProvenance(provenance);
}

// ---------------------------------------------------------------------------------------------
// Runs

namespace {

// Facets go first, so entities described by a row are in place under their content as name before
// the edges file refers to them as endpoints.
ApplyReport applyFacetsAndEdges(const ApplyOptions& effective, const CsvTable& facets,
                                const std::optional<CsvTable>& edges,
                                const std::vector<ContractRelation>& relations, ApplyBatch& batch) {
    ApplyReport report;
    for (std::size_t row = 0; row < facets.rows.size(); ++row) {
        applyFacetRecord(effective, facetRowRecord(facets, row, effective.workspace_id), relations,
                         report, batch);
    }
    if (edges) {
        const EdgeColumns columns(*edges);
        for (std::size_t row = 0; row < edges->rows.size(); ++row) {
            const ApplyEdgeOutcome outcome = applyEdgeRow(*edges, columns, row, effective, batch);
            report.edges_inserted += outcome.inserted;
            report.edges_skipped += outcome.skipped;
        }
    }
    return report;
}

// Every row's cells as the run will meet them, before anything is written: a file naming another
// workspace, or lacking a cell, leaves the database as it was (the workspace row included).
void checkImportReadyRows(std::string_view workspace_id, const CsvTable& facets,
                          const std::optional<CsvTable>& edges) {
    for (std::size_t row = 0; row < facets.rows.size(); ++row) {
        // The record is thrown away; the call is made for the errors it raises. Sharing
        // facetRowRecord and edgeRowCells with the run keeps the check and the apply to the same
        // rules.
        facetRowRecord(facets, row, workspace_id);
    }
    if (edges) {
        const EdgeColumns columns(*edges);
        for (std::size_t row = 0; row < edges->rows.size(); ++row) {
            edgeRowCells(*edges, columns, row, workspace_id);
        }
    }
}

// No label: a stored workspace keeps the one it was given. Committed before the run's
// transaction, so they stay when the run fails; committed together, so that no reader meets the
// workspace without the ontology the run writes into.
void ensureRunWorkspace(const facet_sqlite::Database& db, const ApplyOptions& effective) {
    facet_sqlite::Transaction tx(db);
    collections_sqlite::WorkspaceSpec workspace;
    workspace.workspace_id = effective.workspace_id;
    workspace.bootstrap_default_ontology = true;
    collections_sqlite::ensureWorkspace(db, workspace);
    collections_sqlite::OntologySpec ontology;
    ontology.ontology_id = effective.ontology_id;
    ontology.workspace_id = effective.workspace_id;
    ontology.name = effective.ontology_id;
    collections_sqlite::ensureOntology(db, ontology);
    tx.commit();
}

} // namespace

// The order of steps matters: options and mapping, checks that only read, the workspace and
// ontology in a transaction of their own, then the run. A new check that can refuse the import
// belongs before ensureRunWorkspace.
ApplyReport applyImportReady(const facet_sqlite::Database& db, const ApplyOptions& options) {
    // Worked on as a copy because the mapping, when there is one, overrides the tag and the edges
    // mode. Without a mapping the relations stay empty and no edges are derived.
    ApplyOptions effective = options;
    std::vector<ContractRelation> relations;
    if (options.mapping) {
        effective.source_tag = options.mapping->source_tag;
        effective.edges_mode = options.mapping->edges_mode;
        relations = options.mapping->contract_relations;
    }
    std::optional<json_reader::Value> mapping_value;
    std::string data_plane = options.data_plane;
    // The mapping file's data plane replaces the one in the options. This depends on mapping_path
    // alone, not on whether options.mapping is set.
    if (options.mapping_path) {
        mapping_value = readJsonValue(*options.mapping_path);
        data_plane = dataPlaneFromMappingValue(*mapping_value);
    }

    // Everything that can refuse the run without writing is checked before the workspace and
    // ontology rows are written (ensureOntology would also rewrite another workspace's ontology).
    collections_sqlite::refuseOntologyOfAnotherWorkspace(db, effective.ontology_id,
                                                         effective.workspace_id);

    // On this plane the rows come from workspace tables, not CSV files, and the mapping document
    // describes them, so it is required here even if options.mapping is present.
    if (data_plane == "ws") {
        if (!mapping_value) {
            raise(Error::InvalidMapping, "the ws plane needs a mapping file");
        }
        checkWsTables(db, effective, *mapping_value);
        ensureRunWorkspace(db, effective);
        return inRunTransaction(db, [&](ApplyBatch& batch) {
            // The purge shares the transaction with the new rows, so other connections see either
            // the old import or the complete new one.
            if (effective.mode == ImportMode::reset) {
                purgeTaggedImport(db, effective.workspace_id, effective.source_tag);
            }
            return applyFromWsTables(effective, *mapping_value, relations, batch);
        });
    }

    if (!effective.facets_path) {
        raise(Error::InvalidFacetsCsv, "no facets file");
    }
    // Files are read and checked before the transaction starts, so the write lock taken by "BEGIN
    // IMMEDIATE" is not held during file reading and parsing.
    const CsvTable facets = readCsvFile(*effective.facets_path);
    std::optional<CsvTable> edges;
    // In derived mode a given edges path is ignored and the file is not opened; in merge mode it
    // is read in addition to the derived edges.
    if (effective.edges_path && effective.edges_mode != EdgesMode::derived) {
        edges = readCsvFile(*effective.edges_path);
    }
    checkImportReadyRows(effective.workspace_id, facets, edges);
    ensureRunWorkspace(db, effective);
    return inRunTransaction(db, [&](ApplyBatch& batch) {
        if (effective.mode == ImportMode::reset) {
            purgeTaggedImport(db, effective.workspace_id, effective.source_tag);
        }
        return applyFacetsAndEdges(effective, facets, edges, relations, batch);
    });
}

} // namespace structured_import
