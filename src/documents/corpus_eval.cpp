#include "documents/corpus_eval.hpp"

#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "documents/corpus_profile.hpp"

namespace corpus_eval {

std::vector<ChunkExpectation> parseChunkExpectations(std::string_view text) {
    json_reader::ParseOptions options;
    // Repeated keys are judged per element, not inside the values of skipped keys.
    options.allow_duplicate_members = true;
    const json_reader::Value root = json_reader::parse(text, options);
    if (root.kind != json_reader::Kind::array) {
        raise(Error::UnexpectedToken, "expected an array of expectations");
    }
    std::vector<ChunkExpectation> expectations;
    expectations.reserve(root.items.size());
    for (const json_reader::Value& element : root.items) {
        corpus_profile::refuseRepeatedKeys(element);
        const json_reader::Value* contains = element.find("contains");
        if (contains == nullptr) {
            raise(Error::MissingField, "contains");
        }
        ChunkExpectation expectation;
        expectation.contains = corpus_profile::stringValue(*contains);
        if (const json_reader::Value* strategy = element.find("strategy");
            strategy != nullptr && !strategy->isNull()) {
            expectation.strategy = corpus_profile::stringValue(*strategy);
        }
        expectations.push_back(std::move(expectation));
    }
    return expectations;
}

} // namespace corpus_eval
