// The backend's HTTP/1.1 request-head parser: turns the bytes of one request head (request line,
// header lines and the blank line) into a `RequestHead`, or refuses them.
//
// It is deliberately strict, because the head decides routing, authentication and how many body
// bytes belong to the request: one of nine known methods, HTTP/1.0 or HTTP/1.1 only, CRLF line
// ends, token header names, no obsolete line folding, no control bytes in the target or in header
// values, one Content-Length (or repeated identical ones), no Content-Length beside a
// Transfer-Encoding, "chunked" as the only transfer coding, and at most one Host header.
//
// Pure function over its input; thread-safe. Depends on nothing but the error set, so the fuzz
// target links it alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http_app {

enum class Method : std::uint8_t { GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE, PATCH };

enum class Version : std::uint8_t { Http10, Http11 };

std::string_view methodText(Method method) noexcept;
std::string_view versionText(Version version) noexcept;

struct RequestHead {
    Method method = Method::GET;
    Version version = Version::Http11;
    // Raw request target, not decoded; may be empty ("GET  HTTP/1.1").
    std::string target;
    // Header fields in arrival order; names keep their spelling, values are trimmed of spaces and
    // tabs at both ends.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> content_length;
    bool chunked = false;
    // The client asks for a persistent connection: HTTP/1.1 unless "Connection: close", HTTP/1.0
    // only with "Connection: keep-alive".
    bool keep_alive = false;

    // First header with this name (compared without regard to ASCII case).
    std::optional<std::string_view> header(std::string_view name) const;
};

// Length of the head at the front of `bytes`: up to and including the first CRLF CRLF, or up to
// and including the first line feed without a carriage return before it, which ends a malformed
// head that `parseRequestHead` refuses (a client that ends its lines that way never sends the
// blank line the reader would otherwise wait for). Nothing while neither has arrived yet.
std::optional<std::size_t> findHeadEnd(std::string_view bytes) noexcept;

// Parses one complete head (as delimited by `findHeadEnd`). Raises HttpHeadersInvalid.
RequestHead parseRequestHead(std::string_view head);

} // namespace http_app
