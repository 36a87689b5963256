#pragma once

// Helpers the vault tests share: the lowest costs, entries, and a way to look inside and
// rewrite a sealed file without going through the code under test.

#include <sodium.h>

#include <string>
#include <string_view>

#include "common/json.h"
#include "vault/vault_file.h"

namespace quillnest::testing {

// The lowest costs the format allows: every test uses them unless cost is what it tests.
inline constexpr KdfParams kTestKdf = kMinKdf;
inline constexpr std::string_view kTestPassword = "correct horse battery";

inline VaultEntry make_entry(std::string_view id, std::string_view title,
                             std::string_view password = "hunter2") {
    VaultEntry entry;
    entry.id = id;
    entry.title = title;
    entry.websites = {SecretString("example.com"), SecretString("https://login.example.com")};
    entry.username = "ann@example.com";
    entry.password = password;
    entry.notes = "line one\nline \"two\"";
    entry.created = "2026-03-01T09:05:07Z";
    entry.modified = "2026-03-02T10:00:00Z";
    return entry;
}

inline json::Json file_json(const FileBytes& bytes) {
    return *json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

inline FileBytes file_bytes(const json::Json& value) {
    auto text = *json::dump_pretty(value);
    return FileBytes(text.begin(), text.end());
}

inline FileBytes text_bytes(std::string_view text) { return FileBytes(text.begin(), text.end()); }

inline std::string base64(const std::uint8_t* data, std::size_t size) {
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();
    return text;
}

inline std::vector<std::uint8_t> unbase64(std::string_view text) {
    std::vector<std::uint8_t> out(text.size());
    std::size_t length = 0;
    sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(length);
    return out;
}

inline std::string text_member(const json::Json& object, const char* key) {
    return std::string(object.at(key).get_ref<const json::Json::string_t&>());
}

inline SecretBytes payload_aad_of(const UnlockedVault& vault) {
    SecretBytes aad = vault_header_aad(vault.salt, vault.kdf);
    for (char c : std::string_view("payload")) aad.push_back(static_cast<std::uint8_t>(c));
    aad.insert(aad.end(), vault.key_wrap_nonce.begin(), vault.key_wrap_nonce.end());
    return aad;
}

// The padded payload text of a sealed file, decrypted here with libsodium directly.
inline std::string decrypt_payload(const FileBytes& bytes, const UnlockedVault& vault) {
    auto file = file_json(bytes);
    auto nonce = unbase64(text_member(file["payload"], "nonce"));
    auto cipher = unbase64(text_member(file["payload"], "ciphertext"));
    auto aad = payload_aad_of(vault);
    std::string plain(cipher.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plain.data()), &length, nullptr, cipher.data(),
            cipher.size(), aad.data(), aad.size(), nonce.data(), vault.data_key.data()) != 0) {
        return "<does not decrypt>";
    }
    return plain;
}

// The sealed file with its payload replaced by the given plaintext, properly encrypted: for
// payloads our writer would never produce.
inline FileBytes with_payload(const FileBytes& bytes, const UnlockedVault& vault,
                              std::string_view plaintext) {
    auto file = file_json(bytes);
    auto nonce = unbase64(text_member(file["payload"], "nonce"));
    auto aad = payload_aad_of(vault);
    std::vector<std::uint8_t> cipher(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        cipher.data(), &length, reinterpret_cast<const unsigned char*>(plaintext.data()),
        plaintext.size(), aad.data(), aad.size(), nullptr, nonce.data(), vault.data_key.data());
    file["payload"]["ciphertext"] = base64(cipher.data(), cipher.size());
    return file_bytes(file);
}

}  // namespace quillnest::testing
