// libFuzzer target for the business extraction envelope. Any input is read as an envelope by the
// text reader; one that reads is written, and the written text must read back and be written
// again byte for byte. The same input also goes the model road: sanitised, read through the
// sanitiser, written and read again under the same rule. The summary must never throw.
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target business_envelope_fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/business_envelope_fuzz -max_total_time=120 corpus
#include "base/errors.hpp"
#include "extraction/business_envelope.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The written form of `envelope` must read back to an envelope written the same way.
void requireStableWrite(const tool::BusinessExtractionEnvelope& envelope) {
    const std::string written = tool::writeBusinessExtractionEnvelope(envelope);
    tool::BusinessExtractionEnvelope again;
    try {
        again = tool::readBusinessExtractionEnvelope(written);
    } catch (const Failure&) {
        std::abort();
    }
    if (tool::writeBusinessExtractionEnvelope(again) != written) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    (void)tool::summarizeBusinessExtractionEnvelope(input);
    try {
        requireStableWrite(tool::readBusinessExtractionEnvelope(input));
    } catch (const Failure&) {
        // Not an envelope: refusing it is the reader's job.
    }
    std::string sanitized;
    try {
        sanitized = tool::sanitizeBusinessExtractionJson(input);
    } catch (const Failure&) {
        return 0;
    }
    try {
        requireStableWrite(tool::parseBusinessExtractionEnvelopeJson(sanitized));
    } catch (const Failure&) {
        // Rows the sanitiser leaves alone may still be unreadable.
    }
    return 0;
}
