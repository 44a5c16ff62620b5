// The retrying HTTP client against the in-process fake provider on 127.0.0.1: retries and their
// schedule, the failure record and its line, limits, decoding, URL and TLS refusals, and keys
// kept out of everything written. Retry waits go through a recording clock, so no test sleeps
// for a backoff.
#include "base/errors.hpp"
#include "documents/llm/http_client.hpp"
#include "support/fake_llm_provider.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace llm_http_client_test {
namespace {

namespace http = llm::http_client;
using fake_llm::FakeProvider;
using fake_llm::Step;
using test_support::errorOf;

// A clock that moves only when the client sleeps, and the list of sleeps asked for.
struct RecordingIo {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{};
    std::vector<std::uint64_t> sleeps;
    http::Io io{[this] { return now; },
                [this](std::uint64_t ms) {
                    sleeps.push_back(ms);
                    now += std::chrono::milliseconds(ms);
                    return true;
                }};
};

const std::vector<http::Header> kJson = {{"content-type", "application/json"}};

http::RequestOptions options(std::uint64_t max_bytes = 4194304) {
    return http::RequestOptions{max_bytes, {}};
}

// Runs `fn` with standard error captured; returns what was written.
std::string stderrOf(const std::function<void()>& fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

std::string fixture(const std::string& name) {
    return test_support::readFile(std::string(QUELLFIN_FIXTURES_DIR) + "/llm/" + name);
}

// A loopback port with nothing listening on it.
std::uint16_t closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class LlmHttpClient : public testing::Test {
  protected:
    void TearDown() override { http::clearLastHttpFailure(); }
};

TEST_F(LlmHttpClient, RetryableStatusThenSuccess) {
    const std::pair<int, const char*> cases[] = {{503, "x"}, {429, "slow"}, {408, ""}, {500, "e"}};
    for (const auto& [status, body] : cases) {
        SCOPED_TRACE(status);
        FakeProvider fake({fake_llm::reply(status, body), fake_llm::reply(200, R"({"ok":1})")});
        RecordingIo clock;
        std::string reply;
        const std::string err = stderrOf(
            [&] { reply = http::post(fake.baseUrl() + "/p", "{}", kJson, options(), clock.io); });
        EXPECT_EQ(reply, R"({"ok":1})");
        EXPECT_EQ(fake.requestCount(), 2u);
        EXPECT_EQ(clock.sleeps, std::vector<std::uint64_t>{250});
        EXPECT_EQ(err, "");
        EXPECT_FALSE(http::lastHttpStatus());
        EXPECT_FALSE(http::lastHttpFailureJson());
    }
}

TEST_F(LlmHttpClient, ThreeFailuresAreRecordedAndReported) {
    FakeProvider fake({fake_llm::reply(500, R"({"e":1})"), fake_llm::reply(500, R"({"e":1})"),
                       fake_llm::reply(500, R"({"e":1})")});
    RecordingIo clock;
    std::optional<Error> error;
    const std::string err = stderrOf([&] {
        error = errorOf([&] { http::post(fake.baseUrl(), "{}", kJson, options(), clock.io); });
    });
    EXPECT_EQ(error, Error::HttpRequestFailed);
    EXPECT_EQ(fake.requestCount(), 3u);
    EXPECT_EQ(clock.sleeps, (std::vector<std::uint64_t>{250, 500}));
    EXPECT_EQ(err, "LLM HTTP request failed: status=500 body={\"e\":1}\n");
    EXPECT_EQ(http::lastHttpStatus(), 500);
    EXPECT_EQ(http::lastHttpFailureJson(),
              R"({"ok":false,"error":"HttpRequestFailed","status":500,"body":"{\"e\":1}"})");

    // The next request starts from an empty record, and clearing empties it.
    fake.setScript({fake_llm::reply(200, "fine")});
    EXPECT_EQ(http::post(fake.baseUrl(), "{}", kJson, options(), clock.io), "fine");
    EXPECT_FALSE(http::lastHttpStatus());
}

TEST_F(LlmHttpClient, NonRetryableStatusesFailAtOnce) {
    for (const int status : {400, 401, 404, 302}) {
        SCOPED_TRACE(status);
        FakeProvider fake({fake_llm::reply(status, "no", {{"location", "/elsewhere"}}),
                           fake_llm::reply(200, "")});
        RecordingIo clock;
        std::optional<Error> error;
        const std::string err = stderrOf([&] {
            error = errorOf([&] { http::post(fake.baseUrl(), "{}", kJson, options(), clock.io); });
        });
        EXPECT_EQ(error, Error::HttpRequestFailed);
        EXPECT_EQ(fake.requestCount(), 1u); // a redirect is not followed either
        EXPECT_TRUE(clock.sleeps.empty());
        EXPECT_EQ(http::lastHttpStatus(), status);
        EXPECT_EQ(err, "LLM HTTP request failed: status=" + std::to_string(status) + " body=no\n");
    }
}

TEST_F(LlmHttpClient, TransportErrorsAreRetriedButNeverRecorded) {
    {
        RecordingIo clock;
        const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/v1";
        std::optional<Error> error;
        const std::string err = stderrOf(
            [&] { error = errorOf([&] { http::post(url, "{}", kJson, options(), clock.io); }); });
        EXPECT_EQ(error, Error::ConnectionRefused);
        EXPECT_EQ(clock.sleeps, (std::vector<std::uint64_t>{250, 500}));
        EXPECT_EQ(err, "");
        EXPECT_FALSE(http::lastHttpStatus());
    }
    {
        FakeProvider fake({fake_llm::closeWithoutReply(), fake_llm::closeWithoutReply(),
                           fake_llm::closeWithoutReply(), fake_llm::reply(200, "late")});
        RecordingIo clock;
        std::optional<Error> error;
        const std::string err = stderrOf([&] {
            error = errorOf([&] { http::post(fake.baseUrl(), "{}", kJson, options(), clock.io); });
        });
        EXPECT_EQ(error, Error::EndOfStream);
        EXPECT_EQ(fake.requestCount(), 3u);
        EXPECT_EQ(err, "");
        EXPECT_FALSE(http::lastHttpStatus());
    }
    {
        // A failure after an earlier recorded one leaves the record empty too.
        FakeProvider fake({fake_llm::reply(400, "x")});
        RecordingIo clock;
        stderrOf([&] {
            errorOf([&] { http::post(fake.baseUrl(), "{}", kJson, options(), clock.io); });
        });
        ASSERT_EQ(http::lastHttpStatus(), 400);
        fake.setScript({fake_llm::reply(200, std::string(10, 'x'))});
        EXPECT_EQ(errorOf([&] { http::post(fake.baseUrl(), "{}", kJson, options(10), clock.io); }),
                  Error::ResponseTooLarge);
        EXPECT_FALSE(http::lastHttpStatus());
        // So does a request refused before anything is sent.
        fake.setScript({fake_llm::reply(400, "x")});
        stderrOf([&] {
            errorOf([&] { http::post(fake.baseUrl(), "{}", kJson, options(), clock.io); });
        });
        ASSERT_EQ(http::lastHttpStatus(), 400);
        EXPECT_EQ(errorOf([&] { http::post("nope", "{}", kJson, options(), clock.io); }),
                  Error::InvalidFormat);
        EXPECT_FALSE(http::lastHttpStatus());
    }
}

TEST_F(LlmHttpClient, DeadlineBoundsSlowAndSilentServers) {
    FakeProvider slow;
    Step late = fake_llm::reply(200, "late");
    late.delay_ms = 500;
    slow.setScript({late});
    EXPECT_EQ(http::post(slow.baseUrl(), "{}", kJson, options()), "late");

    FakeProvider silent({fake_llm::neverReply(), fake_llm::neverReply()});
    http::RequestOptions bounded = options();
    bounded.retry.total_deadline_ms = 1000;
    EXPECT_EQ(errorOf([&] { http::post(silent.baseUrl(), "{}", kJson, bounded); }),
              Error::ConnectionTimedOut);
    EXPECT_EQ(silent.requestCount(), 1u);
}

TEST_F(LlmHttpClient, ReplySizeLimitCountsDecodedBytes) {
    constexpr std::size_t kLimit = 4194304;
    FakeProvider fake(
        {fake_llm::reply(200, std::string(kLimit - 1, 'a')),
         fake_llm::reply(200, std::string(kLimit, 'a')),
         fake_llm::reply(200, fixture("reply.json.gz"), {{"content-encoding", "gzip"}})});
    EXPECT_EQ(http::post(fake.baseUrl(), "{}", kJson, options(kLimit)).size(), kLimit - 1);
    EXPECT_EQ(errorOf([&] { http::post(fake.baseUrl(), "{}", kJson, options(kLimit)); }),
              Error::ResponseTooLarge);
    // 39 compressed bytes, 19 decoded: the decoded size is the one limited.
    EXPECT_EQ(errorOf([&] { http::post(fake.baseUrl(), "{}", kJson, options(19)); }),
              Error::ResponseTooLarge);
    EXPECT_EQ(fake.requestCount(), 3u);
}

TEST_F(LlmHttpClient, ContentEncodings) {
    const std::string plain = fixture("reply.json");
    ASSERT_EQ(plain, R"({"ok":"compressed"})");
    const std::pair<const char*, const char*> cases[] = {
        {"gzip", "reply.json.gz"}, {"deflate", "reply.json.deflate"}, {"zstd", "reply.json.zst"}};
    for (const auto& [encoding, file] : cases) {
        SCOPED_TRACE(encoding);
        FakeProvider fake({fake_llm::reply(200, fixture(file), {{"content-encoding", encoding}})});
        EXPECT_EQ(http::post(fake.baseUrl(), "{}", kJson, options()), plain);
        EXPECT_NE(fake.requests().at(0).header("accept-encoding")->find("zstd"), std::string::npos);
    }
    for (const char* refused : {"compress", "br", "gzip, compress"}) {
        SCOPED_TRACE(refused);
        FakeProvider fake({fake_llm::reply(200, "xx", {{"content-encoding", refused}}),
                           fake_llm::reply(200, "")});
        RecordingIo clock;
        EXPECT_EQ(errorOf([&] { http::post(fake.baseUrl(), "{}", kJson, options(), clock.io); }),
                  Error::UnsupportedCompressionMethod);
        EXPECT_EQ(fake.requestCount(), 1u);
    }
}

TEST_F(LlmHttpClient, BadUrlsAndHeadersSendNothing) {
    FakeProvider fake;
    const std::pair<std::string, Error> urls[] = {
        {"not a url", Error::InvalidFormat},
        {"http://", Error::InvalidFormat},
        {"ftp://127.0.0.1:" + std::to_string(fake.port()) + "/", Error::UnsupportedUriScheme},
        {"file:///etc/passwd", Error::UnsupportedUriScheme},
        {"http://127.0.0.1:99999/", Error::InvalidPort},
    };
    for (const auto& [url, error] : urls) {
        EXPECT_EQ(errorOf([&] { http::post(url, "{}", kJson, options()); }), error) << url;
    }
    const std::string base = fake.baseUrl();
    EXPECT_EQ(
        errorOf([&] { http::postJson(base, std::string("k\r\nx-evil: 1"), "{}", options()); }),
        Error::InvalidArguments);
    EXPECT_EQ(
        errorOf([&] {
            http::postWithHeaders(base, "{}", std::vector<http::Header>(16, {"a", "b"}), options());
        }),
        Error::InvalidArguments);
    EXPECT_EQ(fake.requestCount(), 0u);
}

TEST_F(LlmHttpClient, HeadersInOrderAndKeyForms) {
    FakeProvider fake;
    const std::string url = fake.baseUrl() + "/v1/chat/completions";
    http::postJson(url, std::nullopt, "{\"a\":1}", options());
    http::postJson(url, std::string(), "{}", options());
    http::postJson(url, std::string("sk-1"), "{}", options());
    http::postWithHeaders(url, "{}", {{"anthropic-version", "v"}, {"x-api-key", "k"}}, options());
    const std::vector<fake_llm::Request> log = fake.requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].path, "/v1/chat/completions");
    EXPECT_EQ(log[0].body, "{\"a\":1}");
    EXPECT_EQ(log[0].header("content-length"), "7");
    EXPECT_FALSE(log[0].header("authorization"));
    EXPECT_FALSE(log[0].header("expect"));
    EXPECT_EQ(log[1].header("authorization"), "Bearer ");
    EXPECT_EQ(log[2].header("authorization"), "Bearer sk-1");
    // The given headers come after the client's own, together and in the order given.
    std::vector<std::string> names;
    for (const auto& header : log[3].headers) {
        names.push_back(header.first);
    }
    const auto at = std::find(names.begin(), names.end(), "content-type");
    ASSERT_NE(at, names.end());
    ASSERT_GE(names.end() - at, 3);
    EXPECT_EQ(std::vector<std::string>(at, at + 3),
              (std::vector<std::string>{"content-type", "anthropic-version", "x-api-key"}));
    for (const char* standard : {"Host", "User-Agent", "Accept-Encoding"}) {
        const auto found = std::find(names.begin(), names.end(), standard);
        EXPECT_LT(found, at) << standard;
    }
    EXPECT_EQ(log[3].header("host"), "127.0.0.1:" + std::to_string(fake.port()));
}

