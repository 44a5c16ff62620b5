#include "backend/writer/client_sql_printf.hpp"

#include "base/errors.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace http_app {
namespace {

using i64 = sqlite3_int64;
using u64 = sqlite3_uint64;

// SQLite's rendering buffer (etBUFSIZE): conversions that need more ask the accumulator for a
// temporary buffer first, and that request can fail on its own.
constexpr int kBufSize = 70;
// SQLite clamps floating-point precisions to this (SQLITE_FP_PRECISION_LIMIT).
constexpr int kFpPrecisionLimit = 100000000;

// C's wrap-around on the `int` width SQLite keeps, which the "!" flag can push past INT_MAX by
// a string's continuation bytes (the padding that follows is refused either way).
int wrapInt(i64 v) {
    return static_cast<int>(static_cast<std::uint32_t>(v));
}

// Beyond this many bytes of output a call is first walked without writing anything, so that
// one that ends refused makes nothing (a first touch of memory is what costs most here).
constexpr i64 kUnmeasuredOutput = i64{1} << 20;

// The output of one call, kept the way SQLite's StrAccum keeps it. `allocated_` is the size the
// accumulator would hold after each growth: the request rounded up to 8, which is what
// sqlite3_msize reports for it from SQLite's own allocator in this build, and from the
// backend's counting allocator under AddressSanitizer. So a refusal falls where SQLite's falls,
// the few bytes of slack past a limit that is not a multiple of 8 included. (An allocator that
// hands out more, as glibc does for a mapped block of hundreds of MiB, lets SQLite's own take up
// to a page past the limit into the accumulator and then refuse the result as too big; here,
// as for any output that reaches the limit, the answer is NULL.) The real buffer grows on its
// own terms, geometrically, and is never smaller.
//
// A measuring accumulator follows the same sizes and refusals but keeps no text. A writing one
// that was not measured stops (`unmeasured()`) before its text grows past kUnmeasuredOutput.
class Accumulator {
  public:
    enum class Mode { Write, WriteMeasured, Measure };

    Accumulator(i64 limit, Mode mode) : limit_(limit), mode_(mode) {}
    ~Accumulator() { sqlite3_free(heap_); }
    Accumulator(const Accumulator&) = delete;
    Accumulator& operator=(const Accumulator&) = delete;

    bool failed() const { return error_ != 0; }
    bool unmeasured() const { return error_ == kUnmeasured; }
    void failNoMemory() { fail(SQLITE_NOMEM); }

    // Room for `n` more bytes, as sqlite3_str_append makes it: nullptr once the accumulator has
    // failed, and always when it only measures.
    char* grab(i64 n) {
        if (nChar_ + n >= allocated_ && !enlarge(n)) {
            return nullptr;
        }
        char* at = mode_ == Mode::Measure ? nullptr : data_ + nChar_;
        nChar_ += n;
        return at;
    }

    void append(const char* z, i64 n) {
        if (char* at = grab(n); at != nullptr && n > 0) {
            std::memcpy(at, z, static_cast<std::size_t>(n));
        }
    }

    void appendChar(i64 n, char c) {
        if (char* at = grab(n); at != nullptr && n > 0) {
            std::memset(at, c, static_cast<std::size_t>(n));
        }
    }

    // printfTempBuf's check: a conversion that needs a buffer larger than both the current
    // allocation and the limit fails before it renders anything.
    bool tempBufferFits(i64 n) {
        if (failed()) {
            return false;
        }
        if (n > allocated_ && n > limit_) {
            fail(SQLITE_TOOBIG);
            return false;
        }
        return true;
    }

