#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace quillnest {

std::expected<void, IoError> random_bytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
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
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace quillnest
