#include "bundles/import_pipeline.hpp"

#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "graph/graph_sqlite.hpp"
#include "graph/graph_sqlite_adjacency.hpp"
#include "search/facet_sqlite_facets.hpp"
#include "search/search_sqlite.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

namespace import_pipeline {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;
using graph_sqlite::columnU32;
using graph_sqlite::dupeColumnText;

std::uint64_t columnDocId(const Statement& stmt, int index) {
    const std::int64_t value = stmt.columnInt64(index);
    if (value < 0) {
        raise(Error::ValueOutOfRange, "negative doc id " + std::to_string(value));
    }
    return static_cast<std::uint64_t>(value);
}

float columnConfidence(const Statement& stmt, int index) {
    return static_cast<float>(stmt.columnDouble(index));
}

// A raw alias or link of the workspace may name, through the raw tables' workspace-blind keys,
// an entity of another workspace; writing it would change that workspace's graph.
void refuseEntityOfAnotherWorkspace(const Database& db, std::uint32_t entity_id,
                                    std::string_view workspace_id) {
    Statement stmt(db, "SELECT workspace_id FROM graph_entity WHERE entity_id = ?1");
    stmt.bindInt64(1, entity_id);
    if (stmt.step() && stmt.columnTextView(0) != workspace_id) {
        raise(Error::WorkspaceMismatch,
              "raw row names entity " + std::to_string(entity_id) + " of another workspace");
    }
}

// An answer artifact's legacy reference to a graph entity by id, with the key that names the same
// entity after the re-projection when the reference named one of the workspace's entities.
struct ArtifactEntityRef {
    std::string artifact_id;
    std::string legacy_ref;
    std::int64_t entity_id = 0;
    // Absent for a reference that named no entity of the workspace.
    std::optional<std::string> entity_type;
    std::string name;
};

// Read before the purge, while the old ids still name their entities.
std::vector<ArtifactEntityRef> readArtifactEntityRefs(const Database& db,
                                                      std::string_view workspace_id) {
    std::optional<Statement> stmt;
    try {
        stmt.emplace(db, sql::kArtifactEntityRefsSql);
    } catch (const Failure& failure) {
        if (failure.code() != Error::PrepareFailed) {
            throw;
        }
        // An older database without the artifacts table has no reference to follow.
        return {};
    }
    stmt->bindText(1, workspace_id);
    std::vector<ArtifactEntityRef> refs;
    while (stmt->step()) {
        ArtifactEntityRef ref{dupeColumnText(*stmt, 0),
                              dupeColumnText(*stmt, 1),
                              stmt->columnInt64(2),
                              stmt->columnOptionalText(3),
                              {}};
        if (ref.entity_type) {
            ref.name = dupeColumnText(*stmt, 4);
        }
        refs.push_back(std::move(ref));
    }
    return refs;
}

// Moves each reference to its entity's new id, so that no reference is left naming another
// entity than before. The legacy reference is unique in the file: a new text that an artifact
// outside the move holds (a stale reference, of this workspace or another, which this workspace
// may not change) cannot be taken, and the reference is cleared instead, which frees its old text
// for the move behind it. A reference whose entity is not projected again, or that named no entity
// at all, stays unless its id now names an entity of the workspace; then it is cleared too. The
// changed references are all cleared before any is set, so two of them may trade.
// `projected_ids` is sorted.
void followArtifactEntityRefs(const Database& db, std::string_view workspace_id,
                              const std::vector<ArtifactEntityRef>& refs,
                              const std::vector<std::uint32_t>& projected_ids) {
    struct Change {
        const ArtifactEntityRef* ref = nullptr;
        // None: cleared.
        std::optional<std::string> target;
    };
    std::vector<Change> changes;
    {
        Statement id_of(db, sql::kEntityIdOfKeySql);
        const auto nowNamesAnEntity = [&](std::int64_t id) {
            return id >= 0 && id <= std::numeric_limits<std::uint32_t>::max() &&
                   std::binary_search(projected_ids.begin(), projected_ids.end(),
                                      static_cast<std::uint32_t>(id));
        };
        for (const ArtifactEntityRef& ref : refs) {
            bool projected_again = false;
            if (ref.entity_type) {
                id_of.reset();
                id_of.bindText(1, workspace_id).bindText(2, *ref.entity_type).bindText(3, ref.name);
                projected_again = id_of.step();
            }
            if (!projected_again) {
                // A reference to an id that no entity holds may stay.
                if (nowNamesAnEntity(ref.entity_id)) {
                    changes.push_back({&ref, std::nullopt});
                }
                continue;
            }
            std::string target = "graph_entity:" + std::to_string(id_of.columnInt64(0));
            if (target != ref.legacy_ref) {
                changes.push_back({&ref, std::move(target)});
            }
        }
    }
    if (changes.empty()) {
        return;
    }
    // Every changed reference gives up its old text; distinct entities keep distinct keys, so no
    // two moves share a target.
    std::unordered_set<std::string_view> giving_up;
    for (const Change& change : changes) {
        giving_up.insert(change.ref->artifact_id);
    }
    std::vector<ClearedLegacyRef> cleared;
    {
        Statement holder(db, sql::kLegacyRefHolderIdSql);
        for (Change& change : changes) {
            if (change.target) {
                holder.reset();
                holder.bindText(1, *change.target);
                if (holder.step() && !giving_up.contains(holder.columnTextView(0))) {
                    change.target.reset();
                }
            }
            if (!change.target) {
                cleared.push_back({change.ref->artifact_id, change.ref->legacy_ref});
            }
        }
    }
    if (!cleared.empty()) {
        warnClearedLegacyRefs(
            "graph re-projection of workspace '" + std::string(workspace_id) + "'",
            "legacy reference(s) that could not follow their entity", std::move(cleared));
    }
    Statement set(db, sql::kSetLegacyRefSql);
    for (const bool clear : {true, false}) {
        for (const Change& change : changes) {
            if (!clear && !change.target) {
                continue;
            }
            set.reset();
            set.bindText(1, change.ref->artifact_id);
            if (clear) {
                set.bindNull(2);
            } else {
                set.bindText(2, *change.target);
            }
            set.stepDone();
        }
    }
}

} // namespace

