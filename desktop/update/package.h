#pragma once

// The update package: a .tar.gz of the program folder, its contents at the archive's root
// ("./" in front of the names is fine). It is extracted from memory, after its signature has
// passed, into an empty staging folder, and nothing in it is trusted further than that:
//
// - refused: absolute names, ".." anywhere, names too long for the file system, a name given
//   twice, hard links, devices, FIFOs, sockets, any other special entry, a symbolic link that is
//   absolute, leaves the folder, or runs through another link;
// - capped: the number of entries and the extracted bytes (counted as they are written, not
//   taken from the headers);
// - every file is created fresh (O_EXCL) under folders opened one name at a time without
//   following links, so no entry can write through a link or outside the staging folder;
// - modes become 0755 or 0644 (owner's execute bit decides), folders 0755; owners, set-id bits
//   and times are not taken over.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/os_error.h"

namespace quillnest::update {

inline constexpr std::size_t kMaxPackageEntries = 10000;
inline constexpr std::uint64_t kMaxExtractedBytes = 512ull * 1024 * 1024;
inline constexpr std::size_t kMaxEntryNameBytes = 4096;

struct ExtractLimits {
    std::size_t max_entries = kMaxPackageEntries;
    std::uint64_t max_bytes = kMaxExtractedBytes;
};

enum class PackageFailure : std::uint8_t {
    Unreadable,    // not a gzip-compressed tar archive, or it breaks off
    AbsoluteName,  // an entry name starts with "/"
    DotDot,        // an entry name has a ".." component
    BadName,       // empty after "./", too long, or the root given as a file
    Duplicate,     // an entry name given twice
    HardLink,      // a hard link
    SpecialFile,   // a device, FIFO, socket or unknown kind
    LinkOutside,   // a symbolic link that is absolute, leaves the folder, or runs through a link
    TooManyEntries,
    TooLarge,        // more extracted bytes than allowed
    Io,              // writing the staging folder failed
    MissingProgram,  // an expected program is missing, not a regular file or not executable
};

struct PackageError {
    PackageFailure kind;
    IoError io = IoError::custom({});  // for Io
    std::string program;               // for MissingProgram

    std::string text() const;
};

// Extracts the archive into `folder`, which must exist and be empty.
std::expected<void, PackageError> extract_package(std::span<const std::uint8_t> archive,
                                                  const std::filesystem::path& folder,
                                                  const ExtractLimits& limits = {});

// Each program must be in the folder itself as a regular file (not a link) with the owner's
// execute bit.
std::expected<void, PackageError> check_programs(const std::filesystem::path& folder,
                                                 std::span<const std::string> programs);

}  // namespace quillnest::update
