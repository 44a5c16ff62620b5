/*
 * Drives the retry loop around a chat call and the tagged lines the tool writes, and compares them
 * byte for byte with literal text. The retry tests send real requests to a scripted fake provider,
 * and the failure-line test reads the record that such a request leaves behind on the calling
 * thread. That record is shared state between calls, so tests clear it where they need it to be
 * absent. Waiting is replaced by callbacks that return at once, and output is collected from
 * stderr or, for the threaded test, from a pipe.
 */
#include "extraction/llm_lines.hpp"

#include "base/errors.hpp"
#include "support/fake_llm_provider.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace llm_lines_test {
namespace {

using test_support::errorOf;
using test_support::StderrCapture;

// Drops other stderr output, so the retry tests compare progress lines alone. getline removes the
// line feed, which is why the expected strings there have none.
std::vector<std::string> progressLines(const std::string& err) {
    std::vector<std::string> out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("BUSINESS_EXTRACT_PROGRESS")) {
            out.push_back(line);
        }
    }
    return out;
}

// The object is static because TransientRetryIo is given its address, which must stay valid for as
// long as the retry loop runs.
const llm::http_client::Io& noWaitHttp() {
    static const llm::http_client::Io io{[] { return std::chrono::steady_clock::now(); },
                                         [](std::uint64_t) { return true; }};
    return io;
}

// One attempt = one HTTP exchange with the fake, so the thread's failure record is the real one.
llm::types::ChatResponse postOnce(const fake_llm::FakeProvider& fake) {
    llm::http_client::RequestOptions options;
    // With one attempt the HTTP client does no retrying of its own, so the request count measures
    // the tool's loop alone.
    options.retry.max_attempts = 1;
    llm::types::ChatResponse response;
    response.content = llm::http_client::post(fake.baseUrl() + "/v1/chat/completions", "{}", {},
                                              options, noWaitHttp());
    return response;
}

// The statuses are served in order, one per request. An empty error means the call succeeds, and
// the number of lines is also the number of waits expected.
struct RetryCase {
    const char* name;
    std::vector<int> statuses;
    std::optional<Error> error;
    std::vector<std::string> lines;
};

TEST(TransientRetries, RetriesOnlyTransientStatusesAtMostFourTimes) {
    // batch=1/0 is how a zero-based index 0 and a total of 0 are printed, since the index is shown
    // plus one.
    const auto line = [](int attempt, int status) {
        return "BUSINESS_EXTRACT_PROGRESS step=llm_http_retry batch=1/0 doc_id=0 source_ref= "
               "chars=0 delay_s=20 attempt=" +
               std::to_string(attempt) + "/4 status=" + std::to_string(status);
    };
    // The failing scripts end with an unused 200. A loop that tried once too often would reach it
    // and succeed, and the error check would catch that.
    const std::vector<RetryCase> cases = {
        {"429 three times then success",
         {429, 429, 429, 200},
         std::nullopt,
         {line(1, 429), line(2, 429), line(3, 429)}},
        {"503 four times",
         {503, 503, 503, 503, 200},
         Error::HttpRequestFailed,
         {line(1, 503), line(2, 503), line(3, 503)}},
        {"500 502 529 are transient",
         {500, 502, 529, 200},
         std::nullopt,
         {line(1, 500), line(2, 502), line(3, 529)}},
        {"400 at once", {400, 200}, Error::HttpRequestFailed, {}},
        {"504 at once", {504, 200}, Error::HttpRequestFailed, {}},
        {"401 after one transient failure",
         {503, 401, 200},
         Error::HttpRequestFailed,
         {line(1, 503)}},
    };
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<fake_llm::Step> script;
        for (int status : c.statuses) {
            script.push_back(fake_llm::reply(status, status == 200 ? "answer" : "busy"));
        }
        fake_llm::FakeProvider fake(script);
        std::vector<std::uint32_t> sleeps;
        // Waits are recorded instead of slept, so a case with three delays of 20 still finishes at
        // once.
        tool::TransientRetryIo io{[&](std::uint32_t s) { sleeps.push_back(s); }, &noWaitHttp()};
        StderrCapture capture;
        std::optional<llm::types::ChatResponse> response;
        const auto error = errorOf(
            [&] { response = tool::withTransientRetries([&] { return postOnce(fake); }, io); });
        const std::vector<std::string> lines = progressLines(capture.take());
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(lines, c.lines);
        // Parentheses give one 20 per retry line, for example {20, 20, 20} for three lines. The
        // attempt that ends the loop adds neither a line nor a wait.
        EXPECT_EQ(sleeps, std::vector<std::uint32_t>(c.lines.size(), 20));
        // A failing case makes one request per retry line plus the final one: 503 four times gives
        // 3 + 1 = 4, 400 gives 0 + 1 = 1, and 503 then 401 gives 1 + 1 = 2. A successful case uses
        // up its whole script.
        const std::size_t expected_requests =
            std::min<std::size_t>(c.error ? c.lines.size() + 1 : c.statuses.size(), 4);
        EXPECT_EQ(fake.requestCount(), expected_requests);
        if (!c.error) {
            ASSERT_TRUE(response);
            EXPECT_EQ(response->content, "answer");
        }
    }
}

