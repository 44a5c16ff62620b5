// The request loop against clients that never finish: a head that does not arrive in time, a
// body that stalls or trickles, replies that are never read and a head with bare line feeds each
// end the connection, so that no client holds a connection slot and its thread for as long as it
// keeps the socket open.
#include "backend/server/http_app_connection.hpp"
#include "base/errors.hpp"
#include "support/test_support.hpp"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace http_app_connection_test {
using namespace http_app;
using namespace std::chrono_literals;

namespace {

// Only a loop that waits for ever comes near it.
constexpr auto kBound = 30s;
// Long enough that only the behaviour under test can end the loop.
constexpr auto kNever = std::chrono::milliseconds(std::chrono::minutes(10));

class BodyHandler final : public RequestHandler {
  public:
    Response handle(RouteRequest& request) override {
        if (request.path == "/body") {
            return Response{"text/plain", readPostBody(request, 1 << 20), 200};
        }
        if (request.path == "/fail-once-gone") {
            // Work that ends because its client has gone, as a watched read does.
            const auto deadline = std::chrono::steady_clock::now() + kBound;
            while (!clientHungUp(request.connection->fd()) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(5ms);
            }
            raise(Error::StepFailed, "interrupted");
        }
        if (request.path == "/fail") {
            raise(Error::StepFailed);
        }
        return Response{"text/plain", "ok", 200};
    }
    bool takeOver(Connection&, const RequestHead&, std::string_view) override { return false; }
};

// The request loop on one end of a socket pair, on a thread of its own; the test is the client at
// the other end.
class LoopRun {
  public:
    explicit LoopRun(const ConnectionTimeouts& timeouts) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            ADD_FAILURE() << "socketpair";
            return;
        }
        client_ = fds[1];
        settings_.max_body_bytes = 1 << 20;
        settings_.timeouts = timeouts;
        done_ = std::async(std::launch::async,
                           [this, fd = fds[0]] { serveConnection(fd, settings_, handler_); });
    }
    ~LoopRun() {
        // A loop that did not end by itself ends when its client goes away.
        ::close(client_);
        if (done_.valid()) {
            done_.wait();
        }
    }
    LoopRun(const LoopRun&) = delete;
    LoopRun& operator=(const LoopRun&) = delete;

    // False once the loop has closed the connection.
    bool send(std::string_view bytes) {
        return ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    int client() const { return client_; }
    bool endsWithin(std::chrono::seconds bound) {
        return done_.wait_for(bound) == std::future_status::ready;
    }
    // The error the loop ended with; call once it has ended.
    std::optional<Error> error() {
        try {
            done_.get();
        } catch (const Failure& failure) {
            return failure.code();
        }
        return std::nullopt;
    }
    // What the loop wrote before it closed the connection.
    std::string received() {
        std::string out;
        char buf[4096];
        pollfd p{client_, POLLIN, 0};
        while (::poll(&p, 1, 5000) > 0) {
            const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    int client_ = -1;
    RequestLoopSettings settings_;
    BodyHandler handler_;
    std::future<void> done_;
};

const std::string kOkReply = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\ncontent-type: "
                             "text/plain\r\ncache-control: no-store\r\n\r\nok";
const std::string kTimedOutLine =
    "error(loomcore_http): failed to receive request: ConnectionTimedOut\n";

TEST(RequestLoopBounds, HeadDeadlineEndsSilentPartialAndIdleConnections) {
    struct Case {
        const char* name;
        std::string sent;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"silent", "", ""},
        {"partial_head", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", ""},
        // The deadline starts again after a reply: an idle keep-alive connection ends too.
        {"idle_after_reply", "GET / HTTP/1.1\r\n\r\n", kOkReply},
    };
    for (const auto& c : cases) {
        test_support::StderrCapture capture;
        {
            LoopRun run({200ms, kNever});
            run.send(c.sent);
            ASSERT_TRUE(run.endsWithin(kBound)) << c.name << ": the connection is never closed";
            EXPECT_EQ(run.received(), c.reply) << c.name;
        }
        EXPECT_EQ(capture.take(), kTimedOutLine) << c.name;
    }
}

TEST(RequestLoopBounds, OneDeadlineCoversAHeadSentByteByByte) {
    test_support::StderrCapture capture;
    {
        LoopRun run({300ms, kNever});
        // Every read makes progress, so only a deadline for the whole head ends this.
        std::atomic<bool> stop{false};
        std::thread trickle([&] {
            run.send("GET /");
            while (!stop && run.send("a")) {
                std::this_thread::sleep_for(50ms);
            }
        });
        const bool ended = run.endsWithin(kBound);
        stop = true;
        trickle.join();
        ASSERT_TRUE(ended) << "a trickled head holds the connection";
        EXPECT_EQ(run.received(), "");
    }
    EXPECT_EQ(capture.take(), kTimedOutLine);
}

TEST(RequestLoopBounds, StalledOrTrickledBodiesEndTheRequest) {
    // A handler reading the body answers the stall or the missed deadline as an error; an unread
    // body that the loop would drain before keeping the connection alive ends it with the reply
    // instead. A byte every 50 ms never trips the stall bound: only the body's one deadline,
    // counted from the end of the head, ends a trickle.
    const std::string error_body = R"({"error":"ConnectionTimedOut"})";
    const std::string timed_out_reply =
        "HTTP/1.1 500 Internal Server Error\r\nconnection: close\r\ncontent-length: " +
        std::to_string(error_body.size()) +
        "\r\ncontent-type: application/json; charset=utf-8\r\ncache-control: no-store\r\n\r\n" +
        error_body;
    const std::string drained_reply = "HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: "
                                      "2\r\ncontent-type: text/plain\r\ncache-control: "
                                      "no-store\r\n\r\nok";
    const std::string handler_log =
        "error(loomcore_http): request failed on /body: ConnectionTimedOut\n";
    const ConnectionTimeouts stall{.head = kNever, .body_stall = 200ms};
    const ConnectionTimeouts deadline{
        .head = kNever, .body_stall = kNever, .body = 300ms, .body_per_kib = 300ms};
    struct Case {
        const char* name;
        ConnectionTimeouts timeouts;
        std::string sent;
        bool trickle;
        std::string reply;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"handler_reads_stalled_body", stall,
         "POST /body HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false, timed_out_reply,
         handler_log},
        {"loop_drains_stalled_body", stall, "GET / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
         false, drained_reply, ""},
        {"handler_reads_trickled_body", deadline,
         "POST /body HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", true, timed_out_reply,
         handler_log},
        {"loop_drains_trickled_body", deadline, "GET / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n",
         true, drained_reply, ""},
    };
    for (const auto& c : cases) {
        test_support::StderrCapture capture;
        {
            LoopRun run(c.timeouts);
            run.send(c.sent);
            std::atomic<bool> stop{!c.trickle};
            std::thread trickle([&] {
                while (!stop && run.send("a")) {
                    std::this_thread::sleep_for(50ms);
                }
            });
            const bool ended = run.endsWithin(kBound);
            stop = true;
            trickle.join();
            ASSERT_TRUE(ended) << c.name << ": the body holds the connection";
            EXPECT_EQ(run.received(), c.reply) << c.name;
        }
        EXPECT_EQ(capture.take(), c.log) << c.name;
    }
}

TEST(RequestLoopBounds, ABodyThatKeepsComingEarnsTimeAsItArrives) {
    // 40 KiB at 10 KiB/s takes four times the deadline's base; every KiB adds a second.
    test_support::StderrCapture capture;
    LoopRun run({.head = kNever, .body_stall = kNever, .body = 1s, .body_per_kib = 1s});
    const std::size_t size = 40 * 1024;
    run.send("POST /body HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
    for (std::size_t sent = 0; sent < size; sent += 1024) {
        ASSERT_TRUE(run.send(std::string(1024, 'b')));
        std::this_thread::sleep_for(100ms);
    }
    const std::string expected = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(size) +
                                 "\r\ncontent-type: text/plain\r\ncache-control: no-store\r\n\r\n" +
                                 std::string(size, 'b');
    std::string got;
    char buf[8192];
    while (got.size() < expected.size()) {
        pollfd p{run.client(), POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) {
            break;
        }
        const ssize_t n = ::recv(run.client(), buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(capture.take(), "");
}

TEST(RequestLoopBounds, AClientThatNeverReadsItsRepliesIsCutOff) {
    // Requests keep coming, replies pile up unread until the socket's buffers are full and the
    // write blocks: the send stall ends the connection with an error for the log.
    LoopRun run({.head = kNever, .body_stall = kNever, .send_stall = 200ms});
    const std::string requests = [] {
        std::string batch;
        for (int i = 0; i < 64; ++i) {
            batch += "GET / HTTP/1.1\r\n\r\n";
        }
        return batch;
    }();
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        std::size_t at = 0; // where in the endless repetition of the batch the next byte is
        while (!stop) {
            const ssize_t n = ::send(run.client(), requests.data() + at, requests.size() - at,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                return;
            }
            if (n < 0) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            at = (at + static_cast<std::size_t>(n)) % requests.size();
        }
    });
    const bool ended = run.endsWithin(kBound);
    stop = true;
    flood.join();
    ASSERT_TRUE(ended) << "a client that never reads holds the connection";
    EXPECT_EQ(run.error(), Error::ConnectionTimedOut);
}

TEST(RequestLoopBounds, BareLineFeedHeadsEndAtOnce) {
    for (const char* sent : {"GET /health HTTP/1.1\n\n", "GET /health HTTP/1.1\n",
                             "GET / HTTP/1.1\r\nHost: 127.0.0.1\n\r\n"}) {
        test_support::StderrCapture capture;
        {
            LoopRun run({kNever, kNever});
            run.send(sent);
            ASSERT_TRUE(run.endsWithin(kBound)) << sent << ": waits for a blank line";
            EXPECT_EQ(run.received(), "") << sent;
        }
        EXPECT_EQ(capture.take(),
                  "error(loomcore_http): failed to receive request: HttpHeadersInvalid\n")
            << sent;
    }
}

TEST(RequestLoopHangUp, WorkThatFailsAfterItsClientLeftGetsNoReply) {
    {
        // The client is still there: the failure is answered (and logged).
        test_support::StderrCapture capture;
        LoopRun run({kNever, kNever});
        run.send("GET /fail HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(run.endsWithin(kBound));
        EXPECT_TRUE(run.received().starts_with("HTTP/1.1 500 ")) << "no reply";
    }
    {
        test_support::StderrCapture capture;
        {
            LoopRun run({kNever, kNever});
            run.send("GET /fail-once-gone HTTP/1.1\r\n\r\n");
            ::shutdown(run.client(), SHUT_WR);
            ASSERT_TRUE(run.endsWithin(kBound));
            EXPECT_EQ(run.received(), "");
        }
        EXPECT_EQ(capture.take(), "");
    }
}

} // namespace
} // namespace http_app_connection_test
