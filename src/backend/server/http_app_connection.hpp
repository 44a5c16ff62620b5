// One accepted connection and the request loop that serves it: request heads and bodies off the
// socket, the checks every request passes before it is routed (Expect, Upgrade, the target, Host
// and Origin, the bearer token, the query's encoding), the reply, and keeping the connection alive
// only while the next head can be found. Also the chunked body writer of streamed replies.
//
// The loop knows nothing of routes: the application hands it a `RequestHandler`.
//
// Thread-safety: a connection and its loop belong to the connection's thread; nothing here takes
// a lock or shares state between connections.
#pragma once

#include "backend/server/http_app_head.hpp"
#include "backend/server/http_app_reply.hpp"
#include "base/fd_io.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http_app {

inline constexpr std::size_t kMaxHeadBytes = 4096;

// How long a client may keep a connection without making progress. Every connection holds a slot
// and a thread, so a client that connects and then sends nothing, sends a head or a body too
// slowly, or stops reading its replies, would otherwise keep both for as long as it keeps the
// socket open. No option reaches these; tests shorten them.
struct ConnectionTimeouts {
    // A whole request head must arrive within this much time of the connection's start or of the
    // previous reply, however the client spreads its bytes.
    std::chrono::milliseconds head{10000};
    // The longest wait for the next bytes of a request body. Must be positive.
    std::chrono::milliseconds body_stall{10000};
    // A whole request body (read by a handler, or drained before the connection is kept alive)
    // must arrive by one deadline counted from the end of its head: `body` plus `body_per_kib`
    // for every KiB of it received so far. A body that keeps coming at 1 KiB/s or faster never
    // meets the deadline; one trickled a byte at a time, which never trips the stall bound,
    // meets it after about `body`.
    std::chrono::milliseconds body{10000};
    std::chrono::milliseconds body_per_kib{1000};
    // Bodies must also arrive at an average rate: of every `body_window` counted from the end of
    // the head, at least `body_window_min_bytes` must come (or the rest of the body, for one
    // smaller than that), or the body has timed out. The deadline above lets a large body take
    // its time a KiB a second, so that four trickled 1 MiB bodies would hold four slots for
    // seventeen minutes; the window's rate is the one replies must be taken at.
    std::chrono::milliseconds body_window{20000};
    std::uint64_t body_window_min_bytes = std::uint64_t{512} << 10;
    // The longest a reply's write may wait for the client to take bytes off the socket. A client
    // that never reads would otherwise block the write, and hold its slot, for ever; the
    // connection is reset when this passes.
    std::chrono::milliseconds send_stall{10000};
    // Replies must also move at an average rate: of every `send_window` that writes to the
    // connection last, the client must take at least `send_window_min_bytes`, or the connection
    // is reset as for a stall. Every byte taken restarts the stall bound, so without this a
    // client draining a few KiB now and then would keep a large reply, its memory and its slot
    // for hours. Only time spent writing counts: a stream that waits for its next event, or a
    // connection between requests, is not measured. (The first window can be met by the bytes
    // the socket buffers take, so a client below the rate is cut off within two windows.)
    std::chrono::milliseconds send_window{20000};
    std::uint64_t send_window_min_bytes = std::uint64_t{512} << 10;
};

