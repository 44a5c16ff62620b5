// libFuzzer target for the gap rules' entity filter. Built by the "fuzz" preset (clang):
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target rule_filter_fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/rule_filter_fuzz -max_total_time=300 corpus
//
// The input is a rule's metadata_json and an entity's metadata_json separated by the first NUL
// byte. Building and applying the filter either answers or raises a Failure; the answer does
// not change when asked twice, and a filter without conditions never reads the entity.
#include "base/errors.hpp"
#include "quality/graph_diagnostics.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string_view rule = input.substr(0, cut);
    const std::string_view entity =
        cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    graph_diagnostics::RuleFilter filter;
    try {
        filter = graph_diagnostics::RuleFilter::init(rule);
    } catch (const Failure&) {
        return 0;
    }
    if (!filter.hasConditions()) {
        check(filter.matches("not json at all"), "a filter without conditions matches all");
    }
    try {
        const bool first = filter.matches(entity);
        check(filter.matches(entity) == first, "same answer twice");
    } catch (const Failure&) {
        check(filter.hasConditions(), "entity read without conditions");
    }
    // A number's text form reads back as itself.
    try {
        const json_reader::Value value = json_reader::parse(entity);
        const std::optional<std::string> text = graph_diagnostics::textForm(value);
        if (text && value.kind == json_reader::Kind::number) {
            json_reader::Value again;
            again.kind = json_reader::Kind::number;
            again.text = *text;
            // Only a whole number beyond 64 bits (1e20 reads "1" and 20 zeros) loses its form,
            // and a negative zero written as a float ("-0e21" reads "-0"), which then reads as
            // the integer 0.
            const std::optional<std::string> text2 = graph_diagnostics::textForm(again);
            check(text2 == text ||
                      (!text2 && text->find('.') == std::string::npos && text->size() >= 19) ||
                      (*text == "-0" && text2 == "0"),
                  "text form of a text form");
        }
    } catch (const Failure&) {
    }
    return 0;
}
