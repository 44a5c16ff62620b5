/*
 * Pins down how numbers are read out of decimal text: which spellings are accepted, what value
 * comes out, and which problem is reported for the rest. Most tests loop over a table whose rows
 * hold a text, any bounds and the expected outcome, so a new case is usually one more row. The
 * parsers hand back a result carrying both a problem and a value, and the tests look at the
 * problem first because the value column is a filler for refused texts. Turning a problem into an
 * exception is a separate step with its own test at the end of the integer cases. The tests share
 * nothing but constants and a digit predicate, so they can run in any order.
 */
#include "base/decimal.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace decimal_test {

namespace {

using decimal::Problem;
using test_support::errorOf;

// With this as the bound, a text overflows just when its number cannot be held in 64 unsigned bits
// at all. Rows with a smaller bound test the caller's limit instead.
constexpr std::uint64_t kU64 = UINT64_MAX;

// One row for parseUnsigned: text and max go in, value and problem are expected back. Refused rows
// write 0 as their value, which is not compared with the result.
struct UnsignedCase {
    std::string_view text;
    std::uint64_t max;
    std::uint64_t value; // read when problem is none
    Problem problem;
};

// The sv literal is needed for the row with an embedded NUL. A plain "1\0" turned into a
// string_view would end at the NUL and be read as a valid 1.
TEST(Decimal, UnsignedTextsAndTheirProblems) {
    using std::string_view_literals::operator""sv;
    // The two rows just past the 64-bit limit break at different steps of a digit-by-digit read.
    // For ...1616, 1844674407370955161 * 10 still fits and adding the last 6 does not; for
    // ...1620, 1844674407370955162 * 10 is already too large. Keep both, since a check of the
    // addition alone would miss the second.
    const UnsignedCase cases[] = {
        // Plain digits, leading zeros, an optional '+'.
        {"0", kU64, 0, Problem::none},
        {"007", kU64, 7, Problem::none},
        {"+7", kU64, 7, Problem::none},
        // '_' only between digits; two in a row still stand between digits.
        {"1_000", kU64, 1000, Problem::none},
        {"1__0", kU64, 10, Problem::none},
        {"_1", kU64, 0, Problem::invalid_character},
        {"1_", kU64, 0, Problem::invalid_character},
        {"_", kU64, 0, Problem::invalid_character},
        {"+_1", kU64, 0, Problem::invalid_character},
        // Nothing to read, or something that is not a digit.
        {"", kU64, 0, Problem::invalid_character},
        {"+", kU64, 0, Problem::invalid_character},
        {"++1", kU64, 0, Problem::invalid_character},
        {"-1", kU64, 0, Problem::invalid_character},
        {"-0", kU64, 0, Problem::invalid_character},
        {" 1", kU64, 0, Problem::invalid_character},
        {"1 ", kU64, 0, Problem::invalid_character},
        {"1a", kU64, 0, Problem::invalid_character},
        {"0x10", kU64, 0, Problem::invalid_character},
        {"1.0", kU64, 0, Problem::invalid_character},
        {"1\0"sv, kU64, 0, Problem::invalid_character},
        {"\xef\xbc\x91", kU64, 0, Problem::invalid_character}, // a full-width one
        // The 64-bit boundary, with and without separators and leading zeros.
        {"18446744073709551615", kU64, kU64, Problem::none},
        {"18_446_744_073_709_551_615", kU64, kU64, Problem::none},
        {"000000000000000000000018446744073709551615", kU64, kU64, Problem::none},
        {"18446744073709551616", kU64, 0, Problem::overflow},
        {"18446744073709551620", kU64, 0, Problem::overflow},
        {"99999999999999999999", kU64, 0, Problem::overflow},
        // A caller's own maximum, also below a single digit.
        {"255", 255, 255, Problem::none},
        {"256", 255, 0, Problem::overflow},
        {"2_5_5", 255, 255, Problem::none},
        {"0", 0, 0, Problem::none},
        {"00", 0, 0, Problem::none},
        {"1", 0, 0, Problem::overflow},
        {"5", 5, 5, Problem::none},
        {"9", 5, 0, Problem::overflow},
        // Read left to right: whichever problem comes first is the one reported, except that
        // the placement of '_' at either end is checked before any digit.
        {"99999999999999999999x", kU64, 0, Problem::overflow},
        {"9x99999999999999999999", kU64, 0, Problem::invalid_character},
        {"99999999999999999999_", kU64, 0, Problem::invalid_character},
        {"256x", 255, 0, Problem::overflow},
    };
    for (const auto& c : cases) {
        // The bound belongs in the trace because one text can appear under several: "0" is read
        // with the full range and with a maximum of 0. The quotes make blanks and an empty text
        // visible in a failure message.
        SCOPED_TRACE("\"" + std::string(c.text) + "\" max " + std::to_string(c.max));
        const decimal::Unsigned parsed = decimal::parseUnsigned(c.text, c.max);
        EXPECT_EQ(parsed.problem, c.problem);
        // ok() has to agree with the problem field in both directions, for refused rows as well as
        // accepted ones.
        EXPECT_EQ(parsed.ok(), c.problem == Problem::none);
        if (parsed.ok()) {
            EXPECT_EQ(parsed.value, c.value);
        }
        // parseDigits is the same read without the sign.
        if (!c.text.empty() && c.text.front() != '+') {
            // The empty text is left out because front() on an empty view is undefined, and a
            // leading '+' because the two calls differ there by design. The values are compared
            // for refused texts too, so both calls must leave the same value behind a problem.
            const decimal::Unsigned digits = decimal::parseDigits(c.text, c.max);
            EXPECT_EQ(digits.problem, parsed.problem);
            EXPECT_EQ(digits.value, parsed.value);
        }
    }
    // The case the loop skips: the sign that parseUnsigned takes is an ordinary wrong character
    // here. Leaving out max also exercises the default bound.
    EXPECT_EQ(decimal::parseDigits("+7").problem, Problem::invalid_character);
}

// One row for the signed readers, used by both parseSigned and wholeNumber. Both bounds are
// magnitudes without a sign, so max_negative = 128 allows values down to -128, and 0 allows no
// value below zero.
struct SignedCase {
    std::string_view text;
    std::uint64_t max_positive;
    std::uint64_t max_negative;
    std::optional<std::int64_t> value; // nullopt: `problem` expected
    // The default lets accepted rows stop after the value. A refused row has to name its problem,
    // or it would expect none and fail.
    Problem problem = Problem::none;
};

constexpr std::uint64_t kI64Max = INT64_MAX;
// The negative side reaches one further than the positive: 9223372036854775808 has no int64_t
// form, which is why the bounds are kept unsigned.
constexpr std::uint64_t kI64MinMagnitude = kI64Max + 1;

TEST(Decimal, SignedTextsAndTheirProblems) {
    // Each magnitude is measured against the bound of its own sign. With bounds 127 and 128,
    // "-128" has magnitude 128 and passes, while "128" is held against 127 and overflows. With
    // 65535 and 0, "-1" overflows because 1 is above 0, yet "-0" still fits.
    const SignedCase cases[] = {
        // The whole signed 64-bit range.
        {"9223372036854775807", kI64Max, kI64MinMagnitude, INT64_MAX},
        {"+9_223_372_036_854_775_807", kI64Max, kI64MinMagnitude, INT64_MAX},
        {"-9223372036854775808", kI64Max, kI64MinMagnitude, INT64_MIN},
        {"9223372036854775808", kI64Max, kI64MinMagnitude, std::nullopt, Problem::overflow},
        {"-9223372036854775809", kI64Max, kI64MinMagnitude, std::nullopt, Problem::overflow},
        {"-30", kI64Max, kI64MinMagnitude, -30},
        {"+3_0", kI64Max, kI64MinMagnitude, 30},
        {"-0", kI64Max, kI64MinMagnitude, 0},
        // One sign only, and never alone or behind the digits.
        {"-", kI64Max, kI64MinMagnitude, std::nullopt, Problem::invalid_character},
        {"--1", kI64Max, kI64MinMagnitude, std::nullopt, Problem::invalid_character},
        {"+-1", kI64Max, kI64MinMagnitude, std::nullopt, Problem::invalid_character},
        {"-+1", kI64Max, kI64MinMagnitude, std::nullopt, Problem::invalid_character},
        {"++1", kI64Max, kI64MinMagnitude, std::nullopt, Problem::invalid_character},
        {"1-", kI64Max, kI64MinMagnitude, std::nullopt, Problem::invalid_character},
        {"-_1", kI64Max, kI64MinMagnitude, std::nullopt, Problem::invalid_character},
        {"", kI64Max, kI64MinMagnitude, std::nullopt, Problem::invalid_character},
        // An unsigned bound that still takes a sign: "-0" is zero, any other negative overflows,
        // and the first problem in reading order wins.
        {"-0", 65535, 0, 0},
        {"-0_0", 65535, 0, 0},
        {"-1", 65535, 0, std::nullopt, Problem::overflow},
        {"-1x", 65535, 0, std::nullopt, Problem::overflow},
        {"-0x", 65535, 0, std::nullopt, Problem::invalid_character},
        {"65535", 65535, 0, 65535},
        {"+65536", 65535, 0, std::nullopt, Problem::overflow},
        // Asymmetric bounds as for a signed 8-bit value.
        {"127", 127, 128, 127},
        {"-128", 127, 128, -128},
        {"128", 127, 128, std::nullopt, Problem::overflow},
        {"-129", 127, 128, std::nullopt, Problem::overflow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + std::string(c.text) + "\"");
        const decimal::Signed parsed = decimal::parseSigned(c.text, c.max_positive, c.max_negative);
        if (c.value) {
            // A failed ASSERT leaves the whole test, so value() is not compared for a text that
            // was wrongly refused, and the rows after it do not run. The streamed number tells
            // which problem came back.
            ASSERT_TRUE(parsed.ok()) << static_cast<int>(parsed.problem);
            EXPECT_EQ(parsed.value(), *c.value);
        } else {
            EXPECT_EQ(parsed.problem, c.problem);
        }
        // parseInt64 takes no bounds, so it can be compared just for rows that use the full signed
        // range. Under the bounds 65535 and 0, for example, "-1" overflows, but as a plain 64-bit
        // integer it is simply -1.
        if (c.max_positive == kI64Max && c.max_negative == kI64MinMagnitude) {
            const decimal::Signed whole = decimal::parseInt64(c.text);
            EXPECT_EQ(whole.problem, parsed.problem);
            EXPECT_EQ(whole.value(), parsed.value());
        }
    }
}

TEST(Decimal, WholeNumbersWorkedOutOnTheirDigits) {
    // The exponent moves the decimal point before the number is judged: "30e-1" becomes 3 and
    // "-4.2e1" becomes -42, while "42.5" keeps a nonzero digit behind the point and is a fraction.
    // A double would round 9007199254740993 to 9007199254740992, so that row fails if one slips
    // in. The exponents of 999999999999 exceed 32 bits: zero digits must still give 0, and a 1
    // must give overflow. The row for 2^64 - 1 expects its signed cast, which is -1.
    const SignedCase cases[] = {
        {"3", kI64Max, kI64MinMagnitude, 3},
        {"3.0", kI64Max, kI64MinMagnitude, 3},
        {"30e-1", kI64Max, kI64MinMagnitude, 3},
        {"0.3E1", kI64Max, kI64MinMagnitude, 3},
        {"+3e0", kI64Max, kI64MinMagnitude, 3},
        {"3.", kI64Max, kI64MinMagnitude, 3},
        {"-4.2e1", kI64Max, kI64MinMagnitude, -42},
        {"-0.0", kI64Max, kI64MinMagnitude, 0},
        {"0e-999999999999", kI64Max, kI64MinMagnitude, 0},
        // No double in between: the neighbours of 2^53 stay themselves and keep their fraction.
        {"9007199254740993.0", kI64Max, kI64MinMagnitude, 9007199254740993},
        {"9007199254740993.5", kI64Max, kI64MinMagnitude, std::nullopt, Problem::fraction},
        {"1e-400", kI64Max, kI64MinMagnitude, std::nullopt, Problem::fraction},
        {"42.5", kI64Max, kI64MinMagnitude, std::nullopt, Problem::fraction},
        // A fraction is told before the range.
        {"-1.5", 65535, 0, std::nullopt, Problem::fraction},
        {"-1.0", 65535, 0, std::nullopt, Problem::overflow},
        {"-0.0", 65535, 0, 0},
        {"9.223372036854775807e18", kI64Max, kI64MinMagnitude, INT64_MAX},
        {"-9223372036854775808.0", kI64Max, kI64MinMagnitude, INT64_MIN},
        {"9223372036854775808.0", kI64Max, kI64MinMagnitude, std::nullopt, Problem::overflow},
        {"1e19", kI64Max, kI64MinMagnitude, std::nullopt, Problem::overflow},
        {"1.8446744073709551615e19", kU64, 0, static_cast<std::int64_t>(UINT64_MAX)},
        {"1e20", kU64, 0, std::nullopt, Problem::overflow},
        {"1e999999999999", kU64, kU64, std::nullopt, Problem::overflow},
        // Decimal text only: no separators, no words, no blanks.
        {"1_000.0", kI64Max, kI64MinMagnitude, std::nullopt, Problem::invalid_character},
        {"1_000", kI64Max, kI64MinMagnitude, std::nullopt, Problem::invalid_character},
        {"inf", kI64Max, kI64MinMagnitude, std::nullopt, Problem::invalid_character},
        {" 3.0", kI64Max, kI64MinMagnitude, std::nullopt, Problem::invalid_character},
        {"3e", kI64Max, kI64MinMagnitude, std::nullopt, Problem::invalid_character},
        {"", kI64Max, kI64MinMagnitude, std::nullopt, Problem::invalid_character},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + std::string(c.text) + "\"");
        // Same bounds and same result type as parseSigned, but with a point and an exponent
        // allowed and '_' refused: "1_000" is a number there and an invalid character here.
        const decimal::Signed whole = decimal::wholeNumber(c.text, c.max_positive, c.max_negative);
        if (c.value) {
            ASSERT_TRUE(whole.ok()) << static_cast<int>(whole.problem);
            EXPECT_EQ(whole.value(), *c.value);
        } else {
            // No value is checked for a refused text, so callers should not read one from it on
            // the strength of this test.
            EXPECT_EQ(whole.problem, c.problem);
        }
    }
}

