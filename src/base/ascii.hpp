// Character classes and case of ASCII text, the one set every parser, header reader and name
// check of the system uses. Only the 128 ASCII codes have a class or a case here: every byte from
// 0x80 up is no letter, digit or space and is never changed, so UTF-8 text passes through intact.
// No locale is consulted (the C library's isdigit, tolower and friends follow the process locale
// and take an int that must not be a negative char). Everything is constexpr, pure and
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ascii {

// '0' to '9'.
constexpr bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// '0' to '9', 'a' to 'f' and 'A' to 'F'.
constexpr bool isHexDigit(char c) noexcept {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value 0 to 15 of a hexadecimal digit in either case; -1 for any other byte.
constexpr int hexValue(char c) noexcept {
    if (isDigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// 'A' to 'Z'.
constexpr bool isUpper(char c) noexcept {
    return c >= 'A' && c <= 'Z';
}

// 'a' to 'z'.
constexpr bool isLower(char c) noexcept {
    return c >= 'a' && c <= 'z';
}

// A letter of either case.
constexpr bool isAlpha(char c) noexcept {
    return isUpper(c) || isLower(c);
}

// A letter or a digit.
constexpr bool isAlnum(char c) noexcept {
    return isAlpha(c) || isDigit(c);
}

// A letter, a digit or '_': the bytes of a name that SQL and the pattern language take unquoted.
constexpr bool isWordChar(char c) noexcept {
    return isAlnum(c) || c == '_';
}

// Whether `c` may continue an unquoted SQL word (a keyword or a name) as SQLite's tokenizer reads
// one: an ASCII letter, digit or '_', '$', or any byte of a non-ASCII character.
constexpr bool isSqlWordByte(char c) noexcept {
    return isWordChar(c) || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// The six spaces of the C locale: ' ', '\t', '\n', '\v', '\f' and '\r'.
constexpr bool isSpace(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// `c` with 'A' to 'Z' made lower case; every other byte unchanged.
constexpr char toLower(char c) noexcept {
    return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// `c` with 'a' to 'z' made upper case; every other byte unchanged.
constexpr char toUpper(char c) noexcept {
    return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}

// A copy of `text` with 'A' to 'Z' made lower case; every other byte unchanged.
inline std::string toLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = toLower(c);
    }
    return out;
}

// Whether `a` and `b` have the same length and the same bytes once both are lower-cased.
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (toLower(a[i]) != toLower(b[i])) {
            return false;
        }
    }
    return true;
}

// Whether `text` begins with `prefix`, ignoring case (an empty prefix begins every text).
constexpr bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() &&
           equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

namespace detail {

// A rolling hash of case-folded bytes modulo the prime 2^61 - 1, for `containsIgnoringCase`.
inline constexpr std::uint64_t kFoldHashPrime = (std::uint64_t{1} << 61) - 1;
inline constexpr std::uint64_t kFoldHashBase = 0x1b873593'cc9e2d51ULL % kFoldHashPrime;

// g++ and clang++ both have it; __extension__ keeps -Wpedantic quiet about it.
__extension__ using FoldHashWide = unsigned __int128;

constexpr std::uint64_t foldHashMul(std::uint64_t a, std::uint64_t b) noexcept {
    const FoldHashWide product = static_cast<FoldHashWide>(a) * b;
    std::uint64_t r = static_cast<std::uint64_t>(product & kFoldHashPrime) +
                      static_cast<std::uint64_t>(product >> 61);
    r = (r & kFoldHashPrime) + (r >> 61);
    return r >= kFoldHashPrime ? r - kFoldHashPrime : r;
}

constexpr std::uint64_t foldHashAdd(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t r = a + b;
    return r >= kFoldHashPrime ? r - kFoldHashPrime : r;
}

constexpr std::uint64_t foldedByte(char c) noexcept {
    return static_cast<unsigned char>(toLower(c)) + 1U;
}

} // namespace detail

// Whether `part` occurs anywhere in `text`, ignoring case (an empty part occurs in every text).
// Texts and parts can both be long and come from clients (stored metadata, a search term), and a
// plain scan costs text x part on a part that almost matches everywhere. So only a short part is
// scanned for plainly (at most 16 comparisons a byte); the windows of `text` are compared with a
// longer one by a rolling hash first, and byte by byte only when the hashes agree.
constexpr bool containsIgnoringCase(std::string_view text, std::string_view part) noexcept {
    if (part.size() > text.size()) {
        return false;
    }
    const std::size_t m = part.size();
    if (m <= 16) {
        for (std::size_t start = 0; start + m <= text.size(); ++start) {
            if (equalsIgnoringCase(text.substr(start, m), part)) {
                return true;
            }
        }
        return false;
    }
    std::uint64_t part_hash = 0;
    std::uint64_t window_hash = 0;
    // The weight of a window's first byte, base^(m-1).
    std::uint64_t lead = 1;
    for (std::size_t i = 0; i < m; ++i) {
        part_hash = detail::foldHashAdd(detail::foldHashMul(part_hash, detail::kFoldHashBase),
                                        detail::foldedByte(part[i]));
        window_hash = detail::foldHashAdd(detail::foldHashMul(window_hash, detail::kFoldHashBase),
                                          detail::foldedByte(text[i]));
        if (i + 1 < m) {
            lead = detail::foldHashMul(lead, detail::kFoldHashBase);
        }
    }
    for (std::size_t start = 0;; ++start) {
        if (window_hash == part_hash && equalsIgnoringCase(text.substr(start, m), part)) {
            return true;
        }
        if (start + m >= text.size()) {
            return false;
        }
        const std::uint64_t out = detail::foldHashMul(detail::foldedByte(text[start]), lead);
        window_hash = detail::foldHashAdd(window_hash, detail::kFoldHashPrime - out);
        window_hash = detail::foldHashAdd(detail::foldHashMul(window_hash, detail::kFoldHashBase),
                                          detail::foldedByte(text[start + m]));
    }
}

// JSON's blanks: space, tab, line feed and carriage return (not C's isspace, which adds the
// vertical tab and the form feed). Also the blanks trimmed from list items and free text.
inline constexpr std::string_view kJsonBlanks = " \t\r\n";

// Space and tab: the blanks within one line (HTTP's optional whitespace, CSV cells, YAML values).
inline constexpr std::string_view kSpaceAndTab = " \t";

// `text` without the bytes of `blanks` at either end; empty when it holds nothing else.
constexpr std::string_view trim(std::string_view text, std::string_view blanks) noexcept {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace ascii