    // `count` appends of the `len` bytes at `unit`, one after the other as SQLite makes them. A
    // run that would end past the largest allocation the limit allows is refused before anything
    // is written: its first append to cross that point must grow the accumulator past the
    // limit. Otherwise the accumulator's growths are followed on their sizes alone and the bytes
    // are written once at the end.
    //
    // Past half the limit SQLite grows the accumulator by just what the next append needs,
    // rounded up to 8, so the growths come a few appends apart. From one such growth to the next
    // the text advances by an amount that depends only on its length modulo 8: they repeat in a
    // cycle of at most 8, and whole cycles are skipped up to a margin before the limit.
    void repeat(const char* unit, int len, i64 count) {
        if (failed()) {
            return;
        }
        if (nChar_ + count * len >= roundedLimit()) {
            fail(SQLITE_TOOBIG);
            return;
        }
        i64 chars = nChar_;
        i64 allocated = allocated_;
        int tightGrowths = 0;
        while (count > 0) {
            // The appends that fit without a growth: each needs nChar + len < allocated.
            const i64 fit = std::min(count, std::max<i64>(0, (allocated - chars - 1) / len));
            chars += fit * len;
            count -= fit;
            if (count == 0) {
                break;
            }
            if (chars + chars + len + 1 > limit_ && ++tightGrowths == 8) {
                // Eight growths in, the lengths modulo 8 have entered their cycle.
                i64 cycleChars = 0;
                i64 cycleAppends = 0;
                do {
                    const i64 need = chars + cycleChars + len + 1;
                    const i64 after = (((need + 7) & ~i64{7}) - need) / len;
                    cycleChars += len * (1 + after);
                    cycleAppends += 1 + after;
                } while (cycleChars % 8 != 0);
                const i64 cycles =
                    std::min(count / cycleAppends - 1, (limit_ - len - 1 - chars) / cycleChars - 1);
                if (cycles > 0) {
                    chars += cycles * cycleChars;
                    count -= cycles * cycleAppends;
                }
            }
            const i64 size = growth(chars, len);
            if (size > limit_) {
                fail(SQLITE_TOOBIG);
                return;
            }
            allocated = (size + 7) & ~i64{7};
            chars += len;
            --count;
        }
        allocated_ = allocated;
        if (!ensureCapacity(allocated_)) {
            return;
        }
        if (mode_ != Mode::Measure) {
            fill(data_ + nChar_, unit, len, (chars - nChar_) / len);
        }
        nChar_ = chars;
    }

    // A NUL byte went into the text (only "%c" of an empty text or of one that starts with a
    // zero byte writes one).
    void markNul() { hasNul_ = true; }

    // Hands the text to `ctx` as printfFunc would: NULL when the accumulator failed or was never
    // written to (not even with zero bytes), the text otherwise, refused as too big past the
    // limit by sqlite3_result_text exactly as printfFunc's is. A text without a NUL inside goes
    // with its terminator (length -1), so that SQLite need not copy it again to terminate it
    // when the next function reads it.
    void finish(sqlite3_context* ctx) {
        if (error_ == SQLITE_NOMEM) {
            sqlite3_result_error_nomem(ctx);
            return;
        }
        if (error_ != 0 || allocated_ == 0 || mode_ == Mode::Measure) {
            sqlite3_result_null(ctx);
            return;
        }
        void (*release)(void*) = SQLITE_TRANSIENT;
        if (heap_ != nullptr) {
            release = sqlite3_free;
            heap_ = nullptr;
        }
        if (hasNul_) {
            sqlite3_result_text64(ctx, data_, static_cast<u64>(nChar_), release, SQLITE_UTF8);
        } else {
            // allocated_ > nChar_ whenever the accumulator holds text: the terminator fits.
            data_[nChar_] = 0;
            sqlite3_result_text(ctx, data_, -1, release);
        }
    }

  private:
    static constexpr int kUnmeasured = -1;

    // sqlite3StrAccumEnlarge, refusing a size beyond the limit.
    bool enlarge(i64 n) {
        if (failed()) {
            return false;
        }
        const i64 size = growth(nChar_, n);
        if (size > limit_) {
            fail(SQLITE_TOOBIG);
            return false;
        }
        allocated_ = (size + 7) & ~i64{7};
        return ensureCapacity(allocated_);
    }

    // The size sqlite3StrAccumEnlarge asks for to add `n` bytes to `chars`: what is needed plus
    // the text so far (doubling) while that stays within the limit, just what is needed past it.
    i64 growth(i64 chars, i64 n) const {
        i64 size = chars + n + 1;
        if (size + chars <= limit_) {
            size += chars;
        }
        return size;
    }

    // No allocation within the limit is larger than this.
    i64 roundedLimit() const { return (limit_ + 7) & ~i64{7}; }

    bool ensureCapacity(i64 need) {
        if (mode_ == Mode::Measure || need <= capacity_) {
            return true;
        }
        if (mode_ == Mode::Write && need > kUnmeasuredOutput) {
            fail(kUnmeasured);
            return false;
        }
        if (!reserve(need)) {
            fail(SQLITE_NOMEM);
            return false;
        }
        return true;
    }

