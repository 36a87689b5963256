#include "paths/file_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/random.h"

namespace quillnest {
namespace {

constexpr std::size_t kTempSuffixDigits = 16;

// Closes the descriptor when it goes out of scope unless close() was called already.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    std::expected<void, IoError> close() {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return std::unexpected(IoError::last());
        return {};
    }

private:
    int fd_;
};

std::expected<void, IoError> write_all_and_sync(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last());
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return std::unexpected(IoError::last());
    return {};
}

// Creates the file afresh: O_EXCL and O_NOFOLLOW, so nothing someone else placed under the name
// is ever written through. The mode is set on the descriptor, so the umask cannot change it.
std::expected<void, IoError> write_new_file(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> bytes, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(IoError::last());
    Descriptor file(fd);
    if (::fchmod(file.get(), mode) != 0) return std::unexpected(IoError::last());
    if (auto done = write_all_and_sync(file.get(), bytes); !done) return done;
    return file.close();
}

// The folder flush after a rename: its failure no longer undoes the rename, so it is reported
// beside the success.
std::optional<IoError> folder_flush_error(const std::filesystem::path& folder) {
    auto synced = sync_folder(folder);
    if (synced) return std::nullopt;
    return synced.error();
}

std::string temp_name(const std::string& target_name, std::uint64_t random) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string digits(kTempSuffixDigits, '0');
    for (std::size_t i = kTempSuffixDigits; i-- > 0; random >>= 4) digits[i] = kDigits[random & 0xF];
    return "." + target_name + std::string(kTempMarker) + digits;
}

}  // namespace

std::filesystem::path folder_of(const std::filesystem::path& path) {
    auto folder = path.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

std::expected<void, IoError> create_folders(const std::filesystem::path& folder) {
    if (folder.empty()) return {};
    struct stat info{};
    if (::stat(folder.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return {};
        return std::unexpected(IoError::from_errno(ENOTDIR));
    }
    if (errno != ENOENT) return std::unexpected(IoError::last());
    auto parent = folder.parent_path();
    if (parent != folder) {
        if (auto made = create_folders(parent); !made) return made;
    }
    // "a/b/" has the parent "a/b": its own name is empty, and it was made just above.
    if (::mkdir(folder.c_str(), kPrivateFolderMode) != 0) {
        if (errno == EEXIST) return {};
        return std::unexpected(IoError::last());
    }
    // The umask may have taken bits away, even the owner's; a folder we made is ours alone.
    if (::chmod(folder.c_str(), kPrivateFolderMode) != 0) return std::unexpected(IoError::last());
    return {};
}

std::expected<void, IoError> write_file_atomically(const std::filesystem::path& target,
                                                   std::string_view bytes, mode_t mode) {
    return write_file_atomically(
        target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        mode);
}

std::expected<void, IoError> write_file_atomically(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes,
                                                   mode_t mode) {
    auto replaced = replace_file_atomically(target, bytes, mode);
    if (!replaced) return std::unexpected(replaced.error());
    if (replaced->folder_not_flushed) return std::unexpected(*replaced->folder_not_flushed);
    return {};
}

std::expected<Replaced, IoError> replace_file_atomically(const std::filesystem::path& target,
                                                         std::span<const std::uint8_t> bytes,
                                                         mode_t mode) {
    // The name is checked before the folder is made, so a bad path leaves no trace.
    auto name = target.filename();
    if (name.empty() || name == "." || name == "..") {
        return std::unexpected(IoError::custom("no file name"));
    }
    auto folder = folder_of(target);
    if (auto made = create_folders(folder); !made) return std::unexpected(made.error());

    auto temp = temporary_path_for(target);
    if (!temp) return std::unexpected(temp.error());

    auto written = write_new_file(*temp, bytes, mode);
    if (written && ::rename(temp->c_str(), target.c_str()) != 0) {
        written = std::unexpected(IoError::last());
    }
    if (!written) {
        ::unlink(temp->c_str());
        return std::unexpected(written.error());
    }
    return Replaced{folder_flush_error(folder)};
}

std::expected<std::filesystem::path, IoError> temporary_path_for(
    const std::filesystem::path& target) {
    auto random = random_u64();
    if (!random) return std::unexpected(random.error());
    return target.parent_path() / temp_name(target.filename().native(), *random);
}

std::expected<void, IoError> write_file_synced(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes,
                                               mode_t mode) {
    // Truncating in place would follow a link, keep a leftover file's mode and change every
    // other name of that file; a fresh file does none of that.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::last());
    auto written = write_new_file(path, bytes, mode);
    // A part of the bytes must not pass for the file: a reader would take it for a damaged one.
    if (!written && written.error().code() != EEXIST) ::unlink(path.c_str());
    return written;
}

std::expected<Replaced, IoError> rename_synced(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last());
    return Replaced{folder_flush_error(folder_of(to))};
}

std::expected<void, IoError> sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::last());
    Descriptor dir(fd);
    if (::fsync(dir.get()) != 0) return std::unexpected(IoError::last());
    return dir.close();
}

void remove_stale_temp_files(const std::filesystem::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    int dir_fd = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        // Only the "." and the ".tmp-" are looked for, both ASCII, so invalid UTF-8 elsewhere
        // in the name cannot change the answer.
        if (!name.starts_with('.') || name.find(kTempMarker) == std::string_view::npos) continue;
        // unlinkat without AT_REMOVEDIR leaves folders alone and removes a link, not its target.
        ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace quillnest
