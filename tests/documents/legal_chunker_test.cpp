/*
 * Checks how legal text is cut into chunks: at article headings when it has some, with oversized
 * articles cut again at blank lines, and by the structure-aware rules when it has none. The tests
 * pair a text and a size budget with the expected rows of index, start, end and token count. The
 * helper rows() first holds each chunk against its source text and label and then flattens the
 * list, so one comparison covers the whole result. The profiles are expected to cut alike, with
 * the label as their visible difference.
 */
#include "documents/chunker.hpp"
#include "documents/legal_chunker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace legal_chunker_test {
namespace {

using legal_chunker::LegalProfile;

using Row = std::tuple<std::uint32_t, std::size_t, std::size_t, std::uint64_t>;

// Offsets are byte positions with the end excluded, so the row {1, 18, 23, 1} must hold
// text.substr(18, 5). The checks are non-fatal: a chunk that fails one still yields its row, and
// the caller's comparison shows the full list.
std::vector<Row> rows(std::string_view text, const std::vector<chunker::Chunk>& chunks,
                      std::string_view label) {
    std::vector<Row> out;
    for (const chunker::Chunk& c : chunks) {
        EXPECT_EQ(c.content, text.substr(c.offset_start, c.offset_end - c.offset_start));
        EXPECT_EQ(c.strategy, label);
        EXPECT_FALSE(c.parent_chunk_index.has_value());
        out.emplace_back(c.index, c.offset_start, c.offset_end, c.token_count);
    }
    return out;
}

// The heading cases keep the default min_chars of 0 and so run with no minimum; the test without
// headings passes 5.
legal_chunker::Options legalOptions(std::size_t max_chars, LegalProfile profile,
                                    std::size_t min_chars = 0) {
    legal_chunker::Options o;
    o.max_chars = max_chars;
    o.min_chars = min_chars;
    o.profile = profile;
    return o;
}

TEST(LegalChunker, CutsAtHeadingsAndSplitsOversizedArticlesForEveryProfile) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t max_chars;
        std::vector<Row> expected;
    };
    // In the first row "Article 1" spans [0, 23), over the budget of 16, and is cut at its blank
    // line into [0, 16) and [18, 23); "Article 2" spans [24, 40), exactly 16, and stays whole.
    // Line feeds between chunks belong to neither side, hence the jump from 16 to 18. With a
    // budget of 5 and no blank line, 22 bytes stay in one chunk: the budget decides whether to
    // cut, not how large a chunk can get.
    const Case cases[] = {
        {"an oversized article is cut at its blank lines",
         "Article 1\nAlpha.\n\nBeta.\nArticle 2\nGamma.",
         16,
         {{0, 0, 16, 3}, {1, 18, 23, 1}, {2, 24, 40, 3}}},
        {"text before the first heading is a preamble",
         "Preamble text.\nArticle 1\nFirst rule.\n\nArticle 2\nSecond rule.",
         100,
         {{0, 0, 14, 2}, {1, 15, 36, 4}, {2, 38, 60, 4}}},
        {"whitespace before the first heading is no preamble",
         " \n\nArticle 1\nA.",
         100,
         {{0, 3, 15, 3}}},
        {"an indented heading's chunk starts at its first letter",
         "Intro.\n  \tArticle 1 x\nArticle 2 y",
         100,
         {{0, 0, 6, 1}, {1, 10, 21, 3}, {2, 22, 33, 3}}},
        {"an article of exactly max_chars stays whole",
         "Article 1\nAlpha.\n\nBeta.",
         23,
         {{0, 0, 23, 4}}},
        {"one byte more and it is cut",
         "Article 1\nAlpha.\n\nBeta.",
         22,
         {{0, 0, 16, 3}, {1, 18, 23, 1}}},
        {"an oversized article without blank lines stays one chunk",
         "Article 1\nAlpha.\nBeta.",
         5,
         {{0, 0, 22, 4}}},
        {"max_chars 0 sends every article through the paragraph split",
         "Section 1\n\nA\nArt. 2",
         0,
         {{0, 0, 9, 2}, {1, 11, 12, 1}, {2, 13, 19, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const LegalProfile profile :
             {LegalProfile::legal_article, LegalProfile::legal_consolidated,
              LegalProfile::legal_amendment}) {
            const auto chunks =
                legal_chunker::chunkLegal(c.text, legalOptions(c.max_chars, profile));
            EXPECT_EQ(rows(c.text, chunks, legal_chunker::label(profile)), c.expected);
        }
    }
    EXPECT_EQ(legal_chunker::label(LegalProfile::legal_article), "legal_article");
    EXPECT_EQ(legal_chunker::label(LegalProfile::legal_consolidated), "legal_consolidated");
    EXPECT_EQ(legal_chunker::label(LegalProfile::legal_amendment), "legal_amendment");
    // An empty text gives an empty list, not one empty chunk.
    EXPECT_TRUE(
        legal_chunker::chunkLegal("", legalOptions(10, LegalProfile::legal_article)).empty());
}

TEST(LegalChunker, RecognisesHeadingWordsOnlyWithABoundary) {
    // A heading word must be followed by a boundary character or the end of the line. "Art."
    // includes its dot, so "Art.-3" passes on the '-' after it, while "Art.3" fails on the digit
    // and "Art 3" lacks the dot. Leading blanks are skipped, but another word in front is not.
    const std::pair<std::string_view, bool> lines[] = {
        {"Article 12", true},
        {"ARTICLE", true},
        {"Art. 3", true},
        {"Art.-3", true},
        {"Section: Scope", true},
        {"section 4.2", true},
        {"  article\t1\r", true},
        {"article-7", true},
        {"Articles 1 to 5", false},
        {"Art.3", false},
        {"Sections", false},
        {"Article12", false},
        {"\xc2\xa7 3", false},
        {"", false},
        {" \t ", false},
        {"Artikel 3", false},
        {"Art 3", false},
        {"The article 3", false},
    };
    for (const auto& [line, heading] : lines) {
        EXPECT_EQ(legal_chunker::isArticleHeading(line), heading) << line;
    }
    // Letter case is ignored, and a text shorter than the word cannot match.
    EXPECT_TRUE(legal_chunker::startsWithWordIgnoreCase("ART.", "art."));
    EXPECT_FALSE(legal_chunker::startsWithWordIgnoreCase("ar", "art."));
    for (const char c : {' ', '\t', '.', ':', '-'}) {
        EXPECT_TRUE(legal_chunker::isBoundary(c)) << c;
    }
    for (const char c : {',', ';', '\n', 'a', '1', '('}) {
        EXPECT_FALSE(legal_chunker::isBoundary(c)) << c;
    }
}

// Without a heading the text is cut as markdown sections are (headings, fenced blocks), an
// oversized section at its line feeds, then spaces, then every few bytes, its pieces merged up to
// the budget and a last piece under min_chars joined to the one before it.
TEST(LegalChunker, ATextWithoutHeadingsIsCutLikeStructureAware) {
    // Sections: "# Title\nintro words here" [0, 24), "## Part\nmore words and more words"
    // [26, 59), the fenced block [60, 72) and "tail text of the document" [73, 98).
    const std::string text = "# Title\nintro words here\n\n## Part\nmore words and more words\n"
                             "```\ncode\n```\ntail text of the document";
    struct Case {
        std::size_t max_chars;
        std::vector<Row> expected; // index, start, end, tokens
    };
    // At budget 12, "# Title\nintro" would take 13 bytes, so the first piece ends at 7, while "##
    // Part\nmore" takes exactly 12 and is merged. At budget 0, "words" is cut into "word" and "s";
    // "here" ends the section and is under 5 bytes, so it joins "s" as [18, 24). Pieces made of
    // marks alone, such as "#", count 0 tokens.
    const Case cases[] = {
        // Every section whole.
        {2048, {{0, 0, 24, 4}, {1, 26, 59, 6}, {2, 60, 72, 1}, {3, 73, 98, 5}}},
        // The first section's last word (4 bytes) joins the piece before it, past the budget;
        // the fenced block fits exactly.
        {12,
         {{0, 0, 7, 1},
          {1, 8, 24, 3},
          {2, 26, 38, 2},
          {3, 39, 48, 2},
          {4, 49, 59, 2},
          {5, 60, 72, 1},
          {6, 73, 85, 3},
          {7, 86, 98, 2}}},
        // No budget: every word is cut into pieces of 4 bytes, and each section's last piece
        // joins the one before it.
        {0, {{0, 0, 1, 0},    {1, 2, 6, 1},    {2, 6, 7, 1},    {3, 8, 12, 1},   {4, 12, 13, 1},
             {5, 14, 18, 1},  {6, 18, 24, 2},  {7, 26, 28, 0},  {8, 29, 33, 1},  {9, 34, 38, 1},
             {10, 39, 43, 1}, {11, 43, 44, 1}, {12, 45, 48, 1}, {13, 49, 53, 1}, {14, 54, 59, 1},
             {15, 60, 63, 0}, {16, 64, 72, 1}, {17, 73, 77, 1}, {18, 78, 82, 1}, {19, 83, 85, 1},
             {20, 86, 89, 1}, {21, 90, 98, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_chars);
        for (const LegalProfile profile :
             {LegalProfile::legal_article, LegalProfile::legal_consolidated,
              LegalProfile::legal_amendment}) {
            // Without headings the chunks carry "structure_aware" whichever profile was asked for.
            EXPECT_EQ(rows(text,
                           legal_chunker::chunkLegal(text, legalOptions(c.max_chars, profile, 5)),
                           "structure_aware"),
                      c.expected);
        }
    }
}

} // namespace
} // namespace legal_chunker_test
