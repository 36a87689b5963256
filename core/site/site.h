#pragma once

// Saved websites, page origins and how they match.
//
// A login lists its websites as the user typed them ("example.com",
// "https://login.example.com:8443/x", "192.168.1.1"); a browser page is known by its origin
// ("https://www.example.com"). Both are reduced to a host, an optional port and a scheme kind, and
// then compared: exactly, as related (same registrable domain under the public-suffix list, private
// section included), or not at all. Everything here is a pure function and may run on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.h"

namespace quillnest::site {

// Bounds on the texts we parse; longer ones are refused.
inline constexpr std::size_t kMaxWebsiteBytes = 2048;
inline constexpr std::size_t kMaxOriginBytes = 2048;

enum class SchemeKind : std::uint8_t {
    Http = 0,
    Https = 1,
    Unspecified = 2,  // a saved website typed without "://"
};

// A saved website in comparable form.
struct NormalizedWebsite {
    std::string host;                   // host text: see url_host_text
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    bool host_is_ip = false;
    SchemeKind scheme = SchemeKind::Unspecified;

    // The host in Unicode for display.
    std::string display_host() const;

    friend bool operator==(const NormalizedWebsite&, const NormalizedWebsite&) = default;
};

// The origin of the page the browser is on.
struct PageOrigin {
    std::string host;
    std::optional<std::uint16_t> port;
    SchemeKind scheme = SchemeKind::Https;  // Http or Https
    bool host_is_ip = false;

    friend bool operator==(const PageOrigin&, const PageOrigin&) = default;
};

enum class SiteMatch : std::uint8_t {
    Exact = 0,
    Related = 1,  // same registrable domain
    NoMatch = 2,
};

struct HostText {
    std::string host;
    bool host_is_ip = false;
};

// The host of a parsed URL as we compare it: a domain without its trailing dots, lower case
// (an empty result is no host); an IPv4 address in dotted decimal; an IPv6 address in its
// compressed form without brackets.
std::optional<HostText> url_host_text(const url::Url& url);

// Http or Https; none for any other scheme.
std::optional<SchemeKind> url_scheme_kind(const url::Url& url);

// A website as the user typed it; none when it is not a web address we can match.
std::optional<NormalizedWebsite> normalize_website(std::string_view typed);

// An origin as the browser reports it ("https://host[:port]", trailing slashes allowed); none
// unless the text is exactly the URL's ASCII origin.
std::optional<PageOrigin> parse_page_origin(std::string_view origin);

SiteMatch match_site(const PageOrigin& page, const NormalizedWebsite& saved);

// What match_site reads of a saved website, with the public-suffix lookups done once. A caller
// that compares many pages with the same websites (the browser's list of matches) keeps these
// beside its logins, so a page costs comparisons only. The views point into the host the keys
// were made from.
struct WebsiteKeys {
    std::string_view host;
    std::optional<std::uint16_t> port;
    bool host_is_ip = false;
    SchemeKind scheme = SchemeKind::Unspecified;
    std::string_view key;                    // strip_www of the host
    std::optional<std::string_view> domain;  // registrable_domain of the host
};

// The keys of a website whose host is `host` (normally saved.host, or a copy of it that
// outlives `saved`).
WebsiteKeys website_keys(const NormalizedWebsite& saved, std::string_view host);

// The same answer as match_site for the website the keys were made from.
SiteMatch match_site(const PageOrigin& page, const WebsiteKeys& saved);

// The host without a leading "www." when the rest has a registrable domain of its own; else the
// host unchanged. The result views the argument.
std::string_view strip_www(std::string_view host, bool host_is_ip);

// The public suffix plus the one label before it; none for IP hosts and for hosts that are a
// public suffix themselves. A last label the list does not know counts as a suffix, so
// "printer.local" gives "printer.local" and "localhost" gives none. The result views the argument.
std::optional<std::string_view> registrable_domain(std::string_view host, bool host_is_ip);

// The Unicode form of an ASCII host for display; the host unchanged when IDNA reports an error.
std::string display_host(std::string_view ascii_host);

// "localhost", a name under ".local", or an address in a private, loopback or link-local range.
// Plain-http pages match saved websites without a scheme only on such hosts.
bool is_local_host(std::string_view host, bool host_is_ip);

}  // namespace quillnest::site
