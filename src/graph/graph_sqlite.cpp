// Column readers and the single-row writes and checks on the graph tables.
#include "graph/graph_sqlite.hpp"

#include "base/errors.hpp"

#include <cmath>
#include <ctime>
#include <limits>

namespace graph_sqlite {

using facet_sqlite::Database;
using facet_sqlite::Statement;

// Thin layer of single-statement SQLite writes and checks on the graph tables. Nearly every
// function prepares one statement, binds its parameters by number and steps it, and keeps no state
// beyond the database and an optional statement cache passed in. The short entity and link
// functions fill in defaults and forward to one fuller writer, so a rule changed there reaches all
// of them. Workspace ownership is enforced by the full upserts, which treat zero changed rows as a
// mismatch, by the join in the property projection and by the endpoint check. No transaction is
// opened here, so grouping several writes is up to the caller.
std::uint32_t columnU32(const Statement& stmt, int index) {
    const std::int64_t value = stmt.columnInt64(index);
    // Checked before the narrowing cast, which would otherwise wrap: 4294967296 would become id 0
    // and -1 would become 4294967295, both of which look like ordinary ids.
    if (value < 0 || value > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
        raise(Error::ValueOutOfRange, "stored id " + std::to_string(value));
    }
    return static_cast<std::uint32_t>(value);
}

// A NULL raises MissingRow, so callers can tell it from a stored empty string. The text is
// returned as an owning string and does not depend on the statement's current row.
std::string dupeColumnText(const Statement& stmt, int index) {
    if (stmt.columnIsNull(index)) {
        raise(Error::MissingRow, "NULL text column");
    }
    return stmt.columnText(index);
}

// ---------------------------------------------------------------------------------------------
// Entities

void upsertEntityFull(const Database& db, std::uint32_t entity_id, std::string_view workspace_id,
                      std::string_view entity_type, std::string_view name, float confidence,
                      std::string_view metadata_json) {
    Statement stmt(db, sql::kUpsertEntityFullSql);
    stmt.bindInt64(1, entity_id)
        .bindText(2, workspace_id)
        .bindText(3, entity_type)
        .bindText(4, name)
        .bindDouble(5, static_cast<double>(confidence))
        .bindText(6, metadata_json);
    stmt.stepDone();
    // Zero changed rows is how the upsert reports that the id is held by another workspace; the
    // statement itself completes normally in that case. The count has to be read right after the
    // step, because another write on this connection would replace it.
    if (db.changes() == 0) {
        raise(Error::WorkspaceMismatch,
              "graph entity " + std::to_string(entity_id) + " belongs to another workspace");
    }
}

void upsertEntityWithMetadataWorkspace(const Database& db, std::uint32_t entity_id,
                                       std::string_view workspace_id, std::string_view entity_type,
                                       std::string_view name, std::string_view metadata_json) {
    // Supplies confidence 1.0 and inherits the workspace check of upsertEntityFull.
    upsertEntityFull(db, entity_id, workspace_id, entity_type, name, 1.0F, metadata_json);
}

void upsertEntityWithMetadata(const Database& db, std::uint32_t entity_id,
                              std::string_view entity_type, std::string_view name,
                              std::string_view metadata_json) {
    // Fixes the workspace to "default", so an id already held by a different workspace raises
    // WorkspaceMismatch here too.
    upsertEntityWithMetadataWorkspace(db, entity_id, "default", entity_type, name, metadata_json);
}

// Shortest form of the entity upsert chain: empty JSON metadata, then the default workspace, then
// confidence 1.0, ending in upsertEntityFull.
void upsertEntity(const Database& db, std::uint32_t entity_id, std::string_view entity_type,
                  std::string_view name) {
    upsertEntityWithMetadata(db, entity_id, entity_type, name, "{}");
}

std::uint32_t upsertEntityNatural(const Database& db, std::string_view workspace_id,
                                  std::string_view entity_type, std::string_view name,
                                  float confidence, std::string_view metadata_json) {
    // Keyed on workspace, type and name instead of an id. On a conflict the higher confidence
    // stays, so 0.9 stored and 0.6 incoming gives 0.9. Metadata is chosen whole, never merged: an
    // incoming '{}' leaves the stored JSON alone, anything else replaces it. Clearing
    // deprecated_at brings a deprecated entity back into use.
    static constexpr std::string_view kSql =
        "INSERT INTO graph_entity(workspace_id, entity_type, name, confidence, metadata_json, "
        "deprecated_at) VALUES (?5, ?1, ?2, ?3, ?4, NULL) ON CONFLICT(workspace_id, entity_type, "
        "name) DO UPDATE SET confidence = MAX(graph_entity.confidence, excluded.confidence), "
        "metadata_json = CASE WHEN graph_entity.metadata_json = '{}' THEN excluded.metadata_json "
        "WHEN excluded.metadata_json = '{}' THEN graph_entity.metadata_json ELSE "
        "excluded.metadata_json END, deprecated_at = NULL RETURNING entity_id";
    Statement stmt(db, kSql);
    // The workspace is parameter 5 although it comes first in the column list; the numbers follow
    // the ?N markers in the SQL, not the column order.
    stmt.bindText(1, entity_type)
        .bindText(2, name)
        .bindDouble(3, static_cast<double>(confidence))
        .bindText(4, metadata_json)
        .bindText(5, workspace_id);
    // RETURNING yields a row for a fresh insert and for the conflict update alike, so the id comes
    // back either way and a missing row is an error.
    if (!stmt.step()) {
        raise(Error::StepFailed, "upsert returned no entity id");
    }
    return columnU32(stmt, 0);
}

// ---------------------------------------------------------------------------------------------
// Relations

void upsertRelation(const Database& db, const graph_store::RelationRecord& relation) {
    // OR REPLACE deletes a row with the same relation_id and inserts a new one, rather than
    // updating in place. Columns not listed here, such as workspace_id, therefore take their
    // schema defaults instead of keeping earlier values.
    static constexpr std::string_view kSql =
        "INSERT OR REPLACE INTO graph_relation(relation_id, relation_type, source_id, target_id, "
        "valid_from_unix, valid_to_unix, confidence) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
    Statement stmt(db, kSql);
    stmt.bindInt64(1, relation.relation_id)
        .bindText(2, relation.relation_type)
        .bindInt64(3, relation.source_id)
        .bindInt64(4, relation.target_id)
        .bindOptionalInt64(5, relation.valid_from_unix)
        .bindOptionalInt64(6, relation.valid_to_unix)
        .bindDouble(7, static_cast<double>(relation.confidence));
    stmt.stepDone();
}

// Unlike upsertRelation, this writes the workspace and metadata as well and refuses an id owned by
// another workspace. The endpoints are not checked against the workspace here;
// assertRelationEndpointsInWorkspace does that separately.
void upsertRelationFull(const Database& db, std::uint32_t relation_id,
                        std::string_view workspace_id, std::string_view relation_type,
                        std::uint32_t source_id, std::uint32_t target_id,
                        std::optional<std::int64_t> valid_from_unix,
                        std::optional<std::int64_t> valid_to_unix, float confidence,
                        std::string_view metadata_json) {
    Statement stmt(db, sql::kUpsertRelationFullSql);
    stmt.bindInt64(1, relation_id)
        .bindText(2, workspace_id)
        .bindText(3, relation_type)
        .bindInt64(4, source_id)
        .bindInt64(5, target_id)
        .bindOptionalInt64(6, valid_from_unix)
        .bindOptionalInt64(7, valid_to_unix)
        .bindDouble(8, static_cast<double>(confidence))
        .bindText(9, metadata_json);
    stmt.stepDone();
    // Same convention as in upsertEntityFull: no changed row means the id belongs to a different
    // workspace.
    if (db.changes() == 0) {
        raise(Error::WorkspaceMismatch,
              "graph relation " + std::to_string(relation_id) + " belongs to another workspace");
    }
}

// Matches on the id alone, with no workspace filter. An unknown id deletes nothing and is not
// reported, since the change count is not read.
void deleteRelation(const Database& db, std::uint32_t relation_id) {
    Statement stmt(db, "DELETE FROM graph_relation WHERE relation_id = ?1");
    stmt.bindInt64(1, relation_id);
    stmt.stepDone();
}

namespace {

// With 0.8 stored and 0.5 incoming this keeps 0.8, while kAliasReplaceSql below stores 0.5. Both
// take the same three parameters, so insertEntityAlias can swap them without touching its binds.
constexpr std::string_view kAliasKeepHigherSql = R"sql(
INSERT INTO graph_entity_alias(term, entity_id, confidence) VALUES (?1, ?2, ?3)
ON CONFLICT(term, entity_id) DO UPDATE SET
    confidence = MAX(graph_entity_alias.confidence, excluded.confidence)
)sql";

constexpr std::string_view kAliasReplaceSql = R"sql(
INSERT INTO graph_entity_alias(term, entity_id, confidence) VALUES (?1, ?2, ?3)
ON CONFLICT(term, entity_id) DO UPDATE SET confidence = excluded.confidence
)sql";

