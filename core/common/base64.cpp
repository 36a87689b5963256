#include "common/base64.h"

#include <array>
#include <cstring>

namespace quillnest {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& value : table) value = kInvalid;
    constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr auto kDecode = make_decode_table();

// Four characters as 24 bits; bit 31 is set when any of them is not in the alphabet.
inline std::uint32_t quantum(const unsigned char* in) noexcept {
    const std::uint32_t a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]],
                        d = kDecode[in[3]];
    return (a << 18 | b << 12 | c << 6 | d) | ((a | b | c | d) & 0x80) << 24;
}

}  // namespace

std::size_t base64_decoded_size(std::string_view text) noexcept {
    std::size_t size = text.size() / 4 * 3;
    if (text.size() >= 4 && text.size() % 4 == 0) {
        if (text[text.size() - 1] == '=') --size;
        if (text[text.size() - 2] == '=') --size;
    }
    return size;
}

bool decode_base64_into(std::string_view text, std::span<std::uint8_t> out) noexcept {
    if (text.size() % 4 != 0) return false;
    if (text.empty()) return true;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* o = out.data();
    const std::size_t full = text.size() / 4 - 1;  // every quantum but the last has no padding

    // Eight characters at a time: two quanta make six bytes, stored with one eight-byte write
    // that the next step overwrites in part; so it stops while eight bytes of room remain.
    std::size_t q = 0;
    std::uint32_t bad = 0;
    const std::size_t room = out.size();
    for (; q + 2 <= full && q * 3 + 8 <= room; q += 2) {
        const std::uint32_t x = quantum(in + q * 4), y = quantum(in + q * 4 + 4);
        bad |= x | y;
        const std::uint64_t six = std::uint64_t(x & 0xFFFFFF) << 24 | (y & 0xFFFFFF);
        // Big-endian order of the six bytes, in the top of a little-endian word.
        std::uint64_t word = __builtin_bswap64(six << 16);
        std::memcpy(o + q * 3, &word, 8);
    }
    for (; q < full; ++q) {
        const std::uint32_t x = quantum(in + q * 4);
        bad |= x;
        o[q * 3] = static_cast<std::uint8_t>(x >> 16);
        o[q * 3 + 1] = static_cast<std::uint8_t>(x >> 8);
        o[q * 3 + 2] = static_cast<std::uint8_t>(x);
    }
    if (bad & 0x80000000u) return false;

    // The last quantum: "xxxx", "xxx=" or "xx==", the unused low bits zero.
    const unsigned char* last = in + full * 4;
    std::uint8_t* end = o + full * 3;
    const std::uint32_t a = kDecode[last[0]], b = kDecode[last[1]];
    if (a == kInvalid || b == kInvalid) return false;
    if (last[2] == '=') {
        if (last[3] != '=' || (b & 0x0F) != 0) return false;
        end[0] = static_cast<std::uint8_t>(a << 2 | b >> 4);
        return true;
    }
    const std::uint32_t c = kDecode[last[2]];
    if (c == kInvalid) return false;
    if (last[3] == '=') {
        if ((c & 0x03) != 0) return false;
        end[0] = static_cast<std::uint8_t>(a << 2 | b >> 4);
        end[1] = static_cast<std::uint8_t>(b << 4 | c >> 2);
        return true;
    }
    const std::uint32_t d = kDecode[last[3]];
    if (d == kInvalid) return false;
    end[0] = static_cast<std::uint8_t>(a << 2 | b >> 4);
    end[1] = static_cast<std::uint8_t>(b << 4 | c >> 2);
    end[2] = static_cast<std::uint8_t>(c << 6 | d);
    return true;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    std::vector<std::uint8_t> bytes(base64_decoded_size(text));
    if (!decode_base64_into(text, bytes)) return std::nullopt;
    return bytes;
}

}  // namespace quillnest
