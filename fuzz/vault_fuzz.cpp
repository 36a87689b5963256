// The vault file reader: parse_vault_file, and unlock_vault after its key derivation.
//
// The first input byte picks the target, the rest is its input:
//   0  a whole vault file: parse_vault_file, then, for a file at the lowest costs whose salt
//      has a cached key, the rest of unlock_vault (key unwrap, payload decryption, payload
//      records) through open_parsed_vault. A file in the layout sealing writes is read by
//      matching that layout; the same bytes with a blank after them go the general way, and
//      both must give the same result;
//   1  decrypted payload text: read_vault_data, the records unlock_vault reads last, against a
//      reference reader built on the strict JSON reader and the record rules: both must accept
//      the same texts and read the same entries;
//   2  the texts of one entry (parts separated by 0xFF): sealed and opened again, they must come
//      back unchanged, or, when one is not UTF-8, sealing must refuse them. This checks the
//      payload writer, which escapes whatever the user typed;
//   3  Base64 text: decode_base64 against libsodium's strict decoder (on ASCII text; beyond
//      it libsodium errs, see compare_base64).
//
// Why not call unlock_vault itself: it runs Argon2id, tens of milliseconds even at the lowest
// costs, so the fuzzer would spend nearly all its time in the key derivation and find little.
// Instead the key-encryption key of the fixture password is derived once per salt, for the
// first few salts seen (the seed vault's among them), and reused; mutated files with another
// salt stop after parsing, which is where the untrusted-input work is. Mutations of the
// ciphertext cannot get past authentication, so target 1 reaches the payload reader directly.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>

#include <sodium.h>

#include "common/base64.h"
#include "common/json.h"
#include "vault/vault_file.h"

