/*
 * Makes, checks and removes the symbolic links through which a browser finds our native-messaging
 * manifest. replace_with_link builds the link under a temporary name and renames it over the old
 * entry. links_to reads what a link names, and remove_link deletes only a symbolic link.
 */
#include "browser_integration/platform/host_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "paths/file_write.h"

namespace quillnest::browser_integration {

std::expected<void, IoError> replace_with_link(const std::filesystem::path& link,
                                               const std::filesystem::path& target) {
    if (auto folders = create_folders(link.parent_path()); !folders)
        return folders;
    auto temporary = temporary_path_for(link);
    if (!temporary)
        return std::unexpected(temporary.error());
    if (::symlink(target.c_str(), temporary->c_str()) != 0)
        return std::unexpected(IoError::last());
    // A folder flush that fails after the rename still leaves the link in place: it counts.
    if (auto renamed = rename_synced(*temporary, link); !renamed) {
        ::unlink(temporary->c_str());
        return std::unexpected(renamed.error());
    }
    return {};
}

bool links_to(const std::filesystem::path& link, const std::filesystem::path& target) {
    std::error_code error;
    const auto points_at = std::filesystem::read_symlink(link, error);
    // Any read error, such as no entry or an entry that is not a symbolic link, gives false;
    // otherwise the stored target is compared lexically, without being resolved.
    return !error && points_at == target;
}

void remove_link(const std::filesystem::path& link) {
    struct stat info {};
    if (::lstat(link.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        ::unlink(link.c_str());
}

}  // namespace quillnest::browser_integration
