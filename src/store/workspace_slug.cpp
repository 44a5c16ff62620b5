#include "store/workspace_slug.hpp"

#include "base/ascii.hpp"
#include "base/errors.hpp"

#include <array>

namespace workspace_slug {
namespace {

// Replacements for the second byte of a 0xC3 pair, indexed by its low five bits: the upper-case
// letters (0x80-0x9F) and their lower-case forms (0xA0-0xBF) share a slot. Slot 0x1F differs
// between the halves (ß against ÿ) and is handled apart.
constexpr std::array<std::string_view, 32> kLatin1Letters = {
    "a", "a", "a", "a", "a", "",  "ae", "c", // 80-87: À Á Â Ã Ä (Å) Æ Ç
    "e", "e", "e", "e", "i", "i", "i",  "i", // 88-8F: È É Ê Ë Ì Í Î Ï
    "",  "n", "o", "o", "o", "o", "o",  "",  // 90-97: (Ð) Ñ Ò Ó Ô Õ Ö (×)
    "",  "u", "u", "u", "u", "",  "",   "",  // 98-9F: (Ø) Ù Ú Û Ü (Ý) (Þ) ß
};

} // namespace

bool isKept(std::uint8_t byte) {
    return ascii::isWordChar(static_cast<char>(byte));
}

std::optional<std::string_view> translit(std::uint8_t first, std::uint8_t second) {
    if (first == 0xC3) {
        if (second < 0x80 || second > 0xBF) {
            return std::nullopt;
        }
        if (second == 0x9F) {
            return "ss";
        }
        if (second == 0xBF) {
            return "y";
        }
        const std::string_view replacement = kLatin1Letters[second & 0x1F];
        if (replacement.empty()) {
            return std::nullopt;
        }
        return replacement;
    }
    if (first == 0xC5) {
        if (second == 0x92 || second == 0x93) {
            return "oe";
        }
        if (second == 0xB8) {
            return "y";
        }
    }
    return std::nullopt;
}

std::string canonicalize(std::string_view input, std::optional<std::size_t> max_length) {
    std::string out;
    // A separator is only written once a kept character follows it, so a trailing run never
    // reaches `out` and the bound is checked against the final length.
    bool pending_dash = false;
    const auto append = [&](std::string_view text) {
        const std::size_t needed = out.size() + (pending_dash ? 1 : 0) + text.size();
        if (max_length && needed > *max_length) {
            raise(Error::OutOfMemory, "canonical workspace id exceeds the scratch area");
        }
        if (pending_dash) {
            out.push_back('-');
            pending_dash = false;
        }
        out.append(text);
    };

    std::size_t i = 0;
    while (i < input.size()) {
        const auto byte = static_cast<std::uint8_t>(input[i]);
        if (i + 1 < input.size()) {
            if (const auto replacement = translit(byte, static_cast<std::uint8_t>(input[i + 1]))) {
                append(*replacement);
                i += 2;
                continue;
            }
        }
        if (isKept(byte)) {
            const char c = ascii::toLower(static_cast<char>(byte));
            append(std::string_view(&c, 1));
        } else if (!out.empty()) {
            // Separators before the first kept character produce nothing.
            pending_dash = true;
        }
        ++i;
    }
    if (out.empty()) {
        raise(Error::InvalidWorkspaceId);
    }
    return out;
}

} // namespace workspace_slug
