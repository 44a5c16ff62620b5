// The backend's graph read views: entity and relation detail, keyword search over entities and
// the projection results.
#include "graph/graph_sqlite_views.hpp"

#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/growth_watch.hpp"
#include "base/json_writer.hpp"
#include "store/facts_sqlite.hpp"
#include "store/row_json.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace graph_sqlite {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;
using row_json::ColumnField;
using row_json::Kind;

// ---------------------------------------------------------------------------------------------
// Column tables

// kEntityDetailSql; the id, asked for, is written before the table, and column 1 is read first to
// tell the workspace.
constexpr std::array<ColumnField, 7> kEntityDetailFields{{
    {"workspace_id", 1, Kind::text},
    {"entity_type", 2, Kind::text},
    {"name", 3, Kind::text},
    {"confidence", 4, Kind::real},
    {"metadata", 5, Kind::stored_json},
    {"deprecated_at_unix", 6, Kind::optional_integer},
    {"created_at_unix", 7, Kind::integer},
}};

// The number in each entry is a column position in the select list of kCompactEntitySql, so
// reordering that statement's columns means renumbering here. The id is column 0 and part of the
// table, unlike in kEntityDetailFields, because this object is written in one go by writeRow.
constexpr std::array<ColumnField, 6> kCompactEntityFields{{
    {"entity_id", 0, Kind::integer},
    {"workspace_id", 1, Kind::text},
    {"entity_type", 2, Kind::text},
    {"name", 3, Kind::text},
    {"confidence", 4, Kind::real},
    {"metadata", 5, Kind::stored_json},
}};

// Columns of kIncidentRelationsSql. Both ends are written as plain ids here; only the relation
// detail expands them into entities. Either validity bound may be absent on its own.
constexpr std::array<ColumnField, 8> kIncidentRelationFields{{
    {"relation_id", 0, Kind::integer},
    {"relation_type", 1, Kind::text},
    {"source_id", 2, Kind::integer},
    {"target_id", 3, Kind::integer},
    {"valid_from_unix", 4, Kind::optional_integer},
    {"valid_to_unix", 5, Kind::optional_integer},
    {"confidence", 6, Kind::real},
    {"metadata", 7, Kind::stored_json},
}};

constexpr std::array<ColumnField, 6> kEvidenceLinkFields{{
    {"collection_id", 0, Kind::text},
    {"doc_id", 1, Kind::integer},
    {"chunk_index", 2, Kind::integer},
    {"role", 3, Kind::optional_text},
    {"confidence", 4, Kind::real},
    {"metadata", 5, Kind::stored_json},
}};

// kRelationDetailSql: the id, asked for, and the two ends, checked to be 32-bit ids, are written
// apart; these are the members between the ends and after them.
constexpr std::array<ColumnField, 2> kRelationDetailHeadFields{{
    {"workspace_id", 1, Kind::text},
    {"relation_type", 2, Kind::text},
}};
// Picks up at column 5 because columns 3 and 4 of the statement are the two ends, which
// relationDetailJson reads through its own range check.
constexpr std::array<ColumnField, 8> kRelationDetailTailFields{{
    {"valid_from_unix", 5, Kind::optional_integer},
    {"valid_to_unix", 6, Kind::optional_integer},
    {"confidence", 7, Kind::real},
    {"deprecated_at_unix", 8, Kind::optional_integer},
    {"run_id", 9, Kind::optional_integer},
    {"patch_id", 10, Kind::optional_integer},
    {"metadata", 11, Kind::stored_json},
    {"created_at_unix", 12, Kind::integer},
}};

// The value columns are all optional while value_type is plain text, so a property row can fill
// just the columns that apply to it and leave the others null.
constexpr std::array<ColumnField, 7> kRelationPropertyFields{{
    {"property_key", 0, Kind::text},
    {"value_type", 1, Kind::text},
    {"value_text", 2, Kind::optional_text},
    {"value_number", 3, Kind::optional_real},
    {"value_integer", 4, Kind::optional_integer},
    {"ref_doc_id", 5, Kind::optional_integer},
    {"currency", 6, Kind::optional_text},
}};

