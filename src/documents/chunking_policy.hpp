// The chunking policy: which chunker, with which budget, a profiled document is cut by. It turns
// the splitter a document profile recommends into chunker options and says whether the legal
// chunker must do the cutting.
//
// The profile's own budget is honoured but never allowed below the splitter's floor: a profile
// that asks for tiny chunks gets the floor, one that asks for larger chunks keeps its figure.
// Pure functions: thread-safe.
#pragma once

#include "documents/chunker.hpp"
#include "documents/corpus_profile.hpp"

#include <cstdint>
#include <string_view>

namespace chunking_policy {

struct ChunkingDecision {
    chunker::Options options;
    // Static text: why this configuration suits the splitter.
    std::string_view rationale;
    // The recommended splitter the decision was made for.
    corpus_profile::SplitterProfile profile = corpus_profile::SplitterProfile::fallback_recursive;
    // The legal splitters: the text goes to the legal chunker, which keeps articles whole.
    bool requires_specialized_splitter = false;
};

// The decision for the profile's recommended splitter, target tokens and max chars.
ChunkingDecision decide(const corpus_profile::DocumentProfile& profile);

// `value`, or `fallback` when `value` is 0.
std::uint32_t nonZeroOr(std::uint32_t value, std::uint32_t fallback) noexcept;

// The larger of the two.
std::uint64_t atLeast(std::uint64_t value, std::uint64_t minimum) noexcept;

// The options the three legal splitters share (structure_aware, min_chars 64, overlap 48), with
// their default target tokens and max chars; `decide` then applies the profile's figures.
chunker::Options legalFallbackOptions(std::uint32_t default_tokens,
                                      std::uint64_t default_max_chars) noexcept;

} // namespace chunking_policy
