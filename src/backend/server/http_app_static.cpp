#include "backend/server/http_app_static.hpp"

#include "base/errors.hpp"
#include "base/fd_io.hpp"

#include <array>
#include <cerrno>
#include <sys/stat.h>
#include <utility>

namespace http_app {
namespace {

constexpr fd_io::FileErrors kStaticFileErrors{Error::NotFound,   Error::AccessDenied,
                                              Error::IsDir,      Error::SystemResources,
                                              Error::Unexpected, Error::StreamTooLong};

// Only regular files are served, and that is settled before the file is opened: opening a FIFO
// for reading waits for a writer, which would hold the connection's thread for good. Directories
// keep their own answer.
void requireRegularFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        raise(fd_io::fileError(err, kStaticFileErrors), path);
    }
    if (S_ISDIR(st.st_mode)) {
        raise(Error::IsDir, path);
    }
    if (!S_ISREG(st.st_mode)) {
        raise(Error::NotFound, path);
    }
}

} // namespace

std::string_view mimeTypeForPath(std::string_view path) noexcept {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "application/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
    }};
    for (const auto& [ending, type] : kTypes) {
        if (path.size() >= ending.size() && path.substr(path.size() - ending.size()) == ending) {
            return type;
        }
    }
    return "application/octet-stream";
}

std::optional<std::string> resolveStaticPath(std::string_view path) {
    // ".." anywhere is refused outright rather than normalised: no path may leave the directory.
    if (path.find("..") != std::string_view::npos || path.empty()) {
        return std::nullopt;
    }
    if (path == "/") {
        return "index.html";
    }
    if (path.front() != '/') {
        return std::nullopt;
    }
    // Client-side routes of the dashboard have no dot in their last segment.
    if (path.substr(path.rfind('/') + 1).find('.') == std::string_view::npos) {
        return "index.html";
    }
    return std::string(path.substr(1));
}

Response serveStaticFile(std::string_view static_dir, std::string_view path) {
    if (static_dir.empty()) {
        raise(Error::NotFound);
    }
    const auto relative = resolveStaticPath(path);
    if (!relative) {
        raise(Error::NotFound);
    }
    std::string joined(static_dir);
    const bool dir_slash = joined.back() == '/';
    const bool rel_slash = !relative->empty() && relative->front() == '/';
    if (dir_slash && rel_slash) {
        joined.pop_back();
    } else if (!dir_slash && !rel_slash) {
        joined += '/';
    }
    joined += *relative;
    requireRegularFile(joined);
    return Response{std::string(mimeTypeForPath(*relative)),
                    fd_io::readWholeFile(joined, kStaticFileErrors, kMaxStaticFileBytes), 200};
}

} // namespace http_app