    bool reserve(i64 need) {
        const i64 size = std::max(need, std::min(capacity_ * 2, roundedLimit()));
        char* grown = nullptr;
        if (heap_ != nullptr) {
            grown = static_cast<char*>(sqlite3_realloc64(heap_, static_cast<u64>(size)));
        } else {
            grown = static_cast<char*>(sqlite3_malloc64(static_cast<u64>(size)));
            if (grown != nullptr && nChar_ > 0) {
                std::memcpy(grown, inline_, static_cast<std::size_t>(nChar_));
            }
        }
        if (grown == nullptr) {
            return false;
        }
        heap_ = grown;
        data_ = grown;
        capacity_ = size;
        return true;
    }

    // sqlite3StrAccumSetError with sqlite3_str_reset: nothing written so far survives.
    void fail(int code) {
        error_ = code;
        nChar_ = 0;
        allocated_ = 0;
    }

    static void fill(char* at, const char* unit, int len, i64 count) {
        const i64 total = count * len;
        if (total == 0) {
            return;
        }
        if (len == 1) {
            std::memset(at, unit[0], static_cast<std::size_t>(total));
            return;
        }
        std::memcpy(at, unit, static_cast<std::size_t>(len));
        for (i64 done = len; done < total;) {
            const i64 chunk = std::min(done, total - done);
            std::memcpy(at + done, at, static_cast<std::size_t>(chunk));
            done += chunk;
        }
    }

    static constexpr i64 kInline = 256;
    char inline_[kInline];
    char* data_ = inline_;
    char* heap_ = nullptr;
    i64 capacity_ = kInline;
    i64 nChar_ = 0;
    i64 allocated_ = 0;
    i64 limit_;
    Mode mode_;
    int error_ = 0;
    bool hasNul_ = false;
};

// The SQL-function arguments after the format, taken in order as SQLite's getIntArg,
// getDoubleArg and getTextArg take them: a missing one reads as 0, 0.0 or NULL.
class Arguments {
  public:
    Arguments(sqlite3_value** values, int count) : values_(values), count_(count) {}

    i64 nextInt() { return used_ < count_ ? sqlite3_value_int64(values_[used_++]) : 0; }
    double nextDouble() { return used_ < count_ ? sqlite3_value_double(values_[used_++]) : 0.0; }
    // Null for a missing or NULL argument; `noMemory` is set when a present value could not be
    // made text.
    const char* nextText(bool& noMemory) {
        if (used_ >= count_) {
            return nullptr;
        }
        sqlite3_value* value = values_[used_++];
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
        if (text == nullptr && sqlite3_value_type(value) != SQLITE_NULL) {
            noMemory = true;
        }
        return text;
    }

