/*
 * Plays an HTTP provider on a loopback port, plain or over TLS, giving each connection at most one
 * reply. The acceptor thread hands every accepted socket to a worker of its own; `serve` there
 * reads the request, has `nextStep` log it and choose a step, and carries that step out. Script
 * position, rules, handler, request log, events and open sockets are shared between the workers
 * and the test, so they are used under `mutex_`. The destructor depends on an order: stop the
 * acceptor, wake the workers, join them, then close the listening socket.
 */
#include "support/fake_llm_provider.hpp"

#include "base/ascii.hpp"
#include "base/json_writer.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace fake_llm {

struct FakeProvider::Tls {
    SSL_CTX* context = nullptr;
    // The context is still null when SSL_CTX_new fails in the constructor, which then throws.
    ~Tls() {
        if (context != nullptr) {
            SSL_CTX_free(context);
        }
    }
};

namespace {

// One accepted connection, plain or TLS.
class Connection {
  public:
    Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    // Frees the TLS state but not the socket: `serve` still needs `fd_` for its own shutdown and
    // close.
    ~Connection() {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Bytes read, 0 at the end of the stream or on an error.
    std::size_t read(char* buffer, std::size_t size) {
        if (ssl_ != nullptr) {
            const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
            return n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, size, 0);
            // A signal that interrupts recv is not the end of the stream, so the call is repeated.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }

    // Repeats until all bytes are taken, since one call may accept only part of them.
    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = 0;
            if (ssl_ != nullptr) {
                n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
            } else {
                n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
            }
            if (n <= 0) {
                return; // the client went away; nothing to tell it
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_;
    SSL* ssl_;
};

// Reads one whole request. The result is nullopt when the stream ends before the blank line or
// before content-length bytes of body have arrived; such a request is neither logged nor answered.
std::optional<Request> readRequest(Connection& connection) {
    std::string data;
    char buffer[65536];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const std::size_t n = connection.read(buffer, sizeof buffer);
        if (n == 0) {
            return std::nullopt;
        }
        data.append(buffer, n);
    }
    Request request;
    // A view into `data`, without the blank line and the last header's CRLF. What the request
    // keeps is copied out of it.
    std::string_view head(data.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    // For "POST /v1/messages HTTP/1.1" the spaces are at 4 and 17, so the path is the 12
    // characters from index 5.
    const std::size_t first_space = request_line.find(' ');
    const std::size_t second_space = request_line.find(' ', first_space + 1);
    request.method = std::string(request_line.substr(0, first_space));
    request.path =
        std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
    std::size_t content_length = 0;
    // `line_end` is the end of the line handled last, so each round first steps over that line and
    // its CRLF. The last header has no CRLF left in the view: the find gives npos, the line is the
    // whole rest, and the loop ends after it. A line without a colon is skipped.
    while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        const std::string_view line = head.substr(0, line_end);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        if (ascii::equalsIgnoringCase(line.substr(0, colon), "content-length")) {
            content_length = std::stoull(std::string(value));
        }
    }
    // The read that completed the head may have brought part of the body along, so the body begins
    // with what is left in `data`. Without a content-length nothing more is read.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < content_length) {
        const std::size_t n = connection.read(buffer, sizeof buffer);
        if (n == 0) {
            return std::nullopt;
        }
        request.body.append(buffer, n);
    }
    return request;
}

// Waits until the client closes its side or the fake stops.
void holdSilent(int fd, const std::atomic<bool>& stopping) {
    while (!stopping.load()) {
        pollfd entry{fd, POLLIN, 0};
        // The short timeout lets the loop notice `stopping` within about 20 ms while the client is
        // quiet.
        const int ready = ::poll(&entry, 1, 20);
        if (ready > 0) {
            char byte = 0;
            // Peeking tells a closed connection, 0 or an error, from bytes that are merely
            // waiting.
            if (::recv(fd, &byte, 1, MSG_PEEK) <= 0) {
                return;
            }
            // The peeked bytes stay unread, so poll would return at once every time; the sleep
            // keeps this from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

} // namespace

// Names are compared without regard to case, and the first of several equal headers wins.
std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (ascii::equalsIgnoringCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

Step reply(int status, std::string body, HeaderList headers) {
    Step step;
    step.status = status;
    step.body = std::move(body);
    step.headers = std::move(headers);
    return step;
}

// Writes a completion with one choice. The role and content are always there, while the fields of
// `shape` appear only when set, so a test can check how a client copes without them. With none set
// and the content "hi" the result is
// {"choices":[{"message":{"role":"assistant","content":"hi"}}]}.
std::string chatCompletion(std::string_view content, const CompletionShape& shape) {
    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    if (shape.id) {
        w.key("id");
        w.string(*shape.id);
    }
    if (shape.object) {
        w.key("object");
        w.string(*shape.object);
    }
    w.key("choices");
    w.beginArray();
    w.beginObject();
    if (shape.index) {
        w.key("index");
        w.integer(*shape.index);
    }
    w.key("message");
    w.beginObject();
    w.key("role");
    w.string("assistant");
    w.key("content");
    w.string(content);
    w.endObject();
    if (shape.finish_reason) {
        w.key("finish_reason");
        w.string(*shape.finish_reason);
    }
    w.endObject();
    w.endArray();
    w.endObject();
    return out;
}

std::string openAiCompletion(std::string_view content) {
    return chatCompletion(
        content, {.id = "x", .object = "chat.completion", .index = 0, .finish_reason = "stop"});
}

// `serve` logs this step as answered and closes the connection without sending a byte.
Step closeWithoutReply() {
    Step step;
    step.action = Step::Action::close_without_reply;
    return step;
}

// `serve` keeps the connection open until the client closes it or the fake stops. No answered
// event is logged, so `maxInFlight` goes on counting the request.
Step neverReply() {
    Step step;
    step.action = Step::Action::never_reply;
    return step;
}

// Goes by the end of the path, so the prefix of the base URL does not matter. The path includes a
// query string if there is one: "/v1/messages" gets a reply, "/v1/messages?x=1" the 404.
Step cannedReply(const Request& request) {
    const std::string_view path = request.path;
    const HeaderList json = {{"content-type", "application/json"}};
    if (path.ends_with("/chat/completions")) {
        return reply(200,
                     R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}]})",
                     json);
    }
    if (path.ends_with("/messages")) {
        return reply(200, R"({"content":[{"type":"text","text":"ok"}]})", json);
    }
    if (path.ends_with(":generateContent")) {
        return reply(200, R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})", json);
    }
    if (path.ends_with("/embeddings")) {
        return reply(200, R"({"data":[{"index":0,"embedding":[0.5,1]}]})", json);
    }
    if (path.ends_with(":batchEmbedContents")) {
        return reply(200, R"({"embeddings":[{"values":[0.5,1]}]})", json);
    }
    return reply(404, R"({"error":"not found"})", json);
}

