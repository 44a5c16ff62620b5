#include "backend/writer/client_sql_functions.hpp"

#include "backend/writer/client_sql_pattern.hpp"
#include "backend/writer/client_sql_printf.hpp"
#include "backend/writer/client_sql_text.hpp"
#include "base/errors.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace http_app {

// The searches and trims, apart from the other files' helpers of a unity build.
namespace client_sql_builtins {

namespace {

using namespace client_sql_text;

__extension__ typedef unsigned __int128 u128;

int lengthLimit(sqlite3_context* ctx) {
    return sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1);
}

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

// Bit i set where p[i] is `byte`, for the `n` bytes at p (64 at most).
inline std::uint64_t byteMask(const u8* p, std::size_t n, u8 byte) {
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < n; ++i) {
        mask |= std::uint64_t{p[i] == byte} << i;
    }
    return mask;
}

// The same for 64 bytes, sixteen at a time where the processor compares them so.
inline std::uint64_t blockMask(const u8* p, u8 byte) {
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(byte));
    std::uint64_t mask = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const auto bits = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, wanted)));
        mask |= std::uint64_t{bits} << (16 * i);
    }
    return mask;
#else
    return byteMask(p, 64, byte);
#endif
}

// Patterns up to this length are found 64 places at a time by their first and last byte, and
// compared in place: a text dense with them (every byte, in the worst case) costs a few
// instructions per place rather than a search call per match, and a text without them about what
// memchr costs.
constexpr std::size_t kShortPattern = 8;

// Calls `visit(at)` for each occurrence of the `n` bytes of `pattern` (1 to kShortPattern) in
// [str, end), leftmost first and not overlapping, as SQLite's replace finds them.
template <typename Visit>
void forEachShort(const u8* str, const u8* end, const u8* pattern, std::size_t n, Visit&& visit) {
    const u8 first = pattern[0];
    const u8 last = pattern[n - 1];
    const u8* next = str; // where the next occurrence may start
    const u8* block = str;
    // Each place of a block is followed by the pattern's length of text.
    for (; static_cast<std::size_t>(end - block) >= 64 + n - 1; block += 64) {
        std::uint64_t m = blockMask(block, first);
        if (n > 1 && m != 0) {
            m &= blockMask(block + n - 1, last);
        }
        for (; m != 0; m &= m - 1) {
            const u8* at = block + std::countr_zero(m);
            if (at >= next && (n <= 2 || std::memcmp(at + 1, pattern + 1, n - 2) == 0)) {
                visit(at);
                next = at + n;
            }
        }
    }
    // The rest, shorter than a block, by memchr: a short text is all rest.
    const u8* at = std::max(block, next);
    while (static_cast<std::size_t>(end - at) >= n) {
        at = static_cast<const u8*>(
            std::memchr(at, first, static_cast<std::size_t>(end - at) - n + 1));
        if (at == nullptr) {
            return;
        }
        if (std::memcmp(at + 1, pattern + 1, n - 1) == 0) {
            visit(at);
            at += n;
        } else {
            ++at;
        }
    }
}

// The occurrences of a one-byte pattern among the `n` bytes at `b` (bit i: b[i]) replaced by the
// `n_rep` bytes of `rep`, written at `w`; the end of what was written.
inline u8* replaceInBlock(const u8* b, std::size_t n, std::uint64_t m, const u8* rep,
                          std::size_t n_rep, u8* w) {
    if (m == 0) {
        std::memcpy(w, b, n);
        return w + n;
    }
    if (n_rep == 1) {
        std::memcpy(w, b, n);
        for (; m != 0; m &= m - 1) {
            w[std::countr_zero(m)] = rep[0];
        }
        return w + n;
    }
    if (n_rep == 0) {
        // Each byte is written, and kept unless it was the pattern: no branch to mispredict.
        for (std::size_t i = 0; i < n; ++i) {
            *w = b[i];
            w += ((m >> i) & 1) ^ 1;
        }
        return w;
    }
    std::size_t from = 0;
    for (; m != 0; m &= m - 1) {
        const auto at = static_cast<std::size_t>(std::countr_zero(m));
        std::memcpy(w, b + from, at - from);
        w += at - from;
        std::memcpy(w, rep, n_rep);
        w += n_rep;
        from = at + 1;
    }
    std::memcpy(w, b + from, n - from);
    return w + (n - from);
}

