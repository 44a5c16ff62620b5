// The bundle importer's own row writers: graph rows (entities and relations written under
// store-assigned ids; aliases, properties and links through graph_sqlite's writers), agent
// facts, answer artifacts and events, convergence runs and remediation actions.
//
// The keyed rows share one key space over all workspaces. A bundle row whose key is stored for
// another workspace would move that row (or rewrite it) out of the workspace that owns it, so
// each writer looks at the stored owner first and refuses with WorkspaceMismatch.
#include "bundles/collections_io.hpp"

#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "graph/graph_sqlite.hpp"
#include "store/collections_sqlite.hpp"
#include "store/workspace_sqlite.hpp"

#include <sqlite3.h>
#include <string>
#include <type_traits>
#include <utility>

namespace collections_io {
namespace {

using collections_sqlite::StatementCache;
using facet_sqlite::Database;
using facet_sqlite::Statement;

// The relation is found by its workspace, type and endpoints, so those columns stay out of the SET
// list and just the attributes change. The bounds are in the list: a bundle row without bounds
// that matched a relation through the look-up without bounds writes its nulls over whatever bounds
// that relation had.
constexpr std::string_view kGraphRelationUpdateSql = R"sql(
UPDATE graph_relation SET valid_from_unix = ?2, valid_to_unix = ?3, confidence = ?4,
                          deprecated_at = ?5, run_id = ?6, patch_id = ?7, metadata_json = ?8,
                          created_at_unix = ?9
WHERE relation_id = ?1
)sql";

// There is no conflict clause here, because findGraphRelationId has already found no match when
// this runs. The id comes last, as ?13, and is chosen by GraphIdAllocator instead of being left to
// SQLite.
constexpr std::string_view kGraphRelationInsertSql = R"sql(
INSERT INTO graph_relation(workspace_id, relation_type, source_id, target_id, valid_from_unix,
                           valid_to_unix, confidence, deprecated_at, run_id, patch_id,
                           metadata_json, created_at_unix, relation_id)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)
)sql";

// The conflict target is the id alone, so a clash on another unique column, such as doc_id, still
// fails the statement. workspace_id is among the updated columns: run without the owner check,
// this statement would move a stored fact into the bundle's workspace.
constexpr std::string_view kAgentFactUpsertSql = R"sql(
INSERT INTO agent_facts(id, schema_id, content, facets, facets_json, embedding, created_by,
                        created_at, created_at_unix, updated_at, updated_at_unix, version,
                        supersedes, valid_from_unix, valid_until_unix, workspace_id, source_ref,
                        doc_id, embedding_blob)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)
ON CONFLICT(id) DO UPDATE SET
    schema_id = excluded.schema_id, content = excluded.content, facets = excluded.facets,
    facets_json = excluded.facets_json, embedding = excluded.embedding,
    created_by = excluded.created_by, created_at = excluded.created_at,
    created_at_unix = excluded.created_at_unix, updated_at = excluded.updated_at,
    updated_at_unix = excluded.updated_at_unix, version = excluded.version,
    supersedes = excluded.supersedes, valid_from_unix = excluded.valid_from_unix,
    valid_until_unix = excluded.valid_until_unix, workspace_id = excluded.workspace_id,
    source_ref = excluded.source_ref, doc_id = excluded.doc_id,
    embedding_blob = excluded.embedding_blob
)sql";

// workspace_id, bound as ?3, is the workspace the caller resolved, which may differ from a null
// one in the row. A conflict on artifact_id updates the stored row in place, while a duplicate
// legacy_ref is not covered by the conflict target and makes the step fail.
constexpr std::string_view kAnswerArtifactUpsertSql = R"sql(
INSERT INTO loomcore_answer_artifacts(artifact_id, slug, workspace_id, agent_id, scope,
                                      artifact_kind, public_label_key, public_label, lifecycle,
                                      state, current_version, payload_json, legacy_ref,
                                      created_at_unix, updated_at_unix)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)
ON CONFLICT(artifact_id) DO UPDATE SET
    slug = excluded.slug, workspace_id = excluded.workspace_id, agent_id = excluded.agent_id,
    scope = excluded.scope, artifact_kind = excluded.artifact_kind,
    public_label_key = excluded.public_label_key, public_label = excluded.public_label,
    lifecycle = excluded.lifecycle, state = excluded.state,
    current_version = excluded.current_version, payload_json = excluded.payload_json,
    legacy_ref = excluded.legacy_ref, created_at_unix = excluded.created_at_unix,
    updated_at_unix = excluded.updated_at_unix
)sql";

// Events carry no workspace column. Their owner is the workspace of the artifact they name, which
// is why upsertAnswerEvent compares artifact ids where the other keyed writers compare workspaces.
constexpr std::string_view kAnswerEventUpsertSql = R"sql(
INSERT INTO loomcore_answer_events(event_id, artifact_id, event_kind, from_version, to_version,
                                   signal_json, created_at_unix)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)
