/*
 * Checks the chunkers in two ways: tables pin exact byte offsets and token counts for small texts,
 * and seeded random texts are tested against general invariants. In the tables, options() builds
 * the settings and summary() reduces the chunks to comparable tuples while checking their views.
 * In the random test, generatedText() feeds each strategy, checkInvariants() verifies order,
 * coverage and character boundaries, and referenceWindows() recomputes the token windows
 * independently. Chunks view the text they were cut from, so the text has to outlive them
 * throughout.
 */
#include "documents/chunker.hpp"
#include "documents/legal_chunker.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace chunker_test {
namespace {

using chunker::Chunk;
using chunker::Options;
using chunker::Strategy;
using test_support::errorOf;

// Offsets are bytes into the whole text and half-open, so end - start is the chunk's length. The
// defaulted equality lets whole vectors be compared at once.
struct Expected {
    std::uint32_t index;
    std::size_t start;
    std::size_t end;
    std::uint64_t tokens;
    bool operator==(const Expected&) const = default;
};

// Lives in the same namespace as Expected so that GoogleTest finds it by argument-dependent lookup
// and prints readable tuples on a mismatch.
std::ostream& operator<<(std::ostream& out, const Expected& e) {
    return out << "(" << e.index << "," << e.start << "," << e.end << "," << e.tokens << ")";
}

// Each argument left out is written as zero, replacing the default that Options itself would have.
// A table row therefore states every budget that is not zero.
Options options(Strategy strategy, std::size_t max_chars = 0, std::size_t min_chars = 0,
                std::uint32_t target = 0, std::uint32_t overlap = 0) {
    Options o;
    o.strategy = strategy;
    o.max_chars = max_chars;
    o.min_chars = min_chars;
    o.target_tokens = target;
    o.overlap_tokens = overlap;
    return o;
}

// The (index, start, end, tokens) of each chunk, after checking what every chunk must satisfy.
std::vector<Expected> summary(std::string_view text, const std::vector<Chunk>& chunks,
                              std::string_view strategy) {
    // These are EXPECT checks, so a bad chunk is reported and the remaining ones are still
    // summarised for the comparison.
    std::vector<Expected> out;
    for (const Chunk& c : chunks) {
        EXPECT_EQ(c.content, text.substr(c.offset_start, c.offset_end - c.offset_start));
        EXPECT_EQ(c.content.data(), text.data() + c.offset_start) << "content must view the text";
        EXPECT_EQ(c.strategy, strategy);
        EXPECT_FALSE(c.parent_chunk_index.has_value());
        out.push_back({c.index, c.offset_start, c.offset_end, c.token_count});
    }
    return out;
}

// The text is an owned string built with an explicit length where needed, so that it can hold a
// NUL byte, and it stays alive in the table while chunks view it.
struct Case {
    const char* name;
    std::string text;
    Options options;
    std::vector<Expected> expected;
};

// The table fixes the exact cut points, where a change of one byte in trimming, merging or
// separator handling becomes visible.
TEST(Chunker, CutsEachStrategyAtTheExpectedOffsets) {
    // In the first case the target is 4 and the overlap 1, so windows start at tokens 0, 3 and 6,
    // and t3 begins at byte 9. The third window already reaches t9, so no window holding t9 alone
    // follows. In "aaaa bbbb c" with a maximum of 4 and a minimum of 3, the one-byte tail is below
    // the minimum and joins its predecessor, giving bytes 5 to 11: six bytes, over the maximum.
    const Case cases[] = {
        {"fixed windows with overlap",
         "t0 t1 t2 t3 t4 t5 t6 t7 t8 t9",
         options(Strategy::fixed_token, 0, 0, 4, 1),
         {{0, 0, 11, 4}, {1, 9, 20, 4}, {2, 18, 29, 4}}},
        {"fixed: the last window may be short",
         "a b c d e",
         options(Strategy::fixed_token, 0, 0, 4, 0),
         {{0, 0, 7, 4}, {1, 8, 9, 1}}},
        {"fixed: overlap one below target advances one token",
         "a b c d e f",
         options(Strategy::fixed_token, 0, 0, 4, 3),
         {{0, 0, 7, 4}, {1, 2, 9, 4}, {2, 4, 11, 4}}},
        {"fixed: leading and trailing punctuation stay out",
         "  (it's) ",
         options(Strategy::fixed_token, 0, 0, 8, 0),
         {{0, 3, 7, 2}}},
        {"fixed: no word byte", " ... !? -- ", options(Strategy::fixed_token, 0, 0, 4, 1), {}},
        {"fixed: NUL and invalid UTF-8 are bytes like any",
         std::string("a\0b\xff", 4),
         options(Strategy::fixed_token, 0, 0, 1, 0),
         {{0, 0, 1, 1}, {1, 2, 4, 1}}},
        {"sentence: a decimal point ends nothing",
         "Version 2.0 is out. Next",
         options(Strategy::sentence, 0),
         {{0, 0, 19, 5}, {1, 20, 24, 1}}},
        {"sentence: a line feed is whitespace",
         "Done.\nNext",
         options(Strategy::sentence, 0),
         {{0, 0, 5, 1}, {1, 6, 10, 1}}},
        {"sentence: one line feed joins lines",
         "line one\nline two",
         options(Strategy::sentence, 0),
         {{0, 0, 17, 4}}},
        {"sentence: an empty line separates",
         "line one\n\nline two",
         options(Strategy::sentence, 0),
         {{0, 0, 8, 2}, {1, 10, 18, 2}}},
        {"sentence: ends at the last terminator of a run",
         "Why?! Yes e.g.x and e.g. this",
         options(Strategy::sentence, 0),
         {{0, 0, 5, 1}, {1, 6, 24, 7}, {2, 25, 29, 1}}},
        {"sentence: packs up to max_chars",
         "A b. C d. E f.",
         options(Strategy::sentence, 9),
         {{0, 0, 9, 4}, {1, 10, 14, 2}}},
        {"sentence: a long sentence stays whole",
         "abcdefghij. k",
         options(Strategy::sentence, 3),
         {{0, 0, 11, 1}, {1, 12, 13, 1}}},
        {"paragraph: blank line",
         "a\n\nb",
         options(Strategy::paragraph),
         {{0, 0, 1, 1}, {1, 3, 4, 1}}},
        {"paragraph: blank line with carriage returns",
         "a\r\n\r\nb",
         options(Strategy::paragraph),
         {{0, 0, 1, 1}, {1, 5, 6, 1}}},
        {"paragraph: a line holding a space is no break",
         "a\n \nb",
         options(Strategy::paragraph),
         {{0, 0, 5, 2}}},
        {"recursive: hard splits take at least four bytes",
         "abc",
         options(Strategy::recursive_character, 2, 0),
         {{0, 0, 3, 1}}},
        {"recursive: max 0 cuts runs of four bytes",
         "abcdefghij",
         options(Strategy::recursive_character, 0, 0),
         {{0, 0, 4, 1}, {1, 4, 8, 1}, {2, 8, 10, 1}}},
        {"recursive: pieces merge up to max_chars",
         "aa bb cc dd",
         options(Strategy::recursive_character, 5, 0),
         {{0, 0, 5, 2}, {1, 6, 11, 2}}},
        {"recursive: a short tail joins the chunk before it",
         "aaaa bbbb c",
         options(Strategy::recursive_character, 4, 3),
         {{0, 0, 4, 1}, {1, 5, 11, 2}}},
        {"recursive: a single short piece is kept",
         "ab",
         options(Strategy::recursive_character, 10, 5),
         {{0, 0, 2, 1}}},
        {"recursive: a hard split steps back to a character start",
         "a\xc3\xa9\xc3\xa9",
         options(Strategy::recursive_character, 0, 0),
         {{0, 0, 3, 1}, {1, 3, 5, 1}}},
        {"recursive: separators tried coarsest first",
         "aa bb.\n\ncc, dd",
         options(Strategy::recursive_character, 7, 0),
         {{0, 0, 6, 2}, {1, 8, 14, 2}}},
        {"structure: one section per heading",
         "# A\ntext a\n## B\ntext b",
         options(Strategy::structure_aware, 2048),
         {{0, 0, 10, 3}, {1, 11, 22, 3}}},
        {"structure: closing fence without a final line feed",
         "```\nx\n```",
         options(Strategy::structure_aware, 2048),
         {{0, 0, 9, 1}}},
        {"structure: not headings",
         "#tag\n####### x\n#\n#x y",
         options(Strategy::structure_aware, 2048),
         {{0, 0, 21, 4}}},
        {"structure: an unclosed fence swallows the rest",
         "intro\n```\n# not heading\nmore",
         options(Strategy::structure_aware, 2048),
         {{0, 0, 5, 1}, {1, 6, 28, 3}}},
        {"structure: either fence kind closes",
         "```\na\n~~~\nb",
         options(Strategy::structure_aware, 2048),
         {{0, 0, 9, 1}, {1, 10, 11, 1}}},
        {"structure: an indented fence inside a heading section",
         "# H\nx\n  ~~~\n# y\n~~~\nz",
         options(Strategy::structure_aware, 2048),
         {{0, 0, 5, 2}, {1, 8, 19, 1}, {2, 20, 21, 1}}},
        {"structure: whitespace alone fits as it stands",
         " \n\t ",
         options(Strategy::structure_aware, 10),
         {{0, 0, 4, 0}}},
        {"structure: whitespace alone over the budget",
         " \n\t ",
         options(Strategy::structure_aware, 3),
         {}},
        {"structure: an oversized section is split with offsets into the whole text",
         "intro\n# T\naaaa bbbb",
         options(Strategy::structure_aware, 8, 0),
         {{0, 0, 5, 1}, {1, 6, 14, 2}, {2, 15, 19, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The chunks view c.text, which lives in the table and outlasts them.
        const std::vector<Chunk> chunks = chunker::chunk(c.text, c.options);
        EXPECT_EQ(summary(c.text, chunks, chunker::strategyName(c.options.strategy)), c.expected);
    }
}

// An overlap equal to the target would advance by 4 - 4 = 0 tokens and never finish, and a larger
// one would step backwards. A target of 0 holds no token, and the semantic and late strategies are
// refused even with a character budget.
TEST(Chunker, RefusesOptionsWithoutChunkingBehaviour) {
    const Options refused[] = {
        options(Strategy::fixed_token, 0, 0, 4, 4),
        options(Strategy::fixed_token, 0, 0, 4, 9),
        options(Strategy::fixed_token, 0, 0, 0, 0),
        options(Strategy::semantic, 100),
        options(Strategy::late, 100),
    };
    // The empty text is included to show that the options are refused even when there is nothing
    // to chunk.
    for (const std::string text : {"t0 t1 t2 t3 t4 t5 t6 t7 t8 t9", ""}) {
        for (const Options& o : refused) {
            EXPECT_EQ(errorOf([&] { chunker::chunk(text, o); }), Error::InvalidOptions)
                << chunker::strategyName(o.strategy) << " target " << o.target_tokens;
        }
    }
    // With acceptable options an empty text is no error: it yields no chunks.
    for (const Strategy s : {Strategy::fixed_token, Strategy::sentence, Strategy::paragraph,
                             Strategy::recursive_character, Strategy::structure_aware}) {
        EXPECT_TRUE(chunker::chunk("", options(s, 10, 0, 4, 1)).empty())
            << chunker::strategyName(s);
    }
}

// Tests the splitting step by itself. "aa bb cc" with a maximum of 2 stays three pieces here;
// joining neighbours up to the budget is a later step.
TEST(Chunker, SplitsRangesIntoTrimmedPiecesBeforeMerging) {
    using chunker::TokenSpan;
    // The range starting at 3 shows that pieces keep offsets into the whole text, not into the
    // range. At depth 7 the comma in "ab, cd ef" separates nothing and stays in piece 0 to 3. At
    // depth 8 the maximum of 2 is raised to four bytes and the first cut falls at 4, so the space
    // at byte 2 stays inside the piece.
    const struct {
        std::string_view text;
        std::size_t start;
        std::size_t end;
        std::size_t max_chars;
        std::size_t depth;
        std::vector<TokenSpan> pieces;
    } cases[] = {
        {"aa bb.\n\ncc, dd", 0, 14, 7, 0, {{0, 6}, {8, 14}}},
        {"aa bb cc", 0, 8, 2, 0, {{0, 2}, {3, 5}, {6, 8}}},
        {"aa bb cc", 3, 8, 2, 0, {{3, 5}, {6, 8}}},
        // Depth 7 leaves only the space; depth 8 cuts without looking for one.
        {"ab, cd ef", 0, 9, 3, 7, {{0, 3}, {4, 6}, {7, 9}}},
        {"ab cdefgh", 0, 9, 2, 8, {{0, 4}, {4, 8}, {8, 9}}},
        {"  \n\n  ", 0, 6, 1, 0, {}},
    };
    for (const auto& c : cases) {
        // The splitter writes into this vector, so each case starts with a fresh one.
        std::vector<TokenSpan> pieces;
        chunker::splitRecursive(c.text, c.start, c.end, c.max_chars, c.depth, pieces);
        EXPECT_EQ(pieces, c.pieces) << c.text << " depth " << c.depth;
    }
}

TEST(Chunker, CountsTokensAsRunsOfWordBytes) {
    // Apostrophe, hyphen, dot and underscore all end a token, so "snake_case" counts 2, while
    // bytes of multi-byte characters are word bytes and keep "na\xc3\xafve" at 1. The euro case is
    // written as two literals because a hex escape takes every hex digit that follows and would
    // swallow the 5.
    const std::pair<std::string_view, std::uint64_t> cases[] = {
        {"it's", 2},
        {"state-of-the-art", 4},
        {"na\xc3\xafve", 1},
        {"3.14", 2},
        {"", 0},
        {" \t\r\n", 0},
        {"snake_case", 2},
        {"a\fb\vc", 3},
        {"\xe2\x82\xac"
         "5",
         1},
    };
    for (const auto& [text, tokens] : cases) {
        EXPECT_EQ(chunker::countTokens(text), tokens) << text;
    }
    // Form feed and vertical tab are not whitespace: they are kept inside a trimmed chunk.
    const auto chunks = chunker::chunk("\f a \v", options(Strategy::paragraph));
    // Must be an ASSERT: indexing chunks[0] below would be invalid on an empty result.
    ASSERT_EQ(chunks.size(), 1U);
    EXPECT_EQ(chunks[0].content, "\f a \v");
}

// The character maximum is 0 here and the paragraph still comes back as one chunk, so this
// strategy does not cut by size.
TEST(Chunker, KeepsHugeParagraphsAndSectionsWhole) {
    std::string big(100 * 1024, 'x');
    // Puts a line feed after each 80 letters, never two in a row, so no blank line arises. The
    // last one lands at byte 102383 of 102400, leaving 16 letters at the end; the trimmed chunk
    // therefore ends exactly at the text's size.
    for (std::size_t i = 80; i < big.size(); i += 81) {
        big[i] = '\n';
    }
    const auto paragraphs = chunker::chunk(big, options(Strategy::paragraph));
    ASSERT_EQ(paragraphs.size(), 1U);
    EXPECT_EQ(paragraphs[0].offset_end, big.size());
}

// Texts built from pieces that exercise every rule: separators, fences, headings, multi-byte
// characters, carriage returns, legal headings.
std::string generatedText(std::mt19937& rng, bool valid_utf8) {
    // The space is listed three times to make it more likely, which gives the splitters enough
    // word boundaries. Each entry is valid UTF-8 by itself, so any sequence of them is valid too.
    static const std::vector<std::string> pieces = {"word",
                                                    "Alpha",
                                                    "x",
                                                    "42",
                                                    " ",
                                                    " ",
                                                    " ",
                                                    "\t",
                                                    "\n",
                                                    "\n\n",
                                                    "\r\n",
                                                    ". ",
                                                    "? ",
                                                    "! ",
                                                    "; ",
                                                    ", ",
                                                    ".",
                                                    "# Title\n",
                                                    "### Sub\n",
                                                    "```\n",
                                                    "~~~",
                                                    "Article 3\n",
                                                    "Art. 4\n",
                                                    "section 5:\n",
                                                    "caf\xc3\xa9",
                                                    "\xe2\x82\xac",
                                                    "\xf0\x9d\x84\x9e",
                                                    "\xc3\xa9\xc3\xa9",
                                                    "e.g.",
                                                    "#tag",
                                                    "-"};
    // The NUL needs the count constructor, because a "\0" literal would convert to an empty
    // string. The others are a byte that UTF-8 never uses, a continuation byte without a lead and
    // a lead without its continuation.
    static const std::vector<std::string> broken = {"\xff", std::string(1, '\0'), "\x80", "\xc3"};
    std::string text;
    // This is a lower bound: the last piece may carry the text a few bytes past it. A draw of 0
    // gives the empty text.
    const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 3000)(rng);
    while (text.size() < length) {
        // In rounds with broken bytes about one piece in ten is broken; in valid rounds the short
        // circuit skips this draw altogether.
        if (!valid_utf8 && rng() % 10 == 0) {
            text += broken[rng() % broken.size()];
        } else {
            text += pieces[rng() % pieces.size()];
        }
    }
    return text;
}

// Continuation bytes have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80, while the lead 0xC3 gives 0xC0.
// The end of the text counts as a boundary, so an offset equal to the size is accepted.
bool isContinuation(std::string_view text, std::size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// Returns void because the ASSERT macros need that; a failure leaves this helper but not the
// calling test. With may_overlap set, both the order and the coverage checks are off, since token
// windows share tokens and may leave punctuation out.
void checkInvariants(std::string_view text, const std::vector<Chunk>& chunks, bool may_overlap,
                     bool whole_characters) {
    std::vector<bool> covered(text.size(), false);
    std::size_t previous_end = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const Chunk& c = chunks[i];
        ASSERT_EQ(c.index, i);
        ASSERT_LE(c.offset_start, c.offset_end);
        ASSERT_LE(c.offset_end, text.size());
        ASSERT_EQ(c.content, text.substr(c.offset_start, c.offset_end - c.offset_start));
        ASSERT_FALSE(c.parent_chunk_index.has_value());
        ASSERT_EQ(c.token_count, chunker::countTokens(c.content));
        // Touching chunks are fine, as hard splits produce them: one may start at byte 4 where the
        // last ended.
        if (!may_overlap) {
            ASSERT_GE(c.offset_start, previous_end) << "chunk " << i << " overlaps its predecessor";
            previous_end = c.offset_end;
        }
        // Both ends are checked, because a cut inside a character would leave half of it in each
        // neighbour.
        if (whole_characters) {
            ASSERT_FALSE(isContinuation(text, c.offset_start)) << "chunk " << i << " start";
            ASSERT_FALSE(isContinuation(text, c.offset_end)) << "chunk " << i << " end";
        }
        for (std::size_t b = c.offset_start; b < c.offset_end; ++b) {
            covered[b] = true;
        }
    }
    if (!may_overlap) {
        // Trimming may drop whitespace between chunks but nothing else, so a lost word or
        // punctuation mark fails here.
        for (std::size_t b = 0; b < text.size(); ++b) {
            ASSERT_TRUE(covered[b] || chunker::isWhitespaceByte(text[b]))
                << "byte " << b << " of the text is in no chunk";
        }
    }
}

// Token windows as the rule states them, over the full list of tokens.
std::vector<Expected> referenceWindows(std::string_view text, std::uint32_t target,
                                       std::uint32_t overlap) {
    std::vector<std::pair<std::size_t, std::size_t>> tokens;
    // The loop header has no increment: a non-word byte advances by one, and a word run is
    // consumed whole by the inner loop.
    for (std::size_t i = 0; i < text.size();) {
        if (!chunker::isWordByte(text[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && chunker::isWordByte(text[i])) {
            ++i;
        }
        tokens.emplace_back(start, i);
    }
    std::vector<Expected> windows;
    // Needs overlap < target, otherwise the step is zero or wraps around. With ten tokens, a
    // target of 4 and an overlap of 1, first takes the values 0, 3 and 6.
    for (std::size_t first = 0; first < tokens.size(); first += target - overlap) {
        const std::size_t last = std::min<std::size_t>(first + target, tokens.size());
        windows.push_back({static_cast<std::uint32_t>(windows.size()), tokens[first].first,
                           tokens[last - 1].second, last - first});
        // Stops once a window reaches the last token. Without this the example would go on to
        // first = 9 and add a window made only of overlap.
        if (first + target >= tokens.size()) {
            break;
        }
    }
    return windows;
}

// The fixed seed repeats the same texts and budgets on each run with the same standard library, so
// a failing round number can be reproduced.
TEST(Chunker, EveryStrategyKeepsItsInvariantsOnGeneratedTexts) {
    std::mt19937 rng(20261214);
    for (int round = 0; round < 300; ++round) {
        // Rounds 0, 3, 6 and so on mix in broken bytes; the others stay valid UTF-8.
        const bool valid_utf8 = round % 3 != 0;
        const std::string text = generatedText(rng, valid_utf8);
        const std::size_t max_chars = std::uniform_int_distribution<std::size_t>(0, 400)(rng);
        const std::size_t min_chars = std::uniform_int_distribution<std::size_t>(0, 50)(rng);
        // Odd rounds keep the target at 5 or less, giving many small windows; even rounds allow up
        // to 40. The lower bound of 1 and the overlap bound of target - 1 below keep the options
        // within what the chunker accepts.
        const auto target =
            std::uniform_int_distribution<std::uint32_t>(1, round % 2 ? 5 : 40)(rng);
        const auto overlap = std::uniform_int_distribution<std::uint32_t>(0, target - 1)(rng);
        SCOPED_TRACE("round " + std::to_string(round));
        for (const Strategy s : {Strategy::fixed_token, Strategy::sentence, Strategy::paragraph,
                                 Strategy::recursive_character, Strategy::structure_aware}) {
            SCOPED_TRACE(std::string(chunker::strategyName(s)));
            const auto chunks =
                chunker::chunk(text, options(s, max_chars, min_chars, target, overlap));
            // The boundary check is asked of the two strategies that split by byte budget, and
            // only for valid text, since broken text has stray continuation bytes anywhere.
            const bool cuts_bytes =
                s == Strategy::recursive_character || s == Strategy::structure_aware;
            checkInvariants(text, chunks, s == Strategy::fixed_token, valid_utf8 && cuts_bytes);
            if (s == Strategy::fixed_token) {
                ASSERT_EQ(summary(text, chunks, "fixed_token"),
                          referenceWindows(text, target, overlap));
            }
            // Restricted to a minimum of 0 because joining a short tail to its predecessor may
            // push that chunk past the budget.
            if (s == Strategy::recursive_character && min_chars == 0) {
                // A chunk exceeds the budget only when it is one hard-split piece of at most four
                // bytes.
                for (const Chunk& c : chunks) {
                    ASSERT_LE(c.content.size(), std::max<std::size_t>(max_chars, 4));
                }
            }
        }
        // The legal chunker gets the same character budgets and has to meet the same order,
        // coverage and boundary rules, but its exact offsets are not compared here.
        legal_chunker::Options legal;
        legal.max_chars = max_chars;
        legal.min_chars = min_chars;
        checkInvariants(text, legal_chunker::chunkLegal(text, legal), false, valid_utf8);
    }
}

} // namespace
} // namespace chunker_test
