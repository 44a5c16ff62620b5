// The result orders and the reciprocal-rank fusion of hybrid search.
#include "search/hybrid_search.hpp"
#include "search/vector_distance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace hybrid_search_test {
namespace {

using hybrid_search::CandidateMap;
using hybrid_search::RankEntry;
using interfaces::HybridSearchMatch;
using interfaces::VectorSearchMatch;

// Used as scores and weights to reach the rules for non-finite values; negative infinity also
// marks a channel in which a candidate has no score.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One case for all three orders: (score, id) against (score, id), and which comes first.
struct OrderCase {
    // Both flags are false when neither side comes first: the same score with the same id, or a
    // NaN score on either side.
    double score_a;
    std::uint64_t id_a;
    double score_b;
    std::uint64_t id_b;
    bool a_first;
    bool b_first;
};

TEST(ResultOrders, HigherScoreFirstThenSmallerId) {
    const double one = 0.5;
    // The next double above 0.5. It must beat 0.5 in spite of its larger id, so scores are
    // compared exactly and without a tolerance.
    const double next = std::nextafter(one, 1.0);
    // Mirrored pairs check that swapping the sides swaps the answer. Positive and negative zero
    // count as a tie, so there the smaller id wins.
    const OrderCase cases[] = {
        {0.75, 9, 0.5, 1, true, false},  {0.5, 1, 0.75, 9, false, true},
        {0.3, 7, 0.3, 3, false, true},   {0.3, 3, 0.3, 7, true, false},
        {0.0, 8, -0.0, 2, false, true},  {-0.0, 2, 0.0, 8, true, false},
        {next, 9, one, 1, true, false},  {one, 1, next, 9, false, true},
        {0.3, 5, 0.3, 5, false, false},  {kNaN, 1, 0.5, 2, false, false},
        {0.5, 1, kNaN, 2, false, false},
    };
    for (const OrderCase& c : cases) {
        const VectorSearchMatch va{c.id_a, 1 - c.score_a, c.score_a};
        const VectorSearchMatch vb{c.id_b, 1 - c.score_b, c.score_b};
        const RankEntry ra{c.id_a, c.score_a};
        const RankEntry rb{c.id_b, c.score_b};
        // The other scores are set against the order so that they cannot decide it.
        const HybridSearchMatch ha{c.id_a, -c.score_a, -c.score_a, c.score_a};
        const HybridSearchMatch hb{c.id_b, 100, 100, c.score_b};
        const auto where = ::testing::Message()
                           << c.score_a << "/" << c.id_a << " vs " << c.score_b << "/" << c.id_b;
        EXPECT_EQ(vector_distance::lessThan(va, vb), c.a_first) << where;
        // The "worse" forms get their arguments swapped: b is worse than a exactly when a comes
        // before b. With NaN or identical entries both directions must be false, which is why each
        // order is also asked the other way round.
        EXPECT_EQ(vector_distance::matchWorse(vb, va), c.a_first) << where;
        EXPECT_EQ(vector_distance::lessThan(vb, va), c.b_first) << where;
        EXPECT_EQ(hybrid_search::rankEntryBefore(ra, rb), c.a_first) << where;
        EXPECT_EQ(hybrid_search::rankEntryBefore(rb, ra), c.b_first) << where;
        EXPECT_EQ(hybrid_search::hybridBetter(ha, hb), c.a_first) << where;
        EXPECT_EQ(hybrid_search::hybridWorse(hb, ha), c.a_first) << where;
        EXPECT_EQ(hybrid_search::hybridBetter(hb, ha), c.b_first) << where;
    }
}

TEST(ResultOrders, SortsAreStableAndLeaveShortListsAlone) {
    // Empty and single-element lists go through unchanged.
    std::vector<HybridSearchMatch> empty;
    hybrid_search::sortHybridMatches(empty);
    EXPECT_TRUE(empty.empty());
    std::vector<HybridSearchMatch> one{{5, 1, 2, 3}};
    hybrid_search::sortHybridMatches(one);
    EXPECT_EQ(one[0].doc_id, 5U);
    // Doc 3 has by far the highest channel scores but ranks by its combined 0.1. It follows doc 1
    // with 0.2 and precedes doc 7 on the smaller id. Docs 2 and 4 tie because -0.0 equals 0.0.
    std::vector<HybridSearchMatch> list{
        {7, 0, 0, 0.1}, {3, 9, 9, 0.1}, {1, 0, 0, 0.2}, {2, 0, 0, -0.0}, {4, 0, 0, 0.0}};
    hybrid_search::sortHybridMatches(list);
    std::vector<std::uint64_t> order;
    for (const auto& m : list) {
        order.push_back(m.doc_id);
    }
    EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 3, 7, 2, 4}));
}

