// The Anthropic messages wire: the endpoint URL, the exact request body (system messages lifted
// into one "system" text, roles reduced to user and assistant, a token limit always sent), the
// reading of the reply's text blocks, and the flow that posts one request. Tools, tool choice
// and JSON mode are not sent; this wire yields no tool calls.
//
// The renderers and readers are pure; `chat` is reentrant.
#pragma once

#include "documents/llm/http_client.hpp"
#include "documents/llm/types.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace llm::anthropic::client {

inline constexpr std::string_view kDefaultVersion = "2023-06-01";

struct Config {
    std::string base_url;
    std::optional<std::string> api_key;
    std::string model;
    std::string version;
    std::uint64_t max_response_bytes = 0;
    http_client::RetryPolicy retry;
};

// The base without trailing slashes; kept when it ends with "/messages", followed by "/messages"
// when it ends with "/v1", else followed by "/v1/messages".
std::string messagesUrl(std::string_view base_url);

// The texts of the "system" messages, joined by two line feeds.
std::string collectSystemMessages(const types::ChatRequest& request);

std::string renderMessagesRequest(std::string_view model, const types::ChatRequest& request);

// The reply text: the "text" blocks of "content" concatenated; raw_json is the body.
types::ChatResponse parseMessagesResponse(std::string body);

// "anthropic-version" and, with a key, "x-api-key"; the post puts "content-type" first.
std::vector<http_client::Header> requestHeaders(const Config& config);

types::ChatResponse chat(const Config& config, const types::ChatRequest& request,
                         const http_client::Io& io = http_client::Io::system());

} // namespace llm::anthropic::client
