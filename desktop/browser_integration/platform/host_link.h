#pragma once
// The Linux stand-in for a browser's per-user registry value that names a native-messaging
// manifest: a symbolic link in the browser's own folder, pointing at the manifest we keep in
// our data folder.

#include <filesystem>

#include "common/expected.h"
#include "common/os_error.h"

namespace quillnest::browser_integration {

// Makes link a symbolic link to target (an absolute path), creating link's folders (0700) as
// needed. The link is made under a temporary name and renamed over link, so a browser sees the
// old entry or the new one, never none.
std::expected<void, IoError> replace_with_link(const std::filesystem::path& link,
                                               const std::filesystem::path& target);

// link is a symbolic link whose target names the same path as target, component by component.
bool links_to(const std::filesystem::path& link, const std::filesystem::path& target);

// Removes link when it is a symbolic link; anything else at that name is left alone.
void remove_link(const std::filesystem::path& link);

}  // namespace quillnest::browser_integration
