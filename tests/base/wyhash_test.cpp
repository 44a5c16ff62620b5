/*
 * Checks the one-shot hash and the streaming Hasher against a second implementation held in this
 * file. Fixed values for seed 0 pin both implementations; random inputs then compare the one-shot
 * hash with the reference by length and seed, and random cuts compare the Hasher with that same
 * reference. The generators have fixed seeds, so each run draws the same bytes.
 */
#include "base/wyhash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace wyhash_test {
namespace {

// A second, deliberately plain transcription of the algorithm, kept apart from the library's:
// the 128-bit product is built from 32-bit halves instead of a native 128-bit type, and the
// reads are spelled out byte by byte.
namespace reference {

const std::uint64_t K0 = 0xa0761d6478bd642fULL;
const std::uint64_t K1 = 0xe7037ed1a0b428dbULL;
const std::uint64_t K2 = 0x8ebc6af09c88c6e3ULL;
const std::uint64_t K3 = 0x589965cc75374cc3ULL;

void mum(std::uint64_t x, std::uint64_t y, std::uint64_t& lo, std::uint64_t& hi) {
    const std::uint64_t xl = x & 0xffffffffULL;
    const std::uint64_t xh = x >> 32;
    const std::uint64_t yl = y & 0xffffffffULL;
    const std::uint64_t yh = y >> 32;
    const std::uint64_t ll = xl * yl;
    const std::uint64_t lh = xl * yh;
    const std::uint64_t hl = xh * yl;
    const std::uint64_t hh = xh * yh;
    // Sums three values below 2^32, so it cannot overflow; what exceeds 32 bits is the carry that
    // hi adds. With x and y both 2^64-1, mid is 0x100000000, lo is 1 and hi is 2^64-2.
    const std::uint64_t mid = (ll >> 32) + (lh & 0xffffffffULL) + (hl & 0xffffffffULL);
    lo = (ll & 0xffffffffULL) | (mid << 32);
    hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

std::uint64_t mix(std::uint64_t x, std::uint64_t y) {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    mum(x, y, lo, hi);
    return lo ^ hi;
}

std::uint64_t r8(const std::string& p, std::size_t i) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < 8; ++k) {
        // Byte k lands at bit 8k, whatever the host's byte order. Without the unsigned char step,
        // a byte from 0x80 up could sign-extend and set all the higher bits. The caller must
        // ensure that i + 8 does not pass the end.
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i + k])) << (8 * k);
    }
    return v;
}

std::uint64_t r4(const std::string& p, std::size_t i) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i + k])) << (8 * k);
    }
    return v;
}

std::uint64_t byteAt(const std::string& p, std::size_t i) {
    return static_cast<unsigned char>(p[i]);
}

std::uint64_t wyhash(const std::string& p, std::uint64_t seed) {
    const std::size_t n = p.size();
    std::uint64_t state = seed ^ mix(seed ^ K0, K1);
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (n <= 16) {
        if (n >= 4) {
            // q is 0 for lengths 4 to 7, 4 for 8 to 15 and 8 for 16, so the four reads cover every
            // byte and overlap when there are fewer than 16. At length 16 they start at 0, 8, 12
            // and 4.
            const std::size_t q = (n >> 3) << 2;
            a = (r4(p, 0) << 32) | r4(p, q);
            b = (r4(p, n - 4) << 32) | r4(p, n - 4 - q);
        } else if (n >= 1) {
            // "abc" gives 0x616263. With one byte all three reads take it; with two, the second is
            // read twice.
            a = (byteAt(p, 0) << 16) | (byteAt(p, n >> 1) << 8) | byteAt(p, n - 1);
            b = 0;
        }
    } else {
        std::size_t i = 0;
        if (n > 48) {
            std::uint64_t x0 = state;
            std::uint64_t x1 = state;
            std::uint64_t x2 = state;
            // Strictly greater, so 1 to 48 bytes always remain: 96 bytes take one round here, not
            // two.
            while (n - i > 48) {
                x0 = mix(r8(p, i) ^ K1, r8(p, i + 8) ^ x0);
                x1 = mix(r8(p, i + 16) ^ K2, r8(p, i + 24) ^ x1);
                x2 = mix(r8(p, i + 32) ^ K3, r8(p, i + 40) ^ x2);
                i = i + 48;
            }
            state = x0 ^ x1 ^ x2;
        }
        while (n - i > 16) {
            state = mix(r8(p, i) ^ K1, r8(p, i + 8) ^ state);
            i = i + 16;
        }
        // The last 16 bytes are read from the end and may overlap bytes already mixed: at length
        // 17 they start at 1. This branch has n above 16, so n - 16 cannot wrap.
        a = r8(p, n - 16);
        b = r8(p, n - 8);
    }
    a = a ^ K1;
    b = b ^ state;
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    mum(a, b, lo, hi);
    // The length keeps short inputs apart: "a" and "aa" both give a = 0x616161 and b = 0 above.
    return mix(lo ^ K0 ^ n, hi ^ K1);
}

} // namespace reference

