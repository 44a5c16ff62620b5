// Endpoint URLs of OpenAI-compatible providers, formed from a configured base URL that may be a
// bare host, a versioned API base or already the full endpoint. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace llm::openai_compat::endpoints {

// The base without its trailing slashes; then: kept as it is when it already ends with `path`,
// followed by `path` when it ends with "/v1", else followed by "/v1" and `path`.
std::string pathUrl(std::string_view base_url, std::string_view path);

std::string completionUrl(std::string_view base_url);
std::string embeddingsUrl(std::string_view base_url);

} // namespace llm::openai_compat::endpoints
