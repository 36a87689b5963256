#pragma once

// Frames as both ends of the bridge write them, for the tests of the native host and of the
// desktop's socket server alike.

#include <string>
#include <string_view>

#include "common/json.h"
#include "protocol/protocol.h"

namespace quillnest::testing {

// One frame: the length prefix, then the body.
inline std::string frame(std::string_view body) {
    auto encoded = protocol::encode_frame(body);
    return std::string(encoded->data(), encoded->size());
}

// A JSON value written as the programs write it.
inline std::string compact(const json::Json& value) {
    auto text = json::dump_compact(value);
    return text ? std::string(text->data(), text->size()) : "<invalid utf-8>";
}

}  // namespace quillnest::testing
