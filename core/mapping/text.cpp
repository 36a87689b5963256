#include "mapping/text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>

namespace quillnest::text {

namespace detail {

Decoded decode(std::string_view text, std::size_t i) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    if (s[i] < 0x80)
        return {s[i], 1};
    // U8_NEXT takes 32-bit offsets; look at most four bytes ahead, which is all a sequence needs.
    const std::size_t window = std::min<std::size_t>(text.size() - i, 4);
    std::int32_t offset = 0;
    UChar32 c = 0;
    U8_NEXT(s + i, offset, static_cast<std::int32_t>(window), c);
    if (c < 0)
        return {-1, 1};
    return {c, static_cast<std::size_t>(offset)};
}

}  // namespace detail

bool is_white_space(char32_t c) noexcept {
    if (c < 0x80)
        return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

namespace {

bool is_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The length of the White_Space character that ends the text, or 0 when it ends otherwise.
std::size_t white_space_at_end(std::string_view text) noexcept {
    std::size_t start = text.size() - 1;
    // A character takes at most four bytes: step back over at most three continuation bytes.
    while (start > 0 && text.size() - start < 4 && is_continuation(text[start]))
        --start;
    const auto [c, length] = detail::decode(text, start);
    if (c < 0 || start + length != text.size())
        return 0;
    return is_white_space(static_cast<char32_t>(c)) ? length : 0;
}

}  // namespace

std::string_view trim(std::string_view text) noexcept {
    while (!text.empty()) {
        const auto [c, length] = detail::decode(text, 0);
        if (c < 0 || !is_white_space(static_cast<char32_t>(c)))
            break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        const std::size_t length = white_space_at_end(text);
        if (length == 0)
            break;
        text.remove_suffix(length);
    }
    return text;
}

SecretString lower_case(std::string_view text) {
    SecretString out;
    out.reserve(text.size());
    bool ascii = true;
    for (char ch : text) {
        if (static_cast<unsigned char>(ch) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        for (char ch : text)
            out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
        return out;
    }
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        return SecretString(text);
    // The empty locale name is the root locale; nullptr would mean the process's default.
    icu::StringByteSink<SecretString> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0,
                              icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                              sink, nullptr, status);
    if (U_FAILURE(status)) {
        // Only an allocation failure gets here; matching then falls back to the text as it is.
        out.wipe();
        out.assign(text.data(), text.size());
    }
    return out;
}

std::size_t prefix_bytes(std::string_view text, std::size_t n) noexcept {
    std::size_t i = 0;
    for (std::size_t count = 0; count < n && i < text.size(); ++count) {
        i += detail::decode(text, i).length;
    }
    return i;
}

}  // namespace quillnest::text
