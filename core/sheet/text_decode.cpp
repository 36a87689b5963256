/*
 * Turns 8-bit, UTF-16LE and ICU-decoded text into UTF-8 inside a ZeroingString, putting U+FFFD in
 * place of anything it cannot decode. Each route ends in a Utf16Writer, except raw Latin-1
 * appends. The writer holds a high surrogate between pushes until its low half arrives. Calling
 * finish closes the string, so an unpaired high surrogate still becomes U+FFFD.
 */
#include "sheet/text_decode.h"

#include <unicode/ucnv.h>

#include <array>
#include <cstring>

#include "common/utf8.h"

namespace quillnest::text {

using utf8::kReplacement;

void append_latin1(ZeroingString& out, std::span<const std::uint8_t> bytes) {
    // Runs of ASCII are copied as they are; each other character takes two bytes.
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t ascii = i;
        while (ascii + 8 <= bytes.size()) {  // eight at a time while no high bit is set
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + ascii, 8);
            // The mask tests the top bit of all eight bytes at once; memcpy reads them without
            // needing alignment.
            if (word & 0x8080808080808080ULL) break;
            ascii += 8;
        }
        while (ascii < bytes.size() && bytes[ascii] < 0x80) ++ascii;
        out.append(reinterpret_cast<const char*>(bytes.data() + i), ascii - i);
        if (ascii == bytes.size()) break;
        // A byte from 0x80 to 0xFF is the same code point and takes two UTF-8 bytes, e.g. 0xE9
        // becomes C3 A9.
        utf8::append(out, bytes[ascii]);
        i = ascii + 1;
    }
}

void Utf16Writer::push_other(char16_t unit) {
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (pending_high_ != 0) {
        if (low) {
            // Example: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            const char32_t scalar =
                0x10000 + ((static_cast<char32_t>(pending_high_) - 0xD800) << 10) + (unit - 0xDC00);
            pending_high_ = 0;
            utf8::append(out_, scalar);
            return;
        }
        // The waiting high surrogate had no partner; the current unit is still handled below and
        // may itself start a new pair.
        pending_high_ = 0;
        utf8::append(out_, kReplacement);
    }
    if (high) {
        pending_high_ = unit;
    } else if (low) {
        utf8::append(out_, kReplacement);
    } else {
        utf8::append(out_, unit);
    }
}

void Utf16Writer::push_latin1(std::span<const std::uint8_t> chars) {
    if (chars.empty()) return;
    if (pending_high_ != 0) {  // no 8-bit character is the low half of a pair
        pending_high_ = 0;
        utf8::append(out_, kReplacement);
    }
    append_latin1(out_, chars);
}

void Utf16Writer::finish() {
    if (pending_high_ != 0) {
        pending_high_ = 0;
        utf8::append(out_, kReplacement);
    }
}

void append_utf16le(ZeroingString& out, std::span<const std::uint8_t> bytes) {
    Utf16Writer writer(out);
    std::size_t i = 0;
    // Little-endian: each pair is taken low byte first.
    for (; i + 1 < bytes.size(); i += 2) {
        writer.push(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    writer.finish();
    // This comes after finish, so any replacement for an unpaired surrogate comes before the one
    // for the odd byte.
    if (i < bytes.size()) utf8::append(out, kReplacement);
}

std::size_t utf8_prefix_bytes(std::string_view text, std::size_t max_chars) noexcept {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each character starts at a byte that is not a continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Returns the start of the character after the first max_chars. Example: "héllo" with
            // max_chars 2 returns 3.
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
    // Clears state left by an earlier call, so one converter can decode many strings.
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
