// Text keys that all share one `std::hash<std::string>` value in libstdc++ (its 64-bit murmur
// variant with the fixed seed 0xc70f6907): what a client who knows that hash can send to make
// an unkeyed hash table walk one chain or probe run per insert. Kept for the tests and the
// benchmarks of the keyed hash that replaced it.
//
// A 16-byte key is two 8-byte words a and b; the hash folds each word w into the state h as
// h = (h ^ M(w)) * m with M(w) = s(w * m) * m and s(v) = v ^ (v >> 47). Every step is
// invertible: m is odd, and s undoes itself because 47 >= 32. So for any first word a the
// second word b that brings the state to one fixed value before the final mixing is solved
// backwards, and a is redrawn until b is printable and needs no JSON escape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace std_hash_collisions {

namespace detail {

inline constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
inline constexpr std::uint64_t kSeed = 0xc70f6907ULL;

inline std::uint64_t shiftMix(std::uint64_t v) {
    return v ^ (v >> 47);
}

// The multiplicative inverse modulo 2^64 of an odd number (Newton's iteration, 6 rounds).
inline std::uint64_t inverse(std::uint64_t a) {
    std::uint64_t x = a;
    for (int i = 0; i < 6; ++i) {
        x *= 2 - a * x;
    }
    return x;
}

// Printable ASCII without '"' and '\\', so the key is its own JSON spelling.
inline bool plain(std::uint64_t word) {
    for (int i = 0; i < 8; ++i) {
        const unsigned c = (word >> (8 * i)) & 0xff;
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            return false;
        }
    }
    return true;
}

} // namespace detail

// `count` distinct 16-byte keys with one std::hash<std::string> value (or, with `colliding`
// false, the same number of keys drawn the same way without the solving step, as the baseline).
// Deterministic for a seed.
inline std::vector<std::string> keys(std::size_t count, bool colliding = true,
                                     std::uint64_t seed = 57) {
    using namespace detail;
    const std::uint64_t inverse_mul = inverse(kMul);
    const std::uint64_t start = kSeed ^ (16 * kMul);
    const std::uint64_t target = 0x123456789abcdef0ULL;
    std::mt19937_64 rng(seed);
    // Eight characters of a 64-symbol alphabet from one draw: the solving step rejects about
    // 3,300 first words per key, so drawing them cheaply matters.
    static constexpr char kAlphabet[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_-";
    const auto plainWord = [&] {
        const std::uint64_t bits = rng();
        std::uint64_t word = 0;
        for (int i = 0; i < 8; ++i) {
            word |= static_cast<std::uint64_t>(kAlphabet[(bits >> (6 * i)) & 63]) << (8 * i);
        }
        return word;
    };
    std::vector<std::string> out;
    while (out.size() < count) {
        const std::uint64_t a = plainWord();
        std::uint64_t b = 0;
        if (colliding) {
            const std::uint64_t after_a = (start ^ (shiftMix(a * kMul) * kMul)) * kMul;
            b = shiftMix(((target * inverse_mul) ^ after_a) * inverse_mul) * inverse_mul;
            if (!plain(b)) {
                continue;
            }
        } else {
            b = plainWord();
        }
        std::string key(16, '\0');
        std::memcpy(key.data(), &a, 8);
        std::memcpy(key.data() + 8, &b, 8);
        out.push_back(std::move(key));
    }
    return out;
}

} // namespace std_hash_collisions
