// One composite question over the three stores at once: which documents of a facet table carry
// every requested facet value (and how they spread over a facet's values), which entities lie
// within a few hops of start entities, and which of an agent's projections match a text, the
// workspace scope and the source references of the matched documents.
//
// The graph part runs over an in-memory snapshot of the whole graph taken when the runtime is
// created; later writes to the database are not seen. One thread; errors raise `Failure`.
#pragma once

#include "graph/graph_sqlite_adjacency.hpp"
#include "ontology/ontology_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "store/interfaces.hpp"
#include "store/roaring.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace query_executor {

namespace sql {

// Followed by one "?n" per document number, joined by ",", and ")".
inline constexpr std::string_view kSourceRefsPrefixSql =
    "SELECT COALESCE(source_ref, id) FROM agent_facts WHERE workspace_id = ?1 AND doc_id IN (";

} // namespace sql

// Document numbers looked up per source-reference statement.
inline constexpr std::size_t kSourceRefBatch = 500;

struct GraphQuery {
    std::vector<std::uint32_t> start_nodes;
    std::size_t max_hops = 0;
    interfaces::GraphEdgeFilter filter;
};

struct ProjectionQuery {
    std::string agent_id;
    std::string query;
    std::size_t limit = 0;
};

struct CompositeQuery {
    std::string workspace_id;
    std::string table_name;
    std::vector<interfaces::FacetValueFilter> filters;
    std::vector<std::string> count_facets;
    std::optional<GraphQuery> graph;
    std::optional<ProjectionQuery> projection;
};

// The question the demo fixture is written for.
CompositeQuery fixtureQuery();

struct FacetCountGroup {
    std::string facet_name;
    std::vector<interfaces::FacetCount> counts;
};

struct Result {
    std::string workspace_id;
    // Absent when no document matched.
    std::optional<roaring::Bitmap> documents;
    // Absent without a graph part.
    std::optional<roaring::Bitmap> reachable_nodes;
    std::vector<FacetCountGroup> facet_counts;
    // Empty without a projection part.
    std::vector<ontology_sqlite::ProjectionRecord> projections;
    // Distinct, ascending by bytes.
    std::vector<std::string> source_refs;
};

// The distinct COALESCE(source_ref, id) of the workspace's facts with these document numbers,
// ascending, one statement per `kSourceRefBatch` numbers. Raises MissingRow, StepFailed.
std::vector<std::string> loadSourceRefsForDocs(const facet_sqlite::Database& db,
                                               std::string_view workspace_id,
                                               const roaring::Bitmap& documents);

// Whether the projection passes the source filter: always without one, else its source_ref must
// equal one of the references.
bool matchesSourceRefs(const ontology_sqlite::ProjectionRecord& record,
                       std::span<const std::string> source_refs);

// The agent's live projections in the workspace scope whose content holds the text and whose
// source passes the filter, heaviest first then by id, at most `limit`.
std::vector<ontology_sqlite::ProjectionRecord>
materializeProjections(const facet_sqlite::Database& db, const ProjectionQuery& query,
                       std::string_view scope, std::span<const std::string> source_refs);

class Runtime {
  public:
    // Loads the whole graph into memory. The database must outlive the runtime.
    static Runtime init(const facet_sqlite::Database& db);

    Result execute() const { return execute(fixtureQuery()); }
    Result execute(const CompositeQuery& query) const;

  private:
    Runtime(const facet_sqlite::Database& db, graph_sqlite::InMemoryRuntime graph)
        : db_(&db), graph_(std::move(graph)) {}
    const facet_sqlite::Database* db_;
    graph_sqlite::InMemoryRuntime graph_;
};

} // namespace query_executor