TEST(Fusion, ReciprocalRanksWeightedByChannel) {
    CandidateMap candidates;
    // Doc 100 is first by BM25 and second by vector; doc 101 is only a vector hit, first.
    hybrid_search::addBm25Hits(candidates, std::vector<interfaces::DocScore>{{100, 1.5}});
    hybrid_search::addVectorHits(candidates,
                                 std::vector<VectorSearchMatch>{{101, 0, 1.0}, {100, 1, 0.0}});
    // A rank r contributes 1 / (60 + r), scaled by the channel's share. Doc 100 gets 0.5 / 61 +
    // 0.5 / 62, about 0.0163, and doc 101 gets 0.5 / 61, about 0.0082. Doc 100's vector score of
    // 0.0 is still a real hit and earns rank 2.
    const auto fused = hybrid_search::fuseCandidatesRrf(candidates, 2, 0.5);
    ASSERT_EQ(fused.size(), 2U);
    EXPECT_EQ(fused[0].doc_id, 100U);
    EXPECT_EQ(fused[0].combined_score, 0.5 / 61 + 0.5 / 62);
    EXPECT_EQ(fused[0].bm25_score, 1.5);
    EXPECT_EQ(fused[0].vector_score, 0.0);
    EXPECT_EQ(fused[1].doc_id, 101U);
    EXPECT_EQ(fused[1].combined_score, 0.5 / 61);
    // A channel without a hit is held as negative infinity in the candidates and has to be
    // reported as 0.
    EXPECT_EQ(fused[1].bm25_score, 0.0); // never negative infinity
    EXPECT_EQ(fused[1].vector_score, 1.0);

    // The weight is the vector share and BM25 gets the remainder. At 0 doc 101 scores nothing, and
    // at 1 it overtakes doc 100 with 1 / 61 against 1 / 62.
    const struct {
        double weight;
        double doc100;
        double doc101;
    } weights[] = {
        {0.0, 1.0 / 61, 0.0}, {1.0, 1.0 / 62, 1.0 / 61}, {0.25, 0.75 / 61 + 0.25 / 62, 0.25 / 61}};
    for (const auto& w : weights) {
        // Expected values are picked by doc id, not by position, because the order changes with
        // the weight.
        for (const auto& m : hybrid_search::fuseCandidatesRrf(candidates, 5, w.weight)) {
            EXPECT_EQ(m.combined_score, m.doc_id == 100 ? w.doc100 : w.doc101) << w.weight;
        }
    }
    // A NaN weight makes every combined score 0, so ids decide.
    const auto nan_fused = hybrid_search::fuseCandidatesRrf(candidates, 5, kNaN);
    ASSERT_EQ(nan_fused.size(), 2U);
    EXPECT_EQ(nan_fused[0].doc_id, 100U);
    EXPECT_EQ(nan_fused[0].combined_score, 0.0);
}

