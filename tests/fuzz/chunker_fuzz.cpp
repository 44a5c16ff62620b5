// libFuzzer target for the text and legal chunkers.
// Built by the "fuzz" preset (clang). For a longer run:
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/chunker_fuzz -max_total_time=120 corpus
//
// The first six bytes choose the options (strategy, max_chars, min_chars, target and overlap
// tokens); the rest is the text. Besides memory and undefined-behaviour faults it checks, for
// every strategy and the legal chunker, that:
// - only InvalidOptions is raised, and exactly for the options that deserve it;
// - every chunk's content is the text between its offsets, which lie inside the text;
// - indexes run 0, 1, 2 ..., no chunk has a parent, and token counts match the content;
// - chunks other than fixed token windows do not overlap and leave out only whitespace;
// - on valid UTF-8 no recursive, structure_aware or legal cut falls inside a character.
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "documents/chunker.hpp"
#include "documents/legal_chunker.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

bool isContinuation(std::string_view text, std::size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

void checkChunks(std::string_view text, const std::vector<chunker::Chunk>& chunks, bool may_overlap,
                 bool whole_characters) {
    std::size_t previous_end = 0;
    std::size_t covered_to = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const chunker::Chunk& c = chunks[i];
        check(c.index == i, "indexes run from 0 without gaps");
        check(c.offset_start <= c.offset_end && c.offset_end <= text.size(), "offsets inside");
        check(c.content.data() == text.data() + c.offset_start &&
                  c.content.size() == c.offset_end - c.offset_start,
              "content views the text between the offsets");
        check(!c.parent_chunk_index.has_value(), "no parent");
        check(c.token_count == chunker::countTokens(c.content), "token count of the content");
        if (whole_characters) {
            check(!isContinuation(text, c.offset_start) && !isContinuation(text, c.offset_end),
                  "cut inside a character");
        }
        if (!may_overlap) {
            check(c.offset_start >= previous_end, "chunks do not overlap");
            for (std::size_t b = covered_to; b < c.offset_start; ++b) {
                check(chunker::isWhitespaceByte(text[b]), "only whitespace is left out");
            }
            previous_end = c.offset_end;
            covered_to = c.offset_end;
        }
    }
    if (!may_overlap) {
        for (std::size_t b = covered_to; b < text.size(); ++b) {
            check(chunker::isWhitespaceByte(text[b]), "only whitespace is left out at the end");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) {
        return 0;
    }
    chunker::Options options;
    options.strategy = static_cast<chunker::Strategy>(data[0] % 7);
    options.max_chars = static_cast<std::size_t>(data[1]) * 4 + data[2] % 4;
    options.min_chars = data[3] % 64;
    options.target_tokens = data[4] % 32;
    options.overlap_tokens = data[5] % 32;
    const std::string_view text(reinterpret_cast<const char*>(data + 6), size - 6);
    const bool valid_utf8 = json_writer::isWellFormedUtf8(text);

    const bool refused =
        options.strategy == chunker::Strategy::semantic ||
        options.strategy == chunker::Strategy::late ||
        (options.strategy == chunker::Strategy::fixed_token &&
         (options.target_tokens == 0 || options.overlap_tokens >= options.target_tokens));
    try {
        const auto chunks = chunker::chunk(text, options);
        check(!refused, "bad options accepted");
        const bool cuts_bytes = options.strategy == chunker::Strategy::recursive_character ||
                                options.strategy == chunker::Strategy::structure_aware;
        checkChunks(text, chunks, options.strategy == chunker::Strategy::fixed_token,
                    valid_utf8 && cuts_bytes);
    } catch (const Failure& failure) {
        check(refused && failure.code() == Error::InvalidOptions, "only bad options are refused");
    }

    legal_chunker::Options legal;
    legal.max_chars = options.max_chars;
    legal.min_chars = options.min_chars;
    legal.profile = static_cast<legal_chunker::LegalProfile>(data[0] % 3);
    checkChunks(text, legal_chunker::chunkLegal(text, legal), false, valid_utf8);
    return 0;
}
