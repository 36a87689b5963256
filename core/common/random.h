#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/expected.h"
#include "common/os_error.h"

namespace quillnest {

// Fills out with bytes from the kernel's cryptographic random source (getrandom). There is no
// weaker fallback: when the source fails, the caller gets the error.
std::expected<void, IoError> random_bytes(std::span<std::uint8_t> out);

// A uniformly random 64-bit number from the same source.
std::expected<std::uint64_t, IoError> random_u64();

// A new random version-4 UUID (RFC 4122) from the same source, as lower-case hyphenated text:
// "1b4e28ba-2fa1-4d2e-883f-0016d3cca427".
std::expected<std::string, IoError> random_uuid_v4();

}  // namespace quillnest
