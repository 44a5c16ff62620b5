#include "backend/writer/client_sql_printf.hpp"

#include "backend/writer/client_sql_text.hpp"
#include "base/utf8_cut.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace http_app {
namespace {

using i64 = sqlite3_int64;

// SQLite clamps floating-point precisions to this.
constexpr int kFpPrecisionLimit = 100000000;
// The digits of floats with trimmed zeros one call may ask for: a few tens of milliseconds of
// SQLite's formatter, in one call that no hang-up check reaches.
constexpr i64 kFloatDigitAllowance = i64{1} << 24;

// C's wrap-around on the `int` width SQLite keeps, which the "!" flag can push past INT_MAX by a
// text's continuation bytes (the padding that follows is refused either way).
int wrapInt(i64 v) {
    return static_cast<int>(static_cast<std::uint32_t>(v));
}

// The SQL arguments after the format, taken in order as SQLite's own printf takes them: a missing
// one reads as 0, 0.0 or NULL.
struct Arguments {
    i64 nextInt() { return used < count ? sqlite3_value_int64(values[used++]) : 0; }
    double nextDouble() { return used < count ? sqlite3_value_double(values[used++]) : 0.0; }
    // Null for a missing or NULL argument, and for a value that could not be made text (then
    // `no_memory` is set).
    const char* nextText(bool& no_memory) {
        if (used >= count) {
            return nullptr;
        }
        sqlite3_value* value = values[used++];
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
        if (text == nullptr && sqlite3_value_type(value) != SQLITE_NULL) {
            no_memory = true;
        }
        return text;
    }

    sqlite3_value** values;
    int count;
    int used;
};

enum class ConversionKind { End, Signed, Unsigned, Float, Text, Escape, Char, Size, Percent };

// What each byte of a conversion means to SQLite: its kind, for the letters SQLite's printf knows
// (any other, and the two it keeps for its own use, "%T" and "%S", end the format), and its bit
// in Spec::flags, for a flag.
constexpr char kFlagLetters[] = "-+ #!0,";
struct Letters {
    ConversionKind kind[256];
    unsigned flag[256];
};
constexpr Letters kLetters = [] {
    Letters l{};
    // The letters of each kind after End, in their order.
    const char* const letters[] = {"dir", "uxXop", "feEgG", "sz", "qQw", "c", "n", "%"};
    for (int kind = 0; kind < 8; ++kind) {
        for (const char* c = letters[kind]; *c != 0; ++c) {
            l.kind[static_cast<unsigned char>(*c)] = static_cast<ConversionKind>(kind + 1);
        }
    }
    for (unsigned i = 0; kFlagLetters[i] != 0; ++i) {
        l.flag[static_cast<unsigned char>(kFlagLetters[i])] = 1u << i;
    }
    return l;
}();

// One conversion of the format as SQLite reads it; `letter` is 0 where the format ends inside it.
struct Spec {
    bool has(char flag) const {
        return (flags & kLetters.flag[static_cast<unsigned char>(flag)]) != 0;
    }
    void set(char flag) {
        // The sign is the last of '+' and ' '.
        if (flag == '+' || flag == ' ') {
            flags &= ~(kLetters.flag['+'] | kLetters.flag[' ']);
        }
        flags |= kLetters.flag[static_cast<unsigned char>(flag)];
    }

