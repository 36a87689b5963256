#include "site/site.h"

#include <arpa/inet.h>
#include <libpsl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <climits>

namespace quillnest::site {
namespace {

// Calls f(code point, byte offset, byte length) for each code point; false on bad UTF-8.
template <class F>
bool for_each_code_point(std::string_view text, F&& f) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        return false;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c = s[i];
        if (c < 0x80) {
            ++i;
        } else {
            U8_NEXT(s, i, length, c);
        }
        if (c < 0)
            return false;
        f(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
    return true;
}

bool is_white_space(UChar32 c) {
    if (c < 0x80)
        return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_isUWhiteSpace(c) != 0;
}

// Unicode White_Space trimmed from both ends. Only the ends are decoded: text that is not
// UTF-8 is refused later by the URL parser.
std::string_view trim_white_space(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        return {};
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t first = 0;
    while (first < length) {
        std::int32_t next = first;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (!is_white_space(c))
            break;
        first = next;
    }
    std::int32_t end = length;
    while (end > first) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(s, first, previous, c);
        if (!is_white_space(c))
            break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first));
}

bool contains_white_space(std::string_view text) {
    bool found = false;
    for_each_code_point(text,
                        [&](UChar32 c, std::size_t, std::size_t) { found |= is_white_space(c); });
    return found;
}

const psl_ctx_t* public_suffix_list() {
    // The newer of the list built into libpsl and the one the publicsuffix package installs.
    static const psl_ctx_t* const psl = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest != nullptr ? latest : psl_builtin();
    }();
    return psl;
}

// host is suffix itself or ends in "." + suffix.
bool is_label_suffix(std::string_view host, std::string_view suffix) {
    if (!host.ends_with(suffix))
        return false;
    return host.size() == suffix.size() || host[host.size() - suffix.size() - 1] == '.';
}

// What match_site needs of the page, worked out once per page: list_matches compares one page
// with every saved website, and the public-suffix lookups would otherwise dominate.
struct PageKeys {
    std::string host;
    bool host_is_ip = false;
    bool valid = false;
    std::string_view stripped;               // views host
    std::optional<std::string_view> domain;  // views host
};

const PageKeys& page_keys(const PageOrigin& page) {
    thread_local PageKeys keys;
    if (!keys.valid || keys.host != page.host || keys.host_is_ip != page.host_is_ip) {
        keys.host = page.host;
        keys.host_is_ip = page.host_is_ip;
        keys.stripped = strip_www(keys.host, keys.host_is_ip);
        keys.domain = registrable_domain(keys.host, keys.host_is_ip);
        keys.valid = true;
    }
    return keys;
}

}  // namespace

std::optional<NormalizedWebsite> normalize_website(std::string_view typed) {
    const std::string_view text = trim_white_space(typed);
    if (text.size() > kMaxWebsiteBytes)
        return std::nullopt;

    std::expected<url::Url, url::UrlError> parsed;
    SchemeKind scheme;
    if (text.find("://") != std::string_view::npos) {
        parsed = url::parse_url_authority(text);
        if (!parsed)
            return std::nullopt;
        scheme = *url_scheme_kind(*parsed);
    } else {
        std::string_view host_part = text.substr(0, text.find('/'));
        if (host_part.empty())
            return std::nullopt;
        if (contains_white_space(host_part) || host_part.find('@') != std::string_view::npos) {
            return std::nullopt;
        }
        parsed = url::parse_url_authority("https://" + std::string(text));
        if (!parsed)
            return std::nullopt;
        scheme = SchemeKind::Unspecified;
    }

    auto host = url_host_text(*parsed);
    if (!host)
        return std::nullopt;
    if (!host->host_is_ip && host->host.find('.') == std::string::npos &&
        host->host != "localhost") {
        return std::nullopt;
    }
    // The parser has already dropped a port equal to the scheme's default (443 for the form
    // without a scheme, which is parsed as https).
    return NormalizedWebsite{std::move(host->host), parsed->port, host->host_is_ip, scheme};
}

std::optional<std::string_view> registrable_domain(std::string_view host, bool host_is_ip) {
    if (host_is_ip || host.empty())
        return std::nullopt;
    // libpsl reads a C string; the host may hold a NUL only if it is not a host we made.
    if (host.find('\0') != std::string_view::npos)
        return std::nullopt;
    thread_local std::string terminated;
    terminated.assign(host);
    const char* domain = psl_registrable_domain(public_suffix_list(), terminated.c_str());
    if (domain == nullptr)
        return std::nullopt;
    return host.substr(static_cast<std::size_t>(domain - terminated.c_str()));
}

