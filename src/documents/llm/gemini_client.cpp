/*
 * Turns chat and embedding requests into JSON bodies, posts them, and reads the replies into
 * response types. `chat` and `embedTexts` run the same steps: build the URL, render the body, post
 * it through `http_client`, parse what comes back. Rendering writes straight into one output
 * string, so objects and arrays must be closed in the order they were opened. Reading first builds
 * a tree, and the helpers hand out references into it, so that tree has to outlive them. The
 * unparsed reply is kept beside the extracted values.
 */
#include "documents/llm/gemini_client.hpp"

#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "documents/llm/openai_compat_embeddings.hpp"
#include "documents/llm/reply_json.hpp"

namespace llm::gemini::client {
namespace {

using json_reader::Kind;
using json_reader::Value;
using reply_json::requireMember;
using types::ContentPart;

// Each case writes one complete object, so the caller only opens and closes the array around the
// parts.
void writePart(json_writer::Writer& w, const ContentPart& part) {
    switch (part.tag()) {
    case ContentPart::Tag::text:
        w.beginObject();
        w.key("text");
        w.string(part.asText());
        w.endObject();
        return;
    case ContentPart::Tag::image_url:
        w.beginObject();
        w.key("fileData");
        w.beginObject();
        w.key("mimeType");
        w.string("image/*");
        w.key("fileUri");
        w.string(part.asImageUrl().url);
        w.endObject();
        w.endObject();
        return;
    // The three inline kinds share one shape because the payload carries its own MIME type.
    case ContentPart::Tag::image_base64:
    case ContentPart::Tag::audio_base64:
    case ContentPart::Tag::file_base64:
        renderInlineData(w, part.asInlineData());
        return;
    }
}

} // namespace

// Base "b/v1//", model "m" and method "generateContent" give "b/v1/models/m:generateContent".
// Nothing is percent-encoded, so the model must already be fit for a URL path.
std::string modelUrl(std::string_view base_url, std::string_view model, std::string_view method) {
    std::string url(http_client::trimRight(base_url, '/'));
    url += "/models/";
    url += model;
    url += ':';
    url += method;
    return url;
}

void renderInlineData(json_writer::Writer& w, const types::InlineData& data) {
    w.beginObject();
    w.key("inlineData");
    w.beginObject();
    w.key("mimeType");
    w.string(data.mime_type);
    w.key("data");
    w.string(data.data);
    w.endObject();
    w.endObject();
}

std::string renderGenerateContentRequest(const types::ChatRequest& request) {
    std::string out;
    // Escapes and keys add a little; one allocation of about the right size saves the copies
    // and fresh pages of repeated growth on large prompts.
    const std::size_t text_bytes = types::textBytes(request);
    // For 8000 bytes of text this reserves 8000 + 1000 + 512 = 9512 bytes. It is only a hint: a
    // longer body still grows the string.
    out.reserve(text_bytes + text_bytes / 8 + 512);
    json_writer::Writer w(out);
    w.beginObject();
    w.key("contents");
    w.beginArray();
    for (const types::Message& message : request.messages) {
        w.beginObject();
        w.key("role");
        // The comparison is exact, so every role other than "assistant", "system" included, goes
        // out as "user".
        w.string(message.role == "assistant" ? "model" : "user");
        w.key("parts");
        w.beginArray();
        // `content` is sent only when there are no parts; with parts present it is ignored. Even
        // an empty `content` yields one text part, so "parts" is never an empty array.
        if (message.parts.empty()) {
            w.beginObject();
            w.key("text");
            w.string(message.content);
            w.endObject();
        } else {
            for (const ContentPart& part : message.parts) {
                writePart(w, part);
            }
        }
        w.endArray();
        w.endObject();
    }
    w.endArray();
    // Opened only when a setting is present, so no empty object is sent. The tests are for
    // presence, not value: a temperature of 0 is still written.
    if (request.temperature || request.max_tokens) {
        w.key("generationConfig");
        w.beginObject();
        if (request.temperature) {
            w.key("temperature");
            w.floating32(*request.temperature);
        }
        if (request.max_tokens) {
            w.key("maxOutputTokens");
            w.integer(*request.max_tokens);
        }
        w.endObject();
    }
    w.endObject();
    return out;
}

// Writes one request per text, in the order given, each repeating the model. No texts give an
// empty "requests" array.
std::string renderBatchEmbedRequest(std::string_view model, const std::vector<std::string>& texts) {
    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    w.key("requests");
    w.beginArray();
    for (const std::string& text : texts) {
        w.beginObject();
        w.key("model");
        w.string(model);
        w.key("content");
        w.beginObject();
        w.key("parts");
        w.beginArray();
        w.beginObject();
        w.key("text");
        w.string(text);
        w.endObject();
        w.endArray();
        w.endObject();
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return out;
}

// The result refers into `root`, which must stay alive while it is used. Candidates after the
// first are ignored.
const Value& firstCandidateParts(const Value& root) {
    const Value& candidates = requireMember(root, "candidates", Kind::array);
    // `front()` on an empty vector is undefined, so the empty case has to be raised before it.
    if (candidates.items.empty()) {
        raise(Error::InvalidResponse, "no candidate");
    }
    const Value& content = requireMember(candidates.items.front(), "content", Kind::object);
    return requireMember(content, "parts", Kind::array);
}

// Texts are joined with no separator: "Hel" and "lo" become "Hello". If a later part is malformed,
// `out` keeps what was appended before the error.
void appendTextParts(const Value& parts, std::string& out) {
    for (const Value& part : parts.items) {
        if (part.kind != Kind::object) {
            raise(Error::InvalidResponse, "a part is not an object");
        }
        const Value* text = part.find("text");
        if (text == nullptr) {
            continue;
        }
        if (text->kind != Kind::string) {
            raise(Error::InvalidResponse, "a part's text is not a string");
        }
        out += text->text;
    }
}

// An empty "parts" array is accepted and gives empty content, not an error.
types::ChatResponse parseGenerateContentResponse(std::string body) {
    const Value root = json_reader::parse(body);
    types::ChatResponse response;
    appendTextParts(firstCandidateParts(root), response.content);
    // Moved last, when parsing and all reads of the tree are finished.
    response.raw_json = std::move(body);
    return response;
}

// Gives one vector per element, in the order of the reply. An element without a "values" array
// fails the whole reply, so no partial result is returned.
types::EmbeddingResponse parseBatchEmbedResponse(std::string body) {
    const Value root = json_reader::parse(body);
    const Value& embeddings = requireMember(root, "embeddings", Kind::array);
    types::EmbeddingResponse response;
    response.vectors.reserve(embeddings.items.size());
    for (const Value& element : embeddings.items) {
        const Value& values = requireMember(element, "values", Kind::array);
        types::EmbeddingVector vector;
        vector.values.reserve(values.items.size());
        for (const Value& number : values.items) {
            vector.values.push_back(openai_compat::embeddings::jsonNumberToF32(number));
        }
        response.vectors.push_back(std::move(vector));
    }
    response.raw_json = std::move(body);
    return response;
}

// No key means no header at all, while a key that is set but empty still adds the header, with an
// empty value.
std::vector<http_client::Header> requestHeaders(const Config& config) {
    std::vector<http_client::Header> headers;
    if (config.api_key) {
        headers.push_back({"x-goog-api-key", *config.api_key});
    }
    return headers;
}

// Filled by position, so the order here must follow the order of the fields in `RequestOptions`.
http_client::RequestOptions requestOptions(const Config& config) {
    return {config.max_response_bytes, config.retry};
}

// Retries and HTTP failures are settled inside the post, which raises on them, so the parser only
// sees the body of a 2xx reply.
types::ChatResponse chat(const Config& config, const types::ChatRequest& request,
                         const http_client::Io& io) {
    const std::string url = modelUrl(config.base_url, config.model, "generateContent");
    const std::string body = renderGenerateContentRequest(request);
    std::string reply =
        http_client::postWithHeaders(url, body, requestHeaders(config), requestOptions(config), io);
    return parseGenerateContentResponse(std::move(reply));
}

// The model is used twice: in the URL and inside each rendered request.
types::EmbeddingResponse embedTexts(const Config& config, const std::vector<std::string>& texts,
                                    const http_client::Io& io) {
    const std::string url = modelUrl(config.base_url, config.model, "batchEmbedContents");
    const std::string body = renderBatchEmbedRequest(config.model, texts);
    std::string reply =
        http_client::postWithHeaders(url, body, requestHeaders(config), requestOptions(config), io);
    return parseBatchEmbedResponse(std::move(reply));
}

} // namespace llm::gemini::client
