// Cuts one document text into an ordered list of chunks: fixed token windows with overlap,
// sentences packed up to a byte budget, paragraphs, recursive separator splitting with merging,
// and markdown sections (headings and fenced code blocks).
//
// A chunk is a view into the caller's text, never a copy: the text must outlive the list. Every
// strategy works on bytes through three byte classes (whitespace, word byte, sentence terminator),
// so any input, invalid UTF-8 and NUL bytes included, is chunked; nothing decodes characters. The
// only cuts not made at an ASCII byte are the hard splits of the recursive strategy, which step
// back to the start of a UTF-8 character. Pure functions, no state: thread-safe. Memory
// exhaustion surfaces as std::bad_alloc with nothing returned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace chunker {

enum class Strategy : std::uint8_t {
    fixed_token = 0,
    sentence = 1,
    paragraph = 2,
    recursive_character = 3,
    structure_aware = 4,
    // Declared so that stored option values keep their numbers; asking for either fails.
    semantic = 5,
    late = 6,
};

// "fixed_token", "sentence", ... : the text a chunk carries as its strategy.
std::string_view strategyName(Strategy strategy) noexcept;

struct Options {
    // Byte budget of sentence, recursive_character and structure_aware.
    std::size_t max_chars = 0;
    // Smallest final piece of recursive_character (and of structure_aware through it).
    std::size_t min_chars = 0;
    // Window size and overlap of fixed_token.
    std::uint32_t target_tokens = 0;
    std::uint32_t overlap_tokens = 0;
    Strategy strategy = Strategy::fixed_token;
};

struct Chunk {
    // Always text.substr(offset_start, offset_end - offset_start) of the text given to `chunk`.
    std::string_view content;
    std::size_t offset_start = 0;
    std::size_t offset_end = 0;
    std::uint64_t token_count = 0;
    // Static text; see strategyName.
    std::string_view strategy;
    // Position in the returned list, from 0 without gaps.
    std::uint32_t index = 0;
    // Never set by the chunkers; kept for callers that build chunk hierarchies.
    std::optional<std::uint32_t> parent_chunk_index;
};

// A half-open byte range of the text.
struct TokenSpan {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const TokenSpan&) const = default;
};

// Separators of the recursive strategy, coarsest first; the recursion depth indexes this list.
inline constexpr std::array<std::string_view, 8> recursive_separators = {"\n\n", "\n", ". ", "? ",
                                                                         "! ",   "; ", ", ", " "};

namespace detail {
enum : std::uint8_t { kWhitespace = 1, kWord = 2, kTerminator = 4 };
inline constexpr std::array<std::uint8_t, 256> kByteClass = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            table[c] = kWhitespace;
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c >= 0x80) {
            table[c] = kWord;
        } else if (c == '.' || c == '!' || c == '?') {
            table[c] = kTerminator;
        }
    }
    return table;
}();
} // namespace detail

// Space, tab, line feed and carriage return; nothing else (no form feed, no Unicode spaces).
inline bool isWhitespaceByte(char c) noexcept {
    return detail::kByteClass[static_cast<unsigned char>(c)] == detail::kWhitespace;
}
// An ASCII letter or digit, or any byte of 0x80 or more (so every byte of a multi-byte character).
inline bool isWordByte(char c) noexcept {
    return detail::kByteClass[static_cast<unsigned char>(c)] == detail::kWord;
}
inline bool isSentenceTerminator(char c) noexcept {
    return detail::kByteClass[static_cast<unsigned char>(c)] == detail::kTerminator;
}

// The number of maximal runs of word bytes: "it's" is two tokens, "naïve" one, "3.14" two.
std::uint64_t countTokens(std::string_view text) noexcept;

// `span` without whitespace at either end; an all-whitespace span becomes empty (start == end).
TokenSpan trimSpan(std::string_view text, TokenSpan span) noexcept;

// Chunks `text` by `options.strategy`. Raises InvalidOptions for fixed_token with target_tokens 0
// or with overlap_tokens >= target_tokens (checked first, even for an empty text), and for
// semantic and late. An empty text gives an empty list. Overflow if the list would pass 2^32 - 1
// chunks, where the indexes would wrap.
std::vector<Chunk> chunk(std::string_view text, const Options& options);

// The recursive_character strategy over a whole text; offsets are relative to `text`.
std::vector<Chunk> chunkRecursive(std::string_view text, std::size_t max_chars,
                                  std::size_t min_chars);

// Appends the trimmed, non-empty pieces of [start, end) to `out`, splitting by separator `depth`
// and the finer ones, and at depth 8 by hard cuts of max(max_chars, 4) bytes that step back to the
// start of a UTF-8 character.
void splitRecursive(std::string_view text, std::size_t start, std::size_t end,
                    std::size_t max_chars, std::size_t depth, std::vector<TokenSpan>& out);

// The sections of the structure_aware strategy: one per heading with the lines under it, one per
// fenced block, and the text between them; each trimmed. A whitespace-only text gives the single
// untrimmed section [0, size).
std::vector<TokenSpan> collectStructureSections(std::string_view text);

} // namespace chunker