  private:
    sqlite3_value** values_;
    int count_;
    int used_ = 0;
};

enum class ConversionKind {
    Radix,
    Float,
    Exp,
    Generic,
    Size,
    String,
    DynString,
    Percent,
    CharX,
    SqlEscape,
    SqlEscape2,
    Token,
    SrcItem,
    Pointer,
    SqlEscape3,
    Ordinal,
    Decimal,
    Invalid,
};

struct Conversion {
    char letter;
    std::uint8_t base;
    bool isSigned;
    ConversionKind kind;
    std::uint8_t charset; // offset into kDigits
    std::uint8_t prefix;  // offset into kPrefix
};

constexpr char kDigits[] = "0123456789ABCDEF0123456789abcdef";
constexpr char kPrefix[] = "-x0\000X0";
constexpr Conversion kConversions[] = {
    {'d', 10, true, ConversionKind::Decimal, 0, 0},
    {'s', 0, false, ConversionKind::String, 0, 0},
    {'g', 0, true, ConversionKind::Generic, 30, 0},
    {'z', 0, false, ConversionKind::DynString, 0, 0},
    {'q', 0, false, ConversionKind::SqlEscape, 0, 0},
    {'Q', 0, false, ConversionKind::SqlEscape2, 0, 0},
    {'w', 0, false, ConversionKind::SqlEscape3, 0, 0},
    {'c', 0, false, ConversionKind::CharX, 0, 0},
    {'o', 8, false, ConversionKind::Radix, 0, 2},
    {'u', 10, false, ConversionKind::Decimal, 0, 0},
    {'x', 16, false, ConversionKind::Radix, 16, 1},
    {'X', 16, false, ConversionKind::Radix, 0, 4},
    {'f', 0, true, ConversionKind::Float, 0, 0},
    {'e', 0, true, ConversionKind::Exp, 30, 0},
    {'E', 0, true, ConversionKind::Exp, 14, 0},
    {'G', 0, true, ConversionKind::Generic, 14, 0},
    {'i', 10, true, ConversionKind::Decimal, 0, 0},
    {'n', 0, false, ConversionKind::Size, 0, 0},
    {'%', 0, false, ConversionKind::Percent, 0, 0},
    {'p', 16, false, ConversionKind::Pointer, 0, 1},
    {'T', 0, false, ConversionKind::Token, 0, 0},
    {'S', 0, false, ConversionKind::SrcItem, 0, 0},
    {'r', 10, true, ConversionKind::Ordinal, 0, 0},
};

constexpr double kRound[] = {
    5.0e-01, 5.0e-02, 5.0e-03, 5.0e-04, 5.0e-05, 5.0e-06, 5.0e-07, 5.0e-08, 5.0e-09, 5.0e-10,
};

// et_getdigit: SQLite renders from an x87 long double, and the digits past its sixteen (or,
// with "!", twenty-six) significant ones are zeros.
char nextDigit(long double& value, int& count) {
    if (count <= 0) {
        return '0';
    }
    --count;
    int digit = static_cast<int>(value);
    const long double d = digit;
    digit += '0';
    value = (value - d) * 10.0;
    return static_cast<char>(digit);
}

struct Spec {
    bool leftJustify = false;
    char signPrefix = 0; // '+', ' ' or 0
    bool alternateForm = false;
    bool altForm2 = false;
    bool zeroPad = false;
    char thousands = 0;
    int width = 0;
    int precision = -1;
};

// The common tail of every conversion: `length` bytes written by `write`, padded with spaces to
// the width on the side the flags ask for.
template <class Write>
void emit(Accumulator& acc, int width, bool leftJustify, i64 length, const Write& write) {
    width = wrapInt(static_cast<i64>(width) - length);
    if (width > 0) {
        if (!leftJustify) {
            acc.appendChar(width, ' ');
        }
        if (char* at = acc.grab(length)) {
            write(at);
        }
        if (leftJustify) {
            acc.appendChar(width, ' ');
        }
    } else if (char* at = acc.grab(length)) {
        write(at);
    }
}

// The "!" flag counts a string's width in characters: each continuation byte widens it by one.
int widenForUtf8(int width, const char* text, i64 length) {
    if (width > 0) {
        for (i64 i = 0; i < length; ++i) {
            if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) {
                width = wrapInt(static_cast<i64>(width) + 1);
            }
        }
    }
    return width;
}

// The digits of `value` written backwards from `end`, most significant first; the base is a
// constant so that no division is left in the loop.
template <unsigned Base> char* writeDigits(char* end, u64 value, const char* charset) {
    do {
        *--end = charset[value % Base];
        value /= Base;
    } while (value > 0);
    return end;
}

