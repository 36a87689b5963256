/*
 * Parses minisign public keys and signatures and verifies a file against them with libsodium. A
 * key or a signature arrives either as the text of its file or as Base64 of that text; the base64
 * forms decode it and hand off to the text parsers, which split lines, check the comment lines and
 * decode each fixed-size record. verify_signature checks the key id, the Ed25519 signature over
 * the file or its BLAKE2b hash, and the global signature over that signature plus the trusted
 * comment. verify_release chains parsing, verification and a check that the trusted comment names
 * exactly the expected version.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/base64.h"

namespace quillnest::update {
namespace {

// The first bytes of each decoded record name the algorithm: the prehashed form signs a hash of
// the file, the legacy one the file itself.
constexpr std::string_view kAlgorithmPrehashed = "ED";
constexpr std::string_view kAlgorithmLegacy = "Ed";
// minisign hashes with BLAKE2b-512 for its prehashed signatures.
constexpr std::size_t kPrehashBytes = crypto_generichash_BYTES_MAX;
// These asserts tie the record sizes declared elsewhere to libsodium's, so the copies below stay
// within both arrays.
static_assert(kPrehashBytes == 64);
static_assert(crypto_sign_PUBLICKEYBYTES == kPublicKeyBytes);
static_assert(crypto_sign_BYTES == kSignatureBytes);

// Splits a file into its lines: "\n" ends a line, a "\r" right before it is dropped, and the
// last line may lack its end. Nothing when there are more than max_lines lines.
std::optional<std::vector<std::string_view>> split_lines(std::string_view text,
                                                         std::size_t max_lines) {
    // Example: "a\r\nb" gives "a" and "b"; "a\nb\n" also gives two lines, since a final "\n" opens
    // no empty line, while "a\n\nb" gives three. Empty text gives no lines, which callers reject
    // by their exact count.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        // Checked before pushing, so the scan stops as soon as one line too many appears, without
        // reading the rest.
        if (lines.size() == max_lines)
            return std::nullopt;
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

bool is_comment_line(std::string_view line, std::string_view prefix, std::size_t max_bytes) {
    // split_lines removes only one trailing "\r", so a "\r" or NUL still inside the line makes it
    // invalid.
    return line.starts_with(prefix) && line.size() <= max_bytes &&
           line.find('\0') == std::string_view::npos && line.find('\r') == std::string_view::npos;
}

// Strict Base64 of exactly `size` bytes.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_exact(std::string_view text) {
    auto bytes = decode_base64(text);
    // A decoded length other than N is rejected, so the fixed offsets used on the record always
    // fall within it.
    if (!bytes || bytes->size() != N)
        return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<std::string> decode_text(std::string_view base64) {
    auto bytes = decode_base64(base64);
    if (!bytes)
        return std::nullopt;
    return std::string(as_text(*bytes));
}

bool sodium_ready() {
    // sodium_init runs once, on the first call; a failure is remembered, and verify_signature then
    // reports BadSignature.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

std::string_view minisign_failure_text(MinisignFailure failure) {
    switch (failure) {
        case MinisignFailure::MalformedKey:
            return "the update key is not a minisign public key";
        case MinisignFailure::MalformedSignature:
            return "the signature is not a minisign signature";
        case MinisignFailure::UnknownAlgorithm:
            return "the signature uses an unknown algorithm";
        case MinisignFailure::KeyIdMismatch:
            return "the package was signed with another key";
        case MinisignFailure::BadSignature:
            return "the signature does not match the package";
        case MinisignFailure::BadGlobalSignature:
            return "the signature's trusted comment was altered";
        case MinisignFailure::NoSignedVersion:
            return "the signature names no single version";
        case MinisignFailure::VersionMismatch:
            return "the signature names another version";
    }
    return "the signature could not be checked";
}

std::expected<PublicKey, MinisignFailure> parse_public_key(std::string_view file_text) {
    constexpr auto fail = std::unexpected(MinisignFailure::MalformedKey);
    if (file_text.size() > kMaxPublicKeyFileBytes)
        return fail;
    // Exactly two lines: the untrusted comment, then the Base64 record; a third line makes
    // split_lines give nothing.
    auto lines = split_lines(file_text, 2);
    if (!lines || lines->size() != 2)
        return fail;
    if (!is_comment_line((*lines)[0], kUntrustedCommentPrefix, kMaxUntrustedCommentBytes))
        return fail;
    auto record = decode_exact<kPublicKeyRecordBytes>((*lines)[1]);
    if (!record)
        return fail;
    // Only the legacy name is accepted in a key record; the key is then used for signatures of
    // either algorithm.
    if (as_text(std::span(*record).first(kAlgorithmBytes)) != kAlgorithmLegacy)
        return std::unexpected(MinisignFailure::UnknownAlgorithm);
    PublicKey key;
    // The record holds the algorithm name, then the key id, then the public key, back to back.
    std::copy_n(record->begin() + kAlgorithmBytes, kKeyIdBytes, key.key_id.begin());
    std::copy_n(record->begin() + kAlgorithmBytes + kKeyIdBytes, kPublicKeyBytes, key.key.begin());
    return key;
}

std::expected<PublicKey, MinisignFailure> parse_public_key_base64(std::string_view base64) {
    // Base64 of n bytes takes 4*ceil(n/3) characters, at most 4n/3+4: for n = 100 that is 136
    // against a bound of 137, so the cap rejects only text that could not decode to an acceptable
    // file.
    if (base64.size() > kMaxPublicKeyFileBytes * 4 / 3 + 4)
        return std::unexpected(MinisignFailure::MalformedKey);
    auto text = decode_text(base64);
    if (!text)
        return std::unexpected(MinisignFailure::MalformedKey);
    return parse_public_key(*text);
}

std::expected<Signature, MinisignFailure> parse_signature(std::string_view file_text) {
    constexpr auto fail = std::unexpected(MinisignFailure::MalformedSignature);
    if (file_text.size() > kMaxSignatureFileBytes)
        return fail;
    // Four lines in order: untrusted comment, signature record, trusted comment, global signature.
    auto lines = split_lines(file_text, 4);
    if (!lines || lines->size() != 4)
        return fail;
    const auto& line = *lines;
    if (!is_comment_line(line[0], kUntrustedCommentPrefix, kMaxUntrustedCommentBytes))
        return fail;
    auto record = decode_exact<kSignatureRecordBytes>(line[1]);
    if (!record)
        return fail;
    if (!is_comment_line(line[2], kTrustedCommentPrefix, kMaxTrustedCommentBytes))
        return fail;
    auto global = decode_exact<kSignatureBytes>(line[3]);
    if (!global)
        return fail;

    Signature signature;
    std::string_view algorithm = as_text(std::span(*record).first(kAlgorithmBytes));
    if (algorithm == kAlgorithmPrehashed) {
        signature.algorithm = SignatureAlgorithm::Prehashed;
    } else if (algorithm == kAlgorithmLegacy) {
        signature.algorithm = SignatureAlgorithm::Legacy;
    } else {
        return std::unexpected(MinisignFailure::UnknownAlgorithm);
    }
    std::copy_n(record->begin() + kAlgorithmBytes, kKeyIdBytes, signature.key_id.begin());
    std::copy_n(record->begin() + kAlgorithmBytes + kKeyIdBytes, kSignatureBytes,
                signature.signature.begin());
    // The prefix is dropped; the rest is the text the global signature covers, together with the
    // file signature.
    signature.trusted_comment = std::string(line[2].substr(kTrustedCommentPrefix.size()));
    signature.global_signature = *global;
    return signature;
}

std::expected<Signature, MinisignFailure> parse_signature_base64(std::string_view base64) {
    if (base64.size() > kMaxSignatureFileBytes * 4 / 3 + 4)
        return std::unexpected(MinisignFailure::MalformedSignature);
    auto text = decode_text(base64);
    if (!text)
        return std::unexpected(MinisignFailure::MalformedSignature);
    return parse_signature(*text);
}

std::expected<void, MinisignFailure> verify_signature(std::span<const std::uint8_t> file,
                                                      const Signature& signature,
                                                      const PublicKey& key) {
    if (!sodium_ready())
        return std::unexpected(MinisignFailure::BadSignature);

    // 1. Algorithm: parse_signature admits only minisign's two, parse_public_key only "Ed".
    const bool prehashed = signature.algorithm == SignatureAlgorithm::Prehashed;
    // 2. Key id.
    if (signature.key_id != key.key_id)
        return std::unexpected(MinisignFailure::KeyIdMismatch);
    std::array<std::uint8_t, kPrehashBytes> prehash{};
    std::span<const std::uint8_t> signed_bytes = file;
    if (prehashed) {
        // Unkeyed BLAKE2b with a 64-byte output over the whole file; for the prehashed algorithm
        // the signature covers these 64 bytes instead of the file.
        crypto_generichash(prehash.data(), prehash.size(), file.data(), file.size(), nullptr, 0);
        signed_bytes = prehash;
    }
    // 3. Signature over the file (or its hash).
    if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes.data(),
                                    signed_bytes.size(), key.key.data()) != 0)
        return std::unexpected(MinisignFailure::BadSignature);
    // 4. Global signature over the signature and the trusted comment.
    std::vector<std::uint8_t> global_message(signature.signature.begin(),
                                             signature.signature.end());
    // The message is the file signature's bytes followed directly by the trusted comment text,
    // with no separator.
    global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    // A failure here means the file signature held but its trusted comment, and with it the
    // version it names, was changed.
    if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                    global_message.size(), key.key.data()) != 0)
        return std::unexpected(MinisignFailure::BadGlobalSignature);
    return {};
}

std::expected<std::string_view, MinisignFailure> signed_version(std::string_view trusted_comment) {
    // Fields are separated by tabs, and each field that starts with kSignedVersionField gives a
    // version. Two such fields fail even when they agree, and so does one with nothing after the
    // prefix.
    std::optional<std::string_view> version;
    while (true) {
        std::size_t tab = trusted_comment.find('\t');
        std::string_view field = trusted_comment.substr(0, tab);
        if (field.starts_with(kSignedVersionField)) {
            if (version)
                return std::unexpected(MinisignFailure::NoSignedVersion);
            version = field.substr(kSignedVersionField.size());
        }
        if (tab == std::string_view::npos)
            break;
        trusted_comment.remove_prefix(tab + 1);
    }
    if (!version || version->empty())
        return std::unexpected(MinisignFailure::NoSignedVersion);
    return *version;
}

std::expected<void, MinisignFailure> verify_release(std::span<const std::uint8_t> file,
                                                    std::string_view signature_base64,
                                                    const PublicKey& key,
                                                    std::string_view release_version) {
    auto signature = parse_signature_base64(signature_base64);
    if (!signature)
        return std::unexpected(signature.error());
    if (auto verified = verify_signature(file, *signature, key); !verified)
        return verified;
    // The version is read only after verify_signature has checked the global signature, so it
    // comes from an authenticated trusted comment.
    auto version = signed_version(signature->trusted_comment);
    if (!version)
        return std::unexpected(version.error());
    // Compared byte for byte with the expected version text, with no semantic-version
    // normalization.
    if (*version != release_version)
        return std::unexpected(MinisignFailure::VersionMismatch);
    return {};
}

std::string key_id_hex(const KeyId& key_id) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    // Bytes are written from the last to the first, two uppercase digits each: a key id whose
    // first byte is 0x01 and last byte 0xAB gives a string that starts with "AB" and ends with
    // "01".
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
        hex.push_back(kDigits[*it >> 4]);
        hex.push_back(kDigits[*it & 0x0F]);
    }
    return hex;
}

}  // namespace quillnest::update
