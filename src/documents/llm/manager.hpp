// The LLM manager: picks a configured provider by name, checks that it may chat or embed, and
// hands the call to the wire client of the provider's kind (OpenAI-compatible, Anthropic or
// Gemini). Every model call of the tool goes through `chat` or `embedTexts`.
//
// The manager only reads its configuration, and every call builds its own HTTP client and
// buffers, so one manager may serve many threads at once. The only per-thread state touched is
// the HTTP client's failure record.
#pragma once

#include "documents/llm/http_client.hpp"
#include "documents/llm/types.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace llm::manager {

bool supports(const types::ProviderConfig& provider, types::Capability capability);

class Manager {
  public:
    explicit Manager(types::ManagerConfig config) : config_(std::move(config)) {}

    // The first provider named `name` (the default provider's name when absent).
    std::optional<types::ProviderConfig> getProvider(std::optional<std::string_view> name) const;

    // ProviderNotFound, UnsupportedCapability (before anything is sent), the errors of the
    // wire's renderer, the HTTP client and the reply reader, unchanged.
    types::ChatResponse chat(const std::vector<types::Message>& messages,
                             const types::ChatOptions& options,
                             const http_client::Io& io = http_client::Io::system()) const;

    // One vector per element of the reply, from the default provider (its embedding model when
    // set). Posts once even for no texts.
    types::EmbeddingResponse
    embedTexts(const std::vector<std::string>& texts,
               const http_client::Io& io = http_client::Io::system()) const;

    const types::ManagerConfig& config() const { return config_; }

  private:
    types::ManagerConfig config_;
};

} // namespace llm::manager
