// The replies the fake provider gives in the contextual search's tests: a chat completion around
// one content text and a JSON body. Shared by the library's tests and those of its commands.
#pragma once

#include "base/json_writer.hpp"
#include "support/fake_llm_provider.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace contextual_search_replies {

inline std::string chatReply(std::string_view content) {
    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    w.key("choices");
    w.beginArray();
    w.beginObject();
    w.key("index");
    w.integer(0);
    w.key("message");
    w.beginObject();
    w.key("role");
    w.string("assistant");
    w.key("content");
    w.string(content);
    w.endObject();
    w.endObject();
    w.endArray();
    w.endObject();
    return out;
}

inline fake_llm::Step json(std::string body, int status = 200) {
    return fake_llm::reply(status, std::move(body), {{"content-type", "application/json"}});
}

} // namespace contextual_search_replies
