/*
 * Asks the kernel through SO_PEERCRED for the process, user and group ids of a Unix-domain
 * socket's peer; a failed call, or a reply shorter than the full record, is an error.
 */
#include "platform/peer_credentials.h"

#include <sys/socket.h>

namespace quillnest::platform {

std::expected<PeerCredentials, IoError> peer_credentials(int socket_fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return std::unexpected(IoError::last());
    }
    if (size != sizeof credentials) {
        return std::unexpected(IoError::custom("the socket gave no peer credentials"));
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

}  // namespace quillnest::platform
