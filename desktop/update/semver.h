#pragma once

// Release versions as Semantic Versioning 2.0.0 writes them: MAJOR.MINOR.PATCH, an optional
// pre-release after "-" and optional build metadata after "+". Releases are compared by the
// standard's precedence: numbers numerically, a pre-release before its release, pre-release
// identifiers one by one (numeric ones numerically and before alphanumeric ones), build metadata
// ignored.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillnest::update {

// Longer than any version a release would carry; bounds what a manifest can make us keep.
inline constexpr std::size_t kMaxVersionBytes = 256;

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // identifiers, empty for a release
    std::string build;                     // metadata after "+", without it

    // Precedence; build metadata does not take part.
    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
    friend bool operator==(const SemVer& a, const SemVer& b) {
        return (a <=> b) == std::strong_ordering::equal;
    }
};

// Nothing unless the whole text is one version by the grammar (no leading "v", no blanks, no
// leading zeros in numbers, numbers within 64 bits).
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace quillnest::update
