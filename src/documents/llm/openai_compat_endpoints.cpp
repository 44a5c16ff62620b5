/*
 * Turns a configured base URL into an endpoint URL; the two endpoint helpers share one rule for
 * what to append.
 */
#include "documents/llm/openai_compat_endpoints.hpp"

#include "documents/llm/http_client.hpp"

namespace llm::openai_compat::endpoints {

std::string pathUrl(std::string_view base_url, std::string_view path) {
    // Trimming comes first because the suffix tests below would miss a trailing slash: "host/v1/"
    // becomes "host/v1" and gives "host/v1/embeddings", while "host/v1/embeddings/" only loses its
    // slash.
    const std::string_view base = http_client::trimRight(base_url, '/');
    std::string url(base);
    if (base.ends_with(path)) {
        return url;
    }
    if (!base.ends_with("/v1")) {
        url += "/v1";
    }
    url += path;
    return url;
}

std::string completionUrl(std::string_view base_url) {
    return pathUrl(base_url, "/chat/completions");
}

std::string embeddingsUrl(std::string_view base_url) {
    return pathUrl(base_url, "/embeddings");
}

} // namespace llm::openai_compat::endpoints
