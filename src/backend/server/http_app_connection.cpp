#include "backend/server/http_app_connection.hpp"

#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/logging.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

namespace http_app {
namespace {

void logReceiveFailure(std::string_view name) {
    logging::error("failed to receive request: " + std::string(name), kHttpScope);
}

// Strict dotted quad in 127.0.0.0/8.
bool isLoopbackIpv4Text(std::string_view text) {
    int parts = 0;
    int first = -1;
    while (true) {
        const auto dot = text.find('.');
        const std::string_view piece = text.substr(0, dot);
        if (piece.empty() || piece.size() > 3 || (piece.size() > 1 && piece.front() == '0')) {
            return false;
        }
        int value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        if (value > 255) {
            return false;
        }
        if (parts == 0) {
            first = value;
        }
        ++parts;
        if (dot == std::string_view::npos) {
            break;
        }
        text.remove_prefix(dot + 1);
    }
    return parts == 4 && first == 127;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(int fd, const ConnectionTimeouts& timeouts)
    : fd_(fd), timeouts_(timeouts), send_window_left_(timeouts.send_window) {
    // The body stall bound rides on the socket itself, so that every blocking read of a body
    // (whoever reads it) gives up with EAGAIN instead of waiting for ever. The head and the body
    // have deadlines of their own besides, and replies are written under a bound of their own.
    // Failing to set it only loses the bound: the connection still works, and on an accepted TCP
    // socket it does not fail.
    const auto usec =
        std::chrono::duration_cast<std::chrono::microseconds>(timeouts_.body_stall).count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(usec / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(usec % 1000000);
    (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Connection::~Connection() {
    if (!fd_.valid()) {
        return;
    }
    if (reset_on_close_) {
        // The client stopped reading: a reset drops the reply bytes still queued at once, where
        // an orderly close would keep the socket trying to deliver them.
        const linger abort{1, 0};
        (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return;
    }
    // Closing with unread request bytes in the socket makes the kernel send a reset, which can
    // destroy the reply we just wrote before the client reads it (a refused upload, say). Send
    // our FIN first and drain what is still arriving, briefly and boundedly.
    ::shutdown(fd_.get(), SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    std::size_t drained = 0;
    char scratch[16384];
    while (drained < (1u << 20)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd_.get(), POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        const ssize_t n = ::recv(fd_.get(), scratch, sizeof scratch, 0);
        if (n <= 0) {
            break;
        }
        drained += static_cast<std::size_t>(n);
    }
}

Connection::HeadResult Connection::readHead(std::string& head) {
    constexpr std::size_t limit = kMaxHeadBytes - 1;
    // One deadline for the whole head: a client trickling a byte now and then makes progress on
    // every read and would never trip a per-read bound.
    const auto deadline = std::chrono::steady_clock::now() + timeouts_.head;
    while (true) {
        if (const auto end = findHeadEnd(pending_)) {
            if (*end > limit) {
                return HeadResult::oversize;
            }
            head.assign(pending_, 0, *end);
            pending_.erase(0, *end);
            head_end_ = std::chrono::steady_clock::now();
            body_received_ = 0;
            body_window_end_ = head_end_ + timeouts_.body_window;
            body_window_start_bytes_ = 0;
            return HeadResult::ok;
        }
        if (pending_.size() >= limit) {
            return HeadResult::oversize;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            return HeadResult::timed_out;
        }
        pollfd p{fd_.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR) {
                continue; // the deadline is looked at again
            }
            return HeadResult::read_failed;
        }
        if (ready == 0) {
            return HeadResult::timed_out;
        }
        char chunk[kMaxHeadBytes];
        const ssize_t n = fd_io::readSome(fd_.get(), chunk, sizeof chunk);
        if (n < 0) {
            // A reset is the peer going away, like an orderly close.
            return errno == ECONNRESET ? HeadResult::closed : HeadResult::read_failed;
        }
        if (n == 0) {
            return HeadResult::closed;
        }
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
}

Connection::BodyWait Connection::waitForBody() noexcept {
    using Clock = std::chrono::steady_clock;
    // Allowance is earned only by bytes that arrived, so a trickle cannot buy itself time.
    const auto earned =
        timeouts_.body_per_kib *
        static_cast<std::int64_t>(std::min<std::uint64_t>(body_received_ / 1024, 1u << 30));
    const auto deadline = head_end_ + timeouts_.body + earned;
    // The stall bound counts from the last bytes, which came just before this wait.
    const auto stall_end = Clock::now() + timeouts_.body_stall;
    while (true) {
        // Bytes already waiting are taken first: only a client that has sent too little is
        // judged, not one whose bytes we were slow to read.
        pollfd waiting{fd_.get(), POLLIN, 0};
        if (::poll(&waiting, 1, 0) > 0) {
            return BodyWait::ready;
        }
        const auto now = Clock::now();
        if (now >= body_window_end_) {
            // A window that brought less than its share ends the body; the next one is counted
            // from the end of this one, so that waits between reads cannot stretch it.
            if (body_received_ - body_window_start_bytes_ < timeouts_.body_window_min_bytes) {
                return BodyWait::timed_out;
            }
            body_window_start_bytes_ = body_received_;
            body_window_end_ += timeouts_.body_window;
            continue;
        }
        if (now >= deadline || now >= stall_end) {
            return BodyWait::timed_out;
        }
        const auto until = std::min({deadline, stall_end, body_window_end_});
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        pollfd p{fd_.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, INT_MAX)));
        if (ready > 0) {
            return BodyWait::ready; // readable, closed or failed: the read tells which
        }
        if (ready < 0 && errno != EINTR) {
            return BodyWait::failed;
        }
        // Interrupted, or one of the bounds has come: the loop tells which.
    }
}

void Connection::readExact(char* dst, std::size_t n) {
    const std::size_t buffered = std::min(n, pending_.size());
    pending_.copy(dst, buffered);
    pending_.erase(0, buffered);
    body_received_ += buffered;
    std::size_t got = buffered;
    while (got < n) {
        switch (waitForBody()) {
        case BodyWait::ready:
            break;
        case BodyWait::timed_out:
            raise(Error::ConnectionTimedOut);
        case BodyWait::failed:
            raise(Error::ReadFailed);
        }
        const ssize_t r = fd_io::readSome(fd_.get(), dst + got, n - got);
        if (r < 0) {
            // EAGAIN is the receive timeout: the body stalled.
            raise(errno == EAGAIN || errno == EWOULDBLOCK ? Error::ConnectionTimedOut
                                                          : Error::ReadFailed);
        }
        if (r == 0) {
            raise(Error::EndOfStream);
        }
        got += static_cast<std::size_t>(r);
        body_received_ += static_cast<std::uint64_t>(r);
    }
}

bool Connection::discard(std::uint64_t n) noexcept {
    const std::size_t buffered =
        static_cast<std::size_t>(std::min<std::uint64_t>(n, pending_.size()));
    pending_.erase(0, buffered);
    body_received_ += buffered;
    n -= buffered;
    char scratch[16384];
    while (n > 0) {
        if (waitForBody() != BodyWait::ready) {
            return false;
        }
        const ssize_t r =
            fd_io::readSome(fd_.get(), scratch,
                            static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof scratch)));
        if (r <= 0) {
            return false;
        }
        n -= static_cast<std::uint64_t>(r);
        body_received_ += static_cast<std::uint64_t>(r);
    }
    return true;
}

void Connection::writeAll(std::string_view head, std::string_view body) {
    using Clock = std::chrono::steady_clock;
    // Non-blocking sends and a wait of our own: a blocking send with a timeout waits once more
    // for every piece the kernel takes, and the bound is meant to count from the last progress.
    const auto entered = Clock::now();
    auto stall_deadline = entered + timeouts_.send_stall;
    // The window goes on from where the last write left it.
    auto window_end = entered + send_window_left_;
    auto cutOff = [this]() {
        reset_on_close_ = true;
        raise(Error::ConnectionTimedOut);
    };
    while (!head.empty() || !body.empty()) {
        const auto now = Clock::now();
        if (now >= window_end) {
            if (send_window_taken_ < timeouts_.send_window_min_bytes) {
                cutOff(); // the client takes the reply too slowly
            }
            window_end = now + timeouts_.send_window;
            send_window_taken_ = 0;
        }
        iovec parts[2];
        std::size_t count = 0;
        for (const std::string_view part : {head, body}) {
            if (!part.empty()) {
                parts[count++] = iovec{const_cast<char*>(part.data()), part.size()};
            }
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        const ssize_t n = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            auto sent = static_cast<std::size_t>(n);
            const std::size_t from_head = std::min(sent, head.size());
            head.remove_prefix(from_head);
            body.remove_prefix(sent - from_head);
            send_window_taken_ += sent;
            stall_deadline = Clock::now() + timeouts_.send_stall;
            continue;
        }
        const int err = n < 0 ? errno : EIO;
        if (err == EINTR) {
            continue;
        }
        if (err == EAGAIN || err == EWOULDBLOCK) {
            const auto until = std::min(stall_deadline, window_end);
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{fd_.get(), POLLOUT, 0};
            if (left > 0) {
                (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
            }
            if (Clock::now() >= stall_deadline) {
                cutOff(); // the client has taken nothing for the send stall time
            }
            continue; // writable, failed, interrupted or the window's end: the loop tells
        }
        switch (err) {
        case EPIPE:
            raise(Error::BrokenPipe);
        case ECONNRESET:
            raise(Error::ConnectionResetByPeer);
        default:
            raise(Error::WriteFailed);
        }
    }
    send_window_left_ = window_end - Clock::now();
}

bool clientHungUp(int fd) noexcept {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) != 1) {
        return false;
    }
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// ---------------------------------------------------------------------------------------------
// Request bodies

std::string readPostBody(RouteRequest& request, std::uint64_t max_body_bytes) {
    const auto length = request.head.content_length;
    if (request.head.chunked || !length || *length == 0) {
        raise(Error::BadRequest);
    }
    if (*length > max_body_bytes) {
        raise(Error::RequestTooLarge);
    }
    // The interim reply goes out only now that the body is really wanted, so a client waiting
    // for it neither stalls nor sends a body nobody reads.
    if (!request.continue_sent && request.head.version == Version::Http11 &&
        request.head.header("expect").has_value()) {
        request.connection->writeAll("HTTP/1.1 100 Continue\r\n\r\n");
        request.continue_sent = true;
    }
    std::string body(static_cast<std::size_t>(*length), '\0');
    request.connection->readExact(body.data(), body.size());
    request.body_consumed = *length;
    return body;
}

// ---------------------------------------------------------------------------------------------
// Streamed bodies

ChunkedStream::ChunkedStream(Connection& connection, std::size_t buffer_bytes)
    : connection_(connection), capacity_(buffer_bytes) {
    buffer_.reserve(capacity_);
}

void ChunkedStream::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t take = std::min(capacity_ - buffer_.size(), bytes.size());
        buffer_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (buffer_.size() == capacity_) {
            flush();
        }
    }
}

void ChunkedStream::flush() {
    if (buffer_.empty()) {
        return;
    }
    char size[24];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", buffer_.size());
    std::string chunk(size, static_cast<std::size_t>(n));
    chunk += buffer_;
    chunk += "\r\n";
    buffer_.clear();
    connection_.writeAll(chunk);
}

// ---------------------------------------------------------------------------------------------
// Targets

std::optional<Target> parseTarget(std::string_view target) {
    if (target.empty()) {
        return std::nullopt;
    }
    const auto q = target.find('?');
    if (q == std::string_view::npos) {
        return Target{target, {}};
    }
    return Target{target.substr(0, q), target.substr(q + 1)};
}

void validateQueryEncoding(std::string_view query) {
    for (std::size_t i = 0; i < query.size(); ++i) {
        if (query[i] != '%') {
            continue;
        }
        if (i + 2 >= query.size() || !ascii::isHexDigit(query[i + 1]) ||
            !ascii::isHexDigit(query[i + 2])) {
            raise(Error::BadRequest);
        }
        i += 2;
    }
}

// ---------------------------------------------------------------------------------------------
// Host, Origin and token

bool isLoopbackHostHeader(std::string_view host) noexcept {
    std::string_view name = host;
    if (!name.empty() && name.front() == '[') {
        const auto close = name.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        const std::string_view rest = name.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            return false;
        }
        return name.substr(1, close - 1) == "::1";
    }
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
        name = name.substr(0, colon);
    }
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    return ascii::equalsIgnoringCase(name, "localhost") || isLoopbackIpv4Text(name);
}

