#pragma once

#include <string_view>

namespace quillnest {

// The application's version, as both programs report it (the state view, the native host's
// answer when the desktop program is not running, the updater's comparisons).
inline constexpr std::string_view kAppVersion = "0.1.5";

}  // namespace quillnest
