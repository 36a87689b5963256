#pragma once

// The native-messaging host: the program a browser starts for the companion extension. It reads
// the extension's requests as frames on standard input, checks each request and the calling
// extension, starts the desktop program when asked, relays every other request to it over its
// socket, and writes one reply frame per request to standard output. When the desktop program
// cannot be reached it answers status itself and refuses the rest with app_not_running. A
// desktop that is running but does not trust this copy of the host says so, and the browser
// hears internal, not app_not_running.
//
// One thread, blocking I/O: each request is answered before the next frame is read.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/json.h"
#include "desktop_link.h"
#include "protocol/protocol.h"

namespace quillnest::native_host {

// What the program is built with. The product uses the defaults; a test build passes its own
// extension ids and shorter times.
struct HostOptions {
    protocol::AllowedExtensions allowed = protocol::built_in_allowed_extensions();
    std::chrono::milliseconds connect_budget = kConnectBudget;
    std::chrono::milliseconds reply_timeout = kDesktopReplyTimeout;
};

// Chrome and Edge pass the calling extension's origin among the arguments; Firefox passes the
// host manifest's path and then the add-on id.
inline constexpr std::string_view kChromeExtensionPrefix = "chrome-extension://";
inline constexpr std::string_view kFirefoxManifestSuffix = ".json";

// The calling extension, from the arguments as the browser gave them (program path first); none
// when they name no caller.
std::optional<protocol::Caller> caller_from_args(std::span<const std::string> args);

// The status result when the desktop program cannot be reached.
json::Json local_status_result();

// Writes the reply compactly as one frame; a reply over kMaxBrowserReplyBytes is replaced by
// internal with no id.
std::expected<void, protocol::FrameError> send_to_browser(int fd, const json::Json& reply);

// The reply to one request frame's body.
json::Json answer_request(std::string_view body, const std::optional<protocol::Caller>& caller,
                          const HostOptions& options);

// Answers requests from input on output until input ends, a frame cannot be read (answered
// bad_request first) or a reply cannot be written.
void run_native_host(std::span<const std::string> args, int input, int output,
                     const HostOptions& options);

// The whole program on its standard streams. A closed output cannot kill it (SIGPIPE is
// ignored), the desktop programs it starts never linger as zombies, and it always returns 0.
int native_host_main(int argc, char** argv, const HostOptions& options);

}  // namespace quillnest::native_host