// One accepted TCP connection: the socket and the bytes received but not yet consumed. Closes
// the socket when destroyed. Used by one thread at a time.
class Connection {
  public:
    // Takes ownership of the socket `fd`.
    explicit Connection(int fd, const ConnectionTimeouts& timeouts = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    enum class HeadResult { ok, closed, oversize, timed_out, read_failed };
    // Reads up to the end of one request head (at most kMaxHeadBytes - 1 bytes) into `head`,
    // waiting at most the head timeout; bytes after it stay buffered for the body or the next
    // request.
    HeadResult readHead(std::string& head);
    // Exactly `n` bytes of the body of the last head read. Raises EndOfStream when the peer
    // closes first, ConnectionTimedOut when no byte arrives for the body stall time or the body's
    // deadline passes, ReadFailed.
    void readExact(char* dst, std::size_t n);
    // Reads and drops `n` bytes of the body, under the same bounds; false when the peer closed,
    // stalled, missed the deadline or the read failed.
    bool discard(std::uint64_t n) noexcept;
    // Sends `head` and then `body` (one after the other on the wire, without joining them in
    // memory). Raises BrokenPipe, ConnectionResetByPeer or WriteFailed; ConnectionTimedOut when
    // the client took no byte for the send stall time or too few over a send window, after which
    // the connection is reset when closed.
    void writeAll(std::string_view head, std::string_view body = {});

    int fd() const { return fd_.get(); }

  private:
    enum class BodyWait { ready, timed_out, failed };
    // Waits until body bytes can be read, within the stall bound, the body's deadline and the
    // rate of its windows.
    BodyWait waitForBody() noexcept;

    fd_io::UniqueFd fd_;
    ConnectionTimeouts timeouts_;
    std::string pending_;
    // The end of the last head read (until one is read, the connection's start), and how much
    // of its body has been taken since.
    std::chrono::steady_clock::time_point head_end_ = std::chrono::steady_clock::now();
    std::uint64_t body_received_ = 0;
    // The body's current window: when it ends, and how much of the body had come when it began.
    std::chrono::steady_clock::time_point body_window_end_ = head_end_ + timeouts_.body_window;
    std::uint64_t body_window_start_bytes_ = 0;
    // The current send window: how much of it is left for writes to spend, and the bytes the
    // client has taken in it.
    std::chrono::steady_clock::duration send_window_left_;
    std::uint64_t send_window_taken_ = 0;
    // Set when a reply could not be delivered: unsent bytes would keep the closed socket alive.
    bool reset_on_close_ = false;
};

// Whether the client on the socket `fd` has gone: closed, reset, or shut down its sending side
// (HTTP/1.1 clients do not half-close while they wait for a reply). Does not block.
bool clientHungUp(int fd) noexcept;

// What a handler sees of one request. `path` and `query` are raw (not percent-decoded).
struct RouteRequest {
    const RequestHead& head;
    std::string_view path;
    std::string_view query;
    // Set for the artifact routes: the id taken from the path.
    std::string_view artifact_id;
    Connection* connection = nullptr;
    // Body bytes already taken off the connection; the request loop discards the rest before it
    // keeps the connection alive.
    std::uint64_t body_consumed = 0;
    bool continue_sent = false;
};

// The whole body of a POST. Sends the interim 100 reply first when the client waits for it.
// Raises BadRequest (no or zero Content-Length, chunked), RequestTooLarge (more than
// `max_body_bytes`), EndOfStream, ReadFailed and the write errors.
std::string readPostBody(RouteRequest& request, std::uint64_t max_body_bytes);

// The body of a streamed reply in the chunked transfer coding: bytes gather in a buffer of
// `buffer_bytes` and leave as one chunk when it is full or on flush. Raises the write errors.
class ChunkedStream {
  public:
    ChunkedStream(Connection& connection, std::size_t buffer_bytes);
    void write(std::string_view bytes);
    void flush();

  private:
    Connection& connection_;
    std::size_t capacity_;
    std::string buffer_;
};

// Target and query checks of the request loop.
struct Target {
    std::string_view path;
    std::string_view query;
};
std::optional<Target> parseTarget(std::string_view target);
// Raises BadRequest when a "%" is not followed by two hexadecimal digits.
void validateQueryEncoding(std::string_view query);

// Host and Origin rules.
bool isLoopbackHostHeader(std::string_view host) noexcept;
bool originMatchesHost(std::string_view origin, std::optional<std::string_view> host) noexcept;
// Length-independent-time comparison of a presented bearer credential with the token.
bool bearerMatches(std::optional<std::string_view> authorization, std::string_view token) noexcept;

// What the request loop needs of the application.
class RequestHandler {
  public:
    virtual ~RequestHandler() = default;
    // Answers one request that passed the checks, or raises the error the loop answers.
    virtual Response handle(RouteRequest& request) = 0;
    // Serves a request that takes over its connection (an event stream) and returns true; false
    // for any other path. Never raises; the loop closes the connection afterwards.
    virtual bool takeOver(Connection& connection, const RequestHead& head,
                          std::string_view path) = 0;
};

struct RequestLoopSettings {
    // While only local processes can connect, a Host naming anything else is refused.
    bool loopback_listener = true;
    // Demanded as a bearer credential by every path but "/health" when present.
    std::optional<std::string_view> api_token;
    // An unread body up to this size is drained so that the connection can stay alive.
    std::uint64_t max_body_bytes = 0;
    ConnectionTimeouts timeouts;
    // Counts every reply from before its buffers grow to the end of its send; a reply it has no
    // room for is answered 503 instead. Shared by every connection of the server; none when
    // null.
    ReplyBudget* reply_budget = nullptr;
};

// Serves every request of the connection `fd` one after another and closes it. A head that does
// not arrive in time, is malformed or too large ends the connection with a log line and no reply.
// Raises only when writing a reply failed.
void serveConnection(int fd, const RequestLoopSettings& settings, RequestHandler& handler);

} // namespace http_app
