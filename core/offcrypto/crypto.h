#pragma once

// The hash, HMAC and AES-CBC operations of agile decryption, on OpenSSL's EVP interface. Each
// object keeps its OpenSSL context for the whole decryption, so the per-segment work (one hash
// and one AES re-initialisation per 4,096 bytes) does not allocate.
//
// OpenSSL fails these calls only when it runs out of memory or lacks the algorithm; such a
// failure is reported as false / an empty result and the caller stops.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "common/secret.h"
#include "offcrypto/offcrypto.h"

typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace quillnest::offcrypto {

using Bytes = std::span<const std::uint8_t>;

// The hash named by the descriptor, over the concatenation of its arguments.
class Hasher {
  public:
    explicit Hasher(HashAlgorithm algorithm);
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    ~Hasher();

    HashAlgorithm algorithm() const noexcept { return algorithm_; }
    std::size_t size() const noexcept { return hash_output_size(algorithm_); }

    // Writes size() bytes to out.
    bool hash(std::initializer_list<Bytes> parts, std::uint8_t* out);
    // The hash as a new buffer; empty on failure.
    SecretBytes hash(std::initializer_list<Bytes> parts);

  private:
    HashAlgorithm algorithm_;
    EVP_MD* md_;
    EVP_MD_CTX* ctx_;
};

// HMAC with the given hash; empty on failure.
SecretBytes hmac(HashAlgorithm algorithm, Bytes key, Bytes data);

// Compares every byte, whatever the first difference; values of unequal length are unequal.
bool equal_in_constant_time(Bytes a, Bytes b) noexcept;

// AES-CBC decryption without padding removal, with AES-128, -192 or -256 chosen by the key
// length. The key schedule is made once; each decrypt() starts a new chain from its IV.
class AesCbcDecryptor {
  public:
    AesCbcDecryptor() = default;
    AesCbcDecryptor(const AesCbcDecryptor&) = delete;
    AesCbcDecryptor& operator=(const AesCbcDecryptor&) = delete;
    ~AesCbcDecryptor();

    // Sets the key: KeySize unless it is 16, 24 or 32 bytes long.
    std::expected<void, OffcryptoError> set_key(Bytes key);

    // Decrypts the largest multiple of 16 bytes at the start of data into out (which has room
    // for it) and gives the number of bytes written. CipherParameters when the IV is not 16
    // bytes long.
    std::expected<std::size_t, OffcryptoError> decrypt(Bytes iv, Bytes data, std::uint8_t* out);

    // The same into a new buffer.
    std::expected<SecretBytes, OffcryptoError> decrypt(Bytes iv, Bytes data);

  private:
    EVP_CIPHER* cipher_ = nullptr;
    EVP_CIPHER_CTX* ctx_ = nullptr;
};

inline constexpr std::size_t kAesBlock = 16;

// The largest multiple of the AES block size not above n.
constexpr std::size_t whole_blocks(std::size_t n) noexcept {
    return n - n % kAesBlock;
}

}  // namespace quillnest::offcrypto
