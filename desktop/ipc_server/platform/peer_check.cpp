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

bool is_native_host_exe(const std::optional<std::filesystem::path>& client,
                        const std::optional<std::filesystem::path>& native_host) {
    if (!client || !native_host)
        return false;
    auto client_path = resolved(*client);
    auto host_path = resolved(*native_host);
    return client_path && host_path && *client_path == *host_path;
}

bool is_trusted_peer(int socket_fd, uid_t uid,
                     const std::optional<std::filesystem::path>& native_host) {
    auto peer = platform::peer_credentials(socket_fd);
    if (!peer || peer->uid != uid)
        return false;
    return is_native_host_exe(process_executable(peer->pid), native_host);
}

}  // namespace quillnest::ipc_server
