#include "offcrypto/offcrypto.h"

#include "offcrypto/compound_file.h"

namespace quillnest {

using Reason = OffcryptoError::Reason;

// ---- Errors ------------------------------------------------------------------------------------

OffcryptoError::Kind OffcryptoError::kind() const noexcept {
    switch (reason_) {
        case Reason::WrongPassword:
            return Kind::WrongPassword;
        case Reason::EncryptionVersion:
        case Reason::CipherNotAes:
        case Reason::CipherModeNotCbc:
        case Reason::KeySize:
        case Reason::HashAlgorithm:
        case Reason::CertificateOnly:
            return Kind::Unsupported;
        default:
            return Kind::Corrupt;
    }
}

std::string_view OffcryptoError::text() const noexcept {
    switch (reason_) {
        case Reason::Container: return "container";
        case Reason::MissingStream: return "missing stream";
        case Reason::UnreadableStream: return "unreadable stream";
        case Reason::StreamTooLarge: return "stream too large";
        case Reason::EncryptionVersion: return "encryption version";
        case Reason::EncryptionHeader: return "encryption header";
        case Reason::EncryptionHeaderXml: return "encryption header XML";
        case Reason::EncryptionHeaderValue: return "encryption header value";
        case Reason::CipherNotAes: return "cipher other than AES";
        case Reason::CipherModeNotCbc: return "cipher mode other than CBC";
        case Reason::KeySize: return "key size";
        case Reason::HashAlgorithm: return "hash algorithm";
        case Reason::InconsistentParameters: return "inconsistent parameters";
        case Reason::CertificateOnly: return "certificate-only encryption";
        case Reason::SpinCount: return "spin count";
        case Reason::CipherParameters: return "cipher parameters";
        case Reason::Verifier: return "verifier";
        case Reason::WrongPassword: return "";
        case Reason::Key: return "key";
        case Reason::IntegrityData: return "integrity data";
        case Reason::IntegrityCheckFailed: return "integrity check failed";
        case Reason::Package: return "package";
        case Reason::PackageSize: return "package size";
    }
    return "";
}

// ---- Classification ----------------------------------------------------------------------------

namespace {

constexpr std::size_t kVersionHeaderSize = 8;

std::uint16_t read_u16le(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// What the EncryptionInfo version (major.minor) says about the encryption.
CompoundFileKind classify_version(std::uint16_t major, std::uint16_t minor) {
    if (major == 4) {
        switch (minor) {
            case 4: return CompoundFileKind::agile_encrypted();
            case 2: return CompoundFileKind::unsupported_encryption(kStandardEncryption);
            case 3: return CompoundFileKind::unsupported_encryption(kExtensibleEncryption);
            default: return CompoundFileKind::unsupported_encryption(kUnknownEncryptionVersion);
        }
    }
    if ((major == 2 || major == 3) && minor == 2) {
        return CompoundFileKind::unsupported_encryption(kStandardEncryption);
    }
    if (major == 3 && minor == 3) {
        return CompoundFileKind::unsupported_encryption(kExtensibleEncryption);
    }
    return CompoundFileKind::unsupported_encryption(kUnknownEncryptionVersion);
}

}  // namespace

CompoundFileKind classify_compound_file(std::span<const std::uint8_t> bytes) {
    auto file = CompoundFile::open(bytes);
    if (!file) return CompoundFileKind::not_compound_file();

    if (file->has_stream("/EncryptionInfo") && file->has_stream("/EncryptedPackage")) {
        auto info = read_compound_stream(*file, "/EncryptionInfo", kEncryptionInfoCap);
        if (!info || info->size() < kVersionHeaderSize) {
            return CompoundFileKind::unsupported_encryption(kUnreadableEncryptionHeader);
        }
        return classify_version(read_u16le(info->data()), read_u16le(info->data() + 2));
    }
    if (file->has_stream("/Workbook") || file->has_stream("/Book")) {
        return CompoundFileKind::legacy_workbook();
    }
    return CompoundFileKind::not_compound_file();
}

// ---- Parameter check ---------------------------------------------------------------------------

std::size_t hash_output_size(HashAlgorithm hash) noexcept {
    switch (hash) {
        case HashAlgorithm::Sha1: return 20;
        case HashAlgorithm::Sha256: return 32;
        case HashAlgorithm::Sha384: return 48;
        case HashAlgorithm::Sha512: return 64;
    }
    return 0;
}

namespace {

// The names hashAlgorithm may hold, exactly as written (the SHA-2 names only without a hyphen).
std::optional<HashAlgorithm> hash_by_name(std::string_view name) {
    if (name == "SHA-1" || name == "SHA1") return HashAlgorithm::Sha1;
    if (name == "SHA256") return HashAlgorithm::Sha256;
    if (name == "SHA384") return HashAlgorithm::Sha384;
    if (name == "SHA512") return HashAlgorithm::Sha512;
    return std::nullopt;
}

constexpr std::uint32_t kAesBlockSize = 16;

}  // namespace

std::expected<HashAlgorithm, OffcryptoError> check_cipher_params(const CipherParams& params) {
    if (params.cipherAlgorithm != "AES") return std::unexpected(Reason::CipherNotAes);
    if (params.cipherChaining != "ChainingModeCBC") {
        return std::unexpected(Reason::CipherModeNotCbc);
    }
    const bool key_bits_ok =
        params.keyBits == 128 || params.keyBits == 192 || params.keyBits == 256;
    if (!key_bits_ok || params.blockSize != kAesBlockSize) return std::unexpected(Reason::KeySize);
    auto hash = hash_by_name(params.hashAlgorithm);
    if (!hash) return std::unexpected(Reason::HashAlgorithm);
    if (params.hashSize != hash_output_size(*hash) || params.salt.size() < kMinSaltSize ||
        params.salt.size() > kMaxSaltSize) {
        return std::unexpected(Reason::InconsistentParameters);
    }
    return *hash;
}

// ---- Descriptor and decryption -----------------------------------------------------------------

std::expected<AgileEncryptionInfo, OffcryptoError> parse_encryption_info(
    std::span<const std::uint8_t> encryption_info) {
    if (encryption_info.size() < kVersionHeaderSize) {
        return std::unexpected(Reason::EncryptionVersion);
    }
    return std::unexpected(Reason::EncryptionHeaderXml);
}

std::expected<SecretBytes, OffcryptoError> decrypt_office_package(
    std::span<const std::uint8_t> file, std::string_view /*password*/) {
    auto compound = CompoundFile::open(file);
    if (!compound) return std::unexpected(Reason::Container);
    return std::unexpected(Reason::EncryptionVersion);
}

}  // namespace quillnest