ON CONFLICT(event_id) DO UPDATE SET
    artifact_id = excluded.artifact_id, event_kind = excluded.event_kind,
    from_version = excluded.from_version, to_version = excluded.to_version,
    signal_json = excluded.signal_json, created_at_unix = excluded.created_at_unix
)sql";

// Both timestamps are overwritten along with the rest, so a run keeps the times saved in the
// bundle and not the time of the import. Importing the same run twice leaves one row.
constexpr std::string_view kConvergenceRunUpsertSql = R"sql(
INSERT INTO quality_convergence_run(run_id, workspace_id, ontology_id, run_kind, status,
                                    canonical_layer, input_fingerprint, summary_json, report_json,
                                    created_at_unix, updated_at_unix)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)
ON CONFLICT(run_id) DO UPDATE SET
    workspace_id = excluded.workspace_id, ontology_id = excluded.ontology_id,
    run_kind = excluded.run_kind, status = excluded.status,
    canonical_layer = excluded.canonical_layer, input_fingerprint = excluded.input_fingerprint,
    summary_json = excluded.summary_json, report_json = excluded.report_json,
    created_at_unix = excluded.created_at_unix, updated_at_unix = excluded.updated_at_unix
)sql";

// The placeholders follow the column list, and the bind chain in upsertQualityRemediationAction
// follows the placeholders. A column added in the middle shifts each later number in both places,
// and it also needs its own line in the SET list to survive a repeated import.
constexpr std::string_view kRemediationActionUpsertSql = R"sql(
INSERT INTO quality_remediation_action(action_id, run_id, workspace_id, ontology_id, issue_type,
                                       severity, confidence, reason, schema_id, entity_type,
                                       projection_id, evidence_json, mcp_tool, tool_args_json,
                                       execution_mode, idempotency_key, status, decision_actor,
                                       decision_note, result_json, created_at_unix,
                                       updated_at_unix, decided_at_unix, applied_at_unix)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19,
        ?20, ?21, ?22, ?23, ?24)
ON CONFLICT(action_id) DO UPDATE SET
    run_id = excluded.run_id, workspace_id = excluded.workspace_id,
    ontology_id = excluded.ontology_id, issue_type = excluded.issue_type,
    severity = excluded.severity, confidence = excluded.confidence, reason = excluded.reason,
    schema_id = excluded.schema_id, entity_type = excluded.entity_type,
    projection_id = excluded.projection_id, evidence_json = excluded.evidence_json,
    mcp_tool = excluded.mcp_tool, tool_args_json = excluded.tool_args_json,
    execution_mode = excluded.execution_mode, idempotency_key = excluded.idempotency_key,
    status = excluded.status, decision_actor = excluded.decision_actor,
    decision_note = excluded.decision_note, result_json = excluded.result_json,
    created_at_unix = excluded.created_at_unix, updated_at_unix = excluded.updated_at_unix,
    decided_at_unix = excluded.decided_at_unix, applied_at_unix = excluded.applied_at_unix
)sql";

// The stored owner of a keyed row: absent when the key is new, a NULL owner as "<null>".
template <typename Key>
std::optional<std::string> storedOwner(const Database& db, std::string_view sql, const Key& key,
                                       StatementCache* cache) {
    // The lease is local, so it ends before the caller leases its own upsert statement. The owner
    // is returned as a copied string for the same reason: it has to outlive the statement it was
    // read from.
    collections_sqlite::StmtLease lease(db, cache, sql);
    Statement& stmt = lease.stmt();
    // The choice is made at compile time, so a text key is not compiled against bindInt64, nor an
    // integer key against bindText.
    if constexpr (std::is_integral_v<Key>) {
        stmt.bindInt64(1, key);
    } else {
        stmt.bindText(1, key);
    }
    if (!stmt.step()) {
        return std::nullopt;
    }
    // A row stored without an owner must not look like a new key. The marker differs from an
    // ordinary workspace id, so refuseOtherOwner turns the row away as it would another
    // workspace's, and the marker shows up in the message.
    return stmt.columnIsNull(0) ? std::string("<null>") : stmt.columnText(0);
}

// The owner query must take the key as ?1 and return the owner in its first column. With key 'f1'
// stored for workspace 'a', a bundle row for 'a' passes and one for 'b' raises; an unknown key
// passes too. Call it before the upsert, since afterwards the stored owner would already be the
// bundle's.
template <typename Key>
void refuseOtherOwner(const Database& db, std::string_view table, std::string_view owner_sql,
                      const Key& key, std::string_view workspace_id, StatementCache* cache) {
    const std::optional<std::string> stored = storedOwner(db, owner_sql, key, cache);
    if (stored && *stored != workspace_id) {
        // The message is built from text, so an integer key such as a document number is spelled
        // out in decimal first.
        if constexpr (std::is_integral_v<Key>) {
            refuseKeyOfAnotherWorkspace(table, std::to_string(key), *stored, workspace_id);
        } else {
            refuseKeyOfAnotherWorkspace(table, key, *stored, workspace_id);
        }
    }
}

