#pragma once

// The two ways the program writes a file, and the clean-up of what an interrupted write leaves.
//
// An atomic write goes to a temporary file beside the target, is flushed to the disk and then
// renamed over the target, so a reader sees the old file or the new one and never a part of
// it; after the rename the folder is flushed too, so the new name survives a power cut.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "common/expected.h"
#include "common/os_error.h"

namespace quillnest {

// Files hold vaults and settings: readable by their owner only. Browser manifests pass 0644.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// Temporary files are named "." + target name + ".tmp-" + 16 hex digits.
inline constexpr std::string_view kTempMarker = ".tmp-";

// Every file written here gets exactly the mode asked for, set on the open descriptor: neither
// the umask nor a file that was there before changes it.

// Creates the folder and any missing parents, each with mode 0700 whatever the umask. An
// existing folder is fine.
std::expected<void, IoError> create_folders(const std::filesystem::path& folder);

// What a write that renamed its file into place reports. The target holds the new bytes; when
// the folder could not be flushed after the rename, the new name may not survive a power cut.
struct Replaced {
    std::optional<IoError> folder_not_flushed;
};

// Writes the bytes to a fresh temporary file in the target's folder (created when missing),
// flushes it, renames it over the target and flushes the folder. Before the rename, a failure
// leaves the target unchanged and removes the temporary file; a failed folder flush after it
// is reported in Replaced, since the target already holds the new bytes. A target without a
// file name ("", "x/..") fails with "no file name" before anything is created.
std::expected<Replaced, IoError> replace_file_atomically(const std::filesystem::path& target,
                                                         std::span<const std::uint8_t> bytes,
                                                         mode_t mode = kPrivateFileMode);

// replace_file_atomically for writers that retry every failure: a failed folder flush is an
// error here too, although the target then already holds the new bytes.
std::expected<void, IoError> write_file_atomically(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes,
                                                   mode_t mode = kPrivateFileMode);
std::expected<void, IoError> write_file_atomically(const std::filesystem::path& target,
                                                   std::string_view bytes,
                                                   mode_t mode = kPrivateFileMode);

// A fresh temporary name beside the target: "." + name + ".tmp-" + 16 random hex digits.
std::expected<std::filesystem::path, IoError> temporary_path_for(
    const std::filesystem::path& target);

// Puts a new file with the bytes at the path and flushes them to the disk. Whatever was there
// is removed first, never written through: a symbolic link is not followed, and a leftover
// file's mode or its other hard links are left out of it. A folder there is an error (EISDIR).
// On failure no part of the bytes is left under the path.
std::expected<void, IoError> write_file_synced(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes,
                                               mode_t mode = kPrivateFileMode);

// Renames from over to (replacing it) and flushes to's folder, so the rename is on the disk.
// A failed rename is an error; a failed flush after it is reported in Replaced.
std::expected<Replaced, IoError> rename_synced(const std::filesystem::path& from,
                                               const std::filesystem::path& to);

// The folder a path names its file in: "." for a bare file name.
std::filesystem::path folder_of(const std::filesystem::path& path);

// Flushes a folder's entries (new names, renames) to the disk.
std::expected<void, IoError> sync_folder(const std::filesystem::path& folder);

// Removes every entry of the folder whose name starts with "." and contains ".tmp-": the
// temporary files of writes that were interrupted. Every failure is ignored.
void remove_stale_temp_files(const std::filesystem::path& folder);

}  // namespace quillnest
