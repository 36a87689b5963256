/*
 * Locates the native host as a sibling of the running program: the program's own file gives the
 * folder, and the fixed host name is joined to it.
 */
#include "ipc_server/native_host_path.h"

#include "platform/process_start.h"

namespace quillnest::ipc_server {

std::filesystem::path native_host_in(const std::filesystem::path& program_folder) {
    return program_folder / kNativeHostProgramName;
}

std::optional<std::filesystem::path> own_program_folder() {
    auto program = platform::own_executable_path();
    // A path with no folder part also gives none.
    if (!program || !program->has_parent_path())
        return std::nullopt;
    return program->parent_path();
}

std::optional<std::filesystem::path> native_host_exe_path() {
    auto folder = own_program_folder();
    if (!folder)
        return std::nullopt;
    return native_host_in(*folder);
}

}  // namespace quillnest::ipc_server
