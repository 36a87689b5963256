/*
 * Opens text as a web address with GIO's default handler, after web_address_to_open has checked it
 * and produced the serialised address; any failure comes back as message text.
 */
#include "platform/gio_opener.h"

#include <gio/gio.h>

namespace quillnest::platform {

std::expected<void, std::string> GioOpener::open_web_address(std::string_view text) {
    auto address = web_address_to_open(text);
    if (!address)
        return std::unexpected(std::move(address).error());
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(address->c_str(), nullptr, &error)) {
        // A failed launch that left no GError still returns a message the caller can show.
        std::string message = error != nullptr ? error->message : "no program opens web addresses";
        g_clear_error(&error);
        return std::unexpected(std::move(message));
    }
    return {};
}

}  // namespace quillnest::platform
