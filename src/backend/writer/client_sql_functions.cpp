#include "backend/writer/client_sql_functions.hpp"

#include "backend/writer/client_sql_printf.hpp"
#include "base/errors.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace http_app {

namespace {

using u8 = unsigned char;
__extension__ typedef unsigned __int128 u128;

// Memory the functions take for one call comes from SQLite's allocator, so that the bound on
// one client statement's memory covers it as it covers SQLite's own work.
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

// ---------------------------------------------------------------------------------------------
// Characters as SQLite reads them

// SQLite's decoder (sqlite3Utf8Read): a lead byte takes every continuation byte after it, however
// many; overlong forms, surrogates and U+FFFE/U+FFFF read as U+FFFD; a stray continuation byte is
// a character of its own value. `z` must be NUL-terminated.
constexpr u8 kUtf8Trans1[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

inline bool isContinuation(u8 b) {
    return (b & 0xc0) == 0x80;
}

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

int lengthLimit(sqlite3_context* ctx) {
    return sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1);
}

// ---------------------------------------------------------------------------------------------
// Substring search in linear time

// The two-way string matching algorithm (Crochemore and Perrin): linear in the haystack whatever
// the needle, constant extra memory, and it skips on the haystack byte under the needle's last
// byte, so ordinary searches look at a fraction of the haystack. glibc's memmem is linear too,
// but for needles up to 256 bytes its constant reaches hundreds of comparisons per byte.
class TwoWay {
  public:
    // Needles this short are searched by their first byte and compared in place.
    static constexpr std::size_t kShortNeedle = 8;

    TwoWay(const u8* needle, std::size_t length) : n_(needle), l_(length) {
        if (l_ <= kShortNeedle) {
            return;
        }
        for (std::size_t i = 0; i < l_; ++i) {
            byteset_[n_[i] >> 6] |= std::uint64_t{1} << (n_[i] & 63);
            shift_[n_[i]] = static_cast<std::uint32_t>(i + 1);
        }
        std::size_t p0 = 0;
        std::size_t ms = maximalSuffix(false, p0);
        std::size_t p1 = 0;
        std::size_t ms1 = maximalSuffix(true, p1);
        std::size_t p = p0;
        if (ms1 + 1 > ms + 1) {
            ms = ms1;
            p = p1;
        }
        ms_ = ms;
        if (std::memcmp(n_, n_ + p, ms + 1) != 0) {
            mem0_ = 0;
            p_ = std::max(ms, l_ - ms - 1) + 1;
        } else {
            mem0_ = l_ - p;
            p_ = p;
        }
    }

    // The first occurrence in [h, end), or nullptr.
    const u8* find(const u8* h, const u8* end) const {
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
            if (static_cast<std::size_t>(end - h) < l_) {
                return nullptr;
            }
            const u8 last = h[l_ - 1];
            if ((byteset_[last >> 6] >> (last & 63) & 1) == 0) {
                h += l_;
                mem = 0;
                continue;
            }
            std::size_t k = l_ - shift_[last];
            if (k != 0) {
                if (k < mem) {
                    k = mem;
                }
                h += k;
                mem = 0;
                continue;
            }
            for (k = std::max(ms_ + 1, mem); k < l_ && n_[k] == h[k]; ++k) {
            }
            if (k < l_) {
                h += k - ms_;
                mem = 0;
                continue;
            }
            for (k = ms_ + 1; k > mem && n_[k - 1] == h[k - 1]; --k) {
            }
            if (k <= mem) {
                return h;
            }
            h += p_;
            mem = mem0_;
        }
    }

  private:
    // The start (less one, wrapping) of the needle's maximal suffix under the byte order, or its
    // reverse, and that suffix's period.
    std::size_t maximalSuffix(bool reverse, std::size_t& period) const {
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
                ip = jp++;
                k = p = 1;
            }
        }
        period = p;
        return ip;
    }

    const u8* n_;
    std::size_t l_;
    std::size_t ms_ = 0;
    std::size_t p_ = 1;
    std::size_t mem0_ = 0;
    std::uint64_t byteset_[4] = {0, 0, 0, 0};
    std::uint32_t shift_[256];
};

// ---------------------------------------------------------------------------------------------
// instr(X, Y)

// SQLite's answer is one more than the number of places it tried before the match: every byte
// for two blobs, otherwise the first byte and every byte that is not a UTF-8 continuation byte
// (so a stray continuation byte counts as a character, as SQLite counts it).
void instrFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const int type_haystack = sqlite3_value_type(argv[0]);
    const int type_needle = sqlite3_value_type(argv[1]);
    if (type_haystack == SQLITE_NULL || type_needle == SQLITE_NULL) {
        return;
    }
    int n_haystack = sqlite3_value_bytes(argv[0]);
    int n_needle = sqlite3_value_bytes(argv[1]);
    std::int64_t answer = 1;
    sqlite3_value* copy_haystack = nullptr;
    sqlite3_value* copy_needle = nullptr;
    const auto done = [&] {
        sqlite3_value_free(copy_haystack);
        sqlite3_value_free(copy_needle);
    };
    if (n_needle > 0) {
        const u8* haystack = nullptr;
        const u8* needle = nullptr;
        bool is_text = true;
        if (type_haystack == SQLITE_BLOB && type_needle == SQLITE_BLOB) {
            haystack = static_cast<const u8*>(sqlite3_value_blob(argv[0]));
            needle = static_cast<const u8*>(sqlite3_value_blob(argv[1]));
            is_text = false;
        } else if (type_haystack != SQLITE_BLOB && type_needle != SQLITE_BLOB) {
            haystack = sqlite3_value_text(argv[0]);
            needle = sqlite3_value_text(argv[1]);
        } else {
            copy_haystack = sqlite3_value_dup(argv[0]);
            haystack = sqlite3_value_text(copy_haystack);
            if (haystack == nullptr) {
                sqlite3_result_error_nomem(ctx);
                return done();
            }
            n_haystack = sqlite3_value_bytes(copy_haystack);
            copy_needle = sqlite3_value_dup(argv[1]);
            needle = sqlite3_value_text(copy_needle);
            if (needle == nullptr) {
                sqlite3_result_error_nomem(ctx);
                return done();
            }
            n_needle = sqlite3_value_bytes(copy_needle);
        }
        if (needle == nullptr || (n_haystack != 0 && haystack == nullptr)) {
            sqlite3_result_error_nomem(ctx);
            return done();
        }
        const std::size_t nh = static_cast<std::size_t>(n_haystack);
        const std::size_t nn = static_cast<std::size_t>(n_needle);
        if (nn > nh) {
            answer = 0;
        } else if (!is_text) {
            const u8* at = TwoWay(needle, nn).find(haystack, haystack + nh);
            answer = at == nullptr ? 0 : (at - haystack) + 1;
        } else if (isContinuation(needle[0])) {
            // Text is tried only at its first byte and at bytes that start a character.
            answer = std::memcmp(haystack, needle, nn) == 0 ? 1 : 0;
        } else {
            const u8* at = TwoWay(needle, nn).find(haystack, haystack + nh);
            if (at == nullptr) {
                answer = 0;
            } else if (at == haystack) {
                answer = 1;
            } else {
                std::int64_t starts = 0;
                for (const u8* q = haystack + 1; q < at; ++q) {
                    starts += isContinuation(*q) ? 0 : 1;
                }
                answer = starts + 2;
            }
        }
    }
    sqlite3_result_int64(ctx, answer);
    done();
}

