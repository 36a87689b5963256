#pragma once

// Starting the desktop program for the browser's open_app request. It ships in the host's own
// folder; the host starts it detached and does not wait for it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/expected.h"

namespace quillnest::native_host {

// Tried in this order in the host's own folder.
inline constexpr std::array<std::string_view, 2> kDesktopProgramNames = {"Quillnest",
                                                                         "quillnest-desktop"};

enum class LaunchFailure : std::uint8_t {
    NoOwnFolder,  // the host's own path or folder cannot be found
    AppNotFound,  // no desktop program in that folder
    StartFailed,  // the program could not be started
};

// The first desktop program in the folder that names a regular file (links followed).
std::optional<std::filesystem::path> find_desktop_exe(const std::filesystem::path& folder);

// Starts the desktop program from the host's own folder in a session of its own, with its
// standard streams on /dev/null, and returns as soon as it runs.
std::expected<void, LaunchFailure> launch_desktop_app();

}  // namespace quillnest::native_host
