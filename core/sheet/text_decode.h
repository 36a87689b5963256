#pragma once

// Text decoding for the legacy workbook and CSV readers: everything ends up as UTF-8, with
// U+FFFD in place of whatever cannot be decoded. The decoded text is spreadsheet content (it may
// hold passwords), so every buffer here wipes itself.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/secret.h"

struct UConverter;

namespace quillnest::text {

// Appends 8-bit characters that stand for U+0000..U+00FF (the compressed strings of .xls).
void append_latin1(ZeroingString& out, std::span<const std::uint8_t> bytes);

// Appends UTF-16 code units one at a time as UTF-8, for strings whose code units arrive in
// pieces; a surrogate without its partner becomes U+FFFD.
class Utf16Writer {
public:
    explicit Utf16Writer(ZeroingString& out) : out_(out) {}

    void push(char16_t unit) {
        if (unit < 0x80 && pending_high_ == 0) {
            out_.push_back(static_cast<char>(unit));
            return;
        }
        push_other(unit);
    }
    // Appends 8-bit characters, U+0000 to U+00FF (the compressed strings of .xls), at once.
    void push_latin1(std::span<const std::uint8_t> chars);
    // Ends the string: a high surrogate still waiting for its partner becomes U+FFFD.
    void finish();

private:
    void push_other(char16_t unit);

    ZeroingString& out_;
    char16_t pending_high_ = 0;
};

// Appends UTF-16LE code units (an odd last byte becomes U+FFFD).
void append_utf16le(ZeroingString& out, std::span<const std::uint8_t> bytes);

// The number of bytes that the first `max_chars` characters of well-formed UTF-8 text take.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t max_chars) noexcept;

struct ConverterCloser {
    void operator()(UConverter* converter) const noexcept;
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// An ICU converter by name whose malformed or unmapped input becomes U+FFFD; null when ICU does
// not know the name.
Converter open_converter(const char* name);

// Appends the bytes decoded with the converter, as UTF-8.
void append_converted(ZeroingString& out, UConverter& converter,
                      std::span<const std::uint8_t> bytes);

}  // namespace quillnest::text
