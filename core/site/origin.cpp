// The page-origin check. It sits apart from the rest of the module because the native host
// links it, and it needs the URL parser only: no public-suffix list.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "site/site.h"

namespace quillnest::site {

std::optional<HostText> url_host_text(const url::Url& url) {
    switch (url.host.kind) {
        case url::HostKind::Ipv4:
            return HostText{url::serialize_ipv4(url.host.ipv4), true};
        case url::HostKind::Ipv6:
            return HostText{url::serialize_ipv6(url.host.ipv6), true};
        case url::HostKind::Domain:
            break;
    }
    std::string_view domain = url.host.domain;
    while (domain.ends_with('.'))
        domain.remove_suffix(1);
    if (domain.empty())
        return std::nullopt;
    std::string host(domain);
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    }
    return HostText{std::move(host), false};
}

std::optional<SchemeKind> url_scheme_kind(const url::Url& url) {
    return url.scheme == url::Scheme::Http ? SchemeKind::Http : SchemeKind::Https;
}

std::optional<PageOrigin> parse_page_origin(std::string_view origin) {
    if (origin.size() > kMaxOriginBytes)
        return std::nullopt;
    // No white space and no control character anywhere, and UTF-8 throughout.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(origin.data());
    const auto length = static_cast<std::int32_t>(origin.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);  // c < 0: not UTF-8
        if (c < 0 || control || u_isUWhiteSpace(c))
            return std::nullopt;
    }

    auto parsed = url::parse_url_authority(origin);
    if (!parsed)
        return std::nullopt;

    std::string_view without_slashes = origin;
    while (without_slashes.ends_with('/'))
        without_slashes.remove_suffix(1);
    if (without_slashes != parsed->origin())
        return std::nullopt;
    if (!parsed->username.empty() || !parsed->password.empty())
        return std::nullopt;
    auto host = url_host_text(*parsed);
    if (!host)
        return std::nullopt;

    return PageOrigin{std::move(host->host), parsed->port, *url_scheme_kind(*parsed),
                      host->host_is_ip};
}

}  // namespace quillnest::site
