// libFuzzer target for the mapping contract reader.
// Built by the "fuzz" preset (clang). For a longer run, seeded with the fixtures:
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target structured_import_mapping_fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/structured_import_mapping_fuzz \
//       -max_total_time=120 corpus tests/fixtures/structured_import/mapping
//
// Besides memory and undefined-behaviour faults it checks that a parsed document is either
// refused with InvalidMapping or gives a contract that agrees with the document: the workspace
// id is its "workspace_id", the edges mode one of the three, no more relations than elements;
// and that the data plane is answered for every parsed document.
#include "structured_import_fuzz.hpp"

#include "base/json_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace {

constexpr const char* kTarget = "structured_import_mapping_fuzz";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::optional<json_reader::Value> mapping;
    try {
        mapping = json_reader::parse(bytes);
    } catch (const Failure&) {
        return 0;
    }
    const std::string plane = structured_import::dataPlaneFromMappingValue(*mapping);
    const json_reader::Value* declared =
        mapping->kind == json_reader::Kind::object ? mapping->find("data_plane") : nullptr;
    if (!(declared && declared->kind == json_reader::Kind::string) && plane != "import_ready") {
        structured_import_fuzz::fault(kTarget, "a data plane from nowhere");
    }
    try {
        const structured_import::MappingContract contract =
            structured_import::mappingContractFromValue(*mapping);
        if (contract.workspace_id != mapping->find("workspace_id")->text) {
            structured_import_fuzz::fault(kTarget, "workspace id not taken from the document");
        }
        if (contract.edges_mode > structured_import::EdgesMode::merge) {
            structured_import_fuzz::fault(kTarget, "an edges mode outside the three");
        }
        const json_reader::Value* relations = mapping->find("contract_relations");
        const std::size_t available =
            relations && relations->kind == json_reader::Kind::array ? relations->items.size() : 0;
        if (contract.contract_relations.size() > available) {
            structured_import_fuzz::fault(kTarget, "more relations than elements");
        }
    } catch (const Failure& failure) {
        if (failure.code() != Error::InvalidMapping) {
            structured_import_fuzz::fault(kTarget, "an error other than InvalidMapping");
        }
    }
    return 0;
}