// %d %i %u %x %X %o %p %r. Returns false where SQLite's printf stops.
bool formatInteger(Accumulator& acc, Arguments& args, const Conversion& info, Spec s) {
    char thousands = s.thousands;
    if (info.kind == ConversionKind::Pointer || info.kind == ConversionKind::Ordinal ||
        info.kind == ConversionKind::Radix) {
        thousands = 0;
    }
    u64 value = 0;
    char prefix = 0;
    if (info.isSigned) {
        const i64 v = args.nextInt();
        if (v < 0) {
            value = ~static_cast<u64>(v) + 1;
            prefix = '-';
        } else {
            value = static_cast<u64>(v);
            prefix = s.signPrefix;
        }
    } else {
        value = static_cast<u64>(args.nextInt());
    }
    bool alternate = s.alternateForm;
    if (value == 0) {
        alternate = false;
    }
    int precision = s.precision;
    if (s.zeroPad && precision < s.width - (prefix != 0)) {
        precision = s.width - (prefix != 0);
    }
    if (precision >= kBufSize - 10 - kBufSize / 3) {
        i64 need = static_cast<i64>(precision) + 10;
        if (thousands) {
            need += precision / 3;
        }
        if (!acc.tempBufferFits(need)) {
            return false;
        }
    }
    // The digits, the ordinal suffix included, last digit at the end.
    char digits[32];
    char* end = digits + sizeof digits;
    char* p = end;
    if (info.kind == ConversionKind::Ordinal) {
        static constexpr char kOrdinal[] = "thstndrd";
        int x = static_cast<int>(value % 10);
        if (x >= 4 || (value / 10) % 10 == 1) {
            x = 0;
        }
        *--p = kOrdinal[x * 2 + 1];
        *--p = kOrdinal[x * 2];
    }
    const char* charset = kDigits + info.charset;
    switch (info.base) {
    case 10:
        p = writeDigits<10>(p, value, charset);
        break;
    case 16:
        p = writeDigits<16>(p, value, charset);
        break;
    default:
        p = writeDigits<8>(p, value, charset);
        break;
    }
    const i64 digitCount = end - p;
    const i64 body = std::max<i64>(digitCount, precision);
    const i64 commas = thousands ? (body - 1) / 3 : 0;
    const char* altPrefix = alternate && info.prefix ? kPrefix + info.prefix : "";
    const i64 altLength = static_cast<i64>(std::strlen(altPrefix));
    const i64 length = altLength + (prefix != 0) + body + commas;
    emit(acc, s.width, s.leftJustify, length, [&](char* out) {
        // SQLite pushes the prefix characters in front one by one, so they come out reversed.
        for (i64 i = altLength - 1; i >= 0; --i) {
            *out++ = altPrefix[i];
        }
        if (prefix) {
            *out++ = prefix;
        }
        const i64 zeros = body - digitCount;
        if (commas == 0) {
            std::memset(out, '0', static_cast<std::size_t>(zeros));
            std::memcpy(out + zeros, p, static_cast<std::size_t>(digitCount));
            return;
        }
        // Groups of three from the right: the first group takes what is left over.
        i64 group = (body - 1) % 3 + 1;
        for (i64 i = 0; i < body; ++i) {
            if (group == 0) {
                *out++ = thousands;
                group = 3;
            }
            *out++ = i < zeros ? '0' : p[i - zeros];
            --group;
        }
    });
    return true;
}

