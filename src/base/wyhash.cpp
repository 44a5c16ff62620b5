/*
 * Computes a 64-bit hash along two paths that must stay in step: hashOf reads a whole input at
 * once, while Hasher takes pieces and repeats the unprotected path bit for bit. Both fold 48-byte
 * blocks into three lanes while more than 48 bytes remain, then take 16-byte steps while more than
 * 16 remain, and pass the last 16 bytes and the total length to finish. Changing a constant,
 * boundary or order in one path requires the same change in the other.
 */
#include "base/wyhash.hpp"

#include <cstring>

namespace wyhash {
namespace {

__extension__ typedef unsigned __int128 U128;

struct Product {
    std::uint64_t lo;
    std::uint64_t hi;
};

Product mum(std::uint64_t x, std::uint64_t y) noexcept {
    // The cast widens x before the multiply; without it the product would be cut to 64 bits and hi
    // would be 0.
    const U128 product = static_cast<U128>(x) * y;
    return {static_cast<std::uint64_t>(product), static_cast<std::uint64_t>(product >> 64)};
}

// Protected: each half of the product is folded back into its factor (wyhash's "condom" multiply),
// so that a factor of zero, which an input block equal to a constant makes, no longer wipes out
// everything mixed in before it, the seed included.
template <bool Protected> Product mumOf(std::uint64_t x, std::uint64_t y) noexcept {
    Product p = mum(x, y);
    if constexpr (Protected) {
        p.lo ^= x;
        p.hi ^= y;
    }
    return p;
}

template <bool Protected> std::uint64_t mixOf(std::uint64_t x, std::uint64_t y) noexcept {
    const Product p = mumOf<Protected>(x, y);
    return p.lo ^ p.hi;
}

std::uint64_t mix(std::uint64_t x, std::uint64_t y) noexcept {
    return mixOf<false>(x, y);
}

// Assembles the bytes little-endian one at a time, so the value does not depend on the host's byte
// order and p needs no alignment.
std::uint64_t read8(const unsigned char* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

std::uint64_t read4(const unsigned char* p) noexcept {
    return static_cast<std::uint64_t>(p[0]) | (static_cast<std::uint64_t>(p[1]) << 8) |
           (static_cast<std::uint64_t>(p[2]) << 16) | (static_cast<std::uint64_t>(p[3]) << 24);
}

template <bool Protected = false> std::uint64_t seedState(std::uint64_t seed) noexcept {
    return seed ^ mixOf<Protected>(seed ^ k0, k1);
}

template <bool Protected = false>
std::uint64_t finish(std::uint64_t a, std::uint64_t b, std::uint64_t state,
                     std::uint64_t len) noexcept {
    const Product p = mumOf<Protected>(a ^ k1, b ^ state);
    return mixOf<Protected>(p.lo ^ k0 ^ len, p.hi ^ k1);
}

// a and b of an input of at most 16 bytes.
void shortInput(const unsigned char* p, std::size_t n, std::uint64_t& a,
                std::uint64_t& b) noexcept {
    if (n >= 4) {
        // q is 0 for 4 to 7 bytes, 4 for 8 to 15 and 8 for 16, so the reads may overlap but cover
        // every byte. With n = 10, a takes bytes 0-3 and 4-7, b takes 6-9 and 2-5.
        const std::size_t q = (n >> 3) << 2;
        a = (read4(p) << 32) | read4(p + q);
        b = (read4(p + n - 4) << 32) | read4(p + n - 4 - q);
    } else if (n > 0) {
        // The inputs "a" and "aaa" give the same value here; only the length that finish mixes in
        // tells them apart.
        a = (static_cast<std::uint64_t>(p[0]) << 16) |
            (static_cast<std::uint64_t>(p[n >> 1]) << 8) | p[n - 1];
        b = 0;
    } else {
        a = 0;
        b = 0;
    }
}

template <bool Protected>
std::uint64_t hashOf(std::uint64_t seed, std::string_view input) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(input.data());
    const std::size_t n = input.size();
    std::uint64_t state = seedState<Protected>(seed);
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (n <= 16) {
        shortInput(p, n, a, b);
    } else {
        std::size_t i = 0;
        if (n > 48) {
            std::uint64_t x0 = state;
            std::uint64_t x1 = state;
            std::uint64_t x2 = state;
            // Strictly more than 48, so the last full block is left to the steps below: 96 bytes
            // take one round, not two.
            while (n - i > 48) {
                x0 = mixOf<Protected>(read8(p + i) ^ k1, read8(p + i + 8) ^ x0);
                x1 = mixOf<Protected>(read8(p + i + 16) ^ k2, read8(p + i + 24) ^ x1);
                x2 = mixOf<Protected>(read8(p + i + 32) ^ k3, read8(p + i + 40) ^ x2);
                i += 48;
            }
            state = x0 ^ x1 ^ x2;
        }
        while (n - i > 16) {
            state = mixOf<Protected>(read8(p + i) ^ k1, read8(p + i + 8) ^ state);
            i += 16;
        }
        // May reach back over bytes already mixed: with n = 100, two rounds leave 4 bytes, and
        // these reads cover bytes 84 to 99.
        a = read8(p + n - 16);
        b = read8(p + n - 8);
    }
    return finish<Protected>(a, b, state, n);
}

} // namespace

std::uint64_t hash(std::uint64_t seed, std::string_view input) noexcept {
    return hashOf<false>(seed, input);
}

std::uint64_t protectedHash(std::uint64_t seed, std::string_view input) noexcept {
    return hashOf<true>(seed, input);
}

Hasher::Hasher(std::uint64_t seed) noexcept : seed_state_(seedState(seed)) {
    lanes_[0] = lanes_[1] = lanes_[2] = seed_state_;
    std::memset(pending_, 0, sizeof pending_);
    std::memset(folded_tail_, 0, sizeof folded_tail_);
}

void Hasher::round(const unsigned char* block) noexcept {
    lanes_[0] = mix(read8(block) ^ k1, read8(block + 8) ^ lanes_[0]);
    lanes_[1] = mix(read8(block + 16) ^ k2, read8(block + 24) ^ lanes_[1]);
    lanes_[2] = mix(read8(block + 32) ^ k3, read8(block + 40) ^ lanes_[2]);
    std::memcpy(folded_tail_, block + 32, 16);
    rounds_taken_ = true;
}

void Hasher::update(std::string_view piece) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    std::size_t n = piece.size();
    total_len_ += n;
    while (n > 0) {
        if (pending_len_ == 48) {
            round(pending_);
            pending_len_ = 0;
        }
        if (pending_len_ == 0) {
            // Fold whole blocks straight from the input while more bytes follow them.
            while (n > 48) {
                round(p);
                p += 48;
                n -= 48;
            }
        }
        // After any non-empty piece the buffer holds 1 to 48 bytes, which final relies on. With 47
        // pending and 100 new bytes, one fills the buffer, 96 are folded directly and 3 stay
        // pending.
        const std::size_t take = n < 48 - pending_len_ ? n : 48 - pending_len_;
        std::memcpy(pending_ + pending_len_, p, take);
        pending_len_ += take;
        p += take;
        n -= take;
    }
}

std::uint64_t Hasher::final() const noexcept {
    const std::uint64_t n = total_len_;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (n <= 16) {
        // No block has been folded yet, so pending_ holds the whole input.
        shortInput(pending_, pending_len_, a, b);
        return finish(a, b, seed_state_, n);
    }
    std::uint64_t state = rounds_taken_ ? (lanes_[0] ^ lanes_[1] ^ lanes_[2]) : seed_state_;
    const std::size_t r = pending_len_;
    std::size_t i = 0;
    while (r - i > 16) {
        state = mix(read8(pending_ + i) ^ k1, read8(pending_ + i + 8) ^ state);
        i += 16;
    }
    unsigned char last[16];
    if (r >= 16) {
        std::memcpy(last, pending_ + r - 16, 16);
    } else {
        // Only reachable after a fold, so the missing bytes are the folded block's last ones.
        std::memcpy(last, folded_tail_ + r, 16 - r);
        // With 100 bytes in all, r is 4: twelve bytes come from the folded tail and four from
        // here, matching hashOf's final reads.
        std::memcpy(last + 16 - r, pending_, r);
    }
    a = read8(last);
    b = read8(last + 8);
    return finish(a, b, state, n);
}

} // namespace wyhash
