// Small builders shared by the producers of TOON reports, and the one call they encode through.
//
// Report trees copy what they hold (keys, texts), so a tree may outlive the records it was built
// from and is released by going out of scope; there is no separate release step.
#pragma once

#include "toon/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace toon_exports {

// The TOON text of `value` (two-space indent, TAB delimiter, no final LF). Raises the encoder's
// errors: UnsupportedFloatValue, NoSpaceLeft.
std::string encodeValueAlloc(const toon::value::Value& value);

// An unsigned count as an integer value with the same 64 bits: counts above the signed range
// come out negative rather than being clamped, so no bits are lost.
toon::value::Value intValue(std::uint64_t count);

// A text, or null when absent.
toon::value::Value optionalStringValue(std::optional<std::string_view> text);

// A float, or null when absent.
toon::value::Value optionalFloatValue(std::optional<double> number);

} // namespace toon_exports