bool originMatchesHost(std::string_view origin, std::optional<std::string_view> host) noexcept {
    if (!host || host->empty()) {
        return false;
    }
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (origin.size() == scheme.size() + host->size() &&
            ascii::equalsIgnoringCase(origin.substr(0, scheme.size()), scheme) &&
            ascii::equalsIgnoringCase(origin.substr(scheme.size()), *host)) {
            return true;
        }
    }
    return false;
}

bool bearerMatches(std::optional<std::string_view> authorization, std::string_view token) noexcept {
    if (!authorization || authorization->size() < 7 ||
        !ascii::equalsIgnoringCase(authorization->substr(0, 6), "Bearer") ||
        (*authorization)[6] != ' ') {
        return false;
    }
    std::string_view presented = authorization->substr(7);
    while (!presented.empty() && presented.front() == ' ') {
        presented.remove_prefix(1);
    }
    // Every byte of the token is looked at whatever the presented text holds, so the time taken
    // tells nothing about how much of a guess was right.
    volatile unsigned char diff = presented.size() == token.size() ? 0 : 1;
    for (std::size_t i = 0; i < token.size(); ++i) {
        const unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
        diff = static_cast<unsigned char>(diff | (p ^ static_cast<unsigned char>(token[i])));
    }
    return diff == 0;
}

