#include "offcrypto/offcrypto.h"

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>
#include <thread>

#include "common/utf8.h"
#include "offcrypto/compound_file.h"
#include "offcrypto/crypto.h"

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
        case Reason::Container:
            return "container";
        case Reason::MissingStream:
            return "missing stream";
        case Reason::UnreadableStream:
            return "unreadable stream";
        case Reason::StreamTooLarge:
            return "stream too large";
        case Reason::EncryptionVersion:
            return "encryption version";
        case Reason::EncryptionHeader:
            return "encryption header";
        case Reason::EncryptionHeaderXml:
            return "encryption header XML";
        case Reason::EncryptionHeaderValue:
            return "encryption header value";
        case Reason::CipherNotAes:
            return "cipher other than AES";
        case Reason::CipherModeNotCbc:
            return "cipher mode other than CBC";
        case Reason::KeySize:
            return "key size";
        case Reason::HashAlgorithm:
            return "hash algorithm";
        case Reason::InconsistentParameters:
            return "inconsistent parameters";
        case Reason::CertificateOnly:
            return "certificate-only encryption";
        case Reason::SpinCount:
            return "spin count";
        case Reason::CipherParameters:
            return "cipher parameters";
        case Reason::Verifier:
            return "verifier";
        case Reason::WrongPassword:
            return "";
        case Reason::Key:
            return "key";
        case Reason::IntegrityData:
            return "integrity data";
        case Reason::IntegrityCheckFailed:
            return "integrity check failed";
        case Reason::Package:
            return "package";
        case Reason::PackageSize:
            return "package size";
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
            case 4:
                return CompoundFileKind::agile_encrypted();
            case 2:
                return CompoundFileKind::unsupported_encryption(kStandardEncryption);
            case 3:
                return CompoundFileKind::unsupported_encryption(kExtensibleEncryption);
            default:
                return CompoundFileKind::unsupported_encryption(kUnknownEncryptionVersion);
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
    if (!file)
        return CompoundFileKind::not_compound_file();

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
        case HashAlgorithm::Sha1:
            return 20;
        case HashAlgorithm::Sha256:
            return 32;
        case HashAlgorithm::Sha384:
            return 48;
        case HashAlgorithm::Sha512:
            return 64;
    }
    return 0;
}

namespace {

// The names hashAlgorithm may hold, exactly as written (the SHA-2 names only without a hyphen).
std::optional<HashAlgorithm> hash_by_name(std::string_view name) {
    if (name == "SHA-1" || name == "SHA1")
        return HashAlgorithm::Sha1;
    if (name == "SHA256")
        return HashAlgorithm::Sha256;
    if (name == "SHA384")
        return HashAlgorithm::Sha384;
    if (name == "SHA512")
        return HashAlgorithm::Sha512;
    return std::nullopt;
}

constexpr std::uint32_t kAesBlockSize = 16;

}  // namespace

std::expected<HashAlgorithm, OffcryptoError> check_cipher_params(const CipherParams& params) {
    if (params.cipherAlgorithm != "AES")
        return std::unexpected(Reason::CipherNotAes);
    if (params.cipherChaining != "ChainingModeCBC") {
        return std::unexpected(Reason::CipherModeNotCbc);
    }
    const bool key_bits_ok =
        params.keyBits == 128 || params.keyBits == 192 || params.keyBits == 256;
    if (!key_bits_ok || params.blockSize != kAesBlockSize)
        return std::unexpected(Reason::KeySize);
    auto hash = hash_by_name(params.hashAlgorithm);
    if (!hash)
        return std::unexpected(Reason::HashAlgorithm);
    if (params.hashSize != hash_output_size(*hash) || params.salt.size() < kMinSaltSize ||
        params.salt.size() > kMaxSaltSize) {
        return std::unexpected(Reason::InconsistentParameters);
    }
    return *hash;
}

// ---- Decryption --------------------------------------------------------------------------------

