#include "bundles/import_pipeline.hpp"

#include "base/errors.hpp"
#include "graph/graph_sqlite.hpp"
#include "search/facet_sqlite_facets.hpp"
#include "search/search_sqlite.hpp"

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

} // namespace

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
