// The reading the model wires' JSON replies share. Pure; thread-safe.
#pragma once

#include "base/json_reader.hpp"

#include <string_view>

namespace llm::reply_json {

// The member `key` of `object` when `object` is an object holding it with a value of `kind`;
// otherwise InvalidResponse, with the key as the message.
const json_reader::Value& requireMember(const json_reader::Value& object, std::string_view key,
                                        json_reader::Kind kind);

} // namespace llm::reply_json
