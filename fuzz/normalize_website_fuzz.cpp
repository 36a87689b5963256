// Websites as users type them (or as a spreadsheet holds them) are outside input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "site/site.h"

using namespace quillnest::site;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto website = normalize_website(text);
    if (!website)
        return 0;
    if (website->host.empty())
        __builtin_trap();
    (void)website->display_host();
    if (!website->host_is_ip) {
        // A normalised domain host typed again gives itself, when it is still a domain: with
        // its trailing dots gone, "1.23.." becomes "1.23", which reads as an IPv4 address, and
        // "(.0.." becomes "(.0", which does not parse at all.
        auto again = normalize_website(website->host);
        if (again && !again->host_is_ip && (again->host != website->host || again->port)) {
            __builtin_trap();
        }
    }
    // A page on that very host and port matches it exactly.
    const PageOrigin page{
        website->host, website->port,
        website->scheme == SchemeKind::Http ? SchemeKind::Http : SchemeKind::Https,
        website->host_is_ip};
    if (match_site(page, *website) != SiteMatch::Exact)
        __builtin_trap();
    return 0;
}