// SQLite integers are signed while graph ids are handled as unsigned. Without the check a stored
// -1 would turn into 18446744073709551615. The statement must already stand on a row.
std::uint64_t readId(Statement& stmt) {
    const std::int64_t id = stmt.columnInt64(0);
    if (id < 0) {
        raise(Error::ValueOutOfRange, "negative id in the store");
    }
    return static_cast<std::uint64_t>(id);
}

} // namespace

// The same text goes to the log and into the raised error, so the refusal can be read in either
// place. Control does not come back to the caller, which is what keeps the upsert after an owner
// check from running.
void refuseKeyOfAnotherWorkspace(std::string_view table, std::string_view key,
                                 std::string_view stored_workspace,
                                 std::string_view bundle_workspace) {
    const std::string message = "bundle import: " + std::string(table) + " key '" +
                                std::string(key) + "' belongs to workspace '" +
                                std::string(stored_workspace) + "', the bundle row to '" +
                                std::string(bundle_workspace) + "'";
    diagnostics::warning(message);
    raise(Error::WorkspaceMismatch, message);
}

// The owner check for callers outside this unit, with a text key. The table argument is used for
// the message alone and may name a column as well, as 'agent_facts.doc_id' does further down; the
// query decides what is really looked up.
void refuseKeyHeldByAnotherWorkspace(const Database& db, std::string_view table,
                                     std::string_view holder_sql, std::string_view key,
                                     std::string_view workspace_id, StatementCache* cache) {
    refuseOtherOwner(db, table, holder_sql, key, workspace_id, cache);
}

// The same check for integer keys. The two overloads exist because the template behind them is
// local to this unit.
void refuseKeyHeldByAnotherWorkspace(const Database& db, std::string_view table,
                                     std::string_view holder_sql, std::int64_t key,
                                     std::string_view workspace_id, StatementCache* cache) {
    refuseOtherOwner(db, table, holder_sql, key, workspace_id, cache);
}

// ---------------------------------------------------------------------------------------------
// Graph rows

namespace {

// One above the largest id in use by any graph row of the kind, any raw row of the kind, or handed
// out by the raw table's sequence. MAX over a rowid reads one end of the table's tree.
constexpr std::string_view kNextGraphEntityIdSql = R"sql(
SELECT MAX(COALESCE((SELECT MAX(entity_id) FROM graph_entity), 0),
           COALESCE((SELECT MAX(entity_id) FROM entities_raw), 0),
           COALESCE((SELECT MAX(seq) FROM sqlite_sequence WHERE name = 'entities_raw'), 0)) + 1
)sql";

// The two-level MAX works because SQLite's MAX with several arguments is a scalar function. It
// yields NULL if one argument is NULL, so each empty table is turned into 0 first. With 7 in
// graph_relation, 9 in relations_raw and a sequence at 12 the result is 13; with nothing stored it
// is 1.
constexpr std::string_view kNextGraphRelationIdSql = R"sql(
SELECT MAX(COALESCE((SELECT MAX(relation_id) FROM graph_relation), 0),
           COALESCE((SELECT MAX(relation_id) FROM relations_raw), 0),
           COALESCE((SELECT MAX(seq) FROM sqlite_sequence WHERE name = 'relations_raw'), 0)) + 1
)sql";

// A table that has never handed out an id has no sequence row yet.
constexpr std::string_view kEnsureSequenceSql =
    "INSERT INTO sqlite_sequence(name, seq) SELECT ?1, 0 "
    "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = ?1)";

// The guard on seq lets the sequence move upwards only. With seq at 12, a reserved id of 9 changes
// nothing and one of 15 sets it to 15. Lowering it could let ids that were handed out before be
// given again.
constexpr std::string_view kRaiseSequenceSql =
    "UPDATE sqlite_sequence SET seq = ?2 WHERE name = ?1 AND seq < ?2";

} // namespace

