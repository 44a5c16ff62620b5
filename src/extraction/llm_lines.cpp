/*
 * Makes the model calls with a pause-and-retry loop and writes the diagnostic lines that report
 * them. chatJson builds a manager around one provider and runs the chat either once or through the
 * retry loop, which asks the HTTP client for the status of the call that just failed. Its record
 * of the last HTTP failure is printed only once the call is given up, so that record has to be
 * read before another request is made. Tagged lines carry one JSON object each and go to stderr;
 * progress lines are plain text, and their writes are serialised by one process-wide spin lock.
 */
#include "extraction/llm_lines.hpp"

#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/json_writer.hpp"

#include <sched.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace tool {
namespace {

// `text` with each control byte written as its JSON escape (without the quotation marks), so that
// a stored text cannot end the line or start one of its own; every other byte as it is.
void appendWithoutControls(std::string& out, std::string_view text) {
    for (const char c : text) {
        // Without the cast, a platform with signed char would see bytes from 0x80 up as negative
        // and escape them one by one, breaking multi-byte UTF-8 characters.
        if (static_cast<unsigned char>(c) >= 0x20) {
            out.push_back(c);
            continue;
        }
        std::string escaped;
        json_writer::appendEscapedString(escaped, std::string_view(&c, 1));
        // The escaper returns the text inside quotation marks, so the copy starts at index 1 and
        // takes two bytes fewer: a quoted escape of 4 bytes contributes its middle 2.
        out.append(escaped, 1, escaped.size() - 2);
    }
}

// Held only while one progress line is written, never across a sleep or other code.
std::atomic<std::uint8_t> business_extract_progress_mutex{0};

// Scoped spin lock over the flag above. It is not recursive: a thread that takes it twice spins
// forever.
class ProgressLock {
  public:
    ProgressLock() {
        for (;;) {
            // Must be reset on every pass: a failed exchange stores the value it saw here, and an
            // expected 1 would then match a lock held by another thread and appear to acquire it.
            std::uint8_t expected = 0;
            if (business_extract_progress_mutex.compare_exchange_strong(
                    expected, 1, std::memory_order_seq_cst)) {
                return;
            }
            // A failed yield only means we spin a little harder.
            static_cast<void>(sched_yield());
        }
    }
    ~ProgressLock() { business_extract_progress_mutex.store(0, std::memory_order_release); }
    ProgressLock(const ProgressLock&) = delete;
    ProgressLock& operator=(const ProgressLock&) = delete;
};

// Joins tag, object and newline into one buffer so that they are handed over in a single write.
// The object must contain no raw line break, or the record would span several lines.
void writeTaggedLine(std::string_view tag, std::string_view object_json) {
    std::string line;
    line.reserve(tag.size() + object_json.size() + 1);
    line.append(tag).append(object_json).push_back('\n');
    if (fd_io::writeAll(2, line) != 0) {
        raise(Error::WriteFailed, "tagged diagnostic line");
    }
}

// The pause before a retry. A test build lets the end-to-end tests shorten it through
// QUELLFIN_TEST_RETRY_PAUSE_MS (the progress line still names the real delay); other builds
// have no such variable.
std::chrono::milliseconds retryPause(std::uint32_t seconds) {
#ifdef QUELLFIN_TEST_HOOKS
    // The override counts only when the whole text is a decimal number that fits 32 bits: "250"
    // pauses 250 ms and "0" not at all, while "250ms", "-1" or an empty text leaves the real delay
    // in force.
    if (const char* text = std::getenv("QUELLFIN_TEST_RETRY_PAUSE_MS")) {
        std::uint32_t ms = 0;
        const char* end = text + std::strlen(text);
        const auto [ptr, ec] = std::from_chars(text, end, ms);
        if (ec == std::errc() && ptr == end && ptr != text) {
            return std::chrono::milliseconds(ms);
        }
    }
#endif
    return std::chrono::seconds(seconds);
}

} // namespace

// The static is built once, on first use, even when several threads arrive together, and the
// reference stays valid until the program exits.
const TransientRetryIo& TransientRetryIo::system() {
    static const TransientRetryIo io{
        [](std::uint32_t seconds) { std::this_thread::sleep_for(retryPause(seconds)); },
        &llm::http_client::Io::system()};
    return io;
}

