// Scoring a corpus-evaluation case: which chunk meets an expectation, the chunk ratio, the
// profile comparison and the overall mean.
#include "documents/corpus_eval.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corpus_eval_score_test {
namespace {

using corpus_eval::ChunkExpectation;

chunker::Chunk chunk(std::string_view content, std::string_view strategy, std::uint32_t index) {
    chunker::Chunk c;
    c.content = content;
    c.strategy = strategy;
    c.index = index;
    return c;
}

TEST(CorpusEvalScore, MatchingNeedsTextAndStrategyInTheSameChunk) {
    const std::vector<chunker::Chunk> chunks = {chunk("# A\ntext one", "structure_aware", 0),
                                                chunk("Article 2\nFees", "legal_article", 1)};
    struct Case {
        ChunkExpectation expected;
        int chunk_index; // -1: no match
    };
    const Case cases[] = {
        {{"text one", std::nullopt}, 0},
        {{"Fees", "legal_article"}, 1},
        {{"Fees", "structure_aware"}, -1}, // the text occurs, but in a chunk of another strategy
        {{"text one", "paragraph"}, -1},
        {{"Text one", std::nullopt}, -1},     // case-sensitive
        {{"one\nArticle", std::nullopt}, -1}, // never across two chunks
        {{"", std::nullopt}, 0},
        {{"Fees", ""}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.contains + "/" + c.expected.strategy.value_or("<none>"));
        const chunker::Chunk* found = corpus_eval::findMatchingChunk(chunks, c.expected);
        if (c.chunk_index < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->index, static_cast<std::uint32_t>(c.chunk_index));
        }
    }
    const std::vector<ChunkExpectation> four = {cases[0].expected, cases[1].expected,
                                                cases[6].expected, cases[3].expected};
    const corpus_eval::ChunkScore score = corpus_eval::scoreChunks(chunks, four);
    EXPECT_EQ(score.matched, 3U);
    EXPECT_EQ(score.total, 4U);
    EXPECT_EQ(score.ratio(), 0.75);
}

// An expectation that almost occurs at every position of a chunk (a long run of one letter against
// a longer run of it) must not cost the product of their lengths: a case's document and its
// expectations may each be many megabytes.
TEST(CorpusEvalScore, NearMissesCostTheirLengthsNotTheirProduct) {
    const auto seconds = [](std::size_t n) {
        const std::string text(4 * n, 'a');
        const std::vector<chunker::Chunk> chunks = {chunk(text, "paragraph", 0)};
        const std::vector<ChunkExpectation> expectations = {
            {std::string(n, 'a') + "b", std::nullopt}};
        corpus_eval::ChunkScore score;
        const double spent = test_support::threadCpuSeconds(
            [&] { score = corpus_eval::scoreChunks(chunks, expectations); });
        EXPECT_EQ(score.matched, 0U);
        return spent;
    };
    EXPECT_LT(test_support::cpuGrowth(seconds, 4000, 8), 24.0)
        << "a near miss is searched in quadratic time";
}

TEST(CorpusEvalScore, OverallIsTheMeanOfThePartsThatScore) {
    struct Case {
        corpus_eval::EvalSummary summary;
        double chunk_ratio;
        double overall;
    };
    const Case cases[] = {
        {{{6, 6}, {3, 4}}, 0.75, 0.875},
        {{{6, 6}, {0, 0}}, 0.0, 1.0}, // no expectation: the profile alone
        {{{6, 6}, {0, 2}}, 0.0, 0.5},
        {{{3, 6}, {1, 1}}, 1.0, 0.75},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.summary.chunks.ratio(), c.chunk_ratio);
        EXPECT_EQ(c.summary.overall(), c.overall);
    }
}

TEST(CorpusEvalScore, SixProfileFieldsAreCompared) {
    corpus_profile::DocumentProfile expected;
    expected.document_kind = corpus_profile::DocumentKind::technical;
    expected.recommended_splitter = corpus_profile::SplitterProfile::technical_structure;
    expected.language = "en";
    const std::vector<chunker::Chunk> none;
    const std::vector<ChunkExpectation> no_expectations;
    corpus_eval::EvalSummary same =
        corpus_eval::summarize(expected, expected, none, no_expectations);
    EXPECT_EQ(same.profile.matched, 6U);
    EXPECT_EQ(same.profile.total, 6U);
    EXPECT_EQ(same.overall(), 1.0);

    corpus_profile::DocumentProfile other = expected;
    other.language = "fr";
    other.temporal_model = corpus_profile::TemporalModel::amended;
    other.risks = {"ignored"};
    const corpus_eval::EvalSummary differs =
        corpus_eval::summarize(expected, other, none, no_expectations);
    EXPECT_EQ(differs.profile.matched, 4U);
    EXPECT_EQ(differs.profile.total, 6U);
}

} // namespace
} // namespace corpus_eval_score_test
