// Runs one vault store operation on a prepared folder and prints what it reported, for the
// failure tests: they run it under the fault shim (fault_shim.cpp), which fails one file-system
// call of the operation, and then compare the answer with what is on the disk.
//
//   vault_store_driver FOLDER OPERATION
//
// OPERATION is save (open P, retitle its entry "saved", save), first-save (a new vault titled
// "saved", saved where there is none), open, backup (open P, back it up to
// FOLDER/backups/mine.quillnest), restore (FOLDER/backup.quillnest with the backup password) or
// aside. Only the operation itself runs armed. One line goes to standard output:
//   fired=0|1 open=N write=N fsync=N rename=N link=N | <result>
// where <result> is "error <message>" or "ok" followed by what the operation told.

#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "vault/vault_store.h"
#include "vault_test_support.h"

namespace {

using namespace quillnest;
namespace fs = std::filesystem;

constexpr std::string_view kBackupPassword = "backup password";

struct Shim {
    void (*arm)() = nullptr;
    int (*disarm)() = nullptr;
    int (*count)(const char*) = nullptr;

    Shim() {
        arm = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "quillnest_fault_arm"));
        disarm = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "quillnest_fault_disarm"));
        count =
            reinterpret_cast<int (*)(const char*)>(dlsym(RTLD_DEFAULT, "quillnest_fault_count"));
    }
};

std::string source_name(RecoverySource source) {
    switch (source) {
        case RecoverySource::NewCopy:
            return "new";
        case RecoverySource::PreviousCopy:
            return "previous";
        case RecoverySource::None:
            return "main";
    }
    return "?";
}

std::string first_title(const UnlockedVault& vault) {
    if (vault.data.entries.empty())
        return "<none>";
    return std::string(vault.data.entries[0].title.view());
}

template <class T>
std::string failure(const std::expected<T, VaultError>& result) {
    return "error " + result.error().message();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vault_store_driver FOLDER OPERATION\n");
        return 2;
    }
    const fs::path folder = argv[1];
    const std::string operation = argv[2];
    const fs::path p = folder / "vault.quillnest";
    const auto password = testing::kTestPassword;

    // Prepared before the shim is armed: only the operation's own calls count.
    std::optional<UnlockedVault> vault;
    if (operation == "save" || operation == "backup") {
        auto opened = open_vault(p, password);
        if (!opened) {
            std::printf("setup failed: %s\n", opened.error().message().c_str());
            return 2;
        }
        vault = std::move(opened->vault);
        if (operation == "save")
            vault->data.entries.at(0).title = "saved";
    } else if (operation == "first-save") {
        auto created = create_vault(password, testing::kTestKdf);
        if (!created)
            return 2;
        created->data.entries.push_back(testing::make_entry("1", "saved"));
        vault = std::move(*created);
    }

    Shim shim;
    if (shim.arm != nullptr)
        shim.arm();
    std::string result;
    if (operation == "save" || operation == "first-save") {
        auto saved = save_vault(p, *vault);
        result = !saved ? failure(saved)
                        : std::string("ok") + (saved->folder_not_flushed ? " unflushed" : "");
    } else if (operation == "open") {
        auto opened = open_vault(p, password);
        if (!opened) {
            result = failure(opened);
        } else {
            result = "ok " + source_name(opened->source) + " " + first_title(opened->vault);
            if (opened->recovery_not_written)
                result += " unwritten";
            if (opened->folder_not_flushed)
                result += " unflushed";
        }
    } else if (operation == "backup") {
        auto written = write_vault_backup(*vault, folder / "backups" / "mine.quillnest");
        result = written ? "ok" : failure(written);
    } else if (operation == "restore") {
        auto restored = restore_vault_backup(p, folder / "backup.quillnest", kBackupPassword);
        if (!restored) {
            result = failure(restored);
        } else {
            result = "ok " + first_title(restored->vault) + " " +
                     (restored->before_restore ? restored->before_restore->filename().string()
                                               : std::string("-"));
            if (restored->folder_not_flushed)
                result += " unflushed";
        }
    } else if (operation == "aside") {
        auto moved = set_vault_aside(p);
        result = !moved ? failure(moved)
                        : "ok " + (*moved ? (*moved)->filename().string() : std::string("-"));
    } else {
        std::fprintf(stderr, "unknown operation %s\n", operation.c_str());
        return 2;
    }
    const int fired = shim.disarm != nullptr ? shim.disarm() : 0;

    std::printf("fired=%d", fired);
    for (const char* kind : {"open", "write", "fsync", "rename", "link"}) {
        std::printf(" %s=%d", kind, shim.count != nullptr ? shim.count(kind) : -1);
    }
    std::printf(" | %s\n", result.c_str());
    return 0;
}
