// Short random public ids: the `doc_nanoid` of an ingested document and the id of an agent fact
// written without one.
//
// Every byte comes from the operating system's cryptographically strong generator (getrandom(2));
// nothing is cached between calls, so the functions are thread-safe and a forked child never
// replays its parent's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nanoid {

// Fills `bytes` from the system generator, however many calls that takes. Raises
// SystemResources when the generator fails.
void fillRandom(std::span<std::uint8_t> bytes);

// Digits, upper-case letters, lower-case letters, underscore, hyphen, in that order.
inline constexpr std::string_view kDefaultAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_-";
inline constexpr std::size_t kDefaultSize = 21;

// The smallest power of two that is at least `n`, minus one (64 -> 63, 36 -> 63, 10 -> 15,
// 1 -> 0). `n` is at most 511.
std::uint16_t nextPow2Mask(std::uint16_t n);

// `size` characters drawn uniformly from `alphabet` (1 to 256 symbols): one random byte per draw,
// masked to the next power of two, and redrawn for the same position when it falls outside the
// alphabet. Raises ValueOutOfRange for an empty alphabet or one longer than 256 symbols (an empty
// one could never yield a character), SystemResources when the system generator fails.
std::string generate(std::string_view alphabet, std::size_t size);

// 21 characters of the default alphabet (about 126 random bits).
std::string generateDefault();

} // namespace nanoid