namespace {

using offcrypto::AesCbcDecryptor;
using offcrypto::Bytes;
using offcrypto::Hasher;

// The block keys that MS-OFFCRYPTO assigns to each value derived from the password hash or the
// key data's salt.
constexpr std::uint8_t kVerifierHashInputBlockKey[8] = {0xFE, 0xA7, 0xD2, 0x76,
                                                        0x3B, 0x4B, 0x9E, 0x79};
constexpr std::uint8_t kVerifierHashValueBlockKey[8] = {0xD7, 0xAA, 0x0F, 0x6D,
                                                        0x30, 0x61, 0x34, 0x4E};
constexpr std::uint8_t kKeyValueBlockKey[8] = {0x14, 0x6E, 0x0B, 0xE7, 0xAB, 0xAC, 0xD0, 0xD6};
constexpr std::uint8_t kHmacKeyBlockKey[8] = {0x5F, 0xB2, 0xAD, 0x01, 0x0C, 0xB9, 0xE1, 0xF6};
constexpr std::uint8_t kHmacValueBlockKey[8] = {0xA0, 0x67, 0x7F, 0x02, 0xB2, 0x2C, 0x84, 0x33};

constexpr std::size_t kPackageSizeField = 8;
constexpr std::uint8_t kFitPadding = 0x36;

// Cuts data to n bytes, or pads it with 0x36 up to n.
SecretBytes fit(Bytes data, std::size_t n) {
    SecretBytes out(n, kFitPadding);
    std::copy_n(data.begin(), std::min(n, data.size()), out.begin());
    return out;
}

std::array<std::uint8_t, 4> u32le(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::uint64_t read_u64le(const std::uint8_t* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

// The password as UTF-16LE without terminator. Ill-formed UTF-8 becomes U+FFFD, as a text
// editor would show it.
SecretBytes utf16le(std::string_view text) {
    SecretBytes out;
    out.reserve(text.size() * 2);
    auto put = [&out](std::uint32_t unit) {
        out.push_back(static_cast<std::uint8_t>(unit));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    };
    while (!text.empty()) {
        const utf8::Sequence sequence = utf8::next(text);
        text.remove_prefix(sequence.length);
        const std::uint32_t code = sequence.scalar;
        if (code >= 0x10000) {
            put(0xD800 + ((code - 0x10000) >> 10));
            put(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            put(code);
        }
    }
    return out;
}

// H = Hash(salt, password); then H = Hash(i, H) for every i below the spin count. The hash
// context and buffer are reused: this loop runs up to ten million times.
std::expected<SecretBytes, OffcryptoError> password_hash(Hasher& hasher, Bytes salt,
                                                         std::string_view password,
                                                         std::uint32_t spin_count) {
    const SecretBytes password_bytes = utf16le(password);
    SecretBytes h(hasher.size());
    bool ok = hasher.hash({salt, password_bytes}, h.data());
    for (std::uint32_t i = 0; ok && i < spin_count; ++i) {
        const auto index = u32le(i);
        ok = hasher.hash({index, h}, h.data());
    }
    if (!ok)
        return std::unexpected(Reason::CipherParameters);
    return h;
}

// The AES key derived from the password hash for one block key.
SecretBytes block_key(Hasher& hasher, Bytes h, const std::uint8_t (&block)[8],
                      std::uint32_t key_bits) {
    return fit(hasher.hash({h, block}), key_bits / 8);
}

// Decrypts one value the password key encryptor holds, with the key for its block key.
std::expected<SecretBytes, OffcryptoError> decrypt_with_block_key(Hasher& hasher, Bytes h,
                                                                  const std::uint8_t (&block)[8],
                                                                  const CipherParams& params,
                                                                  Bytes iv, Bytes encrypted) {
    AesCbcDecryptor aes;
    if (auto keyed = aes.set_key(block_key(hasher, h, block, params.keyBits)); !keyed) {
        return std::unexpected(keyed.error());
    }
    return aes.decrypt(iv, encrypted);
}

// Steps from the password to the package key: hash the password, check the verifier, unwrap
// the key value.
std::expected<SecretBytes, OffcryptoError> unwrap_package_key(const PasswordKeyEncryptor& encryptor,
                                                              HashAlgorithm encryptor_hash,
                                                              const CipherParams& key_data,
                                                              std::string_view password) {
    const CipherParams& e = encryptor.params;
    Hasher hasher(encryptor_hash);
    auto h = password_hash(hasher, e.salt, password, encryptor.spin_count);
    if (!h)
        return std::unexpected(h.error());
    const SecretBytes iv = fit(e.salt, e.blockSize);

    auto input = decrypt_with_block_key(hasher, *h, kVerifierHashInputBlockKey, e, iv,
                                        encryptor.encrypted_verifier_hash_input);
    if (!input)
        return std::unexpected(input.error());
    auto value = decrypt_with_block_key(hasher, *h, kVerifierHashValueBlockKey, e, iv,
                                        encryptor.encrypted_verifier_hash_value);
    if (!value)
        return std::unexpected(value.error());
    if (input->size() < e.salt.size() || value->size() < hasher.size()) {
        return std::unexpected(Reason::Verifier);
    }
    const SecretBytes expected = hasher.hash({Bytes(*input).first(e.salt.size())});
    if (expected.empty())
        return std::unexpected(Reason::CipherParameters);
    if (!offcrypto::equal_in_constant_time(expected, Bytes(*value).first(hasher.size()))) {
        return std::unexpected(Reason::WrongPassword);
    }

    auto key =
        decrypt_with_block_key(hasher, *h, kKeyValueBlockKey, e, iv, encryptor.encrypted_key_value);
    if (!key)
        return std::unexpected(key.error());
    const std::size_t key_size = key_data.keyBits / 8;
    if (key->size() < key_size)
        return std::unexpected(Reason::Key);
    key->resize(key_size);
    return key;
}

// Checks the HMAC over the whole EncryptedPackage stream, size field included, before any of
// it is decrypted: a tampered file is reported as damaged and never decrypted.
std::expected<void, OffcryptoError> check_integrity(const DataIntegrity& integrity,
                                                    const CipherParams& k, Hasher& hasher,
                                                    AesCbcDecryptor& package_aes,
                                                    Bytes encrypted_package) {
    const SecretBytes key_iv = fit(hasher.hash({k.salt, kHmacKeyBlockKey}), k.blockSize);
    const SecretBytes value_iv = fit(hasher.hash({k.salt, kHmacValueBlockKey}), k.blockSize);
    auto hmac_key = package_aes.decrypt(key_iv, integrity.encrypted_hmac_key);
    if (!hmac_key)
        return std::unexpected(hmac_key.error());
    auto hmac_value = package_aes.decrypt(value_iv, integrity.encrypted_hmac_value);
    if (!hmac_value)
        return std::unexpected(hmac_value.error());
    const std::size_t n = hasher.size();
    if (hmac_key->size() < n || hmac_value->size() < n) {
        return std::unexpected(Reason::IntegrityData);
    }
    const SecretBytes actual =
        offcrypto::hmac(hasher.algorithm(), Bytes(*hmac_key).first(n), encrypted_package);
    if (actual.empty())
        return std::unexpected(Reason::CipherParameters);
    if (!offcrypto::equal_in_constant_time(actual, Bytes(*hmac_value).first(n))) {
        return std::unexpected(Reason::IntegrityCheckFailed);
    }
    return {};
}

// The package size the stream states, checked against the stream and the cap; the first
// decryption check (Package, PackageSize).
std::expected<std::uint64_t, OffcryptoError> stated_package_size(Bytes encrypted_package) {
    if (encrypted_package.size() < kPackageSizeField)
        return std::unexpected(Reason::Package);
    const std::uint64_t package_size = read_u64le(encrypted_package.data());
    const std::size_t data_size = encrypted_package.size() - kPackageSizeField;
    if (package_size > data_size || package_size > kEncryptedPackageCap) {
        return std::unexpected(Reason::PackageSize);
    }
    return package_size;
}

// Decrypts segments [first, last) of the data after the size field into plain, each at its
// own place: every segment but the last is 4,096 bytes, whole AES blocks. Segment i has its own
// IV, Hash(key salt, i), so the chain restarts at each one; that is what lets ranges of them be
// decrypted on several threads, each with its own hash and cipher contexts. Gives the first
// failure in the range.
std::optional<OffcryptoError> decrypt_segment_range(const CipherParams& k, HashAlgorithm hash,
                                                    Bytes package_key, Bytes data,
                                                    std::uint8_t* plain, std::size_t first,
                                                    std::size_t last) {
    Hasher hasher(hash);
    AesCbcDecryptor aes;
    if (auto keyed = aes.set_key(package_key); !keyed) return keyed.error();
    SecretBytes iv_hash(hasher.size());
    for (std::size_t index = first; index < last; ++index) {
        const std::size_t offset = index * kSegmentSize;
        const Bytes segment = data.subspan(offset, std::min(kSegmentSize, data.size() - offset));
        if (!hasher.hash({k.salt, u32le(static_cast<std::uint32_t>(index))}, iv_hash.data())) {
            return Reason::CipherParameters;
        }
        // The IV is the hash cut to the block size (16; the hash is at least 20 bytes long).
        const Bytes iv = Bytes(iv_hash).first(std::min<std::size_t>(k.blockSize, iv_hash.size()));
        if (auto n = aes.decrypt(iv, segment, plain + offset); !n) return n.error();
    }
    return std::nullopt;
}

std::size_t segment_count(Bytes data) { return (data.size() + kSegmentSize - 1) / kSegmentSize; }

// The decrypted package from a buffer whose segments were all decrypted: the padding after the
// package (plaintext too) is wiped before the buffer shrinks to the package.
std::expected<UnfilledSecretBytes, OffcryptoError> finish_package(UnfilledSecretBytes plain,
                                                                  std::uint64_t package_size) {
    if (plain.size() < package_size) return std::unexpected(Reason::PackageSize);
    secure_wipe(plain.data() + package_size, plain.size() - package_size);
    plain.resize(static_cast<std::size_t>(package_size));
    return plain;
}

// Packages from this size on are decrypted on other threads while the HMAC is computed, one
// thread for each kDecryptPartBytes, at most kMaxDecryptThreads.
constexpr std::size_t kDecryptOnThreadBytes = 1 << 20;
constexpr std::size_t kDecryptPartBytes = 8 << 20;
constexpr std::size_t kMaxDecryptThreads = 3;

}  // namespace

std::expected<UnfilledSecretBytes, OffcryptoError> decrypt_office_package(
    std::span<const std::uint8_t> file, std::string_view password) {
    auto compound = CompoundFile::open(file);
    if (!compound)
        return std::unexpected(Reason::Container);

    auto info_stream = read_compound_stream(*compound, "/EncryptionInfo", kEncryptionInfoCap);
    if (!info_stream)
        return std::unexpected(info_stream.error());
    // Ciphertext: read where it lies rather than copied out.
    auto package_stream =
        CompoundStreamView::open(*compound, "/EncryptedPackage", kEncryptedPackageCap);
    if (!package_stream)
        return std::unexpected(package_stream.error());
    const Bytes package = package_stream->data();

    auto info = parse_encryption_info(*info_stream);
    if (!info)
        return std::unexpected(info.error());

    const CipherParams& k = info->key_data;
    auto key_hash = check_cipher_params(k);
    if (!key_hash)
        return std::unexpected(key_hash.error());
    if (!info->password_key_encryptor)
        return std::unexpected(Reason::CertificateOnly);
    const PasswordKeyEncryptor& encryptor = *info->password_key_encryptor;
    auto encryptor_hash = check_cipher_params(encryptor.params);
    if (!encryptor_hash)
        return std::unexpected(encryptor_hash.error());

    if (encryptor.spin_count == 0 || encryptor.spin_count > kMaxSpinCount) {
        return std::unexpected(Reason::SpinCount);
    }

    auto package_key = unwrap_package_key(encryptor, *encryptor_hash, k, password);
    if (!package_key)
        return std::unexpected(package_key.error());

    Hasher key_hasher(*key_hash);
    AesCbcDecryptor package_aes;
    if (auto keyed = package_aes.set_key(*package_key); !keyed) {
        return std::unexpected(keyed.error());
    }

    // The HMAC over the whole stream must match before any plaintext is used. Decrypting does
    // not depend on it, so a large package is decrypted on other threads meanwhile, into a
    // buffer that is not zero-filled first (every byte kept is written), wipes itself, and is
    // handed out only when the HMAC matched. Either way the integrity check's failure comes
    // first, then the size field's, then the segments', as if each had run alone in turn.
    const auto package_size = stated_package_size(package);
    const Bytes data = package.size() > kPackageSizeField ? package.subspan(kPackageSizeField)
                                                          : Bytes();
    UnfilledSecretBytes plain(package_size ? offcrypto::whole_blocks(data.size()) : 0);
    const std::size_t segments = segment_count(data);
    std::size_t threads = 0;
    if (package_size && package.size() >= kDecryptOnThreadBytes) {
        const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        threads = std::clamp<std::size_t>(data.size() / kDecryptPartBytes, 1,
                                          std::min(kMaxDecryptThreads, cores));
    }
    std::vector<std::optional<OffcryptoError>> failures(std::max<std::size_t>(threads, 1));
    std::vector<std::exception_ptr> exceptions(failures.size());
    std::vector<std::size_t> done_on_this_thread;
    {
        std::vector<std::jthread> decrypting;
        for (std::size_t t = 0; t < threads; ++t) {
            const auto range = [&, t] {
                try {
                    failures[t] = decrypt_segment_range(
                        k, *key_hash, *package_key, data, plain.data(), segments * t / threads,
                        segments * (t + 1) / threads);
                } catch (...) {
                    exceptions[t] = std::current_exception();
                }
            };
            try {
                decrypting.emplace_back(range);
            } catch (const std::system_error&) {
                done_on_this_thread.push_back(t);  // no thread to be had: after the check
            }
        }
        auto intact =
            check_integrity(info->data_integrity, k, key_hasher, package_aes, package);
        for (auto& thread : decrypting) thread.join();
        if (!intact) return std::unexpected(intact.error());
    }
    if (!package_size) return std::unexpected(package_size.error());
    if (threads == 0) {
        failures[0] = decrypt_segment_range(k, *key_hash, *package_key, data, plain.data(), 0,
                                            segments);
    }
    for (std::size_t t : done_on_this_thread) {
        failures[t] = decrypt_segment_range(k, *key_hash, *package_key, data, plain.data(),
                                            segments * t / threads,
                                            segments * (t + 1) / threads);
    }
    for (const auto& exception : exceptions) {
        if (exception) std::rethrow_exception(exception);
    }
    for (const auto& failure : failures) {
        if (failure) return std::unexpected(*failure);
    }
    return finish_package(std::move(plain), *package_size);
}

}  // namespace quillnest
