#include "common/base64.h"

#include <endian.h>

#include <array>
#include <cstring>

namespace quillnest {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;

// libsodium's constant-time encoder took a third of a large vault save. The pair table turns 12
// bits into two characters at once.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::array<char, 2>, 4096> make_pair_table() {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (std::size_t i = 0; i < 4096; ++i) pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
    return pairs;
}
constexpr auto kPairs = make_pair_table();

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& value : table) value = kInvalid;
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

// The main loop loads eight bytes at once and encodes the first six, so it stops while eight
// remain readable; the rest goes three bytes at a time.
std::uint8_t* encode_base64_into(std::uint8_t* o, std::span<const std::uint8_t> bytes) noexcept {
    const std::uint8_t* in = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 6, o += 8) {
        std::uint64_t v;
        std::memcpy(&v, in + i, 8);
        v = be64toh(v);
        std::memcpy(o, kPairs[v >> 52].data(), 2);
        std::memcpy(o + 2, kPairs[(v >> 40) & 0xFFF].data(), 2);
        std::memcpy(o + 4, kPairs[(v >> 28) & 0xFFF].data(), 2);
        std::memcpy(o + 6, kPairs[(v >> 16) & 0xFFF].data(), 2);
    }
    for (; i + 3 <= n; i += 3, o += 4) {
        std::uint32_t v = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
        std::memcpy(o, kPairs[v >> 12].data(), 2);
        std::memcpy(o + 2, kPairs[v & 0xFFF].data(), 2);
    }
    if (n - i == 1) {
        std::uint32_t v = std::uint32_t(in[i]) << 4;
        std::memcpy(o, kPairs[v].data(), 2);
        o[2] = o[3] = '=';
        o += 4;
    } else if (n - i == 2) {
        std::uint32_t v = std::uint32_t(in[i]) << 10 | std::uint32_t(in[i + 1]) << 2;
        std::memcpy(o, kPairs[v >> 6].data(), 2);
        o[2] = static_cast<std::uint8_t>(kAlphabet[v & 63]);
        o[3] = '=';
        o += 4;
    }
    return o;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    std::string text(base64_length(bytes.size()), '\0');
    encode_base64_into(reinterpret_cast<std::uint8_t*>(text.data()), bytes);
    return text;
}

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
