#pragma once
// Where the native host ships: beside the desktop program, in the same folder. The server
// trusts only that file, and the browser manifests name it.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quillnest::ipc_server {

inline constexpr std::string_view kNativeHostProgramName = "quillnest-native-host";

// The native host in the given program folder.
std::filesystem::path native_host_in(const std::filesystem::path& program_folder);

// The folder of the running desktop program; none when the system cannot tell.
std::optional<std::filesystem::path> own_program_folder();

// The native host beside the running desktop program; none when its folder is unknown.
std::optional<std::filesystem::path> native_host_exe_path();

}  // namespace quillnest::ipc_server
