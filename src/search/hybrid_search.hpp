// Weighted reciprocal-rank fusion of the BM25 and the vector channel: the candidate map that
// unites both channels' hits, each channel's ranks, the fused score and the bounded selection of
// the best fused matches. The selection (`bestFusedMatches`) also serves fusions with other
// scoring rules, so every fused list is cut and ordered the same way.
//
// Only ranks enter the fused score, so the two channels' raw scores (negated bm25 and cosine)
// never have to share a scale. Every order here is "higher score first, then smaller doc id", a
// total order for distinct ids, so results never depend on hash-map iteration order. Pure
// functions over caller-owned values; thread-safe.
#pragma once

#include "store/interfaces.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace hybrid_search {

// The fusion's rank offset: a channel's rank r contributes 1 / (60 + r).
inline constexpr double kRrfK = 60.0;

enum class Channel : std::uint8_t { bm25 = 0, vector = 1 };

// The best score a candidate got in each channel; negative infinity means none.
struct CandidateScore {
    double bm25_score;
    double vector_score;
};

struct RankEntry {
    std::uint64_t doc_id = 0;
    double score = 0.0;
};

using CandidateMap = std::unordered_map<std::uint64_t, CandidateScore>;
// Doc id -> 1-based rank within one channel.
using RankMap = std::unordered_map<std::uint64_t, std::size_t>;

// True when `a` comes before `b`: higher score, or equal score (0.0 equals -0.0) and smaller id.
bool rankEntryBefore(const RankEntry& a, const RankEntry& b);
// The same order over fused matches, by combined score. Inline: the fusions' selection compares
// through it for every candidate.
inline bool hybridBetter(const interfaces::HybridSearchMatch& lhs,
                         const interfaces::HybridSearchMatch& rhs) {
    if (lhs.combined_score == rhs.combined_score) {
        return lhs.doc_id < rhs.doc_id;
    }
    return lhs.combined_score > rhs.combined_score;
}
// `hybridBetter` with the arguments swapped.
bool hybridWorse(const interfaces::HybridSearchMatch& lhs,
                 const interfaces::HybridSearchMatch& rhs);
// Stable sort, best first.
void sortHybridMatches(std::span<interfaces::HybridSearchMatch> matches);

// The candidate of `doc_id`, created with both scores at negative infinity when new.
CandidateScore& getOrPutCandidate(CandidateMap& candidates, std::uint64_t doc_id);

// Adds one channel's hits: each candidate keeps the larger of its stored and the reported score.
void addBm25Hits(CandidateMap& candidates, std::span<const interfaces::DocScore> hits);
void addVectorHits(CandidateMap& candidates, std::span<const interfaces::VectorSearchMatch> hits);

// The ranks of every candidate whose score in `channel` is finite, by `rankEntryBefore`.
RankMap buildChannelRanks(const CandidateMap& candidates, Channel channel);

// 1 / (60 + rank) when `doc_id` is ranked in the channel, else 0.
double rrfContribution(const RankMap& ranks, std::uint64_t doc_id);

// Offers one fused match to `kept`, a heap of at most `limit` matches with the worst at its root;
// once full, a candidate replaces the root only when it is strictly better. `limit` 0 keeps none.
void insertTopHybridMatch(std::vector<interfaces::HybridSearchMatch>& kept,
                          const interfaces::HybridSearchMatch& candidate, std::size_t limit);

// The fused match of every entry of `scores` (a map from doc id to an entry with `bm25_score` and
// `vector_score`), the best `limit` of them by `hybridBetter`, best first. A match reports the
// entry's channel scores b and v, each 0 where not finite, and the combined score
// `combine(doc_id, b, v)`, 0 where not finite. The scoring rule is the caller's; the map's
// iteration order never shows in the result.
template <typename ScoreMap, typename Combine>
std::vector<interfaces::HybridSearchMatch> bestFusedMatches(const ScoreMap& scores,
                                                            std::size_t limit, Combine combine) {
    const auto finite_or_zero = [](double value) { return std::isfinite(value) ? value : 0.0; };
    // The bounded selection and the one sort the search route is specified with serve every
    // fusion, so every fused list is cut and ordered by the same steps.
    std::vector<interfaces::HybridSearchMatch> kept;
    kept.reserve(std::min(limit, scores.size()));
    for (const auto& [doc_id, entry] : scores) {
        const double b = finite_or_zero(entry.bm25_score);
        const double v = finite_or_zero(entry.vector_score);
        insertTopHybridMatch(kept, {doc_id, b, v, finite_or_zero(combine(doc_id, b, v))}, limit);
    }
    sortHybridMatches(kept);
    return kept;
}

// The best `limit` candidates, best first, each with combined score
// (1 - w) * bm25 contribution + w * vector contribution. A non-finite combined, BM25 or vector
// score is reported as 0, so a document one channel did not find reports 0 there.
std::vector<interfaces::HybridSearchMatch>
fuseCandidatesRrf(const CandidateMap& candidates, std::size_t limit, double vector_weight);

} // namespace hybrid_search
