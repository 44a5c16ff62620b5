// The Gemini wire: the per-model endpoint URL, the generateContent body (roles "user" and
// "model", sampling settings in "generationConfig"), the batchEmbedContents body, the reading of
// both replies, and the flows that post them. The key travels in "x-goog-api-key", never in the
// URL. This wire yields no tool calls.
//
// The renderers and readers are pure; `chat` and `embedTexts` are reentrant.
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

namespace llm::gemini::client {

struct Config {
    std::string base_url;
    std::optional<std::string> api_key;
    std::string model;
    std::uint64_t max_response_bytes = 0;
    http_client::RetryPolicy retry;
};

// The base without trailing slashes, "/models/", the model as given, ":" and the method.
std::string modelUrl(std::string_view base_url, std::string_view model, std::string_view method);

std::string renderGenerateContentRequest(const types::ChatRequest& request);
void renderInlineData(json_writer::Writer& writer, const types::InlineData& data);
std::string renderBatchEmbedRequest(std::string_view model, const std::vector<std::string>& texts);

// The first candidate's "parts"; InvalidResponse unless every step of the path is there.
const json_reader::Value& firstCandidateParts(const json_reader::Value& root);
// Appends the string texts of `parts`; a part without "text" adds nothing.
void appendTextParts(const json_reader::Value& parts, std::string& out);

types::ChatResponse parseGenerateContentResponse(std::string body);
types::EmbeddingResponse parseBatchEmbedResponse(std::string body);

// "x-goog-api-key" when a key is set; the post puts "content-type" first.
std::vector<http_client::Header> requestHeaders(const Config& config);
http_client::RequestOptions requestOptions(const Config& config);

types::ChatResponse chat(const Config& config, const types::ChatRequest& request,
                         const http_client::Io& io = http_client::Io::system());
types::EmbeddingResponse embedTexts(const Config& config, const std::vector<std::string>& texts,
                                    const http_client::Io& io = http_client::Io::system());

} // namespace llm::gemini::client