// Offers an id without using it up: until taken() is called, repeated calls return the same
// number. The store is queried on the first call for each kind, and from then on the counter alone
// decides, so ids written by other means after that call are not noticed.
std::uint64_t GraphIdAllocator::next(const Database& db, Kind kind) {
    Counter& c = counter(kind);
    if (!c.next) {
        Statement stmt(db, kind == Kind::entity ? kNextGraphEntityIdSql : kNextGraphRelationIdSql);
        stmt.stepRow();
        // Past 2^63 - 1 the sum is a float.
        if (stmt.columnType(0) != SQLITE_INTEGER || stmt.columnInt64(0) < 1) {
            // Ids start at 1, because reserveRawIds reads a last taken id of 0 as none taken. A
            // result below 1 is therefore refused together with one that is no longer an integer.
            raise(Error::ValueOutOfRange, "no graph id is left above the ids in use");
        }
        c.next = static_cast<std::uint64_t>(stmt.columnInt64(0));
    }
    // This catches the counter running out after the first query. Once 2^63 - 1 has been taken,
    // the counter holds 2^63, which still fits the unsigned type but not an SQLite integer, so the
    // next request raises here instead of binding a wrapped value.
    if (*c.next > static_cast<std::uint64_t>(INT64_MAX)) {
        raise(Error::ValueOutOfRange, "no graph id is left above the ids in use");
    }
    return *c.next;
}

// Uses up the number last offered. next() must have run for the same kind before, because the
// counter is dereferenced without a test. With 13 on offer, last_taken becomes 13 and the next
// offer is 14.
void GraphIdAllocator::taken(Kind kind) {
    Counter& c = counter(kind);
    c.last_taken = *c.next;
    ++*c.next;
}

// Carries the ids used by the import over to the sequences of the raw tables, so that a raw row
// inserted later under an automatic id lands above them. Call it after the graph rows are written,
// since it sees just the ids taken so far. A repeated call changes nothing.
void GraphIdAllocator::reserveRawIds(const Database& db) const {
    // The pairs hold references, so the loop reads the allocator's own counters and not copies of
    // them.
    for (const auto& [table, c] :
         {std::pair<std::string_view, const Counter&>{"entities_raw", entity_},
          std::pair<std::string_view, const Counter&>{"relations_raw", relation_}}) {
        // Nothing of this kind was inserted under a new id, for instance when each bundle row
        // matched a stored one, so the sequence can stay where it is.
        if (c.last_taken == 0) {
            continue;
        }
        // The row has to exist before the update below, which would otherwise match nothing and
        // silently reserve nothing. sqlite_sequence has no unique constraint on name, so the
        // statement tests for the row itself instead of relying on a conflict clause.
        Statement ensure(db, kEnsureSequenceSql);
        ensure.bindText(1, table);
        ensure.stepDone();
        Statement raise_seq(db, kRaiseSequenceSql);
        raise_seq.bindText(1, table).bindUint64(2, c.last_taken);
        raise_seq.stepDone();
    }
}

// Writes the entity under its workspace, type and name and returns the id it has in the store,
// which may differ from the one in the bundle. Rows that refer to the entity must use the returned
// id. If the entity is already stored as 4 while 13 is on offer, the result is 4 and 13 stays on
// offer for the next new entity.
std::uint64_t upsertGraphEntityBundleRow(const Database& db, const GraphEntityRow& row,
                                         GraphIdAllocator& ids, StatementCache* cache) {
    const std::uint64_t candidate = ids.next(db, GraphIdAllocator::Kind::entity);
    {
        // The inner block ends this lease before the look-up below takes its own.
        collections_sqlite::StmtLease lease(db, cache, sql::kGraphEntityUpsertSql);
        Statement& stmt = lease.stmt();
        stmt.bindText(1, row.workspace_id)
            .bindText(2, row.entity_type)
            .bindText(3, row.name)
            .bindDouble(4, row.confidence)
            .bindOptionalInt64(5, row.deprecated_at)
            .bindText(6, row.metadata_json)
            .bindInt64(7, row.created_at_unix)
            .bindUint64(8, candidate);
        stmt.stepDone();
    }
    // The upsert does not tell whether it inserted or updated, so the id is read back by the same
    // three key columns.
    collections_sqlite::StmtLease lease(db, cache, sql::kGraphEntityIdSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, row.workspace_id).bindText(2, row.entity_type).bindText(3, row.name);
    stmt.stepRow();
    const std::uint64_t id = readId(stmt);
    // The candidate lies above the ids in use, so finding it on the row means that the row was
    // just inserted. Only then is the number used up.
    if (id == candidate) {
        ids.taken(GraphIdAllocator::Kind::entity);
    }
    return id;
}

// The alias is attached by the store's id for the entity, as returned by
// upsertGraphEntityBundleRow, and not by an id carried in the bundle.
void upsertGraphEntityAliasBundleRow(const Database& db, const GraphEntityAliasRow& row,
                                     std::uint64_t entity_id, StatementCache* cache) {
    // The alias is restored as it was saved, not strengthened as a projection would.
    graph_sqlite::insertEntityAlias(db, row.term, entity_id, row.confidence,
                                    graph_sqlite::AliasConfidence::replace, cache);
}