// Any status outside this list, such as 400, 401 or 504, ends the call at the first failure.
bool isRetryableLlmHttpStatus(std::uint16_t status) noexcept {
    return status == 429 || status == 500 || status == 502 || status == 503 || status == 529;
}

// Attempts are counted from 1 and include the first call, so a limit of 3 would mean at most three
// calls and two pauses. Exceptions other than Failure pass straight through.
llm::types::ChatResponse
withTransientRetries(const std::function<llm::types::ChatResponse()>& attempt,
                     const TransientRetryIo& io) {
    for (std::uint32_t number = 1;; ++number) {
        try {
            return attempt();
        } catch (const Failure& failure) {
            // The limit is tested before the pause, so the last failure is rethrown at once,
            // unchanged, instead of after a useless wait.
            if (failure.code() != Error::HttpRequestFailed || number == kLlmRetryAttempts) {
                throw;
            }
            // A failure that left no status is treated as transient and retried; a known status
            // must be in the retryable list.
            const std::optional<std::uint16_t> status = llm::http_client::lastHttpStatus();
            if (status && !isRetryableLlmHttpStatus(*status)) {
                throw;
            }
            // Large enough for the widest values: three 10-digit numbers and a 5-digit status make
            // 61 characters plus the terminator.
            char detail[96];
            const int written =
                status
                    ? std::snprintf(detail, sizeof detail, "delay_s=%u attempt=%u/%u status=%u",
                                    kLlmRetryDelaySeconds, number, kLlmRetryAttempts,
                                    static_cast<unsigned>(*status))
                    : std::snprintf(detail, sizeof detail, "delay_s=%u attempt=%u/%u status=null",
                                    kLlmRetryDelaySeconds, number, kLlmRetryAttempts);
            // snprintf returns a negative value on error and the untruncated length otherwise, so
            // both bounds are checked before the buffer is used. The number in the fallback is a
            // literal and does not follow kLlmRetryDelaySeconds.
            const std::string_view detail_text =
                written > 0 && static_cast<std::size_t>(written) < sizeof detail
                    ? std::string_view(detail, static_cast<std::size_t>(written))
                    : std::string_view("delay_s=20");
            try {
                // The loop does not know which batch it serves, so it passes zeros, which print as
                // "batch=1/0 doc_id=0".
                writeBusinessExtractProgress("llm_http_retry", 0, 0, 0, "", 0, detail_text);
            } catch (const Failure&) {
                // A lost progress line must not cost the model call its remaining attempts.
            }
            io.sleep_seconds(kLlmRetryDelaySeconds);
        }
    }
}

llm::types::ChatResponse
chatLlmWithTransientRetries(const llm::manager::Manager& manager,
                            const std::vector<llm::types::Message>& messages,
                            const llm::types::ChatOptions& options, const TransientRetryIo& io) {
    // Every attempt sends the same messages and options through the transport in `io`. The
    // references captured here are used only while this call runs.
    return withTransientRetries([&] { return manager.chat(messages, options, *io.http); }, io);
}

// A null `retries` means a single attempt on the manager's own default transport; otherwise both
// the pauses and the transport come from `retries`.
llm::types::ChatResponse chatJson(const llm::types::ProviderConfig& provider,
                                  const std::vector<llm::types::Message>& messages,
                                  float temperature, std::optional<std::uint32_t> max_tokens,
                                  const TransientRetryIo* retries) {
    llm::types::ManagerConfig config;
    config.providers.push_back(provider);
    config.default_provider = "default";
    const llm::manager::Manager manager(std::move(config));
    llm::types::ChatOptions chat_options;
    chat_options.temperature = temperature;
    chat_options.max_tokens = max_tokens;
    chat_options.json_mode = true;
    try {
        return retries != nullptr
                   ? chatLlmWithTransientRetries(manager, messages, chat_options, *retries)
                   : manager.chat(messages, chat_options);
    } catch (const Failure& failure) {
        // Reached only after the retries are over, so a call that fails several times leaves one
        // failure line, and one that recovers leaves none.
        if (failure.code() == Error::HttpRequestFailed) {
            writeLastLlmHttpFailure();
        }
        throw;
    }
}