// ---------------------------------------------------------------------------------------------
// replace(X, Y, Z)

void replaceFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const u8* str = sqlite3_value_text(argv[0]);
    if (str == nullptr) {
        return;
    }
    const std::int64_t n_str = sqlite3_value_bytes(argv[0]);
    const u8* pattern = sqlite3_value_text(argv[1]);
    if (pattern == nullptr) {
        return;
    }
    if (pattern[0] == 0) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    const std::int64_t n_pattern = sqlite3_value_bytes(argv[1]);
    const u8* rep = sqlite3_value_text(argv[2]);
    if (rep == nullptr) {
        return;
    }
    const std::int64_t n_rep = sqlite3_value_bytes(argv[2]);
    const std::int64_t limit = lengthLimit(ctx);
    // SQLite allocates the input's length plus one before it looks for anything.
    if (n_str + 1 > limit) {
        sqlite3_result_error_toobig(ctx);
        return;
    }
    const TwoWay search(pattern, static_cast<std::size_t>(n_pattern));
    const u8* const end = str + n_str;
    // Counted first so that an answer past the length limit is refused before anything is
    // copied, as SQLite refuses it once its output outgrows the limit.
    std::int64_t out_length = n_str;
    if (n_rep > n_pattern) {
        std::int64_t matches = 0;
        for (const u8* at = search.find(str, end); at != nullptr;
             at = search.find(at + n_pattern, end)) {
            ++matches;
        }
        out_length = n_str + matches * (n_rep - n_pattern);
        if (out_length > limit) {
            sqlite3_result_error_toobig(ctx);
            return;
        }
    }
    u8* out = static_cast<u8*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(out_length) + 1));
    if (out == nullptr) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    u8* w = out;
    const u8* from = str;
    for (const u8* at = search.find(str, end); at != nullptr;
         at = search.find(at + n_pattern, end)) {
        std::memcpy(w, from, static_cast<std::size_t>(at - from));
        w += at - from;
        std::memcpy(w, rep, static_cast<std::size_t>(n_rep));
        w += n_rep;
        from = at + n_pattern;
    }
    std::memcpy(w, from, static_cast<std::size_t>(end - from));
    w += end - from;
    *w = 0;
    sqlite3_result_text64(ctx, reinterpret_cast<const char*>(out),
                          static_cast<sqlite3_uint64>(w - out), sqlite3_free, SQLITE_UTF8);
}

// ---------------------------------------------------------------------------------------------
// trim(X, Y), ltrim(X, Y), rtrim(X, Y)

// SQLite splits Y into characters as SQLITE_SKIP_UTF8 does (a byte below 0xC0 alone, a lead byte
// with all the continuation bytes after it) and, at each end of X, removes the first character
// of Y, in Y's order, whose bytes X starts (or ends) with. The characters of Y are looked up here
// by their bytes instead of walked in turn: one table for the one-byte characters, a hash table
// for the longer ones. A longer character is a lead byte and continuation bytes, so at one place
// in X only the continuation bytes that follow can extend it: the walk along them is shared by
// every length Y holds for that lead byte, and each run of continuation bytes in X is walked once.
class TrimSet {
  public:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    explicit TrimSet(const u8* set) : set_(set) {
        std::fill(std::begin(single_), std::end(single_), kNone);
        for (const u8* z = set; *z != 0;) {
            const u8* start = z;
            skipChar(z);
            const auto offset = static_cast<std::uint32_t>(start - set);
            const auto length = static_cast<std::uint32_t>(z - start);
            if (length == 1) {
                if (single_[*start] == kNone) {
                    single_[*start] = offset;
                }
                continue;
            }
            if (base_ == 0) {
                // A base chosen per call keeps a crafted set from filling one probe chain.
                sqlite3_randomness(sizeof(base_), &base_);
                base_ = base_ % (kPrime - 256) + 256;
            }
            std::uint64_t h = 0;
            for (const u8* q = start; q < z; ++q) {
                h = step(h, *q);
            }
            if (insert(h, offset, length)) {
                lengths_[*start - 0xc0].push_back(length);
            }
        }
        for (auto& lengths : lengths_) {
            std::sort(lengths.begin(), lengths.end());
            lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
        }
    }

