#include "ipc_server/platform/peer_check.h"

#include <string>
#include <system_error>

#include "platform/peer_credentials.h"

namespace quillnest::ipc_server {
namespace {

std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
    std::error_code error;
    auto final_path = std::filesystem::canonical(path, error);
    if (error)
        return std::nullopt;
    return final_path;
}

}  // namespace

std::optional<std::filesystem::path> process_executable(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    // The link of a program whose file was deleted reads "<path> (deleted)", which resolves to
    // nothing: such a client is not trusted.
    return resolved("/proc/" + std::to_string(pid) + "/exe");
}

bool is_trusted_peer(int socket_fd, uid_t uid,
                     const std::optional<std::filesystem::path>& native_host) {
    auto peer = platform::peer_credentials(socket_fd);
    if (!peer || peer->uid != uid)
        return false;
    if (!native_host)
        return false;
    // process_executable gives the client's program already resolved.
    auto client = process_executable(peer->pid);
    auto host = resolved(*native_host);
    return client && host && *client == *host;
}

}  // namespace quillnest::ipc_server
