// The bundle writer, the readers and the summary, all driven by the field tables.
//
// Reading goes through the one JSON reader: the text is parsed whole (numbers kept as their
// lexemes, no depth limit, repeated names allowed because an unknown key may occur any number of
// times), then each object is read into its record. Members are taken in document order, so of
// two faults in one object the earlier one is reported.
#include "bundles/collections_io.hpp"

#include "base/decimal.hpp"
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "bundles/collections_io_fields.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

// GCC ships the header of its quadruple-precision library; clang uses the same library without
// it.
#if __has_include(<quadmath.h>)
#include <quadmath.h>
#else
extern "C" {
__extension__ __float128 strtoflt128(const char*, char**);
__extension__ __float128 truncq(__float128);
__extension__ int isinfq(__float128);
}
#endif

namespace collections_io {

// GCC's quadruple-precision type; __extension__ keeps the strict standard mode quiet about it.
__extension__ typedef __float128 Quad;

namespace detail {
std::int64_t readIntegerText(std::string_view text);
double readFloatText(std::string_view text);
} // namespace detail

namespace {

using json_reader::Kind;
using json_reader::Value;

template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T> struct IsVector : std::false_type {};
template <typename T> struct IsVector<std::vector<T>> : std::true_type {};

// ---------------------------------------------------------------------------------------------
// Writing

template <typename T> void writeValue(json_writer::Writer& w, const T& value);

template <typename Owner> void writeRecord(json_writer::Writer& w, const Owner& record) {
    w.beginObject();
    fields::forEachField<Owner>([&](auto, const auto& field) {
        w.key(field.name);
        writeValue(w, record.*field.member);
    });
    w.endObject();
}

template <typename T> void writeValue(json_writer::Writer& w, const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        w.string(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(value);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        w.integer(value);
    } else if constexpr (std::is_same_v<T, double>) {
        w.floating(value);
    } else if constexpr (IsOptional<T>::value) {
        if (value) {
            writeValue(w, *value);
        } else {
            w.null();
        }
    } else if constexpr (IsVector<T>::value) {
        w.beginArray();
        for (const auto& row : value) {
            writeRecord(w, row);
        }
        w.endArray();
    } else {
        static_assert(fields::IsRecord<T>::value);
        writeRecord(w, value);
    }
}

// ---------------------------------------------------------------------------------------------
// Reading

// The text a number token or a string token stands for; any other kind is the wrong kind.
const std::string& numberText(const Value& value) {
    if (value.kind != Kind::number && value.kind != Kind::string) {
        raise(Error::UnexpectedToken);
    }
    return value.text;
}

// Takes the decoded text out of the parsed tree instead of copying it: each value is read once.
std::string readText(Value& value) {
    if (value.kind == Kind::string) {
        return std::move(value.text);
    }
    if (value.kind != Kind::array) {
        raise(Error::UnexpectedToken);
    }
    std::string bytes;
    bytes.reserve(value.items.size());
    for (const Value& item : value.items) {
        const std::int64_t byte = detail::readIntegerText(numberText(item));
        if (byte < 0 || byte > 255) {
            raise(Error::Overflow, "byte value outside 0 to 255");
        }
        bytes.push_back(static_cast<char>(static_cast<unsigned char>(byte)));
    }
    return bytes;
}

template <typename T> void readValue(Value& value, T& out);

template <typename Owner> void readRecord(Value& value, Owner& record) {
    if (value.kind != Kind::object) {
        raise(Error::UnexpectedToken);
    }
    std::array<bool, fields::kFieldCount<Owner>> seen{};
    for (auto& entry : value.members) {
        const std::string& key = entry.first;
        Value& member = entry.second;
        bool matched = false;
        fields::forEachField<Owner>([&](auto index, const auto& field) {
            if (matched || field.name != key) {
                return;
            }
            matched = true;
            // Refused before the second value is looked at, even when both are equal.
            if (seen[index]) {
                raise(Error::DuplicateField, "member " + key + " given twice");
            }
            seen[index] = true;
            readValue(member, record.*field.member);
        });
        // A key that names no member is passed over; the parse has checked its value already.
    }
    fields::forEachField<Owner>([&](auto index, const auto& field) {
        if (!seen[index] && field.presence == fields::Presence::required) {
            raise(Error::MissingField, "member " + std::string(field.name) + " missing");
        }
    });
}

template <typename T> void readValue(Value& value, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        out = readText(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (value.kind != Kind::boolean) {
            raise(Error::UnexpectedToken);
        }
        out = value.boolean;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        out = detail::readIntegerText(numberText(value));
    } else if constexpr (std::is_same_v<T, double>) {
        out = detail::readFloatText(numberText(value));
    } else if constexpr (IsOptional<T>::value) {
        if (value.isNull()) {
            out.reset();
        } else {
            readValue(value, out.emplace());
        }
    } else if constexpr (IsVector<T>::value) {
        if (value.kind != Kind::array) {
            raise(Error::UnexpectedToken);
        }
        out.clear();
        out.reserve(value.items.size());
        for (Value& item : value.items) {
            readRecord(item, out.emplace_back());
        }
    } else {
        static_assert(fields::IsRecord<T>::value);
        readRecord(value, out);
    }
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

// Decimal notation: digits with an optional fraction (at least one digit in all) and an optional
// exponent with at least one digit. No sign: callers strip it.
bool isDecimalNotation(std::string_view t) {
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    while (i < t.size() && isAsciiDigit(t[i])) {
        ++i;
        ++mantissa_digits;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && isAsciiDigit(t[i])) {
            ++i;
            ++mantissa_digits;
        }
    }
    if (mantissa_digits == 0) {
        return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
            ++i;
        }
        const std::size_t exponent_start = i;
        while (i < t.size() && isAsciiDigit(t[i])) {
            ++i;
        }
        if (i == exponent_start) {
            return false;
        }
    }
    return i == t.size();
}

bool equalsIgnoringCase(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lower_word[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

namespace detail {

// Text without ".", "e", "E" (and other than "-0") is a decimal integer with optional sign and
// '_' between digits. Anything else goes through a 128-bit float, which holds every 64-bit integer
// exactly, so "4.0" and "1e3" read as 4 and 1000 while "4.5" is refused.
std::int64_t readIntegerText(std::string_view text) {
    const bool float_form = text == "-0" || text.find_first_of(".eE") != std::string_view::npos;
    if (!float_form) {
        const decimal::Signed parsed = decimal::parseInt64(text);
        decimal::raiseOnProblem(parsed.problem);
        return parsed.value();
    }
    std::string_view body = text;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        body.remove_prefix(1);
    }
    if (!isDecimalNotation(body)) {
        raise(Error::InvalidCharacter, "not a number");
    }
    const std::string copy(text);
    const Quad value = strtoflt128(copy.c_str(), nullptr);
    if (isinfq(value)) {
        raise(Error::Overflow);
    }
    if (value != truncq(value)) {
        raise(Error::InvalidNumber, "integer with a fraction");
    }
    // -2^63 and 2^63, both exact in a 128-bit float.
    const Quad lower = static_cast<Quad>(INT64_MIN);
    const Quad upper = -lower;
    if (value < lower || value >= upper) {
        raise(Error::Overflow);
    }
    return static_cast<std::int64_t>(value);
}

double readFloatText(std::string_view text) {
    bool negative = false;
    std::string_view body = text;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (equalsIgnoringCase(body, "inf") || equalsIgnoringCase(body, "infinity")) {
        return sign * std::numeric_limits<double>::infinity();
    }
    if (equalsIgnoringCase(body, "nan")) {
        // The sign bit is kept: the writer tells "-nan" from "nan".
        return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
    }
    if (!isDecimalNotation(body)) {
        raise(Error::InvalidCharacter, "not a number");
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone here; strtod rounds to infinity or towards zero as
        // the nearest double does.
        const std::string copy(body);
        value = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || end != body.data() + body.size()) {
        raise(Error::InvalidCharacter, "not a number");
    }
    return negative ? -value : value;
}

} // namespace detail

void writeBundleJson(const Bundle& bundle, std::string& out) {
    json_writer::Writer writer(out, json_writer::Mode::Indented);
    writeRecord(writer, bundle);
}

ParsedBundle parseBundleJson(std::string_view text) {
    json_reader::ParseOptions options;
    options.allow_duplicate_members = true;
    options.max_depth = std::numeric_limits<std::size_t>::max();
    Value root = json_reader::parse(text, options);
    ParsedBundle parsed;
    readRecord(root, parsed.value);
    return parsed;
}

BundleSummary summarizeBundleJson(std::string_view text) {
    const ParsedBundle parsed = parseBundleJson(text);
    const Bundle& b = parsed.value;
    BundleSummary summary;
    summary.kind = b.kind;
    summary.schema_version = b.schema_version;
    summary.scope_kind = b.scope.kind;
    summary.workspace_id = b.scope.workspace_id;
    summary.collection_id = b.scope.collection_id;
    summary.workspace_count = b.workspaces.size();
    summary.collection_count = b.collections.size();
    summary.ontology_count = b.ontologies.size();
    summary.ontology_value_count = b.ontology_values.size();
    summary.document_count = b.documents_raw.size();
    summary.chunk_count = b.chunks_raw.size();
    summary.facet_table_count = b.facet_tables.size();
    if (b.facet_tables.size() == 1) {
        const FacetTableRow& table = b.facet_tables.front();
        if (table.table_id < 0) {
            raise(Error::ValueOutOfRange, "negative facet table id");
        }
        summary.facet_table_id = static_cast<std::uint64_t>(table.table_id);
        summary.facet_collection_id = table.collection_id;
    }
    summary.relation_property_count = b.relation_properties_raw.size();
    summary.answer_artifact_count = b.loomcore_answer_artifacts.size();
    summary.answer_event_count = b.loomcore_answer_events.size();
    if (b.exported_with) {
        summary.exported_loomcore_version = b.exported_with->loomcore_version;
    }
    return summary;
}

} // namespace collections_io
