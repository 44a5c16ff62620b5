// The real quellfin-backend for the benchmarks that go through its routes, and the fact body they
// write. QUELLFIN_BACKEND_BIN names the binary, by default the one beside this build's bench
// directory.
#pragma once

#include "bench_binary.hpp"
#include "support/backend_runner.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace bench_backend {

// A backend for the lifetime of the object, with our environment and `args`, on `db_path` or,
// when that is empty, on a fresh temporary database.
class BenchBackend {
  public:
    explicit BenchBackend(const std::string& db_path = {}, std::vector<std::string> args = {})
        : process_({.binary = bench_binary::backend(),
                    .db_path = db_path.empty() ? dir_.file("bench.sqlite") : db_path,
                    .log_path = dir_.file("backend.log"),
                    .args = std::move(args),
                    .env = test_support::inheritedEnvironment({}),
                    .cwd = {}}),
          failure_(process_.start()) {}

    // Why the backend did not come up, with its log; nullopt once it listens.
    const std::optional<std::string>& failure() const { return failure_; }
    std::uint16_t port() const { return process_.port(); }

  private:
    test_support::TempDir dir_;
    test_support::BackendProcess process_;
    std::optional<std::string> failure_;
};

// Twelve words per fact from a fixed vocabulary, so the index sees realistic term reuse.
inline std::string factContent(std::mt19937_64& rng) {
    static const std::vector<std::string> kWords = {
        "harbour",  "ledger",  "invoice", "tariff", "vessel",   "cargo",    "customs", "berth",
        "manifest", "pilot",   "anchor",  "crane",  "freight",  "quay",     "tide",    "broker",
        "storage",  "transit", "permit",  "audit",  "supplier", "contract", "delay",   "route"};
    std::string content;
    for (int i = 0; i < 12; ++i) {
        content += (i ? " " : "") + kWords[rng() % kWords.size()];
    }
    return content;
}

// The fact write body of fact `n`: its content, its source reference "ref-<n>" and facets
// {"n":<n>}.
inline std::string factBody(std::mt19937_64& rng, std::uint64_t n) {
    return R"({"schema_id":"bench","content":")" + factContent(rng) + R"(","source_ref":"ref-)" +
           std::to_string(n) + R"(","facets_json":"{\"n\":)" + std::to_string(n) + R"(}"})";
}

inline double milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Fact writes one after another on a keep-alive connection and a thread of their own until
// `stop`, each timed from its send to its reply; the first leaves `head_start` after the
// constructor, so that a request sent just before it has reached the writer.
class FactWriter {
  public:
    FactWriter(std::uint16_t port, std::uint64_t first_n,
               std::chrono::steady_clock::duration head_start,
               std::chrono::milliseconds timeout = std::chrono::minutes(15))
        : thread_([this, port, first_n, head_start, timeout] {
              test_support::HttpClient client(port, timeout);
              std::mt19937_64 rng(first_n);
              std::uint64_t n = first_n;
              std::this_thread::sleep_for(head_start);
              while (!stop_) {
                  const auto started = std::chrono::steady_clock::now();
                  if (client.post("/api/loomcore/facts/write", factBody(rng, n++)).status != 200) {
                      failed_ = true;
                      return;
                  }
                  ms_.push_back(milliseconds(std::chrono::steady_clock::now() - started));
              }
          }) {}
    ~FactWriter() {
        if (thread_.joinable()) {
            stop();
        }
    }
    FactWriter(const FactWriter&) = delete;
    FactWriter& operator=(const FactWriter&) = delete;

    // The latencies in milliseconds once the write in flight has ended; empty when a write
    // failed.
    std::vector<double> stop() {
        stop_ = true;
        thread_.join();
        return failed_ ? std::vector<double>{} : ms_;
    }

  private:
    std::atomic<bool> stop_{false};
    bool failed_ = false;
    std::vector<double> ms_;
    std::thread thread_;
};

} // namespace bench_backend
