#pragma once

// The two text operations that header matching and logins share.
//
// trim removes characters with the Unicode White_Space property from both ends (space, tab,
// line breaks, no-break space, ideographic space and the others). lower_case is full Unicode
// lower-casing with the root locale's rules, so a Turkish or Lithuanian process locale does not
// change which header matches which keyword, nor two logins' duplicate keys.
//
// Cell texts are UTF-8. A byte sequence that is not UTF-8 is never white space and is kept as
// it is by both operations.

#include <cstdint>
#include <string_view>

#include "common/secret.h"

namespace quillnest::text {

// Whether a code point has the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// The text without leading and trailing White_Space; views the argument.
std::string_view trim(std::string_view text) noexcept;

// Full Unicode lower-casing, independent of the process locale. Kept in a wiping string because
// the texts lower-cased include user names.
SecretString lower_case(std::string_view text);

// Calls f(piece) for every non-empty piece of text between characters that are White_Space or
// one of the given ASCII separators; pieces are never empty and never start or end with
// White_Space.
template <class F>
void split(std::string_view text, std::string_view ascii_separators, F&& f);

// Number of bytes of the first n characters (Unicode scalar values) of the text; the whole
// length when it has fewer. A byte that does not start a UTF-8 sequence counts as a character.
std::size_t prefix_bytes(std::string_view text, std::size_t n) noexcept;

// ---- Implementation ------------------------------------------------------------------------

namespace detail {
// The code point at text[i] and its length in bytes; a byte that does not start a well-formed
// sequence gives a negative code point and length 1.
struct Decoded {
    std::int32_t code_point;
    std::size_t length;
};
Decoded decode(std::string_view text, std::size_t i) noexcept;
}  // namespace detail

template <class F>
void split(std::string_view text, std::string_view ascii_separators, F&& f) {
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto [c, length] = detail::decode(text, i);
        const bool separator =
            c >= 0 &&
            ((c < 0x80 && ascii_separators.find(static_cast<char>(c)) != std::string_view::npos) ||
             is_white_space(static_cast<char32_t>(c)));
        if (separator) {
            if (i > start)
                f(text.substr(start, i - start));
            start = i + length;
        }
        i += length;
    }
    if (text.size() > start)
        f(text.substr(start));
}

}  // namespace quillnest::text