namespace {

// The relation lookupGraphRelationId names, absent where it raises MissingRow.
std::optional<std::uint64_t> findGraphRelationId(const Database& db, std::string_view workspace_id,
                                                 std::string_view relation_type,
                                                 std::uint64_t source_id, std::uint64_t target_id,
                                                 OptInt valid_from_unix, OptInt valid_to_unix,
                                                 StatementCache* cache) {
    {
        // The look-up with the row's own bounds comes first, so an exact match wins over another
        // relation with the same type and endpoints but a different period.
        collections_sqlite::StmtLease lease(db, cache, sql::kGraphRelationByBoundsSql);
        Statement& stmt = lease.stmt();
        stmt.bindText(1, workspace_id)
            .bindText(2, relation_type)
            .bindUint64(3, source_id)
            .bindUint64(4, target_id)
            .bindOptionalInt64(5, valid_from_unix)
            .bindOptionalInt64(6, valid_to_unix);
        if (stmt.step()) {
            return readId(stmt);
        }
    }
    // A row that names a bound is matched exactly or not at all. If a relation is stored for 100
    // to 200 and the bundle row says 300 to 400, the row is a new relation. A row with neither
    // bound goes on to the look-up that ignores bounds.
    if (valid_from_unix || valid_to_unix) {
        return std::nullopt;
    }
    collections_sqlite::StmtLease lease(db, cache, sql::kGraphRelationAnyBoundsSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, workspace_id)
        .bindText(2, relation_type)
        .bindUint64(3, source_id)
        .bindUint64(4, target_id);
    if (!stmt.step()) {
        return std::nullopt;
    }
    return readId(stmt);
}

} // namespace

// For callers that cannot go on without the relation: it runs the same search as the upsert, so
// both agree on which relation a set of keys means, but a miss raises MissingRow instead of
// leading to an insert.
std::uint64_t lookupGraphRelationId(const Database& db, std::string_view workspace_id,
                                    std::string_view relation_type, std::uint64_t source_id,
                                    std::uint64_t target_id, OptInt valid_from_unix,
                                    OptInt valid_to_unix, StatementCache* cache) {
    const std::optional<std::uint64_t> found =
        findGraphRelationId(db, workspace_id, relation_type, source_id, target_id, valid_from_unix,
                            valid_to_unix, cache);
    if (!found) {
        raise(Error::MissingRow, "no graph relation with these keys and bounds");
    }
    return *found;
}

// Finds the relation first and then updates or inserts, because a conflict clause could not do
// this: SQLite treats NULLs in a unique index as distinct, and the search may also match a
// relation with other bounds. The endpoints must be store ids, so both entities have to be written
// before the relation.
std::uint64_t upsertGraphRelationBundleRow(const Database& db, const GraphRelationRow& row,
                                           std::uint64_t source_id, std::uint64_t target_id,
                                           GraphIdAllocator& ids, StatementCache* cache) {
    const std::optional<std::uint64_t> found =
        findGraphRelationId(db, row.workspace_id, row.relation_type, source_id, target_id,
                            row.valid_from_unix, row.valid_to_unix, cache);
    if (found) {
        // The stored id is kept, so properties already attached to the relation still point to it.
        // The allocator is not touched on this path.
        collections_sqlite::StmtLease lease(db, cache, kGraphRelationUpdateSql);
        Statement& stmt = lease.stmt();
        stmt.bindUint64(1, *found)
            .bindOptionalInt64(2, row.valid_from_unix)
            .bindOptionalInt64(3, row.valid_to_unix)
            .bindDouble(4, row.confidence)
            .bindOptionalInt64(5, row.deprecated_at)
            .bindOptionalInt64(6, row.run_id)
            .bindOptionalInt64(7, row.patch_id)
            .bindText(8, row.metadata_json)
            .bindInt64(9, row.created_at_unix);
        stmt.stepDone();
        return *found;
    }
    // The new relation takes the allocator's id, above every relation of every workspace, so it
    // is also the newest with these keys: the one a look-up would now find.
    const std::uint64_t id = ids.next(db, GraphIdAllocator::Kind::relation);
    // The placeholder numbers differ from the update's: there the id is ?1, here it is ?13 and the
    // four key columns come first.
    collections_sqlite::StmtLease lease(db, cache, kGraphRelationInsertSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, row.workspace_id)
        .bindText(2, row.relation_type)
        .bindUint64(3, source_id)
        .bindUint64(4, target_id)
        .bindOptionalInt64(5, row.valid_from_unix)
        .bindOptionalInt64(6, row.valid_to_unix)
        .bindDouble(7, row.confidence)
        .bindOptionalInt64(8, row.deprecated_at)
        .bindOptionalInt64(9, row.run_id)
        .bindOptionalInt64(10, row.patch_id)
        .bindText(11, row.metadata_json)
        .bindInt64(12, row.created_at_unix)
        .bindUint64(13, id);
    stmt.stepDone();
    // Marked after the insert, so a step that throws leaves the number unused. Leaving the call
    // out would offer the same id to the next new relation.
    ids.taken(GraphIdAllocator::Kind::relation);
    return id;
}

