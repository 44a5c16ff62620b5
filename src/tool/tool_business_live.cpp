// The live road of "document-business-extract". The live extraction is not built in this
// program yet, so the road ends at once.
#include "base/errors.hpp"
#include "tool/tool_business_envelope.hpp"

namespace tool {

void runBusinessExtractLiveRoad(const facet_sqlite::Database&, const BusinessExtractCommandOptions&,
                                const llm::types::ProviderConfig&) {
    raise(Error::UnsupportedCapability, "live business extraction is not built");
}

} // namespace tool
