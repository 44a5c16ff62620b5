/*
 * Writes a message's content for the chat wires, handling text itself and handing each other kind
 * of part to the callback its wire supplies.
 */
#include "documents/llm/request_json.hpp"

#include "base/json_writer.hpp"

namespace llm::request_json {

void writeTextMembers(json_writer::Writer& w, std::string_view text) {
    w.key("type");
    w.string("text");
    w.key("text");
    w.string(text);
}

namespace {

void writeContentPart(json_writer::Writer& w, const types::ContentPart& part, MediaMembers media) {
    w.beginObject();
    if (part.tag() == types::ContentPart::Tag::text) {
        writeTextMembers(w, part.asText());
    } else {
        // The part's object is already open and is closed below, so the callback writes members
        // only and must close whatever it opens itself.
        media(w, part);
    }
    w.endObject();
}

} // namespace

void writeMessageContent(json_writer::Writer& w, const types::Message& message,
                         MediaMembers media) {
    w.key("content");
    if (message.parts.empty()) {
        w.string(message.content);
        return;
    }
    w.beginArray();
    for (const types::ContentPart& part : message.parts) {
        writeContentPart(w, part, media);
    }
    w.endArray();
}

} // namespace llm::request_json
