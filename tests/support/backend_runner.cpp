/*
 * Runs a backend as a child process and talks HTTP to it over loopback sockets. `start()` picks a
 * port, launches the process and watches its log until it listens; after that, clients can be
 * pointed at `port()`. `HttpClient::request` is the path of one exchange: reuse or open the
 * connection, send head and body, then cut one reply out of `buffer_`, which `fill()` tops up from
 * the socket. `fd_`, `buffer_` and `close_after_` carry over between requests, so bytes past one
 * reply are kept for the next as long as the connection lasts.
 */
#include "support/backend_runner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace test_support {

// Binds with port 0, left so by `sa{}`, which makes the kernel choose a port, and reads the choice
// back with getsockname. The socket never listens or connects, so closing it leaves the port free
// for the backend.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

std::string exchangeRaw(std::uint16_t port, std::string_view request, int idle_ms) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string raw;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        pollfd p{fd, POLLIN, 0};
        char buf[16384];
        // `idle_ms` limits each wait, not the whole exchange: every chunk that arrives starts it
        // anew. The end of the stream also makes the socket readable, and recv then returns 0.
        while (::poll(&p, 1, idle_ms) == 1) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            raw.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return raw;
}

std::optional<std::string> BackendProcess::start(std::chrono::milliseconds timeout) {
    // freePort's port is free when chosen, not when the backend binds it: another test may take
    // it in between, and then a fresh one is tried.
    constexpr int kAttempts = 5;
    // One deadline for all attempts, so a retry after a lost port does not extend the caller's
    // timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int attempt = 1;; ++attempt) {
        // The previous process goes first, so that two backends do not share the database file and
        // its last output lies before `log_before`.
        process_.reset();
        port_ = freePort();
        // The log is appended to across restarts. Searching from this offset keeps an earlier
        // start's " listening on " or "AddressInUse" from being taken for this one's.
        const std::size_t log_before = log().size();
        ProcessSpec spec{.argv = {spec_.binary, "--addr", "127.0.0.1:" + std::to_string(port_),
                                  "--db", spec_.db_path},
                         .env = spec_.env,
                         .cwd = spec_.cwd,
                         .stdout_path = {},
                         .stderr_path = spec_.log_path};
        spec.argv.insert(spec.argv.end(), spec_.args.begin(), spec_.args.end());
        process_ = std::make_unique<Process>(spec);

        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(" listening on ", log_before) != std::string::npos) {
                return std::nullopt;
            }
            if (!process_->running()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Still running here means the deadline passed without the listening line. The process is
        // left alive until `kill()`, another `start()` or the destructor.
        if (process_->running()) {
            return "backend did not start: " + log();
        }
        // Only a port taken in the meantime is worth another try; an exit for another reason is
        // reported at once, and so is the fifth lost port.
        if (attempt == kAttempts || log().find("AddressInUse", log_before) == std::string::npos) {
            return "backend exited: " + log();
        }
    }
}

HttpReply HttpClient::request(std::string_view method, std::string_view path, std::string_view body,
                              bool with_length, const std::vector<std::string>& headers) {
    // The backend closes a connection that stays idle past its head deadline; a test that waits
    // longer than that between two requests must not see the old connection's end as a reply.
    if (fd_ >= 0 && peerClosed()) {
        disconnect();
    }
    if (fd_ < 0 && !connect()) {
        return {};
    }
    std::string out =
        std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (with_length) {
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    for (const std::string& header : headers) {
        out += header + "\r\n";
    }
    out += "\r\n";
    out += body;
    if (!sendAll(out)) {
        disconnect();
        return {};
    }
    // A reply to HEAD may announce the length of a body that is not sent; waiting for it would run
    // into the timeout.
    HttpReply reply = readReply(method == "HEAD");
    // After a failed read the stream may stop in the middle of a reply, so the connection is given
    // up rather than reused.
    if (reply.status < 0 || close_after_) {
        disconnect();
    }
    return reply;
}

bool HttpClient::connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        disconnect();
        return false;
    }
    // Bytes left from an earlier connection must not be read as the start of this one's first
    // reply.
    buffer_.clear();
    return true;
}

bool HttpClient::peerClosed() const {
    if (!buffer_.empty()) {
        return false;
    }
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    // A timeout of 0 looks at the socket without waiting.
    if (::poll(&p, 1, 0) <= 0) {
        return false;
    }
    char byte;
    // Readable with nothing pending means the end of the stream or an error; bytes nobody asked
    // for are left to the next reply's reader.
    return (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0 ||
           ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

void HttpClient::disconnect() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// send may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a closed
// peer into an error return instead of a SIGPIPE that would end the test program.
bool HttpClient::sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Waits for one chunk and appends it to `buffer_`. The timeout holds for each call, so a reply
// that arrives in pieces may take longer in total.
bool HttpClient::fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) {
        return false;
    }
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

HttpReply HttpClient::readReply(bool head_only) {
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) {
            return {};
        }
    }
    const std::string head = buffer_.substr(0, head_end + 4);
    HttpReply reply;
    // In "HTTP/1.1 200 OK" the status code is the three characters from index 9.
    reply.status = std::stoi(head.substr(9, 3));
    reply.head = head.substr(0, head_end + 2);
    // Matches the lower-case name followed by one space, 16 characters in all; stoul stops at the
    // CR after the digits.
    const auto at = head.find("content-length: ");
    const std::size_t length =
        at == std::string::npos || head_only ? 0 : std::stoul(head.substr(at + 16));
    close_after_ = head.find("connection: close") != std::string::npos;
    // With `head_end` 40 and a length of 5, this waits for 49 bytes and the body starts at 44.
    while (buffer_.size() < head_end + 4 + length) {
        if (!fill()) {
            return {};
        }
    }
    reply.body = buffer_.substr(head_end + 4, length);
    buffer_.erase(0, head_end + 4 + length);
    return reply;
}

} // namespace test_support
