// Writes a vault of many logins for the page's list benchmark (page_list_bench):
//
//   page_list_vault OUT_FILE PASSWORD COUNT
//
// Entry i is "Account NNNNN <word>" on site<i mod 1000>.example with user<i>@example.com, so a
// query of "account" plus five digits matches one login, plus four digits ten, and "account"
// matches them all. Lowest key-derivation costs: the benchmark times the list, not the unlock.
#include <charconv>
#include <cstdio>
#include <string>

#include "vault/vault_store.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s OUT_FILE PASSWORD COUNT\n", argv[0]);
        return 2;
    }
    std::size_t count = 0;
    std::string_view count_text(argv[3]);
    std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
    auto vault = quillnest::create_vault(argv[2], quillnest::kMinKdf);
    if (!vault) {
        std::fprintf(stderr, "%s\n", vault.error().message().c_str());
        return 1;
    }
    static const char* const kWords[] = {"mail", "bank", "shop", "news", "games", "travel",
                                         "music", "cloud", "forum", "school"};
    for (std::size_t i = 0; i < count; ++i) {
        char number[24];
        std::snprintf(number, sizeof number, "%05zu", i);
        quillnest::VaultEntry e;
        e.id = "bench-" + std::to_string(i);
        e.title = std::string("Account ") + number + " " + kWords[i % 10];
        e.websites.emplace_back("https://site" + std::to_string(i % 1000) + ".example/login");
        e.username = "user" + std::to_string(i) + "@example.com";
        e.password = "pw-" + std::to_string(i * 7919);
        // Fifty logins share a note, the query that matches "at most 50".
        e.notes = i % 200 == 7   ? "Recovery codes in the desk drawer"
                  : i % 3 == 0 ? "Security questions in the notebook"
                               : "";
        e.created = "2026-03-01T09:05:07Z";
        e.modified = "2026-03-02T18:30:00Z";
        vault->data.entries.push_back(std::move(e));
    }
    auto saved = quillnest::save_vault(argv[1], *vault);
    if (!saved) {
        std::fprintf(stderr, "%s\n", saved.error().message().c_str());
        return 1;
    }
    return 0;
}
