/*
 * Turns a chat request into one HTTP post to the Anthropic Messages API and its reply into a chat
 * response. The request's messages are walked twice: once to gather the system texts into a
 * top-level field, once to write the remaining turns, which skips those same system messages.
 * Content parts are written by the shared request_json code, which is handed a function for this
 * API's media forms. The reply is parsed, checked for its expected shape and reduced to its text,
 * with the raw body kept beside it. No state is held between calls.
 */
#include "documents/llm/anthropic_client.hpp"

#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "documents/llm/request_json.hpp"

namespace llm::anthropic::client {
namespace {

using json_reader::Kind;
using json_reader::Value;
using types::ContentPart;

// The Messages API's forms: an image as a source block; audio and files, which it does not take,
// as a text part saying so.
void writeMessagesApiMedia(json_writer::Writer& w, const ContentPart& part) {
    // Writes members only, so the caller must already have opened the part's object and must close
    // it afterwards.
    switch (part.tag()) {
    case ContentPart::Tag::image_url:
        w.key("type");
        w.string("image");
        w.key("source");
        w.beginObject();
        w.key("type");
        w.string("url");
        w.key("url");
        w.string(part.asImageUrl().url);
        w.endObject();
        break;
    case ContentPart::Tag::image_base64:
        w.key("type");
        w.string("image");
        w.key("source");
        w.beginObject();
        w.key("type");
        w.string("base64");
        w.key("media_type");
        w.string(part.asInlineData().mime_type);
        w.key("data");
        w.string(part.asInlineData().data);
        w.endObject();
        break;
    case ContentPart::Tag::audio_base64:
    // The placeholder text keeps the part's position in the message and tells the model that
    // something was left out.
    case ContentPart::Tag::file_base64:
        request_json::writeTextMembers(w, "[unsupported media part omitted]");
        break;
    case ContentPart::Tag::text: // written by request_json::writeMessageContent
        break;
    }
}

} // namespace

std::string messagesUrl(std::string_view base_url) {
    // Slashes go first so that the suffix tests see the real ending: a base ending in "/v1/" is
    // cut to "/v1" and then gets "/messages".
    const std::string_view base = http_client::trimRight(base_url, '/');
    std::string url(base);
    if (base.ends_with("/messages")) {
        return url;
    }
    url += base.ends_with("/v1") ? "/messages" : "/v1/messages";
    return url;
}

std::string collectSystemMessages(const types::ChatRequest& request) {
    std::string text;
    // Tracks whether a system message has been seen rather than whether text is empty, so an empty
    // first message is still followed by the separator.
    bool first = true;
    for (const types::Message& message : request.messages) {
        if (message.role != "system") {
            continue;
        }
        if (!first) {
            text += "\n\n";
        }
        first = false;
        // Parts take precedence: content is read only when a message has none. Text parts of one
        // message are joined with nothing between them, and parts of other kinds are dropped.
        if (message.parts.empty()) {
            text += message.content;
            continue;
        }
        for (const ContentPart& part : message.parts) {
            if (part.tag() == ContentPart::Tag::text) {
                text += part.asText();
            }
        }
    }
    return text;
}

std::string renderMessagesRequest(std::string_view model, const types::ChatRequest& request) {
    constexpr std::uint32_t kDefaultMaxTokens = 1024;
    std::string out;
    // Escapes and keys add a little; one allocation of about the right size saves the copies
    // and fresh pages of repeated growth on large prompts.
    const std::size_t text_bytes = types::textBytes(request);
    // For 8000 bytes of text this reserves 8000 + 1000 + 512 = 9512 bytes. It is an estimate, not
    // a limit; the string still grows if escaping needs more.
    out.reserve(text_bytes + text_bytes / 8 + 512);
    json_writer::Writer w(out);
    w.beginObject();
    w.key("model");
    w.string(model);
    w.key("max_tokens");
    // The API requires this member, so a default fills in when the request sets no limit; a limit
    // that is set goes out as given.
    w.integer(request.max_tokens.value_or(kDefaultMaxTokens));
    if (request.temperature) {
        w.key("temperature");
        w.floating32(*request.temperature);
    }
    const std::string system = collectSystemMessages(request);
    // The member is left out altogether when there is no system text.
    if (!system.empty()) {
        w.key("system");
        w.string(system);
    }
    w.key("messages");
    w.beginArray();
    bool any = false;
    for (const types::Message& message : request.messages) {
        // Must use the same exact, case-sensitive test as collectSystemMessages, or a message
        // would be sent twice or not at all.
        if (message.role == "system") {
            continue;
        }
        any = true;
        w.beginObject();
        w.key("role");
        // The API takes two roles in the conversation, so any role other than "assistant", such as
        // "tool", is sent as "user".
        w.string(message.role == "assistant" ? "assistant" : "user");
        request_json::writeMessageContent(w, message, writeMessagesApiMedia);
        w.endObject();
    }
    // Happens when the request has no messages or holds system messages alone.
    if (!any) {
        // The interface refuses an empty conversation, so one empty user turn stands in.
        w.beginObject();
        w.key("role");
        w.string("user");
        w.key("content");
        w.string("");
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return out;
}

// Raises InvalidResponse when the root is not an object, content is missing or not an array, or a
// block is not an object. An empty array is accepted and gives an empty reply text.
types::ChatResponse parseMessagesResponse(std::string body) {
    const Value root = json_reader::parse(body);
    if (root.kind != Kind::object) {
        raise(Error::InvalidResponse, "reply is not an object");
    }
    const Value* content = root.find("content");
    if (content == nullptr || content->kind != Kind::array) {
        raise(Error::InvalidResponse, "content is not an array");
    }
    types::ChatResponse response;
    for (const Value& block : content->items) {
        if (block.kind != Kind::object) {
            raise(Error::InvalidResponse, "a content block is not an object");
        }
        const Value* type = block.find("type");
        const Value* text = block.find("text");
        // Blocks of another type, or without a string text, are skipped rather than refused, so a
        // reply mixing kinds still yields its text. The null tests must precede each dereference.
        if (type != nullptr && type->kind == Kind::string && type->text == "text" &&
            text != nullptr && text->kind == Kind::string) {
            response.content += text->text;
        }
    }
    // The body is given away last, after every read of the parsed tree and once the text has been
    // appended to the response.
    response.raw_json = std::move(body);
    return response;
}

std::vector<http_client::Header> requestHeaders(const Config& config) {
    std::vector<http_client::Header> headers;
    headers.push_back({"anthropic-version", config.version});
    if (config.api_key) {
        headers.push_back({"x-api-key", *config.api_key});
    }
    return headers;
}

types::ChatResponse chat(const Config& config, const types::ChatRequest& request,
                         const http_client::Io& io) {
    // URL and body are both built before the post, so a failure while rendering sends nothing.
    const std::string url = messagesUrl(config.base_url);
    const std::string body = renderMessagesRequest(config.model, request);
    std::string reply = http_client::postWithHeaders(url, body, requestHeaders(config),
                                                     {config.max_response_bytes, config.retry}, io);
    return parseMessagesResponse(std::move(reply));
}

} // namespace llm::anthropic::client
