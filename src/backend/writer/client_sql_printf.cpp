#include "backend/writer/client_sql_printf.hpp"

#include "backend/writer/client_sql_text.hpp"
#include "base/errors.hpp"
#include "base/utf8_cut.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace http_app {
namespace {

using i64 = sqlite3_int64;

// SQLite clamps floating-point precisions to this.
constexpr int kFpPrecisionLimit = 100000000;
// No allocator this program runs on hands out a block more than this past the size asked for
// (glibc's rounds a mapped block up to a page), so SQLite's accumulator never holds a text this
// much longer than the length limit: an output at least this long is refused whatever its order.
constexpr i64 kAllocatorSlack = i64{1} << 17;
// Once the conversions so far make at least this much, the whole call is checked for whether it
// can fit.
constexpr i64 kLongConversion = 4096;
// A float whose trailing zeros are trimmed is rendered with fewer digits past this precision.
constexpr int kTrimmedDigits = 8192;

// C's wrap-around on the `int` width SQLite keeps, which the "!" flag can push past INT_MAX by a
// text's continuation bytes (the padding that follows is refused either way).
int wrapInt(i64 v) {
    return static_cast<int>(static_cast<std::uint32_t>(v));
}

// The SQL arguments after the format, taken in order as SQLite's own printf takes them: a missing
// one reads as 0, 0.0 or NULL.
class Arguments {
  public:
    Arguments(sqlite3_value** values, int count) : values_(values), count_(count) {}

    i64 nextInt() { return used_ < count_ ? sqlite3_value_int64(values_[used_++]) : 0; }
    double nextDouble() { return used_ < count_ ? sqlite3_value_double(values_[used_++]) : 0.0; }
    // Null for a missing or NULL argument, and for a value that could not be made text (then
    // `no_memory` is set).
    const char* nextText(bool& no_memory) {
        if (used_ >= count_) {
            return nullptr;
        }
        sqlite3_value* value = values_[used_++];
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
        if (text == nullptr && sqlite3_value_type(value) != SQLITE_NULL) {
            no_memory = true;
        }
        return text;
    }

  private:
    sqlite3_value** values_;
    int count_;
    int used_ = 0;
};

// One conversion of the format as SQLite reads it; `letter` is 0 where the format ends inside it.
struct Spec {
    bool left_justify = false;
    char sign = 0; // '+', ' ' or 0
    bool alternate = false;
    bool alt_form2 = false;
    bool zero_pad = false;
    bool thousands = false;
    int width = 0;
    int precision = -1;
    char letter = 0;
};

// Reads the conversion from `fmt` (just past its '%') with SQLite's rules, "*" taken from the
// arguments; returns where its letter is.
const char* readSpec(const char* fmt, Arguments& args, Spec& s) {
    char c = *fmt;
    bool done = false;
    do {
        switch (c) {
        case '-':
            s.left_justify = true;
            break;
        case '+':
        case ' ':
            s.sign = c;
            break;
        case '#':
            s.alternate = true;
            break;
        case '!':
            s.alt_form2 = true;
            break;
        case '0':
            s.zero_pad = true;
            break;
        case ',':
            s.thousands = true;
            break;
        case 'l':
            // Length modifiers mean nothing to SQL values, but they are skipped.
            c = *++fmt;
            if (c == 'l') {
                c = *++fmt;
            }
            done = true;
            break;
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
            unsigned width = static_cast<unsigned>(c - '0');
            while ((c = *++fmt) >= '0' && c <= '9') {
                width = width * 10 + static_cast<unsigned>(c - '0');
            }
            s.width = static_cast<int>(width & 0x7fffffff);
            if (c != '.' && c != 'l') {
                done = true;
            } else {
                --fmt;
            }
            break;
        }
        case '*': {
            s.width = static_cast<int>(args.nextInt());
            if (s.width < 0) {
                s.left_justify = true;
                s.width = s.width >= -INT_MAX ? -s.width : 0;
            }
            if ((c = fmt[1]) != '.' && c != 'l') {
                c = *++fmt;
                done = true;
            }
            break;
        }
        case '.': {
            c = *++fmt;
            if (c == '*') {
                s.precision = static_cast<int>(args.nextInt());
                if (s.precision < 0) {
                    s.precision = s.precision >= -INT_MAX ? -s.precision : -1;
                }
                c = *++fmt;
            } else {
                unsigned precision = 0;
                while (c >= '0' && c <= '9') {
                    precision = precision * 10 + static_cast<unsigned>(c - '0');
                    c = *++fmt;
                }
                s.precision = static_cast<int>(precision & 0x7fffffff);
            }
            if (c == 'l') {
                --fmt;
            } else {
                done = true;
            }
            break;
        }
        default:
            done = true;
            break;
        }
    } while (!done && (c = *++fmt) != 0);
    s.letter = c;
    return fmt;
}