    // The length of the character of Y, first in Y's order, that the `n` bytes at `x` start
    // with; 0 when none does.
    std::uint32_t leading(const u8* x, std::size_t n) {
        std::uint32_t best = single_[x[0]];
        std::uint32_t best_length = 1;
        if (x[0] >= 0xc0 && !lengths_[x[0] - 0xc0].empty()) {
            const std::size_t longest = lengths_[x[0] - 0xc0].back();
            std::size_t run = 0;
            while (run + 1 < n && run + 1 < longest && isContinuation(x[run + 1])) {
                ++run;
            }
            // The answer depends on the bytes looked at alone: a text that repeats one character
            // asks the same question again.
            if (last_seen_ != nullptr && last_seen_length_ == run + 1 &&
                std::memcmp(last_seen_, x, run + 1) == 0) {
                return last_answer_;
            }
            collect(x, run + 1);
            std::sort(hits_.begin(), hits_.end(),
                      [](const Hit& a, const Hit& b) { return a.offset < b.offset; });
            for (const Hit& hit : hits_) {
                if (hit.offset > best) {
                    break;
                }
                if (std::memcmp(set_ + hit.offset, x, hit.length) == 0) {
                    best = hit.offset;
                    best_length = hit.length;
                    break;
                }
            }
            last_seen_ = x;
            last_seen_length_ = run + 1;
            last_answer_ = best == kNone ? 0 : best_length;
        }
        return best == kNone ? 0 : best_length;
    }

    // The same for the end of the `n` bytes at `x`. Calls for one X must come with the same `x`
    // and a shrinking `n`.
    std::uint32_t trailing(const u8* x, std::size_t n) {
        const u8* const end = x + n;
        const u8 last = end[-1];
        std::uint32_t best = single_[last];
        std::uint32_t best_length = 1;
        if (isContinuation(last)) {
            // Only a character whose lead byte starts this run of continuation bytes can end X.
            // The run's candidates are gathered once and used while the run shrinks from its
            // end.
            if (run_start_ == nullptr || end > run_end_ || end - 1 <= run_start_) {
                const u8* q = end - 1;
                while (q > x && isContinuation(*q)) {
                    --q;
                }
                // The candidates depend on the run's bytes alone: a text that repeats one
                // character keeps those of the run before.
                const bool same =
                    run_start_ != nullptr && run_end_ - run_start_ == end - q &&
                    std::memcmp(run_start_, q, static_cast<std::size_t>(end - q)) == 0;
                run_start_ = q;
                run_end_ = end;
                if (!same) {
                    run_hits_.clear();
                    if (*q >= 0xc0 && !lengths_[*q - 0xc0].empty()) {
                        collect(q, static_cast<std::size_t>(end - q));
                        run_hits_.assign(hits_.begin(), hits_.end());
                    }
                }
                run_next_ = run_hits_.size();
            }
            const auto length = static_cast<std::uint32_t>(end - run_start_);
            // The hits are in increasing length and the length only shrinks.
            while (run_next_ > 0 && run_hits_[run_next_ - 1].length > length) {
                --run_next_;
            }
            for (std::size_t i = run_next_; i > 0 && run_hits_[i - 1].length == length; --i) {
                const Hit& hit = run_hits_[i - 1];
                if (hit.offset < best && std::memcmp(set_ + hit.offset, run_start_, length) == 0) {
                    best = hit.offset;
                    best_length = length;
                }
            }
        }
        return best == kNone ? 0 : best_length;
    }

  private:
    static constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;

    struct Entry {
        std::uint64_t hash = 0;
        std::uint32_t offset = kNone;
        std::uint32_t length = 0;
    };
    struct Hit {
        std::uint32_t offset;
        std::uint32_t length;
    };

    std::uint64_t step(std::uint64_t h, u8 byte) const {
        const u128 product = static_cast<u128>(h) * base_;
        std::uint64_t r = static_cast<std::uint64_t>(product & kPrime) +
                          static_cast<std::uint64_t>(product >> 61) + byte + 1;
        r = (r & kPrime) + (r >> 61);
        return r >= kPrime ? r - kPrime : r;
    }

    std::size_t slot(std::uint64_t h, std::uint32_t length) const {
        return static_cast<std::size_t>(
                   ((h ^ (std::uint64_t{length} << 40)) * 0x9E3779B97F4A7C15ull) >> (64 - bits_)) &
               (table_.size() - 1);
    }

    // Adds the character unless an equal one is there already; whether it was added.
    bool insert(std::uint64_t h, std::uint32_t offset, std::uint32_t length) {
        if ((used_ + 1) * 2 > table_.size()) {
            grow();
        }
        for (std::size_t i = slot(h, length);; i = (i + 1) & (table_.size() - 1)) {
            Entry& e = table_[i];
            if (e.offset == kNone) {
                e = Entry{h, offset, length};
                ++used_;
                return true;
            }
            if (e.hash == h && e.length == length &&
                std::memcmp(set_ + e.offset, set_ + offset, length) == 0) {
                return false;
            }
        }
    }

    void grow() {
        Vec<Entry> old;
        old.swap(table_);
        bits_ = old.empty() ? 4 : bits_ + 1;
        table_.assign(std::size_t{1} << bits_, Entry{});
        for (const Entry& e : old) {
            if (e.offset != kNone) {
                for (std::size_t i = slot(e.hash, e.length);; i = (i + 1) & (table_.size() - 1)) {
                    if (table_[i].offset == kNone) {
                        table_[i] = e;
                        break;
                    }
                }
            }
        }
    }

    // Every character of Y that the `n` bytes at `x` (a lead byte, then continuation bytes)
    // start with, by hash alone: the caller compares the one it picks.
    void collect(const u8* x, std::size_t n) {
        hits_.clear();
        const Vec<std::uint32_t>& lengths = lengths_[x[0] - 0xc0];
        std::uint64_t h = step(0, x[0]);
        std::size_t have = 1;
        for (const std::uint32_t length : lengths) {
            if (length > n) {
                break;
            }
            while (have < length) {
                h = step(h, x[have++]);
            }
            for (std::size_t i = slot(h, length);; i = (i + 1) & (table_.size() - 1)) {
                const Entry& e = table_[i];
                if (e.offset == kNone) {
                    break;
                }
                if (e.hash == h && e.length == length) {
                    hits_.push_back(Hit{e.offset, length});
                }
            }
        }
    }