std::string randomBytes(std::mt19937_64& rng, std::size_t n) {
    std::string bytes(n, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(rng() & 0xFF);
    }
    return bytes;
}

TEST(Wyhash, CheckValuesOfSeedZero) {
    EXPECT_EQ(wyhash::hash(0, ""), 0x0409638ee2bde459ULL);
    EXPECT_EQ(wyhash::hash(0, "abc"), 0x02a4f1d7cb516c72ULL);
    EXPECT_EQ(wyhash::hash(0, "search"), 0xbdaf5013b93ff892ULL);
    // The seed-0 starting state, exercised through the reference's own first step.
    EXPECT_EQ(0 ^ reference::mix(0 ^ reference::K0, reference::K1), 0x1ff5c2923a788d2cULL);
}

TEST(Wyhash, ReferenceTranscriptionAgreesOnCheckValues) {
    EXPECT_EQ(reference::wyhash("", 0), 0x0409638ee2bde459ULL);
    EXPECT_EQ(reference::wyhash("abc", 0), 0x02a4f1d7cb516c72ULL);
    EXPECT_EQ(reference::wyhash("search", 0), 0xbdaf5013b93ff892ULL);
}

// Every branch: empty, 1-3, 4-16, 17-48 (exactly 48 skips the three lanes), and above 48 with
// tails of every length modulo 48 and 16.
TEST(Wyhash, MatchesReferenceAcrossAllLengthBranches) {
    std::mt19937_64 rng(20240601);
    const std::vector<std::uint64_t> seeds = {0, 1, 0xdeadbeefcafef00dULL};
    for (std::size_t n = 0; n <= 300; ++n) {
        for (const std::uint64_t seed : seeds) {
            const std::string input = randomBytes(rng, n);
            ASSERT_EQ(wyhash::hash(seed, input), reference::wyhash(input, seed))
                << "length " << n << " seed " << seed;
        }
    }
    for (const std::size_t n : {1000U, 4096U, 65537U}) {
        const std::string input = randomBytes(rng, n);
        ASSERT_EQ(wyhash::hash(0, input), reference::wyhash(input, 0)) << "length " << n;
    }
}

// Many of these lengths lie on or beside multiples of 16 and 48, where a full block is mixed
// differently depending on whether more bytes follow.
TEST(Wyhash, StreamingEqualsOneShotForAnyCut) {
    std::mt19937_64 rng(7);
    for (std::size_t n :
         {0U, 3U, 16U, 17U, 47U, 48U, 49U, 63U, 64U, 95U, 96U, 97U, 144U, 145U, 300U, 1031U}) {
        const std::string input = randomBytes(rng, n);
        const std::uint64_t expected = reference::wyhash(input, 0);
        for (int trial = 0; trial < 40; ++trial) {
            wyhash::Hasher hasher(0);
            std::size_t offset = 0;
            while (offset < n) {
                // A piece has 0 to 69 bytes, so some updates are empty and some span more than a
                // whole 48-byte block. At length 0 the loop is skipped and final runs without any
                // update.
                const std::size_t piece = std::min<std::size_t>(n - offset, rng() % 70);
                hasher.update(std::string_view(input).substr(offset, piece));
                offset += piece;
            }
            ASSERT_EQ(hasher.final(), expected) << "length " << n << " trial " << trial;
        }
    }
}

} // namespace
} // namespace wyhash_test