std::string llmReplyFailureJson(const LlmReplyFailure& failure,
                                const std::optional<std::string>& api_key) {
    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    w.key("reason");
    w.string(failure.reason);
    w.key("model");
    w.string(failure.model);
    w.key("content");
    // Redaction comes before the writer escapes the text, so the key is matched in its original
    // spelling.
    w.string(llm::http_client::redactOptionalKey(failure.content, api_key));
    w.key("raw_json");
    w.string(llm::http_client::redactOptionalKey(failure.raw_json, api_key));
    w.key("parse_error");
    w.optionalString(failure.parse_error);
    w.endObject();
    return out;
}

std::string businessExtractionApplyFailureJson(const BusinessExtractionApplyFailure& failure) {
    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    w.key("reason");
    w.string(failure.reason);
    w.key("error_name");
    w.string(failure.error_name);
    w.key("envelope_json");
    // Written as a JSON string rather than embedded as an object, so the line still parses when
    // the envelope itself is malformed.
    w.string(failure.envelope_json);
    w.endObject();
    return out;
}

// Writes nothing when the HTTP client has no failure on record.
void writeLastLlmHttpFailure() {
    const std::optional<std::string> json = llm::http_client::lastHttpFailureJson();
    if (json) {
        writeTaggedLine("LLM_HTTP_FAILURE_JSON=", *json);
    }
}

void writeLlmQualificationFailure(const LlmQualificationFailure& failure,
                                  const std::optional<std::string>& api_key) {
    writeTaggedLine("LLM_QUALIFICATION_FAILURE_JSON=", llmReplyFailureJson(failure, api_key));
}

// Has the same object layout as the qualification failure; only the tag tells the two apart.
void writeLlmBusinessExtractionFailure(const LlmBusinessExtractionFailure& failure,
                                       const std::optional<std::string>& api_key) {
    writeTaggedLine("LLM_BUSINESS_EXTRACTION_FAILURE_JSON=", llmReplyFailureJson(failure, api_key));
}

void writeBusinessExtractionApplyFailure(const BusinessExtractionApplyFailure& failure) {
    writeTaggedLine("BUSINESS_EXTRACTION_APPLY_FAILURE_JSON=",
                    businessExtractionApplyFailureJson(failure));
}

// `batch_index` counts from 0 and is printed from 1: index 0 of 4 gives "batch=1/4". `step` is
// copied without escaping, so it must not contain a line break.
std::string businessExtractProgressLine(std::string_view step, std::uint32_t batch_index,
                                        std::uint32_t batch_total, std::uint64_t doc_id,
                                        std::string_view source_ref, std::uint64_t content_chars,
                                        std::string_view detail) {
    std::string line = "BUSINESS_EXTRACT_PROGRESS step=";
    // Widening before the addition keeps the largest 32-bit index from wrapping: 4294967295 prints
    // as 4294967296, not 0.
    line.append(step)
        .append(" batch=")
        .append(std::to_string(static_cast<std::uint64_t>(batch_index) + 1))
        .append("/")
        .append(std::to_string(batch_total))
        .append(" doc_id=")
        .append(std::to_string(doc_id))
        .append(" source_ref=");
    appendWithoutControls(line, source_ref);
    line.append(" chars=").append(std::to_string(content_chars)).append(" ");
    appendWithoutControls(line, detail);
    line.push_back('\n');
    return line;
}

void writeBusinessExtractProgress(std::string_view step, std::uint32_t batch_index,
                                  std::uint32_t batch_total, std::uint64_t doc_id,
                                  std::string_view source_ref, std::uint64_t content_chars,
                                  std::string_view detail, int fd) {
    // Built before the lock is taken, so other threads wait only for the write itself.
    const std::string line = businessExtractProgressLine(step, batch_index, batch_total, doc_id,
                                                         source_ref, content_chars, detail);
    int result = 0;
    {
        const ProgressLock lock;
        result = fd_io::writeAll(fd, line);
    }
    // The result is carried out of the locked block so that the error is raised after the lock has
    // been released.
    if (result != 0) {
        raise(Error::WriteFailed, "progress line");
    }
}

// The openai kind always reports this fixed name, whatever name is configured; other kinds report
// their configured one.
std::string budgetProviderName(const llm::types::ProviderConfig& provider) {
    if (provider.kind == llm::types::ProviderKind::openai) {
        return "openai";
    }
    return provider.name;
}

} // namespace tool