    const u8* set_;
    std::uint64_t base_ = 0;
    std::uint32_t single_[256];
    Vec<std::uint32_t> lengths_[64];
    Vec<Entry> table_;
    std::size_t used_ = 0;
    unsigned bits_ = 0;
    Vec<Hit> hits_;
    // The bytes the last lead-byte question looked at, and its answer.
    const u8* last_seen_ = nullptr;
    std::size_t last_seen_length_ = 0;
    std::uint32_t last_answer_ = 0;
    // The run of continuation bytes at X's end that the right trim is working through.
    const u8* run_start_ = nullptr;
    const u8* run_end_ = nullptr;
    Vec<Hit> run_hits_;
    std::size_t run_next_ = 0;
};

// A set this short is walked as SQLite walks it, at most this many byte comparisons for each
// character removed: the hash table would cost more to build than it saves.
constexpr std::ptrdiff_t kSmallSetBytes = 32;

void trimBySmallSet(const u8*& in, unsigned& n_in, const u8* set, const u8* set_end, int flags) {
    const u8* starts[kSmallSetBytes];
    unsigned lengths[kSmallSetBytes];
    int n_char = 0;
    for (const u8* z = set; z < set_end; ++n_char) {
        starts[n_char] = z;
        skipChar(z);
        lengths[n_char] = static_cast<unsigned>(z - starts[n_char]);
    }
    if ((flags & 1) != 0) {
        while (n_in > 0) {
            unsigned length = 0;
            int i = 0;
            for (; i < n_char; ++i) {
                length = lengths[i];
                if (length <= n_in && std::memcmp(in, starts[i], length) == 0) {
                    break;
                }
            }
            if (i >= n_char) {
                break;
            }
            in += length;
            n_in -= length;
        }
    }
    if ((flags & 2) != 0) {
        while (n_in > 0) {
            unsigned length = 0;
            int i = 0;
            for (; i < n_char; ++i) {
                length = lengths[i];
                if (length <= n_in && std::memcmp(in + n_in - length, starts[i], length) == 0) {
                    break;
                }
            }
            if (i >= n_char) {
                break;
            }
            n_in -= length;
        }
    }
}

void trimFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        return;
    }
    const u8* in = sqlite3_value_text(argv[0]);
    if (in == nullptr) {
        return;
    }
    auto n_in = static_cast<unsigned>(sqlite3_value_bytes(argv[0]));
    (void)argc;
    const u8* set = sqlite3_value_text(argv[1]);
    if (set == nullptr) {
        return;
    }
    std::int64_t n_char = 0;
    const u8* set_end = set;
    for (; *set_end != 0; ++n_char) {
        skipChar(set_end);
    }
    if (n_char > 0) {
        // SQLite sizes a table of the set's characters by the length limit first.
        if (n_char * static_cast<std::int64_t>(sizeof(char*) + sizeof(unsigned)) >
            lengthLimit(ctx)) {
            sqlite3_result_error_toobig(ctx);
            return;
        }
        const auto flags =
            static_cast<int>(reinterpret_cast<std::intptr_t>(sqlite3_user_data(ctx)));
        if (set_end - set <= kSmallSetBytes) {
            trimBySmallSet(in, n_in, set, set_end, flags);
            sqlite3_result_text(ctx, reinterpret_cast<const char*>(in), static_cast<int>(n_in),
                                SQLITE_TRANSIENT);
            return;
        }
        try {
            TrimSet chars(set);
            if ((flags & 1) != 0) {
                while (n_in > 0) {
                    const std::uint32_t length = chars.leading(in, n_in);
                    if (length == 0) {
                        break;
                    }
                    in += length;
                    n_in -= length;
                }
            }
            if ((flags & 2) != 0) {
                while (n_in > 0) {
                    const std::uint32_t length = chars.trailing(in, n_in);
                    if (length == 0) {
                        break;
                    }
                    n_in -= length;
                }
            }
        } catch (const std::bad_alloc&) {
            sqlite3_result_error_nomem(ctx);
            return;
        }
    }
    sqlite3_result_text(ctx, reinterpret_cast<const char*>(in), static_cast<int>(n_in),
                        SQLITE_TRANSIENT);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// LIKE and GLOB

namespace client_sql_pattern {

namespace {

struct Rules {
    std::uint32_t match_all;
    std::uint32_t match_one;
    std::uint32_t match_other;
    bool classes;
    bool no_case;
};

Rules rulesFor(Kind kind, std::uint32_t escape) {
    if (kind == Kind::Glob) {
        return Rules{'*', '?', '[', true, false};
    }
    Rules rules{'%', '_', escape, false, true};
    if (escape == '%') {
        rules.match_all = 0;
    }
    if (escape == '_') {
        rules.match_one = 0;
    }
    return rules;
}

inline std::uint32_t fold(const Rules& rules, std::uint32_t c) {
    return rules.no_case && c < 0x80 ? asciiLower(c) : c;
}

// A GLOB class as SQLite reads it after its '[': '^' inverts, a ']' first is a member, "a-z" is
// a range unless the '-' is first or last. `p` is left after the closing ']'; false when the
// class never closes.
struct ClassSet {
    bool invert = false;
    Vec<std::pair<std::uint32_t, std::uint32_t>> ranges; // sorted, merged

    bool contains(std::uint32_t c) const {
        auto it =
            std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](std::uint32_t v, const std::pair<std::uint32_t, std::uint32_t>& r) {
                                 return v < r.first;
                             });
        bool seen = it != ranges.begin() && std::prev(it)->second >= c;
        return seen != invert;
    }
};

