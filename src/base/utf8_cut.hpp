// Where a text may be cut by byte position without splitting a UTF-8 character: every cut the
// system makes to fit a byte budget (a log line's tail, a shortened name in an error detail, a
// temporary file name, a prompt's sample) moves to a character start first. Malformed text is
// not checked: a run of continuation bytes with no lead byte is stepped over like a character's
// tail. Everything is constexpr, pure and thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace utf8_cut {

// 0x80 to 0xBF: a byte inside a character, never its first.
constexpr bool isContinuationByte(char c) noexcept {
    return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

// The largest position not after `index` that starts a character (or is the end): a cut for a
// head of at most `index` bytes. Position 0 and positions at or past the end stay where they are
// (the end clamped to the text's length).
constexpr std::size_t startAtOrBefore(std::string_view text, std::size_t index) noexcept {
    std::size_t i = index < text.size() ? index : text.size();
    while (i > 0 && i < text.size() && isContinuationByte(text[i])) {
        --i;
    }
    return i;
}

// The smallest position not before `index` that starts a character (or is the end): a cut for a
// tail of at most `text.size() - index` bytes.
constexpr std::size_t startAtOrAfter(std::string_view text, std::size_t index) noexcept {
    std::size_t i = index < text.size() ? index : text.size();
    while (i < text.size() && isContinuationByte(text[i])) {
        ++i;
    }
    return i;
}

} // namespace utf8_cut
