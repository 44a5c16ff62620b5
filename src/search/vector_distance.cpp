/*
 * Scores stored vectors against a query and keeps the best matches, using one comparison for both
 * the bounded heap and the final sort so that they agree on ties.
 */
#include "search/vector_distance.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vector_distance {

using interfaces::VectorSearchMatch;

bool lessThan(const VectorSearchMatch& lhs, const VectorSearchMatch& rhs) {
    if (lhs.similarity == rhs.similarity) {
        return lhs.doc_id < rhs.doc_id;
    }
    return lhs.similarity > rhs.similarity;
}

bool matchWorse(const VectorSearchMatch& lhs, const VectorSearchMatch& rhs) {
    return lessThan(rhs, lhs);
}

double cosineSimilarity(std::span<const float> query, std::span<const float> stored) {
    // The shorter length bounds the loop, so neither span is read past its end.
    const std::size_t n = std::min(query.size(), stored.size());
    double dot = 0.0;
    double nq = 0.0;
    double ns = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double q = query[i];
        const double s = stored[i];
        dot += q * s;
        nq += q * q;
        ns += s * s;
    }
    // Tested first because 0 / 0 would give NaN.
    if (nq == 0.0 || ns == 0.0) {
        return 0.0;
    }
    return dot / (std::sqrt(nq) * std::sqrt(ns));
}

void insertTopMatch(std::vector<VectorSearchMatch>& kept, const VectorSearchMatch& candidate,
                    std::size_t limit) {
    // NaN compares false both ways, which would break the strict order the heap relies on.
    if (std::isfinite(candidate.similarity)) {
        offerBoundedTop(kept, candidate, limit, lessThan);
    }
}

void sortMatches(std::span<VectorSearchMatch> matches) {
    std::stable_sort(matches.begin(), matches.end(), lessThan);
}

} // namespace vector_distance