void warnClearedLegacyRefs(std::string_view lead, std::string_view reason,
                           std::vector<ClearedLegacyRef> cleared) {
    constexpr std::size_t kNamed = 5;
    const std::size_t named = std::min(cleared.size(), kNamed);
    std::partial_sort(cleared.begin(), cleared.begin() + static_cast<std::ptrdiff_t>(named),
                      cleared.end(), [](const ClearedLegacyRef& a, const ClearedLegacyRef& b) {
                          return a.artifact_id < b.artifact_id;
                      });
    std::string line = std::string(lead) + ": cleared " + std::to_string(cleared.size()) + " " +
                       std::string(reason) + ":";
    for (std::size_t i = 0; i < named; ++i) {
        line +=
            (i == 0 ? " '" : ", '") + cleared[i].artifact_id + "' (" + cleared[i].legacy_ref + ")";
    }
    if (cleared.size() > named) {
        line += ", ...";
    }
    diagnostics::warning(line);
}

const std::string& Pipeline::workspace() const {
    if (!workspace_id) {
        raise(Error::InvalidArguments, "pipeline without a workspace");
    }
    return *workspace_id;
}

const std::string& Pipeline::collection() const {
    if (!collection_id) {
        raise(Error::InvalidArguments, "pipeline without a collection");
    }
    return *collection_id;
}

