// A fake language-model provider for tests and benchmarks: an HTTP/1.1 server on 127.0.0.1 on an
// ephemeral port, run by a thread of the calling process, so that no test ever reaches a real
// endpoint. It logs every request (method, path, headers in order, body) and answers each one
// from its script, or with a canned reply once the script is used up.
//
// Script format: a list of steps, one per request in arrival order. A step says what to do:
//   reply               status, reply headers in order, and body bytes sent exactly as given
//                       (a pre-compressed body goes out as it is, with the "content-encoding"
//                       header the step names); a content-length header is always added
//   close_without_reply read the request, then close the connection without a byte
//   never_reply         read the request, then hold the connection silent until the fake stops
// and, for any action, delay_ms to wait before acting, and echo_header to answer with the value
// of the named request header as the body (a test of what was sent).
//
// Canned replies, by path: ".../chat/completions" (OpenAI-compatible), ".../messages"
// (Anthropic), "...:generateContent" (Gemini), ".../embeddings" and "...:batchEmbedContents";
// each answers 200 with a minimal valid reply whose text is "ok" and whose one vector is
// [0.5,1]. Any other path gets 404. A handler, when set, replaces the canned replies.
//
// Body rules, when set, answer the requests past the script whose body holds a rule's text (the
// first such rule wins), ahead of the handler and the canned replies: a test of several batches
// can give each document its own answer whatever the order the requests arrive in.
//
// Every request leaves two events, in the order they happened: its arrival (once its body is
// read) and its answer (once the reply is sent or the connection is given up), each with the
// request's place in the log. A test can thus see how many requests were in flight at once
// without measuring any time.
//
// TLS mode serves the committed self-signed certificate (tests/fixtures/llm/), which no client
// trusts: it exists to show that certificates are verified.
//
// The server stops when the object goes away, closing every connection it holds. Thread-safe:
// requests are served on their own threads, and the log and script are guarded by a mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fake_llm {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string path;
    HeaderList headers;
    std::string body;

    // The first header of that name (compared without case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

struct Step {
    enum class Action { reply, close_without_reply, never_reply };
    Action action = Action::reply;
    int status = 200;
    HeaderList headers;
    std::string body;
    int delay_ms = 0;
    std::optional<std::string> echo_header;
};

Step reply(int status, std::string body, HeaderList headers = {});

// The members a chat completion body carries around its message, as providers vary in them; the
// ones left empty are left out.
struct CompletionShape {
    std::optional<std::string> id;
    std::optional<std::string> object;
    // The choice's.
    std::optional<std::int64_t> index;
    std::optional<std::string> finish_reason;
};

// The body of a chat completion whose one choice is an assistant message of `content`.
std::string chatCompletion(std::string_view content, const CompletionShape& shape = {});

// The same in the whole form OpenAI's API sends (an id, the object kind, the choice's index and
// finish reason).
std::string openAiCompletion(std::string_view content);
Step closeWithoutReply();
Step neverReply();

// The canned reply for a request's path.
Step cannedReply(const Request& request);

// A reply chosen by a text found in the request body.
struct BodyRule {
    std::string needle;
    Step step;
};

struct Event {
    enum class Kind { arrived, answered };
    Kind kind = Kind::arrived;
    // The request's index in requests().
    std::size_t request = 0;
};

class FakeProvider {
  public:
    struct Options {
        std::vector<Step> script;
        bool tls = false;
        // Files of the certificate and key for TLS mode.
        std::string certificate_file;
        std::string key_file;
    };

    FakeProvider();
    explicit FakeProvider(std::vector<Step> script);
    explicit FakeProvider(Options options);
    ~FakeProvider();
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" ("https://" in TLS mode).
    std::string baseUrl() const;

    // Replaces what is left of the script.
    void setScript(std::vector<Step> script);
    // Answers every request past the script instead of the canned replies.
    void setHandler(std::function<Step(const Request&)> handler);
    // Replaces the body rules.
    void setBodyRules(std::vector<BodyRule> rules);

    // Arrivals and answers in the order they happened.
    std::vector<Event> events() const;
    // The most requests that were ever waiting for their answer at the same time.
    std::size_t maxInFlight() const;

    std::vector<Request> requests() const;
    std::size_t requestCount() const;

  private:
    struct Tls;
    void acceptLoop();
    void serve(int fd);
    // The step for a request, which is logged and given its index.
    std::pair<Step, std::size_t> nextStep(const Request& request);
    void answered(std::size_t index);

    Options options_;
    std::unique_ptr<Tls> tls_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<Request> log_;
    std::size_t next_step_ = 0;
    std::function<Step(const Request&)> handler_;
    std::vector<BodyRule> rules_;
    std::vector<Event> events_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

} // namespace fake_llm
