/*
 * Turns a socket path into a listening Unix-domain socket and serves its accept side.
 * listen_on_socket creates the private folder, checks that the path fits, holds an exclusive lock
 * file beside the socket, and then binds. A taken name is probed once, and a socket that refuses
 * connects is unlinked before the one retry. The bound file's device and inode let
 * remove_socket_file unlink only that file. Accept errors are mapped to an AcceptFailure for the
 * caller's loop.
 */
#include "ipc_server/platform/socket_listener.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "paths/data_paths.h"
#include "paths/file_write.h"

namespace quillnest::ipc_server {
namespace {

std::unexpected<ListenError> fail(ListenFailure kind, IoError error) {
    return std::unexpected(ListenError{kind, std::move(error)});
}

std::expected<sockaddr_un, IoError> socket_address(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = socket.native();
    // sun_path needs room for a terminating zero, so a path exactly as long as the array is
    // refused too; an empty path gets the same ENAMETOOLONG.
    if (text.empty() || text.size() >= sizeof address.sun_path)
        return std::unexpected(IoError::from_errno(ENAMETOOLONG));
    // The zeroed address supplies the terminating zero after the copied bytes.
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

enum class Occupant : std::uint8_t { Gone, Stale, Live, Foreign };

// Who holds the socket's name after a bind found it taken.
Occupant probe_occupant(const sockaddr_un& address) {
    struct stat info {};
    // A missing name means it vanished after the failed bind, so binding can be tried again; any
    // other lstat failure leaves the name alone.
    if (::lstat(address.sun_path, &info) != 0)
        return errno == ENOENT ? Occupant::Gone : Occupant::Foreign;
    // Only a socket can be a crashed server's leftover; anything else is not ours to remove.
    if (!S_ISSOCK(info.st_mode))
        return Occupant::Foreign;
    platform::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe)
        return Occupant::Foreign;
    // The probe is non-blocking, so a server that has not accepted yet gives EINPROGRESS or EAGAIN
    // instead of stalling here.
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return Occupant::Live;
    switch (errno) {
        case ECONNREFUSED:
            return Occupant::Stale;
        case ENOENT:
            return Occupant::Gone;
        case EAGAIN:  // a live server whose queue is full
        case EINPROGRESS:
            return Occupant::Live;
        default:
            return Occupant::Foreign;
    }
}

// Two servers starting at the same moment could each take the other's fresh socket for a
// stale one and remove it; the probe, the removal and the bind are done under this lock.
std::expected<platform::UniqueFd, IoError> lock_socket_name(const std::filesystem::path& socket) {
    // The lock file lives beside the socket and is not removed here; the lock holds while the
    // returned descriptor is open, which is for the rest of listen_on_socket.
    const std::string lock_path = socket.native() + ".bind-lock";
    platform::UniqueFd lock(
        ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode));
    if (!lock)
        return std::unexpected(IoError::last());
    // flock waits for the other server to finish, and a wait cut short by a signal is resumed.
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return std::unexpected(IoError::last());
    }
    return lock;
}

}  // namespace

std::expected<Listener, ListenError> listen_on_socket(const std::filesystem::path& socket,
                                                      int backlog) {
    if (auto folder = create_socket_dir(socket.parent_path()); !folder)
        return fail(ListenFailure::SocketFolder, folder.error());
    auto address = socket_address(socket);
    if (!address)
        return fail(ListenFailure::Io, address.error());
    auto lock = lock_socket_name(socket);
    if (!lock)
        return fail(ListenFailure::Io, lock.error());

    Listener listener;
    listener.path = socket;
    listener.fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.fd)
        return fail(ListenFailure::Io, IoError::last());
    const auto* raw = reinterpret_cast<const sockaddr*>(&*address);
    // There is at most one probe. For example, bind fails with EADDRINUSE, the probe finds Stale,
    // the file is unlinked, and bind runs again with probed true; if that second bind fails, the
    // call returns InUse or Io.
    for (bool probed = false;; probed = true) {
        if (::bind(listener.fd.get(), raw, sizeof *address) == 0)
            break;
        if (errno != EADDRINUSE || probed)
            return fail(errno == EADDRINUSE ? ListenFailure::InUse : ListenFailure::Io,
                        IoError::last());
        switch (probe_occupant(*address)) {
            case Occupant::Gone:
                continue;
            case Occupant::Stale:
                if (::unlink(address->sun_path) != 0 && errno != ENOENT)
                    return fail(ListenFailure::Io, IoError::last());
                continue;
            case Occupant::Live:
            case Occupant::Foreign:
                return fail(ListenFailure::InUse, IoError::from_errno(EADDRINUSE));
        }
    }
    // The folder already keeps everyone else out; the file's own mode says the same.
    if (::chmod(address->sun_path, kPrivateFileMode) != 0 ||
        ::listen(listener.fd.get(), backlog) != 0) {
        // The error is taken before unlink can change errno.
        IoError error = IoError::last();
        ::unlink(address->sun_path);
        return fail(ListenFailure::Io, std::move(error));
    }
    struct stat info {};
    // This identity lets remove_socket_file tell this file from one that another server later
    // binds at the same name.
    if (::stat(address->sun_path, &info) == 0) {
        listener.device = info.st_dev;
        listener.inode = info.st_ino;
    }
    return listener;
}

void remove_socket_file(const Listener& listener) {
    struct stat info {};
    if (::lstat(listener.path.c_str(), &info) != 0)
        return;
    // lstat does not follow links, so a link, or another server's newer socket at the path, is
    // left in place.
    if (S_ISSOCK(info.st_mode) && info.st_dev == listener.device && info.st_ino == listener.inode)
        ::unlink(listener.path.c_str());
}

AcceptFailure classify_accept_error(int error_number) {
    switch (error_number) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return AcceptFailure::Empty;
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
            return AcceptFailure::Retry;
        case EBADF:
        case EINVAL:
        case ENOTSOCK:
        case EOPNOTSUPP:
        case EFAULT:
            return AcceptFailure::Fatal;
        default:
            // EMFILE, ENFILE, ENOBUFS, ENOMEM, and anything the kernel may add: the client
            // stays queued, so pausing loses nothing and keeps a persistent error from spinning.
            return AcceptFailure::BackOff;
    }
}

std::expected<platform::UniqueFd, AcceptFailure> accept_client(int listener) {
    // The client gets the same close-on-exec and non-blocking flags as the listener; the peer's
    // address is not asked for.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return std::unexpected(classify_accept_error(errno));
    return platform::UniqueFd(fd);
}

bool send_without_waiting(int client, std::string_view bytes) {
    if (bytes.empty())
        return false;
    const ssize_t sent = ::send(client, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // A short send returns false and the rest is dropped, since the caller gets only one attempt.
    return sent >= 0 && static_cast<std::size_t>(sent) == bytes.size();
}

}  // namespace quillnest::ipc_server
