// Page origins come from the browser extension: outside input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "site/site.h"

using namespace quillnest::site;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto origin = parse_page_origin(text);
    if (!origin)
        return 0;
    if (origin->host.empty() || origin->scheme == SchemeKind::Unspecified)
        __builtin_trap();
    // An accepted origin without its trailing slashes is accepted again, as the same thing.
    while (text.ends_with('/'))
        text.remove_suffix(1);
    auto again = parse_page_origin(text);
    if (!again || !(*again == *origin))
        __builtin_trap();
    (void)registrable_domain(origin->host, origin->host_is_ip);
    (void)strip_www(origin->host, origin->host_is_ip);
    return 0;
}