// %f %e %E %g %G, rendered as SQLite renders them: the digits it keeps come from its own
// rounding on a long double; the zeros a long precision adds past them are counted, not written
// one by one, and the trailing ones it trims never exist.
bool formatFloat(Accumulator& acc, Arguments& args, const Conversion& info, Spec s) {
    ConversionKind kind = info.kind;
    long double value = args.nextDouble();
    int precision = s.precision;
    if (precision < 0) {
        precision = 6;
    }
    if (precision > kFpPrecisionLimit) {
        precision = kFpPrecisionLimit;
    }
    char prefix = 0;
    if (value < 0.0) {
        value = -value;
        prefix = '-';
    } else {
        prefix = s.signPrefix;
    }
    if (kind == ConversionKind::Generic && precision > 0) {
        --precision;
    }
    int idx = precision & 0xfff;
    double rounder = kRound[idx % 10];
    while (idx >= 10) {
        rounder *= 1.0e-10;
        idx -= 10;
    }
    if (kind == ConversionKind::Float) {
        const double rx = static_cast<double>(value);
        u64 bits = 0;
        std::memcpy(&bits, &rx, sizeof bits);
        const int ex = -1023 + static_cast<int>((bits >> 52) & 0x7ff);
        if (precision + (ex / 3) < 15) {
            rounder += value * 3e-16;
        }
        value += rounder;
    }
    int exp = 0;
    if (std::isnan(static_cast<double>(value))) {
        emit(acc, s.width, s.leftJustify, 3, [](char* out) { std::memcpy(out, "NaN", 3); });
        return true;
    }
    if (value > 0.0) {
        long double scale = 1.0;
        while (value >= 1e100 * scale && exp <= 350) {
            scale *= 1e100;
            exp += 100;
        }
        while (value >= 1e10 * scale && exp <= 350) {
            scale *= 1e10;
            exp += 10;
        }
        while (value >= 10.0 * scale && exp <= 350) {
            scale *= 10.0;
            exp++;
        }
        value /= scale;
        while (value < 1e-8) {
            value *= 1e8;
            exp -= 8;
        }
        while (value < 1.0) {
            value *= 10.0;
            exp--;
        }
        if (exp > 350) {
            char text[4];
            int length = 0;
            if (prefix) {
                text[length++] = prefix;
            }
            std::memcpy(text + length, "Inf", 3);
            length += 3;
            emit(acc, s.width, s.leftJustify, length,
                 [&](char* out) { std::memcpy(out, text, static_cast<std::size_t>(length)); });
            return true;
        }
    }
    if (kind != ConversionKind::Float) {
        value += rounder;
        if (value >= 10.0) {
            value *= 0.1;
            exp++;
        }
    }
    bool trimZeros = false;
    if (kind == ConversionKind::Generic) {
        trimZeros = !s.alternateForm;
        if (exp < -4 || exp > precision) {
            kind = ConversionKind::Exp;
        } else {
            precision = precision - exp;
            kind = ConversionKind::Float;
        }
    } else {
        trimZeros = s.altForm2;
    }
    int e2 = kind == ConversionKind::Exp ? 0 : exp;
    const i64 bufferNeeded = std::max(e2, 0) + static_cast<i64>(precision) + s.width + 15;
    if (bufferNeeded > kBufSize && !acc.tempBufferFits(bufferNeeded)) {
        return false;
    }
    int significant = 16 + (s.altForm2 ? 10 : 0);
    const bool decimalPoint = precision > 0 || s.alternateForm || s.altForm2;

    // Everything up to the last digit that is not a forced zero: at most the sign, 351 digits
    // before the point, the point, 350 zeros after it and the significant digits.
    char head[800];
    int h = 0;
    if (prefix) {
        head[h++] = prefix;
    }
    if (e2 < 0) {
        head[h++] = '0';
    } else {
        for (; e2 >= 0; e2--) {
            head[h++] = nextDigit(value, significant);
        }
    }
    if (decimalPoint) {
        head[h++] = '.';
    }
    for (e2++; e2 < 0; precision--, e2++) {
        head[h++] = '0';
    }
    while (precision > 0 && significant > 0) {
        head[h++] = nextDigit(value, significant);
        --precision;
    }
    i64 zeros = std::max(precision, 0);
    if (trimZeros && decimalPoint) {
        zeros = 0;
        while (head[h - 1] == '0') {
            --h;
        }
        if (head[h - 1] == '.') {
            if (s.altForm2) {
                head[h++] = '0';
            } else {
                --h;
            }
        }
    }
    char tail[8];
    int t = 0;
    if (kind == ConversionKind::Exp) {
        tail[t++] = kDigits[info.charset];
        if (exp < 0) {
            tail[t++] = '-';
            exp = -exp;
        } else {
            tail[t++] = '+';
        }
        if (exp >= 100) {
            tail[t++] = static_cast<char>((exp / 100) + '0');
            exp %= 100;
        }
        tail[t++] = static_cast<char>(exp / 10 + '0');
        tail[t++] = static_cast<char>(exp % 10 + '0');
    }
    i64 length = h + zeros + t;
    // Zero padding goes between the sign and the digits.
    i64 pad = 0;
    if (s.zeroPad && !s.leftJustify && length < s.width) {
        pad = s.width - length;
        length = s.width;
    }
    emit(acc, s.width, s.leftJustify, length, [&](char* out) {
        const int signLength = prefix != 0 ? 1 : 0;
        std::memcpy(out, head, static_cast<std::size_t>(signLength));
        out += signLength;
        std::memset(out, '0', static_cast<std::size_t>(pad));
        out += pad;
        std::memcpy(out, head + signLength, static_cast<std::size_t>(h - signLength));
        out += h - signLength;
        std::memset(out, '0', static_cast<std::size_t>(zeros));
        out += zeros;
        std::memcpy(out, tail, static_cast<std::size_t>(t));
    });
    return true;
}

// %q %Q %w. Returns false where SQLite's printf stops.
bool formatEscaped(Accumulator& acc, Arguments& args, ConversionKind kind, const Spec& s,
                   bool& noMemory) {
    const char quote = kind == ConversionKind::SqlEscape3 ? '"' : '\'';
    const char* text = args.nextText(noMemory);
    if (noMemory) {
        acc.failNoMemory();
        return false;
    }
    const bool isNull = text == nullptr;
    if (isNull) {
        text = kind == ConversionKind::SqlEscape2 ? "NULL" : "(NULL)";
    }
    // The precision counts bytes of the argument (characters with "!"), not of the output.
    i64 k = s.precision;
    i64 i = 0;
    i64 quotes = 0;
    for (; k != 0 && text[i] != 0; i++, k--) {
        const char ch = text[i];
        if (ch == quote) {
            quotes++;
        }
        if (s.altForm2 && (static_cast<unsigned char>(ch) & 0xc0) == 0xc0) {
            while ((static_cast<unsigned char>(text[i + 1]) & 0xc0) == 0x80) {
                i++;
            }
        }
    }
    const bool enclose = !isNull && kind == ConversionKind::SqlEscape2;
    const i64 need = quotes + i + 3;
    if (need > kBufSize && !acc.tempBufferFits(need)) {
        return false;
    }
    const i64 consumed = i;
    const i64 length = consumed + quotes + (enclose ? 2 : 0);
    const int width = s.altForm2 ? widenForUtf8(s.width, text, consumed) : s.width;
    emit(acc, width, s.leftJustify, length, [&](char* out) {
        if (enclose) {
            *out++ = quote;
        }
        for (i64 j = 0; j < consumed; j++) {
            const char ch = text[j];
            *out++ = ch;
            if (ch == quote) {
                *out++ = ch;
            }
        }
        if (enclose) {
            *out++ = quote;
        }
    });
    return true;
}