bool parseClass(const u8*& p, ClassSet& out) {
    std::uint32_t prior = 0;
    std::uint32_t c2 = readChar(p);
    if (c2 == '^') {
        out.invert = true;
        c2 = readChar(p);
    }
    if (c2 == ']') {
        out.ranges.emplace_back(']', ']');
        c2 = readChar(p);
    }
    while (c2 != 0 && c2 != ']') {
        if (c2 == '-' && p[0] != ']' && p[0] != 0 && prior > 0) {
            c2 = readChar(p);
            if (prior <= c2) {
                out.ranges.emplace_back(prior, c2);
            }
            prior = 0;
        } else {
            out.ranges.emplace_back(c2, c2);
            prior = c2;
        }
        c2 = readChar(p);
    }
    if (c2 == 0) {
        return false;
    }
    std::sort(out.ranges.begin(), out.ranges.end());
    std::size_t kept = 0;
    for (const auto& r : out.ranges) {
        if (kept > 0 && r.first <= out.ranges[kept - 1].second + std::uint64_t{1}) {
            out.ranges[kept - 1].second = std::max(out.ranges[kept - 1].second, r.second);
        } else {
            out.ranges[kept++] = r;
        }
    }
    out.ranges.resize(kept);
    return true;
}

// SQLite's matcher (patternCompare) walks the pattern and backtracks over the text. It only
// ever goes back to the last '%' it passed: when the rest of the pattern fails at every place
// after a '%', no earlier choice can help (SQLite returns SQLITE_NOWILDCARDMATCH). So it is this
// loop with one backtracking point, and the same number of steps. It stops where its allowance
// runs out and can carry on from there.
class Backtracker {
  public:
    Backtracker(const u8* pattern, const u8* text, const Rules& rules)
        : rules_(rules), p_(pattern), s_(text) {}

    // The answer, or nullopt when `budget` ran out first.
    std::optional<bool> run(std::uint64_t& budget_left) {
        // The walk's state lives in locals, where the compiler can keep it in registers, and
        // goes back to the members only when the walk stops.
        const u8* p = p_;
        const u8* s = s_;
        const u8* star_p = star_p_;
        const u8* star_s = star_s_;
        std::uint64_t budget = budget_left;
        const auto stop = [&](std::optional<bool> answer) {
            p_ = p;
            s_ = s;
            star_p_ = star_p;
            star_s_ = star_s;
            budget_left = budget;
            return answer;
        };
        // Puts the text at the next place from star_s where the token after the star can match.
        const auto seek = [&]() -> bool {
            if (*star_s == 0) {
                return false;
            }
            if (first_ != 0 && first_ < 0x80) {
                const std::size_t skip = std::strcspn(reinterpret_cast<const char*>(star_s), stop_);
                budget -= std::min<std::uint64_t>(budget, skip / 16);
                star_s += skip;
                if (*star_s == 0) {
                    return false;
                }
                // The character found is the literal's: matching goes on after both, as
                // SQLite's does.
                s = star_s + 1;
                p = first_end_;
                return true;
            }
            if (first_ != 0) {
                for (;;) {
                    const u8* here = star_s;
                    const std::uint32_t c2 = readChar(star_s);
                    if (c2 == 0) {
                        return false;
                    }
                    if (budget > 0) {
                        --budget;
                    }
                    if (c2 == first_) {
                        s = star_s;
                        star_s = here;
                        p = first_end_;
                        return true;
                    }
                }
            }
            s = star_s;
            p = star_p;
            return true;
        };
        const auto backtrack = [&]() -> bool {
            if (star_p == nullptr || *star_s == 0) {
                return false;
            }
            skipChar(star_s);
            return seek();
        };
        for (;;) {
            if (budget == 0) {
                return stop(std::nullopt);
            }
            --budget;
            const u8* token = p;
            std::uint32_t c = readChar(p);
            if (c == 0) {
                if (*s == 0) {
                    return stop(true);
                }
                if (!backtrack()) {
                    return stop(false);
                }
                continue;
            }
            if (c == rules_.match_all) {
                for (;;) {
                    token = p;
                    c = readChar(p);
                    if (c == rules_.match_all) {
                        continue;
                    }
                    if (c == rules_.match_one && rules_.match_one != 0) {
                        if (readChar(s) == 0) {
                            return stop(false);
                        }
                        continue;
                    }
                    break;
                }
                if (c == 0) {
                    return stop(true);
                }
                star_p = token;
                star_s = s;
                if (!firstAfterStar(star_p) || !seek()) {
                    return stop(false);
                }
                continue;
            }
            bool escaped = false;
            if (c == rules_.match_other) {
                if (!rules_.classes) {
                    c = readChar(p);
                    if (c == 0) {
                        return stop(false); // a trailing escape matches nothing
                    }
                    escaped = true;
                } else {
                    const std::uint32_t t = readChar(s);
                    if (t == 0) {
                        if (!backtrack()) {
                            return stop(false);
                        }
                        continue;
                    }
                    const u8* class_start = p;
                    const int verdict = classVerdict(p, t);
                    const auto spent = static_cast<std::uint64_t>(p - class_start);
                    budget -= std::min(budget, spent);
                    if (verdict < 0) {
                        return stop(false); // an unclosed class matches nothing
                    }
                    if (verdict == 0 && !backtrack()) {
                        return stop(false);
                    }
                    continue;
                }
            }
            const std::uint32_t c2 = readChar(s);
            if (c == c2) {
                continue;
            }
            if (rules_.no_case && c < 0x80 && c2 < 0x80 && asciiLower(c) == asciiLower(c2)) {
                continue;
            }
            if (c == rules_.match_one && !escaped && c2 != 0) {
                continue;
            }
            if (!backtrack()) {
                return stop(false);
            }
        }
    }

  private:
    // SQLite's own class walk, for one text character `c`: 1 member, 0 not, -1 unclosed.
    static int classVerdict(const u8*& p, std::uint32_t c) {
        std::uint32_t prior = 0;
        bool seen = false;
        bool invert = false;
        std::uint32_t c2 = readChar(p);
        if (c2 == '^') {
            invert = true;
            c2 = readChar(p);
        }
        if (c2 == ']') {
            seen = c == ']';
            c2 = readChar(p);
        }
        while (c2 != 0 && c2 != ']') {
            if (c2 == '-' && p[0] != ']' && p[0] != 0 && prior > 0) {
                c2 = readChar(p);
                if (c >= prior && c <= c2) {
                    seen = true;
                }
                prior = 0;
            } else {
                if (c == c2) {
                    seen = true;
                }
                prior = c2;
            }
            c2 = readChar(p);
        }
        if (c2 == 0) {
            return -1;
        }
        return seen != invert ? 1 : 0;
    }

