/*
 * Maps the splitter a profile recommends to a strategy, budgets and a fixed rationale, without
 * looking at the document text. `decide` reads the profile's two figures once, then the chosen row
 * of its switch merges them with its own defaults through `nonZeroOr` and `atLeast`. The legal
 * rows build on `legalFallbackOptions` and also set the flag that asks for the specialized
 * splitter.
 */
#include "documents/chunking_policy.hpp"

namespace chunking_policy {

namespace {

using corpus_profile::SplitterProfile;

// `max_chars` and `min_chars` are neighbours of one type, so swapped arguments would still
// compile; the order here also differs from the field order of Options.
chunker::Options options(chunker::Strategy strategy, std::uint32_t target_tokens,
                         std::uint64_t max_chars, std::uint64_t min_chars,
                         std::uint32_t overlap_tokens) noexcept {
    chunker::Options o;
    o.strategy = strategy;
    o.target_tokens = target_tokens;
    o.max_chars = max_chars;
    o.min_chars = min_chars;
    o.overlap_tokens = overlap_tokens;
    return o;
}

} // namespace

std::uint32_t nonZeroOr(std::uint32_t value, std::uint32_t fallback) noexcept {
    return value == 0 ? fallback : value;
}

std::uint64_t atLeast(std::uint64_t value, std::uint64_t minimum) noexcept {
    return value < minimum ? minimum : value;
}

chunker::Options legalFallbackOptions(std::uint32_t default_tokens,
                                      std::uint64_t default_max_chars) noexcept {
    return options(chunker::Strategy::structure_aware, default_tokens, default_max_chars, 64, 48);
}

ChunkingDecision decide(const corpus_profile::DocumentProfile& profile) {
    const std::uint32_t t = profile.target_tokens;
    const std::uint64_t m = profile.max_chars;
    // Until a case assigns them, the options are the defaults, fixed_token with target_tokens 0,
    // which `chunker::chunk` refuses. A new splitter value therefore needs its own case below.
    ChunkingDecision d;
    d.profile = profile.recommended_splitter;
    // The legal rows start from their shared defaults and take the profile's figures where the
    // profile gives larger ones.
    const auto legal = [&](std::uint32_t tokens, std::uint64_t max_chars) {
        chunker::Options o = legalFallbackOptions(tokens, max_chars);
        // Any non-zero token figure replaces the default, even a smaller one, while max_chars only
        // moves up: with defaults 512 and 4096, a profile giving 100 and 1000 yields 100 and 4096.
        o.target_tokens = nonZeroOr(t, tokens);
        o.max_chars = atLeast(m, max_chars);
        return o;
    };
    switch (profile.recommended_splitter) {
    case SplitterProfile::technical_structure:
        d.options = options(chunker::Strategy::structure_aware, nonZeroOr(t, 384), atLeast(m, 2048),
                            64, 32);
        d.rationale = "preserve headings, tables, code blocks, and lists";
        break;
    case SplitterProfile::legal_article:
        d.options = legal(512, 4096);
        d.requires_specialized_splitter = true;
        d.rationale = "split on legal article/clause boundaries with heading context";
        break;
    case SplitterProfile::legal_consolidated:
        d.options = legal(512, 4096);
        d.requires_specialized_splitter = true;
        d.rationale = "preserve current article text plus temporal/version metadata";
        break;
    // The floor is lower than in the other legal rows: a max_chars of 3500 is kept here but
    // becomes 4096 there.
    case SplitterProfile::legal_amendment:
        d.options = legal(384, 3072);
        d.requires_specialized_splitter = true;
        d.rationale = "keep amendment/repeal/replace operations as coherent chunks";
        break;
    case SplitterProfile::business_rule:
        d.options =
            options(chunker::Strategy::paragraph, nonZeroOr(t, 320), atLeast(m, 2048), 48, 24);
        d.rationale = "split around actor, condition, action, exception, and deadline blocks";
        break;
    case SplitterProfile::fallback_recursive:
        d.options = options(chunker::Strategy::recursive_character, nonZeroOr(t, 256),
                            atLeast(m, 2048), 32, 32);
        d.rationale = "unknown structure; use deterministic recursive fallback";
        break;
    }
    return d;
}

} // namespace chunking_policy
