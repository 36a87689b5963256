#pragma once

// What the operating system tells about the user and their folders. The rest of the program
// asks these few functions, so the lookups a desktop Linux session offers live in one place.

#include <filesystem>
#include <optional>
#include <string>

namespace quillnest::platform {

// The value of an environment variable as bytes; none when it is not set.
std::optional<std::string> env_value(const char* name);

// The per-user folder for application data: $XDG_DATA_HOME, else $HOME/.local/share. A value
// that is empty or not an absolute path does not count. None when neither can be had.
std::optional<std::filesystem::path> user_data_home();

// The system's folder for temporary files ($TMPDIR, else /tmp).
std::filesystem::path temp_folder();

// The folder for the user's sockets and other runtime files: $XDG_RUNTIME_DIR when it is set
// to an absolute path.
std::optional<std::filesystem::path> user_runtime_folder();

// The login name as the environment gives it: USERNAME when set, else USER. None when neither
// is set; a set but empty variable gives the empty text.
std::optional<std::string> login_user_name();

// The real user id of this process, as decimal text for folder names.
unsigned current_uid();

}  // namespace quillnest::platform
