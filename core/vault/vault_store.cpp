#include "vault/vault_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "common/clock.h"
#include "paths/file_write.h"

namespace quillnest {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadChunkBytes = 64 * 1024;
constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

std::unexpected<VaultError> io_failure(IoError error) {
    return std::unexpected(VaultError::io(std::move(error)));
}

// A name in P's folder. With no folder in P, the name stays relative like P itself.
fs::path beside(const fs::path& vault_path, const std::string& name) {
    return vault_path.parent_path() / name;
}

// "Exists" means its metadata can be read.
bool file_exists(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

// Taken means any directory entry, a dangling link included: a kept copy never replaces one.
bool name_taken(const fs::path& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

std::string current_stamp() { return format_utc(static_cast<std::time_t>(unix_now()), kStampPattern); }

// The first of prefix + STAMP, prefix + STAMP + "-1", "-2", ... for which none of the names
// with the given suffixes is taken in the folder.
std::string free_base(const fs::path& vault_path, std::string_view prefix,
                      std::span<const std::string_view> suffixes) {
    const std::string stamped = std::string(prefix) + current_stamp();
    for (std::uint64_t n = 0;; ++n) {
        std::string candidate = n == 0 ? stamped : stamped + "-" + std::to_string(n);
        bool free = true;
        for (auto suffix : suffixes) {
            if (name_taken(beside(vault_path, candidate + std::string(suffix)))) free = false;
        }
        if (free) return candidate;
    }
}

enum class Links {
    Follow,   // a backup the user chose may be a link
    Refuse,   // P: a link is an error
    Skip,     // a companion: a link counts as no file
};

std::unexpected<VaultError> linked_vault_path() {
    return io_failure(IoError::custom(std::string(kVaultPathIsLink)));
}

// Reads the whole file. ENOENT (also for a missing folder) gives none; a file growing past the
// limit while it is read is refused like one that was too large from the start.
std::expected<std::optional<FileBytes>, VaultError> read_whole(const fs::path& path,
                                                               std::size_t limit,
                                                               Links links = Links::Follow) {
    auto too_large = [] {
        return std::unexpected(VaultError::bad_format(FormatDetail::FileTooLarge));
    };
    struct stat info{};
    const int found = links == Links::Follow ? ::stat(path.c_str(), &info)
                                             : ::lstat(path.c_str(), &info);
    if (found != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return io_failure(IoError::last());
    }
    if (S_ISLNK(info.st_mode)) {
        if (links == Links::Skip) return std::nullopt;
        return linked_vault_path();
    }
    if (static_cast<std::uint64_t>(info.st_size) > limit) return too_large();

    const int no_follow = links == Links::Follow ? 0 : O_NOFOLLOW;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | no_follow);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        // Replaced by a link since the look above.
        if (errno == ELOOP && links == Links::Skip) return std::nullopt;
        if (errno == ELOOP) return linked_vault_path();
        return io_failure(IoError::last());
    }
    FileBytes bytes(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) bytes.resize(bytes.size() + kReadChunkBytes);
        ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto error = IoError::last();
            ::close(fd);
            return io_failure(error);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
        if (filled > limit) {
            ::close(fd);
            return too_large();
        }
    }
    ::close(fd);
    bytes.resize(filled);
    return bytes;
}

// P itself: a link is refused, so nothing is ever read or written through one.
std::expected<std::optional<FileBytes>, VaultError> read_main(const fs::path& vault_path) {
    return read_whole(vault_path, kMaxVaultFileBytes, Links::Refuse);
}

std::expected<std::optional<FileBytes>, VaultError> read_companion(const fs::path& vault_path,
                                                                   std::string_view suffix) {
    return read_whole(vault_sibling_path(vault_path, suffix), kMaxVaultFileBytes, Links::Skip);
}

