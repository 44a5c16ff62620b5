// Field tables: the one declaration of a JSON record's members (its key, its member, and whether
// the key may be left out, the member then keeping the initializer of its record), and the one
// reader of records driven by them. A document kind brings its own value rules: how a text, an
// integer or a real is read, how a list is stored, and the wording of its record faults. The
// tables and the walk over a record are shared, so a member is read under exactly one key and
// the same record faults are found the same way in every document kind.
//
// The reader walks either a json_reader::Cursor (members in document order, no tree built: for
// documents too large to hold twice) or a parsed json_reader::Value (members in field-table
// order). Header only; no state, so any thread may read.
#pragma once

#include "base/errors.hpp"
#include "base/json_reader.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace json_fields {

enum class Presence : unsigned char { required, defaulted };

template <typename Owner, typename T> struct Field {
    std::string_view name;
    T Owner::*member;
    Presence presence = Presence::required;
};

// A member whose key must be present.
template <typename Owner, typename T>
constexpr Field<Owner, T> req(std::string_view name, T Owner::*member) {
    return {name, member, Presence::required};
}

// A member whose key may be left out; the member then keeps its initializer.
template <typename Owner, typename T>
constexpr Field<Owner, T> opt(std::string_view name, T Owner::*member) {
    return {name, member, Presence::defaulted};
}

// Specialised through QUELLFIN_JSON_RECORD for every record: `static constexpr auto fields`, a
// tuple of Field in document order.
template <typename T> struct Record;

template <typename T> struct IsRecord : std::false_type {};

// Declares the field table of `Type`; used inside namespace json_fields, with `R` naming the
// record in the member pointers: QUELLFIN_JSON_RECORD(ns::Row, req("id", &R::id), ...).
#define QUELLFIN_JSON_RECORD(Type, ...)                                                            \
    template <> struct IsRecord<Type> : std::true_type {};                                         \
    template <> struct Record<Type> {                                                              \
        using R = Type;                                                                            \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__);                               \
    }

// Calls fn(index, field) for each field of `Owner`, in table order; `index` is a
// std::integral_constant.
template <typename Owner, typename Fn> constexpr void forEachField(Fn&& fn) {
    constexpr auto& all = Record<Owner>::fields;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(all)), ...);
    }
    (std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(all)>>>{});
}

template <typename Owner>
inline constexpr std::size_t kFieldCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(Record<Owner>::fields)>>;

template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T> struct IsVector : std::false_type {};
template <typename T> struct IsVector<std::vector<T>> : std::true_type {};

// ---------------------------------------------------------------------------------------------
// Reading
//
// `Rules` is a type with static members, for one source (json_reader::Cursor& or
// const json_reader::Value&):
//   std::string notAnObject();                  detail of UnexpectedToken for a non-object record
//   std::string duplicate(std::string_view key); detail of DuplicateField
//   std::string missing(std::string_view key);   detail of MissingField
//   void readLeaf(Source in, T& out);            every member type that is no optional, list or
//                                                record
//   void readList(Source in, std::vector<Row>& out, Item item);
//                                                a list, each element read by item(element, row)
//
// A member of optional type reads null as absent and anything else as its value; a record
// member is read by the same walk as its owner.

template <typename Rules, typename Owner> void readRecord(json_reader::Cursor& in, Owner& record);
template <typename Rules, typename Owner>
void readRecord(const json_reader::Value& in, Owner& record);

namespace detail {

inline bool takeNull(json_reader::Cursor& in) {
    if (in.peek() != json_reader::Kind::null_value) {
        return false;
    }
    in.null();
    return true;
}

inline bool takeNull(const json_reader::Value& in) {
    return in.isNull();
}

} // namespace detail

// One member's value into `out`, by its type.
template <typename Rules, typename Source, typename T> void readMember(Source& in, T& out) {
    if constexpr (IsOptional<T>::value) {
        if (detail::takeNull(in)) {
            out.reset();
        } else {
            readMember<Rules>(in, out.emplace());
        }
    } else if constexpr (IsVector<T>::value) {
        Rules::readList(in, out, [](auto& element, typename T::value_type& row) {
            readMember<Rules>(element, row);
        });
    } else if constexpr (IsRecord<T>::value) {
        readRecord<Rules>(in, out);
    } else {
        Rules::readLeaf(in, out);
    }
}

// Members in document order: a key given twice is refused before its second value is looked at
// (even when both are equal), a key that names no member is stepped over (its value checked as
// JSON only), and the required keys left out are refused, in table order, once the object has
// closed.
template <typename Rules, typename Owner> void readRecord(json_reader::Cursor& in, Owner& record) {
    if (in.peek() != json_reader::Kind::object) {
        raise(Error::UnexpectedToken, Rules::notAnObject());
    }
    std::array<bool, kFieldCount<Owner>> seen{};
    std::string key;
    in.enterObject();
    while (in.nextMember(key)) {
        bool matched = false;
        forEachField<Owner>([&](auto index, const auto& field) {
            if (matched || field.name != key) {
                return;
            }
            matched = true;
            if (seen[index]) {
                raise(Error::DuplicateField, Rules::duplicate(key));
            }
            seen[index] = true;
            readMember<Rules>(in, record.*field.member);
        });
        if (!matched) {
            in.skip();
        }
    }
    forEachField<Owner>([&](auto index, const auto& field) {
        if (!seen[index] && field.presence == Presence::required) {
            raise(Error::MissingField, Rules::missing(field.name));
        }
    });
}

// Members in table order: every key of the object is looked at first (a key given twice is
// refused, a key that names no member passed over), then each member is read, or refused when
// required and left out, in turn.
template <typename Rules, typename Owner>
void readRecord(const json_reader::Value& in, Owner& record) {
    if (in.kind != json_reader::Kind::object) {
        raise(Error::UnexpectedToken, Rules::notAnObject());
    }
    std::array<const json_reader::Value*, kFieldCount<Owner>> found{};
    for (const auto& member : in.members) {
        forEachField<Owner>([&](auto index, const auto& field) {
            if (field.name != member.first) {
                return;
            }
            if (found[index] != nullptr) {
                raise(Error::DuplicateField, Rules::duplicate(member.first));
            }
            found[index] = &member.second;
        });
    }
    forEachField<Owner>([&](auto index, const auto& field) {
        if (found[index] == nullptr) {
            if (field.presence == Presence::required) {
                raise(Error::MissingField, Rules::missing(field.name));
            }
            return;
        }
        readMember<Rules>(*found[index], record.*field.member);
    });
}

} // namespace json_fields