TEST_F(LlmHttpClient, EchoedKeysAreRedactedEverywhere) {
    const std::string key = "sk-test-SECRET-42";
    FakeProvider fake({fake_llm::reply(401, "bad key " + key + " (" + key + ")")});
    std::string err = stderrOf([&] {
        EXPECT_EQ(errorOf([&] { http::postJson(fake.baseUrl(), key, "{}", options()); }),
                  Error::HttpRequestFailed);
    });
    EXPECT_EQ(fake.requests().at(0).header("authorization"), "Bearer " + key);
    EXPECT_EQ(err, "LLM HTTP request failed: status=401 body=bad key [redacted] ([redacted])\n");
    EXPECT_EQ(http::lastHttpFailureJson()->find(key), std::string::npos);
    EXPECT_NE(http::lastHttpFailureJson()->find("[redacted]"), std::string::npos);

    const std::vector<http::Header> headers = {{"x-api-key", "abcdefgh"},
                                               {"x-goog-api-key", "GOOG-KEY-1"},
                                               {"authorization", "Bearer short"},
                                               {"x-other", "abcdefghij"}};
    EXPECT_EQ(http::redactKeys("abcdefgh GOOG-KEY-1 short abcdefghij", headers),
              "[redacted] [redacted] [redacted] [redacted]ij");
}