// Each value column is overwritten, NULLs included. A property that changes from text to number
// thus loses its old value_text when the new record leaves it unset, instead of carrying two
// values.
constexpr std::string_view kRelationPropertyUpsertSql = R"sql(
INSERT INTO graph_relation_property(relation_id, property_key, value_type, value_text,
                                    value_number, value_integer, ref_doc_id, currency)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
ON CONFLICT(relation_id, property_key) DO UPDATE SET
    value_type = excluded.value_type,
    value_text = excluded.value_text,
    value_number = excluded.value_number,
    value_integer = excluded.value_integer,
    ref_doc_id = excluded.ref_doc_id,
    currency = excluded.currency
)sql";

} // namespace

void insertEntityAlias(const Database& db, std::string_view term, std::uint64_t entity_id,
                       double confidence, AliasConfidence rule,
                       collections_sqlite::StatementCache* cache) {
    // The lease must stay alive as long as the statement reference taken from it, so it is a named
    // local and not a temporary.
    collections_sqlite::StmtLease lease(
        db, cache, rule == AliasConfidence::keep_higher ? kAliasKeepHigherSql : kAliasReplaceSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, term).bindUint64(2, entity_id).bindDouble(3, confidence);
    stmt.stepDone();
}

// Writes one property given by the caller, with unset optionals bound as NULL;
// projectRelationProperties fills the same table in bulk from the raw rows.
void upsertRelationProperty(const Database& db, const RelationPropertyRecord& property,
                            collections_sqlite::StatementCache* cache) {
    collections_sqlite::StmtLease lease(db, cache, kRelationPropertyUpsertSql);
    Statement& stmt = lease.stmt();
    stmt.bindUint64(1, property.relation_id)
        .bindText(2, property.property_key)
        .bindText(3, property.value_type)
        .bindOptionalText(4, property.value_text)
        .bindOptionalDouble(5, property.value_number)
        .bindOptionalInt64(6, property.value_integer)
        .bindOptionalInt64(7, property.ref_doc_id)
        .bindOptionalText(8, property.currency);
    stmt.stepDone();
}

