#pragma once

// The client end of the desktop program's socket: the Linux stand-in for opening its named pipe
// and waiting while every pipe instance is busy.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "common/expected.h"
#include "platform/unique_fd.h"

namespace quillnest::native_host {

// How long to wait before trying again while the server's queue of waiting clients is full.
inline constexpr std::chrono::milliseconds kBusyRetryInterval{50};

enum class ConnectFailure : std::uint8_t {
    NotRunning,  // no socket file, or nobody listens on it
    Busy,        // the server's queue stayed full until the deadline
    Untrusted,   // the socket's folder, or the server, is not this user's own
    Io,          // any other system error
};

// Connects to the server listening on the socket, trying again while it is busy until the
// deadline. The socket's folder must pass check_socket_dir before we connect, and the server
// must run as our own user (its SO_PEERCRED uid) before we send it anything. The descriptor is
// non-blocking and closed on exec.
std::expected<platform::UniqueFd, ConnectFailure> connect_to_server(
    const std::filesystem::path& socket, std::chrono::steady_clock::time_point deadline);

}  // namespace quillnest::native_host
