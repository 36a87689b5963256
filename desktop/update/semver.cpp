/*
 * Parses semantic version text and orders the results. parse_semver takes build metadata after the
 * first '+', then pre-release identifiers after the first '-' of what is left, then requires
 * exactly three dot-separated numbers. operator<=> compares major, minor and patch, then the
 * pre-release identifiers one by one, and never looks at the build text.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>

namespace quillnest::update {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), is_digit);
}

// A numeric part: digits only, no leading zero unless it is "0", within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    // "0" passes, "01" does not; from_chars fails on anything above 2^64 - 1, such as
    // "18446744073709551616".
    if (text.empty() || !all_digits(text) || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Splits on '.'; every identifier must be non-empty and of [0-9A-Za-z-].
std::optional<std::vector<std::string>> parse_identifiers(std::string_view text) {
    // An empty text yields one empty part and fails, so "1.2.3-", "1.2.3+" and "a..b" are all
    // refused.
    std::vector<std::string> identifiers;
    while (true) {
        std::size_t dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char))
            return std::nullopt;
        identifiers.emplace_back(part);
        if (dot == std::string_view::npos)
            return identifiers;
        text.remove_prefix(dot + 1);
    }
}

// Numeric identifiers rank below alphanumeric ones: "1" is less than "alpha"; "10" beats "9" by
// length alone.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    bool a_numeric = all_digits(a);
    bool b_numeric = all_digits(b);
    if (a_numeric && b_numeric) {
        // No leading zeros, so the longer number is the larger one.
        if (a.size() != b.size())
            return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (a_numeric != b_numeric)
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0)
        return c;
    if (auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (auto c = a.patch <=> b.patch; c != 0)
        return c;
    // A release ranks above every pre-release of it.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // When the shared identifiers are equal, the longer list ranks higher: "1.0.0-alpha" is less
    // than "1.0.0-alpha.1".
    std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0)
            return c;
    }
    return a.pre_release.size() <=> b.pre_release.size();
}

std::optional<SemVer> parse_semver(std::string_view text) {
    if (text.empty() || text.size() > kMaxVersionBytes)
        return std::nullopt;
    SemVer version;
    // '+' is split off first, so a '-' in build text, as in "1.0.0+build-5", is not taken for a
    // pre-release.
    if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        std::string_view build = text.substr(plus + 1);
        if (!parse_identifiers(build))
            return std::nullopt;
        version.build = std::string(build);
        text = text.substr(0, plus);
    }
    if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        auto identifiers = parse_identifiers(text.substr(dash + 1));
        if (!identifiers)
            return std::nullopt;
        for (const auto& identifier : *identifiers) {
            // Leading zeros are refused in numeric pre-release identifiers only; build identifiers
            // keep them.
            if (all_digits(identifier) && identifier.size() > 1 && identifier.front() == '0')
                return std::nullopt;
        }
        version.pre_release = std::move(*identifiers);
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        std::size_t dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return std::nullopt;
        auto number = parse_number(text.substr(0, dot));
        if (!number)
            return std::nullopt;
        *parts[i] = *number;
        if (dot != std::string_view::npos)
            text.remove_prefix(dot + 1);
    }
    return version;
}

}  // namespace quillnest::update
