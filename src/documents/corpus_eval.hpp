// The chunk expectations of a corpus-evaluation case: which texts some chunk of the case must
// contain, optionally made by a named strategy. Read from the case's "expected_chunks.json" (a
// case without one has none: the caller reads "[]").
//
// The reader follows the document profile's rules: one JSON array with nothing but whitespace
// around it, unknown keys skipped with their values, a repeated key refused. Pure: thread-safe.
#pragma once

#include <optional>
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

} // namespace corpus_eval
