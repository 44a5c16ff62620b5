/*
 * Draws the table hash's secret by copying eight random bytes into an integer, in native byte
 * order.
 */
#include "base/text_hash.hpp"

#include "base/nanoid.hpp"

#include <array>
#include <cstring>

namespace text_hash::detail {

std::uint64_t drawSecret() {
    std::array<std::uint8_t, 8> bytes{};
    nanoid::fillRandom(bytes);
    std::uint64_t secret = 0;
    std::memcpy(&secret, bytes.data(), sizeof secret);
    return secret;
}

} // namespace text_hash::detail
