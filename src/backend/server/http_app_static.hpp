// The dashboard's static files: which file a request path names, its content type, and reading it
// whole from the configured directory.
//
// Stateless; thread-safe.
#pragma once

#include "backend/server/http_app_reply.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace http_app {

inline constexpr std::size_t kMaxStaticFileBytes = 16u * 1024u * 1024u;

// The content type by file extension; "application/octet-stream" for anything unknown.
std::string_view mimeTypeForPath(std::string_view path) noexcept;

// The file a request path names, relative to the static directory; nothing for a path that may
// not name a file. Paths without a dot in their last segment are the dashboard's own routes and
// get its index page.
std::optional<std::string> resolveStaticPath(std::string_view path);

// The file for `path` under `static_dir`. Raises NotFound (no directory configured, a path that
// names no file, a missing file or one that is not a regular file: a FIFO, a socket, a device),
// IsDir, AccessDenied, SystemResources, StreamTooLong (more than kMaxStaticFileBytes) or
// Unexpected.
Response serveStaticFile(std::string_view static_dir, std::string_view path);

} // namespace http_app