enum class ConversionKind { Signed, Unsigned, Float, Text, Escape, Char, Size, Percent, End };

// The letters SQLite's printf knows; any other, and the two it keeps for its own use ("%T",
// "%S"), end the format.
ConversionKind kindOf(char letter) {
    switch (letter) {
    case 'd':
    case 'i':
    case 'r':
        return ConversionKind::Signed;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'p':
        return ConversionKind::Unsigned;
    case 'f':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
        return ConversionKind::Float;
    case 's':
    case 'z':
        return ConversionKind::Text;
    case 'q':
    case 'Q':
    case 'w':
        return ConversionKind::Escape;
    case 'c':
        return ConversionKind::Char;
    case 'n':
        return ConversionKind::Size;
    case '%':
        return ConversionKind::Percent;
    default:
        return ConversionKind::End;
    }
}

// A conversion's argument.
struct ConversionValue {
    i64 integer = 0;
    double real = 0.0;
    const char* text = nullptr;
};

ConversionValue readValue(ConversionKind kind, Arguments& args, bool& no_memory) {
    ConversionValue v;
    switch (kind) {
    case ConversionKind::Signed:
    case ConversionKind::Unsigned:
        v.integer = args.nextInt();
        break;
    case ConversionKind::Float:
        v.real = args.nextDouble();
        break;
    case ConversionKind::Text:
    case ConversionKind::Escape:
    case ConversionKind::Char:
        v.text = args.nextText(no_memory);
        break;
    default:
        break;
    }
    return v;
}

// The character "%c" makes: the first of its argument's text, a lead byte and up to three
// continuation bytes, valid or not; a NUL byte for NULL and for ''.
struct CharacterBytes {
    char bytes[4] = {0, 0, 0, 0};
    int length = 1;
};

CharacterBytes firstCharacter(const char* text) {
    CharacterBytes unit;
    if (text != nullptr) {
        unit.bytes[0] = text[0];
        if ((static_cast<unsigned char>(text[0]) & 0xc0) == 0xc0) {
            while (unit.length < 4 && utf8_cut::isContinuationByte(text[unit.length])) {
                unit.bytes[unit.length] = text[unit.length];
                ++unit.length;
            }
        }
    }
    return unit;
}

bool trimsZeros(const Spec& s) {
    return s.letter == 'g' || s.letter == 'G' ? !s.alternate : s.alt_form2;
}

// What a conversion makes at the least: its width, and the digits of an integer's precision or of
// an untrimmed float's, or the copies of a "%c".
i64 leastOutput(const Spec& s, ConversionKind kind, const ConversionValue& v) {
    const i64 width = s.width;
    switch (kind) {
    case ConversionKind::Signed:
    case ConversionKind::Unsigned:
        return std::max<i64>(width, s.precision);
    case ConversionKind::Float:
        if (std::isfinite(v.real) && !trimsZeros(s)) {
            return std::max<i64>(width, std::min(s.precision, kFpPrecisionLimit));
        }
        return width;
    case ConversionKind::Char:
        return std::max(width,
                        static_cast<i64>(std::max(s.precision, 1)) * firstCharacter(v.text).length);
    case ConversionKind::Percent:
        return std::max<i64>(width, 1);
    case ConversionKind::Size:
        return 0;
    default:
        return width;
    }
}

// `s` as SQLite's formatter reads a conversion of C arguments: the same flags, `width` and
// `precision`, "ll" where the argument is a 64-bit integer, and `letter`.
struct CConversion {
    CConversion(const Spec& s, int width, int precision, bool wide, char letter) {
        char* at = text;
        *at++ = '%';
        const auto flag = [&](bool on, char c) {
            if (on) {
                *at++ = c;
            }
        };
        flag(s.left_justify, '-');
        flag(s.sign != 0, s.sign);
        flag(s.alternate, '#');
        flag(s.alt_form2, '!');
        flag(s.zero_pad, '0');
        flag(s.thousands, ',');
        if (width > 0) {
            at = std::to_chars(at, at + 10, width).ptr;
        }
        if (precision >= 0) {
            *at++ = '.';
            at = std::to_chars(at, at + 10, precision).ptr;
        }
        if (wide) {
            *at++ = 'l';
            *at++ = 'l';
        }
        *at++ = letter;
        *at = 0;
    }
    char text[40];
};

