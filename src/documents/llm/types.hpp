// The provider-neutral records of the LLM layer: what a caller hands in (messages with their
// content parts, tools, per-call options, provider configurations) and what comes back (a chat
// response with its tool calls, an embedding response). The manager, the HTTP client, the
// provider configuration and the three wire formats all speak in these records.
//
// Everything is a plain value: records own their strings, responses are returned by value and
// release themselves. No behaviour lives here beyond the small constructors of the unions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace llm::types {

// Selects the wire client. The values are fixed because configurations name them by number.
enum class ProviderKind : std::uint8_t {
    openai_compatible = 0,
    openai = 1,
    openrouter = 2,
    ollama = 3,
    vllm = 4,
    llama_cpp = 5,
    deepseek = 6,
    gemini = 7,
    anthropic = 8,
};

// Only chat and embeddings are ever checked; the others are carried for callers.
enum class Capability : std::uint8_t {
    chat = 0,
    responses = 1,
    json_output = 2,
    tool_use = 3,
    vision = 4,
    audio = 5,
    streaming = 6,
    embeddings = 7,
    reasoning = 8,
    caching = 9,
};

struct ImageUrl {
    std::string url;
    std::optional<std::string> detail;
};

struct InlineData {
    std::string mime_type;
    // Base64 text already; never encoded by this layer.
    std::string data;
    std::optional<std::string> detail;
};

// One part of a message. The alternatives sit at the index of their tag, so three of them share
// the InlineData type and are told apart only by the index.
struct ContentPart {
    enum class Tag : std::uint8_t {
        text = 0,
        image_url = 1,
        image_base64 = 2,
        audio_base64 = 3,
        file_base64 = 4,
    };
    using Value = std::variant<std::string, ImageUrl, InlineData, InlineData, InlineData>;
    Value value;

    Tag tag() const { return static_cast<Tag>(value.index()); }

    static ContentPart text(std::string text);
    static ContentPart imageUrl(ImageUrl image);
    static ContentPart imageBase64(InlineData data);
    static ContentPart audioBase64(InlineData data);
    static ContentPart fileBase64(InlineData data);

    const std::string& asText() const { return std::get<0>(value); }
    const ImageUrl& asImageUrl() const { return std::get<1>(value); }
    // The payload of any of the three inline kinds.
    const InlineData& asInlineData() const;
};

struct ToolChoice {
    enum class Tag : std::uint8_t { auto_choice = 0, none = 1, required = 2, named = 3 };
    struct Auto {};
    struct None {};
    struct Required {};
    struct Named {
        std::string name;
    };
    std::variant<Auto, None, Required, Named> value;

    Tag tag() const { return static_cast<Tag>(value.index()); }
};

struct Message {
    // "system", "user", "assistant" and the like; each wire maps it its own way.
    std::string role;
    std::string content;
    // When not empty, the wires send these in place of content.
    std::vector<ContentPart> parts;
};

struct Tool {
    std::string name;
    std::optional<std::string> description;
    // A JSON document inserted into request bodies as it is.
    std::string parameters_json;
};

struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments_json;

    bool operator==(const ToolCall&) const = default;
};

struct ChatRequest {
    std::vector<Message> messages;
    std::vector<Tool> tools;
    std::optional<ToolChoice> tool_choice;
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_tokens;
    bool json_mode = false;
};

struct ChatOptions {
    // Absent: the manager's default provider.
    std::optional<std::string> provider;
    std::vector<Tool> tools;
    std::optional<ToolChoice> tool_choice;
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_tokens;
    bool json_mode = false;
};

struct ProviderConfig {
    std::string name;
    std::string base_url;
    // Absent: requests carry no key header. Never logged or shown.
    std::optional<std::string> api_key;
    std::string model;
    std::optional<std::string> embedding_model;
    std::optional<std::string> audio_model;
    std::optional<std::string> anthropic_version;
    std::vector<Capability> capabilities;
    // A reply body must stay below this many bytes (after decompression).
    std::uint64_t max_response_bytes = 0;
    ProviderKind kind = ProviderKind::openai_compatible;
};

struct ManagerConfig {
    std::vector<ProviderConfig> providers;
    std::string default_provider;
};

struct EmbeddingVector {
    std::vector<float> values;
};

struct ChatResponse {
    std::string content;
    // The whole reply body exactly as received (after transfer decoding and decompression).
    std::string raw_json;
    std::vector<ToolCall> tool_calls;
};

struct EmbeddingResponse {
    // One per element of the reply's vector array, in reply order.
    std::vector<EmbeddingVector> vectors;
    std::string raw_json;
};

// Raises InvalidResponse unless every vector holds at least one value and every value is
// finite. The reply is read without a range check (a value beyond the 32-bit range becomes an
// infinity), so a command that stores vectors calls this first: an empty vector fails every later
// query of its table, and an infinity turns every similarity with it into NaN.
void requireStorableVectors(const EmbeddingResponse& response);

// The bytes of text a request carries (contents and parts), for sizing a body buffer once
// instead of growing it step by step.
std::size_t textBytes(const ChatRequest& request);

// The two messages of a prompt: the system text, then the user text.
std::vector<Message> systemAndUserMessages(std::string system, std::string user);

} // namespace llm::types
