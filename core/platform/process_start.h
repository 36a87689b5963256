#pragma once

// Starting another program, and finding our own: the Linux side of "start it detached from us".

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "common/expected.h"
#include "common/os_error.h"

namespace quillnest::platform {

// The running program's own file, as /proc/self/exe names it; none when the system cannot
// tell. Programs that ship side by side find each other in its folder.
std::optional<std::filesystem::path> own_executable_path();

// Starts the program (an absolute path; no search, no shell) with the given arguments after
// its own path, detached from us: a session of its own (no controlling terminal, and killing
// our process group does not reach it), standard input, output and error on /dev/null, no
// other descriptor of ours, our environment, every signal at its default disposition and none
// blocked. Gives the new process's id once the program runs in it.
//
// The new process is still our child: the caller reaps it, or has the kernel do so with
// reap_children_automatically.
std::expected<pid_t, IoError> start_detached(const std::filesystem::path& program,
                                             std::span<const std::string> arguments = {});

// From now on the kernel releases every child of this process as it ends, so none stays a
// zombie. For a program that starts others and never waits for any child.
std::expected<void, IoError> reap_children_automatically();

}  // namespace quillnest::platform
