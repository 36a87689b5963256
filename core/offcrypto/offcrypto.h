#pragma once

// Password-encrypted Office packages.
//
// When Excel saves a workbook with "Encrypt with Password" it encrypts the .xlsx package and
// wraps it in an OLE2 compound file holding two streams: "/EncryptionInfo" (how the key is
// derived and checked) and "/EncryptedPackage" (the encrypted package). This module tells such
// files apart from other compound files and decrypts ECMA-376 agile encryption (EncryptionInfo
// version 4.4) with the user's password. Only a password key encryptor, AES-CBC and SHA-1 or
// SHA-2 are accepted; every other variant is refused with a short description.
//
// Nothing here keeps state: calls may run on several threads at once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/secret.h"

namespace quillnest {

// ---- Bounds ------------------------------------------------------------------------------------

inline constexpr std::size_t kEncryptionInfoCap = 1'048'576;     // 1 MiB
inline constexpr std::size_t kEncryptedPackageCap = 62'914'560;  // 60 MiB
inline constexpr std::uint32_t kMaxSpinCount = 10'000'000;
inline constexpr std::size_t kMinSaltSize = 8;
inline constexpr std::size_t kMaxSaltSize = 64;
inline constexpr std::size_t kSegmentSize = 4096;

// ---- Classification ----------------------------------------------------------------------------

// Descriptions of an encryption this module does not decrypt. They are shown to the user inside
// "This spreadsheet is encrypted with {description}, which ...".
inline constexpr std::string_view kStandardEncryption = "Excel 2007 \"Standard\" encryption";
inline constexpr std::string_view kExtensibleEncryption = "third-party \"Extensible\" encryption";
inline constexpr std::string_view kUnknownEncryptionVersion = "an unknown encryption version";
inline constexpr std::string_view kUnreadableEncryptionHeader = "unreadable encryption header";

// What a compound file holds.
struct CompoundFileKind {
    enum class Kind : std::uint8_t {
        AgileEncrypted,         // an agile-encrypted package (decrypt_office_package opens it)
        UnsupportedEncryption,  // an encrypted package of another kind; see description
        LegacyWorkbook,         // a "/Workbook" or "/Book" stream (.xls)
        NotCompoundFile,        // not a compound file, or none of the above
    };

    Kind kind = Kind::NotCompoundFile;
    // One of the descriptions above for UnsupportedEncryption; empty otherwise.
    std::string_view description;

    static CompoundFileKind agile_encrypted() { return {Kind::AgileEncrypted, {}}; }
    static CompoundFileKind unsupported_encryption(std::string_view description) {
        return {Kind::UnsupportedEncryption, description};
    }
    static CompoundFileKind legacy_workbook() { return {Kind::LegacyWorkbook, {}}; }
    static CompoundFileKind not_compound_file() { return {Kind::NotCompoundFile, {}}; }

    friend bool operator==(const CompoundFileKind&, const CompoundFileKind&) = default;
};

// Classifies bytes that may be a compound file. Never fails: bytes that cannot be opened as a
// compound file are NotCompoundFile.
CompoundFileKind classify_compound_file(std::span<const std::uint8_t> bytes);

// ---- Errors ------------------------------------------------------------------------------------

// A failed decryption. The kind tells the caller what to say to the user (wrong password,
// unsupported encryption, damaged file); text() is the short phrase that goes into that message.
class OffcryptoError {
  public:
    enum class Kind : std::uint8_t {
        WrongPassword,  // the password verifier does not match
        Unsupported,    // a valid file that uses something this module does not handle
        Corrupt,        // the file is damaged or inconsistent
    };

