// SHA-256 through OpenSSL's libcrypto, for the fingerprints and ids that the store keeps as
// lowercase hex: quality run fingerprints and structured-import record hashes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sha256 {

std::array<std::uint8_t, 32> digest(std::string_view input);

// The 64 lowercase hex digits of the digest.
std::string hex(std::string_view input);

} // namespace sha256
