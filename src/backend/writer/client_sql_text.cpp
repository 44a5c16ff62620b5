/*
 * Registers C functions as SQL functions on a connection, and finds a byte string within another
 * in time linear in the haystack. A search object is built once per needle: its constructor splits
 * the needle at a maximal suffix and records byte tables, which the search then only reads.
 * Needles of at most kShortNeedle bytes skip that preparation and take a simpler path.
 */
#include "backend/writer/client_sql_text.hpp"

#include "base/errors.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace http_app::client_sql_text {

void registerStandIn(sqlite3* handle, const char* name, int args, void* data,
                     void (*fn)(sqlite3_context*, int, sqlite3_value**)) {
    // No destructor is passed, so `data` must stay valid for as long as the function is
    // registered.
    const int rc = sqlite3_create_function_v2(handle, name, args,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                              data, fn, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        raise(Error::ExecFailed,
              std::string("cannot register ") + name + ": " + sqlite3_errmsg(handle));
    }
}

TwoWay::TwoWay(const u8* needle, std::size_t length) : n_(needle), l_(length) {
    if (l_ <= kShortNeedle) {
        return;
    }
    for (std::size_t i = 0; i < l_; ++i) {
        byteset_[n_[i] >> 6] |= std::uint64_t{1} << (n_[i] & 63);
        // Holds the last position of each byte, plus one. Bytes absent from the needle get no
        // entry, so find must test byteset_ before it reads shift_.
        shift_[n_[i]] = static_cast<std::uint32_t>(i + 1);
    }
    std::size_t p0 = 0;
    std::size_t ms = maximalSuffix(false, p0);
    std::size_t p1 = 0;
    std::size_t ms1 = maximalSuffix(true, p1);
    std::size_t p = p0;
    // Adding one turns the wrapped -1 into 0, so the later of the two splits wins.
    if (ms1 + 1 > ms + 1) {
        ms = ms1;
        p = p1;
    }
    ms_ = ms;
    // If the left half recurs one period on, a full-period shift keeps l_ - p bytes matched:
    // "abcabcabc" gives ms 1, p 3 and mem0_ 6. Otherwise nothing is remembered and the shift is
    // longer.
    if (std::memcmp(n_, n_ + p, ms + 1) != 0) {
        mem0_ = 0;
        p_ = std::max(ms, l_ - ms - 1) + 1;
    } else {
        mem0_ = l_ - p;
        p_ = p;
    }
}

const u8* TwoWay::find(const u8* h, const u8* end) const {
    if (l_ == 0) {
        return h;
    }
    if (static_cast<std::size_t>(end - h) < l_) {
        return nullptr;
    }
    if (l_ <= kShortNeedle) {
        // At most kShortNeedle comparisons at each place, and memchr between them.
        const u8* const last = end - l_;
        while (h <= last) {
            h = static_cast<const u8*>(std::memchr(h, n_[0], last - h + 1));
            if (h == nullptr || std::memcmp(h + 1, n_ + 1, l_ - 1) == 0) {
                return h;
            }
            ++h;
        }
        return nullptr;
    }
    std::size_t mem = 0;
    for (;;) {
        // No shift below exceeds l_, so h never passes `end` and this subtraction cannot wrap.
        if (static_cast<std::size_t>(end - h) < l_) {
            return nullptr;
        }
        const u8 last = h[l_ - 1];
        if ((byteset_[last >> 6] >> (last & 63) & 1) == 0) {
            h += l_;
            mem = 0;
            continue;
        }
        // Lines up the last equal byte of the needle: for "abcabcabc" over a window ending in 'b',
        // k is 9 - 8 = 1.
        std::size_t k = l_ - shift_[last];
        if (k != 0) {
            if (k < mem) {
                k = mem;
            }
            h += k;
            mem = 0;
            continue;
        }
        // The right half is compared first, left to right; a mismatch at k rules out every shift
        // below k - ms_.
        for (k = std::max(ms_ + 1, mem); k < l_ && n_[k] == h[k]; ++k) {
        }
        if (k < l_) {
            h += k - ms_;
            mem = 0;
            continue;
        }
        // The left half is checked backwards, stopping at the `mem` bytes already known to match.
        for (k = ms_ + 1; k > mem && n_[k - 1] == h[k - 1]; --k) {
        }
        if (k <= mem) {
            return h;
        }
        h += p_;
        mem = mem0_;
    }
}

// The start (less one, wrapping) of the needle's maximal suffix under the byte order, or its
// reverse, and that suffix's period.
std::size_t TwoWay::maximalSuffix(bool reverse, std::size_t& period) const {
    std::size_t ip = static_cast<std::size_t>(-1);
    std::size_t jp = 0;
    std::size_t k = 1;
    std::size_t p = 1;
    while (jp + k < l_) {
        const u8 a = n_[ip + k];
        const u8 b = n_[jp + k];
        if (a == b) {
            if (k == p) {
                jp += p;
                k = 1;
            } else {
                ++k;
            }
        } else if (reverse ? a < b : a > b) {
            jp += k;
            k = 1;
            p = jp - ip;
        } else {
            // A larger suffix starts at jp, so it becomes the candidate and the period restarts at
            // 1.
            ip = jp++;
            k = p = 1;
        }
    }
    period = p;
    return ip;
}

} // namespace http_app::client_sql_text