TEST(Decimal, SignedValueWrapsPastTheSignedRangeLikeACast) {
    // A caller reading a full unsigned 64-bit value through the signed parse gets it back by
    // casting to unsigned again.
    const decimal::Signed parsed = decimal::parseSigned("18446744073709551615", kU64, 0);
    ASSERT_TRUE(parsed.ok());
    // Sign and magnitude are separate fields, so the full unsigned value is still exact here,
    // before value() folds both into a signed number.
    EXPECT_FALSE(parsed.negative);
    EXPECT_EQ(parsed.magnitude, kU64);
    // value() comes out as -1 for this magnitude, and the cast back to unsigned gives 2^64 - 1
    // again.
    EXPECT_EQ(static_cast<std::uint64_t>(parsed.value()), kU64);
    const decimal::Signed negative_zero = decimal::parseSigned("-0", kU64, 0);
    // The sign as written survives even when the number is zero, so the negative flag alone does
    // not mean that the value is below zero.
    EXPECT_TRUE(negative_zero.negative);
    EXPECT_EQ(negative_zero.value(), 0);
}

// Digit test passed to withoutSeparators to widen what counts as a digit; without one, that call
// accepts decimal digits. Both letter cases are taken, as the mixed row "a_F" needs.
bool isHex(char c) {
    return decimal::isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The result is text and not a number, so leading zeros and letter case must come through
// untouched: "007" stays "007" and "a_F" becomes "aF".
TEST(Decimal, SeparatorsRemovedFromDigitRuns) {
    struct Case {
        std::string_view run;
        bool hex;
        // nullopt means the run is refused as a whole, as for an empty run, a '_' at either end,
        // or a character outside the chosen digit class.
        std::optional<std::string> digits;
    };
    const Case cases[] = {
        {"1_000", false, "1000"},    {"1__0", false, "10"},       {"007", false, "007"},
        {"_1", false, std::nullopt}, {"1_", false, std::nullopt}, {"_", false, std::nullopt},
        {"", false, std::nullopt},   {"1a", false, std::nullopt}, {"a_F", true, "aF"},
        {"ff_0", true, "ff0"},       {"fg", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + std::string(c.run) + "\"");
        const auto digits =
            c.hex ? decimal::withoutSeparators(c.run, isHex) : decimal::withoutSeparators(c.run);
        // Comparing the optionals covers both outcomes at once: a refused run equals nullopt, and
        // an accepted one must match in its text.
        EXPECT_EQ(digits, c.digits);
    }
}

TEST(Decimal, ProblemsRaiseTheCallersNames) {
    // No problem means no exception, so a caller can pass the problem of a parse straight on
    // without testing it first.
    EXPECT_NO_THROW(decimal::raiseOnProblem(Problem::none));
    EXPECT_EQ(errorOf([] { decimal::raiseOnProblem(Problem::invalid_character); }),
              Error::InvalidCharacter);
    EXPECT_EQ(errorOf([] { decimal::raiseOnProblem(Problem::overflow); }), Error::Overflow);
    // A fraction has its own default error, distinct from the one for a wrong character, although
    // both texts fail to be whole numbers.
    EXPECT_EQ(errorOf([] { decimal::raiseOnProblem(Problem::fraction); }), Error::InvalidNumber);
    // The trailing arguments replace the default errors, so a caller can report a bad number under
    // a name from its own domain.
    EXPECT_EQ(errorOf([] {
                  decimal::raiseOnProblem(Problem::invalid_character, Error::BadRequest,
                                          Error::BadRequest);
              }),
              Error::BadRequest);
    // Two different errors are passed to show which argument belongs to which problem: overflow
    // picks the last one, InvalidPort. Swapping the two parameters would make this fail, while the
    // check before it would still pass.
    EXPECT_EQ(errorOf([] {
                  decimal::raiseOnProblem(Problem::overflow, Error::BadRequest, Error::InvalidPort);
              }),
              Error::InvalidPort);
}

} // namespace