// The projection views name the stored metadata "metadata_json" and keep it a string.
constexpr std::array<ColumnField, 5> kProjectionEntityFields{{
    {"entity_id", 0, Kind::row_id32},
    {"entity_type", 1, Kind::text},
    {"name", 2, Kind::text},
    {"confidence", 3, Kind::real32},
    {"metadata_json", 4, Kind::text},
}};

// Relation and evidence entity share one flat object, so the entity's members carry the
// "evidence_" prefix and the two metadata texts, columns 4 and 9, need different names.
constexpr std::array<ColumnField, 10> kProjectionEvidenceFields{{
    {"relation_id", 0, Kind::row_id32},
    {"relation_type", 1, Kind::text},
    {"source_id", 2, Kind::row_id32},
    {"target_id", 3, Kind::row_id32},
    {"relation_metadata_json", 4, Kind::text},
    {"evidence_entity_id", 5, Kind::row_id32},
    {"evidence_entity_type", 6, Kind::text},
    {"evidence_name", 7, Kind::text},
    {"evidence_confidence", 8, Kind::real32},
    {"evidence_metadata_json", 9, Kind::text},
}};

// ---------------------------------------------------------------------------------------------
// Helpers

// Steps a detail statement (bound to the row's id, the workspace in column 1) onto its row and
// returns the row's workspace. A row of another workspace than the one asked for answers exactly
// like a missing one, so the reply tells a caller nothing about other workspaces' ids.
std::string stepDetailRow(Statement& stmt, const std::optional<std::string>& requested,
                          std::string_view what, std::uint32_t id) {
    // The id is the statement's only bound value, so there is at most one row to look at and a
    // failed step means the id does not exist.
    if (!stmt.step()) {
        raise(Error::NotFound, "no " + std::string(what) + " " + std::to_string(id));
    }
    std::string workspace = stmt.columnText(1);
    // Without a requested workspace any row is accepted, and the workspace returned is then the
    // one that scopes the caller's further reads.
    if (requested && *requested != workspace) {
        raise(Error::NotFound, std::string(what) + " of another workspace");
    }
    // The statement is left standing on its row: the caller goes on to read the remaining columns
    // from it, so it must not be stepped or reset in between.
    return workspace;
}

// Score descending, then confidence descending, then entity id ascending.
bool matchAhead(const EntityKeywordMatch& a, const EntityKeywordMatch& b) {
    if (a.score != b.score) {
        return a.score > b.score;
    }
    if (a.confidence != b.confidence) {
        return a.confidence > b.confidence;
    }
    // Ids differ between entities, so this last comparison leaves no ties and the same candidates
    // come out in the same order whatever order they were read in.
    return a.entity_id < b.entity_id;
}

// Keeps `rows` sorted best first and at most `limit` long.
void keepMatch(std::vector<EntityKeywordMatch>& rows, EntityKeywordMatch row, std::size_t limit) {
    // At the limit a new row must beat the last one, which is then dropped to make room. A limit
    // of 0 meets an empty list here and returns, so back() is not called on an empty vector.
    if (rows.size() >= limit) {
        if (rows.empty() || !matchAhead(row, rows.back())) {
            return;
        }
        rows.pop_back();
    }
    std::size_t at = rows.size();
    // Moves up from the end past every row the new one beats. With limit 3 and scores 9, 7, 4, a
    // row scoring 8 drops the 4, passes the 7, stops below the 9 and is inserted at index 1,
    // giving 9, 8, 7.
    while (at > 0 && matchAhead(row, rows[at - 1])) {
        --at;
    }
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), std::move(row));
}

// Packs the types into one JSON array text, for instance ["person","place"], so that a list of any
// length fits a single bound parameter and the statement's text stays the same.
std::string entityTypesJson(const std::vector<std::string>& types) {
    std::string out;
    json_writer::Writer w(out);
    w.beginArray();
    for (const std::string& type : types) {
        w.string(type);
    }
    w.endArray();
    return out;
}

} // namespace