// What SQLite's buffer for a trimmed float needs beyond its precision, width and 15, read from the
// float's text: for "%f", the digits before the point after the first; for "%g" laid out
// without an exponent, the zeros a value below 1 adds to its precision.
i64 floatBufferExtra(const char* text, char letter) {
    if (letter == 'e' || letter == 'E' || std::strpbrk(text, "eE") != nullptr) {
        return 0;
    }
    text += std::strspn(text, "-+ ");
    const i64 whole = static_cast<i64>(std::strspn(text, "0123456789"));
    if (letter == 'f') {
        return text[0] == '0' ? 0 : whole - 1;
    }
    if (text[0] != '0' || text[1] != '.') {
        return 0;
    }
    const std::size_t zeros = std::strspn(text + 2, "0");
    return text[2 + zeros] == 0 ? 0 : static_cast<i64>(zeros) + 1;
}

// What one call's walks share.
struct CallState {
    const char* format;
    sqlite3_value** values;
    int count;
    i64 limit;
    bool no_memory = false;
    bool has_nul = false;
    // SQLite's accumulator would refuse the output, and the answer is NULL, once it has made all
    // it can.
    bool refused = false;
    // Whether `refused` has been decided: a call rendered again after the stack gave up keeps it.
    bool measured = false;
};

// Walks the format as SQLite's printf walks it, handing each literal run to `literal(text,
// length)` and each conversion with its argument to `conversion(spec, kind, value)`; either
// returns false to stop. Stops, too, where SQLite's stops: at a conversion that ends the format.
template <class Literal, class Conversion>
void walk(CallState& call, const Literal& literal, const Conversion& conversion) {
    Arguments args(call.values, call.count);
    for (const char* fmt = call.format; *fmt != 0; ++fmt) {
        if (*fmt != '%') {
            const char* start = fmt;
            fmt = strchrnul(fmt, '%');
            if (!literal(start, fmt - start) || *fmt == 0) {
                return;
            }
        }
        if (*++fmt == 0) {
            literal("%", 1);
            return;
        }
        Spec s;
        fmt = readSpec(fmt, args, s);
        const ConversionKind kind = kindOf(s.letter);
        if (kind == ConversionKind::End) {
            return;
        }
        const ConversionValue v = readValue(kind, args, call.no_memory);
        if (call.no_memory || !conversion(s, kind, v)) {
            return;
        }
    }
}

// The least the whole call makes.
i64 leastOutputOfCall(CallState& call) {
    i64 least = 0;
    walk(
        call,
        [&](const char*, i64 length) {
            least += length;
            return true;
        },
        [&](const Spec& s, ConversionKind kind, const ConversionValue& v) {
            least += leastOutput(s, kind, v);
            return true;
        });
    return least;
}

