/*
 * Converts UTF-8 into UTF-16 units and supplies the small text helpers this namespace uses. A
 * single decoder feeds both utf8_to_utf16 and count_scalar_values, so malformed bytes give the
 * same U+FFFD replacements in both. to_lower handles ASCII directly and otherwise calls ICU.
 */
#include "commands/zxcvbn/text.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>

namespace quillnest::zxcvbn {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Calls emit(code point) for each scalar value of utf8, and emit(U+FFFD) for each maximal
// subsequence that does not start a well-formed one (the WHATWG decoder's rule).
template <class Emit>
void decode_utf8(std::string_view utf8, Emit&& emit) {
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b0 = s[i];
        if (b0 < 0x80) {
            emit(char32_t{b0});
            ++i;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;  // range of the second byte
        char32_t cp;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            cp = b0 & 0x0F;
            // The lead byte narrows the second byte's range: E0 and F0 reject overlong forms, ED
            // rejects surrogates, and F4 rejects values above U+10FFFF.
            if (b0 == 0xE0)
                low = 0xA0;
            if (b0 == 0xED)
                high = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            cp = b0 & 0x07;
            if (b0 == 0xF0)
                low = 0x90;
            if (b0 == 0xF4)
                high = 0x8F;
        } else {
            // C0, C1, F5 to FF, and a stray continuation byte cannot start a sequence, so each one
            // yields its own replacement.
            emit(kReplacement);
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k < length; ++k) {
            if (i + k >= n)
                break;
            const unsigned char b = s[i + k];
            if (b < low || b > high)
                break;
            cp = (cp << 6) | (b & 0x3F);
            low = 0x80;
            high = 0xBF;
        }
        // A sequence cut short replaces only the bytes accepted so far and resumes at the byte
        // that failed: E0 80 gives one U+FFFD for E0 (80 is below A0) and another for the lone 80,
        // while E2 82 at the end of the input gives a single U+FFFD.
        if (k < length) {
            emit(kReplacement);
            i += k;
            continue;
        }
        emit(cp);
        i += length;
    }
}

}  // namespace

Text utf8_to_utf16(std::string_view utf8) {
    Text out;
    out.reserve(utf8.size());
    decode_utf8(utf8, [&](char32_t cp) {
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            // Above U+FFFF a surrogate pair is written: for U+1F600, subtracting 0x10000 leaves
            // 0xF600, which gives 0xD83D and 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        }
    });
    return out;
}

std::size_t count_scalar_values(std::string_view utf8) {
    std::size_t count = 0;
    decode_utf8(utf8, [&](char32_t) { ++count; });
    return count;
}

Text to_lower(View text) {
    Text out(text.begin(), text.end());
    // ASCII-only text needs no locale data: only A to Z change, by adding 32.
    if (std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; })) {
        for (auto& c : out) {
            if (is_ascii_upper(c))
                c = static_cast<char16_t>(c + (u'a' - u'A'));
        }
        return out;
    }
    // Lower-casing grows a text by at most three units per unit; room for that avoids a retry.
    out.resize(text.size() * 3 + 1);
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale string selects ICU's root rules; the returned length is the number of units
    // written, which the resize below keeps.
    const int32_t length = u_strToLower(out.data(), static_cast<int32_t>(out.size()), text.data(),
                                        static_cast<int32_t>(text.size()), "", &status);
    if (U_FAILURE(status)) {
        // Cannot happen with the room given; fall back to the text as it is.
        out.assign(text.begin(), text.end());
        return out;
    }
    out.resize(static_cast<std::size_t>(length));
    return out;
}

Text reversed(View text) {
    return Text(text.rbegin(), text.rend());
}

bool is_js_space(char16_t c) {
    switch (c) {
        case u'\t':
        case u'\n':
        case u'\v':
        case u'\f':
        case u'\r':
        case u' ':
        case u'\u00A0':
        case u'\u1680':
        case u'\u2028':
        case u'\u2029':
        case u'\u202F':
        case u'\u205F':
        case u'\u3000':
        case u'\uFEFF':
            return true;
        default:
            // U+2000 to U+200A are spaces too; the check is made on single UTF-16 units, so a
            // surrogate is never a space.
            return c >= u'\u2000' && c <= u'\u200A';
    }
}

}  // namespace quillnest::zxcvbn
