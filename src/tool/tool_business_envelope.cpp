/*
 * Answers the business-envelope calls with either a refusal or a neutral value. The functions that
 * may throw go through one helper, which raises UnsupportedCapability before an argument is looked
 * at, so no database row or JSON value changes. The four noexcept ones return a plain result
 * instead, since an exception leaving them would end the process.
 */
#include "tool/tool_business_envelope.hpp"

#include "base/errors.hpp"

namespace tool {

namespace {
// [[noreturn]] lets callers with a return type end without a return statement; if this ever
// returned, they would run off their end, which is undefined behaviour.
[[noreturn]] void notYet() {
    raise(Error::UnsupportedCapability, "not built yet");
}
} // namespace

BusinessExtractionEnvelope readBusinessExtractionEnvelope(std::string_view) {
    notYet();
}
BusinessExtractionEnvelope readBusinessExtractionEnvelopeValue(const json_reader::Value&) {
    notYet();
}
std::string writeBusinessExtractionEnvelope(const BusinessExtractionEnvelope&) {
    notYet();
}
// The text is not read, so malformed and empty input give the same default summary.
BusinessExtractionSummary summarizeBusinessExtractionEnvelope(std::string_view) noexcept {
    return {};
}
std::string businessExtractionSummaryDetail(const BusinessExtractionSummary&, std::uint64_t) {
    notYet();
}
void sanitizeBusinessExtractionEnvelopeValue(json_reader::Value&) {
    notYet();
}
std::string sanitizeBusinessExtractionJson(std::string_view) {
    notYet();
}
BusinessExtractionEnvelope parseBusinessExtractionEnvelopeJson(std::string_view) {
    notYet();
}
std::string mergeBusinessExtractionEnvelopes(std::span<const std::string>,
                                             const BusinessMergeDiagnostics&) {
    notYet();
}
BusinessExtractionApplySummary
applyBusinessExtractionEnvelopeImpl(const facet_sqlite::Database&,
                                    const BusinessExtractionApplyOptions&) {
    notYet();
}
BusinessExtractionApplySummary
applyBusinessExtractionEnvelope(const facet_sqlite::Database&,
                                const BusinessExtractionApplyOptions&) {
    notYet();
}
void applyAndWriteBusinessExtraction(const facet_sqlite::Database&,
                                     const BusinessExtractionApplyOptions&,
                                     std::optional<std::string_view>, BusinessReindexMode) {
    notYet();
}
void writeCoverageGapReport(const facet_sqlite::Database&, std::string_view, std::string_view,
                            int) {
    notYet();
}
// Returns the caller's own view without copying, so the result is valid only while the text behind
// `key` lives.
std::string_view expectedKeyToEntityType(std::string_view key) noexcept {
    return key;
}
std::string humanizeExternalId(std::string_view) {
    notYet();
}
// Unknown and empty edge types pass through unchanged, under the same lifetime rule as
// expectedKeyToEntityType.
std::string_view normalizeBusinessEdgeType(std::string_view edge_type) noexcept {
    return edge_type;
}
// Absent for every input, so callers must handle having no type.
std::optional<std::string_view> inferEntityTypeFromExternalId(std::string_view,
                                                              std::string_view) noexcept {
    return std::nullopt;
}

} // namespace tool
