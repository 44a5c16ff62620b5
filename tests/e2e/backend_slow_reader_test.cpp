// Clients that read their replies slowly: three of them ask for a large SQL reply at once and
// then take 4 KiB of it every 8 s, holding three of the backend's four connection slots. Each is
// cut off within the bound the README gives, a fourth client is served all the while, and the
// backend holds each reply once, within its reply budget.
#include "store/facet_sqlite.hpp"
#include "support/backend_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace backend_slow_reader_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 100 blobs of a million bytes: about 200 MB of reply as hex.
void writeLargeTable(const std::string& path) {
    facet_sqlite::Database db = facet_sqlite::Database::open(path);
    db.applyStandaloneSchema();
    db.exec("CREATE TABLE big(b BLOB)");
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
            "INSERT INTO big SELECT zeroblob(1000000) FROM n");
}

// The peak resident size of process `pid` in bytes, from its status file; -1 when unreadable.
long long peakResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::stoll(line.substr(6)) * 1024;
        }
    }
    return -1;
}

// A client that sends its request and then takes 4 KiB of the reply every 8 s.
class SlowReader {
  public:
    SlowReader(std::uint16_t port, const std::string& request) : connection_(port, request) {}
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;

    // Reads when its time has come, and notes when the first bytes came and when the backend
    // ended the connection (a reset, or a close after a refusal).
    void tick() {
        const auto now = Clock::now();
        if (!ended_ && !connected()) {
            ended_ = now;
        }
        if (ended_ || (first_byte_ && now - last_read_ < 8s)) {
            return;
        }
        char buf[4096];
        const ssize_t n = ::recv(connection_.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            if (!first_byte_) {
                first_byte_ = now;
                head_.assign(buf, static_cast<std::size_t>(std::min<ssize_t>(n, 12)));
            }
            last_read_ = now;
            read_ += static_cast<std::size_t>(n);
        }
    }

    std::optional<Clock::time_point> firstByte() const { return first_byte_; }
    std::optional<Clock::time_point> ended() const { return ended_; }
    std::size_t read() const { return read_; }
    const std::string& statusLine() const { return head_; }

  private:
    bool connected() const {
        tcp_info info{};
        socklen_t size = sizeof info;
        return ::getsockopt(connection_.fd(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
               info.tcpi_state == TCP_ESTABLISHED;
    }

    backend_process::HeldRequest connection_;
    std::optional<Clock::time_point> first_byte_;
    std::optional<Clock::time_point> ended_;
    Clock::time_point last_read_;
    std::size_t read_ = 0;
    std::string head_;
};

TEST(BackendSlowReaders, AreCutOffWhileOthersAreServedAndTheirRepliesStayBounded) {
    test_support::TempDir dir;
    writeLargeTable(dir.file("s.sqlite"));
    // The sanitizer's quarantine keeps freed blocks resident for a while; it is kept small so
    // that the figure is the backend's own memory.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=quarantine_size_mb=8"};
    test_support::BackendProcess backend({.binary = QUELLFIN_BACKEND_BIN,
                                          .db_path = dir.file("s.sqlite"),
                                          .log_path = dir.file("stderr.txt"),
                                          .args = {"--max-conns", "4"},
                                          .env = env,
                                          .cwd = {}});
    if (const auto failure = backend.start()) {
        FAIL() << *failure;
    }

    const std::string query = R"({"sql":"SELECT b FROM big"})";
    const std::string request = backend_process::postRequest("sql", query);
    std::array<std::unique_ptr<SlowReader>, 3> readers;
    for (auto& reader : readers) {
        reader = std::make_unique<SlowReader>(backend.port(), request);
    }

    // Meanwhile the fourth slot serves a client that reads its replies.
    test_support::HttpClient client(backend.port(), 30s);
    const std::string select_one = R"({"sql":"SELECT 1"})";
    const std::string one =
        R"({"ok":true,"columns":["1"],"rows":[[1]],"changes":0,"last_insert_rowid":0})";
    int served = 0;
    auto next_request = Clock::now();
    // Generous for a loaded machine: the replies take seconds to build under the sanitizers,
    // and each is cut off within 40 s of its start.
    const auto deadline = Clock::now() + 240s;
    auto all_ended = [&] {
        return std::ranges::all_of(readers, [](const auto& r) { return r->ended().has_value(); });
    };
    while (!all_ended() && Clock::now() < deadline) {
        for (auto& reader : readers) {
            reader->tick();
        }
        if (Clock::now() >= next_request) {
            const auto reply = client.post("/api/loomcore/sql", select_one);
            EXPECT_EQ(reply.status, 200) << backend.log();
            EXPECT_EQ(reply.body, one);
            served += reply.status == 200 ? 1 : 0;
            next_request = Clock::now() + 2s;
        }
        std::this_thread::sleep_for(250ms);
    }

    ASSERT_TRUE(all_ended()) << "slow readers still connected\n" << backend.log();
    for (const auto& reader : readers) {
        // The reply started, and its reader had taken only what it read, a few KiB, when the
        // backend gave up on it: within two send windows of 20 s, and a margin for a loaded
        // machine.
        ASSERT_TRUE(reader->firstByte().has_value()) << backend.log();
        EXPECT_EQ(reader->statusLine(), "HTTP/1.1 200");
        EXPECT_LE(*reader->ended() - *reader->firstByte(), 60s) << backend.log();
        EXPECT_LT(reader->read(), std::size_t{64} << 10);
    }
    EXPECT_GE(served, 5) << backend.log();

    // Each reply of about 200 MB held once, in a buffer of at most 240 MiB while it grows: well
    // inside the 1 GiB reply budget. Holding them twice (once as the body, once as the bytes
    // on their way out) would pass it.
    const long long peak = peakResidentBytes(backend.pid());
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, 1ll << 30) << "peak resident " << peak << " bytes";
    EXPECT_EQ(backend.log().find("request failed"), std::string::npos) << backend.log();
}

} // namespace
} // namespace backend_slow_reader_test
