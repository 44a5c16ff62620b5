/*
 * Sends a batch of texts to an embeddings endpoint and turns the reply into float vectors. The
 * flow forms the URL and body, posts them, then parses the returned body; parsing is all or
 * nothing, since one misshapen element raises and no partial response is returned.
 */
#include "documents/llm/openai_compat_embeddings.hpp"

#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "documents/llm/openai_compat_endpoints.hpp"

#include <charconv>
#include <cstdlib>

namespace llm::openai_compat::embeddings {
namespace {

using json_reader::Kind;
using json_reader::Value;

} // namespace

float jsonNumberToF32(const Value& value) {
    if (value.kind != Kind::number) {
        raise(Error::InvalidResponse, "a vector element is not a number");
    }
    const std::string& text = value.text;
    // Direct conversion matters for large integers. 9007199791611905 (2^53 + 2^29 + 1) lies just
    // above the midpoint of two floats and rounds up; a double would first drop the final 1,
    // leaving an exact tie that then rounds down to 2^53.
    if (const auto integer = json_reader::integerOf(text)) {
        return static_cast<float>(*integer);
    }
    const char* const end = text.data() + text.size();
    // strtod, unlike from_chars, gives the infinity or zero that an out-of-range number rounds
    // to; the text was checked by the JSON reader, so only a number can stand here.
    char* stop = nullptr;
    const double number = std::strtod(text.c_str(), &stop);
    // On an empty text strtod converts nothing and leaves stop at the start, which is also the
    // end, so the pointer test alone would accept it as zero.
    if (stop != end || text.empty()) {
        raise(Error::InvalidNumber, text);
    }
    return static_cast<float>(number);
}

std::string renderRequest(std::string_view model, const std::vector<std::string>& texts) {
    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    w.key("model");
    w.string(model);
    w.key("input");
    w.beginArray();
    for (const std::string& text : texts) {
        w.string(text);
    }
    w.endArray();
    w.endObject();
    return out;
}

types::EmbeddingResponse parseResponse(std::string body) {
    const Value root = json_reader::parse(body);
    if (root.kind != Kind::object) {
        raise(Error::InvalidResponse, "reply is not an object");
    }
    const Value* data = root.find("data");
    if (data == nullptr || data->kind != Kind::array) {
        raise(Error::InvalidResponse, "data is not an array");
    }
    types::EmbeddingResponse response;
    response.vectors.reserve(data->items.size());
    for (const Value& element : data->items) {
        // An element that is not an object is treated like one without an "embedding" member, so
        // both raise the same error. An empty array passes here and gives an empty vector.
        const Value* embedding = element.kind == Kind::object ? element.find("embedding") : nullptr;
        if (embedding == nullptr || embedding->kind != Kind::array) {
            raise(Error::InvalidResponse, "an embedding is not an array");
        }
        types::EmbeddingVector vector;
        vector.values.reserve(embedding->items.size());
        for (const Value& number : embedding->items) {
            vector.values.push_back(jsonNumberToF32(number));
        }
        response.vectors.push_back(std::move(vector));
    }
    // The body is given away only once parsing and reading are done.
    response.raw_json = std::move(body);
    return response;
}

types::EmbeddingResponse embedTexts(const Config& config, const std::vector<std::string>& texts,
                                    const http_client::Io& io) {
    const std::string url = endpoints::embeddingsUrl(config.base_url);
    const std::string body = renderRequest(config.model, texts);
    http_client::JsonResponse reply = http_client::postJson(
        url, config.api_key, body, {config.max_response_bytes, config.retry}, io);
    return parseResponse(std::move(reply.body));
}

} // namespace llm::openai_compat::embeddings
