/*
 * Thin wrappers over OpenSSL's EVP interface for the hashes, HMAC, constant-time comparison and
 * AES-CBC decryption that offcrypto uses. Hasher fetches its digest once and reuses one context
 * for each hash call. AesCbcDecryptor keeps a key schedule set by set_key and decrypts whole
 * blocks under a fresh IV on each call, with padding turned off. Failures come back as false, an
 * empty SecretBytes or an OffcryptoError.
 */
#include "offcrypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace quillnest::offcrypto {

namespace {

const char* openssl_name(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::Sha1:
            return "SHA1";
        case HashAlgorithm::Sha256:
            return "SHA256";
        case HashAlgorithm::Sha384:
            return "SHA384";
        case HashAlgorithm::Sha512:
            return "SHA512";
    }
    // An empty name fetches no digest, so a Hasher built from it has md_ null and every hash
    // returns false.
    return "";
}

}  // namespace

// ---- Hash --------------------------------------------------------------------------------------

Hasher::Hasher(HashAlgorithm algorithm)
    : algorithm_(algorithm),
      md_(EVP_MD_fetch(nullptr, openssl_name(algorithm), nullptr)),
      ctx_(EVP_MD_CTX_new()) {}

Hasher::~Hasher() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
}

// Each call reinitialises the context, so one Hasher can serve many hashes in turn; the parts are
// hashed as if they were concatenated, and out must hold size() bytes.
bool Hasher::hash(std::initializer_list<Bytes> parts, std::uint8_t* out) {
    if (md_ == nullptr || ctx_ == nullptr)
        return false;
    if (EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1)
        return false;
    for (Bytes part : parts) {
        if (EVP_DigestUpdate(ctx_, part.data(), part.size()) != 1)
            return false;
    }
    return EVP_DigestFinal_ex(ctx_, out, nullptr) == 1;
}

// On failure the result is empty rather than size() bytes long, which is how a caller can tell.
SecretBytes Hasher::hash(std::initializer_list<Bytes> parts) {
    SecretBytes out(size());
    if (!hash(parts, out.data()))
        return {};
    return out;
}

// ---- HMAC --------------------------------------------------------------------------------------

SecretBytes hmac(HashAlgorithm algorithm, Bytes key, Bytes data) {
    SecretBytes out(hash_output_size(algorithm));
    std::size_t written = 0;
    // Anything short of a full digest is treated as failure and gives an empty result.
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, openssl_name(algorithm), nullptr, key.data(),
                  key.size(), data.data(), data.size(), out.data(), out.size(),
                  &written) == nullptr ||
        written != out.size()) {
        return {};
    }
    return out;
}

bool equal_in_constant_time(Bytes a, Bytes b) noexcept {
    // A length mismatch returns at once; only the comparison of equal-length contents takes the
    // same time whatever the bytes are.
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- AES-CBC -----------------------------------------------------------------------------------

AesCbcDecryptor::~AesCbcDecryptor() {
    EVP_CIPHER_CTX_free(ctx_);  // wipes the key schedule
    EVP_CIPHER_free(cipher_);
}

std::expected<void, OffcryptoError> AesCbcDecryptor::set_key(Bytes key) {
    const char* name = nullptr;
    // The key length picks the cipher: 16 bytes gives AES-128, 24 gives AES-192 and 32 gives
    // AES-256; any other length gives KeySize.
    switch (key.size()) {
        case 16:
            name = "AES-128-CBC";
            break;
        case 24:
            name = "AES-192-CBC";
            break;
        case 32:
            name = "AES-256-CBC";
            break;
        default:
            return std::unexpected(OffcryptoError::Reason::KeySize);
    }
    // A second set_key replaces the cipher but reuses the context.
    EVP_CIPHER_free(cipher_);
    cipher_ = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (ctx_ == nullptr)
        ctx_ = EVP_CIPHER_CTX_new();
    // No IV is given here; each decrypt call supplies its own.
    if (cipher_ == nullptr || ctx_ == nullptr ||
        EVP_DecryptInit_ex2(ctx_, cipher_, key.data(), nullptr, nullptr) != 1) {
        return std::unexpected(OffcryptoError::Reason::CipherParameters);
    }
    return {};
}

std::expected<std::size_t, OffcryptoError> AesCbcDecryptor::decrypt(Bytes iv, Bytes data,
                                                                    std::uint8_t* out) {
    if (iv.size() != kAesBlock)
        return std::unexpected(OffcryptoError::Reason::CipherParameters);
    const std::size_t length = whole_blocks(data.size());
    // Zero whole blocks returns 0 without touching the context.
    if (length == 0)
        return 0;
    // A new IV on the existing key schedule; with padding off, every whole block comes out at
    // once and nothing is held back for a final call.
    int written = 0;
    // ctx_ is still null if set_key was never called or could not create a context.
    if (ctx_ == nullptr || EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, iv.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1 ||
        EVP_DecryptUpdate(ctx_, out, &written, data.data(), static_cast<int>(length)) != 1 ||
        static_cast<std::size_t>(written) != length) {
        return std::unexpected(OffcryptoError::Reason::CipherParameters);
    }
    return length;
}

std::expected<SecretBytes, OffcryptoError> AesCbcDecryptor::decrypt(Bytes iv, Bytes data) {
    // The buffer is sized by the same whole_blocks value that the pointer overload decrypts, so
    // the output fits exactly.
    SecretBytes out(whole_blocks(data.size()));
    auto written = decrypt(iv, data, out.data());
    if (!written)
        return std::unexpected(written.error());
    return out;
}

}  // namespace quillnest::offcrypto
