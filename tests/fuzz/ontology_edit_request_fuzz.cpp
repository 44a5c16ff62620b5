// libFuzzer target for the ontology write routes' bodies: the eight request parsers and the
// checks made before the writer lock. The first byte picks the route, the rest is the body. For a
// longer run:
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target ontology_edit_request_fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/ontology_edit_request_fuzz -max_total_time=300 corpus
//
// Every input either fails with a named error or gives a request that keeps what the checks
// promise: required texts present, value ids within 32 bits, positions not negative, metadata
// one JSON object, a canonical workspace id.
#include "backend/routes/routes_ontology_edit.hpp"
#include "base/errors.hpp"
#include "base/json_reader.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void expect(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void expectObject(std::string_view json) {
    expect(json_reader::parse(json).kind == json_reader::Kind::object);
}

void run(std::uint8_t route, std::string_view body) {
    namespace h = http_app;
    switch (route % 8) {
    case 0: {
        const auto r = h::parseOntologyTaxonomyDimensionRequest(body);
        h::validateOntologyTaxonomyDimensionRequest(r);
        expect(!r.ontology_id.empty() && !r.namespace_.empty() && !r.dimension.empty());
        expectObject(r.metadata_json);
        break;
    }
    case 1: {
        const auto r = h::parseOntologyTaxonomyValueRequest(body);
        h::validateOntologyTaxonomyValueRequest(r);
        expect(r.value_id >= 0 && r.value_id <= 4294967295 && !r.value.empty());
        expectObject(r.metadata_json);
        break;
    }
    case 2: {
        const auto r = h::parseOntologyEntityTypeRequest(body);
        h::validateOntologyEntityTypeRequest(r);
        expect(!r.entity_type.empty());
        expectObject(r.metadata_json);
        break;
    }
    case 3: {
        const auto r = h::parseOntologyEdgeTypeRequest(body);
        h::validateOntologyEdgeTypeRequest(r);
        expect(!r.edge_type.empty());
        expectObject(r.metadata_json);
        break;
    }
    case 4: {
        const auto r = h::parseOntologyPropertyRequest(body);
        h::validateOntologyPropertyRequest(r);
        expect(!r.name.empty() && !r.domain.empty() && !r.range.empty());
        expect(!h::studioDatatypeUri(r.range).empty());
        break;
    }
    case 5: {
        const auto r = h::parseOntologyTripleRequest(body);
        h::validateOntologyTripleRequest(r);
        expect(r.triple_index >= 0 && !r.subject.empty() && !r.predicate.empty());
        expectObject(r.metadata_json);
        break;
    }
    case 6: {
        const auto r = h::parseOntologyImportRequest(body);
        expect(!h::validateOntologyImportRequest(r).empty() && !r.input_path.empty());
        break;
    }
    default: {
        const auto r = h::parseOntologyCompileLinkmlRequest(body);
        expect(!h::validateOntologyCompileLinkmlRequest(r).empty());
        expect(!r.profile || *r.profile == "syndic");
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        run(data[0], body);
    } catch (const Failure& failure) {
        if (errorName(failure.code()).empty()) {
            std::abort();
        }
    }
    return 0;
}
