#pragma once

// UTF-8 decoding and encoding, one scalar value at a time. Ill-formed input is read the way the
// Unicode Standard recommends for U+FFFD substitution: each maximal ill-formed prefix of a
// sequence (at least one byte) stands for one replacement character, so well-formed text comes
// through unchanged and damaged text is damaged predictably.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillnest::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

struct Sequence {
    char32_t scalar;     // the value read; kReplacement when the sequence is ill-formed
    std::size_t length;  // bytes read: the whole sequence, or its maximal ill-formed prefix
    bool valid;
};

// Reads the sequence at the start of bytes, which must not be empty.
constexpr Sequence next(std::span<const std::uint8_t> bytes) noexcept {
    const std::uint8_t lead = bytes[0];
    if (lead < 0x80)
        return {lead, 1, true};
    std::size_t length;
    char32_t value;
    std::uint8_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;  // no overlong forms
        if (lead == 0xED)
            high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;  // no overlong forms
        if (lead == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {kReplacement, 1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size())
            return {kReplacement, i, false};
        const std::uint8_t byte = bytes[i];
        if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF))
            return {kReplacement, i, false};
        value = (value << 6) | (byte & 0x3F);
    }
    return {value, length, true};
}

inline Sequence next(std::string_view text) noexcept {
    return next(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Appends one scalar value as UTF-8 to any string of char (std::string, the wiping strings).
template <class String>
void append(String& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Whether the whole text is well-formed UTF-8.
bool is_valid(std::span<const std::uint8_t> bytes) noexcept;
inline bool is_valid(std::string_view text) noexcept {
    return is_valid(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Appends the bytes to any string of char, each ill-formed sequence replaced by U+FFFD.
template <class String>
void append_lossy(String& out, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const Sequence sequence = next(bytes);
        if (sequence.valid)
            out.append(reinterpret_cast<const char*>(bytes.data()), sequence.length);
        else
            append(out, kReplacement);
        bytes = bytes.subspan(sequence.length);
    }
}

// The text with each ill-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view text);

}  // namespace quillnest::utf8