// The relation id comes from the caller, as returned by the relation upsert or look-up, while the
// value fields pass through unchanged.
void upsertGraphRelationPropertyBundleRow(const Database& db, const GraphRelationPropertyRow& row,
                                          std::uint64_t relation_id, StatementCache* cache) {
    // Designated initializers must follow the order in which the target struct declares its
    // members, so reordering that struct breaks this call at compile time.
    graph_sqlite::upsertRelationProperty(db,
                                         {.relation_id = relation_id,
                                          .property_key = row.property_key,
                                          .value_type = row.value_type,
                                          .value_text = row.value_text,
                                          .value_number = row.value_number,
                                          .value_integer = row.value_integer,
                                          .ref_doc_id = row.ref_doc_id,
                                          .currency = row.currency},
                                         cache);
}

// Links the document to the entity under the store's id. The document and table ids are taken from
// the bundle as they stand, unlike the entity's.
void upsertGraphEntityDocumentBundleRow(const Database& db, const GraphEntityDocumentRow& row,
                                        std::uint64_t entity_id, StatementCache* cache) {
    graph_sqlite::upsertEntityDocument(db,
                                       {.entity_id = entity_id,
                                        .doc_id = row.doc_id,
                                        .table_id = row.table_id,
                                        .role = row.role,
                                        .confidence = row.confidence},
                                       cache);
}

// The chunk link carries its own workspace and collection from the bundle row; just the entity id
// is replaced by the one in the store.
void upsertGraphEntityChunkBundleRow(const Database& db, const GraphEntityChunkRow& row,
                                     std::uint64_t entity_id, StatementCache* cache) {
    graph_sqlite::upsertEntityChunk(db,
                                    {.entity_id = entity_id,
                                     .workspace_id = row.workspace_id,
                                     .collection_id = row.collection_id,
                                     .doc_id = row.doc_id,
                                     .chunk_index = row.chunk_index,
                                     .role = row.role,
                                     .confidence = row.confidence,
                                     .metadata_json = row.metadata_json},
                                    cache);
}

// ---------------------------------------------------------------------------------------------
// Keyed rows

void upsertAgentFactBundleRow(const Database& db, const AgentFactRow& row, StatementCache* cache) {
    // Both owner checks run before the write, so a refused fact leaves the stored row untouched.
    refuseOtherOwner(db, "agent_facts", "SELECT workspace_id FROM agent_facts WHERE id = ?1",
                     row.id, row.workspace_id, cache);
    // The fact's document number is unique over all facts; one held in the same workspace is the
    // table's to refuse.
    if (row.doc_id) {
        // The id check cannot see this case: a fact with a new id may carry a document number that
        // another workspace's fact already holds. The message names the column, so it is clear
        // which of the two keys collided.
        refuseOtherOwner(db, "agent_facts.doc_id", sql::kFactDocIdHolderSql, *row.doc_id,
                         row.workspace_id, cache);
    }
    collections_sqlite::StmtLease lease(db, cache, kAgentFactUpsertSql);
    Statement& stmt = lease.stmt();
    // The embedding column holds the older text form; binding it as a blob would change what
    // readers get back. A vector goes to fact search, not into the column.
    const std::string* legacy_embedding =
        row.embedding ? std::get_if<std::string>(&*row.embedding) : nullptr;
    // Parameter 6 is null both when the row has no embedding and when it holds a vector, because
    // get_if yields a pointer for the text form alone. On a conflict that null also replaces the
    // text stored before.
    stmt.bindText(1, row.id)
        .bindText(2, row.schema_id)
        .bindText(3, row.content)
        .bindText(4, row.facets)
        .bindText(5, row.facets_json)
        .bindOptionalText(6, legacy_embedding != nullptr
                                 ? std::optional<std::string_view>(*legacy_embedding)
                                 : std::nullopt)
        .bindOptionalText(7, row.created_by)
        .bindText(8, row.created_at)
        .bindInt64(9, row.created_at_unix)
        .bindText(10, row.updated_at)
        .bindInt64(11, row.updated_at_unix)
        .bindInt64(12, row.version)
        .bindOptionalText(13, row.supersedes)
        .bindOptionalInt64(14, row.valid_from_unix)
        .bindOptionalInt64(15, row.valid_until_unix)
        .bindText(16, row.workspace_id)
        .bindOptionalText(17, row.source_ref)
        .bindOptionalInt64(18, row.doc_id);
    // A blob column, written as fact writes store it.
    if (row.embedding_blob) {
        stmt.bindBlob(19, *row.embedding_blob);
    } else {
        // The null is bound explicitly because SQLite keeps bindings when a statement is reset,
        // and a reused statement could otherwise still carry the blob of an earlier fact.
        stmt.bindNull(19);
    }
    stmt.stepDone();
}

