/*
 * Builds the system and user texts of the classification request. The system text is a constant,
 * while the user text is assembled per document by passing the text through the sampler and adding
 * the source reference. Cuts go through the snapping helper, so a position only ever moves back,
 * never forward. Nothing is kept between calls.
 */
#include "documents/corpus_profile_prompt.hpp"

#include "base/utf8_cut.hpp"

namespace corpus_profile_prompt {

// Adjacent literals are joined with nothing between them, so a field entry that spans two literals
// needs the trailing space on its first part, and only a written \n ends a line. The extern
// declaration in the header gives this const external linkage.
const std::string_view kSystemText =
    "You classify documents before ingestion.\n"
    "Return only valid JSON matching the requested schema.\n"
    "Do not invent jurisdiction, authority, dates, references, or structure markers.\n"
    "If uncertain, use \"unknown\" and explain the risk in the risks array.\n"
    "\n"
    "Return exactly one JSON object with these fields:\n"
    "- document_kind: one of technical, legal_text, legal_consolidated, legal_amendment, "
    "business_rule, policy, scanned_ocr, unknown\n"
    "- language: BCP-47-like language code or \"unknown\"\n"
    "- jurisdiction: country/city/domain or \"none\"/\"unknown\"\n"
    "- authority: issuing authority string or null\n"
    "- structure_markers: array of strings such as heading, title, chapter, article, paragraph, "
    "clause, table, annex, code_block, condition, exception, effective_date, historical_note\n"
    "- reference_density: one of none, low, medium, high, unknown\n"
    "- temporal_model: one of static, versioned, amended, consolidated, repealed, "
    "effective_date, unknown\n"
    "- recommended_splitter: one of technical_structure, legal_article, legal_consolidated, "
    "legal_amendment, business_rule, fallback_recursive\n"
    "- target_tokens: integer, normally 256-768; never return 0\n"
    "- max_chars: integer, must be at least 128; normally 2048-8192\n"
    "- risks: array of short strings\n"
    "- confidence: number between 0 and 1\n"
    "\n"
    "Rules:\n"
    "- Legal text should prefer legal_article unless it is primarily an amendment or "
    "consolidated text.\n"
    "- Technical markdown/code should prefer technical_structure.\n"
    "- Business rules should preserve condition/action/exception blocks.\n"
    "- The LLM recommends the splitter; deterministic code will do the actual split.";

std::size_t snapToCodepointStart(std::string_view text, std::size_t index) noexcept {
    return utf8_cut::startAtOrBefore(text, index);
}

std::string sampleText(std::string_view text, std::size_t max_chars) {
    const std::size_t length = text.size();
    if (max_chars == 0 || length <= max_chars) {
        return std::string(text);
    }
    // Rounded down: a limit of 100 gives three pieces of 33 bytes. Only limits of 1 and 2 give 0,
    // and their prefix is empty when the text opens with a longer character.
    const std::size_t third = max_chars / 3;
    if (third == 0) {
        return std::string(text.substr(0, snapToCodepointStart(text, max_chars)));
    }
    const auto snap = [&](std::size_t at) { return snapToCodepointStart(text, at); };
    const std::size_t head_end = snap(third);
    // Centres the middle piece. With 100 bytes of text and a limit of 30, the pieces are 0-10,
    // 45-55 and 90-100 before snapping.
    const std::size_t middle_raw = length / 2 > third / 2 ? length / 2 - third / 2 : 0;
    const std::size_t middle_start = snap(middle_raw);
    // Measured from the unsnapped start: from the snapped one, a start moved back inside a
    // character would pull the end back with it and could leave the middle empty.
    const std::size_t middle_end = snap(middle_raw + third < length ? middle_raw + third : length);
    // Snapping back lengthens this piece, by up to 3 bytes in valid UTF-8, so the sample can
    // slightly exceed the limit even before its markers.
    const std::size_t tail_start = snap(length > third ? length - third : 0);

    std::string sample;
    // The three markers with their line feeds take 12 + 11 + 8 = 31 bytes.
    sample.reserve(head_end + (middle_end - middle_start) + (length - tail_start) + 31);
    sample += "[BEGINNING]\n";
    sample += text.substr(0, head_end);
    sample += "\n\n[MIDDLE]\n";
    // Both ends snap to the same position when the whole window lies inside one character; the
    // marker then stands without text.
    if (middle_end > middle_start) {
        sample += text.substr(middle_start, middle_end - middle_start);
    }
    sample += "\n\n[END]\n";
    sample += text.substr(tail_start);
    return sample;
}

Prompt build(std::string_view text, const std::optional<std::string_view>& source_reference,
             std::size_t sample_chars) {
    const std::string sample = sampleText(text, sample_chars);
    Prompt prompt;
    prompt.system = std::string(kSystemText);
    prompt.user =
        "Analyze this document sample and choose the best splitter.\n\nSource reference: ";
    // Only an absent reference becomes "unknown"; a present but empty one is added as it is.
    prompt.user += source_reference ? *source_reference : std::string_view("unknown");
    prompt.user += "\n\nDocument sample:\n";
    prompt.user += sample;
    return prompt;
}

} // namespace corpus_profile_prompt
