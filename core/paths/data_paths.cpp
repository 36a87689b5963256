/*
 * Works out where the program keeps its files and how its two programs find each other, reading
 * the environment afresh on each call. pipe_name builds the shared name from the sanitised login
 * user name and, when QUILLNEST_DATA_DIR is set, an FNV-1a hash of its value. socket_path_in turns
 * that name into a socket file inside socket_dir, falling back to a shortened SHA-256 name when
 * the full path would be too long. create_socket_dir and check_socket_dir vet that folder before
 * either side uses a socket in it.
 */
#include "paths/data_paths.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/utf8.h"
#include "platform/user_env.h"

namespace quillnest {
namespace {

constexpr std::uint32_t kFnvOffsetBasis = 0x811c9dc5u;
constexpr std::uint32_t kFnvPrime = 16777619u;
// Only the first 16 of the 64 hex characters that sodium_bin2hex writes are kept.
constexpr std::size_t kHashedSocketHexDigits = 16;


// Writes exactly 8 lower-case hex digits, zero-padded, most significant first: 0x1a2b gives
// "00001a2b".
std::string hex_u32(std::uint32_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i, value >>= 4) out[i] = kDigits[value & 0xF];
    return out;
}

}  // namespace

std::filesystem::path data_dir() {
    if (auto configured = platform::env_value(kDataDirVariable)) {
        return std::filesystem::path(*configured);
    }
    if (auto home = platform::user_data_home()) return *home / kDataFolderName;
    // A shared name such as /tmp/Quillnest could be created first by another user.
    return platform::temp_folder() /
           (std::string(kDataFolderName) + "-" + std::to_string(platform::current_uid()));
}

std::filesystem::path vault_path() { return data_dir() / kVaultFileName; }

std::filesystem::path settings_path() { return data_dir() / kSettingsFileName; }

std::string sanitize_pipe_user(std::string_view user) {
    std::string out;
    std::size_t pos = 0;
    // count counts decoded characters, not bytes, so 64 two-byte characters use up 128 bytes of
    // input.
    for (std::size_t count = 0; count < kMaxPipeUserChars && pos < user.size(); ++count) {
        const auto sequence = utf8::next(user.substr(pos));
        const char32_t c = sequence.scalar;
        pos += sequence.length;
        if (c >= 'A' && c <= 'Z') {
            // Only ASCII capitals are folded: 'Q' - 'A' + 'a' gives 'q'.
            out += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else {
            out += '_';
        }
    }
    return out;
}

std::uint32_t fnv1a_32(std::string_view bytes) {
    std::uint32_t hash = kFnvOffsetBasis;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= kFnvPrime;
    }
    return hash;
}

std::string pipe_name() {
    std::string user(kFallbackPipeUser);
    // A login name that is not valid UTF-8 is dropped whole in favour of the fallback, rather than
    // sanitised.
    if (auto name = platform::login_user_name(); name && utf8::is_valid(*name)) user = *name;

    std::string name(kPipePrefix);
    name += sanitize_pipe_user(user);
    if (auto data = platform::env_value(kDataDirVariable)) {
        name += '-';
        // Two copies with different data folders get different names, so neither answers the
        // other's clients.
        name += hex_u32(fnv1a_32(utf8::lossy(*data)));
    }
    return name;
}

std::filesystem::path socket_dir() {
    if (auto runtime = platform::user_runtime_folder()) return *runtime / kSocketFolderName;
    return platform::temp_folder() /
           (std::string(kSocketFolderName) + "-" + std::to_string(platform::current_uid()));
}

std::filesystem::path socket_path() { return socket_path_in(socket_dir(), pipe_name()); }

std::filesystem::path socket_path_in(const std::filesystem::path& folder,
                                     std::string_view pipe_name) {
    std::string_view leaf = pipe_name;
    if (leaf.starts_with(kPipeNamespace)) leaf.remove_prefix(kPipeNamespace.size());
    auto path = folder / std::string(leaf);
    // A path of exactly kMaxSocketPathBytes still fits.
    if (path.native().size() <= kMaxSocketPathBytes) return path;

    unsigned char digest[crypto_hash_sha256_BYTES];
    // The hash covers the whole pipe name, namespace included, not just the leaf.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(pipe_name.data()),
                       pipe_name.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return folder / (std::string(kHashedSocketPrefix) + std::string(hex, kHashedSocketHexDigits));
}

std::expected<void, IoError> create_socket_dir(const std::filesystem::path& folder) {
    // EEXIST is not an error: whatever already stands under the name is judged by
    // check_socket_dir.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(IoError::last());
    }
    return check_socket_dir(folder);
}

std::expected<void, IoError> check_socket_dir(const std::filesystem::path& folder) {
    struct stat info{};
    // lstat rather than stat, so a symbolic link is seen as a link and not as its target.
    if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(IoError::last());
    if (S_ISLNK(info.st_mode)) {
        return std::unexpected(IoError::custom("the socket folder is a symbolic link"));
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(IoError::custom("the socket folder is not a directory"));
    }
    if (info.st_uid != ::geteuid()) {
        return std::unexpected(IoError::custom("the socket folder belongs to another user"));
    }
    // 077 covers every group and other bit: a 0750 folder fails, 0700 passes.
    if ((info.st_mode & 077) != 0) {
        return std::unexpected(IoError::custom("the socket folder is open to other users"));
    }
    return {};
}

}  // namespace quillnest
