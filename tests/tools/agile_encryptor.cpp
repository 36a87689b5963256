/*
 * Turns a plain package into the two streams of an agile-encrypted file and wraps them in an OLE2
 * compound file. encrypt_agile draws every salt, key and verifier input from one seeded generator,
 * encrypts the package in 4,096-byte segments under the package key, takes the HMAC of the
 * finished EncryptedPackage stream, then derives block keys from the spun password hash to encrypt
 * the verifier and the package key. The descriptor XML is built from ordered attribute lists that
 * the options may override. make_compound_file writes named streams through libgsf to a temporary
 * file and reads the bytes back.
 */
#include "agile_encryptor.h"

#include <gsf/gsf.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <random>
#include <stdexcept>

namespace quillnest::testing {

namespace {

// Eight-byte blocks hashed after a salt or the spun password hash; each gives its own derived key
// or IV.
constexpr std::uint8_t kBlockVerifierInput[8] = {0xFE, 0xA7, 0xD2, 0x76, 0x3B, 0x4B, 0x9E, 0x79};
constexpr std::uint8_t kBlockVerifierValue[8] = {0xD7, 0xAA, 0x0F, 0x6D, 0x30, 0x61, 0x34, 0x4E};
constexpr std::uint8_t kBlockKeyValue[8] = {0x14, 0x6E, 0x0B, 0xE7, 0xAB, 0xAC, 0xD0, 0xD6};
constexpr std::uint8_t kBlockHmacKey[8] = {0x5F, 0xB2, 0xAD, 0x01, 0x0C, 0xB9, 0xE1, 0xF6};
constexpr std::uint8_t kBlockHmacValue[8] = {0xA0, 0x67, 0x7F, 0x02, 0xB2, 0x2C, 0x84, 0x33};

// Covers every HashAlgorithm value, so the throw is reached only by a value outside the enum.
const EVP_MD* md(HashAlgorithm hash) {
    switch (hash) {
        case HashAlgorithm::Sha1:
            return EVP_sha1();
        case HashAlgorithm::Sha256:
            return EVP_sha256();
        case HashAlgorithm::Sha384:
            return EVP_sha384();
        case HashAlgorithm::Sha512:
            return EVP_sha512();
    }
    throw std::logic_error("hash");
}

const char* hash_name(HashAlgorithm hash) {
    switch (hash) {
        case HashAlgorithm::Sha1:
            return "SHA1";
        case HashAlgorithm::Sha256:
            return "SHA256";
        case HashAlgorithm::Sha384:
            return "SHA384";
        case HashAlgorithm::Sha512:
            return "SHA512";
    }
    throw std::logic_error("hash");
}

ByteVector concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    ByteVector out;
    for (auto part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The output length is the digest's own size, e.g. 64 bytes for SHA-512; the parts are hashed as
// one concatenation.
ByteVector digest(HashAlgorithm hash, std::initializer_list<std::span<const std::uint8_t>> parts) {
    ByteVector data = concat(parts);
    ByteVector out(EVP_MD_get_size(md(hash)));
    if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, md(hash), nullptr) != 1) {
        throw std::runtime_error("digest");
    }
    return out;
}

// Truncates or pads with 0x36: a 64-byte SHA-512 digest fitted to 16 keeps its first 16 bytes, a
// 20-byte SHA-1 digest fitted to 32 gains twelve 0x36 bytes.
ByteVector fit(ByteVector data, std::size_t n) {
    data.resize(n, 0x36);
    return data;
}

// Little-endian: 1 becomes 01 00 00 00.
ByteVector le32(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

// AES-CBC over data zero-padded to whole blocks.
ByteVector aes_encrypt(const ByteVector& key, const ByteVector& iv, ByteVector data) {
    // OpenSSL padding is turned off below, so the input must be whole blocks: 1,808 bytes stay
    // 1,808, 1,810 become 1,824. Because of that, EncryptUpdate alone writes every block and no
    // final call is needed.
    data.resize((data.size() + 15) / 16 * 16, 0);
    // Only 16 and 24 bytes pick AES-128 and AES-192; any other key length uses AES-256.
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                               : key.size() == 24 ? EVP_aes_192_cbc()
                                                  : EVP_aes_256_cbc();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ByteVector out(data.size());
    int n = 0;
    bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), int(data.size())) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("aes");
    return out;
}

