#pragma once
// Opening a web address in the user's default browser.
//
// Only http and https addresses are opened, and only in our URL parser's serialisation: the
// handler is given the text our parser made, never the saved text, because another parser can
// read the same text differently (for "https://example.com\@evil.test/" ours finds the host
// example.com, others evil.test). javascript:, file:, data: and every other scheme never reach
// a handler. The program's implementation is GIO's (gio_opener.h).
#include <string>
#include <string_view>

#include "common/expected.h"

namespace quillnest::platform {

// The text after "Couldn't open the browser: " for an address that is not http or https.
inline constexpr std::string_view kNotWebAddressText = "only web addresses can be opened";

// The address to hand to a handler: our parser's serialisation of text, when text is an
// absolute http or https URL; otherwise kNotWebAddressText.
std::expected<std::string, std::string> web_address_to_open(std::string_view text);

class Opener {
  public:
    virtual ~Opener() = default;

    // Opens the address in the default handler for web addresses. The error is the text that
    // follows "Couldn't open the browser: ".
    virtual std::expected<void, std::string> open_web_address(std::string_view text) = 0;
};

}  // namespace quillnest::platform