// ---------------------------------------------------------------------------------------------
// Request loop

namespace {

bool requestOriginAllowed(const RequestLoopSettings& settings, const RequestHead& head) {
    const auto host = head.header("host");
    // While only local processes can connect, a Host naming anything else means a browser was
    // pointed here through a rebound DNS name.
    if (settings.loopback_listener && host && !isLoopbackHostHeader(*host)) {
        return false;
    }
    // Browsers send Origin on cross-site requests; a page of another site must not drive us.
    if (const auto origin = head.header("origin")) {
        return originMatchesHost(*origin, host);
    }
    return true;
}

bool requestAuthorized(const RequestLoopSettings& settings, const RequestHead& head) {
    return !settings.api_token || bearerMatches(head.header("authorization"), *settings.api_token);
}

// One request of the loop; false when the connection must close afterwards.
bool serveRequest(Connection& connection, const RequestHead& head,
                  const RequestLoopSettings& settings, RequestHandler& handler) {
    const bool head_only = head.method == Method::HEAD;
    const HeaderList json_headers{{"content-type", kJsonContentType},
                                  {"cache-control", "no-store"}};

    auto sendError = [&](int status, std::string_view message, std::string_view path,
                         std::string_view query, const HeaderList& headers) {
        connection.writeAll(formatReply(head.version, status, false,
                                        errorBody(status, message, path, query), headers,
                                        head_only));
        return false;
    };

    // Refused before anything else looks at the request: we cannot meet any expectation but
    // 100-continue, and a client that sent another one must not see its body processed.
    if (const auto expect = head.header("expect");
        expect && !ascii::equalsIgnoringCase(*expect, "100-continue")) {
        return sendError(417, "HttpExpectationFailed", {}, {}, json_headers);
    }

    if (head.method == Method::GET && head.version == Version::Http11 && head.header("upgrade")) {
        connection.writeAll(formatReply(head.version, 501, false,
                                        "websocket upgrades are not supported",
                                        {{"content-type", "text/plain; charset=utf-8"}}, false));
        return false;
    }

    const auto target = parseTarget(head.target);
    if (!target) {
        return sendError(400, "invalid request target", {}, {}, json_headers);
    }
    if (!requestOriginAllowed(settings, head)) {
        return sendError(403, "Forbidden", {}, {}, json_headers);
    }
    if (target->path != "/health" && !requestAuthorized(settings, head)) {
        HeaderList headers = json_headers;
        headers.emplace_back("www-authenticate", "Bearer");
        return sendError(401, "Unauthorized", {}, {}, headers);
    }
    try {
        validateQueryEncoding(target->query);
    } catch (const Failure&) {
        return sendError(400, "BadRequest", target->path, target->query, json_headers);
    }

    if (handler.takeOver(connection, head, target->path)) {
        return false;
    }

    RouteRequest request{head, target->path, target->query, {}, &connection, 0, false};
    Response response;
    std::optional<Error> failed;
    bool client_json = false;
    // Counts the reply against the budget from before its buffers grow to the end of its send.
    ReplyBuild build(settings.reply_budget);
    auto sendOverloaded = [&]() {
        logging::warn("refusing a reply on " + std::string(target->path) +
                          ": the reply budget is spent",
                      kHttpScope);
        connection.writeAll(
            formatReply(head.version, 503, false, kOverloadedBody, json_headers, head_only));
        return false;
    };
    try {
        response = handler.handle(request);
    } catch (const json_reader::StoredJsonRefusal& failure) {
        // A JSON text the client gave inside a member: its mistake, under the reader's own name.
        failed = failure.code();
        client_json = true;
    } catch (const Failure& failure) {
        failed = failure.code();
    } catch (const std::bad_alloc&) {
        failed = Error::OutOfMemory;
    } catch (const std::exception&) {
        failed = Error::Unexpected;
    }
    // A reply made without asking the build (a string filled in one go) is held to the same
    // bound: nothing larger is sent.
    if (!failed && !build.withinBound(response.body.size())) {
        std::string().swap(response.body);
        failed = Error::ResponseTooLarge;
    }
    if (failed) {
        // The work of a client that hung up was ended for that reason (or failed for another one
        // that nobody is left to hear): no reply.
        if (clientHungUp(connection.fd())) {
            return false;
        }
        // What the handler built is gone; the error reply is small.
        build.settle(0);
        if (*failed == Error::ServerOverloaded) {
            return sendOverloaded();
        }
        const int status = client_json ? 400 : statusForError(*failed);
        if (status == 500) {
            logging::error("request failed on " + std::string(target->path) + ": " +
                               std::string(errorName(*failed)),
                           kHttpScope);
        }
        return sendError(status, errorName(*failed), target->path, target->query, json_headers);
    }

    // The body stays counted until its last byte is sent; without room for it the client is told
    // to come back later and nothing of it is sent. A HEAD reply sends no body, so its memory
    // goes before the wait for the client.
    const std::size_t body_bytes = response.body.size();
    if (head_only) {
        // Swapped out rather than assigned: an assignment would keep the buffer.
        std::string().swap(response.body);
    }
    // What the buffer holds, not only what it carries: a reply gathered by doubling may hold up
    // to twice its length until it is sent.
    if (!build.settle(response.body.capacity())) {
        std::string().swap(response.body);
        return sendOverloaded();
    }

    // Whatever body the handler left unread must be drained before the next head can be read;
    // when that is not possible (or not worth it) the connection ends with this reply.
    bool keep_alive = head.keep_alive;
    if (keep_alive && head.chunked && request.body_consumed == 0) {
        keep_alive = false;
    }
    const std::uint64_t announced = head.content_length.value_or(0);
    const std::uint64_t unread = announced - std::min(announced, request.body_consumed);
    if (keep_alive && unread > 0) {
        // A client that expects 100-continue may never send a body we did not ask for.
        const bool expects = head.header("expect").has_value() && !request.continue_sent;
        keep_alive = !expects && unread <= settings.max_body_bytes && connection.discard(unread);
    }
    connection.writeAll(
        formatReplyHead(head.version, response.status, keep_alive, body_bytes,
                        {{"content-type", response.content_type}, {"cache-control", "no-store"}}),
        response.body);
    return keep_alive;
}

} // namespace

void serveConnection(int fd, const RequestLoopSettings& settings, RequestHandler& handler) {
    Connection connection(fd, settings.timeouts);
    std::string head_bytes;
    while (true) {
        head_bytes.clear();
        switch (connection.readHead(head_bytes)) {
        case Connection::HeadResult::ok:
            break;
        case Connection::HeadResult::closed:
            return;
        case Connection::HeadResult::oversize:
            logReceiveFailure("HttpHeadersOversize");
            return;
        case Connection::HeadResult::timed_out:
            logReceiveFailure(errorName(Error::ConnectionTimedOut));
            return;
        case Connection::HeadResult::read_failed:
            logReceiveFailure("ReadFailed");
            return;
        }
        RequestHead head;
        try {
            head = parseRequestHead(head_bytes);
        } catch (const Failure&) {
            logReceiveFailure("HttpHeadersInvalid");
            return;
        }
        if (!serveRequest(connection, head, settings, handler)) {
            return;
        }
    }
}

} // namespace http_app
