// The 64-bit Wyhash used for every hash that the database stores or compares: search term
// hashes, the facet merge's grouping keys and ontology ids.
//
// This is one fixed variant (the final-version-4 structure with its four constants, where an
// input of exactly 48 bytes does not take the three-lane round). Stored hashes depend on every
// bit of it, so it must not be swapped for another wyhash release. Stateless functions and a
// small value-type streaming hasher; both are safe to use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wyhash {

inline constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL;
inline constexpr std::uint64_t k1 = 0xe7037ed1a0b428dbULL;
inline constexpr std::uint64_t k2 = 0x8ebc6af09c88c6e3ULL;
inline constexpr std::uint64_t k3 = 0x589965cc75374cc3ULL;

// The hash of `input` under `seed`.
std::uint64_t hash(std::uint64_t seed, std::string_view input) noexcept;

// The same structure with wyhash's protected multiply, which folds each product back into its
// factors. In `hash` an 8-byte input block equal to one of the constants zeroes a factor and so
// cancels the seed and everything before it: such inputs collide under every seed. Here they do
// not, so a secret seed keeps the result secret for any bytes. Not interchangeable with `hash`
// and never stored: it is the keyed hash of in-memory tables (see base/text_hash.hpp).
std::uint64_t protectedHash(std::uint64_t seed, std::string_view input) noexcept;

// Hashes input that arrives in pieces; the result equals `hash(seed, all pieces joined)` for any
// way of cutting the input.
class Hasher {
  public:
    explicit Hasher(std::uint64_t seed = 0) noexcept;
    void update(std::string_view piece) noexcept;
    // The hash of everything given so far. Does not change the hasher.
    std::uint64_t final() const noexcept;

  private:
    void round(const unsigned char* block) noexcept;

    std::uint64_t seed_state_;
    std::uint64_t lanes_[3];
    std::uint64_t total_len_ = 0;
    bool rounds_taken_ = false;
    // Bytes not yet folded into the lanes. A full block is only folded once more input follows,
    // because the last block (even a full one) belongs to the tail.
    unsigned char pending_[48];
    std::size_t pending_len_ = 0;
    // The last 16 bytes of the most recently folded block: the tail's final 16-byte read may
    // reach back into it.
    unsigned char folded_tail_[16];
};

} // namespace wyhash
