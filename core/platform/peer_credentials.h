#pragma once

// Who is at the other end of a Unix-domain socket, as the kernel recorded it when the peer
// connected (a client) or started listening (a server).

#include <sys/types.h>

#include "common/expected.h"
#include "common/os_error.h"

namespace quillnest::platform {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

std::expected<PeerCredentials, IoError> peer_credentials(int socket_fd);

}  // namespace quillnest::platform
