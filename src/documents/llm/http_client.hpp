// The one way the tool talks to a language-model endpoint: a JSON body sent with an HTTP/1.1
// POST (TLS for https URLs, certificates always verified), transient failures retried with
// exponential backoff inside a total deadline, and the reply body returned whole, bounded in size
// after decompression.
//
// When the last reply of a request carries a non-success status, the calling thread keeps a copy
// of its status and body (the failure record) for the command to report, and one plain line goes
// to the diagnostics. API keys never leave the request headers: a key echoed in a reply body is
// replaced before the body is recorded or written, and so are the credentials a URL carries
// ("user:secret@host"), which go out as a basic authorization header.
//
// Thread-safe: each `post` owns its own libcurl handle and buffers, and the failure record is
// thread-local. No lock is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class Error;

namespace llm::http_client {

struct RetryPolicy {
    std::uint64_t initial_backoff_ms = 250;
    std::uint64_t max_backoff_ms = 4000;
    std::uint64_t total_deadline_ms = 120000;
    std::uint8_t max_attempts = 3;
};

struct Header {
    std::string name;
    std::string value;
};

struct RequestOptions {
    // The decoded reply body must stay below this many bytes.
    std::uint64_t max_response_bytes = 4194304;
    RetryPolicy retry;
};

struct JsonResponse {
    std::string body;
};

// The clock and sleep of the retry schedule, injectable so that tests neither wait nor depend
// on timing.
struct Io {
    // Monotonic time.
    std::function<std::chrono::steady_clock::time_point()> now;
    // Sleeps this many milliseconds; false when the sleep was cut short or failed.
    std::function<bool(std::uint64_t)> sleep_ms;

    // The steady clock and a real sleep.
    static const Io& system();
};

// The outcome of one attempt that got a complete reply.
struct AttemptResult {
    enum class Kind : std::uint8_t { ok = 0, http_failure = 1 };
    Kind kind = Kind::ok;
    std::string body;
    std::uint16_t status = 0;
};

// Loads libcurl and runs its global set-up (curl_library); later calls do nothing. `post` calls
// it itself; a command that calls a model may call it first, so that a libcurl that cannot be
// loaded fails the command before it has done any work.
void initialiseForProcess();

// Sends `body` to `url` with exactly `headers` besides libcurl's standard ones, retrying as the
// policy allows, and returns the reply body. Raises HttpRequestFailed (after recording) for a
// final non-success status, ResponseTooLarge, UnsupportedCompressionMethod, the transport's
// error names, or the URL's error (InvalidFormat, InvalidPort, UnsupportedUriScheme) before
// anything is sent. A header value holding a line break or NUL is refused with
// InvalidArguments: it would let a configured value add headers of its own.
std::string post(std::string_view url, std::string_view body, const std::vector<Header>& headers,
                 const RequestOptions& options, const Io& io = Io::system());

// "content-type: application/json", then "authorization: Bearer <key>" when a key is given
// (an empty key gives "Bearer " alone).
JsonResponse postJson(std::string_view url, const std::optional<std::string>& api_key,
                      std::string_view body, const RequestOptions& options,
                      const Io& io = Io::system());

// "content-type: application/json" followed by `headers` in their order (at most 15).
std::string postWithHeaders(std::string_view url, std::string_view body,
                            const std::vector<Header>& headers, const RequestOptions& options,
                            const Io& io = Io::system());

// The failure record of the calling thread.
void clearLastHttpFailure();
std::optional<std::uint16_t> lastHttpStatus();
// The recorded body (already redacted); absent when nothing is recorded.
std::optional<std::string> lastHttpBody();
// {"ok":false,"error":"HttpRequestFailed","status":N,"body":"..."} or absent without a record.
std::optional<std::string> lastHttpFailureJson();

// `text` with every spelling of `key` replaced by "[redacted]": the key as it is, and the key as
// a JSON string, a URL or an HTML page may carry it, any of its characters written as a JSON
// escape ("\/", "\"", "\\", the short control escapes, "\u" and four hex digits in either letter
// case, a surrogate pair for a character beyond U+FFFF), any of its bytes percent-encoded ("%2F"
// or "%2f", "+" for a space), any of its characters as an HTML character reference ("&quot;",
// "&amp;", "&lt;", "&gt;", "&apos;", "&#34;", "&#x22;"), each spelling mixed freely with the
// others. Every non-empty key is searched, however short: a short key over-redacts a diagnostic
// at worst, while a printed key is a leaked one. An empty key changes nothing.
std::string redactKey(std::string_view text, std::string_view key);
// The same for a key that may be absent (nothing to redact then).
std::string redactOptionalKey(std::string_view text, const std::optional<std::string>& key);

// `redactKey` for each key that `headers` carry (the "x-api-key" and "x-goog-api-key" values,
// the "authorization" value after "Bearer ").
std::string redactKeys(std::string_view text, const std::vector<Header>& headers);

// The diagnostic line for a final non-success reply, line feed included. Control bytes of the
// body are escaped as in a JSON string, so a body cannot start a line of its own.
std::string failureLine(std::uint16_t status, std::string_view body);

// `text` without every trailing occurrence of `byte`.
std::string_view trimRight(std::string_view text, char byte);

bool isRetryableTransportError(Error error);
bool isRetryableStatus(unsigned status);

// Whether another attempt may follow attempt number `attempt` (1 for the first) that just
// failed, sleeping the backoff first when it may.
bool shouldRetryAfterBackoff(std::uint32_t attempt, const RetryPolicy& policy,
                             std::chrono::steady_clock::time_point start, const Io& io);

} // namespace llm::http_client
