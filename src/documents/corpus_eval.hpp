// The chunk expectations of a corpus-evaluation case: which texts some chunk of the case must
// contain, optionally made by a named strategy. Read from the case's "expected_chunks.json" (a
// case without one has none: the caller reads "[]"). Also the scores of one case: how many
// profile fields and how many expectations its chunks meet.
//
// The reader follows the document profile's rules: one JSON array with nothing but whitespace
// around it, unknown keys skipped with their values, a repeated key refused. Pure: thread-safe.
#pragma once

#include "documents/chunker.hpp"
#include "documents/corpus_profile.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corpus_eval {

struct ChunkExpectation {
    // Bytes that some chunk's content must contain, compared exactly (case and whitespace count).
    std::string contains;
    // When present, the strategy text the matching chunk must carry ("paragraph", or a legal
    // profile's label). Not checked against the known names: an unknown one simply never matches.
    std::optional<std::string> strategy;
    bool operator==(const ChunkExpectation&) const = default;
};

// The expectations in file order. Raises UnexpectedToken (not an array, an element not an object,
// "contains" not a string, "strategy" neither a string nor null), MissingField (no "contains"),
// DuplicateField (a key twice in one element), SyntaxError and UnexpectedEndOfInput.
std::vector<ChunkExpectation> parseChunkExpectations(std::string_view text);

struct ProfileScore {
    std::uint32_t matched = 0;
    std::uint32_t total = 0;
};

struct ChunkScore {
    std::uint32_t matched = 0;
    std::uint32_t total = 0;
    // matched / total, 0 without expectations.
    double ratio() const noexcept;
};

struct EvalSummary {
    ProfileScore profile;
    ChunkScore chunks;
    // The mean of the parts that have something to score: profile and chunks, or the profile
    // alone when there is no expectation.
    double overall() const noexcept;
};

// The chunk that meets `expected`: the first whose content holds the text (bytes, case-sensitive)
// and, when the expectation names a strategy, carries exactly that strategy.
const chunker::Chunk* findMatchingChunk(std::span<const chunker::Chunk> chunks,
                                        const ChunkExpectation& expected);

ChunkScore scoreChunks(std::span<const chunker::Chunk> chunks,
                       std::span<const ChunkExpectation> expectations);

// Six profile fields compared (kind, splitter, language, jurisdiction, temporal model, reference
// density) and the chunk score.
EvalSummary summarize(const corpus_profile::DocumentProfile& expected,
                      const corpus_profile::DocumentProfile& actual,
                      std::span<const chunker::Chunk> chunks,
                      std::span<const ChunkExpectation> expectations);

} // namespace corpus_eval