    // Every way a decryption can fail, in the order the checks run.
    enum class Reason : std::uint8_t {
        Container,               // Corrupt "container"
        MissingStream,           // Corrupt "missing stream"
        UnreadableStream,        // Corrupt "unreadable stream"
        StreamTooLarge,          // Corrupt "stream too large"
        EncryptionVersion,       // Unsupported "encryption version"
        EncryptionHeader,        // Corrupt "encryption header"
        EncryptionHeaderXml,     // Corrupt "encryption header XML"
        EncryptionHeaderValue,   // Corrupt "encryption header value"
        CipherNotAes,            // Unsupported "cipher other than AES"
        CipherModeNotCbc,        // Unsupported "cipher mode other than CBC"
        KeySize,                 // Unsupported "key size"
        HashAlgorithm,           // Unsupported "hash algorithm"
        InconsistentParameters,  // Corrupt "inconsistent parameters"
        CertificateOnly,         // Unsupported "certificate-only encryption"
        SpinCount,               // Corrupt "spin count"
        CipherParameters,        // Corrupt "cipher parameters"
        Verifier,                // Corrupt "verifier"
        WrongPassword,           // WrongPassword, no text
        Key,                     // Corrupt "key"
        IntegrityData,           // Corrupt "integrity data"
        IntegrityCheckFailed,    // Corrupt "integrity check failed"
        Package,                 // Corrupt "package"
        PackageSize,             // Corrupt "package size"
    };

    constexpr OffcryptoError(Reason reason) noexcept : reason_(reason) {}

    constexpr Reason reason() const noexcept { return reason_; }
    Kind kind() const noexcept;
    // The phrase for the user's message; empty for WrongPassword.
    std::string_view text() const noexcept;

    friend bool operator==(const OffcryptoError&, const OffcryptoError&) = default;

  private:
    Reason reason_;
};

// ---- The EncryptionInfo descriptor -------------------------------------------------------------

// The cipher and hash of the package key (keyData) or of the password key encryptor
// (encryptedKey), as the descriptor states them. Checked by check_cipher_params.
struct CipherParams {
    std::vector<std::uint8_t> salt;
    std::string cipherAlgorithm;
    std::string cipherChaining;
    std::string hashAlgorithm;
    std::uint32_t blockSize = 0;
    std::uint32_t keyBits = 0;
    std::uint32_t hashSize = 0;

    friend bool operator==(const CipherParams&, const CipherParams&) = default;
};

// The encrypted HMAC key and value that guard the package; empty when absent.
struct DataIntegrity {
    std::vector<std::uint8_t> encrypted_hmac_key;
    std::vector<std::uint8_t> encrypted_hmac_value;

    friend bool operator==(const DataIntegrity&, const DataIntegrity&) = default;
};

// How the password becomes the key that unwraps the package key.
struct PasswordKeyEncryptor {
    CipherParams params;
    std::uint32_t spin_count = 0;
    std::vector<std::uint8_t> encrypted_verifier_hash_input;
    std::vector<std::uint8_t> encrypted_verifier_hash_value;
    std::vector<std::uint8_t> encrypted_key_value;

    friend bool operator==(const PasswordKeyEncryptor&, const PasswordKeyEncryptor&) = default;
};

struct AgileEncryptionInfo {
    CipherParams key_data;
    DataIntegrity data_integrity;
    std::optional<PasswordKeyEncryptor> password_key_encryptor;

    friend bool operator==(const AgileEncryptionInfo&, const AgileEncryptionInfo&) = default;
};

// Reads a whole "/EncryptionInfo" stream: the 8-byte header (version 4.4 and four reserved
// bytes) and the XML descriptor after it. Gives EncryptionVersion, EncryptionHeader,
// EncryptionHeaderXml or EncryptionHeaderValue. The values are not checked here.
std::expected<AgileEncryptionInfo, OffcryptoError> parse_encryption_info(
    std::span<const std::uint8_t> encryption_info);

// ---- Parameter check ---------------------------------------------------------------------------

enum class HashAlgorithm : std::uint8_t { Sha1, Sha256, Sha384, Sha512 };

// The number of bytes the hash produces (20, 32, 48, 64).
std::size_t hash_output_size(HashAlgorithm hash) noexcept;

// Checks that the parameters describe AES-CBC with an accepted hash and a consistent hash size
// and salt, and gives the hash to use.
std::expected<HashAlgorithm, OffcryptoError> check_cipher_params(const CipherParams& params);

// ---- Decryption --------------------------------------------------------------------------------

// Decrypts an agile-encrypted file (the bytes of the whole compound file) with the password
// (UTF-8) into the plain package bytes. The result wipes itself when released. A large package
// is decrypted on a second thread while the HMAC over it is checked.
std::expected<UnfilledSecretBytes, OffcryptoError> decrypt_office_package(
    std::span<const std::uint8_t> file, std::string_view password);

}  // namespace quillnest
