#include "backend/writer/client_sql_pattern.hpp"

#include "backend/writer/client_sql_text.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>

namespace http_app::client_sql_pattern {

namespace {

using namespace client_sql_text;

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

    // The answer, or nullopt when `budget` ran out first. Uncounted, the walk leaves `budget`
    // alone and always answers: for inputs whose worst case is known to be small.
    template <bool kCounted = true> std::optional<bool> run(std::uint64_t& budget_left) {
        // The walk's state lives in locals, where the compiler can keep it in registers, and
        // goes back to the members only when the walk stops.
        const u8* p = p_;
        const u8* s = s_;
        const u8* star_p = star_p_;
        const u8* star_s = star_s_;
        std::uint64_t budget = budget_left;
        const auto stop = [&](std::optional<bool> answer) {
            // Only a counted walk is carried on from where it stopped.
            if constexpr (kCounted) {
                p_ = p;
                s_ = s;
                star_p_ = star_p;
                star_s_ = star_s;
                budget_left = budget;
            }
            return answer;
        };
        // Puts the text at the next place from star_s where the token after the star can match.
        // Inlined where it is called, as backtrack is: as calls they cost a fifth of the walk over
        // a short text.
        const auto seek = [&]() __attribute__((always_inline))->bool {
            if (*star_s == 0) {
                return false;
            }
            if (first_ != 0 && first_ < 0x80) {
                const std::size_t skip = std::strcspn(reinterpret_cast<const char*>(star_s), stop_);
                if constexpr (kCounted) {
                    budget -= std::min<std::uint64_t>(budget, skip / 16);
                }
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
                    if (kCounted && budget > 0) {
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
        const auto backtrack = [&]() __attribute__((always_inline))->bool {
            if (star_p == nullptr || *star_s == 0) {
                return false;
            }
            skipChar(star_s);
            return seek();
        };
        for (;;) {
            if constexpr (kCounted) {
                if (budget == 0) {
                    return stop(std::nullopt);
                }
                --budget;
            }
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
                    if constexpr (kCounted) {
                        budget -= std::min(budget, spent);
                    }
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

// ---------------------------------------------------------------------------------------------
// Patterns prepared once per statement

// The shapes ordinary queries write, answered without the walk: a literal of ASCII characters
// alone, before a '%' ('*'), after one or between two, or a lone '%'. An ASCII character has one
// encoding and no lead byte takes it as a continuation, so it always starts a character of
// SQLite's: bytes compare as characters (folded for LIKE as SQLite folds them), and a text's NUL,
// where SQLite stops reading, differs from every character of a literal.
enum class Shape : std::uint8_t { Walk, Exact, Prefix, Suffix, Infix, Everything };

struct Prepared {
    static constexpr std::size_t kLongestLiteral = 64;
    // An infix is compared at each place its first character occurs: its length bounds the cost
    // per text byte.
    static constexpr std::size_t kLongestInfix = 16;

    std::uint32_t escape = 0; // the escape the pattern was read with
    Shape shape = Shape::Walk;
    bool no_case = false;
    bool holds_walk = false; // a pattern for the walk, up to its first NUL, in `literal`
    std::uint8_t length = 0;
    char stop[3] = {0, 0, 0};    // an infix's first character, for LIKE in both cases
    u8 literal[kLongestLiteral]; // only its first `length` bytes are read
};

Prepared prepare(const u8* p, Kind kind, std::uint32_t escape) {
    const Rules rules = rulesFor(kind, escape);
    Prepared out;
    out.escape = escape;
    out.no_case = rules.no_case;
    const auto walk = [escape] {
        Prepared other;
        other.escape = escape;
        return other;
    };
    bool star_before = false;
    bool star_after = false;
    std::uint32_t c = readChar(p);
    for (; c != 0 && c == rules.match_all; c = readChar(p)) {
        star_before = true;
    }
    std::size_t n = 0;
    for (; c != 0; c = readChar(p)) {
        if (c == rules.match_all) {
            star_after = true;
            break;
        }
        if (c == rules.match_one && rules.match_one != 0) {
            return walk();
        }
        if (c == rules.match_other) {
            if (rules.classes) {
                return walk();
            }
            c = readChar(p);
            if (c == 0) {
                return walk();
            }
        }
        if (c >= 0x80 || n == Prepared::kLongestLiteral) {
            return walk();
        }
        out.literal[n++] = static_cast<u8>(fold(rules, c));
    }
    if (star_after) {
        while ((c = readChar(p)) == rules.match_all && c != 0) {
        }
        if (c != 0) {
            return walk();
        }
    }
    out.length = static_cast<std::uint8_t>(n);
    if (!star_before) {
        out.shape = star_after ? Shape::Prefix : Shape::Exact;
    } else if (n == 0) {
        out.shape = Shape::Everything;
    } else if (!star_after) {
        out.shape = Shape::Suffix;
    } else if (n <= Prepared::kLongestInfix) {
        out.shape = Shape::Infix;
        const u8 first = out.literal[0];
        out.stop[0] = static_cast<char>(first);
        if (out.no_case && first >= 'a' && first <= 'z') {
            out.stop[1] = static_cast<char>(asciiUpper(first));
        }
    }
    return out;
}

// Whether the text at `s` starts with the `n` bytes of `literal`; a shorter text ends at its NUL,
// which no literal holds, so the comparison never reads past it.
inline bool startsWith(const u8* s, const u8* literal, std::size_t n, bool no_case) {
    for (std::size_t i = 0; i < n; ++i) {
        const u8 t = s[i];
        if ((no_case ? asciiLower(t) : t) != literal[i]) {
            return false;
        }
    }
    return true;
}

// The answer for a pattern of one of the direct shapes; `text` is NUL-terminated.
bool matchPrepared(const Prepared& pattern, const u8* text) {
    const u8* const literal = pattern.literal;
    const std::size_t n = pattern.length;
    switch (pattern.shape) {
    case Shape::Exact:
        return startsWith(text, literal, n, pattern.no_case) && text[n] == 0;
    case Shape::Prefix:
        return startsWith(text, literal, n, pattern.no_case);
    case Shape::Suffix: {
        const std::size_t length = std::strlen(reinterpret_cast<const char*>(text));
        return length >= n && startsWith(text + length - n, literal, n, pattern.no_case);
    }
    case Shape::Infix: {
        const char* s = reinterpret_cast<const char*>(text);
        for (;;) {
            s = pattern.stop[1] == 0 ? std::strchr(s, pattern.stop[0])
                                     : s + std::strcspn(s, pattern.stop);
            if (s == nullptr || *s == 0) {
                return false;
            }
            ++s;
            if (startsWith(reinterpret_cast<const u8*>(s), literal + 1, n - 1, pattern.no_case)) {
                return true;
            }
        }
    }
    case Shape::Everything:
        return true;
    case Shape::Walk:
        break;
    }
    return false;
}

// Whether the library was built to answer false for LIKE and GLOB on a blob (Debian's is).
bool likeDoesntMatchBlobs() {
    static const bool used = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
    return used;
}

// Below this the allowance covers the whole walk, which then runs without a count: the texts and
// patterns of most queries.
constexpr std::uint64_t kWholeWalk = std::uint64_t{1} << 16;

inline bool wholeWalkAllowed(std::uint64_t p, std::uint64_t t) {
    return p < kWholeWalk && t < kWholeWalk && (p + 1) * (t + 1) <= kWholeWalk;
}

} // namespace

std::uint64_t backtrackAllowance(std::size_t pattern_bytes, std::size_t text_bytes) {
    // Past this the segment matcher, linear in the text, is the cheaper way to an answer.
    constexpr std::uint64_t kMost = std::uint64_t{1} << 24;
    const std::uint64_t p = pattern_bytes;
    const std::uint64_t t = text_bytes;
    const std::uint64_t ordinary = std::min(kMost, 2 * (p + t) + 1024);
    if (wholeWalkAllowed(p, t)) {
        return std::max(ordinary, (p + 1) * (t + 1));
    }
    return ordinary;
}

namespace {

// The answer once the walk's first allowance is spent (`spent` steps): the segment matcher when
// its cost fits the limit, else the walk again with what is left of the limit. Apart from
// match(), whose ordinary calls end with the walk, so that they carry none of its setting up.
[[gnu::noinline]] Outcome matchPastAllowance(Backtracker& backtracker, const u8* z_pattern,
                                             std::string_view text, const Rules& rules,
                                             std::uint64_t spent) {
    const ParsedPattern parsed = parse(z_pattern, rules);
    if (parsed.impossible) {
        return Outcome::NoMatch;
    }
    const auto* z_text = reinterpret_cast<const u8*>(text.data());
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
    std::uint64_t budget = kPatternWorkLimit - spent;
    if (auto answer = backtracker.run(budget)) {
        return *answer ? Outcome::Match : Outcome::NoMatch;
    }
    return Outcome::TooComplex;
}

} // namespace

Outcome match(std::string_view pattern, std::string_view text, Kind kind, std::uint32_t escape,
              std::uint64_t backtrack_steps) {
    const Rules rules = rulesFor(kind, escape);
    const auto* z_pattern = reinterpret_cast<const u8*>(pattern.data());
    Backtracker backtracker(z_pattern, reinterpret_cast<const u8*>(text.data()), rules);
    // The walk goes back only to the last '%' it passed, at most once per text character for
    // each, and then walks at most the pattern after it: about (pattern + 1) x (text + 1) steps
    // in all. When the allowance covers that, the steps need no counting.
    if ((std::uint64_t{pattern.size()} + 1) * (std::uint64_t{text.size()} + 1) <= backtrack_steps) {
        std::uint64_t unused = 0;
        return *backtracker.run<false>(unused) ? Outcome::Match : Outcome::NoMatch;
    }
    const std::uint64_t first_budget = std::min(backtrack_steps, kPatternWorkLimit);
    std::uint64_t budget = first_budget;
    if (auto answer = backtracker.run(budget)) {
        return *answer ? Outcome::Match : Outcome::NoMatch;
    }
    return matchPastAllowance(backtracker, z_pattern, text, rules, first_budget - budget);
}

void likeFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    const auto kind = static_cast<Kind>(reinterpret_cast<std::intptr_t>(sqlite3_user_data(ctx)));
    if (likeDoesntMatchBlobs() && (sqlite3_value_type(argv[0]) == SQLITE_BLOB ||
                                   sqlite3_value_type(argv[1]) == SQLITE_BLOB)) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    const int n_pattern = sqlite3_value_bytes(argv[0]);
    if (n_pattern >
        sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
        sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
        return;
    }
    std::uint32_t escape = kind == Kind::Glob ? '[' : 0;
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
    // A pattern that stays the same from row to row (a literal or a bound parameter) is read once
    // per statement: SQLite keeps what is attached to a constant argument until the statement is
    // reset, and drops it after each call otherwise.
    const u8* z_pattern = nullptr;
    Prepared fresh;
    const auto* pattern = static_cast<const Prepared*>(sqlite3_get_auxdata(ctx, 0));
    if (pattern == nullptr || pattern->escape != escape) {
        z_pattern = sqlite3_value_text(argv[0]);
        if (z_pattern == nullptr) {
            return;
        }
        fresh = prepare(z_pattern, kind, escape);
        if (fresh.shape == Shape::Walk) {
            // The walk reads the pattern up to its first NUL, as SQLite's does.
            const std::size_t length = std::strlen(reinterpret_cast<const char*>(z_pattern));
            if (length < Prepared::kLongestLiteral) {
                std::memcpy(fresh.literal, z_pattern, length + 1);
                fresh.holds_walk = true;
            }
        }
        pattern = &fresh;
        // Without memory for the copy the next call reads the pattern again: the copy only saves
        // time, so its failure is no error of the call.
        if (void* kept = sqlite3_malloc(sizeof(Prepared))) {
            std::memcpy(kept, &fresh, sizeof(Prepared));
            sqlite3_set_auxdata(ctx, 0, kept, sqlite3_free);
        }
    }
    const u8* z_text = sqlite3_value_text(argv[1]);
    if (z_text == nullptr) {
        return;
    }
    if (pattern->shape != Shape::Walk) {
        sqlite3_result_int(ctx, matchPrepared(*pattern, z_text) ? 1 : 0);
        return;
    }
    const auto pattern_bytes = static_cast<std::size_t>(n_pattern);
    const auto text_bytes = static_cast<std::size_t>(sqlite3_value_bytes(argv[1]));
    // What match() would do with the allowance such inputs get, without the steps to it: the
    // walk is short enough to run whole, uncounted, and takes no memory.
    if (wholeWalkAllowed(pattern_bytes, text_bytes)) {
        if (z_pattern == nullptr) {
            z_pattern = pattern->holds_walk ? pattern->literal : sqlite3_value_text(argv[0]);
            if (z_pattern == nullptr) {
                return;
            }
        }
        Backtracker backtracker(z_pattern, z_text, rulesFor(kind, escape));
        std::uint64_t unused = 0;
        sqlite3_result_int(ctx, *backtracker.run<false>(unused) ? 1 : 0);
        return;
    }
    if (z_pattern == nullptr) {
        z_pattern = sqlite3_value_text(argv[0]);
        if (z_pattern == nullptr) {
            return;
        }
    }
    try {
        const Outcome outcome =
            match(std::string_view(reinterpret_cast<const char*>(z_pattern), pattern_bytes),
                  std::string_view(reinterpret_cast<const char*>(z_text), text_bytes), kind, escape,
                  backtrackAllowance(pattern_bytes, text_bytes));
        if (outcome == Outcome::TooComplex) {
            sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
            return;
        }
        sqlite3_result_int(ctx, outcome == Outcome::Match ? 1 : 0);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    }
}

} // namespace http_app::client_sql_pattern
