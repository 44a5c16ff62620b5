/*
 * Checks how free text becomes a workspace id. canonicalize lowercases letters, replaces listed
 * accented letters as translit does, keeps the bytes that isKept accepts and turns a run of other
 * bytes into one hyphen, with none left at either end. The tests go from whole strings to input
 * that leaves nothing, then to the length bound, and last to the two byte-level helpers over all
 * 256 values of a byte.
 */
#include "base/errors.hpp"
#include "store/workspace_slug.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace workspace_slug_test {
using workspace_slug::canonicalize;

namespace {

using test_support::errorOf;

} // namespace

TEST(WorkspaceSlug, Canonicalize) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Some literals are split because a hex escape swallows every hex digit that follows: "\xC3"
    // and "A" written together would be one escape. In "Malmö Åsa" the ö becomes o, while the
    // space and the unlisted Å merge into one separator, giving "malmo-sa".
    const Case cases[] = {
        {"Mon Équipe", "mon-equipe"},
        {"mon  équipe", "mon-equipe"},
        {"mon-equipe", "mon-equipe"},
        {"  --Hello__World--  ", "hello__world"},
        {"a.b/c d", "a-b-c-d"},
        {"ÆSIR", "aesir"},
        {"Straße", "strasse"},
        {"Œuvre", "oeuvre"},
        {"Ÿ", "y"},
        {"ÿ", "y"},
        {"Åsa", "sa"},
        {"Malmö Åsa", "malmo-sa"},
        {"my-workspace", "my-workspace"},
        {"my_workspace", "my_workspace"},
        {"a_-_b", "a_-_b"},
        {"Ünïcode 日本", "unicode"},
        {"ÀÁÂÃÄàáâãä", "aaaaaaaaaa"},
        {"ÇçÑñ", "ccnn"},
        {"ÈÉÊËèéêë", "eeeeeeee"},
        {"ÌÍÎÏìíîï", "iiiiiiii"},
        {"ÒÓÔÕÖòóôõö", "oooooooooo"},
        {"ÙÚÛÜùúûü", "uuuuuuuu"},
        {"æœ", "aeoe"},
        // Letters without a replacement are separators.
        {"aÅbåc", "a-b-c"},
        {"aÐbðc", "a-b-c"},
        {"a×b÷c", "a-b-c"},
        {"aØbøc", "a-b-c"},
        {"aÝbýc", "a-b-c"},
        {"aÞbþc", "a-b-c"},
        {"aőb", "a-b"},
        // A lead byte that completes no listed pair is a separator on its own; the byte after it
        // is judged by itself.
        {"ab\xC3", "ab"},
        {"x\xC3"
         "A",
         "x-a"},
        {"\xC5"
         "B",
         "b"},
        {"x\xC3\xC3\xA9", "x-e"},
        {"A\x01"
         "B\x7F"
         "C\xFF"
         "D",
         "a-b-c-d"},
        {"Q3 2024 Report", "q3-2024-report"},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_NO_THROW(out = canonicalize(c.input)) << c.input;
        EXPECT_EQ(out, c.expected) << c.input;
        // Idempotent: the canonical id is its own canonical form.
        EXPECT_EQ(canonicalize(out), out) << c.input;
    }
}

TEST(WorkspaceSlug, NothingLeftIsInvalid) {
    // These inputs consist of separators alone, so trimming leaves an empty text, and that is
    // reported as an error rather than returned as an id.
    for (const std::string input : {"", "---", "   ", "Øø", "×", "日本", "\xC3"}) {
        EXPECT_EQ(errorOf([&] { canonicalize(input); }), Error::InvalidWorkspaceId)
            << "'" << input << "'";
    }
    // The underscore is an ordinary slug character, never a separator.
    EXPECT_EQ(canonicalize("./-_"), "_");
}

TEST(WorkspaceSlug, BoundedOutputForTheTool) {
    const std::size_t bound = workspace_slug::kToolMaxCanonicalLength;
    struct Case {
        std::string input;
        std::optional<Error> error;
    };
    // The bound applies to the output, not the input. Two leading spaces vanish, so bound - 2
    // letters plus "-b" fit exactly, while "Æ" is written as "ae" and takes bound - 1 letters to
    // bound + 1. Going over is an error; the id is not cut short.
    const Case cases[] = {
        {std::string(bound, 'a'), std::nullopt},
        // Separators that end up trimmed do not count against the bound.
        {std::string(bound, 'a') + " -- ", std::nullopt},
        {"  " + std::string(bound - 2, 'a') + "-b", std::nullopt},
        {std::string(bound + 1, 'a'), Error::OutOfMemory},
        {std::string(bound - 1, 'a') + "-b", Error::OutOfMemory},
        {std::string(bound - 1, 'a') + "Æ", Error::OutOfMemory},
        {std::string(400, 'a'), Error::OutOfMemory},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { canonicalize(c.input, bound); }), c.error)
            << c.input.size() << " bytes";
    }
    // The backend passes no bound.
    EXPECT_EQ(canonicalize(std::string(10000, 'A')), std::string(10000, 'a'));
}

TEST(WorkspaceSlug, TranslitTableAndKeptBytes) {
    const std::map<int, std::string> c3 = {
        {0x80, "a"}, {0x81, "a"}, {0x82, "a"}, {0x83, "a"}, {0x84, "a"},  {0x86, "ae"}, {0x87, "c"},
        {0x88, "e"}, {0x89, "e"}, {0x8A, "e"}, {0x8B, "e"}, {0x8C, "i"},  {0x8D, "i"},  {0x8E, "i"},
        {0x8F, "i"}, {0x91, "n"}, {0x92, "o"}, {0x93, "o"}, {0x94, "o"},  {0x95, "o"},  {0x96, "o"},
        {0x99, "u"}, {0x9A, "u"}, {0x9B, "u"}, {0x9C, "u"}, {0x9F, "ss"}, {0xBF, "y"},
    };
    // The counter is an int because a std::uint8_t would wrap at 255 and the loop would not end.
    // Lower-case letters sit 0x20 above their capitals, so 0xA9 looks up 0x89 and expects "e",
    // while 0xA5 looks up 0x85, which is not listed, and expects nothing.
    for (int second = 0; second < 256; ++second) {
        const auto b = static_cast<std::uint8_t>(second);
        std::optional<std::string> expected;
        if (c3.count(second)) {
            expected = c3.at(second);
        } else if (second >= 0xA0 && second < 0xBF && c3.count(second - 0x20)) {
            expected = c3.at(second - 0x20);
        }
        const auto got = workspace_slug::translit(0xC3, b);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, expected)
            << "C3 " << std::hex << second;

        std::optional<std::string> expected_c5;
        if (second == 0x92 || second == 0x93) {
            expected_c5 = "oe";
        } else if (second == 0xB8) {
            expected_c5 = "y";
        }
        const auto got_c5 = workspace_slug::translit(0xC5, b);
        EXPECT_EQ(got_c5 ? std::optional<std::string>(*got_c5) : std::nullopt, expected_c5)
            << "C5 " << std::hex << second;

        EXPECT_FALSE(workspace_slug::translit(0xC4, b).has_value());
        // Capitals count as kept here, since turning them into lower case is left to canonicalize.
        const bool kept =
            (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
        EXPECT_EQ(workspace_slug::isKept(b), kept) << second;
    }
}
} // namespace workspace_slug_test
