/*
 * Pins the exact prompt built for classifying a document, and the sampling that goes into it. A
 * text within the budget goes in whole, while a longer one is cut into a beginning, a middle and
 * an end piece under markers. The tests compare build with sampleText and snapToCodepointStart,
 * which keeps each cut off the inside of a UTF-8 character. Budgets and offsets count bytes, so a
 * piece can come out shorter than its share.
 */
#include "documents/corpus_profile_prompt.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corpus_profile_prompt_test {
namespace {

namespace prompt = corpus_profile_prompt;

// Cuts at each line feed and keeps empty pieces, so "a\n" gives "a" and "", and empty text gives
// one empty line. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return out;
        }
        start = end + 1;
    }
}

TEST(ProfilePrompt, SystemTextIsTheFixedTwentyFourLines) {
    const prompt::Prompt p = prompt::build("text", std::nullopt, 100);
    EXPECT_EQ(p.system, prompt::kSystemText);
    EXPECT_EQ(p.system.size(), 1561U);
    EXPECT_NE(p.system.back(), '\n');
    const std::vector<std::string_view> got = lines(p.system);
    ASSERT_EQ(got.size(), 24U);
    EXPECT_EQ(got[0], "You classify documents before ingestion.");
    EXPECT_EQ(got[3], "If uncertain, use \"unknown\" and explain the risk in the risks array.");
    EXPECT_EQ(got[4], "");
    EXPECT_EQ(got[8], "- jurisdiction: country/city/domain or \"none\"/\"unknown\"");
    EXPECT_EQ(got[18], "");
    EXPECT_EQ(got[19], "Rules:");
    EXPECT_EQ(got[23],
              "- The LLM recommends the splitter; deterministic code will do the actual split.");
}

TEST(ProfilePrompt, UserTextSamplesBeginningMiddleAndEnd) {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
        text += static_cast<char>('a' + (i * 7) % 26);
    }
    const prompt::Prompt p = prompt::build(text, std::nullopt, 300);
    EXPECT_EQ(p.user, "Analyze this document sample and choose the best splitter.\n\n"
                      "Source reference: unknown\n\nDocument sample:\n[BEGINNING]\n" +
                          text.substr(0, 100) + "\n\n[MIDDLE]\n" + text.substr(450, 100) +
                          "\n\n[END]\n" + text.substr(900, 100));
    // Three pieces of 100 bytes use up the budget of 300. The markers come on top of it: 12 bytes
    // for the first with its line feed, 11 for the middle and 8 for the end, 31 together.
    EXPECT_EQ(prompt::sampleText(text, 300).size(), 300U + 31U);

    const prompt::Prompt named = prompt::build("short", std::string_view("docs/a.txt"), 300);
    EXPECT_EQ(named.user, "Analyze this document sample and choose the best splitter.\n\n"
                          "Source reference: docs/a.txt\n\nDocument sample:\nshort");
}

TEST(ProfilePrompt, SamplesWithoutMarkersAndNeverInsideACharacter) {
    const std::string e = "\xc3\xa9";        // two bytes
    const std::string euro = "\xe2\x82\xac"; // three bytes
    const struct {
        const char* name;
        std::string text;
        std::size_t max_chars;
        std::string expected;
    } cases[] = {
        {"sample 0 takes everything", "abcdef", 0, "abcdef"},
        {"a text that fits", "abc", 3, "abc"},
        {"below three bytes a prefix", "abcdef", 2, "ab"},
        {"a prefix stops before a character", "a" + e + "bc", 2, "a"},
        {"one byte inside the first character", e + "abc", 1, ""},
        {"empty text", "", 5, ""},
        // The middle piece runs from snap(5) = 3 to snap(5 + 2) = 6: one whole character.
        {"pieces snap back to character starts", euro + euro + euro + euro, 6,
         "[BEGINNING]\n\n\n[MIDDLE]\n" + euro + "\n\n[END]\n" + euro},
    };
    // In the last case a budget of 6 gives 2 bytes a piece in a text of 12. The first piece ends
    // at snap(2) = 0 and is empty, and the last starts at snap(10) = 9, which leaves one whole
    // character.
    for (const auto& c : cases) {
        EXPECT_EQ(prompt::sampleText(c.text, c.max_chars), c.expected) << c.name;
    }
}

TEST(ProfilePrompt, SnapsToTheStartOfACharacter) {
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e"; // 1 + 2 + 3 + 4 bytes
    // The characters start at 0, 1, 3 and 6. Offsets at or past the length of 10 give the length.
    const std::size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10, 10};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(prompt::snapToCodepointStart(text, i), expected[i]) << i;
    }
    // With no start byte to find, the walk back stops at 0.
    EXPECT_EQ(prompt::snapToCodepointStart("\x80\x80", 1), 0U);
    EXPECT_EQ(prompt::snapToCodepointStart("", 3), 0U);
}

} // namespace
} // namespace corpus_profile_prompt_test
