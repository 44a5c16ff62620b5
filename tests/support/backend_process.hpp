// The end-to-end tests' view of support/backend_runner.hpp: a backend that fails to come up fails
// the running test with its log, and a database prepared and served the way most of those tests
// want it.
#pragma once

#include "support/backend_runner.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace backend_process {

using test_support::HttpClient;
using test_support::HttpReply;

// Our environment without what would steer the backend (QUELLFIN_*) or turn its foreign keys off,
// less the variables starting with one of `also_drop`, followed by `extra` ("NAME=value" each).
inline std::vector<std::string>
childEnvironment(const std::vector<std::string>& extra = {},
                 std::initializer_list<std::string_view> also_drop = {}) {
    std::vector<std::string> env =
        test_support::inheritedEnvironment({"QUELLFIN_", "LOOMCORE_SQLITE_FOREIGN_KEYS="});
    std::erase_if(env, [&](const std::string& entry) {
        return std::ranges::any_of(
            also_drop, [&](std::string_view prefix) { return entry.starts_with(prefix); });
    });
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Installs the schema into `db` (created when missing) with the backend's --init-only; a run that
// does not end with status 0 fails the running test with its standard error.
inline void installSchema(const std::string& db,
                          const std::vector<std::string>& env = childEnvironment()) {
    const auto outcome =
        test_support::run({.argv = {QUELLFIN_BACKEND_BIN, "--db", db, "--init-only"},
                           .env = env,
                           .cwd = {},
                           .stdout_path = {},
                           .stderr_path = {}});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
}

// A backend on a database of its own: a temporary directory (the backend's working directory, and
// where its standard error goes, "backend.stderr"), the file `db_name` in it with the schema
// installed by the constructor, and the backend on that file once the caller, having filled it,
// calls `start`. For a suite, keep one as a static of the fixture.
class ServedDatabase {
  public:
    explicit ServedDatabase(const std::string& db_name) : db_path_(dir_.file(db_name)) {
        installSchema(db_path_);
    }
    ServedDatabase(const ServedDatabase&) = delete;
    ServedDatabase& operator=(const ServedDatabase&) = delete;

    void start(std::vector<std::string> args = {},
               std::vector<std::string> env = childEnvironment()) {
        process_ = std::make_unique<test_support::BackendProcess>(
            test_support::BackendSpec{.binary = QUELLFIN_BACKEND_BIN,
                                      .db_path = db_path_,
                                      .log_path = dir_.file("backend.stderr"),
                                      .args = std::move(args),
                                      .env = std::move(env),
                                      .cwd = dir_.path().string()});
        if (const auto failure = process_->start()) {
            ADD_FAILURE() << *failure;
        }
    }

    const test_support::TempDir& dir() const { return dir_; }
    const std::string& dbPath() const { return db_path_; }
    // 0 before `start`.
    std::uint16_t port() const { return process_ ? process_->port() : 0; }
    // -1 before `start`.
    pid_t pid() const { return process_ ? process_->pid() : -1; }

  private:
    test_support::TempDir dir_;
    std::string db_path_;
    std::unique_ptr<test_support::BackendProcess> process_;
};

// quellfin-backend on `db_path`, started by the constructor and SIGKILLed by `kill()` or the
// destructor. Standard error goes to `log_path` (appended, so a restart keeps the history). The
// child's environment is only a PATH and `env`.
class Backend {
  public:
    Backend(std::string db_path, std::string log_path, std::vector<std::string> args = {},
            std::vector<std::string> env = {})
        : process_(spec(std::move(db_path), std::move(log_path), std::move(args), std::move(env))) {
        start();
    }

    void start() {
        if (const auto failure = process_.start()) {
            ADD_FAILURE() << *failure;
        }
    }
    void kill() { process_.kill(); }

    std::uint16_t port() const { return process_.port(); }
    const std::string& dbPath() const { return process_.dbPath(); }
    std::string log() const { return process_.log(); }
    pid_t pid() const { return process_.pid(); }

  private:
    static test_support::BackendSpec spec(std::string db_path, std::string log_path,
                                          std::vector<std::string> args,
                                          std::vector<std::string> env) {
        env.insert(env.begin(), "PATH=/usr/bin:/bin");
        return {.binary = QUELLFIN_BACKEND_BIN,
                .db_path = std::move(db_path),
                .log_path = std::move(log_path),
                .args = std::move(args),
                .env = std::move(env),
                .cwd = {}};
    }

    test_support::BackendProcess process_;
};

// The processor time process `pid` has spent so far (user and system, all its threads), in
// seconds, from its stat file; -1 when unreadable. Unlike the wall clock, it does not grow with
// the other work of a busy machine.
inline double processCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name in parentheses may hold spaces: the fields are counted after its end.
    const std::size_t end = line.rfind(')');
    if (end == std::string::npos) {
        return -1;
    }
    std::istringstream fields(line.substr(end + 1));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    // State is field 3 of the file, utime 14 and stime 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            user = std::stoull(field);
        } else if (i == 15) {
            system = std::stoull(field);
        }
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// "POST /api/loomcore/<route>" to 127.0.0.1 with `body` and its length, as raw request bytes.
inline std::string postRequest(std::string_view route, std::string_view body) {
    return "POST /api/loomcore/" + std::string(route) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
}

// A client that sends one request on a connection of its own and never reads the reply: it holds
// the connection until `hangUp` or its destructor closes it. A connection or send that fails
// fails the running test.
class HeldRequest {
  public:
    HeldRequest(std::uint16_t port, const std::string& request) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size())) {
            ADD_FAILURE() << "could not send " << request;
        }
    }
    ~HeldRequest() { hangUp(); }
    HeldRequest(const HeldRequest&) = delete;
    HeldRequest& operator=(const HeldRequest&) = delete;

    // The connection, for a client that reads the reply itself; -1 once hung up.
    int fd() const { return fd_; }

    void hangUp() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
};

} // namespace backend_process