std::int64_t countOccurrences(const u8* str, const u8* end, const u8* pattern,
                              std::size_t n_pattern) {
    std::int64_t matches = 0;
    if (n_pattern == 1) {
        const u8* block = str;
        for (; end - block >= 64; block += 64) {
            matches += std::popcount(blockMask(block, pattern[0]));
        }
        return matches +
               std::popcount(byteMask(block, static_cast<std::size_t>(end - block), pattern[0]));
    }
    if (n_pattern <= kShortPattern) {
        forEachShort(str, end, pattern, n_pattern, [&](const u8*) { ++matches; });
        return matches;
    }
    const TwoWay search(pattern, n_pattern);
    for (const u8* at = search.find(str, end); at != nullptr;
         at = search.find(at + n_pattern, end)) {
        ++matches;
    }
    return matches;
}

// Writes the text with every occurrence replaced at `w`; the end of what was written.
u8* writeReplaced(const u8* str, const u8* end, const u8* pattern, std::size_t n_pattern,
                  const u8* rep, std::size_t n_rep, u8* w) {
    if (n_pattern == 1) {
        const u8* block = str;
        for (; end - block >= 64; block += 64) {
            w = replaceInBlock(block, 64, blockMask(block, pattern[0]), rep, n_rep, w);
        }
        const auto rest = static_cast<std::size_t>(end - block);
        return replaceInBlock(block, rest, byteMask(block, rest, pattern[0]), rep, n_rep, w);
    }
    const u8* from = str;
    const auto put = [&](const u8* at) {
        std::memcpy(w, from, static_cast<std::size_t>(at - from));
        w += at - from;
        std::memcpy(w, rep, n_rep);
        w += n_rep;
        from = at + n_pattern;
    };
    if (n_pattern <= kShortPattern) {
        forEachShort(str, end, pattern, n_pattern, put);
    } else {
        const TwoWay search(pattern, n_pattern);
        for (const u8* at = search.find(str, end); at != nullptr;
             at = search.find(at + n_pattern, end)) {
            put(at);
        }
    }
    std::memcpy(w, from, static_cast<std::size_t>(end - from));
    return w + (end - from);
}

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
    const u8* const end = str + n_str;
    const auto np = static_cast<std::size_t>(n_pattern);
    // Counted first so that an answer past the length limit is refused before anything is
    // copied, as SQLite refuses it once its output outgrows the limit.
    std::int64_t out_length = n_str;
    if (n_rep > n_pattern) {
        out_length = n_str + countOccurrences(str, end, pattern, np) * (n_rep - n_pattern);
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
    u8* w = writeReplaced(str, end, pattern, np, rep, static_cast<std::size_t>(n_rep), out);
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

    // Reads the set [set, set_end), which holds no NUL byte, into a copy of its own.
    TrimSet(const u8* set, const u8* set_end) : bytes_(set, set_end) {
        bytes_.push_back(0);
        set_ = bytes_.data();
        set = set_;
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
                // A base chosen for each set keeps a crafted one from filling one probe chain.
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

    TrimSet(const TrimSet&) = delete;
    TrimSet& operator=(const TrimSet&) = delete;

    // Forgets what the calls for the last X remembered of its bytes: a set kept for a statement
    // sees a new X on every row.
    void newText() {
        last_seen_ = nullptr;
        run_start_ = nullptr;
        run_end_ = nullptr;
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

    Vec<u8> bytes_;
    const u8* set_ = nullptr;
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

// A large set whose characters are all ASCII or well formed (a lead byte and as many continuation
// bytes as it announces, 2 to 4): at one place of X the lead byte there fixes the only length a
// character of such a set can have, so at most one character can match, Y's order no longer
// matters, and one bit per possible character answers in constant time, from a table that stays
// in the processor's cache where a hash table of a million characters would not. The bits of the
// four-byte characters take 256 KiB: a set must be at least an eighth of the bits its characters
// need, so that what is built stays within a bound of the input.
class WellFormedSet {
  public:
    // Builds the bits of `set`; false (and nothing kept) when it is not such a set.
    bool build(const u8* set, const u8* set_end) {
        unsigned classes = 0;
        for (const u8* z = set; z < set_end;) {
            const u8* start = z;
            skipChar(z);
            const auto length = static_cast<unsigned>(z - start);
            if (*start < 0x80) {
                continue;
            }
            if (formLength(*start) != length) {
                return false;
            }
            classes |= 1u << length;
        }
        const auto set_bytes = static_cast<std::size_t>(set_end - set);
        for (unsigned length = 2; length <= 4; ++length) {
            if ((classes >> length & 1) != 0 &&
                set_bytes * 8 < (std::size_t{1} << bits(length)) / 8) {
                return false;
            }
        }
        for (unsigned length = 2; length <= 4; ++length) {
            if ((classes >> length & 1) != 0) {
                bits_[length].assign((std::size_t{1} << bits(length)) / 64, 0);
            }
        }
        for (const u8* z = set; z < set_end;) {
            const u8* start = z;
            skipChar(z);
            const auto length = static_cast<unsigned>(z - start);
            const std::uint32_t i = *start < 0x80 ? *start : index(start, length);
            bits_[length][i / 64] |= std::uint64_t{1} << (i % 64);
        }
        return true;
    }

    // The length of the character of Y that the `n` bytes at `x` start with; 0 when none does.
    std::uint32_t leading(const u8* x, std::size_t n) const {
        const unsigned length = formLength(x[0]);
        if (length == 0 || length > n) {
            return 0;
        }
        for (unsigned i = 1; i < length; ++i) {
            if (!isContinuation(x[i])) {
                return 0;
            }
        }
        return has(x, length) ? length : 0;
    }

    // The same for the end of the `n` bytes at `x`.
    std::uint32_t trailing(const u8* x, std::size_t n) const {
        const u8* const end = x + n;
        if (!isContinuation(end[-1])) {
            return formLength(end[-1]) == 1 && has(end - 1, 1) ? 1 : 0;
        }
        for (unsigned length = 2; length <= 4 && length <= n; ++length) {
            const u8 lead = end[-static_cast<std::ptrdiff_t>(length)];
            if (!isContinuation(lead)) {
                return formLength(lead) == length && has(end - length, length) ? length : 0;
            }
        }
        return 0;
    }

  private:
    // The length a character starting with `lead` has in a well-formed set; 0 for a
    // continuation byte and for bytes that announce more than 4.
    static unsigned formLength(u8 lead) {
        if (lead < 0x80) {
            return 1;
        }
        if (lead < 0xc0) {
            return 0;
        }
        return lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : lead < 0xf8 ? 4 : 0;
    }

    static unsigned bits(unsigned length) { return length == 1 ? 7 : 5 * length + 1; }

    // The payload bits of a character of that length: distinct for distinct characters.
    static std::uint32_t index(const u8* c, unsigned length) {
        std::uint32_t v = c[0] & (0x7fu >> length);
        for (unsigned i = 1; i < length; ++i) {
            v = (v << 6) | (c[i] & 0x3fu);
        }
        return v;
    }

    bool has(const u8* c, unsigned length) const {
        const Vec<std::uint64_t>& bits = bits_[length];
        if (bits.empty()) {
            return false;
        }
        const std::uint32_t i = length == 1 ? c[0] : index(c, length);
        return (bits[i / 64] >> (i % 64) & 1) != 0;
    }

    Vec<std::uint64_t> bits_[5] = {{}, Vec<std::uint64_t>(2, 0), {}, {}, {}};
};

// Removes from X's ends what `chars` finds there, as `flags` asks (1 the start, 2 the end).
template <typename Set> void trimEnds(Set& chars, const u8*& in, unsigned& n_in, int flags) {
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
}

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

// A large set read once for as long as SQLite keeps it: SQLite keeps what is attached to a
// constant argument (a literal, a bound parameter) until the statement ends, and drops it after
// the call otherwise, so a set that changes from row to row is read anew for each.
struct KeptSet {
    std::int64_t n_char = 0;
    WellFormedSet well_formed;
    std::optional<TrimSet> hashed; // when the set is not one for the bits

    void trim(const u8*& in, unsigned& n_in, int flags) {
        if (hashed) {
            hashed->newText();
            trimEnds(*hashed, in, n_in, flags);
        } else {
            trimEnds(well_formed, in, n_in, flags);
        }
    }
};

void destroyKeptSet(void* p) {
    static_cast<KeptSet*>(p)->~KeptSet();
    sqlite3_free(p);
}

void trimFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        return;
    }
    const u8* in = sqlite3_value_text(argv[0]);
    if (in == nullptr) {
        return;
    }
    auto n_in = static_cast<unsigned>(sqlite3_value_bytes(argv[0]));
    const auto flags = static_cast<int>(reinterpret_cast<std::intptr_t>(sqlite3_user_data(ctx)));
    const auto answer = [&] {
        sqlite3_result_text(ctx, reinterpret_cast<const char*>(in), static_cast<int>(n_in),
                            SQLITE_TRANSIENT);
    };
    // SQLite sizes a table of the set's characters by the length limit first, on every call.
    const auto too_big = [&](std::int64_t n_char) {
        return n_char * static_cast<std::int64_t>(sizeof(char*) + sizeof(unsigned)) >
               lengthLimit(ctx);
    };
    auto* kept = static_cast<KeptSet*>(sqlite3_get_auxdata(ctx, 1));
    if (kept != nullptr) {
        if (too_big(kept->n_char)) {
            sqlite3_result_error_toobig(ctx);
            return;
        }
        try {
            kept->trim(in, n_in, flags);
        } catch (const std::bad_alloc&) {
            sqlite3_result_error_nomem(ctx);
            return;
        }
        answer();
        return;
    }
    const u8* set = sqlite3_value_text(argv[1]);
    if (set == nullptr) {
        return;
    }
    std::int64_t n_char = 0;
    const u8* set_end = set;
    for (; *set_end != 0; ++n_char) {
        skipChar(set_end);
    }
    if (n_char == 0) {
        answer();
        return;
    }
    if (too_big(n_char)) {
        sqlite3_result_error_toobig(ctx);
        return;
    }
    if (set_end - set <= kSmallSetBytes) {
        trimBySmallSet(in, n_in, set, set_end, flags);
        answer();
        return;
    }
    void* memory = sqlite3_malloc(sizeof(KeptSet));
    if (memory == nullptr) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    try {
        kept = new (memory) KeptSet;
        kept->n_char = n_char;
        if (!kept->well_formed.build(set, set_end)) {
            kept->hashed.emplace(set, set_end);
        }
        kept->trim(in, n_in, flags);
    } catch (const std::bad_alloc&) {
        if (kept != nullptr) {
            kept->~KeptSet();
        }
        sqlite3_free(memory);
        sqlite3_result_error_nomem(ctx);
        return;
    }
    answer();
    // Handed over after its use: SQLite frees at once what it cannot keep.
    sqlite3_set_auxdata(ctx, 1, kept, destroyKeptSet);
}

void* flag(std::intptr_t value) {
    return reinterpret_cast<void*>(value);
}

} // namespace

} // namespace client_sql_builtins

void installClientSqlFunctions(const facet_sqlite::Database& db) {
    using namespace client_sql_builtins;
    sqlite3* handle = db.handle();
    installBoundedPrintf(handle);
    registerStandIn(handle, "instr", 2, nullptr, instrFunction);
    registerStandIn(handle, "replace", 3, nullptr, replaceFunction);
    registerStandIn(handle, "ltrim", 2, flag(1), trimFunction);
    registerStandIn(handle, "rtrim", 2, flag(2), trimFunction);
    registerStandIn(handle, "trim", 2, flag(3), trimFunction);
    const auto like = static_cast<std::intptr_t>(client_sql_pattern::Kind::Like);
    const auto glob = static_cast<std::intptr_t>(client_sql_pattern::Kind::Glob);
    registerStandIn(handle, "like", 2, flag(like), client_sql_pattern::likeFunction);
    registerStandIn(handle, "like", 3, flag(like), client_sql_pattern::likeFunction);
    registerStandIn(handle, "glob", 2, flag(glob), client_sql_pattern::likeFunction);
}

} // namespace http_app
