#pragma once

// Text as the estimator sees it. zxcvbn was written for JavaScript strings, so it counts,
// indexes, reverses and compares UTF-16 code units, lower-cases with the full Unicode mapping and
// uses JavaScript's regular-expression classes. Doing the same here keeps every score equal to
// the reference's, for non-ASCII text too.

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/secret.h"

namespace quillnest::zxcvbn {

// A password or a part of it: wiped when released.
using Text = std::vector<char16_t, ZeroingAllocator<char16_t>>;

// What is found in a password tells much of it (a word's rank names the word): the lists of
// findings are wiped when released too.
template <class T>
using Wiped = std::vector<T, ZeroingAllocator<T>>;
using View = std::u16string_view;

inline View view(const Text& text) {
    return {text.data(), text.size()};
}

// UTF-8 to UTF-16. Each maximal ill-formed subsequence becomes one U+FFFD.
Text utf8_to_utf16(std::string_view utf8);

// The number of Unicode scalar values, an ill-formed subsequence counting as one.
std::size_t count_scalar_values(std::string_view utf8);

// String.prototype.toLowerCase: full case mapping of the root locale, which may change the
// length ("İ" becomes "i̇").
Text to_lower(View text);

// The code units in reverse order (a surrogate pair comes out swapped, as in JavaScript).
Text reversed(View text);

inline bool is_digit(char16_t c) {
    return c >= u'0' && c <= u'9';
}
inline bool is_ascii_upper(char16_t c) {
    return c >= u'A' && c <= u'Z';
}
inline bool is_ascii_lower(char16_t c) {
    return c >= u'a' && c <= u'z';
}

// JavaScript's \s.
bool is_js_space(char16_t c);

// The characters JavaScript's `.` does not match.
inline bool is_line_terminator(char16_t c) {
    return c == u'\n' || c == u'\r' || c == u'\u2028' || c == u'\u2029';
}

}  // namespace quillnest::zxcvbn
