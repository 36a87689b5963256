#pragma once

// Strict standard Base64, as file formats with a canonical encoding want it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillnest {

// The bytes of standard Base64 text with its padding: padding present and canonical, unused low
// bits zero, no blanks, nothing after the last character. Nothing when the text is anything else.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace quillnest
