// The writing the chat wires' JSON requests share: a message's content, as its text or as an
// array of parts. The wires agree on a text part and differ on every other kind, which each wire
// writes in its own form. Pure; thread-safe.
#pragma once

#include "documents/llm/types.hpp"

#include <string_view>

namespace json_writer {
class Writer;
}

namespace llm::request_json {

// Writes the members of one part that is not text, in the wire's own form, inside the part's
// object.
using MediaMembers = void (*)(json_writer::Writer& w, const types::ContentPart& part);

// The members of a text part, {"type":"text","text":T} on every wire.
void writeTextMembers(json_writer::Writer& w, std::string_view text);

// The member "content" of a message: the message's text when it has no parts, else the array of
// its parts, one object each: a text part is {"type":"text","text":T} on every wire; any other
// kind gets the members `media` writes.
void writeMessageContent(json_writer::Writer& w, const types::Message& message, MediaMembers media);

} // namespace llm::request_json