void Pipeline::purgeWorkspaceGraph() const {
    const std::string& w = workspace();
    for (const sql::PurgeStatement& purge : sql::kPurgeStatements) {
        std::optional<Statement> stmt;
        try {
            stmt.emplace(db, purge.sql);
        } catch (const Failure& failure) {
            if (!purge.optional || failure.code() != Error::PrepareFailed) {
                throw;
            }
            // An older database without this table has nothing of it to purge.
            continue;
        }
        stmt->bindText(1, w);
        stmt->stepDone();
    }
}

std::uint64_t
Pipeline::reindexGraphWithDocumentTable(std::optional<std::uint64_t> document_table_id) const {
    const std::string& w = workspace();
    facet_sqlite::Transaction tx(db);
    std::uint64_t count = 0;

    const std::vector<ArtifactEntityRef> artifact_refs = readArtifactEntityRefs(db, w);
    purgeWorkspaceGraph();

    std::vector<std::uint32_t> entity_ids;
    {
        Statement rows(db, sql::kRawEntitiesSql);
        rows.bindText(1, w);
        while (rows.step()) {
            const std::uint32_t id = columnU32(rows, 0);
            const std::string entity_type = dupeColumnText(rows, 1);
            const std::string name = dupeColumnText(rows, 2);
            const std::string metadata_json = dupeColumnText(rows, 4);
            graph_sqlite::upsertEntityFull(db, id, w, entity_type, name, columnConfidence(rows, 3),
                                           metadata_json);
            entity_ids.push_back(id);
            ++count;
        }
    }
    {
        Statement rows(db, sql::kRawAliasesSql);
        rows.bindText(1, w);
        while (rows.step()) {
            const std::uint32_t id = columnU32(rows, 0);
            const std::string term = dupeColumnText(rows, 1);
            refuseEntityOfAnotherWorkspace(db, id, w);
            graph_sqlite::insertEntityAlias(db, term, id, columnConfidence(rows, 2));
            ++count;
        }
    }
    {
        Statement rows(db, sql::kRawRelationsSql);
        rows.bindText(1, w);
        while (rows.step()) {
            const std::uint32_t id = columnU32(rows, 0);
            const std::string edge_type = dupeColumnText(rows, 1);
            const std::uint32_t source = columnU32(rows, 2);
            const std::uint32_t target = columnU32(rows, 3);
            // unixepoch() gives NULL for a text it cannot read: the bound is then absent.
            const std::optional<std::int64_t> valid_from = rows.columnOptionalInt64(4);
            const std::optional<std::int64_t> valid_to = rows.columnOptionalInt64(5);
            const float confidence = columnConfidence(rows, 6);
            const std::string metadata_json = dupeColumnText(rows, 7);
            graph_sqlite::assertRelationEndpointsInWorkspace(db, source, target, w);
            graph_sqlite::upsertRelationFull(db, id, w, edge_type, source, target, valid_from,
                                             valid_to, confidence, metadata_json);
            ++count;
        }
    }
    count += static_cast<std::uint64_t>(graph_sqlite::projectRelationProperties(db, w));

    if (document_table_id) {
        {
            Statement del(db, sql::kDeleteDocumentLinksSql);
            del.bindUint64(1, *document_table_id).bindText(2, w);
            del.stepDone();
        }
        Statement rows(db, sql::kRawDocumentLinksSql);
        rows.bindText(1, w);
        while (rows.step()) {
            const std::uint32_t entity = columnU32(rows, 0);
            const std::uint64_t doc = columnDocId(rows, 1);
            const std::optional<std::string> role = rows.columnOptionalText(2);
            refuseEntityOfAnotherWorkspace(db, entity, w);
            graph_sqlite::upsertEntityDocument(db, entity, doc, *document_table_id, role,
                                               columnConfidence(rows, 3));
            ++count;
        }
    }
    {
        {
            Statement del(db, sql::kDeleteChunkLinksSql);
            del.bindText(1, w);
            del.stepDone();
        }
        Statement rows(db, sql::kRawChunkLinksSql);
        rows.bindText(1, w);
        while (rows.step()) {
            const std::uint32_t entity = columnU32(rows, 0);
            const std::string collection_id = dupeColumnText(rows, 1);
            const std::uint64_t doc = columnDocId(rows, 2);
            const std::uint32_t chunk_index = columnU32(rows, 3);
            const std::optional<std::string> role = rows.columnOptionalText(4);
            refuseEntityOfAnotherWorkspace(db, entity, w);
            graph_sqlite::upsertEntityChunk(db, entity, w, collection_id, doc, chunk_index, role,
                                            columnConfidence(rows, 5), "{}");
            ++count;
        }
    }

    graph_sqlite::rebuildAdjacencyForWorkspace(db, w, entity_ids);
    // The raw entities are read in id order.
    followArtifactEntityRefs(db, w, artifact_refs, entity_ids);
    tx.commit();
    return count;
}