TEST_F(LlmHttpClient, CredentialsOfTheUrlAreRedactedToo) {
    // A base URL may carry its own credentials ("user:secret@host", or a token alone as the user
    // name), which go out as a basic authorization header: a body that echoes them, in the clear
    // or as that header's value, is shown without them.
    Step echo;
    echo.status = 401;
    echo.echo_header = "authorization";
    FakeProvider fake({echo, fake_llm::reply(403, "who is Al1ce? wrong s3cr%2Ft/w0rd"), echo});
    const std::string host = "@127.0.0.1:" + std::to_string(fake.port()) + "/v1";
    const struct {
        std::string url;
        std::optional<std::string> key;
        std::string line;
    } cases[] = {
        {"http://Al1ce:s3cr%2Ft%2Fw0rd" + host, std::nullopt, "status=401 body=Basic [redacted]"},
        {"http://Al1ce:s3cr%2Ft%2Fw0rd" + host, std::string("sk-1"),
         "status=403 body=who is Al1ce? wrong [redacted]"},
        {"http://t0ken-only" + host, std::nullopt, "status=401 body=Basic [redacted]"},
    };
    for (const auto& c : cases) {
        const std::string err = stderrOf([&] {
            EXPECT_EQ(errorOf([&] { http::postJson(c.url, c.key, "{}", options()); }),
                      Error::HttpRequestFailed);
        });
        EXPECT_EQ(err, "LLM HTTP request failed: " + c.line + "\n") << c.url;
        EXPECT_EQ("status=" + std::to_string(*http::lastHttpStatus()) +
                      " body=" + http::lastHttpBody().value_or(""),
                  c.line);
    }
    const std::vector<fake_llm::Request> log = fake.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].header("authorization"), "Basic QWwxY2U6czNjci90L3cwcmQ=");
    EXPECT_EQ(log[2].header("authorization"), "Basic dDBrZW4tb25seTo=");
}

