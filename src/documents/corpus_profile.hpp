// The document profile: how one document is classified before it is ingested (its kind, language,
// jurisdiction, structural markers, temporal model, the splitter that should chunk it with its
// chunk budget, the risks seen and a confidence), read from the JSON a language model replies with
// or from a profile file, and validated.
//
// The reader takes exactly one JSON object, with nothing but whitespace around it: a reply
// wrapped in a code fence or prose is refused, never searched for an object. The field list and
// enumeration values are echoed by the system text of corpus_profile_prompt.cpp; change both
// together. Pure functions: thread-safe.
#pragma once

#include "base/json_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corpus_profile {

enum class DocumentKind : std::uint8_t {
    technical = 0,
    legal_text = 1,
    legal_consolidated = 2,
    legal_amendment = 3,
    business_rule = 4,
    policy = 5,
    scanned_ocr = 6,
    unknown = 7,
};

enum class ReferenceDensity : std::uint8_t { none = 0, low = 1, medium = 2, high = 3, unknown = 4 };

enum class TemporalModel : std::uint8_t {
    static_ = 0, // "static"
    versioned = 1,
    amended = 2,
    consolidated = 3,
    repealed = 4,
    effective_date = 5,
    unknown = 6,
};

enum class SplitterProfile : std::uint8_t {
    technical_structure = 0,
    legal_article = 1,
    legal_consolidated = 2,
    legal_amendment = 3,
    business_rule = 4,
    fallback_recursive = 5,
};

// The member names as they appear in JSON.
std::string_view name(DocumentKind value) noexcept;
std::string_view name(ReferenceDensity value) noexcept;
std::string_view name(TemporalModel value) noexcept;
std::string_view name(SplitterProfile value) noexcept;

struct DocumentProfile {
    DocumentKind document_kind = DocumentKind::unknown;
    std::string language = "unknown";
    std::string jurisdiction = "unknown";
    std::optional<std::string> authority;
    std::vector<std::string> structure_markers;
    ReferenceDensity reference_density = ReferenceDensity::unknown;
    TemporalModel temporal_model = TemporalModel::unknown;
    SplitterProfile recommended_splitter = SplitterProfile::fallback_recursive;
    // The chunk budget handed on to the chunker: chunk size in tokens, largest chunk in bytes.
    std::uint32_t target_tokens = 256;
    std::size_t max_chars = 2048;
    std::vector<std::string> risks;
    float confidence = 0.0F;
};

// Reads and validates one profile. Unknown keys are skipped with their values; enumerations take
// their member name or number; integer fields take integral numbers (512.0 too) or strings
// holding them; confidence takes any number or a string holding one ("NaN" included, which then
// fails validation). Raises MissingField, DuplicateField (a key of the object given twice),
// UnexpectedToken (not an object, or a value of the wrong JSON type), InvalidEnumTag,
// InvalidNumber, Overflow, SyntaxError, UnexpectedEndOfInput, and the errors of validate.
DocumentProfile parseJson(std::string_view text);

// In this order: InvalidConfidence (outside [0, 1], or NaN), InvalidChunkBudget (target_tokens 0
// or max_chars below 128), MissingStructureMarkers (a kind other than unknown without markers).
void validate(const DocumentProfile& profile);

// Rules shared with the corpus-evaluation reader, which reads its records the same way.
// UnexpectedToken unless `value` is an object; DuplicateField when a key appears twice in it (the
// values of skipped keys are not looked into).
void refuseRepeatedKeys(const json_reader::Value& value);
// The bytes of a JSON string; UnexpectedToken for any other kind of value.
const std::string& stringValue(const json_reader::Value& value);

} // namespace corpus_profile
