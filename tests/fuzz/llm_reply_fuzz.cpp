// libFuzzer target for the five LLM reply readers (OpenAI-compatible chat and embeddings,
// Anthropic messages, Gemini generateContent and batchEmbedContents). The first byte picks the
// reader, the rest is the reply body.
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target llm_reply_fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/llm_reply_fuzz -max_total_time=120 corpus
//
// Besides memory and undefined-behaviour faults it checks that a reader fails only with the
// system's own error (a `Failure`), and that a reply it accepts comes back byte for byte as
// raw_json.
#include "base/errors.hpp"
#include "documents/llm/anthropic_client.hpp"
#include "documents/llm/gemini_client.hpp"
#include "documents/llm/openai_compat_chat.hpp"
#include "documents/llm/openai_compat_embeddings.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string raw;
    try {
        switch (data[0] % 5) {
        case 0:
            raw = llm::openai_compat::chat::parseResponse(body).raw_json;
            break;
        case 1:
            raw = llm::openai_compat::embeddings::parseResponse(body).raw_json;
            break;
        case 2:
            raw = llm::anthropic::client::parseMessagesResponse(body).raw_json;
            break;
        case 3:
            raw = llm::gemini::client::parseGenerateContentResponse(body).raw_json;
            break;
        default:
            raw = llm::gemini::client::parseBatchEmbedResponse(body).raw_json;
            break;
        }
    } catch (const Failure&) {
        return 0;
    }
    if (raw != body) {
        std::abort();
    }
    return 0;
}
