// The replies the fake provider gives in the contextual search's tests: a chat completion around
// one content text and a JSON body. Shared by the library's tests and those of its commands.
#pragma once

#include "support/fake_llm_provider.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace contextual_search_replies {

inline std::string chatReply(std::string_view content) {
    fake_llm::CompletionShape shape;
    shape.index = 0;
    return fake_llm::chatCompletion(content, shape);
}

inline fake_llm::Step json(std::string body, int status = 200) {
    return fake_llm::reply(status, std::move(body), {{"content-type", "application/json"}});
}

} // namespace contextual_search_replies
