/*
 * Expands the shared error list into a table of names whose positions equal the enumerator values,
 * so a code finds its name by index, a name finds its code by a linear scan, and Failure takes its
 * text from the same table.
 */
#include "base/errors.hpp"

#include <array>

namespace {

constexpr std::array kNames = {
#define QUELLFIN_ERROR_NAME(name) std::string_view(#name),
    QUELLFIN_ERROR_LIST(QUELLFIN_ERROR_NAME)
#undef QUELLFIN_ERROR_NAME
};

} // namespace

std::string_view errorName(Error code) noexcept {
    // The cast turns a negative value into a huge index, so the single upper bound check covers
    // both ends.
    const auto index = static_cast<std::size_t>(code);
    return index < kNames.size() ? kNames[index] : std::string_view("Unknown");
}

bool errorFromName(std::string_view name, Error& out) noexcept {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == name) {
            out = static_cast<Error>(i);
            return true;
        }
    }
    // `out` is left untouched here, so a caller may read it only after true.
    return false;
}

Failure::Failure(Error code, std::string detail) : code_(code), detail_(std::move(detail)) {}

const char* Failure::what() const noexcept {
    // A bare data() pointer works as a C string because both the table entries and "Unknown" view
    // whole string literals, which end in a null and live as long as the program.
    return errorName(code_).data();
}

void raise(Error code, std::string detail) {
    throw Failure(code, std::move(detail));
}
