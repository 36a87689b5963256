/*
 * Gives url::parse_url's href for the text, or kNotWebAddressText when parsing yields nothing.
 */
#include "platform/opener.h"

#include "url/url.h"

namespace quillnest::platform {

std::expected<std::string, std::string> web_address_to_open(std::string_view text) {
    auto parsed = url::parse_url(text);
    if (!parsed)
        return std::unexpected(std::string(kNotWebAddressText));
    return parsed->href();
}

}  // namespace quillnest::platform