    // Reads the token after the star, so that candidates can be skipped to as SQLite skips to
    // them; false when it is a trailing escape.
    bool firstAfterStar(const u8* star_p) {
        const u8* p = star_p;
        std::uint32_t c = readChar(p);
        first_ = 0;
        if (c == rules_.match_other) {
            if (rules_.classes) {
                return true;
            }
            c = readChar(p);
            if (c == 0) {
                return false;
            }
        }
        first_ = c;
        first_end_ = p;
        if (c < 0x80) {
            stop_[0] = static_cast<char>(rules_.no_case ? asciiUpper(c) : c);
            stop_[1] = static_cast<char>(rules_.no_case ? asciiLower(c) : 0);
            stop_[2] = 0;
        }
        return true;
    }

    Rules rules_;
    const u8* p_;
    const u8* s_;
    const u8* star_p_ = nullptr;
    const u8* star_s_ = nullptr;
    std::uint32_t first_ = 0;
    char stop_[3] = {0, 0, 0};
    const u8* first_end_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The segment matcher

// The pattern cut at its wildcards: pieces of single-character tokens between '%' ('*'). The
// first piece must match at the start of the text, the last at its end, and each one between,
// found at its leftmost place after the one before, gives the answer of any other choice.
struct Token {
    enum Type : std::uint8_t { Star, One, Literal, Class };
    Type type;
    std::uint32_t value; // a literal's folded value, or a class's index
};

struct ParsedPattern {
    Vec<Token> tokens;
    Vec<ClassSet> classes;
    bool impossible = false; // a trailing escape or an unclosed class: nothing matches
};

ParsedPattern parse(const u8* p, const Rules& rules) {
    ParsedPattern out;
    for (std::uint32_t c; (c = readChar(p)) != 0;) {
        if (c == rules.match_all) {
            if (out.tokens.empty() || out.tokens.back().type != Token::Star) {
                out.tokens.push_back(Token{Token::Star, 0});
            }
        } else if (c == rules.match_other) {
            if (!rules.classes) {
                c = readChar(p);
                if (c == 0) {
                    out.impossible = true;
                    return out;
                }
                out.tokens.push_back(Token{Token::Literal, fold(rules, c)});
            } else {
                ClassSet set;
                if (!parseClass(p, set)) {
                    out.impossible = true;
                    return out;
                }
                out.tokens.push_back(
                    Token{Token::Class, static_cast<std::uint32_t>(out.classes.size())});
                out.classes.push_back(std::move(set));
            }
        } else if (c == rules.match_one && rules.match_one != 0) {
            out.tokens.push_back(Token{Token::One, 0});
        } else {
            out.tokens.push_back(Token{Token::Literal, fold(rules, c)});
        }
    }
    return out;
}

struct Segment {
    std::size_t begin;
    std::size_t end;
    bool wildcards; // holds a '_' ('?') or a class
};

class SegmentMatcher {
  public:
    SegmentMatcher(const ParsedPattern& pattern, const Rules& rules)
        : pattern_(pattern), rules_(rules) {
        std::size_t begin = 0;
        const auto& tokens = pattern.tokens;
        for (std::size_t i = 0; i <= tokens.size(); ++i) {
            if (i == tokens.size() || tokens[i].type == Token::Star) {
                Segment seg{begin, i, false};
                for (std::size_t j = begin; j < i; ++j) {
                    seg.wildcards = seg.wildcards || tokens[j].type != Token::Literal;
                }
                segments_.push_back(seg);
                begin = i + 1;
            }
        }
    }

    // An upper bound, taken before any work, on the steps `matches` takes over a text of
    // `text_bytes` bytes, `wide_bytes` of them outside ASCII.
    std::uint64_t cost(std::size_t text_bytes, std::size_t wide_bytes) const {
        std::uint64_t most = text_bytes;
        for (std::size_t i = 1; i + 1 < segments_.size(); ++i) {
            const Segment& seg = segments_[i];
            if (!seg.wildcards) {
                continue;
            }
            const std::uint64_t words = (seg.end - seg.begin + 63) / 64;
            std::uint64_t class_cost = 0;
            for (std::size_t j = seg.begin; j < seg.end; ++j) {
                if (pattern_.tokens[j].type == Token::Class) {
                    const std::size_t n = pattern_.classes[pattern_.tokens[j].value].ranges.size();
                    class_cost += 1 + static_cast<std::uint64_t>(std::bit_width(n));
                }
            }
            // Classes are looked up one by one only for characters outside ASCII.
            most = std::max(most, text_bytes * words + wide_bytes * class_cost);
        }
        return most + pattern_.tokens.size();
    }

    bool matches(const u8* text, const u8* end) const {
        const auto& tokens = pattern_.tokens;
        const u8* s = text;
        if (segments_.size() == 1) {
            for (const Token& t : tokens) {
                if (s == end || !tokenMatches(t, readChar(s))) {
                    return false;
                }
            }
            return s == end;
        }
        const Segment& first = segments_.front();
        for (std::size_t i = first.begin; i < first.end; ++i) {
            if (s == end || !tokenMatches(tokens[i], readChar(s))) {
                return false;
            }
        }
        // Where the last piece must start: its length in characters back from the end.
        const Segment& last = segments_.back();
        const std::size_t last_length = last.end - last.begin;
        const u8* suffix = end;
        if (last_length > 0) {
            Vec<const u8*> ring(last_length);
            std::size_t count = 0;
            for (const u8* q = s; q < end; ++count) {
                ring[count % last_length] = q;
                skipChar(q);
            }
            if (count < last_length) {
                return false;
            }
            suffix = ring[(count - last_length) % last_length];
            const u8* q = suffix;
            for (std::size_t i = last.begin; i < last.end; ++i) {
                if (!tokenMatches(tokens[i], readChar(q))) {
                    return false;
                }
            }
        }
        for (std::size_t i = 1; i + 1 < segments_.size(); ++i) {
            const u8* after = segments_[i].wildcards ? findWithWildcards(segments_[i], s, suffix)
                                                     : findLiteral(segments_[i], s, suffix);
            if (after == nullptr) {
                return false;
            }
            s = after;
        }
        return true;
    }

