#include "strength/zxcvbn/text.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>

#include "common/utf8.h"

namespace quillnest::zxcvbn {
namespace {

// Calls emit(code point) for each scalar value of the text, and emit(U+FFFD) for each maximal
// subsequence that does not start a well-formed one (the WHATWG decoder's rule).
template <class Emit>
void decode_utf8(std::string_view text, Emit&& emit) {
    while (!text.empty()) {
        const utf8::Sequence sequence = utf8::next(text);
        emit(sequence.scalar);
        text.remove_prefix(sequence.length);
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
            return c >= u'\u2000' && c <= u'\u200A';
    }
}

}  // namespace quillnest::zxcvbn
