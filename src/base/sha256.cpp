/*
 * Hashes a byte string in one pass and renders the result as text; hex builds on digest, so it
 * raises the same failures.
 */
#include "base/sha256.hpp"

#include "base/errors.hpp"

#include <openssl/evp.h>

#include <memory>

namespace sha256 {

std::array<std::uint8_t, 32> digest(std::string_view input) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                      &EVP_MD_CTX_free);
    if (!ctx) {
        raise(Error::OutOfMemory, "sha256: no digest context");
    }
    std::array<std::uint8_t, 32> out{};
    unsigned int length = 0;
    // The checks short-circuit, so a failed step skips the later ones, and out is returned only
    // once all 32 bytes are written.
    if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), input.data(), input.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
        raise(Error::Unexpected, "sha256: digest failed");
    }
    return out;
}

std::string hex(std::string_view input) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto bytes = digest(input);
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        // High half first: the byte 0x3A becomes "3a".
        text.push_back(kDigits[byte >> 4U]);
        text.push_back(kDigits[byte & 0x0FU]);
    }
    return text;
}

} // namespace sha256