TEST(Fusion, ChannelScoresKeepTheBestAndRanksSkipNonFiniteScores) {
    CandidateMap candidates;
    // Doc 1 arrives three times with its best score in the middle, so keeping either the first or
    // the last would fail. Docs 2 and 3 carry scores that cannot be ranked.
    hybrid_search::addBm25Hits(candidates,
                               std::vector<interfaces::DocScore>{
                                   {1, 0.5}, {1, 2.0}, {1, 1.0}, {2, kNaN}, {3, kInf}, {4, 0.7}});
    EXPECT_EQ(candidates.at(1).bm25_score, 2.0);
    EXPECT_EQ(candidates.at(1).vector_score, -kInf);
    const auto ranks = hybrid_search::buildChannelRanks(candidates, hybrid_search::Channel::bm25);
    // Only docs 1 and 4 are ranked. Doc 4 is second with 0.7: the infinite score of doc 3 neither
    // takes the top rank nor leaves a gap.
    EXPECT_EQ(ranks.size(), 2U);
    EXPECT_EQ(ranks.at(1), 1U);
    EXPECT_EQ(ranks.at(4), 2U);
    EXPECT_EQ(hybrid_search::rrfContribution(ranks, 4), 1.0 / 62);
    // A document without a rank contributes 0, so callers need no check of their own.
    EXPECT_EQ(hybrid_search::rrfContribution(ranks, 2), 0.0);
    // No vector hits were added, so each candidate still has negative infinity there and none is
    // ranked.
    EXPECT_TRUE(
        hybrid_search::buildChannelRanks(candidates, hybrid_search::Channel::vector).empty());
    for (const auto& m : hybrid_search::fuseCandidatesRrf(candidates, 10, 0.5)) {
        EXPECT_TRUE(std::isfinite(m.bm25_score) && std::isfinite(m.vector_score)) << m.doc_id;
        if (m.doc_id == 2 || m.doc_id == 3) {
            EXPECT_EQ(m.bm25_score, 0.0);
            EXPECT_EQ(m.combined_score, 0.0);
        }
    }
}

// The selection every fusion shares, under a rule of the caller's own: the rule sees the reported
// channel scores (a non-finite one as 0), a non-finite combined score counts as 0, equal scores
// go by doc id and the cut keeps the best.
TEST(Fusion, BestFusedMatchesCutsAndOrdersUnderAnyRule) {
    // A type of the test's own in a plain std::map, which shows that the selection is not tied to
    // CandidateMap.
    struct Entry {
        double bm25_score;
        double vector_score;
    };
    // With non-finite scores read as 0, the sums are 1 for doc 9, 2 for doc 3, 1 for doc 5, 0 for
    // doc 7 and 1 for doc 4.
    const std::map<std::uint64_t, Entry> scores = {
        {9, {1.0, 0.0}}, {3, {kNaN, 2.0}}, {5, {1.0, -kInf}}, {7, {kInf, kNaN}}, {4, {0.5, 0.5}}};
    const auto ids = [](const std::vector<HybridSearchMatch>& matches) {
        std::vector<std::uint64_t> out;
        for (const auto& m : matches) {
            out.push_back(m.doc_id);
        }
        return out;
    };
    const auto sum = [](std::uint64_t, double b, double v) { return b + v; };
    // The limit of 4 drops doc 7, the lowest sum, and the three sums of 1 are ordered by id: 4, 5,
    // 9.
    const auto fused = hybrid_search::bestFusedMatches(scores, 4, sum);
    EXPECT_EQ(ids(fused), (std::vector<std::uint64_t>{3, 4, 5, 9}));
    EXPECT_EQ(fused[0].bm25_score, 0.0);
    EXPECT_EQ(fused[0].combined_score, 2.0);
    EXPECT_EQ(fused[2].vector_score, 0.0);
    // A limit above the number of candidates returns them all, and a limit of 0 returns none.
    EXPECT_EQ(ids(hybrid_search::bestFusedMatches(scores, 10, sum)),
              (std::vector<std::uint64_t>{3, 4, 5, 9, 7}));
    EXPECT_TRUE(hybrid_search::bestFusedMatches(scores, 0, sum).empty());

    // Here the rule itself returns the non-finite values. Doc 7 would come first if its infinity
    // were kept; as 0 it falls behind the 1.0 scores and ties with doc 3.
    const auto nan_for_three = [](std::uint64_t doc, double, double) {
        return doc == 3 ? kNaN : doc == 7 ? kInf : 1.0;
    };
    const auto zeroed = hybrid_search::bestFusedMatches(scores, 10, nan_for_three);
    EXPECT_EQ(ids(zeroed), (std::vector<std::uint64_t>{4, 5, 9, 3, 7}));
    EXPECT_EQ(zeroed[3].combined_score, 0.0);
    EXPECT_EQ(zeroed[4].combined_score, 0.0);
}