// Copies a workspace's raw properties onto its graph relations in one statement. Raw rows whose
// relation is absent from graph_relation are skipped by the join. Properties that have since
// vanished from the raw table stay in place, as nothing is deleted. Running it again overwrites
// the same keys, so it can be repeated.
std::int64_t projectRelationProperties(const Database& db, std::string_view workspace_id) {
    // The graph relation must belong to the same workspace: relation ids are global, and a
    // workspace's raw properties must never land on another workspace's relation.
    static constexpr std::string_view kSql =
        "INSERT INTO graph_relation_property(relation_id, property_key, value_type, value_text, "
        "value_number, value_integer, ref_doc_id, currency)\n"
        "SELECT rpr.relation_id, rpr.property_key, rpr.value_type, rpr.value_text, "
        "rpr.value_number, rpr.value_integer, rpr.ref_doc_id, rpr.currency\n"
        "FROM relation_properties_raw rpr\n"
        "INNER JOIN graph_relation gr ON gr.relation_id = rpr.relation_id\n"
        "WHERE rpr.workspace_id = ?1 AND gr.workspace_id = ?1\n"
        "ON CONFLICT(relation_id, property_key) DO UPDATE SET\n"
        "    value_type    = excluded.value_type,\n"
        "    value_text    = excluded.value_text,\n"
        "    value_number  = excluded.value_number,\n"
        "    value_integer = excluded.value_integer,\n"
        "    ref_doc_id    = excluded.ref_doc_id,\n"
        "    currency      = excluded.currency";
    Statement stmt(db, kSql);
    stmt.bindText(1, workspace_id);
    stmt.stepDone();
    // Counts inserted and updated rows together: three new properties and two already present give
    // 5.
    return db.changes();
}