// The loop decides by error kind as well as by status: HttpRequestFailed with no recorded status
// is retried, while ResponseTooLarge passes straight through.
TEST(TransientRetries, FailureWithoutStatusIsTransientAndOtherErrorsAreNot) {
    std::vector<std::uint32_t> sleeps;
    tool::TransientRetryIo io{[&](std::uint32_t s) { sleeps.push_back(s); }, &noWaitHttp()};
    {
        int calls = 0;
        StderrCapture capture;
        const auto response = tool::withTransientRetries(
            [&] {
                if (++calls == 1) {
                    // An earlier request on this thread may have left a status behind. Clearing it
                    // makes this look like a failure without any HTTP answer, which the line
                    // reports as status=null.
                    llm::http_client::clearLastHttpFailure();
                    raise(Error::HttpRequestFailed, "transport gave up");
                }
                return llm::types::ChatResponse{"fine", "{}", {}};
            },
            io);
        EXPECT_EQ(response.content, "fine");
        EXPECT_EQ(progressLines(capture.take()),
                  std::vector<std::string>{
                      "BUSINESS_EXTRACT_PROGRESS step=llm_http_retry batch=1/0 doc_id=0 "
                      "source_ref= chars=0 delay_s=20 attempt=1/4 status=null"});
        EXPECT_EQ(sleeps, std::vector<std::uint32_t>{20});
    }
    // The wait from the first half must go, or the final check that nothing was slept would fail.
    sleeps.clear();
    int calls = 0;
    // The inner lambda names its return type because its body only raises; otherwise the type
    // would be deduced as void.
    EXPECT_EQ(errorOf([&] {
                  tool::withTransientRetries(
                      [&]() -> llm::types::ChatResponse {
                          ++calls;
                          raise(Error::ResponseTooLarge, "");
                      },
                      io);
              }),
              Error::ResponseTooLarge);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(sleeps.empty());
}

TEST(FailureLines, HttpFailureLineMembersAndBodies) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string line;
    };
    // Bodies that are valid text become an escaped JSON string. Byte 0xff cannot occur in UTF-8,
    // so that body is written as an array of byte values, [255,1].
    const std::vector<Case> cases = {
        {"empty body", 500, "",
         "LLM_HTTP_FAILURE_JSON={\"ok\":false,\"error\":\"HttpRequestFailed\",\"status\":500,"
         "\"body\":\"\"}\n"},
        {"text body", 400, "bad \"x\"",
         "LLM_HTTP_FAILURE_JSON={\"ok\":false,\"error\":\"HttpRequestFailed\",\"status\":400,"
         "\"body\":\"bad \\\"x\\\"\"}\n"},
        {"body not UTF-8", 400, "\xff\x01",
         "LLM_HTTP_FAILURE_JSON={\"ok\":false,\"error\":\"HttpRequestFailed\",\"status\":400,"
         "\"body\":[255,1]}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_llm::FakeProvider fake({fake_llm::reply(c.status, c.body)});
        {
            // Keeps whatever the failing request prints apart from the line under test, which is
            // captured separately below.
            StderrCapture quiet;
            EXPECT_EQ(errorOf([&] { postOnce(fake); }), Error::HttpRequestFailed);
        }
        StderrCapture capture;
        tool::writeLastLlmHttpFailure();
        EXPECT_EQ(capture.take(), c.line);
    }
    // Without a recorded failure the writer prints nothing at all, not even an empty object.
    llm::http_client::clearLastHttpFailure();
    StderrCapture capture;
    tool::writeLastLlmHttpFailure();
    EXPECT_EQ(capture.take(), "");
}

TEST(FailureLines, ReplyAndApplyFailureLinesAreWholeAndRedacted) {
    const std::string key = "sk-test-secret-0123456789";
    // Long enough to show that content is written in full and not cut.
    const std::string long_content(100000, 'x');
    StderrCapture capture;
    // The key appears in both content and raw_json, and each occurrence must come out as
    // [redacted].
    tool::writeLlmQualificationFailure(
        {"invalid_json", "m", "says " + key, "{\"k\":\"" + key + "\"}", std::string("SyntaxError")},
        key);
    tool::writeLlmBusinessExtractionFailure({"empty_content", "m2", long_content, "", std::nullopt},
                                            std::nullopt);
    tool::writeBusinessExtractionApplyFailure(
        {"invalid_entity_type", "InvalidEntityType", "{\"entities\":[]}"});
    // One comparison covers all three writers, so it also fixes their order and the single line
    // feed after each. raw_json and envelope_json are embedded as strings, hence the escaped
    // quotes inside them.
    EXPECT_EQ(capture.take(),
              "LLM_QUALIFICATION_FAILURE_JSON={\"reason\":\"invalid_json\",\"model\":\"m\","
              "\"content\":\"says [redacted]\",\"raw_json\":\"{\\\"k\\\":\\\"[redacted]\\\"}\","
              "\"parse_error\":\"SyntaxError\"}\n"
              "LLM_BUSINESS_EXTRACTION_FAILURE_JSON={\"reason\":\"empty_content\",\"model\":\"m2\","
              "\"content\":\"" +
                  long_content +
                  "\",\"raw_json\":\"\",\"parse_error\":null}\n"
                  "BUSINESS_EXTRACTION_APPLY_FAILURE_JSON={\"reason\":\"invalid_entity_type\","
                  "\"error_name\":\"InvalidEntityType\",\"envelope_json\":\"{\\\"entities\\\":[]}"
                  "\"}\n");
}

