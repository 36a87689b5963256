#include "common/base64.h"

#include <sodium.h>

namespace quillnest {

// libsodium's ORIGINAL variant checks all of it when no characters are ignored and no end
// pointer is asked for.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    // Three spare bytes keep the buffer real when the text is shorter than one quantum.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

}  // namespace quillnest
