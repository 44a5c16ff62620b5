// libFuzzer target for the profiling job and sidecar readers, the prompt's sampling rule and the
// bounded document context of contextual retrieval.
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target profile_job_fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/profile_job_fuzz -max_total_time=120 corpus
//
// Besides memory and undefined-behaviour faults it checks that a job that reads back writes
// itself as a job that reads back the same, that a reader fails only with a named error, and
// that valid UTF-8 in gives valid UTF-8 out of the sample and the bounded context, whatever
// the budget.
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "documents/corpus_profile_prompt.hpp"
#include "profiling/profile.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool validUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        const bool overlong =
            (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const tool::DocumentProfileJob job = tool::parseDocumentProfileJob(text);
        const std::string written = tool::documentProfileJobJson(job);
        if (tool::documentProfileJobJson(tool::parseDocumentProfileJob(written)) != written) {
            std::abort();
        }
    } catch (const Failure&) {
        // A named refusal is the expected outcome for most inputs.
    }
    try {
        (void)tool::parseNormalizedSidecar(text);
    } catch (const Failure&) {
    }
    if (!validUtf8(text)) {
        return 0;
    }
    // The budgets come from the input's own length so that every cut position gets tried.
    const std::size_t budgets[] = {0, 1, 2, 3, size / 2, size > 0 ? size - 1 : 0, 64, 65, 100};
    for (const std::size_t budget : budgets) {
        if (!validUtf8(corpus_profile_prompt::sampleText(text, budget)) ||
            !validUtf8(tool::boundedDocumentContext(text, budget))) {
            std::abort();
        }
    }
    return 0;
}
