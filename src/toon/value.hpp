// The generic TOON value tree: what every report producer builds before encoding, and what the
// decoder returns.
//
// A tree owns all of its texts, item lists and field lists, so it can outlive the records it was
// built from and is released by going out of scope. Objects keep their fields in insertion order
// and may hold the same key more than once; the encoder writes them in that order and the
// decoder keeps duplicates as they come. A const tree may be read by any number of threads.
//
// Inside a growth_watch::Gathering (a document built from what it gathers) the tree counts as it
// grows: a text before it is copied into the tree, a list of items or fields as it joins it.
#pragma once

#include "base/growth_watch.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace toon::value {

// The numeric order matters: the first five tags are the scalars.
enum class Tag : std::uint8_t {
    null = 0,
    bool_ = 1,
    string = 2,
    integer = 3,
    float_ = 4,
    array = 5,
    object = 6,
};

struct Field;

class Value {
  public:
    using Array = std::vector<Value>;
    using Object = std::vector<Field>;

    // The null value.
    Value() noexcept;

    static Value null() noexcept;
    static Value boolean(bool b);
    // A copy of `text`.
    static Value string(std::string_view text);
    static Value string(const char* text);
    // Takes `text` over: what it holds was counted, if at all, where it was made.
    static Value string(std::string&& text) noexcept;
    static Value integer(std::int64_t i);
    static Value floating(double f);
    static Value array(Array items);
    static Value array();
    static Value object(Object fields);
    static Value object();

    Tag tag() const noexcept { return static_cast<Tag>(payload_.index()); }
    bool isScalar() const noexcept { return tag() <= Tag::float_; }

    // Typed access. Asking for another kind than the tag is a programming error and throws
    // std::bad_variant_access.
    bool asBool() const { return std::get<1>(payload_); }
    const std::string& asString() const { return std::get<2>(payload_); }
    std::int64_t asInteger() const { return std::get<3>(payload_); }
    double asFloat() const { return std::get<4>(payload_); }
    const Array& asArray() const { return std::get<5>(payload_); }
    Array& asArray() { return std::get<5>(payload_); }
    const Object& asObject() const { return std::get<6>(payload_); }
    Object& asObject() { return std::get<6>(payload_); }

    // The value of the first field named `key` of an object; nullptr when there is none or this
    // is not an object.
    const Value* find(std::string_view key) const noexcept;

    // Structural equality: same tags, same scalars (floats compared with ==), same items and
    // fields in the same order.
    bool operator==(const Value& other) const;

  private:
    using Payload =
        std::variant<std::monostate, bool, std::string, std::int64_t, double, Array, Object>;
    explicit Value(Payload payload) noexcept;

    Payload payload_;
};

struct Field {
    std::string key;
    Value value;

    bool operator==(const Field& other) const = default;
};

// Defined here, where Field is complete, because they instantiate the containers' members.
inline Value::Value() noexcept = default;
inline Value Value::null() noexcept {
    return Value();
}
inline Value::Value(Payload payload) noexcept : payload_(std::move(payload)) {}
inline Value Value::boolean(bool b) {
    return Value(Payload(std::in_place_index<1>, b));
}
inline Value Value::string(std::string_view text) {
    if (growth_watch::gathering()) {
        growth_watch::gather(text.size());
    }
    return Value(Payload(std::in_place_index<2>, std::string(text)));
}
inline Value Value::string(const char* text) {
    return string(std::string_view(text));
}
inline Value Value::string(std::string&& text) noexcept {
    return Value(Payload(std::in_place_index<2>, std::move(text)));
}
inline Value Value::integer(std::int64_t i) {
    return Value(Payload(std::in_place_index<3>, i));
}
inline Value Value::floating(double f) {
    return Value(Payload(std::in_place_index<4>, f));
}
inline Value Value::array(Array items) {
    if (growth_watch::gathering()) {
        growth_watch::gather(items.capacity() * sizeof(Value));
    }
    return Value(Payload(std::in_place_index<5>, std::move(items)));
}
inline Value Value::array() {
    return array(Array{});
}
inline Value Value::object(Object fields) {
    if (growth_watch::gathering()) {
        growth_watch::gather(fields.capacity() * sizeof(Field));
    }
    return Value(Payload(std::in_place_index<6>, std::move(fields)));
}
inline Value Value::object() {
    return object(Object{});
}

} // namespace toon::value
