// The OpenAI-compatible chat wire: the exact chat-completions request body, the reading of the
// reply (text and tool calls), and the flow that posts one request. Used for every provider kind
// except Gemini and Anthropic, with no kind-specific variation.
//
// The renderers and readers are pure; `chat` is reentrant (its own HTTP client per call).
#pragma once

#include "documents/llm/http_client.hpp"
#include "documents/llm/types.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json_reader {
struct Value;
}
namespace json_writer {
class Writer;
}

namespace llm::openai_compat::chat {

struct Config {
    std::string base_url;
    std::optional<std::string> api_key;
    std::string model;
    std::uint64_t max_response_bytes = 0;
    http_client::RetryPolicy retry;
};

// Models that take "max_completion_tokens" and no temperature: names beginning with "gpt-5",
// "o1", "o3" or "o4" (case-sensitive, prefix only).
bool usesReasoningChatFields(std::string_view model);

// The compact request body, keys in their fixed order, optional keys left out. Tool parameters
// are inserted as given; an empty one is refused with InvalidArguments rather than sent as a
// body that is not JSON.
std::string renderRequest(std::string_view model, const types::ChatRequest& request);

// One JSON string holding "data:<mime_type>;base64,<data>", escaped like any other string so
// that a stray quote in a media type cannot break the body.
void renderDataUriString(json_writer::Writer& writer, std::string_view mime_type,
                         std::string_view data);

// The tool calls of a reply's message object: none when "tool_calls" is absent; InvalidResponse
// when it is not an array or an element is misshapen (never a partial list).
std::vector<types::ToolCall> parseToolCalls(const json_reader::Value& message);

// Reads a whole reply body; the body becomes raw_json. The JSON reader's error for a body that
// is not JSON, InvalidResponse for one of the wrong shape.
types::ChatResponse parseResponse(std::string body);

types::ChatResponse chat(const Config& config, const types::ChatRequest& request,
                         const http_client::Io& io = http_client::Io::system());

} // namespace llm::openai_compat::chat