TEST(ProgressLines, FieldsAreWrittenRawInOrder) {
    // Index 2 of 5 prints as 3/5, the space in the path is not quoted, and an empty detail still
    // leaves the blank that precedes it.
    EXPECT_EQ(tool::businessExtractProgressLine("doc_inventory", 2, 5, 77, "dir with space/a.txt",
                                                1234, ""),
              "BUSINESS_EXTRACT_PROGRESS step=doc_inventory batch=3/5 doc_id=77 "
              "source_ref=dir with space/a.txt chars=1234 \n");
    EXPECT_EQ(tool::businessExtractProgressLine("llm_start", 0, 1, 0, "", 0, "x=1"),
              "BUSINESS_EXTRACT_PROGRESS step=llm_start batch=1/1 doc_id=0 source_ref= chars=0 "
              "x=1\n");
}

TEST(ProgressLines, StoredTextsCannotStartALineOfTheirOwn) {
    // A source_ref is whatever name a document was stored under (a file name may hold a line
    // feed): its control bytes are escaped, so that it cannot add a tagged line to the output.
    const std::string forged = "LLM_HTTP_FAILURE_JSON={\"ok\":false}";
    EXPECT_EQ(
        tool::businessExtractProgressLine(
            "doc_inventory", 0, 1, 8, "b.txt\n" + forged + "\r\nx\ty\x1b[2K\x7f", 16, "err=a\nb"),
        "BUSINESS_EXTRACT_PROGRESS step=doc_inventory batch=1/1 doc_id=8 source_ref=b.txt\\n" +
            std::string("LLM_HTTP_FAILURE_JSON={\"ok\":false}\\r\\nx\\ty\\u001b[2K\x7f ") +
            "chars=16 err=a\\nb\n");
}

TEST(ProgressLines, ConcurrentWritersLeaveOnlyWholeLines) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string received;
    // Must run alongside the writers. They produce roughly 3 MB, more than a pipe normally holds,
    // so they would block for good if reading began after the joins.
    std::thread reader([&] {
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            // Zero means every write end is closed; a negative result is an error. Either one ends
            // the reader.
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    constexpr int kThreads = 8;
    constexpr int kLines = 1000;
    // Long details make each line several pipe-buffer pieces wide on some kernels' splits.
    const std::string detail(300, 'd');
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are still
        // running. The other captures outlive the threads, which are joined below.
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                tool::writeBusinessExtractProgress("step" + std::to_string(t), 0, 1,
                                                   static_cast<std::uint64_t>(i), "ref", 0, detail,
                                                   fds[1]);
            }
        });
    }
    for (std::thread& w : writers) {
        w.join();
    }
    // Closing the write end gives the reader its end of file, so it has to come after the writers
    // finish and before the reader is joined. Once that join returns, received can be read without
    // a lock.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    // Thread number and doc_id together make each line distinct, so the set holds 8 * 1000 = 8000
    // entries.
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            expected.insert(tool::businessExtractProgressLine(
                "step" + std::to_string(t), 0, 1, static_cast<std::uint64_t>(i), "ref", 0, detail));
        }
    }
    // A multiset counts repeated lines, which a set would swallow. Pieces of two lines mixed
    // together fail the lookup in expected.
    std::multiset<std::string> seen;
    std::istringstream in(received);
    for (std::string line; std::getline(in, line);) {
        seen.insert(line + "\n");
        EXPECT_TRUE(expected.count(line + "\n")) << line.substr(0, 80);
    }
    EXPECT_EQ(seen.size(), expected.size());
}

// The kind takes precedence over the configured name: the same "default" provider is reported as
// "openai" under one kind and by its own name under the other.
TEST(BudgetProviderName, OpenAiKindElseConfigurationName) {
    llm::types::ProviderConfig provider;
    provider.name = "default";
    provider.kind = llm::types::ProviderKind::openai;
    EXPECT_EQ(tool::budgetProviderName(provider), "openai");
    provider.kind = llm::types::ProviderKind::anthropic;
    EXPECT_EQ(tool::budgetProviderName(provider), "default");
}

} // namespace
} // namespace llm_lines_test
