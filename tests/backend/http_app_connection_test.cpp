// The request loop against clients that never finish: a head that does not arrive in time, a
// body that stalls or trickles, replies that are never read or read too slowly and a head with
// bare line feeds each end the connection, so that no client holds a connection slot and its
// thread for as long as it keeps the socket open; and the reply budget, which keeps what replies
// waiting for such clients hold in memory bounded.
#include "backend/server/http_app_connection.hpp"
#include "base/errors.hpp"
#include "base/growth_watch.hpp"
#include "support/test_support.hpp"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <memory>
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

std::size_t sizeInQuery(std::string_view query) {
    return static_cast<std::size_t>(std::stoull(std::string(query.substr(query.find('=') + 1))));
}

class BodyHandler final : public RequestHandler {
  public:
    Response handle(RouteRequest& request) override {
        if (request.path == "/body") {
            return Response{"text/plain", readPostBody(request, 1 << 20), 200};
        }
        if (request.path == "/bytes") {
            return Response{"text/plain", std::string(sizeInQuery(request.query), 'x'), 200};
        }
        if (request.path == "/grow") {
            // A reply gathered piece by piece, as the writers gather theirs.
            std::string body;
            const std::size_t size = sizeInQuery(request.query);
            while (body.size() < size) {
                const std::size_t piece = std::min<std::size_t>(16384, size - body.size());
                growth_watch::reserveFor(body, piece);
                body.append(piece, 'g');
                grown = body.size();
            }
            return Response{"text/plain", std::move(body), 200};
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

    // How far the last "/grow" got.
    std::atomic<std::size_t> grown{0};
};

// The request loop on one end of a socket pair, on a thread of its own; the test is the client at
// the other end.
class LoopRun {
  public:
    // With `send_buffer`, the loop's socket holds at most about that much of a reply that the
    // client has not taken yet.
    explicit LoopRun(const ConnectionTimeouts& timeouts, ReplyBudget* budget = nullptr,
                     int send_buffer = 0) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            ADD_FAILURE() << "socketpair";
            return;
        }
        if (send_buffer > 0 &&
            ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) != 0) {
            ADD_FAILURE() << "SO_SNDBUF";
        }
        client_ = fds[1];
        settings_.max_body_bytes = 1 << 20;
        settings_.timeouts = timeouts;
        settings_.reply_budget = budget;
        done_ = std::async(std::launch::async,
                           [this, fd = fds[0]] { serveConnection(fd, settings_, handler_); });
    }
    ~LoopRun() {
        // A loop that did not end by itself ends when its client goes away.
        if (client_ >= 0) {
            ::close(client_);
        }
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
    const BodyHandler& handler() const { return handler_; }
    // Closes the client's end early.
    void hangUp() {
        ::close(client_);
        client_ = -1;
    }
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

TEST(RequestLoopBounds, ABodyBelowTheWindowRateIsCutOffWithinItsWindow) {
    // Windows of 1 s that must each bring 64 KiB, the per-KiB deadline out of the way: a body
    // trickled at 32 KiB/s, which would be whole in 16 s, ends with its first window; one that
    // comes at 128 KiB/s over several windows, and a 1 MiB body sent at once, are served.
    const ConnectionTimeouts timeouts{.head = kNever,
                                      .body_stall = kNever,
                                      .body = kNever,
                                      .body_per_kib = kNever,
                                      .body_window = 1s,
                                      .body_window_min_bytes = 64 << 10};
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t piece;
        std::chrono::milliseconds interval;
        bool served;
    };
    const std::vector<Case> cases = {
        {"trickled", 512 << 10, 8 << 10, 250ms, false},
        {"steady", 256 << 10, 16 << 10, 125ms, true},
        {"at once", 1 << 20, 1 << 20, 0ms, true},
    };
    const std::string error_body = R"({"error":"ConnectionTimedOut"})";
    for (const auto& c : cases) {
        test_support::StderrCapture capture;
        LoopRun run(timeouts);
        const auto started = std::chrono::steady_clock::now();
        run.send("POST /body HTTP/1.1\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n");
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            for (std::size_t sent = 0; sent < c.size && !stop; sent += c.piece) {
                if (!run.send(std::string(std::min(c.piece, c.size - sent), 'b'))) {
                    return;
                }
                std::this_thread::sleep_for(c.interval);
            }
        });
        std::string got;
        char buf[65536];
        pollfd p{run.client(), POLLIN, 0};
        while (::poll(&p, 1, 30000) > 0) {
            const ssize_t n = ::recv(run.client(), buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
            if (got.ends_with(std::string(c.size, 'b')) || got.ends_with(error_body)) {
                break;
            }
        }
        const auto took = std::chrono::steady_clock::now() - started;
        stop = true;
        sender.join();
        if (c.served) {
            EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << c.name << got.substr(0, 200);
            EXPECT_TRUE(got.ends_with(std::string(c.size, 'b'))) << c.name;
            EXPECT_EQ(capture.take(), "") << c.name;
        } else {
            EXPECT_TRUE(got.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << c.name << got;
            EXPECT_TRUE(got.ends_with(error_body)) << c.name << got;
            // Cut off by its first window, long before the trickle would have ended; the bound
            // leaves room for a loaded machine.
            EXPECT_LT(took, 8s) << c.name;
            EXPECT_EQ(capture.take(),
                      "error(loomcore_http): request failed on /body: ConnectionTimedOut\n")
                << c.name;
        }
    }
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

// Reads what the loop sends, at most `chunk` bytes every `pause`, until `want` bytes came, the
// connection ends or the test's bound passes.
std::string readPaced(int fd, std::size_t chunk, std::chrono::milliseconds pause,
                      std::size_t want) {
    std::string got;
    std::vector<char> buf(chunk);
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            break;
        }
        got.append(buf.data(), static_cast<std::size_t>(n));
        std::this_thread::sleep_for(pause);
    }
    return got;
}