namespace {

using quillnest::KdfParams;
using quillnest::SecretBytes;

// The password of the seed vault (tests/data/vault/golden.quillnest).
constexpr std::string_view kPassword = "Golden fixture p\xC3\xA4ssw\xC3\xB6rd";
constexpr std::size_t kMaxCachedSalts = 4;

const SecretBytes* key_for(const quillnest::Salt& salt, const KdfParams& kdf) {
    static std::map<quillnest::Salt, SecretBytes> keys;
    if (kdf != quillnest::kMinKdf) return nullptr;
    if (auto it = keys.find(salt); it != keys.end()) return &it->second;
    if (keys.size() >= kMaxCachedSalts) return nullptr;
    auto key = quillnest::derive_key_encryption_key(kPassword, salt, kdf);
    if (!key) __builtin_trap();  // costs and salt passed the parser
    return &keys.emplace(salt, std::move(*key)).first->second;
}

// A vault at the lowest costs and its key-encryption key, made once: sealing needs no key
// derivation, and opening what was sealed reuses the key.
struct SealingVault {
    quillnest::UnlockedVault vault;
    SecretBytes key_encryption_key;
};

SealingVault& sealing_vault() {
    static SealingVault sealing = [] {
        auto vault = quillnest::create_vault(kPassword, quillnest::kMinKdf);
        if (!vault) __builtin_trap();
        auto key = quillnest::derive_key_encryption_key(kPassword, vault->salt, vault->kdf);
        if (!key) __builtin_trap();
        return SealingVault{std::move(*vault), std::move(*key)};
    }();
    return sealing;
}

// Whether the JSON library (a writer of its own) takes the text as UTF-8.
bool is_utf8(std::string_view text) {
    return quillnest::json::dump_compact(quillnest::json::Json(text)).has_value();
}

void seal_and_open(std::span<const std::uint8_t> input) {
    constexpr std::uint8_t kSeparator = 0xFF;  // never part of UTF-8
    std::array<std::string_view, 4> texts{};
    std::size_t part = 0, start = 0;
    for (std::size_t i = 0; i <= input.size() && part < texts.size(); ++i) {
        if (i == input.size() || input[i] == kSeparator) {
            texts[part++] = std::string_view(reinterpret_cast<const char*>(input.data()) + start,
                                             i - start);
            start = i + 1;
        }
    }
    quillnest::VaultEntry entry;
    entry.id = "1";
    entry.title = texts[0];
    entry.websites = {quillnest::SecretString(texts[1])};
    entry.password = texts[2];
    entry.notes = texts[3];
    entry.created = "2026-03-01T09:05:07Z";
    entry.modified = entry.created;

    SealingVault& sealing = sealing_vault();
    sealing.vault.data.entries = {entry};
    auto sealed = quillnest::seal_vault(sealing.vault);
    bool utf8 = std::all_of(texts.begin(), texts.end(), is_utf8);
    if (sealed.has_value() != utf8) __builtin_trap();
    if (!sealed) return;

    auto parsed = quillnest::parse_vault_file(*sealed);
    if (!parsed) __builtin_trap();
    auto opened = quillnest::open_parsed_vault(std::move(*parsed), sealing.key_encryption_key);
    if (!opened || opened->data.entries.size() != 1) __builtin_trap();
    const quillnest::VaultEntry& back = opened->data.entries[0];
    if (back.title != entry.title || back.websites != entry.websites ||
        back.password != entry.password || back.notes != entry.notes) {
        __builtin_trap();
    }
}

// ---- The reference payload reader: a JSON tree, then the record rules ----------------------

using quillnest::json::Json;

constexpr std::array<quillnest::json::Field, 2> kDataFields{{{"entries", true}, {"saved", false}}};
constexpr std::array<quillnest::json::Field, 8> kEntryFields{{
    {"id", true},
    {"title", true},
    {"websites", false},
    {"username", false},
    {"password", false},
    {"notes", false},
    {"created", true},
    {"modified", true},
}};

std::optional<quillnest::SecretString> text_of(const Json* value, bool optional_field) {
    if (value == nullptr) {
        if (optional_field) return quillnest::SecretString();
        return std::nullopt;
    }
    auto text = quillnest::json::read_string(*value);
    if (!text) return std::nullopt;
    return quillnest::SecretString(*text);
}

std::optional<quillnest::VaultEntry> reference_entry(const Json& value) {
    auto fields = quillnest::json::read_record(value, kEntryFields);
    if (!fields) return std::nullopt;
    const auto& f = *fields;
    quillnest::VaultEntry entry;
    auto id = text_of(f[0], false), title = text_of(f[1], false), username = text_of(f[3], true),
         password = text_of(f[4], true), notes = text_of(f[5], true),
         created = text_of(f[6], false), modified = text_of(f[7], false);
    if (!id || !title || !username || !password || !notes || !created || !modified) {
        return std::nullopt;
    }
    if (f[2] != nullptr) {
        if (!f[2]->is_array()) return std::nullopt;
        for (const Json& site : *f[2]) {
            auto text = text_of(&site, false);
            if (!text) return std::nullopt;
            entry.websites.push_back(std::move(*text));
        }
    }
    entry.id = std::move(*id);
    entry.title = std::move(*title);
    entry.username = std::move(*username);
    entry.password = std::move(*password);
    entry.notes = std::move(*notes);
    entry.created = std::move(*created);
    entry.modified = std::move(*modified);
    return entry;
}

std::optional<quillnest::VaultData> reference_data(std::string_view text) {
    auto root = quillnest::json::parse(text);
    if (!root) return std::nullopt;
    auto fields = quillnest::json::read_record(*root, kDataFields);
    if (!fields || !(*fields)[0]->is_array()) return std::nullopt;
    quillnest::VaultData data;
    auto saved = text_of((*fields)[1], true);
    if (!saved) return std::nullopt;
    data.saved = std::move(*saved);
    for (const Json& value : *(*fields)[0]) {
        auto entry = reference_entry(value);
        if (!entry) return std::nullopt;
        data.entries.push_back(std::move(*entry));
    }
    return data;
}

bool same_entry(const quillnest::VaultEntry& a, const quillnest::VaultEntry& b) {
    return a.id == b.id && a.title == b.title && a.websites == b.websites &&
           a.username == b.username && a.password == b.password && a.notes == b.notes &&
           a.created == b.created && a.modified == b.modified;
}

void compare_payload_readers(std::string_view text) {
    auto ours = quillnest::read_vault_data(text);
    auto reference = reference_data(text);
    if (ours.has_value() != reference.has_value()) __builtin_trap();
    if (!ours) return;
    if (ours->saved != reference->saved || ours->entries.size() != reference->entries.size()) {
        __builtin_trap();
    }
    for (std::size_t i = 0; i < ours->entries.size(); ++i) {
        if (!same_entry(ours->entries[i], reference->entries[i])) __builtin_trap();
    }
}

bool same_parse(const std::expected<quillnest::ParsedVaultFile, quillnest::VaultError>& a,
                const std::expected<quillnest::ParsedVaultFile, quillnest::VaultError>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return a.error() == b.error();
    return a->salt == b->salt && a->kdf == b->kdf && a->key_wrap_nonce == b->key_wrap_nonce &&
           a->key_wrap_ciphertext == b->key_wrap_ciphertext &&
           a->payload_nonce == b->payload_nonce &&
           a->payload_ciphertext == b->payload_ciphertext;
}

// libsodium 1.0.18 reads every byte from 0x80 on as "/" (it compares them as negative
// numbers); ours refuses them, as strict Base64 must. Elsewhere the two agree.
void compare_base64(std::string_view text) {
    auto ours = quillnest::decode_base64(text);
    if (std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; })) {
        if (ours) __builtin_trap();
        return;
    }
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const bool valid = sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(),
                                         nullptr, &length, nullptr,
                                         sodium_base64_VARIANT_ORIGINAL) == 0;
    if (ours.has_value() != valid) __builtin_trap();
    if (valid && (ours->size() != length || !std::equal(ours->begin(), ours->end(), bytes.begin()))) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::span<const std::uint8_t> input(data + 1, size - 1);
    switch (data[0]) {
        case 0: {
            auto parsed = quillnest::parse_vault_file(input);
            std::vector<std::uint8_t> blank_after(input.begin(), input.end());
            blank_after.push_back(' ');
            if (input.size() < quillnest::kMaxVaultFileBytes &&
                !same_parse(parsed, quillnest::parse_vault_file(blank_after))) {
                __builtin_trap();
            }
            if (!parsed) return 0;
            if (const SecretBytes* key = key_for(parsed->salt, parsed->kdf)) {
                auto vault = quillnest::open_parsed_vault(std::move(*parsed), *key);
                // What opened must seal again into a file that parses.
                if (vault) {
                    auto sealed = quillnest::seal_vault(*vault);
                    if (sealed && !quillnest::is_valid_vault_file(*sealed)) __builtin_trap();
                }
            }
            return 0;
        }
        case 1: {
            std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
            compare_payload_readers(text);
            return 0;
        }
        case 2: seal_and_open(input); return 0;
        case 3: {
            compare_base64(std::string_view(reinterpret_cast<const char*>(input.data()),
                                            input.size()));
            return 0;
        }
        default: return 0;
    }
}
