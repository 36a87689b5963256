#pragma once

// The vault on disk: crash-safe saving with two companion files, opening with recovery from
// them, backups checked by reading them back, restore, and moving a vault aside.
//
// Beside the vault file P live P.new (the file being saved; it outlives a save only when the
// save was interrupted) and P.previous (P as it was before the latest save). P itself is only
// ever replaced by a rename, so an interrupted save leaves it whole.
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

// Where open_vault found the vault.
enum class RecoverySource {
    NewCopy,       // from P.new, which then replaced P
    PreviousCopy,  // from P.previous, which then replaced P
    None,          // from P
};

struct OpenedVault {
    UnlockedVault vault;
    RecoverySource source;
};

struct RestoredVault {
    UnlockedVault vault;
    // Where the vault that the backup replaced was kept; none when there was none.
    std::optional<std::filesystem::path> before_restore;
};

// The path with the suffix appended to its file name, in the same folder.
std::filesystem::path vault_sibling_path(const std::filesystem::path& path,
                                         std::string_view suffix);

// The whole file; none when it (or its folder) does not exist. Files over 64 MiB are refused
// with "file is too large" before they are read.
std::expected<std::optional<FileBytes>, VaultError> read_vault_bytes(
    const std::filesystem::path& path);

// Seals the vault and replaces the vault file with it.
std::expected<void, VaultError> save_vault(const std::filesystem::path& vault_path,
                                           UnlockedVault& vault);

// Writes P.new and flushes it, copies P to P.previous, then renames P.new over P.
std::expected<void, VaultError> replace_vault_file(const std::filesystem::path& vault_path,
                                                   std::span<const std::uint8_t> bytes);

// Opens P; when P is missing or damaged, opens P.new or else P.previous and puts it back in
// P's place (keeping a damaged P under a "vault.damaged-" name first).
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
// Returns the new path of the first file moved, none when there was nothing to move.
std::expected<std::optional<std::filesystem::path>, VaultError> set_vault_aside(
    const std::filesystem::path& vault_path);

}  // namespace quillnest
