// End-to-end tests of quellfin-backend: the real binary on a loopback port with a temporary
// database, spoken to over plain sockets so that every reply byte can be compared.
#include "base/json_writer.hpp"
#include "store/facet_sqlite.hpp"
#include "store/schema_column_migrations.hpp"
#include "support/backend_runner.hpp"
#include "support/test_support.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace backend_http_test {
namespace {

using namespace std::chrono_literals;
using test_support::readFile;
using test_support::writeFile;

// The child's environment: ours without any QUELLFIN_* variable, plus `extra`.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
    // Variables of the developer's own shell with this prefix would otherwise change addresses,
    // limits or tokens and so the bytes compared below; a test that wants one passes it in
    // `extra`.
    return test_support::inheritedEnvironment({"QUELLFIN_"}, extra);
}

// What a finished run leaves behind. The status stays -1 until a real one is filled in.
struct Exit {
    int status = -1;
    std::string stderr_text;
};

// For runs that end by themselves: refused settings, --init-only, or a port already taken.
// Relative paths in `args`, such as q.sqlite, are resolved against `cwd`, so callers pass a
// temporary directory there.
Exit runToExit(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& cwd) {
    std::vector<std::string> argv{QUELLFIN_BACKEND_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto outcome = test_support::run({.argv = argv,
                                            .env = childEnvironment(env),
                                            .cwd = cwd,
                                            .stdout_path = {},
                                            .stderr_path = {}});
    return {outcome.status, outcome.err};
}

// A backend started for one test or suite, in its own temporary directory, killed when the
// object goes.
class Backend {
  public:
    // The process settings are built from dir_, so they rely on dir_ being constructed already.
    // The binary is started here as well, so a test can use port() on the next line.
    Backend(std::vector<std::string> args, std::vector<std::string> env = {})
        : process_({.binary = QUELLFIN_BACKEND_BIN,
                    .db_path = dir_.file("data/q.sqlite"),
                    .log_path = dir_.file("backend.stderr"),
                    .args = std::move(args),
                    .env = childEnvironment(env),
                    .cwd = dir_.path().string()}) {
        // A constructor cannot use the ASSERT macros, which return from the function. A failed
        // start is therefore recorded and the object still comes into being; the checks that
        // follow then fail too.
        if (const auto failure = process_.start()) {
            ADD_FAILURE() << *failure;
        }
    }
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    std::uint16_t port() const { return process_.port(); }
    pid_t pid() const { return process_.pid(); }
    const test_support::TempDir& dir() const { return dir_; }
    const std::string& dbPath() const { return process_.dbPath(); }
    std::string log() const { return process_.log(); }

    // Threads of the process right now (from /proc).
    int threads() const {
        std::istringstream in(readFile("/proc/" + std::to_string(pid()) + "/status"));
        std::string line;
        while (std::getline(in, line)) {
            // The kernel writes this line as "Threads:", a tab and the number. The prefix is 8
            // characters long, and stoi skips the tab, so "Threads:\t3" gives 3.
            if (line.rfind("Threads:", 0) == 0) {
                return std::stoi(line.substr(8));
            }
        }
        // No such line was found. A live process has at least one thread, so -1 cannot be mistaken
        // for a count.
        return -1;
    }

  private:
    // Must stay declared before process_: members are built in this order and destroyed in
    // reverse, so the directory exists before the process starts and outlasts it.
    test_support::TempDir dir_;
    test_support::BackendProcess process_;
};

// One TCP connection to the backend, closed with the object. Reads wait in poll first, so a silent
// server ends a test with a failed comparison instead of blocking it. Sends and reads report no
// errors themselves; what matters is the bytes that came back.
class Client {
  public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ADD_FAILURE() << "connect failed";
        }
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            // The kernel may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a
            // write to a closed connection into an error return; otherwise SIGPIPE would end the
            // whole test program.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return; // the server may close early; the reply tells the rest
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Everything until the server closes (or `timeout` passes without a byte).
    std::string readToClose(std::chrono::milliseconds timeout = 5000ms) {
        std::string out;
        while (true) {
            // The timeout starts again after each chunk, so it bounds the silence between bytes
            // and not the whole read.
            if (!waitReadable(timeout)) {
                // The text returned is the same whether the server closed or merely went quiet;
                // this flag is how a test tells the two apart.
                timed_out_ = true;
                return out;
            }
            char buf[8192];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero is an orderly close and a negative value an error such as a reset. Both count
            // as the end, and what came before is returned.
            if (n <= 0) {
                return out;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
    }

    // One reply: head up to the blank line plus content-length bytes (none for HEAD).
    std::string readReply(bool head_only = false) {
        std::string out;
        char c;
        // Read a byte at a time, because nothing is buffered between calls: a larger read could
        // swallow the start of the next reply when two requests were sent together.
        while (out.find("\r\n\r\n") == std::string::npos) {
            if (!waitReadable(5000ms) || ::recv(fd_, &c, 1, 0) != 1) {
                return out;
            }
            out += c;
        }
        // A reply to HEAD states the length of a body it does not carry; going on would wait 5 s
        // for bytes that do not come.
        if (head_only) {
            return out;
        }
        const auto at = out.find("content-length: ");
        // The searched text is 16 characters long, so at + 16 is the first digit, and stoul stops
        // at the carriage return: "content-length: 67\r\n" gives 67. A head without the field is
        // taken to have no body.
        std::size_t length = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
        while (length > 0) {
            if (!waitReadable(5000ms) || ::recv(fd_, &c, 1, 0) != 1) {
                return out;
            }
            out += c;
            --length;
        }
        return out;
    }

    // True when the server has closed its side (a read returns end of stream).
    bool closedByServer() {
        if (!waitReadable(5000ms)) {
            return false;
        }
        char c;
        return ::recv(fd_, &c, 1, 0) <= 0;
    }

    // Set by readToClose alone and not cleared afterwards; a readReply that gives up shows as a
    // short reply instead.
    bool timedOut() const { return timed_out_; }

  private:
    // A closed or failed connection also makes poll return a positive value, and the recv that
    // follows then reports it. A timeout of 0 asks once without waiting; a negative one would wait
    // for ever.
    bool waitReadable(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
    }
    int fd_ = -1;
    bool timed_out_ = false;
};

// One request on a connection of its own. It reads until the server closes, so the request should
// ask for that or lead to a reply that closes; on a kept-alive connection the call would last
// until the 5 s silence. An empty request just listens.
std::string exchange(std::uint16_t port, std::string_view request) {
    Client c(port);
    c.send(request);
    return c.readToClose();
}

// Ends with the blank line that closes the head, so the body follows directly. Other header blocks
// passed to reply() have to end the same way.
const std::string kJsonHeaders =
    "content-type: application/json; charset=utf-8\r\ncache-control: no-store\r\n\r\n";

// A full reply of the HTTP/1.1 request loop.
std::string reply(std::string_view status, bool close, std::string_view body,
                  std::string_view headers = kJsonHeaders, bool head_only = false) {
    // The order of the headers matters, since whole replies are compared. With head_only the
    // length still counts the body that is left out: the body "m" gives content-length: 1 either
    // way. An HTTP/1.1 connection that stays open has no connection header.
    return "HTTP/1.1 " + std::string(status) + "\r\n" + (close ? "connection: close\r\n" : "") +
           "content-length: " + std::to_string(body.size()) + "\r\n" + std::string(headers) +
           (head_only ? "" : std::string(body));
}

// The version also stands in the expected capabilities and schema status bodies below, so a new
// version has to be entered in each of them.
const std::string kHealth =
    R"({"kind":"loomcore_health","status":"ok","loomcore_version":"1.7.6"})";
const std::string kIndex = "<!doctype html><title>dash</title>\n";
const std::string kAppJs = "console.log('app');\n";

// `extra` consists of whole header lines, each with its own CRLF, because the blank line that ends
// the head comes right after it. Connection: close is what lets exchange() return without waiting
// out its timeout.
std::string get(std::string_view method, std::string_view target, std::string_view extra = "",
                std::string_view version = "HTTP/1.1") {
    return std::string(method) + " " + std::string(target) + " " + std::string(version) +
           "\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + std::string(extra) + "\r\n";
}

// ---------------------------------------------------------------------------------------------
// One backend with a static directory, shared by the read-only checks below.

class BackendHttp : public ::testing::Test {
  protected:
    // Runs once, before the first test of the fixture. The files are in place before the backend
    // starts, and the same process then serves each of these tests, so its log grows from one test
    // to the next.
    static void SetUpTestSuite() {
        static_dir_ = new test_support::TempDir();
        writeFile(static_dir_->file("index.html"), kIndex);
        writeFile(static_dir_->file("assets/app.js"), kAppJs);
        // An extension that is not served as JavaScript; StaticFiles expects
        // application/octet-stream for it.
        writeFile(static_dir_->file("a.mjs"), "m");
        // A directory whose name looks like a file with an extension. The route table expects a
        // request for it to fail with 500, where a path such as /graph/explorer gets the index
        // page.
        std::filesystem::create_directories(static_dir_->file("dir.d"));
        // Opening a FIFO for reading waits for a writer that never comes.
        ::mkfifo(static_dir_->file("pipe.txt").c_str(), 0644);
        // The trailing slash is deliberate input: the static paths below have to resolve with it
        // as well.
        backend_ = new Backend({"--static-dir", static_dir_->path().string() + "/"});
    }
    static void TearDownTestSuite() {
        // The backend goes first, while the directory it serves from still exists.
        delete backend_;
        delete static_dir_;
    }
    static std::uint16_t port() { return backend_->port(); }

    // Static because googletest builds a new fixture object for each test, while the process and
    // its directory have to last for the whole suite.
    static Backend* backend_;
    static test_support::TempDir* static_dir_;
};

Backend* BackendHttp::backend_ = nullptr;
test_support::TempDir* BackendHttp::static_dir_ = nullptr;

TEST_F(BackendHttp, HealthGetAndHeadAreByteExact) {
    // The query plays no part in the route. %41 is a well-formed escape, unlike those in
    // BadTargetsAndQueries, which are refused with 400.
    EXPECT_EQ(exchange(port(), get("GET", "/health?anything=%41")), reply("200 OK", true, kHealth));
    EXPECT_EQ(exchange(port(), get("HEAD", "/health")),
              reply("200 OK", true, kHealth, kJsonHeaders, true));
}

// libcurl is loaded when a model is first called, never at start-up: a backend that has answered
// has none of it mapped, and its start pays for none of it.
TEST_F(BackendHttp, LibcurlIsNotLoadedAtStartUp) {
    // A served request comes first, so that the mappings are read from a backend that is fully up.
    EXPECT_EQ(exchange(port(), get("GET", "/health")), reply("200 OK", true, kHealth));
    const std::string maps = readFile("/proc/" + std::to_string(backend_->pid()) + "/maps");
    // Without this check an empty or unreadable maps file would let the search for libcurl pass
    // without having looked at anything.
    ASSERT_NE(maps.find("quellfin-backend"), std::string::npos) << "maps not read";
    EXPECT_EQ(maps.find("libcurl"), std::string::npos);
}

struct RouteCase {
    const char* method;
    std::string target;
    int status;
};

TEST_F(BackendHttp, MethodAndRouteTable) {
    const std::string art = "/api/loomcore/quellfin/artifact/";
    // The method is judged before the route: a POST to an unknown API path gets 405, while a GET
    // of one falls through to the static files. Route names are compared exactly, so a trailing
    // slash or a capital letter makes another path, and that path gets the index page with 200.
    // Unknown names with an extension get 404, as do paths that climb out of the directory,
    // escaped or not.
    const std::vector<RouteCase> cases = {
        {"POST", "/health", 405},
        {"GET", "/api/loomcore/facts/write", 405},
        {"PUT", "/api/loomcore/sql", 405},
        {"DELETE", "/api/loomcore/ontology/triple", 405},
        {"POST", "/api/loomcore/no-such-route", 405},
        {"PATCH", "/index.html", 405},
        {"HEAD", "/api/loomcore/sql/write-status", 405},
        {"DELETE", "/api/loomcore/quality/convergence/run", 405},
        {"GET", art + "abc/refresh", 405},
        {"GET", "/api/loomcore/simulate", 404},
        {"POST", "/api/loomcore/simulate", 405},
        {"GET", "/api/events", 200}, // lab stream off: static fallback (index.html)
        {"POST", "/api/loomcore/events", 405},
        {"GET", "/api/loomcore/capabilities", 200},
        {"HEAD", "/api/loomcore/capabilities", 200},
        {"GET", "/api/loomcore/capabilities/", 200}, // not the route: static index
        {"GET", "/API/loomcore/capabilities", 200},  // not the route either
        {"OPTIONS", "/api/loomcore/capabilities", 405},
        {"GET", "/missing.txt", 404},
        {"GET", "/a..b.txt", 404},
        {"GET", "/../etc/passwd", 404},
        {"GET", "/%2e%2e/x.txt", 404},
        {"GET", "/dir.d", 500},
    };
    for (const auto& c : cases) {
        const std::string out = exchange(port(), get(c.method, c.target));
        // The first 12 characters are the version and the status, as in "HTTP/1.1 405". An empty
        // reply gives an empty string here and fails the comparison without throwing.
        EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status))
            << c.method << " " << c.target << "\n"
            << out;
        // These replies are the same for each route, so they are compared whole; the one to HEAD
        // comes without its body.
        if (c.status == 405) {
            EXPECT_EQ(out, reply("405 Method Not Allowed", true, R"({"error":"MethodNotAllowed"})",
                                 kJsonHeaders, std::string_view(c.method) == "HEAD"))
                << c.method << " " << c.target;
        }
    }
    EXPECT_NE(backend_->log().find("error(loomcore_http): request failed on /dir.d: IsDir"),
              std::string::npos);
}

