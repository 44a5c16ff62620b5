#include "backend/server/http_app_static.hpp"

#include "base/errors.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace http_app {
namespace {

Error fileError(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return Error::NotFound;
    case EISDIR:
        return Error::IsDir;
    case EACCES:
    case EPERM:
        return Error::AccessDenied;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
        return Error::SystemResources;
    default:
        return Error::Unexpected;
    }
}

std::string readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        raise(fileError(errno));
    }
    struct FdGuard {
        int fd;
        ~FdGuard() { ::close(fd); }
    } guard{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        raise(fileError(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        raise(Error::IsDir);
    }
    std::string out;
    char chunk[65536];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            raise(fileError(errno));
        }
        if (n == 0) {
            return out;
        }
        if (out.size() + static_cast<std::size_t>(n) > kMaxStaticFileBytes) {
            raise(Error::StreamTooLong);
        }
        out.append(chunk, static_cast<std::size_t>(n));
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
    return Response{std::string(mimeTypeForPath(*relative)), readWholeFile(joined), 200};
}

} // namespace http_app
