// The end-to-end tests' view of support/backend_runner.hpp: a backend that fails to come up fails
// the running test with its log.
#pragma once

#include "support/backend_runner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace backend_process {

using test_support::HttpClient;
using test_support::HttpReply;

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

} // namespace backend_process