  private:
    bool tokenMatches(const Token& t, std::uint32_t c) const {
        switch (t.type) {
        case Token::One:
            return c != 0;
        case Token::Literal:
            return t.value == fold(rules_, c);
        case Token::Class:
            return c != 0 && pattern_.classes[t.value].contains(c);
        case Token::Star:
            break;
        }
        return false;
    }

    // The end of the leftmost occurrence of a piece without wildcards in [s, end), or nullptr.
    const u8* findLiteral(const Segment& seg, const u8* s, const u8* end) const {
        const auto& tokens = pattern_.tokens;
        const std::size_t m = seg.end - seg.begin;
        bool bytes = true;
        for (std::size_t i = seg.begin; i < seg.end; ++i) {
            const std::uint32_t v = tokens[i].value;
            bytes = bytes && v < 0x80 && !(rules_.no_case && v >= 'a' && v <= 'z');
        }
        if (bytes) {
            // ASCII text has one encoding and every ASCII byte starts a character.
            Vec<u8> needle(m);
            for (std::size_t i = 0; i < m; ++i) {
                needle[i] = static_cast<u8>(tokens[seg.begin + i].value);
            }
            const u8* at = TwoWay(needle.data(), m).find(s, end);
            return at == nullptr ? nullptr : at + m;
        }
        // Knuth-Morris-Pratt over the characters' folded values: one character of SQLite's
        // may be written in several ways, so bytes do not compare.
        Vec<std::uint32_t> fail(m, 0);
        for (std::size_t i = 1, k = 0; i < m; ++i) {
            while (k > 0 && tokens[seg.begin + i].value != tokens[seg.begin + k].value) {
                k = fail[k - 1];
            }
            if (tokens[seg.begin + i].value == tokens[seg.begin + k].value) {
                ++k;
            }
            fail[i] = static_cast<std::uint32_t>(k);
        }
        std::size_t state = 0;
        for (const u8* q = s; q < end;) {
            const std::uint32_t c = fold(rules_, readChar(q));
            while (state > 0 && tokens[seg.begin + state].value != c) {
                state = fail[state - 1];
            }
            if (tokens[seg.begin + state].value == c) {
                ++state;
            }
            if (state == m) {
                return q;
            }
        }
        return nullptr;
    }

    // The same for a piece with '_' ('?') or classes: the shift-and automaton, one bit per
    // token, so one step per text character for every 64 tokens.
    const u8* findWithWildcards(const Segment& seg, const u8* s, const u8* end) const {
        const auto& tokens = pattern_.tokens;
        const std::size_t m = seg.end - seg.begin;
        const std::size_t words = (m + 63) / 64;
        Vec<std::uint64_t> ascii(128 * words, 0);
        Vec<std::uint64_t> any(words, 0);
        std::unordered_map<std::uint32_t, std::size_t, std::hash<std::uint32_t>,
                           std::equal_to<std::uint32_t>,
                           SqliteAllocator<std::pair<const std::uint32_t, std::size_t>>>
            literal_rows;
        Vec<std::uint64_t> literal_masks;
        Vec<std::pair<std::size_t, const ClassSet*>> class_tokens;
        for (std::size_t i = 0; i < m; ++i) {
            const Token& t = tokens[seg.begin + i];
            const std::uint64_t bit = std::uint64_t{1} << (i % 64);
            for (std::uint32_t c = 1; c < 128; ++c) {
                if (tokenMatches(t, c)) {
                    ascii[c * words + i / 64] |= bit;
                }
            }
            if (t.type == Token::One) {
                any[i / 64] |= bit;
            } else if (t.type == Token::Class) {
                class_tokens.emplace_back(i, &pattern_.classes[t.value]);
            } else if (t.value >= 0x80) {
                auto [it, added] = literal_rows.emplace(t.value, literal_masks.size());
                if (added) {
                    literal_masks.resize(literal_masks.size() + words, 0);
                }
                literal_masks[it->second + i / 64] |= bit;
            }
        }
        Vec<std::uint64_t> state(words, 0);
        Vec<std::uint64_t> mask(words, 0);
        const std::size_t top_word = (m - 1) / 64;
        const std::uint64_t top_bit = std::uint64_t{1} << ((m - 1) % 64);
        for (const u8* q = s; q < end;) {
            const std::uint32_t c = readChar(q);
            const std::uint64_t* row;
            if (c < 0x80) {
                row = &ascii[c * words];
            } else {
                std::copy(any.begin(), any.end(), mask.begin());
                if (auto it = literal_rows.find(c); it != literal_rows.end()) {
                    for (std::size_t w = 0; w < words; ++w) {
                        mask[w] |= literal_masks[it->second + w];
                    }
                }
                for (const auto& [i, set] : class_tokens) {
                    if (set->contains(c)) {
                        mask[i / 64] |= std::uint64_t{1} << (i % 64);
                    }
                }
                row = mask.data();
            }
            std::uint64_t carry = 1;
            for (std::size_t w = 0; w < words; ++w) {
                const std::uint64_t d = state[w];
                state[w] = ((d << 1) | carry) & row[w];
                carry = d >> 63;
            }
            if ((state[top_word] & top_bit) != 0) {
                return q;
            }
        }
        return nullptr;
    }

    const ParsedPattern& pattern_;
    Rules rules_;
    Vec<Segment> segments_;
};

} // namespace

