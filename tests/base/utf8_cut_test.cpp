#include "base/utf8_cut.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

namespace utf8_cut_test {

namespace {

using std::string_view_literals::operator""sv;

static_assert(utf8_cut::startAtOrBefore("a\xC3\xA9"sv, 2) == 1);

// Every position of texts with characters of one to four bytes, malformed runs included: the cut
// lands on a character start (or an end of the text) on its side, and passes over continuation
// bytes only.
TEST(Utf8Cut, EveryPositionMovesToTheNearestCharacterStart) {
    const std::string_view texts[] = {
        ""sv,
        "abc"sv,
        "a\xC3\xA9z"sv,               // two-byte e acute
        "\xE2\x82\xAC\xE2\x82\xAC"sv, // two three-byte euro signs
        "x\xF0\x9F\x99\x82y"sv,       // a four-byte character between letters
        "\x80\x80"
        "a"sv,         // continuation bytes with no lead byte
        "a\xE2\x82"sv, // a character cut short at the end
    };
    for (const std::string_view text : texts) {
        const auto continuation = [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) {
                if (!utf8_cut::isContinuationByte(text[i])) {
                    return false;
                }
            }
            return true;
        };
        for (std::size_t index = 0; index <= text.size() + 2; ++index) {
            const std::size_t clamped = index < text.size() ? index : text.size();
            const std::size_t before = utf8_cut::startAtOrBefore(text, index);
            ASSERT_LE(before, clamped) << index;
            EXPECT_TRUE(before == 0 || before == text.size() ||
                        !utf8_cut::isContinuationByte(text[before]))
                << index;
            EXPECT_TRUE(continuation(before + 1, clamped + (clamped < text.size() ? 1 : 0)) ||
                        before == clamped)
                << index;
            const std::size_t after = utf8_cut::startAtOrAfter(text, index);
            ASSERT_GE(after, clamped) << index;
            EXPECT_TRUE(after == text.size() || !utf8_cut::isContinuationByte(text[after]))
                << index;
            EXPECT_TRUE(continuation(clamped, after)) << index;
        }
    }
}

} // namespace
} // namespace utf8_cut_test
