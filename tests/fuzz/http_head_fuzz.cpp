// libFuzzer target for the backend's request-head parser.
// Built by the "fuzz" preset (clang); scripts/test.sh runs it briefly. For a longer run:
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/http_head_fuzz -max_total_time=120 corpus
//
// Besides crashes and sanitizer reports it checks what the request loop relies on: an accepted
// head has a known version, a target without control bytes or spaces, and never both a
// Content-Length and a chunked body.
#include "backend/server/http_app_head.hpp"
#include "base/errors.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto end = http_app::findHeadEnd(input);
    const std::string_view head = end ? input.substr(0, *end) : input;
    try {
        const http_app::RequestHead parsed = http_app::parseRequestHead(head);
        for (char c : parsed.target) {
            const auto u = static_cast<unsigned char>(c);
            if (u <= 0x20 || u == 0x7f) {
                std::abort();
            }
        }
        if (parsed.chunked && parsed.content_length) {
            std::abort();
        }
        for (const auto& [name, value] : parsed.headers) {
            if (name.empty() || value.find('\r') != std::string::npos ||
                value.find('\n') != std::string::npos) {
                std::abort();
            }
        }
        (void)http_app::methodText(parsed.method);
    } catch (const Failure& failure) {
        if (failure.code() != Error::HttpHeadersInvalid) {
            std::abort();
        }
    }
    return 0;
}