namespace {

// Lets the script constructor delegate to the one that takes `Options` in a single expression.
FakeProvider::Options scriptOnly(std::vector<Step> script) {
    FakeProvider::Options options;
    options.script = std::move(script);
    return options;
}

} // namespace

FakeProvider::FakeProvider() : FakeProvider(Options{}) {}

FakeProvider::FakeProvider(std::vector<Step> script)
    : FakeProvider(scriptOnly(std::move(script))) {}

FakeProvider::FakeProvider(Options options) : options_(std::move(options)) {
    // Done before the socket is opened, so a certificate that does not load leaves no descriptor
    // behind.
    if (options_.tls) {
        tls_ = std::make_unique<Tls>();
        tls_->context = SSL_CTX_new(TLS_server_method());
        if (tls_->context == nullptr ||
            SSL_CTX_use_certificate_file(tls_->context, options_.certificate_file.c_str(),
                                         SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_->context, options_.key_file.c_str(),
                                        SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("fake provider: cannot load the TLS certificate");
        }
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        throw std::runtime_error("fake provider: socket failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname below puts the chosen port into `address`.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("fake provider: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Comes last because the loop uses the members set above, and because a throw after this point
    // would destroy a running thread, which terminates the program.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeProvider::~FakeProvider() {
    stopping_.store(true);
    // Once the acceptor has ended nobody adds to `workers_`, so the loop below can walk it without
    // the lock.
    acceptor_.join();
    {
        // Shutting the sockets down wakes workers blocked in a read or a TLS handshake. The lock
        // must be released before the joins, since each worker takes it once more to leave
        // `open_fds_`.
        const std::lock_guard lock(mutex_);
        for (const int fd : open_fds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    for (std::thread& worker : workers_) {
        worker.join();
    }
    ::close(listen_fd_);
}

std::string FakeProvider::baseUrl() const {
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// The new script starts at its first step. The request log is kept, so request indexes go on
// counting from where they were.
void FakeProvider::setScript(std::vector<Step> script) {
    const std::lock_guard lock(mutex_);
    options_.script = std::move(script);
    next_step_ = 0;
}

void FakeProvider::setHandler(std::function<Step(const Request&)> handler) {
    const std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<Request> FakeProvider::requests() const {
    const std::lock_guard lock(mutex_);
    return log_;
}

std::size_t FakeProvider::requestCount() const {
    const std::lock_guard lock(mutex_);
    return log_.size();
}

void FakeProvider::acceptLoop() {
    while (!stopping_.load()) {
        pollfd entry{listen_fd_, POLLIN, 0};
        // The timeout bounds how long the destructor waits for this thread to see `stopping_`.
        if (::poll(&entry, 1, 20) <= 0) {
            continue;
        }
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Held over both insertions: the worker needs the same lock to remove its socket, so it
        // cannot do so before the socket is listed. Finished threads stay in `workers_` until the
        // destructor joins them.
        const std::lock_guard lock(mutex_);
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeProvider::setBodyRules(std::vector<BodyRule> rules) {
    const std::lock_guard lock(mutex_);
    rules_ = std::move(rules);
}

std::vector<Event> FakeProvider::events() const {
    const std::lock_guard lock(mutex_);
    return events_;
}

// Replays the events in order and keeps the highest number of requests open at once. For arrived
// 0, arrived 1, answered 0, arrived 2 the count goes 1, 2, 1, 2 and the result is 2. It cannot
// drop below zero, because a request's answered event follows its arrived one.
std::size_t FakeProvider::maxInFlight() const {
    const std::lock_guard lock(mutex_);
    std::size_t in_flight = 0;
    std::size_t most = 0;
    for (const Event& event : events_) {
        if (event.kind == Event::Kind::arrived) {
            most = std::max(most, ++in_flight);
        } else {
            --in_flight;
        }
    }
    return most;
}

// Logs the request and picks its step, in this order: the next unused script step, the first rule
// whose needle occurs in the body, the handler, the canned reply. With a script of two steps, the
// third request is the first to reach the rules.
std::pair<Step, std::size_t> FakeProvider::nextStep(const Request& request) {
    std::function<Step(const Request&)> handler;
    std::size_t index = 0;
    {
        const std::lock_guard lock(mutex_);
        // Index, log entry and arrived event are made under one lock, so the index is the
        // request's place in `log_` even when several arrive together.
        index = log_.size();
        log_.push_back(request);
        events_.push_back({Event::Kind::arrived, index});
        if (next_step_ < options_.script.size()) {
            return {options_.script[next_step_++], index};
        }
        for (const BodyRule& rule : rules_) {
            if (request.body.find(rule.needle) != std::string::npos) {
                return {rule.step, index};
            }
        }
        // Copied here and called after the lock is released, so a handler may itself call
        // `requests()` or `setScript()`, and a slow one does not hold up other connections.
        handler = handler_;
    }
    return {handler ? handler(request) : cannedReply(request), index};
}

void FakeProvider::answered(std::size_t index) {
    const std::lock_guard lock(mutex_);
    events_.push_back({Event::Kind::answered, index});
}

void FakeProvider::serve(int fd) {
    SSL* ssl = nullptr;
    bool usable = true;
    if (tls_) {
        ssl = SSL_new(tls_->context);
        SSL_set_fd(ssl, fd);
        // Without a completed handshake there is no request to read, so the connection is closed
        // and nothing is logged.
        usable = SSL_accept(ssl) == 1;
        // OpenSSL keeps errors in a queue per thread; what the handshake left there must not
        // colour later calls.
        ERR_clear_error();
    }
    {
        // The inner scope ends the connection, and with it the TLS state, before the socket below
        // it is closed.
        Connection connection(fd, ssl);
        if (usable) {
            if (const std::optional<Request> request = readRequest(connection)) {
                const auto [step, index] = nextStep(*request);
                // The request is logged as arrived by now, so it counts as in flight during the
                // delay. The delay applies to every action, also to closing without a reply.
                if (step.delay_ms > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(step.delay_ms));
                }
                if (step.action == Step::Action::never_reply) {
                    holdSilent(fd, stopping_);
                } else if (step.action == Step::Action::reply) {
                    std::string body = step.body;
                    // The named request header takes the place of the step's body, or an empty
                    // body if the client did not send it.
                    if (step.echo_header) {
                        body = request->header(*step.echo_header).value_or("");
                    }
                    std::string head = "HTTP/1.1 " + std::to_string(step.status) + " Fake\r\n";
                    for (const auto& [name, value] : step.headers) {
                        head += name + ": " + value + "\r\n";
                    }
                    // Taken from the final body, after a possible echo, so the length matches what
                    // is sent.
                    head += "content-length: " + std::to_string(body.size()) + "\r\n";
                    head += "connection: close\r\n\r\n";
                    // Logged before the first byte leaves, so that no later request can be
                    // seen to arrive ahead of the answer that let it start.
                    answered(index);
                    connection.write(head);
                    connection.write(body);
                } else {
                    answered(index);
                }
            }
        }
    }
    ::shutdown(fd, SHUT_RDWR);
    // Removal and close happen under one lock. Otherwise the destructor could shut down a
    // descriptor number that was already closed and given to another socket.
    const std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
    ::close(fd);
}

} // namespace fake_llm
