#pragma once
// The vault of many logins the window benchmarks open (page_list_bench, page_memory_bench) and
// the unlock benchmark times: entry i is "Account NNNNN <word>" on site<i mod 1000>.example with
// user<i>@example.com, so a query of "account" plus five digits matches one login, plus four
// digits ten, and "account" matches them all; fifty of every 10,000 share the note "Recovery
// codes in the desk drawer". Lowest key-derivation costs: the benchmarks time the list, not the
// key derivation.
#include <cstdio>
#include <string>

#include "vault/vault_store.h"

namespace quillnest::bench {

inline VaultEntry bench_entry(std::size_t i) {
    static const char* const kWords[] = {"mail", "bank", "shop", "news", "games", "travel",
                                         "music", "cloud", "forum", "school"};
    char number[24];
    std::snprintf(number, sizeof number, "%05zu", i);
    VaultEntry e;
    e.id = "bench-" + std::to_string(i);
    e.title = std::string("Account ") + number + " " + kWords[i % 10];
    e.websites.emplace_back("https://site" + std::to_string(i % 1000) + ".example/login");
    e.username = "user" + std::to_string(i) + "@example.com";
    e.password = "pw-" + std::to_string(i * 7919);
    // Fifty of every 10,000 share a note: the query that matches "at most 50".
    e.notes = i % 200 == 7   ? "Recovery codes in the desk drawer"
              : i % 3 == 0 ? "Security questions in the notebook"
                           : "";
    e.created = "2026-03-01T09:05:07Z";
    e.modified = "2026-03-02T18:30:00Z";
    return e;
}

// Writes the vault of `count` bench entries; the error's text on failure, else empty.
inline std::string write_bench_vault(const char* path, const char* password, std::size_t count) {
    auto vault = create_vault(password, kMinKdf);
    if (!vault)
        return vault.error().message();
    vault->data.entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        vault->data.entries.push_back(bench_entry(i));
    auto saved = save_vault(path, *vault);
    if (!saved)
        return saved.error().message();
    return {};
}

}  // namespace quillnest::bench
