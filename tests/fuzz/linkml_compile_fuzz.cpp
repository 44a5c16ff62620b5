// libFuzzer target for the LinkML compiler, on schemas read from the fuzzer's bytes.
// Built by the "fuzz" preset (clang). For a longer run:
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/linkml_compile_fuzz -max_total_time=120 corpus
//
// Besides memory and undefined-behaviour faults it checks that:
// - the bundle text is one valid JSON document, and every metadata text in it is valid JSON;
// - the N-Triples text has exactly `triple_count` lines, as many as the bundle has triple rows;
// - the counts match the bundle's sections.
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "ontology/linkml_interchange.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

using namespace linkml_interchange;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "linkml_compile_fuzz: %s\n", what);
    std::abort();
}

std::size_t rowsOf(const json_reader::Value& bundle, std::string_view section) {
    const json_reader::Value* rows = bundle.find(section);
    if (rows == nullptr || rows->kind != json_reader::Kind::array) {
        fail("a section is missing");
    }
    for (const json_reader::Value& row : rows->items) {
        const json_reader::Value* metadata = row.find("metadata_json");
        if (metadata == nullptr) {
            fail("a row has no metadata");
        }
        try {
            // Annotation keys may repeat inside a metadata text, as they repeat in the schema.
            json_reader::parse(json_reader::asText(*metadata), {.allow_duplicate_members = true});
        } catch (const Failure&) {
            fail("a metadata text is not valid JSON");
        }
    }
    return rows->items.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Schema schema = parseSchemaText("fuzz.yaml", text);
    const CompileResult result = compileSchema(schema, {.input_path = "fuzz.yaml",
                                                        .workspace_id = "w",
                                                        .ontology_id = "w::fuzz",
                                                        .ontology_name = std::nullopt});

    json_reader::Value bundle;
    try {
        bundle = json_reader::parse(result.bundle_json);
    } catch (const Failure&) {
        fail("the bundle is not valid JSON");
    }
    const auto lines =
        static_cast<std::size_t>(std::count(result.ntriples.begin(), result.ntriples.end(), '\n'));
    if (lines != result.triple_count || rowsOf(bundle, "ontology_triples") != lines) {
        fail("the N-Triples lines, triple rows and triple count disagree");
    }
    if (rowsOf(bundle, "ontology_entity_types") != result.entity_type_count ||
        rowsOf(bundle, "ontology_edge_types") != result.edge_type_count ||
        rowsOf(bundle, "ontology_values") != result.enum_value_count) {
        fail("a count disagrees with its section");
    }
    rowsOf(bundle, "ontology_dimensions");
    rowsOf(bundle, "ontology_namespaces");
    rowsOf(bundle, "ontologies");
    return 0;
}