std::string_view strip_www(std::string_view host, bool host_is_ip) {
    if (host_is_ip || !host.starts_with("www."))
        return host;
    std::string_view rest = host.substr(4);
    return registrable_domain(rest, false) ? rest : host;
}

std::string display_host(std::string_view ascii_host) {
    auto unicode = url::domain_to_unicode(ascii_host);
    return unicode ? std::move(*unicode) : std::string(ascii_host);
}

std::string NormalizedWebsite::display_host() const {
    return site::display_host(host);
}

bool is_local_host(std::string_view host, bool host_is_ip) {
    if (!host_is_ip)
        return host == "localhost" || host.ends_with(".local");

    std::string text(host);
    std::array<std::uint8_t, 4> v4{};
    if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) {
        const bool unspecified = v4 == std::array<std::uint8_t, 4>{0, 0, 0, 0};
        return unspecified || v4[0] == 10 || v4[0] == 127 ||
               (v4[0] == 172 && (v4[1] & 0xF0) == 16) || (v4[0] == 192 && v4[1] == 168) ||
               (v4[0] == 169 && v4[1] == 254);
    }
    std::array<std::uint8_t, 16> v6{};
    if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) {
        std::array<std::uint8_t, 16> loopback{};
        loopback[15] = 1;
        return v6 == loopback || (v6[0] & 0xFE) == 0xFC;
    }
    return false;
}

namespace {

// The steps of match_site; `domain` gives the saved host's registrable domain, asked only for a
// host that ends in the page's.
template <class Domain>
SiteMatch match_steps(const PageOrigin& page, std::string_view host,
                      std::optional<std::uint16_t> port, bool host_is_ip, SchemeKind scheme,
                      std::string_view saved_key, Domain&& domain) {
    // 1. A plain-http page never receives a login saved for https, nor one saved without a
    //    scheme unless that website is on the local network.
    if (page.scheme == SchemeKind::Http) {
        if (scheme == SchemeKind::Https)
            return SiteMatch::NoMatch;
        if (scheme == SchemeKind::Unspecified && !is_local_host(host, host_is_ip))
            return SiteMatch::NoMatch;
    }
    // 2. Ports: both absent, or both present and equal.
    if (page.port != port)
        return SiteMatch::NoMatch;
    // 3. Host kinds.
    if (page.host_is_ip != host_is_ip)
        return SiteMatch::NoMatch;
    // 4. The same host, "www." aside.
    const PageKeys& keys = page_keys(page);
    if (saved_key == keys.stripped)
        return SiteMatch::Exact;
    // 5, 6. The same registrable domain. A saved registrable domain itself matches every host
    //    under it exactly.
    if (!keys.domain)
        return SiteMatch::NoMatch;
    // A host whose registrable domain is the page's ends in it at a label boundary; any other
    // host cannot match, and the list need not be asked about it.
    const std::string_view page_domain = *keys.domain;
    if (!is_label_suffix(host, page_domain))
        return SiteMatch::NoMatch;
    const std::optional<std::string_view> saved_domain = domain();
    if (!saved_domain || *saved_domain != page_domain)
        return SiteMatch::NoMatch;
    return saved_key == *saved_domain ? SiteMatch::Exact : SiteMatch::Related;
}

}  // namespace

SiteMatch match_site(const PageOrigin& page, const NormalizedWebsite& saved) {
    return match_steps(page, saved.host, saved.port, saved.host_is_ip, saved.scheme,
                       strip_www(saved.host, saved.host_is_ip),
                       [&] { return registrable_domain(saved.host, saved.host_is_ip); });
}

WebsiteKeys website_keys(const NormalizedWebsite& saved, std::string_view host) {
    WebsiteKeys keys;
    keys.host = host;
    keys.port = saved.port;
    keys.host_is_ip = saved.host_is_ip;
    keys.scheme = saved.scheme;
    keys.key = strip_www(host, saved.host_is_ip);
    keys.domain = registrable_domain(host, saved.host_is_ip);
    return keys;
}

SiteMatch match_site(const PageOrigin& page, const WebsiteKeys& saved) {
    return match_steps(page, saved.host, saved.port, saved.host_is_ip, saved.scheme, saved.key,
                       [&] { return saved.domain; });
}

}  // namespace quillnest::site
