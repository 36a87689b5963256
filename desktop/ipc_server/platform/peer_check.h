#pragma once
// Who may talk to the desktop's socket: the Linux stand-in for the pipe's client image path.
//
// The kernel records a client's process and user when it connects (SO_PEERCRED). A client is
// trusted only when it runs as our own user and its program, as /proc/<pid>/exe names it,
// resolves to the very file of the native host that ships beside us. A copy of the host
// elsewhere, or a program whose file was replaced since it started, does not count.

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace quillnest::ipc_server {

// The program a process runs, resolved to its final path; none when the process is gone or
// its file no longer exists.
std::optional<std::filesystem::path> process_executable(pid_t pid);

// The connected peer of the socket runs as uid and runs the native host: both programs
// resolve to the same existing file (links followed).
bool is_trusted_peer(int socket_fd, uid_t uid,
                     const std::optional<std::filesystem::path>& native_host);

}  // namespace quillnest::ipc_server
