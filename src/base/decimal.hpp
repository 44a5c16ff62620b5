// Decimal integers as the system's texts write them: the digits 0-9, with '_' allowed between
// digits to group them ("1_000"; never first, never last, and "1__0" is ten), and a leading sign
// where the caller allows one.
//
// Parsing never raises: it reports a Problem, and each caller turns that into its own outcome,
// because callers differ there (an option raises InvalidCharacter or Overflow, a query parameter
// BadRequest, a TOON scalar that is not a number stays a string). Everything here is pure and
// thread-safe.
#pragma once

#include "base/ascii.hpp"
#include "base/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace decimal {

enum class Problem {
    none,
    invalid_character, // empty, '_' first or last, or a character that is neither digit nor '_'
    overflow,          // past the caller's maximum
    fraction,          // a value with a fractional part where a whole number is asked for
};

struct Unsigned {
    std::uint64_t value = 0;
    Problem problem = Problem::none;
    bool ok() const noexcept { return problem == Problem::none; }
};

struct Signed {
    bool negative = false;
    std::uint64_t magnitude = 0;
    Problem problem = Problem::none;
    bool ok() const noexcept { return problem == Problem::none; }
    // The value as a 64-bit two's complement integer: exact whenever it lies in the signed 64-bit
    // range ("-0" is 0, a magnitude of 2^63 after '-' is INT64_MIN); a larger magnitude wraps
    // modulo 2^64.
    std::int64_t value() const noexcept;
};

// The digits of every run read here: '0' to '9' (ascii::isDigit), also the default digit test
// of withoutSeparators.
using ascii::isDigit;

// Whether `text` is a decimal number as JSON and SQL write one: optional sign, digits with an
// optional fraction (a digit on at least one side of the point), optional exponent with at least
// one digit. No spaces, no "inf" or "nan", no hex.
bool isDecimalText(std::string_view text) noexcept;

// At least one digit and nothing else: no sign, no '_' grouping, no blank. For the texts that take
// a number in its plainest form only.
bool isPlainDigits(std::string_view text) noexcept;

// Digits only, no sign, at most `max`. The text is read left to right and the first problem is
// the one reported: "99999999999999999999x" overflows, "9x9999999999999999999" has an invalid
// character. An empty text and a '_' in first or last place are invalid characters before any
// digit is looked at.
Unsigned parseDigits(std::string_view text, std::uint64_t max = UINT64_MAX) noexcept;

// An optional '+', then parseDigits. '-' is an invalid character.
Unsigned parseUnsigned(std::string_view text, std::uint64_t max = UINT64_MAX) noexcept;

// An optional '+' or '-' (one only), then parseDigits. The magnitude may reach `max_positive`
// without '-' and `max_negative` after it; with `max_negative` 0, "-0" still reads as zero and
// "-1" overflows.
Signed parseSigned(std::string_view text, std::uint64_t max_positive,
                   std::uint64_t max_negative) noexcept;

// parseSigned over the whole signed 64-bit range.
Signed parseInt64(std::string_view text) noexcept;

// The number of digits `value` is written with in decimal, without sign or separators (1 for 0):
// what a length budget counts for a number written into a text.
std::size_t digitCount(std::uint64_t value) noexcept;

// `run` without its '_' separators, or nullopt when the run is empty, starts or ends with '_', or
// holds a character other than '_' that `is_digit` refuses. For digit runs that are not read as
// an integer here: hexadecimal digits, fractions, exponents.
std::optional<std::string> withoutSeparators(std::string_view run,
                                             bool (*is_digit)(char) = isDigit);

// The whole number a decimal text denotes, also when it is written with a fraction or an
// exponent ("3.0", "30e-1" and "3e0" are all 3). The text must be as `isDecimalText` accepts it
// (else an invalid character, and no '_' separators); its value is worked out on the digits, so
// no rounding can make "9007199254740993.0" another integer or "9007199254740993.5" a whole one.
// A value with a fractional part is a fraction, a magnitude past `max_positive` (without '-') or
// `max_negative` (after it) an overflow; zero is zero whatever its sign. The problems are checked
// in that order: syntax, fraction, range.
Signed wholeNumber(std::string_view text, std::uint64_t max_positive, std::uint64_t max_negative);

struct Real {
    double value = 0.0;
    Problem problem = Problem::none;
    bool ok() const noexcept { return problem == Problem::none; }
};

// A decimal number as `isDecimalText` accepts it, as the nearest double: a value too small for a
// double reads as zero (or the nearest subnormal), one too large for it is an overflow. "inf",
// "nan", hexadecimal forms and blanks are invalid characters. Allocates a copy of the text.
Real parseReal(std::string_view text);

// Raises `invalid`, `overflow` or `fraction` for the problem; returns for Problem::none.
void raiseOnProblem(Problem problem, Error invalid = Error::InvalidCharacter,
                    Error overflow = Error::Overflow, Error fraction = Error::InvalidNumber);

} // namespace decimal