std::uint64_t Pipeline::reindexBm25(std::uint64_t table_id) const {
    const std::string& w = workspace();
    const std::string& c = collection();
    facet_sqlite::Transaction tx(db);
    std::uint64_t count = 0;
    {
        // One cache for the whole walk: the sync's statements are prepared and each language's
        // stopwords read once, not once per document.
        search_sqlite::SearchSyncCache cache(db);
        Statement rows(db, sql::kRawDocumentsSql);
        rows.bindText(1, w).bindText(2, c);
        while (rows.step()) {
            const std::uint64_t doc = columnDocId(rows, 0);
            const std::string content = dupeColumnText(rows, 1);
            const std::string language = dupeColumnText(rows, 2);
            search_sqlite::syncSearchDocumentIfTriggered(db, &cache, table_id, doc, content,
                                                         language);
            ++count;
        }
    }
    tx.commit();
    return count;
}

void flushFacetGroup(const Pipeline& pipeline, std::uint64_t table_id, std::uint64_t doc_id,
                     std::vector<FacetAssignment>& pending) {
    for (const FacetAssignment& assignment : pending) {
        facet_sqlite::queueFacetDelta(pipeline.db, table_id, assignment.facet_id,
                                      assignment.facet_value, doc_id, 1);
    }
    pending.clear();
}

std::uint64_t Pipeline::reindexFacets(std::uint64_t table_id) const {
    const std::string& w = workspace();
    const std::string& c = collection();
    Statement rows(db, sql::kRawDocumentAssignmentsSql);
    rows.bindText(1, w).bindText(2, c);
    facet_sqlite::Transaction tx(db);
    std::uint64_t count = 0;
    std::vector<FacetAssignment> pending;
    std::optional<std::uint64_t> current;
    while (rows.step()) {
        const std::uint64_t doc = columnDocId(rows, 0);
        std::string facet_name = dupeColumnText(rows, 1);
        const std::string dimension = dupeColumnText(rows, 2);
        std::string value = dupeColumnText(rows, 3);
        if (current && *current != doc) {
            flushFacetGroup(*this, table_id, *current, pending);
        }
        facet_name += '.';
        facet_name += dimension;
        std::uint32_t facet_id = 0;
        try {
            facet_id = facet_sqlite::loadFacetId(db, table_id, facet_name);
        } catch (const Failure& failure) {
            if (failure.code() != Error::MissingRow) {
                throw;
            }
            Statement next(db, sql::kNextFacetIdSql);
            next.bindUint64(1, table_id);
            next.stepRow();
            facet_id = columnU32(next, 0);
            facet_sqlite::upsertFacetDefinition(db, table_id, facet_id, facet_name);
        }
        pending.push_back(FacetAssignment{std::move(facet_name), std::move(value), facet_id});
        current = doc;
        ++count;
    }
    if (current) {
        flushFacetGroup(*this, table_id, *current, pending);
    }
    facet_sqlite::mergeDeltasSafe(db, table_id);
    tx.commit();
    return count;
}

} // namespace import_pipeline
