/*
 * Routes a chat or embedding call to the wire client that fits the configured provider. Both calls
 * run in the same order: find the provider, check its capability, then pass its URL, key, model
 * and size limit to the client chosen by kind. A failed lookup or check raises before a client is
 * reached. Replies and errors from the clients pass through untouched.
 */
#include "documents/llm/manager.hpp"

#include "base/errors.hpp"
#include "documents/llm/anthropic_client.hpp"
#include "documents/llm/gemini_client.hpp"
#include "documents/llm/openai_compat_chat.hpp"
#include "documents/llm/openai_compat_embeddings.hpp"

#include <algorithm>

namespace llm::manager {

using types::ProviderKind;

bool supports(const types::ProviderConfig& provider, types::Capability capability) {
    return std::find(provider.capabilities.begin(), provider.capabilities.end(), capability) !=
           provider.capabilities.end();
}

// The search is linear and exact, so with two providers of the same name the earlier one hides the
// later. The caller gets its own copy of the configuration.
std::optional<types::ProviderConfig>
Manager::getProvider(std::optional<std::string_view> name) const {
    const std::string_view wanted = name.value_or(config_.default_provider);
    for (const types::ProviderConfig& provider : config_.providers) {
        if (provider.name == wanted) {
            return provider;
        }
    }
    return std::nullopt;
}

types::ChatResponse Manager::chat(const std::vector<types::Message>& messages,
                                  const types::ChatOptions& options,
                                  const http_client::Io& io) const {
    // Only an absent name selects the default provider. A given name that matches nothing raises
    // ProviderNotFound instead of falling back.
    const std::optional<types::ProviderConfig> provider = getProvider(
        options.provider ? std::optional<std::string_view>(*options.provider) : std::nullopt);
    if (!provider) {
        raise(Error::ProviderNotFound);
    }
    if (!supports(*provider, types::Capability::chat)) {
        raise(Error::UnsupportedCapability, "the provider does not chat");
    }
    types::ChatRequest request;
    request.messages = messages;
    request.tools = options.tools;
    request.tool_choice = options.tool_choice;
    request.temperature = options.temperature;
    request.max_tokens = options.max_tokens;
    request.json_mode = options.json_mode;

    // The retry policy is the built-in one for each provider: at most 3 attempts, backoff from 250
    // ms up to 4000 ms, and 120000 ms in total.
    const http_client::RetryPolicy retry{};
    switch (provider->kind) {
    case ProviderKind::gemini:
        return gemini::client::chat({provider->base_url, provider->api_key, provider->model,
                                     provider->max_response_bytes, retry},
                                    request, io);
    case ProviderKind::anthropic:
        return anthropic::client::chat(
            {provider->base_url, provider->api_key, provider->model,
             provider->anthropic_version.value_or(std::string(anthropic::client::kDefaultVersion)),
             provider->max_response_bytes, retry},
            request, io);
    // OpenAI, OpenRouter and any kind added later without its own case land here, and the default
    // label keeps the compiler from pointing out the missing case.
    default:
        return openai_compat::chat::chat({provider->base_url, provider->api_key, provider->model,
                                          provider->max_response_bytes, retry},
                                         request, io);
    }
}

types::EmbeddingResponse Manager::embedTexts(const std::vector<std::string>& texts,
                                             const http_client::Io& io) const {
    const std::optional<types::ProviderConfig> provider = getProvider(std::nullopt);
    if (!provider) {
        raise(Error::ProviderNotFound);
    }
    if (!supports(*provider, types::Capability::embeddings)) {
        raise(Error::UnsupportedCapability, "the provider does not embed");
    }
    // value_or returns a temporary string, whose life the const reference extends to the end of
    // the function. An embedding model set to an empty string still counts as set.
    const std::string& model = provider->embedding_model.value_or(provider->model);
    const http_client::RetryPolicy retry{};
    if (provider->kind == ProviderKind::gemini) {
        return gemini::client::embedTexts(
            {provider->base_url, provider->api_key, model, provider->max_response_bytes, retry},
            texts, io);
    }
    return openai_compat::embeddings::embedTexts(
        {provider->base_url, provider->api_key, model, provider->max_response_bytes, retry}, texts,
        io);
}

} // namespace llm::manager
