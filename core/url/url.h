#pragma once

// A WHATWG URL parser for the two schemes the system works with, http and https.
//
// It follows the URL Standard's basic URL parser for these special schemes: input trimming and
// tab/newline removal, user info, host parsing (percent-decoding, IDNA to ASCII through ICU's
// UTS 46 with the Standard's flags, forbidden code points, IPv4 in every number form, IPv6),
// ports with default-port removal, path, query and fragment with their percent-encode sets, and
// resolution against a base URL. Any other scheme is recognised and reported as such, never
// parsed further: nothing in the system needs more of it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/secret.h"

namespace quillnest::url {

enum class Scheme : std::uint8_t { Http, Https };

enum class HostKind : std::uint8_t { Domain, Ipv4, Ipv6 };

struct Host {
    HostKind kind = HostKind::Domain;
    std::string domain;                   // Domain: ASCII, lower case
    std::uint32_t ipv4 = 0;               // Ipv4
    std::array<std::uint16_t, 8> ipv6{};  // Ipv6: the eight pieces

    friend bool operator==(const Host&, const Host&) = default;
};

struct Url {
    Scheme scheme = Scheme::Http;
    std::string username;  // percent-encoded
    SecretString password;  // percent-encoded; a secret, wiped on release
    Host host;
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::vector<std::string> path;      // segments, percent-encoded; never empty
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The serialisations of the URL Standard's API.
    std::string href() const;
    std::string origin() const;     // "https://host[:port]", the ASCII origin
    std::string protocol() const;   // "http:" or "https:"
    std::string hostname() const;   // the serialised host, IPv6 in brackets
    std::string host_port() const;  // hostname with ":port" when there is one
    std::string port_text() const;  // "" when none
    std::string pathname() const;
    std::string search() const;  // "" or "?query"
    std::string hash() const;    // "" or "#fragment"

    friend bool operator==(const Url&, const Url&) = default;
};

enum class UrlError : std::uint8_t {
    Invalid,      // not a valid URL (also: text that is not UTF-8)
    OtherScheme,  // a URL, or a relative reference against a base, of a scheme other than http(s)
};

// Parses input as an absolute URL.
std::expected<Url, UrlError> parse_url(std::string_view input);

// Parses input as an absolute URL up to its port, for callers that need only the scheme, user
// info, host and port (and whether the URL is valid, which nothing after the port can change).
// The path is "/" and there is no query or fragment.
std::expected<Url, UrlError> parse_url_authority(std::string_view input);

// Parses input against a base URL, as `new URL(input, base)` does.
std::expected<Url, UrlError> parse_url(std::string_view input, const Url& base);

// Parses base first, then input against it. A base of another scheme still lets an input with
// an http(s) scheme of its own parse; anything relative to it is OtherScheme.
std::expected<Url, UrlError> parse_url(std::string_view input, std::string_view base);

// ---- Host parts, also used on their own ----------------------------------------------------

// The host parser for special URLs: percent-decoding, IDNA, forbidden code points, IPv4, IPv6.
std::optional<Host> parse_host(std::string_view input);

// An IPv6 address without its brackets ("::1", "1:2::3", "::ffff:1.2.3.4").
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);

// Dotted decimal, e.g. "192.168.0.1".
std::string serialize_ipv4(std::uint32_t address);

// The shortest form: lower-case hex, the first longest run of two or more zero pieces as "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

// The URL Standard's domain to ASCII with beStrict false: UTS 46 ToASCII (non-transitional,
// CheckBidi and CheckJoiners on, CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off).
// Input is UTF-8.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// UTS 46 ToUnicode with the same flags; none when ICU reports an error that counts under them
// (hyphen positions and empty labels do not).
std::optional<std::string> domain_to_unicode(std::string_view ascii_domain);

}  // namespace quillnest::url
