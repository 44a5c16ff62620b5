/*
 * Splits a legal text into chunks at the lines that open an article or section. One pass records
 * the byte offset of each heading line; neighbouring offsets then bound the spans, with whatever
 * precedes the first heading as a span of its own. Each span is trimmed and either kept whole or
 * cut further by the generic chunker, and the results go into one shared list whose length
 * supplies the next index. A text without headings skips all this and goes to the generic chunker
 * in one call.
 */
#include "documents/legal_chunker.hpp"

#include "base/ascii.hpp"
#include "base/errors.hpp"

#include <cstring>
#include <limits>

namespace legal_chunker {

namespace {

using chunker::Chunk;
using chunker::TokenSpan;

// The generic chunker's window options matter to neither strategy used here, but are passed as
// the policy fixes them so both calls see one consistent option record.
constexpr std::uint32_t kTargetTokens = 256;
constexpr std::uint32_t kOverlapTokens = 32;

// Gives the text's size when no line feed follows, so a last line without one still gets a valid
// end.
std::size_t lineEnd(std::string_view text, std::size_t from) noexcept {
    const void* hit = std::memchr(text.data() + from, '\n', text.size() - from);
    return hit == nullptr ? text.size()
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

// The offsets of the heading lines' first bytes, in text order.
std::vector<std::size_t> collectArticleSpans(std::string_view text) {
    std::vector<std::size_t> headings;
    std::size_t cursor = 0;
    while (cursor < text.size()) {
        const std::size_t end = lineEnd(text, cursor);
        if (isArticleHeading(text.substr(cursor, end - cursor))) {
            // The line's first byte is stored, before any indentation, so the preceding span stops
            // exactly where this line begins.
            headings.push_back(cursor);
        }
        // Steps over the line feed. On an unterminated last line of a 20-byte text, end is 20 and
        // cursor becomes 21, which ends the loop.
        cursor = end + 1;
    }
    return headings;
}

void appendLegalSpan(std::string_view text, TokenSpan span, const Options& options,
                     std::vector<Chunk>& chunks) {
    const TokenSpan trimmed = chunker::trimSpan(text, span);
    // A span of nothing but whitespace adds no chunk and uses up no index.
    if (trimmed.start >= trimmed.end) {
        return;
    }
    const std::string_view label_text = label(options.profile);
    const auto place = [&](Chunk c) {
        // Checked before the cast below, which would otherwise wrap and repeat an index.
        if (chunks.size() >= std::numeric_limits<std::uint32_t>::max()) {
            raise(Error::Overflow, "too many chunks");
        }
        c.strategy = label_text;
        // Numbering runs on across articles: if the list holds 3 chunks, the first part of the
        // next article gets index 3, whatever number the generic chunker gave it.
        c.index = static_cast<std::uint32_t>(chunks.size());
        c.parent_chunk_index.reset();
        chunks.push_back(c);
    };
    const std::string_view body = text.substr(trimmed.start, trimmed.end - trimmed.start);
    if (body.size() <= options.max_chars) {
        Chunk c;
        c.content = body;
        c.offset_start = trimmed.start;
        c.offset_end = trimmed.end;
        c.token_count = chunker::countTokens(body);
        place(c);
        return;
    }
    chunker::Options split;
    split.strategy = chunker::Strategy::paragraph;
    split.max_chars = options.max_chars;
    split.min_chars = options.min_chars;
    split.target_tokens = kTargetTokens;
    split.overlap_tokens = kOverlapTokens;
    for (Chunk part : chunker::chunk(body, split)) {
        // The generic chunker saw just the trimmed body, so its offsets count from there. For a
        // body starting at 100, a part at 0 to 40 becomes 100 to 140 in the full text.
        part.offset_start += trimmed.start;
        part.offset_end += trimmed.start;
        place(part);
    }
}

} // namespace

std::string_view label(LegalProfile profile) noexcept {
    switch (profile) {
    case LegalProfile::legal_article:
        return "legal_article";
    case LegalProfile::legal_consolidated:
        return "legal_consolidated";
    case LegalProfile::legal_amendment:
        return "legal_amendment";
    }
    // Reached only by a value outside the enumerators, for instance one cast from an integer.
    return "legal_article";
}

bool isBoundary(char c) noexcept {
    return c == ' ' || c == '\t' || c == '.' || c == ':' || c == '-';
}

bool startsWithWordIgnoreCase(std::string_view line, std::string_view word) noexcept {
    if (!ascii::startsWithIgnoringCase(line, word)) {
        return false;
    }
    // The size test must come first: it keeps the index in range when the line is the word and
    // nothing more.
    return line.size() == word.size() || isBoundary(line[word.size()]);
}

bool isArticleHeading(std::string_view line) noexcept {
    const std::string_view trimmed = ascii::trim(line, ascii::kJsonBlanks);
    if (trimmed.empty()) {
        return false;
    }
    // The dot belongs to the second word, so "Art. 5" matches and has a space as its boundary,
    // while "Art 5" matches none of the three.
    for (const std::string_view word : {"article", "art.", "section"}) {
        if (startsWithWordIgnoreCase(trimmed, word)) {
            return true;
        }
    }
    return false;
}

std::vector<Chunk> chunkLegal(std::string_view text, const Options& options) {
    if (text.empty()) {
        return {};
    }
    const std::vector<std::size_t> headings = collectArticleSpans(text);
    if (headings.empty()) {
        // The whole text is passed here, so the offsets need no shifting as they do for a split
        // article.
        chunker::Options fallback;
        fallback.strategy = chunker::Strategy::structure_aware;
        fallback.max_chars = options.max_chars;
        fallback.min_chars = options.min_chars;
        fallback.target_tokens = kTargetTokens;
        fallback.overlap_tokens = kOverlapTokens;
        return chunker::chunk(text, fallback);
    }
    // With a heading at offset 0 the preamble span is empty, and appendLegalSpan drops it.
    std::vector<Chunk> chunks;
    // The text before the first heading, when there is any, is the preamble and comes first.
    appendLegalSpan(text, {0, headings.front()}, options, chunks);
    for (std::size_t k = 0; k < headings.size(); ++k) {
        // Headings at 10 and 50 in an 80-byte text give the spans 10 to 50 and 50 to 80.
        const std::size_t end = k + 1 < headings.size() ? headings[k + 1] : text.size();
        appendLegalSpan(text, {headings[k], end}, options, chunks);
    }
    return chunks;
}

} // namespace legal_chunker
