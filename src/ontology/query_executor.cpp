/*
 * Answers a composite query by passing the result of one store on to the next. Runtime::execute
 * first turns the facet filters into a document bitmap; that bitmap bounds the facet counts and
 * selects the facts whose source references are loaded, and those references in turn narrow the
 * projections. The graph part depends on none of this and walks the adjacency that Runtime::init
 * loaded. The filter step therefore has to come first and the projection step after the reference
 * lookup, while the other steps could change places.
 */
#include "ontology/query_executor.hpp"

#include "base/errors.hpp"
#include "base/text_hash.hpp"
#include "search/facet_sqlite_facets.hpp"
#include "search/facet_store.hpp"

#include <algorithm>
#include <unordered_set>

namespace query_executor {

using facet_sqlite::Database;
using facet_sqlite::Statement;

CompositeQuery fixtureQuery() {
    CompositeQuery query;
    query.workspace_id = "default";
    query.table_name = "docs_fixture";
    query.filters = {{"category", {"search"}}, {"region", {"eu"}}};
    query.count_facets = {"category"};
    GraphQuery graph;
    graph.start_nodes = {1};
    graph.max_hops = 2;
    graph.filter.edge_types = std::vector<std::string>{"works_for"};
    query.graph = std::move(graph);
    query.projection = ProjectionQuery{"agent-q", "Ada", 5};
    return query;
}

std::vector<std::string> loadSourceRefsForDocs(const Database& db, std::string_view workspace_id,
                                               const roaring::Bitmap& documents) {
    const std::vector<std::uint32_t> ids = documents.toArray();
    std::vector<std::string> refs;
    std::unordered_set<std::string, text_hash::Hash, std::equal_to<>> seen;
    // Batching bounds the number of parameters in one statement: 1200 documents are looked up as
    // 500, 500 and 200.
    for (std::size_t start = 0; start < ids.size(); start += kSourceRefBatch) {
        const std::size_t count = std::min(kSourceRefBatch, ids.size() - start);
        std::string text(sql::kSourceRefsPrefixSql);
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) {
                text += ',';
            }
            text += '?';
            // Parameter 1 is the workspace, so document i of the batch is parameter i + 2. A batch
            // of three ends the statement with "?2,?3,?4)". The binding loop below has to use the
            // same offset.
            text += std::to_string(i + 2);
        }
        text += ')';
        Statement stmt(db, text);
        stmt.bindText(1, workspace_id);
        for (std::size_t i = 0; i < count; ++i) {
            stmt.bindInt64(static_cast<int>(i + 2), ids[start + i]);
        }
        while (stmt.step()) {
            // COALESCE yields null here when a fact has neither a source_ref nor an id, so there
            // is nothing to name it by.
            if (stmt.columnIsNull(0)) {
                raise(Error::MissingRow, "fact without source reference or id");
            }
            std::string ref = stmt.columnText(0);
            // The set outlives the batches because facts of documents in different batches can
            // share a reference. insert copies the string, which leaves ref free to be moved into
            // the list.
            if (seen.insert(ref).second) {
                refs.push_back(std::move(ref));
            }
        }
    }
    // The statement has no ORDER BY and the rows arrive batch by batch, so the promised order is
    // made here.
    std::sort(refs.begin(), refs.end());
    return refs;
}

bool matchesSourceRefs(const ontology_sqlite::ProjectionRecord& record,
                       std::span<const std::string> source_refs) {
    // An empty list means no restriction. execute passes one when no document matched, and also
    // when the matched documents have no facts in the workspace.
    if (source_refs.empty()) {
        return true;
    }
    // Once there are references to compare with, a projection without a source_ref fails.
    return record.source_ref && std::find(source_refs.begin(), source_refs.end(),
                                          *record.source_ref) != source_refs.end();
}

std::vector<ontology_sqlite::ProjectionRecord>
materializeProjections(const Database& db, const ProjectionQuery& query, std::string_view scope,
                       std::span<const std::string> source_refs) {
    std::vector<ontology_sqlite::ProjectionRecord> kept;
    for (auto& record : ontology_sqlite::loadAgentProjections(db, query.agent_id)) {
        if ((record.status == "active" || record.status == "blocking") &&
            ontology_sqlite::matchesProjectionScope(
                record.scope ? std::optional<std::string_view>(*record.scope) : std::nullopt,
                scope) &&
            ontology_sqlite::matchesText(record.content, query.query) &&
            matchesSourceRefs(record, source_refs)) {
            kept.push_back(std::move(record));
        }
    }
    // Ranking has to come before the cut, so that the limit drops the lowest ranked records. A
    // limit of 0 leaves an empty result.
    ontology_sqlite::rankProjections(kept);
    if (kept.size() > query.limit) {
        kept.resize(query.limit);
    }
    return kept;
}

Runtime Runtime::init(const Database& db) {
    return Runtime(db, graph_sqlite::loadRuntime(db));
}

Result Runtime::execute(const CompositeQuery& query) const {
    Result result;
    result.workspace_id = query.workspace_id;
    facet_sqlite::Repository repository(*db_);
    // No filter matches nothing, as the facet layer has it; the counts then cover every document.
    result.documents = facet_store::filterDocuments(repository, query.table_name, query.filters);
    for (const std::string& facet : query.count_facets) {
        FacetCountGroup group;
        group.facet_name = facet;
        group.counts = facet_store::countFacetValues(
            repository, query.table_name, facet, result.documents ? &*result.documents : nullptr);
        result.facet_counts.push_back(std::move(group));
    }
    if (result.documents) {
        // Without matched documents source_refs stays empty, and the projection step below then
        // runs unfiltered by source.
        result.source_refs = loadSourceRefsForDocs(*db_, query.workspace_id, *result.documents);
    }
    if (query.graph) {
        result.reachable_nodes =
            graph_.kHops(query.graph->start_nodes, query.graph->max_hops, query.graph->filter);
    }
    if (query.projection) {
        // The workspace id doubles as the scope that projections are matched against.
        result.projections =
            materializeProjections(*db_, *query.projection, query.workspace_id, result.source_refs);
    }
    return result;
}

} // namespace query_executor