// The output in an accumulator of SQLite's own, whose growth, length limit and allocator decide
// where a text is refused, as they do for SQLite's own printf.
class Accumulated {
  public:
    explicit Accumulated(sqlite3* db)
        : str_(sqlite3_str_new(db)), limit_(sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1)) {}
    ~Accumulated() { sqlite3_free(sqlite3_str_finish(str_)); }
    Accumulated(const Accumulated&) = delete;
    Accumulated& operator=(const Accumulated&) = delete;

    bool ok() const { return sqlite3_str_errcode(str_) == SQLITE_OK; }

    void append(const char* text, i64 length) {
        sqlite3_str_append(str_, text, static_cast<int>(length));
    }
    void pad(i64 count, char c) { sqlite3_str_appendchar(str_, static_cast<int>(count), c); }
    template <class... T> void appendf(const char* format, bool, T... values) {
        sqlite3_str_appendf(str_, format, values...);
    }

    // `count` copies of `unit`, which SQLite appends one at a time. Where that text ends up
    // refused, and with which answer, follows from where the accumulator grew, so it grows at
    // the same copies here: those that fit its allocation go in together, copied from the ones
    // already made, and one that does not goes in alone. Stops at the first error.
    void appendCopies(const CharacterBytes& unit, i64 count) {
        i64 made = 0;
        while (count > 0 && ok()) {
            const i64 length = sqlite3_str_length(str_);
            const i64 room = std::max<i64>(0, (allocated() - length - 1) / unit.length);
            i64 batch = std::min(room, count);
            if (unit.length > 1) {
                batch = std::min(batch, made);
            }
            if (batch == 0) {
                sqlite3_str_append(str_, unit.bytes, unit.length);
                batch = 1;
            } else if (unit.length == 1) {
                sqlite3_str_appendchar(str_, static_cast<int>(batch), unit.bytes[0]);
            } else {
                const i64 bytes = batch * unit.length;
                sqlite3_str_append(str_, sqlite3_str_value(str_) + length - bytes,
                                   static_cast<int>(bytes));
            }
            made += batch;
            count -= batch;
        }
    }

    // SQLite renders every digit of a float's precision before it trims the trailing zeros of a
    // "%g" or "%!f". Past the digits a double has (up to 26 significant ones after up to 350
    // zeros) a longer precision adds only zeros, trimmed away: such a precision is rendered as
    // one past kTrimmedDigits with the same low 12 bits, from which SQLite derives its rounding.
    // What the full precision would change is the buffer SQLite asks for first, refused past the
    // limit: that is checked as SQLite checks it.
    void appendFloat(const Spec& s, double value, CallState& call) {
        const int precision = s.precision < 0 ? 6 : std::min(s.precision, kFpPrecisionLimit);
        const bool generic = s.letter == 'g' || s.letter == 'G';
        const int digits = generic && precision > 0 ? precision - 1 : precision;
        if (!trimsZeros(s) || digits < kTrimmedDigits || !std::isfinite(value)) {
            sqlite3_str_appendf(str_, CConversion(s, s.width, s.precision, false, s.letter).text,
                                value);
            return;
        }
        const int kept = kTrimmedDigits / 2 + (digits & 0xfff);
        const int shorter = generic ? kept + 1 : kept;
        // The buffer holds the precision, the width, 15 and up to 350 digits more that the
        // value's exponent decides; where that decides the refusal, it is read from the text.
        const i64 least = digits + static_cast<i64>(s.width) + 15;
        const i64 most = std::max(limit_, allocated());
        i64 need = least;
        if (least <= most && least + 350 > most) {
            sqlite3_str* bare = sqlite3_str_new(nullptr);
            sqlite3_str_appendf(bare, CConversion(s, 0, shorter, false, s.letter).text, value);
            const char* text = sqlite3_str_value(bare);
            call.no_memory = text == nullptr;
            need += text == nullptr ? 0 : floatBufferExtra(text, s.letter);
            sqlite3_free(sqlite3_str_finish(bare));
            if (call.no_memory) {
                return;
            }
        }
        if (need > most) {
            call.refused = true;
            return;
        }
        sqlite3_str_appendf(str_, CConversion(s, s.width, shorter, false, s.letter).text, value);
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
        } else if (has_nul) {
            sqlite3_result_text64(ctx, text, static_cast<sqlite3_uint64>(length), sqlite3_free,
                                  SQLITE_UTF8);
        } else {
            // With its terminator, so that a function reading the text next need not have SQLite
            // copy it to add one.
            sqlite3_result_text(ctx, text, -1, sqlite3_free);
        }
    }

  private:
    // The size of the allocation, as SQLite takes it from its allocator's report; 0 while the
    // accumulator holds no text.
    i64 allocated() const {
        char* text = sqlite3_str_value(str_);
        return text != nullptr ? static_cast<i64>(sqlite3_msize(text)) : 0;
    }

    sqlite3_str* str_;
    i64 limit_;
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
    void pad(i64 count, char c) {
        if (reserve(count)) {
            std::memset(text_ + used_, c, static_cast<std::size_t>(count));
            used_ += count;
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
    void appendCopies(const CharacterBytes& unit, i64 count) {
        for (; count > 0 && ok_; --count) {
            append(unit.bytes, unit.length);
        }
    }
    void appendFloat(const Spec& s, double value, CallState&) {
        appendf(CConversion(s, s.width, s.precision, false, s.letter).text, false, value);
    }

    void answer(sqlite3_context* ctx, bool has_nul) {
        if (!appended_) {
            sqlite3_result_null(ctx);
        } else if (has_nul) {
            sqlite3_result_text(ctx, text_, static_cast<int>(used_), SQLITE_TRANSIENT);
        } else {
            text_[used_] = 0;
            sqlite3_result_text(ctx, text_, -1, SQLITE_TRANSIENT);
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

// "%c" as SQLite 3.40 makes it: a precision repeats the character, padding goes before the
// copies or after the last one, and the width is read as with "!".
template <class Out>
void appendChar(Out& out, const Spec& s, const CharacterBytes& unit, CallState& call) {
    if (unit.bytes[0] == 0) {
        call.has_nul = true;
    }
    i64 width = s.width;
    if (s.precision > 1) {
        width -= s.precision - 1;
        if (width > 1 && !s.left_justify) {
            out.pad(width - 1, ' ');
            width = 0;
        }
        out.appendCopies(unit, s.precision - 1);
        if (!out.ok()) {
            return;
        }
    }
    int padding = static_cast<int>(width);
    if (padding > 0) {
        for (int i = 0; i < unit.length; ++i) {
            if (utf8_cut::isContinuationByte(unit.bytes[i])) {
                padding = wrapInt(static_cast<i64>(padding) + 1);
            }
        }
    }
    padding = wrapInt(static_cast<i64>(padding) - unit.length);
    if (padding > 0 && !s.left_justify) {
        out.pad(padding, ' ');
    }
    out.append(unit.bytes, unit.length);
    if (padding > 0 && s.left_justify) {
        out.pad(padding, ' ');
    }
}

template <class Out>
void appendConversion(Out& out, const Spec& s, ConversionKind kind, const ConversionValue& v,
                      CallState& call) {
    switch (kind) {
    case ConversionKind::Signed:
        out.appendf(CConversion(s, s.width, s.precision, true, s.letter).text, false,
                    static_cast<long long>(v.integer));
        break;
    case ConversionKind::Unsigned:
        out.appendf(CConversion(s, s.width, s.precision, true, s.letter).text, false,
                    static_cast<unsigned long long>(v.integer));
        break;
    case ConversionKind::Float:
        out.appendFloat(s, v.real, call);
        break;
    case ConversionKind::Text:
        // "%z" would free a C argument; SQL's is read as "%s".
        out.appendf(CConversion(s, s.width, s.precision, false, 's').text, true,
                    v.text != nullptr ? v.text : "");
        break;
    case ConversionKind::Escape:
        out.appendf(CConversion(s, s.width, s.precision, false, s.letter).text,
                    s.letter != 'Q' && v.text != nullptr && (v.text[0] == 0 || s.precision == 0),
                    v.text);
        break;
    case ConversionKind::Char:
        appendChar(out, s, firstCharacter(v.text), call);
        break;
    case ConversionKind::Size:
        // SQL has nowhere to store the count; the conversion still makes an empty append.
        out.append("", 0);
        break;
    case ConversionKind::Percent:
        out.appendf(CConversion(s, s.width, s.precision, false, '%').text, false);
        break;
    case ConversionKind::End:
        break;
    }
}

// Appends the whole call to `out`, stopping at its first error: SQLite's own walks on, but
// nothing it does after an error changes its answer. Once its conversions make a long output
// (one long conversion, or many short ones) the whole call is measured, and one that cannot fit
// is refused before it makes more (SQLite's own makes all it can first, and a "%c" precision
// keeps it looping long after).
template <class Out> void render(Out& out, CallState& call) {
    i64 least_so_far = 0;
    walk(
        call,
        [&](const char* text, i64 length) {
            out.append(text, length);
            return out.ok();
        },
        [&](const Spec& s, ConversionKind kind, const ConversionValue& v) {
            if (!call.measured && (least_so_far += leastOutput(s, kind, v)) >= kLongConversion) {
                call.measured = true;
                call.refused = leastOutputOfCall(call) >= call.limit + kAllocatorSlack;
            }
            if (!call.refused) {
                appendConversion(out, s, kind, v, call);
            }
            return out.ok() && !call.refused;
        });
}

template <class Out> void answer(sqlite3_context* ctx, Out& out, const CallState& call) {
    if (call.no_memory) {
        sqlite3_result_error_nomem(ctx);
    } else if (call.refused) {
        sqlite3_result_null(ctx);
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
    CallState call{format, argv + 1, argc - 1, sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1)};
    if (call.limit >= kStackLimitFloor) {
        OnStack out;
        render(out, call);
        if (call.no_memory || call.refused || out.ok()) {
            answer(ctx, out, call);
            return;
        }
        call.has_nul = false;
    }
    Accumulated out(db);
    render(out, call);
    answer(ctx, out, call);
}

} // namespace

void installBoundedPrintf(sqlite3* handle) {
    for (const char* name : {"printf", "format"}) {
        client_sql_text::registerStandIn(handle, name, -1, nullptr, printfFunction);
    }
}

} // namespace http_app
