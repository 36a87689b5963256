#include "desktop_launch.h"

#include <system_error>

#include "platform/process_start.h"

namespace quillnest::native_host {

std::optional<std::filesystem::path> find_desktop_exe(const std::filesystem::path& folder) {
    for (std::string_view name : kDesktopProgramNames) {
        auto candidate = folder / name;
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error))
            return candidate;
    }
    return std::nullopt;
}

std::expected<void, LaunchFailure> launch_desktop_app() {
    const auto own = platform::own_executable_path();
    if (!own || own->parent_path().empty())
        return std::unexpected(LaunchFailure::NoOwnFolder);
    const auto program = find_desktop_exe(own->parent_path());
    if (!program)
        return std::unexpected(LaunchFailure::AppNotFound);
    // The process is left to run on its own: the kernel reaps it when it ends
    // (native_host_main asks for that), and its id is of no further use.
    if (!platform::start_detached(*program))
        return std::unexpected(LaunchFailure::StartFailed);
    return {};
}

}  // namespace quillnest::native_host