std::uint64_t backtrackAllowance(std::size_t pattern_bytes, std::size_t text_bytes) {
    // Past this the segment matcher, linear in the text, is the cheaper way to an answer.
    constexpr std::uint64_t kMost = std::uint64_t{1} << 24;
    return std::min(kMost, 2 * (static_cast<std::uint64_t>(pattern_bytes) + text_bytes) + 1024);
}

Outcome match(std::string_view pattern, std::string_view text, Kind kind, std::uint32_t escape,
              std::uint64_t backtrack_steps) {
    const Rules rules = rulesFor(kind, escape);
    const auto* z_pattern = reinterpret_cast<const u8*>(pattern.data());
    const auto* z_text = reinterpret_cast<const u8*>(text.data());
    Backtracker backtracker(z_pattern, z_text, rules);
    std::uint64_t budget = std::min(backtrack_steps, kPatternWorkLimit);
    const std::uint64_t first_budget = budget;
    if (auto answer = backtracker.run(budget)) {
        return *answer ? Outcome::Match : Outcome::NoMatch;
    }
    const ParsedPattern parsed = parse(z_pattern, rules);
    if (parsed.impossible) {
        return Outcome::NoMatch;
    }
    const u8* end = z_text + text.size();
    if (const void* nul = std::memchr(z_text, 0, text.size())) {
        end = static_cast<const u8*>(nul);
    }
    std::size_t wide = 0;
    for (const u8* q = z_text; q < end; ++q) {
        wide += *q >= 0x80 ? 1 : 0;
    }
    const SegmentMatcher segments(parsed, rules);
    if (segments.cost(static_cast<std::size_t>(end - z_text), wide) <= kPatternWorkLimit) {
        return segments.matches(z_text, end) ? Outcome::Match : Outcome::NoMatch;
    }
    // The segment matcher would cost more than the limit: SQLite's own walk may still finish
    // within it.
    budget = kPatternWorkLimit - (first_budget - budget);
    if (auto answer = backtracker.run(budget)) {
        return *answer ? Outcome::Match : Outcome::NoMatch;
    }
    return Outcome::TooComplex;
}

} // namespace client_sql_pattern

namespace {

// Whether the library was built to answer false for LIKE and GLOB on a blob (Debian's is).
bool likeDoesntMatchBlobs() {
    static const bool used = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
    return used;
}

// like(P, X[, E]) and glob(P, X): SQLite's checks and errors in SQLite's order.
void likeFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    const auto kind = static_cast<client_sql_pattern::Kind>(
        reinterpret_cast<std::intptr_t>(sqlite3_user_data(ctx)));
    sqlite3* db = sqlite3_context_db_handle(ctx);
    if (likeDoesntMatchBlobs() && (sqlite3_value_type(argv[0]) == SQLITE_BLOB ||
                                   sqlite3_value_type(argv[1]) == SQLITE_BLOB)) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    const int n_pattern = sqlite3_value_bytes(argv[0]);
    if (n_pattern > sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
        sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
        return;
    }
    std::uint32_t escape = kind == client_sql_pattern::Kind::Glob ? '[' : 0;
    if (argc == 3) {
        const u8* z_escape = sqlite3_value_text(argv[2]);
        if (z_escape == nullptr) {
            return;
        }
        int chars = 0;
        for (const u8* z = z_escape; *z != 0; ++chars) {
            skipChar(z);
        }
        if (chars != 1) {
            sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
            return;
        }
        escape = readChar(z_escape);
    }
    const u8* z_pattern = sqlite3_value_text(argv[0]);
    const u8* z_text = sqlite3_value_text(argv[1]);
    if (z_pattern == nullptr || z_text == nullptr) {
        return;
    }
    const auto pattern_bytes = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
    const auto text_bytes = static_cast<std::size_t>(sqlite3_value_bytes(argv[1]));
    try {
        const client_sql_pattern::Outcome outcome = client_sql_pattern::match(
            std::string_view(reinterpret_cast<const char*>(z_pattern), pattern_bytes),
            std::string_view(reinterpret_cast<const char*>(z_text), text_bytes),
            kind == client_sql_pattern::Kind::Glob ? client_sql_pattern::Kind::Glob
                                                   : client_sql_pattern::Kind::Like,
            kind == client_sql_pattern::Kind::Glob ? '[' : escape,
            client_sql_pattern::backtrackAllowance(pattern_bytes, text_bytes));
        if (outcome == client_sql_pattern::Outcome::TooComplex) {
            sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
            return;
        }
        sqlite3_result_int(ctx, outcome == client_sql_pattern::Outcome::Match ? 1 : 0);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    }
}

void registerFunction(sqlite3* handle, const char* name, int args, void* data,
                      void (*fn)(sqlite3_context*, int, sqlite3_value**)) {
    const int rc = sqlite3_create_function_v2(handle, name, args,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                              data, fn, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        raise(Error::ExecFailed, std::string("registering ") + name + ": " + sqlite3_errstr(rc));
    }
}

void* flag(std::intptr_t value) {
    return reinterpret_cast<void*>(value);
}

} // namespace

void installClientSqlFunctions(const facet_sqlite::Database& db) {
    sqlite3* handle = db.handle();
    installBoundedPrintf(handle);
    registerFunction(handle, "instr", 2, nullptr, instrFunction);
    registerFunction(handle, "replace", 3, nullptr, replaceFunction);
    registerFunction(handle, "ltrim", 2, flag(1), trimFunction);
    registerFunction(handle, "rtrim", 2, flag(2), trimFunction);
    registerFunction(handle, "trim", 2, flag(3), trimFunction);
    const auto like = static_cast<std::intptr_t>(client_sql_pattern::Kind::Like);
    const auto glob = static_cast<std::intptr_t>(client_sql_pattern::Kind::Glob);
    registerFunction(handle, "like", 2, flag(like), likeFunction);
    registerFunction(handle, "like", 3, flag(like), likeFunction);
    registerFunction(handle, "glob", 2, flag(glob), likeFunction);
}

} // namespace http_app
