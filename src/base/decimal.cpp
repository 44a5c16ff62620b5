#include "base/decimal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace decimal {
namespace {

// The separator rule shared by every digit run: a run is never empty and '_' only stands
// between digits.
bool separatorsPlaced(std::string_view run) noexcept {
    return !run.empty() && run.front() != '_' && run.back() != '_';
}

} // namespace

std::int64_t Signed::value() const noexcept {
    // Negation in unsigned arithmetic, so that a magnitude of 2^63 becomes INT64_MIN without a
    // signed overflow on the way.
    return static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
}

bool isDecimalText(std::string_view text) noexcept {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    std::size_t mantissa_digits = 0;
    while (i < text.size() && isDigit(text[i])) {
        ++i;
        ++mantissa_digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) {
            ++i;
            ++mantissa_digits;
        }
    }
    if (mantissa_digits == 0) {
        return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        std::size_t exponent_digits = 0;
        while (i < text.size() && isDigit(text[i])) {
            ++i;
            ++exponent_digits;
        }
        if (exponent_digits == 0) {
            return false;
        }
    }
    return i == text.size();
}

bool isPlainDigits(std::string_view text) noexcept {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (!isDigit(c)) {
            return false;
        }
    }
    return true;
}

Unsigned parseDigits(std::string_view text, std::uint64_t max) noexcept {
    if (!separatorsPlaced(text)) {
        return {0, Problem::invalid_character};
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c == '_') {
            continue;
        }
        if (!isDigit(c)) {
            return {0, Problem::invalid_character};
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit > max, asked without computing anything that could wrap.
        if (digit > max || value > (max - digit) / 10) {
            return {0, Problem::overflow};
        }
        value = value * 10 + digit;
    }
    return {value, Problem::none};
}

Unsigned parseUnsigned(std::string_view text, std::uint64_t max) noexcept {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    return parseDigits(text, max);
}

Signed parseSigned(std::string_view text, std::uint64_t max_positive,
                   std::uint64_t max_negative) noexcept {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A second sign is not a digit, so the digit parse refuses it as an invalid character.
    const Unsigned digits = parseDigits(text, negative ? max_negative : max_positive);
    return {negative, digits.value, digits.problem};
}

Signed parseInt64(std::string_view text) noexcept {
    constexpr auto kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
    return parseSigned(text, kMaxPositive, kMaxPositive + 1);
}

std::optional<std::string> withoutSeparators(std::string_view run, bool (*is_digit)(char)) {
    if (!separatorsPlaced(run)) {
        return std::nullopt;
    }
    std::string digits;
    digits.reserve(run.size());
    for (const char c : run) {
        if (c == '_') {
            continue;
        }
        if (!is_digit(c)) {
            return std::nullopt;
        }
        digits.push_back(c);
    }
    return digits;
}

Signed wholeNumber(std::string_view text, std::uint64_t max_positive, std::uint64_t max_negative) {
    if (!isDecimalText(text)) {
        return {false, 0, Problem::invalid_character};
    }
    if (text.find_first_of(".eE") == std::string_view::npos) {
        // Checked above: a sign and digits, no separator.
        return parseSigned(text, max_positive, max_negative);
    }
    std::size_t i = 0;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') {
        negative = text[i] == '-';
        ++i;
    }
    std::string digits;
    std::int64_t shift = 0; // the value is digits * 10^shift
    for (; i < text.size() && isDigit(text[i]); ++i) {
        digits += text[i];
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && isDigit(text[i]); ++i) {
            digits += text[i];
            --shift;
        }
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exponent_negative = false;
        if (text[i] == '+' || text[i] == '-') {
            exponent_negative = text[i] == '-';
            ++i;
        }
        // Saturated: far beyond any digit count a text can hold, so the sum below cannot wrap
        // and the outcome is the same.
        std::int64_t exponent = 0;
        for (; i < text.size(); ++i) {
            exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
        }
        shift += exponent_negative ? -exponent : exponent;
    }
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) {
        return {negative, 0, Problem::none};
    }
    digits.erase(0, first);
    while (digits.back() == '0') {
        digits.pop_back();
        ++shift;
    }
    if (shift < 0) {
        return {negative, 0, Problem::fraction};
    }
    // 20 digits is the most a 64-bit magnitude is written with; the bound keeps "1e999999999"
    // from being spelled out.
    if (static_cast<std::uint64_t>(shift) + digits.size() > 20) {
        return {negative, 0, Problem::overflow};
    }
    digits.append(static_cast<std::size_t>(shift), '0');
    const Unsigned magnitude = parseDigits(digits, negative ? max_negative : max_positive);
    return {negative, magnitude.value, magnitude.problem};
}

Real parseReal(std::string_view text) {
    Real real;
    if (!isDecimalText(text)) {
        real.problem = Problem::invalid_character;
        return real;
    }
    // strtod reads exactly the checked text (the program keeps the "C" locale, so the point is
    // '.') and rounds to the nearest double: below the smallest subnormal that is zero.
    const std::string copy(text);
    real.value = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(real.value)) {
        real.problem = Problem::overflow;
    }
    return real;
}

void raiseOnProblem(Problem problem, Error invalid, Error overflow, Error fraction) {
    switch (problem) {
    case Problem::none:
        return;
    case Problem::invalid_character:
        raise(invalid);
    case Problem::overflow:
        raise(overflow);
    case Problem::fraction:
        raise(fraction);
    }
}

std::size_t digitCount(std::uint64_t value) noexcept {
    std::size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

} // namespace decimal
