#pragma once

// The vault on disk: crash-safe saving with two companion files, opening with recovery from
// them, backups checked by reading them back, restore, and moving a vault aside.
//
// Beside the vault file P live P.new (the file being saved; it outlives a save only when the
// save was interrupted) and P.previous (P as it was before the latest save). P itself is only
// ever replaced by a rename, so an interrupted save leaves it whole.
//
// Every file written here is new and has mode 0600, whatever lay under its name before and
// whatever the umask. Symbolic links are never followed for P or its companions: a vault path
// that is a link is refused ("it is a symbolic link…"), a companion that is a link is passed
// over as if it were not there, and a save removes a linked P.new instead of writing its target.
//
// A rename into P's place is followed by a flush of P's folder, so that it survives a power
// cut. When only that flush fails, P already holds the new file: the operation succeeds and
// says so in its result (folder_not_flushed), so that what the caller holds and what P holds
// agree. The caller treats it as done; it may tell the user that the disk reported an error.
//
// No locking: callers must not run two of these on one vault at the same time.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "common/expected.h"
#include "vault/vault_file.h"

namespace quillnest {

inline constexpr std::string_view kNewSuffix = ".new";
inline constexpr std::string_view kPreviousSuffix = ".previous";
inline constexpr std::string_view kVaultExtension = ".quillnest";
inline constexpr std::string_view kBeforeRestorePrefix = "vault.before-restore-";
inline constexpr std::string_view kSetAsidePrefix = "vault.set-aside-";
// A damaged vault file that a companion replaced is kept under this name, never destroyed.
inline constexpr std::string_view kDamagedPrefix = "vault.damaged-";
// Time stamps in kept-file names: UTC, e.g. 20260301-090507.
inline constexpr const char* kStampPattern = "%Y%m%d-%H%M%S";

// Where open_vault found the vault. A companion then replaced P, unless
// OpenedVault::recovery_not_written says it could not.
enum class RecoverySource {
    NewCopy,       // from P.new
    PreviousCopy,  // from P.previous
    None,          // from P
};

struct OpenedVault {
    UnlockedVault vault;
    RecoverySource source;
    // For a vault opened from a companion: set when it could not be put back in P's place, or
    // the damaged P could not be kept aside first (a full disk, a read-only file system, a
    // folder that is not writable). Then nothing on disk was replaced or removed: P, P.new and
    // P.previous are as they were, and the vault is open in memory only. The caller shows a
    // notice and refuses to save it until a later open_vault has written the recovery (the
    // next unlock tries again): a save would take the damaged P for the new P.previous.
    std::optional<VaultError> recovery_not_written;
    // The recovery is in P's place but P's folder could not be flushed; it counts as written.
    // P.new is kept then, in case the rename does not survive; the next open removes it.
    std::optional<IoError> folder_not_flushed;
};

// What a save that returned a value has done: P holds the new file, so the caller's open vault
// and the disk agree, and the caller treats the vault as saved.
struct VaultSaved {
    // Set when P's folder could not be flushed after the rename: the new P is in place and is
    // what every later open reads, but a power cut before the system writes the folder out
    // could bring back the previous file.
    std::optional<IoError> folder_not_flushed;
};

struct RestoredVault {
    UnlockedVault vault;
    // Where the vault that the backup replaced was kept; none when there was none.
    std::optional<std::filesystem::path> before_restore;
    // The backup is in P's place but P's folder could not be flushed; it counts as restored.
    std::optional<IoError> folder_not_flushed;
};

// The text of the I/O error for a vault path that is a symbolic link.
inline constexpr std::string_view kVaultPathIsLink =
    "it is a symbolic link; move the file it points to into its place";

// The path with the suffix appended to its file name, in the same folder.
std::filesystem::path vault_sibling_path(const std::filesystem::path& path,
                                         std::string_view suffix);

// The whole file; none when it (or its folder) does not exist. Files over 64 MiB are refused
// with "file is too large" before they are read.
std::expected<std::optional<FileBytes>, VaultError> read_vault_bytes(
    const std::filesystem::path& path);

// Seals the vault and replaces the vault file with it. An error means P is as it was before
// (P.new and P.previous may have changed); a value means P holds the new file (see VaultSaved).
std::expected<VaultSaved, VaultError> save_vault(const std::filesystem::path& vault_path,
                                                 UnlockedVault& vault);

// Writes P.new afresh and flushes it, makes P's file P.previous, renames P.new over P and
// flushes the folder.
std::expected<VaultSaved, VaultError> replace_vault_file(const std::filesystem::path& vault_path,
                                                         std::span<const std::uint8_t> bytes);

// Opens P; when P is missing or damaged, opens P.new or else P.previous and puts it back in
// P's place (keeping a damaged P under a "vault.damaged-" name first). When that cannot be
// written, the vault is still opened, in memory only (OpenedVault::recovery_not_written).
std::expected<OpenedVault, VaultError> open_vault(const std::filesystem::path& vault_path,
                                                  std::string_view password);

// True when P, P.new or P.previous exists.
bool vault_exists(const std::filesystem::path& vault_path);

// Seals the vault to the destination (folders are created), reads it back and checks it.
std::expected<void, VaultError> write_vault_backup(UnlockedVault& vault,
                                                   const std::filesystem::path& destination);

// Unlocks the backup with its own password, keeps the current vault file under a free
// "vault.before-restore-STAMP[-n].quillnest" name and writes the backup over P.
std::expected<RestoredVault, VaultError> restore_vault_backup(
    const std::filesystem::path& vault_path, const std::filesystem::path& backup_path,
    std::string_view password);

// Renames P, P.previous and P.new to "vault.set-aside-BASE" + ".quillnest",
// ".previous.quillnest" and ".new.quillnest", where BASE is the first free STAMP or STAMP-n.
// Returns the new path of the first of them that was moved, none when there was nothing to
// move. The renames run oldest first (P.previous, P.new, P), so a failure part way leaves the
// newest copies in place and the next open never brings back an older save. Once all are
// moved, a failed folder flush is not an error: the files are under their new names.
std::expected<std::optional<std::filesystem::path>, VaultError> set_vault_aside(
    const std::filesystem::path& vault_path);

}  // namespace quillnest
