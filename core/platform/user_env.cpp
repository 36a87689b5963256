/*
 * Reads the environment and the process's user id to tell where the user's data, runtime and
 * temporary folders are and who is logged in. An XDG variable counts only when it is set to an
 * absolute path.
 */
#include "platform/user_env.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace quillnest::platform {
namespace {

// XDG base-directory rules: an empty or relative value is treated as not set.
std::optional<std::filesystem::path> absolute_env_path(const char* name) {
    auto value = env_value(name);
    // An empty value fails the empty test before front() is read, and a relative one fails the '/'
    // test.
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return std::filesystem::path(*value);
}

}  // namespace

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> user_data_home() {
    if (auto xdg = absolute_env_path("XDG_DATA_HOME")) return xdg;
    // For example, HOME=/home/u with XDG_DATA_HOME unset gives /home/u/.local/share.
    if (auto home = absolute_env_path("HOME")) return *home / ".local" / "share";
    return std::nullopt;
}

std::filesystem::path temp_folder() {
    std::error_code error;
    auto folder = std::filesystem::temp_directory_path(error);
    if (error || folder.empty()) return "/tmp";
    return folder;
}

std::optional<std::filesystem::path> user_runtime_folder() {
    return absolute_env_path("XDG_RUNTIME_DIR");
}

std::optional<std::string> login_user_name() {
    if (auto name = env_value("USERNAME")) return name;
    return env_value("USER");
}

unsigned current_uid() { return static_cast<unsigned>(::getuid()); }

}  // namespace quillnest::platform