// The fused top-`limit` equals a brute-force sort of all candidates, whatever the order in which
// hits arrive and candidates are inserted, ties included.
TEST(Fusion, TopLimitEqualsABruteForceSortWhateverTheOrder) {
    // The fixed seed makes the rounds repeatable, and the round number in the messages identifies
    // a failing one.
    std::mt19937 rng(5);
    for (int round = 0; round < 150; ++round) {
        const std::size_t n = 1 + rng() % 30;
        std::vector<interfaces::DocScore> bm25;
        std::vector<VectorSearchMatch> vec;
        for (std::uint64_t doc = 0; doc < n; ++doc) {
            if (rng() % 3 != 0) {
                // Multiplying by 7 modulo 101 keeps ids distinct for fewer than 101 documents but
                // not ascending: 14 becomes 98 and 15 becomes 4. Drawing from only four scores
                // makes ties frequent. A document may miss one channel or both.
                bm25.push_back({doc * 7 % 101, static_cast<double>(rng() % 4)});
            }
            if (rng() % 3 != 0) {
                const double s = static_cast<double>(rng() % 4) / 4;
                vec.push_back({doc * 7 % 101, 1 - s, s});
            }
        }
        std::shuffle(bm25.begin(), bm25.end(), rng);
        std::shuffle(vec.begin(), vec.end(), rng);
        CandidateMap candidates;
        hybrid_search::addBm25Hits(candidates, bm25);
        hybrid_search::addVectorHits(candidates, vec);
        const double weight = static_cast<double>(rng() % 5) / 4;
        const std::size_t limit = 1 + rng() % 8;
        // Brute force: rank each channel by sorting, fuse everything, sort, cut.
        const auto brute_ranks = [&](bool vector) {
            std::vector<RankEntry> entries;
            for (const auto& [doc, s] : candidates) {
                const double score = vector ? s.vector_score : s.bm25_score;
                // Leaves out candidates that have no hit in this channel. It also keeps NaN away
                // from std::sort, whose comparator must be a consistent ordering.
                if (std::isfinite(score)) {
                    entries.push_back({doc, score});
                }
            }
            std::sort(entries.begin(), entries.end(), hybrid_search::rankEntryBefore);
            std::map<std::uint64_t, double> contribution;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                contribution[entries[i].doc_id] = 1.0 / (60.0 + static_cast<double>(i + 1));
            }
            return contribution;
        };
        // Not const, because operator[] below inserts 0 for a document that has no rank in the
        // channel.
        auto b = brute_ranks(false);
        auto v = brute_ranks(true);
        std::vector<HybridSearchMatch> expected;
        for (const auto& [doc, s] : candidates) {
            // The channel scores can stay 0, since hybridBetter looks only at the combined score
            // and the id. The combined scores are compared for exact equality below, so
            // rearranging this sum could change the last bit and fail the test.
            expected.push_back({doc, 0, 0, (1 - weight) * b[doc] + weight * v[doc]});
        }
        std::sort(expected.begin(), expected.end(), hybrid_search::hybridBetter);
        // The minimum matters: resizing to a larger limit would append empty matches.
        expected.resize(std::min(limit, expected.size()));
        const auto fused = hybrid_search::fuseCandidatesRrf(candidates, limit, weight);
        // Stops here on a size mismatch, since the loop below indexes both lists.
        ASSERT_EQ(fused.size(), expected.size()) << round;
        for (std::size_t i = 0; i < fused.size(); ++i) {
            EXPECT_EQ(fused[i].doc_id, expected[i].doc_id) << round << " at " << i;
            EXPECT_EQ(fused[i].combined_score, expected[i].combined_score) << round;
        }
    }
}

} // namespace
} // namespace hybrid_search_test