// %c: the first character of the argument's text (a lead byte and up to three continuation
// bytes, valid or not), repeated to the precision.
bool formatChar(Accumulator& acc, Arguments& args, Spec s, bool& noMemory) {
    const char* text = args.nextText(noMemory);
    if (noMemory) {
        acc.failNoMemory();
        return false;
    }
    char unit[4] = {0, 0, 0, 0};
    int length = 1;
    if (text != nullptr) {
        const char lead = *text++;
        unit[0] = lead;
        if ((static_cast<unsigned char>(lead) & 0xc0) == 0xc0) {
            while (length < 4 && (static_cast<unsigned char>(text[0]) & 0xc0) == 0x80) {
                unit[length++] = *text++;
            }
        }
    }
    if (unit[0] == 0) {
        acc.markNul();
    }
    int width = s.width;
    if (s.precision > 1) {
        width -= s.precision - 1;
        if (width > 1 && !s.leftJustify) {
            acc.appendChar(width - 1, ' ');
            width = 0;
        }
        acc.repeat(unit, length, static_cast<i64>(s.precision) - 1);
        if (acc.failed()) {
            return false;
        }
    }
    width = widenForUtf8(width, unit, length);
    emit(acc, width, s.leftJustify, length,
         [&](char* out) { std::memcpy(out, unit, static_cast<std::size_t>(length)); });
    return true;
}

// %s %z: the argument's text up to its first NUL, cut to the precision (in characters with "!").
void formatString(Accumulator& acc, Arguments& args, const Spec& s, bool& noMemory) {
    const char* text = args.nextText(noMemory);
    if (noMemory) {
        acc.failNoMemory();
        return;
    }
    if (text == nullptr) {
        text = "";
    }
    i64 length = 0;
    if (s.precision >= 0) {
        if (s.altForm2) {
            const auto* z = reinterpret_cast<const unsigned char*>(text);
            int precision = s.precision;
            while (precision-- > 0 && z[0]) {
                if (*z++ >= 0xc0) {
                    while ((*z & 0xc0) == 0x80) {
                        z++;
                    }
                }
            }
            length = reinterpret_cast<const char*>(z) - text;
        } else {
            length = static_cast<i64>(strnlen(text, static_cast<std::size_t>(s.precision)));
        }
    } else {
        length = 0x7fffffff & static_cast<i64>(std::strlen(text));
    }
    const int width = s.altForm2 ? widenForUtf8(s.width, text, length) : s.width;
    emit(acc, width, s.leftJustify, length,
         [&](char* out) { std::memcpy(out, text, static_cast<std::size_t>(length)); });
}

