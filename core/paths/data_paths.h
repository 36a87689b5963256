#pragma once

// Where the program keeps its files and how its two programs find each other.
//
// Every function reads the environment afresh, so a test (or a second copy of the program with
// its own QUILLNEST_DATA_DIR) sees its own values. None of the path functions creates anything.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/os_error.h"

namespace quillnest {

inline constexpr const char* kDataDirVariable = "QUILLNEST_DATA_DIR";
inline constexpr std::string_view kDataFolderName = "Quillnest";
inline constexpr std::string_view kVaultFileName = "vault.quillnest";
inline constexpr std::string_view kSettingsFileName = "settings.json";

// The data folder: QUILLNEST_DATA_DIR exactly as set (even empty, then paths are relative to
// the current folder); else the user's data folder joined with "Quillnest"; else the temporary
// folder joined with "Quillnest-<uid>", private to this user.
std::filesystem::path data_dir();
std::filesystem::path vault_path();
std::filesystem::path settings_path();

// ---- Pipe name -----------------------------------------------------------------------------
//
// The name both programs agree on: "\\.\pipe\quillnest-v1-" + sanitised user name, then, when
// QUILLNEST_DATA_DIR is set, "-" + the 32-bit FNV-1a hash of its value in 8 hex digits. On
// Linux the name is carried over to a Unix socket path (socket_path below).

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\quillnest-v1-";
inline constexpr std::string_view kPipeNamespace = "\\\\.\\pipe\\";
inline constexpr std::size_t kMaxPipeUserChars = 64;
inline constexpr std::string_view kFallbackPipeUser = "user";

std::string pipe_name();

// The user part of the pipe name: the first 64 characters of the name, ASCII letters in lower
// case, digits kept, every other character (non-ASCII letters, blanks, dots) as "_". Bytes
// that are not valid UTF-8 count as one replacement character per broken sequence.
std::string sanitize_pipe_user(std::string_view user);

// 32-bit FNV-1a over the bytes.
std::uint32_t fnv1a_32(std::string_view bytes);

// ---- Socket path ---------------------------------------------------------------------------
//
// The pipe is a Unix-domain stream socket in a private folder: $XDG_RUNTIME_DIR/quillnest,
// else <tmp>/quillnest-<uid>. Its file name is the pipe name without "\\.\pipe\"; when the
// whole path would not fit a socket address, "quillnest-v1-" + the first 16 hex digits of the
// SHA-256 of the pipe name instead.

inline constexpr std::size_t kMaxSocketPathBytes = 107;  // sun_path less its terminating zero
inline constexpr std::string_view kSocketFolderName = "quillnest";
inline constexpr std::string_view kHashedSocketPrefix = "quillnest-v1-";

std::filesystem::path socket_dir();
// The socket for pipe_name() in socket_dir().
std::filesystem::path socket_path();
// The socket for the given pipe name in the given folder.
std::filesystem::path socket_path_in(const std::filesystem::path& folder,
                                     std::string_view pipe_name);

// For the server: creates the socket folder (mode 0700) when missing, then checks it as
// check_socket_dir does. Only the last folder is created; its parent must exist.
std::expected<void, IoError> create_socket_dir(const std::filesystem::path& folder);

// For both sides, before using a socket in the folder: it must be a real directory (not a
// symbolic link), owned by this user, with no access for group or others.
std::expected<void, IoError> check_socket_dir(const std::filesystem::path& folder);

}  // namespace quillnest
