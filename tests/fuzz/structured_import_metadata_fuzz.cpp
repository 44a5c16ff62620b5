// libFuzzer target for the import metadata merge, which every imported fact, entity and relation
// goes through with text taken from the input files (a facets cell, an edge's metadata_json).
// Built by the "fuzz" preset (clang). For a longer run, seeded with the fixtures:
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target structured_import_metadata_fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/structured_import_metadata_fuzz \
//       -max_total_time=120 corpus tests/fixtures/structured_import/metadata
//
// Besides memory and undefined-behaviour faults it checks that the result always parses as an
// object whose first member is "source" with the tag, that the endpoints appear as asked, and
// that the members of an object input other than the three reserved ones are kept in order.
#include "structured_import_fuzz.hpp"

#include "base/json_reader.hpp"
#include "structured_import/structured_import_apply.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace {

constexpr const char* kTarget = "structured_import_metadata_fuzz";

bool reserved(std::string_view name) {
    return name == "source" || name == "source_endpoint" || name == "target_endpoint";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The first byte picks the endpoints, so that every form is reached; a tag and an endpoint
    // that are not UTF-8 exercise the byte-array form.
    const std::uint8_t selector = size > 0 ? data[0] : 0;
    const std::string_view tag = (selector & 1) != 0 ? "structured_import" : "t\xff";
    const std::string_view source = (selector & 2) != 0 ? "" : "customer:\xc3";
    const std::optional<std::string_view> target =
        (selector & 4) != 0 ? std::optional<std::string_view>("b|c") : std::nullopt;
    const std::string merged = structured_import::mergeImportMetadata(bytes, tag, source, target);

    json_reader::Value out;
    try {
        out = json_reader::parse(merged);
    } catch (const Failure&) {
        structured_import_fuzz::fault(kTarget, "the merged metadata does not parse");
    }
    if (out.kind != json_reader::Kind::object || out.members.empty() ||
        out.members.front().first != "source") {
        structured_import_fuzz::fault(kTarget, "\"source\" is not the first member");
    }
    if ((out.find("target_endpoint") != nullptr) != target.has_value()) {
        structured_import_fuzz::fault(kTarget, "target_endpoint present against the request");
    }
    std::optional<json_reader::Value> input;
    try {
        input = json_reader::parse(bytes);
    } catch (const Failure&) {
        return 0;
    }
    if (input->kind != json_reader::Kind::object) {
        return 0;
    }
    std::size_t at = 0;
    while (at < out.members.size() && reserved(out.members[at].first)) {
        ++at;
    }
    for (const auto& [name, value] : input->members) {
        if (reserved(name)) {
            continue;
        }
        if (at >= out.members.size() || out.members[at].first != name) {
            structured_import_fuzz::fault(kTarget, "a member lost or moved");
        }
        ++at;
    }
    if (at != out.members.size()) {
        structured_import_fuzz::fault(kTarget, "a member from nowhere");
    }
    return 0;
}