// sqlite3_str_vappendf as printfFunc drives it (SQLITE_PRINTF_SQLFUNC), conversion by
// conversion. Any failure of the accumulator ends the call: SQLite's own keeps walking the
// format then, but nothing it does after a failure can change its NULL answer.
void render(Accumulator& acc, const char* fmt, Arguments& args) {
    bool noMemory = false;
    for (; *fmt != 0; ++fmt) {
        if (*fmt != '%') {
            const char* start = fmt;
            fmt = strchrnul(fmt, '%');
            acc.append(start, fmt - start);
            if (acc.failed() || *fmt == 0) {
                return;
            }
        }
        char c = *++fmt;
        if (c == 0) {
            acc.append("%", 1);
            return;
        }
        Spec s;
        bool done = false;
        do {
            switch (c) {
            case '-':
                s.leftJustify = true;
                break;
            case '+':
                s.signPrefix = '+';
                break;
            case ' ':
                s.signPrefix = ' ';
                break;
            case '#':
                s.alternateForm = true;
                break;
            case '!':
                s.altForm2 = true;
                break;
            case '0':
                s.zeroPad = true;
                break;
            case ',':
                s.thousands = ',';
                break;
            default:
                done = true;
                break;
            case 'l':
                // The length modifiers mean nothing to SQL arguments, but they are skipped.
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
                unsigned wx = static_cast<unsigned>(c - '0');
                while ((c = *++fmt) >= '0' && c <= '9') {
                    wx = wx * 10 + static_cast<unsigned>(c - '0');
                }
                s.width = static_cast<int>(wx & 0x7fffffff);
                if (c != '.' && c != 'l') {
                    done = true;
                } else {
                    fmt--;
                }
                break;
            }
            case '*': {
                s.width = static_cast<int>(args.nextInt());
                if (s.width < 0) {
                    s.leftJustify = true;
                    s.width = s.width >= -2147483647 ? -s.width : 0;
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
                        s.precision = s.precision >= -2147483647 ? -s.precision : -1;
                    }
                    c = *++fmt;
                } else {
                    unsigned px = 0;
                    while (c >= '0' && c <= '9') {
                        px = px * 10 + static_cast<unsigned>(c - '0');
                        c = *++fmt;
                    }
                    s.precision = static_cast<int>(px & 0x7fffffff);
                }
                if (c == 'l') {
                    --fmt;
                } else {
                    done = true;
                }
                break;
            }
            }
        } while (!done && (c = *++fmt) != 0);

        const Conversion* info = nullptr;
        for (const Conversion& candidate : kConversions) {
            if (c == candidate.letter) {
                info = &candidate;
                break;
            }
        }
        if (info == nullptr) {
            return;
        }
        switch (info->kind) {
        case ConversionKind::Pointer:
        case ConversionKind::Ordinal:
        case ConversionKind::Radix:
        case ConversionKind::Decimal:
            if (!formatInteger(acc, args, *info, s)) {
                return;
            }
            break;
        case ConversionKind::Float:
        case ConversionKind::Exp:
        case ConversionKind::Generic:
            if (!formatFloat(acc, args, *info, s)) {
                return;
            }
            break;
        case ConversionKind::Size:
            // SQL has nowhere to store the count: the conversion writes nothing, but it still
            // makes an (empty) append.
            acc.append("", 0);
            break;
        case ConversionKind::Percent:
            emit(acc, s.width, s.leftJustify, 1, [](char* out) { *out = '%'; });
            break;
        case ConversionKind::CharX:
            if (!formatChar(acc, args, s, noMemory)) {
                return;
            }
            break;
        case ConversionKind::String:
        case ConversionKind::DynString:
            formatString(acc, args, s, noMemory);
            break;
        case ConversionKind::SqlEscape:
        case ConversionKind::SqlEscape2:
        case ConversionKind::SqlEscape3:
            if (!formatEscaped(acc, args, info->kind, s, noMemory)) {
                return;
            }
            break;
        case ConversionKind::Token:
        case ConversionKind::SrcItem:
        case ConversionKind::Invalid:
            // Internal conversions are refused outside SQLite's own use: the format ends here.
            return;
        }
        if (acc.failed()) {
            return;
        }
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
    const i64 limit = sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1);
    Accumulator acc(limit, Accumulator::Mode::Write);
    Arguments args(argv + 1, argc - 1);
    render(acc, format, args);
    if (!acc.unmeasured()) {
        acc.finish(ctx);
        return;
    }
    // A long output: walk the format once without writing, and write it only if it fits. The
    // arguments are read again in the same order; reading a value twice answers the same.
    Accumulator measure(limit, Accumulator::Mode::Measure);
    Arguments measureArgs(argv + 1, argc - 1);
    render(measure, format, measureArgs);
    if (measure.failed()) {
        measure.finish(ctx);
        return;
    }
    Accumulator full(limit, Accumulator::Mode::WriteMeasured);
    Arguments fullArgs(argv + 1, argc - 1);
    render(full, format, fullArgs);
    full.finish(ctx);
}

} // namespace

void installBoundedPrintf(sqlite3* handle) {
    constexpr int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    for (const char* name : {"printf", "format"}) {
        const int rc = sqlite3_create_function_v2(handle, name, -1, flags, nullptr, printfFunction,
                                                  nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            raise(Error::ExecFailed,
                  std::string("cannot register ") + name + ": " + sqlite3_errmsg(handle));
        }
    }
}

} // namespace http_app
