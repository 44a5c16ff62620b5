/*
 * Speaks the OpenAI-compatible chat completions format: a request is rendered to JSON, posted, and
 * the reply read back into a ChatResponse. The body is written front to back through one streaming
 * writer, so each key must be followed by exactly one value and each begin by its matching end.
 * Media parts are written by a function handed to the shared message writer. Reading a reply is
 * strict about the structure it needs and raises InvalidResponse when the first choice or a tool
 * call has the wrong shape.
 */
#include "documents/llm/openai_compat_chat.hpp"

#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "documents/llm/openai_compat_endpoints.hpp"
#include "documents/llm/reply_json.hpp"
#include "documents/llm/request_json.hpp"

#include <array>

namespace llm::openai_compat::chat {
namespace {

using json_reader::Kind;
using json_reader::Value;
using reply_json::requireMember;
using types::ContentPart;

// The chat completions forms: an image as an image_url block (a data URI for inline bytes),
// audio as input_audio, a file as a file block holding a data URI.
void writeChatCompletionsMedia(json_writer::Writer& w, const ContentPart& part) {
    // Each case starts with a key, so the object of the part must already be open when this is
    // called. The tag decides which accessor may be used: asImageUrl for image_url, asInlineData
    // for the base64 kinds.
    switch (part.tag()) {
    case ContentPart::Tag::image_url:
    case ContentPart::Tag::image_base64: {
        const std::optional<std::string>& detail = part.tag() == ContentPart::Tag::image_url
                                                       ? part.asImageUrl().detail
                                                       : part.asInlineData().detail;
        w.key("type");
        w.string("image_url");
        w.key("image_url");
        w.beginObject();
        w.key("url");
        if (part.tag() == ContentPart::Tag::image_url) {
            w.string(part.asImageUrl().url);
        } else {
            renderDataUriString(w, part.asInlineData().mime_type, part.asInlineData().data);
        }
        if (detail) {
            w.key("detail");
            w.string(*detail);
        }
        w.endObject();
        break;
    }
    case ContentPart::Tag::audio_base64:
        w.key("type");
        w.string("input_audio");
        w.key("input_audio");
        w.beginObject();
        // Audio carries the bare base64 text, unlike inline images and files, which are wrapped in
        // a data URI.
        w.key("data");
        w.string(part.asInlineData().data);
        w.key("format");
        w.string(part.asInlineData().mime_type);
        w.endObject();
        break;
    case ContentPart::Tag::file_base64:
        w.key("type");
        w.string("file");
        w.key("file");
        w.beginObject();
        w.key("file_data");
        renderDataUriString(w, part.asInlineData().mime_type, part.asInlineData().data);
        w.endObject();
        break;
    case ContentPart::Tag::text: // written by request_json::writeMessageContent
        break;
    }
}

} // namespace

// Matches at the start of the name, so "o3-mini" and "gpt-5-mini" count while "gpt-4.1-mini" does
// not. A name with a vendor in front, such as "openai/gpt-5", does not match either and gets the
// ordinary fields.
bool usesReasoningChatFields(std::string_view model) {
    constexpr std::array<std::string_view, 4> kPrefixes = {"gpt-5", "o1", "o3", "o4"};
    for (const std::string_view prefix : kPrefixes) {
        if (model.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

void renderDataUriString(json_writer::Writer& writer, std::string_view mime_type,
                         std::string_view data) {
    std::string uri;
    // The 13 is the fixed text: 5 characters of "data:" and 8 of ";base64,". With "image/png" and
    // 8 characters of data that makes 9 + 8 + 13 = 30. The data must already be base64, as nothing
    // is encoded here.
    uri.reserve(mime_type.size() + data.size() + 13);
    uri += "data:";
    uri += mime_type;
    uri += ";base64,";
    uri += data;
    writer.string(uri);
}

std::string renderRequest(std::string_view model, const types::ChatRequest& request) {
    const bool reasoning = usesReasoningChatFields(model);
    std::string out;
    // Escapes and keys add a little; one allocation of about the right size saves the copies
    // and fresh pages of repeated growth on large prompts.
    const std::size_t text_bytes = types::textBytes(request);
    // For 8000 bytes of text this reserves 8000 + 1000 + 512 = 9512 bytes. It is a hint and not a
    // limit; the string still grows when escapes need more.
    out.reserve(text_bytes + text_bytes / 8 + 512);
    json_writer::Writer w(out);
    w.beginObject();
    w.key("model");
    w.string(model);
    w.key("messages");
    w.beginArray();
    for (const types::Message& message : request.messages) {
        w.beginObject();
        w.key("role");
        w.string(message.role);
        request_json::writeMessageContent(w, message, writeChatCompletionsMedia);
        w.endObject();
    }
    w.endArray();
    // A temperature given for a reasoning model is dropped without an error, because those models
    // do not accept a free choice of it.
    if (request.temperature && !reasoning) {
        w.key("temperature");
        w.floating32(*request.temperature);
    }
    if (request.max_tokens) {
        // Reasoning models take the limit under the newer name and refuse the old one, while many
        // compatible servers know just "max_tokens". Without a limit neither key is written.
        w.key(reasoning ? "max_completion_tokens" : "max_tokens");
        w.integer(*request.max_tokens);
    }
    if (request.json_mode) {
        w.key("response_format");
        w.beginObject();
        w.key("type");
        w.string("json_object");
        w.endObject();
    }
    if (!request.tools.empty()) {
        w.key("tools");
        w.beginArray();
        for (const types::Tool& tool : request.tools) {
            w.beginObject();
            w.key("type");
            w.string("function");
            w.key("function");
            w.beginObject();
            w.key("name");
            w.string(tool.name);
            if (tool.description) {
                w.key("description");
                w.string(*tool.description);
            }
            w.key("parameters");
            // The schema is inserted as JSON and not as a quoted string, so it must itself be one
            // complete JSON value; anything else would spoil the whole request body.
            w.raw(tool.parameters_json);
            w.endObject();
            w.endObject();
        }
        w.endArray();
    }
    if (request.tool_choice) {
        w.key("tool_choice");
        // The key is already written, so each case has to produce exactly one value. There is no
        // default, so a new tag needs its own case here.
        switch (request.tool_choice->tag()) {
        case types::ToolChoice::Tag::auto_choice:
            w.string("auto");
            break;
        case types::ToolChoice::Tag::none:
            w.string("none");
            break;
        case types::ToolChoice::Tag::required:
            w.string("required");
            break;
        case types::ToolChoice::Tag::named:
            w.beginObject();
            w.key("type");
            w.string("function");
            w.key("function");
            w.beginObject();
            w.key("name");
            w.string(std::get<types::ToolChoice::Named>(request.tool_choice->value).name);
            w.endObject();
            w.endObject();
            break;
        }
    }
    w.endObject();
    return out;
}

// A missing "tool_calls" member means no calls and gives an empty list, but a member of any other
// kind than array, null included, is an error. One malformed element fails the whole reply; no
// partial list is returned.
std::vector<types::ToolCall> parseToolCalls(const Value& message) {
    const Value* calls = message.find("tool_calls");
    if (calls == nullptr) {
        return {};
    }
    if (calls->kind != Kind::array) {
        raise(Error::InvalidResponse, "tool_calls is not an array");
    }
    std::vector<types::ToolCall> result;
    result.reserve(calls->items.size());
    for (const Value& element : calls->items) {
        if (element.kind != Kind::object) {
            raise(Error::InvalidResponse, "a tool call is not an object");
        }
        const Value& id = requireMember(element, "id", Kind::string);
        const Value& function = requireMember(element, "function", Kind::object);
        const Value& name = requireMember(function, "name", Kind::string);
        // Looked up with find and not requireMember, because more than one kind is accepted for
        // this member.
        const Value* arguments = function.find("arguments");
        if (arguments == nullptr) {
            raise(Error::InvalidResponse, "arguments");
        }
        types::ToolCall call;
        call.id = id.text;
        call.name = name.text;
        // Arguments usually arrive as a string that holds JSON, whose decoded text is taken as it
        // is without checking that it parses. A server that sends the object itself has it written
        // back to JSON text, so callers get text in both cases.
        if (arguments->kind == Kind::string) {
            call.arguments_json = arguments->text;
        } else {
            json_writer::Writer w(call.arguments_json);
            json_reader::write(w, *arguments);
        }
        result.push_back(std::move(call));
    }
    return result;
}

types::ChatResponse parseResponse(std::string body) {
    const Value root = json_reader::parse(body);
    if (root.kind != Kind::object) {
        raise(Error::InvalidResponse, "reply is not an object");
    }
    const Value& choices = requireMember(root, "choices", Kind::array);
    // Only the first choice is read; further ones are ignored. The emptiness test must come first,
    // since front() on an empty list is undefined.
    if (choices.items.empty() || choices.items.front().kind != Kind::object) {
        raise(Error::InvalidResponse, "no usable choice");
    }
    const Value& message = requireMember(choices.items.front(), "message", Kind::object);
    types::ChatResponse response;
    // A missing, null or otherwise non-string content is no error, as a reply made of tool calls
    // often has none. The response then keeps its initial content.
    if (const Value* content = message.find("content");
        content != nullptr && content->kind == Kind::string) {
        response.content = content->text;
    }
    response.tool_calls = parseToolCalls(message);
    // The move comes last: the content and tool calls have been taken by then, and neither the
    // body nor the parsed tree is read afterwards.
    response.raw_json = std::move(body);
    return response;
}

types::ChatResponse chat(const Config& config, const types::ChatRequest& request,
                         const http_client::Io& io) {
    const std::string url = endpoints::completionUrl(config.base_url);
    const std::string body = renderRequest(config.model, request);
    // A final non-success status raises inside postJson, so parseResponse sees only the bodies of
    // successful replies. The options are filled by position, so their order must follow
    // RequestOptions: size limit, then retry policy.
    http_client::JsonResponse reply = http_client::postJson(
        url, config.api_key, body, {config.max_response_bytes, config.retry}, io);
    return parseResponse(std::move(reply.body));
}

} // namespace llm::openai_compat::chat
