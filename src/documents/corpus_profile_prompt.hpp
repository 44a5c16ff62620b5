// The two texts of the request that asks a language model to classify a document before ingest:
// a fixed system text describing the document profile (its fields, their allowed values and the
// rules for choosing a splitter), and a user text carrying the source reference and a bounded
// sample of the document's beginning, middle and end.
//
// The system text lists the profile's fields and enumeration values of corpus_profile.hpp; a
// change to either must be made in both places. Pure functions: thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corpus_profile_prompt {

struct Prompt {
    std::string system;
    std::string user;
};

// The fixed system text: 24 lines joined by line feeds, no line feed after the last.
extern const std::string_view kSystemText;

// The largest position not after `index` that starts a UTF-8 character: a position inside a
// multi-byte character moves back to its first byte; a position at or past the end gives the
// text's length. Only continuation bytes (0x80-0xBF) are stepped over, so any bytes are safe.
std::size_t snapToCodepointStart(std::string_view text, std::size_t index) noexcept;

// A sample of at most about `max_chars` bytes: the whole text when it fits (or max_chars is 0);
// below 3 bytes a prefix; otherwise a third each from the beginning, middle and end under
// "[BEGINNING]", "[MIDDLE]" and "[END]" markers. No piece starts or ends inside a character. The
// work does not depend on the text's length.
std::string sampleText(std::string_view text, std::size_t max_chars);

// The system text and the user text for `text`; "unknown" stands for a missing reference.
Prompt build(std::string_view text, const std::optional<std::string_view>& source_reference,
             std::size_t sample_chars);

} // namespace corpus_profile_prompt