TEST_F(BackendHttp, BadTargetsAndQueries) {
    // An escape with digits that are not hexadecimal. The reply repeats path and query as they
    // were sent, undecoded.
    EXPECT_EQ(
        exchange(port(), get("GET", "/api/loomcore/traverse?start=%zz")),
        reply(
            "400 Bad Request", true,
            R"({"ok":false,"error":{"code":"bad_request","message":"BadRequest"},"path":"/api/loomcore/traverse","query":"start=%zz"})"));
    // An escape cut off after one digit. /x is no route, yet the answer is 400 and not the index
    // page: the query is checked before the static fallback.
    EXPECT_EQ(
        exchange(port(), get("GET", "/x?a=%4")),
        reply(
            "400 Bad Request", true,
            R"({"ok":false,"error":{"code":"bad_request","message":"BadRequest"},"path":"/x","query":"a=%4"})"));
    // The byte 0xff cannot occur in UTF-8, so this path cannot be a JSON string and is written as
    // an array of its byte values: 47 for the slash, 255 for the other. The query is plain ASCII
    // and stays a string.
    EXPECT_EQ(
        exchange(port(), get("GET", "/\xff?a=%")),
        reply(
            "400 Bad Request", true,
            R"({"ok":false,"error":{"code":"bad_request","message":"BadRequest"},"path":[47,255],"query":"a=%"})"));
    // Two spaces in a row leave an empty target. The request does not ask for the connection to be
    // closed, but the error reply closes it.
    EXPECT_EQ(
        exchange(port(), "GET  HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
        reply(
            "400 Bad Request", true,
            R"({"ok":false,"error":{"code":"bad_request","message":"invalid request target"},"path":"","query":""})"));
}

TEST_F(BackendHttp, MalformedAndOversizedHeadsCloseWithoutReply) {
    // The first request holds a zero byte, so its length is given: 21 bytes up to the end of the
    // blank line. Built from the bare literal, the string would stop after "GET /a". Each entry
    // pairs a request with the error name expected in the log.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), "HttpHeadersInvalid"},
        {"GET /a\x01 HTTP/1.1\r\n\r\n", "HttpHeadersInvalid"},
        {"BREW / HTTP/1.1\r\n\r\n", "HttpHeadersInvalid"},
        {"GET / HTTP/2.0\r\n\r\n", "HttpHeadersInvalid"},
        {"GET / HTTP/1.1\r\nX: " + std::string(4096, 'a') + "\r\n\r\n", "HttpHeadersOversize"},
    };
    for (const auto& [request, name] : cases) {
        // The suite shares one backend and one log, so just the part added by this request is
        // compared. That relies on the line being written before the connection is closed.
        const std::size_t before = backend_->log().size();
        EXPECT_EQ(exchange(port(), request), "") << name;
        EXPECT_EQ(backend_->log().substr(before),
                  "error(loomcore_http): failed to receive request: " + name + "\n");
    }
    // Bare line feeds never make the CRLF CRLF the reader looks for: the head is refused as soon
    // as the first one arrives, not when a timeout runs out.
    for (const std::string request : {"GET /health HTTP/1.1\n\n", "GET /health HTTP/1.1\n"}) {
        const std::size_t before = backend_->log().size();
        // Not exchange(), because an empty result alone would not show whether the backend closed
        // the connection or the read ran out of time.
        Client c(port());
        c.send(request);
        EXPECT_EQ(c.readToClose(), "");
        EXPECT_FALSE(c.timedOut()) << "the backend waited for more of " << request;
        EXPECT_EQ(backend_->log().substr(before),
                  "error(loomcore_http): failed to receive request: HttpHeadersInvalid\n");
    }
    // The largest head that fits is still served.
    std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX: ";
    // Fills the head up to exactly 4095 bytes. The text so far has 61 and the closing CRLF CRLF
    // takes 4, so 4030 letters are added. Another fixed header above changes the number of letters
    // but not the total.
    head += std::string(4095 - head.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(head.size(), 4095u);
    EXPECT_EQ(exchange(port(), head), reply("200 OK", true, kHealth));
}

TEST_F(BackendHttp, UpgradeAndExpectationReplies) {
    // Written out in full because this reply is plain text and has no cache-control header, so
    // reply() with its defaults does not fit.
    EXPECT_EQ(
        exchange(port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\n\r\n"),
        "HTTP/1.1 501 Not Implemented\r\nconnection: close\r\ncontent-length: 36\r\n"
        "content-type: text/plain; charset=utf-8\r\n\r\nwebsocket upgrades are not supported");
    // The Upgrade header on a POST is ignored.
    EXPECT_EQ(exchange(port(), get("POST", "/health", "Upgrade: websocket\r\n")).substr(0, 12),
              "HTTP/1.1 405");
    // An expectation other than 100-continue is refused, even on a route that would otherwise
    // answer.
    EXPECT_EQ(exchange(port(), get("GET", "/health", "Expect: something-else\r\n")),
              reply("417 Expectation Failed", true, R"({"error":"HttpExpectationFailed"})"));
    // The whole output is compared, so this also shows that no interim "100 Continue" precedes the
    // reply to a request without a body.
    EXPECT_EQ(exchange(port(), get("GET", "/health", "Expect: 100-continue\r\n")),
              reply("200 OK", true, kHealth));
}

TEST_F(BackendHttp, KeepAliveForHttp11AndHttp10) {
    {
        Client c(port());
        const std::string plain = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // A GET with a body: the body is drained so the next head is read correctly.
        c.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello" + plain);
        // Both requests went out in one send. If the 5 bytes of "hello" were left unread, the
        // second head would begin with "helloGET" and be refused.
        EXPECT_EQ(c.readReply(), reply("200 OK", false, kHealth));
        EXPECT_EQ(c.readReply(), reply("200 OK", false, kHealth));
        c.send("HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(c.readReply(true), reply("200 OK", false, kHealth, kJsonHeaders, true));
        // An error reply ends the connection.
        c.send("GET /nope.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // The client did not ask for a close, yet the reply announces one. The check after it
        // makes sure that the server ended the connection and the read did not just run out of
        // time.
        EXPECT_EQ(c.readToClose(), reply("404 Not Found", true, R"({"error":"NotFound"})"));
        EXPECT_FALSE(c.timedOut());
    }
    {
        // HTTP/1.0 closes after one reply unless the client asks otherwise, and no connection
        // header says so. The reply also carries the version of the request, so it is put together
        // by hand.
        Client c(port());
        c.send("GET /health HTTP/1.0\r\n\r\n");
        EXPECT_EQ(c.readToClose(),
                  "HTTP/1.0 200 OK\r\ncontent-length: " + std::to_string(kHealth.size()) + "\r\n" +
                      kJsonHeaders + kHealth);
        EXPECT_FALSE(c.timedOut());
    }
    {
        // An HTTP/1.0 client that asks for keep-alive is told that it was granted. The second
        // round on the same socket proves that the connection really stayed open.
        Client c(port());
        const std::string keep = "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
        const std::string expected =
            "HTTP/1.0 200 OK\r\nconnection: keep-alive\r\ncontent-length: " +
            std::to_string(kHealth.size()) + "\r\n" + kJsonHeaders + kHealth;
        c.send(keep);
        EXPECT_EQ(c.readReply(), expected);
        c.send(keep);
        EXPECT_EQ(c.readReply(), expected);
    }
}

TEST_F(BackendHttp, ErrorReplyClosesTheConnection) {
    // Two requests are sent at once, the first for a missing file. The second must go unanswered:
    // the bytes up to the close are the 404 and nothing else.
    Client c(port());
    c.send("GET /nope.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /health HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.readToClose(), reply("404 Not Found", true, R"({"error":"NotFound"})"));
    EXPECT_FALSE(c.timedOut());
}

TEST_F(BackendHttp, StaticFiles) {
    const std::string html =
        "content-type: text/html; charset=utf-8\r\ncache-control: no-store\r\n\r\n";
    // Paths without a file behind them that a page's own navigation might use, together with a
    // directory and an unknown API path with a query. A GET of each gets the index page.
    for (const char* target :
         {"/", "/graph/explorer", "/assets/", "/api/loomcore/no-such-route?x=1"}) {
        EXPECT_EQ(exchange(port(), get("GET", target)), reply("200 OK", true, kIndex, html))
            << target;
    }
    EXPECT_EQ(exchange(port(), get("HEAD", "/index.html")),
              reply("200 OK", true, kIndex, html, true));
    // The doubled slash is resolved as a single one.
    EXPECT_EQ(exchange(port(), get("GET", "//assets/app.js")),
              reply("200 OK", true, kAppJs,
                    "content-type: application/javascript; charset=utf-8\r\ncache-control: "
                    "no-store\r\n\r\n"));
    EXPECT_EQ(exchange(port(), get("GET", "/a.mjs")),
              reply("200 OK", true, "m",
                    "content-type: application/octet-stream\r\ncache-control: no-store\r\n\r\n"));
    EXPECT_EQ(exchange(port(), get("GET", "/../etc/passwd")),
              reply("404 Not Found", true, R"({"error":"NotFound"})"));
    // Only regular files are served; anything else is answered like a missing file.
    Client fifo(port());
    fifo.send(get("GET", "/pipe.txt"));
    EXPECT_EQ(fifo.readToClose(), reply("404 Not Found", true, R"({"error":"NotFound"})"));
    EXPECT_FALSE(fifo.timedOut()) << "a FIFO in the static directory holds the request";
}

TEST_F(BackendHttp, Capabilities) {
    // Compared as text, so the order of the keys counts as much as their values. A feature added
    // to the backend has to be added here in the same place.
    const std::string body =
        R"({"kind":"loomcore_capabilities","loomcore_version":"1.7.6","features":{"graph_diagnostics":true,"graph_gap_rules":true,"graph_gap_rules_import":true,"graph_gap_rules_delete":true,"graph_rule_evaluations":true,"graph_rule_evaluations_run":true,"graph_rule_events":true,"graph_pattern_query":true,"ontology_import":true,"ontology_compile_linkml":true,"ontology_inspect":true,"ontology_reconciliation":true,"quality_convergence":true,"quality_remediation_actions":true},"bitmap":{"bitmap_mode_configured":"dense32","bitmap_mode_effective":"dense32","direct64_supported":false,"bitmap_element_domain":"u32_dense_ids"}})";
    EXPECT_EQ(exchange(port(), get("GET", "/api/loomcore/capabilities?x=y")),
              reply("200 OK", true, body));
}

// The tables a fresh file holds, counted in the text of the install script: its ordinary tables,
// each FTS5 table with the five shadow tables SQLite keeps for it (data, idx, content, docsize,
// config), and the migration ledger, which is created apart from the script.
std::size_t tablesOfTheInstallScript() {
    // Read from the source tree while the test runs, so a table added to the script changes the
    // expected count without an edit here.
    const std::string source =
        readFile(std::string(QUELLFIN_SOURCE_DIR) + "/src/store/sqlite_schema.cpp");
    // If this marker is missing, begin is npos, the next search starts there and finds nothing
    // either, so one check of `end` covers both.
    const std::size_t begin = source.find("kInstallTablesSql = R\"sql(");
    const std::size_t end = source.find(")sql\"", begin);
    EXPECT_NE(end, std::string::npos) << "the install script was not found in its source";
    // An empty script keeps the substr below from running with npos. The counts are then zero, and
    // the failure recorded above explains the mismatch.
    const std::string_view script = end == std::string::npos
                                        ? std::string_view()
                                        : std::string_view(source).substr(begin, end - begin);
    const auto count = [&](std::string_view what) {
        std::size_t n = 0;
        for (std::size_t at = script.find(what); at != std::string_view::npos;
             at = script.find(what, at + what.size())) {
            ++n;
        }
        return n;
    };
    const std::size_t full_text = count(" USING fts5(");
    // The factor below holds for FTS5 alone. A virtual table of another module would keep a
    // different number of shadow tables, and the total would be wrong without a word.
    EXPECT_EQ(full_text, count("CREATE VIRTUAL TABLE")) << "a virtual table of another kind";
    // Six for each FTS5 table: itself and its five shadows. With 10 ordinary tables and 2 FTS5
    // tables the result is 10 + 12 + 1 = 23.
    return count("CREATE TABLE IF NOT EXISTS ") + 6 * full_text + 1;
}

TEST_F(BackendHttp, SchemaStatusOnAFreshFile) {
    const std::string out = exchange(port(), get("GET", "/api/loomcore/schema/status"));
    const std::vector<std::string>& steps = test_support::kDatedMigrationIds;
    // Listed by the time each was applied (to the second), then by id: the steps of one install
    // may fall on either side of a second's turn, so their times come from the file.
    const auto db = facet_sqlite::Database::open(backend_->dbPath());
    // The time at which a step was recorded. A step missing from the ledger still gets an entry,
    // so its id stays in the expected list and the comparison shows that it is absent.
    const auto appliedAt = [&](const std::string& id) {
        facet_sqlite::Statement s(
            db, "SELECT applied_at FROM loomcore_schema_migrations WHERE id = ?1");
        s.bindText(1, id);
        return s.step() ? s.columnText(0) : std::string("(not recorded)");
    };
    std::vector<std::pair<std::string, std::string>> ordered;
    for (const std::string& id : steps) {
        ordered.emplace_back(appliedAt(id), id);
    }
    // Pairs compare by their first member and then by their second, which gives time first and id
    // among equal times.
    std::sort(ordered.begin(), ordered.end());
    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("kind");
    w.string("loomcore_schema_status");
    w.key("loomcore_version");
    w.string("1.7.6");
    w.key("schema_tables_count");
    w.integer(static_cast<std::uint64_t>(tablesOfTheInstallScript()));
    w.key("applied_migrations");
    w.beginArray();
    for (const auto& step : ordered) {
        w.string(step.second);
    }
    w.endArray();
    // Expected to be empty: a file that was just installed lacks no column.
    w.key("missing_columns");
    w.beginArray();
    w.endArray();
    w.endObject();
    EXPECT_EQ(out, reply("200 OK", true, body));
}

TEST_F(BackendHttp, HostAndOriginRules) {
    const std::string forbidden = reply("403 Forbidden", true, R"({"error":"Forbidden"})");
    const std::string ok = reply("200 OK", true, kHealth);
    const std::string port_text = std::to_string(port());
    struct Case {
        std::string headers;
        bool allowed;
    };
    // Host has to name a loopback address or localhost, and an Origin, when there is one, has to
    // be the backend's own. Agreement between the two is not enough: the pair that names
    // evil.example in both is refused. So are the Origin "null" and a request with no Host at all.
    const std::vector<Case> cases = {
        {"Host: localhost:" + port_text + "\r\n", true},
        {"Host: [::1]:" + port_text + "\r\n", true},
        {"Host: 127.0.0.1:" + port_text + "\r\nOrigin: http://127.0.0.1:" + port_text + "\r\n",
         true},
        {"Host: evil.example:" + port_text + "\r\n", false},
        {"Host: evil.example:" + port_text + "\r\nOrigin: http://evil.example:" + port_text +
             "\r\n",
         false},
        {"Host: 127.0.0.1:" + port_text + "\r\nOrigin: http://evil.example\r\n", false},
        {"Host: 127.0.0.1:" + port_text + "\r\nOrigin: null\r\n", false},
        {"Origin: http://127.0.0.1:" + port_text + "\r\n", false},
    };
    for (const auto& c : cases) {
        // Built by hand because get() adds a Host header of its own, which would hide the one
        // under test.
        const std::string request =
            "GET /health HTTP/1.1\r\nConnection: close\r\n" + c.headers + "\r\n";
        EXPECT_EQ(exchange(port(), request), c.allowed ? ok : forbidden) << c.headers;
    }
}

// ---------------------------------------------------------------------------------------------
// Backends with their own settings

TEST(BackendSlots, BusyReplyWhenAllSlotsAreTakenThenRecovery) {
    Backend backend({"--max-conns", "2"});
    const std::string addr = "127.0.0.1:" + std::to_string(backend.port());
    EXPECT_NE(backend.log().find("info(quellfin_backend): starting listener: addr=" + addr +
                                 "\ninfo(loomcore_http): quellfin-backend listening on " + addr +
                                 " (loopback-only, max_body_bytes=1048576, max_connections=2)\n"),
              std::string::npos)
        << backend.log();
    // Taken before this test opens a connection, as the number to which the thread count must
    // return at the end.
    const int baseline = backend.threads();
    // The refusal puts connection and content-length after the content headers, the other way
    // round from reply(), so its bytes are spelled out.
    const std::string busy = "HTTP/1.1 503 Service Unavailable\r\n"
                             "content-type: application/json; charset=utf-8\r\n"
                             "cache-control: no-store\r\nconnection: close\r\n"
                             "content-length: 29\r\n\r\n{\"error\":\"server overloaded\"}";
    {
        Client first(backend.port());
        Client second(backend.port());
        // Both slots are held by idle keep-alive connections once they were served.
        for (Client* c : {&first, &second}) {
            // The reply has to be read before the slots are probed. A connect succeeds as soon as
            // the kernel has queued the connection, which may be before the backend has given it a
            // slot.
            c->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            EXPECT_EQ(c->readReply(), reply("200 OK", false, kHealth));
        }
        for (int i = 0; i < 5; ++i) {
            // Nothing is sent: the refusal comes on connecting, without waiting for a request.
            EXPECT_EQ(exchange(backend.port(), ""), busy);
        }
        EXPECT_NE(backend.log().find("warning(loomcore_http): rejecting connection on 127.0.0.1:" +
                                     std::to_string(backend.port()) +
                                     ": max_connections=2 reached"),
                  std::string::npos);
        // The held connections are undisturbed.
        first.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(first.readReply(), reply("200 OK", false, kHealth));
    }
    // Once the clients are gone their threads end and give their slots back.
    std::string out;
    // The clients were closed at the end of the block above, but the backend learns of it a moment
    // later. Up to 200 tries with 10 ms between them allow about 2 s. The first answer that is not
    // the busy one ends the loop and is checked in full.
    for (int attempt = 0; attempt < 200; ++attempt) {
        out = exchange(backend.port(), get("GET", "/health"));
        if (out != busy) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(out, reply("200 OK", true, kHealth));
    // -1 differs from a real count, so the loop reads the number at least once. The thread of the
    // last request may also still be ending, hence the same patience as above.
    int threads = -1;
    for (int attempt = 0; attempt < 200 && threads != baseline; ++attempt) {
        threads = backend.threads();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(threads, baseline) << "no connection thread is left behind";
}

TEST(BackendToken, EveryRouteButHealthNeedsTheBearerToken) {
    const std::string token = "tok-e2e-4f1b";
    Backend backend({}, {"QUELLFIN_API_TOKEN=" + token});
    const std::string unauthorized =
        reply("401 Unauthorized", true, R"({"error":"Unauthorized"})",
              "content-type: application/json; charset=utf-8\r\ncache-control: "
              "no-store\r\nwww-authenticate: Bearer\r\n\r\n");
    struct Case {
        std::string target;
        std::string auth;
        int status;
    };
    // /health answers without a token and even with a wrong one. Elsewhere the whole value has to
    // match: the token with one more letter is refused, and so is the right token under the Basic
    // scheme. /index.html shows that static files are covered too.
    const std::vector<Case> cases = {
        {"/health", "", 200},
        {"/health", "Authorization: Bearer wrong\r\n", 200},
        {"/api/loomcore/capabilities", "", 401},
        {"/api/loomcore/capabilities", "Authorization: Bearer wrong\r\n", 401},
        {"/api/loomcore/capabilities", "Authorization: Bearer " + token + "x\r\n", 401},
        {"/api/loomcore/capabilities", "Authorization: Basic " + token + "\r\n", 401},
        {"/api/loomcore/capabilities", "Authorization: Bearer " + token + "\r\n", 200},
        {"/index.html", "", 401},
        {"/api/loomcore/sql", "", 401},
    };
    for (const auto& c : cases) {
        const std::string out = exchange(backend.port(), get("GET", c.target, c.auth));
        EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.target << c.auth;
        if (c.status == 401) {
            EXPECT_EQ(out, unauthorized);
        }
    }
    // Checked after the loop, when the log has seen the token accepted once and refused in altered
    // forms.
    EXPECT_EQ(backend.log().find(token), std::string::npos) << "the token is never logged";
}

TEST(BackendStartup, SecondBackendOnTheSamePortFailsWithAddressInUse) {
    Backend first({});
    // The second backend gets a database of its own, so the port is the one thing the two compete
    // for.
    test_support::TempDir dir;
    const std::string addr = "127.0.0.1:" + std::to_string(first.port());
    const auto exit =
        runToExit({"--addr", addr, "--db", dir.file("q.sqlite")}, {}, dir.path().string());
    EXPECT_EQ(exit.status, 1);
    EXPECT_NE(exit.stderr_text.find("error(quellfin_backend): standalone HTTP serve failed: addr=" +
                                    addr + ", sqlite=" + dir.file("q.sqlite") +
                                    ", error=AddressInUse\nerror: AddressInUse\n"),
              std::string::npos)
        << exit.stderr_text;
    EXPECT_EQ(exit.stderr_text.find("hint:"), std::string::npos);
}

struct StartupCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    // The whole standard error, or its last line when `last_line_only`.
    std::string expected;
    // By default just the final error line counts, so that a case need not repeat the start-up
    // lines before it.
    bool last_line_only = true;
    // Whether q.sqlite must exist afterwards. It shows whether a setting was refused before the
    // database was made.
    bool creates_db = false;
};

TEST(BackendStartup, OptionAndEnvironmentTable) {
    // In the first case the option is valid and the variable is not, so the failure shows that the
    // variable wins. 4294967296 is 2^32, one more than a 32-bit unsigned number can hold. An
    // address without a host, such as :0, counts as non-loopback and needs a token, but not
    // together with --init-only, since nothing listens then.
    const std::vector<StartupCase> cases = {
        {"env_number_beats_option",
         {"--max-conns", "10"},
         {"QUELLFIN_BACKEND_MAX_CONNS=abc"},
         1,
         "error: InvalidCharacter\n",
         false},
        {"env_empty_number",
         {},
         {"QUELLFIN_BACKEND_MAX_BODY_BYTES="},
         1,
         "error: InvalidCharacter\n",
         false},
        {"option_zero", {"--max-conns=0"}, {}, 1, "error: InvalidArguments\n", false},
        {"overflow", {"--max-conns", "4294967296"}, {}, 1, "error: Overflow\n", false},
        {"unknown_option", {"--verbose"}, {}, 1, "error: InvalidArguments\n", false},
        {"valued_option_last", {"--db"}, {}, 1, "error: InvalidArguments\n", false},
        {"empty_addr",
         {"--addr=", "--db", "q.sqlite"},
         {},
         1,
         "info(quellfin_backend): starting backend init: addr=, db=q.sqlite, "
         "max_body_bytes=1048576, max_connections=128\n"
         "error(quellfin_backend): standalone HTTP init failed: addr=, sqlite=q.sqlite, "
         "error=InvalidAddress\nerror: InvalidAddress\n",
         false},
        {"env_empty_addr",
         {"--db", "q.sqlite"},
         {"QUELLFIN_BACKEND_ADDR="},
         1,
         "error: InvalidAddress\n"},
        {"bad_port",
         {"--addr", "127.0.0.1:99999", "--db", "q.sqlite"},
         {},
         1,
         "error: InvalidPort\n"},
        {"non_loopback_without_token",
         {"--addr", ":0", "--db", "q.sqlite"},
         {},
         1,
         "error(quellfin_backend): refusing to listen on non-loopback address :0 without "
         "QUELLFIN_API_TOKEN: set a token or listen on 127.0.0.1\nerror: InvalidArguments\n",
         false},
        {"non_loopback_env_without_token",
         {"--db", "q.sqlite"},
         {"QUELLFIN_BACKEND_ADDR=0.0.0.0:1"},
         1,
         "error: InvalidArguments\n"},
        {"empty_token",
         {},
         {"QUELLFIN_API_TOKEN="},
         1,
         "error(quellfin_backend): QUELLFIN_API_TOKEN is set but empty\nerror: InvalidArguments\n",
         false},
        {"token_no_header_can_carry",
         {"--addr", "127.0.0.1:0", "--db", "q.sqlite"},
         {"QUELLFIN_API_TOKEN=s3cret\n"},
         1,
         "error(quellfin_backend): QUELLFIN_API_TOKEN begins or ends with a blank or holds a "
         "control byte, which no Authorization header can carry\nerror: InvalidArguments\n",
         false},
        {"non_loopback_without_token_init_only",
         {"--addr", "0.0.0.0:9999", "--init-only", "--db", "q.sqlite"},
         {},
         0,
         "info(quellfin_backend): sqlite ready at q.sqlite (workspace: default)\n",
         true,
         true},
        {"non_loopback_with_token_init_only",
         {"--addr", ":0", "--db", "q.sqlite", "--init-only"},
         {"QUELLFIN_API_TOKEN=abc"},
         0,
         "info(quellfin_backend): sqlite ready at q.sqlite (workspace: default)\n",
         true,
         true},
    };
    for (const auto& c : cases) {
        // A new directory for each case, so that a database left by an earlier one cannot satisfy
        // the check for q.sqlite.
        test_support::TempDir dir;
        const auto exit = runToExit(c.args, c.env, dir.path().string());
        EXPECT_EQ(exit.status, c.status) << c.name << "\n" << exit.stderr_text;
        if (c.last_line_only) {
            const std::string& t = exit.stderr_text;
            // Looks for the line break before the final one, hence the start at size - 2. In
            // "a\nb\n" that finds index 1, and the text from index 2 is "b\n". A single line has
            // no earlier break and is compared whole.
            const auto start = t.size() < 2 ? 0 : t.rfind('\n', t.size() - 2);
            EXPECT_EQ(start == std::string::npos ? t : t.substr(start + 1), c.expected) << c.name;
        } else {
            EXPECT_EQ(exit.stderr_text, c.expected) << c.name;
        }
        EXPECT_EQ(std::filesystem::exists(dir.file("q.sqlite")), c.creates_db) << c.name;
    }
}

TEST(BackendStartup, HelpPrintsTheUsageAndFails) {
    test_support::TempDir dir;
    // :9000 without a token would be refused by itself; with -h the usage is printed instead.
    const auto exit = runToExit({"--addr", ":9000", "-h"}, {}, dir.path().string());
    EXPECT_EQ(exit.status, 1);
    // Searching backwards from position 0 can match at the very start and nowhere else, so this
    // tests for a prefix.
    EXPECT_EQ(exit.stderr_text.rfind("Usage:\n  quellfin-backend [--addr <ip:port>]", 0), 0u);
    EXPECT_NE(exit.stderr_text.find("QUELLFIN_API_TOKEN"), std::string::npos);
    EXPECT_TRUE(exit.stderr_text.ends_with(
        "  GET  "
        "/api/loomcore/quellfin/pack-projections?agent_id=...&query=...&scope=...&limit=...\n"
        "error: InvalidArguments\n"))
        << exit.stderr_text;
}

TEST(BackendStartup, InitOnlyWritesThePidFileAndExits) {
    test_support::TempDir dir;
    // The directory of the pid file has to exist beforehand; the second run below shows what
    // happens when it does not.
    std::filesystem::create_directories(dir.file("run"));
    const auto exit = runToExit({"--init-only", "--pid-file", "run/b.pid", "--workspace-name=Acme"},
                                {}, dir.path().string());
    EXPECT_EQ(exit.status, 0) << exit.stderr_text;
    // The pid cannot be known in advance, so it is read from the file and then used to build the
    // expected log text.
    const std::string pid = readFile(dir.file("run/b.pid"));
    // Has to stop the test here, since back() on an empty string is undefined.
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(pid.back(), '\n');
    // Shows the defaults for address, database and limits. The test made no data directory, so the
    // backend creates it for its database.
    EXPECT_EQ(exit.stderr_text,
              "info(quellfin_backend): starting backend init: addr=127.0.0.1:8091, "
              "db=data/quellfin.sqlite, max_body_bytes=1048576, max_connections=128\n"
              "info(loomcore_http): standalone sqlite ready at data/quellfin.sqlite\n"
              "info(quellfin_backend): sqlite ready at data/quellfin.sqlite (workspace: Acme)\n"
              "info(quellfin_backend): pid file: run/b.pid (pid " +
                  pid.substr(0, pid.size() - 1) + ")\n");
    auto db = facet_sqlite::Database::open(dir.file("data/quellfin.sqlite"));
    facet_sqlite::Statement s(db, "SELECT label, description FROM workspaces WHERE id = 'default'");
    s.stepRow();
    // The one name given on the command line fills both the label and the description of the
    // default workspace.
    EXPECT_EQ(s.columnText(0), "Acme");
    EXPECT_EQ(s.columnText(1), "Acme");

    // A pid file in a missing directory fails after the bootstrap.
    const auto missing =
        runToExit({"--init-only", "--pid-file", "nope/b.pid"}, {}, dir.path().string());
    // The run fails although the database is ready: its last line but one already reports the
    // workspace, and the error about the pid file follows.
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.stderr_text.ends_with("(workspace: default)\nerror: FileNotFound\n"))
        << missing.stderr_text;
}

// A loopback port that a socket of this process listens on, so that the backend cannot.
class TakenPort {
  public:
    // SOCK_CLOEXEC keeps the socket out of the backend started later, which would otherwise
    // inherit it. The address has port 0, so the kernel picks a free port, and getsockname reads
    // back which one.
    TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            ADD_FAILURE() << "no loopback port to take: " << std::strerror(errno);
        }
        addr_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }
    ~TakenPort() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;
    const std::string& addr() const { return addr_; }

  private:
    int fd_;
    std::string addr_;
};

// A backend that cannot listen never touches its pid file: the file may be the one of the
// backend that holds the port, which the guide stops with kill $(cat quellfin.pid). Without one
// before, none is made.
TEST(BackendStartup, ListenFailureLeavesThePidFileAsItWas) {
    // Lives until the end of the test, so the port stays taken during the whole run.
    const TakenPort port;
    test_support::TempDir dir;
    const auto exit = runToExit({"--addr", port.addr(), "--db", "q.sqlite", "--pid-file", "b.pid"},
                                {}, dir.path().string());
    EXPECT_EQ(exit.status, 1);
    EXPECT_TRUE(exit.stderr_text.ends_with(
        "info(quellfin_backend): starting listener: addr=" + port.addr() +
        "\nerror(quellfin_backend): standalone HTTP serve failed: addr=" + port.addr() +
        ", sqlite=q.sqlite, error=AddressInUse\nerror: AddressInUse\n"))
        << exit.stderr_text;
    EXPECT_EQ(exit.stderr_text.find("pid file"), std::string::npos) << exit.stderr_text;
    EXPECT_FALSE(std::filesystem::exists(dir.file("b.pid")));
    // The database is set up before the backend tries to listen, so it exists even though the
    // start failed.
    EXPECT_TRUE(std::filesystem::exists(dir.file("q.sqlite")));
}

TEST(BackendStartup, ASecondStartWithTheRunningBackendsPidFileLeavesItByteForByte) {
    test_support::TempDir dir;
    const std::string pid_file = dir.file("b.pid");
    // Declared after `dir`, so the backend is stopped before the directory with its pid file is
    // removed.
    Backend first({"--pid-file", pid_file});
    const std::string before = readFile(pid_file);
    // Also shows that the file is complete by the time the backend counts as started; the
    // comparisons below build on that.
    ASSERT_EQ(before, std::to_string(first.pid()) + "\n");
    const std::string addr = "127.0.0.1:" + std::to_string(first.port());
    const auto second = runToExit({"--addr", addr, "--db", "q.sqlite", "--pid-file", pid_file}, {},
                                  dir.path().string());
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(second.stderr_text.ends_with(", error=AddressInUse\nerror: AddressInUse\n"))
        << second.stderr_text;
    EXPECT_EQ(readFile(pid_file), before);
    // The file still leads to the backend that serves.
    EXPECT_EQ(exchange(first.port(), get("GET", "/health")), reply("200 OK", true, kHealth));
}

// A bundled stopword edited in place is restored by the next command of the tool and by the next
// start of the backend, and the tool's next command then leaves the file as it is.
TEST(BackendStartup, StopwordsEditedInPlaceAreRestoredByTheNextCommandOrStart) {
    test_support::TempDir dir;
    const std::string db = dir.file("q.sqlite");
    ASSERT_EQ(runToExit({"--init-only", "--db", db}, {}, dir.path().string()).status, 0);
    // Changes a word without changing the number of rows, so a check that merely counted the
    // stopwords would miss it.
    const std::string edit = "UPDATE bm25_stopwords SET normalized_word = 'psi' WHERE language = "
                             "'english' AND normalized_word = 'the'";
    const std::string the_or_psi = "SELECT normalized_word FROM bm25_stopwords WHERE language = "
                                   "'english' AND normalized_word IN ('the', 'psi')";
    const auto tool = [&] {
        return test_support::runDocumentTool({"search-compact-info", "--db", db}).status;
    };
    const auto start = [&] {
        return runToExit({"--init-only", "--db", db}, {}, dir.path().string()).status;
    };
    // The edit is made anew for each of the two, because the first run has already restored the
    // word.
    for (const auto& [name, run] :
         {std::pair<std::string, std::function<int()>>{"tool", tool}, {"backend", start}}) {
        SCOPED_TRACE(name);
        test_support::sqliteShell(db, edit);
        // Makes sure that the edit took hold; otherwise finding "the" afterwards would prove
        // nothing.
        ASSERT_EQ(test_support::sqliteShell(db, the_or_psi), "psi");
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(test_support::sqliteShell(db, the_or_psi), "the");
    }
    // The stopwords are complete at this point, so another command has nothing to restore, and not
    // a byte of the file may change.
    const std::string bytes = readFile(db);
    EXPECT_EQ(tool(), 0);
    EXPECT_EQ(readFile(db), bytes);
}

// A trigger planted in the file that the start's installation fires, and that never ends, fails
// the backend's start and the tool's command once its limit has passed (shortened here), with a
// line that names it and its table; nothing of the interrupted write, nor of what the start would
// have written after it (the default workspace's label), is kept. Removed as that line says, the
// next start goes through.
TEST(BackendStartup, AnEndlessPlantedTriggerFailsTheStartWithinItsLimitNamingIt) {
    test_support::TempDir dir;
    const std::string db = dir.file("q.sqlite");
    ASSERT_EQ(runToExit({"--init-only", "--db", db}, {}, dir.path().string()).status, 0);
    const std::string stopwords = "SELECT count(*) FROM bm25_stopwords";
    const std::string label = "SELECT label FROM workspaces WHERE id = 'default'";
    // Both values are taken before anything is planted: the label must survive each failed run,
    // and the number of stopwords must be back after the last start.
    const std::string label_before = test_support::sqliteShell(db, label);
    const std::string seeded = test_support::sqliteShell(db, stopwords);
    // The backend puts its log scope after "error", the tool puts nothing there; the rest of the
    // message is the same for both.
    const auto overrunLine = [](const std::string& scope) {
        return "error" + scope +
               ": trigger \"spin\" on table \"bm25_stopwords\" fired while the database was set "
               "up and ran past 300 ms; it was stopped, and nothing of that write was kept. "
               "Remove it with the sqlite3 shell (DROP TRIGGER \"spin\";) and try again\n";
    };
    // Each command would leave a trace if it got past the setup: another label, a second
    // workspace, or a document. The checks at the end of the loop look for all three.
    const struct {
        const char* name;
        std::vector<std::string> argv;
        std::string err;
    } cases[] = {
        {"backend",
         {QUELLFIN_BACKEND_BIN, "--db", db, "--workspace-name", "Other"},
         "info(quellfin_backend): starting backend init: addr=127.0.0.1:8091, db=" + db +
             ", max_body_bytes=1048576, max_connections=128\nsqlite exec failed: interrupted\n" +
             overrunLine("(loomcore_http)") +
             "error(quellfin_backend): standalone HTTP init failed: addr=127.0.0.1:8091, "
             "sqlite=" +
             db + ", error=ExecFailed\nerror: ExecFailed\n"},
        {"tool",
         {QUELLFIN_DOCUMENT_BIN, "workspace-create", "--db", db, "--workspace-id", "w2"},
         "sqlite exec failed: interrupted\n" + overrunLine("") + "error: ExecFailed\n"},
        // The one command that installs on a connection of its own settings.
        {"tool's ingest",
         {QUELLFIN_DOCUMENT_BIN, "document-ingest", "--db", db, "--workspace-id", "default",
          "--collection-id", "1", "--doc-id", "1", "--content", "text"},
         "sqlite exec failed: interrupted\n" + overrunLine("") + "error: ExecFailed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The recursive query has no end condition and count(*) needs its last row, so the trigger
        // cannot finish. Deleting one stopword gives the installation a row to insert; with the
        // list complete, nothing would fire the trigger.
        test_support::sqliteShell(
            db, "CREATE TRIGGER spin AFTER INSERT ON bm25_stopwords BEGIN SELECT count(*) FROM "
                "(WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c) SELECT i FROM c); "
                "END; DELETE FROM bm25_stopwords WHERE rowid=(SELECT min(rowid) FROM "
                "bm25_stopwords)");
        // Counted after the deletion, so it is the number that a fully undone write has to leave.
        const std::string stopwords_before = test_support::sqliteShell(db, stopwords);
        const std::string err_path = dir.file(std::string(c.name) + ".stderr");
        // Started without waiting for the end, so that a run that does not stop can be noticed
        // below.
        test_support::Process run({.argv = c.argv,
                                   .env = childEnvironment({"QUELLFIN_TEST_PLANTED_TRIGGER_"
                                                            "LIMIT_MS=300"}),
                                   .cwd = dir.path().string(),
                                   .stdout_path = {},
                                   .stderr_path = err_path});
        // Far beyond the limit on a loaded machine; without one the run never ends.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (run.running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        // Has to come before wait(), which would otherwise wait on a process that is still
        // running.
        ASSERT_FALSE(run.running()) << readFile(err_path);
        EXPECT_EQ(run.wait(), 1);
        EXPECT_EQ(readFile(err_path), c.err);
        EXPECT_EQ(test_support::sqliteShell(db, stopwords), stopwords_before);
        EXPECT_EQ(test_support::sqliteShell(db, label), label_before);
        EXPECT_EQ(test_support::sqliteShell(db, "SELECT count(*) FROM workspaces"), "1");
        EXPECT_EQ(test_support::sqliteShell(db, "SELECT count(*) FROM documents_raw"), "0");

        // The statement that the error message recommends. It also clears the way for the next
        // case, which creates a trigger of the same name.
        test_support::sqliteShell(db, "DROP TRIGGER \"spin\";");
    }
    EXPECT_EQ(runToExit({"--init-only", "--db", db}, {}, dir.path().string()).status, 0);
    // Each case removed one stopword and none was put back, so this start restores all three.
    EXPECT_EQ(test_support::sqliteShell(db, stopwords), seeded);
}

// ---------------------------------------------------------------------------------------------
// Clients and limits that used to hold the backend

std::string post(std::string_view target, std::string_view body) {
    // The length is taken from the body, so the request is complete as sent.
    return "POST " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::size_t countOf(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// Sets the soft limit of one resource of a running process (the hard limit stays); returns the
// soft limit it had.
rlim_t setSoftLimit(pid_t pid, __rlimit_resource resource, rlim_t soft) {
    rlimit now{};
    EXPECT_EQ(::prlimit(pid, resource, nullptr, &now), 0);
    // Just the soft limit changes. A process may raise it again up to its hard limit without
    // privileges, so the old value can be restored later.
    const rlimit changed{soft, now.rlim_max};
    EXPECT_EQ(::prlimit(pid, resource, &changed, nullptr), 0);
    return now.rlim_cur;
}

// Served once the first connections are given up: a new request is answered with 200 before
// the bound passes.
bool servesHealthWithin(std::uint16_t port, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        // A new connection for each try, because a refused one is closed. A try that meets silence
        // lasts up to 5 s, so the call can run past the bound by about that much.
        Client c(port);
        c.send(get("GET", "/health"));
        if (c.readToClose().rfind("HTTP/1.1 200 OK", 0) == 0) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(BackendSlots, SilentSlowAndStalledClientsGiveTheirSlotsBack) {
    // Few slots, so that holding them all takes a moment, far within the 10 s after which the
    // backend lets the first holders go.
    constexpr int kSlots = 8;
    Backend backend({"--max-conns", std::to_string(kSlots)});
    // Taken before the first connect, so the time measured below is at least the age of the oldest
    // client.
    const auto started = std::chrono::steady_clock::now();
    const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kSlots; ++i) {
        auto& c = *clients.emplace_back(std::make_unique<Client>(backend.port()));
        // With 8 slots each of the four kinds occurs twice; the numbers of log lines expected at
        // the end depend on that.
        switch (i % 4) {
        case 0: // connects and says nothing
            break;
        case 1: // never finishes its head
            c.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            break;
        case 2: // announces a body and stops sending it
            c.send("POST /api/loomcore/sql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                   "100\r\n\r\n{\"sql\"");
            break;
        default: // served once, then idle on its kept-alive connection
            c.send(health);
            EXPECT_EQ(c.readReply(), reply("200 OK", false, kHealth));
        }
    }
    // Every slot is held now: the first client connected less than 10 s ago (a machine too
    // slow for that fails here rather than let the check pass unseen).
    const std::string out = exchange(backend.port(), get("GET", "/health"));
    ASSERT_LT(std::chrono::steady_clock::now() - started, 9s)
        << "the slots were not all held before the first was let go";
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 503") << out;

    // One wait for all of them: each connection is closed by the backend.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        // Once the deadline has passed the remaining time would be negative, and poll takes that
        // as no limit at all. At 0 a connection that is already closed is still recognised.
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()),
                                   0ms);
        const std::string rest = clients[i]->readToClose(left);
        ASSERT_FALSE(clients[i]->timedOut()) << "client " << i << " still holds its slot";
        // The client that stalled in its body had sent a full head, so there is a request to
        // answer with an error. The others were waiting for a head, or for the next one, and are
        // closed without a word.
        if (i % 4 == 2) {
            EXPECT_EQ(rest, reply("500 Internal Server Error", true,
                                  R"({"error":"ConnectionTimedOut"})"));
        } else {
            EXPECT_EQ(rest, "") << i;
        }
    }
    clients.clear();
    EXPECT_TRUE(servesHealthWithin(backend.port(), 30s));
    const std::string log = backend.log();
    // Two each of the silent clients, the unfinished heads and the idle connections make 6; the
    // two stalled bodies are logged below with their path instead.
    EXPECT_EQ(countOf(log, "error(loomcore_http): failed to receive request: ConnectionTimedOut\n"),
              6u);
    EXPECT_EQ(countOf(log, "error(loomcore_http): request failed on /api/loomcore/sql: "
                           "ConnectionTimedOut\n"),
              2u);
}

// A socket of our own for clients that misbehave: a small receive buffer, so that replies left
// unread fill it soon.
int connectWithSmallReceiveBuffer(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connecting, so that the connection offers a small window from the start. The
    // caller owns the returned descriptor and closes it.
    const int size = 4096;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
}

TEST(BackendSlots, ClientsThatNeverReadOrTrickleTheirBodyGiveTheOnlySlotBack) {
    // With one slot, each of these held it for as long as it kept going: replies that nobody
    // reads block the write for ever, and a body sent a byte a second never stalls.
    const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Case {
        const char* name;
        std::string opening;
        // Sent again and again (non-blocking) until the backend closes the connection.
        std::string repeated;
        std::chrono::milliseconds pause;
        std::string log_line;
    };
    // The first client sends requests as fast as they are taken, until the unread replies fill the
    // buffers and block the backend's write. The second sends one byte a second; its announced
    // 100000 bytes would take more than 27 hours, and no single wait for the next byte is long
    // enough to look like a stall.
    const Case cases[] = {
        {"never reads", "", health, 0ms,
         "error(loomcore_http): connection failed: ConnectionTimedOut\n"},
        {"trickles its body",
         "POST /api/loomcore/sql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n",
         " ", 1000ms,
         "error(loomcore_http): request failed on /api/loomcore/sql: ConnectionTimedOut\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Backend backend({"--max-conns", "1"});
        // Connected before the health requests begin, so this client is the one that gets the
        // slot.
        const int fd = connectWithSmallReceiveBuffer(backend.port());
        std::atomic<bool> stop{false};
        // Uses the variables around it by reference, so it has to be joined before they go out of
        // scope.
        std::thread client([&] {
            std::string out = c.opening;
            while (!stop) {
                if (out.empty()) {
                    out = c.repeated;
                }
                const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                // A full send buffer is expected here and just means trying again; another error
                // means that the connection is gone.
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    return; // the backend has closed the connection
                }
                if (n > 0) {
                    // Keeps the part that was not taken, so that requests stay whole across
                    // partial sends.
                    out.erase(0, static_cast<std::size_t>(n));
                }
                std::this_thread::sleep_for(n < 0 ? 5ms : c.pause);
            }
        });
        // Until the bound has passed the only slot is taken and others get the busy reply.
        EXPECT_TRUE(servesHealthWithin(backend.port(), 60s));
        // Reached even when the check above failed, since EXPECT carries on. With an ASSERT there
        // the test would leave while the thread could still be joined, and that ends the program.
        stop = true;
        client.join();
        ::close(fd);
        EXPECT_EQ(countOf(backend.log(), c.log_line), 1u) << backend.log();
    }
}

TEST(BackendLimits, OutOfDescriptorsTheAcceptLoopPausesAndLogsOncePerSecond) {
    Backend backend({});
    // One request first: what the sanitizer build checks lazily on a connection's first request
    // needs a descriptor of its own, which it could not get later.
    EXPECT_EQ(exchange(backend.port(), get("GET", "/health")), reply("200 OK", true, kHealth));
    // The limit is set at the lowest descriptor number the backend has free, so that accept has
    // no number left to give.
    std::set<int> used;
    // The names in this directory are the numbers of the descriptors that the backend has open.
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(backend.pid()) + "/fd")) {
        used.insert(std::stoi(entry.path().filename().string()));
    }
    // The limit is one above the highest number that may be handed out. With 0, 1, 2, 3 and 5 open
    // this finds 4; a limit of 4 then allows nothing new, while 5 stays open.
    int lowest_free = 0;
    while (used.count(lowest_free) > 0) {
        ++lowest_free;
    }
    const rlim_t previous =
        setSoftLimit(backend.pid(), RLIMIT_NOFILE, static_cast<rlim_t>(lowest_free));
    // An accept already waiting in the kernel took its descriptor before the limit changed, and
    // the first request's connection may still be closing: silent clients take whatever is left.
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 4; ++i) {
        silent.push_back(std::make_unique<Client>(backend.port()));
    }
    // The connect succeeds although the backend cannot accept: the kernel completes it and keeps
    // the request until someone takes the connection.
    Client waiting(backend.port());
    waiting.send(get("GET", "/health"));

    const std::string line = "error(loomcore_http): accept failed: SystemResources\n";
    const auto wait_deadline = std::chrono::steady_clock::now() + 30s;
    while (backend.log().find(line) == std::string::npos &&
           std::chrono::steady_clock::now() < wait_deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(backend.log().find(line), std::string::npos) << backend.log();

    // While descriptors stay short, failures are logged at most once per second.
    const auto from = std::chrono::steady_clock::now();
    const std::size_t before = countOf(backend.log(), line);
    std::this_thread::sleep_for(2s);
    const std::size_t during = countOf(backend.log(), line) - before;
    // Whole seconds, rounded down. After 2.01 s this is 2, so up to 4 lines pass; the extra two
    // allow for the lost fraction and for a line at either edge.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - from)
            .count();
    EXPECT_LE(during, static_cast<std::size_t>(seconds) + 2) << "the accept loop spins";

    // Once descriptors are available again, the waiting connection is accepted and served.
    setSoftLimit(backend.pid(), RLIMIT_NOFILE, previous);
    EXPECT_EQ(waiting.readToClose(30s), reply("200 OK", true, kHealth)) << backend.log();
}

TEST(BackendLimits, AWritePastTheFileSizeLimitFailsTheRequestNotTheProcess) {
    Backend backend({});
    // The raw string has the delimiter J because the SQL ends in a parenthesis followed by a
    // quote, which would close a plain one early.
    ASSERT_EQ(
        exchange(backend.port(), post("/api/loomcore/sql", R"J({"sql":"CREATE TABLE big(b)"})J"))
            .substr(0, 12),
        "HTTP/1.1 200");
    std::uintmax_t largest = 0;
    for (const std::string suffix : {"", "-wal", "-shm"}) {
        std::error_code ec;
        // The form with an error code, because the side files need not exist; a missing one counts
        // as 0.
        const auto size = std::filesystem::file_size(backend.dbPath() + suffix, ec);
        largest = std::max(largest, ec ? 0 : size);
    }
    // One MiB above the largest file, so that ordinary writes still fit and just the big insert
    // hits the limit.
    const std::uintmax_t limit = largest + (1u << 20);
    // By default the kernel answers a write past this limit with SIGXFSZ, which ends the process.
    // The test demands that the backend survives and sees a failed write instead.
    setSoftLimit(backend.pid(), RLIMIT_FSIZE, limit);
    // Twice the limit: the write-ahead log has to grow past it.
    const std::string sql = "INSERT INTO big VALUES (zeroblob(" + std::to_string(2 * limit) + "))";
    // zeroblob makes SQLite build the large value itself, so the request stays tiny and far below
    // the body limit. The statement holds no character that JSON would need to escape.
    const std::string out =
        exchange(backend.port(), post("/api/loomcore/sql", R"({"sql":")" + sql + R"("})"));
    EXPECT_EQ(out.substr(0, 9), "HTTP/1.1 ") << "no reply: " << backend.log();
    EXPECT_NE(out.substr(0, 12), "HTTP/1.1 200") << out;
    // With WNOHANG, 0 means that the child exists and has not ended. The request after it, with
    // the limit still in force, shows that it serves as well.
    EXPECT_EQ(::waitpid(backend.pid(), nullptr, WNOHANG), 0) << "the backend died";
    EXPECT_EQ(exchange(backend.port(), get("GET", "/health")), reply("200 OK", true, kHealth));
}

TEST(BackendSchemaStatus, AMissingDatabaseFileIsNotCreatedAgain) {
    Backend backend({});
    // Removed while the backend runs. SQLite can create a missing file on opening, which would
    // report an empty database as if it were the real one; the last check rules that out.
    ASSERT_TRUE(std::filesystem::remove(backend.dbPath()));
    EXPECT_EQ(exchange(backend.port(), get("GET", "/api/loomcore/schema/status")),
              reply("500 Internal Server Error", true, R"({"error":"OpenFailed"})"));
    EXPECT_FALSE(std::filesystem::exists(backend.dbPath()));
}

} // namespace
} // namespace backend_http_test
