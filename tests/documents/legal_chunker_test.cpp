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
    EXPECT_TRUE(
        legal_chunker::chunkLegal("", legalOptions(10, LegalProfile::legal_article)).empty());
}

TEST(LegalChunker, RecognisesHeadingWordsOnlyWithABoundary) {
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
    EXPECT_TRUE(legal_chunker::startsWithWordIgnoreCase("ART.", "art."));
    EXPECT_FALSE(legal_chunker::startsWithWordIgnoreCase("ar", "art."));
    for (const char c : {' ', '\t', '.', ':', '-'}) {
        EXPECT_TRUE(legal_chunker::isBoundary(c)) << c;
    }
    for (const char c : {',', ';', '\n', 'a', '1', '('}) {
        EXPECT_FALSE(legal_chunker::isBoundary(c)) << c;
    }
}

TEST(LegalChunker, ATextWithoutHeadingsIsCutLikeStructureAware) {
    const std::string text = "# Title\nintro words here\n\n## Part\nmore words and more words\n"
                             "```\ncode\n```\ntail text of the document";
    for (const std::size_t max_chars : {std::size_t{0}, std::size_t{12}, std::size_t{2048}}) {
        chunker::Options generic;
        generic.strategy = chunker::Strategy::structure_aware;
        generic.max_chars = max_chars;
        generic.min_chars = 5;
        const auto expected = chunker::chunk(text, generic);
        const auto legal = legal_chunker::chunkLegal(
            text, legalOptions(max_chars, LegalProfile::legal_amendment, 5));
        ASSERT_EQ(legal.size(), expected.size());
        for (std::size_t i = 0; i < legal.size(); ++i) {
            EXPECT_EQ(legal[i].offset_start, expected[i].offset_start);
            EXPECT_EQ(legal[i].offset_end, expected[i].offset_end);
            EXPECT_EQ(legal[i].token_count, expected[i].token_count);
            EXPECT_EQ(legal[i].index, expected[i].index);
            EXPECT_EQ(legal[i].strategy, "structure_aware");
        }
    }
}

} // namespace
} // namespace legal_chunker_test
