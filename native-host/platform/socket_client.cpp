/*
 * Opens a connection to the desktop program's Unix socket for the native host. connect_to_server
 * checks the socket's folder, builds the address and connects without blocking. A full listen
 * queue is retried with short sleeps until the caller's deadline, and a connect still in progress
 * is finished by finish_connect polling for writability. Every connection that completes passes
 * through verified, which keeps it only when the server runs under our effective uid.
 */
#include "platform/socket_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "paths/data_paths.h"
#include "platform/peer_credentials.h"

namespace quillnest::native_host {
namespace {

using Clock = std::chrono::steady_clock;

// A missing socket file or nobody listening both mean the desktop is not running; every other
// errno reads as Io.
ConnectFailure failure_for(int error_number) {
    switch (error_number) {
        case ENOENT:
        case ECONNREFUSED:
            return ConnectFailure::NotRunning;
        default:
            return ConnectFailure::Io;
    }
}

// A connection counts only when the server runs as our user: anyone could otherwise answer in
// the desktop's name if they got a socket into the folder.
std::expected<platform::UniqueFd, ConnectFailure> verified(platform::UniqueFd socket) {
    auto peer = platform::peer_credentials(socket.get());
    // A failed credentials lookup is refused the same way as a server running under another uid.
    if (!peer || peer->uid != ::geteuid())
        return std::unexpected(ConnectFailure::Untrusted);
    return socket;
}

// Waits for a connect that the kernel finished later, up to the deadline.
std::expected<void, ConnectFailure> finish_connect(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The deadline is the caller's whole connect budget, so running out of it reads as Busy.
        if (left.count() <= 0)
            return std::unexpected(ConnectFailure::Busy);
        pollfd p{fd, POLLOUT, 0};
        const int ready =
            ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return std::unexpected(ConnectFailure::Io);
        if (ready == 0)
            continue;
        int error_number = 0;
        socklen_t size = sizeof error_number;
        // Once the socket is writable, SO_ERROR holds the connect's outcome; zero means it
        // connected.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error_number, &size) != 0) {
            return std::unexpected(ConnectFailure::Io);
        }
        if (error_number != 0)
            return std::unexpected(failure_for(error_number));
        return {};
    }
}

}  // namespace

std::expected<platform::UniqueFd, ConnectFailure> connect_to_server(
    const std::filesystem::path& socket, Clock::time_point deadline) {
    // 1. The folder: ours, private, not a link. A missing folder means no server ever ran.
    if (auto folder = check_socket_dir(socket.parent_path()); !folder) {
        return std::unexpected(folder.error().code() == ENOENT ? ConnectFailure::NotRunning
                                                               : ConnectFailure::Untrusted);
    }

    // 2. The address.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = socket.native();
    // sun_path must hold the path and its terminating NUL, so with Linux's 108 bytes the longest
    // usable path is 107 characters.
    if (path.size() >= sizeof address.sun_path)
        return std::unexpected(ConnectFailure::Io);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    // 3. Connect; a full queue is tried again until the deadline.
    for (;;) {
        // Each attempt gets a new socket; the previous one is closed when its UniqueFd goes out of
        // scope.
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd)
            return std::unexpected(ConnectFailure::Io);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return verified(std::move(fd));
        }
        const int error_number = errno;
        if (error_number == EINPROGRESS) {
            if (auto done = finish_connect(fd.get(), deadline); !done) {
                return std::unexpected(done.error());
            }
            return verified(std::move(fd));
        }
        // On a non-blocking Unix socket, EAGAIN means the server's backlog is full, which is the
        // busy case.
        if (error_number == EAGAIN || error_number == EINTR) {
            const auto now = Clock::now();
            if (now >= deadline)
                return std::unexpected(ConnectFailure::Busy);
            // The sleep is cut short so it never runs past the deadline.
            std::this_thread::sleep_for(
                std::min<Clock::duration>(kBusyRetryInterval, deadline - now));
            continue;
        }
        return std::unexpected(failure_for(error_number));
    }
}

}  // namespace quillnest::native_host
