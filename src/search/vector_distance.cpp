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
    if (nq == 0.0 || ns == 0.0) {
        return 0.0;
    }
    return dot / (std::sqrt(nq) * std::sqrt(ns));
}

void insertTopMatch(std::vector<VectorSearchMatch>& kept, const VectorSearchMatch& candidate,
                    std::size_t limit) {
    if (!std::isfinite(candidate.similarity) || limit == 0) {
        return;
    }
    if (kept.size() < limit) {
        kept.push_back(candidate);
        std::size_t i = kept.size() - 1;
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (!lessThan(kept[parent], kept[i])) {
                break;
            }
            std::swap(kept[parent], kept[i]);
            i = parent;
        }
        return;
    }
    if (!lessThan(candidate, kept[0])) {
        return;
    }
    kept[0] = candidate;
    std::size_t i = 0;
    for (;;) {
        std::size_t worst = i;
        const std::size_t left = 2 * i + 1;
        const std::size_t right = left + 1;
        if (left < kept.size() && lessThan(kept[worst], kept[left])) {
            worst = left;
        }
        if (right < kept.size() && lessThan(kept[worst], kept[right])) {
            worst = right;
        }
        if (worst == i) {
            return;
        }
        std::swap(kept[i], kept[worst]);
        i = worst;
    }
}

void sortMatches(std::span<VectorSearchMatch> matches) {
    std::stable_sort(matches.begin(), matches.end(), lessThan);
}

} // namespace vector_distance
