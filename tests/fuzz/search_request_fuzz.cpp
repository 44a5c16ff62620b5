// libFuzzer target for the hybrid search body: the reader and the checks made before the
// database is opened. For a longer run:
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/search_request_fuzz -max_total_time=120 corpus
//
// Every input either fails with a named error or gives a request inside the checked bounds.
#include "backend/routes/routes_search.hpp"
#include "base/errors.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        const http_app::QuellfinSearchRequest request = http_app::parseQuellfinSearchRequest(body);
        const std::string workspace = http_app::checkQuellfinSearchRequest(request);
        if (workspace.empty() || request.limit < 1 || request.limit > 1000 ||
            request.vector_weight < 0 || request.vector_weight > 1) {
            std::abort();
        }
    } catch (const Failure& failure) {
        if (errorName(failure.code()).empty()) {
            std::abort();
        }
    }
    return 0;
}
