// The real quellfin-backend as a child process on a loopback port, and a small keep-alive HTTP/1.1
// client over plain sockets, for the end-to-end tests and the write benchmark. Framework-free like
// support/process.hpp: a backend that does not come up is reported by `start()`'s result.
#pragma once

#include "support/process.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// A port nobody listens on right now: bound once by the kernel's choice and released.
std::uint16_t freePort();

// Sends `request` as given on a loopback connection of its own and returns every byte the server
// sends until it closes the connection or stays silent for `idle_ms`. Empty when the connection
// or the send fails. For requests a well-behaved client would not send, and for "connection:
// close".
std::string exchangeRaw(std::uint16_t port, std::string_view request, int idle_ms = 10000);

struct BackendSpec {
    std::string binary;
    std::string db_path;
    // The backend's standard error, appended to across restarts.
    std::string log_path;
    // Given after "--addr 127.0.0.1:<port> --db <db_path>".
    std::vector<std::string> args;
    // The child's whole environment.
    std::vector<std::string> env;
    // Empty keeps ours.
    std::string cwd;
};

// One backend on one database file; it can be killed and started again on the same file (each
// start takes a new free port). The destructor kills it.
class BackendProcess {
  public:
    explicit BackendProcess(BackendSpec spec) : spec_(std::move(spec)) {}
    BackendProcess(const BackendProcess&) = delete;
    BackendProcess& operator=(const BackendProcess&) = delete;

    // Starts the backend and waits until its log says it listens: nullopt then; otherwise why
    // not, with the log so far.
    [[nodiscard]] std::optional<std::string>
    start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // SIGKILL: no chance to flush, roll back or close anything.
    void kill() { process_.reset(); }

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    const std::string& dbPath() const { return spec_.db_path; }
    std::string log() const { return readFile(spec_.log_path); }

  private:
    BackendSpec spec_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Process> process_;
};

struct HttpReply {
    // -1: no complete reply (connection refused, closed early, or no byte for the timeout).
    int status = -1;
    std::string body;
    // The status line and the header lines, each with its CRLF; the blank line is left out.
    std::string head;
};

// One keep-alive connection to 127.0.0.1, opened on first use; reconnects after the server closed
// it (every error reply does, and so does an idle connection's deadline). One request at a time.
class HttpClient {
  public:
    explicit HttpClient(std::uint16_t port,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10))
        : port_(port), timeout_(timeout) {}
    ~HttpClient() { disconnect(); }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpReply post(std::string_view path, std::string_view body) {
        return request("POST", path, body, true);
    }
    HttpReply get(std::string_view path) { return request("GET", path, {}, false); }
    // `headers` are extra header lines ("Name: value"), sent after Host and Content-Length.
    HttpReply request(std::string_view method, std::string_view path, std::string_view body,
                      bool with_length, const std::vector<std::string>& headers = {});

  private:
    bool connect();
    void disconnect();
    bool peerClosed() const;
    bool sendAll(std::string_view bytes);
    bool fill();
    HttpReply readReply(bool head_only);

    std::uint16_t port_;
    std::chrono::milliseconds timeout_;
    int fd_ = -1;
    bool close_after_ = false;
    std::string buffer_;
};

} // namespace test_support
