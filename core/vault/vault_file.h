#pragma once

// The vault file: its byte layout, the decrypted payload's records, and the operations that
// turn a master password and file bytes into an open vault and back.
//
// Two keys: a random 32-byte data key encrypts the payload; a key-encryption key derived from
// the master password with Argon2id encrypts ("wraps") the data key. Changing the password
// wraps the same data key anew; every seal encrypts the payload under a fresh nonce.
//
// No file is read or written here (vault_store.h does that) and nothing is kept between calls.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/os_error.h"
#include "common/secret.h"

namespace quillnest {

// ---- Costs and bounds ----------------------------------------------------------------------

// Argon2id costs: memory in KiB, passes, lanes.
struct KdfParams {
    std::uint32_t memory_kib;
    std::uint32_t iterations;
    std::uint32_t parallelism;

    friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

// The costs every new vault and every password change uses.
inline constexpr KdfParams kNewVaultKdf{65536, 3, 4};
// The allowed range of each cost, inclusive. A file outside it is refused before any work.
inline constexpr KdfParams kMinKdf{19456, 2, 1};
inline constexpr KdfParams kMaxKdf{1048576, 20, 16};

inline constexpr std::string_view kVaultFormat = "quillnest-vault";
inline constexpr std::uint16_t kVaultFormatVersion = 1;
inline constexpr std::string_view kKdfAlgorithm = "argon2id";
inline constexpr std::uint32_t kArgon2Version = 19;  // 0x13
inline constexpr std::string_view kAeadAlgorithm = "xchacha20poly1305";

inline constexpr std::size_t kMaxVaultFileBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kSaltBytes = 16;  // written; 16 to 64 are read
inline constexpr std::size_t kMinSaltBytes = 16;
inline constexpr std::size_t kMaxSaltBytes = 64;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kDataKeyBytes = 32;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kKeyWrapBytes = kDataKeyBytes + kTagBytes;
// The payload is padded to whole blocks, so the file size tells little about its contents.
inline constexpr std::size_t kPayloadBlockBytes = 4096;
inline constexpr std::size_t kMinPasswordChars = 10;

using Salt = std::vector<std::uint8_t>;
using Nonce = std::array<std::uint8_t, kNonceBytes>;
using WrappedKey = std::array<std::uint8_t, kKeyWrapBytes>;
// The bytes of a vault file. They hold nothing secret, but a vault of many entries runs to tens
// of megabytes, and the secret buffers' allocator places such blocks on huge pages: fresh
// memory in 4 KiB pages costs a page fault each, which on virtual machines took longer than
// sealing itself. The wipe on release costs little beside that.
using FileBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// ---- Errors --------------------------------------------------------------------------------

enum class VaultErrorKind {
    WrongPassword,
    Damaged,
    BadFormat,
    NewerVersion,
    NotFound,
    PasswordTooShort,
    Io,
};

// The fixed detail of a BadFormat error.
enum class FormatDetail {
    FileTooLarge,
    NotReadable,
    NotAVault,
    BadVersion,
    UnexpectedStructure,
    UnsupportedKdf,
    UnsupportedCipher,
    KdfOutOfRange,
    BadSalt,
    BadSaltLength,
    BadNonce,
    BadNonceLength,
    BadKeyWrap,
    BadKeyWrapLength,
    BadPayload,
    PayloadTooShort,
    InvalidKdf,
    EncryptionFailed,
    CouldNotSerialize,
};

std::string_view format_detail_text(FormatDetail detail);

class VaultError {
public:
    static VaultError wrong_password() { return VaultError(VaultErrorKind::WrongPassword); }
    static VaultError damaged() { return VaultError(VaultErrorKind::Damaged); }
    static VaultError bad_format(FormatDetail detail) {
        VaultError error(VaultErrorKind::BadFormat);
        error.detail_ = detail;
        return error;
    }
    static VaultError newer_version() { return VaultError(VaultErrorKind::NewerVersion); }
    static VaultError not_found() { return VaultError(VaultErrorKind::NotFound); }
    static VaultError password_too_short() {
        return VaultError(VaultErrorKind::PasswordTooShort);
    }
    static VaultError io(IoError error) {
        VaultError result(VaultErrorKind::Io);
        result.io_ = std::move(error);
        return result;
    }

    VaultErrorKind kind() const noexcept { return kind_; }
    // Meaningful for BadFormat only.
    FormatDetail detail() const noexcept { return detail_; }
    // Meaningful for Io only.
    const IoError& io_error() const noexcept { return io_; }

    // The text the user sees.
    std::string message() const;

    friend bool operator==(const VaultError&, const VaultError&) = default;

private:
    explicit VaultError(VaultErrorKind kind) : kind_(kind) {}

    VaultErrorKind kind_;
    FormatDetail detail_ = FormatDetail::NotReadable;
    IoError io_ = IoError::custom({});
};

// ---- Decrypted payload ---------------------------------------------------------------------

// One saved login. Every text is a secret and is wiped when the entry is dropped.
struct VaultEntry {
    SecretString id;
    SecretString title;
    std::vector<SecretString> websites;
    SecretString username;
    SecretString password;
    SecretString notes;
    SecretString created;   // RFC 3339
    SecretString modified;  // RFC 3339
};

struct VaultData {
    std::vector<VaultEntry> entries;
    SecretString saved;  // RFC 3339 time of the last seal
};

// An open vault. Move-only: the data key is not copied by accident.
struct UnlockedVault {
    UnlockedVault() = default;
    UnlockedVault(UnlockedVault&&) noexcept = default;
    UnlockedVault& operator=(UnlockedVault&&) noexcept = default;
    UnlockedVault(const UnlockedVault&) = delete;
    UnlockedVault& operator=(const UnlockedVault&) = delete;

