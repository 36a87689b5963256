// Writes a vault of generated logins for the end-to-end tests and benchmarks, at the lowest
// key-derivation costs the format allows in tests.
//
// usage: make-login-vault <vault path> <master password> <count> [<password of login 0>]
//
// Login n (from 0) is "<Service> <n>" with the website https://login.service<n>.example/account,
// the username user<n>@mail.example and the password pw-<n>-Xq7!zL (login 0's may be given, so
// a test can look for a text no other run uses); every third has notes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/numbered_logins.h"
#include "vault/vault_file.h"
#include "vault/vault_store.h"

using namespace quillnest;

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: make-login-vault <vault path> <master password> <count> "
                             "[<password of login 0>]\n");
        return 2;
    }
    const std::size_t count = std::strtoull(argv[3], nullptr, 10);
    auto vault = create_vault(argv[2], KdfParams{19456, 2, 1});
    if (!vault) {
        std::fprintf(stderr, "create: %s\n", vault.error().message().c_str());
        return 1;
    }
    vault->data.entries.reserve(count);
    for (std::size_t n = 0; n < count; ++n) {
        VaultEntry entry = testing::numbered_entry(n);
        if (n == 0 && argc == 5)
            entry.password = SecretString(argv[4]);
        if (n % 3 == 0) {
            entry.notes = SecretString(std::string_view("Customer number " + std::to_string(n) +
                                                        ", questions in the blue notebook."));
        }
        vault->data.entries.push_back(std::move(entry));
    }
    if (auto saved = save_vault(argv[1], *vault); !saved) {
        std::fprintf(stderr, "save: %s\n", saved.error().message().c_str());
        return 1;
    }
    return 0;
}
