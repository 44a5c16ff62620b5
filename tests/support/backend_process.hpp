// Helpers for the end-to-end tests that drive the real quellfin-backend: a free loopback port, the
// backend as a child process on a given database file (killable with SIGKILL and restartable on
// the same file), and a small keep-alive HTTP/1.1 client over plain sockets.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace backend_process {

using namespace std::chrono_literals;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A port nobody listens on right now: bound once by the kernel's choice and released.
inline std::uint16_t freePort() {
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

// quellfin-backend on `db_path`, started by the constructor and SIGKILLed by `kill()` or the
// destructor. Standard error goes to `log_path` (appended, so a restart keeps the history).
class Backend {
  public:
    Backend(std::string db_path, std::string log_path, std::vector<std::string> args = {},
            std::vector<std::string> env = {})
        : db_path_(std::move(db_path)), log_path_(std::move(log_path)), args_(std::move(args)),
          env_(std::move(env)) {
        start();
    }
    ~Backend() { kill(); }
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    void start() {
        port_ = freePort();
        const std::size_t log_before = log().size();
        std::vector<std::string> argv_s{QUELLFIN_BACKEND_BIN, "--addr",
                                        "127.0.0.1:" + std::to_string(port_), "--db", db_path_};
        argv_s.insert(argv_s.end(), args_.begin(), args_.end());
        std::vector<std::string> env_s{"PATH=/usr/bin:/bin"};
        env_s.insert(env_s.end(), env_.begin(), env_.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env_s) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int err = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(err, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(" listening on ", log_before) != std::string::npos) {
                return;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                ADD_FAILURE() << "backend exited: " << log();
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "backend did not start: " << log();
    }

    // SIGKILL: no chance to flush, roll back or close anything.
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    std::uint16_t port() const { return port_; }
    const std::string& dbPath() const { return db_path_; }
    std::string log() const { return readFile(log_path_); }

  private:
    std::string db_path_;
    std::string log_path_;
    std::vector<std::string> args_;
    std::vector<std::string> env_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

struct HttpReply {
    // -1: no complete reply (connection refused, closed early, or no byte for the timeout).
    int status = -1;
    std::string body;
};

// One keep-alive connection; reconnects after the server closed it (every error reply does).
class HttpClient {
  public:
    explicit HttpClient(std::uint16_t port, std::chrono::milliseconds timeout = 10000ms)
        : port_(port), timeout_(timeout) {}
    ~HttpClient() { disconnect(); }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpReply post(std::string_view path, std::string_view body) {
        return request("POST", path, body, true);
    }
    HttpReply get(std::string_view path) { return request("GET", path, {}, false); }

    HttpReply request(std::string_view method, std::string_view path, std::string_view body,
                      bool with_length) {
        if (fd_ < 0 && !connect()) {
            return {};
        }
        std::string out =
            std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (with_length) {
            out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        out += "\r\n";
        out += body;
        if (!sendAll(out)) {
            disconnect();
            return {};
        }
        HttpReply reply = readReply(method == "HEAD");
        if (reply.status < 0 || close_after_) {
            disconnect();
        }
        return reply;
    }

  private:
    bool connect() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port_);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            disconnect();
            return false;
        }
        buffer_.clear();
        return true;
    }
    void disconnect() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    bool sendAll(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool fill() {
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
    HttpReply readReply(bool head_only) {
        std::size_t head_end;
        while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                return {};
            }
        }
        const std::string head = buffer_.substr(0, head_end + 4);
        HttpReply reply;
        reply.status = std::stoi(head.substr(9, 3));
        const auto at = head.find("content-length: ");
        const std::size_t length =
            at == std::string::npos || head_only ? 0 : std::stoul(head.substr(at + 16));
        close_after_ = head.find("connection: close") != std::string::npos;
        while (buffer_.size() < head_end + 4 + length) {
            if (!fill()) {
                return {};
            }
        }
        reply.body = buffer_.substr(head_end + 4, length);
        buffer_.erase(0, head_end + 4 + length);
        return reply;
    }

    std::uint16_t port_;
    std::chrono::milliseconds timeout_;
    int fd_ = -1;
    bool close_after_ = false;
    std::string buffer_;
};

} // namespace backend_process
