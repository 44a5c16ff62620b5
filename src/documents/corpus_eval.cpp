/*
 * Reads the chunk expectations of a case and scores a profile and its chunks against what was
 * expected. `parseChunkExpectations` builds the list; `summarize` compares two profiles field by
 * field and hands chunks and list to `scoreChunks`, which runs `findMatchingChunk` once per
 * expectation. The results hold only counts, which `ratio` and `overall` turn into fractions on
 * demand.
 */
#include "documents/corpus_eval.hpp"

#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "documents/corpus_profile.hpp"

#include <cstring>

namespace corpus_eval {

std::vector<ChunkExpectation> parseChunkExpectations(std::string_view text) {
    json_reader::ParseOptions options;
    // Repeated keys are judged per element, not inside the values of skipped keys.
    options.allow_duplicate_members = true;
    const json_reader::Value root = json_reader::parse(text, options);
    if (root.kind != json_reader::Kind::array) {
        raise(Error::UnexpectedToken, "expected an array of expectations");
    }
    std::vector<ChunkExpectation> expectations;
    expectations.reserve(root.items.size());
    for (const json_reader::Value& element : root.items) {
        // Must come before the lookups: it also refuses an element that is not an object, and it
        // makes sure that `find` has at most one member to choose from.
        corpus_profile::refuseRepeatedKeys(element);
        const json_reader::Value* contains = element.find("contains");
        if (contains == nullptr) {
            raise(Error::MissingField, "contains");
        }
        ChunkExpectation expectation;
        expectation.contains = corpus_profile::stringValue(*contains);
        if (const json_reader::Value* strategy = element.find("strategy");
            strategy != nullptr && !strategy->isNull()) {
            expectation.strategy = corpus_profile::stringValue(*strategy);
        }
        expectations.push_back(std::move(expectation));
    }
    return expectations;
}

double ChunkScore::ratio() const noexcept {
    // Without this, 0 / 0 in floating point would give NaN and spread into any mean built on it.
    if (total == 0) {
        return 0.0;
    }
    return static_cast<double>(matched) / static_cast<double>(total);
}

double EvalSummary::overall() const noexcept {
    const double profile_ratio = profile.total == 0 ? 0.0
                                                    : static_cast<double>(profile.matched) /
                                                          static_cast<double>(profile.total);
    // `ratio()` gives 0 when there are no expectations, which would halve the score. With 3 of 6
    // fields and no expectations the result is 0.5; with 1 of 4 expectations met it is (0.5 +
    // 0.25) / 2 = 0.375.
    if (chunks.total == 0) {
        return profile_ratio;
    }
    return (profile_ratio + chunks.ratio()) / 2.0;
}

namespace {

// memmem searches in time linear in both lengths; a plain find compares the whole needle at every
// place its first byte occurs, which for a long near miss is the product of the two.
bool containsBytes(std::string_view haystack, std::string_view needle) noexcept {
    if (needle.empty()) {
        return true;
    }
    // An empty view may hold no pointer at all, which memmem must not be given.
    return haystack.size() >= needle.size() &&
           ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

} // namespace

// The pointer goes into the caller's span and is valid only as long as those chunks are. A chunk
// that holds the text but carries another strategy is passed over and the search goes on; the text
// must lie whole within one chunk.
const chunker::Chunk* findMatchingChunk(std::span<const chunker::Chunk> chunks,
                                        const ChunkExpectation& expected) {
    for (const chunker::Chunk& chunk : chunks) {
        if (!containsBytes(chunk.content, expected.contains)) {
            continue;
        }
        if (expected.strategy && chunk.strategy != *expected.strategy) {
            continue;
        }
        return &chunk;
    }
    return nullptr;
}

// Matches are not used up: one chunk may meet several expectations, and a repeated expectation
// counts each time, in `total` as well as in `matched`.
ChunkScore scoreChunks(std::span<const chunker::Chunk> chunks,
                       std::span<const ChunkExpectation> expectations) {
    ChunkScore score;
    score.total = static_cast<std::uint32_t>(expectations.size());
    for (const ChunkExpectation& expected : expectations) {
        if (findMatchingChunk(chunks, expected) != nullptr) {
            ++score.matched;
        }
    }
    return score;
}

EvalSummary summarize(const corpus_profile::DocumentProfile& expected,
                      const corpus_profile::DocumentProfile& actual,
                      std::span<const chunker::Chunk> chunks,
                      std::span<const ChunkExpectation> expectations) {
    EvalSummary summary;
    const bool same[] = {
        expected.document_kind == actual.document_kind,
        expected.recommended_splitter == actual.recommended_splitter,
        expected.language == actual.language,
        expected.jurisdiction == actual.jurisdiction,
        expected.temporal_model == actual.temporal_model,
        expected.reference_density == actual.reference_density,
    };
    // `total` is counted from the array, so a comparison added above widens the denominator by
    // itself.
    for (const bool field : same) {
        ++summary.profile.total;
        if (field) {
            ++summary.profile.matched;
        }
    }
    summary.chunks = scoreChunks(chunks, expectations);
    return summary;
}

} // namespace corpus_eval
