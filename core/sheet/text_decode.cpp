#include "sheet/text_decode.h"

#include <unicode/ucnv.h>

#include <array>
#include <cstring>

namespace quillnest::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0 when it is malformed
// (then `maximal` is the length of its maximal subpart, which one U+FFFD replaces).
std::size_t utf8_sequence(std::span<const std::uint8_t> bytes, char32_t& scalar,
                          std::size_t& maximal) noexcept {
    const std::uint8_t lead = bytes[0];
    maximal = 1;
    if (lead < 0x80) {
        scalar = lead;
        return 1;
    }
    std::size_t length;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        scalar = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        scalar = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size()) return 0;
        const std::uint8_t b = bytes[i];
        const std::uint8_t lo = i == 1 ? low : 0x80;
        const std::uint8_t hi = i == 1 ? high : 0xBF;
        if (b < lo || b > hi) return 0;
        scalar = (scalar << 6) | (b & 0x3F);
        maximal = i + 1;
    }
    return length;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        // Runs of ASCII, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        char32_t scalar;
        std::size_t maximal;
        const std::size_t length = utf8_sequence(bytes.subspan(i), scalar, maximal);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

void append_scalar(ZeroingString& out, char32_t c) {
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

void append_utf8_lossy(ZeroingString& out, std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t scalar;
        std::size_t maximal;
        const std::size_t length = utf8_sequence(bytes.subspan(i), scalar, maximal);
        if (length == 0) {
            append_scalar(out, kReplacement);
            i += maximal;
        } else {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
            i += length;
        }
    }
}

void append_latin1(ZeroingString& out, std::span<const std::uint8_t> bytes) {
    // Runs of ASCII are copied as they are; each other character takes two bytes.
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t ascii = i;
        while (ascii + 8 <= bytes.size()) {  // eight at a time while no high bit is set
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + ascii, 8);
            if (word & 0x8080808080808080ULL) break;
            ascii += 8;
        }
        while (ascii < bytes.size() && bytes[ascii] < 0x80) ++ascii;
        out.append(reinterpret_cast<const char*>(bytes.data() + i), ascii - i);
        if (ascii == bytes.size()) break;
        append_scalar(out, bytes[ascii]);
        i = ascii + 1;
    }
}

void Utf16Writer::push_other(char16_t unit) {
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (pending_high_ != 0) {
        if (low) {
            const char32_t scalar =
                0x10000 + ((static_cast<char32_t>(pending_high_) - 0xD800) << 10) + (unit - 0xDC00);
            pending_high_ = 0;
            append_scalar(out_, scalar);
            return;
        }
        pending_high_ = 0;
        append_scalar(out_, kReplacement);
    }
    if (high) {
        pending_high_ = unit;
    } else if (low) {
        append_scalar(out_, kReplacement);
    } else {
        append_scalar(out_, unit);
    }
}

void Utf16Writer::push_latin1(std::span<const std::uint8_t> chars) {
    if (chars.empty()) return;
    if (pending_high_ != 0) {  // no 8-bit character is the low half of a pair
        pending_high_ = 0;
        append_scalar(out_, kReplacement);
    }
    append_latin1(out_, chars);
}

void Utf16Writer::finish() {
    if (pending_high_ != 0) {
        pending_high_ = 0;
        append_scalar(out_, kReplacement);
    }
}

void append_utf16le(ZeroingString& out, std::span<const std::uint8_t> bytes) {
    Utf16Writer writer(out);
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        writer.push(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    writer.finish();
    if (i < bytes.size()) append_scalar(out, kReplacement);
}

std::size_t utf8_prefix_bytes(std::string_view text, std::size_t max_chars) noexcept {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each character starts at a byte that is not a continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == max_chars) return i;
            ++chars;
        }
    }
    return text.size();
}

void ConverterCloser::operator()(UConverter* converter) const noexcept {
    ucnv_close(converter);
}

Converter open_converter(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(name, &status));
    if (U_FAILURE(status) || !converter) return nullptr;
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr,
                        &status);
    if (U_FAILURE(status)) return nullptr;
    return converter;
}

void append_converted(ZeroingString& out, UConverter& converter,
                      std::span<const std::uint8_t> bytes) {
    // Decoded in pieces through a small buffer, so no second copy of the whole text exists.
    std::array<UChar, 4096> chunk;
    Utf16Writer writer(out);
    ucnv_resetToUnicode(&converter);
    const char* source = reinterpret_cast<const char*>(bytes.data());
    const char* const source_end = source + bytes.size();
    for (;;) {
        UChar* target = chunk.data();
        UErrorCode status = U_ZERO_ERROR;
        ucnv_toUnicode(&converter, &target, chunk.data() + chunk.size(), &source, source_end,
                       nullptr, /*flush=*/true, &status);
        for (const UChar* p = chunk.data(); p < target; ++p) writer.push(*p);
        if (status != U_BUFFER_OVERFLOW_ERROR) break;
    }
    writer.finish();
    secure_wipe(chunk.data(), sizeof chunk);
}

}  // namespace quillnest::text
