// What the bounded text built-ins (client_sql_functions.hpp) and the functions standing in for
// SQLite's (printf, the refused ones) share: their registration, characters read as SQLite reads
// them, memory taken from SQLite's allocator, and a substring search linear in its haystack
// whatever the needle.
//
// Thread-safety: nothing here keeps state between calls; a TwoWay belongs to the caller's thread.
#pragma once

#include "base/utf8_cut.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace http_app::client_sql_text {

using u8 = unsigned char;

// Registers `fn` as the scalar function `name` of `args` arguments on `handle`, deterministic and
// innocuous as the built-ins it stands for (so that a generated column, an index or a CHECK that
// names it still parses). Raises ExecFailed.
void registerStandIn(sqlite3* handle, const char* name, int args, void* data,
                     void (*fn)(sqlite3_context*, int, sqlite3_value**));

// Memory the functions take for one call comes from SQLite's allocator, so that the bound on one
// client statement's memory covers it as it covers SQLite's own work.
template <typename T> struct SqliteAllocator {
    using value_type = T;
    SqliteAllocator() = default;
    template <typename U> SqliteAllocator(const SqliteAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        void* p = sqlite3_malloc64(static_cast<sqlite3_uint64>(n) * sizeof(T));
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { sqlite3_free(p); }
    template <typename U> bool operator==(const SqliteAllocator<U>&) const noexcept { return true; }
};

template <typename T> using Vec = std::vector<T, SqliteAllocator<T>>;

// SQLite's decoder (sqlite3Utf8Read): a lead byte takes every continuation byte after it, however
// many; overlong forms, surrogates and U+FFFE/U+FFFF read as U+FFFD; a stray continuation byte is
// a character of its own value.
inline constexpr u8 kUtf8Trans1[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

inline bool isContinuation(u8 b) {
    return utf8_cut::isContinuationByte(static_cast<char>(b));
}

// The character at `z`, which is left after it. `z` must be NUL-terminated.
inline std::uint32_t readChar(const u8*& z) {
    std::uint32_t c = *z++;
    if (c >= 0xc0) {
        c = kUtf8Trans1[c - 0xc0];
        while (isContinuation(*z)) {
            c = (c << 6) + (0x3f & *z++);
        }
        if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) {
            c = 0xFFFD;
        }
    }
    return c;
}

inline void skipChar(const u8*& z) {
    if (*z++ >= 0xc0) {
        while (isContinuation(*z)) {
            ++z;
        }
    }
}

// SQLite folds case for LIKE on ASCII letters only.
inline std::uint32_t asciiLower(std::uint32_t c) {
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
}
inline std::uint32_t asciiUpper(std::uint32_t c) {
    return c >= 'a' && c <= 'z' ? c - 32 : c;
}

// The two-way string matching algorithm (Crochemore and Perrin): linear in the haystack whatever
// the needle, constant extra memory, and it skips on the haystack byte under the needle's last
// byte, so ordinary searches look at a fraction of the haystack. glibc's memmem is linear too,
// but for needles up to 256 bytes its constant reaches hundreds of comparisons per byte. The
// needle must outlive the search.
class TwoWay {
  public:
    // Needles this short are searched by their first byte and compared in place.
    static constexpr std::size_t kShortNeedle = 8;

    TwoWay(const u8* needle, std::size_t length);

    // The first occurrence in [h, end), or nullptr.
    const u8* find(const u8* h, const u8* end) const;

  private:
    std::size_t maximalSuffix(bool reverse, std::size_t& period) const;

    const u8* n_;
    std::size_t l_;
    std::size_t ms_ = 0;
    std::size_t p_ = 1;
    std::size_t mem0_ = 0;
    std::uint64_t byteset_[4] = {0, 0, 0, 0};
    std::uint32_t shift_[256];
};

} // namespace http_app::client_sql_text
