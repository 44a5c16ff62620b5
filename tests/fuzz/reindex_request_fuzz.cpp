// libFuzzer target for the reindex routes' bodies and the artifact routes' paths. The first byte
// picks what is fed: the reindex/graph body, the reindex/all body, or a path after the artifact
// prefix. For a longer run:
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target reindex_request_fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/reindex_request_fuzz -max_total_time=300 corpus
//
// Every body either fails with a named error or gives table ids that fit a signed row key; every
// extracted artifact id is a non-empty part of the path without '/', and the suffixed routes give
// back the path they were cut from.
#include "backend/routes/http_app_routes.hpp"
#include "backend/routes/routes_reindex.hpp"
#include "base/errors.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

namespace {

constexpr std::uint64_t kMaxKey = std::numeric_limits<std::int64_t>::max();

void expect(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void checkPath(std::string_view rest) {
    const std::string prefix = "/api/loomcore/quellfin/artifact/";
    const std::string path = prefix + std::string(rest);
    for (const std::string_view suffix :
         {std::string_view(), std::string_view("/events"), std::string_view("/refresh")}) {
        const auto id = http_app::artifactRouteId(path, suffix);
        if (!id) {
            continue;
        }
        expect(!id->empty() && id->find('/') == std::string_view::npos);
        expect(prefix + std::string(*id) + std::string(suffix) == path);
    }
    // Without the prefix nothing is an artifact route (the fuzzer can put the prefix in the rest).
    if (!rest.starts_with(prefix)) {
        expect(!http_app::artifactRouteId(rest, ""));
    }
}

void run(std::uint8_t pick, std::string_view input) {
    switch (pick % 3) {
    case 0: {
        const auto r = http_app::parseReindexGraphRequest(input);
        expect(!r.document_table_id || *r.document_table_id <= kMaxKey);
        break;
    }
    case 1: {
        const auto r = http_app::parseReindexAllRequest(input);
        expect(r.table_id <= kMaxKey);
        break;
    }
    default:
        checkPath(input);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        run(data[0], input);
    } catch (const Failure& failure) {
        if (errorName(failure.code()).empty()) {
            std::abort();
        }
    }
    return 0;
}