// ---------------------------------------------------------------------------------------------
// Document and chunk links

namespace {

// The key is entity, document and table, so one entity can link to the same doc_id in two tables.
// A null role on a repeat write clears the stored role.
constexpr std::string_view kEntityDocumentUpsertSql = R"sql(
INSERT INTO graph_entity_document(entity_id, doc_id, table_id, role, confidence)
VALUES (?1, ?2, ?3, ?4, ?5)
ON CONFLICT(entity_id, doc_id, table_id) DO UPDATE SET
    role = excluded.role,
    confidence = excluded.confidence
)sql";

// The chunk index is part of the key, giving an entity one row per chunk of a document. Role,
// confidence and metadata are replaced by the latest write.
constexpr std::string_view kEntityChunkUpsertSql = R"sql(
INSERT INTO graph_entity_chunk(entity_id, workspace_id, collection_id, doc_id, chunk_index, role,
                               confidence, metadata_json)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
ON CONFLICT(entity_id, workspace_id, collection_id, doc_id, chunk_index) DO UPDATE SET
    role = excluded.role,
    confidence = excluded.confidence,
    metadata_json = excluded.metadata_json
)sql";

// The link ids as the caller holds them: signed ones are bound as they are, unsigned ones
// through the range check of bindUint64.
void bindLinkId(Statement& stmt, int index, std::int64_t id) {
    stmt.bindInt64(index, id);
}

void bindLinkId(Statement& stmt, int index, std::uint64_t id) {
    stmt.bindUint64(index, id);
}

// Id selects the bindLinkId overload at compile time. Both ids share the one parameter, so a call
// mixing signed and unsigned ids does not compile.
template <typename Id>
void writeEntityDocument(const Database& db, collections_sqlite::StatementCache* cache,
                         std::uint64_t entity_id, Id doc_id, Id table_id,
                         std::optional<std::string_view> role, double confidence) {
    collections_sqlite::StmtLease lease(db, cache, kEntityDocumentUpsertSql);
    Statement& stmt = lease.stmt();
    stmt.bindUint64(1, entity_id);
    bindLinkId(stmt, 2, doc_id);
    bindLinkId(stmt, 3, table_id);
    stmt.bindOptionalText(4, role).bindDouble(5, confidence);
    stmt.stepDone();
}

// The document id comes in as its own argument so that it can be signed or unsigned. Do not read
// link.doc_id in here: one of the callers leaves it unset.
template <typename Id>
void writeEntityChunk(const Database& db, collections_sqlite::StatementCache* cache,
                      const EntityChunkLink& link, Id doc_id) {
    collections_sqlite::StmtLease lease(db, cache, kEntityChunkUpsertSql);
    Statement& stmt = lease.stmt();
    stmt.bindUint64(1, link.entity_id)
        .bindText(2, link.workspace_id)
        .bindText(3, link.collection_id);
    bindLinkId(stmt, 4, doc_id);
    stmt.bindInt64(5, link.chunk_index)
        .bindOptionalText(6, link.role)
        .bindDouble(7, link.confidence)
        .bindText(8, link.metadata_json);
    stmt.stepDone();
}

} // namespace

void upsertEntityDocument(const Database& db, const EntityDocumentLink& link,
                          collections_sqlite::StatementCache* cache) {
    writeEntityDocument(db, cache, link.entity_id, link.doc_id, link.table_id, link.role,
                        link.confidence);
}

// Unsigned ids take the range-checked bind, and no statement cache is used.
void upsertEntityDocument(const Database& db, std::uint32_t entity_id, std::uint64_t doc_id,
                          std::uint64_t table_id, std::optional<std::string_view> role,
                          float confidence) {
    writeEntityDocument(db, nullptr, entity_id, doc_id, table_id, role,
                        static_cast<double>(confidence));
}

// Has no conflict clause, so a link that already exists is a constraint failure instead of an
// update. The role is mandatory here, unlike in the upserts.
void insertEntityDocument(const Database& db, std::uint32_t entity_id, std::uint64_t doc_id,
                          std::uint64_t table_id, std::string_view role, float confidence) {
    static constexpr std::string_view kSql =
        "INSERT INTO graph_entity_document(entity_id, doc_id, table_id, role, confidence) VALUES "
        "(?1, ?2, ?3, ?4, ?5)";
    Statement stmt(db, kSql);
    stmt.bindInt64(1, entity_id)
        .bindUint64(2, doc_id)
        .bindUint64(3, table_id)
        .bindText(4, role)
        .bindDouble(5, static_cast<double>(confidence));
    stmt.stepDone();
}

