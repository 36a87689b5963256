#pragma once

// A small ECMA-376 agile encryptor for tests: it makes the encrypted compound files that no
// real program writes on request (other hashes, key sizes, salt lengths, spin counts, odd
// descriptors, tampered streams). It is the mirror image of the decryptor, written separately
// from it on OpenSSL and libgsf's OLE2 writer; its output was checked once against
// python3-msoffcrypto-tool (see tests/data/MANIFEST.md).

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "offcrypto/offcrypto.h"

namespace quillnest::testing {

using ByteVector = std::vector<std::uint8_t>;

// One side of the encryption: the package key (keyData) or the password key encryptor.
struct AgileSide {
    HashAlgorithm hash = HashAlgorithm::Sha512;
    std::uint32_t key_bits = 256;
    std::size_t salt_size = 16;
    // Attributes written in place of (or beside) the computed ones, e.g. {"spinCount", "abc"}.
    std::map<std::string, std::string> attributes;
};

struct AgileOptions {
    std::string password;
    std::uint32_t spin_count = 100'000;
    AgileSide key_data;
    AgileSide encryptor;
    // Where the key encryptors are: a password one, a certificate one, or both.
    bool password_encryptor = true;
    bool certificate_encryptor = false;
    // The first 8 bytes of EncryptionInfo (version 4.4 and Excel's reserved flags 0x40).
    std::array<std::uint8_t, 8> header = {0x04, 0x00, 0x04, 0x00, 0x40, 0x00, 0x00, 0x00};
    // Changes the EncryptedPackage stream (size field and segments) before its HMAC is computed,
    // so a test can make a package whose integrity data is right but whose content is not.
    std::function<void(ByteVector&)> edit_package;
    // Salts, keys and verifier input come from this seed, so a fixture is reproducible.
    std::uint64_t seed = 1;
};

struct AgileStreams {
    ByteVector encryption_info;    // header + descriptor
    std::string descriptor;        // the XML alone, for tests that rewrite it
    ByteVector encrypted_package;  // size field + segments
};

AgileStreams encrypt_agile(std::span<const std::uint8_t> package, const AgileOptions& options);

// An OLE2 compound file holding the given streams; a name with '/' makes storages on the way,
// a name ending in '/' is an empty storage.
ByteVector make_compound_file(const std::vector<std::pair<std::string, ByteVector>>& streams);

// EncryptionInfo (header + descriptor) and EncryptedPackage wrapped in a compound file.
ByteVector encrypted_file(const AgileStreams& streams);
ByteVector with_descriptor(const AgileStreams& streams, const std::string& descriptor);

}  // namespace quillnest::testing
