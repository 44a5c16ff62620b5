/*
 * Finds object fields by linear scan and compares trees recursively.
 */
#include "toon/value.hpp"

namespace toon::value {

const Value* Value::find(std::string_view key) const noexcept {
    const auto* fields = std::get_if<6>(&payload_);
    if (fields == nullptr) {
        return nullptr;
    }
    for (const Field& field : *fields) {
        if (field.key == key) {
            return &field.value;
        }
    }
    return nullptr;
}

bool Value::operator==(const Value& other) const {
    // Integer 1 and float 1.0 differ by index; NaN never equals itself.
    return payload_ == other.payload_;
}

} // namespace toon::value
