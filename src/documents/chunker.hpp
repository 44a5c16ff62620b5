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
//
// It also derives the "source" facets of a chunk (where its document came from, when it was
// ingested, where the chunk sits in it) as raw facet assignment rows ready for the store.
#pragma once

#include "base/ascii.hpp"
#include "store/collections_sqlite.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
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
        } else if (ascii::isAlnum(static_cast<char>(c)) || c >= 0x80) {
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

// ---------------------------------------------------------------------------------------------
// Source facets of a chunk

// Where the rows of one document go and what its origin was. Texts are borrowed for the call.
struct SourceFacetContext {
    std::string_view workspace_id{};
    std::string_view collection_id{};
    std::string_view ontology_id{};
    std::uint64_t doc_id = 0;
    std::optional<std::string_view> ingested_at{};
    std::optional<std::string_view> source_ref{};
};

// The facet rows of one chunk and the texts they point into. The rows' texts are views into
// `arena`, into the context's texts or into static text, so the value is move-only: a copy would
// leave the rows pointing at the original's arena.
struct SourceFacets {
    std::vector<collections_sqlite::FacetAssignmentRawSpec> rows;
    // A deque never moves its elements, so the views stay valid while rows are added.
    std::deque<std::string> arena;

    SourceFacets() = default;
    SourceFacets(SourceFacets&&) noexcept = default;
    SourceFacets& operator=(SourceFacets&&) noexcept = default;
    SourceFacets(const SourceFacets&) = delete;
    SourceFacets& operator=(const SourceFacets&) = delete;
};

// What marks a row as derived here: its namespace and its `source`. A writer that derives a
// document's facets again removes the chunk rows carrying both before it writes the new ones.
inline constexpr std::string_view kSourceFacetNamespace = "source";
inline constexpr std::string_view kSourceFacetWriter = "chunker.deriveSourceFacets";

// The "source" facet rows of `chunk`, in this order: path, filename, extension, one dir row per
// directory prefix (shallowest first) when the context has a source reference; ingested_at when
// it has one; then chunk_index, chunk_count (`total_chunks`) and strategy, always.
SourceFacets deriveSourceFacets(const SourceFacetContext& ctx, const Chunk& chunk,
                                std::uint32_t total_chunks);

// The path of a source reference: the text from the first "/" after "://" (so the scheme and the
// authority, a host or a bucket, are dropped), or all of it after "://" when no "/" follows; a
// reference without "://" is its own path.
std::string_view stripUriScheme(std::string_view source_ref) noexcept;

// The last component of `path`, trailing "/" ignored; empty for "/" or "".
std::string_view basename(std::string_view path) noexcept;

// The text after the last "." of `filename` with ASCII letters lower-cased; absent when there is
// no ".", or it is the first byte (".profile") or the last.
std::optional<std::string> lowercaseExtension(std::string_view filename);

// The running joins, with "/", of the non-empty components before the last "/" of `path`:
// "/srv/docs/a.pdf" gives "srv", "srv/docs". Nothing when the only "/" is the first byte or
// there is none.
std::vector<std::string> splitDirectoryComponents(std::string_view path);

// One row of namespace "source" for the chunk at `chunk_index`: weight 1, no value id, source
// "chunker.deriveSourceFacets". `dimension` and `value` are borrowed.
collections_sqlite::FacetAssignmentRawSpec makeChunkFacet(const SourceFacetContext& ctx,
                                                          std::uint32_t chunk_index,
                                                          std::string_view dimension,
                                                          std::string_view value);

// The raw row of a document's chunk: its text, offsets, strategy, token count and parent under the
// document's keys and language. Borrows from `chunk` and the keys; metadata_json stays "{}".
collections_sqlite::ChunkRawSpec chunkRow(const Chunk& chunk, std::string_view workspace_id,
                                          std::string_view collection_id, std::uint64_t doc_id,
                                          std::optional<std::string_view> language);

} // namespace chunker
