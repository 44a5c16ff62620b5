#include "base/errors.hpp"
#include "tool/tool_business_envelope.hpp"

namespace tool {

BusinessExtractCommandOptions readBusinessExtractCommandOptions(Args) {
    raise(Error::UnsupportedCapability, "not built yet");
}

void runDocumentBusinessExtractCommand(Args) {
    raise(Error::UnsupportedCapability, "not built yet");
}

} // namespace tool