std::string textReplyHead(std::size_t size) {
    return "HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: " + std::to_string(size) +
           "\r\ncontent-type: text/plain\r\ncache-control: no-store\r\n\r\n";
}

TEST(RequestLoopBounds, AReplyTakenBelowTheSendRateIsCutOff) {
    // Every byte the client takes restarts the stall bound, so a drip never trips it; the rate
    // each send window asks for ends it. The loop's send buffer is small, so the reply moves by
    // what the client takes.
    const ConnectionTimeouts timeouts{.head = kNever,
                                      .body_stall = kNever,
                                      .send_stall = kNever,
                                      .send_window = 1s,
                                      .send_window_min_bytes = 256 << 10};
    // About 80 s at the drip's pace.
    const std::size_t size = 4 << 20;
    const std::string whole = textReplyHead(size) + std::string(size, 'x');
    struct Case {
        const char* name;
        std::size_t chunk;
        std::chrono::milliseconds pause;
        bool cut_off;
    };
    const std::vector<Case> cases = {
        // 50 KiB/s, a fifth of the rate asked for.
        {"drip", 1024, 20ms, true},
        // Several MiB/s, far above it even when the reader's sleeps stretch on a loaded machine.
        {"keeps_up", 64 << 10, 10ms, false},
    };
    for (const auto& c : cases) {
        LoopRun run(timeouts, nullptr, 16384);
        run.send("GET /bytes?n=" + std::to_string(size) + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        const std::string got = readPaced(run.client(), c.chunk, c.pause, whole.size());
        ASSERT_TRUE(run.endsWithin(kBound)) << c.name << ": the reply holds the connection";
        if (c.cut_off) {
            EXPECT_EQ(run.error(), Error::ConnectionTimedOut) << c.name;
            EXPECT_LT(got.size(), whole.size()) << c.name;
        } else {
            EXPECT_EQ(run.error(), std::nullopt) << c.name;
            EXPECT_TRUE(got == whole)
                << c.name << ": " << got.size() << " bytes of " << whole.size();
        }
    }
}

TEST(ReplyBudget, LargeRepliesLeaveTheSmallRepliesShare) {
    // 1000 bytes in all; replies above 50 bytes may hold 800 of them together.
    ReplyBudget budget(1000, 200, 50);
    ReplyBudget::Hold large(budget);
    EXPECT_TRUE(large.resize(700));
    ReplyBudget::Hold other(budget);
    EXPECT_FALSE(other.resize(101)) << "large replies past their 800 bytes";
    EXPECT_EQ(other.bytes(), 0u);
    EXPECT_TRUE(other.resize(100));
    EXPECT_EQ(budget.held(), 800u);

    std::vector<ReplyBudget::Hold> small;
    for (int i = 0; i < 4; ++i) {
        small.emplace_back(budget);
        EXPECT_TRUE(small.back().resize(50)) << i;
    }
    ReplyBudget::Hold one_more(budget);
    EXPECT_FALSE(one_more.resize(1)) << "past the total";
    EXPECT_EQ(budget.held(), 1000u);

    // Shrinking always succeeds and gives the difference back; a moved hold keeps its bytes and
    // the budget counts them once.
    EXPECT_TRUE(large.resize(600));
    EXPECT_EQ(budget.held(), 900u);
    ReplyBudget::Hold moved(std::move(large));
    EXPECT_EQ(moved.bytes(), 600u);
    EXPECT_EQ(budget.held(), 900u);
    small.clear();
    EXPECT_EQ(budget.held(), 700u);
    { ReplyBudget::Hold gone = std::move(moved); }
    EXPECT_EQ(budget.held(), 100u);
}

TEST(ReplyBudget, ABuildCountsTheGrowthOfItsLargeBuffersAheadAndStopsWithoutRoom) {
    constexpr std::size_t MiB = 1 << 20;
    ReplyBudget budget(3 * MiB + MiB / 2, 0, 64 << 10);
    // Outside a build nothing is counted.
    {
        std::string unwatched;
        growth_watch::growTo(unwatched, 8 * MiB);
    }
    EXPECT_EQ(budget.held(), 0u);
    {
        ReplyBuild build(&budget);
        {
            // Buffers of a small reply's size, however many, are not counted.
            for (int i = 0; i < 100; ++i) {
                std::string small;
                growth_watch::growTo(small, 64 << 10);
            }
        }
        EXPECT_EQ(budget.held(), 0u);
        std::string reply;
        growth_watch::growTo(reply, 60 << 10);
        EXPECT_EQ(budget.held(), 0u);
        // Past that size a buffer counts in full, a MiB step ahead.
        growth_watch::growTo(reply, MiB + MiB / 2);
        EXPECT_EQ(budget.held(), 2 * MiB);
        {
            // Every large buffer grown meanwhile counts, also one the handler has freed since.
            std::string piece;
            growth_watch::reserveFor(piece, MiB / 2);
        }
        EXPECT_EQ(budget.held(), 2 * MiB);
        growth_watch::growTo(reply, reply.capacity() + 1);
        EXPECT_EQ(budget.held(), 3 * MiB);
        {
            // The innermost build counts: here none.
            ReplyBuild inner(nullptr);
            std::string hidden;
            growth_watch::growTo(hidden, 8 * MiB);
            EXPECT_EQ(budget.held(), 3 * MiB);
        }
        // No room for the step ahead, room for the bytes.
        growth_watch::growTo(reply, reply.capacity() + MiB + MiB / 4 - 1);
        EXPECT_EQ(budget.held(), 3 * MiB + MiB / 4);
        EXPECT_TRUE(build.settle(MiB));
        EXPECT_EQ(budget.held(), MiB);
        {
            // A build that finds no room gives back what it held at once, before the error has
            // left its handler, so that replies growing beside it can go on; the buffer stays as
            // it was.
            ReplyBuild other(&budget);
            std::string second;
            growth_watch::growTo(second, 2 * MiB + MiB / 2);
            EXPECT_EQ(budget.held(), 3 * MiB + MiB / 2);
            EXPECT_EQ(test_support::errorOf([&] { growth_watch::reserveFor(second, 3 * MiB); }),
                      Error::ServerOverloaded);
            EXPECT_EQ(second.capacity(), 2 * MiB + MiB / 2);
            EXPECT_EQ(budget.held(), MiB);
        }
        EXPECT_EQ(budget.held(), MiB);
    }
    EXPECT_EQ(budget.held(), 0u);
}

TEST(ReplyBudget, AGatheringCountsAsOneBufferUntilItEnds) {
    constexpr std::size_t MiB = 1 << 20;
    ReplyBudget budget(4 * MiB, 0, 64 << 10);
    // Without a watch nothing is counted, and nothing is asked of a gathering begun without one.
    {
        const growth_watch::Gathering gathering;
        EXPECT_FALSE(growth_watch::gathering());
        growth_watch::gather(8 * MiB);
    }
    {
        ReplyBuild build(&budget);
        // Outside a gathering the pieces of a document are not counted.
        growth_watch::gather(8 * MiB);
        EXPECT_EQ(budget.held(), 0u);
        {
            const growth_watch::Gathering gathering;
            ASSERT_TRUE(growth_watch::gathering());
            // Many small pieces add up, as one buffer does, and count in full once past the
            // size of a small reply.
            for (int i = 0; i < 1000; ++i) {
                growth_watch::gather(64);
            }
            EXPECT_EQ(budget.held(), 0u);
            for (int i = 0; i < 900; ++i) {
                growth_watch::gather(1024);
            }
            EXPECT_EQ(budget.held(), MiB);
            {
                // A gathering inside another joins it, counting rows as it says while it lasts.
                EXPECT_TRUE(growth_watch::gatheringRows());
                {
                    const growth_watch::Gathering inner(growth_watch::Gathering::Rows::kept);
                    EXPECT_FALSE(growth_watch::gatheringRows());
                    growth_watch::gather(MiB);
                }
                EXPECT_TRUE(growth_watch::gatheringRows());
            }
            EXPECT_EQ(budget.held(), 2 * MiB);
            {
                // What a transient scope gathers is given back when it ends, the rest stays.
                const growth_watch::Transient held;
                growth_watch::gather(2 * MiB);
                EXPECT_EQ(budget.held(), 4 * MiB);
            }
            EXPECT_EQ(budget.held(), 2 * MiB);
            std::string reply;
            growth_watch::growTo(reply, MiB / 2);
            EXPECT_EQ(budget.held(), 3 * MiB);
        }
        // What it gathered is gone with it; the reply built from it stays counted.
        EXPECT_EQ(budget.held(), MiB);
        EXPECT_TRUE(build.settle(MiB / 2));
    }
    EXPECT_EQ(budget.held(), 0u);

    // A gathering that finds the budget held by other replies is told to come back later; one
    // that needs more than the budget could ever give is too large; either way it holds nothing
    // after.
    ReplyBudget::Hold other(budget);
    ASSERT_TRUE(other.resize(3 * MiB));
    for (const auto& [held_by_others, refusal] : {std::pair{3 * MiB, Error::ServerOverloaded},
                                                  std::pair{0 * MiB, Error::ResponseTooLarge}}) {
        ASSERT_TRUE(other.resize(held_by_others));
        ReplyBuild build(&budget);
        const growth_watch::Gathering gathering;
        growth_watch::gather(MiB / 2);
        EXPECT_EQ(test_support::errorOf([] {
                      for (int i = 0; i < 5; ++i) {
                          growth_watch::gather(MiB);
                      }
                  }),
                  refusal);
        EXPECT_EQ(budget.held(), held_by_others);
    }
}

TEST(RequestLoopBudget, NoReplyPassesTheLargestReply) {
    // At most 1,000,000 bytes a reply, in a budget with room for many such.
    constexpr std::size_t kLargest = 1'000'000;
    ReplyBudget budget(64 << 20, 0, 4 << 10, kLargest);
    const ConnectionTimeouts patient{
        .head = kNever, .body_stall = kNever, .send_stall = kNever, .send_window = kNever};
    const std::string too_large_body = R"({"error":"ResponseTooLarge"})";
    const std::string too_large =
        "HTTP/1.1 500 Internal Server Error\r\nconnection: close\r\ncontent-length: " +
        std::to_string(too_large_body.size()) +
        "\r\ncontent-type: application/json; charset=utf-8\r\ncache-control: no-store\r\n\r\n" +
        too_large_body;
    const struct {
        const char* path;
        std::size_t size;
        bool sent;
    } cases[] = {
        // A reply grown by doubling stops doubling at the largest reply, and is sent whole.
        {"/grow", kLargest, true},
        // One byte more is refused as it grows, before it has passed the bound.
        {"/grow", kLargest + 1, false},
        // A reply made in one go without asking is refused as well, none of it sent.
        {"/bytes", kLargest + 1, false},
    };
    for (const auto& c : cases) {
        const std::string request = "GET " + std::string(c.path) + "?n=" + std::to_string(c.size) +
                                    " HTTP/1.1\r\nConnection: close\r\n\r\n";
        test_support::StderrCapture capture;
        LoopRun run(patient, &budget);
        run.send(request);
        const std::string reply = run.received();
        ASSERT_TRUE(run.endsWithin(kBound)) << request;
        if (c.sent) {
            EXPECT_TRUE(reply == textReplyHead(c.size) + std::string(c.size, 'g'))
                << request << reply.substr(0, 200);
            EXPECT_EQ(capture.take(), "");
        } else {
            EXPECT_TRUE(reply == too_large) << request << reply.substr(0, 200);
            EXPECT_EQ(capture.take(), "error(loomcore_http): request failed on " +
                                          std::string(c.path) + ": ResponseTooLarge\n");
        }
        if (std::string_view(c.path) == "/grow") {
            EXPECT_LE(run.handler().grown.load(), kLargest) << request;
        }
        EXPECT_EQ(budget.held(), 0u) << request;
    }
}

TEST(RequestLoopBudget, RepliesWithoutRoomAreRefusedUntilTheHeldOneIsGone) {
    // 1 MiB for replies, 960 KiB of it for replies above 4 KiB. A client that never reads holds
    // its 600 KiB reply; the other clients are answered beside it as far as the rest allows.
    ReplyBudget budget(1 << 20, 64 << 10, 4 << 10);
    const ConnectionTimeouts patient{
        .head = kNever, .body_stall = kNever, .send_stall = kNever, .send_window = kNever};
    const std::string overloaded =
        "HTTP/1.1 503 Service Unavailable\r\nconnection: close\r\ncontent-length: "
        "29\r\ncontent-type: application/json; charset=utf-8\r\ncache-control: "
        "no-store\r\n\r\n{\"error\":\"server overloaded\"}";
    auto exchange = [&](const std::string& request) {
        LoopRun run(patient, &budget);
        run.send(request);
        std::string reply = run.received();
        EXPECT_TRUE(run.endsWithin(kBound)) << request;
        return reply;
    };

    auto holder = std::make_unique<LoopRun>(patient, &budget, 16384);
    holder->send("GET /bytes?n=614400 HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 3000 && budget.held() != 614400; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(budget.held(), 614400u);

    struct Case {
        const char* name;
        std::string request;
        std::string reply;
        std::string log;
    };
    const std::string refused_log =
        "warning(loomcore_http): refusing a reply on /bytes: the reply budget is spent\n";
    const std::vector<Case> cases = {
        {"no_room", "GET /bytes?n=409600 HTTP/1.1\r\nConnection: close\r\n\r\n", overloaded,
         refused_log},
        {"room", "GET /bytes?n=307200 HTTP/1.1\r\nConnection: close\r\n\r\n",
         textReplyHead(307200) + std::string(307200, 'x'), ""},
        {"small", "GET /bytes?n=4096 HTTP/1.1\r\nConnection: close\r\n\r\n",
         textReplyHead(4096) + std::string(4096, 'x'), ""},
        // A HEAD reply sends, and so holds, no body.
        {"head", "HEAD /bytes?n=409600 HTTP/1.1\r\nConnection: close\r\n\r\n",
         textReplyHead(409600), ""},
    };
    for (const auto& c : cases) {
        test_support::StderrCapture capture;
        const std::string reply = exchange(c.request);
        EXPECT_TRUE(reply == c.reply) << c.name << ": " << reply.substr(0, 200);
        EXPECT_EQ(capture.take(), c.log) << c.name;
        EXPECT_EQ(budget.held(), 614400u) << c.name << ": what it held is given back";
    }
    {
        // A reply gathered piece by piece stops as soon as it finds no room, long before it is
        // whole: it had 360 KiB.
        test_support::StderrCapture capture;
        LoopRun run(patient, &budget);
        run.send("GET /grow?n=8388608 HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(run.received() == overloaded);
        ASSERT_TRUE(run.endsWithin(kBound));
        EXPECT_LE(run.handler().grown.load(), std::size_t{360} << 10);
        EXPECT_EQ(capture.take(),
                  "warning(loomcore_http): refusing a reply on /grow: the reply budget is spent\n");
        EXPECT_EQ(budget.held(), 614400u);
    }

    // Once the client that held its reply is gone, the reply it lacked room for goes out.
    holder->hangUp();
    ASSERT_TRUE(holder->endsWithin(kBound));
    holder.reset();
    EXPECT_EQ(budget.held(), 0u);
    const std::string reply = exchange("GET /bytes?n=409600 HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply == textReplyHead(409600) + std::string(409600, 'x')) << reply.substr(0, 200);
}

} // namespace
} // namespace http_app_connection_test
