// libFuzzer target for the strict JSON reader.
// Built by the "fuzz" preset (clang); scripts/test.sh runs it briefly. For a longer run:
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/json_reader_fuzz -max_total_time=120 corpus
//
// Besides memory and undefined-behaviour faults it checks that:
// - parsing fails only with the system's own error (a `Failure`), and `isValid` agrees;
// - allowing repeated member names accepts everything the strict parse accepts, with the same
//   tree, never fails with DuplicateField, and fails with the same error wherever the strict
//   parse fails for another reason;
// - a parsed tree written by the JSON writer (numbers as their lexemes) parses back to the same
//   tree, and writing that again gives the same text;
// - every number that types as an integer or a float survives the writer and the reader;
// - the input bytes taken as text, written by the writer (a string, or a byte array when they
//   are not UTF-8), read back as the same bytes.
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

using json_reader::Kind;
using json_reader::Value;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "json_reader_fuzz: %s\n", what);
    std::abort();
}

std::optional<Value> tryParse(std::string_view text, const json_reader::ParseOptions& options,
                              std::optional<Error>& error) {
    try {
        return json_reader::parse(text, options);
    } catch (const Failure& failure) {
        error = failure.code();
        return std::nullopt;
    }
}

std::string writeTree(const Value& value) {
    std::string out;
    json_writer::Writer writer(out);
    json_reader::write(writer, value);
    return out;
}

bool same(const Value& a, const Value& b) {
    if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text ||
        a.items.size() != b.items.size() || a.members.size() != b.members.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!same(a.items[i], b.items[i])) {
            return false;
        }
    }
    for (std::size_t i = 0; i < a.members.size(); ++i) {
        if (a.members[i].first != b.members[i].first ||
            !same(a.members[i].second, b.members[i].second)) {
            return false;
        }
    }
    return true;
}

template <typename T, typename Fn> std::optional<T> typed(Fn&& fn) {
    try {
        return fn();
    } catch (const Failure&) {
        return std::nullopt;
    }
}

void checkNumber(const Value& number) {
    const auto as_int = typed<std::int64_t>([&] { return json_reader::asInt64(number); });
    const auto as_uint = typed<std::uint64_t>([&] { return json_reader::asUint64(number); });
    const auto as_double = typed<double>([&] { return json_reader::asDouble(number); });
    if ((as_int || as_uint) && !as_double) {
        fault("an integer that does not read as a float");
    }
    if (as_int) {
        std::string out;
        json_writer::Writer(out).integer(*as_int);
        if (json_reader::asInt64(json_reader::parse(out)) != *as_int) {
            fault("signed integer round trip");
        }
    }
    if (as_uint) {
        std::string out;
        json_writer::Writer(out).integer(*as_uint);
        if (json_reader::asUint64(json_reader::parse(out)) != *as_uint) {
            fault("unsigned integer round trip");
        }
    }
    if (as_double) {
        std::string out;
        json_writer::Writer(out).floating(*as_double);
        const double back = json_reader::asDouble(json_reader::parse(out));
        if (std::memcmp(&back, &*as_double, sizeof back) != 0) {
            fault("float round trip");
        }
    }
}

void checkNumbers(const Value& value) {
    if (value.kind == Kind::number) {
        checkNumber(value);
    }
    for (const Value& item : value.items) {
        checkNumbers(item);
    }
    for (const auto& member : value.members) {
        checkNumbers(member.second);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::optional<Error> strict_error;
    const std::optional<Value> strict = tryParse(text, {}, strict_error);
    if (strict.has_value() != json_reader::isValid(text)) {
        fault("isValid disagrees with parse");
    }

    json_reader::ParseOptions allow;
    allow.allow_duplicate_members = true;
    std::optional<Error> loose_error;
    const std::optional<Value> loose = tryParse(text, allow, loose_error);
    if (strict && (!loose || !same(*strict, *loose))) {
        fault("allowing repeated names changed an accepted document");
    }
    if (loose_error == Error::DuplicateField) {
        fault("repeated names allowed, yet refused as DuplicateField");
    }
    // The strict parse stops at the first repeated name; any other error it meets earlier, so
    // the tolerant parse must meet it too.
    if (strict_error && strict_error != Error::DuplicateField && loose_error != strict_error) {
        fault("allowing repeated names changed the error");
    }
    if (loose && strict_error && strict_error != Error::DuplicateField) {
        fault("allowing repeated names accepted a malformed document");
    }

    if (strict) {
        const std::string written = writeTree(*strict);
        const Value again = json_reader::parse(written);
        if (!same(*strict, again)) {
            fault("tree changed through the writer");
        }
        if (writeTree(again) != written) {
            fault("written text is not stable");
        }
        checkNumbers(*strict);
    }

    std::string as_string;
    json_writer::Writer(as_string).string(text);
    if (json_reader::asText(json_reader::parse(as_string)) != text) {
        fault("text round trip");
    }
    return 0;
}