void upsertEntityChunk(const Database& db, const EntityChunkLink& link,
                       collections_sqlite::StatementCache* cache) {
    writeEntityChunk(db, cache, link, link.doc_id);
}

void upsertEntityChunk(const Database& db, std::uint32_t entity_id, std::string_view workspace_id,
                       std::string_view collection_id, std::uint64_t doc_id,
                       std::uint32_t chunk_index, std::optional<std::string_view> role,
                       float confidence, std::string_view metadata_json) {
    // The link is built without doc_id, and the unsigned value travels beside it, which keeps it
    // on the bindUint64 path.
    writeEntityChunk(db, nullptr,
                     {.entity_id = entity_id,
                      .workspace_id = workspace_id,
                      .collection_id = collection_id,
                      .chunk_index = chunk_index,
                      .role = role,
                      .confidence = static_cast<double>(confidence),
                      .metadata_json = metadata_json},
                     doc_id);
}

// ---------------------------------------------------------------------------------------------
// Checks

bool entityInWorkspace(const Database& db, std::uint32_t entity_id, std::string_view workspace_id) {
    Statement stmt(db, "SELECT 1 FROM graph_entity WHERE entity_id = ?1 AND workspace_id = ?2",
                   Statement::Reuse::keep);
    stmt.bindInt64(1, entity_id).bindText(2, workspace_id);
    // A row means the entity exists in this workspace. False covers both an unknown id and an
    // entity of another workspace.
    return stmt.step();
}

// The source is tested first, so when both endpoints fail the error names only the source.
// Returning normally means both were found.
void assertRelationEndpointsInWorkspace(const Database& db, std::uint32_t source_id,
                                        std::uint32_t target_id, std::string_view workspace_id) {
    if (!entityInWorkspace(db, source_id, workspace_id)) {
        raise(Error::CrossWorkspaceRelation, "source " + std::to_string(source_id));
    }
    if (!entityInWorkspace(db, target_id, workspace_id)) {
        raise(Error::CrossWorkspaceRelation, "target " + std::to_string(target_id));
    }
}

std::int64_t unixTimestamp() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Halves the stored confidence for every half_life_days since the entity's latest successful run.
// The inner blocks end each statement's lifetime before the next step begins.
float confidenceDecay(const Database& db, std::uint32_t entity_id, std::uint64_t half_life_days) {
    std::int64_t latest_run = 0;
    {
        Statement stmt(db, sql::kLatestSuccessfulRunSql);
        stmt.bindInt64(1, entity_id);
        if (!stmt.step()) {
            raise(Error::StepFailed, "latest run query returned no row");
        }
        // The query is expected to return a row even without any run, with NULL in it. Such an
        // entity gets a flat 0.1, whatever its stored confidence.
        if (stmt.columnIsNull(0)) {
            return 0.1F;
        }
        latest_run = stmt.columnInt64(0);
    }
    double stored = 0.0;
    {
        Statement stmt(db, "SELECT confidence FROM graph_entity WHERE entity_id = ?1");
        stmt.bindInt64(1, entity_id);
        stmt.stepRow();
        stored = stmt.columnDouble(0);
    }
    std::int64_t age = unixTimestamp() - latest_run;
    // A run stamped later than the current clock counts as just finished. A negative age would
    // push the factor above 1 and raise the confidence.
    if (age < 0) {
        age = 0;
    }
    const double age_days = static_cast<double>(age) / 86400.0;
    double factor = 0.0;
    if (half_life_days == 0) {
        // 0/0 would be NaN: take the limit of a vanishing half-life instead.
        factor = age == 0 ? 1.0 : 0.0;
    } else {
        // With a half-life of 30 days, a run 60 days ago gives 0.5^2 = 0.25, so a stored 0.8 comes
        // back as 0.2. Ages are fractional: 12 hours count as 0.5 days.
        factor = std::pow(0.5, age_days / static_cast<double>(half_life_days));
    }
    return static_cast<float>(factor) * static_cast<float>(stored);
}

} // namespace graph_sqlite