TEST(LlmKeyRedaction, EveryKeyInEverySpellingABodyCanCarry) {
    const struct {
        std::string key;
        std::string text;
        std::string redacted;
    } cases[] = {
        {"sk-1234", "bad sk-1234.", "bad [redacted]."},
        {"k", "key k", "[redacted]ey [redacted]"},
        {"sk/abc", R"({"k":"sk\/abc"})", R"({"k":"[redacted]"})"},
        {"abc", R"(\u0061\u0062c \u0041bc)", "[redacted] \\u0041bc"},
        {"a\"b\\c", R"("a\"b\\c" a\u0022b\u005Cc)", "\"[redacted]\" [redacted]"},
        {"x\ny", R"(x\ny x\u000ay x\u000Ay)", "[redacted] [redacted] [redacted]"},
        {"x\\\\y", R"(x\\y x\\\\y)", "[redacted] [redacted]"},
        {"cl\xC3\xA9\xE2\x82\xAC",
         R"(cl\u00e9\u20AC cl\u00E9)"
         "\xE2\x82\xAC",
         "[redacted] [redacted]"},
        {"k\xF0\x9F\x98\x80", R"(k\ud83d\ude00 k\uD83D)", "[redacted] k\\uD83D"},
        // A byte that is no UTF-8 can only stand as itself, or percent-encoded.
        {"k\xFF", "k\xFF k\\u00ff k%FF k&#255;", "[redacted] k\\u00ff [redacted] k&#255;"},
        // Percent-encoding, of any byte and in either letter case, "+" for a space.
        {"ab/c\"d\\e", R"({"error":"ab%2Fc%22d%5Ce"} ab%2fc%22d%5ce)",
         R"({"error":"[redacted]"} [redacted])"},
        {"abc", "%61%62%63 %61b%63 %41bc", "[redacted] [redacted] %41bc"},
        {"a b", "q=a+b&r=a%20b&s=a b", "q=[redacted]&r=[redacted]&s=[redacted]"},
        {"a+b", "a+b a%2Bb a b", "[redacted] [redacted] a b"},
        {"cl\xC3\xA9", "cl%C3%A9 cl%c3\xA9", "[redacted] [redacted]"},
        // The key's own "%" is a byte like any other: the text is decoded, never the key.
        {"a%2Fb", "a%2Fb a%252Fb a/b", "[redacted] [redacted] a/b"},
        // HTML character references: the five named ones, decimal and hexadecimal numbers.
        {"ab/c\"d\\e", "<p>ab/c&quot;d\\e</p>", "<p>[redacted]</p>"},
        {"<a&'>", "&lt;a&amp;&apos;&gt; &lt;a&#38;&#x27;&#62;", "[redacted] [redacted]"},
        {"k\"", "k&#34; k&#0034; k&#x22; k&#X0022;", "[redacted] [redacted] [redacted] [redacted]"},
        // Only a whole reference or a whole "%" and two hex digits stands for a character.
        {"k\"", "k&#x22 k&quot k%2 k%2G", "k&#x22 k&quot k%2 k%2G"},
        {"cl\xC3\xA9\xF0\x9F\x98\x80", "cl&#233;&#x1F600; cl&#xe9;%F0%9F%98%80",
         "[redacted] [redacted]"},
        // Spellings mixed within one key.
        {"a/b\"c d", R"(a\/b&quot;c+d a%2Fb\u0022c&#32;d)", "[redacted] [redacted]"},
        {"", "nothing changes", "nothing changes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::redactKey(c.text, c.key), c.redacted) << c.text;
    }
}

