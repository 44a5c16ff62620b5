/*
 * Builds and reads the tagged message parts, measures a request's text, and checks that embedding
 * vectors are fit to store. The part factories pick a variant index and the readers take the kind
 * from it, so the index numbers and the tag values must stay in step.
 */
#include "documents/llm/types.hpp"

#include "base/errors.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace llm::types {

ContentPart ContentPart::text(std::string text) {
    return ContentPart{Value(std::in_place_index<0>, std::move(text))};
}

ContentPart ContentPart::imageUrl(ImageUrl image) {
    return ContentPart{Value(std::in_place_index<1>, std::move(image))};
}

ContentPart ContentPart::imageBase64(InlineData data) {
    // The index has to be spelled out: alternatives 2, 3 and 4 have the same type, so the type
    // alone could not select one.
    return ContentPart{Value(std::in_place_index<2>, std::move(data))};
}

ContentPart ContentPart::audioBase64(InlineData data) {
    return ContentPart{Value(std::in_place_index<3>, std::move(data))};
}

ContentPart ContentPart::fileBase64(InlineData data) {
    return ContentPart{Value(std::in_place_index<4>, std::move(data))};
}

const InlineData& ContentPart::asInlineData() const {
    switch (value.index()) {
    case 2:
        return std::get<2>(value);
    case 3:
        return std::get<3>(value);
    // Serves index 4, but text and image_url parts land here too, and for them std::get throws
    // std::bad_variant_access. Check the tag before calling.
    default:
        return std::get<4>(value);
    }
}

// Stops at the first unfit vector and names its zero-based position in the message. A response
// with no vectors at all passes.
void requireStorableVectors(const EmbeddingResponse& response) {
    for (std::size_t i = 0; i < response.vectors.size(); ++i) {
        const std::vector<float>& values = response.vectors[i].values;
        if (values.empty()) {
            raise(Error::InvalidResponse, "vector " + std::to_string(i) + " is empty");
        }
        if (!std::ranges::all_of(values, [](float value) { return std::isfinite(value); })) {
            raise(Error::InvalidResponse,
                  "vector " + std::to_string(i) + " holds a value that is not finite");
        }
    }
}

std::size_t textBytes(const ChatRequest& request) {
    std::size_t total = 0;
    for (const Message& message : request.messages) {
        // Content is counted even when parts take its place, while tools and JSON punctuation are
        // not, so the total is an estimate and not the body's length.
        total += message.role.size() + message.content.size();
        for (const ContentPart& part : message.parts) {
            switch (part.tag()) {
            case ContentPart::Tag::text:
                total += part.asText().size();
                break;
            case ContentPart::Tag::image_url:
                total += part.asImageUrl().url.size();
                break;
            default:
                total += part.asInlineData().mime_type.size() + part.asInlineData().data.size();
                break;
            }
        }
    }
    return total;
}

std::vector<Message> systemAndUserMessages(std::string system, std::string user) {
    std::vector<Message> messages(2);
    messages[0].role = "system";
    messages[0].content = std::move(system);
    messages[1].role = "user";
    messages[1].content = std::move(user);
    return messages;
}

} // namespace llm::types
