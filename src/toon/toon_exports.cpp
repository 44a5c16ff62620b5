/*
 * Builds single tree nodes from plain C++ values and hands finished trees to the encoder.
 */
#include "toon/toon_exports.hpp"

#include "toon/encoder.hpp"

namespace toon_exports {

using toon::value::Value;

std::string encodeValueAlloc(const Value& value) {
    return toon::encoder::encodeAlloc(value);
}

Value intValue(std::uint64_t count) {
    // The conversion wraps: 2^64 - 1 becomes -1.
    return Value::integer(static_cast<std::int64_t>(count));
}

Value optionalStringValue(std::optional<std::string_view> text) {
    // Presence decides, not length: an empty text stays a string.
    return text ? Value::string(*text) : Value::null();
}

Value optionalFloatValue(std::optional<double> number) {
    return number ? Value::floating(*number) : Value::null();
}

} // namespace toon_exports
