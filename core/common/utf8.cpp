/*
 * Checks whole buffers for well-formed UTF-8 by skipping ASCII runs a word at a time and handing
 * every other sequence to next, and builds lossy copies through append_lossy.
 */
#include "common/utf8.h"

#include <cstring>

namespace quillnest::utf8 {

bool is_valid(std::span<const std::uint8_t> bytes) noexcept {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        // Runs of ASCII, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            // Any byte with its top bit set ends the fast path, and the byte loop below then finds
            // which byte it was.
            if (word & 0x8080808080808080ULL)
                break;
            i += 8;
        }
        if (i >= n)
            break;
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        const Sequence sequence = next(bytes.subspan(i));
        if (!sequence.valid)
            return false;
        i += sequence.length;
    }
    return true;
}

std::string lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_lossy(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return out;
}

}  // namespace quillnest::utf8
