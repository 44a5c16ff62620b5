#include "documents/llm/reply_json.hpp"

#include "base/errors.hpp"

#include <string>

namespace llm::reply_json {

const json_reader::Value& requireMember(const json_reader::Value& object, std::string_view key,
                                        json_reader::Kind kind) {
    // find gives nothing for a value that is not an object.
    const json_reader::Value* member = object.find(key);
    if (member == nullptr || member->kind != kind) {
        raise(Error::InvalidResponse, std::string(key));
    }
    return *member;
}

} // namespace llm::reply_json