    unsigned flags = 0;
    int width = 0;
    int precision = -1;
    char letter = 0;
    ConversionKind kind() const { return kLetters.kind[static_cast<unsigned char>(letter)]; }
};

// The digits from `c` on, `fmt` left on the first other character; wraps as SQLite's does.
unsigned readNumber(const char*& fmt, char& c) {
    unsigned n = 0;
    for (; c >= '0' && c <= '9'; c = *++fmt) {
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

// Reads the conversion from `fmt` (just past its '%') with SQLite's rules, "*" taken from the
// arguments; returns where its letter is.
const char* readSpec(const char* fmt, Arguments& args, Spec& s) {
    char c = *fmt;
    bool done = false;
    do {
        if (kLetters.flag[static_cast<unsigned char>(c)] != 0) {
            s.set(c);
        } else if (c == 'l') {
            // Length modifiers mean nothing to SQL values, but they are skipped.
            c = *++fmt;
            if (c == 'l') {
                c = *++fmt;
            }
            done = true;
        } else if (c >= '1' && c <= '9') {
            s.width = static_cast<int>(readNumber(fmt, c) & 0x7fffffff);
            done = c != '.' && c != 'l';
            fmt -= done ? 0 : 1;
        } else if (c == '*') {
            s.width = static_cast<int>(args.nextInt());
            if (s.width < 0) {
                s.set('-');
                s.width = s.width >= -INT_MAX ? -s.width : 0;
            }
            if ((c = fmt[1]) != '.' && c != 'l') {
                c = *++fmt;
                done = true;
            }
        } else if (c == '.') {
            c = *++fmt;
            if (c == '*') {
                s.precision = static_cast<int>(args.nextInt());
                if (s.precision < 0) {
                    s.precision = s.precision >= -INT_MAX ? -s.precision : -1;
                }
                c = *++fmt;
            } else {
                s.precision = static_cast<int>(readNumber(fmt, c) & 0x7fffffff);
            }
            done = c != 'l';
            fmt -= done ? 0 : 1;
        } else {
            done = true;
        }
    } while (!done && (c = *++fmt) != 0);
    s.letter = c;
    return fmt;
}

// The character "%c" makes: the first of its argument's text, a lead byte and up to three
// continuation bytes, valid or not; a NUL byte for NULL and for ''.
struct CharacterBytes {
    constexpr explicit CharacterBytes(const char* text) {
        bytes[0] = text != nullptr ? text[0] : 0;
        if ((static_cast<unsigned char>(bytes[0]) & 0xc0) == 0xc0) {
            while (length < 4 && utf8_cut::isContinuationByte(text[length])) {
                bytes[length] = text[length];
                ++length;
            }
        }
    }
    char bytes[4] = {0, 0, 0, 0};
    int length = 1;
};

// `s` as SQLite's formatter reads a conversion of C arguments: the same flags, width, precision
// and letter ("%s" for "%z", which would free a C argument), with "ll" where the argument is a
// 64-bit integer.
struct CConversion {
    explicit CConversion(const Spec& s) {
        char* at = text;
        *at++ = '%';
        for (unsigned i = 0; kFlagLetters[i] != 0; ++i) {
            if ((s.flags >> i & 1) != 0) {
                *at++ = kFlagLetters[i];
            }
        }
        if (s.width > 0) {
            at = std::to_chars(at, at + 10, s.width).ptr;
        }
        if (s.precision >= 0) {
            *at++ = '.';
            at = std::to_chars(at, at + 10, s.precision).ptr;
        }
        const ConversionKind kind = s.kind();
        if (kind == ConversionKind::Signed || kind == ConversionKind::Unsigned) {
            *at++ = 'l';
            *at++ = 'l';
        }
        *at++ = kind == ConversionKind::Text ? 's' : s.letter;
        *at = 0;
    }
    char text[40];
};

// Writes `total` bytes of copies of `unit` from `at`, each run copying the ones already written.
void fillCopies(char* at, const CharacterBytes& unit, i64 total) {
    std::memcpy(at, unit.bytes, static_cast<std::size_t>(unit.length));
    for (i64 done = unit.length; done < total; done *= 2) {
        std::memcpy(at + done, at, static_cast<std::size_t>(std::min(done, total - done)));
    }
}

// Hands a NUL-terminated text of `length` bytes to `ctx`: a text without a NUL byte of its own
// with its terminator, so that a function reading the text next need not have SQLite copy it to
// add one.
void answerText(sqlite3_context* ctx, const char* text, i64 length, bool has_nul,
                void (*destructor)(void*)) {
    if (has_nul) {
        sqlite3_result_text64(ctx, text, static_cast<sqlite3_uint64>(length), destructor,
                              SQLITE_UTF8);
    } else {
        sqlite3_result_text(ctx, text, -1, destructor);
    }
}

// The output in an accumulator of SQLite's own, whose growth, length limit and allocator decide
// where a text is refused, as they do for SQLite's own printf.
class Accumulated {
  public:
    explicit Accumulated(sqlite3* db) : str_(sqlite3_str_new(db)) {}
    ~Accumulated() { sqlite3_free(sqlite3_str_finish(str_)); }
    Accumulated(const Accumulated&) = delete;
    Accumulated& operator=(const Accumulated&) = delete;

    bool ok() const { return sqlite3_str_errcode(str_) == SQLITE_OK; }

    void append(const char* text, i64 length) {
        sqlite3_str_append(str_, text, static_cast<int>(length));
    }
    template <class... T> void appendf(const char* format, bool, T... values) {
        sqlite3_str_appendf(str_, format, values...);
    }

    // The error the accumulator sets for a text past the limit, set without allocating: no
    // limit reaches INT_MAX bytes.
    void refuse() { sqlite3_str_appendchar(str_, INT_MAX, ' '); }

    // `count` copies of `unit`, which SQLite's own appends one at a time, in one growth that the
    // accumulator refuses before allocating where the run does not fit the limit (a run of
    // INT_MAX bytes or more never does). A longer character's bytes are then copied over its
    // first byte's copies in place.
    void appendCopies(const CharacterBytes& unit, i64 count) {
        const i64 total = count * unit.length;
        sqlite3_str_appendchar(str_, static_cast<int>(std::min<i64>(total, INT_MAX)),
                               unit.bytes[0]);
        if (unit.length > 1 && ok()) {
            fillCopies(sqlite3_str_value(str_) + sqlite3_str_length(str_) - total, unit, total);
        }
    }

    // Hands the text to `ctx` as SQLite's printf does: NULL when the accumulator refused it or
    // was never appended to, "string or blob too big" when the slack of its allocation let it
    // hold more than the limit.
    void answer(sqlite3_context* ctx, bool has_nul) {
        if (sqlite3_str_errcode(str_) == SQLITE_NOMEM) {
            sqlite3_result_error_nomem(ctx);
            return;
        }
        const i64 length = sqlite3_str_length(str_);
        char* text = sqlite3_str_finish(str_);
        str_ = nullptr;
        if (text == nullptr) {
            sqlite3_result_null(ctx);
        } else {
            answerText(ctx, text, length, has_nul, sqlite3_free);
        }
    }

  private:
    sqlite3_str* str_;
};

// Under a length limit this far above it, an output on the stack can never be refused: its
// appends and the temporary buffers of its conversions all stay below the limit.
constexpr i64 kStackBytes = 2048;
constexpr i64 kStackLimitFloor = 2 * kStackBytes;
// The room a conversion starts with on the stack. One that needs more, for its text or for its
// temporary buffer, shows it, and the call moves to the accumulator.
constexpr i64 kConversionRoom = 1024;

// The output in a buffer on the stack, each conversion written by SQLite's formatter with
// sqlite3_snprintf, for a short output that no limit can refuse: no accumulator is allocated, and
// the result is copied into memory SQLite reuses from row to row. It gives up (`ok()` false)
// where a piece might not have fitted, or a conversion might have needed more room than it had;
// the call is then made again with the accumulator.
class OnStack {
  public:
    bool ok() const { return ok_; }

    void append(const char* text, i64 length) {
        if (reserve(length)) {
            std::memcpy(text_ + used_, text, static_cast<std::size_t>(length));
            used_ += length;
        }
    }
    // A conversion that filled its room may have been cut short; one that made nothing where it
    // must make something was refused a temporary buffer larger than its room.
    template <class... T> void appendf(const char* format, bool may_be_empty, T... values) {
        if (!reserve(kConversionRoom)) {
            return;
        }
        const i64 room = kStackBytes - used_;
        sqlite3_snprintf(static_cast<int>(room), text_ + used_, format, values...);
        const auto length = static_cast<i64>(std::strlen(text_ + used_));
        ok_ = length + 1 < room && (length > 0 || may_be_empty);
        used_ += length;
    }
    void refuse() { ok_ = false; }
    void appendCopies(const CharacterBytes& unit, i64 count) {
        if (reserve(count * unit.length)) {
            fillCopies(text_ + used_, unit, count * unit.length);
            used_ += count * unit.length;
        }
    }

    void answer(sqlite3_context* ctx, bool has_nul) {
        if (!appended_) {
            sqlite3_result_null(ctx);
        } else {
            text_[used_] = 0;
            answerText(ctx, text_, used_, has_nul, SQLITE_TRANSIENT);
        }
    }

  private:
    bool reserve(i64 length) {
        appended_ = true;
        ok_ = ok_ && length < kStackBytes - used_;
        return ok_;
    }

    char text_[kStackBytes];
    i64 used_ = 0;
    bool ok_ = true;
    bool appended_ = false;
};

// What a call keeps beside its output, and the length limit it runs under.
struct Call {
    i64 limit;
    bool no_memory = false;
    bool has_nul = false;
    i64 float_digits = 0;
    bool too_many_digits = false;
};

// "%c" as SQLite 3.40 makes it: a precision repeats the character, padding goes before the
// copies or after the last one, and the width is read as with "!". After an error, the appends
// that follow leave the error as it is.
template <class Out>
void appendChar(Out& out, const Spec& s, const CharacterBytes& unit, Call& call) {
    static constexpr CharacterBytes space(" ");
    call.has_nul = call.has_nul || unit.bytes[0] == 0;
    int width = s.width;
    int copies = 1;
    if (s.precision > 1) {
        width -= s.precision - 1;
        if (width > 1 && !s.has('-')) {
            out.appendCopies(space, width - 1);
            width = 0;
        }
        copies = s.precision;
    }
    if (width > 0) {
        width = wrapInt(width + std::count_if(unit.bytes, unit.bytes + unit.length,
                                              utf8_cut::isContinuationByte));
    }
    width = wrapInt(i64{width} - unit.length);
    // Never between the copies: with a precision, the width left here is at most one character's.
    if (width > 0 && !s.has('-')) {
        out.appendCopies(space, width);
    }
    // SQLite's own appends the character, then its copies; all in one growth here, since a last
    // copy appended on its own would make the accumulator move the whole run once more.
    out.appendCopies(unit, copies);
    if (width > 0 && s.has('-')) {
        out.appendCopies(space, width);
    }
}

// Appends one conversion, its argument taken from `args`; false where the call stops.
template <class Out>
bool appendConversion(Out& out, const Spec& s, ConversionKind kind, Arguments& args, Call& call) {
    const char* text = nullptr;
    if (kind == ConversionKind::Text || kind == ConversionKind::Escape ||
        kind == ConversionKind::Char) {
        text = args.nextText(call.no_memory);
        if (call.no_memory) {
            return false;
        }
    }
    switch (kind) {
    case ConversionKind::Signed:
        out.appendf(CConversion(s).text, false, static_cast<long long>(args.nextInt()));
        break;
    case ConversionKind::Unsigned:
        out.appendf(CConversion(s).text, false, static_cast<unsigned long long>(args.nextInt()));
        break;
    case ConversionKind::Float: {
        // SQLite's formatter renders every digit of a finite float's precision, and then, where
        // the trailing zeros are trimmed, may keep a few of them: those digits are counted. Past
        // the allowance, a float whose digits and width alone pass the limit is refused as the
        // accumulator refuses the buffer it would ask for. Other floats output their digits.
        const double value = args.nextDouble();
        const bool trimmed = s.letter == 'g' || s.letter == 'G' ? !s.has('#') : s.has('!');
        if (trimmed && std::isfinite(value)) {
            const i64 digits = s.precision < 0 ? 6 : std::min(s.precision, kFpPrecisionLimit);
            call.float_digits += digits;
            if (call.float_digits > kFloatDigitAllowance) {
                call.too_many_digits = digits + s.width <= call.limit;
                out.refuse();
                return false;
            }
        }
        out.appendf(CConversion(s).text, false, value);
        break;
    }
    case ConversionKind::Text:
        out.appendf(CConversion(s).text, true, text != nullptr ? text : "");
        break;
    case ConversionKind::Escape:
        out.appendf(CConversion(s).text,
                    s.letter != 'Q' && text != nullptr && (text[0] == 0 || s.precision == 0), text);
        break;
    case ConversionKind::Char:
        appendChar(out, s, CharacterBytes(text), call);
        break;
    case ConversionKind::Size:
        // SQL has nowhere to store the count; the conversion still makes an empty append.
        out.append("", 0);
        break;
    case ConversionKind::Percent:
        out.appendf(CConversion(s).text, false);
        break;
    case ConversionKind::End:
        break;
    }
    return out.ok();
}

// Walks the format as SQLite's printf walks it and appends it to `out`, up to the first error:
// SQLite's own walks on, but nothing it does after an error changes its answer, and a "%c"
// precision keeps it appending nothing for as long as it asks. Stops, too, where SQLite's
// stops: at a conversion that ends the format.
template <class Out> Call render(Out& out, const char* format, Arguments args, i64 limit) {
    Call call{limit};
    for (const char* fmt = format; *fmt != 0; ++fmt) {
        if (*fmt != '%') {
            const char* start = fmt;
            fmt = strchrnul(fmt, '%');
            out.append(start, fmt - start);
            if (!out.ok() || *fmt == 0) {
                return call;
            }
        }
        if (*++fmt == 0) {
            out.append("%", 1);
            return call;
        }
        Spec s;
        fmt = readSpec(fmt, args, s);
        const ConversionKind kind = s.kind();
        if (kind == ConversionKind::End || !appendConversion(out, s, kind, args, call)) {
            return call;
        }
    }
    return call;
}

template <class Out> void answer(sqlite3_context* ctx, Out& out, const Call& call) {
    if (call.no_memory) {
        sqlite3_result_error_nomem(ctx);
    } else if (call.too_many_digits) {
        sqlite3_result_error(ctx, "printf() or format() float precisions too large", -1);
    } else {
        out.answer(ctx, call.has_nul);
    }
}

void printfFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc < 1) {
        return;
    }
    const auto* format = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    if (format == nullptr) {
        if (sqlite3_value_type(argv[0]) != SQLITE_NULL) {
            sqlite3_result_error_nomem(ctx);
        }
        return;
    }
    sqlite3* db = sqlite3_context_db_handle(ctx);
    const Arguments args{argv + 1, argc - 1, 0};
    const i64 limit = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1);
    if (limit >= kStackLimitFloor) {
        OnStack out;
        const Call call = render(out, format, args, limit);
        // A call the stack gave up on is made again in full; one it refused, the accumulator
        // would refuse at the same conversion.
        if (out.ok() || call.no_memory || call.too_many_digits) {
            answer(ctx, out, call);
            return;
        }
    }
    Accumulated out(db);
    answer(ctx, out, render(out, format, args, limit));
}

} // namespace

void installBoundedPrintf(sqlite3* handle) {
    for (const char* name : {"printf", "format"}) {
        client_sql_text::registerStandIn(handle, name, -1, nullptr, printfFunction);
    }
}

} // namespace http_app