TEST_F(LlmHttpClient, ReplyBodiesCannotForgeLines) {
    const std::string body = "bad\nCONTEXT_BUDGET_JSON={}";
    FakeProvider fake(
        {fake_llm::reply(502, body), fake_llm::reply(502, body), fake_llm::reply(502, body)});
    RecordingIo clock;
    const std::string err = stderrOf(
        [&] { errorOf([&] { http::post(fake.baseUrl(), "{}", kJson, options(), clock.io); }); });
    EXPECT_EQ(err, "LLM HTTP request failed: status=502 body=bad\\nCONTEXT_BUDGET_JSON={}\n");
    EXPECT_EQ(http::lastHttpBody(), body); // the record keeps the body whole
    EXPECT_EQ(http::failureLine(500, std::string("a\r\tb\x01\"\\", 7)),
              "LLM HTTP request failed: status=500 body=a\\r\\tb\\u0001\"\\\n");
}

TEST_F(LlmHttpClient, RecordsArePerThread) {
    FakeProvider fake;
    fake.setHandler([](const fake_llm::Request& request) {
        return fake_llm::reply(std::stoi(request.body), request.body);
    });
    std::optional<std::uint16_t> seen_a;
    std::optional<std::uint16_t> seen_b;
    std::thread a([&] {
        stderrOf([] {}); // nothing: capture is process-wide, keep it out of threads
        errorOf([&] { http::post(fake.baseUrl(), "400", kJson, options()); });
        seen_a = http::lastHttpStatus();
    });
    a.join();
    std::thread b([&] {
        http::post(fake.baseUrl(), "200", kJson, options());
        seen_b = http::lastHttpStatus();
    });
    b.join();
    EXPECT_EQ(seen_a, 400);
    EXPECT_FALSE(seen_b);
    EXPECT_FALSE(http::lastHttpStatus()); // the main thread's record was never touched
}