// Builds the statement by placing the key between two fixed pieces of SQL. The key becomes part of
// the SQL text instead of a bound value, so the character check has to come before the
// concatenation: "doc_id" passes, while "a.b" or a key with a quote raises BadRequest.
std::string sql::projectionEntitiesSql(std::string_view metadata_key) {
    // The empty key needs its own test because all_of is true for an empty range.
    if (metadata_key.empty() ||
        !std::all_of(metadata_key.begin(), metadata_key.end(), ascii::isWordChar)) {
        raise(Error::BadRequest, "metadata key outside [A-Za-z0-9_]");
    }
    std::string text(kProjectionEntitiesHeadSql);
    text += metadata_key;
    text += kProjectionEntitiesTailSql;
    return text;
}

// ---------------------------------------------------------------------------------------------
// Entity and relation detail

void writeCompactEntity(json_writer::Writer& w, const Database& db, std::string_view workspace_id,
                        std::uint32_t entity_id, std::string_view log_scope) {
    // Writes one complete value, so the caller must have just written a key. An entity that is not
    // found in the given workspace raises instead of writing null, which makes the whole relation
    // detail fail when one of its ends cannot be read.
    Statement stmt(db, sql::kCompactEntitySql, Statement::Reuse::keep);
    stmt.bindText(1, workspace_id).bindInt64(2, entity_id);
    if (!stmt.step()) {
        raise(Error::NotFound, "no entity " + std::to_string(entity_id) + " in the workspace");
    }
    row_json::writeRow(w, stmt, kCompactEntityFields, log_scope);
}

// Writes only the elements: the caller opens and closes the array around the call, and an entity
// without relations leaves that array empty. writeEntityEvidenceLinks and writeRelationProperties
// follow the same contract.
void writeIncidentRelations(json_writer::Writer& w, const Database& db,
                            std::string_view workspace_id, std::uint32_t entity_id,
                            std::string_view log_scope) {
    Statement stmt(db, sql::kIncidentRelationsSql, Statement::Reuse::keep);
    stmt.bindText(1, workspace_id).bindInt64(2, entity_id);
    row_json::writeRows(w, stmt, kIncidentRelationFields, log_scope);
}

void writeEntityEvidenceLinks(json_writer::Writer& w, const Database& db,
                              std::string_view workspace_id, std::uint32_t entity_id,
                              std::string_view log_scope) {
    Statement stmt(db, sql::kEvidenceLinksSql, Statement::Reuse::keep);
    stmt.bindText(1, workspace_id).bindInt64(2, entity_id);
    row_json::writeRows(w, stmt, kEvidenceLinkFields, log_scope);
}

// Looks up by relation id alone, with no workspace to narrow it. The caller must already have
// checked the relation's workspace, as relationDetailJson does through stepDetailRow.
void writeRelationProperties(json_writer::Writer& w, const Database& db,
                             std::uint32_t relation_id) {
    Statement stmt(db, sql::kRelationPropertiesSql, Statement::Reuse::keep);
    stmt.bindInt64(1, relation_id);
    row_json::writeRows(w, stmt, kRelationPropertyFields);
}

std::string entityDetailJson(const Database& db, std::uint32_t entity_id,
                             const std::optional<std::string>& requested_workspace,
                             std::string_view log_scope) {
    // Stays open until the document is complete: the later reads share its snapshot.
    Statement entity(db, sql::kEntityDetailSql, Statement::Reuse::keep);
    entity.bindInt64(1, entity_id);
    // Settled before anything is written. The lists below are read with this workspace, taken from
    // the row, because the requested one may be absent.
    const std::string workspace = stepDetailRow(entity, requested_workspace, "entity", entity_id);

    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("workspace_id");
    w.string(workspace);
    w.key("entity");
    w.beginObject();
    w.key("entity_id");
    w.integer(entity_id);
    // The statement still stands on the row that stepDetailRow reached. The table starts with
    // workspace_id, so the workspace appears inside this object as well as at the top of the
    // document.
    row_json::writeFields(w, entity, kEntityDetailFields, log_scope);
    w.endObject();
    w.key("facets");
    w.beginArray();
    facts_sqlite::writeEntityFacets(w, db, workspace, entity_id, log_scope);
    w.endArray();
    w.key("incident_relations");
    w.beginArray();
    writeIncidentRelations(w, db, workspace, entity_id, log_scope);
    w.endArray();
    w.key("evidence_links");
    w.beginArray();
    writeEntityEvidenceLinks(w, db, workspace, entity_id, log_scope);
    w.endArray();
    w.endObject();
    return body;
}

