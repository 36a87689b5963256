/*
 * Fills buffers from the kernel's getrandom and builds a 64-bit number and a version 4 UUID text
 * from them; both return random_bytes' IoError when it fails.
 */
#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace quillnest {

std::expected<void, IoError> random_bytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // retries on EINTR and resumes at filled.
        ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last());
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<std::uint64_t, IoError> random_u64() {
    std::uint8_t bytes[8];
    if (auto drawn = random_bytes(bytes); !drawn) return std::unexpected(drawn.error());
    std::uint64_t value;
    // memcpy takes the eight bytes in host byte order without aliasing them as a 64-bit object.
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

std::expected<std::string, IoError> random_uuid_v4() {
    std::uint8_t bytes[16];
    if (auto drawn = random_bytes(bytes); !drawn) return std::unexpected(drawn.error());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits, 36 characters
        // as reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace quillnest