// Settles which workspace an artifact belongs to before upsertAnswerArtifact is called with it.
// The row's own workspace wins and is not compared with the scope; a missing one is derived from
// the scope; with neither the import of the row raises.
std::string answerArtifactWorkspace(const Database& db, const AnswerArtifactRow& row) {
    if (row.workspace_id) {
        return *row.workspace_id;
    }
    if (!row.scope) {
        diagnostics::warning(
            "answer artifact '" + row.artifact_id +
            "' has null workspace_id and no scope; cannot satisfy workspace-strict "
            "schema");
        raise(Error::MissingWorkspace, "answer artifact without workspace and scope");
    }
    std::string workspace_id;
    // The handler adds which artifact and scope were involved, which the error alone may not say,
    // and then rethrows the same exception, so the caller still sees the original error code.
    try {
        workspace_id = workspace_sqlite::workspaceForScope(db, *row.scope);
    } catch (const Failure& failure) {
        diagnostics::warning("answer artifact '" + row.artifact_id +
                             "' has null workspace_id and scope '" + *row.scope +
                             "' does not resolve to exactly one workspace (" +
                             std::string(errorName(failure.code())) + ")");
        throw;
    }
    // The stored row will have a workspace that the bundle did not give, so the substitution is
    // logged with both the scope and the result.
    diagnostics::warning("answer artifact '" + row.artifact_id +
                         "': backfilled null workspace_id from scope '" + *row.scope + "' -> '" +
                         workspace_id + "'");
    return workspace_id;
}

void upsertAnswerArtifact(const Database& db, const AnswerArtifactRow& row,
                          std::string_view workspace_id, const OptText& legacy_ref,
                          StatementCache* cache) {
    // The check uses the resolved workspace. Comparing with the row's own field would not work for
    // a row whose workspace was null and derived from its scope.
    refuseOtherOwner(db, "loomcore_answer_artifacts",
                     "SELECT workspace_id FROM loomcore_answer_artifacts WHERE artifact_id = ?1",
                     row.artifact_id, workspace_id, cache);
    // A legacy reference is unique over all artifacts; one held in the same workspace is the
    // table's to refuse.
    if (legacy_ref) {
        // A new artifact id may still bring a legacy reference that another workspace's artifact
        // holds. The value checked is the parameter, the same one bound as ?13 below.
        refuseOtherOwner(db, "loomcore_answer_artifacts.legacy_ref", sql::kLegacyRefHolderSql,
                         *legacy_ref, workspace_id, cache);
    }

    collections_sqlite::StmtLease lease(db, cache, kAnswerArtifactUpsertSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, row.artifact_id)
        .bindText(2, row.slug)
        .bindText(3, workspace_id)
        .bindOptionalText(4, row.agent_id)
        .bindOptionalText(5, row.scope)
        .bindText(6, row.artifact_kind)
        .bindOptionalText(7, row.public_label_key)
        .bindText(8, row.public_label)
        .bindText(9, row.lifecycle)
        .bindText(10, row.state)
        .bindInt64(11, row.current_version)
        .bindText(12, row.payload_json)
        .bindOptionalText(13, legacy_ref)
        .bindInt64(14, row.created_at_unix)
        .bindInt64(15, row.updated_at_unix);
    // The statement is stepped directly, so a failure can be logged with SQLite's own message and
    // the identity of the row before anything is raised.
    const int rc = sqlite3_step(stmt.raw());
    // An upsert without a RETURNING clause produces no rows, so SQLITE_DONE is the one result that
    // means success.
    if (rc != SQLITE_DONE) {
        // The text belongs to the connection and lasts until the next SQLite call on it, so no
        // statement may be run on this handle before the error below has been built.
        const char* message = sqlite3_errmsg(db.handle());
        diagnostics::warning("sqlite step failed (loomcore_answer_artifacts upsert): " +
                             std::string(message != nullptr ? message : "unknown error") +
                             " (extended code " +
                             std::to_string(sqlite3_extended_errcode(db.handle())) + ")");
        // The first warning says what SQLite reported, this one which row caused it. The workspace
        // shown is the resolved one, so it can be present even where the bundle row had none.
        diagnostics::warning("failed to import answer artifact '" + row.artifact_id +
                             "' (workspace_id '" + std::string(workspace_id) + "', scope '" +
                             row.scope.value_or("<null>") + "', kind '" + row.artifact_kind + "')");
        raise(facet_sqlite::failureError(db.handle(), Error::StepFailed),
              "answer artifact upsert failed: " + std::string(message != nullptr ? message : ""));
    }
}

