/*
 * Fuses two result lists by rank. Hits from both channels first go into one candidate map, which
 * must be filled before ranking starts; each channel is then sorted and numbered on its own, and
 * the weighted rank contributions are summed per document. Selection and final sort share one
 * comparison, so the cut and the output order agree.
 */
#include "search/hybrid_search.hpp"

#include "search/vector_distance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace hybrid_search {

using interfaces::HybridSearchMatch;

namespace {

// Lies below every finite score and fails `std::isfinite`, so a channel that did not report a
// document gives it no rank.
constexpr double kNoScore = -std::numeric_limits<double>::infinity();

void keepBest(double& stored, double reported) {
    if (stored == kNoScore || stored < reported) {
        stored = reported;
    }
}

} // namespace

bool rankEntryBefore(const RankEntry& a, const RankEntry& b) {
    if (a.score == b.score) {
        return a.doc_id < b.doc_id;
    }
    return a.score > b.score;
}

bool hybridWorse(const HybridSearchMatch& lhs, const HybridSearchMatch& rhs) {
    return hybridBetter(rhs, lhs);
}

void sortHybridMatches(std::span<HybridSearchMatch> matches) {
    std::stable_sort(matches.begin(), matches.end(), hybridBetter);
}

// `try_emplace` leaves an existing entry untouched, so scores already stored by the other channel
// survive.
CandidateScore& getOrPutCandidate(CandidateMap& candidates, std::uint64_t doc_id) {
    return candidates.try_emplace(doc_id, CandidateScore{kNoScore, kNoScore}).first->second;
}

void addBm25Hits(CandidateMap& candidates, std::span<const interfaces::DocScore> hits) {
    for (const interfaces::DocScore& hit : hits) {
        keepBest(getOrPutCandidate(candidates, hit.doc_id).bm25_score, hit.score);
    }
}

void addVectorHits(CandidateMap& candidates, std::span<const interfaces::VectorSearchMatch> hits) {
    for (const interfaces::VectorSearchMatch& hit : hits) {
        keepBest(getOrPutCandidate(candidates, hit.doc_id).vector_score, hit.similarity);
    }
}

// Ties still get distinct ranks: documents 7 and 3 at 0.9 and document 1 at 0.5 rank as 3 first, 7
// second, 1 third.
RankMap buildChannelRanks(const CandidateMap& candidates, Channel channel) {
    std::vector<RankEntry> entries;
    entries.reserve(candidates.size());
    for (const auto& [doc_id, scores] : candidates) {
        const double score = channel == Channel::bm25 ? scores.bm25_score : scores.vector_score;
        // Dropping NaN here also keeps the sort valid, since NaN has no consistent place in
        // `rankEntryBefore`.
        if (std::isfinite(score)) {
            entries.push_back({doc_id, score});
        }
    }
    std::stable_sort(entries.begin(), entries.end(), rankEntryBefore);
    RankMap ranks;
    ranks.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        ranks.emplace(entries[i].doc_id, i + 1);
    }
    return ranks;
}

double rrfContribution(const RankMap& ranks, std::uint64_t doc_id) {
    const auto found = ranks.find(doc_id);
    if (found == ranks.end()) {
        return 0.0;
    }
    return 1.0 / (kRrfK + static_cast<double>(found->second));
}

void insertTopHybridMatch(std::vector<HybridSearchMatch>& kept, const HybridSearchMatch& candidate,
                          std::size_t limit) {
    vector_distance::offerBoundedTop(kept, candidate, limit, hybridBetter);
}

// Ranks cover all candidates, before `limit` cuts anything. With weight 0.5, a document ranked
// first in BM25 and second in the vector channel scores 0.5 / 61 + 0.5 / 62, about 0.0163.
std::vector<HybridSearchMatch> fuseCandidatesRrf(const CandidateMap& candidates, std::size_t limit,
                                                 double vector_weight) {
    const RankMap bm25_ranks = buildChannelRanks(candidates, Channel::bm25);
    const RankMap vector_ranks = buildChannelRanks(candidates, Channel::vector);
    return bestFusedMatches(candidates, limit, [&](std::uint64_t doc_id, double, double) {
        return (1.0 - vector_weight) * rrfContribution(bm25_ranks, doc_id) +
               vector_weight * rrfContribution(vector_ranks, doc_id);
    });
}

} // namespace hybrid_search