std::expected<void, VaultError> refuse_linked_vault_path(const fs::path& vault_path) {
    struct stat info{};
    if (::lstat(vault_path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        return linked_vault_path();
    }
    return {};
}

void remove_new_copy(const fs::path& vault_path) {
    ::unlink(vault_sibling_path(vault_path, kNewSuffix).c_str());
}

// Copies bytes to a free "<prefix>STAMP[-n].quillnest" beside the vault; returns that path.
std::expected<fs::path, VaultError> keep_copy(const fs::path& vault_path, std::string_view prefix,
                                              std::span<const std::uint8_t> bytes) {
    const std::array<std::string_view, 1> suffixes{kVaultExtension};
    auto target = beside(vault_path, free_base(vault_path, prefix, suffixes) +
                                         std::string(kVaultExtension));
    if (auto written = write_file_atomically(target, bytes); !written) {
        return io_failure(written.error());
    }
    return target;
}

// P's current bytes become P.previous. P is never written in place (every writer renames a
// finished file over it), so a second name for P's file holds exactly the copy a read and a
// write would make, without writing and flushing the bytes again: a hard link under a
// temporary name, renamed over P.previous. The link is made to P itself, never to where a link
// points, and an older P's looser mode is not passed on. Where the file system has no hard
// links the bytes are copied. No P: nothing to keep.
std::expected<void, IoError> keep_as_previous(const fs::path& vault_path) {
    const auto previous = vault_sibling_path(vault_path, kPreviousSuffix);
    auto temp = temporary_path_for(previous);
    if (!temp) return std::unexpected(temp.error());
    if (::linkat(AT_FDCWD, vault_path.c_str(), AT_FDCWD, temp->c_str(), 0) == 0) {
        struct stat info{};
        const bool private_file = ::lstat(temp->c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                                  (info.st_mode & 07777) == kPrivateFileMode;
        if ((!private_file && ::chmod(temp->c_str(), kPrivateFileMode) != 0) ||
            ::rename(temp->c_str(), previous.c_str()) != 0) {
            auto error = IoError::last();
            ::unlink(temp->c_str());
            return std::unexpected(error);
        }
        return {};
    }
    switch (errno) {
        case ENOENT: return {};
        case EPERM:
        case EXDEV:
        case EMLINK:
        case EOPNOTSUPP:
        case ENOSYS: break;  // no hard links here: copy instead
        default: return std::unexpected(IoError::last());
    }
    auto current = read_whole(vault_path, kNoLimit, Links::Refuse);
    if (!current) {
        if (current.error().kind() == VaultErrorKind::Io) return std::unexpected(current.error().io_error());
        return std::unexpected(IoError::from_errno(EFBIG));
    }
    if (!*current) return {};
    return write_file_atomically(previous, **current);
}

bool stops_recovery(const VaultError& error) {
    switch (error.kind()) {
        case VaultErrorKind::WrongPassword:
        case VaultErrorKind::NewerVersion:
        case VaultErrorKind::Io: return true;
        default: return false;
    }
}

}  // namespace

fs::path vault_sibling_path(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

std::expected<std::optional<FileBytes>, VaultError> read_vault_bytes(const fs::path& path) {
    return read_whole(path, kMaxVaultFileBytes);
}

std::expected<VaultSaved, VaultError> save_vault(const fs::path& vault_path,
                                                 UnlockedVault& vault) {
    auto bytes = seal_vault(vault);
    if (!bytes) return std::unexpected(bytes.error());
    return replace_vault_file(vault_path, *bytes);
}

std::expected<VaultSaved, VaultError> replace_vault_file(const fs::path& vault_path,
                                                         std::span<const std::uint8_t> bytes) {
    // Renaming over a link would leave the file it points to at the old vault.
    if (auto plain = refuse_linked_vault_path(vault_path); !plain) {
        return std::unexpected(plain.error());
    }
    if (auto made = create_folders(vault_path.parent_path()); !made) {
        return io_failure(made.error());
    }
    const auto new_copy = vault_sibling_path(vault_path, kNewSuffix);
    if (auto written = write_file_synced(new_copy, bytes); !written) {
        return io_failure(written.error());
    }

    if (auto kept = keep_as_previous(vault_path); !kept) return io_failure(kept.error());

    // One folder flush makes both new names durable: P.previous and then P.
    auto renamed = rename_synced(new_copy, vault_path);
    if (!renamed) return io_failure(renamed.error());
    return VaultSaved{std::move(renamed->folder_not_flushed)};
}

namespace {

// Puts the companion's bytes in P's place, keeping a damaged P first. Anything that cannot be
// written leaves every file as it was and the vault open in memory only; the damaged P is never
// replaced before its copy is safely on the disk.
void put_recovery_in_place(const fs::path& vault_path, const std::optional<FileBytes>& damaged,
                           std::span<const std::uint8_t> companion, OpenedVault& opened) {
    if (damaged) {
        if (auto kept = keep_copy(vault_path, kDamagedPrefix, *damaged); !kept) {
            opened.recovery_not_written = kept.error();
            return;
        }
    }
    auto written = replace_file_atomically(vault_path, companion);
    if (!written) {
        opened.recovery_not_written = VaultError::io(written.error());
        return;
    }
    if (written->folder_not_flushed) {
        opened.folder_not_flushed = std::move(written->folder_not_flushed);
        return;
    }
    remove_new_copy(vault_path);
}

}  // namespace

std::expected<OpenedVault, VaultError> open_vault(const fs::path& vault_path,
                                                  std::string_view password) {
    auto main = read_main(vault_path);
    if (!main) return std::unexpected(main.error());

    VaultError main_error = VaultError::not_found();
    if (*main) {
        // The file's bytes go once the payload has decrypted: a large vault's file would
        // otherwise be held beside its plaintext and its entries.
        bool released = false;
        auto vault = unlock_vault(**main, password, [&] {
            FileBytes().swap(**main);
            released = true;
        });
        if (vault) {
            remove_new_copy(vault_path);
            return OpenedVault{std::move(*vault), RecoverySource::None, std::nullopt, std::nullopt};
        }
        if (stops_recovery(vault.error())) return std::unexpected(vault.error());
        main_error = vault.error();
        // A payload that decrypted but did not read: its bytes are read again, for the copy
        // kept when a companion takes its place.
        if (released) {
            main = read_main(vault_path);
            if (!main) return std::unexpected(main.error());
        }
    }

    // The first companion that failed, unless a later one failed on the password: then the
    // password is what the user can fix.
    std::optional<VaultError> companion_error;
    const std::pair<std::string_view, RecoverySource> companions[] = {
        {kNewSuffix, RecoverySource::NewCopy},
        {kPreviousSuffix, RecoverySource::PreviousCopy},
    };
    for (const auto& [suffix, source] : companions) {
        auto bytes = read_companion(vault_path, suffix);
        if (!bytes) return std::unexpected(bytes.error());
        if (!*bytes) continue;
        auto vault = unlock_vault(**bytes, password);
        if (!vault) {
            if (!companion_error || vault.error().kind() == VaultErrorKind::WrongPassword) {
                companion_error = vault.error();
            }
            continue;
        }
        OpenedVault opened{std::move(*vault), source, std::nullopt, std::nullopt};
        put_recovery_in_place(vault_path, *main, **bytes, opened);
        return opened;
    }

    // With no P, a companion's own failure explains more than "No vault was found.", and a
    // wrong password is only claimed when a companion refused the password.
    if (main_error.kind() == VaultErrorKind::NotFound && companion_error) {
        return std::unexpected(*companion_error);
    }
    return std::unexpected(main_error);
}

bool vault_exists(const fs::path& vault_path) {
    return file_exists(vault_path) || file_exists(vault_sibling_path(vault_path, kNewSuffix)) ||
           file_exists(vault_sibling_path(vault_path, kPreviousSuffix));
}

std::expected<void, VaultError> write_vault_backup(UnlockedVault& vault,
                                                   const fs::path& destination) {
    auto bytes = seal_vault(vault);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto written = write_file_atomically(destination, *bytes); !written) {
        return io_failure(written.error());
    }
    auto back = read_whole(destination, kNoLimit);
    if (!back) {
        if (back.error().kind() == VaultErrorKind::Io) return std::unexpected(back.error());
        return io_failure(IoError::from_errno(EFBIG));
    }
    if (!*back) return io_failure(IoError::from_errno(ENOENT));
    if (!is_valid_vault_file(**back)) return std::unexpected(VaultError::damaged());
    return {};
}

std::expected<RestoredVault, VaultError> restore_vault_backup(const fs::path& vault_path,
                                                              const fs::path& backup_path,
                                                              std::string_view password) {
    auto backup = read_vault_bytes(backup_path);
    if (!backup) return std::unexpected(backup.error());
    if (!*backup) return std::unexpected(VaultError::not_found());
    auto vault = unlock_vault(**backup, password);
    if (!vault) return std::unexpected(vault.error());

    // What the restore replaces: P, or when P is missing, whatever P.new holds (it may be the
    // only copy of the vault after an interrupted first save).
    auto current = read_main(vault_path);
    if (!current) return std::unexpected(current.error());
    if (!*current) {
        current = read_companion(vault_path, kNewSuffix);
        if (!current) return std::unexpected(current.error());
    }

    RestoredVault restored{std::move(*vault), std::nullopt, std::nullopt};
    if (*current) {
        auto kept = keep_copy(vault_path, kBeforeRestorePrefix, **current);
        if (!kept) return std::unexpected(kept.error());
        restored.before_restore = std::move(*kept);
    }
    auto written = replace_file_atomically(vault_path, **backup);
    if (!written) return io_failure(written.error());
    if (written->folder_not_flushed) {
        // P.new stays until the restore is surely on the disk; the next open removes it.
        restored.folder_not_flushed = std::move(written->folder_not_flushed);
        return restored;
    }
    remove_new_copy(vault_path);
    return restored;
}

std::expected<std::optional<fs::path>, VaultError> set_vault_aside(const fs::path& vault_path) {
    constexpr std::string_view kMainSuffix = ".quillnest";
    constexpr std::string_view kPreviousAsideSuffix = ".previous.quillnest";
    constexpr std::string_view kNewAsideSuffix = ".new.quillnest";
    const std::array<std::string_view, 3> suffixes{kMainSuffix, kPreviousAsideSuffix,
                                                   kNewAsideSuffix};
    const std::string base = free_base(vault_path, kSetAsidePrefix, suffixes);

    // Oldest first and P last: whichever rename fails, the files still in place are the newest
    // ones, so the next open finds the latest save (in P or P.new), never an older P.previous
    // while the newest copy sits under a set-aside name.
    const std::pair<fs::path, std::string_view> moves[] = {
        {vault_sibling_path(vault_path, kPreviousSuffix), kPreviousAsideSuffix},
        {vault_sibling_path(vault_path, kNewSuffix), kNewAsideSuffix},
        {vault_path, kMainSuffix},
    };
    std::array<std::optional<fs::path>, 3> moved;
    for (std::size_t i = 0; i < std::size(moves); ++i) {
        const auto& [source, suffix] = moves[i];
        if (!file_exists(source)) continue;
        auto target = beside(vault_path, base + std::string(suffix));
        if (::rename(source.c_str(), target.c_str()) != 0) return io_failure(IoError::last());
        moved[i] = std::move(target);
    }
    // The answer names P's new path first, then P.previous's, then P.new's.
    std::optional<fs::path> first = moved[2] ? moved[2] : moved[0] ? moved[0] : moved[1];
    // The files are under their new names whether or not the folder flush succeeds: a failure
    // here would tell the caller the vault is still in place when it is not.
    if (first) (void)sync_folder(folder_of(vault_path));
    return first;
}

}  // namespace quillnest