std::string relationDetailJson(const Database& db, std::uint32_t relation_id,
                               const std::optional<std::string>& requested_workspace,
                               std::string_view log_scope) {
    // Stays open until the document is complete: the later reads share its snapshot.
    Statement relation(db, sql::kRelationDetailSql, Statement::Reuse::keep);
    relation.bindInt64(1, relation_id);
    const std::string workspace =
        stepDetailRow(relation, requested_workspace, "relation", relation_id);
    // Ends are stored as 64-bit integers but handled as 32-bit ids. Without the check the cast
    // would wrap, so a stored 4294967296 would become 0 and the detail would show another entity
    // as the end.
    const auto endId = [&](int col) {
        const std::int64_t id = relation.columnInt64(col);
        if (id < 0 || id > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
            raise(Error::InvalidRowId, "relation end id outside 32 bits");
        }
        return static_cast<std::uint32_t>(id);
    };
    const std::uint32_t source_id = endId(3);
    const std::uint32_t target_id = endId(4);

    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("workspace_id");
    w.string(workspace);
    w.key("relation");
    w.beginObject();
    w.key("relation_id");
    w.integer(relation_id);
    // Head table, the two checked ends, then tail table: the split keeps source_id and target_id
    // between relation_type and valid_from_unix in the output.
    row_json::writeFields(w, relation, kRelationDetailHeadFields, log_scope);
    w.key("source_id");
    w.integer(source_id);
    w.key("target_id");
    w.integer(target_id);
    row_json::writeFields(w, relation, kRelationDetailTailFields, log_scope);
    w.endObject();
    w.key("source");
    // Both ends are looked up in the relation's own workspace. A relation from an entity to itself
    // writes the same entity under both keys.
    writeCompactEntity(w, db, workspace, source_id, log_scope);
    w.key("target");
    writeCompactEntity(w, db, workspace, target_id, log_scope);
    w.key("properties");
    w.beginArray();
    writeRelationProperties(w, db, relation_id);
    w.endArray();
    w.endObject();
    return body;
}

// ---------------------------------------------------------------------------------------------
// Keyword search

