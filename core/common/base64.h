#pragma once

// Strict standard Base64, as file formats with a canonical encoding want it.
//
// Both directions look characters up in tables, so their timing depends on the data: everything
// encoded with it here is public (salts, nonces, ciphertext, public keys).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillnest {

// How many characters the Base64 of `bytes` bytes takes, padding included.
constexpr std::size_t base64_length(std::size_t bytes) noexcept { return (bytes + 2) / 3 * 4; }

// Writes the Base64 of the bytes at `out` (base64_length(bytes.size()) characters, padded) and
// gives the end.
std::uint8_t* encode_base64_into(std::uint8_t* out, std::span<const std::uint8_t> bytes) noexcept;

// The Base64 of the bytes, padded.
std::string encode_base64(std::span<const std::uint8_t> bytes);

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
