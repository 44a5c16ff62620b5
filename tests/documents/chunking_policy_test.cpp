// The chunking policy over every splitter: strategy, budgets (the profile's figures honoured but
// never below the splitter's floor), whether the legal chunker is needed and the rationale.
#include "documents/chunking_policy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace chunking_policy_test {
namespace {

using chunker::Strategy;
using corpus_profile::SplitterProfile;

// The first three fields are the input profile; the rest is the decision expected from it. The two
// token and two character figures are separate so that a row shows whether a budget was kept or
// replaced.
struct Case {
    SplitterProfile splitter;
    std::uint32_t target_tokens;
    std::size_t max_chars;
    Strategy strategy;
    std::uint32_t expected_tokens;
    std::size_t expected_max_chars;
    std::size_t min_chars;
    std::uint32_t overlap;
    bool specialised;
    std::string_view rationale;
};

TEST(ChunkingPolicy, DecideOverEverySplitter) {
    // The two budgets follow different rules. A target of 0 takes the splitter's default, yet any
    // other value is kept, even 1. A maximum below the floor is raised: for legal_amendment 1000
    // becomes 3072, while 3073 stays.
    const Case cases[] = {
        {SplitterProfile::technical_structure, 0, 0, Strategy::structure_aware, 384, 2048, 64, 32,
         false, "preserve headings, tables, code blocks, and lists"},
        {SplitterProfile::technical_structure, 100, 9000, Strategy::structure_aware, 100, 9000, 64,
         32, false, "preserve headings, tables, code blocks, and lists"},
        {SplitterProfile::legal_article, 0, 1000, Strategy::structure_aware, 512, 4096, 64, 48,
         true, "split on legal article/clause boundaries with heading context"},
        {SplitterProfile::legal_consolidated, 700, 9000, Strategy::structure_aware, 700, 9000, 64,
         48, true, "preserve current article text plus temporal/version metadata"},
        {SplitterProfile::legal_amendment, 0, 1000, Strategy::structure_aware, 384, 3072, 64, 48,
         true, "keep amendment/repeal/replace operations as coherent chunks"},
        {SplitterProfile::legal_amendment, 300, 3073, Strategy::structure_aware, 300, 3073, 64, 48,
         true, "keep amendment/repeal/replace operations as coherent chunks"},
        {SplitterProfile::business_rule, 0, 1000, Strategy::paragraph, 320, 2048, 48, 24, false,
         "split around actor, condition, action, exception, and deadline blocks"},
        {SplitterProfile::fallback_recursive, 0, 1000, Strategy::recursive_character, 256, 2048, 32,
         32, false, "unknown structure; use deterministic recursive fallback"},
        {SplitterProfile::fallback_recursive, 1, 2049, Strategy::recursive_character, 1, 2049, 32,
         32, false, "unknown structure; use deterministic recursive fallback"},
    };
    for (const Case& c : cases) {
        // Splitters recur with different budgets, so the trace names the inputs as well.
        SCOPED_TRACE(std::string(corpus_profile::name(c.splitter)) +
                     " t=" + std::to_string(c.target_tokens) + " m=" + std::to_string(c.max_chars));
        // Fields not set below keep their defaults, so the decision is tested on these three
        // inputs alone.
        corpus_profile::DocumentProfile profile;
        profile.recommended_splitter = c.splitter;
        profile.target_tokens = c.target_tokens;
        profile.max_chars = c.max_chars;
        const auto d = chunking_policy::decide(profile);
        EXPECT_EQ(d.profile, c.splitter);
        EXPECT_EQ(d.options.strategy, c.strategy);
        EXPECT_EQ(d.options.target_tokens, c.expected_tokens);
        EXPECT_EQ(d.options.max_chars, c.expected_max_chars);
        EXPECT_EQ(d.options.min_chars, c.min_chars);
        EXPECT_EQ(d.options.overlap_tokens, c.overlap);
        // The legal rows share structure_aware with technical_structure, so the strategy cannot
        // tell them apart; this flag does.
        EXPECT_EQ(d.requires_specialized_splitter, c.specialised);
        EXPECT_EQ(d.rationale, c.rationale);
    }
}

TEST(ChunkingPolicy, Helpers) {
    // Zero means "not given" and selects the second argument; any other value wins, even when
    // smaller, as 3 against 7.
    EXPECT_EQ(chunking_policy::nonZeroOr(0, 7), 7U);
    EXPECT_EQ(chunking_policy::nonZeroOr(3, 7), 3U);
    EXPECT_EQ(chunking_policy::atLeast(5, 9), 9U);
    // The largest value comes back unchanged, so the floor is applied by comparison and nothing
    // can overflow.
    EXPECT_EQ(chunking_policy::atLeast(UINT64_MAX, 9), UINT64_MAX);
    // Only the target and the maximum are passed in. The minimum of 64 and the overlap of 48 are
    // supplied by the helper and match the legal rows of the table above.
    const auto legal = chunking_policy::legalFallbackOptions(384, 3072);
    EXPECT_EQ(legal.strategy, Strategy::structure_aware);
    EXPECT_EQ(legal.target_tokens, 384U);
    EXPECT_EQ(legal.max_chars, 3072U);
    EXPECT_EQ(legal.min_chars, 64U);
    EXPECT_EQ(legal.overlap_tokens, 48U);
}

} // namespace
} // namespace chunking_policy_test
