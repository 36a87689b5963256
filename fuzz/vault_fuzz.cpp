// The vault file reader: parse_vault_file, and unlock_vault after its key derivation.
//
// The first input byte picks the target, the rest is its input:
//   0  a whole vault file: parse_vault_file, then, for a file at the lowest costs whose salt
//      has a cached key, the rest of unlock_vault (key unwrap, payload decryption, payload
//      records) through open_parsed_vault;
//   1  decrypted payload text: read_vault_data, the records unlock_vault reads last.
//
// Why not call unlock_vault itself: it runs Argon2id, tens of milliseconds even at the lowest
// costs, so the fuzzer would spend nearly all its time in the key derivation and find little.
// Instead the key-encryption key of the fixture password is derived once per salt, for the
// first few salts seen (the seed vault's among them), and reused; mutated files with another
// salt stop after parsing, which is where the untrusted-input work is. Mutations of the
// ciphertext cannot get past authentication, so target 1 reaches the payload reader directly.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::span<const std::uint8_t> input(data + 1, size - 1);
    switch (data[0]) {
        case 0: {
            auto parsed = quillnest::parse_vault_file(input);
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
            (void)quillnest::read_vault_data(text);
            return 0;
        }
        default: return 0;
    }
}
