#include "base/ascii.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace ascii_test {

namespace {

using std::string_view_literals::operator""sv;

// Usable where a constant is needed (the tokenizer builds its byte tables at compile time).
static_assert(ascii::isWordChar('_') && !ascii::isWordChar('-'));
static_assert(ascii::toLower('Q') == 'q' && ascii::equalsIgnoringCase("Inf", "iNF"));

// Every byte against the C library in the "C" locale, the classes the helpers stand in for: the
// same answer for the 128 ASCII codes, and no class and no case change for any byte above them.
TEST(Ascii, EveryByteClassifiedAsTheCLocaleDoes) {
    for (int code = 0; code < 256; ++code) {
        const char c = static_cast<char>(code);
        const bool in_ascii = code < 0x80;
        const auto c_says = [&](int (*test)(int)) { return in_ascii && test(code) != 0; };
        EXPECT_EQ(ascii::isDigit(c), c_says(std::isdigit)) << code;
        EXPECT_EQ(ascii::isHexDigit(c), c_says(std::isxdigit)) << code;
        EXPECT_EQ(ascii::isUpper(c), c_says(std::isupper)) << code;
        EXPECT_EQ(ascii::isLower(c), c_says(std::islower)) << code;
        EXPECT_EQ(ascii::isAlpha(c), c_says(std::isalpha)) << code;
        EXPECT_EQ(ascii::isAlnum(c), c_says(std::isalnum)) << code;
        EXPECT_EQ(ascii::isSpace(c), c_says(std::isspace)) << code;
        EXPECT_EQ(ascii::isWordChar(c), c_says(std::isalnum) || c == '_') << code;
        EXPECT_EQ(ascii::toLower(c), in_ascii ? static_cast<char>(std::tolower(code)) : c) << code;
        EXPECT_EQ(ascii::toUpper(c), in_ascii ? static_cast<char>(std::toupper(code)) : c) << code;
        const int hex = ascii::hexValue(c);
        if (ascii::isHexDigit(c)) {
            const char digit[] = {c, '\0'};
            EXPECT_EQ(hex, static_cast<int>(std::stoi(digit, nullptr, 16))) << code;
        } else {
            EXPECT_EQ(hex, -1) << code;
        }
    }
}

TEST(Ascii, TextsComparedIgnoringCase) {
    struct Case {
        std::string_view text;
        std::string_view other;
        bool equal;
        bool starts; // text starts with other
        bool contains;
    };
    const Case cases[] = {
        {"", "", true, true, true},
        {"Content-Length", "content-length", true, true, true},
        {"CHUNKED", "chunked", true, true, true},
        {"Bearer abc", "bEARER", false, true, true},
        {"x-Goog-Api-Key", "API", false, false, true},
        {"abc", "abcd", false, false, false},
        {"abc", "", false, true, true},
        {"a-b", "A_B", false, false, false},
        // Only ASCII folds: "É" (C3 89) and "é" (C3 A9) differ, and so do the Latin-1 bytes C0
        // and E0 that a locale might fold.
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\xA9", false, false, false},
        {"\xC3\x89t\xC3\xA9", "T\xC3\xA9", false, false, true},
        {"\xC0", "\xE0", false, false, false},
        // '@' (0x40) and '`' (0x60) sit next to the letters; '[' and '{' likewise.
        {"@[", "`{", false, false, false},
        {"x\0y"sv, "X\0Y"sv, true, true, true},
        {"x\0y"sv, "x"sv, false, true, true},
        {"mississippi", "SSIP", false, false, true},
        {"mississippi", "ssix", false, false, false},
        {"mississippi", "PPI", false, false, true},
        {"mississippi", "Mississippi", true, true, true},
        {"aaaaaab", "aab", false, false, true},
        {"abababa", "BABAB", false, false, true},
        {"\xFF\xFF\x80", "\xFF\x80", false, false, true},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.text) + " / " + std::string(c.other);
        EXPECT_EQ(ascii::equalsIgnoringCase(c.text, c.other), c.equal) << label;
        EXPECT_EQ(ascii::equalsIgnoringCase(c.other, c.text), c.equal) << label;
        EXPECT_EQ(ascii::startsWithIgnoringCase(c.text, c.other), c.starts) << label;
        EXPECT_EQ(ascii::containsIgnoringCase(c.text, c.other), c.contains) << label;
    }
}

