// Plain records shared by the facet, search, graph and query code. Records only: no behaviour
// lives here, so every layer can include it without pulling in another layer's code.
#pragma once

#include "store/roaring.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace interfaces {

// ---------------------------------------------------------------------------------------------
// Graph

// Element type of GraphEdgeFilter::property_predicates. Carried by callers; no edge filter of the
// graph layer reads it.
struct RelationPropertyPredicate {};

// Which relations a graph walk may follow. Every member is optional; an absent member does not
// filter. A present but empty `edge_types` lets nothing through.
struct GraphEdgeFilter {
    std::optional<std::vector<std::string>> edge_types;
    std::optional<std::vector<std::string>> doc_types;
    std::optional<std::vector<std::string>> jurisdictions;
    std::optional<std::int64_t> after_unix_seconds;
    std::optional<std::int64_t> before_unix_seconds;
    std::optional<std::vector<RelationPropertyPredicate>> property_predicates;
    std::optional<std::string> sort_by_property;
    std::optional<float> confidence_min;
    std::optional<float> confidence_max;
};

// ---------------------------------------------------------------------------------------------
// Search

// One BM25 match. `score` is the negated FTS5 bm25 rank, so larger is better.
struct DocScore {
    std::uint64_t doc_id = 0;
    double score = 0.0;
};

// One embedding match. With the cosine metric `similarity` is the cosine of the two vectors and
// `distance` is 1 - `similarity`.
struct VectorSearchMatch {
    std::uint64_t doc_id = 0;
    double distance = 0.0;
    double similarity = 0.0;
};

// One match fused from the BM25 and the vector channel.
struct HybridSearchMatch {
    std::uint64_t doc_id = 0;
    double bm25_score = 0.0;
    double vector_score = 0.0;
    double combined_score = 0.0;
};

enum class VectorDistanceMetric : std::uint8_t { cosine = 0, l2 = 1, inner_product = 2 };

// A document for the in-memory search store. The texts are borrowed for the call; the store
// copies them.
struct UpsertDocumentRequest {
    std::uint64_t table_id = 0;
    std::uint64_t doc_id = 0;
    std::string_view content;
    std::string_view language;
};

// BM25 totals of one table.
struct CollectionStats {
    std::uint64_t total_documents = 0;
    double avg_document_length = 0.0;
};

// BM25 statistics of one document: tokens left after stopword removal, distinct terms among them.
struct DocumentStats {
    std::uint64_t doc_id = 0;
    std::uint32_t document_length = 0;
    std::uint32_t unique_terms = 0;
};

// The number of documents of one table that contain one term.
struct TermStat {
    std::uint64_t term_hash = 0;
    std::uint64_t document_frequency = 0;
};

// ---------------------------------------------------------------------------------------------
// Facets

// One faceted table. `chunk_bits` is the number of low document-id bits held inside one posting
// bitmap; the rest of the id is the chunk number.
struct FacetTableConfig {
    std::uint64_t table_id = 0;
    std::string schema_name;
    std::string table_name;
    std::uint8_t chunk_bits = 0;
};

// One node of a hierarchical facet. `children_bitmap` holds the child nodes' value ids; absent
// means the node has no children list at all, which is not the same as an empty one.
struct FacetValueNode {
    std::string facet_value;
    std::optional<roaring::Bitmap> children_bitmap;
    std::uint32_t value_id = 0;
    std::uint32_t facet_id = 0;
};

// One chunk of one value's posting list: the low parts of the chunk's documents.
struct FacetPosting {
    roaring::Bitmap bitmap;
    std::uint32_t chunk_id = 0;
};

// How many documents carry one value of one facet.
struct FacetCount {
    std::string facet_name;
    std::string facet_value;
    std::uint64_t cardinality = 0;
    std::uint32_t facet_id = 0;
};

// Selects the documents that carry at least one of `values` under the facet `facet_name`.
struct FacetValueFilter {
    std::string facet_name;
    std::vector<std::string> values;
};

// The read side of the facet tables, so that counting and filtering do not depend on where the
// facet data lives. Implementations are used on the thread that owns their storage. Every
// operation raises `Failure` on error; results are owned by the caller.
class FacetRepository {
  public:
    virtual ~FacetRepository() = default;

    // The table registered under `table_name`. Raises MissingRow for an unknown table.
    virtual FacetTableConfig getTableConfig(std::string_view table_name) = 0;
    // The id of a defined facet; nullopt when the table has no facet of that name.
    virtual std::optional<std::uint32_t> getFacetId(std::uint64_t table_id,
                                                    std::string_view facet_name) = 0;
    // The distinct values that have at least one posting, ascending in byte order.
    virtual std::vector<std::string> listFacetValues(std::uint64_t table_id,
                                                     std::uint32_t facet_id) = 0;
    // The value node of (facet, value); nullopt when there is none.
    virtual std::optional<FacetValueNode> getFacetValueNode(std::uint64_t table_id,
                                                            std::uint32_t facet_id,
                                                            std::string_view facet_value) = 0;
    // The child nodes of node `value_id`, ascending by value id; empty when the node is unknown
    // or has no children list.
    virtual std::vector<FacetValueNode> getFacetChildren(std::uint64_t table_id,
                                                         std::uint32_t value_id) = 0;
    // The postings of every value in `values`, value by value in the order given, each value's
    // chunks ascending.
    virtual std::vector<FacetPosting> getPostings(std::uint64_t table_id, std::uint32_t facet_id,
                                                  const std::vector<std::string>& values) = 0;

  protected:
    FacetRepository() = default;
    FacetRepository(const FacetRepository&) = default;
    FacetRepository& operator=(const FacetRepository&) = default;
};

} // namespace interfaces