std::vector<EntityKeywordMatch>
searchEntitiesByKeywords(const Database& db, std::string_view workspace_id,
                         std::optional<std::string_view> collection_id,
                         std::optional<std::string_view> metadata_filters,
                         const std::vector<std::string>& entity_types,
                         const std::vector<std::string>& terms, std::uint64_t limit) {
    if (metadata_filters) {
        // Counted by SQLite's own walk, so a text it cannot read fails here as it would below.
        Statement members(db, sql::kKeywordSearchFilterMembersSql, Statement::Reuse::keep);
        members.bindText(1, *metadata_filters);
        members.stepRow();
        // Runs before the candidate query, so an oversized filter is refused without any entity
        // being scored. A count exactly at the maximum is still accepted.
        if (const std::int64_t count = members.columnInt64(0);
            count > static_cast<std::int64_t>(kMaxKeywordSearchFilterMembers)) {
            raise(Error::BadRequest,
                  "the metadata filter has " + std::to_string(count) + " members; at most " +
                      std::to_string(kMaxKeywordSearchFilterMembers) + " are matched");
        }
    }
    Statement stmt(db, sql::kKeywordSearchCandidatesSql, Statement::Reuse::keep);
    stmt.bindText(1, workspace_id)
        .bindOptionalText(2, collection_id)
        .bindOptionalText(3, metadata_filters);
    // No types given is bound as null rather than as an empty array, which keeps "no restriction"
    // distinct from a list that matches nothing.
    if (entity_types.empty()) {
        stmt.bindNull(4);
    } else {
        stmt.bindText(4, entityTypesJson(entity_types));
    }
    // With terms every candidate must be scored: the statement's order is not the ranking's.
    stmt.bindInt64(5, terms.empty() ? static_cast<std::int64_t>(limit) : -1);

    std::vector<EntityKeywordMatch> rows;
    const auto keep = static_cast<std::size_t>(limit);
    while (stmt.step()) {
        const std::int64_t id = stmt.columnInt64(0);
        // Checked before the cast below, which would otherwise turn an out-of-range id into a
        // different valid one. A single such row ends the whole search with an error.
        if (id < 0 || id > std::numeric_limits<std::uint32_t>::max()) {
            raise(Error::InvalidRowId, "entity id " + std::to_string(id));
        }
        // Scored on the statement's own text; only a row that enters the list is copied.
        const std::string_view entity_type = stmt.columnTextView(1);
        const std::string_view name = stmt.columnTextView(2);
        const std::string_view metadata_json = stmt.columnTextView(4);
        EntityKeywordMatch row;
        row.entity_id = static_cast<std::uint32_t>(id);
        row.confidence = static_cast<float>(stmt.columnDouble(3));
        // Without terms the score equals the confidence, so the ranking comes down to confidence
        // and then entity id.
        if (terms.empty()) {
            row.score = row.confidence;
        } else {
            int score = 0;
            // Weights add up over fields and terms. A term found in both name and metadata gives 4
            // + 1 = 5; a second term found only in the type adds 3, for 8. Not every term has to
            // match, and a term listed twice counts twice.
            for (const std::string& term : terms) {
                score += ascii::containsIgnoringCase(name, term) ? 4 : 0;
                score += ascii::containsIgnoringCase(entity_type, term) ? 3 : 0;
                score += ascii::containsIgnoringCase(metadata_json, term) ? 1 : 0;
            }
            // A candidate that no term touches is left out altogether, even when the list still
            // has room.
            if (score <= 0) {
                continue;
            }
            row.score = static_cast<float>(score);
        }
        // The same test keepMatch makes, done early to spare the string copies. It works on the
        // half-filled row because matchAhead reads only score, confidence and entity id, all set
        // by now.
        if (rows.size() >= keep && (rows.empty() || !matchAhead(row, rows.back()))) {
            continue;
        }
        growth_watch::gatherKeptRow(sizeof(EntityKeywordMatch) + entity_type.size() + name.size() +
                                    metadata_json.size());
        // The views point into the statement's current row and do not outlive the next step, so
        // the texts must be copied before the loop goes round.
        row.entity_type = entity_type;
        row.name = name;
        row.metadata_json = metadata_json;
        keepMatch(rows, std::move(row), keep);
    }
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Projection results

std::uint64_t writeProjectionEntities(json_writer::Writer& w, const Database& db,
                                      std::string_view workspace_id, std::string_view match_value,
                                      std::optional<std::string_view> collection_id,
                                      std::string_view entity_type, std::string_view metadata_key) {
    // The text depends on metadata_key, so it is built for each call, and a bad key raises before
    // anything is written. Parameter 2 is the entity type and 3 the match value, the reverse of
    // their order in the argument list.
    Statement stmt(db, sql::projectionEntitiesSql(metadata_key));
    stmt.bindText(1, workspace_id).bindText(2, entity_type).bindText(3, match_value);
    stmt.bindOptionalText(4, collection_id);
    return row_json::writeRows(w, stmt, kProjectionEntityFields);
}

std::uint64_t writeProjectionEvidence(json_writer::Writer& w, const Database& db,
                                      std::string_view workspace_id, std::string_view projection_id,
                                      std::optional<std::string_view> collection_id) {
    // Here the SQL is fixed and the projection id is an ordinary bound value, so it needs no
    // character check. As with the entities, the rows go into an array the caller has opened.
    Statement stmt(db, sql::kProjectionEvidenceSql);
    stmt.bindText(1, workspace_id).bindText(2, projection_id);
    stmt.bindOptionalText(3, collection_id);
    return row_json::writeRows(w, stmt, kProjectionEvidenceFields);
}

} // namespace graph_sqlite
