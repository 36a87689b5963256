// Writes a small vault with fixed entries, for the format checks:
//
//   vault_fixture_writer OUT_DIR
//
// creates OUT_DIR/golden.quillnest (lowest costs), OUT_DIR/golden.password (UTF-8, no line
// feed) and OUT_DIR/golden.expected.json (the entries as the vault holds them). The committed
// fixture in tests/data/vault/ was made once this way; the build runs it again so that
// tests/core/vault/check_vault_format.py can read a vault our code has just written.

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "vault/vault_store.h"

namespace {

using quillnest::SecretString;
using quillnest::VaultEntry;
using quillnest::json::Json;

// Composed "ä" and "ö": the decomposed spelling must open the vault too.
constexpr const char* kPassword = "Golden fixture p\xC3\xA4ssw\xC3\xB6rd";

VaultEntry entry(const char* id, const char* title, std::vector<const char*> websites,
                 const char* username, const char* password, const char* notes) {
    VaultEntry e;
    e.id = id;
    e.title = title;
    for (auto site : websites) e.websites.emplace_back(site);
    e.username = username;
    e.password = password;
    e.notes = notes;
    e.created = "2026-03-01T09:05:07Z";
    e.modified = "2026-03-02T18:30:00Z";
    return e;
}

bool write(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);

    auto vault = quillnest::create_vault(kPassword, quillnest::kMinKdf);
    if (!vault) {
        std::fprintf(stderr, "%s\n", vault.error().message().c_str());
        return 1;
    }
    auto& entries = vault->data.entries;
    entries.push_back(entry("1f6c2a9e-0d1b-4c8e-9a57-3b2d4e5f6a70", "Bank",
                            {"bank.example", "https://login.bank.example:8443/x"},
                            "ann@example.com", "c0rrect-h0rse", "PIN in the safe"));
    entries.push_back(entry("2", "Zoë’s “mail” \xF0\x9F\x93\xAE", {}, "zoë", "pässwörd\t\"x\"\\",
                            "line one\nline two"));
    entries.push_back(entry("3", "", {"192.168.1.1"}, "", "", ""));

    auto saved = quillnest::save_vault(out / "golden.quillnest", *vault);
    if (!saved) {
        std::fprintf(stderr, "%s\n", saved.error().message().c_str());
        return 1;
    }

    Json list = Json::array();
    for (const auto& e : entries) {
        Json sites = Json::array();
        for (const auto& s : e.websites) sites.push_back(s.view());
        Json item = Json::object();
        item["id"] = e.id.view();
        item["title"] = e.title.view();
        item["websites"] = sites;
        item["username"] = e.username.view();
        item["password"] = e.password.view();
        item["notes"] = e.notes.view();
        item["created"] = e.created.view();
        item["modified"] = e.modified.view();
        list.push_back(item);
    }
    Json expected = Json::object();
    expected["entries"] = list;
    auto text = quillnest::json::dump_pretty(expected);
    if (!text || !write(out / "golden.expected.json", *text) ||
        !write(out / "golden.password", kPassword)) {
        std::fprintf(stderr, "could not write the fixture files\n");
        return 1;
    }
    return 0;
}