void upsertAnswerEvent(const Database& db, const AnswerEventRow& row, StatementCache* cache) {
    // An event stays with the artifact it was recorded for: moving it would hand one artifact's
    // history to another, possibly of another workspace.
    const std::optional<std::string> stored_artifact =
        storedOwner(db, "SELECT artifact_id FROM loomcore_answer_events WHERE event_id = ?1",
                    row.event_id, cache);
    // The stored artifact id plays the part of the owner here. An event stored for 'a1' may be
    // rewritten by a bundle row for 'a1', but a row for 'a2' is refused even if both artifacts are
    // in the same workspace. A new event id skips the block.
    if (stored_artifact && *stored_artifact != row.artifact_id) {
        constexpr std::string_view kArtifactWorkspaceSql =
            "SELECT workspace_id FROM loomcore_answer_artifacts WHERE artifact_id = ?1";
        const std::string stored_workspace =
            storedOwner(db, kArtifactWorkspaceSql, *stored_artifact, cache).value_or("<none>");
        const std::string bundle_workspace =
            storedOwner(db, kArtifactWorkspaceSql, row.artifact_id, cache).value_or("<none>");
        const std::string message = "bundle import: loomcore_answer_events key '" + row.event_id +
                                    "' belongs to artifact '" + *stored_artifact +
                                    "' of workspace '" + stored_workspace +
                                    "', the bundle row to artifact '" + row.artifact_id +
                                    "' of workspace '" + bundle_workspace + "'";
        diagnostics::warning(message);
        raise(Error::WorkspaceMismatch, message);
    }
    // From here on the event is new or already belongs to this artifact, so on a conflict the
    // update of artifact_id writes back the same value.
    collections_sqlite::StmtLease lease(db, cache, kAnswerEventUpsertSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, row.event_id)
        .bindText(2, row.artifact_id)
        .bindText(3, row.event_kind)
        .bindOptionalInt64(4, row.from_version)
        .bindOptionalInt64(5, row.to_version)
        .bindText(6, row.signal_json)
        .bindInt64(7, row.created_at_unix);
    stmt.stepDone();
}

void upsertQualityConvergenceRun(const Database& db, const QualityConvergenceRunRow& row,
                                 StatementCache* cache) {
    // run_id is the key in every workspace at once, so two workspaces cannot each hold a run with
    // the same id: the second import is refused instead of taking the run over.
    refuseOtherOwner(db, "quality_convergence_run",
                     "SELECT workspace_id FROM quality_convergence_run WHERE run_id = ?1",
                     row.run_id, row.workspace_id, cache);
    collections_sqlite::StmtLease lease(db, cache, kConvergenceRunUpsertSql);
    Statement& stmt = lease.stmt();
    stmt.bindText(1, row.run_id)
        .bindText(2, row.workspace_id)
        .bindOptionalText(3, row.ontology_id)
        .bindText(4, row.run_kind)
        .bindText(5, row.status)
        .bindText(6, row.canonical_layer)
        .bindText(7, row.input_fingerprint)
        .bindText(8, row.summary_json)
        .bindText(9, row.report_json)
        .bindInt64(10, row.created_at_unix)
        .bindInt64(11, row.updated_at_unix);
    stmt.stepDone();
}

void upsertQualityRemediationAction(const Database& db, const QualityRemediationActionRow& row,
                                    StatementCache* cache) {
    // The owner is looked up by action_id, the same column the upsert conflicts on, so the row
    // that was checked is the row that would be rewritten.
    refuseOtherOwner(db, "quality_remediation_action",
                     "SELECT workspace_id FROM quality_remediation_action WHERE action_id = ?1",
                     row.action_id, row.workspace_id, cache);
    collections_sqlite::StmtLease lease(db, cache, kRemediationActionUpsertSql);
    Statement& stmt = lease.stmt();
    // Optional fields left empty in the bundle are bound as null, and on a conflict they clear the
    // stored values. Importing a bundle saved before an action was decided therefore puts back its
    // earlier status and removes decided_at_unix, decision_actor and decision_note.
    stmt.bindText(1, row.action_id)
        .bindText(2, row.run_id)
        .bindText(3, row.workspace_id)
        .bindOptionalText(4, row.ontology_id)
        .bindText(5, row.issue_type)
        .bindText(6, row.severity)
        .bindDouble(7, row.confidence)
        .bindText(8, row.reason)
        .bindOptionalText(9, row.schema_id)
        .bindOptionalText(10, row.entity_type)
        .bindOptionalText(11, row.projection_id)
        .bindText(12, row.evidence_json)
        .bindOptionalText(13, row.mcp_tool)
        .bindText(14, row.tool_args_json)
        .bindText(15, row.execution_mode)
        .bindText(16, row.idempotency_key)
        .bindText(17, row.status)
        .bindOptionalText(18, row.decision_actor)
        .bindOptionalText(19, row.decision_note)
        .bindText(20, row.result_json)
        .bindInt64(21, row.created_at_unix)
        .bindInt64(22, row.updated_at_unix)
        .bindOptionalInt64(23, row.decided_at_unix)
        .bindOptionalInt64(24, row.applied_at_unix);
    stmt.stepDone();
}

} // namespace collections_io