    Salt salt;                        // of the current key wrap
    WrappedKey key_wrap_ciphertext{};  // the data key and its tag
    Nonce key_wrap_nonce{};
    KdfParams kdf{};  // costs of the current key wrap
    VaultData data;
    SecretBytes data_key;  // 32 bytes
};

// ---- The file's records --------------------------------------------------------------------
//
// The file is a JSON object {format, version, kdf, key_wrap, payload}; kdf is {alg, version,
// memory_kib, iterations, parallelism, salt}, key_wrap and payload are {alg, nonce,
// ciphertext}, binary values in padded standard Base64. Below, the same file decoded.

struct FileKdf {
    std::string alg;
    std::uint32_t version;
    KdfParams costs;
    std::string salt;  // Base64
};

struct FileAead {
    std::string alg;
    std::string nonce;       // Base64
    std::string ciphertext;  // Base64
};

struct VaultFile {
    std::string format;
    std::uint16_t version;
    FileKdf kdf;
    FileAead key_wrap;
    FileAead payload;
};

// A vault file whose layout and lengths have been checked; nothing is decrypted yet.
struct ParsedVaultFile {
    Salt salt;
    KdfParams kdf{};
    Nonce key_wrap_nonce{};
    WrappedKey key_wrap_ciphertext{};
    Nonce payload_nonce{};
    // Padded payload and tag. Decrypted in place when the vault is opened, so it wipes itself.
    UnfilledSecretBytes payload_ciphertext;
};

// The result of wrapping a data key under a password.
struct KeyWrap {
    Salt salt;
    Nonce nonce{};
    WrappedKey ciphertext{};
    KdfParams kdf{};
};

// ---- Operations ----------------------------------------------------------------------------

// A new vault with no entries, under the password, with the given costs. Nothing is written.
std::expected<UnlockedVault, VaultError> create_vault(std::string_view password,
                                                      const KdfParams& kdf);

// Opens file bytes with the password. Passwords are compared in NFC, so composed and
// decomposed input of the same text open the same vault.
//
// `decrypted`, when given, is called once the payload has decrypted and before it is read into
// entries; the file bytes are not looked at again after it, so the caller may release them then:
// for a large vault they would otherwise be held beside the plaintext and the entries.
std::expected<UnlockedVault, VaultError> unlock_vault(
    std::span<const std::uint8_t> file, std::string_view password,
    const std::function<void()>& decrypted = {});

// Wraps the vault's data key under a new password and costs. The vault changes only on
// success; it must then be sealed and saved, since the payload is bound to the key wrap.
std::expected<void, VaultError> change_vault_password(UnlockedVault& vault,
                                                      std::string_view new_password,
                                                      const KdfParams& kdf);

// The complete file text for the vault; sets the vault's `saved` time first.
std::expected<FileBytes, VaultError> seal_vault(UnlockedVault& vault);

// Checks the file's layout in a fixed order; the first failing check gives the error.
std::expected<ParsedVaultFile, VaultError> parse_vault_file(std::span<const std::uint8_t> file);
bool is_valid_vault_file(std::span<const std::uint8_t> file);

// The steps of unlock_vault after the key derivation: unwrap the data key with the
// key-encryption key, decrypt and read the payload.
std::expected<UnlockedVault, VaultError> open_parsed_vault(
    ParsedVaultFile&& file, const SecretBytes& key_encryption_key,
    const std::function<void()>& decrypted = {});

// Reads decrypted payload text (compact JSON, maybe followed by blank padding).
std::expected<VaultData, VaultError> read_vault_data(std::string_view plaintext);

// PasswordTooShort when the password has fewer than 10 characters in NFC.
std::expected<void, VaultError> check_master_password(std::string_view password);

// The password's NFC form. Bytes that are not UTF-8 become U+FFFD.
SecretString normalize_password(std::string_view password);

// Argon2id over the password's NFC form: a 32-byte key.
std::expected<SecretBytes, VaultError> derive_key_encryption_key(std::string_view password,
                                                                 std::span<const std::uint8_t> salt,
                                                                 const KdfParams& kdf);

// Whether the password opens the key wrap: the key derivation, then the unwrapping of the data
// key, which is dropped at once. WrongPassword when it does not open.
std::expected<void, VaultError> verify_key_wrap(const KeyWrap& wrap, std::string_view password);

// Wraps the data key under the password with a new salt and nonce.
std::expected<KeyWrap, VaultError> wrap_data_key(std::string_view password, const KdfParams& kdf,
                                                 std::span<const std::uint8_t> data_key);

// The header both encryption steps authenticate: magic, format version, algorithm, Argon2
// version, the three costs (big-endian), salt length and salt.
SecretBytes vault_header_aad(std::span<const std::uint8_t> salt, const KdfParams& kdf);

}  // namespace quillnest
