#include "search/tokenization_sqlite.hpp"

#include "base/ascii.hpp"
#include "base/wyhash.hpp"

#include <array>
#include <cstddef>

namespace tokenization_sqlite {
namespace {

constexpr std::size_t kLowerPiece = 256;

// One look-up per byte instead of a chain of range tests: whether the byte is word material, and
// its ASCII lower-case form.
constexpr std::array<bool, 256> kWordByte = [] {
    std::array<bool, 256> table{};
    for (std::size_t byte = 0; byte < 256; ++byte) {
        table[byte] = isSearchWordChar(static_cast<unsigned char>(byte));
    }
    return table;
}();

constexpr std::array<char, 256> kLowerByte = [] {
    std::array<char, 256> table{};
    for (std::size_t byte = 0; byte < 256; ++byte) {
        table[byte] = ascii::toLower(static_cast<char>(byte));
    }
    return table;
}();

std::size_t lowerInto(const char* src, std::size_t n, char* dst) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        dst[i] = kLowerByte[static_cast<unsigned char>(src[i])];
    }
    return n;
}

// Term hashes are Wyhash outputs, already well mixed; the multiply spreads any bias in the low
// bits that the mask keeps.
std::size_t slotOf(std::uint64_t hash, std::size_t mask) noexcept {
    return static_cast<std::size_t>((hash * 0x9e3779b97f4a7c15ULL) >> 32) & mask;
}

} // namespace

StopwordSet::StopwordSet(std::initializer_list<std::uint64_t> hashes) {
    for (const std::uint64_t hash : hashes) {
        insert(hash);
    }
}

void StopwordSet::insert(std::uint64_t hash) {
    if (hash == 0) {
        size_ += has_zero_ ? 0 : 1;
        has_zero_ = true;
        return;
    }
    // Keep the load at most one half so probe runs stay short.
    if ((size_ + 1) * 2 > slots_.size()) {
        grow();
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slotOf(hash, mask);; i = (i + 1) & mask) {
        if (slots_[i] == hash) {
            return;
        }
        if (slots_[i] == 0) {
            slots_[i] = hash;
            ++size_;
            return;
        }
    }
}

bool StopwordSet::contains(std::uint64_t hash) const noexcept {
    if (hash == 0) {
        return has_zero_;
    }
    if (slots_.empty()) {
        return false;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slotOf(hash, mask);; i = (i + 1) & mask) {
        if (slots_[i] == hash) {
            return true;
        }
        if (slots_[i] == 0) {
            return false;
        }
    }
}

void StopwordSet::grow() {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint64_t hash : old) {
        if (hash == 0) {
            continue;
        }
        std::size_t i = slotOf(hash, mask);
        while (slots_[i] != 0) {
            i = (i + 1) & mask;
        }
        slots_[i] = hash;
    }
}

std::uint64_t hashTermLexeme(std::string_view token) noexcept {
    // Lower-case through a fixed stack buffer so no lower-cased copy of the token is allocated;
    // nearly every token fits in one piece and is hashed in one go.
    char buffer[kLowerPiece];
    if (token.size() <= kLowerPiece) {
        const std::size_t n = lowerInto(token.data(), token.size(), buffer);
        return wyhash::hash(0, std::string_view(buffer, n));
    }
    wyhash::Hasher hasher(0);
    for (std::size_t offset = 0; offset < token.size(); offset += kLowerPiece) {
        const std::size_t n =
            token.size() - offset < kLowerPiece ? token.size() - offset : kLowerPiece;
        lowerInto(token.data() + offset, n, buffer);
        hasher.update(std::string_view(buffer, n));
    }
    return hasher.final();
}

std::vector<std::uint64_t> tokenizeSearchHashes(std::string_view text,
                                                const StopwordSet* stopwords) {
    const bool filter = stopwords != nullptr && !stopwords->empty();
    std::vector<std::uint64_t> hashes;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // Each token is lower-cased into this buffer while its end is searched, so its bytes are
    // read once before hashing; a token longer than the buffer is hashed piecewise instead.
    char buffer[kLowerPiece];
    std::size_t i = 0;
    while (i < n) {
        while (i < n && !kWordByte[bytes[i]]) {
            ++i;
        }
        if (i == n) {
            break;
        }
        const std::size_t start = i;
        while (i < n && kWordByte[bytes[i]]) {
            if (i - start < kLowerPiece) {
                buffer[i - start] = kLowerByte[bytes[i]];
            }
            ++i;
        }
        const std::size_t length = i - start;
        const std::uint64_t hash = length <= kLowerPiece
                                       ? wyhash::hash(0, std::string_view(buffer, length))
                                       : hashTermLexeme(text.substr(start, length));
        if (filter && stopwords->contains(hash)) {
            continue;
        }
        hashes.push_back(hash);
    }
    return hashes;
}

} // namespace tokenization_sqlite