std::string base64(const ByteVector& bytes) {
    // Four characters per started group of three bytes, plus one for the NUL EncodeBlock writes:
    // 16 bytes give room for 25, EncodeBlock returns 24 and the resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                            int(bytes.size()));
    out.resize(n);
    return out;
}

ByteVector utf16le(const std::string& ascii_or_utf8) {
    // Tests use ASCII passwords and a few BMP letters; decode UTF-8 to BMP code points.
    ByteVector out;
    // The lead byte picks the sequence length, and each code point is written as two little-endian
    // bytes: "é" (C3 A9) gives 0xC0 | 0x29 = 0xE9, written E9 00.
    for (std::size_t i = 0; i < ascii_or_utf8.size();) {
        unsigned char c = ascii_or_utf8[i];
        std::uint32_t code = c;
        if (c >= 0xE0) {
            code = ((c & 0x0F) << 12) | ((ascii_or_utf8[i + 1] & 0x3F) << 6) |
                   (ascii_or_utf8[i + 2] & 0x3F);
            i += 3;
        } else if (c >= 0xC0) {
            code = ((c & 0x1F) << 6) | (ascii_or_utf8[i + 1] & 0x3F);
            i += 2;
        } else {
            ++i;
        }
        out.push_back(std::uint8_t(code));
        out.push_back(std::uint8_t(code >> 8));
    }
    return out;
}

// Each byte is the low 8 bits of one 64-bit draw, so every value depends on how many bytes were
// drawn before it; reordering the bytes() calls in encrypt_agile changes every fixture made from a
// given seed.
struct Random {
    std::mt19937_64 engine;
    ByteVector bytes(std::size_t n) {
        ByteVector out(n);
        for (auto& b : out)
            b = std::uint8_t(engine());
        return out;
    }
};

// Attributes in a fixed order; overrides replace a value or add a new attribute.
std::string attributes(std::vector<std::pair<std::string, std::string>> values,
                       const std::map<std::string, std::string>& overrides) {
    // An override replaces every entry of its name in place, keeping the order; names not present
    // are appended in the map's sorted order.
    for (const auto& [name, value] : overrides) {
        bool replaced = false;
        for (auto& [n, v] : values) {
            if (n == name) {
                v = value;
                replaced = true;
            }
        }
        if (!replaced)
            values.emplace_back(name, value);
    }
    std::string out;
    for (const auto& [name, value] : values)
        out += " " + name + "=\"" + value + "\"";
    return out;
}

std::vector<std::pair<std::string, std::string>> cipher_attributes(const AgileSide& side,
                                                                   const ByteVector& salt) {
    return {{"saltSize", std::to_string(salt.size())},
            {"blockSize", "16"},
            {"keyBits", std::to_string(side.key_bits)},
            {"hashSize", std::to_string(hash_output_size(side.hash))},
            {"cipherAlgorithm", "AES"},
            {"cipherChaining", "ChainingModeCBC"},
            {"hashAlgorithm", hash_name(side.hash)},
            {"saltValue", base64(salt)}};
}

}  // namespace

