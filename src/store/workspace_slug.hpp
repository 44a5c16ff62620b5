// Canonical workspace ids. Whatever a user typed as a workspace id ('Mon Équipe', 'mon  équipe',
// 'mon-equipe') is turned into the one id under which its rows are stored ('mon-equipe'): bytes
// over a-z, 0-9, '_' and '-', never starting or ending with '-', never two '-' in a row.
// Canonicalisation is idempotent. Works on raw bytes; the input need not be valid UTF-8.
//
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace workspace_slug {

// The bound the command-line tool passes to `canonicalize`: its handlers build the id in a
// fixed 512-byte scratch area, which always holds canonical ids of this length.
inline constexpr std::size_t kToolMaxCanonicalLength = 323;

// True for A-Z, a-z, 0-9 and '_'.
bool isKept(std::uint8_t byte);

// The ASCII replacement of a two-byte UTF-8 Latin letter (lead byte 0xC3 or 0xC5), or nothing:
// à..ä -> "a", æ -> "ae", ß -> "ss", œ -> "oe", Ÿ/ÿ -> "y" and so on, both cases alike. Å, Ð, ×,
// ÷, Ø, Ý and Þ (and their lower-case forms) have none and count as separators.
std::optional<std::string_view> translit(std::uint8_t first, std::uint8_t second);

// The canonical form of `input`. Kept bytes are copied (A-Z lower-cased), listed Latin letters
// are transliterated, and every run of other bytes becomes one '-' (dropped at both ends).
// Raises InvalidWorkspaceId when nothing is left, and OutOfMemory when `max_length` is given and
// the canonical id would be longer than that (the tool's bounded scratch area); without it the
// length is unbounded.
std::string canonicalize(std::string_view input,
                         std::optional<std::size_t> max_length = std::nullopt);

} // namespace workspace_slug