TEST(Decimal, DecimalTextShape) {
    // A point needs a digit on at least one side, so ".5" and "5." pass and "." does not. An
    // exponent needs digits both before it and after its optional sign, which rules out "e5", "1e"
    // and "1e+".
    const struct {
        const char* text;
        bool decimal;
    } cases[] = {
        {"0", true},    {"-12", true},    {"+3.5", true},   {".5", true},   {"5.", true},
        {"1e9", true},  {"2.5E-3", true}, {"-.5e+2", true}, {"", false},    {"-", false},
        {".", false},   {"e5", false},    {"1e", false},    {"1e+", false}, {"1.2.3", false},
        {" 1", false},  {"1 ", false},    {"inf", false},   {"nan", false}, {"0x1p3", false},
        {"--1", false}, {"1_000", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decimal::isDecimalText(c.text), c.decimal) << c.text;
    }
}

TEST(Decimal, PlainDigitsTakeNoSignSeparatorOrBlank) {
    // A true answer says nothing about the range: 18446744073709551616 is plain digits, yet it is
    // one more than 64 bits can hold and parseUnsigned would report overflow.
    const struct {
        const char* text;
        bool plain;
    } cases[] = {
        {"0", true},      {"007", true},  {"18446744073709551616", true},
        {"", false},      {"+1", false},  {"-1", false},
        {"1_000", false}, {" 1", false},  {"1 ", false},
        {"1.0", false},   {"1e3", false}, {"x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decimal::isPlainDigits(c.text), c.plain) << c.text;
    }
}

TEST(Decimal, RealsRoundToTheNearestDouble) {
    // The two ends of the range are treated differently. A number too small for a double rounds to
    // 0.0 without a problem, as "1e-400" does, while one too large is an overflow. "4e-324" rounds
    // to the smallest positive double, which the literal 5e-324 also denotes.
    const struct {
        const char* text;
        double value;
        decimal::Problem problem;
    } cases[] = {
        {"0.15", 0.15, decimal::Problem::none},
        {"+5e-1", 0.5, decimal::Problem::none},
        {"-2.5E3", -2500.0, decimal::Problem::none},
        {"1e-400", 0.0, decimal::Problem::none},
        {"4e-324", 5e-324, decimal::Problem::none},
        {"1.7976931348623157e308", 1.7976931348623157e308, decimal::Problem::none},
        {"1e400", 0.0, decimal::Problem::overflow},
        {"-1e309", 0.0, decimal::Problem::overflow},
        {"inf", 0.0, decimal::Problem::invalid_character},
        {"nan", 0.0, decimal::Problem::invalid_character},
        {"0x1p3", 0.0, decimal::Problem::invalid_character},
        {" 1", 0.0, decimal::Problem::invalid_character},
        {"", 0.0, decimal::Problem::invalid_character},
    };
    for (const auto& c : cases) {
        const decimal::Real real = decimal::parseReal(c.text);
        EXPECT_EQ(real.problem, c.problem) << c.text;
        if (real.ok()) {
            // Exact equality is intended: the nearest double is a definite value, so a parse that
            // is off by one last bit should fail here.
            EXPECT_EQ(real.value, c.value) << c.text;
        }
    }
}
TEST(Decimal, DigitCountIsTheLengthOfTheWrittenNumber) {
    // The values sit on both sides of a power of ten, where the count changes: 99 has 2 digits and
    // 100 has 3. Zero is the special case, one digit although nothing is left to divide, and
    // UINT64_MAX has 20.
    for (const std::uint64_t value :
         {std::uint64_t{0}, std::uint64_t{9}, std::uint64_t{10}, std::uint64_t{99},
          std::uint64_t{100}, std::uint64_t{9'999'999'999}, std::uint64_t{10'000'000'000},
          UINT64_MAX}) {
        EXPECT_EQ(decimal::digitCount(value), std::to_string(value).size()) << value;
    }
}
} // namespace decimal_test
