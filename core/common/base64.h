#pragma once

// Strict standard Base64, as file formats with a canonical encoding want it.
//
// Decoding looks characters up in a table, so its timing depends on the text: the formats read
// here encode only public values with it (salts, nonces, ciphertext).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quillnest {

// The bytes of standard Base64 text with its padding: padding present and canonical, unused low
// bits zero, no blanks, nothing after the last character. Nothing when the text is anything else.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// How many bytes the text decodes to when it is valid: three for every four characters, less
// one for each "=" at its end.
std::size_t base64_decoded_size(std::string_view text) noexcept;

// Decodes the text, under the rules of decode_base64, into the first base64_decoded_size(text)
// bytes of out, which must hold them. False when the text is not valid; what out then holds is
// unspecified.
bool decode_base64_into(std::string_view text, std::span<std::uint8_t> out) noexcept;

}  // namespace quillnest
