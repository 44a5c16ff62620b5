// The OpenAI-compatible embeddings wire: the request body, the reading of the vectors and the
// flow that posts one batch. Also used by Anthropic providers, which have no embeddings wire of
// their own. Pure renderers and readers; `embedTexts` is reentrant.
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

namespace llm::openai_compat::embeddings {

struct Config {
    std::string base_url;
    std::optional<std::string> api_key;
    std::string model;
    std::uint64_t max_response_bytes = 0;
    http_client::RetryPolicy retry;
};

// {"model":...,"input":[...]} and nothing else.
std::string renderRequest(std::string_view model, const std::vector<std::string>& texts);

// The vectors of "data" in array order (its "index" members are not consulted).
types::EmbeddingResponse parseResponse(std::string body);

// A vector element as a 32-bit float, from the number's text: an integer within the signed
// 64-bit range converts straight to the nearest float (a detour through a double could round
// twice), any other number through a double. Not a number: InvalidResponse. No range check (a
// value too large for 32 bits becomes infinity).
float jsonNumberToF32(const json_reader::Value& value);

types::EmbeddingResponse embedTexts(const Config& config, const std::vector<std::string>& texts,
                                    const http_client::Io& io = http_client::Io::system());

} // namespace llm::openai_compat::embeddings
