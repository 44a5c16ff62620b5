// libFuzzer target for the qualification envelope: any input is read as an envelope; one that
// reads is written the way batch replies are merged, and that text must read back to the same
// assignments and be written again byte for byte.
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target qualification_envelope_fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/qualification_envelope_fuzz -max_total_time=120 corpus
#include "base/errors.hpp"
#include "extraction/qualification_apply.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    qualification_apply::QualificationEnvelope envelope;
    try {
        envelope = qualification_apply::readQualificationEnvelope(input);
    } catch (const Failure&) {
        return 0;
    }
    const std::string merged = qualification_apply::envelopeJson(envelope);
    qualification_apply::QualificationEnvelope again;
    try {
        again = qualification_apply::readQualificationEnvelope(merged);
    } catch (const Failure&) {
        std::abort();
    }
    if (again.assignments != envelope.assignments ||
        qualification_apply::envelopeJson(again) != merged) {
        std::abort();
    }
    return 0;
}
