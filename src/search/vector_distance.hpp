// The exact vector channel's arithmetic: cosine similarity over stored binary32 embeddings, the
// best-first order of vector matches and the bounded top-K selection that keeps the K best matches
// of a full scan.
//
// The order is total for distinct document ids (similarity descending, then doc id ascending), so
// the kept set and its final order never depend on the order rows were read in. Pure functions;
// thread-safe.
#pragma once

#include "store/interfaces.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace vector_distance {

// True when `lhs` comes before `rhs`: higher similarity, or equal similarity (0.0 equals -0.0)
// and the smaller doc id. A NaN similarity never comes before anything.
bool lessThan(const interfaces::VectorSearchMatch& lhs, const interfaces::VectorSearchMatch& rhs);

// `lessThan` with the arguments swapped: true when `lhs` comes after `rhs`.
bool matchWorse(const interfaces::VectorSearchMatch& lhs, const interfaces::VectorSearchMatch& rhs);

// Cosine similarity of two vectors of equal length. Every component is widened to a double and
// the three sums (dot product and both squared norms) run in index order, so the digits are the
// same on every build that keeps IEEE semantics. A vector of norm 0 gives 0; a NaN or infinite
// component gives a non-finite result.
double cosineSimilarity(std::span<const float> query, std::span<const float> stored);

// Offers `candidate` to `kept`, a heap of at most `limit` entries whose root is the worst kept one
// by the strict order `before` (true when the first comes before the second); once full, the
// candidate replaces the root only when it comes strictly before it. The best `limit` entries
// offered are kept whatever the order of offering, since `before` is total.
template <typename T, typename Before>
void offerBoundedTop(std::vector<T>& kept, const T& candidate, std::size_t limit, Before before) {
    if (limit == 0) {
        return;
    }
    if (kept.size() < limit) {
        kept.push_back(candidate);
        std::push_heap(kept.begin(), kept.end(), before);
        return;
    }
    if (!before(candidate, kept.front())) {
        return;
    }
    std::pop_heap(kept.begin(), kept.end(), before);
    kept.back() = candidate;
    std::push_heap(kept.begin(), kept.end(), before);
}

// Offers one candidate to `kept`, a heap of at most `limit` matches whose root is the worst kept
// one. A candidate with a non-finite similarity is dropped; once full, a candidate replaces the
// root only when it comes strictly before it. `limit` 0 keeps nothing.
void insertTopMatch(std::vector<interfaces::VectorSearchMatch>& kept,
                    const interfaces::VectorSearchMatch& candidate, std::size_t limit);

// Sorts best first by `lessThan` (stable).
void sortMatches(std::span<interfaces::VectorSearchMatch> matches);

} // namespace vector_distance
