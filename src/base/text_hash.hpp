// The hash for in-memory tables keyed by text that comes from outside: member names of request
// bodies, names in bundles and imported files. A client who knows the hash function can choose
// thousands of names that all land in one bucket and make every insert walk them all, so this
// one is keyed by a secret drawn once per process: the same text hashes alike within a run and
// differently from run to run.
//
// Never use it where an iteration order of the table can reach an output, a stored row order or
// the choice between errors: that order would then change from run to run. Hashes that are
// stored or compared across processes use `wyhash::hash` with its fixed seeds.
//
// It is wyhash with the protected multiply (`wyhash::protectedHash`): plain wyhash lets an input
// block equal to one of its constants cancel the seed, and texts read from byte arrays, files or
// stored rows may hold any bytes. Thread-safe.
#pragma once

#include "base/wyhash.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace text_hash {

namespace detail {
// Eight bytes of getrandom(2); raises SystemResources when the generator fails.
std::uint64_t drawSecret();
} // namespace detail

// The process's secret seed, drawn on first use.
inline std::uint64_t secret() {
    static const std::uint64_t seed = detail::drawSecret();
    return seed;
}

// The keyed hash of `text`.
inline std::uint64_t hash(std::string_view text) {
    return wyhash::protectedHash(secret(), text);
}

// Hasher for unordered containers of text keys. Transparent, so that with `std::equal_to<>` a
// `std::string_view` finds a `std::string` key without a copy.
struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return static_cast<std::size_t>(text_hash::hash(text));
    }
};

} // namespace text_hash
