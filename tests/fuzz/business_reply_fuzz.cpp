// libFuzzer target for the road a business extraction reply takes: any input is a model's answer
// text; it is trimmed, checked to be one JSON object, sanitised, summarised and merged with a
// fixed second batch. Each step either hands on a value or raises a named error; anything else
// (a crash, a foreign exception, a part the merge cannot read) is a fault.
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target business_reply_fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/business_reply_fuzz -max_total_time=120 corpus
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "extraction/business_envelope.hpp"
#include "extraction/business_live.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kFixedPart =
    R"({"entities_raw":[{"external_id":"b1","entity_type":"building","name":"B1","confidence":1,"metadata_json":null}],"relations_raw":[],"entity_aliases_raw":[],"entity_documents_raw":[{"entity_external_id":"b1","doc_id":7,"role":null,"evidence_kind":null,"confidence":1}],"entity_chunks_raw":[],"relation_properties_raw":[]})";

int devNull() {
    static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The failure lines of rejected replies go to standard error; millions of them help no one.
    ::dup2(devNull(), 2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tool::LiveBusinessExtractOptions options;
    options.provider.model = "m";
    options.provider.api_key = "sk-fuzz-key-0123456789";
    llm::types::ChatResponse reply;
    reply.content.assign(reinterpret_cast<const char*>(data), size);
    reply.raw_json = "{}";
    std::string part;
    try {
        part = tool::acceptBusinessExtractReply(options, reply);
    } catch (const Failure&) {
        return 0;
    }
    // A sanitised part is one JSON object the summary can count and the merge can read.
    if (!json_reader::isValid(part)) {
        std::abort();
    }
    static_cast<void>(tool::summarizeBusinessExtractionEnvelope(part));
    const std::vector<std::string> parts = {std::string(kFixedPart), part};
    tool::BusinessMergeDiagnostics diagnostics;
    diagnostics.dump_dir = "/nonexistent-business-reply-fuzz";
    diagnostics.progress_fd = devNull();
    try {
        const std::string merged = tool::mergeBusinessExtractionEnvelopes(parts, diagnostics);
        if (!json_reader::isValid(merged)) {
            std::abort();
        }
    } catch (const Failure& failure) {
        // Only a row the reader refuses after sanitising may stop the merge, never memory or
        // the structure itself.
        if (failure.code() == Error::SyntaxError || failure.code() == Error::DuplicateField) {
            std::abort();
        }
    }
    return 0;
}