AgileStreams encrypt_agile(std::span<const std::uint8_t> package, const AgileOptions& options) {
    // The draw order fixes the values: key salt, encryptor salt, package key, verifier input, HMAC
    // key.
    Random random{std::mt19937_64(options.seed)};
    const AgileSide& k = options.key_data;
    const AgileSide& e = options.encryptor;
    const ByteVector key_salt = random.bytes(k.salt_size);
    const ByteVector encryptor_salt = random.bytes(e.salt_size);
    const ByteVector package_key = random.bytes(k.key_bits / 8);
    const ByteVector verifier_input = random.bytes(e.salt_size);
    const ByteVector hmac_key = random.bytes(hash_output_size(k.hash));

    // Package: size field, then 4,096-byte segments each with IV Hash(key salt, index).
    AgileStreams out;
    // The size field holds the plain length, 8 bytes little-endian; 10,000 bytes give segments of
    // 4,096, 4,096 and 1,808 and a stream of 10,008 bytes.
    const std::uint64_t size = package.size();
    for (int i = 0; i < 8; ++i)
        out.encrypted_package.push_back(std::uint8_t(size >> (8 * i)));
    for (std::size_t offset = 0, index = 0; offset < package.size(); offset += 4096, ++index) {
        ByteVector segment(package.begin() + offset,
                           package.begin() + std::min(package.size(), offset + 4096));
        // Each segment's IV is the key-data hash of the key salt and the segment index, cut to 16
        // bytes.
        ByteVector iv = fit(digest(k.hash, {key_salt, le32(std::uint32_t(index))}), 16);
        ByteVector encrypted = aes_encrypt(package_key, iv, segment);
        out.encrypted_package.insert(out.encrypted_package.end(), encrypted.begin(),
                                     encrypted.end());
    }

    // Runs before the HMAC, so the integrity data matches whatever the edit leaves.
    if (options.edit_package)
        options.edit_package(out.encrypted_package);

    // Integrity: HMAC over the whole stream, key and value encrypted with the package key.
    ByteVector hmac_value(hash_output_size(k.hash));
    unsigned int hmac_length = 0;
    // The HMAC covers the whole stream, size field included, keyed with the random HMAC key.
    HMAC(md(k.hash), hmac_key.data(), int(hmac_key.size()), out.encrypted_package.data(),
         out.encrypted_package.size(), hmac_value.data(), &hmac_length);
    // Both integrity values use the package key with an IV from the key salt and their own block.
    const ByteVector encrypted_hmac_key =
        aes_encrypt(package_key, fit(digest(k.hash, {key_salt, kBlockHmacKey}), 16), hmac_key);
    const ByteVector encrypted_hmac_value =
        aes_encrypt(package_key, fit(digest(k.hash, {key_salt, kBlockHmacValue}), 16), hmac_value);

    // Password key encryptor: spun password hash, three block keys.
    ByteVector h = digest(e.hash, {encryptor_salt, utf16le(options.password)});
    // h starts as Hash(salt, UTF-16LE password); each round hashes the round number before h. A
    // spin count of 0 leaves the first hash.
    for (std::uint32_t i = 0; i < options.spin_count; ++i)
        h = digest(e.hash, {le32(i), h});
    // The hash is fitted to the key length: a 64-byte SHA-512 hash is cut to 32 bytes for AES-256.
    auto block_key = [&](const std::uint8_t(&block)[8]) {
        return fit(digest(e.hash, {h, block}), e.key_bits / 8);
    };
    // All three values share this IV, the encryptor salt fitted to 16 bytes.
    const ByteVector iv = fit(encryptor_salt, 16);
    const ByteVector encrypted_input =
        aes_encrypt(block_key(kBlockVerifierInput), iv, verifier_input);
    const ByteVector encrypted_value =
        aes_encrypt(block_key(kBlockVerifierValue), iv, digest(e.hash, {verifier_input}));
    const ByteVector encrypted_key = aes_encrypt(block_key(kBlockKeyValue), iv, package_key);

    auto encryptor_attributes = cipher_attributes(e, encryptor_salt);
    // spinCount goes first, before the cipher attributes; the encrypted values follow them.
    encryptor_attributes.insert(encryptor_attributes.begin(),
                                {"spinCount", std::to_string(options.spin_count)});
    encryptor_attributes.emplace_back("encryptedVerifierHashInput", base64(encrypted_input));
    encryptor_attributes.emplace_back("encryptedVerifierHashValue", base64(encrypted_value));
    encryptor_attributes.emplace_back("encryptedKeyValue", base64(encrypted_key));

    std::string& xml = out.descriptor;
    xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
        "<encryption xmlns=\"http://schemas.microsoft.com/office/2006/encryption\" "
        "xmlns:p=\"http://schemas.microsoft.com/office/2006/keyEncryptor/password\" "
        "xmlns:c=\"http://schemas.microsoft.com/office/2006/keyEncryptor/certificate\">";
    xml += "<keyData" + attributes(cipher_attributes(k, key_salt), k.attributes) + "/>";
    xml += "<dataIntegrity encryptedHmacKey=\"" + base64(encrypted_hmac_key) +
           "\" encryptedHmacValue=\"" + base64(encrypted_hmac_value) + "\"/>";
    xml += "<keyEncryptors>";
    // Random bytes only, drawn after every other value, so turning this on leaves the keys and
    // salts of a given seed unchanged.
    if (options.certificate_encryptor) {
        xml +=
            "<keyEncryptor uri=\"http://schemas.microsoft.com/office/2006/keyEncryptor/"
            "certificate\"><c:encryptedKey encryptedKeyValue=\"" +
            base64(random.bytes(256)) + "\" x509Certificate=\"" + base64(random.bytes(48)) +
            "\" certVerifier=\"" + base64(random.bytes(64)) + "\"/></keyEncryptor>";
    }
    if (options.password_encryptor) {
        xml +=
            "<keyEncryptor uri=\"http://schemas.microsoft.com/office/2006/keyEncryptor/"
            "password\"><p:encryptedKey" +
            attributes(encryptor_attributes, e.attributes) + "/></keyEncryptor>";
    }
    xml += "</keyEncryptors></encryption>\r\n";

    // EncryptionInfo is the 8-byte header followed directly by the XML.
    out.encryption_info.assign(options.header.begin(), options.header.end());
    out.encryption_info.insert(out.encryption_info.end(), xml.begin(), xml.end());
    return out;
}

