// What every model-driven command shares around a chat call: the wrapper that repeats a call
// after a transient HTTP failure, the tagged single-line JSON failure reports and the business
// extraction progress line.
//
// The failure lines go straight to descriptor 2, each built whole in memory first and never
// shortened. Model replies can quote the key they were sent with, so the texts of a reply are
// passed through the HTTP layer's key redaction before they are written.
//
// Thread-safety: the progress line may be written from any thread; a process-wide one-byte spin
// lock keeps lines whole. The failure lines take no lock, and the HTTP failure line reads the
// calling thread's own failure record.
#pragma once

#include "documents/llm/http_client.hpp"
#include "documents/llm/manager.hpp"
#include "documents/llm/types.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

// How the retry wrapper waits, and the clock and sleep of the HTTP client underneath it. Tests
// replace both so that nothing waits.
struct TransientRetryIo {
    // Blocks the calling thread for this many seconds.
    std::function<void(std::uint32_t)> sleep_seconds;
    const llm::http_client::Io* http = &llm::http_client::Io::system();

    static const TransientRetryIo& system();
};

inline constexpr std::uint32_t kLlmRetryAttempts = 4;
inline constexpr std::uint32_t kLlmRetryDelaySeconds = 20;

// 429, 500, 502, 503 and 529; an HTTP failure without a status counts as transient too.
bool isRetryableLlmHttpStatus(std::uint16_t status) noexcept;

// Runs `attempt` up to four times. Only HttpRequestFailed is retried, and only when the thread's
// failure record holds no status or a transient one; before each new attempt a "llm_http_retry"
// progress line is written (its write error ignored) and the wrapper sleeps 20 seconds. Any
// other error, and the fourth failure, propagate unchanged.
llm::types::ChatResponse
withTransientRetries(const std::function<llm::types::ChatResponse()>& attempt,
                     const TransientRetryIo& io = TransientRetryIo::system());

// `withTransientRetries` around `manager.chat`.
llm::types::ChatResponse
chatLlmWithTransientRetries(const llm::manager::Manager& manager,
                            const std::vector<llm::types::Message>& messages,
                            const llm::types::ChatOptions& options,
                            const TransientRetryIo& io = TransientRetryIo::system());

// One JSON-mode chat with `provider` as the only provider. With `retries` the call goes through
// `chatLlmWithTransientRetries`; without, it is made once. A call that ends in HttpRequestFailed
// writes the "LLM_HTTP_FAILURE_JSON=" line (writeLastLlmHttpFailure) before the failure
// propagates.
llm::types::ChatResponse chatJson(const llm::types::ProviderConfig& provider,
                                  const std::vector<llm::types::Message>& messages,
                                  float temperature, std::optional<std::uint32_t> max_tokens,
                                  const TransientRetryIo* retries);

// The model answer that could not be used, for "LLM_QUALIFICATION_FAILURE_JSON=" and
// "LLM_BUSINESS_EXTRACTION_FAILURE_JSON=".
struct LlmReplyFailure {
    std::string reason;
    std::string model;
    std::string content;
    std::string raw_json;
    std::optional<std::string> parse_error;
};
using LlmQualificationFailure = LlmReplyFailure;
using LlmBusinessExtractionFailure = LlmReplyFailure;

struct BusinessExtractionApplyFailure {
    std::string reason;
    std::string error_name;
    std::string envelope_json;
};

// The JSON objects of the lines, without tag or line feed. `api_key`, when given, is replaced
// by "[redacted]" wherever the reply texts quote it.
std::string llmReplyFailureJson(const LlmReplyFailure& failure,
                                const std::optional<std::string>& api_key);
std::string businessExtractionApplyFailureJson(const BusinessExtractionApplyFailure& failure);

// Each writes tag, object and line feed to descriptor 2. Raise WriteFailed.
// The HTTP line is written only when the calling thread's failure record holds a status.
void writeLastLlmHttpFailure();
void writeLlmQualificationFailure(const LlmQualificationFailure& failure,
                                  const std::optional<std::string>& api_key);
void writeLlmBusinessExtractionFailure(const LlmBusinessExtractionFailure& failure,
                                       const std::optional<std::string>& api_key);
void writeBusinessExtractionApplyFailure(const BusinessExtractionApplyFailure& failure);

// "BUSINESS_EXTRACT_PROGRESS step=<step> batch=<index+1>/<total> doc_id=<id> source_ref=<ref>
// chars=<n> <detail>", texts unquoted, their control bytes written as JSON escapes ("\n") so that
// a stored source_ref cannot end the line or add one. Written whole under the process-wide lock
// to `fd` (standard error unless a test redirects it). Raises WriteFailed after releasing the
// lock.
void writeBusinessExtractProgress(std::string_view step, std::uint32_t batch_index,
                                  std::uint32_t batch_total, std::uint64_t doc_id,
                                  std::string_view source_ref, std::uint64_t content_chars,
                                  std::string_view detail, int fd = 2);

// The text of one progress line, line feed included.
std::string businessExtractProgressLine(std::string_view step, std::uint32_t batch_index,
                                        std::uint32_t batch_total, std::uint64_t doc_id,
                                        std::string_view source_ref, std::uint64_t content_chars,
                                        std::string_view detail);

// The provider word the context budget is looked up under: "openai" for the OpenAI kind, the
// configuration's own name otherwise.
std::string budgetProviderName(const llm::types::ProviderConfig& provider);

} // namespace tool
