// Plain records shared by the facet, search, graph and query code. Records only: no behaviour
// lives here, so every layer can include it without pulling in another layer's code.
#pragma once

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

} // namespace interfaces
