// Cuts legal texts (statutes, consolidated texts, amending acts) at their article and section
// headings, so that each article becomes one chunk. A text with no heading goes to the generic
// structure_aware strategy; an article over the byte budget is cut at its blank lines by the
// paragraph strategy. The result is the generic chunker's list, labelled with the legal profile.
//
// Chunks are views into the caller's text, which must outlive them. Pure functions: thread-safe.
#pragma once

#include "documents/chunker.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace legal_chunker {

// Changes nothing but the label the chunks carry: recognition and splitting are the same for all.
enum class LegalProfile : std::uint8_t {
    legal_article = 0,
    legal_consolidated = 1,
    legal_amendment = 2,
};

// "legal_article", "legal_consolidated" or "legal_amendment".
std::string_view label(LegalProfile profile) noexcept;

struct Options {
    // Largest article kept whole, in bytes.
    std::size_t max_chars = 0;
    // Only handed on to the generic chunker.
    std::size_t min_chars = 0;
    LegalProfile profile = LegalProfile::legal_article;
};

// Space, tab, '.', ':' or '-': what may follow a heading word.
bool isBoundary(char c) noexcept;

// Compares ASCII letters without regard to case; true when `line` is exactly `word` or continues
// after it with a boundary byte (space, tab, '.', ':' or '-').
bool startsWithWordIgnoreCase(std::string_view line, std::string_view word) noexcept;

// Whether one line (without its line feed) heads an article: once trimmed it starts with the word
// "article", "art." or "section" in any letter case, followed by nothing or a boundary byte. So
// "Article 12", "Art.-3" and "section 4.2" are headings; "Articles 1 to 5", "Art.3" and "§ 3" not.
bool isArticleHeading(std::string_view line) noexcept;

// The chunks of `text`: a preamble before the first heading (when it holds more than whitespace),
// then one chunk per article. Never fails on its input; the options are not checked.
std::vector<chunker::Chunk> chunkLegal(std::string_view text, const Options& options);

} // namespace legal_chunker
