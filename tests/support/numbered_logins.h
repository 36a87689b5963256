#pragma once

// The generated logins of the end-to-end tests and the benchmarks, the same in every program
// that makes them, so that a test or a benchmark can name one login among thousands.

#include <cstddef>
#include <string>
#include <string_view>

#include "vault/vault_file.h"

namespace quillnest::testing {

inline constexpr std::string_view kServices[] = {"Bank",      "Mail",     "Shop",  "Cloud",
                                                 "Forum",     "Travel",   "Phone", "Energy",
                                                 "Insurance", "Streaming"};

// Login n (from 0): the id 00000000-0000-4000-8000-<n in 12 digits>, the title "<Service> <n>",
// the website https://login.service<n>.example/account, the username user<n>@mail.example and
// the password pw-<n>-Xq7!zL; no notes, created and modified 2026-03-01T09:05:07Z.
inline VaultEntry numbered_entry(std::size_t n) {
    const std::string number = std::to_string(n);
    const auto text = [](const std::string& value) {
        return SecretString(std::string_view(value));
    };
    VaultEntry entry;
    entry.id = text("00000000-0000-4000-8000-" + std::string(12 - number.size(), '0') + number);
    entry.title = text(std::string(kServices[n % 10]) + " " + number);
    entry.websites.push_back(text("https://login.service" + number + ".example/account"));
    entry.username = text("user" + number + "@mail.example");
    entry.password = text("pw-" + number + "-Xq7!zL");
    entry.created = "2026-03-01T09:05:07Z";
    entry.modified = "2026-03-01T09:05:07Z";
    return entry;
}

}  // namespace quillnest::testing
