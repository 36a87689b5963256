#pragma once

// Minisign public keys and signatures, read and checked on libsodium.
//
// A public-key file is an untrusted comment line and the Base64 of "Ed" + key id (8 bytes) +
// Ed25519 public key (32 bytes). A signature file is four lines: an untrusted comment, the
// Base64 of algorithm (2 bytes) + key id + signature (64 bytes), "trusted comment: " + text, and
// the Base64 of the global signature (64 bytes) over the signature followed by that text. The
// algorithm "ED" signs the BLAKE2b-512 hash of the file (minisign's default), "Ed" the file
// itself (its legacy form).
//
// verify_signature runs minisign's four checks in order: algorithm, key id, signature, global
// signature. Only a passed check makes the trusted comment trustworthy; the release version is
// read from it afterwards (signed_version).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace quillnest::update {

inline constexpr std::size_t kKeyIdBytes = 8;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kAlgorithmBytes = 2;
// Algorithm + key id + public key, and algorithm + key id + signature, as the files hold them.
inline constexpr std::size_t kPublicKeyRecordBytes =
    kAlgorithmBytes + kKeyIdBytes + kPublicKeyBytes;
inline constexpr std::size_t kSignatureRecordBytes =
    kAlgorithmBytes + kKeyIdBytes + kSignatureBytes;

// minisign's own bounds for the two comment lines, the prefixes included.
inline constexpr std::size_t kMaxUntrustedCommentBytes = 1024;
inline constexpr std::size_t kMaxTrustedCommentBytes = 8192;
// Both comments, both Base64 lines and their line ends fit with room to spare.
inline constexpr std::size_t kMaxSignatureFileBytes = 12 * 1024;
inline constexpr std::size_t kMaxPublicKeyFileBytes = 2 * 1024;

inline constexpr std::string_view kUntrustedCommentPrefix = "untrusted comment: ";
inline constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
// The field of the trusted comment that names the release a package was signed for.
inline constexpr std::string_view kSignedVersionField = "version:";

using KeyId = std::array<std::uint8_t, kKeyIdBytes>;

enum class SignatureAlgorithm : std::uint8_t {
    Prehashed,  // "ED": Ed25519 over BLAKE2b-512 of the file
    Legacy,     // "Ed": Ed25519 over the file
};

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, kPublicKeyBytes> key{};
};

struct Signature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, kSignatureBytes> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, kSignatureBytes> global_signature{};
};

enum class MinisignFailure : std::uint8_t {
    MalformedKey,        // not a minisign public-key file
    MalformedSignature,  // not a minisign signature file
    UnknownAlgorithm,    // the key's or the signature's algorithm is not one of minisign's
    KeyIdMismatch,       // signed with another key
    BadSignature,        // the signature does not match the file
    BadGlobalSignature,  // the trusted comment or the signature was altered
    NoSignedVersion,     // the trusted comment names no version, or more than one
    VersionMismatch,     // it names another version than the release's
};

// A short description for logs and the installer's messages.
std::string_view minisign_failure_text(MinisignFailure failure);

// The key file's text, as `minisign -G` writes it.
std::expected<PublicKey, MinisignFailure> parse_public_key(std::string_view file_text);
// The Base64 of the key file's whole text, the form the build configuration carries.
std::expected<PublicKey, MinisignFailure> parse_public_key_base64(std::string_view base64);

// The signature file's text, as `minisign -S` writes it (line ends "\n" or "\r\n"; the final
// one may be missing).
std::expected<Signature, MinisignFailure> parse_signature(std::string_view file_text);
// The Base64 of the signature file's whole text, the form the release manifest carries.
std::expected<Signature, MinisignFailure> parse_signature_base64(std::string_view base64);

// The four checks. On success the signature's trusted comment is the signer's.
std::expected<void, MinisignFailure> verify_signature(std::span<const std::uint8_t> file,
                                                      const Signature& signature,
                                                      const PublicKey& key);

// The value of the one "version:" field among the trusted comment's tab-separated fields.
std::expected<std::string_view, MinisignFailure> signed_version(std::string_view trusted_comment);

// Parse, verify, then require the signed version to equal the release's, as text.
std::expected<void, MinisignFailure> verify_release(std::span<const std::uint8_t> file,
                                                    std::string_view signature_base64,
                                                    const PublicKey& key,
                                                    std::string_view release_version);

// The key id as minisign prints it: 16 upper-case hex digits, most significant byte first.
std::string key_id_hex(const KeyId& key_id);

}  // namespace quillnest::update