ByteVector make_compound_file(const std::vector<std::pair<std::string, ByteVector>>& streams) {
    // Written to an unnamed temporary file: libgsf's memory output grows its buffer in small
    // steps, which makes a 60 MiB file take minutes under AddressSanitizer.
    FILE* file = std::tmpfile();
    if (file == nullptr)
        throw std::runtime_error("tmpfile");
    GsfOutput* output = gsf_output_stdio_new_FILE("compound-file", file, TRUE);
    GsfOutfile* root = gsf_outfile_msole_new(output);
    // Keyed by the whole prefix, so a storage named alike under two parents stays two storages:
    // "a/b/c" makes "a/" and "a/b/".
    std::map<std::string, GsfOutfile*> storages;
    for (const auto& [path, bytes] : streams) {
        GsfOutfile* parent = root;
        std::string prefix;
        std::string rest = path;
        for (std::size_t slash; (slash = rest.find('/')) != std::string::npos;) {
            std::string name = rest.substr(0, slash);
            prefix += name + "/";
            rest = rest.substr(slash + 1);
            auto& storage = storages[prefix];
            if (storage == nullptr) {
                storage = GSF_OUTFILE(gsf_outfile_new_child(parent, name.c_str(), TRUE));
            }
            parent = storage;
        }
        // A path ending in '/' leaves nothing after the last slash and so only makes storages.
        if (rest.empty())
            continue;
        GsfOutput* stream = gsf_outfile_new_child(parent, rest.c_str(), FALSE);
        gsf_output_write(stream, bytes.size(), bytes.data());
        gsf_output_close(stream);
        g_object_unref(stream);
    }
    // Storages close innermost first.
    for (auto it = storages.rbegin(); it != storages.rend(); ++it) {
        // A prefix sorts before the longer prefixes that start with it, so reverse order closes
        // "a/b/" before "a/".
        gsf_output_close(GSF_OUTPUT(it->second));
        g_object_unref(it->second);
    }
    gsf_output_close(GSF_OUTPUT(root));
    g_object_unref(root);
    // Closing the OLE2 writer has closed its output; the FILE stays open for reading back.
    const auto size = static_cast<std::size_t>(gsf_output_size(output));
    g_object_unref(output);
    ByteVector out(size);
    // The write position is at the end of the file; reading starts from the first byte.
    std::rewind(file);
    const bool read = std::fread(out.data(), 1, size, file) == size;
    std::fclose(file);
    if (!read)
        throw std::runtime_error("reading the compound file back");
    return out;
}

ByteVector encrypted_file(const AgileStreams& streams) {
    // The compound file holds only these two streams, both at the root.
    return make_compound_file({{"EncryptionInfo", streams.encryption_info},
                               {"EncryptedPackage", streams.encrypted_package}});
}

// Keeps the first 8 bytes, the header, and replaces the XML; encrypt_agile's output always has
// those 8 bytes, since the header array is 8 long.
ByteVector with_descriptor(const AgileStreams& streams, const std::string& descriptor) {
    ByteVector info(streams.encryption_info.begin(), streams.encryption_info.begin() + 8);
    info.insert(info.end(), descriptor.begin(), descriptor.end());
    return make_compound_file(
        {{"EncryptionInfo", info}, {"EncryptedPackage", streams.encrypted_package}});
}

}  // namespace quillnest::testing
