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
    if (!website) return 0;
    if (website->host.empty()) __builtin_trap();
    (void)website->display_host();
    if (!website->host_is_ip) {
        // A normalised domain host typed again gives itself. (It may also give nothing: a host
        // typed as "(.0.." keeps "(.0", which does not parse on its own once the dots are gone.)
        auto again = normalize_website(website->host);
        if (again && (again->host != website->host || again->port || again->host_is_ip)) {
            __builtin_trap();
        }
    }
    // The page on that very host and port matches it exactly.
    std::string host = website->host_is_ip && website->host.find(':') != std::string::npos
                           ? "[" + website->host + "]"
                           : website->host;
    std::string origin = (website->scheme == SchemeKind::Http ? "http://" : "https://") + host +
                         (website->port ? ":" + std::to_string(*website->port) : "");
    if (auto page = parse_page_origin(origin)) {
        if (page->port == website->port && match_site(*page, *website) != SiteMatch::Exact) {
            __builtin_trap();
        }
    }
    return 0;
}
