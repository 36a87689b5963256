#pragma once

// Relaying one request to the desktop program over its socket: one connection carries one
// envelope and one reply, and is closed by both sides.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/expected.h"
#include "common/json.h"
#include "protocol/protocol.h"

namespace quillnest::native_host {

// All the time we spend getting a connection while the desktop is busy with other clients.
inline constexpr std::chrono::milliseconds kConnectBudget{20'000};

// How long we wait for the desktop's reply, counted from the start of the envelope's write.
// A desktop that accepted the connection and then hung would otherwise hold the browser's
// requests for ever; once this passes, the desktop counts as unreachable.
inline constexpr std::chrono::milliseconds kDesktopReplyTimeout{30'000};

struct DesktopLink {
    std::filesystem::path socket;  // the product uses socket_path()
    std::chrono::milliseconds connect_budget = kConnectBudget;
    std::chrono::milliseconds reply_timeout = kDesktopReplyTimeout;
};

// Why the desktop could not be reached, or did not answer properly. To the browser they all
// read the same: the app is not running.
enum class RelayFailure : std::uint8_t {
    NotRunning,   // no socket, or nobody listening
    Busy,         // no connection within the connect budget
    Untrusted,    // the socket's folder or the server is not our user's own
    Connect,      // another failure to connect
    Write,        // the envelope could not be written
    TimedOut,     // no complete reply within the reply time-out
    Read,         // reading the reply failed
    TooLarge,     // the reply frame is over kMaxPipeReplyBytes
    Closed,       // the desktop closed the connection before a reply frame
    BadResponse,  // the reply is not a JSON object
};

// The internal text of a failure ("message too large", "closed", "bad response", ...). It is
// never shown to the browser.
std::string_view relay_failure_text(RelayFailure failure);

// On a connected socket: writes the envelope and reads the desktop's reply object, both within
// the reply time-out. A desktop that closed its end before or while we wrote may still have
// answered (it refuses a host it does not trust that way); that answer is read and given.
std::expected<json::Json, RelayFailure> exchange_with_desktop(
    int socket, std::string_view envelope,
    std::chrono::milliseconds reply_timeout = kDesktopReplyTimeout);

// Sends the envelope of caller and request (the JSON value the host parsed and accepted,
// re-written compactly) and gives the desktop's reply object.
std::expected<json::Json, RelayFailure> relay_to_desktop(const DesktopLink& link,
                                                         const protocol::Caller& caller,
                                                         const json::Json& request);

}  // namespace quillnest::native_host