TEST_F(LlmHttpClient, SelfSignedCertificateIsRefusedAtOnce) {
    FakeProvider::Options tls;
    tls.tls = true;
    tls.certificate_file = std::string(QUELLFIN_FIXTURES_DIR) + "/llm/self_signed.crt";
    tls.key_file = std::string(QUELLFIN_FIXTURES_DIR) + "/llm/self_signed.key";
    FakeProvider fake(tls);
    RecordingIo clock;
    EXPECT_EQ(errorOf([&] { http::post(fake.baseUrl(), "{}", kJson, options(), clock.io); }),
              Error::TlsCertificateError);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(fake.requestCount(), 0u);
    EXPECT_FALSE(http::lastHttpStatus());
}

TEST(LlmRetrySchedule, BackoffDeadlineAndAttempts) {
    RecordingIo clock;
    const auto start = clock.now;
    http::RetryPolicy policy;
    EXPECT_TRUE(http::shouldRetryAfterBackoff(1, policy, start, clock.io));
    EXPECT_TRUE(http::shouldRetryAfterBackoff(2, policy, start, clock.io));
    EXPECT_FALSE(http::shouldRetryAfterBackoff(3, policy, start, clock.io));
    EXPECT_EQ(clock.sleeps, (std::vector<std::uint64_t>{250, 500}));

    // 600 ms deadline: at 100 ms the first wait fits, at 400 ms the second does not.
    RecordingIo deadline;
    http::RetryPolicy short_deadline;
    short_deadline.total_deadline_ms = 600;
    const auto begun = deadline.now;
    deadline.now += std::chrono::milliseconds(100);
    EXPECT_TRUE(http::shouldRetryAfterBackoff(1, short_deadline, begun, deadline.io));
    deadline.now = begun + std::chrono::milliseconds(400);
    EXPECT_FALSE(http::shouldRetryAfterBackoff(2, short_deadline, begun, deadline.io));
    EXPECT_EQ(deadline.sleeps, std::vector<std::uint64_t>{250});

    for (const std::uint8_t attempts : {0, 1}) {
        RecordingIo once;
        http::RetryPolicy policy_once;
        policy_once.max_attempts = attempts;
        EXPECT_FALSE(http::shouldRetryAfterBackoff(1, policy_once, once.now, once.io));
        EXPECT_TRUE(once.sleeps.empty());
    }

    // Large attempt numbers saturate and are capped by max_backoff_ms.
    RecordingIo capped;
    http::RetryPolicy many;
    many.max_attempts = 255;
    many.initial_backoff_ms = UINT64_MAX / 2;
    EXPECT_TRUE(http::shouldRetryAfterBackoff(200, many, capped.now, capped.io));
    EXPECT_EQ(capped.sleeps, std::vector<std::uint64_t>{4000});

    // A clock that runs backwards, or a failed sleep, stops the retries.
    RecordingIo backwards;
    EXPECT_FALSE(http::shouldRetryAfterBackoff(1, policy, backwards.now + std::chrono::seconds(1),
                                               backwards.io));
    http::Io failing_sleep{[] { return std::chrono::steady_clock::time_point{}; },
                           [](std::uint64_t) { return false; }};
    EXPECT_FALSE(http::shouldRetryAfterBackoff(1, policy, {}, failing_sleep));
}

TEST(LlmRetrySchedule, WhatIsRetried) {
    for (const unsigned status : {0u, 99u, 408u, 429u, 500u, 503u, 599u, 1000u}) {
        EXPECT_TRUE(http::isRetryableStatus(status)) << status;
    }
    for (const unsigned status : {100u, 199u, 200u, 302u, 400u, 404u, 409u, 499u}) {
        EXPECT_FALSE(http::isRetryableStatus(status)) << status;
    }
    for (const Error error :
         {Error::EndOfStream, Error::ReadFailed, Error::WriteFailed, Error::ConnectionResetByPeer,
          Error::NameServerFailure, Error::ConnectionRefused, Error::NetworkUnreachable,
          Error::ConnectionTimedOut, Error::TemporaryNameServerFailure}) {
        EXPECT_TRUE(http::isRetryableTransportError(error)) << errorName(error);
    }
    for (const Error error :
         {Error::InvalidFormat, Error::TlsCertificateError, Error::ResponseTooLarge,
          Error::UnsupportedCompressionMethod, Error::OutOfMemory, Error::UnknownHostName,
          Error::HttpHeadersInvalid}) {
        EXPECT_FALSE(http::isRetryableTransportError(error)) << errorName(error);
    }
    EXPECT_EQ(http::trimRight("a///", '/'), "a");
    EXPECT_EQ(http::trimRight("///", '/'), "");
}

} // namespace
} // namespace llm_http_client_test