// Long parts go through the hashed windows, short ones through the plain scan; both answer as a
// plain scan would. (What the hashed windows cost against a plain scan and against memmem is
// measured in search_channels_bench.)
TEST(Ascii, ContainsIgnoringCaseAnswersAsAPlainScan) {
    // A part that almost matches at every position: a megabyte of 'a' against 4 KiB of 'a'
    // ending in 'b'.
    const std::string text(1 << 20, 'a');
    std::string part(4096, 'A');
    part.back() = 'b';
    EXPECT_FALSE(ascii::containsIgnoringCase(text, part));
    EXPECT_TRUE(ascii::containsIgnoringCase(text + "B", part));
    EXPECT_TRUE(ascii::containsIgnoringCase(part + text, part));
    // Against a plain scan: every part of up to 3 bytes over {a, A, b} in every text of up to 7,
    // and parts of 15 to 19 bytes (past the length scanned plainly) in texts of 24 over {a, B}.
    const auto same = [](char x, char y) { return ascii::toLower(x) == ascii::toLower(y); };
    const auto check = [&](const std::string& hay, const std::string& needle) {
        const bool want = needle.empty() || std::search(hay.begin(), hay.end(), needle.begin(),
                                                        needle.end(), same) != hay.end();
        ASSERT_EQ(ascii::containsIgnoringCase(hay, needle), want) << hay << " / " << needle;
    };
    const auto spell = [](std::uint64_t code, std::size_t length, std::string_view letters) {
        std::string out;
        for (std::size_t i = 0; i < length; ++i, code /= letters.size()) {
            out += letters[code % letters.size()];
        }
        return out;
    };
    for (std::size_t n = 0; n <= 7; ++n) {
        for (std::uint64_t t = 0; t < std::pow(3, n); ++t) {
            for (std::size_t m = 0; m <= 3; ++m) {
                for (std::uint64_t p = 0; p < std::pow(3, m); ++p) {
                    check(spell(t, n, "aAb"), spell(p, m, "aAb"));
                }
            }
        }
    }
    for (std::uint64_t t = 0; t < 4000; ++t) {
        const std::string hay = spell(t * 2654435761U, 24, "aB");
        for (std::size_t m = 15; m <= 19; ++m) {
            for (std::size_t at = 0; at + m <= hay.size(); at += 3) {
                std::string needle = hay.substr(at, m);
                check(hay, needle);
                needle[t % m] = needle[t % m] == 'a' ? 'b' : 'A';
                check(hay, needle);
            }
        }
    }
}

// The search runs over stored texts (entity metadata, projection contents) with terms a client
// chooses, so a term that almost matches at every position must not cost text x term: a plain
// scan of a megabyte of 'a' against 4 KiB of 'a' ending in 'b' took seconds. Text and part grow
// together here, so a plain scan's cost grows with the square of their growth.
TEST(Ascii, ContainsIgnoringCaseIsLinearInTextAndPart) {
    const auto seconds = [](std::size_t n) {
        const std::string text(1024 * n, 'a');
        std::string part(n, 'A');
        part.back() = 'b';
        bool found = true;
        const double spent = test_support::threadCpuSeconds(
            [&] { found = ascii::containsIgnoringCase(text, part); });
        EXPECT_FALSE(found);
        return spent;
    };
    EXPECT_LT(test_support::cpuGrowth(seconds, 128, 8), 24.0)
        << "a part that almost matches everywhere is searched in quadratic time";
}

TEST(Ascii, LowerCasedCopyKeepsEveryOtherByte) {
    EXPECT_EQ(ascii::toLower("Fact_Type-2 \xC3\x89X\0Z"sv),
              std::string("fact_type-2 \xC3\x89x\0z"sv));
    EXPECT_EQ(ascii::toLower(""sv), "");
}

TEST(Ascii, TrimTakesOnlyTheGivenBytesOffBothEnds) {
    using namespace std::literals;
    struct Case {
        std::string text;
        std::string_view blanks;
        std::string_view want;
    };
    const Case cases[] = {
        {"", ascii::kJsonBlanks, ""},
        {" \t\r\n", ascii::kJsonBlanks, ""},
        {" \t{\"a\": 1}\r\n", ascii::kJsonBlanks, "{\"a\": 1}"},
        {"x", ascii::kJsonBlanks, "x"},
        {"  a  b  ", ascii::kJsonBlanks, "a  b"},
        // Vertical tab and form feed are not JSON blanks, and a NUL is kept.
        {"\va\f", ascii::kJsonBlanks, "\va\f"},
        {" \0a\0 "s, ascii::kJsonBlanks, "\0a\0"sv},
        {"\t a \n", " \t", "a \n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ascii::trim(c.text, c.blanks), c.want) << c.text;
    }
}

} // namespace

} // namespace ascii_test
